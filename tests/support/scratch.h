// Scratch folders for tests: made fresh under the system's temporary folder
// and removed with everything in them when the object goes.
#pragma once

#include <filesystem>
#include <string>

namespace support {

class ScratchDir {
 public:
  // `prefix` names the folder, so a leftover one says which test made it.
  explicit ScratchDir(const std::string& prefix = "tessel");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with `name`.
  std::string operator/(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }

 private:
  std::string path_;
};

// A scratch folder that is the process's working folder while the object
// lives; the previous working folder comes back when it goes. For code that
// keeps its files relative to the working folder (the token key, the event
// log).
class ScratchWorkingDir {
 public:
  explicit ScratchWorkingDir(const std::string& prefix = "tessel");
  ~ScratchWorkingDir();
  ScratchWorkingDir(const ScratchWorkingDir&) = delete;
  ScratchWorkingDir& operator=(const ScratchWorkingDir&) = delete;

  const std::string& path() const { return dir_.path(); }

 private:
  std::filesystem::path previous_;
  ScratchDir dir_;
};

// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);
// Writes `text` to `path`, making the folders above it.
void WriteFile(const std::string& path, const std::string& text);

}  // namespace support

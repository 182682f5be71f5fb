/*
 * Ties folders on disk to the lifetime of objects and moves small files to and from strings. The
 * working-folder variant builds on the plain one and depends on the order in which its members are
 * made and destroyed.
 */
#include "tests/support/scratch.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace support {

namespace fs = std::filesystem;

ScratchDir::ScratchDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + ".XXXXXX")).string();
  // mkdtemp overwrites the six X's in place, so tmpl holds the real path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder " + tmpl);
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // Errors are dropped, because a destructor must not throw.
  fs::remove_all(path_, ec);
}

ScratchWorkingDir::ScratchWorkingDir(const std::string& prefix) : previous_(fs::current_path()), dir_(prefix) {
  fs::current_path(dir_.path());
}

ScratchWorkingDir::~ScratchWorkingDir() {
  std::error_code ec;
  // Runs before dir_ is destroyed, so the process has left the folder by the time it is removed.
  fs::current_path(previous_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace support

// File handling of the certificate folder: whole-file replacement through a
// temporary file, reading, and the backups of an uploaded server pair.
#pragma once

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"

#include <sys/types.h>

#include <string>
#include <string_view>

namespace tesselcerts {

// The certificate code's log entry.
inline tlog::Entry Log() { return tlog::With("origin", "tessel"); }

// A file written under a unique temporary name beside its destination,
// flushed to disk and given its mode, waiting to be renamed into place.
// Staging every file of a pair before renaming any of them means that a
// full disk or a permission problem changes nothing that is in force.
// The temporary file is removed unless Commit succeeded.
class StagedFile {
 public:
  StagedFile() = default;
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Writes data to the temporary file. On failure nothing is left behind.
  errors::ErrorPtr Stage(const std::string& path, std::string_view data, mode_t mode);
  // Renames the temporary file over the destination.
  errors::ErrorPtr Commit();

 private:
  std::string path_;
  std::string tmp_;
  bool pending_ = false;
};

// Removes from dir the temporary files of StagedFile that a process killed
// between staging and committing left behind (a private key among them):
// regular files named "<name>.tmp-" and six letters or digits. Anything
// else, symbolic links included, is left alone. Failures are logged.
void RemoveStaleStagedFiles(const std::string& dir);

// Stages and commits in one go.
errors::ErrorPtr WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The whole content of path.
errors::ErrorPtr ReadWholeFile(const std::string& path, std::string* out);

// Whether a lookup of path answers that it does not exist. Any other
// answer (present, or a lookup that failed otherwise) is false.
bool LookupSaysMissing(const std::string& path);

// Copies path to path + ".bak" (mode 0600). A missing file cannot be backed
// up: the lookup's error is returned.
errors::ErrorPtr createBackup(const std::string& path);
// Puts path + ".bak" back in place (mode 0600 when path has to be created,
// else path keeps its mode). The error of reading the backup or of writing
// it back.
errors::ErrorPtr restoreFromBackup(const std::string& path);

}  // namespace tesselcerts

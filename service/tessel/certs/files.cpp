/*
 * Replaces files whole: new content goes to a temporary sibling, is flushed, and then takes the
 * destination's name in one rename, so a reader finds the old content or the new, not a mixture.
 * StagedFile splits this into Stage and then Commit, with pending_ recording whether a temporary
 * file still has to be renamed or removed. WriteFileAtomic runs both steps, and the backup
 * functions combine it with ReadWholeFile.
 */
#include "service/tessel/certs/files.h"

#include "pkg/log/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tesselcerts {

namespace {

// mkostemp replaces the six X with letters and digits.
constexpr std::string_view kStagedSuffix = ".tmp-";
constexpr std::string_view kStagedRandom = "XXXXXX";

// The name must be longer than the 11 characters of the ending: "a.tmp-x1Y2z3" matches, while a
// bare ".tmp-x1Y2z3" does not.
bool IsStagedName(std::string_view name) {
  const size_t tail = kStagedSuffix.size() + kStagedRandom.size();
  if (name.size() <= tail || name.substr(name.size() - tail, kStagedSuffix.size()) != kStagedSuffix) return false;
  std::string_view random = name.substr(name.size() - kStagedRandom.size());
  return std::all_of(random.begin(), random.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

errors::ErrorPtr ErrnoError(std::string_view op, const std::string& path, int err) {
  return errors::New(std::string(op) + " " + path + ": " + std::strerror(err));
}

// "a.pem" gives ".", "/a.pem" gives "/" and "/x/a.pem" gives "/x".
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes a completed rename durable; a failure here does not undo the rename,
// so it is not reported.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

StagedFile::~StagedFile() {
  if (pending_) ::unlink(tmp_.c_str());
}

errors::ErrorPtr StagedFile::Stage(const std::string& path, std::string_view data, mode_t mode) {
  // Staging again on the same object drops the earlier temporary file, since tmp_ can remember
  // only one.
  if (pending_) {
    ::unlink(tmp_.c_str());
    pending_ = false;
  }
  path_ = path;
  std::string templ = path + std::string(kStagedSuffix) + std::string(kStagedRandom);
  // mkostemp writes the chosen name into its argument, so it needs a writable, NUL-terminated
  // copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno);
  tmp_.assign(buf.data());
  auto fail = [&](std::string_view op) {
    // Saved first, because close and unlink may overwrite errno.
    int err = errno;
    ::close(fd);
    ::unlink(tmp_.c_str());
    return ErrnoError(op, path, err);
  };
  // mkostemp creates the file for its owner only; fchmod then sets exactly mode, which the umask
  // does not reduce.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  size_t done = 0;
  // write may take only part of the data, so the loop goes on from done. Empty data skips it and
  // stages an empty file.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<size_t>(n);
  }
  // Must come before the rename, or a crash could leave the final name on incomplete content.
  if (::fsync(fd) != 0) return fail("sync");
  // Does not use fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp_.c_str());
    return ErrnoError("close", path, err);
  }
  pending_ = true;
  return nullptr;
}

errors::ErrorPtr StagedFile::Commit() {
  if (!pending_) return errors::New("rename " + path_ + ": nothing staged");
  // On failure pending_ stays true, so Commit can be tried again and the destructor still cleans
  // up.
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) return ErrnoError("rename", path_, errno);
  pending_ = false;
  SyncDir(DirOf(path_));
  return nullptr;
}

// A name cannot tell an abandoned file from one that is still staged, so this must not run while a
// StagedFile in dir is pending.
void RemoveStaleStagedFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno != ENOENT) {
      Log().Warnf("failed to look for stale temporary files: open {}: {}", dir, std::strerror(errno));
    }
    return;
  }
  // Checks and removals go through the opened directory itself. The descriptor belongs to d and is
  // closed by closedir.
  const int fd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (!IsStagedName(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string path = dir + "/" + e->d_name;
    if (::unlinkat(fd, e->d_name, 0) != 0) {
      Log().Warnf("failed to remove stale temporary file: remove {}: {}", path, std::strerror(errno));
    } else {
      Log().Infof("removed stale temporary file {}", path);
    }
  }
  ::closedir(d);
}

errors::ErrorPtr WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  StagedFile f;
  if (auto err = f.Stage(path, data, mode)) return err;
  return f.Commit();
}

// *out is assigned only after the end of the file is reached, so a failed read leaves it
// untouched.
errors::ErrorPtr ReadWholeFile(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno);
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return ErrnoError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  *out = std::move(data);
  return nullptr;
}

// stat follows symbolic links, so a link whose target is gone also counts as missing.
bool LookupSaysMissing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

errors::ErrorPtr createBackup(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ErrnoError("stat", path, errno);
  std::string data;
  if (auto err = ReadWholeFile(path, &data)) return err;
  // The previous backup is replaced only once the source has been read completely.
  return WriteFileAtomic(path + ".bak", data, 0600);
}

errors::ErrorPtr restoreFromBackup(const std::string& path) {
  std::string data;
  if (auto err = ReadWholeFile(path + ".bak", &data)) return err;
  mode_t mode = 0600;
  struct stat st {};
  // The mask drops the file type bits: 0100644 becomes 0644.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  return WriteFileAtomic(path, data, mode);
}

}  // namespace tesselcerts

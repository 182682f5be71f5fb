#include "pkg/log/log.h"

#include "pkg/encoding/encoding.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string_view>

namespace tlog {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::Error)};

// The single output shared by the process logger and the access logger.
class Output {
 public:
  void Write(const std::string& line) {
    std::lock_guard lock(mu_);
    if (capture_) {
      capture_->push_back(line.substr(0, line.size() - 1));
      return;
    }
    // A file that could not be made (at the start, or by a rotation when
    // the disk had no room for one more file) is tried again at every line:
    // giving up would leave every later line on standard error, which in
    // daemon mode is the last backup, growing with no rotation at all.
    if (fd_ < 0 && file_) Open();
    if (fd_ < 0) {
      ::fwrite(line.data(), 1, line.size(), stderr);
      return;
    }
    if (max_bytes_ > 0 && written_ + line.size() > max_bytes_) Rotate();
    WriteAll(fd_, line);
    written_ += line.size();
  }

  void UseStderr() {
    std::lock_guard lock(mu_);
    CloseFile();
    file_ = false;
  }

  bool UseFile(const std::string& path, size_t max_bytes, int backups, bool redirect) {
    std::lock_guard lock(mu_);
    CloseFile();
    path_ = path;
    max_bytes_ = max_bytes;
    backups_ = backups;
    redirect_ = redirect;
    file_ = true;
    return Open();
  }

  void Capture(std::vector<std::string>* sink) {
    std::lock_guard lock(mu_);
    capture_ = sink;
  }

 private:
  static void WriteAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::write(fd, s.data() + off, s.size() - off);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      off += static_cast<size_t>(n);
    }
  }

  bool Open() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode);
    if (fd_ < 0) return false;
    struct stat st {};
    regular_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    // open's mode is narrowed by the umask, and a file of an earlier run may
    // be wider: the log names users and addresses, its group may read it,
    // nobody else. Rotated backups keep the mode through the rename. A pipe
    // or a device in the log's place (a link to /dev/null, a pipe to a
    // collector) is the system's or the administrator's, and keeps its mode.
    if (regular_) ::fchmod(fd_, kFileMode);
    written_ = regular_ ? static_cast<size_t>(st.st_size) : 0;
    if (redirect_) {
      ::dup2(fd_, 1);
      ::dup2(fd_, 2);
    }
    return true;
  }

  void CloseFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Whether name is one of our backups: stem, "-", the stamp of Rotate,
  // ".", three digits, ext. Other files that share the stem (an operator's
  // "tessel-old.log") are not ours to remove.
  static bool IsBackupName(std::string_view name, std::string_view stem, std::string_view ext) {
    static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
    if (name.size() != stem.size() + 1 + kShape.size() + ext.size()) return false;
    if (!name.starts_with(stem) || name[stem.size()] != '-' || !name.ends_with(ext)) return false;
    std::string_view stamp = name.substr(stem.size() + 1, kShape.size());
    for (size_t i = 0; i < kShape.size(); ++i) {
      const bool digit = std::isdigit(static_cast<unsigned char>(stamp[i])) != 0;
      if (kShape[i] == 'd' ? !digit : stamp[i] != kShape[i]) return false;
    }
    return true;
  }

  // Renames the current file to a backup stamped with the local time, starts
  // a new file at the same path and keeps at most backups_ old files.
  void Rotate() {
    namespace fs = std::filesystem;
    // Only a file fills a disk: a pipe or a device is written on as it is.
    if (!regular_) {
      written_ = 0;
      return;
    }
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &tm);
    fs::path p(path_);
    std::error_code ec;
    // A log path that is a link (to a larger disk, say) stays that link: the
    // file it leads to is rotated in its own folder, and Open creates the
    // new one through the link. Renaming the link would move the log back
    // into the link's folder from then on.
    if (fs::is_symlink(p, ec)) {
      fs::path target = fs::canonical(p, ec);
      if (!ec) p = target;
    }
    std::string stem = p.stem().string();
    std::string ext = p.extension().string();
    fs::path backup = p.parent_path() / (stem + "-" + stamp + ".000" + ext);
    fs::rename(p, backup, ec);
    const bool made = !ec;
    CloseFile();
    Open();
    // Prune the oldest backups. The one just made is the newest whatever
    // its name: local time repeats an hour when daylight saving ends, and
    // the clock may have been set back since the others were made.
    std::vector<fs::path> olds;
    fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
    // Stepped with an error code: a read error part way through the folder
    // ends the walk rather than throwing out of a log call.
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::directory_entry& de = *it;
      std::error_code type_ec;
      if (IsBackupName(de.path().filename().string(), stem, ext) && de.is_regular_file(type_ec) &&
          !de.is_symlink(type_ec) && !(made && de.path().filename() == backup.filename()))
        olds.push_back(de.path());
    }
    std::sort(olds.begin(), olds.end());
    if (made && backups_ <= 0) fs::remove(backup, ec);
    const int keep = made ? std::max(0, backups_ - 1) : std::max(0, backups_);
    while (static_cast<int>(olds.size()) > keep) {
      fs::remove(olds.front(), ec);
      olds.erase(olds.begin());
    }
  }

  static constexpr mode_t kFileMode = 0640;

  std::mutex mu_;
  std::vector<std::string>* capture_ = nullptr;
  int fd_ = -1;
  std::string path_;
  size_t max_bytes_ = 0;
  size_t written_ = 0;
  bool regular_ = false;  // the log is a regular file (not a pipe or a device)
  int backups_ = 1;
  bool redirect_ = false;
  bool file_ = false;  // output goes to path_, not to stderr
};

Output& Out() {
  static Output* out = new Output();  // lives for the whole process, also during exit
  return *out;
}

std::string Timestamp() { return encoding::FormatLocalDateTime(std::chrono::system_clock::now()); }

// Values are written without quotes. A line break inside one (a path or a
// name that a client chose, a joined error text) would begin a line that
// reads as an entry of its own, so CR and LF are written as \r and \n. The
// other control characters but the tab are written as \xHH: a NUL makes grep
// take the whole file for binary and hide every later line, and an escape
// sequence redraws the terminal of whoever reads the log.
bool NeedsEscape(char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; }

void AppendValue(std::string& line, std::string_view v) {
  if (v.empty()) {
    line += "\"\"";
    return;
  }
  // Runs without a control character are appended whole: nearly every value
  // is one.
  for (size_t at = 0; at < v.size();) {
    size_t brk = at;
    while (brk < v.size() && !NeedsEscape(v[brk])) ++brk;
    line.append(v.substr(at, brk - at));
    if (brk < v.size()) {
      switch (v[brk]) {
        case '\n': line += "\\n"; break;
        case '\r': line += "\\r"; break;
        default: line += fmt::format("\\x{:02x}", static_cast<unsigned char>(v[brk]));
      }
    }
    at = brk + 1;
  }
}

}  // namespace

std::optional<Level> ParseLevel(std::string_view name) {
  std::string n;
  for (char c : name) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (n == "panic") return Level::Panic;
  if (n == "fatal") return Level::Fatal;
  if (n == "error") return Level::Error;
  if (n == "warn" || n == "warning") return Level::Warn;
  if (n == "info") return Level::Info;
  if (n == "debug") return Level::Debug;
  if (n == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warn: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

void SetLevel(Level level) { g_level.store(static_cast<int>(level)); }
Level GetLevel() { return static_cast<Level>(g_level.load()); }
bool Enabled(Level level) { return static_cast<int>(level) <= g_level.load(); }

void UseStderr() { Out().UseStderr(); }
void UseRotatingFile(const std::string& path, size_t max_bytes, int backups, bool redirect_std) {
  Out().UseFile(path, max_bytes, backups, redirect_std);
}
void CaptureForTest(std::vector<std::string>* sink) { Out().Capture(sink); }

Entry Entry::With(std::string key, std::string value) const {
  Entry e = *this;
  for (auto& f : e.fields_) {
    if (f.first == key) {
      f.second = std::move(value);
      return e;
    }
  }
  e.fields_.emplace_back(std::move(key), std::move(value));
  return e;
}

void Entry::Log(Level level, std::string_view msg) const {
  if (!Enabled(level)) return;
  std::string line;
  line.reserve(64 + msg.size());
  line += "time=";
  line += Timestamp();
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendValue(line, msg);
  for (const auto& [k, v] : fields_) {
    line += ' ';
    line += k;
    line += '=';
    AppendValue(line, v);
  }
  line += '\n';
  Out().Write(line);
}

void Entry::Fatal(std::string_view m) const {
  Log(Level::Fatal, m);
  std::exit(1);
}

Entry Logger() { return Entry(); }
Entry With(std::string key, std::string value) { return Entry().With(std::move(key), std::move(value)); }

void Access(std::string_view msg) {
  std::string line = "time=" + Timestamp() + " level=info msg=";
  AppendValue(line, msg);
  line += '\n';
  Out().Write(line);
}

std::string StackText() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; names && i < n; ++i) {
    out += names[i];
    out += '\n';
  }
  std::free(names);
  return out;
}

}  // namespace tlog

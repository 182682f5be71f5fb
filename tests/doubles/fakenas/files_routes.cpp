// Files and full-text search: the file manager CGI (listing, the share tree,
// folder creation, the classic search, copy/move/delete and its task list),
// the second file-manager API under /Arkive6 (search through a result
// cache), and the search application's REST search.
//
// State under "files" (files_fixture.json; README.md lists every key and
// switch). Folders are JSON entries; a folder's "generate" stands for many
// files that are made up when asked for, so a huge folder costs nothing in
// the fixture. Open searches, result caches and tasks live in the same
// object, so a test sees in the state dump whether a search was released.
//
// Replies are written by hand rather than through pkg/encoding: a file name
// that is not UTF-8 must reach the client as the raw bytes the NAS sends.
//
// Status values: 1 success, 5 no such path and 33 exists are the NAS's own;
// 3 session not valid, 4 permission denied and 0 malformed request are ours.
#include "tests/doubles/fakenas/fakenas.h"
#include "tests/doubles/fakenas/search_query.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <set>
#include <stdexcept>
#include <variant>

namespace fakenas {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr int kOk = 1;
constexpr int kMalformed = 0;
constexpr int kSessionInvalid = 3;
constexpr int kDenied = 4;
constexpr int kNoSuchPath = 5;
constexpr int kExists = 33;
// These two travel in "error_code" of the second API, next to file manager statuses that
// CreateCache and FetchCache pass on there. The number 4 is therefore shared by kCacheMissing and
// kDenied, and the message tells them apart.
constexpr int kCacheNoName = 2;
constexpr int kCacheMissing = 4;
// Reported to the client and compared for "exceed_max"; GetList does not cut a page at this
// number.
constexpr int64_t kMaxItemLimit = 10000;
constexpr int64_t kMaxGenerated = 1000000;
constexpr int64_t kDefaultNow = 1755936000;  // 2025-08-23T08:00:00Z

// ---- replies

struct Reply {
  // The defaults describe a plain JSON success, so a handler that fills in the body alone is
  // complete. Serve sets the delay and Send applies it.
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::chrono::milliseconds delay{0};
};

void WriteString(std::string& out, std::string_view s) {
  out += '"';
  // The bytes must be unsigned. Where char is signed, 0xC3 would be negative, pass the "< 0x20"
  // test and be escaped as a control character.
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", ch);
      out += buf;
    } else {
      out += static_cast<char>(ch);  // bytes of invalid UTF-8 pass unchanged
    }
  }
  out += '"';
}

// Works for both JSON types: keys come out sorted for json and in insertion order for ojson.
// Strings must go through WriteString, because dump() throws on text that is not valid UTF-8.
template <typename J>
void WriteJson(std::string& out, const J& v) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ',';
      first = false;
      WriteString(out, it.key());
      out += ':';
      WriteJson(out, it.value());
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      WriteJson(out, e);
    }
    out += ']';
  } else if (v.is_string()) {
    WriteString(out, v.template get_ref<const typename J::string_t&>());
  } else {
    // Numbers, booleans and null end here, where dump() has no text to check.
    out += v.dump();
  }
}

template <typename J>
Reply JsonReply(const J& v, int status = 200) {
  Reply r;
  r.status = status;
  WriteJson(r.body, v);
  return r;
}

// "success" is a text and not a boolean: Status(33) writes {"status":33,"success":"false"}.
Reply Status(int status) { return JsonReply(ojson{{"status", status}, {"success", status == kOk ? "true" : "false"}}); }

Reply TextReply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

Reply NotFound() { return TextReply(404, "404 page not found\n"); }

// The delay is applied here, after Serve has returned, and not inside the callback that works on
// the state.
void Send(web::Context& c, Reply r) {
  if (r.delay.count() > 0) c.DelayResponse(r.delay);
  c.Data(r.status, std::move(r.content_type), std::move(r.body));
}

// ---- small readers

std::optional<int64_t> ToInt(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
  // from_chars stops quietly at the first character it cannot use, so the end pointer has to be
  // compared to turn down "12a".
  if (ec != std::errc() || p != s->data() + s->size()) return std::nullopt;
  return v;
}

// Walks from lead byte to lead byte. A sequence cut off by the end of the text, or with a
// following byte that is not of the form 10xxxxxx, makes the name count as not UTF-8.
bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char ch = s[i];
    // The leading bits give the sequence length: 0xC3 >> 5 is 6, so two bytes. A stray
    // continuation byte such as 0x80 matches no case and gives 0.
    size_t len = ch < 0x80 ? 1 : (ch >> 5) == 0x6 ? 2 : (ch >> 4) == 0xe ? 3 : (ch >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    }
    i += len;
  }
  return true;
}

// "c3a9" becomes the two bytes 0xC3 0xA9. Bad digits throw, and Serve turns that into a 500 that
// names the fixture's mistake.
std::string HexDecode(std::string_view hex) {
  auto nibble = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) throw std::runtime_error("name_hex needs an even number of hex digits");
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) throw std::runtime_error("name_hex holds a character that is not a hex digit");
    // For "c3" this is 12 * 16 + 3 = 195, the byte 0xC3.
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// The inverse of HexDecode, always in lower case.
std::string HexEncode(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  // Unsigned, so that both halves of a byte index kHex within 0..15.
  for (unsigned char ch : s) {
    out += kHex[ch >> 4];
    out += kHex[ch & 0xf];
  }
  return out;
}

// "name_hex" wins when both keys are present, and an entry with neither has an empty name. Code
// that needs a name should come through here and not read "name" itself.
std::string EntryName(const json& e) {
  if (auto it = e.find("name_hex"); it != e.end()) return HexDecode(it->get<std::string>());
  return e.value("name", "");
}

// A name that is not UTF-8 is kept as hex, so that the state dump (which is
// written as UTF-8) can be loaded back unchanged.
void SetEntryName(json& e, const std::string& name) {
  // Both keys go first. A "name_hex" left behind would win in EntryName and hide the new name.
  e.erase("name");
  e.erase("name_hex");
  if (ValidUtf8(name)) {
    e["name"] = name;
  } else {
    e["name_hex"] = HexEncode(name);
  }
}

// The time is written in UTC, so replies do not depend on the time zone of the machine running the
// tests: 1755936000 gives "2025/08/23 08:00:00".
std::string MtText(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// ---- writing entries

// Writes one JSON object straight into `out`: a listing of ten thousand
// entries must not cost a map insertion per key. Keys of `overrides` (an
// entry's "item") replace the value written under the same key; those never
// written are appended at the end.
class ObjectWriter {
 public:
  // The opening brace is written at once, and whatever is appended to `out` before Close lands
  // inside the object. The writer keeps a reference and a pointer, so both arguments must outlive
  // it. Close has to be called by hand; there is no destructor that does it.
  explicit ObjectWriter(std::string& out, const json* overrides = nullptr) : out_(out), overrides_(overrides) {
    out_ += '{';
  }
  ObjectWriter& Str(std::string_view key, std::string_view v) {
    // When Key returns false, the override's value already stands in the output and `v` is
    // dropped.
    if (Key(key)) WriteString(out_, v);
    return *this;
  }
  ObjectWriter& Int(std::string_view key, int64_t v) {
    if (Key(key)) out_ += std::to_string(v);
    return *this;
  }
  ObjectWriter& Bool(std::string_view key, bool v) {
    if (Key(key)) out_ += v ? "true" : "false";
    return *this;
  }
  // Writes the key alone; the caller appends the value.
  void Open(std::string_view key) {
    // Overrides are not looked up here, so a value opened this way, such as "datas", cannot be
    // replaced by one. Exactly one value must be appended before the next key or Close.
    if (!first_) out_ += ',';
    first_ = false;
    WriteString(out_, key);
    out_ += ':';
  }
  void Close() {
    if (overrides_ != nullptr) {
      // Appends the overrides that replaced nothing. With {"is_link": 1, "extra": 2} as overrides,
      // WriteFile puts the first in the usual place of "is_link", and "extra" follows after the
      // last key.
      for (const auto& [k, v] : overrides_->items()) {
        if (used_.count(k) == 0) {
          Open(k);
          WriteJson(out_, v);
        }
      }
    }
    out_ += '}';
  }

 private:
  // False when an override has written the value.
  bool Key(std::string_view key) {
    // The key is written in either case; what remains to decide is whose value follows it.
    Open(key);
    if (overrides_ == nullptr) return true;
    auto it = overrides_->find(std::string(key));
    if (it == overrides_->end()) return true;
    WriteJson(out_, *it);
    // Remembered so that Close does not write the same key a second time. Without overrides the
    // set stays empty and costs nothing per key.
    used_.insert(std::string(key));
    return false;
  }

  std::string& out_;
  const json* overrides_;
  bool first_ = true;
  std::set<std::string> used_;
};

// ---- the tree

struct Node {
  // A copy of what a listing shows of one entry. The defaults for owner and group are what
  // generated files carry, since Generated does not set them.
  std::string name;
  bool folder = false;
  bool link = false;
  int64_t size = 0;
  int64_t mtime = 0;
  std::string owner = "admin";
  std::string group = "administrators";
  std::string privilege;
  // Points into the state itself. Adding to or erasing from the "entries" array that holds the
  // entry can leave this pointer stale.
  json* entry = nullptr;  // the stored entry; null for a generated file
};

// Having "entries" or "generate" is enough to be a folder, even where "folder" is missing or
// false.
bool IsFolder(const json& e) { return e.value("folder", false) || e.contains("entries") || e.contains("generate"); }

Node FromEntry(json& e) {
  Node n;
  n.name = EntryName(e);
  n.folder = IsFolder(e);
  n.link = e.value("link", false);
  // The defaults are int64_t because value() returns the type of its default; a plain int would
  // cut the size of a file above 2 GiB.
  n.size = e.value("size", n.folder ? int64_t{4096} : int64_t{0});
  n.mtime = e.value("mtime", int64_t{0});
  n.owner = e.value("owner", n.owner);
  n.group = e.value("group", n.group);
  n.privilege = e.value("privilege", n.folder ? "777" : "666");
  n.entry = &e;
  return n;
}

// Sorts by time descending and then by name ascending, compared as bytes. Equal entries give false
// both ways, as the sort functions require.
bool Newer(const Node& a, const Node& b) { return a.mtime != b.mtime ? a.mtime > b.mtime : a.name < b.name; }

// A folder's entries newest first (then by name), as a listing sorted by
// "mt" DESC shows them. The files of "generate" are made up only when asked
// for: file i (from 1) is prefix + i zero-padded to the width of count +
// suffix, with mtime = generate.mtime - (i - 1), so they are already in
// order and the stored entries are merged in by position.
class Listing {
 public:
  // Reads and sorts every stored entry, while generated files cost nothing here. The nodes point
  // into `dir`, so a Listing should not be used after its entries have changed.
  explicit Listing(json& dir) {
    if (auto it = dir.find("entries"); it != dir.end()) {
      for (auto& e : *it) stored_.push_back(FromEntry(e));
    }
    // Has to come before pos_ is filled, which relies on each entry's rank among the stored ones.
    std::stable_sort(stored_.begin(), stored_.end(), Newer);
    if (auto it = dir.find("generate"); it != dir.end()) {
      const json& g = *it;
      count_ = g.value("count", int64_t{0});
      // The lower bound keeps size() meaningful, and the upper one limits what a search, which
      // makes up every file, can cost. The exception ends as a 500 in Serve.
      if (count_ < 0 || count_ > kMaxGenerated) throw std::runtime_error("generate.count must lie in 0..1000000");
      prefix_ = g.value("prefix", "file-");
      suffix_ = g.value("suffix", "");
      // A count of 1000 gives width 4, so with the default prefix and suffix file 7 is called
      // "file-0007".
      width_ = std::to_string(count_).size();
      size_ = g.value("size", int64_t{0});
      mtime_ = g.value("mtime", int64_t{0});
    }
    // An entry's place is its rank among the stored entries plus the number of generated files
    // before it. Newer's order keeps that second number from falling, so pos_ rises strictly,
    // which At needs for its binary search.
    for (size_t j = 0; j < stored_.size(); ++j) pos_.push_back(j + GeneratedBefore(stored_[j]));
  }

  size_t size() const { return stored_.size() + static_cast<size_t>(count_); }

  // `i` must be below size(). j counts the stored entries placed before i. With 5 generated files
  // and one stored entry at place 3, At(3) is the stored one, At(2) has j = 0 and is file 3, and
  // At(4) has j = 1 and is file 4 - 1 + 1 = 4.
  Node At(size_t i) const {
    size_t j = static_cast<size_t>(std::lower_bound(pos_.begin(), pos_.end(), i) - pos_.begin());
    if (j < pos_.size() && pos_[j] == i) return stored_[j];
    return Generated(static_cast<int64_t>(i - j) + 1);
  }

  // Stored entries are tried first and win over a generated file of the same name. A generated
  // name is recognised from its parts, without running through the files.
  std::optional<Node> Find(const std::string& name) const {
    for (const auto& n : stored_) {
      if (n.name == name) return n;
    }
    // The length is compared first, so that the prefix, number and suffix positions used
    // afterwards all lie inside the name.
    if (name.size() != prefix_.size() + width_ + suffix_.size() || name.compare(0, prefix_.size(), prefix_) != 0 ||
        name.compare(name.size() - suffix_.size(), suffix_.size(), suffix_) != 0) {
      return std::nullopt;
    }
    auto i = ToInt(name.substr(prefix_.size(), width_));
    // The bounds refuse numbers that no file has: with a count of 5, "file-0" and "file-7" are not
    // found. They are tested before Generated runs, which expects a number within them.
    if (!i || *i < 1 || *i > count_ || Generated(*i).name != name) return std::nullopt;
    return Generated(*i);
  }

 private:
  // `i` must lie in 1..count_. Then its digits fit width_ and the number of padding zeros, an
  // unsigned value, cannot wrap around. The node's entry stays null, which marks the file as
  // generated.
  Node Generated(int64_t i) const {
    Node n;
    std::string num = std::to_string(i);
    n.name = prefix_ + std::string(width_ - num.size(), '0') + num + suffix_;
    n.size = size_;
    // File 1 carries generate.mtime and each later file is one second older: with mtime 100, file
    // 3 has 98.
    n.mtime = mtime_ - (i - 1);
    n.privilege = "666";
    return n;
  }

  // How many generated files come before `s`.
  size_t GeneratedBefore(const Node& s) const {
    if (count_ == 0) return 0;
    // File i is newer than `s` when i - 1 < mtime_ - s.mtime, so that difference is the number of
    // newer files. With 5 files from mtime 100 and a stored "notes.txt" at 98, files 1 and 2 (100
    // and 99) are newer. The clamp covers entries newer or older than all the files.
    const int64_t newer = std::clamp<int64_t>(mtime_ - s.mtime, 0, count_);
    // Generated times are all different, so at most one file has the same mtime as `s`. In the
    // example it is file 98's owner, number 100 - 98 + 1 = 3; "file-3" sorts before "notes.txt",
    // so three files come first and the entry's place is 3.
    const int64_t tie = mtime_ - s.mtime + 1;
    const bool tie_first = tie >= 1 && tie <= count_ && Generated(tie).name < s.name;
    return static_cast<size_t>(newer + (tie_first ? 1 : 0));
  }

  std::vector<Node> stored_;
  std::vector<size_t> pos_;  // place of each stored entry in the listing
  int64_t count_ = 0;
  std::string prefix_, suffix_;
  size_t width_ = 0;
  int64_t size_ = 0, mtime_ = 0;
};

// Builds and sorts a whole Listing for a single lookup. The returned node is a copy, but its entry
// pointer leads into `dir`.
std::optional<Node> Child(json& dir, const std::string& name) { return Listing(dir).Find(name); }

// Pointers and not copies, so that handlers can change the shares in the state.
std::vector<json*> Shares(json& area) {
  std::vector<json*> out;
  if (auto it = area.find("shares"); it != area.end()) {
    for (auto& s : *it) out.push_back(&s);
  }
  return out;
}

// A user the share does not mention has full access. Any value other than the three known ones is
// reported as a fixture error, not taken for one of them.
std::string Access(const json& share, const std::string& user) {
  auto it = share.find("access");
  if (it == share.end() || !it->contains(user)) return "rw";
  std::string a = it->at(user).get<std::string>();
  if (a != "rw" && a != "ro" && a != "deny") throw std::runtime_error("access values are rw, ro or deny");
  return a;
}

// Where a NAS path leads.
struct Loc {
  json* share = nullptr;
  std::string access;        // of the caller on the share
  // Null when the path ends at a file. Handlers that need a folder answer that with kNoSuchPath.
  json* dir = nullptr;       // the folder the path names (share or stored folder)
  std::optional<Node> node;  // the entry the path names; none for a share
  std::string path;          // "/share/a/b", without repeated or trailing slashes
};

std::optional<Loc> Resolve(json& area, std::string_view path, const std::string& user) {
  // A path that climbs with ".." is not followed: the NAS answers such paths
  // as missing.
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::vector<std::string> elems;
  // Doubled and trailing slashes yield no element: "/Public//a/" gives "Public" and "a". min()
  // replaces the npos of the last search by the path's length, and pos then passes the end and
  // stops the loop.
  for (size_t pos = 0; pos <= path.size();) {
    size_t slash = std::min(path.find('/', pos), path.size());
    if (slash > pos) elems.emplace_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  // "/" alone names no share and does not resolve. SearchTree deals with it before it calls
  // Resolve.
  if (elems.empty()) return std::nullopt;
  for (const auto& e : elems) {
    if (e == "." || e == "..") return std::nullopt;
  }
  Loc loc;
  for (json* s : Shares(area)) {
    if (EntryName(*s) == elems[0]) loc.share = s;
  }
  if (loc.share == nullptr) return std::nullopt;
  // Access is recorded here, not enforced: a denied share resolves like any other, and each caller
  // must look at `access` itself. A path missing inside a denied share is thus answered as
  // missing, not as denied.
  loc.access = Access(*loc.share, user);
  loc.dir = loc.share;
  loc.path = "/" + elems[0];
  for (size_t i = 1; i < elems.size(); ++i) {
    // The element before this one was a file, so a path such as "/Public/a.txt/b" is missing.
    if (loc.dir == nullptr) return std::nullopt;
    loc.node = Child(*loc.dir, elems[i]);
    if (!loc.node) return std::nullopt;
    // A folder's entry is never null, since generated files are not folders. dir points at the
    // stored JSON and not into `node`, so it stays good when the next round replaces the node.
    loc.dir = loc.node->folder ? loc.node->entry : nullptr;
    loc.path += "/" + elems[i];
  }
  return loc;
}

// Creates the array when it is missing, so this is for code that is about to change the folder.
// Pushing to the result can move the entries and make Node::entry pointers stale.
json& Entries(json& dir) {
  if (!dir.contains("entries")) dir["entries"] = json::array();
  return dir["entries"];
}

// Removes the stored entry called `name`; false when there is none.
bool EraseEntry(json& dir, const std::string& name) {
  json& entries = Entries(dir);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (EntryName(entries[i]) == name) {
      // The entries behind the erased one move up, so pointers to them no longer lead to the same
      // entry.
      entries.erase(i);
      return true;
    }
  }
  return false;
}

// Time comes from the fixture and not from a clock, which keeps the stored times the same from run
// to run.
int64_t Now(const json& area) { return area.value("now", kDefaultNow); }

// Hands out the current value and stores the next one: the first call with 4001 returns 4001 and
// leaves 4002. The counter is part of the state, and searches and tasks draw from the same
// "next_pid", so their pids do not collide.
int64_t NextCounter(json& area, const char* key, int64_t first) {
  int64_t v = area.value(key, first);
  area[key] = v + 1;
  return v;
}

// One entry as the file manager writes it. Lenient flags and numbers come in
// both forms (numbers and texts), as the NAS is loose about them.
void WriteFile(std::string& out, const Node& n, const std::string& full_path) {
  // The entry's "item" replaces fields of the reply or adds to them. A generated file has no entry
  // and is written with the computed values alone.
  const json* item = nullptr;
  if (n.entry != nullptr) {
    if (auto it = n.entry->find("item"); it != n.entry->end()) item = &*it;
  }
  ObjectWriter w(out, item);
  w.Str("filename", n.name)
      .Int("isfolder", n.folder ? 1 : 0)
      .Str("filesize", std::to_string(n.size))
      .Str("filepath", full_path)
      .Str("group", n.group)
      .Str("owner", n.owner)
      .Str("iscommpressed", "0")
      .Str("privilege", n.privilege)
      .Int("privilege_ex", 0)
      .Int("filetype", n.folder ? 0 : 1)
      .Str("mt", MtText(n.mtime))
      .Int("epochmt", n.mtime)
      .Int("exist", 1);
  for (const char* k : {"mp4_240", "mp4_360", "mp4_720", "mp4_480", "mp4_1080", "mp4_org", "mp3", "trans", "play",
                        "subtitle"}) {
    w.Int(k, 0);
  }
  w.Str("randno", "")
      .Str("sticky_bit", "0")
      .Int("encrypt_folder", 0)
      .Int("projection_type", 0)
      .Int("rf_team_priviege", 0)
      .Int("is_cached", 0)
      .Int("cache_upload_progress", 0)
      .Int("is_h265", 0)
      .Int("is_link", n.link ? 1 : 0)
      .Str("has_thumbnail", "0");
  w.Close();
}

void WriteRootItem(std::string& out, json& share) {
  // contains() is asked first because operator[] on a JSON object that can be changed would insert
  // a null "item" into the state.
  const json* item = share.contains("item") ? &share["item"] : nullptr;
  ObjectWriter w(out, item);
  w.Str("text", EntryName(share))
      .Str("id", "/" + EntryName(share))
      .Int("no_setup", 0)
      .Str("enc", "0")
      .Int("lock", 0)
      .Str("tidelock_dst", "0")
      .Str("cls", "r")
      .Int("noSupportACL", share.value("acl", true) ? 0 : 1)
      .Str("recycle_bin", share.value("recycle_bin", true) ? "1" : "0")
      .Str("recycle_folder", "@Recycle")
      .Str("iconCls", "folder")
      .Str("volume_id", std::to_string(share.value("volume_id", 1)))
      .Str("volume_name", share.value("volume_name", "DataVol1"))
      .Int("volume_status", 0)
      .Int("volume_avail", share.value("volume_avail", true) ? 1 : 0)
      .Str("volume_encrypt", "0")
      .Int("volume_lock", 0)
      .Str("raid_level", share.value("raid_level", "1"))
      .Int("raid_disk_cnt", share.value("raid_disk_cnt", 2))
      .Int("pool_id", share.value("pool_id", 1))
      .Str("pool_name", share.value("pool_name", "Storage Pool 1"))
      .Int("pool_status", 0)
      .Int("max_item_limit", kMaxItemLimit)
      .Int("real_total", static_cast<int64_t>(Listing(share).size()))
      .Int("veltra_type", 0);
  w.Close();
}

struct Hit {
  // `path` is the full NAS path of the node, put together by Walk on the way down.
  Node node;
  std::string path;
};

// Goes through everything below `dir`, without testing `dir` itself. Each generated file is made
// up and compared, so the cost of a search grows with "generate.count".
void Walk(json& dir, const std::string& path, const std::string& keyword, std::vector<Hit>& out) {
  Listing list(dir);
  for (size_t i = 0; i < list.size(); ++i) {
    Node n = list.At(i);
    std::string full = path + "/" + n.name;
    // Has to run before the next line, which moves `n` and `full` away. Hits inside a folder
    // therefore come before the folder itself; SearchTree sorts them afterwards.
    if (n.folder && n.entry != nullptr) Walk(*n.entry, full, keyword, out);
    if (FoldedContains(n.name, keyword)) out.push_back(Hit{std::move(n), std::move(full)});
  }
}

// Every entry below `path` ("/" for every share the caller may see) whose
// name holds `keyword` (case folded), newest first; or the status that
// answers a path that cannot be searched.
std::variant<std::vector<Hit>, int> SearchTree(json& area, const std::string& path, const std::string& keyword,
                                               const std::string& user) {
  std::vector<Hit> hits;
  if (path == "/") {
    for (json* s : Shares(area)) {
      // A search of everything leaves denied shares out silently, while naming such a share in the
      // path answers kDenied.
      if (Access(*s, user) != "deny") Walk(*s, "/" + EntryName(*s), keyword, hits);
    }
  } else {
    auto loc = Resolve(area, path, user);
    if (!loc || loc->dir == nullptr) return kNoSuchPath;
    if (loc->access == "deny") return kDenied;
    Walk(*loc->dir, loc->path, keyword, hits);
  }
  // Walk delivers its hits folder by folder, so the order by time has to be made over the whole
  // result.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return Newer(a.node, b.node); });
  return hits;
}

// "[...]" with the entries start .. start+limit-1 of `hits`.
void WriteHits(std::string& out, const std::vector<Hit>& hits, int64_t start, int64_t limit) {
  out += '[';
  // A negative start counts as 0; a start past the end, or a limit of 0 or less, gives "[]". The
  // limit is counted down because start + limit could overflow with a huge limit from the request.
  for (int64_t i = std::max<int64_t>(0, start), n = limit; i < static_cast<int64_t>(hits.size()) && n > 0; ++i, --n) {
    // An entry ends in "}", so a last character of "[" means that nothing has been written yet.
    if (out.back() != '[') out += ',';
    WriteFile(out, hits[static_cast<size_t>(i)].node, hits[static_cast<size_t>(i)].path);
  }
  out += ']';
}

// ---- the request

struct Call {
  // Holds references to the request, the live state and the caller; it is built inside Serve's
  // callback and must not be kept beyond it.
  web::Context& c;
  json& area;
  const User& user;

  // A missing parameter and an empty one look the same to the handlers.
  std::string Arg(std::string_view key) const { return Param(c, key).value_or(""); }
  // A value that is not a whole number falls back to the default just as a missing one does:
  // "limit=abc" means the default limit.
  int64_t IntArg(std::string_view key, int64_t def) const { return ToInt(Param(c, key)).value_or(def); }
};

// ---- the file manager CGI

Reply GetList(Call& k) {
  auto loc = Resolve(k.area, k.Arg("path"), k.user.name);
  if (!loc || loc->dir == nullptr) return Status(kNoSuchPath);
  if (loc->access == "deny") return Status(kDenied);
  const Listing list(*loc->dir);
  // Any value other than exactly "ASC" lists newest first. The order is always by time; no sort
  // key is read from the request.
  const bool ascending = k.Arg("dir") == "ASC";
  const int64_t total = static_cast<int64_t>(list.size());
  // Start is clamped first, so that total - start cannot be negative and the clamp of the limit
  // has a valid range. With 120 entries, start 100 and limit 50 give 20 entries; start 500 becomes
  // 120 and gives none.
  const int64_t start = std::clamp<int64_t>(k.IntArg("start", 0), 0, total);
  const int64_t count = std::clamp<int64_t>(k.IntArg("limit", 50), 0, total - start);
  // Both flags belong to the share and are reported for every folder below it.
  const bool acl = loc->share->value("acl", true), winacl = loc->share->value("winacl", false);
  Reply r;
  ObjectWriter w(r.body);
  w.Int("medialib", 0)
      .Int("total", count)  // this page; real_total counts the folder
      .Int("max_item_limit", kMaxItemLimit)
      .Int("real_total", total)
      .Bool("exceed_max", total > kMaxItemLimit)
      .Str("acl", acl ? "1" : "0")
      .Int("is_acl_enable", acl ? 1 : 0)
      .Str("is_winacl_support", "1")
      .Str("is_winacl_enable", winacl ? "1" : "0")
      .Str("rtt_support", "false");
  w.Open("datas");
  // The array goes straight into the body that `w` is writing to, which is why "datas" is the last
  // key before Close.
  r.body += '[';
  for (int64_t i = start; i < start + count; ++i) {
    if (i > start) r.body += ',';
    // Ascending order reads the same list from its end: with 3 entries, i = 0 takes At(2). Entries
    // of equal time come out in reversed name order too.
    Node n = list.At(static_cast<size_t>(ascending ? total - 1 - i : i));
    WriteFile(r.body, n, loc->path + "/" + n.name);
  }
  r.body += ']';
  w.Close();
  return r;
}

Reply GetTree(Call& k) {
  // The request names its node in a body that is not declared as a form.
  web::Values body = web::ParseQuery(k.c.req().body);
  auto node = body.find("node");
  Reply r;
  r.body = "[";
  // Any other node, or none, is answered with an empty array. Denied shares are left out of the
  // tree.
  if (node != body.end() && node->second == "share_root") {
    for (json* s : Shares(k.area)) {
      if (Access(*s, k.user.name) == "deny") continue;
      // The body began as "[", so a size above 1 means that an item precedes this one.
      if (r.body.size() > 1) r.body += ',';
      WriteRootItem(r.body, *s);
    }
  }
  r.body += ']';
  return r;
}

Reply CreateDir(Call& k) {
  // The forced status comes before every check and leaves the state unchanged.
  if (auto forced = k.area.find("createdir_status"); forced != k.area.end()) return Status(forced->get<int>());
  const std::string name = k.Arg("dest_folder");
  // Resolve splits paths at slashes, so a folder stored with one in its name could never be
  // reached again.
  if (name.empty() || name.find('/') != std::string::npos) return Status(kMalformed);
  auto parent = Resolve(k.area, k.Arg("dest_path"), k.user.name);
  if (!parent || parent->dir == nullptr) return Status(kNoSuchPath);
  // Both "ro" and "deny" end here.
  if (parent->access != "rw") return Status(kDenied);
  // Child also knows generated files, so a folder cannot take the name of one.
  if (Child(*parent->dir, name)) return Status(kExists);
  json e = {{"folder", true},
            {"mtime", Now(k.area)},
            {"owner", k.user.name},
            {"group", k.user.Group()},
            {"entries", json::array()}};
  // The name is set separately because it may not be UTF-8 and then has to be stored as hex.
  SetEntryName(e, name);
  Entries(*parent->dir).push_back(std::move(e));
  return Status(kOk);
}

Reply SearchStart(Call& k) {
  if (auto forced = k.area.find("search_start_status"); forced != k.area.end()) {
    return JsonReply(ojson{{"status", forced->get<int>()}, {"pid", 0}});
  }
  const std::string keyword = k.Arg("keyword"), path = k.Arg("folders");
  if (keyword.empty()) return JsonReply(ojson{{"status", kMalformed}, {"pid", 0}});
  // Run here just to find out whether the path can be searched; the hits are dropped.
  auto hits = SearchTree(k.area, path, keyword, k.user.name);
  if (auto* status = std::get_if<int>(&hits)) return JsonReply(ojson{{"status", *status}, {"pid", 0}});
  const int64_t pid = NextCounter(k.area, "next_pid", 4001);
  // The question is stored, not the answer: SearchResult searches again, so changes made in
  // between show up. Keys of a JSON object are texts, which is why OpenSearch can look up the pid
  // as it stands in the request.
  k.area["searches"][std::to_string(pid)] = {{"user", k.user.name}, {"path", path}, {"keyword", keyword}};
  return JsonReply(ojson{{"status", kOk}, {"pid", pid}});
}

// The open search of this caller named by the request's pid, or null.
json* OpenSearch(Call& k) {
  auto searches = k.area.find("searches");
  if (searches == k.area.end()) return nullptr;
  auto it = searches->find(k.Arg("pid"));
  // A search of another user is treated like one that does not exist.
  if (it == searches->end() || it->value("user", "") != k.user.name) return nullptr;
  return &*it;
}

Reply SearchResult(Call& k) {
  json* s = OpenSearch(k);
  if (s == nullptr) return Status(kMalformed);
  auto hits = SearchTree(k.area, s->value("path", ""), s->value("keyword", ""), k.user.name);
  if (auto* status = std::get_if<int>(&hits)) return Status(*status);
  const auto& list = std::get<std::vector<Hit>>(hits);
  Reply r;
  ObjectWriter w(r.body);
  // "total" counts all hits, not those on this page, so a client can tell when it has read
  // everything.
  w.Int("status", kOk).Int("total", static_cast<int64_t>(list.size()));
  w.Open("datas");
  WriteHits(r.body, list, k.IntArg("start", 0), k.IntArg("limit", 50));
  w.Close();
  return r;
}

Reply SearchStop(Call& k) {
  if (OpenSearch(k) == nullptr) return Status(kMalformed);
  // Removing the search is what shows its release in the state dump. Stopping the same pid again
  // answers kMalformed.
  k.area["searches"].erase(k.Arg("pid"));
  // The fixture can change the "success" text; the search is gone and the status is 1 all the
  // same.
  return JsonReply(ojson{{"status", kOk}, {"success", k.area.value("search_stop_success", "true")}});
}

// Kept in the state, so in the state's own (sorted) key order.
json TaskJson(int64_t pid, int type, const std::string& from, const std::string& to,
              const std::vector<Node>& nodes, const std::string& user, int64_t now) {
  // The task is finished from the start: the done figures equal the totals, percent is "100", and
  // start and end times are the same. A folder counts with its own size, not with that of its
  // contents.
  int64_t bytes = 0;
  for (const auto& n : nodes) bytes += n.size;
  const std::string count = std::to_string(nodes.size());
  return json{{"pid", pid},
              {"type", type},
              {"from", from},
              {"to", to},
              {"tsize", std::to_string(bytes)},
              {"tnum", count},
              {"csize", std::to_string(bytes)},
              {"cnum", count},
              {"filename", nodes.empty() ? "" : nodes.front().name},
              {"filepath", from},
              {"rest_sec", 0},
              {"copying", 0},
              {"percent", "100"},
              {"user", user},
              {"start_time", now},
              {"end_time", now},
              {"now_time", now},
              {"err_code", 0},
              {"speed", 0},
              {"average_speed", 0},
              {"retry_times", 0}};
}

Reply StartTask(Call& k, int type, const std::string& from, const std::string& to, const std::vector<Node>& nodes) {
  // Records work that the caller has already carried out; nothing is left running.
  const int64_t pid = NextCounter(k.area, "next_pid", 4001);
  if (!k.area.contains("tasks")) k.area["tasks"] = json::array();
  k.area["tasks"].push_back(TaskJson(pid, type, from, to, nodes, k.user.name, Now(k.area)));
  return JsonReply(ojson{{"status", kOk}, {"pid", pid}});
}

// The stored entries `names` of a folder, checked before anything changes.
// A generated file cannot be moved or deleted (it has no entry to remove).
std::variant<std::vector<Node>, int> Sources(json& dir, const std::vector<std::string>& names, bool removing) {
  // Returns either a node for every name or the status of the first name that fails. The state has
  // not been touched by then, so a request with one bad name changes nothing.
  std::vector<Node> out;
  for (const auto& name : names) {
    auto n = Child(dir, name);
    if (!n) return kNoSuchPath;
    if (removing && n->entry == nullptr) return kDenied;
    out.push_back(*n);
  }
  return out;
}

std::string RenamedCopy(json& dir, const std::string& name) {
  size_t dot = name.rfind('.');
  // The number goes before the last dot: "report.pdf" becomes "report (1).pdf" and "a.tar.gz"
  // becomes "a.tar (1).gz". A name without a dot, or whose sole dot comes first, has no extension:
  // ".profile" becomes ".profile (1)".
  if (dot == 0 || dot == std::string::npos) dot = name.size();
  for (int i = 1;; ++i) {
    std::string candidate = name.substr(0, dot) + " (" + std::to_string(i) + ")" + name.substr(dot);
    if (!Child(dir, candidate)) return candidate;
  }
}

Reply CopyOrMove(Call& k, bool move) {
  const std::vector<std::string> names = Params(k.c, "source_file");
  // The announced total must match the number of names. A missing or unreadable total holds no
  // value, is unequal to any number and fails as well.
  if (names.empty() || ToInt(Param(k.c, "source_total")) != static_cast<int64_t>(names.size())) {
    return JsonReply(ojson{{"status", kMalformed}});
  }
  const std::string src_path = k.Arg("source_path"), dst_path = k.Arg("dest_path"), mode = k.Arg("mode");
  auto src = Resolve(k.area, src_path, k.user.name);
  auto dst = Resolve(k.area, dst_path, k.user.name);
  if (!src || !dst || src->dir == nullptr || dst->dir == nullptr) return JsonReply(ojson{{"status", kNoSuchPath}});
  // A read-only share will do as the source of a copy; a move also removes from the source and
  // needs "rw" there.
  if (dst->access != "rw" || src->access == "deny" || (move && src->access != "rw")) {
    return JsonReply(ojson{{"status", kDenied}});
  }
  auto found = Sources(*src->dir, names, move);
  if (auto* status = std::get_if<int>(&found)) return JsonReply(ojson{{"status", *status}});
  const auto& nodes = std::get<std::vector<Node>>(found);
  for (const auto& n : nodes) {
    const std::string inside = src->path + "/" + n.name;
    // Refuses to put a folder into itself or below itself. The added slash keeps neighbours apart:
    // for "/Public/a", the target "/Public/a/b" is refused and "/Public/ab" is not.
    if (dst->path == inside || dst->path.rfind(inside + "/", 0) == 0) return JsonReply(ojson{{"status", kMalformed}});
  }
  // Copies first: erasing moves the entries that the nodes point into.
  std::vector<json> items;
  for (const auto& n : nodes) {
    // A stored entry is copied with everything below it. A generated file has no entry, so its
    // copy becomes a stored one that keeps its size and mtime.
    items.push_back(n.entry != nullptr ? *n.entry : json{{"size", n.size}, {"mtime", n.mtime}});
    SetEntryName(items.back(), n.name);
  }
  if (move) {
    // Erases by name and not through the nodes' pointers, which go stale with the first erasure.
    for (const auto& n : nodes) EraseEntry(*src->dir, n.name);
    // When "/Public/a" is moved into "/Public/b", both lie in the same array, and erasing "a" can
    // shift "b" away from where dst->dir points.
    dst = Resolve(k.area, dst_path, k.user.name);  // the erasure may have moved it
    if (!dst || dst->dir == nullptr) return JsonReply(ojson{{"status", kNoSuchPath}});
  }
  for (auto& item : items) {
    const std::string name = EntryName(item);
    if (auto existing = Child(*dst->dir, name)) {
      if (mode == "1") continue;  // skip
      // Mode "2" keeps both by giving the new entry a free name. Any mode other than "1" and "2"
      // replaces the existing entry.
      if (mode == "2") {
        SetEntryName(item, RenamedCopy(*dst->dir, name));
      } else if (existing->entry == nullptr || !EraseEntry(*dst->dir, name)) {
        continue;  // a generated file stays as it is
      }
    }
    // This can move the target's entries, but dst->dir points at the folder that holds the array
    // and stays good. The next round looks its name up afresh and sees what was added here.
    Entries(*dst->dir).push_back(std::move(item));
  }
  // The nodes' entry pointers may be stale by now; the task reads just their names and sizes.
  return StartTask(k, move ? 12 : 11, src->path, dst->path, nodes);
}

Reply Delete(Call& k) {
  const std::vector<std::string> names = Params(k.c, "file_name");
  if (names.empty() || ToInt(Param(k.c, "file_total")) != static_cast<int64_t>(names.size())) {
    return JsonReply(ojson{{"status", kMalformed}});
  }
  auto loc = Resolve(k.area, k.Arg("path"), k.user.name);
  if (!loc || loc->dir == nullptr) return JsonReply(ojson{{"status", kNoSuchPath}});
  if (loc->access != "rw") return JsonReply(ojson{{"status", kDenied}});
  auto found = Sources(*loc->dir, names, true);
  if (auto* status = std::get_if<int>(&found)) return JsonReply(ojson{{"status", *status}});
  // Names and sizes are copies inside the nodes, so they can still be put into the task after the
  // entries are gone.
  const auto nodes = std::get<std::vector<Node>>(found);
  for (const auto& n : nodes) EraseEntry(*loc->dir, n.name);
  return StartTask(k, 13, loc->path, "", nodes);
}

Reply ListTasks(Call& k) {
  json mine = json::array();
  // With "hide_tasks" set the reply is an empty list with total 0, though the tasks remain in the
  // state.
  if (!k.area.value("hide_tasks", false)) {
    for (const auto& t : k.area.value("tasks", json::array())) {
      if (t.value("user", "") == k.user.name) mine.push_back(t);
    }
  }
  ojson r;
  r["total"] = mine.size();
  r["datas"] = mine;
  return JsonReply(r);
}

Reply DeleteTasks(Call& k) {
  json kept = json::array();
  for (const auto& t : k.area.value("tasks", json::array())) {
    // Tasks of other users stay; the caller's own are dropped by not being copied over.
    if (t.value("user", "") != k.user.name) kept.push_back(t);
  }
  k.area["tasks"] = std::move(kept);
  return Status(kOk);
}

// ---- the second file-manager API

ojson CacheReply(int error_code, const std::string& error_message, const std::string& uuid,
                 const std::vector<Hit>& hits) {
  // The reply carries counts and the uuid but no entries; those are read with FetchCache. With 5
  // hits of which 2 are folders, "cluster" holds folder 2 and file 3; without hits it is empty.
  int64_t folders = 0;
  for (const auto& h : hits) folders += h.node.folder ? 1 : 0;
  ojson cluster = ojson::array();
  if (!hits.empty()) {
    cluster = ojson::array({ojson{{"value", "folder"}, {"count", folders}},
                            ojson{{"value", "file"}, {"count", static_cast<int64_t>(hits.size()) - folders}}});
  }
  // "status" says no more than success or not, 1 or 0. The reason is in "error_code".
  return ojson{{"cluster", cluster},         {"uuid", uuid},         {"total", hits.size()},
               {"error_code", error_code},   {"error_message", error_message},
               {"version", "6.0.0"},         {"build", "20250101"},  {"status", error_code == 0 ? kOk : kMalformed},
               {"success", error_code == 0 ? "true" : "false"}};
}

Reply CreateCache(Call& k) {
  if (auto forced = k.area.find("search6_error"); forced != k.area.end()) {
    return JsonReply(CacheReply(forced->value("error_code", 1), forced->value("error_message", ""), "", {}));
  }
  const std::string name = k.Arg("name"), path = k.Arg("path");
  if (name.empty()) return JsonReply(CacheReply(kCacheNoName, "name is required", "", {}));
  auto hits = SearchTree(k.area, path, name, k.user.name);
  if (auto* status = std::get_if<int>(&hits)) {
    return JsonReply(CacheReply(*status, *status == kDenied ? "permission denied" : "no such path", "", {}));
  }
  char uuid[40];
  // The counter fills the last twelve digits, so the first cache ends in 000000000001 and tests
  // can predict the name. The text has 36 characters and fits the buffer with its terminator. The
  // counter is drawn after the search has succeeded, so a refused request uses none up.
  std::snprintf(uuid, sizeof uuid, "6a7e0000-0000-4000-8000-%012lld",
                static_cast<long long>(NextCounter(k.area, "next_uuid", 1)));
  // As with the classic search, what is kept is the question and its owner, not the hits.
  k.area["caches"][uuid] = {{"user", k.user.name}, {"path", path}, {"name", name}};
  return JsonReply(CacheReply(0, "", uuid, std::get<std::vector<Hit>>(hits)));
}

Reply FetchCache(Call& k) {
  auto caches = k.area.find("caches");
  json* cache = nullptr;
  if (caches != k.area.end()) {
    auto it = caches->find(k.Arg("uuid"));
    if (it != caches->end() && it->value("user", "") == k.user.name) cache = &*it;
  }
  // An unknown uuid and one that belongs to another user get the same answer.
  if (cache == nullptr) return JsonReply(ojson{{"error_code", kCacheMissing}, {"error_message", "no such cache"}});
  // Searches the tree anew on each fetch, so the total can differ from the one CreateCache gave,
  // and a folder removed since then is reported as an error.
  auto hits = SearchTree(k.area, cache->value("path", ""), cache->value("name", ""), k.user.name);
  if (auto* status = std::get_if<int>(&hits)) {
    return JsonReply(ojson{{"error_code", *status}, {"error_message", "the searched folder is gone"}});
  }
  const auto& list = std::get<std::vector<Hit>>(hits);
  Reply r;
  ObjectWriter w(r.body);
  w.Int("total", static_cast<int64_t>(list.size())).Int("error_code", 0).Str("error_message", "");
  w.Open("datas");
  WriteHits(r.body, list, k.IntArg("start", 0), k.IntArg("limit", 100));
  w.Close();
  return r;
}

// ---- the search application

Reply BadSearch(const std::string& why) { return JsonReply(ojson{{"error", why}}, 400); }

Reply AdvancedSearch(Call& k) {
  web::Context& c = k.c;
  const auto q = c.Query("q");
  // These are read from the query string alone, and a value that is not a whole number counts as
  // missing.
  const auto offset = ToInt(c.Query("offset")), limit = ToInt(c.Query("limit")), ts = ToInt(c.Query("ts"));
  const std::string sort_by = c.Query("sort_by").value_or(""), sort_dir = c.Query("sort_dir").value_or("");
  if (!q || q->empty()) return BadSearch("q is required");
  if (!ts || *ts < 0) return BadSearch("ts must be milliseconds since the epoch");
  if (!offset || *offset < 0 || !limit || *limit < 0) return BadSearch("offset and limit must be whole numbers");
  // A missing sort_by was read as an empty text and fails here, so both sort parameters are
  // required.
  if (sort_by != "relevance" && sort_by != "modified" && sort_by != "size" && sort_by != "name") {
    return BadSearch("unknown sort_by");
  }
  if (sort_dir != "asc" && sort_dir != "desc") return BadSearch("unknown sort_dir");
  SearchQuery query;
  try {
    query = ParseSearchQuery(*q);
  } catch (const std::invalid_argument& e) {
    return BadSearch(std::string("query: ") + e.what());
  }
  const json app = k.area.value("scoutra", json::object());
  std::vector<json> matched;
  for (const auto& item : app.value("items", json::array())) {
    if (SearchItemMatches(query, item)) matched.push_back(item);
  }
  // "relevance" keeps the order in which the fixture lists its items.
  if (sort_by != "relevance") {
    std::stable_sort(matched.begin(), matched.end(), [&](const json& a, const json& b) {
      // Sizes are compared as sizes; "modified" and "name" are compared as texts.
      if (sort_by == "size") return SearchItemSize(a) < SearchItemSize(b);
      const char* key = sort_by == "modified" ? "modified" : "name";
      return SearchItemText(a, key) < SearchItemText(b, key);
    });
  }
  // Reverses the whole list, "relevance" included, and with it the order among equal items.
  if (sort_dir == "desc") std::reverse(matched.begin(), matched.end());
  json items = json::array();
  // With 30 matches, offset 25 and limit 10 give five items; an offset past the end gives an empty
  // list. "total" still counts every match.
  for (int64_t i = *offset, n = *limit; i < static_cast<int64_t>(matched.size()) && n > 0; ++i, --n) {
    items.push_back(matched[static_cast<size_t>(i)]);
  }
  ojson r;
  r["timestamp"] = app.value("timestamp", "2025-08-23T08:00:00Z");
  r["total"] = matched.size();
  r["items"] = std::move(items);
  return JsonReply(r);
}

// ---- dispatch

// A reply set by a "fail" switch for this operation.
std::optional<Reply> Injected(const json& area, const std::string& op) {
  auto fail = area.find("fail");
  if (fail == area.end() || !fail->contains(op)) return std::nullopt;
  const json& f = fail->at(op);
  // A number stands for a bare HTTP status. 404 gets the same body as a missing API, so a client
  // cannot tell the two apart.
  if (f.is_number_integer()) {
    int status = f.get<int>();
    if (status == 404) return NotFound();
    return TextReply(status, "fakenas: status " + std::to_string(status) + " for " + op + "\n");
  }
  if (f == "undecodable") {
    Reply r;
    // A body that breaks off after the first key, sent as status 200 and JSON, so that the
    // client's decoder is what fails.
    r.body = "{\"status\":";
    return r;
  }
  if (f.is_object()) {
    Reply r;
    // Keys left out of the object fall back to 200, JSON and an empty body.
    r.status = f.value("status", 200);
    r.content_type = f.value("content_type", r.content_type);
    r.body = f.value("body", "");
    return r;
  }
  throw std::runtime_error("fail." + op + " takes a status, \"undecodable\" or {status, content_type, body}");
}

// Both switches default to true. Turning one off makes its operations answer 404; copying, listing
// and tasks have no such switch. "arkive6" is the operation that Arkive6Request uses for requests
// it does not recognise.
bool ApiMissing(const json& area, const std::string& op) {
  if (op == "search_ext" || op == "get_search_result" || op == "search_stop") {
    return !area.value("classic_search", true);
  }
  if (op == "create_cache" || op == "fetch_cache" || op == "arkive6") return !area.value("search6", true);
  return false;
}

using Handler = Reply (*)(Call&);

// Runs one operation under the state lock: switches first, then the session
// `sid`, then the operation. A fixture the area cannot read answers 500.
Reply Serve(web::Context& c, FakeNas& nas, const std::string& sid, const std::string& op, Handler handler) {
  // An unknown session is not answered here, because the switches further down take precedence
  // over it.
  std::optional<User> user = nas.state.SessionUser(sid);
  return nas.state.With([&](StateData& d) {
    // Used when the state has no "files" key; what a handler writes to it is gone after the
    // request.
    json none = json::object();
    auto it = d.extra.find("files");
    // Both branches are existing objects, so `area` refers to the state itself and not to a copy,
    // and the handlers' changes are kept.
    json& area = it == d.extra.end() ? none : *it;
    try {
      std::chrono::milliseconds delay{0};
      if (auto ms = area.find("delay_ms"); ms != area.end() && ms->contains(op)) {
        delay = std::chrono::milliseconds(ms->at(op).get<int64_t>());
      }
      Reply r;
      // The order matters: a missing API and an injected failure answer even without a session, so
      // a test can set them without signing in.
      if (ApiMissing(area, op)) {
        r = NotFound();
      } else if (auto injected = Injected(area, op)) {
        r = std::move(*injected);
      } else if (!user) {
        // Each API reports an expired session in its own form: HTTP 401, an "error_code" of 3, or
        // a "status" of 3.
        if (op == "advanced_search") {
          r = JsonReply(ojson{{"error", "unauthorized"}}, 401);
        } else if (op == "create_cache") {
          r = JsonReply(CacheReply(kSessionInvalid, "session expired", "", {}));
        } else if (op == "fetch_cache") {
          r = JsonReply(ojson{{"error_code", kSessionInvalid}, {"error_message", "session expired"}});
        } else {
          r = Status(kSessionInvalid);
        }
      } else if (handler == nullptr) {
        // An unknown operation is reported after the session check, so without a session it gets
        // the session's answer.
        r = Status(kMalformed);
      } else {
        Call call{c, area, *user};
        r = handler(call);
      }
      // The applications' JSON replies need not say so in their content type.
      if (auto ct = area.find("json_content_type"); ct != area.end() && r.content_type == "application/json") {
        r.content_type = ct->get<std::string>();
      }
      r.delay = delay;
      return r;
    } catch (const std::exception& e) {
      // Also catches the JSON library's exceptions, such as a text where a number is expected.
      // This reply goes out without the configured delay.
      return TextReply(500, std::string("fakenas: cannot serve the files state: ") + e.what() + "\n");
    }
  });
}

Handler UtilHandler(const std::string& op) {
  // The handlers are plain function pointers, so the lambdas for copy and move must not capture
  // anything. The names are also the ones that "fail" and "delay_ms" refer to.
  static const std::map<std::string, Handler> kOps = {
      {"get_list", GetList},
      {"get_tree", GetTree},
      {"createdir", CreateDir},
      {"search_ext", SearchStart},
      {"get_search_result", SearchResult},
      {"search_stop", SearchStop},
      {"copy", [](Call& k) { return CopyOrMove(k, false); }},
      {"move", [](Call& k) { return CopyOrMove(k, true); }},
      {"delete", Delete},
      {"daemon_list", ListTasks},
      {"daemon_list_delete", DeleteTasks},
  };
  auto it = kOps.find(op);
  // Null is a valid result: Serve answers it with kMalformed, after the switches and the session
  // check.
  return it == kOps.end() ? nullptr : it->second;
}

void UtilRequest(web::Context& c, FakeNas& nas) {
  // The function travels in the query, or in the form when the query has none.
  std::string op = c.Query("func").value_or("");
  if (op.empty()) op = Param(c, "func").value_or("");
  // Clearing the list gets an operation name of its own, so that the switches can address it
  // separately from reading the list.
  if (op == "daemon_list" && Param(c, "subfunc").value_or("") == "delete") op = "daemon_list_delete";
  Send(c, Serve(c, nas, SessionId(c), op, UtilHandler(op)));
}

void Arkive6Request(web::Context& c, FakeNas& nas) {
  // list_mode counts only together with func=get_file_scroll; otherwise the mode is empty and no
  // handler is chosen.
  const std::string mode = c.Query("func").value_or("") == "get_file_scroll" ? c.Query("list_mode").value_or("") : "";
  Handler h = mode == "create_cache" ? CreateCache : mode == "fetch_cache" ? FetchCache : nullptr;
  // An unrecognised request runs as "arkive6" without a handler: 404 when "search6" is off, else
  // the session check and then kMalformed.
  Send(c, Serve(c, nas, SessionId(c), h != nullptr ? mode : "arkive6", h));
}

void ScoutraSearch(web::Context& c, FakeNas& nas) {
  // The application knows its caller by scauth_token alone.
  Send(c, Serve(c, nas, c.Query("scauth_token").value_or(""), "advanced_search", AdvancedSearch));
}

}  // namespace

void RegisterFilesRoutes(web::Engine& engine, FakeNas& nas) {
  // The routes keep a reference to `nas`, which must therefore live as long as the engine serves
  // requests.
  auto util = [&nas](web::Context& c) { UtilRequest(c, nas); };
  engine.GET("/cgi-bin/filemanager/utilRequest.cgi", web::Sync(util));
  engine.POST("/cgi-bin/filemanager/utilRequest.cgi", web::Sync(util));
  auto arkive6 = [&nas](web::Context& c) { Arkive6Request(c, nas); };
  engine.GET("/Arkive6/utilRequest.cgi", web::Sync(arkive6));
  engine.POST("/Arkive6/utilRequest.cgi", web::Sync(arkive6));
  engine.GET("/scoutra/latest/api/search", web::Sync([&nas](web::Context& c) { ScoutraSearch(c, nas); }));
}

}  // namespace fakenas

// The registry kept in one JSON file. Every call runs as a transaction on the whole file: reads
// take the file as it is (a cached parse while the file has not been replaced), changes are
// made under a lock file shared by all processes, on a fresh read of the file, and land by
// writing a new file and renaming it over the old one.
#include "com/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "com/guid.h"
#include "com/loader.h"

#include "win32/debug.h"
#include "win32/text.h"

namespace tavrimo::com::registry {

namespace {

using nlohmann::json;
using win32::IsUnicodeText;
using win32::Utf8FromWide;
using win32::WideFromUtf8;

// TreeText writes this number and TreeFrom refuses a file that carries another one. Raising it
// therefore makes existing files count as damaged until TreeFrom also learns to take the older
// number.
constexpr int kFormatVersion = 1;
constexpr size_t kMaxDepth = 512;   // the platform's own limit on key nesting
constexpr size_t kMaxKeyName = 255; // characters
constexpr size_t kMaxValueName = 16383;
// 64u << 20 is 67,108,864 bytes. Current holds both the size reported by fstat and the bytes
// actually read against it, since a file can grow between the two.
constexpr size_t kMaxFileSize = 64u << 20;

// Folds the ASCII letters alone, so the result does not depend on the locale: 'A' (65) becomes 'a'
// (97), while an accented capital stays itself and differs from its small form.
wchar_t Fold(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c; }

// The one order that Find and Insert share; both must use it, or the binary searches miss entries.
// A name that is a prefix of another sorts first: "ab" against "ABC" matches for two characters,
// and then the shorter length gives -1.
int CompareNames(std::wstring_view a, std::wstring_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const wchar_t x = Fold(a[i]), y = Fold(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The index of a name here is also the index into Tree::roots and the offset PredefinedRoot takes
// from a handle, so the three must stay in step. The names are written to the file as they stand;
// renaming one makes existing files unreadable.
const char *const kRootNames[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
                                  "HKEY_USERS"};
constexpr int kRootCount = 4;

// Gives null for a type the file format has no name for. ValueJson uses the result unchecked,
// which holds because RegSetValueExW and ValueFrom let only these five types into a tree.
const char *TypeName(DWORD type) {
  switch (type) {
  case REG_SZ: return "REG_SZ";
  case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
  case REG_BINARY: return "REG_BINARY";
  case REG_DWORD: return "REG_DWORD";
  case REG_NONE: return "REG_NONE";
  default: return nullptr;
  }
}

std::optional<DWORD> TypeFromName(const std::string &name) {
  // Each type listed here needs a name in TypeName, since comparing a std::string with a null
  // pointer is undefined. A new type has to be added in both places.
  for (DWORD type : {REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD})
    if (name == TypeName(type)) return type;
  return std::nullopt;
}

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

} // namespace

// Searches a vector kept in case-folded name order.
template <typename T>
auto Find(std::vector<T> &items, std::wstring_view name) {
  // lower_bound gives the first item not less than the name, which may be a different, later name;
  // the second comparison tells a hit from a mere insertion point. A miss is the end iterator.
  auto at =
      std::lower_bound(items.begin(), items.end(), name, [](const T &item, std::wstring_view n) {
        return CompareNames(item.name, n) < 0;
      });
  return at != items.end() && CompareNames(at->name, name) == 0 ? at : items.end();
}
template <typename T>
auto Find(const std::vector<T> &items, std::wstring_view name) {
  auto at =
      std::lower_bound(items.begin(), items.end(), name, [](const T &item, std::wstring_view n) {
        return CompareNames(item.name, n) < 0;
      });
  return at != items.end() && CompareNames(at->name, name) == 0 ? at : items.end();
}
template <typename T>
T &Insert(std::vector<T> &items, T item) {
  // Does not look for an equal name, so callers run Find first to keep names unique regardless of
  // case. The returned reference holds only until the same vector is next inserted into or erased
  // from.
  auto at =
      std::lower_bound(items.begin(), items.end(), item.name,
                       [](const T &i, std::wstring_view n) { return CompareNames(i.name, n) < 0; });
  return *items.insert(at, std::move(item));
}

// The type decides which of text and bytes carries the data; the other stays empty. Comparison
// takes the name's exact letters, so setting a value again under different casing counts as a
// change worth writing.
struct Value {
  std::wstring name;
  DWORD type = REG_NONE;
  std::wstring text;       // string types
  std::vector<BYTE> bytes; // every other type, REG_DWORD included
  bool operator==(const Value &) const = default;
};

// Node holds a vector of Child and Child holds a Node, so Child is announced first and Node's
// comparison is defined only once Child is complete.
struct Child;
struct Node {
  std::vector<Value> values;
  std::vector<Child> keys;
  bool operator==(const Node &) const;
};
struct Child {
  std::wstring name;
  Node node;
  // Written out: clang 14 crashes on defaulted comparisons of this recursive pair.
  bool operator==(const Child &other) const { return name == other.name && node == other.node; }
};
bool Node::operator==(const Node &other) const {
  return values == other.values && keys == other.keys;
}

// A plain value: copying it copies every key below the roots. Transactions build on that, keeping
// whole trees for rollback and comparing whole trees to learn whether there is anything to write.
struct Tree {
  Node roots[kRootCount];
  bool operator==(const Tree &other) const {
    for (int i = 0; i < kRootCount; ++i)
      if (!(roots[i] == other.roots[i])) return false;
    return true;
  }
};

namespace {

// ---- JSON form --------------------------------------------------------------------------

json StringJson(const std::wstring &text) {
  // StringFrom undoes both forms. Text that passes the check becomes a plain JSON string; text
  // that fails it, say with the characters 65 and 56448, becomes {"codes": [65, 56448]}.
  if (IsUnicodeText(text)) return Utf8FromWide(text);
  // Bytes that are not UTF-8 (a path, say) are kept exactly, as character codes.
  json codes = json::array();
  for (wchar_t c : text) codes.push_back(static_cast<uint32_t>(c));
  return json{{"codes", codes}};
}

std::string HexOf(const std::vector<BYTE> &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Two digits for each byte, high half first, so 0x2F gives "2f" and the length is always even,
  // as BytesFrom demands. No bytes give an empty string.
  for (BYTE b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

json ValueJson(const Value &value) {
  json out;
  out["type"] = TypeName(value.type);
  if (IsStringType(value.type)) {
    out["data"] = StringJson(value.text);
  } else if (value.type == REG_DWORD) {
    // The bytes are in the machine's own order, and memcpy reads them without asking for
    // alignment. Exactly four must be there, which RegSetValueExW and ValueFrom both ensure. The
    // file gets a plain number, so it does not depend on byte order.
    DWORD number = 0;
    std::memcpy(&number, value.bytes.data(), sizeof number);
    out["data"] = number;
  } else {
    out["data"] = HexOf(value.bytes);
  }
  return out;
}

json NodeJson(const Node &node) {
  // Starts as an object rather than null so that a key with neither values nor subkeys is written
  // as {}, which NodeFrom accepts; a null would be refused as damage.
  json out = json::object();
  if (!node.values.empty()) {
    json values = json::object();
    for (const Value &value : node.values) values[Utf8FromWide(value.name)] = ValueJson(value);
    out["values"] = std::move(values);
  }
  if (!node.keys.empty()) {
    json keys = json::object();
    for (const Child &child : node.keys) keys[Utf8FromWide(child.name)] = NodeJson(child.node);
    out["keys"] = std::move(keys);
  }
  return out;
}

std::string TreeText(const Tree &tree) {
  // Roots that hold nothing are left out, and TreeFrom leaves a root it does not meet empty, so
  // the two forms mean the same. dump throws on text that is not UTF-8, which is why names are
  // checked before they enter a tree.
  json out = json::object();
  out["format"] = "tavrimo-registry";
  out["version"] = kFormatVersion;
  for (int i = 0; i < kRootCount; ++i)
    if (!tree.roots[i].values.empty() || !tree.roots[i].keys.empty())
      out[kRootNames[i]] = NodeJson(tree.roots[i]);
  return out.dump(2) + "\n";
}

// Not derived from std::exception, so ParseRegistryText catches it in a handler of its own. It
// carries only the reason; Current adds the file's name around it.
struct Damage {
  std::string what;
};

[[noreturn]] void Damaged(const std::string &what) { throw Damage{what}; }

std::wstring NameFrom(const std::string &utf8, const std::string &where) {
  std::wstring name = WideFromUtf8(utf8);
  if (!IsUnicodeText(name)) Damaged("a name that is not UTF-8 in " + where);
  return name;
}

std::wstring StringFrom(const json &data, const std::string &where) {
  if (data.is_string()) {
    std::wstring text = WideFromUtf8(data.get<std::string>());
    // A string set through RegSetValueExW ends at its first zero, so no tree written by this code
    // holds one inside the text. The codes form below refuses zero for the same reason.
    if (text.find(L'\0') != std::wstring::npos)
      Damaged("a string with a zero character in " + where);
    return text;
  }
  // The order of the tests matters: indexing a const JSON object by a member it lacks is
  // undefined, so contains has to come before data["codes"].
  if (data.is_object() && data.size() == 1 && data.contains("codes") && data["codes"].is_array()) {
    std::wstring text;
    for (const json &code : data["codes"]) {
      // is_number_unsigned turns away negative numbers and fractions before get converts them.
      // 0x10FFFF is the last Unicode code point.
      if (!code.is_number_unsigned() || code.get<uint64_t>() == 0 ||
          code.get<uint64_t>() > 0x10FFFF)
        Damaged("a bad character code in " + where);
      text.push_back(static_cast<wchar_t>(code.get<uint64_t>()));
    }
    return text;
  }
  Damaged("a string value that is neither text nor codes in " + where);
}

std::vector<BYTE> BytesFrom(const json &data, const std::string &where) {
  if (!data.is_string()) Damaged("binary data that is not a hex string in " + where);
  const std::string &hex = data.get_ref<const std::string &>();
  if (hex.size() % 2) Damaged("binary data of odd length in " + where);
  std::vector<BYTE> bytes;
  // Stepping by two is within bounds because odd lengths were refused above. "2f" gives 2 and 15,
  // so 2 * 16 + 15 = 47; an empty string gives no bytes.
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = tavrimo::com::detail::HexDigit(hex[i]),
        lo = tavrimo::com::detail::HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) Damaged("binary data with a non-hex digit in " + where);
    bytes.push_back(static_cast<BYTE>(hi * 16 + lo));
  }
  return bytes;
}

Value ValueFrom(const std::wstring &name, const json &in, const std::string &where) {
  // The tests run from left to right so that each lookup is made only on an object known to have
  // the member. Members other than these two are passed over and do not reach the tree.
  if (!in.is_object() || !in.contains("type") || !in["type"].is_string() || !in.contains("data"))
    Damaged("a value without type and data at " + where);
  auto type = TypeFromName(in["type"].get<std::string>());
  if (!type) Damaged("an unknown value type at " + where);
  Value value;
  value.name = name;
  value.type = *type;
  const json &data = in["data"];
  if (IsStringType(*type)) {
    value.text = StringFrom(data, where);
  } else if (*type == REG_DWORD) {
    // Checked as a 64-bit number first, since the cast below would silently cut 4294967296 down to
    // 0.
    if (!data.is_number_unsigned() || data.get<uint64_t>() > 0xFFFFFFFFu)
      Damaged("a REG_DWORD that is not a 32-bit number at " + where);
    DWORD number = static_cast<DWORD>(data.get<uint64_t>());
    value.bytes.resize(sizeof number);
    std::memcpy(value.bytes.data(), &number, sizeof number);
  } else {
    value.bytes = BytesFrom(data, where);
  }
  return value;
}

void NodeFrom(const json &in, Node &node, const std::string &where, size_t depth) {
  // TreeFrom starts a root at depth 1 and each subkey adds one. Checking on entry keeps a deeply
  // nested file from driving this recursion on without end.
  if (depth > kMaxDepth) Damaged("keys nested deeper than " + std::to_string(kMaxDepth));
  if (!in.is_object()) Damaged("a key that is not an object at " + where);
  for (auto it = in.begin(); it != in.end(); ++it) {
    if (it.key() == "values") {
      if (!it->is_object()) Damaged("\"values\" is not an object at " + where);
      for (auto v = it->begin(); v != it->end(); ++v) {
        const std::string at = where + " value \"" + v.key() + "\"";
        std::wstring name = NameFrom(v.key(), at);
        // JSON tells "Run" and "RUN" apart but the registry does not, so two distinct members can
        // still name the same value. Insert would keep both, and Find would then reach only one of
        // them.
        if (Find(node.values, name) != node.values.end()) Damaged("a value named twice at " + at);
        Insert(node.values, ValueFrom(name, *v, at));
      }
    } else if (it.key() == "keys") {
      if (!it->is_object()) Damaged("\"keys\" is not an object at " + where);
      for (auto k = it->begin(); k != it->end(); ++k) {
        const std::string at = where + "\\" + k.key();
        std::wstring name = NameFrom(k.key(), at);
        // A path is split at backslashes and may not have empty parts, so a key with such a name
        // could never be opened through SplitPath.
        if (name.empty() || name.size() > kMaxKeyName || name.find(L'\\') != std::wstring::npos)
          Damaged("a bad key name at " + at);
        if (Find(node.keys, name) != node.keys.end()) Damaged("a key named twice at " + at);
        // The reference stays good during the recursion below, because that fills child.node and
        // never touches this node's own keys.
        Child &child = Insert(node.keys, Child{name, {}});
        NodeFrom(*k, child.node, at, depth + 1);
      }
    } else {
      // Refused rather than skipped: the tree has no place for it, so the next write of the file
      // would lose it.
      Damaged("an unknown member \"" + it.key() + "\" at " + where);
    }
  }
}

void TreeFrom(std::string_view text, Tree &tree) {
  json document;
  try {
    // The parser's exception becomes Damage here so the message says plainly that the text is not
    // JSON. When this function throws, the tree may be partly filled; callers must drop it.
    document = json::parse(text);
  } catch (const json::exception &e) {
    Damaged(std::string("it is not JSON (") + e.what() + ")");
  }
  if (!document.is_object()) Damaged("its top level is not an object");
  if (!document.contains("format") || document["format"] != "tavrimo-registry")
    Damaged("it does not say \"format\": \"tavrimo-registry\"");
  if (!document.contains("version") || document["version"] != kFormatVersion)
    Damaged("it has a format version other than " + std::to_string(kFormatVersion));
  for (auto it = document.begin(); it != document.end(); ++it) {
    if (it.key() == "format" || it.key() == "version") continue;
    int root = -1;
    // Root names must match letter for letter, unlike the key names below them. A root missing
    // from the document simply stays empty.
    for (int i = 0; i < kRootCount; ++i)
      if (it.key() == kRootNames[i]) root = i;
    if (root < 0) Damaged("an unknown root key \"" + it.key() + "\"");
    NodeFrom(*it, tree.roots[root], it.key(), 1);
  }
}

// ---- The file ---------------------------------------------------------------------------

std::string HomeDirectory() {
  // An empty HOME counts as unset, and the user database is asked next. An empty result means
  // neither gave a folder; RegistryPath then falls back to /tmp.
  if (const char *home = std::getenv("HOME"); home && *home) return home;
  struct passwd entry {
  }, *found = nullptr;
  // getpwuid_r puts the strings that found points to into this buffer, so the folder has to be
  // copied into the returned string before the buffer goes.
  std::vector<char> buffer(16384);
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir)
    return found->pw_dir;
  return {};
}

// Identifies one version of the file: every write makes a new file, so a new inode.
struct FileIdentity {
  // An inode number can be used again once its file is gone, so size and the modification time
  // down to the nanosecond are compared too. They also show a file that was edited in place.
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const FileIdentity &o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

FileIdentity IdentityOf(const struct stat &st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

// The version of the file a transaction began on: none while there is no file.
struct FileVersion {
  // While this is false the identity stays at its zero defaults, so two absent files compare
  // equal. That lets a transaction begun without a file commit as long as there is still none.
  bool exists = false;
  FileIdentity identity;
  bool operator==(const FileVersion &) const = default;
};

FileVersion VersionAt(const std::string &path) {
  struct stat st {};
  // Any failure of stat gives the version for no file, not just a missing name.
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, IdentityOf(st)};
}

// What a name that is not a regular file names, for a message.
std::string NotAFile(const std::string &path) {
  const std::string kind = SpecialFileKind(path);
  return kind.empty() ? "something other than a regular file" : kind;
}

// Sorts out errors about permission or a read-only file system. Lock tries once more read only on
// these, and the messages then speak of the folder instead of a general file error.
bool IsRefusal(int error) { return error == EACCES || error == EPERM || error == EROFS; }

class FileDescriptor {
public:
  // Takes the result of open directly, failures included: a negative number is held but never
  // closed. Copying is barred so that a descriptor is closed once; for the lock file, that closing
  // is what gives up the lock.
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(const FileDescriptor &) = delete;
  FileDescriptor &operator=(const FileDescriptor &) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

private:
  int fd_;
};

bool WriteAll(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so the loop goes on from what is done. A signal just
    // repeats the call, while a result of 0 counts as failure, since otherwise the loop might
    // never end.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Makes the folder and those above it; false with errno and the first folder that could not be
// made in `failed`.
bool MakeDirectories(const std::string &directory, std::string &failed) {
  if (directory.empty()) return true;
  struct stat st {};
  if (::stat(directory.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    failed = directory;
    errno = ENOTDIR;
    return false;
  }
  // Works upwards until a folder exists, then makes the missing ones on the way back. With only /a
  // there, /a/b/c first recurses to /a/b, which finds /a, makes /a/b, and then /a/b/c is made. A
  // slash at position 0 ends the climb.
  const size_t slash = directory.find_last_of('/');
  if (slash != std::string::npos && slash > 0 &&
      !MakeDirectories(directory.substr(0, slash), failed))
    return false;
  // EEXIST is success because another process may have made the folder after the stat above.
  if (::mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST) return true;
  failed = directory;
  return false;
}

std::string DirectoryOf(const std::string &path) {
  // "registry.json" gives ".", "/registry.json" gives "/" and "/a/b/registry.json" gives "/a/b".
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Where a name that is a symbolic link leads, link after link; the name itself when it is
// none. The end need not exist yet: a write through a link to a missing file makes that file.
std::string LinkTarget(const std::string &name) {
  std::string path = name;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    // A name that does not exist ends the walk as well as one that is no link, which is how a link
    // to a file not yet made resolves to that file's name.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string link(PATH_MAX, '\0');
    const ssize_t length = ::readlink(path.c_str(), link.data(), link.size());
    // readlink cuts a long target without saying so, and a full buffer cannot be told from a cut
    // one. The link's own name is returned then instead of a possibly wrong target.
    if (length <= 0 || static_cast<size_t>(length) >= link.size()) return path;
    link.resize(static_cast<size_t>(length));
    // A relative target counts from the folder of the link, not from the working directory:
    // /a/reg.json linking to ../b/r.json gives /a/../b/r.json.
    path = link.front() == '/' ? link : DirectoryOf(path) + "/" + link;
  }
  return path; // a loop of links: opening it says so
}

// The registry file by its two names: the one the environment gives, beside which the lock
// lies, and the file at the end of its links, which is read and replaced. Nothing is ever made
// beside a link's target but the file that replaces it.
struct FileNames {
  std::string given;
  std::string target;
  std::string Described() const {
    return given == target ? given : given + " (a link to " + target + ")";
  }
};

// Worked out afresh for each read outside a transaction or snapshot. A transaction works it out
// once and keeps it, so a changed environment or link cannot make it lock one file and write
// another.
FileNames CurrentNames() {
  FileNames names;
  names.given = RegistryPath();
  names.target = LinkTarget(names.given);
  return names;
}

// In milliseconds. Atomic because a thread may set it while another is about to wait; Lock reads
// it once, so a wait already begun keeps its length.
std::atomic<DWORD> lockWait{10000};

std::string Duration(DWORD milliseconds) {
  // 10000 gives "10 s" and 1500 gives "1500 ms"; seconds are used only when nothing is lost.
  return milliseconds % 1000 == 0 ? std::to_string(milliseconds / 1000) + " s"
                                  : std::to_string(milliseconds) + " ms";
}

// A transaction of one thread: the registry's lock, the file as it was read under it, and the
// tree with the transaction's changes. Each nested level keeps the tree as it was when it
// began, for its rollback.
struct Transaction {
  FileNames names;
  std::unique_ptr<FileDescriptor> lock;
  // Stays as it was read under the lock while tree changes. Commit compares the two to see whether
  // a write is needed.
  std::shared_ptr<const Tree> base;
  FileVersion version;
  Tree tree;
  std::vector<Tree> levels;
};

// What the calling thread reads from: its transaction, else its snapshot, else the file.
struct ThreadView {
  std::unique_ptr<Transaction> transaction;
  // Counts nested snapshots so that only the outermost EndSnapshot drops the tree.
  int snapshots = 0;
  std::shared_ptr<const Tree> snapshot;
};
thread_local ThreadView threadView;

class Store {
public:
  // Runs `read` on the registry as the calling thread sees it.
  LSTATUS Read(const std::function<LSTATUS(const Tree &)> &read) {
    ThreadView &view = threadView;
    // A transaction comes before a snapshot, so a thread sees its own uncommitted changes. A write
    // made while a snapshot is held does not show in later snapshot reads.
    if (view.transaction) return read(view.transaction->tree);
    if (view.snapshot) return read(*view.snapshot);
    // This shared pointer keeps the tree alive while read runs, even if another thread puts a
    // newer one in the cache. No mutex is held by then, so readers do not block each other in the
    // callback.
    std::shared_ptr<const Tree> tree;
    const LSTATUS status = Load(CurrentNames(), tree, nullptr);
    return status == ERROR_SUCCESS ? read(*tree) : status;
  }

  // Runs `change` on a copy of the registry and keeps the copy when the change succeeded: in
  // the calling thread's transaction, or as a transaction of its own.
  LSTATUS Write(const std::function<LSTATUS(Tree &)> &change) {
    const bool alone = !threadView.transaction;
    if (alone) {
      if (const LSTATUS status = Begin(); status != ERROR_SUCCESS) return status;
    }
    Transaction &transaction = *threadView.transaction;
    // The change works on a copy because it may fail halfway, for example after descending or
    // inserting some keys. In a longer transaction a failed call then leaves the earlier changes
    // as they were.
    Tree changed = transaction.tree;
    const LSTATUS status = change(changed);
    if (status == ERROR_SUCCESS) transaction.tree = std::move(changed);
    if (!alone) return status;
    if (status != ERROR_SUCCESS) {
      Rollback();
      return status;
    }
    return Commit();
  }

  LSTATUS Begin() {
    ThreadView &view = threadView;
    if (view.transaction) {
      // A nested level takes no lock and reads no file; it only saves the tree for a rollback.
      // Each successful Begin needs its own Commit or Rollback.
      view.transaction->levels.push_back(view.transaction->tree);
      return ERROR_SUCCESS;
    }
    auto transaction = std::make_unique<Transaction>();
    transaction->names = CurrentNames();
    // A file that will be refused (damaged, another program's, a FIFO) is refused before the
    // lock is made beside it; what the lock then finds is read again.
    LSTATUS status = Load(transaction->names, transaction->base, nullptr);
    if (status != ERROR_SUCCESS) return status;
    status = Lock(transaction->names, transaction->lock);
    if (status != ERROR_SUCCESS) return status;
    // The file may have changed while the lock was awaited, so the tree from the first load must
    // not be used. The version taken here is the one Replace later checks.
    status = Load(transaction->names, transaction->base, &transaction->version);
    if (status != ERROR_SUCCESS) return status;
    transaction->tree = *transaction->base;
    // Handed to the thread only when everything has worked. On the earlier returns the local
    // transaction is destroyed, which releases the lock if it was taken.
    view.transaction = std::move(transaction);
    return ERROR_SUCCESS;
  }

  LSTATUS Commit() {
    ThreadView &view = threadView;
    if (!view.transaction) return ERROR_TRANSACTION_NOT_ACTIVE;
    if (!view.transaction->levels.empty()) {
      // Only the saved copy goes. The level's changes stay in the tree, are not yet in the file,
      // and can still be undone by a rollback of an outer level.
      view.transaction->levels.pop_back();
      return ERROR_SUCCESS;
    }
    // The lock is given up when the transaction goes, whatever the commit gives.
    const std::unique_ptr<Transaction> ending = std::move(view.transaction);
    // Writing nothing keeps the file's identity, so other processes need not parse it again.
    if (ending->tree == *ending->base) return ERROR_SUCCESS;
    return Replace(*ending);
  }

  LSTATUS Rollback() {
    ThreadView &view = threadView;
    if (!view.transaction) return ERROR_TRANSACTION_NOT_ACTIVE;
    if (!view.transaction->levels.empty()) {
      // Puts back the tree from the start of this level alone; changes made by outer levels remain
      // and the lock stays held.
      view.transaction->tree = std::move(view.transaction->levels.back());
      view.transaction->levels.pop_back();
      return ERROR_SUCCESS;
    }
    view.transaction.reset();
    return ERROR_SUCCESS;
  }

  LSTATUS BeginSnapshot() {
    ThreadView &view = threadView;
    // Inside a transaction the reads see it; a snapshot begun there holds nothing of its own.
    if (view.snapshots == 0 && !view.transaction) {
      const LSTATUS status = Load(CurrentNames(), view.snapshot, nullptr);
      // The count is not raised on failure, so a failed begin must not be paired with EndSnapshot.
      if (status != ERROR_SUCCESS) return status;
    }
    ++view.snapshots;
    return ERROR_SUCCESS;
  }

  void EndSnapshot() {
    ThreadView &view = threadView;
    if (view.snapshots > 0 && --view.snapshots == 0) view.snapshot.reset();
  }

  std::string Problem() {
    std::lock_guard lock(problemMutex_);
    return problem_;
  }

private:
  LSTATUS Fail(LSTATUS status, std::string problem) {
    std::lock_guard lock(problemMutex_);
    // Sent to the debug output only when it differs from the last problem, so a program that keeps
    // polling a damaged file does not repeat the message. Fine clears the text, after which the
    // same problem is reported anew.
    if (problem != problem_) OutputDebugStringA(("registry: " + problem + "\n").c_str());
    problem_ = std::move(problem);
    return status;
  }
  void Fine() {
    std::lock_guard lock(problemMutex_);
    problem_.clear();
  }

  // Takes the registry's lock, beside the name the environment gives, waiting for another
  // holder at most lockWait.
  LSTATUS Lock(const FileNames &names, std::unique_ptr<FileDescriptor> &out) {
    const std::string directory = DirectoryOf(names.given);
    if (std::string failed; !MakeDirectories(directory, failed)) {
      const int error = errno;
      return Fail(ERROR_CANTWRITE,
                  IsRefusal(error) ? "the folder " + DirectoryOf(failed) + " cannot be written (" +
                                         std::strerror(error) + "): the folder " + directory +
                                         " for the registry file cannot be made"
                                   : FileErrorCause(error) + ": cannot make the folder " + failed +
                                         " for the registry file " + names.Described());
    }
    const std::string lockPath = names.given + ".lock";
    // The lock is on a file of its own because the registry file is replaced at each write: a lock
    // on it would stay with the old inode. flock goes with each separate open, so threads of one
    // process exclude each other too. The lock file is left in place afterwards.
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A lock that is there serves as well read only (a file of another user's, say).
    if (fd < 0 && IsRefusal(errno)) {
      const int error = errno;
      fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      // Puts back the first error, since that one says why the file could not be made; the second
      // attempt may fail only because there is no lock file.
      if (fd < 0) errno = error;
    }
    if (fd < 0) {
      const int error = errno;
      struct stat st {};
      // A missing lock file means the folder refused a new one; an existing one means the lock
      // file itself refused. The messages differ accordingly.
      if (IsRefusal(error) && ::lstat(lockPath.c_str(), &st) != 0)
        return Fail(ERROR_CANTWRITE, "the folder " + directory + " cannot be written (" +
                                         std::strerror(error) + "): the registry file " +
                                         names.Described() + " cannot be changed");
      return Fail(ERROR_CANTWRITE,
                  FileErrorCause(error) + ": cannot open the registry lock " + lockPath);
    }
    // Ownership passes on before the lock is gained, so every return below leaves the descriptor
    // with something that closes it.
    out = std::make_unique<FileDescriptor>(fd);
    const DWORD waitMs = lockWait.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    auto pause = std::chrono::microseconds(500);
    // The lock is the kernel's, so it goes with a holder that dies; only a live holder is waited
    // for, and only so long.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK)
        return Fail(ERROR_CANTWRITE,
                    FileErrorCause(errno) + ": cannot lock the registry " + lockPath);
      const auto now = std::chrono::steady_clock::now();
      // Tested only after an attempt has failed, so a wait of 0 still tries once and takes a free
      // lock.
      if (now >= deadline)
        return Fail(ERROR_LOCK_VIOLATION, "another program has held the registry file " +
                                              names.Described() + " for more than " +
                                              Duration(waitMs) + " (its lock is " + lockPath +
                                              "); nothing was changed");
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
      // The pauses run 500, 1000, 2000 and so on up to 16000 and then 20000 microseconds: quick to
      // notice a short holder, sparing with a long one. The sleep above is also cut to the time
      // left.
      pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
    return ERROR_SUCCESS;
  }

  // The registry as the file holds it now, and which version of the file that is.
  LSTATUS Load(const FileNames &names, std::shared_ptr<const Tree> &tree, FileVersion *version) {
    // Held through the reading and parsing, so threads that arrive together parse a new file once.
    // Trees in the cache are never altered, only replaced, which is why handing out the shared
    // pointer suffices.
    std::lock_guard lock(mutex_);
    const LSTATUS status = Current(names);
    if (status != ERROR_SUCCESS) return status;
    tree = cache_;
    if (version) *version = {cacheKnown_, cacheIdentity_};
    return ERROR_SUCCESS;
  }

  // Writes the transaction's tree as a new file and renames it over the old one, unless the
  // old one is no longer the one the transaction began on.
  LSTATUS Replace(const Transaction &transaction) {
    const FileNames &names = transaction.names;
    // Commit still holds the lock here, so this finds programs that replace the file without
    // taking it, such as an editor. Their version is kept and this transaction's changes are
    // dropped.
    if (VersionAt(names.target) != transaction.version)
      return Fail(ERROR_TRANSACTIONAL_CONFLICT,
                  "the registry file " + names.Described() +
                      " was replaced by another program while this one was changing it; this "
                      "one's changes were not written");
    const std::string directory = DirectoryOf(names.target);
    // Lies beside the target because rename works only within one file system. One fixed name
    // suffices, as writers using this lock take turns.
    const std::string newPath = names.target + ".new";
    const std::string text = TreeText(transaction.tree);
    {
      // The inner block closes the file before the rename. The text is synced to disk first, so
      // that a crash after the rename does not leave the registry's name on a file with missing
      // contents.
      FileDescriptor out(
          ::open(newPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (out.get() < 0) {
        const int error = errno;
        return Fail(ERROR_CANTWRITE,
                    IsRefusal(error)
                        ? "the folder " + directory + " cannot be written (" +
                              std::strerror(error) + "): the registry file " + names.Described() +
                              " cannot be replaced"
                        : FileErrorCause(error) + ": cannot write the registry file " + newPath);
      }
      // A file left by an earlier writer may carry other permissions.
      if (::fchmod(out.get(), 0600) != 0 || !WriteAll(out.get(), text) || ::fsync(out.get()) != 0) {
        // Saved at once, since the unlink that follows can change errno.
        const int error = errno;
        ::unlink(newPath.c_str());
        return Fail(ERROR_CANTWRITE,
                    FileErrorCause(error) + ": cannot write the registry file " + newPath);
      }
    }
    // The rename is atomic: another process opening the file gets the whole old registry or the
    // whole new one. On failure the old file is untouched.
    if (::rename(newPath.c_str(), names.target.c_str()) != 0) {
      const int error = errno;
      ::unlink(newPath.c_str());
      return Fail(ERROR_CANTWRITE, FileErrorCause(error) + ": cannot replace the registry file " +
                                       names.Described());
    }
    // Syncing the folder makes the rename itself last through a crash. Failure here is not
    // reported, because the new file is already in place for every reader.
    if (FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        dir.get() >= 0)
      ::fsync(dir.get());

    std::lock_guard lock(mutex_);
    const FileVersion written = VersionAt(names.target);
    // The cache takes the tree just written together with the new file's identity, so the next
    // read in this process need not parse it.
    cache_ = std::make_shared<const Tree>(transaction.tree);
    cachedPath_ = names.target;
    cacheKnown_ = written.exists;
    cacheIdentity_ = written.identity;
    Fine();
    return ERROR_SUCCESS;
  }

  // Brings cache_ up to the file; mutex_ is held.
  LSTATUS Current(const FileNames &names) {
    const std::string &path = names.target;
    // Not blocking: a FIFO put where the file should be is refused, not waited on.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) {
      const int error = errno;
      // No file is an empty registry, not an error; the first write that changes something makes
      // the file. cacheKnown_ is false so that a file appearing later is never matched with this
      // empty tree.
      if (error == ENOENT) {
        cache_ = std::make_shared<const Tree>();
        cachedPath_ = path;
        cacheKnown_ = false;
        cacheIdentity_ = {};
        Fine();
        return ERROR_SUCCESS;
      }
      if (const std::string kind = SpecialFileKind(path); !kind.empty())
        return Fail(ERROR_CANTREAD,
                    "the registry file " + names.Described() + " is " + kind + ", not a file");
      return Fail(ERROR_CANTREAD,
                  FileErrorCause(error) + ": cannot read the registry file " + names.Described());
    }
    struct stat st {};
    // Asks about the open descriptor instead of the name, so the identity belongs to the very file
    // that is read below even if the name is given to another one meanwhile.
    if (::fstat(file.get(), &st) != 0)
      return Fail(ERROR_CANTREAD,
                  FileErrorCause(errno) + ": cannot read the registry file " + names.Described());
    if (!S_ISREG(st.st_mode))
      return Fail(ERROR_CANTREAD, "the registry file " + names.Described() + " is " +
                                      NotAFile(path) + ", not a file");
    const FileIdentity identity = IdentityOf(st);
    if (cacheKnown_ && cachedPath_ == path && cacheIdentity_ == identity) {
      Fine();
      return ERROR_SUCCESS;
    }

    const std::string tooLarge = "the registry file " + names.Described() +
                                 " is damaged: it is larger than any registry; it is left as it is";
    if (static_cast<uint64_t>(st.st_size) > kMaxFileSize)
      return Fail(ERROR_REGISTRY_CORRUPT, tooLarge);
    std::string text;
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(file.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return Fail(ERROR_CANTREAD,
                    FileErrorCause(errno) + ": cannot read the registry file " + names.Described());
      if (n == 0) break;
      text.append(buffer, static_cast<size_t>(n));
      if (text.size() > kMaxFileSize) return Fail(ERROR_REGISTRY_CORRUPT, tooLarge);
    }
    // Parsed into a new tree and put in the cache only on success. A damaged file leaves the older
    // cache entry alone, yet its identity does not match that entry, so later calls fail as well
    // until the file changes.
    auto tree = std::make_shared<Tree>();
    std::string damage;
    if (!ParseRegistryText(text, *tree, damage))
      return Fail(ERROR_REGISTRY_CORRUPT, "the registry file " + names.Described() +
                                              " is damaged: " + damage + "; it is left as it is");
    cache_ = std::move(tree);
    cachedPath_ = path;
    cacheKnown_ = true;
    cacheIdentity_ = identity;
    Fine();
    return ERROR_SUCCESS;
  }

public:
  // Uses nothing of the store, so CheckRegistryText can call it without one. The tree must be
  // empty on entry and is only partly filled after false; damage is set only then.
  static bool ParseRegistryText(std::string_view text, Tree &tree, std::string &damage) {
    try {
      TreeFrom(text, tree);
      return true;
    } catch (const Damage &d) {
      damage = d.what;
    } catch (const std::exception &e) {
      damage = e.what();
    }
    return false;
  }

private:
  // The last parse of the file, shared with the snapshots and transactions that began on it.
  std::mutex mutex_;
  std::shared_ptr<const Tree> cache_ = std::make_shared<const Tree>();
  std::string cachedPath_;
  bool cacheKnown_ = false;
  FileIdentity cacheIdentity_;
  // Separate from mutex_ because Current calls Fail and Fine with mutex_ already held, and locking
  // that again would deadlock. Where both are held, mutex_ is taken first.
  std::mutex problemMutex_;
  std::string problem_;
};

Store &TheStore() {
  static Store *store = new Store; // lives to the very end: modules may close keys at exit
  return *store;
}

// ---- Handles ----------------------------------------------------------------------------

struct OpenKey {
  // A handle remembers names, not a pointer into a tree, since trees are copied and replaced by
  // each write. Every call walks the path again; a deleted key shows up as a failed walk, and one
  // made again under the same name works through the old handle.
  int root;
  std::vector<std::wstring> path;
};

std::mutex handleMutex;
// Holds each handle given out and not yet closed; handleMutex must be held to use it. Allocated
// for good, like the store, so that keys can still be closed during exit.
std::set<OpenKey *> &LiveKeys() {
  static auto *keys = new std::set<OpenKey *>;
  return *keys;
}

int PredefinedRoot(HKEY key) {
  const auto value = reinterpret_cast<ULONG_PTR>(key);
  // With four roots the range is 0x80000000 to 0x80000003; 0x80000002 gives 2, which is
  // HKEY_LOCAL_MACHINE.
  if (value >= 0x80000000u && value < 0x80000000u + kRootCount)
    return static_cast<int>(value - 0x80000000u);
  return -1;
}

bool Resolve(HKEY key, OpenKey &out) {
  if (int root = PredefinedRoot(key); root >= 0) {
    out = OpenKey{root, {}};
    return true;
  }
  std::lock_guard lock(handleMutex);
  auto *open = reinterpret_cast<OpenKey *>(key);
  // The pointer is only looked up until the set confirms it, so a closed or made-up handle is not
  // dereferenced. The key is copied under the mutex, and RegCloseKey on another thread can then
  // free the original without harm to this call.
  if (!LiveKeys().count(open)) return false;
  out = *open;
  return true;
}

HKEY NewHandle(OpenKey key) {
  auto *open = new OpenKey(std::move(key));
  std::lock_guard lock(handleMutex);
  LiveKeys().insert(open);
  return reinterpret_cast<HKEY>(open);
}

// Splits "a\b\c"; false for empty parts and names too long.
bool SplitPath(LPCWSTR subKey, std::vector<std::wstring> &parts) {
  // No subkey means the key itself: true with no parts. RegDeleteKeyW refuses that case on its
  // own.
  if (!subKey || !*subKey) return true;
  std::wstring_view rest(subKey);
  while (true) {
    size_t slash = rest.find(L'\\');
    std::wstring_view part = rest.substr(0, slash);
    // "a\\b" with two backslashes and "a\" with one at the end both give an empty part and are
    // refused. Parts already added stay in the vector, so callers must not use it after false.
    if (part.empty() || part.size() > kMaxKeyName || !IsUnicodeText(part)) return false;
    parts.emplace_back(part);
    if (slash == std::wstring_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

Node *Walk(Tree &tree, const OpenKey &key) {
  Node *node = &tree.roots[key.root];
  for (const auto &name : key.path) {
    // An empty path gives the root. The pointer returned goes bad when a key vector on the way to
    // it changes, so it is used only inside the callback that obtained it.
    auto it = Find(node->keys, name);
    if (it == node->keys.end()) return nullptr;
    node = &it->node;
  }
  return node;
}
const Node *Walk(const Tree &tree, const OpenKey &key) {
  // Casting const away is sound because the walk only reads, and the result is const again.
  return Walk(const_cast<Tree &>(tree), key);
}

// Null and the empty string both name the key's unnamed value.
std::wstring ValueName(LPCWSTR name) { return name ? std::wstring(name) : std::wstring(); }

} // namespace

} // namespace tavrimo::com::registry

namespace tavrimo::com {

bool CheckRegistryText(std::string_view text, std::string &damage) {
  // A scratch tree, so neither the file nor the cached registry is touched.
  registry::Tree tree;
  return registry::Store::ParseRegistryText(text, tree, damage);
}

std::string RegistryPath() {
  // Read from the environment at each call. This variable is taken as it is; XDG_DATA_HOME counts
  // only when absolute, and otherwise a home of /home/u gives
  // /home/u/.local/share/tavrimo/registry.json.
  if (const char *path = std::getenv("TAVRIMO_REGISTRY"); path && *path) return path;
  std::string base;
  if (const char *data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') {
    base = data;
  } else {
    base = registry::HomeDirectory();
    if (base.empty()) base = "/tmp";
    base += "/.local/share";
  }
  return base + "/tavrimo/registry.json";
}

// Shared by all threads: it tells of the latest failure and is empty again once any later load or
// write of the file succeeds.
std::string RegistryProblem() { return registry::TheStore().Problem(); }

// Belongs to the calling thread, which must also end it. The lock is held from here to the
// outermost commit or rollback, so other writers wait that long or give up.
LSTATUS BeginRegistryTransaction() { return registry::TheStore().Begin(); }
LSTATUS CommitRegistryTransaction() { return registry::TheStore().Commit(); }
LSTATUS RollbackRegistryTransaction() { return registry::TheStore().Rollback(); }

// Lets several reads, such as an enumeration, see one state of the registry without holding off
// writers.
LSTATUS BeginRegistrySnapshot() { return registry::TheStore().BeginSnapshot(); }
void EndRegistrySnapshot() { registry::TheStore().EndSnapshot(); }

void SetRegistryLockWait(DWORD milliseconds) { registry::lockWait = milliseconds; }
DWORD RegistryLockWait() { return registry::lockWait; }

} // namespace tavrimo::com

using namespace tavrimo::com::registry;

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM,
                        LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  OpenKey parent;
  if (!Resolve(key, parent)) return ERROR_INVALID_HANDLE;
  std::vector<std::wstring> parts;
  if (!SplitPath(subKey, parts)) return ERROR_BAD_PATHNAME;
  OpenKey target = parent;
  target.path.insert(target.path.end(), parts.begin(), parts.end());
  if (target.path.size() > kMaxDepth) return ERROR_INVALID_PARAMETER;

  bool created = false;
  // Goes through Write even if every key turns out to exist, so it needs the lock; an unchanged
  // tree then leaves the file alone. One failure inside discards all keys made so far.
  LSTATUS status = TheStore().Write([&](Tree &tree) -> LSTATUS {
    Node *node = Walk(tree, parent);
    if (!node) return ERROR_KEY_DELETED;
    for (const auto &name : parts) {
      auto it = Find(node->keys, name);
      if (it == node->keys.end()) {
        // Moves on into the stored child, not the temporary, so that the next part is inserted
        // below it.
        node = &Insert(node->keys, Child{name, {}}).node;
        created = true;
      } else {
        node = &it->node;
      }
    }
    return ERROR_SUCCESS;
  });
  if (status != ERROR_SUCCESS) return status;
  // Says created when at least the last key was new, as nothing can exist below a key just made.
  // The handle comes only after the write has succeeded.
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = NewHandle(std::move(target));
  return ERROR_SUCCESS;
}

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  OpenKey target;
  if (!Resolve(key, target)) return ERROR_INVALID_HANDLE;
  std::vector<std::wstring> parts;
  if (!SplitPath(subKey, parts)) return ERROR_BAD_PATHNAME;
  const size_t parentDepth = target.path.size();
  target.path.insert(target.path.end(), parts.begin(), parts.end());
  LSTATUS status = TheStore().Read([&](const Tree &tree) -> LSTATUS {
    // The handle's own path is walked first to tell two failures apart: the open key itself is
    // gone, or it is there and the subkey is not.
    OpenKey parent{target.root, {target.path.begin(), target.path.begin() + parentDepth}};
    if (!Walk(tree, parent)) return ERROR_KEY_DELETED;
    return Walk(tree, target) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
  if (status != ERROR_SUCCESS) return status;
  *result = NewHandle(std::move(target));
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
  if (PredefinedRoot(key) >= 0) return ERROR_SUCCESS;
  auto *open = reinterpret_cast<OpenKey *>(key);
  {
    std::lock_guard lock(handleMutex);
    // Erasing under the mutex decides between two threads closing the same handle: one goes on to
    // delete it, the other gets ERROR_INVALID_HANDLE.
    if (!LiveKeys().erase(open)) return ERROR_INVALID_HANDLE;
  }
  delete open;
  return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE *data,
                       DWORD size) {
  OpenKey target;
  if (!Resolve(key, target)) return ERROR_INVALID_HANDLE;
  // This and the other argument checks come before Write, so a bad call neither waits for the lock
  // nor reads the file.
  if (size > 0 && !data) return ERROR_INVALID_PARAMETER;
  Value value;
  value.name = ValueName(valueName);
  value.type = type;
  if (value.name.size() > kMaxValueName || !IsUnicodeText(value.name))
    return ERROR_INVALID_PARAMETER;
  if (IsStringType(type)) {
    // Up to the first zero: the terminating zero is the platform's, not the data's.
    const size_t count = size / sizeof(WCHAR);
    std::wstring text(count, L'\0');
    if (count) std::memcpy(text.data(), data, count * sizeof(WCHAR));
    // c_str always ends in a zero, so the count is bounded even when the caller sent none. The
    // characters a, b, zero, c are kept as "ab".
    text.resize(std::wcslen(text.c_str()));
    value.text = std::move(text);
  } else if (type == REG_DWORD) {
    // ValueJson copies four bytes out of the vector without looking, so another size must not get
    // in.
    if (size != sizeof(DWORD)) return ERROR_INVALID_PARAMETER;
    value.bytes.assign(data, data + size);
  } else if (type == REG_BINARY || type == REG_NONE) {
    value.bytes.assign(data, data + size);
  } else {
    return ERROR_INVALID_PARAMETER;
  }
  return TheStore().Write([&](Tree &tree) -> LSTATUS {
    Node *node = Walk(tree, target);
    if (!node) return ERROR_KEY_DELETED;
    auto it = Find(node->values, value.name);
    // An existing value is replaced whole: its type and the letter case of its name change along
    // with the data.
    if (it != node->values.end())
      *it = value;
    else
      Insert(node->values, value);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, LPBYTE data,
                         LPDWORD size) {
  OpenKey target;
  if (!Resolve(key, target)) return ERROR_INVALID_HANDLE;
  if (data && !size) return ERROR_INVALID_PARAMETER;
  const std::wstring name = ValueName(valueName);
  return TheStore().Read([&](const Tree &tree) -> LSTATUS {
    const Node *node = Walk(tree, target);
    if (!node) return ERROR_KEY_DELETED;
    auto it = Find(node->values, name);
    if (it == node->values.end()) return ERROR_FILE_NOT_FOUND;
    const BYTE *bytes = nullptr;
    size_t needed = 0;
    if (IsStringType(it->type)) {
      bytes = reinterpret_cast<const BYTE *>(it->text.c_str());
      // The terminating zero is not stored but is counted and copied out, so "abc" needs 4 *
      // sizeof(WCHAR) bytes; c_str provides it.
      needed = (it->text.size() + 1) * sizeof(WCHAR);
    } else {
      bytes = it->bytes.data();
      needed = it->bytes.size();
    }
    if (needed > 0xFFFFFFFFu) return ERROR_MORE_DATA;
    if (type) *type = it->type;
    // Without a buffer the call only reports type and size, which callers use to learn how much to
    // allocate.
    if (!data) {
      if (size) *size = static_cast<DWORD>(needed);
      return ERROR_SUCCESS;
    }
    // The type and the needed size are given but no data is copied. The value may grow between two
    // calls unless they share a snapshot or transaction, so a caller should be ready to try again.
    if (*size < needed) {
      *size = static_cast<DWORD>(needed);
      return ERROR_MORE_DATA;
    }
    // An empty value may have a null data pointer, which memcpy must not be given even for 0
    // bytes.
    if (needed) std::memcpy(data, bytes, needed);
    *size = static_cast<DWORD>(needed);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) {
  OpenKey target;
  if (!Resolve(key, target)) return ERROR_INVALID_HANDLE;
  const std::wstring name = ValueName(valueName);
  return TheStore().Write([&](Tree &tree) -> LSTATUS {
    Node *node = Walk(tree, target);
    if (!node) return ERROR_KEY_DELETED;
    auto it = Find(node->values, name);
    if (it == node->values.end()) return ERROR_FILE_NOT_FOUND;
    node->values.erase(it);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD, LPWSTR,
                      LPDWORD, FILETIME *lastWriteTime) {
  OpenKey target;
  if (!Resolve(key, target)) return ERROR_INVALID_HANDLE;
  if (!name || !nameLength) return ERROR_INVALID_PARAMETER;
  return TheStore().Read([&](const Tree &tree) -> LSTATUS {
    const Node *node = Walk(tree, target);
    if (!node) return ERROR_KEY_DELETED;
    // The index counts in case-folded name order. Adding or deleting keys between calls shifts it,
    // so an enumeration that must not skip or repeat runs in a snapshot or transaction.
    if (index >= node->keys.size()) return ERROR_NO_MORE_ITEMS;
    const std::wstring &found = node->keys[index].name;
    // The length counts the terminating zero on the way in but not on the way out: "Run" needs at
    // least 4 and comes back as 3. When the room is too small the length is left unchanged.
    if (found.size() + 1 > *nameLength) return ERROR_MORE_DATA;
    std::wmemcpy(name, found.c_str(), found.size() + 1);
    *nameLength = static_cast<DWORD>(found.size());
    // Keys carry no time in the tree or the file, so the answer is zero.
    if (lastWriteTime) *lastWriteTime = FILETIME{};
    return ERROR_SUCCESS;
  });
}

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
  OpenKey target;
  if (!Resolve(key, target)) return ERROR_INVALID_HANDLE;
  std::vector<std::wstring> parts;
  if (!SplitPath(subKey, parts)) return ERROR_BAD_PATHNAME;
  return TheStore().Write([&](Tree &tree) -> LSTATUS {
    Node *node = Walk(tree, target);
    if (!node) return ERROR_KEY_DELETED;
    // With no subkey named, the key loses its values and subkeys but stays itself, so its handle
    // keeps working.
    if (parts.empty()) {
      *node = Node{};
      return ERROR_SUCCESS;
    }
    // Stops at the parent of the last part, since erasing needs the vector that holds the key.
    // Writing i + 1 < size avoids subtracting from an unsigned size.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      auto it = Find(node->keys, parts[i]);
      if (it == node->keys.end()) return ERROR_FILE_NOT_FOUND;
      node = &it->node;
    }
    auto it = Find(node->keys, parts.back());
    if (it == node->keys.end()) return ERROR_FILE_NOT_FOUND;
    node->keys.erase(it);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
  OpenKey target;
  if (!Resolve(key, target)) return ERROR_INVALID_HANDLE;
  std::vector<std::wstring> parts;
  // An empty path is refused because a key is removed from its parent's vector, and only the part
  // named here says which entry that is.
  if (!SplitPath(subKey, parts) || parts.empty()) return ERROR_BAD_PATHNAME;
  return TheStore().Write([&](Tree &tree) -> LSTATUS {
    Node *node = Walk(tree, target);
    if (!node) return ERROR_KEY_DELETED;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      auto it = Find(node->keys, parts[i]);
      if (it == node->keys.end()) return ERROR_FILE_NOT_FOUND;
      node = &it->node;
    }
    auto it = Find(node->keys, parts.back());
    if (it == node->keys.end()) return ERROR_FILE_NOT_FOUND;
    // Only a key without subkeys may go this way, its values going with it; RegDeleteTreeW removes
    // whole branches.
    if (!it->node.keys.empty()) return ERROR_ACCESS_DENIED;
    node->keys.erase(it);
    return ERROR_SUCCESS;
  });
}

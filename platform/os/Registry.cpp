// File-backed registry store.
#include "Registry.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "UniqueFd.h"

namespace {

// ---------------------------------------------------------------------------
// Names: compared without case (simple case folding), ASCII on a fast path.

bool IsAscii(const AnsiString& S) {
  // The bytes are taken as unsigned, since with a signed char those from 0x80 up would be negative
  // and the test would miss them. An empty name counts as ASCII.
  for (unsigned char c : S)
    if (c >= 0x80) return false;
  return true;
}

// Three-way result (below 0, 0, above 0) behind both the order of SubKeys and the search for
// values, so one rule decides when two names are the same. "Run" and "RUN" give 0, while "Run" and
// "RunOnce" give -1 because the shorter one is a prefix of the other.
int CompareKeyNames(const AnsiString& A, const AnsiString& B) {
  // Names that are not UTF-8 (8-bit texts of another code page) fold ASCII
  // letters only: decoded leniently, every such byte would be one U+FFFD and
  // two different names one key.
  if ((IsAscii(A) && IsAscii(B)) || !IsValidUTF8(A.data(), A.size()) ||
      !IsValidUTF8(B.data(), B.size())) {
    const size_t n = std::min(A.size(), B.size());
    for (size_t i = 0; i < n; ++i) {
      // Unsigned again, so that bytes from 0x80 up sort after the ASCII ones whatever the sign of
      // char.
      unsigned char a = static_cast<unsigned char>(A[i]), b = static_cast<unsigned char>(B[i]);
      if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 32);
      if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
      if (a != b) return a < b ? -1 : 1;
    }
    // The common part is equal here, so the length decides: equal lengths are the same name, else
    // the shorter one sorts first.
    return A.size() == B.size() ? 0 : (A.size() < B.size() ? -1 : 1);
  }
  return CompareTextFolded(UTF8Decode(A), UTF8Decode(B));
}

// The map treats two names as one key when neither is less than the other, so a lookup of
// "SOFTWARE" finds "Software" and an emplace under the other spelling adds nothing.
struct TNameLess {
  bool operator()(const AnsiString& A, const AnsiString& B) const {
    return CompareKeyNames(A, B) < 0;
  }
};

// One value of a key. Data holds the raw bytes as they were set, including the closing zero byte
// that TRegistry adds to strings.
struct TValue {
  AnsiString Name;
  uint32_t Type = REG_NONE;
  AnsiString Data;
};

// Keys nest at most this deep below a root, as in the registry; a store
// file with deeper keys is damaged.
constexpr size_t MaxKeyDepth = 512;

// One key with its values and, as their owner, the whole tree below it. Name keeps the spelling
// the key was created with; the root of a store has an empty one. Sub-keys sit in name order, and
// that is the order they are enumerated and written in.
struct TKeyNode {
  AnsiString Name;
  // In the units of NowFileTime: steps of 100 nanoseconds.
  int64_t LastWrite = 0;
  std::vector<TValue> Values; // in creation order
  std::map<AnsiString, std::unique_ptr<TKeyNode>, TNameLess> SubKeys;

  TKeyNode() = default;
  // A copy has to be asked for by CloneTree, as the sub-keys have a single owner.
  TKeyNode(const TKeyNode&) = delete;
  TKeyNode& operator=(const TKeyNode&) = delete;
  // Frees the tree without recursion over its depth.
  ~TKeyNode() {
    // Sub-trees are moved into this list before their parent dies, so each nested destructor call
    // finds an empty SubKeys and the stack stays flat however deep the tree is.
    std::vector<std::unique_ptr<TKeyNode>> work;
    for (auto& [k, sub] : SubKeys)
      work.push_back(std::move(sub));
    // The moves left null pointers in the map. It is cleared only after the loop, which was still
    // iterating over it.
    SubKeys.clear();
    while (!work.empty()) {
      // n owns the node for this round alone: its children move to the list, then it is freed at
      // the closing brace with nothing below it.
      std::unique_ptr<TKeyNode> n = std::move(work.back());
      work.pop_back();
      for (auto& [k, sub] : n->SubKeys)
        work.push_back(std::move(sub));
      n->SubKeys.clear();
    }
  }

  // A linear search, nullptr when there is no such value. The pointer leads into the vector, so it
  // must not be kept across an insertion or removal in Values.
  TValue* FindValue(const AnsiString& N) {
    for (auto& v : Values)
      if (CompareKeyNames(v.Name, N) == 0) return &v;
    return nullptr;
  }
  // nullptr when missing. Unlike a value's pointer, this one stays good while other sub-keys come
  // and go, as each node is allocated on its own.
  TKeyNode* FindSub(const AnsiString& N) {
    auto it = SubKeys.find(N);
    return it == SubKeys.end() ? nullptr : it->second.get();
  }
};

// Levels below N (0 for a key without sub-keys).
size_t TreeDepth(const TKeyNode& N) {
  size_t deepest = 0;
  // Pairs of a node and its level, walked without recursion. A key with a sub-key A that holds a
  // sub-key B gives 2.
  std::vector<std::pair<const TKeyNode*, size_t>> work{{&N, 0}};
  while (!work.empty()) {
    // Copied out and not bound by reference, as pop_back destroys the element.
    auto [n, d] = work.back();
    work.pop_back();
    deepest = std::max(deepest, d);
    for (const auto& [k, sub] : n->SubKeys)
      work.emplace_back(sub.get(), d + 1);
  }
  return deepest;
}

// Recursion here is bounded by MaxKeyDepth.
std::unique_ptr<TKeyNode> CloneTree(const TKeyNode& N) {
  // The copy shares nothing with N, so Mutate can change it while the cached tree stays whole.
  // Times are copied too: a key that a change doesn't touch keeps its last write.
  auto c = std::make_unique<TKeyNode>();
  c->Name = N.Name;
  c->LastWrite = N.LastWrite;
  c->Values = N.Values;
  for (const auto& [k, sub] : N.SubKeys)
    c->SubKeys.emplace(k, CloneTree(*sub));
  return c;
}

// The clock's nanoseconds become steps of 100, counted from a point 11644473600 seconds before the
// clock's own epoch. At that epoch itself the result is the bare constant.
int64_t NowFileTime() {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return 116444736000000000LL + ns / 100;
}

// ---------------------------------------------------------------------------
// The file format: a header line, one "K" line per key (depth first, parents
// before children) followed by its "V" lines, and an "END" line, so a cut
// file is told from a whole one.
//   K <last write> :<path>
//   V :<name> <type> :<data>
// Names and data escape "%", control bytes and DEL as %XX (names also the
// blank); other bytes (UTF-8) stay as they are.

const char* const StoreHeader = "QUORVANTA-REGISTRY 1";

// Appends S to Out in its escaped form. "%" must be escaped itself or Unescape would take a plain
// one for an escape, and a line feed becomes "%0A", which keeps each record on one line. With
// EscapeBlank the name "50% x" is written as "50%25%20x".
void Escape(std::string& Out, const AnsiString& S, bool EscapeBlank) {
  static const char* hex = "0123456789ABCDEF";
  // With a signed char, the UTF-8 bytes from 0x80 up would be below 0x20 and c >> 4 would index
  // before the table.
  for (unsigned char c : S) {
    if (c == '%' || c < 0x20 || c == 0x7F || (EscapeBlank && c == ' ')) {
      Out.push_back('%');
      Out.push_back(hex[c >> 4]);
      Out.push_back(hex[c & 15]);
    } else {
      Out.push_back(static_cast<char>(c));
    }
  }
}

// The value of one hex digit, or -1 for another character. Lower case is accepted although Escape
// writes upper case.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The reverse of Escape, for names and data alike. On false, Out holds what was decoded up to the
// bad escape, so callers must not use it.
bool Unescape(const std::string& S, AnsiString& Out) {
  Out.clear();
  for (size_t i = 0; i < S.size(); ++i) {
    if (S[i] != '%') {
      Out.push_back(S[i]);
      continue;
    }
    // Both digits must be there. In "a%4" the "%" is at 1 and 1 + 2 reaches the size of 3, so it
    // fails; in "a%41" the digits give 4 * 16 + 1 = 65, an "A".
    if (i + 2 >= S.size()) return false;
    const int h = HexDigit(S[i + 1]), l = HexDigit(S[i + 2]);
    if (h < 0 || l < 0) return false;
    Out.push_back(static_cast<char>(h * 16 + l));
    // Skips the two digits; the loop's own step then passes the last character of the escape.
    i += 2;
  }
  return true;
}

// Path is the full path from the root of the written tree, empty for that root, whose line is then
// "K <time> :" with nothing after the colon. Recursion goes one level per key level, and the depth
// checks in Parse, RegStoreCreateKey and RegStoreRestoreKey keep that within MaxKeyDepth.
void WriteTree(std::string& Out, const TKeyNode& N, const AnsiString& Path) {
  Out += "K ";
  Out += std::to_string(N.LastWrite);
  Out += " :";
  Escape(Out, Path, false);
  Out += '\n';
  for (const auto& v : N.Values) {
    Out += "V :";
    // The blank is escaped in the name alone, because Parse ends a value's name at the first
    // blank. A value "My Key" of type 1 with the data "a b" becomes "V :My%20Key 1 :a b".
    Escape(Out, v.Name, true);
    Out += ' ';
    Out += std::to_string(v.Type);
    Out += " :";
    Escape(Out, v.Data, false);
    Out += '\n';
  }
  // Keys right below the root get no leading backslash: first "Software", then "Software\Foo".
  for (const auto& [k, sub] : N.SubKeys)
    WriteTree(Out, *sub, Path.empty() ? sub->Name : Path + "\\" + sub->Name);
}

std::string Serialize(const TKeyNode& Root) {
  std::string out = StoreHeader;
  out += '\n';
  WriteTree(out, Root, AnsiString());
  // The last thing written: Parse refuses a text without this line, which is how a cut file is
  // noticed.
  out += "END\n";
  return out;
}

// Empty parts are dropped, so leading, trailing and doubled backslashes don't matter: "\A\\B\"
// gives A and B. An empty path gives no parts, which Walk and WalkCreate take as the starting node
// itself.
std::vector<AnsiString> SplitPath(const AnsiString& Path) {
  std::vector<AnsiString> parts;
  size_t i = 0;
  while (i <= Path.size()) {
    size_t j = Path.find('\\', i);
    if (j == AnsiString::npos) j = Path.size();
    if (j > i) parts.push_back(Path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// Loading passes TouchParents false: a parent's stored time must survive the
// creation of its children.
TKeyNode* WalkCreate(TKeyNode& Root, const std::vector<AnsiString>& Parts, bool& Created,
                     bool TouchParents = true) {
  // Follows Parts down from Root, makes the levels that are missing and returns the last node.
  // Created tells whether at least one level was made; with no Parts the result is Root and
  // Created stays false.
  TKeyNode* n = &Root;
  Created = false;
  for (const auto& p : Parts) {
    TKeyNode* s = n->FindSub(p);
    if (!s) {
      auto node = std::make_unique<TKeyNode>();
      // Only a new key takes its spelling from the path. An existing one found in another case
      // keeps its own.
      node->Name = p;
      node->LastWrite = NowFileTime();
      s = node.get();
      n->SubKeys.emplace(p, std::move(node));
      // Gaining a sub-key counts as a write to the parent.
      if (TouchParents) n->LastWrite = NowFileTime();
      Created = true;
    }
    n = s;
  }
  return n;
}

// Like WalkCreate but makes nothing: nullptr as soon as one level is missing, Root itself for no
// Parts.
TKeyNode* Walk(TKeyNode& Root, const std::vector<AnsiString>& Parts) {
  TKeyNode* n = &Root;
  for (const auto& p : Parts) {
    n = n->FindSub(p);
    if (!n) return nullptr;
  }
  return n;
}

// This failure leaves the RegStore calls as an exception and not as a result code, so their
// callers must expect both. The lock_guard in TLockedCall releases GMutex on the way out.
[[noreturn]] void Damaged(const UnicodeString& FileName, size_t Line, const char* Why) {
  throw ERegistryStoreDamaged(u"Registry store file \"" + FileName + u"\" is damaged (line " +
                              IntToStr(static_cast<int64_t>(Line)) + u": " + U(Why) +
                              u"); it was left as it is");
}

// Builds a new tree from the text of a store file or a saved key, line by line. A "K" line sets
// the current key and the "V" lines after it add to that key, so the order of lines matters.
// Nothing shared is touched: when a line is bad the half-built tree is freed and the exception
// names that line.
std::unique_ptr<TKeyNode> Parse(const std::string& Text, const UnicodeString& FileName) {
  auto root = std::make_unique<TKeyNode>();
  size_t pos = 0, lineNo = 0;
  TKeyNode* current = nullptr;
  bool ended = false;
  while (pos < Text.size()) {
    size_t eol = Text.find('\n', pos);
    // A last line without a line feed is still read; pos then ends one past the size and the loop
    // stops.
    if (eol == std::string::npos) eol = Text.size();
    std::string line = Text.substr(pos, eol - pos);
    pos = eol + 1;
    ++lineNo;
    // A file whose lines end in CR LF reads the same. No data is lost by this, as Escape writes a
    // carriage return that belongs to a name or to data as "%0D".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (lineNo == 1) {
      if (line != StoreHeader) Damaged(FileName, lineNo, "not a registry store");
      continue;
    }
    if (ended) {
      // Empty lines may follow the end mark, nothing else.
      if (!line.empty()) Damaged(FileName, lineNo, "text after the end mark");
      continue;
    }
    if (line == "END") {
      ended = true;
      continue;
    }
    if (line.size() >= 2 && line[0] == 'K' && line[1] == ' ') {
      // The first " :" ends the time, so the path may contain further ones. In "K 12 :My Key" it
      // is found at 4, the time is the two characters from 2 on and the path starts at 6.
      const size_t colon = line.find(" :", 2);
      if (colon == std::string::npos) Damaged(FileName, lineNo, "bad key line");
      char* end = nullptr;
      const std::string ft = line.substr(2, colon - 2);
      const long long t = std::strtoll(ft.c_str(), &end, 10);
      // strtoll stops at the first character it can't use, so anything left, as in "12x", makes
      // the line bad.
      if (ft.empty() || *end != '\0') Damaged(FileName, lineNo, "bad key time");
      AnsiString path;
      if (!Unescape(line.substr(colon + 2), path)) Damaged(FileName, lineNo, "bad escape");
      const std::vector<AnsiString> parts = SplitPath(path);
      // Checked before the nodes are made, as the recursive CloneTree and WriteTree rely on this
      // bound.
      if (parts.size() > MaxKeyDepth) Damaged(FileName, lineNo, "keys nested too deeply");
      bool created = false;
      // Parents that have no line of their own are made on the way. An empty path gives the root.
      current = WalkCreate(*root, parts, created, false);
      // Set after WalkCreate, which stamps new nodes with the present time; the stored time has to
      // win.
      current->LastWrite = t;
      continue;
    }
    if (line.size() >= 3 && line[0] == 'V' && line[1] == ' ' && line[2] == ':') {
      if (!current) Damaged(FileName, lineNo, "value before the first key");
      // The name ends at the first blank, as blanks inside it are written "%20". In "V :My%20Key 1
      // :a b" the blank is at 11, the next " :" at 13, the type is the single character at 12 and
      // the data runs from 15 to the end, blanks included.
      const size_t sp = line.find(' ', 3);
      if (sp == std::string::npos) Damaged(FileName, lineNo, "bad value line");
      const size_t colon = line.find(" :", sp + 1);
      if (colon == std::string::npos) Damaged(FileName, lineNo, "bad value line");
      const std::string type = line.substr(sp + 1, colon - sp - 1);
      char* end = nullptr;
      const unsigned long ty = std::strtoul(type.c_str(), &end, 10);
      // The number must be whole and fit the 32 bits of TValue::Type: 4294967295 passes,
      // 4294967296 does not.
      if (type.empty() || *end != '\0' || ty > 0xFFFFFFFFul)
        Damaged(FileName, lineNo, "bad value type");
      TValue v;
      v.Type = static_cast<uint32_t>(ty);
      if (!Unescape(line.substr(3, sp - 3), v.Name) || !Unescape(line.substr(colon + 2), v.Data))
        Damaged(FileName, lineNo, "bad escape");
      // A name that appears twice in one key keeps its first position and gets the later line's
      // type and data.
      if (TValue* old = current->FindValue(v.Name))
        *old = std::move(v);
      else
        current->Values.push_back(std::move(v));
      continue;
    }
    Damaged(FileName, lineNo, "unknown line");
  }
  if (lineNo == 0) Damaged(FileName, 1, "empty file");
  // Without the end mark, values or whole keys may be missing from the text, so none of it is
  // used.
  if (!ended) Damaged(FileName, lineNo, "the file ends early");
  return root;
}

// ---------------------------------------------------------------------------
// Folders and files

thread_local UnicodeString GLastErrorText;
std::mutex GMutex; // guards everything below
// Empty means that the default folders are used.
UnicodeString GUserFolder, GMachineFolder;

// Tells whether a file is still the one that was read. A store is replaced by renaming a new file
// over it, which normally shows in the inode as well as in size or time. The default Size of -1
// matches no real file.
struct TFileIdentity {
  dev_t Dev = 0;
  ino_t Ino = 0;
  off_t Size = -1;
  int64_t MTimeNs = 0;
  bool operator==(const TFileIdentity&) const = default;
};

TFileIdentity IdentityOf(const struct stat& St) {
  TFileIdentity id;
  id.Dev = St.st_dev;
  id.Ino = St.st_ino;
  id.Size = St.st_size;
  // Seconds and nanoseconds joined in one number, so that two writes within the same second still
  // differ where the file system records it.
  id.MTimeNs = int64_t(St.st_mtim.tv_sec) * 1000000000LL + St.st_mtim.tv_nsec;
  return id;
}

// The cached copy of one file. Root is null until a first load succeeds; a Root with Exists false
// stands for a missing file, read as an empty tree.
struct TStore {
  std::unique_ptr<TKeyNode> Root;
  bool Exists = false;
  TFileIdentity Identity;
};
// A std::map keeps its elements in place, so the TStore pointer that LoadStore hands out stays
// good while other files are added. RegStoreDropCache ends it.
std::map<std::string, TStore> GStores; // by file name (UTF-8)

// What an open handle stands for. It keeps the root and the path, not a node, because the nodes
// are replaced whenever the store is read again or changed; each use walks the path anew.
struct THandleInfo {
  HKEY Root = 0;
  std::vector<AnsiString> Path;
  uint32_t Access = 0;
};
std::map<HKEY, THandleInfo> GHandles;
// Counts up with each key opened, so the number of a closed handle isn't handed to the next key.
HKEY GNextHandle = 0x1000;

// The access bits that count as a wish to write. When one of them is asked for, opening an
// existing key first checks that the store's folder can be written to.
constexpr uint32_t WriteAccessBits = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK |
                                     0x10000 /*DELETE*/ | 0x40000 /*WRITE_DAC*/ |
                                     0x80000 /*WRITE_OWNER*/;

// Returns Code so that a caller can write "return Fail(...)". The text is kept per thread for
// RegStoreLastErrorText.
int32_t Fail(int32_t Code, const UnicodeString& Text) {
  GLastErrorText = Text;
  return Code;
}

int32_t FailTooDeep() {
  return Fail(RegResultInvalidParameter, u"Registry keys nest at most " +
                                             IntToStr(static_cast<int64_t>(MaxKeyDepth)) +
                                             u" levels deep");
}

// The error number comes in as a parameter: callers save errno before other calls can change it.
int32_t FailErrno(int32_t Code, const UnicodeString& What, const std::string& File, int E) {
  return Fail(Code, What + u" \"" + FromNative(File) + u"\": " + SysErrorMessage(E));
}

// Decides between the user's folder and the machine's, and so between the modes 0700/0600 and
// 0755/0644 in Mutate.
bool IsUserRoot(HKEY Root) {
  return Root == HKEY_CURRENT_USER;
}

bool IsKeptRoot(HKEY Root) {
  return Root == HKEY_CURRENT_USER || Root == HKEY_LOCAL_MACHINE || Root == HKEY_CLASSES_ROOT ||
         Root == HKEY_USERS || Root == HKEY_CURRENT_CONFIG;
}

// The file name without its extension. nullptr marks a root that has no store; FileOfRoot passes
// that on as an empty name.
const char* RootFileBase(HKEY Root) {
  switch (Root) {
  case HKEY_CLASSES_ROOT:
    return "HKEY_CLASSES_ROOT";
  case HKEY_CURRENT_USER:
    return "HKEY_CURRENT_USER";
  case HKEY_LOCAL_MACHINE:
    return "HKEY_LOCAL_MACHINE";
  case HKEY_USERS:
    return "HKEY_USERS";
  case HKEY_CURRENT_CONFIG:
    return "HKEY_CURRENT_CONFIG";
  default:
    return nullptr;
  }
}

// A variable that is unset and one that is empty look the same to the callers.
std::string EnvOr(const char* Name) {
  const char* v = std::getenv(Name);
  return v ? std::string(v) : std::string();
}

// Must run with GMutex held, as it reads GUserFolder. A folder set by RegStoreSetFolders comes
// first, then an absolute XDG_CONFIG_HOME, then .config in the home folder: a home of /home/u
// gives /home/u/.config/quorvanta. Empty when no home is known.
std::string UserFolderLocked() {
  if (!GUserFolder.empty()) return Native(GUserFolder);
  std::string base = EnvOr("XDG_CONFIG_HOME");
  if (base.empty() || base[0] != '/') {
    std::string home = EnvOr("QUORVANTA_HOME");
    if (home.empty()) home = EnvOr("HOME");
    if (home.empty()) {
      if (const passwd* pw = getpwuid(getuid())) home = pw->pw_dir ? pw->pw_dir : "";
    }
    if (home.empty()) return std::string();
    base = home + "/.config";
  }
  return base + "/quorvanta";
}

std::string MachineFolderLocked() {
  if (!GMachineFolder.empty()) return Native(GMachineFolder);
  return "/etc/quorvanta";
}

std::string FolderOfRoot(HKEY Root) {
  return IsUserRoot(Root) ? UserFolderLocked() : MachineFolderLocked();
}

// An example is /etc/quorvanta/HKEY_LOCAL_MACHINE.qvreg. Empty for a root that isn't kept or when
// no folder is known, so callers have to test for that before they use the name.
std::string FileOfRoot(HKEY Root) {
  const char* base = RootFileBase(Root);
  if (!base) return std::string();
  const std::string folder = FolderOfRoot(Root);
  if (folder.empty()) return std::string();
  return folder + "/" + base + ".qvreg";
}

// Makes the folder and its missing parents; the user's folders are private.
bool MakeFolders(const std::string& Folder, mode_t Mode, int& Err) {
  Err = 0;
  struct stat st;
  // stat follows links, so a link to a folder is accepted as the folder.
  if (stat(Folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    Err = ENOTDIR;
    return false;
  }
  const size_t slash = Folder.find_last_of('/');
  // Parents first. The recursion ends at an existing folder or, through slash > 0, just below "/":
  // "/a" has its slash at 0.
  if (slash != std::string::npos && slash > 0 && !MakeFolders(Folder.substr(0, slash), Mode, Err))
    return false;
  // EEXIST is no failure, as another process may have made the folder since the stat.
  if (mkdir(Folder.c_str(), Mode) != 0 && errno != EEXIST) {
    Err = errno;
    return false;
  }
  return true;
}

// Whether this process could write into the folder (or make it).
bool FolderWritable(const std::string& Folder) {
  // Climbs to the nearest folder that exists and tests that one, because MakeFolders would start
  // there. With /etc/quorvanta missing, /etc decides.
  std::string f = Folder;
  while (!f.empty()) {
    struct stat st;
    if (stat(f.c_str(), &st) == 0) return S_ISDIR(st.st_mode) && access(f.c_str(), W_OK) == 0;
    const size_t slash = f.find_last_of('/');
    if (slash == std::string::npos) return false;
    f = slash == 0 ? "/" : f.substr(0, slash);
    if (f == "/") return access("/", W_OK) == 0;
  }
  return false;
}

// Reads up to the end of the file. A read cut short by a signal is repeated; on another error the
// result is false, with errno set and Out holding only a part.
bool ReadAll(int Fd, std::string& Out) {
  Out.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = read(Fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    Out.append(buf, static_cast<size_t>(n));
  }
}

// Brings the cached copy of File up to date (read without a lock: files are
// only ever replaced whole). Force reads even an unchanged file again.
int32_t LoadStore(const std::string& File, TStore*& Result, bool Force) {
  // Makes an empty entry on first use. Result is set even when the load then fails, and its Root
  // may be null in that case, so callers look at the result code first.
  TStore& s = GStores[File];
  Result = &s;
  const TUniqueFd fd(open(File.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno == ENOENT) {
      // A missing file is a store without keys, not an error. The empty tree is made anew only
      // when the cache held something else or Force asks for it.
      if (!s.Root || s.Exists || Force) {
        s.Root = std::make_unique<TKeyNode>();
        s.Exists = false;
        s.Identity = TFileIdentity();
      }
      return RegResultSuccess;
    }
    const int e = errno;
    return FailErrno(e == EACCES ? RegResultAccessDenied : RegResultCantWrite,
                     u"Cannot read the registry store", File, e);
  }
  struct stat st;
  // Taken from the open descriptor, so the identity belongs to the bytes read below even if the
  // name has been given to a newer file meanwhile.
  if (fstat(fd.Get(), &st) != 0)
    return FailErrno(RegResultCantWrite, u"Cannot read the registry store", File, errno);
  const TFileIdentity id = IdentityOf(st);
  if (!Force && s.Root && s.Exists && s.Identity == id) return RegResultSuccess;
  std::string text;
  const bool ok = ReadAll(fd.Get(), text);
  const int e = errno;
  if (!ok) return FailErrno(RegResultCantWrite, u"Cannot read the registry store", File, e);
  // Parse raises for a damaged file; the cache keeps what it had.
  std::unique_ptr<TKeyNode> root = Parse(text, FromNative(File));
  // From here on nothing fails, so tree, Exists and Identity change together.
  s.Root = std::move(root);
  s.Exists = true;
  s.Identity = id;
  return RegResultSuccess;
}

// write may take only a part of the data, so it is called until all is out. On false, errno tells
// the reason.
bool WriteAllFd(int Fd, const std::string& S) {
  size_t done = 0;
  while (done < S.size()) {
    const ssize_t n = write(Fd, S.data() + done, S.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes Text as File atomically: temporary file beside it, fsync, rename,
// fsync of the folder. Identity gets the new file's identity.
int32_t ReplaceFile(const std::string& File, const std::string& Text, mode_t Mode,
                    TFileIdentity* Identity) {
  // Needs no lock of its own: ReplaceFile is called from Mutate, under GMutex.
  static unsigned counter = 0;
  std::string tmp;
  TUniqueFd f;
  for (int i = 0; i < 100 && !f.Valid(); ++i) {
    tmp = File + "." + std::to_string(getpid()) + "." + std::to_string(++counter) + ".tmp";
    f.Reset(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!f.Valid() && errno != EEXIST) break;
  }
  if (!f.Valid()) {
    const int e = errno;
    return FailErrno(e == EACCES || e == EPERM || e == EROFS ? RegResultAccessDenied
                                                             : RegResultCantWrite,
                     u"Cannot write the registry store", File, e);
  }
  // e is passed by value, as unlink may change errno before the message is built. The old store
  // file is still in place whenever this runs.
  auto failTmp = [&](int e) {
    unlink(tmp.c_str());
    return FailErrno(RegResultCantWrite, u"Cannot write the registry store", File, e);
  };
  // fchmod sets the exact mode, which the umask would have reduced at open. The fsync has to come
  // before the rename, or a crash could leave the store's name on a file whose contents never
  // reached the disk.
  if (fchmod(f.Get(), Mode) != 0 || !WriteAllFd(f.Get(), Text) || fsync(f.Get()) != 0)
    return failTmp(errno);
  struct stat st;
  // Read while the descriptor is open. The rename keeps device, inode, size and modification time,
  // so the identity also fits the file under its final name.
  if (fstat(f.Get(), &st) != 0) return failTmp(errno);
  // Write errors can surface only at close.
  if (const int e = f.Close()) return failTmp(e);
  if (rename(tmp.c_str(), File.c_str()) != 0) return failTmp(errno);
  const size_t slash = File.find_last_of('/');
  // A file directly in "/" has its slash at 0, and the length of 1 then keeps the "/" itself.
  const std::string dir = slash == std::string::npos ? "." : File.substr(0, slash ? slash : 1);
  if (const TUniqueFd dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dfd.Valid())
    fsync(dfd.Get());
  // Given out after the rename alone, so a failed write leaves the caller's identity as it was.
  if (Identity) *Identity = IdentityOf(st);
  return RegResultSuccess;
}

// A change of Root's store: under the process lock and an exclusive flock on
// the lock file, the file is read afresh, Change applied and the file
// replaced when Change succeeded and reported a change.
int32_t Mutate(HKEY Root, const std::function<int32_t(TKeyNode& Tree, bool& Changed)>& Change) {
  // The one way in which a store file changes. Its callers hold GMutex, and Change must not call a
  // RegStore function, as these would lock GMutex a second time.
  const std::string file = FileOfRoot(Root);
  if (file.empty()) return Fail(RegResultInvalidHandle, u"This registry root is not kept");
  const bool user = IsUserRoot(Root);
  const std::string folder = file.substr(0, file.find_last_of('/'));
  int err = 0;
  if (!MakeFolders(folder, user ? 0700 : 0755, err))
    return FailErrno(err == EACCES || err == EPERM || err == EROFS ? RegResultAccessDenied
                                                                   : RegResultCantWrite,
                     u"Cannot make the registry folder", folder, err);
  // The lock has a file of its own because the store file is replaced at each write: a lock on the
  // old file would not stop a process that opens the new one.
  const std::string lockName = file + ".lock";
  const TUniqueFd lock(
      open(lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, user ? 0600 : 0644));
  if (!lock.Valid()) {
    const int e = errno;
    return FailErrno(e == EACCES || e == EPERM || e == EROFS ? RegResultAccessDenied
                                                             : RegResultCantWrite,
                     u"Cannot open the registry lock", lockName, e);
  }
  // Waits until other processes are done. GMutex is held meanwhile, so this process's other
  // threads wait here too.
  while (flock(lock.Get(), LOCK_EX) != 0) {
    if (errno != EINTR)
      return FailErrno(RegResultCantWrite, u"Cannot lock the registry store", lockName, errno);
  }
  TStore* store = nullptr;
  // Forced, as another process may have written since the last read, and the change must start
  // from what the file holds now. It comes after the flock for the same reason.
  int32_t r = LoadStore(file, store, true);
  if (r != RegResultSuccess) return r;
  // Work on a copy: a failed write leaves the cache as the file is.
  std::unique_ptr<TKeyNode> tree = CloneTree(*store->Root);
  bool changed = false;
  r = Change(*tree, changed);
  // A failed Change or one without effect leaves the file alone, so its identity stays and other
  // processes needn't read it again.
  if (r != RegResultSuccess || !changed) return r;
  TFileIdentity id;
  r = ReplaceFile(file, Serialize(*tree), user ? 0600 : 0644, &id);
  if (r != RegResultSuccess) return r;
  // The changed copy becomes the cache only now that the file holds the same. Nodes taken from the
  // earlier tree are freed here.
  store->Root = std::move(tree);
  store->Exists = true;
  store->Identity = id;
  return RegResultSuccess; // the flock goes with the descriptor
}

// Resolves a handle (a predefined root or one of ours).
int32_t Resolve(HKEY Key, THandleInfo& Info) {
  // Predefined roots need no entry in GHandles: they stand for the empty path and grant all
  // access.
  if (IsKeptRoot(Key)) {
    Info.Root = Key;
    Info.Path.clear();
    Info.Access = KEY_ALL_ACCESS;
    return RegResultSuccess;
  }
  if (Key == HKEY_PERFORMANCE_DATA || Key == HKEY_DYN_DATA)
    return Fail(RegResultInvalidHandle, u"This registry root is not kept");
  auto it = GHandles.find(Key);
  if (it == GHandles.end()) return Fail(RegResultInvalidHandle, u"Invalid registry key handle");
  Info = it->second;
  return RegResultSuccess;
}

// The current tree of a root (read through the cache).
int32_t ReadTree(HKEY Root, TKeyNode*& Tree) {
  // The tree belongs to the cache and may be freed by the next load or change, so callers use it
  // only while they hold GMutex and don't keep it past a Mutate.
  const std::string file = FileOfRoot(Root);
  if (file.empty()) return Fail(RegResultInvalidHandle, u"This registry root is not kept");
  TStore* s = nullptr;
  const int32_t r = LoadStore(file, s, false);
  if (r != RegResultSuccess) return r;
  Tree = s->Root.get();
  return RegResultSuccess;
}

// The node of an open key in the current tree.
int32_t ReadNode(HKEY Key, uint32_t Need, THandleInfo& Info, TKeyNode*& Node) {
  // The common start of the reading calls: handle, access, current tree, then the path. A Need of
  // 0 asks for no access bit, so a key opened in any way passes.
  int32_t r = Resolve(Key, Info);
  if (r != RegResultSuccess) return r;
  // Every bit of Need must have been granted, not just one of them.
  if ((Info.Access & Need) != Need)
    return Fail(RegResultAccessDenied, u"The key was opened without this access");
  TKeyNode* tree = nullptr;
  r = ReadTree(Info.Root, tree);
  if (r != RegResultSuccess) return r;
  Node = Walk(*tree, Info.Path);
  // A handle outlives its key, as it holds only a path. If the key is made again under the same
  // path, the handle works again.
  if (!Node) return Fail(RegResultKeyDeleted, u"The open key was deleted");
  return RegResultSuccess;
}

int32_t NewHandle(const THandleInfo& Info, HKEY& Result) {
  Result = GNextHandle++;
  GHandles[Result] = Info;
  return RegResultSuccess;
}

// The full path of Sub below A: {Software} and "\A\B" give {Software, A, B}. An empty Sub gives A
// itself.
std::vector<AnsiString> Join(const std::vector<AnsiString>& A, const AnsiString& Sub) {
  std::vector<AnsiString> r = A;
  for (auto& p : SplitPath(Sub))
    r.push_back(std::move(p));
  return r;
}

// Stands first in the RegStore calls that report errors. It holds GMutex to the end of the call
// and clears this thread's error text, so that after a success none is left over. The mutex isn't
// recursive, so such a call must not use another one.
struct TLockedCall {
  std::lock_guard<std::mutex> Guard{GMutex};
  TLockedCall() { GLastErrorText.clear(); }
};

// Same format as a whole store, with N as the root: its paths start below N, so the text can be
// restored under a key of another name.
void SerializeSub(std::string& Out, const TKeyNode& N) {
  Out = StoreHeader;
  Out += '\n';
  WriteTree(Out, N, AnsiString());
  Out += "END\n";
}

} // namespace

// ---------------------------------------------------------------------------

TRegDataType RegTypeToDataType(uint32_t Type) {
  // The kinds that TRegistry tells apart. Other types come out as rdUnknown, which
  // DataTypeToRegType turns into REG_NONE, so they don't survive the way there and back.
  switch (Type) {
  case REG_SZ:
    return rdString;
  case REG_EXPAND_SZ:
    return rdExpandString;
  case REG_DWORD:
    return rdInteger;
  case REG_BINARY:
    return rdBinary;
  default:
    return rdUnknown;
  }
}

uint32_t DataTypeToRegType(TRegDataType Type) {
  switch (Type) {
  case rdString:
    return REG_SZ;
  case rdExpandString:
    return REG_EXPAND_SZ;
  case rdInteger:
    return REG_DWORD;
  case rdBinary:
    return REG_BINARY;
  default:
    return REG_NONE;
  }
}

int32_t RegStoreOpenKey(HKEY Key, const AnsiString& SubKey, uint32_t Access, HKEY& Result) {
  TLockedCall call;
  Result = 0;
  THandleInfo base;
  TKeyNode* node = nullptr;
  int32_t r = ReadNode(Key, 0, base, node);
  if (r != RegResultSuccess) return r;
  const std::vector<AnsiString> rel = SplitPath(SubKey);
  // An empty SubKey has no parts and finds the key itself, which gives a second handle to the same
  // key with its own access.
  if (!Walk(*node, rel)) return Fail(RegResultFileNotFound, u"Registry key not found");
  // Tested here so that a store that can't be written is reported at the open, not at the first
  // change.
  if ((Access & WriteAccessBits) != 0) {
    const std::string file = FileOfRoot(base.Root);
    if (!FolderWritable(file.substr(0, file.find_last_of('/'))))
      return Fail(RegResultAccessDenied,
                  u"The registry store \"" + FromNative(file) + u"\" is not writable");
  }
  THandleInfo info{base.Root, Join(base.Path, SubKey), Access};
  return NewHandle(info, Result);
}

int32_t RegStoreCreateKey(HKEY Key, const AnsiString& SubKey, uint32_t Access, HKEY& Result,
                          bool* Created) {
  TLockedCall call;
  Result = 0;
  if (Created) *Created = false;
  THandleInfo base;
  int32_t r = Resolve(Key, base);
  if (r != RegResultSuccess) return r;
  const std::vector<AnsiString> path = Join(base.Path, SubKey);
  // Refused before anything is written, as Parse would reject a file with a deeper key.
  if (path.size() > MaxKeyDepth) return FailTooDeep();
  // An existing key opens without writing the store.
  TKeyNode* tree = nullptr;
  r = ReadTree(base.Root, tree);
  if (r != RegResultSuccess) return r;
  if (!Walk(*tree, base.Path)) return Fail(RegResultKeyDeleted, u"The open key was deleted");
  bool made = false;
  // The tree from the cache only decides whether a write is needed. An existing key needs no right
  // to create on the base handle.
  if (!Walk(*tree, path)) {
    if ((base.Access & KEY_CREATE_SUB_KEY) == 0)
      return Fail(RegResultAccessDenied, u"The key was opened without this access");
    // The walk is repeated on the freshly read tree, since another process may have deleted the
    // base or made the key meanwhile. In the second case made stays false, nothing is written and
    // the key simply opens. The pointer tree from above must not be used after this.
    r = Mutate(base.Root, [&](TKeyNode& t, bool& changed) {
      if (!Walk(t, base.Path)) return Fail(RegResultKeyDeleted, u"The open key was deleted");
      WalkCreate(t, path, made);
      changed = made;
      return RegResultSuccess;
    });
    if (r != RegResultSuccess) return r;
  } else if ((Access & WriteAccessBits) != 0) {
    const std::string file = FileOfRoot(base.Root);
    if (!FolderWritable(file.substr(0, file.find_last_of('/'))))
      return Fail(RegResultAccessDenied,
                  u"The registry store \"" + FromNative(file) + u"\" is not writable");
  }
  if (Created) *Created = made;
  return NewHandle(THandleInfo{base.Root, path, Access}, Result);
}

int32_t RegStoreCloseKey(HKEY Key) {
  TLockedCall call;
  // Predefined roots are accepted and stay usable, as they were never in GHandles.
  if (IsKeptRoot(Key)) return RegResultSuccess;
  if (GHandles.erase(Key) == 0) return Fail(RegResultInvalidHandle, u"Invalid registry key handle");
  return RegResultSuccess;
}

int32_t RegStoreFlushKey(HKEY Key) {
  TLockedCall call;
  THandleInfo info;
  // There is nothing to write out, as Mutate has already brought each change to the file. Only the
  // handle is checked.
  return Resolve(Key, info);
}

int32_t RegStoreQueryValue(HKEY Key, const AnsiString& Name, uint32_t* Type, AnsiString* Data,
                           uint32_t* Size) {
  TLockedCall call;
  THandleInfo info;
  TKeyNode* node = nullptr;
  const int32_t r = ReadNode(Key, KEY_QUERY_VALUE, info, node);
  if (r != RegResultSuccess) return r;
  const TValue* v = node->FindValue(Name);
  if (!v) return Fail(RegResultFileNotFound, u"Registry value not found");
  if (Type) *Type = v->Type;
  if (Data) *Data = v->Data;
  // Bytes, not characters: the string "ab" set by TRegistry::WriteString reports 3, with its
  // closing zero byte.
  if (Size) *Size = static_cast<uint32_t>(v->Data.size());
  return RegResultSuccess;
}

int32_t RegStoreSetValue(HKEY Key, const AnsiString& Name, uint32_t Type, const void* Data,
                         uint32_t Size) {
  TLockedCall call;
  THandleInfo info;
  int32_t r = Resolve(Key, info);
  if (r != RegResultSuccess) return r;
  if ((info.Access & KEY_SET_VALUE) == 0)
    return Fail(RegResultAccessDenied, u"The key was opened without this access");
  // A null Data is accepted with a Size of 0, which stores a value without bytes.
  if (Size > 0 && !Data) return Fail(RegResultInvalidParameter, u"No data");
  const AnsiString bytes(static_cast<const char*>(Data), Data ? Size : 0);
  return Mutate(info.Root, [&](TKeyNode& t, bool& changed) {
    TKeyNode* n = Walk(t, info.Path);
    if (!n) return Fail(RegResultKeyDeleted, u"The open key was deleted");
    // An existing value is changed in place, so it keeps its position in the enumeration and the
    // spelling of its name.
    if (TValue* v = n->FindValue(Name)) {
      v->Type = Type;
      v->Data = bytes;
    } else {
      n->Values.push_back(TValue{Name, Type, bytes});
    }
    n->LastWrite = NowFileTime();
    // Set even when the new data equals the old, so each call writes the file and moves the key's
    // time.
    changed = true;
    return RegResultSuccess;
  });
}

int32_t RegStoreDeleteValue(HKEY Key, const AnsiString& Name) {
  TLockedCall call;
  THandleInfo info;
  int32_t r = Resolve(Key, info);
  if (r != RegResultSuccess) return r;
  if ((info.Access & KEY_SET_VALUE) == 0)
    return Fail(RegResultAccessDenied, u"The key was opened without this access");
  return Mutate(info.Root, [&](TKeyNode& t, bool& changed) {
    TKeyNode* n = Walk(t, info.Path);
    if (!n) return Fail(RegResultKeyDeleted, u"The open key was deleted");
    for (size_t i = 0; i < n->Values.size(); ++i)
      if (CompareKeyNames(n->Values[i].Name, Name) == 0) {
        // The values behind it move up by one index. The loop must end here, as its bounds belong
        // to the vector before the removal.
        n->Values.erase(n->Values.begin() + static_cast<ptrdiff_t>(i));
        n->LastWrite = NowFileTime();
        changed = true;
        return RegResultSuccess;
      }
    return Fail(RegResultFileNotFound, u"Registry value not found");
  });
}

int32_t RegStoreDeleteKey(HKEY Key, const AnsiString& SubKey) {
  TLockedCall call;
  THandleInfo info;
  int32_t r = Resolve(Key, info);
  if (r != RegResultSuccess) return r;
  const std::vector<AnsiString> path = Join(info.Path, SubKey);
  // A SubKey without a name in it, such as "" or "\", adds no part. Past this test path has at
  // least one element, which path.back() and path.end() - 1 below rely on.
  if (path.size() <= info.Path.size())
    return Fail(RegResultAccessDenied, u"A key cannot delete itself");
  return Mutate(info.Root, [&](TKeyNode& t, bool& changed) {
    std::vector<AnsiString> parentPath(path.begin(), path.end() - 1);
    TKeyNode* parent = Walk(t, parentPath);
    TKeyNode* n = parent ? parent->FindSub(path.back()) : nullptr;
    if (!n) return Fail(RegResultFileNotFound, u"Registry key not found");
    // Only a key without sub-keys goes. TRegistry::DeleteKey removes those first, one by one.
    if (!n->SubKeys.empty()) return Fail(RegResultAccessDenied, u"The key has sub-keys");
    // Frees the node, so n must not be used from here on.
    parent->SubKeys.erase(path.back());
    parent->LastWrite = NowFileTime();
    changed = true;
    return RegResultSuccess;
  });
}

int32_t RegStoreEnumKey(HKEY Key, uint32_t Index, AnsiString& Name) {
  TLockedCall call;
  THandleInfo info;
  TKeyNode* node = nullptr;
  const int32_t r = ReadNode(Key, KEY_ENUMERATE_SUB_KEYS, info, node);
  if (r != RegResultSuccess) return r;
  // Callers count Index up from 0 until this result. The indexes follow the name order of the
  // present tree, so a key added or deleted between two calls shifts them.
  if (Index >= node->SubKeys.size()) return Fail(RegResultNoMoreItems, u"No more items");
  auto it = node->SubKeys.begin();
  std::advance(it, Index);
  Name = it->second->Name;
  return RegResultSuccess;
}

int32_t RegStoreEnumValue(HKEY Key, uint32_t Index, AnsiString& Name, uint32_t* Type,
                          AnsiString* Data) {
  TLockedCall call;
  THandleInfo info;
  TKeyNode* node = nullptr;
  const int32_t r = ReadNode(Key, KEY_QUERY_VALUE, info, node);
  if (r != RegResultSuccess) return r;
  // Here the index follows the order in which the values were created.
  if (Index >= node->Values.size()) return Fail(RegResultNoMoreItems, u"No more items");
  const TValue& v = node->Values[Index];
  Name = v.Name;
  if (Type) *Type = v.Type;
  if (Data) *Data = v.Data;
  return RegResultSuccess;
}

int32_t RegStoreQueryInfoKey(HKEY Key, TRegKeyInfo& Info) {
  TLockedCall call;
  Info = TRegKeyInfo();
  THandleInfo hi;
  TKeyNode* node = nullptr;
  const int32_t r = ReadNode(Key, KEY_QUERY_VALUE, hi, node);
  if (r != RegResultSuccess) return r;
  Info.NumSubKeys = static_cast<uint32_t>(node->SubKeys.size());
  for (const auto& [k, sub] : node->SubKeys)
    Info.MaxSubKeyLen = std::max<uint32_t>(Info.MaxSubKeyLen, sub->Name.size());
  Info.NumValues = static_cast<uint32_t>(node->Values.size());
  for (const auto& v : node->Values) {
    Info.MaxValueLen = std::max<uint32_t>(Info.MaxValueLen, v.Name.size());
    Info.MaxDataLen = std::max<uint32_t>(Info.MaxDataLen, v.Data.size());
  }
  Info.FileTime = node->LastWrite;
  return RegResultSuccess;
}

int32_t RegStoreConnect(const AnsiString& Machine, HKEY Root, HKEY& Result) {
  TLockedCall call;
  Result = 0;
  AnsiString m = Machine;
  // Takes off the leading slashes, so "\\localhost" is compared as "localhost". An empty name
  // means this machine.
  while (!m.empty() && (m[0] == '\\' || m[0] == '/'))
    m.erase(0, 1);
  char host[256] = {};
  // One byte less than the buffer, which was zeroed, so the name ends in a zero byte even when it
  // is cut.
  gethostname(host, sizeof host - 1);
  if (!m.empty() && CompareKeyNames(m, host) != 0 && CompareKeyNames(m, "localhost") != 0)
    return Fail(RegResultBadNetPath, u"No registry of another computer is reachable");
  if (!IsKeptRoot(Root)) return Fail(RegResultInvalidHandle, u"This registry root is not kept");
  // The predefined root itself, not a new handle, so there is nothing to give back:
  // RegStoreCloseKey accepts it without effect.
  Result = Root;
  return RegResultSuccess;
}

int32_t RegStoreSaveKey(HKEY Key, const UnicodeString& FileName) {
  TLockedCall call;
  THandleInfo info;
  TKeyNode* node = nullptr;
  const int32_t r = ReadNode(Key, 0, info, node);
  if (r != RegResultSuccess) return r;
  std::string text;
  SerializeSub(text, *node);
  const std::string file = Native(FileName);
  // O_EXCL means that an existing file is not overwritten; the caller gets 183 for it.
  TUniqueFd f(open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!f.Valid()) {
    const int e = errno;
    return FailErrno(e == EEXIST ? 183 : RegResultCantWrite, u"Cannot create", file, e);
  }
  int e = 0;
  if (!WriteAllFd(f.Get(), text) || fsync(f.Get()) != 0)
    e = errno;
  else
    e = f.Close(); // write errors can surface only at close
  if (e != 0) {
    // A partly written file is removed, so a failed save leaves none behind that a restore would
    // reject.
    unlink(file.c_str());
    return FailErrno(RegResultCantWrite, u"Cannot write", file, e);
  }
  return RegResultSuccess;
}

int32_t RegStoreRestoreKey(HKEY Key, const UnicodeString& FileName) {
  TLockedCall call;
  THandleInfo info;
  int32_t r = Resolve(Key, info);
  if (r != RegResultSuccess) return r;
  const std::string file = Native(FileName);
  const TUniqueFd f(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.Valid()) return FailErrno(RegResultFileNotFound, u"Cannot open", file, errno);
  std::string text;
  if (!ReadAll(f.Get(), text)) return FailErrno(RegResultCantWrite, u"Cannot read", file, errno);
  // Parsed before Mutate takes the lock, so a damaged file raises while the store is still
  // untouched.
  std::unique_ptr<TKeyNode> saved = Parse(text, FileName);
  // The saved tree hangs below the open key, so both depths add up: a key at level 510 and a saved
  // tree of 3 levels make 513, which is over 512.
  if (info.Path.size() + TreeDepth(*saved) > MaxKeyDepth) return FailTooDeep();
  return Mutate(info.Root, [&](TKeyNode& t, bool& changed) {
    TKeyNode* n = Walk(t, info.Path);
    if (!n) return Fail(RegResultKeyDeleted, u"The open key was deleted");
    n->Values = saved->Values;
    // Needed before the loop, as emplace would leave an existing sub-key of the same name in
    // place.
    n->SubKeys.clear();
    for (auto& [k, sub] : saved->SubKeys)
      n->SubKeys.emplace(k, CloneTree(*sub));
    n->LastWrite = NowFileTime();
    changed = true;
    return RegResultSuccess;
  });
}

int32_t RegStoreLoadKey(HKEY, const AnsiString&, const UnicodeString&) {
  TLockedCall call;
  return Fail(RegResultNotSupported, u"Registry hives are not supported");
}

int32_t RegStoreUnLoadKey(HKEY, const AnsiString&) {
  TLockedCall call;
  return Fail(RegResultNotSupported, u"Registry hives are not supported");
}

int32_t RegStoreReplaceKey(HKEY, const AnsiString&, const UnicodeString&, const UnicodeString&) {
  TLockedCall call;
  return Fail(RegResultNotSupported, u"Registry hives are not supported");
}

UnicodeString RegStoreLastErrorText() {
  // Needs no lock, as each thread has its own text. It describes this thread's last call and is
  // empty after a success.
  return GLastErrorText;
}

UnicodeString RegStoreFileName(HKEY Root) {
  std::lock_guard<std::mutex> g(GMutex);
  return FromNative(FileOfRoot(Root));
}

void RegStoreSetFolders(const UnicodeString& UserFolder, const UnicodeString& MachineFolder) {
  std::lock_guard<std::mutex> g(GMutex);
  // Takes effect with the next call, also for open handles, since these hold a root and a path and
  // the file name is worked out each time. The cache goes by file name, so trees of the earlier
  // folders are not mixed up with the new ones.
  GUserFolder = UserFolder;
  GMachineFolder = MachineFolder;
}

void RegStoreDropCache() {
  std::lock_guard<std::mutex> g(GMutex);
  // Open handles stay valid: the next use reads the file again and walks the path in the new tree.
  GStores.clear();
}

// ---------------------------------------------------------------------------
// TRegistry

namespace {

[[noreturn]] void RaiseReg(const char* Fmt, const UnicodeString& Name) {
  // Puts Name in place of the first "%s". It is inserted as plain text, so a "%" within the name
  // does no harm.
  UnicodeString m = U(Fmt);
  const size_t p = m.find(u"%s");
  if (p != UnicodeString::npos) m.replace(p, 2, Name);
  throw ERegistryException(m);
}

} // namespace

TRegistry::TRegistry() = default;

TRegistry::TRegistry(uint32_t AAccess) : FAccess(AAccess) {}

TRegistry::~TRegistry() {
  CloseKey();
}

void TRegistry::SetRootKey(HKEY Value) {
  // Setting the same root again keeps the open key. A different one closes it, as the current key
  // and path belong to the old root.
  if (Value == FRootKey) return;
  FRootKey = Value;
  CloseKey();
}

void TRegistry::CloseKey() {
  if (FCurrentKey != 0) {
    RegStoreCloseKey(FCurrentKey);
    FCurrentKey = 0;
    FCurrentPath.clear();
  }
}

bool TRegistry::OpenWith(const UnicodeString& Key, bool CanCreate, uint32_t Mask) {
  UnicodeString name = Key;
  const bool relative = name.empty() || name[0] != u'\\';
  if (!relative) name.erase(0, 1);
  // A leading backslash starts at the root key. Without one the name is relative to the open key,
  // or to the root when none is open.
  const HKEY base = relative && FCurrentKey != 0 ? FCurrentKey : FRootKey;
  HKEY h = 0;
  // An empty name stands for the base itself, so there is nothing to create and it is only opened.
  FLastError = CanCreate && !name.empty() ? RegStoreCreateKey(base, UTF8Encode(name), Mask, h)
                                          : RegStoreOpenKey(base, UTF8Encode(name), Mask, h);
  if (FLastError != RegResultSuccess) return false;
  // Worked out before CloseKey, which clears FCurrentPath. With "Software" open, "Foo" gives
  // "Software\Foo" and "\Foo" gives "Foo".
  const UnicodeString path = relative && FCurrentKey != 0
                                 ? (name.empty() ? FCurrentPath : FCurrentPath + u"\\" + name)
                                 : name;
  // The old key is closed only after the new one is open: it may be the base of the lookup, and a
  // failed open has to leave it as the current key.
  CloseKey();
  FCurrentKey = h;
  FCurrentPath = path;
  return true;
}

bool TRegistry::OpenKey(const UnicodeString& Key, bool CanCreate) {
  return OpenWith(Key, CanCreate, FAccess);
}

bool TRegistry::OpenKeyReadOnly(const UnicodeString& Key) {
  const uint32_t view = FAccess & 0x300;
  // Tried in this order, each with the view bits of FAccess kept. The first mask that works also
  // becomes FAccess, so later opens and deletions of this object use it.
  for (uint32_t mask : {KEY_READ, 0x20009u, KEY_QUERY_VALUE})
    if (OpenWith(Key, false, mask | view)) {
      FAccess = mask | view;
      return true;
    }
  return false;
}

bool TRegistry::KeyExists(const UnicodeString& Key) {
  UnicodeString name = Key;
  const bool relative = name.empty() || name[0] != u'\\';
  if (!relative) name.erase(0, 1);
  HKEY h = 0;
  const HKEY base = relative && FCurrentKey != 0 ? FCurrentKey : FRootKey;
  // Opens a handle of its own and closes it again, so the current key and FLastError stay as they
  // were.
  if (RegStoreOpenKey(base, UTF8Encode(name), KEY_READ, h) != RegResultSuccess) return false;
  RegStoreCloseKey(h);
  return true;
}

bool TRegistry::DeleteKey(const UnicodeString& Key) {
  UnicodeString name = Key;
  const bool relative = name.empty() || name[0] != u'\\';
  if (!relative) name.erase(0, 1);
  const HKEY base = relative && FCurrentKey != 0 ? FCurrentKey : FRootKey;
  HKEY h = 0;
  if (RegStoreOpenKey(base, UTF8Encode(name), FAccess, h) == RegResultSuccess) {
    AnsiString sub;
    // Index 0 each time, as a deleted key lets the next one move up to it. Each deletion is a
    // store write of its own, so those made before a failure stay.
    while (RegStoreEnumKey(h, 0, sub) == RegResultSuccess) {
      TRegistry inner(FAccess);
      // Must come before the handle is lent below, as a change of root closes the current key.
      inner.SetRootKey(FRootKey);
      inner.FCurrentKey = h;
      const bool ok = inner.DeleteKey(UTF8Decode(sub));
      // Takes the lent handle back, or inner's destructor would close h while this loop still
      // needs it.
      inner.FCurrentKey = 0;
      // Without this the same sub-key would come up at index 0 forever.
      if (!ok) break;
    }
    RegStoreCloseKey(h);
  }
  // Runs even when the open failed or sub-keys are left, so that FLastError gets the reason.
  FLastError = RegStoreDeleteKey(base, UTF8Encode(name));
  return FLastError == RegResultSuccess;
}

bool TRegistry::ValueExists(const UnicodeString& Name) {
  TRegDataInfo info;
  return GetDataInfo(Name, info);
}

bool TRegistry::GetDataInfo(const UnicodeString& Name, TRegDataInfo& Info) {
  Info = TRegDataInfo();
  uint32_t type = 0, size = 0;
  // Asks for type and size alone. FLastError isn't changed, so a missing value leaves no trace
  // there.
  if (RegStoreQueryValue(FCurrentKey, UTF8Encode(Name), &type, nullptr, &size) != RegResultSuccess)
    return false;
  Info.RegData = RegTypeToDataType(type);
  Info.DataSize = size;
  return true;
}

bool TRegistry::DeleteValue(const UnicodeString& Name) {
  FLastError = RegStoreDeleteValue(FCurrentKey, UTF8Encode(Name));
  return FLastError == RegResultSuccess;
}

void TRegistry::GetKeyNames(TStrings& List) {
  List.Clear();
  AnsiString n;
  // Any result but success ends the loop, so without an open key the list is just empty. The
  // lenient decoding lets names that aren't valid UTF-8 appear too.
  for (uint32_t i = 0; RegStoreEnumKey(FCurrentKey, i, n) == RegResultSuccess; ++i)
    List.Add(UTF8DecodeLenient(n));
}

void TRegistry::GetValueNames(TStrings& List) {
  List.Clear();
  AnsiString n;
  for (uint32_t i = 0; RegStoreEnumValue(FCurrentKey, i, n) == RegResultSuccess; ++i)
    List.Add(UTF8DecodeLenient(n));
}

UnicodeString TRegistry::ReadString(const UnicodeString& Name) {
  uint32_t type = 0;
  AnsiString data;
  const int32_t r = RegStoreQueryValue(FCurrentKey, UTF8Encode(Name), &type, &data);
  // A missing value reads as an empty string, unlike in ReadInteger, which raises. Empty data
  // returns before the type is looked at.
  if (r == RegResultFileNotFound || (r == RegResultSuccess && data.empty())) return UnicodeString();
  if (r != RegResultSuccess) RaiseReg("Failed to get data for '%s'", Name);
  if (type != REG_SZ && type != REG_EXPAND_SZ) RaiseReg("Invalid data type for '%s'", Name);
  // Cuts at the first zero byte, which takes off the one that WriteString stores.
  const size_t nul = data.find('\0');
  if (nul != AnsiString::npos) data.resize(nul);
  return UTF8DecodeLenient(data);
}

void TRegistry::WriteString(const UnicodeString& Name, const UnicodeString& Value) {
  const AnsiString data = UTF8Encode(Value);
  // The size includes the closing zero byte of c_str, so "ab" is stored as 3 bytes and an empty
  // string as 1.
  const int32_t r = RegStoreSetValue(FCurrentKey, UTF8Encode(Name), REG_SZ, data.c_str(),
                                     static_cast<uint32_t>(data.size() + 1));
  if (r != RegResultSuccess) RaiseReg("Failed to set data for '%s'", Name);
}

void TRegistry::WriteExpandString(const UnicodeString& Name, const UnicodeString& Value) {
  const AnsiString data = UTF8Encode(Value);
  const int32_t r = RegStoreSetValue(FCurrentKey, UTF8Encode(Name), REG_EXPAND_SZ, data.c_str(),
                                     static_cast<uint32_t>(data.size() + 1));
  if (r != RegResultSuccess) RaiseReg("Failed to set data for '%s'", Name);
}

int32_t TRegistry::ReadInteger(const UnicodeString& Name) {
  uint32_t type = 0;
  AnsiString data;
  const int32_t r = RegStoreQueryValue(FCurrentKey, UTF8Encode(Name), &type, &data);
  if (r != RegResultSuccess) RaiseReg("Failed to get data for '%s'", Name);
  // The exact size is required, as the copy below reads 4 bytes.
  if (type != REG_DWORD || data.size() != 4) RaiseReg("Invalid data type for '%s'", Name);
  int32_t v = 0;
  std::memcpy(&v, data.data(), 4);
  return v;
}

void TRegistry::WriteInteger(const UnicodeString& Name, int32_t Value) {
  // Stores the 4 bytes in the machine's own order; ReadInteger copies them back the same way.
  const int32_t r = RegStoreSetValue(FCurrentKey, UTF8Encode(Name), REG_DWORD, &Value, 4);
  if (r != RegResultSuccess) RaiseReg("Failed to set data for '%s'", Name);
}

bool TRegistry::ReadBool(const UnicodeString& Name) {
  // Any number but 0 is true. A missing value or one of another type raises, as in ReadInteger.
  return ReadInteger(Name) != 0;
}

void TRegistry::WriteBool(const UnicodeString& Name, bool Value) {
  WriteInteger(Name, Value ? 1 : 0);
}

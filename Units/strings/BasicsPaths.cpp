/*
 * Splits, joins, cleans and compares paths as plain text, without looking at the disk; only the
 * temp-folder and error-text routines ask the system for anything. Templates in the unnamed
 * namespace do most of the work once for 16-bit and 8-bit strings, and many public functions are
 * thin wrappers that pick the string type or the delimiter. The first characters of a path decide
 * its form: a known scheme makes it a URL, a drive or leading "\" makes it a Windows path, and
 * everything else splits at "/". The inner helpers return 0-based indexes with npos for "absent",
 * while the public position functions return 1-based positions with 0 for "absent".
 */
#include "BasicsPaths.h"

#include <algorithm>
#include <string_view>
#include <type_traits>

#include "QVAnsiStringUtils.h"
#include "QVWideStrings.h"
#include "TextFiles.h"
#include "WinErrors.h"

namespace {

thread_local int32_t LastPosAndRemember = 0;

template <class C> constexpr bool IsDriveLetter(C Ch) {
  return (Ch >= 'A' && Ch <= 'Z') || (Ch >= 'a' && Ch <= 'z');
}

// A drive letter with its colon, or a leading "\" (UNC, "\\?\", rooted):
// such texts use "\" between their levels; all others (POSIX paths, URLs) "/".
template <class V> bool IsWindowsForm(const V& P) {
  // The test looks at the text alone, so a relative name such as "a:b" also counts as a drive path
  // and is split at "\".
  if (P.empty()) return false;
  if (P[0] == '\\') return true;
  return P.size() >= 2 && P[1] == ':' && IsDriveLetter(P[0]);
}

template <class V> auto LocalDelimOf(const V& P) {
  using C = typename V::value_type;
  return IsWindowsForm(P) ? C('\\') : C('/');
}

// Searches backwards over the indexes below End, so End itself is excluded and 0 finds nothing.
// Callers pass the start of a URL's query as End to keep a "/" inside the query from being found.
template <class S> size_t LastOf(const S& Str, typename S::value_type Ch, size_t End) {
  for (size_t i = End; i-- > 0;)
    if (Str[i] == Ch) return i;
  return S::npos;
}

// Without a "?" this is the length of the URL, so callers can use the result as an exclusive end
// without testing for npos.
template <class S> size_t QueryStart(const S& URL) {
  size_t q = URL.find('?');
  return q == S::npos ? URL.size() : q;
}

// Puts exactly one delimiter at the seam when Delim is a single character: "a/" and "/b" give
// "a/b", as do "a" and "b". Only one delimiter on each side is looked at, so longer runs stay. A
// Delim of any other length is never recognised in the parts and is inserted as it is. An empty
// part yields the other one unchanged, with no delimiter added.
template <class S> S JoinParts(const S& A, const S& B, const S& Delim) {
  if (A.empty()) return B;
  if (B.empty()) return A;
  const bool aEnds = Delim.size() == 1 && A.back() == Delim[0];
  const bool bStarts = Delim.size() == 1 && B.front() == Delim[0];
  S r;
  if (aEnds && bStarts) {
    r.reserve(A.size() + B.size() - 1);
    r.append(A).append(B, 1, S::npos);
  } else if (aEnds || bStarts) {
    r.reserve(A.size() + B.size());
    r.append(A).append(B);
  } else {
    r.reserve(A.size() + Delim.size() + B.size());
    r.append(A).append(Delim).append(B);
  }
  return r;
}

template <class S> S URLPath(const S& URL) {
  size_t i = LastOf(URL, '/', URL.size());
  return i == S::npos ? S() : URL.substr(0, i + 1);
}

template <class S> S AfterLastSlash(const S& URL) {
  size_t i = LastOf(URL, '/', URL.size());
  return i == S::npos ? URL : URL.substr(i + 1);
}

template <class S> S URLFolder(const S& URL) {
  size_t i = LastOf(URL, '/', QueryStart(URL));
  return i == S::npos ? S() : URL.substr(0, i + 1);
}

template <class S> S URLFileExt(const S& URL) {
  const size_t q = QueryStart(URL);
  for (size_t i = q; i-- > 0;) {
    if (URL[i] == '.') return URL.substr(i, q - i);
    if (URL[i] == '/') break;
  }
  return S();
}

template <class S> S URLFileNameNoQuery(const S& URL) {
  // The segment before the query and the query itself are contiguous.
  size_t i = LastOf(URL, '/', QueryStart(URL));
  return i == S::npos ? URL : URL.substr(i + 1);
}

// Entries must be in upper case with at most five characters before the colon, because IsURL folds
// only the first five characters of the path. A longer scheme would need a larger limit there.
constexpr std::string_view RemoteSchemes[] = {"FTP://",   "SFTP://",  "SMB://",   "HTTP://",
                                              "GDOCS://", "RSYNC://", "HTTPS://", "S3://",
                                              "GL://",    "AZ://",    "EXT://"};

template <class S> bool IsURL(const S& P) {
  if (P.empty() || P[0] == '/') return false;
  for (std::string_view scheme : RemoteSchemes) {
    if (P.size() < scheme.size()) continue;
    size_t k = 0;
    for (; k < scheme.size(); ++k) {
      unsigned c = static_cast<typename std::make_unsigned<typename S::value_type>::type>(P[k]);
      if (k < 5 && c >= 'a' && c <= 'z') c -= 32;
      if (c != static_cast<unsigned char>(scheme[k])) break;
    }
    if (k == scheme.size()) return true;
  }
  return false;
}

// The two ends are treated differently: space, NUL, CR, LF and tab go from the front, but only
// space and NUL from the back. "\t a\n" becomes "a\n". A text of blanks alone becomes empty, and
// the second loop stops at b so the length cannot go below zero.
template <class S> S TrimBlanks(const S& Str) {
  size_t b = 0, e = Str.size();
  while (b < e) {
    auto c = Str[b];
    if (c != ' ' && c != 0 && c != '\r' && c != '\n' && c != '\t') break;
    ++b;
  }
  while (e > b && (Str[e - 1] == ' ' || Str[e - 1] == 0))
    --e;
  return Str.substr(b, e - b);
}

template <class S>
void ReplaceChar(S& Str, typename S::value_type From, typename S::value_type To) {
  for (auto& c : Str)
    if (c == From) c = To;
}

// Takes off one character at most: "a//" becomes "a/".
template <class S> S StripTrailing(const S& Str, typename S::value_type Ch) {
  if (!Str.empty() && Str.back() == Ch) return Str.substr(0, Str.size() - 1);
  return Str;
}

template <class S> S StripLeading(const S& Str, typename S::value_type Ch) {
  if (!Str.empty() && Str.front() == Ch) return Str.substr(1);
  return Str;
}

bool IsAscii(std::u16string_view V) {
  for (char16_t c : V)
    if (c >= 128) return false;
  return true;
}

UnicodeString ErrorTextOf(uint64_t Code) {
  UnicodeString msg;
  // A code above 32 bits must not reach the table, since the cast would cut it down to an
  // unrelated code: 0x100000005 would be looked up as 5. It gets the text "Error 4294967301"
  // instead.
  if (Code <= 0xFFFFFFFFu) msg = WinErrorText(static_cast<uint32_t>(Code));
  if (msg.empty()) msg = Code == 0 ? SysErrorMessage(0) : u"Error " + UIntToStr(Code);
  // Line ends at the end of the message go, so that a suffix added by Framed follows on the same
  // line.
  while (!msg.empty() && (msg.back() == u'\r' || msg.back() == u'\n'))
    msg.pop_back();
  return msg;
}

UnicodeString Framed(const UnicodeString& Prefix, const UnicodeString& Msg,
                     const UnicodeString& Suffix) {
  if (Prefix.empty() && Suffix.empty()) return Msg;
  UnicodeString r;
  r.reserve(Prefix.size() + Msg.size() + Suffix.size());
  r.append(Prefix).append(Msg).append(Suffix);
  return r;
}

} // namespace

// ---------------------------------------------------------------------------
// Joining

UnicodeString JoinPathParts(const UnicodeString& A, const UnicodeString& B,
                            const UnicodeString& Delim) {
  return JoinParts(A, B, Delim);
}

AnsiString JoinPathPartsAnsi(const AnsiString& A, const AnsiString& B, const AnsiString& Delim) {
  return JoinParts(A, B, Delim);
}

UnicodeString JoinPathPartsAnsiName(const UnicodeString& A, const AnsiString& B,
                                    const UnicodeString& Delim) {
  // The system code page is UTF-8; a name's bytes that are not UTF-8 are
  // kept as escapes, so the joined path still names that file.
  return JoinParts(A, FromNative(B), Delim);
}

UnicodeString JoinPathPartsSafe(const UnicodeString& A, const UnicodeString& B,
                                const UnicodeString& Delim) {
  // Only B is converted; backslashes in A stay. With "/" as Delim, "/r" and "x\y" give "/r/x/y".
  // Nothing needs replacing when Delim is itself "\" or B has none, which saves the copy.
  if (Delim == u"\\" || B.find(u'\\') == UnicodeString::npos) return JoinParts(A, B, Delim);
  UnicodeString b;
  b.reserve(B.size());
  for (char16_t c : B)
    if (c == u'\\')
      b.append(Delim);
    else
      b.push_back(c);
  return JoinParts(A, b, Delim);
}

// ---------------------------------------------------------------------------
// File names

UnicodeString CleanFileNameChars(const UnicodeString& Name, bool AllowDriveColon) {
  UnicodeString r;
  r.reserve(Name.size());
  for (size_t i = 0; i < Name.size(); ++i) {
    char16_t c = Name[i];
    switch (c) {
    case u':':
      // The position is tested in the original name, not in the result, so only a colon directly
      // after a leading letter survives: "C:a:b" becomes "C:a.b". Slashes and backslashes pass
      // through, so whole paths can be cleaned, unlike in MakeValidFileName.
      r.push_back(AllowDriveColon && i == 1 && IsDriveLetter(Name[0]) ? u':' : u'.');
      break;
    case u'<':
    case u'>':
    case u'*':
    case u'?':
    case u'|':
      break;
    case u'"':
      r.push_back(u'\'');
      break;
    default:
      r.push_back(c);
    }
  }
  return r;
}

// Makes a single name, so both kinds of slash become "-" and a text with folders ends up as one
// level: "a/b" becomes "a-b".
UnicodeString MakeValidFileName(const UnicodeString& Name, bool KeepApostrophe) {
  const char16_t apostrophe = KeepApostrophe ? u'\'' : u'!';
  UnicodeString r;
  r.reserve(Name.size());
  for (char16_t c : Name) {
    switch (c) {
    case u':':
      r.push_back(u'.');
      break;
    case u'<':
    case u'>':
    case u'*':
    case u'?':
    case u'|':
    case u'\0': // cannot stand in a Linux file name
      break;
    case u'"':
    case u'\'':
      r.push_back(apostrophe);
      break;
    case u'\\':
    case u'/':
      r.push_back(u'-');
      break;
    default:
      r.push_back(c);
    }
  }
  // This runs after the replacements because a colon has become a dot by then: "a:" turns into
  // "a." and then "a". A name of dots alone ends up empty, so callers must be ready for an empty
  // result.
  while (!r.empty() && r.back() == u'.')
    r.pop_back();
  return r;
}

// Returns the 1-based position of the first match, or 0 when there is none. An empty Sub counts as
// found at 1, even in an empty S.
int32_t PosAndRemember(const UnicodeString& Sub, const UnicodeString& S) {
  int32_t p = 1;
  if (!Sub.empty()) {
    size_t i = S.find(Sub);
    p = i == UnicodeString::npos ? 0 : static_cast<int32_t>(i + 1);
  }
  LastPosAndRemember = p;
  return p;
}

// ---------------------------------------------------------------------------
// Error texts

UnicodeString ErrorMessageText(uint64_t Code, const UnicodeString& Prefix,
                               const UnicodeString& Suffix, bool Force, bool CutDot) {
  // For code 0 without Force the result is wholly empty, with neither prefix nor suffix, so
  // callers can append it without a test of their own.
  if (Code == 0 && !Force) return UnicodeString();
  UnicodeString msg = Code == 32767 ? UnicodeString(u"Verify mismatch") : ErrorTextOf(Code);
  // The dot is cut before framing, so a dot that ends the suffix is kept.
  if (CutDot && !msg.empty() && msg.back() == u'.') msg.pop_back();
  return Framed(Prefix, msg, Suffix);
}

UnicodeString LastErrorText(const UnicodeString& Prefix, const UnicodeString& Suffix, bool Force,
                            uint64_t Code) {
  // The thread's pending error is read first, before other calls can change it, and it wins over
  // the argument: with 5 pending and Code 2 the text is that of 5. Code counts only when nothing
  // is pending.
  const uint32_t pending = GetLastError();
  const uint64_t code = pending != 0 ? pending : Code;
  if (code == 0 && !Force) return UnicodeString();
  return Framed(Prefix, ErrorTextOf(code), Suffix);
}

UnicodeString ErrorCodeText(bool Force, uint64_t Code) {
  return LastErrorText(UnicodeString(), UnicodeString(), Force, Code);
}

UnicodeString LastErrorTextWithPrefix(const UnicodeString& Prefix, uint64_t Code) {
  return LastErrorText(Prefix, UnicodeString(), false, Code);
}

int32_t IOResultInt(TTextFile& F) {
  return F.IOResult();
}

// ---------------------------------------------------------------------------
// Long paths

UnicodeString AddLongPathPrefix(const UnicodeString& Path) {
  // Shorter texts are returned as they are, which also makes the index 2 below valid.
  if (Path.size() < 3) return Path;
  UnicodeString r;
  if (Path[1] == u':') {
    r.reserve(Path.size() + 4);
    r.append(u"\\\\?\\").append(Path);
  } else if (Path[0] == u'\\' && Path[1] == u'\\' && Path[2] != u'?') {
    r.reserve(Path.size() + 6);
    // The two leading backslashes are replaced, not kept: "\\srv\share" becomes
    // "\\?\UNC\srv\share". Dropping 2 characters and adding 8 gives the 6 reserved above.
    r.append(u"\\\\?\\UNC\\").append(Path, 2, UnicodeString::npos);
  } else if (Path[0] == u'\\') {
    // Reached by paths that already start with "\\?" and by rooted ones such as "\dir". They get
    // no further prefix, so a second call does not add it twice; only their slashes are turned.
    r = Path;
  } else {
    return Path; // a POSIX path: "/" is its delimiter
  }
  // Windows does not convert "/" in a path that starts with "\\?\", so it has to be done here.
  ReplaceChar(r, u'/', u'\\');
  return r;
}

void SlashToBackslash(UnicodeString& S) {
  ReplaceChar(S, u'/', u'\\');
}
void BackslashToSlash(UnicodeString& S) {
  ReplaceChar(S, u'\\', u'/');
}
void SlashToBackslashAnsi(AnsiString& S) {
  ReplaceChar(S, '/', '\\');
}
void BackslashToSlashAnsi(AnsiString& S) {
  ReplaceChar(S, '\\', '/');
}

// ---------------------------------------------------------------------------
// Splitting

namespace {

// Where the "Any" routines split a path: a URL at its last "/" before the
// query, a local path at the last delimiter of its form.
struct TSplitForm {
  char16_t Delim;
  // Exclusive end of the search for a delimiter or dot: the "?" of a URL, otherwise the length of
  // the path.
  size_t End;
};

TSplitForm SplitFormOf(const UnicodeString& Path) {
  // The URL test comes first, so a "\" in a URL does not split it and its query is left out of the
  // search. A "?" in a local path has no such meaning, and the whole text is searched.
  if (IsURL(Path)) return {u'/', QueryStart(Path)};
  return {LocalDelimOf(Path), Path.size()};
}

} // namespace

UnicodeString ExtractFilePathAny(const UnicodeString& Path) {
  const TSplitForm F = SplitFormOf(Path);
  size_t i = LastOf(Path, F.Delim, F.End);
  if (i != UnicodeString::npos) return Path.substr(0, i + 1);
  // A drive path without any "\" yields the drive's root: "C:name" and "C:" both give "C:\".
  if (F.Delim == u'\\' && Path.size() >= 2 && Path[1] == u':') return Path.substr(0, 2) + u'\\';
  return UnicodeString();
}

UnicodeString ExtractFileNameAny(const UnicodeString& Path) {
  const TSplitForm F = SplitFormOf(Path);
  size_t i = LastOf(Path, F.Delim, F.End);
  return i == UnicodeString::npos ? Path : Path.substr(i + 1);
}

UnicodeString ExtractFileNameAny2(const UnicodeString& Path) {
  return ExtractFileNameAny(Path);
}

UnicodeString ExtractFileExtAny(const UnicodeString& Path) {
  const TSplitForm F = SplitFormOf(Path);
  for (size_t i = F.End; i-- > 0;) {
    // Unlike the file name, the extension is cut at the query. The dot is included, and a name
    // that starts with its only dot, such as ".profile", is returned whole.
    if (Path[i] == u'.') return Path.substr(i, F.End - i);
    if (Path[i] == F.Delim) break;
  }
  return UnicodeString();
}

UnicodeString ExtractFileDirNoDelim(const UnicodeString& Path) {
  // URLs get no special treatment here: they split at the last "/" of the whole text, query
  // included.
  const char16_t d = LocalDelimOf(Path);
  size_t i = LastOf(Path, d, Path.size());
  if (i == UnicodeString::npos) return UnicodeString();
  if (i > 0 && Path[i - 1] == d) return Path.substr(0, i + 1);
  // The parent of "/name" is the root "/", not the current folder.
  if (i == 0 && d == u'/') return Path.substr(0, 1);
  return Path.substr(0, i);
}

// Gives "C:" for a drive path and "\\srv\share" for "\\srv\share\dir", both without a trailing
// "\". A UNC path that ends at the server or the share is returned whole, and other paths give an
// empty text.
UnicodeString ExtractDriveOrUNCRoot(const UnicodeString& Path) {
  if (Path.size() >= 2 && Path[1] == u':') return Path.substr(0, 2);
  if (Path.size() >= 2 && Path[0] == u'\\' && Path[1] == u'\\') {
    size_t serverEnd = Path.find(u'\\', 2);
    if (serverEnd == UnicodeString::npos) return Path;
    size_t shareEnd = Path.find(u'\\', serverEnd + 1);
    return shareEnd == UnicodeString::npos ? Path : Path.substr(0, shareEnd);
  }
  return UnicodeString();
}

UnicodeString ExtractURLPath(const UnicodeString& URL) {
  return URLPath(URL);
}
AnsiString ExtractURLPathAnsi(const AnsiString& URL) {
  return URLPath(URL);
}
UnicodeString ExtractAfterLastSlash(const UnicodeString& URL) {
  return AfterLastSlash(URL);
}
AnsiString ExtractAfterLastSlashAnsi(const AnsiString& URL) {
  return AfterLastSlash(URL);
}
UnicodeString ExtractURLFolder(const UnicodeString& URL) {
  return URLFolder(URL);
}
AnsiString ExtractURLFolderAnsi(const AnsiString& URL) {
  return URLFolder(URL);
}
UnicodeString ExtractURLFileExt(const UnicodeString& URL) {
  return URLFileExt(URL);
}
AnsiString ExtractURLFileExtAnsi(const AnsiString& URL) {
  return URLFileExt(URL);
}
UnicodeString ExtractURLFileNameNoQuery(const UnicodeString& URL) {
  return URLFileNameNoQuery(URL);
}
AnsiString ExtractURLFileNameNoQueryAnsi(const AnsiString& URL) {
  return URLFileNameNoQuery(URL);
}

UnicodeString TempFolderFromEnv() {
  UnicodeString t = GetEnvVar(u"TEMP");
  // Linux names its temp folder in TMPDIR, and /tmp is always there.
  if (t.empty()) t = GetEnvVar(u"TMPDIR");
  if (t.empty()) t = u"/tmp";
  return t;
}

// ---------------------------------------------------------------------------
// Tests and comparisons

bool IsURLPath(const UnicodeString& Path) {
  return IsURL(Path);
}
bool IsURLPathAnsi(const AnsiString& Path) {
  return IsURL(Path);
}
bool IsSlashRootedPath(const UnicodeString& Path) {
  return (!Path.empty() && Path[0] == u'/') || IsURL(Path);
}

bool IsURLParentFolder(const UnicodeString& Folder, const UnicodeString& Path) {
  // This decides only the case of two empty texts, which the length test below would accept; a
  // non-empty path is always longer than its parent.
  if (Folder == Path) return false;
  size_t i = LastOf(Path, u'/', Path.size());
  size_t len = i == UnicodeString::npos ? 0 : i;
  // Only the direct parent matches, written without its trailing "/": for "a/b/c" that is "a/b",
  // but neither "a" nor "a/b/". A path without "/" has the empty text as its parent. Letter case
  // counts.
  return Folder.size() == len && Path.compare(0, len, Folder) == 0;
}

// Tells whether Path is Base or lies below it. Both are cut at masks if asked and brought to a
// comparable form, then Base must be a prefix of Path that ends at a level boundary.
bool IsSameOrSubPath(const UnicodeString& Path, const UnicodeString& Base, bool StripMasks) {
  std::u16string_view p(Path), b(Base);
  if (StripMasks) {
    // Each text is cut at whichever of the two characters comes first, so "C:\a\*.txt" is compared
    // as "C:\a\".
    for (char16_t stop : {u'<', u'*'}) {
      p = p.substr(0, std::min(p.find(stop), p.size()));
      b = b.substr(0, std::min(b.find(stop), b.size()));
    }
  }
  const bool caseSensitive = GetCaseSensitiveMode();
  // Texts in ASCII are in form C already and fold case on the fly below; only
  // others are normalised and upper-cased into a buffer.
  UnicodeString pBuf, bBuf;
  // May point the view into buf, so pBuf and bBuf must stay alive and unchanged until the
  // comparison is over. Each text needs a buffer of its own.
  auto prepare = [caseSensitive](std::u16string_view& v, UnicodeString& buf) {
    if (!IsAscii(v)) {
      buf = NormalizeUnicodeNFC(UnicodeString(v));
      if (!caseSensitive) buf = UpperCaseW(buf);
      v = buf;
    }
    // A bare drive stands for its root, so Path "C:" matches Base "C:\". The new text is built in
    // a temporary first because v may already look into buf.
    if (v.size() == 2 && v[1] == u':') {
      buf = UnicodeString(v) + u'\\';
      v = buf;
    }
  };
  prepare(p, pBuf);
  prepare(b, bBuf);
  // Beyond ruling out a match, this keeps p[i] in range in the loop below. It has to follow
  // prepare, which can change the lengths.
  if (p.size() < b.size()) return false;
  // An empty base, also one left empty by the mask cut, contains every path. Returning here also
  // makes b.back() valid further down.
  if (b.empty()) return true;

  // One Windows-form text is enough for both to be compared with "/" and "\" as equal.
  const bool windows = IsWindowsForm(p) || IsWindowsForm(b);
  const char16_t delim = windows ? u'\\' : u'/';
  auto norm = [windows, caseSensitive](char16_t c) -> char16_t {
    if (windows && c == u'/') return u'\\';
    // Folding a to z is enough here, as a text with other letters was upper-cased as a whole in
    // prepare.
    if (!caseSensitive && c >= u'a' && c <= u'z') return c - 32;
    return c;
  };
  for (size_t i = 0; i < b.size(); ++i)
    if (norm(p[i]) != norm(b[i])) return false;
  if (p.size() == b.size()) return true;
  // If the base ends in a delimiter, the matched prefix already stops at a level boundary.
  // Otherwise the next character of the path must be a delimiter: "/ab" contains "/ab/c" but not
  // "/abc".
  if (norm(b.back()) == delim) return true;
  return norm(p[b.size()]) == delim;
}

UnicodeString UpperCaseUnlessCaseSensitive(const UnicodeString& Name) {
  return GetCaseSensitiveMode() ? Name : UpperCaseW(Name);
}

int32_t LastDelimiterPos(const UnicodeString& Delims, const UnicodeString& S) {
  for (size_t i = S.size(); i-- > 0;)
    if (S[i] != 0 && Delims.find(S[i]) != UnicodeString::npos) return static_cast<int32_t>(i + 1);
  return 0;
}

int32_t LastCharPos(char16_t Ch, const UnicodeString& S) {
  size_t i = LastOf(S, Ch, S.size());
  return i == UnicodeString::npos ? 0 : static_cast<int32_t>(i + 1);
}

int32_t LastCharPos2(char16_t Ch, const UnicodeString& S) {
  return LastCharPos(Ch, S);
}

int64_t FindDataFileSize(uint32_t SizeHigh, uint32_t SizeLow) {
  if (SizeHigh == 0xFFFFFFFFu) return -1;
  // The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined
  // in C++. High 2 and low 0 give 8589934592.
  return (static_cast<int64_t>(SizeHigh) << 32) | SizeLow;
}

// ---------------------------------------------------------------------------
// Trimming, stripping and ensuring

UnicodeString TrimLeadingBlanks(const UnicodeString& S) {
  // Spaces and NULs at the end go as well, as TrimBlanks does it; line ends and tabs there stay.
  return TrimBlanks(S);
}
UnicodeString TrimLeadingBlanksW(const UnicodeString& S) {
  return TrimBlanks(S);
}
AnsiString TrimLeadingBlanksAnsi(const AnsiString& S) {
  return TrimBlanks(S);
}
AnsiString TrimLeadingBlanksAnsiF(const AnsiString& S) {
  return TrimBlanks(S);
}

UnicodeString StripTrailingCRLF(const UnicodeString& S) {
  size_t e = S.size();
  // Takes off the whole run in any mix, so "a\r\n\n" becomes "a", whereas StripTrailingChar
  // removes a single character.
  while (e > 0 && (S[e - 1] == u'\r' || S[e - 1] == u'\n'))
    --e;
  return S.substr(0, e);
}

UnicodeString StripTrailingChar(const UnicodeString& S, char16_t Ch) {
  return StripTrailing(S, Ch);
}
UnicodeString StripTrailingSlash(const UnicodeString& S) {
  return StripTrailing(S, u'/');
}
AnsiString StripTrailingSlashAnsi(const AnsiString& S) {
  return StripTrailing(S, '/');
}
UnicodeString StripTrailingAsterisk(const UnicodeString& S) {
  return StripTrailing(S, u'*');
}
UnicodeString RemoveTrailingBackslash(const UnicodeString& S) {
  return StripTrailing(S, u'\\');
}
UnicodeString StripTrailingBackslash(const UnicodeString& S) {
  // A lone "\" is kept, since it is the root and would otherwise become an empty text;
  // RemoveTrailingBackslash does empty it. Both turn "C:\" into "C:".
  return S.size() >= 2 ? StripTrailing(S, u'\\') : S;
}
UnicodeString StripLeadingSlash(const UnicodeString& S) {
  return StripLeading(S, u'/');
}
AnsiString StripLeadingSlashAnsi(const AnsiString& S) {
  return StripLeading(S, '/');
}
UnicodeString StripLeadingBackslash(const UnicodeString& S) {
  return StripLeading(S, u'\\');
}

UnicodeString EnsureTrailingSlash(const UnicodeString& S) {
  // An empty text becomes "/", so an empty relative folder turns into the root; the other Ensure
  // functions treat an empty text alike.
  return !S.empty() && S.back() == u'/' ? S : S + u'/';
}
UnicodeString EnsureTrailingBackslash(const UnicodeString& S) {
  return !S.empty() && S.back() == u'\\' ? S : S + u'\\';
}
UnicodeString EnsureTrailingBackslash2(const UnicodeString& S) {
  return EnsureTrailingBackslash(S);
}
UnicodeString EnsureLeadingSlash(const UnicodeString& S) {
  return !S.empty() && S.front() == u'/' ? S : u'/' + S;
}
UnicodeString EnsureLeadingBackslash(const UnicodeString& S) {
  return !S.empty() && S.front() == u'\\' ? S : u'\\' + S;
}
// Gives the same text as EnsureLeadingBackslash applied to the joined parts, but writes it
// straight into Out without temporary strings: "a\" and "\b" give "\a\b", and two empty parts give
// "\".
void LeadingBackslashPathInto(UnicodeString& Out, const UnicodeString& A, const UnicodeString& B) {
  // The joined path as JoinParts makes it, in up to three pieces.
  std::u16string_view first = A, second, third;
  if (A.empty()) {
    first = B;
  } else if (!B.empty()) {
    const bool aEnds = A.back() == u'\\', bStarts = B.front() == u'\\';
    if (aEnds && bStarts) {
      // The substring is taken from a view, so it still points into B; B.substr would make a
      // temporary string that is gone after this statement.
      second = std::u16string_view(B).substr(1);
    } else if (aEnds || bStarts) {
      second = B;
    } else {
      second = u"\\";
      third = B;
    }
  }
  // Out must not be the same string as A or B: the views still point into those, and clearing Out
  // would destroy their text before it is appended.
  Out.clear();
  if (first.empty() || first.front() != u'\\') Out.push_back(u'\\');
  Out.append(first).append(second).append(third);
}

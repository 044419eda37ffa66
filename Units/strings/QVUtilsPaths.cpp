// Path cleaning, ".." resolution, relative paths and small path and URL tests.
#include "QVUtilsPaths.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "BasicsPaths.h"

namespace {

struct TSchemeStart {
  const char16_t* Lower;
  const char16_t* Upper;
  int Offset; // cleaning starts at found position + Offset (1-based)
};

const TSchemeStart Schemes[] = {
    {u"ftp:", u"FTP:", 5}, {u"http:", u"HTTP:", 6},   {u"https:", u"HTTPS:", 7},
    {u"ext:", u"EXT:", 5}, {u"rsync:", u"RSYNC:", 7}, {u"s3:", u"S3:", 4},
    {u"gl:", u"GL:", 4},   {u"az:", u"AZ:", 4},
};

const UnicodeString CredMarker = u"{.:CRED:.}";

bool IsDelim(char16_t C) {
  return C == u'\\' || C == u'/';
}

bool IsURLText(const UnicodeString& S) {
  return IsURLPath(S);
}
bool IsURLText(const AnsiString& S) {
  return IsURLPathAnsi(S);
}

// Where an ASCII literal first occurs in T, without making a string of it.
template <class S> size_t FindAscii(const S& T, const char16_t* Lit) {
  using Ch = typename S::value_type;
  const char16_t* End = Lit + std::char_traits<char16_t>::length(Lit);
  const auto It =
      std::search(T.begin(), T.end(), Lit, End, [](Ch A, char16_t B) { return A == Ch(B); });
  return It == T.end() ? S::npos : size_t(It - T.begin());
}

template <class S> S Lit(const char* A) {
  return S(A, A + std::char_traits<char>::length(A));
}

// One ".." resolver for both string kinds. Ch is the character type.
//
// A ".." that would climb above the root of the path (a drive, the share of
// a UNC path, the POSIX root "/", or a URL's host when AllowAboveHost is
// false) is dropped instead, so the path stays at its root. A segment that
// starts a relative path takes the following delimiter with it, so a
// relative path never turns into a rooted one.
template <class S> S ResolveDotDots(S T, typename S::value_type D, bool AllowAboveHost) {
  using Ch = typename S::value_type;
  const Ch dot = Ch('.');
  const S pattern = S{D, dot, dot, D};
  const bool isURL = IsURLText(T);
  // Removes the ".." right after the delimiter at C, and the delimiter after it.
  auto dropDotDotAfter = [&](size_t C) {
    size_t n = (C + 3 < T.size()) ? 3 : T.size() - C - 1;
    T.erase(C + 1, n);
  };
  for (;;) {
    // A ".." right after the POSIX or current-drive root "/" or "\".
    if (!isURL && T.size() >= 3 && T[0] == D && T[1] == dot && T[2] == dot &&
        (T.size() == 3 || T[3] == D)) {
      dropDotDotAfter(0);
      continue;
    }
    // 1. The candidate: a delimiter followed by ".." and a delimiter or the end.
    size_t c = S::npos;
    for (size_t k = T.find(pattern, 1); k != S::npos; k = T.find(pattern, k + 1))
      if (T[k - 1] != D) {
        c = k;
        break;
      }
    if (c == S::npos && T.size() >= 4 && T[T.size() - 3] == D && T[T.size() - 2] == dot &&
        T.back() == dot && T[T.size() - 4] != D)
      c = T.size() - 3;
    if (c == S::npos) break;
    // 2. Never above the host of a URL.
    if (isURL && !AllowAboveHost) {
      size_t p = T.find(Lit<S>("://"));
      if (p != S::npos) {
        size_t slash = T.find(Ch('/'), p + 3);
        if (slash == S::npos) break;
        if (c < slash) break;
        if (c == slash) {
          dropDotDotAfter(c);
          continue;
        }
      }
    }
    // 3. The segment before the candidate.
    size_t prev = (c == 0) ? S::npos : T.rfind(D, c - 1);
    size_t s = (prev == S::npos) ? 0 : prev + 1;
    bool dotsOnly = true;
    for (size_t i = s; i < c; ++i)
      if (T[i] != dot) {
        dotsOnly = false;
        break;
      }
    if (dotsOnly) break;
    if (T[c - 1] == Ch(':')) {
      // A drive is a root: keep it and drop the "..".
      if (s == 0) {
        dropDotDotAfter(c);
        continue;
      }
      break;
    }
    if (T.size() >= 2 && T[0] == D && T[1] == D) {
      if (s == 2) break; // the server name: the path is not usable above it anyway
      size_t serverEnd = T.find(D, 2);
      if (serverEnd != S::npos && s == serverEnd + 1) {
        dropDotDotAfter(c); // the share is the root
        continue;
      }
    }
    // 4. Remove "D..", the segment and the delimiter before it.
    if (s > 0) {
      T.erase(s - 1, c + 3 - (s - 1));
    } else {
      size_t end = c + 3;
      if (end < T.size() && T[end] == D) ++end;
      T.erase(0, end);
    }
  }
  if (T.size() == 2 && T[1] == Ch(':') && D == Ch('\\')) T.push_back(Ch('\\'));
  return T;
}

// Chooses the delimiter and the cleaning start, collapses doubled
// delimiters, unifies them and resolves "..".
template <class S> S CleanPathDelimsT(const S& Path, typename S::value_type Delim) {
  using Ch = typename S::value_type;
  S T = Path;
  const bool choose = Delim == Ch(' ');
  Ch D = choose ? Ch('\\') : Delim;
  size_t start = S::npos; // 1-based cleaning start
  // Every scheme ends in ":": most paths have none and skip the search.
  const bool MayHaveScheme = T.find(Ch(':')) != S::npos;
  for (const auto& sc : Schemes) {
    if (!MayHaveScheme) break;
    size_t f = FindAscii(T, sc.Lower);
    if (f == S::npos) f = FindAscii(T, sc.Upper);
    if (f != S::npos) {
      start = f + 1 + static_cast<size_t>(sc.Offset);
      if (choose) D = Ch('/');
      break;
    }
  }
  if (start == S::npos) {
    size_t colon = T.find(Ch(':'));
    start = (colon == S::npos) ? 2 : colon + 2;
    // A POSIX path: a ":" in it is part of a name, not a drive.
    if (!T.empty() && T[0] == Ch('/')) start = 2;
    if (choose) {
      // "\" for Windows forms (drive, UNC, "\" before any "/"), "/" for the
      // rest: POSIX paths are the local form here.
      bool drive = T.size() >= 2 && T[1] == Ch(':');
      bool unc = T.size() >= 2 && T[0] == Ch('\\') && T[1] == Ch('\\');
      size_t bs = T.find(Ch('\\'));
      size_t fs = T.find(Ch('/'));
      bool backslashFirst = bs != S::npos && (fs == S::npos || bs < fs);
      if (!drive && !unc && !backslashFirst) D = Ch('/');
    }
  }
  if (IsURLText(T)) {
    S marker;
    for (char16_t c : CredMarker)
      marker.push_back(Ch(c));
    size_t m = T.find(marker);
    if (m != S::npos && m + marker.size() + 1 > start) start = m + marker.size() + 1;
  }
  // A local POSIX path asked for in the "/" form: a backslash is a
  // character of a Linux name, not a delimiter to unify.
  const bool posixNames = !choose && D == Ch('/') && !T.empty() && T[0] == Ch('/');
  auto isDelim = [posixNames](Ch C) { return posixNames ? C == Ch('/') : IsDelim(char16_t(C)); };
  // Collapse runs of delimiters from the start on (the characters before the
  // start, such as the "\\" of a UNC path, stay), in place: the write
  // position never passes the read position.
  size_t from = start - 1;
  if (from < T.size()) {
    size_t w = from;
    for (size_t i = from; i < T.size(); ++i) {
      if (isDelim(T[i]) && w > from && isDelim(T[w - 1])) continue;
      T[w++] = T[i];
    }
    T.resize(w);
  }
  if (D == Ch('\\')) {
    for (Ch& c : T)
      if (c == Ch('/')) c = Ch('\\');
  } else if (!posixNames) {
    for (size_t i = from; i < T.size(); ++i)
      if (T[i] == Ch('\\')) T[i] = D;
  }
  return ResolveDotDots(std::move(T), D, false);
}

UnicodeString StripOneTrailing(const UnicodeString& S, char16_t D) {
  if (!S.empty() && S.back() == D) return S.substr(0, S.size() - 1);
  return S;
}

// The user's folder for application data (what %APPDATA% names on Windows).
UnicodeString UserAppDataFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return UTF8Decode(xdg);
  const char* home = std::getenv("HOME");
  return UTF8Decode(home ? home : "") + u"/.config";
}

} // namespace

UnicodeString CleanPathDelims(const UnicodeString& Path) {
  return CleanPathDelimsEx(Path, u' ');
}

UnicodeString CleanPathDelimsEx(const UnicodeString& Path, char16_t Delim) {
  return CleanPathDelimsT(Path, Delim);
}

AnsiString CleanPathDelimsAnsi(const AnsiString& Path, char Delim) {
  return CleanPathDelimsT(Path, Delim);
}

UnicodeString ResolveDotDotSegments(const UnicodeString& Path, char16_t Delim,
                                    bool AllowAboveHost) {
  return ResolveDotDots(Path, Delim, AllowAboveHost);
}

AnsiString ResolveDotDotSegmentsAnsi(const AnsiString& Path, char Delim, bool AllowAboveHost) {
  return ResolveDotDots(Path, Delim, AllowAboveHost);
}

UnicodeString MakeRelativePath(const UnicodeString& Path, const UnicodeString& Base,
                               char16_t Delim) {
  UnicodeString p = CleanPathDelimsEx(Path, Delim);
  UnicodeString b = CleanPathDelimsEx(Base, Delim);
  if (p == b) throw Exception(u"MakeRelativePath error, a=b=" + p);
  const UnicodeString D(1, Delim);
  size_t n = std::min(p.size(), b.size());
  const UnicodeString& longer = p.size() >= b.size() ? p : b;
  UnicodeString common;
  if ((p.compare(0, n, b, 0, n) == 0 &&
       (p.size() == b.size() || (n < longer.size() && longer[n] == Delim))) ||
      p == D || b == D) {
    common = p.substr(0, n);
  } else {
    size_t lastDelim = 0;
    bool found = false;
    for (size_t i = 0; i < n && p[i] == b[i]; ++i)
      if (p[i] == Delim) {
        lastDelim = i;
        found = true;
      }
    if (found) common = p.substr(0, lastDelim + 1);
  }
  if (common.empty()) return p;
  if (common.back() != Delim) common += D;
  UnicodeString result;
  while (b.size() > common.size()) {
    UnicodeString shorter = StripOneTrailing(b, Delim);
    shorter = Delim == u'/' ? ExtractURLPath(shorter) : ExtractFilePathAny(shorter);
    if (shorter.size() >= b.size()) break;
    b = shorter;
    result += u".." + D;
  }
  if (p.size() > common.size()) result += p.substr(common.size());
  return result;
}

UnicodeString StripPathRoot(const UnicodeString& Path) {
  if (IsURLPath(Path)) {
    bool gdocs = UpperCase(Path).starts_with(u"GDOCS://");
    UnicodeString rest = Path;
    size_t p = rest.find(u"://");
    if (p != UnicodeString::npos) rest.erase(0, p + 3);
    size_t m = rest.find(CredMarker);
    if (m != UnicodeString::npos) rest.erase(0, m + CredMarker.size());
    if (gdocs) {
      if (rest.empty() || rest[0] != u'/') rest.insert(0, 1, u'/');
      return rest;
    }
    size_t slash = rest.find(u'/');
    return slash == UnicodeString::npos ? UnicodeString(u"/") : rest.substr(slash);
  }
  // POSIX paths: the root "/" is their only root, and a ":" is part of a name.
  if (!Path.empty() && Path[0] == u'/') return Path;
  size_t colon = Path.find(u':');
  if (colon != UnicodeString::npos) {
    UnicodeString rest = Path.substr(colon + 1);
    if (!rest.empty() && rest[0] != u'\\') rest.insert(0, 1, u'\\');
    return rest;
  }
  if (Path.find(u"\\\\") != UnicodeString::npos) {
    UnicodeString rest = Path.substr(std::min<size_t>(2, Path.size()));
    size_t serverEnd = rest.find(u'\\');
    if (serverEnd == UnicodeString::npos) return u"\\";
    rest.erase(0, serverEnd + 1);
    size_t shareEnd = rest.find(u'\\');
    if (shareEnd == UnicodeString::npos) return u"\\";
    return rest.substr(shareEnd);
  }
  return Path;
}

bool SameFirstFolderLevel(const UnicodeString& Base, const UnicodeString& Path) {
  if (Base.empty()) return true;
  // Windows forms use "\"; a POSIX base ("/" first) uses "/" with the root "/".
  const bool posix = Base[0] == u'/';
  const char16_t D = posix ? u'/' : u'\\';
  UnicodeString b = UpperCaseUnlessCaseSensitive(Base);
  UnicodeString p = UpperCaseUnlessCaseSensitive(Path);
  if (b.back() != D) b.push_back(D);
  size_t rootLen;
  if (b.size() >= 3 && b[1] == u':' && b[2] == u'\\' &&
      ((b[0] >= u'A' && b[0] <= u'Z') || (b[0] >= u'a' && b[0] <= u'z')))
    rootLen = 3;
  else if (posix && !(b.size() >= 2 && b[1] == u'/'))
    rootLen = 1;
  else
    rootLen = 2;
  // A root folder has no delimiter after its root part but the one added.
  size_t firstAfterRoot = b.find(D, rootLen);
  if (firstAfterRoot == UnicodeString::npos) {
    return StripOneTrailing(b, D) == StripOneTrailing(p, D);
  }
  UnicodeString prefix = b.substr(0, firstAfterRoot + 1);
  return (p + UnicodeString(1, D)).starts_with(prefix);
}

void StripCommonTrailingPathParts(UnicodeString& Path1, UnicodeString& Path2) {
  if (Path1.empty() || Path2.empty()) return;
  if (UpperCaseUnlessCaseSensitive(ExtractFileNameAny(Path1)) ==
      UpperCaseUnlessCaseSensitive(ExtractFileNameAny(Path2))) {
    Path1 = ExtractFilePathAny(Path1);
    Path2 = ExtractFilePathAny(Path2);
  }
}

// A POSIX path starting with "/" is absolute here too.
bool IsAbsolutePath(const UnicodeString& Path) {
  if (Path.size() >= 2 && Path[1] == u':') return true;
  if (Path.starts_with(u"\\\\")) return true;
  return IsSlashRootedPath(Path);
}

bool IsPathDelimiter(char16_t C) {
  return IsDelim(C);
}

int32_t CountPathDelimiters(const UnicodeString& Path) {
  int32_t n = 0;
  for (char16_t c : Path)
    if (IsDelim(c)) ++n;
  return n;
}

UnicodeString ToCygwinPath(const UnicodeString& Path) {
  if (IsURLPath(Path)) return Path;
  UnicodeString R = Path;
  size_t colon = R.find(u':');
  if (colon == 1) {
    R.erase(1, 1);
    R.insert(0, u"/cygdrive/");
  }
  for (char16_t& c : R)
    if (c == u'\\') c = u'/';
  return R;
}

bool IsScriptUrl(const UnicodeString& URL) {
  UnicodeString ext = UpperCase(ExtractURLFileExt(URL));
  return ext == u".CGI" || ext == u".PHP" || ext == u".ASPX";
}

bool IsHtmlOrScriptUrl(const UnicodeString& URL) {
  UnicodeString ext = UpperCase(ExtractURLFileExt(URL));
  return ext == u".HTM" || ext == u".HTML" || IsScriptUrl(URL);
}

bool IsScriptUrlAnsi(const AnsiString& URL) {
  AnsiString ext = UpperCaseAnsi(ExtractURLFileExtAnsi(URL));
  return ext == ".CGI" || ext == ".PHP" || ext == ".ASPX";
}

bool IsHtmlOrScriptUrlAnsi(const AnsiString& URL) {
  AnsiString ext = UpperCaseAnsi(ExtractURLFileExtAnsi(URL));
  return ext == ".HTM" || ext == ".HTML" || IsScriptUrlAnsi(URL);
}

bool UrlIsBelowBase(const AnsiString& Base, const AnsiString& URL) {
  if (Base.empty()) return !URL.empty();
  if (URL.size() <= Base.size() || URL.compare(0, Base.size(), Base) != 0) return false;
  return Base.back() == '/' || URL[Base.size()] == '/';
}

// %NAME% forms are replaced from the environment (names are case-sensitive
// here); unknown ones stay as they are.
bool ExpandEnvVarsInPlace(UnicodeString& Path) {
  UnicodeString R;
  size_t i = 0;
  while (i < Path.size()) {
    size_t open = Path.find(u'%', i);
    if (open == UnicodeString::npos) break;
    size_t close = Path.find(u'%', open + 1);
    if (close == UnicodeString::npos) break;
    UnicodeString name = Path.substr(open + 1, close - open - 1);
    const char* value = name.empty() ? nullptr : std::getenv(UTF8Encode(name).c_str());
    R += Path.substr(i, open - i);
    if (value) {
      R += UTF8Decode(value);
      i = close + 1;
    } else {
      R.push_back(u'%');
      i = open + 1;
    }
  }
  R += Path.substr(std::min(i, Path.size()));
  Path = R;
  if (Path.find(u"%APPDATA%") != UnicodeString::npos) {
    const UnicodeString folder = UserAppDataFolder();
    UnicodeString up = UpperCase(Path);
    UnicodeString out;
    size_t from = 0;
    for (size_t k = up.find(u"%APPDATA%"); k != UnicodeString::npos;
         k = up.find(u"%APPDATA%", from)) {
      out += Path.substr(from, k - from) + folder;
      from = k + 9;
    }
    out += Path.substr(from);
    Path = out;
  }
  return true;
}

UnicodeString ExpandAppDataVars(const UnicodeString& Path) {
  UnicodeString R = Path;
  ExpandEnvVarsInPlace(R);
  return R;
}

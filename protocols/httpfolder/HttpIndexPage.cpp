#include "HttpIndexPage.h"

#include <cctype>
#include <cstring>
#include <ctime>

#include "Hex.h"
#include "HttpEngine.h"
#include "IEDproc.h"
#include "QVAnsiStrings.h"
#include "QVGlobal.h"
#include "QVUtilsNumbers.h"

namespace {

bool IsSpace(char C) {
  return C == ' ' || C == '\t' || C == '\n' || C == '\r' || C == '\f';
}

char Upper(char C) {
  return char(toupper(static_cast<unsigned char>(C)));
}

bool MatchesAt(const std::string& S, size_t At, const char* Word) {
  const size_t N = strlen(Word);
  if (At + N > S.size()) return false;
  for (size_t i = 0; i < N; ++i)
    if (Upper(S[At + i]) != Word[i]) return false;
  return true;
}

size_t FindNoCase(const std::string& S, const char* Word, size_t From) {
  const size_t N = strlen(Word);
  for (size_t i = From; i + N <= S.size(); ++i)
    if (MatchesAt(S, i, Word)) return i;
  return std::string::npos;
}

// At a white-space character: the length of " href=" (any white space
// around the "=") when one of the link attributes begins after it, else 0.
size_t AttributeAt(const std::string& S, size_t At) {
  for (const char* Name : {"HREF", "SRC", "BACKGROUND"}) {
    if (!MatchesAt(S, At + 1, Name)) continue;
    size_t P = At + 1 + strlen(Name);
    while (P < S.size() && IsSpace(S[P]))
      ++P;
    if (P >= S.size() || S[P] != '=') continue;
    ++P;
    while (P < S.size() && IsSpace(S[P]))
      ++P;
    return P - At;
  }
  return 0;
}

size_t NextAttribute(const std::string& S, size_t From, size_t& ValueAt) {
  for (size_t i = From; i < S.size(); ++i)
    if (IsSpace(S[i]))
      if (const size_t N = AttributeAt(S, i)) {
        ValueAt = i + N;
        return i;
      }
  return std::string::npos;
}

// "2026-12-20 07:12", "2026-Dec-20 07:12:14" and "20-Dec-2026 07:12", as
// index pages of servers write them (UTC or the server's clock: only a
// stand-in until HEAD tells).
TDateTime IndexPageDate(const std::string& Text) {
  static const char* const Months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  char A[16] = {}, B[16] = {}, C[16] = {};
  int H = 0, M = 0, Sec = 0;
  if (sscanf(Text.c_str(), "%15[^-]-%15[^-]-%15s %d:%d:%d", A, B, C, &H, &M, &Sec) < 5) return 0;
  auto MonthOf = [&](const char* T) {
    if (isdigit(static_cast<unsigned char>(T[0]))) return atoi(T);
    for (int i = 0; i < 12; ++i)
      if (Upper(T[0]) == Months[i][0] && Upper(T[1]) == Months[i][1] && Upper(T[2]) == Months[i][2])
        return i + 1;
    return 0;
  };
  const bool YearFirst = strlen(A) == 4;
  tm T{};
  T.tm_year = atoi(YearFirst ? A : C) - 1900;
  T.tm_mon = MonthOf(B) - 1;
  T.tm_mday = atoi(YearFirst ? C : A);
  T.tm_hour = H;
  T.tm_min = M;
  T.tm_sec = Sec;
  if (T.tm_mon < 0 || T.tm_mon > 11 || T.tm_mday < 1 || T.tm_mday > 31 || T.tm_year < 70) return 0;
  return 25569.0 + double(timegm(&T)) / 86400.0;
}

// Blanks and, in a table row, the tags that close one cell and open the
// next (a few at most): what stands between an anchor and its values.
size_t SkipCells(const std::string& S, size_t P) {
  if (P + 1 < S.size() && S[P] == '/' && S[P + 1] == '<') ++P;
  for (int Tags = 0; P < S.size();) {
    if (S[P] == ' ' || S[P] == '\t') {
      ++P;
    } else if (S[P] == '<' && Tags < 8 && P + 1 < S.size() &&
               (S[P + 1] == '/' || isalpha(static_cast<unsigned char>(S[P + 1])))) {
      const size_t Close = S.find('>', P);
      if (Close == std::string::npos) return S.size();
      // Only a cell's tags: an anchor or a line break ends the row's values.
      if (MatchesAt(S, P, "<A") || MatchesAt(S, P, "<BR") || MatchesAt(S, P, "</TR")) return P;
      P = Close + 1;
      ++Tags;
    } else if (S.compare(P, 6, "&nbsp;") == 0) {
      P += 6;
    } else {
      break;
    }
  }
  return P;
}

// A value ends at a blank or at the next tag.
size_t TokenEnd(const std::string& S, size_t P) {
  while (P < S.size() && S[P] != ' ' && S[P] != '<' && S[P] != '\n' && S[P] != '\r' && S[P] != '\t')
    ++P;
  return P;
}

// After an anchor's closing tag an index page writes a size, or a date, a
// time and a size, as plain text or in the cells of a table row.
void ReadSizeAndDate(const std::string& S, size_t P, THtmlLink& L) {
  P = SkipCells(S, P);
  const size_t End = TokenEnd(S, P);
  if (End == P || End >= S.size()) return;
  bool Approx = false;
  int64_t Size = ParseSizeText(S.substr(P, End - P), Approx);
  if (Size == -1) {
    if (S[End] != ' ') return;
    const size_t Second = End + 1;
    const size_t SecondEnd = TokenEnd(S, Second);
    if (SecondEnd == Second || SecondEnd >= S.size()) return;
    const std::string Date = S.substr(P, SecondEnd - P);
    TDateTime T = ParseRFCDate(Date);
    if (T <= 100) T = IndexPageDate(Date);
    if (T <= 100) return;
    L.Time = T;
    const size_t Q = SkipCells(S, SecondEnd);
    if (Q >= S.size() || !isdigit(static_cast<unsigned char>(S[Q]))) return;
    const size_t Run = S.find_first_not_of(".0123456789BGKMk", Q);
    Size = ParseSizeText(S.substr(Q, (Run == std::string::npos ? S.size() : Run) - Q), Approx);
  }
  if (Size != -1) {
    L.Size = Size;
    L.SizeApproximate = Approx;
  }
}

std::vector<std::string> Segments(const std::string& Path) {
  std::vector<std::string> R;
  for (size_t At = 0; At <= Path.size();) {
    const size_t End = std::min(Path.find('/', At), Path.size());
    if (End > At) R.push_back(Path.substr(At, End - At));
    At = End + 1;
  }
  return R;
}

} // namespace

THtmlPage ScanHtmlPage(const std::string& S) {
  THtmlPage Page;
  Page.Html = FindNoCase(S, "<HTML", 0) != std::string::npos ||
              FindNoCase(S, "<A HREF", 0) != std::string::npos ||
              FindNoCase(S, "<IMG", 0) != std::string::npos;
  if (!Page.Html) return Page;
  Page.Index = FindNoCase(S, "<TITLE>INDEX OF /", 0) != std::string::npos;
  size_t P = 0;
  while (P < S.size()) {
    size_t V = 0;
    const size_t K = NextAttribute(S, P, V);
    if (K == std::string::npos) break;
    THtmlLink L;
    L.Anchor = K >= P + 2 && K >= 2 && S[K - 2] == '<' && Upper(S[K - 1]) == 'A';
    size_t End;
    if (V < S.size() && (S[V] == '"' || S[V] == '\'')) {
      End = S.find(S[V], V + 1);
      ++V;
    } else {
      End = V;
      while (End < S.size() && S[End] != '>' && !IsSpace(S[End]))
        ++End;
      if (End >= S.size()) End = std::string::npos;
    }
    if (End == std::string::npos) break;
    for (size_t i = V; i < End; ++i)
      if (static_cast<unsigned char>(S[i]) >= 32) L.Value += S[i];
    const size_t NextTag = S.find('>', End);
    if (L.Value.empty() || L.Value[0] == '#') {
      if (NextTag == std::string::npos) break;
      P = NextTag + 1;
      continue;
    }
    if (L.Anchor) {
      const size_t Close = FindNoCase(S, "/A>", End);
      size_t Other = 0;
      const size_t Another = NextAttribute(S, End, Other);
      if (Close != std::string::npos && (Another == std::string::npos || Another > Close)) {
        P = Close + 3;
        while (P < S.size() && IsSpace(S[P]))
          ++P;
        if (Page.Index && S.size() - P >= 5) ReadSizeAndDate(S, P, L);
      } else {
        P = NextTag == std::string::npos ? S.size() : NextTag + 1;
      }
    } else {
      P = NextTag == std::string::npos ? S.size() : NextTag + 1;
    }
    Page.Links.push_back(std::move(L));
  }
  return Page;
}

int64_t ParseSizeText(const std::string& Text, bool& Approximate) {
  Approximate = false;
  std::string T = TrimAnsi(Text);
  if (T.empty()) return -1;
  if (T.find_first_not_of("0123456789") == std::string::npos && T.size() < 19) return std::stoll(T);
  double Factor = 1;
  switch (Upper(T.back())) {
  case 'K':
    Factor = 1024.0;
    break;
  case 'M':
    Factor = 1048576.0;
    break;
  case 'G':
    Factor = 1073741824.0;
    break;
  case 'T':
    Factor = 1099511627776.0;
    break;
  default:
    break;
  }
  if (Factor > 1) {
    T = TrimAnsi(T.substr(0, T.size() - 1));
    Approximate = true;
  }
  if (T.empty() || T.find_first_not_of("0123456789.,") != std::string::npos ||
      !isdigit(static_cast<unsigned char>(T[0]))) {
    Approximate = false;
    return -1;
  }
  return int64_t(StrToFloatAnySepAnsi(T) * Factor);
}

std::string NormalizeURLPath(const std::string& Path) {
  std::string S = Path;
  for (size_t At; (At = S.find("/./")) != std::string::npos;)
    S.erase(At, 2);
  while (S.size() > 1 && S.compare(S.size() - 2, 2, "/.") == 0)
    S.erase(S.size() - 2);
  while (S.compare(0, 2, "./") == 0)
    S.erase(0, 2);
  // ".." takes the step before it away, where there is one.
  for (size_t At; (At = S.find("/../")) != std::string::npos && At > 0;) {
    const size_t Before = S.rfind('/', At - 1);
    const size_t From = Before == std::string::npos ? 0 : Before;
    if (S.compare(From, At - From, Before == std::string::npos ? ".." : "/..") == 0) break;
    S.erase(From, At + 3 - From);
  }
  return S;
}

bool PercentDecode(const std::string& Text, std::string& Out) {
  Out.clear();
  for (size_t i = 0; i < Text.size(); ++i) {
    if (Text[i] != '%') {
      Out += Text[i];
      continue;
    }
    if (i + 2 >= Text.size()) return false;
    const int H = HexDigitValue(Text[i + 1]), L = HexDigitValue(Text[i + 2]);
    if (H < 0 || L < 0) return false;
    Out += char(H * 16 + L);
    i += 2;
  }
  return true;
}

bool ResolveSiteLink(const std::string& Link, const std::string& Origin,
                     const std::string& PageFolder, const std::string& Base,
                     std::vector<std::string>& Path, bool& Folder) {
  Path.clear();
  std::string L = DecodeHTML(Link, true);
  L = L.substr(0, L.find('#'));
  // A query asks a script, it names no file of the folder.
  if (L.empty() || L.find('?') != std::string::npos) return false;
  if (L.compare(0, 2, "//") == 0) L = Origin.substr(0, Origin.find("//")) + L;
  size_t Scheme = 0;
  while (Scheme < L.size() && (isalnum(static_cast<unsigned char>(L[Scheme])) || L[Scheme] == '+' ||
                               L[Scheme] == '-' || L[Scheme] == '.'))
    ++Scheme;
  if (Scheme > 0 && Scheme < L.size() && L[Scheme] == ':' &&
      isalpha(static_cast<unsigned char>(L[0]))) {
    // Only this side's own server, by the same scheme, host and port.
    const std::string Own = THttpEngine::UrlOrigin(Origin);
    if (Own.empty() || THttpEngine::UrlOrigin(L) != Own) return false;
    const size_t Host = L.find("//");
    if (Host == std::string::npos) return false;
    const size_t PathAt = L.find('/', Host + 2);
    L = PathAt == std::string::npos ? "/" : L.substr(PathAt);
  }
  Folder = L.back() == '/';
  const std::vector<std::string> Top = Segments(Base);
  std::vector<std::string> At = L[0] == '/' ? std::vector<std::string>() : Segments(PageFolder);
  for (const std::string& Seg : Segments(L)) {
    if (Seg == ".") continue;
    if (Seg == "..") {
      if (At.empty()) return false;
      At.pop_back();
      continue;
    }
    std::string Name;
    if (!PercentDecode(Seg, Name) || Name == "." || Name == ".." ||
        Name.find('/') != std::string::npos || Name.find('\0') != std::string::npos)
      return false;
    At.push_back(Name);
  }
  if (At.size() <= Top.size()) return false;
  for (size_t i = 0; i < Top.size(); ++i)
    if (At[i] != Top[i]) return false;
  Path = std::move(At);
  return true;
}

TLinkTarget ResolveFolderLink(const std::string& Link, const std::string& Origin,
                              const std::string& Folder) {
  std::vector<std::string> Path;
  bool Slash = false;
  if (!ResolveSiteLink(Link, Origin, Folder, Folder, Path, Slash)) return {};
  const size_t Depth = Segments(Folder).size();
  TLinkTarget T;
  T.Name = Path[Depth];
  T.Kind = Path.size() > Depth + 1 || Slash ? TLinkTarget::Folder : TLinkTarget::File;
  return T;
}

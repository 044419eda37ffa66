/*
 * Reads a listing line by position: ten mode characters, blanks, a size that may hold commas, a
 * 20-character date and time, then the name. ParseRsyncListLine fills the entry only after these
 * columns have passed, and UnescapedRsyncName turns the rest of the line into the path.
 */
#include "RsyncListLine.h"

#include <ctime>

namespace {

bool Digit(char C) {
  return C >= '0' && C <= '9';
}

bool Octal(char C) {
  return C >= '0' && C <= '7';
}

int Number(const std::string& S, size_t At, size_t N) {
  int V = 0;
  for (size_t K = 0; K < N; ++K)
    V = V * 10 + (S[At + K] - '0');
  return V;
}

} // namespace

// "\#" and three octal digits above 0 are the byte; anything else stays.
std::string UnescapedRsyncName(const std::string& S) {
  std::string R;
  for (size_t I = 0; I < S.size(); ++I) {
    if (S[I] == '\\' && I + 4 < S.size() && S[I + 1] == '#' && Octal(S[I + 2]) && Octal(S[I + 3]) &&
        Octal(S[I + 4])) {
      // "\#134" gives 1*64 + 3*8 + 4 = 92, one byte; "\#777" gives 511 and stays as text.
      const int V = (S[I + 2] - '0') * 64 + (S[I + 3] - '0') * 8 + (S[I + 4] - '0');
      if (V > 0 && V < 256) {
        R += char(V);
        I += 4;
        continue;
      }
    }
    R += S[I];
  }
  return R;
}

bool ParseRsyncListLine(const std::string& Line, TRsyncListEntry& E) {
  // "drwxr-xr-x          4096 2026/12/30 00:37:20 name"
  if (Line.size() < 10 || Line.find_first_not_of("-dlpcbsrwxStTs", 0) < 10) return false;
  size_t I = 10;
  while (I < Line.size() && Line[I] == ' ')
    ++I;
  if (I == 10) return false;
  const size_t SizeStart = I;
  int64_t Size = 0;
  for (; I < Line.size() && (Digit(Line[I]) || Line[I] == ','); ++I)
    if (Line[I] != ',') {
      // Leaves room for the largest next digit, so Size * 10 + 9 cannot overflow.
      if (Size > (INT64_MAX - 9) / 10) return false;
      Size = Size * 10 + (Line[I] - '0');
    }
  // 21 is the blank plus the 20 characters of Shape: this keeps Line[I], Line[D + K] and the later
  // substr in range.
  if (I == SizeStart || I + 21 > Line.size() || Line[I] != ' ') return false;
  const size_t D = I + 1;
  // yyyy/mm/dd hh:mm:ss
  static const char Shape[] = "dddd/dd/dd dd:dd:dd ";
  for (size_t K = 0; K < 20; ++K) {
    const char C = Line[D + K];
    if (Shape[K] == 'd' ? !Digit(C) : C != Shape[K]) return false;
  }
  std::tm T{};
  T.tm_year = Number(Line, D, 4) - 1900;
  T.tm_mon = Number(Line, D + 5, 2) - 1;
  T.tm_mday = Number(Line, D + 8, 2);
  T.tm_hour = Number(Line, D + 11, 2);
  T.tm_min = Number(Line, D + 14, 2);
  T.tm_sec = Number(Line, D + 17, 2);
  // Lets mktime work out whether summer time held on that date.
  T.tm_isdst = -1;
  // rsync shows this machine's local time.
  const time_t Utc = mktime(&T);
  E.Folder = Line[0] == 'd';
  E.Size = Size;
  E.Time = double(Utc) / 86400.0 + 25569.0;
  E.Path = UnescapedRsyncName(Line.substr(D + 20));
  return !E.Path.empty();
}

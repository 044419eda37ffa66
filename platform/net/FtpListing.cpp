/*
 * Turns the raw text of a directory listing into entries, whether the server writes it like Unix
 * ls, DOS, VMS or as MLSD facts. ParseFtpListing cuts the text into lines and, unless MLSD was
 * asked for, gives a line first to the parser of the format seen so far, then to
 * DetectFtpListFormat, which tries the line parsers in turn. A line parser builds its own entry
 * and writes Out only on success, so a failed try leaves nothing behind. State that spans lines,
 * such as the current folder heading or the entry whose name may go on, lives in ParseFtpListing.
 */
#include "FtpListing.h"

#include <array>
#include <cctype>
#include <cstring>

namespace {

struct TToken {
  size_t Begin, End; // End is one past the last byte
};

bool IsBlank(char C) {
  return C == ' ' || C == '\t';
}

// The first Max blank-separated tokens with their positions.
std::vector<TToken> Tokens(std::string_view L, size_t Max) {
  // Scanning stops after Max tokens, so blanks further on stay untouched. Callers take the name
  // from the line itself through End, because joining tokens would lose runs of blanks inside it.
  std::vector<TToken> T;
  size_t i = 0;
  while (T.size() < Max) {
    while (i < L.size() && IsBlank(L[i]))
      ++i;
    if (i >= L.size()) break;
    const size_t B = i;
    while (i < L.size() && !IsBlank(L[i]))
      ++i;
    T.push_back({B, i});
  }
  return T;
}

std::string_view Tok(std::string_view L, const TToken& T) {
  return L.substr(T.Begin, T.End - T.Begin);
}

// An empty string counts as no number, which makes Number and Int refuse a missing field.
bool AllDigits(std::string_view S) {
  if (S.empty()) return false;
  for (char C : S)
    if (!std::isdigit(static_cast<unsigned char>(C))) return false;
  return true;
}

// Nineteen digits is the most that cannot overflow: 9999999999999999999 still fits in 64 unsigned
// bits, while some 20-digit numbers do not. V is left as it was on failure.
bool Number(std::string_view S, uint64_t& V) {
  if (!AllDigits(S) || S.size() > 19) return false;
  V = 0;
  for (char C : S)
    V = V * 10 + static_cast<uint64_t>(C - '0');
  return true;
}

// Returns -1 for anything but one or more digits with a value below 100000, so callers can reject
// a bad field with a range check. "07" gives 7, "7a" gives -1.
int Int(std::string_view S) {
  uint64_t V = 0;
  return Number(S, V) && V < 100000 ? static_cast<int>(V) : -1;
}

// 1..12 for an English month abbreviation (any case), else 0.
int Month(std::string_view S) {
  static const char* Names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                "jul", "aug", "sep", "oct", "nov", "dec"};
  if (S.size() != 3) return 0;
  for (int m = 0; m < 12; ++m) {
    bool Same = true;
    for (int k = 0; k < 3; ++k)
      if (std::tolower(static_cast<unsigned char>(S[k])) != Names[m][k]) Same = false;
    if (Same) return m + 1;
  }
  return 0;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t Y, unsigned M, unsigned D) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at the year's end, where it shifts no later month.
  Y -= M <= 2;
  const int64_t Era = (Y >= 0 ? Y : Y - 399) / 400;
  const unsigned Yoe = static_cast<unsigned>(Y - Era * 400);
  const unsigned Doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  const unsigned Doe = Yoe * 365 + Yoe / 4 - Yoe / 100 + Doy;
  // 146097 is the number of days in 400 years, and 719468 moves day zero to 1970-01-01. For that
  // date Y becomes 1969, Era 4, Yoe 369, Doy 306 and Doe 135080; 584388 + 135080 - 719468 = 0.
  return Era * 146097 + static_cast<int64_t>(Doe) - 719468;
}

// Days are checked against 31 whatever the month; DayInMonth adds the month's real length. The
// lower bounds also turn away the -1 of Int and the 0 of Month.
bool ValidDate(int Y, int M, int D) {
  return Y >= 1601 && Y <= 9999 && M >= 1 && M <= 12 && D >= 1 && D <= 31;
}

// A day that is in its month: "Feb 29" exists in leap years only.
bool DayInMonth(int Y, int M, int D) {
  static const int Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool Leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
  return ValidDate(Y, M, D) && D <= Days[M - 1] + (M == 2 && Leap ? 1 : 0);
}

int64_t Seconds(int Y, int M, int D, int H, int Mi, int S) {
  return DaysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D)) * 86400 + H * 3600 +
         Mi * 60 + S;
}

// "HH:MM" or "HH:MM:SS".
bool ClockTime(std::string_view S, int& H, int& Mi, int& Sec, bool& WithSeconds) {
  if (S.size() != 5 && S.size() != 8) return false;
  if (S[2] != ':' || (S.size() == 8 && S[5] != ':')) return false;
  H = Int(S.substr(0, 2));
  Mi = Int(S.substr(3, 2));
  Sec = S.size() == 8 ? Int(S.substr(6, 2)) : 0;
  WithSeconds = S.size() == 8;
  // Second 60 is let through for a leap second. A field that is not two digits came back from Int
  // as -1 and fails here.
  return H >= 0 && H < 24 && Mi >= 0 && Mi < 60 && Sec >= 0 && Sec < 61;
}

int CivilYear(time_t Now) {
  const int64_t Days = static_cast<int64_t>(Now) / 86400;
  // The inverse of DaysFromCivil, year only.
  const int64_t Z = Days + 719468;
  const int64_t Era = (Z >= 0 ? Z : Z - 146096) / 146097;
  const unsigned Doe = static_cast<unsigned>(Z - Era * 146097);
  const unsigned Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;
  const unsigned Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);
  const unsigned Mp = (5 * Doy + 2) / 153;
  const unsigned M = Mp < 10 ? Mp + 3 : Mp - 9;
  // Yoe counts from March, so a day in January or February gets one added to return to the
  // calendar year.
  return static_cast<int>(Yoe + Era * 400 + (M <= 2));
}

// Reads a type letter and nine permission letters into mode bits. A letter out of its place fails
// the whole token, which is how lines of other formats are told from ls lines.
bool UnixPermissions(std::string_view P, uint32_t& Mode) {
  if (P.size() < 10 || !std::strchr("-dlbcpsDn", P[0])) return false;
  static const char Expect[] = "rwxrwxrwx";
  Mode = 0;
  for (int i = 0; i < 9; ++i) {
    const char C = P[1 + i];
    const uint32_t Bit = 1u << (8 - i);
    if (C == Expect[i])
      Mode |= Bit;
    else if (C == '-') {
    } else if ((i == 2 || i == 5) && (C == 's' || C == 'S')) {
      // Lower-case s means the special bit with execute, upper-case S the special bit alone.
      // "-rwsr-xr-x" gives 04755, and "-rwSr-xr-x" gives 04655.
      Mode |= (i == 2 ? 04000u : 02000u) | (C == 's' ? Bit : 0);
    } else if (i == 8 && (C == 't' || C == 'T')) {
      Mode |= 01000u | (C == 't' ? Bit : 0);
    } else {
      return false;
    }
  }
  // One mark after the nine letters, for an access list or extended attributes, does not change
  // the mode.
  return P.size() == 10 || std::strchr("+@.", P[10]);
}

} // namespace

// Reads "YYYYMMDDHHMMSS" with an optional fraction. Secs and Precision are already set when a
// malformed fraction makes it return false, so a caller must not use them after a failure.
bool ParseFtpTimestamp(std::string_view T, int64_t& Secs, uint32_t& Hundreds,
                       TFtpTimePrecision& Precision) {
  if (T.size() < 14 || !AllDigits(T.substr(0, 14))) return false;
  const int Y = Int(T.substr(0, 4)), M = Int(T.substr(4, 2)), D = Int(T.substr(6, 2));
  const int H = Int(T.substr(8, 2)), Mi = Int(T.substr(10, 2)), S = Int(T.substr(12, 2));
  if (!ValidDate(Y, M, D) || H > 23 || Mi > 59 || S > 60) return false;
  Secs = Seconds(Y, M, D, H, Mi, S);
  Hundreds = 0;
  Precision = TFtpTimePrecision::Second;
  if (T.size() > 14) {
    if (T[14] != '.' || T.size() == 15 || !AllDigits(T.substr(15))) return false;
    const std::string_view F = T.substr(15);
    uint32_t Scale = 1000000;
    // The fraction is counted in units of 100 ns: ".25" adds 2 * 1000000 and 5 * 100000, giving
    // 2500000. Digits past the seventh are too fine for the unit and are dropped.
    for (size_t i = 0; i < F.size() && i < 7; ++i, Scale /= 10)
      Hundreds += static_cast<uint32_t>(F[i] - '0') * Scale;
    Precision = TFtpTimePrecision::Fraction;
  }
  return true;
}

namespace {

// The rest of a Unix line whose date begins at token Date.
bool ParseUnixFrom(std::string_view L, const std::vector<TToken>& T, size_t Date, bool Iso,
                   time_t Now, TFtpListEntry E, TFtpListEntry& Out) {
  uint64_t Size = 0;
  // The caller starts its search at token 2, so a token before the date exists. Requiring a number
  // here also weeds out a date found in the wrong place.
  const std::string_view SizeText = Tok(L, T[Date - 1]);
  // A device line shows major and minor numbers where the size would be, so the token before the
  // date is not taken as a size.
  const bool Device = E.Mode && (L[0] == 'b' || L[0] == 'c');
  if (!Number(SizeText, Size) && !Device) return false;
  E.Size = Size;
  E.HasSize = !Device;
  // Owner and group: the tokens between the link count and the size.
  if (Date - 1 >= 3) E.Owner = std::string(Tok(L, T[2]));
  if (Date - 1 >= 4) E.Group = std::string(Tok(L, T[3]));
  size_t Last = 0; // the token the name follows
  int64_t ZoneSeconds = 0;
  int Y = 0, Mo = 0, D = 0, H = 0, Mi = 0, S = 0;
  bool WithSeconds = false;
  if (Iso) {
    const std::string_view Dt = Tok(L, T[Date]);
    Y = Int(Dt.substr(0, 4));
    Mo = Int(Dt.substr(5, 2));
    D = Int(Dt.substr(8, 2));
    std::string_view Clock = Tok(L, T[Date + 1]);
    std::string_view Frac;
    // Nine digits of fraction may follow the seconds, as in "10:33:12.123456789". ClockTime takes
    // exact lengths, so the fraction is cut off first.
    if (Clock.size() > 9 && Clock[8] == '.') {
      Frac = Clock.substr(9);
      Clock = Clock.substr(0, 8);
    }
    if (!ClockTime(Clock, H, Mi, S, WithSeconds)) return false;
    Last = Date + 1;
    // "--full-iso" adds a zone offset token: the time is known in UTC then.
    if (Last + 1 < T.size()) {
      // An offset is accepted only after a fraction; in the shorter ISO form a token such as
      // "+0200" is the file's name. With the fraction, 12:00 at +0200 has 7200 seconds subtracted
      // below and becomes 10:00 UTC.
      const std::string_view Z = Tok(L, T[Last + 1]);
      if (Z.size() == 5 && (Z[0] == '+' || Z[0] == '-') && AllDigits(Z.substr(1)) &&
          !Frac.empty() && Int(Z.substr(1, 2)) <= 23 && Int(Z.substr(3, 2)) <= 59) {
        ++Last;
        const int64_t Minutes = Int(Z.substr(1, 2)) * 60 + Int(Z.substr(3, 2));
        ZoneSeconds = (Z[0] == '+' ? 1 : -1) * Minutes * 60;
        E.TimeIsUtc = true;
      }
    }
    E.Precision = WithSeconds ? TFtpTimePrecision::Second : TFtpTimePrecision::Minute;
    if (!Frac.empty() && AllDigits(Frac)) {
      uint32_t Scale = 1000000;
      for (size_t i = 0; i < Frac.size() && i < 7; ++i, Scale /= 10)
        E.Time100ns += static_cast<uint32_t>(Frac[i] - '0') * Scale;
      E.Precision = TFtpTimePrecision::Fraction;
    }
  } else {
    Mo = Month(Tok(L, T[Date]));
    D = Int(Tok(L, T[Date + 1]));
    const std::string_view Third = Tok(L, T[Date + 2]);
    Last = Date + 2;
    // A four-digit token after the clock is taken as the year only when the clock has seconds.
    // After plain "10:33" it is the start of the name, as for a file called "2020".
    if (ClockTime(Third, H, Mi, S, WithSeconds)) {
      // "Mar 12 10:33:12 2020": the long time format carries the year too.
      if (WithSeconds && Last + 1 < T.size() && Tok(L, T[Last + 1]).size() == 4 &&
          AllDigits(Tok(L, T[Last + 1]))) {
        Y = Int(Tok(L, T[Last + 1]));
        ++Last;
        E.Precision = TFtpTimePrecision::Second;
      } else {
        // Six-month rule: a time without a year lies in the last months,
        // so the latest year that puts it at most two days ahead of now (a
        // server's zone may be ahead of ours; "Jan  1" read on 31 December
        // is next year's). Feb 29 takes the last leap year.
        const int Year = CivilYear(Now);
        // Zero stands for "no year found yet" and ends the search once replaced. Going back eight
        // years is enough for Feb 29 even across a century without a leap day, such as 2096 to
        // 2104.
        Y = 0;
        for (int C = Year + 1; C >= Year - 8 && !Y; --C)
          if (DayInMonth(C, Mo, D) &&
              Seconds(C, Mo, D, H, Mi, S) <= static_cast<int64_t>(Now) + 2 * 86400)
            Y = C;
        if (!Y) return false;
        E.Precision = TFtpTimePrecision::Minute;
      }
    } else if (Third.size() == 4 && AllDigits(Third)) {
      Y = Int(Third);
      E.Precision = TFtpTimePrecision::Day;
    } else {
      return false;
    }
  }
  if (!ValidDate(Y, Mo, D)) return false;
  E.Time = Seconds(Y, Mo, D, H, Mi, S) - ZoneSeconds;
  // Exactly one blank separates the time from the name: further blanks
  // belong to the name.
  const size_t NameAt = T[Last].End + 1;
  if (NameAt >= L.size()) return false;
  E.Name = std::string(L.substr(NameAt));
  switch (L[0]) {
  case 'd':
    E.Type = TFtpEntryType::Folder;
    break;
  case '-':
    E.Type = TFtpEntryType::File;
    break;
  case 'l': {
    E.Type = TFtpEntryType::Link;
    // The first arrow splits name from target. A link shown without one keeps its whole text as
    // the name.
    const size_t Arrow = E.Name.find(" -> ");
    if (Arrow != std::string::npos) {
      E.LinkTarget = E.Name.substr(Arrow + 4);
      E.Name.resize(Arrow);
    }
    break;
  }
  default:
    E.Type = TFtpEntryType::Other;
  }
  Out = std::move(E);
  return true;
}

} // namespace

bool ParseUnixListLine(std::string_view L, time_t Now, TFtpListEntry& Out) {
  // Ten tokens reach the furthest field read: on a device line the date can start at index 6,
  // which puts the day at 7, the clock at 8 and a year at 9.
  const std::vector<TToken> T = Tokens(L, 10);
  if (T.size() < 6) return false;
  TFtpListEntry E;
  if (!UnixPermissions(Tok(L, T[0]), E.Mode)) return false;
  E.HasMode = true;
  // The date follows the size: a month name and a day (then a time or a
  // year), or an ISO date. An owner or group may look like one, so every
  // place is tried until the rest of the line reads.
  for (size_t i = 2; i + 1 < T.size() && i <= 6; ++i) {
    const std::string_view D = Tok(L, T[i]);
    const int Day = Int(Tok(L, T[i + 1]));
    if (Month(D) && Day >= 1 && Day <= 31 && i + 2 < T.size() &&
        ParseUnixFrom(L, T, i, false, Now, E, Out))
      return true;
    if (D.size() == 10 && D[4] == '-' && D[7] == '-' && AllDigits(D.substr(0, 4)) &&
        ParseUnixFrom(L, T, i, true, Now, E, Out))
      return true;
  }
  return false;
}

bool ParseDosListLine(std::string_view L, TFtpListEntry& Out) {
  const std::vector<TToken> T = Tokens(L, 3);
  if (T.size() < 3) return false;
  const std::string_view Dt = Tok(L, T[0]);
  if ((Dt.size() != 8 && Dt.size() != 10) || Dt[2] != '-' || Dt[5] != '-') return false;
  const int Mo = Int(Dt.substr(0, 2)), D = Int(Dt.substr(3, 2));
  int Y = Int(Dt.substr(6));
  // This has to come before the century is added: an unreadable year is -1 and would turn into
  // 1999.
  if (Mo < 0 || D < 0 || Y < 0) return false;
  // Two-digit years below 70 are put in the 2000s, the others in the 1900s: 69 is 2069 and 70 is
  // 1970.
  if (Dt.size() == 8) Y += Y < 70 ? 2000 : 1900;
  std::string_view Clock = Tok(L, T[1]);
  bool Pm = false, Am = false;
  if (Clock.size() == 7) {
    Pm = Clock[5] == 'P' || Clock[5] == 'p';
    Am = Clock[5] == 'A' || Clock[5] == 'a';
    if (!Pm && !Am) return false;
    Clock = Clock.substr(0, 5);
  }
  int H = 0, Mi = 0, S = 0;
  bool WithSeconds = false;
  if (!ClockTime(Clock, H, Mi, S, WithSeconds) || WithSeconds) return false;
  if (Am || Pm) {
    if (H < 1 || H > 12) return false;
    // The remainder maps 12 to 0 before the afternoon is added: 12:30AM is 0:30, 12:30PM is 12:30
    // and 03:04PM is 15:04.
    H = H % 12 + (Pm ? 12 : 0);
  }
  if (!ValidDate(Y, Mo, D)) return false;
  TFtpListEntry E;
  E.Time = Seconds(Y, Mo, D, H, Mi, 0);
  E.Precision = TFtpTimePrecision::Minute;
  const std::string_view Kind = Tok(L, T[2]);
  size_t NameAt = T[2].End;
  if (Kind == "<DIR>") {
    E.Type = TFtpEntryType::Folder;
    // The folder mark is padded to a fixed column; blanks past it are the name's.
    for (int i = 0; i < 10 && NameAt < L.size() && L[NameAt] == ' '; ++i)
      ++NameAt;
  } else {
    // Commas and dots are taken as thousands separators, so "1.234.567" reads as 1234567. Exactly
    // one blank after the size is skipped, leaving further ones to the name.
    std::string Digits;
    for (char C : Kind)
      if (C != ',' && C != '.') Digits += C;
    if (!Number(Digits, E.Size)) return false;
    E.HasSize = true;
    ++NameAt;
  }
  if (NameAt >= L.size()) return false;
  E.Name = std::string(L.substr(NameAt));
  Out = std::move(E);
  return true;
}

// Expects "NAME.EXT;version blocks day-month-year [time]". The numeric version after the last
// semicolon is what identifies the format, and it is dropped from the name.
bool ParseVmsListLine(std::string_view L, TFtpListEntry& Out) {
  const std::vector<TToken> T = Tokens(L, 4);
  if (T.size() < 3) return false;
  std::string Name(Tok(L, T[0]));
  const size_t Semi = Name.rfind(';');
  if (Semi == std::string::npos || Semi == 0 || !AllDigits(std::string_view(Name).substr(Semi + 1)))
    return false;
  TFtpListEntry E;
  Name.resize(Semi);
  // Used blocks, "used/allocated": the byte size is not exact.
  const std::string_view Blocks = Tok(L, T[1]);
  uint64_t Used = 0;
  // Without a slash, find returns npos and the whole token is read as the used blocks. "3/6" gives
  // 3 blocks, or 1536 bytes.
  if (!Number(Blocks.substr(0, Blocks.find('/')), Used)) return false;
  E.Size = Used * 512;
  const std::string_view Dt = Tok(L, T[2]);
  const size_t D1 = Dt.find('-'), D2 = Dt.rfind('-');
  if (D1 == std::string_view::npos || D2 == D1) return false;
  const int D = Int(Dt.substr(0, D1)), Mo = Month(Dt.substr(D1 + 1, D2 - D1 - 1));
  const int Y = Int(Dt.substr(D2 + 1));
  if (!ValidDate(Y, Mo, D)) return false;
  int H = 0, Mi = 0, S = 0;
  bool WithSeconds = false;
  E.Precision = TFtpTimePrecision::Day;
  if (T.size() > 3) {
    std::string_view Clock = Tok(L, T[3]);
    // Hundredths, as in "10:33:12.45", are cut because ClockTime accepts five or eight characters.
    // The time is optional here: without a fourth token the precision stays at a day.
    if (Clock.size() > 8 && Clock[8] == '.') Clock = Clock.substr(0, 8);
    if (ClockTime(Clock, H, Mi, S, WithSeconds))
      E.Precision = WithSeconds ? TFtpTimePrecision::Second : TFtpTimePrecision::Minute;
  }
  E.Time = Seconds(Y, Mo, D, H, Mi, S);
  // A folder is a file of type .DIR, and its entry carries the bare name. The length test keeps a
  // file named just ".DIR" from ending up with an empty name.
  if (Name.size() > 4 && Name.compare(Name.size() - 4, 4, ".DIR") == 0) {
    E.Type = TFtpEntryType::Folder;
    Name.resize(Name.size() - 4);
  }
  E.Name = std::move(Name);
  Out = std::move(E);
  return true;
}

bool ParseMlsxLine(std::string_view L, TFtpListEntry& Out) {
  // The first blank ends the facts, and everything after it is the name, further blanks included.
  // A line that starts with a blank has empty facts and is refused below.
  const size_t Space = L.find(' ');
  if (Space == std::string_view::npos || Space + 1 >= L.size()) return false;
  std::string_view Facts = L.substr(0, Space);
  if (Facts.find('=') == std::string_view::npos) return false;
  TFtpListEntry E;
  E.Name = std::string(L.substr(Space + 1));
  E.TimeIsUtc = true;
  bool Typed = false;
  while (!Facts.empty()) {
    const size_t Semi = Facts.find(';');
    const std::string_view F = Facts.substr(0, Semi);
    Facts = Semi == std::string_view::npos ? std::string_view() : Facts.substr(Semi + 1);
    const size_t Eq = F.find('=');
    // The facts usually end in a semicolon and may hold unknown pieces; one without "=" is passed
    // over rather than failing the line.
    if (Eq == std::string_view::npos) continue;
    std::string Key(F.substr(0, Eq));
    for (char& C : Key)
      C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    std::string Value(F.substr(Eq + 1));
    // The lower-case copy is for comparing only; link targets and owner names are taken from
    // Value, where case matters.
    std::string Lower = Value;
    for (char& C : Lower)
      C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    if (Key == "type") {
      Typed = true;
      if (Lower == "file")
        E.Type = TFtpEntryType::File;
      else if (Lower == "dir")
        E.Type = TFtpEntryType::Folder;
      else if (Lower == "cdir" || Lower == "pdir") {
        E.Type = TFtpEntryType::Folder;
        // The listed folder and its parent may come with a full path as name. Renaming them lets
        // ParseFtpListing recognise them as it does in the other formats.
        E.Name = Lower == "cdir" ? "." : "..";
      } else if (Lower.rfind("os.unix=slink", 0) == 0 || Lower.rfind("os.unix=symlink", 0) == 0) {
        E.Type = TFtpEntryType::Link;
        const size_t Colon = Value.find(':');
        if (Colon != std::string::npos) E.LinkTarget = Value.substr(Colon + 1);
      } else
        E.Type = TFtpEntryType::Other;
    } else if (Key == "size") {
      E.HasSize = Number(Value, E.Size);
    } else if (Key == "modify") {
      // A bad fraction fails after the time and precision were already set, so the precision is
      // put back to None to mark the time as unknown.
      if (!ParseFtpTimestamp(Value, E.Time, E.Time100ns, E.Precision))
        E.Precision = TFtpTimePrecision::None;
    } else if (Key == "unix.mode") {
      uint32_t M = 0;
      bool Ok = !Value.empty();
      for (char C : Value) {
        if (C < '0' || C > '7')
          Ok = false;
        else
          M = M * 8 + static_cast<uint32_t>(C - '0');
      }
      if (Ok) {
        // The mask drops file-type bits: octal 100644 becomes 0644.
        E.Mode = M & 07777;
        E.HasMode = true;
      }
    } else if (Key == "unix.owner" || Key == "unix.uid") {
      // A name wins over a numeric id whichever comes first: it replaces an id already stored, and
      // an id fills the field only while it is empty.
      if (E.Owner.empty() || Key == "unix.owner") E.Owner = Value;
    } else if (Key == "unix.group" || Key == "unix.gid") {
      if (E.Group.empty() || Key == "unix.group") E.Group = Value;
    }
  }
  // The type fact is required, so a line of another kind whose first word happens to hold "=" is
  // not taken for facts.
  if (!Typed) return false;
  Out = std::move(E);
  return true;
}

// Returns the format of the first parser that reads the line. The clock passed is 0, so a guessed
// year is meaningless here and the entry is thrown away; ParseFtpListing parses the line again
// with the real time.
TFtpListFormat DetectFtpListFormat(std::string_view L) {
  TFtpListEntry E;
  if (ParseUnixListLine(L, 0, E)) return TFtpListFormat::Unix;
  if (ParseDosListLine(L, E)) return TFtpListFormat::Dos;
  if (ParseVmsListLine(L, E)) return TFtpListFormat::Vms;
  if (ParseMlsxLine(L, E)) return TFtpListFormat::Mlsd;
  return TFtpListFormat::Unknown;
}

namespace {

bool ParseAs(TFtpListFormat F, std::string_view L, time_t Now, TFtpListEntry& E) {
  switch (F) {
  case TFtpListFormat::Unix:
    return ParseUnixListLine(L, Now, E);
  case TFtpListFormat::Dos:
    return ParseDosListLine(L, E);
  case TFtpListFormat::Vms:
    return ParseVmsListLine(L, E);
  case TFtpListFormat::Mlsd:
    return ParseMlsxLine(L, E);
  default:
    return false;
  }
}

// "Directory DISK$USER:[NAME]" and "Total of 3 files, 12/48 blocks." of VMS,
// "total 12" of ls.
bool IsListingChatter(std::string_view L) {
  return L.rfind("total ", 0) == 0 || L.rfind("Total of ", 0) == 0 ||
         L.rfind("Grand total of ", 0) == 0 || L.rfind("Directory ", 0) == 0;
}

} // namespace

TFtpListing ParseFtpListing(std::string_view Text, bool Mlsd, time_t Now, bool FromShell) {
  TFtpListing R;
  std::vector<std::string_view> Lines;
  // Whether each line ended in "\r\n": in a listing of such lines, one that
  // ends in a bare "\n" broke inside a name.
  std::vector<bool> Crlf;
  bool AnyCrlf = false;
  for (size_t At = 0; At < Text.size();) {
    size_t Nl = Text.find('\n', At);
    // A last line without a line end runs to the end of the text; At then passes the size and ends
    // the loop.
    if (Nl == std::string_view::npos) Nl = Text.size();
    std::string_view L = Text.substr(At, Nl - At);
    const bool Cr = !L.empty() && L.back() == '\r';
    if (Cr) L.remove_suffix(1);
    Lines.push_back(L);
    Crlf.push_back(Cr);
    AnyCrlf = AnyCrlf || Cr;
    At = Nl + 1;
  }
  if (Mlsd) R.Format = TFtpListFormat::Mlsd;
  std::string Folder;
  bool InBlock = false;
  size_t BlockStart = 0;
  size_t Real = 0; // entries other than "." and ".."
  auto EndBlock = [&]() {
    // A heading with no entry at all under it, not even "." or "..", is reported as a folder whose
    // content was not shown. This waits until some real entry has been read.
    if (InBlock && R.Entries.size() == BlockStart && Real > 0) R.MissedFolders.push_back(Folder);
  };
  std::string Joined;
  // The entry of the line before, while the next line may go on with its
  // name (an index: the entries grow).
  constexpr size_t NoEntry = size_t(-1);
  size_t Before = NoEntry;
  auto GoOn = [&](size_t Entry, std::string_view L) {
    R.Entries[Entry].Name += '\n';
    R.Entries[Entry].Name += L;
    R.Entries[Entry].NameOverLines = true;
  };
  for (size_t i = 0; i < Lines.size(); ++i) {
    std::string_view L = Lines[i];
    // Before is set only after an entry, so i - 1 is valid. This comes ahead of the tests for
    // empty and chatter lines because a broken name may hold either. Before stays set, so a name
    // with several breaks is gathered until a line ends in "\r\n".
    if (Before != NoEntry && !Mlsd && AnyCrlf && !Crlf[i - 1]) {
      GoOn(Before, L);
      continue;
    }
    // Before is cleared for every line that gets this far, and Last keeps its value for the check
    // at the end of the loop. An empty line, a heading or chatter therefore stops the joining of
    // names.
    const size_t Last = Before;
    Before = NoEntry;
    if (L.empty()) continue;
    if (!Mlsd && IsListingChatter(L)) continue;
    TFtpListEntry E;
    // A long VMS name stands alone, its facts on the next line.
    if (!Mlsd && R.Format != TFtpListFormat::Unix && L.find(' ') == std::string_view::npos &&
        L.find(';') != std::string_view::npos && i + 1 < Lines.size() && !Lines[i + 1].empty() &&
        IsBlank(Lines[i + 1][0])) {
      Joined = std::string(L) + std::string(Lines[i + 1]);
      if (ParseVmsListLine(Joined, E)) {
        R.Format = TFtpListFormat::Vms;
        R.Entries.push_back(std::move(E));
        ++Real;
        // The facts line has been used up with the name, so it must not be parsed again by itself.
        ++i;
        continue;
      }
    }
    bool Parsed = Mlsd ? ParseMlsxLine(L, E) : ParseAs(R.Format, L, Now, E);
    if (!Parsed && !Mlsd) {
      // A line the current format cannot read may be in another one. It is accepted, but R.Format
      // keeps the first format found.
      const TFtpListFormat F = DetectFtpListFormat(L);
      if (F != TFtpListFormat::Unknown && ParseAs(F, L, Now, E)) {
        if (R.Format == TFtpListFormat::Unknown) R.Format = F;
        Parsed = true;
      }
    }
    if (Parsed) {
      E.Folder = Folder;
      if (E.Name != "." && E.Name != "..") ++Real;
      R.Entries.push_back(std::move(E));
      Before = R.Entries.size() - 1;
      continue;
    }
    // "./sub/dir:" opens a block of a recursive listing.
    if (!Mlsd && L.back() == ':') {
      // The block before is closed while Folder still holds its name and BlockStart its first
      // index; both are overwritten just below.
      EndBlock();
      std::string_view H = L.substr(0, L.size() - 1);
      if (H.rfind("./", 0) == 0) H.remove_prefix(2);
      if (H == ".") H = {};
      Folder = std::string(H);
      InBlock = true;
      BlockStart = R.Entries.size();
      continue;
    }
    // A line no parser reads right after an entry of ls goes on with its
    // name (its bare "\n" lines show no other sign of the break).
    if (Last != NoEntry && FromShell && !Mlsd && !AnyCrlf) {
      GoOn(Last, L);
      // The entry stays open, so a name broken over three or more lines is put together piece by
      // piece.
      Before = Last;
      continue;
    }
    R.Unparsed.emplace_back(L);
  }
  // No heading follows the last block, so it is checked here.
  EndBlock();
  return R;
}

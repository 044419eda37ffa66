/*
 * Writes and reads a profile's settings as one byte string in which each setting sits at a fixed
 * 1-based position. The writer starts from blanks and sends each cell through Put, which advances
 * a running position; a clamped value goes to Clamped, which hands it to the thread's current
 * TOptionsCellCheck or logs it. The reader expects a string lengthened by PadOptionsString and
 * falls back to defaults for cells it cannot use. The free functions further down pick single
 * cells from an unpadded string, where the byte at OptionsVersionPos decides how several cells are
 * understood.
 */
#include "SyncProfileOptions.h"

#include <bit>
#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "Basics.h"
#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVFilenameTools.h"
#include "QVScrambler.h"
#include "QVUtils.h"
#include "QVUtilsDates.h"
#include "SyncFileStuffTexts.h"
#include "SyncProfileBaseClass.h"
#include "SyncProfileEvents.h"
#include "SyncProfileSchedule.h"

void LogProfileStoreProblem(const UnicodeString& ProfileName, const UnicodeString& Text) {
  const UnicodeString Line = U("Profile \"") + ProfileName + U("\": ") + Text;
  ConsoleMessage(Line);
  TimerLogLine(Line);
}

namespace {

UnicodeString Quoted(const AnsiString& A) {
  return U("\"") + UTF8DecodeLenient(A) + U("\"");
}

// N up to 18 fits an int64_t; Decimal therefore handles widths of 19 and more without calling
// this. Zero or a negative N gives 1.
int64_t Pow10(int N) {
  int64_t R = 1;
  for (int i = 0; i < N; ++i)
    R *= 10;
  return R;
}

bool IsBlankOrControl(char C) {
  // The cast matters where char is signed: bytes from 128 up would compare as negative and be
  // trimmed as if they were blanks.
  return static_cast<uint8_t>(C) <= 32;
}

AnsiString TrimControls(const AnsiString& A) {
  size_t b = 0, e = A.size();
  while (b < e && IsBlankOrControl(A[b]))
    ++b;
  while (e > b && IsBlankOrControl(A[e - 1]))
    --e;
  return A.substr(b, e - b);
}

// Width counts bytes, not characters, so a cut can fall inside a multi-byte UTF-8 character.
AnsiString FitWidth(const AnsiString& A, int Width) {
  AnsiString R = A.substr(0, static_cast<size_t>(Width));
  R.resize(static_cast<size_t>(Width), ' ');
  return R;
}

} // namespace

// The side of the square is the whole root plus one, even for a perfect square: W = 20 gives 5 * 5
// = 25, and W = 16 also gives 25.
int ScrambledWidth(int W) {
  const int r = static_cast<int>(std::sqrt(static_cast<double>(W)));
  return (r + 1) * (r + 1);
}

// ---------------------------------------------------------------------------
// Writer

TOptionsWriter::TOptionsWriter(const UnicodeString& ProfileName)
    : Profile(ProfileName), S(OptionsStringLength, ' ') {}

// Positions jumped over keep the blanks the string was created with; going back overwrites cells
// already written.
void TOptionsWriter::SetPos(int32_t NewPos) {
  P = NewPos;
}

// Guards the layout between groups of cells: a cell written with the wrong width shows up here,
// for instance as "p=1005<>1006", before the shifted string can be used.
void TOptionsWriter::Expect(int32_t Expected) const {
  if (P != Expected) throw Exception(U("p=") + IntToStr(P) + U("<>") + IntToStr(Expected));
}

void TOptionsWriter::Put(const AnsiString& Cell) {
  for (size_t i = 0; i < Cell.size(); ++i) {
    const size_t At = static_cast<size_t>(P - 1) + i;
    // Bytes beyond the end are dropped, but P still moves on by the full cell, so a later Expect
    // compares against the true running position.
    if (At < S.size()) S[At] = Cell[i];
  }
  P += static_cast<int32_t>(Cell.size());
}

namespace {
// Innermost living check of this thread. FOuter links each check to the one before it, so nested
// checks form a stack.
thread_local TOptionsCellCheck* CellCheck = nullptr;
} // namespace

TOptionsCellCheck::TOptionsCellCheck() : FOuter(CellCheck) {
  CellCheck = this;
}

// Restores the enclosing check, so checks must be destroyed in reverse order of creation and on
// the thread that created them.
TOptionsCellCheck::~TOptionsCellCheck() {
  CellCheck = FOuter;
}

// Reports the misfit but does not stop the write: the caller still puts the clamped value. Callers
// must call this before Put, because P is logged as the start of the cell.
void TOptionsWriter::Clamped(const char* Setting, const UnicodeString& From,
                             const UnicodeString& To) {
  // With nested checks only the innermost one receives the misfit, and nothing is logged.
  if (CellCheck)
    return CellCheck->Add(
        U(Setting) + U("=") + From +
        U(" does not fit its place in the stored profile (it would be stored as ") + To + U(")"));
  LogProfileStoreProblem(Profile, U("setting ") + U(Setting) + U(" value ") + From +
                                      U(" does not fit its cell at position ") + IntToStr(P) +
                                      U(", stored as ") + To);
}

void TOptionsWriter::Flag(bool B) {
  Put(B ? "Y" : "N");
}

void TOptionsWriter::Char(char C) {
  Put(AnsiString(1, C));
}

void TOptionsWriter::Offset(const char* Setting, int64_t V, int Base, int64_t Min, int64_t Max) {
  // INT64_MIN stands for "no limit given". The limit then is what one byte can hold above Base:
  // with Base 32 it is 223, so a V of 300 is stored as 32 + 223 = 255.
  if (Max == INT64_MIN) Max = 255 - Base;
  const int64_t W = std::clamp(V, Min, Max);
  if (W != V) Clamped(Setting, IntToStr(V), IntToStr(W));
  Put(AnsiString(1, static_cast<char>(Base + W)));
}

void TOptionsWriter::Bits(const char* Setting, int Base, uint32_t B) {
  uint32_t W = B & 0xFF;
  // With Base 32 and B = 255 the sum 287 exceeds a byte, so bit 7 is dropped and 127 is stored as
  // 159. A value of 223 still fits and keeps all its bits. Bits above the low eight are already
  // gone at this point and are reported too.
  for (int Bit = 7; Bit >= 0 && Base + static_cast<int64_t>(W) > 255; --Bit)
    W &= ~(1u << Bit);
  if (W != B)
    Clamped(Setting, IntToStr(static_cast<int64_t>(B)), IntToStr(static_cast<int64_t>(W)));
  Put(AnsiString(1, static_cast<char>(Base + W)));
}

void TOptionsWriter::Base224(const char* Setting, int64_t V, int Width) {
  int64_t Max = 1;
  bool Big = false;
  for (int i = 0; i < Width; ++i) {
    // Tests before multiplying, since signed overflow is undefined. 224^8 still fits an int64_t,
    // so the limit becomes INT64_MAX from nine digits on. Three digits reach 11239423.
    if (Max > INT64_MAX / 224) {
      Big = true;
      break;
    }
    Max *= 224;
  }
  const int64_t Top = Big ? INT64_MAX : Max - 1;
  int64_t W = V < 0 ? 0 : (V > Top ? Top : V);
  if (W != V) Clamped(Setting, IntToStr(V), IntToStr(W));
  Put(IntToBase224CharsN(W, Width));
}

void TOptionsWriter::Decimal(const char* Setting, int64_t V, int Width) {
  const int64_t Max = Width >= 19 ? INT64_MAX : Pow10(Width) - 1;
  // The minus sign takes one place, so the range is lopsided: a width of 4 holds -999 to 9999.
  // Below a width of 19 this also keeps the blank count further down from going negative.
  const int64_t Min = Width >= 19 ? INT64_MIN : -(Pow10(Width - 1) - 1);
  const int64_t W = V > Max ? Max : (V < Min ? Min : V);
  if (W != V) Clamped(Setting, IntToStr(V), IntToStr(W));
  AnsiString T = UTF8Encode(IntToStr(W));
  Put(AnsiString(static_cast<size_t>(Width) - T.size(), ' ') + T);
}

void TOptionsWriter::Real(const char* Setting, double V, int Width, int Decimals) {
  // NaN and infinities have no fixed text and are stored as 0. They also differ from W afterwards,
  // so they are reported like any other clamped value.
  double W = std::isfinite(V) ? V : 0;
  // The largest magnitude whose fixed text fits the width.
  const int IntDigits = Width - Decimals - (Decimals > 0 ? 1 : 0);
  // Width 8 with 2 decimals leaves 5 integer digits after the separator, so Max is 99999.99; the
  // sign costs a digit, so Min is -9999.99.
  const double Max = static_cast<double>(Pow10(IntDigits)) - std::pow(10.0, -Decimals);
  const double Min = -(static_cast<double>(Pow10(IntDigits - 1)) - std::pow(10.0, -Decimals));
  if (W > Max) W = Max;
  if (W < Min) W = Min;
  AnsiString T =
      FloatToStrFixedAnsi(W, static_cast<uint16_t>(Width), static_cast<uint16_t>(Decimals));
  if (W != V)
    Clamped(Setting, UTF8DecodeLenient(FloatToStrFixedAnsi(V, 0, Decimals)),
            UTF8DecodeLenient(TrimControls(T)));
  Put(FitWidth(T.size() > static_cast<size_t>(Width) ? T.substr(0, Width) : T, Width));
}

// Cuts without a report, unlike the overload that takes a setting name.
void TOptionsWriter::Text(const AnsiString& T, int Width) {
  Put(FitWidth(T, Width));
}

void TOptionsWriter::Text(const char* Setting, const AnsiString& T, int Width) {
  const AnsiString Fitted = FitWidth(T, Width);
  if (T.size() > size_t(Width)) Clamped(Setting, UTF8Decode(T), UTF8Decode(Fitted));
  Put(Fitted);
}

void TOptionsWriter::SettingText(const UnicodeString& T, int Width) {
  Put(FitWidth(EncodeSettingText(T, Width), Width));
}

void TOptionsWriter::Scrambled(const AnsiString& Plain, int Width) {
  // The text is brought to Width before scrambling, so the square has the same size for short and
  // long texts and Unscrambled can reverse it from Width alone. The cell itself takes
  // ScrambledWidth(Width) bytes: 25 for a Width of 20.
  AnsiString Sc = ScrambleSquare(FitWidth(Plain, Width), false);
  Put(FitWidth(Sc, ScrambledWidth(Width)));
}

void TOptionsWriter::TimeStamp(const char* Setting, TDateTime D) {
  // Five digits hold tenths of seconds up to about the year 18000.
  const double Top = (std::pow(224.0, 5) - 1) / 864000.0;
  const TDateTime W = !std::isfinite(D) || D < 0 ? 0 : (D > Top ? Top : D);
  if (W != D) Clamped(Setting, DateTimeToStr(D), DateTimeToStr(W));
  Put(DateTimeToBase224Chars(W));
}

void TOptionsWriter::TimeOfDay(TDateTime D, bool InUse) {
  Put(TimeOfDayToBase224Chars(std::isfinite(D) ? D : 0, InUse));
}

// Goes through a TTimeWindow so that the byte has the same day encoding as the time windows;
// Weekdays of the reader takes the same way back.
void TOptionsWriter::Weekdays(uint8_t D) {
  TTimeWindow W;
  W.Weekdays = D;
  Put(AnsiString(1, TimeWindowDaysToCell(W)));
}

// Stores the bit pattern, so the value survives exactly and without a decimal separator. Four
// digits end at 224^4 - 1 = 2517630975, below the largest 32-bit pattern, hence five.
void TOptionsWriter::Single(float F) {
  Put(IntToBase224CharsN(static_cast<int64_t>(std::bit_cast<uint32_t>(F)), 5));
}

// Works on a copy, so the writer can go on afterwards. A NUL can come from Char, or from Offset
// with Base 0.
AnsiString TOptionsWriter::Result() const {
  AnsiString R = S;
  for (auto& C : R)
    if (C == '\0') C = ' ';
  return R;
}

// ---------------------------------------------------------------------------
// Reader

TOptionsReader::TOptionsReader(const UnicodeString& ProfileName, const AnsiString& Padded,
                               bool IsUTF8)
    : Profile(ProfileName), S(Padded), V(Padded.size() >= static_cast<size_t>(OptionsVersionPos)
                                             ? static_cast<uint8_t>(Padded[OptionsVersionPos - 1])
                                             : 32),
      UTF8(IsUTF8) {}

// The other cell readers of this class get their bytes through here, so a cell partly or wholly
// outside the string reads as blanks instead of failing.
char TOptionsReader::At(int32_t Pos) const {
  return Pos >= 1 && static_cast<size_t>(Pos) <= S.size() ? S[static_cast<size_t>(Pos - 1)] : ' ';
}

AnsiString TOptionsReader::Cell(int32_t Pos, int Width) const {
  AnsiString R(static_cast<size_t>(Width), ' ');
  for (int i = 0; i < Width; ++i)
    R[static_cast<size_t>(i)] = At(Pos + i);
  return R;
}

// Logs only; the caller chooses the value to use instead.
void TOptionsReader::Bad(const char* Setting, int32_t Pos, int Width,
                         const UnicodeString& What) const {
  LogProfileStoreProblem(Profile, U("options string position ") + IntToStr(Pos) + U(" (") +
                                      U(Setting) + U(") holds ") + Quoted(Cell(Pos, Width)) +
                                      U(", ") + What);
}

bool TOptionsReader::Flag(int32_t Pos) const {
  return IsYesTextAnsi(AnsiString(1, At(Pos)));
}

int32_t TOptionsReader::B224(int32_t Pos) const {
  return Base224CharsToInt(Cell(Pos, 3));
}

int64_t TOptionsReader::B224N(const char* Setting, int32_t Pos, int Width, int64_t Min, int64_t Max,
                              int64_t Default) const {
  // A result equal to Default is ambiguous: stored as such, or put in for a value out of range.
  // The second reading, made without the caller's range, settles it. With a default of 5, a stored
  // 900 above Max is logged, a stored 5 is not. A blank cell gives the default silently.
  const AnsiString C = Cell(Pos, Width);
  const int64_t R = Base224CharsToIntN(C, Width, Min, Max, Default);
  if (R == Default && !TrimControls(C).empty()) {
    // Tell a stored default from a value out of range.
    const int64_t Raw = Base224CharsToIntN(C, Width, 0, -1, -1);
    if (Raw != Default)
      Bad(Setting, Pos, Width, U("out of range; the default ") + IntToStr(Default) + U(" is used"));
  }
  return R;
}

int64_t TOptionsReader::Decimal(const char* Setting, int32_t Pos, int Width,
                                int64_t Default) const {
  const AnsiString T = TrimControls(Cell(Pos, Width));
  if (T.empty()) return Default;
  char* End = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a leftover ERANGE would
  // reject a good number.
  errno = 0;
  const long long R = std::strtoll(T.c_str(), &End, 10);
  // Rejects text without digits, text with anything after the number such as "12x", and numbers
  // beyond 64 bits. A blank cell has already returned the default without a log line.
  if (End == T.c_str() || *End != '\0' || errno == ERANGE) {
    Bad(Setting, Pos, Width, U("not a number; the default ") + IntToStr(Default) + U(" is used"));
    return Default;
  }
  return R;
}

double TOptionsReader::Real(const char* Setting, int32_t Pos, int Width) const {
  const AnsiString T = TrimControls(Cell(Pos, Width));
  if (T.empty()) return 0;
  // NAN as the fallback tells unreadable text from a stored 0.
  const double R = StrToFloatAnySepAnsiDef(T, NAN);
  if (std::isnan(R)) {
    Bad(Setting, Pos, Width, U("not a number; 0 is used"));
    return 0;
  }
  return R;
}

AnsiString TOptionsReader::Text(int32_t Pos, int Width) const {
  return TrimControls(Cell(Pos, Width));
}

UnicodeString TOptionsReader::SettingText(int32_t Pos, int Width) const {
  return DecodeSettingText(TrimControls(Cell(Pos, Width)), UTF8);
}

// Decodes as UTF-8 whatever encoding flag the reader was constructed with.
UnicodeString TOptionsReader::SettingTextUTF8(int32_t Pos, int Width) const {
  return DecodeSettingText(TrimControls(Cell(Pos, Width)), true);
}

// Width is that of the plain text, not of the cell: a Width of 20 at position 100 reads positions
// 100 to 124.
AnsiString TOptionsReader::Unscrambled(int32_t Pos, int Width) const {
  return TrimControls(UnscrambleSquare(Cell(Pos, ScrambledWidth(Width)), Width));
}

TDateTime TOptionsReader::TimeStamp(int32_t Pos) const {
  return Base224CharsToDateTime(Cell(Pos, 5), true);
}

TDateTime TOptionsReader::TimeOfDay(int32_t Pos, bool& InUse) const {
  return Base224CharsToTimeOfDay(Cell(Pos, 3), InUse);
}

uint8_t TOptionsReader::Weekdays(int32_t Pos) const {
  TTimeWindow W;
  CellToTimeWindowDays(At(Pos), W);
  // An empty day mask is turned into all seven days, so callers never receive a mask of 0.
  return W.Weekdays == 0 ? 0x7F : W.Weekdays;
}

float TOptionsReader::Single(int32_t Pos) const {
  const int64_t N = Base224CharsToIntN(Cell(Pos, 5), 5, 0, -1, 0);
  return std::bit_cast<float>(static_cast<uint32_t>(N));
}

// Each step lengthens the string only up to its own position, so existing bytes stay as they are
// and the steps must run in ascending order. A string of 1335 bytes gets 'J' at 1336 and 1337
// alone. The result may end at 2045; TOptionsReader reads blanks beyond that.
AnsiString PadOptionsString(const AnsiString& From) {
  AnsiString R = From;
  auto Pad = [&R](size_t Upto, char C) {
    if (R.size() < Upto) R.resize(Upto, C);
  };
  Pad(1333, ' ');
  Pad(1337, 'J');
  Pad(1662, ' ');
  // The string has at least 1662 bytes here, so the appended byte lands exactly on position 1663.
  if (R.size() < 1663) R.push_back(static_cast<char>(0x80));
  Pad(1698, ' ');
  Pad(1701, 'J');
  Pad(1857, ' ');
  Pad(1858, 'J');
  Pad(2045, ' ');
  return R;
}

// ---------------------------------------------------------------------------
// Quick readers

namespace {

// Same bounds rule as TOptionsReader::At, but on the raw string: the 'J' defaults of
// PadOptionsString do not apply, and a missing flag reads as a blank.
char CharAt(const AnsiString& s, int32_t Pos) {
  return Pos >= 1 && static_cast<size_t>(Pos) <= s.size() ? s[static_cast<size_t>(Pos - 1)] : ' ';
}
uint8_t CodeAt(const AnsiString& s, int32_t Pos) {
  return static_cast<uint8_t>(CharAt(s, Pos));
}
bool FlagAt(const AnsiString& s, int32_t Pos) {
  return IsYesTextAnsi(AnsiString(1, CharAt(s, Pos)));
}
AnsiString CellAt(const AnsiString& s, int32_t Pos, int Width) {
  AnsiString R(static_cast<size_t>(Width), ' ');
  for (int i = 0; i < Width; ++i)
    R[static_cast<size_t>(i)] = CharAt(s, Pos + i);
  return R;
}
// A string that ends before the version position yields 32, the code of a blank, and so counts as
// older than every version letter tested below.
uint8_t VersionOf(const AnsiString& s) {
  return CodeAt(s, OptionsVersionPos);
}
int32_t DecimalAt(const AnsiString& s, int32_t Pos, int Width) {
  const AnsiString T = TrimControls(CellAt(s, Pos, Width));
  char* End = nullptr;
  const long R = std::strtol(T.c_str(), &End, 10);
  // Blank cells and text that is not wholly a number both give 0, without a log line.
  return T.empty() || *End != '\0' ? 0 : static_cast<int32_t>(R);
}

UnicodeString PathAt(const AnsiString& s, int32_t Pos) {
  const AnsiString Cell = CellAt(s, Pos, 255);
  UnicodeString P;
  // Up to version 32 the encoding is judged from the bytes: a cell that is valid UTF-8 throughout
  // is decoded as such, any other as ANSI. Later versions state it through their version
  // character.
  if (VersionOf(s) <= 32)
    P = TrimLeadingBlanks(IsValidUTF8(Cell.data(), Cell.size()) ? UTF8Decode(Cell)
                                                                : AnsiBytesToWide(Cell));
  else
    P = DecodeSettingText(TrimLeadingBlanksAnsi(Cell), OptionsStringIsUTF8(s));
  return UnprotectLoginInUrl(P);
}

} // namespace

bool OptionsStringIsUTF8(const AnsiString& s) {
  // An empty string counts as UTF-8, whereas a non-empty one too short to have a version does not.
  if (s.empty()) return true;
  return VersionFrom(VersionOf(s), 'i');
}

UnicodeString OptionsStringLeftPath(const AnsiString& s) {
  return PathAt(s, 1);
}

UnicodeString OptionsStringRightPath(const AnsiString& s) {
  return PathAt(s, 256);
}

void OptionsStringDirection(const AnsiString& s, bool& LeftToRight, bool& RightToLeft) {
  // Right to left comes first in the string, the reverse of the parameter order. A string of
  // OptionsStringShortest bytes ends just before both flags.
  RightToLeft = FlagAt(s, 1068);
  LeftToRight = FlagAt(s, 1069);
}

AnsiString OptionsStringDirectionArrows(const AnsiString& s) {
  bool L2R = false, R2L = false;
  OptionsStringDirection(s, L2R, R2L);
  if (L2R && R2L) return "<->";
  if (L2R) return "-->";
  if (R2L) return "<--";
  return " & ";
}

TDateTime OptionsStringLastRun(const AnsiString& s) {
  return StrToFloatAnySepAnsi(TrimControls(CellAt(s, 1088, 20)));
}

UnicodeString OptionsStringLastRunText(const AnsiString& s, bool Html, bool WithSeconds) {
  const TDateTime L = OptionsStringLastRun(s);
  return L > NeverRunThreshold ? ProfileStateText(false, L, Html, WithSeconds) : UnicodeString();
}

TDateTime OptionsStringNextDateTime(const AnsiString& s) {
  // A blank version, and so a string without one, takes this compact form. Only version bytes
  // below 32 lead to the date and time texts read below.
  if (VersionOf(s) >= 32) return Base224CharsToDateTime(CellAt(s, 1026, 5), true);
  const UnicodeString D = UTF8DecodeLenient(TrimControls(CellAt(s, 1026, 10)));
  // Trailing blanks stay, because the repair below looks at fixed indexes of the ten-character
  // cell.
  UnicodeString T = UTF8DecodeLenient(CellAt(s, 1036, 10));
  auto Try = [&](TDateTime& R) {
    // R is assigned only when both date and time parse, so a failed attempt leaves it unchanged
    // for the next one.
    try {
      // Written under the locale's form by older versions.
      const TFormatSettings& F = StoredTextFormatSettings();
      R = std::trunc(StrToDateFmt(D, F)) + StrToTimeFmt(TrimLeadingBlanks(T), F);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  TDateTime R = 0;
  if (Try(R)) return R;
  // Ten characters cut off a longer time: "12:30:00 AM" was stored as "12:30:00 A". The missing
  // end is put back for "AM", "a.m." and their afternoon forms, and then parsing is tried once
  // more.
  if (T.size() >= 10) {
    if (T[9] == u'A' || T[9] == u'P')
      T += U("M");
    else if ((T[8] == u'a' || T[8] == u'p') && T[9] == u'.')
      T += U("m.");
    else if (T[9] == u'a' || T[9] == u'p')
      T += U(".m.");
  }
  if (Try(R)) return R;
  // If neither attempt parses, the answer is midnight at the start of tomorrow.
  return std::trunc(Date()) + 1;
}

UnicodeString OptionsStringNextRunText(const AnsiString& s, bool Html, bool WithSeconds) {
  if (!OptionsStringRunsAutomatically(s)) return UnicodeString();
  const TDateTime N = OptionsStringNextDateTime(s);
  if (N <= NeverRunThreshold) return UnicodeString();
  return ProfileStateText(SchedulerIsKnownStopped(), N, Html, WithSeconds);
}

UnicodeString OptionsStringLastReport(const AnsiString& s, const UnicodeString& ProfileName) {
  if (OptionsStringLastRun(s) <= NeverRunThreshold) return UnicodeString();
  return UTF8DecodeLenient(ReadSettingAnsi2("rep_" + EscapeIniValue(ProfileName), U("Reports")));
}

UnicodeString OptionsStringLastRunInfo(const AnsiString& s, const UnicodeString& ProfileName) {
  const TDateTime L = OptionsStringLastRun(s);
  if (L <= NeverRunThreshold) return U("Letzter Start: nie");
  UnicodeString R = U("Letzter Start: ") + DateTimeToStr(L);
  const UnicodeString Rep =
      UTF8DecodeLenient(ReadSettingAnsi2("rep_" + EscapeIniValue(ProfileName), U("Reports")));
  // A report of "läuft" says that the profile is running, not how its last run ended, so it is
  // left out.
  if (Rep != U("läuft")) R += U(" (") + Rep + U(")");
  return R;
}

int32_t OptionsStringWarnIfNotRunForDays(const AnsiString& s) {
  // The cell covers 2599 to 2601, so at least 2601 bytes are needed to hold it whole.
  if (s.size() <= 2600) return 0;
  const int32_t R = Base224CharsToInt(CellAt(s, 2599, 3));
  // Values outside 0 to 10000 are treated as no setting, for which 0 stands.
  return R < 0 || R > 10000 ? 0 : R;
}

bool OptionsStringScheduledNormally(const AnsiString& s) {
  return FlagAt(s, 1024);
}

bool OptionsStringExactMirror(const AnsiString& s) {
  const char C = CharAt(s, 1072);
  return C == 'D' || C == 'J';
}

int32_t OptionsStringMoveFilesMode(const AnsiString& s) {
  const char C = CharAt(s, 1358);
  // The cell holds either a digit for the mode or a yes/no letter; 'J' equals mode 1, and anything
  // else, a blank included, mode 0.
  if (C >= '0' && C <= '4') return C - '0';
  return C == 'J' ? 1 : 0;
}

bool OptionsStringDisabled(const AnsiString& s) {
  if (!VersionFrom(VersionOf(s), 'A')) return false;
  // A blank is code 32, whose low bits are all clear, so a missing cell means not disabled. The
  // other bit tests below rely on the same.
  return (CodeAt(s, 1070) & 4) != 0;
}

// Does not look at OptionsStringDisabled, so a disabled profile can still give true here.
bool OptionsStringRunsAutomatically(const AnsiString& s) {
  if (FlagAt(s, 1024)) return true;
  const char C = CharAt(s, 1360);
  const uint8_t V = VersionOf(s);
  bool R;
  // The letters must be sorted out before the bit test: 'J' is 74 and 'N' is 78, and both have bit
  // 2 set, so an 'N' would otherwise count as yes.
  if (!VersionFrom(V, 'g') && (C == 'J' || C == 'N'))
    R = C == 'J';
  else
    R = (static_cast<uint8_t>(C) & 3) != 0;
  if (!R && VersionFrom(V, '?')) R = (CodeAt(s, 1256) & 3) != 0 || (CodeAt(s, 1790) & 8) != 0;
  return R;
}

bool OptionsStringRunUponShutDown(const AnsiString& s) {
  if (OptionsStringDisabled(s)) return false;
  const char C = CharAt(s, 1360);
  // Both letters have bit 1 clear, so without this step an old 'J' would be read as no.
  if (!VersionFrom(VersionOf(s), ':')) {
    if (C == 'J') return true;
    if (C == 'N') return false;
  }
  return (static_cast<uint8_t>(C) & 1) != 0;
}

bool OptionsStringRunUponStartUp(const AnsiString& s) {
  if (OptionsStringDisabled(s) || !VersionFrom(VersionOf(s), ':')) return false;
  return (CodeAt(s, 1360) & 2) != 0;
}

AnsiString OptionsStringScheduleText(const AnsiString& s, TDateTime NextRun) {
  if (!OptionsStringRunsAutomatically(s)) return "Not Scheduled";
  // Each way the scheduler starts the profile, by name: a real-time profile
  // has no schedule to show.
  AnsiString R;
  auto Add = [&R](const AnsiString& Part) { R += (R.empty() ? "" : "; ") + Part; };
  if (OptionsStringScheduledNormally(s))
    Add("Schedule: " + OptionsStringScheduleDescription(s, NextRun));
  const bool Since = VersionFrom(VersionOf(s), '?');
  if (Since && (CodeAt(s, 1256) & 2) != 0) Add("Real-time: runs when its folders change");
  if (Since && (CodeAt(s, 1790) & 8) != 0) Add("Continuous: runs again after each run");
  if (Since && (CodeAt(s, 1256) & 1) != 0)
    Add("When available: runs when its folders become available");
  if (OptionsStringRunUponStartUp(s)) Add("At the scheduler's start");
  if (OptionsStringRunUponShutDown(s)) Add("At shut-down");
  // Can be empty although the profile runs automatically: the start-up and shut-down tests answer
  // no for a disabled profile, so one with just those bits set ends here.
  return R.empty() ? AnsiString("Scheduled: Yes") : R;
}

AnsiString OptionsStringScheduleDescription(const AnsiString& s, TDateTime NextRun) {
  // Settled once at the top, so the "next" note and the fallback for the daily time use the same
  // start.
  if (NextRun <= 0) NextRun = OptionsStringNextDateTime(s);
  // The next start as a date and time, not a day relative to a today that
  // the reader's today may not be.
  const UnicodeString Next = NextRun > NeverRunThreshold
                                 ? U(" (als nächstes am ") + DateTimeToStr(NextRun) + U(")")
                                 : UnicodeString();
  // The monthly flag outranks the interval cells, which are then not read at all.
  if (FlagAt(s, 1012)) return UTF8Encode(U("monatlich") + Next);
  const int32_t Days = DecimalAt(s, 1046, 4), Hours = DecimalAt(s, 1050, 4),
                Mins = DecimalAt(s, 1054, 4);
  const uint8_t SC = CodeAt(s, 1023);
  // Seconds are stored as 32 plus the value, limited to 59: code 62 means 30, a blank means 0.
  const int32_t Secs = SC > 32 ? std::min(SC - 32, 59) : 0;
  // Exactly one day and nothing else is worded as a daily time; one day and two hours is worded as
  // an interval.
  if (Days == 1 && Hours == 0 && Mins == 0 && Secs == 0) {
    // The daily time: the time of day kept at 994, else that of the next start.
    TDateTime Daily = NextRun;
    if (VersionOf(s) >= 32 && !TrimAnsi(CellAt(s, 994, 5)).empty())
      Daily = Base224CharsToDateTime(CellAt(s, 994, 5), true);
    return UTF8Encode(U("Profil täglich um ") + FormatDateTime(U("hh:nn"), Daily) + Next);
  }
  UnicodeString R = U("Profil ausführen alle");
  const struct {
    int32_t N;
    const char* Unit;
  } Parts[] = {{Days, "Tage"}, {Hours, "Stunden"}, {Mins, "Minuten"}, {Secs, "Sekunden"}};
  // Units of zero are left out: 0 days, 2 hours and 30 minutes become "Profil ausführen alle 2
  // Stunden 30 Minuten".
  for (const auto& P : Parts)
    if (P.N != 0) R += U(" ") + IntToStr(P.N) + U(" ") + U(P.Unit);
  return UTF8Encode(R + Next);
}

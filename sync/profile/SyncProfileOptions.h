// The profile options string: one 8-bit text of fixed positions that holds
// most settings of a stored profile. This unit holds its cell encodings (a
// writer and a reader of single cells), the version characters, and the quick
// readers that job lists use to take single cells out of a stored string
// without loading the profile.
//
// It is a stored format: positions, widths and encodings must never change.
#pragma once

#include <cstdint>
#include <vector>

#include "SysUtils.h"

// Positions are 1-based throughout.
constexpr int32_t OptionsStringLength = 2895;
constexpr int32_t OptionsStringShortest = 1067;
constexpr int32_t OptionsVersionPos = 1168;
constexpr char OptionsCurrentVersion = 'k';

// A rule that holds from version character From on applies to From and every
// byte above it.
inline bool VersionFrom(uint8_t Version, char From) {
  return Version >= static_cast<uint8_t>(From);
}

// One problem met while writing or reading a profile's options string: logged
// as one line (console and timer log) naming the profile.
void LogProfileStoreProblem(const UnicodeString& ProfileName, const UnicodeString& Text);

// ---------------------------------------------------------------------------
// Writer: every cell takes exactly its width, so a value that does not fit
// never moves the cells behind it; it is clamped to what the cell holds and
// the clamp is logged with the setting's name.
class TOptionsWriter {
public:
  explicit TOptionsWriter(const UnicodeString& ProfileName);

  int32_t Pos() const { return P; }
  // The running position set outright (the cells at 1006, 1378 and 1753).
  void SetPos(int32_t NewPos);
  // Raises Exception "p=" + running + "<>" + expected on a difference.
  void Expect(int32_t Expected) const;

  void Flag(bool B);
  // One character as it stands (NUL becomes a blank at the end).
  void Char(char C);
  // Base + V in one character; V clamped into Min .. Max (Max by default
  // 255 - Base).
  void Offset(const char* Setting, int64_t V, int Base, int64_t Min = 0, int64_t Max = INT64_MIN);
  // Base + Bits; flags from the highest down are dropped until it fits.
  void Bits(const char* Setting, int Base, uint32_t Bits);
  // Width base-224 digits; V clamped into 0 .. 224^Width - 1.
  void Base224(const char* Setting, int64_t V, int Width);
  // Right-aligned in Width; V clamped into what Width characters hold.
  void Decimal(const char* Setting, int64_t V, int Width);
  // Fixed decimals, right-aligned in Width, locale separator; clamped.
  void Real(const char* Setting, double V, int Width, int Decimals);
  // Padded with blanks or cut to Width.
  void Text(const AnsiString& T, int Width);
  // A setting's text: one longer than its cell is reported, then cut.
  void Text(const char* Setting, const AnsiString& T, int Width);
  // EncodeSettingText with at most Width bytes, padded.
  void SettingText(const UnicodeString& T, int Width);
  // The plain text padded or cut to Width, then scrambled: (isqrt(W)+1)^2.
  void Scrambled(const AnsiString& Plain, int Width);
  void TimeStamp(const char* Setting, TDateTime D);
  void TimeOfDay(TDateTime D, bool InUse);
  void Weekdays(uint8_t Days);
  void Single(float F);

  // The string with every NUL turned into a blank.
  AnsiString Result() const;

private:
  void Put(const AnsiString& Cell);
  void Clamped(const char* Setting, const UnicodeString& From, const UnicodeString& To);
  UnicodeString Profile;
  AnsiString S;
  int32_t P = 1;
};

// While one lives, the writers of this thread list each value that does not
// fit its cell (setting, value, what it would be stored as) instead of
// logging it: a verb refuses such a value before anything is saved.
class TOptionsCellCheck {
public:
  TOptionsCellCheck();
  ~TOptionsCellCheck();
  TOptionsCellCheck(const TOptionsCellCheck&) = delete;
  TOptionsCellCheck& operator=(const TOptionsCellCheck&) = delete;
  const std::vector<UnicodeString>& Misfits() const { return FMisfits; }
  void Add(const UnicodeString& Misfit) { FMisfits.push_back(Misfit); }

private:
  std::vector<UnicodeString> FMisfits;
  TOptionsCellCheck* FOuter;
};

// ---------------------------------------------------------------------------
// Reader over a padded string: positions beyond its end read as blanks. A
// cell that does not hold a value of its encoding gives the cell's default
// and one log line naming the profile, position, setting and stored text.
class TOptionsReader {
public:
  TOptionsReader(const UnicodeString& ProfileName, const AnsiString& Padded, bool IsUTF8);

  uint8_t Version() const { return V; }
  bool From(char C) const { return VersionFrom(V, C); }
  int32_t Length() const { return static_cast<int32_t>(S.size()); }
  bool IsUTF8() const { return UTF8; }

  char At(int32_t Pos) const;
  uint8_t Code(int32_t Pos) const { return static_cast<uint8_t>(At(Pos)); }
  AnsiString Cell(int32_t Pos, int Width) const;
  bool Flag(int32_t Pos) const;
  // Base224CharsToInt of 3 digits.
  int32_t B224(int32_t Pos) const;
  int64_t B224N(const char* Setting, int32_t Pos, int Width, int64_t Min, int64_t Max,
                int64_t Default) const;
  int64_t Decimal(const char* Setting, int32_t Pos, int Width, int64_t Default) const;
  double Real(const char* Setting, int32_t Pos, int Width) const;
  // Trimmed of blanks and control characters on both sides.
  AnsiString Text(int32_t Pos, int Width) const;
  UnicodeString SettingText(int32_t Pos, int Width) const;
  UnicodeString SettingTextUTF8(int32_t Pos, int Width) const;
  // Unscrambled to Width plain characters, trimmed of characters up to blank.
  AnsiString Unscrambled(int32_t Pos, int Width) const;
  TDateTime TimeStamp(int32_t Pos) const;
  TDateTime TimeOfDay(int32_t Pos, bool& InUse) const;
  uint8_t Weekdays(int32_t Pos) const;
  float Single(int32_t Pos) const;

  // A stored character outside its cell's range.
  void Bad(const char* Setting, int32_t Pos, int Width, const UnicodeString& What) const;

private:
  UnicodeString Profile;
  AnsiString S;
  uint8_t V;
  bool UTF8;
};

// Width of the scrambled form of a plain text of W characters.
int ScrambledWidth(int W);

// The padding of a stored string before its cells are read (short strings
// read the flags at 1334 to 1337, 1699 to 1701 and 1858 as true).
AnsiString PadOptionsString(const AnsiString& From);

// ---------------------------------------------------------------------------
// Quick readers of a stored options string (not padded). A string too short
// for the cell read gives the answer of a blank cell; none raises.

bool OptionsStringIsUTF8(const AnsiString& s);
UnicodeString OptionsStringLeftPath(const AnsiString& s);
UnicodeString OptionsStringRightPath(const AnsiString& s);
void OptionsStringDirection(const AnsiString& s, bool& LeftToRight, bool& RightToLeft);
AnsiString OptionsStringDirectionArrows(const AnsiString& s);
TDateTime OptionsStringLastRun(const AnsiString& s);
UnicodeString OptionsStringLastRunText(const AnsiString& s, bool Html, bool WithSeconds);
TDateTime OptionsStringNextDateTime(const AnsiString& s);
UnicodeString OptionsStringNextRunText(const AnsiString& s, bool Html, bool WithSeconds);
UnicodeString OptionsStringLastReport(const AnsiString& s, const UnicodeString& ProfileName);
UnicodeString OptionsStringLastRunInfo(const AnsiString& s, const UnicodeString& ProfileName);
int32_t OptionsStringWarnIfNotRunForDays(const AnsiString& s);
bool OptionsStringScheduledNormally(const AnsiString& s);
bool OptionsStringExactMirror(const AnsiString& s);
int32_t OptionsStringMoveFilesMode(const AnsiString& s);
bool OptionsStringDisabled(const AnsiString& s);
bool OptionsStringRunsAutomatically(const AnsiString& s);
bool OptionsStringRunUponShutDown(const AnsiString& s);
bool OptionsStringRunUponStartUp(const AnsiString& s);
// NextRun: the next start to name (0: the stored one).
AnsiString OptionsStringScheduleText(const AnsiString& s, TDateTime NextRun = 0);
AnsiString OptionsStringScheduleDescription(const AnsiString& s, TDateTime NextRun = 0);

// Day number below which a last or next run counts as never set.
constexpr double NeverRunThreshold = 37750;

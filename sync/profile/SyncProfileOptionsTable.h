// The cells of the options string as one table in position order: where each
// cell stands, its width and encoding, the setting it holds and how an older
// stored string reads it. tSyncProfileBase::OptionsString writes by walking
// it, tSyncProfileBase::LoadOptions reads by walking it, and the round-trip
// test iterates it. Cells whose rule is more than one setting in one encoding
// point to small named functions.
//
// It is a stored format: positions, widths and encodings must never change.
#pragma once

#include <cstdint>
#include <span>

#include "SysUtils.h"

class tSyncProfileBase;
class TOptionsWriter;
class TOptionsReader;

// Access to one setting of the profile object: integers, flags, characters
// and enumerations through Get and Set; dates and reals through Real; texts
// through Wide or Narrow.
struct TCellField {
  int64_t (*Get)(const tSyncProfileBase&) = nullptr;
  void (*Set)(tSyncProfileBase&, int64_t) = nullptr;
  double& (*Real)(tSyncProfileBase&) = nullptr;
  UnicodeString& (*Wide)(tSyncProfileBase&) = nullptr;
  AnsiString& (*Narrow)(tSyncProfileBase&) = nullptr;
};

#define QV_CELL_NUM(m)                                                                             \
  TCellField {                                                                                     \
    [](const tSyncProfileBase& P) { return static_cast<int64_t>(P.m); },                           \
        [](tSyncProfileBase& P, int64_t V) { P.m = static_cast<decltype(P.m)>(V); }                \
  }
#define QV_CELL_REAL(m)                                                                            \
  TCellField {                                                                                     \
    nullptr, nullptr, [](tSyncProfileBase& P) -> double& { return P.m; }                           \
  }
#define QV_CELL_WIDE(m)                                                                            \
  TCellField {                                                                                     \
    nullptr, nullptr, nullptr, [](tSyncProfileBase& P) -> UnicodeString& { return P.m; }           \
  }
#define QV_CELL_NARROW(m)                                                                          \
  TCellField {                                                                                     \
    nullptr, nullptr, nullptr, nullptr, [](tSyncProfileBase& P) -> AnsiString& { return P.m; }     \
  }

enum class TCellKind : uint8_t {
  Flag,        // "Y" or "N"
  Char,        // one 8-bit character as it stands
  Offset,      // Base + value
  Bits,        // Base + sum of the flags of Bits
  Decimal,     // right-aligned decimal, Default when not a number
  Base224,     // Width base-224 digits, Min, Max and Default as the range reader takes them
  Base224Int,  // three base-224 digits read without a range
  TimeStamp,   // five base-224 digits of tenths of seconds
  Real,        // fixed decimals (Base of them) right-aligned
  Text,        // 8-bit text padded with blanks
  SettingText, // escaped UTF-8 padded with blanks
  Special,     // written and read by the row's own functions only
};

// What a cell (or one flag of a bit set) holds when the stored string is
// older than its version character.
enum class TCellOlder : uint8_t { Keep, Value };

// One flag (Width 1) or small number (Width > 1) of a bit-set cell.
struct TCellBit {
  int8_t Bit = 0;
  TCellField Field = {};
  bool Inverted = false;
  char From = 0;
  bool OlderValue = false; // before From
  int8_t Width = 1;
};

// What the writing and reading rules of a cell get besides the profile.
struct TOptionsSave {
  TOptionsWriter& w;
  bool EncryptPassword;
};
struct TOptionsLoad {
  const TOptionsReader& r;
  const AnsiString& S; // padded
  int32_t L0;          // length before padding
  int32_t Len;         // length after padding
  bool From(char C) const;
};

struct TOptionsCell {
  int32_t Pos = 0;
  int16_t Width = 1;
  TCellKind Kind = TCellKind::Special;
  const char* Setting = ""; // the name in log lines
  TCellField Field = {};
  int16_t Base = 0;    // Offset and Bits; decimals of Real
  int64_t Default = 0; // Decimal and Base224; Offset with a range
  int64_t Min = 0;     // Base224 range; Offset range when Max > Min
  int64_t Max = 0;
  int64_t Bias = 0;           // stored as value + Bias
  bool HasRange = false;      // Offset: outside Min .. Max reads as Default
  bool LogOutOfRange = false; // an Offset outside its range is logged
  int64_t Also = -1;          // an Offset value outside its range read as it is (-1: none)
  char From = 0;              // read from this version character on
  TCellOlder Older = TCellOlder::Keep;
  int64_t OlderValue = 0;      // before From (reals, dates: the same number)
  bool OlderFirstFlag = false; // Bits before From: the first flag is the character as a flag
  int32_t MinLength = 0;       // read only when the padded string is this long
  std::span<const TCellBit> Bits = {};
  int64_t (*Store)(int64_t) = nullptr; // the value as the writer stores it
  int64_t WriteMin = 0, WriteMax = -1; // Offset writer's clamp when WriteMax >= WriteMin
  void (*Write)(const TOptionsSave&, tSyncProfileBase&) = nullptr;
  void (*Read)(const TOptionsLoad&, tSyncProfileBase&) = nullptr;
  bool NotRead = false; // read by the rule of another cell

  // Builders for the rows of the table: a copy with one thing changed.
  template <class M, class V> constexpr TOptionsCell With(M TOptionsCell::*Member, V Value) const {
    TOptionsCell R = *this;
    R.*Member = Value;
    return R;
  }
  constexpr TOptionsCell Since(char C) const { return With(&TOptionsCell::From, C); }
  constexpr TOptionsCell Since(char C, int64_t Value) const {
    return Since(C)
        .With(&TOptionsCell::Older, TCellOlder::Value)
        .With(&TOptionsCell::OlderValue, Value);
  }
  constexpr TOptionsCell AtLeast(int32_t L) const { return With(&TOptionsCell::MinLength, L); }
  constexpr TOptionsCell Range(int64_t Lo, int64_t Hi, int64_t Dflt, bool Log = false) const {
    return With(&TOptionsCell::Min, Lo)
        .With(&TOptionsCell::Max, Hi)
        .With(&TOptionsCell::Default, Dflt)
        .With(&TOptionsCell::HasRange, true)
        .With(&TOptionsCell::LogOutOfRange, Log);
  }
  constexpr TOptionsCell Or(int64_t Value) const { return With(&TOptionsCell::Also, Value); }
  constexpr TOptionsCell Biased(int64_t B) const { return With(&TOptionsCell::Bias, B); }
  constexpr TOptionsCell OlderReadsFirstAsFlag() const {
    return With(&TOptionsCell::OlderFirstFlag, true);
  }
  constexpr TOptionsCell Stored(int64_t (*F)(int64_t)) const {
    return With(&TOptionsCell::Store, F);
  }
  constexpr TOptionsCell Clamp(int64_t Lo, int64_t Hi) const {
    return With(&TOptionsCell::WriteMin, Lo).With(&TOptionsCell::WriteMax, Hi);
  }
  constexpr TOptionsCell Writer(void (*F)(const TOptionsSave&, tSyncProfileBase&)) const {
    return With(&TOptionsCell::Write, F);
  }
  constexpr TOptionsCell Reader(void (*F)(const TOptionsLoad&, tSyncProfileBase&)) const {
    return With(&TOptionsCell::Read, F);
  }
  constexpr TOptionsCell ReadElsewhere() const { return With(&TOptionsCell::NotRead, true); }
};

// Every cell of the current format, in position order, from 1 to 2895.
std::span<const TOptionsCell> OptionsCellTable();

// One cell written or read by its row alone (the writer at the row's
// position; the reader with the row's version and length rules).
void WriteOptionsCell(const TOptionsCell& C, const TOptionsSave& W, tSyncProfileBase& P);
void ReadOptionsCell(const TOptionsCell& C, const TOptionsLoad& L, tSyncProfileBase& P);

// The profile editor's second half as JSON: size, date and age filters and
// restrictions, safety warnings and unattended limits, special features,
// versioning and zipping; and the reading of those keys from a posted form.
#pragma once

#include <cstdint>

#include "SysUtils.h"

class TJSONObject;
class tSyncProfileBase;

// "key":"value" pairs joined by commas, each value escaped by the one
// escaper; the keys are the program's own and written as they are.
class TJsonPairsText {
public:
  void Text(const UnicodeString& Key, const UnicodeString& Value);
  void Utf8(const UnicodeString& Key, const AnsiString& Value);
  void Flag(const UnicodeString& Key, bool Value);
  void Int(const UnicodeString& Key, int64_t Value);
  // The next pair is preceded by ", " instead of ",".
  void BlankBeforeNext() { FBlank = true; }
  const UnicodeString& Result() const { return FOut; }

private:
  void Raw(const UnicodeString& Key, const UnicodeString& Escaped);
  UnicodeString FOut;
  bool FBlank = false;
};

// The 113 pairs of the masks, safety and special features keys in their
// order, without braces and without a trailing comma.
UnicodeString ProfileMasksSafetyJson(const tSyncProfileBase& P);

// The posted keys into the profile, in the groups the editor's save applies
// them in between the other halves' keys: the size, date and target-date
// filters; the file-age filter (with the date range recomputed); the
// restrictions; then safety, special features, database, versioning and
// zipping. A number outside its setting's range raises with the message
// the command line's ADD and CHANGE give.
void ApplyMaskFilterKeys(tSyncProfileBase& P, const TJSONObject* O);
void ApplyFileAgeKeys(tSyncProfileBase& P, const TJSONObject* O);
void ApplyRestrictionKeys(tSyncProfileBase& P, const TJSONObject* O);
void ApplySafetySpecialKeys(tSyncProfileBase& P, const TJSONObject* O);
// The four in that order.
void ApplyMasksSafetyKeys(tSyncProfileBase& P, const TJSONObject* O);

// Raises, naming the setting and the value, when a value of P would be
// stored as another one (its place in the stored profile cannot hold it),
// as ADD and CHANGE refuse it; the save runs it before anything is stored.
void RefuseValuesThatDoNotFit(tSyncProfileBase& P);

// Raises the setting table's refusal of the named number setting's value in
// P (the text ADD and CHANGE give); nothing when it is in range.
void RefuseOutOfRange(tSyncProfileBase& P, const char16_t* SettingName);

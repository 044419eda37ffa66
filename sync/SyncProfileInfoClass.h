// The profile's settings by name: one table row per setting, tied to its
// field of the profile object and typed, so that every setting can be read as
// text and set from text by its name or its short name. Exports, imports and
// the command-line profile verbs speak this vocabulary.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "SyncProfileBaseClass.h"
#include "SysUtils.h"

class IXMLDomNodeList;

// How a field becomes text and text a field; the value is stored as one byte.
enum TQVTypes : uint8_t {
  qvtypeBoolean = 0,
  qvtypeInteger,
  qvtypeInt64,
  qvtypeFloat,
  qvtypeByte,
  qvtypeTDateTime,
  qvTypeTimeDuration,
  qvtypeTime,
  qvTypeDate,
  qvtypeString,
  qvtypeansistring,
  qvtypePasswordString,
  qvtypePathString,
  qvtypestringlist,
  qvtypeTristate,
  qvtypeTSizeConflictAction,
  qvtypeTDCActions,
  qvtypeTSCActions,
  qvtypeTMVActions,
  qvtypetCPStrategies,
  qvtypetVolumeShadowModes,
  qvtypetMoveModes,
  qvtypetDWMQY,
  qvtypetRemoveCheckpoints,
  qvtypeTFTPSettings,
  qvtypeTSSHOptions,
  qvtypeTNetworkConnections,
  qvtypeAdditionalTimesArray,
  qvtypeAdditionalTimesBooleanArray,
  qvtypeWeekdays
};
constexpr int QVTypeCount = 30;

// The name an export writes for a type ("Boolean", "TFTPSettings" ...).
UnicodeString QVTypeName(TQVTypes T);
// The value names of an enumeration type, value 0 first; empty for the other
// types.
const std::vector<UnicodeString>& QVEnumNames(TQVTypes T);

// One registered setting.
struct tFieldInfoObject {
  void* FAddress = nullptr;
  // Bytes of the field (a byte setting may sit in a 32-bit field).
  uint8_t FFieldSize = 0;
  const bool* FOnlyIf = nullptr;
  const bool* FOnlyIf2 = nullptr;
  const bool* FOnlyIf3 = nullptr;
  TQVTypes FType = qvtypeBoolean;
  UnicodeString FName;
  UnicodeString FShortName; // the name when the setting has no short name
  UnicodeString FDescription;
  UnicodeString FCategory;
  UnicodeString FDefault;
  bool FSkipOnSomeFieldsImport = false;
  bool HasShortName() const { return FShortName != FName; }
  // In force: no condition, or at least one condition holds.
  bool InForce() const;
};

// The row of the table that a profile layer registers; the rows live in
// SyncProfileSettingTable.cpp.
struct tSettingRow {
  const char16_t* Name;
  const char16_t* ShortName;
  void* (*Field)(tSyncProfileBase& P);
  uint8_t FieldSize;
  TQVTypes Type;
  const char16_t* Default;
  const char16_t* Description;
  const char16_t* Category;
  bool SkipOnSomeFieldsImport;
  std::array<const bool*, 3> (*OnlyIf)(const tSyncProfileBase& P);
};
const std::vector<tSettingRow>& ProfileSettingRows();

class tSyncProfileInfo : public tSyncProfileBase {
public:
  tSyncProfileInfo() = default;
  explicit tSyncProfileInfo(const UnicodeString& AName) : tSyncProfileBase(AName) {}
  ~tSyncProfileInfo() override = default;

  // Registrations nest; the table exists while at least one is open.
  void RegisterTheFields();
  void FreeTheFields();
  bool FieldsRegistered() const { return FFieldRegisterLevel > 0; }
  int32_t FieldRegisterLevel() const { return FFieldRegisterLevel; }
  void RegField(const UnicodeString& AName, const UnicodeString& AShortName, void* AnAddress,
                uint8_t AFieldSize, TQVTypes AType, const UnicodeString& ADescription,
                const UnicodeString& ACategory, const UnicodeString& ADefault, const bool* AOnlyIf,
                const bool* AOnlyIf2, const bool* AOnlyIf3, bool ASkipOnSomeFieldsImport);

  int32_t FieldCount() const { return static_cast<int32_t>(FieldInfos.size()); }
  const tFieldInfoObject& FieldInfo(int32_t i) const {
    return FieldInfos.at(static_cast<size_t>(i));
  }
  // Index by setting name (case ignored), -1 when none.
  int32_t IndexOfFieldName(const UnicodeString& Name) const;
  // Index by short name (case ignored), -1 when none.
  int32_t IndexOfShortName(const UnicodeString& Name) const;

  bool ChangeField(const UnicodeString& fieldname, const UnicodeString& val);
  UnicodeString GetFieldValueText(int32_t i, bool IntegerDates, bool WithPasswords, bool XML,
                                  bool& IsXML);
  bool SetFieldValueText(int32_t i, const UnicodeString& val, IXMLDomNodeList* SubNodes);
  void SetDefaultsFromFieldInfoTable();
  bool FieldDiffersFromDefault(const UnicodeString& val, int32_t i) const;

  static void FindEnum(const std::vector<UnicodeString>& values, const UnicodeString& val,
                       void* Address);
  static UnicodeString WithoutEnclosingQuotes(const UnicodeString& s);
  static void StripEnclosingQuotes(UnicodeString& s);
  static UnicodeString SFTPVersionsText(uint8_t versions);

  UnicodeString ImportTimeFormat;
  UnicodeString ImportShortTimeFormat;
  UnicodeString ImportDateFormat;
  char16_t ImportDateSeparator = 0;
  char16_t ImportTimeSeparator = 0;
  bool RaiseAllExceptions = false;

private:
  void SetFieldValueTextRaw(const tFieldInfoObject& F, const UnicodeString& val,
                            IXMLDomNodeList* SubNodes, bool& Result);
  int32_t FFieldRegisterLevel = 0;
  std::vector<tFieldInfoObject> FieldInfos;
  // Indexes into FieldInfos of the settings that have a short name.
  std::vector<int32_t> ShortNames;
};

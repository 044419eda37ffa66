// The profile's settings by name: one table row per setting, tied to its
// field of the profile object and typed, so that every setting can be read as
// text and set from text by its name or its short name. Exports, imports and
// the command-line profile verbs speak this vocabulary.
#pragma once

#include <array>
#include <memory>
#include <cstdint>
#include <functional>
#include <vector>

#include "QVGlobal.h"
#include "SyncProfileBaseClass.h"
#include "SysUtils.h"

class IXMLDomNodeList;
class IXMLDomNode;
class IXMLDomDocument;

// The text forms of a profile, with the file extension of each.
enum TExportFormats : uint8_t { qvefIni = 0, qvefCSV, qvefXML, qvefINIStyle, qvefCmdLine };
UnicodeString ExportFormatExtension(TExportFormats F);

// imAllSettings: every setting, from the defaults, from the element of the
// profile's name; imSomeSettings: only what the file names, from every
// element.
enum TImportModes : uint8_t { imAllSettings = 0, imSomeSettings };

QV_DECLARE_QVEXCEPTION(EImport, SoftException)

// The text an export writes into: complete lines, UTF-8.
class TExportText {
public:
  void Write(const AnsiString& S) { FLine += S; }
  void WriteLn(const AnsiString& S = AnsiString());
  // Ends an unfinished line.
  void Flush();
  std::vector<AnsiString> Lines;

private:
  AnsiString FLine;
};

// Header kinds of CSV lines and XML blocks.
enum TExportHeaderKind : uint8_t { ehDescriptions, ehDefaults, ehNames, ehTypes, ehCategories };

// Line breaks become ";"; a text with a comma or a blank is quoted, its
// double quotes doubled.
UnicodeString CSVFieldText(const UnicodeString& s);
AnsiString INIStyleValueText(const UnicodeString& s);
// "Safety->Attended" gives "Safety_Attended".
AnsiString CategoryElementName(const UnicodeString& Category);
// Whether the file is the running user's own: a regular file (not a link)
// owned by the effective user that nobody else may write. Why names the
// reason when not.
bool FileIsUsersOwn(const UnicodeString& FileName, UnicodeString& Why);
class tSyncProfileInfo;
// The FTP listing command of a listing mode; P may be null.
AnsiString GetFTPListCommand(int32_t Mode, bool& Recursive, tSyncProfileInfo* P);
// The whole file; Own tells whether it is the user's own (as above), judged
// on the descriptor that was read. Raises EImport naming the file, also for
// anything but a regular file and for one above MaxImportFileSize bytes.
AnsiString ReadImportFile(const UnicodeString& FileName, bool& Own, UnicodeString& Why);
// Profiles exported by the program take kilobytes; a file this large is no
// export.
constexpr int64_t MaxImportFileSize = int64_t(64) << 20;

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
  std::function<void*(tSyncProfileBase& P)> Field;
  uint8_t FieldSize;
  TQVTypes Type;
  const char16_t* Default;
  const char16_t* Description;
  const char16_t* Category;
  bool SkipOnSomeFieldsImport;
  std::array<const bool*, 3> (*OnlyIf)(const tSyncProfileBase& P);
};
const std::vector<tSettingRow>& ProfileSettingRows();
// Empty when the value in F's field is one its setting takes (a number in
// its range, a side as an absolute path); else why not, naming the setting
// and the value.
UnicodeString SettingValueRefused(const tFieldInfoObject& F);
// The values a number setting takes where they are fewer than its type
// holds (Min to Max, and Also unless it is -1); false for any other setting.
bool SettingRangeOf(const UnicodeString& Name, int64_t& Min, int64_t& Max, int64_t& Also);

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

  // ---- export and import (SyncProfileExport.cpp) ----
  void ExportProfile(TExportFormats AFormat, bool WithDescriptions, bool WithDefaults,
                     bool WithHeaders, bool WithTypes, bool WithCategories, bool SkipDefaultItems,
                     TExportText& T, bool WithPasswords);
  // The profile as lines: no passwords, defaults skipped, names header for
  // CSV.
  std::unique_ptr<TStringList> ExportProfile(TExportFormats AFormat);
  void FillGlobalExportFieldsNeeded(bool WithPasswords);
  static void ClearGlobalExportFieldsNeeded();
  // Row i's export text: without passwords also the login of any URL in a
  // text setting is dropped.
  UnicodeString ExportValueText(int32_t i, bool IntegerDates, bool WithPasswords, bool XML,
                                bool& IsXML);
  // Empties every password and URL login of the profile (for stored forms
  // that are exported without passwords).
  void DropPasswords();
  bool ImportFromCSVStringList(const TStringList& t, const TStringList& headers);
  bool ImportFromXML(const IXMLDomDocument& XML, TImportModes ImportMode);
  void ImportFromXMLFile(const UnicodeString& fn, TImportModes ImportMode);
  void LogProfileEvent(int32_t CategoryNumber, int32_t MessageNumber, const UnicodeString& txt);
  void WriteCSVLine(TExportText& T, TExportHeaderKind Kind, bool SkipDefaultItems);
  void WriteXMLBlock(TExportText& T, TExportHeaderKind Kind, bool SkipDefaultItems);
  UnicodeString FieldInfoCellText(TExportHeaderKind Kind, int32_t i, bool TitleWanted) const;
  // Commands before and after runs and the external copying tool with its
  // variables: settings that make the program run something.
  static bool IsCommandSetting(const tFieldInfoObject& F);

  // ---- information texts (SyncProfileInfoTexts.cpp); German, as users see
  // them ----
  // HTML summary; every text from the profile is escaped.
  UnicodeString ProfileInfos(bool Long);
  UnicodeString ProfileInfosPlainText(bool Long, bool Last);
  UnicodeString LastRunInfo() const;
  UnicodeString LastSuccessInfo() const;
  UnicodeString GetDirectionArrows() const;
  AnsiString GetLastCheckPoints() const;
  void FillComputerAndVolumeFields(bool Overwrite) override;

  // An import takes command settings only when this is set (the user's own
  // command) and, for a file, the file is the user's own; otherwise they
  // are skipped with a console message.
  bool ImportCommandSettings = false;

  UnicodeString ImportTimeFormat;
  UnicodeString ImportShortTimeFormat;
  UnicodeString ImportDateFormat;
  char16_t ImportDateSeparator = 0;
  char16_t ImportTimeSeparator = 0;
  bool RaiseAllExceptions = false;

private:
  bool ExportSkips(bool SkipDefaultItems, int32_t i) const;
  void ApplyXMLProfileElement(IXMLDomNode* Profile, TImportModes ImportMode, bool& Met);
  void SetImportFormatsFromProcess();
  void FixImportedFolderSeparators();
  void SetFieldValueTextRaw(const tFieldInfoObject& F, const UnicodeString& val,
                            IXMLDomNodeList* SubNodes, bool& Result);
  int32_t FFieldRegisterLevel = 0;
  std::vector<tFieldInfoObject> FieldInfos;
  // Indexes into FieldInfos of the settings that have a short name.
  std::vector<int32_t> ShortNames;
};

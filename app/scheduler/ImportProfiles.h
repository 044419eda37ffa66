// The profile importer: copies profiles from a CSV table, an INI file in the
// configuration's own layout or an XML export into the current
// configuration.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Classes.h"
#include "SysUtils.h"

class tSyncAppBase;
class TQVMemIniFile;
class IXMLDomDocument;
class tProfile;

struct TPrivateIniCopy;

// Removes a private folder (one of mkdtemp's) with the files in it: what
// the program read from there may have left backups and lock files beside
// its own file.
void RemovePrivateFolder(const std::string& Dir);

class TProfileImporter {
public:
  explicit TProfileImporter(tSyncAppBase& App);
  ~TProfileImporter();
  TProfileImporter(const TProfileImporter&) = delete;
  TProfileImporter& operator=(const TProfileImporter&) = delete;

  // Loads the source and lists its profiles; true when it has at least one.
  // A source that cannot be read says so on the console.
  bool Prepare(const UnicodeString& fn);
  // Imports the listed (and chosen) profiles; the number imported.
  int32_t PerformImport();
  // Imports from an XML text instead of a file.
  int32_t ImportXMLFromString(const AnsiString& xml);

  void ReadCSV(const UnicodeString& fn);
  void ReadXML(const UnicodeString& fn);
  UnicodeString GetProfileNamesFromCSV();
  UnicodeString GetProfileNamesFromXML();
  int32_t ImportFromCSV();
  int32_t ImportFromINI();
  int32_t ImportFromXML();

  std::unique_ptr<TQVMemIniFile> NewIni;
  int32_t allcounter = 0;
  std::unique_ptr<TStringList> CSVHeaders;
  // The data rows, each split into its cells.
  std::unique_ptr<std::vector<std::unique_ptr<TStringList>>> CSVContents;
  std::unique_ptr<IXMLDomDocument> XMLContents;
  std::vector<bool> ImportChoices;
  int32_t AvailableProfilesCount = 0;
  UnicodeString CommaTextForCLB;
  std::vector<UnicodeString> AvailableProfileNames;
  bool RaiseAllExceptions = false;
  // Commands before and after runs and external tools come along only when
  // the import is the user's own command (set by the caller) and the source
  // is a file of the user's own (learnt by Prepare); otherwise they are
  // left out with a console line.
  bool UsersOwnCommand = false;

private:
  bool Chosen(int32_t k) const;
  bool CommandSettingsAllowed() const { return UsersOwnCommand && FSourceIsUsersOwn; }
  std::unique_ptr<tProfile> NewImportedProfile(int32_t k);
  // Saves P into the configuration; false with a console line when the
  // configuration cannot take it.
  bool Save(tProfile& P);
  // Runs Read for P; with RaiseAllExceptions a value that cannot be read
  // is named on the console and false answered.
  bool ReadOne(tProfile& P, const std::function<void()>& Read);
  // Saves what was read (Before first), or raises EImport when a profile
  // could not be read.
  int32_t SaveAll(std::vector<std::unique_ptr<tProfile>>& Read,
                  const std::function<void(tProfile&)>& Before);
  tSyncAppBase& FApp;
  // The file Prepare read; the profiles of it that could not be read.
  UnicodeString FSource;
  int32_t FUnreadable = 0;
  bool FSourceIsUsersOwn = false;
  UnicodeString FWhyNotOwn;
  // The private copy an INI source is read from while the import lasts.
  std::shared_ptr<TPrivateIniCopy> FIniCopy;
};

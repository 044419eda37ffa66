#include "ImportProfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BasicsPaths.h"
#include "ConfigScope.h"
#include "DateUtils.h"
#include "IEDIXML.h"
#include "IEDproc.h"
#include "ProfileForSyncApp.h"
#include "ProfileListUpdate.h"
#include "QVExceptionReport.h"
#include "QVGlobal.h"
#include "CommandLineState.h"
#include "SyncAppBase.h"
#include "SyncProfileInfoClass.h"
#include "SyncProfileStorage.h"
#include "SyncShellHooks.h"
#include "SysUtilsW.h"
#include "UserIO.h"

void RemovePrivateFolder(const std::string& Dir) {
  if (Dir.empty()) return;
  if (DIR* D = ::opendir(Dir.c_str())) {
    while (const dirent* E = ::readdir(D))
      if (std::strcmp(E->d_name, ".") != 0 && std::strcmp(E->d_name, "..") != 0)
        ::unlinkat(::dirfd(D), E->d_name, 0);
    ::closedir(D);
  }
  ::rmdir(Dir.c_str());
}

// Text in a file of a folder of the user's own, removed with the object.
// Reading it may leave a backup and a lock file beside it: the folder is
// this object's alone, so all it holds goes.
struct TPrivateIniCopy {
  std::string Dir, File;
  ~TPrivateIniCopy() { RemovePrivateFolder(Dir); }
};

namespace {

std::shared_ptr<TPrivateIniCopy> MakePrivateCopy(const AnsiString& Text,
                                                 const UnicodeString& Source) {
  auto C = std::make_shared<TPrivateIniCopy>();
  const char* Base = std::getenv("TMPDIR");
  std::string Dir = (Base && *Base == '/') ? Base : "/tmp";
  Dir += "/quorvanta-import-XXXXXX";
  if (!mkdtemp(Dir.data())) throw EImport(u"Cannot read " + Source + u": no private folder for it");
  C->Dir = Dir;
  C->File = Dir + "/import.ini";
  const int Fd =
      ::open(C->File.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool Written = Fd >= 0;
  for (size_t Done = 0; Written && Done < Text.size();) {
    const ssize_t N = ::write(Fd, Text.data() + Done, Text.size() - Done);
    if (N < 0 && errno == EINTR) continue;
    Written = N > 0;
    if (Written) Done += size_t(N);
  }
  if (Fd >= 0) ::close(Fd);
  if (!Written) throw EImport(u"Cannot read " + Source + u": its private copy could not be made");
  return C;
}

bool IsDescriptiveRow(const UnicodeString& First) {
  return First == u"Name" || First == u"Categories" || First == u"Types" ||
         First == u"Descriptions" || First == u"Defaults";
}

UnicodeString Quoted(const std::vector<UnicodeString>& Names) {
  UnicodeString R;
  for (const auto& N : Names)
    R += (R.empty() ? u"\"" : u",\"") + N + u"\"";
  return R;
}

// Resets the command settings that an import may not bring.
void DropCommandSettings(tProfile& P) {
  P.RegisterTheFields();
  for (int32_t i = 0; i < P.FieldCount(); ++i) {
    const tFieldInfoObject& F = P.FieldInfo(i);
    if (!tSyncProfileInfo::IsCommandSetting(F)) continue;
    bool IsXML = false;
    if (!P.FieldDiffersFromDefault(P.GetFieldValueText(i, false, true, false, IsXML), i)) continue;
    ConsoleMessage(u"Command setting not imported: " + F.FName);
    P.SetFieldValueText(i, F.FDefault, nullptr);
  }
  P.FreeTheFields();
}

} // namespace

TProfileImporter::TProfileImporter(tSyncAppBase& App) : FApp(App) {}
TProfileImporter::~TProfileImporter() = default;

bool TProfileImporter::Chosen(int32_t k) const {
  return ImportChoices.empty() || (size_t(k) < ImportChoices.size() && ImportChoices[size_t(k)]);
}

std::unique_ptr<tProfile> TProfileImporter::NewImportedProfile(int32_t k) {
  std::unique_ptr<tProfile> P = FApp.NewProfile(AvailableProfileNames[size_t(k)]);
  P->RaiseAllExceptions = RaiseAllExceptions;
  P->ImportCommandSettings = CommandSettingsAllowed();
  return P;
}

bool TProfileImporter::Save(tProfile& P) {
  // A profile without a name could be neither listed nor run.
  if (P.Name.empty()) {
    ConsoleError(u"Failed to import profile (it has no name)");
    return false;
  }
  if (ConfigurationReadOnly) {
    ConsoleMessage(u"The configuration is read-only: profile " + P.Name + u" is not imported.");
    return false;
  }
  P.SaveToRegistry(false);
  WriteMemIniFile(true);
  return true;
}

bool TProfileImporter::Prepare(const UnicodeString& fn) {
  FSource = fn;
  FUnreadable = 0;
  AvailableProfilesCount = 0;
  AvailableProfileNames.clear();
  CommaTextForCLB.clear();
  NewIni.reset();
  CSVContents.reset();
  CSVHeaders.reset();
  XMLContents.reset();
  FSourceIsUsersOwn = false;
  FWhyNotOwn.clear();
  const UnicodeString Ext = UpperCase(ExtractFileExtAny(fn));
  try {
    if (Ext == u".CSV") {
      ReadCSV(fn);
      CommaTextForCLB = GetProfileNamesFromCSV();
    } else if (Ext == u".XML") {
      ReadXML(fn);
      CommaTextForCLB = GetProfileNamesFromXML();
    } else {
      // The file must exist: an INI object would take a missing file for
      // an empty one.
      if (!FileExistsLong(fn)) throw EImport(fn + u": there is no such file");
      // The configuration object reads by name (and falls back to backups
      // beside the file): it reads a private copy of the very text that was
      // judged, so a file swapped meanwhile brings nothing.
      const AnsiString Text = ReadImportFile(fn, FSourceIsUsersOwn, FWhyNotOwn);
      FIniCopy = MakePrivateCopy(Text, fn);
      NewIni = std::make_unique<TQVMemIniFile>(UTF8Decode(FIniCopy->File), true, false);
      std::vector<std::pair<UnicodeString, AnsiString>> Stored;
      {
        TConfigScope Scope;
        Scope.Point(NewIni.get());
        Stored = StoredProfileOptions();
      }
      std::stable_sort(Stored.begin(), Stored.end(), [](const auto& A, const auto& B) {
        return CompareTextFolded(A.first, B.first) < 0;
      });
      for (const auto& [Name, Opt] : Stored) {
        AvailableProfileNames.push_back(Name);
        ++AvailableProfilesCount;
      }
      CommaTextForCLB = Quoted(AvailableProfileNames);
    }
  } catch (const Exception& E) {
    ConsoleError(u"Cannot read " + fn + u": " + E.Message());
    NewIni.reset();
    CSVContents.reset();
    XMLContents.reset();
    AvailableProfilesCount = 0;
    AvailableProfileNames.clear();
    return false;
  }
  if (UsersOwnCommand && !FSourceIsUsersOwn && !FWhyNotOwn.empty())
    ConsoleMessage(u"Command settings are not imported: " + FWhyNotOwn);
  return AvailableProfilesCount > 0;
}

void TProfileImporter::ReadCSV(const UnicodeString& fn) {
  AnsiString Text = ReadImportFile(fn, FSourceIsUsersOwn, FWhyNotOwn);
  CSVContents = std::make_unique<std::vector<std::unique_ptr<TStringList>>>();
  AvailableProfilesCount = 0;
  if (Text.empty()) return;
  // Without the UTF-8 mark the lines are in the system's 8-bit code page,
  // which is UTF-8 here; bytes that are no UTF-8 are kept as they are.
  if (Text.compare(0, 3, "\xEF\xBB\xBF") == 0) Text.erase(0, 3);
  size_t Pos = 0;
  while (Pos < Text.size()) {
    size_t End = Text.find('\n', Pos);
    if (End == AnsiString::npos) End = Text.size();
    AnsiString Line = Text.substr(Pos, End - Pos);
    Pos = End + 1;
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    auto Cells = std::make_unique<TStringList>();
    Cells->SetCommaText(UTF8DecodeLenient(Line));
    const UnicodeString First = Cells->Count() > 0 ? Cells->Strings(0) : UnicodeString();
    if (Cells->Count() > 1 && !IsDescriptiveRow(First))
      CSVContents->push_back(std::move(Cells));
    else if (First == u"Name")
      CSVHeaders = std::move(Cells);
  }
  AvailableProfilesCount = int32_t(CSVContents->size());
}

void TProfileImporter::ReadXML(const UnicodeString& fn) {
  const AnsiString Text = ReadImportFile(fn, FSourceIsUsersOwn, FWhyNotOwn);
  XMLContents = std::make_unique<IXMLDomDocument>();
  XMLContents->loadXML(Text);
}

UnicodeString TProfileImporter::GetProfileNamesFromCSV() {
  AvailableProfileNames.clear();
  if (CSVContents)
    for (const auto& Row : *CSVContents)
      AvailableProfileNames.push_back(Row->Strings(0));
  return Quoted(AvailableProfileNames);
}

UnicodeString TProfileImporter::GetProfileNamesFromXML() {
  AvailableProfileNames.clear();
  std::unique_ptr<IXMLDomNodeList> Profiles(XMLContents->selectNodes("Profile"));
  AvailableProfilesCount = Profiles->Count();
  for (int32_t p = 0; p < Profiles->Count(); ++p)
    AvailableProfileNames.push_back(
        UTF8DecodeLenient(DecodeHTML(Profiles->GetNode(p)->getAttribute("Name"), false)));
  return Quoted(AvailableProfileNames);
}

int32_t TProfileImporter::PerformImport() {
  int32_t Result = 0;
  try {
    if (NewIni) Result = ImportFromINI();
    if (CSVContents) Result = ImportFromCSV();
    if (XMLContents) Result = ImportFromXML();
    allcounter += Result;
    ConsoleMessage(u"Number of profiles imported: " + IntToStr(Result));
  } catch (const std::exception& E) {
    // Profiles saved before stay saved.
    const auto* Ex = dynamic_cast<const Exception*>(&E);
    ConsoleMessage(u"Import stopped: " + (Ex ? Ex->Message() : UTF8DecodeLenient(E.what())));
    HandleException(E, false, u"PerformImport");
    return -1;
  }
  return Result;
}

int32_t TProfileImporter::ImportFromCSV() {
  if (!CSVHeaders || CSVHeaders->Count() < 2) {
    GlobalWarning(u"No column headers found in CSV file");
    return 0;
  }
  ConsoleMessage(u"Importing from CSV format. Number of profiles found: " +
                 IntToStr(AvailableProfilesCount));
  std::vector<std::unique_ptr<tProfile>> Read;
  for (int32_t k = 0; k < AvailableProfilesCount; ++k) {
    if (!Chosen(k)) continue;
    std::unique_ptr<tProfile> P = NewImportedProfile(k);
    bool Ok = false;
    if (!ReadOne(*P,
                 [&] { Ok = P->ImportFromCSVStringList(*(*CSVContents)[size_t(k)], *CSVHeaders); }))
      continue;
    if (Ok)
      Read.push_back(std::move(P));
    else
      ConsoleError(u"Failed to import profile " + P->Name);
  }
  return SaveAll(Read, [](tProfile&) {});
}

int32_t TProfileImporter::ImportFromINI() {
  std::vector<std::unique_ptr<tProfile>> Read;
  for (int32_t k = 0; k < AvailableProfilesCount; ++k) {
    if (!Chosen(k)) continue;
    std::unique_ptr<tProfile> P = NewImportedProfile(k);
    bool Ok = false;
    if (!ReadOne(*P, [&] {
          TConfigScope Scope;
          Scope.Point(NewIni.get());
          Ok = P->ReadFromRegistry(false, false);
        }))
      continue;
    if (Ok) Read.push_back(std::move(P));
  }
  const int32_t Count = SaveAll(Read, [this](tProfile& P) {
    if (!CommandSettingsAllowed()) DropCommandSettings(P);
  });
  UpdateProfileListCore(FApp, Now());
  return Count;
}

int32_t TProfileImporter::ImportFromXML() {
  ConsoleMessage(u"Importing from XML format. Number of profiles found: " +
                 IntToStr(AvailableProfilesCount));
  std::vector<std::unique_ptr<tProfile>> Read;
  for (int32_t k = 0; k < AvailableProfilesCount; ++k) {
    if (!Chosen(k)) continue;
    std::unique_ptr<tProfile> P = NewImportedProfile(k);
    bool Ok = false;
    if (!ReadOne(*P, [&] { Ok = P->ImportFromXML(*XMLContents, imAllSettings); })) continue;
    if (Ok) Read.push_back(std::move(P));
  }
  return SaveAll(Read, [](tProfile&) {});
}

bool TProfileImporter::ReadOne(tProfile& P, const std::function<void()>& Read) {
  if (!RaiseAllExceptions) {
    Read();
    return true;
  }
  try {
    Read();
    return true;
  } catch (const Exception& E) {
    // A value that cannot be read is never stored as a default or a guess.
    ConsoleError(u"Cannot import " + (FSource.empty() ? UnicodeString(u"the profiles") : FSource) +
                 u": profile " + P.Name + u": " + E.Message());
    ++FUnreadable;
    return false;
  }
}

int32_t TProfileImporter::SaveAll(std::vector<std::unique_ptr<tProfile>>& Read,
                                  const std::function<void(tProfile&)>& Before) {
  // Nothing is half imported: one profile that cannot be read keeps the
  // others out too.
  if (FUnreadable > 0)
    throw EImport(u"Nothing imported from " + FSource + u": " + IntToStr(int64_t(FUnreadable)) +
                  u" profile(s) hold values that cannot be read");
  int32_t Count = 0;
  for (auto& P : Read) {
    Before(*P);
    if (!Save(*P)) continue;
    ConsoleMessage(u"Imported profile " + P->Name);
    ++Count;
  }
  return Count;
}

int32_t TProfileImporter::ImportXMLFromString(const AnsiString& xml) {
  // A text that arrives from elsewhere is no file of the user's own.
  FSourceIsUsersOwn = false;
  XMLContents = std::make_unique<IXMLDomDocument>();
  XMLContents->loadXML(xml);
  CommaTextForCLB = GetProfileNamesFromXML();
  return ImportFromXML();
}

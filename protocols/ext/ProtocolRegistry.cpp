#include "ProtocolRegistry.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include "BasicsPaths.h"
#include "ExternalProtocolBase.h"
#include "LoadableFile.h"
#include "PluginCallGuard.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "QVUtilsConfig.h"
#include "QVWideStrings.h"
#include "QVGlobal.h"
#include "QVIniFiles.h"
#include "QVUtilsConfig.h"
#include "QVUtilsSettings.h"

namespace {

// Loading is serialised: two jobs needing a protocol for the first time at
// once load its library once.
std::recursive_mutex RegistryLock;
std::vector<std::unique_ptr<TFTPDLLInfoClass>>& Entries() {
  static std::vector<std::unique_ptr<TFTPDLLInfoClass>> E;
  return E;
}
std::map<UnicodeString, UnicodeString>& Refusals() {
  static std::map<UnicodeString, UnicodeString> R;
  return R;
}

const UnicodeString CacheSection = u"SyncProtocolDLLs";
UnicodeString ConfigFileText;
QVExtGlobalSettings Settings{};

UnicodeString WithDelimiter(UnicodeString F) {
  if (!F.empty() && F.back() != u'/') F += u'/';
  return F;
}

// Days since 1899-12-30 of a file's modification time; 0 when unknown.
double FileDateTime(int Fd) {
  struct stat S {};
  if (fstat(Fd, &S) != 0) return 0;
  return (double(S.st_mtim.tv_sec) + double(S.st_mtim.tv_nsec) / 1e9) / 86400.0 + 25569.0;
}

double FileDateTimeOf(const UnicodeString& Path) {
  const int Fd = open(WideToUTF8(Path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (Fd < 0) return 0;
  const double D = FileDateTime(Fd);
  close(Fd);
  return D;
}

template <class T> void Resolve(void* H, const char* Name, T& Into) {
  Into = reinterpret_cast<T>(dlsym(H, Name));
}

void Refuse(const UnicodeString& FileName, const UnicodeString& Why) {
  Refusals()[FileName] = Why;
  if (ThreadRunLogOpen()) ThreadLogLine(Why);
}

} // namespace

TFTPDLLInfoClass::~TFTPDLLInfoClass() {
  if (Handle) dlclose(Handle);
  if (LibraryFd >= 0) close(LibraryFd);
}

void RegisterInternalProtocolClass(const TGlueCloudStorageClass& DriveClass) {
  std::lock_guard<std::recursive_mutex> L(RegistryLock);
  auto E = std::make_unique<TFTPDLLInfoClass>();
  E->ProtocolName = DriveClass.txtProtocolName();
  E->FeaturesForGUI = DriveClass.RC_SETTINGS_GUI();
  E->InternalClass = &DriveClass;
  Entries().push_back(std::move(E));
}

bool IsInternalProtocol(const AnsiString& Name) {
  std::lock_guard<std::recursive_mutex> L(RegistryLock);
  for (const auto& E : Entries())
    if (E->ProtocolName == Name && E->InternalClass) return true;
  return false;
}

TFTPDLLInfoClass* FindProtocolEntry(const AnsiString& Name) {
  std::lock_guard<std::recursive_mutex> L(RegistryLock);
  for (auto It = Entries().rbegin(); It != Entries().rend(); ++It)
    if ((*It)->ProtocolName == Name) return It->get();
  return nullptr;
}

int32_t ProtocolRegistryCount() {
  std::lock_guard<std::recursive_mutex> L(RegistryLock);
  return int32_t(Entries().size());
}

TFTPDLLInfoClass* ProtocolRegistryEntry(int32_t Index) {
  std::lock_guard<std::recursive_mutex> L(RegistryLock);
  return Index >= 0 && size_t(Index) < Entries().size() ? Entries()[size_t(Index)].get() : nullptr;
}

UnicodeString ProtocolLibraryName(const AnsiString& Name) {
  return u"libSyncProtocol" + UTF8ToWide(Name) + u".so";
}

UnicodeString ProtocolLoadRefusal(const UnicodeString& FileName) {
  std::lock_guard<std::recursive_mutex> L(RegistryLock);
  auto It = Refusals().find(FileName);
  return It == Refusals().end() ? UnicodeString() : It->second;
}

std::vector<UnicodeString> ProtocolLibraryFolders() {
  std::vector<UnicodeString> R{WithDelimiter(ProgramFolder())};
  TQVCustomINIFile* Ini = QVUseIniRead ? QVUseIniRead : QVUseIniWrite;
  if (Ini && !Ini->FileName().empty()) {
    const UnicodeString F = WithDelimiter(ExtractFilePathAny(Ini->FileName()));
    // A relative folder would be the current one.
    if (!F.empty() && F[0] == u'/' && F != R[0]) R.push_back(F);
  }
  return R;
}

void LoadProtocolDLLs(bool Force, const UnicodeString& LibraryFileName) {
  std::lock_guard<std::recursive_mutex> L(RegistryLock);
  if (!LibraryFileName.empty()) {
    UnicodeString Name = LibraryFileName;
    bool Mark = false;
    if (const size_t P = Name.find(u"!.so"); P != UnicodeString::npos) {
      Mark = true;
      Name.replace(P, 4, u".so");
    }
    Refusals().erase(Name);
    // A name with a folder in it would lead elsewhere.
    if (Name.find(u'/') != UnicodeString::npos || Name == u"." || Name == u"..") {
      Refuse(Name, u"Protocol library " + Name + u" refused: the name holds a folder");
      return;
    }
    UnicodeString Found;
    for (const UnicodeString& F : ProtocolLibraryFolders()) {
      struct stat S {};
      if (lstat(WideToUTF8(F + Name).c_str(), &S) == 0) {
        Found = F + Name;
        break;
      }
    }
    if (Found.empty()) return;
    LoadProtocolDLL(Name, Found, Force, Mark);
    return;
  }
  const UnicodeString Folder = WithDelimiter(ProgramFolder());
  DIR* D = opendir(WideToUTF8(Folder).c_str());
  if (!D) return;
  std::vector<UnicodeString> Names;
  while (const dirent* E = readdir(D)) {
    const std::string N = E->d_name;
    if (N.size() > 18 && N.compare(0, 15, "libSyncProtocol") == 0 &&
        N.compare(N.size() - 3, 3, ".so") == 0)
      Names.push_back(UTF8ToWide(N));
  }
  closedir(D);
  for (const UnicodeString& N : Names) {
    // That library is never taken by the folder scan.
    if (UpperCase(N) == u"LIBSYNCPROTOCOLSKYDRIVE.SO") continue;
    LoadProtocolDLL(N, Folder + N, false, true);
  }
}

void LoadProtocolDLL(const UnicodeString& FileName, const UnicodeString& FullPath, bool Force,
                     bool Mark) {
  std::lock_guard<std::recursive_mutex> L(RegistryLock);
  Checkpoint("LoadProtocolDLL");
  TFTPDLLInfoClass* Found = nullptr;
  for (const auto& E : Entries())
    if (E->DLLName == FileName) {
      Found = E.get();
      break;
    }
  if (Found && (!Force || Found->Handle)) return;
  if (!Force && LoadProtocolDLLInfo(FileName, FullPath)) return;

  // The checked file is the one loaded: no one can swap it in between.
  const UnicodeString Shown = u"Protocol library " + FullPath + u" refused: ";
  std::string Why;
  const int Fd = OpenLoadableFile(WideToUTF8(FullPath), Why);
  if (Fd < 0) {
    Refuse(FileName, Shown + UTF8ToWide(Why));
    return;
  }
  const std::string Proc = "/proc/self/fd/" + std::to_string(Fd);
  void* H = dlopen(Proc.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!H) {
    close(Fd);
    const char* Err = dlerror();
    Refuse(FileName, Shown + UTF8ToWide(Err ? Err : "it cannot be loaded"));
    return;
  }
  TExternalEntryPoints P;
  Resolve(H, "GetProtocolNameV7", P.GetProtocolName);
  Resolve(H, "GetExceptionText", P.GetExceptionText);
  Resolve(H, "GetProtocolPrefix", P.GetProtocolPrefix);
  Resolve(H, "GetFeaturesForGUI", P.GetFeaturesForGUI);
  Resolve(H, "CreateProtocolClass", P.CreateProtocolClass);
  Resolve(H, "FreeProtocolClass", P.FreeProtocolClass);
  Resolve(H, "SetCallbacks", P.SetCallbacks);
  Resolve(H, "FTPDirectoryListing", P.FTPDirectoryListing);
  Resolve(H, "FTPChangeDir", P.FTPChangeDir);
  Resolve(H, "FTPListDirectory", P.FTPListDirectory);
  Resolve(H, "FTPSetParameters", P.FTPSetParameters);
  Resolve(H, "FTPConnect", P.FTPConnect);
  Resolve(H, "FTPDisconnect", P.FTPDisconnect);
  Resolve(H, "FTPConnected", P.FTPConnected);
  Resolve(H, "FTPListingIsRecursive", P.FTPListingIsRecursive);
  Resolve(H, "FTPFoldersExplicitlyListed", P.FTPFoldersExplicitlyListed);
  Resolve(H, "FTPRetrieveCurrentDir", P.FTPRetrieveCurrentDir);
  Resolve(H, "FTPDelete", P.FTPDelete);
  Resolve(H, "FTPMakeDir", P.FTPMakeDir);
  Resolve(H, "FTPRemoveDir", P.FTPRemoveDir);
  Resolve(H, "FTPRename", P.FTPRename);
  Resolve(H, "FTPCanResume", P.FTPCanResume);
  Resolve(H, "FTPCanRename", P.FTPCanRename);
  Resolve(H, "FTPCanHaveLeadingSpaces", P.FTPCanHaveLeadingSpaces);
  Resolve(H, "FTPReportsSeconds", P.FTPReportsSeconds);
  Resolve(H, "FTPGet1", P.FTPGet1);
  Resolve(H, "FTPGet2", P.FTPGet2);
  Resolve(H, "FTPPut1", P.FTPPut1);
  Resolve(H, "FTPPut2", P.FTPPut2);
  Resolve(H, "FTPAbort", P.FTPAbort);
  Resolve(H, "FTPRecvBufferSize", P.FTPRecvBufferSize);
  Resolve(H, "FTPCanSetTimestamp", P.FTPCanSetTimestamp);
  Resolve(H, "FTPSetTimestamp", P.FTPSetTimestamp);
  Resolve(H, "FTPHandlesEncoding", P.FTPHandlesEncoding);
  Resolve(H, "DoVerifyUploadedFileSizes", P.DoVerifyUploadedFileSizes);
  Resolve(H, "SetFTPTimeout", P.SetFTPTimeout);
  Resolve(H, "FTPChooseContainer", P.FTPChooseContainer);
  Resolve(H, "FTPShowSettingsDialog", P.FTPShowSettingsDialog);
  Resolve(H, "ChDirVerifiesFolderExistence", P.ChDirVerifiesFolderExistence);
  Resolve(H, "CanGetMD5", P.CanGetMD5);
  Resolve(H, "GetMD5", P.GetMD5);
  Resolve(H, "SetLogFileNamePart", P.SetLogFileNamePart);
  Resolve(H, "FTPGetSizeAndTimestampAndDirAttr", P.FTPGetSizeAndTimestampAndDirAttr);
  Resolve(H, "FTPCanGetSizeAndTimestampAndDirAttr", P.FTPCanGetSizeAndTimestampAndDirAttr);
  // Every entry point the host calls without asking must be there: a
  // library without one is refused by its name, never called into nil.
  const std::pair<const char*, const void*> Required[] = {
      {"GetProtocolNameV7", (const void*)P.GetProtocolName},
      {"GetExceptionText", (const void*)P.GetExceptionText},
      {"GetProtocolPrefix", (const void*)P.GetProtocolPrefix},
      {"GetFeaturesForGUI", (const void*)P.GetFeaturesForGUI},
      {"CreateProtocolClass", (const void*)P.CreateProtocolClass},
      {"FreeProtocolClass", (const void*)P.FreeProtocolClass},
      {"SetCallbacks", (const void*)P.SetCallbacks},
      {"FTPDirectoryListing", (const void*)P.FTPDirectoryListing},
      {"FTPChangeDir", (const void*)P.FTPChangeDir},
      {"FTPListDirectory", (const void*)P.FTPListDirectory},
      {"FTPSetParameters", (const void*)P.FTPSetParameters},
      {"FTPConnect", (const void*)P.FTPConnect},
      {"FTPDisconnect", (const void*)P.FTPDisconnect},
      {"FTPConnected", (const void*)P.FTPConnected},
      {"FTPListingIsRecursive", (const void*)P.FTPListingIsRecursive},
      {"FTPFoldersExplicitlyListed", (const void*)P.FTPFoldersExplicitlyListed},
      {"FTPRetrieveCurrentDir", (const void*)P.FTPRetrieveCurrentDir},
      {"FTPDelete", (const void*)P.FTPDelete},
      {"FTPMakeDir", (const void*)P.FTPMakeDir},
      {"FTPRemoveDir", (const void*)P.FTPRemoveDir},
      {"FTPRename", (const void*)P.FTPRename},
      {"FTPCanResume", (const void*)P.FTPCanResume},
      {"FTPCanRename", (const void*)P.FTPCanRename},
      {"FTPCanHaveLeadingSpaces", (const void*)P.FTPCanHaveLeadingSpaces},
      {"FTPReportsSeconds", (const void*)P.FTPReportsSeconds},
      {"FTPGet1", (const void*)P.FTPGet1},
      {"FTPGet2", (const void*)P.FTPGet2},
      {"FTPPut1", (const void*)P.FTPPut1},
      {"FTPPut2", (const void*)P.FTPPut2},
      {"FTPAbort", (const void*)P.FTPAbort},
      {"FTPRecvBufferSize", (const void*)P.FTPRecvBufferSize},
      {"FTPCanSetTimestamp", (const void*)P.FTPCanSetTimestamp},
      {"FTPSetTimestamp", (const void*)P.FTPSetTimestamp},
      {"FTPHandlesEncoding", (const void*)P.FTPHandlesEncoding},
      {"DoVerifyUploadedFileSizes", (const void*)P.DoVerifyUploadedFileSizes},
      {"SetFTPTimeout", (const void*)P.SetFTPTimeout},
      {"ChDirVerifiesFolderExistence", (const void*)P.ChDirVerifiesFolderExistence},
      {"CanGetMD5", (const void*)P.CanGetMD5},
      {"GetMD5", (const void*)P.GetMD5},
      {"FTPGetSizeAndTimestampAndDirAttr", (const void*)P.FTPGetSizeAndTimestampAndDirAttr},
      {"FTPCanGetSizeAndTimestampAndDirAttr", (const void*)P.FTPCanGetSizeAndTimestampAndDirAttr},
  };
  for (const auto& [Name, Address] : Required)
    if (!Address) {
      dlclose(H);
      close(Fd);
      Refuse(FileName, Shown + u"it lacks the entry point " + UTF8ToWide(Name));
      return;
    }
  TFTPDLLInfoClass* E = Found;
  if (!E) {
    Entries().push_back(std::make_unique<TFTPDLLInfoClass>());
    E = Entries().back().get();
  }
  if (E->LibraryFd >= 0) close(E->LibraryFd);
  E->Handle = H;
  E->LibraryFd = Fd;
  E->DLLName = FileName;
  E->DLLNameText = WideToUTF8(FileName);
  E->LoadedFrom = FullPath;
  E->E = P;
  {
    TPluginCallGuard G(*E, "GetProtocolNameV7");
    const char* N = P.GetProtocolName();
    E->ProtocolName = AnsiString(N ? N : "") + (Mark ? "!" : "");
    const char* Pre = P.GetProtocolPrefix();
    E->ProtocolPrefix = Pre ? Pre : "";
    E->FeaturesForGUI = P.GetFeaturesForGUI();
  }
  DetermineProtocolConfigFile();
  InstallPluginCallbacks(*E);
  Refusals().erase(FileName);
  SaveProtocolDLLInfo(FileName, FullPath, int32_t(Entries().size()) - 1);
}

bool LoadProtocolDLLInfo(const UnicodeString& FileName, const UnicodeString& FullPath) {
  std::lock_guard<std::recursive_mutex> L(RegistryLock);
  const UnicodeString Stored = ReadSettingString(FileName + u"_Timestamp", CacheSection);
  UnicodeString S = Stored;
  std::replace(S.begin(), S.end(), u',', u'.');
  double Stamp = 0;
  try {
    Stamp = S.empty() ? 0 : std::stod(WideToUTF8(S));
  } catch (const std::exception&) {
    Stamp = 0;
  }
  if (Stamp == 0) return false;
  if (FileDateTimeOf(FullPath) - 1.0 / 1440 > Stamp) return false;
  const AnsiString Name = WideToUTF8(ReadSettingString(FileName + u"_ProtolName", CacheSection));
  if (Name.empty()) return false;
  for (const auto& E : Entries())
    if (E->ProtocolName == Name + "!") return false;
  auto E = std::make_unique<TFTPDLLInfoClass>();
  E->DLLName = FileName;
  E->ProtocolName = Name + "!";
  const std::string F = WideToUTF8(ReadSettingString(FileName + u"_FeaturesForGUI", CacheSection));
  E->FeaturesForGUI = int32_t(std::strtol(F.c_str(), nullptr, 10));
  Entries().push_back(std::move(E));
  return true;
}

void SaveProtocolDLLInfo(const UnicodeString& FileName, const UnicodeString& FullPath,
                         int32_t Index) {
  TFTPDLLInfoClass* E = ProtocolRegistryEntry(Index);
  if (!E) return;
  AnsiString Name = E->ProtocolName;
  Name.erase(std::remove(Name.begin(), Name.end(), '!'), Name.end());
  char Stamp[64];
  std::snprintf(Stamp, sizeof Stamp, "%.5f", FileDateTimeOf(FullPath));
  try {
    WriteSettingValue(FileName + u"_ProtolName", UTF8ToWide(Name), CacheSection);
    WriteSettingValue(FileName + u"_FeaturesForGUI", IntToStr(int64_t(E->FeaturesForGUI)),
                      CacheSection);
    WriteSettingValue(FileName + u"_Timestamp", UTF8ToWide(Stamp), CacheSection);
  } catch (const std::exception&) {
    // A configuration that cannot be written only loses the cache.
  }
}

void DetermineProtocolConfigFile() {
  std::lock_guard<std::recursive_mutex> L(RegistryLock);
  std::memset(&Settings, 0, sizeof Settings);
  const std::string Part = WideToUTF8(Trim(ReadSettingString(u"S3PartSize", u"Main")));
  Settings.S3PartSize = Part.empty() ? 536870912 : std::strtoll(Part.c_str(), nullptr, 10);
  TQVCustomINIFile* Ini = QVUseIniRead ? QVUseIniRead : QVUseIniWrite;
  ConfigFileText = Ini && !Ini->FileName().empty()
                       ? Ini->FileName()
                       : WithDelimiter(GetAppDataFromRegistry()) + u"Quorvanta.ini";
  Settings.pIniFilePath = ConfigFileText.c_str();
  Settings.IPLogging = EnsureThreadProtocolLog() ? 1 : 0;
}

const QVExtGlobalSettings& ProtocolGlobalSettings() {
  return Settings;
}

void InitInternalProtocolCallbacks() {
  DetermineProtocolConfigFile();
  SetExternalProtocolCallbacks(HostCallbacks(), Settings);
}

void FreeProtocolRegistry() {
  std::lock_guard<std::recursive_mutex> L(RegistryLock);
  Entries().clear();
  Refusals().clear();
  ConfigFileText.clear();
}

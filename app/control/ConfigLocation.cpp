#include "ConfigLocation.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>

#include "CommandLineState.h"
#include "QVCheckpoints.h"
#include "QVIniFiles.h"
#include "QVUtilsConfig.h"
#include "QVUtilsSettings.h"
#include "Registry.h"
#include "ServiceQueries.h"
#include "SyncProfileSharedClass.h"
#include "SyncShellHooks.h"
#include "SysUtilsW.h"

std::atomic<bool> UsingIniFile{false};
std::atomic<bool> ConfigReadOnly{false};
UnicodeString PrefsLocationCode;
UnicodeString ConfigurationFileName;

namespace {

UnicodeString ReadRegistryString(HKEY Root, const UnicodeString& Key, const UnicodeString& Name) {
  TRegistry R;
  R.SetRootKey(Root);
  if (!R.OpenKeyReadOnly(Key)) return UnicodeString();
  try {
    return R.ValueExists(Name) ? R.ReadString(Name) : UnicodeString();
  } catch (const std::exception&) {
    return UnicodeString();
  }
}

// Raises when Path cannot serve as the configuration file.
void CheckConfigFile(const UnicodeString& Path) {
  const std::string N = Native(Path);
  struct stat st;
  if (stat(N.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw Exception(Path + u" is a folder, not a file");
    const int fd = open(N.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == EACCES) throw EConfigPermissionDenied(Path + u": Permission Denied");
      throw Exception(Path + u": " + SysErrorMessage(errno));
    }
    close(fd);
    return;
  }
  if (errno != ENOENT) throw Exception(Path + u": " + SysErrorMessage(errno));
  if (!DirectoryExistsLong(ExtractFilePathAny(Path)))
    throw Exception(Path + u": its folder does not exist");
}

// Root takes its settings and profiles only from a file that nobody else
// can change: the file and its folder root's, neither writable by group or
// others. Whoever could change them could make root's runs delete anywhere.
void CheckRootOwnsConfig(const UnicodeString& Path) {
  if (geteuid() != 0) return;
  auto Check = [](const UnicodeString& P, const char16_t* What) {
    struct stat st;
    if (stat(Native(P).c_str(), &st) != 0) {
      if (errno == ENOENT) return;
      throw Exception(P + u": " + SysErrorMessage(errno));
    }
    if (st.st_uid != 0 || (st.st_mode & 022) != 0)
      throw Exception(P + u": " + What +
                      u" is not root's or others may change it; as root this program uses "
                      u"only a configuration that root owns and only root can change");
  };
  UnicodeString Folder = ExtractFilePathAny(Path);
  if (Folder.size() > 1 && Folder.back() == u'/') Folder.pop_back();
  Check(Folder, u"the folder of the configuration");
  Check(Path, u"the configuration file");
}

// ADD, SET and "/IMPORT=" store what they are given.
bool WritesConfiguration(const TCommandLineState& S) {
  return S.VerbAdd || S.SetRequested || !S.ImportFile.empty();
}

void RefuseMissingConfiguration(const UnicodeString& Path) {
  throw Exception(Path + u": the configuration file does not exist (ADD, SET and /IMPORT= "
                         u"make a new one)");
}

bool ConfigFileMissing(const UnicodeString& Path) {
  struct stat st;
  return stat(Native(Path).c_str(), &st) != 0 && errno == ENOENT;
}

// Makes Path as a new, empty file that only its owner may read and write;
// never through a link, never over a file that appeared meanwhile. The
// folder must exist and, as root, be one only root can change.
void CreateConfigFile(const UnicodeString& Path) {
  CheckConfigFile(Path);
  CheckRootOwnsConfig(Path);
  const int fd =
      open(Native(Path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    throw Exception(Path + u": cannot make the configuration file: " + SysErrorMessage(errno));
  const bool ok = fchmod(fd, 0600) == 0 && fsync(fd) == 0;
  const int err = errno;
  close(fd);
  if (!ok) {
    unlink(Native(Path).c_str());
    throw Exception(Path + u": cannot make the configuration file: " + SysErrorMessage(err));
  }
  ConsoleMessage(u"Made the new configuration file " + Path + u" (only you may read it)");
}

std::unique_ptr<TQVCustomINIFile> OpenIni(const UnicodeString& Path) {
  CheckConfigFile(Path);
  CheckRootOwnsConfig(Path);
  auto Ini = std::make_unique<TQVIniFile>(Path);
  // The first read proves the file readable.
  TAnsiStringList Sections;
  Ini->ReadSections(&Sections);
  return Ini;
}

// Path; a command that stores makes it first, saying so, any other finds
// none and says so: a mistyped or missing file is named rather than made
// empty.
std::unique_ptr<TQVCustomINIFile> OpenOrMakeIni(const UnicodeString& Path,
                                                const TCommandLineState& State) {
  if (ConfigFileMissing(Path)) {
    if (!WritesConfiguration(State)) RefuseMissingConfiguration(Path);
    CreateConfigFile(Path);
  }
  return OpenIni(Path);
}

bool MakesMissingFile(const UnicodeString& Path, const TCommandLineState& State) {
  return WritesConfiguration(State) && ConfigFileMissing(Path);
}

// The user's file, its folder made (closed to others) only to make it.
std::unique_ptr<TQVCustomINIFile> OpenUserIni(const TCommandLineState& State) {
  const UnicodeString Path = GetUserAppDataPath(ConfigIniName());
  const UnicodeString Dir = ExtractFilePathAny(Path);
  if (MakesMissingFile(Path, State) && !DirectoryExistsLong(Dir)) {
    int32_t Count = 0;
    TStringList Made;
    MakeSurePathExists(Dir, Count, &Made);
    for (int32_t i = 0; i < Made.Count(); ++i)
      chmod(Native(Made.Strings(i)).c_str(), 0700);
  }
  return OpenOrMakeIni(Path, State);
}

std::unique_ptr<TQVCustomINIFile> OpenSharedIni(const TCommandLineState& State) {
  const UnicodeString Path = GetSharedDataPath(ConfigIniName());
  if (MakesMissingFile(Path, State)) MakeSurePathExistsBool(ExtractFilePathAny(Path));
  auto Ini = OpenOrMakeIni(Path, State);
  // The shared file must be writable by this process, or the user's is used.
  if (access(Native(ExtractFilePathAny(Path)).c_str(), W_OK) != 0)
    throw Exception(Path + u": " + SysErrorMessage(errno));
  return Ini;
}

UnicodeString ProgramFolderIni() {
  const UnicodeString P = ProgramFolder() + ConfigIniName();
  const UnicodeString Pro = ProgramFolder() + ProgramProductName + u"PRO.ini";
  if (!FileExistsLong(P) && FileExistsLong(Pro)) return Pro;
  return P;
}

} // namespace

UnicodeString ConfigurationOpenToOthers() {
  if (!UsingIniFile || ConfigurationFileName.empty()) return UnicodeString();
  struct stat St {};
  if (stat(UTF8Encode(ConfigurationFileName).c_str(), &St) != 0 || (St.st_mode & 077) == 0)
    return UnicodeString();
  char Mode[8];
  snprintf(Mode, sizeof Mode, "%04o", unsigned(St.st_mode & 07777));
  return UTF8Decode(Mode);
}

UnicodeString ConfigIniName() {
  return ProgramProductName + u".ini";
}

void CheckIfPrefsReadOnly(bool ProtectEditingProfiles) {
  ConfigReadOnly = ConfigReadOnly && ProtectEditingProfiles;
  ConfigurationReadOnly = bool(ConfigReadOnly);
}

void OpenINIFile(const TCommandLineState& State, bool JustDetectPath, bool ProtectEditingProfiles) {
  Checkpoint("OpenINIFile");
  DoneQVUtilsSettings();
  ConfigurationFileName.clear();
  if (!ProtectEditingProfiles) ConfigReadOnly = false;

  UnicodeString L;
  if (State.INIPathGiven) {
    if (State.INIPath.empty()) throw Exception(u"no file name given with /INI=");
    L = u"C";
  } else if (!ServiceLocationCode.empty()) {
    L = ServiceLocationCode;
    CheckpointW(u"ServiceRegOpt=" + L);
  } else {
    const UnicodeString Key = u"Software\\" + ProgramProductName;
    L = ReadRegistryString(HKEY_LOCAL_MACHINE, u"Software\\Quorvanta", u"PreferencesV5");
    if (L.empty()) L = ReadRegistryString(HKEY_LOCAL_MACHINE, Key, u"PreferencesV5");
    if (L.empty()) L = ReadRegistryString(HKEY_CURRENT_USER, Key, u"Preferences");
  }
  CheckpointW(u"RegOpt=" + L);
  if (L.empty()) {
    // No stored code: the first configuration that exists, beside the
    // program, the user's, the shared one; with none the user's (made only
    // by a command that stores).
    if (FileExistsLong(ProgramFolder() + ConfigIniName()) ||
        FileExistsLong(ProgramFolder() + ProgramProductName + u"PRO.ini"))
      L = u"1";
    else if (FileExistsLong(GetUserAppDataPath(ConfigIniName())))
      L = u"2";
    else if (FileExistsLong(GetSharedDataPath(ConfigIniName())))
      L = u"A";
    else
      L = u"2";
  }
  UsingIniFile = L.size() > 1 || L[0] >= u'1';
  CheckpointW(u"UsingIni:" + UnicodeString(UsingIniFile ? u"Y" : u"N") + u", RegOpt:" + L);

  std::unique_ptr<TQVCustomINIFile> Ini;
  if (UsingIniFile) {
    if (!ServiceConfigPath.empty() && !State.INIPathGiven) {
      Ini = OpenOrMakeIni(ServiceConfigPath, State);
    } else if (L.size() > 1) {
      Ini = OpenOrMakeIni(L, State);
    } else if (L == u"C") {
      Ini = OpenOrMakeIni(State.INIPath, State);
    } else if (L == u"A") {
      try {
        Ini = OpenSharedIni(State);
      } catch (const Exception& E) {
        CheckpointW(u"Exception: " + E.Message());
        Ini = OpenUserIni(State);
        L = u"2";
      }
    } else if (L == u"2") {
      Ini = OpenUserIni(State);
    } else {
      Ini = OpenOrMakeIni(ProgramFolderIni(), State);
    }
  }
  PrefsLocationCode = L;
  if (Ini) {
    ConfigurationFileName = Ini->FileName();
    QVUseIniRead = Ini.get();
    QVUseIniWrite = Ini.release();
    if (!JustDetectPath) CheckIfPrefsReadOnly(ProtectEditingProfiles);
  }
  CheckpointW(u"End of OpenINI, QVUseIniRead=" +
              (ConfigurationFileName.empty() ? UnicodeString(u"nil") : ConfigurationFileName));
}

void DetectConfigPath(const std::string& Root, std::string& Out) {
  const std::string Conf = Root + "etc/QuorvantaCL.conf";
  struct stat st;
  if (lstat(Conf.c_str(), &st) == 0) {
    Out += "/etc/QuorvantaCL.conf already exists\n";
    return;
  }
  const std::string P = "Quorvanta";
  const bool AsRoot = geteuid() == 0;
  // As root only a configuration that root owns and only root can change
  // counts: a user's file must not point root's program anywhere.
  auto Trusted = [&](const std::string& Dir, const std::string& File) {
    struct stat d, f;
    if (lstat(Dir.c_str(), &d) != 0 || !S_ISDIR(d.st_mode)) return false;
    if (lstat(File.c_str(), &f) != 0 || !S_ISREG(f.st_mode)) return false;
    if (!AsRoot) return true;
    return d.st_uid == 0 && f.st_uid == 0 && (d.st_mode & 022) == 0 && (f.st_mode & 022) == 0;
  };
  std::string Folder;
  const std::string RootDir = Root + "root/." + P;
  if (Trusted(RootDir, RootDir + "/" + P + ".cfg")) {
    Folder = "/root/." + P;
  } else if (DIR* D = opendir((Root + "home").c_str())) {
    std::vector<std::string> Users;
    while (dirent* E = readdir(D)) {
      const std::string N = E->d_name;
      if (N != "." && N != "..") Users.push_back(N);
    }
    closedir(D);
    std::sort(Users.begin(), Users.end());
    for (const auto& U : Users) {
      const std::string Dir = Root + "home/" + U + "/." + P;
      if (Trusted(Dir, Dir + "/" + P + ".cfg")) {
        Folder = "/home/" + U + "/." + P;
        break;
      }
    }
  }
  if (Folder.empty()) return;
  Out += "Creating /etc/QuorvantaCL.conf with workdir=" + Folder + "\n";
  // A new file only, never through a link someone left there.
  const std::string Tmp = Conf + ".tmp";
  const int fd = open(Tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    Out += "Cannot create " + Conf + ": " + UTF8Encode(SysErrorMessage(errno)) + "\n";
    return;
  }
  const std::string Line = "workdir=" + Folder + "\n";
  const bool ok = write(fd, Line.data(), Line.size()) == ssize_t(Line.size()) && fsync(fd) == 0;
  close(fd);
  if (!ok || rename(Tmp.c_str(), Conf.c_str()) != 0) {
    Out += "Cannot create " + Conf + ": " + UTF8Encode(SysErrorMessage(errno)) + "\n";
    unlink(Tmp.c_str());
  }
}

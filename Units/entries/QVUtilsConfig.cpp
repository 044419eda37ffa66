// Where the configuration files live, and opening them.
#include "QVUtils.h"

#include <cerrno>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "BasicsPaths.h"
#include "QVAnsiStringUtils.h"
#include "QVIniFiles.h"
#include "SysUtilsW.h"

namespace {

std::mutex GFolderMutex;
UnicodeString GProgramFolderForTests;
UnicodeString GSharedFolderForTests;

bool IsMemIniClass(TQVIniFileClass IniClass) {
  return IniClass == &NewQVIniFile<TQVMemIniFile>;
}

// The class's file-name constructor (a memory object is then write-through).
TQVCustomINIFile* CreateIni(TQVIniFileClass IniClass, const UnicodeString& FileName) {
  return IniClass(FileName, false, false);
}

// A file that exists, links followed.
bool FileExistsFollowed(const UnicodeString& Path) {
  struct stat st;
  return stat(Native(Path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The product's folder below the XDG base folder named by Variable (an
// absolute one), else below HomeRelative in the home folder; empty when the
// user has neither.
UnicodeString UserXdgFolder(const char16_t* Variable, const char16_t* HomeRelative) {
  UnicodeString base = GetEnvVar(Variable);
  if (base.empty() || base[0] != u'/') {
    UnicodeString home = GetEnvVar(u"HOME");
    if (home.empty())
      if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
        home = FromNative(std::string(pw->pw_dir));
    if (home.empty()) return UnicodeString();
    base = JoinPathParts(home, HomeRelative, PathDelim);
  }
  return JoinPathParts(base, QVConfigFolderName, PathDelim);
}

// The user's configuration folder of the product, or empty when the user has
// neither XDG_CONFIG_HOME nor a home folder.
UnicodeString UserConfigFolder() {
  return UserXdgFolder(u"XDG_CONFIG_HOME", u".config");
}

} // namespace

UnicodeString ProgramFolder() {
  {
    std::lock_guard<std::mutex> g(GFolderMutex);
    if (!GProgramFolderForTests.empty()) return EnsureTrailingSlash(GProgramFolderForTests);
  }
  return ExtractFilePathAny(QVProgramPath());
}

void SetProgramFolderForTests(const UnicodeString& Folder) {
  std::lock_guard<std::mutex> g(GFolderMutex);
  GProgramFolderForTests = Folder;
}

void SetSharedDataFolderForTests(const UnicodeString& Folder) {
  std::lock_guard<std::mutex> g(GFolderMutex);
  GSharedFolderForTests = Folder;
}

bool MakeSurePrivatePathExists(const UnicodeString& Path) {
  int32_t Count = 0;
  TStringList Made;
  const bool Ok = MakeSurePathExists(Path, Count, &Made);
  // Nothing is put into a new folder before it is closed to others.
  return CloseMadeFoldersToOthers(Made) && Ok;
}

TQVCustomINIFile* OpenIniFile(const UnicodeString& FileName, TQVCustomINIFile* Existing,
                              bool FreeExisting, TQVIniFileClass IniClass, bool Writeable) {
  if (!MakeSurePrivatePathExists(ExtractFilePathAny(FileName))) return Existing;
  TQVCustomINIFile* made = nullptr;
  for (int attempt = 1; attempt <= 51 && made == nullptr; ++attempt) {
    try {
      made = IsMemIniClass(IniClass) ? IniClass(FileName, Writeable, false)
                                     : CreateIni(IniClass, FileName);
    } catch (...) {
      made = nullptr;
    }
    if (made == nullptr) Sleep(100);
  }
  if (made == nullptr) return Existing;
  if (FreeExisting && Existing != nullptr) delete Existing;
  return made;
}

TQVCustomINIFile* OpenFirstExistingIni(const std::vector<UnicodeString>& Names, bool MoveFromRoot,
                                       TQVIniFileClass IniClass) {
  if (Names.empty()) throw Exception(u"OpenFirstExistingIni needs at least one name");
  const UnicodeString folder = ProgramFolder();
  for (const auto& n : Names) {
    const UnicodeString p = CleanPathDelims(folder + PathDelim + n + u".ini");
    if (FileExistsFollowed(p)) return CreateIni(IniClass, p);
  }
  const UnicodeString target = CleanPathDelims(folder + PathDelim + Names.front() + u".ini");
  if (MoveFromRoot) {
    // The root of the current drive is the root folder here.
    for (const auto& n : Names) {
      const UnicodeString r = CleanPathDelims(PathDelim + n + u".ini");
      if (FileExistsFollowed(r)) {
        MoveFileLong(r, target);
        break;
      }
    }
  }
  return CreateIni(IniClass, target);
}

UnicodeString GetUserAppDataPath(const UnicodeString& FileName) {
  const UnicodeString folder = UserConfigFolder();
  if (folder.empty()) return ProgramFolder() + FileName;
  return CleanPathDelims(folder + PathDelim + FileName);
}

TQVCustomINIFile* OpenUserAppDataIni(const UnicodeString& Name, TQVIniFileClass IniClass) {
  const UnicodeString folder = UserConfigFolder();
  if (folder.empty()) return CreateIni(IniClass, ReplaceFileExt(QVProgramPath(), u".ini"));
  // Unlike a Windows profile's AppData, the product's folder may be missing;
  // it is the user's own, so it is made closed to others.
  if (!DirectoryExistsLong(folder)) MakeSurePrivatePathExists(folder);
  return CreateIni(IniClass, CleanPathDelims(folder + PathDelim + Name + u".ini"));
}

UnicodeString DefaultLogFolder(bool ForRoot) {
  if (ForRoot) return u"/var/log/" + QVConfigFolderName;
  const UnicodeString Own = UserXdgFolder(u"XDG_STATE_HOME", u".local/state");
  return Own.empty() ? ProgramFolder() + u"Logs" : Own;
}

bool IsOwnFolderOrAbsent(const UnicodeString& Path) {
  struct stat st;
  if (::lstat(Native(Path).c_str(), &st) != 0) return errno == ENOENT;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

UnicodeString RootFolderRefusal(const UnicodeString& Folder, const UnicodeString& Kind,
                                const UnicodeString& Plural, bool Unreadable, bool StickyItself) {
  if (::geteuid() != 0 || Folder.empty()) return UnicodeString();
  std::string P = Native(Folder);
  while (P.size() > 1 && P.back() == '/')
    P.pop_back();
  bool Itself = true;
  for (int Depth = 0; Depth < 256 && !P.empty(); ++Depth) {
    struct stat L {};
    struct stat St {};
    const bool There = ::lstat(P.c_str(), &L) == 0;
    if (There && !Unreadable && !S_ISDIR(L.st_mode) && !S_ISLNK(L.st_mode)) {
      // Nothing can be made below it: the caller reports that.
    } else if (There) {
      const bool Ok =
          ::stat(P.c_str(), &St) == 0 && S_ISDIR(St.st_mode) && L.st_uid == 0 && St.st_uid == 0 &&
          ((St.st_mode & 022) == 0 || ((!Itself || StickyItself) && (St.st_mode & S_ISVTX)));
      if (!Ok)
        return FromNative(P) + u": " +
               (Itself ? u"the " + Kind + u" folder" : u"a folder above the " + Kind + u" folder") +
               u" is not root's or others may change it; as root this program keeps its " + Plural +
               u" only in a folder that root owns and only root can change";
    } else if (errno != ENOENT && Unreadable) {
      return FromNative(P) + u": " + SysErrorMessage(errno);
    }
    Itself = false;
    if (P == "/") break;
    const size_t Cut = P.find_last_of('/');
    if (Cut == std::string::npos) break;
    P = Cut == 0 ? std::string("/") : P.substr(0, Cut);
  }
  return UnicodeString();
}

UnicodeString GetAllUsersDataFolder() {
  std::lock_guard<std::mutex> g(GFolderMutex);
  if (!GSharedFolderForTests.empty()) return StripTrailingSlash(GSharedFolderForTests);
  // The machine's configuration folder of the product.
  return u"/etc/" + QVConfigFolderName;
}

UnicodeString GetSharedDataPath(const UnicodeString& Name) {
  return JoinPathParts(GetAllUsersDataFolder(), Name, PathDelim);
}

TQVCustomINIFile* OpenAllUsersIni(const UnicodeString& Name, TQVIniFileClass IniClass,
                                  bool MakeFolder) {
  // The shared folder is already the product's own, so the file lies in it.
  const UnicodeString folder = GetAllUsersDataFolder();
  if (MakeFolder) MakeSurePathExistsBool(folder);
  FixVirtualStoreCopy(folder, Name + u".ini");
  return CreateIni(IniClass, JoinPathParts(folder, Name + u".ini", PathDelim));
}

UnicodeString GetAppDataFromRegistry() {
  const UnicodeString folder = UserConfigFolder();
  return folder.empty() ? ProgramFolder() : folder;
}

void FixVirtualStoreCopy(const UnicodeString& Folder, const UnicodeString& FileName) {
  // Only files below C:\ were ever redirected into a VirtualStore; Linux has
  // no file virtualisation, so no such copy can exist to repair.
  (void)FileName;
  if (Folder.size() < 3 || UpperCase(Folder.substr(0, 3)) != u"C:\\") return;
}

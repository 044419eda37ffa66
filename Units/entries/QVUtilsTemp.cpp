// Folder creation, temporary folders and names, and the small routines
// around them.
#include "QVUtils.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "BasicsPaths.h"
#include "QVAnsiStringUtils.h"
#include "QVExceptionReport.h"
#include "QVGlobal.h"
#include "QVIniFiles.h"
#include "SysUtilsW.h"
#include "TextFiles.h"
#include "UniqueFd.h"
#include "WinErrors.h"

thread_local uint64_t MakeSurePathError = 0;

namespace {

std::mutex GTempMutex;
bool GTriedFlags[4] = {false, false, false, false};
UnicodeString GRememberedOverride;

// A folder for temporary files: made when missing, and the levels made here
// closed to other users.
bool MakePrivateFolder(const UnicodeString& Folder) {
  int32_t count = 0;
  TStringList made;
  if (!MakeSurePathExists(Folder, count, &made)) return false;
  return CloseMadeFoldersToOthers(made);
}

uint32_t RandomBelow(uint32_t N) {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(0, N - 1)(gen);
}

UnicodeString UserCacheFolder() {
  UnicodeString cache = GetEnvVar(u"XDG_CACHE_HOME");
  if (!cache.empty() && cache[0] == u'/') return cache;
  return GetEnvVar(u"HOME") + u"/.cache";
}

// An existing folder that may serve as this user's empty temporary folder: a
// real folder (not a link), owned by us and closed to others.
bool IsOwnPrivateFolder(const UnicodeString& Folder) {
  struct stat st;
  if (lstat(Native(Folder).c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Folder creation

bool MakeSurePathExists(const UnicodeString& Path, int32_t& CreatedCount, TStrings* CreatedList) {
  MakeSurePathError = 0;
  if (Path.empty()) return true;
  if (IsURLPath(Path)) {
    SetLastError(55); // the network resource is not available
    MakeSurePathError = 55;
    ThreadLogLine(u"Error - QVUtils.MakeSurePathExists called for a FTP/HTTP path.");
    return false;
  }
  UnicodeString path = Path;
  // POSIX paths: one trailing "/" goes unless the path is the root.
  if (path.size() > 1 && path.back() == PathDelimChar) path.pop_back();
  if (DirectoryExistsLong(path)) return true;
  if (IsRootPath(path)) return true;

  UnicodeString parent = path;
  while (!parent.empty() && parent.back() != PathDelimChar)
    parent.pop_back();
  if (parent.size() > 1 && parent.back() == PathDelimChar) parent.pop_back();

  if (!MakeSurePathExists(parent, CreatedCount, CreatedList)) {
    const uint32_t err = GetLastError();
    ThreadLogLine(u"Cannot create " + path + u" (Error " + UIntToStr(err) + u" creating " + parent +
                  u")");
    MakeSurePathError = err;
    return false;
  }
  SetLastError(0);
  const bool ok = CreateDirectoryNoRedir(path);
  MakeSurePathError = ok ? 0 : GetLastError();
  if (ok) {
    if (CreatedList) CreatedList->Add(path);
    std::atomic_ref<int32_t>(CreatedCount).fetch_add(1);
    return true;
  }
  // Another thread or process may have made it meanwhile.
  if (DirectoryExistsLong(path)) {
    MakeSurePathError = 0;
    SetLastError(0);
    return true;
  }
  return false;
}

bool CloseMadeFoldersToOthers(const TStrings& Made) {
  for (int32_t i = 0; i < Made.Count(); ++i) {
    TUniqueFd Fd(
        open(Native(Made.Strings(i)).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat St;
    if (!Fd.Valid() || fstat(Fd.Get(), &St) != 0 || St.st_uid != geteuid() ||
        fchmod(Fd.Get(), 0700) != 0)
      return false;
  }
  return true;
}

bool MakeSurePathExistsBool(const UnicodeString& Path) {
  int32_t count = 0;
  return MakeSurePathExists(Path, count, nullptr);
}

UnicodeString MakeMutexNameSafe(const UnicodeString& Name) {
  UnicodeString r = Name;
  for (char16_t& c : r)
    switch (c) {
    case u'"':
    case u'*':
    case u'/':
    case u':':
    case u'<':
    case u'>':
    case u'?':
    case u'\\':
    case u'|':
      c = static_cast<char16_t>(c + 0x600);
      break;
    default:
      break;
    }
  return r;
}

// ---------------------------------------------------------------------------
// Temporary folders and names

UnicodeString GetTempFolder(bool Probed) {
  if (Probed) {
    const UnicodeString name = MakeTempFileName(true, u".$$$");
    DeleteFileLong(name); // made just now by this call
    return ExtractFilePathAny(name);
  }
  UnicodeString r = GetEnvVar(u"TEMP");
  // The Linux counterpart of the last resort C:\TEMP.
  if (r.empty()) r = u"/tmp";
  return r;
}

UnicodeString MakeTempFileName(bool /*Probe*/, const UnicodeString& Extension) {
  UnicodeString folder = GetTempFolder(false);
  bool ok = MakeSurePathExistsBool(folder);
  if (!ok) {
    bool retried = false;
    {
      std::lock_guard<std::mutex> g(GTempMutex);
      if (!ProgramTempFolder.empty()) {
        ProgramTempFolder.clear();
        retried = true;
      }
    }
    if (retried) {
      folder = GetTempFolder(false);
      ok = MakeSurePathExistsBool(folder);
    }
  }
  if (ok) {
    const UnicodeString tid = UIntToStr(GetCurrentThreadId());
    for (int n = 1; n <= 1000; ++n) {
      const UnicodeString name =
          CleanPathDelims(folder + PathDelim + u"QVTEMP" + UIntToStr(RandomBelow(100000)) + u"-" +
                          tid + u"-" + IntToStr(n) + Extension);
      // Created here, exclusively, so the name is ours before anyone sees it.
      const TUniqueFd made(
          open(Native(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (made.Valid()) return name;
      const int e = errno;
      if (e == EEXIST) continue;
      const uint32_t code = SetLastErrorFromErrno(e);
      if (IsLocationErrorCode(code)) {
        SwitchToNextTempFolder();
        folder = GetTempFolder(false);
        MakePrivateFolder(folder);
      }
    }
  }
  throw QVUtilsException(u"No temp file name can be generated");
}

UnicodeString GetEmptyTempFolder() {
  UnicodeString candidate = JoinPathParts(GetTempFolder(true), u"empty", PathDelim);
  for (int i = -1; i <= 999; ++i) {
    if (i >= 0) candidate = JoinPathParts(GetTempFolder(false), u"empty" + IntToStr(i), PathDelim);
    const std::string c = Native(candidate);
    // A folder made now is ours and empty; an existing one only when nobody
    // else could have put it there or into it.
    if (mkdir(c.c_str(), 0700) == 0) return candidate;
    if (errno == EEXIST && IsOwnPrivateFolder(candidate) && FolderIsEmpty(candidate))
      return candidate;
  }
  throw Exception(u"Unable to create en empty TEMP folder in " + GetTempFolder(false));
}

void SwitchToNextTempFolder() {
  UnicodeString makeFolder;
  {
    std::lock_guard<std::mutex> g(GTempMutex);
    if (GRememberedOverride.empty()) GRememberedOverride = ProgramTempFolder;
    if (!GTriedFlags[0]) {
      // The user's own folder (USERPROFILE\TEMP on Windows).
      GTriedFlags[0] = true;
      ProgramTempFolder = UserCacheFolder() + u"/" + QVConfigFolderName + u"/tmp";
      makeFolder = ProgramTempFolder;
    } else if (!GTriedFlags[1]) {
      // The system's folder (the Windows folder's TEMP): made before use.
      GTriedFlags[1] = true;
      ProgramTempFolder = u"/var/tmp";
    } else if (!GTriedFlags[2]) {
      // C:\TEMP.
      GTriedFlags[2] = true;
      ProgramTempFolder = u"/tmp";
      makeFolder = ProgramTempFolder;
    } else if (!GTriedFlags[3] && QVUseIniWrite != nullptr) {
      GTriedFlags[3] = true;
      ProgramTempFolder =
          JoinPathParts(ExtractFilePathAny(QVUseIniWrite->FileName()), u"TEMP", PathDelim);
      makeFolder = ProgramTempFolder;
    } else {
      for (bool& f : GTriedFlags)
        f = false;
      ProgramTempFolder = GRememberedOverride;
    }
  }
  if (!makeFolder.empty()) MakePrivateFolder(makeFolder);
}

void ResetTempFolderFallbacks() {
  std::lock_guard<std::mutex> g(GTempMutex);
  for (bool& f : GTriedFlags)
    f = false;
  GRememberedOverride.clear();
}

// ---------------------------------------------------------------------------
// Small routines

void WriteTestFile(const UnicodeString& Path) {
  TTextFile f(Path);
  f.IOResult();
  if (f.Rewrite()) {
    f.Write(u"test" + sCRLF);
    f.CloseFile();
  }
  f.IOResult();
}

namespace {

void MakeWritable(const UnicodeString& Name) {
  const uint64_t attrs = GetFileAttributesLong(Name);
  if (attrs == INVALID_FILE_ATTRIBUTES) return;
  const uint32_t a = static_cast<uint32_t>(attrs);
  if (a & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))
    SetFileAttributesLong(Name, a & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM));
}

} // namespace

bool RenameFileRetryWritable(const UnicodeString& OldName, const UnicodeString& NewName,
                             bool Replace, uint32_t& Status) {
  const uint32_t flags = Replace ? (MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED) : 0;
  SetLastError(0);
  bool ok = MoveFileExNoRedir(OldName, NewName, flags);
  Status = ok ? 0 : GetLastError();
  if (!ok && Status != ERROR_FILE_NOT_FOUND && Status != ERROR_PATH_NOT_FOUND) {
    MakeWritable(OldName);
    MakeWritable(NewName);
    SetLastError(0);
    ok = MoveFileExNoRedir(OldName, NewName, flags);
    Status = ok ? 0 : GetLastError();
  }
  return ok;
}

int64_t ErrorCodeFromMessage(const UnicodeString& Message, int64_t Default) {
  if (Message == U("Fehler beim Schreiben in die temporäre Datei")) return 39;
  const UnicodeString t32 = ErrorMessageText(ERROR_SHARING_VIOLATION);
  if (!t32.empty() && Message.find(t32) != UnicodeString::npos) return 32;
  const UnicodeString t33 = ErrorMessageText(ERROR_LOCK_VIOLATION);
  if (!t33.empty() && Message.find(t33) != UnicodeString::npos) return 33;
  return Default;
}

void LogOrHandleException(const std::exception& E, const UnicodeString& Context) {
  UnicodeString msg, cls;
  if (const auto* ex = dynamic_cast<const Exception*>(&E)) {
    msg = ex->Message();
    cls = ex->ClassName();
  } else {
    msg = UTF8DecodeLenient(E.what());
  }
  if (msg.find(u"Operation abgebrochen") != UnicodeString::npos ||
      (cls == u"EPrepException" && msg.find(u"Fehler beim Zugreifen auf") != UnicodeString::npos)) {
    ThreadLogLine(msg + u" (" + Context + u")");
    return;
  }
  HandleException(E, true, Context);
}

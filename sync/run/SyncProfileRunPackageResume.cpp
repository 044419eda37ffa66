// A package upload that failed and kept its local package files is taken up
// again by the profile's next run. What is moved and to where comes from a
// record the failed run wrote beside its packages in the temporary folder:
// owned by this user, closed to others, naming this profile, its packages
// there and its own destination. The report line that tells the user only
// triggers the attempt; its text is never used as a path.
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>

#include "BasicsPaths.h"
#include "Beneath.h"
#include "DateUtils.h"
#include "QVGlobal.h"
#include "QVUtilsConfig.h"
#include "QVUtilsFiles.h"
#include "QVUtilsMask.h"
#include "QVUtilsPaths.h"
#include "SyncFileCopyZipWork.h"
#include "SyncFileStuffUrls.h"
#include "SyncPackageResume.h"
#include "SyncPackageTransfer.h"
#include "SyncProfileRunClass.h"
#include "SyncProfileSharedClass.h"
#include "SyncProfileStorage.h"
#include "SyncResults.h"
#include "SyncShellHooks.h"
#include "SysUtilsW.h"
#include "UserIO.h"

namespace {

const char16_t* const ResumedText = u"Der vorherige Transfer wurde nun vollständig abgeschlossen.";
const char16_t* const GoneText =
    u"Please note: zip packages to resume are no longer in the TEMP folder.";

UnicodeString WithoutDelim(UnicodeString P) {
  while (P.size() > 1 && P.back() == PathDelimChar)
    P.pop_back();
  return P;
}

// The folder packages are built in.
UnicodeString PackageFolder() {
  return WithoutDelim(CleanPathDelims(GetTempFolder(true)));
}

struct TResumeRecord {
  UnicodeString Profile, Mask, Target, StoredRight, RightBase;
};

std::string Line(const char* Key, const UnicodeString& V) {
  return std::string(Key) + "=" + UTF8Encode(V) + "\n";
}

} // namespace

UnicodeString PackageResumeRecordPath(const UnicodeString& ProfileName) {
  // FNV-1a of the name's bytes: one record per profile, any name.
  uint64_t H = 1469598103934665603ull;
  for (unsigned char C : UTF8Encode(ProfileName)) {
    H ^= C;
    H *= 1099511628211ull;
  }
  char Hex[17];
  snprintf(Hex, sizeof Hex, "%016llx", static_cast<unsigned long long>(H));
  return PackageFolder() + PathDelimChar + u".package-resume-" + UTF8Decode(Hex);
}

void tSyncProfileRun::PackageUploadToResume(const UnicodeString& Mask,
                                            const UnicodeString& Folder) {
  UnicodeString Target = WithoutDelim(Folder);
  LastRunReport = u"Fehler beim Kopieren, Neuversuch nötig: " + Mask + u"->" + Target;
  LastRunReportSet = true;
  PackageResumeReported = true;
  NothingToDoReported = false;
  const std::string Text = Line("Profile", Name) + Line("Mask", Mask) + Line("Target", Target) +
                           Line("StoredRight", WithoutDelim(CleanPathDelims(StoredRightPath))) +
                           Line("RightBase", WithoutDelim(CleanPathDelims(ThisRightPath)));
  const UnicodeString Path = PackageResumeRecordPath(Name);
  const std::string Temp = Native(Path) + ".new";
  ::unlink(Temp.c_str());
  const int Fd = ::open(Temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool Ok = Fd >= 0 && ::write(Fd, Text.data(), Text.size()) == ssize_t(Text.size());
  if (Fd >= 0) Ok = ::fsync(Fd) == 0 && Ok, Ok = ::close(Fd) == 0 && Ok;
  Ok = Ok && ::rename(Temp.c_str(), Native(Path).c_str()) == 0;
  if (!Ok) {
    ::unlink(Temp.c_str());
    LogLine(u"The record for resuming the package upload could not be written: " + Path);
  }
}

namespace {

// The record of this profile when it is one the profile's own failed run
// left; Why tells otherwise.
bool ReadRecord(const UnicodeString& ProfileName, const UnicodeString& StoredRight,
                TResumeRecord& R, UnicodeString& Why) {
  const UnicodeString Path = PackageResumeRecordPath(ProfileName);
  const int Fd = ::open(Native(Path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (Fd < 0) {
    Why = u"no record of the failed upload in " + PackageFolder();
    return false;
  }
  struct stat St {};
  std::string Text;
  if (::fstat(Fd, &St) == 0 && S_ISREG(St.st_mode) && St.st_uid == ::geteuid() &&
      (St.st_mode & 077) == 0 && St.st_size < 65536) {
    Text.resize(size_t(St.st_size));
    if (::read(Fd, Text.data(), Text.size()) != ssize_t(Text.size())) Text.clear();
  } else {
    Why = u"the record " + Path + u" is not this user's own";
  }
  ::close(Fd);
  if (Text.empty()) {
    if (Why.empty()) Why = u"the record " + Path + u" cannot be read";
    return false;
  }
  size_t At = 0;
  while (At < Text.size()) {
    size_t End = Text.find('\n', At);
    if (End == std::string::npos) End = Text.size();
    const std::string L = Text.substr(At, End - At);
    At = End + 1;
    const size_t Eq = L.find('=');
    if (Eq == std::string::npos) continue;
    const std::string K = L.substr(0, Eq);
    const UnicodeString V = UTF8Decode(L.substr(Eq + 1));
    if (K == "Profile") R.Profile = V;
    if (K == "Mask") R.Mask = V;
    if (K == "Target") R.Target = V;
    if (K == "StoredRight") R.StoredRight = V;
    if (K == "RightBase") R.RightBase = V;
  }
  const UnicodeString MaskName = ExtractFileNameAny(R.Mask);
  const UnicodeString Incoming =
      WithoutDelim(CleanPathDelims(R.RightBase + PathDelimChar + IncomingPackagesFolderName));
  if (R.Profile != ProfileName || R.StoredRight != WithoutDelim(CleanPathDelims(StoredRight))) {
    Why = u"the record " + Path + u" belongs to another profile or destination";
  } else if ((WithoutDelim(ExtractFilePathAny(R.Mask)) != PackageFolder() &&
              !IsZipWorkFolderOf(ExtractFilePathAny(R.Mask), PackageFolder())) ||
             MaskName.empty() || MaskName.size() < 4 ||
             MaskName.substr(MaskName.size() - 3) != u".z*" ||
             MaskName.find(u"..") != UnicodeString::npos) {
    Why = u"the packages named in " + Path + u" are not in " + PackageFolder();
  } else if (R.RightBase.empty() || IsURLPath(R.Target) ||
             (R.Target != R.RightBase && R.Target != Incoming) ||
             R.Target.find(u"/../") != UnicodeString::npos) {
    Why = u"the destination named in " + Path + u" is not the profile's own";
  } else {
    return true;
  }
  return false;
}

// A package's own name ends in ".zip" or a volume's ".z01", ".z02", ...:
// the mask ("<name>-*.z*") alone would take "<name>-x.zip.old" as well.
bool PackageFileName(const std::string& N) {
  const size_t Dot = N.rfind('.');
  if (Dot == std::string::npos || Dot + 3 > N.size() || (N[Dot + 1] | 0x20) != 'z') return false;
  const std::string Ext = N.substr(Dot + 2);
  if (Ext.size() == 2 && (Ext[0] | 0x20) == 'i' && (Ext[1] | 0x20) == 'p') return true;
  return Ext.size() >= 2 && Ext.find_first_not_of("0123456789") == std::string::npos;
}

// The package files the mask names: this user's own plain files, the
// volumes of each package before its ".zip" file.
std::vector<UnicodeString> PackageFiles(const UnicodeString& Mask) {
  std::vector<UnicodeString> R;
  const std::string Folder = Native(ExtractFilePathAny(Mask));
  const std::string Pattern = Native(ExtractFileNameAny(Mask));
  std::error_code Ec;
  for (const auto& E : std::filesystem::directory_iterator(Folder, Ec)) {
    const std::string N = E.path().filename().string();
    struct stat St {};
    if (fnmatch(Pattern.c_str(), N.c_str(), FNM_PERIOD) != 0 || !PackageFileName(N) ||
        ::lstat(E.path().c_str(), &St) != 0 || !S_ISREG(St.st_mode) || St.st_uid != ::geteuid())
      continue;
    R.push_back(FromNative(E.path().string()));
  }
  auto Zip = [](const UnicodeString& S) {
    return S.size() > 4 && UpperCase(S.substr(S.size() - 4)) == u".ZIP";
  };
  auto Stem = [](const UnicodeString& S) { return S.size() >= 4 ? S.substr(0, S.size() - 4) : S; };
  std::sort(R.begin(), R.end(), [&](const UnicodeString& A, const UnicodeString& B) {
    const UnicodeString PA = Stem(A), PB = Stem(B);
    if (PA != PB) return PA < PB;
    if (Zip(A) != Zip(B)) return Zip(B);
    return A > B;
  });
  return R;
}

// The work folder of the failed run, once its packages have gone.
void DropEmptyWorkFolder(const UnicodeString& Mask) {
  const UnicodeString Folder = ExtractFilePathAny(Mask);
  if (IsZipWorkFolderOf(Folder, PackageFolder())) ::rmdir(Native(WithoutDelim(Folder)).c_str());
}

} // namespace

void tSyncProfileRun::TryResumingLastPackageUpload(bool& ContinueNormally) {
  ContinueNormally = true;
  TResumeRecord R;
  UnicodeString Why;
  if (!ReadRecord(Name, StoredRightPath, R, Why)) {
    LogLine(u"The last package upload is not resumed: " + Why);
    ConsoleWarning(u"[" + Name + u"]: The last package upload is not resumed: " + Why);
    return;
  }
  const std::vector<UnicodeString> Files = PackageFiles(R.Mask);
  TFileTime Written = 0;
  if (Files.empty() || GetFileSizeTimeName(Files.front(), &Written) < 1) {
    LogLine(GoneText);
    ::unlink(Native(PackageResumeRecordPath(Name)).c_str());
    DropEmptyWorkFolder(R.Mask);
    return;
  }
  ContinueNormally = false;
  // Packages from an earlier day: the normal run follows.
  const TDateTime Today = std::trunc(NowUTC());
  bool ContinueAfter =
      std::trunc(FileTimeToDateTimeUTC(Written)) < Today || QuorvantaDebugMode.load();
  if (SR) SR->ErrorsCopyingPackage = false;
  // The packages reach their folder from the destination's base, as in the
  // run that failed: a folder on the way that became a link is not followed.
  const TBeneathBase RightBase(Native(R.RightBase));
  bool Moved = MakeSurePathExistsBool(R.Target);
  TdmPackageTransfer T;
  T.AutoResume = AutoResume;
  T.ProfileName = Name;
  for (const UnicodeString& F : Files) {
    if (!Moved) break;
    const UnicodeString To = R.Target + PathDelimChar + ExtractFileNameAny(F);
    const int32_t Code = T.MoveLocalPackageFile(F, To);
    LogLine(u"VERSCHIEBE " + PathForDisplay(F) + u" nach " + PathForDisplay(To) +
            (Code == 0 ? UnicodeString() : u" FEHLER " + IntToStr(int64_t(Code))));
    if (Code != 0)
      Moved = false;
    else if (To.size() > 4 && UpperCase(To.substr(To.size() - 4)) == u".ZIP")
      PackageTransfer()->DestPackagesList.push_back(To);
  }
  auto SaveReport = [this] {
    ReloadMemIniIfNeeded();
    SaveLastRunReport();
    WriteMemIniFile(false);
  };
  if (!Moved) {
    if (SR) SR->ErrorsCopyingPackage = true;
    LastRunReportSet = true;
    LogLine(u"\nReinstating old result because resuming the ZIP Package upload has failed: " +
            LastRunReport);
    SaveReport();
    return;
  }
  ::unlink(Native(PackageResumeRecordPath(Name)).c_str());
  DropEmptyWorkFolder(R.Mask);
  // The normal run follows only once the service has unpacked them.
  if (ContinueAfter && UseRemoteUnzipService) WaitUntilUnzipped(ContinueAfter);
  LogLine(u"\nResuming the ZIP Package upload has been successful.");
  if (!RunningUnattended && !ContinueAfter) GlobalWarning(ResumedText);
  LogLine(ResumedText);
  LastRunReport = ProgressPrefix + ResumedText;
  LastRunReportSet = true;
  Failed = false;
  CompletedPreviousPackageTransfer = true;
  SaveReport();
  ContinueNormally = ContinueAfter;
  WellRun = wrYes;
}

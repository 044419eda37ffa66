// The shares comparison: which listed shares are valid, selected, a side's
// own base share, and whether two shares agree in folder and permissions.
#include "QVFileShares.h"
#include "QVGlobal.h"
#include "QVWideStrings.h"
#include "SyncProfilePrepClass.h"
#include "SyncProfileSharedClass.h"
#include "SysUtilsW.h"

namespace {

// A share number packs two positions, both counted from 1: the list is Idx divided by the chunk
// unit, the record is the remainder. If the unit were 1000, 2003 would mean record 3 of list 2,
// and 2000 would be refused because its record is 0. Call this before any lookup by number.
bool IndexOK(const P502ArrayArray& Infos, const DWORDArray& Counts, int64_t Idx) {
  if (Idx <= 0) return false;
  const int64_t L = Idx / ShareHandleChunkUnit, I = Idx % ShareHandleChunkUnit;
  if (L < 1 || uint64_t(L) > Infos.size() || uint64_t(L) > Counts.size()) return false;
  const auto& List = Infos[size_t(L - 1)];
  if (List.empty()) return false;
  // The count says how many records are valid; the list must hold them.
  return I >= 1 && I <= int64_t(Counts[size_t(L - 1)]) && uint64_t(I) <= List.size();
}

// A valid number whose share has a security descriptor; the log says why
// not otherwise.
bool InfoComplete(bool Valid, const P502ArrayArray& Infos, int64_t Num, const char16_t* Side) {
  // Valid is tested first, because the record may be fetched only for a number that IndexOK has
  // accepted.
  if (Valid && ShareHasSecurityDescriptor(GetShareInfo502(Infos, Num))) return true;
  const UnicodeString S = Side;
  if (Valid) {
    tSyncProfilePrep::LogLine(S + u" side share index number OK but no security descriptor for");
    tSyncProfilePrep::LogLine(u"   " + GetShareInfo502(Infos, Num).shi502_netname);
  } else {
    tSyncProfilePrep::LogLine(S + u" side share index number invalid (" + IntToStr(Num) + u") for");
  }
  return false;
}

bool SharesLogging() {
  return LogShares || ProgramSettings.FLogShares;
}

} // namespace

bool tSyncProfilePrep::LeftShareInfoIndexOK(int64_t Idx) const {
  return IndexOK(LeftShareInfos, LeftShareInfoCounts, Idx);
}

bool tSyncProfilePrep::RightShareInfoIndexOK(int64_t Idx) const {
  return IndexOK(RightShareInfos, RightShareInfoCounts, Idx);
}

bool tSyncProfilePrep::LeftShareInfoComplete(int64_t Num) const {
  return InfoComplete(LeftShareInfoIndexOK(Num), LeftShareInfos, Num, u"Left");
}

bool tSyncProfilePrep::RightShareInfoComplete(int64_t Num) const {
  return InfoComplete(RightShareInfoIndexOK(Num), RightShareInfos, Num, u"Right");
}

// One selected side is enough. The right share is asked first; if it is invalid or not selected,
// the left one decides, and two invalid numbers give false.
bool tSyncProfilePrep::FileShareSelected(int64_t LeftNum, int64_t RightNum) {
  auto Test = [this](const UnicodeString& Path) {
    const bool Selected = FolderSelected(Path, false);
    if (SharesLogging())
      LogLine(u"Shared Folder " + Path + u" selected: " + (Selected ? u"TRUE" : u"FALSE"));
    return Selected;
  };
  if (RightShareInfoIndexOK(RightNum) && Test(GetRightFileSharePath(RightNum))) return true;
  if (LeftShareInfoIndexOK(LeftNum)) return Test(GetLeftFileSharePath(LeftNum));
  return false;
}

// Tells whether a share is the one through which this run reaches its own base folder. Only a side
// that the run writes to is examined, and only if it is a network drive and does not take its
// share paths from the other side. A run in both directions tests left, then right.
bool tSyncProfilePrep::IsBaseShare(int64_t LeftNum, int64_t RightNum) {
  constexpr uint32_t NetworkDrive = 4;
  auto Base = [](const SHARE_INFO_502& S, const UnicodeString& SharePath,
                 const UnicodeString& LocalFolder, const UnicodeString& BaseNetpath) {
    // The folder must match in every case; the share name is a further condition, since several
    // shares can point to one folder.
    if (UpperCaseW(SharePath) != UpperCaseW(LocalFolder)) return false;
    // A base path that is too short or starts with a drive letter holds no share name to compare,
    // so the folder match alone decides. The length test comes first and keeps the index in range.
    return BaseNetpath.size() < 3 || BaseNetpath[1] == u':' ||
           UpperCaseW(UNCShareName(BaseNetpath)) == UpperCaseW(S.shi502_netname);
  };
  if (RightToLeft && !LeftSharesUseRightPath && LeftShareInfoIndexOK(LeftNum) &&
      LeftDriveType == NetworkDrive &&
      Base(GetShareInfo502(LeftShareInfos, LeftNum), GetLeftFileSharePath(LeftNum),
           LeftShareLocalFolder, LeftShareBaseNetpath))
    return true;
  return LeftToRight && !RightSharesUseLeftPath && RightShareInfoIndexOK(RightNum) &&
         RightDriveType == NetworkDrive &&
         Base(GetShareInfo502(RightShareInfos, RightNum), GetRightFileSharePath(RightNum),
              RightShareLocalFolder, RightShareBaseNetpath);
}

// True means that no difference was found, which includes the cases where nothing can be compared:
// the option is off, a side borrows the other's paths, or a number is invalid.
bool tSyncProfilePrep::FileSharePathIdentical(int64_t LeftNum, int64_t RightNum) {
  if (!CompareSharePaths() || LeftSharesUseRightPath || RightSharesUseLeftPath ||
      !LeftShareInfoIndexOK(LeftNum) || !RightShareInfoIndexOK(RightNum))
    return true;
  const UnicodeString L = GetLeftFileSharePath(LeftNum), R = GetRightFileSharePath(RightNum);
  UnicodeString Adjusted;
  // The left path is translated to the right side's terms before the comparison, as the same share
  // normally lies in different folders. The reverse translation is tried only if this one is not
  // possible; if neither is, the paths count as identical.
  if (AdjustLeftPathForRight(L, Adjusted)) return UpperCaseW(Adjusted) == UpperCaseW(R);
  if (AdjustRightPathForLeft(R, Adjusted)) return UpperCaseW(L) == UpperCaseW(Adjusted);
  return true;
}

// Like FileSharePathIdentical, answers true when a comparison is not possible, so callers cannot
// read it as proof of equal permissions.
bool tSyncProfilePrep::FileSharePermissionsIdentical(int64_t LeftNum, int64_t RightNum,
                                                     const UnicodeString& FileName) {
  if (!CompareSharePermissions() || !LeftShareInfoIndexOK(LeftNum) ||
      !RightShareInfoIndexOK(RightNum))
    return true;
  const SHARE_INFO_502 L = GetShareInfo502(LeftShareInfos, LeftNum);
  const SHARE_INFO_502 R = GetShareInfo502(RightShareInfos, RightNum);
  // One unusable descriptor is enough to skip the comparison, so a share is not reported as
  // different merely because its permissions could not be read.
  if (!IsValidShareSecurityDescriptor(L) || !IsValidShareSecurityDescriptor(R)) return true;
  const bool Log = ProgramSettings.FDetailedSecurityLogging;
  if (Log) LogLine(u"Comparing ACLs for file share " + FileName);
  TShareAclComparison How;
  // Translation and the stripping of unknown SIDs apply only in the directions the run copies.
  // With LeftToRight alone, both right-to-left switches stay false even if the options are on.
  How.TranslateLeftToRight = TranslateSIDs() && LeftToRight;
  How.TranslateRightToLeft = TranslateSIDs() && RightToLeft;
  How.TargetDomain = TargetDomain;
  How.StripUnknownLeftToRight = LeftToRight && StripUnknownSIDs();
  How.StripUnknownRightToLeft = RightToLeft && StripUnknownSIDs();
  How.Log = Log;
  return ShareAclsIdentical(L.shi502_security_descriptor, R.shi502_security_descriptor, FileName,
                            How);
}

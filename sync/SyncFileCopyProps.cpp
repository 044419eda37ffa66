#include <sys/stat.h>

#include "BasicsPaths.h"
#include "SyncFileCopyProps.h"
#include "SysUtilsW.h"
#include "WinErrors.h"

void TDestPropsOutcome::Fail(bool& Part, int64_t Code, const UnicodeString& Text) {
  Part = false;
  if (ErrorCode == 0) ErrorCode = Code != 0 ? Code : ERROR_ACCESS_DENIED;
  if (Problem.empty()) Problem = Text;
}

TDestPropsOutcome ApplyDestPropsUntilReadOnly(tWinFile64& Dst, tWinFile64Stat& Stat,
                                              const TDestPropsPlan& Plan) {
  TDestPropsOutcome Out;
  if (Plan.Times) {
    if (!Dst.isOpen() && !Dst.OpenForWriting()) {
      Out.Fail(Out.Opened, Dst.ErrorCode, u"cannot open to set its times: " + Dst.Name);
    } else if (!Dst.SetTimes(Stat)) {
      Out.Fail(Out.TimesSet, Dst.ErrorCode, u"cannot set its times: " + Dst.Name);
    }
  }
  if (Dst.isOpen() && !Dst.Close())
    Out.Fail(Out.Closed, Dst.ErrorCode, u"cannot close: " + Dst.Name);
  if (Plan.DropReadOnly) Stat.Attr &= ~FILE_ATTRIBUTE_READONLY;
  if (Plan.Attributes) {
    Out.ReadOnly = (Stat.Attr & FILE_ATTRIBUTE_READONLY) != 0 && Stat.Attr != 0xFFFF;
    const bool ok = Out.ReadOnly ? Dst.SetReadWriteAttr(Stat)
                                 : Dst.SetAttr(Stat, AttrSet({attrOSAttr, attrXAttr, attrCatInfo}));
    if (!ok) Out.Fail(Out.AttrsSet, Dst.ErrorCode, u"cannot set its attributes: " + Dst.Name);
  }
  if (Plan.Security && !Dst.SetSecurity(Stat, Plan.Owner, Plan.Group, Plan.Permissions,
                                        Plan.RemoveInvalidSIDs, Plan.InheritedAsExplicit))
    Out.Fail(Out.SecuritySet, Dst.ErrorCode, u"cannot set its security: " + Dst.Name);
  return Out;
}

void ApplyDestReadOnlyLast(tWinFile64& Dst, const tWinFile64Stat& Stat, TDestPropsOutcome& Out) {
  if (!Out.ReadOnly) return;
  if (!Dst.SetAttr(Stat, AttrSet({attrOSAttr, attrXAttr, attrCatInfo})))
    Out.Fail(Out.AttrsSet, Dst.ErrorCode, u"cannot make it read-only: " + Dst.Name);
}

bool DestLastWriteTime(const UnicodeString& Path, TFileTime& Time) {
  TSearchRecW Rec;
  const uint64_t e = FindFirstLong(Path, 495, Rec);
  if (e != 0) {
    SetLastError(static_cast<uint32_t>(e));
    return false;
  }
  Time = Rec.FindData.ftLastWriteTime;
  FindCloseLong(Rec);
  return true;
}

// Times, attributes and security of copied files: placeholders until they
// are built. Each routine reports failure.
#include "SyncFileCopy.h"

#include "WinErrors.h"

bool TFileCopyClass::GetSourceTimes(tQVFile* File) {
  (void)File;
  return false;
}

void TFileCopyClass::EnsureOrigStat(const UnicodeString& Path) {
  (void)Path;
}

bool TFileCopyClass::ApplySrcDateToOrigStat() {
  return false;
}

bool TFileCopyClass::SetDstTimesAttrsSecurity(uint8_t Mode) {
  (void)Mode;
  if (Dst) {
    Dst->Close();
    Dst->ErrorCode = ERROR_NOT_SUPPORTED;
  }
  return false;
}

bool TFileCopyClass::SetDownloadedFileDate() {
  return false;
}

void TFileCopyClass::SetOtherPartsNamesAndTimes() {}

void TFileCopyClass::VerifyDestTimestamp(bool Recheck) {
  (void)Recheck;
}

int64_t TFileCopyClass::CheckEffectiveDestTimestamp() {
  return 0;
}

void TFileCopyClass::RestoreLastAccess(const UnicodeString& Path) {
  (void)Path;
}

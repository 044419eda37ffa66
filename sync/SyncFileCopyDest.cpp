// Destination preparation of the copier: placeholders until it is built.
// Each routine fails (or raises) so that no copy runs half-prepared.
#include "SyncFileCopy.h"

#include "WinErrors.h"

namespace {
[[noreturn]] void NotBuiltYet(const char* What) {
  throw EAbstractError(std::string("TFileCopyClass::") + What + ": not built yet");
}
} // namespace

int32_t TFileCopyClass::HandleDestinationFile(std::unique_ptr<tWinFile64>& ADst,
                                              bool MakeSureDoesntExist, bool SettingDontCopyIsOK,
                                              bool ZIPStripped) {
  (void)ADst, (void)MakeSureDoesntExist, (void)SettingDontCopyIsOK, (void)ZIPStripped;
  NotBuiltYet("HandleDestinationFile");
}

void TFileCopyClass::CheckDestExistence(bool SettingDontCopyIsOK) {
  (void)SettingDontCopyIsOK;
  NotBuiltYet("CheckDestExistence");
}

bool TFileCopyClass::CreateOrAppendDest(bool AllowPermissionFix) {
  (void)AllowPermissionFix;
  if (Dst) Dst->ErrorCode = ERROR_NOT_SUPPORTED;
  return false;
}

bool TFileCopyClass::MakeDestConflictName() {
  return false;
}

void TFileCopyClass::TransferThroughTraversers(int64_t& AResultCode) {
  AResultCode = ERROR_NOT_SUPPORTED;
}

int32_t TFileCopyClass::GetTransferFlags(bool ForUpload) {
  (void)ForUpload;
  return 0;
}

bool TFileCopyClass::UsesZIPPackage() {
  return false;
}

bool TFileCopyClass::OpenSourceForReading() {
  if (Src) Src->ErrorCode = ERROR_NOT_SUPPORTED;
  return false;
}

#include "SyncWrapperTraverser.h"

void tQVWrapperTraverse::SetMultiThreadedMode(bool Value) {
  tQVFolderTraverse::SetMultiThreadedMode(Value);
  if (OriginalTraverser) OriginalTraverser->SetMultiThreadedMode(Value);
}
int32_t tQVWrapperTraverse::ChDir(const UnicodeString& Path) {
  return OriginalTraverser ? OriginalTraverser->ChDir(Path) : 3;
}
bool tQVWrapperTraverse::DirectoryExists(const UnicodeString& Path, bool NoCache) {
  return OriginalTraverser && OriginalTraverser->DirectoryExists(Path, NoCache);
}
bool tQVWrapperTraverse::FileExists(const UnicodeString& Path, bool NeedAttr, int32_t Retries) {
  return OriginalTraverser && OriginalTraverser->FileExists(Path, NeedAttr, Retries);
}
int64_t tQVWrapperTraverse::FileSize(const UnicodeString& Path, bool NeedFileTime,
                                     int32_t Retries) {
  return OriginalTraverser ? OriginalTraverser->FileSize(Path, NeedFileTime, Retries) : -1;
}
bool tQVWrapperTraverse::HandleFindClose(THandle hFindFile) {
  return OriginalTraverser && OriginalTraverser->HandleFindClose(hFindFile);
}
bool tQVWrapperTraverse::CanSetTimeStampForFiles(bool ForExistingFiles, bool ShouldBeProbable) {
  return OriginalTraverser &&
         OriginalTraverser->CanSetTimeStampForFiles(ForExistingFiles, ShouldBeProbable);
}
void tQVWrapperTraverse::NotifyAborting() {
  if (OriginalTraverser) OriginalTraverser->NotifyAborting();
}
bool tQVWrapperTraverse::CanResume() {
  return OriginalTraverser && OriginalTraverser->CanResume();
}
uint32_t tQVWrapperTraverse::CanRename() {
  return OriginalTraverser ? OriginalTraverser->CanRename() : 0;
}
bool tQVWrapperTraverse::CanDeleteFolders() {
  return !OriginalTraverser || OriginalTraverser->CanDeleteFolders();
}
char16_t tQVWrapperTraverse::GetDelim() {
  return OriginalTraverser ? OriginalTraverser->GetDelim() : u'/';
}
bool tQVWrapperTraverse::MakeSurePathExists(const UnicodeString& Path, int32_t& Counter,
                                            bool IncludesFileName, bool RaiseException) {
  return OriginalTraverser &&
         OriginalTraverser->MakeSurePathExists(Path, Counter, IncludesFileName, RaiseException);
}
tRenameResult tQVWrapperTraverse::RenameFolder(const UnicodeString& OldName,
                                               const UnicodeString& NewName) {
  return OriginalTraverser ? OriginalTraverser->RenameFolder(OldName, NewName) : rrOtherError;
}
tRenameResult tQVWrapperTraverse::RenameFile(const UnicodeString& OldName,
                                             const UnicodeString& NewName) {
  return OriginalTraverser ? OriginalTraverser->RenameFile(OldName, NewName) : rrOtherError;
}
bool tQVWrapperTraverse::SwitchPassiveMode() {
  return OriginalTraverser && OriginalTraverser->SwitchPassiveMode();
}
bool tQVWrapperTraverse::CanGetMD5() {
  return OriginalTraverser && OriginalTraverser->CanGetMD5();
}
TMD5 tQVWrapperTraverse::GetMD5(const UnicodeString& Path) {
  return OriginalTraverser ? OriginalTraverser->GetMD5(Path) : TMD5();
}
bool tQVWrapperTraverse::DeleteFile(const UnicodeString& urlpath, bool& Deleted) {
  Deleted = false;
  return OriginalTraverser && OriginalTraverser->DeleteFile(urlpath, Deleted);
}
bool tQVWrapperTraverse::CanAdjustFolderTimes() {
  return !OriginalTraverser || OriginalTraverser->CanAdjustFolderTimes();
}

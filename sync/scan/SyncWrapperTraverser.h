// The operations a traverser that stands for another one (the cache
// traverser, the remote-listing traverser) hands on unchanged: everything
// that touches the storage. Each wrapper lists in its own way and overrides
// only that.
#pragma once

#include <cstdint>

#include "QVFolderTraverse.h"
#include "SyncProfilePrepClass.h" // TTraverserWrapper

class tQVWrapperTraverse : public tQVFolderTraverse, public TTraverserWrapper {
public:
  // Orig is not owned and may be nil: then nothing is there and nothing
  // can be changed.
  explicit tQVWrapperTraverse(tQVFolderTraverse* Orig) : OriginalTraverser(Orig) {}

  tQVFolderTraverse* GetOriginalTraverser() const override { return OriginalTraverser; }
  tQVFolderTraverse* OriginalTraverser = nullptr; // not owned

  void SetMultiThreadedMode(bool Value) override;
  int32_t ChDir(const UnicodeString& Path) override;
  bool DirectoryExists(const UnicodeString& Path, bool NoCache) override;
  // Always the storage's answer: what a wrapper lists from says what was
  // there, not what is there now.
  bool FileExists(const UnicodeString& Path, bool NeedToKnowIfIsDirectoryViaLastFileAttributes,
                  int32_t Retries) override;
  int64_t FileSize(const UnicodeString& Path, bool NeedFileTime, int32_t Retries) override;
  bool HandleFindClose(THandle hFindFile) override;
  bool CanSetTimeStampForFiles(bool ForExistingFiles, bool ShouldBeProbable) override;
  void NotifyAborting() override;
  bool CanResume() override;
  uint32_t CanRename() override;
  bool CanDeleteFolders() override;
  char16_t GetDelim() override;
  bool MakeSurePathExists(const UnicodeString& Path, int32_t& Counter, bool IncludesFileName,
                          bool RaiseException) override;
  tRenameResult RenameFolder(const UnicodeString& OldName, const UnicodeString& NewName) override;
  tRenameResult RenameFile(const UnicodeString& OldName, const UnicodeString& NewName) override;
  bool SwitchPassiveMode() override;
  bool CanGetMD5() override;
  TMD5 GetMD5(const UnicodeString& Path) override;
  bool DeleteFile(const UnicodeString& urlpath, bool& ReallyExistedAndHasBeenDeleted) override;
  bool CanAdjustFolderTimes() override;
};

// The cache traverser: lists the folders of one side from the database of
// file states and hands every operation that touches the storage to the
// side's own traverser. A folder the database cannot answer for is listed
// through that traverser ("reading directly") and remembered in a list
// shared by all cache traversers of the run, so that it and every folder
// below it are read from the storage from then on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "SyncWrapperTraverser.h"

class tSyncDatabase;
class TFolderReadAheadHold;
class TThreadsafeStringList;

// Decrypts an encrypted folder path with the given delimiter.
using TDecryptFilePathFunc =
    std::function<UnicodeString(const UnicodeString& Path, const UnicodeString& Delim)>;

class tQVCacheFolderTraverse : public tQVWrapperTraverse {
public:
  tQVCacheFolderTraverse(tQVFolderTraverse* Orig, tSyncDatabase* db, bool _isLeft,
                         bool _WithFolderEncryption,
                         TThreadsafeStringList* _FoldersReadDirectlyList,
                         TDecryptFilePathFunc _DecryptFilePathFunc);
  ~tQVCacheFolderTraverse() override;

  // Lists from the database but stands for the side it wraps.
  TSideCapabilities Capabilities() override {
    TSideCapabilities C = tQVFolderTraverse::Capabilities();
    C.Local = OriginalTraverser && OriginalTraverser->Capabilities().Local;
    return C;
  }

  tSyncDatabase* Database = nullptr;
  bool isLeft = false;
  bool WithFolderEncryption = false;
  bool NoEntriesForVolume = false;
  int32_t VolIdx = 0;
  UnicodeString thebasepath;
  UnicodeString CurrentFolder;
  int64_t CurrentDBIdx = 0;
  int64_t AlternateIdx = 0;
  std::unique_ptr<TAlternateFileNames> Alternates;
  UnicodeString mainname, prevname;
  std::unique_ptr<TThreadsafeStringList> FoundSubfolders;
  std::unique_ptr<TThreadsafeStringList> MustHaveSubfolders;
  UnicodeString seekextra;
  bool SkipFirstAdvance = false;
  bool FoundMatchForSeekExtra = false;
  uint32_t OrigAttrForAlternates = 0;
  TThreadsafeStringList* FoldersReadDirectlyList = nullptr; // not owned
  TDecryptFilePathFunc FDecryptFilePathFunc;
  bool CheckedForEmpty = false, EmptyDetected = false;
  std::atomic<int32_t> InFindFirstOrFindNext{0};
  // Read by extra scanning threads while they set up their own traversers.
  std::atomic<bool> ReadingDirectly{false};
  int64_t GotoFolderTicks = 0, ReadRecordTicks = 0, AlternatesTicks = 0, NextFileTicks = 0;

  bool CanDoMultiThreadedFolderScanning() override;
  bool NeedSeparateTraversersForEachThread() override;
  int64_t FindFirst(const UnicodeString& Path, uint32_t Attr, PDirType& F,
                    const TFindOptions& Options) override;
  int64_t FindNext(PDirType& F) override;
  void FindClose(PDirType& F) override;
  bool ShouldAssumeAllFoldersExistWhileScanning() override;

private:
  // Lists the folder through the wrapped traverser (3 without one).
  int64_t ReadDirectly(const UnicodeString& Path, uint32_t Attr, PDirType& F,
                       const TFindOptions& Options, bool Covered);
  // CurrentFolder, thebasepath and seekextra for Path; false when the
  // database cannot answer for it.
  bool PrepareFolder(const UnicodeString& Path);
  // The next record of the database listing that becomes an item of F.
  int64_t NextFromDatabase(PDirType& F);
  // Reads the next records of the listing into Fetched under one hold of
  // the database lock; false when none is left.
  bool FetchRecords();
  void ForgetFetched();
  struct TFetched; // a record and its alternates
  // Records read ahead from the folder's list, FetchedAt the next one; the
  // listing's handle stands behind the last of them.
  std::vector<TFetched> Fetched;
  size_t FetchedAt = 0, FetchedCount = 0;
  // The last fetch ended on a record that could not be read.
  bool FetchAbandoned = false;
  // The record's path, decoded into memory kept from record to record.
  UnicodeString NameBuffer;
  void RememberDirectRead(const UnicodeString& Path, bool Succeeded);
  // Gives the database's folder list of CurrentDBIdx free.
  void Unlock(const char16_t* Where);
  // Taken at the first listing from the database: the folders of a side are
  // looked up one after another.
  std::unique_ptr<TFolderReadAheadHold> ReadAheadHold;
};

// The wrapped traverser of a cache traverser, which is freed; any other
// traverser (or a cache traverser without one) unchanged.
tQVFolderTraverse* RevertToUncachedTraverser(tQVFolderTraverse* Traverser);
// The wrapped traverser inside a cache traverser, else the traverser itself.
tQVFolderTraverse* UncachedTraverserOf(tQVFolderTraverse* Traverser);

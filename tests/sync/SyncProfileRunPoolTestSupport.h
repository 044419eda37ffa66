// Shared by the tests of the copier pool, the per-item steps, the result
// codes and the after-copy steps: a run over two real temporary folders, a
// scripted non-copy action, rows of the decided list, and a pass loop that
// drives the rows as the action pass does.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "SyncFileCopy.h"
#include "SyncProfileRunClass.h"
#include "SyncResults.h"
#include "TestSupport.h"
#include "../Units/UnitsTestSupport.h"

// A run whose non-copy actions, error limit and free space the tests script.
class TPoolTestRun : public tSyncProfileRun {
public:
  TPoolTestRun() : tSyncProfileRun(u"PoolJob") {
    RunningUnattended = true;
    SR = std::make_unique<tSyncResults>(IgnoreDeletionErrors);
    errorlist = std::make_unique<TThreadsafeStringList>();
    permerrorlist = std::make_unique<TThreadsafeStringList>();
    MemoLines = std::make_unique<TStringList>();
  }
  ~TPoolTestRun() override { FreeCopiers(); }

  // A host shows fatal errors and writes them to the run's log.
  void NotifyLogFatalError(const UnicodeString& Msg, bool, int64_t) override { LogLine(Msg); }

  // The non-copy action of a row, run in the copier's thread; answers the
  // row's result code.
  std::function<int64_t(TFileListEntry*, TCopyMode, TFileCopyClass*)> Action;
  std::atomic<int32_t> ActionsRun{0};
  int32_t MaxErrors = 2147483647;
  // Bytes free on every volume; -1: ask the system.
  std::function<int64_t()> FreeBytes;
  std::atomic<int32_t> ErrorsTextShown{0};

  void PerformVariousFileActions(TFileListEntry* Rec, TCopyMode M, const UnicodeString&,
                                 const UnicodeString&, const UnicodeString&, int64_t* Result,
                                 int64_t, int64_t, TFileTime, TFileTime, TPassKinds, bool,
                                 tQVFolderTraverse*, tQVFolderTraverse*,
                                 TFileCopyClass* Copier) override {
    ++ActionsRun;
    *Result = Action ? Action(Rec, M, Copier) : 0;
  }
  int32_t EnquireMaxFileErrors() override { return MaxErrors; }
  int64_t FreeBytesOfVolume(const UnicodeString& Root) override {
    return FreeBytes ? FreeBytes() : tSyncProfileRun::FreeBytesOfVolume(Root);
  }
  void NotifyErrorsText(const UnicodeString&) override { ++ErrorsTextShown; }
};

// Two real folders and the rows of a decided list over them.
class TPoolFolders {
public:
  TPoolFolders() {
    mkdir(L.c_str(), 0755);
    mkdir(R.c_str(), 0755);
  }
  ~TPoolFolders() {
    for (TFileListEntry* E : Rows)
      delete E;
  }
  TPoolFolders(const TPoolFolders&) = delete;
  TPoolFolders& operator=(const TPoolFolders&) = delete;

  // A row for Name; the left file is written with Data unless Data is null.
  TFileListEntry* AddRow(const std::string& Name, TCopyMode Mode, const char* Data,
                         const char* RightData = nullptr) {
    TFileListEntry* E = NewFileListEntry();
    E->SetNameW(W(Name));
    E->SetLeftBasePathW(W(L));
    E->SetRightBasePathW(W(R));
    E->CopyMode = Mode;
    E->PlannedCopyMode = Mode;
    if (Data) {
      WriteFileText(L + "/" + Name, Data);
      E->LeftSize = int64_t(std::string(Data).size());
      E->LeftTime = MtimeOf(L + "/" + Name);
      E->SetExistsLeft(true);
      E->SetHasLeftData(true);
    } else {
      E->LeftSize = 1;
      E->LeftTime = 130000000000000000LL;
      E->SetExistsLeft(true);
      E->SetHasLeftData(true);
    }
    if (RightData) {
      WriteFileText(R + "/" + Name, RightData);
      E->RightSize = int64_t(std::string(RightData).size());
      E->RightTime = MtimeOf(R + "/" + Name);
      E->SetExistsRight(true);
      E->SetHasRightData(true);
    }
    Rows.push_back(E);
    return E;
  }

  const TempDir Tmp{"qvpool"};
  const std::string L = Tmp.File("left"), R = Tmp.File("right");
  std::vector<TFileListEntry*> Rows;
};

inline bool RowStillToDo(const TFileListEntry* E) {
  return !E->GetCopyInProgress() && E->CopyMode != cmUndetermined && E->CopyMode != cmNot &&
         E->CopyMode != cmUnsuccessful;
}

// Drives the rows as the action pass does: each row through the per-item
// steps, an item that ended here through the after-copy steps, a wait for
// all copiers after each pass, and another pass while rows were postponed.
// Returns the number of passes.
inline int RunPoolPass(tSyncProfileRun& P, std::vector<TFileListEntry*>& Rows,
                       const std::string& RightFolder, int MaxPasses = 20) {
  P.InitProblemHandling();
  P.MayNeedToSkipAny = P.ThreadsReservedForExternalTool > 0;
  int Passes = 0;
  for (; Passes < MaxPasses;) {
    ++Passes;
    P.MustRepeatDueToSkippedFiles = false;
    P.SkippedAnyExternal = P.SkippedAnyDirect = false;
    for (TFileListEntry* E : Rows) {
      if (P.Failed) break;
      if (!RowStillToDo(E)) continue;
      P.ThisRightPathAndSubPath = W(RightFolder);
      P.CentralProcessing(E);
      if (P.TheResultCode == ResultStillRunning) continue;
      TFileCopyClass* C = P.TheL2RCopier ? P.TheL2RCopier : P.TheR2LCopier;
      P.PerformStuffAfterCopying(C, false, E, P.TheResultCode);
    }
    P.AttendAllCopiersDone(false, u"");
    if (P.Failed || !P.MustRepeatDueToSkippedFiles) break;
    P.MayNeedToSkipAny = P.SkippedAnyExternal && P.SkippedAnyDirect;
  }
  P.AttendAllCopiersDone(true, u"");
  return Passes;
}

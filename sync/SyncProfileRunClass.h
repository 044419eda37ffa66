// The run layer of the profile object as far as the copiers need it: the
// fields the copiers of a run share, the remembered problem answers, and the
// hooks a host fills (empty here).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "SyncObjs.h"
#include "SyncProfilePrepClass.h"
#include "SyncProfilePrepTwo.h"

class TFileCopyClass;

// The kinds of action pass, in the order they run.
enum TPassKinds : uint8_t {
  tCopyFromMedia,
  tRemoveFilesFromMedia,
  tCopyToMedia,
  tRenameFolders,
  tDeleteFilesFirst,
  tCopyAll,
  tDeleteFilesLast,
  tSetFolderProps,
  tDone
};
static_assert(sizeof(TPassKinds) == 1);

enum TProblemKinds : uint8_t {
  pkReadOnly,
  pkLarger,
  pkNewer,
  pkDeletion,
  pkReadOnlyFolder,
  pkZeroBytesFile
};
constexpr int ProblemKindCount = 6;

// Raised by the run engine (a message text).
QV_DECLARE_EXCEPTION(ERunException, Exception)

// ---- preparation step, action phase, run log ----
// The outcome of the last cycle of a run (until the run object's own
// declaration arrives).
enum tWellRun : uint8_t { wrUnknown, wrYes, wrNo };
// ---- end of: preparation step, action phase, run log ----

class tSyncProfileRun : public tSyncProfilePrepTwo {
public:
  tSyncProfileRun();
  explicit tSyncProfileRun(const UnicodeString& n);
  ~tSyncProfileRun() override;

  // ---- fields the copiers of a run share ----
  // The run's first copier, used inline; new copiers take its buffer size.
  std::unique_ptr<TFileCopyClass> GlobalFileCopier;
  // Set by every copy thread after a row (auto reset: one waiter per row).
  TEvent ThreadAvailableEvent{false, false};
  // Remembered answers per problem kind.
  std::atomic<bool> ProblemAsked[ProblemKindCount] = {};
  std::atomic<bool> ProblemDecision[ProblemKindCount] = {};
  bool SuppressReadErrors = false;
  // Destination write errors not yet cured by a good write of the copier
  // that had them; every copier of the run adds to it.
  std::atomic<int32_t> FileWritingErrors{0};
  std::atomic<bool> DestVolumeChanged{false};
  std::atomic<bool> NoMoreExternalCopying{false};
  std::atomic<bool> NeedToRepeatThisPass{false};
  // Set when an error question was answered with "abort the run"; read by
  // the write-error handling of every copier.
  std::atomic<bool> AbortAfterThisError{false};

  // ---- hooks (the host fills them; empty here) ----
  virtual void NotifyCopyingFile(const UnicodeString& Name, const UnicodeString& FullName) {
    (void)Name, (void)FullName;
  }
  virtual void NotifyMovingFile(const UnicodeString& Name) { (void)Name; }
  virtual void NotifyProcessingFile(const UnicodeString& Text, TFileCopyClass* Copier) {
    (void)Text, (void)Copier;
  }
  virtual void NotifyInitProgressForFile(bool ByBytes, int64_t Total, int64_t Position,
                                         bool CanProcessMessages) {
    (void)ByBytes, (void)Total, (void)Position, (void)CanProcessMessages;
  }
  virtual void NotifyAborting() {}
  virtual void NotifyParallelCopyingStatus(int32_t Row, int32_t Column, const UnicodeString& Text) {
    (void)Row, (void)Column, (void)Text;
  }
  // True when the profile obeys a speed limit.
  virtual bool EnquireSpeedLimitActive();
  // Buffer size of copies in bytes.
  virtual int64_t EnquireBufSize() { return 1048576; }

  // ---- services ----
  // The remembered answer for the kind (0 go on, 218 skip), else 218.
  virtual int32_t HowToHandleProblem(TProblemKinds Kind, const UnicodeString& Source,
                                     const UnicodeString& Dest, bool Flag, int64_t SrcSize,
                                     int64_t DstSize, TFileTime SrcDate, TFileTime DestDate);
  // Carries out a non-copy action of a row; the run engine supplies it (it
  // raises EAbstractError until then).
  virtual void PerformVariousFileActions(TFileListEntry* Rec, TCopyMode TheCopyMode,
                                         const UnicodeString& Source, const UnicodeString& Dest,
                                         const UnicodeString& RightSubPath, int64_t* ResultCode,
                                         int64_t SrcSize, int64_t DstSize, TFileTime SrcDate,
                                         TFileTime DestDate, TPassKinds PassKind,
                                         bool SuppressRightSideLoggingIfError,
                                         tQVFolderTraverse* LeftTrav, tQVFolderTraverse* RightTrav,
                                         TFileCopyClass* Copier);
  // With SuppressReadErrors: 5, 32 and 33 are retried through a shadow copy.
  bool IsErrorForVSS(int64_t Code) const;
  // Files that must be opened exclusively (".PST").
  bool FileTypeNeedsExclusiveAccess(const UnicodeString& Path) const;
  // Explains network errors to the user once per run; nothing to explain
  // without a user interface.
  virtual void ExplainNetworkError(int64_t Code) { (void)Code; }

  // ---- preparation step, action phase, run log ----
  // Fields of the run object these steps need until the run object's own
  // declarations arrive.
  std::unique_ptr<TStringList> MemoLines;
  std::unique_ptr<TThreadsafeStringList> permerrorlist;
  int64_t DBUpdateTicks = 0;
  bool IncompleteDiskFull = false;
  int32_t PackagesCopied = 0;
  int64_t PackageBytesCopied = 0;
  bool FinishUsingThisLogFileForContinuous = false;
  virtual void NotifyLogFatalError(const UnicodeString& Msg, bool CanUseLastError,
                                   int64_t AlternateErrorCode) {
    (void)Msg, (void)CanUseLastError, (void)AlternateErrorCode;
  }
  virtual void NotifyLogFileAboutToClose(bool FullEpilog) { (void)FullEpilog; }
  tWellRun WellRun = wrUnknown;
  bool NeedToReRunCompletely = false;
  UnicodeString ExceptionReport;
  virtual void NotifyBusy(bool Busy) { (void)Busy; }
  virtual void NotifyCreateSyncPreviewWindow() {}
  virtual void PopulateVisualFileList(bool DoBuildTreeData, bool KeepCopyModes) {
    (void)DoBuildTreeData, (void)KeepCopyModes;
  }

  // Preparation step. Turns the loaded profile into a decided file list;
  // false when the settings were refused, the list could not be built or
  // the run is being aborted (the run's report then says why).
  bool PrepareSyncAndFileLists(bool FullOp);
  // The settings checks: refuses (false, with NotStartedMsg) on the serious
  // contradictions and corrects the others.
  bool CheckSettingsBeforePreparation();
  // Label and capabilities of one side's volume, logged.
  void ReadSideVolume(bool Right);
  UnicodeString LeftVolumeLabel, RightVolumeLabel;
  // Services of the comparison driver that come with later layers: the
  // diagnostic dump of the list, the renaming of existing names to their
  // encrypted form (result: names renamed) and the integrity test.
  virtual void DumpFileList(const UnicodeString& Msg, bool RavelmarkDetails) {
    (void)Msg, (void)RavelmarkDetails;
  }
  virtual int32_t DoEncryptExistingFilenames() { return 0; }
  virtual void PrepareTestIntegrityMode() {}

private:
  void RunComparisonSteps(bool FullOp);
  void ReportPreparationFailure();
  void StoreRunReport();
  bool NotAborting();

public:
  // Run log. Appends s to ActionsLog when the run collects its actions.
  void LogAction(const UnicodeString& s);
  // Ends the action line the caller started with the words of the result
  // code (0: only the line end).
  void LogWriteLnOrErrorCode(int64_t Code);
  // The text LogWriteLnOrErrorCode writes for Code, without the line end.
  UnicodeString ResultCodeLogText(int64_t Code);
  // One error line for the host: at most 200, then one marker line.
  void MemoLinesAdd(const UnicodeString& s);
  void DoLogFatalError(const UnicodeString& Msg, bool CanUseLastError, int64_t AlternateErrorCode,
                       bool PutInPermErrorsList);
  void CheckLogFileClosed();
  void CloseLogFile();
  // True when the thread's log can be written; LogWasClosed tells that it
  // was reopened for appending (the caller closes it again).
  bool ReopenLog(bool& LogWasClosed);
  // The summary section (unless JustEpilog), the settings epilogue, then
  // closing, renaming by the result and pruning of old logs.
  void EndLogging(bool ActionStarted, bool JustEpilog);
  // Writes the profile's settings that differ from their defaults into the
  // log's epilogue; nothing until the profile export exists.
  virtual void WriteSettingsEpilogue(TTextFile& Log) { (void)Log; }
  // Keeps the newest Keep logs of this profile in Folder and deletes the
  // older ones; only names of this profile's log formulas count.
  void PruneOldLogs(const UnicodeString& Folder, int32_t Keep);
  static constexpr const char16_t* NothingToDoText = u"Es gab nichts zu tun.";
  // ---- end of: preparation step, action phase, run log ----
};

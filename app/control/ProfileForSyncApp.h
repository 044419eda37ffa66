// The host layer of the profile object for a process without windows: the
// run engine's notifications become console lines "[" + name + "]: " +
// text, the head and the tail of the profile log, and progress texts;
// tProfile is the program's final profile class.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "SyncObjs.h"
#include "SyncProfileRunClass.h"

class tSyncProfileForSyncApp : public tSyncProfileRun {
public:
  tSyncProfileForSyncApp();
  explicit tSyncProfileForSyncApp(const UnicodeString& n);
  ~tSyncProfileForSyncApp() override;

  void Reset(bool KeepPrelogBuffer, bool KeepTravIfContinuous,
             bool CanLeaveItemsForNextPart) override;
  void NotifyPreparatoryStep(int32_t NumStep, int32_t TotalSteps, int64_t EntriesFound,
                             const UnicodeString& Msg, bool CancelIsSkip, bool EndOfProfile,
                             bool CanSkip) override;
  void NotifyVariousStatus(const UnicodeString& Msg, bool ForceSend) override;
  void NotifyLogHeader() override;
  bool NotifyFindWriteableLogFolder() override;
  bool EnquireCanSaveProfiles() override { return true; }
  // The application's Internet check, made from this run.
  bool InternetConnectionCheckOK(bool Unattended) override;
  // The application's online configuration account, over SFTP.
  UnicodeString EnquireOnlineConfigURL() override;
  void SendRunningJobDetails(const UnicodeString& Url, const AnsiString& Text,
                             bool& Reached) override;
  void DeleteRunningJobDetails(const UnicodeString& Url) override;
  // Through the application's main-thread call queue.
  void NotifyFunctionToBeCalledByProgressTimer(std::function<void()> Fc) override;
  void DropProgressTimerCalls() override;
  bool EnquireLogging() override;
  UnicodeString EnquireLogPath() override;
  int32_t EnquireLogPathNameFormula() override;
  bool EnquireUseProgressWindowForCreatingPreview() override { return false; }
  bool EnquireShowAllHierarchyItems() override { return false; }
  bool EnquireRespectAddFilesOption() override { return false; }
  void NotifyCopyingFile(const UnicodeString& Name, const UnicodeString& FullName) override;
  void NotifyDeletingFile(bool ShowStatus, const UnicodeString& Path,
                          const UnicodeString& FileName) override;
  void NotifyProcessingFile(const UnicodeString& Text, TFileCopyClass* Copier,
                            bool HideFileStuff = false, bool HideFileProgress = false,
                            bool SendProgress = true, bool SendViaMultiCom = true,
                            bool SendAlways = false) override;
  // Prints console line s unless it equals the previous one.
  void NotifyWriteLn(const UnicodeString& s) override;
  // Prints warning s on standard error, so that a script that keeps the
  // progress apart still sees it.
  void NotifyWarningLn(const UnicodeString& s) override;
  // Position of the copied bytes of the whole run against Total.
  void NotifyUpdateTotalCopyingProgress(tSyncResults* ASR, int64_t Position) override;
  // The current file's part and the rate and times go with the next
  // progress line.
  void NotifyUpdateFileCopyingProgress(int64_t Position, int64_t Total) override;
  void NotifyUpdateETA(const UnicodeString& sETA) override;
  TStringList* NotifyStartPass() override;
  void NotifyProgressBarFileNumber(int32_t Num) override { (void)Num; }
  void NotifyLogFileAboutToClose(bool FullEpilog) override;
  bool EnquireStoreProfileOnRemovableDrives() override { return false; }
  // "BufSize" (KiB) times 1024, computed in 64 bits.
  int64_t EnquireBufSize() override;

  // The console line of a text.
  UnicodeString ConsoleLine(const UnicodeString& Text) const;
  // The total to copy that the copying progress is measured against (0:
  // unknown); set by the run before its copying starts.
  std::atomic<int64_t> TotalBytesToCopy{0};
  // What this run told its host: the summary line's figures.
  std::atomic<int64_t> FilesCopiedCount{0}, FilesDeletedCount{0}, LastTotalProgress{0};
  // "N files copied, M deleted, B copied, E errors, S s" for the run that
  // started at StartedAtTick (milliseconds).
  UnicodeString SummaryText(int64_t ElapsedMs, int32_t Errors) const;
  // The console lines at the end of a run: the summary and the result.
  void PrintSummary(int64_t ElapsedMs, int32_t Errors) const;

  // Seconds between two progress lines and between two per-file lines
  // (tests shorten them).
  double StepIntervalSec = 10, CopyingIntervalSec = 0.25, FileLineIntervalSec = 0.25,
         LogProgressIntervalSec = 10;

protected:
  // Guards the de-duplication texts and the time stamps.
  TCriticalSection FCS;
  // Whether a progress message is due after Seconds since the last (always
  // with Always); notes it as sent.
  bool PaceDue(bool Always, int32_t Seconds);
  UnicodeString FPrevSendMsg, FPrevWriteLnMsg, LastMultiProgressString;
  TDateTime LastProgressSentAtUTC = 0, LastProgressWriteLnAtUTC = 0, LastFileLineAtUTC = 0,
            LastCountLineAtUTC = 0, LastProgressLogAtUTC = 0;
  UnicodeString FileProgressText, ETAText;
  std::unique_ptr<TStringList> ListToFree;

private:
  void PostProgress(const UnicodeString& T);
  // Progress goes to the scheduler through the communicator: a runner
  // process, or a run thread.
  bool IsRunnerSide() const;
  // A runner's progress record to the scheduler, through the communicator.
  void SendMultiComProgress(const UnicodeString& T, bool ShowCancel, bool Completed,
                            TDateTime Since, bool CanSkip);
  // A per-file line unless one was printed less than FileLineIntervalSec ago.
  void FileLine(const UnicodeString& Text);
};

class tProfile : public tSyncProfileForSyncApp {
public:
  using tSyncProfileForSyncApp::tSyncProfileForSyncApp;
  std::unique_ptr<tSyncProfileRun> CreateNewProfile() override;
};

// Progress, status and abort questions between the adapter and the run.
#include "DozeRARTraverser.h"

#include <algorithm>

#include "BasicsPaths.h"
#include "LogWords.h"
#include "QVAnsiStringUtils.h"
#include "QVExceptionReport.h"
#include "SyncFileStuffTexts.h"
#include "RemoteConnectParts.h"
#include "RemoteReplacementServers.h"
#include "RemoteTraverserParts.h"

using namespace remote_parts;

namespace {

// The thread is inside NotifyFTPWork: a report from the message processing
// it does is ignored.
thread_local bool InFTPWork = false;

void MaybeProcessMessages(bool CanProcessMessages) {
  if (CanProcessMessages) RemoteProcessMessages();
}

} // namespace

// ---- notifications ----

void tQVFTPFolderTraverse::NotifyFTPStatus(const UnicodeString& AStatusText,
                                           bool CanProcessMessages) {
  if (RunHooks.WriteLn)
    RunHooks.WriteLn(AStatusText);
  else
    ConsoleMessage(AStatusText);
  RemoteProtocolLine(AStatusText);
  if (AStatusText != u"Starting FTP transfer" && AStatusText != u"Transfer complete") {
    SetFTPProgressText(AStatusText);
    if (RunHooks.VariousStatus) RunHooks.VariousStatus(AStatusText);
  }
  MaybeProcessMessages(CanProcessMessages);
}

void tQVFTPFolderTraverse::NotifyFTPWorkBegin(int64_t ResumedAt, bool CanProcessMessages) {
  if (RunHooks.InitProgressForFile && !SecondHalf && Copier &&
      !(RunHooks.CopierVerifying && RunHooks.CopierVerifying())) {
    RunHooks.InitProgressForFile(TheFileSize > dmDozeRAR->FTPRecvBufferSize(), TheFileSize,
                                 ResumedAt, CanProcessMessages);
  }
  ResumedFrom = ResumedAt;
  ProgressWorkCount = 0;
  MaybeProcessMessages(CanProcessMessages);
}

void tQVFTPFolderTraverse::NotifyFTPWork(int64_t AWorkCount, int64_t AResumedFrom,
                                         bool CanProcessMessages) {
  if (AWorkCount == 0 || InFTPWork || !dmDozeRAR) return;
  const int64_t Now = int64_t(TickCount64Offset());
  bool Show = Now - LastFTPWorkTickCount > 1000;
  // With a speed limit, a report that moved a second's worth is shown too.
  const int64_t Limit = FSendingData ? FSendBytesPerSec : FRecvBytesPerSec;
  if (!Show && Limit > 0 && AWorkCount > LastFTPWorkByteCount &&
      AWorkCount - LastFTPWorkByteCount >= Limit)
    Show = true;
  ProgressCanProcessMessages = ThreadProcessesMessages && CanProcessMessages && Show;
  if (Show) {
    LastFTPWorkTickCount = Now;
    LastFTPWorkByteCount = AWorkCount;
  }
  if (AResumedFrom > ResumedFrom) ResumedFrom = AResumedFrom;
  if (RunHooks.TimeWindowClosed && RunHooks.TimeWindowClosed()) {
    NotifyAborting();
    return;
  }
  InFTPWork = true;
  try {
    if (Show && !FindFirstFromInside && ShowListingProgress && RunHooks.VariousStatus) {
      if (dmDozeRAR->ProbablyRecursive)
        RunHooks.VariousStatus(u"Download des rekursiven Listings: " +
                               FormatByteSize(AWorkCount, u" "));
      else if (AWorkCount > 100000)
        RunHooks.VariousStatus(u"Download des Listings: " + FormatByteSize(AWorkCount, u" "));
    }
    if (MaintainWorkCount) {
      ProgressWorkCount = AWorkCount + ProgressAddtoWorkCount + ProgressAddtoWorkCountPreviousParts;
      if (ProgressWorkCount == TheFileSize) Show = true;
      if (Show) {
        if (TheFileSize < 1)
          ProgressPercentage = ProgressWorkCount;
        else
          ProgressPercentage =
              ProgressWorkCount < TheFileSize ? ProgressWorkCount * 100 / TheFileSize : 100;
        // The server may take 3 seconds per MiB to store an upload before
        // it answers.
        if (ProgressPercentage >= 100 && dmDozeRAR && dmDozeRAR->FTPStoresUploadsSlowly())
          dmDozeRAR->SetFTPTimeout(int32_t(
              (TheFileSize / 1048576 * 3 + ReadRemoteConnectionSettings().TimeoutSeconds) * 1000));
        if (!FTPProgressTextStartsWith.empty()) {
          const UnicodeString Text =
              FTPProgressTextStartsWith + u" (" +
              (TheFileSize < 1 ? FormatByteSize(ProgressWorkCount, u" ") + u")"
                               : IntToStr(ProgressPercentage) + u"%)");
          if (RunHooks.VariousStatus) RunHooks.VariousStatus(Text);
        }
      }
      // The caller's progress sees every report, not only the shown ones:
      // it may stop the transfer at any byte.
      if (FTPProgressTextStartsWith.empty() && FProgress) {
        int64_t Pos = ProgressWorkCount;
        if (TheFileSize >= 1) {
          if (FirstHalf)
            Pos = ProgressWorkCount / 2;
          else if (SecondHalf)
            Pos = (TheFileSize + ProgressWorkCount) / 2;
          Pos = std::min(Pos, TheFileSize);
        }
        const bool Verifying = RunHooks.CopierVerifying && RunHooks.CopierVerifying();
        if (!FProgress(Verifying ? Pos * 19 / 20 : Pos)) FStopTransfer = true;
      }
    } else {
      // A transfer that keeps no count of its own: every report goes to its
      // caller, who may stop it.
      ProgressWorkCount = AWorkCount;
      if (FProgress && !FProgress(ProgressAddtoWorkCount + AWorkCount)) FStopTransfer = true;
    }
    MaybeProcessMessages(CanProcessMessages);
    if (Show && RunHooks.EnquireAborting && RunHooks.EnquireAborting()) {
      // A transfer that does not stop is aborted again at every sixth
      // shown report.
      if (TriedToDisconnect < 1) {
        dmDozeRAR->FTPAbort();
        TriedToDisconnect = 5;
      } else {
        --TriedToDisconnect;
      }
    }
  } catch (const std::exception& E) {
    // A failing display never breaks a transfer.
    RemoteBothLogs(TimeStamp() + u" NotifyFTPWork Exception " + ExceptionMessage(E));
  }
  InFTPWork = false;
}

bool tQVFTPFolderTraverse::EnquireAborting() {
  if (TravAborted || FStopTransfer) return true;
  return RunHooks.EnquireAborting && RunHooks.EnquireAborting();
}

void tQVFTPFolderTraverse::SetFTPProgressText(const UnicodeString& txt) {
  SetFTPStatusTextUTF8(WideToUTF8(txt));
  FTPStatusChanged = true;
}

void tQVFTPFolderTraverse::SetLastFTPError(const UnicodeString& value) {
  SetErrorMsg(value);
}

void tQVFTPFolderTraverse::SetBandwidths(int64_t LSendBytesPerSec, int64_t LRecvBytesPerSec) {
  FSendBytesPerSec = LSendBytesPerSec;
  FRecvBytesPerSec = LRecvBytesPerSec;
  if (dmDozeRAR) {
    dmDozeRAR->SendBytesPerSec = LSendBytesPerSec;
    dmDozeRAR->RecvBytesPerSec = LRecvBytesPerSec;
  }
}

void tQVFTPFolderTraverse::NotifyAborting() {
  if (RemoteProtocolLogOpen()) {
    RemoteProtocolLine(TimeStamp() + u" Notifying FTP module of abort");
    ThreadLogLine(TimeStamp() + u" Notifying Internet Protocol module of abort");
  }
  tQVFolderTraverse::NotifyAborting();
  std::lock_guard<std::mutex> L(AdapterSwapLock);
  if (dmDozeRAR) {
    dmDozeRAR->FTPAbort();
    // Blocking calls give up quickly.
    dmDozeRAR->SetFTPTimeout(1000);
  }
}

void tQVFTPFolderTraverse::SaveMemory(bool) {
  // Only the protocol bridge's cloud drivers keep memory to give back.
}

void tQVFTPFolderTraverse::AdjustFreeSpace(int64_t By) {
  if (dmDozeRAR && dmDozeRAR->FreeSpace >= 0) dmDozeRAR->FreeSpace += By;
}

// The retry discipline of a copier: the end of every attempt of a retry
// loop, positioned reads that wait, ask and reopen, and the reports of reads
// that failed for good.
#include "DateUtils.h"
#include "QVGlobal.h"
#include "QVUtils.h"
#include "SyncFileCopy.h"
#include "SyncFileCopyLog.h"
#include "SyncFileCopyProps.h"
#include "SyncFileStuffUrls.h"
#include "SysUtilsW.h"
#include "UserIO.h"
#include "WinErrors.h"

namespace {

// One waiting round: 50 x 100 ms, so that an abort is seen within 100 ms.
constexpr int WaitSteps = 50;
constexpr uint32_t WaitStepMs = 100;
constexpr int32_t QuestionTimeoutSec = 120;
// ReadWithRetries offers "yes" for this many questions of one call.
constexpr int32_t QuestionsWithYesDefault = 10;
// The number of a failed read without a more specific code, and of a first
// read that failed without any.
constexpr int64_t ReadFaultCode = 30;
constexpr int64_t NoReadCode = 108;

bool Detailed() {
  return LogDetailed.load(std::memory_order_relaxed);
}

UnicodeString FolderOfPath(const UnicodeString& Path) {
  const size_t Slash = Path.rfind(u'/');
  if (Slash == UnicodeString::npos) return u".";
  return Slash == 0 ? UnicodeString(u"/") : Path.substr(0, Slash);
}

double MinutesSince(TDateTime Begin) {
  return (Now() - Begin) * 1440.0;
}

} // namespace

bool TFileCopyClass::IsNonNetworkError(int64_t Code, const tQVFile* F) const {
  switch (Code) {
  case ERROR_FILE_NOT_FOUND:
    // A file gone from a folder that still answers is not coming back.
    return !F || DirectoryExistsLong(FolderOfPath(F->Name));
  case ERROR_PATH_NOT_FOUND:
    return !F || FolderOrAncestorExists(FolderOfPath(F->Name));
  case 5:
  case 14:
  case 23:
  case 32:
  case 33:
  case 39:
  case 87:
  case 108:
  case 112:
  case 123:
  case 225:
  case 226:
  case 1463:
  case 1920:
    return true;
  default:
    return false;
  }
}

void TFileCopyClass::AnnounceRetry(const UnicodeString& Text, int64_t Code) {
  if (!InCopyThread()) {
    CurrentActivityPercentage.clear();
    Sink->RetryingFile(Text, this);
  } else {
    if (CurrentActivity != acWaitingForMD5) CurrentActivity = acRetrying;
    CurrentErrorCode = Code;
  }
}

bool TFileCopyClass::WaitOneRound() {
  for (int i = 0; i < WaitSteps; ++i) {
    Sleep(WaitStepMs);
    if (Sink->AskAborting(true, true)) return false;
  }
  return true;
}

void TFileCopyClass::AbortWhenQuestionCancelled() {
  if (!UserCancelled.load()) return;
  Sink->NotifyRunAborting();
  Sink->MarkRunAborted();
}

bool TFileCopyClass::EndOfRetryLoop(tQVFile* F, bool OK, int64_t ErrorCode, bool DatabaseSafe,
                                    const UnicodeString& Msg) {
  if (OK) {
    if (FileSpecificWaitBegin > 0) {
      if (InCopyThread())
        CurrentActivity = acCopying;
      else if (F)
        Sink->CopyingFile(TheName, OrigUnmangledSourceName);
      FileSpecificWaitBegin = 0;
      if (Detailed() && F)
        Log(TimeText() + u": " + u"Neuversuch erfolgreich" + u": " + PathForDisplay(F->Name));
    }
    RetryLoopErrorCode = 0;
    return true;
  }
  if (ErrorCode == 0) ErrorCode = GetLastError();
  if (ErrorCode == 0 && F) ErrorCode = F->ErrorCode;
  if (ErrorCode == 0) ErrorCode = ReadFaultCode;
  RetryLoopErrorCode = ErrorCode;
  auto GiveUpLogged = [&] {
    if (Detailed() && F)
      Log(TimeText() + u": " + Msg + u", " + ErrText(ErrorCode) + u"\n(" + PathForDisplay(F->Name) +
          u")");
    SetLastError(uint32_t(ErrorCode));
    return true;
  };
  if (IsNonNetworkError(ErrorCode, F)) return GiveUpLogged();

  bool BeganHere = false;
  if (FileSpecificWaitBegin == 0) {
    FileSpecificWaitBegin = Now();
    BeganHere = true;
  }
  // Bounded: unattended, only while WaitMinutes lasts; attended, every round
  // past it needs a "yes" (the question times out to "no").
  for (;;) {
    const bool Open = F && F->isOpen();
    const bool MayWait =
        Open ? Cfg->TolerateDisconnections : (Cfg->TolerateDisconnections || Cfg->Wait);
    if (!(MayWait && MinutesSince(FileSpecificWaitBegin) <= Cfg->WaitMinutes)) {
      if (Cfg->RunningUnattended) {
        SetLastError(uint32_t(ErrorCode));
        return true;
      }
      UserCancelled = false;
      if (!GetDecision(Msg + u": " + ErrText(ErrorCode) + u"\n" + u"Erneut versuchen", false, true,
                       QuestionTimeoutSec)) {
        AbortWhenQuestionCancelled();
        SetLastError(uint32_t(ErrorCode));
        return true;
      }
    }
    AnnounceRetry(F ? u"NEUVERSUCH " + PathForDisplay(F->Name) + u" (" + ErrText(ErrorCode) + u")"
                    : u"NEUVERSUCH (" + ErrText(ErrorCode) + u")",
                  ErrorCode);
    if (BeganHere && Detailed()) {
      Log(TimeText() + u": " + Msg + u", " + u"Warten/Neuversuch" + u"(" + ErrText(ErrorCode) +
          u")");
      if (F) Log(u"(" + PathForDisplay(F->Name) + u")");
      BeganHere = false;
    }
    if (!WaitOneRound()) {
      SetLastError(uint32_t(ErrorCode));
      return true;
    }
    if (Open) {
      F->Close();
      if (!F->OpenForReading(DatabaseSafe)) {
        const int64_t E = F->ErrorCode ? F->ErrorCode : GetLastError();
        if (E == ERROR_FILE_NOT_FOUND && DirectoryExistsLong(FolderOfPath(F->Name))) {
          ErrorCode = RetryLoopErrorCode = E;
          return GiveUpLogged();
        }
        continue;
      }
    }
    AbortWhenQuestionCancelled();
    return false;
  }
}

int64_t TFileCopyClass::ReadOnce(tQVFile* F, void* ABuffer, int64_t Position, int64_t Count) {
  if (F->UsesCache()) return F->ReadCached(Position, ABuffer, int32_t(Count));
  if (F->TrackedPosition != Position && !F->Seek(Position)) return -1;
  int64_t Got = 0;
  // A regular file reads short only at its end (an unbuffered read must
  // not go on from an unaligned position anyway).
  while (Got < Count) {
    const int32_t Want = int32_t(Count - Got);
    const int32_t N = F->Read(static_cast<uint8_t*>(ABuffer) + Got, Want);
    if (N < 0) return Got > 0 ? Got : -1;
    Got += N;
    if (N < Want) break;
  }
  return Got;
}

int64_t TFileCopyClass::ReadWithRetries(tQVFile* F, void* ABuffer, int64_t Position, int64_t Count,
                                        bool FromDestination, bool DatabaseSafe) {
  if (Count > 0x7FFFFFFF) Count = 0x7FFFFFFF;
  TDateTime WaitBegin = 0;
  int32_t Questions = 0;
  bool SetPrevPosition = false;
  // Bounded like EndOfRetryLoop: WaitMinutes, or a question per round whose
  // default turns to "no" after ten.
  for (;;) {
    if (SetPrevPosition) PrevPosition = Position;
    const int64_t Got = ReadOnce(F, ABuffer, Position, Count);
    if (Got > 0) {
      if (WaitBegin > 0 && Detailed()) Log(TimeText() + u": " + u"Neuversuch erfolgreich");
      return Got;
    }
    int64_t Error = F->ErrorCode ? F->ErrorCode : GetLastError();
    F->ErrorCode = Error;
    if (Error == 0) return Got;
    auto GiveUp = [&](bool Logged) {
      SetLastError(uint32_t(Error));
      F->ErrorCode = Error;
      if (Logged && Detailed())
        Log(TimeText() + u": " + u"Lesefehler" + u", " + ErrText(Error) + u"(" +
            PathForDisplay(F->Name) + u")");
      AbortWhenQuestionCancelled();
      return Got;
    };
    if (IsNonNetworkError(Error, F)) {
      SetLastError(uint32_t(Error));
      return Got;
    }
    if (WaitBegin == 0) WaitBegin = Now();
    F->Close();
    for (;;) {
      const bool InTime = Cfg->WaitMinutes >= MinutesSince(WaitBegin);
      UserCancelled = false;
      const bool MayWait = Cfg->TolerateDisconnections && InTime;
      if (!MayWait) {
        if (Cfg->RunningUnattended) return GiveUp(true);
        if (!GetDecision(u"Lesefehler: " + ErrText(Error) + u"\n" + u"Erneut versuchen",
                         Questions < QuestionsWithYesDefault, true, QuestionTimeoutSec))
          return GiveUp(true);
        ++Questions;
      }
      if (Detailed())
        Log(TimeText() + u": " + u"Lesefehler" + u", " + u"Warten/Neuversuch" + u" (" +
            IntToStr(Error) + u": " + ErrText(Error) + u")");
      AnnounceRetry(u"NEUVERSUCH (" + ErrText(Error) + u")", Error);
      if (!WaitOneRound()) return GiveUp(false);
      const bool Reopened = FromDestination ? F->OpenForWriting() : F->OpenForReading(DatabaseSafe);
      if (!Reopened) {
        const int64_t E = F->ErrorCode ? F->ErrorCode : GetLastError();
        if (IsNonNetworkError(E, F)) {
          Error = E;
          return GiveUp(true);
        }
        continue;
      }
      if (!InCopyThread())
        Sink->CopyingFile(TheName, OrigUnmangledSourceName);
      else
        CurrentActivity = acCopying;
      SetPrevPosition = true;
      break;
    }
  }
}

void TFileCopyClass::ShadowCopyUnavailable(int64_t Code, int32_t Where) {
  if (!Cfg->SuppressReadErrors || !IsErrorForVSSCode(Code)) return;
  // A shadow copy would have read the locked file; there is none here, so
  // the read error is reported like any other and the run's retries go on.
  Log(PathForDisplay(Source) + u" " + u"Volume shadow copies are not available on this system (" +
      IntToStr(Where) + u")");
}

void TFileCopyClass::HandleReadError(int64_t& Result) {
  const int64_t Code = Src && Src->ErrorCode ? Src->ErrorCode : 0;
  if (Code == 0) {
    // Nothing more to read before the end the size promised: the source
    // shrank while it was copied.
    Result = ResultSourceChanging;
    SourceChanged = true;
    OurLastErrorMsg = u"File may be changing, skipping this file for now.";
    Log(u"File size of " + PathForDisplay(Source) +
        u" has changed during copying. Current size is: " + IntToStr(Src ? Src->GetSize() : -1) +
        u". However, " + IntToStr(FPosition) +
        u" Bytes have been copied. The copy may not be identical.");
  } else {
    ShadowCopyUnavailable(Code, 1);
    if (!InCopyThread()) Sink->ErrorSound();
    Result = Code;
    OurLastErrorMsg = u"Lesefehler - " + ErrText(Code);
    Log(TimeText() + u" - " + u"Lesefehler bei Position" + u" " + SizeText(FPosition, true) +
        u": " + PathForDisplay(Source) + u"\n" + ErrText(Code));
  }
  CleanUpAfterAbort();
  ErrorWas = ewSource;
}

void TFileCopyClass::HandleInitialReadError(int64_t& Result) {
  const int64_t Last = GetLastError();
  const int64_t Own = Src ? Src->ErrorCode : 0;
  int64_t Code = Own ? Own : Last;
  if (Code == 0) Code = NoReadCode;
  if (Src) Src->Close();
  ShadowCopyUnavailable(Code, 2);
  Result = Code;
  OurLastErrorMsg = u"Lesefehler - " + ErrText(Code);
  Log(u"Lesefehler : " + IntToStr(uint32_t(Last)) + u"/" + IntToStr(Own) + u" = " + ErrText(Code) +
      u"\n" + u"Dateipfad         : " + PathForDisplay(Source));
  ErrorWas = ewSource;
}

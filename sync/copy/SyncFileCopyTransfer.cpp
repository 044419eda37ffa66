// Copy buffers, the start of an attempt with the destination opened, the
// transfer loop and the handling of failed writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <typeinfo>

#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "QVUtils.h"
#include "QVWriteBehind.h"
#include "SyncFileCopy.h"
#include "SyncFileCopyLog.h"
#include "SyncFileStuffUrls.h"
#include "SyncMangling.h"
#include "SysUtilsW.h"
#include "WinErrors.h"

namespace {

constexpr int64_t DefaultBufSize = 65536;
constexpr int64_t MinBufSize = 1024;
constexpr int64_t BufGranule = 8192;
constexpr size_t BufAlignment = 4096;
// Unbuffered tail: reopening the destination buffered.
constexpr int UnbufferedReopenTries = 40;
constexpr uint32_t UnbufferedReopenPauseMs = 250;

int64_t RoundUp(int64_t N, int64_t Granule) {
  return (N + Granule - 1) / Granule * Granule;
}

// Where the data at or after Pos begins in the file of Fd, or End when only a
// hole follows; a file system without holes answers Pos. The descriptor's
// offset is kept.
int64_t NextData(int Fd, int64_t Pos, int64_t End) {
  const off_t Keep = ::lseek(Fd, 0, SEEK_CUR);
  off_t D = ::lseek(Fd, Pos, SEEK_DATA);
  if (D < 0) D = errno == ENXIO ? End : Pos;
  if (Keep >= 0) ::lseek(Fd, Keep, SEEK_SET);
  return std::min<int64_t>(D, End);
}

// Where the data run at Pos ends (the next hole, or the end of the file).
int64_t NextHole(int Fd, int64_t Pos, int64_t End) {
  const off_t Keep = ::lseek(Fd, 0, SEEK_CUR);
  off_t H = ::lseek(Fd, Pos, SEEK_HOLE);
  if (H < 0 || H <= Pos) H = End;
  if (Keep >= 0) ::lseek(Fd, Keep, SEEK_SET);
  return std::min<int64_t>(H, End);
}

} // namespace

// ---------------------------------------------------------------------------
// Write-error bookkeeping shared by the copiers of a run

void TFileCopyClass::CountWritingError() {
  ++OwnWritingErrors;
  Sink->AddWritingErrors(1);
}

void TFileCopyClass::WriteSucceeded() {
  // Only this copier's own errors are cured by its good write: the errors of
  // the other copiers still count towards the run's limit.
  if (OwnWritingErrors > 0) {
    Sink->AddWritingErrors(-OwnWritingErrors);
    OwnWritingErrors = 0;
  }
}

bool TFileCopyClass::TooManyWritingErrors() const {
  return Cfg->RunningUnattended && Sink->WritingErrors() > Cfg->MaxUnattendedErrors;
}

bool TFileCopyClass::StopRunAfterWritingError(const char16_t* Place) {
  CountWritingError();
  if (!Sink->AbortAfterError() && !TooManyWritingErrors()) return false;
  Sink->NotifyRunAborting();
  if (Sink->AbortAfterError()) {
    Sink->MarkRunAborted();
  } else {
    Sink->MarkRunFailed();
    Log(u"Setting job status to \"failed\" because of too many file writing errors (" +
        UnicodeString(Place) + u").");
  }
  return true;
}

// ---------------------------------------------------------------------------
// Buffers

void TFileCopyClass::PrepareBuffer() {
  int64_t Wanted = Sink->CopyBufSize(this);
  if (Wanted <= 0) Wanted = DefaultBufSize;
  if (!(PUD.CreateMD5Data && !PUD.Disabled && UseBufSize > 0)) UseBufSize = Wanted;
  LimitBufferToSpeed();
  const bool Limited = GetMySpeedLimit() < 1e8;
  if (UseBufSize < MinBufSize) UseBufSize = MinBufSize;
  // Unbuffered access moves whole blocks from whole-block positions.
  if (Cfg->BypassOSFileBuffering) UseBufSize = RoundUp(UseBufSize, BufGranule);
  if (IdealBufSize == 0) IdealBufSize = UseBufSize;
  // Under a speed limit a smaller size takes a smaller buffer, so that each
  // step moves no more than the limit allows for a quarter of a second.
  if (!Buffer || UseBufSize > BufSize || (Limited && RoundUp(UseBufSize, BufGranule) < BufSize)) {
    FreeBuffer();
    const int64_t NewSize = RoundUp(UseBufSize, BufGranule);
    void* B = nullptr;
    if (::posix_memalign(&B, BufAlignment, size_t(NewSize)) != 0 || !B)
      throw Exception("Out of memory for a copy buffer of " + std::to_string(NewSize) + " bytes");
    Buffer = B;
    BufSize = NewSize;
    BufferIsPageAligned = true;
  }
}

// ---------------------------------------------------------------------------
// The start of an attempt

TAttemptEnd TFileCopyClass::StartAttempt(int64_t& Result) {
  Checkpoint("DCopA1");
  Read = InitialRead = Written = 0;
  SetPosition(0);
  AppendedFrom = AppendOldEnd = 0;
  PrevPosition = 0;
  PrepareBuffer();
  if (UseBufSize < IdealBufSize) Src->OpenCache(IdealBufSize, Total);

  // The source must be readable before anything happens to the destination.
  if (!AppendThisFile && (PUD.Disabled || !PUD.RemoteMD5Source)) {
    // No more than the file holds: a small file takes one read, not a
    // second one that meets its end (growth meanwhile fails the copy at its
    // end anyway).
    const int64_t First = Total > 0 ? std::min<int64_t>(UseBufSize, Total) : UseBufSize;
    InitialRead = ReadWithRetries(Src.get(), Buffer, 0, First, false, DatabaseSafeForThisFile);
    BufferContainsDestinationData = false;
    if (InitialRead < 0) {
      HandleInitialReadError(Result);
      return TAttemptEnd::Leave;
    }
  }

  if (AppendThisFile || (PUD.UsePartial && !PUD.Disabled) || !TempDestFile.empty()) {
    TheActualFileNameAtDest = Dest;
  } else {
    const int32_t R = HandleDestinationFile(Dst, false, false, false);
    if (R != 0) {
      Result = R;
      Src->Close();
      return TAttemptEnd::Leave;
    }
  }

  Checkpoint("DCopA8");
  if (!CreateOrAppendDest(true)) {
    Result = Dst->ErrorCode;
    if (Result == ERROR_WRITE_PROTECT) {
      bool Opened = false;
      for (;;) {
        Sink->SetAbortAfterError(false);
        if (IsMainThread) Sink->ErrorSound();
        if (Cfg->RunningUnattended ||
            !GetDecision(u"Das Medium ist schreibgeschützt. Bitte lösen Sie den Schreibschutz. "
                         u"Erneut versuchen?",
                         true, true, 0))
          break;
        if (CreateOrAppendDest(true)) {
          Opened = true;
          Result = 0;
          break;
        }
        Result = Dst->ErrorCode;
        if (Result != ERROR_WRITE_PROTECT) break;
      }
      if (!Opened) {
        Src->Close();
        Result = Dst->ErrorCode ? Dst->ErrorCode : ERROR_WRITE_PROTECT;
        Log(u"Schreibschutzfehler, Datei " + PathForDisplay(Dest) + u"\n  -  Letzte Meldung: " +
            ErrText(Result));
        if (Sink->AbortAfterError()) {
          Sink->NotifyRunAborting();
          Sink->MarkRunAborted();
        }
        ErrorWas = ewDestination;
        return TAttemptEnd::Leave;
      }
    } else {
      // Other copiers raise the same counter: this attempt counts its own.
      PrevFC = 0;
      int32_t Counter = 0;
      // Bounded: each answer other than "retry" or "new medium" ends it, and
      // without a user the answer is "skip".
      for (int Round = 0; Round < 100; ++Round) {
        FolderCreatedOK = Sink->MakePathExist(DestPath, Counter, WeAreCopyingL2R, false);
        if (FolderCreatedOK) break;
        FullChoice = ChoiceSkip;
        if (!Cfg->StartedInThread && !Cfg->TotallySilent && GetLastError() != 5)
          FullChoice = Choose(DestPath + u"\n" + LastErrorText() + u" " +
                                  u"Fehler beim Erstellen des Ordners. Das Laufwerk ist voll oder "
                                  u"gesperrt.",
                              ChoiceSkip);
        Sink->SetAbortAfterError(FullChoice == ChoiceAbortRun);
        if (FullChoice == ChoiceNewMedium) {
          ShowWarning(u"Bitte legen Sie jetzt die neue Disk ein.");
          Sink->NoteDestVolumeChanged();
          continue;
        }
        if (FullChoice != ChoiceRetry) break;
      }
      if (FolderCounter && Counter) std::atomic_ref<int32_t>(*FolderCounter).fetch_add(Counter);
      if (!CreateOrAppendDest(true)) {
        Result = Dst ? Dst->ErrorCode : GetLastError();
        if (Result == 0) Result = GetLastError() ? GetLastError() : ERROR_ACCESS_DENIED;
        Src->Close();
        const UnicodeString FolderMsg =
            u"Fehler beim Erstellen des Ordners. Das Laufwerk ist voll oder gesperrt.";
        if (!FolderCreatedOK)
          Log(FolderMsg + u"\n" + u"Fehler beim Erstellen" + u": " + PathForDisplay(DestPath) +
              u"\n  -  Letzte Meldung: " + ErrText(Result));
        Log(u"Fehler beim Erstellen" + UnicodeString(u": ") + PathForDisplay(Dest) + u" (" +
            ErrText(Result) + u")");
        DstError = true;
        StopRunAfterWritingError(u"A");
        if (!FolderCreatedOK) OurSpecialErrorReport = FolderMsg;
        if (OurLastErrorMsg.empty())
          OurLastErrorMsg =
              u"Fehler beim Erstellen: " + PathForDisplay(Dest) + u" (" + ErrText(Result) + u")";
        ErrorWas = ewDestination;
        return TAttemptEnd::Leave;
      }
      Result = 0;
    }
  }
  DestinationAffected = true;

  // Appending goes on from the end of the destination.
  if (!AppendThisFile) {
    AppendedFrom = 0;
  } else if (!TempDestFile.empty() && HasMangledMarker(ExtractFileNameAny(TempDestFile))) {
    int64_t End = Dst->GetSize();
    if (End < 0 || !TrustedAppendPoint(End) || End > Total || !Dst->Seek(End) || !Src->Seek(End)) {
      Result = Dst->ErrorCode ? Dst->ErrorCode : ERROR_ACCESS_DENIED;
      Log(u"Fehler beim Erstellen" + UnicodeString(u": ") + PathForDisplay(Dest) + u" (" +
          ErrText(Result) + u")");
      ErrorWas = ewDestination;
      CleanUpAfterAbort();
      return TAttemptEnd::Leave;
    }
    SetPosition(End);
    AppendedFrom = End;
  } else if (!PrepareAppend(Result)) {
    ErrorWas = ewDestination;
    CleanUpAfterAbort();
    return TAttemptEnd::Leave;
  } else if (!AppendThisFile) {
    // The old file is no start of the source: a whole copy beside it.
    Dst->Close();
    Src->Seek(0);
    return TAttemptEnd::NewAttempt;
  }

  if (IsMainThread && !InCopyThread())
    Sink->FileProgressStart(Total > UseBufSize, Total, FPosition, true);
  PositionRelatesToTotal = Total;
  if (AdjustingTimestampOnly) return TAttemptEnd::ToCompletion;

  WriteCombiner.reset();
  if (UseBufSize < IdealBufSize) WriteCombiner = std::make_unique<TWriteCombiner>(IdealBufSize);

  CreateWholeFileMD5 = false;
  if (Cfg->VerifyAfterCopy && FPosition == 0 && InitialRead > 0) StartWholeFileDigest();
  FirstWriteErrorAt = 0;
  FirstCloseErrorAt = 0;
  PrevStepWrote = false;
  return TAttemptEnd::Proceed;
}

// ---------------------------------------------------------------------------
// The transfer loop

int64_t TFileCopyClass::WriteAt(const void* Data, int64_t Count, int64_t Position) {
  if (Dst->TrackedPosition != Position && !Dst->Seek(Position)) return 0;
  const int32_t N = Dst->Write(Data, int32_t(Count));
  if (N > 0 && DstWrittenEnd >= 0) DstWrittenEnd = std::max(DstWrittenEnd, Position + N);
  return N < 0 ? 0 : N;
}

TAttemptEnd TFileCopyClass::TransferLoop(int64_t& Result) {
  Checkpoint("DCopT");
  if (PUD.CreateMD5Data && !PUD.Disabled && PUD.MD5SliceSize > 0) {
    InitialRead = 0;
    return SliceTransferLoop(Result);
  }
  int64_t WriteBehindFrom = FPosition;
  // Only a copy that is flushed before it takes its name (it replaces a
  // file, or its source goes next) gains from writing behind; a new file is
  // left to the run's one flush.
  const bool WriteBehindOn =
      !Cfg->BypassOSFileBuffering && (DestExists || Cfg->MoveFilesMode != mmCopy);
  // A plain local copy moves its data inside the kernel, without passing
  // through the buffer; any refusal goes back to reading and writing, which
  // then reports a real error itself.
  const bool PlainFiles = !Cfg->BypassOSFileBuffering && !WriteCombiner && !AppendThisFile &&
                          !(PUD.UsePartial && !PUD.Disabled) && IsPlainLocalFile(Src.get()) &&
                          IsPlainLocalFile(Dst.get()) && Src->isOpen() && Dst->isOpen();
  bool KernelCopy = PlainFiles;
  // The holes of a sparse source stay holes: only its data runs are written
  // into the new file, which gets its full length at the end. A part written
  // beyond FPosition by a failed attempt goes first, so that what is not
  // written reads as zeros.
  const bool KeepHoles = PlainFiles && !TempDestFile.empty();
  const int SrcFd = KeepHoles ? int(Src->Handle) : -1;
  // A source whose blocks hold all its bytes has no holes to look for (a
  // change of it since then fails the copy anyway).
  const bool ProbeHoles =
      KeepHoles && (SourceBlocksAtStart < 0 || SourceBlocksAtStart * 512 < SourceSizeAtStart);
  DstWrittenEnd = -1;
  const bool Untouched = DstUntouched && AnonymousInterim.Valid() && FPosition == 0;
  DstUntouched = false;
  if (KeepHoles) {
    // A file this copy has just created holds nothing yet.
    struct stat DSt {};
    if (Untouched) {
      DstWrittenEnd = 0;
    } else if (::fstat(int(Dst->Handle), &DSt) == 0) {
      if (DSt.st_size > FPosition && ::ftruncate(int(Dst->Handle), FPosition) != 0) {
        Dst->ErrorCode = WinErrorFromErrno(errno);
        return HandleWriteError(Result, 0);
      }
      DstWrittenEnd = std::min<int64_t>(DSt.st_size, FPosition);
    }
  }
  for (;;) {
    if (InitialRead < 1 && FPosition >= Total) break;
    Read = 0;
    if (Sink->AskAborting(true, true)) {
      Log(u"Benutzerabbruch bei Datei " + PathForDisplay(CurrentDestName()));
      if (GetLastError() != 0) Log(u"  -  Letzte Meldung: " + LastErrorText());
      CleanUpAfterAbort();
      Result = ResultCancelled;
      return TAttemptEnd::Leave;
    }
    UpdateTotalBytes(FPosition, Total, 0, !WriteCombiner || PrevStepWrote, false);
    PrevStepWrote = false;
    UseBufSize = BufSize;
    if (Cfg->BypassOSFileBuffering)
      UseBufSize = UseBufSize / NoBufferingBlockSize * NoBufferingBlockSize;

    bool CopiedInKernel = false;
    bool InitialChunk = false;
    if (ProbeHoles && InitialRead < 1) {
      const int64_t Data = NextData(SrcFd, FPosition, Total);
      if (Data > FPosition) {
        AddZerosToWholeFileDigest(Data - FPosition);
        FPosition = Data;
        continue;
      }
      UseBufSize = std::min<int64_t>(UseBufSize, NextHole(SrcFd, FPosition, Total) - FPosition);
    }
    if (InitialRead > 0) {
      Read = InitialRead;
      InitialRead = 0;
      InitialChunk = true;
    } else {
      if (KernelCopy) {
        loff_t In = FPosition, Out = FPosition;
        const ssize_t N =
            ::copy_file_range(int(Src->Handle), &In, int(Dst->Handle), &Out, size_t(UseBufSize), 0);
        CopiedInKernel = N >= 0;
        KernelCopy = CopiedInKernel;
        if (CopiedInKernel) Read = N;
      }
      if (!CopiedInKernel)
        Read = ReadWithRetries(Src.get(), Buffer, FPosition, UseBufSize, false,
                               DatabaseSafeForThisFile);
    }
    BufferContainsDestinationData = false;
    if (Read < 1) {
      HandleReadError(Result);
      return TAttemptEnd::Leave;
    }
    if (!CopiedInKernel) {
      AddToWholeFileDigest(Buffer, Read);
    } else if (CreateWholeFileMD5) {
      // The checksum reads the bytes just copied, still in the cache; without
      // them the verification reads the whole source itself.
      if (::pread(int(Src->Handle), Buffer, size_t(Read), FPosition) == Read)
        AddToWholeFileDigest(Buffer, Read);
      else
        CreateWholeFileMD5 = false;
    }

    bool WriteNow = !CopiedInKernel;
    if (CopiedInKernel) {
      Written = Read;
      if (DstWrittenEnd >= 0) DstWrittenEnd = std::max(DstWrittenEnd, FPosition + Read);
      FirstWriteErrorAt = 0;
      WriteSucceeded();
      if (WriteBehindOn) WriteBehind(int(Dst->Handle), WriteBehindFrom, FPosition + Read);
    } else if (WriteCombiner) {
      WriteCombiner->AddData(FPosition, Buffer, Read);
      WriteNow = WriteCombiner->DataSize() >= IdealBufSize || FPosition + Read >= Total;
    }
    if (WriteNow) {
      int64_t Requested;
      if (WriteCombiner) {
        Requested = WriteCombiner->DataSize();
        Written = WriteAt(WriteCombiner->DataBuffer(), Requested, WriteCombiner->DataPosition());
        WriteCombiner->Clear();
      } else if (ProbeHoles && InitialChunk) {
        // The first chunk was read before the runs were looked at: only its
        // data runs are written.
        Requested = Written = Read;
        for (int64_t At = FPosition, End = FPosition + Read; At < End;) {
          const int64_t From = NextData(SrcFd, At, End);
          if (From >= End) break;
          const int64_t To = NextHole(SrcFd, From, End);
          if (WriteAt(static_cast<const char*>(Buffer) + (From - FPosition), To - From, From) !=
              To - From) {
            Written = 0;
            break;
          }
          At = To;
        }
      } else {
        Requested = Read;
        Written = WriteAt(Buffer, Requested, FPosition);
      }
      PrevStepWrote = true;
      if (Cfg->BypassOSFileBuffering && Written > Requested) {
        // The system wrote whole blocks past the end: cut the file back
        // buffered.
        const int64_t End = FPosition + Read;
        if (Dst->Close()) {
          Dst->ExtraOpeningFlags &= ~FILE_FLAG_NO_BUFFERING;
          DoNotAskToRetry = true;
          bool Done = false;
          for (int Try = 0; Try < UnbufferedReopenTries && !Done; ++Try) {
            if (Try) Sleep(UnbufferedReopenPauseMs);
            if (!Dst->OpenForWriting()) continue;
            if (!Dst->Seek(End)) {
              Log(u"Error " + IntToStr(Dst->ErrorCode) + u" seeking in unbuffered file");
              break;
            }
            if (!Dst->Truncate()) {
              Log(u"Error " + IntToStr(Dst->ErrorCode) + u" truncating unbuffered file");
              break;
            }
            Done = true;
          }
          if (Done) {
            Written = Requested;
            DoNotAskToRetry = false;
          } else if (!Dst->isOpen()) {
            Log(u"Error " + IntToStr(Dst->ErrorCode) + u" reopening unbuffered file");
          }
        } else {
          Log(u"Error closing unbuffered file");
        }
      }
      if (Written != Requested) {
        // A retried write may leave the file at any length.
        DstWrittenEnd = -1;
        const TAttemptEnd E = HandleWriteError(Result, Requested);
        if (E != TAttemptEnd::ContinueTransfer) return E;
        WriteSucceeded();
        if (IsMainThread && !InCopyThread())
          Sink->CopyingFile(TheName, OrigUnmangledSourceName);
        else
          CurrentActivity = acCopying;
        continue;
      }
      FirstWriteErrorAt = 0;
      WriteSucceeded();
      if (WriteBehindOn) WriteBehind(int(Dst->Handle), WriteBehindFrom, FPosition + Read);
    }
    ReallyCopied = true;
    FPosition += Read;
    if (FPosition > Total) {
      for (int i = 0; i < 10; ++i)
        Sleep(100);
      Total = Src->GetSize();
      if (FPosition > Total) {
        Log(u"File size of " + PathForDisplay(Source) +
            u" has changed during copying. Current size is: " + IntToStr(Total) + u". However, " +
            IntToStr(FPosition) + u" Bytes have been copied. The copy may not be identical.");
        Total = FPosition;
        break;
      }
      Log(u"File size of " + PathForDisplay(Source) +
          u" has changed during copying. Current size is: " + IntToStr(Total) +
          u" (this is not an error).");
    }
  }
  // A hole at the end is length only.
  if (KeepHoles && DstWrittenEnd != FPosition && ::ftruncate(int(Dst->Handle), FPosition) != 0) {
    Dst->ErrorCode = WinErrorFromErrno(errno);
    return HandleWriteError(Result, 0);
  }
  if (WriteCombiner && WriteCombiner->GotData()) {
    const int64_t Requested = WriteCombiner->DataSize();
    Written = WriteAt(WriteCombiner->DataBuffer(), Requested, WriteCombiner->DataPosition());
    WriteCombiner->Clear();
    Read = 0;
    if (Written != Requested) return HandleWriteError(Result, Requested);
    WriteSucceeded();
  }

  return SourceUnchangedSinceStart(Result) ? TAttemptEnd::Proceed : TAttemptEnd::Leave;
}

bool TFileCopyClass::SourceUnchangedSinceStart(int64_t& Result) {
  // A source that changed while it was copied gives a copy that may match
  // no state the source ever had: the file fails and is copied again later.
  struct stat St {};
  const bool Stat = ::fstat(int(Src->Handle), &St) == 0;
  const int64_t MTimeNow = Stat ? int64_t(St.st_mtim.tv_sec) * 1000000000 + St.st_mtim.tv_nsec : -1;
  if (Stat && St.st_size == SourceSizeAtStart && MTimeNow == SourceMTimeAtStart &&
      FPosition == SourceSizeAtStart) {
    SourceStatAtEnd = St;
    SourceStatAtEndKnown = IsPlainLocalFile(Src.get());
    return true;
  }
  Log(u"File size of " + PathForDisplay(Source) +
      u" has changed during copying. Current size is: " +
      IntToStr(Stat ? int64_t(St.st_size) : -1) + u". However, " + IntToStr(FPosition) +
      u" Bytes have been copied. The copy may not be identical.");
  Log(u"File may be changing, skipping this file for now.");
  OurLastErrorMsg = u"File may be changing, skipping this file for now.";
  CleanUpAfterAbort();
  Result = ResultSourceChanging;
  SourceChanged = true;
  ErrorWas = ewSource;
  return false;
}

// ---------------------------------------------------------------------------
// Failed writes

TAttemptEnd TFileCopyClass::HandleWriteError(int64_t& Result, int64_t Requested) {
  (void)Requested;
  Result = Dst->ErrorCode ? Dst->ErrorCode : GetLastError();
  if (FirstWriteErrorAt == 0) FirstWriteErrorAt = Now();
  Log(TimeText() + u": " + u"Schreibfehler bei " + PathForDisplay(CurrentDestName()) + u"\n" +
      ErrText(Result));
  if (IsMainThread) Sink->ErrorSound();
  // Bounded: the reconnection wait only runs within WaitMinutes of the first
  // failure, and every other answer ends the loop.
  for (;;) {
    Dst->Close();
    SetLastError(0);
    FullChoice = ChoiceSkip;
    if (Cfg->TolerateDisconnections && !DoNotAskToRetry && !IsNonNetworkError(Result) &&
        (Now() - FirstWriteErrorAt) * 1440.0 <= Cfg->WaitMinutes) {
      FullChoice = ChoiceRetry;
      CurrentErrorCode = Result;
      CurrentActivity = acRetrying;
      Sink->RetryingFile(u"NEUVERSUCH (" + IntToStr(Result) + u": " + ErrText(Result) + u")", this);
      FullChoice = WaitOneRound() ? ChoiceRetry : ChoiceAbortRun;
    }
    if (FullChoice == ChoiceSkip && !Cfg->TotallySilent && !Sink->AskAborting(false, false) &&
        !Cfg->StartedInThread && !DoNotAskToRetry)
      FullChoice = Choose(PathForDisplay(CurrentDestName()) + u"\n" + ErrText(Result) + u" " +
                              u"Schreibfehler (vermutlich ist das Ziellaufwerk voll).",
                          ChoiceSkip);
    if (FullChoice == ChoiceNewMedium) {
      CleanUpAfterAbort();
      ShowWarning(u"Bitte legen Sie jetzt die neue Disk ein.");
      Sink->NoteDestVolumeChanged();
      int32_t Counter = 0;
      Sink->MakePathExist(DestPath, Counter, WeAreCopyingL2R, false);
      if (FolderCounter && Counter) std::atomic_ref<int32_t>(*FolderCounter).fetch_add(Counter);
      Src->Seek(0);
      AppendThisFile = false;
      return TAttemptEnd::NewAttempt;
    }
    Sink->SetAbortAfterError(FullChoice == ChoiceAbortRun);
    if (WriteCombiner) {
      // The combined steps were not written: a retry starts with them.
      if (WriteCombiner->GotData()) FPosition = WriteCombiner->DataPosition();
      WriteCombiner->Clear();
    }
    if (FullChoice == ChoiceRetry) {
      if (Dst->OpenForWriting()) {
        // Everything before FPosition was written completely.
        CurrentActivity = acFindingResumePoint;
        // The failed step is read again: a checksum that has it already
        // would not match; the verification reads the source instead.
        CreateWholeFileMD5 = false;
        Read = 0;
        Written = 0;
        Log(u"Neuanfang bei " + SizeText(FPosition, true) + u"\n" + TimeText() + u"-");
        return TAttemptEnd::ContinueTransfer;
      }
      if (Dst->ErrorCode == ERROR_FILE_NOT_FOUND && DirectoryExistsLong(DestPath))
        FullChoice = ChoiceSkip;
      else
        continue;
    }
    FullChoice = ChoiceSkip;
    break;
  }
  if (Result == 0) Result = Dst->ErrorCode;
  if (Result == 0) Result = ResultWriteGivenUp;
  if (!(Cfg->PartialFileUpdating && Cfg->UseRemoteMD5Service)) CleanUpAfterAbort();
  if (IsMainThread) Sink->NetworkErrorHappened(Result);
  Log(u"Schreibfehler bei " + PathForDisplay(Dest) + u"\n" + ErrText(Result) +
      u" - diese Datei wird übersprungen" + u"\n");
  if (StopRunAfterWritingError(u"B")) {
    OurSpecialErrorReport = u"ABGEBROCHEN WEGEN SCHREIBPROBLEMEN (Platte voll?)";
  } else {
    OurSpecialErrorReport = u"Schreibprobleme (voll?)";
  }
  ErrorWas = ewDestination;
  return TAttemptEnd::Leave;
}

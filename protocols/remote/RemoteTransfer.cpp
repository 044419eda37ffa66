// Whole-file transfers up and down: the attempt loop, resuming and the size
// check after each attempt.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "QVAnsiStringUtils.h"
#include "QVExceptionReport.h"
#include "QVGlobal.h"
#include "RemotePaths.h"
#include "RemoteTransferDriver.h"
#include "RemoteTraverserParts.h"
#include "SyncFileStuffUrls.h"
#include "SyncMangling.h"
#include "SysUtilsW.h"

using namespace remote_parts;
using namespace remote_transfer;

// ---- transfers ----

namespace remote_transfer {

int32_t TransferRetries() {
  return ReadRemoteConnectionSettings().Retries;
}

std::string PartName(const std::string& Path, int64_t Total, int32_t Number) {
  char Tail[16];
  snprintf(Tail, sizeof Tail, ".part%04d", Number);
  return Path + ".s" + std::to_string(Total) + Tail;
}

std::string WorkNameBeside(const std::string& Path, const char* Ext) {
  static std::atomic<uint64_t> Serial{0};
  // Seeded once a thread: a new engine a name was a cost a small file felt.
  thread_local std::mt19937_64 Rnd(std::random_device{}() ^ (++Serial << 20));
  char Tag[40];
  snprintf(Tag, sizeof Tag, ".~qv%016llx%s", static_cast<unsigned long long>(Rnd()), Ext);
  return RemoteJoin(RemoteParentOf(Path), Tag);
}

} // namespace remote_transfer

namespace {

// The resumable work name: the same file with the same size and time gets
// the same name in every run, so that a later run finds and continues it.
std::string ResumableNameOf(const std::string& Path, int64_t Size, TFileTime Time) {
  return Native(MangledSuffixText(FromNative(Path), Size, Time));
}

UnicodeString SizeText(int64_t N) {
  return IntToStr(N);
}

} // namespace

// ---- the window ----

TTransferWindow::TTransferWindow(TStream& Main, int64_t Start, int64_t Length, int64_t Filled)
    : FMain(Main), FStart(Start), FLength(Length), FFilled(Filled), FMainAt(-1) {}

bool TTransferWindow::Reach() {
  // Where the other stream stands is asked once; a stream that cannot seek
  // still tells its position.
  if (FMainAt < 0) FMainAt = FMain.Position();
  if (FMainAt == FStart + FPos) return true;
  if (FMain.Seek(FStart + FPos, soBeginning) != FStart + FPos) return false;
  FMainAt = FStart + FPos;
  return true;
}

int32_t TTransferWindow::Read(void* Buffer, int32_t Count) {
  int64_t N = Count;
  if (FLength >= 0) N = std::min<int64_t>(N, FLength - FPos);
  if (N <= 0 || FPos < 0 || !Reach()) return 0;
  const int32_t Got = FMain.Read(Buffer, int32_t(N));
  if (Got > 0) {
    FPos += Got;
    FMainAt += Got;
  }
  return std::max(Got, 0);
}

int32_t TTransferWindow::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0 || FPos < 0 || !Reach()) return 0;
  const int32_t Put = FMain.Write(Buffer, Count);
  if (Put > 0) {
    FPos += Put;
    FMainAt += Put;
    FFilled = std::max(FFilled, FPos);
  }
  return std::max(Put, 0);
}

int64_t TTransferWindow::Seek(int64_t Offset, TSeekOrigin Origin) {
  switch (Origin) {
  case soBeginning:
    FPos = Offset;
    break;
  case soCurrent:
    FPos += Offset;
    break;
  case soEnd:
    FPos = GetSize() + Offset;
    break;
  }
  return FPos;
}

int64_t TTransferWindow::GetSize() {
  return FLength >= 0 ? FLength : FFilled;
}

void TTransferWindow::SetSize(int64_t NewSize) {
  if (FLength >= 0 || NewSize >= FFilled) return;
  FFilled = std::max<int64_t>(NewSize, 0);
  try {
    if (FMain.Size() > FStart + FFilled) FMain.SetSize(FStart + FFilled);
  } catch (const std::exception&) {
    // A stream without a settable size keeps its bytes; only the count shrinks.
  }
  FMainAt = -1;
  if (FPos > FFilled) FPos = FFilled;
}

// ---- the driver ----

TRemoteTransfer::TRemoteTransfer(tQVFTPFolderTraverse& T, const TQVTransferOptions& O)
    : FT(T), FO(O), FA(T.Adapter()), FRetries(TransferRetries()) {}

void TRemoteTransfer::Log(const UnicodeString& Line) {
  ThreadLogLine(Line);
}

void TRemoteTransfer::CancelIfAborting() {
  if (FT.EnquireAborting()) throw EQVFTPCanceled(u"Operation abgebrochen");
}

void TRemoteTransfer::Wait(int32_t Ms) {
  for (int32_t Slept = 0; Slept < Ms; Slept += 100) {
    CancelIfAborting();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(100, Ms - Slept)));
  }
  CancelIfAborting();
}

int64_t TRemoteTransfer::RemoteSize(const std::string& Path) {
  try {
    // A name the adapter looks up alone costs no listing of its folder.
    if (const int64_t Named = FA.FTPSizeOfWrittenFile(AnsiString(Path)); Named >= 0) return Named;
    TQVFTPListItems Keep;
    const TQVFTPListItem* S = FT.Stat(Path, Keep);
    if (!S || IsFolder(*S)) return -1;
    return S->Size();
  } catch (const EQVFTPCanceled&) {
    throw;
  } catch (const std::exception& E) {
    Log(u" Size of " + Shown(Path) + u" unknown: " + UTF8Decode(E.what()));
    return -1;
  }
}

bool TRemoteTransfer::RetryNow(const std::exception& E, const std::string& Name, int64_t& Offset,
                               const std::function<int64_t()>& Have) {
  if (dynamic_cast<const EQVFTPCanceled*>(&E)) return false;
  CancelIfAborting();
  const TSideErrorKind Kind = SideErrorKindOf(E);
  // A server that refuses to continue a file: the next round sends it whole.
  if (Offset > 0 && Kind != TSideErrorKind::Retry && Kind != TSideErrorKind::Full &&
      Kind != TSideErrorKind::NotFound && FCanResume) {
    Log(u" Continuing " + Shown(Name) + u" was refused, sending it whole: " + UTF8Decode(E.what()));
    FCanResume = false;
    Offset = 0;
    ++FInnerRetries;
    return true;
  }
  if (Kind != TSideErrorKind::Retry) return false;
  try {
    FT.CheckConnection();
  } catch (const EQVFTPCanceled&) {
    throw;
  } catch (const std::exception& R) {
    Log(u" CalcCanRetryNow: Exception reconnecting: " + UTF8Decode(R.what()));
    return false;
  }
  const int64_t Reached = Offset + FT.ProgressWorkCount;
  if (FCanResume && Reached > Offset + ProgressResetsRetries && Reached > FBestProgress) {
    FBestProgress = Reached;
    FInnerRetries = 0;
    const int64_t H = Have();
    Offset = H > 0 && (FExpected < 0 || H < FExpected) ? H : 0;
    Log(u" CalcCanRetryNow Result: true");
    return true;
  }
  if (FInnerRetries < FRetries) {
    ++FInnerRetries;
    Wait(std::min(FInnerRetries, 10) * 1000);
    const int64_t H = FCanResume ? Have() : 0;
    Offset = H > 0 && (FExpected < 0 || H < FExpected) ? H : 0;
    Log(u" CalcCanRetryNow Result: true");
    return true;
  }
  Log(u" CalcCanRetryNow Result: false");
  return false;
}

void TRemoteTransfer::WrongSize(int64_t Size, int32_t Attempt) {
  const UnicodeString Sizes =
      u", dest size=" + IntToStr(Size) + u", src size=" + IntToStr(FExpected);
  const bool Big = Size > FExpected;
  if (Big)
    Log(u" Copied file too big on dest (" + SizeText(Size) + u">" + SizeText(FExpected) + u"): " +
        FShown);
  else
    Log(u"Übertragung unvollständig" + Sizes + u" " + FShown);
  if (Attempt >= FRetries)
    throw EQVFTPIncomplete((Big ? u"Übertragungsfehler" : u"Übertragung unvollständig") + Sizes);
  Log(Big ? u" Retrying because Übertragungsfehler" + Sizes : UnicodeString(u"Retrying."));
}

// ---- uploads ----

bool TRemoteTransfer::Put(TStream& Source, const std::string& Path, const UnicodeString& Shown) {
  FShown = Shown;
  CancelIfAborting();
  const int64_t Start = std::max<int64_t>(Source.Position(), 0);
  int64_t Total = -1;
  try {
    Total = Source.Size() - Start;
  } catch (const std::exception&) {
  }
  if (Total < 0) Total = FO.ExpectedSize;
  if (Total < 0)
    throw ESideError(TSideErrorKind::GiveUp, u"The size of the source of " + Shown + u" is unknown",
                     0);
  // A source shorter or longer than promised is not sent at all.
  if (FO.ExpectedSize >= 0 && Total != FO.ExpectedSize)
    throw ESideError(TSideErrorKind::Retry,
                     u"Source of " + Shown + u" holds " + IntToStr(Total) + u" bytes, not " +
                         IntToStr(FO.ExpectedSize),
                     0);
  // A server that refused a time earlier in this connection takes the
  // file all the same, as after a refused time below; one that never sets
  // times refuses a write that asks for one.
  if (FO.TargetTime && !FT.CanSetTimeStampForFiles(false, false)) {
    if (!FA.FTPTimestampRefusedLately())
      throw ESideError(TSideErrorKind::GiveUp, u"This side keeps its own times: " + Shown, 50);
    FKeepServerTime = true;
    Log(u" The server keeps its own time for " + Shown);
  }
  // Lists the folder: a missing or refused one fails here, before any write.
  TQVFTPListItems Keep;
  const TQVFTPListItem* Old = FO.DestKnownMissing ? nullptr : FT.Stat(Path, Keep);
  if (Old && IsFolder(*Old))
    throw ESideError(TSideErrorKind::GiveUp, u"A folder has this name: " + Shown, 267);
  if (Old && !FO.CanOverwrite)
    throw ESideError(TSideErrorKind::GiveUp, u"File exists: " + Shown, 80);
  // The name must be one the server can hold before any byte moves.
  FA.CheckName(Path);
  TTransferWindow Src(Source, Start, Total);
  if (const int64_t Part = PartSize(Total); Part > 0 && Total > Part) {
    if (FO.Slices) FO.Slices->NotUsed = u"the file goes in parts";
    PutParts(Src, Path, Total, Part);
    return false;
  }
  // A broken-off update left the old file under its interim name alone:
  // the update goes on there.
  TQVFTPListItems KeepInterim;
  const TQVFTPListItem* Base = Old;
  if (FO.Slices && FO.Slices->Continue && !Old) {
    Base = FT.Stat(SliceInterimName(Path, FO.Slices->BaseSize), KeepInterim);
    if (Base && IsFolder(*Base)) Base = nullptr;
  }
  if (FO.Slices && Old) FO.Slices->Continue = false;
  if (FO.Slices && !Base)
    FO.Slices->NotUsed = FO.Slices->Continue ? u"the interrupted update's interim file is gone"
                                             : u"the destination file is gone";
  PutWhole(Src, Path, Old != nullptr, Base);
  return true;
}

std::string TRemoteTransfer::SliceInterimName(const std::string& Path, int64_t BaseSize) {
  // Without the time part the name is never that of a resumable upload
  // (which always has one): a half-updated file is never continued as
  // the start of another.
  return Native(MangledSuffixText(FromNative(Path), BaseSize, 0));
}

std::string TRemoteTransfer::SliceInterim(const std::string& Path, const TQVFTPListItem& Old) {
  TQVSliceUpdate& U = *FO.Slices;
  U.Used = false;
  auto No = [&](const UnicodeString& Why) {
    U.NotUsed = Why;
    return std::string();
  };
  if (!FA.FTPCanUpdateSlices(false) && !(U.CheckWhole && FA.FTPCanWriteAtOffsets()))
    return No(u"this server cannot write single blocks");
  if (U.SliceSize <= 0 || U.BaseSize <= U.SliceSize)
    return No(u"the destination file is not larger than one block");
  if (FExpected < U.BaseSize && !FA.FTPCanUpdateSlices(true))
    return No(u"this server does not support making files smaller");
  const std::string Interim = SliceInterimName(Path, U.BaseSize);
  if (U.Continue) {
    // Its time is that of the last write; the update writes within the old
    // size and the new one only.
    if (Old.Size() < U.BaseSize || Old.Size() > std::max(U.BaseSize, FExpected))
      return No(u"the interrupted update's interim file is not as it left it (size " +
                IntToStr(Old.Size()) + u")");
    Log(u"Continuing the interrupted block level update of " + FShown + u" in " + Shown(Interim));
    U.Used = true;
    return Interim;
  }
  // The digests describe the file the copier saw: one changed since is
  // sent whole.
  const TFileTime Listed = FT.ServerTimeToUTC(TimeOf(Old), Old.TimeIsUtc(), Old.ListedTimeOfDay());
  if (Old.Size() != U.BaseSize || Listed != U.BaseTime)
    return No(u"the destination file size cannot be confirmed (size " + IntToStr(Old.Size()) +
              u", time " + IntToStr(int64_t(Listed)) + u")");
  if (!TryRename(Path, Interim))
    return No(u"renaming block level copy destination file to interim file name failed");
  U.Used = true;
  return Interim;
}

void TRemoteTransfer::PutWhole(TStream& Src, const std::string& Path, bool DestExists,
                               const TQVFTPListItem* Base) {
  // A server that said it has no room takes nothing as large in this run.
  if (!FT.NoSpaceLeft.empty() && (FT.NoSpaceLeftSize < 0 || Src.Size() >= FT.NoSpaceLeftSize))
    throw ESideError(TSideErrorKind::Full,
                     u"Not sent, no space left on the server (" + FT.NoSpaceLeft + u"): " + FShown,
                     112);
  FExpected = Src.Size();
  FCanResume = FA.FTPCanResume();
  FNameWasFree = !DestExists && !Base;
  // A block-level update works on the old file under an interim name: the
  // name holds the old file or the new one, never a mix, and what a broken
  // off update leaves is an unfinished copy for the next run.
  const std::string Interim = FO.Slices && Base ? SliceInterim(Path, *Base) : std::string();
  bool Partial = !Interim.empty();
  if (Partial) {
    DestExists = false;
    FCanResume = false;
  }
  const bool Resumable =
      !Partial && FO.AutoResume && FExpected > 0 && FileTimeHasTime(FO.TargetTime);
  const bool Verify = (FO.OpFlags & ofVerify) != 0;
  // A side whose writes replace a file whole or not at all takes the new
  // one under its name at once (a copy to verify first still goes aside);
  // a side that cannot rename always does, and must keep the old one until
  // the new one is stored (its adapter's promise).
  const bool Direct =
      !Partial && !Resumable && ((!Verify && FA.FTPWritesAtomically()) || !(FA.FTPCanRename() & 3));
  std::string Work = Partial     ? Interim
                     : Resumable ? ResumableNameOf(Path, FExpected, FO.TargetTime)
                     : Direct    ? Path
                                 : WorkNameBeside(Path, ".tmp");
  // The interim holds the old file, or parts of the new one: it is never
  // dropped, the next run copies over it; a direct write that failed left
  // the old file.
  bool Keep = Resumable || Partial || Direct;
  // A work file under a name of our own is noted before its first byte and
  // struck off once it has the final name or is gone: what a kill leaves is
  // known as ours by the next run, and nothing else is.
  std::string Noted;
  const auto Note = [&] {
    if (Work == Path || Work == Interim || Resumable) return;
    FT.NoteWorkBegun(Work);
    Noted = Work;
  };
  // On a failure: a work file that is not kept is removed, and its note
  // with it once it is gone.
  const auto Gone = [&] {
    if (Keep) return;
    if (Drop(Work) && !Noted.empty()) FT.NoteWorkEnded(Noted);
  };
  Note();
  const bool CheckSize = !(FO.OpFlags & ofNoSizeCheck) && !FT.SkipSizeCheck && !FT.VaxMode &&
                         !FT.FTPSettings.ASCIIMode && !(FT.FTPSettings.FTPFlags & 2097152) &&
                         FA.DoVerifyUploadedFileSizes();
  VersionConfirmed = false;
  bool TimeSetLater = false;
  try {
    bool Mismatched = false;
    for (;;) {
      FTransferOK = false;
      for (int32_t Attempt = 1; !FTransferOK && Attempt <= FRetries + 1; ++Attempt) {
        if (Attempt > 1)
          Log(u" Attempt " + IntToStr(Attempt) + u": upload to " + FShown + u" (" + Shown(Work) +
              u")");
        try {
          PutAttempt(Src, Work, Resumable, Partial);
        } catch (const EQVFTPCanceled&) {
          throw;
        } catch (const std::exception& E) {
          // Nothing written into the interim yet (a file the server lets be
          // renamed but not written): the old file takes its name back and
          // the new one goes up whole.
          // An interim a broken-off update had begun to write never takes
          // the name: it is left for the run to remove.
          if (!Partial || FO.Slices->SlicesWritten != 0 ||
              (!FO.Slices->Continue && !TryRename(Interim, Path)))
            throw;
          FO.Slices->NotUsed = u"the interim file cannot be written: " + UTF8Decode(E.what());
          Partial = Keep = false;
          DestExists = !FO.Slices->Continue;
          Work = WorkNameBeside(Path, ".tmp");
          Note();
          PutAttempt(Src, Work, false, false);
        }
        CancelIfAborting();
        FTransferOK = true;
        if (!CheckSize || FNeedsRename) break;
        // The size the server gave for the open file after the last write,
        // where the adapter asked; else a look at the name.
        int64_t Size = FA.PutAnswer.Known ? FA.PutAnswer.Size : RemoteSize(Work);
        CancelIfAborting();
        if (Size < 0) {
          Log(u" Uploaded file not found on destination, file size could not be verified. You "
              u"can turn off the verification on the second tab sheet of the Internet/FTP "
              u"dialog. " +
              FShown);
          FTransferOK = false;
          continue;
        }
        if (Size > FExpected) {
          if (Work != Interim && !Direct) Drop(Work);
          WrongSize(Size, Attempt);
          FTransferOK = false;
          continue;
        }
        for (int32_t Look = 0; Size < FExpected && Look < 2; ++Look) {
          Wait(250);
          if (Look == 1) {
            Log(u" Calling ReconnectWithRetries during dest size checking");
            FT.CheckConnection();
          }
          Wait(250);
          Size = RemoteSize(Work);
        }
        if (Size < FExpected) {
          WrongSize(Size, Attempt);
          FTransferOK = false;
        }
      }
      if (!FTransferOK) throw EQVFTPError(u"Übertragungsfehler");
      // An update on digests from elsewhere is proven whole before it takes
      // the name; one that is not goes up whole into the same interim.
      if (Partial && FO.Slices->CheckWhole &&
          !FO.Slices->CheckWhole(FromNative(Work.substr(Work.rfind('/') + 1)))) {
        Log(u" The block level update of " + FShown +
            u" did not check whole - copying the whole "
            u"file.");
        FO.Slices->NotUsed = u"the updated file does not have the source's checksum";
        FO.Slices->SlicesWritten = 0;
        Partial = false;
        FCanResume = false;
        FNeedsRename = false;
        continue;
      }
      if (!Verify) break;
      // The copy is compared before it takes the name: a copy that reads
      // back wrong never stands under it.
      if (Verified(Work, Src, FExpected)) break;
      if (Work != Interim && !Direct) Drop(Work);
      if ((FO.OpFlags & ofRetryOnVerifyFailure) && !Mismatched) {
        Log(u" Binary verification failed - retrying the copy.");
        Mismatched = true;
        FNeedsRename = false;
        FCanResume = false;
        // The slices kept did not hold what their digests said: the whole
        // file goes into the interim.
        if (Partial) FO.Slices->NotUsed = u"the blocks kept did not verify";
        Partial = false;
        continue;
      }
      Log(u" Binary verification failed.");
      throw EQVFTPError(u"Binary verification failed.");
    }
    // Set with the last writes already, where the adapter does so.
    const bool TimeSet = !Partial && !FNeedsRename && FA.PutAnswer.TimeSet;
    if (FO.TargetTime && !TimeSet && !FKeepServerTime) {
      // A server that only might set times keeps its own: the copy stands,
      // and the server's time is what the run reads back.
      const bool MustSet = FA.FTPCanSetTimestamp() >= cstProbably;
      UnicodeString Why;
      if (!FA.SetTimestampSaying(Work, FT.UTCToServerSetTime(FO.TargetTime),
                                 FT.UTCToServerSetTime(FO.TargetCreationTime), Why)) {
        if (MustSet)
          throw ESideError(TSideErrorKind::GiveUp,
                           u"The time of " + FShown + u" could not be set: " + Why, 0);
        Log(u" The server did not set the time of " + FShown + u": " + Why);
      } else {
        TimeSetLater = true;
      }
    }
    // Another user's file stored under the name since the listing is never
    // replaced: the copy is removed, the file fails, and the next run
    // decides again. Under a name that was free a rename that never
    // replaces needs no look first; otherwise the rename below may still
    // meet a file stored between the look and it.
    const int32_t Unless = !Direct && FNameWasFree && !FO.DestListed ? PlaceUnlessTaken(Work, Path)
                                                                     : int32_t(NoRenameUnlessTaken);
    if (Unless == NameTaken || (Unless == NoRenameUnlessTaken && !Direct && !StillAsListed(Path))) {
      Keep = false;
      throw ESideError(TSideErrorKind::GiveUp,
                       u"another file stands under the name than the one the run listed "
                       u"(written there since): it is not replaced",
                       0);
    }
    if (Unless == RenamedWorkStays) {
      // Another name of the placed file: the next run removes it as ours.
      Log(u" The work name " + Shown(Work) + u" of " + FShown + u" stays for the next run");
      Noted.clear();
    } else if (!Direct && Unless != Renamed) {
      RenameRetrying([&] { return RenameIntoPlace(Work, Path, DestExists); });
    }
  } catch (const EQVFTPCanceled&) {
    // A resumable work file stays for the next run to continue.
    Gone();
    throw;
  } catch (const ESideError& E) {
    if (E.Kind == TSideErrorKind::Full) {
      if (FT.NoSpaceLeft.empty()) {
        const UnicodeString& Why = E.Reply.empty() ? E.Message() : E.Reply;
        FT.NoSpaceLeft = Why.substr(0, Why.find_first_of(u"\r\n"));
        FT.NoSpaceLeftSize = FExpected;
      } else if (FT.NoSpaceLeftSize >= 0) {
        FT.NoSpaceLeftSize = FExpected < 0 ? -1 : std::min(FT.NoSpaceLeftSize, FExpected);
      }
    }
    Gone();
    throw;
  } catch (...) {
    Gone();
    throw;
  }
  if (!Noted.empty()) FT.NoteWorkEnded(Noted);
  // The server's own listing shows whether the name is the one sent; a
  // file the caller does not want checked (a request the server's side
  // takes away at once) is not looked for.
  if (FT.UseFTPLibrary <= 2 && !(FO.OpFlags & ofNoSizeCheck) && !FT.SkipSizeCheck && !FT.VaxMode)
    CheckStoredName(Path);
  if (FO.Slices) FO.Slices->Used = Partial;
  if (!Partial && !FNeedsRename && FO.TargetTime && FA.PutAnswer.TimeSet &&
      FA.PutAnswer.Size == FExpected)
    Placed = FA.PutAnswer;
  // Only for the very file the server answered for, under its name, with
  // no time set on it since.
  VersionConfirmed = Direct && !Partial && !TimeSetLater && FA.PutAnswer.VersionConfirmed;
  FT.SetLastUploadedFile(FromNative(Path));
}

void TRemoteTransfer::PutAttempt(TStream& Src, const std::string& Work, bool Resumable,
                                 bool Partial) {
  FT.SetLastFileTime(0);
  FT.LastFileSize = 0;
  FInnerRetries = 0;
  FBestProgress = -1;
  FNeedsRename = false;
  FT.AutoResumeHasBeenUsed = Resumable;
  FT.ActuallyResumed = false;
  FA.PutAnswer = TdmDozeRAR_Base::TPutAnswer();
  FA.PutMode = Partial ? -1 : FO.SourceMode;
  // The time goes with the data where the adapter sets it on the open file.
  const bool SendTime = !Partial && FO.TargetTime && FA.FTPPutSetsTimestamp();
  const TFileTime Time = SendTime ? FT.UTCToServerSetTime(FO.TargetTime) : 0;
  const TFileTime Created = SendTime ? FT.UTCToServerSetTime(FO.TargetCreationTime) : 0;
  int64_t Offset = 0;
  if (Resumable) {
    // A session of a run that broke off may still be writing: the size
    // counts once it stands still.
    int64_t Existing = RemoteSize(Work);
    for (int32_t Look = 0; Existing > 0 && Look < 20; ++Look) {
      Wait(250);
      const int64_t Again = RemoteSize(Work);
      if (Again == Existing) break;
      Existing = Again;
    }
    // Complete already: only the rename is due.
    if (Existing == FExpected) {
      FNeedsRename = true;
      return;
    }
    if (Existing > MinResumable && Existing < FExpected && FCanResume) Offset = Existing;
  }
  for (;;) {
    CancelIfAborting();
    const bool Sent = Round(
        Work, Offset,
        [&] {
          Src.Seek(Offset, soBeginning);
          if (Partial)
            FA.FTPPutSlices(&Src, Work, *FO.Slices);
          else
            FA.FTPPut(&Src, SendTime ? &Time : nullptr, SendTime ? &Created : nullptr, Work,
                      AnsiString(), FExpected, Offset, nullptr);
        },
        [&] { return RemoteSize(Work); });
    if (!Sent) continue;
    // The slices kept were not read; the adapter read every slice it wrote.
    if (Partial) {
      if (FO.Slices->Continue)
        Log(u" The interrupted update had written the changed blocks before " +
            SizeText(FO.Slices->ContinuedAt) + u" (" + FShown + u")");
      return;
    }
    // A source that runs short is not the server's fault: no retry helps.
    if (Src.Position() != FExpected)
      throw ESideError(TSideErrorKind::Retry,
                       u"Source of " + FShown + u" ended after " + IntToStr(Src.Position()) +
                           u" of " + IntToStr(FExpected) + u" bytes",
                       0);
    return;
  }
}

bool TRemoteTransfer::Round(const std::string& Name, int64_t& Offset,
                            const std::function<void()>& Move,
                            const std::function<int64_t()>& Have) {
  if (Offset > 0) {
    FT.ResumedFrom = Offset;
    FT.ActuallyResumed = true;
    Log(u"Resume ab " + SizeText(Offset) + u" (" + FShown + u")");
  }
  FT.ProgressAddtoWorkCount = FBase + Offset;
  FT.ProgressWorkCount = 0;
  FT.MaintainWorkCount = true;
  bool Moved = false;
  try {
    Move();
    Moved = true;
  } catch (const std::exception& E) {
    FT.MaintainWorkCount = false;
    FT.ProgressAddtoWorkCount = 0;
    if (!RetryNow(E, Name, Offset, Have)) throw;
  }
  FT.MaintainWorkCount = false;
  FT.ProgressAddtoWorkCount = 0;
  return Moved;
}

// ---- downloads ----

void TRemoteTransfer::Get(const std::string& Path, TStream& Dest, const UnicodeString& Shown) {
  FShown = Shown;
  CancelIfAborting();
  const std::string Name = RemoteNameOf(Path);
  if (Path == "/" || Name.empty())
    throw ESideError(TSideErrorKind::GiveUp, u"Not a file: " + Shown, 267);
  // Appending continues after what Dest holds; otherwise the bytes go from
  // its position on.
  const int64_t Start = FO.Append ? 0 : std::max<int64_t>(Dest.Position(), 0);
  const int64_t Held = FO.Append ? std::max<int64_t>(Dest.Size(), 0) : 0;
  TTransferWindow Out(Dest, Start, -1, Held);
  Out.Seek(Held, soBeginning);
  FCanResume = FA.FTPCanResume();
  if (FO.OpFlags & (ofDetectParts | ofFindParts)) {
    int64_t Total = 0;
    const std::string First = FindFirstPart(Path, Total);
    if (!First.empty()) {
      GetParts(First, Total, Out);
      return;
    }
  }
  GetWhole(Path, Out, FO.ExpectedSize);
}

void TRemoteTransfer::GetWhole(const std::string& Path, TTransferWindow& Out, int64_t Expected,
                               bool Retried) {
  FExpected = Expected;
  // A side whose listed sizes may be rounded checks each download against
  // the length its server sends.
  const bool CheckSize = !(FO.OpFlags & ofNoSizeCheck) && !FT.SkipSizeCheck && !FT.VaxMode &&
                         !FT.FTPSettings.ASCIIMode && !(FA.FTPAdditionalFeatures() & 2);
  FTransferOK = false;
  for (int32_t Attempt = 1; !FTransferOK && Attempt <= FRetries + 1; ++Attempt) {
    if (Attempt > 1) Log(u" Attempt " + IntToStr(Attempt) + u": download of " + FShown);
    GetAttempt(Path, Out);
    CancelIfAborting();
    FTransferOK = true;
    if (!CheckSize || Expected < 0) break;
    const int64_t Size = Out.Size();
    if (Size == Expected) break;
    // Too big: the next attempt starts from the beginning.
    if (Size > Expected) Out.SetSize(0);
    if (Size > Expected && Out.Size() != 0) Attempt = FRetries;
    WrongSize(Size, Attempt);
    FTransferOK = false;
  }
  if (!FTransferOK) throw EQVFTPError(u"Übertragungsfehler");
  if (!(FO.OpFlags & ofVerify)) return;
  // The bytes written are read back through the destination: a
  // destination that cannot be read back cannot be verified.
  TTransferWindow Written(Out, 0, Out.Size());
  if (Verified(Path, Written, Out.Size())) return;
  if ((FO.OpFlags & ofRetryOnVerifyFailure) && !Retried) {
    Log(u" Binary verification failed - retrying the copy.");
    Out.SetSize(0);
    if (Out.Size() == 0) return GetWhole(Path, Out, Expected, true);
  }
  Log(u" Binary verification failed.");
  throw EQVFTPError(u"Binary verification failed.");
}

void TRemoteTransfer::GetAttempt(const std::string& Path, TTransferWindow& Out) {
  FInnerRetries = 0;
  FBestProgress = -1;
  // What the destination already holds is continued where the server can.
  int64_t Offset = FCanResume ? Out.Size() : 0;
  if (FExpected >= 0 && Offset >= FExpected) Offset = 0;
  for (;;) {
    CancelIfAborting();
    if (Offset == 0) {
      Out.SetSize(0);
      if (Out.Size() != 0)
        throw ESideError(TSideErrorKind::GiveUp,
                         u"The destination of " + FShown + u" cannot start again", 0);
    }
    if (Round(
            Path, Offset, [&] { FA.FTPGet(Path, &Out, Offset > 0); }, [&] { return Out.Size(); }))
      return;
  }
}

// ---- entry points ----

void tQVFTPFolderTraverse::QVGet(const UnicodeString& Source, TStream& Dest,
                                 const TQVTransferOptions& O) {
  // Names in messages never show a log-in.
  const UnicodeString Shown = StripLoginFromPath(Source, false);
  RaiseIfMultiThreaded(u"GetOrPut(" + Shown + u")");
  if (TravAborted) throw EQVFTPCanceled(u"Operation abgebrochen");
  const std::string P = ServerPath(Source);
  if (P == "/" || Source.empty() || Source.back() == u'/')
    throw ESideError(TSideErrorKind::GiveUp, u"Not a file: " + Shown, 267);
  TransferScope Scope(*this, O.Progress);
  FSendingData = false;
  TRemoteTransfer(*this, O).Get(P, Dest, Shown);
  if (!O.SourceTime && !O.FoundSourceMode) return;
  // One query of the server answers both.
  Adapter().QueriedMode = -1;
  const TFileTime T = QueriedFileTime(P);
  if (O.SourceTime) *O.SourceTime = T;
  if (O.FoundSourceMode) *O.FoundSourceMode = Adapter().QueriedMode;
}

TFileTime tQVFTPFolderTraverse::QueriedFileTime(const std::string& P) {
  TdmDozeRAR_Base& A = Adapter();
  if (!A.FTPCanGetSizeAndTimestampAndDirAttr()) return 0;
  try {
    const TDateTime D = A.FTPTimestampOfFile(P);
    if (D != 0)
      return ServerTimeToUTC(RemoteDateTimeToFileTime(D), A.QueriedTimeIsUtc, A.QueriedTimeOfDay);
  } catch (const ESideError&) {
  }
  return 0;
}

void tQVFTPFolderTraverse::QVPut(TStream& Source, const UnicodeString& Dest,
                                 const TQVTransferOptions& O) {
  const UnicodeString Shown = StripLoginFromPath(Dest, false);
  RaiseIfMultiThreaded(u"GetOrPut(" + Shown + u")");
  if (TravAborted) throw EQVFTPCanceled(u"Operation abgebrochen");
  if (O.Append && !O.AutoResume)
    throw ESideError(TSideErrorKind::GiveUp,
                     u"An upload continues only a work file of its own: " + Shown, 50);
  const std::string P = ServerPath(Dest);
  if (P == "/") throw ESideError(TSideErrorKind::GiveUp, u"Not a file: " + Shown, 267);
  FLastPutKnown = false;
  FLastPutExact = false;
  FLastPutConfirmed = false;
  TransferScope Scope(*this, O.Progress);
  FSendingData = true;
  // The parts of a split file each have their own time: the whole has none.
  TRemoteTransfer Transfer(*this, O);
  if (!Transfer.Put(Source, P, Shown) || !O.NeedEffectiveDestStamp) return;
  FLastPutConfirmed = Transfer.VersionConfirmed;
  // The time the server kept, as it answered after setting it: renaming
  // the file into place leaves its time as it was.
  if (const TdmDozeRAR_Base::TPutAnswer& A = Transfer.Placed; A.Known) {
    FLastPutTime = ServerTimeToUTC(RemoteDateTimeToFileTime(A.Time), A.TimeIsUtc, true);
    FLastPutSize = A.Size;
    FLastPutKnown = true;
    FLastPutExact = A.Time != 0;
    return;
  }
  TQVFTPListItems Keep;
  const TQVFTPListItem* New = Stat(P, Keep);
  if (!New) throw ESideError(TSideErrorKind::Retry, u"Not found after the upload: " + Shown, 2);
  FLastPutTime = ServerTimeToUTC(TimeOf(*New), New->TimeIsUtc(),
                                 Adapter().FTPReportsSeconds() || New->ListedTimeOfDay());
  FLastPutExact = Adapter().FTPReportsSeconds();
  // A listing without seconds: the record takes the server's own time to
  // the second where it tells one, for later runs to compare with.
  TDateTime Exact = 0;
  if (!FLastPutExact && Adapter().FTPExactTimeOfFile(AnsiString(P), Exact) && Exact > 0) {
    FLastPutTime = ServerTimeToUTC(RemoteDateTimeToFileTime(Exact), true, true);
    FLastPutExact = true;
    // Another answer than the one confirmed.
    FLastPutConfirmed = false;
  }
  FLastPutSize = New->Size();
  FLastPutKnown = true;
}

int64_t tQVFTPFolderTraverse::QVGetRange(const UnicodeString& Source, int64_t Offset,
                                         int64_t Length, TStream& Dest, TFileTime* SourceTime) {
  const UnicodeString Shown = StripLoginFromPath(Source, false);
  RaiseIfMultiThreaded(u"GetRange(" + Shown + u")");
  if (TravAborted) throw EQVFTPCanceled(u"Operation abgebrochen");
  if (!CanReadRanges())
    throw ESideError(TSideErrorKind::GiveUp, u"This side cannot read a piece of a file: " + Shown,
                     50);
  const std::string P = ServerPath(Source);
  if (P == "/" || Source.empty() || Source.back() == u'/')
    throw ESideError(TSideErrorKind::GiveUp, u"Not a file: " + Shown, 267);
  if (Offset < 0 || Length < 0)
    throw ESideError(TSideErrorKind::GiveUp, u"No such piece of " + Shown, 87);
  TransferScope Scope(*this, nullptr);
  FSendingData = false;
  const int64_t Got = Adapter().FTPGetRange(P, Offset, Length, &Dest);
  if (SourceTime) *SourceTime = QueriedFileTime(P);
  return Got;
}

void tQVFTPFolderTraverse::DownloadFile(const UnicodeString& FromName,
                                        const UnicodeString& ToName) {
  try {
    TFileStream Local(ToName, fmCreate);
    QVGet(FromName, Local, TQVTransferOptions());
  } catch (...) {
    DeleteFileLong(ToName);
    throw;
  }
}

// Small new files of an upload window: the checks an upload makes before
// its first byte, made as each is queued; then the window on the adapter,
// and each file's work note struck off once it is placed or gone.
#include <memory>
#include <vector>

#include "QVGlobal.h"
#include "RemotePaths.h"
#include "RemoteTransferDriver.h"
#include "RemoteTraverserParts.h"
#include "SyncFileStuffUrls.h"

using namespace remote_parts;
using namespace remote_transfer;

bool TRemoteTransfer::QueueForWindow(int64_t Size, const std::string& Path,
                                     const UnicodeString& Shown, std::string& Work,
                                     bool& Replaces) {
  FShown = Shown;
  CancelIfAborting();
  if (FO.ExpectedSize >= 0 && Size != FO.ExpectedSize)
    throw ESideError(TSideErrorKind::Retry,
                     u"Source of " + Shown + u" holds " + IntToStr(Size) + u" bytes, not " +
                         IntToStr(FO.ExpectedSize),
                     0);
  // Only a whole new file under a work name, its time and bits set on the
  // open file and its size checked there; anything else goes by Put.
  if (FO.Slices || FO.AutoResume || FO.Append || (FO.OpFlags & (ofVerify | ofNoSizeCheck)) ||
      FO.NeedEffectiveDestStamp || FT.SkipSizeCheck || FT.VaxMode || FT.FTPSettings.ASCIIMode ||
      (FT.FTPSettings.FTPFlags & 2097152) || FT.UseFTPLibrary <= 2 || !FT.NoSpaceLeft.empty())
    return false;
  if (FO.TargetTime && (!FT.CanSetTimeStampForFiles(false, false) || !FA.FTPPutSetsTimestamp()))
    return false;
  if (!FA.DoVerifyUploadedFileSizes() || FA.FTPWritesAtomically() || !(FA.FTPCanRename() & 3))
    return false;
  if (const int64_t Part = PartSize(Size); Part > 0 && Size > Part) return false;
  // Lists the folder as Put does: a missing or refused one fails here.
  TQVFTPListItems Keep;
  const TQVFTPListItem* Old = FO.DestKnownMissing ? nullptr : FT.Stat(Path, Keep);
  if (Old && (IsFolder(*Old) || !FO.CanOverwrite)) return false;
  FA.CheckName(Path);
  FExpected = Size;
  Replaces = Old != nullptr;
  FNameWasFree = !Replaces;
  Work = WorkNameBeside(Path, ".tmp");
  return true;
}

void TRemoteTransfer::PlaceWindowed(const std::string& Work, const std::string& Path) {
  bool DestExists = true;
  try {
    if (!StillAsListed(Path))
      throw ESideError(TSideErrorKind::GiveUp,
                       u"another file stands under the name than the one the run listed "
                       u"(written there since): it is not replaced",
                       0);
    RenameRetrying([&] { return RenameIntoPlace(Work, Path, DestExists); });
  } catch (...) {
    if (Drop(Work)) FT.NoteWorkEnded(Work);
    throw;
  }
  WindowEnded(Work, Path, true, true);
}

std::exception_ptr TRemoteTransfer::WindowRefusal(const TdmDozeRAR_Base::TPutWindowFile& F) {
  try {
    std::rethrow_exception(F.Error);
  } catch (const ESideError& E) {
    if (F.TimeRefused)
      return std::make_exception_ptr(
          ESideError(TSideErrorKind::GiveUp,
                     u"The time of " + FShown + u" could not be set: " + E.Message(), 0));
    if (!F.RenameRefused) return F.Error;
    // The rename never replaces: a file there now is another user's.
    try {
      if (!StillAsListed(F.Final))
        return std::make_exception_ptr(
            ESideError(TSideErrorKind::GiveUp,
                       u"another file stands under the name than the one the run listed "
                       u"(written there since): it is not replaced",
                       0));
    } catch (const std::exception&) {
    }
    return std::make_exception_ptr(
        ESideError(E.Kind, u"Übertragungsfehler: " + E.Message(), E.Code, E.Reply));
  } catch (...) {
  }
  return F.Error;
}

void TRemoteTransfer::WindowEnded(const std::string& Work, const std::string& Path, bool Placed,
                                  bool WorkGone, std::vector<std::string>* Ends) {
  // A work file whose fate is unknown keeps its note for the next run.
  if (Placed || WorkGone) {
    if (Ends)
      Ends->push_back(Work);
    else
      FT.NoteWorkEnded(Work);
  }
  if (Placed) FT.SetLastUploadedFile(FromNative(Path));
}

namespace {

class TWindowPut : public tQVFolderTraverse::TQueuedPut {
public:
  TWindowPut(tQVFTPFolderTraverse& T, const UnicodeString& ADest, const TQVTransferOptions& O)
      : Transfer(T, O), Dest(ADest), Options(O) {}
  TRemoteTransfer Transfer;
  UnicodeString Dest;
  TQVTransferOptions Options;
  std::string Path, Work;
  bool Replaces = false;
  TFileTime Time = 0;
  int32_t Mode = -1;
};

} // namespace

size_t tQVFTPFolderTraverse::PutWindowSize() {
  return Adapter().FTPPutWindowSize();
}

int64_t tQVFTPFolderTraverse::PutWindowLargest() {
  return Adapter().FTPPutWindowLargest();
}

std::unique_ptr<tQVFolderTraverse::TQueuedPut>
tQVFTPFolderTraverse::QVPutQueued(std::string Data, const UnicodeString& Dest,
                                  const TQVTransferOptions& O) {
  const UnicodeString Shown = StripLoginFromPath(Dest, false);
  RaiseIfMultiThreaded(u"GetOrPut(" + Shown + u")");
  if (TravAborted) throw EQVFTPCanceled(u"Operation abgebrochen");
  if (PutWindowSize() == 0 || int64_t(Data.size()) > PutWindowLargest()) return nullptr;
  const std::string P = ServerPath(Dest);
  if (P == "/") throw ESideError(TSideErrorKind::GiveUp, u"Not a file: " + Shown, 267);
  auto Q = std::make_unique<TWindowPut>(*this, Dest, O);
  if (!Q->Transfer.QueueForWindow(int64_t(Data.size()), P, Shown, Q->Work, Q->Replaces))
    return nullptr;
  Q->Path = P;
  Q->Data = std::move(Data);
  Q->Time = O.TargetTime ? UTCToServerSetTime(O.TargetTime) : 0;
  Q->Mode = O.SourceMode;
  return Q;
}

void tQVFTPFolderTraverse::QVPutWindow(const std::vector<TQueuedPut*>& Files) {
  std::vector<TWindowPut*> Mine;
  std::vector<TdmDozeRAR_Base::TPutWindowFile> W;
  for (TQueuedPut* F : Files) {
    auto* Q = dynamic_cast<TWindowPut*>(F);
    if (!Q) continue;
    Mine.push_back(Q);
    TdmDozeRAR_Base::TPutWindowFile& A = W.emplace_back();
    A.Work = Q->Work;
    A.Final = Q->Path;
    A.Data = Q->Data.data();
    A.Size = Q->Data.size();
    A.Time = Q->Time;
    A.Mode = Q->Mode;
    // A file that replaces another is put in place as an upload's own is.
    A.KeepWork = Q->Replaces;
  }
  std::exception_ptr Whole;
  bool Begun = false;
  try {
    // Stopped before the window, or its notes not written: no work file
    // was made.
    const auto NoWork = [&] {
      for (TdmDozeRAR_Base::TPutWindowFile& A : W)
        A.WorkGone = true;
    };
    if (TravAborted) {
      NoWork();
      throw EQVFTPCanceled(u"Operation abgebrochen");
    }
    std::vector<std::string> Works;
    for (const TWindowPut* Q : Mine)
      Works.push_back(Q->Work);
    try {
      NoteWorkBegun(Works);
    } catch (...) {
      NoWork();
      throw;
    }
    Begun = true;
    TransferScope Scope(*this, nullptr);
    FSendingData = true;
    Adapter().FTPPutWindow(W);
  } catch (...) {
    Whole = std::current_exception();
  }
  // A connection lost under the window: the files it did not place go one
  // at a time as QVPut sends them, with its retries on a new connection
  // (a server that refused a file before it went may not have meant it).
  // A file whose rename was under way is looked up first: its work name
  // still there, the rename was not done (the work file goes); gone, the
  // file stands under its name when its size is there.
  const auto Resend = [&](TWindowPut& Q, const TdmDozeRAR_Base::TPutWindowFile& A) {
    bool WorkGone = A.WorkGone;
    if (A.RenameUnknown) {
      TQVFTPListItems Keep;
      if (Adapter().FTPStatOneEntry(AnsiString(Q.Work), *Keep.Add()) == 0) {
        TQVFTPListItems Final;
        TQVFTPListItem& F = *Final.Add();
        Q.Transfer.WindowEnded(Q.Work, Q.Path, false, true);
        if (Adapter().FTPStatOneEntry(AnsiString(Q.Path), F) > 0 && !IsFolder(F) &&
            F.Size() == int64_t(Q.Data.size())) {
          Q.Transfer.WindowEnded(Q.Work, Q.Path, true, true);
          return;
        }
        if (Adapter().FTPStatOneEntry(AnsiString(Q.Path), F) != 0)
          throw ESideError(TSideErrorKind::GiveUp,
                           u"another file stands under the name than the one the run listed "
                           u"(written there since): it is not replaced",
                           0);
      } else {
        Adapter().FTPDelete(AnsiString(Q.Work));
        WorkGone = true;
      }
    }
    Q.Transfer.WindowEnded(Q.Work, Q.Path, false, WorkGone);
    TMemoryStream Data;
    Data.WriteBuffer(Q.Data.data(), int32_t(Q.Data.size()));
    Data.SetPosition(0);
    QVPut(Data, Q.Dest, Q.Options);
  };
  bool Lost = false;
  try {
    if (Whole) std::rethrow_exception(Whole);
  } catch (const ESideError& E) {
    Lost = E.Kind == TSideErrorKind::Retry;
  } catch (...) {
  }
  // The notes of the files the window is done with, struck off together.
  std::vector<std::string> Ends;
  for (size_t I = 0; I < Mine.size(); ++I) {
    TWindowPut& Q = *Mine[I];
    const TdmDozeRAR_Base::TPutWindowFile& A = W[I];
    if (A.Written) {
      try {
        Q.Transfer.PlaceWindowed(Q.Work, Q.Path);
        Q.Placed = true;
      } catch (...) {
        Q.Error = std::current_exception();
      }
      continue;
    }
    if (Lost && !A.Placed && !TravAborted) {
      try {
        Resend(Q, A);
        Q.Placed = true;
        Q.Error = nullptr;
      } catch (...) {
        Q.Placed = false;
        Q.Error = std::current_exception();
      }
      continue;
    }
    Q.Placed = A.Placed;
    Q.Error = A.Placed  ? nullptr
              : A.Error ? Q.Transfer.WindowRefusal(A)
              : Whole   ? Whole
                        : std::make_exception_ptr(ESideError(
                              TSideErrorKind::GiveUp,
                              u"Not placed: " + StripLoginFromPath(FromNative(Q.Path), false), 0));
    Q.Transfer.WindowEnded(Q.Work, Q.Path, A.Placed, A.WorkGone, &Ends);
  }
  // Nothing noted as begun has nothing to strike off.
  if (Begun) NoteWorkEnded(Ends);
}

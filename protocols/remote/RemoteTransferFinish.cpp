// Finishing a transfer: comparing the copy with its source and renaming
// the work file into place.
#include <algorithm>
#include <vector>

#include "QVAnsiStringUtils.h"
#include "QVMD5Utils.h"
#include "RemotePaths.h"
#include "RemoteTransferDriver.h"
#include "RemoteTraverserParts.h"

using namespace remote_parts;
using namespace remote_transfer;

// ---- transfers ----

namespace {

// Takes a download and compares it with the bytes of Local as they come.
class TCompareSink : public TStream {
public:
  explicit TCompareSink(TStream& Local) : FLocal(Local) {}
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* Buffer, int32_t Count) override {
    if (Count <= 0) return 0;
    if (!FDiffers && !FUnreadable) {
      FBuf.resize(size_t(Count));
      int32_t Got = 0;
      while (Got < Count) {
        const int32_t N = FLocal.Read(FBuf.data() + Got, Count - Got);
        if (N <= 0) break;
        Got += N;
      }
      if (Got < Count && FLocal.Position() < FLocal.Size()) FUnreadable = true;
      if (Got < Count || memcmp(FBuf.data(), Buffer, size_t(Count)) != 0) FDiffers = true;
    }
    FCount += Count;
    return Count;
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    if (Origin == soBeginning && Offset == 0 && FCount == 0) return 0;
    return Offset == 0 && Origin != soBeginning ? FCount : -1;
  }
  int64_t GetSize() override { return FCount; }
  bool FDiffers = false, FUnreadable = false;
  int64_t FCount = 0;

private:
  TStream& FLocal;
  std::vector<char> FBuf;
};

} // namespace

int64_t TRemoteTransfer::Compare(const std::string& Path, TStream& Local, int64_t Size) {
  // The comparison fills the last twentieth of the progress.
  auto Outer = FT.FProgress;
  const int64_t Base = FBase;
  struct TRestore {
    tQVFTPFolderTraverse& T;
    std::function<bool(int64_t)> P;
    ~TRestore() { T.FProgress = std::move(P); }
  } Restore{FT, Outer};
  if (Outer)
    FT.FProgress = [Outer, Base, Size](int64_t Done) {
      const int64_t D = Done - Base;
      return Outer(Base + (Size > 0 ? Size * 19 / 20 + std::min(D, Size) / 20 : 0));
    };
  const bool Sending = FT.FSendingData;
  FT.FSendingData = false;
  struct TSending {
    tQVFTPFolderTraverse& T;
    bool V;
    ~TSending() { T.FSendingData = V; }
  } KeepSending{FT, Sending};
  Local.Seek(0, soBeginning);
  bool Asked = false;
  try {
    if (FA.CanGetMD5()) {
      const TMD5 Remote = FA.GetMD5(Path);
      Asked = true;
      TMD5Context Ctx;
      MD5Init(Ctx);
      std::vector<char> Buf(1 << 20);
      int64_t Read = 0;
      for (int32_t N; (N = Local.Read(Buf.data(), int32_t(Buf.size()))) > 0;) {
        CancelIfAborting();
        MD5UpdateBuffered(Ctx, Buf.data(), uint32_t(N));
        Read += N;
      }
      if (Read != Size) throw EQVFTPError(u"The copy of " + FShown + u" cannot be read back");
      TMD5Digest D;
      MD5Final(D, Ctx);
      return TMD5(D.begin(), D.end()) == Remote ? Identical : Differs;
    }
  } catch (const EQVFTPCanceled&) {
    return Cancelled;
  } catch (const std::exception& E) {
    if (Asked) throw;
    // A checksum the server does not give: the copy is read back instead.
    Log(u" No checksum of " + Shown(Path) + u": " + UTF8Decode(E.what()));
    Local.Seek(0, soBeginning);
  }
  TCompareSink Sink(Local);
  try {
    FT.ProgressAddtoWorkCount = FBase;
    FA.FTPGet(Path, &Sink, false);
    FT.ProgressAddtoWorkCount = 0;
  } catch (const EQVFTPCanceled&) {
    FT.ProgressAddtoWorkCount = 0;
    return Cancelled;
  } catch (...) {
    FT.ProgressAddtoWorkCount = 0;
    throw;
  }
  if (FT.EnquireAborting()) return Cancelled;
  if (Sink.FUnreadable) throw EQVFTPError(u"The copy of " + FShown + u" cannot be read back");
  return Sink.FDiffers || Sink.FCount != Size ? Differs : Identical;
}

bool TRemoteTransfer::Verified(const std::string& Path, TStream& Local, int64_t Size) {
  int64_t R = Identical;
  try {
    R = Compare(Path, Local, Size);
  } catch (const EQVFTPCanceled&) {
    throw;
  } catch (const std::exception& E) {
    Log(u" Binary verification failed: " + UTF8Decode(E.what()));
    throw EQVFTPError(u"Binary verification failed: " + UTF8Decode(E.what()));
  }
  // A comparison stopped midway proves nothing: the copy is not taken.
  if (R == Cancelled) {
    Log(u" Binary verification canceled - the unverified copy is not taken: " + FShown);
    throw EQVFTPCanceled(u"Operation abgebrochen");
  }
  return R == Identical;
}

bool TRemoteTransfer::Drop(const std::string& Work) {
  try {
    FA.FTPDelete(Work);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TRemoteTransfer::TryRename(const std::string& From, const std::string& To) {
  try {
    FA.FTPRename(From, To, nullptr, nullptr);
    return true;
  } catch (const EQVFTPCanceled&) {
    throw;
  } catch (const std::exception& E) {
    Log(u"Renaming failed: " + Shown(From) + u" to " + Shown(To) + u": " + UTF8Decode(E.what()));
    FRenameError = std::current_exception();
    return false;
  }
}

void TRemoteTransfer::RaiseRenameFailure() {
  // The caller acts on the kind (a lock held elsewhere is worth a retry).
  try {
    if (FRenameError) std::rethrow_exception(FRenameError);
  } catch (const ESideError& E) {
    throw ESideError(E.Kind, u"Übertragungsfehler: " + E.Message(), E.Code, E.Reply);
  } catch (...) {
  }
  throw EQVFTPError(u"Übertragungsfehler");
}

bool TRemoteTransfer::RenameRefusalMayPass() const {
  try {
    if (FRenameError) std::rethrow_exception(FRenameError);
  } catch (const EQVFTPError& E) {
    return SideErrorKindOf(E) == TSideErrorKind::Retry;
  } catch (...) {
  }
  return true;
}

void TRemoteTransfer::RenameRetrying(const std::function<bool()>& Attempt) {
  bool Placed = false;
  for (int32_t Try = 0; !Placed && Try <= FRetries; ++Try) {
    FRenameError = nullptr;
    Placed = Attempt();
    // A refusal that cannot change ends the transfer with its reason.
    if (!Placed && !RenameRefusalMayPass()) break;
    if (!Placed && Try < FRetries) {
      Wait((Try + 1) * 1000);
      Log(u" Retrying to rename the destination file");
    }
  }
  if (!Placed) RaiseRenameFailure();
}

int32_t TRemoteTransfer::PlaceUnlessTaken(const std::string& Work, const std::string& Path) {
  int32_t Answer = NoRenameUnlessTaken;
  RenameRetrying([&] {
    try {
      Answer = FA.FTPRenameUnlessTaken(Work, Path);
      return true;
    } catch (const EQVFTPCanceled&) {
      throw;
    } catch (const std::exception& E) {
      Log(u"Renaming failed: " + Shown(Work) + u" to " + Shown(Path) + u": " +
          UTF8Decode(E.what()));
      FRenameError = std::current_exception();
      return false;
    }
  });
  return Answer;
}

bool TRemoteTransfer::StillAsListed(const std::string& Path) {
  if (!FO.DestListed) {
    if (!FNameWasFree) return true;
    // Free as the copy began: a file there now is another user's. Looked up
    // by its name alone, never by a listing of its folder for each new file.
    TQVFTPListItems Keep;
    const int32_t Found = FA.FTPStatOneEntry(Path, *Keep.Add());
    return Found == 0 || (Found < 0 && FA.FTPSizeOfWrittenFile(AnsiString(Path)) < 0);
  }
  TQVFTPListItems Keep;
  const TQVFTPListItem* Now = FT.Stat(Path, Keep);
  // Gone: the copy takes the free name as a new file's would.
  if (!Now) return true;
  if (IsFolder(*Now)) return false;
  if (FO.ListedDestSize >= 0 && Now->SizeAvail() && Now->Size() >= 0 &&
      Now->Size() != FO.ListedDestSize)
    return false;
  const bool Seconds = FA.FTPReportsSeconds();
  const TFileTime Time = FT.ListedTimeOf(*Now, Seconds);
  if (FO.ListedDestTime == 0 || Time == 0) return true;
  // Times apart by less than the coarser of the two listings' steps are
  // the same time; a bare date is the server's, in a zone of its own.
  TFileTime Step = 2 * OneDay;
  if (Seconds)
    Step = 2 * OneSecond;
  else if (Now->ListedTimeOfDay())
    Step = 60 * OneSecond;
  const TFileTime Within = std::max(Step, FO.ListedDestPrecision);
  return (Time > FO.ListedDestTime ? Time - FO.ListedDestTime : FO.ListedDestTime - Time) < Within;
}

bool TRemoteTransfer::RenameIntoPlace(const std::string& Work, const std::string& Path,
                                      bool& DestExists) {
  if (TryRename(Work, Path)) {
    DestExists = false;
    return true;
  }
  // A server that does not let a rename replace a file: the old file steps
  // aside under a name of our own until the new one has its name, and comes
  // back when that fails. Nothing is deleted before the new file is there.
  if (RemoteSize(Path) < 0) return false;
  DestExists = true;
  const std::string Backup = WorkNameBeside(Path, ".bak");
  if (!TryRename(Path, Backup)) return false;
  if (!TryRename(Work, Path)) {
    if (!TryRename(Backup, Path)) Log(u" The old " + Shown(Path) + u" stays as " + Shown(Backup));
    return false;
  }
  DestExists = false;
  try {
    FA.FTPDelete(Backup);
  } catch (const std::exception& E) {
    Log(u" The old " + Shown(Path) + u" stays as " + Shown(Backup) + u": " + UTF8Decode(E.what()));
  }
  return true;
}

namespace {

// Name Got is Sent with its control characters replaced, one for one.
bool ControlCharsReplaced(const std::string& Sent, const std::string& Got) {
  if (Sent.size() != Got.size() || Sent == Got) return false;
  for (size_t I = 0; I < Sent.size(); ++I) {
    const unsigned char C = static_cast<unsigned char>(Sent[I]);
    if (Sent[I] != Got[I] && C >= 0x20 && C != 0x7f) return false;
  }
  return true;
}

} // namespace

void TRemoteTransfer::CheckStoredName(const std::string& Path) {
  if (FA.FTPSizeOfWrittenFile(AnsiString(Path)) >= 0) return;
  TQVFTPListItems Keep;
  if (FT.Stat(Path, Keep)) return;
  const std::string Folder = RemoteParentOf(Path);
  FT.ListFolder(Folder, Keep);
  std::string Stray;
  int32_t Strays = 0;
  for (int32_t I = 0; I < Keep.Count(); ++I) {
    const TQVFTPListItem& E = *Keep.GetItems(I);
    if (!IsFolder(E) && E.Size() == FExpected &&
        ControlCharsReplaced(RemoteNameOf(Path), E.UTF8FileName())) {
      Stray = E.UTF8FileName();
      ++Strays;
    }
  }
  UnicodeString Where;
  if (Strays == 1) {
    const std::string StrayPath = Folder == "/" ? "/" + Stray : Folder + "/" + Stray;
    Where = u" (as " + Shown(Stray) + u")";
    try {
      FA.FTPDelete(StrayPath);
      Where += u", removed";
    } catch (const std::exception& E) {
      Log(u" The stray copy " + Shown(StrayPath) + u" stays: " + UTF8Decode(E.what()));
    }
  }
  throw ESideError(TSideErrorKind::GiveUp,
                   u"The server stored " + FShown + u" under another name" + Where, 0);
}

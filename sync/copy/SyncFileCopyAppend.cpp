// Appending to a destination that is a shorter start of its source. The end
// of the old file may be torn (a copy stopped in the middle of a write), so
// the append goes on from a whole MiB below it, and only when the 5 MiB
// before that point agree on both sides; anything else is a whole copy.
// While it grows the file is under an interim name, never a longer but
// unfinished file under its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <typeinfo>
#include <vector>

#include "BasicsPaths.h"
#include "Beneath.h"
#include "QVExceptionReport.h"
#include "QVFolderTraverse.h"
#include "SyncFileCopy.h"
#include "SyncFileCopyLog.h"
#include "SyncFileStuffTexts.h"
#include "SyncFileStuffUrls.h"
#include "SyncMangling.h"
#include "WinErrors.h"

namespace {

constexpr int64_t AppendAlignBytes = 0x100000;
constexpr int64_t AppendCheckBytes = 0x500000;
constexpr size_t AppendMaxNameLength = 255;
// A remote file is appended to only when this much of it, at least, has
// been compared with the source.
constexpr int64_t AppendMinResumable = 102400;

// The end of a remote file from From on, as a download after what it
// "holds" (From bytes that are not kept) writes it.
class TTailStream : public TStream {
public:
  explicit TTailStream(int64_t From) : FFrom(From), FPos(From) {}
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* Buffer, int32_t Count) override {
    if (Count <= 0 || FPos < FFrom) return 0;
    const size_t At = size_t(FPos - FFrom);
    if (FData.size() < At + size_t(Count)) FData.resize(At + size_t(Count));
    std::memcpy(FData.data() + At, Buffer, size_t(Count));
    FPos += Count;
    return Count;
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    const int64_t To = Origin == soBeginning ? Offset
                       : Origin == soCurrent ? FPos + Offset
                                             : GetSize() + Offset;
    if (To < FFrom) return -1;
    FPos = To;
    return FPos;
  }
  int64_t GetSize() override { return FFrom + int64_t(FData.size()); }
  void SetSize(int64_t NewSize) override {
    if (NewSize >= FFrom) FData.resize(size_t(NewSize - FFrom));
  }
  const std::vector<char>& Data() const { return FData; }

private:
  int64_t FFrom, FPos;
  std::vector<char> FData;
};

} // namespace

bool TFileCopyClass::MoveAppendTargetAside() {
  if (!TempDestFile.empty() || !Dst || Dst->Name != Dest || DstIsFTP) return false;
  const auto& Opened = *Dst;
  if (typeid(Opened) != typeid(tWinFile64)) return false;
  // The name of a resumable copy with nothing under the final name: the
  // next run forms it again from the final name alone.
  const UnicodeString Interim = MangledSuffixText(Dest, 0, TMangleFileTime(0));
  if (Native(ExtractFileNameAny(Interim)).size() > AppendMaxNameLength) return false;
  const std::string From = Native(Dest), To = Native(Interim);
  // The file renamed is the one that is open, and a plain file.
  struct stat Named {
  }, Open{};
  if (BeneathStat(From, Named) != 0 || !S_ISREG(Named.st_mode) ||
      ::fstat(int(Dst->Handle), &Open) != 0 || Open.st_dev != Named.st_dev ||
      Open.st_ino != Named.st_ino)
    return false;
  if (BeneathRename(From, To, RENAME_NOREPLACE) != 0) {
    Log(u"Could not rename " + PathForDisplay(Dest) + u" to " + PathForDisplay(Interim) + u" (" +
        ErrorMessageText(WinErrorFromErrno(errno)) + u")");
    return false;
  }
  AppendAside = true;
  AppendAsideLength = int64_t(Named.st_size);
  AppendAsideTimes[0] = int64_t(Named.st_atim.tv_sec);
  AppendAsideTimes[1] = int64_t(Named.st_atim.tv_nsec);
  AppendAsideTimes[2] = int64_t(Named.st_mtim.tv_sec);
  AppendAsideTimes[3] = int64_t(Named.st_mtim.tv_nsec);
  TempDestFile = Interim;
  Dst->Name = Interim;
  InterimDevKnown = InterimFresh = false;
  return true;
}

bool TFileCopyClass::PutAppendTargetBack() {
  if (!AppendAside) return true;
  AppendAside = false;
  if (Dst && Dst->isOpen()) Dst->Close();
  const std::string From = Native(TempDestFile), To = Native(Dest);
  const struct timespec Times[2] = {{time_t(AppendAsideTimes[0]), long(AppendAsideTimes[1])},
                                    {time_t(AppendAsideTimes[2]), long(AppendAsideTimes[3])}};
  const int Fd = BeneathOpen(From, O_WRONLY | O_CLOEXEC);
  bool Ok = Fd >= 0 && ::ftruncate(Fd, AppendAsideLength) == 0 && ::futimens(Fd, Times) == 0;
  if (Fd >= 0) ::close(Fd);
  Ok = Ok && BeneathRename(From, To, RENAME_NOREPLACE) == 0;
  if (!Ok)
    // Still a start of the source: the next run goes on from it.
    Log(u"The unfinished file stays under " + PathForDisplay(TempDestFile) + u" (" +
        ErrorMessageText(WinErrorFromErrno(errno)) + u")");
  TempDestFile.clear();
  if (Dst) Dst->Name = Dest;
  return Ok;
}

bool TFileCopyClass::AppendToRemote(TStream& In, TQVTransferOptions& O) {
  const TSideCapabilities& Remote = WeAreCopyingL2R ? Cfg->RightSide : Cfg->LeftSide;
  if (!Cfg->AlwaysAppend || !DestExists || DstSize <= AppendMinResumable || Total <= DstSize ||
      isADS || Cfg->MoveFilesMode != mmCopy || CompressIndividuallyThisFile ||
      Cfg->EncryptionLevel > 0 || !Remote.Resume || !Remote.RenameFiles() ||
      !FileTimeHasTime(O.TargetTime) || O.SplitSize > 0 || !DestTraverser)
    return false;
  // The old end may be torn, or the source changed before it: the last
  // whole MiB and the 5 MiB before them, and what lies after, must agree.
  const int64_t Position = DstSize / AppendAlignBytes * AppendAlignBytes;
  auto WholeCopy = [&](const UnicodeString& Why) {
    Log(u"Appending not used for " + PathForDisplay(Dest) + u": " + Why);
    return false;
  };
  if (Position <= AppendCheckBytes) return WholeCopy(u"it is too short to be checked");
  const int64_t From = Position - AppendCheckBytes;
  TTailStream Tail(From);
  try {
    TQVTransferOptions G;
    G.Append = true;
    Tail.SetPosition(From);
    DestTraverser->QVGet(Dest, Tail, G);
  } catch (const std::exception& E) {
    return WholeCopy(u"its end cannot be read: " + ExceptionMessage(E));
  }
  const std::vector<char>& Theirs = Tail.Data();
  if (From + int64_t(Theirs.size()) != DstSize)
    return WholeCopy(u"its size changed to " + IntToStr(From + int64_t(Theirs.size())));
  std::vector<char> Mine(Theirs.size());
  const int Fd = int(Src->Handle);
  for (size_t Got = 0; Got < Mine.size();) {
    const ssize_t N = ::pread(Fd, Mine.data() + Got, Mine.size() - Got, From + int64_t(Got));
    if (N <= 0) return WholeCopy(u"the source cannot be read");
    Got += size_t(N);
  }
  if (Mine != Theirs) return WholeCopy(u"its end differs from the source");
  // The growing file stands under a work name of the upload, which goes on
  // from its end and takes the name back when complete.
  const UnicodeString Work = MangledSuffixText(Dest, Total, O.TargetTime);
  if (DestTraverser->RenameFile(Dest, Work) != rrOK)
    return WholeCopy(u"it cannot be renamed to " + PathForDisplay(Work));
  Log(u"Appending from " + FormatByteSize(DstSize) + u": " + PathForDisplay(Dest));
  O.AutoResume = true;
  In.SetPosition(0);
  return true;
}

bool TFileCopyClass::PrepareAppend(int64_t& Error) {
  if (!AppendThisFile) return true;
  const int64_t End = Dst->GetSize();
  if (End < 0) {
    Error = Dst->ErrorCode ? Dst->ErrorCode : ERROR_ACCESS_DENIED;
  } else {
    AppendOldEnd = End;
    int64_t Position = End / AppendAlignBytes * AppendAlignBytes;
    bool Agree = Position > AppendCheckBytes && Position <= Total;
    if (Agree) {
      // Both regions whole, each read through the copier's retries.
      std::vector<uint8_t> A(static_cast<size_t>(AppendCheckBytes)), B(A.size());
      auto ReadAll = [&](tQVFile* F, std::vector<uint8_t>& Into, bool FromDest) {
        int64_t Got = 0;
        while (Got < AppendCheckBytes) {
          const int64_t N = ReadWithRetries(F, Into.data() + Got, Position - AppendCheckBytes + Got,
                                            AppendCheckBytes - Got, FromDest,
                                            FromDest || DatabaseSafeForThisFile);
          if (N <= 0) return false;
          Got += N;
        }
        return true;
      };
      Agree = ReadAll(Src.get(), A, false) && ReadAll(Dst.get(), B, true) && A == B;
      BufferContainsDestinationData = false;
    }
    if (Agree && !MoveAppendTargetAside()) {
      Log(u"Appending not used for " + PathForDisplay(Dest) +
          u": no interim name for the growing file.");
      Agree = false;
    }
    if (!Agree) {
      // The copy starts over: as a whole new copy, never in place.
      AppendThisFile = false;
      AppendedFrom = 0;
      return true;
    }
    Read = Written = AppendedFrom = Position;
    Log(u"Appending from " + FormatByteSize(Position) + u": " + PathForDisplay(Dest));
    if (!Dst->Seek(Position)) {
      Error = Dst->ErrorCode ? Dst->ErrorCode : ERROR_IO_DEVICE;
    } else if (!Src->Seek(Position)) {
      Error = Src->ErrorCode ? Src->ErrorCode : ERROR_IO_DEVICE;
    } else {
      InitialRead = Position >= Total
                        ? 0
                        : ReadWithRetries(Src.get(), Buffer, Position,
                                          std::min<int64_t>(UseBufSize, Total - Position), false,
                                          DatabaseSafeForThisFile);
      BufferContainsDestinationData = false;
      if (InitialRead > 0 || Position >= Total) {
        SetPosition(Position);
        return true;
      }
      Error = Src->ErrorCode ? Src->ErrorCode : int64_t(ERROR_IO_DEVICE);
      InitialRead = 0;
    }
  }
  Src->Close();
  Dst->Close();
  Log(u"Fehler beim Anhängen von Datei : " + PathForDisplay(Dest) +
      LastErrorTextWithPrefix(u"\n  -  Letzte Meldung: ", uint64_t(Error)));
  return false;
}

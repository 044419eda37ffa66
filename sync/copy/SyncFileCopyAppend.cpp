// Appending to a destination that is a shorter start of its source. The end
// of the old file may be torn (a copy stopped in the middle of a write), so
// the append goes on from a whole MiB below it, and only when the 5 MiB
// before that point agree on both sides; anything else is a whole copy.
#include <algorithm>
#include <vector>

#include "BasicsPaths.h"
#include "SyncFileCopy.h"
#include "SyncFileCopyLog.h"
#include "SyncFileStuffTexts.h"
#include "SyncFileStuffUrls.h"
#include "WinErrors.h"

namespace {

constexpr int64_t AppendAlignBytes = 0x100000;
constexpr int64_t AppendCheckBytes = 0x500000;

} // namespace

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
      LastErrorTextWithPrefix(u"\r\n  -  Letzte Meldung: ", uint64_t(Error)));
  return false;
}

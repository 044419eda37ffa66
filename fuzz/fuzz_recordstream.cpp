// Formatted record stream: the bytes as a stream of records, each read by
// the reader its type selects; security records also go through the
// transportable-form loader.
#include <memory>

#include "FuzzCommon.h"
#include "QVFileSecurity.h"
#include "QVNiftyClasses.h"

namespace {
struct TCache {
  TQVSimpleCacheRec Rec;
  TCache() { InitSimpleReadCache(Rec, 64); }
  ~TCache() { FreeSimpleReadCache(Rec); }
};

void ReadRecord(TFormattedInputStream& S, const TFormattedStreamHeader& H, TQVSimpleCacheRec& C) {
  switch (H.RecordType) {
  case 'I': {
    TSearchRecW Rec;
    (void)S.ReadSearchRec(H, Rec, C);
    break;
  }
  case 'S': {
    std::unique_ptr<TTransportableSecurityRecWithData> Sec;
    if (S.ReadSecurityData(H, Sec, C)) {
      QVFileSecurityObject Obj;
      (void)LoadSecurityFromTransportable(Obj, *Sec, u"fuzz");
    }
    break;
  }
  case 'D': {
    int32_t P1 = 0;
    uint8_t P2 = 0;
    (void)S.ReadRawStringWithLengthAndParameters(P1, P2, C);
    break;
  }
  case 'U':
    (void)S.ReadUnicodeString(static_cast<int32_t>(H.RecordLength - 5), C);
    break;
  default:
    (void)S.ReadStringRec(H, C);
  }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TBytesStream Bytes(TBytes(Data, Data + Size));
  TCache Cache;
  try {
    TFormattedInputStream S(&Bytes);
    TFormattedStreamHeader H;
    // Each record is at least its 5-byte header long, so this ends.
    while (S.ReadRecordHeader(H, Cache.Rec, true)) {
      const int64_t Next = Cache.Rec.Position - 5 + H.RecordLength;
      fuzz::Check(Next <= static_cast<int64_t>(Size), "a record header past the end was accepted");
      try {
        ReadRecord(S, H, Cache.Rec);
      } catch (const Exception&) {
      }
      // A raw element carries its own length: the stream reader, not the
      // record, bounds it.
      if (H.RecordType != 'D')
        fuzz::Check(Cache.Rec.Position <= Next, "a record reader read past its record");
      Cache.Rec.Position = Next;
    }
  } catch (const Exception&) {
  }
  return 0;
}

// A download's destination that passes the bytes on to the caller's stream
// from where that stood and hashes them while they come in order from the
// start: a write from the start again (a transport that starts over) or a
// cut to nothing starts the hash again; a write elsewhere or a cut back
// leaves the hash unusable.
#pragma once

#include <cstdint>

#include "Classes.h"
#include "QVMD5Utils.h"

// A stream that keeps its own position (FPos) over its size: a seek goes to
// any place from 0 on, the end and beyond included.
class TCloudViewStream : public TStream {
public:
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    int64_t P = Offset;
    if (Origin == soCurrent) P = FPos + Offset;
    if (Origin == soEnd) P = GetSize() + Offset;
    if (P < 0) return -1;
    FPos = P;
    return P;
  }

protected:
  int64_t FPos = 0;
};

// THash: default-constructed empty, Update(const void*, size_t).
template <class THash> class TCloudHashingDest : public TCloudViewStream {
public:
  // ReadBack: how much of it can be read back at the most (-1: all).
  explicit TCloudHashingDest(TStream* Dest, int64_t ReadBack = -1)
      : FDest(Dest), FStart(Dest->Position()), FReadBack(ReadBack) {}
  int32_t Read(void* Buffer, int32_t Count) override {
    if (FReadBack >= 0) {
      if (FHashed > FReadBack || FPos >= FReadBack) return 0;
      if (Count > FReadBack - FPos) Count = static_cast<int32_t>(FReadBack - FPos);
    }
    FDest->SetPosition(FStart + FPos);
    const int32_t N = FDest->Read(Buffer, Count);
    if (N > 0) FPos += N;
    return N;
  }
  int32_t Write(const void* Buffer, int32_t Count) override {
    if (FPos == 0 && FHashed != 0) Restart();
    FDest->SetPosition(FStart + FPos);
    const int32_t N = FDest->Write(Buffer, Count);
    if (N <= 0) return N;
    if (FPos == FHashed && FInOrder)
      FHash.Update(Buffer, static_cast<size_t>(N));
    else
      FInOrder = false;
    FPos += N;
    if (FPos > FHashed) FHashed = FPos;
    return N;
  }
  int64_t GetSize() override { return FDest->GetSize() - FStart; }
  void SetSize(int64_t NewSize) override {
    FDest->SetSize(FStart + NewSize);
    if (NewSize == 0) {
      Restart();
    } else if (NewSize < FHashed) {
      FHashed = NewSize;
      FInOrder = false;
    }
  }
  // The furthest byte written and still there.
  int64_t Written() const { return FHashed; }
  // Whether Hash() holds every byte written, in order.
  bool InOrder() const { return FInOrder; }
  const THash& Hash() const { return FHash; }
  // Cuts the caller's stream back to where it stood.
  void Discard() {
    FDest->SetSize(FStart);
    FDest->SetPosition(FStart);
  }

private:
  void Restart() {
    FHash = THash();
    FHashed = 0;
    FInOrder = true;
  }
  TStream* FDest;
  int64_t FStart;
  int64_t FReadBack;
  int64_t FHashed = 0;
  bool FInOrder = true;
  THash FHash;
};

// No hash: the destination only keeps the furthest byte written.
struct TCloudNoHash {
  void Update(const void*, size_t) {}
};

// MD5 as a hash of TCloudHashingDest.
class TCloudMD5 {
public:
  TCloudMD5() { MD5Init(FCtx); }
  void Update(const void* Data, size_t Len) { MD5Update(FCtx, Data, static_cast<uint32_t>(Len)); }
  // Lower-case hexadecimal; the hash goes on unchanged.
  AnsiString HexLower() const {
    TMD5Context C = FCtx;
    TMD5Digest D;
    MD5Final(D, C);
    return MD5ToHexLower(D);
  }

private:
  TMD5Context FCtx;
};

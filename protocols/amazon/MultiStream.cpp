#include "MultiStream.h"

#include <algorithm>

#include "SysUtils.h"

void TMultiStream::AddStream(TStream* AStream, bool MD5ThisStream) {
  FList.push_back(AStream);
  FStreamSizes.push_back(AStream ? AStream->Size() : 0);
  FWithMD5s.push_back(MD5ThisStream);
  if (MD5ThisStream && !FWithMD5) {
    MD5Init(FMD5Context);
    FWithMD5 = true;
  }
}

void TMultiStream::RemoveStream(TStream* AStream) {
  for (size_t I = 0; I < FList.size(); ++I)
    if (FList[I] == AStream) {
      FList.erase(FList.begin() + std::ptrdiff_t(I));
      FStreamSizes.erase(FStreamSizes.begin() + std::ptrdiff_t(I));
      FWithMD5s.erase(FWithMD5s.begin() + std::ptrdiff_t(I));
      return;
    }
}

int64_t TMultiStream::Total() const {
  int64_t T = 0;
  for (int64_t S : FStreamSizes)
    T += S;
  return T;
}

int32_t TMultiStream::Read(void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  auto* Out = static_cast<uint8_t*>(Buffer);
  int32_t Result = 0;
  int64_t Start = 0;
  for (size_t I = 0; I < FList.size() && Count > 0; Start += FStreamSizes[I], ++I) {
    const int64_t End = Start + FStreamSizes[I];
    if (End <= FPosition) continue;
    TStream* Part = FList[I];
    Part->SetPosition(FPosition - Start);
    const int64_t N = std::min<int64_t>(End - FPosition, Count);
    const int32_t Got = Part->Read(Out, int32_t(N));
    if (Got <= 0) break;
    if (FWithMD5s[I] && FWithMD5 && !FMD5Finalized && FPosition + Got > FMD5Position) {
      // Bytes before FMD5Position were fed when first read.
      const int64_t Skip = FPosition < FMD5Position ? FMD5Position - FPosition : 0;
      MD5Update(FMD5Context, Out + Skip, uint32_t(Got - Skip));
      FMD5Position = FPosition + Got;
    }
    FPosition += Got;
    Result += Got;
    Out += Got;
    Count -= Got;
    // A part that gave less than it holds ends this read.
    if (Got < N) break;
  }
  return Result;
}

int32_t TMultiStream::Write(const void*, int32_t) {
  throw Exception(u"TMultiStream: cannot write");
}

void TMultiStream::SetSize(int64_t) {
  throw Exception(u"TMultiStream: cannot set size");
}

int64_t TMultiStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  const int64_t T = Total();
  int64_t P = Offset;
  if (Origin == soCurrent) P = FPosition + Offset;
  if (Origin == soEnd) P = T + Offset;
  FPosition = std::clamp<int64_t>(P, 0, T);
  return FPosition;
}

AnsiString TMultiStream::GetMD5Str() {
  if (!FWithMD5) {
    // No part was flagged: the digest of no bytes.
    MD5Init(FMD5Context);
    FWithMD5 = true;
  }
  if (!FMD5Finalized) {
    MD5Final(FMD5Digest, FMD5Context);
    FMD5Finalized = true;
  }
  return MD5ToHex(FMD5Digest);
}

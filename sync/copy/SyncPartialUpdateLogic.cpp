#include "SyncFileCopyLog.h"
#include "SyncPartialUpdateLogic.h"

#include <cstring>

#include "QVMD5Utils.h"
#include "QVGlobal.h"
#include "SyncFileCopySink.h"
#include "SyncIncrementalVersions.h"
#include "SyncSliceChecksums.h"

namespace {

void NeedSliceSize(int64_t S) {
  if (S == 0) throw Exception(u"MD5SliceSize=0");
}

} // namespace

void TPartialUpdateLogic::Init(TCopySink* ASink, TFileCopyClass* ACopier) {
  Sink = ASink;
  Copier = ACopier;
  if (!SrcMD5) SrcMD5 = std::make_unique<TDBByteArray>(u"SrcMD5");
  if (!DstMD5) DstMD5 = std::make_unique<TDBByteArray>(u"DstMD5");
  SrcMD5Entry = nullptr;
  SliceCount = MD5DataLength = MD5ForFileSize = 0;
  Disabled = WriteAll = false;
  SequenceID = SeqNum = 0;
}

void TPartialUpdateLogic::Reset(bool LeftToRight) {
  Disabled = CreateMD5Data = RecalcSrcMD5 = UsePartial = NeedDstData = WriteAll = false;
  SrcMD5Known = DstMD5Valid = RemoteMD5Source = DstFromRemoteService = false;
  if (SrcMD5) SrcMD5->SetLength(0);
  if (DstMD5) DstMD5->SetLength(0);
  MD5ForFileSize = SliceCount = MD5DataLength = 0;
  SrcMD5Entry = nullptr;
  DependsOnName.clear();
  NotPartialReason.clear();
  CopyingL2R = LeftToRight;
  MD5SliceSize = 0;
  WrittenSlices.reset();
  SequenceID = SeqNum = 0;
  Kind = ckAllTime;
  DependsOnSeqNum = -1;
  SlicesWritten = SlicesSkipped = 0;
  SliceNumber = 0;
  WriteThisSlice = true;
}

void TPartialUpdateLogic::Finalize() {
  SrcMD5.reset();
  DstMD5.reset();
  WrittenSlices.reset();
  DependsOnName.clear();
  NotPartialReason.clear();
}

void TPartialUpdateLogic::ComputeSliceSize(int64_t Size) {
  MD5SliceSize = SliceSizeFor(Size);
}

void TPartialUpdateLogic::PrepareSlices(int64_t& UseBufSize, int64_t DstSize, int64_t Total) {
  if (Disabled) return;
  SrcMD5Entry = nullptr;
  if (CreateMD5Data) {
    NeedSliceSize(MD5SliceSize);
    UseBufSize = MD5SliceSize;
    if (RemoteMD5Source && DstSize < 0) throw Exception(u"RemoteMD5Source but DstSize<0");
    MD5ForFileSize = RemoteMD5Source ? DstSize : Total;
    SliceCount = CalcMD5SliceCount(MD5ForFileSize, MD5SliceSize);
    MD5DataLength = 16 * SliceCount;
  }
  if (SrcMD5Known && SrcMD5->Length() != MD5DataLength) SrcMD5Known = false;
  if (!SrcMD5Known) SrcMD5->SetLength(MD5DataLength);
  if (DstMD5Valid && MD5SliceSize > 0) {
    const int64_t Expected = 16 * CalcMD5SliceCount(std::max<int64_t>(DstSize, 0), MD5SliceSize);
    if (DstMD5->Length() != Expected) {
      Log(u"Destination MD5 size is not as expected, is=" + IntToStr(DstMD5->Length()) +
          u", expected=" + IntToStr(Expected));
      DstMD5Valid = false;
    }
  }
  if (DstMD5Valid) {
    if (DstMD5->Length() != MD5DataLength) DstMD5->SetLengthRetaining(MD5DataLength);
  } else {
    DstMD5->SetLength(MD5DataLength);
  }
  if (MD5SliceSize > 0) CreateWrittenSlicesMap();
  if (!CreateMD5Data) {
    MD5ForFileSize = SliceCount = MD5DataLength = 0;
    WrittenSlices.reset();
  }
  SliceNumber = 0;
}

void TPartialUpdateLogic::CheckSlice(const void* Buffer, int64_t Position, int64_t Count,
                                     int64_t DstSize, bool IsDstData, const uint8_t* Digest) {
  WriteThisSlice = true;
  if (Disabled || MD5SliceSize == 0) return;
  if (CreateMD5Data && RemoteMD5Source && Position + Count > DstSize) CreateMD5Data = false;
  if (!CreateMD5Data) return;
  if (Count != MD5SliceSize && Position + Count != MD5ForFileSize)
    throw Exception(u"ERROR: Source File Size May Have Changed During Processing. Read=" +
                    IntToStr(Count) + u"<>MD5SliceSize=" + IntToStr(MD5SliceSize) + u", Position=" +
                    IntToStr(Position) + u", MD5ForFileSize=" + IntToStr(MD5ForFileSize) +
                    u", DstSize=" + IntToStr(DstSize));
  if (Position / MD5SliceSize != SliceNumber) {
    Log(u"Incorrect MD5 Slice Number Corrected: " + IntToStr(SliceNumber) + u" -> " +
        IntToStr(Position / MD5SliceSize));
    SliceNumber = Position / MD5SliceSize;
  }
  const int64_t n = SliceNumber++;
  TDBByteArray& Into = IsDstData ? *DstMD5 : *SrcMD5;
  if (IsDstData || !SrcMD5Known) {
    if (16 * n + 16 <= Into.Length()) {
      try {
        if (Digest)
          std::memcpy(Into.AccessData(16 * n, 16), Digest, 16);
        else
          CalcMD5(Buffer, uint32_t(Count), Into.AccessData(16 * n, 16));
      } catch (const std::exception& X) {
        // Never skip on doubt: the slice is written.
        Log(u"Error calculating MD5 checksum at slice num " + IntToStr(SliceNumber) +
            u", position " + IntToStr(Position) + u", number of bytes:" + IntToStr(Count) + u": " +
            UTF8Decode(X.what()));
        return;
      }
    }
  }
  if (UsePartial) {
    if (WriteAll || Position + Count > DstSize || SrcMD5->Length() < 16 * SliceNumber ||
        DstMD5->Length() < 16 * SliceNumber) {
      WriteThisSlice = true;
    } else {
      uint8_t S[16];
      std::memcpy(S, SrcMD5->AccessData(16 * n, 16), 16);
      WriteThisSlice = !SlicesMatch(S, DstMD5->AccessData(16 * n, 16));
    }
  }
}

bool TPartialUpdateLogic::SlicesMatch(const uint8_t* A, const uint8_t* B) {
  return std::memcmp(A, B, 16) == 0;
}

void TPartialUpdateLogic::SliceWritten(int64_t Position, int64_t Count) {
  ++SlicesWritten;
  NeedSliceSize(MD5SliceSize);
  if (Disabled) return;
  const int64_t i = Position / MD5SliceSize;
  if (WrittenSlices && i < WrittenSlices->BooleanLength()) WrittenSlices->SetBooleanValue(i, true);
  if (Sink) Sink->AddPartialUpdateBytes(true, CopyingL2R, Count);
}

void TPartialUpdateLogic::SliceSkipped(int64_t Count) {
  NeedSliceSize(MD5SliceSize);
  if (Disabled) return;
  ++SlicesSkipped;
  if (Sink) Sink->AddPartialUpdateBytes(false, CopyingL2R, Count);
}

void TPartialUpdateLogic::CreateWrittenSlicesMap() {
  NeedSliceSize(MD5SliceSize);
  if (Disabled) return;
  WrittenSlices = std::make_unique<TDBBooleanArray>();
  WrittenSlices->SetBooleanLength(std::max<int64_t>(SliceCount, 1));
}

int64_t TPartialUpdateLogic::PreviousWrittenSliceBefore(int64_t X) {
  NeedSliceSize(MD5SliceSize);
  if (Disabled) return X;
  int64_t R = X;
  do {
    R = std::max<int64_t>(0, R - MD5SliceSize);
  } while (R != 0 && WrittenSlices && R / MD5SliceSize < WrittenSlices->BooleanLength() &&
           !WrittenSlices->GetBooleanValue(R / MD5SliceSize));
  return R;
}

UnicodeString TPartialUpdateLogic::IncrementalTag(int32_t KindForTag) const {
  if (!CreateMD5Data) return UnicodeString();
  return ::IncrementalTag(SequenceID, SeqNum, DependsOnSeqNum, KindForTag);
}

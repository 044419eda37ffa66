#include "QVStream.h"

#include <algorithm>
#include <vector>

namespace {
constexpr int64_t CopyStep = 61440; // 0xF000
}

TQVStream::~TQVStream() = default;

int64_t TQVStream::GetPosition() {
  return Seek(0, soCurrent);
}

void TQVStream::SetPosition(int64_t Pos) {
  Seek(Pos, soBeginning);
}

void TQVStream::SetSize64(int64_t /*NewSize*/) {
  throw Exception(u"SetSize64 must be overridden in subclass");
}

int64_t TQVStream::GetSize() {
  const int64_t pos = Seek(0, soCurrent);
  const int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

TStream* TQVStream::Stream() {
  if (!FStandardStream) FStandardStream = std::make_unique<TStreamFromQVStream>(this);
  return FStandardStream.get();
}

int64_t TQVStream::CopyFrom(TQVStream* Source, int64_t Count) {
  if (Count <= 0) {
    Source->SetPosition(0);
    Count = Source->GetSize();
  }
  const int64_t result = Count;
  std::vector<uint8_t> buffer(static_cast<size_t>(std::clamp<int64_t>(Count, 0, CopyStep)));
  // Only the bytes a read delivered are written: a short read must not put
  // stale buffer bytes into the copy, and a source that ends early is an
  // error rather than a copy reported whole.
  while (Count > 0) {
    const auto n = static_cast<int32_t>(std::min<int64_t>(Count, CopyStep));
    const int32_t got = Source->Read(buffer.data(), n);
    if (got <= 0)
      throw EReadError(u"Stream read error: the source ended after " + IntToStr(result - Count) +
                       u" of " + IntToStr(result) + u" bytes");
    const int32_t put = Write(buffer.data(), std::min(got, n));
    if (put != std::min(got, n))
      throw EWriteError(u"Stream write error after " + IntToStr(result - Count) + u" of " +
                        IntToStr(result) + u" bytes");
    Count -= put;
  }
  return result;
}

// ---------------------------------------------------------------------------

void TQVStreamFromStream::SetSize64(int64_t NewSize) {
  FQVS->SetSize(NewSize);
}
int64_t TQVStreamFromStream::GetSize() {
  return FQVS->Size();
}
int32_t TQVStreamFromStream::Read(void* Buffer, int32_t Count) {
  return FQVS->Read(Buffer, Count);
}
int32_t TQVStreamFromStream::Write(const void* Buffer, int32_t Count) {
  return FQVS->Write(Buffer, Count);
}
int64_t TQVStreamFromStream::Seek(int64_t Offset, uint8_t Origin) {
  return FQVS->Seek(Offset, static_cast<TSeekOrigin>(Origin));
}

// ---------------------------------------------------------------------------

int64_t TStreamFromQVStream::GetSize() {
  return FQVS->GetSize();
}
void TStreamFromQVStream::SetSize(int64_t NewSize) {
  FQVS->SetSize64(NewSize);
}
int32_t TStreamFromQVStream::Read(void* Buffer, int32_t Count) {
  return FQVS->Read(Buffer, Count);
}
int32_t TStreamFromQVStream::Write(const void* Buffer, int32_t Count) {
  return FQVS->Write(Buffer, Count);
}
int64_t TStreamFromQVStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  return FQVS->Seek(Offset, static_cast<uint8_t>(Origin));
}

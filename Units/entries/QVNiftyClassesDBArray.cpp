// Byte and bit arrays of any 64-bit length that keep one window in memory and
// the rest in a temporary file.
#include "QVNiftyClasses.h"

#include <algorithm>
#include <cstring>

#include "QVUtilsConfig.h"
#include "QVUtilsSystem.h"
#include "SysUtilsW.h"
#include "WinErrors.h"
#include "WinFile64.h"

namespace {

constexpr int64_t CopyStep = 1048576;
constexpr int32_t MaxIOChunk = 1 << 30;

int64_t UnitsFor(int64_t Len) {
  return (Len + DBAUnitSize - 1) / DBAUnitSize;
}

[[noreturn]] void OffsetLenError() {
  throw Exception(u"TDBByteArray offset/len error");
}

} // namespace

// ===========================================================================
// TDBByteArray

TDBByteArray::TDBByteArray() : FName(u"NN") {
  if (IsDebuggerPresent()) throw Exception(u"TDBByteArray name missing");
}

TDBByteArray::TDBByteArray(const UnicodeString& AName) : FName(AName) {}

TDBByteArray::~TDBByteArray() {
  FreeWindow();
  DeleteTempFile();
}

UnicodeString TDBByteArray::TempFileName() const {
  return F ? F->Name : UnicodeString();
}

void TDBByteArray::FreeWindow() {
  Data.reset();
  FCurrentOffset = 0;
  FCurrentLength = 0;
}

void TDBByteArray::DeleteTempFile() {
  if (!F) return;
  F->Close();
  F->Delete();
  F.reset();
  FFileSize = 0;
}

void TDBByteArray::SetLength(int64_t newlen) {
  if (newlen < 0) OffsetLenError();
  FreeWindow();
  DeleteTempFile();
  Total = newlen;
  FFileSize = 0;
  UnitStates.assign(static_cast<size_t>(UnitsFor(newlen)), tdbaZero);
}

void TDBByteArray::SetLengthRetaining(int64_t newlen) {
  if (newlen < 0) OffsetLenError();
  WriteBackWindow();
  Total = newlen;
  if (Data && FCurrentOffset + FCurrentLength > newlen) FreeWindow();
  UnitStates.resize(static_cast<size_t>(UnitsFor(newlen)), tdbaZero);
  // Bytes cut off must not come back when the array grows again: the file
  // counts only up to the new end, and later extensions write zeros from there.
  if (FFileSize > newlen) FFileSize = newlen;
}

void TDBByteArray::EnsureTempFile() {
  if (F) return;
  UnicodeString lastName;
  uint64_t lastError = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (attempt > 0) {
      Sleep(50);
      if (IsLocationErrorCode(lastError)) SwitchToNextTempFolder();
    }
    UnicodeString name;
    try {
      name = MakeTempFileName(false, u".$$$");
    } catch (const std::exception&) {
      // No name in the current folder: try the next one.
      lastError = ERROR_PATH_NOT_FOUND;
      continue;
    }
    lastName = name;
    std::unique_ptr<tWinFile64> f = NewWinFile64();
    f->Name = name;
    if (f->CreateNew()) {
      F = std::move(f);
      FFileSize = 0;
      return;
    }
    lastError = static_cast<uint64_t>(f->ErrorCode);
    DeleteFileLong(name);
  }
  throw Exception(u"Unable to create temp file " + lastName);
}

void TDBByteArray::WriteBackWindow() {
  if (!Data || FCurrentLength <= 0) return;
  EnsureTempFile();
  if (FFileSize < FCurrentOffset) {
    if (!F->Seek(FFileSize)) throw Exception(u"Temp File Seek Problem");
    const std::vector<uint8_t> zeros(static_cast<size_t>(CopyStep), 0);
    for (int64_t left = FCurrentOffset - FFileSize; left > 0;) {
      const int32_t n = static_cast<int32_t>(std::min(left, CopyStep));
      if (F->Write(zeros.data(), n) != n) throw Exception(u"Temp File Write Problem");
      left -= n;
    }
  } else if (!F->Seek(FCurrentOffset)) {
    throw Exception(u"Temp File Seek Problem");
  }
  if (F->GetPosition() != FCurrentOffset) throw Exception(u"Temp File Position Error");
  for (int64_t done = 0; done < FCurrentLength;) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(FCurrentLength - done, MaxIOChunk));
    if (F->Write(Data.get() + done, n) != n) throw Exception(u"Temp File Write Problem");
    done += n;
  }
  FFileSize = std::max(FFileSize, F->GetPosition());
  const int64_t first = FCurrentOffset / DBAUnitSize;
  const int64_t last = (FCurrentOffset + FCurrentLength - 1) / DBAUnitSize;
  if (last >= UnitCount())
    throw Exception(u"TDBByteArray " + FName + u" error, co=" + IntToStr(FCurrentOffset) +
                    u", cl=" + IntToStr(FCurrentLength) + u", tot=" + IntToStr(Total) + u", l(u)=" +
                    IntToStr(UnitCount()));
  for (int64_t u = first; u <= last; ++u)
    UnitStates[static_cast<size_t>(u)] = tdbaUsed;
}

void TDBByteArray::LoadWindow() {
  if (FCurrentLength <= 0) return;
  std::memset(Data.get(), 0, static_cast<size_t>(FCurrentLength));
  if (FCurrentOffset % DBAUnitSize != 0) throw Exception(u"TDBByteArray CurrentOffset incorrect");
  const int64_t windowEnd = FCurrentOffset + FCurrentLength;
  const int64_t first = FCurrentOffset / DBAUnitSize;
  const int64_t last = std::min((windowEnd - 1) / DBAUnitSize, UnitCount() - 1);
  for (int64_t u = first; u <= last; ++u) {
    if (UnitStates[static_cast<size_t>(u)] != tdbaUsed) continue;
    const int64_t pos = u * DBAUnitSize;
    const int64_t n = std::min({DBAUnitSize, Total - pos, FFileSize - pos, windowEnd - pos});
    if (n <= 0) continue;
    if (!F) throw Exception(u"Temp File Read Problem");
    if (!F->Seek(pos)) throw Exception(u"Temp File Seek Problem");
    if (F->Read(Data.get() + (pos - FCurrentOffset), static_cast<int32_t>(n)) != n)
      throw Exception(u"Temp File Read Problem");
  }
}

uint8_t* TDBByteArray::AccessData(int64_t offset, int64_t len) {
  if (offset >= 0 && len >= 0 && Data && offset >= FCurrentOffset &&
      offset + len <= FCurrentOffset + FCurrentLength)
    return Data.get() + (offset - FCurrentOffset);
  if (offset < 0 || len < 0 || offset > Total - len) OffsetLenError();

  int64_t newOffset = 0;
  int64_t size = 0;
  if (Total < DBASmallLimit) {
    // The whole array. A window left over from SetLengthRetaining (not the
    // whole array) holds changes that must reach the file first.
    if (Data && !(FCurrentOffset == 0 && FCurrentLength == Total)) WriteBackWindow();
    size = Total;
  } else {
    WriteBackWindow();
    newOffset = offset / DBAUnitSize * DBAUnitSize;
    size = (offset + len - newOffset + DBAUnitSize - 1) / DBAUnitSize * DBAUnitSize;
    size = std::min(std::max(size, DBASmallLimit), Total - newOffset);
  }
  if (size != FCurrentLength || !Data) {
    Data.reset();
    FCurrentLength = 0;
    if (size > 0) Data.reset(new uint8_t[static_cast<size_t>(size)]);
    FCurrentLength = size;
  }
  FCurrentOffset = newOffset;
  LoadWindow();
  if (!Data) throw Exception(u"TDBByteArray.AccessData is nil");
  return Data.get() + (offset - FCurrentOffset);
}

void TDBByteArray::CopyTo(TDBByteArray& Dest) {
  if (&Dest == this) return;
  if (Dest.Length() != Total) Dest.SetLength(Total);
  for (int64_t pos = 0; pos < Total; pos += CopyStep) {
    const int64_t n = std::min(CopyStep, Total - pos);
    const uint8_t* src = AccessData(pos, n);
    uint8_t* dst = Dest.AccessData(pos, n);
    std::memcpy(dst, src, static_cast<size_t>(n));
  }
}

// ===========================================================================
// TDBBooleanArray

TDBBooleanArray::TDBBooleanArray() : TDBByteArray(u"BoolArray") {}

void TDBBooleanArray::SetBooleanLength(int64_t n) {
  if (n < 0) OffsetLenError();
  FBooleanLength = n;
  SetLength((n + 7) / 8);
}

bool TDBBooleanArray::GetBooleanValue(int64_t i) {
  if (i < 0) OffsetLenError();
  return (*AccessData(i / 8, 1) >> (i % 8)) & 1;
}

void TDBBooleanArray::SetBooleanValue(int64_t i, bool Value) {
  if (i < 0) OffsetLenError();
  uint8_t* b = AccessData(i / 8, 1);
  const uint8_t bit = static_cast<uint8_t>(1u << (i % 8));
  if (Value)
    *b = static_cast<uint8_t>(*b | bit);
  else
    *b = static_cast<uint8_t>(*b & ~bit);
}

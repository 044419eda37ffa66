// TQVStream: a minimal abstract stream with 64-bit positions and sizes,
// separate from TStream. It crosses the interface to protocol plug-ins, so
// the order of its virtual operations is part of that interface. Two adapters
// connect it with the platform streams.
#pragma once

#include <cstdint>
#include <memory>

#include "Classes.h"
#include "SysUtils.h"

class TQVStream : public TObject {
public:
  ~TQVStream() override;

  // Slot order of the plug-in interface: do not reorder or insert.
  virtual int64_t GetPosition();           // Seek(0, 1)
  virtual void SetPosition(int64_t Pos);   // Seek(Pos, 0)
  virtual void SetSize64(int64_t NewSize); // raises unless overridden
  virtual int64_t GetSize();               // the end, position kept
  virtual int32_t Read(void* Buffer, int32_t Count) = 0;
  virtual int32_t Write(const void* Buffer, int32_t Count) = 0;
  // Origin 0 from the beginning, 1 from the current position, 2 from the end.
  virtual int64_t Seek(int64_t Offset, uint8_t Origin) = 0;

  int64_t Position() { return GetPosition(); }
  int64_t Size() { return GetSize(); }
  // The platform view of this stream, made on first use and owned.
  TStream* Stream();

  // Copies Count bytes from Source's position in steps of at most 61440;
  // Count <= 0 rewinds Source and copies all of it. Returns the count copied.
  // Raises EReadError when Source ends early and EWriteError when a write
  // falls short.
  int64_t CopyFrom(TQVStream* Source, int64_t Count);

protected:
  std::unique_ptr<TStream> FStandardStream;
};

// A TQVStream over a platform stream it does not own.
class TQVStreamFromStream : public TQVStream {
public:
  explicit TQVStreamFromStream(TStream* AStream) : FQVS(AStream) {}
  void SetSize64(int64_t NewSize) override;
  int64_t GetSize() override;
  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, uint8_t Origin) override;

protected:
  TStream* FQVS;
};

// A platform stream over a TQVStream it does not own.
class TStreamFromQVStream : public TStream {
public:
  explicit TStreamFromQVStream(TQVStream* AStream) : FQVS(AStream) {}
  int64_t GetSize() override;
  void SetSize(int64_t NewSize) override;
  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

protected:
  TQVStream* FQVS;
};

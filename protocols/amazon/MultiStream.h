// A read-only stream that presents several part streams as one, in the
// order they were added, and takes the MD5 of the flagged parts' bytes as
// they are read, so that an upload body of head, file and tail is never
// copied and the file's digest costs no second pass.
#pragma once

#include <cstdint>
#include <vector>

#include "Classes.h"
#include "QVMD5Utils.h"

class TMultiStream : public TStream {
public:
  TMultiStream() = default;
  // The parts belong to the caller and live longer than this stream.
  void AddStream(TStream* AStream, bool MD5ThisStream);
  void RemoveStream(TStream* AStream);

  int32_t Read(void* Buffer, int32_t Count) override;
  // Raises "TMultiStream: cannot write".
  int32_t Write(const void* Buffer, int32_t Count) override;
  // Clamped to 0 .. the total size.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  // Raises "TMultiStream: cannot set size".
  void SetSize(int64_t NewSize) override;

  // The digest of the flagged parts, 32 upper-case hexadecimal
  // characters; the first call ends the digest, later bytes change
  // nothing. Bytes read again after a rewind are counted once.
  AnsiString GetMD5Str();

private:
  int64_t Total() const;

  int64_t FPosition = 0;
  int64_t FMD5Position = 0;
  std::vector<TStream*> FList;
  std::vector<int64_t> FStreamSizes;
  std::vector<bool> FWithMD5s;
  TMD5Context FMD5Context;
  TMD5Digest FMD5Digest{};
  bool FWithMD5 = false;
  bool FMD5Finalized = false;
};

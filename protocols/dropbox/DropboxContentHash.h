// The service's content hash: SHA-256 over the concatenated SHA-256 digests
// of each 4 MiB block of the content (the empty content: SHA-256 of no
// bytes), as 64 lower-case hexadecimal digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "SysUtils.h"

class TStream;

inline constexpr int64_t kDropboxHashBlock = 4 * 1024 * 1024;

class TDropboxContentHasher {
public:
  TDropboxContentHasher();
  ~TDropboxContentHasher();
  TDropboxContentHasher(const TDropboxContentHasher&) = delete;
  TDropboxContentHasher& operator=(const TDropboxContentHasher&) = delete;
  void Update(const void* Data, size_t Size);
  // Ends the hash; Update must not be called after it.
  AnsiString FinalHex();

private:
  struct TState;
  std::unique_ptr<TState> S;
};

// The hash of the whole stream from position 0; the position is restored.
AnsiString DropboxContentHashOfStream(TStream* Stream);
AnsiString DropboxContentHashOfText(const AnsiString& Bytes);

// The whole-file checksum a verified copy computes over the bytes it read,
// so that the verification reads only the destination again.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

class TWholeFileDigest {
public:
  using TValue = std::array<uint8_t, 16>;
  TWholeFileDigest();
  ~TWholeFileDigest();
  TWholeFileDigest(const TWholeFileDigest&) = delete;
  TWholeFileDigest& operator=(const TWholeFileDigest&) = delete;

  void Start();
  void Add(const void* Data, int64_t Count);
  // Count zero bytes (the holes of a sparse file).
  void AddZeros(int64_t Count);
  TValue Finish();

private:
  struct TState;
  std::unique_ptr<TState> State;
};

// The digest of Count bytes of the open file Fd from offset 0 (pread, the
// file offset is kept); Poll is asked between chunks and stops the read
// when it answers false. 0 on success, else the Windows number of the
// failure; 32766 when Poll stopped it; 32767 when the file ended before
// Count bytes (or has more).
int64_t DigestOfOpenFile(int Fd, int64_t Count, TWholeFileDigest::TValue& Out,
                         const std::function<bool(int64_t Done)>& Poll);

// The answers of a comparison of two files.
constexpr int64_t CompareDifferent = 32767;
constexpr int64_t CompareCancelled = 32766;

// Slices: the unit of block-level updating. A file is cut into slices of one
// size; each slice is described by the 16-byte MD5 of its bytes, and the
// digests of all slices, concatenated in slice order, describe the file.
#pragma once

#include <cstdint>

#include "SysUtils.h"

class TDBByteArray;

// Files smaller than this are never updated slice by slice.
constexpr int64_t MinFileSizeForPartialUpdating = 65536;
// The default of the program setting "MinPartialSize".
constexpr int64_t DefaultMinPartialSize = 524288;
// The smallest slice size accepted anywhere, and the older fixed size that a
// stored exponent of 0 stands for.
constexpr int64_t MinSliceSize = 512;
constexpr int64_t LegacySliceSize = 200000;
// The digests of one file never exceed 128 MiB.
constexpr int64_t MaxSliceDigestBytes = 0x8000000;

// 2048 x 2^k bytes with the smallest k that keeps the digests of Size bytes
// within MaxSliceDigestBytes.
int64_t SliceSizeFor(int64_t Size);
// The longest wait in seconds for the remote service's checksums of a file
// of Size bytes: 2700, and 2 more per 14838515 bytes above 1 GiB.
int32_t RemoteMD5WaitLimit(int64_t Size);
// A file's line in a checksum request of the remote service: its path
// below the side's base with backslash delimiters, none leading, none
// doubled.
UnicodeString RemoteChecksumLine(const UnicodeString& Path);
// What a stored record holds in place of the size: round(log2 S), 0 for the
// older fixed size.
int32_t SliceSizeExponent(int64_t SliceSize);
// The size a stored exponent stands for: 2^E when its low byte is not 0,
// else the older fixed size.
int64_t SliceSizeFromExponent(int32_t E);

// The digests of the slices of the file at Path into Digests (16 bytes per
// slice); false with a Windows error code in ErrorCode when the file cannot
// be read whole. Abort, when given, is polled between slices.
bool SliceDigestsOfFile(const UnicodeString& Path, int64_t SliceSize, TDBByteArray& Digests,
                        int64_t& ErrorCode, const bool* Abort = nullptr);

// MD5 digests (RFC 1321) of memory blocks, strings and stream ranges, their
// hexadecimal texts, HMAC-MD5 (RFC 2104) and the slice count of sliced
// checksums. Everything keeps its state in the caller's context or in
// locals, so any number of threads may hash at once.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "Classes.h"
#include "SysUtils.h"

// One digest; 16 bytes when valid.
using TMD5 = std::vector<uint8_t>;
using TMD5Digest = std::array<uint8_t, 16>;
using TMD5State = std::array<uint32_t, 4>;

// A running MD5. The hashing itself is done by the crypto library's context
// held in Evp; State holds the initial words after MD5Init, Count the number
// of bits hashed so far (low word first). Copying duplicates the running
// hash; the destructor releases it.
struct TMD5Context {
  TMD5State State{};
  uint32_t Count[2] = {0, 0};
  union {
    uint8_t BufChar[64];
    uint32_t BufLong[16];
  } Buf{};
  void* Evp = nullptr;

  TMD5Context() = default;
  TMD5Context(const TMD5Context& Other);
  TMD5Context& operator=(const TMD5Context& Other);
  ~TMD5Context();
};
using PMD5Context = TMD5Context*;

// Called after each whole buffer of CalcStreamMD5Hex with the stream's
// position; setting Stop ends the reading at once.
using TMD5StreamCallback = void (*)(TObject* CallbackObject, int64_t Position, bool& Stop);

// The bytes 1..16 a digest buffer holds before a digest is computed into it.
extern const TMD5Digest MD5PrefillDigest;

// ---- Context operations ----

void MD5Init(TMD5Context& Context);
void MD5Update(TMD5Context& Context, const void* Data, uint32_t Count);
// Same result as MD5Update, fed in pieces of at most 16384 bytes.
void MD5UpdateBuffered(TMD5Context& Context, const void* Data, uint32_t Count);
void MD5UpdateString(TMD5Context& Context, const AnsiString& S);
void MD5UpdateDigest(TMD5Context& Context, const TMD5Digest& Digest);
// Digest out, context cleared.
void MD5Final(TMD5Digest& Digest, TMD5Context& Context);

// ---- Whole computations ----

// Digest points to 16 bytes; nullptr raises Exception "CalcMD5: PMD5 is nil".
void CalcMD5(const void* Data, uint32_t Count, uint8_t* Digest);
AnsiString MD5HexOfBuffer(const void* Data, uint32_t Count);
AnsiString MD5HexOfAnsi(const AnsiString& S);
// The text's bytes in the system code page (UTF-8 here).
UnicodeString MD5HexOfString(const UnicodeString& S);
// Upper-case hex digest of Length bytes from StartPosition. A start at or
// beyond the end hashes from 0; Length 0 (or one reaching past the end)
// hashes to the end. Short reads are read on; a stream that ends before its
// size hashes what it delivered. Callback may be nullptr.
AnsiString CalcStreamMD5Hex(TStream* Stream, TObject* CallbackObject, TMD5StreamCallback Callback,
                            int64_t StartPosition, int64_t Length);
void HMACMD5(const void* Data, uint32_t DataLength, const void* Key, uint32_t KeyLength,
             TMD5Digest& Digest);

// ---- Digest texts ----

AnsiString MD5ToHex(const TMD5Digest& Digest);
AnsiString MD5ToHexLower(const TMD5Digest& Digest);
// "(n/a)" unless the array holds exactly 16 bytes.
AnsiString MD5DigestToHex(const TMD5& Digest);
// Empty unless the text has exactly 32 characters.
TMD5 MD5FromHex(const AnsiString& Hex);
bool MD5EqualsHex(const TMD5Digest& Digest, const AnsiString& Hex);

// ---- Slices ----

// Slices of SliceSize bytes covering Size bytes; SliceSize below 512 raises
// Exception "Error: CalcMD5SliceCount called with no slice size".
int64_t CalcMD5SliceCount(int64_t Size, int64_t SliceSize);

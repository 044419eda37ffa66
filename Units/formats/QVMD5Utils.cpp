/*
 * Computes MD5 digests of memory, strings and stream ranges through OpenSSL, with hex texts and
 * HMAC built on top. A computation runs MD5Init, the updates and MD5Final on one TMD5Context; the
 * real hash state is the OpenSSL object behind Evp, created when first needed and released by
 * MD5Final or the destructor. Buffers, strings and streams are fed through MD5UpdateBuffered into
 * a context held in a local. State and Count are bookkeeping beside it and do not enter the
 * digest.
 */
#include "QVMD5Utils.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "Hex.h"

namespace {

EVP_MD_CTX* EvpOf(const TMD5Context& C) {
  return static_cast<EVP_MD_CTX*>(C.Evp);
}

void FreeEvp(TMD5Context& C) {
  if (C.Evp) EVP_MD_CTX_free(EvpOf(C));
  C.Evp = nullptr;
}

// A running hash for a context that has none (MD5Update without MD5Init
// still hashes, from the initial state).
EVP_MD_CTX* EnsureEvp(TMD5Context& C) {
  if (!C.Evp) {
    EVP_MD_CTX* e = EVP_MD_CTX_new();
    if (!e || EVP_DigestInit_ex(e, EVP_md5(), nullptr) != 1) {
      // Also reached when the allocation failed; freeing null does nothing. Evp is set further
      // down only after success, so a throw leaves C without a half-started hash.
      EVP_MD_CTX_free(e);
      throw Exception("MD5: the crypto library could not start a digest");
    }
    C.Evp = e;
  }
  return EvpOf(C);
}

void ClearFields(TMD5Context& C) {
  C.State = {};
  C.Count[0] = C.Count[1] = 0;
  std::memset(&C.Buf, 0, sizeof(C.Buf));
}

AnsiString HexOf(const TMD5Digest& D, const char* Digits) {
  AnsiString s(32, '0');
  for (size_t i = 0; i < 16; ++i) {
    // 0xAF gives Digits[10] and then Digits[15]: the high half comes first.
    s[2 * i] = Digits[D[i] >> 4];
    s[2 * i + 1] = Digits[D[i] & 15];
  }
  return s;
}

constexpr uint32_t MD5PieceSize = 16384;
constexpr int32_t StreamBufferSize = 102400;

} // namespace

const TMD5Digest MD5PrefillDigest = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The copy gets an OpenSSL object of its own with the running state cloned, so both can go on
// independently. A source without one leaves Evp null.
TMD5Context::TMD5Context(const TMD5Context& Other)
    : State(Other.State), Count{Other.Count[0], Other.Count[1]}, Buf(Other.Buf) {
  if (Other.Evp) {
    EnsureEvp(*this);
    EVP_MD_CTX_copy_ex(EvpOf(*this), EvpOf(Other));
  }
}

TMD5Context& TMD5Context::operator=(const TMD5Context& Other) {
  if (this == &Other) return *this;
  State = Other.State;
  Count[0] = Other.Count[0];
  Count[1] = Other.Count[1];
  Buf = Other.Buf;
  if (Other.Evp) {
    EnsureEvp(*this);
    EVP_MD_CTX_copy_ex(EvpOf(*this), EvpOf(Other));
  } else {
    // The source has no running hash, so the old one must go; otherwise later updates would
    // continue it.
    FreeEvp(*this);
  }
  return *this;
}

TMD5Context::~TMD5Context() {
  FreeEvp(*this);
}

// ---- Context operations ----

void MD5Init(TMD5Context& Context) {
  ClearFields(Context);
  Context.State = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
  if (Context.Evp)
    EVP_DigestInit_ex(EvpOf(Context), EVP_md5(), nullptr);
  else
    EnsureEvp(Context);
}

void MD5Update(TMD5Context& Context, const void* Data, uint32_t Count) {
  // Joins the two words to a 64-bit bit count. From zero, 0x20000000 bytes are 0x100000000 bits,
  // stored as Count[0] = 0 and Count[1] = 1.
  const uint64_t bits = (uint64_t(Context.Count[1]) << 32 | Context.Count[0]) + uint64_t(Count) * 8;
  Context.Count[0] = static_cast<uint32_t>(bits);
  Context.Count[1] = static_cast<uint32_t>(bits >> 32);
  if (Count) EVP_DigestUpdate(EnsureEvp(Context), Data, Count);
}

void MD5UpdateBuffered(TMD5Context& Context, const void* Data, uint32_t Count) {
  // Pieces go through a private copy, so the caller's memory is read once,
  // in order, piece by piece.
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[2 * MD5PieceSize]);
  const auto* p = static_cast<const uint8_t*>(Data);
  // 40000 bytes go in as 16384, 16384 and 7232; a Count of 0 hashes nothing.
  while (Count > 0) {
    const uint32_t n = Count < MD5PieceSize ? Count : MD5PieceSize;
    std::memcpy(buffer.get(), p, n);
    MD5Update(Context, buffer.get(), n);
    p += n;
    Count -= n;
  }
}

void MD5UpdateString(TMD5Context& Context, const AnsiString& S) {
  MD5UpdateBuffered(Context, S.data(), static_cast<uint32_t>(S.size()));
}

void MD5UpdateDigest(TMD5Context& Context, const TMD5Digest& Digest) {
  MD5Update(Context, Digest.data(), 16);
}

// On a context without a hash this yields the digest of empty input. Afterwards Evp is null and
// the fields are zero; the next MD5Init or update begins a new hash.
void MD5Final(TMD5Digest& Digest, TMD5Context& Context) {
  unsigned int len = 0;
  EVP_DigestFinal_ex(EnsureEvp(Context), Digest.data(), &len);
  FreeEvp(Context);
  ClearFields(Context);
}

// ---- Whole computations ----

void CalcMD5(const void* Data, uint32_t Count, uint8_t* Digest) {
  if (!Digest) throw Exception("CalcMD5: PMD5 is nil");
  std::memcpy(Digest, MD5PrefillDigest.data(), 16);
  TMD5Context c;
  MD5Init(c);
  MD5UpdateBuffered(c, Data, Count);
  TMD5Digest d;
  MD5Final(d, c);
  std::memcpy(Digest, d.data(), 16);
}

AnsiString MD5HexOfBuffer(const void* Data, uint32_t Count) {
  TMD5Digest d = MD5PrefillDigest;
  TMD5Context c;
  MD5Init(c);
  MD5UpdateBuffered(c, Data, Count);
  MD5Final(d, c);
  return MD5ToHex(d);
}

AnsiString MD5HexOfAnsi(const AnsiString& S) {
  return MD5HexOfBuffer(S.data(), static_cast<uint32_t>(S.size()));
}

UnicodeString MD5HexOfString(const UnicodeString& S) {
  // The system code page is UTF-8 on Linux.
  const AnsiString hex = MD5HexOfAnsi(UTF8Encode(S));
  return UnicodeString(hex.begin(), hex.end());
}

AnsiString CalcStreamMD5Hex(TStream* Stream, TObject* CallbackObject, TMD5StreamCallback Callback,
                            int64_t StartPosition, int64_t Length) {
  TMD5Digest d = MD5PrefillDigest;
  TMD5Context c;
  MD5Init(c);
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[StreamBufferSize]);

  const int64_t size = Stream->Size();
  // Must precede the computation of rest, which depends on the corrected start. With size 1000,
  // start 900 and Length 500, rest is 100 and Length becomes 100.
  if (StartPosition >= size || StartPosition < 0) StartPosition = 0;
  // Length 0 and a range reaching past the end both mean "to the end": the
  // range is counted from StartPosition, not from the stream's start.
  const int64_t rest = size - StartPosition;
  if (Length <= 0 || Length > rest) Length = rest;
  Stream->Seek(StartPosition, soBeginning);

  // Reads go on after a short count until the piece is complete; a stream
  // that delivers less than its size promised ends the range where it ends.
  auto readFull = [&](int32_t Want) -> int32_t {
    int32_t got = 0;
    while (got < Want) {
      const int32_t n = Stream->Read(buffer.get() + got, Want - got);
      if (n <= 0) break;
      got += n;
    }
    return got;
  };

  bool stop = false;
  while (Length > 0 && !stop) {
    const int32_t want =
        static_cast<int32_t>(Length < StreamBufferSize ? Length : StreamBufferSize);
    const int32_t got = readFull(want);
    if (got > 0) MD5UpdateBuffered(c, buffer.get(), static_cast<uint32_t>(got));
    Length -= got;
    // A short piece means the stream has ended; without the break a stream that delivers nothing
    // more would loop forever.
    if (got < want) break;
    // The last, smaller piece makes no call. A stop ends the loop, and the digest then covers the
    // bytes read so far.
    if (want == StreamBufferSize && Callback) Callback(CallbackObject, Stream->Position(), stop);
  }
  MD5Final(d, c);
  return MD5ToHex(d);
}

void HMACMD5(const void* Data, uint32_t DataLength, const void* Key, uint32_t KeyLength,
             TMD5Digest& Digest) {
  uint8_t key[64] = {};
  // HMAC works with a 64-byte key block: a longer key is replaced by its digest, a shorter one
  // keeps the zeros of the initialiser behind it.
  if (KeyLength > 64) {
    TMD5Digest kd;
    TMD5Context kc;
    MD5Init(kc);
    MD5Update(kc, Key, KeyLength);
    MD5Final(kd, kc);
    std::memcpy(key, kd.data(), 16);
  } else if (KeyLength > 0) {
    std::memcpy(key, Key, KeyLength);
  }
  uint8_t ipad[64], opad[64];
  for (int i = 0; i < 64; ++i) {
    ipad[i] = key[i] ^ 0x36;
    opad[i] = key[i] ^ 0x5C;
  }
  TMD5Digest inner;
  TMD5Context c;
  MD5Init(c);
  MD5Update(c, ipad, 64);
  MD5Update(c, Data, DataLength);
  MD5Final(inner, c);
  // MD5Final has emptied c, so it can be started again for the outer hash over opad and the inner
  // digest.
  MD5Init(c);
  MD5Update(c, opad, 64);
  MD5UpdateDigest(c, inner);
  MD5Final(Digest, c);
}

// ---- Digest texts ----

AnsiString MD5ToHex(const TMD5Digest& Digest) {
  return HexOf(Digest, "0123456789ABCDEF");
}

AnsiString MD5ToHexLower(const TMD5Digest& Digest) {
  return HexOf(Digest, "0123456789abcdef");
}

AnsiString MD5DigestToHex(const TMD5& Digest) {
  if (Digest.size() != 16) return "(n/a)";
  TMD5Digest d;
  std::memcpy(d.data(), Digest.data(), 16);
  return MD5ToHex(d);
}

TMD5 MD5FromHex(const AnsiString& Hex) {
  TMD5 r;
  if (Hex.size() != 32) return r;
  r.resize(16);
  for (size_t i = 0; i < 16; ++i)
    r[i] = static_cast<uint8_t>(HexTextToByte(Hex.substr(2 * i, 2)));
  return r;
}

bool MD5EqualsHex(const TMD5Digest& Digest, const AnsiString& Hex) {
  if (Hex.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i)
    if (Digest[i] != static_cast<uint8_t>(HexTextToByte(Hex.substr(2 * i, 2)))) return false;
  return true;
}

// ---- Slices ----

int64_t CalcMD5SliceCount(int64_t Size, int64_t SliceSize) {
  if (SliceSize < 512) throw Exception("Error: CalcMD5SliceCount called with no slice size");
  // Rounds up: 1025 bytes in slices of 512 give 1536 / 512 = 3, and size 0 gives 0.
  return (Size + SliceSize - 1) / SliceSize;
}

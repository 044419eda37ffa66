#include "QVSHA256Utils.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>

namespace {

constexpr int32_t StreamBlockSize = 102400;

// The crypto library is linked, not loaded: a failure here means it could
// not make a context, which callers must not read as a digest.
[[noreturn]] void Missing() {
  throw Exception("OpenSSL missing");
}

struct TEvpContext {
  EVP_MD_CTX* Ctx = EVP_MD_CTX_new();
  TEvpContext() {
    if (!Ctx || EVP_DigestInit_ex(Ctx, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(Ctx);
      Missing();
    }
  }
  ~TEvpContext() { EVP_MD_CTX_free(Ctx); }
  TEvpContext(const TEvpContext&) = delete;
  TEvpContext& operator=(const TEvpContext&) = delete;

  void Update(const void* Data, size_t Count) {
    if (Count && EVP_DigestUpdate(Ctx, Data, Count) != 1) Missing();
  }
  TBytes Final() {
    TBytes Out(EVP_MAX_MD_SIZE);
    unsigned int Len = 0;
    if (EVP_DigestFinal_ex(Ctx, Out.data(), &Len) != 1) Missing();
    Out.resize(Len);
    return Out;
  }
};

TBytes Sha256(const void* Data, size_t Count) {
  TEvpContext C;
  C.Update(Data, Count);
  return C.Final();
}

TBytes Hmac(const void* Key, size_t KeyLength, const AnsiString& Data) {
  TBytes Out(EVP_MAX_MD_SIZE);
  unsigned int Len = 0;
  // HMAC takes a null key as "no key": an empty key must still be a key.
  static const unsigned char NoByte = 0;
  if (!HMAC(EVP_sha256(), KeyLength ? Key : &NoByte, static_cast<int>(KeyLength),
            reinterpret_cast<const unsigned char*>(Data.data()), Data.size(), Out.data(), &Len))
    Missing();
  Out.resize(Len);
  return Out;
}

} // namespace

AnsiString BytesToHexLower(const TBytes& Bytes) {
  static const char Digits[] = "0123456789abcdef";
  AnsiString S(Bytes.size() * 2, '0');
  for (size_t i = 0; i < Bytes.size(); ++i) {
    S[2 * i] = Digits[Bytes[i] >> 4];
    S[2 * i + 1] = Digits[Bytes[i] & 15];
  }
  return S;
}

AnsiString SHA256HexOfText(const AnsiString& Text) {
  return BytesToHexLower(SHA256OfText(Text));
}

AnsiString SHA256HexOfStream(TStream* Stream) {
  TEvpContext C;
  if (Stream) {
    Stream->Seek(0, soBeginning);
    std::unique_ptr<uint8_t[]> Buffer(new uint8_t[StreamBlockSize]);
    for (;;) {
      const int32_t N = Stream->Read(Buffer.get(), StreamBlockSize);
      if (N < 0) throw EReadError("Stream read error");
      if (N == 0) break;
      C.Update(Buffer.get(), static_cast<size_t>(N));
    }
  }
  return BytesToHexLower(C.Final());
}

TBytes SHA256OfText(const AnsiString& Text) {
  return Sha256(Text.data(), Text.size());
}

TBytes SHA256OfBytes(const TBytes& Data) {
  return Sha256(Data.data(), Data.size());
}

TBytes HMACSHA256WithTextKey(const AnsiString& Key, const AnsiString& Data) {
  return Hmac(Key.data(), Key.size(), Data);
}

TBytes HMACSHA256WithKey(const TBytes& Key, const AnsiString& Data) {
  return Hmac(Key.data(), Key.size(), Data);
}

AnsiString HMACSHA256Hex(const TBytes& Key, const AnsiString& Data) {
  return BytesToHexLower(HMACSHA256WithKey(Key, Data));
}

/*
 * Hashes content of any length in constant memory: one SHA-256 runs over the current block, and
 * the 32-byte digest of each finished block is fed to a second, outer one. Pieces may be of any
 * size, because the fill of the open block is kept between calls.
 */
#include "DropboxContentHash.h"

#include <openssl/evp.h>

#include <vector>

#include "Classes.h"

namespace {

struct TEvp {
  EVP_MD_CTX* C = EVP_MD_CTX_new();
  TEvp() {
    if (!C || EVP_DigestInit_ex(C, EVP_sha256(), nullptr) != 1)
      throw Exception(u"SHA-256 is not available");
  }
  ~TEvp() { EVP_MD_CTX_free(C); }
  // A finished OpenSSL context takes no more data until it is initialised again.
  void Restart() { EVP_DigestInit_ex(C, EVP_sha256(), nullptr); }
  void Update(const void* D, size_t N) { EVP_DigestUpdate(C, D, N); }
  void Final(unsigned char* Out) {
    unsigned int L = 0;
    EVP_DigestFinal_ex(C, Out, &L);
  }
};

} // namespace

struct TDropboxContentHasher::TState {
  TEvp Outer, Block;
  int64_t InBlock = 0;
  bool AnyBlock = false;
  void EndBlock() {
    unsigned char D[32];
    Block.Final(D);
    Outer.Update(D, sizeof D);
    Block.Restart();
    InBlock = 0;
    AnyBlock = true;
  }
};

TDropboxContentHasher::TDropboxContentHasher() : S(std::make_unique<TState>()) {}
TDropboxContentHasher::~TDropboxContentHasher() = default;

void TDropboxContentHasher::Update(const void* Data, size_t Size) {
  auto* P = static_cast<const unsigned char*>(Data);
  while (Size > 0) {
    // Room is at least 1, because a block is ended as soon as it is full; so each round makes
    // progress. With 4,194,300 bytes in the block, a piece of 10 bytes is split into 4 and 6.
    const size_t Room = size_t(kDropboxHashBlock - S->InBlock);
    const size_t N = Size < Room ? Size : Room;
    S->Block.Update(P, N);
    S->InBlock += int64_t(N);
    P += N;
    Size -= N;
    if (S->InBlock == kDropboxHashBlock) S->EndBlock();
  }
}

AnsiString TDropboxContentHasher::FinalHex() {
  // A last partial block counts; a content of whole blocks adds none.
  if (S->InBlock > 0) S->EndBlock();
  unsigned char D[32];
  S->Outer.Final(D);
  static const char* const Hex = "0123456789abcdef";
  AnsiString R;
  for (unsigned char B : D) {
    // The high half of the byte comes first: 0xA3 gives "a3".
    R += Hex[B >> 4];
    R += Hex[B & 15];
  }
  return R;
}

AnsiString DropboxContentHashOfStream(TStream* Stream) {
  const int64_t Was = Stream->Position();
  Stream->Seek(0, soBeginning);
  TDropboxContentHasher H;
  std::vector<char> Buf(1 << 20);
  for (;;) {
    const int32_t N = Stream->Read(Buf.data(), int32_t(Buf.size()));
    if (N <= 0) break;
    H.Update(Buf.data(), size_t(N));
  }
  Stream->Seek(Was, soBeginning);
  return H.FinalHex();
}

AnsiString DropboxContentHashOfText(const AnsiString& Bytes) {
  TDropboxContentHasher H;
  H.Update(Bytes.data(), Bytes.size());
  return H.FinalHex();
}

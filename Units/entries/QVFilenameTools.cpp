/*
 * Turns file names into encrypted names that can stand as file names themselves, and back, and
 * escapes text for settings. EncryptFileName packs the UTF-8 name if its characters allow,
 * deflates it if that is shorter, masks it with one byte, inserts a four-byte marker, encrypts the
 * block and writes the bytes in an 85-character alphabet; DecryptFileName tries the alphabets in
 * turn and lets UnpackBlock undo the rest. Both directions share XYEncodings, whose last two
 * tables work the other way round: decoding packs a plain name, encoding unpacks it. The
 * setting-text functions at the end share no state with the name functions.
 */
#include "QVFilenameTools.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

#include "QVAnsiStringUtils.h"
#include "QVGlobal.h"
#include "SyncFileStuff.h"

// ---------------------------------------------------------------------------
// Alphabets. The order of each one is part of the stored name format.

namespace {

const AnsiString kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
const AnsiString kLettersNoX = "ABCDEFGHIJKLMNOPQRSTUVWYZabcdefghijklmnopqrstuvwxyz";
const AnsiString kDigits = "0123456789";

// The reverse table is built last because it needs both TheTable and RevTableSize.
TXYEncoding MakeEncoding(const AnsiString& Table, int From, int Into, int RevSize, bool Reverse) {
  TXYEncoding E;
  E.TheTable = Table;
  E.FromBytes = From;
  E.IntoBytes = Into;
  E.RevTableSize = RevSize;
  E.ReverseMode = Reverse;
  E.BuildReverseTable();
  return E;
}

// The output alphabets share most characters; each is rotated differently so
// that a name written in one never reads as a near-copy in another (the
// cipher keeps unchanged bytes unchanged).
AnsiString Rotated(const AnsiString& S, size_t By) {
  // By must not exceed the length of S, or substr throws. With 29, a table that starts with
  // kLetters begins at "d" instead.
  return S.substr(By) + S.substr(0, By);
}

} // namespace

// Built from kLetters, kLettersNoX and kDigits at start-up, so it must stay below them in this
// file. Entry 0 is empty: index 0 means "not packed". Entry 2 has "." in place of ";", entry 3 a
// space in place of DEL, and entry 4 has none of ";", "~", DEL, "#" and "%". Its five letters
// above 0x7F are why it needs a reverse table of 256. Entries 1 to 4 need 85 characters each: 85^5
// = 4437053125 has room for the 257^3 x 256 = 4345495808 values of a group.
TXYEncoding XYEncodings[7] = {
    TXYEncoding{},
    MakeEncoding(kLetters + kDigits + "!#$%&'()+,-;=@[]^_`{}~\x7F", 4, 5, 128, false),
    MakeEncoding(Rotated(kLetters + kDigits + "!#$%&'()+,-.=@[]^_`{}~\x7F", 29), 4, 5, 128, false),
    MakeEncoding(Rotated(kLetters + kDigits + " !#$%&'()+,-;=@[]^_`{}~", 43), 4, 5, 128, false),
    MakeEncoding(Rotated(kLetters + kDigits + "!$&'()+,-=@[]^_`{}\xE0\xE1\xE2\xE3\xE4", 61), 4, 5,
                 256, false),
    MakeEncoding(kLetters + kDigits + " .!#$%&()+,-;=[]_{}@", 4, 5, 128, true),
    MakeEncoding(kLettersNoX + kDigits + " .", 3, 4, 128, true),
};

// Read once per EncryptFileName call, where it adds DEL to the forbidden characters. Decryption
// does not look at it, so names written either way stay readable.
std::atomic<bool> AvoidDELForFilenameEncryption{false};

// Stores index + 1, so 0 means "not in the alphabet". Characters at or above RevTableSize are left
// out, and the decoder rejects them as well.
void TXYEncoding::BuildReverseTable() {
  TheReverseTable.assign(static_cast<size_t>(RevTableSize), 0);
  for (size_t i = 0; i < TheTable.size(); ++i) {
    const auto c = static_cast<uint8_t>(TheTable[i]);
    if (c < TheReverseTable.size()) TheReverseTable[c] = static_cast<uint8_t>(i + 1);
  }
}

// Each group of FromBytes bytes becomes one number, written with its lowest digit first. In
// forward mode the first byte counts as it is and the later ones as value + 1 in base 257, so that
// 0 can mean "no byte" and the length survives. Example with entry 1: the single byte 65 gives
// digit 65, written "%"; the bytes 65, 66 give 67 x 256 + 65 = 17217, which takes three
// characters. Ok turns false in reverse mode only; forward mode throws instead.
AnsiString QVEncodeXY(const AnsiString& Bytes, TXYEncoding& E, bool& Ok) {
  Ok = true;
  if (Bytes.empty()) return AnsiString();
  const uint64_t N = E.TheTable.size();
  const uint64_t B = E.ReverseMode ? N + 1 : N;
  const uint64_t K = E.ReverseMode ? 256 : 257;
  const size_t X = static_cast<size_t>(E.FromBytes);
  const int Y = E.IntoBytes;
  AnsiString Out;
  Out.reserve((Bytes.size() + X - 1) / X * static_cast<size_t>(Y));
  for (size_t g = 0; g < Bytes.size(); g += X) {
    const bool Last = g + X >= Bytes.size();
    uint64_t v = 0;
    // Runs from the last byte down, so byte 1 ends up as the lowest base-K digit, which the
    // decoder takes out first. Bytes beyond the end count as 0.
    for (size_t k = X - 1; k >= 1; --k) {
      uint64_t b = 0;
      if (g + k < Bytes.size()) b = static_cast<uint8_t>(Bytes[g + k]) + (E.ReverseMode ? 0 : 1);
      v = v * K + b;
    }
    v = v * 256 + static_cast<uint8_t>(Bytes[g]);
    for (int i = 0; i < Y; ++i) {
      const uint64_t d = v % B;
      v /= B;
      if (E.ReverseMode) {
        // Digit 0 stands for "no character" here, so the name ends at it. A number with anything
        // left above that digit belongs to no name and fails below.
        if (d == 0) break;
        Out += E.TheTable[d - 1];
      } else {
        Out += E.TheTable[d];
      }
      // Only the last group may be short. Earlier groups are filled up to IntoBytes characters,
      // because the decoder cuts its input at that fixed width.
      if (v == 0 && Last) break;
    }
    if (v != 0) {
      // Bytes that did not come from packing can land here: with the 82 characters of entry 5 a
      // group holds 83^5 = 3939040643 values, fewer than the 2^32 that four bytes can have.
      if (E.ReverseMode) {
        Ok = false;
        return AnsiString();
      }
      throw TQVEncodingException("QVEncodeXY encoding error");
    }
  }
  // Under a debugger every forward encoding is decoded again and compared. Reverse mode is left
  // out, since EncryptFileName makes that comparison itself.
  if (!E.ReverseMode && IsDebuggerPresent()) {
    bool Ok2 = false;
    if (QVDecodeXY(Out, E, Ok2) != Bytes || !Ok2)
      throw TQVEncodingException("QVEncodeXY encoding error (check)");
  }
  return Out;
}

// Inverse of QVEncodeXY. On failure it returns Chars unchanged with Ok false, so callers must test
// Ok before using the result. In reverse mode it is the packing step: with entry 6 the name "AB"
// becomes 2 x 64 + 1 = 129, a single byte.
AnsiString QVDecodeXY(const AnsiString& Chars, TXYEncoding& E, bool& Ok) {
  Ok = true;
  if (E.TheReverseTable.empty()) E.BuildReverseTable();
  if (Chars.empty()) return AnsiString();
  const uint64_t N = E.TheTable.size();
  const uint64_t B = E.ReverseMode ? N + 1 : N;
  const uint64_t K = E.ReverseMode ? 256 : 257;
  const int X = E.FromBytes;
  const size_t Y = static_cast<size_t>(E.IntoBytes);
  AnsiString Out;
  Out.reserve((Chars.size() + Y - 1) / Y * static_cast<size_t>(X));
  for (size_t g = 0; g < Chars.size(); g += Y) {
    const size_t Len = std::min(Y, Chars.size() - g);
    const bool Last = g + Len >= Chars.size();
    uint64_t w = 0;
    for (size_t i = Len; i-- > 0;) {
      const auto c = static_cast<uint8_t>(Chars[g + i]);
      const uint8_t r = c < E.TheReverseTable.size() ? E.TheReverseTable[c] : 0;
      if (r == 0) {
        Ok = false;
        return Chars;
      }
      // Reverse mode keeps the digits at 1 and up, so a missing character (0) differs from the
      // first one of the alphabet.
      w = w * B + (E.ReverseMode ? r : r - 1u);
    }
    uint64_t c[3] = {};
    uint64_t q = w / 256;
    for (int k = 0; k < X - 1; ++k) {
      c[k] = q % K;
      q /= K;
    }
    // The characters spell a number larger than any group of FromBytes bytes can give.
    if (q != 0) {
      Ok = false;
      return Chars;
    }
    Out += static_cast<char>(w % 256);
    for (int k = 0; k < X - 1; ++k) {
      if (E.ReverseMode) {
        // Zero bytes at the end of the last group are dropped, which keeps a packed name short.
        // Nothing is lost, as QVEncodeXY reads missing bytes as 0.
        bool HigherZero = true;
        for (int h = k; h < X - 1; ++h)
          HigherZero = HigherZero && c[h] == 0;
        if (HigherZero && Last) break;
        Out += static_cast<char>(c[k]);
      } else {
        if (c[k] == 0) return Out; // end of the encoded bytes
        Out += static_cast<char>(c[k] - 1);
      }
    }
  }
  return Out;
}

// ---------------------------------------------------------------------------
// Raw deflate (windowBits -15: no zlib header).

namespace {

// Names are short; a stream that inflates beyond this is not one of ours.
constexpr size_t kMaxInflated = 1 << 20;

} // namespace

AnsiString CompressBytesToString(const AnsiString& Bytes) {
  if (Bytes.empty()) return AnsiString();
  z_stream S{};
  if (deflateInit2_(&S, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY, ZLIB_VERSION,
                    static_cast<int>(sizeof(z_stream))) != Z_OK)
    throw Exception("zlib deflate initialisation failed");
  // deflateBound gives room for the whole result, so one deflate call with Z_FINISH must reach
  // Z_STREAM_END; anything else is an error.
  AnsiString Out(deflateBound(&S, static_cast<uLong>(Bytes.size())) + 16, '\0');
  S.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Bytes.data()));
  S.avail_in = static_cast<uInt>(Bytes.size());
  S.next_out = reinterpret_cast<Bytef*>(Out.data());
  S.avail_out = static_cast<uInt>(Out.size());
  const int Rc = deflate(&S, Z_FINISH);
  const size_t Written = S.total_out;
  deflateEnd(&S);
  if (Rc != Z_STREAM_END) throw Exception("zlib deflate failed (" + std::to_string(Rc) + ")");
  Out.resize(Written);
  return Out;
}

// Throws on damaged, truncated or oversized input. UnpackBlock relies on this to turn down a
// candidate.
AnsiString DecompressToString(const AnsiString& Deflated) {
  if (Deflated.empty()) return AnsiString();
  z_stream S{};
  if (inflateInit2_(&S, -15, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK)
    throw Exception("zlib inflate initialisation failed");
  S.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Deflated.data()));
  S.avail_in = static_cast<uInt>(Deflated.size());
  AnsiString Out;
  char Buf[4096];
  int Rc = Z_OK;
  while (Rc == Z_OK) {
    S.next_out = reinterpret_cast<Bytef*>(Buf);
    S.avail_out = sizeof(Buf);
    Rc = inflate(&S, Z_NO_FLUSH);
    if (Rc != Z_OK && Rc != Z_STREAM_END) break;
    Out.append(Buf, sizeof(Buf) - S.avail_out);
    // Tested after each piece, so Out passes the limit by at most one buffer. It also overrides
    // Z_STREAM_END: a complete stream that is too long fails too.
    if (Out.size() > kMaxInflated) Rc = Z_DATA_ERROR;
    if (Rc == Z_OK && S.avail_in == 0 && S.avail_out != 0) Rc = Z_BUF_ERROR; // truncated
  }
  inflateEnd(&S);
  if (Rc != Z_STREAM_END) throw Exception("zlib inflate failed (" + std::to_string(Rc) + ")");
  return Out;
}

// ---------------------------------------------------------------------------
// AES

namespace {
// Stored-format constants: changing them makes existing encrypted names
// unreadable.
const unsigned char kKeySalt[] = {'Q', 'v', 'N', 'm', 'S', 'a', 'l', 't'};
constexpr int kKeyIterations = 1000;
// With kMarker1, the sign by which UnpackBlock knows that key and alphabet were right.
constexpr uint8_t kMarker0 = 0x5A;
constexpr uint8_t kMarker1 = 0xA7;
// Counted in UTF-8, where a letter above 0x7F, as entry 4 has, takes two bytes.
constexpr size_t kMaxEncryptedNameBytes = 255;
} // namespace

// Replaces the key under FLock, so an EncryptBytes or DecryptBytes call sees either the old key or
// the new one throughout.
void TAESCryptoTransform::GenerateKey(const AnsiString& Password) {
  std::lock_guard<std::mutex> G(FLock);
  if (PKCS5_PBKDF2_HMAC_SHA1(Password.data(), static_cast<int>(Password.size()), kKeySalt,
                             sizeof(kKeySalt), kKeyIterations, sizeof(FKey), FKey) != 1)
    throw Exception("AES key generation failed");
  FHasKey = true;
}

// Takes no lock: the caller must hold FLock. Locking here would deadlock, as EncryptBytes holds
// the mutex across two calls. Counter mode gives as many bytes as it is given, and the same data
// under the same key gives the same result.
AnsiString TAESCryptoTransform::Crypt(const AnsiString& Data, bool Encrypt) {
  if (!FHasKey) throw Exception("AES transform has no key");
  if (Data.empty()) return AnsiString();
  // Counter mode from a zero counter: each call starts from the same state.
  static const unsigned char ZeroIV[16] = {};
  EVP_CIPHER_CTX* Ctx = EVP_CIPHER_CTX_new();
  if (Ctx == nullptr) throw Exception("AES encryption error");
  AnsiString Out(Data.size() + 16, '\0');
  int L1 = 0, L2 = 0;
  const bool Good =
      EVP_CipherInit_ex(Ctx, EVP_aes_256_ctr(), nullptr, FKey, ZeroIV, Encrypt ? 1 : 0) == 1 &&
      EVP_CipherUpdate(Ctx, reinterpret_cast<unsigned char*>(Out.data()), &L1,
                       reinterpret_cast<const unsigned char*>(Data.data()),
                       static_cast<int>(Data.size())) == 1 &&
      EVP_CipherFinal_ex(Ctx, reinterpret_cast<unsigned char*>(Out.data()) + L1, &L2) == 1;
  EVP_CIPHER_CTX_free(Ctx);
  if (!Good) throw Exception("AES encryption error");
  Out.resize(static_cast<size_t>(L1 + L2));
  return Out;
}

AnsiString TAESCryptoTransform::EncryptBytes(const AnsiString& Data) {
  std::lock_guard<std::mutex> G(FLock);
  AnsiString C = Crypt(Data, true);
  if (Crypt(C, false) != Data) throw Exception("AES encryption error");
  return C;
}

AnsiString TAESCryptoTransform::DecryptBytes(const AnsiString& Data) {
  std::lock_guard<std::mutex> G(FLock);
  return Crypt(Data, false);
}

// ---------------------------------------------------------------------------
// Encrypted names

namespace {

bool InSet(char c, const char* Set) {
  for (; *Set; ++Set)
    if (*Set == c) return true;
  return false;
}

// The result lies between 1 and n for n of at least 1, so at least one body byte follows the
// marker. Example: n = 5 gives 0.9589 x 5 = 4.79, cut to 4, so three body bytes stand before the
// marker. Writer and reader both compute it from the body length, so a change here makes stored
// names unreadable.
size_t MarkerPos(size_t n) { // 1-based insert position for a body of n bytes
  const auto p = static_cast<size_t>(
      std::trunc(std::fabs(std::sin(static_cast<double>(n))) * static_cast<double>(n)));
  return p < 2 ? 1 : p;
}

// Plain name from one decoded candidate; false when it is not one of ours.
bool UnpackBlock(const AnsiString& Block, UnicodeString& Plain) {
  // Four marker bytes and at least one byte of body.
  if (Block.size() < 5) return false;
  const size_t n = Block.size() - 4;
  const size_t p = MarkerPos(n) - 1;
  // Variants: 0xC9 plain, 0xCB packed with xyPackSpecial, 0xCD packed with xyPackPlain; 0xCA, 0xCC
  // and 0xCE are the same three deflated.
  const auto v = static_cast<uint8_t>(Block[p + 2]);
  if (static_cast<uint8_t>(Block[p]) != kMarker0 ||
      static_cast<uint8_t>(Block[p + 1]) != kMarker1 || v < 0xC9 || v > 0xCE)
    return false;
  const auto x = static_cast<uint8_t>(Block[p + 3]);
  AnsiString Body = Block.substr(0, p) + Block.substr(p + 4);
  // Only the body is masked; the four marker bytes are not, so x can be read before it is needed.
  XorBytes(Body, x);
  try {
    if (v == 0xCA || v == 0xCC || v == 0xCE) Body = DecompressToString(Body);
  } catch (const std::exception&) {
    return false;
  }
  // Inflating has to come first, because the writer packs before it deflates. Unpacking is the
  // encode direction of the reverse-mode tables.
  if (v == 0xCB || v == 0xCC || v == 0xCD || v == 0xCE) {
    bool Ok = false;
    Body = QVEncodeXY(Body, XYEncodings[v <= 0xCC ? xyPackSpecial : xyPackPlain], Ok);
    if (!Ok) return false;
  }
  // A name is one component; anything else is a chance match of the marker
  // under a wrong key. Its bytes need not be UTF-8: names are bytes.
  if (Body.empty() || Body.find('\0') != AnsiString::npos || Body.find('/') != AnsiString::npos)
    return false;
  Plain = FromNative(Body);
  return true;
}

} // namespace

// The result is an index into XYEncodings, 0 for a name that cannot be packed. The character sets
// tested must match the alphabets there. Examples: "Report 1.txt" gives xyPackPlain, "X-ray.txt"
// xyPackSpecial because of the "X" and the "-", and a name with "~" or any non-ASCII letter gives
// 0.
int SelectNameEncoding(const UTF8String& Name) {
  bool Special = false;
  for (char c : Name) {
    if ((c >= 'A' && c <= 'Z' && c != 'X') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        c == ' ' || c == '.')
      continue;
    if (c == 'X' || InSet(c, "!#$%&()+,-;=[]_{}@")) {
      Special = true;
      continue;
    }
    return 0;
  }
  return Special ? xyPackSpecial : xyPackPlain;
}

uint8_t ByteSum(const AnsiString& Bytes) {
  uint8_t Sum = 0;
  for (char c : Bytes)
    Sum = static_cast<uint8_t>(Sum + static_cast<uint8_t>(c));
  return Sum;
}

// Its own inverse: a second call with the same Key restores the bytes.
void XorBytes(AnsiString& Bytes, uint8_t Key) {
  for (char& c : Bytes)
    c = static_cast<char>(static_cast<uint8_t>(c) ^ Key);
}

// Every result is decrypted again and compared with Name before it is returned; failure is an
// exception, never a wrong name. Without RandomVariant the same name, key, forbidden characters
// and FirstAttempt give the same result. When Transform is given, its key is used and not one made
// from Password.
UnicodeString EncryptFileName(const UnicodeString& Name, const AnsiString& Password,
                              bool RandomVariant, TAESCryptoTransform* Transform,
                              const UnicodeString& ForbiddenChars, int FirstAttempt) {
  if (Name.empty()) return UnicodeString();
  const UTF8String u = Native(Name);
  int Pack = SelectNameEncoding(u);
  AnsiString Packed;
  if (Pack != 0) {
    bool Ok = false, Ok2 = false;
    Packed = QVDecodeXY(u, XYEncodings[Pack], Ok);
    // Packing is kept only if unpacking gives back exactly the same bytes.
    if (!Ok || QVEncodeXY(Packed, XYEncodings[Pack], Ok2) != u || !Ok2) Pack = 0;
  }
  AnsiString z;
  // From here z belongs to the form that Pack names. The packed form stays only if it deflates to
  // fewer bytes than the plain one; on a tie Pack goes back to 0, so that the variant chosen below
  // matches the body.
  if (u.size() > 20) {
    z = CompressBytesToString(u);
    if (Pack != 0) {
      AnsiString zp = CompressBytesToString(Packed);
      if (zp.size() < z.size())
        z = zp;
      else
        Pack = 0;
    }
  }
  AnsiString Body = Pack != 0 ? Packed : u;
  uint8_t Variant;
  if (u.size() > 20 && z.size() < Body.size()) {
    Body = z;
    Variant = Pack == xyPackSpecial ? 0xCC : Pack == xyPackPlain ? 0xCE : 0xCA;
  } else {
    Variant = Pack == xyPackSpecial ? 0xCB : Pack == xyPackPlain ? 0xCD : 0xC9;
  }

  UnicodeString Forbidden = ForbiddenChars;
  if (AvoidDELForFilenameEncryption.load()) Forbidden += u'\x7F';
  auto IsForbidden = [&Forbidden](char16_t c) { return Forbidden.find(c) != UnicodeString::npos; };

  std::unique_ptr<TAESCryptoTransform> Own;
  TAESCryptoTransform* T = Transform;
  if (T == nullptr) {
    Own = std::make_unique<TAESCryptoTransform>(Password);
    T = Own.get();
  }

  const uint8_t Sum = ByteSum(Body);
  // Each attempt uses another mask byte, since the same block would encrypt to the same bytes
  // again. Example: Sum 250 at attempt 10 gives 260 % 256 = 4. Attempt 256 repeats the mask of
  // attempt 0, which was not tried if that attempt was random.
  for (int a = FirstAttempt; a <= 256; ++a) {
    uint8_t x;
    if (RandomVariant && a == 0) {
      std::random_device Rd;
      x = static_cast<uint8_t>(Rd());
    } else {
      x = static_cast<uint8_t>((Sum + a) % 256);
    }
    AnsiString Block = Body;
    XorBytes(Block, x);
    const size_t p = MarkerPos(Block.size()) - 1;
    Block.insert(p, {static_cast<char>(kMarker0), static_cast<char>(kMarker1),
                     static_cast<char>(Variant), static_cast<char>(x)});
    const AnsiString c = T->EncryptBytes(Block);

    // Starts with the alphabet that lacks the forbidden character, asking first for "~", whose
    // alphabet lacks DEL and ";" as well.
    int Enc = IsForbidden(u'~')      ? xyEncryptedNoTilde
              : IsForbidden(u'\x7F') ? xyEncryptedNoDEL
              : IsForbidden(u';')    ? xyEncryptedNoSemicolon
                                     : xyEncrypted;
    for (;;) {
      bool Ok = false;
      const AnsiString Encoded = QVEncodeXY(c, XYEncodings[Enc], Ok);
      if (!Ok) throw TQVEncodingException("Filename Encryption Error (4to5 not valid)");
      const UnicodeString Result = Latin1ToWide(Encoded);
      // A dot or space at either end depends on the encrypted bytes, so a new mask byte is tried.
      if (Result.empty() || Result.front() == u'.' || Result.front() == u' ' ||
          Result.back() == u'.' || Result.back() == u' ')
        break; // next attempt
      if (!Forbidden.empty() && Enc < xyEncryptedNoTilde &&
          Result.find_first_of(Forbidden) != UnicodeString::npos) {
        // Same encrypted bytes in the next alphabet; the mask byte stays.
        ++Enc;
        continue;
      }
      bool DecOk = false;
      // Needed because DecryptFileName goes its own way: it leaves names alone that
      // IsSplitPartName accepts, and it takes the first alphabet that yields a valid block.
      // Passing T saves deriving the key again.
      const UnicodeString Back = DecryptFileName(Result, Password, DecOk, T);
      if (DecOk && Back == Name) {
        // A longer name cannot be created on the target's file system.
        const size_t Bytes = UTF8Encode(Result).size();
        if (Bytes > kMaxEncryptedNameBytes)
          throw TQVEncodingException(U("Encrypted file name too long (") +
                                     IntToStr(int64_t(Bytes)) + U(" bytes, at most 255): ") + Name);
        return Result;
      }
      FlushThreadLog();
      throw TQVEncodingException(U("Filename Encryption Error: ") + Result + U(" <> ") + Back);
    }
  }
  throw TQVEncodingException(U("Could not encrypt filename: ") + Name);
}

// Returns Name unchanged with Ok false when it cannot be decrypted. No std::exception gets out of
// the work below, not even a failed key derivation.
UnicodeString DecryptFileName(const UnicodeString& Name, const AnsiString& Password, bool& Ok,
                              TAESCryptoTransform* Transform) {
  Ok = false;
  if (Name.empty() || IsSplitPartName(Name)) return Name;
  try {
    const AnsiString Narrow = WideToLatin1(Name);
    std::unique_ptr<TAESCryptoTransform> Own;
    TAESCryptoTransform* T = Transform;
    // The name does not tell its alphabet, so each is tried. A wrong one usually meets a character
    // it lacks, or gives a block without the marker.
    for (int i = xyEncrypted; i <= xyEncryptedNoTilde; ++i) {
      bool DecOk = false;
      const AnsiString Bytes = QVDecodeXY(Narrow, XYEncodings[i], DecOk);
      if (!DecOk || Bytes.empty()) continue;
      // The key is derived only once a candidate has decoded, so ordinary names with characters
      // outside the alphabets do not cost a derivation.
      if (T == nullptr) {
        Own = std::make_unique<TAESCryptoTransform>(Password);
        T = Own.get();
      }
      UnicodeString Plain;
      if (UnpackBlock(T->DecryptBytes(Bytes), Plain)) {
        Ok = true;
        return Plain;
      }
    }
  } catch (const std::exception&) {
    // Not decryptable with this key: reported through Ok.
  }
  return Name;
}

// Decrypts level by level and keeps every delimiter, so empty levels as in "/a//b" survive. A
// level that cannot be decrypted is copied as it is. Each level sets Ok anew, so at the end it
// speaks for the last non-empty one.
UnicodeString DecryptFilePath(const UnicodeString& Path, const AnsiString& Password, bool& Ok,
                              TAESCryptoTransform* Transform, char16_t Delimiter) {
  Ok = false;
  // A "/" cannot stand in a name split at "\"; a backslash in a path split
  // at "/" is a character of a Linux name.
  if (Delimiter == u'\\' && Path.find(u'/') != UnicodeString::npos)
    throw TQVEncodingException(U("Mixed path delimiters in \"") + Path + U("\" (delimiter \"") +
                               UnicodeString(1, Delimiter) + U("\")"));
  std::unique_ptr<TAESCryptoTransform> Own;
  TAESCryptoTransform* T = Transform;
  if (T == nullptr) {
    Own = std::make_unique<TAESCryptoTransform>(Password);
    T = Own.get();
  }
  UnicodeString Out;
  size_t Start = 0;
  for (;;) {
    const size_t End = Path.find(Delimiter, Start);
    const UnicodeString Part =
        Path.substr(Start, End == UnicodeString::npos ? UnicodeString::npos : End - Start);
    if (!Part.empty()) Out += DecryptFileName(Part, Password, Ok, T);
    if (End == UnicodeString::npos) break;
    Out += Delimiter;
    Start = End + 1;
  }
  return Out;
}

// ---------------------------------------------------------------------------
// Setting-text escape

AnsiString EscapeSettingText(const AnsiString& S) {
  AnsiString R;
  R.reserve(S.size() + 8);
  for (size_t i = 0; i < S.size(); ++i) {
    const auto b = static_cast<uint8_t>(S[i]);
    if (b == 0) {
      R += '\x80';
    } else if (b < 0x20 || b == 0x80 || b == 0xA0 || (b == 0x20 && i + 1 == S.size())) {
      R += '\xA0';
      R += static_cast<char>(b + 0x20);
    } else {
      R += static_cast<char>(b);
    }
  }
  return R;
}

AnsiString UnescapeSettingText(const AnsiString& S) {
  AnsiString R;
  R.reserve(S.size());
  for (size_t i = 0; i < S.size(); ++i) {
    const auto b = static_cast<uint8_t>(S[i]);
    if (b == 0x80) {
      R += '\0';
    } else if (b == 0xA0) {
      // A 0xA0 with nothing after it is dropped.
      if (i + 1 < S.size()) R += static_cast<char>(static_cast<uint8_t>(S[++i]) - 0x20);
    } else {
      R += static_cast<char>(b);
    }
  }
  return R;
}

namespace {

// Continuation bytes (10xxxxxx) go first, then the byte that leads them.
void DropLastUTF8Char(AnsiString& U) {
  while (!U.empty() && (static_cast<uint8_t>(U.back()) & 0xC0) == 0x80)
    U.pop_back();
  if (!U.empty()) U.pop_back();
}

// A surrogate pair goes as a whole, so no half of it is left behind.
void DropLastChar(UnicodeString& S) {
  if (S.size() >= 2 && S.back() >= 0xDC00 && S.back() <= 0xDFFF && S[S.size() - 2] >= 0xD800 &&
      S[S.size() - 2] <= 0xDBFF)
    S.pop_back();
  if (!S.empty()) S.pop_back();
}

AnsiString RawUTF16Marked(const UnicodeString& S) {
  // The length is given because the text consists of zero bytes, at which a plain literal would
  // end. The units follow with the low byte first.
  AnsiString R("\0\0", 2);
  for (char16_t c : S) {
    R += static_cast<char>(c & 0xFF);
    R += static_cast<char>(c >> 8);
  }
  return R;
}

} // namespace

// A Limit of 0 or less means no limit; otherwise it counts bytes after escaping.
AnsiString EncodeSettingText(const UnicodeString& S, int Limit) {
  if (Limit <= 0) return EscapeSettingText(UTF8Encode(S));
  UTF8String U = UTF8EncodeLimited(S, Limit);
  AnsiString E = EscapeSettingText(U);
  // Escapes can double bytes: give up whole characters until it fits.
  while (E.size() > static_cast<size_t>(Limit)) {
    // The unescaped text is shortened and escaped again, since cutting the escaped form could
    // split an escape pair, and a space that becomes the last byte needs its escape. An empty text
    // has size 0, so the loop ends.
    DropLastUTF8Char(U);
    E = EscapeSettingText(U);
  }
  return E;
}

// For each length of text the WideToMarkedAnsi form is tried first, then raw UTF-16 behind two
// zero bytes; only when both are too long does the last character go. If nothing fits, the result
// is empty.
AnsiString EncodeSettingTextMarked(const UnicodeString& S, int Limit) {
  UnicodeString T = S;
  for (;;) {
    AnsiString E = EscapeSettingText(WideToMarkedAnsi(T, Limit));
    if (Limit <= 0 || E.size() <= static_cast<size_t>(Limit)) return E;
    E = EscapeSettingText(RawUTF16Marked(T));
    if (E.size() <= static_cast<size_t>(Limit) || T.empty()) return T.empty() ? AnsiString() : E;
    DropLastChar(T);
  }
}

// True for a text with the replacement character U+FFFD or one made of "@" alone; an empty text
// passes.
bool LooksMisdecoded(const UnicodeString& S) {
  if (S.find(u'\xFFFD') != UnicodeString::npos) return true;
  return !S.empty() && S.find_first_not_of(u'@') == UnicodeString::npos;
}

// IsUTF8 is only the first guess: a result that looks wrong is decoded again the other way, and
// that second reading is returned without a further test.
UnicodeString DecodeSettingText(const AnsiString& S, bool IsUTF8) {
  UnicodeString R = DecodeUTF8OrAnsi(UnescapeSettingText(S), IsUTF8);
  if (LooksMisdecoded(R)) R = DecodeUTF8OrAnsi(UnescapeSettingText(S), !IsUTF8);
  return R;
}

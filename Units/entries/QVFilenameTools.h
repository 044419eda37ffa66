// File-name tools for targets: group encodings of bytes into name alphabets,
// encrypted file names, and the escape of 8-bit setting texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "SysUtils.h"

// ---------------------------------------------------------------------------
// Group encodings

class TQVEncodingException : public Exception {
public:
  using Exception::Exception;
};

using TRevtableArray = std::vector<uint8_t>;

struct TXYEncoding {
  AnsiString TheTable;            // the alphabet, each character once
  TRevtableArray TheReverseTable; // 1-based position per character code, 0 = not in it
  int32_t FromBytes = 4;          // bytes per group
  int32_t IntoBytes = 5;          // characters per group
  int32_t RevTableSize = 128;     // character codes covered by TheReverseTable
  bool ReverseMode = false;       // packing mode: B = N + 1, K = 256, digit 0 ends a group
  void BuildReverseTable();
};

// 1..4: outputs for encrypted names; 5 and 6: packing of plain names. Index 0
// is unused. The tables are built at start-up, so decoding is thread-safe.
extern TXYEncoding XYEncodings[7];
inline constexpr int xyEncrypted = 1;
inline constexpr int xyEncryptedNoSemicolon = 2;
inline constexpr int xyEncryptedNoDEL = 3;
inline constexpr int xyEncryptedNoTilde = 4;
inline constexpr int xyPackSpecial = 5;
inline constexpr int xyPackPlain = 6;

// Normal mode raises TQVEncodingException on an impossible group; reverse mode
// returns "" with Ok false.
AnsiString QVEncodeXY(const AnsiString& Bytes, TXYEncoding& Encoding, bool& Ok);
// On failure the input comes back unchanged with Ok false.
AnsiString QVDecodeXY(const AnsiString& Chars, TXYEncoding& Encoding, bool& Ok);

// Raw deflate (no header, level 9, memory level 9, 15-bit window) / inflate.
AnsiString CompressBytesToString(const AnsiString& Bytes);
AnsiString DecompressToString(const AnsiString& Deflated);

// ---------------------------------------------------------------------------
// Encrypted file names

// AES-256 transform with a key from a password; every call starts from the
// same cipher state. Calls from several threads are serialised.
class TAESCryptoTransform : public TObject {
public:
  TAESCryptoTransform() = default;
  explicit TAESCryptoTransform(const AnsiString& Password) { GenerateKey(Password); }
  // Key from the password with the program's fixed salt.
  void GenerateKey(const AnsiString& Password);
  bool HasKey() const { return FHasKey; }
  AnsiString EncryptBytes(const AnsiString& Data);
  AnsiString DecryptBytes(const AnsiString& Data);

private:
  AnsiString Crypt(const AnsiString& Data, bool Encrypt);
  std::mutex FLock;
  unsigned char FKey[32] = {};
  bool FHasKey = false;
};

// Program setting (section Main) AvoidDELForFilenameEncryption: adds DEL to
// the forbidden characters of EncryptFileName. Set by the settings reader.
extern std::atomic<bool> AvoidDELForFilenameEncryption;

// 0 none, else xyPackPlain or xyPackSpecial.
int SelectNameEncoding(const UTF8String& Name);
uint8_t ByteSum(const AnsiString& Bytes);
void XorBytes(AnsiString& Bytes, uint8_t Key);

// Transform, when given, is used instead of Password. Raises
// TQVEncodingException when no verified name can be made.
UnicodeString EncryptFileName(const UnicodeString& Name, const AnsiString& Password,
                              bool RandomVariant, TAESCryptoTransform* Transform,
                              const UnicodeString& ForbiddenChars, int FirstAttempt = 0);
// The plain name with Ok true, or Name itself with Ok false. Never raises for
// a name that is not an encrypted name.
UnicodeString DecryptFileName(const UnicodeString& Name, const AnsiString& Password, bool& Ok,
                              TAESCryptoTransform* Transform = nullptr);
// Every component between delimiters decrypted; Ok reports the last
// non-empty component. Raises TQVEncodingException for mixed delimiters.
UnicodeString DecryptFilePath(const UnicodeString& Path, const AnsiString& Password, bool& Ok,
                              TAESCryptoTransform* Transform = nullptr, char16_t Delimiter = u'/');

// ---------------------------------------------------------------------------
// Setting-text escape (stored format of configuration values)

AnsiString EscapeSettingText(const AnsiString& S);
AnsiString UnescapeSettingText(const AnsiString& S);
// UTF-8, escaped; with Limit > 0 the result has at most Limit bytes.
AnsiString EncodeSettingText(const UnicodeString& S, int Limit);
// Marked 8-bit form, escaped; with Limit > 0 at most Limit bytes.
AnsiString EncodeSettingTextMarked(const UnicodeString& S, int Limit);
UnicodeString DecodeSettingText(const AnsiString& S, bool IsUTF8);
bool LooksMisdecoded(const UnicodeString& S);

// Name decryption and the encodings under it: an encrypted name or path,
// group-encoded text, deflated bytes and escaped setting texts. A name that
// decrypts must encrypt and decrypt back to the same plain name.
#include <memory>

#include "FuzzCommon.h"
#include "QVFilenameTools.h"

namespace {
// Key derivation is slow; one transform serves every run.
TAESCryptoTransform& Transform() {
  static TAESCryptoTransform T("fuzz");
  return T;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::TInput In(Data, Size);
  const uint8_t Mode = In.Byte();
  const std::string Bytes = In.Rest();
  const UnicodeString Text = fuzz::Wide(Bytes, Mode & 0x80);
  try {
    switch (Mode & 7) {
    case 0: {
      bool Ok = false;
      const UnicodeString Plain = DecryptFileName(Text, "", Ok, &Transform());
      if (!Ok) break;
      UnicodeString Again;
      try {
        Again = EncryptFileName(Plain, "", false, &Transform(), UnicodeString());
      } catch (const TQVEncodingException&) {
        break;
      }
      bool Ok2 = false;
      fuzz::Check(DecryptFileName(Again, "", Ok2, &Transform()) == Plain && Ok2,
                  "a decrypted name encrypts to another name");
      break;
    }
    case 1: {
      bool Ok = false;
      (void)DecryptFilePath(Text, "", Ok, &Transform(), (Mode & 8) ? u'\\' : u'/');
      break;
    }
    case 2: {
      const int E = 1 + (Mode >> 3) % 6;
      bool Ok = false;
      const AnsiString Decoded = QVDecodeXY(Bytes, XYEncodings[E], Ok);
      if (!Ok) break;
      bool Ok2 = false;
      const AnsiString Encoded = QVEncodeXY(Decoded, XYEncodings[E], Ok2);
      if (!Ok2) break;
      bool Ok3 = false;
      fuzz::Check(QVDecodeXY(Encoded, XYEncodings[E], Ok3) == Decoded && Ok3,
                  "decoded bytes encode to a text that decodes otherwise");
      break;
    }
    case 3:
      (void)DecompressToString(Bytes);
      break;
    case 4:
      (void)UnescapeSettingText(Bytes);
      fuzz::Check(UnescapeSettingText(EscapeSettingText(Bytes)) == Bytes,
                  "an escaped setting text unescapes otherwise");
      break;
    default:
      (void)DecodeSettingText(Bytes, Mode & 8);
      (void)LooksMisdecoded(Text);
      (void)SelectNameEncoding(Bytes);
      break;
    }
  } catch (const Exception&) {
  }
  return 0;
}

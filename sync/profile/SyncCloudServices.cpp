/*
 * Works on the UTF-8 bytes rather than on characters, so one character outside ASCII gives several
 * escapes: "é" is C3 A9 and becomes "%C3%A9".
 */
#include "SyncCloudServices.h"

AnsiString TCloudBase::URLEncode(const UnicodeString& Text) {
  static const char Hex[] = "0123456789ABCDEF";
  const AnsiString Bytes = UTF8Encode(Text);
  AnsiString R;
  R.reserve(Bytes.size() * 3);
  for (unsigned char C : Bytes) {
    if ((C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '-' ||
        C == '.' || C == '_' || C == '=' || C == '~') {
      R += static_cast<char>(C);
    } else {
      R += '%';
      R += Hex[C >> 4];
      R += Hex[C & 15];
    }
  }
  return R;
}

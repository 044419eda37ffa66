#include "MimeText.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "Base64.h"

// Named, not anonymous: the unity build puts this file beside others.
namespace mime_impl {

bool FitsQuoted(unsigned char C) {
  return C >= 0x20 && C < 0x7f && C != '"' && C != '\\';
}

} // namespace mime_impl

bool MimeIsAscii(const std::string& S) {
  for (unsigned char C : S)
    if (C >= 0x80) return false;
  return true;
}

void AppendMimeBase64Lines(std::string& Out, const std::string& Data) {
  // Written in place: a file of many megabytes makes no string per line.
  const size_t Lines = (Data.size() + 56) / 57;
  const size_t Start = Out.size();
  Out.resize(Start + Base64Length(Data.size()) + Lines * 2);
  char* O = Out.data() + Start;
  const auto* P = reinterpret_cast<const uint8_t*>(Data.data());
  for (size_t Line = 0; Line < Data.size(); Line += 57) {
    O = Base64EncodeInto(P + Line, std::min<size_t>(57, Data.size() - Line), O);
    *O++ = '\r';
    *O++ = '\n';
  }
}

std::string MimeEncodedWords(const std::string& S) {
  std::string Out;
  size_t At = 0;
  while (At < S.size()) {
    size_t End = std::min(S.size(), At + 45);
    while (End < S.size() && End > At && (uint8_t(S[End]) & 0xC0) == 0x80)
      --End;
    if (End == At) End = std::min(S.size(), At + 45);
    if (!Out.empty()) Out += "\r\n ";
    Out += "=?UTF-8?B?" + Base64Encode(S.data() + At, End - At) + "?=";
    At = End;
  }
  return Out;
}

std::string MimeFileNameParams(const std::string& Param, const std::string& Name,
                               TMimeNameForm Form) {
  std::string Plain;
  for (unsigned char C : Name)
    Plain += mime_impl::FitsQuoted(C) ? char(C) : '_';
  std::string R = Param + "=\"" + Plain + "\"";
  const bool Extended =
      Form == TMimeNameForm::ExtendedWhenNotAscii ? !MimeIsAscii(Name) : Plain != Name;
  if (Extended) {
    static const char Hex[] = "0123456789ABCDEF";
    std::string Pct;
    for (unsigned char C : Name) {
      if (std::isalnum(C) || C == '.' || C == '-' || C == '_')
        Pct += char(C);
      else
        Pct += std::string("%") + Hex[C >> 4] + Hex[C & 15];
    }
    R += ";\r\n " + Param + "*=UTF-8''" + Pct;
  }
  return R;
}

std::string MimeDate(std::time_t At, TMimeZone Zone) {
  std::tm T{};
  if (Zone == TMimeZone::Local)
    ::localtime_r(&At, &T);
  else
    ::gmtime_r(&At, &T);
  static const char* Days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const long Off = Zone == TMimeZone::Local ? T.tm_gmtoff / 60 : 0;
  char Buf[64];
  std::snprintf(Buf, sizeof Buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", Days[T.tm_wday],
                T.tm_mday, Months[T.tm_mon], T.tm_year + 1900, T.tm_hour, T.tm_min, T.tm_sec,
                Off < 0 ? '-' : '+', std::labs(Off) / 60, std::labs(Off) % 60);
  return Buf;
}

std::string MimeRandomHex(int Bytes) {
  unsigned char B[32] = {};
  Bytes = std::clamp(Bytes, 0, 32);
  if (RAND_bytes(B, Bytes) != 1)
    for (int i = 0; i < Bytes; ++i)
      B[i] = static_cast<unsigned char>(std::rand());
  static const char Hex[] = "0123456789abcdef";
  std::string R;
  for (int i = 0; i < Bytes; ++i) {
    R += Hex[B[i] >> 4];
    R += Hex[B[i] & 15];
  }
  return R;
}

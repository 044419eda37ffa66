#include "MimeText.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

// Named, not anonymous: the unity build puts this file beside others.
namespace mime_impl {

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes the base64 of N bytes at O; returns the end.
char* Base64Into(const uint8_t* P, size_t N, char* O) {
  size_t i = 0;
  for (; i + 2 < N; i += 3) {
    const uint32_t V = uint32_t(P[i]) << 16 | uint32_t(P[i + 1]) << 8 | P[i + 2];
    *O++ = kBase64[V >> 18 & 63];
    *O++ = kBase64[V >> 12 & 63];
    *O++ = kBase64[V >> 6 & 63];
    *O++ = kBase64[V & 63];
  }
  if (i < N) {
    uint32_t V = uint32_t(P[i]) << 16;
    if (i + 1 < N) V |= uint32_t(P[i + 1]) << 8;
    *O++ = kBase64[V >> 18 & 63];
    *O++ = kBase64[V >> 12 & 63];
    *O++ = i + 1 < N ? kBase64[V >> 6 & 63] : '=';
    *O++ = '=';
  }
  return O;
}

bool FitsQuoted(unsigned char C) {
  return C >= 0x20 && C < 0x7f && C != '"' && C != '\\';
}

} // namespace mime_impl

bool MimeIsAscii(const std::string& S) {
  for (unsigned char C : S)
    if (C >= 0x80) return false;
  return true;
}

std::string MimeBase64(const std::string& Data) {
  std::string Out((Data.size() + 2) / 3 * 4, '\0');
  mime_impl::Base64Into(reinterpret_cast<const uint8_t*>(Data.data()), Data.size(), Out.data());
  return Out;
}

void AppendMimeBase64Lines(std::string& Out, const std::string& Data) {
  // Written in place: a file of many megabytes makes no string per line.
  const size_t Lines = (Data.size() + 56) / 57;
  const size_t Start = Out.size();
  Out.resize(Start + (Data.size() + 2) / 3 * 4 + Lines * 2);
  char* O = Out.data() + Start;
  const auto* P = reinterpret_cast<const uint8_t*>(Data.data());
  for (size_t Line = 0; Line < Data.size(); Line += 57) {
    O = mime_impl::Base64Into(P + Line, std::min<size_t>(57, Data.size() - Line), O);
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
    Out += "=?UTF-8?B?" + MimeBase64(S.substr(At, End - At)) + "?=";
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

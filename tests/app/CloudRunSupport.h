// What the whole runs over cloud test services compare a side's files by:
// the service's MD5 as lower-case hex, and its RFC 3339 times.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "QVJSON.h"
#include "QVMD5Utils.h"
#include "SysUtils.h"

namespace cloud_runs {

inline std::string Md5Hex(const std::string& Bytes) {
  std::string H = MD5HexOfBuffer(Bytes.data(), uint32_t(Bytes.size()));
  for (char& Ch : H)
    Ch = char(tolower(static_cast<unsigned char>(Ch)));
  return H;
}

// Milliseconds since 1970 of "2026-12-30T07:29:14.123Z"; -1 when it is not one.
inline int64_t MsOfRfc3339(const std::string& T) {
  tm Tm{};
  int Ms = 0;
  if (std::sscanf(T.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &Tm.tm_year, &Tm.tm_mon, &Tm.tm_mday,
                  &Tm.tm_hour, &Tm.tm_min, &Tm.tm_sec, &Ms) < 6)
    return -1;
  Tm.tm_year -= 1900;
  Tm.tm_mon -= 1;
  return int64_t(timegm(&Tm)) * 1000 + Ms;
}

// A text member of a JSON object, empty when missing or null.
inline std::string JsonStr(TJSONObject* O, const char16_t* N) {
  TJSONValue* V = O ? O->GetValue(N) : nullptr;
  return V && !V->Null() ? UTF8Encode(V->Value()) : std::string();
}

} // namespace cloud_runs

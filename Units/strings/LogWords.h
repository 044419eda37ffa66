// Small words of log and trace lines.
#pragma once

#include "DateUtils.h"

inline const char16_t* TF(bool B) {
  return B ? u"TRUE" : u"FALSE";
}

inline const char* YN(bool B) {
  return B ? "Y" : "N";
}

inline UnicodeString TimeStamp() {
  return DateTimeToStr(Now());
}

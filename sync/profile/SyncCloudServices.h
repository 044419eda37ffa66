// The one routine of the cloud connection layer the profile model uses.
// Lives in sync/ until the cloud layer has its own library.
#pragma once

#include "SysUtils.h"

class TCloudBase {
public:
  // Percent-encodes the UTF-8 bytes of Text: letters, digits, "-", ".", "_",
  // "=" and "~" stay, every other byte becomes "%" and two hex digits ("'"
  // thus becomes "%27").
  static AnsiString URLEncode(const UnicodeString& Text);
};

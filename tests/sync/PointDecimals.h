// Result texts with the point as decimal separator, whatever the machine's,
// for a test's scope.
#pragma once

#include "DateUtils.h"

class TPointDecimals {
public:
  TPointDecimals() : Saved(FormatSettings.DecimalSeparator) {
    FormatSettings.DecimalSeparator = u'.';
  }
  ~TPointDecimals() { FormatSettings.DecimalSeparator = Saved; }
  TPointDecimals(const TPointDecimals&) = delete;
  TPointDecimals& operator=(const TPointDecimals&) = delete;

private:
  char16_t Saved;
};

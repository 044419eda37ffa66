// Settings that only one kind of side reads: each a field of a side's
// protocol settings (TFTPSettings), as a row for the left side and one for
// the right. The table belongs to this program, whatever adapters it has:
// the profile's setting table puts the rows where they always stood, since
// its order is the order of every export.
#pragma once

#include <vector>

#include "SideRegistry.h"

struct TSideSettingRow {
  const char16_t* Name[2]; // left, right
  const char16_t* ShortName[2];
  AnsiString TFTPSettings::*Field;
  const char16_t* Default;
  const char16_t* Description;
  const char16_t* Category;
};

// The rows of a kind, in the setting table's order; empty for most kinds.
const std::vector<TSideSettingRow>& SideSettingRows(TSideKind Kind);

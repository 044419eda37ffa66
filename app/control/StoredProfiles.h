// The profiles stored in the configuration, read in one go.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "SysUtils.h"

// The stored profile names (decoded, at most 200 characters) with their
// options strings, in the configuration's order.
std::vector<std::pair<UnicodeString, AnsiString>> StoredProfileOptions();
// Calls Callback once per stored profile (the name and its options string),
// in the order of the sorted key list.
void EnumerateProfiles(
    const std::function<void(const UnicodeString& Name, const AnsiString& Opt)>& Callback);

// "No profile named <Name> in configuration file <file>", with the stored
// names close to Name where there are any.
UnicodeString NoSuchProfileText(const UnicodeString& Name);

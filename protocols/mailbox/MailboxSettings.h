// The stored settings of a mailbox side, written as the side reads them, for
// whatever edits them (the "SET" verb).
#pragma once

#include "SysUtils.h"

// One stored setting of a mailbox side as LoadSettings reads it: for the
// side's user User, the key Name (any case; stored as LoadSettings names
// it) with Value in its stored form. Returns why Value cannot serve; empty
// when Into holds what to write. The password is never stored: the side's
// own is kept enciphered with the profile.
struct TMailboxSettingWrite {
  UnicodeString Section, Key, Value;
};
bool IsMailboxSettingName(const UnicodeString& Name);
UnicodeString MailboxSettingWrite(const UnicodeString& User, const UnicodeString& Name,
                                  const UnicodeString& Value, TMailboxSettingWrite& Into);

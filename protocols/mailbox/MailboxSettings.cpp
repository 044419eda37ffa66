/*
 * Turns a setting name and a typed value into the section, key and stored text that
 * TOrbEmailDrive::LoadSettings later reads. A fixed table maps each name to a form, and that form
 * decides how the value is checked and whether it is scrambled. Nothing is written here: the
 * caller gets either a reason for refusal or an empty string with Into filled.
 */
#include "MailboxSettings.h"

#include <string>

#include "CloudStorage.h"
#include "CloudTokens.h"
#include "MailboxFormat.h"
#include "QVAnsiStrings.h"
#include "SmtpClient.h"

using namespace mailbox;

namespace {

// A port as decimal digits, -1 when it is none.
int32_t PortNumber(const UnicodeString& Text) {
  const std::string T = UTF8Encode(Text);
  // Five digits at most keep V within 99999, so it cannot overflow; 0 and 65536 to 99999 still
  // pass and are left to the caller's range check.
  if (T.empty() || T.size() > 5) return -1;
  int32_t V = 0;
  for (char C : T) {
    if (C < '0' || C > '9') return -1;
    V = V * 10 + (C - '0');
  }
  return V;
}

enum class TMailboxKeyForm { Scrambled, Port, Flag, TriState, Refused };
struct TMailboxKey {
  const char16_t* Name;
  TMailboxKeyForm Form;
};
constexpr TMailboxKey kMailboxKeys[] = {
    {u"SMTPServer", TMailboxKeyForm::Scrambled},
    {u"SMTPPort", TMailboxKeyForm::Port},
    {u"Pop3Server", TMailboxKeyForm::Scrambled},
    {u"Pop3Port", TMailboxKeyForm::Port},
    {u"EmailBox", TMailboxKeyForm::Scrambled},
    {u"UseSSL", TMailboxKeyForm::Flag},
    {u"DownloadUnknownMails", TMailboxKeyForm::Flag},
    {u"POP3User", TMailboxKeyForm::Scrambled},
    {u"POP3Password", TMailboxKeyForm::Refused},
    {u"CryptMetaInfo", TMailboxKeyForm::Flag},
    {u"Explicit", TMailboxKeyForm::Flag},
    {u"Pop3ImplicitTLS", TMailboxKeyForm::TriState},
    {u"SMTPImplicitTLS", TMailboxKeyForm::TriState},
};

const TMailboxKey* FindMailboxKey(const UnicodeString& Name) {
  for (const TMailboxKey& K : kMailboxKeys)
    if (UpperCase(Name) == UpperCase(K.Name)) return &K;
  return nullptr;
}

} // namespace

bool IsMailboxSettingName(const UnicodeString& Name) {
  return FindMailboxKey(Name) != nullptr;
}

UnicodeString MailboxSettingWrite(const UnicodeString& User, const UnicodeString& Name,
                                  const UnicodeString& Value, TMailboxSettingWrite& Into) {
  const TMailboxKey* K = FindMailboxKey(Name);
  if (!K) return u"no mailbox setting is named " + Name;
  // The table's spelling replaces the caller's, so "smtpport" is stored as "SMTPPort".
  const UnicodeString Key = K->Name;
  // User "bob" gives "email_storage_bob", with "_B" appended in the branded edition. Section and
  // Key are set before the value is checked, so a refusal leaves them filled; only the returned
  // text tells success.
  Into.Section = u"email_storage" + (User.empty() ? UnicodeString() : u"_" + User) +
                 (BrandedEdition ? u"_B" : u"");
  Into.Key = Key;
  switch (K->Form) {
  case TMailboxKeyForm::Refused:
    return Key + u" is not stored: the side's password is the one of its URL, which the "
                 u"profile keeps enciphered";
  case TMailboxKeyForm::Port: {
    const int32_t P = PortNumber(Value);
    if (P < 1 || P > 65535) return Key + u" takes a port from 1 to 65535, not " + Value;
    Into.Value = IntToStr(int64_t(P));
    return UnicodeString();
  }
  case TMailboxKeyForm::Flag:
  case TMailboxKeyForm::TriState:
    // An empty tri-state reads back as -1, which leaves the start of TLS to the port and the other
    // TLS settings.
    if (Value == u"1" || Value == u"0" || (Value.empty() && K->Form == TMailboxKeyForm::TriState)) {
      Into.Value = Value;
      return UnicodeString();
    }
    return Key +
           (K->Form == TMailboxKeyForm::Flag ? u" takes 1 or 0, not "
                                             : u" takes 1, 0 or nothing, not ") +
           Value;
  case TMailboxKeyForm::Scrambled:
    break;
  }
  const std::string Text = UTF8Encode(Value);
  // EmailBox may hold blanks because it is a list, whose entries are checked one by one below.
  if (HasControlCharacter(Text) || (Key != u"EmailBox" && Text.find(' ') != std::string::npos))
    return Key + u" cannot hold a blank or a control character";
  if (Key == u"EmailBox" && !Text.empty())
    for (const std::string& A : SplitAddressList(Text)) {
      TMailAddress Parsed;
      // The same test as in TOrbEmailDrive::Addresses, so a list that would fail at sending is
      // refused before it is stored.
      if (!ParseMailAddress(A, Parsed) || Parsed.Address != A)
        return UTF8DecodeLenient("The mailbox address \"" + A + "\" is not a mail address");
    }
  Into.Value = UTF8DecodeLenient(EncryptText(Text, kSettingsKey));
  return UnicodeString();
}

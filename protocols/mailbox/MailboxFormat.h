// The stored form of a file in a mailbox: the description of the file that
// travels as the subject of its mail (name=value entries joined with ";"),
// its scrambled form, the mail itself with the file as its only part, and
// the reading of such a mail back (headers, encoded words, the data part).
// Texts are UTF-8 bytes throughout.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "SysUtils.h"

namespace mailbox {

// The fixed ten characters put before a description before it is scrambled,
// and the key numbers of the scrambler (descriptions; stored settings).
inline constexpr const char* kDescriptionMarker = "QvMailBox1";
inline constexpr uint16_t kDescriptionKey = 0x5A17;
inline constexpr uint16_t kSettingsKey = 0x3C9B;
inline constexpr const char* kScrambledPrefix = "encrypted";

// name=value entries in their order.
class TDescription {
public:
  // The value of Name, empty when absent.
  std::string Get(const std::string& Name) const;
  bool Has(const std::string& Name) const;
  // Replaces the value of Name, or appends the entry.
  void Set(const std::string& Name, const std::string& Value);
  void Remove(const std::string& Name);
  // Integer value; Default when absent or no whole number.
  int64_t GetInt(const std::string& Name, int64_t Default) const;
  // The delimited text: entries joined with ";", an entry that holds a
  // blank, a control character, a ";" or a double quote enclosed in double
  // quotes with inner ones doubled.
  std::string Text() const;
  // The reverse of Text: entries end at ";" and at blanks and control
  // characters outside double quotes; a quoted value (name="a b") reads as
  // its text.
  static TDescription Parse(const std::string& Text);
  const std::vector<std::string>& Entries() const { return FEntries; }

private:
  std::vector<std::string> FEntries; // "name=value"
};

// A name cannot be written in the 8-bit character set (a character above
// U+00FF): its description is scrambled and marked "utf8".
bool NameNeedsUtf8(const UnicodeString& Name);
// A character below 0x20 or 0x7F: such a text never goes into a header as it
// stands.
bool HasControlCharacter(const std::string& S);

// The subject of a description: plain, or "encrypted" and the scrambled
// marker and description when Scramble is set.
std::string EncryptMeta(const std::string& Description, bool Scramble);
// The description of a subject. Own: the mail is one of this program's
// (a description that names a "filename", or whose marker matched after
// unscrambling); Scrambled: it came out of the scrambler.
std::string DecryptMeta(const std::string& Subject, bool& Own, bool& Scrambled);

// A day-fraction date-time as the description writes it ("." as decimal
// point, digits enough that it reads back as the same number), and back (0
// when it does not read; "," is read as the point of older mails).
std::string DateTimeText(double D);
double ParseDateTimeText(const std::string& S);
// The stored time of a file time (UTC, 100 ns since 1601): the whole
// millisecond it lies in, as a day-fraction date-time. The side keeps
// milliseconds, which a date-time holds exactly enough to come back as
// the same millisecond; cut, never rounded up past the file's own time.
double StoredDateTime(int64_t FileTime);

// The name of the attachment: the name when every character fits the 8-bit
// set, else "Attachment" and the extension (or just "Attachment").
std::string AttachmentName(const UnicodeString& Name);

// A mail this program wrote carries the SHA-256 of its data (hexadecimal)
// and a MAC over its subject and that digest, keyed by the account's secret
// (HMAC-SHA256 of kMacLabel, LF, the subject, LF, the digest; hexadecimal).
// Anyone may send the mailbox a mail with the right subject; only a mail
// whose MAC holds is taken as a file.
inline constexpr const char* kDataDigestHeader = "X-Quorvanta-Data";
inline constexpr const char* kMacHeader = "X-Quorvanta-MAC";
inline constexpr const char* kMacLabel = "QvMailBox1";
std::string DataDigest(const std::string& Data);
std::string MailMac(const std::string& Secret, const std::string& Subject,
                    const std::string& Digest);

struct TStoredMail {
  std::string FromAddress;              // local@domain
  std::vector<std::string> ToAddresses; // local@domain each
  std::string Subject;                  // UTF-8
  std::string Mailer;                   // X-Mailer
  // The file's data, sent as the mail's only part; without it (a deletion
  // mark) the mail has an empty text body.
  bool WithData = false;
  const std::string* Data = nullptr;
  std::string AttachmentName; // UTF-8
  std::string ContentType = "application/octet-stream";
  // The account's secret the mail is signed with (unsigned when empty).
  std::string Secret;
};

// The whole message, CR LF lines; MessageId: the Message-ID it was given.
std::string ComposeStoredMail(const TStoredMail& M, std::string* MessageId = nullptr);

// A mail as read back over POP3.
class TReadMail {
public:
  explicit TReadMail(const std::string& Raw);
  // The first header Name (any case), unfolded, encoded words decoded to
  // UTF-8; empty when absent.
  std::string Header(const std::string& Name) const;
  // The file's data by the download's rules: the decoded body of a single
  // part; else the first part whose disposition is "attachment", decoded;
  // else the undecoded body, then each part's undecoded body. Empty when
  // none holds anything.
  std::string Data() const;
  // How far the mail is one of this program's, by its signature.
  enum class TSigned { None, Wrong, Good };
  TSigned Signature(const std::string& Secret) const;
  // The data digest the signature covers (lower-case hexadecimal).
  std::string SignedDigest() const;

private:
  struct TPart {
    std::vector<std::pair<std::string, std::string>> Headers; // name lower-case
    std::string Body;                                         // as it stands
    std::string Get(const std::string& Name) const;
  };
  static TPart ParsePart(const std::string& Text);
  static std::string Decoded(const TPart& P);
  std::vector<TPart> SubParts() const;
  TPart FMain;
};

// Splits a list of addresses at ",", double quotes protecting commas; each
// entry reduced to its address part (between "<" and ">" when present).
std::vector<std::string> SplitAddressList(const std::string& List);

} // namespace mailbox

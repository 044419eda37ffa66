// Pieces of a MIME message that the mail client and the mailbox side
// compose alike: base64 lines, encoded words, file name parameters, the date and
// random tokens for message IDs and boundaries.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

bool MimeIsAscii(const std::string& S);

// Appends Data in base64 lines of 76 characters, each ended by CR LF.
void AppendMimeBase64Lines(std::string& Out, const std::string& Data);

// "=?UTF-8?B?...?=" words of at most 75 characters, split between UTF-8
// sequences, joined by folding.
std::string MimeEncodedWords(const std::string& S);

// When a file name gets its UTF-8 form (RFC 2231) beside the quoted one.
enum class TMimeNameForm : uint8_t {
  // Only a name that is not ASCII: the caller gives a name that is already
  // fit for a header.
  ExtendedWhenNotAscii,
  // Any name whose quoted form had to replace a byte.
  ExtendedWhenReplaced,
};

// Param="name" with "_" for each byte that cannot stand in it (control
// characters, quote, backslash, bytes of 0x80 and above), and where Form
// asks for it ";\r\n Param*=UTF-8''name" percent-encoded.
std::string MimeFileNameParams(const std::string& Param, const std::string& Name,
                               TMimeNameForm Form);

enum class TMimeZone : uint8_t { Gmt, Local };

// "Wed, 30 Dec 2026 09:30:00 +0000": At in GMT, or in local time with the
// zone's offset.
std::string MimeDate(std::time_t At, TMimeZone Zone);

// Bytes random bytes (at most 32) in lower-case hex.
std::string MimeRandomHex(int Bytes);

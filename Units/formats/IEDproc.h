// Text codings of 8-bit texts used by the protocol adapters, the web GUI
// server and the XML model: HTML/XML entity decoding, the XML writer's
// escaping, URL percent-encoding with a stop character, Base64 encoding and
// trimming by a byte set. Everything works byte by byte; nothing converts
// between character sets.
#pragma once

#include <cstdint>

#include "QVGlobal.h"
#include "SysUtils.h"

// Named entities in lookup order; the position (1-based) at which a lookup
// text is found selects the character (see DecodeHTML).
extern const AnsiString IEDEntityList; // "&quot;&lt;&gt;&apos;&amp;&nbsp;"
extern const AnsiString Base64Alphabet;
// Tab, LF, CR and blank: what the decoders trim.
extern const TByteSet IEDTrimSet;

// Named entities first (each kind repeated until none is left, "&quot;"
// before "&amp;" before the others), then trimming of IEDTrimSet, then "%"
// followed by two hexadecimal digits as one byte (1..255). A "%" that is not
// followed by a hexadecimal number becomes a blank and takes the two
// characters after it; "%00" stays. With StopChar (0 = none) nothing after
// the first StopChar is percent-decoded.
AnsiString DecodeHTMLEntitiesAnsi(const AnsiString& S, char StopChar = 0);

// One left-to-right scan over "&#n;", "&#xh;" and the named entities (";" or
// a blank ends an entity and is removed with it; an entity at the end of the
// text needs neither). Numbers 0..255 give that byte, 256..U+10FFFF the
// character's UTF-8 bytes, a surrogate, a negative number or one above
// U+10FFFF gives U+FFFD, a text that is no number a blank. Unknown entities
// stay. Produced characters are never decoded again. Trim first removes
// IEDTrimSet at both ends. Never raises.
AnsiString DecodeHTML(const AnsiString& S, bool Trim);

// The XML writer's escaping: " & < > as entities, backslash and bytes
// 160..255 as "&#<decimal>;"; every other byte is copied.
AnsiString EncodeXMLTextAnsi(const AnsiString& S);
// Text for an HTML page: & < > " ' as entities, every other byte (UTF-8
// included) copied.
AnsiString EscapeHtmlText(const AnsiString& S);

// Percent-encodes (upper-case hex) bytes below 32, from 128 on and the
// reserved set: blank " # % & ' * + < > @ backslash, plus "?" when
// EncodeQuestionMark is set. From the first StopChar (0 = none) on the text
// is copied unchanged.
AnsiString URLEncodeAnsi(const AnsiString& S, char StopChar = 0, bool EncodeQuestionMark = false);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
AnsiString Base64EncodeAnsi(const AnsiString& S);
// The same for Count bytes at P; an empty block (or nullptr) gives "".
AnsiString Base64EncodeBuffer(const void* P, int32_t Count);

// S without the set's bytes at both ends; "" when every byte is in the set.
AnsiString TrimCharSetAnsi(const AnsiString& S, const TByteSet& Set);

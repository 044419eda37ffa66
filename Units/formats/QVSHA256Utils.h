// SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104, 64-byte block) of texts,
// byte arrays and whole streams, for request signing and tree hashes. Texts
// enter the digests one byte per character (AnsiString bytes as they are).
// Nothing here keeps state between calls, so any number of threads may hash
// at once.
#pragma once

#include "Classes.h"
#include "SysUtils.h"

// Lower-case hexadecimal, 64 characters.
AnsiString SHA256HexOfText(const AnsiString& Text);
// The whole stream from position 0 to its end; the position is left at the
// end (callers set it again). A read that fails raises EReadError.
AnsiString SHA256HexOfStream(TStream* Stream);

// Raw 32-byte digests.
TBytes SHA256OfText(const AnsiString& Text);
TBytes SHA256OfBytes(const TBytes& Data);

// Raw 32-byte HMAC-SHA256; a key longer than the block is hashed first, as
// the RFC says.
TBytes HMACSHA256WithTextKey(const AnsiString& Key, const AnsiString& Data);
TBytes HMACSHA256WithKey(const TBytes& Key, const AnsiString& Data);
// Lower-case hexadecimal HMAC-SHA256, 64 characters.
AnsiString HMACSHA256Hex(const TBytes& Key, const AnsiString& Data);

// Lower-case hexadecimal of any bytes.
AnsiString BytesToHexLower(const TBytes& Bytes);

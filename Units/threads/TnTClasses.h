// A handle stream over a local file, and the text of a whole stream.
#pragma once

#include <cstdint>

#include "Classes.h"
#include "SysUtils.h"

// Opens with the open modes of Classes.h: access in the low two bits (3 is
// invalid), sharing in bits 4 to 7 (above 4 invalid; Linux has no share
// locks, so valid sharing modes do not restrict others). Modes from fmCreate
// on create or truncate the file. Raises EFOpenError
// "Cannot open file \"<full name>\". <reason>" or EFCreateError
// "Cannot create file \"<full name>\". <reason>". Folders are refused.
class TTnTFileStream : public THandleStream {
public:
  TTnTFileStream(const UnicodeString& AFileName, uint16_t Mode);
  // Rights are accepted for the call's shape (new files get 0666 less umask).
  TTnTFileStream(const UnicodeString& AFileName, uint16_t Mode, uint32_t Rights);
  ~TTnTFileStream() override;
  TTnTFileStream(const TTnTFileStream&) = delete;
  TTnTFileStream& operator=(const TTnTFileStream&) = delete;

  // The name as opened (the long-path form, which is the path itself here).
  const UnicodeString& FileName() const { return FFileName; }

private:
  UnicodeString FFileName;
};

// The whole stream from position 0 decoded as UTF-8 (Latin-1 when it is not
// valid UTF-8); the position is 0 afterwards.
UnicodeString StreamToString(TStream* Stream);

// The media type sent as the content type of an uploaded file, chosen by the
// file name's extension from a fixed table.
#pragma once

#include "SysUtils.h"

// AFileName is a local name or a URL (the extension of a URL's file name,
// without its query). ASCII letter case of the extension is ignored; an
// extension the table does not hold, or none, gives "binary/octet-stream".
AnsiString MimeTypeForFileName(const UnicodeString& AFileName);

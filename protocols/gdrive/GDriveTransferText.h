// The texts of the Google Drive driver's transfers: upload metadata and the
// first part of a multipart body, the removal of "parents" from metadata,
// the resumable protocol's header values and offsets, the choice between
// one request and a resumable session, and the parallel-upload limit.
#pragma once

#include <cstdint>

#include "SysUtils.h"

// Uploads below this size go in one request unless forced otherwise.
inline constexpr int64_t kGDriveResumableThreshold = 5242880;

// UTC date and time as "YYYY-MM-DDTHH:MM:SS.00Z" (whole seconds).
AnsiString GDriveIsoZ(TDateTime UTC);

// The upload metadata as one JSON object (UTF-8): "name", "description"
// (when given), "mimeType", "parents" (the one parent ID), "modifiedTime"
// (when Modified is given, UTC). The name goes as it is: its bytes are the
// file's identity.
AnsiString GDriveUploadMetadata(const UnicodeString& Name, const UnicodeString& Description,
                                const AnsiString& MimeType, const UTF8String& ParentId,
                                const TDateTime* ModifiedUTC);

// Metadata without its "parents" member (and the comma before it); the
// member's end is searched before Boundary (when the text holds it) or the
// next "}". A text without the member comes back unchanged.
AnsiString GDriveRemoveParents(const AnsiString& Metadata, const AnsiString& Boundary);

// The body text that goes between the transport's opening boundary and the
// content of a multipart upload: the metadata part, the next boundary and
// the content part's header. A text/plain file's content goes as
// application/octet-stream (its metadata keeps text/plain).
AnsiString GDriveMultipartFirstPart(const AnsiString& Metadata, const AnsiString& LocalMime,
                                    const AnsiString& Boundary);

// The value of the first response header of that name (ASCII case ignored,
// as HTTP names are), up to the end of its line, blanks trimmed; empty when
// there is none.
AnsiString GDriveHeaderValue(const AnsiString& ResponseHeaders, const AnsiString& Name);

// The offset the service asks the content from after a 308: the last byte
// of its "Range" value ("bytes=0-4194303") plus 1; 0 without a usable
// value (the content goes again from the start).
int64_t GDriveResumeOffset(const AnsiString& ResponseHeaders);

// "bytes <Offset>-<Size-1>/<Size>", the header of a resumed content part;
// with End: of the part up to the byte before End.
AnsiString GDriveContentRange(int64_t Offset, int64_t Size);
AnsiString GDriveContentRange(int64_t Offset, int64_t End, int64_t Size);
// The unit of a resumable session's parts: every part but the last holds
// a whole multiple of it.
inline constexpr int64_t kGDriveChunkUnit = 262144;
// "bytes */<Size>", the header of the status query of a session.
AnsiString GDriveStatusQueryRange(int64_t Size);

// Whether an upload goes through a resumable session: never for converted
// or empty files; else for sizes from the threshold on, when forced, and
// for names beginning with "." or "~".
bool GDriveUseResumable(bool Convert, int64_t Size, bool ForceResumable,
                        const UnicodeString& TempFileName);

// Uploads of a job at once: the whole part of JobSpecific (set to 8 when
// below 1), between 1 and 8.
int32_t GDriveMaxParallelUploads(double& JobSpecific);

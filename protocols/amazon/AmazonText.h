// The Amazon Cloud Drive driver's texts: change replies shrunk, their
// checkpoints, the changes request body, the upload body's head and tail,
// the stamp data of a file's times and the properties body. Plain
// functions over bytes, so that each is pinned by its own test.
#pragma once

#include <cstdint>

#include "SysUtils.h"

// The fixed boundary of every upload body.
inline constexpr const char* kAcdMultipartBoundary = "b7463f78-28ee-4120-a94d-838c79635e9f";

// Removes the members the driver never reads from a change reply, each
// with exactly one neighbouring comma, so that the object stays valid JSON.
void AcdShrinkJSON(AnsiString& S);

// The value after Key up to the next double quote; Found is false when
// Key is absent, Closed false when no quote ends the value.
AnsiString AcdQuotedAfter(const AnsiString& Text, size_t From, const char* Key, bool& Found,
                          bool& Closed);

// The checkpoint of a reply's last object: a reply may hold several, and
// the next request goes on after all of them. Empty when there is none;
// Closed false when a checkpoint lacks its closing quote.
AnsiString AcdLastCheckpoint(const AnsiString& Reply, bool& Closed);

// The changes request: from the start of the feed, or after Checkpoint.
AnsiString AcdChangesBody(const AnsiString& Checkpoint);

// The head of an upload body up to the content (Name: the upload name,
// Mime of the final name, Ext its extension with the dot), and its tail.
AnsiString AcdUploadHead(const UnicodeString& Name, const AnsiString& Mime,
                         const UnicodeString& Ext, const AnsiString& ParentID);
AnsiString AcdUploadTail();

// "id=ID,size=N,uploaded=T,modified=T" (times ISO 8601 UTC, "Z").
AnsiString AcdStampData(const UnicodeString& ID, int64_t Size, TDateTime UploadedUTC,
                        TDateTime ModifiedUTC);

// The PATCH body of a node: the new name (when not empty) and the stamp
// (when not empty).
AnsiString AcdPropertiesBody(const UnicodeString& NewName, const AnsiString& Stamp);

// The "modified" time of Stamp when it names ID and Size; 0 otherwise.
TDateTime AcdStampModified(const UnicodeString& Stamp, const UnicodeString& ID, int64_t Size);

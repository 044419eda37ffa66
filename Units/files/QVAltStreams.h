// The named data a file keeps beside its contents: here the "user."
// extended attributes of a local file, listed as streams ":" + name +
// ":$DATA" (the attribute "user.name"). The program's own attributes
// ("user.quorvanta.*") are not streams. And the AppleDouble file (RFC 1740,
// version 2) that carries the two Macintosh streams, "AFP_AfpInfo" (Finder
// information) and "AFP_Resource" (the resource fork), to a side that
// cannot keep streams, and back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SysUtils.h"

struct TStreamInfo {
  UnicodeString Name; // ":" + name + ":$DATA"
  int64_t Size = 0;
};

bool HasAlternateDataStreams(const UnicodeString& Path);
// The same for an open file.
bool HasAlternateDataStreams(int Fd);
// The file's streams (cleared first); their number, 0 when none or unreadable.
int32_t ListAlternateDataStreams(const UnicodeString& Path, std::vector<TStreamInfo>& List);
// Every stream of Source to the same-named stream of Target (Target's other
// streams stay); true when Source had streams and all were copied.
bool CopyAlternateDataStreams(const UnicodeString& Source, const UnicodeString& Target);

// The streams of the open file SrcFd onto the open file DstFd: 0, or the
// errno of the first stream that could not be written (its name in
// FailedName). ENOTSUP or EOPNOTSUPP: the destination keeps no streams.
int CopyStreamsBetween(int SrcFd, int DstFd, std::string& FailedName);
// The same, after DstFd's streams that SrcFd lacks are removed.
int ReplaceStreamsBetween(int SrcFd, int DstFd, std::string& FailedName);

// Writes AppleDoubleFile for the AFP streams of SourceFile; false (and no
// file left at AppleDoubleFile) when SourceFile has no valid AFP information.
bool MakeAppleDoubleFile(const UnicodeString& SourceFile, const UnicodeString& AppleDoubleFile);
// The Finder information and resource fork of AppleDoubleFile back into the
// AFP streams of TargetFile, whose modification time stays.
void RestoreStreamsFromAppleDouble(const UnicodeString& AppleDoubleFile,
                                   const UnicodeString& TargetFile);

// File contents as base64 text through the shell (for servers without
// SCP) and the time stamp command that goes with it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "SshShell.h"

class TStream;

// Bytes of file data per base64 command.
inline constexpr int64_t ShellBase64ChunkSize = 1024;

// The command line that writes one chunk (First: in place of the file's
// bytes, else after them): its base64 text goes in the line itself, in
// single quotes (the alphabet has none), never typed as the decoder's
// input, which a shell's line editor may read in a terminal mode where the
// end-of-input character is a byte like any other.
AnsiString ShellBase64ChunkCommand(const AnsiString& Bytes, const AnsiString& QuotedPath,
                                   bool First);

// Uploads Source (from its start) to the absolute path FullPath in chunks
// of ShellBase64ChunkCommand, each checked
// by an "ls -alN" of the file that must show the path and the size so far.
// A decoder complaint ("invalid input") is tried again up to three times,
// after Reconnect from the second retry on (Reconnect may be empty).
// Failures raise EQVFTPError "Put error: " + the shell's text.
void ShellBase64Upload(TSshShell& Shell, const AnsiString& FullPath, TStream& Source, int TimeoutMs,
                       const std::function<void()>& Reconnect);
// Downloads FullPath with "base64"; raises unless the output ended at the
// prompt and decodes whole. Writes the bytes to Dest; answers their count.
int64_t ShellBase64Download(TSshShell& Shell, const AnsiString& FullPath, TStream& Dest,
                            int TimeoutMs);

// "TZ=UTC0 touch -t YYYYMMDDhhmm.ss " + quoted path: the digits are those of
// UnixSeconds in UTC and the command's local time is UTC, so the server's
// own zone cannot shift the time.
AnsiString ShellTouchCommand(const AnsiString& FullPath, int64_t UnixSeconds);

// The SCP exchange as the program speaks it over a channel where "scp -t"
// (receiving) or "scp -f" (sending) runs: records, NUL acknowledgements,
// the file bytes and the remote's status bytes (1 a warning, 2 fatal, each
// followed by a message line). Every refusal raises; nothing is taken as
// done unless each step was acknowledged.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "SshShell.h"

class TStream;

// "scp -r -d -t -q " + quoted folder: receives into that folder; the "-r"
// mode is ended with the directory end record.
AnsiString ScpUploadCommand(const AnsiString& QuotedFolder);
// "scp -fq " + quoted path.
AnsiString ScpDownloadCommand(const AnsiString& QuotedPath);
// "T<s> 0 <s> 0\n": modification and access time, seconds since 1970.
AnsiString ScpTimeRecord(int64_t UnixSeconds);
// "C0644 <size> <name>\n"; Name is one path segment: a "/" or a control
// character in it is refused with ESideError.
AnsiString ScpFileRecord(int64_t Size, const AnsiString& Name);

struct TScpTransfer {
  int TimeoutMs = 60000; // for each answer of the remote side
  const std::atomic<bool>* Aborting = nullptr;
  std::function<void(int64_t)> OnProgress; // bytes moved so far
  std::function<void(const AnsiString&)> OnLog;
};

// The sending side, after the receiving command was sent: waits for the
// start confirmation, sends each record (a time record and the file record)
// and waits for its acknowledgement, then the file record's size in bytes
// of Source from its start in 16 KiB blocks, one NUL, and waits for the
// acknowledgement; DirectoryEnd sends "E\n" last. A status 1 or 2 or any
// other answer raises EQVFTPError "scp upload error " + the remote's
// message (a receiver still waiting is sent "E\n" first, so that it ends);
// the abort flag raises EQVFTPCanceled.
void ScpSendFile(TShellChannelReader& R, const std::vector<AnsiString>& Records, TStream& Source,
                 bool DirectoryEnd, const TScpTransfer& T);

// The receiving side, after the sending command was sent: sends NUL, reads
// the file record, sends NUL, writes exactly its size in bytes to Dest,
// requires the NUL status after them and sends the last NUL, also for an
// empty file. A refusal raises EQVFTPError with the remote's message;
// a bad status after the data "scp reception error"; a failing Dest raises.
// Answers the file's size.
int64_t ScpReceiveFile(TShellChannelReader& R, TStream& Dest, const TScpTransfer& T);

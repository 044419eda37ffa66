// An SFTP client (protocol version 3, as OpenSSH and most servers speak it)
// over the "sftp" subsystem channel of an SSH session. Reads and writes at
// explicit offsets are sent as many requests in flight, so the throughput
// does not wait for each round trip. Names are bytes, passed unchanged.
// Failures keep the server's status code, so "no such file" is told apart
// from "permission denied".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SshSession.h"

// The status codes of the protocol.
enum class TSftpStatus : uint32_t {
  Ok = 0,
  Eof = 1,
  NoSuchFile = 2,
  PermissionDenied = 3,
  Failure = 4,
  BadMessage = 5,
  NoConnection = 6,
  ConnectionLost = 7,
  Unsupported = 8,
};

// A request the server answered with a status other than Ok; or the
// connection that was lost (ConnectionLost).
class ESftpError : public ENetError {
public:
  ESftpError(const std::string& What, TSftpStatus TheStatus, std::string ThePath)
      : ENetError(What), Status(TheStatus), Path(std::move(ThePath)) {}
  bool NotFound() const { return Status == TSftpStatus::NoSuchFile; }
  bool PermissionDenied() const { return Status == TSftpStatus::PermissionDenied; }
  TSftpStatus Status;
  std::string Path;
};

struct TSftpAttributes {
  bool HasSize = false, HasIds = false, HasPermissions = false, HasTimes = false;
  uint64_t Size = 0;
  uint32_t Uid = 0, Gid = 0;
  uint32_t Permissions = 0; // with the file type bits (S_IFMT)
  uint32_t ATime = 0, MTime = 0;
  bool IsFolder() const { return HasPermissions && (Permissions & 0170000) == 0040000; }
  bool IsLink() const { return HasPermissions && (Permissions & 0170000) == 0120000; }
  bool IsFile() const { return HasPermissions && (Permissions & 0170000) == 0100000; }
};

struct TSftpEntry {
  std::string Name;
  std::string LongName; // the server's "ls -l" line
  TSftpAttributes Attributes;
};

enum TSftpOpenFlags : uint32_t {
  SftpRead = 1,
  SftpWrite = 2,
  SftpAppend = 4,
  SftpCreate = 8,
  SftpTruncate = 16,
  SftpExclusive = 32,
};

struct TSftpOptions {
  // Bytes per read and per write request (0: 64 KiB where the server states
  // limits that allow it, else the 32 KiB every server takes; never more
  // than the server's limits), and how many may be in flight.
  uint32_t ReadBlock = 0, WriteBlock = 0;
  uint32_t Pipeline = 64;
  // Bytes taken from the channel at once (0: 64 KiB).
  uint32_t ReceiveBuffer = 0;
  bool operator==(const TSftpOptions&) const = default;
};

// One small file of an upload window (TSftpClient::UploadWindow): its
// bytes go to a new work file of the caller's naming, and the work file
// takes the final name only once the server has answered every write and
// the close without a refusal and said the open file held every byte. A
// file that fails at any step fails alone, by its name: its work file is
// removed and its final name is not touched.
struct TSftpWindowFile {
  std::string Work, Final;
  // Not owned; kept until UploadWindow returns.
  const char* Data = nullptr;
  size_t Size = 0;
  // The work file's bits while it is written.
  uint32_t Mode = 0600;
  // Set on the open file after the last write (times, permissions).
  bool HasSet = false;
  TSftpAttributes Set;
  // Not renamed: the file ends Done under its work name, whole and with
  // Set, for the caller to put in place.
  bool KeepWork = false;
  // Replaces an existing final name where the server offers it; false:
  // the server's plain rename, which refuses a name that is taken.
  bool Overwrite = true;
  // A Set the open file refused is asked once more by the work name; one
  // refused there too fails the file (SetRefused; its work file removed,
  // its final name untouched) instead of letting it take the name without.
  bool SetRequired = false;

  enum TState : uint8_t { Waiting, Opening, Writing, Renaming, Removing, Done, Failed };
  TState State = Waiting;
  // What the server answered for the open file after the last write, and
  // whether it took Set.
  TSftpAttributes Held;
  bool SetDone = false;
  // A failed file: its work file is known not to stand (never made, or
  // removed as the server answered).
  bool WorkGone = false;
  bool SetRefused = false, RenameRefused = false;
  // A failed file: the step's message (with the name) and status.
  std::string Error;
  TSftpStatus Status = TSftpStatus::Ok;
  bool Finished() const { return State == Done || State == Failed; }
};

// An open remote file. Closed by TSftpClient::Close.
struct TSftpHandle {
  std::string Id;
  std::string Path;
  bool Open() const { return !Id.empty(); }
};

class TSftpClient {
public:
  // Opens the subsystem on Session and negotiates the version. Once the
  // session is closed every request fails with ENetError.
  explicit TSftpClient(TSshSession& Session, const TSftpOptions& Options = {});
  ~TSftpClient();
  TSftpClient(const TSftpClient&) = delete;
  TSftpClient& operator=(const TSftpClient&) = delete;

  uint32_t Version() const { return FVersion; }
  // The request sizes and the requests in flight in use.
  uint32_t ReadBlock() const { return FReadBlock; }
  uint32_t WriteBlock() const { return FWriteBlock; }
  uint32_t Pipeline() const { return FOptions.Pipeline; }
  // The most writes that were in flight at once on any handle.
  size_t MostWritesInFlight() const { return FMostWrites; }
  // Whether the server offers the extension Name (e.g. "posix-rename@openssh.com").
  bool HasExtension(const std::string& Name) const { return FExtensions.count(Name) != 0; }
  // Nothing under way: every request answered, no handle left open, the
  // connection not lost. Only such a client may serve another owner.
  bool Idle() const {
    return !FLost && FUnanswered == 0 && FHandles == 0 && FHeld.empty() && FIn.empty();
  }

  TSftpHandle Open(const std::string& Path, uint32_t Flags, uint32_t Mode = 0644);
  // Waits for the writes still in flight, then closes; throws their failure.
  void Close(TSftpHandle& Handle);
  // Closes after the writes in flight, sending behind them (without waiting
  // for any answer) the attributes Set when given and a stat of the open
  // file, then waits for every answer: one round trip where these steps
  // one by one take four. The server serves requests on one handle in the
  // order sent, so the stat answers for the file after the last write and
  // after Set. Throws the first refusal of a write or of the close; a
  // refused Set or stat does not throw: SetDone false, or attributes
  // without a size.
  TSftpAttributes CloseWithStat(TSftpHandle& Handle, const TSftpAttributes* Set, bool& SetDone);

  // Up to Size bytes at Offset; fewer only at the end of the file.
  size_t ReadAt(TSftpHandle& Handle, uint64_t Offset, void* Data, size_t Size);
  // Reads from Offset to the end of the file (or Limit bytes), in order,
  // handing each piece to Sink.
  uint64_t ReadToEnd(TSftpHandle& Handle, uint64_t Offset,
                     const std::function<void(const char* Data, size_t Size)>& Sink,
                     uint64_t Limit = UINT64_MAX);
  // Sends Size bytes for Offset. The requests stay in flight: a refusal
  // may be thrown by a later write, Flush or Close of the same handle.
  void WriteAt(TSftpHandle& Handle, uint64_t Offset, const void* Data, size_t Size);
  // Waits until every write in flight is answered; throws the first refusal.
  void Flush(TSftpHandle& Handle);

  // Uploads Files with up to Window of them in flight at once, started in
  // their order; every file's steps go out as its answers come, so the
  // wait of one file overlaps the others'. Each file's requests depend
  // only on its own answers: the server may serve two files in any order.
  // Returns once every file is Done or Failed. A lost, timed-out or
  // stopped connection throws its ENetError; files not finished then keep
  // the state they reached (Renaming: the final name holds the old file or
  // the whole new one, which of them unknown).
  // Stop is asked after every answer; once it says so no file starts, no
  // file not yet renamed is renamed (its work file is removed, the file
  // Failed), files never started stay Waiting, and the call returns false
  // when the requests in flight are answered.
  bool UploadWindow(std::vector<TSftpWindowFile>& Files, size_t Window,
                    const std::function<bool()>& Stop = {});

  TSftpAttributes Stat(const std::string& Path);
  TSftpAttributes LStat(const std::string& Path);
  TSftpAttributes FStat(TSftpHandle& Handle);
  // Sets what Attributes has (size, ids, permissions, times).
  void SetStat(const std::string& Path, const TSftpAttributes& Attributes);
  void FSetStat(TSftpHandle& Handle, const TSftpAttributes& Attributes);
  void SetTimes(const std::string& Path, uint32_t ATime, uint32_t MTime);
  void SetPermissions(const std::string& Path, uint32_t Mode);
  // The bytes the log-in may still write on the file system of Path
  // (statvfs@openssh.com); -1 where the server does not offer it. May
  // throw as any request.
  int64_t FreeBytes(const std::string& Path);
  // The longest name in bytes the file system of Path holds
  // (statvfs@openssh.com); -1 where the server does not say. May throw as
  // any request.
  int64_t NameLimit(const std::string& Path);

  std::vector<TSftpEntry> ReadDir(const std::string& Path);
  // Overwrite: replaces an existing To where the server offers it
  // (posix-rename); otherwise the server's plain rename, which refuses.
  void Rename(const std::string& From, const std::string& To, bool Overwrite = false);
  void Remove(const std::string& Path);
  void MkDir(const std::string& Path, uint32_t Mode = 0755);
  void RmDir(const std::string& Path);
  std::string RealPath(const std::string& Path);
  std::string ReadLink(const std::string& Path);

private:
  struct TReply {
    uint8_t Type = 0;
    std::string Body; // after the id
  };
  uint32_t Send(uint8_t Type, const std::string& Payload);
  // Requests held back are written together, at the latest before a reply
  // is waited for: fewer SSH packets, each compressed and sealed apart.
  void WriteHeld();
  struct THoldSends {
    explicit THoldSends(TSftpClient& C) : Client(C) { ++Client.FHolding; }
    ~THoldSends();
    THoldSends(const THoldSends&) = delete;
    THoldSends& operator=(const THoldSends&) = delete;
    TSftpClient& Client;
  };
  TReply Await(uint32_t Id, const std::string& What, const std::string& Path);
  void ReadPacket(std::string& Packet);
  TReply Request(uint8_t Type, const std::string& Payload, const std::string& What,
                 const std::string& Path);
  TReply PathRequest(uint8_t Type, const std::string& Path, const std::string& What);
  void ExpectOk(const TReply& R, const std::string& What, const std::string& Path);
  [[noreturn]] void ThrowStatus(const TReply& R, const std::string& What, const std::string& Path);
  ESftpError StatusError(const TReply& R, const std::string& What, const std::string& Path);
  static bool IsOk(const TReply& R);
  // The next reply of any id.
  std::pair<uint32_t, TReply> NextReply();
  std::string ExpectHandle(const TReply& R, const std::string& What, const std::string& Path);
  TSftpAttributes ExpectAttrs(const TReply& R, const std::string& What, const std::string& Path);
  void DrainWrites(TSftpHandle& Handle, size_t Keep);
  void ReadLimits();

  TSftpOptions FOptions;
  int FTimeoutMs;
  uint32_t FReadBlock = 32768, FWriteBlock = 32768;
  std::unique_ptr<TSshByteChannel> FChannel;
  uint32_t FVersion = 0;
  uint32_t FNextId = 1;
  std::map<std::string, std::string> FExtensions;
  std::map<uint32_t, TReply> FEarly; // replies that came before they were awaited
  std::string FIn;                   // bytes read but not yet a whole packet
  std::vector<char> FBuffer;         // what the channel is read into
  // Writes in flight per handle id, oldest first.
  std::map<std::string, std::vector<uint32_t>> FWrites;
  size_t FMostWrites = 0;
  bool FLost = false;
  // Requests sent and not yet answered; handles the server gave and no
  // close was sent for.
  size_t FUnanswered = 0;
  int64_t FHandles = 0;
  int FHolding = 0;
  std::string FHeld; // requests sent but not yet written
};

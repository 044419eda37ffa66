/*
 * Runs file operations of SFTP protocol version 3 over the "sftp" channel of an SSH session. A
 * call packs its fields with the Put functions, Send gives the request an id and writes it, and
 * Await reads replies until that id comes, parking others in FEarly; TReader unpacks the body.
 * Reads, writes and whole uploads go out several at a time, so a reply must be collected for each
 * id sent or it stays behind. UploadWindow matches replies to its files itself. Once FLost is set
 * no further request is sent. A refused WriteAt block shows only in a later call on that handle.
 */
#include "SftpClient.h"

#include <algorithm>
#include <cstring>
#include <deque>

namespace {

// Packet types: replies are 2, 101 to 105 and 201, the rest are requests. FxpInit and FxpVersion
// carry a version number where the others carry a request id.
enum : uint8_t {
  FxpInit = 1,
  FxpVersion = 2,
  FxpOpen = 3,
  FxpClose = 4,
  FxpRead = 5,
  FxpWrite = 6,
  FxpLstat = 7,
  FxpFstat = 8,
  FxpSetstat = 9,
  FxpFsetstat = 10,
  FxpOpendir = 11,
  FxpReaddir = 12,
  FxpRemove = 13,
  FxpMkdir = 14,
  FxpRmdir = 15,
  FxpRealpath = 16,
  FxpStat = 17,
  FxpRename = 18,
  FxpReadlink = 19,
  FxpStatus = 101,
  FxpHandle = 102,
  FxpData = 103,
  FxpName = 104,
  FxpAttrs = 105,
  FxpExtended = 200,
  FxpExtendedReply = 201,
};
// Bits of the flag word in front of attributes. The fields follow in the order of these bits, and
// a field whose bit is clear takes no room at all.
enum : uint32_t { AttrSize = 1, AttrIds = 2, AttrPerms = 4, AttrTimes = 8, AttrExt = 0x80000000u };

// A packet larger than this is a broken stream, not a reply.
constexpr uint32_t MaxPacket = 4u << 20;
// Held requests are written once they reach this much.
constexpr size_t HeldLimit = 256u << 10;

// Numbers travel with the high byte first whatever the host's order: 0x00010002 becomes the bytes
// 00 01 00 02.
void PutU32(std::string& S, uint32_t V) {
  const char B[4] = {char(V >> 24), char(V >> 16), char(V >> 8), char(V)};
  S.append(B, 4);
}
void PutU64(std::string& S, uint64_t V) {
  PutU32(S, uint32_t(V >> 32));
  PutU32(S, uint32_t(V));
}
// A string is its length in 32 bits and then its bytes, with no terminator, so handles holding
// zero bytes pass unharmed. "ab" becomes 00 00 00 02 61 62.
void PutStr(std::string& S, const std::string& V) {
  PutU32(S, static_cast<uint32_t>(V.size()));
  S += V;
}
// The flag word must be complete before the first field, since the receiver finds the fields by
// it. With a size and permissions the flags are 1 + 4 = 5, followed by 8 and 4 bytes, 16 bytes in
// all. With nothing set, a zero flag word is still written, because requests with attributes need
// it.
void PutAttrs(std::string& S, const TSftpAttributes& A) {
  uint32_t Flags = 0;
  if (A.HasSize) Flags |= AttrSize;
  if (A.HasIds) Flags |= AttrIds;
  if (A.HasPermissions) Flags |= AttrPerms;
  if (A.HasTimes) Flags |= AttrTimes;
  PutU32(S, Flags);
  if (A.HasSize) PutU64(S, A.Size);
  if (A.HasIds) {
    PutU32(S, A.Uid);
    PutU32(S, A.Gid);
  }
  if (A.HasPermissions) PutU32(S, A.Permissions);
  if (A.HasTimes) {
    PutU32(S, A.ATime);
    PutU32(S, A.MTime);
  }
}

// Reads the fields of a reply; a reply shorter than its fields is a
// protocol error, never read past its end.
class TReader {
public:
  // Only a reference is kept: the string must outlive the reader. A Pos of 5 skips the packet
  // length and the type byte.
  TReader(const std::string& S, size_t Pos = 0) : FS(S), FPos(Pos) {}
  uint32_t U32() {
    Need(4);
    const auto* P = reinterpret_cast<const uint8_t*>(FS.data() + FPos);
    FPos += 4;
    return (uint32_t(P[0]) << 24) | (uint32_t(P[1]) << 16) | (uint32_t(P[2]) << 8) | P[3];
  }
  uint64_t U64() {
    // The high half is read in a statement of its own because the operands of | have no fixed
    // order of evaluation.
    const uint64_t Hi = U32();
    return (Hi << 32) | U32();
  }
  std::string Str() {
    const uint32_t N = U32();
    Need(N);
    std::string R = FS.substr(FPos, N);
    FPos += N;
    return R;
  }
  // A string's bytes without copying them.
  std::pair<const char*, size_t> View() {
    const uint32_t N = U32();
    Need(N);
    // The pointer goes into the reply itself, so it is good only while that string lives
    // unchanged.
    const char* P = FS.data() + FPos;
    FPos += N;
    return {P, N};
  }
  TSftpAttributes Attrs() {
    TSftpAttributes A;
    const uint32_t F = U32();
    if (F & AttrSize) {
      A.HasSize = true;
      A.Size = U64();
    }
    if (F & AttrIds) {
      A.HasIds = true;
      A.Uid = U32();
      A.Gid = U32();
    }
    if (F & AttrPerms) {
      A.HasPermissions = true;
      A.Permissions = U32();
    }
    if (F & AttrTimes) {
      A.HasTimes = true;
      A.ATime = U32();
      A.MTime = U32();
    }
    // Extended pairs are not kept, but they must be read past: in a directory reply the next entry
    // starts right behind them.
    if (F & AttrExt)
      for (uint32_t N = U32(), I = 0; I < N; ++I) {
        Str();
        Str();
      }
    return A;
  }
  bool AtEnd() const { return FPos >= FS.size(); }

private:
  void Need(size_t N) {
    // FPos never passes the end, so the subtraction cannot wrap, while FPos + N could with a huge
    // length from the server.
    if (FS.size() - FPos < N)
      throw ESftpError("SFTP: malformed reply", TSftpStatus::BadMessage, {});
  }
  const std::string& FS;
  size_t FPos;
};

std::string StatusText(TSftpStatus S) {
  switch (S) {
  case TSftpStatus::Eof:
    return "end of file";
  case TSftpStatus::NoSuchFile:
    return "no such file";
  case TSftpStatus::PermissionDenied:
    return "permission denied";
  case TSftpStatus::Failure:
    return "failure";
  case TSftpStatus::BadMessage:
    return "bad message";
  case TSftpStatus::NoConnection:
    return "no connection";
  case TSftpStatus::ConnectionLost:
    return "connection lost";
  case TSftpStatus::Unsupported:
    return "operation unsupported";
  default:
    // A code without a text here is still shown by its number, as in "status 42".
    return "status " + std::to_string(static_cast<uint32_t>(S));
  }
}

} // namespace

// The order counts: the version exchange comes before any request, and the extensions must be
// known before ReadLimits looks one up.
TSftpClient::TSftpClient(TSshSession& Session, const TSftpOptions& Options)
    : FOptions(Options), FTimeoutMs(Session.Options().TimeoutMs) {
  // At least 1, because with 0 ReadToEnd would ask for nothing, and WriteAt computes Pipeline - 1.
  FOptions.Pipeline = std::clamp<uint32_t>(FOptions.Pipeline, 1, 1024);
  // 0 is let through and makes ReadPacket use a 64 KiB buffer.
  FOptions.ReceiveBuffer = std::clamp<uint32_t>(FOptions.ReceiveBuffer, 0, 16 << 20);
  FChannel = Session.Subsystem("sftp");
  // Built by hand because Send would add a request id, which this packet does not have. The bytes
  // are 00 00 00 05, 01, 00 00 00 03: length, type, version.
  std::string Init(1, char(FxpInit));
  PutU32(Init, 3);
  std::string Packet;
  PutU32(Packet, static_cast<uint32_t>(Init.size()));
  Packet += Init;
  FChannel->Write(Packet);
  ReadPacket(Packet);
  TReader R(Packet);
  // Nine bytes are the shortest version reply: 4 of length, 1 of type, 4 of version. This check
  // also lets the next reader start at byte 5.
  if (R.U32() != Packet.size() - 4 || Packet.size() < 9 || uint8_t(Packet[4]) != FxpVersion)
    throw ESftpError("SFTP: the server did not answer the version", TSftpStatus::BadMessage, {});
  TReader B(Packet, 5);
  FVersion = B.U32();
  // The rest of the packet is pairs of name and data up to its end. A name sent twice keeps the
  // later data.
  while (!B.AtEnd()) {
    std::string Name = B.Str();
    FExtensions[Name] = B.Str();
  }
  ReadLimits();
}

// Settles the block sizes for reading and writing. A server without the extension, or one that
// refuses the request, leaves both caps at 0, which is no error.
void TSftpClient::ReadLimits() {
  uint64_t CapRead = 0, CapWrite = 0; // 0: the server does not say
  if (HasExtension("limits@openssh.com")) {
    std::string P;
    PutStr(P, "limits@openssh.com");
    const TReply R = Request(FxpExtended, P, "limits", {});
    if (R.Type == FxpExtendedReply) {
      TReader B(R.Body);
      B.U64(); // packet length
      CapRead = B.U64();
      CapWrite = B.U64();
    }
  }
  // 64 KiB where the server allows it: larger requests were slower against
  // OpenSSH, and so were 32 KiB ones.
  auto Pick = [](uint32_t Asked, uint64_t Cap) {
    // The caller's wish goes first, then the default, then the server's cap, then the fixed range.
    // Nothing asked and a cap of 261120 gives 65536; nothing asked and no cap gives 32768; 1000000
    // asked without a cap gives 262144. The lower bound of 512 wins even over a smaller cap.
    uint64_t Want = Asked ? Asked : Cap ? 65536 : 32768;
    if (Cap) Want = std::min(Want, Cap);
    return static_cast<uint32_t>(std::clamp<uint64_t>(Want, 512, 256 * 1024));
  };
  FReadBlock = Pick(FOptions.ReadBlock, CapRead);
  FWriteBlock = Pick(FOptions.WriteBlock, CapWrite);
}

TSftpClient::~TSftpClient() {
  if (FChannel) FChannel->Close();
}

// Hands out one whole packet, its 4 length bytes included. FIn keeps what was received beyond it:
// with a 24-byte packet and 10 bytes of the next one in FIn, the 24 are returned and the 10 wait
// for the next call.
void TSftpClient::ReadPacket(std::string& Packet) {
  if (FBuffer.empty()) FBuffer.resize(FOptions.ReceiveBuffer ? FOptions.ReceiveBuffer : 65536);
  char* const Buf = FBuffer.data();
  for (;;) {
    if (FIn.size() >= 4) {
      TReader R(FIn);
      const uint32_t Len = R.U32();
      // Checked as soon as the length is there, so that a wild value does not make FIn grow while
      // waiting for bytes that never come. There is no way to find the next packet after this,
      // hence FLost.
      if (Len == 0 || Len > MaxPacket) {
        FLost = true;
        throw ESftpError("SFTP: broken reply stream", TSftpStatus::BadMessage, {});
      }
      if (FIn.size() >= 4 + size_t(Len)) {
        Packet.assign(FIn, 0, 4 + size_t(Len));
        FIn.erase(0, 4 + size_t(Len));
        return;
      }
    }
    // Tested only after FIn was looked through, so replies that arrived whole before the loss are
    // still handed out.
    if (FLost) throw ESftpError("SFTP: connection lost", TSftpStatus::ConnectionLost, {});
    // What is waited for may be among the held requests.
    WriteHeld();
    size_t N = 0;
    try {
      N = FChannel->Read(Buf, FBuffer.size(), FTimeoutMs);
    } catch (const ENetTimeout&) {
      FLost = true; // a reply may still come: the stream is out of step
      throw;
    } catch (const ENetError&) {
      FLost = true;
      throw;
    }
    // A read of no bytes means the end of the channel, not a wait that ran out, which comes as
    // ENetTimeout.
    if (N == 0) {
      FLost = true;
      throw ESftpError("SFTP: connection lost (the server closed the channel)",
                       TSftpStatus::ConnectionLost, {});
    }
    FIn.append(Buf, N);
  }
}

// Returns the id under which the reply will come; the caller passes it to Await or keeps it for
// matching. The length field counts type, id and payload but not itself: 10 bytes of payload give
// a length of 15 and a packet of 19.
uint32_t TSftpClient::Send(uint8_t Type, const std::string& Payload) {
  if (FLost) throw ESftpError("SFTP: connection lost", TSftpStatus::ConnectionLost, {});
  const uint32_t Id = FNextId++;
  std::string P;
  P.reserve(Payload.size() + 9);
  PutU32(P, static_cast<uint32_t>(Payload.size() + 5));
  P += char(Type);
  PutU32(P, Id);
  P += Payload;
  ++FUnanswered;
  // FHandles goes up in NextReply when a handle arrives and down here when its close is sent, not
  // when the close is answered.
  if (Type == FxpClose) --FHandles;
  // The id returned may belong to a request that is still in FHeld. Waiting for it works all the
  // same, since ReadPacket writes the held bytes before it reads.
  if (FHolding > 0) {
    FHeld += P;
    if (FHeld.size() >= HeldLimit) WriteHeld();
    return Id;
  }
  try {
    FChannel->Write(P);
  } catch (...) {
    // How much of the packet went out is unknown after a failure, so another request could land in
    // the middle of this one.
    FLost = true;
    throw;
  }
  return Id;
}

void TSftpClient::WriteHeld() {
  if (FHeld.empty()) return;
  std::string Out;
  // FHeld is emptied before anything can throw, so a failed write never leaves the same requests
  // to be sent a second time.
  Out.swap(FHeld);
  if (FLost) throw ESftpError("SFTP: connection lost", TSftpStatus::ConnectionLost, {});
  try {
    FChannel->Write(Out);
  } catch (...) {
    FLost = true;
    throw;
  }
}

TSftpClient::THoldSends::~THoldSends() {
  // Holds nest: only the end of the outermost one writes.
  if (--Client.FHolding > 0) return;
  try {
    Client.WriteHeld();
  } catch (...) {
    // Unwinding already, or the next request tells.
    Client.FLost = true;
  }
}

// Takes the next reply in the order of arrival, whoever asked for it. The layout is 4 bytes of
// length, 1 of type, 4 of id, and the body from byte 9.
std::pair<uint32_t, TSftpClient::TReply> TSftpClient::NextReply() {
  std::string Packet;
  ReadPacket(Packet);
  if (Packet.size() < 9) throw ESftpError("SFTP: malformed reply", TSftpStatus::BadMessage, {});
  TReply Reply;
  Reply.Type = uint8_t(Packet[4]);
  if (FUnanswered > 0) --FUnanswered;
  if (Reply.Type == FxpHandle) ++FHandles;
  const uint32_t Id = TReader(Packet, 5).U32();
  Reply.Body = Packet.substr(9);
  return {Id, std::move(Reply)};
}

// Replies may come in another order than the requests. When 7 is awaited and 8 arrives first, 8
// goes to FEarly, and the later call for 8 returns it without reading. Await an id once only: its
// reply is removed here, and a second call would wait for an answer that does not come.
TSftpClient::TReply TSftpClient::Await(uint32_t Id, const std::string& What,
                                       const std::string& Path) {
  (void)What;
  (void)Path;
  if (auto It = FEarly.find(Id); It != FEarly.end()) {
    TReply R = std::move(It->second);
    FEarly.erase(It);
    return R;
  }
  for (;;) {
    auto [Got, Reply] = NextReply();
    if (Got == Id) return std::move(Reply);
    FEarly[Got] = std::move(Reply);
  }
}

TSftpClient::TReply TSftpClient::PathRequest(uint8_t Type, const std::string& Path,
                                             const std::string& What) {
  std::string P;
  PutStr(P, Path);
  return Request(Type, P, What, Path);
}

TSftpClient::TReply TSftpClient::Request(uint8_t Type, const std::string& Payload,
                                         const std::string& What, const std::string& Path) {
  return Await(Send(Type, Payload), What, Path);
}

// Builds the error without throwing it, so UploadWindow can note it for one file and go on with
// the others. A reply that is no status at all becomes BadMessage.
ESftpError TSftpClient::StatusError(const TReply& R, const std::string& What,
                                    const std::string& Path) {
  if (R.Type != FxpStatus || R.Body.size() < 4)
    return ESftpError("SFTP " + What + " " + Path + ": unexpected reply", TSftpStatus::BadMessage,
                      Path);
  TReader B(R.Body);
  const auto S = static_cast<TSftpStatus>(B.U32());
  std::string Msg;
  if (!B.AtEnd()) Msg = B.Str();
  std::string Text = "SFTP " + What + " " + Path + ": " + StatusText(S);
  // The server's own words are added only when they differ, letter case included: "no such file
  // (No such file)" can appear.
  if (!Msg.empty() && Msg != StatusText(S)) Text += " (" + Msg + ")";
  return ESftpError(Text, S, Path);
}

void TSftpClient::ThrowStatus(const TReply& R, const std::string& What, const std::string& Path) {
  throw StatusError(R, What, Path);
}

// Any other reply type counts as not OK, and the size test keeps a cut-off status from throwing
// here.
bool TSftpClient::IsOk(const TReply& R) {
  return R.Type == FxpStatus && R.Body.size() >= 4 && TReader(R.Body).U32() == 0;
}

void TSftpClient::ExpectOk(const TReply& R, const std::string& What, const std::string& Path) {
  if (IsOk(R)) return;
  ThrowStatus(R, What, Path);
}

std::string TSftpClient::ExpectHandle(const TReply& R, const std::string& What,
                                      const std::string& Path) {
  if (R.Type != FxpHandle) ThrowStatus(R, What, Path);
  TReader B(R.Body);
  return B.Str();
}

TSftpAttributes TSftpClient::ExpectAttrs(const TReply& R, const std::string& What,
                                         const std::string& Path) {
  if (R.Type != FxpAttrs) ThrowStatus(R, What, Path);
  TReader B(R.Body);
  return B.Attrs();
}

TSftpHandle TSftpClient::Open(const std::string& Path, uint32_t Flags, uint32_t Mode) {
  std::string P;
  PutStr(P, Path);
  PutU32(P, Flags);
  TSftpAttributes A;
  // The mode matters only for a file that may be created; otherwise an empty attribute block is
  // sent. The mask drops the file type bits, so 0100644 goes out as 0644.
  if (Flags & SftpCreate) {
    A.HasPermissions = true;
    A.Permissions = Mode & 07777;
  }
  PutAttrs(P, A);
  TSftpHandle H;
  H.Id = ExpectHandle(Request(FxpOpen, P, "open", Path), "open", Path);
  H.Path = Path;
  return H;
}

// Waits for the oldest writes of the handle until at most Keep are unanswered: with five in flight
// and Keep 3, the first two are awaited. Keep 0 waits for all of them.
void TSftpClient::DrainWrites(TSftpHandle& H, size_t Keep) {
  auto It = FWrites.find(H.Id);
  if (It == FWrites.end()) return;
  auto& Ids = It->second;
  size_t Done = 0;
  try {
    while (Ids.size() - Done > Keep) {
      ExpectOk(Await(Ids[Done], "write", H.Path), "write", H.Path);
      ++Done;
    }
  } catch (const ESftpError& E) {
    // The other writes are answered too; their replies must not stay behind.
    if (!FLost)
      for (size_t I = Done + 1; I < Ids.size(); ++I)
        try {
          Await(Ids[I], "write", H.Path);
        } catch (const ENetError&) {
          break;
        }
    // The handle's record goes as a whole, so a refused write is reported once and a later Flush
    // finds nothing to complain about.
    FWrites.erase(It);
    throw;
  }
  Ids.erase(Ids.begin(), Ids.begin() + static_cast<long>(Done));
  if (Ids.empty()) FWrites.erase(It);
}

// Returns before the last blocks are confirmed. The data is copied into the requests, so the
// caller may reuse its buffer at once. With a block of 65536, 150000 bytes go out as 65536, 65536
// and 18928.
void TSftpClient::WriteAt(TSftpHandle& H, uint64_t Offset, const void* Data, size_t Size) {
  const char* P = static_cast<const char*>(Data);
  while (Size > 0) {
    const size_t N = std::min<size_t>(Size, FWriteBlock);
    // Makes room for one more request. A Pipeline of 1 gives Keep 0, so each block waits for the
    // one before it.
    DrainWrites(H, FOptions.Pipeline - 1);
    std::string Req;
    Req.reserve(N + H.Id.size() + 16);
    PutStr(Req, H.Id);
    PutU64(Req, Offset);
    PutU32(Req, static_cast<uint32_t>(N));
    Req.append(P, N);
    // Looked up after DrainWrites, which may erase this very entry and would leave an earlier
    // reference dangling.
    auto& InFlight = FWrites[H.Id];
    InFlight.push_back(Send(FxpWrite, Req));
    FMostWrites = std::max(FMostWrites, InFlight.size());
    P += N;
    Offset += N;
    Size -= N;
  }
}

void TSftpClient::Flush(TSftpHandle& H) {
  DrainWrites(H, 0);
}

void TSftpClient::Close(TSftpHandle& H) {
  if (!H.Open()) return;
  std::string Id = H.Id;
  // A refused write must not leak the handle on the server: the close is still sent, its own
  // failure is swallowed, and the write's error is the one the caller gets.
  try {
    Flush(H);
  } catch (...) {
    if (!FLost) {
      std::string P;
      PutStr(P, Id);
      try {
        Request(FxpClose, P, "close", H.Path);
      } catch (const ENetError&) {
      }
    }
    H.Id.clear();
    throw;
  }
  // Cleared before the request, so the handle counts as closed whatever the server answers, and a
  // second Close does nothing.
  H.Id.clear();
  std::string P;
  PutStr(P, Id);
  ExpectOk(Request(FxpClose, P, "close", H.Path), "close", H.Path);
}

// Sends the attributes, the stat and the close back to back and only then reads the answers, which
// saves waiting for each in turn. A refused fsetstat shows only in SetDone, a refused fstat only
// as a result without HasSize; a refused write or close throws.
TSftpAttributes TSftpClient::CloseWithStat(TSftpHandle& H, const TSftpAttributes* Set,
                                           bool& SetDone) {
  SetDone = false;
  TSftpAttributes Out;
  if (!H.Open()) return Out;
  // The copy keeps the id and the path for the steps below, while the caller's handle is closed
  // from here on, even if something throws.
  TSftpHandle Held = H;
  H.Id.clear();
  std::string Id;
  PutStr(Id, Held.Id);
  uint32_t SetId = 0, StatId = 0, CloseId = 0;
  try {
    if (Set) {
      std::string P = Id;
      PutAttrs(P, *Set);
      SetId = Send(FxpFsetstat, P);
    }
    StatId = Send(FxpFstat, Id);
    CloseId = Send(FxpClose, Id);
  } catch (...) {
    FWrites.erase(Held.Id);
    throw;
  }
  // Every answer is read, the writes' first: none stays behind.
  std::exception_ptr First;
  try {
    DrainWrites(Held, 0);
  } catch (const ENetError&) {
    // Put aside, not thrown, because the replies to the requests sent above are still due.
    First = std::current_exception();
  }
  if (First && FLost) std::rethrow_exception(First);
  try {
    if (SetId) {
      const TReply R = Await(SetId, "fsetstat", Held.Path);
      SetDone = R.Type == FxpStatus && R.Body.size() >= 4 && TReader(R.Body).U32() == 0;
    }
    const TReply S = Await(StatId, "fstat", Held.Path);
    if (S.Type == FxpAttrs) Out = TReader(S.Body).Attrs();
    const TReply C = Await(CloseId, "close", Held.Path);
    // The close is reported only if no write failed before it: the first error is the cause.
    if (!First) ExpectOk(C, "close", Held.Path);
  } catch (const ENetError&) {
    if (!First) First = std::current_exception();
  }
  if (First) std::rethrow_exception(First);
  return Out;
}

// Uploads up to Window files at once, each moving from Opening over Writing and Renaming to Done,
// or over Removing to Failed. A refusal by the server is noted in the file's Error and Status and
// does not disturb the others; a lost connection or a malformed reply is thrown. False means that
// a stop kept at least one file from being uploaded.
bool TSftpClient::UploadWindow(std::vector<TSftpWindowFile>& Files, size_t Window,
                               const std::function<bool()>& Stop) {
  using F = TSftpWindowFile;
  // The step an answer belongs to.
  enum TStep : uint8_t {
    StepOpen,
    StepWrite,
    StepSet,
    StepStat,
    StepClose,
    StepLook,
    StepSetAgain,
    StepRename,
    StepRemove
  };
  // Replies of several files come mixed, so each request id remembers its file and step.
  struct TAsked {
    size_t File;
    TStep Step;
  };
  struct TFlight {
    std::string Handle;
    // Answers still due of the writes, the attributes, the stat and the close.
    size_t Due = 0;
    bool Refused = false;
  };
  std::map<uint32_t, TAsked> Asked;
  std::vector<TFlight> Flights(Files.size());
  bool Stopped = false, LeftOut = false;
  const auto Ask = [&](size_t I, TStep Step, uint8_t Type, const std::string& Payload) {
    Asked[Send(Type, Payload)] = {I, Step};
  };
  const auto Fail = [&](size_t I, const ESftpError& E) {
    F& W = Files[I];
    // The first error stays; what follows from it, such as a refused removal, does not cover it.
    if (!W.Error.empty()) return;
    W.Error = E.what();
    // Named by the file it was for, whatever step of it failed.
    if (W.Error.find(W.Final) == std::string::npos) W.Error += " (upload of " + W.Final + ")";
    W.Status = E.Status;
  };
  // A file that failed after its work file was made: the work file goes,
  // the final name was never touched.
  const auto Drop = [&](size_t I) {
    Files[I].State = F::Removing;
    std::string P;
    PutStr(P, Files[I].Work);
    Ask(I, StepRemove, FxpRemove, P);
  };
  const auto Rename = [&](size_t I) {
    F& W = Files[I];
    W.State = F::Renaming;
    std::string P;
    // The extension puts its name before the same two paths and replaces an existing target.
    // Without it a plain rename is sent even when Overwrite is set, and the server decides.
    const bool Posix = W.Overwrite && HasExtension("posix-rename@openssh.com");
    if (Posix) PutStr(P, "posix-rename@openssh.com");
    PutStr(P, W.Work);
    PutStr(P, W.Final);
    Ask(I, StepRename, Posix ? FxpExtended : FxpRename, P);
  };
  // Every answer of the writes and the close is in: the file is renamed
  // only when none refused and it holds every byte.
  const auto Written = [&](size_t I) {
    F& W = Files[I];
    if (Flights[I].Refused) return Drop(I);
    if (Stopped) {
      LeftOut = true;
      Fail(I, ESftpError("SFTP upload " + W.Work + ": stopped", TSftpStatus::Failure, W.Work));
      return Drop(I);
    }
    if (!W.Held.HasSize) {
      // The open file's size was not told: asked by name.
      std::string P;
      PutStr(P, W.Work);
      Ask(I, StepLook, FxpLstat, P);
      return;
    }
    // Setting the attributes on the open handle did not succeed: tried once more by name, and a
    // second refusal fails the file.
    if (W.HasSet && W.SetRequired && !W.SetDone) {
      std::string P;
      PutStr(P, W.Work);
      PutAttrs(P, W.Set);
      Ask(I, StepSetAgain, FxpSetstat, P);
      return;
    }
    if (W.Held.Size != W.Size) {
      Fail(I,
           ESftpError("SFTP upload " + W.Work + ": the server holds " +
                          std::to_string(W.Held.Size) + " of " + std::to_string(W.Size) + " bytes",
                      TSftpStatus::Failure, W.Work));
      return Drop(I);
    }
    if (W.KeepWork) {
      W.State = F::Done;
      return;
    }
    Rename(I);
  };
  const auto Start = [&](size_t I) {
    F& W = Files[I];
    W.State = F::Opening;
    std::string P;
    PutStr(P, W.Work);
    // A work name of the caller's own: never a file that was there before.
    PutU32(P, SftpWrite | SftpCreate | SftpTruncate | SftpExclusive);
    TSftpAttributes A;
    A.HasPermissions = true;
    A.Permissions = W.Mode & 07777;
    PutAttrs(P, A);
    Ask(I, StepOpen, FxpOpen, P);
  };
  // Sends all that remains for the file without waiting for an answer. With a block of 65536,
  // 150000 bytes and attributes to set, that is three writes, one fsetstat, one fstat and one
  // close, so Due becomes 6. An empty file sends no write and has at least the last two.
  const auto Opened = [&](size_t I, const std::string& Handle) {
    F& W = Files[I];
    TFlight& L = Flights[I];
    W.State = F::Writing;
    L.Handle = Handle;
    std::string Id;
    PutStr(Id, Handle);
    // Stopped: the empty work file is only closed, then removed.
    if (Stopped) {
      Ask(I, StepClose, FxpClose, Id);
      ++L.Due;
      return;
    }
    for (size_t At = 0; At < W.Size;) {
      const size_t N = std::min<size_t>(W.Size - At, FWriteBlock);
      std::string Req;
      Req.reserve(N + Id.size() + 12);
      Req += Id;
      PutU64(Req, At);
      PutU32(Req, static_cast<uint32_t>(N));
      Req.append(W.Data + At, N);
      Ask(I, StepWrite, FxpWrite, Req);
      ++L.Due;
      At += N;
    }
    if (W.HasSet) {
      std::string P = Id;
      PutAttrs(P, W.Set);
      Ask(I, StepSet, FxpFsetstat, P);
      ++L.Due;
    }
    Ask(I, StepStat, FxpFstat, Id);
    Ask(I, StepClose, FxpClose, Id);
    L.Due += 2;
  };

  Window = std::max<size_t>(Window, 1);
  // Gathers the many small requests into larger writes. They go out at HeldLimit, or when
  // ReadPacket needs more input.
  const THoldSends Hold(*this);
  size_t Next = 0, Active = 0;
  // Next only moves forward, so each file is started at most once. Files already finished on entry
  // are passed over without taking a place in the window.
  const auto Fill = [&] {
    for (; !Stopped && Active < Window && Next < Files.size(); ++Next) {
      if (Files[Next].Finished()) continue;
      Files[Next].Error.clear();
      Files[Next].Status = TSftpStatus::Ok;
      Start(Next);
      ++Active;
    }
  };
  Fill();
  while (Active > 0) {
    auto [Id, R] = NextReply();
    const auto It = Asked.find(Id);
    if (It == Asked.end()) {
      // Belongs to a request made outside this call, such as a WriteAt still in flight; kept for
      // its own Await.
      FEarly[Id] = std::move(R);
      continue;
    }
    // A copy, because erasing the entry ends the life of what It points to.
    const auto [I, Step] = It->second;
    Asked.erase(It);
    F& W = Files[I];
    TFlight& L = Flights[I];
    switch (Step) {
    case StepOpen:
      if (R.Type == FxpHandle) {
        Opened(I, TReader(R.Body).Str());
      } else {
        Fail(I, StatusError(R, "open", W.Work));
        W.State = F::Failed;
        // The open was refused, so this call made no work file and there is nothing to remove.
        W.WorkGone = true;
      }
      break;
    case StepWrite:
    case StepClose:
      if (!IsOk(R)) {
        if (!L.Refused) Fail(I, StatusError(R, Step == StepWrite ? "write" : "close", W.Work));
        L.Refused = true;
      }
      break;
    case StepSet:
      // Not a failure yet: Written decides by SetRequired whether it matters.
      W.SetDone = IsOk(R);
      break;
    case StepStat:
      if (R.Type == FxpAttrs) W.Held = TReader(R.Body).Attrs();
      break;
    case StepLook:
      if (R.Type == FxpAttrs) W.Held = TReader(R.Body).Attrs();
      if (!W.Held.HasSize) {
        Fail(I, StatusError(R, "lstat", W.Work));
        Drop(I);
      } else {
        Written(I);
      }
      break;
    case StepSetAgain:
      if (IsOk(R)) {
        W.SetDone = true;
        Written(I);
      } else {
        Fail(I, StatusError(R, "setstat", W.Work));
        W.SetRefused = true;
        Drop(I);
      }
      break;
    case StepRename:
      if (IsOk(R)) {
        W.State = F::Done;
      } else {
        W.RenameRefused = true;
        Fail(I, StatusError(R, "rename", W.Work + " to " + W.Final));
        Drop(I);
      }
      break;
    case StepRemove:
      W.State = F::Failed;
      // False tells the caller that the work file may still be on the server.
      W.WorkGone = IsOk(R);
      break;
    }
    // Only the four steps counted in Due may lower it. For the others it is already 0 and would
    // wrap, so the step is tested first. Written follows exactly when the last of these answers is
    // in.
    if ((Step == StepWrite || Step == StepSet || Step == StepStat || Step == StepClose) &&
        --L.Due == 0)
      Written(I);
    // Asked after each reply until it says true once. No new file starts then, and files still
    // being written are dropped by Written, but a rename already sent runs to its end.
    if (!Stopped && Stop && Stop()) Stopped = true;
    if (W.Finished()) {
      --Active;
      Fill();
    }
  }
  // A stop after the last file changed nothing.
  for (size_t I = Next; I < Files.size() && !LeftOut; ++I)
    LeftOut = !Files[I].Finished();
  return !LeftOut;
}

// Keeps up to Pipeline reads in flight and hands the pieces to Sink strictly by offset. Returns
// the number of bytes handed over, which is below Limit when the file ends earlier.
uint64_t TSftpClient::ReadToEnd(TSftpHandle& H, uint64_t Offset,
                                const std::function<void(const char*, size_t)>& Sink,
                                uint64_t Limit) {
  // Waits for this handle's writes first, so their bytes can be read back and a refused one is
  // reported here.
  Flush(H);
  struct TPending {
    uint32_t Id;
    uint64_t Offset;
    uint32_t Len;
  };
  std::deque<TPending> Q;
  uint64_t Next = Offset, Got = 0;
  // UINT64_MAX stands for no limit and is kept as it is, since adding Offset to it would wrap.
  const uint64_t End = Limit == UINT64_MAX ? UINT64_MAX : Offset + Limit;
  bool Eof = false;
  auto Ask = [&](uint64_t At, uint32_t Len) {
    std::string P;
    PutStr(P, H.Id);
    PutU64(P, At);
    PutU32(P, Len);
    return TPending{Send(FxpRead, P), At, Len};
  };
  auto Fill = [&] {
    while (!Eof && Next < End && Q.size() < FOptions.Pipeline) {
      // The last piece is cut to the limit: with a block of 65536 and 100000 bytes wanted, the
      // requests are for 65536 and 34464.
      const uint32_t Len = static_cast<uint32_t>(std::min<uint64_t>(FReadBlock, End - Next));
      Q.push_back(Ask(Next, Len));
      Next += Len;
    }
  };
  Fill();
  try {
    while (!Q.empty()) {
      TPending Cur = Q.front();
      Q.pop_front();
      // A short answer before the end leaves a gap: asked again at once,
      // before the next piece is handed on.
      for (;;) {
        TReply R = Await(Cur.Id, "read", H.Path);
        if (R.Type == FxpStatus && R.Body.size() >= 4 &&
            TReader(R.Body).U32() == static_cast<uint32_t>(TSftpStatus::Eof)) {
          Eof = true;
          break;
        }
        if (R.Type != FxpData) ThrowStatus(R, "read", H.Path);
        TReader B(R.Body);
        auto [Data, N] = B.View();
        // ReadAt copies into a buffer of just the size it asked for, so a longer answer must never
        // reach Sink.
        if (N > Cur.Len)
          throw ESftpError("SFTP read " + H.Path + ": more bytes than asked",
                           TSftpStatus::BadMessage, H.Path);
        if (N) Sink(Data, N);
        Got += N;
        if (N == Cur.Len || N == 0) break;
        // Asks for the missing rest only: 32768 bytes in answer to 65536 at offset 0 lead to a
        // request for 32768 at offset 32768.
        Cur = Ask(Cur.Offset + N, Cur.Len - static_cast<uint32_t>(N));
      }
      if (Eof) break;
      Fill();
    }
  } catch (...) {
    // Replies still on the way are read and dropped so the stream stays in step.
    if (!FLost)
      for (const TPending& P : Q)
        try {
          Await(P.Id, "read", H.Path);
        } catch (const ENetError&) {
          break;
        }
    throw;
  }
  // After the end of the file, pieces asked for beyond it are still to be answered. The replies
  // are taken and ignored so that none stays in FEarly.
  for (const TPending& P : Q)
    Await(P.Id, "read", H.Path);
  return Got;
}

// Fewer bytes than Size come back when the file ends first; the rest of the buffer is left
// untouched.
size_t TSftpClient::ReadAt(TSftpHandle& H, uint64_t Offset, void* Data, size_t Size) {
  char* Out = static_cast<char*>(Data);
  size_t Done = 0;
  ReadToEnd(
      H, Offset,
      [&](const char* P, size_t N) {
        std::memcpy(Out + Done, P, N);
        Done += N;
      },
      Size);
  return Done;
}

TSftpAttributes TSftpClient::Stat(const std::string& Path) {
  return ExpectAttrs(PathRequest(FxpStat, Path, "stat"), "stat", Path);
}

// Describes a symbolic link itself, where Stat follows it to its target.
TSftpAttributes TSftpClient::LStat(const std::string& Path) {
  return ExpectAttrs(PathRequest(FxpLstat, Path, "lstat"), "lstat", Path);
}

TSftpAttributes TSftpClient::FStat(TSftpHandle& H) {
  // Without this the size could miss blocks that WriteAt has sent but the server has not
  // confirmed.
  Flush(H);
  std::string P;
  PutStr(P, H.Id);
  return ExpectAttrs(Request(FxpFstat, P, "fstat", H.Path), "fstat", H.Path);
}

void TSftpClient::SetStat(const std::string& Path, const TSftpAttributes& A) {
  std::string P;
  PutStr(P, Path);
  PutAttrs(P, A);
  ExpectOk(Request(FxpSetstat, P, "setstat", Path), "setstat", Path);
}

void TSftpClient::FSetStat(TSftpHandle& H, const TSftpAttributes& A) {
  Flush(H);
  std::string P;
  PutStr(P, H.Id);
  PutAttrs(P, A);
  ExpectOk(Request(FxpFsetstat, P, "fsetstat", H.Path), "fsetstat", H.Path);
}

// Both times share one flag bit in the protocol, so neither can be set alone; they are seconds
// since 1970 in 32 bits.
void TSftpClient::SetTimes(const std::string& Path, uint32_t ATime, uint32_t MTime) {
  TSftpAttributes A;
  A.HasTimes = true;
  A.ATime = ATime;
  A.MTime = MTime;
  SetStat(Path, A);
}

// Space open to ordinary users, in bytes, or -1 when the server does not tell. The 40 bytes
// checked are the five 64-bit fields read below. 1000000 blocks available in fragments of 4096
// give 4096000000.
int64_t TSftpClient::FreeBytes(const std::string& Path) {
  if (!HasExtension("statvfs@openssh.com")) return -1;
  std::string P;
  PutStr(P, "statvfs@openssh.com");
  PutStr(P, Path);
  const TReply R = Request(FxpExtended, P, "statvfs", Path);
  if (R.Type != FxpExtendedReply || R.Body.size() < 40) return -1;
  TReader B(R.Body);
  B.U64(); // block size
  const uint64_t Fragment = B.U64();
  B.U64(); // blocks
  B.U64(); // free blocks, root's reserve included
  const uint64_t Available = B.U64();
  return int64_t(std::min<uint64_t>(Available * Fragment, uint64_t(INT64_MAX)));
}

int64_t TSftpClient::NameLimit(const std::string& Path) {
  if (!HasExtension("statvfs@openssh.com")) return -1;
  std::string P;
  PutStr(P, "statvfs@openssh.com");
  PutStr(P, Path);
  const TReply R = Request(FxpExtended, P, "statvfs", Path);
  // Eleven 64-bit fields, the name limit last.
  if (R.Type != FxpExtendedReply || R.Body.size() < 88) return -1;
  TReader B(R.Body);
  for (int I = 0; I < 10; ++I)
    B.U64();
  const uint64_t Max = B.U64();
  // 0 or a value beyond 32 signed bits is taken as not known; a usual answer of 255 is returned as
  // it is.
  return Max == 0 || Max > uint64_t(INT32_MAX) ? -1 : int64_t(Max);
}

void TSftpClient::SetPermissions(const std::string& Path, uint32_t Mode) {
  TSftpAttributes A;
  A.HasPermissions = true;
  A.Permissions = Mode & 07777;
  SetStat(Path, A);
}

// Each reply brings a batch of names, and the request is repeated until the server reports the
// end. Entries are passed on as sent, so "." and ".." are included if the server lists them.
std::vector<TSftpEntry> TSftpClient::ReadDir(const std::string& Path) {
  std::string P;
  PutStr(P, Path);
  const std::string Id = ExpectHandle(Request(FxpOpendir, P, "opendir", Path), "opendir", Path);
  std::string C;
  PutStr(C, Id);
  std::vector<TSftpEntry> Out;
  try {
    for (;;) {
      TReply R = Request(FxpReaddir, C, "readdir", Path);
      if (R.Type == FxpStatus && R.Body.size() >= 4 &&
          TReader(R.Body).U32() == static_cast<uint32_t>(TSftpStatus::Eof))
        break;
      if (R.Type != FxpName) ThrowStatus(R, "readdir", Path);
      TReader B(R.Body);
      // A server that answers with no names forever would never end the loop.
      const uint32_t N = B.U32();
      if (N == 0) break;
      for (uint32_t I = 0; I < N; ++I) {
        TSftpEntry E;
        E.Name = B.Str();
        E.LongName = B.Str();
        E.Attributes = B.Attrs();
        Out.push_back(std::move(E));
      }
    }
  } catch (const ESftpError&) {
    // The directory handle is given back on an error too, as long as the connection stands; a
    // failure of that close does not hide the first error.
    if (!FLost) try {
        Request(FxpClose, C, "close", Path);
      } catch (const ENetError&) {
      }
    throw;
  }
  ExpectOk(Request(FxpClose, C, "close", Path), "close", Path);
  return Out;
}

void TSftpClient::Rename(const std::string& From, const std::string& To, bool Overwrite) {
  std::string P;
  // Without the extension Overwrite has no effect on what is sent: a plain rename goes out, and an
  // existing target may make the server refuse it.
  const bool Posix = Overwrite && HasExtension("posix-rename@openssh.com");
  if (Posix) PutStr(P, "posix-rename@openssh.com");
  PutStr(P, From);
  PutStr(P, To);
  ExpectOk(Request(Posix ? FxpExtended : FxpRename, P, "rename", From + " to " + To), "rename",
           From + " to " + To);
}

void TSftpClient::Remove(const std::string& Path) {
  ExpectOk(PathRequest(FxpRemove, Path, "remove"), "remove", Path);
}

void TSftpClient::MkDir(const std::string& Path, uint32_t Mode) {
  std::string P;
  PutStr(P, Path);
  TSftpAttributes A;
  A.HasPermissions = true;
  A.Permissions = Mode & 07777;
  PutAttrs(P, A);
  ExpectOk(Request(FxpMkdir, P, "mkdir", Path), "mkdir", Path);
}

void TSftpClient::RmDir(const std::string& Path) {
  ExpectOk(PathRequest(FxpRmdir, Path, "rmdir"), "rmdir", Path);
}

namespace {
// Such a reply has the form of a directory listing: a count, then entries. Only the first entry's
// name is wanted, and the fields behind it are left unread.
std::string FirstName(const std::string& Body) {
  TReader B(Body);
  if (B.U32() == 0) throw ESftpError("SFTP: empty name reply", TSftpStatus::BadMessage, {});
  return B.Str();
}
} // namespace

std::string TSftpClient::RealPath(const std::string& Path) {
  TReply R = PathRequest(FxpRealpath, Path, "realpath");
  if (R.Type != FxpName) ThrowStatus(R, "realpath", Path);
  return FirstName(R.Body);
}

// Gives the target as the link holds it, so it may be relative to the link's own directory;
// RealPath resolves a path instead.
std::string TSftpClient::ReadLink(const std::string& Path) {
  TReply R = PathRequest(FxpReadlink, Path, "readlink");
  if (R.Type != FxpName) ThrowStatus(R, "readlink", Path);
  return FirstName(R.Body);
}

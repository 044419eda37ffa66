/*
 * Turns one log entry into a datagram and hands it to a local socket, trying the journal first and
 * syslog second. WriteSystemLog drives the rest: one unconnected socket serves both addresses, and
 * the journal form keeps the fields apart while the syslog form flattens the entry to a line. The
 * helpers pass failures up as errno values, which decide whether another way of sending is tried.
 * The caller sees only which sink took the entry.
 */
#include "SystemLog.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// A value "a\nb" becomes the name, "\n", the bytes 03 00 00 00 00 00 00 00, then the value and
// "\n". Taking the low byte first by shifting gives the same order on any host.
void AddField(std::string& D, const std::string& Name, const std::string& Value) {
  if (Value.find('\n') == std::string::npos) {
    D += Name + "=" + Value + "\n";
    return;
  }
  D += Name + "\n";
  uint64_t N = Value.size();
  for (int I = 0; I < 8; ++I, N >>= 8)
    D += static_cast<char>(N & 0xff);
  D += Value + "\n";
}

bool AddressOf(const std::string& Path, sockaddr_un& A, socklen_t& Len) {
  // A path as long as sun_path is refused too, since its closing NUL would not fit. An empty path
  // turns that sink off, as WriteSystemLog then passes it over.
  if (Path.empty() || Path.size() >= sizeof A.sun_path) return false;
  std::memset(&A, 0, sizeof A);
  A.sun_family = AF_UNIX;
  std::memcpy(A.sun_path, Path.data(), Path.size());
  // For "/dev/log" this is 2 bytes of family + 8 of path + 1 NUL = 11. The NUL comes from the
  // memset above.
  Len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + Path.size() + 1);
  return true;
}

class TSocket {
public:
  // Non-blocking, so that a full receiver queue shows as EAGAIN and the wait stays in the hands of
  // WaitWritable.
  TSocket() : Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
  ~TSocket() {
    if (Fd >= 0) ::close(Fd);
  }
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;
  int Fd;
};

// A full receiver queue gets a second of grace, never more: the log must not
// hold up a run.
bool WaitWritable(int Fd) {
  pollfd P{Fd, POLLOUT, 0};
  return ::poll(&P, 1, 1000) == 1;
}

// 0 on success, else errno.
int SendTo(int Fd, const sockaddr_un& A, socklen_t Len, const std::string& Data) {
  for (int Attempt = 0; Attempt < 2; ++Attempt) {
    if (::sendto(Fd, Data.data(), Data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&A),
                 Len) >= 0)
      return 0;
    // An interrupted call uses up one of the two attempts.
    if (errno == EINTR) continue;
    if (errno != EAGAIN || !WaitWritable(Fd)) return errno;
  }
  return EAGAIN;
}

// A datagram too large for the socket goes as a sealed memory file whose
// descriptor is passed with an empty datagram, as the journal takes it.
int SendAsMemoryFile(int Fd, const sockaddr_un& A, socklen_t Len, const std::string& Data) {
  const int M = ::memfd_create("qv-journal-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (M < 0) return errno;
  int Rc = 0;
  for (size_t Done = 0; Done < Data.size() && Rc == 0;) {
    const ssize_t W = ::write(M, Data.data() + Done, Data.size() - Done);
    // EINTR leaves Done as it is, so the same piece is written again; any other error ends the
    // loop through Rc.
    if (W < 0 && errno != EINTR) Rc = errno;
    if (W > 0) Done += static_cast<size_t>(W);
  }
  // The seals come after the last write because F_SEAL_WRITE forbids further ones. They assure the
  // receiver that the content can no longer change under it.
  if (Rc == 0 &&
      ::fcntl(M, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) < 0)
    Rc = errno;
  if (Rc == 0) {
    msghdr H{};
    H.msg_name = const_cast<sockaddr_un*>(&A);
    H.msg_namelen = Len;
    alignas(cmsghdr) char Control[CMSG_SPACE(sizeof(int))] = {};
    H.msg_control = Control;
    H.msg_controllen = sizeof Control;
    cmsghdr* C = CMSG_FIRSTHDR(&H);
    C->cmsg_level = SOL_SOCKET;
    C->cmsg_type = SCM_RIGHTS;
    C->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(C), &M, sizeof(int));
    // The message has no data part, only the descriptor. The kernel holds its own reference to the
    // file while the message is under way, so M can be closed right after.
    Rc = ::sendmsg(Fd, &H, MSG_NOSIGNAL) < 0 ? errno : 0;
    if (Rc == EAGAIN && WaitWritable(Fd)) Rc = ::sendmsg(Fd, &H, MSG_NOSIGNAL) < 0 ? errno : 0;
  }
  ::close(M);
  return Rc;
}

} // namespace

TSystemLogSockets TSystemLogSockets::FromEnvironment() {
  TSystemLogSockets S;
  // A variable that is set but empty counts as unset and leaves the default path.
  if (const char* J = std::getenv("QUORVANTA_JOURNAL_SOCKET"); J && *J) S.Journal = J;
  if (const char* L = std::getenv("QUORVANTA_SYSLOG_SOCKET"); L && *L) S.Syslog = L;
  return S;
}

std::string JournalDatagram(const TSystemLogEntry& Entry) {
  std::string D;
  AddField(D, "MESSAGE", Entry.Message);
  AddField(D, "PRIORITY", std::to_string(Entry.Priority));
  AddField(D, "SYSLOG_IDENTIFIER", Entry.Identifier);
  for (const auto& [Name, Value] : Entry.Fields)
    AddField(D, Name, Value);
  return D;
}

std::string SyslogDatagram(const TSystemLogEntry& Entry, time_t When, pid_t Pid) {
  // A fixed table keeps the month names English whatever the locale, which strftime would not.
  static const char* const Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  tm T{};
  ::localtime_r(&When, &T);
  char Stamp[32];
  std::snprintf(Stamp, sizeof Stamp, "%s %2d %02d:%02d:%02d", Months[T.tm_mon % 12], T.tm_mday,
                T.tm_hour, T.tm_min, T.tm_sec);
  std::string Msg = Entry.SyslogMessage.empty() ? Entry.Message : Entry.SyslogMessage;
  for (char& C : Msg)
    if (C == '\n' || C == '\r') C = ' ';
  // Facility user (1).
  return "<" + std::to_string(8 + (Entry.Priority & 7)) + ">" + Stamp + " " + Entry.Identifier +
         "[" + std::to_string(Pid) + "]: " + Msg;
}

TSystemLogSink WriteSystemLog(const TSystemLogSockets& Sockets, const TSystemLogEntry& Entry) {
  TSocket S;
  if (S.Fd < 0) return TSystemLogSink::None;
  sockaddr_un A;
  socklen_t Len = 0;
  if (AddressOf(Sockets.Journal, A, Len)) {
    const std::string D = JournalDatagram(Entry);
    int Rc = SendTo(S.Fd, A, Len, D);
    // Only the errors that speak of size lead to the memory file. Others, such as a missing
    // socket, go straight on to syslog.
    if (Rc == EMSGSIZE || Rc == ENOBUFS) Rc = SendAsMemoryFile(S.Fd, A, Len, D);
    if (Rc == 0) return TSystemLogSink::Journal;
  }
  if (AddressOf(Sockets.Syslog, A, Len)) {
    std::string Line = SyslogDatagram(Entry, ::time(nullptr), ::getpid());
    int Rc = SendTo(S.Fd, A, Len, Line);
    // A syslog socket takes lines of some kilobytes; a longer one is cut.
    if (Rc == EMSGSIZE || Rc == ENOBUFS) {
      size_t Cut = 8192;
      // For a longer line, Line[Cut] is the first byte dropped. While it is a UTF-8 continuation
      // byte the cut moves back, so no character is split: one of three bytes that starts at 8191
      // moves the cut to 8191.
      while (Cut > 0 && (static_cast<unsigned char>(Line[Cut]) & 0xC0) == 0x80)
        --Cut;
      Line.resize(Cut);
      Rc = SendTo(S.Fd, A, Len, Line);
    }
    if (Rc == 0) return TSystemLogSink::Syslog;
  }
  return TSystemLogSink::None;
}

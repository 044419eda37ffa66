/*
 * Runs one SSH client connection on a socket dialled here and handed to libssh. Connect goes
 * through Open, which negotiates and lets the caller's hook judge the host key; Authenticate then
 * tries the log-in ways that are set, and Exec, Shell and Subsystem share OpenChannel to start a
 * byte channel. All of them work on the TImpl, which channels refer to together with a shared flag
 * that tells whether the connection still exists. Failed library calls mostly end in Fail, which
 * chooses the exception from the abort state and the error text. Close also runs first in Open, so
 * a session object can connect again.
 */
#include "SshSession.h"

#include "Base64.h"
#include "NetProxy.h"
#include "SshLibrary.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// The library's calls block, each bounded by the session's time-out. A set
// abort flag must end them at once: a watcher thread shuts the socket down,
// which makes the blocked call fail, and the failure is then reported as
// the abort it was.
namespace {
// Looks without waiting. Only POLLRDHUP is asked for (errors and hang-ups are reported unasked),
// so unread data does not count as an event and poll answers 0 while the peer stays connected.
bool PeerStillThere(int Fd) {
  pollfd P{Fd, POLLRDHUP, 0};
  return ::poll(&P, 1, 0) == 0 || !(P.revents & (POLLERR | POLLHUP | POLLRDHUP));
}
} // namespace

// The watcher must be joined before this is destroyed, since destroying a running std::thread ends
// the process; the session's destructor does it through Close.
struct TSshSession::TImpl {
  ssh_session S = nullptr;
  // False once the connection is freed: the library frees its channels with
  // it, so a channel that outlives it must not touch them (nor this).
  std::shared_ptr<std::atomic<bool>> Alive = std::make_shared<std::atomic<bool>>(true);
  // Fd is ours alone: the watcher shuts the connection down through it.
  // LibFd, another descriptor of the same socket, is the library's: it
  // closes it itself when the connection fails under it, and leaves it open
  // otherwise.
  int Fd = -1;
  int LibFd = -1;
  // Set just before ssh_connect. Until then the library's descriptor says nothing about LibFd, so
  // Close compares the two only when this is true.
  bool ConnectStarted = false;
  // The caller's flag, not owned: it must live as long as the connection uses it. With null no
  // watcher is started.
  const std::atomic<bool>* Abort = nullptr;
  // Guards Stopping and, while a watcher runs, the Abort pointer.
  std::mutex M;
  std::condition_variable Cv;
  bool Stopping = false;
  // Atomic because the watcher writes it while other threads read it without M. It stays set even
  // if the caller clears the flag, until the next Open.
  std::atomic<bool> ShutByAbort{false};
  std::thread Watcher;
  // Two closes at once (a stop's and the owner's) free the library's
  // session once, and join the watcher once.
  std::mutex CloseLock;

  // Needs a valid Fd and no earlier watcher still joinable, as assigning over a running thread
  // ends the process. Open meets both by closing first and duplicating the descriptor before this
  // call.
  void StartWatcher() {
    if (!Abort) return;
    Watcher = std::thread([this] {
      std::unique_lock<std::mutex> L(M);
      while (!Stopping) {
        if (Abort->load()) {
          // Set before the shutdown, so the call that the shutdown wakes already finds the abort
          // recorded when it reports its failure.
          ShutByAbort = true;
          ::shutdown(Fd, SHUT_RDWR);
          return;
        }
        // Nobody notifies when the caller's flag changes, so it is polled about every 20 ms. The
        // wait releases M, which lets SetAbort and StopWatcher in.
        Cv.wait_for(L, std::chrono::milliseconds(20));
      }
    });
  }
  void StopWatcher() {
    {
      // Changed under M, so the watcher either sees it at its loop test or is already waiting and
      // gets the notification. The lock must be gone before the join, or the watcher could not
      // wake to finish.
      std::lock_guard<std::mutex> L(M);
      Stopping = true;
    }
    Cv.notify_all();
    // Not joinable when no watcher was started or it was joined before, so repeated calls do
    // nothing.
    if (Watcher.joinable()) Watcher.join();
  }
  bool Aborted() const { return ShutByAbort || (Abort && Abort->load()); }

  // Throws the failure of the last call: the abort when it caused it.
  [[noreturn]] void Fail(const std::string& What) const {
    // Tested first: a socket shut down by the watcher gives an ordinary-looking library error that
    // would otherwise be taken for a network failure.
    if (Aborted()) throw ENetAborted(What + ": aborted");
    const int Code = S ? ssh_get_error_code(S) : 0;
    const std::string Text = S ? ssh_get_error(S) : "";
    // "imeout" matches both "Timeout" and "timeout".
    if (Text.find("imeout") != std::string::npos || Text.find("timed out") != std::string::npos)
      throw ENetTimeout(What + ": " + Text);
    // The names are null until ciphers are negotiated; a decryption text without them falls
    // through to the plain ESshError.
    const char* Out = S ? ssh_get_cipher_out(S) : nullptr;
    const char* In = S ? ssh_get_cipher_in(S) : nullptr;
    if (Out && In &&
        (Text.find("Decryption error") != std::string::npos ||
         Text.find("HMAC error") != std::string::npos))
      throw ESshCipherFailed(What + ": " + Text + " (negotiated ciphers " + Out + ", " + In + ")",
                             Code, Out, In);
    throw ESshError(What + (Text.empty() ? "" : ": " + Text), Code);
  }
  void CheckAbort(const std::string& What) const {
    if (Aborted()) throw ENetAborted(What + ": aborted");
  }
};

namespace {

void InitLibrary() {
  try {
    // Must come before any library call. A missing library is turned into ESshError, so callers of
    // Connect need to handle only the network error types.
    SshLibrary.Load();
  } catch (const ELibraryMissing& E) {
    throw ESshError(E.what(), SSH_ERROR);
  }
  // A local static is initialised once even with several threads connecting. A failed Load throws
  // before reaching it, so a later connection can try again.
  static const int Once = [] {
    ssh_init();
    return 0;
  }();
  (void)Once;
}

// Returns raw bytes, not text: 16 for MD5, 20 for SHA-1, 32 for SHA-256.
std::string Digest(const EVP_MD* Md, const std::string& Data) {
  unsigned char Out[EVP_MAX_MD_SIZE];
  unsigned int Len = 0;
  EVP_Digest(Data.data(), Data.size(), Out, &Len, Md, nullptr);
  return std::string(reinterpret_cast<char*>(Out), Len);
}

// A 32-byte SHA-256 digest encodes to 44 characters with one "=", leaving 43.
std::string Base64NoPad(const std::string& Data) {
  std::string Out = Base64Encode(Data);
  while (!Out.empty() && Out.back() == '=')
    Out.pop_back();
  return Out;
}

// The decoder counts padding as zero bytes, so one byte is taken off for each trailing "=". "QUI="
// decodes to 3 bytes and is cut to the 2 bytes "AB". Malformed text gives an empty string.
std::string Base64Decode(const std::string& Text) {
  std::string Out(Text.size() / 4 * 3 + 3, '\0');
  const int N = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(Out.data()),
                                reinterpret_cast<const unsigned char*>(Text.data()),
                                static_cast<int>(Text.size()));
  if (N < 0) return {};
  size_t Len = static_cast<size_t>(N);
  for (size_t I = Text.size(); I > 0 && Text[I - 1] == '=' && Len > 0; --I)
    --Len;
  Out.resize(Len);
  return Out;
}

// The key type is the first string of the wire form.
std::string BlobType(const std::string& Blob) {
  if (Blob.size() < 4) return {};
  // Big-endian length: the bytes 0, 0, 0, 11 announce the 11 characters of "ssh-ed25519".
  const uint32_t Len = (uint32_t(uint8_t(Blob[0])) << 24) | (uint32_t(uint8_t(Blob[1])) << 16) |
                       (uint32_t(uint8_t(Blob[2])) << 8) | uint32_t(uint8_t(Blob[3]));
  // Compared with the size less 4, which the test above keeps from going below zero; Len + 4 could
  // wrap around in 32 bits.
  if (Len > Blob.size() - 4) return {};
  return Blob.substr(4, Len);
}

// What follows Label up to the next "]" in the library's text.
std::string Bracketed(const std::string& Text, const std::string& Label) {
  const size_t At = Text.find(Label);
  if (At == std::string::npos) return "?";
  const size_t From = At + Label.size();
  // Without a closing bracket, find gives npos and the count becomes huge, which substr cuts to
  // the rest of the text. From "client [aes128-ctr]" with the label "client [" comes "aes128-ctr".
  return Text.substr(From, Text.find(']', From) - From);
}

// The type behind Value depends on Opt: a C string for names and lists, a pointer to the number
// for ports, time-outs and switches.
void SetOption(ssh_session S, ssh_options_e Opt, const void* Value, const char* Name) {
  if (ssh_options_set(S, Opt, Value) != SSH_OK)
    throw ESshError(std::string("SSH option ") + Name + " not accepted: " + ssh_get_error(S),
                    ssh_get_error_code(S));
}

// Keeps a plain reference to the session's state but shares ownership of the alive flag. The flag
// can therefore be read after the session is gone, and must be read before FOwner or FCh is used.
class TSshSessionChannel : public TSshByteChannel {
public:
  TSshSessionChannel(TSshSession::TImpl& Owner, ssh_channel Ch)
      : FOwner(Owner), FCh(Ch), FAlive(Owner.Alive) {}
  ~TSshSessionChannel() override { Close(); }

  void Write(const void* Data, size_t Size) override {
    const char* P = static_cast<const char*>(Data);
    while (Size > 0) {
      Check("SSH channel write");
      // At most 1 MiB a call, which fits the library's 32-bit count and brings the abort check
      // round again: 3 MiB take at least three calls. Fewer bytes than asked may be taken; the
      // loop sends the rest.
      const uint32_t Part = static_cast<uint32_t>(std::min<size_t>(Size, 1 << 20));
      const int N = ssh_channel_write(FCh, P, Part);
      if (N < 0) FOwner.Fail("SSH channel write");
      // Zero bytes taken on an open channel is no error and is tried again; on a closed one the
      // loop would never end.
      if (N == 0 && ssh_channel_is_closed(FCh))
        throw ENetError("SSH channel write: channel closed");
      P += N;
      Size -= static_cast<size_t>(N);
    }
  }

  size_t Read(void* Data, size_t Size, int TimeoutMs) override {
    Check("SSH channel read");
    if (Size == 0) return 0;
    // Fixed once, so repeated rounds share one time limit instead of each starting anew.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    const uint32_t Want = static_cast<uint32_t>(std::min<size_t>(Size, 1 << 20));
    for (;;) {
      const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            Deadline - std::chrono::steady_clock::now())
                            .count();
      // At least 1 ms, because a deadline just passed would give a negative time, and -1 means an
      // endless wait to the library. The 0 before it selects standard output.
      const int N = ssh_channel_read_timeout(FCh, Data, Want, 0,
                                             static_cast<int>(std::max<long long>(Left, 1)));
      if (N > 0) return static_cast<size_t>(N);
      if (N < 0) FOwner.Fail("SSH channel read");
      // Comes before the end test: a socket shut down by the abort could look like the end of
      // output, and cut-off output would pass for complete.
      FOwner.CheckAbort("SSH channel read");
      if (OutputEnded()) return 0;
      if (std::chrono::steady_clock::now() >= Deadline)
        throw ENetTimeout("SSH channel read: nothing within " + std::to_string(TimeoutMs) + " ms");
    }
  }

  std::string TakeStdErr() override {
    std::string Out;
    if (!Usable()) return Out;
    char Buf[4096];
    for (;;) {
      // The last argument selects the error stream. Nothing waiting, the end and an error all stop
      // the loop, and what was gathered so far is still returned.
      const int N = ssh_channel_read_nonblocking(FCh, Buf, sizeof Buf, 1);
      if (N <= 0) break;
      Out.append(Buf, static_cast<size_t>(N));
    }
    return Out;
  }

  void SendEof() override {
    Check("SSH channel end of input");
    if (ssh_channel_send_eof(FCh) != SSH_OK) FOwner.Fail("SSH channel end of input");
  }

  int ExitStatus() override {
    // After Close this is the status saved there, or -1 when none was known.
    if (!Usable()) return FExit;
    // The library waits for the status; before the output ended it would
    // wait for the whole command.
    if (!RemoteEnded()) return -1;
    const int Status = ssh_channel_get_exit_status(FCh);
    return Status < 0 ? -1 : Status;
  }

  void Close() override {
    // With the connection gone the library has already freed the channel, so the pointer is only
    // dropped; freeing it again would be a double free.
    if (!Usable()) {
      FCh = nullptr;
      return;
    }
    // The status is saved before the channel is freed, and only if the remote end is done, since
    // asking earlier would wait for the command.
    if (RemoteEnded()) {
      const int Status = ssh_channel_get_exit_status(FCh);
      FExit = Status < 0 ? -1 : Status;
    }
    if (!FOwner.Aborted() && ssh_channel_is_open(FCh)) ssh_channel_close(FCh);
    ssh_channel_free(FCh);
    FCh = nullptr;
  }

private:
  // The library's own end test waits for the error output to be read too.
  bool OutputEnded() { return ssh_channel_poll(FCh, 0) == SSH_EOF || ssh_channel_is_closed(FCh); }
  // A channel has one end-of-data mark for both streams, so either stream found drained and ended
  // shows that the remote side has finished, even while the other still holds unread data.
  bool RemoteEnded() { return OutputEnded() || ssh_channel_poll(FCh, 1) == SSH_EOF; }
  bool Usable() const { return FCh && FAlive->load(); }
  // The order matters: FOwner may refer to a destroyed session, so it is touched only after FAlive
  // has answered true.
  void Check(const char* What) {
    if (!FCh) throw ENetError(std::string(What) + ": channel closed");
    if (!FAlive->load()) throw ENetError(std::string(What) + ": the SSH connection is closed");
    FOwner.CheckAbort(What);
  }

  TSshSession::TImpl& FOwner;
  ssh_channel FCh;
  std::shared_ptr<std::atomic<bool>> FAlive;
  int FExit = -1;
};

} // namespace

// The bytes 0x0a and 0xff give "0a:ff". The cast to uint8_t keeps bytes above 127 from becoming
// negative indexes.
std::string SshHexFingerprint(const std::string& Digest) {
  static const char Hex[] = "0123456789abcdef";
  std::string Out;
  for (size_t I = 0; I < Digest.size(); ++I) {
    if (I) Out += ':';
    Out += Hex[uint8_t(Digest[I]) >> 4];
    Out += Hex[uint8_t(Digest[I]) & 15];
  }
  return Out;
}

// libssh is loaded with the first connection, not with a session object.
TSshSession::TSshSession() : FImpl(std::make_unique<TImpl>()) {}

TSshSession::~TSshSession() {
  Close();
}

void TSshSession::SetAbort(const std::atomic<bool>* Abort) {
  // Under the watcher's lock: it reads the flag there.
  std::lock_guard<std::mutex> L(FImpl->M);
  FImpl->Abort = Abort;
  FOptions.Abort = Abort;
}

bool TSshSession::Connected() const {
  return FImpl->S && ssh_is_connected(FImpl->S) && !FImpl->Aborted();
}

bool TSshSession::StillOpen() const {
  return Connected() && FImpl->Fd >= 0 && PeerStillThere(FImpl->Fd);
}

void TSshSession::Connect(const TSshOptions& Options, const TSshHostKeyHook& HostKeyHook) {
  // A connection that failed half-way (a hook that threw included) is not
  // left for Authenticate to use.
  try {
    Open(Options, HostKeyHook);
  } catch (...) {
    Close();
    throw;
  }
}

void TSshSession::Open(const TSshOptions& Options, const TSshHostKeyHook& HostKeyHook) {
  // Ends an earlier connection and joins its watcher before the state below is reset for the new
  // one.
  Close();
  InitLibrary();
  FOptions = Options;
  FHostKey = {};
  TImpl& I = *FImpl;
  I.Abort = Options.Abort;
  {
    // Under the watcher's lock: a flag set beside it may never be seen.
    std::lock_guard<std::mutex> L(I.M);
    I.Stopping = false;
  }
  I.ShutByAbort = false;
  const std::string Where = Options.Host + ":" + std::to_string(Options.Port);

  TNetOptions Net;
  Net.TimeoutMs = Options.TimeoutMs;
  Net.Abort = Options.Abort;
  Net.IPv4Only = Options.IPv4Only;
  Net.IPv6Only = Options.IPv6Only;
  {
    // Tcp lives only in this block. The two duplicates keep the connection open after it, and are
    // marked close-on-exec so that started programs do not inherit them.
    TNetStream Tcp = ConnectThrough(Options.Proxy, Options.Host, Options.Port, Net);
    FPeerAddress = Tcp.PeerAddress();
    // The stream closes its own descriptor; Close closes ours and, where
    // the library left it open, the library's.
    I.Fd = ::fcntl(Tcp.Fd(), F_DUPFD_CLOEXEC, 0);
    if (I.Fd >= 0) I.LibFd = ::fcntl(Tcp.Fd(), F_DUPFD_CLOEXEC, 0);
  }
  // Covers both duplicates, as the second is made only when the first succeeded.
  if (I.LibFd < 0) {
    Close();
    throw ENetError("SSH connect to " + Where + ": no descriptor");
  }

  I.S = ssh_new();
  if (!I.S) {
    Close();
    throw ESshError("SSH connect to " + Where + ": out of memory", 0);
  }
  socket_t Fd = I.LibFd;
  // Given a socket, the library dials nothing itself, so the proxy and address choices made above
  // stand.
  SetOption(I.S, SSH_OPTIONS_FD, &Fd, "socket");
  SetOption(I.S, SSH_OPTIONS_HOST, Options.Host.c_str(), "host");
  unsigned int Port = Options.Port;
  SetOption(I.S, SSH_OPTIONS_PORT, &Port, "port");
  if (!Options.User.empty()) SetOption(I.S, SSH_OPTIONS_USER, Options.User.c_str(), "user");
  // 1500 ms become 1 second and 500000 microseconds.
  long Sec = Options.TimeoutMs / 1000, Usec = (Options.TimeoutMs % 1000) * 1000L;
  SetOption(I.S, SSH_OPTIONS_TIMEOUT, &Sec, "time-out");
  SetOption(I.S, SSH_OPTIONS_TIMEOUT_USEC, &Usec, "time-out");
  // No files of the user's: neither ~/.ssh/config nor known_hosts decide here.
  int No = 0;
  SetOption(I.S, SSH_OPTIONS_PROCESS_CONFIG, &No, "config");
  SetOption(I.S, SSH_OPTIONS_KNOWNHOSTS, "/dev/null", "known hosts");
  SetOption(I.S, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null", "known hosts");
  if (!Options.Ciphers.empty()) {
    SetOption(I.S, SSH_OPTIONS_CIPHERS_C_S, Options.Ciphers.c_str(), "ciphers");
    SetOption(I.S, SSH_OPTIONS_CIPHERS_S_C, Options.Ciphers.c_str(), "ciphers");
  }
  if (!Options.Macs.empty()) {
    SetOption(I.S, SSH_OPTIONS_HMAC_C_S, Options.Macs.c_str(), "MACs");
    SetOption(I.S, SSH_OPTIONS_HMAC_S_C, Options.Macs.c_str(), "MACs");
  }
  if (!Options.KeyExchange.empty())
    SetOption(I.S, SSH_OPTIONS_KEY_EXCHANGE, Options.KeyExchange.c_str(), "key exchange");
  if (!Options.HostKeyTypes.empty())
    SetOption(I.S, SSH_OPTIONS_HOSTKEYS, Options.HostKeyTypes.c_str(), "host key types");
  if (Options.CompressionLevel > 0) {
    int Level = std::min(Options.CompressionLevel, 9);
    SetOption(I.S, SSH_OPTIONS_COMPRESSION, "yes", "compression");
    SetOption(I.S, SSH_OPTIONS_COMPRESSION_LEVEL, &Level, "compression level");
  } else {
    SetOption(I.S, SSH_OPTIONS_COMPRESSION, "no", "compression");
  }

  // Earlier waits were ended through Net.Abort; from here on the library blocks, and only the
  // watcher can interrupt it.
  I.StartWatcher();
  I.ConnectStarted = true;
  if (ssh_connect(I.S) != SSH_OK) {
    const std::string Text = ssh_get_error(I.S);
    I.CheckAbort("SSH connect to " + Where);
    // The narrower text goes first, since it also contains the "no match for method" looked for
    // next and would be reported as a general key exchange failure.
    if (Text.find("no match for method encryption") != std::string::npos)
      throw ESshCipherRejected(
          "SSH server " + Where + " takes none of the ciphers asked for (asked: " +
              Bracketed(Text, "client [") + "; the server's: " + Bracketed(Text, "server [") + ")",
          ssh_get_error_code(I.S));
    if (Text.find("no match for method") != std::string::npos ||
        Text.find("kex error") != std::string::npos ||
        Text.find("key exchange") != std::string::npos)
      throw ESshKeyExchangeFailed("SSH key exchange with " + Where + " failed: " + Text,
                                  ssh_get_error_code(I.S));
    I.Fail("SSH connect to " + Where);
  }

  ssh_key Key = nullptr;
  if (ssh_get_server_publickey(I.S, &Key) != SSH_OK || !Key) I.Fail("SSH host key of " + Where);
  char* B64 = nullptr;
  const int Rc = ssh_pki_export_pubkey_base64(Key, &B64);
  // Freed before the result is tested, so a failed export does not leak it.
  ssh_key_free(Key);
  if (Rc != SSH_OK || !B64) I.Fail("SSH host key of " + Where);
  // Fingerprints are taken over the binary wire form, so the exported base64 is decoded first.
  FHostKey.Blob = Base64Decode(B64);
  ssh_string_free_char(B64);
  FHostKey.Type = BlobType(FHostKey.Blob);
  FHostKey.Md5 = SshHexFingerprint(Digest(EVP_md5(), FHostKey.Blob));
  FHostKey.Sha1 = SshHexFingerprint(Digest(EVP_sha1(), FHostKey.Blob));
  FHostKey.Sha256 = Base64NoPad(Digest(EVP_sha256(), FHostKey.Blob));
  // A missing hook refuses the key just as an answer of false does.
  if (!HostKeyHook || !HostKeyHook(FHostKey)) {
    const std::string Fp = FHostKey.Sha256;
    Close();
    throw ESshHostKeyRefused(
        "SSH host key of " + Where + " refused (" + FHostKey.Type + " SHA256:" + Fp + ")", 0);
  }
  // The hook may take long, for instance when it asks a person; an abort set meanwhile is reported
  // here.
  I.CheckAbort("SSH connect to " + Where);
}

void TSshSession::Authenticate(const TSshCredentials& C) {
  TImpl& I = *FImpl;
  if (!I.S) throw ENetError("SSH log-in: not connected");
  const std::string Who = FOptions.User + "@" + FOptions.Host + ":" + std::to_string(FOptions.Port);
  std::string Tried;
  auto Note = [&Tried](const char* Way) { Tried += Tried.empty() ? Way : std::string(", ") + Way; };
  // True ends the log-in and false moves on to the next way. A partial success is also false, so a
  // server that wants a key and then a password gets both when both are set.
  auto Done = [&I, &Who](int Rc) {
    if (Rc == SSH_AUTH_SUCCESS) return true;
    // A connection that broke under the log-in is no refusal of it.
    if (Rc == SSH_AUTH_ERROR || Rc == SSH_AUTH_AGAIN || ssh_get_error_code(I.S) == SSH_FATAL)
      I.Fail("SSH log-in of " + Who);
    I.CheckAbort("SSH log-in of " + Who);
    return false;
  };

  if (C.UseAgent) {
    Note("agent");
    if (!C.AgentSocket.empty())
      SetOption(I.S, SSH_OPTIONS_IDENTITY_AGENT, C.AgentSocket.c_str(), "agent socket");
    if (Done(ssh_userauth_agent(I.S, nullptr))) return;
  }
  if (!C.KeyFile.empty()) {
    Note("key file");
    ssh_key Key = nullptr;
    const int Rc = ssh_pki_import_privkey_file(
        C.KeyFile.c_str(), C.KeyPassphrase.empty() ? nullptr : C.KeyPassphrase.c_str(), nullptr,
        nullptr, &Key);
    // An unusable key file throws at once: the password and prompt ways after it are not tried.
    if (Rc == SSH_EOF) throw ESshKeyFileError("SSH key file " + C.KeyFile + " cannot be read", Rc);
    if (Rc != SSH_OK || !Key)
      throw ESshKeyFileError(
          "SSH key file " + C.KeyFile +
              " cannot be loaded (not a private key, or the passphrase is wrong)",
          Rc);
    const int A = ssh_userauth_publickey(I.S, nullptr, Key);
    // Freed before Done, which may throw.
    ssh_key_free(Key);
    if (Done(A)) return;
  }
  if (C.UsePassword) {
    Note("password");
    if (Done(ssh_userauth_password(I.S, nullptr, C.Password.c_str()))) return;
  }
  if (C.Prompt) {
    Note("keyboard-interactive");
    int Rc = ssh_userauth_kbdint(I.S, nullptr, nullptr);
    // Each round is one answer of the server; it may ask again (PAM does).
    for (int Round = 0; Rc == SSH_AUTH_INFO && Round < 20; ++Round) {
      // May be 0: the server then only shows a text, the prompt loop is skipped and an empty reply
      // is sent.
      const int N = ssh_userauth_kbdint_getnprompts(I.S);
      TSshPrompt P;
      P.Name = ssh_userauth_kbdint_getname(I.S) ? ssh_userauth_kbdint_getname(I.S) : "";
      P.Instruction =
          ssh_userauth_kbdint_getinstruction(I.S) ? ssh_userauth_kbdint_getinstruction(I.S) : "";
      bool Refused = false;
      for (int K = 0; K < N && !Refused; ++K) {
        char Echo = 0;
        const char* Text = ssh_userauth_kbdint_getprompt(I.S, static_cast<unsigned>(K), &Echo);
        P.Text = Text ? Text : "";
        P.Echo = Echo != 0;
        std::string Answer;
        if (!C.Prompt(P, Answer)) {
          Refused = true;
          break;
        }
        if (ssh_userauth_kbdint_setanswer(I.S, static_cast<unsigned>(K), Answer.c_str()) < 0)
          I.Fail("SSH log-in of " + Who);
      }
      // A refused prompt sends no answers for this round; it is treated as a denial and ends in
      // ESshAuthFailed unless the connection itself broke.
      if (Refused) {
        Rc = SSH_AUTH_DENIED;
        break;
      }
      // Sends the answers set above and fetches the server's next request or its verdict.
      Rc = ssh_userauth_kbdint(I.S, nullptr, nullptr);
    }
    // A server still asking after 20 rounds leaves SSH_AUTH_INFO here, which Done counts as a
    // refusal.
    if (Done(Rc)) return;
  }
  if (Tried.empty()) throw ESshAuthFailed("SSH log-in of " + Who + ": no way to log in given", 0);
  throw ESshAuthFailed("SSH log-in of " + Who + " refused (tried: " + Tried + ")",
                       ssh_get_error_code(I.S));
}

TSshConnectionInfo TSshSession::Info() const {
  TSshConnectionInfo R;
  ssh_session S = FImpl->S;
  if (!S) return R;
  // The library gives null for what is not negotiated, and a std::string must not be built from
  // null.
  auto Str = [](const char* P) { return P ? std::string(P) : std::string(); };
  R.ServerBanner = Str(ssh_get_serverbanner(S));
  R.CipherOut = Str(ssh_get_cipher_out(S));
  R.CipherIn = Str(ssh_get_cipher_in(S));
  R.MacOut = Str(ssh_get_hmac_out(S));
  R.MacIn = Str(ssh_get_hmac_in(S));
  R.KeyExchange = Str(ssh_get_kex_algo(S));
  R.PeerAddress = FPeerAddress;
  return R;
}

std::unique_ptr<TSshByteChannel> TSshSession::OpenChannel(const std::string& What,
                                                          const TSshPtyOptions& Pty, int Kind) {
  TImpl& I = *FImpl;
  if (!I.S) throw ENetError("SSH channel: not connected");
  I.CheckAbort("SSH channel");
  ssh_channel Ch = ssh_channel_new(I.S);
  if (!Ch) I.Fail("SSH channel");
  // Owns Ch from here, so each Fail below frees the channel as the exception unwinds, after the
  // error text has been read.
  auto Channel = std::make_unique<TSshSessionChannel>(I, Ch);
  if (ssh_channel_open_session(Ch) != SSH_OK) I.Fail("SSH channel open");
  // The terminal must be requested before the program starts, or the program would run without
  // one.
  if (Pty.Pty &&
      ssh_channel_request_pty_size(Ch, Pty.Term.c_str(), Pty.Columns, Pty.Rows) != SSH_OK)
    I.Fail("SSH terminal request");
  int Rc = SSH_OK;
  switch (Kind) {
  case 0:
    Rc = ssh_channel_request_exec(Ch, What.c_str());
    break;
  case 1:
    Rc = ssh_channel_request_shell(Ch);
    break;
  default:
    Rc = ssh_channel_request_subsystem(Ch, What.c_str());
    break;
  }
  if (Rc != SSH_OK)
    I.Fail(Kind == 0   ? "SSH command request"
           : Kind == 1 ? "SSH shell request"
                       : "SSH subsystem " + What + " request");
  return Channel;
}

std::unique_ptr<TSshByteChannel> TSshSession::Exec(const std::string& Command,
                                                   const TSshPtyOptions& Pty) {
  return OpenChannel(Command, Pty, 0);
}

std::unique_ptr<TSshByteChannel> TSshSession::Shell(const TSshPtyOptions& Pty) {
  return OpenChannel({}, Pty, 1);
}

std::unique_ptr<TSshByteChannel> TSshSession::Subsystem(const std::string& Name) {
  return OpenChannel(Name, {}, 2);
}

void TSshSession::Close() {
  TImpl& I = *FImpl;
  std::lock_guard<std::mutex> G(I.CloseLock);
  // Joined before any descriptor is closed: a late shutdown could otherwise hit a number already
  // reused for another file.
  I.StopWatcher();
  // Its number may already be another file's once the library closed it.
  bool LibraryHoldsItsFd = I.LibFd >= 0;
  if (I.S) {
    if (I.ConnectStarted && ssh_get_fd(I.S) != I.LibFd) LibraryHoldsItsFd = false;
    // A connection the abort shut down, or whose peer is gone, has no one
    // to say goodbye to.
    if (LibraryHoldsItsFd && !I.Aborted() && ssh_is_connected(I.S) && PeerStillThere(I.Fd)) {
      // In seconds: replaces the session's own time-out, so that closing does not wait long on a
      // silent server.
      long Short = 2;
      ssh_options_set(I.S, SSH_OPTIONS_TIMEOUT, &Short);
      ssh_disconnect(I.S);
      // The disconnect can itself fail and make the library close its descriptor, which must then
      // not be closed a second time.
      if (ssh_get_status(I.S) & SSH_CLOSED_ERROR) LibraryHoldsItsFd = false;
    }
    *I.Alive = false;
    // The old channels keep the old flag, now false for good; channels of a later connection get
    // this new one. The old flag had to turn false before ssh_free releases their handles.
    I.Alive = std::make_shared<std::atomic<bool>>(true);
    ssh_free(I.S);
    I.S = nullptr;
  }
  if (LibraryHoldsItsFd) ::close(I.LibFd);
  I.LibFd = -1;
  I.ConnectStarted = false;
  if (I.Fd >= 0) {
    ::close(I.Fd);
    // Reset so that a second Close finds nothing to close and StillOpen answers false.
    I.Fd = -1;
  }
}

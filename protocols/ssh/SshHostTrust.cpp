/*
 * Decides whether the host key a server presents is accepted. SSHClientKeyValidate writes the key
 * as an entry bound to its server, compares it with the one accepted last, and otherwise searches
 * the stored list together with the installer's entries. Only a key of a server with no matching
 * or conflicting entry goes on to AskAcceptHostKey. Accepted keys end up in lastokkey of the
 * caller's state, and new ones also in the list all states share; a refusal ends in an exception.
 */
#include "SshHostTrust.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>

#include "Classes.h"
#include "QVGlobal.h"
#include "Registry.h"
#include "SSLServerTrust.h"
#include "ServerTrustList.h"
#include "SysUtils.h"

namespace {

TStoredTrustList GKnownSSHHosts(u"KnownSSHHosts");

// The raw digest, which may hold zero bytes, hence the explicit length N. Empty when the digest
// cannot be computed.
std::string KeyDigest(const EVP_MD* Md, const std::string& Blob) {
  unsigned char D[EVP_MAX_MD_SIZE];
  unsigned int N = 0;
  if (!EVP_Digest(Blob.data(), Blob.size(), D, &N, Md, nullptr)) return {};
  return std::string(reinterpret_cast<const char*>(D), N);
}

// The casts keep bytes from 0x80 up from becoming negative indexes where char is signed. The bytes
// 0x0a 0xff give "0a:ff".
std::string KeyHexPairs(const std::string& Bytes) {
  static const char* const Digits = "0123456789abcdef";
  std::string R;
  for (const char C : Bytes) {
    if (!R.empty()) R += ':';
    R += Digits[static_cast<unsigned char>(C) >> 4];
    R += Digits[static_cast<unsigned char>(C) & 15];
  }
  return R;
}

// The cast is needed because tolower is undefined for negative values other than EOF.
std::string LowerAscii(std::string S) {
  for (char& C : S)
    C = char(std::tolower(static_cast<unsigned char>(C)));
  return S;
}

// Owned by root and writable by nobody else (a group of root's own aside).
bool OnlyRootMayChange(const std::string& Path, bool Folder) {
  // lstat looks at a symbolic link itself, so a link fails the type test below whatever it points
  // to.
  struct stat St;
  if (lstat(Path.c_str(), &St) != 0) return false;
  if (Folder ? !S_ISDIR(St.st_mode) : !S_ISREG(St.st_mode)) return false;
  if (St.st_uid != 0 || (St.st_mode & S_IWOTH)) return false;
  // Group write passes only for group 0: mode 0664 is accepted with gid 0 and refused with gid 50.
  return !(St.st_mode & S_IWGRP) || St.st_gid == 0;
}

// An entry bound to a server, taken apart.
struct TBoundHostEntry {
  std::string Server; // "[host]:port"
  std::string Type;
  std::string Fingerprint;
};

// Splits "[example.org]:22 ssh-rsa SHA256:abc" at the first blank after "]:" and the one following
// it. A failed search passes npos on, so one test at the end covers all three. Only the server is
// lowered, because base64 distinguishes case. R is left untouched on false.
bool ParseBoundHostEntry(const std::string& E, TBoundHostEntry& R) {
  if (E.empty() || E.front() != '[') return false;
  const size_t Close = E.find("]:");
  const size_t Blank = Close == std::string::npos ? Close : E.find(' ', Close);
  const size_t Blank2 = Blank == std::string::npos ? Blank : E.find(' ', Blank + 1);
  if (Blank2 == std::string::npos) return false;
  R.Server = LowerAscii(E.substr(0, Blank));
  R.Type = E.substr(Blank + 1, Blank2 - Blank - 1);
  R.Fingerprint = TrustTrimmed(E.substr(Blank2 + 1));
  return true;
}

// LookupHostKey compares this text exactly with the Server of a parsed entry, so both must keep
// the same form.
std::string SshServerOf(const std::string& Host, uint16_t Port) {
  const TTrustServer S = TrustServerOf(Host, Port);
  return "[" + S.Host + "]:" + std::to_string(S.Port);
}

// Whether an entry of Key at Host reads back as it was written: the key has
// bytes, and neither the type nor the host holds what separates entries or
// their parts.
bool Bindable(const std::string& Host, const TSshHostKey& Key) {
  if (Key.Blob.empty() || Key.Type.empty() || Host.empty()) return false;
  for (const char C : Key.Type)
    if (!std::isalnum(static_cast<unsigned char>(C)) && !std::strchr("@._-", C)) return false;
  // Colons may stay, since the brackets enclose the host: "[::1]:22" still splits at "]:". The
  // cast keeps bytes above 127 from counting as smaller than a blank.
  for (const char C : Host)
    if (static_cast<unsigned char>(C) <= ' ' || std::strchr(",[]", C)) return false;
  return true;
}

// Bound and OldEntry lead to acceptance, Changed to refusal without a question, Unknown to
// AskAcceptHostKey.
enum class TSshKnown { Unknown, Bound, Changed, OldEntry };

// What the entries say of Key at Server; Stored gets the fingerprint a
// changed key replaced, StoredType its type where that is not Key's.
TSshKnown LookupHostKey(const std::string& Known, const std::string& Server, const TSshHostKey& Key,
                        std::string& Stored, std::string& StoredType) {
  const std::string SHA256 = SshFingerprintSHA256(Key.Blob);
  const std::string MD5 = SshFingerprintMD5(Key.Blob), SHA1 = SshFingerprintSHA1(Key.Blob);
  bool Old = false;
  TBoundHostEntry Other;
  for (const std::string& E : TrustListEntries(Known)) {
    TBoundHostEntry B;
    if (ParseBoundHostEntry(E, B)) {
      if (B.Server != Server) continue;
      if (B.Type != Key.Type) {
        // A server known by a key of another type that now shows only this
        // one is not a new server: whoever answers may not hold that key.
        if (Other.Type.empty()) Other = B;
        // Only noted for now: a later entry may still match this key.
        continue;
      }
      // A match wins at once, even after a differing entry of the same type, so a server may have
      // several keys of one type stored.
      if (B.Fingerprint == SHA256) return TSshKnown::Bound;
      if (Stored.empty()) Stored = B.Fingerprint;
    } else if (const std::string L = LowerAscii(E); L == MD5 || L == SHA1) {
      // Not returned yet, as an entry bound to this server may follow and decides first.
      Old = true;
    }
  }
  // An entry of this server outweighs an old entry of its new key; an old
  // entry naming this very key outweighs entries of other types.
  if (!Stored.empty()) return TSshKnown::Changed;
  if (Old) return TSshKnown::OldEntry;
  if (Other.Type.empty()) return TSshKnown::Unknown;
  // Only entries of other types are left here: with ssh-rsa stored and ssh-ed25519 offered,
  // StoredType becomes "ssh-rsa" and the key counts as changed.
  Stored = Other.Fingerprint;
  StoredType = Other.Type;
  return TSshKnown::Changed;
}

// Points the calling thread's abort flag at the run's while a question is
// open, and back afterwards.
class TAbortFlagDuringQuestion {
public:
  // A null flag leaves the thread's own in force. The destructor restores the previous one also
  // when the question ends in an exception.
  explicit TAbortFlagDuringQuestion(TAbortFlagRef Flag) : FPrevious(CurrentThreadAbortFlag) {
    if (Flag) CurrentThreadAbortFlag = Flag;
  }
  ~TAbortFlagDuringQuestion() { CurrentThreadAbortFlag = FPrevious; }
  TAbortFlagDuringQuestion(const TAbortFlagDuringQuestion&) = delete;
  TAbortFlagDuringQuestion& operator=(const TAbortFlagDuringQuestion&) = delete;

private:
  const TAbortFlagRef FPrevious;
};

} // namespace

std::string SshFingerprintMD5(const std::string& Blob) {
  return KeyHexPairs(KeyDigest(EVP_md5(), Blob));
}

std::string SshFingerprintSHA1(const std::string& Blob) {
  return KeyHexPairs(KeyDigest(EVP_sha1(), Blob));
}

std::string SshFingerprintSHA256(const std::string& Blob) {
  const std::string D = KeyDigest(EVP_sha256(), Blob);
  // A 32-byte digest needs 4 * 11 = 44 characters, and one more for the zero EVP_EncodeBlock
  // appends. Cutting to N removes that zero, and dropping the single "=" leaves 43.
  std::string B64(4 * ((D.size() + 2) / 3) + 1, '\0');
  const int N = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(B64.data()),
                                reinterpret_cast<const unsigned char*>(D.data()), int(D.size()));
  B64.resize(size_t(N > 0 ? N : 0));
  while (!B64.empty() && B64.back() == '=')
    B64.pop_back();
  return "SHA256:" + B64;
}

// The parts and their single blanks must stay as ParseBoundHostEntry splits them, or stored
// entries would no longer be recognised.
std::string SshHostEntry(const std::string& Host, uint16_t Port, const TSshHostKey& Key) {
  return SshServerOf(Host, Port) + " " + Key.Type + " " + SshFingerprintSHA256(Key.Blob);
}

std::string KnownSSHHostsFromInstaller() {
  const std::string File = UTF8Encode(RegStoreFileName(HKEY_LOCAL_MACHINE));
  // File and folder are checked before the store is opened, the folder too because whoever may
  // write there could replace the file. A path without a slash yields no entries.
  const size_t Slash = File.rfind('/');
  if (Slash == std::string::npos || !OnlyRootMayChange(File, false) ||
      !OnlyRootMayChange(Slash ? File.substr(0, Slash) : "/", true))
    return {};
  HKEY K = 0;
  if (RegStoreOpenKey(HKEY_LOCAL_MACHINE, "Software\\Quorvanta", KEY_READ, K) != RegResultSuccess)
    return {};
  uint32_t Type = 0;
  AnsiString Data;
  const int32_t R = RegStoreQueryValue(K, "KnownSSHHostsFromInstaller", &Type, &Data);
  RegStoreCloseKey(K);
  if (R != RegResultSuccess || (Type != REG_SZ && Type != REG_EXPAND_SZ)) return {};
  // Text values may carry their terminating zero; everything from the first one on is cut off.
  if (const size_t End = Data.find('\0'); End != std::string::npos) Data.erase(End);
  return Data;
}

void SSHClientKeyValidate(TSshTrustState& State, const std::string& Host, uint16_t Port,
                          const TSshHostKey& Key, bool& Validate) {
  const std::string Server = SshServerOf(Host, Port);
  State.fptocheck = SshHostEntry(Host, Port, Key);
  // A key that cannot be bound skips the lookup and the question, and is refused below as unknown.
  const bool CanBind = Bindable(TrustServerOf(Host, Port).Host, Key);
  State.KeyIsOK = CanBind && State.fptocheck == State.lastokkey;
  std::string Stored, StoredType, Known;
  if (!State.KeyIsOK && CanBind) {
    // Stands ahead of the call that is handed the same flag, so the installer's entries are read
    // while the list still counts as not loaded.
    if (!State.KnownHostsLoaded) {
      try {
        State.InstallerHosts = KnownSSHHostsFromInstaller();
      } catch (const std::exception&) {
        // A machine store that cannot be read adds nothing.
        State.InstallerHosts.clear();
      }
    }
    // The installer's entries weigh the same as stored ones in the lookup, but are not copied into
    // the stored list here.
    Known = GKnownSSHHosts.Known(State.KnownHostsLoaded) + "," + State.InstallerHosts;
    switch (LookupHostKey(Known, Server, Key, Stored, StoredType)) {
    case TSshKnown::Bound:
      State.KeyIsOK = true;
      break;
    case TSshKnown::OldEntry:
      // Bound from now on: a later change of this server's key is refused.
      GKnownSSHHosts.Remember(State.fptocheck);
      State.KeyIsOK = true;
      break;
    case TSshKnown::Changed:
      break;
    case TSshKnown::Unknown:
      // AskAcceptHostKey reads the key and server from these fields, so they are set before the
      // call.
      State.checkHost = Host;
      State.checkPort = Port;
      State.checkKey = Key;
      AskAcceptHostKey(State);
      break;
    }
    // Lets a reconnection that presents the same key skip the list.
    if (State.KeyIsOK) State.lastokkey = State.fptocheck;
  }
  // Set before the exception below, so the caller's variable holds the answer on both ways out.
  Validate = State.KeyIsOK;
  if (Validate) return;
  // Only refusals get this far. An empty Stored selects the unknown-server text; an empty
  // StoredType means a key of the same type was replaced, otherwise both types are named.
  const std::string Offered = SshFingerprintSHA256(Key.Blob);
  const std::string Message =
      Stored.empty()
          ? std::string(SSHServerUnknownMessage) + " (server " + Server + ", key " + Key.Type +
                " " + Offered + ")"
          : "FEHLER: SSH host key of " + Server + " has changed (" +
                (StoredType.empty()
                     ? Key.Type + " stored " + Stored + ", offered "
                     : "stored " + StoredType + " " + Stored + ", offered " + Key.Type + " ") +
                Offered +
                ") - if the new key is expected, remove the server's entry from "
                "KnownSSHHosts";
  // The log line adds the MD5 form and the entries searched, which the exception's text leaves
  // out.
  TrustLogLine(Message + ". server=" + Server + ", key=" + Key.Type + " " + Offered +
               ", MD5=" + SshFingerprintMD5(Key.Blob) + ", known hosts=" + Known);
  if (State.SetNotStartedMsg) State.SetNotStartedMsg(Message);
  if (Stored.empty() && State.ServerNotKnown) State.ServerNotKnown();
  throw Exception(Message);
}

// Starts from a refusal and repeats the Bindable test, since it can be called without
// SSHClientKeyValidate. Each early return therefore leaves KeyIsOK false.
void AskAcceptHostKey(TSshTrustState& State) {
  State.KeyIsOK = false;
  const TSshHostKey& Key = State.checkKey;
  if (!Bindable(TrustServerOf(State.checkHost, State.checkPort).Host, Key)) return;
  const std::string Entry = SshHostEntry(State.checkHost, State.checkPort, Key);
  const std::string SHA256 = SshFingerprintSHA256(Key.Blob);
  bool Answer = AcceptNewServers();
  // Reported before the question opens, so the step is already set while the answer is awaited.
  if (State.PreparatoryStep)
    State.PreparatoryStep(Answer ? "Accepting new SSH server and storing SSH fingerprint: " + SHA256
                                 : "run again with /ACCEPTSERVER command line parameter");
  if (!Answer && State.MayAsk) {
    const std::string Text = "Please verify the SSH public key fingerprint (MD5). Is this "
                             "correct?\r\n\r\n" +
                             SshFingerprintMD5(Key.Blob) +
                             "\r\n\r\nServer: " + SshServerOf(State.checkHost, State.checkPort) +
                             "\r\nKey type: " + Key.Type + "\r\nSHA-256 fingerprint: " + SHA256;
    // Lives to the end of this block, so the run's flag applies just while the decision is
    // pending.
    TAbortFlagDuringQuestion Flag(State.RunAbortFlag);
    Answer =
        GlobalGetDecision(UTF8DecodeLenient(Text), U("Bitte bestätigen"), false, false, 300, true);
  }
  if (!Answer) return;
  // Stored first: if that raises an exception, KeyIsOK is still false and lastokkey keeps its
  // earlier value.
  GKnownSSHHosts.Remember(Entry);
  State.KeyIsOK = true;
  State.lastokkey = Entry;
}

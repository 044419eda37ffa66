#include "JobDetailsUpload.h"
#include "RemoteServerName.h"

#include <exception>
#include <memory>
#include <string>

#include "DozeRAR_SSHBase.h"
#include "QVUtilsPaths.h"
#include "SftpClient.h"
#include "SshHostTrust.h"
#include "SshSession.h"
#include "SyncFileStuffUrls.h"
#include "SysUtilsW.h"

namespace {

constexpr int SocketTimeoutMs = 20000;

// The session and its SFTP channel, closed in every case (errors of the
// close do not count: the work is done or has failed already).
struct TSftpConnection {
  std::unique_ptr<TSshSession> Session;
  std::unique_ptr<TSftpClient> Client;
  std::string Path;
  TSftpConnection() = default;
  TSftpConnection(const TSftpConnection&) = delete;
  TSftpConnection& operator=(const TSftpConnection&) = delete;
  ~TSftpConnection() {
    Client.reset();
    if (!Session) return;
    try {
      Session->Close();
    } catch (const std::exception&) {
    }
  }
};

// The server of a URL's host part: without a port (a port in the URL is
// not used) and without the brackets of an IPv6 address.
std::string ServerOf(const UnicodeString& HostPart) {
  std::string H;
  uint16_t Unused = 0;
  SplitServerAndPort(Native(HostPart), H, Unused);
  return H;
}

void Open(TSftpConnection& C, const UnicodeString& URL, const TSftpLogin& L, bool* Opened) {
  UnicodeString Scheme, Host, Path, UrlUser, UrlPassword;
  ParseUrlParts(URL, true, false, Scheme, Host, Path, UrlUser, UrlPassword);
  TSshOptions O;
  O.Host = ServerOf(Host);
  if (O.Host.empty()) throw Exception(u"no server in " + PathForDisplay(URL));
  O.Port = L.Port;
  O.User = Native(L.User);
  O.TimeoutMs = SocketTimeoutMs;
  O.Abort = L.Abort;
  C.Path = Native(Path);

  TSshCredentials Cr;
  UnicodeString KeyFile = L.KeyFile;
  ExpandEnvVarsInPlace(KeyFile);
  if (!KeyFile.empty() && FileExistsLong(KeyFile)) {
    if (const UnicodeString Why = TdmDozeRAR_SSHBase::KeyFileRefusal(Native(KeyFile)); !Why.empty())
      throw Exception(Why);
    Cr.KeyFile = Native(KeyFile);
    Cr.KeyPassphrase = UTF8Encode(L.PassPhrase);
  }
  const std::string Password = UTF8Encode(L.Password);
  Cr.UsePassword = !Password.empty();
  Cr.Password = Password;
  // The password answers only a prompt that asks for it.
  if (!Password.empty())
    Cr.Prompt = [&Password](const TSshPrompt& P, std::string& Answer) {
      if (!TdmDozeRAR_SSHBase::IsPasswordPrompt(P)) return false;
      Answer = Password;
      return true;
    };

  TSshTrustState Trust;
  Trust.MayAsk = false;
  std::exception_ptr Refusal;
  auto S = std::make_unique<TSshSession>();
  try {
    S->Connect(O, [&](const TSshHostKey& Key) {
      bool Validate = false;
      try {
        SSHClientKeyValidate(Trust, O.Host, O.Port, Key, Validate);
      } catch (...) {
        Refusal = std::current_exception();
        return false;
      }
      return Validate;
    });
  } catch (const ESshHostKeyRefused&) {
    // The trust's own text says why (unknown, or changed with both keys).
    if (Refusal) std::rethrow_exception(Refusal);
    throw;
  }
  S->Authenticate(Cr);
  if (Opened) *Opened = true;
  C.Client = std::make_unique<TSftpClient>(*S);
  C.Session = std::move(S);
}

} // namespace

bool SFTPUploadStream(const UnicodeString& URL, const AnsiString& Data, const TSftpLogin& Login,
                      bool* Opened) {
  TSftpConnection C;
  Open(C, URL, Login, Opened);
  const size_t Slash = C.Path.rfind('/');
  if (Slash != std::string::npos && Slash > 0) {
    try {
      C.Client->MkDir(C.Path.substr(0, Slash));
    } catch (const std::exception&) {
      // It is there already, or the upload below says why not.
    }
  }
  TSftpHandle H = C.Client->Open(C.Path, SftpWrite | SftpCreate | SftpTruncate);
  C.Client->WriteAt(H, 0, Data.data(), Data.size());
  C.Client->Close(H);
  return true;
}

bool SFTPDeleteFile(const UnicodeString& URL, const TSftpLogin& Login) {
  TSftpConnection C;
  Open(C, URL, Login, nullptr);
  C.Client->Remove(C.Path);
  return true;
}

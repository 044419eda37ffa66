/*
 * Runs an FTP session over one control connection and opens a separate data connection for each
 * listing or file transfer. Simple requests go through Command or Expect, which send one line and
 * read its reply. Listings, downloads and uploads go through Transfer, which gets its stream from
 * OpenData, moves the bytes in steps and then collects the server's closing reply. Connect has to
 * come first: it resets the session state that later calls consult, such as the feature list and
 * whether data is encrypted. Replies carry no link to their command, so a connection that may be
 * out of step is brought back in step or closed.
 */
#include "FtpClient.h"

#include <sys/socket.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "FtpListing.h"

namespace {

// A reply line, and a reply, longer than this is not an FTP server talking.
constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kMaxReplyLines = 10000;
// How long the control connection may take to come back in step after ABOR.
constexpr int kAbortSyncMs = 10000;
// Silence after ABOR for this long means the server dropped the NOOP.
constexpr int kAbortQuietMs = 2000;

// Three digits, then the end, a space or a hyphen: "226", "226 Done" and "226-Done" pass, "2260"
// does not. ReadReplyLines checks a reply's first line with it, and TFtpReply::Text uses it to
// decide which lines lose their code.
bool IsCode(const std::string& L) {
  return L.size() >= 3 && std::isdigit(static_cast<unsigned char>(L[0])) &&
         std::isdigit(static_cast<unsigned char>(L[1])) &&
         std::isdigit(static_cast<unsigned char>(L[2])) &&
         (L.size() == 3 || L[3] == ' ' || L[3] == '-');
}

std::string Upper(std::string S) {
  for (char& C : S)
    C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
  return S;
}

// Prefix in upper case. Named apart from the HTTP engine's helper: in one
// compilation batch an overload taking "const char*" took its calls too.
bool StartsWithUpperCase(const std::string& S, const char* Prefix) {
  const size_t N = std::strlen(Prefix);
  return S.size() >= N && Upper(S.substr(0, N)) == Prefix;
}

// "(h1,h2,h3,h4,p1,p2)" somewhere in a 227 reply.
bool ParsePasv(const std::string& Text, std::string& Host, uint16_t& Port) {
  // Each digit is tried as the start of the six numbers, so the parentheses are not required.
  for (size_t i = 0; i < Text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(Text[i]))) continue;
    int V[6];
    int Used = 0;
    if (std::sscanf(Text.c_str() + i, "%d,%d,%d,%d,%d,%d%n", &V[0], &V[1], &V[2], &V[3], &V[4],
                    &V[5], &Used) == 6) {
      // One number out of range fails the whole reply. Trying the next digit instead would read
      // "256,1,..." as "56,1,..." and give another host.
      for (int k = 0; k < 6; ++k)
        if (V[k] < 0 || V[k] > 255) return false;
      Host = std::to_string(V[0]) + "." + std::to_string(V[1]) + "." + std::to_string(V[2]) + "." +
             std::to_string(V[3]);
      // The port comes as high and low byte: 19,137 is 19 * 256 + 137 = 5001.
      Port = static_cast<uint16_t>(V[4] * 256 + V[5]);
      return true;
    }
  }
  return false;
}

// "(|||port|)" of a 229 reply; the delimiter is the first character.
bool ParseEpsv(const std::string& Text, uint16_t& Port) {
  // In "(|||5001|)" the three delimiters follow the parenthesis, so the digits start at Open + 4;
  // the length check keeps those fixed positions inside the text.
  const size_t Open = Text.find('(');
  if (Open == std::string::npos || Open + 4 >= Text.size()) return false;
  const char D = Text[Open + 1];
  if (Text[Open + 2] != D || Text[Open + 3] != D) return false;
  unsigned long P = 0;
  size_t i = Open + 4;
  for (; i < Text.size() && std::isdigit(static_cast<unsigned char>(Text[i])); ++i)
    P = P * 10 + (Text[i] - '0');
  // Refuses a reply without digits, without the closing delimiter, or with a port outside 1 to
  // 65535.
  if (i == Open + 4 || i >= Text.size() || Text[i] != D || P == 0 || P > 65535) return false;
  Port = static_cast<uint16_t>(P);
  return true;
}

// Writes the time in UTC as YYYYMMDDHHMMSS, the form MDTM and MFMT use: 0 becomes
// "19700101000000".
std::string TimestampText(int64_t T) {
  const time_t Tt = static_cast<time_t>(T);
  tm Tm{};
  gmtime_r(&Tt, &Tm);
  char Buf[32];
  std::snprintf(Buf, sizeof Buf, "%04d%02d%02d%02d%02d%02d", Tm.tm_year + 1900, Tm.tm_mon + 1,
                Tm.tm_mday, Tm.tm_hour, Tm.tm_min, Tm.tm_sec);
  return Buf;
}

} // namespace

// Joins the lines with the code and its separator cut from those that carry one; other lines stay
// whole, leading space included. "211-Features", " SIZE", "211 End" gives "Features", " SIZE",
// "End", and "213 1234" gives the bare "1234" that Size parses.
std::string TFtpReply::Text() const {
  std::string S;
  for (size_t i = 0; i < Lines.size(); ++i) {
    const std::string& L = Lines[i];
    if (i) S += '\n';
    S += IsCode(L) ? (L.size() > 4 ? L.substr(4) : std::string()) : L;
  }
  return S;
}

TFtpClient::TFtpClient(TFtpSettings Settings) : FSettings(std::move(Settings)) {}

// Closes the connection without a QUIT; a caller that wants to take leave of the server calls Quit
// first.
TFtpClient::~TFtpClient() {
  Disconnect();
}

// Only the pointer is kept, so the flag must live as long as it is set here. The control
// connection gets it at once, data connections when OpenData asks for Options.
void TFtpClient::SetAbort(const std::atomic<bool>* Abort) {
  FAbort = Abort;
  FControl.SetOptions(Options());
}

void TFtpClient::SetTimeout(int Ms) {
  // Zero, negative and very short times are raised to one second.
  FSettings.TimeoutMs = std::max(Ms, 1000);
  FControl.SetOptions(Options());
}

TNetOptions TFtpClient::Options() const {
  TNetOptions O;
  O.TimeoutMs = FSettings.TimeoutMs;
  O.Abort = FAbort;
  O.IPv4Only = FSettings.IPv4Only;
  O.IPv6Only = FSettings.IPv6Only;
  return O;
}

void TFtpClient::LogLine(bool Sent, const std::string& Line) {
  if (!FLog) return;
  // Passwords never reach the log, the proxy's neither.
  if (Sent && (StartsWithUpperCase(Line, "PASS ") || StartsWithUpperCase(Line, "ACCT ")))
    FLog(Sent, Line.substr(0, 5) + "***");
  else
    FLog(Sent, Line);
}

// A line break inside a path would turn one command into two, and the extra reply would be taken
// for the answer to the next command. The check comes before anything is sent, so the connection
// stays usable after this error.
void TFtpClient::SendLine(const std::string& Line) {
  if (Line.find_first_of("\r\n") != std::string::npos)
    throw EFtpError("FTP: a command must not hold a line break", 0, "");
  LogLine(true, Line);
  const std::string Wire = Line + "\r\n";
  try {
    FControl.WriteAll(Wire.data(), Wire.size());
  } catch (...) {
    Disconnect(); // a half-sent command leaves the server out of step
    throw;
  }
}

TFtpReply TFtpClient::ReadReply() {
  try {
    return ReadReplyLines();
  } catch (...) {
    // A reply not read to its end (time-out, abort, garbage) would be taken
    // for the answer to the next command: the connection is given up.
    FControl.CloseAbruptly();
    FBuffer.clear();
    throw;
  }
}

// Reads up to the end of one reply. Bytes that arrived after its last line stay in FBuffer, where
// the next call looks before it reads from the connection.
TFtpReply TFtpClient::ReadReplyLines() {
  TFtpReply R;
  std::string First;
  for (;;) {
    size_t Nl = FBuffer.find('\n');
    while (Nl == std::string::npos) {
      // Checked only while no line end has been found, so it bounds what a server that never ends
      // its line can make the buffer hold.
      if (FBuffer.size() > kMaxLine) throw ENetError("FTP: a reply line is too long");
      char Buf[4096];
      const size_t N = FControl.ReadSome(Buf, sizeof Buf);
      if (N == 0) {
        FControl.CloseAbruptly();
        throw ENetError("FTP: the server closed the control connection");
      }
      FBuffer.append(Buf, N);
      Nl = FBuffer.find('\n');
    }
    std::string L = FBuffer.substr(0, Nl);
    FBuffer.erase(0, Nl + 1);
    if (!L.empty() && L.back() == '\r') L.pop_back();
    LogLine(false, L);
    if (R.Lines.empty()) {
      if (!IsCode(L)) {
        FControl.CloseAbruptly();
        throw ENetError("FTP: not a reply: " + L);
      }
      R.Code = std::stoi(L.substr(0, 3));
      R.Lines.push_back(L);
      First = L.substr(0, 3);
      // A code alone or followed by a space is a complete reply; a hyphen opens one of several
      // lines.
      if (L.size() <= 3 || L[3] == ' ') break;
      continue;
    }
    if (R.Lines.size() >= kMaxReplyLines) throw ENetError("FTP: a reply is too long");
    R.Lines.push_back(L);
    // Only the opening code followed by a space, or alone, ends the reply. After "211-Features",
    // the lines "211-more" and "212 x" are still content and "211 End" is the last.
    if ((L.size() >= 4 && L.compare(0, 3, First) == 0 && L[3] == ' ') || L == First) break;
  }
  // 421: the server closes the connection after this reply.
  if (R.Code == 421) Disconnect();
  // After a 421 the reply is still handed back, so the caller sees its code; the next Command
  // finds the connection closed and throws.
  return R;
}

// Always throws, so callers rely on nothing after it being run. The password is masked here too,
// because the command becomes part of the message.
void TFtpClient::Refused(const std::string& Line, const TFtpReply& R) {
  std::string Cmd = Line;
  if (StartsWithUpperCase(Cmd, "PASS ")) Cmd = "PASS ***";
  const std::string Text = R.Text();
  throw EFtpError("FTP: " + Cmd + ": " + std::to_string(R.Code) + " " + Text, R.Code, Text);
}

// Returns the final reply whatever its code; the caller judges it, or uses Expect to have a
// refusal thrown. Not for commands that open a data connection: the loop below would swallow the
// 1xx reply that OpenData has to see.
TFtpReply TFtpClient::Command(const std::string& Line) {
  if (!FControl.Open()) throw ENetError("FTP: not connected");
  SendLine(Line);
  TFtpReply R = ReadReply();
  // A preliminary reply of a command without data is followed by its own.
  while (R.Code >= 100 && R.Code < 200)
    R = ReadReply();
  return R;
}

TFtpReply TFtpClient::Expect(const std::string& Line) {
  TFtpReply R = Command(Line);
  if (!R.Positive()) Refused(Line, R);
  return R;
}

// The context is built on first use and kept for later connections; OpenData uses the same one for
// data connections.
void TFtpClient::StartControlTls() {
  if (!FTls) {
    auto Tls = std::make_unique<TTlsContext>(FSettings.CaFile);
    if (!FSettings.ClientCertFile.empty()) {
      const std::string Why = Tls->UseClientCertificate(
          FSettings.ClientCertFile, FSettings.ClientKeyFile, FSettings.ClientKeyPassword);
      if (!Why.empty()) throw ENetClientCertificate("TLS: " + Why);
    }
    // Stored only once the client certificate has loaded, so a failure leaves no half-prepared
    // context for the next attempt to pick up.
    FTls = std::move(Tls);
  }
  FControl.StartTls(*FTls, FSettings.Host, FSettings.VerifyHook);
}

// Opens a fresh session, dropping any earlier one with what was learned from it. A failure at any
// step closes the connection, so the client is never left half logged in.
void TFtpClient::Connect() {
  Disconnect();
  FFeatures.clear();
  FFeatureReply = TFtpReply();
  FUtf8 = false;
  FProtected = false;
  FEpsvRefused = false;
  FGreeting.clear();
  const TFtpProxy& Gateway = FSettings.FtpProxy;
  const bool ViaGateway = Gateway.Login != TFtpProxyLogin::None;
  // With an FTP proxy the connection goes to the proxy, and LogIn then tells it which server is
  // meant.
  FControl = ConnectThrough(FSettings.Proxy, ViaGateway ? Gateway.Host : FSettings.Host,
                            ViaGateway ? Gateway.Port : FSettings.Port, Options());
  try {
    // In implicit mode the server expects TLS from the first byte, so the handshake comes before
    // the greeting. In explicit mode it follows AUTH, still ahead of USER and PASS.
    if (FSettings.Tls == TFtpTlsMode::Implicit) StartControlTls();
    // A server may send a 1xx reply that announces a delay before its 220.
    TFtpReply G = ReadReply();
    while (G.Code >= 100 && G.Code < 200)
      G = ReadReply();
    if (G.Code != 220) Refused("(greeting)", G);
    FGreeting = G.Text();
    if (FSettings.Tls == TFtpTlsMode::Explicit) {
      const TFtpReply A = Command(FSettings.AuthCommand);
      if (A.Code != 234 && A.Code != 334) Refused(FSettings.AuthCommand, A);
      StartControlTls();
    }
    // Before USER, HOST names the server to the server itself.
    if (FSettings.SendHost && (!ViaGateway || Gateway.Login == TFtpProxyLogin::Transparent))
      Command("HOST " + FSettings.Host);
    LogIn();
    ReadFeatures();
    if (FSettings.Tls != TFtpTlsMode::None && FSettings.ProtectData) {
      // PBSZ has to precede PROT. Expect makes a refusal fail the whole Connect, so a session set
      // to protect its data never goes on with unprotected data connections.
      Expect("PBSZ 0");
      Expect("PROT P");
      FProtected = true;
    }
    if (FSettings.SwitchUtf8 && HasFeature("UTF8")) {
      if (!FSettings.ClientId.empty() && HasFeature("CLNT")) Command("CLNT " + FSettings.ClientId);
      // A refusal is no error here; it only leaves FUtf8 false.
      FUtf8 = Command("OPTS UTF8 ON").Code / 100 == 2;
    }
    SetBinary(true);
  } catch (...) {
    FControl.CloseAbruptly();
    throw;
  }
}

// A 230 straight after USER means that no password is wanted, and PASS is not sent. What takes the
// place of the command in the error text.
void TFtpClient::LogInAs(const std::string& User, const std::string& Password,
                         const std::string& What) {
  TFtpReply U = Command("USER " + User);
  if (U.Code == 331 || U.Code == 332) U = Command("PASS " + Password);
  if (U.Code != 230 && U.Code != 202) Refused(What, U);
}

void TFtpClient::LogIn() {
  const TFtpProxy& P = FSettings.FtpProxy;
  const std::string& H = FSettings.Host;
  // The server as the proxy is told it; its port only when not the usual.
  const std::string Site = (H.find(':') != std::string::npos ? "[" + H + "]" : H) +
                           (FSettings.Port == 21 ? "" : ":" + std::to_string(FSettings.Port));
  std::string User = FSettings.User, Password = FSettings.Password;
  // The proxy styles differ in where the server's name goes: into the user name, or into a SITE or
  // OPEN command before the normal log-in. For user "u" and port 2121, UserSite sends
  // "u@host:2121"; an IPv6 host is put in brackets so that its colons do not run into the port.
  switch (P.Login) {
  case TFtpProxyLogin::None:
  case TFtpProxyLogin::Transparent:
    break;
  case TFtpProxyLogin::UserSite:
    User += "@" + Site;
    break;
  case TFtpProxyLogin::UserPass:
    // Gives "user@proxyuser@host" with "password@proxypassword", so one USER and PASS pair serves
    // both log-ins.
    User += "@" + P.User + "@" + Site;
    Password += "@" + P.Password;
    break;
  case TFtpProxyLogin::UserHostProxyId:
    User += "@" + Site + " " + P.User;
    Password += " " + P.Password;
    break;
  case TFtpProxyLogin::Site:
  case TFtpProxyLogin::Open: {
    // Without a proxy user the proxy's own log-in is skipped and the server is named at once.
    if (!P.User.empty())
      LogInAs(P.User, P.Password, "log-in to the FTP proxy " + P.Host + " as " + P.User);
    const std::string Line = (P.Login == TFtpProxyLogin::Site ? "SITE " : "OPEN ") + Site;
    const TFtpReply R = Command(Line);
    if (!R.Positive()) Refused(Line, R);
    break;
  }
  }
  // Every style ends here; after SITE or OPEN this is the second log-in, now to the server itself.
  LogInAs(User, Password, "log-in of " + User);
}

// Fills the map that HasFeature consults. Any answer but 211 leaves it empty, so every optional
// command then counts as not offered.
void TFtpClient::ReadFeatures() {
  FFeatureReply = Command("FEAT");
  const TFtpReply& F = FFeatureReply;
  if (F.Code != 211) return;
  // The first and last lines only frame the list, and a one-line reply has no entries.
  for (size_t i = 1; i + 1 < F.Lines.size(); ++i) {
    std::string L = F.Lines[i];
    const size_t B = L.find_first_not_of(' ');
    if (B == std::string::npos) continue;
    L.erase(0, B);
    const size_t E = L.find(' ');
    // The key is the first word in upper case, the value the whole line: " REST STREAM" is stored
    // under "REST" as "REST STREAM".
    FFeatures[Upper(L.substr(0, E))] = L;
  }
}

bool TFtpClient::HasFeature(const std::string& Name) const {
  return FFeatures.count(Upper(Name)) > 0;
}

// Takes leave politely but never fails: errors are swallowed and the connection is closed in any
// case.
void TFtpClient::Quit() {
  if (!FControl.Open()) return;
  try {
    // No abort flag is passed, so QUIT still goes out after the user has stopped the work, and the
    // wait is at most five seconds.
    FControl.SetOptions({std::min(FSettings.TimeoutMs, 5000), nullptr, FSettings.IPv4Only});
    Command("QUIT");
  } catch (const std::exception&) {
  }
  Disconnect();
}

void TFtpClient::Disconnect() {
  FControl.Close();
  // Left-over bytes would otherwise be read as the greeting of the next connection.
  FBuffer.clear();
}

std::string TFtpClient::Pwd() {
  const TFtpReply R = Expect("PWD");
  // 257 "path" with doubled quotes inside the path.
  const std::string T = R.Lines.front().size() > 4 ? R.Lines.front().substr(4) : "";
  const size_t Open = T.find('"');
  // A server that does not quote the path gets its whole text returned.
  if (Open == std::string::npos) return T;
  std::string Path;
  for (size_t i = Open + 1; i < T.size(); ++i) {
    if (T[i] == '"') {
      // A doubled quote stands for one quote inside the path, a single one ends it: "a""b" is read
      // as a"b.
      if (i + 1 < T.size() && T[i + 1] == '"') {
        Path += '"';
        ++i;
        continue;
      }
      break;
    }
    Path += T[i];
  }
  return Path;
}

void TFtpClient::Cwd(const std::string& Path) {
  Expect("CWD " + Path);
}
void TFtpClient::Cdup() {
  Expect("CDUP");
}
void TFtpClient::SetBinary(bool Binary) {
  Expect(Binary ? "TYPE I" : "TYPE A");
}

std::string TFtpClient::MakeFolder(const std::string& Path) {
  const TFtpReply R = Expect("MKD " + Path);
  return R.Text();
}

void TFtpClient::RemoveFolder(const std::string& Path) {
  Expect(FSettings.RemoveFolderCommand + " " + Path);
}
void TFtpClient::Delete(const std::string& Path) {
  Expect(FSettings.DeleteCommand + " " + Path);
}

void TFtpClient::Rename(const std::string& From, const std::string& To) {
  const TFtpReply R = Command("RNFR " + From);
  // Only 350 says that the server holds the old name and waits for the new one; on anything else
  // RNTO is not sent.
  if (R.Code != 350) Refused("RNFR " + From, R);
  Expect("RNTO " + To);
}

// Takes the leading digits of the reply text and ignores what follows them; a reply without any
// raises EFtpError.
uint64_t TFtpClient::Size(const std::string& Path) {
  const TFtpReply R = Expect("SIZE " + Path);
  const std::string T = R.Text();
  uint64_t V = 0;
  size_t i = 0;
  for (; i < T.size() && std::isdigit(static_cast<unsigned char>(T[i])); ++i)
    V = V * 10 + (T[i] - '0');
  if (i == 0) throw EFtpError("FTP: SIZE " + Path + ": not a size: " + T, R.Code, T);
  return V;
}

// The time is the text up to the first space, or all of it. Only whole seconds are returned.
int64_t TFtpClient::Mdtm(const std::string& Path) {
  const TFtpReply R = Expect("MDTM " + Path);
  const std::string T = R.Text();
  int64_t S = 0;
  uint32_t H = 0;
  TFtpTimePrecision P;
  const size_t End = T.find(' ');
  if (!ParseFtpTimestamp(T.substr(0, End), S, H, P))
    throw EFtpError("FTP: MDTM " + Path + ": not a time: " + T, R.Code, T);
  return S;
}

// Uses MFMT when the server lists it, otherwise MDTM with a time in front of the path.
void TFtpClient::SetModificationTime(const std::string& Path, int64_t UnixSeconds) {
  const std::string T = TimestampText(UnixSeconds);
  Expect((HasFeature("MFMT") ? "MFMT " : "MDTM ") + T + " " + Path);
}

// Returns the reply whatever its code, since what counts as success depends on the SITE command.
TFtpReply TFtpClient::Site(const std::string& Arguments) {
  return Command("SITE " + Arguments);
}

std::string TFtpClient::Xmd5(const std::string& Path) {
  const char* Cmd = HasFeature("XMD5") ? "XMD5 " : HasFeature("MD5") ? "MD5 " : nullptr;
  // The 502 is set here, not by the server: no command has been sent.
  if (!Cmd) throw EFtpError("FTP: the server offers no MD5 command", 502, "");
  return Digest(Cmd + Path);
}

std::string TFtpClient::Md5(const std::string& Path) {
  return Digest("MD5 " + Path);
}

// A refused command throws, but an accepted reply whose last word is not 32 hex digits gives an
// empty string, which callers must tell apart from a digest.
std::string TFtpClient::Digest(const std::string& Line) {
  const std::string T = Expect(Line).Text();
  // The digest is the reply's last word (MD5 replies name the file first).
  const size_t B = T.find_last_of(' ');
  std::string D = B == std::string::npos ? T : T.substr(B + 1);
  if (D.size() != 32 || D.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return {};
  return D;
}

std::string TFtpClient::Hash(const std::string& Path) {
  if (!HasFeature("HASH")) throw EFtpError("FTP: the server offers no HASH command", 502, "");
  return Expect("HASH " + Path).Text();
}

void TFtpClient::Noop() {
  Expect("NOOP");
}

// Agrees on the data connection first, then sends the command and returns the stream once the
// server has answered with a 1xx reply. In passive mode the connection is made before the command;
// in active mode the listener is ready before it and accepts after the reply.
TNetStream TFtpClient::OpenData(const std::string& Line) {
  FLastDataReused = false;
  TNetStream Data;
  std::optional<TNetListener> Listener;
  const bool Proxied = FSettings.Proxy.Kind != TNetProxy::None;
  // Through a tunnel the control connection's peer is the tunnel; data
  // connections go to the host at its far end (an FTP proxy's, when set).
  const std::string ControlHost = !Proxied ? FControl.PeerAddress()
                                  : FSettings.FtpProxy.Login != TFtpProxyLogin::None
                                      ? FSettings.FtpProxy.Host
                                      : FSettings.Host;
  if (!FSettings.Passive && Proxied)
    throw ENetError("Active data connections cannot go through a proxy: " + FSettings.Host +
                    " is reached through " + FSettings.Proxy.Host + "; use passive mode");
  if (FSettings.Passive) {
    std::string Host = ControlHost;
    uint16_t Port = 0;
    bool Got = false;
    // PASV can only carry an IPv4 address, so an IPv6 host needs EPSV even if it is switched off
    // in the settings. The colon is tested as well because, behind a tunnel, the connection's
    // family is that of the tunnel and not of the server.
    const bool V6 = FControl.Family() == AF_INET6 && ControlHost.find(':') != std::string::npos;
    if ((FSettings.UseEpsv && !FEpsvRefused) || V6) {
      const TFtpReply R = Command("EPSV");
      if (R.Code == 229 && ParseEpsv(R.Text(), Port))
        Got = true;
      else if (V6)
        Refused("EPSV", R);
      else
        FEpsvRefused = true; // not asked again on this connection
    }
    if (!Got) {
      const TFtpReply R = Command("PASV");
      std::string Named;
      if (R.Code != 227 || !ParsePasv(R.Text(), Named, Port)) Refused("PASV", R);
      // Otherwise only the port of the 227 is used: a server behind address translation often
      // names an address that cannot be reached from outside.
      if (FSettings.RespectPasvAddress) Host = Named;
    }
    Data = ConnectThrough(FSettings.Proxy, Host, Port, Options());
  } else {
    // Listens on the address the control connection uses locally, which is the one the server can
    // already reach.
    Listener = TNetListener::Open(FControl.LocalAddress());
    const uint16_t P = Listener->Port();
    if (Listener->Family() == AF_INET) {
      std::string A = Listener->Address();
      std::replace(A.begin(), A.end(), '.', ',');
      // The port is split into high and low byte, the reverse of ParsePasv: 5001 goes out as
      // 19,137.
      Expect("PORT " + A + "," + std::to_string(P / 256) + "," + std::to_string(P % 256));
    } else {
      Expect("EPRT |2|" + Listener->Address() + "|" + std::to_string(P) + "|");
    }
  }
  // Sent without Command, which would read past the 1xx reply and wait for the end of a transfer
  // that has not begun.
  SendLine(Line);
  const TFtpReply R = ReadReply();
  if (R.Code < 100 || R.Code >= 200) Refused(Line, R);
  if (Listener) Data = Listener->Accept(Options());
  if (FProtected) {
    // The control connection's session is offered for reuse, which some servers demand as proof
    // that both connections belong together. The reference is owned here and freed on both paths
    // below.
    SSL_SESSION* S = FControl.TakeSession();
    try {
      Data.StartTls(*FTls, FSettings.Host, {}, S, FControl.Certificate().Sha256);
    } catch (...) {
      SSL_SESSION_free(S);
      // The server has already started the transfer, so a failed handshake has to be followed by
      // the abort exchange to bring the replies back in step.
      AbortTransfer(Data);
      throw;
    }
    SSL_SESSION_free(S);
    FLastDataReused = Data.SessionReused();
  }
  return Data;
}

// The server's verdict on the transfer: a 4xx or 5xx here fails it even though all bytes went
// through. FLastReply is set before the check, and List reads it afterwards.
void TFtpClient::FinishData(const std::string& Line) {
  FLastReply = ReadReply();
  if (FLastReply.Code / 100 != 2) Refused(Line, FLastReply);
}

// When a data connection breaks, the reply on the control connection often says why. A code of 400
// or more is thrown as EFtpError; in the other cases this returns, and Transfer throws the
// original network error again.
void TFtpClient::RaiseReplyOfBrokenTransfer(TNetStream& Data, const std::string& Line) {
  Data.CloseAbruptly();
  if (!FControl.Open()) return;
  TFtpReply R;
  try {
    // A reply line that is already buffered would not show up as readable on the connection, so
    // the buffer is looked at first.
    if (FBuffer.find('\n') == std::string::npos && !FControl.Readable(kAbortQuietMs)) {
      AbortTransfer(Data);
      return;
    }
    R = ReadReply();
  } catch (const std::exception&) {
    Quit();
    return;
  }
  // The server has not reported a failure, so more replies may follow; the abort exchange reads
  // them off.
  if (R.Code < 400) {
    AbortTransfer(Data);
    return;
  }
  FLastReply = R;
  // The transfer's TLS session went with its cut connection: servers that
  // require reuse refuse the next one on this session.
  if (FProtected) Quit();
  Refused(Line, R);
}

// Stops the transfer and leaves the control connection either in step or closed. If the server
// answers 426, 226 and 200, the first two are read and passed over, and the 200 of NOOP ends the
// loop.
void TFtpClient::AbortTransfer(TNetStream& Data) {
  Data.CloseAbruptly();
  if (!FControl.Open()) return;
  // The replies are awaited even though the abort flag is set, bounded.
  FControl.SetOptions({std::min(FSettings.TimeoutMs, kAbortSyncMs), nullptr, FSettings.IPv4Only});
  try {
    // NOOP after ABOR: its 200 marks the end of the transfer's and ABOR's
    // replies, however many of them the server sends. A server that drops
    // what follows ABOR (pure-ftpd during uploads) is asked once more with
    // PWD, whose 257 cannot be mistaken for a late 200.
    SendLine("ABOR");
    SendLine("NOOP");
    int Wanted = 200;
    // Twelve replies at most; if the wanted one is not among them, the connection is given up
    // below.
    for (int i = 0; i < 12; ++i) {
      // A reply already read is not waited for.
      if (Wanted == 200 && FBuffer.find('\n') == std::string::npos &&
          !FControl.Readable(kAbortQuietMs)) {
        SendLine("PWD");
        Wanted = 257;
      }
      if (ReadReply().Code == Wanted) {
        // A TLS data connection cut short costs the server the session
        // (OpenSSL drops sessions not shut down), and servers that require
        // reuse refuse the next data connection: start afresh.
        if (FProtected) break;
        // The normal time-out and the abort flag come back only once the replies are in step.
        FControl.SetOptions(Options());
        return;
      }
    }
  } catch (const std::exception&) {
  }
  Quit();
}

// Gathers the whole listing in memory and returns it unparsed.
std::string TFtpClient::List(const std::string& Command, const std::string& Argument) {
  const std::string Line = Argument.empty() ? Command : Command + " " + Argument;
  std::string Out;
  Transfer(Line, 0, nullptr, [&](TNetStream& Data, char* Buf, size_t Size) {
    const size_t N = Data.ReadSome(Buf, Size);
    Out.append(Buf, N);
    return N;
  });
  // vsftpd answers a folder it cannot read with a success and no entries:
  // that is a refused listing, not an empty folder.
  if (Upper(FLastReply.Text()).find("FAILED TO OPEN DIRECTORY") != std::string::npos)
    throw EFtpError("FTP: " + Line + ": the server could not read the folder: " + FLastReply.Text(),
                    550, FLastReply.Text());
  return Out;
}

std::string TFtpClient::Mlst(const std::string& Path) {
  // Expect has thrown already if the path was refused; what remains is to find the facts line,
  // which is returned without its leading space.
  const TFtpReply R = Expect("MLST " + Path);
  // 250- then one line " facts name" then 250 End.
  for (size_t i = 1; i + 1 < R.Lines.size(); ++i)
    if (!R.Lines[i].empty() && R.Lines[i][0] == ' ') return R.Lines[i].substr(1);
  throw EFtpError("FTP: MLST " + Path + ": no facts in the reply", R.Code, R.Text());
}

// Common path of listings, downloads and uploads. Step moves at most the given number of bytes and
// returns how many, 0 meaning the end. Offset is only passed on to Progress; the result counts the
// bytes of this call alone.
uint64_t TFtpClient::Transfer(const std::string& Line, uint64_t Offset,
                              const TFtpProgress& Progress,
                              const std::function<size_t(TNetStream&, char*, size_t)>& Step,
                              uint64_t Limit) {
  TNetStream Data = OpenData(Line);
  uint64_t Done = 0;
  try {
    std::vector<char> Buf(std::max<size_t>(FSettings.BufferSize, 4096));
    while (Done < Limit) {
      if (AbortRequested()) throw ENetAborted("aborted");
      // The last step is cut to what is left: a limit of 10000 with a 4096-byte buffer asks for
      // 4096, 4096 and 1808.
      const size_t N = Step(Data, Buf.data(), size_t(std::min<uint64_t>(Buf.size(), Limit - Done)));
      if (N == 0) break;
      Done += N;
      if (Progress) Progress(Offset, Done);
    }
  } catch (const ENetAborted&) {
    AbortTransfer(Data);
    throw EFtpAborted("FTP: " + Line + ": aborted");
  } catch (const ENetError&) {
    // Throws the server's own refusal if there is one; otherwise the network error goes on to the
    // caller.
    RaiseReplyOfBrokenTransfer(Data, Line);
    throw;
  } catch (...) {
    // Reached when a caller's sink or source throws something else; the session is put in order
    // before the error is passed on.
    AbortTransfer(Data);
    throw;
  }
  if (Done >= Limit) {
    // The rest is not wanted: no command limits a RETR, so the data
    // connection goes now and the server's transfer is aborted.
    AbortTransfer(Data);
    return Done;
  }
  // Closed before the final reply is awaited: in an upload, the close is what tells the server
  // that the file is complete.
  Data.Close();
  FinishData(Line);
  return Done;
}

void TFtpClient::Restart(uint64_t Offset) {
  if (Offset == 0) return;
  const TFtpReply R = Command("REST " + std::to_string(Offset));
  // Going on after a refused REST would start at byte 0 while the caller counts from Offset.
  if (R.Code != 350) Refused("REST " + std::to_string(Offset), R);
}

void TFtpClient::Retrieve(const std::string& Path, uint64_t Offset, const TFtpSink& Sink,
                          const TFtpProgress& Progress) {
  Restart(Offset);
  Transfer("RETR " + Path, Offset, Progress, [&](TNetStream& Data, char* Buf, size_t Size) {
    const size_t N = Data.ReadSome(Buf, Size);
    if (N > 0) Sink(Buf, N);
    return N;
  });
}

// Returns fewer than Length bytes when the file ends first. A range read in full ends through
// AbortTransfer, which closes the control connection if data is protected, so the caller may have
// to connect again.
uint64_t TFtpClient::RetrieveRange(const std::string& Path, uint64_t Offset, uint64_t Length,
                                   const TFtpSink& Sink) {
  // A limit of 0 would open a transfer only to abort it.
  if (Length == 0) return 0;
  Restart(Offset);
  return Transfer(
      "RETR " + Path, Offset, nullptr,
      [&](TNetStream& Data, char* Buf, size_t Size) {
        const size_t N = Data.ReadSome(Buf, Size);
        if (N > 0) Sink(Buf, N);
        return N;
      },
      Length);
}

void TFtpClient::Store(const std::string& Path, const TFtpSource& Source, uint64_t Offset,
                       bool Append, const TFtpProgress& Progress) {
  // APPE writes at the end the server finds, so no REST is sent and Offset serves only the
  // progress report.
  if (!Append) Restart(Offset);
  Transfer((Append ? "APPE " : "STOR ") + Path, Offset, Progress,
           [&](TNetStream& Data, char* Buf, size_t Size) {
             // The source fills the buffer and returns 0 at its end, which also ends the transfer.
             const size_t N = Source(Buf, Size);
             if (N > 0) Data.WriteAll(Buf, N);
             return N;
           });
}

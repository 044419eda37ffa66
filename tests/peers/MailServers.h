// A real mail server for the tests: Postfix from Debian, unpacked into
// build/peers by scripts/install-deps.sh and started with a configuration
// folder of the test's own (master -c <dir> -d), on 127.0.0.1 and free
// ports. It offers three listeners:
//   Submission(): STARTTLS required, AUTH (PLAIN and LOGIN) required before
//                 MAIL, a self-signed certificate for localhost (CertFile());
//   Implicit():   the same with TLS from the first byte;
//   Plain():      no STARTTLS at all, no AUTH, mail taken from anyone.
// Every mail for the domain example.org is delivered into one maildir
// (MaildirNew()); nothing is relayed anywhere else.
// Postfix needs root (its daemons change to the user postfix); the users
// postfix and postdrop come from scripts/install-deps.sh.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ServerFixture.h"

namespace peers {

// Runs one private Postfix instance per object and hands its mail back to the test. Start does the
// work in a fixed order: folders and owners, certificate, account database, then ports,
// configuration and the master process. All of it lives below FDir, so the accessors only build
// paths or return what Start stored. A test sets the account if it wants another one, calls Start,
// sends through one of the three ports and reads the result with Delivered. The functions after
// the class take those texts apart: ParseMailPart splits and decodes one mail, MailParts cuts a
// multipart one into further TMailPart values.
class TMailServer {
public:
  // Dir: an empty folder of the test's own.
  explicit TMailServer(std::string Dir) : FDir(std::move(Dir)) {}

  // Takes effect only before Start, which writes the name and password into the server's account
  // database; a later call changes what User() and Password() return but not what the server
  // accepts.
  void SetAccount(const std::string& User, const std::string& Password) {
    FUser = User;
    FPassword = Password;
  }
  const std::string& User() const { return FUser; }
  const std::string& Password() const { return FPassword; }
  // The three ports are 0 until Start picks them, and they may change with each attempt inside
  // Start, so read them after it has returned true.
  uint16_t Submission() const { return FSubmission; }
  uint16_t Implicit() const { return FImplicit; }
  uint16_t Plain() const { return FPlain; }
  std::string CertFile() const { return FDir + "/conf/cert.pem"; }
  // Follows from two settings in WriteConfig: virtual_mailbox_base is FDir/mail and every address
  // maps to Maildir/ below it. Change them together.
  std::string MaildirNew() const { return FDir + "/mail/Maildir/new"; }
  std::string Output() const { return FServer.Output(); }

  // Returns true only when all three listeners accept connections; otherwise Error says why. Root
  // is checked first because the chown calls further down and the daemons' change of user depend
  // on it.
  bool Start(std::string& Error) {
    if (::geteuid() != 0) {
      Error = "the Postfix test server needs root (its daemons change to the user postfix)";
      return false;
    }
    const std::string Root = PostfixRoot();
    if (Root.empty()) {
      Error = MissingBinaryMessage("postfix");
      return false;
    }
    const std::string SaslPasswd = FindServerBinary("saslpasswd2");
    if (SaslPasswd.empty()) {
      Error = MissingBinaryMessage("saslpasswd2");
      return false;
    }
    // Each look-up overwrites the last one's record: the numbers are taken
    // at once.
    const passwd* PfEntry = ::getpwnam("postfix");
    // The 0 used for a missing entry is only a placeholder: the check below returns before any of
    // these ids reaches chown.
    const uid_t PfUid = PfEntry ? PfEntry->pw_uid : 0;
    const group* DropEntry = ::getgrnam("postdrop");
    const gid_t DropGid = DropEntry ? DropEntry->gr_gid : 0;
    const passwd* NobodyEntry = ::getpwnam("nobody");
    const uid_t NobodyUid = NobodyEntry ? NobodyEntry->pw_uid : 0;
    const gid_t NobodyGid = NobodyEntry ? NobodyEntry->pw_gid : 0;
    if (!PfEntry || !DropEntry || !NobodyEntry) {
      Error = "no user postfix, group postdrop or user nobody (scripts/install-deps.sh)";
      return false;
    }
    namespace fs = std::filesystem;
    std::error_code Ec;
    // The daemons run as postfix and deliver as nobody: they must reach
    // their folders inside the test's own.
    for (const char* D : {"conf/sasl", "data", "mail", "queue"})
      fs::create_directories(FDir + "/" + D, Ec);
    // chmod sets the mode whatever the umask made of it. The parent of FDir is included because a
    // temporary folder is often 0700, and users other than its owner could then not pass through
    // it.
    for (const std::string& D :
         {fs::path(FDir).parent_path().string(), FDir, FDir + "/conf", FDir + "/conf/sasl",
          FDir + "/data", FDir + "/mail", FDir + "/queue"})
      ::chmod(D.c_str(), 0755);
    if (Ec) {
      Error = "cannot make the server's folders in " + FDir + ": " + Ec.message();
      return false;
    }
    // The certificate and key go into the configuration folder, where main.cf names them as
    // cert.pem and key.pem and CertFile() points clients to the first.
    if (!MakeSelfSignedCertificate(FDir + "/conf", Error)) return false;
    // The queue folders belong to postfix alone; the group argument -1 leaves the group as it is.
    // A folder that already exists is kept, since the result of mkdir is not looked at.
    for (const char* D : {"active", "bounce", "corrupt", "defer", "deferred", "flush", "hold",
                          "incoming", "private", "saved", "trace"}) {
      const std::string P = FDir + "/queue/" + D;
      ::mkdir(P.c_str(), 0700);
      (void)::chown(P.c_str(), PfUid, -1);
    }
    // These two are shared with the group postdrop: 0730 lets it create files in maildrop without
    // listing them, 0710 lets it only pass through public to names it knows.
    const std::string Maildrop = FDir + "/queue/maildrop", Public = FDir + "/queue/public";
    ::mkdir(Maildrop.c_str(), 0730);
    ::mkdir(Public.c_str(), 0710);
    ::mkdir((FDir + "/queue/pid").c_str(), 0755);
    (void)::chown(Maildrop.c_str(), PfUid, DropGid);
    (void)::chown(Public.c_str(), PfUid, DropGid);
    (void)::chown((FDir + "/data").c_str(), PfUid, -1);
    (void)::chown((FDir + "/mail").c_str(), NobodyUid, NobodyGid);

    // Cyrus SASL finds this file by name: smtpd_sasl_path = smtpd in main.cf gives smtpd.conf, and
    // cyrus_sasl_config_path gives the folder. It offers only PLAIN and LOGIN, checked against the
    // sasldb2 file made next.
    WriteWhole(FDir + "/conf/sasl/smtpd.conf", "pwcheck_method: auxprop\nauxprop_plugin: sasldb\n"
                                               "mech_list: PLAIN LOGIN\nsasldb_path: " +
                                                   FDir + "/conf/sasldb2\n");
    const std::string Db = FDir + "/conf/sasldb2";
    // -p reads the password from standard input, and printf '%s' adds no line end to it. -c
    // creates the account, and the realm given with -u must equal smtpd_sasl_local_domain in
    // main.cf, or the login would not find it.
    const std::string Cmd = "printf '%s' '" + FPassword + "' | '" + SaslPasswd + "' -f '" + Db +
                            "' -p -c -u localhost '" + FUser + "' >'" + FDir +
                            "/saslpasswd.log' 2>&1";
    if (std::system(Cmd.c_str()) != 0) {
      Error = "saslpasswd2 failed: " + ReadWhole(FDir + "/saslpasswd.log");
      return false;
    }
    (void)::chown(Db.c_str(), PfUid, -1);
    ::chmod(Db.c_str(), 0600);

    // A port found free can be taken by another process before Postfix binds it, so the whole
    // start is tried up to three times with new ports.
    for (int Attempt = 0; Attempt < 3; ++Attempt) {
      FSubmission = FreeLocalPort();
      FImplicit = FreeLocalPort();
      FPlain = FreeLocalPort();
      // The three look-ups are independent and may return the same number twice; such a draw uses
      // up one attempt.
      if (FSubmission == FImplicit || FImplicit == FPlain || FPlain == FSubmission) continue;
      // Written inside the loop because master.cf holds the port numbers of this attempt.
      WriteConfig(Root);
      // Points the programs at the shared libraries of the same Postfix tree. The
      // import_environment line in main.cf sets the same path for the daemons that master starts.
      const std::string Lib = Root + "/usr/lib/postfix";
      if (FServer.Start({Root + "/usr/lib/postfix/sbin/master", "-c", FDir + "/conf", "-d"},
                        {"LD_LIBRARY_PATH=" + Lib}, FDir + "/postfix.log", FSubmission, Error) &&
          WaitFor(FPlain) && WaitFor(FImplicit))
        return true;
      // The half-started server must be gone and its pid file removed before the next master uses
      // the same queue folder.
      FServer.Stop();
      ::unlink((FDir + "/queue/pid/master.pid").c_str());
    }
    // A message already in Error is kept; the server's own output is used only when there is none.
    if (Error.empty()) Error = "postfix did not listen: " + FServer.Output();
    return false;
  }

  void Stop() { FServer.Stop(); }

  // The delivered mails (whole files, CR LF lines), oldest first, once at least N are
  // there or WaitMs has passed.
  std::vector<std::string> Delivered(size_t N, int WaitMs = 15000) const {
    // The steady clock keeps the wait independent of changes to the system time.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
    std::vector<std::string> Out;
    for (;;) {
      std::vector<std::filesystem::path> Files;
      // With an error code, a maildir that does not exist yet counts as empty instead of throwing;
      // it may be missing until the first delivery.
      std::error_code Ec;
      for (const auto& E : std::filesystem::directory_iterator(MaildirNew(), Ec))
        Files.push_back(E.path());
      // At least one look is taken, so N = 0 returns at once with whatever is there. After the
      // deadline the result may hold fewer than N mails, and the caller has to check its size.
      if (Files.size() >= N || std::chrono::steady_clock::now() > Deadline) {
        // Mails with equal write times are ordered by path, so the order stays the same from call
        // to call.
        std::sort(Files.begin(), Files.end(), [](const auto& A, const auto& B) {
          std::error_code E1, E2;
          const auto TA = std::filesystem::last_write_time(A, E1);
          const auto TB = std::filesystem::last_write_time(B, E2);
          return TA != TB ? TA < TB : A < B;
        });
        // A maildir file has bare LF line ends: back to the CR LF of the wire.
        for (const auto& F : Files) {
          std::string Wire;
          for (char C : ReadWhole(F.string())) {
            // A CR is added only where none stands before the LF: "a\nb" becomes "a\r\nb", while
            // "a\r\nb" stays as it is.
            if (C == '\n' && (Wire.empty() || Wire.back() != '\r')) Wire += '\r';
            Wire += C;
          }
          Out.push_back(Wire);
        }
        return Out;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

private:
  static std::string PostfixRoot() {
    // The unpacked tree wins over an installed Postfix. For the installed one the root is "/" and
    // not an empty string, because Start reads empty as not found.
    const std::string Unpacked = UnpackedPeersDir() + "/postfix";
    if (::access((Unpacked + "/usr/lib/postfix/sbin/master").c_str(), X_OK) == 0) return Unpacked;
    if (::access("/usr/lib/postfix/sbin/master", X_OK) == 0) return "/";
    return {};
  }

  static bool WaitFor(uint16_t Port) {
    // Each port gets up to ten seconds of its own, tried every 50 ms.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < Deadline) {
      if (PortAccepts(Port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Reads the port members, so Start must have set them first. Root is the prefix of the programs
  // and libraries, FDir that of everything the server writes.
  void WriteConfig(const std::string& Root) const {
    const std::string C = FDir + "/conf";
    WriteWhole(C + "/main.cf",
               "compatibility_level = 3.6\n"
               "queue_directory = " +
                   FDir + "/queue\n" + "data_directory = " + FDir + "/data\n" +
                   "command_directory = " + Root + "/usr/sbin\n" + "daemon_directory = " + Root +
                   "/usr/lib/postfix/sbin\n" + "shlib_directory = " + Root + "/usr/lib/postfix\n" +
                   "meta_directory = " + C + "\n" +
                   "import_environment = MAIL_CONFIG MAIL_DEBUG MAIL_LOGTAG TZ LANG=C "
                   "LD_LIBRARY_PATH=" +
                   Root +
                   "/usr/lib/postfix\n"
                   "mail_owner = postfix\n"
                   "setgid_group = postdrop\n"
                   "maillog_file = /dev/stdout\n"
                   "inet_interfaces = 127.0.0.1\n"
                   "inet_protocols = ipv4\n"
                   "myhostname = localhost\n"
                   "mydomain = localhost\n"
                   "myorigin = localhost\n"
                   "mydestination =\n"
                   "mynetworks = 192.0.2.1/32\n"
                   "alias_maps =\n"
                   "alias_database =\n"
                   "local_recipient_maps =\n"
                   "biff = no\n"
                   "smtp_dns_support_level = disabled\n"
                   "default_transport = error:no delivery beyond the test\n"
                   "relay_transport = error:no delivery beyond the test\n"
                   "smtpd_relay_restrictions = permit_sasl_authenticated, "
                   "reject_unauth_destination\n"
                   "virtual_mailbox_domains = example.org\n"
                   "virtual_mailbox_base = " +
                   FDir +
                   "/mail\n"
                   "virtual_mailbox_maps = static:Maildir/\n"
                   "virtual_uid_maps = static:65534\n"
                   "virtual_gid_maps = static:65534\n"
                   "virtual_minimum_uid = 1\n"
                   "message_size_limit = 52428800\n"
                   "virtual_mailbox_limit = 0\n"
                   "smtpd_tls_cert_file = " +
                   C + "/cert.pem\n" + "smtpd_tls_key_file = " + C + "/key.pem\n" +
                   "smtpd_sasl_type = cyrus\n"
                   "smtpd_sasl_path = smtpd\n"
                   "cyrus_sasl_config_path = " +
                   C +
                   "/sasl\n"
                   "smtpd_sasl_local_domain = localhost\n"
                   "smtpd_tls_auth_only = yes\n");
    // Shared by the two TLS listeners; the plain one goes without it and so takes mail for
    // example.org from a client that has not logged in.
    const std::string Auth = " -o smtpd_sasl_auth_enable=yes"
                             " -o smtpd_client_restrictions=permit_sasl_authenticated,reject";
    // The first three services are the listeners; wrappermode makes the second start TLS without
    // STARTTLS. The postlog service at the end is needed for maillog_file, which sends the log to
    // standard output.
    WriteWhole(C + "/master.cf", "127.0.0.1:" + std::to_string(FSubmission) +
                                     " inet n - n - - smtpd -o smtpd_tls_security_level=encrypt" +
                                     Auth + "\n" + "127.0.0.1:" + std::to_string(FImplicit) +
                                     " inet n - n - - smtpd -o smtpd_tls_wrappermode=yes"
                                     " -o smtpd_tls_security_level=encrypt" +
                                     Auth + "\n" + "127.0.0.1:" + std::to_string(FPlain) +
                                     " inet n - n - - smtpd -o smtpd_tls_security_level=none\n"
                                     "cleanup unix n - n - 0 cleanup\n"
                                     "qmgr unix n - n 300 1 qmgr\n"
                                     "tlsmgr unix - - n 1000? 1 tlsmgr\n"
                                     "rewrite unix - - n - - trivial-rewrite\n"
                                     "bounce unix - - n - 0 bounce\n"
                                     "defer unix - - n - 0 bounce\n"
                                     "trace unix - - n - 0 bounce\n"
                                     "verify unix - - n - 1 verify\n"
                                     "flush unix n - n 1000? 0 flush\n"
                                     "proxymap unix - - n - - proxymap\n"
                                     "smtp unix - - n - - smtp\n"
                                     "relay unix - - n - - smtp\n"
                                     "showq unix n - n - - showq\n"
                                     "error unix - - n - - error\n"
                                     "retry unix - - n - - error\n"
                                     "discard unix - - n - - discard\n"
                                     "virtual unix - n n - - virtual\n"
                                     "anvil unix - - n - 1 anvil\n"
                                     "scache unix - - n - 1 scache\n"
                                     "postlog unix-dgram n - n - 1 postlogd\n");
  }

  std::string FDir;
  std::string FUser = "mailer", FPassword = "Mail-Pass-1";
  uint16_t FSubmission = 0, FImplicit = 0, FPlain = 0;
  TServerProcess FServer;
};

// ---- Reading the delivered mails ----

// One part of a mail (or the whole mail): its unfolded header lines and its
// body, decoded from base64 or quoted-printable.
struct TMailPart {
  // Kept in the order of the mail, with repeated names as entries of their own, which is what lets
  // Count find a header sent twice.
  std::vector<std::pair<std::string, std::string>> Headers; // name lower-case, value
  std::string Body;
  // The first value of the header Name (lower-case), or empty.
  std::string Header(const std::string& Name) const {
    for (const auto& H : Headers)
      if (H.first == Name) return H.second;
    return {};
  }
  size_t Count(const std::string& Name) const {
    return static_cast<size_t>(std::count_if(Headers.begin(), Headers.end(),
                                             [&](const auto& H) { return H.first == Name; }));
  }
};

// Characters outside the alphabet, such as line ends and the padding "=", are skipped. "TWE="
// gives 19, 22 and 4: after two characters 12 bits are held and the upper 8 give 77 ("M"), after
// the third 10 bits give 97 ("a"), and the last 2 bits are dropped.
inline std::string DecodeBase64Text(const std::string& In) {
  std::string Out;
  uint32_t Acc = 0;
  int Bits = 0;
  for (unsigned char C : In) {
    int V;
    if (C >= 'A' && C <= 'Z')
      V = C - 'A';
    else if (C >= 'a' && C <= 'z')
      V = C - 'a' + 26;
    else if (C >= '0' && C <= '9')
      V = C - '0' + 52;
    else if (C == '+')
      V = 62;
    else if (C == '/')
      V = 63;
    else
      continue;
    // Old bits may run out at the top of Acc without harm, since at most 12 are still wanted at
    // any time.
    Acc = Acc << 6 | uint32_t(V);
    Bits += 6;
    if (Bits >= 8) {
      Bits -= 8;
      Out += char(Acc >> Bits & 0xff);
    }
  }
  return Out;
}

inline std::string DecodeQuotedPrintable(const std::string& In) {
  std::string Out;
  for (size_t i = 0; i < In.size(); ++i) {
    // An "=" at the end of a line is a soft break: it vanishes together with the CR LF.
    if (In[i] == '=' && i + 2 < In.size() && In[i + 1] == '\r' && In[i + 2] == '\n') {
      i += 2;
    } else if (In[i] == '=' && i + 2 < In.size()) {
      // Two hex digits make one byte: "=3D" gives 61, the "=" itself.
      Out += char(std::stoi(In.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      Out += In[i];
    }
  }
  return Out;
}

// "=?UTF-8?B?...?=" words decoded, the blanks of folding between them dropped.
inline std::string DecodeHeaderWords(const std::string& V) {
  std::string Out;
  size_t At = 0;
  // Never goes back to false: after the first word, At always stands right behind a word, so
  // Between is then the text separating two words.
  bool LastWasWord = false;
  while (At < V.size()) {
    const size_t W = V.find("=?UTF-8?B?", At);
    if (W == std::string::npos) {
      Out += V.substr(At);
      break;
    }
    const std::string Between = V.substr(At, W - At);
    if (!(LastWasWord && Between.find_first_not_of(" \t") == std::string::npos)) Out += Between;
    // 10 is the length of "=?UTF-8?B?". Base64 has no "?", so the next "?=" ends the word; without
    // one the rest is copied undecoded.
    const size_t E = V.find("?=", W + 10);
    if (E == std::string::npos) {
      Out += V.substr(W);
      break;
    }
    Out += DecodeBase64Text(V.substr(W + 10, E - W - 10));
    At = E + 2;
    LastWasWord = true;
  }
  return Out;
}

// Expects header lines, a blank line and the body. Without a blank line the whole text counts as
// headers and the body is empty.
inline TMailPart ParseMailPart(const std::string& Text) {
  TMailPart P;
  size_t Split = Text.find("\r\n\r\n");
  size_t Skip = 4;
  if (Split == std::string::npos) {
    Split = Text.find("\n\n");
    Skip = 2;
  }
  const std::string Head = Text.substr(0, Split);
  const std::string Body = Split == std::string::npos ? std::string() : Text.substr(Split + Skip);
  std::vector<std::string> Lines;
  size_t At = 0;
  while (At <= Head.size()) {
    size_t E = Head.find('\n', At);
    if (E == std::string::npos) E = Head.size();
    std::string L = Head.substr(At, E - At);
    if (!L.empty() && L.back() == '\r') L.pop_back();
    // A line that begins with a blank continues the one before and keeps that blank: "Subject: a"
    // followed by " b" becomes "Subject: a b".
    if (!L.empty() && (L[0] == ' ' || L[0] == '\t') && !Lines.empty())
      Lines.back() += L;
    else if (!L.empty())
      Lines.push_back(L);
    At = E + 1;
  }
  for (const std::string& L : Lines) {
    const size_t C = L.find(':');
    if (C == std::string::npos) continue;
    std::string N = L.substr(0, C);
    for (char& Ch : N)
      Ch = static_cast<char>(std::tolower(static_cast<unsigned char>(Ch)));
    std::string V = L.substr(C + 1);
    // For a value of blanks alone the search gives npos, and erase then empties the string.
    V.erase(0, V.find_first_not_of(" \t"));
    P.Headers.emplace_back(N, V);
  }
  // Compared exactly, in lower case; any other value, or no such header, leaves the body as it
  // stands.
  const std::string Enc = P.Header("content-transfer-encoding");
  if (Enc == "base64")
    P.Body = DecodeBase64Text(Body);
  else if (Enc == "quoted-printable")
    P.Body = DecodeQuotedPrintable(Body);
  else
    P.Body = Body;
  return P;
}

// The parts of a multipart mail (empty for a single-part one).
inline std::vector<TMailPart> MailParts(const TMailPart& Mail, const std::string& Raw) {
  std::vector<TMailPart> Out;
  const std::string Type = Mail.Header("content-type");
  const size_t B = Type.find("boundary=\"");
  if (B == std::string::npos) return Out;
  // Each delimiter line is "--" and the boundary. The "--" also keeps the search below from
  // stopping at the boundary parameter in the mail's own header.
  const std::string Boundary = "--" + Type.substr(B + 10, Type.find('"', B + 10) - B - 10);
  size_t At = Raw.find(Boundary);
  while (At != std::string::npos) {
    At += Boundary.size();
    // A delimiter followed by "--" closes the multipart, so text after it is not taken for a part.
    if (Raw.compare(At, 2, "--") == 0) break;
    const size_t Next = Raw.find("\r\n" + Boundary, At);
    if (Next == std::string::npos) break;
    // The 2 skips the CR LF that ends the delimiter line. The CR LF before the next delimiter
    // belongs to that delimiter and stays out of the part.
    Out.push_back(ParseMailPart(Raw.substr(At + 2, Next - At - 2)));
    // Puts At on the next delimiter itself, past its CR LF, as the top of the loop expects.
    At = Next + 2;
  }
  return Out;
}

} // namespace peers

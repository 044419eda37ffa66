#include "SSLServerTrust.h"

#include <cctype>
#include <vector>

#include "Basics.h"
#include "Classes.h"
#include "NetStream.h"
#include "QVGlobal.h"
#include "ServerTrustList.h"
#include "TextFiles.h"
#include "UserIO.h"

namespace {

const char* const PinPrefix = "SHA256:";

std::atomic<const std::atomic<bool>*> GAcceptFlag{nullptr};

// The stored list as this process knows it, shared by the adapters of all
// threads.
TStoredTrustList GKnown(u"KnownSSLServers");

std::string Lower(std::string S) {
  for (char& C : S)
    C = char(std::tolower(static_cast<unsigned char>(C)));
  return S;
}

// "host:port" with an IPv6 address in brackets.
std::string ServerKey(const std::string& ServerURL, uint16_t Port) {
  TTrustServer S = TrustServerOf(ServerURL, Port);
  if (S.Host.find(':') != std::string::npos) S.Host = "[" + S.Host + "]";
  return S.Host + ":" + std::to_string(S.Port);
}

enum class TKnown { Unknown, Pinned, Changed, OldEntry };

// What the stored list says of the certificate of Key.
TKnown Lookup(const std::string& Known, const std::string& Key, const std::string& SHA256,
              const std::string& SHA1) {
  bool PinnedOther = false, Old = false;
  const size_t Prefix = std::char_traits<char>::length(PinPrefix);
  for (const std::string& E : TrustListEntries(Known)) {
    if (Lower(E.substr(0, Prefix)) == Lower(PinPrefix)) {
      const size_t Eq = E.rfind('=');
      if (Eq == std::string::npos || Eq < Prefix) continue;
      if (Lower(TrustTrimmed(E.substr(Prefix, Eq - Prefix))) != Key) continue;
      if (!SHA256.empty() && SSLFingerprintForm(E.substr(Eq + 1)) == SHA256) return TKnown::Pinned;
      PinnedOther = true;
    } else if (!SHA1.empty() && SSLFingerprintForm(E) == SHA1) {
      Old = true;
    }
  }
  // A pin of this server outweighs an old entry of its new certificate.
  if (PinnedOther) return TKnown::Changed;
  return Old ? TKnown::OldEntry : TKnown::Unknown;
}

std::string ChangedMessage(const std::string& Key) {
  return "FEHLER: SSL Server certificate of " + Key +
         " has changed - if the new certificate is expected, remove the server's entry from "
         "KnownSSLServers";
}

// The value of a labelled line; an empty rest takes the next line.
bool ExtractCertificateField(const std::vector<std::string>& Lines, size_t I,
                             const std::string& Label, std::string& Value) {
  const std::string Line = TrustTrimmed(Lines[I]);
  if (Line.compare(0, Label.size(), Label) != 0) return false;
  Value = TrustTrimmed(Line.substr(Label.size()));
  if (Value.empty() && I + 1 < Lines.size()) Value = TrustTrimmed(Lines[I + 1]);
  return true;
}

} // namespace

void UseAcceptNewServersFlag(const std::atomic<bool>* Flag) {
  GAcceptFlag = Flag;
}

bool AcceptNewServers() {
  const std::atomic<bool>* F = GAcceptFlag.load();
  return F && F->load();
}

std::string SSLFingerprintForm(const std::string& Hex) {
  std::string Digits;
  for (const char C : Hex)
    if (C != ':' && !std::isspace(static_cast<unsigned char>(C)))
      Digits += char(std::toupper(static_cast<unsigned char>(C)));
  std::string R;
  for (size_t I = 0; I < Digits.size(); I += 2) {
    if (I) R += ':';
    R += Digits.substr(I, 2);
  }
  return R;
}

std::string SSLServerPin(const std::string& ServerURL, uint16_t Port, const std::string& SHA256) {
  return PinPrefix + ServerKey(ServerURL, Port) + "=" + SSLFingerprintForm(SHA256);
}

bool VerifySSLServer(TSSLTrustState& State, TSSLServerCertificate Cert, bool RaiseException) {
  Cert.SHA1 = SSLFingerprintForm(Cert.SHA1);
  Cert.SHA256 = SSLFingerprintForm(Cert.SHA256);
  const std::string Key = ServerKey(Cert.ServerURL, Cert.Port);
  const std::string Pin = SSLServerPin(Cert.ServerURL, Cert.Port, Cert.SHA256);
  bool Trusted = !Cert.SHA256.empty() && Pin == State.lastokSHA1;
  bool Changed = false;
  std::string Known;
  if (!Trusted) {
    Known = GKnown.Known(State.KnownSSLServersLoaded);
    switch (Lookup(Known, Key, Cert.SHA256, Cert.SHA1)) {
    case TKnown::Pinned:
    case TKnown::OldEntry:
      Trusted = true;
      break;
    case TKnown::Changed:
      Changed = true;
      break;
    case TKnown::Unknown:
      // Without a SHA-256 there is nothing to bind the trust to.
      if (Cert.SHA256.empty()) break;
      if (Cert.IssuedTo.empty()) {
        size_t Cn = Cert.Subject.find("CN=");
        size_t Skip = 3;
        if (Cn == std::string::npos) {
          Cn = Cert.Subject.find("CN = ");
          Skip = 5;
        }
        if (Cn != std::string::npos) Cert.IssuedTo = Cert.Subject.substr(Cn + Skip);
      }
      State.checkServerURL = Cert.ServerURL;
      State.checkPort = Cert.Port;
      State.checkSubject = Cert.Subject;
      State.checkIssuedTo = Cert.IssuedTo;
      State.checkIssuedBy = Cert.IssuedBy;
      State.checkValidFrom = Cert.ValidFrom;
      State.checkValidTo = Cert.ValidTo;
      State.checkSerialNumber = Cert.SerialNumber;
      State.checkSHA1 = Cert.SHA1;
      State.checkSHA256 = Cert.SHA256;
      State.checkStatusText = Cert.StatusText;
      AskUserToTrustServer(State);
      Trusted = State.checkOK;
      break;
    }
  }
  if (Trusted) return true;
  const std::string Message = Changed ? ChangedMessage(Key) : SSLServerUnknownMessage;
  TrustLogLine(Message + ". SHA1=" + Cert.SHA1 + ", SHA256=" + Cert.SHA256 + ", server=" + Key +
               ", known servers=" + Known);
  if (State.SetNotStartedMsg) State.SetNotStartedMsg(Message);
  if (!Changed && State.ServerNotKnown) State.ServerNotKnown();
  if (RaiseException) throw Exception(Message);
  return false;
}

bool VerifySSLServer(TSSLTrustState& State, const std::string& ServerURL, uint16_t Port,
                     const std::string& CertInfo, const std::string& SHA1,
                     const std::string& SHA256, const std::string& StatusText,
                     bool RaiseException) {
  TStringList L;
  L.SetCommaText(UTF8DecodeLenient(CertInfo));
  std::vector<std::string> Lines;
  for (int32_t I = 0; I < L.Count(); ++I)
    Lines.push_back(UTF8Encode(L.Strings(I)));
  if (ThreadProtocolLogOpen()) {
    ThreadProtocolLog().Writeln(u"Verifying SSL Server Certificate for URL: " +
                                UTF8DecodeLenient(ServerURL));
    for (const std::string& Line : Lines)
      ThreadProtocolLog().Writeln(UTF8DecodeLenient(Line));
  }
  TSSLServerCertificate C;
  C.ServerURL = ServerURL;
  C.Port = Port;
  struct TField {
    const char* Label;
    std::string* Value;
    bool Found;
  } Fields[] = {{"Serial Number:", &C.SerialNumber, false},
                {"Subject:", &C.Subject, false},
                {"Not Before:", &C.ValidFrom, false},
                {"Not After :", &C.ValidTo, false},
                {"Issuer:", &C.IssuedBy, false}};
  for (size_t I = 0; I < Lines.size(); ++I)
    for (TField& F : Fields)
      if (!F.Found) F.Found = ExtractCertificateField(Lines, I, F.Label, *F.Value);
  C.SHA1 = SHA1;
  C.SHA256 = SHA256;
  C.StatusText = StatusText;
  return VerifySSLServer(State, std::move(C), RaiseException);
}

void AskUserToTrustServer(TSSLTrustState& State) {
  State.checkOK = false;
  const std::string Pin = SSLServerPin(State.checkServerURL, State.checkPort, State.checkSHA256);
  if (State.checkSHA256.empty() || TrustListHas(State.DeniedSSLServers, Pin)) return;
  bool Answer = AcceptNewServers();
  // Accepted unseen: the user sees what is trusted from now on.
  if (Answer)
    ConsoleMessage(u"Accepting new SSL server certificate and storing its SHA-256 fingerprint: " +
                   UTF8DecodeLenient(State.checkSHA256) + u", subject: " +
                   UTF8DecodeLenient(State.checkSubject));
  if (!Answer) {
    if (State.ManualVerificationNeeded) State.ManualVerificationNeeded();
    const std::string Text =
        "The SSL server identity could not be verified. Please check the certificate "
        "information and decide if you want to trust this server.\r\n\r\nURL: " +
        ServerKey(State.checkServerURL, State.checkPort) + "\r\nSubject: " + State.checkSubject +
        "\r\n\r\nIssued To: " + State.checkIssuedTo + "\r\nIssued By: " + State.checkIssuedBy +
        "\r\n\r\nValid From: " + State.checkValidFrom + "\r\nValid To: " + State.checkValidTo +
        "\r\n\r\nSerial Number: " + State.checkSerialNumber +
        "\r\n\r\nSHA1 fingerprint: " + State.checkSHA1 +
        "\r\nSHA-256 fingerprint: " + State.checkSHA256 +
        "\r\n\r\n\r\nVerification Status: " + State.checkStatusText +
        ".\r\n\r\n\r\nShould this certificate be accepted?";
    Answer =
        GlobalGetDecision(UTF8DecodeLenient(Text), U("Bitte bestätigen"), false, false, 300, true);
  }
  State.checkOK = Answer;
  if (Answer) {
    GKnown.Remember(Pin);
    State.lastokSHA1 = Pin;
  } else {
    State.DeniedSSLServers += "," + Pin;
  }
}

TTlsVerifyHook SSLServerTrustHook(TSSLTrustState& State, uint16_t Port) {
  return [&State, Port](const TTlsCertInfo& I) {
    TSSLServerCertificate C;
    C.ServerURL = I.Host;
    C.Port = Port;
    C.Subject = I.Subject;
    C.IssuedBy = I.Issuer;
    C.ValidFrom = I.NotBefore;
    C.ValidTo = I.NotAfter;
    C.SerialNumber = I.Serial;
    C.SHA1 = I.Sha1;
    C.SHA256 = I.Sha256;
    C.StatusText = I.VerdictText;
    try {
      return VerifySSLServer(State, std::move(C), true);
    } catch (const Exception& E) {
      throw ENetCertificateRefused(E.what(), I);
    }
  };
}

// "SET": program settings from the command line ("/name=value" after SET);
// after "/MAILBOX=user" the servers of that user's mailbox side.
// Nothing is stored unless every parameter can be: passwords are read from
// standard input ("-") or a file only its owner may read ("@file") as with
// the other password switches, and the web server gets no built-in login.
#include <optional>

#include "Certificates.h"
#include "CommandLine.h"
#include "ExitCodes.h"
#include "QVGlobal.h"
#include "QVScrambler.h"
#include "QVUtilsSettings.h"
#include "AppVerbs.h"
#include "MailboxSettings.h"
#include "RemoteServiceMode.h"
#include "SyncProfileSharedClass.h"
#include "SyncProfileStorage.h"

namespace {

struct TWrite {
  UnicodeString Section, Key, Value, Say;
};

// The stored name of a setting of section Main, empty for none: the
// program settings and the remote service's folders.
UnicodeString MainSettingName(const UnicodeString& Name) {
  const UnicodeString Known = ProgramSettingName(Name);
  if (!Known.empty()) return Known;
  for (const char16_t* What : {u"Folder", u"Roots"}) {
    const UnicodeString Stem = UpperCase(u"RemoteService" + UnicodeString(What));
    const UnicodeString U = UpperCase(Name);
    if (U.size() <= Stem.size() || U.size() > Stem.size() + 2 || U.compare(0, Stem.size(), Stem))
      continue;
    int64_t N = 0;
    if (TryStrToInt64(U.substr(Stem.size()), N) && N > 0) return RemoteServiceKey(What, int32_t(N));
  }
  return UnicodeString();
}

// Why Value cannot serve the vault side's setting Key; empty when it can (or
// Key is none of them). An empty value takes the setting back.
UnicodeString GlacierSettingFault(const UnicodeString& Key, const UnicodeString& Value) {
  if (Value.empty()) return UnicodeString();
  if (Key == u"GlacierFirstJobPollSeconds" || Key == u"GlacierLaterJobPollSeconds") {
    int64_t N = 0;
    if (!TryStrToInt64(Value, N) || N < 1 || N > 86400)
      return Key + u" takes 1 to 86400 seconds, not " + Value;
  } else if (Key == u"GlacierEndpoint") {
    UnicodeString L = LowerCase(Value);
    if (!L.empty() && L.back() == u'/') L.pop_back();
    const size_t Sep = L.find(u"://");
    const UnicodeString Scheme = Sep == UnicodeString::npos ? UnicodeString() : L.substr(0, Sep);
    if ((Scheme != u"http" && Scheme != u"https") || Sep + 3 >= L.size() ||
        L.find_first_of(u"/?# ", Sep + 3) != UnicodeString::npos)
      return Key + u" takes scheme://host:port (http or https), not " + Value;
  }
  return UnicodeString();
}

UnicodeString FileNamePart(const UnicodeString& Path) {
  const size_t Cut = Path.find_last_of(u'/');
  return Cut == UnicodeString::npos ? Path : Path.substr(Cut + 1);
}

} // namespace

void TAppVerbs::StoreGlobalSettings() {
  std::vector<TWrite> Writes;
  std::vector<std::pair<UnicodeString, UnicodeString>> Certs;
  UnicodeString WebAddress, WebPort, WebUser, WebPassword, WebDocs;
  // The mailbox side whose servers the following settings are, by its user.
  std::optional<UnicodeString> MailboxUser;
  bool WebOff = false, WebUserGiven = false, WebPasswordGiven = false, Failed = false;
  auto Main = [&](const UnicodeString& Key, const UnicodeString& Value, const UnicodeString& Say) {
    Writes.push_back({u"Main", Key, Value, Say});
  };
  // A secret on the command line is seen by every user of the machine.
  auto Secret = [&](const UnicodeString& Param, const UnicodeString& Value, UnicodeString& Into) {
    UnicodeString Err;
    if (ReadStoredSecret(Param, Value, Into, Err)) return true;
    ConsoleError(u"Parameter " + Param + u"*****: " + Err);
    Failed = true;
    return false;
  };
  if (AdditionalParameters->Count() == 0) {
    ConsoleMessage(u"Usage: SET /name=value ...");
    return NoteExit(ecBadSwitch);
  }
  ConsoleMessage(u"Storing global settings:");
  for (int32_t i = 0; i < AdditionalParameters->Count(); ++i) {
    UnicodeString P = AdditionalParameters->Strings(i);
    if (!P.empty() && P.front() == u'/') P.erase(0, 1);
    const size_t Eq = P.find(u'=');
    const UnicodeString Name = P.substr(0, Eq);
    const UnicodeString Value = Eq == UnicodeString::npos ? UnicodeString() : P.substr(Eq + 1);
    const UnicodeString Shown = u"/" + Name + u"=";
    if (UpperCase(Name) == u"MAILBOX" && Eq != UnicodeString::npos) {
      MailboxUser = Value;
    } else if (MailboxUser && IsMailboxSettingName(Name) && Eq != UnicodeString::npos) {
      TMailboxSettingWrite W;
      const UnicodeString Fault = MailboxSettingWrite(*MailboxUser, Name, Value, W);
      if (!Fault.empty()) {
        ConsoleError(u"Parameter " + Shown + u": " + Fault);
        Failed = true;
      } else {
        Writes.push_back({W.Section, W.Key, W.Value, u"Mailbox " + W.Section + u": " + W.Key});
      }
    } else if (Name == u"CERT") {
      Certs.emplace_back(FileNamePart(Value), Value);
    } else if (Name == u"WEBSERVER") {
      if (UpperCase(Value) == u"OFF") {
        WebOff = true;
      } else {
        WebAddress = Value;
        WebPort = u"8999";
        WebDocs = ExtractFilePathAny(ParamStr(0)) + u"WebDocs";
      }
    } else if (Name == u"WEBURL") {
      WebAddress = Value;
      if (WebPort.empty()) WebPort = u"8999";
    } else if (Name == u"WEBPORT") {
      WebPort = Value;
    } else if (Name == u"WEBPASS") {
      WebPasswordGiven = Secret(Shown, Value, WebPassword);
    } else if (Name == u"WEBUSER") {
      WebUser = Value;
      WebUserGiven = true;
    } else if (Name == u"WEBDOCSPATH") {
      WebDocs = Value;
    } else if (Name == u"GMAIL") {
      Main(u"EmailRecipients", Value, u"Gmail settings for " + Value);
      Main(u"EmailSenderEmail", Value, {});
      Main(u"EmailSMTPServer", u"smtp.gmail.com", {});
      Main(u"EmailSMTPPort", u"465", {});
      Main(u"EmailSMTPUser", Value, {});
      Main(u"EmailSMTPAuth", u"Y", {});
      Main(u"EmailOptions", u"140741514903575", {});
      Main(u"EmailSSLV7", u"16", {});
      Main(u"EmailImplicitTLS", u"Y", {});
      Main(u"EmailSASL", u"N", {});
    } else if (Name == u"SMTPPASS") {
      UnicodeString Pw;
      if (Secret(Shown, Value, Pw))
        Main(u"EmailSMTPPassword", ScrambleSettingValueW(Pw, true), u"Encrypted SMTP Password");
    } else if (const UnicodeString Upper = UpperCase(Name);
               Upper == u"CONFIGACCPASS" || Upper == u"CONFIGACCPRIVATEKEYPASS") {
      UnicodeString Pw;
      const UnicodeString Key = Upper == u"CONFIGACCPASS"
                                    ? UnicodeString(u"ConfigAccPass")
                                    : UnicodeString(u"ConfigAccPrivateKeyPass");
      if (Secret(Shown, Value, Pw))
        Main(Key, ScrambleSettingValueW(Pw, true), Key + u" (scrambled)");
    } else if (const int32_t N = RemoteServiceSecretNumber(Name); N > 0) {
      UnicodeString Pw;
      if (Secret(Shown, Value, Pw)) {
        if (UTF8Encode(Pw).size() < RemoteServiceMinSecretLength) {
          ConsoleError(u"The secret of " + Shown + u" is shorter than " +
                       IntToStr(int64_t(RemoteServiceMinSecretLength)) + u" characters.");
          Failed = true;
        } else {
          Main(RemoteServiceKey(u"Secret", N), ScrambleSettingValueW(Pw, true),
               u"Remote service secret " + IntToStr(int64_t(N)) + u" (scrambled)");
        }
      }
    } else if (const UnicodeString Key = MainSettingName(Name);
               !Key.empty() && Eq != UnicodeString::npos) {
      if (const UnicodeString Fault = GlacierSettingFault(Key, Value); !Fault.empty()) {
        ConsoleError(u"Parameter " + Shown + u": " + Fault);
        Failed = true;
      } else {
        Main(Key, Value, Key + u"=" + Value);
        // A list the user sets now is theirs as it stands: the one-time
        // clean-up of older versions' lists must not take masks out of it.
        if (Key == u"GlobalExcludeMasks" || Key == u"GlobalExcludeMasksUtf8")
          Main(u"GlobalExcludeVersion", u"8", {});
      }
    } else if (Eq != UnicodeString::npos) {
      // The value is not shown: a misspelt password switch may hold one.
      ConsoleError(u"Parameter " + Shown + u": no program setting is named " + Name);
      Failed = true;
    } else {
      ConsoleError(u"Not a setting (/name=value): " + AdditionalParameters->Strings(i));
      Failed = true;
    }
  }
  // The web login comes from the command line or the configuration; there
  // is no built-in user or password.
  const bool WebOn = !WebAddress.empty() && !WebPort.empty();
  if (WebOn) {
    if (!WebUserGiven) WebUser = ReadSettingString(u"Username", u"WebServer");
    if (!WebPasswordGiven) WebPassword = ReadSettingString(u"Password", u"WebServer");
    if (WebUser.empty() || WebPassword.empty()) {
      ConsoleError(u"The web server needs a login: give /WEBUSER= and /WEBPASS= (the password "
                   u"as - for standard input or @file for a file only you may read).");
      Failed = true;
    }
  }
  if (Failed) {
    ConsoleMessage(u"Nothing stored.");
    return NoteExit(ecBadSwitch);
  }
  if (WebOff) {
    ConsoleMessage(u"Turning off web server component. The scheduler must be restarted for the "
                   u"change to take effect.");
    Writes.push_back({u"WebServer", u"StartWithScheduler", u"NO", {}});
  }
  if (WebOn) {
    ConsoleMessage(u"Configuring web server for " + WebAddress + u", port " + WebPort + u".");
    Writes.push_back({u"WebServer", u"StartWithScheduler", u"YES", {}});
    Writes.push_back({u"WebServer", u"IP1", WebAddress, {}});
    Writes.push_back({u"WebServer", u"Port1", WebPort, {}});
  }
  if (!WebDocs.empty())
    Writes.push_back({u"WebServer", u"WebDocsPath", WebDocs, u"Web Docs Path: " + WebDocs});
  if (WebUserGiven || (WebOn && !WebUser.empty()))
    Writes.push_back({u"WebServer", u"Username", WebUser, u"Username: " + WebUser});
  if (WebPasswordGiven || (WebOn && !WebPassword.empty()))
    Writes.push_back({u"WebServer", u"Password", WebPassword, u"Password: (hidden)"});
  try {
    for (const TWrite& W : Writes) {
      if (!W.Say.empty()) ConsoleMessage(W.Say);
      WriteSettingValue(W.Key, W.Value, W.Section, true, true);
    }
    if (!Certs.empty()) {
      ClientCertificates.LoadFromSettings();
      for (const auto& [CertName, File] : Certs) {
        ConsoleMessage(u"Adding Certificate " + File);
        ClientCertificates.Add(CertName, File, UnicodeString());
      }
      ClientCertificates.SaveToSettings();
    }
    WriteMemIniFile(true);
  } catch (const Exception& E) {
    ConsoleError(u"Could not store the settings: " + E.Message());
    NoteExit(ecProgramFailed);
  }
}

/*
 * Adapts the engine client shared through TdmDozeRAR_CIS by wrapping its operations with settings,
 * certificate decisions and progress of its own. FTPSetParameters fills FSettings, and Open then
 * tries the address families in turn, watching ServerCertificateDenied, which the verify hook
 * sets. Transfers run through Transfer, which clears FStop, and report by WorkBegin and Work,
 * which share CurrentMax, LastWorkPos and WorkBeginPending. FTPAbort raises FStop and InAbort; the
 * first stops the transfer, the second silences its progress.
 */
#include "DozeRAR_Indy10.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "BasicsPaths.h"
#include "DozeRARTraverser.h"
#include "QVAnsiStringUtils.h"
#include "QVUtilsSettings.h"
#include "QVWideStrings.h"
#include "RemotePaths.h"

namespace {

// Progress starts above this many bytes, so small uploads and the first blocks of any transfer go
// unreported.
constexpr int64_t Reportable = 32767;
constexpr size_t PutChunk = 256 * 1024;
const char16_t* const Stopped = u"Operation abgebrochen";

// The command that replaces DELE or RMD, from the setting Key (read at every
// call); Default when the setting is empty.
std::string ReplacementCommand(const char16_t* Key, bool TrimEnd, const char* Default) {
  const UnicodeString Raw = ReadSettingString(Key, u"Main");
  // With TrimEnd false, blanks at the end stay part of the command: "  SITE DEL " becomes "SITE
  // DEL ". A setting of blanks alone counts as empty and gives Default.
  const UnicodeString Text = TrimEnd ? Trim(Raw) : TrimLeadingBlanksW(Raw);
  return Text.empty() ? std::string(Default) : WideToUTF8(Text);
}

void CheckPort(int32_t Port, const char16_t* What) {
  // 0 and 65535 pass, -1 and 65536 throw. 0 has to pass, since it can stand for a port not given.
  if (Port < 0 || Port > 65535)
    throw ERangeError(UnicodeString(What) + u" out of range: " + IntToStr(int64_t(Port)));
}

} // namespace

TdmDozeRAR_Indy10::TdmDozeRAR_Indy10() {
  FSettings.TimeoutMs = FReadTimeoutMs;
  FSettings.BufferSize = 32768;
  FSettings.UseEpsv = true;
}

std::string TdmDozeRAR_Indy10::AuthCommandOf(int32_t SSLAuthCmd) {
  switch (SSLAuthCmd) {
  case 2:
    return "AUTH SSL";
  case 3:
    return "AUTH TLS-C";
  case 4:
    return "AUTH TLS-P";
  default: // automatic and AUTH TLS
    return "AUTH TLS";
  }
}

void TdmDozeRAR_Indy10::FTPSetParameters(const TFTPConnectParameters& Params,
                                         TFTPSettings& Settings, bool& ForceUTCAlways) {
  // All checks come before the first change, so a refused call leaves the adapter as it was.
  CheckPort(Settings.FTPPort, u"FTP port");
  CheckPort(Settings.ProxyPort, u"FTP proxy port");
  // A mode this adapter does not know must not send the log-in in clear.
  if (Settings.SecurityMode > 2)
    throw EQVFTPErrorDoNotRetry(u"Unknown FTP security mode " +
                                IntToStr(int64_t(Settings.SecurityMode)));
  // Sources are always opened sharing reads and writes.
  TFTPConnectParameters ForBase = Params;
  ForBase.LocalFileExclusiveAccess = false;
  TdmDozeRAR_CIS::FTPSetParameters(ForBase, Settings, ForceUTCAlways);
  CertPassword.clear();
  InAbort = false;
  // A value of 0 or less keeps the read time-out in force so far.
  if (Params.TimeoutMs > 0) FReadTimeoutMs = Params.TimeoutMs;
  FSettings.TimeoutMs = FReadTimeoutMs;
  FSettings.BufferSize = 32768;
  FSettings.AuthCommand = AuthCommandOf(Settings.SSLAuthCmd);
  // Every certificate the default check refuses goes to the trust decision;
  // a refusal is remembered for the connect's message.
  const TTlsVerifyHook Decide = SSLServerTrustHook(Trust, FSettings.Port);
  // The hook holds a pointer to this adapter, so it may only be called while the adapter lives.
  // Decide is held by value and outlasts this method.
  FSettings.VerifyHook = [this, Decide](const TTlsCertInfo& I) {
    bool Ok = false;
    try {
      Ok = Decide(I);
    } catch (...) {
      // An error while deciding counts as a refusal too, and is then passed on.
      ServerCertificateDenied = true;
      throw;
    }
    if (!Ok) ServerCertificateDenied = true;
    return Ok;
  };
}

void TdmDozeRAR_Indy10::SetProxy(const TFTPSettings& Settings) {
  switch (Settings.ProxyType) {
  case 6:
    EngineSettings().FtpProxy = FtpProxyOf(Settings, TFtpProxyLogin::UserHostProxyId);
    return;
  case 7:
    // The cases 7 to 9 have no break and so rely on RefuseProxyType not coming back.
    RefuseProxyType(Settings, u"Novell BorderManager");
  case 8:
    RefuseProxyType(Settings, u"HTTP proxy with FTP");
  case 9:
    RefuseProxyType(Settings, u"custom proxy");
  default:
    TdmDozeRAR_CIS::SetProxy(Settings);
  }
}

void TdmDozeRAR_Indy10::Open() {
  // A refusal left from an earlier connect would make any failure below look like one of the
  // certificate.
  ServerCertificateDenied = false;
  // First the family asked for (or the one that worked last), then IPv6,
  // then IPv4.
  const bool V4First = (FTPSettings.FTPFlags & (1 << 15)) != 0;
  // Each pair is IPv4 only, IPv6 only. Without the flag and with no family remembered, the first
  // try is {false, false}, which leaves the choice open. With 6 remembered it is {false, true};
  // with the flag set it is {true, false}, whatever worked last.
  const bool Tries[3][2] = {
      {V4First || FLastFamily == 4, !V4First && FLastFamily == 6}, {false, true}, {true, false}};
  for (int I = 0;; ++I) {
    FSettings.IPv4Only = Tries[I][0];
    FSettings.IPv6Only = Tries[I][1];
    try {
      TdmDozeRAR_CIS::Open();
      // Remembered for the next connect; 0 means that no single family was asked for.
      FLastFamily = FSettings.IPv4Only ? 4 : FSettings.IPv6Only ? 6 : 0;
      break;
    } catch (const ESideError& E) {
      // Tested before the kind of the error, so that a refused certificate ends the tries under
      // whatever kind it arrives.
      if (ServerCertificateDenied) {
        // Said as an unknown server, whichever check refused it.
        if (SSLTrust.ServerNotKnown) SSLTrust.ServerNotKnown();
        throw ESideError(TSideErrorKind::Refused, FromNative(SSLServerUnknownMessage), 5);
      }
      // A refused log-in is not cured by another address; repeating it
      // only risks a lock-out.
      if (E.Kind == TSideErrorKind::Refused || I == 2) throw;
    }
  }
  // The connection may have been made with the connect time-out; from here on the read time-out
  // applies.
  FClient->SetTimeout(FReadTimeoutMs);
  TheEncodingIsUtf8 = NamesAreUTF8();
  // The traverser keeps settings of its own, so it is told separately; the bit is only ever set
  // here, not cleared.
  if (TheEncodingIsUtf8)
    if (tQVFTPFolderTraverse* T = Traverser()) T->FTPSettings.FTPFlags |= 1;
}

void TdmDozeRAR_Indy10::FTPConnect(int32_t ConnectTimeout, bool, bool) {
  SettingTimestampFailed = false;
  ServerGreeting.clear();
  InAbort = false;
  ShowExtendedStatus = true;
  if (FClient) FClient->Quit();
  FClient.reset();
  MightBeConnected = false;
  // Applies to this connect only. Both ways out put the read time-out back, so later connects do
  // not inherit it.
  if (ConnectTimeout > 0) FSettings.TimeoutMs = ConnectTimeout;
  try {
    Open();
  } catch (...) {
    FSettings.TimeoutMs = FReadTimeoutMs;
    throw;
  }
  FSettings.TimeoutMs = FReadTimeoutMs;
}

void TdmDozeRAR_Indy10::FTPDisconnect() {
  InAbort = false;
  TdmDozeRAR_CIS::FTPDisconnect();
}

bool TdmDozeRAR_Indy10::FTPConnected() {
  return FClient && FClient->Connected();
}

void TdmDozeRAR_Indy10::SetFTPTimeout(int32_t timeout) {
  // 0 and negative values are ignored; others are taken to the millisecond.
  if (timeout <= 0) return;
  FReadTimeoutMs = timeout;
  FSettings.TimeoutMs = timeout;
  if (FClient) FClient->SetTimeout(timeout);
}

void TdmDozeRAR_Indy10::GetOneListing(const AnsiString& ASpecifier, bool ADetails, bool Incremental,
                                      const AnsiString& thesubfolder,
                                      const UnicodeString& FTPCommand) {
  InAbort = false;
  tQVFTPFolderTraverse* T = Traverser();
  // The caller's value is kept and put back on both ways out. There may be no traverser, hence the
  // tests of T.
  const bool Shown = T && T->ShowListingProgress;
  if (T) T->ShowListingProgress = true;
  try {
    TdmDozeRAR_CIS::GetOneListing(ASpecifier, ADetails, Incremental, thesubfolder, FTPCommand);
  } catch (...) {
    if (T) T->ShowListingProgress = Shown;
    throw;
  }
  if (T) T->ShowListingProgress = Shown;
  // Not reached when the listing fails, so the extended status then stays on.
  ShowExtendedStatus = false;
}

void TdmDozeRAR_Indy10::FTPChangeDir(const AnsiString& AFolder) {
  InAbort = false;
  TdmDozeRAR_CIS::FTPChangeDir(AFolder);
}

void TdmDozeRAR_Indy10::FTPDelete(const AnsiString& AFileName) {
  FSettings.DeleteCommand = ReplacementCommand(u"FTPDelete", false, "DELE");
  // The live client is given the command as well, so a changed setting works without a new
  // connect.
  if (FClient) FClient->Settings().DeleteCommand = FSettings.DeleteCommand;
  TdmDozeRAR_CIS::FTPDelete(AFileName);
}

void TdmDozeRAR_Indy10::FTPRemoveDir(const AnsiString& AFolderName) {
  // Also guards the use of FClient below, which may be null before a connect.
  if (!FTPConnected()) throw EQVFTPNotConnected(u"Nicht verbunden");
  FSettings.RemoveFolderCommand = ReplacementCommand(u"FTPRemoveDir", true, "RMD");
  FClient->Settings().RemoveFolderCommand = FSettings.RemoveFolderCommand;
  TdmDozeRAR_CIS::FTPRemoveDir(AFolderName);
}

void TdmDozeRAR_Indy10::WorkBegin(bool Read, int64_t Announced, int64_t StartOffset) {
  CurrentMax = Announced;
  LastWorkPos = 0;
  // A download is announced with 0, so Read decides for it; an upload needs more than 32767 bytes.
  // Clearing the flag keeps the start from being told twice for one call.
  if (WorkBeginPending && (Read || Announced > Reportable)) {
    WorkBeginPending = false;
    NotifyFTPWorkBegin(StartOffset, true);
  }
}

void TdmDozeRAR_Indy10::Work(bool Read, int64_t StartOffset, int64_t Count) {
  if (InAbort) return;
  // Only growing counts are passed on. Resumed at 100000, a count of 20000 is silent and one of
  // 40000 is reported as 140000.
  if ((Read || CurrentMax > Reportable) && Count > Reportable && Count > LastWorkPos) {
    NotifyFTPWork(StartOffset + Count, 0, true);
    LastWorkPos = Count;
  }
}

void TdmDozeRAR_Indy10::Transfer(const std::string& Path, bool Folder,
                                 const std::function<void(TFtpClient&)>& Step) {
  // Asked before FStop is cleared, so a cancellation already wished for stops the transfer before
  // it starts.
  if (EnquireAbort()) throw EQVFTPCanceled(Stopped);
  FStop = false;
  try {
    Run(Path, Folder, Step);
  } catch (const EQVFTPCanceled&) {
    // The same cancellation with one uniform message. FStop is cleared on each way out, or it
    // would stop the next request.
    FStop = false;
    throw EQVFTPCanceled(Stopped);
  } catch (...) {
    FStop = false;
    throw;
  }
  FStop = false;
}

void TdmDozeRAR_Indy10::FTPGet(const AnsiString& ASourceFile, TStream* ADest, bool AResume) {
  CheckName(ASourceFile);
  WorkBeginPending = true;
  // A resumed download asks for what the destination does not hold yet.
  const int64_t From = AResume ? std::max<int64_t>(ADest->Size(), 0) : 0;
  // The write position must match the offset sent to the server, else the file would get a gap or
  // an overlap.
  if (AResume) ADest->Seek(From, soBeginning);
  Transfer(ASourceFile, false, [&](TFtpClient& C) {
    WorkBegin(true, 0, From);
    C.Retrieve(
        ASourceFile, uint64_t(From),
        [&](const char* Data, size_t Len) { ADest->WriteBuffer(Data, int32_t(Len)); },
        [&](uint64_t Start, uint64_t Done) {
          Work(true, int64_t(Start), int64_t(Done));
          if (EnquireAbort()) FStop = true;
        });
  });
}

void TdmDozeRAR_Indy10::FTPGet(const AnsiString& ASourceFile, const UnicodeString& ADestFile,
                               bool ACanOverwrite, bool AResume) {
  const bool Exists = FileExistsLong(ADestFile);
  // Comes before the overwrite test: resuming needs no leave to overwrite. A missing file falls
  // through and is loaded from the start.
  if (AResume && Exists) {
    TFileStream Dest(ADestFile, fmOpenReadWrite);
    FTPGet(ASourceFile, &Dest, true);
    return;
  }
  if (Exists && !ACanOverwrite) throw EQVFTPErrorDoNotRetry(u"File exists: " + ADestFile);
  TFileStream Dest(ADestFile, fmCreate);
  FTPGet(ASourceFile, &Dest, false);
}

void TdmDozeRAR_Indy10::FTPPut(TStream* ASource, const TFileTime* timestamp,
                               const TFileTime* creationtimestamp, const AnsiString& ADestFile,
                               const AnsiString&, int64_t, int64_t AAppend, TDateTime*) {
  CheckName(ADestFile);
  VerifySourceStreamReadable(*ASource);
  WorkBeginPending = true;
  const int64_t From = std::max<int64_t>(AAppend, 0);
  ASource->Seek(From, soBeginning);
  // What is left to send, not the whole size: 100000 bytes with AAppend 80000 announce 20000,
  // which is too little to be reported.
  const int64_t Announced = ASource->Size() - From;
  // The parent folder is given as the path, with Folder true, as the file itself need not exist
  // before the upload.
  Transfer(RemoteParentOf(ADestFile), true, [&](TFtpClient& C) {
    WorkBegin(false, Announced, From);
    C.Store(
        ADestFile,
        [&](char* Buf, size_t Len) -> size_t {
          const int32_t N = ASource->Read(Buf, int32_t(std::min(Len, PutChunk)));
          return N > 0 ? size_t(N) : 0;
        },
        uint64_t(From), From > 0,
        [&](uint64_t Start, uint64_t Done) {
          Work(false, int64_t(Start), int64_t(Done));
          if (EnquireAbort()) FStop = true;
        });
  });
  // Set after the transfer, since writing the file would change its time again. A null or zero
  // time leaves the server's own. An error here reaches the caller although the file is already
  // stored.
  if (timestamp && *timestamp)
    FTPSetTimestamp(ADestFile, *timestamp, creationtimestamp ? *creationtimestamp : 0);
}

void TdmDozeRAR_Indy10::FTPAbort() {
  CurrentMax = 0;
  // Stays up until the next connect, disconnect, folder change, listing or FTPSetParameters; until
  // then Work reports nothing.
  InAbort = true;
  FStop = true;
}

void TdmDozeRAR_Indy10::FTPRecover() {
  // Up to 100 attempts with pauses of 100 ms, so about 10 seconds besides the time of the
  // disconnects themselves.
  for (int I = 0; I < 100; ++I) {
    FTPDisconnect();
    if (!FTPConnected()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (FTPConnected()) throw Exception(u"FTP: cannot disconnect");
  // The 20000 ms hold for this connect alone; FTPConnect puts the read time-out back.
  FTPConnect(20000, true, false);
}

bool TdmDozeRAR_Indy10::FTPCanResume() {
  return FClient && FClient->HasFeature("REST");
}

bool TdmDozeRAR_Indy10::CanGetMD5() {
  return FClient && (FClient->HasFeature("MD5") || FClient->HasFeature("XMD5"));
}

TMD5 TdmDozeRAR_Indy10::GetMD5(const AnsiString& Path) {
  // Without either command the server is not asked, and the empty value is returned.
  if (!CanGetMD5()) return {};
  const std::string Line =
      std::string(FClient->HasFeature("MD5") ? "MD5" : "XMD5") + " \"" + Path + "\"";
  TFtpReply R;
  Run(Path, false, [&](TFtpClient& C) { R = C.Command(Line); });
  // Any other code gives the empty value instead of an error, and so does a 250 whose text is not
  // exactly 32 characters long. Callers must take an empty value as "not known", not as a
  // checksum.
  if (R.Code != 250) return {};
  const std::string Hex = R.Text();
  return Hex.size() == 32 ? MD5FromHex(Hex) : TMD5{};
}

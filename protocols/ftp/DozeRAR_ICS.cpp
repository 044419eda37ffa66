/*
 * Speaks FTP for one adapter by turning its calls into requests on an engine client that the
 * parent class supplies. Single commands and transfers go through Request, which checks the
 * connection and the name, raises WithinICS and sends failures to RaiseICSError and on to
 * RaiseWith, where the error type for the caller is chosen. Downloads and uploads add Transfer,
 * which arms the progress flags before Request runs. FStop carries a wish to cancel to the running
 * request, and Request clears it before and after. FTPSetParameters has to come first, since
 * SetFTPTimeout and CanGetMD5 do nothing useful until FChosen is set.
 */
#include "DozeRAR_ICS.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

#include "BasicsPaths.h"
#include "DozeRARTraverser.h"
#include "QVAnsiStringUtils.h"
#include "QVGlobal.h"
#include "QVUtilsSettings.h"
#include "QVWideStrings.h"
#include "RemotePaths.h"

namespace ics_parts {

// The search minds upper and lower case, so words must be given exactly as the reply spells them.
bool Contains(const std::string& Text, const char* Word) {
  return Text.find(Word) != std::string::npos;
}

// What a failed request reports: the server's reply with its code, else the
// engine's own words.
std::string TextOf(const std::exception& E) {
  // A code of 0 means there is no server reply to quote. With code 550 and reply text "No such
  // file" the result is "550 No such file"; RaiseWith relies on this form when it looks for "426
  // ".
  if (const auto* F = dynamic_cast<const EFtpError*>(&E); F && F->Code)
    return std::to_string(F->Code) + " " + F->ReplyText;
  return E.what();
}

std::string UpperText(std::string S) {
  for (char& C : S)
    C = char(std::toupper(static_cast<unsigned char>(C)));
  return S;
}

// The lines of a text, without their line ends.
std::vector<std::string> LinesOf(const std::string& Text) {
  std::vector<std::string> Lines;
  // An empty text gives no lines, and a final line end adds no empty one. "a\r\nb" is cut at 2
  // into "a\r", which loses its "\r"; the next round starts at 3 and yields "b".
  for (size_t At = 0; At < Text.size();) {
    size_t End = Text.find('\n', At);
    if (End == std::string::npos) End = Text.size();
    Lines.push_back(Text.substr(At, End - At));
    if (!Lines.back().empty() && Lines.back().back() == '\r') Lines.back().pop_back();
    At = End + 1;
  }
  return Lines;
}

// Writes to the thread's run log and protocol log, where open.
void BothLogs(const UnicodeString& Text) {
  if (ThreadRunLogOpen()) ThreadRunLog().Write(Text);
  if (EnsureThreadProtocolLog()) ThreadProtocolLog().Write(Text);
}

// Clears a flag when the scope ends, also by an error.
struct TFlagUp {
  std::atomic<bool>& Flag;
  // The flag goes to false at the end, not back to what it was, so an inner scope on the same flag
  // would lower it for the outer one too.
  explicit TFlagUp(std::atomic<bool>& F) : Flag(F) { Flag = true; }
  ~TFlagUp() { Flag = false; }
};

} // namespace ics_parts

TdmDozeRAR_ICS::TdmDozeRAR_ICS() {
  // Holds until FTPSetParameters brings a time-out above 0.
  EngineSettings().TimeoutMs = 15000;
  EngineSettings().ClientId = ClientIdentification();
}

std::string TdmDozeRAR_ICS::ClientIdentification() {
  static std::once_flag Once;
  static std::string Id;
  // call_once lets several threads ask at the same time; the others wait until Id is filled. A
  // changed setting shows only in a new process.
  std::call_once(Once, [] {
    Id = WideToUTF8(ReadSettingString(u"FTPCLNTID", u"Main"));
    if (Id.empty()) Id = "QuorvantaCL " QV_VERSION;
  });
  return Id;
}

bool TdmDozeRAR_ICS::Offered(const std::string& Feature) const {
  const std::string Wanted = ics_parts::UpperText(Feature);
  // Each line is a copy, because it is trimmed and put in upper case for the comparison while
  // Features stays as received.
  for (std::string Line : ics_parts::LinesOf(Features)) {
    while (!Line.empty() && Line.back() == ' ')
      Line.pop_back();
    // The first and the last line carry the reply code.
    if (Line.size() >= 4 && std::isdigit(static_cast<unsigned char>(Line[0])) &&
        (Line[3] == '-' || Line[3] == ' '))
      continue;
    const size_t B = Line.find_first_not_of(' ');
    if (B == std::string::npos) continue;
    Line = ics_parts::UpperText(Line.substr(B));
    // Either the whole line or its beginning up to a blank must match. "MDTM" is found in "MDTM
    // YYYYMMDDHHMMSS", but "MD5" is not found in "MD5SUM". Asking for the longer "MDTM
    // YYYYMMDDHHMMSS" therefore tells that form from a bare "MDTM".
    if (Line == Wanted || Line.compare(0, Wanted.size() + 1, Wanted + " ") == 0) return true;
  }
  return false;
}

// ---- connection ----

void TdmDozeRAR_ICS::FTPSetParameters(const TFTPConnectParameters& Params, TFTPSettings& Settings,
                                      bool& ForceUTCAlways) {
  WithinICS = false;
  TFTPConnectParameters ForBase = Params;
  // The time-out is kept from the base and set further down, so that it passes through the
  // rounding of SetFTPTimeout.
  ForBase.TimeoutMs = 0;
  TdmDozeRAR_CIS::FTPSetParameters(ForBase, Settings, ForceUTCAlways);
  // Must be set before the next step, as SetFTPTimeout returns at once without it.
  FChosen = true;
  if (Params.TimeoutMs > 0) SetFTPTimeout(Params.TimeoutMs);
  // "AUTH SSL" only where the settings ask for it; TLS 1.2 and later
  // whatever older version they name: those are broken.
  EngineSettings().AuthCommand = Settings.SSLAuthCmd == 2 ? "AUTH SSL" : "AUTH TLS";
}

void TdmDozeRAR_ICS::SetProxy(const TFTPSettings& Settings) {
  // The order is that of the proxy types, counted from 2: type 4 takes Tunnels[2], which is
  // Socks5. A new kind has to keep this order, and the range test below has to follow the length
  // of the table.
  static const TNetProxy::TKind Tunnels[] = {TNetProxy::Socks4Local, TNetProxy::Socks4,
                                             TNetProxy::Socks5, TNetProxy::Http};
  const int32_t Type = Settings.ProxyType;
  if (Type == 0) return;
  if (Type == 1)
    EngineSettings().FtpProxy = FtpProxyOf(Settings, TFtpProxyLogin::UserSite);
  else if (Type >= 2 && Type <= 5)
    EngineSettings().Proxy = TunnelOf(Settings, Tunnels[Type - 2]);
  else
    RefuseProxyType(Settings);
}

void TdmDozeRAR_ICS::SetFTPTimeout(int32_t timeout) {
  if (!FChosen) return;
  // Fractions of a second are cut off and one second is the least: 2500 becomes 2000, while 300, 0
  // and negative values become 1000.
  const int32_t Seconds = timeout <= 1000 ? 1 : timeout / 1000;
  EngineSettings().TimeoutMs = Seconds * 1000;
  // A client that already exists is told as well, so the new value does not wait for the next
  // connect.
  if (FClient) FClient->SetTimeout(Seconds * 1000);
}

void TdmDozeRAR_ICS::FTPConnect(int32_t, bool, bool) {
  // The time-out is the one of the parameters.
  SettingTimestampFailed = false;
  // Lowered before the attempt, because Connection() refuses requests while it is down.
  MightBeConnected = false;
  // Up before QUIT and the new connection, so that FTPAbort is heeded during both.
  ics_parts::TFlagUp Within(WithinICS);
  if (FClient) FClient->Quit();
  try {
    Open();
  } catch (const ESideError& E) {
    // Kind and code are carried over, so callers that decide by them are not misled by the longer
    // message. Errors of other types pass through as they are.
    throw ESideError(E.Kind, u"FTPConnect failed: " + E.Message(), E.Code);
  }
}

void TdmDozeRAR_ICS::ProbeSiteUtime() {
  // Without arguments: a server that knows the command says nothing about
  // it being unknown.
  UsesSiteUtime = false;
  // The probe answers a question and must not fail its caller: any error counts as "not
  // supported".
  try {
    const TFtpReply R = FClient->Command("SITE UTIME");
    const std::string Text = R.Text();
    // A success code alone is not enough, since the text may still deny the command. Code 214
    // gives 2 and passes to the text checks; code 500 gives 5 and is out at once.
    // FTPCanSetTimestamp reads the result.
    UsesSiteUtime = R.Code / 100 == 2 && !ics_parts::Contains(Text, "not supported") &&
                    !ics_parts::Contains(Text, "not understood");
  } catch (const std::exception&) {
    UsesSiteUtime = false;
  }
}

std::string TdmDozeRAR_ICS::ClientIdentity() {
  return EngineSettings().Tls == TFtpTlsMode::None ? ClientName() : ClientIdentification();
}

TFtpClient& TdmDozeRAR_ICS::Connection() {
  // Not after a disconnect; but a connection the engine gave up (a TLS
  // transfer cut short costs it) is made again on the way.
  if (!MightBeConnected) throw ESideError(TSideErrorKind::Retry, u"Nicht verbunden", 55);
  return Client();
}

void TdmDozeRAR_ICS::FTPAbort() {
  // Between requests the call is ignored, so it leaves no stop behind for the next one.
  if (WithinICS) FStop = true;
}

void TdmDozeRAR_ICS::FTPRecover() {
  if (FClient) FClient->Quit();
  // Names TdmDozeRAR_Base on purpose of scope: the direct parent, TdmDozeRAR_CIS, is passed over
  // here.
  TdmDozeRAR_Base::FTPRecover();
}

// ---- failures ----

void TdmDozeRAR_ICS::RaiseICSError(const UnicodeString& Context, const std::string& Path,
                                   const std::exception& E, bool Folder) {
  // Called inside the handler of E: "throw;" passes E on as it is.
  if (dynamic_cast<const ESideError*>(&E) || dynamic_cast<const EQVFTPCanceled*>(&E) ||
      dynamic_cast<const EQVFTPIncomplete*>(&E))
    throw;
  // A stop is no failure of the server, so it is turned into a cancellation before any text is
  // built or any kind is sought.
  if (dynamic_cast<const ENetAborted*>(&E))
    throw EQVFTPCanceled(u"Transfer canceled: " + FromNative(Path));
  std::string Text = ics_parts::TextOf(E);
  if (Text.empty()) Text = "Unknown FTP error";
  // FTPDelete answered by "550 No such file" gives the message "FTPDelete: 550 No such file". Text
  // goes along without the context, because RaiseWith searches it.
  RaiseWith(Context + u": " + FromNative(Text), Text, Path, E, Folder);
}

void TdmDozeRAR_ICS::RaiseWith(const UnicodeString& Msg, const std::string& Text,
                               const std::string& Path, const std::exception& E, bool Folder) {
  // Tested before Fail gets to sort the failure, so that a broken-off transfer (reply 426) comes
  // out as a time-out as well.
  if (dynamic_cast<const ENetTimeout*>(&E) || ics_parts::Contains(Text, "426 ") ||
      ics_parts::Contains(Text, "#10060"))
    throw EQVFTPReadTimeout(Msg);
  // Fail finds the kind and code; its message is replaced by Msg. Errors of Fail that are not
  // ESideError go on unchanged.
  try {
    Fail(Path, E, Folder);
  } catch (const ESideError& S) {
    // The server's own words stay: retry decisions and the log read them.
    throw ESideError(S.Kind, Msg, S.Code, S.Reply.empty() ? FromNative(Text) : S.Reply);
  }
}

void TdmDozeRAR_ICS::Request(const char* Context, const std::string& Path, bool Folder,
                             const std::function<void(TFtpClient&)>& Step) {
  // Connection and name are checked outside the try, so their errors reach the caller without
  // Context in front.
  TFtpClient& C = Connection();
  CheckName(Path);
  // Cleared before WithinICS goes up. The other way round, an abort arriving just after the flag
  // was raised could be wiped out.
  FStop = false;
  try {
    ics_parts::TFlagUp Within(WithinICS);
    Step(C);
  } catch (const std::exception& E) {
    FStop = false;
    RaiseICSError(FromNative(Context), Path, E, Folder);
  }
  FStop = false;
}

// ---- folders ----

AnsiString TdmDozeRAR_ICS::FTPRetrieveCurrentDir() {
  // Asking for the folder is no transfer, so progress is switched off; Transfer switches it on
  // again.
  ReportWork = false;
  TFtpClient& C = Connection();
  try {
    ics_parts::TFlagUp Within(WithinICS);
    return C.Pwd();
  } catch (const ENetAborted&) {
    throw EQVFTPCanceled(u"Operation abgebrochen");
  } catch (const std::exception&) {
    // The server's words are dropped here: apart from a stop, each engine failure gives this one
    // error.
    throw EQVFTPProtocolReplyError(u"Cannot retrieve directory");
  }
}

void TdmDozeRAR_ICS::FTPChangeDir(const AnsiString& AFolder) {
  AnsiString To = AFolder.empty() ? AnsiString("/") : AFolder;
  // A relative name is resolved against the remembered folder, or "/" if none is known, so
  // FTPCurrentDir is given a name that starts at the root. An empty name means "/".
  if (To[0] != '/') To = JoinPathPartsAnsi(FTPCurrentDir.empty() ? "/" : FTPCurrentDir, To, "/");
  TFtpClient& C = Connection();
  CheckName(To);
  try {
    ics_parts::TFlagUp Within(WithinICS);
    C.Cwd(To);
  } catch (const std::exception& E) {
    // A 550 is a missing folder only where its parent does not list it.
    if (dynamic_cast<const ENetAborted*>(&E)) throw EQVFTPCanceled(u"Operation abgebrochen");
    RaiseWith(u"FTP Error " + FromNative(ics_parts::TextOf(E)), ics_parts::TextOf(E), To, E, true);
  }
  // Reached only when the server took the command; after a failure the remembered folder stays the
  // old one.
  FTPCurrentDir = To;
  FTPCurrentDirSetOnServer = true;
}

void TdmDozeRAR_ICS::FTPMakeDir(const AnsiString& AFolderName) {
  Request("FTPMakeDir", AFolderName, true, [&](TFtpClient& C) { C.MakeFolder(AFolderName); });
}

void TdmDozeRAR_ICS::FTPRemoveDir(const AnsiString& AFolderName) {
  Connection();
  // The check works by entering the folder, so the place to return to is asked from the server
  // first.
  const AnsiString Back = FTPRetrieveCurrentDir();
  // Starts as false: only a listing that was read and found empty opens the way to the removal.
  bool Empty = false;
  try {
    FTPChangeDir(AFolderName);
    // "-a": a folder holding only names that begin with "." is not empty,
    // and some servers remove a folder with all it holds.
    Request("FTPCheckDir", AFolderName, true,
            [&](TFtpClient& C) { Empty = ListsEmpty(C.List("LIST -a"), false); });
  } catch (const std::exception&) {
    // The way back is tried even after a failure. If that fails too, the current folder is unknown
    // and the remembered one is cleared rather than left wrong.
    try {
      FTPChangeDir(Back);
    } catch (const std::exception&) {
      FTPCurrentDir.clear();
      FTPCurrentDirSetOnServer = false;
    }
    // The inner handler has ended here, so this raises the first error again, not the one from the
    // way back.
    throw;
  }
  // Must come before the removal: a relative AFolderName is meant from the old folder, not from
  // inside the one to be removed.
  FTPChangeDir(Back);
  if (!Empty) throw ESideError(TSideErrorKind::Refused, u"NOT EMPTY", 145);
  Request("FTPRemoveDir", AFolderName, true, [&](TFtpClient& C) { C.RemoveFolder(AFolderName); });
}

// ---- listing ----

void TdmDozeRAR_ICS::GetOneListing(const AnsiString&, bool, bool Incremental,
                                   const AnsiString& thesubfolder,
                                   const UnicodeString& FTPCommand) {
  ReportWork = false;
  // Called for its check alone: without a connection it throws before anything is sent.
  Connection();
  // No name or mask is sent with the listing: a name could read as an
  // option or pattern to the server; the traverser filters.
  const std::string Command = FTPCommand.empty() ? std::string("LIST") : WideToUTF8(FTPCommand);
  ics_parts::TFlagUp Within(WithinICS);
  FStop = false;
  ListInto(Command, Incremental, thesubfolder);
}

void TdmDozeRAR_ICS::ListingReceived(const std::string& Text) {
  // Text is only examined, never changed. Nothing is logged where names are not agreed to be UTF-8
  // or the whole text is valid.
  if (!NamesAreUTF8() || IsValidUTF8(Text.data(), Text.size())) return;
  // Names are bytes: a name that is no UTF-8 is kept as the server has it,
  // so that it can be reached; only the logs say so.
  ics_parts::BothLogs(
      u"\r\nWarning: the FTP file listing contains characters that are not properly "
      u"encoded, assuming the encoding UTF-8\r\n(invalid UTF-8)\r\n");
  for (const std::string& Line : ics_parts::LinesOf(Text))
    if (!IsValidUTF8(Line.data(), Line.size()))
      ics_parts::BothLogs(u"Not a correct UTF-8 string:" + FromNative(Line) + u"\r\n");
}

void TdmDozeRAR_ICS::ListingFailed(const std::string& Folder, const std::exception& E) {
  // Logged first, because RaiseICSError does not return.
  if (EnsureThreadProtocolLog())
    ThreadProtocolLog().Writeln(u"FTP Listing Received With Error " +
                                FromNative(ics_parts::TextOf(E)) + u":\r\n");
  RaiseICSError(u"FTPListDir", Folder, E, true);
}

// ---- files ----

void TdmDozeRAR_ICS::FTPDelete(const AnsiString& AFileName) {
  Request("FTPDelete", AFileName, false, [&](TFtpClient& C) { C.Delete(AFileName); });
}

void TdmDozeRAR_ICS::FTPRename(const AnsiString& AFromFileName, const AnsiString& AToFileName,
                               const TFileTime*, const TFileTime*) {
  TFtpClient& C = Connection();
  // Both names are checked before the server hears of either.
  CheckName(AToFileName);
  CheckName(AFromFileName);
  try {
    ics_parts::TFlagUp Within(WithinICS);
    C.Rename(AFromFileName, AToFileName);
  } catch (const std::exception& E) {
    if (dynamic_cast<const ENetAborted*>(&E)) throw EQVFTPCanceled(u"Operation abgebrochen");
    std::string Where;
    try {
      // Where the server stands helps to explain a failed rename of relative names. If this
      // question fails too, the message goes without it, and the rename's own error is still the
      // one reported.
      Where = "\r\nCurrent FTP path=" + C.Pwd();
    } catch (const std::exception&) {
    }
    // The folder is added to the message but not to Text. RaiseWith searches Text for "426 ", and
    // a folder named "426 old" would otherwise turn the failure into a time-out.
    RaiseWith(FromNative(ics_parts::TextOf(E) + Where), ics_parts::TextOf(E), AFromFileName, E,
              false);
  }
}

int64_t TdmDozeRAR_ICS::FTPGetFileSize(const AnsiString& ASourceFile) {
  int64_t Size = -1;
  // The size a server reports can depend on the transfer type, so binary is set first. The two
  // steps have contexts of their own, which shows in the message which one failed.
  Request("FTPTypeSet", ASourceFile, false, [&](TFtpClient& C) { C.SetBinary(true); });
  Request("FTPSize", ASourceFile, false,
          [&](TFtpClient& C) { Size = int64_t(C.Size(ASourceFile)); });
  return Size;
}

void TdmDozeRAR_ICS::Progress(uint64_t StartOffset, uint64_t Done) {
  if (ReportWork || ProbablyRecursive) {
    // The start is told once per transfer, with the first report; Transfer arms the flag again.
    if (ReportInitialTransferPosition) {
      NotifyFTPWorkBegin(int64_t(StartOffset), false);
      ReportInitialTransferPosition = false;
    }
    // Done goes out without StartOffset added: resumed at 1000 with 500 bytes done, the report
    // says 500, and 1000 was told at the start.
    NotifyFTPWork(int64_t(Done), 0, false);
  }
  // Asked even when no progress is passed on, so that silent transfers can be canceled too.
  if (EnquireAbort()) FStop = true;
}

void TdmDozeRAR_ICS::Transfer(const char* Context, const std::string& Path, bool Folder,
                              const std::function<void(TFtpClient&, const TFtpProgress&)>& Step) {
  // Has to be asked before Request, which clears FStop, and it spares the server a transfer that
  // is no longer wanted.
  if (EnquireAbort()) throw EQVFTPCanceled(u"Transfer canceled: " + FromNative(Path));
  ReportWork = true;
  ReportInitialTransferPosition = true;
  Request(Context, Path, Folder, [&](TFtpClient& C) {
    try {
      // Only a refusal by the server is passed over; a network error is no EFtpError here and ends
      // the request.
      C.SetBinary(!FTPSettings.ASCIIMode);
    } catch (const EFtpError&) {
      // The transfer itself tells whether the server minds.
    }
    Step(C, [this](uint64_t Start, uint64_t Done) { Progress(Start, Done); });
  });
}

void TdmDozeRAR_ICS::FTPGet(const AnsiString& ASourceFile, TStream* ADest, bool AResume) {
  Download("FTPGet", ASourceFile, ADest, AResume);
}

void TdmDozeRAR_ICS::Download(const char* Context, const AnsiString& ASourceFile, TStream* ADest,
                              bool AResume) {
  // A resumed download goes on at the end of what is there; any other
  // writes from the stream's position, as the caller placed it.
  const int64_t From = AResume ? std::max<int64_t>(ADest->Size(), 0) : 0;
  // With 1000 bytes present, writing goes on at 1000 and the server is asked to start at 1000. The
  // two must agree, or the file would get a gap or an overlap.
  if (AResume) ADest->SetPosition(From);
  // Blocks are written as they arrive, so after a failure the bytes received so far stay in ADest,
  // where a resumed call goes on.
  Transfer(Context, ASourceFile, false, [&](TFtpClient& C, const TFtpProgress& P) {
    C.Retrieve(
        ASourceFile, uint64_t(From),
        [&](const char* Data, size_t Len) { ADest->WriteBuffer(Data, int32_t(Len)); }, P);
  });
}

void TdmDozeRAR_ICS::FTPGet(const AnsiString& ASourceFile, const UnicodeString& ADestFile,
                            bool ACanOverwrite, bool AResume) {
  const bool Exists = FileExistsLong(ADestFile);
  // Resuming counts as leave to write to an existing file, even without ACanOverwrite.
  if (!ACanOverwrite && !AResume && Exists)
    throw EQVFTPErrorDoNotRetry(u"File exists: " + ADestFile);
  // fmCreate empties an existing file, so it must not be used when resuming one. Resuming a
  // missing file creates it, and Download then starts at 0.
  TFileStream Dest(ADestFile, AResume && Exists ? uint16_t(fmOpenReadWrite) : uint16_t(fmCreate));
  Download("FTPGet2", ASourceFile, &Dest, AResume);
}

void TdmDozeRAR_ICS::FTPPut(TStream* ASource, const TFileTime*, const TFileTime*,
                            const AnsiString& ADestFile, const AnsiString&, int64_t,
                            int64_t AAppend, TDateTime*) {
  Upload("FTPPut", ASource, ADestFile, AAppend);
}

void TdmDozeRAR_ICS::Upload(const char* Context, TStream* ASource, const AnsiString& ADestFile,
                            int64_t AAppend) {
  // An unreadable source is to be noticed before the server is asked for anything.
  VerifySourceStreamReadable(*ASource);
  // From AAppend on, appended; else the whole source.
  const int64_t From = AAppend >= 1 ? AAppend : 0;
  // With AAppend 500 the first 500 bytes are skipped and Store is told to append from 500. With 0
  // or a negative value it sends all and does not append.
  ASource->SetPosition(From);
  Transfer(Context, ADestFile, false, [&](TFtpClient& C, const TFtpProgress& P) {
    C.Store(
        ADestFile,
        [&](char* Buf, size_t Len) -> size_t {
          // At most 1048576 bytes per read, which also keeps the length within int32_t. A negative
          // result is turned into 0, since as size_t it would be a huge count.
          const int32_t N = ASource->Read(Buf, int32_t(std::min<size_t>(Len, 1 << 20)));
          return N > 0 ? size_t(N) : 0;
        },
        uint64_t(From), From > 0, P);
  });
}

void TdmDozeRAR_ICS::FTPPut(const UnicodeString& ASourceFile, const TFileTime*, const TFileTime*,
                            const AnsiString& ADestFile, const AnsiString&, int64_t,
                            int64_t AAppend, TDateTime*) {
  // Others may read the file during the upload but not write to it, so the content does not change
  // under way.
  TFileStream Source(ASourceFile, fmOpenRead | fmShareDenyWrite);
  Upload("FTPPut2", &Source, ADestFile, AAppend);
}

// ---- times and checksums ----

TCanSetTimestamp TdmDozeRAR_ICS::FTPCanSetTimestamp() {
  // Checked before SettingTimestampFailed, so an earlier failure does not outweigh a command that
  // is plainly meant for setting times.
  if (UsesSiteUtime || Offered("MDTM YYYYMMDDHHMMSS") || Offered("MFMT") || IsGene6(Features))
    return cstDefinitelySo;
  if (SettingTimestampFailed) return cstNotAtAll;
  // A bare MDTM promises only the reading of times, hence "might". One failed attempt turns that
  // into cstNotAtAll until FTPConnect clears the flag.
  return Offered("MDTM") ? cstMight : cstNot;
}

bool TdmDozeRAR_ICS::CanGetMD5() {
  return FChosen && (Offered("MD5") || Offered("XMD5"));
}

TMD5 TdmDozeRAR_ICS::GetMD5(const AnsiString& Path) {
  std::string Hex;
  // MD5 goes first where both are offered. XMD5 is the branch for everything else, so CanGetMD5
  // should be asked beforehand.
  if (Offered("MD5"))
    Request("FTPMD5", Path, false, [&](TFtpClient& C) { Hex = C.Md5(Path); });
  else
    Request("FTPXMD5", Path, false, [&](TFtpClient& C) { Hex = C.Xmd5(Path); });
  // Another length gives an empty value.
  return Hex.size() == 32 ? MD5FromHex(Hex) : TMD5{};
}

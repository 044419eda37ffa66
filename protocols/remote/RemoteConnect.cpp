// Connecting, replacement servers and reconnecting.
#include "DozeRARTraverser.h"

#include <netdb.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <thread>

#include "Hex.h"
#include "LogWords.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "QVUtilsPaths.h"
#include "RemoteConnectParts.h"
#include "RemotePaths.h"
#include "RemoteReplacementServers.h"
#include "RemoteTraverserParts.h"
#include "SyncFileStuffUrls.h"

using namespace remote_parts;

// Kept per thread. The long Connect clears it, and CheckConnectionWithRetries reads it: once it is
// true, the next failed round there is the last.
thread_local bool NoRetryFlag = false;

namespace {

// The resolver's own answer that a name does not exist, as the connection
// layer words it ("Cannot resolve host: ..."); a resolver that could not be
// asked is another text.
bool NamesUnknownHost(const UnicodeString& Message) {
  // Both parts have to match: the connection layer's own words and the resolver's text for one of
  // the two codes below. A temporary resolver failure (EAI_AGAIN) has another text, so it does not
  // count as an unknown host and stays open to a retry.
  if (Message.find(u"Cannot resolve ") == UnicodeString::npos) return false;
  for (const int Code : {EAI_NONAME, EAI_FAIL})
    if (Message.find(UTF8Decode(gai_strerror(Code))) != UnicodeString::npos) return true;
  return false;
}

// Plain substring search without regard to word or number boundaries. The comparison is
// case-sensitive, so the caller passes text already in upper case.
bool ContainsAnyWord(const UnicodeString& Upper, std::initializer_list<const char16_t*> Words) {
  for (const char16_t* W : Words)
    if (Upper.find(W) != UnicodeString::npos) return true;
  return false;
}

// A refused log-in by its words; a socket or connection-count message is
// none even when it names the log-in.
bool IsLoginFailure(const UnicodeString& Message) {
  // "530 Login incorrect" gives true. "Socket error during login" gives false, because SOCKET
  // outweighs LOGIN.
  const UnicodeString U = UpperCase(Message);
  return ContainsAnyWord(U, {u"530", u"LOGIN", u"LOGON", u"LOG ON", u"LOG IN", u"FORBIDDEN",
                             u"PASSWORD", u"INCORRECT", u"AUTHENT"}) &&
         !ContainsAnyWord(U, {u"SOCKET", u"MAXIMUM"});
}

// Written to the run log and not thrown, so it does not change how the failure is handled. It
// tells the user to check the S3 credentials and also the computer's clock and time zone, since a
// wrong clock can make S3 refuse a correct key.
const char16_t* const S3LoginHint =
    u"Login fehlgeschlagen. Bitte überprüfen Sie Ihre S3-Zugangsdaten sowie die korrekt "
    u"eingestellte Uhrzeit\r\nund Zeitzone Ihres Computers.\r\n\r\nStellen Sie sicher, dass Sie "
    u"sich nicht nur bei Amazon angemeldet haben, sondern sich auch explizit für den\r\nAmazon "
    u"Simple Storage Service angemeldet haben. Zu jedem der Amazon Web Services muss man sich "
    u"einzeln anmelden.";

// What a later connection of the side starts from.
void KeepCallerFields(const TFTPSettings& From, TFTPSettings& To) {
  // Copies just the fields that the long Connect writes back for a later connection. Flags and
  // port are not among them, so the values in To stay as they are.
  To.ServerRotateNumber = From.ServerRotateNumber;
  To.UsingReplacementServer = From.UsingReplacementServer;
  To.NeedRavelmarkForTimestamps = From.NeedRavelmarkForTimestamps;
  To.ListingTimezoneOffsetMinutes = From.ListingTimezoneOffsetMinutes;
  To.SettingTimezoneOffsetMinutes = From.SettingTimezoneOffsetMinutes;
  To.LastTimezoneDetectedAt = From.LastTimezoneDetectedAt;
}

} // namespace

// ---- connecting ----

void tQVFTPFolderTraverse::SetLogin(const std::string& User, const std::string& Password) {
  // An open connection is still logged in under the old name, so it is closed here. Disconnect
  // clears FConnected, and the next call of Adapter() then connects with the new log-in.
  FUser = User;
  FPassword = Password;
  Disconnect();
}

// Takes nothing out of BasePath: it only makes sure that a scheme is there. The error is of the
// kind GiveUp, as repeating cannot supply a missing address.
void tQVFTPFolderTraverse::TakeHostFromBasePath() {
  if (BasePath.find(u"://") == UnicodeString::npos)
    throw ESideError(TSideErrorKind::GiveUp, u"No server address: " + BasePath, 161);
}

// The result is a number for CreateDMDozeRAR, or -1 for "keep the present adapter". -1 comes back
// both when the present adapter serves the protocol itself and when the name is unknown. Names are
// compared exactly, in upper case.
int32_t tQVFTPFolderTraverse::ReplacementMethod(const UnicodeString& P) const {
  if (dmDozeRAR && dmDozeRAR->FTPServesReplacementProtocol(P)) return -1;
  // The numbers the list of replacement servers means by its names.
  if (P == u"FTP") return 0;
  if (P == u"WEBDAV") return 4;
  if (P == u"SSH") return 3;
  return -1;
}

// With such an adapter a successful log-in says nothing about the folder, so Connect looks for the
// folder before it accepts a replacement server.
bool tQVFTPFolderTraverse::ReplacementNeedsFolderCheck() const {
  return dmDozeRAR && dmDozeRAR->FTPLoginProvesNoFolder();
}

bool tQVFTPFolderTraverse::RefusedLoginMayBeClock() const {
  return dmDozeRAR && dmDozeRAR->FTPRefusedLoginMayBeClock();
}

// Can exchange the adapter, so Connect reads dmDozeRAR afresh in each round and hands it the
// settings again. The port goes into FTPSettings and reaches the adapter from there.
void tQVFTPFolderTraverse::UseReplacement(const TReplacementServer& R) {
  if (const int32_t Method = ReplacementMethod(R.Protocol); Method >= 0) CreateDMDozeRAR(Method);
  if (!R.Port.empty()) {
    // A port that is no number becomes -1 and leaves the present port in place: "2222" sets 2222,
    // "abc" changes nothing.
    const int32_t Port = AnsiStrToIntDef(WideToUTF8(R.Port), -1);
    if (Port >= 0) FTPSettings.FTPPort = Port;
  }
}

// Splits the log-in from the address: BasePath is rebuilt without it, and SetLogin stores it, from
// where the long Connect prefers it to one in the URL.
bool tQVFTPFolderTraverse::Connect(const TInternetTraverserRequest& R) {
  UnicodeString Scheme, Host, Path, User, Password;
  ParseUrlParts(R.URL, true, true, Scheme, Host, Path, User, Password);
  // The path "/a/b//" shrinks to "/a/b". The size test keeps a lone "/", which the next statement
  // then leaves out of BasePath.
  while (Path.size() > 1 && Path.back() == u'/')
    Path.pop_back();
  BasePath = Scheme + Host + (Path == u"/" ? UnicodeString() : Path);
  // Also makes FUser non-empty, so the stored pair is the one used below. The password may still
  // be empty, and an attended run can then be asked for a log-in.
  if (User.empty()) User = u"anonymous";
  SetLogin(UTF8Encode(User), UTF8Encode(Password));
  // Without a record from the caller, the write-backs of the long Connect go into this local copy
  // and end with the call.
  TFTPSettings Own = FTPSettings;
  TFTPSettings& Settings = R.FTPSettings ? *R.FTPSettings : Own;
  return Connect(BasePath, R.Unattended, Settings, R.NewUserName, R.NewPassword,
                 R.LocalFileExclusiveAccess, R.CanTryAgain, R.Subfolders, R.ReturnPasswordAlways,
                 R.NoSubsMeansNoChDirAllowed, R.CanAskForPassword, R.isMainJobThread,
                 R.CanDetectTimezone, R.CommonSelectionSubpath);
}

// Needs an adapter that already exists. It picks a server, tries it and, on the main job thread,
// the replacements after it, and then settles the time zone offsets. An ordinary failure returns
// false with the cause in FLastConnectFailure. A stop, a missing log-in, an error marked as not to
// be retried and EMTPRevertToDriveLetter leave as exceptions.
bool tQVFTPFolderTraverse::Connect(const UnicodeString& url, bool Unattended,
                                   TFTPSettings& _FTPSettings, UnicodeString* NewUserName,
                                   UnicodeString* NewPassword, bool LocalFileExclusiveAccess, bool,
                                   bool Subfolders, bool, bool NoSubsMeansNoChDirAllowed, bool,
                                   bool isMainJobThread, bool CanDetectTimezone,
                                   const UnicodeString& CommonSelectionSubpath) {
  // This program never asks for a log-in while it connects.
  if (NewUserName) NewUserName->clear();
  if (NewPassword) NewPassword->clear();
  // Cleared first, so that after an early exception LastConnectFailureKind does not judge the
  // failure of an earlier call.
  FLastConnectFailure = nullptr;
  SetLastFTPError(UnicodeString());
  // These values and counters were gathered on an earlier connection and may not hold for the
  // server reached now.
  VaxMode = false;
  AutoCalcUploadTime = false;
  AtLeastOneRecursiveListingReturnedItems = false;
  UploadTimeDeviation = 0;
  DirectSIZEFailCount = ListSizeFailCount = 0;
  RequireExclusiveAccess = LocalFileExclusiveAccess;
  NoRetryFlag = false;

  UnicodeString URL = url;
  if (URL.find(LoginMarker) == UnicodeString::npos)
    std::replace(URL.begin(), URL.end(), u'\\', u'/');
  // Set by the first connection only; later ones leave it alone while it is not empty.
  if (TopFindFirstFolder.empty()) TopFindFirstFolder = URL;

  UnicodeString Prefix, Server, Path, User, Password;
  ParseUrlParts(URL, false, false, Prefix, Server, Path, User, Password);
  // A log-in given apart from the path wins.
  if (!FUser.empty() || !FPassword.empty()) {
    // User and password are replaced as a pair. A stored user with an empty password therefore
    // also drops a password given in the URL.
    User = FromNative(FUser);
    Password = FromNative(FPassword);
  }
  // Server is overwritten by each replacement, but the list is looked up by the main server's
  // name.
  const UnicodeString MainServer = Server;
  // False only when subfolders are off, the URL has no path and the caller set
  // NoSubsMeansNoChDirAllowed. It has to be worked out before the path gets its leading slash
  // below, because after that the path is not empty any more.
  ChDirAllowed = Subfolders || !Path.empty() || !NoSubsMeansNoChDirAllowed;
  OrigChDirAllowed = ChDirAllowed;
  if (Path.empty() || Path[0] != u'/') Path.insert(0, u"/");

  // From here on FTPSettings is the working copy, and _FTPSettings, the caller's record, receives
  // selected fields. The flag below is set after the copy, which would otherwise wipe it out.
  FTPSettings = _FTPSettings;
  if (dmDozeRAR && dmDozeRAR->FTPNamesAlwaysUTF8()) FTPSettings.FTPFlags |= 1;

  const TRemoteConnectionSettings Limits = ReadRemoteConnectionSettings();
  // The count is raised in the caller's record, so successive connections with one record move
  // along the servers. Count 1 gives 0, the main server; count 2 gives 1, the first replacement.
  if (Limits.RotateInParallel) {
    ++_FTPSettings.ServerRotateNumber;
    FTPSettings.ServerRotateNumber = _FTPSettings.ServerRotateNumber;
    FTPSettings.UsingReplacementServer = FTPSettings.ServerRotateNumber - 1;
  }

  int32_t n = 0;
  // Moves on to the next entry of the list and makes it current, with the same path. False means
  // that the list has ended; n has been raised even then.
  auto UseNextReplacementServer = [&]() {
    ++n;
    TReplacementServer R;
    if (!FindReplacementServer(MainServer, n, R)) return false;
    Server = R.Host;
    ThreadLogLine(TimeStamp() + u" Using extra server " + IntToStr(int64_t(n)));
    UseReplacement(R);
    return true;
  };

  const int32_t k = FTPSettings.UsingReplacementServer;
  if (k > 0) {
    // One less than the wanted number, because UseNextReplacementServer raises n before it looks:
    // for k = 2, n starts at 1 and entry 2 is taken.
    n = k - 1;
    if (!UseNextReplacementServer()) {
      // A remembered server that is no longer listed is an error. With rotation it just means that
      // the round is complete.
      if (!Limits.RotateInParallel)
        throw EQVFTPNotConnected(u"Replacement Server Processing Error");
      // With two replacements the fourth connection asks for entry 3 and finds none. The count
      // returns to 1, which stands for the main server, and the next connection gets 2.
      _FTPSettings.ServerRotateNumber = FTPSettings.ServerRotateNumber = 1;
      FTPSettings.UsingReplacementServer = 0;
      n = 0;
      ThreadLogLine(TimeStamp() + u" Using main server");
    }
  }

  bool Result = false;
  bool Retry = false;
  // One round for each server tried. It ends with a connection, with an exception or when no
  // further server may be used.
  for (;;) {
    Checkpoint("FTPConnect");
    // Every round connects for as long as the time-out allows: a run that
    // stops goes no further.
    if (Retry) RaiseIfAborting();
    // No client certificates are kept by this program.
    const bool HaveCertificate = false;
    // Asked anew in each round, since a replacement can bring another adapter.
    const bool UsesPassword = dmDozeRAR->FTPUsesPassword();
    // Two cases need a log-in from outside: a replacement server that would be tried with an empty
    // password, even in an unattended run, and an attended run whose adapter requires a log-in
    // while user or password is missing.
    if ((Retry && n > 0 && Password.empty() && UsesPassword) ||
        (!Unattended && !dmDozeRAR->FTPLoginOptional() && !HaveCertificate &&
         (User.empty() || Password.empty()) && UsesPassword)) {
      UnicodeString MainUser, MainPass;
      // No hook, a refusal by the hook or an empty part all end the connect. The exception is
      // thrown outside the try block below, so no further server is tried for it.
      if (!RunHooks.MainThreadLogin || !RunHooks.MainThreadLogin(MainUser, MainPass) ||
          MainUser.empty() || MainPass.empty())
        throw QVFTPPasswordMissingException(UnicodeString());
      User = MainUser;
      Password = MainPass;
    }
    // Reset for each round, because FTPSetParameters may set it for the server at hand, and an
    // answer given for the previous server must not linger.
    ForceUTCAlways = false;
    ExpandEnvVarsInPlace(User);
    // Copies for this round, so the rewriting below does not touch Prefix and Server, from which
    // the next round starts.
    UnicodeString RoundPrefix = Prefix, RoundServer = Server;
    if (UpperCase(Prefix) == u"GDOCS://") {
      RoundPrefix = u"ext://";
      RoundServer = u"Google Drive";
    }
    dmDozeRAR->FTPSettings = FTPSettings;
    dmDozeRAR->FTPSetParameters({.Prefix = WideToUTF8(RoundPrefix),
                                 .Server = WideToUTF8(RoundServer),
                                 .User = Native(User),
                                 .Password = Native(Password),
                                 // Stand-in for the server's character set of names.
                                 .BaseFolder = dmDozeRAR->Wide2Raw(Path),
                                 .TimeoutMs = Limits.TimeoutMs(),
                                 .LocalFileExclusiveAccess = LocalFileExclusiveAccess,
                                 .RecycleDeletedFiles = RunHooks.RecycleDeletedFiles,
                                 .RecycleOverwrittenFiles = RunHooks.RecycleOverwrittenFiles,
                                 .CommonSelectionSubpath = CommonSelectionSubpath},
                                FTPSettings, ForceUTCAlways);
    // The server works in UTC, so both offsets are zero. Bit 512 is the one also set below
    // wherever known offsets are in force.
    if (ForceUTCAlways) {
      dmDozeRAR->FTPSettings.FTPFlags |= 512;
      FTPSettings.FTPFlags = dmDozeRAR->FTPSettings.FTPFlags;
      dmDozeRAR->FTPSettings.ListingTimezoneOffsetMinutes = 0;
      dmDozeRAR->FTPSettings.SettingTimezoneOffsetMinutes = 0;
    }
    OurBaseFolder = Path;
    FHost = RoundServer;
    if (RemoteProtocolLogOpen()) {
      RemoteProtocolLine(UnicodeString());
      RemoteProtocolLine(TimeStamp() + u" next server: " + RoundServer);
    }
    try {
      // An adapter kept from an earlier connection may still be open and is closed before it
      // connects again.
      if (dmDozeRAR->FTPConnected()) Disconnect();
      RemoteProtocolLine(TimeStamp() + u" FTPConnect with timeout = " +
                         IntToStr(int64_t(Limits.TimeoutMs())));
      dmDozeRAR->FTPConnect(Limits.TimeoutMs(), Unattended, isMainJobThread);
      // Has to be set before the folder checks that follow: Adapter() starts a connect of its own
      // while FConnected is false, so code going through it would begin a second connect inside
      // this one.
      FConnected = true;
      const TCanSetTimestamp Stamps = dmDozeRAR->FTPCanSetTimestamp();
      // Goes into the caller's record only; the Connect without parameters copies it from there
      // into FTPSettings.
      _FTPSettings.NeedRavelmarkForTimestamps =
          Stamps == cstNotAtAll || Stamps == cstNot || Stamps == cstMight || Stamps == cstProbably;
      // Thrown inside the try block on purpose: the handler below treats a replacement without the
      // folder like a failed connection and can move on to the next one.
      if (n > 0 && ReplacementNeedsFolderCheck() && !DirectoryExists(Path, true))
        throw EQVFTPNotConnected(u"WebDAV Error");
      if (dmDozeRAR->FTPSettings.AbsolutePath) {
        ServerBaseFolder.clear();
        RemoteProtocolLine(TimeStamp() + u" Path is absolute");
      } else {
        ServerBaseFolder.clear();
        // A server that cannot name its current folder is still a usable connection. The inner
        // handler keeps such an error away from the outer one, which would give the server up.
        try {
          ServerBaseFolder = dmDozeRAR->Raw2Wide(dmDozeRAR->FTPRetrieveCurrentDir());
          if (!dmDozeRAR->FTPCanHaveLeadingSpaces()) ServerBaseFolder = Trim(ServerBaseFolder);
        } catch (const std::exception&) {
          ServerBaseFolder.clear();
        }
        RemoteProtocolLine(TimeStamp() + u" Server base path: " + ServerBaseFolder);
        // Only a path below the root is kept: "/home/u" stays, "/" becomes empty, and an answer
        // without a leading slash is dropped because it cannot serve as an absolute path.
        if (ServerBaseFolder == u"/") {
          ServerBaseFolder.clear();
        } else if (!ServerBaseFolder.empty() && ServerBaseFolder[0] != u'/') {
          ServerBaseFolder.clear();
          RemoteProtocolLine(TimeStamp() + u" Server base path cleared");
        }
      }
      Result = true;
      // Remembers the server that answered, 0 being the main one. A later connect with this record
      // starts at the same entry.
      dmDozeRAR->FTPSettings.UsingReplacementServer = n;
      _FTPSettings.UsingReplacementServer = n;
      break;
    } catch (const EMTPRevertToDriveLetter&) {
      // Handled ahead of the general case, so that it reaches the caller without logging and
      // without a try at another server.
      FConnected = false;
      throw;
    } catch (const std::exception& E) {
      FConnected = false;
      const UnicodeString Where = UnicodeString(u"0x") + IntToHexText(ExceptionRelativeAddress(E));
      if (IsSeriousException(E))
        HandleException(E, true, u"IP Exception (3), CP:" + CurrentCheckpointText());
      SetLastFTPError(ExceptionMessage(E) + u" at " + Where);
      if (ThreadRunLogOpen() && !EnquireAborting())
        ThreadLogLine(TimeStamp() + u" IP Exception (3): " + ExceptionClassName(E) + u" " +
                      ExceptionMessage(E) + u" @ " + Where + u", CP:" + CurrentCheckpointText());
      // Leaves before FLastConnectFailure is set and before a replacement is considered; the
      // caller gets the exception itself.
      if (IsDoNotRetryError(E)) throw;
      // Only adds the hint to the log; the failure then takes the same way as any other.
      if (UsesPassword && IsLoginFailure(ExceptionMessage(E)) && RefusedLoginMayBeClock())
        ThreadLogLine(S3LoginHint);
      // Other threads stay with the server they were given. With two replacements and all servers
      // down, n goes 1, 2, 3; entry 3 does not exist, and the last failure is kept.
      if (isMainJobThread && UseNextReplacementServer()) {
        Retry = true;
        continue;
      }
      // Stored as the exception itself, so its type survives for LastConnectFailureKind,
      // LastConnectFailureIsFinal and the rethrow in the Connect without parameters.
      FLastConnectFailure = std::current_exception();
      break;
    }
  }

  // The server's time zone, measured once a day.
  if (Result && (FTPSettings.FTPFlags & 1024)) {
    if (ForceUTCAlways) {
      _FTPSettings.ListingTimezoneOffsetMinutes = _FTPSettings.SettingTimezoneOffsetMinutes = 0;
      FTPSettings.ListingTimezoneOffsetMinutes = FTPSettings.SettingTimezoneOffsetMinutes = 0;
    } else if (CanDetectTimezone) {
      const UnicodeString Folder = Path.empty() || Path[0] == u'/' ? Path : u"/" + Path;
      // The date without the time of day. A measurement at 45000.6 still holds while today is
      // 45000.0; on the next day 45001.0 is greater, and the zone is measured again.
      const TDateTime Today = std::floor(Now());
      if (Today > FTPSettings.LastTimezoneDetectedAt) {
        const TFTPSettings Before = FTPSettings;
        if (DetectTimezone(Folder)) {
          // The result has to reach three places: the working copy, the adapter's own copy and the
          // caller's record, which carries it to later connections.
          FTPSettings.FTPFlags |= 512;
          dmDozeRAR->FTPSettings.FTPFlags = FTPSettings.FTPFlags;
          FTPSettings.LastTimezoneDetectedAt = Now();
          _FTPSettings.LastTimezoneDetectedAt = FTPSettings.LastTimezoneDetectedAt;
          _FTPSettings.ListingTimezoneOffsetMinutes = FTPSettings.ListingTimezoneOffsetMinutes;
          _FTPSettings.SettingTimezoneOffsetMinutes = FTPSettings.SettingTimezoneOffsetMinutes;
          _FTPSettings.FTPFlags = FTPSettings.FTPFlags;
        } else {
          // A failed measurement leaves nothing of itself behind.
          FTPSettings = Before;
          // Restored field by field. Copying Before as a whole would also overwrite the adapter's
          // UsingReplacementServer, which was set after the connection succeeded.
          dmDozeRAR->FTPSettings.ListingTimezoneOffsetMinutes = Before.ListingTimezoneOffsetMinutes;
          dmDozeRAR->FTPSettings.SettingTimezoneOffsetMinutes = Before.SettingTimezoneOffsetMinutes;
          dmDozeRAR->FTPSettings.FTPFlags = Before.FTPFlags;
          // The old date stays in the record, so the next connection that may detect the zone
          // tries to measure it again.
          if (Before.LastTimezoneDetectedAt > 0) {
            // An earlier measurement still tells the zone.
            FTPSettings.FTPFlags |= 512;
            dmDozeRAR->FTPSettings.FTPFlags = FTPSettings.FTPFlags;
            ThreadLogLine(TimeStamp() +
                          u" The time zone could not be measured again: the offsets "
                          u"measured on " +
                          DateTimeToStr(Before.LastTimezoneDetectedAt) +
                          u" stay in force (listing " +
                          IntToStr(int64_t(Before.ListingTimezoneOffsetMinutes)) + u", setting " +
                          IntToStr(int64_t(Before.SettingTimezoneOffsetMinutes)) + u")");
          } else {
            // Never measured: an offset of 0 would be a guess taken as
            // proof, and every time compared with it could be hours off.
            const UnicodeString Msg =
                u"The server's time zone could not be measured (a probe file could not be "
                u"written or read back in " +
                Folder +
                u"), so its times cannot be compared: let the side take the probe, or give the "
                u"offsets by hand (\"TimZoneOfs=listing/setting\" with \"Flags=UTC\")";
            ThreadLogLine(TimeStamp() + u" " + Msg);
            SetLastFTPError(Msg);
            // The connection itself worked, yet the call reports failure: with GiveUp as the kind,
            // the caller has a stated cause and no reason to repeat.
            FLastConnectFailure = std::make_exception_ptr(ESideError(TSideErrorKind::GiveUp, Msg));
            Result = false;
          }
        }
      } else {
        // Already measured today: the offsets came in with the caller's record and only have to be
        // put in force.
        FTPSettings.FTPFlags |= 512;
        dmDozeRAR->FTPSettings.FTPFlags = FTPSettings.FTPFlags;
        ThreadLogLine(TimeStamp() + u" Timezone: listing offset " +
                      IntToStr(int64_t(FTPSettings.ListingTimezoneOffsetMinutes)) +
                      u", timestamp setting offset " +
                      IntToStr(int64_t(FTPSettings.SettingTimezoneOffsetMinutes)));
        if (FTPSettings.FTPFlags & FlagOffsetForLISTOnly) ThreadLogLine(ListOnlyOffsetLine());
        if (FTPSettings.FTPFlags & 2048) {
          ThreadLogLine(u"This server needs to be prepared for UTC times on each run.");
          InitPeculiarServer(Folder);
        }
      }
    }
  }
  RemoteProtocolLine(TimeStamp() + u" DozeRARTraverser.Connect Result: " + TF(Result));
  return Result;
}

// Rethrows the stored exception to look at its type. An unknown host is recognised by its words
// before the error's own kind is asked. Without a stored failure the answer is Retry.
TSideErrorKind tQVFTPFolderTraverse::LastConnectFailureKind() const {
  if (!FLastConnectFailure) return TSideErrorKind::Retry;
  try {
    std::rethrow_exception(FLastConnectFailure);
  } catch (const std::exception& E) {
    if (NamesUnknownHost(ExceptionMessage(E))) return TSideErrorKind::UnknownHost;
    return SideErrorKindOf(E);
  } catch (...) {
  }
  return TSideErrorKind::GiveUp;
}

// Final means a side error with code 1326 or a host name that does not exist. Without a stored
// failure the answer is false.
bool tQVFTPFolderTraverse::LastConnectFailureIsFinal() const {
  if (!FLastConnectFailure) return false;
  try {
    std::rethrow_exception(FLastConnectFailure);
  } catch (const ESideError& E) {
    if (E.Code == 1326) return true;
    return NamesUnknownHost(E.Message());
  } catch (const std::exception& E) {
    return NamesUnknownHost(ExceptionMessage(E));
  }
  return false;
}

void tQVFTPFolderTraverse::Connect() {
  if (!dmDozeRAR) CreateDMDozeRAR(FTPSettings.FTPMethod);
  TakeHostFromBasePath();
  // Made from FTPSettings once and then kept, so the rotation count, the server in use and the
  // offsets last from one connect to the next.
  if (!FSideRecord) FSideRecord = std::make_unique<TFTPSettings>(FTPSettings);
  // Counts as the main job thread, so replacement servers are allowed. Time zone detection is off:
  // this connect does not start a measurement.
  const bool Connected = Connect(BasePath, RunHooks.RunningUnattended, *FSideRecord, nullptr,
                                 nullptr, RequireExclusiveAccess, false, true, false, false, false,
                                 true, false, UnicodeString());
  // Done before the result is looked at, since the rotation count has moved on even if the connect
  // failed.
  KeepCallerFields(*FSideRecord, FTPSettings);
  if (Connected) return;
  // Throws the original error again, so that ErrorClass can judge its type and words.
  if (FLastConnectFailure) std::rethrow_exception(FLastConnectFailure);
  throw ESideError(TSideErrorKind::Retry, GetLastFTPError(), 55);
}

void tQVFTPFolderTraverse::Disconnect() {
  // Cleared before the adapter is asked, so that the next Adapter() call connects anew even if the
  // disconnect fails.
  FConnected = false;
  if (!dmDozeRAR) return;
  try {
    dmDozeRAR->FTPDisconnect();
  } catch (const std::exception&) {
    // A connection that cannot say goodbye is dropped all the same.
  }
}

// Ends the retry loops as well: MayNotRetryError answers true for EQVFTPCanceled.
void tQVFTPFolderTraverse::RaiseIfAborting() {
  if (EnquireAborting()) throw EQVFTPCanceled(u"Operation abgebrochen");
}

// One attempt with the adapter and parameters already in place. Unlike Connect it tries no
// replacement server and leaves the time zone alone.
void tQVFTPFolderTraverse::Reconnect() {
  RaiseIfAborting();
  if (!dmDozeRAR) throw EQVFTPNotConnected(u"not connected");
  const int32_t Timeout = ReadRemoteConnectionSettings().TimeoutMs();
  RemoteProtocolLine(TimeStamp() + u" tQVFTPFolderTraverse.Reconnect");
  dmDozeRAR->SetFTPTimeout(Timeout);
  ThreadLogLine(TimeStamp() + u" Disconnecting from server");
  // Stays false until FTPRecover has succeeded. After a failure the next Adapter() call therefore
  // goes through a full Connect.
  FConnected = false;
  // An error here is only logged: the old connection may be the broken one, and that must not
  // prevent the recovery.
  try {
    dmDozeRAR->FTPDisconnect();
  } catch (const std::exception& E) {
    RemoteBothLogs(TimeStamp() + u" tQVFTPFolderTraverse.Reconnect/Disconnect Exception " +
                   ExceptionMessage(E) + u" (" + ExceptionClassName(E) + u")");
    if (IsSeriousException(E)) HandleException(E, true, u"IP Exception (Reconnect/Disconnect)");
  }
  // Disconnecting can take a while, so a stop requested meanwhile is noticed before the new
  // connection is begun.
  RemoteProcessMessages();
  RaiseIfAborting();
  ThreadLogLine(TimeStamp() + u" Reconnecting to server");
  try {
    dmDozeRAR->FTPRecover();
  } catch (const std::exception& E) {
    RemoteBothLogs(TimeStamp() + u" tQVFTPFolderTraverse.Reconnect Exception " +
                   ExceptionMessage(E) + u" (" + ExceptionClassName(E) + u")");
    if (IsSeriousException(E)) HandleException(E, true, u"IP Exception (Reconnect)");
    throw;
  }
  FConnected = true;
  RemoteProtocolLine(TimeStamp() + u" tQVFTPFolderTraverse.Reconnect done");
}

void tQVFTPFolderTraverse::ReconnectWithRetries() {
  // At least five repeats after the first attempt: a setting of 3 gives six attempts, a setting of
  // 8 gives nine.
  const int32_t Limit = std::max(ReadRemoteConnectionSettings().Retries, 5);
  for (int32_t i = 0;; ++i) {
    RemoteProtocolLine(TimeStamp() + u" ReconnectWithRetries calling Reconnect, RetryCounter: " +
                       IntToStr(int64_t(i)));
    try {
      Reconnect();
      return;
    } catch (const std::exception& E) {
      RemoteBothLogs(TimeStamp() + u" ReconnectWithRetries Exception " + ExceptionMessage(E));
      if (IsSeriousException(E)) HandleException(E, true, u"IP Exception (ReconnectWithRetries)");
      // The last error goes to the caller unchanged. An error that may not be retried ends the
      // loop at once, whatever the count.
      if (i >= Limit || ErrorClass.MayNotRetryError(E)) throw;
    }
    // 250 ms, 1 s, 2.25 s, 4 s, then 5 s.
    PauseUnlessAborting(std::min((i + 1) * (i + 1), 20));
  }
}

// Waits in slices of 250 ms, so messages are processed and a stop is noticed during a long pause.
// Zero steps return at once, without a check for a stop.
void tQVFTPFolderTraverse::PauseUnlessAborting(int32_t Steps) {
  for (int32_t S = 0; S < Steps; ++S) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    RemoteProcessMessages();
    RaiseIfAborting();
  }
}

// Creates the adapter and connects on first use, so even a simple request can throw a connection
// error. Do not keep the reference across a Connect, which can exchange the adapter for a
// replacement server's.
TdmDozeRAR_Base& tQVFTPFolderTraverse::Adapter() {
  if (!dmDozeRAR) CreateDMDozeRAR(FTPSettings.FTPMethod);
  if (!FConnected) Connect();
  return *dmDozeRAR;
}

// A count of zero or less gives false without asking the adapter.
bool tQVFTPFolderTraverse::OpenSpareConnections(int32_t Count) {
  // Only beside a connection in use: never a connect of its own here.
  return dmDozeRAR && FConnected && Count > 0 && dmDozeRAR->FTPOpenSpareConnections(Count);
}

bool tQVFTPFolderTraverse::SpareConnectionOpening() {
  return dmDozeRAR && dmDozeRAR->FTPSpareConnectionOpening();
}

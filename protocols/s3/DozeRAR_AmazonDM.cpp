// The S3 adapter's settings, connection with the bucket check, keys, the
// retry rule, aborts, progress and failure kinds; its registration.
#include "DozeRAR_AmazonDM.h"
#include "S3Protocol.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "DozeRARTraverser.h"
#include "LogWords.h"
#include "QVExceptionReport.h"
#include "QVGlobal.h"
#include "QVUtilsPaths.h"
#include "RemoteReplacementServers.h"
#include "RemoteSideRegistration.h"
#include "SideRegistry.h"
#include "SysUtils.h"
#include "US3Signing.h"
#include "US3Storage.h"
#include "UserIO.h"

namespace {

bool Has(const std::string& S, const char* Part) {
  return S.find(Part) != std::string::npos;
}

const char* const ChinaS3Domain = ".amazonaws.com.cn";

// The texts of the account's buckets in a bucket-list reply, in order.
std::vector<AnsiString> BucketNamesIn(const AnsiString& Reply) {
  std::vector<AnsiString> R;
  for (size_t At = 0;;) {
    const size_t B = Reply.find("<Name>", At);
    if (B == AnsiString::npos) break;
    const size_t E = Reply.find("</Name>", B + 6);
    if (E == AnsiString::npos) break;
    R.push_back(Reply.substr(B + 6, E - B - 6));
    At = E + 7;
  }
  return R;
}

} // namespace

namespace {
thread_local bool ThreadListsContainersOnly = false;
thread_local bool ThreadIsPartThread = false;
} // namespace

void SetInS3PartThread(bool On) {
  ThreadIsPartThread = On;
}

bool InS3PartThread() {
  return ThreadIsPartThread;
}

bool ListingContainersOnly() {
  return ThreadListsContainersOnly;
}

void SetListingContainersOnly(bool On) {
  ThreadListsContainersOnly = On;
}

TdmAmazon::TdmAmazon()
    : FS3Storage(std::make_unique<TS3Storage>(AnsiString(), AnsiString())),
      Buckets(new TStringList) {
  FilePutBeginsWork = true;
  QueriedTimeIsUtc = true;
  QueriedTimeOfDay = true;
  DefaultHost = FS3Storage->Host();
  FS3Storage->OnProgress = [this](TS3Transfer D, int64_t Bytes) { StatusUpdate(D, Bytes); };
}

TdmAmazon::~TdmAmazon() {
  FreeUploadThreads();
}

void TdmAmazon::ProfileLog(const std::string& Line) const {
  if (ThreadRunLogOpen()) ThreadLogLine(FromNative(Line));
}

void TdmAmazon::FTPSetParameters(const TFTPConnectParameters& Params, TFTPSettings& Settings,
                                 bool& ForceUTCAlways) {
  FTPSettings = Settings;
  Aborting = false;
  // Listing times are UTC.
  ForceUTCAlways = true;
  DefaultTimeout = Params.TimeoutMs > 0 ? Params.TimeoutMs : 60000;
  ListingRetries = ReadRemoteConnectionSettings().Retries;
  TS3Storage& C = *FS3Storage;
  C.SetPublicKey(Params.User);
  C.SetPrivateKey(Params.Password);
  SecretKey = Params.Password;
  // https unless the side says plain http.
  const bool Tls = Settings.SecurityMode > 0 || !(Settings.FTPFlags & s3fPlainHttp);
  C.SetUseSSL(Tls);
  if (!Tls) {
    ConsoleWarning(u"Warning: not using TLS for Amazon S3.");
    ProfileLog("Warning: not using TLS for Amazon S3.");
  }
  C.SetTimeout(DefaultTimeout);
  C.UseCIS = Settings.FTPCommandNumber / 8 == 1;
  if (Settings.ProxyType > 0) {
    C.ProxyPass = Settings.sProxyPassword;
    C.ProxyPort = std::to_string(Settings.ProxyPort);
    C.ProxyHost = Settings.sProxyHost;
    C.ProxyUser = Settings.sProxyUser;
  } else {
    C.ProxyHost.clear();
  }
  PubliclyAvailable = Settings.ASCIIMode;
  ServerSideEncryption = (Settings.FTPFlags & s3fServerSideEncryption) != 0;
  C.TransferAcceleration = (Settings.FTPFlags & s3fTransferAcceleration) != 0;
  C.SetAmazonCompatible((Settings.FTPFlags & s3fAmazonCompatible) != 0);
  C.CaFile = CaFile;
  C.ResetAbort();
  const TS3ServerField F = SplitS3ServerField(Params.Server);
  BucketName = F.Bucket;
  C.SetHost(F.Host.empty() ? DefaultHost : F.Host);
  // The base is a key prefix: no leading "/" and none at the end.
  BaseFolder = Params.BaseFolder;
  while (!BaseFolder.empty() && BaseFolder.front() == '/')
    BaseFolder.erase(0, 1);
  while (!BaseFolder.empty() && BaseFolder.back() == '/')
    BaseFolder.pop_back();
}

void TdmAmazon::FTPConnect(int32_t, bool Unattended, bool FirstConnectionInJob) {
  TS3Storage& C = *FS3Storage;
  if (!ListingContainersOnly() && !S3BucketNameValid(BucketName, C.Host()))
    throw EQVFTPProtocolReplyError(u"Bucket name is not allowed: " + FromNative(BucketName));
  Aborting = false;
  C.ResetAbort();
  KnownFolders.clear();
  if (FirstConnectionInJob) {
    try {
      AnsiString Reply;
      for (int32_t Retry = 0;; ++Retry) {
        TStringStream S;
        try {
          C.ListBuckets(&S);
          Reply = S.DataString();
          break;
        } catch (const std::exception& E) {
          // A key or secret the service does not know is refused for
          // every request: a log-in refused, not a listing forbidden.
          for (const AnsiString& L :
               Has(E.what(), "Forbidden") ? C.Error() : std::vector<AnsiString>())
            for (const char* Code : {"SignatureDoesNotMatch", "InvalidAccessKeyId"})
              if (Has(L, Code))
                throw ESideError(
                    TSideErrorKind::Refused,
                    u"S3 refused the access key or its secret (" + FromNative(Code) + u")", 1326);
          if (Has(E.what(), "Forbidden")) {
            // An account may not list its buckets: take this one as listed.
            Reply = "<Name>" + BucketName + "</Name>";
            SetListingContainersOnly(true);
            break;
          }
          if (!HandleException(E, Retry)) throw;
        }
      }
      Log("BUCKET LISTING REPLY:\r\n" + Reply + "\r\n\r\n");
      Buckets->Clear();
      bool Found = false;
      for (const AnsiString& N : BucketNamesIn(Reply)) {
        Buckets->Add(FromNative(N));
        Found = Found || N == BucketName;
      }
      if (!Found && !ListingContainersOnly()) {
        // A bucket of another account whose objects this one may list.
        bool Shared = false;
        for (int32_t Retry = 0;; ++Retry) {
          TStringStream S;
          try {
            Shared = C.ListBucketItems(BucketName, &S, AnsiString(), AnsiString(), 10, true, false);
            break;
          } catch (const std::exception& E) {
            if (!HandleException(E, Retry)) break;
          }
        }
        if (Shared) {
          isSharedBucket = true;
        } else {
          if (!Unattended &&
              !GlobalGetDecision(FromNative(BucketName) +
                                     u"\r\n\r\nDer Bucket existiert noch nicht.\r\n\r\nSoll der "
                                     u"Bucket erstellt werden?",
                                 u"Bitte bestätigen", true, false, 60))
            throw EQVFTPProtocolReplyError(u"Bucket does not exist");
          const bool China = C.Host().find(ChinaS3Domain) != AnsiString::npos;
          if (China || C.Host() == LowerCaseBucketProviderHost)
            for (const char Ch : BucketName)
              if (Ch >= 'A' && Ch <= 'Z')
                throw EQVFTPError(u"Bucket name must use only lower case");
          ProfileLog("Bucket wird erstellt" + BucketName);
          for (int32_t Retry = 0;; ++Retry) {
            try {
              C.CreateBucket(BucketName, China ? blChinaBejing : blStandard);
              break;
            } catch (const std::exception& E) {
              if (EnsureThreadProtocolLog()) ThreadProtocolLog().Flush();
              if (HandleException(E, Retry)) continue;
              ProfileLog(std::string("Fehler: ") + E.what());
              const std::string M = UpperCaseAnsi(E.what());
              if (Has(M, "CONFLICT") || Has(M, "LENGTH REQ")) {
                const UnicodeString Taken =
                    u"Bucket-Name nicht verfügbar, da er von einem anderen Kunden verwendet wird";
                ProfileLog(UTF8Encode(Taken));
                throw EQVFTPProtocolReplyError(Taken);
              }
              throw;
            }
          }
        }
      }
    } catch (const std::exception& E) {
      Log(std::string("ListBuckets exception: ") + E.what());
      throw;
    }
    SettleUploadRecord();
  }
  NotifyFTPStatus(u"S3 Connect Successful", true);
}

void TdmAmazon::FTPChangeDir(const AnsiString& AFolder) {
  if (Aborting) {
    Aborting = false;
    FS3Storage->ResetAbort();
  }
  if (AFolder.empty()) throw EQVFTPError(u"S3: no folder given to change to");
  AnsiString New;
  if (AFolder[0] == '/')
    New = AFolder;
  else
    New = (FTPCurrentDir.empty() || FTPCurrentDir == "/" ? AnsiString() : FTPCurrentDir) + "/" +
          AFolder;
  // Only a folder that is there can be entered; one seen in a listing or
  // at the base costs no request.
  AnsiString Folder = MakeFullPath(New);
  while (!Folder.empty() && Folder.back() == '/')
    Folder.pop_back();
  if (!FolderIsThere(Folder))
    throw ESideError::FolderNotFound(u"Folder not found: /" + FromNative(Folder));
  if (New != FTPCurrentDir) {
    FTPCurrentDir = New;
    RecursivelyDefinitelyEmpty = false;
  }
}

AnsiString TdmAmazon::MakeFullPath(const AnsiString& Path) const {
  if (!Path.empty() && Path[0] == '/') {
    size_t B = 0;
    while (B < Path.size() && Path[B] == '/')
      ++B;
    return Path.substr(B);
  }
  return S3JoinKey(FTPCurrentDir, Path);
}

AnsiString TdmAmazon::EncodedKey(const AnsiString& Path) const {
  return S3UriEncode(MakeFullPath(Path), false);
}

void TdmAmazon::CheckName(const AnsiString& Path) {
  // A key is UTF-8: bytes that are none would reach the server as another
  // name.
  if (!IsValidUTF8(Path.data(), Path.size()))
    throw ESideError(TSideErrorKind::GiveUp,
                     u"S3 keys are UTF-8; this name is not: " + Raw2Wide(Path), 123);
}

bool TdmAmazon::AbortRequested() {
  return Aborting || (!InS3PartThread() && EnquireAbort());
}

void TdmAmazon::StopPartThreads() {
  Aborting = true;
  for (auto& T : UploadThreads)
    if (T && T->ThreadFS3Storage) T->ThreadFS3Storage->Abort();
}

void TdmAmazon::NoteFolderOf(const AnsiString& Key) {
  for (size_t S = Key.find('/'); S != AnsiString::npos; S = Key.find('/', S + 1))
    KnownFolders.insert(Key.substr(0, S));
}

void TdmAmazon::CheckAborting() {
  if (AbortRequested()) throw EQVFTPCanceled(u"Operation abgebrochen");
}

bool TdmAmazon::HandleException(const std::exception& E, int32_t RetryNumber, int32_t MaxRetries) {
  if (ProtocolLoggingOn && EnsureThreadProtocolLog()) {
    ThreadProtocolLog().Writeln(u"Exception: " + ExceptionMessage(E));
    ThreadProtocolLog().Flush();
  }
  if (RetryNumber >= MaxRetries || AbortRequested()) return false;
  if (dynamic_cast<const EQVFTPCanceled*>(&E)) return false;
  if (!S3FailureRetryable(E.what(), false, RetryNumber)) return false;
  // The wait ends early when the run stops.
  for (int32_t Period = 0; Period <= RetryNumber; ++Period) {
    for (int32_t Ms = 0; Ms < RetryWaitUnitMs; Ms += 20) {
      if (AbortRequested()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20, RetryWaitUnitMs - Ms)));
    }
  }
  Log("S3: attempt " + std::to_string(RetryNumber + 2) + " after: " + E.what());
  return !AbortRequested();
}

void TdmAmazon::Fail(const AnsiString& Path, const std::exception& E) {
  if (const auto* S = dynamic_cast<const ESideError*>(&E)) throw *S;
  if (const auto* C = dynamic_cast<const EQVFTPCanceled*>(&E)) throw *C;
  const std::string M = UpperCaseAnsi(E.what());
  if (Aborting || Has(M, "OPERATION ABORTED")) throw EQVFTPCanceled(u"Operation abgebrochen");
  const UnicodeString Shown = Raw2Wide(Path);
  const UnicodeString Words = FromNative(E.what());
  auto Raise = [&](TSideErrorKind K, const UnicodeString& Msg, int64_t Code) {
    throw ESideError(K, Msg, Code, Words);
  };
  if (Has(M, "NOT FOUND") || Has(M, "NOSUCHKEY") || Has(M, "NO SUCH KEY"))
    Raise(TSideErrorKind::NotFound, u"Not found: " + Shown, 2);
  if (Has(M, "NOSUCHBUCKET")) Raise(TSideErrorKind::NotFound, u"No such bucket: " + Shown, 3);
  if (Has(M, "FORBIDDEN") || Has(M, "ACCESS DENIED") || Has(M, "ACCESSDENIED") ||
      Has(M, "SIGNATURE") || Has(M, "INVALIDACCESSKEYID"))
    Raise(TSideErrorKind::Refused, u"Access denied: " + Shown + u": " + Words, 5);
  if (Has(M, "ENTITY TOO LARGE") || Has(M, "ENTITYTOOLARGE"))
    Raise(TSideErrorKind::Full, u"Der Online-Speicherplatz ist voll.", 112);
  if (S3FailureRetryable(E.what(), false, 0) || Has(M, "SLOW DOWN") ||
      Has(M, "SERVICE UNAVAILABLE"))
    Raise(TSideErrorKind::Retry, Shown + u": " + Words, 55);
  Raise(TSideErrorKind::GiveUp, Shown + u": " + Words, 0);
  throw; // not reached
}

void TdmAmazon::BeginOperation() {
  // A stop ends the operation it came in; the next one starts afresh (the
  // clean-up after a stopped upload among them). The run's own stop is
  // asked anew all the time.
  Aborting = false;
  FS3Storage->ResetAbort();
}

void TdmAmazon::ListingWithRetries(const AnsiString& Path, const std::function<void()>& Step) {
  WithRetries(Path, Step, {}, ListingRetries >= 0 ? std::min(ListingRetries, 20) : 20);
}

void TdmAmazon::WithRetries(const AnsiString& Path, const std::function<void()>& Step,
                            const std::function<void()>& BeforeRetry, int32_t MaxRetries) {
  BeginOperation();
  // A name the server would read as another is refused before any request.
  CheckName(Path);
  for (int32_t Retry = 0;; ++Retry) {
    CheckAborting();
    try {
      Step();
      return;
    } catch (const std::exception& E) {
      if (dynamic_cast<const ESideError*>(&E) || !HandleException(E, Retry, MaxRetries))
        Fail(Path, E);
      if (BeforeRetry) BeforeRetry();
    }
  }
}

void TdmAmazon::FTPAbort() {
  Aborting = true;
  if (FS3Storage) FS3Storage->Abort();
}

void TdmAmazon::SetFTPTimeout(int32_t timeout) {
  DefaultTimeout = timeout;
  FS3Storage->SetTimeout(timeout);
}

void TdmAmazon::StatusUpdate(TS3Transfer Direction, int64_t Bytes) {
  if (Direction == TS3Transfer::Read) {
    if (mBytesRead == 0 && Reading) NotifyFTPWorkBegin(0, false);
    mBytesRead += Bytes;
    if (Reading) NotifyFTPWork(mBytesRead, 0, true);
  } else {
    mBytesWritten += Bytes;
    if (!Reading) NotifyFTPWork(mBytesWritten, 0, true);
  }
  // A stop cuts the request in progress.
  if (AbortRequested()) {
    Aborting = true;
    FS3Storage->Abort();
  }
}

void RegisterS3Side() {
  // What its profiles and settings texts hold of it.
  RegisterS3Protocol();
  RegisterAdapter(6, [](tQVFTPFolderTraverse&) -> TdmDozeRAR_Base* { return new TdmAmazon(); });
  RegisterSide(PrefixFolderSideRegistration(skS3, true, cstNotAtAll));
}

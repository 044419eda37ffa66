// The cloud protocol object: the drive class registry, the maker the bridge
// calls, the job's session record, connecting, the tree locks, the error
// rules shared by the operations and the capability answers.
#include "QVAnsiStringUtils.h"
#include "OrbProtocol.h"

#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "Basics.h"
#include "BasicsPaths.h"
#include "CloudItemStream.h"
#include "CloudItems.h"
#include "CloudStorage.h"
#include "DozeRAR_External.h"
#include "LogWords.h"
#include "OrbIPLog.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "QVGlobal.h"
#include "QVNiftyClasses.h"
#include "QVUtilsDates.h"
#include "QVUtilsPaths.h"
#include "QVUtilsSettings.h"
#include "QVWideStrings.h"
#include "UserIO.h"

// While this or the next flag is set, FTPSetParameters accepts a prefix without a server, since
// the container is still to be chosen.
thread_local bool ThreadListingContainers = false;
// Also makes FTPSetParameters store the base folder only as BaseFolderForReference and leave
// BaseFolder and the selection paths unset.
thread_local bool ThreadReadingContainerList = false;
thread_local bool ThreadOnlyCheckingFolderExistence = false;

// What the connections of one job share. Each connection holds it through a shared_ptr, so the
// last one to detach destroys it. Data carries raw pointers to the objects owned beside it, and
// its address is what the host keeps as job data.
struct TOrbJobSession {
  TSessionData Data;
  std::unique_ptr<TCustomCloudStorage> GDrive;
  std::unique_ptr<TQVCriticalSection> TreeCS;
  std::unique_ptr<TResourceProtector> Tokens;
  // Serialises the base folder's resolution. Kept apart from the tree
  // lock: that one is needed by every tree user leaving, and the
  // resolution may wait for those users.
  std::mutex BaseFolderLock;
  // Guards Members, and the hand-over of the main drive's FOrbProtocol when a connection detaches.
  std::mutex MembersLock;
  std::vector<TOrbProtocol*> Members;

  ~TOrbJobSession() {
    // The drive must go first: left to the order of the members, Tokens and TreeCS would be
    // destroyed before it, while it can still reach both through Data.
    GDrive.reset();
    Data.GDrive = nullptr;
    Data.TreeProtectionCS = nullptr;
    Data.TokenProtector = nullptr;
  }
};

namespace {

std::mutex OrbClassesLock;
// Built on first use, so a registration that runs during static initialisation finds the list
// ready. Callers hold OrbClassesLock.
std::vector<std::unique_ptr<TOrbDriveClass>>& DriveClasses() {
  static std::vector<std::unique_ptr<TOrbDriveClass>> V;
  return V;
}

// The live sessions by the address the host keeps as job data: a stale
// address (its session gone) is never used.
std::mutex JobsLock;
// Weak pointers, so the map keeps no session alive. Entries of dead sessions stay until
// AttachSession creates the next session and clears them out.
std::map<const TSessionData*, std::weak_ptr<TOrbJobSession>>& Jobs() {
  static std::map<const TSessionData*, std::weak_ptr<TOrbJobSession>> M;
  return M;
}

int64_t ThreadNumber() {
  // The lowest bit is forced on because 0 stands for "no thread" in DriveTreeUsedByThreadID: a
  // hash of 0 becomes 1, a hash of 6 becomes 7.
  return int64_t(std::hash<std::thread::id>{}(std::this_thread::get_id()) | 1);
}

void SleepMs(int32_t Ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
}

// Another connection lists the base folder: wait in 10 ms steps, asking
// about a stop once a second.
void WaitWhileReadingBaseFolder(TCustomCloudStorage* M, const UnicodeString& Where) {
  for (int32_t I = 1; M->ReadingBaseFolder > 0; ++I) {
    SleepMs(10);
    if (I % 100 == 0) RaiseIfAbortingHook(Where);
  }
}

// Holds the lock for a scope, also when an exception leaves it. A null lock is skipped.
struct TSmallLock {
  explicit TSmallLock(TQVCriticalSectionSmall* C) : CS(C) {
    if (CS) CS->Acquire();
  }
  ~TSmallLock() {
    if (CS) CS->Release();
  }
  TQVCriticalSectionSmall* CS;
};

} // namespace

void OrbLogLine(const UnicodeString& Text) {
  if (ThreadProtocolLogOpen()) ThreadProtocolLog().Writeln(TimeStamp() + Text);
}

// ---- registry and maker ----

const TOrbDriveClass& RegisterCloudDriveClass(std::unique_ptr<TOrbDriveClass> DriveClass) {
  InstallOrbProtocolMaker();
  // The pointer is taken before the move. It stays valid when the vector grows, because only the
  // unique_ptr moves and not the object behind it.
  const TOrbDriveClass* C = DriveClass.get();
  {
    std::lock_guard<std::mutex> L(OrbClassesLock);
    DriveClasses().push_back(std::move(DriveClass));
  }
  // Called after OrbClassesLock is released: the mutex is not recursive, so a lookup through
  // FindCloudDriveClass from in here would otherwise hang.
  RegisterInternalProtocolClass(*C);
  return *C;
}

const TOrbDriveClass* FindCloudDriveClass(const AnsiString& ProtocolName) {
  std::lock_guard<std::mutex> L(OrbClassesLock);
  // Searched from the newest entry back, so a later registration under the same name wins.
  for (auto It = DriveClasses().rbegin(); It != DriveClasses().rend(); ++It)
    if ((*It)->txtProtocolName() == ProtocolName) return It->get();
  return nullptr;
}

void InstallOrbProtocolMaker() {
  static std::once_flag Once;
  std::call_once(Once, [] {
    SetInternalProtocolMaker([](void* Tag, const TGlueCloudStorageClass& C,
                                bool Unattended) -> TExternalProtocolBaseClass* {
      // C may be a class object that is not a TOrbDriveClass; the registry is then asked for one
      // of the same protocol name, and the maker throws if there is none.
      const TOrbDriveClass* D = dynamic_cast<const TOrbDriveClass*>(&C);
      if (!D) D = FindCloudDriveClass(C.txtProtocolName());
      if (!D)
        throw EQVFTPError(u"No cloud drive class is registered for protocol " +
                          UTF8ToWide(C.txtProtocolName()));
      return new TOrbProtocol(Tag, *D, Unattended);
    });
    TCloudHost::AbortRequested = [] { return HostAbortRequested(); };
    TCloudHost::StopRequested = [] { return HostStopRequested(); };
    TCloudHost::ProcessMessages = [] {
      const TExternalCallbacks& CB = ExternalProtocolCallbacks();
      if (CB.ProcessMessages) CB.ProcessMessages();
    };
    TCloudHost::IsGUIThread = [] { return IsMainThread; };
  });
}

void RaiseIfProtocolAborting(TOrbProtocol* Protocol, const UnicodeString& Where) {
  // ThreadNoAbort also overrides the object's own Aborting flag, not just the host's answer.
  if (ThreadNoAbort) return;
  if ((Protocol && Protocol->Aborting) || HostAbortRequested())
    throw EQVFTPCanceled(u"Aborting (" + Where + u")");
}

// Reports the message wherever this thread can and then throws in every case, so code after a call
// is not reached. The exception type tells callers that a repeat is pointless.
void RaiseDoNotRetryError(const UnicodeString& Msg) {
  if (IsMainThread) GlobalWarning(Msg);
  if (ThreadRunLogOpen()) ThreadLogLine(Msg);
  ConsoleMessage(Msg);
  throw EQVFTPErrorDoNotRetry(Msg);
}

// ---- creation and the session ----

TOrbProtocol::TOrbProtocol(void* AOwner, const TOrbDriveClass& ACloudClass, bool ARunningUnattended)
    : TExternalProtocolBaseClass(AOwner), FCloudClass(&ACloudClass),
      FRunningUnattended(ARunningUnattended) {
  Tag = AOwner;
  ProtocolName = ACloudClass.txtProtocolName();
  FAgent = "Mozilla/5.001 (windows; U; NT4.0; en-US; rv:1.0) Gecko/25250101";
}

TOrbProtocol::~TOrbProtocol() {
  // The drive holds a pointer to the session data, and DetachSession may destroy the session, so
  // the drive has to go before it.
  FDrive.reset();
  DetachSession();
  // The thread's later calls must not ask a job that may be gone whether
  // to stop.
  if (ThreadCurrentAdapter == Tag) ThreadCurrentAdapter = nullptr;
}

TCustomCloudStorage* TOrbProtocol::MainDrive() const {
  return FSessionData ? FSessionData->GDrive : nullptr;
}

// The connection the main drive reports to, or this object when there is none; never null.
// Job-wide state such as ScannedRecursively is kept on that object.
TExternalProtocolBaseClass* TOrbProtocol::MainDriveOwner() const {
  TCustomCloudStorage* M = MainDrive();
  auto* P = M ? dynamic_cast<TOrbProtocol*>(M->FOrbProtocol) : nullptr;
  return P ? static_cast<TExternalProtocolBaseClass*>(P) : const_cast<TOrbProtocol*>(this);
}

void TOrbProtocol::CheckMainDrive(const char* Msg) const {
  TCustomCloudStorage::CheckError(MainDrive() != nullptr, Msg);
}

void TOrbProtocol::AttachSessionToDrive() {
  if (FDrive && FSessionData && FDrive->FSessionData != FSessionData)
    FDrive->SetSessionData(FSessionData);
}

// Joins the session behind Data or creates a new one. Data serves only as a key into Jobs and is
// not dereferenced, so an address whose session is gone leads to a new session instead of a read
// of freed memory. Afterwards FJob and FSessionData are set, and FOwningGDrive tells whether this
// object created the session.
void TOrbProtocol::AttachSession(TSessionData* Data) {
  // Setting parameters again within the same job keeps the session and FOwningGDrive as they are.
  if (FJob && &FJob->Data == Data) return;
  DetachSession();
  if (Data) {
    std::lock_guard<std::mutex> L(JobsLock);
    auto It = Jobs().find(Data);
    // lock() gives null when the last member is just letting go of the session; the code below
    // then creates a new one.
    if (It != Jobs().end()) FJob = It->second.lock();
  }
  if (FJob) {
    std::lock_guard<std::mutex> L(FJob->MembersLock);
    FJob->Members.push_back(this);
    FSessionData = &FJob->Data;
    FOwningGDrive = false;
    return;
  }
  FJob = std::make_shared<TOrbJobSession>();
  {
    std::lock_guard<std::mutex> L(JobsLock);
    for (auto It = Jobs().begin(); It != Jobs().end();)
      It = It->second.expired() ? Jobs().erase(It) : std::next(It);
    // Assignment rather than insert: a new session can be allocated at the address of a dead one
    // and must replace an entry left there.
    Jobs()[&FJob->Data] = FJob;
  }
  FJob->Members.push_back(this);
  FSessionData = &FJob->Data;
  FOwningGDrive = true;
}

void TOrbProtocol::DetachSession() {
  if (!FJob) return;
  {
    // The guard's scope ends before FJob.reset() below, which may destroy the session together
    // with this mutex.
    std::lock_guard<std::mutex> L(FJob->MembersLock);
    auto& M = FJob->Members;
    M.erase(std::remove(M.begin(), M.end(), this), M.end());
    // The main drive reports to a connection that is still there; the
    // engine frees connections when their threads are done with them.
    if (FJob->GDrive && FJob->GDrive->FOrbProtocol == this) {
      TOrbProtocol* Next = M.empty() ? nullptr : M.front();
      // The flag describes the shared tree but lives on the connection the main drive reports to,
      // so it moves along with that role.
      if (Next) Next->ScannedRecursively = ScannedRecursively;
      FJob->GDrive->FOrbProtocol = Next;
    }
  }
  FJob.reset();
  FSessionData = nullptr;
  CurrentFolder = nullptr;
}

void TOrbProtocol::FTPSetParameters(const AnsiString& Prefix, const AnsiString& Server,
                                    const AnsiString& User, const AnsiString& Password,
                                    const AnsiString& BaseFolder, int32_t Timeout,
                                    TFTPSettings* Settings, bool, bool RecycleDeletedFiles,
                                    bool RecycleOverwrittenFiles, bool& ForceUTCAlways,
                                    const UnicodeString& CommonSelectionSubpath) {
  ThreadCurrentAdapter = Tag;
  // Checked before any member changes, so a refused call leaves the earlier parameters in place.
  if (!Prefix.empty() && Server.empty() && !ThreadListingContainers && !ThreadReadingContainerList)
    throw EFinalCloudException(u"URL is incomplete");
  FTPSettings = Settings;
  Aborting = false;
  ForceUTCAlways = true;
  FRecycleDeletedFiles = RecycleDeletedFiles;
  FRecycleOverwrittenFiles = RecycleOverwrittenFiles;

  const TExternalCallbacks& CB = ExternalProtocolCallbacks();
  // Without the callback each object gets a session of its own, and nothing is shared within the
  // job.
  AttachSession(CB.GetOurJobData ? static_cast<TSessionData*>(CB.GetOurJobData(Tag)) : nullptr);
  // Only the creator fills the session, and only once; connections that join, and repeated calls,
  // go straight to their own drive below.
  if (FOwningGDrive && !FSessionData->DataIsSet) {
    TSessionData& S = *FSessionData;
    // The host stores this address and hands it back through GetOurJobData to the job's next
    // connections, which is how they find the session.
    if (CB.SetOurJobData) CB.SetOurJobData(Tag, &S);
    FJob->Tokens = std::make_unique<TResourceProtector>(u"Cloud Token for TOrbProtocol");
    FJob->Tokens->RaiseIfAbortingProc = [](const UnicodeString& W) { RaiseIfAbortingHook(W); };
    S.TokenProtector = FJob->Tokens.get();
    // The null second argument makes this the main drive; each connection's own drive, created
    // further down, gets the main drive there.
    FJob->GDrive.reset(FCloudClass->NewDrive(this, nullptr));
    S.GDrive = FJob->GDrive.get();
    S.GDrive->SetSessionData(&S);
    S.GDrive->CheckFTPSettings(Settings);
    FJob->TreeCS = std::make_unique<TQVCriticalSection>("TreeProtectionCS");
    S.TreeProtectionCS = FJob->TreeCS.get();
    S.DataIsSet = true;
    S.StorageContainer = UTF8ToWide(Server);
    if (ThreadReadingContainerList) {
      S.BaseFolderForReference = FromNative(BaseFolder);
    } else {
      S.BaseFolder = FromNative(BaseFolder);
      // Brought to the form of a remote path: "\Docs\2024" becomes "Docs/2024". Just one leading
      // slash is dropped.
      UnicodeString Sub = CommonSelectionSubpath;
      for (char16_t& C : Sub)
        if (C == u'\\') C = u'/';
      if (!Sub.empty() && Sub[0] == u'/') Sub.erase(0, 1);
      S.CommonSelectionSubpath = Sub;
      // Joined before the next line cuts the leading slash off BaseFolder, so this path starts
      // from the base folder as it was given.
      S.CommonSelectionSubpathWithBaseFolder = JoinPathParts(S.BaseFolder, Sub, u"/");
      if (!S.BaseFolder.empty() && S.BaseFolder[0] == u'/') S.BaseFolder.erase(0, 1);
    }
    S.Name = u"FTPSetParameters";
    S.UseSSL = Settings && Settings->SecurityMode > 0;
    // The adapter gives milliseconds; the session, and every drive that
    // reads it, keeps seconds.
    S.Timeout = Timeout > 0 ? std::max(1, (Timeout + 999) / 1000) : 0;
    S.Username = UTF8ToWide(User);
    S.Password = UTF8ToWide(Password);
    if (S.GDrive->UsesHTTP()) S.GDrive->SetUseWinInet(false);
  }
  // Emptied first so that the old drive is gone before the new one is built; a single reset would
  // construct the new one while the old still exists.
  FDrive.reset();
  FDrive.reset(FCloudClass->NewDrive(this, MainDrive()));
  FDrive->CheckFTPSettings(Settings);
  FDrive->SetSessionData(FSessionData);
  if (FDrive->UsesHTTP()) {
    // WinInet is left out when a proxy is set, when the main drive rules it out, or when
    // FTPCommandNumber is non-zero and the class has bit 0x400 in RC_SETTINGS_GUI.
    if ((Settings && Settings->ProxyType != 0) || MainDrive()->SynapseOnly() ||
        (Settings && Settings->FTPCommandNumber != 0 && (FCloudClass->RC_SETTINGS_GUI() & 0x400)))
      FDrive->SetUseWinInet(false);
    else
      FDrive->InitWinInet(Settings);
  }
  // Counts calls rather than objects: the first call in a job gives 1, and a repeated call on the
  // same connection takes a new number.
  ProtocolClassNumberWithinJob = ++FSessionData->ProtocolClassCount;
}

// Needs FTPSetParameters before it, which creates both drives. Only the job's first connection
// authenticates, on the main drive; later ones rely on what the session then holds. The timeout
// and the unattended flag are ignored here.
void TOrbProtocol::FTPConnect(int32_t, bool, bool FirstConnectionInJob) {
  ThreadCurrentAdapter = Tag;
  Checkpoint(ShortString("TOrbProtocol.FTPConnect"));
  try {
    const bool IPLogging = ExternalProtocolGlobalSettings().IPLogging != 0;
    if (IPLogging && CreateIPLogFile(UTF8Decode(FDrive ? FDrive->txtProtocolName() : ProtocolName)))
      NotifyLog(u"IP Log File: " + ThreadProtocolLog().FileName());
    // The lines above cope with a missing drive; from here on both drives are dereferenced.
    CheckMainDrive("MainDrive = Nil");
    Aborting = false;
    if (IPLogging) FDrive->FLogLevel = llDetail;
    TCustomCloudStorage* M = MainDrive();
    if (FirstConnectionInJob) {
      M->SetSessionData(FSessionData);
      if (IPLogging) M->FLogLevel = llDetail;
      AnsiString Key = M->csEncryptedAppKey, Secret = M->csEncryptedAppSecret;
      // Key and secret are replaced together, so a branded key is never paired with the ordinary
      // secret.
      if (BrandedEdition && !M->csBrandedEncryptedAppKey.empty()) {
        Key = M->csBrandedEncryptedAppKey;
        Secret = M->csBrandedEncryptedAppSecret;
      }
      // The drive classes of this program keep no built-in secrets: a
      // stored key is taken as it stands, else the side's own user and
      // password are the application's key and secret.
      if (Key.empty()) {
        M->SetAppKey(FSessionData->Username);
        M->SetAppSecret(FSessionData->Password);
      } else {
        M->SetAppKey(UTF8ToWide(Key));
        M->SetAppSecret(UTF8ToWide(Secret));
      }
      M->FLogging = false;
      M->CheckAuthentication();
      // Reached only when CheckAuthentication did not throw, so a failed login runs none of these
      // checks.
      M->InitialConnectChecksCalledOnceAfterAuthIsDone();
    }
    Checkpoint(ShortString("TOrbProtocol.FTPConnect done"));
  } catch (const std::exception& E) {
    LogException(u" TOrbProtocol.FTPConnect:", E);
    throw;
  }
}

void TOrbProtocol::FTPDisconnect() {
  ThreadCurrentAdapter = Tag;
  if (FDrive) FDrive->Disconnect();
  // Left to the session's creator, so the shared drive's figures are not written once for every
  // connection.
  if (FOwningGDrive && MainDrive() && MainDrive()->FReqStat) MainDrive()->LogHTTPStatistics();
  if (ThreadProtocolLogOpen()) FlushThreadLog();
}

bool TOrbProtocol::FTPConnected() {
  // Because of this answer TExternalProtocolBaseClass::FTPRecover returns without connecting
  // again.
  return true;
}

void TOrbProtocol::FTPAbort() {
  ThreadCurrentAdapter = Tag;
  // Set before the drives are stopped, so that an operation that comes back because of the stop
  // already finds the flag.
  Aborting = true;
  if (FDrive) FDrive->Abort();
  // The main drive serves the whole job, so a connection that merely joined stops only its own
  // drive.
  if (FOwningGDrive && MainDrive()) MainDrive()->Abort();
}

int32_t TOrbProtocol::FTPAdditionalFeatures() {
  return FDrive ? int32_t(FDrive->GetAdditionalFeatures()) : 0;
}

void TOrbProtocol::SaveMemory(bool LogMemoryReport) {
  // The leading :: selects the free function; without it the name would find this member, which
  // takes other arguments.
  if (MainDrive()) ::SaveMemory(MainDrive(), LogMemoryReport);
}

bool TOrbProtocol::WantToSaveMemory() {
  return MainDrive() && ::WantToSaveMemory(MainDrive());
}

void TOrbProtocol::LogException(const UnicodeString& Label, const std::exception& E) {
  // The checkpoint keeps at most 200 bytes of the message; the protocol log gets all of it.
  Checkpoint(ShortString(WideToUTF8(ExceptionMessage(E)).substr(0, 200)));
  OrbLogLine(Label + ExceptionMessage(E) + u" (" + ExceptionClassName(E) + u")");
}

// ---- the base folder ----

void TOrbProtocol::LoadCachedBaseFolderID() {
  TCustomCloudStorage* M = MainDrive();
  // An id the session already has is not replaced by a stored one.
  if (!M || !M->cCacheBaseFolderID || !FSessionData->FBaseFolderId.empty()) return;
  const AnsiString V =
      ReadSettingAnsi(u"BaseFolderId_for_" + FSessionData->BaseFolder, M->CloudCacheID());
  if (!V.empty()) FSessionData->SetBaseFolderId(V);
}

void TOrbProtocol::SaveCachedBaseFolderID() {
  TCustomCloudStorage* M = MainDrive();
  if (!M || !M->cCacheBaseFolderID || FSessionData->FBaseFolderId.empty()) return;
  // The name holds the base folder and the section is the drive's cache id, the same pair
  // LoadCachedBaseFolderID reads, so both must change together.
  WriteSettingAnsi(WideToUTF8(u"BaseFolderId_for_" + FSessionData->BaseFolder),
                   FSessionData->FBaseFolderId, M->CloudCacheID());
}

// Reads the drive's folders while tree users are kept out. It may wait for those users, so the
// caller must not hold a lock they need in order to leave.
void TOrbProtocol::ReadBaseFolderFromDrive(bool Recursive, bool Timed) {
  TCustomCloudStorage* M = MainDrive();
  TExternalProtocolBaseClass* Owner = MainDriveOwner();
  Owner->ScannedRecursively = Recursive;
  EnterReadingFolders(true);
  try {
    const TDateTime Start = NowUTC();
    bool R = Owner->ScannedRecursively;
    M->GetDriveInfo(R);
    // GetDriveInfo may settle on another mode than the one asked for; the owner keeps what R holds
    // after the call.
    Owner->ScannedRecursively = R;
    if (Timed) {
      SaveCachedBaseFolderID();
      if (ThreadRunLogOpen()) {
        UnicodeString Line =
            u"Scanning folders took " + DurationText(NowUTC() - Start) + u" (hh:mm:ss)";
        if (M->ListedFolderCount >= 1)
          Line += u" for " + IntToStr(int64_t(M->ListedFolderCount)) + u" folders.";
        ThreadLogLine(Line);
      }
    }
  } catch (...) {
    // Without this a failed read would leave ReadingFoldersCount raised, and EnterProtectDriveTree
    // would wait until a stop.
    LeaveReadingFolders();
    throw;
  }
  LeaveReadingFolders();
}

// Makes sure the base folder can be used: takes its id from the cache, reads it from the drive, or
// just creates its path in the tree. Callers take turns, so the second one finds what the first
// has settled.
void TOrbProtocol::EnsureBaseFolderId() {
  ThreadCurrentAdapter = Tag;
  CheckMainDrive("MainDrive = Nil");
  TCustomCloudStorage* M = MainDrive();
  WaitWhileReadingBaseFolder(M, u"EnsureBaseFolderId");
  std::lock_guard<std::mutex> Serial(FJob->BaseFolderLock);
  LoadCachedBaseFolderID();
  TCustomCloudItems* Base = GetBaseFolderItem(M) ? GetBaseFolderItem(M)->Folder() : nullptr;
  TQVCriticalSectionSmall* Held = Base ? Base->LocalCS() : nullptr;
  if (Held) Held->Acquire();
  bool MustRead;
  // A missing id forces a read where the drive needs one. Otherwise only a drive that cannot work
  // with unread folders reads, and only while the base folder is missing or unread.
  if (FDrive->cNeedBaseFolderId && FSessionData->FBaseFolderId.empty())
    MustRead = true;
  else
    MustRead = !FDrive->cSupportsNotReadingAnyFoldersMode && (!Base || !Base->FolderRead());
  try {
    if (MustRead) {
      // Let go before the read, which can wait for tree users to leave; holding it through that
      // wait could block them. Clearing Held also keeps the handler below from releasing it twice.
      if (Held) Held->Release();
      Held = nullptr;
      ReadBaseFolderFromDrive(false, false);
      SaveCachedBaseFolderID();
    } else {
      M->CreateBaseFolderPathInRootItems();
    }
  } catch (...) {
    if (Held) Held->Release();
    throw;
  }
  if (Held) {
    // Held is still set only where no read took place. That path must leave the base folder's
    // collection in place, since its lock was held throughout; a different lock now is an error.
    TCustomCloudItems* Now = GetBaseFolderItem(M) ? GetBaseFolderItem(M)->Folder() : nullptr;
    Held->Release();
    if (!Now || Now->LocalCS() != Held)
      throw ESeriousError(u"MainDrive.BaseFolderItems.LocalCS changed in EnsureBaseFolderId");
  }
  if (!M->cAvoidFileIDField) {
    TCustomCloudItem* B = GetBaseFolderItem(M);
    // Ids are only filled in where an item has none; an id from a listing stays.
    if (B && B->FileIDUTF8().empty() && !FSessionData->FBaseFolderId.empty())
      B->SetFileIDUTF8(FSessionData->FBaseFolderId);
    TCustomCloudItem* R = M->GetRootItem();
    if (R && R->FileIDUTF8().empty() && !FSessionData->FRootFolderId.empty())
      R->SetFileIDUTF8(FSessionData->FRootFolderId);
  }
}

// ---- the tree locks ----

void TOrbProtocol::EnterProtectDriveTree() {
  CheckMainDrive("MainDrive = Nil");
  AttachSessionToDrive();
  FDrive->CheckDriveConnected(false);
  EnsureBaseFolderId();
  TCustomCloudStorage* M = MainDrive();
  TSessionData& S = *FSessionData;
  for (int32_t Round = 1;; ++Round) {
    WaitWhileReadingBaseFolder(M, u"EnterProtectDriveTree");
    {
      TSmallLock L(S.TreeProtectionCS);
      // Test and increment happen under one lock; apart, a reader could start between them.
      if (S.ReadingFoldersCount <= 0 && M->ReadingBaseFolder <= 0) {
        // Only the step from 0 to 1 records the thread. It lets a sole user read folders itself,
        // and it is the moment when emptied folders can be dropped because nobody else holds an
        // item.
        if (++S.DriveTreeUsedCount == 1) {
          S.DriveTreeUsedByThreadID = ThreadNumber();
          if (!S.EmptiedPrefixFolders.empty()) DropEmptiedPrefixFolders();
        }
        return;
      }
    }
    // The lock is released by now, so readers can finish. Ten rounds of 100 ms put about a second
    // between two questions about a stop.
    TCloudHost::HostProcessMessages();
    SleepMs(100);
    if (Round % 10 == 0) RaiseIfAbortingHook(u"EnterProtectDriveTree");
  }
}

void TOrbProtocol::LeaveProtectDriveTree() {
  TSessionData& S = *FSessionData;
  TSmallLock L(S.TreeProtectionCS);
  --S.DriveTreeUsedCount;
  // The id names the thread that took the count from 0 to 1, and is cleared when that thread
  // leaves, even if others are still in the tree.
  if (S.DriveTreeUsedByThreadID == ThreadNumber()) S.DriveTreeUsedByThreadID = 0;
}

// Remembers a folder whose item may have to go. It is dropped at once when the caller is the
// tree's only user, otherwise by the next EnterProtectDriveTree that finds the tree unused.
void TOrbProtocol::NoteEmptiedPrefixFolder(const UnicodeString& Rel) {
  TSessionData& S = *FSessionData;
  TSmallLock L(S.TreeProtectionCS);
  // Deletions in one folder come one after the other: it is noted once.
  if (S.EmptiedPrefixFolders.empty() || S.EmptiedPrefixFolders.back() != Rel)
    S.EmptiedPrefixFolders.push_back(Rel);
  // Items are freed only where no other connection may hold one.
  if (S.DriveTreeUsedCount == 1 && S.DriveTreeUsedByThreadID == ThreadNumber() &&
      S.ReadingFoldersCount <= 0 && MainDrive()->ReadingBaseFolder <= 0)
    DropEmptiedPrefixFolders();
}

// The counterpart of EnterProtectDriveTree: several readers may run together, but not beside
// another thread's tree use. LeaveReadingFolders must follow each normal return.
void TOrbProtocol::EnterReadingFolders(bool MayWait) {
  CheckMainDrive("MainDrive = Nil");
  TCustomCloudStorage* M = MainDrive();
  TSessionData& S = *FSessionData;
  for (int32_t Round = 1;; ++Round) {
    WaitWhileReadingBaseFolder(M, u"EnterReadingFolders");
    {
      TSmallLock L(S.TreeProtectionCS);
      // With a count of 1 taken by thread A, A may read while thread B waits. With a count of 2
      // both wait, since reading could change items the other one holds.
      const bool Blocked =
          S.DriveTreeUsedCount > 1 ||
          (S.DriveTreeUsedCount == 1 && S.DriveTreeUsedByThreadID != ThreadNumber()) ||
          M->ReadingBaseFolder > 0;
      if (!Blocked) {
        ++S.ReadingFoldersCount;
        return;
      }
    }
    // MayWait covers only this conflict; the wait for the base folder above takes place either
    // way.
    if (!MayWait) throw ECloudException(u"Cannot read folders while other operations are running");
    TCloudHost::HostProcessMessages();
    SleepMs(100);
    // A stop of the run ends this wait as it ends the tree users' one.
    if (Round % 10 == 0) RaiseIfAbortingHook(u"EnterReadingFolders");
  }
}

void TOrbProtocol::LeaveReadingFolders() {
  TSessionData& S = *FSessionData;
  TSmallLock L(S.TreeProtectionCS);
  --S.ReadingFoldersCount;
}

namespace {
// Both folder usage calls build their path here, so the host sees the same name on entering and
// leaving. With base folder "Data", the relative path "x/../b" becomes "/Data/b".
UnicodeString FolderUsagePath(const TSessionData* S, const UnicodeString& Path, bool Relative) {
  if (!Relative) return Path;
  return u"/" + ResolveDotDotSegments(JoinPathParts(S->BaseFolder, Path, u"/"), u'/', false);
}
} // namespace

void TOrbProtocol::EnterFolderUsage(const UnicodeString& Path, bool RelativeToBaseFolder) {
  const TExternalCallbacks& CB = ExternalProtocolCallbacks();
  if (!CB.EnterFolderUsage) return;
  // Cleared first, so that a refusal left over from an earlier call is not taken for this one's.
  ThreadFolderUsageRefused = false;
  CB.EnterFolderUsage(Tag, FolderUsagePath(FSessionData, Path, RelativeToBaseFolder).c_str());
  // Without the folder another thread may be changing it: the operation ends.
  if (std::exchange(ThreadFolderUsageRefused, false))
    throw EQVFTPCanceled(u"Operation abgebrochen");
}

void TOrbProtocol::LeaveFolderUsage(const UnicodeString& Path, bool RelativeToBaseFolder) {
  const TExternalCallbacks& CB = ExternalProtocolCallbacks();
  if (CB.LeaveFolderUsage)
    CB.LeaveFolderUsage(Tag, FolderUsagePath(FSessionData, Path, RelativeToBaseFolder).c_str());
}

// ---- error rules ----

void TOrbProtocol::SetCloudDelayAfterFailure(const std::exception& E, int32_t N,
                                             bool LogZeroSeconds) {
  // Past the run's bound of retry waits the request fails, naming the answer.
  FDrive->BeforeRetryWait(0, ExceptionMessage(E));
  // The delay grows with the square of N: with a cRetryDelay of 500, N = 3 gives 4500 ms, logged
  // as 4 seconds. The cast comes first so that the product is formed in 64 bits.
  const int64_t D = int64_t(N) * N * FDrive->cRetryDelay;
  if (LogZeroSeconds || D / 1000 > 0)
    NotifyLog(u"Enforcing delay for " + IntToStr(D / 1000) + u" seconds");
  const int64_t Ms = IsNoDelayError(E) ? 250 : D;
  // Nothing sleeps here. The end of the wait is stored in the session, where all connections of
  // the job can see it.
  FSessionData->LockStamp = TickCount64Offset() + Ms;
  FSessionData->RetryWaitedMs += Ms;
}

// Answers whether the request should be tried again, and has already waited when it says true.
// Only errors whose text contains one of the words below count as passing.
bool TOrbProtocol::HandleException(const std::exception& E, int32_t RetryNumber) {
  const UnicodeString Msg = ExceptionMessage(E);
  OrbLogLine(u" Exception " + Msg + u" (" + ExceptionClassName(E) + u"), Retry #" +
             IntToStr(int64_t(RetryNumber)));
  if (RetryNumber >= 20 || HostAbortRequested() || Aborting) return false;
  const UnicodeString U = UpperCase(Msg);
  bool Transient = false;
  for (const char16_t* W :
       {u"SOCKET", u"BAD REQUEST", u"COMMUNICATION PROBLEM", u"INTERNAL SERVER"})
    if (U.find(W) != UnicodeString::npos) Transient = true;
  if (!Transient) return false;
  // Waits (RetryNumber + 1) * 100 ms, so 400 ms for retry 3, asking about a stop before each step.
  for (int32_t I = 0; I <= RetryNumber; ++I) {
    if (HostAbortRequested() || Aborting) return false;
    SleepMs(100);
  }
  return !(HostAbortRequested() || Aborting);
}

// Asks the host under this object's own Tag, where HostAbortRequested uses the thread's current
// adapter, and raises EQVFTPError rather than EQVFTPCanceled.
void TOrbProtocol::CheckAborting() {
  // Comes before the ThreadNoAbort test, so the window stays responsive during a step that must
  // not be cut.
  if (IsMainThread) TCloudHost::HostProcessMessages();
  if (ThreadNoAbort) return;
  const TExternalCallbacks& CB = ExternalProtocolCallbacks();
  if (Aborting || (CB.EnquireAbort && CB.EnquireAbort(Tag)))
    throw EQVFTPError(u"Operation abgebrochen");
}

// ---- capability answers ----

bool TOrbProtocol::FTPFoldersExplicitlyListed() {
  return FDrive ? FDrive->cFoldersExplicitlyListed : true;
}
TStringList* TOrbProtocol::GetContainerList() {
  ThreadCurrentAdapter = Tag;
  return MainDrive() ? MainDrive()->GetContainerList() : nullptr;
}
UnicodeString TOrbProtocol::ChooseContainer() {
  ThreadCurrentAdapter = Tag;
  const char16_t* C = MainDrive() ? MainDrive()->ChooseContainer() : nullptr;
  return C ? UnicodeString(C) : UnicodeString();
}
int64_t TOrbProtocol::GetMaxFileSize() {
  ThreadCurrentAdapter = Tag;
  return MainDrive() ? MainDrive()->GetMaxFileSize() : 0;
}
bool TOrbProtocol::IncompatibleWithCaseSensitivityMode() {
  return FDrive && FDrive->cIncompatibleWithCaseSensitivityMode;
}
TCanSetTimestamp TOrbProtocol::FTPCanSetTimestamp() {
  return FDrive ? FDrive->cCanSetTimestamp : cstNot;
}
bool TOrbProtocol::FTPCanResume() {
  return FDrive && FDrive->cCanResume;
}
int32_t TOrbProtocol::FTPCanRename() {
  return FDrive ? FDrive->cCanRename : 0;
}
bool TOrbProtocol::FTPUsesPassword() {
  return FCloudClass->cUsesPassword();
}
std::set<char> TOrbProtocol::GetDisallowedChars() {
  std::set<char> R;
  // The loop counter is an int because a byte would wrap round before reaching 256 and the loop
  // would not end.
  if (TCustomCloudStorage* M = MainDrive())
    for (int C = 0; C < 256; ++C)
      if (M->cDisallowedChars.Contains(uint8_t(C))) R.insert(char(C));
  return R;
}
bool TOrbProtocol::NamesMustBeUTF8() {
  TCustomCloudStorage* M = MainDrive();
  return M && M->cNamesAreUTF8;
}
bool TOrbProtocol::TimesKeptOnReplace() {
  return FDrive && FDrive->cTimeKeptOnReplace;
}
void TOrbProtocol::RefuseNameTheServiceCannotHold(const AnsiString& Path) {
  // A service's names are UTF-8 texts: other bytes would go up replaced,
  // and two such names as one.
  if (!NamesMustBeUTF8() || IsValidUTF8(Path.data(), Path.size())) return;
  throw EQVFTPErrorDoNotRetry(FromNative(FCloudClass->txtProtocolName()) +
                              u": the service holds only UTF-8 names, not \"" + FromNative(Path) +
                              u"\"");
}
bool TOrbDriveClass::DriveAbilities(bool& MD5, int32_t& Rename, uint8_t& Times,
                                    bool& CaseSensitive) const {
  // The answers are fields of a drive object, so one is made without owner or main drive, read and
  // destroyed. NewDrive must therefore cope with two null arguments. When it gives none, the
  // output parameters stay untouched.
  std::unique_ptr<TCustomCloudStorage> D(NewDrive(nullptr, nullptr));
  if (!D) return false;
  MD5 = D->cCloudSupportsMD5;
  Rename = D->cCanRename;
  Times = uint8_t(D->cCanSetTimestamp);
  CaseSensitive = !D->cIncompatibleWithCaseSensitivityMode;
  return true;
}

bool TOrbDriveClass::FoldersArePrefixes() const {
  std::unique_ptr<TCustomCloudStorage> D(NewDrive(nullptr, nullptr));
  // False also when no drive could be made, so it does not prove that folders are listed
  // explicitly.
  return D && !D->cFoldersExplicitlyListed;
}

bool TOrbDriveClass::TimesKeptOnReplace() const {
  std::unique_ptr<TCustomCloudStorage> D(NewDrive(nullptr, nullptr));
  return D && D->cTimeKeptOnReplace;
}

bool TOrbProtocol::CanGetMD5() {
  return FDrive && FDrive->cCloudSupportsMD5;
}
bool TOrbProtocol::CachingAllowed() {
  return !(FDrive && FDrive->cDisallowCachingByQuorvanta);
}
void TOrbProtocol::FTPShowSettingsDialog() {
  if (!FDrive) return;
  // The drive gets the current session first, so the dialog does not work with an earlier one.
  AttachSessionToDrive();
  FDrive->ShowSettingsDialog();
}

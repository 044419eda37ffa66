/*
 * Holds what the cloud drivers share: building and tearing down a drive, clearing and relisting
 * its item tree, the keys of its caches and tokens, and the way from transport progress to the
 * protocol object. A job's first drive owns the root item, and later drives reach it through
 * FMainDrive, so tree lookups and clearing end at the main drive. The tree itself is touched
 * through hooks, and an empty hook means no tree. Listings need SetSessionData to have run first,
 * because they read the base folder from the session. Progress flows from the transport's
 * positions through per-thread differences into one handler, which also checks for aborts.
 */
#include "CloudStorage.h"

#include "Basics.h"
#include "BasicsPaths.h"
#include "Classes.h"
#include "CloudCacheDB.h"
#include "CloudItems.h"
#include "CloudListing.h"
#include "CloudTokens.h"
#include "QVAnsiStringUtils.h"
#include "QVNiftyClasses.h"
#include "QVThreads.h"
#include "QVUtilsSettings.h"
#include "QVWideStrings.h"

// Read each time an ID is built, so a change in mid-run would move a drive to other cache and
// token keys.
std::atomic<bool> BrandedEdition{false};

// These null values are constant initialisation, which precedes all dynamic initialisers, so a
// unit that fills the hooks while it starts is not overwritten here.
TCustomCloudItems* (*TCloudItemTreeHooks::NewItems)(TCustomCloudStorage*) = nullptr;
TCustomCloudItem* (*TCloudItemTreeHooks::NewItem)(TCustomCloudStorage*,
                                                  TCustomCloudItems*) = nullptr;
TCustomCloudItem* (*TCloudItemTreeHooks::NewRootItem)(TCustomCloudStorage*) = nullptr;
TCustomCloudItems* (*TCloudItemTreeHooks::FolderItemsOf)(TCustomCloudItem*) = nullptr;
void (*TCloudItemTreeHooks::ClearItems)(TCustomCloudItems*) = nullptr;
void (*TCloudItemTreeHooks::FreeItem)(TCustomCloudItem*) = nullptr;

TCustomCloudStorage::TCustomCloudStorage(TCloudProtocolLink* AOwner,
                                         TCustomCloudStorage* AMainDrive)
    : TGlueCloudStorage(nullptr) {
  // The port stands both in this URL and in FCallBackPort; the two have to be changed together.
  FCallBackURL = u"http://127.0.0.1:8889/";
  FCallBackPort = 8889;
  FOrbProtocol = AOwner;
  FAuthMode = amAuthForm;
  // Defaults for the change feed and the ID handling. A driver's constructor body runs after this
  // one, so what it assigns there wins.
  GetChangesNeedsFolderList = true;
  GetChangesNeedsTwoPasses = true;
  UseIDIndexing = true;
  UseFileIDs = true;
  GetChangesParentsAreIDs = true;
  cMinChangeLenThatIndicatesContent = 120;
  FMainDrive = AMainDrive;
  // Copied once: a later change of the main drive's MaxPages does not reach drives that already
  // exist.
  if (AMainDrive) MaxPages = AMainDrive->MaxPages;
  if (!AMainDrive) {
    // The hook gets a drive whose driver part is not constructed yet; virtual calls made from it
    // would reach this class, not the driver's overrides.
    if (TCloudItemTreeHooks::NewRootItem) FRootItem = TCloudItemTreeHooks::NewRootItem(this);
    FLastChDirOrMkDirFolderCS = new TQVCriticalSection("LastChDirOrMkDirFolderCS");
    FOwnRootItem = true;
  }
}

TCustomCloudStorage::~TCustomCloudStorage() {
  // Set before anything is freed, so that socket events arriving during the teardown return at
  // once from ProcessSocketStatusGUI instead of using the protocol object.
  InDestroy = true;
  if (FOfflineDescriptors) {
    // Each descriptor unregisters itself (and its subtree's) as it goes.
    for (int32_t I = FOfflineDescriptors->Count(); I-- > 0;)
      if (I < FOfflineDescriptors->Count()) delete FOfflineDescriptors->Objects(I);
    delete FOfflineDescriptors;
    FOfflineDescriptors = nullptr;
  }
  if (FHttpServer) {
    InOAuth = false;
    delete FHttpServer;
    FHttpServer = nullptr;
  }
  delete FIDIndex;
  FIDIndex = nullptr;
  delete JSONZipFile;
  JSONZipFile = nullptr;
  delete FFoldersToRescan;
  FFoldersToRescan = nullptr;
  // A change pass that did not end leaves its folder list.
  delete FolderList;
  FolderList = nullptr;
  delete ParentIDList;
  ParentIDList = nullptr;
  delete FLastChDirOrMkDirFolderCS;
  FLastChDirOrMkDirFolderCS = nullptr;
  // Virtual, but a driver's override is no longer reached here, since the driver's part of the
  // object is already destroyed. It also runs after an earlier Disconnect, so closing twice has to
  // be harmless.
  CloseStorageDB();
  CloseKeptHashes();
  // The folder IDs seen in change data, loaded with the cache database.
  delete FolderIDsSeenInJSON;
  FolderIDsSeenInJSON = nullptr;
  // Only the drive that made the root frees it. A later drive of the job has FOwnRootItem false
  // and leaves the shared tree alone.
  if (FOwnRootItem && FRootItem && TCloudItemTreeHooks::FreeItem)
    TCloudItemTreeHooks::FreeItem(FRootItem);
  FRootItem = nullptr;
}

TCustomCloudItems* TCustomCloudStorage::CreateCloudItems() {
  return TCloudItemTreeHooks::NewItems ? TCloudItemTreeHooks::NewItems(this) : nullptr;
}

TCustomCloudItem* TCustomCloudStorage::CreateCloudItem(TCustomCloudItems* ACollection) {
  return TCloudItemTreeHooks::NewItem ? TCloudItemTreeHooks::NewItem(this, ACollection) : nullptr;
}

// A drive's own root comes first, else the main drive's. The result is nullptr when the main drive
// has none, which happens while the hooks are empty, so callers must check it.
TCustomCloudItem* TCustomCloudStorage::GetRootItem() {
  if (FRootItem) return FRootItem;
  return FMainDrive ? FMainDrive->GetRootItem() : nullptr;
}

TCustomCloudItems* TCustomCloudStorage::GetRootItems() {
  if (FRootItem)
    return TCloudItemTreeHooks::FolderItemsOf ? TCloudItemTreeHooks::FolderItemsOf(FRootItem)
                                              : nullptr;
  return FMainDrive ? FMainDrive->GetRootItems() : nullptr;
}

void TCustomCloudStorage::SetSessionData(TSessionData* SessionData) {
  CheckError(SessionData != nullptr, "SessionData = Nil");
  FSessionData = SessionData;
  // All drives of a job must count requests in one object, or each would keep to the limits alone
  // and together they would exceed them. A drive that already has an object keeps it; the pointer
  // is borrowed from the main drive, which must outlive its use.
  if (!FReqStat && SessionData->GDrive && SessionData->GDrive != this)
    FReqStat = SessionData->GDrive->FReqStat;
  cRetryDelay = std::max(cRetryDelay, 500);
}

void TCustomCloudStorage::CheckFTPSettings(const TFTPSettings* FTPSettings) {
  (void)FTPSettings; // the protocol object's own settings count
  if (!cCanAutoReplaceCharacters) return;
  const TFTPSettings* F = FOrbProtocol ? FOrbProtocol->ProtocolFTPSettings() : nullptr;
  // Both bits of the mask must be set: flags of 0x10 or 0x400000 alone leave the replacement off,
  // as does a missing protocol object.
  AutoReplaceCharacters = F && (F->FTPFlags & 0x400010) == 0x400010;
}

void TCustomCloudStorage::LogException(const char16_t* Where, const Exception& E) {
  if (const char16_t* Label = FailureLabel())
    LogCloudLine(UnicodeString(Label) + Where + u":" + CloudExceptionText(E));
}

void TCustomCloudStorage::GiveUpListing(TCustomCloudItems* FolderItems,
                                        const UnicodeString& CompletePath, const Exception& E,
                                        bool RaiseOnException) {
  NotifyLog(u"Gave up reading folder " + CompletePath + u": " + CloudExceptionText(E));
  LogException(u"GetFolderInfo", E);
  EndFailedListing(FolderItems, CompletePath, E, RaiseOnException, false);
}

// Call this only from within a catch block: the bare throw below raises the exception being
// handled, and without one the program would terminate.
void TCustomCloudStorage::EndFailedPostedListing(TCustomCloudItems* FolderItems,
                                                 const UnicodeString& CompletePath,
                                                 const std::exception& E, const AnsiString& Body,
                                                 bool RaiseOnException) {
  if (FolderItems) {
    // The collection records an Exception, so any other std::exception is wrapped with its what()
    // text. This comes before the rethrow, so a cancelled listing is marked as failed too.
    if (const auto* X = dynamic_cast<const Exception*>(&E))
      SetFolderListingError(FolderItems, CompletePath, *X);
    else
      SetFolderListingError(FolderItems, CompletePath, Exception(E.what()));
  }
  if (dynamic_cast<const EQVFTPCanceled*>(&E)) throw;
  const UnicodeString Line = u"Error scanning " + CompletePath + u": " + CloudExceptionText(E);
  NotifyLog(Line);
  LogCloudLine(Line);
  LogCloudLine(u"Post Data is: " + MaskCloudLogText(UTF8DecodeLenient(Body)));
  if (RaiseOnException) throw EInternetError(Line);
}

// Builds the section name, then "_" and the user name if there is one, then "_B" for the branded
// edition. Cache and token keys both start from this, so another format would no longer find what
// was stored under the old one.
UnicodeString TCustomCloudStorage::GetCloudID() {
  UnicodeString ID = RC_INI_PROT_SECTION;
  if (FSessionData && !FSessionData->Username.empty()) ID += u"_" + FSessionData->Username;
  if (BrandedEdition) ID += u"_B";
  return ID;
}

UnicodeString TCustomCloudStorage::CloudCacheID() {
  TCustomCloudStorage* Main = GetMainDrive();
  // A later drive without a server of its own takes the main drive's, so that all drives of the
  // job arrive at the same key.
  const UnicodeString& Server =
      CacheServer.empty() && Main && Main != this ? Main->CacheServer : CacheServer;
  return CloudServerKey(GetCloudID(), Server);
}

void TCustomCloudStorage::AddTokenServers(std::initializer_list<const char16_t*> Keys) {
  for (const char16_t* Key : Keys) {
    const UnicodeString Url = Trim(UTF8DecodeLenient(ReadSettingAnsi(Key, u"Main")));
    if (Url.empty()) continue;
    const UnicodeString O = CloudServerOrigin(Url);
    bool Known = false;
    // Compares whole entries between the "+" signs, not substrings, so an origin that is merely
    // the beginning of a listed one still counts as new. With "A+B" the pieces are 0 to 1 and 2 to
    // 3; then From is 4, past the size of 3, and the loop ends.
    for (size_t From = 0; From <= TokenServer.size() && !Known;) {
      size_t To = TokenServer.find(u'+', From);
      if (To == UnicodeString::npos) To = TokenServer.size();
      Known = TokenServer.compare(From, To - From, O) == 0;
      From = To + 1;
    }
    if (!Known) TokenServer += (TokenServer.empty() ? u"" : u"+") + O;
  }
}

UnicodeString TCustomCloudStorage::CloudTokenID() {
  TCustomCloudStorage* Main = GetMainDrive();
  const UnicodeString& Server =
      TokenServer.empty() && Main && Main != this ? Main->TokenServer : TokenServer;
  return CloudServerKey(GetCloudID(), Server);
}

// The default for services with nothing to look up: it reports one parent, no move and success,
// and resets the optional outputs so that callers never read stale values.
bool TCustomCloudStorage::UpdateFileInfo(TCustomCloudItem* /*ci*/, bool& MultiParent,
                                         bool* PParentChanged, UTF8String* PNewParentID) {
  MultiParent = false;
  if (PParentChanged) *PParentChanged = false;
  if (PNewParentID) PNewParentID->clear();
  return true;
}

void TCustomCloudStorage::AddItemToFolderIDsSeenInJSON(TJSONObject*) {}
void TCustomCloudStorage::ShrinkJSON(AnsiString&) {}

std::atomic<int32_t>* TCustomCloudStorage::GetCurrentActiveUploads() {
  return FSessionData ? &FSessionData->CurrentActiveUploads : nullptr;
}

void TCustomCloudStorage::ClearDrive(bool CreateBaseFolder) {
  if (FMainDrive) {
    FMainDrive->ClearDrive(CreateBaseFolder);
    return;
  }
  // The remembered item pointers lead into the tree about to be freed. This one and the last-used
  // folder below must both be reset, or a later lookup would return a freed item.
  FBaseFolderItem = nullptr;
  if (TCustomCloudItems* Root = GetRootItems())
    if (TCloudItemTreeHooks::ClearItems) TCloudItemTreeHooks::ClearItems(Root);
  delete FIDIndex;
  FIDIndex = nullptr;
  delete ParentIDList;
  ParentIDList = nullptr;
  FLastChDirOrMkDirFolderItem = nullptr;
  FLastChDirOrMkDirFolderPath.clear();
  if (CreateBaseFolder) CreateBaseFolderPathInRootItems();
  ResetCountersAndStatistics();
}

// Needs session data, which is used here without a check. The base folder is created again before
// the listing, since GetFolderInfo fills that folder's collection.
void TCustomCloudStorage::ListFromBaseAfresh(bool Recursive) {
  ClearDrive(true);
  ListedFolderCount = 0;
  GetFolderInfo(GetBaseFolderItems(this), FSessionData->FBaseFolderId,
                u"/" + FSessionData->BaseFolder, Recursive, true, true);
}

void TCustomCloudStorage::ListAndStoreFromCheckpoint(const UnicodeString& BasePath,
                                                     const AnsiString& Checkpoint) {
  ClearDrive(true);
  ClearStorageDB();
  FCurrentCheckpoint.clear();
  // Raises on failure, which skips all the saving below, so a partial tree never gets a
  // checkpoint. Changes made while the listing runs come after Checkpoint and are met again in the
  // next feed.
  GetFolderInfo(GetBaseFolderItems(this), FSessionData->FBaseFolderId, BasePath, true, true, true);
  SaveEntireTreeToDB();
  FCurrentCheckpoint = Checkpoint;
  DBConfigRec.CloudCheckpoint = Checkpoint;
  SaveDBConfigRec();
  CommitStorageDB();
}

void TCustomCloudStorage::RegisterStoredItem(TCustomCloudItem* Item) {
  TCustomCloudStorage* Main = GetMainDrive();
  // The ID index gets the item even when no cache database is open or the item lies elsewhere in
  // the drive.
  AddToIndex(Main, Item);
  if (!Main->StorageDB) return;
  bool Below = false;
  const UnicodeString P = Item->PathWithinTree(GetBaseFolderItem(Main), Below);
  if (!Below && P.empty()) return;
  // A named variable because AddItemToDB takes the path by non-const reference and may alter it.
  UnicodeString Path =
      JoinPathParts(u"/" + (FSessionData ? FSessionData->BaseFolder : u""), P, u"/");
  Main->AddItemToDB(Item, Path, true, false);
}

// The transport reports how far the running request has come; the
// progress handler adds up what it is handed, so it gets what is new since
// the last report. A drive's requests run on several threads, one at a
// time on each: the last report is kept per thread, and forgotten when the
// drive's progress starts again.
namespace {
struct TReportedSoFar {
  const void* Drive = nullptr;
  uint64_t Epoch = 0;
  int64_t Up = 0, Down = 0;
};
thread_local TReportedSoFar tReportedSoFar;
} // namespace

int64_t TCustomCloudStorage::NewProgressBytes(bool Up, int64_t Position) {
  const uint64_t E = FProgressEpoch.load();
  if (tReportedSoFar.Drive != this || tReportedSoFar.Epoch != E) tReportedSoFar = {this, E, 0, 0};
  int64_t& Last = Up ? tReportedSoFar.Up : tReportedSoFar.Down;
  // A position below the last one means a new request has begun, so counting restarts from zero.
  // Positions 1000, 3000 and 500 yield 1000, 2000 and 500.
  if (Position < Last) Last = 0;
  const int64_t New = Position - Last;
  Last = Position;
  return New;
}

void TCustomCloudStorage::DoDownloadProgress(const UnicodeString&, int64_t Position, int64_t) {
  // The one transport takes the bytes so far, the other what is new.
  ProcessSocketStatusGUI(this, HR_ReadCount,
                         IntToStr(FUseWinInet ? Position : NewProgressBytes(false, Position)));
}

void TCustomCloudStorage::DoUploadProgress(const UnicodeString&, int64_t Position, int64_t) {
  ProcessSocketStatusGUI(this, HR_WriteCount,
                         IntToStr(FUseWinInet ? Position : NewProgressBytes(true, Position)));
}

void TCustomCloudStorage::ClearProgress() {
  // Threads cannot reset each other's thread-local record; the new epoch makes each one discard
  // its own at its next report.
  ++FProgressEpoch;
  if (FOrbProtocol) {
    FOrbProtocol->mBytesRead = 0;
    FOrbProtocol->mBytesWritten = 0;
  }
}

bool TCustomCloudStorage::CompareItemName(const UnicodeString& a, const UnicodeString& b) const {
  // A drive marked as incompatible with case-sensitive mode compares by sort order even when that
  // mode is on.
  if (!GetCaseSensitiveMode() || cIncompatibleWithCaseSensitivityMode)
    return CompareNamesSortOrder(a, b) == 0;
  // Names are bytes: a composed and a decomposed spelling are two items, as
  // they are two files on the local side.
  return a == b;
}

namespace {
// "_" GUID "_quorvanta" and the final name's extension: the names uploads
// go through, leftovers of interrupted ones included.
bool IsTempUploadNameWithExtension(const UnicodeString& name) {
  // The offsets add up as 1 for "_", 36 for the GUID and 10 for "_quorvanta", which puts the dot
  // at index 47. The GUID must be in upper case, so lower-case hex digits are refused.
  if (name.size() < 48 || name[0] != u'_' || name[47] != u'.' ||
      name.compare(37, 10, u"_quorvanta") != 0)
    return false;
  for (size_t i = 1; i <= 36; ++i) {
    const char16_t C = name[i];
    const bool Dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (Dash ? C != u'-' : !((C >= u'0' && C <= u'9') || (C >= u'A' && C <= u'F'))) return false;
  }
  return true;
}
} // namespace

bool TCustomCloudStorage::IsTempUploadName(const UnicodeString& name) {
  if (IsTempUploadNameWithExtension(name)) return true;
  // Positions are 1-based as in the names' definition.
  size_t P = name.find(u"_quorvanta");
  if (P != UnicodeString::npos) {
    const size_t Pos = P + 1;
    // The marker must end the name: found at index 37 it gives Pos 38, and the size has to be 47.
    // A name that merely contains it is an ordinary file.
    return Pos > 20 && name.size() == Pos + 9 && name[0] == u'_';
  }
  P = name.find(u"}_$quorvanta");
  if (P == UnicodeString::npos) P = name.find(u"}.$quorvanta");
  if (P == UnicodeString::npos) return false;
  const size_t Pos = P + 1;
  return Pos > 20 && name.size() == Pos + 11 && name[0] == u'{';
}

void TCustomCloudStorage::DefaultSocketStatus(void* Sender, THookSocketReason Reason,
                                              const UnicodeString& Value) {
  ProcessSocketStatusGUI(Sender, Reason, Value);
}

void TCustomCloudStorage::ProcessSocketStatusGUI(void*, THookSocketReason Reason,
                                                 const UnicodeString& Value) {
  if (InDestroy) return;
  // The abort check can raise, so it is left out for close and error events, which report a
  // connection that is already ending. It runs before the test for a protocol object, so drives
  // without one can be stopped too.
  if (Reason != HR_SocketClose && Reason != HR_Error) TCloudHost::RaiseIfAbortingHook(u"SkStat");
  TCloudProtocolLink* P = FOrbProtocol;
  if (!P) return;
  switch (Reason) {
  case HR_SocketClose:
  case HR_Connect:
    P->mBytesRead = 0;
    P->mBytesWritten = 0;
    break;
  case HR_ReadCount: {
    const int64_t N = static_cast<int64_t>(StrToInt64T(Value));
    // One transport reports totals, the other increments, matching what DoDownloadProgress passes
    // on. Two increments of 40000 make 80000, and only the second passes the 65536 threshold and
    // is shown.
    if (FUseWinInet)
      P->mBytesRead = N;
    else
      P->mBytesRead += N;
    if (P->mBytesRead == 0) P->NotifyFTPWorkBegin(0);
    if (P->mBytesRead > 65536) {
      P->NotifyFTPWork(P->mBytesRead + AddToReadProgress, 0, true);
      const int64_t Limit = TCloudHost::ThreadPartialDownloadLimit();
      // The offset counts towards the limit: with an offset of 900000 and a limit of 1000000, the
      // transfer is ended by this exception once 100000 bytes have been read.
      if (Limit > 0 && P->mBytesRead + AddToReadProgress >= Limit)
        throw EQVFTPPartialDownloadComplete(u"Partial Download Complete.");
    }
    break;
  }
  case HR_WriteCount: {
    const int64_t N = static_cast<int64_t>(StrToInt64T(Value));
    if (FUseWinInet)
      P->mBytesWritten = N;
    else
      P->mBytesWritten += N;
    if (P->mBytesWritten == 0) P->NotifyFTPWorkBegin(0);
    if (P->mBytesWritten > 65536) P->NotifyFTPWork(P->mBytesWritten + AddToWriteProgress, 0, true);
    break;
  }
  case HR_Wait:
    P->NotifyFTPStatus(u"Waiting: " + Value, true);
    break;
  default:
    break;
  }
  TCloudHost::HostProcessMessages();
}

void TCustomCloudStorage::NotifyLog(const UnicodeString& s) {
  if (FOrbProtocol) FOrbProtocol->NotifyLog(MaskCloudLogText(s));
}

void TCustomCloudStorage::NotifyTokenTestFailed(const Exception& E) {
  NotifyLog(u"Error Testing Token (probably expired): " + CloudExceptionText(E));
}

void TCustomCloudStorage::Disconnect() {
  CloseStorageDB();
  CloseKeptHashes();
}

void TCustomCloudStorage::OnNotifyUnreadableFolder(const UnicodeString& APath) {
  // The path is the cache database's (base folder included); the rescan's
  // are below the base folder.
  AddFolderToRescan(StripBaseFolder(CacheDBPathToCloud(APath)));
}

void TCustomCloudStorage::CheckPageIndex(int32_t Index, const UnicodeString& Why) const {
  // Index counts from 0, so a MaxPages of 3 allows pages 0, 1 and 2 and raises before page 3.
  if (Index >= MaxPages) throw EInternetError(Why);
}

bool TCustomCloudStorage::ShouldTestTokensBeforeRefreshNow() {
  // Worked out on first use, with 0 meaning not yet set. An interval of 3600 gives 30 minutes; one
  // of 60 would divide to 0 and is raised to 1.
  if (cMinimumTokenRefreshIntervalMinutes == 0)
    cMinimumTokenRefreshIntervalMinutes = std::max(1, cDefaultTokenRefreshInterval / 120);
  if (cCannotRefreshTokens || cShouldTestBeforeRefreshingTokens) return true;
  const TDateTime Last = GetToken_Refresh_TimestampUTC();
  // Date-times count in days, hence 1440 minutes to the day. With a minimum of 30, tokens
  // refreshed 10 minutes ago are tested first, those refreshed 45 minutes ago are not.
  return (NowUTC() - Last) * 1440.0 < cMinimumTokenRefreshIntervalMinutes;
}

#include "OrbGoogleDrive.h"

#include "Classes.h"
#include "SyncProtocolSharedTypes.h"

namespace {

[[noreturn]] void NotBuiltYet(const char* What) {
  throw EQVFTPErrorDoNotRetry(UnicodeString(u"Google Drive: ") + UTF8Decode(What) +
                              u" is not built yet");
}

} // namespace

TOrbGDrive::TOrbGDrive(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive)
    : TAdvGDrive(AOwner, AMainDrive) {
  if (auto* M = dynamic_cast<TOrbGDrive*>(AMainDrive)) {
    TeamDriveID = M->TeamDriveID;
    SetEndpoints(M->APIOrigin(), u"", M->AccountsOrigin());
  }
}

TOrbGDrive::~TOrbGDrive() {
  delete FContainerList;
  FContainerList = nullptr;
}

UnicodeString TOrbGDrive::AccessTokenParam() {
  return u"access_token=" + GetToken_Access();
}

bool TOrbGDrive::TestTokens() {
  NotBuiltYet("TestTokens");
}

bool TOrbGDrive::RefreshAccess(bool Force, bool& NeedToReauthenticate) {
  (void)Force;
  (void)NeedToReauthenticate;
  NotBuiltYet("RefreshAccess");
}

void TOrbGDrive::GetFolderInfo(TCustomCloudItems* FolderItems, const UTF8String& FolderId,
                               const UnicodeString& CompletePath, bool Recursive,
                               bool RaiseOnException, bool WaitUntilAllSubfoldersComplete) {
  (void)FolderItems;
  (void)FolderId;
  (void)CompletePath;
  (void)Recursive;
  (void)RaiseOnException;
  (void)WaitUntilAllSubfoldersComplete;
  NotBuiltYet("GetFolderInfo");
}

void TOrbGDrive::GetDriveInfo(bool& Recursive) {
  (void)Recursive;
  NotBuiltYet("GetDriveInfo");
}

void TOrbGDrive::CheckFTPSettings(const TFTPSettings* FTPSettings) {
  if (FTPSettings) {
    const int32_t F = FTPSettings->FTPFlags;
    EnableDocumentConversion = (F & (1 << 16)) != 0;
    CleanUpDuplicates = (F & (1 << 14)) != 0;
    RenameDuplicateFolders = (F & (1 << 24)) != 0;
    UseLinksForDocs = (F & (1 << 20)) != 0;
  }
  TCustomCloudStorage::CheckFTPSettings(FTPSettings);
}

TCustomCloudItem* TOrbGDrive::CreateItemForJSON(TCustomCloudItems* FolderItems, TJSONObject* jo,
                                                TCustomCloudItem* gotitem,
                                                UnicodeString* AnItemCompletePath,
                                                bool NeedToFindUniqueName) {
  (void)FolderItems;
  (void)jo;
  (void)gotitem;
  (void)AnItemCompletePath;
  (void)NeedToFindUniqueName;
  NotBuiltYet("CreateItemForJSON");
}

TCustomCloudItem* TOrbGDrive::CreateItemFromJSONWithDBHandlingCustom(
    const UnicodeString& CompletePath, TCustomCloudItems* FolderItems, TJSONObject* jo,
    UnicodeString& AnItemCompletePath, const AnsiString& status) {
  (void)CompletePath;
  (void)FolderItems;
  (void)jo;
  (void)AnItemCompletePath;
  (void)status;
  NotBuiltYet("CreateItemFromJSONWithDBHandlingCustom");
}

bool TOrbGDrive::IsAvailableStatus(const AnsiString& status) {
  return status != "deleted";
}

void TOrbGDrive::GetChanges() {
  NotBuiltYet("GetChanges");
}

void TOrbGDrive::AddItemToFolderIDsSeenInJSON(TJSONObject* jvo) {
  (void)jvo;
}

void TOrbGDrive::DetermineChangesStatus(TJSONObject* jo, bool& Reset, bool& isEnd, bool& isLastPart,
                                        bool& SkipThisLine, bool GotFromCache, AnsiString& ANewCP,
                                        int32_t changespartcounter, int32_t linecounter) {
  (void)jo;
  (void)Reset;
  (void)isEnd;
  (void)isLastPart;
  (void)SkipThisLine;
  (void)GotFromCache;
  (void)ANewCP;
  (void)changespartcounter;
  (void)linecounter;
  NotBuiltYet("DetermineChangesStatus");
}

bool TOrbGDrive::GetChangesFromServer(const AnsiString& startChangeId, const UnicodeString& cachefn,
                                      bool& CanRepeat) {
  (void)startChangeId;
  (void)cachefn;
  (void)CanRepeat;
  NotBuiltYet("GetChangesFromServer");
}

UnicodeString TOrbGDrive::GetFirstJSONCacheFileName() {
  NotBuiltYet("GetFirstJSONCacheFileName");
}

UnicodeString TOrbGDrive::GetNextJSONCacheFileName(const UnicodeString& Current) {
  (void)Current;
  NotBuiltYet("GetNextJSONCacheFileName");
}

AnsiString TOrbGDrive::GetNextCheckpointFromJSONFile(const UnicodeString& FileName,
                                                     AnsiString& Contains) {
  (void)FileName;
  (void)Contains;
  NotBuiltYet("GetNextCheckpointFromJSONFile");
}

bool TOrbGDrive::GetChangesPart(int64_t& changespartcounter, int64_t& totchangelen, TStream*& sFile,
                                AnsiString& s, bool& GotFromCache, bool& CanRepeat,
                                UnicodeString& sFileName) {
  (void)changespartcounter;
  (void)totchangelen;
  (void)sFile;
  (void)s;
  (void)GotFromCache;
  (void)CanRepeat;
  (void)sFileName;
  NotBuiltYet("GetChangesPart");
}

bool TOrbGDrive::ShouldWeProcessItemInThisPass(TJSONObject* jvo, AnsiString& status,
                                               int32_t PassNum, TJSONArray*& parents,
                                               UnicodeString& directparentpath) {
  (void)jvo;
  (void)status;
  (void)PassNum;
  (void)parents;
  (void)directparentpath;
  NotBuiltYet("ShouldWeProcessItemInThisPass");
}

TStringList* TOrbGDrive::GetContainerList() {
  NotBuiltYet("GetContainerList");
}

TCustomCloudItem* TOrbGDrive::CreateFolder(TCustomCloudItem* ci, const UnicodeString& FolderName) {
  (void)ci;
  (void)FolderName;
  NotBuiltYet("CreateFolder");
}

void TOrbGDrive::CheckGoogleHTTPResult(int64_t ResultCode, const AnsiString& resdat,
                                       bool shouldBeJSON, const UnicodeString& Where) {
  (void)ResultCode;
  (void)resdat;
  (void)shouldBeJSON;
  (void)Where;
  NotBuiltYet("CheckGoogleHTTPResult");
}

bool TOrbGDrive::LoadTeamDrives() {
  NotBuiltYet("LoadTeamDrives");
}

void TOrbGDrive::EnsureTeamDriveID() {
  NotBuiltYet("EnsureTeamDriveID");
}

UnicodeString TOrbGDrive::FindCreateRemoteFolderId(const UnicodeString& ParentFolderId,
                                                   const UnicodeString& path, AnsiString& resdat,
                                                   bool MaySkipExistingCheck) {
  (void)ParentFolderId;
  (void)path;
  (void)resdat;
  (void)MaySkipExistingCheck;
  NotBuiltYet("FindCreateRemoteFolderId");
}

UnicodeString TOrbGDrive::CreateFolderId(const UnicodeString& ParentFolderId,
                                         const UnicodeString& FolderName, AnsiString& resdat) {
  (void)ParentFolderId;
  (void)FolderName;
  (void)resdat;
  NotBuiltYet("CreateFolderId");
}

TCustomCloudItem* TOrbGDrive::CreateFolderObjectFromJSON(TCustomCloudItem* parent,
                                                         const AnsiString& JSON) {
  (void)parent;
  (void)JSON;
  NotBuiltYet("CreateFolderObjectFromJSON");
}

void TOrbGDrive::GetFolderId() {
  NotBuiltYet("GetFolderId");
}

void TOrbGDrive::GDriveItemAssignFromJsonObject(TCustomCloudItems* FolderItems,
                                                TCustomCloudItem* Item, TJSONObject* jo,
                                                UnicodeString* NameSuffix,
                                                const UnicodeString& AnID, bool MarkFolderRead,
                                                bool& MultiParent, bool& IsTrashed,
                                                bool* PParentChanged, UTF8String* PNewParentID) {
  (void)FolderItems;
  (void)Item;
  (void)jo;
  (void)NameSuffix;
  (void)AnID;
  (void)MarkFolderRead;
  (void)MultiParent;
  (void)IsTrashed;
  (void)PParentChanged;
  (void)PNewParentID;
  NotBuiltYet("GDriveItemAssignFromJsonObject");
}

UnicodeString TOrbGDrive::GetLocalNameForNativeType(const UnicodeString& Name,
                                                    const AnsiString& MimeType) {
  (void)MimeType;
  return Name;
}

bool TOrbGDrive::isMultiParent(TJSONObject* fo) {
  (void)fo;
  return false;
}

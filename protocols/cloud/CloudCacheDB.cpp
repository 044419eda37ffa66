// The cloud cache database: its name and place, opening with the identity
// check, the item <-> record mapping, writing items, folders and the whole
// tree, loading the whole tree, renames and deletes, the folder-ID record,
// commits and the hand-over of one change object to the driver.
#include "CloudCacheDB.h"

#include <zlib.h>

#include <cmath>
#include <random>

#include "BasicsPaths.h"
#include "CloudItems.h"
#include "CloudListing.h"
#include "CloudPaths.h"
#include "CloudStorage.h"
#include "QVAnsiStringUtils.h"
#include "QVAnsiStrings.h"
#include "QVGlobal.h"
#include "QVJSON.h"
#include "QVUtilsFiles.h"
#include "QVUtilsMask.h"
#include "QVUtilsPaths.h"

std::function<std::unique_ptr<TCloudCacheDB>(TCustomCloudStorage*, UnicodeString&,
                                             const UnicodeString&)>
    TCloudCacheDBHooks::Open;
std::function<bool(const UnicodeString&)> TCloudCacheDBHooks::DeleteFile;
std::function<UnicodeString()> TCloudCacheDBHooks::Folder;

namespace {

void CdbThreadLog(const UnicodeString& Line) {
  LogCloudLine(Line);
}
void CdbProfileLog(const UnicodeString& Line) {
  if (ThreadRunLogOpen()) ThreadLogLine(MaskCloudLogText(Line));
}

UnicodeString CdbSlashesToDB(const UnicodeString& P) {
  return CloudPathToCacheDB(P);
}
UnicodeString CdbDBToSlashes(const UnicodeString& P) {
  return CacheDBPathToCloud(P);
}
UnicodeString CdbDBPathOf(const UnicodeString& CompletePath) {
  UnicodeString P = CdbSlashesToDB(CompletePath);
  if (P.empty() || P[0] != u'\\') P.insert(P.begin(), u'\\');
  return P;
}

UnicodeString CdbBaseFolderOf(TCustomCloudStorage* S) {
  TSessionData* SD = S->GetMainDrive()->SessionData();
  return SD ? SD->BaseFolder : UnicodeString();
}
UnicodeString CdbBaseWithSlash(TCustomCloudStorage* S) {
  return JoinPathParts(u"/", CdbBaseFolderOf(S), u"/");
}
// Path (with a leading "/") is the base folder or below it; names are
// bytes, so the test is by bytes and by whole segments.
bool CdbWithinBase(TCustomCloudStorage* S, const UnicodeString& Path) {
  UnicodeString B = StripTrailingSlash(CdbBaseWithSlash(S));
  if (B.empty() || B == u"/") return true;
  if (Path.size() < B.size() || Path.compare(0, B.size(), B) != 0) return false;
  return Path.size() == B.size() || Path[B.size()] == u'/';
}

TStringList* CdbNewFolderIDList() {
  auto* L = new TStringList();
  L->SetCaseSensitive(true);
  L->SetSorted(true);
  L->SetDuplicates(dupIgnore);
  return L;
}

// The identity a file is written for: the form of its record paths ("v2":
// names escaped), account and server, and base folder.
const char* const kCdbFormVersion = "v2";
AnsiString CdbIdentityOf(TCustomCloudStorage* S) {
  TSessionData* SD = S->GetMainDrive()->SessionData();
  AnsiString R = AnsiString(kCdbFormVersion) + "\n" + UTF8Encode(S->CloudCacheID()) + "\n";
  if (SD) R += SD->FBaseFolderId + "\n" + UTF8Encode(SD->BaseFolder);
  return R;
}

UnicodeString CdbSeconds2(double S) {
  char B[32];
  snprintf(B, sizeof(B), "%.2f", S);
  return UTF8DecodeLenient(B);
}

} // namespace

// ---------------------------------------------------------------------------
// Helpers

UnicodeString CloudCacheDBName(const UnicodeString& Name) {
  UnicodeString R;
  R.reserve(Name.size());
  for (const char16_t C : Name)
    if (C == u'%')
      R += u"%25";
    else if (C == u'\\')
      R += u"%5C";
    else
      R += C;
  return R;
}

UnicodeString CloudPathToCacheDB(const UnicodeString& Path) {
  UnicodeString R;
  size_t From = 0;
  for (;;) {
    const size_t To = Path.find(u'/', From);
    R += CloudCacheDBName(Path.substr(From, To == UnicodeString::npos ? To : To - From));
    if (To == UnicodeString::npos) return R;
    R += u'\\';
    From = To + 1;
  }
}

UnicodeString CacheDBPathToCloud(const UnicodeString& DBPath) {
  UnicodeString R;
  R.reserve(DBPath.size());
  for (size_t I = 0; I < DBPath.size(); ++I) {
    const char16_t C = DBPath[I];
    if (C == u'\\') {
      R += u'/';
    } else if (C == u'%' && DBPath.compare(I, 3, u"%25") == 0) {
      R += u'%';
      I += 2;
    } else if (C == u'%' && DBPath.compare(I, 3, u"%5C") == 0) {
      R += u'\\';
      I += 2;
    } else {
      R += C;
    }
  }
  return R;
}

int64_t CloudDateToCacheFileTime(TDateTime D) {
  return static_cast<int64_t>(std::llround((D + 109205.0) * 864000000000.0));
}
TDateTime CacheFileTimeToCloudDate(int64_t FT) {
  return static_cast<double>(FT) / 864000000000.0 - 109205.0;
}

AnsiString CloudDeflateRaw(const AnsiString& Data) {
  z_stream Z{};
  if (deflateInit2(&Z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw Exception(u"Cannot start compression");
  AnsiString Out;
  Out.resize(deflateBound(&Z, static_cast<uLong>(Data.size())) + 16);
  Z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Data.data()));
  Z.avail_in = static_cast<uInt>(Data.size());
  Z.next_out = reinterpret_cast<Bytef*>(Out.data());
  Z.avail_out = static_cast<uInt>(Out.size());
  const int R = deflate(&Z, Z_FINISH);
  Out.resize(Z.total_out);
  deflateEnd(&Z);
  if (R != Z_STREAM_END) throw Exception(u"Compression failed");
  return Out;
}

AnsiString CloudInflateRaw(const AnsiString& Data) {
  z_stream Z{};
  if (inflateInit2(&Z, -15) != Z_OK) throw Exception(u"Cannot start decompression");
  AnsiString Out;
  char Buf[16384];
  Z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Data.data()));
  Z.avail_in = static_cast<uInt>(Data.size());
  int R = Z_OK;
  while (R == Z_OK) {
    Z.next_out = reinterpret_cast<Bytef*>(Buf);
    Z.avail_out = sizeof(Buf);
    R = inflate(&Z, Z_NO_FLUSH);
    Out.append(Buf, sizeof(Buf) - Z.avail_out);
    if (R == Z_OK && Z.avail_in == 0 && Z.avail_out != 0) break;
  }
  inflateEnd(&Z);
  if (R != Z_STREAM_END) throw Exception(u"Damaged compressed data in the cloud cache database");
  return Out;
}

UnicodeString CloudCacheDBBaseName(TCustomCloudStorage* Drive, const UnicodeString& ProtocolName) {
  TSessionData* SD = Drive->GetMainDrive()->SessionData();
  const UnicodeString Key =
      MakeValidFileName(UTF8DecodeLenient(SD ? SD->FBaseFolderId : UTF8String()) + u"[" +
                            Drive->CloudCacheID() + u"]",
                        true);
  return ProtocolName + u"_Cache_" + Key;
}

void CloudItemToCacheRecord(TCustomCloudItem* Item, const UnicodeString& DBPath, bool UseFileIDs,
                            TCloudCacheRecord& Rec) {
  Rec = TCloudCacheRecord();
  Rec.Name = DBPath;
  Rec.FileSize = Item->Size();
  Rec.FileTime = CloudDateToCacheFileTime(Item->ModifiedDate());
  Rec.Flags = Item->ItemType() == ciFolder ? cCacheRecFolderFlags : cCacheRecFileFlags;
  if (UseFileIDs) Rec.OrigNames[0] = Item->FileIDUTF8();
  Rec.OrigNames[1] = Item->md5Checksum();
  const uint32_t F = Item->Flags();
  if (F != 0 && F != cifWrittenToDB) Rec.OrigNames[2] = IntToAnsiStr(static_cast<int32_t>(F));
  if (Item->AdditionalIDs()) Rec.OrigNames[3] = UTF8Encode(Item->AdditionalIDs()->CommaText());
  Rec.OrigNames[4] = UTF8Encode(Item->GetServerSpecificData());
}

// ---------------------------------------------------------------------------
// Opening, closing, emptying

void TCustomCloudStorage::OpenStorageDB(UnicodeString& name, const UnicodeString& CopyFromDBName) {
  if (TCloudCacheDBHooks::Open) StorageDB = TCloudCacheDBHooks::Open(this, name, CopyFromDBName);
  if (!StorageDB) throw EQVFTPError(u"No storage DB.");
  DBConfigRec.CloudCheckpoint = StorageDB->ReadCheckpoint();
  StorageDBFilename = StorageDB->FileName();
  StorageDBDeleted = false;
  CdbProfileLog(u"Using Cloud Cache Database: " + StorageDBFilename + u" (" +
                StorageDB->StatisticsString() + u")");
  CheckStorageDBIdentity();
}

void TCustomCloudStorage::CheckStorageDBIdentity() {
  if (!StorageDB) return;
  AnsiString Stored;
  const bool Has = StorageDB->GetBinary(cIdentityRecordID, Stored);
  const AnsiString Mine = CdbIdentityOf(this);
  if (Has && Stored == Mine) return;
  // Another account's or base folder's file (or one without identity, or
  // damaged) is never trusted: it starts empty.
  if (Has || !DBConfigRec.CloudCheckpoint.empty()) {
    const bool OtherForm = Has && Stored.compare(0, 3, AnsiString(kCdbFormVersion) + "\n") != 0;
    CdbProfileLog(u"The Cloud Cache Database " + StorageDBFilename +
                  (OtherForm ? u" holds its paths in an older form; it is rebuilt."
                             : u" was written for another account or base folder; it is rebuilt."));
    StorageDB->DeleteAllEntries();
  }
  DBConfigRec.CloudCheckpoint.clear();
  StorageDB->WriteCheckpoint(AnsiString());
  StorageDB->PutBinary(cIdentityRecordID, u"\\.CloudCacheIdentity", Mine);
  StorageDB->CommitNow();
}

void TCustomCloudStorage::ForgetDamagedStorageDB(const UnicodeString& Why) {
  CdbProfileLog(u"The Cloud Cache Database " + StorageDBFilename + u" cannot be read (" + Why +
                u"); it is rebuilt from the cloud server.");
  ClearDrive(true);
  FCurrentCheckpoint.clear();
  DBConfigRec.CloudCheckpoint.clear();
  if (FolderIDsSeenInJSON) FolderIDsSeenInJSON->Clear();
  ClearStorageDB();
  SaveDBConfigRec();
}

void TCustomCloudStorage::CloseStorageDB() {
  if (!StorageDB) return;
  std::unique_ptr<TCloudCacheDB> Db = std::move(StorageDB);
  try {
    Db->Close();
  } catch (const Exception& E) {
    CdbProfileLog(u"Exception closing the Cloud Cache DB: " + E.Message() + u" (" + E.ClassName() +
                  u")");
  } catch (const std::exception& E) {
    CdbProfileLog(u"Exception closing the Cloud Cache DB: " + UTF8DecodeLenient(E.what()) +
                  u" (Exception)");
  }
}

void TCustomCloudStorage::ClearStorageDB() {
  if (!StorageDB) return;
  StorageDB->DeleteAllEntries();
  // The emptied file stays this account's.
  StorageDB->PutBinary(cIdentityRecordID, u"\\.CloudCacheIdentity", CdbIdentityOf(this));
}

void TCustomCloudStorage::DeleteStorageDB() {
  TCustomCloudStorage* D = FSessionData && FSessionData->GDrive ? FSessionData->GDrive : this;
  if (D->StorageDBDeleted || D->StorageDBFilename.empty()) return;
  const UnicodeString F = D->StorageDBFilename;
  D->CloseStorageDB();
  if (TCloudCacheDBHooks::DeleteFile) TCloudCacheDBHooks::DeleteFile(F);
  D->StorageDBDeleted = true;
}

void TCustomCloudStorage::SaveDBConfigRec() {
  if (!StorageDB) return;
  StorageDB->WriteCheckpoint(DBConfigRec.CloudCheckpoint);
  StorageDB->CommitNow();
}

void TCustomCloudStorage::CommitStorageDB() {
  if (StorageDB) StorageDB->Commit();
}

void TCustomCloudStorage::EnsureStorageDBAndLoadItems(
    const UnicodeString& ProtocolName, const UnicodeString& ADBVersion, bool CanSkipPreviousChanges,
    const UnicodeString& DBCleanUpProtocolNameMask, const UnicodeString& CopyFromOlderDBame) {
  if (!StorageDB) {
    const UnicodeString Base = CloudCacheDBBaseName(this, ProtocolName);
    const UnicodeString Folder = TCloudCacheDBHooks::Folder ? TCloudCacheDBHooks::Folder() : u"";
    if (!ADBVersion.empty() && !Folder.empty()) {
      UnicodeString Pattern = Base;
      if (!DBCleanUpProtocolNameMask.empty())
        ReplaceTextKeepCase(Pattern, ProtocolName + u"_", DBCleanUpProtocolNameMask, false, false);
      const UnicodeString Dir = StripTrailingSlash(Folder) + u"/";
      const TDateTime Limit = NowUTC();
      for (const char16_t* Ext : {u".syncfdb", u".syncfdbcs"}) {
        DeleteFilesOlderThan(Dir + Pattern + Ext, Limit);
        for (const char16_t* V : {u"v2", u"v3", u"v4"})
          if (ADBVersion > UnicodeString(V)) DeleteFilesOlderThan(Dir + Pattern + V + Ext, Limit);
      }
    }
    UnicodeString Name = Base + ADBVersion;
    UnicodeString CopyFrom;
    if (!CopyFromOlderDBame.empty())
      CopyFrom = CopyFromOlderDBame + Base.substr(ProtocolName.size()) + ADBVersion;
    OpenStorageDB(Name, CopyFrom);
    FCurrentCheckpoint = DBConfigRec.CloudCheckpoint;
    try {
      LoadFolderIDsSeenInJSONFromDB();
    } catch (const EQVFTPCanceled&) {
      throw;
    } catch (const Exception& E) {
      ForgetDamagedStorageDB(E.Message());
    }
  }
  TCustomCloudItems* BaseItems = GetBaseFolderItems(this);
  if (!BaseItems || BaseItems->Count() > 0) return;
  TSessionData* SD = GetMainDrive()->SessionData();
  const UTF8String BaseID = SD ? SD->FBaseFolderId : UTF8String();
  if (!FCurrentCheckpoint.empty()) {
    CdbProfileLog(u"Loading tree from database.");
    bool Loaded = false;
    try {
      Loaded = LoadEntireTreeFromDB();
    } catch (const EQVFTPCanceled&) {
      throw;
    } catch (const Exception& E) {
      ForgetDamagedStorageDB(E.Message());
    }
    if (FCurrentCheckpoint.empty()) {
      // Damaged: the tree is listed from the service as for a new file.
    } else if (!Loaded) {
      BaseItems = GetBaseFolderItems(this);
      if (BaseItems) GetFolderInfo(BaseItems, BaseID, CdbBaseFolderOf(this), false, true, false);
      if (!BaseItems || BaseItems->Count() == 0) {
        CdbProfileLog(u"Base folder is currently empty on the cloud storage.");
      } else {
        FCurrentCheckpoint.clear();
        ClearDrive(true);
        if (FolderIDsSeenInJSON) FolderIDsSeenInJSON->Clear();
        CdbProfileLog(u"Unable to load entries from database, requesting full drive list from the "
                      u"cloud server.");
      }
    }
  }
  if (FCurrentCheckpoint.empty() && CanSkipPreviousChanges && !NeedInitialFullFolderScan) {
    BaseItems = GetBaseFolderItems(this);
    if (!BaseItems) return;
    GetFolderInfo(BaseItems, BaseID, u"/" + CdbBaseFolderOf(this), false, true, false);
    bool AnyFolder = false;
    for (int32_t i = 0; i < BaseItems->Count() && !AnyFolder; ++i)
      AnyFolder = BaseItems->Items(i)->ItemType() == ciFolder;
    if (AnyFolder) {
      ClearDrive(true);
      CdbProfileLog(
          u"Base folder contains subfolders, so we will process all changes since day 1.");
    } else {
      SkipPreviousChanges = true;
      CreateNewDatabaseAfterProcessing = true;
      CdbProfileLog(u"Base folder does not contain sub folders, so we don't process all changes "
                    u"since day 1.");
    }
  }
}

// ---------------------------------------------------------------------------
// Writing

void TCustomCloudStorage::AddItemToDB(TCustomCloudItem* item, UnicodeString& CompletePath,
                                      bool AlreadyExists, bool RaiseIfDuplicateFolder,
                                      bool* PNoLongerExists, bool* PParentChanged) {
  (void)AlreadyExists, (void)RaiseIfDuplicateFolder;
  if (PNoLongerExists) *PNoLongerExists = false;
  if (PParentChanged) *PParentChanged = false;
  if (!StorageDB) return;
  if (item->FileNameUTF8().empty()) throw EQVFTPError(u"FileName empty in AddItemToDB");
  const UnicodeString Path = ResolveDotDotSegments(EnsureLeadingSlash(CompletePath), u'/', false);
  CdbThreadLog(u"AddItemToDB: " + CompletePath);
  if (!CdbWithinBase(this, Path)) {
    CdbThreadLog(u"Not adding item to DB because it's not witin the base folder: " + Path);
    return;
  }
  UnicodeString DBPath = CdbSlashesToDB(Path);
  if (UseFileIDs && item->FileIDUTF8().empty()) {
    CdbThreadLog(u"Saving item without ID: " + DBPath);
    CdbProfileLog(u"Saving item without ID: " + DBPath);
  }
  TCloudCacheRecord Rec;
  CloudItemToCacheRecord(item, DBPath, UseFileIDs, Rec);
  try {
    for (int32_t Round = 0;; ++Round) {
      CdbThreadLog(u"AddItemToDB checking DB for " + DBPath);
      UnicodeString Look = DBPath;
      int64_t Num = StorageDB->FindRecord(Look);
      if (Num <= 0) {
        CdbThreadLog(u"Not found yet in DB: " + Rec.Name + u" / " + DBPath + u", exrecnum=" +
                     IntToStr(Num));
        CdbThreadLog(u"Adding to DB: " + Rec.Name + u" / " + DBPath);
        StorageDB->AddRecord(DBPath, Rec);
        break;
      }
      bool Recheck = false;
      try {
        if (cCanHaveDuplicateFolders && UseFileIDs) {
          bool Gone = false;
          MakeSurePathCanBeUsedForID(CompletePath, DBPath, item, Num, Recheck, &Gone,
                                     PParentChanged, RaiseIfDuplicateFolder, nullptr);
          if (Gone) {
            // The service no longer has the item: nothing of it is written.
            if (PNoLongerExists) *PNoLongerExists = true;
            if (Num > 0) StorageDB->UnlockListUsage(Num, u"Cloud.AddItemToDB");
            return;
          }
          if (Recheck) Rec.Name = DBPath;
        }
        CdbThreadLog(u"Updating in DB: " + Rec.Name + u" / " + DBPath);
        if (!Recheck && Num > 0) StorageDB->UpdateRecord(DBPath, Num, Rec);
      } catch (...) {
        if (Num > 0) StorageDB->UnlockListUsage(Num, u"Cloud.AddItemToDB");
        throw;
      }
      if (Num > 0) StorageDB->UnlockListUsage(Num, u"Cloud.AddItemToDB");
      if (!Recheck) break;
      // A bounded number of repairs: a path that keeps moving is an error.
      if (Round >= 100) throw EQVFTPError(u"Path keeps changing in AddItemToDB: " + DBPath);
      CdbThreadLog(u"AddItemToDB going back to check folder");
    }
  } catch (const Exception& E) {
    CdbProfileLog(u"Error adding \"" + Rec.Name + u" / " + CompletePath + u"\" do DB: " +
                  E.Message());
    throw;
  }
  item->SetFlags(item->Flags() | cifWrittenToDB);
}

void TCustomCloudStorage::AddFolderToDB(TCustomCloudItems* items, const UnicodeString& CompletePath,
                                        bool Recursive, bool MightExist,
                                        bool RaiseIfDuplicateFolder) {
  if (!items) return;
  int32_t i = 0;
  while (i < items->Count()) {
    ++AddFolderToDBCounter;
    if (AddFolderToDBCounter % 1000 == 0) {
      if (FOrbProtocol)
        FOrbProtocol->NotifyFTPStatus(
            u"Writing Items to Cache Database: " + IntToStr(AddFolderToDBCounter), false);
      TCloudHost::RaiseIfAbortingHook(u"AddFolderToDB");
      if (AddFolderToDBCounter % 100000 == 0)
        if (TCustomCloudItems* B = GetBaseFolderItems(this)) B->SaveMemory(false, true, 0, 0, 0);
    }
    TCustomCloudItem* item = items->Items(i);
    UnicodeString Path = JoinPathParts(CompletePath, item->GetFileName(), u"/");
    bool NoLonger = false, ParentChanged = false;
    AddItemToDB(item, Path, MightExist, RaiseIfDuplicateFolder, &NoLonger, &ParentChanged);
    if (NoLonger) {
      items->Delete(i);
      continue;
    }
    if (Recursive && item->ItemType() == ciFolder && item->Folder())
      AddFolderToDB(item->Folder(), Path, Recursive, MightExist, RaiseIfDuplicateFolder);
    if (!ParentChanged) ++i;
  }
}

void TCustomCloudStorage::SaveEntireTreeToDB() {
  TCloudHost::RaiseIfAbortingHook(u"SaveEntireTreeToDB");
  try {
    ClearStorageDB();
    // Until the caller stores the checkpoint again, the file holds none: a
    // run ended half way through leaves a file that is never trusted.
    if (StorageDB) {
      StorageDB->WriteCheckpoint(AnsiString());
      StorageDB->CommitNow();
    }
    ConsoleMessage(u"Writing items to cloud cache database");
    AddFolderToDBCounter = 0;
    AddFolderToDB(GetBaseFolderItems(this), CdbBaseFolderOf(this), true, false, true);
    MarkFoldersWithNamesPassedOverInDB();
  } catch (const EQVFTPCanceled&) {
    throw;
  } catch (const Exception& E) {
    CdbProfileLog(u"Error saving cloud items to DB: " + E.Message());
    CdbThreadLog(u"Error saving cloud items to DB: " + E.Message());
    DeleteStorageDB();
  }
}

// ---------------------------------------------------------------------------
// Loading

bool TCustomCloudStorage::LoadEntireTreeFromDB() {
  ResetCountersAndStatistics();
  delete FFoldersToRescan;
  FFoldersToRescan = nullptr;
  if (!StorageDB) return false;
  int32_t itemsWithID = 0;
  const uint64_t T0 = GetTickCount64();
  auto OnUnreadable = [this](const UnicodeString& P) { OnNotifyUnreadableFolder(P); };
  int64_t Handle = StorageDB->GotoFirst();
  if (Handle < 1) {
    ConsoleMessage(u"Completed reading items from cloud cache database");
    return false;
  }
  ConsoleMessage(u"Reading items from cloud cache database");
  struct TSwitches {
    TCustomCloudStorage* S;
    bool A, B;
    explicit TSwitches(TCustomCloudStorage* AS)
        : S(AS), A(UseNameIndexForLookup), B(NameIndexMissMeansAbsent) {
      UseNameIndexForLookup = NameIndexMissMeansAbsent = true;
      S->FLoadingDB = true;
    }
    ~TSwitches() {
      UseNameIndexForLookup = A;
      NameIndexMissMeansAbsent = B;
      S->FLoadingDB = false;
    }
  };
  const UnicodeString BaseFolder = StripTrailingSlash(StripLeadingSlash(CdbBaseFolderOf(this)));
  const UnicodeString BaseRel = BaseFolder.empty() ? UnicodeString() : u"/" + BaseFolder;
  // The base folder as CdbWithinBase takes it, once for all records.
  const UnicodeString WithinB = StripTrailingSlash(CdbBaseWithSlash(this));
  auto Within = [&WithinB](const UnicodeString& P) {
    if (WithinB.empty() || WithinB == u"/") return true;
    if (P.size() < WithinB.size() || P.compare(0, WithinB.size(), WithinB) != 0) return false;
    return P.size() == WithinB.size() || P[WithinB.size()] == u'/';
  };
  TSessionData* SD = GetMainDrive()->SessionData();
  int64_t n = 0;
  bool invalidFolderTime = false;
  UnicodeString CachedParentPath = u"\x01";
  TCustomCloudItem* CachedParent = nullptr;
  UTF8String PrevID;
  UnicodeString PrevName;
  {
    TSwitches Sw(this);
    bool More = true;
    try {
      while (More) {
        TCloudCacheRecord Rec;
        if (!StorageDB->ReadRecord(Handle, Rec)) {
          More = StorageDB->AdvanceToNextFile(Handle, OnUnreadable);
          continue;
        }
        ++n;
        if (n % 1000 == 0) {
          if (FOrbProtocol)
            FOrbProtocol->NotifyFTPStatus(u"Loading Items From Cache: " + IntToStr(n), false);
          TCloudHost::RaiseIfAbortingHook(u"LoadCloudDB");
        }
        // Subtrees not in use go offline now and then, so that memory stays
        // bounded; the parent found last may be among them.
        if ((n <= 1000000 && n % 100000 == 0) || (n > 1000000 && n % 500000 == 0)) {
          if (TCustomCloudItems* B = GetBaseFolderItems(this)) B->SaveMemory(false, true, 0, 0, 0);
          CachedParentPath = u"\x01";
          CachedParent = nullptr;
        }
        UnicodeString Name = CdbDBToSlashes(Rec.Name);
        // Records outside the base folder, and its own record, are passed.
        bool Skip = !Within(Name.empty() || Name[0] != u'/' ? u"/" + Name : Name);
        if (!Skip && !BaseRel.empty()) Name = Name.substr(BaseRel.size());
        if (!Name.empty() && Name[0] != u'/') Name.insert(Name.begin(), u'/');
        if (!Skip && (Name.empty() || Name == u"/")) Skip = true;
        if (Skip) {
          More = StorageDB->AdvanceToNextFile(Handle, OnUnreadable);
          continue;
        }
        const UnicodeString ParentPath = StripTrailingSlash(ExtractURLPath(Name));
        TCustomCloudItems* Coll = GetBaseFolderItems(this);
        if (ParentPath != CachedParentPath) {
          CachedParent = nullptr;
          if (!ParentPath.empty() && ParentPath != u"/") {
            TCustomCloudItems* C = GetBaseFolderItems(this);
            CachedParent = FindItemInCollection(this, C, SD ? SD->FBaseFolderId : UTF8String(),
                                                ParentPath, UnicodeString(), ciFolder, true, true,
                                                false, UTF8String(), true, false);
            if (!CachedParent) {
              CdbProfileLog(u"No parent found in DB for " + Name);
              ClearDrive(true);
              ConsoleMessage(u"Completed reading items from cloud cache database");
              return false;
            }
            if (!CachedParent->Folder()) {
              CachedParent->AllocateFolder(this);
              CachedParent->Folder()->SetFolderRead(true);
            }
          }
          CachedParentPath = ParentPath;
        }
        if (CachedParent) Coll = CachedParent->Folder();
        if (!Coll) {
          ClearDrive(true);
          return false;
        }
        // A folder item made on the way for an earlier record is this one.
        const UnicodeString LeafName =
            StripLeadingSlash(StripTrailingSlash(ExtractAfterLastSlash(Name)));
        const bool IsFolder = (Rec.Flags & cCacheRecFolderBit) != 0;
        TCustomCloudItem* it = nullptr;
        if (IsFolder) {
          const UTF8String LeafUTF8 = Native(LeafName);
          TCriticalSectionLock L(Coll->LocalCS());
          for (TCustomCloudItem* c : Coll->List()) {
            // The ID first: it is cheaper to test than the name (views, no
            // copies: a folder of many items is searched once per folder).
            if (c->ItemType() == ciFolder && c->IDView().empty() && c->NameView() == LeafUTF8) {
              it = c;
              break;
            }
          }
        }
        if (!it) it = Coll->Add();
        if (!CachedParent) Coll->SetFolderRead(true);
        it->SetFileName(LeafName);
        it->SetSize(Rec.FileSize);
        it->SetModifiedDate(CacheFileTimeToCloudDate(Rec.FileTime));
        it->SetItemType(IsFolder ? ciFolder : ciFile);
        bool Rejected = false;
        if (IsFolder) {
          if (!IsValidFileTime(Rec.FileTime)) invalidFolderTime = true;
          if (StorageDB->PathTooLongForDB(Rec.Name)) {
            if (!it->Folder()) it->AllocateFolder(this);
            AddFolderToRescan(Name);
            it->Folder()->SetFolderListingErrorMsg(u"Path Too Long for DB");
          }
        }
        if (UseFileIDs) {
          const UTF8String ID = Rec.OrigNames[0];
          it->SetFileIDUTF8(ID);
          if (!ID.empty() && ID == PrevID) {
            CdbProfileLog(u"*** DB contains duplicate ID: " + UTF8DecodeLenient(ID) + u", names: " +
                          Name + u" vs " + PrevName + u" - this folder will be re-scanned.");
            Rejected = true;
            CreateNewDatabaseAfterProcessing = true;
          }
          PrevID = ID;
          if (!ID.empty()) ++itemsWithID;
          if (ID.empty()) Rejected = true;
        }
        it->Setmd5Checksum(Rec.OrigNames[1]);
        {
          char* End = nullptr;
          const long V =
              Rec.OrigNames[2].empty() ? 0 : std::strtol(Rec.OrigNames[2].c_str(), &End, 10);
          const uint32_t F = (End && *End == 0) ? static_cast<uint32_t>(V) : 0;
          it->SetFlags(it->Flags() | F | cifWrittenToDB);
        }
        if (!Rec.OrigNames[3].empty()) {
          it->MakeAdditionalIDs();
          it->AdditionalIDs()->SetCommaText(UTF8DecodeLenient(Rec.OrigNames[3]));
        }
        // (A new item has none: an empty text changes nothing.)
        if (!Rec.OrigNames[4].empty())
          it->SetServerSpecificData(UTF8DecodeLenient(Rec.OrigNames[4]));
        if (Rejected) {
          AddFolderToRescan(ParentPath.empty() ? u"/" : ParentPath);
          if (IsFolder) AddFolderToRescan(Name);
          Coll->Delete(Coll->IndexOfItem(it));
        } else if (UseIDIndexing && !it->IDView().empty()) {
          AddToIndex(GetMainDrive(), it);
        }
        // The next record's duplicate message names this one.
        if (UseFileIDs) PrevName.swap(Name);
        More = StorageDB->AdvanceToNextFile(Handle, OnUnreadable);
      }
    } catch (...) {
      StorageDB->UnlockListUsage(Handle, u"Cloud.LoadDB2");
      throw;
    }
  }
  CdbProfileLog(u"");
  CdbProfileLog(u"Loading items from database took " +
                CdbSeconds2(static_cast<double>(GetTickCount64() - T0) / 1000.0) + u" seconds");
  CdbProfileLog(u"Total Item Count Within Base Folder: " +
                IntToStr(FTotalItemCountWithinBaseFolder) + u", Items With ID: " +
                IntToStr(itemsWithID) + u", Offline Item Count: " + IntToStr(FTotalOfflineCount));
  CdbProfileLog(u"");
  bool Result = true;
  if (UseFileIDs) {
    TCustomCloudItems* B = GetBaseFolderItems(this);
    Result = FTotalItemCountWithinBaseFolder + FTotalOfflineCount == itemsWithID ||
             (B && B->AllItemsHaveAnID());
  }
  if (n == 0) Result = false;
  if (FFoldersToRescan && FFoldersToRescan->Count() > 0) Result = true;
  if (!Result) {
    CdbThreadLog(u"ERROR: not All Items Have An ID.");
    CdbProfileLog(u"Not All Items in DB Have An ID.");
    ClearDrive(true);
    ClearStorageDB();
  }
  if (Result && invalidFolderTime) RepairFolderTimes(GetMainDrive()->GetRootItem());
  ConsoleMessage(u"Completed reading items from cloud cache database");
  return Result;
}

// ---------------------------------------------------------------------------
// Deleting, renaming, readability

void TCustomCloudStorage::DeleteItemFromDB(const UnicodeString& CompletePath,
                                           bool DeleteFolderContentsSeparately) {
  if (!StorageDB || CompletePath.empty()) return;
  const UnicodeString P = CdbDBPathOf(CompletePath);
  CdbThreadLog(u"Deleting from DB: " + P);
  StorageDB->DeleteRecord(P);
  if (DeleteFolderContentsSeparately) StorageDB->DeleteFolderContents(P, true);
}

void TCustomCloudStorage::ClearFolderInDB(const UnicodeString& CompletePath) {
  if (!StorageDB || CompletePath.empty()) return;
  const UnicodeString P = CdbDBPathOf(CompletePath);
  CdbThreadLog(u"Clearing folder in DB: " + P);
  StorageDB->DeleteFolderContents(P, false);
}

void TCustomCloudStorage::MarkFolderReadabilityInDB(const UnicodeString& CompletePath,
                                                    const UnicodeString& Reason, bool Readable) {
  if (!StorageDB) return;
  const UnicodeString P = ResolveDotDotSegments(EnsureLeadingSlash(CompletePath), u'/', false);
  if (!CdbWithinBase(this, P)) return;
  StorageDB->MarkFolderReadability(CdbSlashesToDB(P), Reason, Readable);
}

bool TCustomCloudStorage::RenameEntryInDB(TCustomCloudItem* Item, UnicodeString FromPath,
                                          UnicodeString ToPath, bool isFolder,
                                          TStringList* RecursionList) {
  if (!StorageDB) return false;
  TCloudHost::RaiseIfAbortingHook(u"RenameEntryInDB");
  FromPath = ResolveDotDotSegments(FromPath, u'/', false);
  ToPath = ResolveDotDotSegments(ToPath, u'/', false);
  const UnicodeString ID = Item ? Item->GetFileID() : UnicodeString();
  CdbThreadLog(u"RenameEntryInDB: " + FromPath + u" --> " + ToPath + u", isFolder=" +
               (isFolder ? u"TRUE" : u"FALSE") + u", ID=" + ID);
  if (FromPath.empty()) throw EQVFTPError(u"FromPath empty in RenameEntryInDB");
  if (ToPath.empty()) throw EQVFTPError(u"ToPath empty in RenameEntryInDB");
  FromPath = EnsureLeadingSlash(FromPath);
  ToPath = EnsureLeadingSlash(ToPath);
  if (!CdbWithinBase(this, FromPath)) {
    CdbThreadLog(u"RenameEntryInDB: " + FromPath + u" is not in " + CdbBaseFolderOf(this));
    return false;
  }
  if (!CdbWithinBase(this, ToPath)) {
    CdbThreadLog(u"RenameEntryInDB: " + ToPath + u" is not in " + CdbBaseFolderOf(this) +
                 u" therefore just deleting " + FromPath);
    DeleteItemFromDB(FromPath, false);
    return false;
  }
  UnicodeString FromDB = CdbSlashesToDB(FromPath), ToDB = CdbSlashesToDB(ToPath);
  // The recursion list guards against repairs that come back to a path
  // being renamed.
  const int32_t Idx = RecursionList ? RecursionList->IndexOf(FromPath) : -1;
  if (Idx < 0) {
    std::unique_ptr<TStringList> Own;
    TStringList* L = RecursionList;
    if (!L) {
      Own = std::make_unique<TStringList>();
      Own->SetCaseSensitive(false);
      L = Own.get();
    }
    const int32_t At = L->Add(FromPath);
    int64_t RecNum = 0;
    bool Recheck = false;
    MakeSurePathCanBeUsedForID(ToPath, ToDB, Item, RecNum, Recheck, nullptr, nullptr, true, L);
    if (At < L->Count() && L->Strings(At) != FromPath) {
      FromPath = L->Strings(At);
      FromDB = CdbSlashesToDB(FromPath);
    }
  } else {
    static thread_local std::mt19937 Random{std::random_device{}()};
    for (int32_t Tries = 0;; ++Tries) {
      const UnicodeString Suffix = IntToStr(std::uniform_int_distribution<int>(0, 999)(Random));
      ToDB += Suffix;
      ToPath += Suffix;
      UnicodeString Probe = ToDB;
      const int64_t N = StorageDB->FindRecord(Probe);
      if (N > 0) StorageDB->UnlockListUsage(N, u"Cloud.RenameEntryInDB");
      if (N <= 0) break;
      if (Tries >= 1000) throw EQVFTPError(u"No free name for " + ToPath + u" in RenameEntryInDB");
    }
    RecursionList->SetStrings(Idx, ToPath);
  }
  CdbThreadLog(u"Renaming in DB: " + FromDB + u" to " + ToDB + u", ID=" + ID);
  return StorageDB->RenameEntryInDatabase(FromDB, ToDB, isFolder);
}

void TCustomCloudStorage::RemoveIdFromTreeAndDB(const UnicodeString& FileId) {
  TCustomCloudItems* B = GetBaseFolderItems(this);
  if (!B) return;
  UnicodeString Rel;
  TCustomCloudItem* it = B->FindItemByID(UTF8Encode(FileId), Rel, false);
  if (!it) return;
  if (!CreateNewDatabaseAfterProcessing) {
    TCustomCloudStorage* D = FSessionData && FSessionData->GDrive ? FSessionData->GDrive : this;
    D->DeleteItemFromDB(
        ResolveDotDotSegments(JoinPathParts(CdbBaseFolderOf(this), Rel, u"/"), u'/', false), false);
  }
  FreeItemOrAtLeastRemoveIDFromIt(it, FileId);
}

void TCustomCloudStorage::RemovePathNameFromTreeAndDB(const UnicodeString& PathName) {
  TCustomCloudItems* B = GetBaseFolderItems(this);
  if (B) {
    TCustomCloudItem* it =
        FindItemInCollection(this, B, UTF8String(), PathName, UnicodeString(), ciUnknown, true,
                             false, false, UTF8String(), true, false);
    if (it) {
      RemoveFromIndex(GetMainDrive(), it->FileIDUTF8());
      FreeCloudItemLocked(it);
    }
  }
  if (!CreateNewDatabaseAfterProcessing) {
    TCustomCloudStorage* D = FSessionData && FSessionData->GDrive ? FSessionData->GDrive : this;
    D->DeleteItemFromDB(
        ResolveDotDotSegments(JoinPathParts(CdbBaseFolderOf(this), PathName, u"/"), u'/', false),
        false);
  }
}

// ---------------------------------------------------------------------------
// Folder IDs seen in change data

void TCustomCloudStorage::SaveFolderIDsSeenInJSONToDB() {
  if (!StorageDB || !FolderIDsSeenInJSON) return;
  StorageDB->PutBinary(cFolderIDsRecordID, u"\\.FolderIDsSeenInJSONToDB",
                       CloudDeflateRaw(UTF8Encode(FolderIDsSeenInJSON->CommaText())));
}

void TCustomCloudStorage::LoadFolderIDsSeenInJSONFromDB() {
  if (!StorageDB) return;
  if (!FolderIDsSeenInJSON) FolderIDsSeenInJSON = CdbNewFolderIDList();
  AnsiString Data;
  if (StorageDB->GetBinary(cFolderIDsRecordID, Data) && !Data.empty())
    FolderIDsSeenInJSON->SetCommaText(UTF8DecodeLenient(CloudInflateRaw(Data)));
  else
    FolderIDsSeenInJSON->Clear();
}

// ---------------------------------------------------------------------------
// One change object

bool TCustomCloudStorage::AddItemFromChanges(TJSONValue* jv, const AnsiString& status,
                                             const UnicodeString& thisparent) {
  TCloudHost::RaiseIfAbortingHook(u"AddItemFromChanges");
  AnsiString Status = status;
  TSessionData* SD = GetMainDrive()->SessionData();
  const UnicodeString BaseFolder = CdbBaseFolderOf(this);
  UnicodeString ParentPath;
  TCustomCloudItems* Coll = nullptr;
  const bool IsBase = GetChangesParentsAreIDs
                          ? (SD && UTF8Encode(thisparent) == SD->FBaseFolderId)
                          : EnsureLeadingSlash(thisparent) == EnsureLeadingSlash(BaseFolder);
  if (IsBase) {
    Coll = GetBaseFolderItems(this);
    ParentPath = JoinPathParts(u"/", BaseFolder, u"/");
    if (!Coll) throw EQVFTPError(u"BaseFolderItems = nil");
    CdbThreadLog(u"");
    CdbThreadLog(u"Processing " + UTF8DecodeLenient(Status) + u" item with parent " + thisparent +
                 u" which is = SessionData.BaseFolder");
  } else if (!thisparent.empty()) {
    TCustomCloudItem* Parent = nullptr;
    if (GetChangesParentsAreIDs) {
      // The folder list's parent lookup belongs to the change-feed pass;
      // here the tree's ID index answers.
      TCustomCloudItems* B = GetBaseFolderItems(this);
      UnicodeString Rel;
      if (B) Parent = B->FindItemByID(UTF8Encode(thisparent), Rel, true);
      ParentPath = Parent ? Parent->FullPathWithBaseFolder() : UnicodeString();
    } else {
      const UnicodeString Prefix = StripTrailingSlash(u"/" + StripLeadingSlash(BaseFolder));
      if (CdbWithinBase(this, EnsureLeadingSlash(thisparent))) {
        UnicodeString Rest =
            EnsureLeadingSlash(thisparent).substr(Prefix == u"/" ? 0 : Prefix.size());
        if (Rest.empty() || Rest == u"/") {
          Parent = GetBaseFolderItem(this);
        } else {
          TCustomCloudItems* B = GetBaseFolderItems(this);
          if (B)
            Parent =
                FindItemInCollection(this, B, UTF8String(), Rest, UnicodeString(), ciFolder, true,
                                     IsAvailableStatus(Status), false, UTF8String(), true, false);
        }
      }
      ParentPath = thisparent;
    }
    if (Parent) {
      if (!Parent->Folder()) {
        CdbThreadLog(u"Calling AllocateFolder for parent ID " + thisparent);
        Parent->AllocateFolder(this);
        Parent->Folder()->SetFolderRead(true);
      }
      Coll = Parent->Folder();
      CdbThreadLog(u"Processing " + UTF8DecodeLenient(Status) + u" item with parent ID " +
                   thisparent + u" which is " + ParentPath);
    } else {
      CdbThreadLog(u"Parent ID not found in tree: " + thisparent);
      if (!AvailableItemsWithUnknownParentIDMightBeMovedOutsideItems) return false;
      Status = "deleted";
      ParentPath.clear();
      Coll = nullptr;
    }
  } else {
    if (IsAvailableStatus(Status)) {
      CdbThreadLog(u"Parent ID " + thisparent +
                   u" -> missing. Possibly a shared file that is not in our tree.");
      if (!NoParentsMeansRemoveIt) return false;
      Status = "deleted";
    }
  }
  UnicodeString ItemPath;
  auto* jo = dynamic_cast<TJSONObject*>(jv);
  return CreateItemFromJSONWithDBHandlingCustom(ParentPath, Coll, jo, ItemPath, Status) != nullptr;
}

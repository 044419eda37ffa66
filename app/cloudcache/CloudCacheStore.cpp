/*
 * Serves the cloud layer's cache calls from a tSyncDatabase and installs the hooks through which
 * drives open such caches. The open hook builds the file path, may seed a new file from another
 * cache, and then takes one of two ways. A drive that works for a run gets its database through
 * the run's opener, and the run stays its owner. For other drives the file is opened here and the
 * adapter owns it. Both ways try again once after the engine reports damage, so a second report
 * reaches the caller.
 */
#include "CloudCacheStore.h"

#include "BasicsPaths.h"
#include "CloudStorage.h"
#include "DozeRAR_External.h"
#include "ExternalProtocolBase.h"
#include "QVUtilsFiles.h"
#include "SyncProtocolSharedTypes.h"
#include "SyncDatabaseFast.h"
#include "SyncProfileSettingsDefaults.h"

namespace {

// The adapter between the two interfaces. Calls go through Db in both forms; Own is filled only
// when the adapter must also close and free the database, and Close decides by it.
class TSyncCloudCacheDB : public TCloudCacheDB {
public:
  explicit TSyncCloudCacheDB(std::unique_ptr<tSyncDatabase> ADb)
      : Own(std::move(ADb)), Db(Own.get()) {}
  // A database the run owns: the run commits and closes it at its end.
  explicit TSyncCloudCacheDB(tSyncDatabase* RunDb) : Db(RunDb) {}
  ~TSyncCloudCacheDB() override {
    // An exception leaving a destructor would end the program, so a failing close stops here.
    try {
      Close();
    } catch (...) {
      // Freed while open on an error path: the file keeps what was committed.
    }
  }

  UnicodeString FileName() override { return Db->dbfilename; }
  UnicodeString StatisticsString() override { return Db->StatisticsString(); }
  AnsiString ReadCheckpoint() override {
    tDBConfigRec C;
    return Db->ReadConfig(C) ? C.CloudCheckpoint : AnsiString();
  }
  void WriteCheckpoint(const AnsiString& Checkpoint) override {
    // The stored record is read first so that the write carries its other fields along with the
    // new checkpoint.
    tDBConfigRec C;
    Db->ReadConfig(C);
    C.CloudCheckpoint = Checkpoint;
    if (!Db->WriteConfig(C))
      throw EQVFTPError(u"Cannot write the configuration of " + Db->dbfilename);
  }
  int64_t FindRecord(UnicodeString& Path) override {
    return Db->FindRecord(Path, true, false, false, false);
  }
  void UnlockListUsage(int64_t Num, const UnicodeString& Where) override {
    Db->UnlockListUsage(Num, Where);
  }
  bool ReadRecord(int64_t Num, TCloudCacheRecord& Rec) override {
    tDatabaseRec R;
    // A failed read returns before Rec is touched. The cache uses slot 1 of VolData only, and its
    // names 0 to 4 lie in OrigNamesUTF8 1 to 5, so OrigNames[0] comes from OrigNamesUTF8[1]. ToRec
    // must mirror this mapping.
    if (!Db->ReadRecord(Num, R)) return false;
    Rec = TCloudCacheRecord();
    Rec.Name = R.GetName();
    Rec.FileSize = R.VolData[1].FileSize;
    Rec.FileTime = R.VolData[1].FileTime;
    Rec.Flags = R.VolData[1].Flags;
    for (int32_t i = 0; i < 5; ++i)
      Rec.OrigNames[i] = R.OrigNamesUTF8[i + 1];
    return true;
  }
  static tDatabaseRec ToRec(const TCloudCacheRecord& Rec) {
    tDatabaseRec R;
    // Prepares the whole record before the cache's fields are set. Fields the cache does not know
    // keep these starting values, in updates too, because UpdateRecord does not merge with the
    // stored record here.
    NewDatabaseRec(R);
    R.SetName(Rec.Name);
    R.VolData[1].FileSize = Rec.FileSize;
    R.VolData[1].FileTime = Rec.FileTime;
    R.VolData[1].Flags = Rec.Flags;
    for (int32_t i = 0; i < 5; ++i)
      R.OrigNamesUTF8[i + 1] = Rec.OrigNames[i];
    return R;
  }
  void AddRecord(const UnicodeString& Path, const TCloudCacheRecord& Rec) override {
    tDatabaseRec R = ToRec(Rec);
    Db->AddRecord(Path, R, false, false, true);
  }
  void UpdateRecord(const UnicodeString& Path, int64_t Num, const TCloudCacheRecord& Rec) override {
    tDatabaseRec R = ToRec(Rec);
    Db->UpdateRecord(Path, Num, R, false, false);
  }
  bool DeleteRecord(const UnicodeString& Path) override {
    // A copy goes to the database, so the caller's path stays unchanged.
    UnicodeString P = Path;
    return Db->DeleteRecord(P, false);
  }
  bool DeleteFolderContents(const UnicodeString& Path, bool Recursive) override {
    return Db->DeleteFolderContents(Path, false, Recursive);
  }
  bool RenameEntryInDatabase(const UnicodeString& FromPath, const UnicodeString& ToPath,
                             bool isFolder) override {
    return Db->RenameEntryInDatabase(FromPath, ToPath, isFolder);
  }
  void DeleteAllEntries() override { Db->DeleteAllEntries(); }
  void MarkFolderReadability(const UnicodeString& Path, const UnicodeString& Reason,
                             bool Readable) override {
    Db->MarkFolderReadability(Path, Reason, 1, Readable);
  }
  bool PathTooLongForDB(const UnicodeString& Path) override { return Db->PathTooLongForDB(Path); }
  int64_t GotoFirst() override {
    bool Marked = false;
    return Db->GotoFolder(u"*", false, 0, 1, Marked);
  }
  bool AdvanceToNextFile(int64_t& Handle,
                         const std::function<void(const UnicodeString&)>& OnUnreadable) override {
    return Db->AdvanceToNextFile(Handle, OnUnreadable);
  }
  void PutBinary(int64_t FileID, const UnicodeString& PathName, const AnsiString& Data) override {
    // The data is filed under FileID with type rtMD5, and GetBinary must ask with the same pair.
    // The content travels in Data; the byte array stays empty.
    tDatabaseRec R;
    NewDatabaseRec(R);
    R.FileID = FileID;
    R.ParentID = 0;
    TDBByteArray None;
    if (!Db->AddBinaryData(R, rtMD5, None, 0, 0, 0, 1, PathName, 0, 0, UnicodeString(), Data))
      throw EQVFTPError(u"Cannot store " + PathName + u" in " + Db->dbfilename);
  }
  bool GetBinary(int64_t FileID, AnsiString& Data) override {
    int32_t Slice = 0, SeqID = 0, SeqNum = 0, Flags = 0, Kind = 0;
    Data.clear();
    // The returned array is held only so that it gets freed; the content arrives through Data.
    // Success is judged by Data alone, so an entry stored with empty data reads like a missing
    // one.
    std::unique_ptr<TDBByteArray> A(Db->GetBinaryData(FileID, rtMD5, Slice, SeqID, SeqNum, 1, 0, 0,
                                                      Flags, Kind, nullptr, &Data));
    return !Data.empty();
  }
  void Commit() override { Db->Commit(); }
  void CommitNow() override {
    // Only the SQL engine has an immediate commit; for another engine the ordinary one must do.
    if (auto* S = dynamic_cast<tSQLSyncDatabase*>(Db))
      S->CommitNow();
    else
      Db->Commit();
  }
  void Close() override {
    // The run's database is left alone: it may be closed before this
    // drive, and it commits what it holds when the run closes it.
    if (!Own || Closed) return;
    // Set before the close: if CloseDatabase throws, the destructor's own call to Close returns at
    // once instead of closing a second time.
    Closed = true;
    Own->CloseDatabase(false, true, 0);
  }

private:
  // Must stay declared before Db: members are initialised in this order, and the owning
  // constructor takes Db from Own.
  std::unique_ptr<tSyncDatabase> Own;
  tSyncDatabase* Db;
  bool Closed = false;
};

// The run's opener of the profile whose side the drive serves; empty when
// the drive works for no run (a drive of its own, a test).
std::function<tSyncDatabase*(const UnicodeString&)> RunOpenerOf(TCustomCloudStorage* Drive) {
  // The drive itself is asked first, then its main drive, and the first one with an opener wins. A
  // null drive, or a protocol of another class, is passed over.
  for (TCustomCloudStorage* D : {Drive, Drive ? Drive->GetMainDrive() : nullptr}) {
    auto* P = D ? dynamic_cast<TExternalProtocolBaseClass*>(D->OrbProtocol()) : nullptr;
    if (!P) continue;
    if (auto Opener = RunStorageDBOpenerOf(P->Tag)) return Opener;
  }
  return {};
}

// Through the run: a file another job holds is waited for (bounded, ended
// by a stop) and then moved to an alternate name; a damaged one is set
// aside by the engine and a new one made in its place.
std::unique_ptr<TCloudCacheDB>
OpenThroughRun(const std::function<tSyncDatabase*(const UnicodeString&)>& Opener,
               const UnicodeString& Name) {
  for (int32_t Attempt = 0;; ++Attempt) {
    try {
      tSyncDatabase* Db = Opener(Name);
      if (!Db) return nullptr;
      // The raw pointer selects the constructor that leaves Own empty, so this adapter never
      // closes the run's database.
      return std::make_unique<TSyncCloudCacheDB>(Db);
    } catch (const ESyncDatabaseDamagedException&) {
      if (Attempt > 0) throw;
    }
  }
}

} // namespace

std::unique_ptr<TCloudCacheDB> MakeCloudCacheDB(std::unique_ptr<tSyncDatabase> Db) {
  return std::make_unique<TSyncCloudCacheDB>(std::move(Db));
}

std::unique_ptr<TCloudCacheDB> OpenCloudCacheDBFile(const UnicodeString& File) {
  for (int32_t Attempt = 0;; ++Attempt) {
    // Each attempt gets a new engine object; the one that met the damage is destroyed before the
    // file is opened again. An open that merely returns false is not repeated and gives null.
    auto Db = std::make_unique<tFastSyncDatabase>();
    try {
      if (!Db->OpenDatabase(File, false, true, true, true)) return nullptr;
      return MakeCloudCacheDB(std::move(Db));
    } catch (const ESyncDatabaseDamagedException&) {
      // The engine has set the damaged file aside: a new one starts empty.
      if (Attempt > 0) throw;
    }
  }
}

void RegisterCloudCacheDatabase() {
  TCloudCacheDBHooks::Folder = [] { return UnicodeString(ProgramSettings.DatabasePath.str()); };
  TCloudCacheDBHooks::Open = [](TCustomCloudStorage* Drive, UnicodeString& Name,
                                const UnicodeString& CopyFrom) -> std::unique_ptr<TCloudCacheDB> {
    // Asked through the hook at each open, so a changed database path or a replaced Folder hook
    // takes effect. With folder "/data" and Name "abc" the file is "/data/abc.syncfdbcs".
    const UnicodeString Folder = StripTrailingSlash(TCloudCacheDBHooks::Folder());
    if (Folder.empty()) throw EQVFTPError(u"No database folder for the cloud cache database");
    const UnicodeString File = Folder + u"/" + Name + u".syncfdbcs";
    // Seeding happens only while the target is absent, so an existing cache is never overwritten.
    // A copy that fails is deleted, or the open below could meet a partial file.
    if (!CopyFrom.empty() && !FileExistsLong(File)) {
      const UnicodeString Seed = Folder + u"/" + CopyFrom + u".syncfdbcs";
      if (FileExistsLong(Seed) && tSQLSyncDatabase::CopyClosedDatabase(Seed, File) != 0)
        DeleteFileLong(File);
    }
    if (auto Opener = RunOpenerOf(Drive)) return OpenThroughRun(Opener, Name);
    return OpenCloudCacheDBFile(File);
  };
  TCloudCacheDBHooks::DeleteFile = [](const UnicodeString& File) {
    // What counts is that the file is gone, so deleting one that does not exist succeeds too.
    return DeleteFileLong(File) || !FileExistsLong(File);
  };
}

#include "SyncDatabaseFast.h"

#include <exception>
#include <map>

#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "SyncFileStuff.h"

namespace {

// The folder part and the name of a database path ("\a\b" -> "\a", "b").
void SplitPath(const UnicodeString& P, UnicodeString& Folder, UnicodeString& Name) {
  size_t At = P.find_last_of(u'\\');
  if (At == UnicodeString::npos) {
    Folder = u"\\";
    Name = P;
    return;
  }
  Folder = At == 0 ? UnicodeString(u"\\") : P.substr(0, At);
  Name = P.substr(At + 1);
}

} // namespace

tFastSyncDatabase::tFastSyncDatabase(TObject* theProfile) : tSQLSyncDatabase(theProfile) {
  FFolders.resize(10);
}

tFastSyncDatabase::~tFastSyncDatabase() {
  if (dmSQLDatabase) try {
      CloseDatabase(true, false, Now() - 7);
    } catch (const std::exception& E) {
      ThreadLogLine(u"Closing the database while freeing it: " + UTF8DecodeLenient(E.what()));
    }
  FFolders.clear();
}

bool tFastSyncDatabase::SamePath(const UnicodeString& A, const UnicodeString& B) const {
  return (FCaseSensitive ? CompareNamesSortOrderSimple(A, B) : CompareNamesSortOrder(A, B)) == 0;
}

int32_t tFastSyncDatabase::GetCacheIdxForFolder(UnicodeString& Path) {
  while (Path.size() >= 2 && Path.back() == u'\\')
    Path.pop_back();
  if (Path.empty()) Path = u"\\";
  TDBLock L(*this, "GCIFF");
  // The database lock lets only this thread in: a count that stays up is a
  // call from within a call, which waiting would never end.
  for (int32_t Round = 0; ++GetCacheIdxForFolderCount >= 2; ++Round) {
    --GetCacheIdxForFolderCount;
    Checkpoint(ShortString("CacheIdxMPERR"));
    ThreadLogLine(u"GetCacheIdxForFolderCount: " + IntToStr(GetCacheIdxForFolderCount.load()));
    if (Round >= 1000) throw EDBException("GetCacheIdxForFolder: the folder cache stays in use");
    Sleep(1);
  }
  struct Lower {
    std::atomic<int32_t>& C;
    ~Lower() { --C; }
  } Done{GetCacheIdxForFolderCount};
  const bool All = Path == u"*";
  // The same path exactly, before the slower comparison by the case rule.
  if (!All)
    for (int32_t I = 0; I < int32_t(FFolders.size()); ++I)
      if (TFolderContents* F = FFolders[size_t(I)].get(); F && F->FolderPathW == Path) {
        F->EnterUsage();
        F->lastusedperfcounter = PerfCounter();
        return I;
      }
  for (;;) {
    int32_t Candidate = -1;
    int64_t Stamp = 0;
    for (int32_t I = 0; I < int32_t(FFolders.size()); ++I) {
      TFolderContents* F = FFolders[size_t(I)].get();
      if (F) {
        if (!All && SamePath(F->FolderPathW, Path)) {
          F->EnterUsage();
          F->lastusedperfcounter = PerfCounter();
          return I;
        }
        if (F->UsageCount <= 0 && (Candidate < 0 || F->lastusedperfcounter < Stamp)) {
          Candidate = I;
          Stamp = F->lastusedperfcounter;
        }
      } else if (Candidate < 0 || Stamp >= 0) {
        Candidate = I;
        Stamp = -1;
      }
    }
    if (Candidate < 0) {
      Sleep(1);
      if (++FastFolderSleeps > 5) FFolders.emplace_back();
      continue;
    }
    auto& Slot = FFolders[size_t(Candidate)];
    if (Slot) {
      if (Slot->Changed) Slot->WriteToDatabase();
      Slot->Clear(true);
    } else
      Slot = std::make_unique<TFolderContents>(this);
    try {
      Slot->ReadFromDatabase(All ? UnicodeString() : Path);
    } catch (...) {
      // What a failed read left is not the folder: kept, it would be found
      // by its path and written back over the stored row.
      Slot.reset();
      throw;
    }
    Slot->EnterUsage();
    Slot->lastusedperfcounter = PerfCounter();
    return Candidate;
  }
}

void tFastSyncDatabase::Release(int32_t Slot, const UnicodeString& Where) {
  TFolderContents* F = FFolders[size_t(Slot)].get();
  if (!F) return;
  if (F->LockListCount > 0) F->UnlockList(Where);
  F->LeaveUsage(Where);
}

void tFastSyncDatabase::UnlockListUsage(int64_t idx, const UnicodeString& where) {
  if (idx <= 0) return;
  int32_t S = SlotOf(idx);
  if (S < 0 || S >= int32_t(FFolders.size()) || !FFolders[size_t(S)]) return;
  Release(S, where);
}

void tFastSyncDatabase::FlushFolderCaches() {
  TDBLock L(*this, "FFC");
  // A folder that cannot be stored must not cost the others their rows.
  std::exception_ptr First;
  for (auto& F : FFolders)
    if (F && F->Changed) try {
        F->WriteToDatabase();
      } catch (...) {
        if (!First) First = std::current_exception();
      }
  if (First) std::rethrow_exception(First);
}

void tFastSyncDatabase::Commit() {
  FlushFolderCaches();
  CommitNow();
}

void tFastSyncDatabase::ResetCache() {
  FFolders.clear();
  FFolders.resize(10);
  TraversingFolders = false;
}

bool tFastSyncDatabase::OpenDatabase(const UnicodeString& pathname, bool ReadOnlyArg,
                                     bool CanRecurse, bool ExclusiveArg, bool CaseSensitive) {
  ResetCache();
  bool R = false;
  try {
    R = tSQLSyncDatabase::OpenDatabase(pathname, ReadOnlyArg, CanRecurse, ExclusiveArg,
                                       CaseSensitive);
  } catch (...) {
    ResetCache();
    throw;
  }
  if (!R) ResetCache();
  return R;
}

bool tFastSyncDatabase::CloseDatabase(bool CouldBeIncomplete, bool CanReportException,
                                      TDateTime JobStartedAt) {
  // The rows stored are committed and closed even when a folder could not
  // be stored; the database is then marked as possibly incomplete.
  std::exception_ptr Failed;
  if (dmSQLDatabase && dmSQLDatabase->Connected()) try {
      FlushFolderCaches();
    } catch (...) {
      Failed = std::current_exception();
    }
  ResetCache();
  const bool R = tSQLSyncDatabase::CloseDatabase(CouldBeIncomplete || Failed, CanReportException,
                                                 JobStartedAt);
  if (Failed) {
    UnicodeString Why;
    try {
      std::rethrow_exception(Failed);
    } catch (const Exception& E) {
      Why = E.Message();
    } catch (const std::exception& E) {
      Why = UTF8DecodeLenient(E.what());
    }
    if (!LastWriteError.empty()) Why += u": " + LastWriteError;
    throw ESyncDatabaseNotStoredException(Why);
  }
  return R;
}

bool tFastSyncDatabase::DeleteDatabase() {
  if (dmSQLDatabase && dmSQLDatabase->Connected()) FlushFolderCaches();
  return tSQLSyncDatabase::DeleteDatabase();
}

void tFastSyncDatabase::DeleteAllEntries() {
  FlushFolderCaches();
  for (auto& F : FFolders)
    F.reset();
  tSQLSyncDatabase::DeleteAllEntries();
}

int64_t tFastSyncDatabase::AddRecord(const UnicodeString& path, tDatabaseRec& rec,
                                     bool PathisHandled, bool DoNotCheckExisting,
                                     bool UnlockImmediately) {
  UnicodeString Handled, Parent;
  UTF8String PathUTF;
  bool Done = false;
  int64_t R =
      PrepareAddRecord(path, rec, PathisHandled, Handled, Parent, PathUTF, Done, UnlockImmediately);
  if (Done) return R;
  UnicodeString Folder = Parent, Name;
  SplitPath(Handled, Folder, Name);
  int32_t S = GetCacheIdxForFolder(Folder);
  TFolderContents* F = FFolders[size_t(S)].get();
  if (F->FolderID == 0) {
    if (rec.ParentID > 0)
      F->FolderID = static_cast<int32_t>(rec.ParentID);
    else
      F->DetermineFolderID();
  }
  rec.ParentID = F->FolderID;
  int64_t Pos = F->AddRecord(Name, rec, DoNotCheckExisting, true);
  if (Pos <= 0) {
    F->LeaveUsage(u"AddRecord");
    throw EDBException("FastSyncDB Error: AddRecord failed");
  }
  if (UnlockImmediately) Release(S, u"AddRecord");
  return HandleOf(S, Pos);
}

int64_t tFastSyncDatabase::FindRecord(UnicodeString& path, bool, bool, bool PathisHandled,
                                      bool UnlockImmediately) {
  UnicodeString Use;
  if (PrepareFindRecord(path, PathisHandled, Use) < 0) return -1;
  UnicodeString Folder, Name;
  SplitPath(Use, Folder, Name);
  int32_t S = GetCacheIdxForFolder(Folder);
  TFolderContents* F = FFolders[size_t(S)].get();
  F->LockList();
  int64_t Pos = F->FindRecord(Name);
  if (Pos <= 0 || UnlockImmediately) Release(S, u"FindRecord");
  return Pos > 0 ? HandleOf(S, Pos) : 0;
}

bool tFastSyncDatabase::ReadRecord(int64_t num, tDatabaseRec& rec) {
  if (num <= 0) return false;
  TFolderContents* F = FFolders.at(size_t(SlotOf(num))).get();
  if (!F || PosOf(num) > F->Count()) return false;
  return F->ReadRecord(PosOf(num), rec) != 0;
}

int64_t tFastSyncDatabase::UpdateRecord(const UnicodeString& path, int64_t num, tDatabaseRec& rec,
                                        bool PathisHandled, bool UnlockImmediately) {
  if (num <= 0) return AddRecord(path, rec, PathisHandled, false, UnlockImmediately);
  int32_t S = SlotOf(num);
  TFolderContents* F = FFolders.at(size_t(S)).get();
  if (!F || PosOf(num) > F->Count()) return 0;
  int64_t R = F->UpdateRecord(PosOf(num), rec) ? num : 0;
  if (UnlockImmediately) Release(S, u"UpdateRecord");
  return R;
}

bool tFastSyncDatabase::DeleteRecordByID(int64_t) {
  throw EDBException("Cannot delete DB record by ID");
}

bool tFastSyncDatabase::AddAlternates(tDatabaseRec& dbrec, int64_t Idx, const TFileListEntry& rec) {
  if (Idx == 0) throw EDBException("Idx=0 in AddAlternates");
  TFolderContents* F = FFolders.at(size_t(SlotOf(Idx))).get();
  if (!F || PosOf(Idx) > F->Count()) return false;
  // The list stays the entry's: the run goes on using it after the save.
  return F->AddAlternates(dbrec, PosOf(Idx), rec.GetAlternateFileNames(), RightVolIdx);
}

TAlternateFileNames* tFastSyncDatabase::GetAlternates(const tDatabaseRec& dbrec, int64_t Idx,
                                                      int32_t VolIdx, PInt64Array seqids,
                                                      PInt64Array seqnums, PInt64Array depons,
                                                      PInt64Array kinds) {
  if (Idx == 0) throw EDBException("Idx=0 in AddAlternates");
  TFolderContents* F = FFolders.at(size_t(SlotOf(Idx))).get();
  if (!F || PosOf(Idx) > F->Count()) return nullptr;
  return F->GetAlternates(dbrec, PosOf(Idx), VolIdx, seqids, seqnums, depons, kinds);
}

void tFastSyncDatabase::EnsureFolderExistsInDB(int64_t AFolderID) {
  for (auto& F : FFolders)
    if (F && F->FolderID == AFolderID) {
      if (!F->ExistsInDB) F->WriteToDatabase();
      return;
    }
}

void tFastSyncDatabase::MarkFolderReadability(const UnicodeString& Path,
                                              const UnicodeString& Reason, int32_t VolIdx,
                                              bool isReadable) {
  bool Cached = false;
  for (auto& F : FFolders)
    if (F && F->FolderPathW == Path) {
      Cached = true;
      ThreadLogLine(u"Marking folder as " +
                    UnicodeString(isReadable ? u"readable" : u"unreadable") + u": " + Path +
                    u", Reason: " + Reason);
      F->ClearVolInAllRecords(VolIdx);
      F->MarkedUnreadable[VolIdx] = !isReadable;
      F->Changed = true;
    }
  if (!Cached) tSQLSyncDatabase::MarkFolderReadability(Path, Reason, VolIdx, isReadable);
}

UnicodeString tFastSyncDatabase::StatisticsString() {
  Commit();
  int32_t Entries = 0;
  int32_t Folders = CountFastFolders(Entries);
  return IntToStr(Folders) + u" Ordner, " + IntToStr(Entries) + u" Einträge";
}

int64_t tFastSyncDatabase::GotoFolder(const UnicodeString& PathArg, bool PathisHandled, int32_t,
                                      int32_t VolIdx, bool& MarkedUnreadable) {
  MarkedUnreadable = false;
  UnicodeString Path = PathArg;
  TraversingFolders = Path == u"*";
  if (TraversingFolders) {
    if (!StartTraverseFastFolders()) return 0;
  } else if (!PathisHandled)
    Path = HandleOffset(Path);
  int32_t S = GetCacheIdxForFolder(Path);
  TFolderContents* F = FFolders[size_t(S)].get();
  if (VolIdx >= 1 && VolIdx <= 5) MarkedUnreadable = F->MarkedUnreadable[VolIdx];
  int64_t H = HandleOf(S, 1);
  bool Exists = F->ExistsInDB;
  if (F->Count() > 0) {
    F->LockList();
    return H;
  }
  int64_t R = 0;
  if (TraversingFolders) {
    F->LockList();
    R = AdvanceToNextFile(H, nullptr) ? H : 0;
  } else
    F->LeaveUsage(u"GotoFolder");
  return R == 0 && !Exists ? -1 : R;
}

bool tFastSyncDatabase::AdvanceToNextFile(
    int64_t& idx, const TNotifyUnreadableFolderProc& OnNotifyUnreadableFolder) {
  if (idx == 0) return false;
  int32_t S = SlotOf(idx);
  TFolderContents* F = FFolders.at(size_t(S)).get();
  if (!F || F->UsageCount <= 0) {
    Checkpoint(ShortString("AdvFil:Usage0"));
    idx = 0;
    return false;
  }
  if (F->LockListCount <= 0) {
    Checkpoint(ShortString("AdvFil:Lock0"));
    idx = 0;
    return false;
  }
  ++idx;
  if (PosOf(idx) <= F->Count()) return true;
  Release(S, u"AdvanceToNextFile");
  idx = 0;
  if (!TraversingFolders) return false;
  for (;;) {
    if (!AdvanceToNextFastFolder()) return false;
    UnicodeString All = u"*";
    int32_t N = GetCacheIdxForFolder(All);
    TFolderContents* G = FFolders[size_t(N)].get();
    if (G->MarkedUnreadable[1]) {
      if (OnNotifyUnreadableFolder) OnNotifyUnreadableFolder(G->FolderPathW);
      ThreadLogLine(u"Folder marked unreadable: " + G->FolderPathW);
    }
    if (G->Count() > 0) {
      G->LockList();
      idx = HandleOf(N, 1);
      return true;
    }
    G->LeaveUsage(u"AdvanceToNextFile");
  }
}

namespace {

// A line of the thread's protocol log, when that log is kept.
void ProtocolLine(const UnicodeString& Line) {
  if (ProtocolLoggingOn.load() && EnsureThreadProtocolLog()) ThreadLogLine(Line);
}

UnicodeString YesNo(bool B) {
  return B ? u"TRUE" : u"FALSE";
}

} // namespace

bool tFastSyncDatabase::DeleteRecord(UnicodeString& path, bool PathisHandled) {
  TDBLock L(*this, "FDelR");
  UnicodeString P = PathisHandled ? path : HandleOffset(path);
  UnicodeString Folder, Name;
  SplitPath(StripTrailingBackslash(P), Folder, Name);
  int32_t S = GetCacheIdxForFolder(Folder);
  TFolderContents* F = FFolders[size_t(S)].get();
  struct Hold {
    TFolderContents* F;
    ~Hold() { F->LeaveUsage(u"DeleteRecord"); }
  } H{F};
  ProtocolLine(u"FastDB.DeleteRecord(" + P + u"), Parent: " + Folder + u", CacheIdx: " +
               IntToStr(S) + u", LCache.FolderID: " + IntToStr(F->FolderID) +
               u", LCache.ExistsinDB: " + YesNo(F->ExistsInDB));
  bool WasFolder = false;
  bool R = F->DeleteRecord(Name, WasFolder);
  ProtocolLine(u"    -> WasFolder: " + YesNo(WasFolder));
  if (WasFolder) DeleteFolderContents(StripTrailingBackslash(P), true, true);
  return R;
}

bool tFastSyncDatabase::DeleteFolderContents(const UnicodeString& path, bool PathisHandled,
                                             bool Recursive) {
  TDBLock L(*this, "FDelFC");
  UnicodeString P = PathisHandled ? path : HandleOffset(path);
  int32_t S = GetCacheIdxForFolder(P);
  TFolderContents* F = FFolders[size_t(S)].get();
  F->Enter();
  struct Leave {
    TFolderContents* F;
    bool Held = true;
    ~Leave() {
      if (Held) F->LeaveUsage(u"DeleteFolderContents");
      F->Leave();
    }
  } Done{F};
  ProtocolLine(u"FastDB.DeleteFolderContents(" + P + u"), CacheIdx: " + IntToStr(S) +
               u", LCache.FolderID: " + IntToStr(F->FolderID) + u", LCache.ExistsinDB: " +
               YesNo(F->ExistsInDB));
  while (F->Count() > 0) {
    const UnicodeString Name = UTF8Decode(F->NameAt(1));
    const TEntryInfo& Info = F->InfoAt(1);
    const bool IsFolder = Info.IsFolder();
    if (Info.FileID > 0) DeleteBinaryRecords(Info.FileID, rtMD5, 0, 0, 0);
    ProtocolLine(u"  -> " + Name + u", isFolder=" + YesNo(IsFolder));
    if (IsFolder && Recursive) DeleteFolderContents(JoinPathParts(P, Name, u"\\"), true, true);
    bool WasFolder = false;
    if (!F->DeleteRecord(Name, WasFolder))
      throw EDBException(u"Could not remove " + Name + u" from the folder " + P);
  }
  F->Changed = false;
  if (F->FolderID > 0) DeleteFastFolderByID(F->FolderID);
  F->ExistsInDB = false;
  Done.Held = false;
  F->LeaveUsage(u"DeleteFolderContents");
  F->Clear(Recursive);
  if (Recursive) {
    FlushFolderCaches();
    DeleteFastFoldersSubTreeByPath(P);
  }
  return true;
}

bool tFastSyncDatabase::RenameEntryInDatabase(const UnicodeString& path,
                                              const UnicodeString& newname, bool isFolder) {
  return RenameHandled(HandleOffset(path), HandleOffset(newname), isFolder);
}

bool tFastSyncDatabase::RenameHandled(const UnicodeString& OldPath, const UnicodeString& NewPath,
                                      bool isFolder) {
  TDBLock L(*this, "FRen");
  FlushFolderCaches();
  bool Result = false;
  {
    UnicodeString Old = OldPath;
    int64_t H = FindRecord(Old, true, false, true, false);
    struct Unlock {
      tFastSyncDatabase& D;
      int64_t H;
      ~Unlock() { D.UnlockListUsage(H, u"RenameEntryInDatabase"); }
    } U{*this, H};
    tDatabaseRec Rec;
    if (H >= 1 && ReadRecord(H, Rec)) {
      ProtocolLine(u"Renaming DB entry " + OldPath + u" to " + NewPath + u", isFolder=" +
                   YesNo(isFolder));
      Rec.SetName(NewPath);
      UpdateRecord(NewPath, H, Rec, true, false);
      Result = true;
    } else
      ProtocolLine(u"Item not found to rename: " + OldPath + u" to " + NewPath + u", isFolder=" +
                   YesNo(isFolder));
  }
  if (!isFolder) return Result;
  try {
    if (!RenameSubFolders(OldPath, NewPath)) Result = false;
  } catch (const std::exception& X) {
    Result = false;
    UnicodeString M = u"Exception renaming subfolders of " + OldPath + u" to " + NewPath + u": " +
                      UTF8DecodeLenient(X.what());
    ThreadLogLine(M);
  }
  try {
    RenameFolderInCache(OldPath, NewPath);
    if (RenameFastFolder(OldPath, NewPath) == ffrrError) Result = false;
  } catch (const std::exception& X) {
    Result = false;
    ThreadLogLine(u"Exception renaming folder from " + OldPath + u" to " + NewPath + u": " +
                  UTF8DecodeLenient(X.what()));
  }
  return Result;
}

bool tFastSyncDatabase::RenameSubFolders(const UnicodeString& OldPath,
                                         const UnicodeString& NewPath) {
  std::vector<UnicodeString> Names;
  {
    bool Unreadable = false;
    int64_t H = GotoFolder(OldPath, true, 0, 0, Unreadable);
    try {
      const UnicodeString Below = OldPath + u"\\";
      while (H > 0) {
        tDatabaseRec Rec;
        if (ReadRecord(H, Rec) && (Rec.VolData[1].Flags & dbfFolder)) {
          UnicodeString N = Rec.GetName();
          if (N == OldPath || N.compare(0, Below.size(), Below) == 0) Names.push_back(N);
        }
        if (!AdvanceToNextFile(H, nullptr)) break;
      }
    } catch (...) {
      UnlockListUsage(H, u"RenameEntryInDatabase/Recurse");
      throw;
    }
  }
  bool Result = true;
  for (size_t I = 0; I < Names.size(); ++I) {
    if (OnStatusText && I > 99 && I % 100 == 0)
      OnStatusText(u"Renaming folders in DB (" + IntToStr(int64_t(I)) + u" of " +
                   IntToStr(int64_t(Names.size())) + u")");
    if (!RenameHandled(Names[I], NewPath + Names[I].substr(OldPath.size()), true)) Result = false;
  }
  return Result;
}

void tFastSyncDatabase::RenameFolderInCache(const UnicodeString& OldPath,
                                            const UnicodeString& NewPath) {
  TDBLock L(*this, "FRenC");
  for (auto& F : FFolders)
    if (F && F->FolderPathW == OldPath) {
      F->FolderPathW = NewPath;
      F->FolderPathUTF8 = UTF8Encode(NewPath);
    }
}

void tFastSyncDatabase::ClearVolInAllRecords(int32_t vol) {
  TDBLock L(*this, "FClrV");
  FlushFolderCaches();
  if (StartTraverseFastFolders()) {
    TFolderContents Temp(this);
    do {
      Temp.ReadFromDatabase(UnicodeString());
      Temp.ClearVolInAllRecords(vol);
      Temp.WriteToDatabase();
    } while (AdvanceToNextFastFolder());
  }
  // The cached copies would bring the slot back with their next write.
  for (auto& F : FFolders)
    if (F && !F->FolderPathW.empty()) F->ClearVolInAllRecords(vol);
  tSQLSyncDatabase::ClearVolInAllRecords(vol);
}

void tFastSyncDatabase::LoadEntriesToFastFolders() {
  const UnicodeString Dashes(85, u'-');
  auto Stamp = [] { return FormatDateTime(u"yyyy-mm-dd hh:nn:ss", Now()); };
  ThreadLogLine(u"");
  ThreadLogLine(Dashes);
  ThreadLogLine(Stamp() + u": Database Conversion Started");
  {
    UnicodeString Root = u"\\";
    int32_t S = GetCacheIdxForFolder(Root);
    TFolderContents* F = FFolders[size_t(S)].get();
    F->DetermineFolderID();
    F->WriteToDatabase();
    F->LeaveUsage(u"LoadEntriesToFastFolders");
  }
  UnconvertedOldEntries.clear();
  OldEntriesSkip = 0;
  std::map<int64_t, int32_t> Reads; // unreadable rows: how often read
  int64_t Total = 0;
  int32_t Idle = 0; // batches in a row that neither converted nor gave up a row
  for (;;) {
    bool Unused = false;
    int64_t Id = tSQLSyncDatabase::GotoFolder(u"*", true, OldEntriesBatch, 0, Unused);
    if (!OldCursorOnRow()) break;
    std::vector<int64_t> Kept;
    std::vector<std::pair<int64_t, UnicodeString>> Placed; // file ID, its folder
    int32_t GaveUp = 0;
    do {
      tDatabaseRec Rec;
      const bool Read = tSQLSyncDatabase::ReadRecord(Id, Rec);
      if (Read && Rec.GetName() == u"\\") {
        // The root's own row: its folder row is there already.
        Kept.push_back(Id);
      } else if (Read) {
        ++Total;
        Kept.push_back(Id);
        UnicodeString Name = Rec.GetName();
        int64_t H = AddRecord(Name, Rec, true, true, false);
        struct Unlock {
          tFastSyncDatabase& D;
          int64_t H;
          ~Unlock() { D.UnlockListUsage(H, u"LoadEntriesToFastFolders"); }
        } U{*this, H};
        for (int32_t V = 1; V <= DBVolSlots; ++V) {
          if (!(Rec.VolData[V].Flags & 0x1000)) continue;
          std::unique_ptr<TAlternateFileNames> Alt(
              tSQLSyncDatabase::GetAlternates(Rec, 0, V, nullptr, nullptr, nullptr, nullptr));
          if (Alt && Alt->Count() > 0)
            FFolders[size_t(SlotOf(H))]->AddAlternates(Rec, PosOf(H), Alt.get(), V);
        }
        Placed.emplace_back(Id, FFolders[size_t(SlotOf(H))]->FolderPathW);
      } else if (++Reads[Id] >= MaxOldEntryReads) {
        ++GaveUp;
        UnconvertedOldEntries.push_back(Id);
        ThreadLogLine(u"Old database entry " + IntToStr(Id) + u" could not be read " +
                      IntToStr(MaxOldEntryReads) + u" times and is not converted");
      }
    } while (int32_t(Kept.size()) < OldEntriesBatch &&
             tSQLSyncDatabase::AdvanceToNextFile(Id, nullptr));
    CloseCurrentCursor();
    for (int64_t K : Kept)
      DeleteEntryByID(K);
    CommitAllowed = true;
    try {
      FlushFolderCaches();
      std::map<UnicodeString, int32_t> FolderIDs;
      for (auto& [FileID, Folder] : Placed) {
        auto It = FolderIDs.find(Folder);
        if (It == FolderIDs.end()) It = FolderIDs.emplace(Folder, GetFolderID(Folder)).first;
        if (It->second > 0) SetBinaryParentID(FileID, It->second);
      }
      CommitNow();
    } catch (...) {
      CommitAllowed = false;
      throw;
    }
    CommitAllowed = false;
    // Rows given up on lead the order of the rest: later batches pass over them.
    OldEntriesSkip += GaveUp;
    Idle = Kept.empty() && GaveUp == 0 ? Idle + 1 : 0;
    if (Idle > MaxOldEntryReads) {
      // A safety net (rows given up on lead the order, so batches get on):
      // what is left is reported, not read again.
      bool Unused2 = false;
      int64_t Left = tSQLSyncDatabase::GotoFolder(u"*", true, 0, 0, Unused2);
      if (OldCursorOnRow()) {
        do {
          UnconvertedOldEntries.push_back(Left);
        } while (tSQLSyncDatabase::AdvanceToNextFile(Left, nullptr));
      }
      CloseCurrentCursor();
      break;
    }
  }
  OldEntriesSkip = 0;
  Commit();
  if (!UnconvertedOldEntries.empty())
    ThreadLogLine(IntToStr(int64_t(UnconvertedOldEntries.size())) +
                  u" entries of the old database could not be read and are not converted");
  ThreadLogLine(Stamp() + u": Converted database to new FASTFOLDERS format, entry count = " +
                IntToStr(Total));
  ThreadLogLine(Dashes);
  ThreadLogLine(u"");
}

#include "SyncCacheTraverser.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "Basics.h"
#include "DateUtils.h"
#include "BasicsPaths.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "QVUtils.h"
#include "SyncDatabase.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfileEvents.h"
#include "SyncSQLDatabase.h"
#include "SyncShellHooks.h"

namespace {

// The marks a direct read leaves on its path in the shared list.
TObject* const ReadSucceeded = reinterpret_cast<TObject*>(uintptr_t(1));
TObject* const ReadFailed = nullptr;

constexpr int64_t ItemDelivered = 0, PathNotFound = 3, NoMoreFiles = 18;

// The item flags of a right-side record: of the converted bits only the
// "no seconds" mark survives.
constexpr uint64_t ClearedItemFlags =
    0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400 | 0x20000 | 0x1000000;

// The last cache traverser reverted, for the consistency check under a
// debugger; never dereferenced.
std::atomic<const void*> LastReverted{nullptr};

bool ExtendedLogging() {
  return (ProgramLoggingOptions() & 32) != 0 || IsDebuggerPresent();
}

// Holds the re-entrance count of one listing operation.
class TReentrance {
public:
  TReentrance(std::atomic<int32_t>& Count, const char* Text) : FCount(Count) {
    if (++FCount > 1) {
      --FCount;
      throw Exception(UTF8Decode(Text));
    }
  }
  ~TReentrance() { Release(); }
  void Release() {
    if (FHeld) --FCount;
    FHeld = false;
  }

private:
  std::atomic<int32_t>& FCount;
  bool FHeld = true;
};

std::unique_ptr<TThreadsafeStringList> NameList(const char16_t* Name) {
  auto L = std::make_unique<TThreadsafeStringList>(Name);
  L->SetSorted(true);
  L->SetDuplicates(dupIgnore);
  return L;
}

bool StartsWithNoCase(const UnicodeString& S, const UnicodeString& Prefix) {
  if (S.size() < Prefix.size()) return false;
  if (S.compare(0, Prefix.size(), Prefix) == 0) return true;
  if (Prefix.size() == 1) return UpCaseW(S[0]) == UpCaseW(Prefix[0]);
  return UpperCaseW(S.substr(0, Prefix.size())) == UpperCaseW(Prefix);
}

// Records read under one hold of the database lock: the lock and its
// checkpoints cost more than reading a record.
constexpr size_t FetchChunk = 128;

// Milliseconds for the timing counters, from the clock that costs no more
// than a memory read: the counters add up many short spans.
int64_t CoarseTicks() {
  timespec Ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &Ts);
  return int64_t(Ts.tv_sec) * 1000 + Ts.tv_nsec / 1000000;
}

void Backslash(UnicodeString& S) {
  for (char16_t& C : S)
    if (C == u'/') C = u'\\';
}

// UTF8Decode into a buffer that keeps its memory from name to name; most
// names are ASCII.
void DecodeInto(const std::string& UTF8, UnicodeString& Out) {
  Out.resize(UTF8.size());
  for (size_t i = 0; i < UTF8.size(); ++i) {
    const auto C = static_cast<unsigned char>(UTF8[i]);
    if (C >= 0x80) {
      Out = UTF8Decode(UTF8);
      return;
    }
    Out[i] = char16_t(C);
  }
}

} // namespace

struct tQVCacheFolderTraverse::TFetched {
  tDatabaseRec Rec;
  std::unique_ptr<TAlternateFileNames> Alternates;
  bool AskedAlternates = false;
};

tQVCacheFolderTraverse::tQVCacheFolderTraverse(tQVFolderTraverse* Orig, tSyncDatabase* db,
                                               bool _isLeft, bool _WithFolderEncryption,
                                               TThreadsafeStringList* _FoldersReadDirectlyList,
                                               TDecryptFilePathFunc _DecryptFilePathFunc)
    : tQVWrapperTraverse(Orig), Database(db), isLeft(_isLeft),
      WithFolderEncryption(_WithFolderEncryption),
      FoldersReadDirectlyList(_FoldersReadDirectlyList),
      FDecryptFilePathFunc(std::move(_DecryptFilePathFunc)) {
  CacheReadAllowed = true;
  if (Orig) BasePath = Orig->BasePath;
  // A new object at the address of the last reverted one is another object.
  const void* Self = this;
  LastReverted.compare_exchange_strong(Self, nullptr);
}

tQVCacheFolderTraverse::~tQVCacheFolderTraverse() {
  if (ThreadRunLogOpen() && (ProgramLoggingOptions() & 32) != 0) {
    char Buf[160];
    snprintf(Buf, sizeof Buf,
             "Cache Timing - GotoFolder: %.2fs, ReadRec: %.2fs, Alternates: %.2fs, NextFile: %.2f",
             GotoFolderTicks / 1000.0, ReadRecordTicks / 1000.0, AlternatesTicks / 1000.0,
             NextFileTicks / 1000.0);
    ThreadLogLine(UTF8Decode(Buf));
  }
}

// ---- forwarded operations ----

// Every extra scanning thread lists through a cache traverser of its own.
bool tQVCacheFolderTraverse::CanDoMultiThreadedFolderScanning() {
  return OriginalTraverser && OriginalTraverser->CanDoMultiThreadedFolderScanning() &&
         NeedSeparateTraversersForEachThread() ==
             OriginalTraverser->NeedSeparateTraversersForEachThread();
}
bool tQVCacheFolderTraverse::NeedSeparateTraversersForEachThread() {
  // Without the side's traverser only the database is read, per thread.
  return !ReadingDirectly || !OriginalTraverser ||
         OriginalTraverser->NeedSeparateTraversersForEachThread();
}
bool tQVCacheFolderTraverse::ShouldAssumeAllFoldersExistWhileScanning() {
  return OriginalTraverser && ReadingDirectly &&
         OriginalTraverser->ShouldAssumeAllFoldersExistWhileScanning();
}

// ---- listing ----

void tQVCacheFolderTraverse::RememberDirectRead(const UnicodeString& Path, bool Succeeded) {
  if (FoldersReadDirectlyList)
    FoldersReadDirectlyList->AddObject(StripTrailingAsterisk(Path),
                                       Succeeded ? ReadSucceeded : ReadFailed);
}

int64_t tQVCacheFolderTraverse::ReadDirectly(const UnicodeString& Path, uint32_t Attr, PDirType& F,
                                             const TFindOptions& Options, bool Covered) {
  ReadingDirectly = true;
  if (!OriginalTraverser) return PathNotFound;
  const int64_t R = OriginalTraverser->FindFirst(Path, Attr, F, Options);
  if (R != ItemDelivered && R != NoMoreFiles)
    RememberDirectRead(Path, false);
  else if (CacheReadAllowed && !Covered)
    RememberDirectRead(Path, true);
  return R;
}

bool tQVCacheFolderTraverse::PrepareFolder(const UnicodeString& Path) {
  if (OriginalTraverser && !OriginalTraverser->Capabilities().Local) {
    UnicodeString Scheme, Host, User, Password;
    ParseUrlParts(Path, true, true, Scheme, Host, CurrentFolder, User, Password);
    ParseUrlParts(BasePath, true, true, Scheme, Host, thebasepath, User, Password);
  } else {
    CurrentFolder = Path;
    thebasepath = BasePath;
  }
  Backslash(CurrentFolder);
  Backslash(thebasepath);
  if (CurrentFolder == u"*") CurrentFolder = u"\\*";
  seekextra.clear();
  const size_t Star = CurrentFolder.find(u'*');
  // A whole folder ("\...\*"), as nearly every listing asks, is kept as it is.
  const bool WholeFolder = Star != UnicodeString::npos && Star + 1 == CurrentFolder.size() &&
                           Star >= 1 && CurrentFolder[Star - 1] == u'\\' &&
                           CurrentFolder[0] == u'\\';
  if (Star != UnicodeString::npos && !WholeFolder) {
    // Down to the first character: a pattern at the root ("\*", "\ab*")
    // took the root's delimiter into the prefix, and nothing matched.
    size_t From = 0;
    for (size_t i = Star; i >= 1; --i)
      if (CurrentFolder[i - 1] == u'\\') {
        From = i;
        break;
      }
    seekextra = CurrentFolder.substr(From, Star - From);
    CurrentFolder = JoinPathParts(ExtractFilePathAny(CurrentFolder), u"*", u"\\");
  }
  if (!StartsWithNoCase(CurrentFolder, thebasepath)) return false;
  CurrentFolder.erase(0, thebasepath.size());
  if (CurrentFolder.empty() || CurrentFolder[0] != u'\\') CurrentFolder.insert(0, u"\\");
  if (!CurrentFolder.ends_with(u"\\*")) return false;
  CurrentFolder.pop_back();
  return true;
}

int64_t tQVCacheFolderTraverse::FindFirst(const UnicodeString& Path, uint32_t Attr, PDirType& F,
                                          const TFindOptions& Options) {
  TReentrance Guard(InFindFirstOrFindNext, "Cache FindFirst not multithreading capable");
  F = nullptr;
  SetCacheUsed(false);
  Alternates.reset();
  ForgetFetched();
  // Emptied, not made anew: each list brings a lock of its own.
  for (auto [List, Name] : {std::pair{&MustHaveSubfolders, u"MustHaveSubfolders"},
                            std::pair{&FoundSubfolders, u"FoundSubfolders"}})
    if (*List)
      (*List)->Clear();
    else
      *List = NameList(Name);
  // Collected in record order and sorted once, only if a deeper record asks:
  // kept sorted, a folder of many subfolders cost the square of their number.
  FoundSubfolders->SetSorted(false);
  AlternateIdx = 0;

  if (!Database) {
    VolIdx = 0;
  } else if (VolIdx == 0 || !CheckedForEmpty) {
    // Settled at the first listing and kept.
    TDBLock Lock(*Database, "Cache.Vol");
    if (VolIdx == 0) {
      VolIdx = isLeft ? Database->LeftVolIdx : Database->RightVolIdx;
      if (!CheckedForEmpty && VolIdx >= 1 && VolIdx <= DBVolSlots)
        NoEntriesForVolume = !Database->AnyEntriesForVolumeIdx(VolIdx);
    }
    if (!CheckedForEmpty) {
      EmptyDetected = Database->IsEmpty() || NoEntriesForVolume;
      CheckedForEmpty = true;
      if (auto* Sql = dynamic_cast<tSQLSyncDatabase*>(Database); Sql && !EmptyDetected)
        ReadAheadHold = Sql->HoldFolderReadAhead();
    }
  }

  bool Covered = false;
  if (FoldersReadDirectlyList) {
    FoldersReadDirectlyList->EnterCriticalSection();
    bool FailedAbove = false;
    try {
      // A failed read above the path decides even where a wider read
      // succeeded.
      for (int32_t i = 0; i < FoldersReadDirectlyList->Count() && !FailedAbove; ++i)
        if (IsSameOrSubPath(Path, FoldersReadDirectlyList->Strings(i), false)) {
          if (FoldersReadDirectlyList->Objects(i) == ReadSucceeded)
            Covered = true;
          else
            FailedAbove = true;
        }
    } catch (...) {
      FoldersReadDirectlyList->LeaveCriticalSection();
      throw;
    }
    FoldersReadDirectlyList->LeaveCriticalSection();
    // A folder below one whose read failed is not touched again.
    if (FailedAbove) return PathNotFound;
  }

  auto Direct = [&] { return ReadDirectly(Path, Attr, F, Options, Covered); };
  if (VolIdx < 1 || VolIdx > DBVolSlots || EmptyDetected || Covered || !CacheReadAllowed)
    return Direct();

  ReadingDirectly = false;
  if (!PrepareFolder(Path)) {
    ReadingDirectly = true;
    if (!OriginalTraverser) return PathNotFound;
    const int64_t R = OriginalTraverser->FindFirst(Path, Attr, F, Options);
    if (R == ItemDelivered || R == NoMoreFiles) RememberDirectRead(Path, true);
    return R;
  }

  bool MarkedUnreadable = false;
  if (FDecryptFilePathFunc) CurrentFolder = FDecryptFilePathFunc(CurrentFolder, u"\\");
  const int64_t T0 = TickCount64Offset();
  {
    // The base is the database's for this look-up only: the cache
    // traversers of the other side and of other threads set their own.
    TDBLock Lock(*Database, "Cache.FF");
    Database->TakeFromPathIsRight = !isLeft;
    // Without its trailing delimiter: the offset's levels up are taken from
    // its last one.
    Database->TakeFromPath = thebasepath.size() > 1 && thebasepath.ends_with(u"\\")
                                 ? thebasepath.substr(0, thebasepath.size() - 1)
                                 : thebasepath;
    CurrentDBIdx = Database->GotoFolder(CurrentFolder, false, 0, VolIdx, MarkedUnreadable);
  }
  GotoFolderTicks += TickCount64Offset() - T0;
  if (MarkedUnreadable) {
    if (CurrentDBIdx > 0) Unlock(u"CacheTravFindFirst");
    CurrentDBIdx = 0;
    return Direct();
  }
  if (CurrentDBIdx > 0) {
    SkipFirstAdvance = true;
    FoundMatchForSeekExtra = false;
    Guard.Release();
    const int64_t R = FindNext(F);
    if (R != ItemDelivered) FindClose(F);
    SetCacheUsed(true);
    return R;
  }
  if (CurrentDBIdx == 0) {
    SetCacheUsed(true);
    return NoMoreFiles;
  }
  CurrentDBIdx = 0;
  return Direct();
}

void tQVCacheFolderTraverse::ForgetFetched() {
  for (size_t i = FetchedAt; i < FetchedCount; ++i)
    Fetched[i].Alternates.reset();
  FetchedAt = FetchedCount = 0;
  FetchAbandoned = false;
}

bool tQVCacheFolderTraverse::FetchRecords() {
  ForgetFetched();
  if (CurrentDBIdx == 0) return false;
  if (Fetched.size() < FetchChunk) Fetched.resize(FetchChunk);
  // The folder cache of the database is shared with the cache traversers
  // of the other side and of the extra scanning threads.
  TDBLock Lock(*Database, "Cache.FN");
  // One clock read between two steps: the spans are short and many.
  int64_t T0 = CoarseTicks();
  while (FetchedCount < FetchChunk) {
    if (!SkipFirstAdvance) {
      const bool More = Database->AdvanceToNextFile(CurrentDBIdx, nullptr);
      const int64_t T1 = CoarseTicks();
      NextFileTicks += T1 - T0;
      T0 = T1;
      if (!More) break;
    }
    SkipFirstAdvance = false;
    TFetched& R = Fetched[FetchedCount];
    const bool Read = Database->ReadRecord(CurrentDBIdx, R.Rec);
    const int64_t T1 = CoarseTicks();
    ReadRecordTicks += T1 - T0;
    T0 = T1;
    if (!Read) {
      FetchAbandoned = true;
      break;
    }
    R.AskedAlternates = !isLeft && (R.Rec.VolData[Database->RightVolIdx].Flags & dbfAlternates);
    R.Alternates.reset();
    if (R.AskedAlternates) {
      R.Alternates.reset(Database->GetAlternates(R.Rec, CurrentDBIdx, Database->RightVolIdx,
                                                 nullptr, nullptr, nullptr, nullptr));
      const int64_t T1 = CoarseTicks();
      AlternatesTicks += T1 - T0;
      T0 = T1;
    }
    ++FetchedCount;
  }
  return FetchedCount > 0;
}

int64_t tQVCacheFolderTraverse::NextFromDatabase(PDirType& F) {
  const UnicodeString& Offset = isLeft ? Database->LeftPathOffset : Database->RightPathOffset;
  for (;;) {
    if (FetchedAt == FetchedCount) {
      if (FetchAbandoned || !FetchRecords()) break;
    }
    TFetched& Next = Fetched[FetchedAt++];
    const tDatabaseRec& Rec = Next.Rec;
    const bool AskedAlternates = Next.AskedAlternates;
    Alternates = std::move(Next.Alternates);
    if (AskedAlternates && ShellParameters().LogList && ThreadRunLogOpen())
      ThreadLogLine(u"Got Alternate List for " + Rec.GetName() + u": " +
                    IntToStr(Alternates ? Alternates->Count() : 0));
    const tDBFileRec& Slot = Rec.VolData[VolIdx];
    if ((Slot.Flags & (dbfHasData | dbfExists)) != (dbfHasData | dbfExists)) continue;
    UnicodeString& Name = NameBuffer;
    DecodeInto(Rec.NameUTF8, Name);
    if (!Offset.empty()) {
      Name = CleanPathDelims(thebasepath + Offset + Name);
      if (Name.size() >= 2 && Name[0] == u'\\' && Name[1] == u'\\') Name.erase(0, 1);
      if (Name.compare(0, thebasepath.size(), thebasepath) != 0) continue;
      // The name keeps its leading delimiter, as the folder does: cut off
      // with a base ending in one, every record was skipped.
      Name.erase(0, thebasepath.size() - (thebasepath.ends_with(u"\\") ? 1 : 0));
    }
    // The records of a folder are not kept in name order (and the name order
    // is not the case-blind one), so a prefix listing reads them all.
    if (Name.empty() ||
        (!seekextra.empty() && !StartsWithNoCase(ExtractFileNameAny(Name), seekextra)))
      continue;
    // The folder as spelt here (it ends in a delimiter) is below it for any
    // case rule; only other spellings need the full comparison.
    const bool SpeltAsHere = !CurrentFolder.empty() && CurrentFolder.back() == u'\\' &&
                             Name.compare(0, CurrentFolder.size(), CurrentFolder) == 0;
    if (!(SpeltAsHere || IsSameOrSubPath(Name, CurrentFolder, false)) ||
        Name.starts_with(u"\\ SHARE:"))
      continue;
    std::u16string_view Rest(Name);
    Rest.remove_prefix(std::min(Rest.size(), CurrentFolder.size()));
    if (!Rest.empty() && Rest[0] == u'\\') Rest.remove_prefix(1);
    const size_t Sep = Rest.find(u'\\');
    if (Sep != Rest.npos) {
      MustHaveSubfolders->Add(UnicodeString(Rest.substr(0, Sep)));
      continue;
    }
    if (Rest.empty()) continue;
    if (!F) F = NewDirItem();
    F->Name.assign(Rest);
    F->Size = Slot.FileSize;
    F->Time = Slot.FileTime;
    F->IsSymLink = 0;
    if (Slot.Flags & dbfFolder) {
      F->Attr = 0x10;
      FoundSubfolders->Add(F->Name);
    } else if (Slot.Flags & dbfSymLink) {
      F->Attr = 0x400;
      F->IsSymLink = 1;
    } else {
      F->Attr = 0x20;
    }
    F->ItemFlags = 0;
    F->PartNumber = 0;
    if (!isLeft) {
      F->ItemFlags = DBFlagsToEntryFlags(Slot.Flags) & ~ClearedItemFlags;
      if (Slot.SplitZipParts >= 1 && Slot.SplitZipParts <= 65535)
        F->PartNumber = uint16_t(Slot.SplitZipParts);
    }
    F->ListedName.clear();
    if ((F->Attr & 0x10) == 0 || WithFolderEncryption) {
      const AnsiString& Orig = Rec.OrigNamesUTF8[VolIdx];
      if (!Orig.empty()) DecodeInto(Orig, F->Name);
    }
    OrigAttrForAlternates = F->Attr;
    F->Alternates = std::move(Alternates);
    if (!seekextra.empty()) FoundMatchForSeekExtra = true;
    prevname = mainname = F->Name;
    return ItemDelivered;
  }
  if (FetchAbandoned && CurrentDBIdx > 0) Unlock(u"CacheTravFindNext");
  ForgetFetched();
  CurrentDBIdx = 0;
  return NoMoreFiles;
}

int64_t tQVCacheFolderTraverse::FindNext(PDirType& F) {
  TReentrance Guard(InFindFirstOrFindNext, "Cache FindNext not multithreading capable");
  if (ReadingDirectly) return OriginalTraverser ? OriginalTraverser->FindNext(F) : PathNotFound;
  try {
    // The handle is 0 once the last records are read ahead.
    if ((CurrentDBIdx != 0 || FetchedAt < FetchedCount) && NextFromDatabase(F) == ItemDelivered)
      return ItemDelivered;
  } catch (...) {
    Alternates.reset();
    throw;
  }
  Alternates.reset();
  // Subfolders known only from deeper records, after every other item.
  if (MustHaveSubfolders && MustHaveSubfolders->Count() > 0 && FoundSubfolders &&
      !FoundSubfolders->Sorted())
    FoundSubfolders->SetSorted(true);
  while (MustHaveSubfolders && MustHaveSubfolders->Count() > 0) {
    const UnicodeString Sub = MustHaveSubfolders->Strings(0);
    MustHaveSubfolders->Delete(0);
    if (FoundSubfolders && FoundSubfolders->IndexOf(Sub) >= 0) continue;
    if (!F) F = NewDirItem();
    F->Name = Sub;
    F->ListedName.clear();
    F->Attr = 0x10;
    F->Time = 0;
    F->Size = 0;
    F->IsSymLink = 0;
    F->ItemFlags = 0;
    F->Alternates.reset();
    prevname.clear();
    mainname.clear();
    return ItemDelivered;
  }
  if (F) NewDirItem(*F);
  return NoMoreFiles;
}

void tQVCacheFolderTraverse::FindClose(PDirType& F) {
  TReentrance Guard(InFindFirstOrFindNext, "Cache FindNext not multithreading capable");
  if (ReadingDirectly && OriginalTraverser) {
    OriginalTraverser->FindClose(F);
    return;
  }
  if (CurrentDBIdx > 0) Unlock(u"CacheTravFindClose");
  ForgetFetched();
  CurrentDBIdx = 0;
  delete F;
  F = nullptr;
}

void tQVCacheFolderTraverse::Unlock(const char16_t* Where) {
  TDBLock Lock(*Database, "Cache.UL");
  Database->UnlockListUsage(CurrentDBIdx, Where);
}

tQVFolderTraverse* RevertToUncachedTraverser(tQVFolderTraverse* Traverser) {
  auto* C = dynamic_cast<tQVCacheFolderTraverse*>(Traverser);
  if (!C) return Traverser;
  if (IsDebuggerPresent() && LastReverted.load() == C)
    throw Exception(u"Already reverted from this cache traverser");
  if (ThreadRunLogOpen() && ExtendedLogging())
    ThreadLogLine(TimeToStr(Now()) + u" Reverting to uncached traverser: " +
                  StripLoginFromPath(C->BasePath, true));
  if (C->Database)
    C->Database->LogDatabasePerformance();
  else if (IsDebuggerPresent())
    ThreadLogLine(u"Strange");
  tQVFolderTraverse* Orig = C->OriginalTraverser;
  if (!Orig) return C;
  LastReverted = C;
  delete C;
  return Orig;
}

tQVFolderTraverse* UncachedTraverserOf(tQVFolderTraverse* Traverser) {
  auto* C = dynamic_cast<tQVCacheFolderTraverse*>(Traverser);
  return C && C->OriginalTraverser ? C->OriginalTraverser : Traverser;
}

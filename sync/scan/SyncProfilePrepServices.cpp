// Small services of the preparation object: the abort flag, whether the run
// needs the database, size and name comparisons under the profile's rules,
// existence per side, the per-path ChDir/MkDir lock, split-part suffixes,
// normalisation duplicates, remote-listing files, free database names, the
// entry order by name and the action labels.
#include <chrono>
#include <thread>

#include "DateUtils.h"

#include "BasicsPaths.h"
#include "QVAnsiStringUtils.h"
#include "QVAnsiStrings.h"
#include "QVCheckpoints.h"
#include "QVFileCopy.h"
#include "QVThreads.h"
#include "QVUtilsSystem.h"
#include "SyncDecideSettings.h"
#include "QVWideStrings.h"
#include "SyncDatabaseInterface.h"
#include "SyncProfilePrepClass.h"
#include "SyncProtocolSharedTypes.h"
#include "SysUtilsW.h"
#include "WinErrors.h"

// Orders by the locale first and by plain string comparison second. A locale comparison can return
// 0 for two different strings; without the second step such names would count as equal and their
// order would be left open. Callers should test the sign only, because the locale result is passed
// on unchanged.
int CompareAnsiLocaleThenOrdinal(const AnsiString& A, const AnsiString& B) {
  const int R = AnsiCompareStrA(A, B);
  if (R != 0) return R;
  const int O = A.compare(B);
  return O < 0 ? -1 : (O > 0 ? 1 : 0);
}

// True as soon as one feature needs stored records. Two of the conditions are pairs: exact mirror
// deletions count only when deletions are delayed too, and partial updating counts only while the
// remote MD5 service is not used.
bool tSyncProfilePrep::GetUsingDatabase() const {
  return UseReferenceList || CacheDestination || CacheSource ||
         (ExactMirrorDeletes && DelayDeletions) || (PartialFileUpdating && !UseRemoteMD5Service);
}

bool tSyncProfilePrep::SizeIdentical(int64_t A, int64_t B) const {
  return SizesIdenticalInBlocks(A, B, UsingBlockSize);
}

bool tSyncProfilePrep::NameEqualsCaseSensitiveOrNot(const UnicodeString& A,
                                                    const UnicodeString& B) const {
  if (CaseSensitiveMode) return A == B;
  // Both names go through the same upper-casing, so the shortcut for single characters cannot make
  // the two sides differ in treatment.
  auto Up = [](const UnicodeString& S) {
    return S.size() == 1 ? UnicodeString(1, UpCaseW(S[0])) : UpperCaseW(S);
  };
  return Up(A) == Up(B);
}

bool tSyncProfilePrep::LeftFileExists(const UnicodeString& s) const {
  return FileExistsLong(s);
}

bool tSyncProfilePrep::RightFileExists(const UnicodeString& s) const {
  return FileExistsLong(s);
}

bool tSyncProfilePrep::SyncFileExists(const UnicodeString& s, bool isLeft) const {
  return isLeft ? LeftFileExists(s) : RightFileExists(s);
}

// Builds one key for all spellings of a folder: backslashes become slashes and outer slashes go,
// so "\Docs\Sub\" and "Docs/Sub" both give "Docs/Sub", and "/" gives the empty key. Letter case is
// kept, so folders that differ only in case have separate entries.
UnicodeString tSyncProfilePrep::WholeListingKey(const UnicodeString& Folder) {
  UnicodeString K = Folder;
  for (char16_t& C : K)
    if (C == u'\\') C = u'/';
  size_t B = 0;
  while (B < K.size() && K[B] == u'/')
    ++B;
  size_t E = K.size();
  while (E > B && K[E - 1] == u'/')
    --E;
  return K.substr(B, E - B);
}

void tSyncProfilePrep::NoteWholeListing(bool Right, const UnicodeString& Folder) {
  std::lock_guard<std::mutex> L(WholeListingsLock);
  // A repeated note for the same folder overwrites the time, which restarts the 15 minutes that
  // ListingWasWhole allows. The steady clock keeps this age independent of changes to the system
  // time.
  WholeListings[Right ? 1 : 0][WholeListingKey(Folder)] = std::chrono::steady_clock::now();
}

// Answers true only for a folder noted on this side less than 15 minutes ago; an unknown folder
// and an older note both give false. The key function must be the one used when noting, or the
// lookup misses.
bool tSyncProfilePrep::ListingWasWhole(bool Right, const UnicodeString& Folder) const {
  std::lock_guard<std::mutex> L(WholeListingsLock);
  const auto& M = WholeListings[Right ? 1 : 0];
  const auto It = M.find(WholeListingKey(Folder));
  return It != M.end() && std::chrono::steady_clock::now() - It->second < std::chrono::minutes(15);
}

// ---------------------------------------------------------------------------
// The per-path lock around changing into and creating remote folders

namespace {

// The same path, or one lies below the other ("/" and "\" both delimit).
bool PathsOverlap(const UnicodeString& A, const UnicodeString& B) {
  auto IsDelim = [](char16_t C) { return C == u'/' || C == u'\\'; };
  auto Norm = [&](UnicodeString S) {
    // One character is kept, so the root "/" does not shrink to an empty path.
    while (S.size() > 1 && IsDelim(S.back()))
      S.pop_back();
    return S;
  };
  const UnicodeString X = Norm(A), Y = Norm(B);
  const UnicodeString& Short = X.size() <= Y.size() ? X : Y;
  const UnicodeString& Long = X.size() <= Y.size() ? Y : X;
  // The shorter path must be a prefix of the longer one. The match is exact, so paths that differ
  // in case or in their inner delimiters do not overlap here.
  if (Long.compare(0, Short.size(), Short) != 0) return false;
  // A bare prefix is not enough: "/a" overlaps "/a/b" because a delimiter follows, but not "/ab".
  // The last test covers a root such as "/", where the delimiter belongs to the shorter path
  // itself.
  return Long.size() == Short.size() || IsDelim(Long[Short.size()]) ||
         (!Short.empty() && IsDelim(Short.back()));
}

uintptr_t ThisThreadTag() {
  return uintptr_t(GetCurrentThreadId());
}

} // namespace

// Waits until the first listed path that overlaps APath belongs to this thread, or no listed path
// overlaps, and then adds APath with the thread's tag. Without a lock list it returns at once.
// Pair each successful call with LeaveChDirMkDirLock; when the wait is aborted it throws and has
// added nothing, so there is nothing to leave.
void tSyncProfilePrep::EnterChDirMkDirLock(const UnicodeString& APath) {
  TThreadsafeStringList* L = ChDirMkDirLockList.get();
  if (!L) return;
  const uintptr_t Me = ThisThreadTag();
  for (;;) {
    {
      // Search and insertion share one hold of the list's lock, so two threads cannot both find
      // the path free and both add it.
      TCriticalSectionLock Hold(L->CS());
      uintptr_t Holder = 0;
      for (int32_t i = 0; i < L->Count(); ++i) {
        if (PathsOverlap(L->Strings(i), APath)) {
          Holder = uintptr_t(L->Objects(i));
          break;
        }
      }
      // A thread may enter again below or above a path it already holds, otherwise it would wait
      // for itself. Tag 0 means that no holder was found.
      if (Holder == 0 || Holder == Me) {
        L->AddObject(APath, reinterpret_cast<TObject*>(Me));
        return;
      }
    }
    if (DoEnquireAborting(true, true)) throw EQVFTPCanceled(u"Operation abgebrochen");
    // The list's lock is released by now, so the holder can remove its entry during the pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Finds the entry by its text, not by its thread, so pass the same string that was given to
// EnterChDirMkDirLock.
void tSyncProfilePrep::LeaveChDirMkDirLock(const UnicodeString& APath) {
  if (ChDirMkDirLockList) ChDirMkDirLockList->DeleteString(APath);
}

// ---------------------------------------------------------------------------
// Names

UnicodeString tSyncProfilePrep::GetPartSuffixFrom(const UnicodeString& AName) {
  UnicodeString N = AName;
  // The name is tested as it stands first; decryption is tried only if it does not look like a
  // split part. A name that is no part in either form gives an empty suffix.
  if (!IsSplitPartName(N)) N = PossiblyDecryptFilename(N);
  return IsSplitPartName(N) ? GetPartSuffix(N) : UnicodeString();
}

void tSyncProfilePrep::SetSubpathsPossiblyEncryptingRightSide(TFileListEntry* AnEntry,
                                                              const UnicodeString& ANewSubPath) {
  if (!AnEntry) return;
  // An empty subpath stays empty on the right as well and is never sent through encryption or
  // given a leading backslash.
  UnicodeString Right;
  if (!ANewSubPath.empty())
    Right = EnsureLeadingBackslash(
        PossiblyEncryptPath(UnicodeString(), ANewSubPath, true, true, u"\\", AnEntry, true));
  AnEntry->SetSubpath(ANewSubPath, Right);
}

void tSyncProfilePrep::DeleteAlternateDuplicates(const UnicodeString& FolderPath, DirType* Rec,
                                                 bool Right) {
  // Only local sides are handled, because the comparison below opens both files by path.
  if (!Rec || !Rec->Alternates || (Right ? RightIsFTP : LeftisFTP)) return;
  Checkpoint("DeleteAltDup");
  const UnicodeString Display = Rec->GetListedName();
  const UnicodeString Key = NormalizeUnicodeNFC(Display);
  const UnicodeString Delim = PathDelim;
  TAlternateFileNames& Alts = *Rec->Alternates;
  for (int32_t i = 0; i < Alts.Count();) {
    const UnicodeString Alt = Alts.GetNameByIndex(i);
    // A duplicate must have the same NFC form as the listed name and still be a different name
    // under the profile's case rule. For example, "é" stored as one character and as "e" plus a
    // combining accent qualifies; a name differing merely in ignored case does not.
    if (NormalizeUnicodeNFC(Alt) != Key || NameEqualsCaseSensitiveOrNot(Alt, Display)) {
      ++i;
      continue;
    }
    const UnicodeString Keep = JoinPathParts(FolderPath, Display, Delim);
    const UnicodeString Dup = JoinPathParts(FolderPath, Alt, Delim);
    if (CompareFileData(Keep, Dup, true, false, false) != 0) {
      ++i;
      continue;
    }
    // The listing changes nothing on the storage: the deletion waits until
    // the list is complete, and is compared once more then (either file may
    // have changed meanwhile).
    AddDeferredStorageChange(u"Deleting identical duplicate file " + Dup, [Keep, Dup]() {
      if (CompareFileData(Keep, Dup, true, false, false) != 0) return false;
      return DeleteFileLong(Dup);
    });
    // The next alternate moves into this index, so i is not advanced here.
    Alts.DeleteByIndex(i);
  }
}

// A file that cannot be deleted is logged and the loop goes on. The list is emptied in either
// case, so a failed deletion is not tried again from it.
void tSyncProfilePrep::DeleteRemoteListingFiles(std::vector<UnicodeString>& TheRemoteListingFiles) {
  for (const UnicodeString& F : TheRemoteListingFiles) {
    if (!DeleteFileLong(F))
      LogLine(u"Error \"" + SysErrorText(int64_t(GetLastError()), true) + u"\" deleting " + F);
  }
  TheRemoteListingFiles.clear();
}

// ---------------------------------------------------------------------------
// Database name

void tSyncProfilePrep::FindNewDatabaseName() {
  constexpr int32_t LastCandidate = 999;
  int32_t LastTested = LastCandidate;
  NameForDatabase = Name;
  EscapedDBName = false;
  bool Free = false;
  // Every candidate is tested through the one database object; without it
  // no name can be shown to be free.
  if (!Database) LastTested = 0;
  for (int32_t Counter = 1; Counter <= LastTested; ++Counter) {
    if (Counter > 1) {
      NameForDatabase = Name + u"___" + IntToStr(Counter);
      EscapedDBName = true;
    }
    bool Taken = false;
    try {
      Taken = FindLatestDatabase(false, false, false, false, true, true);
    } catch (const std::exception&) {
      // A search that fails cannot show the name is free.
      Taken = true;
    }
    // A database opened by the search is closed before the next candidate is tried through the
    // same object. A failure to close does not change the verdict on the name.
    if (Database && Database->Open) {
      try {
        Database->CloseDatabase(false, !RunningUnattended, Now());
      } catch (const std::exception&) {
      }
    }
    if (!Taken) {
      Free = true;
      break;
    }
    if (!Database) break; // the search let go of it: the next names cannot be tested
  }
  // The base paths and their flag are reset together with the object, so nothing from a tested
  // candidate is carried into the new database.
  Database.reset();
  DBLeftBasePath.clear();
  DBRightBasePath.clear();
  UseDBPaths = false;
  if (!Free) {
    NameForDatabase = Name;
    EscapedDBName = false;
    throw EPrepException(u"No free database name for profile \"" + Name + u"\": \"" + Name +
                         u"\" and \"" + Name + u"___2\" to \"" + Name + u"___" +
                         IntToStr(LastCandidate) + u"\" are all in use.");
  }
}

// ---------------------------------------------------------------------------
// Entry order and labels

int32_t tSyncProfilePrep::CompareEntriesByNameAndSubPath(const TFileListEntry* A,
                                                         const TFileListEntry* B) {
  // Names decide first; the left subpath only separates entries of the same name, so equal names
  // from different folders still get a fixed order.
  const int R = CompareAnsiLocaleThenOrdinal(AnsiString(A->Name()), AnsiString(B->Name()));
  if (R != 0) return R;
  return CompareAnsiLocaleThenOrdinal(AnsiString(A->LeftSubPath()), AnsiString(B->LeftSubPath()));
}

UnicodeString tSyncProfilePrep::GetCopyModeString(TCopyMode cm, uint32_t Flags,
                                                  uint32_t ActionFlags) const {
  // LeftToRight alone picks the text, so a run in both directions shows the left-to-right form.
  auto Dir = [this](const char16_t* L2R, const char16_t* R2L) {
    return UnicodeString(LeftToRight ? L2R : R2L);
  };
  const UnicodeString Equal = (Flags & 0x800) ? UnicodeString(u"gleich") : UnicodeString();
  switch (cm) {
  case cmLeftToRight:
    return (ActionFlags & 0x20) ? UnicodeString(u"Zeit->") : UnicodeString(u"\u00E8");
  case cmRightToLeft:
    // This comes before the time flag, so an integrity test shows "test" for this mode whatever
    // the action flags say.
    if (TestIntegrityMode > 0) return u"test";
    return (ActionFlags & 0x20) ? UnicodeString(u"<-Zeit") : UnicodeString(u"\u00E7");
  case cmConflict:
    return (Flags & 0x1000) ? UnicodeString(u"UNGLEICH") : UnicodeString(u"KONFLIKT");
  case cmMove:
    return u"VERSCH.";
  case cmDelete:
  case cmDeleteFromSource:
    return (ActionFlags & 0x01) ? UnicodeString(u"Vers.Entf.") : UnicodeString(u"L\u00D6SCHEN");
  case cmLeftToRightAfterRename:
    return u"\u00EC";
  case cmRightToLeftAfterRename:
    return u"\u00EB";
  case cmRenameLeftCopyBoth:
    return u"\u00EC\u00E7";
  case cmRenameRightCopyBoth:
    return u"\u00EB\u00E8";
  case cmAdjustCase:
    return Dir(u"Case->", u"<-Case");
  case cmAdjustFolderTime:
    return Dir(u"Zeit->", u"<-Zeit");
  case cmOwner:
    return Dir(u"Bes.->", u"<-Bes.");
  case cmGroup:
    return Dir(u"Gruppe->", u"<-Gruppe");
  case cmPermissions:
    return Dir(u"Rechte->", u"<-Rechte");
  case cmOwnPerm:
    return Dir(u"Bes/Rechte->", u"<-Bes/Rechte");
  case cmGrpPerm:
    return Dir(u"Grp/Rechte->", u"<-Grp./Rechte");
  case cmAttributes:
    return Dir(u"Attr->", u"<-Attr");
  case cmRename:
    return u"UMBEN.";
  default: // cmNot, cmUndetermined, cmUnsuccessful, cmSkipped, cmDefault
    return Equal;
  }
}

// ---------------------------------------------------------------------------
// Deferred storage changes

void tSyncProfilePrep::AddDeferredStorageChange(const UnicodeString& Description,
                                                std::function<bool()> Action) {
  std::lock_guard<std::mutex> L(FDeferredLock);
  // The action runs later, possibly long after the caller has returned, so it must own all it
  // uses.
  FDeferred.push_back({Description, std::move(Action)});
}

int32_t tSyncProfilePrep::DeferredStorageChangeCount() const {
  std::lock_guard<std::mutex> L(FDeferredLock);
  return int32_t(FDeferred.size());
}

std::vector<UnicodeString> tSyncProfilePrep::DeferredStorageChangeDescriptions() const {
  std::lock_guard<std::mutex> L(FDeferredLock);
  std::vector<UnicodeString> R;
  for (const TDeferredStorageChange& C : FDeferred)
    R.push_back(C.Description);
  return R;
}

// Runs the queued changes in the order they were added and returns how many succeeded. In a
// preview they are logged and dropped, not kept for a later full run, and the result is 0.
int32_t tSyncProfilePrep::CarryOutDeferredStorageChanges(bool FullOp) {
  std::vector<TDeferredStorageChange> Work;
  {
    std::lock_guard<std::mutex> L(FDeferredLock);
    // Swapping under the lock lets the actions run without it. An action may therefore queue
    // another change without blocking itself; that change waits for the next call.
    Work.swap(FDeferred);
  }
  int32_t Done = 0;
  for (TDeferredStorageChange& C : Work) {
    if (!FullOp) {
      LogLine(u"Not done in preview: " + C.Description);
      continue;
    }
    bool OK = false;
    UnicodeString Why;
    try {
      // An empty action counts as failed instead of being called. An action that returns false or
      // throws a standard exception is logged, and the remaining changes still run.
      OK = C.Action && C.Action();
    } catch (const std::exception& E) {
      Why = u" (" + UTF8Decode(AnsiString(E.what())) + u")";
    }
    if (OK) ++Done;
    LogLine((OK ? u"Done: " : u"Failed: ") + C.Description + Why);
  }
  return Done;
}

// Folder removal after the pass (deepest first) and folder creation steps.
#include <atomic>

#include "Basics.h"
#include "BasicsPaths.h"
#include "QVAnsiStringUtils.h"
#include "QVExceptionReport.h"
#include "QVFolderTraverse.h"
#include "QVGlobal.h"
#include "QVUtils.h"
#include "QVUtilsConfig.h"
#include "SideErrors.h"
#include "SyncDatabase.h"
#include "SyncFileCopy.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfileRunFileActions.h"
#include "SyncResults.h"
#include "SyncProfileRunClass.h"
#include "QVCheckpoints.h"
#include "SyncProfileSettingsDefaults.h"
#include "SysUtilsW.h"
#include "WinErrors.h"

namespace {

// The object of a queued folder that must go (its address only).
TObject MustMarker;

bool LogOpen() {
  return ThreadRunLogOpen();
}

// The number a side's failure to remove a folder gives.
int64_t RemoveDirCodeOf(const std::exception& E) {
  // Tested before the general side error, so this type gives ERROR_DIR_NOT_EMPTY whatever else the
  // exception carries.
  if (dynamic_cast<const EQVFTPFolderNotEmpty*>(&E)) return ERROR_DIR_NOT_EMPTY;
  const auto* S = dynamic_cast<const ESideError*>(&E);
  // Any other exception gives 0, which RoutineRemoveDirFailure does not list, so the sweep treats
  // it as a real failure and logs it.
  if (!S) return 0;
  if (S->Code != 0) return S->Code;
  // A side error without a number can still tell a missing folder by its kind; other kinds stay 0
  // and so count as real.
  return S->Kind == TSideErrorKind::NotFound ? ERROR_PATH_NOT_FOUND : 0;
}

// A folder that still holds something, or is gone already: no failure
// worth a line unless the folder had to go.
bool RoutineRemoveDirFailure(int64_t Code) {
  // ERROR_ACCESS_DENIED and ERROR_SHARING_VIOLATION are left out, so these earn a log line even
  // for a folder that was only tried.
  for (const uint32_t C : {ERROR_DIR_NOT_EMPTY, ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
                           ERROR_FILE_EXISTS, ERROR_ALREADY_EXISTS})
    if (Code == int64_t(C)) return true;
  return false;
}

} // namespace

// Returns true only when s is new in the list. A later call may raise an entry to "must go" but
// never lowers it: adding s with Must false gives true and a null object, adding it again with
// Must true gives false and sets the marker, and a third call with Must false changes nothing.
bool tSyncProfileRun::RemoveFoldersListAdd(TStringList* TheList, const UnicodeString& s,
                                           bool Must) {
  // A blank path must not reach DoRemoveDir, so it is turned away here.
  if (!TheList || Trim(s).empty()) return false;
  TQVCriticalSection* CS = FolderChModCritSect.get();
  if (CS) CS->Acquire();
  bool Added = false;
  int32_t i = TheList->IndexOf(s);
  if (i < 0) {
    // The sweep only asks whether the object is null, so one shared static address serves for all
    // entries and nothing has to be freed.
    TheList->AddObject(s, Must ? &MustMarker : nullptr);
    Added = true;
  } else if (Must) {
    TheList->SetObjects(i, &MustMarker);
  }
  if (CS) CS->Release();
  return Added;
}

// An empty result means the folder is gone; otherwise it is the text of the failure.
// LastRemoveDirTries and LastRemoveDirCode carry the details to RemoveEmptyFoldersOneSide, so they
// must be read before the next call resets them.
UnicodeString tSyncProfileRun::DoRemoveDir(const UnicodeString& s, tQVFolderTraverse* Trav,
                                           bool isRightSide) {
  LastRemoveDirTries = 0;
  LastRemoveDirCode = 0;
  // Without a traverser the path is handled as a local one.
  if (Trav && !Trav->Capabilities().Local) {
    // The traverser removes the last level of the URL path; a name that
    // would have to be cut or that is no single level is refused.
    UnicodeString Name = ExtractFileNameAny(s);
    // A refusal leaves both the tries and the code at 0, so the caller logs it as a real failure
    // with 0 tries.
    if (Name.size() > 500 || Name == u".." || Name == u"." || Name.empty())
      return u"Folder name refused: " + PathForDisplay(s);
    LastRemoveDirTries = 1;
    try {
      int64_t r = Trav->DeleteFolder(s);
      LastRemoveDirCode = r;
      return r == 0 ? UnicodeString() : LastErrorTextWithPrefix(UnicodeString(), r);
    } catch (const Exception& E) {
      // The exception is turned into a number here so that the caller can tell a folder that is
      // merely not empty from a real failure.
      LastRemoveDirCode = RemoveDirCodeOf(E);
      return E.Message();
    } catch (const std::exception& E) {
      LastRemoveDirCode = RemoveDirCodeOf(E);
      return UTF8DecodeLenient(E.what());
    }
  }
  // Both objects live until the method returns, so they span the retries and the deletion of
  // leftover files below.
  TMonitorIgnore IgnoreFolder(*this, u"RD", u"RD", 10), IgnoreParent(*this, u"RD", u"RD", 5);
  IgnoreFolder.Add(2, s, isRightSide);
  IgnoreParent.Add(3, ExtractFilePathAny(s), isRightSide);
  // Cleared first, so that FirstError cannot be a number left by an earlier call.
  SetLastError(0);
  // When nobody wants to hear of failures, one try per round is enough; otherwise each round may
  // take five.
  const int Tries = IgnoreDeletingFolderErrors ? 1 : 5;
  LastRemoveDirTries = Tries;
  bool ok = RemoveDirLong(s, Tries);
  // Kept before the attempts below, whose own calls can overwrite the last error. It decides about
  // the access-denied round and is what the caller gets to see.
  const uint32_t FirstError = GetLastError();
  UnicodeString Result;
  if (!ok) {
    Result = LastErrorText();
    // Files the desktop leaves behind do not keep a folder alive.
    bool Cleared = false;
    for (const char16_t* Junk : {u".DS_Store", u"Thumbs.db"}) {
      UnicodeString j = (s + u"/") + Junk;
      if (FileExistsLong(j) && DeleteFileLong(j)) Cleared = true;
    }
    // Another round is only worth its time when one of the two files was really deleted.
    if (Cleared) ok = RemoveDirLong(s, Tries);
  }
  if (!ok && MultipleVersions) {
    const UnicodeString V = RealVersionsFolder;
    // The versions folder has to be a plain name directly below s. With a delimiter in it, or with
    // versions kept in another layout, this step does not apply.
    if (!V.empty() && V.find(u'\\') == UnicodeString::npos && V.find(u'/') == UnicodeString::npos &&
        OlderSubfolder && !OlderTree) {
      UnicodeString Sub = (s + u"/") + V;
      if (DirectoryExistsLong(Sub)) {
        for (const char16_t* Junk : {u"Thumbs.db", u".DS_Store"}) {
          UnicodeString j = (Sub + u"/") + Junk;
          if (FileExistsLong(j)) DeleteFileLong(j);
        }
        // The folder s is tried again only once its versions subfolder is gone; if that removal
        // fails, s stays as well.
        if (RemoveDirLong(Sub, 1)) ok = RemoveDirLong(s, Tries);
      }
    }
  }
  // The test uses the first error, not that of a later round. The attributes are reset because
  // they may be what denied the removal, and then one more round is made.
  if (!ok && FirstError == ERROR_ACCESS_DENIED) {
    SetFileAttributesLong(s, 0);
    ok = RemoveDirLong(s, Tries);
  }
  if (ok) {
    // The first round may have left an error text here, and the caller takes any text as a
    // failure.
    Result.clear();
    if (DoMoveDeletedFilesIntoFolder) {
      // The folder for deleted files keeps the removed folder's place.
      int32_t Dummy = 0;
      // The left side is asked first. With RealLeftPath /a/b and s /a/b/c/d, Rel becomes /c/d and
      // that path is made below the left folder for deleted files. The min keeps substr within the
      // string, and Dummy takes a count that is not used.
      if (LeftFolderForDeletedFilesOK && IsSameOrSubPath(s, RealLeftPath, false)) {
        UnicodeString Rel = s.substr(std::min(s.size(), RealLeftPath.size()));
        MakeSurePathExists(CleanPathDelims(UseMoveDeletedFilesIntoFolderL + u"/" + Rel), Dummy,
                           nullptr);
      } else if (RightFolderForDeletedFilesOK && IsSameOrSubPath(s, RealRightPath, false)) {
        UnicodeString Rel = s.substr(std::min(s.size(), RealRightPath.size()));
        MakeSurePathExists(CleanPathDelims(UseMoveDeletedFilesIntoFolderR + u"/" + Rel), Dummy,
                           nullptr);
      }
    }
  }
  // After a success the code stays 0, even when the first round had failed.
  if (!ok) LastRemoveDirCode = FirstError;
  // The caller reads GetLastError after a failure, so the first error is put back over whatever
  // the later steps left there.
  SetLastError(FirstError);
  return Result;
}

// Works through TheList in sweeps: each folder removed may queue its parent for the next sweep, so
// an emptied branch is taken away level by level. After /b/x/y goes, /b/x is tried in the next
// sweep. The caller's pointer is replaced along the way, so its first contents are lost.
void tSyncProfileRun::RemoveEmptyFoldersOneSide(std::unique_ptr<TThreadsafeStringList>& TheList,
                                                tQVFolderTraverse* TheTraverser,
                                                int32_t& FoldersRemovedCounter,
                                                const UnicodeString& TheBasePath, bool isFTP,
                                                bool isRightSide) {
  if (!TheList) return;
  const UnicodeString Delim = isFTP ? UnicodeString(u"/") : PathDelim;
  UnicodeString Base = TheBasePath;
  // One closing delimiter is cut so that Base compares equal to a parent path cut from an entry. A
  // lone "/" is kept, as it would become empty.
  if (Base.size() > 1 && (Base.back() == u'/' || Base.back() == u'\\')) Base.pop_back();
  // Each sweep removes a level at least; a bound keeps a faulty list finite.
  for (int Sweep = 0; Sweep < 4096; ++Sweep) {
    std::unique_ptr<TThreadsafeStringList> Next;
    if (RemoveEmptyFolders) {
      Next = std::make_unique<TThreadsafeStringList>();
      // In a sorted list a parent stands before its children (/b/x before /b/x/y), so the backward
      // walk below meets the children first.
      Next->SetSorted(true);
    }
    for (int32_t i = TheList->Count() - 1; i >= 0; --i) {
      ++TotalRemCounter;
      // This leaves the current sweep only. Parents already queued start one more, which stops
      // here at its first entry with nothing queued, and that ends the outer loop.
      if (FullAbort && !IsMainThread) break;
      const UnicodeString P = TheList->Strings(i);
      const bool Must = TheList->Objects(i) != nullptr;
      UnicodeString Res;
      try {
        Res = DoRemoveDir(P, TheTraverser, isRightSide);
        if (Res.empty()) {
          ++FoldersRemovedCounter;
          if (LogOpen()) {
            ThreadLogLine(FileActionTimePrefix() + u"ORDNER GELÖSCHT: " + PathForDisplay(P));
          }
          if (Database && IsSameOrSubPath(P, Base, false)) {
            // Rel keeps its leading delimiter: Base /srv/r and P /srv/r/x/y give /x/y, which on a
            // remote side becomes \x\y.
            UnicodeString Rel = P.substr(std::min(P.size(), Base.size()));
            if (isFTP) Rel = ReplaceAll(Rel, u"/", u"\\");
            // Caught here and not by the outer handler, which would report a folder as not deleted
            // that is in fact gone. The parent is still queued afterwards.
            try {
              Database->UpdateForFolderDeletion(Rel, !isRightSide, false);
            } catch (const Exception& E) {
              NoteDatabaseFailure(E, u"UpdateForFolderDeletion");
            }
          }
          if (Next) {
            UnicodeString Parent = P;
            // A parent qualifies only inside Base; Base itself only if
            // OnMovingRemoveBaseSourceFolder is set. One that is in this sweep's list or already
            // queued is not added again. It gets no marker, so finding it still filled passes
            // without a log line.
            if (P != Base && CutLastPathLevel(Parent, Delim) && !Parent.empty() &&
                (Parent != Base || OnMovingRemoveBaseSourceFolder) &&
                IsSameOrSubPath(Parent, Base, false) && TheList->IndexOf(Parent) < 0 &&
                Next->IndexOf(Parent) < 0)
              Next->Add(Parent);
          }
        } else if (LogOpen() && !IgnoreDeletingFolderErrors) {
          // Read before any other call here can change it; DoRemoveDir has put the first error of
          // a local removal there.
          const uint32_t E = GetLastError();
          const bool Real = !RoutineRemoveDirFailure(LastRemoveDirCode);
          // A folder marked as must go is reported even for a routine reason such as still holding
          // files.
          if (Must || Real) {
            ThreadLogLine(FileActionTimePrefix() + u"Ordner nicht gelöscht " + PathForDisplay(P) +
                          u" (" + Res + u", Versuche: " + IntToStr(LastRemoveDirTries) + u")");
            if (!isFTP && (E == ERROR_DIR_NOT_EMPTY || E == ERROR_ACCESS_DENIED))
              LogFolderListing(ThreadRunLog(), P);
          }
          if (E == ERROR_SHARING_VIOLATION) ++FoldersRemoveSharingProblems;
        }
      } catch (const std::exception& Ex) {
        // An exception costs this one folder; the walk goes on with the next.
        if (!IgnoreDeletingFolderErrors)
          ThreadLogLine(u"Ordner nicht gelöscht " + PathForDisplay(P) + u" (" +
                        UTF8DecodeLenient(Ex.what()) + u"/" + Res + u", Versuche: " +
                        IntToStr(LastRemoveDirTries) + u")");
      }
    }
    // Without RemoveEmptyFolders no parents are collected, and the given list is walked just once.
    if (!Next) break;
    TheList = std::move(Next);
    if (TheList->Count() == 0) break;
  }
}

// To be called when the copiers are done with the folders, since a folder still in use would count
// as filled. The lists were gathered during the pass through RemoveFoldersListAdd.
void tSyncProfileRun::DoRemoveEmptyFolders() {
  // The pass is over: its entries' counts are not needed again.
  ForgetFileChildCounts();
  if (RunningWithoutDeletions) return;
  // A side is swept when the run writes to it, or when it is the source of a run that moves files.
  // A left-to-right run with mmCopy therefore sweeps the right side only.
  if (LeftTraverser && LeftTraverser->CanDeleteFolders() &&
      (RightToLeft || (LeftToRight && MoveFilesMode != mmCopy)))
    RemoveEmptyFoldersOneSide(RemoveFoldersListL, LeftTraverser, SR->FoldersRemovedL, ThisLeftPath,
                              !LeftTraverser->Capabilities().Local, false);
  if (RightTraverser && RightTraverser->CanDeleteFolders() &&
      (LeftToRight || (RightToLeft && MoveFilesMode != mmCopy)))
    RemoveEmptyFoldersOneSide(RemoveFoldersListR, RightTraverser, SR->FoldersRemovedR,
                              ThisRightPath, !RightTraverser->Capabilities().Local, true);
}

// Counts of the files below each folder entry, per side, made once per file
// list and kept up to date as files go: a question costs one lookup instead
// of a walk of the subtree.
int64_t tSyncProfileRun::FileChildCount(TFileListEntry* Rec, bool isRight) {
  // HasNoFileChild calls this with TreeCritSect held and after matching the maps to the current
  // list; a call without both could read stale counts.
  auto& Counts = FileChildCounts[isRight ? 1 : 0];
  auto it = Counts.find(Rec);
  if (it != Counts.end()) return it->second;
  // An explicit stack: trees can be deep.
  struct TFrame {
    TFileListEntry* Folder;
    size_t Next;
    int64_t Sum;
  };
  std::vector<TFrame> Stack;
  // The files the scan kept no entry for are there on both sides.
  Stack.push_back({Rec, 0, Rec->GetFilesWithoutEntry()});
  int64_t Result = 0;
  while (!Stack.empty()) {
    // F refers into the vector, so it must not be used after the push_back at the end of the loop,
    // which may move the frames.
    TFrame& F = Stack.back();
    TFileListEntryList* L = F.Folder->GetContainedFiles();
    if (!L) {
      // A folder whose contents are unknown counts as holding a file.
      Counts[F.Folder] = 1;
      Result = 1;
      Stack.pop_back();
      if (!Stack.empty()) Stack.back().Sum += Result;
      continue;
    }
    // When a folder is finished, its sum is stored and added to the folder above. For A with one
    // file and a subfolder B with two, B is stored as 2 and A as 1 + 2 = 3.
    if (F.Next >= L->size()) {
      Counts[F.Folder] = F.Sum;
      Result = F.Sum;
      Stack.pop_back();
      if (!Stack.empty()) Stack.back().Sum += Result;
      continue;
    }
    // Next advances before the child is looked at, so the walk resumes behind a subfolder once
    // that has been counted.
    TFileListEntry* C = (*L)[F.Next++];
    if (!C) continue;
    const bool Exists = isRight ? C->GetExistsRight() : C->GetExistsLeft();
    if (!Exists) continue;
    const bool Folder = isRight ? C->GetIsFolderRight() : C->GetIsFolderLeft();
    if (!Folder) {
      ++F.Sum;
      continue;
    }
    auto Known = Counts.find(C);
    // A subtree counted for an earlier question is added as one number and not walked again.
    if (Known != Counts.end()) {
      F.Sum += Known->second;
      continue;
    }
    Stack.push_back({C, 0, C->GetFilesWithoutEntry()});
  }
  return Result;
}

bool tSyncProfileRun::HasNoFileChild(TFileListEntry* Rec, bool isRight) {
  // Unknown contents answer "has files", so such a folder is not taken for empty.
  if (!Rec || !Rec->GetContainedFiles()) return false;
  TQVCriticalSection* CS = TreeCritSect.get();
  if (CS) CS->Acquire();
  // Counts belong to one list: made again for another one.
  const size_t Size = FileList ? FileList->size() : 0;
  // Pointer and size together identify the list, so one that has grown or shrunk is counted again
  // too. Both sides are cleared at once because they share this mark.
  if (FileChildCountsList != FileList || FileChildCountsSize != Size) {
    FileChildCounts[0].clear();
    FileChildCounts[1].clear();
    FileChildCountsList = FileList;
    FileChildCountsSize = Size;
  }
  bool r = FileChildCount(Rec, isRight) == 0;
  if (CS) CS->Release();
  return r;
}

void tSyncProfileRun::ForgetFileChildCounts() {
  TQVCriticalSection* CS = TreeCritSect.get();
  if (CS) CS->Acquire();
  FileChildCounts[0].clear();
  FileChildCounts[1].clear();
  FileChildCountsList = nullptr;
  FileChildCountsSize = 0;
  if (CS) CS->Release();
}

// Lowers the counts of all folders above the file instead of counting again: 3 in its folder and 5
// one level up become 2 and 4.
void tSyncProfileRun::NoteFileEntryGone(TFileListEntry* Rec, bool isRight) {
  if (!Rec) return;
  TQVCriticalSection* CS = TreeCritSect.get();
  if (CS) CS->Acquire();
  auto& Counts = FileChildCounts[isRight ? 1 : 0];
  // Counts made for another list or size are left alone; the next HasNoFileChild discards them.
  if (FileChildCountsList == FileList && FileList && FileChildCountsSize == FileList->size() &&
      !Counts.empty()) {
    // Every count made before the file went included it.
    for (TFileListEntry* P = Rec->Parent; P; P = P->Parent) {
      auto it = Counts.find(P);
      if (it != Counts.end() && it->second > 0) --it->second;
    }
  }
  // Changed under the same lock as the counts, so that a count made in between cannot include the
  // file twice or miss it.
  if (isRight)
    Rec->SetExistsRight(false);
  else
    Rec->SetExistsLeft(false);
  if (CS) CS->Release();
}

// Clears a file out of the way, makes or matches the folder at the destination, then queues the
// source for removal and updates the records. Created tells the caller whether the folder stands.
void tSyncProfileRun::CreateFolderOneSide(TFileListEntry* Rec, bool ToRight,
                                          const UnicodeString& LeftPath,
                                          const UnicodeString& RightPath,
                                          const UnicodeString& DBPath, TPassKinds PassKind,
                                          bool& Created) {
  const UnicodeString& Dest = ToRight ? RightPath : LeftPath;
  const UnicodeString& Source = ToRight ? LeftPath : RightPath;
  tQVFolderTraverse* Trav = ToRight ? RightTraverser : LeftTraverser;
  int32_t& Counter = ToRight ? SR->FoldersCreatedR : SR->FoldersCreatedL;
  const bool ExistsThere = ToRight ? Rec->GetExistsRight() : Rec->GetExistsLeft();
  const bool FolderThere = ToRight ? Rec->GetIsFolderRight() : Rec->GetIsFolderLeft();
  if (ExistsThere && !FolderThere) {
    // A file stands where the folder goes.
    int32_t c1 = 0, c2 = 0, c3 = 0;
    bool Gone = false;
    FileDelete(Dest, ToRight ? Rec->GetRightBasePath() : Rec->GetLeftBasePath(), c1, c2, c3, true,
               true, RecycleOverwrittenFiles, true, ToRight ? Rec->RightTime : Rec->LeftTime,
               ToRight, false, false, 0, Gone, Trav, false, Rec);
  }
  bool Skip = EnquireOnlyAdjustingMovedFiles();
  if (ToRight && !Skip) {
    const TFileListEntryList* L = Rec->GetContainedFiles();
    const bool HasFiles = L && !L->empty();
    // A flat right side has no subfolders. With zip packages a folder is made only if the unzip
    // service and CreateEmptyFolders are on and the row lists no contents; a single entry inside
    // is enough to skip it.
    Skip = FlatRightSide ||
           (UseZIPPackages && !(UseRemoteUnzipService && CreateEmptyFolders && !HasFiles));
  }
  if (Skip) {
    // No folder is made, so only the source side's volume gets a record.
    if (Database)
      MakeSurePathExistsInDatabase(DBPath, ToRight ? Database->LeftVolIdx : Database->RightVolIdx,
                                   ToRight ? Rec->LeftTime : Rec->RightTime, Rec);
    return;
  }
  // Compared at the end to tell a folder that was made from one that was already there.
  const int32_t Before = Counter;
  Created = false;
  if ((ToRight ? RightIsFTP : LeftisFTP) || (Trav && !Trav->Capabilities().Local)) {
    tQVFolderTraverse* U = Trav ? GetUnderlyingInternetTraverser(Trav) : nullptr;
    if (U) {
      int32_t Made = 0;
      // An exception counts as a failed attempt, so the second one is still made and a lasting
      // failure ends in the message below.
      for (int Attempt = 0; Attempt < 2 && !Created; ++Attempt) {
        try {
          Created = U->MakeSurePathExists(Dest, Made, false, true);
        } catch (const std::exception&) {
          Created = false;
        }
      }
      // Copiers count into it too.
      if (Made > 0) std::atomic_ref<int32_t>(Counter).fetch_add(Made);
      // Folders are made from the top: when any was made, this one is new
      // too and holds only what this run puts there, as one the scan listed
      // empty. Its uploads need not ask for each name.
      if (Created && Made > 0)
        NoteWholeListing(ToRight, ToRight ? RemoveRightBasePath(Dest, false)
                                          : RemoveLeftBasePath(Dest, false));
    }
    // During an abort the failure is expected and is not added to the errors.
    if (!Created && !DoEnquireAborting(false, false)) {
      const UnicodeString Msg = u"Fehler beim Erstellen des Ordners. Eventuell erlaubt der Server "
                                u"diesen Namen nicht:\n";
      ThreadLogLine(Msg + PathForDisplay(Dest));
      ++SR->FilesWithAccessProblems;
      // The line goes to the memo and the error list, so login data is taken out of the path.
      const UnicodeString Line = Msg + StripLoginFromPath(Dest, true);
      MemoLinesAdd(Line);
      if (errorlist) errorlist->Add(Line);
      NotifyShowPendingErrors();
    }
    // Created can be true here only if U was found, which needs a Trav, so Trav is not tested
    // again.
    if (Created && AdjustFolderTimes && Trav->CanAdjustFolderTimes()) {
      const TFileTime T = ToRight ? Rec->LeftTime : Rec->RightTime;
      Trav->SetTimestampFromUTC(Dest, T, T);
    }
  } else {
    // With SetFolderPropsLater the rights wait for the tSetFolderProps pass.
    const bool WithACL = !SetFolderPropsLater || PassKind == tSetFolderProps;
    Created = CreateOrMatchFolder(
        Source, Dest, Counter, ToRight ? cmLeftToRight : cmRightToLeft, WithACL,
        UnicodeString(ToRight ? u"Dir Action 1 " : u"Dir Action 2 ") + CopyModeNames[Rec->CopyMode],
        ToRight, Rec);
    // A folder the run makes takes its source's streams, as a copied file;
    // a remote side keeps none (this destination is local).
    if (Created && CopyADS && !(ExistsThere && FolderThere) && !(ToRight ? LeftisFTP : RightIsFTP))
      CopyStreamsOfFolder(*this, Source, Dest);
  }
  Rec->LastAction = Rec->CopyMode;
  // When files are moved, the source folder has to go as well, but it still holds them now. It is
  // only queued, and only once its counterpart exists.
  if (Created && MoveFilesMode != mmCopy && RemoveEmptyFolders)
    RemoveFoldersListAdd((ToRight ? RemoveFoldersListL : RemoveFoldersListR).get(), Source, true);
  if (!Created) return;
  // A raised counter means a new folder and a full update of the row; a folder that was merely
  // matched only needs its destination record.
  if (Counter > Before) {
    UpdateEntryAfterCopyingSimpleRecOnly(Rec, nullptr);
    UpdateEntryAfterCopyingWithDBHandling(Rec, nullptr);
    if (!ProgramSettings.FAbbreviatedLogs)
      ThreadLogLine(u"Ordner erstellt: " + PathForDisplay(Dest));
  } else if (Database) {
    MakeSurePathExistsInDatabase(DBPath, ToRight ? Database->RightVolIdx : Database->LeftVolIdx,
                                 ToRight ? Rec->LeftTime : Rec->RightTime, Rec);
  }
}

void tSyncProfileRun::CreateFolderRight(TFileListEntry* Rec, const UnicodeString& LeftPath,
                                        const UnicodeString& RightPath, const UnicodeString& DBPath,
                                        TPassKinds PassKind, bool& Created) {
  CreateFolderOneSide(Rec, true, LeftPath, RightPath, DBPath, PassKind, Created);
}

void tSyncProfileRun::CreateFolderLeft(TFileListEntry* Rec, const UnicodeString& LeftPath,
                                       const UnicodeString& RightPath, const UnicodeString& DBPath,
                                       TPassKinds PassKind, bool& Created) {
  CreateFolderOneSide(Rec, false, LeftPath, RightPath, DBPath, PassKind, Created);
}

// The flat list of a run made from its scanned tree, the pruning of the tree
// between job parts, and the merge of a duplicate folder into its twin.
#include "SyncProfilePrepClass.h"

#include "BasicsPaths.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "SyncFileStuffUrls.h"
#include "SysUtilsW.h"

namespace {

// A side's byte total: once unknown (negative) it stays -1.
void AddBytes(std::atomic<int64_t>& Total, int64_t Size) {
  // Example: a total of 100 meets a size of -1 and becomes -1; a later 50 leaves it at -1 instead
  // of giving 49.
  if (Total < 0 || Size < 0)
    Total = -1;
  else
    Total += Size;
}

} // namespace

void tSyncProfilePrep::CopyFileTreeToFlatList(TFileListEntryList* ATree, bool AtRoot,
                                              bool NeedToWaitForExtraThreads) {
  Checkpoint("CopyTree");
  if (NeedToWaitForExtraThreads) {
    // The tree must be complete before it is copied. If the wait fails, the method returns with
    // FileList and FlatListCreated as they were.
    const bool AllDone = WaitForExtraThreads(u"CopyTree");
    FreeExtraThreads(!AllDone);
    if (!AllDone) return;
  }
  if (!FileList) FileList = new TFileListEntryList();
  // Only a call at the root starts the list afresh; other calls append to what is there.
  if (AtRoot && (FlatListCreated || !FileList->empty())) FileList->clear();
  if (AtRoot) FileList->reserve(size_t(std::max<int32_t>(EntryCount, 0)));
  if (ATree) FlattenLevel(*ATree);
  // Up to here EntryCount only served to reserve space; now it becomes the real length of the
  // list.
  EntryCount = int32_t(FileList->size());
  if (AtRoot) FlatListCreated = true;
}

void tSyncProfilePrep::FlattenLevel(TFileListEntryList& Tree) {
  TFileListEntryList* ATree = &Tree;
  // Non-folders of a level come first, then each folder directly followed by its contents: file b
  // and folder a holding x give b, a, x. Conflict folders go with the files and are not entered.
  // The second loop tests the exact opposite, so an entry of this level is added once. FileList
  // holds the same pointers as the tree.
  for (PFileListEntry e : *ATree) {
    if (IsFolderEitherSide(e) && e->CopyMode != cmConflict) continue;
    FileList->push_back(e);
    if (e->GetExistsLeft() && !e->GetIsFolderLeft()) AddBytes(LeftFileBytes, e->LeftSize);
    if (e->GetExistsRight() && !e->GetIsFolderRight()) AddBytes(RightFileBytes, e->RightSize);
  }
  for (PFileListEntry e : *ATree) {
    if (!IsFolderEitherSide(e) || e->CopyMode == cmConflict) continue;
    FileList->push_back(e);
    if (TFileListEntryList* children = e->GetContainedFiles()) FlattenLevel(*children);
    // A folder the folder masks pass over is walked for matching folders
    // below; once walked, one that exists on one side only was passed over.
    if (Verifying && !(e->ItemFlags & ifSkipReasonMask) &&
        e->GetExistsLeft() != e->GetExistsRight() &&
        (e->Flags & (efDoNotCopy | efForceDescend)) == (efDoNotCopy | efForceDescend)) {
      e->ItemFlags |= ifSkippedFilteredByMask;
      ++(e->GetExistsLeft() ? LeftFilteredFolderCount : RightFilteredFolderCount);
    }
    // Tested after the mask check above, so a folder just marked as filtered is not also counted
    // as empty. A folder on both sides gets the flag but adds to neither count.
    if (Verifying && !e->GetHasNonFolderChild() && e->ItemFlags == 0) {
      e->ItemFlags = ifSkippedEmptyOrphaned;
      if (e->GetExistsLeft() != e->GetExistsRight()) {
        if (e->GetExistsLeft())
          ++LeftOrphanedEmptyFolderCount;
        else
          ++RightOrphanedEmptyFolderCount;
      }
    }
  }
}

// Cuts the tree down to the entries where recursion had stopped and the folders leading to them;
// the rest is deleted.
void tSyncProfilePrep::PrepareTreeForNextPart(TFileListEntryList* ATree) {
  if (!ATree) return;
  size_t i = 0;
  while (i < ATree->size()) {
    PFileListEntry e = (*ATree)[i];
    // Such an entry is kept with its contents, and both marks are cleared so that the next part
    // can take it up.
    if (e->GetRecursionStopped()) {
      e->SetRecursionStopped(false);
      e->Flags &= ~efDoNotCopy;
      ++i;
      continue;
    }
    if (TFileListEntryList* children = e->GetContainedFiles()) {
      PrepareTreeForNextPart(children);
      if (children->empty()) {
        // Detached before it is deleted, so the entry does not keep a pointer to a freed list.
        // Without children the folder itself is removed further down.
        e->SetContainedFiles(nullptr);
        delete children;
      }
    }
    if (e->GetContainedFiles()) {
      // What is left here only leads to a kept entry: it is walked through but not copied.
      e->Flags |= efDoNotCopy | efForceDescend;
      ++i;
      continue;
    }
    try {
      delete DisposeFileListEntry(e);
    } catch (...) {
    }
    // No ++i here: after the erase the next entry already stands at index i.
    ATree->erase(ATree->begin() + std::ptrdiff_t(i));
  }
}

namespace {

void MergeLog(const UnicodeString& Line) {
  ThreadLogLine(Line);
}

} // namespace

// Moves the files of FromPath first, then merges its subfolders one by one, and deletes FromPath
// at the end. The first failure stops the merge, and items moved by then stay in ToPath.
bool tSyncProfilePrep::MergeTrees(const UnicodeString& FromPath, const UnicodeString& ToPath,
                                  tQVFolderTraverse* Trav) {
  Checkpoint("MergeTrees");
  if (!Trav) return false;
  // Only an Internet side is asked to tell two spellings of one name apart.
  if (CompareNamesSortOrder(FromPath, ToPath) == 0 && Trav->Capabilities().Local) {
    MergeLog(u"Cannot merge case sensitive duplicates from a Windows machine, because Windows is "
             u"case insensitive.");
    return false;
  }
  const UnicodeString delim(1, Trav->GetDelim());
  PDirType F = nullptr;
  int64_t r = Trav->FindFirst(JoinPathParts(FromPath, u"*", delim), 511, F,
                              {.PrepareRecursive = true, .MaxAttempts = 2});
  if (r != 0) {
    MergeLog(u"Could not list " + FromPath + u": " + LastErrorText(u"", u"", true, uint64_t(r)));
    Trav->FindClose(F);
    return false;
  }
  // Subfolders are only collected here, so that recursion starts after this listing is closed.
  std::vector<UnicodeString> folders;
  while (r == 0) {
    const UnicodeString name = F->Name;
    if (name != u"." && name != u"..") {
      if (F->Attr & faDirectoryBit) {
        folders.push_back(name);
      } else {
        const tRenameResult rr = Trav->RenameFile(FromPath + delim + name, ToPath + delim + name);
        if (rr != rrOK) {
          MergeLog(u"Could not move " + name + u" from " + FromPath + u" to " + ToPath + u": " +
                   Trav->ErrorMsg());
          Trav->FindClose(F);
          return false;
        }
        MergeLog(u"Moved " + name + u" from " + FromPath + u" to " + ToPath);
      }
    }
    r = Trav->FindNext(F);
    // 18 ends the listing normally; another nonzero result is an error and gives up before any
    // folder is touched.
    if (r != 0 && r != 18) {
      MergeLog(u"Could not continue listing " + FromPath + u": " +
               LastErrorText(u"", u"", true, uint64_t(r)));
      Trav->FindClose(F);
      return false;
    }
  }
  Trav->FindClose(F);
  for (const UnicodeString& name : folders) {
    const UnicodeString source = FromPath + delim + name;
    const UnicodeString target = ToPath + delim + name;
    int32_t counter = 0;
    if (!Trav->MakeSurePathExists(target, counter, false, false)) {
      MergeLog(u"Could not make " + target + u": " + Trav->ErrorMsg());
      return false;
    }
    // The inner call deletes its own source folder, so FromPath has lost its listed subfolders by
    // the time it is deleted below.
    if (!MergeTrees(source, target, Trav)) return false;
  }
  const int64_t d = Trav->DeleteFolder(FromPath);
  if (d == 0) return true;
  MergeLog(u"Could not delete " + FromPath + u": " + Trav->ErrorMsg());
  // For these two results the log also gets a listing of FromPath, which shows what is still in
  // it.
  if ((d == 145 || d == 5) && ThreadRunLogOpen()) LogFolderListing(ThreadRunLog(), FromPath);
  return false;
}

// The run behind the passes over moved and renamed items: its storage,
// its list's look-up, its counters and its stop.
#include "SyncDecideMoves.h"
#include "SyncProfilePrepClass.h"
#include "SyncShellHooks.h"

namespace {

// Lets the move and rename passes reach the run: they get the list and settings as arguments, and
// ask here for storage look-ups, the stop and the counters. It holds only a reference, so the
// profile must outlive it.
class TPrepMoveSink final : public TMoveSink {
public:
  explicit TPrepMoveSink(tSyncProfilePrep& AProfile) : P(AProfile) {}
  void Log(const UnicodeString& Line) override { tSyncProfilePrep::LogLine(Line); }
  bool Aborting() override {
    ProcessMessagesKeepLastError();
    return P.DoEnquireAborting(true, true);
  }
  // The target of a move or rename on one side: taken when the storage
  // holds an item under that relative name (one the scan left out, or one
  // that appeared since).
  bool TargetTaken(const std::string& Rel, bool Right) override {
    tQVFolderTraverse* T = Right ? P.RightTraverser : P.LeftTraverser;
    const UnicodeString Base = Right ? P.RealRightPath : P.RealLeftPath;
    // Without a base path nothing can be looked up, so the name counts as taken, as it does when
    // the look-up throws.
    if (Base.empty()) return true;
    UnicodeString RelW = FromNative(Rel);
    const char16_t D = T ? T->GetDelim() : u'/';
    for (char16_t& c : RelW)
      if (c == u'\\') c = D;
    UnicodeString Full = Base;
    // Exactly one delimiter joins the parts: base "/data/" and "a\b.txt" give "/data/a/b.txt" with
    // "/" as delimiter. A base of "/" is emptied here and gets its delimiter back below.
    while (!Full.empty() && (Full.back() == D || Full.back() == u'/' || Full.back() == u'\\'))
      Full.pop_back();
    if (!RelW.empty() && RelW[0] != D) Full += D;
    Full += RelW;
    try {
      if (T) return T->FileExists(Full, false, 1) || T->DirectoryExists(Full, true);
      return FileExistsLong(Full) || DirectoryExistsLong(Full);
    } catch (const Exception&) {
      return true;
    }
  }
  void UnCountSCA(TFileListEntry* E) override { P.UnCountSCAFlag(E); }
  TFileListEntry* FindEntry(const UnicodeString& Sub, const UnicodeString& Name) override {
    const int32_t i = P.FindAFileIdx(Sub, Name, false, !P.CaseSensitiveMode);
    // The index is checked against the list as well, so a miss or a missing list gives null.
    return i < 0 || !P.FileList || size_t(i) >= P.FileList->size() ? nullptr : (*P.FileList)[i];
  }
  void ExactMirrorDeletion(TFileListEntry* E) override { P.ProcessExactMirrorDeletion(E); }
  void CountMovedFolder(bool Right) override { ++(Right ? P.RenameFoldersR : P.RenameFoldersL); }

private:
  tSyncProfilePrep& P;
};

} // namespace

TMoveSettings tSyncProfilePrep::MoveSettings() const {
  TMoveSettings S;
  // Filled anew for each pass, so EntryCount is the count at that moment.
  S.Base = DecisionSettings();
  S.MVAction = MVAction;
  S.CaseSensitive = CaseSensitiveMode;
  S.EntryCount = EntryCount;
  return S;
}

void tSyncProfilePrep::FindMovedFiles() {
  // A move needs an unmatched file on each side; LeftOrphans counts those that only the right side
  // has.
  if (!FileList || LeftEntryCount == 0 || RightEntryCount == 0 || LeftOrphans == 0 ||
      RightOrphans == 0 || !Subfolders)
    return;
  std::unique_ptr<TFileListEntryList> Sorted(MakeListSortedByNames());
  TPrepMoveSink Sink(*this);
  DecideMovedFiles(*Sorted, LeftOrphans, RightOrphans, MoveSettings(), Sink);
}

void tSyncProfilePrep::FindMovedFolders() {
  if (!FileList) return;
  TPrepMoveSink Sink(*this);
  DecideMovedFolders(*FileList, MoveSettings(), Sink);
}

void tSyncProfilePrep::FindRenamedFiles() {
  if (!DetectRenamedFiles || !FileList) return;
  TPrepMoveSink Sink(*this);
  DecideRenamedFiles(*FileList, MoveSettings(), Sink);
}

void tSyncProfilePrep::ClearActionsConflictingWithRenames() {
  // Unlike the rename search, this does not depend on DetectRenamedFiles.
  if (!FileList) return;
  TPrepMoveSink Sink(*this);
  DropActionsConflictingWithRenames(*FileList, MoveSettings(), Sink);
}

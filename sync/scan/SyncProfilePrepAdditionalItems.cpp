/*
 * Turns listed paths into tree entries one at a time. ProcessAdditionalItems hands each path to
 * TItemStep::Run, which splits it into folder and name, calls itself for a folder above that has
 * no entry yet, and then asks FindAFile for the item's own entry. Only an entry made by that call
 * is filled in, counted and decided. For a folder, a traverse job then fills the entry's child
 * list on a scanning thread while the caller waits.
 */
#include "SyncProfilePrepAdditionalItems.h"

#include "BasicsPaths.h"
#include "QVCheckpoints.h"
#include "QVUtils.h"
#include "SyncProfilePrepClass.h"
#include "SyncSelection.h"
#include "SyncTraverseThread.h"

namespace {

struct TItemStep {
  tSyncProfilePrep& P;
  bool OnlySelected;
  const UnicodeString &LeftPath, &RightPath;
  const AnsiString &LeftAW, &RightAW;

  // One listed path; Recursive: a listed folder is scanned below.
  void Run(const UnicodeString& Listed, bool Recursive) {
    UnicodeString Path = Listed;
    for (char16_t& C : Path)
      if (C == u'/') C = u'\\';
    // "a/b/c.txt" becomes "a\b\c.txt" and splits into Name "c.txt" and Sub "\a\b"; a bare "c.txt"
    // leaves Sub empty, which stands for the base folder.
    const size_t D = Path.find_last_of(u'\\');
    const UnicodeString Name = D == UnicodeString::npos ? Path : Path.substr(D + 1);
    UnicodeString Sub = D == UnicodeString::npos ? UnicodeString() : Path.substr(0, D);
    while (!Sub.empty() && Sub.back() == u'\\')
      Sub.pop_back();
    // A non-empty Sub starts with a backslash from here on, so the search for the last one below
    // finds a position.
    if (!Sub.empty() && Sub[0] != u'\\') Sub.insert(0, 1, u'\\');
    if (Name.empty() || Name == u"." || Name == u"..") return;
    const bool CaseInsensitive = !P.CaseSensitiveMode;
    // Missing folders above the item are added from the top down, each
    // completed for what it is on both sides.
    if (!Sub.empty() && Sub != Path) {
      const size_t PD = Sub.find_last_of(u'\\');
      // This lookup must not create: the nested Run would then find the folder already there and
      // leave it unfilled. It passes Recursive false, so the siblings of the listed item are not
      // scanned in.
      if (!P.FindAFile(Sub.substr(0, PD), Sub.substr(PD + 1), false, CaseInsensitive,
                       tSyncProfilePrep::ffDoNotCreate, nullptr, nullptr, nullptr, UnicodeString(),
                       UnicodeString(), LeftAW, RightAW, cmUndetermined))
        Run(Sub, false);
    }
    bool Created = false;
    TFileListEntry* E = P.FindAFile(
        Sub, Name, false, CaseInsensitive, tSyncProfilePrep::ffCanCreateAsFile, &Created, nullptr,
        nullptr, UnicodeString(), UnicodeString(), LeftAW, RightAW, cmUndetermined);
    // What the walk found stays as the walk made it.
    if (!E || !Created) return;
    E->SetLeftBasePathW(LeftPath);
    E->SetRightBasePathW(RightPath);
    E->SetSubpath(Sub, Sub);
    E->NormalizeSubPaths();
    P.MaxDepth = std::max(P.MaxDepth, E->Depth);
    E->SetNameW(Name);
    ++P.EntryCount;
    ++P.TotalEntriesSeen;
    E->CopyMode = cmUndetermined;
    bool isFolder = false;
    P.CompleteIndividualItem(E, false, false, false, false, isFolder, nullptr, 0, 0, Name, Sub,
                             Name, Listed);
    const bool L = E->GetExistsLeft(), R = E->GetExistsRight();
    // A one-sided item is copied directly when the profile goes that way. An item on both sides,
    // on neither, or only on the side the profile does not copy from goes to TagFile.
    if (L && !R && P.LeftToRight) {
      E->CopyMode = cmLeftToRight;
    } else if (R && !L && P.RightToLeft) {
      E->CopyMode = cmRightToLeft;
    } else {
      E->CopyMode = cmUndetermined;
      P.TagFile(E, false);
    }
    if (!Recursive || !P.Subfolders || !(E->GetIsFolderLeft() || E->GetIsFolderRight())) return;
    Checkpoint("AddItemScan");
    TTraverseJob J = TTraverseJob::OverBases(P.ThisLeftPath, P.ThisRightPath, LeftAW, RightAW);
    J.OnlySelected = OnlySelected;
    J.FullOp = true;
    J.Recursive = true;
    // The job writes straight into this entry's child list, so the subtree hangs below E without a
    // later merge.
    J.TheFileTree = &E->ContainedFilesRef();
    J.FLeftWhere = J.FNormalWhere =
        CleanPathDelims(u"\\" + E->GetLeftSubPath() + u"\\" + E->GetName(false) + u"\\");
    J.FRightWhere =
        CleanPathDelims(u"\\" + E->GetRightSubPath() + u"\\" + E->GetName(false) + u"\\");
    J.BaseDepth = E->Depth + 1;
    J.ThisScanLeft = P.ScanLeft && E->GetExistsLeft();
    J.ThisScanRight = P.ScanRight && E->GetExistsRight();
    J.FLeftParentExists = J.FRightParentExists = true;
    J.CanUseRavelmark = true;
    J.ParentFileRec = E;
    auto* T =
        TQVThread::Create<TTraverseThread>(&P, P.LeftTraverser, P.RightTraverser, P.Verifying);
    T->StartTraversing(J);
    P.AttendThread(T, 50);
    // Children get their parent link only after AttendThread has returned.
    if (E->GetContainedFiles())
      for (TFileListEntry* C : *E->GetContainedFiles())
        if (C) C->Parent = E;
  }
};

} // namespace

void ProcessAdditionalItems(tSyncProfilePrep& P, bool OnlySelected, const UnicodeString& LeftPath,
                            const UnicodeString& RightPath, const AnsiString& LeftPathAW,
                            const AnsiString& RightPathAW) {
  if (!P.Selection || !P.Selection->AdditionalItems) return;
  // DisposeOfFileList releases this list together with the run's other entries.
  if (!P.FileTree) P.FileTree = new TFileListEntryList();
  TItemStep Step{P, OnlySelected, LeftPath, RightPath, LeftPathAW, RightPathAW};
  const TStringList& Items = *P.Selection->AdditionalItems;
  for (int32_t i = 0; i < Items.Count(); ++i)
    Step.Run(Items.Get(i), true);
}

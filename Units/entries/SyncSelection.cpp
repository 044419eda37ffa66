/*
 * Decides which files and folders are selected, from subfolder selections, include and exclude
 * masks, and lists of individually added or excluded items. DoPrepareFolderAndFileSelection parses
 * the selection text into one list per side plus arrays of flags that run parallel to it.
 * SelectedLevel brings an item's path into the same relative form as those entries and matches it
 * through ListLevel, then lets the added and excluded items correct the result.
 * NameMatchesSelection is the separate test against the masks. Verdicts about parent folders are
 * cached per thread under the selection's serial, so a change of the item lists or exclusion masks
 * needs a new serial before the next query.
 */
#include "SyncSelection.h"

#include <atomic>

#include "Basics.h"
#include "BasicsPaths.h"
#include "QVUtils.h"
#include "SyncFileStuffCompare.h"
#include "SyncFileStuffUrls.h"
#include "SyncShellHooks.h"
#include "WideMasks.h"

namespace {

const UnicodeString BS = u"\\";

// Starts and the == comparisons below are exact, so both sides of a comparison must have gone
// through here first.
UnicodeString UC(const UnicodeString& S) {
  return UpperCaseUnlessCaseSensitive(S);
}

// An empty Prefix matches everything, so callers test for an empty base themselves. A match may
// also end inside a name ("C:\DATA" in "C:\DATABASE"), so they check the next character too.
bool Starts(const UnicodeString& S, const UnicodeString& Prefix) {
  return S.size() >= Prefix.size() && S.compare(0, Prefix.size(), Prefix) == 0;
}

bool EndsWithChar(const UnicodeString& S, char16_t C) {
  return !S.empty() && S.back() == C;
}

// Relative selection paths use "\"; Linux paths and URLs arrive with "/".
UnicodeString Backslashed(UnicodeString S) {
  for (auto& c : S)
    if (c == u'/') c = u'\\';
  return S;
}

UnicodeString WithoutOneLeadingDelim(const UnicodeString& S) {
  if (!S.empty() && (S[0] == u'/' || S[0] == u'\\')) return S.substr(1);
  return S;
}

// The parent of a "\" path; false when it has none.
bool CutLast(UnicodeString& P) {
  // "A\B" becomes "A" and gives true. "A" and "\A" both end up empty and give false, which is what
  // ends the upward walks that use this.
  const size_t pos = P.find_last_of(u"\\/");
  if (pos == UnicodeString::npos) {
    P.clear();
    return false;
  }
  P.erase(pos);
  return !P.empty();
}

UnicodeString LastName(const UnicodeString& P) {
  const size_t pos = P.find_last_of(u"\\/");
  return pos == UnicodeString::npos ? P : P.substr(pos + 1);
}

// A missing list counts as an empty one.
bool Contains(const TStringList* L, const UnicodeString& S) {
  return L != nullptr && L->GetCount() > 0 && L->IndexOf(S) >= 0;
}

// A URL reduced to its path part without a trailing "/"; any other path
// unchanged.
UnicodeString WithoutServer(UnicodeString P) {
  if (IsURLPath(P)) {
    P = UrlPathPart(P);
    if (EndsWithChar(P, u'/')) P.pop_back();
  }
  return P;
}

// A base for SelectedLevel: URL bases reduced to their path part, trailing
// delimiters removed (a drive root keeps its "\"), "\" form, compared as P is.
UnicodeString PrepareBase(UnicodeString B) {
  B = WithoutServer(B);
  // The length test keeps "C:\" whole; the colon test does the same for longer forms such as
  // "\\?\C:\".
  while (B.size() > 3 && (EndsWithChar(B, u'\\') || EndsWithChar(B, u'/')) &&
         B[B.size() - 2] != u':')
    B.pop_back();
  return UC(Backslashed(B));
}

void Trace(const UnicodeString& Text) {
  if (ShellParameters().LogList) ConsoleMessage(Text);
}

// Identifies a selection's current lists for the per-thread parent cache:
// a fresh value per selection and per preparation, so that neither another
// selection on the same thread nor a later run's lists can reuse a verdict.
std::atomic<uint64_t> SelectionSerials{0};

// Holds one parent folder only, the last one asked about. That is enough while the items of one
// folder are queried one after another.
struct TParentCache {
  uint64_t Serial = 0; // 0 = empty
  UnicodeString Parent;
  bool Verdict = true;
};
thread_local TParentCache ParentCache;

uint64_t NextSerial() {
  // Incrementing first makes 1 the lowest serial handed out, so 0 stays free to mark an empty
  // cache.
  return ++SelectionSerials;
}

} // namespace

tSyncSelection::tSyncSelection() {
  LeftSel = new TStringList();
  RightSel = new TStringList();
  FSerial = NextSerial();
}

tSyncSelection::~tSyncSelection() {
  // Both pointers may refer to the same list, which must be deleted once only. The comparison has
  // to come before AdditionalItems is deleted.
  if (AdditionalItemsUC != AdditionalItems) delete AdditionalItemsUC;
  AdditionalItemsUC = nullptr;
  delete AdditionalItems;
  AdditionalItems = nullptr;
  delete ExcludedItems;
  ExcludedItems = nullptr;
  FreeMaskLists();
  FreeFolderSel();
  // Resets the cache of the destroying thread only. Entries left in other threads do no harm,
  // since their serial is never handed out again.
  ParentCache = TParentCache();
}

// Empties the lists but keeps the objects, whereas FreeFolderSel deletes them. The arrays go along
// in both, because they are indexed by list position.
void tSyncSelection::ClearFolderSel() {
  if (LeftSel != nullptr) LeftSel->Clear();
  if (RightSel != nullptr) RightSel->Clear();
  LRecursive.clear();
  LObsolete.clear();
  LSelFiles.clear();
  RRecursive.clear();
  RObsolete.clear();
  RSelFiles.clear();
}

void tSyncSelection::FreeFolderSel() {
  delete LeftSel;
  LeftSel = nullptr;
  delete RightSel;
  RightSel = nullptr;
  LRecursive.clear();
  LObsolete.clear();
  LSelFiles.clear();
  RRecursive.clear();
  RObsolete.clear();
  RSelFiles.clear();
}

void tSyncSelection::FreeMaskLists() {
  FreeStringListWithObjects(UseFileMaskList);
  FreeStringListWithObjects(UseExcludeFileMaskList);
}

// Attaches a compiled mask to each entry of both mask lists and may be called again after the
// texts change. The new serial drops cached parent verdicts, which depend on the exclusion masks.
void tSyncSelection::MakeMaskObjects() {
  for (TStringList* L : {UseFileMaskList, UseExcludeFileMaskList}) {
    if (L == nullptr) continue;
    for (int32_t i = 0; i < L->GetCount(); ++i) {
      // The new mask is built before the old one is deleted, so an exception from the constructor
      // leaves the entry with its old mask.
      auto* mask = new TMaskObject(L->Get(i));
      delete L->GetObject(i);
      L->PutObject(i, mask);
    }
  }
  FSerial = NextSerial();
}

// Appends folders, separated by semicolons or line breaks, to the left selection as recursive
// entries. Each is also appended, quoted and with its path below the left root, to
// AdditionalSelectionString.
void tSyncSelection::AddFoldersToSelection(const UnicodeString& str) {
  if (LeftSel == nullptr) LeftSel = new TStringList();
  UnicodeString rest = str;
  while (!rest.empty()) {
    const size_t cut = rest.find_first_of(u";\r\n");
    UnicodeString item = rest.substr(0, cut);
    rest = cut == UnicodeString::npos ? UnicodeString() : rest.substr(cut + 1);
    item = TrimLeadingBlanks(item);
    // The three steps reduce "Docs\", "Docs*" and "Docs\*" all to "Docs"; the last one needs the
    // second backslash test. The star carries no information here, as every entry is added as
    // recursive.
    if (EndsWithChar(item, u'\\')) item.pop_back();
    if (EndsWithChar(item, u'*')) item.pop_back();
    if (EndsWithChar(item, u'\\')) item.pop_back();
    // The gap between CR and LF, or a doubled separator, yields an empty item.
    if (item.empty()) continue;
    LeftSel->Add(UC(item));
    // Every array must grow with LeftSel, or ListLevel would index past its end.
    LRecursive.push_back(true);
    LObsolete.push_back(false);
    LSelFiles.emplace_back();
    if (!AdditionalSelectionString.empty()) AdditionalSelectionString += u",";
    AdditionalSelectionString +=
        u"\"" + JoinPathParts(StripPathRoot(TheLeftPath), item, BS) + u"*\"";
  }
}

// Must run before SelectedLevel can use a subfolder selection. It replaces whatever was selected
// before, including folders added by AddFoldersToSelection.
void tSyncSelection::DoPrepareFolderAndFileSelection(
    const UnicodeString& AFolderMasks, const UnicodeString& SubfolderSelections,
    const UnicodeString& OrigStoredLeftPath, const UnicodeString& RealLeftPath,
    const UnicodeString& RealRightPath, bool AUseSubfolderSelection,
    bool LeftFolderSelExcludesBasePath, bool RightFolderSelExcludesBasePath) {
  TheFolderMasks = AFolderMasks;
  TheLeftPath = RealLeftPath;
  TheRightPath = RealRightPath;
  UseSubfolderSelection = AUseSubfolderSelection;
  FSerial = NextSerial();

  if (LeftSel == nullptr) LeftSel = new TStringList();
  if (RightSel == nullptr) RightSel = new TStringList();
  ClearFolderSel();

  UnicodeString s = SubfolderSelections;
  // This five-character prefix turns the selections into exclusions. It contains slashes itself,
  // so it has to be removed before the text is split at the first "/" into left and right.
  SubfolderSelInverted = Starts(s, u"//?//");
  if (SubfolderSelInverted) s.erase(0, 5);
  const size_t slash = s.find(u'/');
  // Without a "/" the whole text belongs to the left side and the right list stays empty.
  const UnicodeString leftText = s.substr(0, slash);
  const UnicodeString rightText =
      slash == UnicodeString::npos ? UnicodeString() : s.substr(slash + 1);
  LeftSel->SetCommaText(UC(leftText));
  RightSel->SetCommaText(UC(rightText));

  UnicodeString leftBase, rightBase;
  // A base is needed only when the entries may contain it. The stored left path takes precedence
  // over the real one, and an empty base sends every entry to StripPathRoot instead.
  if (!LeftFolderSelExcludesBasePath)
    leftBase =
        Backslashed(StripPathRoot(OrigStoredLeftPath.empty() ? RealLeftPath : OrigStoredLeftPath));
  if (!RightFolderSelExcludesBasePath) rightBase = Backslashed(StripPathRoot(RealRightPath));

  // Splits each entry into its folder and its markers, and stores the bare folder back in the
  // list. The markers are read from the end backwards, so their order in the text is star,
  // question mark, file list: "DOCS*?<A.TXT|B.TXT>" gives the folder "DOCS", recursive, obsolete,
  // with the files "|A.TXT|B.TXT|".
  auto process = [](TStringList* Sel, const UnicodeString& Base, TBooleanDynArray& Rec,
                    TBooleanDynArray& Obs, TUnicodeStringDynArray& Files) {
    const int32_t n = Sel->GetCount();
    Rec.assign(n, false);
    Obs.assign(n, false);
    Files.assign(n, UnicodeString());
    const UnicodeString ucBase = UC(Base);
    for (int32_t i = 0; i < n; ++i) {
      UnicodeString e = Sel->Get(i);
      const size_t lt = e.find(u'<');
      if (lt != UnicodeString::npos) {
        UnicodeString inner = e.substr(lt + 1);
        if (!inner.empty()) inner.pop_back();
        // The outer bars let SelectedLevel search for "|A.TXT|" and hit whole names only, not the
        // end of "AA.TXT".
        Files[i] = u"|" + inner + u"|";
        e.erase(lt);
      }
      if (EndsWithChar(e, u'?')) {
        e.pop_back();
        Obs[i] = true;
      }
      if (EndsWithChar(e, u'*')) {
        e.pop_back();
        Rec[i] = true;
      }
      // With the base "DATA", "DATA\PHOTOS" becomes "\PHOTOS" and "DATA" itself becomes "\", while
      // "DATABASE" is not cut because no delimiter follows the base. SelectedLevel produces the
      // same form for paths that contain the base.
      if (!Base.empty() && Base != BS && Starts(UC(e), ucBase) &&
          (e.size() == Base.size() || e[Base.size()] == u'\\' || EndsWithChar(Base, u'\\'))) {
        UnicodeString rest = e.substr(Base.size());
        while (!rest.empty() && rest[0] == u'\\')
          rest.erase(0, 1);
        e = BS + rest;
      } else {
        e = StripPathRoot(e);
      }
      Sel->Put(i, e);
    }
  };
  process(LeftSel, leftBase, LRecursive, LObsolete, LSelFiles);
  process(RightSel, rightBase, RRecursive, RObsolete, RSelFiles);

  // Trace checks the switch as well, but testing it here avoids building the texts when logging is
  // off.
  if (ShellParameters().LogList) {
    auto traceSide = [](const UnicodeString& Title, const TStringList* Sel,
                        const UnicodeString& Base, const TBooleanDynArray& Rec,
                        const TUnicodeStringDynArray& Files) {
      Trace(Title + Sel->CommaText() + u", base=" + Base);
      for (int32_t i = 0; i < Sel->GetCount(); ++i)
        Trace(u"Subfolder selection item:" + Sel->Get(i) + u", rec:" +
              (Rec[i] ? u"TRUE" : u"FALSE") + u", Files:" + Files[i]);
    };
    traceSide(u"Preparing Left Selection: ", LeftSel, leftBase, LRecursive, LSelFiles);
    traceSide(u"Preparing Right Selection: ", RightSel, rightBase, RRecursive, RSelFiles);
    if (IsDebuggerPresent()) Trace(u"Common selected subfolder: " + GetCommonSelectionSubpath());
  }
}

// Tests a name against the include masks, then the exclusion masks, then optionally its parent
// folders against the exclusion masks. An added item overrides all of these.
bool tSyncSelection::NameMatchesSelection(const UnicodeString& n, const UnicodeString& fullpath,
                                          bool isDir, bool CheckParentExcluded,
                                          bool* PMatchesExclusion, bool* PIsGlobalExclusion) const {
  if (PIsGlobalExclusion != nullptr) *PIsGlobalExclusion = false;
  bool result;
  if (isDir) {
    result = TheFolderMasks.empty() || MatchesMaskText(n, fullpath, TheFolderMasks, u"*");
  } else {
    bool global = false;
    result = MatchesMaskList(n, fullpath, UseFileMaskList, true, global);
    if (PIsGlobalExclusion != nullptr) *PIsGlobalExclusion = global;
  }
  bool exclusionHit = false;
  bool g = false;
  // A folder that already failed the folder masks is still tested when the caller asks for
  // PMatchesExclusion, so that it can tell an exclusion from a mere non-match. A file that failed
  // the include masks is not.
  if (result || (PMatchesExclusion != nullptr && isDir && !TheFolderMasks.empty())) {
    if (MatchesMaskList(n, fullpath, UseExcludeFileMaskList, false, g)) {
      result = false;
      exclusionHit = true;
    }
  }
  // Without exclusion masks no parent can be excluded: no per-level strings.
  if (result && CheckParentExcluded && UseExcludeFileMaskList != nullptr &&
      UseExcludeFileMaskList->GetCount() > 0) {
    // Walks upwards: for "C:\A\B\F.TXT" it tests "C:\A\B" and "C:\A", then stops at "C:".
    UnicodeString cur = fullpath;
    for (;;) {
      const size_t pos = cur.find_last_of(u"\\/");
      const UnicodeString parent =
          pos == UnicodeString::npos ? UnicodeString() : cur.substr(0, pos);
      if (parent.empty() || parent == u"\\" || parent == u"/" ||
          (parent.size() == 2 && parent[1] == u':') || parent == cur)
        break;
      if (MatchesMaskList(LastName(parent), parent, UseExcludeFileMaskList, false, g)) {
        result = false;
        exclusionHit = true;
        break;
      }
      cur = parent;
    }
  }
  // The list holds relative paths, so "\Docs\a.txt" is looked up as "DOCS\A.TXT" where case is
  // ignored. A path without a leading delimiter is not looked up.
  if (!result && AdditionalItemsUC != nullptr && AdditionalItemsUC->GetCount() > 0 &&
      fullpath.size() > 1 && (fullpath[0] == u'\\' || fullpath[0] == u'/')) {
    if (AdditionalItemsUC->IndexOf(UC(Backslashed(fullpath.substr(1)))) >= 0) result = true;
  }
  // Stays true for an added item that also hit an exclusion mask, so this flag and a true result
  // can occur together.
  if (PMatchesExclusion != nullptr) *PMatchesExclusion = exclusionHit;
  return result;
}

// Matches P against one side's entries and returns 0 for no match, 1 for selected and 2 for
// matched by obsolete entries only. For a file, P is its folder and F its name between bars. Level
// is the result so far and is returned unchanged when nothing matches.
int tSyncSelection::ListLevel(const UnicodeString& P, const UnicodeString& F, bool isFolder,
                              const TStringList* Sel, const TBooleanDynArray& Recursive,
                              const TBooleanDynArray& Obsolete,
                              const TUnicodeStringDynArray& SelFiles, int Level) const {
  if (Sel == nullptr) return Level;
  for (int32_t i = 0; i < Sel->GetCount(); ++i) {
    UnicodeString S = Sel->Get(i);
    UnicodeString p = P;
    // "\" and an empty text both stand for the root, so they are made equal before comparing.
    if (S == BS && p.empty()) S.clear();
    if (p == BS && S.empty()) p.clear();
    const int hit = 1 + (Obsolete[i] ? 1 : 0);
    if (S.size() > p.size()) {
      // P is an ancestor of a selected folder and must count as selected, or the selected one
      // could not be reached: "\A" gets 1 for the entry "\A\B", but not for "\AB". Exclusions skip
      // this, since excluding "\A\B" must not exclude "\A".
      if (isFolder && !SubfolderSelInverted && !p.empty() && Starts(S, p) &&
          (S[p.size()] == u'\\' || p.back() == u'\\'))
        Level = 1;
    } else if (S == p) {
      if (isFolder) {
        Level = hit;
        // This exclusion covers only the folder's files, or some of them, so the folder itself
        // must remain. The 0 is turned into 1 by the caller.
        if (SubfolderSelInverted && Level == 1 && (!Recursive[i] || !SelFiles[i].empty())) {
          Level = 0;
          break;
        }
      } else if (SelFiles[i].empty() || F.empty() || SelFiles[i].find(F) != UnicodeString::npos) {
        // An empty F asks about the folder's files in general, so an entry with a file list
        // matches it too.
        Level = hit;
      }
    } else if (!S.empty()) {
      // P lies below the entry, which counts only for a recursive one. The file list is not
      // consulted here: it restricts the entry's own folder, not its subfolders.
      if (Starts(p, S) && (S.back() == u'\\' || p[S.size()] == u'\\') && Recursive[i]) Level = hit;
    }
    // Only 1 is final; after a 2, a later entry can still raise the result to 1.
    if (Level == 1) break;
  }
  return Level;
}

// Returns 0 for not selected, 1 for selected, and 2 when only obsolete entries select the item.
int tSyncSelection::SelectedLevel(const UnicodeString& Path, const UnicodeString& Name,
                                  const UnicodeString& ThisLeftPath,
                                  const UnicodeString& ThisRightPath, bool isFolder,
                                  bool AdjustNamingRightToLeft, bool isRightSide,
                                  bool ContainsBasePath) const {
  if (isFolder && Name.empty()) {
    Trace(u"Name empty -> SelectedLevel=1");
    return 1;
  }
  // Nothing selected and nothing excluded: every item is, with no strings
  // built per item.
  if (!UseSubfolderSelection && (ExcludedItems == nullptr || ExcludedItems->GetCount() == 0))
    return 1;
  const UnicodeString base = Backslashed(WithoutServer(Path));
  // For a file the folder alone is matched; its name goes separately into F.
  UnicodeString P;
  if (isFolder)
    P = base.empty() ? BS + Name : JoinPathParts(base, Name, BS);
  else
    P = base;
  P = UC(P);

  // Entries are compared in left-side naming, so a right root at the start of P is exchanged for
  // the left one: with the roots "D:\B" and "C:\A", "D:\B\X" is to become "C:\A\X". The joined
  // text has two delimiters in a row, hence the cleaning.
  if (AdjustNamingRightToLeft) {
    const UnicodeString r = UC(Backslashed(ThisRightPath));
    if (!r.empty() && Starts(P, r))
      P = Backslashed(CleanPathDelims(UC(ThisLeftPath) + BS + P.substr(r.size())));
  }

  if (EndsWithChar(P, u'\\')) P.pop_back();
  bool madeRelative = false;
  // Cuts the side's base off, so that with the base "C:\DATA" the path "C:\DATA\PHOTOS" becomes
  // "\PHOTOS", as the prepared entries have it. A path outside the base goes through StripPathRoot
  // below.
  if (ContainsBasePath) {
    const UnicodeString B = PrepareBase(isRightSide ? TheRightPath : TheLeftPath);
    if (!B.empty() && Starts(P, B) &&
        (P.size() == B.size() || P[B.size()] == u'\\' || EndsWithChar(B, u'\\'))) {
      UnicodeString rest = P.substr(B.size());
      while (!rest.empty() && rest[0] == u'\\')
        rest.erase(0, 1);
      P = BS + rest;
      madeRelative = true;
    }
  }
  if (!madeRelative) P = StripPathRoot(P);

  int level;
  if (!UseSubfolderSelection) {
    level = 1;
  } else {
    // The name "*" stands for the folder's files in general and, like a folder, gets an empty F.
    const UnicodeString F = isFolder || Name == u"*" ? UnicodeString() : u"|" + UC(Name) + u"|";
    level = ListLevel(P, F, isFolder, LeftSel, LRecursive, LObsolete, LSelFiles, 0);
    // For exclusions only a 1 excludes; an obsolete match (2) leaves the item selected.
    if (SubfolderSelInverted) level = level != 1 ? 1 : 0;
    // The right list is asked when the left one did not settle on 1. An empty right list must be
    // skipped for exclusions: it would match nothing, and the inversion would turn the left list's
    // 0 back into 1. With both lists filled, an item drops out only if both exclude it.
    if (level != 1 &&
        !(SubfolderSelInverted && (RightSel == nullptr || RightSel->GetCount() == 0))) {
      level = ListLevel(P, F, isFolder, RightSel, RRecursive, RObsolete, RSelFiles, level);
      if (SubfolderSelInverted) level = level != 1 ? 1 : 0;
    }
  }
  const UnicodeString itemPath = isFolder ? P : JoinPathParts(P, Name, BS);
  // Added items lift a 0 first, and the exclusion test follows, so an excluded subfolder of an
  // added folder still drops out. Level 2 is changed by neither step.
  if (level == 0 && ItemIncludedByAdditionalItems(itemPath)) level = 1;
  if (level == 1 && !ItemNotExcludedByAdditionalItemsOrParentMasks(itemPath)) level = 0;
  return level;
}

// An added folder includes everything below it: "\DOCS\A\B.TXT" is looked up as "DOCS\A\B.TXT",
// "DOCS\A" and "DOCS".
bool tSyncSelection::ItemIncludedByAdditionalItems(const UnicodeString& widename) const {
  if (AdditionalItems == nullptr || AdditionalItems->GetCount() == 0) return false;
  UnicodeString p = Backslashed(WithoutOneLeadingDelim(widename));
  while (!p.empty()) {
    if (AdditionalItems->IndexOf(p) >= 0) return true;
    if (!CutLast(p)) break;
  }
  return false;
}

// The nearest entry decides: first the item itself, then each folder upwards, with an added entry
// winning over an excluded one at the same level. Exclusion masks are applied to the parent
// folders only, and only when there are excluded items at all.
bool tSyncSelection::ItemNotExcludedByAdditionalItemsOrParentMasks(
    const UnicodeString& widename) const {
  if (ExcludedItems == nullptr || ExcludedItems->GetCount() == 0 || widename.empty()) return true;
  const UnicodeString p = Backslashed(WithoutOneLeadingDelim(widename));
  if (Contains(AdditionalItems, p)) return true;
  if (Contains(ExcludedItems, p)) return false;
  UnicodeString parent = p;
  if (!CutLast(parent)) return true;

  const uint64_t serial = FSerial;
  // Siblings share their parent's verdict, so the walk is done once per folder. The item's own
  // entries were checked above and never enter the cache.
  if (ParentCache.Serial == serial && ParentCache.Parent == parent) return ParentCache.Verdict;

  bool verdict = true;
  UnicodeString a = parent;
  bool g = false;
  for (;;) {
    if (Contains(AdditionalItems, a)) break;
    if (Contains(ExcludedItems, a) ||
        MatchesMaskList(LastName(a), UnicodeString(), UseExcludeFileMaskList, false, g)) {
      verdict = false;
      break;
    }
    if (!CutLast(a)) break;
  }
  ParentCache.Serial = serial;
  ParentCache.Parent = parent;
  ParentCache.Verdict = verdict;
  return verdict;
}

// Asks the same question about the folder that holds the item, ignoring entries for the item
// itself. A top-level item has no such folder and gives true.
bool tSyncSelection::ParentNotExcludedByAdditionalItemsOrMasks(
    const UnicodeString& widename) const {
  UnicodeString p = Backslashed(WithoutOneLeadingDelim(widename));
  if (!CutLast(p)) return true;
  return ItemNotExcludedByAdditionalItemsOrParentMasks(p);
}

// Finds the deepest folder that contains both paths, without outer delimiters and empty if there
// is none. "\Docs\A" and "\Docs\B" give "Docs". Each pass cuts the longer path by one name, so the
// loop ends at the latest when one is empty.
UnicodeString CommonSelectionPath(const UnicodeString& A, const UnicodeString& B) {
  UnicodeString a = Backslashed(A), b = Backslashed(B);
  if (!a.empty() && a[0] == u'\\') a.erase(0, 1);
  if (!b.empty() && b[0] == u'\\') b.erase(0, 1);
  auto within = [](const UnicodeString& Sub, const UnicodeString& Base) {
    const UnicodeString s = UC(Sub), bs = UC(Base);
    // The added delimiter keeps "DOCSOLD" from counting as part of "DOCS".
    return s == bs || Starts(s, bs + BS);
  };
  for (;;) {
    if (EndsWithChar(a, u'\\')) a.pop_back();
    if (EndsWithChar(b, u'\\')) b.pop_back();
    if (a.empty() || b.empty()) return UnicodeString();
    if (within(b, a)) return a;
    if (within(a, b)) return b;
    if (a.size() >= b.size())
      CutLast(a);
    else
      CutLast(b);
  }
}

// Exclusions give an empty result, because what they leave selected can lie anywhere. An entry for
// the root also leads to an empty result, which ends the loop early.
UnicodeString tSyncSelection::GetCommonSelectionSubpathForSide(const TStringList* Sel) const {
  if (Sel == nullptr || Sel->GetCount() == 0 || SubfolderSelInverted) return UnicodeString();
  UnicodeString c = Sel->Get(0);
  if (!c.empty() && c[0] == u'\\') c.erase(0, 1);
  if (EndsWithChar(c, u'\\')) c.pop_back();
  for (int32_t i = 1; i < Sel->GetCount() && !c.empty(); ++i)
    c = CommonSelectionPath(c, Sel->Get(i));
  return c;
}

UnicodeString tSyncSelection::GetCommonSelectionSubpath() const {
  if (SubfolderSelInverted) return UnicodeString();
  const bool l = LeftSel != nullptr && LeftSel->GetCount() > 0;
  const bool r = RightSel != nullptr && RightSel->GetCount() > 0;
  // A side without entries is left out; treating it as an empty path would reduce the common
  // folder to nothing.
  if (l && r)
    return CommonSelectionPath(GetCommonSelectionSubpathForSide(LeftSel),
                               GetCommonSelectionSubpathForSide(RightSel));
  if (l) return GetCommonSelectionSubpathForSide(LeftSel);
  if (r) return GetCommonSelectionSubpathForSide(RightSel);
  return UnicodeString();
}

// Lists the selection as text for the user, one line per entry that is not obsolete, with the full
// path and what is selected there.
UnicodeString tSyncSelection::GetFolderSelectionsInfo(
    const UnicodeString& BasePath, const TStringList* Sel, const TBooleanDynArray& Recursive,
    const TBooleanDynArray& Obsolete, const TUnicodeStringDynArray& SelFiles) const {
  UnicodeString res = SubfolderSelInverted ? u"The folder selections are EXCLUSIONS.\n" : u"";
  if (Sel == nullptr) return res;
  // A POSIX or URL base takes "/" between its folders.
  const bool slashBase = IsSlashRootedPath(BasePath);
  for (int32_t i = 0; i < Sel->GetCount(); ++i) {
    if (Obsolete[i]) continue;
    UnicodeString e = Sel->Get(i);
    if (EndsWithChar(e, u'\\')) e.pop_back();
    UnicodeString joined;
    if (slashBase) {
      for (auto& c : e)
        if (c == u'\\') c = u'/';
      joined = JoinPathParts(BasePath, e, u"/");
    } else {
      joined = JoinPathParts(BasePath, e, BS);
    }
    const bool files = !SelFiles[i].empty();
    const char16_t* text =
        Recursive[i]
            ? (files ? u"(ausgewählte Dateien, alle Unterordner)" : u"(alle Dateien und Ordner)")
            : (files ? u"(nur ausgewählte Dateien)" : u"(alle Dateien)");
    res += joined + u" " + text + u"\n";
  }
  return res;
}

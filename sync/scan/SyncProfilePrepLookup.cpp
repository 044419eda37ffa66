// Finding (and creating) entries in the file tree and the flat list, the
// list of one-sided files sorted by names, and identical alternates.
#include <algorithm>
#include <unordered_map>

#include "BasicsPaths.h"
#include "QVUtils.h"
#include "SyncFileStuffUrls.h"
#include "QVAnsiStringUtils.h"
#include "QVWideStrings.h"
#include "SyncMangling.h"
#include "SyncProfilePrepClass.h"

// Indexes of FileList by left sub-path and name: exact bytes, and a folded
// key for the case-insensitive lookup whose candidates are then confirmed
// with the name comparison. Positions per key stay ascending.
struct tSyncProfilePrep::TFileListIndex {
  const TFileListEntryList* List = nullptr;
  size_t Indexed = 0, FoldedIndexed = 0;
  std::unordered_map<std::string, std::vector<int32_t>> Exact;
  std::unordered_map<std::u16string, std::vector<int32_t>> Folded;
};

namespace {

std::string ExactKey(std::string_view Sub, std::string_view Name) {
  std::string K;
  K.reserve(Sub.size() + Name.size() + 1);
  K.append(Sub);
  K.push_back('\0');
  K.append(Name);
  return K;
}

std::u16string FoldedKey(const UnicodeString& Sub, const UnicodeString& Name) {
  return UpperCaseW(NormalizeUnicodeNFC(Sub)) + u'\0' + UpperCaseW(NormalizeUnicodeNFC(Name));
}

AnsiString ToUTF8(const UnicodeString& S) {
  return UTF8Encode(S);
}

} // namespace

void tSyncProfilePrep::InvalidateFileListIndex() {
  std::lock_guard<std::mutex> G(FFileListIndexLock);
  FFileListIndex.reset();
}

std::shared_ptr<tSyncProfilePrep::TFileListIndex> tSyncProfilePrep::FileListIndex(bool Folded) {
  std::lock_guard<std::mutex> G(FFileListIndexLock);
  auto& X = FFileListIndex;
  if (!X || X->List != FileList || X->Indexed > FileList->size()) {
    X = std::make_shared<TFileListIndex>();
    X->List = FileList;
    // Sized once for the whole list: rehashing a million keys as they come
    // costs more than the lookups.
    X->Exact.reserve(FileList->size());
  }
  // Entries appended since the last lookup join the index.
  for (; X->Indexed < FileList->size(); ++X->Indexed) {
    const TFileListEntry* E = (*FileList)[X->Indexed];
    if (!E) continue;
    X->Exact[ExactKey(E->LeftSubPath(), E->Name())].push_back(int32_t(X->Indexed));
  }
  // The folded keys cost more: made only once a lookup ignores case.
  for (; Folded && X->FoldedIndexed < FileList->size(); ++X->FoldedIndexed) {
    const TFileListEntry* E = (*FileList)[X->FoldedIndexed];
    if (E)
      X->Folded[FoldedKey(E->GetLeftSubPath(), E->GetName(false))].push_back(
          int32_t(X->FoldedIndexed));
  }
  return X;
}

int32_t tSyncProfilePrep::FindAFileIdx(const UnicodeString& SubPath, const UnicodeString& Filename,
                                       bool Backwards, bool CaseInsensitive) {
  if (!FlatListCreated || !FileList) throw Exception(u"no flat list");
  UnicodeString Sub = NormalizeUnicodeNFC(SubPath);
  const UnicodeString N = NormalizeUnicodeNFC(Filename);
  if (Sub == u"\\" || Sub == u"/")
    Sub.clear();
  else if (!Sub.empty()) {
    Sub = EnsureLeadingBackslash(Sub);
    if (Sub.size() > 1 && Sub.back() == u'\\') Sub.pop_back();
  }
  const auto X = FileListIndex(CaseInsensitive);
  const std::vector<int32_t>* Hits = nullptr;
  if (!CaseInsensitive) {
    auto it = X->Exact.find(ExactKey(ToUTF8(Sub), ToUTF8(N)));
    if (it != X->Exact.end()) Hits = &it->second;
  } else {
    auto it = X->Folded.find(FoldedKey(Sub, N));
    if (it != X->Folded.end()) Hits = &it->second;
  }
  if (!Hits) return -1;
  const AnsiString SubU = ToUTF8(Sub), NU = ToUTF8(N);
  auto Matches = [&](int32_t i) {
    if (i < 0 || size_t(i) >= FileList->size() || !(*FileList)[i]) return false;
    const TFileListEntry* E = (*FileList)[i];
    if (!CaseInsensitive) return E->LeftSubPath() == SubU && E->Name() == NU;
    return CompareNamesSortOrder(E->GetLeftSubPath(), Sub) == 0 &&
           CompareNamesSortOrder(E->GetName(false), N) == 0;
  };
  if (Backwards) {
    for (auto it = Hits->rbegin(); it != Hits->rend(); ++it)
      if (Matches(*it)) return *it;
  } else {
    for (int32_t i : *Hits)
      if (Matches(i)) return i;
  }
  return -1;
}

int32_t tSyncProfilePrep::FindAFilePtr(const TFileListEntry* PFileRec) {
  if (!FileList || !PFileRec) return -1;
  // The entry's own keys lead to it; the identity confirms.
  if (FlatListCreated) {
    const auto X = FileListIndex(false);
    auto it = X->Exact.find(ExactKey(PFileRec->LeftSubPath(), PFileRec->Name()));
    if (it != X->Exact.end())
      for (int32_t i : it->second)
        if (size_t(i) < FileList->size() && (*FileList)[i] == PFileRec) return i;
  }
  auto it = std::find(FileList->begin(), FileList->end(), PFileRec);
  return it == FileList->end() ? -1 : int32_t(it - FileList->begin());
}

TFileListEntry* tSyncProfilePrep::FindAFile(
    UnicodeString SubPath, const UnicodeString& Filename, bool Backwards, bool CaseInsensitive,
    ffCanCreateType CanCreate, bool* Created, TFileListEntry* AParentEntry,
    TFileListEntryList* ATreeToUse, const UnicodeString& LeftStartingSubpath,
    const UnicodeString& RightStartingSubpath, const AnsiString& ALeftBasePathAW,
    const AnsiString& ARightBasePathAW, TCopyMode ADefCopyMode) {
  if (Created) *Created = false;
  if (!SubPath.empty() && (SubPath[0] == u'\\' || SubPath[0] == u'/')) SubPath.erase(0, 1);
  if (!(ATreeToUse || !FlatListCreated || (FileTree && !FileTree->empty()))) {
    const int32_t i = FindAFileIdx(SubPath, Filename, Backwards, CaseInsensitive);
    return i < 0 ? nullptr : (*FileList)[i];
  }
  UnicodeString S = NormalizeUnicodeNFC(SubPath);
  const UnicodeString N = NormalizeUnicodeNFC(Filename);
  TFileListEntryList* L = ATreeToUse ? ATreeToUse : FileTree;
  TFileListEntry* P = ATreeToUse ? AParentEntry : nullptr;
  if (!L) return nullptr;
  UnicodeString LS = LeftStartingSubpath, RS = RightStartingSubpath;
  // One round per path level: bounded by the number of "\" in SubPath.
  for (;;) {
    const bool Last = S.empty() || S == u"\\";
    UnicodeString Sought;
    if (Last)
      Sought = N;
    else {
      const size_t d = S.find(u'\\');
      Sought = S.substr(0, d);
      S = d == UnicodeString::npos ? UnicodeString() : S.substr(d + 1);
    }
    const AnsiString SoughtU = ToUTF8(Sought);
    TFileListEntry* Hit = nullptr;
    for (TFileListEntry* E : *L) {
      if (!E) continue;
      if (CaseInsensitive ? CompareNamesSortOrder(E->GetName(false), Sought) == 0
                          : E->Name() == SoughtU) {
        Hit = E;
        break;
      }
    }
    const UnicodeString ChildLS = LS.empty() ? u"\\" + Sought : LS + u"\\" + Sought;
    const UnicodeString ChildRS = RS.empty() ? u"\\" + Sought : RS + u"\\" + Sought;
    if (Hit) {
      if (Last) return Hit;
      if (!Hit->GetContainedFiles()) {
        if (CanCreate == ffDoNotCreate) return nullptr;
        Hit->SetContainedFiles(new TFileListEntryList());
      }
      L = Hit->GetContainedFiles();
      P = Hit;
      LS = ChildLS;
      RS = ChildRS;
      continue;
    }
    if (CanCreate == ffDoNotCreate) return nullptr;
    TFileListEntry* E = NewFileListEntry();
    E->SetNameW(Sought);
    E->SetSubpath(LS, RS);
    E->SetLeftBasePathW(UTF8DecodeLenient(ALeftBasePathAW));
    E->SetRightBasePathW(UTF8DecodeLenient(ARightBasePathAW));
    E->CopyMode = ADefCopyMode;
    E->PlannedCopyMode = ADefCopyMode;
    E->Parent = P;
    // A new entry carries no flags: none of them holds for an entry that
    // nothing has looked at yet.
    E->ItemFlags = 0;
    if (Created) *Created = true;
    if (Last && CanCreate == ffCanCreateAsFile) {
      auto it = std::find_if(L->begin(), L->end(),
                             [](const TFileListEntry* x) { return x && IsFolderEitherSide(x); });
      L->insert(it, E);
      return E;
    }
    E->SetIsFolderLeft(true);
    E->SetIsFolderRight(true);
    E->SetContainedFiles(new TFileListEntryList());
    L->push_back(E);
    if (Last) return E;
    E->CopyMode = cmNot;
    E->PlannedCopyMode = cmNot;
    L = E->GetContainedFiles();
    P = E;
    LS = ChildLS;
    RS = ChildRS;
  }
}

TFileListEntryList* tSyncProfilePrep::MakeListSortedByNames() {
  auto* R = new TFileListEntryList();
  const int32_t Cap = LeftOrphans + RightOrphans;
  if (Cap > 0) R->reserve(size_t(Cap));
  if (FileList)
    for (TFileListEntry* E : *FileList)
      if (E && (E->GetExistsLeft() != E->GetExistsRight()) && !IsFolderEitherSide(E))
        R->push_back(E);
  std::stable_sort(R->begin(), R->end(), [](const TFileListEntry* A, const TFileListEntry* B) {
    const int c = CompareAnsiLocaleThenOrdinal(AnsiString(A->Name()), AnsiString(B->Name()));
    if (c != 0) return c < 0;
    return CompareAnsiLocaleThenOrdinal(AnsiString(A->LeftSubPath()),
                                        AnsiString(B->LeftSubPath())) < 0;
  });
  return R;
}

bool tSyncProfilePrep::FindIdenticalAlternate(TFileListEntry* pf) {
  if (!pf || IsFolderEitherSide(pf)) return false;
  TAlternateFileNames* A = pf->GetAlternateFileNames();
  if (!A) return false;
  for (int32_t i = A->Count() - 1; i >= 0; --i) {
    const UnicodeString Alt = A->GetNameByIndex(i);
    if (Alt.find(u'\\') != UnicodeString::npos || Alt.find(u'/') != UnicodeString::npos) continue;
    DirType Item;
    Item.Name = Alt;
    Item.Size = pf->RightSize;
    Item.Time = pf->RightTime;
    bool EmptyZip = false;
    DirTypeDecodeName(Item, EmptyZip, false, true, false, false);
    if (Item.Size == pf->LeftSize && TimeIsPrettyIdentical(Item.Time, pf->LeftTime, pf->Flags)) {
      pf->RightTime = pf->LeftTime;
      pf->RightSize = pf->LeftSize;
      pf->SetNameTagI(Item.SeqID);
      pf->SetNameTagN(Item.SeqNum);
      pf->SetNameTagO(Item.DependsOn);
      pf->SetNameTagK(Item.CPKind);
      pf->SetRightOriginalName(Alt);
      return true;
    }
  }
  return false;
}

bool tSyncProfilePrep::FindIdenticalAlternate(const DirType& L, const DirType& R) const {
  if ((L.Attr & faDirectoryBit) || (R.Attr & faDirectoryBit) || !R.Alternates) return false;
  for (int32_t i = R.Alternates->Count() - 1; i >= 0; --i) {
    const UnicodeString Alt = R.Alternates->GetNameByIndex(i);
    if (Alt.find(u'\\') != UnicodeString::npos || Alt.find(u'/') != UnicodeString::npos) continue;
    DirType Item;
    bool EmptyZip = false;
    InitDirItemFromName(Alt, Item, EmptyZip, false, true, false);
    if (Item.Size == L.Size && TimeIsPrettyIdentical(Item.Time, L.Time, R.Flags)) return true;
  }
  return false;
}

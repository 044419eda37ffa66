// Moved and renamed files and folders: the passes over the finished file
// list that turn a copy plus a deletion of the same item into a move or a
// rename. Every pairwise comparison goes through an index (by name and size,
// by folder), so a large list with many moves stays linear.
//
// A move is decided only when it is certain: one partner exactly, neither
// side changed since the database state, no conflict, and the target name
// free on the storage. Anything else keeps its copy and deletion, which
// loses nothing.
#include "SyncDecideMoves.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "BasicsPaths.h"
#include "QVUtils.h"
#include "QVUtilsFiles.h"
#include "QVWideStrings.h"
#include "SyncFileStuffCompare.h"

namespace {

using Bytes = std::string;

bool OnlyLeft(const TFileListEntry* E) {
  return E->GetExistsLeft() && !E->GetExistsRight();
}
bool OnlyRight(const TFileListEntry* E) {
  return E->GetExistsRight() && !E->GetExistsLeft();
}
bool MoveOrRename(TCopyMode cm) {
  return cm == cmMove || cm == cmRename;
}

// The passes set the saved action together with the action.
void SetAction(TFileListEntry* E, TCopyMode cm) {
  E->CopyMode = cm;
  E->PlannedCopyMode = cm;
}

// A folder on the side where the entry exists (left when on both).
bool FolderOnExistingSide(const TFileListEntry* E) {
  return E->GetExistsLeft() ? E->GetIsFolderLeft() : E->GetIsFolderRight();
}

Bytes LeftSub(const TFileListEntry* E) {
  std::string_view s = E->LeftSubPath();
  return Bytes(s.empty() ? E->RightSubPath() : s);
}
Bytes SideSub(const TFileListEntry* E, bool Right) {
  std::string_view s = Right ? E->RightSubPath() : E->LeftSubPath();
  return Bytes(s.empty() ? (Right ? E->LeftSubPath() : E->RightSubPath()) : s);
}
// "\a\b" for the entry b in folder "\a"; never a trailing "\".
Bytes RelName(const TFileListEntry* E, bool Right) {
  return SideSub(E, Right) + "\\" + Bytes(E->Name());
}
Bytes RelNameExisting(const TFileListEntry* E) {
  return RelName(E, !E->GetExistsLeft());
}
Bytes Extra(const TFileListEntry* E) {
  return GetEntryExtraTextAnsi(E);
}
Bytes OrRoot(const Bytes& Sub) {
  return Sub.empty() ? Bytes("\\") : Sub;
}

// Folder part with its trailing "\" ("\" for a top-level name).
Bytes FolderPart(const Bytes& P) {
  const size_t i = P.rfind('\\');
  return i == Bytes::npos ? Bytes() : P.substr(0, i + 1);
}
Bytes LastName(const Bytes& P) {
  const size_t i = P.rfind('\\');
  return i == Bytes::npos ? P : P.substr(i + 1);
}
Bytes WithoutTrailingDelim(Bytes P) {
  if (P.size() > 1 && P.back() == '\\') P.pop_back();
  if (P == "\\") P.clear();
  return P;
}

// Path comparisons of the passes. In case-sensitive mode they are byte for
// byte: a case-only rename must stay a rename, never fold into a no-op.
class TPaths {
public:
  explicit TPaths(bool CaseSensitive) : FCase(CaseSensitive) {}
  Bytes Key(const Bytes& P) const {
    if (FCase) return P;
    bool Ascii = true;
    for (unsigned char c : P)
      if (c >= 0x80) Ascii = false;
    if (!Ascii) return Native(UpperCaseW(FromNative(P)));
    Bytes K = P;
    for (char& c : K)
      if (c >= 'a' && c <= 'z') c = char(c - 32);
    return K;
  }
  bool Same(const Bytes& A, const Bytes& B) const { return A == B || Key(A) == Key(B); }
  // Path equals Base or lies below it ("\" and "" are the base folder).
  bool SameOrBelow(const Bytes& Path, const Bytes& Base) const {
    const Bytes b = WithoutTrailingDelim(Base), p = WithoutTrailingDelim(Path);
    if (b.empty()) return true;
    if (p.size() < b.size()) return false;
    if (!Same(p.substr(0, b.size()), b)) return false;
    return p.size() == b.size() || p[b.size()] == '\\';
  }
  bool Related(const Bytes& A, const Bytes& B) const {
    return SameOrBelow(A, B) || SameOrBelow(B, A);
  }
  // Path with its leading Old folder replaced by New; unchanged when Path
  // does not lie in Old.
  Bytes Replace(const Bytes& Path, const Bytes& Old, const Bytes& New) const {
    const Bytes o = WithoutTrailingDelim(Old), n = WithoutTrailingDelim(New);
    if (o.empty() || !SameOrBelow(Path, o)) return Path;
    return n + Path.substr(o.size());
  }

private:
  bool FCase;
};

// Size key under which SizeIdentical sizes meet (whole blocks with a block
// size); false for a size that matches anything or cannot be keyed.
bool SizeKey(int64_t Size, int64_t Block, int64_t& Key) {
  if (Size < 0) return false;
  if (Block < 1) {
    Key = Size;
    return true;
  }
  int64_t R = 0;
  if (__builtin_add_overflow(Size, Block - 1, &R)) return false;
  Key = R / Block;
  return true;
}

// Candidates grouped by a text and a size key, plus those whose size
// matches anything.
struct TSizeIndex {
  std::unordered_map<Bytes, std::vector<TFileListEntry*>> Keyed;
  std::unordered_map<Bytes, std::vector<TFileListEntry*>> AnySize;
  static Bytes K(const Bytes& Text, int64_t Key) { return Text + '\0' + std::to_string(Key); }
  void Add(const Bytes& Text, int64_t Size, int64_t Block, TFileListEntry* E) {
    int64_t Key = 0;
    if (SizeKey(Size, Block, Key))
      Keyed[K(Text, Key)].push_back(E);
    else
      AnySize[Text].push_back(E);
  }
  // Every candidate that can match Size, under Text (the size-less ones of
  // Text too; a size that matches anything needs the whole group of Text).
  template <class F> void ForEach(const Bytes& Text, int64_t Size, int64_t Block, F&& Fn) const {
    int64_t Key = 0;
    if (SizeKey(Size, Block, Key)) {
      auto it = Keyed.find(K(Text, Key));
      if (it != Keyed.end())
        for (TFileListEntry* E : it->second)
          if (!Fn(E)) return;
    } else {
      for (const auto& [k, v] : Keyed)
        if (k.compare(0, Text.size() + 1, Text + '\0') == 0)
          for (TFileListEntry* E : v)
            if (!Fn(E)) return;
    }
    auto it = AnySize.find(Text);
    if (it != AnySize.end())
      for (TFileListEntry* E : it->second)
        if (!Fn(E)) return;
  }
};

// Changed since the database state on that side, or a conflict: such an
// entry is never folded into a move (the change would be lost).
bool ChangedOrConflict(const TFileListEntry* E, bool Right) {
  if (E->CopyMode == cmConflict) return true;
  return E->StateBit(Right ? stFolderModifiedRight : stFolderModifiedLeft);
}

} // namespace

// ---------------------------------------------------------------------------
// Moved files

void DecideMovedFiles(TFileListEntryList& Sorted, int32_t LeftOrphans, int32_t RightOrphans,
                      const TMoveSettings& S, TMoveSink& Sink) {
  const int64_t Block = S.Base.UsingBlockSize;

  auto IsX = [](const TFileListEntry* X) {
    return !MoveOrRename(X->CopyMode) && (X->CopyMode != cmNot || (X->Flags & efSCACounted)) &&
           !X->GetIsInternalFile() && OnlyRight(X) && !X->GetIsFolderRight() &&
           !X->GetIsSymLinkRight() && !X->GetIsShareItem() && !ChangedOrConflict(X, true);
  };
  auto IsY = [](const TFileListEntry* Y) {
    return !MoveOrRename(Y->CopyMode) && !Y->GetIsInternalFile() && OnlyLeft(Y) &&
           !Y->GetIsFolderLeft() && !Y->GetIsSymLinkLeft() && !Y->GetIsShareItem() &&
           !ChangedOrConflict(Y, false);
  };
  auto Matches = [&S](const TFileListEntry* X, const TFileListEntry* Y) {
    if (!S.Base.SizeIdentical(Y->LeftSize, X->RightSize)) return false;
    return S.Base.IgnoreTimestamp ||
           S.Base.Times.PrettyIdentical(Y->LeftTime, X->RightTime, X->Flags | Y->Flags);
  };

  // Partners meet under byte-equal names and equal size keys.
  TSizeIndex Lefts, Rights;
  for (TFileListEntry* E : Sorted) {
    if (IsY(E)) Lefts.Add(Bytes(E->Name()), E->LeftSize, Block, E);
    if (IsX(E)) Rights.Add(Bytes(E->Name()), E->RightSize, Block, E);
  }

  int32_t Pairs = 0;
  int32_t n = 0;
  for (TFileListEntry* X : Sorted) {
    if ((n++ & 31) == 0 && Sink.Aborting()) break;
    if (LeftOrphans - Pairs < 1 || RightOrphans - Pairs < 1) break;
    if (!IsX(X)) continue;
    const Bytes Name(X->Name());
    // Exactly one partner, and that partner has no other candidate: two
    // files with the same name, size and time are not guessed between.
    TFileListEntry* Y = nullptr;
    int32_t Found = 0;
    Lefts.ForEach(Name, X->RightSize, Block, [&](TFileListEntry* C) {
      if (!IsY(C) || !Matches(X, C)) return true;
      Y = C;
      return ++Found < 2;
    });
    if (Found != 1) continue;
    int32_t Rivals = 0;
    Rights.ForEach(Name, Y->LeftSize, Block, [&](TFileListEntry* C) {
      if (!IsX(C) || !Matches(C, Y)) return true;
      return ++Rivals < 2;
    });
    if (Rivals != 1) continue;
    // Carried out on the right (X to Y's place) or on the left (Y back to
    // X's place): neither target may be taken.
    if (Sink.TargetTaken(RelName(Y, false), true) || Sink.TargetTaken(RelName(X, true), false))
      continue;

    SetAction(X, cmMove);
    Sink.UnCountSCA(X);
    X->SetExtraText(OrRoot(LeftSub(Y)));
    X->SetLinkedEntry(Y->Parent);
    if (!(X->Flags & dfTimestampRight)) X->RightTime = Y->LeftTime;
    if (S.MVAction == mvaSmartAdjust)
      X->SetMoveRole(X->GetExistenceChangedLeft() && !X->GetExistenceChangedRight() ? 1 : 0);
    SetAction(Y, cmMove);
    Sink.UnCountSCA(Y);
    Y->SetExtraText(OrRoot(LeftSub(X)));
    Y->SetLinkedEntry(X->Parent);
    if (S.MVAction == mvaSmartAdjust)
      Y->SetMoveRole(Y->GetExistenceChangedRight() && !Y->GetExistenceChangedLeft() ? 1 : 0);
    if (X->GetMoveRole() == 1)
      Y->SetMoveRole(2);
    else if (Y->GetMoveRole() == 1)
      X->SetMoveRole(2);
    ++Pairs;
  }
}

// ---------------------------------------------------------------------------
// Moved folders

namespace {

// One run of the folder moves over the flat list.
class TFolderMoves {
public:
  TFolderMoves(TFileListEntryList& L, const TMoveSettings& S, TMoveSink& Sink)
      : S(S), Sink(Sink), L(L), Paths(S.CaseSensitive) {}
  void Run();

private:
  const TMoveSettings& S;
  TMoveSink& Sink;
  TFileListEntryList& L;
  TPaths Paths;
  // Each entry's index, made when a move first needs it: most runs move
  // nothing, and at a million entries the map is tens of megabytes.
  std::unordered_map<const TFileListEntry*, int32_t> Pos;
  bool PosMade = false;
  // Every entry by name, made when a deletion first needs it.
  std::unordered_map<Bytes, std::vector<int32_t>> ByName;
  bool ByNameMade = false;
  const std::vector<int32_t>* Named(const Bytes& Name) {
    if (!ByNameMade) {
      ByNameMade = true;
      for (size_t i = 0; i < L.size(); ++i)
        if (L[i]) ByName[Bytes(L[i]->Name())].push_back(int32_t(i));
    }
    auto it = ByName.find(Name);
    return it == ByName.end() ? nullptr : &it->second;
  }
  std::vector<Bytes> Moved[2]; // new paths of moved folders: left, right
  std::vector<TFileListEntry*> NonConforming;
  std::unordered_set<const TFileListEntry*> NonConformingSet;

  int32_t IndexOf(const TFileListEntry* E) {
    if (!PosMade) {
      PosMade = true;
      Pos.reserve(L.size());
      for (size_t i = 0; i < L.size(); ++i)
        Pos[L[i]] = int32_t(i);
    }
    auto it = Pos.find(E);
    return it == Pos.end() ? -1 : it->second;
  }
  // End (exclusive) of the entries after Start whose folder lies in Folder.
  int32_t RangeEnd(int32_t Start, const Bytes& Folder) const {
    int32_t i = Start + 1;
    while (size_t(i) < L.size() && L[i] && Paths.SameOrBelow(LeftSub(L[i]), Folder))
      ++i;
    if (S.EntryCount > 0 && i > S.EntryCount && size_t(i) < L.size())
      throw Exception(u"FindMovedFolders Internal Error: Num>EntryCount");
    return i;
  }
  bool Conforms(const TFileListEntry* E, const Bytes& Old, const Bytes& New) const {
    if (FolderOnExistingSide(E)) return true;
    return E->CopyMode == cmMove && Extra(E) == Paths.Replace(LeftSub(E), Old, New);
  }
  bool UnrelatedToMoved(const Bytes& Path, bool Right) const {
    for (const Bytes& M : Moved[Right])
      if (Paths.Related(Path, M)) return false;
    return true;
  }
  TFileListEntry* Lookup(const Bytes& Rel) const {
    return Sink.FindEntry(FromNative(FolderPart(Rel)), FromNative(LastName(Rel)));
  }
  void CancelOutDeletion(TFileListEntry* D, const Bytes& Old, const Bytes& New);
  void Resolve(const Bytes& Old, const Bytes& New);
};

void TFolderMoves::CancelOutDeletion(TFileListEntry* D, const Bytes& Old, const Bytes& New) {
  TFileListEntry* T = Lookup(Paths.Replace(LeftSub(D), Old, New) + "\\" + Bytes(D->Name()));
  const Bytes DRel = RelNameExisting(D);
  if (T && FolderOnExistingSide(T) && T->GetExistsLeft() == D->GetExistsRight() &&
      T->GetExistsRight() == D->GetExistsLeft() &&
      (T->CopyMode == cmLeftToRight || T->CopyMode == cmRightToLeft ||
       (T->CopyMode == cmMove && Extra(T) == DRel))) {
    SetAction(D, cmMove);
    D->SetStateBit(stFolderMovedAsWhole, true);
    T->SetExtraText(DRel);
    T->SetLinkedEntry(D->Parent);
    if (T->CopyMode != cmMove) {
      SetAction(T, cmMove);
      D->SetExtraText(RelNameExisting(T));
      D->SetLinkedEntry(T->Parent);
    }
    return;
  }
  Sink.Log(u"Subfolder deletion not canceled out: " + D->GetLeftRelativeName(false) + u" versus " +
           (T ? T->GetLeftRelativeName(false) : UnicodeString()));
}

void TFolderMoves::Resolve(const Bytes& Old, const Bytes& New) {
  // Crosswise pairs among the non-conforming moves, met by name.
  std::unordered_map<Bytes, std::vector<size_t>> Moves;
  for (size_t i = 0; i < NonConforming.size(); ++i)
    if (NonConforming[i]->CopyMode == cmMove) Moves[Bytes(NonConforming[i]->Name())].push_back(i);
  for (size_t i = 0; i < NonConforming.size(); ++i) {
    TFileListEntry* C = NonConforming[i];
    if (C->GetStateBit2()) continue;
    if (C->CopyMode == cmMove) {
      const Bytes CRep = Paths.Replace(LeftSub(C), Old, New), CExtra = Extra(C);
      for (size_t j : Moves[Bytes(C->Name())]) {
        TFileListEntry* D = NonConforming[j];
        if (j <= i || D->GetStateBit2() || D->CopyMode != cmMove) continue;
        if (Paths.Replace(LeftSub(D), Old, New) == CExtra && CRep == Extra(D)) {
          C->SetStateBit(stFolderMovedAsWhole, true);
          D->SetStateBit(stFolderMovedAsWhole, true);
        }
      }
    } else if (S.Base.ExactMirrorDeletes && S.Base.OneWay() &&
               (C->CopyMode == cmLeftToRight || C->CopyMode == cmRightToLeft)) {
      Sink.ExactMirrorDeletion(C);
    } else if (C->CopyMode == cmDelete) {
      // A file deleted in the old folder and a move of the same file from
      // elsewhere into the new one swap roles.
      const Bytes Pt = Paths.Replace(LeftSub(C), Old, New);
      const bool OnLeft = C->GetExistsLeft();
      const std::vector<int32_t>* Same = Named(Bytes(C->Name()));
      if (!Same) continue;
      for (int32_t k : *Same) {
        TFileListEntry* M = L[k];
        if (M == C || M->CopyMode != cmMove || M->GetStateBit2()) continue;
        if (M->GetExistsLeft() != C->GetExistsLeft() || M->GetExistsRight() != C->GetExistsRight())
          continue;
        if (Paths.SameOrBelow(LeftSub(M), Old) || Extra(M) != Pt) continue;
        const int64_t MS = OnLeft ? M->LeftSize : M->RightSize;
        const int64_t CS = OnLeft ? C->LeftSize : C->RightSize;
        const TFileTime MT = OnLeft ? M->LeftTime : M->RightTime;
        const TFileTime CT = OnLeft ? C->LeftTime : C->RightTime;
        if (!S.Base.SizeIdentical(MS, CS) || !S.Base.Times.PrettyIdentical(MT, CT, M->Flags))
          continue;
        SetAction(M, cmDelete);
        SetAction(C, cmMove);
        C->SetStateBit(stFolderMovedAsWhole, true);
        C->SetExtraText(Extra(M));
        C->SetLinkedEntry(M->GetLinkedEntry());
        M->SetExtraText(AnsiString());
        M->SetLinkedEntry(nullptr);
        break;
      }
    }
  }
}

void TFolderMoves::Run() {
  int32_t LastPoll = 0;
  int32_t i = 0;
  while (size_t(i) < L.size()) {
    if (i - LastPoll > 100) {
      LastPoll = i;
      if (Sink.Aborting()) return;
    }
    TFileListEntry* S = L[i];
    const bool SRight = S && !S->GetExistsLeft();
    if (!S || S->CopyMode != cmMove || FolderOnExistingSide(S) ||
        !UnrelatedToMoved(Extra(S), SRight)) {
      ++i;
      continue;
    }
    Bytes Old = LeftSub(S), New = Extra(S);
    TFileListEntry* A = S->Parent;
    TFileListEntry* B = S->GetLinkedEntry();
    int32_t Resume = RangeEnd(i, Old);
    if (Resume <= i) Resume = i + 1;
    TFileListEntry* LastAccepted = nullptr;
    Bytes LastAcceptedPath;
    for (int32_t Levels = 0; Levels < 4096; ++Levels) {
      if (New != "\\" && !New.empty()) {
        if (!(B && Paths.Same(RelName(B, B->GetExistsRight()), New))) B = Lookup(New);
      } else
        B = nullptr;
      if (!B || (B->GetExistsLeft() && B->GetExistsRight())) break;
      const int32_t ia = A ? IndexOf(A) : -1;
      if (!A || ia < 0 || ia > i || (A->GetExistsLeft() && A->GetExistsRight())) break;
      if (MoveOrRename(A->CopyMode) && Extra(A) == Paths.Replace(RelNameExisting(A), Old, New))
        break;
      // A's range and its non-conforming entries.
      NonConforming.clear();
      NonConformingSet.clear();
      const int32_t End = RangeEnd(ia, Old);
      for (int32_t k = ia + 1; k < End; ++k)
        if (!Conforms(L[k], Old, New)) {
          NonConforming.push_back(L[k]);
          NonConformingSet.insert(L[k]);
        }
      const int32_t Count = End - ia - 1;
      if (!NonConforming.empty() && double(NonConforming.size()) > double(Count + 1) / 2.0) break;
      // The folder is moved or renamed on A's side: its new name there must
      // be free.
      const bool ARight = !A->GetExistsLeft();
      if (Sink.TargetTaken(New, ARight)) break;

      LastAccepted = A;
      LastAcceptedPath = New;
      if (FolderPart(Old) == FolderPart(New)) {
        A->SetExtraText(LastName(New));
        A->SetLinkedEntry(A->Parent);
        SetAction(A, cmRename);
      } else {
        A->SetExtraText(New);
        A->SetLinkedEntry(B->Parent);
        SetAction(A, cmMove);
      }
      const bool BIsPartner = B->CopyMode == cmLeftToRight || B->CopyMode == cmRightToLeft;
      if (BIsPartner) {
        SetAction(B, cmMove);
        B->SetExtraText(Old);
        B->SetLinkedEntry(A->Parent);
      }
      int32_t Balance = 0;
      for (int32_t k = ia + 1; k < End; ++k) {
        TFileListEntry* G = L[k];
        const bool Folder = FolderOnExistingSide(G);
        if (Folder && !MoveOrRename(G->CopyMode)) {
          const Bytes GRel = RelName(G, false);
          bool Follows = true, HasFile = false;
          for (int32_t m = k + 1; m < End && Paths.SameOrBelow(LeftSub(L[m]), GRel); ++m) {
            if (NonConformingSet.count(L[m])) Follows = false;
            if (!FolderOnExistingSide(L[m])) HasFile = true;
          }
          if (G->CopyMode == cmDelete && !HasFile) Follows = false;
          if (Follows) {
            SetAction(G, cmMove);
            G->SetExtraText(Paths.Replace(GRel, Old, New));
            G->SetLinkedEntry(nullptr);
          }
        }
        if ((G->CopyMode == cmMove || (Folder && G->CopyMode == cmRename)) &&
            !NonConformingSet.count(G)) {
          G->SetStateBit(stFolderMovedAsWhole, true);
          if (G->GetMoveRole() == 1) ++Balance;
          if (G->GetMoveRole() == 2) --Balance;
        } else if (Folder && G->CopyMode == cmDelete)
          CancelOutDeletion(G, Old, New);
      }
      Resolve(Old, New);
      // The partner folder may be the one moved (the move role, the side
      // the profile adjusts): the files in it that pair with A's move with
      // it as well, or each would be moved again onto itself.
      if (BIsPartner)
        if (const int32_t ib = IndexOf(B); ib >= 0)
          for (int32_t k = ib + 1, BEnd = RangeEnd(ib, New); k < BEnd; ++k)
            if (!FolderOnExistingSide(L[k]) && Conforms(L[k], New, Old))
              L[k]->SetStateBit(stFolderMovedAsWhole, true);
      if (Balance > 0) A->SetMoveRole(1);
      if (Balance < 0) A->SetMoveRole(2);
      // Only one of the two folders is moved: the partner takes the other
      // role, else both could be moved and swap their places.
      if (BIsPartner && A->GetMoveRole() != 0) B->SetMoveRole(A->GetMoveRole() == 1 ? 2 : 1);
      Resume = std::max(Resume, End);
      if (LastName(WithoutTrailingDelim(Old)) != LastName(WithoutTrailingDelim(New)) ||
          !UnrelatedToMoved(FolderPart(New), ARight))
        break;
      Old = WithoutTrailingDelim(FolderPart(Old));
      New = WithoutTrailingDelim(FolderPart(New));
      A = A->Parent;
      B = B->Parent;
      if (Old.empty() || New.empty()) break;
    }
    if (LastAccepted) {
      const bool Right = !LastAccepted->GetExistsLeft();
      Sink.CountMovedFolder(Right);
      Moved[Right].push_back(LastAcceptedPath);
    }
    i = Resume;
  }
}

} // namespace

void DecideMovedFolders(TFileListEntryList& L, const TMoveSettings& S, TMoveSink& Sink) {
  if (!L.empty()) TFolderMoves(L, S, Sink).Run();
}

// ---------------------------------------------------------------------------
// Renamed files

void DecideRenamedFiles(TFileListEntryList& L, const TMoveSettings& S, TMoveSink& Sink) {
  const int64_t Block = S.Base.UsingBlockSize;
  // R exists on one side with a deletion; N only on the other, copied
  // towards R's side.
  auto IsR = [](const TFileListEntry* R) {
    if (R->CopyMode != cmDelete || R->GetExistsLeft() == R->GetExistsRight() || R->GetIsShareItem())
      return false;
    const bool L = R->GetExistsLeft();
    return (L ? R->LeftSize : R->RightSize) > 0 &&
           !(L ? R->GetIsFolderLeft() : R->GetIsFolderRight()) && !ChangedOrConflict(R, !L);
  };
  auto IsN = [](const TFileListEntry* N, bool OnRight) {
    if (N->GetIsShareItem()) return false;
    if (OnRight)
      return OnlyRight(N) && N->CopyMode == cmRightToLeft && !N->GetIsFolderRight() &&
             !ChangedOrConflict(N, true);
    return OnlyLeft(N) && N->CopyMode == cmLeftToRight && !N->GetIsFolderLeft() &&
           !ChangedOrConflict(N, false);
  };
  auto Matches = [&S](const TFileListEntry* R, const TFileListEntry* N) {
    const bool L = R->GetExistsLeft();
    return S.Base.SizeIdentical(L ? N->RightSize : N->LeftSize, L ? R->LeftSize : R->RightSize) &&
           S.Base.Times.PrettyIdentical(L ? N->RightTime : N->LeftTime,
                                        L ? R->LeftTime : R->RightTime, R->Flags | N->Flags);
  };
  // Both kinds by side and size: "L"/"R" is the side the entry exists on.
  TSizeIndex Ns, Rs;
  for (TFileListEntry* E : L) {
    if (!E) continue;
    if (IsN(E, true)) Ns.Add("R", E->RightSize, Block, E);
    if (IsN(E, false)) Ns.Add("L", E->LeftSize, Block, E);
    if (IsR(E))
      Rs.Add(E->GetExistsLeft() ? "L" : "R", E->GetExistsLeft() ? E->LeftSize : E->RightSize, Block,
             E);
  }
  for (TFileListEntry* R : L) {
    if (!R || !IsR(R)) continue;
    if (Sink.Aborting()) return;
    const bool OnLeft = R->GetExistsLeft();
    TFileListEntry* N = nullptr;
    int32_t Found = 0;
    Ns.ForEach(OnLeft ? "R" : "L", OnLeft ? R->LeftSize : R->RightSize, Block,
               [&](TFileListEntry* C) {
                 if (C == R || !IsN(C, OnLeft) || !Matches(R, C)) return true;
                 N = C;
                 return ++Found < 2;
               });
    if (Found != 1) continue;
    // The partner must not fit a second deletion either.
    int32_t Rivals = 0;
    Rs.ForEach(OnLeft ? "L" : "R", OnLeft ? N->RightSize : N->LeftSize, Block,
               [&](TFileListEntry* C) {
                 if (!IsR(C) || C->GetExistsLeft() != OnLeft || !Matches(C, N)) return true;
                 return ++Rivals < 2;
               });
    if (Rivals != 1) continue;
    // R is renamed on its own side to N's name: that name must be free.
    if (Sink.TargetTaken(RelName(N, !OnLeft), !OnLeft)) continue;
    SetAction(N, cmNot);
    SetAction(R, cmRename);
    if (N->Parent == R->Parent)
      R->SetExtraText(AnsiString(N->Name()));
    else
      R->SetExtraText(RelName(N, false));
    R->SetLinkedEntry(N->Parent);
    Sink.UnCountSCA(N);
    Sink.UnCountSCA(R);
    R->SetStateBit(stHasMovePartner, true);
    R->SetMoveRole(1);
  }
}

// ---------------------------------------------------------------------------
// Actions that contradict renames

void DropActionsConflictingWithRenames(TFileListEntryList& L, const TMoveSettings& S,
                                       TMoveSink& Sink) {
  // Entries met by folder and name.
  std::unordered_map<Bytes, std::vector<TFileListEntry*>> ByFolderAndName;
  auto Key = [](const Bytes& Sub, std::string_view Name) {
    Bytes K = Sub;
    K.push_back('\0');
    K.append(Name);
    return K;
  };
  for (TFileListEntry* E : L)
    if (E) ByFolderAndName[Key(LeftSub(E), E->Name())].push_back(E);
  bool Dropped = false;
  for (TFileListEntry* R : L) {
    if (!R) continue;
    const Bytes Sub = LeftSub(R);
    if (R->CopyMode == cmDelete) {
      const TCopyMode Out = R->GetExistsLeft() ? cmLeftToRight : cmRightToLeft;
      for (TFileListEntry* O : ByFolderAndName[Key(Sub, R->Name())])
        if (O != R && O->CopyMode == Out) {
          R->CopyMode = cmNot;
          Sink.Log(u"Ignoring deletion because it will be copied: " +
                   R->GetLeftRelativeName(false));
          Dropped = true;
          break;
        }
    } else if (R->CopyMode == cmRename) {
      const bool OnLeft = R->GetExistsLeft();
      const TCopyMode In = OnLeft ? cmRightToLeft : cmLeftToRight;
      auto it = ByFolderAndName.find(Key(Sub, Extra(R)));
      if (it == ByFolderAndName.end()) continue;
      for (TFileListEntry* O : it->second) {
        if (O == R || O->CopyMode == cmDelete || O->CopyMode != In) continue;
        const TFileTime RT = OnLeft ? R->LeftTime : R->RightTime;
        const TFileTime OT = OnLeft ? O->RightTime : O->LeftTime;
        const TTimeTolerance& T = S.Base.Times;
        const bool WithSeconds = !T.IgnoreSeconds && !(R->Flags & efNoSeconds);
        if (CompareFileTimes(RT, OT, WithSeconds, R->Flags & efNoTimeOfDay) > 0 &&
            !TimestampsMatch(RT, OT, T.IgnoreSmallTimeDifferences, T.IgnoreExactHourDifferences,
                             R->Flags, T.MaxExactHourDiff, T.MaxSecondsDiff)) {
          Sink.Log(u"Ignoring " + UnicodeString(CopyModeNames[O->CopyMode]) +
                   u" because it will be renamed: " + O->GetLeftRelativeName(false));
          O->CopyMode = cmNot;
        } else {
          Sink.Log(u"Ignoring " + UnicodeString(CopyModeNames[R->CopyMode]) +
                   u" because it will be copied: " + R->GetLeftRelativeName(false));
          R->CopyMode = cmNot;
        }
        Dropped = true;
        break;
      }
    }
  }
  if (Dropped) Sink.Log(UnicodeString());
}

#include "SyncDatabaseForget.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "QVWideStrings.h"
#include "SyncDatabase.h"
#include "SysUtils.h"

namespace {

// A name as the database keys it: composed, as its stored paths are, and
// without case only where the database itself compares without case. A
// case-sensitive database keeps "FOO" and "foo" apart, so must this.
UnicodeString ForgetKeyOf(const UnicodeString& Name, bool CaseSensitive) {
  UnicodeString K = NormalizeUnicodeNFC(Name);
  return CaseSensitive ? K : UpperCaseW(K);
}

UnicodeString ForgetLastPart(const UnicodeString& Path) {
  const size_t K = Path.find_last_of(u'\\');
  return K == UnicodeString::npos ? Path : Path.substr(K + 1);
}

// The listed names of one database folder, sorted once all are in.
using TForgetNames = std::vector<UnicodeString>;

// Walks the stored records of Folder under the database lock: Visit gets
// each record read (false: the record could not be read) and answers
// whether to go on.
template <class F> void EachRecordIn(tSyncDatabase& DB, const UnicodeString& Folder, F&& Visit) {
  bool Unreadable = false;
  TDBLock Hold(DB, "FolderRecords");
  int64_t H = DB.GotoFolder(Folder, false, 0, 0, Unreadable);
  try {
    // One record for the walk: each read overwrites all of it, and the
    // others wait for the lock meanwhile.
    tDatabaseRec Rec;
    while (H > 0) {
      const bool Read = DB.ReadRecord(H, Rec);
      if (!Visit(Read, Rec)) break;
      if (!DB.AdvanceToNextFile(H, nullptr)) break;
    }
  } catch (...) {
    if (H > 0) DB.UnlockListUsage(H, u"EachRecordIn");
    throw;
  }
  if (H > 0) DB.UnlockListUsage(H, u"EachRecordIn");
}

} // namespace

// Groups the entries by the database folder of their listing. Entries of
// one folder mostly follow each other, so the raw sub path is compared to
// the one before first, and only a new one is normalised.
class TGoneRecords::TListing {
public:
  using TFolders = std::map<UnicodeString, TForgetNames>;

  explicit TListing(bool CaseSensitive) : FCaseSensitive(CaseSensitive) {}

  // Without ListName only E's folder is taken, not its name: its folder is
  // never walked.
  void Add(const TFileListEntry& E, std::vector<UnicodeString>& Folders, bool ListName) {
    const std::string_view Raw = E.LeftSubPath().empty() ? E.RightSubPath() : E.LeftSubPath();
    if (!FHaveLast || Raw != FLastRaw) {
      FLastRaw.assign(Raw);
      auto Known = FByRaw.find(FLastRaw);
      if (Known == FByRaw.end()) {
        const UnicodeString Sub = E.GetLeftSubPath();
        const UnicodeString Folder = NormalizeDBPath(Sub.empty() ? E.GetRightSubPath() : Sub);
        Known = FByRaw.emplace(FLastRaw, FByFolder.try_emplace(Folder).first).first;
      }
      FLast = Known->second;
      FHaveLast = true;
    }
    const bool Walked = (E.ItemFlags & ifListedBothSides) && !(E.ItemFlags & ifNoGoneRecords);
    if (!ListName && !Walked) return;
    const UnicodeString Name = E.GetName(false);
    if (ListName) {
      FLast->second.push_back(ForgetKeyOf(Name, FCaseSensitive));
      if (!E.RightNameIsOwnName()) {
        const UnicodeString Right = E.GetRightOriginalName(false);
        if (Right != Name) FLast->second.push_back(ForgetKeyOf(Right, FCaseSensitive));
      }
    }
    if (Walked) Folders.push_back(NormalizeDBPath(FLast->first + u"\\" + Name));
  }

  // Sorts each folder's names for the look-ups.
  void Seal() {
    for (auto& [Folder, Names] : FByFolder) {
      std::sort(Names.begin(), Names.end());
      Names.erase(std::unique(Names.begin(), Names.end()), Names.end());
    }
  }

  // The sorted names listed in Folder; none for a folder no entry is in.
  const TForgetNames& NamesIn(const UnicodeString& Folder) const {
    static const TForgetNames None;
    const auto It = FByFolder.find(Folder);
    return It == FByFolder.end() ? None : It->second;
  }

  bool Holds(const TForgetNames& Names, const UnicodeString& Name) const {
    return std::binary_search(Names.begin(), Names.end(), ForgetKeyOf(Name, FCaseSensitive));
  }

  // The database folder E is listed in, found as Add found it.
  const UnicodeString* FolderOf(const TFileListEntry& E) const {
    const std::string_view Raw = E.LeftSubPath().empty() ? E.RightSubPath() : E.LeftSubPath();
    const auto Known = FByRaw.find(std::string(Raw));
    return Known == FByRaw.end() ? nullptr : &Known->second->first;
  }

private:
  bool FCaseSensitive;
  TFolders FByFolder;
  std::unordered_map<std::string, TFolders::iterator> FByRaw;
  std::string FLastRaw;
  TFolders::iterator FLast;
  bool FHaveLast = false;
};

TGoneRecords::TGoneRecords(tSyncDatabase& DB, const TFileListEntryList& List)
    : FDB(DB), FListed(std::make_unique<TListing>(DB.FCaseSensitive)) {
  std::vector<UnicodeString> Folders{NormalizeDBPath(u"")};
  for (const PFileListEntry& E : List)
    if (E) FListed->Add(*E, Folders, !E->Parent || !(E->Parent->ItemFlags & ifNoGoneRecords));
  FListed->Seal();
  FPending.insert(Folders.begin(), Folders.end());
}

TGoneRecords::~TGoneRecords() = default;

int32_t TGoneRecords::ForgetIn(const UnicodeString& Folder) {
  const TForgetNames& Names = FListed->NamesIn(Folder);
  std::vector<UnicodeString> Gone;
  // Read and forgotten under one hold of the lock.
  TDBLock Hold(FDB, "ForgetGone");
  EachRecordIn(FDB, Folder, [&](bool Read, const tDatabaseRec& Rec) {
    if (Read) {
      const UnicodeString N = ForgetLastPart(Rec.GetName());
      if (!N.empty() && !FListed->Holds(Names, N))
        Gone.push_back(NormalizeDBPath(Folder + u"\\" + N));
    }
    return true;
  });
  int32_t Dropped = 0;
  for (UnicodeString& P : Gone)
    if (FDB.DeleteRecord(P, false)) ++Dropped;
  FForgotten += Dropped;
  return Dropped;
}

void TGoneRecords::BeforeRecordOf(const TFileListEntry& E) {
  const std::string_view Raw = E.LeftSubPath().empty() ? E.RightSubPath() : E.LeftSubPath();
  if (FHaveLast && Raw == FLastRaw) return;
  FLastRaw.assign(Raw);
  FHaveLast = true;
  const UnicodeString* Folder = FListed->FolderOf(E);
  if (!Folder) return;
  const auto It = FPending.find(*Folder);
  if (It == FPending.end()) return;
  const UnicodeString F = *It;
  // Done or failed, the folder is not tried again in this pass; a failure
  // leaves its records as they were, for the next run.
  FPending.erase(It);
  ForgetIn(F);
}

int32_t TGoneRecords::ForgetRest() {
  while (!FPending.empty()) {
    const UnicodeString F = *FPending.begin();
    FPending.erase(FPending.begin());
    ForgetIn(F);
  }
  return FForgotten;
}

namespace {

// ForgetKeyOf of a name given as bytes: a name of ASCII alone is its own
// composed form and needs no decoding; any other is decoded as the entry
// decodes it (Decoded) or from UTF-8.
std::string_view KeyBytes(std::string_view Name, bool CaseSensitive, std::string& Room,
                          const UnicodeString* Decoded = nullptr) {
  bool Plain = true, Lower = false;
  for (const char C : Name) {
    Plain = Plain && static_cast<unsigned char>(C) < 0x80;
    Lower = Lower || (C >= 'a' && C <= 'z');
  }
  if (Plain && (CaseSensitive || !Lower)) return Name;
  if (Plain) {
    Room.assign(Name);
    for (char& C : Room)
      if (C >= 'a' && C <= 'z') C = char(C - 'a' + 'A');
    return Room;
  }
  Room = UTF8Encode(ForgetKeyOf(Decoded ? *Decoded : UTF8Decode(std::string(Name)), CaseSensitive));
  return Room;
}

} // namespace

bool CompareFolderRecords(tSyncDatabase& DB, const TFileListEntryList& Level) {
  if (Level.empty() || !Level.front()) return false;
  const TFileListEntry& First = *Level.front();
  const UnicodeString Sub = First.GetLeftSubPath();
  const UnicodeString Folder = NormalizeDBPath(Sub.empty() ? First.GetRightSubPath() : Sub);
  const bool CS = DB.FCaseSensitive;
  // The listed names as the records are keyed, and under its stored name
  // each entry whose record may be current.
  std::vector<std::string> Listed;
  Listed.reserve(Level.size());
  // Sorted once filled; of equal names the first listed is kept.
  std::vector<std::pair<std::string, TFileListEntry*>> Candidates;
  Candidates.reserve(Level.size());
  std::string Room;
  for (TFileListEntry* E : Level) {
    if (!E) return false;
    // A name with a marker, a mangled or a stored right name is keyed as the
    // pass keys it, and such an entry is left to the pass.
    if ((E->Flags & (efNameMarker | efAnyManglingMask)) || !E->RightOriginalName().empty()) {
      const UnicodeString Name = E->GetName(false), Right = E->GetRightOriginalName(false);
      Listed.push_back(UTF8Encode(ForgetKeyOf(Name, CS)));
      if (Right != Name) Listed.push_back(UTF8Encode(ForgetKeyOf(Right, CS)));
      continue;
    }
    const std::string_view Bytes = E->Name();
    const bool Plain = std::all_of(Bytes.begin(), Bytes.end(),
                                   [](char C) { return static_cast<unsigned char>(C) < 0x80; });
    const UnicodeString Decoded = Plain ? UnicodeString() : E->GetName(false);
    Listed.emplace_back(KeyBytes(Bytes, CS, Room, &Decoded));
    // Folders are left to the pass: their times may still change in it.
    if (E->CopyMode == cmNot && E->PlannedCopyMode == cmNot && E->LastAction == cmNot &&
        !IsFolderEitherSide(E) && !E->GetIsShareItem())
      Candidates.emplace_back(KeyBytes(Bytes, true, Room, &Decoded), E);
  }
  std::sort(Listed.begin(), Listed.end());
  std::stable_sort(Candidates.begin(), Candidates.end(),
                   [](const auto& A, const auto& B) { return A.first < B.first; });
  // The records are read under the database lock, which the other scanning
  // threads wait for; they mostly come in the order of the sorted names, so
  // the one after the last found is tried before a search.
  size_t NextListed = 0, NextCandidate = 0;
  const auto IsListed = [&](std::string_view K) {
    size_t At = NextListed;
    if (At >= Listed.size() || Listed[At] != K) {
      At = size_t(std::lower_bound(Listed.begin(), Listed.end(), K) - Listed.begin());
      if (At == Listed.size() || Listed[At] != K) return false;
    }
    NextListed = At + 1;
    return true;
  };
  // The first candidate of the name (of equal names the first listed).
  const auto CandidateOf = [&](std::string_view N) -> TFileListEntry* {
    size_t At = NextCandidate;
    if (At >= Candidates.size() || Candidates[At].first != N ||
        (At > 0 && Candidates[At - 1].first == N)) {
      At = size_t(std::lower_bound(Candidates.begin(), Candidates.end(), N,
                                   [](const auto& C, std::string_view K) { return C.first < K; }) -
                  Candidates.begin());
      if (At == Candidates.size() || Candidates[At].first != N) return nullptr;
    }
    NextCandidate = At + 1;
    return Candidates[At].second;
  };
  bool AllListed = true, Read = true;
  std::vector<TFileListEntry*> Current;
  EachRecordIn(DB, Folder, [&](bool Got, const tDatabaseRec& Rec) {
    if (!Got) return Read = false;
    const size_t Cut = Rec.NameUTF8.find_last_of('\\');
    const std::string_view N = std::string_view(Rec.NameUTF8).substr(Cut + 1);
    if (!N.empty() && !IsListed(KeyBytes(N, CS, Room))) AllListed = false;
    TFileListEntry* E = CandidateOf(N);
    if (E && DB.RecordIsCurrentFor(Rec, *E)) Current.push_back(E);
    return true;
  });
  if (!Read) return false;
  for (TFileListEntry* E : Current)
    E->ItemFlags |= ifRecordCurrent;
  return AllListed;
}

int32_t ForgetItemsGoneFromBothSides(tSyncDatabase& DB, const TFileListEntryList& List) {
  TGoneRecords Gone(DB, List);
  return Gone.ForgetRest();
}

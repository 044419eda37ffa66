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

} // namespace

// Groups the entries by the database folder of their listing. Entries of
// one folder mostly follow each other, so the raw sub path is compared to
// the one before first, and only a new one is normalised.
class TGoneRecords::TListing {
public:
  using TFolders = std::map<UnicodeString, TForgetNames>;

  explicit TListing(bool CaseSensitive) : FCaseSensitive(CaseSensitive) {}

  void Add(const TFileListEntry& E, std::vector<UnicodeString>& Folders) {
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
    const UnicodeString Name = E.GetName(false);
    FLast->second.push_back(ForgetKeyOf(Name, FCaseSensitive));
    const UnicodeString Right = E.GetRightOriginalName(false);
    if (Right != Name) FLast->second.push_back(ForgetKeyOf(Right, FCaseSensitive));
    if (E.ItemFlags & ifListedBothSides)
      Folders.push_back(NormalizeDBPath(FLast->first + u"\\" + Name));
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
    if (E) FListed->Add(*E, Folders);
  FListed->Seal();
  FPending.insert(Folders.begin(), Folders.end());
}

TGoneRecords::~TGoneRecords() = default;

int32_t TGoneRecords::ForgetIn(const UnicodeString& Folder) {
  const TForgetNames& Names = FListed->NamesIn(Folder);
  std::vector<UnicodeString> Gone;
  bool Unreadable = false;
  TDBLock Hold(FDB, "ForgetGone");
  int64_t H = FDB.GotoFolder(Folder, false, 0, 0, Unreadable);
  try {
    while (H > 0) {
      tDatabaseRec Rec;
      if (FDB.ReadRecord(H, Rec)) {
        const UnicodeString N = ForgetLastPart(Rec.GetName());
        if (!N.empty() && !FListed->Holds(Names, N))
          Gone.push_back(NormalizeDBPath(Folder + u"\\" + N));
      }
      if (!FDB.AdvanceToNextFile(H, nullptr)) break;
    }
  } catch (...) {
    if (H > 0) FDB.UnlockListUsage(H, u"ForgetItemsGoneFromBothSides");
    throw;
  }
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

int32_t ForgetItemsGoneFromBothSides(tSyncDatabase& DB, const TFileListEntryList& List) {
  TGoneRecords Gone(DB, List);
  return Gone.ForgetRest();
}

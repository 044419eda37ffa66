#include "SyncDatabaseForget.h"

#include <map>
#include <set>
#include <vector>

#include "QVWideStrings.h"
#include "SyncDatabase.h"
#include "SysUtils.h"

namespace {

UnicodeString Key(const UnicodeString& Name) {
  return UpperCaseW(NormalizeUnicodeNFC(Name));
}

UnicodeString LastPart(const UnicodeString& Path) {
  const size_t K = Path.find_last_of(u'\\');
  return K == UnicodeString::npos ? Path : Path.substr(K + 1);
}

UnicodeString FolderOf(const TFileListEntry& E) {
  const UnicodeString Sub = E.GetLeftSubPath();
  return NormalizeDBPath(Sub.empty() ? E.GetRightSubPath() : Sub);
}

} // namespace

int32_t ForgetItemsGoneFromBothSides(tSyncDatabase& DB, const TFileListEntryList& List) {
  std::map<UnicodeString, std::set<UnicodeString>> Listed;
  std::vector<UnicodeString> Folders{NormalizeDBPath(u"")};
  for (const PFileListEntry& E : List) {
    if (!E) continue;
    const UnicodeString Folder = FolderOf(*E);
    std::set<UnicodeString>& Names = Listed[Folder];
    Names.insert(Key(E->GetName(false)));
    Names.insert(Key(E->GetRightOriginalName(false)));
    if (E->ItemFlags & ifListedBothSides)
      Folders.push_back(NormalizeDBPath(Folder + u"\\" + E->GetName(false)));
  }
  int32_t Dropped = 0;
  for (const UnicodeString& Folder : Folders) {
    const std::set<UnicodeString>& Names = Listed[Folder];
    std::vector<UnicodeString> Gone;
    bool Unreadable = false;
    int64_t H = DB.GotoFolder(Folder, false, 0, 0, Unreadable);
    try {
      while (H > 0) {
        tDatabaseRec Rec;
        if (DB.ReadRecord(H, Rec)) {
          const UnicodeString N = LastPart(Rec.GetName());
          if (!N.empty() && !Names.count(Key(N)))
            Gone.push_back(NormalizeDBPath(Folder + u"\\" + N));
        }
        if (!DB.AdvanceToNextFile(H, nullptr)) break;
      }
    } catch (...) {
      if (H > 0) DB.UnlockListUsage(H, u"ForgetItemsGoneFromBothSides");
      throw;
    }
    for (UnicodeString& P : Gone)
      if (DB.DeleteRecord(P, false)) ++Dropped;
  }
  return Dropped;
}

#include "SyncInvalidFiles.h"

#include "QVUtilsFiles.h"

namespace {

struct TStoredName {
  uint32_t SeqID = 0, SeqNum = 0;
  int32_t DependsOn = 0;
  int8_t CPKind = 0;
  TFileTime Time = 0;
};

TStoredName Decode(const UnicodeString& Name) {
  DirType Item;
  bool EmptyZip = false;
  InitDirItemFromName(Name, Item, EmptyZip, false, true, false);
  return {Item.SeqID, Item.SeqNum, Item.DependsOn, Item.CPKind, Item.Time};
}

} // namespace

bool DeleteInvalidFileChain(const UnicodeString& LastFile, TAlternateFileNames* AllFiles,
                            const TDeleteStoredName& Delete) {
  auto Remove = [&](const UnicodeString& Name) {
    if (AllFiles)
      if (const int32_t I = AllFiles->IndexOf(Name); I >= 0) AllFiles->DeleteByIndex(I);
    Delete(Name);
  };
  UnicodeString Current = LastFile;
  // Each step removes a name from the list, so the chain is at most as long
  // as the list.
  for (int32_t Steps = 0;; ++Steps) {
    const TStoredName N = Decode(Current);
    if (N.SeqID == 0 || N.DependsOn == -1) {
      if (Current == LastFile || N.CPKind == -1) Remove(Current);
      return true;
    }
    Remove(Current);
    if (!AllFiles || Steps > AllFiles->Count()) return false;
    const UnicodeString Key =
        u".i" + IntToStr(int64_t(N.SeqID)) + u".n" + IntToStr(int64_t(N.DependsOn)) + u".";
    UnicodeString Next;
    for (int32_t I = 0; I < AllFiles->Count() && Next.empty(); ++I) {
      const UnicodeString Name = AllFiles->GetNameByIndex(I);
      if (Name.find(Key) == UnicodeString::npos) continue;
      const TStoredName M = Decode(Name);
      if (M.SeqID == N.SeqID && int64_t(M.SeqNum) == int64_t(N.DependsOn)) Next = Name;
    }
    if (Next.empty()) return false;
    Current = Next;
  }
}

void DeleteLatestFileChains(TAlternateFileNames& All, TMangleFileTime UpTo,
                            const TDeleteStoredName& Delete) {
  // Every pass deletes at least one name or ends, so there are at most as
  // many passes as names.
  for (int32_t Pass = 0, Max = All.Count(); Pass <= Max; ++Pass) {
    bool Deleted = false;
    for (int32_t I = 0; I < All.Count(); ++I) {
      const UnicodeString Name = All.GetNameByIndex(I);
      const PDirType Item = All.GetDirRecByIndex(I);
      TFileTime T = Item ? Item->Time : 0;
      if ((T >> 32) == 0) T = Decode(Name).Time;
      if (CompareFileTimes(T, UpTo, true) < 0) continue;
      const int32_t Before = All.Count();
      DeleteInvalidFileChain(Name, &All, Delete);
      // The list has changed: start again at its beginning.
      Deleted = All.Count() < Before;
      break;
    }
    if (!Deleted) return;
  }
}

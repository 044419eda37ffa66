// One recursive listing in memory serves every folder below its base, also
// to several scanning threads at once: the folder index finds where each
// folder's items start.
#include <algorithm>
#include <map>

#include "DozeRARTraverser.h"
#include "QVNiftyClasses.h"
#include "RemotePaths.h"
#include "RemoteTraverserParts.h"

using namespace remote_parts;

// Built whole by CreateFolderIndex and not changed once published. Each reader copies the shared
// pointer under FolderIndexLock, so the ranges a thread is walking stay valid even when
// DropFolderIndex releases the traverser's own reference.
struct tQVFTPFolderTraverse::TRemoteFolderIndex {
  struct TFolder {
    // The folder's bytes without the leading "/".
    AnsiString Key;
    // The position of its first item (own or of a subfolder).
    int32_t First = 0;
    // Where its own items lie: one range mostly, more where a listing
    // names the folder in several blocks.
    std::vector<TItemRange> Ranges;
  };
  // Sorted by key.
  std::vector<TFolder> Entries;
  // The items of the listing's root (an empty key).
  std::vector<TItemRange> Root;
  // The adapter's ListingGeneration at build time. FreeDirectoryListing raises that number, after
  // which FolderIndexIsCurrent rejects this index, whose positions would point into a listing that
  // is gone.
  uint64_t Generation = 0;
  // Binary search, so Entries must already be in byte order. Gives -1 for a folder without an
  // entry; the root has none either, its items are in Root.
  int32_t Find(const AnsiString& Key) const {
    auto It = std::lower_bound(Entries.begin(), Entries.end(), Key,
                               [](const TFolder& E, const AnsiString& K) { return E.Key < K; });
    return It != Entries.end() && It->Key == Key ? int32_t(It - Entries.begin()) : -1;
  }
};

namespace folder_index {

constexpr int64_t IndexNoMoreFiles = 18;

// Strips every leading slash: "//a/b" becomes "a/b", and "/" becomes the empty key that stands for
// the root.
AnsiString NoLeadingSlash(AnsiString S) {
  size_t N = 0;
  while (N < S.size() && S[N] == '/')
    ++N;
  return S.substr(N);
}

// The item's path as the index knows it.
AnsiString ItemPath(TdmDozeRAR_Base& A, const TQVFTPListItem& Item) {
  const AnsiString N = Item.UTF8FileName();
  // Where folders come as items, names are relative to DirListingBase and need it in front;
  // otherwise the name already serves as the path.
  if (!A.FTPFoldersExplicitlyListed()) return N;
  const AnsiString Base = A.DirListingBase.empty() ? AnsiString("/") : A.DirListingBase;
  return RemoteJoin(Base, N);
}

// "/pub/a/x.txt" gives "pub/a"; "x.txt" and "/x.txt" both give the empty root key.
AnsiString FolderOf(const AnsiString& Path) {
  const size_t Slash = Path.rfind('/');
  return NoLeadingSlash(Slash == AnsiString::npos ? AnsiString() : Path.substr(0, Slash));
}

// Decrements the usage counter at the end of an index operation.
struct TUsage {
  // Value includes this operation itself, so 1 means no other one is running. The destructor
  // counts down on exceptions as well.
  explicit TUsage(std::atomic<int32_t>& C) : Counter(C), Value(++C) {}
  ~TUsage() { --Counter; }
  std::atomic<int32_t>& Counter;
  const int32_t Value;
};

} // namespace folder_index

using namespace folder_index;

tQVFTPFolderTraverse::TFTPThreadData& tQVFTPFolderTraverse::ThreadData() {
  static const int32_t Id = ClassThreadVars->GetClassID(ThreadVarsClassOf<TFTPThreadData>());
  int32_t C = Id;
  return *ClassThreadVars->GetClassThreadData<TFTPThreadData>(this, C);
}

// One pass groups the items by folder, then the entries are sorted and published. For a/x, a/y,
// b/z, a/w the entry "a" gets First 0 and the ranges 0-2 and 3-4, "b" gets First 2 and the range
// 2-3; the end of a range is exclusive.
void tQVFTPFolderTraverse::CreateFolderIndex() {
  if (!dmDozeRAR || !dmDozeRAR->DirectoryListing) throw Exception(u"No DirectoryListing available");
  TUsage U(FolderIndexUsageCounter);
  if (U.Value != 1) throw Exception(u"CreateFolderIndex called incorrectly");
  TdmDozeRAR_Base& A = *dmDozeRAR;
  auto Index = std::make_shared<TRemoteFolderIndex>();
  Index->Generation = A.ListingGeneration;
  const TQVFTPListItems& L = *A.DirectoryListing;
  // Items of one folder follow each other: the folder is worked out once
  // for each run of items named in the same folder.
  std::map<AnsiString, size_t> Slots;
  std::vector<TItemRange>* Ranges = nullptr;
  AnsiString RunDir;
  bool InRun = false;
  for (int32_t I = 0; I < L.Count(); ++I) {
    const AnsiString N = L.GetItems(I)->UTF8FileName();
    const size_t Slash = N.rfind('/');
    const size_t DirLength = Slash == AnsiString::npos ? 0 : Slash;
    // InRun is needed for the first item: if it lies in the root, its empty folder equals the
    // still empty RunDir, and Ranges would stay null.
    if (!InRun || RunDir.size() != DirLength || N.compare(0, DirLength, RunDir) != 0) {
      RunDir.assign(N, 0, DirLength);
      InRun = true;
      const AnsiString Folder = FolderOf(ItemPath(A, *L.GetItems(I)));
      if (Folder.empty()) {
        Ranges = &Index->Root;
      } else {
        // Slots holds positions, not pointers, because Entries may move in memory as it grows. The
        // positions hold only until the sort below.
        auto [It, New] = Slots.emplace(Folder, Index->Entries.size());
        if (New) {
          Index->Entries.emplace_back();
          Index->Entries.back().Key = Folder;
          Index->Entries.back().First = I;
        }
        // Taken after any emplace_back on Entries. No entry is added before the next run begins,
        // so the pointer stays good for the whole run.
        Ranges = &Index->Entries[It->second].Ranges;
      }
      Ranges->emplace_back(I, I);
    }
    Ranges->back().second = I + 1;
  }
  // Find, the prefix search and the early end in NextSubfolder all rely on this order.
  std::sort(Index->Entries.begin(), Index->Entries.end(),
            [](const auto& X, const auto& Y) { return X.Key < Y.Key; });
  // The lock covers only the hand-over; readers see the old pointer or the finished index, never a
  // half-built one.
  std::lock_guard<std::mutex> Lock(FolderIndexLock);
  FolderIndex = std::move(Index);
}

// Sets up this thread's reading position and returns the item to start from, or -1 if the index
// does not hold the folder. FindFirst then decides between empty, a direct read and an error.
int32_t tQVFTPFolderTraverse::FindCurrentFolderInIndex() {
  TFTPThreadData& TD = ThreadData();
  TD.GotExactFolder = false;
  TD.Ranges = nullptr;
  TD.RangeNum = 0;
  {
    std::lock_guard<std::mutex> Lock(FolderIndexLock);
    // The thread keeps its own reference because TD.Ranges points into this index.
    TD.Index = FolderIndex;
  }
  const TRemoteFolderIndex* Index = TD.Index.get();
  const AnsiString Key = NoLeadingSlash(TD.NowListingFolderWide);
  if (Key.empty()) {
    // GotExactFolder stays false here, so NextSubfolder looks at entry 0 itself instead of
    // stepping past it.
    TD.FolderNum = 0;
    if (Index) TD.Ranges = &Index->Root;
    return 0;
  }
  TUsage U(FolderIndexUsageCounter);
  // Another index operation is under way at this very moment, so the listing is shared from now
  // on.
  if (U.Value > 1 && !MultiThreadedMode()) SetMultiThreadedMode(true);
  if (!Index) return -1;
  TD.FolderNum = Index->Find(Key);
  if (TD.FolderNum >= 0) {
    // Tells NextSubfolder to begin behind this entry, as a folder is not its own subfolder.
    TD.GotExactFolder = true;
    TD.Ranges = &Index->Entries[size_t(TD.FolderNum)].Ranges;
  } else if (!dmDozeRAR->FTPFoldersExplicitlyListed()) {
    // Listings of files only: a folder with nothing but subfolders starts
    // at its first subfolder. Where folders come as items, a folder the
    // index does not hold was not delivered and is never taken as empty.
    const AnsiString Below = Key + "/";
    for (size_t I = 0; I < Index->Entries.size(); ++I)
      if (Index->Entries[I].Key.starts_with(Below)) {
        // For "pub" with only "pub/a" and "pub/b" this is the entry of "pub/a". Ranges stays null,
        // so NextEntry finds no own items and goes straight to the subfolders.
        TD.FolderNum = int32_t(I);
        break;
      }
  }
  if (TD.FolderNum < 0) return -1;
  const int32_t R = Index->Entries[size_t(TD.FolderNum)].First;
  while (TD.FolderNum > 0 && Index->Entries[size_t(TD.FolderNum - 1)].Key.starts_with(Key + "/")) {
    --TD.FolderNum;
    TD.GotExactFolder = false;
  }
  return R;
}

// Tells an empty folder from one that was not delivered, after the index lookup failed. True needs
// evidence: the folder is the listing's base, or a directory item names it. The search is linear
// over the whole listing.
bool tQVFTPFolderTraverse::RecursiveListingShowsEmpty(const AnsiString& Folder) {
  TdmDozeRAR_Base& A = *dmDozeRAR;
  if (!A.RecursiveListingDetected || !A.FTPRecursiveListingNamesEveryFolder() ||
      !A.DirectoryListing || !A.FTPFoldersExplicitlyListed())
    return false;
  AnsiString Want = NoLeadingSlash(Folder), Base = NoLeadingSlash(A.DirListingBase);
  while (!Want.empty() && Want.back() == '/')
    Want.pop_back();
  while (!Base.empty() && Base.back() == '/')
    Base.pop_back();
  if (Want == Base) return true;
  const TQVFTPListItems& L = *A.DirectoryListing;
  for (int32_t I = 0; I < L.Count(); ++I) {
    const TQVFTPListItem& Item = *L.GetItems(I);
    if (Item.ItemType() == ditDirectory && NoLeadingSlash(ItemPath(A, Item)) == Want) return true;
  }
  return false;
}

// True if the item lies directly in FolderWide. Otherwise AFolder gets the direct subfolder that
// leads to the item, or stays empty if there is none: for "/pub" and the item "pub/a/b/x.txt" in a
// listing of files only, it is "a".
bool tQVFTPFolderTraverse::ListingFolderMatch(const AnsiString& FolderWide,
                                              const TQVFTPListItem& Item, AnsiString* AFolder,
                                              bool& AfterEnd, const AnsiString& useFolder) {
  if (AFolder) AFolder->clear();
  AfterEnd = false;
  TdmDozeRAR_Base& A = *dmDozeRAR;
  AnsiString Have = useFolder.empty() ? FolderOf(ItemPath(A, Item)) : NoLeadingSlash(useFolder);
  if (!Have.empty() && Have.back() == '/') Have.pop_back();
  const AnsiString Want = NoLeadingSlash(FolderWide);
  if (Have == Want) return true;
  if (AFolder) *AFolder = Item.UTF8FileName();
  if (!Want.empty()) {
    const AnsiString Below = Want + "/";
    const AnsiString Head = Have.substr(0, Below.size());
    if (Head != Below) {
      if (AFolder) AFolder->clear();
      // Compares in the index's byte order. For "pub", the folder "pub-old" sorts before "pub/"
      // and the search goes on, while "pub0" sorts after it, so no later entry can lie below
      // "pub".
      AfterEnd = Head > Below;
    } else if (AFolder) {
      if (A.FTPFoldersExplicitlyListed()) {
        const AnsiString B = NoLeadingSlash(A.DirListingBase);
        if (Want != B) {
          // Names are relative to the base here, so only what Want has beyond it is cut. With base
          // "pub" and Want "pub/a", two bytes go from "a/b/x", leaving "b/x".
          AFolder->erase(0,
                         std::min(AFolder->size(), Want.size() - std::min(Want.size(), B.size())));
          if (!AFolder->empty() && (*AFolder)[0] == '/') AFolder->erase(0, 1);
        }
      } else {
        AFolder->erase(0, std::min(AFolder->size(), Below.size()));
      }
    }
  }
  if (AFolder && !AFolder->empty()) {
    const size_t Slash = AFolder->find('/');
    *AFolder = Slash == AnsiString::npos ? AnsiString() : AFolder->substr(0, Slash);
  }
  return false;
}

// FindFirst calls this before it reads a new listing. A thread that still holds the old index in
// TD.Index keeps it until its next lookup.
void tQVFTPFolderTraverse::DropFolderIndex() {
  TUsage U(FolderIndexUsageCounter);
  if (U.Value != 1) throw Exception(u"CreateFolderIndex called incorrectly");
  std::lock_guard<std::mutex> Lock(FolderIndexLock);
  FolderIndex.reset();
}

bool tQVFTPFolderTraverse::FolderIndexIsCurrent() {
  std::lock_guard<std::mutex> Lock(FolderIndexLock);
  // No index counts as current: nothing is outdated, and FindFirst builds one when it needs it.
  return !FolderIndex || !dmDozeRAR || FolderIndex->Generation == dmDozeRAR->ListingGeneration;
}

// Derives direct subfolders from the sorted entries, one per call, after NextEntry has used up the
// folder's own items.
int64_t tQVFTPFolderTraverse::NextSubfolder(TFTPThreadData& TD, DirType& E) {
  TdmDozeRAR_Base& A = *dmDozeRAR;
  std::shared_ptr<const TRemoteFolderIndex> Index;
  {
    std::lock_guard<std::mutex> Lock(FolderIndexLock);
    Index = FolderIndex;
  }
  for (;;) {
    // Only the first call may look at FolderNum as it stands; GotExactFolder is then set, so each
    // further pass moves one entry on.
    if (TD.GotExactFolder || TD.FolderNum < 0) ++TD.FolderNum;
    TD.GotExactFolder = true;
    // Folders that come as items were already handed out by ConvertItem.
    if (A.FTPFoldersExplicitlyListed() && !TD.NeedToListFoldersForServURecursive)
      return IndexNoMoreFiles;
    if (!Index || size_t(TD.FolderNum) >= Index->Entries.size()) return IndexNoMoreFiles;
    // One item is enough, since the whole entry shares one folder.
    const int32_t P = Index->Entries[size_t(TD.FolderNum)].First;
    AnsiString Sub;
    bool AfterEnd = false;
    ListingFolderMatch(TD.NowListingFolderWide, *A.DirectoryListing->GetItems(P), &Sub, AfterEnd,
                       AnsiString());
    if (AfterEnd) return IndexNoMoreFiles;
    // Entries "a/b" and "a/c" both yield "a". The set is needed too, as repeats need not be
    // neighbours: "a", "a-b", "a/c" yields "a", "a-b" and "a" again.
    if (!Sub.empty() && Sub != TD.LastFolderReturned && !TD.SubfoldersReturned.count(Sub)) {
      E.Attr = FILE_ATTRIBUTE_DIRECTORY;
      E.Name = FromServerBytes(Sub);
      E.NameUTF8.clear();
      E.Size = 0;
      E.Flags = 0;
      E.ItemFlags = 0;
      TD.LastFolderReturned = Sub;
      TD.SubfoldersReturned.insert(Sub);
      return 0;
    }
  }
}

// A side held in memory, for tests of everything above the traverser: a tree
// of folders and files behind the traverser contract, with the failures a
// real side has (refused paths, a size limit that makes writes fail as
// full) and sides that cannot do some things (rename, hashes, exact times).
//
// Paths: "ext://<store>/<folder>/.../<name>". <store> names a TMemoryStore
// (TMemoryStore::Create); the folders and names below it are compared
// exactly, as the UTF-16 text FromNative makes of their bytes (a byte that is
// not UTF-8 stays a byte of its own). A path without "ext://" is taken from
// the folder ChDir entered, else from BasePath.
//
// Registered for a scope with TMemorySideRegistration as the external
// protocol "memory" (MemorySideSettings gives the settings that select it).
// Header-only: every test program can include it.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Classes.h"
#include "QVFolderTraverse.h"
#include "QVMD5Utils.h"
#include "SideErrors.h"
#include "SideRegistry.h"
#include "SysUtils.h"
#include "WideMasks.h"
#include "WinErrors.h"

// What a memory side can do; a side that cannot refuses (never pretends).
struct TMemorySideAbilities {
  // Abilities are fixed when the store is made. With this one off, CanRename answers 0 and
  // RenameFolder gives rrOtherError before it looks at the tree.
  bool Rename = true;
  // When off, GetMD5 throws instead of giving an empty digest.
  bool Hashes = true;
  // When off, SetTimestampFromUTC returns false and QVPut throws if it is given a TargetTime;
  // files then carry the time of their last write.
  bool SetTimes = true;
  // Times are kept to this many 100 ns units (20000000 = two seconds).
  int64_t TimePrecision = 1;
};

// One tree. Any number of traversers may use it at once from any thread.
class TMemoryStore {
public:
  // A file or a folder. A folder keeps the empty Data it starts with, so Data is not null for
  // either kind, and Remove can subtract its size without asking which kind it has.
  struct TNode {
    bool Folder = false;
    // Shared and const: a write puts in a new string and leaves the old bytes alone, so a reader
    // that took the pointer under Lock may go on reading after letting the lock go.
    std::shared_ptr<const std::string> Data = std::make_shared<const std::string>();
    TFileTime Time = 0;
    TFileTime CreationTime = 0;
    // The parent owns its children, so erasing an entry frees the whole subtree. A null entry must
    // not outlive the lock, because listings dereference each child without a test.
    std::map<UnicodeString, std::unique_ptr<TNode>> Children;
  };

  // A new empty store under a name no other living store has.
  static std::shared_ptr<TMemoryStore> Create(const UnicodeString& Name,
                                              TMemorySideAbilities Abilities = {}) {
    // Held over both the check and the insertion, so that two threads cannot create the same name.
    std::lock_guard<std::mutex> L(Stores().Lock);
    auto& M = Stores().Map;
    // Entries of stores that have died are dropped first; otherwise a name could not be used again
    // in a later test.
    for (auto It = M.begin(); It != M.end();)
      It = It->second.expired() ? M.erase(It) : std::next(It);
    if (M.count(Name)) throw Exception(u"Memory store exists: " + Name);
    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<TMemoryStore> S(new TMemoryStore(Name, Abilities));
    // The map holds only a weak pointer: the caller's pointer keeps the store alive, and once the
    // last one goes, sides with this base find no store.
    M[Name] = S;
    return S;
  }
  // The living store of that name, or nil.
  static std::shared_ptr<TMemoryStore> Find(const UnicodeString& Name) {
    std::lock_guard<std::mutex> L(Stores().Lock);
    auto It = Stores().Map.find(Name);
    // An entry may outlast its store until the next Create; lock() then gives null, the same
    // answer as for an unknown name.
    return It == Stores().Map.end() ? nullptr : It->second.lock();
  }

  const UnicodeString Name;
  const TMemorySideAbilities Abilities;
  // "ext://<name>": the side's base.
  UnicodeString Base() const { return u"ext://" + Name; }

  // ---- the tests' back door (paths are bytes below the base, "/"-separated) ----
  void MakeFolder(const std::string& Rel) {
    std::lock_guard<std::mutex> L(Lock);
    TNode* N = &Root;
    for (const UnicodeString& Part : SplitBytes(Rel)) {
      // The lookup inserts an empty slot for a missing name, which is filled at once. Folders
      // already there keep their times: with "a" present, "a/b/c" makes just b and c.
      auto& C = N->Children[Part];
      if (!C) {
        C = std::make_unique<TNode>();
        C->Folder = true;
        C->Time = C->CreationTime = KeptTime(Now());
      }
      if (!C->Folder) throw Exception(u"Not a folder: " + Part);
      N = C.get();
    }
  }
  // Makes the missing folders above it as well.
  void PutFile(const std::string& Rel, const std::string& Content, TFileTime Time = 0) {
    auto Parts = SplitBytes(Rel);
    if (Parts.empty()) throw Exception(u"No file name");
    const UnicodeString Leaf = Parts.back();
    const size_t Slash = Rel.rfind('/');
    // Called before Lock is taken here, since MakeFolder takes the same mutex, which is not
    // recursive.
    if (Slash != std::string::npos) MakeFolder(Rel.substr(0, Slash));
    std::lock_guard<std::mutex> L(Lock);
    Parts.pop_back();
    TNode* P = Walk(Parts);
    auto& C = P->Children[Leaf];
    if (C && C->Folder) throw Exception(u"A folder: " + Leaf);
    // Used must stay the sum of all file sizes, so the old content is taken off before the new is
    // added: 4 bytes over 10 change it by -6. Neither the size limit nor the refused paths are
    // consulted, so a test can fill a store past what QVPut would accept.
    if (C) Used -= int64_t(C->Data->size());
    if (!C) C = std::make_unique<TNode>();
    C->Data = std::make_shared<const std::string>(Content);
    Used += int64_t(Content.size());
    // A Time of 0 means now. The creation time is set anew even for a file that existed, whereas
    // QVPut keeps it.
    C->Time = C->CreationTime = KeptTime(Time ? Time : Now());
  }
  // The file's content, or none when it is no file.
  std::optional<std::string> ReadFile(const std::string& Rel) {
    std::lock_guard<std::mutex> L(Lock);
    // Refused paths are not consulted, so a test can look at content that the side itself would
    // deny.
    TNode* N = Walk(SplitBytes(Rel));
    if (!N || N->Folder) return std::nullopt;
    return *N->Data;
  }
  bool IsFolder(const std::string& Rel) {
    std::lock_guard<std::mutex> L(Lock);
    // An empty Rel gives no parts, so Walk returns the root and the answer is true.
    TNode* N = Walk(SplitBytes(Rel));
    return N && N->Folder;
  }
  bool Exists(const std::string& Rel) {
    std::lock_guard<std::mutex> L(Lock);
    return Walk(SplitBytes(Rel)) != nullptr;
  }
  void SetTime(const std::string& Rel, TFileTime T) {
    std::lock_guard<std::mutex> L(Lock);
    // A missing path is passed over silently; the creation time stays as it was.
    if (TNode* N = Walk(SplitBytes(Rel))) N->Time = KeptTime(T);
  }
  // The names in the folder Rel, as bytes.
  std::set<std::string> Names(const std::string& Rel) {
    std::lock_guard<std::mutex> L(Lock);
    std::set<std::string> R;
    // A missing path and a file both give an empty set.
    if (TNode* N = Walk(SplitBytes(Rel)))
      for (const auto& C : N->Children)
        R.insert(Native(C.first));
    return R;
  }
  // Everything at and below Rel is refused; the name itself still lists in
  // its folder.
  void Refuse(const std::string& Rel) {
    std::lock_guard<std::mutex> L(Lock);
    // The path need not exist yet. Refusals add up, and an empty Rel is a prefix of every path, so
    // it refuses the whole store.
    RefusedPaths.insert(SplitBytes(Rel));
  }
  // Writes that would make the contents larger than Bytes fail as full (-1 none).
  void SetSizeLimit(int64_t Bytes) {
    std::lock_guard<std::mutex> L(Lock);
    // Looked at by QVPut alone. Contents already above a new limit stay.
    SizeLimit = Bytes;
  }
  int64_t UsedBytes() {
    std::lock_guard<std::mutex> L(Lock);
    return Used;
  }

  // ---- for the traverser ----
  using TParts = std::vector<UnicodeString>;
  // Guards the fields below. Where a traverser needs its OwnLock as well, this one is taken first
  // (see the end of QVPut); code that holds OwnLock must not take this one, or two threads could
  // block each other.
  std::mutex Lock;
  TNode Root;
  std::set<TParts> RefusedPaths;
  int64_t SizeLimit = -1;
  int64_t Used = 0;

  // The node at Parts, or nil. Lock held.
  TNode* Walk(const TParts& Parts) {
    TNode* N = &Root;
    for (const UnicodeString& Part : Parts) {
      // A file on the way ends the walk: with a file "a", the path "a/b" gives nil. Refusals are
      // not looked at, so callers ask IsRefused themselves.
      if (!N->Folder) return nullptr;
      auto It = N->Children.find(Part);
      if (It == N->Children.end()) return nullptr;
      N = It->second.get();
    }
    return N;
  }
  // Parts lies at or below a refused path; with Inside, only strictly below
  // one (the refused name itself can be seen from its folder). Lock held.
  bool IsRefused(const TParts& Parts, bool Inside) const {
    // Whole names are compared, so refusing "a/b" leaves "a/bc" alone. For "a/b" itself the size
    // test is 2 <= 2 without Inside and 3 <= 2 with it; for "a/b/c" it holds both ways. It must
    // come before std::equal, which reads as many parts as R has.
    for (const TParts& R : RefusedPaths)
      if (R.size() + (Inside ? 1 : 0) <= Parts.size() &&
          std::equal(R.begin(), R.end(), Parts.begin()))
        return true;
    return false;
  }
  TFileTime KeptTime(TFileTime T) const {
    // Rounds down to a multiple of the precision: with 20000000, a time of 50000000 is kept as
    // 40000000. A precision of 0 or less counts as 1, which avoids a division by zero. Every time
    // stored in a node goes through here, so listings show what a coarse side would have kept.
    const int64_t P = Abilities.TimePrecision > 1 ? Abilities.TimePrecision : 1;
    return T - (T % P);
  }
  static TFileTime Now() {
    const auto D = std::chrono::system_clock::now().time_since_epoch();
    const int64_t Ns = std::chrono::duration_cast<std::chrono::nanoseconds>(D).count();
    return FileTimeFromUnix(Ns / 1000000000, Ns % 1000000000);
  }
  static TParts SplitBytes(const std::string& Rel) {
    TParts R;
    size_t I = 0;
    // Empty pieces are skipped: "a//b/" gives a and b, and "" gives no parts, which means the
    // root.
    while (I <= Rel.size()) {
      size_t J = Rel.find('/', I);
      if (J == std::string::npos) J = Rel.size();
      if (J > I) R.push_back(FromNative(Rel.substr(I, J - I)));
      I = J + 1;
    }
    return R;
  }

private:
  TMemoryStore(const UnicodeString& AName, TMemorySideAbilities A) : Name(AName), Abilities(A) {
    // A node starts as a file; without this Walk would fail on every name below the root.
    Root.Folder = true;
    Root.Time = Root.CreationTime = KeptTime(Now());
  }
  struct TStores {
    std::mutex Lock;
    std::map<UnicodeString, std::weak_ptr<TMemoryStore>> Map;
  };
  // The static sits in an inline function, so all sources of a program that include this header
  // share one map, and its construction is thread-safe.
  static TStores& Stores() {
    static TStores S;
    return S;
  }
};

// The traverser of memory stores. One listing at a time per traverser, as
// with the local one; every other operation may come from any thread.
class TMemorySide : public tQVFolderTraverse {
public:
  // Leaves BasePath for the caller to set; until then relative paths find no store.
  TMemorySide() = default;
  // Only the path is kept, not the store, so the test must hold its own pointer for as long as the
  // side is used.
  explicit TMemorySide(const std::shared_ptr<TMemoryStore>& Store) { BasePath = Store->Base(); }
  ~TMemorySide() override = default;

  char16_t GetDelim() override { return u'/'; }
  // QVGet and QVPut match this by throwing when asked to split, append or resume.
  bool CanResume() override { return false; }
  uint32_t CanRename() override { return AbilitiesOf(BasePath).Rename ? 15 : 0; }
  bool CanGetMD5() override { return AbilitiesOf(BasePath).Hashes; }
  bool CanSetTimeStampForFiles(bool, bool) override { return AbilitiesOf(BasePath).SetTimes; }
  bool CanAdjustFolderTimes() override { return AbilitiesOf(BasePath).SetTimes; }
  bool CanHasDotDirs() override { return false; }
  bool IncompatibleWithCaseSensitivityMode(const UnicodeString&) override { return false; }
  TSideCapabilities Capabilities() override {
    // What is not set here comes from the base class. Keep the three values below in step with
    // CapabilitiesOf of the registration, which describes the same side before one is made.
    TSideCapabilities C = tQVFolderTraverse::Capabilities();
    C.Local = false;
    C.Delimiter = u'/';
    C.TimePrecision = AbilitiesOf(BasePath).TimePrecision;
    return C;
  }

  int32_t ChDir(const UnicodeString& Path) override {
    TWhere W = Locate(Path);
    int32_t R = 0;
    if (!W.Store) {
      R = ERROR_PATH_NOT_FOUND;
    } else {
      // Let go at the end of this block, before OwnLock is taken below.
      std::lock_guard<std::mutex> L(W.Store->Lock);
      TMemoryStore::TNode* N = nullptr;
      R = int32_t(EnterFolder(*W.Store, W.Parts, N));
    }
    if (R == 0) {
      std::lock_guard<std::mutex> L(OwnLock);
      CurrentFolder = W.Text;
    }
    SetInOutRes(R);
    return R;
  }

  bool DirectoryExists(const UnicodeString& Path, bool) override {
    // A folder that is itself refused still exists here, though ChDir and FindFirst cannot enter
    // it. The code left in InOutRes tells a missing path from a denied one.
    TNodeFacts N = Facts(Path);
    SetInOutRes(N.Code);
    return N.Code == 0 && N.Folder;
  }

  bool FileExists(const UnicodeString& Path, bool NeedToKnowIfIsDirectoryViaLastFileAttributes,
                  int32_t) override {
    TNodeFacts N = Facts(Path);
    // A folder counts as existing too; a caller that must tell the two apart asks for the
    // attribute. Otherwise 0 is set, so that no value of an earlier call remains.
    SetLastFileAttributes(NeedToKnowIfIsDirectoryViaLastFileAttributes && N.Code == 0 && N.Folder
                              ? FILE_ATTRIBUTE_DIRECTORY
                              : 0);
    SetInOutRes(N.Code);
    return N.Code == 0;
  }

  int64_t FileSize(const UnicodeString& Path, bool, int32_t) override {
    TNodeFacts N = Facts(Path);
    SetInOutRes(N.Code);
    SetLastFileTime(N.Code == 0 ? N.Time : 0);
    // A folder gives 0 and a missing or denied path -1, with its time set to 0.
    return N.Code == 0 ? N.Size : -1;
  }

  int64_t FindFirst(const UnicodeString& Path, uint32_t Attr, PDirType& F,
                    const TFindOptions&) override {
    // F is output only: an entry it already points at is not freed here.
    F = nullptr;
    UnicodeString Folder = Path, Mask = u"*";
    // "ext://store" alone names the root.
    if (!IsStoreURL(Path) || Path.find(u'/', 6) != UnicodeString::npos) {
      const size_t Slash = Path.rfind(u'/');
      Folder = Slash == UnicodeString::npos ? UnicodeString() : Path.substr(0, Slash);
      Mask = Slash == UnicodeString::npos ? Path : Path.substr(Slash + 1);
    }
    // "*.*" means everything, names without a dot included; a path ending in "/" has an empty mask
    // and lists the whole folder.
    if (Mask.empty() || Mask == u"*.*") Mask = u"*";
    std::vector<TItem> Items;
    int64_t R = 0;
    TWhere W = Locate(Folder);
    if (!W.Store) {
      R = ERROR_PATH_NOT_FOUND;
    } else {
      // Without wildcards the name is looked up exactly, and a miss is ERROR_FILE_NOT_FOUND. A
      // wildcard that matches nothing ends in ERROR_NO_MORE_FILES, as does a single name that Attr
      // filters out.
      const bool Single = Mask.find_first_of(u"*?") == UnicodeString::npos;
      std::unique_ptr<TWideMask> Matcher;
      try {
        // Stays null for "*", which the loop below takes as a match for every name.
        if (!Single && Mask != u"*") Matcher = std::make_unique<TWideMask>(Mask, false, true);
      } catch (const EWideMaskException&) {
        R = ERROR_INVALID_NAME;
      }
      // The kinds the caller did not ask for. An item with any of these bits is left out: without
      // faDirectory no folders are listed, without faHidden no names that start with a dot.
      const uint32_t Exclude = ~Attr & (faHidden | faSysFile | faVolumeID | faDirectory);
      // The items are copied under this lock, so the listing is a snapshot: files added or deleted
      // before the later FindNext calls do not change it.
      std::lock_guard<std::mutex> L(W.Store->Lock);
      TMemoryStore::TNode* N = nullptr;
      if (R == 0) R = EnterFolder(*W.Store, W.Parts, N);
      if (R == 0 && Single) {
        auto It = N->Children.find(Mask);
        if (It == N->Children.end())
          R = ERROR_FILE_NOT_FOUND;
        else if (!(AttrOf(It->first, *It->second) & Exclude))
          Items.push_back(ItemOf(It->first, *It->second));
      } else if (R == 0) {
        for (const auto& [Name, Child] : N->Children)
          if ((!Matcher || Matcher->Matches(Name)) && !(AttrOf(Name, *Child) & Exclude))
            Items.push_back(ItemOf(Name, *Child));
      }
    }
    if (R == 0 && Items.empty()) R = ERROR_NO_MORE_FILES;
    {
      // Done on failure as well, with an empty list, so that FindNext cannot go on with the
      // listing before.
      std::lock_guard<std::mutex> L(OwnLock);
      Listing = std::move(Items);
      Next = 0;
    }
    if (R == 0) R = FindNext(F);
    if (R != 0) {
      delete F;
      F = nullptr;
      // The end of a listing is no error and clears the message; codes other than a denial read as
      // not found.
      SetErrorMsg(R == ERROR_ACCESS_DENIED   ? u"Access denied: " + Path
                  : R == ERROR_NO_MORE_FILES ? UnicodeString()
                                             : u"Not found: " + Path);
    }
    SetInOutRes(R);
    return R;
  }

  int64_t FindNext(PDirType& F) override {
    TItem I;
    {
      // Held just for the step to the next item; the copy is then written to F without it.
      std::lock_guard<std::mutex> L(OwnLock);
      if (Next >= Listing.size()) {
        SetInOutRes(ERROR_NO_MORE_FILES);
        return ERROR_NO_MORE_FILES;
      }
      I = Listing[Next++];
    }
    // Allocated on the first call and filled again on later ones; FindClose frees it. At the end
    // of the listing F is left as it was.
    if (!F) F = new DirType();
    F->Attr = I.Attr;
    F->Time = I.Time;
    F->CreationTime = I.CreationTime;
    // Nodes keep no access time, so the modification time stands in for it.
    F->LastAccessTime = I.Time;
    F->Size = I.Size;
    F->Name = I.Name;
    // The bytes of a name that is not UTF-8 travel along, as the local side does it.
    const std::string Bytes = Native(I.Name);
    // NameUTF8 is filled only where the name alone would not say which bytes it has. It is cleared
    // otherwise, because F may still hold those of the previous item; the fields below are reset
    // for the same reason.
    if (IsValidUTF8(Bytes.data(), Bytes.size()))
      F->NameUTF8.clear();
    else
      F->NameUTF8 = Bytes;
    F->ReparseTag = 0;
    F->LinkCount = 1;
    F->SetFileIdentity(0, 0);
    F->ListedName.clear();
    F->Flags = 0;
    F->ItemFlags = 0;
    F->Alternates.reset();
    SetInOutRes(0);
    return 0;
  }

  void FindClose(PDirType& F) override {
    {
      std::lock_guard<std::mutex> L(OwnLock);
      Listing.clear();
      Next = 0;
    }
    delete F;
    F = nullptr;
  }
  // Listings are held in memory, so there is no handle to close.
  bool HandleFindClose(THandle) override { return true; }

  bool MakeSurePathExists(const UnicodeString& Path, int32_t& Counter, bool IncludesFileName,
                          bool RaiseException) override {
    TWhere W = Locate(Path);
    if (IncludesFileName && !W.Parts.empty()) W.Parts.pop_back();
    bool OK = W.Store != nullptr;
    if (OK) {
      std::lock_guard<std::mutex> L(W.Store->Lock);
      TMemoryStore::TNode* N = &W.Store->Root;
      TMemoryStore::TParts Sofar;
      for (const UnicodeString& Part : W.Parts) {
        Sofar.push_back(Part);
        // Creates an empty slot for a missing name. Each way on must fill it or erase it, as the
        // refusal below does; C dangles after that erase and must not be used again.
        auto& C = N->Children[Part];
        if (!C) {
          // With Inside, the refused folder itself may be made but nothing below it. Only missing
          // folders are tested.
          if (W.Store->IsRefused(Sofar, true)) {
            N->Children.erase(Part);
            OK = false;
            break;
          }
          C = std::make_unique<TMemoryStore::TNode>();
          C->Folder = true;
          C->Time = C->CreationTime = W.Store->KeptTime(TMemoryStore::Now());
          // Counts new folders alone and adds to the caller's number: with "a" present, "a/b/c"
          // adds 2. Folders made before a failure stay and stay counted.
          ++Counter;
        }
        if (!C->Folder) {
          OK = false;
          break;
        }
        N = C.get();
      }
    }
    if (!OK && RaiseException) throw Exception(u"Could not create folder " + Path);
    return OK;
  }

  tRenameResult RenameFolder(const UnicodeString& OldName, const UnicodeString& NewName) override {
    TWhere From = Locate(OldName);
    // A bare new name stays in the old folder.
    TWhere To;
    if (NewName.find(u'/') == UnicodeString::npos) {
      To = From;
      if (To.Parts.empty()) return rrOtherError;
      To.Parts.back() = NewName;
    } else {
      To = Locate(NewName);
    }
    if (!AbilitiesOf(From.Text).Rename) {
      SetErrorMsg(u"This side cannot rename: " + OldName);
      return rrOtherError;
    }
    // A move works within one store only; it may go to another folder there.
    if (!From.Store || From.Store != To.Store || From.Parts.empty() || To.Parts.empty())
      return rrOtherError;
    TMemoryStore& S = *From.Store;
    std::lock_guard<std::mutex> L(S.Lock);
    // The source may not be refused itself, while the target is denied only strictly below a
    // refused path.
    if (S.IsRefused(From.Parts, false) || S.IsRefused(To.Parts, true)) return rrOtherError;
    TMemoryStore::TParts FromParent(From.Parts.begin(), From.Parts.end() - 1);
    TMemoryStore::TParts ToParent(To.Parts.begin(), To.Parts.end() - 1);
    TMemoryStore::TNode* FP = S.Walk(FromParent);
    TMemoryStore::TNode* TP = S.Walk(ToParent);
    if (!FP || !TP || !TP->Folder) return rrOtherError;
    auto It = FP->Children.find(From.Parts.back());
    if (It == FP->Children.end()) return rrOtherError;
    // Must come before the check for an existing target, which would find the source itself and
    // answer rrDestExists.
    if (From.Parts == To.Parts) return rrOK;
    // Never into itself.
    if (To.Parts.size() > From.Parts.size() &&
        std::equal(From.Parts.begin(), From.Parts.end(), To.Parts.begin()))
      return rrOtherError;
    // An existing target is not replaced, whether file or folder.
    if (TP->Children.count(To.Parts.back())) return rrDestExists;
    // Taken out first because erasing the entry would free the node. The subtree moves whole, so
    // times and Used do not change.
    std::unique_ptr<TMemoryStore::TNode> Moved = std::move(It->second);
    FP->Children.erase(It);
    TP->Children[To.Parts.back()] = std::move(Moved);
    return rrOK;
  }
  tRenameResult RenameFile(const UnicodeString& OldName, const UnicodeString& NewName) override {
    // Nodes of both kinds move the same way; the kind of the source is not checked.
    return RenameFolder(OldName, NewName);
  }

  bool DeleteFile(const UnicodeString& urlpath, bool& ReallyExistedAndHasBeenDeleted) override {
    ReallyExistedAndHasBeenDeleted = false;
    int64_t R = Remove(urlpath, false);
    SetInOutRes(R);
    ReallyExistedAndHasBeenDeleted = R == 0;
    return R == 0;
  }
  int64_t DeleteFolder(const UnicodeString& urlpath) override {
    int64_t R = Remove(urlpath, true);
    SetInOutRes(R);
    return R;
  }

  bool SetTimestampFromUTC(const UnicodeString& filename, TFileTime timestamp,
                           TFileTime creationtimestamp) override {
    TWhere W = Locate(filename);
    if (!W.Store || !W.Store->Abilities.SetTimes) return false;
    std::lock_guard<std::mutex> L(W.Store->Lock);
    TMemoryStore::TNode* N = W.Store->Walk(W.Parts);
    if (!N || W.Store->IsRefused(W.Parts, false)) return false;
    N->Time = W.Store->KeptTime(timestamp);
    // A creation time of 0 leaves the one there is.
    if (creationtimestamp) N->CreationTime = W.Store->KeptTime(creationtimestamp);
    return true;
  }

  TMD5 GetMD5(const UnicodeString& Path) override {
    TWhere W = Locate(Path);
    if (!W.Store || !W.Store->Abilities.Hashes)
      throw ESideError(TSideErrorKind::GiveUp, u"This side gives no checksums: " + Path, 50);
    // Only the pointer is fetched under the store's lock; the hashing runs without it and does not
    // hold up other threads.
    std::shared_ptr<const std::string> Data = Content(W, Path);
    TMD5Context C;
    MD5Init(C);
    // Fed in pieces so that each length fits 32 bits: 2.5 MiB take three calls, the last with half
    // a MiB.
    for (size_t I = 0; I < Data->size(); I += Chunk)
      MD5UpdateBuffered(C, Data->data() + I, uint32_t(std::min(Chunk, Data->size() - I)));
    TMD5Digest D;
    MD5Final(D, C);
    return TMD5(D.begin(), D.end());
  }

  void DownloadFile(const UnicodeString& FromName, const UnicodeString&) override {
    throw ESideError(TSideErrorKind::GiveUp, u"Not downloaded: " + FromName, 50);
  }

  bool GetLastUploadedEffectiveFileTimeAndSize(TFileTime& theStamp, int64_t& theSize) override {
    std::lock_guard<std::mutex> L(OwnLock);
    // Tells of the last QVPut of this traverser that succeeded; a failed one leaves the earlier
    // values.
    if (!LastPutKnown) return false;
    theStamp = LastPutTime;
    theSize = LastPutSize;
    return true;
  }

  void QVGet(const UnicodeString& Source, TStream& Dest, const TQVTransferOptions& O) override {
    if (O.SplitSize != 0 || O.Append || O.AutoResume)
      throw ESideError(TSideErrorKind::GiveUp, u"This side cannot resume: " + Source, 50);
    TWhere W = Locate(Source);
    TFileTime Time = 0;
    std::shared_ptr<const std::string> Data = Content(W, Source, &Time);
    // A negative ExpectedSize accepts any size. The check comes before the first write, so a
    // mismatch leaves Dest untouched.
    if (O.ExpectedSize >= 0 && O.ExpectedSize != int64_t(Data->size()))
      throw ESideError(TSideErrorKind::GiveUp,
                       u"Size of " + Source + u" is not " + IntToStr(O.ExpectedSize), 0);
    for (size_t I = 0; I < Data->size(); I += Chunk) {
      const size_t N = std::min(Chunk, Data->size() - I);
      Dest.WriteBuffer(Data->data() + I, int32_t(N));
      // Progress gets the total so far, after the piece is written; on false the bytes already in
      // Dest stay there. An empty file makes no call at all.
      if (O.Progress && !O.Progress(int64_t(I + N)))
        throw EQVFTPCanceled(u"Transfer canceled: " + Source);
    }
    // Set only after the whole content is written, with the time read together with that content.
    if (O.SourceTime) *O.SourceTime = Time;
  }

  void QVPut(TStream& Source, const UnicodeString& Dest, const TQVTransferOptions& O) override {
    if (O.SplitSize != 0 || O.Append || O.AutoResume)
      throw ESideError(TSideErrorKind::GiveUp, u"This side cannot split or resume: " + Dest, 50);
    TWhere W = Locate(Dest);
    if (O.TargetTime && W.Store && !W.Store->Abilities.SetTimes)
      throw ESideError(TSideErrorKind::GiveUp, u"This side keeps its own times: " + Dest, 50);
    // Runs before reading, after each piece and once more at the end, because the lock is free in
    // between and other threads may change the tree. The pointers it returns hold only under the
    // lock it was called with, so just the last call uses them. Grows is the whole new size so
    // far, not the last piece.
    auto Check = [&](int64_t Grows) {
      // Lock held.
      if (!W.Store || W.Parts.empty()) throw ESideError(TSideErrorKind::NotFound, Dest, 3);
      TMemoryStore& S = *W.Store;
      if (S.IsRefused(W.Parts, false))
        throw ESideError(TSideErrorKind::Refused, u"Access denied: " + Dest, 5);
      TMemoryStore::TNode* P = S.Walk({W.Parts.begin(), W.Parts.end() - 1});
      if (!P || !P->Folder)
        throw ESideError(TSideErrorKind::NotFound, u"Folder not found: " + Dest, 3);
      auto It = P->Children.find(W.Parts.back());
      TMemoryStore::TNode* Old = It == P->Children.end() ? nullptr : It->second.get();
      if (Old && Old->Folder)
        throw ESideError(TSideErrorKind::GiveUp, u"A folder has this name: " + Dest, 267);
      if (Old && !O.CanOverwrite)
        throw ESideError(TSideErrorKind::GiveUp, u"File exists: " + Dest, 80);
      // The file to be replaced gives its room back: with 100 bytes used, an old size of 30 and a
      // new one of 50, After is 120. A limit of 120 still takes it, 119 does not.
      const int64_t After = S.Used - (Old ? int64_t(Old->Data->size()) : 0) + Grows;
      if (S.SizeLimit >= 0 && After > S.SizeLimit)
        throw ESideError(TSideErrorKind::Full, u"No space left for " + Dest, 112);
      return std::make_pair(P, Old);
    };
    if (W.Store) {
      std::lock_guard<std::mutex> L(W.Store->Lock);
      // Fails on a bad target before anything is read from Source.
      Check(0);
    } else {
      throw ESideError(TSideErrorKind::NotFound, u"Not found: " + Dest, 3);
    }
    // The new content grows aside; the name keeps the old one meanwhile.
    auto New = std::make_shared<std::string>();
    if (O.ExpectedSize > 0) New->reserve(size_t(O.ExpectedSize));
    std::string Buf(Chunk, '\0');
    for (;;) {
      const int32_t N = Source.Read(Buf.data(), int32_t(Buf.size()));
      if (N <= 0) break;
      New->append(Buf.data(), size_t(N));
      {
        std::lock_guard<std::mutex> L(W.Store->Lock);
        // A limit reached midway fails here, as on a disk that fills up while writing; the old
        // file is still whole.
        Check(int64_t(New->size()));
      }
      if (O.Progress && !O.Progress(int64_t(New->size())))
        throw EQVFTPCanceled(u"Transfer canceled: " + Dest);
    }
    // A source that ended early is reported as Retry and nothing is stored.
    if (O.ExpectedSize >= 0 && int64_t(New->size()) != O.ExpectedSize)
      throw ESideError(TSideErrorKind::Retry,
                       u"Source of " + Dest + u" ended after " + IntToStr(int64_t(New->size())) +
                           u" of " + IntToStr(O.ExpectedSize) + u" bytes",
                       0);
    TMemoryStore& S = *W.Store;
    std::lock_guard<std::mutex> L(S.Lock);
    // This check and the replacement below share one lock, so no other thread can come between
    // them.
    auto [P, Old] = Check(int64_t(New->size()));
    auto& Slot = P->Children[W.Parts.back()];
    // Only a new file gets a creation time; an overwritten one keeps its own, even if
    // TargetCreationTime is given.
    if (!Old) {
      Slot = std::make_unique<TMemoryStore::TNode>();
      Slot->CreationTime =
          S.KeptTime(O.TargetCreationTime ? O.TargetCreationTime : TMemoryStore::Now());
    } else {
      // Old and Slot are the same node here, so its size must be read before Data is replaced;
      // likewise the size of New before it is moved.
      S.Used -= int64_t(Old->Data->size());
    }
    S.Used += int64_t(New->size());
    Slot->Data = std::move(New);
    Slot->Time =
        S.KeptTime(O.TargetTime && S.Abilities.SetTimes ? O.TargetTime : TMemoryStore::Now());
    SetLastUploadedFile(Dest);
    // The store's lock is still held: Slot may be read only under it.
    std::lock_guard<std::mutex> L2(OwnLock);
    LastPutKnown = true;
    LastPutTime = Slot->Time;
    LastPutSize = int64_t(Slot->Data->size());
  }

  // The folder ChDir entered, "" before.
  UnicodeString CurrentFolderPath() {
    std::lock_guard<std::mutex> L(OwnLock);
    return CurrentFolder;
  }

private:
  // 1 MiB, small enough for the 32-bit lengths that the streams and the MD5 code are given.
  static constexpr size_t Chunk = 1 << 20;
  // A copy of what a listing shows; a pointer to the node could dangle once the file is deleted.
  struct TItem {
    UnicodeString Name;
    uint32_t Attr = 0;
    int64_t Size = 0;
    TFileTime Time = 0;
    TFileTime CreationTime = 0;
  };
  struct TWhere {
    // Owning, so the store lives at least until the operation that located it is done.
    std::shared_ptr<TMemoryStore> Store;
    TMemoryStore::TParts Parts;
    UnicodeString Text; // the full path
  };
  struct TNodeFacts {
    int64_t Code = 0; // 0 there, 2 or 3 not found, 5 refused
    bool Folder = false;
    int64_t Size = 0;
    TFileTime Time = 0;
  };

  // Guards the fields below, which belong to this traverser and not to the store.
  std::mutex OwnLock;
  UnicodeString CurrentFolder;
  std::vector<TItem> Listing;
  size_t Next = 0;
  bool LastPutKnown = false;
  TFileTime LastPutTime = 0;
  int64_t LastPutSize = 0;

  static bool IsStoreURL(const UnicodeString& P) {
    return P.size() > 6 && UpperCase(P.substr(0, 6)) == u"EXT://";
  }
  static uint32_t AttrOf(const UnicodeString& Name, const TMemoryStore::TNode& N) {
    uint32_t A = N.Folder ? FILE_ATTRIBUTE_DIRECTORY : 0;
    if (!Name.empty() && Name[0] == u'.') A |= FILE_ATTRIBUTE_HIDDEN;
    // NORMAL is given only when no other bit is set, so the result is not 0: "x.txt" is NORMAL, a
    // folder ".x" is DIRECTORY and HIDDEN together.
    return A ? A : FILE_ATTRIBUTE_NORMAL;
  }
  static TItem ItemOf(const UnicodeString& Name, const TMemoryStore::TNode& N) {
    // The values follow the order of the fields in TItem; change both together.
    return TItem{Name, AttrOf(Name, N), N.Folder ? 0 : int64_t(N.Data->size()), N.Time,
                 N.CreationTime};
  }
  TMemorySideAbilities AbilitiesOf(const UnicodeString& Path) {
    TWhere W = Locate(Path.empty() ? BasePath : Path);
    // If the store is gone, the defaults answer, with everything allowed.
    return W.Store ? W.Store->Abilities : TMemorySideAbilities{};
  }

  // The store and the names below its base that Path means; no store when
  // it names none.
  TWhere Locate(const UnicodeString& Path) {
    UnicodeString Full = Path;
    if (!IsStoreURL(Full)) {
      UnicodeString From;
      {
        // Taken here and released before any store lock, so Locate must not be called by code that
        // holds OwnLock.
        std::lock_guard<std::mutex> L(OwnLock);
        From = CurrentFolder;
      }
      if (From.empty()) From = BasePath;
      Full = Full.empty() ? From : From + u"/" + Full;
    }
    TWhere W;
    W.Text = Full;
    if (!IsStoreURL(Full)) return W;
    size_t I = 6;
    size_t J = Full.find(u'/', I);
    if (J == UnicodeString::npos) J = Full.size();
    W.Store = TMemoryStore::Find(Full.substr(I, J - I));
    for (I = J + 1; I <= Full.size(); I = J + 1) {
      J = Full.find(u'/', I);
      if (J == UnicodeString::npos) J = Full.size();
      if (J == I) continue;
      UnicodeString Part = Full.substr(I, J - I);
      // No climbing out of the base.
      if (Part == u"." || Part == u"..") {
        // Dropping the store makes the path count as not found. Parts may be half filled then, so
        // callers test Store first.
        W.Store.reset();
        return W;
      }
      W.Parts.push_back(std::move(Part));
    }
    return W;
  }

  // 0 when Parts is a folder that may be entered (N then points at it), else
  // the error code. Lock held.
  static int64_t EnterFolder(TMemoryStore& S, const TMemoryStore::TParts& Parts,
                             TMemoryStore::TNode*& N) {
    N = S.Walk(Parts);
    if (!N) return ERROR_PATH_NOT_FOUND;
    // Without Inside: a refused folder can be seen from above but not entered. A missing one is
    // reported as missing even if it is refused.
    if (S.IsRefused(Parts, false)) return ERROR_ACCESS_DENIED;
    return N->Folder ? 0 : ERROR_DIRECTORY;
  }

  TNodeFacts Facts(const UnicodeString& Path) {
    TWhere W = Locate(Path);
    TNodeFacts R;
    if (!W.Store) {
      R.Code = ERROR_PATH_NOT_FOUND;
      return R;
    }
    std::lock_guard<std::mutex> L(W.Store->Lock);
    TMemoryStore::TNode* N = W.Store->Walk(W.Parts);
    // Tested before the missing node, so anything below a refused path is denied whether or not it
    // exists.
    if (W.Store->IsRefused(W.Parts, true)) {
      R.Code = ERROR_ACCESS_DENIED;
    } else if (!N) {
      TMemoryStore::TNode* P =
          W.Parts.empty() ? nullptr : W.Store->Walk({W.Parts.begin(), W.Parts.end() - 1});
      // With just a folder "a", the path "a/x" is a missing file and "b/x" a missing path.
      R.Code = P && P->Folder ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    } else {
      R.Folder = N->Folder;
      R.Size = N->Folder ? 0 : int64_t(N->Data->size());
      R.Time = N->Time;
    }
    return R;
  }

  // The content of a file, or the side's error for it.
  std::shared_ptr<const std::string> Content(const TWhere& W, const UnicodeString& Path,
                                             TFileTime* Time = nullptr) {
    if (!W.Store) throw ESideError(TSideErrorKind::NotFound, u"Not found: " + Path, 3);
    std::lock_guard<std::mutex> L(W.Store->Lock);
    // Reading is denied for the refused name itself too, even if nothing is there.
    if (W.Store->IsRefused(W.Parts, false))
      throw ESideError(TSideErrorKind::Refused, u"Access denied: " + Path, 5);
    TMemoryStore::TNode* N = W.Store->Walk(W.Parts);
    if (!N) throw ESideError(TSideErrorKind::NotFound, u"Not found: " + Path, 2);
    if (N->Folder) throw ESideError(TSideErrorKind::GiveUp, u"A folder: " + Path, 267);
    if (Time) *Time = N->Time;
    return N->Data;
  }

  // 0 when removed, else the error code.
  int64_t Remove(const UnicodeString& Path, bool Folder) {
    TWhere W = Locate(Path);
    if (!W.Store) return ERROR_PATH_NOT_FOUND;
    if (W.Parts.empty()) return ERROR_ACCESS_DENIED; // never the base itself
    TMemoryStore& S = *W.Store;
    std::lock_guard<std::mutex> L(S.Lock);
    // Only paths below a refused one are denied at this point. For the refused name itself a miss,
    // a wrong kind or a folder with content is reported first, and the denial comes last.
    if (S.IsRefused(W.Parts, true)) return ERROR_ACCESS_DENIED;
    TMemoryStore::TNode* P = S.Walk({W.Parts.begin(), W.Parts.end() - 1});
    if (!P || !P->Folder) return ERROR_PATH_NOT_FOUND;
    auto It = P->Children.find(W.Parts.back());
    if (It == P->Children.end()) return Folder ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    if (It->second->Folder != Folder) return Folder ? ERROR_DIRECTORY : ERROR_ACCESS_DENIED;
    // Nothing is deleted recursively, so the size of one node below is all that leaves Used.
    if (Folder && !It->second->Children.empty()) return ERROR_DIR_NOT_EMPTY;
    if (S.IsRefused(W.Parts, false)) return ERROR_ACCESS_DENIED;
    S.Used -= int64_t(It->second->Data->size());
    P->Children.erase(It);
    return 0;
  }
};

// The settings that select the memory side in the registry.
inline TFTPSettings MemorySideSettings() {
  TFTPSettings S;
  S.FTPMethod = 16;
  S.sExternalProtocolName = "memory";
  return S;
}

// Registers the memory side as the external protocol "memory" for its
// lifetime; other external protocols go on to the registration it found,
// which it puts back at the end.
class TMemorySideRegistration {
public:
  // These abilities only shape the registered answer; each store has its own from Create, so give
  // both the same.
  explicit TMemorySideRegistration(TMemorySideAbilities Abilities = {}) {
    // Copied, because the registration made below takes its place in the registry.
    if (const TSideRegistration* Was = FindSide(skExternal)) Previous = *Was;
    TSideRegistration R;
    R.Kind = skExternal;
    // The lambda holds a copy of its own and not this object, so it does not depend on how long
    // this object lives.
    auto Prev = Previous;
    R.Make = [Prev](TFTPSettings& Settings, const TRemoteRunHooks& Hooks,
                    bool isRightSide) -> tQVFolderTraverse* {
      // The new side has no base yet; the caller must set BasePath.
      if (Settings.sExternalProtocolName == "memory") return new TMemorySide();
      // The entry found may be one without Make, as the destructor leaves when nothing was
      // registered before.
      if (Prev && Prev->Make) return Prev->Make(Settings, Hooks, isRightSide);
      throw ESideError(TSideErrorKind::GiveUp,
                       u"No adapter for the external protocol " +
                           UTF8Decode(Settings.sExternalProtocolName),
                       50);
    };
    R.Capabilities = CapabilitiesOf(Abilities);
    if (Prev) R.CorrectSettings = Prev->CorrectSettings;
    RegisterSide(std::move(R));
  }
  ~TMemorySideRegistration() {
    // Registrations that overlap must end in reverse order, or an earlier one would be put back
    // after its scope.
    if (Previous)
      RegisterSide(*Previous);
    else {
      // An entry without Make takes the place of the memory side, so that no new one can be made
      // from here on.
      TSideRegistration None;
      None.Kind = skExternal;
      RegisterSide(None);
    }
  }
  // A copy would put the earlier registration back a second time.
  TMemorySideRegistration(const TMemorySideRegistration&) = delete;
  TMemorySideRegistration& operator=(const TMemorySideRegistration&) = delete;

  // What a memory side with these abilities answers.
  static TSideCapabilities CapabilitiesOf(TMemorySideAbilities A) {
    TSideCapabilities C;
    C.Local = false;
    C.Rename = A.Rename ? TRenameAbilities::All() : TRenameAbilities();
    C.SetFileTimes = A.SetTimes ? cstDefinitelySo : cstNotAtAll;
    C.TimePrecision = A.TimePrecision;
    C.SetFolderTimes = A.SetTimes;
    C.Resume = false;
    C.Hashes = A.Hashes;
    // Names are map keys compared exactly, so "A" and "a" are two files.
    C.CaseSensitive = true;
    C.Delimiter = u'/';
    // A traverser has a single Listing and Next, so a second FindFirst would replace the first.
    C.ParallelListing = false;
    C.DeleteFolders = true;
    C.DotDirs = false;
    return C;
  }

private:
  std::optional<TSideRegistration> Previous;
};

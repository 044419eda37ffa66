// A cloud drive of the tests over an in-memory service shared by every
// drive of a job: folders and files by ID, listings in pages, faults on
// request, and a bridge host for the cloud protocol object (job data,
// abort, status lines) that the tests drive directly.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "CloudItems.h"
#include "CloudListing.h"
#include "CloudPaths.h"
#include "CloudStorage.h"
#include "protocols/cloud/CloudTestSupport.h"
#include "ExternalProtocolBase.h"
#include "OrbProtocol.h"
#include "ProtocolRegistry.h"

namespace orb_test {

// The service: entries by ID, each with its parent's ID; "root" is the top.
class TMemService {
public:
  // An entry names only its parent, so the tree is found by scanning for matching Parent values.
  // The top, "root", has no entry of its own, and code that looks up IDs has to allow for that.
  struct TEntry {
    std::string Name, Parent;
    bool Folder = false;
    std::string Content;
    TDateTime Modified = 0, Created = 0;
    std::string Md5;
  };

  // Neither the parent nor the name is checked, so a second Put of the same name makes a twin with
  // its own ID. NextID only grows, so the ID of a removed entry is not given out again.
  std::string Put(const std::string& Parent, const std::string& Name, bool Folder,
                  const std::string& Content = "", TDateTime Modified = 45000.5) {
    std::lock_guard<std::mutex> L(M);
    const std::string ID = "id" + std::to_string(++NextID);
    TEntry& E = Entries[ID];
    E.Name = Name;
    E.Parent = Parent;
    E.Folder = Folder;
    E.Content = Content;
    E.Modified = Modified;
    E.Created = Modified;
    Order.push_back(ID);
    return ID;
  }
  // The ID of the entry at a "/"-delimited path from the top ("" : root).
  std::string Find(const std::string& Path) {
    // M is not recursive and each method here takes it, so code that already holds M must use
    // Entries directly instead of calling these methods.
    std::lock_guard<std::mutex> L(M);
    std::string Cur = "root";
    size_t B = 0;
    // Empty steps are skipped: "a//b" gives "a", "" and "b" and finds the same entry as "a/b" or
    // "/a/b/".
    while (B < Path.size()) {
      size_t E = Path.find('/', B);
      if (E == std::string::npos) E = Path.size();
      const std::string Step = Path.substr(B, E - B);
      B = E + 1;
      if (Step.empty()) continue;
      std::string Next;
      for (const std::string& ID : Order) {
        auto It = Entries.find(ID);
        // The scan runs on after a hit, so among twins of one name the one put last wins.
        if (It != Entries.end() && It->second.Parent == Cur && It->second.Name == Step) Next = ID;
      }
      // An empty result means that a step was not found; the empty path itself gives "root".
      if (Next.empty()) return "";
      Cur = Next;
    }
    return Cur;
  }
  std::vector<std::string> ChildrenOf(const std::string& ID) {
    std::lock_guard<std::mutex> L(M);
    std::vector<std::string> R;
    for (const std::string& C : Order) {
      auto It = Entries.find(C);
      if (It != Entries.end() && It->second.Parent == ID) R.push_back(C);
    }
    return R;
  }
  bool Has(const std::string& ID) {
    std::lock_guard<std::mutex> L(M);
    return Entries.count(ID) > 0;
  }
  // The copy stays valid after the lock is released, even if another drive removes the entry. An
  // unknown ID, "root" included, makes at() throw std::out_of_range.
  TEntry Get(const std::string& ID) {
    std::lock_guard<std::mutex> L(M);
    return Entries.at(ID);
  }
  // The ID stays in Order, which is why the scans look each ID up in Entries before using it.
  // Entries below a removed folder stay too, but no path from the top leads to them.
  void Remove(const std::string& ID) {
    std::lock_guard<std::mutex> L(M);
    Entries.erase(ID);
  }

  // Guards the entries, their order, NextID, ListingsOf and the fault lists while drives run; the
  // atomic counters are raised without it.
  std::mutex M;
  std::map<std::string, TEntry> Entries;
  std::vector<std::string> Order;
  int NextID = 0;

  // Listing in pages of PageSize; a page whose number (from 1) is in
  // FailingPages fails with Error 500 (once per entry in the set).
  size_t PageSize = 1000;
  // The number counts pages within one listing, whichever folder is listed. With {2, 2} the next
  // two requests for a second page fail and the third succeeds.
  std::multiset<int> FailingPages;
  // The counters go up before the work is tried, so failed attempts count as well.
  std::atomic<int> PageRequests{0}, Listings{0}, Deletes{0}, Downloads{0}, DriveInfos{0};
  std::map<std::string, int> ListingsOf;
  // The next downloads (folder creations) fail with these messages, one each.
  std::vector<std::string> DownloadFailures, CreateFailures;
  std::atomic<int> Creates{0};
};

// Reads and changes the service directly, so a change made through one drive shows in the next
// listing of another. The items it builds are a snapshot: they keep name, size and times as they
// were when listed.
class TMemDrive : public cloud_test::TTestDrive {
public:
  TMemDrive(TCloudProtocolLink* Link, TCustomCloudStorage* Main, TMemService* S)
      : TTestDrive(Link, Main), Svc(S) {
    CloudItemTreeLinked();
    RC_INI_PROT_SECTION = u"OrbMem";
    cCanRename = 3;
    cCanSetTimestamp = cstDefinitelySo;
    cCloudSupportsMD5 = true;
  }

  // Builds the item from one copy of the entry. A folder gets its own item list at once, because a
  // recursive GetFolderInfo goes straight into that list. The checksum is set only where a test
  // has filled Md5 in.
  TCustomCloudItem* AddItem(TCustomCloudItems* Parent, const std::string& ID) {
    const TMemService::TEntry E = Svc->Get(ID);
    TCustomCloudItem* it = Parent->Add();
    it->SetFileNameUTF8(E.Name);
    it->SetItemType(E.Folder ? ciFolder : ciFile);
    it->SetFileIDUTF8(ID);
    AddToIndex(GetMainDrive(), it);
    it->SetSize(int64_t(E.Content.size()));
    it->SetModifiedDate(E.Modified);
    it->SetCreationDate(E.Created);
    if (!E.Md5.empty()) it->Setmd5Checksum(E.Md5);
    if (E.Folder) it->AllocateFolder(GetMainDrive());
    return it;
  }

  void GetDriveInfo(bool& Recursive) override {
    ++Svc->DriveInfos;
    // Asked for the whole tree, the drive reads it in one go.
    const bool Whole = Recursive;
    TSessionData* S = FSessionData;
    S->SetRootFolderId("root");
    const std::string Base = Svc->Find(Native(S->BaseFolder));
    // Find gives "" for a missing path only; an empty base folder resolves to "root" and passes.
    if (Base.empty()) throw EFolderDoesNotExist(u"Error 404 base folder not found");
    S->SetBaseFolderId(Base);
    CreateBaseFolderPathInRootItems();
    TCustomCloudItem* B = GetBaseFolderItem(GetMainDrive());
    if (!B->Folder()) B->AllocateFolder(GetMainDrive());
    // Errors are asked to be raised here, so a base folder that cannot be listed makes the whole
    // call fail.
    GetFolderInfo(B->Folder(), Base, S->BaseFolder, Whole, true, false);
    Recursive = Whole;
  }

  // Fills FolderItems page by page and goes into the subfolders only after the last page. An error
  // is noted on the folder in either case; RaiseOnException decides whether the caller sees it
  // too.
  void GetFolderInfo(TCustomCloudItems* FolderItems, const UTF8String& FolderId,
                     const UnicodeString& CompletePath, bool Recursive, bool RaiseOnException,
                     bool) override {
    ++Svc->Listings;
    {
      std::lock_guard<std::mutex> L(Svc->M);
      ++Svc->ListingsOf[FolderId];
    }
    try {
      if (!Svc->Has(FolderId) && FolderId != "root")
        throw EQVFTPError(u"Error 404 folder not found: " + CompletePath);
      const std::vector<std::string> Kids = Svc->ChildrenOf(FolderId);
      std::vector<TCustomCloudItem*> Sub;
      // The test for page 1 makes an empty folder cost one request, which can fail like any other.
      // Five children with a PageSize of 2 give pages starting at 0, 2 and 4.
      for (size_t P = 0, Page = 1; P < Kids.size() || Page == 1; P += Svc->PageSize, ++Page) {
        ++Svc->PageRequests;
        {
          std::lock_guard<std::mutex> L(Svc->M);
          auto It = Svc->FailingPages.find(int(Page));
          if (It != Svc->FailingPages.end()) {
            // Erasing by iterator takes out one occurrence; erasing by value would drop all the
            // failures set for this page number.
            Svc->FailingPages.erase(It);
            throw EQVFTPError(u"Error 500 Internal Server Error listing " + CompletePath);
          }
        }
        // When a later page fails, the items of the pages before it have already been added to the
        // list.
        for (size_t K = P; K < std::min(Kids.size(), P + Svc->PageSize); ++K) {
          TCustomCloudItem* it = AddItem(FolderItems, Kids[K]);
          if (it->ItemType() == ciFolder) Sub.push_back(it);
        }
        if (Kids.empty()) break;
      }
      // Reached only when every page came through, so a listing cut short is not marked as read
      // here.
      FolderItems->SetFolderRead(true);
      FolderItems->SetFolderReadDirectly(true);
      FolderItems->SetFolderListingErrorMsg(UnicodeString());
      ListedFolderCount++;
      // Folders below come from the scan of this one, not read directly.
      if (Recursive)
        for (TCustomCloudItem* f : Sub) {
          // With RaiseOnException set, an error below ends the scan and is noted on each folder on
          // the way up. Without it, the error stays with the subfolder and its siblings are still
          // read.
          GetFolderInfo(f->Folder(), f->FileIDUTF8(), CompletePath + u"/" + f->GetFileName(), true,
                        RaiseOnException, false);
          // The nested call has just set this flag to true, so it has to be cleared after the
          // call, not before.
          f->Folder()->SetFolderReadDirectly(false);
        }
    } catch (Exception& e) {
      SetFolderListingError(FolderItems, CompletePath, e);
      if (RaiseOnException) throw;
    }
  }

  bool Delete(TCustomCloudItem* ci, const UnicodeString&, bool) override {
    ++Svc->Deletes;
    const std::string ID = ci->FileIDUTF8();
    if (!Svc->Has(ID)) throw EQVFTPError(u"Error 404 not found");
    Svc->Remove(ID);
    return true;
  }

  bool DownloadToStream(TCustomCloudItem* ci, TStream* ADest) override {
    ++Svc->Downloads;
    const std::string ID = ci->FileIDUTF8();
    if (!Svc->Has(ID)) throw EQVFTPError(u"Error 404 file not found");
    const std::string C = Svc->Get(ID).Content;
    std::string Fail;
    {
      // Taking the message out under the lock gives it to exactly one download when several
      // connections run at once. An empty message is used up without causing a failure.
      std::lock_guard<std::mutex> L(Svc->M);
      if (!Svc->DownloadFailures.empty()) {
        Fail = Svc->DownloadFailures.front();
        Svc->DownloadFailures.erase(Svc->DownloadFailures.begin());
      }
    }
    // A failed attempt has written part of the file first.
    const size_t Upto = Fail.empty() ? C.size() : C.size() / 2;
    // Blocks of 70000 bytes: a content of 150000 goes out as 70000, 70000 and 10000, and a failing
    // one stops after 70000 and 5000. Each report carries the size of its block, not the total.
    for (size_t P = 0; P < Upto; P += 70000) {
      const size_t N = std::min<size_t>(70000, Upto - P);
      ADest->WriteBuffer(C.data() + P, int32_t(N));
      ProcessSocketStatusGUI(nullptr, HR_ReadCount, IntToStr(int64_t(N)));
    }
    if (!Fail.empty()) throw EQVFTPError(UTF8Decode(Fail));
    return true;
  }

  bool FTPRename(TCustomCloudItem* AFromFile, const UnicodeString& AToFilename,
                 TCustomCloudItem* AToFolder, const UnicodeString&, PFileTime settimestamp,
                 PFileTime, TCustomCloudStorage*, bool ACopy) override {
    const std::string ID = AFromFile->FileIDUTF8();
    if (!Svc->Has(ID)) throw EQVFTPError(u"Error 404 not found");
    // Without a target folder the entry goes to the top of the service, not to the base folder.
    const std::string Parent = AToFolder ? std::string(AToFolder->FileIDUTF8()) : "root";
    std::string Target = ID;
    if (ACopy) {
      const TMemService::TEntry E = Svc->Get(ID);
      // Put takes the lock itself, so this branch must not hold it. Copying a folder copies its
      // own entry but not its children.
      Target = Svc->Put(Parent, Native(AToFilename), E.Folder, E.Content, E.Modified);
      // From here on the caller's item stands for the copy, no longer for the source.
      AFromFile->SetFileIDUTF8(Target);
    } else {
      std::lock_guard<std::mutex> L(Svc->M);
      Svc->Entries[ID].Name = Native(AToFilename);
      Svc->Entries[ID].Parent = Parent;
    }
    if (settimestamp) {
      std::lock_guard<std::mutex> L(Svc->M);
      // File times count 100 ns ticks from 1601, 864000000000 to a day, and 109205 days lie
      // between that start and the zero of TDateTime. So 133233552000000000 ticks are 154205.5
      // days and give 45000.5.
      Svc->Entries[Target].Modified = double(*settimestamp) / 864000000000.0 - 109205;
    }
    return true;
  }

  void UpdateProperties(TCustomCloudItem* AnItem, const UTF8String&, const UnicodeString&,
                        TDateTime, PFileTime timestamp, PFileTime, PDateTime) override {
    std::lock_guard<std::mutex> L(Svc->M);
    auto It = Svc->Entries.find(AnItem->FileIDUTF8());
    if (It == Svc->Entries.end()) throw EQVFTPError(u"Error 404 not found");
    // The modification time is the one property applied; a null pointer leaves it as it was.
    if (timestamp) It->second.Modified = double(*timestamp) / 864000000000.0 - 109205;
  }

  // Each queued message fails one call before anything is created. The text "do not retry" selects
  // the other exception type, so a test can tell how the caller treats the two.
  TCustomCloudItem* CreateFolder(TCustomCloudItem* Parent, const UnicodeString& Name) override {
    ++Svc->Creates;
    {
      std::lock_guard<std::mutex> L(Svc->M);
      if (!Svc->CreateFailures.empty()) {
        const std::string F = Svc->CreateFailures.front();
        Svc->CreateFailures.erase(Svc->CreateFailures.begin());
        if (F == "do not retry") throw EQVFTPErrorDoNotRetry(UTF8Decode(F));
        throw EQVFTPError(UTF8Decode(F));
      }
    }
    TCustomCloudItem* P = Parent ? Parent : GetBaseFolderItem(GetMainDrive());
    const std::string ID = Svc->Put(P->FileIDUTF8(), Native(Name), true);
    if (!P->Folder()) P->AllocateFolder(GetMainDrive());
    TCustomCloudItem* it = AddItem(P->Folder(), ID);
    // A new folder is known to be empty, so it counts as read without a listing.
    it->Folder()->SetFolderRead(true);
    return it;
  }

  // Not owned: the service must outlive every drive that uses it.
  TMemService* Svc;
};

// One slot for the whole process, null until a test sets it. A drive takes the pointer when it is
// created, so a later change reaches new drives only.
inline TMemService*& CurrentService() {
  static TMemService* S = nullptr;
  return S;
}

// The drive class "OrbMem", registered once per process; its drives use
// the service the test set.
inline const TOrbDriveClass& MemDriveClass() {
  static const TOrbDriveClass& C = RegisterCloudDriveClass(std::make_unique<TOrbDriveClass>(
      "OrbMem", 0, false, [](TCloudProtocolLink* Owner, TCustomCloudStorage* Main) {
        return static_cast<TCustomCloudStorage*>(new TMemDrive(Owner, Main, CurrentService()));
      }));
  return C;
}

// The host of the tests: one job slot per Tag (connections of one job
// share a slot), an abort switch and the status lines.
struct TJobSlot {
  // Set and read by the protocol object through the host callbacks; the slot does not free it.
  void* Data = nullptr;
  std::atomic<bool> Abort{false};
};

// Status lines may come from several threads, hence the lock. They pile up over the whole process,
// so Contains also finds lines of earlier connections unless a test empties Lines.
struct THostLines {
  std::mutex M;
  std::vector<std::string> Lines;
  void Add(const std::string& S) {
    std::lock_guard<std::mutex> L(M);
    Lines.push_back(S);
  }
  bool Contains(const std::string& Part) {
    std::lock_guard<std::mutex> L(M);
    for (const std::string& S : Lines)
      if (S.find(Part) != std::string::npos) return true;
    return false;
  }
};

inline THostLines& HostLines() {
  static THostLines H;
  return H;
}

inline void InstallTestHost() {
  TExternalCallbacks C;
  C.NotifyStatus = [](void*, const char16_t* Text, QVBool, QVBool) {
    HostLines().Add(UTF8Encode(Text ? UnicodeString(Text) : UnicodeString()));
  };
  C.EnquireAbort = [](void* Tag) -> QVBool {
    // Without a Tag there is no slot to ask, and the answer is "go on". The two job data callbacks
    // below need a valid Tag.
    return Tag && static_cast<TJobSlot*>(Tag)->Abort ? 1 : 0;
  };
  C.GetOurJobData = [](void* Tag) -> void* { return static_cast<TJobSlot*>(Tag)->Data; };
  C.SetOurJobData = [](void* Tag, void* D) { static_cast<TJobSlot*>(Tag)->Data = D; };
  QVExtGlobalSettings G{};
  SetExternalProtocolCallbacks(C, G);
  InstallOrbProtocolMaker();
}

// One connection of a job, set up as the engine does it.
inline std::unique_ptr<TOrbProtocol> Connect(TJobSlot& Slot, const std::string& BaseFolder,
                                             bool First, TFTPSettings* Settings) {
  auto P = std::make_unique<TOrbProtocol>(&Slot, MemDriveClass(), true);
  bool UTC = false;
  P->FTPSetParameters("ext://", "server", "user", "pw", BaseFolder, 30, Settings, false, false,
                      false, UTC, u"");
  P->FTPConnect(30000, true, First);
  return P;
}

} // namespace orb_test

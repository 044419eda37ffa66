// A drive for the item tree's tests: a main drive with a session record
// and helpers that build folders and files with IDs.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CloudItemStream.h"
#include "CloudItems.h"
#include "CloudListing.h"
#include "CloudPaths.h"
#include "CloudSession.h"
#include "CloudTestSupport.h"

namespace cloud_tree_test {

class TTreeDrive : public cloud_test::TTestDrive {
public:
  TTreeDrive() {
    CloudItemTreeLinked();
    Session.GDrive = this;
    SetSessionData(&Session);
  }
  TCustomCloudItems* Root() { return GetRootItems(); }

  // A new item named Name (UTF-8 bytes) with ID in Parent, entered in the
  // drive's ID index.
  TCustomCloudItem* AddItem(TCustomCloudItems* Parent, const std::string& Name,
                            const std::string& ID, TCloudItemType Type) {
    TCustomCloudItem* it = Parent->Add();
    it->SetFileNameUTF8(Name);
    it->SetItemType(Type);
    if (!ID.empty()) {
      it->SetFileIDUTF8(ID);
      AddToIndex(this, it);
    }
    if (Type == ciFolder) it->AllocateFolder(this);
    return it;
  }
  TCustomCloudItem* AddFolder(TCustomCloudItems* Parent, const std::string& Name,
                              const std::string& ID) {
    return AddItem(Parent, Name, ID, ciFolder);
  }
  TCustomCloudItem* AddFile(TCustomCloudItems* Parent, const std::string& Name,
                            const std::string& ID, int64_t Size = 0) {
    TCustomCloudItem* it = AddItem(Parent, Name, ID, ciFile);
    it->SetSize(Size);
    return it;
  }
  // The item of ID through the drive's index (nullptr when unknown).
  TCustomCloudItem* ByID(const std::string& ID) {
    UnicodeString path;
    return Root()->FindItemByID(ID, path, true);
  }

  TSessionData Session;
};

// A drive over an in-memory service: folders by ID with their children.
// Listing takes ListDelayMs; the drive counts listings per folder and the
// most listings that ran at once.
class TStoreDrive : public TTreeDrive {
public:
  struct TEntry {
    std::string Name, ID;
    bool Folder;
  };
  TStoreDrive() { Session.FRootFolderId = "root"; }

  // Adds an entry below folder ParentID of the service; returns its ID.
  std::string Put(const std::string& ParentID, const std::string& Name, bool Folder) {
    std::lock_guard<std::mutex> g(M);
    const std::string id = "id" + std::to_string(++NextID);
    Store[ParentID].push_back(TEntry{Name, id, Folder});
    return id;
  }
  // A tree of Depth levels of Width folders, each holding Files files.
  void PutTree(const std::string& ParentID, int Depth, int Width, int Files) {
    for (int f = 0; f < Files; ++f)
      Put(ParentID, "file" + std::to_string(f), false);
    if (Depth == 0) return;
    for (int w = 0; w < Width; ++w)
      PutTree(Put(ParentID, "dir" + std::to_string(w), true), Depth - 1, Width, Files);
  }
  int Listings(const std::string& ID) {
    std::lock_guard<std::mutex> g(M);
    return ListCount[ID];
  }

  void GetFolderInfo(TCustomCloudItems* FolderItems, const UTF8String& FolderId,
                     const UnicodeString& CompletePath, bool Recursive, bool RaiseOnException,
                     bool WaitUntilAllSubfoldersComplete) override {
    if (WaitUntilAllSubfoldersComplete) OuterListingThreadActive = true;
    const int now = ++Running;
    for (int was = MaxRunning.load(); now > was && !MaxRunning.compare_exchange_weak(was, now);) {
    }
    std::vector<TEntry> children;
    bool fail = false;
    {
      std::lock_guard<std::mutex> g(M);
      ++ListCount[FolderId];
      children = Store[FolderId];
      fail = Failing.count(FolderId) > 0;
    }
    if (ListDelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(ListDelayMs));
    --Running;
    try {
      if (fail) throw EQVFTPError(U("Error 500 listing ") + CompletePath);
      std::vector<TCustomCloudItem*> subfolders;
      for (const TEntry& e : children) {
        TCustomCloudItem* it = AddItem(FolderItems, e.Name, e.ID, e.Folder ? ciFolder : ciFile);
        if (e.Folder) subfolders.push_back(it);
      }
      FolderItems->SetFolderRead(true);
      FolderItems->SetFolderReadDirectly(true);
      ListedFolderCount++;
      if (Recursive)
        for (TCustomCloudItem* f : subfolders)
          CallGetFolderInfo(this, f->Folder(), f->FileIDUTF8(),
                            CompletePath + U("/") + f->GetFileName(), true, false,
                            WaitUntilAllSubfoldersComplete);
    } catch (Exception& e) {
      SetFolderListingError(FolderItems, CompletePath, e);
      if (RaiseOnException) {
        if (WaitUntilAllSubfoldersComplete) OuterListingThreadActive = false;
        throw;
      }
    }
    if (WaitUntilAllSubfoldersComplete) {
      OuterListingThreadActive = false;
      FreeWorkerThreads(this);
    }
  }
  TCustomCloudItem* CreateFolder(TCustomCloudItem* Parent, const UnicodeString& Name) override {
    ++FoldersCreated;
    const std::string id = Put(Parent->FileIDUTF8(), UTF8Encode(Name), true);
    return AddFolder(Parent->Folder(), UTF8Encode(Name), id);
  }
  uint32_t GetAdditionalFeatures() override { return Features; }
  void DeleteFile(const UTF8String& FileId, const UTF8String&, bool, bool, bool) override {
    std::lock_guard<std::mutex> g(M);
    Deleted.push_back(FileId);
  }
  void UploadChunk(int32_t PartNumber, TCloudWorkerThread*) override {
    if (PartNumber == FailingPart) throw EQVFTPError(U("Part failed"));
    ++ChunksDone;
  }

  std::mutex M;
  std::map<std::string, std::vector<TEntry>> Store;
  std::map<std::string, int> ListCount;
  std::set<std::string> Failing;
  std::vector<std::string> Deleted;
  int NextID = 0;
  int ListDelayMs = 0;
  std::atomic<int> Running{0}, MaxRunning{0}, FoldersCreated{0}, ChunksDone{0};
  int FailingPart = -1;
  uint32_t Features = 0;
};

} // namespace cloud_tree_test

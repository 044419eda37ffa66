// A drive for the item tree's tests: a main drive with a session record
// and helpers that build folders and files with IDs.
#pragma once

#include <string>

#include "CloudItemStream.h"
#include "CloudItems.h"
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

} // namespace cloud_tree_test

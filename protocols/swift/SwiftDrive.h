// What the Rackspace and hubiC drivers share: both keep the tree in a
// container of an OpenStack object store, folders being the "/"-parts of
// object names. The base holds the store client of the connection, the
// folder items made from names, the translation of the store's failures
// into the bridge's exceptions (a stop, a refusal not worth repeating, a
// failure that may be repeated) and the operations of the core that an
// object store has no use for.
#pragma once

#include <memory>
#include <string>

#include "CloudItems.h"
#include "CloudStorage.h"
#include "CloudWithoutChanges.h"
#include "SwiftStore.h"

// The type of an object that marks a folder.
inline constexpr const char* kSwiftFolderType = "application/directory";

class TSwiftDriveBase : public TCloudWithoutChanges<TCustomCloudStorage> {
public:
  TSwiftDriveBase(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive);
  ~TSwiftDriveBase() override;

  bool SynapseOnly() override { return true; }
  TCustomCloudItems* CreateCloudItems() override;
  TCustomCloudItem* CreateCloudItem(TCustomCloudItems* ACollection) override;
  void UploadChunk(int32_t PartNumber, TCloudWorkerThread* Thread) override;
  void ProcessOAuthGetCommand(void* AContext, void* ARequest, void* AResponse) override;
  TMD5 GetMD5(const AnsiString& Path) override;

  // The store client of this connection, set up for the session.
  swift::TSwiftStore& Store();

  // The token and the storage URL the store's requests carry.
  virtual std::string StorageToken() = 0;
  virtual std::string StorageEndpoint() = 0;
  // A new storage token after the store refused one; true when got.
  virtual bool RenewStorageToken();

  // The folder item Path ("a/b", relative to Collection's folder) names,
  // made (file ID "-1", marked as read) where missing.
  TCustomCloudItems* FindOrCreateFolderPath(const std::string& Path, TCustomCloudItems* Collection);

  // A folder item Name (marked as read) added to Parent's collection under
  // its lock; ID: its file ID (empty: none is stored).
  TCustomCloudItem* NewFolderItem(TCustomCloudItem* Parent, const UnicodeString& Name,
                                  const std::string& ID);

  // The status the store answers a GET of Path with, the token not
  // renewed: a token test must not renew what it tests.
  long ProbeStatus(const std::string& Path);

  // Gives Item the store's time of Object, the one the next listing shows:
  // the time is the store's, never the file's, and a state kept with
  // another would make the next run take the object for changed. Sent: the
  // MD5 of the bytes just uploaded; the store's digest of that time's
  // version confirms the time for them.
  void TakeStoredTime(TCustomCloudItem* Item, const std::string& Container,
                      const std::string& Object, const std::string& Sent);

  // The session's base folder without a leading or trailing "/".
  std::string BaseFolderKey();
  // The tree cleared for a listing of the whole container: the base
  // folder's collection, and (Prefix) the start of the keys of its objects.
  TCustomCloudItems* ClearForWholeListing(std::string& Prefix);

  // Raises the refusal of the folder Name whose key is Object when the
  // store holds a file there (another client's, stored after the
  // listing); a marker is no file. A store that does not answer fails.
  void RefuseFileAtFolderKey(const std::string& Container, const std::string& Object,
                             const UnicodeString& Name);

  // Runs Body; a failure is written to the protocol log (Label, the
  // message with the token masked) and raised as the bridge's exception.
  template <class F> auto Guarded(const char16_t* Label, F&& Body) -> decltype(Body()) {
    try {
      return Body();
    } catch (...) {
      RaiseTranslated(Label);
    }
  }

  // Upper limit for the number of uploads of a job at once.
  int32_t FMaxUploads = 10;

protected:
  [[noreturn]] void RaiseTranslated(const char16_t* Label);
  std::unique_ptr<swift::TSwiftStore> FStore;
};

// The UTC date-time of the store's X-Timestamp "1798651842.13384" as its
// listings show it (to the millisecond); 0 when Text is no such time.
TDateTime SwiftTimestampTime(const std::string& Text);

// The UTC date-time of a listing's "2026-12-30T17:26:37.889000" (read to
// the millisecond); 0 when Text is no such time.
TDateTime SwiftListingTime(const std::string& Text);

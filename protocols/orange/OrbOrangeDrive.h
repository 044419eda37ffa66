// The Orange cloud driver over the service's "cloud/v1" interface:
// sign-in by OpenID Connect through the loopback callback, tokens, folder
// listing in pages and folder paths (OrbOrangeDrive.cpp), and uploads that
// set the previous version aside until the new one is stored, downloads,
// renames, moves and deletions (OrbOrangeFiles.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "CloudWithoutChanges.h"

class TJSONObject;

// The service's own hosts; each is a program setting (glue unit).
inline constexpr const char16_t* kOrangeLoginOrigin = u"https://api.orange.com";
inline constexpr const char16_t* kOrangeAPIOrigin = u"https://api.orange.com";
inline constexpr const char16_t* kOrangeContentOrigin = u"https://cloudupload.orange.com";
// The root folder's ID for path lookups.
inline constexpr const char16_t* kOrangeRootId = u"Lw";

// The settings of an Orange drive, which every further drive of the job takes whole
// from the job's first.
struct TOrangeSettings {
  UnicodeString LoginOrigin = kOrangeLoginOrigin;
  UnicodeString APIOrigin = kOrangeAPIOrigin;
  UnicodeString ContentOrigin = kOrangeContentOrigin;
  // Entries of one folder page (the service's largest is 1000).
  int32_t ListPageSize = 1000;
  // An upload above this many bytes refreshes stale tokens first.
  int64_t BigUploadBytes = 524288000;
};

class TOrbOrangeDrive : public TCloudWithoutChanges<TCustomCloudStorage>, public TOrangeSettings {
public:
  TOrbOrangeDrive(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive);

  // ---- Authorisation ----
  QV_CLOUD_OAUTH_OPERATIONS;
  QV_CLOUD_TOKEN_OPERATIONS;
  bool SynapseOnly() override { return true; }

  // ---- Listing ----
  QV_CLOUD_LISTING_OPERATIONS;
  void CheckFTPSettings(const TFTPSettings*) override {}

  // ---- Files ----
  // UpdateProperties: the service keeps no times; a file uploaded under a
  // temporary name gets its final name there.
  QV_CLOUD_FILE_OPERATIONS;
  bool Delete(TCustomCloudItem* ci, const UnicodeString& FullPath, bool Recycle) override;
  TMD5 GetMD5(const AnsiString&) override { return TMD5(); }
  void UploadChunk(int32_t, TCloudWorkerThread*) override {}

  // ---- Operations of the driver (public for the tests) ----
  // "Name not allowed on Orange (leading or trailing whitespace): <name>"
  // as EQVFTPErrorDoNotRetry for a name with blanks or control characters
  // at either end; an empty name or one with "/" likewise.
  static void CheckNameValid(const UnicodeString& N);
  // Notes a time the service gave ("2027-01-01T09:57:27.123Z"); whether
  // any it gave in this process fell below the second. A service of whole
  // seconds (no fraction, or ".000" in all) never does.
  static void NoteServiceTime(const UnicodeString& T);
  static bool TimesBelowTheSecond();
  // The folder at Path below ParentFolderId, each missing folder made.
  UnicodeString FindCreateRemoteFolderId(const UnicodeString& ParentFolderId,
                                         const UnicodeString& Path);
  UnicodeString CreateFolderId(const UnicodeString& ParentFolderId, const UnicodeString& Name);
  UnicodeString RenameFile(const UnicodeString& FileId, const UnicodeString& NewFileName);
  UnicodeString MoveFile(const UnicodeString& FileId, const UnicodeString& ToFolderId);
  // The ID and size of the file named exactly Name in the folder, or empty.
  UnicodeString FileIdOfName(const UnicodeString& FolderId, const UnicodeString& Name,
                             int64_t& Size);
  // Authorised GET of a URL of the API host; the caller owns the object.
  TJSONObject* GetJSONObject(const UnicodeString& Url);

  // ---- Settings (the glue class reads them) ----

  // After the service refused the access token Refused: true when a new
  // one is there to send the request again with (another connection's,
  // or one this refresh got). Each request asks this at most once.
  bool RenewRefusedToken(const UnicodeString& Refused);
  // Send (given the access token it goes with; its HTTP status back) once,
  // and once more with a renewed token when the first was refused by a 401
  // or by a failure that says so. A stop is never sent again.
  int32_t SendRenewingRefusedToken(const std::function<int32_t(const UnicodeString&)>& Send);

protected:
  // The token endpoint's reply to Body (Basic client authentication).
  AnsiString TokenRequest(const UnicodeString& Body, int32_t& Status);
  // A POST of a JSON body to Path on the API host; the reply, status 2xx.
  AnsiString PostJSON(const UnicodeString& Path, const AnsiString& Body, const char* Where);
  // A DELETE of Path on the API host; the status.
  int32_t DeleteRequest(const UnicodeString& Path, AnsiString& Reply);
  // Fills Item from a file or folder object of the service.
  void AssignAttributes(TCustomCloudItem* Item, TJSONObject* jo, TCloudItemType AItemType);
  // Every entry of a folder, page by page; false when it is not a folder
  // page (the whole reply in Reply).
  void ListFolderPages(const UnicodeString& FolderId, const UnicodeString& CompletePath,
                       std::vector<std::unique_ptr<TJSONObject>>& Pages);
  UnicodeString BaseFolderId();
  const char16_t* FailureLabel() const override { return u" TOrbOrangeDrive."; }
};

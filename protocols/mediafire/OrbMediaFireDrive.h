// The MediaFire driver: a log-in by e-mail address and password, a session
// token of version 2 whose every call is signed with a secret key that both
// sides move on after calls, XML replies, listing in chunks, the simple
// upload under a work name with the poll of its upload key and the work
// file taking its place, downloads from the direct link, and folders (OrbMediaFireDrive.cpp:
// session, signatures, XML; OrbMediaFireFiles.cpp: listing, transfers, folders).
#pragma once

#include <cstdint>
#include <vector>

#include "CloudItems.h"
#include "CloudStorage.h"
#include "CloudWithoutChanges.h"

class IXMLDomNode;

class TMediaFireItem : public TCustomCloudItem {
public:
  using TCustomCloudItem::TCustomCloudItem;
  void Assign(TCustomCloudItem& Source) override;
  // The link and the hash travel with the item through the cache.
  UnicodeString GetServerSpecificData() const override;
  void SetServerSpecificData(const UnicodeString& Value) override;
  AnsiString ListedHash() const override;
  // Fills the item from a "folder" or "file" element of a listing.
  void AssignFromXML(IXMLDomNode* Node);
  // The file's direct download link.
  UnicodeString Link;
  // The SHA-256 the service gives of the file (64 hexadecimal digits).
  AnsiString Hash;
};

class TMediaFireItems : public TCustomCloudItems {
public:
  using TCustomCloudItems::TCustomCloudItems;
  TCustomCloudItem* GetItemClass() override { return new TMediaFireItem(nullptr); }
};

// The service's error number in a reply, with its message.
struct TMediaFireReplyError {
  int32_t Number = 0;
  UnicodeString Message;
};

// The polls of an upload wait for the service this long at most, and one
// second more per this many bytes of the file.
constexpr int32_t kMediaFireUploadPollLimitMs = 60000;
constexpr int64_t kMediaFireUploadPollBytesPerSecond = int64_t(4) << 20;

// The settings of a MediaFire drive, which every further drive of the job takes whole
// from the job's first.
struct TMediaFireSettings {
  // Scheme, host and port of the service ("https://www.mediafire.com").
  UnicodeString APIOrigin;
  // The application ID and its API key (the program's settings).
  UnicodeString AppID;
  UnicodeString APIKey;
  // How long the polls of an upload key wait for the service at most (and
  // a second more per kMediaFireUploadPollBytesPerSecond of the file), and
  // the longest pause between two.
  int32_t UploadPollLimitMs = kMediaFireUploadPollLimitMs;
  int32_t UploadPollMaxWaitMs = 2000;
  // How long a drive waits for another drive's re-authentication.
  int32_t ReauthWaitLimitMs = 30000;
  // The pause before a re-authentication.
  int32_t ReauthPauseMs = 1000;
  // A session that answered a call this recently needs no test call.
  int32_t SessionKnownGoodMs = 60000;
};

class TOrbMediaFireDrive : public TCloudWithoutChanges<TCustomCloudStorage>,
                           public TMediaFireSettings {
public:
  TOrbMediaFireDrive(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive);

  // ---- Settings (the main drive's, copied to the connections' drives) ----

  // ---- Session ----
  UnicodeString GetSessionToken();
  void SetSessionToken(const UnicodeString& Value) { FSessionToken = Value; }
  int64_t GetSecretKey() const { return FSecretKey; }
  void SetSecretKey(int64_t Value) { FSecretKey = Value; }
  const AnsiString& Time() const { return FTime; }
  void SetTime(const AnsiString& Value) { FTime = Value; }
  // Upper-case MD5 of (secret key mod 256, the time, the path and query).
  AnsiString CallSignature(const AnsiString& PathAndQuery) const;
  // Lower-case SHA-1 of e-mail, password, application ID and API key.
  static AnsiString SessionSignature(const UnicodeString& Email, const UnicodeString& Password,
                                     const UnicodeString& AppID, const UnicodeString& APIKey);
  // Ends a pending re-authentication of every MediaFire drive of the
  // process (a new listing starts afresh).
  static void ClearRequestFailed();
  // Key := Key x 16807 mod (2^31 - 1).
  void RenewSecretKey();
  // One signed GET with the session token, renewing the session once when
  // the service refuses it or the request fails; the reply's text.
  AnsiString SignedGet(const AnsiString& PathAndQuery);
  // Checks Reply (raises "XML param is empty"); renews the key when the
  // root says "new_key" "yes".
  void ProcessNewKey(const AnsiString& Reply);
  // The text of the root's child Name, of the first Name anywhere below it.
  static AnsiString RootXMLValue(const AnsiString& Reply, const AnsiString& Name);
  static AnsiString FindXMLValue(const AnsiString& Reply, const AnsiString& Name);
  // The error number and message of a reply whose result is not Success.
  static TMediaFireReplyError ReplyError(const AnsiString& Reply);
  // Reply with the values of sessions and keys masked, for messages.
  static UnicodeString MaskedReply(const AnsiString& Reply);

  // ---- Virtual operations ----
  QV_CLOUD_TOKEN_OPERATIONS;
  void DoAuth(bool AutoOpenURL) override;
  bool AuthCompleted() override { return FSecretKey != 0; }
  TCustomCloudItems* CreateCloudItems() override;
  TCustomCloudItem* CreateCloudItem(TCustomCloudItems* ACollection) override;
  QV_CLOUD_LISTING_OPERATIONS;
  bool Delete(TCustomCloudItem* ci, const UnicodeString& FullPath, bool Recycle) override;
  QV_CLOUD_FILE_OPERATIONS;
  int32_t GetMaxParallelUploads() override { return 3; }

  // Not offered by the service as this driver uses it.
  void UploadChunk(int32_t PartNumber, TCloudWorkerThread* Thread) override;
  void ProcessOAuthGetCommand(void* AContext, void* ARequest, void* AResponse) override;
  void ProcessOAuthCode(const AnsiString& Code) override;
  TMD5 GetMD5(const AnsiString& Path) override;
  // The SHA-256 of the listings (lower case).
  AnsiString ListedHashOf(TStream& Source) override;

  // ---- Folders ----
  // The key of the folder Path below ParentFolderId ("" is the root), its
  // folders made where missing.
  UnicodeString FindCreateRemoteFolderId(const UnicodeString& ParentFolderId,
                                         const UnicodeString& Path);
  UnicodeString CreateFolderByParenId(const UnicodeString& ParentFolderId,
                                      const UnicodeString& FolderName);

protected:
  const char16_t* FailureLabel() const override { return u" TOrbMediaFireDrive."; }
  // GET of Url (the reply's text whatever its status, Status set);
  // ImmediateRetries: the core repeats a failed transport at once.
  AnsiString GetReply(const UnicodeString& Url, int32_t& Status, bool ImmediateRetries = true,
                      int32_t TimeoutSeconds = 80);
  // Raises naming What when Reply's result is not Success (a name the
  // service refuses, or an item gone, is not retried).
  void CheckResult(const AnsiString& Reply, const UnicodeString& What);
  // The chunks of one pass of a folder's listing, each the reply's text.
  std::vector<AnsiString> ListChunks(const UnicodeString& FolderKey, const char* ContentType);
  // Waits for the upload key of the Size bytes of Name to finish, within
  // the bound of the polls; the file's quickkey.
  UnicodeString PollUpload(const AnsiString& UploadKey, const UnicodeString& Name, int64_t Size);
  // An upload of Name under its work name Work in FolderKey ended without
  // its file taking the name (a stop, a failure, a wait past its bound):
  // the work file goes (quick key Quick, else the one the upload key
  // UploadKey names, else the one the folder lists under Work), in a few
  // bounded requests that a stop does not cut short.
  void ForgetWorkFile(const AnsiString& UploadKey, UnicodeString Quick,
                      const UnicodeString& FolderKey, const UnicodeString& Work,
                      const UnicodeString& Name);
  // The upload itself of Name under its work name Work: one POST; the
  // upload key of its reply.
  AnsiString PostUpload(const UnicodeString& FolderKey, const UnicodeString& Work,
                        const UnicodeString& Name, TStream* ASource, int64_t Size,
                        const AnsiString& Sha256);
  // The work file Quick takes its place: the content of the file Old (its
  // key stays), or, new, the name Name in FolderKey where no other item
  // holds it. Raises naming Name; the quickkey that holds the file now.
  UnicodeString CommitWorkFile(const UnicodeString& Quick, const UnicodeString& Old,
                               const UnicodeString& FolderKey, const UnicodeString& Name,
                               int64_t Size, const AnsiString& Sha256);
  // Raises naming Name when FolderKey holds an item of the other kind
  // (IsFolder: Name is to be a folder) under Name in any letter case.
  void RefuseOtherKind(const UnicodeString& FolderKey, const UnicodeString& Name, bool IsFolder);

private:
  int64_t FSecretKey = 0;
  // When the session last answered a call (steady clock, ms; 0: never).
  int64_t FSessionGoodAtMs = 0;
  UnicodeString FSessionToken;
  AnsiString FTime;
};

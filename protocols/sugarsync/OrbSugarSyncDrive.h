// The SugarSync driver over the service's XML interface: authorisation in
// two steps and the user resource (OrbSugarSyncDrive.cpp), listing, the
// folders of the base path and deletion (OrbSugarSyncList.cpp), and
// transfers, folder creation and renames (OrbSugarSyncFiles.cpp). Every
// folder and file is named by its URL (its "ref"), which is its ID.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "CloudStorage.h"
#include "CloudWithoutChanges.h"

class IXMLDomNode;
class IXMLDomDocument;
class TStringList;

// The service's default address; a program setting changes it.
inline constexpr const char16_t* kSugarSyncDefaultAPIOrigin = u"https://api.sugarsync.com";

// The exact declaration the service's replies start with.
inline constexpr const char* kSugarSyncXMLDeclaration =
    "xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"";

// The text after Name in the first header line that contains Name; empty
// when none does.
AnsiString SugarSyncHeaderValue(const AnsiString& HeaderText, const AnsiString& Name);
// True when the reply starts with the service's XML declaration.
bool IsSugarSyncXML(const AnsiString& Reply);
// A file time (100 ns since 1601, UTC) as "2026-12-30T07:29:14.000+00:00".
AnsiString SugarSyncTimeText(int64_t FileTime);
// Text escaped for an XML element (& < > ' " and line breaks).
AnsiString SugarSyncXMLEscape(const AnsiString& Text);

// The settings of a SugarSync drive, which every further drive of the job takes whole
// from the job's first.
struct TSugarSyncSettings {
  // Scheme, host and port of the service; every URL the service hands out
  // must lie there, since each request carries the access token.
  UnicodeString APIOrigin = kSugarSyncDefaultAPIOrigin;
  // The application ID the app authorisation sends ("/sc/..").
  UnicodeString ApplicationId;
  // Entries asked for per page of a folder's contents.
  int32_t PageSize = 500;
};

class TOrbSugarSyncDrive : public TCloudWithoutChanges<TCustomCloudStorage>,
                           public TSugarSyncSettings {
public:
  TOrbSugarSyncDrive(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive);
  ~TOrbSugarSyncDrive() override;

  // ---- The user resource (kept in the job's main drive) ----
  UnicodeString Fusername, Fnickname, Fsalt;
  // Bytes: a quota passes 2 GiB.
  int64_t Flimit = 0, Fusage = 0;
  UnicodeString Fworkspaces, Fsyncfolders, Fdeleted, FmagicBriefcase, FwebArchive, FmobilePhotos,
      Falbums, FrecentActivities, FreceivedShares, FpublicLinks;
  int32_t FmaximumPublicLinkSize = 0;
  UnicodeString SugarSyncUseId;
  TDateTime SugarSyncTokenExpiration = 0;
  std::atomic<int32_t> InTestTokens{0};
  // The side's option (FTPFlags bit 16): remove duplicate files found
  // while listing on the service.
  bool DeleteDuplicates = false;
  TStringList* Containers = nullptr;

  // ---- Settings (of the program, read by the glue) ----

  // ---- Virtual operations ----
  QV_CLOUD_TOKEN_OPERATIONS;
  void DoAuth(bool AutoOpenURL) override;
  void UploadChunk(int32_t, TCloudWorkerThread*) override {}
  QV_CLOUD_LISTING_OPERATIONS;
  bool Delete(TCustomCloudItem* ci, const UnicodeString& FullPath, bool Recycle) override;
  void CheckFTPSettings(const TFTPSettings* FTPSettings) override;
  bool SynapseOnly() override { return true; }
  void ProcessOAuthGetCommand(void*, void*, void*) override {}
  void ProcessOAuthCode(const AnsiString&) override {}
  QV_CLOUD_FILE_OPERATIONS;
  TMD5 GetMD5(const AnsiString& Path) override;
  const char16_t* ChooseContainer() override { return nullptr; }
  TStringList* GetContainerList() override;

  // ---- Folders ----
  // The ref of the folder at Path below ParentUrl, each missing one made.
  UnicodeString FindCreateRemoteFolderId(const UnicodeString& ParentUrl, const UnicodeString& Path);
  UnicodeString CreateFolderByParenUrl(const UnicodeString& PrentFolderUrl,
                                       const UnicodeString& FolderName);
  // Every page of a contents URL, their entries appended to Into (the
  // elements stay in Docs); raises unless each page is a whole reply.
  void ReadContents(const UnicodeString& ContentsUrl, std::vector<IXMLDomNode*>& Into,
                    std::vector<std::unique_ptr<IXMLDomDocument>>& Docs);

  TOrbSugarSyncDrive* SugarMain();
  // The main drive's user-resource URLs, read while another connection's
  // token check may write them.
  UnicodeString SyncFoldersUrl();
  UnicodeString UserUrlOfTokenReply();
  // Guards the user-resource fields and the token reply's fields.
  std::mutex FUserLock;

protected:
  TCoreCloudHeaders AuthHeaders(bool XmlBody);
  void LogException(const char16_t* Where, const Exception& E) override;
  // The URL may carry the access token: it lies on the service's origin.
  void CheckServiceUrl(const UnicodeString& Url) const;
  // A GET of a service URL with the access token; the reply (a 401 renews
  // the tokens once and asks again).
  AnsiString GetXml(const UnicodeString& Url, const char* What);
  // A POST or PUT with an XML body; the reply's status and header text.
  int32_t SendXml(THTTPCommand Cmd, const UnicodeString& Url, const AnsiString& Body,
                  AnsiString& Reply, AnsiString& Headers, bool WithToken);
  // The reply's document element; raises naming What unless it is a whole
  // reply of the service with that root.
  IXMLDomNode* ParseReply(const AnsiString& Reply, const char* Root, IXMLDomDocument& Doc,
                          const char* What);
  static UnicodeString Text(IXMLDomNode* N, const char* Child);
  static IXMLDomNode* Child(IXMLDomNode* N, const char* Name);
  bool FillItem(TCustomCloudItem* It, IXMLDomNode* N);
};

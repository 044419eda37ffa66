// A folder of a plain web server as a side that is read from, never written
// to: folders are listed from the server's HTML index pages, files are
// fetched with GET, their sizes and times come from HEAD. Only the side's own
// server is ever asked, and only for places below the side's base folder.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "DozeRAR_BaseDM.h"
#include "HttpEngine.h"
#include "HttpIndexPage.h"
#include "SideErrors.h"

class TdmCIShttp : public TdmDozeRAR_Base {
public:
  TdmCIShttp();
  ~TdmCIShttp() override;

  // Ask HEAD for every file (exact sizes and times); otherwise the page's
  // values stand where it gives them.
  bool HeadEveryItem = true;
  // A size a page rounded is asked for exactly; otherwise it stands as an
  // approximate one, which the comparison does not take for a change.
  bool ExactSizes = true;
  // Pages are kept on the profile's other side and read from there once
  // they are; the base folder's page is always asked for.
  bool LocalCopyOfPages = false;
  // Pages parsed per job at most; 0: no limit.
  int32_t ParseLimit = 0;
  // A folder known only from deeper links has its own page read too.
  bool IndexPagesOfLinkedFolders = true;
  // Bytes a page may have; a larger one fails its folder's listing.
  int64_t MaxPageBytes = 16 * 1024 * 1024;
  // Waits between retries, in ms.
  int32_t RetryWaitMs = 100;

  // "http://host:port": the start of every URL the adapter builds.
  AnsiString TheServer;
  AnsiString TheBaseFolder;
  int32_t ParseCounter = 0;
  // The server refused HEAD once: GET answers from then on.
  bool AvoidHead = false;
  // URLs that failed, with the failure: never requested again in this job.
  std::map<std::string, ESideError> Blacklist;
  THttpEngine& Engine() { return FEngine; }

  TQVFTPListItems* FTPDirectoryListing() override { return DirectoryListing.get(); }
  QV_REMOTE_LISTING_OPERATIONS;
  QV_REMOTE_CONNECTION_OPERATIONS;
  void FTPDisconnect() override;
  bool FTPConnected() override { return true; }
  AnsiString FTPRetrieveCurrentDir() override { return FTPCurrentDir; }
  void FTPReadSpecificFiles(const AnsiString& theItems, bool _ClearBuffers,
                            bool _AllFilesAreLate) override;
  void FTPReadSpecificFiles(TStringList* theItems, bool _ClearBuffers,
                            bool _AllFilesAreLate) override;
  void FTPDelete(const AnsiString& AFileName) override;
  void FTPMakeDir(const AnsiString& AFolderName) override;
  void FTPRemoveDir(const AnsiString& AFolderName) override;
  void FTPRename(const AnsiString&, const AnsiString&, const TFileTime*,
                 const TFileTime*) override {}
  int64_t FTPGetSizeAndTimestampAndDirAttr(const AnsiString& ASourceFile, TDateTime& Timestamp,
                                           bool& IsDirectory) override;
  bool FTPCanGetSizeAndTimestampAndDirAttr() override { return true; }
  void FTPGet(const AnsiString& ASourceFile, TStream* ADest, bool AResume) override;
  QV_REMOTE_PUT_OPERATIONS;
  void FTPAbort() override;
  int32_t FTPRecvBufferSize() override { return 32768; }
  bool FTPCheckOneFileDirectly(const AnsiString& Path, int64_t& Size, TDateTime& ModifiedDate,
                               bool isFolder) override;
  // The base and the folders above it are asked for by HEAD alone: the
  // pages above the base are never read.
  int32_t FTPStatOneEntry(const AnsiString& Path, TQVFTPListItem& Into) override;
  void SetFTPTimeout(int32_t timeout) override { FEngine.Settings().TimeoutMs = timeout; }
  TCanSetTimestamp FTPCanSetTimestamp() override { return cstNotAtAll; }
  int32_t FTPCanRename() override { return 0; }
  bool FTPCanHaveLeadingSpaces() override { return true; }
  bool FTPReportsSeconds() override { return true; }
  bool DoVerifyUploadedFileSizes() override { return false; }
  bool FTPSetTimestamp(const AnsiString&, TFileTime, TFileTime) override { return false; }
  bool ChDirVerifiesFolderExistence() override { return true; }
  // Pages are read one request at a time; an index page may leave out
  // what the server holds.
  bool FTPListsInParallel() override { return false; }
  bool FTPListingMayOmitEntries() override { return true; }
  // Most web servers are read without a log-in.
  bool FTPLoginOptional() override { return true; }
  void ClearKnownFoldersCache() override { KnownFolders.clear(); }
  void AdjustCapabilities(TSideCapabilities& C) override;
  // Bit 2: the listing's sizes may be approximate.
  int32_t FTPAdditionalFeatures() override { return ExactSizes ? 0 : 2; }

  // The URL of a server-rooted path (raw bytes), percent-encoded.
  std::string MakeURL(const std::string& Path, bool Folder) const;

  struct THeadResult {
    long Status = 0;
    int64_t Size = -1;
    TDateTime Time = 0;
    // Time is the reply's Date: when it was asked, no time of the file's.
    bool TimeOfReply = false;
    std::string ContentType;
  };
  // HEAD (or GET once the server refused HEAD) with the retries; a failure
  // raises ESideError of its kind and blacklists the URL.
  THeadResult Head(const std::string& Url, const std::string& Shown);

  // An item a page links, before it is listed.
  struct TLinked {
    bool Folder = false;
    // A page linked it as it is (a folder: with its "/"), not only
    // something below it.
    bool FromPage = false;
    int64_t Size = -1;
    TDateTime Time = 0;
    bool Approx = false;
  };

private:
  // What the pages of one listing found: items of the folder, and items of
  // folders listed already (by folder), which go to the run late.
  struct TFolderItems {
    std::map<std::string, TLinked> Direct;
    std::map<std::string, std::map<std::string, TLinked>> Late;
  };
  void ListFolder(const std::string& Folder, bool AllLate);
  std::string ReadPage(const std::string& Url, const std::string& Shown);
  void TakeLinks(const THtmlPage& P, const std::string& Folder, bool AllLate, TFolderItems& Items);
  void AddLinked(const std::vector<std::string>& Path, const TLinked& I, const std::string& Folder,
                 bool AllLate, TFolderItems& Items);
  // Size and time from HEAD where the page did not give them as asked;
  // false for an item the server does not have.
  bool Complete(const std::string& Path, TLinked& I);
  // Fails the listing of a folder whose pages list what a folder above it
  // listed.
  void RefuseChain(const std::string& Folder, const TFolderItems& Items);
  // Whether a link kept for the folder leads to something the server has.
  bool AnyLinkedBelow(const std::string& Folder);
  void HandOverLate(TFolderItems& Items);
  std::string BasePathOf() const;
  // The URL of a page (a folder's ends in "/") as the other side's copy of
  // it is named; empty where no copy is kept.
  UnicodeString LocalCopyName(const std::string& Url, const std::string& Path);
  std::string PathOf(const std::string& Name) const;
  // The length of a file's body as its GET delivers it.
  int64_t SizeByGet(const std::string& Url, const std::string& Shown);
  // One request with the retries of passing failures.
  THttpResponse Send(THttpRequest& R, const std::string& Shown, const std::function<void()>& Reset);
  [[noreturn]] void FailStatus(const THttpResponse& R, const std::string& Shown);
  bool RetryAfter(const std::exception& E, long Status, int Attempt);
  THttpEngine FEngine;
  std::atomic<bool> Aborting{false};
  // The last ReadPage failed on the size limit.
  bool PageTooLarge = false;
  // Folders a listing or a HEAD showed this job: entered without asking.
  std::set<std::string> KnownFolders;
  // Folders listed this job; folders known from deeper links; folders a
  // page linked as folders.
  std::set<std::string> ListedFolders, InferredFolders, LinkedFolders;
  // What each folder's pages listed: a folder that lists what one above it
  // did leads back into that one.
  std::map<std::string, std::string> ListedItems;
  // Items linked in folders not listed yet, by folder: they join its listing.
  std::map<std::string, std::map<std::string, TLinked>> Pending;
};

// Registers the HTTP-folder adapter (protocol number 7) and its side.
void RegisterHttpFolderSide();

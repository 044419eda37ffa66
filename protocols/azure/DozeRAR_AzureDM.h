// The Azure blob adapter (protocol 9): one side is one container of a
// storage account; files are block blobs named by their paths below the
// container, folders exist only as name prefixes. Every request goes
// through the blob client on an HTTP engine of the adapter's own; large
// uploads go as blocks sent by threads with a client and engine each, then
// a block list. Failures raise ESideError of their kind: a refused or
// missing blob is never retried as if it might come back.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "DozeRAR_BaseDM.h"
#include "SideErrors.h"

class THttpEngine;
class TElWinAzureDataStorage;
struct TElWinAzureObjectInfo;
class TAzureUploadThread;

// FTPFlags bit of an Azure side: requests go over plain http (an emulator
// on this computer); "PlainHttp" in the side's flags. Without it every
// request goes over https, verified against the trusted CAs and the host.
constexpr int32_t azfPlainHttp = 0x10000;

// The blob endpoint of the public service, after the account and a dot.
inline constexpr const char* AzurePublicBlobDomain = "blob.core.windows.net";

// The URL form of a blob name: controls, bytes from 0x7F on, blank and
// " # % & * + < > ? @ [ \ ] ` { } as "%XX"; "/" and the rest as they are.
AnsiString EncodeAzurePath(const AnsiString& Path);
// The same for a value in the query (a listing's prefix).
AnsiString EncodeAzureQueryValue(const AnsiString& Value);

// How a file of Size bytes goes up in blocks: 16 MiB blocks, doubled while
// more than 50000 would be needed; raises for a file that would need
// blocks above 100 MiB.
struct TAzureBlockPlan {
  int64_t BlockSize = 0;
  int64_t Count = 0;
};
TAzureBlockPlan AzureBlockPlanFor(int64_t Size);
// The largest file written with one blob write: 16 MiB, 64 MiB under a
// send speed limit.
int64_t AzureOneWriteLimit(int64_t SendBytesPerSec);

// The shared access signature a side's password holds, as the query it
// is sent as (no "?"); empty when the password is an account key. A
// signature is the token ("sv=...&sig=...", with or without its "?") or
// a whole SAS URL, whose query is taken; a Base64 key holds neither "&"
// nor "?".
std::string AzureSignatureOfPassword(const std::string& Password);
// The value of the item Name of a signature's query (percent-decoded);
// empty when it has none.
std::string AzureSignatureItem(const std::string& Signature, const std::string& Name);

// What a failed request of the adapter means for the next attempt.
enum class TAzureRetry : uint8_t {
  No,   // repeating cannot cure it
  Yes,  // a passing failure
  Once, // a bad request: one more attempt, then no more
};
TAzureRetry AzureRetryKind(const std::exception& E);

class TdmAzure : public TdmDozeRAR_Base {
public:
  TdmAzure();
  ~TdmAzure() override;

  // ---- settings ----
  AnsiString BucketName;
  // The side's base folder below the container (no leading "/").
  AnsiString BaseFolder;
  // Retry waits: (attempt + 1) times this.
  int32_t RetryWaitUnitMs = 100;
  // Repetitions of one listing request: the program's retry budget
  // ("FTPRetries"); further attempts are the run's re-runs, which the
  // profile bounds. Below 0: the rule of every other request.
  int32_t ListingRetries = -1;
  // CA certificates to verify the service against instead of the system's.
  std::string CaFile;
  // The client's settings, as FTPSetParameters made them (the upload
  // threads' clients copy them).
  std::string AccountName, AccountURLRest, Endpoint;
  bool DevMode = false, UseSSL = true;
  // The side's shared access signature (the password held one): every
  // request carries it, none is signed with a key.
  std::string Signature;
  // The rights it grants ("sp"); only known when no stored access policy
  // ("si") may add to them.
  std::string SignatureRights;
  bool SignatureRightsKnown = false;

  // ---- state ----
  std::atomic<bool> Aborting{false};
  // The block threads of the upload in progress are to stop.
  std::atomic<bool> StopThreads{false};
  std::atomic<bool> Transferring{false};
  // The data flowing is a download's.
  std::atomic<bool> Downloading{false};
  std::unique_ptr<THttpEngine> FHTTPClient;
  std::unique_ptr<TElWinAzureDataStorage> DataStorage;
  std::unique_ptr<TStringList> FContainerListToFree;
  // Folders (full paths) made or seen during this connection.
  std::set<AnsiString> KnownFolders;

  // ---- block uploads ----
  bool Fthreaduploadingerror = false;
  std::vector<std::unique_ptr<TAzureUploadThread>> UploadThreads;
  // Bytes sent so far by the thread of each slot.
  std::vector<std::atomic<int64_t>> LastProgresses;
  int32_t UploadThreadCount = 0;
  std::atomic<int64_t> BlockBasePosition{0};
  std::atomic<int64_t> CompletedByThreadBytes{0};
  // Block writes since the adapter was made, by the threads and by the
  // adapter's own client; the last upload's way (for the protocol log and
  // the tests that watch it).
  std::atomic<int64_t> BlocksSent{0};
  int32_t LastUploadThreads = 0;
  bool LastUploadFellBack = false;

  // ---- the operations ----
  TQVFTPListItems* FTPDirectoryListing() override { return DirectoryListing.get(); }
  QV_REMOTE_LISTING_OPERATIONS;
  QV_REMOTE_CONNECTION_OPERATIONS;
  // Every request opens its own exchange.
  void FTPDisconnect() override {}
  bool FTPConnected() override { return true; }
  AnsiString FTPRetrieveCurrentDir() override { return FTPCurrentDir; }
  bool FTPListingIsRecursive() override { return ProbablyRecursive; }
  bool FTPFoldersExplicitlyListed() override { return false; }
  void AdjustCapabilities(TSideCapabilities& C) override { C.PrefixFolders = true; }
  // FTPMakeDir: folders are name prefixes, a folder made stands for this
  // connection (as an empty one would), the next blob below it makes it
  // real.
  QV_REMOTE_FILE_OPERATIONS;
  void FTPGet(const AnsiString& ASourceFile, TStream* ADest, bool AResume) override;
  using TdmDozeRAR_Base::FTPGet;
  QV_REMOTE_STREAM_PUT_OPERATIONS;
  // The time travels with the upload as the blob's metadata.
  bool FTPPutSetsTimestamp() override { return true; }
  // A blob is written whole by one request or by its block list, never in
  // part: uploads need no work name (a rename here is a copy and a delete).
  bool FTPWritesAtomically() override { return true; }
  // A copy between two sides of one account on one endpoint is the
  // service's: nothing passes through here.
  bool CanCopyDirectlyTo(TdmDozeRAR_Base* AT, bool MoveOnly) override;
  void CopyDirectlyTo(const UnicodeString& ASource, TdmDozeRAR_Base* AT, const UnicodeString& ADest,
                      bool MoveOnly) override;
  void FTPAbort() override;
  int32_t FTPRecvBufferSize() override { return 32768; }
  void SetFTPTimeout(int32_t) override {}
  bool CheckFilenameAgainstCharacterEncoding(const UnicodeString&) override { return true; }
  std::set<char> GetDisallowedChars() override { return {char(127), '\\'}; }
  TCanSetTimestamp FTPCanSetTimestamp() override { return cstDuringUploadOnly; }
  TEncodingBehavior FTPHandlesEncoding() override { return ebUnicodeAlways; }
  bool FTPCanHaveLeadingSpaces() override { return true; }
  bool FTPReportsSeconds() override { return true; }
  bool DoVerifyUploadedFileSizes() override { return false; }
  // A blob's time travels with its data only: true when the blob holds
  // that time already (to the second, as its metadata keeps it), false
  // when it holds another or is not there.
  bool FTPSetTimestamp(const AnsiString& AFileName, TFileTime Timestamp, TFileTime) override;
  bool FTPShouldDeleteIncompleteUploads() override { return true; }
  TStringList* FTPGetContainerList() override;
  bool FTPCanChooseContainer() override { return true; }
  int32_t FTPStatOneEntry(const AnsiString& Path, TQVFTPListItem& Into) override;
  int64_t FTPGetSizeAndTimestampAndDirAttr(const AnsiString& ASourceFile, TDateTime& Timestamp,
                                           bool& IsDirectory) override;
  bool FTPCanGetSizeAndTimestampAndDirAttr() override { return true; }
  void CheckName(const AnsiString& Path) override;

  // ---- names ----
  bool BucketNameValid() const;
  // Raises EQVFTPErrorDoNotRetry for a name the service cannot hold as it
  // is: control bytes, "\", DEL, bytes that are no UTF-8.
  static void ValidateFileName(const AnsiString& Name);
  // The path below the container, without a leading "/".
  AnsiString MakeFullPath(const AnsiString& Path) const;
  // Whether the folder Full (a full path) is there without asking: the
  // base and above, or one made or seen during this connection.
  bool FolderKnown(const AnsiString& Full) const;

  // Whether a failed request is worth another attempt (Attempt from 0;
  // a bad request moves it to the last one): waits (Attempt + 1) ×
  // RetryWaitUnitMs first; a stop ends the wait and answers false.
  bool AzureRetryAllowed(const std::exception& E, int32_t& Attempt, int32_t MaxAttempt = 20);
  // The same rule for upload threads, which watch the adapter's flags only.
  bool ThreadRetryAllowed(const std::exception& E, int32_t& Attempt);
  bool RetryAfterWait(const std::exception& E, int32_t& Attempt, const std::function<bool()>& Stop,
                      int32_t MaxAttempt = 20);
  // Raises a refusal naming the right a side reached by a signature needs
  // for Doing (Right, or Alternative when given) and does not have.
  void NeedRight(char Right, const char* Doing, const AnsiString& Path, char Alternative = 0);
  // Raises "Operation abgebrochen" when the run stops.
  void CheckAborting();
  bool StopRequested();

  // ---- uploads ----
  // One blob, block or block-list write of Client, retried by the rule.
  void UploadStreamWithRetries(TElWinAzureDataStorage& Client, TStream& Stream,
                               const std::string& Blob, const TFileTime* Timestamp,
                               const std::string& ContentType);
  // A client and engine set up as the adapter's own (for upload threads).
  void SetUpClient(TElWinAzureDataStorage& Client, THttpEngine& Engine);
  // Progress of the engine of slot Slot (-1: the adapter's own, whose
  // bytes are a download's while Downloading).
  void EngineProgress(int32_t Slot, int64_t Now);

protected:
  // Runs Step with retries by the rule; Before runs before each repetition.
  // Failures raise ESideError by kind for Path.
  void WithRetries(const AnsiString& Path, const std::function<void()>& Step,
                   const std::function<void()>& Before = {}, int32_t MaxAttempt = 20);
  // A listing request: repeated ListingRetries times at most.
  void ListingWithRetries(const AnsiString& Path, const std::function<void()>& Step);
  [[noreturn]] void Fail(const AnsiString& Path, const std::exception& E);
  void PutBlocks(TStream& Source, int64_t Size, const std::string& Blob, const TFileTime* Timestamp,
                 const std::string& ContentType, bool SingleThreaded);
  int32_t GetUploadThreadSlot();
  // Stops the block threads still running and waits for them.
  void StopUploadThreads();
  int32_t CollectUploadThreads(bool WaitForAll);
  // Whether a blob lies below the folder Full (one request).
  bool AnythingBelow(const AnsiString& Full);
  // Whether the blob Full is there, and its properties (one request).
  bool BlobExists(const AnsiString& Full, TElWinAzureObjectInfo* Info = nullptr);
  // One page of the blob list into Into.
  std::vector<AnsiString> KeysBelow(const AnsiString& Key, int32_t Max) override;
  void ListPage(const std::string& Prefix, const std::string& Delimiter, int32_t MaxCount,
                size_t Cut, TQVFTPListItems& Into, int32_t& Items);
};

// Registers the Azure adapter (protocol 9) and the Azure side.
void RegisterAzureSide();

// The S3 adapter (protocol 6): one side of a profile on the objects of one
// bucket, through its own S3 client. S3 has no folders: a path is an object
// key below the bucket, a folder the key prefix up to a "/"; folders are
// never written as marker objects. Uploads larger than the part size go as
// multipart uploads whose parts are sent by up to S3MaxUploadThreads part
// threads, each with a client of its own; a failed or stopped multipart
// upload is aborted on the server.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DozeRAR_BaseDM.h"
#include "SideErrors.h"

class TS3Storage;
class TdmAmazon;
enum class TS3Transfer : uint8_t;

// FTPFlags bits the adapter reads.
constexpr int32_t s3fServerSideEncryption = 0x10000;
constexpr int32_t s3fTransferAcceleration = 0x100000;
// The host of the side's server field speaks Amazon's protocol in full
// (multipart uploads, Version 4 signing as the region asks) and takes the
// bucket in the path: "AmazonCompatible" in the side's flags.
constexpr int32_t s3fAmazonCompatible = 0x40;
// Requests may go over plain http (signed, but readable on the way):
// "PlainHttp" in the side's flags; https otherwise.
constexpr int32_t s3fPlainHttp = 0x80;
// FTPCommandNumber: bit value 2 allows recursive listings.
constexpr int32_t s3cRecursiveListing = 2;

// The host of an S3-compatible provider that takes only lower-case bucket
// names.
extern const char* const LowerCaseBucketProviderHost;

// The server field of a side: "bucket" or "bucket@host" (the host may carry
// a port); the first "@" ends the bucket.
struct TS3ServerField {
  AnsiString Bucket;
  // Empty: the client's default endpoint.
  AnsiString Host;
};
TS3ServerField SplitS3ServerField(const AnsiString& Server);

// Name below Folder as a key: single "/" between the parts, none in
// front; the bytes of the names stay as they are ("\" and ".." included).
AnsiString S3JoinKey(const AnsiString& Folder, const AnsiString& Name);

// Whether a bucket name passes: 3 to 255 characters of "-", ".", "_",
// digits and ASCII letters. On LowerCaseBucketProviderHost a name with
// upper-case letters raises EQVFTPError "Bucket name must use only lower case".
bool S3BucketNameValid(const AnsiString& Name, const AnsiString& Host);

// Whether the S3 retry rule repeats a failure with this message (attempts
// counted from 0); the aborting and attempt-limit checks come first.
bool S3FailureRetryable(const std::string& Message, bool SocketError, int32_t RetryNumber);

// Normalises the part size and thread count of the program settings held
// in memory (0 becomes 536870912 and the size is kept within 5 MiB..5 GiB;
// a thread count of 0 becomes 3); nothing is written back.
int64_t NormalisedS3PartSize(int64_t PartSize);
int32_t NormalisedS3UploadThreads(int32_t Threads);

// How a multipart upload of Size bytes is cut: about 1000 parts at most,
// each at least the part size (and at most 5 GiB).
struct TS3PartPlan {
  int64_t PartSize = 0;
  int32_t PartCount = 0;
};
TS3PartPlan S3PartPlanFor(int64_t Size, int64_t PartSizeSetting);

// The completion document of a multipart upload: one Part per ETag, in
// part order.
AnsiString S3CompletionBody(const std::vector<AnsiString>& ETags);

// The MD5 an ETag names: 32 hexadecimal digits, one pair of quotes
// removed; empty for any other form (an object uploaded in parts).
TMD5 MD5OfETag(const AnsiString& ETag);

// The calling thread only lists a side's containers: the checks that need
// the configured bucket are skipped.
bool ListingContainersOnly();
void SetListingContainersOnly(bool On);
// The calling thread is a part thread of an upload: it asks no profile
// whether to stop (its adapter's Aborting says so).
void SetInS3PartThread(bool On);
bool InS3PartThread();

// One part thread of a multipart upload: waits for a job (a part of the
// shared source), uploads it with its own client, and waits for the next.
class TS3UploadThread {
public:
  enum TS3UploadThreadStatus { tsReady, tsBusy, tsException };

  explicit TS3UploadThread(TdmAmazon* LAmazonObject);
  ~TS3UploadThread();
  TS3UploadThread(const TS3UploadThread&) = delete;
  TS3UploadThread& operator=(const TS3UploadThread&) = delete;

  TdmAmazon* FAmazonObject;
  std::atomic<TS3UploadThreadStatus> ThreadStatus{tsBusy};
  std::unique_ptr<TS3Storage> ThreadFS3Storage;
  std::atomic<int64_t> ThreadUploadedBytes{0};
  std::exception_ptr ThreadException;

  // Hands a part over; the thread owns Source from here on.
  void GiveJob(std::unique_ptr<TStream> Source, const AnsiString& EncodedURL, int64_t SourceSize,
               int32_t PartNumber);
  // Idle: no job and not ended.
  bool Idle();
  bool Finished() const { return FFinished; }
  // Asks an idle thread to end.
  void Terminate();

private:
  void Execute();
  void ThreadStatusUpdate(int32_t Reason, const AnsiString& Value);

  std::mutex FLock;
  std::condition_variable FWake;
  bool FGotJob = false;
  bool FTerminated = false;
  std::atomic<bool> FFinished{false};
  std::unique_ptr<TStream> JobSource;
  AnsiString JobEncodedURL;
  int64_t JobSourceSize = 0;
  int32_t JobPartNumber = 0;
  std::thread FThread;
};

class TUploadRecord;

class TdmAmazon : public TdmDozeRAR_Base {
public:
  TdmAmazon();
  ~TdmAmazon() override;

  // ---- settings and state ----
  std::unique_ptr<TS3Storage> FS3Storage;
  AnsiString BucketName;
  bool ServerSideEncryption = false;
  std::atomic<bool> Aborting{false};
  // A download, a size or a checksum query runs: received bytes are the
  // progress; otherwise sent ones.
  bool Reading = false;
  bool PubliclyAvailable = false;
  bool isSharedBucket = false;
  std::atomic<int64_t> mBytesRead{0}, mBytesWritten{0};
  int32_t DefaultTimeout = 60000;
  int32_t UploadThreadCount = 0;
  std::vector<std::unique_ptr<TS3UploadThread>> UploadThreads;
  std::vector<AnsiString> UploadedMD5s;
  int64_t CompletedThreadBytes = 0;
  bool NoMoreThreads = false;
  std::unique_ptr<TStringList> Buckets;
  // The side's base folder (a key prefix): listed empty when nothing is
  // below it yet; any other prefix without objects is no folder.
  AnsiString BaseFolder;
  // Waits between retries: (attempt + 1) times this.
  int32_t RetryWaitUnitMs = 100;
  // Repetitions of one listing request: the program's retry budget
  // ("FTPRetries"); further attempts are the run's re-runs, which the
  // profile bounds. Below 0: the rule of every other request.
  int32_t ListingRetries = -1;
  // The secret key, for the part threads' clients; never written anywhere.
  AnsiString SecretKey;
  // The client's endpoint before a server field named another.
  AnsiString DefaultHost;
  // CA certificates to verify the server against instead of the system's.
  AnsiString CaFile;
  // The folder of the record of multipart uploads begun; empty: the
  // owning traverser's record folder (the program's database folder), and
  // none is kept where that is empty too.
  std::string UploadRecordFolder;
  // Makes a part thread's client; a test may make creating one fail.
  std::function<std::unique_ptr<TS3Storage>()> MakePartClient;

  // ---- the operations ----
  TQVFTPListItems* FTPDirectoryListing() override { return DirectoryListing.get(); }
  QV_REMOTE_LISTING_OPERATIONS;
  QV_REMOTE_CONNECTION_OPERATIONS;
  void FTPDisconnect() override {}
  bool FTPConnected() override { return true; }
  AnsiString FTPRetrieveCurrentDir() override {
    return FTPCurrentDir.empty() ? AnsiString("/") : FTPCurrentDir;
  }
  bool FTPListingIsRecursive() override { return ProbablyRecursive; }
  bool FTPFoldersExplicitlyListed() override { return false; }
  void AdjustCapabilities(TSideCapabilities& C) override { C.PrefixFolders = true; }
  // FTPMakeDir: nothing is written, the folder is a prefix of the keys to
  // come. A name that is an object is refused.
  QV_REMOTE_FILE_OPERATIONS;
  // A name without an object is a folder when objects lie below it.
  int64_t FTPGetSizeAndTimestampAndDirAttr(const AnsiString& ASourceFile, TDateTime& Timestamp,
                                           bool& IsDirectory) override;
  // The object's alone: -1 when there is none.
  int64_t FTPGetSizeAndTimestamp(const AnsiString& ASourceFile, TDateTime& Timestamp) override;
  bool FTPCanGetSizeAndTimestampAndDirAttr() override { return true; }
  int32_t FTPStatOneEntry(const AnsiString& Path, TQVFTPListItem& Into) override;
  void FTPGet(const AnsiString& ASourceFile, TStream* ADest, bool AResume) override;
  using TdmDozeRAR_Base::FTPGet;
  QV_REMOTE_STREAM_PUT_OPERATIONS;
  void FTPAbort() override;
  // Two sides on one server with one log-in: the server copies, into
  // another bucket too, and nothing passes through here.
  bool CanCopyDirectlyTo(TdmDozeRAR_Base* AT, bool MoveOnly) override;
  void CopyDirectlyTo(const UnicodeString& ASource, TdmDozeRAR_Base* AT, const UnicodeString& ADest,
                      bool MoveOnly) override;
  int32_t FTPRecvBufferSize() override { return 32768; }
  void SetFTPTimeout(int32_t timeout) override;
  bool CheckFilenameAgainstCharacterEncoding(const UnicodeString&) override { return true; }
  TCanSetTimestamp FTPCanSetTimestamp() override { return cstNotAtAll; }
  TEncodingBehavior FTPHandlesEncoding() override { return ebUnicodeAlways; }
  bool FTPCanHaveLeadingSpaces() override { return true; }
  bool FTPReportsSeconds() override { return true; }
  bool DoVerifyUploadedFileSizes() override { return false; }
  // An object is stored whole when its upload completes, never in part.
  bool FTPWritesAtomically() override { return true; }
  // No upload is continued: a multipart upload starts afresh.
  bool FTPCompatibleWithAutoResumeMode() override { return false; }
  bool FTPSetTimestamp(const AnsiString&, TFileTime, TFileTime) override { return false; }
  TStringList* FTPGetContainerList() override { return Buckets.get(); }
  bool FTPCanChooseContainer() override { return true; }
  bool ChDirVerifiesFolderExistence() override { return true; }
  // Keys are UTF-8.
  bool FTPNamesAlwaysUTF8() override { return true; }
  // Requests are signed with the computer's time.
  bool FTPRefusedLoginMayBeClock() override { return true; }
  bool CanGetMD5() override { return true; }
  TMD5 GetMD5(const AnsiString& Path) override;
  void CheckName(const AnsiString& Path) override;

  // ---- keys, retries, aborts ----
  // The object key of a path: absolute paths as they are, others below the
  // current folder; no leading "/".
  AnsiString MakeFullPath(const AnsiString& Path) const;
  // The key as the client takes it: percent-encoded, "/" kept.
  AnsiString EncodedKey(const AnsiString& Path) const;
  // Whether a failed request is repeated (attempts from 0); waits first.
  bool HandleException(const std::exception& E, int32_t RetryNumber, int32_t MaxRetries = 20);
  // Raises EQVFTPCanceled "Operation abgebrochen" when the run stops.
  void CheckAborting();
  bool AbortRequested();
  // Sets Aborting and cuts the requests of the part threads' clients.
  void StopPartThreads();
  // Every prefix above Key becomes a folder of this connection.
  void NoteFolderOf(const AnsiString& Key);
  // A key goes only into a folder that is there (the base, one listed or
  // made on this connection, or one with objects): a path below a missing
  // folder is "not found", as on every other side.
  void CheckParentFolder(const AnsiString& Key);
  bool FolderIsThere(const AnsiString& Folder);
  // One request: whether any key lies below Folder; a marker object of the
  // folder itself (a key ending in "/", as other tools make empty folders)
  // is no content, and Marker says whether there is one.
  bool FolderHasObjects(const AnsiString& Folder, bool* Marker = nullptr);
  std::vector<AnsiString> KeysBelow(const AnsiString& Key, int32_t Max) override;
  // Leaves out of the listing what no folder here can hold; Base is the
  // key before the names listed.
  void PassOverUnholdable(const AnsiString& Base);
  // Refuses a folder that is an object's name.
  void CheckNoObjectNamed(const AnsiString& Key);
  // One request of any kind of upload, with its retries.
  void FTPPutItem(TStream* ASource, const AnsiString& EncodedURL, int64_t SourceSize,
                  int32_t PartNumber, TS3Storage& AnFS3Storage);
  // A client with this adapter's keys and endpoint settings, for a part
  // thread.
  std::unique_ptr<TS3Storage> NewPartClient();
  // The record of this endpoint's and bucket's uploads; null when none is kept.
  std::unique_ptr<TUploadRecord> UploadRecord() const;
  // Aborts the uploads a killed run left, as the record names them.
  void SettleUploadRecord();

protected:
  // Step with the S3 retry rule; BeforeRetry before each repetition. A
  // failure that is not repeated raises ESideError of its kind for Path.
  void WithRetries(const AnsiString& Path, const std::function<void()>& Step,
                   const std::function<void()>& BeforeRetry = {}, int32_t MaxRetries = 20);
  // A listing request: repeated ListingRetries times at most.
  void ListingWithRetries(const AnsiString& Path, const std::function<void()>& Step);
  [[noreturn]] void Fail(const AnsiString& Path, const std::exception& E);
  void StatusUpdate(TS3Transfer Direction, int64_t Bytes);
  void BeginOperation();
  void ProfileLog(const std::string& Line) const;
  // Prefixes this connection wrote objects below: folders of the run even
  // before a listing shows them.
  std::set<AnsiString> KnownFolders;

private:
  // The next idle part thread, a new one, or nil.
  TS3UploadThread* GetNextUploadThread();
  void AttendUploadThreads();
  void FreeUploadThreads();
  void MultithreadProgressReporting();
  void RaiseThreadFailure(TS3UploadThread& T);
  void MultipartUpload(TStream* ASource, const AnsiString& Key, const AnsiString& ADestFile,
                       int64_t SourceSize, TDateTime* UploadedTimestamp);
  void ListPages(const AnsiString& ASpecifier, bool PrepareRecursive, bool WantMD5IfEasy);
};

// Registers the S3 adapter (protocol 6) and the S3 side.
void RegisterS3Side();

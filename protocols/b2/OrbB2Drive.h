// The B2 driver: one bucket of an account as a side. B2 is a flat store:
// a file is a name in the bucket, folders are the "/"-separated parts of
// names. Authorisation and buckets, the API's requests and the listing
// (OrbB2Drive.cpp); uploads in one request or as a large file in parts,
// downloads, deletion of every version of a name, and folders
// (OrbB2Files.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CloudStorage.h"
#include "CloudWithoutChanges.h"

class TUploadRecord;

class TJSONObject;
class THttpEngine;

// The settings of a B2 drive, which every further drive of the job takes whole
// from the job's first.
struct TB2Settings {
  // Origin of the authorisation request ("https://api.backblazeb2.com").
  UnicodeString AuthOrigin = u"https://api.backblazeb2.com";
  int64_t PartSize = 536870912;
  int32_t MaxUploadThreads = 3;
  // Tests shorten the waits between attempts (ms per step of 100 ms).
  int32_t WaitStepMs = 100;
};

class TOrbB2Drive : public TCloudWithoutChanges<TCustomCloudStorage>, public TB2Settings {
public:
  TOrbB2Drive(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive);
  ~TOrbB2Drive() override;

  // ---- Authorisation and buckets ----
  QV_CLOUD_TOKEN_OPERATIONS;
  void DoAuth(bool AutoOpenURL) override;
  bool AuthCompleted() override { return FAuthCompleted; }
  void InitialConnectChecksCalledOnceAfterAuthIsDone() override;
  TStringList* GetContainerList() override;
  const char16_t* ChooseContainer() override { return nullptr; }
  bool SynapseOnly() override { return true; }
  int64_t GetMaxFileSize() override { return kMaxFileSize; }
  int32_t GetMaxParallelUploads() override { return 10; }

  // ---- Listing ----
  QV_CLOUD_LISTING_OPERATIONS;
  void CheckFTPSettings(const TFTPSettings* FTPSettings) override;

  // ---- Files ----
  QV_CLOUD_FILE_OPERATIONS;
  void UploadChunk(int32_t PartNumber, TCloudWorkerThread* Thread) override;
  // A retry of a small upload or of a part goes to a new upload URL: the
  // one that failed may be busy.
  void UpdateAuthenticationBeforeRetry(UnicodeString& AnURL,
                                       TCoreCloudHeaders& customheaders) override;
  bool Delete(TCustomCloudItem* ci, const UnicodeString& FullPath, bool Recycle) override;
  TMD5 GetMD5(const AnsiString& Path) override;

  // ---- What a listing-only driver has no use for ----
  void ProcessOAuthGetCommand(void*, void*, void*) override {}
  void ProcessOAuthCode(const AnsiString&) override {}

  // ---- Helpers (public for the tests) ----
  // "Invalid file name (...)" as EQVFTPErrorDoNotRetry for a name B2 cannot
  // hold.
  static void CheckFileNameValid(const UnicodeString& Name);
  // Letters, digits and "-" stay; every other character becomes "-".
  static UnicodeString SanitizeBucketName(const UnicodeString& Name);
  // Seconds when 0 <= V <= 1897343999, else milliseconds, since 1970.
  static TDateTime UnixTimeToDateTime(int64_t V);
  static int64_t DateTimeToUnixMillis(TDateTime T);
  // The time a file of the service shows: the one its file info keeps, or
  // its upload's.
  static void TakeListedTime(TCustomCloudItem* It, TJSONObject* F);
  // The part size of a large file of Size bytes starting from Preferred
  // (raised to the smallest part), and the number of parts; raises for a
  // file above the largest B2 holds.
  static int64_t PartSizeFor(int64_t Size, int64_t Preferred, int32_t& Parts);

  // The main drive's account facts.
  UnicodeString GetApiUrl();
  UnicodeString GetAccountId();
  UnicodeString GetBucketId();
  UnicodeString GetDownloadUrl();

  // ---- Settings (the glue class reads them) ----

  static constexpr int64_t kSimpleLimit = 26214400;
  static constexpr int64_t kMinPart = 5242880;
  static constexpr int64_t kMaxPart = 5000000000LL;
  static constexpr int32_t kMaxParts = 10000;
  static constexpr int64_t kMaxFileSize = 50000000000000LL;
  static constexpr int64_t kOneGetLimit = 209715200;
  static constexpr int64_t kRangeSize = 20971520;

  // A request of the API: POST of Body to Path on the API host with the
  // account token, through the transport of the uploads: Retry-After
  // waits, the run's bound of them, bounded repeats; an expired token is
  // renewed once and the request sent again. The status; Reply holds the
  // body.
  int32_t ApiPost(const UnicodeString& Path, const AnsiString& Body, AnsiString& Reply);
  // Status 200 and a JSON object, else "<Path> : <reply>".
  TJSONObject* ApiObject(const UnicodeString& Path, const AnsiString& Body);

protected:
  // The account token as it is now, renewed when it is still the one that
  // was refused (another thread may have renewed it meanwhile).
  void RenewAccountToken(const UnicodeString& Refused);
  // A daily cap of the account: no retry helps today.
  void FailOnCap(int32_t Status, const AnsiString& Reply);
  // The wait after failed attempt Attempt, whose answer was Answer: the
  // seconds a busy service named (RetryAfter), else a pause growing with
  // the attempts. It counts towards the run's bound of retry waits, which
  // raises once reached. Label: the abort label (none: no abort).
  void Pause(int32_t Attempt, int64_t RetryAfter, const UnicodeString& Answer,
             const UnicodeString& Label);
  int32_t UploadTimeoutSeconds() const;
  // The part URL and its token of a worker (nullptr: the calling thread),
  // fetched when it holds none; ForgetPartUrl drops it after a failure.
  std::pair<AnsiString, AnsiString> PartUrl(const TCloudWorkerThread* Thread);
  void ForgetPartUrl(const TCloudWorkerThread* Thread);
  // A part's bytes count for the worker that sends them.
  void DoUploadProgress(const UnicodeString& FileName, int64_t Position, int64_t Total) override;
  void ClearProgress() override;
  void EnsureUploadURL();
  void UploadSmall(TCustomCloudItem* NewItem, const UnicodeString& FileName, TStream* ASource,
                   PFileTime timestamp);
  void UploadBig(TCustomCloudItem* NewItem, const UnicodeString& FileName, TStream* ASource,
                 PFileTime timestamp);
  void CancelLargeFile();
  // The large files this computer started in the bucket and has not seen
  // end (none without a folder for it): a killed run cannot cancel its own,
  // so the next one cancels those of processes no longer running.
  std::unique_ptr<TUploadRecord> LargeFileRecord();
  void NoteLargeFileEnded();
  void SettleLargeFiles();
  void DeleteB2File(const UnicodeString& FileId, const UnicodeString& FileName);
  // Whether the bucket holds a file of exactly this name now.
  bool FileNameStored(const UnicodeString& FileName);
  // GETs Url into ADest at Offset (Length bytes, a range unless Whole).
  void DownloadRange(const UnicodeString& Url, TStream* ADest, int64_t Offset, int64_t Length,
                     bool Whole, const std::string& WantSha1);
  void LogFailure(const char16_t* Where, const std::exception& E);

  bool FAuthCompleted = false;
  UnicodeString FdownloadUrl, FapiUrl, FaccountId, FBucketId;
  TStringList* FContainerList = nullptr;
  std::mutex FAuthLock;

  // Simple uploads of this drive (one connection).
  AnsiString FauthorizationToken, FUploadUrl;

  // The running large file.
  TStream* FBigUploadSourceStream = nullptr;
  int64_t FBigUploadTotalSize = 0, FBigUploadChunkSize = 0;
  std::vector<AnsiString> FBigUploadsha1Array;
  UnicodeString FBigUploadFileId;
  // Part URLs and tokens: of the calling thread (key nullptr) and of each
  // worker, renewed after a failed part.
  std::mutex FPartLock;
  std::map<const TCloudWorkerThread*, std::pair<AnsiString, AnsiString>> FPartUrls;
};

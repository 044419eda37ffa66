// The S3 adapter's uploads: one PUT up to the part size, else a multipart
// upload whose parts go out through part threads with clients of their
// own, all reading the one source through a thread-safe stream. A failed or
// stopped multipart upload is aborted on the server, so no part of it is
// left there and nothing appears under its key.
#include <chrono>
#include <thread>

#include "DozeRARTraverser.h"
#include "DozeRAR_AmazonDM.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "QVNiftyClasses.h"
#include "QVUtilsDates.h"
#include "RemotePaths.h"
#include "UploadRecord.h"
#include "SyncProfileSettingsDefaults.h"
#include "US3Signing.h"
#include "US3Storage.h"

namespace {

constexpr int64_t MaxObjectPart = 5368709120;

AnsiString FileNameOf(const AnsiString& Path) {
  const size_t S = Path.rfind('/');
  return S == AnsiString::npos ? Path : Path.substr(S + 1);
}

} // namespace

// ---- part threads ----

TS3UploadThread::TS3UploadThread(TdmAmazon* LAmazonObject)
    : FAmazonObject(LAmazonObject),
      ThreadFS3Storage(LAmazonObject->MakePartClient ? LAmazonObject->MakePartClient()
                                                     : LAmazonObject->NewPartClient()) {
  ThreadFS3Storage->OnProgress = [this](TS3Transfer D, int64_t Bytes) {
    if (D == TS3Transfer::Write) ThreadUploadedBytes += Bytes;
    // A stop cuts this part's request.
    if (FAmazonObject->Aborting) ThreadFS3Storage->Abort();
  };
  FThread = std::thread([this] { Execute(); });
}

TS3UploadThread::~TS3UploadThread() {
  {
    std::lock_guard<std::mutex> L(FLock);
    FTerminated = true;
  }
  FWake.notify_all();
  // A part under way ends first (a stop has cut its request already).
  if (FThread.joinable()) FThread.join();
}

void TS3UploadThread::GiveJob(std::unique_ptr<TStream> Source, const AnsiString& EncodedURL,
                              int64_t SourceSize, int32_t PartNumber) {
  {
    std::lock_guard<std::mutex> L(FLock);
    JobSource = std::move(Source);
    JobEncodedURL = EncodedURL;
    JobSourceSize = SourceSize;
    JobPartNumber = PartNumber;
    FGotJob = true;
    ThreadStatus = tsBusy;
  }
  FWake.notify_all();
}

bool TS3UploadThread::Idle() {
  std::lock_guard<std::mutex> L(FLock);
  return ThreadStatus == tsReady && !FGotJob && !FFinished;
}

void TS3UploadThread::Terminate() {
  {
    std::lock_guard<std::mutex> L(FLock);
    FTerminated = true;
  }
  FWake.notify_all();
}

void TS3UploadThread::Execute() {
  SetInS3PartThread(true);
  try {
    for (;;) {
      std::unique_ptr<TStream> Source;
      AnsiString URL;
      int64_t Size = 0;
      int32_t Part = 0;
      {
        std::unique_lock<std::mutex> L(FLock);
        if (!FGotJob) ThreadStatus = tsReady;
        FWake.wait(L, [this] { return FGotJob || FTerminated; });
        if (!FGotJob) break;
        ThreadStatus = tsBusy;
        Source = std::move(JobSource);
        URL = JobEncodedURL;
        Size = JobSourceSize;
        Part = JobPartNumber;
      }
      ThreadUploadedBytes = 0;
      try {
        FAmazonObject->FTPPutItem(Source.get(), URL, Size, Part, *ThreadFS3Storage);
      } catch (...) {
        std::lock_guard<std::mutex> L(FLock);
        FGotJob = false;
        throw;
      }
      std::lock_guard<std::mutex> L(FLock);
      FGotJob = false;
    }
  } catch (...) {
    ThreadException = std::current_exception();
    ThreadStatus = tsException;
  }
  // The thread's own protocol log, opened by its first request, ends here.
  if (ProtocolLoggingOn && ThreadProtocolLogOpen()) {
    const UnicodeString Id = IntToStr(int64_t(GetCurrentThreadId()));
    CloseThreadProtocolLog(u"\r\n--------- REMOVING S3 UPLOAD THREAD #" + Id + u"\r\n\r\n" +
                           ThreadReportText(false) +
                           u"\r\n--------- END OF REPORT FOR REMOVED THREAD #" + Id + u"\r\n");
  }
  FFinished = true;
}

// ---- the adapter's side of uploads ----

std::unique_ptr<TS3Storage> TdmAmazon::NewPartClient() {
  const TS3Storage& C = *FS3Storage;
  auto P = std::make_unique<TS3Storage>(C.PublicKey(), SecretKey);
  // Everything that makes a request what the adapter's own would be:
  // endpoint, signing, encryption, proxy, trust and the upload's id.
  P->SetHost(C.Host());
  P->SetUseSSL(C.UseSSL());
  P->SetAmazonCompatible(C.AmazonCompatible());
  P->SetRegion(C.Region());
  P->SetSigV4(C.SigV4());
  P->SetTimeout(C.Timeout());
  P->ProxyHost = C.ProxyHost;
  P->ProxyPort = C.ProxyPort;
  P->ProxyUser = C.ProxyUser;
  P->ProxyPass = C.ProxyPass;
  P->CaFile = C.CaFile;
  P->TransferAcceleration = C.TransferAcceleration;
  P->SSEType = C.SSEType;
  P->SSEKMSid = C.SSEKMSid;
  P->SendBytesPerSec = C.SendBytesPerSec;
  P->SetUploadID(C.UploadID());
  return P;
}

std::unique_ptr<TUploadRecord> TdmAmazon::UploadRecord() const {
  std::string Folder = UploadRecordFolder;
  if (const tQVFTPFolderTraverse* T = Traverser(); Folder.empty() && T)
    Folder = T->WorkRecordFolder;
  if (Folder.empty() || BucketName.empty()) return nullptr;
  const auto Safe = [](const AnsiString& S) {
    return PercentEncodeWhere(S, [](unsigned char C) {
      return !((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') ||
               C == '.' || C == '-');
    });
  };
  return std::make_unique<TUploadRecord>(Folder + "/S3_Uploads_" + Safe(FS3Storage->Host()) + "_" +
                                         Safe(BucketName) + ".pending");
}

void TdmAmazon::SettleUploadRecord() {
  const auto Record = UploadRecord();
  if (!Record) return;
  try {
    Record->Settle([this](const AnsiString& Key, const AnsiString& Id) {
      const AnsiString Shown = "/" + Key;
      int32_t Status = 0;
      AnsiString Why;
      try {
        Status = NewPartClient()->AbortMultipartUpload(BucketName, S3UriEncode(Key, false), Id);
        Why = "HTTP " + std::to_string(Status);
      } catch (const std::exception& E) {
        Why = E.what();
      }
      if (Status == 204 || Status == 404) {
        ProfileLog("The multipart upload of " + Shown + " that a run left unfinished is aborted " +
                   "on the server (upload " + Id + ").");
        return true;
      }
      ProfileLog("The multipart upload of " + Shown + " that a run left unfinished could not " +
                 "be aborted on the server (upload " + Id + ", " + Why +
                 "); the next run tries again.");
      return false;
    });
  } catch (const std::exception& E) {
    ProfileLog(std::string("Record of uploads: ") + E.what());
  }
}

void TdmAmazon::FTPPutItem(TStream* ASource, const AnsiString& EncodedURL, int64_t SourceSize,
                           int32_t PartNumber, TS3Storage& AnFS3Storage) {
  Log("S3 FTPPut " + std::string(EncodedURL));
  if (SourceSize < 1 && ASource) SourceSize = ASource->Size();
  if (SourceSize > MaxObjectPart)
    throw EQVFTPError(u"Object parts must be smaller than 5 GB for Amazon S3");
  const int32_t OldTimeout = AnFS3Storage.Timeout();
  struct TRestore {
    TS3Storage& C;
    int32_t T;
    ~TRestore() { C.SetTimeout(T); }
  } Restore{AnFS3Storage, OldTimeout};
  if (ASource) VerifySourceStreamReadable(*ASource);
  for (int32_t Retry = 0;; ++Retry) {
    CheckAborting();
    int32_t T = DefaultTimeout;
    if (PartNumber == S3CompletePart)
      T = 3000000;
    else if (ASource && SourceSize > 1073741824)
      T = std::max<int32_t>(DefaultTimeout, int32_t(double(SourceSize) / 1073741824.0 * 60000));
    else if (ASource && SourceSize > 104857600)
      T = std::max<int32_t>(DefaultTimeout, 30000);
    AnFS3Storage.SetTimeout(T);
    try {
      if (ASource) ASource->Seek(0, soBeginning);
      if (!AnFS3Storage.PutS3Object(BucketName, EncodedURL, ASource, true, PubliclyAvailable,
                                    isSharedBucket, FTPSettings.StorageClass, ServerSideEncryption,
                                    PartNumber))
        throw EQVFTPError(u"Error uploading to Amazon S3 storage");
      if (PartNumber >= 1 && size_t(PartNumber) <= UploadedMD5s.size())
        UploadedMD5s[size_t(PartNumber) - 1] = AnFS3Storage.MD5Returned();
      return;
    } catch (const std::exception& E) {
      if (!HandleException(E, Retry)) throw;
    }
  }
}

TS3UploadThread* TdmAmazon::GetNextUploadThread() {
  if (UploadThreadCount == 0) return nullptr;
  for (int32_t Round = 1;; ++Round) {
    if (Round % 10 == 0) MultithreadProgressReporting();
    for (auto& Slot : UploadThreads) {
      if (!Slot) {
        if (NoMoreThreads) continue;
        try {
          Slot = std::make_unique<TS3UploadThread>(this);
          return Slot.get();
        } catch (const std::exception& E) {
          NoMoreThreads = true;
          ProfileLog(std::string("Unable to create additional uploading thread: ") + E.what());
          Slot.reset();
          continue;
        }
      }
      if (Slot->Finished() && Slot->ThreadStatus == TS3UploadThread::tsException)
        RaiseThreadFailure(*Slot);
      if (Slot->Idle()) {
        CompletedThreadBytes += Slot->ThreadUploadedBytes.exchange(0);
        return Slot.get();
      }
    }
    // No thread of this upload exists or can be made: the caller sends
    // the part itself.
    bool Any = false;
    for (auto& Slot : UploadThreads)
      Any = Any || (Slot && !Slot->Finished());
    if (!Any) return nullptr;
    if (AbortRequested()) {
      StopPartThreads();
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void TdmAmazon::AttendUploadThreads() {
  if (UploadThreadCount == 0) return;
  for (int32_t Round = 1;; ++Round) {
    if (Round % 10 == 0) MultithreadProgressReporting();
    bool Waiting = false;
    for (auto& Slot : UploadThreads) {
      if (!Slot || Slot->Finished()) continue;
      Waiting = true;
      if (Slot->Idle()) Slot->Terminate();
    }
    if (!Waiting) break;
    if (AbortRequested()) StopPartThreads();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (auto& Slot : UploadThreads)
    if (Slot && Slot->ThreadStatus == TS3UploadThread::tsException) RaiseThreadFailure(*Slot);
}

void TdmAmazon::FreeUploadThreads() {
  for (auto& Slot : UploadThreads)
    Slot.reset();
  UploadThreads.clear();
}

void TdmAmazon::MultithreadProgressReporting() {
  int64_t Sum = CompletedThreadBytes;
  for (auto& Slot : UploadThreads)
    if (Slot) Sum += Slot->ThreadUploadedBytes;
  NotifyFTPWork(Sum, 0, true);
}

void TdmAmazon::RaiseThreadFailure(TS3UploadThread& T) {
  std::rethrow_exception(T.ThreadException);
}

void TdmAmazon::FTPPut(TStream* ASource, const TFileTime*, const TFileTime*,
                       const AnsiString& ADestFile, const AnsiString&, int64_t SouceSize, int64_t,
                       TDateTime* UploadedTimestamp) {
  BeginOperation();
  mBytesWritten = 0;
  Reading = false;
  const AnsiString Key = MakeFullPath(ADestFile);
  CheckName("/" + Key);
  const AnsiString URL = S3UriEncode(Key, false);
  const int64_t Have = ASource->Size();
  if (SouceSize < 1) SouceSize = Have;
  // A source that ends before its size would be stored short.
  if (SouceSize != Have)
    throw EQVFTPIncomplete(u"The source of " + Raw2Wide(Key) + u" holds " + IntToStr(Have) +
                           u" bytes, not " + IntToStr(SouceSize));
  CheckAborting();
  CheckParentFolder(Key);
  FS3Storage->SendBytesPerSec = 0;
  FS3Storage->RecvBytesPerSec = 0;
  // Copies, never written back: the settings are the whole program's, read
  // by every run's threads at once.
  const int64_t PartSizeSetting = ProgramSettings.S3PartSize;
  const int64_t PartSize = NormalisedS3PartSize(PartSizeSetting);
  const bool OneRequest = SouceSize <= PartSize ||
                          (SendBytesPerSec != 0 && SouceSize < MaxObjectPart) ||
                          !(FS3Storage->IsAmazonItself() || FS3Storage->AmazonCompatible());
  try {
    if (OneRequest) {
      FTPPutItem(ASource, URL, SouceSize, 0, *FS3Storage);
      if (UploadedTimestamp) *UploadedTimestamp = FS3Storage->DateReturned();
    } else {
      MultipartUpload(ASource, Key, ADestFile, SouceSize, UploadedTimestamp);
    }
  } catch (const ESideError&) {
    throw;
  } catch (const EQVFTPCanceled&) {
    throw;
  } catch (const std::exception& E) {
    Fail("/" + Key, E);
  }
  NoteFolderOf(Key);
  // Every byte was read, by whichever thread: the source stands at its end.
  ASource->Seek(0, soEnd);
}

void TdmAmazon::MultipartUpload(TStream* ASource, const AnsiString& Key,
                                const AnsiString& ADestFile, int64_t SourceSize,
                                TDateTime* UploadedTimestamp) {
  const AnsiString URL = S3UriEncode(Key, false);
  FTPPutItem(nullptr, URL, 0, 0, *FS3Storage);
  const AnsiString UploadId = FS3Storage->UploadID();
  const auto Record = UploadRecord();
  // The upload is no longer pending: out of the record (a failure to note
  // it costs one abort request of the next run).
  const auto EndInRecord = [this, &Record, &UploadId] {
    if (!Record) return;
    try {
      Record->End(UploadId);
    } catch (const std::exception& E) {
      ProfileLog(std::string("Record of uploads: ") + E.what());
    }
  };
  TDateTime CompletionStart = 0;
  try {
    // Noted before a part goes: a kill from now on leaves it to the next run.
    if (Record) {
      try {
        Record->Begin(Key, UploadId);
      } catch (const std::exception& E) {
        ProfileLog(std::string("Record of uploads: ") + E.what());
      }
    }
    const int64_t PartSizeSetting = ProgramSettings.S3PartSize;
    const TS3PartPlan Plan = S3PartPlanFor(SourceSize, NormalisedS3PartSize(PartSizeSetting));
    UploadedMD5s.assign(size_t(Plan.PartCount), AnsiString());
    const int32_t ThreadsSetting = ProgramSettings.S3MaxUploadThreads;
    const int32_t MaxThreads = NormalisedS3UploadThreads(ThreadsSetting);
    UploadThreadCount = std::min(MaxThreads, Plan.PartCount);
    UploadThreads.clear();
    UploadThreads.resize(size_t(UploadThreadCount));
    std::unique_ptr<TThreadsafeStream> Shared;
    if (UploadThreadCount > 1) {
      Shared = std::make_unique<TThreadsafeStream>(ASource);
      NoMoreThreads = false;
    }
    CompletedThreadBytes = 0;
    ProfileLog("Uploading to " + std::string(FileNameOf(ADestFile)) + " with chunk size of " +
               std::to_string(Plan.PartSize) + " Bytes and " + std::to_string(UploadThreadCount) +
               " Threads");
    {
      struct TFree {
        TdmAmazon& A;
        std::unique_ptr<TThreadsafeStream>& S;
        ~TFree() {
          A.FreeUploadThreads();
          S.reset();
        }
      } Free{*this, Shared};
      int64_t Offset = 0;
      for (int32_t N = 1; N <= Plan.PartCount; ++N) {
        const int64_t Size = N == Plan.PartCount ? SourceSize - Offset : Plan.PartSize;
        CheckAborting();
        auto View = std::make_unique<TSubStream>(
            Shared ? static_cast<TStream*>(Shared.get()) : ASource, Offset, Size);
        TS3UploadThread* T = UploadThreadCount > 1 ? GetNextUploadThread() : nullptr;
        if (T) {
          T->GiveJob(std::move(View), URL, Size, N);
        } else {
          // One thread, or none could be had: the part goes from here.
          CheckAborting();
          FTPPutItem(View.get(), URL, Size, N, *FS3Storage);
        }
        Offset += Size;
      }
      AttendUploadThreads();
    }
    for (size_t I = 0; I < UploadedMD5s.size(); ++I)
      if (UploadedMD5s[I].empty())
        throw EQVFTPError("Part " + std::to_string(I + 1) + " of " + std::string(Key) +
                          " was not uploaded");
    const AnsiString Body = S3CompletionBody(UploadedMD5s);
    CheckAborting();
    CompletionStart = NowUTC();
    ProfileLog("Now completing the multipart upload to " + std::string(FileNameOf(ADestFile)) +
               ", size of the block list XML: " + std::to_string(Body.size()));
    TStringStream Doc(Body);
    FS3Storage->SetUploadID(UploadId);
    FTPPutItem(&Doc, URL, int64_t(Body.size()), S3CompletePart, *FS3Storage);
    ProfileLog("Completing the multipart upload to " + std::string(FileNameOf(ADestFile)) +
               " took " + UTF8Encode(DurationText(NowUTC() - CompletionStart)) + " seconds.");
    if (UploadedTimestamp) *UploadedTimestamp = FS3Storage->DateReturned();
    NotifyFTPWork(SourceSize, 0, true);
    EndInRecord();
  } catch (const std::exception& E) {
    if (CompletionStart != 0)
      ProfileLog("Exception completing the multipart upload after " +
                 UTF8Encode(DurationText(NowUTC() - CompletionStart)) + " seconds: " + E.what());
    else
      ProfileLog(std::string("Exception with multipart upload: ") + E.what());
    // The upload is aborted also when the run stops: nothing stays pending.
    ProfileLog("Now deleting the incomplete upload: " + std::string(URL) +
               "?uploadId=" + std::string(UploadId));
    // A client of its own: the adapter's may be cut again by the stop.
    try {
      const auto Cleaner = NewPartClient();
      Cleaner->SetUploadID(UploadId);
      const int32_t Status = Cleaner->AbortMultipartUpload(BucketName, URL, UploadId);
      if (Status == 204 || Status == 404)
        EndInRecord();
      else
        ProfileLog("The server answered the abort with HTTP " + std::to_string(Status) +
                   ": the next run tries again");
    } catch (const std::exception& X) {
      ProfileLog(std::string("Exception aborting multipart upload: ") + X.what());
    }
    throw;
  }
}

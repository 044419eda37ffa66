// The Azure adapter's transfers: a file up to the one-write limit goes as
// one blob write; a larger one as blocks sent by upload threads and then
// the block list (again from the calling thread, block by block, when a
// block thread failed); downloads read the whole blob; a rename is a copy
// waited for, then the delete of the source.
#include <chrono>
#include <thread>

#include "AzureUploadThread.h"
#include "DozeRARTraverser.h"
#include "DozeRAR_AzureDM.h"
#include "LogWords.h"
#include "QVGlobal.h"
#include "QVMimeTypes.h"
#include "QVNiftyClasses.h"
#include "QVUtilsFiles.h"
#include "QVUtilsSettings.h"
#include "SysUtilsW.h"
#include "QVAnsiStringUtils.h"

namespace {

// The thread count of block uploads: "S3MaxUploadThreads" of section Main,
// 0 meaning 3.
int32_t UploadThreadsSetting() {
  // Text that is no number gives 3, as do 0 and negative values; 200 is cut to 64. The result is
  // at least 1, which GetUploadThreadSlot relies on to have a slot to hand out.
  const int32_t N = int32_t(
      AnsiStrToIntDef(WideToUTF8(Trim(ReadSettingString(u"S3MaxUploadThreads", u"Main"))), 3));
  return N <= 0 ? 3 : std::min(N, 64);
}

} // namespace

TAzureUploadThread::TAzureUploadThread(TdmAzure& Owner, int32_t Slot,
                                       std::unique_ptr<TStream> Block, std::string Blob,
                                       TAzureLines Query)
    : FOwner(Owner), FStream(std::move(Block)), FFilename(std::move(Blob)),
      FQuery(std::move(Query)) {
  // Its requests go to a protocol log of the thread's own.
  FOwner.SetUpClient(FDataStorage, FHTTPClient);
  // The client gets a pointer, not a copy: FQuery has to stay unchanged while the request runs.
  FDataStorage.PutQueryParams = &FQuery;
  FThisBlockSize = FStream->Size();
  // Runs on the upload thread during the request. It only stores the slot's byte count and checks
  // the flags; reporting is left to the adapter's thread.
  FHTTPClient.SetProgress([this, Slot](int64_t UpNow, int64_t, int64_t, int64_t) {
    FOwner.EngineProgress(Slot, UpNow);
    if (FOwner.Aborting || FOwner.StopThreads) FHTTPClient.Abort();
  });
  // Started last, because Execute uses the client, stream and query set up above.
  FThread = std::thread([this] { Execute(); });
}

// Destroying an unfinished block aborts its request and then waits for the thread, so the stream
// and the client are no longer in use when they are freed.
TAzureUploadThread::~TAzureUploadThread() {
  if (FThread.joinable()) {
    if (!FCompleted) FHTTPClient.Abort();
    FThread.join();
  }
}

// No exception may leave the thread function, as that would end the whole process. A failure is
// kept as text instead.
void TAzureUploadThread::Execute() {
  FOwner.Log("This is an Azure Upload Thread, started at " + UTF8Encode(TimeStamp()));
  try {
    FOwner.UploadStreamWithRetries(FDataStorage, *FStream, FFilename, nullptr, std::string());
  } catch (const std::exception& E) {
    FErrorMessage = E.what();
    // CollectUploadThreads tells failure from success by this text alone, so it must not be empty
    // after an error.
    if (FErrorMessage.empty()) FErrorMessage = "block upload failed";
    FOwner.Log("Exception: " + FErrorMessage);
  } catch (...) {
    FErrorMessage = "block upload failed";
  }
  CloseThreadProtocolLog(u"Closing Indy Log File at " + TimeStamp());
  // Set last: once Completed() is true, the adapter's thread reads the error text and destroys the
  // object.
  FCompleted = true;
}

// Upload threads pass their slot and merely store a number. A negative slot is the adapter's own
// call, which adds up the position, notifies and asks whether to stop.
void TdmAzure::EngineProgress(int32_t Slot, int64_t Now) {
  if (Slot >= 0) {
    if (size_t(Slot) < LastProgresses.size()) LastProgresses[size_t(Slot)] = Now;
    return;
  }
  if (!Transferring || Aborting) return;
  if (Downloading) {
    NotifyFTPWork(Now, 0, true);
    if (StopRequested()) FTPAbort();
    return;
  }
  // With 8 MB in finished blocks and two running threads at 1 MB and 3 MB, the position is 12 MB.
  // In single-threaded uploads BlockBasePosition is the offset of the current block and the thread
  // parts are 0.
  int64_t Position = BlockBasePosition + Now + CompletedByThreadBytes;
  for (int32_t I = 0; I < UploadThreadCount && size_t(I) < LastProgresses.size(); ++I)
    Position += LastProgresses[size_t(I)];
  NotifyFTPWork(Position, 0, true);
  if (StopRequested()) FTPAbort();
}

// Used by the adapter with its own client and by upload threads with theirs; Own tells them apart,
// for logging, cancelling and the retry decision.
void TdmAzure::UploadStreamWithRetries(TElWinAzureDataStorage& Client, TStream& Stream,
                                       const std::string& Blob, const TFileTime* Timestamp,
                                       const std::string& ContentType) {
  const bool Own = &Client == DataStorage.get();
  if (Own) Log("Uploading a stream to " + std::string(BucketName) + " / " + Blob);
  for (int32_t Attempt = 0;; ++Attempt) {
    // Each attempt sends the stream from its beginning, since a failed one may have read part of
    // it.
    Stream.Seek(0, soBeginning);
    Client.CacheControl = FTPSettings.CacheControlSeconds;
    try {
      if (Own)
        CheckAborting();
      else if (Aborting || StopThreads)
        throw EQVFTPCanceled(u"Operation abgebrochen");
      // Blocks come with neither time nor content type and take the last form. Those two belong to
      // the write that makes the blob: the single write or the block list.
      if (Timestamp)
        Client.WriteObject(BucketName, Blob, &Stream,
                           FileTimeToDateTimeUTC(WholeSecondOf(*Timestamp)), ContentType);
      else if (!ContentType.empty())
        Client.WriteObject(BucketName, Blob, std::string(), &Stream, ContentType, std::string(),
                           std::string(), std::string(), nullptr, nullptr);
      else
        Client.WriteObject(BucketName, Blob, std::string(), &Stream);
      // The whole string is compared, so the commit with "comp=blocklist" is not counted as a
      // block.
      if (Client.PutQueryParams && !Client.PutQueryParams->empty() &&
          Client.PutQueryParams->front() == "comp=block")
        ++BlocksSent;
      return;
    } catch (const std::exception& E) {
      if (Own) Log(std::string("Azure Upload Exception: ") + E.what());
      // Upload threads never ask the run (its questions belong to the
      // adapter's thread); the adapter's flag stops them.
      if (Own ? !AzureRetryAllowed(E, Attempt) : !ThreadRetryAllowed(E, Attempt)) throw;
    }
  }
}

// Without WaitForAll, waits until a slot is free and returns its index; with it, waits until no
// thread is left and returns -1. Finished threads are taken in here, on the adapter's thread:
// their bytes are added or their error sets Fthreaduploadingerror.
int32_t TdmAzure::CollectUploadThreads(bool WaitForAll) {
  for (;;) {
    bool Busy = false;
    for (int32_t I = 0; I < UploadThreadCount; ++I) {
      auto& T = UploadThreads[size_t(I)];
      if (!T) {
        if (!WaitForAll) return I;
        continue;
      }
      if (!T->Completed()) {
        Busy = true;
        continue;
      }
      if (!T->ErrorMessage().empty()) {
        Fthreaduploadingerror = true;
        ThreadLogLine(u"Azure upload thread failed: " + FromNative(T->ErrorMessage()));
        Log("Azure upload thread failed: " + T->ErrorMessage());
      } else if (!Aborting) {
        CompletedByThreadBytes += T->ThisBlockSize();
      }
      // The block's bytes are now in CompletedByThreadBytes; leaving them here as well would count
      // them twice.
      LastProgresses[size_t(I)] = 0;
      T.reset();
      if (!WaitForAll) return I;
    }
    if (!Busy) return -1;
    // While the last blocks are awaited, a cancel is not thrown here: the threads see the Aborting
    // flag themselves, and PutBlocks checks after they are collected.
    if (!WaitForAll) CheckAborting();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The bytes the threads sent so far.
    EngineProgress(-1, 0);
  }
}

// The flag and the aborts reach all threads before the first is waited for, so they wind down
// together. clear() then joins them, and only after that may StopThreads be reset, or a thread
// still running could go on to another attempt.
void TdmAzure::StopUploadThreads() {
  StopThreads = true;
  for (auto& T : UploadThreads)
    if (T) T->Abort();
  UploadThreads.clear();
  UploadThreadCount = 0;
  StopThreads = false;
}

// Hands out unused slots first, then reuses finished ones: with 3 threads, blocks 1 to 3 take
// slots 0 to 2, and block 4 waits for whichever is done first.
int32_t TdmAzure::GetUploadThreadSlot() {
  if (UploadThreadCount < int32_t(UploadThreads.size())) return UploadThreadCount++;
  return CollectUploadThreads(false);
}

// Sends the source as numbered blocks and then commits their list. A speed limit forces the
// single-threaded way.
void TdmAzure::PutBlocks(TStream& Source, int64_t Size, const std::string& Blob,
                         const TFileTime* Timestamp, const std::string& ContentType,
                         bool SingleThreaded) {
  const TAzureBlockPlan Plan = AzureBlockPlanFor(Size);
  SingleThreaded = SingleThreaded || SendBytesPerSec > 0;
  const int32_t Threads = SingleThreaded ? 0 : UploadThreadsSetting();
  // Old threads are joined before LastProgresses is replaced, because they write into it. That
  // vector is built anew since atomics cannot be moved by a resize.
  UploadThreads.clear();
  UploadThreads.resize(size_t(Threads));
  LastProgresses = std::vector<std::atomic<int64_t>>(size_t(Threads));
  UploadThreadCount = 0;
  CompletedByThreadBytes = 0;
  Fthreaduploadingerror = false;
  LastUploadThreads = Threads;
  std::vector<std::string> Ids;
  // The threads read one source through views at different offsets, so access goes through this
  // wrapper. It has to outlive them, which is why both ways out of the block below wait for the
  // threads.
  TThreadsafeStream Shared(&Source);
  Transferring = true;
  try {
    int64_t Offset = 0;
    for (int64_t I = 1; I <= Plan.Count; ++I) {
      // The last block takes what is left: a size of 10 with blocks of 4 gives 4, 4 and 2.
      const int64_t This = std::min(Plan.BlockSize, Size - Offset);
      const std::string Id = TElWinAzureDataStorage::BlockID(int32_t(I));
      // Query values go into the URL as they are written: the Base64 "="
      // is encoded.
      TAzureLines Query{"comp=block", "blockid=" + AzurePercentEncode(Id)};
      if (SingleThreaded) {
        TSubStream View(&Shared, Offset, This);
        // Query lives only for this pass of the loop, so the pointer is taken back on success and
        // on failure alike.
        DataStorage->PutQueryParams = &Query;
        BlockBasePosition = Offset;
        try {
          UploadStreamWithRetries(*DataStorage, View, Blob, nullptr, std::string());
        } catch (...) {
          DataStorage->PutQueryParams = nullptr;
          throw;
        }
        DataStorage->PutQueryParams = nullptr;
      } else {
        const int32_t Slot = GetUploadThreadSlot();
        LastProgresses[size_t(Slot)] = 0;
        if (!Fthreaduploadingerror)
          UploadThreads[size_t(Slot)] = std::make_unique<TAzureUploadThread>(
              *this, Slot, std::make_unique<TSubStream>(&Shared, Offset, This), Blob,
              std::move(Query));
      }
      // Collecting a slot may have shown that an earlier block failed; no further blocks are
      // started then.
      if (Fthreaduploadingerror) break;
      // Ids are kept in the order of the source, not in the order the threads finish, because the
      // commit joins the blocks in list order.
      Ids.push_back(Id);
      Offset += This;
    }
    CollectUploadThreads(true);
  } catch (...) {
    // No thread goes on reading the source after the upload ended.
    StopUploadThreads();
    BlockBasePosition = 0;
    Transferring = false;
    throw;
  }
  UploadThreads.clear();
  UploadThreadCount = 0;
  BlockBasePosition = 0;
  Transferring = false;
  // Comes before the fallback and the commit, so a cancelled upload neither starts over nor
  // changes the blob.
  CheckAborting();
  if (Fthreaduploadingerror) {
    ThreadLogLine(u"Multi-threaded upload to Azure failed, trying single-threaded.");
    Log("Multi-threaded upload to Azure failed, trying single-threaded.");
    LastUploadFellBack = true;
    // Runs at most once: the single-threaded way starts no threads, so the error flag stays false
    // there. The same size gives the same plan and ids, so blocks sent before are replaced.
    PutBlocks(Source, Size, Blob, Timestamp, ContentType, true);
    return;
  }
  // Transferring is already false, so the progress of the small commit request does not pull the
  // position back from the full size.
  NotifyFTPWork(Size, 0, true);
  TStringStream Body(TElWinAzureDataStorage::BlockListXml(Ids));
  TAzureLines Commit{"comp=blocklist"};
  DataStorage->PutQueryParams = &Commit;
  try {
    // Until this request succeeds, the blocks are not part of the blob, and a blob already there
    // keeps its old content.
    UploadStreamWithRetries(*DataStorage, Body, Blob, Timestamp, ContentType);
  } catch (...) {
    DataStorage->PutQueryParams = nullptr;
    throw;
  }
  DataStorage->PutQueryParams = nullptr;
}

// Checks name and rights before any byte is sent, then picks the one-write or the block way by
// size. The results of an earlier upload are cleared first, so they cannot be taken for this
// one's.
void TdmAzure::FTPPut(TStream* ASource, const TFileTime* timestamp, const TFileTime*,
                      const AnsiString& ADestFile, const AnsiString&, int64_t SouceSize, int64_t,
                      TDateTime*) {
  const AnsiString Full = MakeFullPath(ADestFile);
  try {
    ValidateFileName(Full);
  } catch (const EQVFTPErrorDoNotRetry& E) {
    Fail(Full, E);
  }
  NeedRight('w', "writing", Full, 'c');
  const std::string ContentType = MimeTypeForFileName(UTF8DecodeLenient(ADestFile));
  const std::string Blob = EncodeAzurePath(Full);
  Log("Azure FTPPut " + std::string(ADestFile) + ", encoded " + Blob);
  int64_t Size = SouceSize;
  // A size below 1 counts as not given, and the stream is asked; a file that is really empty stays
  // at 0 and goes as one write.
  if (Size < 1) Size = ASource->Size();
  VerifySourceStreamReadable(*ASource);
  NotifyFTPWorkBegin(0, false);
  NotifyFTPWork(0, 0, false);
  BlockBasePosition = 0;
  LastUploadThreads = 0;
  LastUploadFellBack = false;
  PutAnswer = TPutAnswer();
  Aborting = false;
  FHTTPClient->ResetAbort();
  try {
    if (Size > AzureOneWriteLimit(SendBytesPerSec)) {
      PutBlocks(*ASource, Size, Blob, timestamp, ContentType, false);
      // The blocks were read through views: the source is read to its end.
      ASource->Seek(Size, soBeginning);
    } else {
      FHTTPClient->Settings().MaxSendSpeed = SendBytesPerSec > 0 ? SendBytesPerSec : 0;
      Transferring = true;
      try {
        UploadStreamWithRetries(*DataStorage, *ASource, Blob, timestamp, ContentType);
      } catch (...) {
        Transferring = false;
        throw;
      }
      Transferring = false;
    }
  } catch (const std::exception& E) {
    Fail(Full, E);
  }
  // What the blob now holds: the whole source, with the time it was given
  // (whole seconds, as the metadata keeps it).
  PutAnswer.Known = true;
  PutAnswer.Size = Size;
  if (timestamp) {
    PutAnswer.TimeSet = true;
    PutAnswer.TimeIsUtc = true;
    PutAnswer.Time = FileTimeToDateTimeUTC(WholeSecondOf(*timestamp));
  }
}

// Appends the blob at the current position of ADest; what stands before it is kept.
void TdmAzure::FTPGet(const AnsiString& ASourceFile, TStream* ADest, bool) {
  const AnsiString Full = MakeFullPath(ASourceFile);
  NeedRight('r', "reading", Full);
  const std::string Blob = EncodeAzurePath(Full);
  NotifyFTPWorkBegin(0, false);
  const int64_t Start = ADest->Position();
  WithRetries(
      Full,
      [&] {
        // EngineProgress ignores calls unless Transferring is set, and Downloading makes it report
        // the plain count without the upload sums. Both are cleared on failure too.
        Transferring = true;
        Downloading = true;
        try {
          DataStorage->ReadObject(BucketName, Blob, ADest);
        } catch (...) {
          Transferring = false;
          Downloading = false;
          throw;
        }
        Transferring = false;
        Downloading = false;
      },
      [&] {
        // Only the last attempt's bytes stay.
        ADest->SetSize(Start);
        ADest->Seek(Start, soBeginning);
      });
}

// Deletes one blob and does not touch names below it. A name the service cannot hold counts as
// already gone, so no error is raised.
void TdmAzure::FTPDelete(const AnsiString& AFileName) {
  const AnsiString Full = MakeFullPath(AFileName);
  // Such a blob cannot exist.
  try {
    ValidateFileName(Full);
  } catch (const EQVFTPErrorDoNotRetry&) {
    return;
  }
  NeedRight('d', "deleting", Full);
  const std::string Blob = EncodeAzurePath(Full);
  WithRetries(Full, [&] { DataStorage->DeleteObject(BucketName, Blob); });
}

// Account, address and mode must match; the containers may differ. A pure move is refused.
bool TdmAzure::CanCopyDirectlyTo(TdmDozeRAR_Base* AT, bool MoveOnly) {
  const auto* To = dynamic_cast<const TdmAzure*>(AT);
  if (!To || MoveOnly) return false;
  if (To->AccountName != AccountName || To->AccountURLRest != AccountURLRest ||
      To->Endpoint != Endpoint || To->UseSSL != UseSSL || To->DevMode != DevMode)
    return false;
  // The source is read with this side's signature, or with the key the
  // copy is signed with: the same account's key on both sides.
  return !Signature.empty() ||
         (To->Signature.empty() && To->DataStorage->AccountKey == DataStorage->AccountKey);
}

// Checks the conditions again, as it may be called without asking first. Each side resolves its
// path against its own base, and the request goes through the target's client.
void TdmAzure::CopyDirectlyTo(const UnicodeString& ASource, TdmDozeRAR_Base* AT,
                              const UnicodeString& ADest, bool MoveOnly) {
  auto* To = dynamic_cast<TdmAzure*>(AT);
  if (!To || !CanCopyDirectlyTo(AT, MoveOnly))
    throw ESideError(TSideErrorKind::GiveUp, u"No copy on the service to this side", 0);
  const AnsiString From = MakeFullPath(Native(ASource));
  const AnsiString Dest = To->MakeFullPath(Native(ADest));
  try {
    ValidateFileName(Dest);
  } catch (const EQVFTPErrorDoNotRetry& E) {
    Fail(Dest, E);
  }
  NeedRight('r', "reading", From);
  To->NeedRight('w', "writing", Dest, 'c');
  Log("Azure copy on the service: " + std::string(From) + " to " + std::string(To->BucketName) +
      "/" + std::string(Dest));
  // Waited for: the copy is done when this returns; the file's time goes
  // with its metadata.
  To->WithRetries(Dest, [&] {
    To->DataStorage->CopyObject(BucketName, EncodeAzurePath(From), Signature, To->BucketName,
                                EncodeAzurePath(Dest), To->Signature, msoaNone, 0, std::string(),
                                msoaNone, 0, std::string(), true, nullptr, nullptr, std::string(),
                                true);
  });
  // The folder now holds something: copying to "a/b/c.txt" adds "a/b". A blob in the container's
  // root has no folder to add.
  if (const size_t Slash = Dest.rfind('/'); Slash != AnsiString::npos)
    To->KnownFolders.insert(Dest.substr(0, Slash));
}

void TdmAzure::FTPRename(const AnsiString& AFromFileName, const AnsiString& AToFileName,
                         const TFileTime*, const TFileTime*) {
  const AnsiString From = MakeFullPath(AFromFileName);
  const AnsiString To = MakeFullPath(AToFileName);
  if (To.empty()) throw Exception(u"Length(TheToFileName)=0");
  try {
    ValidateFileName(To);
  } catch (const EQVFTPErrorDoNotRetry& E) {
    Fail(To, E);
  }
  // A rename is a copy and a delete: the rights of all three first.
  NeedRight('r', "reading", From);
  NeedRight('w', "writing", To, 'c');
  NeedRight('d', "deleting", From);
  bool Copied = false;
  // The copy is waited for: the source goes only once the target holds it.
  WithRetries(From, [&] {
    Copied = DataStorage->CopyObject(BucketName, EncodeAzurePath(From), std::string(), BucketName,
                                     EncodeAzurePath(To), std::string(), msoaNone, 0, std::string(),
                                     msoaNone, 0, std::string(), true, nullptr, nullptr,
                                     std::string(), true) != nullptr;
  });
  // Without a copy result the source stays. FTPDelete gets the name as passed in, since it builds
  // the full path itself. If the delete fails, the blob exists under both names.
  if (Copied) FTPDelete(AFromFileName);
}

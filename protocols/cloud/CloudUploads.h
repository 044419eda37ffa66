// Uploads to a cloud drive, the parts that need no protocol object: the
// names an upload goes through, the job's gate of parallel uploads, the
// job-wide pause after failures, the phases of one upload with their
// retries and clean-up, and a file sent in parts by the drive's workers.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>

#include "CloudStorage.h"
#include "SyncProtocolSharedTypes.h"
#include "SysUtils.h"

class TStream;

// ---- Names ----

// FileName (no folder part) ends in the incomplete-file marker: "." and
// "$quorvanta", or the configured incomplete-file extension.
bool IsIncompleteFileName(const UnicodeString& FileName);
// The name without the suffixes the engine appends to a file in transfer
// (".d<date>-u<time>", ".s<size>", the incomplete-file extension), cut only
// as far as they match.
UnicodeString StripIncompleteSuffix(const UnicodeString& Name);
// "_" + a new GUID without braces + "_quorvanta": 47 characters.
UnicodeString NewTempUploadSuffix();
// The temporary name of an upload whose final name is FinalName: a new
// suffix and FinalName's extension.
UnicodeString TempUploadNameFor(const UnicodeString& FinalName);
// The name a replaced file moves aside to until the new one holds its
// name: a new suffix, ".aside." and FinalName, so that a listing after a
// run that ended in between can put it back; a temporary name of
// TempUploadNameFor where that would be longer than a name may be.
UnicodeString MovedAsideNameFor(const UnicodeString& FinalName);
// The name a file moved aside by MovedAsideNameFor held; empty for any
// other name.
UnicodeString NameMovedAsideFrom(const UnicodeString& Name);

// ---- Failures ----

// A failure after which the job pauses only briefly: the item is gone, the
// request was cancelled or refused for good, or the socket failed.
bool IsNoDelayError(const std::exception& E);
// Runs Try(Attempt) for Attempt 1, 2, ... until it returns. A stop and a
// refusal not worth repeating go on at once; any other failure E goes to
// Failed(E, Attempt), which raises to give up (a bare throw passes E on)
// or returns for the next attempt: Failed bounds the tries.
template <class TTry, class TFailed>
void RunUploadAttempts(const TTry& Try, const TFailed& Failed) {
  for (int32_t Attempt = 1;; ++Attempt) {
    try {
      Try(Attempt);
      return;
    } catch (const EQVFTPCanceled&) {
      throw;
    } catch (const EQVFTPErrorDoNotRetry&) {
      throw;
    } catch (const Exception& E) {
      Failed(E, Attempt);
    }
  }
}

// ---- The job-wide pause ----

// The longest pause one failure may set (ms).
constexpr int64_t cMaxUploadPauseMs = 600000;
// Moves the job's pause after failed attempt Attempt (1, 2, ...): 250 ms
// for a no-delay error, else Attempt² × RetryDelayMs. Never shortens a
// longer pause another connection or the service has set. Returns the
// pause in ms (0: none set).
int64_t SetCloudDelayAfterFailure(TSessionData* Session, int32_t RetryDelayMs, int32_t Attempt,
                                  bool NoDelayError, TCloudProtocolLink* Log);
// Waits until the job's pause plus 100 ms × NumberWithinJob has passed, so
// that the connections of a job resume one after another. Ends early on
// Aborting or a stop of the run. Returns the milliseconds waited.
int64_t WaitIfCollapse(TSessionData* Session, int32_t NumberWithinJob,
                       const std::atomic<bool>* Aborting, TCloudProtocolLink* Link);

// ---- Upload slots ----

// A driver's limit of parallel uploads that follows the job's share: the
// share's whole part, between 1 and Cap; a share below 1 starts at Cap.
int32_t ParallelUploadsFromJobShare(TSessionData* Session, int32_t Cap);
// Takes one of the job's upload slots (the drive's GetCurrentActiveUploads
// counter below its GetMaxParallelUploads), waiting 100-199 ms per round
// with an abort check. Test and take are one step, so the limit holds.
void WaitUntilUploadSlotFree(TCustomCloudStorage* Drive);
// Gives a held slot back.
void ReleaseUploadSlot(TCustomCloudStorage* Drive);
// Gives the held slot back and takes one again (the limit may have been
// lowered meanwhile); the slot is held again also when the wait raises.
void WaitAgainUntilUploadSlotFree(TCustomCloudStorage* Drive);

// ---- One upload ----

// What an upload needs of the protocol object that runs it.
struct TCloudUploadTarget {
  // The connection's drive (its main drive holds the job's tree).
  TCustomCloudStorage* Drive = nullptr;
  TCloudProtocolLink* Link = nullptr;
  // The current folder, relative to the base folder, "/"-delimited.
  UnicodeString CurrentDir;
  int32_t NumberWithinJob = 1;
  const std::atomic<bool>* Aborting = nullptr;
  bool RecycleOverwrittenFiles = false;
  // The job's tree and folder-usage marks, and the thread's no-abort flag;
  // empty ones are skipped.
  std::function<void()> EnterProtectDriveTree, LeaveProtectDriveTree;
  std::function<void(const UnicodeString&)> EnterFolderUsage, LeaveFolderUsage;
  std::function<void(bool)> SetNoAbort;
  // Out: the service confirmed that the time it gave the file is that of
  // the bytes sent (ConfirmUploadedVersion), and nothing changed it after.
  bool VersionConfirmed = false;
};

// The path of ADestFile relative to the base folder: a leading "/" is taken
// off, any other path is joined to CurrentDir; empty segments are dropped.
UnicodeString CloudUploadFullPath(const UnicodeString& CurrentDir, const UnicodeString& ADestFile);

// Uploads ASource (from its current position) to ADestFile. Returns
// normally only when the file is complete under its final name, and then
// gives that name's full path; on failure no remote file or tree item the
// upload created is left, and an existing file replaced through a
// temporary name is kept unless it was already deleted.
UnicodeString CloudUploadStream(TCloudUploadTarget& T, TStream* ASource, PFileTime timestamp,
                                PFileTime creationtimestamp, const UnicodeString& ADestFile,
                                int64_t SourceSize, PDateTime UploadedTimestamp,
                                bool UploadToTempAndRename);

// ---- Parts of one file on the worker pool ----

// Sends parts 1..PartCount through the drive's UploadChunk on up to
// MaxThreads upload workers and waits for all of them; the first failure of
// a part is raised here, after every worker has stopped.
void UploadChunksInWorkers(TCustomCloudStorage* Drive, int32_t PartCount, int32_t MaxThreads);

// The pooled worker threads of a cloud drive: each takes one folder-listing
// or chunk-upload job at a time, handed over by the dispatchers of
// CloudListing.h.
#pragma once

#include <atomic>
#include <cstdint>

#include <memory>

#include "CloudStorage.h"
#include "QVThreads.h"
#include "SyncObjs.h"
#include "SysUtils.h"

class TCustomCloudStorage;
class TCustomCloudItems;

enum TCloudWorkerThreadStatus : uint8_t { tsReady, tsBusy, tsException };

class TCloudWorkerThread : public TQVThread {
public:
  // Starts the thread waiting for its StartEvent (use TQVThread::Create).
  TCloudWorkerThread(TCustomCloudStorage* ADrive, bool ALogging);
  // Terminates a running thread, signals it and waits for it.
  ~TCloudWorkerThread() override;

  TCustomCloudStorage* Drive() const { return FDrive; }

  std::atomic<TCloudWorkerThreadStatus> ThreadStatus{tsReady};
  std::atomic<bool> FReserved{false};
  std::atomic<bool> FGotJob{false};
  bool FJobIsUpload = false;
  int32_t JobPartNumber = 0;
  TCustomCloudItems* FScanFolderItems = nullptr;
  UTF8String FScanFolderId;
  UnicodeString FScanCompletePath;
  bool FScanRecursive = false;
  bool FScanRaiseOnException = false;
  std::atomic<int64_t> ThreadUploadedBytes{0};
  bool ThreadLogging = false;
  UnicodeString ThreadExceptionMessage;
  UnicodeString ThreadExceptionClassName;
  // 1: a protocol error (EQVFTPError family), 2: a cancel, 0: other.
  int32_t ThreadExceptionClassType = 0;
  uintptr_t ThreadErrorAddr = 0;
  // Manual reset; the worker resets it when it wakes.
  TEvent StartEvent{true, false};
  // The thread body has begun.
  std::atomic<bool> ThreadStarted{false};

  // The worker's own HTTP object, made on first use with the side's
  // settings; its progress feeds ThreadStatusUpdate. Upload parts are sent
  // through it.
  THttpEngine* GetHTTPObject();
  // The running request of the job has sent UpNow bytes (a new request
  // counts from 0 again): what is new counts for the job, and a stop of the
  // run raises.
  void CountUploaded(int64_t UpNow);
  // The socket hook: bytes written count for the current job, and a stop of
  // the run raises EQVFTPCanceled "Aborting" (not on close or error).
  void ThreadStatusUpdate(void* Sender, THookSocketReason Reason, const UnicodeString& Value);

protected:
  void Execute() override;

private:
  TCustomCloudStorage* FDrive;
  // The jobs until the worker is ended or a part fails.
  void RunJobs();
  // The creating thread's adapter, taken over by the worker.
  void* FAdapter = nullptr;
  // The creating thread's protocol-log name; the worker's log is named
  // after it.
  UnicodeString FIndyLoggingNameBase;
  std::unique_ptr<THttpEngine> FHTTP;
  int64_t FLastUpNow = 0;
};

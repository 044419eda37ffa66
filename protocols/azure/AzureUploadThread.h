// One block of a block upload, sent by a thread with a blob client and an
// HTTP engine of its own; it reads its block through a view of the shared
// source. The adapter's thread alone reports progress and collects it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "HttpEngine.h"
#include "SBWinAzureDataStorage.h"

class TdmAzure;

class TAzureUploadThread {
public:
  // Starts at once; Slot is the adapter's progress slot of the thread.
  TAzureUploadThread(TdmAzure& Owner, int32_t Slot, std::unique_ptr<TStream> Block,
                     std::string Blob, TAzureLines Query);
  // Stops a request still running and waits for the thread.
  ~TAzureUploadThread();
  TAzureUploadThread(const TAzureUploadThread&) = delete;
  TAzureUploadThread& operator=(const TAzureUploadThread&) = delete;

  void Abort() { FHTTPClient.Abort(); }
  bool Completed() const { return FCompleted.load(); }
  // Read only once Completed.
  const std::string& ErrorMessage() const { return FErrorMessage; }
  int64_t ThisBlockSize() const { return FThisBlockSize; }

private:
  void Execute();

  TdmAzure& FOwner;
  THttpEngine FHTTPClient;
  TElWinAzureDataStorage FDataStorage;
  std::unique_ptr<TStream> FStream;
  std::string FFilename;
  TAzureLines FQuery;
  int64_t FThisBlockSize = 0;
  std::string FErrorMessage;
  std::atomic<bool> FCompleted{false};
  std::thread FThread;
};

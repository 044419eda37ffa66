// The job-wide cloud session record: every drive of a job points at one.
// It is filled by the job's first connection and shared by the others.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "SysUtils.h"

class TCustomCloudStorage;
class TQVCriticalSection;
class TResourceProtector;

struct TSessionData {
  UTF8String FBaseFolderId;
  UTF8String FRootFolderId;
  bool DataIsSet = false;
  UnicodeString Name;
  // Below the drive's root, "/"-delimited, without a leading "/".
  UnicodeString BaseFolder;
  UnicodeString BaseFolderForReference;
  bool BaseFolderExistenceChecked = false;
  UnicodeString StorageContainer;
  UnicodeString Username;
  UnicodeString Password;
  bool UseSSL = false;
  int32_t Timeout = 0;
  // Tick count before which no connection starts a cloud step.
  std::atomic<int64_t> LockStamp{0};
  // How long the job's retries have waited so far, in milliseconds; once
  // past their bound, the failure that said so, which every later request
  // of the job raises before it is sent.
  std::atomic<int64_t> RetryWaitedMs{0};
  std::atomic<bool> RetryBoundReached{false};
  std::mutex RetryBoundLock;
  UnicodeString RetryBoundFailure;
  // The main drive: item tree, authorisation, cache database of the job.
  TCustomCloudStorage* GDrive = nullptr;
  TQVCriticalSection* TreeProtectionCS = nullptr;
  int32_t DriveTreeUsedCount = 0;
  int64_t DriveTreeUsedByThreadID = 0;
  int32_t ReadingFoldersCount = 0;
  // Folders of name prefixes (paths below the base folder) that deletions
  // left empty, to be dropped from the tree once a connection has it to
  // itself (under TreeProtectionCS).
  std::vector<UnicodeString> EmptiedPrefixFolders;
  int32_t ProtocolClassCount = 0;
  // Uploads of the job in flight (atomic increments and decrements only).
  std::atomic<int32_t> CurrentActiveUploads{0};
  // The job's share of parallel uploads; any thread of the job moves it.
  std::atomic<double> JobSpecificMaxParallelUploads{0};
  TResourceProtector* TokenProtector = nullptr;
  UnicodeString CommonSelectionSubpath;
  UnicodeString CommonSelectionSubpathWithBaseFolder;

  // Store the ID and, when the main drive has that item and uses ID
  // fields, give it the ID too.
  void SetBaseFolderId(const UTF8String& ID);
  void SetRootFolderId(const UTF8String& ID);
};

// The transfer of finished zip packages to their destination folder: in a
// thread of its own, volume by volume from the highest down (the ".zip"
// file last), each local volume deleted after its own successful copy. One
// object per run; one transfer at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "SysUtils.h"

class TTravLogBuffer;
class tQVFolderTraverse;

class TdmPackageTransfer {
public:
  TdmPackageTransfer();
  ~TdmPackageTransfer();
  TdmPackageTransfer(const TdmPackageTransfer&) = delete;
  TdmPackageTransfer& operator=(const TdmPackageTransfer&) = delete;

  // The desired destination names of all packages started in this run.
  std::vector<UnicodeString> DestPackagesList;
  // Outcome of the last transfer: 0 success, 5 (temporary file not closed
  // or renamed), 99 (upload failed), 100 (read), 101 (short write or
  // abort), 217 (not completed), or a Windows error code.
  int32_t ReturnValue = 0;
  int32_t DupCounter = 0;
  int64_t CopiedSize = 0;
  UnicodeString FTPPackErrorMsg;
  UnicodeString LastDest, LastDesiredDest;
  // The local volume that stayed after a failed or aborted transfer.
  UnicodeString SourceFileKept;

  // Settings of the transfer that follows.
  bool AutoResume = false;
  // The destination is a folder of this computer. Otherwise the package is
  // uploaded through DestTrav (the run's traverser of that side) in the
  // caller's thread, as the traverser is the run's.
  bool DestLocal = true;
  tQVFolderTraverse* DestTrav = nullptr;
  // The run's abort poll (true: abort); none means never. Called from the
  // transfer thread.
  std::function<bool()> Aborting;
  // Told the bytes an upload moved since the last call, in the uploading
  // thread; it holds the upload to the run's speed limit. None: no limit.
  std::function<void(int64_t Bytes)> Pace;
  UnicodeString ProfileName;
  // The profile's external copying tool, which carries each volume when
  // set; its definition says whether a failure falls back to the own
  // transfer. The variables and base folders its command line may name.
  AnsiString ExternalTool;
  UnicodeString ToolVars[6];
  UnicodeString ToolToBase;
  // Pause between attempts (the tests shorten it).
  uint32_t RetryPauseMs = 1000;

  // Waits for the previous transfer, then starts this one in the
  // background (an upload runs at once); true when ReturnValue is 0 on
  // return.
  bool StartPackageTransfer(const UnicodeString& Source, const UnicodeString& Dest,
                            int32_t NumSplits);
  // Waits for the running transfer, keeps its result in ReturnValue and
  // writes its log lines into the calling thread's run log.
  void WaitUntilThreadFinished();
  // Drops the names that Exists no longer finds; the count of the rest.
  int32_t CountZIPPackagesStillExist(const std::function<bool(const UnicodeString&)>& Exists);

  // One local package file copied to Dest under a temporary name and
  // renamed, then deleted: 0 or the code of the failure (the file stays).
  int32_t MoveLocalPackageFile(const UnicodeString& Source, const UnicodeString& Dest);

private:
  int32_t Execute(UnicodeString Source, UnicodeString Dest, int32_t NumSplits, bool OwnThread);
  int32_t RemotePackageUpload(const UnicodeString& Source, const UnicodeString& Dest);
  // The tool's copy of one volume: 0, the tool's result, or -1 when the
  // own transfer is to copy it (the tool failed and the definition falls
  // back).
  int32_t ToolPackageCopy(const UnicodeString& Source, const UnicodeString& Dest);
  int32_t LocalPackageCopy(const UnicodeString& Source, const UnicodeString& Dest);
  bool IsAborting() const { return Aborting && Aborting(); }
  void Pause();

  std::thread FThread;
  int32_t FThreadResult = 0;
  std::unique_ptr<TTravLogBuffer> FLog;
};

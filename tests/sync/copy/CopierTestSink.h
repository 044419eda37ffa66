// A sink of the tests' own for a copier without a run: it records what the
// copier reports and answers its questions as told.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "SyncFileCopy.h"
#include "SyncMangling.h"
#include "SysUtilsW.h"
#include "WinErrors.h"
// The tests share the base library tests' helpers; a benchmark, without the
// tests' include path, gets the one it needs here.
#if __has_include("TestSupport.h")
#include "../../Units/UnitsTestSupport.h"
#else
inline TFileTime MtimeOf(const std::string& Path) {
  struct stat St {};
  if (stat(Path.c_str(), &St) != 0) return -1;
  return FileTimeFromUnix(St.st_mtim.tv_sec, St.st_mtim.tv_nsec);
}
#endif

// Records what the copier reports and answers its questions as told.
class TRecordingSink : public TCopySink {
public:
  int32_t ProblemAnswer = ResultSkipped;
  std::atomic<int32_t> ProblemsAsked{0};
  std::atomic<bool> ProblemAskedInCopyThread{false};
  std::atomic<int32_t> FilesStarted{0}, NewFiles{0}, Failures{0};
  std::atomic<int32_t> Errors{0};
  std::atomic<bool> Aborted{false}, Failed{false}, AbortNotified{false}, AbortAfter{false};
  std::vector<UnicodeString> ActionLines;
  TThreadID MainThread = GetCurrentThreadId();
  std::atomic<int32_t> Retries{0};
  std::function<bool(const UnicodeString& Question, bool Default)> Answer;
  std::vector<UnicodeString> Questions;
  std::vector<UnicodeString> StatusLines;
  std::vector<UnicodeString> DeletedVersions;
  // The copier status display: (row, column) -> text, the single copier's
  // lines, and the file progress shown.
  std::map<std::pair<int32_t, int32_t>, UnicodeString> Grid;
  std::vector<UnicodeString> Activities;
  std::vector<UnicodeString> WorkingFiles;
  std::vector<std::pair<int64_t, int64_t>> FileProgress;

  void CopierStatus(int32_t Row, int32_t Column, const UnicodeString& Text) override {
    std::lock_guard<std::mutex> Lock(Mutex);
    Grid[{Row, Column}] = Text;
  }
  void ShowCopierActivity(const UnicodeString& Text, const UnicodeString& Percentage,
                          bool HideFileProgress) override {
    std::lock_guard<std::mutex> Lock(Mutex);
    Activities.push_back(Text + (Percentage.empty() ? UnicodeString() : u" (" + Percentage + u")") +
                         (HideFileProgress ? u" [no file progress]" : u""));
  }
  void WritingWorkingFile(const TFileCopyClass*, const UnicodeString& Path, bool) override {
    std::lock_guard<std::mutex> Lock(Mutex);
    WorkingFiles.push_back(Path);
  }
  void FileCopyingProgress(int64_t Position, int64_t Total) override {
    std::lock_guard<std::mutex> Lock(Mutex);
    FileProgress.emplace_back(Position, Total);
  }
  void CopyingFile(const UnicodeString&, const UnicodeString&) override { ++FilesStarted; }
  void MovingFile(const UnicodeString&) override { ++FilesStarted; }
  void FileProgressStart(bool, int64_t, int64_t, bool) override {}
  void RetryingFile(const UnicodeString&, TFileCopyClass*) override { ++Retries; }
  // Called from the copying thread for every block moved; a test may hold
  // the copy there.
  std::function<void(int64_t Bytes)> OnMeter;
  bool MeterBytes(int64_t Bytes, int64_t, int64_t, int64_t) override {
    if (OnMeter) OnMeter(Bytes);
    return false;
  }
  void ActionLogLine(const UnicodeString& Line) override {
    std::lock_guard<std::mutex> Lock(Mutex);
    ActionLines.push_back(Line);
  }
  bool AskAborting(bool, bool) override { return Aborted; }
  bool RunAborted() const override { return Aborted; }
  bool RunFailed() const override { return Failed; }
  void NotifyRunAborting() override { AbortNotified = true; }
  void MarkRunAborted() override { Aborted = true; }
  void MarkRunFailed() override { Failed = true; }
  bool AbortAfterError() const override { return AbortAfter; }
  void SetAbortAfterError(bool Abort) override { AbortAfter = Abort; }
  int32_t WritingErrors() const override { return Errors; }
  void AddWritingErrors(int32_t Delta) override { Errors += Delta; }
  void NoteDestVolumeChanged() override {}
  void ErrorSound() override {}
  void NetworkErrorHappened(int64_t) override {}
  void FileFailed() override { ++Failures; }
  void UseAutoResume() override {}
  bool ProblemDecided(TProblemKinds, bool&) const override { return false; }
  int32_t HandleProblem(TProblemKinds, const UnicodeString&, const UnicodeString&, bool, int64_t,
                        int64_t, TFileTime, TFileTime) override {
    ++ProblemsAsked;
    if (GetCurrentThreadId() != MainThread) ProblemAskedInCopyThread = true;
    return ProblemAnswer;
  }
  // The default answer unless the test answers itself.
  bool Decide(const UnicodeString& Question, bool Default, bool, int32_t) override {
    {
      std::lock_guard<std::mutex> Lock(Mutex);
      Questions.push_back(Question);
    }
    return Answer ? Answer(Question, Default) : Default;
  }
  void WarnUser(const UnicodeString&) override {}
  void ShowProcessingFile(const UnicodeString& Text, TFileCopyClass*) override {
    std::lock_guard<std::mutex> Lock(Mutex);
    StatusLines.push_back(Text);
  }
  UnicodeString PlainVersionName(const UnicodeString& Name) override {
    return RemovePartSuffix(Name);
  }
  bool SideFileExists(const UnicodeString& Path, bool) const override {
    return FileExistsLong(Path);
  }
  bool MakePathExist(const UnicodeString& Path, int32_t& Counter, bool, bool) override {
    if (DirectoryExistsLong(Path)) return true;
    if (mkdir(Native(Path).c_str(), 0755) != 0) return false;
    ++Counter;
    return true;
  }
  tQVFolderTraverse* NewSideTraverser(bool) override { return nullptr; }
  bool KeepOldVersion(const UnicodeString&, const UnicodeString&, bool, TFileListEntry*, TFileTime,
                      UnicodeString&) override {
    return true;
  }
  bool RecycleReplaced(const UnicodeString&) override { return true; }
  bool NoteNewFile(dev_t, const UnicodeString&) override {
    ++NewFiles;
    return true;
  }
  void RedecideEntry(TFileListEntry*, bool) override {}
  void OneFileLessToCopy(bool) override {}
  UnicodeString EncryptedPath(const UnicodeString&, const UnicodeString& SubPath, bool,
                              TFileListEntry*) override {
    return SubPath;
  }
  bool TakeOwnershipOf(const UnicodeString&, bool) override { return false; }
  int64_t DeleteSourceFile(const UnicodeString& Path, const UnicodeString&, int32_t*, int32_t*,
                           int32_t*, bool, TFileTime, bool, int32_t, tQVFolderTraverse*,
                           TFileListEntry*) override {
    return unlink(Native(Path).c_str()) == 0 ? 0 : ERROR_ACCESS_DENIED;
  }
  int64_t DeleteVersionFile(const UnicodeString& Path, TFileTime, tQVFolderTraverse*,
                            TFileListEntry*) override {
    std::lock_guard<std::mutex> Lock(Mutex);
    DeletedVersions.push_back(Path);
    return unlink(Native(Path).c_str()) == 0 ? 0 : int64_t(WinErrorFromErrno(errno));
  }
  bool HasStateDatabase() const override { return Db != nullptr; }
  tSyncDatabase* StateDatabase() override { return Db; }
  void AddPartialUpdateBytes(bool Written, bool, int64_t Count) override {
    (Written ? BytesWritten : BytesSkipped) += Count;
  }
  tSyncDatabase* Db = nullptr;
  std::atomic<int64_t> BytesWritten{0}, BytesSkipped{0};
  int64_t CopyBufSize(const TFileCopyClass*) override { return 65536; }
  void NoteZipPackageError() override { ZipError = true; }
  bool ZipPackageErrorOccurred() const override { return ZipError; }
  bool ZipDestinationFileIsOurs() const override { return ZipOurs; }
  void NoteZipDestinationFileOurs() override { ZipOurs = true; }
  std::atomic<bool> ZipError{false}, ZipOurs{false};
  void EnterCopyThread() override {}
  void RowActions(TFileCopyClass&, int64_t& Result) override { Result = 0; }
  void CopierAvailable() override {}
  void WaitForCopier(uint32_t Ms) override { usleep(Ms * 1000); }

private:
  std::mutex Mutex;
};

inline int64_t SizeOf(const std::string& Path) {
  struct stat St {};
  return stat(Path.c_str(), &St) == 0 ? int64_t(St.st_size) : -1;
}

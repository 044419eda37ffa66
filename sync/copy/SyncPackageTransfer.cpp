// The transfer of finished zip packages: in the background to a local or
// network folder, through the side's traverser to a remote one.
#include "SyncFileCopyLog.h"
#include "SyncPackageTransfer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "BasicsPaths.h"
#include "Beneath.h"
#include "QVAnsiStringUtils.h"
#include "QVFolderTraverse.h"
#include "QVGlobal.h"
#include "QVUtilsFiles.h"
#include "QVUtilsMask.h"
#include "SyncExternalTool.h"
#include "SyncFileStuffTexts.h"
#include "SyncFileStuffUrls.h"
#include "SyncMangling.h"
#include "SyncTravLogBuffer.h"
#include "SysUtilsW.h"
#include "WinErrors.h"
#include "WorkFileMark.h"

namespace {

constexpr int32_t TransferNotCompleted = 217;
constexpr size_t BlockSize = 65512;

bool EndsWithZip(const UnicodeString& S) {
  return S.size() > 4 && UpperCase(S.substr(S.size() - 4)) == u".ZIP";
}

// The name of volume V; names that are not zip names stay as they are.
UnicodeString VolumeName(const UnicodeString& Name, int32_t V) {
  try {
    return ZipVolumeFileName(Name, V);
  } catch (const Exception&) {
    return Name;
  }
}

struct TFd {
  int Fd = -1;
  ~TFd() {
    if (Fd >= 0) ::close(Fd);
  }
};

} // namespace

TdmPackageTransfer::TdmPackageTransfer() : FLog(std::make_unique<TTravLogBuffer>()) {}

TdmPackageTransfer::~TdmPackageTransfer() {
  if (FThread.joinable()) FThread.join();
}

void TdmPackageTransfer::Pause() {
  std::this_thread::sleep_for(std::chrono::milliseconds(RetryPauseMs));
}

bool TdmPackageTransfer::StartPackageTransfer(const UnicodeString& Source,
                                              const UnicodeString& Dest, int32_t NumSplits) {
  WaitUntilThreadFinished();
  CopiedSize = 0;
  ReturnValue = 0;
  FTPPackErrorMsg.clear();
  SourceFileKept.clear();
  UnicodeString ThreadDest = Dest;
  if (LastDesiredDest.empty() || LastDesiredDest != Dest) {
    DupCounter = 0;
  } else {
    // The same name again: "X.zip", "X-2.zip", "X-3.zip", ...
    ++DupCounter;
    const size_t At = ThreadDest.size() >= 4 ? ThreadDest.size() - 4 : 0;
    ThreadDest.insert(At, u"-" + IntToStr(int64_t(DupCounter) + 1));
  }
  DestPackagesList.push_back(Dest);
  LastDesiredDest = Dest;
  LastDest = ThreadDest;
  if (!DestLocal) {
    if (!DestTrav) {
      FTPPackErrorMsg = StripLoginFromPath(Dest, false) + u": no connection to the destination";
      ReturnValue = 99;
      SourceFileKept = Source;
      return false;
    }
    ReturnValue = Execute(Source, ThreadDest, NumSplits, false);
    return ReturnValue == 0;
  }
  FThreadResult = TransferNotCompleted;
  FThread = std::thread([this, Source, ThreadDest, NumSplits] {
    FThreadResult = Execute(Source, ThreadDest, NumSplits, true);
  });
  return ReturnValue == 0;
}

void TdmPackageTransfer::WaitUntilThreadFinished() {
  if (!FThread.joinable()) return;
  FThread.join();
  if (FThreadResult != 0) ReturnValue = FThreadResult;
  if (FLog) FLog->FlushTo(ThreadRunLogOpen() ? &ThreadRunLog() : nullptr);
}

int32_t TdmPackageTransfer::CountZIPPackagesStillExist(
    const std::function<bool(const UnicodeString&)>& Exists) {
  if (!Exists) return 0;
  int32_t Count = 0;
  for (auto It = DestPackagesList.begin(); It != DestPackagesList.end();) {
    if (Exists(*It)) {
      ++Count;
      ++It;
    } else {
      It = DestPackagesList.erase(It);
    }
  }
  return Count;
}

int32_t TdmPackageTransfer::Execute(UnicodeString Source, UnicodeString Dest, int32_t NumSplits,
                                    bool OwnThread) {
  int32_t Result = TransferNotCompleted;
  // The thread's log lines wait in the buffer until the caller collects
  // the transfer; the caller's thread writes to its own log.
  const bool Attached = OwnThread && FLog && FLog->Valid();
  if (Attached) ThreadRunLogOpen() = FLog->Attach(ThreadRunLog());
  const UnicodeString Source0 = Source, Dest0 = Dest;
  try {
    for (int32_t V = NumSplits; V >= 0; --V) {
      Source = EndsWithZip(Source0) ? VolumeName(Source0, V) : Source0;
      Dest = EndsWithZip(Dest0) ? VolumeName(Dest0, V) : Dest0;
      Log(u"Kopiere " + Source + u" " + u"nach " + PathForDisplay(Dest));
      const int32_t ByTool = ExternalTool.empty() ? -1 : ToolPackageCopy(Source, Dest);
      if (ByTool >= 0) Result = ByTool;
      for (int32_t Try = 1; Try <= 10 && ByTool < 0; ++Try) {
        if (!DestLocal) {
          // The side's traverser has its own retries.
          Result = RemotePackageUpload(Source, Dest);
          break;
        }
        Result = LocalPackageCopy(Source, Dest);
        if (Result == 0 || IsAborting()) break;
        // A name that is taken, or a folder that is missing or became a
        // link, stays so: no use trying again.
        if (Result == int32_t(ERROR_ALREADY_EXISTS) || Result == 2 ||
            Result == int32_t(ERROR_PATH_NOT_FOUND) || Result == int32_t(ERROR_DIRECTORY) ||
            Result == int32_t(ERROR_CANT_RESOLVE_FILENAME))
          break;
        Log(u"Copy failed, retrying");
        Pause();
      }
      SourceFileKept = Source;
      // What went wrong, for the run's report of the failed transfer.
      if (Result != 0 && FTPPackErrorMsg.empty())
        FTPPackErrorMsg =
            ErrorMessageText(uint64_t(uint32_t(Result))) + u": " + PathForDisplay(Dest);
      if (IsAborting()) {
        if (V != 0 && Result == 0) Result = TransferNotCompleted;
        if (Result == 0) {
          DeleteFileLong(Source);
          SourceFileKept.clear();
        }
        break;
      }
      if (Result != 0) break;
      DeleteFileLong(Source);
      SourceFileKept.clear();
    }
  } catch (const std::exception& E) {
    Log(u"Exception in package transfer: " + UnicodeString(FromNative(E.what())));
    if (SourceFileKept.empty()) SourceFileKept = Source;
  }
  if (Attached) {
    ThreadRunLog().CloseFile();
    ThreadRunLog().AssignDevice(nullptr, 0);
    ThreadRunLogOpen() = false;
  }
  return Result;
}

int32_t TdmPackageTransfer::RemotePackageUpload(const UnicodeString& Source,
                                                const UnicodeString& Dest) {
  TFd In;
  In.Fd = BeneathOpen(Native(Source), O_RDONLY | O_CLOEXEC);
  if (In.Fd < 0) return int32_t(WinErrorFromErrno(errno));
  struct stat St {};
  if (::fstat(In.Fd, &St) != 0) return int32_t(WinErrorFromErrno(errno));
  TFileTime Written = 0;
  GetFileSizeTimeName(Source, &Written);
  try {
    int32_t Made = 0;
    DestTrav->SetInOutRes(0);
    if (!DestTrav->MakeSurePathExists(ExtractFilePathAny(Dest), Made, false, false))
      throw Exception(u"Cannot create the folder of " + StripLoginFromPath(Dest, false));
    TQVTransferOptions O;
    O.ExpectedSize = int64_t(St.st_size);
    O.CanOverwrite = true;
    // The side writes a work file that takes the name only when complete:
    // a package never stands half-written under its name.
    O.AutoResume = false;
    O.TargetTime = O.TargetCreationTime = Written;
    int64_t Paced = 0;
    O.Progress = [this, &Paced](int64_t Done) {
      if (Pace && Done > Paced) {
        Pace(Done - Paced);
        Paced = Done;
      }
      return !IsAborting();
    };
    THandleStream Data(In.Fd);
    DestTrav->QVPut(Data, Dest, O);
  } catch (const std::exception& E) {
    const auto* QE = dynamic_cast<const Exception*>(&E);
    const UnicodeString Msg = QE ? QE->Message() : UnicodeString(FromNative(E.what()));
    FTPPackErrorMsg = StripLoginFromPath(Dest, false) + u": " + Msg;
    Log(u"Upload of the ZIP package failed: " + FTPPackErrorMsg);
    return IsAborting() ? TransferNotCompleted : 99;
  }
  Log(u"Copy complete: " + PathForDisplay(Dest));
  CopiedSize += int64_t(St.st_size);
  return 0;
}

int32_t TdmPackageTransfer::ToolPackageCopy(const UnicodeString& Source,
                                            const UnicodeString& Dest) {
  TExternalToolManager M(ExternalTool);
  const int64_t Size = GetFileSizeTimeName(Source);
  TExternalToolManager::TCopy C;
  C.From = Source;
  C.To = Dest;
  C.L2R = true;
  C.FromBase = ExtractFilePathAny(Source);
  C.ToBase = ToolToBase;
  for (int K = 0; K < 6; ++K)
    C.Vars[K] = ToolVars[K];
  C.Aborting = [this] { return IsAborting(); };
  C.Log = [](const UnicodeString& L) { Log(L); };
  const bool Local = DestLocal;
  tQVFolderTraverse* Trav = DestTrav;
  C.DestSize = [Local, Trav](const UnicodeString& P) -> int64_t {
    if (Local) return GetFileSizeTimeName(P);
    return Trav ? Trav->FileSize(P, false, 2) : -1;
  };
  C.RenameAtDest = [Local, Trav](const UnicodeString& From, const UnicodeString& To) {
    if (Local) return MoveFileLong(From, To);
    return Trav && Trav->RenameFile(From, To) == rrOK;
  };
  // A package goes at once: nothing else of the run waits in its batch.
  C.ForceCopyNow = true;
  C.Size = Size;
  int64_t R = 1;
  try {
    bool OthersFailed = false;
    R = M.CopyFile(C, OthersFailed);
  } catch (const std::exception& E) {
    Log(u"The external copying tool failed: " + UnicodeString(FromNative(E.what())));
  }
  if (R == 0) {
    if (Size > 0) CopiedSize += Size;
    return 0;
  }
  const UnicodeString Failed = u"The external copying tool " + UTF8DecodeLenient(ExternalTool) +
                               u" failed (" + IntToStr(R) + u")";
  if (M.FallBack()) {
    Log(Failed + u", the ZIP package is copied without it: " + PathForDisplay(Dest));
    return -1;
  }
  FTPPackErrorMsg = Failed + u": " + PathForDisplay(Dest);
  Log(FTPPackErrorMsg);
  return R > 0 && R <= INT32_MAX ? int32_t(R) : 1;
}

int32_t TdmPackageTransfer::MoveLocalPackageFile(const UnicodeString& Source,
                                                 const UnicodeString& Dest) {
  const int32_t R = LocalPackageCopy(Source, Dest);
  if (R == 0 && !DeleteFileLong(Source)) return int32_t(GetLastError());
  return R;
}

int32_t TdmPackageTransfer::LocalPackageCopy(const UnicodeString& Source,
                                             const UnicodeString& Dest) {
  TFd In;
  for (int32_t Try = 0; Try < 102; ++Try) {
    In.Fd = BeneathOpen(Native(Source), O_RDONLY | O_CLOEXEC);
    if (In.Fd >= 0) break;
    if (errno == ENOENT || errno == ENOTDIR) return int32_t(WinErrorFromErrno(errno));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (In.Fd < 0) return int32_t(WinErrorFromErrno(errno));
  struct stat St {};
  if (::fstat(In.Fd, &St) != 0) return int32_t(WinErrorFromErrno(errno));
  const int64_t Size = St.st_size;
  TFileTime Written = 0;
  GetFileSizeTimeName(Source, &Written);
  const UnicodeString Temp = AutoResume && Written != 0
                                 ? MangledSuffixText(Dest, Size, TMangleFileTime(Written))
                                 : Dest + u".$$$";
  const std::string NTemp = Native(Temp);
  TFd Out;
  // In its folder reached from the destination's base. A temporary file
  // left by an earlier try goes first: an existing name is never written
  // through (it may be someone's hard link). The copy is no more open to
  // others than the package (closed to them: it may hold private files).
  // A file of that name without the program's mark is a user's: it stays,
  // and the transfer fails on the taken name.
  if (IsMarkedWorkFilePath(NTemp)) BeneathUnlink(NTemp);
  Out.Fd =
      BeneathOpen(NTemp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, St.st_mode & 0666);
  if (Out.Fd < 0) {
    const int E = errno;
    if (E == EEXIST) Log(u"A file that is not the program's holds the temporary name: " + Temp);
    LogRefusedLinkFolder();
    return int32_t(WinErrorFromErrno(E));
  }
  (void)MarkWorkFile(Out.Fd);
  // Held until the copy has its name: a later run takes only an unlocked
  // one for the leftover of a killed run.
  (void)::flock(Out.Fd, LOCK_EX | LOCK_NB);
  std::vector<char> Buf(BlockSize);
  int64_t Copied = 0;
  auto LastNote = std::chrono::steady_clock::now() - std::chrono::seconds(5);
  while (Copied < Size) {
    const ssize_t Got = ::read(In.Fd, Buf.data(), Buf.size());
    if (Got < 0) return 100; // the temporary file stays as it is
    if (Got == 0) break;
    ssize_t Put = 0;
    int LastIO = 0;
    while (Put < Got) {
      const ssize_t W = ::write(Out.Fd, Buf.data() + Put, size_t(Got - Put));
      if (W <= 0) {
        LastIO = W < 0 ? int(WinErrorFromErrno(errno)) : 0;
        break;
      }
      Put += W;
    }
    if (Put < Got || IsAborting()) {
      ::close(Out.Fd);
      Out.Fd = -1;
      if (!AutoResume) BeneathUnlink(NTemp);
      return LastIO != 0 ? LastIO : 101;
    }
    Copied += Got;
    const auto Now = std::chrono::steady_clock::now();
    if (Now - LastNote >= std::chrono::seconds(10)) {
      LastNote = Now;
      Log((ProfileName.empty() ? UnicodeString() : u"[" + ProfileName + u"]: ") +
          u"Zip Package Transfer: " + IntToStr(Size > 0 ? Copied * 100 / Size : 100) + u"%");
    }
  }
  if (Copied != Size) {
    ::close(Out.Fd);
    Out.Fd = -1;
    if (!AutoResume) BeneathUnlink(NTemp);
    return 100; // the package shrank while it was read
  }
  // On disk before it takes its name: the local package goes next.
  if (::fsync(Out.Fd) != 0) {
    const int32_t E = int32_t(WinErrorFromErrno(errno));
    Log(u"closing temp file error " + IntToStr(int64_t(E)) + u" -> FAILING");
    return E != 0 ? E : 5;
  }
  SetFileTimesLong(Temp, Written, Written, Written, true);
  // The package under its name carries no mark.
  UnmarkWorkFile(Out.Fd);
  int32_t E = 0;
  for (int32_t Try = 1; Try <= 1000; ++Try) {
    if (MoveFileLong(Temp, Dest)) {
      E = 0;
      break;
    }
    E = int32_t(GetLastError());
    // A taken name, or a folder on the way that became a link, stays so.
    const bool Last = Try == 1000 || E == int32_t(ERROR_ALREADY_EXISTS) ||
                      E == int32_t(ERROR_CANT_RESOLVE_FILENAME) || IsAborting();
    Log(u"renaming temp file error " + IntToStr(int64_t(E)) +
        (Last ? u" -> FAILING" : u" -> retrying"));
    if (Last) break;
    Pause();
  }
  if (E != 0) {
    if (!AutoResume)
      BeneathUnlink(NTemp);
    else
      (void)MarkWorkFile(Out.Fd);
    return E;
  }
  const int Closing = Out.Fd;
  Out.Fd = -1;
  if (::close(Closing) != 0) {
    E = int32_t(WinErrorFromErrno(errno));
    Log(u"closing temp file error " + IntToStr(int64_t(E)) + u" -> FAILING");
    BeneathUnlink(Native(Dest));
    return E != 0 ? E : 5;
  }
  Log(u"Copy complete, renamed temp file to " + PathForDisplay(Dest));
  CopiedSize += Size;
  return 0;
}

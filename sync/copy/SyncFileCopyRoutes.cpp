// Two routes of the central routine. A remote source that is zipped (into
// an archive of its own or into a zip package) comes into a temporary file
// of the program's own first: the zip is made from there, and the copy
// goes on as one from a local file; the copier's clean-up removes the file,
// whatever the outcome. A file for the external copying tool is handed to
// it; when it fails, the tool's definition says whether the copier copies
// the file itself.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>

#include "BasicsPaths.h"
#include "Classes.h"
#include "QVCheckpoints.h"
#include "QVFolderTraverse.h"
#include "QVUtilsConfig.h"
#include "QVUtilsFiles.h"
#include "QVUtilsMask.h"
#include "SyncFileCopy.h"
#include "SyncFileCopyLog.h"
#include "SyncFileCopyZipWork.h"
#include "SyncFileStuffTexts.h"
#include "SyncFileStuffUrls.h"
#include "SysUtilsW.h"
#include "WinErrors.h"

namespace {

// A new file in the process's zip work folder, made exclusively and closed
// to others (the file may be anyone's); what a killed run left there goes
// with its folder in a later run.
UnicodeString NewDownloadFile() {
  static std::atomic<uint32_t> Counter{0};
  const UnicodeString Folder = ZipWorkFolder();
  for (int N = 1; N <= 1000; ++N) {
    const UnicodeString Name = Folder + u"/QVTEMP" + UIntToStr(GetCurrentThreadId()) + u"-" +
                               UIntToStr(++Counter) + u".$$$";
    const int Fd =
        ::open(Native(Name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (Fd >= 0) {
      ::close(Fd);
      return Name;
    }
    if (errno != EEXIST) break;
  }
  throw Exception(u"No temporary file can be made in " + Folder + u": " +
                  UTF8DecodeLenient(std::strerror(errno)));
}

} // namespace

bool TFileCopyClass::DownloadSourceFirst(bool ForPackage, int64_t& Result) {
  Checkpoint("DownloadSourceFirst");
  if (!SourceTraverser) {
    OurLastErrorMsg = u"No connection to the side of " + PathForDisplay(Source);
    Log(OurLastErrorMsg);
    Result = ResultTransferError;
    ErrorWas = ewSource;
    return false;
  }
  try {
    RemoveStaleZipWorkFoldersOnce(Cfg->ProfileName + u"|" + IntToStr(int64_t(Cfg->RunID)) + u"|" +
                                      IntToStr(int64_t(Cfg->ProfileMainThreadId)),
                                  [](const UnicodeString& L) { Log(L); });
    if (!ForPackage) {
      int32_t Made = 0;
      Sink->MakePathExist(DestPath, FolderCounter ? *FolderCounter : Made, WeAreCopyingL2R, false);
    }
    TempDownloadFile = NewDownloadFile();
    // A passing copy of our own: never continued by a later run.
    AutoResumeUsed = false;
    TFileTime RemoteTime = 0;
    TQVTransferOptions O = TransferOptions(false);
    O.AutoResume = false;
    O.SourceTime = &RemoteTime;
    Total = SrcSize > 0 ? SrcSize : 0;
    {
      TFileStream Out(TempDownloadFile, fmOpenReadWrite);
      SourceTraverser->QVGet(Source, Out, O);
      Total = Out.Size();
    }
    if (RemoteTime != 0 && !LockSourceDate) SrcDate = RemoteTime;
  } catch (const std::exception& E) {
    ErrorWas = ewSource;
    TransferFailed(E, Source, Result);
    if (Result != ResultCancelled) Result = ResultTransferError;
    // The source's address stays out of the message the row reports.
    const UnicodeString Shown = StripLoginFromPath(Source, false) + u": ";
    for (size_t At; (At = OurLastErrorMsg.find(Shown)) != UnicodeString::npos;)
      OurLastErrorMsg.erase(At, Shown.size());
    return false;
  }
  // The temporary file carries the source's times into the zip.
  Dst->Name = TempDownloadFile;
  SetDownloadedFileDate();
  Source = TempDownloadFile;
  Src->Name = Source;
  SetPosition(0);
  return true;
}

bool TFileCopyClass::ExternalToolRoute(int64_t& Result) {
  // Only whole files go to the tool: a row that sets a time stays the
  // copier's.
  if (Cfg->ExternalCopyingTool.empty() || isADS || OnlyStraightCopying ||
      (PFileRec && (PFileRec->ActionFlags & afTimestampOnly)))
    return false;
  if (Sink->ExternalCopyingStopped()) {
    // What the tool still holds never counts as copied by it.
    if (ExternalToolManager) {
      bool OtherFilesFailed = false;
      ExternalToolManager->TakeBackQueued(OtherFilesFailed);
      if (OtherFilesFailed)
        Sink->RepeatPassForExternalTool(ExternalToolManager->MaxFailures() < INT32_MAX);
    }
    ExternalToolManager.reset();
    return false;
  }
  // The file fails with what the tool's definition or queue refused.
  auto ToolRefused = [this, &Result](const Exception& E) {
    OurLastErrorMsg = E.Message();
    Log(OurLastErrorMsg);
    Result = ResultTransferError;
    ErrorWas = ewDestination;
    return true;
  };
  if (!ExternalToolManager) {
    try {
      if (IsBuiltInRsyncTool(Cfg->ExternalCopyingTool)) {
        TRsyncParameters P = Cfg->Rsync;
        P.UseSSH = Cfg->ExternalCopyingTool == "rsync_ssh_internal";
        ExternalToolManager =
            std::make_unique<TExternalToolManager>(Cfg->ExternalCopyingTool, RsyncDefinition(P));
      } else {
        ExternalToolManager = std::make_unique<TExternalToolManager>(Cfg->ExternalCopyingTool);
      }
    } catch (const Exception& E) {
      return ToolRefused(E);
    }
    const TExternalToolDefinition& D = ExternalToolManager->Definition();
    Log(u"External copying tool " + UTF8DecodeLenient(Cfg->ExternalCopyingTool) + u": attempts " +
        IntToStr(D.Attempts) + u", files per call " + IntToStr(D.FilesPerInvoke) +
        u", maximum failures " + IntToStr(int64_t(D.MaxFailures)) + u", fall-back " +
        (D.FallBack ? u"yes" : u"no") + u", verification " +
        IntToStr(int64_t(D.VerifyCopiedFiles)));
  }
  TExternalToolManager& M = *ExternalToolManager;
  if (!M.ShouldUseFor(OriginalSrcSize, WeAreCopyingL2R)) return false;
  Checkpoint("ExternalTool");
  if (Src) Src->Close();
  Dst->Name = Dest;
  Result = HandleDestinationFile(Dst, false, true, false);
  if (DontCopy) {
    Result = 0;
    return true;
  }
  if (Result != 0) return true;
  const bool LocalSource = !SrcIsFTP || !TempDownloadFile.empty();
  if (LocalSource && GetFileSizeTimeName(Source) < 0) {
    Result = GetLastError() != 0 ? int64_t(GetLastError()) : ResultSourceGone;
    Log(u"Skipping " + PathForDisplay(Source) + u": " + ErrText(Result));
    ErrorWas = ewSource;
    return true;
  }
  TExternalToolManager::TCopy C;
  C.From = Source;
  C.To = Dest;
  C.L2R = WeAreCopyingL2R;
  C.SourceIsTemporary = !TempFileToDelete.empty() && TempFileToDelete == Source;
  // A moved file's source goes once its copy counts, and a temporary
  // source may go with the copier's clean-up: neither is left waiting in
  // the queue.
  C.ForceCopyNow = WeMustUnzip || (Cfg->DecryptR2L && ThisFileEncryptionlevel > 0) ||
                   Cfg->MoveFilesMode != mmCopy || C.SourceIsTemporary || !TempDownloadFile.empty();
  C.Size = SrcSize;
  C.FromBase = WeAreCopyingL2R ? Cfg->ThisLeftPath : Cfg->ThisRightPath;
  C.ToBase = WeAreCopyingL2R ? Cfg->ThisRightPath : Cfg->ThisLeftPath;
  for (int K = 0; K < 6; ++K)
    C.Vars[K] = Cfg->ExternalToolVars[K];
  C.Aborting = [this] { return Sink->AskAborting(false, false); };
  C.Log = [](const UnicodeString& L) { Log(L); };
  const bool LocalDest = DestSideLocal();
  tQVFolderTraverse* Trav = DestTraverser;
  C.DestSize = [LocalDest, Trav](const UnicodeString& P) -> int64_t {
    if (LocalDest) return GetFileSizeTimeName(P);
    return Trav ? Trav->FileSize(P, false, 2) : -1;
  };
  if (!LocalDest && Trav)
    C.DestFolderSizes = [Trav](const UnicodeString& Folder,
                               std::map<UnicodeString, int64_t>& Sizes) {
      PDirType F = nullptr;
      int64_t R = Trav->FindFirst(Folder + u"*", faAnyFile, F, {.ForceFreshRead = true});
      if (R == ERROR_NO_MORE_FILES) return true;
      if (R != 0) return false;
      while (R == 0) {
        if (!(F->Attr & FILE_ATTRIBUTE_DIRECTORY)) {
          Sizes[F->Name] = F->Size;
          if (!F->ListedName.empty()) Sizes[F->ListedName.str()] = F->Size;
        }
        R = Trav->FindNext(F);
      }
      Trav->FindClose(F);
      // A listing cut short is no answer for the files it did not reach.
      return R == ERROR_NO_MORE_FILES;
    };
  if (LocalSource)
    C.SourceSize = [](const UnicodeString& P) -> int64_t { return GetFileSizeTimeName(P); };
  C.RenameAtDest = [LocalDest, Trav](const UnicodeString& From, const UnicodeString& To) {
    if (LocalDest) return MoveFileLong(From, To);
    return Trav && Trav->RenameFile(From, To) == rrOK;
  };
  TCopySink* const S = Sink;
  TFileListEntry* const Rec = PFileRec;
  const bool L2R = WeAreCopyingL2R;
  C.Entry = Rec;
  C.Confirmed = [S, Rec] { S->ExternalCopyConfirmed(Rec); };
  const UnicodeString Src = Source;
  C.TakenBack = [S, Rec, L2R, Src](int64_t Code) { S->ExternalCopyTakenBack(Rec, L2R, Src, Code); };
  const int32_t MaxFailures = M.MaxFailures();
  C.Failed = [S, MaxFailures] {
    const int32_t Failures = S->NoteExternalToolFailure();
    if (Failures > MaxFailures && !S->ExternalCopyingStopped()) {
      S->StopExternalCopying();
      Log(u"Disabling the external copying tool due to " + IntToStr(int64_t(Failures)) +
          u" errors (the configured maximum is " + IntToStr(int64_t(MaxFailures)) + u".");
    }
  };
  bool OtherFilesFailed = false;
  try {
    Result = M.CopyFile(C, OtherFilesFailed);
    ExternalCopyQueued = Result == 0 && M.LastWasQueued();
  } catch (const Exception& E) {
    return ToolRefused(E);
  }
  if (OtherFilesFailed) {
    Sink->RepeatPassForExternalTool(M.MaxFailures() < INT32_MAX);
    Log(u"Need to repeat this copying pass due to errors with the external copying tool.");
  }
  if (Result == 0) {
    // The tool took the temporary source over.
    if (TempFileToDelete == Source) TempFileToDelete.clear();
    TheActualFileNameAtDest = Dest;
    return true;
  }
  const UnicodeString Failed = u"The external copying tool " + UTF8DecodeLenient(M.ToolName()) +
                               u" failed (" + IntToStr(Result) + u")";
  if (!M.FallBack()) {
    OurLastErrorMsg = Failed + u": " + PathForDisplay(Source);
    Log(OurLastErrorMsg);
    ErrorWas = ewDestination;
    return true;
  }
  Log(Failed + u", the file is copied without it: " + PathForDisplay(Source));
  Result = 0;
  Dst->Name = TempDestFile.empty() ? Dest : TempDestFile;
  return false;
}

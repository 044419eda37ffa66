// A remote source that is zipped (into an archive of its own or into a zip
// package) comes into a temporary file of the program's own first: the zip
// is made from there, and the copy goes on as one from a local file. The
// copier's clean-up removes the file, whatever the outcome.
#include <exception>

#include "BasicsPaths.h"
#include "Classes.h"
#include "QVCheckpoints.h"
#include "QVFolderTraverse.h"
#include "QVUtilsConfig.h"
#include "QVUtilsFiles.h"
#include "SyncFileCopy.h"
#include "SyncFileCopyLog.h"
#include "SyncFileStuffTexts.h"
#include "SyncFileStuffUrls.h"
#include "SysUtilsW.h"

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
    if (!ForPackage) {
      int32_t Made = 0;
      Sink->MakePathExist(DestPath, FolderCounter ? *FolderCounter : Made, WeAreCopyingL2R, false);
    }
    // Made private and exclusively (0600): the file may be anyone's.
    TempDownloadFile = MakeTempFileName(true, u".$$$");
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

// A side that keeps no streams gets the Macintosh streams of a file beside
// it as an AppleDouble companion; the way home puts them back into the
// file's streams. The companion goes through a child copier, so that it
// travels as every copy does (working names, traversers, retries).
#include <exception>

#include "BasicsPaths.h"
#include "QVAltStreams.h"
#include "QVGlobal.h"
#include "QVUtilsConfig.h"
#include "QVUtilsPaths.h"
#include "SyncFileCopy.h"

void TFileCopyClass::CopyAppleDoubleCompanion() {
  UnicodeString Temp;
  try {
    Temp = MakeTempFileName(true, u".$$$");
  } catch (const std::exception&) {
    return; // no companion without a place to build it
  }
  const UnicodeString SavedMsg = OurLastErrorMsg;
  const int64_t SavedNumber = OurLastErrorNumber;
  bool& LogOn = ThreadRunLogOpen();
  const bool SavedLog = LogOn;
  struct TRestore {
    TFileCopyClass& C;
    const UnicodeString &Temp, &Msg;
    const int64_t Number;
    bool &LogOn, Log;
    ~TRestore() {
      DeleteFileLong(Temp);
      C.OurLastErrorMsg = Msg;
      C.OurLastErrorNumber = Number;
      LogOn = Log;
    }
  } Restore{*this, Temp, SavedMsg, SavedNumber, LogOn, SavedLog};

  const UnicodeString Companion = Cfg->AppleDoublePrefix + TheName;
  TFileCopyClass Child(*Cfg, Sink);
  Child.NewFileObject = NewFileObject;
  if (WeAreCopyingL2R) {
    if (!MakeAppleDoubleFile(ActualTruePhysicalSourceFileName, Temp)) return;
    const UnicodeString To = CleanPathDelims(DestPath + u"/" + Companion);
    LogOn = false;
    (void)Child.FileCopy(
        DirectionStr, JustTheDirectionStr, true, Companion, LeftSubPath, RightSubPath, Temp, To,
        DestPath, ExtractFilePathAny(Temp), DestBasePath, Caution, FolderCounter, RenameCounter,
        SourceDeleteCounter, -1, -1, -1, SrcDate, DestDate, QVFlags, TheMoreFlags, AsCopy, PFileRec,
        SourceTraverser, DestTraverser, FileExistsLong(To), SrcIsCDROM, true, cmNot, true);
  } else {
    const UnicodeString From =
        CleanPathDelims(SourceBasePath + u"/" + RightSubPath + u"/" + Companion);
    // The child writes the companion as a new file.
    DeleteFileLong(Temp);
    LogOn = false;
    const int64_t R = Child.FileCopy(
        DirectionStr, JustTheDirectionStr, false, ExtractFileNameAny(Temp), LeftSubPath,
        RightSubPath, From, Temp, ExtractFilePathAny(Temp), SourceBasePath,
        ExtractFilePathAny(Temp), Caution, FolderCounter, RenameCounter, SourceDeleteCounter, -1,
        -1, -1, SrcDate, 0, QVFlags, TheMoreFlags, AsCopy, PFileRec, SourceTraverser, nullptr,
        false, SrcIsCDROM, true, cmNot, true);
    if (R == 0) {
      LogOn = SavedLog;
      RestoreStreamsFromAppleDouble(Temp, Dest);
    }
  }
  Child.DisconnectPrivateTraversers();
  Child.FreePrivateTraversers();
}

// FileMove: renames and moves of one file on one side, with its companions.
#include "BasicsPaths.h"
#include "QVAnsiStringUtils.h"
#include "QVFolderTraverse.h"
#include "QVGlobal.h"
#include "QVUtils.h"
#include "QVUtilsConfig.h"
#include "SyncFileStuffTexts.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfileRunClass.h"
#include "SyncProfileRunFileActions.h"
#include "SyncResults.h"
#include "QVCheckpoints.h"
#include "SyncProfileSettingsDefaults.h"
#include "SysUtilsW.h"
#include "WinErrors.h"

int32_t tSyncProfileRun::FileMove(const UnicodeString& DirectionStr, const UnicodeString& Name,
                                  UnicodeString FromName, UnicodeString ToName,
                                  const UnicodeString& FromFolder, const UnicodeString& ToFolder,
                                  const UnicodeString& OldPhysicalFilename,
                                  const UnicodeString& NewPhysicalFilename, int32_t& FoldersCreated,
                                  tQVFolderTraverse* Traverser, TFileTime FileTimestamp,
                                  bool isRight, int32_t GotSplitZipParts, bool inADSRecursion,
                                  bool inZIPRecursion) {
  CheckpointAnsi("FILM");
  int64_t Result = 5;
  // The stored names are single levels of their folders; anything else
  // would move the file somewhere its folder does not say.
  if (!IsSafeSingleName(OldPhysicalFilename) || !IsSafeSingleName(NewPhysicalFilename)) {
    ThreadLogLine(u"Move refused (not a single name in its folder): " + OldPhysicalFilename +
                  u" -> " + NewPhysicalFilename);
    return static_cast<int32_t>(ERROR_INVALID_NAME);
  }
  bool ok = true;
  FromName = ProcessDestPath(FromName, ok, isRight, false);
  ToName = ProcessDestPath(ToName, ok, isRight, false);
  NotifyMovingFile(Name);
  NotifyFromToDirectories(FromName, ToName);
  const bool IsRename = OldPhysicalFilename != NewPhysicalFilename;
  TMonitorIgnore Ignore(*this, u"R3", u"R4", 10);
  if (IsRename) {
    Ignore.Add(4, FromName, isRight);
  } else {
    Ignore.Add(2, FromName, isRight);
    Ignore.Add(1, ToName, isRight);
  }

  if (Traverser && !Traverser->Capabilities().Local) {
    tQVFolderTraverse* U = GetUnderlyingInternetTraverser(Traverser);
    try {
      if (!U) throw ERunException(u"No Internet traverser");
      int32_t Made = 0;
      U->MakeSurePathExists(ToFolder, Made, false, true);
      FoldersCreated += Made;
      if (U->RenameFile(FromName, ToName) != rrOK) {
        UnicodeString Msg;
        if (TInternetTraverserMark* M = AsInternetTraverser(U)) Msg = M->GetLastFTPError();
        throw ERunException(Msg.empty() ? u"Rename failed" : Msg);
      }
      U->SetTimestampFromUTC(ToName, FileTimestamp, FileTimestamp);
      Result = 0;
    } catch (const Exception& E) {
      Result = DoEnquireAborting(false, true) ? 217 : 99;
      UnicodeString Msg = E.Message() + u" of type " + E.ClassName();
      Msg = ReplaceAll(Msg, UrlPathPart(FromName) + u": ", UnicodeString());
      Msg = ReplaceAll(ReplaceAll(Msg, u"\r", UnicodeString()), u"\n", UnicodeString());
      LastErrorMsg = Msg;
      CheckpointAnsi("FILMX1");
      CheckpointAnsi("FILMX2");
      return static_cast<int32_t>(Result);
    }
  } else {
    uint32_t Status = 0;
    SetLastError(0);
    if (RenameFileRetryWritable(FromName, ToName, false, Status)) {
      Result = 0;
    } else {
      Result = GetLastError();
      if (SyncFileExists(ToName, !isRight)) {
        if (Result == 0) Result = ERROR_ALREADY_EXISTS;
      } else if (SyncFileExists(FromName, !isRight)) {
        int32_t Made = 0;
        if (!SyncMakeSurePathExists(ToFolder, Made, isRight, true)) {
          if (Result == 0) Result = ERROR_PATH_NOT_FOUND;
        } else {
          FoldersCreated += Made;
          SetLastError(0);
          if (RenameFileRetryWritable(FromName, ToName, false, Status)) {
            Result = 0;
          } else {
            Result = GetLastError();
            if (Result == 0) Result = ERROR_ACCESS_DENIED;
          }
        }
      } else if (Result == 0) {
        Result = ERROR_FILE_NOT_FOUND;
      }
    }
  }

  // The log line.
  const UnicodeString Word = IsRename ? u"UMBENENNUNG" : u"VERSCHIEBE";
  const UnicodeString Blanks = IsRename ? u"       " : u"      ";
  const UnicodeString Target = IsRename ? NewPhysicalFilename : PathForDisplay(ToFolder);
  if ((ThreadRunLogOpen() && Result != 0) || !ProgramSettings.FAbbreviatedLogs)
    ThreadLogLine(Word + u" " + PathForDisplay(FromName) + u"\n" + Blanks + u"nach " + Target +
                  FileActionEnding(Result));
  if (SendActionsLog && ActionsLog) {
    ActionsLog->Add(Word + u" " + PathForDisplay(FromName));
    ActionsLog->Add(Blanks + u"nach " + Target);
  }
  CheckpointAnsi("FILME");

  const UnicodeString SavedMsg = LastErrorMsg;
  if (Result == 0 && !inADSRecursion && isRight && SplitResourceForks) {
    int32_t c = FoldersCreated;
    FileMove(DirectionStr, AppleDoublePrefix + Name,
             CleanPathDelims(FromFolder + u"/" + AppleDoublePrefix + OldPhysicalFilename),
             CleanPathDelims(ToFolder + u"/" + AppleDoublePrefix + NewPhysicalFilename), FromFolder,
             ToFolder, AppleDoublePrefix + OldPhysicalFilename,
             AppleDoublePrefix + NewPhysicalFilename, c, Traverser, FileTimestamp, isRight, 0, true,
             inZIPRecursion);
    CheckpointAnsi("FILMF");
  }
  if (Result == 0 && !inADSRecursion && !inZIPRecursion &&
      UpperCase(ExtractFileExtAny(OldPhysicalFilename)) == u".ZIP" && isRight &&
      GotSplitZipParts > 0) {
    for (int32_t n = 1; n <= GotSplitZipParts; ++n) {
      const UnicodeString OldV = ZipVolumeFileName(OldPhysicalFilename, n);
      const UnicodeString NewV = ZipVolumeFileName(NewPhysicalFilename, n);
      if (FileMove(DirectionStr, ZipVolumeFileName(Name, n),
                   CleanPathDelims(FromFolder + u"/" + OldV),
                   CleanPathDelims(ToFolder + u"/" + NewV), FromFolder, ToFolder, OldV, NewV,
                   FoldersCreated, Traverser, FileTimestamp, isRight, 0, false, true) != 0)
        break;
    }
  }
  LastErrorMsg = SavedMsg;
  CheckpointAnsi("FILMX2");
  return static_cast<int32_t>(Result);
}

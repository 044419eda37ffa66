// The run's side of zip packages: the failed sources of a package booked
// into the run's counts and rows, the package transfer the run owns, and
// the last package of the run completed when the copying ends.
#include "BasicsPaths.h"
#include "QVGlobal.h"
#include "SyncFileCopy.h"
#include "SyncPackageTransfer.h"
#include "SyncProfileEvents.h"
#include "SyncProfileRunClass.h"
#include "SyncResults.h"
#include "SyncZIPPackages.h"
#include "SysUtilsW.h"

namespace {

UnicodeString ExceptionText(const std::exception& E) {
  const auto* QE = dynamic_cast<const Exception*>(&E);
  return QE ? QE->Message() : UnicodeString(FromNative(E.what()));
}

} // namespace

bool tSyncProfileRun::HandleGlobalZIPPackageErrors(const UnicodeString& ThisSrcFilePath) {
  TdmZIPPackages* Z = GlobalZIPPackages();
  if (!Z || !Z->SourceFileSpecificErrorOccurred || !SR) return false;
  const int32_t Total = Z->TotalSourceFileErrors, Locked = Z->LockedSourceFiles,
                Missing = Z->MissingSourceFiles;
  SR->EnterChanging();
  if (LeftToRight) SR->FilesCopiedL2R -= Total;
  SR->FilesWithAccessProblems += Locked;
  SR->FilesForVolumeShadowing += Locked;
  SR->FilesThatNoLongerExist += Missing;
  SR->LeaveChanging();
  if (!SuppressReadErrors && !IgnoreAccessDeniedFiles && !IgnoreMissingFiles) {
    SR->FilesWithErrors += Locked + Missing;
    const int32_t WithErrors = SR->FilesWithErrors;
    if (WithErrors > 0)
      NotifyErrorsText(u"Fehler bei " + IntToStr(int64_t(WithErrors)) + u" " + u"Dateien");
    if (!NoReporting)
      LogEventError(9, 6, u"Error zipping " + ThisSrcFilePath + u" While Running", Name, this,
                    false);
  }
  bool Result = false;
  const UnicodeString LeftBase = ThisLeftPath;
  while (!Z->FailedFileList.empty()) {
    const UnicodeString S = Z->FailedFileList.front().first;
    const int64_t Code = Z->FailedFileList.front().second;
    Z->FailedFileList.erase(Z->FailedFileList.begin());
    if (S == ThisSrcFilePath) {
      SR->FilesCopiedL2R += 1;
      SR->FilesWithAccessProblems -= 1;
      Result = true;
      continue;
    }
    if (!SuppressReadErrors) {
      MemoLinesAdd(S);
      if (errorlist) errorlist->Add(S + u" (" + u"Zugriffsproblem" + u")");
    }
    // The row of the file: by its path below the left base folder.
    const UnicodeString Base =
        !LeftBase.empty() && LeftBase.back() == PathDelimChar ? LeftBase : LeftBase + PathDelimChar;
    if (LeftBase.empty() || S.compare(0, Base.size(), Base) != 0) continue;
    UnicodeString Rel = S.substr(Base.size() - 1);
    for (char16_t& C : Rel)
      if (C == PathDelimChar) C = u'\\';
    const size_t Cut = Rel.rfind(u'\\');
    const UnicodeString Folder = Rel.substr(0, Cut), File = Rel.substr(Cut + 1);
    TFileListEntry* E =
        FindAFile(Folder, File, false, !CaseSensitiveMode, ffDoNotCreate, nullptr, nullptr, nullptr,
                  UnicodeString(), UnicodeString(), AnsiString(), AnsiString(), cmUndetermined);
    if (!E) continue;
    if (Code != 5 && Code != 32 && Code != 33) {
      E->CopyMode = cmUnsuccessful;
      DoLogFatalError(S + u" (" + ErrorMessageText(uint64_t(Code)) + u")", false, Code, false);
    } else if (E->CopyMode == cmUndetermined) {
      E->CopyMode = E->PlannedCopyMode;
    }
    E->LastAction = cmUnsuccessful;
    const int64_t Size = E->LeftSize;
    if (Size > 0) SR->BytesCopiedL2R -= Size;
  }
  return Result;
}

TdmPackageTransfer* tSyncProfileRun::PackageTransfer() {
  if (!dmPackageTransfer) dmPackageTransfer = std::make_shared<TdmPackageTransfer>();
  return dmPackageTransfer.get();
}

tQVFolderTraverse* tSyncProfileRun::PackageUploadTraverser() {
  if (!RightIsFTP) return nullptr;
  return TrueRightTraverser ? TrueRightTraverser : RightTraverser;
}

void tSyncProfileRun::PackageCopied(int64_t Bytes) {
  ++PackagesCopied;
  PackageBytesCopied += Bytes;
}

void tSyncProfileRun::NoteZipPackageCopyError() {
  if (SR) SR->ErrorsCopyingPackage = true;
}

void tSyncProfileRun::CompleteGlobalZipPackage(bool Rethrow) {
  TdmZIPPackages* Z = GlobalZIPPackages();
  if (!Z || !Z->Active()) return;
  try {
    Z->CloseArchive(false, true);
    HandleGlobalZIPPackageErrors(UnicodeString());
    if (UseZIPPackages && !GlobalFileCopier->StartPackageTransfer()) {
      Failed = true;
      LogLine(u"Failed to start package transfer");
    }
  } catch (const std::exception& E) {
    if (UseZIPPackages) {
      if (SR) SR->ErrorsCreatingPackage = true;
      Failed = true;
    }
    LogLine(u"Error zipping: " + ExceptionText(E));
    if (Rethrow) throw;
  }
}

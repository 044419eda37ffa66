// The upload side of the cloud protocol object: the engine's put operation
// over the cloud layer's upload (CloudUploads.h), with the job's upload
// slots and cloud delay, the names of incomplete and temporary uploads.
#include "OrbProtocol.h"

#include "Classes.h"
#include "CloudStorage.h"
#include "CloudUploads.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "QVWideStrings.h"

namespace {
// The workers of a drive take over the adapter of the thread that made
// them, so that their abort checks ask about the right run.
[[maybe_unused]] const bool ThreadAdapterHooks = [] {
  TCloudHost::ThreadAdapter = [] { return ThreadCurrentAdapter; };
  TCloudHost::SetThreadAdapter = [](void* Adapter) { ThreadCurrentAdapter = Adapter; };
  return true;
}();
} // namespace

bool TOrbProtocol::IsIncompleteFileName(const UnicodeString& Name) {
  const size_t S = Name.rfind(u'/');
  return ::IsIncompleteFileName(S == UnicodeString::npos ? Name : Name.substr(S + 1));
}

UnicodeString TOrbProtocol::StripIncompleteSuffix(const UnicodeString& Name) {
  return ::StripIncompleteSuffix(Name);
}

bool TOrbProtocol::IsNoDelayError(const std::exception& E) {
  return ::IsNoDelayError(E);
}

void TOrbProtocol::WaitIfCollapse() {
  ::WaitIfCollapse(FSessionData, ProtocolClassNumberWithinJob, &Aborting, this);
}

void TOrbProtocol::WaitUntilUploadSlotFree() {
  AttachSessionToDrive();
  ::WaitUntilUploadSlotFree(FDrive.get());
}

void TOrbProtocol::WaitAgainUntilUploadSlotFree() {
  ::WaitAgainUntilUploadSlotFree(FDrive.get());
}

void TOrbProtocol::FTPPut(const UnicodeString& ASourceFile, const TFileTime* timestamp,
                          const TFileTime* creationtimestamp, const AnsiString& ADestFile,
                          int64_t SourceSize, int64_t AAppend, TDateTime* UploadedTimestamp) {
  ThreadCurrentAdapter = Tag;
  TFileStream Source(ASourceFile, fmOpenRead | fmShareDenyWrite);
  FTPPut(&Source, timestamp, creationtimestamp, ADestFile, SourceSize, AAppend, UploadedTimestamp);
}

void TOrbProtocol::FTPPut(TStream* ASource, const TFileTime* timestamp,
                          const TFileTime* creationtimestamp, const AnsiString& ADestFile,
                          int64_t SourceSize, int64_t AAppend, TDateTime* UploadedTimestamp) {
  ThreadCurrentAdapter = Tag;
  CheckpointW(u"FTPPut");
  RefuseNameTheServiceCannotHold(ADestFile);
  try {
    ReadWholeDriveFirst();
    EnterProtectDriveTree();
    try {
      // An unreadable source fails before anything changes at the service.
      CheckSourceStreamReadable(*ASource);
      FTPPutToTempOrDirectly(ASource, timestamp, creationtimestamp, ADestFile, SourceSize, AAppend,
                             UploadedTimestamp, IsIncompleteFileName(FromNative(ADestFile)));
    } catch (...) {
      LeaveProtectDriveTree();
      throw;
    }
    LeaveProtectDriveTree();
  } catch (const std::exception& E) {
    LogException(u"TOrbProtocol.FTPPut. FileName:" + FromNative(ADestFile) + u". ", E);
    throw;
  }
}

void TOrbProtocol::FTPPutToTempOrDirectly(TStream* ASource, const TFileTime* timestamp,
                                          const TFileTime* creationtimestamp,
                                          const AnsiString& ADestFile, int64_t SourceSize,
                                          int64_t /*AAppend: a cloud side never appends*/,
                                          TDateTime* UploadedTimestamp,
                                          bool PUploadToTempAndRename) {
  ThreadCurrentAdapter = Tag;
  FLastPutConfirmed = false;
  CheckMainDrive("MainDrive = Nil");
  AttachSessionToDrive();
  TCloudUploadTarget T;
  T.Drive = FDrive.get();
  T.Link = this;
  T.NumberWithinJob = ProtocolClassNumberWithinJob;
  T.Aborting = &Aborting;
  T.RecycleOverwrittenFiles = FRecycleOverwrittenFiles;
  T.EnterProtectDriveTree = [this] { EnterProtectDriveTree(); };
  T.LeaveProtectDriveTree = [this] { LeaveProtectDriveTree(); };
  T.EnterFolderUsage = [this](const UnicodeString& P) { EnterFolderUsage(P, true); };
  T.LeaveFolderUsage = [this](const UnicodeString& P) { LeaveFolderUsage(P, true); };
  T.SetNoAbort = [](bool On) { ThreadNoAbort = On; };
  // The path rules of this object's other operations name the destination.
  const UnicodeString Full = NormalizePath(MakeFullPath(FromNative(ADestFile)));
  try {
    CloudUploadStream(T, ASource, timestamp, creationtimestamp, u"/" + Full, SourceSize,
                      UploadedTimestamp, PUploadToTempAndRename);
  } catch (const std::exception& E) {
    LogException(u"TOrbProtocol.FTPPutToTempOrDirectly. FileName:" + FromNative(ADestFile) + u". ",
                 E);
    throw;
  }
  justUploadedFilename = MakeFullPath(ADestFile);
  FLastPutConfirmed = T.VersionConfirmed;
}

// Transfers and file operations of the Google Drive driver: delete and
// trash, uploads, downloads and native documents, rename, move, copy and
// the facts of one file.
#include "OrbGoogleDrive.h"

#include "SyncProtocolSharedTypes.h"

namespace {

[[noreturn]] void TransferNotBuiltYet(const char* What) {
  throw EQVFTPErrorDoNotRetry(UnicodeString(u"Google Drive: ") + UTF8Decode(What) +
                              u" is not built yet");
}

} // namespace

void TOrbGDrive::DoDownloadProgress(const UnicodeString& FileName, int64_t Position,
                                    int64_t Total) {
  TCustomCloudStorage::DoDownloadProgress(FileName, Position, Total);
}

void TOrbGDrive::DoUploadProgress(const UnicodeString& FileName, int64_t Position, int64_t Total) {
  TCustomCloudStorage::DoUploadProgress(FileName, Position, Total);
}

void TOrbGDrive::UploadChunk(int32_t PartNumber, TCloudWorkerThread* Thread) {
  (void)PartNumber;
  (void)Thread;
  TransferNotBuiltYet("UploadChunk");
}

bool TOrbGDrive::Delete(TCustomCloudItem* ci, const UnicodeString& FullPath, bool Recycle) {
  (void)ci;
  (void)FullPath;
  (void)Recycle;
  TransferNotBuiltYet("Delete");
}

bool TOrbGDrive::GetIsMultiParent(const UTF8String& AnID) {
  (void)AnID;
  return false;
}

bool TOrbGDrive::UpdateFileInfo(TCustomCloudItem* ci, bool& MultiParent, bool* PParentChanged,
                                UTF8String* PNewParentID) {
  (void)ci;
  (void)MultiParent;
  (void)PParentChanged;
  (void)PNewParentID;
  TransferNotBuiltYet("UpdateFileInfo");
}

bool TOrbGDrive::FTPRename(TCustomCloudItem* AFromFile, const UnicodeString& AToFilename,
                           TCustomCloudItem* AToFolder, const UnicodeString& FullToFilePathFromRoot,
                           PFileTime settimestamp, PFileTime creationtimestamp,
                           TCustomCloudStorage* ADestDrive, bool ACopyRatherThanRename) {
  (void)AFromFile;
  (void)AToFilename;
  (void)AToFolder;
  (void)FullToFilePathFromRoot;
  (void)settimestamp;
  (void)creationtimestamp;
  (void)ADestDrive;
  (void)ACopyRatherThanRename;
  TransferNotBuiltYet("FTPRename");
}

void TOrbGDrive::UploadFromStream(TCustomCloudItem* Folder, TCustomCloudItem* NewItem,
                                  const UnicodeString& TempFileName,
                                  const UnicodeString& DestFileName, TStream* ASource,
                                  TDateTime& ServSideUploadTime, const UnicodeString& Description,
                                  PFileTime timestamp, PFileTime creationtimestamp,
                                  PDateTime UploadedTimestamp, bool& NeedUpdateProperties) {
  (void)Folder;
  (void)NewItem;
  (void)TempFileName;
  (void)DestFileName;
  (void)ASource;
  (void)ServSideUploadTime;
  (void)Description;
  (void)timestamp;
  (void)creationtimestamp;
  (void)UploadedTimestamp;
  (void)NeedUpdateProperties;
  TransferNotBuiltYet("UploadFromStream");
}

bool TOrbGDrive::DownloadToStream(TCustomCloudItem* ci, TStream* ADest) {
  (void)ci;
  (void)ADest;
  TransferNotBuiltYet("DownloadToStream");
}

void TOrbGDrive::DeleteFile(const UTF8String& FileId, const UTF8String& ParentId, bool Recycle,
                            bool FailIfNotExist, bool MultiParent) {
  (void)FileId;
  (void)ParentId;
  (void)Recycle;
  (void)FailIfNotExist;
  (void)MultiParent;
  TransferNotBuiltYet("DeleteFile");
}

void TOrbGDrive::UpdateProperties(TCustomCloudItem* AnItem, const UTF8String& FolderId,
                                  const UnicodeString& NewFileName, TDateTime ServSideUploadTime,
                                  PFileTime timestamp, PFileTime creationtimestamp,
                                  PDateTime UploadedTimestamp) {
  (void)AnItem;
  (void)FolderId;
  (void)NewFileName;
  (void)ServSideUploadTime;
  (void)timestamp;
  (void)creationtimestamp;
  (void)UploadedTimestamp;
  TransferNotBuiltYet("UpdateProperties");
}

TMD5 TOrbGDrive::GetMD5(const AnsiString& Path) {
  (void)Path;
  TransferNotBuiltYet("GetMD5");
}

int32_t TOrbGDrive::GetMaxParallelUploads() {
  return 1;
}

void TOrbGDrive::UpdatePropertiesInternal(const UTF8String& FileId, const AnsiString& Props,
                                          const UnicodeString& Extra, bool Copy) {
  (void)FileId;
  (void)Props;
  (void)Extra;
  (void)Copy;
  TransferNotBuiltYet("UpdatePropertiesInternal");
}

UnicodeString TOrbGDrive::GetNativeMIMETypeForLocalType(const UnicodeString& FileExt) {
  (void)FileExt;
  return UnicodeString();
}

void TOrbGDrive::OnSocketStatus(void* Sender, THookSocketReason Reason,
                                const UnicodeString& Value) {
  ProcessSocketStatusGUI(Sender, Reason, Value);
}

UnicodeString TOrbGDrive::GetDownloadMIMETypeForNativeType(const UnicodeString& NativeType,
                                                           UnicodeString& ConvertedExtension) {
  (void)NativeType;
  ConvertedExtension.clear();
  return UnicodeString();
}

AnsiString TOrbGDrive::GetMIMETypeForFileID(const UTF8String& ID) {
  (void)ID;
  return AnsiString();
}

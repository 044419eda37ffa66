// The S3 adapter's downloads, renames (a copy by the server, then the
// deletion of the old key), deletions and checksums from ETags.
#include <typeinfo>

#include "DozeRARTraverser.h"
#include "DozeRAR_AmazonDM.h"
#include "QVGlobal.h"
#include "US3Signing.h"
#include "US3Storage.h"

void TdmAmazon::FTPGet(const AnsiString& ASourceFile, TStream* ADest, bool) {
  mBytesRead = 0;
  Reading = true;
  TS3Storage& C = *FS3Storage;
  C.SendBytesPerSec = 0;
  C.RecvBytesPerSec = 0;
  const AnsiString Key = MakeFullPath(ASourceFile);
  const int64_t Start = ADest->Position();
  WithRetries(
      "/" + Key,
      [&] {
        if (!C.GetS3Object(BucketName, S3UriEncode(Key, false), ADest))
          throw EQVFTPError(u"Error downloading from Amazon S3 storage");
      },
      [&] {
        // Only the last attempt's bytes stay.
        ADest->SetSize(Start);
        ADest->Seek(Start, soBeginning);
        mBytesRead = 0;
      });
}

void TdmAmazon::FTPRename(const AnsiString& AFromFileName, const AnsiString& AToFileName,
                          const TFileTime*, const TFileTime*) {
  if (AToFileName.empty()) throw Exception(u"Length(TheToFileName)=0");
  const AnsiString From = MakeFullPath(AFromFileName);
  const AnsiString To = MakeFullPath(AToFileName);
  CheckName("/" + To);
  WithRetries("/" + From, [&] {
    if (!FS3Storage->CopyS3Object(BucketName, S3UriEncode(From, false), S3UriEncode(To, false),
                                  ServerSideEncryption))
      throw EQVFTPError(u"Error copying on Amazon S3 storage");
  });
  NoteFolderOf(To);
  FTPDelete("/" + From);
}

bool TdmAmazon::CanCopyDirectlyTo(TdmDozeRAR_Base* AT, bool MoveOnly) {
  const auto* To = dynamic_cast<const TdmAmazon*>(AT);
  if (!To || MoveOnly || typeid(*To) != typeid(*this)) return false;
  const TS3Storage &A = *FS3Storage, &B = *To->FS3Storage;
  return A.Host() == B.Host() && A.UseSSL() == B.UseSSL() && A.PublicKey() == B.PublicKey() &&
         SecretKey == To->SecretKey && !A.TransferAcceleration && !B.TransferAcceleration;
}

void TdmAmazon::CopyDirectlyTo(const UnicodeString& ASource, TdmDozeRAR_Base* AT,
                               const UnicodeString& ADest, bool MoveOnly) {
  auto* To = dynamic_cast<TdmAmazon*>(AT);
  if (!To || !CanCopyDirectlyTo(AT, MoveOnly))
    throw ESideError(TSideErrorKind::GiveUp, u"No copy on the server to this side", 0);
  const AnsiString From = MakeFullPath(Native(ASource));
  const AnsiString Dest = To->MakeFullPath(Native(ADest));
  To->CheckName("/" + Dest);
  Log("S3 copy on the server: " + std::string(BucketName) + "/" + std::string(From) + " to " +
      std::string(To->BucketName) + "/" + std::string(Dest));
  To->WithRetries("/" + Dest, [&] {
    if (!To->FS3Storage->CopyS3Object(To->BucketName, S3UriEncode(From, false),
                                      S3UriEncode(Dest, false), To->ServerSideEncryption,
                                      BucketName))
      throw EQVFTPError(u"Error copying on Amazon S3 storage");
  });
  To->NoteFolderOf(Dest);
}

void TdmAmazon::FTPDelete(const AnsiString& AFileName) {
  const AnsiString Key = MakeFullPath(AFileName);
  // S3 answers a deletion of nothing as done: a missing object is said so.
  TDateTime T = 0;
  if (FTPGetSizeAndTimestamp("/" + Key, T) < 0)
    throw ESideError(TSideErrorKind::NotFound, u"Not found: /" + Raw2Wide(Key), 2);
  WithRetries("/" + Key, [&] {
    if (!FS3Storage->DeleteS3Object(BucketName, S3UriEncode(Key, false)))
      throw EQVFTPError(u"Error deleting from Amazon S3 storage");
  });
}

void TdmAmazon::FTPRemoveDir(const AnsiString& AFolderName) {
  AnsiString Folder = MakeFullPath(AFolderName);
  while (!Folder.empty() && Folder.back() == '/')
    Folder.pop_back();
  // A folder is gone with its last object; one that still holds some is
  // not removed, nor is an object of that name. Only a marker another tool
  // left for it is deleted.
  KnownFolders.erase(Folder);
  if (Folder.empty()) return;
  bool Marker = false;
  if (FolderHasObjects(Folder, &Marker)) throw EQVFTPFolderNotEmpty(u"Ordner ist nicht leer");
  if (Marker) {
    WithRetries("/" + Folder + "/", [&] {
      if (!FS3Storage->DeleteS3Object(BucketName, S3UriEncode(Folder + "/", false)))
        throw EQVFTPError(u"Error deleting from Amazon S3 storage");
    });
    return;
  }
  CheckNoObjectNamed(Folder);
}

TMD5 TdmAmazon::GetMD5(const AnsiString& Path) {
  mBytesRead = 0;
  Reading = true;
  const AnsiString Key = MakeFullPath(Path);
  AnsiString ETag;
  WithRetries("/" + Key, [&] {
    if (!FS3Storage->GetS3MD5(BucketName, S3UriEncode(Key, false)))
      throw EQVFTPError(u"Error getting MD5 from Amazon S3 storage");
    ETag = FS3Storage->MD5Returned();
  });
  const TMD5 M = MD5OfETag(ETag);
  // An object uploaded in parts has an ETag of another form: no MD5.
  if (M.empty()) throw EQVFTPError(u"MD5 for this file not available from S3");
  return M;
}

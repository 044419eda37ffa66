#include <memory>

#include "BasicsPaths.h"
#include "Classes.h"
#include "CloudHost.h"
#include "CloudItems.h"
#include "CloudSession.h"
#include "CloudUploads.h"
#include "IEDIXML.h"
#include "OrbSugarSyncDrive.h"

namespace {

UnicodeString SsAfterLastSlash(const UnicodeString& S) {
  const size_t P = S.rfind(u'/');
  return P == UnicodeString::npos ? S : S.substr(P + 1);
}

} // namespace

void TOrbSugarSyncDrive::UploadFromStream(
    TCustomCloudItem* Folder, TCustomCloudItem* NewItem, const UnicodeString& TempFileName,
    const UnicodeString& DestFileName, TStream* ASource, TDateTime& /*ServSideUploadTime*/,
    const UnicodeString& /*Description*/, PFileTime /*timestamp*/, PFileTime /*creationtimestamp*/,
    PDateTime UploadedTimestamp, bool& /*NeedUpdateProperties*/) {
  WithFailureLogged(u"UploadFromStream", [&] {
    CheckError(NewItem != nullptr, "NewItem = Nil");
    CheckError(ASource != nullptr, "ASource = Nil");
    const UnicodeString FolderUrl =
        Folder ? Folder->GetFileID()
               : (FSessionData ? UTF8Decode(FSessionData->FBaseFolderId) : UnicodeString());
    CheckError(!FolderUrl.empty(), "Folder url is empty");
    if (NewItem->GetFileID().empty()) {
      AnsiString Reply, Headers;
      const int32_t Code =
          SendXml(cbhcPost, FolderUrl,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><file><displayName>" +
                      SugarSyncXMLEscape(UTF8Encode(SsAfterLastSlash(TempFileName))) +
                      "</displayName><mediaType>application/octet-stream</mediaType></file>",
                  Reply, Headers, true);
      CheckError(Code == 200 || Code == 201, "Error creating file, HTTP Error " +
                                                 IntToStrAnsi(Code) + ", " +
                                                 MaskCloudLogTextAnsi(Headers));
      const UnicodeString Ref = Trim(UTF8DecodeLenient(SugarSyncHeaderValue(Headers, "Location:")));
      CheckError(!Ref.empty(), "NewItem Ref url is empty");
      CheckServiceUrl(Ref);
      NewItem->EnterParentCS();
      NewItem->SetFileID(Ref);
      NewItem->LeaveParentCS();
    }
    const UnicodeString Ref = NewItem->GetFileID();
    const UnicodeString Link = Ref + u"/data";
    CheckServiceUrl(Link);
    const int64_t Start = ASource->Position();
    const int64_t Size = ASource->GetSize() - Start;
    RunUploadAttempts(
        [&](int32_t) {
          TCloudHost::RaiseIfAbortingHook(u"SugarSync.Upload");
          ASource->Seek(Start, soBeginning);
          int32_t Code = 0;
          AnsiString Headers;
          DuzHttpsPut(Link, AuthHeaders(false), "", cbhcPut, Code, ASource, nullptr, nullptr, {401},
                      "application/octet-stream", false, nullptr, false, false, "", true, nullptr,
                      300, nullptr, &Headers);
          if (Code == 401) throw EHTTPSendException(u"HTTP ERROR 401 Unauthorized");
          CheckError(Code == 200 || Code == 201 || Code == 204,
                     "Error sending file data, HTTP Error " + IntToStrAnsi(Code) + ", " +
                         MaskCloudLogTextAnsi(Headers));
        },
        [&](const Exception& E, int32_t Attempt) {
          if (Attempt >= 3)
            throw Exception(u"Upload Error for " + DestFileName + u": " + CloudExceptionText(E));
          if (E.Message().find(u"Unauthorized") != UnicodeString::npos) CheckDriveConnected(true);
          TCloudHost::Wait(Attempt * 500, u"SugarSync.UploadRetry");
        });
    // What the service now holds of the file.
    for (int32_t Attempt = 1;; ++Attempt) {
      try {
        IXMLDomDocument Doc;
        IXMLDomNode* F =
            ParseReply(GetXml(Ref, "file information"), "file", Doc, "file information");
        const UnicodeString SizeText = Text(F, "size");
        CheckError(!SizeText.empty(), "size is empty");
        const UnicodeString Mod = Text(F, "lastModified");
        CheckError(!Mod.empty(), "lastModified is empty");
        CheckError(Child(F, "fileData") != nullptr, "fileData is empty");
        const int64_t Got = StrToInt64Def(SizeText, -1);
        // The service must hold every byte sent: a file it reports shorter
        // or longer is no copy of the source.
        if (Got != Size)
          throw EHTTPSendException(u"SugarSync holds " + SizeText + u" bytes of " + DestFileName +
                                   u" after an upload of " + IntToStr(Size));
        NewItem->EnterParentCS();
        NewItem->SetSize(Got);
        NewItem->SetModifiedDate(IsoToDateTimeUTC(Mod));
        NewItem->LeaveParentCS();
        break;
      } catch (const EQVFTPCanceled&) {
        throw;
      } catch (const Exception& E) {
        if (Attempt >= 3) throw;
        if (EnsureThreadProtocolLog())
          LogCloudLine(u"TOrbSugarSyncDrive.UploadFromStream: " + MaskCloudLogText(E.Message()));
        TCloudHost::Wait(Attempt * 500, u"SugarSync.FileInfoRetry");
      }
    }
    if (UploadedTimestamp) *UploadedTimestamp = NewItem->ModifiedDate();
  });
}

bool TOrbSugarSyncDrive::DownloadToStream(TCustomCloudItem* ci, TStream* ADest) {
  try {
    CheckError(ci != nullptr, "Item = Nil");
    CheckError(!ci->GetFileID().empty(), "Item.Link is empty");
    CheckError(ADest != nullptr, "ADest = Nil");
    const UnicodeString Link = ci->GetFileID() + u"/data";
    CheckServiceUrl(Link);
    const int64_t Start = ADest->Position();
    for (int32_t Attempt = 1;; ++Attempt) {
      try {
        ADest->Seek(Start, soBeginning);
        ADest->SetSize(Start);
        DuzHttpsGet(Link, AuthHeaders(false), ADest, ci->Size(), false);
        break;
      } catch (const EQVFTPCanceled&) {
        throw;
      } catch (const Exception& E) {
        if (Attempt > 1 || E.Message().find(u"401") == UnicodeString::npos) throw;
        CheckDriveConnected(true);
      }
    }
    // A reply shorter or longer than the file the listing gave is no copy
    // of it.
    CheckDownloadedSize(ci->GetFileName(), ADest->GetSize() - Start, ci->Size());
    return true;
  } catch (const Exception& E) {
    if (EnsureThreadProtocolLog())
      LogCloudLine(u"Exception in TOrbSugarSyncDrive.DownloadToStream: " + CloudExceptionText(E));
    throw;
  }
}

TCustomCloudItem* TOrbSugarSyncDrive::CreateFolder(TCustomCloudItem* ci,
                                                   const UnicodeString& FolderName) {
  return WithFailureLogged(u"CreateFolder", [&]() -> TCustomCloudItem* {
    CheckError(!FolderName.empty(), "FolderName is empty");
    if (ci && ci->ItemType() != ciFolder) return nullptr;
    const UnicodeString Parent =
        ci ? ci->GetFileID()
           : (FSessionData ? UTF8Decode(FSessionData->FBaseFolderId) : UnicodeString());
    CheckError(!Parent.empty(), "Folder url is empty");
    const UnicodeString Ref = CreateFolderByParenUrl(Parent, FolderName);
    CheckError(!Ref.empty(), "Created folder url link is empty");
    return AddMadeFolderItem(this, ci, FolderName, Ref);
  });
}

bool TOrbSugarSyncDrive::FTPRename(TCustomCloudItem* AFromFile, const UnicodeString& AToFilename,
                                   TCustomCloudItem* AToFolder,
                                   const UnicodeString& FullToFilePathFromRoot,
                                   PFileTime settimestamp, PFileTime creationtimestamp,
                                   TCustomCloudStorage* ADestDrive, bool ACopyRatherThanRename) {
  (void)FullToFilePathFromRoot, (void)settimestamp, (void)creationtimestamp, (void)ADestDrive;
  CheckError(AFromFile != nullptr, "AFrom CloudItem = Nil");
  CheckError(!ACopyRatherThanRename, "SugarSync: no copies on the service");
  // The top level is the base folder: a move without a target folder
  // stays within the side.
  const UnicodeString Parent =
      AToFolder ? AToFolder->GetFileID()
                : (FSessionData ? UTF8Decode(FSessionData->FBaseFolderId) : UnicodeString());
  CheckError(!Parent.empty(), "Folder url is empty");
  CheckError(!AFromFile->GetFileID().empty(), "url is empty");
  AnsiString Reply, Headers;
  const int32_t Code = SendXml(cbhcPut, AFromFile->GetFileID(),
                               "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><file><displayName>" +
                                   SugarSyncXMLEscape(UTF8Encode(SsAfterLastSlash(AToFilename))) +
                                   "</displayName><parent>" +
                                   SugarSyncXMLEscape(UTF8Encode(Parent)) + "</parent></file>",
                               Reply, Headers, true);
  CheckError(Code == 200 || Code == 201, "TOrbSugarSyncDrive.FTPRename. PUT request unsuccessful:" +
                                             MaskCloudLogTextAnsi(Headers));
  return true;
}

void TOrbSugarSyncDrive::UpdateProperties(TCustomCloudItem* AnItem, const UTF8String& FolderId,
                                          const UnicodeString& NewFileName,
                                          TDateTime ServSideUploadTime, PFileTime timestamp,
                                          PFileTime creationtimestamp,
                                          PDateTime UploadedTimestamp) {
  (void)FolderId, (void)ServSideUploadTime, (void)UploadedTimestamp;
  CheckError(AnItem != nullptr, "AnItem = Nil");
  CheckError(!AnItem->GetFileID().empty(), "url is empty");
  const UnicodeString Name = NewFileName.empty() ? AnItem->GetFileName() : NewFileName;
  AnsiString Body = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><file>"
                    "<displayName>" +
                    SugarSyncXMLEscape(UTF8Encode(SsAfterLastSlash(Name))) + "</displayName>";
  if (creationtimestamp)
    Body += "<timeCreated>" + SugarSyncTimeText(*creationtimestamp) + "</timeCreated>";
  if (timestamp) Body += "<lastModified>" + SugarSyncTimeText(*timestamp) + "</lastModified>";
  Body += "</file>";
  AnsiString Reply, Headers;
  const int32_t Code = SendXml(cbhcPut, AnItem->GetFileID(), Body, Reply, Headers, true);
  CheckError(Code == 200 || Code == 201,
             "PUT request unsuccessful:" + MaskCloudLogTextAnsi(Headers));
}

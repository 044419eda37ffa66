// The Dropbox driver's transfers and file operations: uploads in one
// request or in a session of parts (each part and the whole checked by the
// service's content hash), downloads checked by the content hash and
// continued with a range after a cut, rename and move, delete, folders.
#include <algorithm>
#include <memory>

#include "BasicsPaths.h"
#include "Classes.h"
#include "CloudItems.h"
#include "CloudSession.h"
#include "DropboxContentHash.h"
#include "DropboxJson.h"
#include "OrbDropBoxDrive.h"
#include "OrbProtocol.h"
#include "QVExceptionReport.h"
#include "QVNiftyClasses.h"
#include "QVUtilsDates.h"
#include "QVUtilsFiles.h"
#include "QVUtilsPaths.h"

using namespace dropbox_json;

namespace {

void FileLog(const UnicodeString& Line) {
  LogCloudLine(Line);
}

void FileRunLog(const UnicodeString& Line) {
  if (ThreadRunLogOpen()) ThreadLogLine(MaskCloudLogText(Line));
}

void LogFailure(const char16_t* Where, const std::exception& E) {
  FileLog(DateTimeToStr(Now()) + u" TOrbDropBoxDrive." + Where + u":" +
          MaskCloudLogText(ExceptionMessage(E)));
}

// The HTTP status a transfer error names ("HTTP ERROR 409 ..."); 0 when
// the request got no answer.
int32_t StatusOfMessage(const UnicodeString& M) {
  const size_t P = M.find(u"HTTP ERROR ");
  if (P == UnicodeString::npos) return 0;
  int32_t S = 0;
  for (size_t I = P + 11; I < M.size() && M[I] >= u'0' && M[I] <= u'9'; ++I)
    S = S * 10 + (M[I] - u'0');
  return S;
}

// Forwards the body into the destination and hashes it as it goes; error
// bodies are taken back out (Rollback) so only content stays.
class TDownloadDest : public TStream {
public:
  explicit TDownloadDest(TStream* ADest) : Dest(ADest), Start(ADest->Position()) {}
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* Buffer, int32_t Count) override {
    const int32_t N = Dest->Write(Buffer, Count);
    if (N > 0) {
      Hash->Update(Buffer, size_t(N));
      Written += N;
    }
    return N;
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    if (Origin == soCurrent && Offset == 0) return Written;
    if (Origin == soBeginning && Offset == Written) return Written;
    if (Origin == soEnd && Offset == 0) return Written;
    return -1;
  }
  int64_t GetSize() override { return Written; }
  // Everything written goes: the destination is cut back to its start.
  void Rollback() {
    Dest->Seek(Start, soBeginning);
    try {
      Dest->SetSize(Start);
    } catch (const std::exception&) {
      // A stream that cannot shrink is overwritten from its start.
    }
    Written = 0;
    Hash = std::make_unique<TDropboxContentHasher>();
  }
  // The text of what was written (an error reply), then Rollback.
  AnsiString TakeText() {
    AnsiString T;
    const int64_t N = std::min<int64_t>(Written, 65536);
    if (N > 0) {
      T.resize(size_t(N));
      Dest->Seek(Start, soBeginning);
      const int32_t Got = Dest->Read(&T[0], int32_t(N));
      T.resize(size_t(std::max(Got, 0)));
    }
    Rollback();
    return T;
  }
  TStream* Dest;
  int64_t Start;
  int64_t Written = 0;
  std::unique_ptr<TDropboxContentHasher> Hash = std::make_unique<TDropboxContentHasher>();
};

// One request's view of the download: the transport positions and sizes
// it from 0, whatever came in the requests before.
class TAttemptDest : public TStream {
public:
  explicit TAttemptDest(TDownloadDest& AAll) : All(AAll) {}
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* Buffer, int32_t Count) override {
    const int32_t N = All.Write(Buffer, Count);
    if (N > 0) Got += N;
    return N;
  }
  int64_t Seek(int64_t /*Offset*/, TSeekOrigin /*Origin*/) override { return Got; }
  int64_t GetSize() override { return Got; }
  void SetSize(int64_t NewSize) override { (void)NewSize; }
  TDownloadDest& All;
  int64_t Got = 0;
};

AnsiString IsoZ(PFileTime T) {
  return UTF8Encode(DateTimeToISOText(FileTimeToDateTimeUTC(*T)));
}

} // namespace

// ---------------------------------------------------------------------------
// Progress

// The drive's requests report how far they have come; the handler adds up
// what is new (the base keeps what each thread reported).
void TOrbDropBoxDrive::DoDownloadProgress(const UnicodeString&, int64_t Position, int64_t) {
  ProcessSocketStatusGUI(this, HR_ReadCount, IntToStr(NewProgressBytes(false, Position)));
}

void TOrbDropBoxDrive::DoUploadProgress(const UnicodeString&, int64_t Position, int64_t) {
  ProcessSocketStatusGUI(this, HR_WriteCount, IntToStr(NewProgressBytes(true, Position)));
}

// ---------------------------------------------------------------------------
// Names

void TOrbDropBoxDrive::CheckDropBoxFileName(const UnicodeString& Name) {
  const UnicodeString U = UpperCase(Name);
  const UnicodeString Ext = UpperCase(ExtractFileExtAny(Name));
  if (U == u"DESKTOP.INI" || U == u"THUMBS.DB" || U == u".DS_STORE" || U == u".DROPBOX" ||
      U == u".DROPBOX.ATTR" || U.rfind(u"~$", 0) == 0 || U.rfind(u".~", 0) == 0 ||
      (U.rfind(u"~", 0) == 0 && Ext == u".TMP") || Ext == u".LNK")
    throw EQVFTPErrorDoNotRetry(u"This file should not be uploaded to DropBox: " + Name);
  if (Name.empty() || Name.find(u'/') != UnicodeString::npos ||
      Name.find(u'\\') != UnicodeString::npos || Name.back() == u' ')
    throw EQVFTPErrorDoNotRetry(u"File or folder name not allowed on DropBox: " + Name +
                                u"\r\nA file name must not contain a backslash and not end with "
                                u"a space character.");
}

// ---------------------------------------------------------------------------
// Uploads

void TOrbDropBoxDrive::UploadChunk(int32_t, TCloudWorkerThread*) {
  // The parts of a session go one after the other from the uploading thread.
  CheckError(false, "UploadChunk: Dropbox uploads use no worker threads");
}

void TOrbDropBoxDrive::UploadFromStream(
    TCustomCloudItem* Folder, TCustomCloudItem* NewItem, const UnicodeString& TempFileName,
    const UnicodeString& /*DestFileName*/, TStream* ASource, TDateTime& /*ServSideUploadTime*/,
    const UnicodeString& /*Description*/, PFileTime timestamp, PFileTime /*creationtimestamp*/,
    PDateTime UploadedTimestamp, bool& /*NeedUpdateProperties*/) {
  CheckError(NewItem != nullptr, "NewItem = Nil");
  CheckError(ASource != nullptr, "UploadFromStream: no source");
  const size_t Slash = TempFileName.rfind(u'/');
  const UnicodeString Name =
      Slash == UnicodeString::npos ? TempFileName : TempFileName.substr(Slash + 1);
  CheckDropBoxFileName(Name);
  const UnicodeString FolderRel =
      Folder ? EnsureLeadingSlash(Folder->FullPathRelativeToBaseFolderNoSlash()) : u"/";
  const UnicodeString Rel = JoinPathParts(FolderRel, Name, u"/");
  const UnicodeString Efnc = ServicePath(Rel);
  if (!BelowBase(Efnc))
    throw EQVFTPErrorDoNotRetry(u"Dropbox: refusing to upload to " + Efnc +
                                u", which is not below the base folder");
  if (FOrbProtocol) FOrbProtocol->NotifyFTPWorkBegin(0);
  if (ASource->GetSize() <= SimpleUploadLimit)
    UploadFromStreamSmall_APIv2(NewItem, ASource, timestamp, UploadedTimestamp, Efnc, Rel);
  else
    UploadFromStreamBig_APIv2(NewItem, ASource, timestamp, UploadedTimestamp, Efnc, Rel);
}

namespace {

// The commit members: path, mode (never renamed on a conflict) and the
// modification time when given.
AnsiString CommitArg(const UnicodeString& Efnc, const AnsiString& Mode, PFileTime timestamp) {
  AnsiString A = "{\"path\": " + Quoted(Efnc) + ", \"mode\": " + Mode + ", \"autorename\": false";
  if (timestamp) A += ", \"client_modified\": \"" + IsoZ(timestamp) + "\"";
  return A + "}";
}

} // namespace

AnsiString TOrbDropBoxDrive::CommitMode(TCustomCloudItem* Dbi, const UnicodeString& Efnc,
                                        const AnsiString& Sending) {
  const AnsiString Listed = Dbi->md5Checksum();
  if (Listed.empty()) return "\"add\"";
  AnsiString Reply;
  const int32_t Status =
      ApiPost(u"/2/files/get_metadata", "{\"path\": " + Quoted(Efnc) + "}", Reply, true);
  // Gone since the listing: nothing of another client's is in the way.
  if (Status == 409 && Reply.find("not_found") != AnsiString::npos) return "\"add\"";
  CheckError(Status == 200, "/2/files/get_metadata failed: " + MaskCloudLogTextAnsi(Reply));
  std::unique_ptr<TJSONObject> O(ParseObject(Reply));
  CheckError(O != nullptr, "Dropbox reply empty");
  const AnsiString Held = UTF8Encode(Str(O.get(), u"content_hash"));
  if (Str(O.get(), u".tag") != u"file" || (Held != Listed && Held != Sending))
    throw EQVFTPErrorDoNotRetry(u"Dropbox holds another version of " + Efnc +
                                u" than the one listed (stored by another client since): it is "
                                u"not replaced");
  const UnicodeString Rev = Str(O.get(), u"rev");
  CheckError(!Rev.empty(), u"Dropbox gave no rev for " + Efnc);
  return "{\".tag\": \"update\", \"update\": " + Quoted(Rev) + "}";
}

void TOrbDropBoxDrive::RaiseIfCommitConflict(int32_t Status, const AnsiString& Reply,
                                             const UnicodeString& Efnc) {
  if (Status != 409) return;
  if (Reply.find("conflict") != AnsiString::npos)
    throw EQVFTPErrorDoNotRetry(u"Dropbox holds another file at " + Efnc +
                                u" than the one this run listed (stored by another client since): "
                                u"it is not replaced");
  // A refusal of the path itself (a name it does not allow, no room) is
  // the service's word on it: a repeat cannot cure it. Too many writes at
  // once passes, and so does a session the service lost (a new one cures
  // that).
  std::unique_ptr<TJSONObject> O(ParseObject(Reply));
  if (!O || Str(O.get(), u"error_summary").rfind(u"path/", 0) != 0 ||
      Reply.find("too_many_write_operations") != AnsiString::npos)
    return;
  throw EQVFTPErrorDoNotRetry(u"Dropbox refuses " + Efnc + u": " +
                              MaskCloudLogText(UTF8DecodeLenient(Reply)));
}

void TOrbDropBoxDrive::UploadFromStreamSmall_APIv2(
    TCustomCloudItem* dbi, TStream* ASource, PFileTime timestamp, PDateTime UploadedTimestamp,
    const UnicodeString& efnc, const UnicodeString& /*destpathrelativetobasefolder*/) {
  try {
    CheckError(dbi != nullptr, "DBUpSml, dbi=nil");
    if (ASource->GetSize() > 157286400)
      throw EQVFTPErrorDoNotRetry(u"This file is too large for the simple upload API.");
    // The service checks the bytes it got against this hash.
    const AnsiString Hash = DropboxContentHashOfStream(ASource);
    AnsiString Arg = CommitArg(efnc, CommitMode(dbi, efnc, Hash), timestamp);
    Arg.insert(Arg.size() - 1, ", \"content_hash\": \"" + Hash + "\"");
    int32_t Status = 0;
    AnsiString Reply;
    DuzHttpsPut(FContentOrigin + u"/2/files/upload?arg=" + URLEncode(UTF8Decode(Arg)),
                BearerHeaders(false), "", cbhcPost, Status, ASource, nullptr, nullptr, {409},
                "application/octet-stream", true, nullptr, false, false, "", true, &Reply, 80,
                nullptr, nullptr);
    RaiseIfCommitConflict(Status, Reply, efnc);
    CheckError(Status == 200, "/2/files/upload failed: " + MaskCloudLogTextAnsi(Reply));
    ProcessUploadResult(Status, Reply, dbi, UploadedTimestamp, Hash);
  } catch (const std::exception& E) {
    LogFailure(u"UploadFromStreamSmall_APIv2", E);
    throw;
  }
}

void TOrbDropBoxDrive::UploadFromStreamBig_APIv2(
    TCustomCloudItem* dbi, TStream* ASource, PFileTime timestamp, PDateTime UploadedTimestamp,
    const UnicodeString& efnc, const UnicodeString& /*destpathrelativetobasefolder*/) {
  const int64_t Size = ASource->GetSize();
  if (Size > int64_t(21474836480))
    throw EQVFTPErrorDoNotRetry(u"This file is too large for DropBox.");
  CheckError(ChunkSize > 0 && ChunkSize % kDropboxHashBlock == 0,
             "Dropbox: the part size must be a multiple of 4 MiB");
  ClearProgress();
  AddToWriteProgress = 0;
  UnicodeString SessionID;
  try {
    AnsiString Reply;
    TCoreCloudHeaders H = BearerHeaders(false);
    AddCoreCloudHeader(H, u"Content-Type", u"application/octet-stream");
    const int32_t Status = HttpsPost(FContentOrigin, u"/2/files/upload_session/start", H, "", Reply,
                                     false, false, true);
    CheckError(Status == 200,
               "/2/files/upload_session/start failed: " + MaskCloudLogTextAnsi(Reply));
    CheckJSONReceived(ExtractJSONObjectText(Reply), u"Dropbox Start Upload Session");
    std::unique_ptr<TJSONObject> O(ParseObject(Reply));
    CheckError(O != nullptr, "o = Nil");
    SessionID = Str(O.get(), u"session_id");
    CheckError(!SessionID.empty(), "session_id is empty");
  } catch (const std::exception& E) {
    LogFailure(u"StartUploadSession", E);
    throw;
  }
  // The whole file's hash, made from the parts as they go.
  TDropboxContentHasher Whole;
  int64_t Offset = 0;
  int32_t Resyncs = 0;
  try {
    while (Offset < Size) {
      TCloudHost::RaiseIfAbortingHook(u"DropboxUploadChunk");
      const int64_t Len = std::min<int64_t>(ChunkSize, Size - Offset);
      TSubStream Part(ASource, Offset, Len);
      const AnsiString PartHash = DropboxContentHashOfStream(&Part);
      Part.Seek(0, soBeginning);
      AddToWriteProgress = Offset;
      const AnsiString Arg = "{\"cursor\": {\"session_id\": " + Quoted(SessionID) +
                             ", \"offset\": " + IntToStrAnsi(Offset) +
                             "}, \"close\": false, \"content_hash\": \"" + PartHash + "\"}";
      int32_t Status = 0;
      AnsiString Reply;
      DuzHttpsPut(FContentOrigin + u"/2/files/upload_session/append_v2?arg=" +
                      URLEncode(UTF8Decode(Arg)),
                  BearerHeaders(false), "", cbhcPost, Status, &Part, nullptr, nullptr, {409},
                  "application/octet-stream", true, nullptr, false, false, "", true, &Reply, 80,
                  nullptr, nullptr);
      if (Status == 409 && Reply.find("incorrect_offset") != AnsiString::npos) {
        // An answer lost on the way: the service names where it stands.
        std::unique_ptr<TJSONObject> O(ParseObject(Reply));
        const UnicodeString C = Str(Obj(O.get(), u"error"), u"correct_offset");
        const int64_t Correct = C.empty() ? -1 : StrToInt64Def(C, -1);
        CheckError(Correct == Offset + Len && ++Resyncs <= 16,
                   "Chunk upload error:" + MaskCloudLogTextAnsi(Reply));
        FileRunLog(u"Dropbox upload session: the service already holds the part at offset " +
                   IntToStr(Offset));
      } else {
        CheckError(Status == 200, "Chunk upload error:" + MaskCloudLogTextAnsi(Reply));
      }
      // The whole file's hash takes the part's bytes again (one read more,
      // no copy kept).
      Part.Seek(0, soBeginning);
      std::vector<char> Buf(1 << 20);
      for (;;) {
        const int32_t N = Part.Read(Buf.data(), int32_t(Buf.size()));
        if (N <= 0) break;
        Whole.Update(Buf.data(), size_t(N));
      }
      Offset += Len;
    }
  } catch (const std::exception& E) {
    LogFailure(u"UploadChunk", E);
    throw;
  }
  try {
    AddToWriteProgress = Size;
    const AnsiString Hash = Whole.FinalHex();
    const AnsiString Arg = "{\"cursor\": {\"session_id\": " + Quoted(SessionID) +
                           ", \"offset\": " + IntToStrAnsi(Size) + "}, \"commit\": " +
                           CommitArg(efnc, CommitMode(dbi, efnc, Hash), timestamp) +
                           ", \"content_hash\": \"" + Hash + "\"}";
    int32_t Status = 0;
    AnsiString Reply;
    DuzHttpsPut(FContentOrigin + u"/2/files/upload_session/finish?arg=" +
                    URLEncode(UTF8Decode(Arg)),
                BearerHeaders(false), "", cbhcPost, Status, nullptr, nullptr, nullptr, {409},
                "application/octet-stream", true, nullptr, false, false, "", true, &Reply, 80,
                nullptr, nullptr);
    RaiseIfCommitConflict(Status, Reply, efnc);
    CheckError(Status == 200, "/2/files/upload_session/finish: " + MaskCloudLogTextAnsi(Reply));
    ProcessUploadResult(Status, Reply, dbi, UploadedTimestamp, Hash);
    AddToWriteProgress = 0;
  } catch (const std::exception& E) {
    AddToWriteProgress = 0;
    LogFailure(u"CloseUploadSession", E);
    throw;
  }
}

void TOrbDropBoxDrive::ProcessUploadResult(int32_t ResultCode, const AnsiString& resdat,
                                           TCustomCloudItem* dbi, PDateTime UploadedTimestamp,
                                           const AnsiString& SentHash) {
  CheckError(dbi != nullptr, "DB ProcUpRes, dbi=nil");
  if (ResultCode / 100 != 2)
    throw EInternetError(u"DropBox upload: HTTP " + IntToStr(ResultCode) + u": " +
                         MaskCloudLogText(UTF8DecodeLenient(resdat)));
  CheckJSONReceived(ExtractJSONObjectText(resdat), u"DropBox upload");
  std::unique_ptr<TJSONObject> O(ParseObject(resdat));
  CheckError(O != nullptr, "jv = Nil");
  const UnicodeString Err = Str(O.get(), u"error");
  if (!Err.empty()) throw Exception(u"Upload error: " + MaskCloudLogText(Err));
  // What the service stored must be what was sent.
  const AnsiString Got = UTF8Encode(Str(O.get(), u"content_hash"));
  if (!SentHash.empty() && Got != SentHash)
    throw EQVFTPError(u"Upload of " + Str(O.get(), u"path_display") +
                      u": the content hash Dropbox gives (" + UTF8Decode(Got) +
                      u") does not match the bytes sent (" + UTF8Decode(SentHash) + u")");
  dbi->EnterParentCS();
  try {
    dbi->SetFileIDUTF8("");
    dbi->SetFileName(Str(O.get(), u"name"));
    dbi->SetSize(SizeOf(O.get()));
    dbi->SetItemType(IsTrue(O.get(), u"is_dir") || Str(O.get(), u".tag") == u"folder" ? ciFolder
                                                                                      : ciFile);
    CheckError(dbi->ItemType() == ciFile, "dbi.ItemType <> ciFile");
    UnicodeString T = Str(O.get(), u"client_modified");
    if (T.empty()) T = Str(O.get(), u"server_modified");
    if (!T.empty()) {
      dbi->SetModifiedDate(ParseDateTimeW(T));
      dbi->SetCreationDate(ParseDateTimeW(T));
    }
    dbi->Setmd5Checksum(Got);
  } catch (...) {
    dbi->LeaveParentCS();
    throw;
  }
  dbi->LeaveParentCS();
  if (UploadedTimestamp) *UploadedTimestamp = dbi->ModifiedDate();
  TCustomCloudStorage* Main = GetMainDrive();
  if (Main->StorageDB) {
    bool Relative = false;
    const UnicodeString Within = dbi->PathWithinTree(GetBaseFolderItem(Main), Relative);
    if (Relative && !Within.empty()) {
      UnicodeString P = JoinPathParts(FSessionData ? FSessionData->BaseFolder : u"", Within, u"/");
      Main->AddItemToDB(dbi, P, true, false);
    }
  }
}

void TOrbDropBoxDrive::UpdateProperties(TCustomCloudItem* /*AnItem*/,
                                        const UTF8String& /*FolderId*/,
                                        const UnicodeString& /*NewFileName*/,
                                        TDateTime /*ServSideUploadTime*/, PFileTime /*timestamp*/,
                                        PFileTime /*creationtimestamp*/,
                                        PDateTime /*UploadedTimestamp*/) {
  // Times travel with the upload only; nothing can be changed afterwards.
  throw EQVFTPErrorDoNotRetry(u"Dropbox cannot change a file's properties after its upload");
}

// ---------------------------------------------------------------------------
// Downloads

bool TOrbDropBoxDrive::DownloadToStream(TCustomCloudItem* ci, TStream* ADest) {
  CheckError(ci != nullptr, "Item = Nil");
  CheckError(ADest != nullptr, "DownloadToStream: no destination");
  UnicodeString Path = ci->FullPathWithBaseFolderNoSlash();
  if (!Path.empty()) Path = EnsureLeadingSlash(Path);
  const UnicodeString Url = FContentOrigin + u"/2/files/download?arg=" +
                            URLEncode(UTF8Decode("{\"path\": " + Quoted(Path) + "}"));
  TDownloadDest Dest(ADest);
  try {
    for (int32_t Attempt = 1;; ++Attempt) {
      TCoreCloudHeaders H = BearerHeaders(false);
      // A body cut off after some bytes goes on where it stopped.
      if (Dest.Written > 0)
        AddCoreCloudHeader(H, u"Range", u"bytes=" + IntToStr(Dest.Written) + u"-");
      const int64_t Before = Dest.Written;
      try {
        ProcessCloudDelays();
        TAttemptDest This(Dest);
        DuzHttpsGet(Url, H, &This, ci->Size() - Before, false);
        break;
      } catch (const EQVFTPCanceled&) {
        throw;
      } catch (const std::exception& E) {
        const UnicodeString M = ExceptionMessage(E);
        const int32_t S = StatusOfMessage(M);
        // Content that came short (the reply's status, or a connection
        // that broke in the body): kept, the rest asked for. The content
        // hash checks the whole at the end.
        const bool HashKnown = ci->md5Checksum().size() == 64;
        if (S == 200 || S == 206 || (S == 0 && HashKnown && Dest.Written > Before)) {
          if (Attempt >= 5 || Dest.Written <= Before) throw;
          continue;
        }
        // An error reply in the destination is no content.
        const AnsiString Text = Dest.TakeText();
        if (S == 404 || S == 409) {
          GetMainDrive()->RemovePathNameFromTreeAndDB(ci->FullPathRelativeToBaseFolderNoSlash());
          FileRunLog(u"Cannot download " + Path + u":");
          throw EQVFTPErrorDoNotRetry(u"Cannot download " + Path + u": " +
                                      MaskCloudLogText(UTF8DecodeLenient(Text)));
        }
        if (Attempt >= 5 || S == 400 || S == 401 || S == 403) throw;
        if (S == 429) ProcessRateLimitMessage(Text, Attempt);
        TCloudHost::Wait(int32_t(std::min(Attempt * cRetryDelay * 5, 5000)), u"DrpBxDlRetry");
      }
    }
    // A body of other bytes is a failed download, never the file.
    CheckDownloadedSize(Path, Dest.Written, ci->Size());
    const AnsiString Want = ci->md5Checksum();
    if (Want.size() == 64) {
      const AnsiString Got = Dest.Hash->FinalHex();
      if (Got != Want)
        throw ECloudDownloadMismatch(u"Download of " + Path +
                                     u" does not match the content hash Dropbox gives (" +
                                     UTF8Decode(Want) + u")");
    }
  } catch (const std::exception& E) {
    Dest.Rollback();
    LogFailure(u"DownloadToStream", E);
    throw;
  }
  return true;
}

TMD5 TOrbDropBoxDrive::GetMD5(const AnsiString& /*Path*/) {
  CheckError(false, "TOrbDropBoxDrive.GetMD5");
  return TMD5();
}

AnsiString TOrbDropBoxDrive::ListedHashOf(TStream& Source) {
  return DropboxContentHashOfStream(&Source);
}

// ---------------------------------------------------------------------------
// Rename and move

bool TOrbDropBoxDrive::FTPRename(TCustomCloudItem* AFromFile, const UnicodeString& AToFilename,
                                 TCustomCloudItem* AToFolder,
                                 const UnicodeString& FullToFilePathFromRoot,
                                 PFileTime settimestamp, PFileTime creationtimestamp,
                                 TCustomCloudStorage* /*ADestDrive*/,
                                 bool /*ACopyRatherThanRename*/) {
  CheckDropBoxFileName(AToFilename);
  return FTPRenameInternal(AFromFile, AToFilename, AToFolder, FullToFilePathFromRoot, settimestamp,
                           creationtimestamp, true);
}

bool TOrbDropBoxDrive::FTPRenameInternal(TCustomCloudItem* AFromFile,
                                         const UnicodeString& AToFilename,
                                         TCustomCloudItem* AToFolder,
                                         const UnicodeString& FullToFilePathFromRoot,
                                         PFileTime /*settimestamp*/,
                                         PFileTime /*creationtimestamp*/, bool CanRemoveItem) {
  try {
    CheckError(AFromFile != nullptr, "AFrom CloudItem = Nil");
    UnicodeString Target;
    if (AToFolder || !FullToFilePathFromRoot.empty()) {
      Target = FullToFilePathFromRoot;
    } else {
      // A new name in the same folder.
      TCustomCloudItem* Parent = AFromFile->ParentFolder();
      const UnicodeString Dir =
          Parent ? Parent->FullPathWithBaseFolderNoSlash() : ServicePath(u"/");
      Target = JoinPathParts(Dir, AToFilename, u"/");
    }
    Target = ResolveDotDotSegments(EnsureLeadingSlash(Target), u'/', false);
    UnicodeString Source =
        ResolveDotDotSegments(EnsureLeadingSlash(AFromFile->FullPathWithBaseFolder()), u'/', false);
    if (Source == Target) return true;
    if (!BelowBase(Source) || !BelowBase(Target))
      throw EQVFTPErrorDoNotRetry(u"Dropbox: refusing to move " + Source + u" to " + Target +
                                  u": both must lie below the base folder");
    AnsiString Reply;
    const AnsiString Body =
        "{\"from_path\": " + Quoted(Source) + ", \"to_path\": " + Quoted(Target) + "}";
    int32_t Status = ApiPost(u"/2/files/move_v2", Body, Reply, false);
    if (Status == 409 && Reply.find("to/conflict") != AnsiString::npos &&
        CompareItemName(Source, Target)) {
      // A service that refuses a change of letter case alone: two moves,
      // through a temporary name.
      const UnicodeString Temp = Source + TOrbProtocol::MakeTempUploadSuffix();
      AnsiString R1;
      Status = ApiPost(u"/2/files/move_v2",
                       "{\"from_path\": " + Quoted(Source) + ", \"to_path\": " + Quoted(Temp) + "}",
                       R1, false);
      if (Status / 100 == 2)
        Status =
            ApiPost(u"/2/files/move_v2",
                    "{\"from_path\": " + Quoted(Temp) + ", \"to_path\": " + Quoted(Target) + "}",
                    Reply, false);
      else
        Reply = R1;
    }
    if (Status / 100 != 2) {
      FileRunLog(u"Renaming " + AFromFile->GetFileName() + u" to " + Target +
                 u" failed with HTTP Error " + IntToStr(Status) + u": " + UTF8DecodeLenient(Reply));
      if (CanRemoveItem &&
          (Status == 404 || (Status == 409 && Reply.find("from_lookup") != AnsiString::npos)))
        GetMainDrive()->RemovePathNameFromTreeAndDB(
            AFromFile->FullPathRelativeToBaseFolderNoSlash());
      return false;
    }
    return true;
  } catch (const std::exception& E) {
    LogFailure(u"FTPRenameInternal", E);
    throw;
  }
}

// ---------------------------------------------------------------------------
// Delete

bool TOrbDropBoxDrive::Delete(TCustomCloudItem* ci, const UnicodeString& /*FullPath*/,
                              bool Recycle) {
  if (!ci) return false;
  DeleteFile(UTF8Encode(u"/" + ci->FullPathRelativeToBaseFolderNoSlash()), UTF8String(), Recycle,
             true, false);
  return true;
}

void TOrbDropBoxDrive::DeleteFile(const UTF8String& FileId, const UTF8String& /*ParentId*/,
                                  bool /*Recycle*/, bool FailIfNotExist, bool /*MultiParent*/) {
  try {
    CheckError(FSessionData != nullptr, "TOrbDropBoxDrive.DeleteFile: SessionData=nil");
    const UnicodeString Path = ServicePath(UTF8Decode(FileId));
    // Only below the base folder: never the base itself, the account's
    // root or a path that leads out of the base.
    if (!BelowBase(Path))
      throw EQVFTPErrorDoNotRetry(u"Dropbox: refusing to delete " + Path +
                                  u", which is not below the base folder");
    AnsiString Reply;
    const int32_t Status =
        ApiPost(u"/2/files/delete_v2", "{\"path\": " + Quoted(Path) + "}", Reply, true);
    // Only an item the service says is not there leaves the tree: a path it
    // refuses (malformed) names an item the caller may still hold.
    if ((Status == 404 || Status == 409) && Reply.find("not_found") != AnsiString::npos) {
      GetMainDrive()->RemovePathNameFromTreeAndDB(UTF8Decode(FileId));
      if (!FailIfNotExist) return;
    }
    CheckError(Status == 200, "resdat:" + MaskCloudLogTextAnsi(Reply));
    CheckJSONReceived(ExtractJSONObjectText(Reply), u"Dropbox Delete File");
  } catch (const std::exception& E) {
    LogFailure(u"DeleteFile", E);
    throw;
  }
}

// ---------------------------------------------------------------------------
// Folders

void TOrbDropBoxDrive::MakeFolder(const UnicodeString& FolderPath,
                                  const UnicodeString& FolderName) {
  try {
    CheckError(!FolderPath.empty() || !FolderName.empty(),
               "FolderPath is empty. Nothing to create");
    const UnicodeString P = EnsureLeadingSlash(
        FolderName.empty() ? FolderPath : JoinPathParts(FolderPath, FolderName, u"/"));
    const AnsiString Body = "{\"path\": " + Quoted(P) + "}";
    AnsiString Reply;
    int32_t Status = ApiPost(u"/2/files/create_folder_v2", Body, Reply, false);
    if (Status == 409) {
      AnsiString Meta;
      const int32_t MS = ApiPost(u"/2/files/get_metadata", Body, Meta, false);
      std::unique_ptr<TJSONObject> O(MS == 200 ? ParseObject(Meta) : nullptr);
      if (O && Str(O.get(), u".tag") == u"folder") {
        FileRunLog(u"Folder already existed at DropBox: " + P);
        Status = 200;
      } else if (Reply.find("malformed") != AnsiString::npos) {
        throw EQVFTPErrorDoNotRetry(u"Disallowed folder name: " + P);
      } else if (O) {
        // Another kind of item holds the path: a repeat cannot cure that.
        throw EQVFTPErrorDoNotRetry(u"Could not create folder " + P + u": Dropbox holds a " +
                                    Str(O.get(), u".tag") + u" there (" +
                                    MaskCloudLogText(UTF8DecodeLenient(Reply)) + u")");
      } else {
        throw Exception(u"Could not create folder " + P + u": " +
                        MaskCloudLogText(UTF8DecodeLenient(Reply)));
      }
    }
    CheckError(Status == 200, "resdat:" + MaskCloudLogTextAnsi(Reply));
  } catch (const std::exception& E) {
    LogFailure(u"MakeFolder", E);
    throw;
  }
}

TCustomCloudItem* TOrbDropBoxDrive::CreateFolder(TCustomCloudItem* ci,
                                                 const UnicodeString& FolderName) {
  try {
    if (ci && ci->ItemType() != ciFolder) return nullptr;
    CheckDropBoxFileName(FolderName);
    const UnicodeString Parent =
        ci ? ci->FullPathWithBaseFolderNoSlash()
           : UTF8Decode(FSessionData ? FSessionData->FBaseFolderId : UTF8String());
    MakeFolder(Parent.empty() ? UnicodeString(u"/") : Parent, FolderName);
    TCustomCloudItem* Owner = ci ? ci : GetBaseFolderItem(this);
    CheckError(Owner != nullptr, "CreateFolder: no base folder item");
    if (!Owner->Folder()) Owner->AllocateFolder(this);
    TCustomCloudItems* Coll = Owner->Folder();
    TCriticalSectionLock L(*Coll->LocalCS());
    TCustomCloudItem* It = Coll->AddCloudItem();
    It->SetFileIDUTF8("");
    It->SetFileName(FolderName);
    It->SetItemType(ciFolder);
    It->AllocateFolder(this);
    It->Folder()->SetFolderRead(true);
    return It;
  } catch (const std::exception& E) {
    LogFailure(u"CreateFolder", E);
    throw;
  }
}

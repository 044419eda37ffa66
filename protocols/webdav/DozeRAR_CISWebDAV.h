// The WebDAV adapter (protocols 4, 5 and 10, HTTP libraries 1, 2 and 3)
// over the WebDAV client. Paths are absolute on the server, as bytes (UTF-8
// names); every name goes into a URL percent-encoded and every href read
// back is decoded, so names arrive as they are. Failures raise ESideError of
// their kind: a refused path is never taken for a missing one.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "DozeRAR_BaseDM.h"
#include "QVWebDav.h"
#include "SideErrors.h"

// FTPFlags bits read by the adapter.
constexpr int32_t davfUTF8Names = 0x1;
constexpr int32_t davfNoAutoUTF8 = 0x80;
constexpr int32_t davfExpect100 = 0x1000;
// Basic authentication may go over plain http (the password in the clear):
// "BasicOverHttp" in the side's flags.
constexpr int32_t davfBasicOverHttp = 0x10000;

// The URL form of a path's bytes: controls, bytes from 128 on, blank and
// " # % & ' * + < > @ \ ? and DEL as "%XX"; "/" and the rest as they are.
AnsiString DavEncodePath(const AnsiString& Path);

// A redirect to the name with a closing "/": the server's answer to a
// folder's URL without it.
bool IsFolderRedirect(const std::exception& E);

class TdmCISWebDAV : public TdmDozeRAR_Base {
public:
  // LibNum: the HTTP library (1, 2 or 3) of the client's back-end.
  explicit TdmCISWebDAV(int32_t LibNum);
  ~TdmCISWebDAV() override;

  // ---- settings and connection state ----
  int32_t MaxRetries = 5;
  std::unique_ptr<TQVWebDav> QVWebDAV1;
  // Scheme, host and port: the start of every request URL.
  AnsiString TheServer;
  // The log-in of the side (empty without one), to tell one account from another.
  AnsiString LoginUser, LoginPassword;
  int32_t TheLibNum = 1;
  bool CrushFTP = false;
  bool Humyo = false;
  bool TimestampSetWhileUploading = false;
  // The server names itself IIS 7 or later: file times go into the
  // Win32LastModifiedTime property of Windows web folders.
  bool UseWin32LastModifiedTime = false;
  // Listings gave that property as an HTTP date rather than an ISO one.
  mutable bool Win32TimesAreHttpDates = false;
  // The first property request of the connection has not ended yet: only
  // then are other request bodies tried.
  bool FirstAttempt = true;
  bool UseAlternativeMoveSyntax = false;
  bool Authenticated = false;
  std::atomic<bool> Aborting{false};
  bool SetTimestampError = false;
  std::atomic<int64_t> LastSendProgress{0};
  int32_t FilesSynced = 0;
  bool AvoidTrailingSlashForMKCOL = false;
  // CA certificates to verify the server against instead of the system's.
  std::string CaFile;
  // Waits between retries: the attempt number squared times this.
  int32_t RetryWaitUnitMs = 1000;

  // ---- the operations ----
  TQVFTPListItems* FTPDirectoryListing() override { return DirectoryListing.get(); }
  QV_REMOTE_LISTING_OPERATIONS;
  QV_REMOTE_CONNECTION_OPERATIONS;
  void FTPDisconnect() override;
  // Every request makes its own connection when needed.
  bool FTPConnected() override { return true; }
  AnsiString FTPRetrieveCurrentDir() override {
    return FTPCurrentDir.empty() ? AnsiString("/") : FTPCurrentDir;
  }
  bool FTPListingIsRecursive() override { return false; }
  QV_REMOTE_FILE_OPERATIONS;
  // Two sides on one server with one log-in: the server copies (COPY),
  // nothing passes through here.
  bool CanCopyDirectlyTo(TdmDozeRAR_Base* AT, bool MoveOnly) override;
  void CopyDirectlyTo(const UnicodeString& ASource, TdmDozeRAR_Base* AT, const UnicodeString& ADest,
                      bool MoveOnly) override;
  QV_REMOTE_GET_OPERATIONS;
  QV_REMOTE_STREAM_PUT_OPERATIONS;
  void FTPAbort() override;
  void FTPRecover() override;
  int32_t FTPRecvBufferSize() override { return 32768; }
  void SetFTPTimeout(int32_t timeout) override;
  std::set<char> GetDisallowedChars() override { return {char(127)}; }
  TCanSetTimestamp FTPCanSetTimestamp() override;
  bool FTPCanResume() override { return false; }
  int32_t FTPCanRename() override { return 15; }
  TEncodingBehavior FTPHandlesEncoding() override { return ebHandlesEncoding; }
  bool FTPHasTrash() override { return false; }
  int64_t GetFreeSpace() override { return FreeSpace; }
  bool FTPCanHaveLeadingSpaces() override { return true; }
  bool FTPReportsSeconds() override { return true; }
  bool DoVerifyUploadedFileSizes() override { return false; }
  bool FTPSetTimestamp(const AnsiString& aFileName, TFileTime timestamp,
                       TFileTime creationtimestamp) override;
  bool ChDirVerifiesFolderExistence() override { return true; }
  bool FTPStoresUploadsSlowly() override { return true; }
  // Replacement servers are WebDAV servers of the first library.
  bool FTPServesReplacementProtocol(const UnicodeString& Protocol) override {
    return TheLibNum == 1 && Protocol == u"WEBDAV";
  }
  bool FTPLoginProvesNoFolder() override { return TheLibNum == 1; }
  // A refused log-in through the first two libraries gets the clock hint.
  bool FTPRefusedLoginMayBeClock() override { return TheLibNum == 1 || TheLibNum == 2; }
  bool CanGetMD5() override { return false; }
  // One PROPFIND of the entry alone.
  int32_t FTPStatOneEntry(const AnsiString& Path, TQVFTPListItem& Into) override;
  int64_t FTPGetSizeAndTimestampAndDirAttr(const AnsiString& ASourceFile, TDateTime& Timestamp,
                                           bool& IsDirectory) override;
  bool FTPCanGetSizeAndTimestampAndDirAttr() override { return true; }
  bool FTPCanGetSizeAndTimestamp() override { return true; }
  bool FTPCanGetSize() override { return true; }
  TMD5 GetMD5(const AnsiString&) override { return TMD5(); }

  // ---- URLs ----
  // Path relative to the server: absolute paths as they are, others below
  // the current folder.
  AnsiString MakeFullPath(const AnsiString& Path) const;
  // The URL of a path, its bytes percent-encoded; WithServer puts scheme,
  // host and port before it.
  AnsiString MakeURL(const AnsiString& Path, bool isFolder, bool WithServer) const;

  // Whether a failed request is worth another attempt (RetryNumber from 0):
  // waits attempt × attempt × RetryWaitUnitMs first; a stop ends the wait.
  bool HandleSocketError(const EQVSocketOrHttpError& E, int32_t RetryNumber);

protected:
  void CreateWebDAVObject();
  // The client's results dropped and its connection closed.
  void ResetConnection();
  TQVWebDav& Client();
  // Step runs with retries by HandleSocketError; BeforeRetry before each
  // repetition. Failures raise ESideError by kind for Path.
  void WithRetries(const AnsiString& Path, bool Folder, const std::function<void()>& Step,
                   const std::function<void()>& BeforeRetry = {});
  // Raises the failure of an operation on Path by its kind.
  [[noreturn]] void Fail(const AnsiString& Path, const std::exception& E, bool Folder);
  // PROPFIND of URL by the current request body, trying the others while
  // the connection's first request finds none that works.
  void WebDAVGetAllProperties(const AnsiString& URL, bool CanRecurse);
  // The size the server holds for the file at Path; -1 when it names none.
  int64_t ServerSizeOf(const AnsiString& Path);
  // Whether the folder of Path refuses to be read.
  bool FolderRefuses(const AnsiString& Path);
  // False when the server refused the destination's name itself.
  bool MoveOnce(const AnsiString& From, const AnsiString& To);
  // A file the server will not move: its content under the new name, then
  // the old one deleted.
  void CopyByContent(const AnsiString& From, const AnsiString& To);
  // Folders proven to exist on this connection; forgotten below a path
  // that is removed or renamed.
  std::set<AnsiString> KnownFolders;
  void ForgetKnownFolders(const AnsiString& Path);
  // One property of a PROPFIND reply applied to the entry it describes.
  void ApplyListingProperty(const TQVWebDAVProperty& P, TQVFTPListItem& I) const;
  void NameItem(TQVFTPListItem& I, const AnsiString& Name) const;
  void RaiseIfAborting();

private:
  void SendProgress(int64_t APosition);
  void ReceiveResponse(const std::string& AMethod, const std::string& AUrl,
                       const TQVHeaderLines& AResponseHeader);
  void Redirect(const TQVHeaderLines& ARequestHeader, const std::string& ALocation,
                std::string& AMethod, bool& CanRedirect, bool& Handled);
};

// Registers the WebDAV adapter (protocols 4, 5 and 10) and the WebDAV side.
void RegisterWebDavSide();

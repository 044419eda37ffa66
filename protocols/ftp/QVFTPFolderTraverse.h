// The FTP side: a remote traverser that owns one protocol adapter, the
// adapter base and the FTP adapter over the project's own FTP engine.
// Paths are "ftp://host[:port]/folder/name", the part after the host taken
// as the server's bytes. The log-in is set apart from the path so that no
// password shows where paths are shown.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DozeRAR_BaseDM.h"
#include "FtpClient.h"
#include "FtpListing.h"
#include "QVFolderTraverse.h"
#include "SideErrors.h"

class tQVFTPFolderTraverse;

// One entry of a listing, as the adapter saw it.
struct TFtpSideEntry {
  std::string Name;
  bool Folder = false;
  int64_t Size = 0;
  TFileTime Time = 0;
  // The entry's time flags: 0x8000 when the listed time has no seconds,
  // 0x2008000 when it has no time of day either.
  uint32_t TimeFlags = 0;
};

// The FTP and FTPS adapter. Paths are absolute on the server, as bytes.
// Failures raise ESideError of their kind.
class TdmDozeRAR_CIS : public TdmDozeRAR_Base {
public:
  explicit TdmDozeRAR_CIS(TFtpSettings Settings);
  ~TdmDozeRAR_CIS() override;

  void Connect();
  // The folder's entries ("." and ".." left out).
  std::vector<TFtpSideEntry> ListFolder(const std::string& Folder);
  // The entry Path, or none when its folder lists without it.
  std::optional<TFtpSideEntry> Stat(const std::string& Path);
  void EnterFolder(const std::string& Path);
  void MakeFolder(const std::string& Path);
  void RemoveFolder(const std::string& Path);
  void Delete(const std::string& Path);
  void Rename(const std::string& From, const std::string& To);
  void SetTime(const std::string& Path, TFileTime Time);
  // The exact modification time, 0 when the server gives none.
  TFileTime ModificationTime(const std::string& Path);
  // Moves the file's bytes; Progress false stops it with EQVFTPCanceled.
  int64_t Retrieve(const std::string& Path, TStream& Dest,
                   const std::function<bool(int64_t)>& Progress);
  int64_t Store(const std::string& Path, TStream& Source,
                const std::function<bool(int64_t)>& Progress);

  bool Mlsd();
  bool CanSetTimes();
  // Characters the server refuses in a name.
  std::set<char> DisallowedChars();
  // False when the server trims the blanks that end a command's argument.
  bool TrailingBlanks();
  // Raises when Path names something the server would take for another name.
  void CheckHeld(const std::string& Path);
  // The precision of listed times in 100 ns units.
  int64_t ListedTimePrecision();

private:
  // The kind of a refusal of Path: a 550 names a missing path or a refused
  // one, told apart by what its parent lists.
  [[noreturn]] void Fail(const std::string& Path, const std::exception& E, bool Folder);
  TSideErrorKind KindOfMissing(const std::string& Path, int Depth);
  TFtpClient& Client();
  // The run of the owning traverser stops: transfers end at once.
  bool RunAborted() const;
  // Step on the connection for Path, its failures raised by kind.
  void Run(const std::string& Path, bool Folder, const std::function<void(TFtpClient&)>& Step);
  TFtpSettings FSettings;
  std::unique_ptr<TFtpClient> FClient;
  std::atomic<bool> FStop{false};
};

class tQVFTPFolderTraverse : public tQVFolderTraverse {
public:
  tQVFTPFolderTraverse(TFTPSettings& Settings, bool isRightSide);
  ~tQVFTPFolderTraverse() override;

  // Before the first operation: the log-in, and the engine's settings
  // beyond what the path and the profile's FTP settings give.
  void SetLogin(const std::string& User, const std::string& Password);
  TFtpSettings& EngineSettings() { return FEngine; }
  TdmDozeRAR_CIS& Adapter();

  char16_t GetDelim() override { return u'/'; }
  bool CanResume() override { return false; }
  uint32_t CanRename() override { return 15; }
  bool CanGetMD5() override { return false; }
  bool CanHasDotDirs() override { return false; }
  bool IncompatibleWithCaseSensitivityMode(const UnicodeString&) override { return false; }
  bool CanSetTimeStampForFiles(bool, bool) override;
  bool CanAdjustFolderTimes() override { return false; }
  std::set<char> GetDisallowedChars() override { return Adapter().DisallowedChars(); }
  TSideCapabilities Capabilities() override;

  int32_t ChDir(const UnicodeString& Path) override;
  bool DirectoryExists(const UnicodeString& Path, bool NoCache) override;
  bool FileExists(const UnicodeString& Path, bool NeedToKnowIfIsDirectoryViaLastFileAttributes,
                  int32_t Retries) override;
  int64_t FileSize(const UnicodeString& Path, bool NeedFileTime, int32_t Retries) override;
  int64_t FindFirst(const UnicodeString& Path, uint32_t Attr, PDirType& F, bool ForceFreshRead,
                    bool ServerBaseHasBeenHandled, bool PrepareRecursive, bool WantMD5IfEasy,
                    int32_t MaxAttempts, int32_t Attempt) override;
  int64_t FindNext(PDirType& F) override;
  void FindClose(PDirType& F) override;
  bool HandleFindClose(THandle) override { return true; }
  bool MakeSurePathExists(const UnicodeString& Path, int32_t& Counter, bool IncludesFileName,
                          bool RaiseException) override;
  tRenameResult RenameFolder(const UnicodeString& OldName, const UnicodeString& NewName) override;
  tRenameResult RenameFile(const UnicodeString& OldName, const UnicodeString& NewName) override;
  bool DeleteFile(const UnicodeString& urlpath, bool& ReallyExistedAndHasBeenDeleted) override;
  int64_t DeleteFolder(const UnicodeString& urlpath) override;
  bool SetTimestampFromUTC(const UnicodeString& filename, TFileTime timestamp,
                           TFileTime creationtimestamp) override;
  TMD5 GetMD5(const UnicodeString& Path) override;
  bool GetLastUploadedEffectiveFileTimeAndSize(TFileTime& theStamp, int64_t& theSize) override;
  void QVGet(const UnicodeString& Source, TStream& Dest, const TQVTransferOptions& O) override;
  void QVPut(TStream& Source, const UnicodeString& Dest, const TQVTransferOptions& O) override;

  // The server path of a side path: an ftp:// URL, or relative to ChDir's folder.
  std::string ServerPath(const UnicodeString& Path) const;

private:
  // Code of a side failure for the listing codes.
  int64_t CodeOf(const std::exception& E) const;
  std::unique_ptr<TdmDozeRAR_CIS> FAdapter;
  TFtpSettings FEngine;
  std::string FCurrent = "/";
  std::vector<TFtpSideEntry> FListing;
  size_t FNext = 0;
  bool FLastPutKnown = false;
  TFileTime FLastPutTime = 0;
  int64_t FLastPutSize = 0;
};

// Registers the FTP side (skFTP) in the side registry.
void RegisterFtpSide();

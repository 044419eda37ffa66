// The process-wide registry of external protocols (protocol 16): the
// built-in cloud drive classes, registered at program start, and the
// protocol plug-ins, shared libraries "libSyncProtocol<Name>.so" loaded on
// demand from the program's folder or the folder of its configuration.
// Entries are only appended and live until program end; a name looked up
// takes the last entry of that name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ExtPluginInterface.h"
#include "SysUtils.h"

// What a built-in cloud drive class tells of itself without an instance.
class TGlueCloudStorageClass {
public:
  virtual ~TGlueCloudStorageClass() = default;
  virtual AnsiString txtProtocolName() const = 0;
  virtual AnsiString txtProtocolPrefix() const { return "ext://"; }
  // Bit 0x400: the service offers a choice of HTTP transport.
  virtual int32_t RC_SETTINGS_GUI() const = 0;
  virtual bool cUsesPassword() const { return false; }
  // What the class's drives can do: checksums, renames (the drive's bits:
  // 1 files, 2 folders), setting times (a TCanSetTimestamp value) and
  // telling names apart by case; false when that is not known without a
  // connection.
  virtual bool DriveAbilities(bool& MD5, int32_t& Rename, uint8_t& Times,
                              bool& CaseSensitive) const {
    (void)MD5, (void)Rename, (void)Times, (void)CaseSensitive;
    return false;
  }
  // Its folders are the prefixes of the names (a bucket): one is there
  // while a file lies below it, and none is kept empty.
  virtual bool FoldersArePrefixes() const { return false; }
  // The service keeps a file's time and size when another client replaces
  // its bytes.
  virtual bool TimesKeptOnReplace() const { return false; }
};

// The entry points of a plug-in, resolved by name when it is loaded.
struct TExternalEntryPoints {
  QVExt_GetExceptionText GetExceptionText = nullptr;
  QVExt_GetProtocolNameV7 GetProtocolName = nullptr;
  QVExt_GetProtocolPrefix GetProtocolPrefix = nullptr;
  QVExt_GetFeaturesForGUI GetFeaturesForGUI = nullptr;
  QVExt_CreateProtocolClass CreateProtocolClass = nullptr;
  QVExt_FreeProtocolClass FreeProtocolClass = nullptr;
  QVExt_SetCallbacks SetCallbacks = nullptr;
  QVExt_FTPDirectoryListing FTPDirectoryListing = nullptr;
  QVExt_FTPChangeDir FTPChangeDir = nullptr;
  QVExt_FTPListDirectory FTPListDirectory = nullptr;
  QVExt_FTPSetParameters FTPSetParameters = nullptr;
  QVExt_FTPConnect FTPConnect = nullptr;
  QVExt_PcBool FTPDisconnect = nullptr;
  QVExt_PcBool FTPConnected = nullptr;
  QVExt_PcBool FTPListingIsRecursive = nullptr;
  QVExt_PcBool FTPFoldersExplicitlyListed = nullptr;
  QVExt_FTPRetrieveCurrentDir FTPRetrieveCurrentDir = nullptr;
  QVExt_PcPath FTPDelete = nullptr;
  QVExt_PcPath FTPMakeDir = nullptr;
  QVExt_PcPath FTPRemoveDir = nullptr;
  QVExt_FTPRename FTPRename = nullptr;
  QVExt_PcBool FTPCanResume = nullptr;
  QVExt_PcInt FTPCanRename = nullptr;
  QVExt_PcBool FTPCanHaveLeadingSpaces = nullptr;
  QVExt_PcBool FTPReportsSeconds = nullptr;
  QVExt_FTPGet1 FTPGet1 = nullptr;
  QVExt_FTPGet2 FTPGet2 = nullptr;
  QVExt_FTPPut1 FTPPut1 = nullptr;
  QVExt_FTPPut2 FTPPut2 = nullptr;
  QVExt_PcBool FTPAbort = nullptr;
  QVExt_PcInt FTPRecvBufferSize = nullptr;
  QVExt_FTPCanSetTimestamp FTPCanSetTimestamp = nullptr;
  QVExt_FTPSetTimestamp FTPSetTimestamp = nullptr;
  QVExt_PcBool FTPHandlesEncoding = nullptr;
  QVExt_PcBool DoVerifyUploadedFileSizes = nullptr;
  QVExt_SetFTPTimeout SetFTPTimeout = nullptr;
  QVExt_FTPChooseContainer FTPChooseContainer = nullptr;
  QVExt_PcBool FTPShowSettingsDialog = nullptr;
  QVExt_PcBool ChDirVerifiesFolderExistence = nullptr;
  QVExt_PcBool CanGetMD5 = nullptr;
  QVExt_GetMD5 GetMD5 = nullptr;
  QVExt_SetLogFileNamePart SetLogFileNamePart = nullptr;
  QVExt_FTPGetSizeAndTimestampAndDirAttr FTPGetSizeAndTimestampAndDirAttr = nullptr;
  QVExt_PcBool FTPCanGetSizeAndTimestampAndDirAttr = nullptr;
};

class TFTPDLLInfoClass {
public:
  TFTPDLLInfoClass() = default;
  // Unloads the library when it is loaded.
  ~TFTPDLLInfoClass();
  TFTPDLLInfoClass(const TFTPDLLInfoClass&) = delete;
  TFTPDLLInfoClass& operator=(const TFTPDLLInfoClass&) = delete;

  AnsiString ProtocolName;
  AnsiString ProtocolPrefix;
  int32_t FeaturesForGUI = 0;
  // Set for a built-in member, nil for a plug-in.
  const TGlueCloudStorageClass* InternalClass = nullptr;
  // The dlopen handle; nil while not loaded.
  void* Handle = nullptr;
  // The descriptor the library was loaded through ("/proc/self/fd/N"),
  // open while it is loaded: the loader knows a library by that name, and
  // a number given back would make the next library's name the same.
  int LibraryFd = -1;
  // The library's file name (no folder) and where it was loaded from.
  UnicodeString DLLName;
  UnicodeString LoadedFrom;
  // DLLName as the crash note writes it.
  std::string DLLNameText;
  TExternalEntryPoints E;
};

void RegisterInternalProtocolClass(const TGlueCloudStorageClass& DriveClass);
bool IsInternalProtocol(const AnsiString& Name);
// The last entry named Name, or nil.
TFTPDLLInfoClass* FindProtocolEntry(const AnsiString& Name);
int32_t ProtocolRegistryCount();
TFTPDLLInfoClass* ProtocolRegistryEntry(int32_t Index);

// The library file of protocol Name: "libSyncProtocol" + Name + ".so".
UnicodeString ProtocolLibraryName(const AnsiString& Name);
// With a file name, loads that library (from the program folder, else the
// configuration's); with none, every library of the program folder whose
// name matches "libSyncProtocol*.so".
void LoadProtocolDLLs(bool Force, const UnicodeString& LibraryFileName);
void LoadProtocolDLL(const UnicodeString& FileName, const UnicodeString& FullPath, bool Force,
                     bool Mark);
bool LoadProtocolDLLInfo(const UnicodeString& FileName, const UnicodeString& FullPath);
void SaveProtocolDLLInfo(const UnicodeString& FileName, const UnicodeString& FullPath,
                         int32_t Index);
// Why the last load of the library FileName registered nothing ("" when it
// did or was never tried): names the file and the reason.
UnicodeString ProtocolLoadRefusal(const UnicodeString& FileName);
// Fills the settings block handed to implementations.
void DetermineProtocolConfigFile();
const QVExtGlobalSettings& ProtocolGlobalSettings();
// Installs the host callbacks for the built-in protocol objects.
void InitInternalProtocolCallbacks();
// Frees every entry (unloading the libraries); program end and tests.
void FreeProtocolRegistry();

// The folders a plug-in is looked for in, in order: beside the program,
// then beside the configuration (never the current folder).
std::vector<UnicodeString> ProtocolLibraryFolders();

/* The binary interface between the program and a protocol plug-in (a shared
 * library "libSyncProtocol<Name>.so" beside the program or in the folder of
 * its configuration). C only, so that a plug-in needs nothing of the
 * program's own classes:
 *
 * - Booleans are one byte (0 false); the host reads only that byte.
 * - 8-bit texts are zero-terminated UTF-8; remote paths are "/"-delimited.
 * - UTF-16 texts (local paths, messages) are zero-terminated char16_t.
 * - File times are 100 ns steps since 1601-01-01 UTC; date-times are days
 *   since 1899-12-30 (a double), UTC.
 * - Texts and records a plug-in returns stay valid until its next call on
 *   the same protocol object; what the host hands in is valid for the call
 *   (the settings block for the life of the process).
 * - No entry point lets an exception (or a longjmp) out: it answers its
 *   failure value and keeps the message for GetExceptionText.
 */
#pragma once

#include <stdint.h>
#ifdef __cplusplus
#include <cstddef>
extern "C" {
#else
#include <stddef.h>
#include <uchar.h>
#endif

typedef uint8_t QVBool;
typedef int64_t QVFileTime;
typedef double QVDateTime;

/* One entry of a listing. Kind: 0 file, 1 folder. Flags: bit 0 the size
 * is known, bit 1 the time is known, bit 2 the time is UTC. */
typedef struct QVExtListItem {
  const char* Name;
  int64_t Size;
  QVDateTime Modified;
  uint8_t Kind;
  uint8_t Flags;
} QVExtListItem;

typedef struct QVExtListing {
  int32_t Count;
  const QVExtListItem* Items;
  const char16_t* DirectoryName;
} QVExtListing;

/* A host stream: Read and Write answer the bytes moved (-1 on failure);
 * Seek (Origin 0 start, 1 current, 2 end) the new position or -1. */
typedef struct QVExtStream {
  void* Handle;
  int64_t (*Read)(void* Handle, void* Buffer, int64_t Count);
  int64_t (*Write)(void* Handle, const void* Buffer, int64_t Count);
  int64_t (*Seek)(void* Handle, int64_t Offset, int32_t Origin);
  int64_t (*Size)(void* Handle);
} QVExtStream;

/* A checksum: Count bytes at Data. */
typedef struct QVExtBytes {
  int32_t Count;
  const uint8_t* Data;
} QVExtBytes;

/* The host settings block (10256 bytes). */
#pragma pack(push, 1)
typedef struct QVExtGlobalSettings {
  int32_t GlobalSettingsVersion;
  int64_t S3PartSize;
  const char16_t* pIniFilePath;
  uint8_t IPLogging;
  uint8_t Reserved[10235];
} QVExtGlobalSettings;

/* The side's protocol settings (1197 bytes). The s* slots are the host's
 * own and hold 0; the p* slots point at UTF-8 texts when a proxy or a
 * certificate is set. */
typedef struct QVExtFTPSettings {
  int32_t FTPSettingsVersion;
  uint8_t PassiveMode, ASCIIMode, FTPCanRenameFolders, AbsolutePath;
  int32_t FTPSetTimestamp, FTPMethod, FTPCommandNumber, SSHAuth, FTPFlags, FTPPort;
  int32_t ProxyType, ProxyPort, ServerRotateNumber, UsingReplacementServer;
  uint64_t sProxyHost, sProxyUser, sProxyPassword;
  const char* pProxyHost;
  const char* pProxyUser;
  const char* pProxyPassword;
  int32_t SecurityMode, NewSSLVersion, SSLAuthCmd, CacheControlSeconds;
  int32_t ListingTimezoneOffsetMinutes, SettingTimezoneOffsetMinutes;
  double LastTimezoneDetectedAt;
  uint64_t sCertificateName, sCertificatePassword;
  const char* pCertificateName;
  const char* pCertificatePassword;
  uint8_t StorageClass;
  uint64_t sExternalProtocolName, sAdditionalHTTPHeaders;
  uint8_t NeedRavelmarkForTimestamps;
  int32_t AuthRetries;
  uint8_t Reserved[1015];
} QVExtFTPSettings;
#pragma pack(pop)

/* Host callbacks; Tag is the ATag of CreateProtocolClass. */
typedef void (*QVExtNotifyStatus)(void* Tag, const char16_t* Text, QVBool ForLogFile,
                                  QVBool CanProcessMessages);
typedef void (*QVExtNotifyWork)(void* Tag, int64_t WorkCount, int64_t ResumedFrom,
                                QVBool CanProcessMessages);
typedef void (*QVExtNotifyWorkBegin)(void* Tag, int64_t ResumedAt, QVBool CanProcessMessages);
typedef QVBool (*QVExtEnquireAbort)(void* Tag);
typedef QVBool (*QVExtGetDecision)(void* Tag, const char16_t* Question, QVBool Default,
                                   QVBool Cancel, int32_t TimeOut);
typedef int32_t (*QVExtChoose)(void* Tag, const char16_t* Msg, const char16_t* const* Choices,
                               int32_t HighIndex, int32_t Default, QVBool CanCancel,
                               QVBool CanRememberRepeated);
typedef void (*QVExtSetErrorMsg)(void* Tag, const char16_t* Msg);
typedef void (*QVExtProcessMessages)(void);
typedef void* (*QVExtGetJobData)(void* Tag);
typedef void (*QVExtSetJobData)(void* Tag, void* Data);
typedef QVBool (*QVExtFolderSelected)(void* Tag, const char16_t* FullPath);
typedef void (*QVExtWithPath)(void* Tag, const char16_t* FullPath);

/* Entry points, by their export names. */
typedef const char* (*QVExt_GetProtocolNameV7)(void);
typedef const char16_t* (*QVExt_GetExceptionText)(void);
typedef const char* (*QVExt_GetProtocolPrefix)(void);
typedef int32_t (*QVExt_GetFeaturesForGUI)(void);
typedef void* (*QVExt_CreateProtocolClass)(void* ATag, QVBool AnIsMainThread);
typedef QVBool (*QVExt_FreeProtocolClass)(void* pc);
typedef void (*QVExt_SetCallbacks)(QVExtNotifyStatus one, QVExtNotifyWork two,
                                   QVExtNotifyWorkBegin three, QVExtEnquireAbort EnquireAbort,
                                   QVExtGetDecision GetDecision, QVExtChoose Choose,
                                   QVExtSetErrorMsg SetErrorMsg,
                                   QVExtProcessMessages ProcessMessages,
                                   const QVExtGlobalSettings* GlobalSettings,
                                   QVExtGetJobData GetOurJobData, QVExtSetJobData SetOurJobData,
                                   QVExtFolderSelected FolderSelected,
                                   QVExtWithPath EnterFolderUsage, QVExtWithPath LeaveFolderUsage);
typedef const QVExtListing* (*QVExt_FTPDirectoryListing)(void* pc);
typedef QVBool (*QVExt_FTPChangeDir)(void* pc, const char* AFolder);
typedef QVBool (*QVExt_FTPListDirectory)(void* pc, const char* ASpecifier, uint32_t Attr,
                                         QVBool ADetails, QVBool SaveResponseToLog,
                                         QVBool PrepareRecursive);
typedef QVBool (*QVExt_FTPSetParameters)(
    void* pc, const char* _prefix, const char* _server, const char* _user, const char* _password,
    const char* _basefolder, int32_t _timeout, QVExtFTPSettings* FTPSettings,
    QVBool LocalFileExclusiveAccess, QVBool RecycleDeletedFiles, QVBool RecycleOverwrittenFiles,
    QVBool* ForceUTCAlways, const char16_t* CommonSelectionSubpath);
typedef QVBool (*QVExt_FTPConnect)(void* pc, int32_t ConnectTimeout, QVBool Unattended,
                                   QVBool FirstConnectionInJob);
typedef QVBool (*QVExt_PcBool)(void* pc);
typedef int32_t (*QVExt_PcInt)(void* pc);
typedef const char* (*QVExt_FTPRetrieveCurrentDir)(void* pc);
typedef QVBool (*QVExt_PcPath)(void* pc, const char* Path);
typedef QVBool (*QVExt_FTPRename)(void* pc, const char* AFromFileName, const char* AToFileName,
                                  const QVFileTime* settimestamp,
                                  const QVFileTime* creationtimestamp);
typedef QVBool (*QVExt_FTPGet1)(void* pc, const char* ASourceFile, QVExtStream* ADest,
                                QVBool AResume);
typedef QVBool (*QVExt_FTPGet2)(void* pc, const char* ASourceFile, const char16_t* ADestFile,
                                QVBool ACanOverwrite, QVBool AResume);
typedef QVBool (*QVExt_FTPPut1)(void* pc, QVExtStream* ASource, const QVFileTime* timestamp,
                                const QVFileTime* creationtimestamp, const char* ADestFile,
                                int64_t SourceSize, int64_t AAppend, QVDateTime* UploadedTimestamp);
typedef QVBool (*QVExt_FTPPut2)(void* pc, const char16_t* ASourceFile, const QVFileTime* timestamp,
                                const QVFileTime* creationtimestamp, const char* ADestFile,
                                int64_t SourceSize, int64_t AAppend, QVDateTime* UploadedTimestamp);
typedef uint8_t (*QVExt_FTPCanSetTimestamp)(void* pc);
typedef QVBool (*QVExt_FTPSetTimestamp)(void* pc, const char* aFileName, QVFileTime timestamp,
                                        QVFileTime creationtimestamp);
typedef QVBool (*QVExt_SetFTPTimeout)(void* pc, int32_t timeout);
typedef const char16_t* (*QVExt_FTPChooseContainer)(void* pc);
typedef const QVExtBytes* (*QVExt_GetMD5)(void* pc, const char* Path);
typedef void (*QVExt_SetLogFileNamePart)(const char16_t* s);
/* One entry by its path, where FTPCanGetSizeAndTimestampAndDirAttr answers
 * true: its size (0 and IsDirectory set for a folder), -1 when nothing
 * stands under the name, -1000 on a failure; any other negative says
 * nothing. The host asks it instead of listing the entry's folder. */
typedef int64_t (*QVExt_FTPGetSizeAndTimestampAndDirAttr)(void* pc, const char* ASourceFile,
                                                          QVDateTime* Timestamp,
                                                          QVBool* IsDirectory);

#ifdef __cplusplus
}
static_assert(sizeof(QVExtGlobalSettings) == 10256);
static_assert(offsetof(QVExtGlobalSettings, IPLogging) == 20);
static_assert(sizeof(QVExtFTPSettings) == 1197);
static_assert(offsetof(QVExtFTPSettings, sProxyHost) == 48);
static_assert(offsetof(QVExtFTPSettings, SecurityMode) == 96);
static_assert(offsetof(QVExtFTPSettings, LastTimezoneDetectedAt) == 120);
static_assert(offsetof(QVExtFTPSettings, StorageClass) == 160);
static_assert(offsetof(QVExtFTPSettings, sExternalProtocolName) == 161);
static_assert(offsetof(QVExtFTPSettings, NeedRavelmarkForTimestamps) == 177);
static_assert(offsetof(QVExtFTPSettings, AuthRetries) == 178);
static_assert(offsetof(QVExtFTPSettings, Reserved) == 182);
#endif

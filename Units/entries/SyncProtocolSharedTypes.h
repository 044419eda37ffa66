// What every protocol adapter shares: the remote listing items and their
// collection, the kinds of listed items, the time-stamp capability scale and
// the family of protocol exceptions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Classes.h"
#include "QVGlobal.h"
#include "QVMD5Utils.h"
#include "SysUtils.h"

// ---------------------------------------------------------------------------
// Kinds and capabilities

enum TQVDirItemType : uint8_t {
  ditDirectory = 0,
  ditFile = 1,
  ditSymbolicLink = 2,
  ditSymbolicLinkDir = 3,
  ditBlockDev = 4,
  ditCharDev = 5,
  ditFIFO = 6,
  ditSocket = 7
};

// How far an adapter can set the modification time of an uploaded file.
// Settings hold it as a 32-bit integer.
enum TCanSetTimestamp : int32_t {
  cstNotAtAll = 0,
  cstNot = 1,
  cstMight = 2,
  cstProbably = 3,
  cstDuringUploadOnly = 4,
  cstDefinitelySo = 5
};

// 0, 1, 2 -> 1; 3, 4 -> 3; 5 stays; anything else -> 7.
void NormalizeCanSetTimestamp(int32_t& Value);

// ---------------------------------------------------------------------------
// Per-thread switches for the pointer copies of names (both off in a thread
// that never sets them). ReadNamesThroughPointers: getters prefer the
// pointer copies. KeepNamePointers: setters maintain them.
extern thread_local bool ReadNamesThroughPointers;
extern thread_local bool KeepNamePointers;
// Set while this thread downloads a file only to compare it: its bytes
// reach neither side, so no side may keep them as its copy's.
inline thread_local bool ThreadDownloadForComparison = false;

// ---------------------------------------------------------------------------
// Listing items

class TQVFTPListItems;

// Bits of FFlags.
constexpr uint8_t qvliSizeAvail = 0x01;
constexpr uint8_t qvliSizeApproximate = 0x02;
constexpr uint8_t qvliModifiedAvail = 0x04;
constexpr uint8_t qvliDirError = 0x08;
// The time is UTC by the listing's own form (MLSD facts), not the
// server's wall clock as LIST shows it.
constexpr uint8_t qvliTimeIsUtc = 0x10;
// The name went on over several lines of a text listing (a line break in it).
constexpr uint8_t qvliNameOverLines = 0x20;
// The listing gave a time of day (minutes or finer), not only the day: a
// time at midnight is then no bare date.
constexpr uint8_t qvliHasTimeOfDay = 0x40;
// The side holds more than one file of this name in the folder (a service
// that tells files by ID): the name stands for none of them alone.
constexpr uint8_t qvliNameHeldTwice = 0x80;

// One entry of a remote listing. An item belongs to the collection it was
// created in; deleting it removes it from there.
class TQVFTPListItem : public TObject {
public:
  // Kind ditFile, size 0, time 0, SizeAvail and ModifiedAvail set; appended
  // to ACollection when one is given.
  explicit TQVFTPListItem(TQVFTPListItems* ACollection = nullptr);
  ~TQVFTPListItem() override;
  TQVFTPListItem(const TQVFTPListItem&) = delete;
  TQVFTPListItem& operator=(const TQVFTPListItem&) = delete;

  // From another TQVFTPListItem: kind, size, time (with whether it is UTC)
  // and the UTF-8 name (no other flag, not a digest). Any other source
  // raises EConvertError.
  virtual void Assign(const TObject* Source);

  TQVFTPListItems* Collection() const { return FCollection; }
  // Position in the collection, -1 when it has none.
  int32_t Index() const;

  int64_t Size() const { return FSize; }
  void SetSize(int64_t Value) { FSize = Value; }
  TDateTime ModifiedDate() const { return FModifiedDate; }
  void SetModifiedDate(TDateTime Value) { FModifiedDate = Value; }
  TQVDirItemType ItemType() const { return FItemType; }
  void SetItemType(TQVDirItemType Value) { FItemType = Value; }
  uint8_t Flags() const { return FFlags; }

  UnicodeString UnicodeFileName() const;
  void SetUnicodeFileName(const UnicodeString& Value);
  UnicodeString FileName() const { return UnicodeFileName(); }
  void SetFileName(const UnicodeString& Value) { SetUnicodeFileName(Value); }
  AnsiString UTF8FileName() const;
  void SetUTF8FileName(const AnsiString& Value);

  bool SizeAvail() const { return (FFlags & qvliSizeAvail) != 0; }
  void SetSizeAvail(bool Value) { SetFlag(qvliSizeAvail, Value); }
  bool SizeApproximate() const { return (FFlags & qvliSizeApproximate) != 0; }
  void SetSizeApproximate(bool Value) { SetFlag(qvliSizeApproximate, Value); }
  bool ModifiedAvail() const { return (FFlags & qvliModifiedAvail) != 0; }
  void SetModifiedAvail(bool Value) { SetFlag(qvliModifiedAvail, Value); }
  bool DirError() const { return (FFlags & qvliDirError) != 0; }
  void SetDirError(bool Value) { SetFlag(qvliDirError, Value); }
  bool TimeIsUtc() const { return (FFlags & qvliTimeIsUtc) != 0; }
  void SetTimeIsUtc(bool Value) { SetFlag(qvliTimeIsUtc, Value); }
  bool NameOverLines() const { return (FFlags & qvliNameOverLines) != 0; }
  void SetNameOverLines(bool Value) { SetFlag(qvliNameOverLines, Value); }
  bool ListedTimeOfDay() const { return (FFlags & qvliHasTimeOfDay) != 0; }
  void SetListedTimeOfDay(bool Value) { SetFlag(qvliHasTimeOfDay, Value); }
  bool NameHeldTwice() const { return (FFlags & qvliNameHeldTwice) != 0; }
  void SetNameHeldTwice(bool Value) { SetFlag(qvliNameHeldTwice, Value); }

protected:
  int64_t FSize = 0;
  AnsiString FFileNameUTF8;
  TDateTime FModifiedDate = 0;
  TQVDirItemType FItemType = ditFile;
  uint8_t FFlags = 0;

  // The pointer copy when reading through pointers applies to this item.
  virtual const char* NamePointer() const { return nullptr; }
  // Called after every change of FFileNameUTF8.
  virtual void NameChanged() {}

private:
  friend class TQVFTPListItems;
  void SetFlag(uint8_t Bit, bool Value) {
    FFlags = static_cast<uint8_t>(Value ? (FFlags | Bit) : (FFlags & ~Bit));
  }
  TQVFTPListItems* FCollection = nullptr;
};

// An item whose listing delivers an MD5 digest.
class TQVFTPListItemWithMD5 : public TQVFTPListItem {
public:
  using TQVFTPListItem::TQVFTPListItem;
  // Empty when the listing gave none.
  TMD5 MD5;
  // The side cannot vouch for the file (ifNameUnvouched).
  bool Unvouched = false;
};

// An item that also keeps a pointer to the characters of its UTF-8 name, for
// a module with a string layout of its own.
class TQVDLLCompatibleFTPListItem : public TQVFTPListItemWithMD5 {
public:
  using TQVFTPListItemWithMD5::TQVFTPListItemWithMD5;
  // Points into FFileNameUTF8 or is nullptr. A name change made while
  // KeepNamePointers is off clears it, so it never points at a freed name.
  const char* FPFileNameUTF8 = nullptr;

protected:
  const char* NamePointer() const override;
  void NameChanged() override;
};

// Makes one item of the collection's item class inside the collection.
using TQVFTPListItemClass = std::function<TQVFTPListItem*(TQVFTPListItems* Collection)>;

// A listing: the items of one folder, owned by the collection.
class TQVFTPListItems : public TObject {
public:
  // Items of ItemClass (default: TQVFTPListItem).
  explicit TQVFTPListItems(TQVFTPListItemClass ItemClass = nullptr);
  // Frees the objects attached to MissedFolders, the list, then every item.
  ~TQVFTPListItems() override;
  TQVFTPListItems(const TQVFTPListItems&) = delete;
  TQVFTPListItems& operator=(const TQVFTPListItems&) = delete;

  // A new item of the item class, appended.
  TQVFTPListItem* Add();
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  // 0-based; EListError outside the list.
  TQVFTPListItem* GetItems(int32_t Index) const;
  // Assigns Value's data to the item at Index.
  void SetItems(int32_t Index, const TQVFTPListItem* Value);
  TQVFTPListItem* operator[](int32_t Index) const { return GetItems(Index); }
  // By identity; -1 when absent.
  int32_t IndexOf(const TQVFTPListItem* Item) const;
  // Frees every item.
  void Clear();
  // Frees the item at Index.
  void Delete(int32_t Index);

  UnicodeString DirectoryName() const;
  // A name equal to the current one ignoring case changes nothing; any other
  // name is stored and the collection is cleared.
  void SetDirectoryName(const UnicodeString& Value);

  // The listing into the calling thread's protocol log (only when it is
  // open), put on disk at once.
  void DumpToIndyLog();

  // Pointer copy of the folder name; maintained while KeepNamePointers is
  // on, cleared by a change made while it is off.
  const char16_t* FPDirectoryName = nullptr;
  // Folders a recursive listing did not cover, or none; each string may
  // carry an object. The collection owns the list and those objects.
  std::unique_ptr<TStringList> MissedFolders;

private:
  friend class TQVFTPListItem;
  void Attach(TQVFTPListItem* Item);
  void Detach(TQVFTPListItem* Item);
  TQVFTPListItemClass FItemClass;
  std::vector<TQVFTPListItem*> FItems;
  UnicodeString FDirectoryName;
};

// ---------------------------------------------------------------------------
// Protocol exceptions (each echoes its own class name on creation, except
// EFolderDoesNotExist)

QV_DECLARE_QVEXCEPTION(EQVFTPError, SoftException)
QV_DECLARE_QVEXCEPTION(EQVFTPConnClosedGracefully, EQVFTPError)
QV_DECLARE_QVEXCEPTION(EQVFTPNotConnected, EQVFTPError)
QV_DECLARE_QVEXCEPTION(EQVFTPCanceled, EQVFTPError)
QV_DECLARE_QVEXCEPTION(EQVFTPIncomplete, EQVFTPError)
QV_DECLARE_QVEXCEPTION(EQVFTPProtocolReplyError, EQVFTPError)
QV_DECLARE_QVEXCEPTION(EQVFTPReadTimeout, EQVFTPError)
QV_DECLARE_QVEXCEPTION(EQVFTPSocketError, EQVFTPError)
QV_DECLARE_QVEXCEPTION(EQVFTPAllocationExceeded, EQVFTPError)
// A server took the request but not all of the body (a forbidden name, a
// size limit): no full server, though raised as the class above.
QV_DECLARE_QVEXCEPTION(EQVFTPNotAccepted, EQVFTPAllocationExceeded)
QV_DECLARE_QVEXCEPTION(EQVFTPFolderNotEmpty, EQVFTPError)
QV_DECLARE_QVEXCEPTION(EQVFTPAccessDenied, EQVFTPError)
QV_DECLARE_QVEXCEPTION(EQVFTPNoRedirection, EQVFTPError)
// A failure that repeating cannot cure: the caller gives the item up at once.
QV_DECLARE_QVEXCEPTION(EQVFTPErrorDoNotRetry, EQVFTPError)
QV_DECLARE_QVEXCEPTION(EQVFTPPartialDownloadComplete, EQVFTPErrorDoNotRetry)
QV_DECLARE_QVEXCEPTION(EFTPEncodingError, EQVFTPError)
QV_DECLARE_QVEXCEPTION(EMTPRevertToDriveLetter, EQVFTPError)
QV_DECLARE_QVEXCEPTION(EFolderDoesNotExist, EQVFTPError)
QV_DECLARE_QVEXCEPTION(EFinalCloudException, EQVFTPError)
QV_DECLARE_QVEXCEPTION(ECloudException, EQVFTPError)
QV_DECLARE_QVEXCEPTION(EQVUnusedException, QVException)
// Raised by a remote side's Connect when an interactive connection needs a
// password and none is at hand.
QV_DECLARE_QVEXCEPTION(QVFTPPasswordMissingException, QVException)

// ---------------------------------------------------------------------------
// Protocol settings of a profile side, SSH options and network connections,
// with their text forms.

class IXMLDomNodeList; // IEDIXML.h

struct TFTPSettings {
  int32_t FTPSettingsVersion = 0;
  bool PassiveMode = false;
  bool ASCIIMode = false; // also "Public"
  bool FTPCanRenameFolders = false;
  bool AbsolutePath = false;
  int32_t FTPSetTimestamp = 0;
  int32_t FTPMethod = 0; // protocol number (ProtocolRecords.h)
  int32_t FTPCommandNumber = 0;
  int32_t SSHAuth = 0;
  int32_t FTPFlags = 0;
  int32_t FTPPort = 0;
  int32_t ProxyType = 0;
  int32_t ProxyPort = 0;
  int32_t ServerRotateNumber = 0;
  int32_t UsingReplacementServer = 0;
  AnsiString sProxyHost;
  AnsiString sProxyUser;
  AnsiString sProxyPassword;
  const char* pProxyHost = nullptr;
  const char* pProxyUser = nullptr;
  const char* pProxyPassword = nullptr;
  int32_t SecurityMode = 0;  // 0 none, 1 implicit, 2 explicit
  int32_t NewSSLVersion = 0; // 0 SSLv2, 1 SSLv23, 2 SSLv3, 3 TLS
  int32_t SSLAuthCmd = 0;    // 0 TLS, 1 SSL, 2 TLS-C, 3 TLS-P
  int32_t CacheControlSeconds = 0;
  int32_t ListingTimezoneOffsetMinutes = 0;
  int32_t SettingTimezoneOffsetMinutes = 0;
  TDateTime LastTimezoneDetectedAt = 0;
  AnsiString sCertificateName;
  AnsiString sCertificatePassword;
  const char* pCertificateName = nullptr;
  const char* pCertificatePassword = nullptr;
  uint8_t StorageClass = 0;
  AnsiString sExternalProtocolName;
  AnsiString sAdditionalHTTPHeaders;
  bool NeedRavelmarkForTimestamps = false;
  int32_t AuthRetries = 0;
  // A settings text read that names a protocol nobody registered, written
  // back as it was while the number stays the one it was read into.
  UnicodeString sUnregisteredSettingsText;
  int32_t UnregisteredSettingsMethod = -1;
};

struct TSSHOptions {
  uint8_t CompressionLevel = 0;
  bool AutoAdjustCiphers = false;
  bool AutoAdjustTransferBlock = false;
  int64_t EncryptionAlgorithms = 0;
  int64_t KeyExchangeAlgorithms = 0;
  int64_t PublicKeyAlgorithms = 0;
  int64_t MACAlgorithms = 0;
  int32_t DownloadBlockSize = 0;
  int32_t UploadBlockSize = 0;
  int32_t SFTPBufferSize = 0;
  int32_t PipelineLength = 0;
  uint8_t SFTPVersionSet = 0; // bit n: SFTP version n (0..6)
};

struct TNetworkConnection {
  bool MakeConnection = false;
  UnicodeString NetworkPath;
  UnicodeString Username;
  UnicodeString Password;
  bool Reconnect = false;
  bool Disconnect = false;
  bool AvoidPing = false;
  UnicodeString DisconnectName;
  int64_t IdentifyByVolumeSize = 0;
  UnicodeString IdentifyByFilename;
};

// Protocol number -> its record's name ("FTP1"); empty for a number
// without a record.
UnicodeString FTPMethodName(int32_t Method);

UnicodeString FTPFlagsToText(int32_t Flags, int32_t Protocol,
                             const AnsiString& ExternalProtocolName = AnsiString());
int32_t FTPFlagsFromText(const UnicodeString& Text, int32_t Protocol);

// Key-list form (XML false) or XML form.
UnicodeString FTPSettingsToText(const TFTPSettings& F, bool WithPasswords, bool XML);
// Reads the child elements of SubNodes (when it holds any and Text is
// empty), an XML fragment, a positional text, or a key-list text. Only the
// fields the input names change. False for a key-list text without ":".
bool FTPSettingsFromText(TFTPSettings& F, const UnicodeString& Text, IXMLDomNodeList* SubNodes,
                         bool RaiseAllExceptions);
void ApplyProtocolSetting(TFTPSettings& F, const UnicodeString& Key, const UnicodeString& Value,
                          bool RaiseAllExceptions);
void ParseProxySetting(TFTPSettings& F, const UnicodeString& Value);

// Positional form (protocols whose records name no items, and numbers
// without a record).
UnicodeString FTPSettingsToOldFormat(const TFTPSettings& F, bool WithPasswords);
bool FTPSettingsOldFormat(const UnicodeString& Val);
// What a key-list text of the side settings holds that is not read as it
// was written (no ":", a protocol or flag name nobody knows, an item
// without "="); empty when nothing. Imports stay lenient; the verbs ask.
UnicodeString ProtocolSettingsTextProblem(const UnicodeString& Text);
// The key-list text with the values of the items that may hold a password
// as "*****" (the positional and XML forms wholly).
UnicodeString ProtocolSettingsForDisplay(const UnicodeString& Text);
bool SetOldFTPSettings(TFTPSettings& F, const UnicodeString& Val);

UnicodeString SSHOptionsToText(const TSSHOptions& O);
bool SetSSHOptions(TSSHOptions& O, const UnicodeString& Val);

UnicodeString NetworkConnectionToText(const TNetworkConnection& C, bool WithPasswords);
bool SetNetworkConnection(TNetworkConnection& C, const UnicodeString& Val);

// The registry of this system: a file-backed key store with the registry's
// shape. Keys form a tree below a few predefined roots; each key holds typed
// values (string, expandable string, DWORD, QWORD, binary, multi-string).
// Key and value names compare without regard to case and keep the case they
// were created with.
//
// Each root is one store file in a configuration folder:
//   HKEY_CURRENT_USER            <user>/HKEY_CURRENT_USER.qvreg, where <user> is
//                                $XDG_CONFIG_HOME/quorvanta, else
//                                $QUORVANTA_HOME/.config/quorvanta, else
//                                $HOME/.config/quorvanta (folder mode 0700,
//                                file mode 0600)
//   HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT, HKEY_USERS, HKEY_CURRENT_CONFIG
//                                /etc/quorvanta/<root name>.qvreg (writable only
//                                as root; file mode 0644)
//   HKEY_PERFORMANCE_DATA, HKEY_DYN_DATA  not kept: opening them fails (6).
//
// Every write reads the file afresh under an exclusive flock on "<file>.lock"
// beside it, applies the change and replaces the file atomically (temporary
// file in the same folder, fsync, rename, fsync of the folder), so writers in
// several processes never lose each other's values and readers always see a
// whole file. Reads need no lock; they reuse the last parsed copy while the
// file on disk is unchanged.
//
// A store file that cannot be parsed raises ERegistryStoreDamaged naming the
// file and the line; it is never taken as an empty store and never overwritten.
//
// The calls return a Windows result number (0 = success), as the registry
// functions do; RegStoreLastErrorText gives the detail of the calling thread's
// last failure (file name and system error text). Names and string data are
// 8-bit texts (UTF-8 here). All calls are thread-safe.
#pragma once

#include <cstdint>

#include "Classes.h"
#include "SysUtils.h"

// ---- Handles and roots ----

using HKEY = uintptr_t;
constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000u;
constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;
constexpr HKEY HKEY_USERS = 0x80000003u;
constexpr HKEY HKEY_PERFORMANCE_DATA = 0x80000004u;
constexpr HKEY HKEY_CURRENT_CONFIG = 0x80000005u;
constexpr HKEY HKEY_DYN_DATA = 0x80000006u;

// ---- Access masks ----

constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
constexpr uint32_t KEY_SET_VALUE = 0x0002;
constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr uint32_t KEY_NOTIFY = 0x0010;
constexpr uint32_t KEY_CREATE_LINK = 0x0020;
constexpr uint32_t KEY_WOW64_64KEY = 0x0100; // view bits: accepted, one view only
constexpr uint32_t KEY_WOW64_32KEY = 0x0200;
constexpr uint32_t KEY_READ = 0x20019;
constexpr uint32_t KEY_WRITE = 0x20006;
constexpr uint32_t KEY_EXECUTE = 0x20019;
constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

// ---- Value types ----

constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_MULTI_SZ = 7;
constexpr uint32_t REG_QWORD = 11;

// ---- Result numbers (the Windows numbers of the same meaning) ----

constexpr int32_t RegResultSuccess = 0;
constexpr int32_t RegResultFileNotFound = 2; // key or value missing
constexpr int32_t RegResultAccessDenied = 5; // handle lacks the access, store not writable,
                                             // or a key with sub-keys deleted
constexpr int32_t RegResultInvalidHandle = 6;
constexpr int32_t RegResultNotSupported = 50;
constexpr int32_t RegResultBadNetPath = 53; // another computer's registry
constexpr int32_t RegResultInvalidParameter = 87;
constexpr int32_t RegResultMoreData = 234;
constexpr int32_t RegResultNoMoreItems = 259;
constexpr int32_t RegResultCantWrite = 1013;  // the store file could not be written
constexpr int32_t RegResultKeyDeleted = 1018; // the open key was deleted meanwhile

// ---- Records ----

enum TRegDataType : uint8_t { rdUnknown, rdString, rdExpandString, rdInteger, rdBinary };

struct TRegKeyInfo {
  uint32_t NumSubKeys = 0;
  uint32_t MaxSubKeyLen = 0; // bytes of the longest sub-key name
  uint32_t NumValues = 0;
  uint32_t MaxValueLen = 0; // bytes of the longest value name
  uint32_t MaxDataLen = 0;
  int64_t FileTime = 0; // last write of the key, FILETIME (100 ns since 1601 UTC)
};

struct TRegDataInfo {
  TRegDataType RegData = rdUnknown;
  uint32_t DataSize = 0;
};

// rdString <-> REG_SZ, rdExpandString <-> REG_EXPAND_SZ, rdInteger <-> REG_DWORD,
// rdBinary <-> REG_BINARY; every other type reads as rdUnknown, rdUnknown writes 0.
TRegDataType RegTypeToDataType(uint32_t Type);
uint32_t DataTypeToRegType(TRegDataType Type);

// Errors of the registry classes (TRegistry here, TAnsiRegistry of the units).
QV_DECLARE_EXCEPTION(ERegistryException, Exception)
// A store file that cannot be read as one: the message names the file.
QV_DECLARE_EXCEPTION(ERegistryStoreDamaged, ERegistryException)

// ---- Store calls ----

// SubKey "" opens Key itself again (a new handle). Names are relative to Key;
// a leading "\" is not allowed here (the classes strip it). Access is kept
// with the handle and checked by the value and key calls.
int32_t RegStoreOpenKey(HKEY Key, const AnsiString& SubKey, uint32_t Access, HKEY& Result);
// Opens or creates (with all missing levels). Created tells which.
int32_t RegStoreCreateKey(HKEY Key, const AnsiString& SubKey, uint32_t Access, HKEY& Result,
                          bool* Created = nullptr);
// Predefined roots may be "closed" too (nothing happens).
int32_t RegStoreCloseKey(HKEY Key);
// Every write is on disk when it returns: success for any open key.
int32_t RegStoreFlushKey(HKEY Key);
// Any of Type, Data and Size may be null. Missing value: RegResultFileNotFound.
int32_t RegStoreQueryValue(HKEY Key, const AnsiString& Name, uint32_t* Type, AnsiString* Data,
                           uint32_t* Size = nullptr);
int32_t RegStoreSetValue(HKEY Key, const AnsiString& Name, uint32_t Type, const void* Data,
                         uint32_t Size);
int32_t RegStoreDeleteValue(HKEY Key, const AnsiString& Name);
// Deletes an existing sub-key without sub-keys of its own (one with sub-keys
// gives RegResultAccessDenied, as the registry does).
int32_t RegStoreDeleteKey(HKEY Key, const AnsiString& SubKey);
// Sub-keys in name order, values in the order they were created;
// RegResultNoMoreItems past the last.
int32_t RegStoreEnumKey(HKEY Key, uint32_t Index, AnsiString& Name);
int32_t RegStoreEnumValue(HKEY Key, uint32_t Index, AnsiString& Name, uint32_t* Type = nullptr,
                          AnsiString* Data = nullptr);
int32_t RegStoreQueryInfoKey(HKEY Key, TRegKeyInfo& Info);
// Machine "" or this computer's name (with or without a leading "\\") gives
// Root itself; any other computer RegResultBadNetPath (no remote registry).
int32_t RegStoreConnect(const AnsiString& Machine, HKEY Root, HKEY& Result);
// The key's tree to a new store file (it must not exist yet), and back:
// restoring replaces the key's values and sub-keys with the file's.
int32_t RegStoreSaveKey(HKEY Key, const UnicodeString& FileName);
int32_t RegStoreRestoreKey(HKEY Key, const UnicodeString& FileName);
// Hives are a Windows notion: these give RegResultNotSupported.
int32_t RegStoreLoadKey(HKEY Key, const AnsiString& SubKey, const UnicodeString& FileName);
int32_t RegStoreUnLoadKey(HKEY Key, const AnsiString& SubKey);
int32_t RegStoreReplaceKey(HKEY Key, const AnsiString& SubKey, const UnicodeString& NewFile,
                           const UnicodeString& OldFile);

// The detail of the calling thread's last failing store call (file name and
// reason); empty after a success.
UnicodeString RegStoreLastErrorText();
// The store file of a root (empty for a root that is not kept).
UnicodeString RegStoreFileName(HKEY Root);
// Folders of the user's and the machine's store files; an empty text keeps
// the default. For tests and for a service that keeps its own folder.
void RegStoreSetFolders(const UnicodeString& UserFolder, const UnicodeString& MachineFolder);
// Drops the parsed copies (the next call reads the files again).
void RegStoreDropCache();

// ---- TRegistry: the registry class with UTF-16 names and texts ----

// Root HKEY_CURRENT_USER, access KEY_ALL_ACCESS. A key name beginning with "\"
// is absolute (below the root), any other one relative to the open key (or
// the root when none is open). Reads of a missing string give ""; failing
// reads and writes raise ERegistryException "Failed to get data for '<name>'"
// / "Failed to set data for '<name>'"; a wrong type "Invalid data type for
// '<name>'".
class TRegistry : public TObject {
public:
  TRegistry();
  explicit TRegistry(uint32_t AAccess);
  ~TRegistry() override;
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  HKEY RootKey() const { return FRootKey; }
  // Closes the open key.
  void SetRootKey(HKEY Value);
  HKEY CurrentKey() const { return FCurrentKey; }
  const UnicodeString& CurrentPath() const { return FCurrentPath; }
  uint32_t Access() const { return FAccess; }
  void SetAccess(uint32_t Value) { FAccess = Value; }
  int32_t LastError() const { return FLastError; }

  bool OpenKey(const UnicodeString& Key, bool CanCreate);
  // Tries KEY_READ, then 0x20009, then KEY_QUERY_VALUE; the one that worked
  // becomes Access.
  bool OpenKeyReadOnly(const UnicodeString& Key);
  void CloseKey();
  bool KeyExists(const UnicodeString& Key);
  // The key and its whole tree.
  bool DeleteKey(const UnicodeString& Key);
  bool ValueExists(const UnicodeString& Name);
  bool DeleteValue(const UnicodeString& Name);
  bool GetDataInfo(const UnicodeString& Name, TRegDataInfo& Info);
  void GetKeyNames(TStrings& List);
  void GetValueNames(TStrings& List);

  UnicodeString ReadString(const UnicodeString& Name);
  void WriteString(const UnicodeString& Name, const UnicodeString& Value);
  void WriteExpandString(const UnicodeString& Name, const UnicodeString& Value);
  int32_t ReadInteger(const UnicodeString& Name);
  void WriteInteger(const UnicodeString& Name, int32_t Value);
  bool ReadBool(const UnicodeString& Name);
  void WriteBool(const UnicodeString& Name, bool Value);

private:
  bool OpenWith(const UnicodeString& Key, bool CanCreate, uint32_t Mask);
  HKEY FRootKey = HKEY_CURRENT_USER;
  HKEY FCurrentKey = 0;
  UnicodeString FCurrentPath;
  uint32_t FAccess = KEY_ALL_ACCESS;
  int32_t FLastError = 0;
};

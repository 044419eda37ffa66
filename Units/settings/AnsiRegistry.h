// The registry accessor for 8-bit texts: key names, value names and string
// data are 8-bit strings (UTF-8 here), handed unchanged to the registry store
// (Registry.h). One object serves one thread.
//
// Key names: a name that begins with "\" is absolute (below the root key);
// any other name is relative to the open key, or to the root when none is open.
//
// Raises ERegistryException "Failed to create key %s", "Failed to set data
// for '%s'", "Failed to get data for '%s'" and "Invalid data type for '%s'";
// the key and hive operations answer by their boolean result and keep the
// result number in LastError. A damaged store file raises
// ERegistryStoreDamaged naming the file from any call.
#pragma once

#include <cstdint>

#include "QVAnsiStrings.h"
#include "Registry.h"
#include "SysUtils.h"

class TAnsiRegistry : public TObject {
public:
  // Root HKEY_CURRENT_USER, access KEY_ALL_ACCESS, lazy write on.
  TAnsiRegistry();
  explicit TAnsiRegistry(uint32_t AAccess);
  ~TAnsiRegistry() override; // closes the open key
  TAnsiRegistry(const TAnsiRegistry&) = delete;
  TAnsiRegistry& operator=(const TAnsiRegistry&) = delete;

  // ---- Properties ----
  HKEY CurrentKey() const { return FCurrentKey; }
  const AnsiString& CurrentPath() const { return FCurrentPath; }
  int32_t LastError() const { return FLastError; }
  // The system text of LastError; empty when it is 0.
  UnicodeString LastErrorMsg() const;
  bool LazyWrite() const { return FLazyWrite; }
  void SetLazyWrite(bool Value) { FLazyWrite = Value; }
  uint32_t Access() const { return FAccess; }
  void SetAccess(uint32_t Value) { FAccess = Value; }
  HKEY RootKey() const { return FRootKey; }
  // A different root closes a connected remote root and the open key.
  void SetRootKey(HKEY Value);
  // "HKEY_CLASSES_ROOT" .. "HKEY_DYN_DATA" for the seven predefined roots, else "".
  AnsiString RootKeyName() const;

  // ---- Keys ----
  void CloseKey();
  bool OpenKey(const AnsiString& Key, bool CanCreate);
  bool OpenKeyReadOnly(const AnsiString& Key);
  // Creates the key and closes it at once; the open key stays. Raises on failure.
  bool CreateKey(const AnsiString& Key);
  // The key with its whole tree.
  bool DeleteKey(const AnsiString& Key);
  bool KeyExists(const AnsiString& Key);
  bool HasSubKeys();
  bool GetKeyInfo(TRegKeyInfo& Value);
  void GetKeyNames(TAnsiStrings* Strings);
  void GetValueNames(TAnsiStrings* Strings);
  // Copies OldName's values and tree to NewName (only when OldName exists and
  // NewName does not); with Delete the old key goes afterwards.
  void MoveKey(const AnsiString& OldName, const AnsiString& NewName, bool Delete);
  bool RegistryConnect(const AnsiString& UNCName);
  bool LoadKey(const AnsiString& Key, const AnsiString& FileName);
  bool UnLoadKey(const AnsiString& Key);
  bool SaveKey(const AnsiString& Key, const AnsiString& FileName);
  bool RestoreKey(const AnsiString& Key, const AnsiString& FileName);
  bool ReplaceKey(const AnsiString& Key, const AnsiString& FileName,
                  const AnsiString& BackUpFileName);

  // ---- Values of the open key ----
  bool GetDataInfo(const AnsiString& ValueName, TRegDataInfo& Value);
  int32_t GetDataSize(const AnsiString& ValueName); // -1 when unknown
  TRegDataType GetDataType(const AnsiString& ValueName);
  bool ValueExists(const AnsiString& Name);
  bool DeleteValue(const AnsiString& Name);
  void RenameValue(const AnsiString& OldName, const AnsiString& NewName);
  // Strings as they are, integers "dword:XXXXXXXX" or decimal, other data as
  // "hex:" and comma-separated byte pairs (the prefixes only with PrefixType).
  AnsiString GetDataAsString(const AnsiString& ValueName, bool PrefixType = true);

  void WriteString(const AnsiString& Name, const AnsiString& Value);
  void WriteExpandString(const AnsiString& Name, const AnsiString& Value);
  AnsiString ReadString(const AnsiString& Name);
  void WriteInteger(const AnsiString& Name, int32_t Value);
  int32_t ReadInteger(const AnsiString& Name);
  void WriteBool(const AnsiString& Name, bool Value);
  bool ReadBool(const AnsiString& Name);
  void WriteFloat(const AnsiString& Name, double Value);
  double ReadFloat(const AnsiString& Name);
  // Fixed point with four decimals, kept as its 64-bit integer (value x 10000).
  void WriteCurrency(const AnsiString& Name, double Value);
  double ReadCurrency(const AnsiString& Name);
  void WriteDateTime(const AnsiString& Name, TDateTime Value);
  TDateTime ReadDateTime(const AnsiString& Name);
  void WriteDate(const AnsiString& Name, TDateTime Value) { WriteDateTime(Name, Value); }
  TDateTime ReadDate(const AnsiString& Name) { return ReadDateTime(Name); }
  void WriteTime(const AnsiString& Name, TDateTime Value) { WriteDateTime(Name, Value); }
  TDateTime ReadTime(const AnsiString& Name) { return ReadDateTime(Name); }
  void WriteBinaryData(const AnsiString& Name, const void* Buffer, int32_t BufSize);
  // Bytes read; a missing value reads as 0 bytes.
  int32_t ReadBinaryData(const AnsiString& Name, void* Buffer, int32_t BufSize);

private:
  bool CheckResult(int32_t Result);
  HKEY GetBaseKey(bool Relative) const;
  void ChangeKey(HKEY Value, const AnsiString& Path);
  void SetCurrentKey(HKEY Value) { FCurrentKey = Value; }
  void PutData(const AnsiString& Name, const void* Buffer, uint32_t BufSize, TRegDataType Type);
  int32_t GetData(const AnsiString& Name, void* Buffer, uint32_t BufSize, TRegDataType& Type);
  // The data of the fixed-size binary readers: 8 bytes of type rdBinary.
  void Read8(const AnsiString& Name, void* Buffer);
  void MoveValue(HKEY SrcKey, HKEY DestKey, const AnsiString& Name);
  void CopyValues(HKEY SrcKey, HKEY DestKey);
  void CopyKeys(HKEY SrcKey, HKEY DestKey);

  HKEY FCurrentKey = 0;
  HKEY FRootKey = HKEY_CURRENT_USER;
  bool FLazyWrite = true;
  AnsiString FCurrentPath;
  bool FCloseRootKey = false;
  uint32_t FAccess = KEY_ALL_ACCESS;
  int32_t FLastError = 0;
};

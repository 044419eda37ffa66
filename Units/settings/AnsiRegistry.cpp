// The registry accessor for 8-bit texts.
#include "AnsiRegistry.h"

#include <cmath>
#include <cstring>

#include "ScopeGuard.h"
#include "WinErrors.h"

namespace {

[[noreturn]] void RaiseFmt(const char* Fmt, const AnsiString& Name) {
  UnicodeString m = U(Fmt);
  const size_t p = m.find(u"%s");
  if (p != UnicodeString::npos) m.replace(p, 2, UTF8DecodeLenient(Name));
  throw ERegistryException(m);
}

[[noreturn]] void ReadError(const AnsiString& Name) {
  RaiseFmt("Invalid data type for '%s'", Name);
}

bool IsRelative(const AnsiString& Key) {
  return Key.empty() || Key[0] != '\\';
}

const char HexDigits[] = "0123456789ABCDEF";

} // namespace

TAnsiRegistry::TAnsiRegistry() = default;

TAnsiRegistry::TAnsiRegistry(uint32_t AAccess) : TAnsiRegistry() {
  FAccess = AAccess;
}

TAnsiRegistry::~TAnsiRegistry() {
  CloseKey();
}

UnicodeString TAnsiRegistry::LastErrorMsg() const {
  if (FLastError == 0) return UnicodeString();
  UnicodeString t = WinErrorText(static_cast<uint32_t>(FLastError));
  if (!t.empty()) return t;
  switch (FLastError) {
  case RegResultMoreData:
    return u"More data is available.";
  case RegResultNoMoreItems:
    return u"No more data is available.";
  case RegResultCantWrite:
    return u"The configuration registry key could not be written.";
  case RegResultKeyDeleted:
    return u"Illegal operation attempted on a registry key that has been marked for deletion.";
  default:
    return u"Error " + IntToStr(FLastError);
  }
}

bool TAnsiRegistry::CheckResult(int32_t Result) {
  FLastError = Result;
  return Result == RegResultSuccess;
}

HKEY TAnsiRegistry::GetBaseKey(bool Relative) const {
  return FCurrentKey == 0 || !Relative ? FRootKey : FCurrentKey;
}

void TAnsiRegistry::ChangeKey(HKEY Value, const AnsiString& Path) {
  CloseKey();
  FCurrentKey = Value;
  FCurrentPath = Path;
}

void TAnsiRegistry::SetRootKey(HKEY Value) {
  if (FRootKey == Value) return;
  if (FCloseRootKey) {
    RegStoreCloseKey(FRootKey);
    FCloseRootKey = false;
  }
  FRootKey = Value;
  CloseKey();
}

AnsiString TAnsiRegistry::RootKeyName() const {
  static const char* const names[] = {
      "HKEY_CLASSES_ROOT",     "HKEY_CURRENT_USER",   "HKEY_LOCAL_MACHINE", "HKEY_USERS",
      "HKEY_PERFORMANCE_DATA", "HKEY_CURRENT_CONFIG", "HKEY_DYN_DATA"};
  if (FRootKey >= HKEY_CLASSES_ROOT && FRootKey <= HKEY_DYN_DATA)
    return names[FRootKey - HKEY_CLASSES_ROOT];
  return AnsiString();
}

// ---- Keys ----

void TAnsiRegistry::CloseKey() {
  if (FCurrentKey == 0) return;
  if (!FLazyWrite) RegStoreFlushKey(FCurrentKey);
  RegStoreCloseKey(FCurrentKey);
  FCurrentKey = 0;
  FCurrentPath.clear();
}

bool TAnsiRegistry::OpenKey(const AnsiString& Key, bool CanCreate) {
  AnsiString s = Key;
  const bool relative = IsRelative(s);
  if (!relative) s.erase(0, 1);
  HKEY temp = 0;
  const int32_t r = CanCreate && !s.empty()
                        ? RegStoreCreateKey(GetBaseKey(relative), s, FAccess, temp)
                        : RegStoreOpenKey(GetBaseKey(relative), s, FAccess, temp);
  if (!CheckResult(r)) return false;
  if (FCurrentKey != 0 && relative) s = FCurrentPath + "\\" + s;
  ChangeKey(temp, s);
  return true;
}

bool TAnsiRegistry::OpenKeyReadOnly(const AnsiString& Key) {
  AnsiString s = Key;
  const bool relative = IsRelative(s);
  if (!relative) s.erase(0, 1);
  const uint32_t view = FAccess & 0x300;
  for (uint32_t mask : {KEY_READ, 0x20009u, KEY_QUERY_VALUE}) {
    HKEY temp = 0;
    if (!CheckResult(RegStoreOpenKey(GetBaseKey(relative), s, mask | view, temp))) continue;
    FAccess = mask | view;
    if (FCurrentKey != 0 && relative) s = FCurrentPath + "\\" + s;
    ChangeKey(temp, s);
    return true;
  }
  return false;
}

bool TAnsiRegistry::CreateKey(const AnsiString& Key) {
  AnsiString s = Key;
  const bool relative = IsRelative(s);
  if (!relative) s.erase(0, 1);
  HKEY temp = 0;
  if (!CheckResult(RegStoreCreateKey(GetBaseKey(relative), s, KEY_ALL_ACCESS, temp)))
    RaiseFmt("Failed to create key %s", Key);
  RegStoreCloseKey(temp);
  return true;
}

bool TAnsiRegistry::DeleteKey(const AnsiString& Key) {
  AnsiString s = Key;
  const bool relative = IsRelative(s);
  if (!relative) s.erase(0, 1);
  const HKEY oldKey = FCurrentKey;
  const HKEY base = GetBaseKey(relative);
  HKEY temp = 0;
  if (RegStoreOpenKey(base, s, FAccess, temp) == RegResultSuccess) {
    SetCurrentKey(temp);
    TScopeGuard Restore([&] {
      SetCurrentKey(oldKey);
      RegStoreCloseKey(temp);
    });
    TRegKeyInfo info;
    if (GetKeyInfo(info)) {
      for (int64_t i = int64_t(info.NumSubKeys) - 1; i >= 0; --i) {
        AnsiString name;
        if (RegStoreEnumKey(temp, static_cast<uint32_t>(i), name) == RegResultSuccess)
          DeleteKey(name);
      }
    }
  }
  return CheckResult(RegStoreDeleteKey(base, s));
}

bool TAnsiRegistry::KeyExists(const AnsiString& Key) {
  const uint32_t oldAccess = FAccess;
  FAccess = (oldAccess & 0x300) | 0x20009u;
  AnsiString s = Key;
  const bool relative = IsRelative(s);
  if (!relative) s.erase(0, 1);
  HKEY temp = 0;
  const bool ok = RegStoreOpenKey(GetBaseKey(relative), s, FAccess, temp) == RegResultSuccess;
  if (ok) RegStoreCloseKey(temp);
  FAccess = oldAccess;
  return ok;
}

bool TAnsiRegistry::HasSubKeys() {
  TRegKeyInfo info;
  return GetKeyInfo(info) && info.NumSubKeys > 0;
}

bool TAnsiRegistry::GetKeyInfo(TRegKeyInfo& Value) {
  Value = TRegKeyInfo();
  // Name lengths come in bytes already, so multi-byte names need no
  // allowance here.
  return CheckResult(RegStoreQueryInfoKey(FCurrentKey, Value));
}

void TAnsiRegistry::GetKeyNames(TAnsiStrings* Strings) {
  Strings->Clear();
  TRegKeyInfo info;
  if (!GetKeyInfo(info)) return;
  for (uint32_t i = 0; i < info.NumSubKeys; ++i) {
    AnsiString name;
    if (RegStoreEnumKey(FCurrentKey, i, name) == RegResultSuccess) Strings->Add(name);
  }
}

void TAnsiRegistry::GetValueNames(TAnsiStrings* Strings) {
  Strings->Clear();
  TRegKeyInfo info;
  if (!GetKeyInfo(info)) return;
  for (uint32_t i = 0; i < info.NumValues; ++i) {
    AnsiString name;
    if (RegStoreEnumValue(FCurrentKey, i, name) == RegResultSuccess) Strings->Add(name);
  }
}

void TAnsiRegistry::MoveValue(HKEY SrcKey, HKEY DestKey, const AnsiString& Name) {
  uint32_t type = 0;
  AnsiString data;
  if (RegStoreQueryValue(SrcKey, Name, &type, &data) != RegResultSuccess || data.empty()) return;
  CheckResult(
      RegStoreSetValue(DestKey, Name, type, data.data(), static_cast<uint32_t>(data.size())));
}

void TAnsiRegistry::CopyValues(HKEY SrcKey, HKEY DestKey) {
  // The default (unnamed) value first, then every value in index order.
  MoveValue(SrcKey, DestKey, AnsiString());
  AnsiString name;
  for (uint32_t i = 0; RegStoreEnumValue(SrcKey, i, name) == RegResultSuccess; ++i)
    if (!name.empty()) MoveValue(SrcKey, DestKey, name);
}

void TAnsiRegistry::CopyKeys(HKEY SrcKey, HKEY DestKey) {
  AnsiString name;
  for (uint32_t i = 0; RegStoreEnumKey(SrcKey, i, name) == RegResultSuccess; ++i) {
    HKEY src = 0, dest = 0;
    if (RegStoreOpenKey(SrcKey, name, FAccess, src) != RegResultSuccess) continue;
    if (RegStoreCreateKey(DestKey, name, FAccess, dest) == RegResultSuccess) {
      CopyValues(src, dest);
      CopyKeys(src, dest);
      RegStoreCloseKey(dest);
    }
    RegStoreCloseKey(src);
  }
}

void TAnsiRegistry::MoveKey(const AnsiString& OldName, const AnsiString& NewName, bool Delete) {
  if (!KeyExists(OldName) || KeyExists(NewName)) return;
  AnsiString oldS = OldName, newS = NewName;
  const bool oldRel = IsRelative(oldS), newRel = IsRelative(newS);
  if (!oldRel) oldS.erase(0, 1);
  if (!newRel) newS.erase(0, 1);
  HKEY src = 0, dest = 0;
  if (RegStoreOpenKey(GetBaseKey(oldRel), oldS, FAccess, src) != RegResultSuccess) return;
  {
    TScopeGuard CloseSrc([&] { RegStoreCloseKey(src); });
    if (RegStoreCreateKey(GetBaseKey(newRel), newS, FAccess, dest) == RegResultSuccess) {
      TScopeGuard CloseDest([&] { RegStoreCloseKey(dest); });
      CopyValues(src, dest);
      CopyKeys(src, dest);
    }
  }
  if (Delete) DeleteKey(OldName);
}

bool TAnsiRegistry::RegistryConnect(const AnsiString& UNCName) {
  HKEY temp = 0;
  if (!CheckResult(RegStoreConnect(UNCName, FRootKey, temp))) return false;
  SetRootKey(temp);
  FCloseRootKey = true;
  return true;
}

bool TAnsiRegistry::LoadKey(const AnsiString& Key, const AnsiString& FileName) {
  AnsiString s = Key;
  if (!IsRelative(s)) s.erase(0, 1);
  return CheckResult(RegStoreLoadKey(FRootKey, s, UTF8DecodeLenient(FileName)));
}

bool TAnsiRegistry::UnLoadKey(const AnsiString& Key) {
  AnsiString s = Key;
  if (!IsRelative(s)) s.erase(0, 1);
  return CheckResult(RegStoreUnLoadKey(FRootKey, s));
}

bool TAnsiRegistry::SaveKey(const AnsiString& Key, const AnsiString& FileName) {
  AnsiString s = Key;
  const bool relative = IsRelative(s);
  if (!relative) s.erase(0, 1);
  HKEY temp = 0;
  if (!CheckResult(RegStoreOpenKey(GetBaseKey(relative), s, FAccess, temp))) return false;
  const bool ok = CheckResult(RegStoreSaveKey(temp, UTF8DecodeLenient(FileName)));
  RegStoreCloseKey(temp);
  return ok;
}

bool TAnsiRegistry::RestoreKey(const AnsiString& Key, const AnsiString& FileName) {
  AnsiString s = Key;
  const bool relative = IsRelative(s);
  if (!relative) s.erase(0, 1);
  HKEY temp = 0;
  if (!CheckResult(RegStoreOpenKey(GetBaseKey(relative), s, FAccess, temp))) return false;
  TScopeGuard CloseKey([&] { RegStoreCloseKey(temp); });
  return CheckResult(RegStoreRestoreKey(temp, UTF8DecodeLenient(FileName)));
}

bool TAnsiRegistry::ReplaceKey(const AnsiString& Key, const AnsiString& FileName,
                               const AnsiString& BackUpFileName) {
  AnsiString s = Key;
  const bool relative = IsRelative(s);
  if (!relative) s.erase(0, 1);
  return CheckResult(RegStoreReplaceKey(GetBaseKey(relative), s, UTF8DecodeLenient(FileName),
                                        UTF8DecodeLenient(BackUpFileName)));
}

// ---- Values ----

bool TAnsiRegistry::GetDataInfo(const AnsiString& ValueName, TRegDataInfo& Value) {
  Value = TRegDataInfo();
  uint32_t type = 0, size = 0;
  if (RegStoreQueryValue(FCurrentKey, ValueName, &type, nullptr, &size) != RegResultSuccess)
    return false;
  Value.RegData = RegTypeToDataType(type);
  Value.DataSize = size;
  return true;
}

int32_t TAnsiRegistry::GetDataSize(const AnsiString& ValueName) {
  TRegDataInfo info;
  return GetDataInfo(ValueName, info) ? static_cast<int32_t>(info.DataSize) : -1;
}

TRegDataType TAnsiRegistry::GetDataType(const AnsiString& ValueName) {
  TRegDataInfo info;
  return GetDataInfo(ValueName, info) ? info.RegData : rdUnknown;
}

bool TAnsiRegistry::ValueExists(const AnsiString& Name) {
  TRegDataInfo info;
  return GetDataInfo(Name, info);
}

bool TAnsiRegistry::DeleteValue(const AnsiString& Name) {
  return CheckResult(RegStoreDeleteValue(FCurrentKey, Name));
}

void TAnsiRegistry::RenameValue(const AnsiString& OldName, const AnsiString& NewName) {
  if (ValueExists(NewName) || GetDataSize(OldName) <= 0) return;
  uint32_t type = 0;
  AnsiString data;
  if (!CheckResult(RegStoreQueryValue(FCurrentKey, OldName, &type, &data))) return;
  // The new value is written before the old one goes, so a failed write
  // loses nothing.
  if (!CheckResult(RegStoreSetValue(FCurrentKey, NewName, type, data.data(),
                                    static_cast<uint32_t>(data.size()))))
    RaiseFmt("Failed to set data for '%s'", NewName);
  RegStoreDeleteValue(FCurrentKey, OldName);
}

AnsiString TAnsiRegistry::GetDataAsString(const AnsiString& ValueName, bool PrefixType) {
  uint32_t type = 0;
  AnsiString data;
  if (RegStoreQueryValue(FCurrentKey, ValueName, &type, &data) != RegResultSuccess || data.empty())
    return AnsiString();
  switch (RegTypeToDataType(type)) {
  case rdString:
  case rdExpandString: {
    const size_t nul = data.find('\0');
    return nul == AnsiString::npos ? data : data.substr(0, nul);
  }
  case rdInteger: {
    uint32_t v = 0;
    std::memcpy(&v, data.data(), std::min<size_t>(4, data.size()));
    if (!PrefixType) return std::to_string(v);
    AnsiString r = "dword:";
    for (int shift = 28; shift >= 0; shift -= 4)
      r.push_back(HexDigits[(v >> shift) & 15]);
    return r;
  }
  default: {
    AnsiString r = PrefixType ? "hex:" : "";
    for (size_t i = 0; i < data.size(); ++i) {
      if (i > 0) r.push_back(',');
      const auto b = static_cast<unsigned char>(data[i]);
      r.push_back(HexDigits[b >> 4]);
      r.push_back(HexDigits[b & 15]);
    }
    return r;
  }
  }
}

void TAnsiRegistry::PutData(const AnsiString& Name, const void* Buffer, uint32_t BufSize,
                            TRegDataType Type) {
  if (!CheckResult(RegStoreSetValue(FCurrentKey, Name, DataTypeToRegType(Type), Buffer, BufSize)))
    RaiseFmt("Failed to set data for '%s'", Name);
}

int32_t TAnsiRegistry::GetData(const AnsiString& Name, void* Buffer, uint32_t BufSize,
                               TRegDataType& Type) {
  uint32_t type = 0;
  AnsiString data;
  if (!CheckResult(RegStoreQueryValue(FCurrentKey, Name, &type, &data)))
    RaiseFmt("Failed to get data for '%s'", Name);
  Type = RegTypeToDataType(type);
  if (data.size() > BufSize) {
    FLastError = RegResultMoreData;
    RaiseFmt("Failed to get data for '%s'", Name);
  }
  if (!data.empty()) std::memcpy(Buffer, data.data(), data.size());
  return static_cast<int32_t>(data.size());
}

void TAnsiRegistry::WriteString(const AnsiString& Name, const AnsiString& Value) {
  PutData(Name, Value.c_str(), static_cast<uint32_t>(Value.size() + 1), rdString);
}

void TAnsiRegistry::WriteExpandString(const AnsiString& Name, const AnsiString& Value) {
  PutData(Name, Value.c_str(), static_cast<uint32_t>(Value.size() + 1), rdExpandString);
}

AnsiString TAnsiRegistry::ReadString(const AnsiString& Name) {
  const int32_t len = GetDataSize(Name);
  if (len <= 0) return AnsiString();
  AnsiString buf(static_cast<size_t>(len), '\0');
  TRegDataType type = rdUnknown;
  const int32_t n = GetData(Name, buf.data(), static_cast<uint32_t>(len), type);
  if (type != rdString && type != rdExpandString) ReadError(Name);
  buf.resize(static_cast<size_t>(n));
  const size_t nul = buf.find('\0');
  if (nul != AnsiString::npos) buf.resize(nul);
  return buf;
}

void TAnsiRegistry::WriteInteger(const AnsiString& Name, int32_t Value) {
  PutData(Name, &Value, 4, rdInteger);
}

int32_t TAnsiRegistry::ReadInteger(const AnsiString& Name) {
  TRegDataInfo info;
  if (!GetDataInfo(Name, info)) {
    FLastError = RegResultFileNotFound;
    RaiseFmt("Failed to get data for '%s'", Name);
  }
  // The type decides before the size: a text is a type error, not a short read.
  if (info.RegData != rdInteger) ReadError(Name);
  int32_t v = 0;
  TRegDataType type = rdUnknown;
  GetData(Name, &v, 4, type);
  return v;
}

void TAnsiRegistry::WriteBool(const AnsiString& Name, bool Value) {
  WriteInteger(Name, Value ? 1 : 0);
}

bool TAnsiRegistry::ReadBool(const AnsiString& Name) {
  return ReadInteger(Name) != 0;
}

void TAnsiRegistry::Read8(const AnsiString& Name, void* Buffer) {
  TRegDataInfo info;
  if (!GetDataInfo(Name, info)) {
    FLastError = RegResultFileNotFound;
    RaiseFmt("Failed to get data for '%s'", Name);
  }
  if (info.RegData != rdBinary || info.DataSize != 8) ReadError(Name);
  TRegDataType type = rdUnknown;
  GetData(Name, Buffer, 8, type);
}

void TAnsiRegistry::WriteFloat(const AnsiString& Name, double Value) {
  PutData(Name, &Value, 8, rdBinary);
}

double TAnsiRegistry::ReadFloat(const AnsiString& Name) {
  double v = 0;
  Read8(Name, &v);
  return v;
}

void TAnsiRegistry::WriteCurrency(const AnsiString& Name, double Value) {
  const int64_t fixed = std::llround(Value * 10000.0);
  PutData(Name, &fixed, 8, rdBinary);
}

double TAnsiRegistry::ReadCurrency(const AnsiString& Name) {
  int64_t fixed = 0;
  Read8(Name, &fixed);
  return static_cast<double>(fixed) / 10000.0;
}

void TAnsiRegistry::WriteDateTime(const AnsiString& Name, TDateTime Value) {
  PutData(Name, &Value, 8, rdBinary);
}

TDateTime TAnsiRegistry::ReadDateTime(const AnsiString& Name) {
  TDateTime v = 0;
  Read8(Name, &v);
  return v;
}

void TAnsiRegistry::WriteBinaryData(const AnsiString& Name, const void* Buffer, int32_t BufSize) {
  PutData(Name, Buffer, static_cast<uint32_t>(BufSize < 0 ? 0 : BufSize), rdBinary);
}

int32_t TAnsiRegistry::ReadBinaryData(const AnsiString& Name, void* Buffer, int32_t BufSize) {
  TRegDataInfo info;
  if (!GetDataInfo(Name, info)) return 0;
  const int32_t size = static_cast<int32_t>(info.DataSize);
  if ((info.RegData != rdBinary && info.RegData != rdUnknown) || size > BufSize) ReadError(Name);
  TRegDataType type = rdUnknown;
  return GetData(Name, Buffer, static_cast<uint32_t>(size), type);
}

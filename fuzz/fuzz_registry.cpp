// Registry store: the bytes as the user's store file, walked through the
// store calls; a store that parses is saved, and its saved form must read
// back and save to the same bytes.
#include <fstream>
#include <iterator>

#include "FuzzTempDir.h"
#include "Registry.h"

namespace {
void WalkKey(HKEY Key, int Depth) {
  if (Depth > 64) return;
  TRegKeyInfo Info;
  (void)RegStoreQueryInfoKey(Key, Info);
  AnsiString Name, Data;
  uint32_t Type = 0;
  for (uint32_t i = 0; i < 1000 && RegStoreEnumValue(Key, i, Name, &Type, &Data) == 0; ++i)
    (void)RegStoreQueryValue(Key, Name, &Type, &Data);
  for (uint32_t i = 0; i < 1000 && RegStoreEnumKey(Key, i, Name) == 0; ++i) {
    HKEY Sub = 0;
    if (RegStoreOpenKey(Key, Name, KEY_READ, Sub) != 0) continue;
    WalkKey(Sub, Depth + 1);
    RegStoreCloseKey(Sub);
  }
}

std::string ReadFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
}

// The saved form of the user root, or "" when the store does not read.
std::string SaveRoot(const fuzz::TTempDir& Dir, const std::string& Out) {
  const std::string Path = Dir.Path() + "/" + Out;
  if (RegStoreSaveKey(HKEY_CURRENT_USER, UTF8Decode(Path)) != 0) return std::string();
  return ReadFile(Path);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const fuzz::TTempDir& Dir = fuzz::TempDir();
  Dir.Empty();
  RegStoreSetFolders(UTF8Decode(Dir.Path()), UTF8Decode(Dir.Path()));
  const std::string Store = UTF8Encode(RegStoreFileName(HKEY_CURRENT_USER));
  const std::string File = Store.substr(Store.rfind('/') + 1);
  Dir.Put(File, std::string(reinterpret_cast<const char*>(Data), Size));
  RegStoreDropCache();
  std::string Saved;
  try {
    WalkKey(HKEY_CURRENT_USER, 0);
    Saved = SaveRoot(Dir, "saved1");
  } catch (const Exception&) {
    return 0;
  }
  if (Saved.empty()) return 0;
  Dir.Put(File, Saved);
  RegStoreDropCache();
  std::string Again;
  try {
    Again = SaveRoot(Dir, "saved2");
  } catch (const Exception&) {
    fuzz::Fail("a saved store does not read back");
  }
  fuzz::Check(Again == Saved, "a store saved, read and saved again differs");
  return 0;
}

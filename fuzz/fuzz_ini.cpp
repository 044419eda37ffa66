// INI readers: the bytes as an INI file, read by the direct reader and by
// the in-memory file (which also repairs what it cannot read).
#include <memory>

#include "FuzzTempDir.h"
#include "QVIniFiles.h"

namespace {
void ReadAll(TQVCustomINIFile& Ini) {
  TAnsiStringList Sections;
  Ini.ReadSections(&Sections);
  for (int i = 0; i < Sections.Count() && i < 200; ++i) {
    const AnsiString S = Sections.Get(i);
    TAnsiStringList Keys, Values;
    Ini.ReadSection(S, &Keys);
    Ini.ReadSectionValues(S, &Values);
    for (int k = 0; k < Keys.Count() && k < 200; ++k) {
      (void)Ini.ReadString(S, Keys.Get(k), "");
      (void)Ini.ReadInteger(S, Keys.Get(k), 0);
      (void)Ini.ReadFloat(S, Keys.Get(k), 0);
      (void)Ini.ReadDateTime(S, Keys.Get(k), 0);
      (void)Ini.ValueExists(S, Keys.Get(k));
    }
  }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const fuzz::TTempDir& Dir = fuzz::TempDir();
  Dir.Empty();
  const std::string File =
      Dir.Put("fuzz.ini", std::string(reinterpret_cast<const char*>(Data), Size));
  const UnicodeString Name = UTF8Decode(File);
  try {
    TQVIniFile Direct(Name);
    ReadAll(Direct);
  } catch (const Exception&) {
  }
  try {
    TQVMemIniFile Mem(Name, true, false);
    ReadAll(Mem);
    TAnsiStringList Lines;
    Mem.GetStrings(&Lines);
  } catch (const Exception&) {
  }
  return 0;
}

// Import sources: the bytes after the first as an import file, in the
// format the first byte picks (CSV, INI or XML), prepared by the importer as
// the import command does and each profile it lists read into a profile
// object; nothing is saved into the configuration.
#include <cstdlib>
#include <memory>
#include <string>

#include "ConfigScope.h"
#include "FuzzLeaks.h"
#include "FuzzTempDir.h"
#include "IEDIXML.h"
#include "ImportProfiles.h"
#include "ProfileForSyncApp.h"
#include "QVIniFiles.h"
#include "QuorvantaAppUnit.h"

namespace {

TQuorvantaApp& App() {
  static TQuorvantaApp* A = [] {
    // The importer's private copies go to the harness's folder too.
    setenv("TMPDIR", fuzz::TempDir().Path().c_str(), 1);
    return new TQuorvantaApp(std::vector<UnicodeString>{});
  }();
  return *A;
}

void ReadProfiles(TProfileImporter& I) {
  const size_t N = std::min<size_t>(I.AvailableProfileNames.size(), 20);
  for (size_t k = 0; k < N; ++k) {
    std::unique_ptr<tProfile> P = App().NewProfile(I.AvailableProfileNames[k]);
    if (I.CSVContents && I.CSVHeaders && k < I.CSVContents->size()) {
      (void)P->ImportFromCSVStringList(*(*I.CSVContents)[k], *I.CSVHeaders);
    } else if (I.XMLContents) {
      (void)P->ImportFromXML(*I.XMLContents, imAllSettings);
    } else if (I.NewIni) {
      TConfigScope Scope;
      Scope.Point(I.NewIni.get());
      (void)P->ReadFromRegistry(false, false);
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TQuorvantaApp& A = App();
  const fuzz::TTempDir& Dir = fuzz::TempDir();
  Dir.Empty();
  fuzz::TInput In(Data, Size);
  static const char* const Names[] = {"fuzz.csv", "fuzz.ini", "fuzz.xml"};
  const char* Name = Names[In.Byte() % 3];
  const std::string File = Dir.Put(Name, In.Rest());
  try {
    TProfileImporter I(A);
    if (I.Prepare(UTF8Decode(File))) ReadProfiles(I);
  } catch (const Exception&) {
  }
  // The private copy of an INI source is gone with the importer.
  std::error_code Ec;
  for (const auto& E : std::filesystem::directory_iterator(Dir.Path(), Ec))
    fuzz::Check(E.path().filename() == Name, "the importer left a file behind");
  return 0;
}

// Archive member names: an archive, either the bytes themselves (first byte
// odd) or one built from member names taken from the bytes (NUL-separated;
// a name that begins with "\x01" is a link whose target is the next part),
// extracted as the copier extracts (keeping folders or into one forced
// file) or tested. Nothing may land outside the destination folder, and no
// link extracted there may lead out of it.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FuzzLeaks.h"
#include "FuzzTempDir.h"
#include "SyncZIPPackages.h"
#include "ZipArchive.h"

namespace {

namespace fs = std::filesystem;

void BuildArchive(const std::string& Path, fuzz::TInput& In) {
  TZipArchive Z;
  std::string Err;
  if (!Z.Open(Path, true, Err)) return;
  for (int N = 0; N < 32; ++N) {
    std::string Name = In.Part();
    if (Name.empty()) break;
    TZipAddOptions O;
    O.Level = 0;
    O.MTime = 1000000000;
    std::string Data = "x";
    if (Name[0] == '\x01') {
      Name.erase(0, 1);
      Data = In.Part();
      O.UnixMode = 0120777;
    }
    (void)Z.AddBuffer(Name, Data, O, Err);
  }
  (void)Z.Close(Err);
}

bool Below(const std::string& Path, const std::string& Base) {
  return Path == Base || (Path.size() > Base.size() && Path.compare(0, Base.size(), Base) == 0 &&
                          Path[Base.size()] == '/');
}

void CheckExtraction(const fuzz::TTempDir& Dir) {
  std::error_code Ec;
  for (const auto& E : fs::directory_iterator(Dir.Path(), Ec)) {
    const std::string N = E.path().filename().string();
    fuzz::Check(N == "fuzz.zip" || N == "dest" || N == "outside",
                "an extraction wrote beside its destination");
  }
  fuzz::Check(fs::is_empty(Dir.Path() + "/outside", Ec), "an extraction wrote outside");
  char Real[PATH_MAX];
  fuzz::Check(realpath((Dir.Path() + "/dest").c_str(), Real) != nullptr, "no destination");
  const std::string Base = Real;
  for (auto It = fs::recursive_directory_iterator(Base, Ec);
       !Ec && It != fs::recursive_directory_iterator(); It.increment(Ec)) {
    if (!It->is_symlink(Ec)) continue;
    // A link that resolves (its target may be missing) resolves below.
    if (realpath(It->path().c_str(), Real))
      fuzz::Check(Below(Real, Base), "an extracted link leads out of the destination");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const fuzz::TTempDir& Dir = fuzz::TempDir();
  Dir.Empty();
  fs::create_directories(Dir.Path() + "/dest");
  fs::create_directories(Dir.Path() + "/outside");
  fuzz::TInput In(Data, Size);
  const uint8_t Mode = In.Byte();
  const std::string Zip = Dir.Path() + "/fuzz.zip";
  if (Mode & 1)
    Dir.Put("fuzz.zip", In.Rest());
  else
    BuildArchive(Zip, In);
  try {
    TdmZIPPackages Z;
    if (Z.OpenArchive(UTF8Decode(Zip), u"", caAES_256)) {
      for (const TdmZIPPackages::TMemberInfo& M : Z.Members()) {
        int64_t SliceSize = 0;
        int32_t Num = 0, Dep = 0;
        uint32_t Id = 0;
        UnicodeString DepName;
        ParseSliceComment(M.Comment, SliceSize, Num, Dep, Id, DepName, false);
      }
      const UnicodeString Dest = UTF8Decode(Dir.Path() + "/dest");
      switch ((Mode >> 1) & 3) {
      case 0:
        Z.ExtractFilesRelativeTo(Dest);
        break;
      case 1:
        Z.ExtractFilesTo(Dest, u"");
        break;
      case 2:
        Z.ExtractFilesTo(Dest, u"forced.name");
        break;
      default:
        Z.TestTheFiles();
      }
      Z.CloseArchive(false, false);
    }
  } catch (const Exception&) {
  }
  CheckExtraction(Dir);
  return 0;
}

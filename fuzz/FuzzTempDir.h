// One private temporary folder per harness process, for parsers that read
// files: replays run in parallel, so the folder is made with mkdtemp.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzCommon.h"

namespace fuzz {

class TTempDir {
public:
  TTempDir() {
    const char* Base = std::getenv("TMPDIR");
    std::string Templ = std::string(Base && *Base ? Base : "/tmp") + "/qvfuzz-XXXXXX";
    Check(mkdtemp(Templ.data()) != nullptr, "mkdtemp failed");
    FPath = Templ;
  }
  ~TTempDir() {
    std::error_code Ec;
    std::filesystem::remove_all(FPath, Ec);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return FPath; }
  // Writes Bytes as File in the folder (replacing it) and answers its path.
  std::string Put(const std::string& File, const std::string& Bytes) const {
    const std::string P = FPath + "/" + File;
    std::ofstream Out(P, std::ios::binary | std::ios::trunc);
    Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
    Out.close();
    Check(static_cast<bool>(Out), "cannot write the input file");
    return P;
  }
  // Removes every file the last run left, so runs do not see each other's.
  void Empty() const {
    std::error_code Ec;
    for (const auto& E : std::filesystem::directory_iterator(FPath, Ec))
      std::filesystem::remove_all(E.path(), Ec);
  }

private:
  std::string FPath;
};

// The process's folder, removed at exit.
inline const TTempDir& TempDir() {
  static const TTempDir Dir;
  return Dir;
}

} // namespace fuzz

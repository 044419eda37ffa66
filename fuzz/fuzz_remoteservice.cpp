// Remote service requests: the bytes as a listing request (first byte
// even) or a checksum request (odd) left in the communication folder, taken
// up by the service as it takes up any. "@DIR@" in the request stands for
// the harness's folder, so that requests can name the folders there. The
// service may read and write only below its communication folder: the
// folder beside it and the link that leads there stay untouched.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "FuzzLeaks.h"
#include "FuzzTempDir.h"
#include "QVFolderTraverse.h"
#include "SyncRemoteService.h"

namespace {

namespace fs = std::filesystem;

// comm/ (the served folder) with files, a subfolder and a link "out" to
// outside/, which holds one file.
void MakeTree(const fuzz::TTempDir& Dir) {
  Dir.Empty();
  fs::create_directories(Dir.Path() + "/comm/sub");
  fs::create_directories(Dir.Path() + "/outside");
  Dir.Put("comm/a.txt", "abc");
  Dir.Put("comm/sub/b c.dat", std::string(3000, 'b'));
  Dir.Put("outside/secret.txt", "secret");
  fuzz::Check(symlink("../outside", (Dir.Path() + "/comm/out").c_str()) == 0,
              "cannot make the link");
}

std::vector<std::string> Entries(const std::string& Folder) {
  std::vector<std::string> R;
  std::error_code Ec;
  for (const auto& E : fs::directory_iterator(Folder, Ec))
    R.push_back(E.path().filename().string());
  std::sort(R.begin(), R.end());
  return R;
}

void CheckOutsideUntouched(const fuzz::TTempDir& Dir) {
  fuzz::Check(Entries(Dir.Path()) == std::vector<std::string>{"comm", "outside"},
              "the service wrote beside its communication folder");
  fuzz::Check(Entries(Dir.Path() + "/outside") == std::vector<std::string>{"secret.txt"},
              "the service wrote outside its communication folder");
  char Target[64] = {};
  fuzz::Check(readlink((Dir.Path() + "/comm/out").c_str(), Target, sizeof Target - 1) > 0 &&
                  std::string(Target) == "../outside",
              "the service replaced the link out of its folder");
}

std::string WithDir(std::string S, const std::string& Dir) {
  for (size_t At = 0; (At = S.find("@DIR@", At)) != std::string::npos; At += Dir.size())
    S.replace(At, 5, Dir);
  return S;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const fuzz::TTempDir& Dir = fuzz::TempDir();
  MakeTree(Dir);
  fuzz::TInput In(Data, Size);
  const bool Checksum = In.Byte() & 1;
  const std::string Text = WithDir(In.Rest(), Dir.Path());
  const UnicodeString Comm = UTF8Decode(Dir.Path() + "/comm");
  tQVWindowsFolderTraverse Trav;
  TRemoteServiceSettings S;
  S.CommunicationFolder = Comm;
  S.Secret = "fuzz secret";
  TQVRemoteService Service(S, Trav);
  try {
    UnicodeString Err;
    if (Checksum) {
      TRemoteChecksumRequest R;
      (void)ParseRemoteChecksumRequest(Text, R, Err);
      Dir.Put("comm/Quorvanta.checksumrequest.fuzz.$$$", Text);
      (void)Service.ProcessChecksumRequest(Comm, Comm + u"/Quorvanta.checksumrequest.fuzz.$$$");
    } else {
      TRemoteListingRequest R;
      (void)ParseRemoteListingRequest(Text, R, Err);
      Dir.Put("comm/Quorvanta.listingrequest.$$$.1.$$$", Text);
      (void)Service.ProcessListingRequest(Comm + u"/Quorvanta.listingrequest.$$$.1.$$$");
    }
  } catch (const Exception&) {
  }
  CheckOutsideUntouched(Dir);
  return 0;
}

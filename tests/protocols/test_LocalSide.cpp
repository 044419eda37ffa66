// The local side under the contract every side keeps, and what only a local
// folder can show (permissions that let a folder be read but not searched).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "InternetSide.h"
#include "protocols/TraverserContract.h"

namespace {

struct TLocalSide : TContractSide {
  TempDir Dir{"qvcontract"};
  TLocalSide() {
    Disk = Dir.path();
    Base = FromNative(Disk);
    // Made by the registry where the local side is a member of it.
    TFTPSettings S;
    if (const TSideRegistration* R = FindSide(SideKindOf(Base, S))) {
      Settings = S;
      Trav.reset(R->Make(S, TRemoteRunHooks{}, true));
      Trav->BasePath = Base;
    } else {
      Trav = std::make_unique<tQVWindowsFolderTraverse>();
    }
  }
};

std::unique_ptr<TContractSide> MakeLocalSide() {
  return std::make_unique<TLocalSide>();
}

using LocalSide = TraverserContract;
QV_TRAVERSER_CONTRACT(LocalSide)
const std::map<std::string, std::string> LocalCannot = {
    {"FullSide",
     "a local folder's space cannot be limited without a file system of the test's own"}};
INSTANTIATE_TEST_SUITE_P(Local, LocalSide,
                         ::testing::Values(TContractParam{"Local", MakeLocalSide, LocalCannot}),
                         ContractParamName);
QV_TRAVERSER_CONTRACT_SLOW(LocalSide, MakeLocalSide)

// A folder that can be read but not searched (its entries cannot be
// examined) fails to list: it never reads as empty, nor as missing.
TEST(LocalSideOnly, ReadableButNotSearchableFolderFailsToList) {
  TLocalSide S;
  S.File("readonly/a", "1");
  S.File("readonly/b", "2");
  const std::string Msg = TraverserContractCases::RunUnprivileged(S, [&]() -> std::string {
    if (chmod((S.Disk + "/readonly").c_str(), 0400) != 0) return "chmod failed";
    int64_t End = -1;
    auto M = TraverserContractCases::List(S, "readonly", End);
    std::string R;
    if (End == 0 || End == 18 || End == 2 || End == 3)
      R = "listing ended with " + std::to_string(End) + " after " + std::to_string(M.size()) +
          " items";
    if (!S.Trav->DirectoryExists(TraverserContractCases::PathOf(S, "readonly"), true))
      R += "; not seen as a folder";
    chmod((S.Disk + "/readonly").c_str(), 0755);
    return R;
  });
  EXPECT_EQ(Msg, "");
}

} // namespace

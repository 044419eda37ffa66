// The in-memory side under the contract every side keeps, made through the
// registry, with all its abilities and with fewer; and its own parts: its
// registration and its stores.
#include <atomic>

#include <gtest/gtest.h>

#include "protocols/MemorySide.h"
#include "InternetSide.h"
#include "protocols/TraverserContract.h"

namespace {

// The registration is a member, so it is in place before the constructor body looks the side up.
// The overrides below act on the store directly, which lets a test prepare and inspect files
// without going through the traverser under test.
struct TMemoryContractSide : TContractSide {
  TMemorySideRegistration Registration;
  std::shared_ptr<TMemoryStore> Store;
  explicit TMemoryContractSide(TMemorySideAbilities A) : Registration(A) {
    // Create refuses a name that is still in use, so a running number gives each instance its own
    // store: "contract1", "contract2" and so on. The counter is atomic, so instances made in
    // parallel threads get different numbers too.
    static std::atomic<int> Count{0};
    Store = TMemoryStore::Create(u"contract" + IntToStr(++Count), A);
    Local = false;
    Settings = MemorySideSettings();
    Base = Store->Base();
    const TSideRegistration* R = FindSide(SideKindOf(Base, *Settings));
    if (!R) throw Exception(u"The memory side is not registered");
    TFTPSettings S = *Settings;
    Trav.reset(R->Make(S, TRemoteRunHooks{}, true));
    Trav->BasePath = Base;
  }
  void Folder(const std::string& Rel) override { Store->MakeFolder(Rel); }
  void File(const std::string& Rel, const std::string& Content) override {
    Store->PutFile(Rel, Content);
  }
  std::optional<std::string> Read(const std::string& Rel) override { return Store->ReadFile(Rel); }
  bool IsFolder(const std::string& Rel) override { return Store->IsFolder(Rel); }
  bool Exists(const std::string& Rel) override { return Store->Exists(Rel); }
  void Time(const std::string& Rel, TFileTime T) override { Store->SetTime(Rel, T); }
  std::set<std::string> Names(const std::string& Rel) override { return Store->Names(Rel); }
  // The refusal stays in the store after Body returns. It cannot reach another test's side,
  // because each side object has a store of its own.
  std::string WithRefused(const std::string& Rel,
                          const std::function<std::string()>& Body) override {
    Store->Refuse(Rel);
    return Body();
  }
  bool LimitSize(int64_t Bytes) override {
    Store->SetSizeLimit(Bytes);
    return true;
  }
};

std::unique_ptr<TContractSide> MakeMemorySide() {
  return std::make_unique<TMemoryContractSide>(TMemorySideAbilities{});
}
// Times to two seconds, no checksums.
std::unique_ptr<TContractSide> MakeCoarseMemorySide() {
  TMemorySideAbilities A;
  A.Hashes = false;
  // File times count units of 100 ns, so 20'000'000 units are two seconds.
  A.TimePrecision = 20'000'000;
  return std::make_unique<TMemoryContractSide>(A);
}
// Cannot rename, hash or set times.
std::unique_ptr<TContractSide> MakeBareMemorySide() {
  TMemorySideAbilities A;
  A.Rename = false;
  A.Hashes = false;
  A.SetTimes = false;
  return std::make_unique<TMemoryContractSide>(A);
}

using MemorySideContract = TraverserContract;
QV_TRAVERSER_CONTRACT(MemorySideContract)
INSTANTIATE_TEST_SUITE_P(Memory, MemorySideContract,
                         ::testing::Values(TContractParam{"Memory", MakeMemorySide},
                                           TContractParam{"Coarse", MakeCoarseMemorySide},
                                           TContractParam{"Bare", MakeBareMemorySide}),
                         ContractParamName);
QV_TRAVERSER_CONTRACT_SLOW(MemorySideContract, MakeMemorySide)

TEST(MemorySide, RegistrationSelectsItForItsScopeOnly) {
  const TFTPSettings Settings = MemorySideSettings();
  const UnicodeString Base = u"ext://reg/folder";
  ASSERT_EQ(SideKindOf(Base, Settings), skExternal);
  {
    // The registration lasts as long as this object. The lookup after the closing brace finds
    // nothing, which shows that its destructor takes the entry out again.
    TMemorySideRegistration Reg;
    const TSideRegistration* R = FindSide(skExternal);
    ASSERT_NE(R, nullptr);
    TFTPSettings S = Settings;
    std::unique_ptr<tQVFolderTraverse> T(R->Make(S, TRemoteRunHooks{}, true));
    ASSERT_NE(dynamic_cast<TMemorySide*>(T.get()), nullptr);
    EXPECT_FALSE(T->Capabilities().Local);
    const TSideCapabilities C = CapabilitiesOfSide(Base, Settings);
    EXPECT_FALSE(C.Local);
    EXPECT_TRUE(C.Hashes);
    EXPECT_EQ(C.Rename, TRenameAbilities::All());
    // Another external protocol is not the memory side's.
    TFTPSettings Other = Settings;
    Other.sExternalProtocolName = "elsewhere";
    // Make hands ownership to its caller. Should it return an object instead of throwing, delete
    // frees it and the test still fails.
    EXPECT_THROW(delete R->Make(Other, TRemoteRunHooks{}, true), ESideError);
  }
  EXPECT_EQ(FindSide(skExternal), nullptr);
}

TEST(MemorySide, StoresAreFoundByNameWhileTheyLive) {
  {
    auto S = TMemoryStore::Create(u"living");
    EXPECT_EQ(TMemoryStore::Find(u"living"), S);
    EXPECT_THROW(TMemoryStore::Create(u"living"), Exception);
    S->PutFile("a/b/c.txt", "abc");
    EXPECT_TRUE(S->IsFolder("a/b"));
    EXPECT_EQ(S->ReadFile("a/b/c.txt").value_or("-"), "abc");
    // Only file contents count towards the used bytes: the three bytes of "abc", and nothing for
    // the folders "a" and "a/b" that PutFile created on the way.
    EXPECT_EQ(S->UsedBytes(), 3);
    TMemorySide T(S);
    EXPECT_TRUE(T.FileExists(u"ext://living/a/b/c.txt", false, 1));
  }
  EXPECT_EQ(TMemoryStore::Find(u"living"), nullptr);
  // Made without a store, this traverser has only the name in the path to go by. The store of that
  // name ended with the block above, so the answer is 3, the Windows code for a path not found.
  TMemorySide T;
  EXPECT_FALSE(T.DirectoryExists(u"ext://living/a", true));
  EXPECT_EQ(T.InOutRes(), 3);
}

// Relative paths are taken from the folder ChDir entered.
TEST(MemorySide, RelativePathsFollowChDir) {
  auto S = TMemoryStore::Create(u"rel");
  S->PutFile("top/in/f", "12");
  TMemorySide T(S);
  EXPECT_TRUE(T.DirectoryExists(u"top", true));
  EXPECT_EQ(T.ChDir(u"ext://rel/top"), 0);
  EXPECT_EQ(T.FileSize(u"in/f", true, 1), 2);
  EXPECT_EQ(T.ChDir(u"nope"), 3);
  // A missing folder gives 3, while a path that names a file gives 267, the Windows code for an
  // invalid directory name. Neither failure moves the current folder, as the next check shows.
  EXPECT_EQ(T.ChDir(u"in/f"), 267);
  EXPECT_EQ(T.CurrentFolderPath(), u"ext://rel/top");
  // No way out of the base.
  EXPECT_FALSE(T.FileExists(u"../top/in/f", false, 1));
}

// One store serves traversers in several threads at once: every write lands
// whole and every thread sees the others' files.
TEST(MemorySide, OneStoreServesManyThreads) {
  auto S = TMemoryStore::Create(u"threads");
  constexpr int Threads = 4, Files = 40;
  std::atomic<int> Failures{0};
  RunThreads(Threads, [&](int I) {
    // The threads share the store but not the traverser, which keeps state of its own such as the
    // current folder and the last error.
    TMemorySide T(S);
    int32_t Made = 0;
    const UnicodeString Own = S->Base() + u"/t" + IntToStr(I);
    if (!T.MakeSurePathExists(Own, Made, false, false)) ++Failures;
    for (int F = 0; F < Files; ++F) {
      // Length and letter together identify a file: file 3 of thread 1 is 1003 times "b". Content
      // mixed up between threads or files shows up in the comparison.
      const std::string Content(size_t(1000 + F), char('a' + I));
      TStringStream Src(Content);
      T.QVPut(Src, Own + u"/f" + IntToStr(F), {});
      TStringStream Back;
      T.QVGet(Own + u"/f" + IntToStr(F), Back, {});
      if (Back.DataString() != Content) ++Failures;
      PDirType D = nullptr;
      int64_t R = T.FindFirst(S->Base() + u"/*", faAnyFile, D, {.ForceFreshRead = true});
      while (R == 0)
        R = T.FindNext(D);
      // 18 is the Windows code for no more files, the normal end of a search. Any other code means
      // that the listing broke while other threads were adding to the store.
      if (R != 18) ++Failures;
      T.FindClose(D);
    }
  });
  EXPECT_EQ(Failures.load(), 0);
  for (int I = 0; I < Threads; ++I)
    EXPECT_EQ(S->Names("t" + std::to_string(I)).size(), size_t(Files)) << I;
  // The total is 4 * (1000 + 1001 + ... + 1039) = 4 * 40780 = 163120 bytes. A lost or doubly
  // counted write changes it.
  int64_t Want = 0;
  for (int F = 0; F < Files; ++F)
    Want += Threads * (1000 + F);
  EXPECT_EQ(S->UsedBytes(), Want);
}

} // namespace

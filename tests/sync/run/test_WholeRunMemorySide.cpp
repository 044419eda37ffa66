// A whole run whose right side is not a local folder (the in-memory side):
// the mirror copies every file there with its time, and a second run after
// a change carries the change.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../SyncProfileRunTestSupport.h"
#include "protocols/MemorySide.h"

namespace {

// The memory side as the run's factory connects it.
class TConnectedMemorySide : public TMemorySide, public TInternetTraverserMark {
public:
  bool Connect(const TInternetTraverserRequest& R) override {
    BasePath = R.URL;
    return ChDir(R.URL) == 0;
  }
};

std::string Pattern(size_t Size) {
  std::string S(Size, '\0');
  for (size_t I = 0; I < Size; ++I)
    S[I] = char((I * 7 + I / 1013) & 0xFF);
  return S;
}

class WholeRunMemorySide : public TWholeRunTest {
protected:
  void SetUp() override {
    TWholeRunTest::SetUp();
    if (const TSideRegistration* Was = FindSide(skExternal)) Previous = *Was;
    TSideRegistration R;
    R.Kind = skExternal;
    R.Make = [](TFTPSettings&, const TRemoteRunHooks&, bool) -> tQVFolderTraverse* {
      return new TConnectedMemorySide();
    };
    R.Capabilities = TConnectedMemorySide().Capabilities();
    RegisterSide(std::move(R));
    Store = TMemoryStore::Create(u"wholerun" + IntToStr(int64_t(getpid())));
    Store->MakeFolder("backup");
  }
  void TearDown() override {
    if (Previous) {
      RegisterSide(*Previous);
    } else {
      TSideRegistration None;
      None.Kind = skExternal;
      RegisterSide(std::move(None));
    }
    TWholeRunTest::TearDown();
  }
  std::unique_ptr<TWholeRun> Mirror(const char* What) {
    auto P = MakeRun("MemorySide ", What);
    P->StoredRightPath = Store->Base() + u"/backup";
    P->RightFTPSettings = MemorySideSettings();
    AllowUnattendedChanges(*P);
    P->ExactMirrorDeletes = true;
    return P;
  }
  TFileTime TimeOf(const std::string& Rel) {
    std::lock_guard<std::mutex> L(Store->Lock);
    const TMemoryStore::TNode* N = Store->Walk(TMemoryStore::SplitBytes("backup/" + Rel));
    return N ? N->Time : -1;
  }
  std::optional<TSideRegistration> Previous;
  std::shared_ptr<TMemoryStore> Store;
};

TEST_F(WholeRunMemorySide, AMirrorAndAChangeArriveWithTheirTimes) {
  const time_t T = time(nullptr) - 7200;
  const std::string Big = Pattern(1500000);
  WriteFileAt(F.Left + "/a.txt", "alpha", T);
  WriteFileAt(F.Left + "/sub/b.bin", Big, T - 60);
  WriteFileAt(F.Left + "/sub/deeper/c.txt", "", T - 120);
  {
    auto P = Mirror("first");
    ASSERT_TRUE(P->Run(itNormal, true, false, false, false, 1)) << Native(P->LastRunReport);
  }
  EXPECT_EQ(Store->ReadFile("backup/a.txt").value_or("-"), "alpha");
  EXPECT_TRUE(Store->ReadFile("backup/sub/b.bin") == Big);
  EXPECT_EQ(Store->ReadFile("backup/sub/deeper/c.txt").value_or("-"), "");
  EXPECT_EQ(TimeOf("a.txt"), FileTimeFromUnix(T, 0));
  EXPECT_EQ(TimeOf("sub/b.bin"), FileTimeFromUnix(T - 60, 0));

  // A changed file, a new one and a removed one.
  WriteFileAt(F.Left + "/a.txt", "alpha, changed", T + 60);
  WriteFileAt(F.Left + "/new.txt", "new", T + 30);
  ASSERT_EQ(unlink((F.Left + "/sub/b.bin").c_str()), 0);
  {
    auto P = Mirror("second");
    ASSERT_TRUE(P->Run(itNormal, true, false, false, false, 1)) << Native(P->LastRunReport);
  }
  EXPECT_EQ(Store->ReadFile("backup/a.txt").value_or("-"), "alpha, changed");
  EXPECT_EQ(TimeOf("a.txt"), FileTimeFromUnix(T + 60, 0));
  EXPECT_EQ(Store->ReadFile("backup/new.txt").value_or("-"), "new");
  EXPECT_FALSE(Store->Exists("backup/sub/b.bin"));
  // The source is as it was.
  EXPECT_EQ(ReadFileText(F.Left + "/a.txt"), "alpha, changed");
}

// A file of a remote source that is gone when it is fetched to be zipped
// counts as one that no longer exists, though the side's words have no
// system text; the file beside it arrives.
TEST_F(WholeRunMemorySide, ARemoteSourceGoneBeforeItIsZippedCountsAsGone) {
  const TFileTime T = FileTimeFromUnix(time(nullptr) - 7200, 0);
  Store->PutFile("src/gone.txt", "gone", T);
  Store->PutFile("src/kept.txt", "kept", T);
  auto P = tSyncProfilePrep::Create<TAfterScanRun>();
  P->Name = UTF8Decode("MemorySide gone " + std::to_string(getpid()));
  F.Setup(*P);
  P->Formula = 2;
  P->MaximumReruns = 0;
  P->StoredLeftPath = Store->Base() + u"/src";
  P->LeftFTPSettings = MemorySideSettings();
  P->StoredRightPath = UTF8Decode(F.Right);
  P->CompressIndividuallyR = true;
  AllowUnattendedChanges(*P);
  P->AfterScan = [&] {
    TConnectedMemorySide Side;
    bool Gone = false;
    ASSERT_TRUE(Side.DeleteFile(Store->Base() + u"/src/gone.txt", Gone));
    ASSERT_TRUE(Gone);
  };
  EXPECT_FALSE(P->Run(itNormal, true, false, false, false, 1)) << Native(P->LastRunReport);
  EXPECT_EQ(P->SR->FilesThatNoLongerExist.load(), 1) << F.AllLogs();
  EXPECT_EQ(P->SR->FilesWithErrors.load(), 1) << F.AllLogs();
  EXPECT_EQ(P->SR->FilesCopiedL2R.load(), 1) << F.AllLogs();
  std::vector<std::string> Arrived;
  for (const auto& E : std::filesystem::directory_iterator(F.Right))
    Arrived.push_back(E.path().filename().string());
  ASSERT_EQ(Arrived.size(), 1u);
  EXPECT_EQ(Arrived[0].rfind("kept.txt", 0), 0u) << Arrived[0];
}

} // namespace

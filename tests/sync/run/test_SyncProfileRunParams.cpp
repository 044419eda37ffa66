// Run settings from the command line applied to the run object: what they
// change for the run, and that saving the profile meanwhile keeps the
// stored values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../SyncProfileRunTestSupport.h"
#include "SyncShellHooks.h"

namespace {

struct RunSettings : ::testing::Test {
  RunSettings() {
    Folders.Setup(P);
    P.Name = u"Run Settings " + IntToStr(int64_t(getpid()));
    AcceptsFurtherRuns = true;
  }
  ~RunSettings() override {
    ShellParameters().RunSettings.clear();
    AcceptsFurtherRuns = true;
  }
  void Apply(std::vector<UnicodeString> Params) {
    ShellParameters().RunSettings = std::move(Params);
    P.ProcessAdditionalParameters();
  }
  TRunTestFolders Folders;
  TRunTestProfile P;
};

TEST_F(RunSettings, NamesInAnyCaseValuesWholeAndOnlyWhatMayComeFromACommandLine) {
  P.ExecuteAfter = u"stored command";
  Apply({u"/maxversions=5", u"/KeepMultipleVersions=Yes", u"/Excl=a=b;*.TMP", u"/NoSuch=1",
         u"/ExecuteAfter=rm -rf x", u"/EncrPass=pw", u"/RightPath=ftp://u:pw@127.0.0.1/d",
         u"NoEquals"});
  EXPECT_EQ(P.MaxVersions, 5);
  EXPECT_TRUE(P.MultipleVersions);
  EXPECT_EQ(UTF8Encode(P.StoredExcludeFileMasks), "a=b;*.TMP");
  EXPECT_EQ(UTF8Encode(P.ExecuteAfter), "stored command");
  EXPECT_TRUE(P.EncryptionPassword.empty());
  EXPECT_EQ(UTF8Encode(P.StoredRightPath), Folders.Right);
  EXPECT_EQ(P.RunParametersRefused, 4);
  EXPECT_FALSE(AcceptsFurtherRuns);
  EXPECT_FALSE(P.FieldsRegistered());
}

TEST_F(RunSettings, NothingAppliedLeavesTheProcessTakingRuns) {
  Apply({u"/NoSuch=1"});
  EXPECT_TRUE(AcceptsFurtherRuns);
  EXPECT_EQ(P.RunParametersRefused, 1);
}

// A save while the run goes on writes the stored values; the run keeps its
// own afterwards.
TEST_F(RunSettings, SavingKeepsTheStoredValues) {
  P.MaxVersions = 2;
  P.StoredFileMasks = u"*.doc";
  P.SaveToRegistry(true);
  Apply({u"/MaxVersions=9", u"/FileMasks=*.txt"});
  ASSERT_EQ(P.MaxVersions, 9);
  P.WithStoredSettings([&] { P.SaveToRegistry(true); });
  EXPECT_EQ(P.MaxVersions, 9);
  EXPECT_EQ(UTF8Encode(P.StoredFileMasks), "*.txt");

  TRunTestProfile Stored;
  Stored.Name = P.Name;
  ASSERT_TRUE(Stored.ReadFromRegistry(false, false));
  EXPECT_EQ(Stored.MaxVersions, 2);
  EXPECT_EQ(UTF8Encode(Stored.StoredFileMasks), "*.doc");
}

} // namespace

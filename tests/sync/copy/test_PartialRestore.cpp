// Restore of a file from its chain of slice archives, on archives written by
// another tool (fixtures/slice_chain.py, Python's zipfile).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "BasicsPaths.h"
#include "SyncFileCopy.h"
#include "SyncFileStuff.h"
#include "SyncZIPPackages.h"
#include "SysUtilsW.h"
#include "TestSupport.h"
#include "../../Units/UnitsTestSupport.h"
#include "TestWords.h"
#include "sync/copy/CopierTestSink.h"

namespace {

const char* const ChainNames[] = {"data.bin.i77.n0.k6.s20000.zip",
                                  "data.bin.i77.n1.o0.k0.s20000.zip",
                                  "data.bin.i77.n2.o1.k0.s20000.zip"};

class PartialRestore : public ::testing::Test {
protected:
  // The chain, written by the independent script with its options.
  void MakeChain(const std::string& Options = "") {
    const std::string Here = __FILE__;
    const std::string Cmd = "rm -rf " + Left + " " + Tmp.path() + "/right && python3 " +
                            Here.substr(0, Here.rfind('/')) + "/fixtures/slice_chain.py " +
                            Tmp.path() + " " + Options + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(Cmd.c_str()), 0) << Cmd;
    ASSERT_EQ(mkdir(Left.c_str(), 0755), 0);
  }
  std::string Right(const std::string& Name) const { return Tmp.path() + "/right/" + Name; }
  std::string Version(int N) const { return ReadFileText(Tmp.File("v" + std::to_string(N))); }

  // A copier set up as the copy dispatch leaves it for a restore: the row
  // with the versions found beside the archive, the archive open.
  void Prepare(const std::string& Start, const std::vector<std::string>& Listed) {
    Row = std::make_unique<TFileListEntry>();
    Row->SetNameW(u"data.bin");
    Row->EnsureAlternateFileNames();
    for (const std::string& N : Listed)
      Row->GetAlternateFileNames()->AddWithEmptyDirItem(UTF8Decode(N), true);
    C = std::make_unique<TFileCopyClass>(Settings, &Sink);
    C->PFileRec = Row.get();
    C->TheName = u"data.bin";
    C->Source = C->OrigSource = FromNative(Right(Start));
    C->Dest = C->OriginalDest = C->TheActualFileNameAtDest = FromNative(Target);
    C->DestPath = FromNative(Left);
    C->SrcSize = 20000;
    ASSERT_TRUE(C->dmZIPPackages->OpenArchive(C->Source, u"", caAES_256)) << Start;
  }

  // Nothing but the final name (when there) and what the test put there.
  std::vector<std::string> LeftFiles() const {
    std::vector<std::string> R;
    for (const auto& E : std::filesystem::directory_iterator(Left))
      R.push_back(E.path().filename().string());
    std::sort(R.begin(), R.end());
    return R;
  }

  TempDir Tmp{"qvrestore"};
  const std::string Left = Tmp.File("left");
  const std::string Target = Tmp.File("left/data.bin");
  TCopySettings Settings;
  TRecordingSink Sink;
  std::unique_ptr<TFileListEntry> Row;
  std::unique_ptr<TFileCopyClass> C;
  ThreadLogCapture Log{Tmp.File("run.log")};
};

} // namespace

TEST_F(PartialRestore, EveryKeptVersionIsRebuiltByteIdenticalFromItsChain) {
  MakeChain();
  const std::vector<std::string> All(std::begin(ChainNames), std::end(ChainNames));
  // Listed in any order: the chain is followed by its names and numbers.
  const std::vector<std::string> Reversed(All.rbegin(), All.rend());
  for (int N : {2, 1, 0})
    for (const auto* Listed : {&All, &Reversed}) {
      SCOPED_TRACE(N);
      unlink(Target.c_str());
      Prepare(ChainNames[N], *Listed);
      EXPECT_EQ(C->HandlePartialExtraction(false), 0);
      EXPECT_TRUE(ReadFileText(Target) == Version(N));
      EXPECT_EQ(LeftFiles(), std::vector<std::string>{"data.bin"});
      EXPECT_TRUE(Has(Log.Text(), "MD5 verified successfully for data.bin"));
    }
  // The status shows the archive in hand with its sequence number.
  bool Shown = false;
  for (const UnicodeString& L : Sink.StatusLines)
    Shown = Shown || Has(UTF8Encode(L), "Kopiere data.bin, Datei Nr.  ");
  EXPECT_TRUE(Shown);
}

TEST_F(PartialRestore, TheSecondMethodRebuildsAChainWhoseNewestArchiveNamesAnOlderBase) {
  // Version 2 names version 0 as its base: the first method misses the
  // slice only version 1 holds, its MD5 check says so, and the second method
  // applies the chain from its base on, checking every step.
  MakeChain("skip-dependency");
  ASSERT_TRUE(WriteFileText(Target, "old"));
  Prepare(ChainNames[2], {ChainNames[0], ChainNames[1], ChainNames[2]});
  EXPECT_EQ(C->RestorePartialBackup(), 0);
  EXPECT_TRUE(ReadFileText(Target) == Version(2)) << Log.Text();
  EXPECT_EQ(LeftFiles(), std::vector<std::string>{"data.bin"});
  const std::string L = Log.Text();
  EXPECT_TRUE(Has(L, "MD5 checksum mismatch after restore: data.bin"));
  EXPECT_TRUE(Has(L, "RETRYING THE RESTORE WITH DIFFERENT METHOD"));
}

TEST_F(PartialRestore, AMissingOrDamagedLinkIsNamedAndTheOldFileStays) {
  struct Case {
    const char* What;
    void (*Break)(const std::string& Archive);
    const char* Raised;
    const char* Logged;
  } Cases[] = {
      {"missing", [](const std::string& A) { unlink(A.c_str()); },
       "MD5 checksum mismatch after restore: data.bin", "File does not exist: "},
      {"damaged",
       [](const std::string& A) {
         // The data of the member of slice 7, which no newer archive holds.
         std::string Z = ReadFileText(A);
         const size_t At = Z.find("data.bin_offs_14336.part");
         ASSERT_NE(At, std::string::npos);
         for (size_t I = At + 40; I < At + 80; ++I)
           Z[I] = char(Z[I] ^ 0x5A);
         WriteFileText(A, Z);
       },
       "Stream read error", "Cannot read "},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.What);
    MakeChain();
    ASSERT_TRUE(WriteFileText(Target, "old"));
    K.Break(Right(ChainNames[1]));
    Prepare(ChainNames[2], {ChainNames[0], ChainNames[1], ChainNames[2]});
    try {
      C->RestorePartialBackup();
      ADD_FAILURE() << "no failure raised";
    } catch (const Exception& E) {
      EXPECT_TRUE(Has(UTF8Encode(E.Message()), K.Raised)) << UTF8Encode(E.Message());
    }
    EXPECT_EQ(ReadFileText(Target), "old");
    const std::string L = Log.Text();
    EXPECT_TRUE(Has(L, std::string(K.Logged) + Right(ChainNames[1]))) << L;
    // The rebuilt data are kept aside under a name that says what they are.
    EXPECT_EQ(LeftFiles(), (std::vector<std::string>{"data.bin", "data.bin.uncertainrestore"}));
  }
}

// A slice archive copied to the destination whose restore fails keeps the
// failure's own words as the row's error, whatever the file is named.
TEST_F(PartialRestore, AFailedRestoreOfACopiedArchiveKeepsItsOwnMessage) {
  MakeChain();
  ASSERT_TRUE(WriteFileText(Target, "old"));
  unlink(Right(ChainNames[1]).c_str());
  Prepare(ChainNames[2], {ChainNames[0], ChainNames[1], ChainNames[2]});
  C->dmZIPPackages->CloseArchive(false, false);
  // The archive as the copy left it at the destination.
  const std::string Copied = Left + "/" + ChainNames[2];
  ASSERT_TRUE(WriteFileText(Copied, ReadFileText(Right(ChainNames[2]))));
  C->Dest = C->TheActualFileNameAtDest = FromNative(Copied);
  C->TheName = u"IMG_0035.bin";
  EXPECT_EQ(C->UnzipCopiedFile(), 13);
  EXPECT_EQ(UTF8Encode(C->OurLastErrorMsg), "MD5 checksum mismatch after restore: IMG_0035.bin");
  EXPECT_EQ(ReadFileText(Target), "old");
}

TEST_F(PartialRestore, APlainFileAtTheStartOfTheChainGivesTheSlicesNoArchiveHolds) {
  MakeChain("plain-base");
  Prepare(ChainNames[2], {"data.bin", ChainNames[1], ChainNames[2]});
  EXPECT_EQ(C->HandlePartialExtraction(false), 0);
  EXPECT_TRUE(ReadFileText(Target) == Version(2)) << Log.Text();
  EXPECT_EQ(LeftFiles(), std::vector<std::string>{"data.bin"});
}

TEST_F(PartialRestore, AnIncompleteRestoreWithoutChecksumIsRefused) {
  // Without MD5.TXT only the slice count decides, and the base is missing.
  MakeChain("no-md5");
  unlink(Right(ChainNames[0]).c_str());
  Prepare(ChainNames[2], {ChainNames[0], ChainNames[1], ChainNames[2]});
  try {
    C->RestorePartialBackup();
    ADD_FAILURE() << "no failure raised";
  } catch (const Exception& E) {
    EXPECT_EQ(UTF8Encode(E.Message()),
              "Restore error, restored slices: 3 of 10 (slice size: 2048)");
  }
  EXPECT_EQ(SizeOf(Target), -1);
  EXPECT_EQ(LeftFiles(), std::vector<std::string>{"data.bin.uncertainrestore"});
  // Only a checksum that does not match is tried again another way.
  EXPECT_FALSE(Has(Log.Text(), "RETRYING THE RESTORE")) << Log.Text();
}

TEST_F(PartialRestore, ARestoreToAnInternetPathIsRefusedBeforeAnythingIsWritten) {
  MakeChain();
  Prepare(ChainNames[2], {ChainNames[0], ChainNames[1], ChainNames[2]});
  // The destination side is not a local folder: the copier asks the side,
  // not the path.
  C->DstIsFTP = true;
  C->TheActualFileNameAtDest = u"ftp://example.invalid/data.bin";
  try {
    C->HandlePartialExtraction(false);
    ADD_FAILURE() << "no failure raised";
  } catch (const Exception& E) {
    EXPECT_EQ(UTF8Encode(E.Message()), "Cannot restore via Internet Protocol.");
  }
  EXPECT_TRUE(LeftFiles().empty());
}

// The libzip layer on real archive files.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "ZipArchive.h"

namespace {

TEST(ZipArchive, QueuedMembersAreWrittenAtCommitAndReadBackWithTheirCrc) {
  TempDir T;
  WriteFileText(T.File("src"), "0123456789abcdef");
  TZipArchive Z;
  std::string Err;
  ASSERT_TRUE(Z.Open(T.File("a.zip"), true, Err)) << Err;
  TZipAddOptions O;
  O.MTime = 1600000000;
  ASSERT_TRUE(Z.AddFileRange(T.File("src"), "whole", 0, -1, O, Err)) << Err;
  ASSERT_TRUE(Z.AddFileRange(T.File("src"), "range", 4, 6, O, Err)) << Err;
  ASSERT_TRUE(Z.AddFileRange(T.File("src"), "empty", 16, 0, O, Err)) << Err;
  O.Comment = "note";
  ASSERT_TRUE(Z.AddBuffer("text", "hello", O, Err)) << Err;
  // Nothing is on disk before the commit.
  EXPECT_FALSE(std::filesystem::exists(T.File("a.zip")));
  ASSERT_TRUE(Z.Commit(Err)) << Err;
  ASSERT_TRUE(std::filesystem::exists(T.File("a.zip")));
  const std::vector<TZipMember> M = Z.Members();
  ASSERT_EQ(M.size(), 4u);
  std::map<std::string, std::string> Got;
  for (const TZipMember& X : M) {
    std::string Data;
    int ZE = 0;
    ASSERT_TRUE(Z.ReadAll(X.Index, Data, Err, ZE)) << Err;
    Got[X.Name] = Data;
  }
  EXPECT_EQ(Got["whole"], "0123456789abcdef");
  EXPECT_EQ(Got["range"], "456789");
  EXPECT_EQ(Got["empty"], "");
  EXPECT_EQ(Got["text"], "hello");
  EXPECT_EQ(M[3].Comment, "note");
  EXPECT_EQ(M[0].MTime, 1600000000); // even: DOS times have 2 s steps
  EXPECT_TRUE(Z.Close(Err)) << Err;
  EXPECT_TRUE(TZipArchive::IsValidArchiveFile(T.File("a.zip")));
}

TEST(ZipArchive, DeletingByMaskAndCountingLiveMembers) {
  TempDir T;
  TZipArchive Z;
  std::string Err;
  ASSERT_TRUE(Z.Open(T.File("a.zip"), true, Err));
  TZipAddOptions O;
  for (const char* N : {"a_offs_0.part", "a_offs_512.part", "MD5.TXT"})
    ASSERT_TRUE(Z.AddBuffer(N, "x", O, Err));
  ASSERT_TRUE(Z.Commit(Err));
  EXPECT_EQ(Z.DeleteMatching("*.part"), 2);
  EXPECT_EQ(Z.Count(), 1);
  ASSERT_TRUE(Z.Commit(Err));
  ASSERT_EQ(Z.Members().size(), 1u);
  EXPECT_EQ(Z.Members()[0].Name, "MD5.TXT");
}

TEST(ZipArchive, AesMembersNeedTheirPasswordToBeRead) {
  TempDir T;
  TZipArchive Z;
  std::string Err;
  ASSERT_TRUE(Z.Open(T.File("a.zip"), true, Err));
  TZipAddOptions O;
  O.Crypto = TZipCrypto::AES256;
  O.Password = "secret";
  ASSERT_TRUE(Z.AddBuffer("m", "confidential", O, Err)) << Err;
  ASSERT_TRUE(Z.Close(Err)) << Err;

  TZipArchive R;
  ASSERT_TRUE(R.Open(T.File("a.zip"), false, Err));
  ASSERT_EQ(R.Members().at(0).EncryptionMethod, 0x0103);
  std::string Data;
  int ZE = 0;
  EXPECT_FALSE(R.ReadAll(0, Data, Err, ZE));
  EXPECT_EQ(ZE, 26); // no password
  R.SetReadPassword("wrong");
  EXPECT_FALSE(R.ReadAll(0, Data, Err, ZE));
  EXPECT_EQ(ZE, 27); // wrong password
  R.SetReadPassword("secret");
  ASSERT_TRUE(R.ReadAll(0, Data, Err, ZE)) << Err;
  EXPECT_EQ(Data, "confidential");
}

TEST(ZipArchive, ACancelledCommitWritesNothingAndKeepsTheChanges) {
  TempDir T;
  std::string Big(1 << 20, 'x');
  WriteFileText(T.File("src"), Big);
  TZipArchive Z;
  std::string Err;
  ASSERT_TRUE(Z.Open(T.File("a.zip"), true, Err));
  TZipAddOptions O;
  ASSERT_TRUE(Z.AddFileRange(T.File("src"), "m", 0, -1, O, Err));
  Z.Progress = [](double) { return true; };
  bool Cancelled = false;
  EXPECT_FALSE(Z.Commit(Err, &Cancelled));
  EXPECT_TRUE(Cancelled);
  EXPECT_FALSE(std::filesystem::exists(T.File("a.zip")));
  Z.Progress = nullptr;
  EXPECT_TRUE(Z.Close(Err)) << Err;
  EXPECT_TRUE(TZipArchive::IsValidArchiveFile(T.File("a.zip")));
}

TEST(ZipArchive, ACorruptFileIsNoValidArchive) {
  TempDir T;
  WriteFileText(T.File("bad.zip"), "PK\x03\x04 not really");
  EXPECT_FALSE(TZipArchive::IsValidArchiveFile(T.File("bad.zip")));
  EXPECT_FALSE(TZipArchive::IsValidArchiveFile(T.File("missing.zip")));
}

} // namespace

// The libzip layer on real archive files.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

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
  // A length of -1 means up to the end of the file, here all 16 bytes.
  ASSERT_TRUE(Z.AddFileRange(T.File("src"), "whole", 0, -1, O, Err)) << Err;
  ASSERT_TRUE(Z.AddFileRange(T.File("src"), "range", 4, 6, O, Err)) << Err;
  // Offset 16 is just past the last byte; an empty range there is accepted.
  ASSERT_TRUE(Z.AddFileRange(T.File("src"), "empty", 16, 0, O, Err)) << Err;
  // The options apply per call, so only the member added next gets the comment.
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
    // Members are read by their index; the map then finds the data by name. The checks on M[3] and
    // M[0] rely on members being listed in the order they were added.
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
  // Members marked for deletion drop out of the count at once, before the commit writes the
  // change.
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
  // Close writes what is queued; no Commit was called before it.
  ASSERT_TRUE(Z.Close(Err)) << Err;

  TZipArchive R;
  ASSERT_TRUE(R.Open(T.File("a.zip"), false, Err));
  // The listing needs no password, only reading the data does.
  ASSERT_EQ(R.Members().at(0).EncryptionMethod, 0x0103);
  std::string Data;
  int ZE = 0;
  EXPECT_FALSE(R.ReadAll(0, Data, Err, ZE));
  EXPECT_EQ(ZE, 26); // no password
  R.SetReadPassword("wrong");
  EXPECT_FALSE(R.ReadAll(0, Data, Err, ZE));
  EXPECT_EQ(ZE, 27); // wrong password
  // Failed reads leave the archive usable: the same object succeeds once the password is right.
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
  // Returning true from the hook asks for the commit to stop.
  Z.Progress = [](double) { return true; };
  bool Cancelled = false;
  EXPECT_FALSE(Z.Commit(Err, &Cancelled));
  // The flag tells a cancelled commit from one that failed, as both return false.
  EXPECT_TRUE(Cancelled);
  EXPECT_FALSE(std::filesystem::exists(T.File("a.zip")));
  // Close writes the queued member, so the hook has to go first or it would cancel that write too.
  // The valid archive afterwards shows that the member was still queued.
  Z.Progress = nullptr;
  EXPECT_TRUE(Z.Close(Err)) << Err;
  EXPECT_TRUE(TZipArchive::IsValidArchiveFile(T.File("a.zip")));
}

TEST(ZipArchive, ACorruptFileIsNoValidArchive) {
  TempDir T;
  // Starts with the signature of a zip member, so a test of the first bytes alone would accept it.
  WriteFileText(T.File("bad.zip"), "PK\x03\x04 not really");
  EXPECT_FALSE(TZipArchive::IsValidArchiveFile(T.File("bad.zip")));
  EXPECT_FALSE(TZipArchive::IsValidArchiveFile(T.File("missing.zip")));
}

// The work files of writers that were killed go when the archive is
// written again; a live writer's, our own and names that are not certainly
// ours (libzip's "<archive>.XXXXXX", a link, another archive's, a file
// without the work-file mark: a user's of that name) stay. A work
// name that is taken (in a process of its own, the first one it would use)
// is passed over, never replaced or removed.
TEST(ZipArchive, OnlyTheWorkFilesOfKilledWritersAreRemoved) {
  TempDir T;
  const std::string Zip = T.File("p.zip");
  const pid_t Dead = fork();
  // Leaves without running the exit handlers or flushing the buffers copied from the test process.
  if (Dead == 0) _exit(0);
  ASSERT_GT(Dead, 0);
  // Until it is reaped, an ended child still holds its process id. Only after this does the id
  // stand for a writer that is gone.
  waitpid(Dead, nullptr, 0);
  const std::string D = std::to_string(Dead), Me = std::to_string(getpid());
  const std::string Gone = "p.zip." + D + "-3.qvziptmp";
  // With 4242 as the dead id, p.zip.4242-3.qvziptmp must go. The same name without "-3", with "-x"
  // for the number, with a longer ending or for q.zip does not fit the pattern and stays.
  const std::vector<std::string> Kept = {"p.zip." + Me + "-1.qvziptmp",
                                         "p.zip.1-1.qvziptmp", // ours, init's (alive)
                                         "p.zip.Ab12Cd",       // a user's or libzip's
                                         "p.zip." + D + ".qvziptmp",
                                         "p.zip." + D + "-x.qvziptmp",
                                         "q.zip." + D + "-1.qvziptmp",
                                         "p.zip." + D + "-2.qvziptmpx",
                                         "p.zip." + D + "-5.qvziptmp"}; // unmarked
  WriteFileText(T.File(Gone), "left over");
  for (const std::string& K : Kept)
    WriteFileText(T.File(K), "keep");
  // Stops before the last name, which stays unmarked. The others carry the mark, so they have to
  // be kept because of their name or their living process.
  for (size_t I = 0; I + 1 < Kept.size(); ++I)
    ASSERT_EQ(setxattr(T.File(Kept[I]).c_str(), "user.quorvanta.work", "1", 1, 0), 0);
  ASSERT_EQ(setxattr(T.File(Gone).c_str(), "user.quorvanta.work", "1", 1, 0), 0);
  // The link has the name of a dead writer's file and leads to a marked one, so a check that
  // followed links would take it for a leftover.
  ASSERT_EQ(symlink(T.File("p.zip.Ab12Cd").c_str(), T.File("p.zip." + D + "-4.qvziptmp").c_str()),
            0);
  TZipArchive A;
  std::string Err;
  TZipAddOptions O;
  ASSERT_TRUE(A.Open(Zip, true, Err)) << Err;
  ASSERT_TRUE(A.AddBuffer("one", "1", O, Err)) << Err;
  ASSERT_TRUE(A.Commit(Err)) << Err;
  // The archive stays open after a commit and takes further members; Close writes this one.
  ASSERT_TRUE(A.AddBuffer("two", "2", O, Err)) << Err;
  ASSERT_TRUE(A.Close(Err)) << Err;
  EXPECT_FALSE(std::filesystem::exists(T.File(Gone)));
  // A closed archive counts no members, so it is opened again to see both.
  EXPECT_EQ(A.Count(), 0);
  ASSERT_TRUE(A.Open(Zip, false, Err)) << Err;
  EXPECT_EQ(A.Count(), 2);
  for (const std::string& K : Kept)
    EXPECT_EQ(ReadFileText(T.File(K)), "keep") << K;
  EXPECT_TRUE(std::filesystem::is_symlink(T.File("p.zip." + D + "-4.qvziptmp")));
  // The archive under its name carries no mark.
  char V[4];
  // getxattr returns a negative value when the attribute is absent, so the mark must not stay on
  // the finished archive.
  EXPECT_LT(getxattr(Zip.c_str(), "user.quorvanta.work", V, sizeof V), 0);
}

// While a commit writes, the folder shows no new name; many small members
// (deflated ahead by threads) and a large one (streamed) read back whole.
TEST(ZipArchive, ACommitShowsNoWorkNameAndMembersDeflatedAheadReadBack) {
  TempDir T;
  const std::string Zip = T.File("w.zip");
  std::vector<std::string> Data;
  for (int I = 0; I < 40; ++I) {
    std::string S;
    for (int K = 0; K < 200 + I * 37; ++K)
      S += "line " + std::to_string(K * I) + "\n";
    Data.push_back(S);
    WriteFileText(T.File("f" + std::to_string(I)), S);
  }
  std::string Big(3 << 20, '\0');
  // A fixed formula fills the 3 MiB with varying bytes that are the same in each run.
  for (size_t K = 0; K < Big.size(); ++K)
    Big[K] = char((K * 2654435761u) >> 13);
  WriteFileText(T.File("big"), Big);
  TZipArchive A;
  std::string Err;
  ASSERT_TRUE(A.Open(Zip, true, Err)) << Err;
  TZipAddOptions O;
  O.Level = 9;
  for (int I = 0; I < 40; ++I)
    ASSERT_TRUE(
        A.AddFileRange(T.File("f" + std::to_string(I)), "f" + std::to_string(I), 0, -1, O, Err))
        << Err;
  ASSERT_TRUE(A.AddFileRange(T.File("big"), "big", 0, -1, O, Err)) << Err;
  // A second member from the source of f3, to show that a range is cut correctly: 100 bytes from
  // offset 5.
  ASSERT_TRUE(A.AddFileRange(T.File("f3"), "f3 part", 5, 100, O, Err)) << Err;
  // Counted once the sources f0 to f39 and big are written and before the commit, as the number
  // that each progress report must find again.
  size_t Entries = 0;
  for (const auto& E : std::filesystem::directory_iterator(T.path()))
    ++Entries, (void)E;
  bool Extra = false;
  // The archive itself appears only when it is whole (the last report).
  A.Progress = [&](double) {
    size_t Now = 0;
    for (const auto& E : std::filesystem::directory_iterator(T.path()))
      if (E.path().filename() != "w.zip") ++Now;
    if (Now != Entries) Extra = true;
    // Returning false lets the commit go on.
    return false;
  };
  ASSERT_TRUE(A.Commit(Err)) << Err;
  EXPECT_FALSE(Extra);
  auto Read = [&](const std::string& Name) {
    for (const TZipMember& M : A.Members())
      if (M.Name == Name) {
        std::string Got;
        int Code = 0;
        // The data arrives in pieces through the callback, which joins them. An unknown name gives
        // the text "missing", which then fails the comparison.
        EXPECT_TRUE(A.ReadMember(
            M.Index,
            [&](const char* P, size_t N) {
              Got.append(P, N);
              return true;
            },
            Err, Code))
            << Err;
        return Got;
      }
    return std::string("missing");
  };
  for (int I = 0; I < 40; ++I)
    EXPECT_EQ(Read("f" + std::to_string(I)), Data[I]) << I;
  EXPECT_EQ(Read("big"), Big);
  EXPECT_EQ(Read("f3 part"), Data[3].substr(5, 100));
  // Everything has been committed, so discarding loses nothing.
  A.Discard();
  EXPECT_TRUE(TZipArchive::IsValidArchiveFile(Zip));
  auto Sh = [](const std::string& Cmd, std::string& Out) {
    Out.clear();
    FILE* P = popen((Cmd + " 2>&1").c_str(), "r");
    if (!P) return -1;
    char Buf[512];
    while (fgets(Buf, sizeof Buf, P))
      Out += Buf;
    // The output is read to its end before this. The result is 0 only when the command ran and
    // exited with 0; -1 above means that it could not be started.
    return pclose(P);
  };
  std::string Out;
  // unzip tests each member against its stored CRC, which checks the archive with a reader other
  // than libzip.
  EXPECT_EQ(Sh("unzip -tq " + Zip, Out), 0) << Out;
  // The members deflated ahead tell what libzip's own deflating tells (the
  // large one): version 2.0 needed, the level's flag bits (maximum).
  EXPECT_EQ(Sh("python3 -c \"import zipfile,sys; print(sorted(set((i.flag_bits & 6, "
               "i.extract_version, i.compress_type) for i in zipfile.ZipFile(sys.argv[1])."
               "infolist())))\" " +
                   Zip,
               Out),
            0)
      << Out;
  // A set with one entry means that all 42 members agree: flag bits 2 for the maximum level, 20
  // for version 2.0 and 8 for deflate. A member deflated ahead with other header values would add
  // a second entry.
  EXPECT_EQ(Out, "[(2, 20, 8)]\n");
}

} // namespace

// The record of uploads begun: what is pending of running processes stays
// theirs, only what processes that are gone left is handed out to settle.
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "TestSupport.h"
#include "UploadRecord.h"
#include <gtest/gtest.h>

namespace {

// A process id that no process has any more.
pid_t GonePid() {
  const pid_t P = fork();
  if (P == 0) _exit(0);
  int Status = 0;
  waitpid(P, &Status, 0);
  return P;
}

TEST(UploadRecord, OnlyWhatGoneProcessesLeftIsAbandonedAndEverythingPendingIsKnown) {
  TempDir T("qvuprec");
  const std::string Path = T.File("Work.pending");
  const std::string Gone = std::to_string(GonePid());
  const std::string Mine = std::to_string(getpid());
  // Another run of this computer (a process still there) and a killed one,
  // with a line the kill cut short and an upload that ended.
  ASSERT_TRUE(WriteFileText(Path, "begin\t" + Mine + "\t/d/.~qvlive.tmp\t/d/.~qvlive.tmp\n" +
                                      "begin\t" + Gone + "\t/d/.~qvdead.tmp\t/d/.~qvdead.tmp\n" +
                                      "begin\t" + Gone + "\t/d/.~qvdone.tmp\t/d/.~qvdone.tmp\n" +
                                      "end\t" + Gone + "\t/d/.~qvdone.tmp\n" + "begin\t" + Gone +
                                      "\t/d/.~qvcut.tmp\t/d/.~qv"));
  const TUploadRecord R(Path);
  EXPECT_EQ(R.PendingKeys(), (std::set<AnsiString>{"/d/.~qvlive.tmp", "/d/.~qvdead.tmp"}));
  const auto Left = R.Abandoned();
  ASSERT_EQ(Left.size(), 1u);
  EXPECT_EQ(Left[0].second, "/d/.~qvdead.tmp");
  TUploadRecord W(Path);
  W.End(Left[0].first);
  EXPECT_EQ(R.PendingKeys(), std::set<AnsiString>{"/d/.~qvlive.tmp"});
  EXPECT_TRUE(R.Abandoned().empty());
  // No record: nothing is anybody's.
  EXPECT_TRUE(TUploadRecord(T.File("none.pending")).PendingKeys().empty());
}

// Uploads that ended leave nothing behind once a run has looked for
// abandoned ones: the record does not grow with every upload ever made.
TEST(UploadRecord, EndedUploadsAreDroppedWhenTheRecordIsRead) {
  TempDir T("qvuprec");
  const std::string Path = T.File("Work.pending");
  const std::string Gone = std::to_string(GonePid());
  TUploadRecord R(Path);
  for (int I = 0; I < 50; ++I) {
    const AnsiString W = "/d/.~qv" + std::to_string(I) + ".tmp";
    R.Begin(W, W);
    if (I != 7) R.End(W);
  }
  // A killed run's open upload (of a process that is gone) with a line cut
  // short after it.
  ASSERT_TRUE(WriteFileText(Path, ReadFileText(Path) + "begin\t" + Gone +
                                      "\t/d/.~qvdead.tmp\t/d/.~qvdead.tmp\n" + "begin\t" + Gone +
                                      "\t/d/.~qvcut"));
  const auto Left = R.Abandoned();
  ASSERT_EQ(Left.size(), 1u);
  EXPECT_EQ(Left[0].second, "/d/.~qvdead.tmp");
  EXPECT_EQ(ReadFileText(Path), "begin\t" + std::to_string(getpid()) +
                                    "\t/d/.~qv7.tmp\t/d/.~qv7.tmp\n" + "begin\t" + Gone +
                                    "\t/d/.~qvdead.tmp\t/d/.~qvdead.tmp\n");
  // What is open is still known, and ends as before.
  EXPECT_EQ(R.PendingKeys(), (std::set<AnsiString>{"/d/.~qv7.tmp", "/d/.~qvdead.tmp"}));
  R.End(Left[0].first);
  R.End("/d/.~qv7.tmp");
  EXPECT_TRUE(R.Abandoned().empty());
  EXPECT_EQ(ReadFileText(Path), "");
}

// A record stays open between its lines, yet every line reaches the file
// that bears its name: one removed or replaced under it since, one another
// process rewrote in place, one a kill left with a line cut short.
TEST(UploadRecord, ARecordKeptOpenWritesIntoTheFileOfItsName) {
  TempDir T("qvuprec");
  const std::string Path = T.File("Work.pending");
  const std::string Gone = std::to_string(GonePid());
  const std::string Mine = std::to_string(getpid());
  TUploadRecord R(Path);
  R.Begin("/d/.~qva.tmp", "/d/.~qva.tmp");
  ASSERT_EQ(unlink(Path.c_str()), 0);
  R.Begin("/d/.~qvb.tmp", "/d/.~qvb.tmp");
  EXPECT_EQ(R.PendingKeys(), std::set<AnsiString>{"/d/.~qvb.tmp"});
  // Replaced by a file of the same name (a new inode), with a kill's cut line.
  const std::string Other = T.File("Other.pending");
  ASSERT_TRUE(WriteFileText(Other, "begin\t" + Gone + "\t/d/.~qvc.tmp\t/d/.~qvc.tmp\nbegin\t" +
                                       Gone + "\t/d/.~qvcu"));
  ASSERT_EQ(rename(Other.c_str(), Path.c_str()), 0);
  R.Begin("/d/.~qvd.tmp", "/d/.~qvd.tmp");
  EXPECT_EQ(ReadFileText(Path), "begin\t" + Gone + "\t/d/.~qvc.tmp\t/d/.~qvc.tmp\n" + "begin\t" +
                                    Mine + "\t/d/.~qvd.tmp\t/d/.~qvd.tmp\n");
  // Another process's run settles the record in place; the lines go on
  // behind what it kept.
  TUploadRecord Next(Path);
  EXPECT_EQ(Next.Settle([](const AnsiString&, const AnsiString&) { return true; }), 1);
  R.End("/d/.~qvd.tmp");
  R.Begin("/d/.~qve.tmp", "/d/.~qve.tmp");
  EXPECT_EQ(ReadFileText(Path), "begin\t" + Mine + "\t/d/.~qvd.tmp\t/d/.~qvd.tmp\n" + "end\t" +
                                    Mine + "\t/d/.~qvd.tmp\n" + "begin\t" + Mine +
                                    "\t/d/.~qve.tmp\t/d/.~qve.tmp\n");
  EXPECT_EQ(Next.PendingKeys(), std::set<AnsiString>{"/d/.~qve.tmp"});
}

} // namespace

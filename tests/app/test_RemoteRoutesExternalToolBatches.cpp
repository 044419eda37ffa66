// Whole runs of profiles whose external copying tool copies many files a
// call: the files are queued, the tool runs once a batch is full or the
// destination folder changes, and what is still queued goes at the end of
// the pass. A file the tool did not copy never counts as copied: it is
// copied again by a repeated pass, or fails the run, and the database of
// file states never holds it as copied.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "FtpRunSupport.h"
#include "TestLabels.h"

namespace remote_routes_tool_batches {

using namespace ftp_runs;

namespace fs = std::filesystem;

class RemoteRoutesExternalToolBatches : public RemoteRunTest {
protected:
  void SetUp() override {
    RemoteRunTest::SetUp();
    for (const char* D : {"left", "right", "logs", "db", "tool", "tool/calls"})
      fs::create_directories(Dir + "/" + D);
    // Copies its files ($2...) into the folder $1 and records each call;
    // while the file "lose" exists it leaves out names starting "lost" and
    // still exits 0 (a tool that claims what it did not do); while "hang"
    // exists it writes its pid and waits; a call with a name starting
    // "bad" fails.
    const std::string Script = Dir + "/tool/tool.sh";
    ASSERT_TRUE(
        WriteFileText(Script, "#!/bin/sh\nf=$(mktemp '" + Dir +
                                  "/tool/calls/call.XXXXXX')\n"
                                  "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$f\"\n"
                                  "[ -e '" +
                                  Dir + "/tool/hang' ] && { echo $$ > '" + Dir +
                                  "/tool/pid'; exec sleep 120; }\n"
                                  "to=$1; shift\n"
                                  "for a in \"$@\"; do case \"${a##*/}\" in bad*) exit 1;; "
                                  "esac; done\n"
                                  "for a in \"$@\"; do\n"
                                  "  case \"${a##*/}\" in lost*) [ -e '" +
                                  Dir +
                                  "/tool/lose' ] && continue;; esac\n"
                                  "  cp -p -- \"$a\" \"$to\" || exit 1\n"
                                  "done\n"));
    ASSERT_EQ(chmod(Script.c_str(), 0755), 0);
    Template = "\"" + Script + "\" \"$tofolder\" $fromfilepath";
  }
  // The tool "batch" with FilesPerInvoke PerCall, the fall-back switch
  // and, when given, MaxFailures.
  void DefineTool(int PerCall, bool FallBack, int MaxFailures = 0) {
    std::string Value = Template + "\xDF\xDF\xDF\xDF\xDF" + std::to_string(PerCall) + "\xDF\xDF" +
                        (FallBack ? "Y" : "N");
    if (MaxFailures > 0) Value += std::string(14, '\xDF') + std::to_string(MaxFailures);
    std::string Ini8 = ReadFileText(Ini);
    Ini8 += "\r\n[ExternalCopyingTools]\r\nbatch=" + Value + "\r\n";
    ASSERT_TRUE(WriteFileText(Ini, Ini8));
  }
  void Fresh() {
    for (const char* D : {"left", "right", "logs", "db", "tool/calls"}) {
      fs::remove_all(Dir + "/" + D);
      fs::create_directories(Dir + "/" + D);
    }
    fs::remove(Dir + "/tool/lose");
    ASSERT_TRUE(WriteFileText(Ini, "[Main]\r\nLogFolder=" + Dir + "/logs\r\nDatabasePath=" + Dir +
                                       "/db\r\n"));
  }
  void AddProfile(const std::string& Name, int Copiers, bool TwoWay = false) {
    std::vector<std::string> S{"/LEFT=" + Dir + "/left/", "/RIGHT=" + Dir + "/right/",
                               "/ExternalCopyingTool=batch",
                               "/MaxParallelCopiers=" + std::to_string(Copiers)};
    if (TwoWay) {
      S.insert(S.end(), {"/MODE=RAVELMARK", "L2R", "R2L"});
    } else {
      S.push_back("/MODE=EXACTMIRROR");
    }
    const TAppRun Made = Add(Name, S);
    ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
  }
  TAppRun RunProfile(const std::string& Name) { return Run({"/INI=" + Ini, "/RUN=" + Name}); }
  // The files of each call (the destination folder first).
  std::vector<std::vector<std::string>> Calls() {
    std::vector<std::vector<std::string>> R;
    for (const auto& E : fs::directory_iterator(Dir + "/tool/calls")) {
      R.emplace_back();
      std::string Cur;
      for (char C : ReadFileText(E.path().string())) {
        if (C) {
          Cur += C;
          continue;
        }
        R.back().push_back(Cur);
        Cur.clear();
      }
    }
    return R;
  }
  std::string Template;
};

// Nine files in two folders, four a call: every call holds files of one
// folder only and at most four, each file is copied once, the files left
// over go at the end of the pass, and the next run finds nothing to do
// (the database holds every copy). With one copier and with three.
QV_DATABASE_SUITE(RemoteRoutesExternalToolBatches);

TEST_F(RemoteRoutesExternalToolBatches, QueuedFilesAreCopiedInBatchesAndTheRestAtTheEndOfThePass) {
  for (int Copiers : {1, 3}) {
    SCOPED_TRACE("copiers " + std::to_string(Copiers));
    Fresh();
    DefineTool(4, false);
    const time_t T = time(nullptr) - 86400;
    for (int I = 1; I <= 6; ++I)
      Put(Dir + "/left/one/f" + std::to_string(I) + ".txt", "one " + std::to_string(I), T - I);
    for (int I = 1; I <= 3; ++I)
      Put(Dir + "/left/two words/g" + std::to_string(I), "two " + std::to_string(I), T - I);
    const std::string Name = Unique("tool batches " + std::to_string(Copiers));
    AddProfile(Name, Copiers);
    const TAppRun R = RunProfile(Name);
    ASSERT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
    EXPECT_EQ(Differences(FilesBelow(Dir + "/left"), FilesBelow(Dir + "/right")), "") << LogsText();
    std::multiset<std::string> Copied;
    size_t Calls_ = 0;
    for (const auto& A : Calls()) {
      ASSERT_GE(A.size(), 2u);
      ++Calls_;
      EXPECT_LE(A.size() - 1, 4u);
      for (size_t K = 1; K < A.size(); ++K) {
        Copied.insert(A[K]);
        EXPECT_EQ(fs::path(A[K]).parent_path().string() + "/",
                  Dir + "/left/" + fs::path(A[0]).parent_path().filename().string() + "/")
            << "a call writes into one folder: " << A[0] << " " << A[K];
      }
    }
    EXPECT_EQ(Copied.size(), 9u);
    EXPECT_EQ(std::set<std::string>(Copied.begin(), Copied.end()).size(), 9u);
    // Fewer calls than files: they were batched.
    EXPECT_LT(Calls_, 9u);
    EXPECT_NOTHING_TO_DO(RunProfile(Name));
  }
}

// The tool leaves a file out and says it copied it. Queued before the file
// that ran the batch, the file is taken back and the pass is done again
// without the tool; left for the end of the pass, it makes the run repeat
// the pass without the tool where the definition falls back, and fails the
// run where it does not. A run never ends as a success with the file
// missing.
TEST_F(RemoteRoutesExternalToolBatches, AFileTheToolLostIsCopiedAgainOrFailsTheRun) {
  struct TCase {
    const char* What;
    int PerCall;
    bool FallBack;
    bool Succeeds;
    const char* Logged;
  };
  const TCase Cases[] = {
      {"lost in a full batch", 3, false, true,
       "Need to repeat this copying pass due to errors with the external copying tool."},
      {"lost at the end, falls back", 10, true, true,
       "Disabling the external copying tool due to errors copying the remaining files ("},
      {"lost at the end, no fall-back", 10, false, false,
       "Destination file verification failed for "},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    Fresh();
    DefineTool(C.PerCall, C.FallBack);
    ASSERT_TRUE(WriteFileText(Dir + "/tool/lose", ""));
    const time_t T = time(nullptr) - 3600;
    for (const char* F : {"lost1.txt", "ok2.txt", "ok3.txt"})
      Put(Dir + "/left/" + F, std::string("bytes of ") + F, T);
    const std::string Name = Unique(std::string("tool lost ") + C.What);
    AddProfile(Name, 1);
    const TAppRun R = RunProfile(Name);
    EXPECT_NE(LogsText().find(C.Logged), std::string::npos) << R.Output << LogsText();
    EXPECT_EQ(ReadFileText(Dir + "/right/ok2.txt"), "bytes of ok2.txt") << LogsText();
    EXPECT_EQ(ReadFileText(Dir + "/right/ok3.txt"), "bytes of ok3.txt") << LogsText();
    if (C.Succeeds) {
      EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
      EXPECT_EQ(ReadFileText(Dir + "/right/lost1.txt"), "bytes of lost1.txt") << LogsText();
      if (C.PerCall == 3) {
        EXPECT_NE(LogsText().find("Repeating this copying pass without external copying tool."),
                  std::string::npos)
            << LogsText();
      }
    } else {
      EXPECT_NE(R.Exit, ecSuccess) << R.Output << LogsText();
      EXPECT_FALSE(fs::exists(Dir + "/right/lost1.txt"));
      EXPECT_NE(R.Output.find("Summary: 2 files copied"), std::string::npos) << R.Output;
    }
  }
}

// The tool fails a batch often enough to be switched off while a file of
// the next folder waits in the copier's queue: that file is never sent by
// the tool, neither when the copier's next file finds the tool off nor at
// the end of the pass; it is taken back and copied by the pass done again
// without the tool. Every file reaches the destination, the run counts each
// once, and the next run of the two-way profile finds nothing to do.
TEST_F(RemoteRoutesExternalToolBatches, FilesQueuedWhenTheToolIsSwitchedOffAreCopiedWithoutIt) {
  struct TCase {
    const char* What;
    bool FallBack;
    std::vector<std::string> Files;
  };
  const TCase Cases[] = {
      {"next file, no fall-back", false, {"a/bad1.txt", "a/bad2.txt", "b/c1.txt", "b/c2.txt"}},
      {"next file, falls back", true, {"a/bad1.txt", "a/bad2.txt", "b/c1.txt", "b/c2.txt"}},
      {"end of the pass", false, {"a/bad1.txt", "a/bad2.txt", "b/c1.txt"}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    Fresh();
    DefineTool(10, C.FallBack, 1);
    const time_t T = time(nullptr) - 3600;
    for (const std::string& F : C.Files)
      Put(Dir + "/left/" + F, "bytes of " + F, T);
    const std::string Name = Unique(std::string("tool off ") + C.What);
    AddProfile(Name, 1, true);
    const TAppRun R = RunProfile(Name);
    ASSERT_NE(LogsText().find("Disabling the external copying tool due to 2 errors"),
              std::string::npos)
        << R.Output << LogsText();
    EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
    for (const std::string& F : C.Files)
      EXPECT_EQ(ReadFileText(Dir + "/right/" + F), "bytes of " + F) << F << "\n"
                                                                    << R.Output << LogsText();
    for (const auto& A : Calls())
      for (size_t K = 1; K < A.size(); ++K)
        EXPECT_EQ(A[K].find("/b/"), std::string::npos) << "sent after the switch-off: " << A[K];
    EXPECT_NE(
        R.Output.find("Summary: " + std::to_string(C.Files.size()) + " files copied, 0 deleted"),
        std::string::npos)
        << R.Output;
    EXPECT_NOTHING_TO_DO(RunProfile(Name));
  }
}

// In a two-way profile the database tells deletions: a file the tool lost
// at the end of the pass must not be recorded as on both sides, or the
// next run would take its absence on the right for a deletion and delete
// it on the left. With the tool mended, the next run copies it.
TEST_F(RemoteRoutesExternalToolBatches, ALostFileIsNeverRecordedAsCopied) {
  Fresh();
  DefineTool(10, false);
  ASSERT_TRUE(WriteFileText(Dir + "/tool/lose", ""));
  const time_t T = time(nullptr) - 3600;
  for (const char* F : {"lost1.txt", "ok2.txt"})
    Put(Dir + "/left/" + F, std::string("bytes of ") + F, T);
  const std::string Name = Unique("tool lost two-way");
  AddProfile(Name, 1, true);
  const TAppRun First = RunProfile(Name);
  EXPECT_NE(First.Exit, ecSuccess) << First.Output << LogsText();
  ASSERT_FALSE(fs::exists(Dir + "/right/lost1.txt"));
  fs::remove(Dir + "/tool/lose");
  const TAppRun Second = RunProfile(Name);
  EXPECT_EQ(Second.Exit, ecSuccess) << Second.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/left/lost1.txt"), "bytes of lost1.txt") << Second.Output;
  EXPECT_EQ(ReadFileText(Dir + "/right/lost1.txt"), "bytes of lost1.txt") << Second.Output;
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

// Killed while the tool copies a batch of files the run counted as copied
// when they were queued: the next run of the two-way profile neither takes
// their absence for a deletion nor loses them, and copies them.
TEST_F(RemoteRoutesExternalToolBatches, AKillWhileTheToolRunsLosesNothingAndTheNextRunCompletes) {
  Fresh();
  DefineTool(10, false);
  ASSERT_TRUE(WriteFileText(Dir + "/tool/hang", ""));
  const time_t T = time(nullptr) - 3600;
  for (const char* F : {"a.txt", "b.txt", "sub/c.txt"})
    Put(Dir + "/left/" + F, std::string("bytes of ") + F, T);
  const std::string Name = Unique("tool killed");
  AddProfile(Name, 1, true);
  (void)KilledWhen(
      Name, [&](pid_t) { return fs::exists(Dir + "/tool/pid"); }, Dir + "/right");
  // The tool runs in a session of its own: it outlived the program.
  const pid_t Tool = pid_t(std::stol("0" + ReadFileText(Dir + "/tool/pid")));
  ASSERT_GT(Tool, 1);
  EXPECT_EQ(kill(Tool, SIGKILL), 0);
  fs::remove(Dir + "/tool/hang");
  const TAppRun Next = RunProfile(Name);
  EXPECT_EQ(Next.Exit, ecSuccess) << Next.Output << LogsText();
  for (const char* F : {"a.txt", "b.txt", "sub/c.txt"}) {
    EXPECT_EQ(ReadFileText(Dir + "/left/" + F), std::string("bytes of ") + F) << Next.Output;
    EXPECT_EQ(ReadFileText(Dir + "/right/" + F), std::string("bytes of ") + F) << Next.Output;
  }
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

} // namespace remote_routes_tool_batches

// The external copying tool's batches: files are queued per direction and
// the tool runs once for many of them, with a real tool (a shell script
// that copies the files it is given and records each call), real files
// and the verification of every destination.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "SyncExternalTool.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

class ExternalToolBatches : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(T.File("src"));
    fs::create_directories(T.File("calls"));
    // Copies its files ($2...) into the folder $1, except those whose name
    // starts with "lost" (a tool that says it copied what it did not), and
    // records its arguments, one file per call.
    const std::string Record = "#!/bin/sh\nf=$(mktemp '" + T.File("calls") +
                               "/call.XXXXXX')\n"
                               "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$f\"\n";
    WriteFileText(Script, Record + "to=$1; shift\n"
                                   "for a in \"$@\"; do case \"${a##*/}\" in lost*) ;; *) cp -p -- "
                                   "\"$a\" \"$to\" || exit 1;; esac; done\n");
    ::chmod(Script.c_str(), 0755);
    // A tool that writes into several folders: each file's path below the
    // source base ($2) stands below the destination base ($3).
    WriteFileText(TreeScript, Record +
                                  "shift; from=$1; to=$2; shift 2\n"
                                  "for a in \"$@\"; do cp -p -- \"$a\" \"$to${a#\"$from\"}\" || "
                                  "exit 1; done\n");
    ::chmod(TreeScript.c_str(), 0755);
  }
  TExternalToolDefinition Definition(int64_t PerInvoke, bool Subfolders = false) {
    TExternalToolDefinition D;
    D.CmdLineL2R = UTF8Decode("\"" + Script + "\" \"$tofolder\" $fromfilepath");
    D.CmdLineR2L = D.CmdLineL2R;
    D.FilesPerInvoke = PerInvoke;
    D.L2RSubfolderCapable = Subfolders;
    return D;
  }
  // A file of the source folder and its copy's path below Folder.
  TExternalToolManager::TCopy File(const std::string& Name, const std::string& Folder = "dst") {
    const std::string From = T.File("src/" + Folder + "/" + Name);
    fs::create_directories(T.File("src/" + Folder));
    WriteFileText(From, "bytes of " + Name);
    fs::create_directories(T.File(Folder));
    TExternalToolManager::TCopy C;
    C.From = UTF8Decode(From);
    C.To = UTF8Decode(T.File(Folder + "/" + Name));
    C.Size = int64_t(fs::file_size(From));
    C.FromBase = UTF8Decode(T.File("src/"));
    C.ToBase = UTF8Decode(T.File(""));
    C.DestSize = [](const UnicodeString& P) -> int64_t {
      std::error_code Ec;
      const auto S = fs::file_size(Native(P), Ec);
      return Ec ? -1 : int64_t(S);
    };
    C.Log = [this](const UnicodeString& L) { Logged += UTF8Encode(L) + "\n"; };
    C.Confirmed = [this, Name] { Confirmed.push_back(Name); };
    C.TakenBack = [this, Name](int64_t Code) { TakenBack[Name] = Code; };
    return C;
  }
  // The arguments of each call after the destination folder, by folder.
  std::map<std::string, std::vector<std::vector<std::string>>> Calls() {
    std::map<std::string, std::vector<std::vector<std::string>>> R;
    for (const auto& E : fs::directory_iterator(T.File("calls"))) {
      std::vector<std::string> A;
      std::string Cur;
      for (char C : ReadFileText(E.path().string())) {
        if (C) {
          Cur += C;
          continue;
        }
        A.push_back(Cur);
        Cur.clear();
      }
      if (A.empty()) continue;
      const std::string Folder = A.front();
      A.erase(A.begin());
      R[Folder].push_back(A);
    }
    return R;
  }
  size_t CallCount() {
    size_t N = 0;
    for (const auto& [Folder, List] : Calls())
      N += List.size();
    return N;
  }

  TempDir T{"qvtoolbatch"};
  const std::string Script = T.File("tool.sh");
  const std::string TreeScript = T.File("tree.sh");
  std::string Logged;
  std::vector<std::string> Confirmed;
  std::map<std::string, int64_t> TakenBack;
};

// With 100 files a call, 99 files are only queued (0, nothing runs); the
// 100th runs the tool once for all of them and gets the batch's result for
// itself; the 99 others are confirmed once their copies verified.
TEST_F(ExternalToolBatches, AFullQueueRunsTheToolOnceAndTheLastFileGetsTheResult) {
  TExternalToolManager M("batch", Definition(100));
  bool Others = false;
  for (int I = 1; I <= 99; ++I) {
    EXPECT_EQ(M.CopyFile(File("f" + std::to_string(I)), Others), 0) << I;
    EXPECT_TRUE(M.LastWasQueued()) << I;
  }
  EXPECT_EQ(CallCount(), 0u);
  EXPECT_EQ(M.Queued(true), 99u);
  EXPECT_EQ(M.CopyFile(File("f100"), Others), 0) << Logged;
  EXPECT_FALSE(M.LastWasQueued());
  EXPECT_FALSE(Others);
  const auto C = Calls();
  ASSERT_EQ(C.size(), 1u);
  ASSERT_EQ(C.begin()->second.size(), 1u);
  EXPECT_EQ(C.begin()->second.front().size(), 100u);
  EXPECT_EQ(Confirmed.size(), 99u);
  EXPECT_TRUE(TakenBack.empty());
  EXPECT_EQ(M.Queued(true), 0u);
  for (int I = 1; I <= 100; ++I)
    EXPECT_EQ(ReadFileText(T.File("dst/f" + std::to_string(I))), "bytes of f" + std::to_string(I));
}

// The tool writes into one folder a call: a file for another folder runs
// the queue first, unless the definition says the tool writes into several.
// What is left goes at the flush.
TEST_F(ExternalToolBatches, AnotherDestinationFolderRunsTheQueueFirstWhereTheToolNeedsOne) {
  struct TCase {
    bool Subfolders;
    size_t CallsBeforeFlush, CallsAfterFlush;
  };
  for (const TCase& Case : {TCase{false, 1, 2}, TCase{true, 0, 1}}) {
    SCOPED_TRACE(Case.Subfolders ? "subfolder capable" : "one folder a call");
    fs::remove_all(T.File("calls"));
    fs::create_directories(T.File("calls"));
    Confirmed.clear();
    TExternalToolDefinition D = Definition(100, Case.Subfolders);
    if (Case.Subfolders)
      D.CmdLineL2R =
          UTF8Decode("\"" + TreeScript +
                     "\" \"$tofolder\" \"$frombasefolder\" \"$tobasefolder\" $fromfilepath");
    TExternalToolManager M("batch", D);
    bool Others = false;
    for (const char* N : {"a1", "a2", "a3"})
      EXPECT_EQ(M.CopyFile(File(N, "A"), Others), 0);
    EXPECT_EQ(M.CopyFile(File("b1", "B"), Others), 0);
    EXPECT_EQ(CallCount(), Case.CallsBeforeFlush);
    if (!Case.Subfolders) {
      ASSERT_EQ(Calls()[T.File("A/")].size(), 1u);
      EXPECT_EQ(Calls()[T.File("A/")].front().size(), 3u);
      EXPECT_EQ(ReadFileText(T.File("A/a2")), "bytes of a2");
    }
    EXPECT_EQ(M.Queued(true), Case.Subfolders ? 4u : 1u);
    EXPECT_EQ(M.CopyRemainingFiles(nullptr, nullptr), 0) << Logged;
    EXPECT_EQ(CallCount(), Case.CallsAfterFlush);
    EXPECT_EQ(Confirmed.size(), 4u);
    EXPECT_EQ(M.Queued(true), 0u);
    EXPECT_EQ(ReadFileText(T.File("A/a3")), "bytes of a3");
    EXPECT_EQ(ReadFileText(T.File("B/b1")), "bytes of b1");
  }
}

// A file the tool did not copy fails verification: queued before the last
// one it is taken back (its run copies it again) and the caller learns
// that other files failed; the last file's own result is 13. At the flush
// every failed file is taken back and the result is 13.
TEST_F(ExternalToolBatches, FilesThatDidNotArriveAreTakenBackAndNeverCountAsCopied) {
  struct TCase {
    const char* What;
    std::vector<std::string> Names;
    bool Flush;
    int64_t Result;
    bool Others;
    std::vector<std::string> Back;
  };
  const TCase Cases[] = {
      {"earlier file lost", {"ok1", "lost2", "ok3"}, false, 0, true, {"lost2"}},
      {"last file lost", {"ok1", "ok2", "lost3"}, false, 13, false, {}},
      {"lost at the flush", {"lost1", "ok2"}, true, 13, false, {"lost1"}},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    Confirmed.clear();
    TakenBack.clear();
    fs::remove_all(T.File("dst"));
    TExternalToolManager M("batch", Definition(Case.Flush ? 10 : int64_t(Case.Names.size())));
    bool Others = false;
    int64_t Last = -1;
    for (const std::string& N : Case.Names) {
      TExternalToolManager::TCopy C = File(N);
      // Every queued file has its row in the comparison (never read here).
      static char Row;
      C.Entry = reinterpret_cast<TFileListEntry*>(&Row);
      Last = M.CopyFile(C, Others);
    }
    if (Case.Flush) {
      EXPECT_EQ(Last, 0);
      Last = M.CopyRemainingFiles(nullptr, nullptr);
    }
    EXPECT_EQ(Last, Case.Result) << Logged;
    EXPECT_EQ(Others, Case.Others);
    std::vector<std::string> Back;
    for (const auto& [N, Code] : TakenBack) {
      Back.push_back(N);
      EXPECT_EQ(Code, 13) << N;
    }
    EXPECT_EQ(Back, Case.Back);
    for (const std::string& N : Confirmed)
      EXPECT_EQ(N.rfind("ok", 0), 0u) << N;
    EXPECT_NE(Logged.find("Destination file verification failed for "), std::string::npos);
  }
}

// A stopped run's flush runs nothing and reports nothing failed; a flush
// that comes while a batch runs on another thread waits for it.
TEST_F(ExternalToolBatches, AStoppedFlushRunsNothingAndABusyBatchIsWaitedFor) {
  {
    TExternalToolManager M("batch", Definition(100));
    bool Others = false;
    for (const char* N : {"s1", "s2"})
      EXPECT_EQ(M.CopyFile(File(N), Others), 0);
    EXPECT_EQ(M.CopyRemainingFiles([] { return true; }, nullptr), 0);
    EXPECT_EQ(CallCount(), 0u);
    EXPECT_TRUE(Confirmed.empty());
    EXPECT_TRUE(TakenBack.empty());
    EXPECT_FALSE(fs::exists(T.File("dst/s1")));
  }
  // The tool takes a while for its batch; the flush of the other thread
  // waits, then copies what was queued after it.
  WriteFileText(T.File("slow.sh"), "#!/bin/sh\nsleep 1\nexec '" + Script + "' \"$@\"\n");
  ::chmod(T.File("slow.sh").c_str(), 0755);
  TExternalToolDefinition D = Definition(2);
  D.CmdLineL2R = UTF8Decode("\"" + T.File("slow.sh") + "\" \"$tofolder\" $fromfilepath");
  TExternalToolManager M("batch", D);
  bool Others = false;
  EXPECT_EQ(M.CopyFile(File("w1"), Others), 0);
  const TExternalToolManager::TCopy Second = File("w2");
  int64_t BatchResult = -1;
  std::thread Copier([&] {
    bool O = false;
    BatchResult = M.CopyFile(Second, O);
  });
  const auto Start = std::chrono::steady_clock::now();
  while (!M.Busy() && std::chrono::steady_clock::now() - Start < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(M.Busy());
  EXPECT_EQ(M.CopyRemainingFiles(nullptr, nullptr), 0);
  EXPECT_FALSE(M.Busy());
  Copier.join();
  EXPECT_EQ(BatchResult, 0) << Logged;
  EXPECT_EQ(ReadFileText(T.File("dst/w2")), "bytes of w2");
}

} // namespace

namespace {

// A source that grows while the tool copies it: the copy the tool made has
// the size the file had when queued, yet it is not the file that stands
// now. Verification ends at its first look and fails the file; an
// unchanged source beside it verifies.
TEST_F(ExternalToolBatches, ASourceThatGrewDuringTheCopyFailsAtOnce) {
  const std::string Grows = T.File("grows.sh");
  WriteFileText(Grows, "#!/bin/sh\nto=$1; shift\nfor a in \"$@\"; do cp -p -- \"$a\" \"$to\" || "
                       "exit 1; case \"${a##*/}\" in grow*) printf more >> \"$a\";; esac; done\n");
  ::chmod(Grows.c_str(), 0755);
  TExternalToolDefinition D = Definition(2);
  D.CmdLineL2R = UTF8Decode("\"" + Grows + "\" \"$tofolder\" $fromfilepath");
  TExternalToolManager M("grows", D);
  bool Others = false;
  TExternalToolManager::TCopy Steady = File("steady.txt"), Growing = File("growing.txt");
  for (TExternalToolManager::TCopy* C : {&Steady, &Growing})
    C->SourceSize = [](const UnicodeString& P) -> int64_t {
      std::error_code Ec;
      const auto S = fs::file_size(Native(P), Ec);
      return Ec ? -1 : int64_t(S);
    };
  EXPECT_EQ(M.CopyFile(Steady, Others), 0);
  const auto Start = std::chrono::steady_clock::now();
  EXPECT_EQ(M.CopyFile(Growing, Others), 13) << Logged;
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(1500)) << Logged;
  EXPECT_NE(Logged.find("Source file size changed during copy: " + T.File("src/dst/growing.txt")),
            std::string::npos)
      << Logged;
  EXPECT_NE(Logged.find("Destination file size verified"), std::string::npos) << Logged;
  EXPECT_EQ(Confirmed, std::vector<std::string>{"steady.txt"});
}

} // namespace

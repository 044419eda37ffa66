/*
 * Throws real exceptions and checks what their reports leave on the console, in the exceptions log
 * and in the run and protocol logs of a thread. Most tests share a fixture that points the
 * exceptions log at a temporary folder and captures the console, then hand the caught exception to
 * HandleException or WriteExceptionLogEntry and search the resulting text. Worker threads are
 * waited for before their logs are read. The masking of passwords needs a command line of its own,
 * so the test program starts itself a second time for it.
 */
#include "QVExceptionReport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "Basics.h"
#include "Hex.h"
#include "QVApplication.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "QVThreads.h"
#include "TextFiles.h"
#include "UnitsTestSupport.h"

extern char** environ;

namespace {

bool Contains(const std::string& S, const std::string& Part) {
  return S.find(Part) != std::string::npos;
}

int CountOf(const std::string& S, const std::string& Part) {
  int N = 0;
  // The search resumes behind each match, so "aa" counts once in "aaa". Part must not be empty, or
  // the position would stop advancing.
  for (size_t P = S.find(Part); P != std::string::npos; P = S.find(Part, P + Part.size()))
    ++N;
  return N;
}

// A fresh log folder and a console captured in a file.
class ExceptionReportTest : public ::testing::Test {
protected:
  // Log folder, console queue and flags are shared by the whole process, so they are set anew for
  // each test and no test depends on what an earlier one left behind.
  void SetUp() override {
    InitQVExceptionReport();
    SetExceptionsLogFolder(UTF8Decode(Dir));
    Capture.emplace(Tmp.File("console.txt"));
    ASSERT_GE(Capture->Fd(), 0);
    ConsoleOff = false;
    CreateConsoleQueue();
    // A flag left set by an earlier test would suppress the reports of this one.
    HandlingException = false;
  }
  void TearDown() override {
    // Lines still queued belong to this test, so they are drained while its capture file still
    // exists.
    DrainConsoleQueue();
    Capture.reset();
  }
  // Drains the queue before reading, because lines still waiting in it would be missing from the
  // captured text.
  std::string Console() {
    DrainConsoleQueue();
    return Capture->Text();
  }
  std::string LogPath() { return UTF8Encode(ExceptionsLogFileName()); }
  std::string Log() { return ReadFileText(LogPath()); }

  const TempDir Tmp{"qv_excrep"};
  // Taken from Tmp, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  const std::string Dir = Tmp.path();
  // Optional because the capture is to begin in SetUp and end in TearDown, not with the life of
  // the fixture object.
  std::optional<ConsoleCapture> Capture;
};

// Records a few checkpoints and then faults; either the fault leaves
// Execute, or the loop boundary hands it to HandleException.
class TFaultingThread : public TQVThread {
public:
  TFaultingThread(bool ViaHandler, const char* Name)
      : TQVThread(true, UTF8Decode(Name)), FViaHandler(ViaHandler) {}
  // The wait belongs in this destructor: once it has finished, FViaHandler and the overridden
  // Execute are gone, and a thread still running would use them.
  ~TFaultingThread() override { TerminateAndWaitFor(); }
  // Written by the thread itself at the start of Execute, so it is meaningful only after WaitFor.
  TThreadID Tid = 0;

protected:
  void Execute() override {
    Tid = GetCurrentThreadId();
    try {
      Checkpoint("Worker1");
      Checkpoint("Worker2");
      // The last checkpoint before the throw is the one a report shows behind "CP:". Each path has
      // its own name, so the tests can tell which way the fault went.
      Checkpoint(FViaHandler ? "WorkerLoopFault" : "WorkerEscapeFault");
      throw EAccessViolation(u"Access violation at address 0000000000000000. Read of address 0");
    } catch (const std::exception& E) {
      // A bare throw passes on the same exception object, so its class is still EAccessViolation
      // when the test rethrows it from FatalException.
      if (!FViaHandler) throw;
      HandleException(E, true, u"TFaultingThread.Execute loop");
    }
  }

private:
  bool FViaHandler;
};

TEST_F(ExceptionReportTest, WorkerFaultAtLoopBoundaryIsReportedOnConsoleAndInLog) {
  auto* T = TQVThread::Create<TFaultingThread>(true, "LoopWorker");
  T->Resume();
  T->WaitFor();
  // The id is part of the expected texts and has to be copied before the thread object is deleted.
  const std::string Tid = std::to_string(T->Tid);
  delete T;

  const std::string C = Console();
  // The address is a 32-bit value printed with sixteen hex digits, so the first eight are zeros in
  // each run. The digits behind them depend on the build and are left out.
  EXPECT_TRUE(Contains(C, "Application Error At 00000000")) << C;
  EXPECT_TRUE(Contains(C, "Exception EAccessViolation: Access violation at address")) << C;
  EXPECT_TRUE(Contains(C, "TFaultingThread.Execute loop")) << C;
  EXPECT_TRUE(Contains(C, "Thread " + Tid + ", CP: WorkerLoopFault")) << C;
  EXPECT_TRUE(Contains(C, "Exception details logged to " + LogPath())) << C;

  const std::string L = Log();
  EXPECT_TRUE(Contains(L, "Application Error At 00000000")) << L;
  EXPECT_TRUE(Contains(L, "Exception EAccessViolation: Access violation at address")) << L;
  EXPECT_TRUE(Contains(L, "Where: TFaultingThread.Execute loop, CP: WorkerLoopFault")) << L;
  EXPECT_TRUE(Contains(L, "Executable: ")) << L;
  EXPECT_TRUE(Contains(L, "Stack Trace\n-----------\n")) << L;
  // The throw site is symbolised from the debug information.
  EXPECT_TRUE(Contains(L, "TFaultingThread::Execute")) << L;
  EXPECT_TRUE(Contains(L, "Thread Report\n-----------------")) << L;
  EXPECT_TRUE(Contains(L, "Thread " + Tid + ", CP: WorkerLoopFault")) << L;
  // A fault caught inside Execute does not travel on to the thread procedure, so there must be one
  // entry and not a second one from there.
  EXPECT_EQ(CountOf(L, "Application Error At"), 1);
}

TEST_F(ExceptionReportTest, FaultLeavingExecuteIsLoggedWithThreadContext) {
  auto* T = TQVThread::Create<TFaultingThread>(false, "EscapeWorker");
  T->Resume();
  T->WaitFor();
  const std::string Tid = std::to_string(T->Tid);
  // The exception that left Execute is kept with the thread object, so it can be rethrown here, on
  // the main thread, after the worker has ended.
  ASSERT_TRUE(T->FatalException() != nullptr);
  try {
    std::rethrow_exception(T->FatalException());
  } catch (const EAccessViolation& E) {
    EXPECT_EQ(UTF8Encode(E.Message()).substr(0, 17), "Access violation ");
  }
  delete T;

  const std::string L = Log();
  EXPECT_TRUE(Contains(L, "Exception EAccessViolation: Access violation")) << L;
  // No handler supplied a place for this fault, so the thread procedure builds one from the thread
  // id and the name given at construction.
  EXPECT_TRUE(
      Contains(L, "Where: QVThreads.ThreadProc(#" + Tid + "/EscapeWorker), CP: WorkerEscapeFault"))
      << L;
  EXPECT_TRUE(Contains(L, "Thread " + Tid + ", CP: WorkerEscapeFault")) << L;
  // The entry is written after Execute has been left, yet Execute is in the trace, so the stack
  // must have been recorded before the report was made.
  EXPECT_TRUE(Contains(L, "TFaultingThread::Execute")) << L;
  // Not shown as a report on the console; only where the details went.
  const std::string C = Console();
  EXPECT_FALSE(Contains(C, "Application Error At")) << C;
  EXPECT_TRUE(Contains(C, "Exception details logged to " + LogPath())) << C;
}

// A thread with its own protocol log (and optionally a run log) that reports
// one exception.
class TReportingThread : public TQVThread {
public:
  TReportingThread(std::string Dir, std::function<void()> Raise, bool WithRunLog)
      : TQVThread(true, u"Reporter"), FDir(std::move(Dir)), FRaise(std::move(Raise)),
        FWithRunLog(WithRunLog) {}
  ~TReportingThread() override { TerminateAndWaitFor(); }

protected:
  // The logs are opened here and not in the constructor, which runs on the creating thread.
  // HandleException is not given them as arguments; it finds them through the running thread.
  void Execute() override {
    ThreadProtocolLog().AssignFile(UTF8Decode(FDir + "/protocol.log"));
    // The flag takes the result of Rewrite, so a log that could not be created is not marked as
    // open.
    ThreadProtocolLogOpen() = ThreadProtocolLog().Rewrite();
    if (FWithRunLog) {
      ThreadRunLog().AssignFile(UTF8Decode(FDir + "/run.log"));
      ThreadRunLogOpen() = ThreadRunLog().Rewrite();
    }
    try {
      FRaise();
    } catch (const std::exception& E) {
      HandleException(E, true, u"Reporter.Step");
    }
    // Closing the logs before Execute ends lets the test read complete files as soon as WaitFor
    // returns.
    ThreadProtocolLog().CloseFile();
    ThreadProtocolLogOpen() = false;
    if (FWithRunLog) {
      ThreadRunLog().CloseFile();
      ThreadRunLogOpen() = false;
    }
  }

private:
  std::string FDir;
  std::function<void()> FRaise;
  bool FWithRunLog;
};

// Runs a TReportingThread to its end.
void RunReportingThread(const std::string& Dir, std::function<void()> Raise, bool WithRunLog) {
  auto* T = TQVThread::Create<TReportingThread>(Dir, std::move(Raise), WithRunLog);
  T->Resume();
  T->WaitFor();
  delete T;
}

TEST_F(ExceptionReportTest, SoftExceptionInWorkerGivesOnlyAProtocolLogLine) {
  RunReportingThread(
      Dir, [] { throw SoftException(u"Datei nicht gefunden: a.txt"); }, false);
  const std::string P = ReadFileText(Dir + "/protocol.log");
  // Compared as a whole: a soft exception leaves its message and a line end, with no place,
  // address or stack.
  EXPECT_EQ(P, "Datei nicht gefunden: a.txt\n");
  struct stat St {};
  // A failing stat shows that the exceptions log was not even created, which an empty text from
  // reading it might not tell.
  EXPECT_NE(stat(LogPath().c_str(), &St), 0) << "no exceptions log expected";
  const std::string C = Console();
  EXPECT_FALSE(Contains(C, "Application Error")) << C;
  EXPECT_FALSE(Contains(C, "Exception details logged")) << C;
}

TEST_F(ExceptionReportTest, SoftExceptionInWorkerWithRunLogWritesMessageAndWhere) {
  RunReportingThread(
      Dir, [] { throw SoftException(u"Verbindung verloren"); }, true);
  // With a run log open, the place given to HandleException follows the message on a line of its
  // own.
  EXPECT_EQ(ReadFileText(Dir + "/run.log"), "Verbindung verloren\nReporter.Step\n");
}

// With both thread logs open, the full report goes to each of them and to the exceptions log as
// well, and each of the three files is announced on the console by its own line.
TEST_F(ExceptionReportTest, WorkerFaultWithThreadLogsGoesToRunAndProtocolLog) {
  RunReportingThread(
      Dir, [] { throw EAccessViolation(u"AV in worker"); }, true);
  for (const char* Name : {"/run.log", "/protocol.log"}) {
    const std::string L = ReadFileText(Dir + Name);
    EXPECT_TRUE(Contains(L, "Exception EAccessViolation: AV in worker")) << Name << L;
    // The expected text stops at the label, as the Execute of this thread records no checkpoint
    // that could be named.
    EXPECT_TRUE(Contains(L, "Where: Reporter.Step, CP: ")) << Name;
    EXPECT_TRUE(Contains(L, "Thread Report")) << Name;
  }
  EXPECT_TRUE(Contains(Log(), "Exception EAccessViolation: AV in worker"));
  const std::string C = Console();
  EXPECT_TRUE(Contains(C, "Exception details logged to " + Dir + "/run.log")) << C;
  EXPECT_TRUE(Contains(C, "Exception details logged to " + Dir + "/protocol.log")) << C;
  EXPECT_TRUE(Contains(C, "Exception details logged to " + LogPath())) << C;
}

// Lives in the unnamed namespace of this test, so the code under test cannot refer to the type
// itself and has to recognise it by something it can see at run time, such as the class name. Keep
// the spelling.
class EIdConnClosedGracefully : public Exception {
public:
  using Exception::Exception;
};
QV_DECLARE_QVEXCEPTION(ESoftChild, SoftException)

TEST(ExceptionKinds, OrdinaryOrFault) {
  struct TCase {
    const char* Name;
    std::function<void()> Raise;
    bool Ordinary;
  };
  // The message can outweigh the class: an access violation reading "Operation abgebrochen" is
  // ordinary, while the same words with a full stop behind them make even a plain exception a
  // fault.
  const TCase Cases[] = {
      {"soft", [] { throw SoftException(u"x"); }, true},
      {"soft descendant", [] { throw ESoftChild(u"x"); }, true},
      {"closed gracefully", [] { throw EIdConnClosedGracefully(u"closed"); }, true},
      {"user abort of any class", [] { throw EAccessViolation(u"Operation abgebrochen"); }, true},
      {"abort text must match exactly", [] { throw Exception(u"Operation abgebrochen."); }, false},
      {"access violation", [] { throw EAccessViolation(u"x"); }, false},
      {"serious", [] { throw ESeriousError(u"x"); }, false},
      {"plain exception", [] { throw Exception(u"x"); }, false},
      {"std exception", [] { throw std::runtime_error("x"); }, false},
  };
  for (const auto& C : Cases) {
    try {
      C.Raise();
      // Reached only if Raise returns without throwing. FAIL leaves the test function, so the
      // remaining rows are then not tried.
      FAIL() << C.Name;
    } catch (const std::exception& E) {
      EXPECT_EQ(IsOrdinaryException(E), C.Ordinary) << C.Name;
    }
  }
}

TEST_F(ExceptionReportTest, UserAbortInMainThreadIsShownButNotLogged) {
  try {
    throw EAccessViolation(u"Operation abgebrochen");
  } catch (const std::exception& E) {
    // For an ordinary exception the report text is the bare message and the given place is
    // dropped. The console line checked below does show the place, in brackets.
    EXPECT_EQ(ExceptionReportText(E, u"Where"), u"Operation abgebrochen");
    HandleException(E, true, u"Main.Step");
  }
  const std::string C = Console();
  EXPECT_TRUE(Contains(C, "Application Error: Operation abgebrochen (Main.Step)")) << C;
  struct stat St {};
  EXPECT_NE(stat(LogPath().c_str(), &St), 0);
}

// Reports another fault while its own report is being built.
class EReentrant : public std::exception {
public:
  // The outer report calls what() while it is being built, so this HandleException runs inside the
  // first one and must write nothing. The inner fault has to be caught here, because an exception
  // leaving a noexcept function ends the program.
  const char* what() const noexcept override {
    try {
      throw EAccessViolation(u"inner fault");
    } catch (const std::exception& E) {
      HandleException(E, false, u"Inner");
    }
    return "outer fault";
  }
};

TEST_F(ExceptionReportTest, HandlingFlagStopsANestedReport) {
  try {
    throw EReentrant();
  } catch (const std::exception& E) {
    HandleException(E, false, u"Outer");
  }
  const std::string L = Log();
  EXPECT_TRUE(Contains(L, "Exception EReentrant: outer fault")) << L;
  EXPECT_TRUE(Contains(L, "Where: Outer")) << L;
  EXPECT_FALSE(Contains(L, "inner fault")) << L;
  // The outer call must clear the flag on its way out; left set, it would silence later reports.
  EXPECT_FALSE(HandlingException.load());

  // While another report runs, nothing is written at all.
  HandlingException = true;
  try {
    throw ESeriousError(u"while busy");
  } catch (const std::exception& E) {
    HandleException(E, false, u"Busy");
  }
  HandlingException = false;
  EXPECT_FALSE(Contains(Log(), "while busy"));
}

TEST_F(ExceptionReportTest, EntryToAGivenLogAndOrdinaryEntry) {
  // Stays open across both calls, so the full report of the first and the bare message of the
  // second land one behind the other in the same file.
  TTextFile F(UTF8Decode(Dir + "/own.log"));
  ASSERT_TRUE(F.Rewrite());
  try {
    throw std::runtime_error("plain std failure");
  } catch (const std::exception& E) {
    WriteExceptionLogEntry(E, u"Here", &F);
  }
  try {
    throw SoftException(u"just a message");
  } catch (const std::exception& E) {
    WriteExceptionLogEntry(E, u"There", &F);
  }
  F.CloseFile();
  const std::string L = ReadFileText(Dir + "/own.log");
  // An entry opens with a line end, which sets it apart from whatever stands before it in the log.
  EXPECT_EQ(L.substr(0, 1), "\n");
  EXPECT_TRUE(Contains(L, "Exception std::runtime_error: plain std failure\n")) << L;
  EXPECT_TRUE(Contains(L, "Where: Here, CP: ")) << L;
  EXPECT_TRUE(Contains(L, "\nSize: ")) << L;
  EXPECT_TRUE(Contains(L, "\n-----------\n\nThread Report")) << L;
  // The message has 14 characters and the line end makes 15. The size is checked first because
  // size() - 15 would wrap round for a shorter text and make substr throw.
  EXPECT_TRUE(L.size() > 20 && L.substr(L.size() - 15) == "just a message\n") << L;
  // The place belongs to full reports only; the soft exception was logged without it.
  EXPECT_FALSE(Contains(L, "There"));
  // The given file was used, not the exceptions log.
  struct stat St {};
  EXPECT_NE(stat(LogPath().c_str(), &St), 0);
}

TEST_F(ExceptionReportTest, EntryThatCannotBeWrittenIsNotAnnounced) {
  TTextFile Closed(UTF8Decode(Dir + "/closed.log")); // never opened
  try {
    throw ESeriousError(u"unwritable");
  } catch (const std::exception& E) {
    WriteExceptionLogEntry(E, u"W", &Closed);
  }
  // The console line depends on the entry having been written, so nobody is sent to a file that
  // holds no report.
  EXPECT_FALSE(Contains(Console(), "Exception details logged to " + Dir + "/closed.log"));
}

TEST_F(ExceptionReportTest, ReportTextLayoutAndAddress) {
  try {
    throw ESeriousError(u"bad state");
  } catch (const std::exception& E) {
    const std::string R = UTF8Encode(ExceptionReportText(E, u"Somewhere"));
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // plain prefix test.
    EXPECT_EQ(R.rfind("Application Error At 00000000", 0), 0u) << R;
    const uint32_t A = ExceptionRelativeAddress(E);
    EXPECT_NE(A, 0u);
    // "Application Error At " is 21 characters long, so the address begins at index 21. A value of
    // 0x1234 would appear there as 0000000000001234.
    EXPECT_EQ(R.substr(21, 16), UTF8Encode(IntToHexText(A)));
    EXPECT_TRUE(Contains(R, "\nException ESeriousError: bad state\n")) << R;
    EXPECT_TRUE(Contains(R, " (64-bit)\nSomewhere\n")) << R;
    EXPECT_TRUE(Contains(R, "\n\nStack Trace\n-----------\n")) << R;
    // GoogleTest builds the class name of a test body from the test's name, so finding it here
    // shows that the throwing function itself is in the trace.
    EXPECT_TRUE(Contains(R, "ReportTextLayoutAndAddress")) << R;
    EXPECT_TRUE(R.size() > 13 && R.substr(R.size() - 12) == "-----------\n") << R;
    EXPECT_FALSE(ExceptionStackOf(E).Frames.empty());
  }
}

TEST_F(ExceptionReportTest, RunLogMarkedOpenButClosedIsUnmarked) {
  ThreadRunLogOpen() = true; // the file object itself is not open
  try {
    throw ESeriousError(u"x");
  } catch (const std::exception& E) {
    // Only the side effect counts here: building the text finds the flag at odds with the file
    // object and clears it.
    ExceptionReportText(E, u"");
  }
  EXPECT_FALSE(ThreadRunLogOpen());
}

TEST_F(ExceptionReportTest, LogFolderWithEnvironmentReference) {
  setenv("QV_EXCREP_TEST_DIR", Dir.c_str(), 1);
  // The reference between percent signs is replaced by the variable's value. The closing slash
  // must not be doubled when the file name is added, as the full path compared below shows.
  SetExceptionsLogFolder(u"%QV_EXCREP_TEST_DIR%/");
  // The log is named after whichever program runs the test.
  const std::string Exe = std::filesystem::read_symlink("/proc/self/exe").stem().string();
  EXPECT_EQ(UTF8Encode(ExceptionsLogFileName()), Dir + "/" + Exe + "_Exceptions.log");
  // A folder that does not exist: nothing is written, nothing raises.
  SetExceptionsLogFolder(UTF8Decode(Dir + "/missing"));
  try {
    throw ESeriousError(u"lost");
  } catch (const std::exception& E) {
    WriteExceptionLogEntry(E, u"W", nullptr);
    HandleException(E, false, u"W");
  }
  struct stat St {};
  // The missing folder must not be created on the way either.
  EXPECT_NE(stat((Dir + "/missing").c_str(), &St), 0);
  EXPECT_FALSE(Contains(Console(), "Exception details logged to " + Dir + "/missing"));
}

// The exceptions log may lie in a folder others can write to (the shared
// temporary folder): what another user planted under its name gets no
// report, and a new log is the owner's alone.
TEST_F(ExceptionReportTest, ANamePlantedInTheLogsPlaceTakesNoReport) {
  const std::string Target = Tmp.File("target.txt");
  struct TCase {
    const char* What;
    std::function<void()> Plant;
    bool Written;
    // Giving a file to another user takes root's rights, so such a row is skipped for everybody
    // else.
    bool NeedsRoot = false;
  };
  const TCase Cases[] = {
      {"nothing planted: a new private log", [] {}, true},
      {"a link to another file", [&] { ASSERT_EQ(symlink(Target.c_str(), LogPath().c_str()), 0); },
       false},
      {"a second name of another file",
       [&] { ASSERT_EQ(link(Target.c_str(), LogPath().c_str()), 0); }, false},
      {"a file of another user",
       [&] {
         ASSERT_TRUE(WriteFileText(LogPath(), ""));
         ASSERT_EQ(chown(LogPath().c_str(), 65534, 65534), 0);
       },
       false, true},
      {"a FIFO nobody reads", [&] { ASSERT_EQ(mkfifo(LogPath().c_str(), 0666), 0); }, false},
  };
  // With the mask cleared, the 0600 expected below can come only from the mode the log is created
  // with, not from the settings of the test run.
  const mode_t Old = umask(0);
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    if (C.NeedsRoot && geteuid() != 0) continue;
    // Frees the log's name from what the previous row planted. For a link this removes the name
    // only, and the target stays.
    unlink(LogPath().c_str());
    ASSERT_TRUE(WriteFileText(Target, "kept"));
    C.Plant();
    try {
      throw ESeriousError(u"planted");
    } catch (const std::exception& E) {
      // A blocking open of the FIFO for writing would wait for a reader that never comes, so
      // returning from this call at all is part of the test.
      WriteExceptionLogEntry(E, u"W", nullptr);
    }
    EXPECT_EQ(ReadFileText(Target), "kept");
    struct stat St {};
    // lstat describes the name itself, where stat would follow a planted link and describe its
    // target.
    ASSERT_EQ(lstat(LogPath().c_str(), &St), 0);
    // The order matters: the text is read only once the entry is known to be a regular file of
    // one's own with a single name, since reading the FIFO would block. A second name gives a link
    // count of 2 and so counts as not written.
    EXPECT_EQ(S_ISREG(St.st_mode) && St.st_uid == geteuid() && St.st_nlink == 1 &&
                  Contains(ReadFileText(LogPath()), "planted"),
              C.Written);
    if (C.Written) {
      EXPECT_EQ(St.st_mode & 0777, 0600u);
    }
  }
  // The mask belongs to the whole process, so later tests need the old one back.
  umask(Old);
  unlink(LogPath().c_str());
}

TEST_F(ExceptionReportTest, StackOfAnotherExceptionIsNotReused) {
  // Of the same class as the exception thrown below, so a stack looked up by class, or simply the
  // latest one, would wrongly be found for it.
  ESeriousError Unthrown(u"never thrown");
  try {
    throw ESeriousError(u"thrown");
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(ExceptionStackOf(Unthrown).Frames.empty());
  EXPECT_TRUE(Contains(UTF8Encode(ExceptionReportText(Unthrown, u"")),
                       "(no stack trace recorded for this exception)"));
}

// The child half of the masking test: run with a password switch on the
// command line, it writes one report into the folder named by the
// environment.
TEST(ExceptionReportChild, WritesReport) {
  // The variable is set only by the parent test. In a normal run it is absent and the test skips
  // itself.
  const char* Folder = std::getenv("QV_EXCREP_CHILD_DIR");
  if (!Folder) GTEST_SKIP() << "runs only as the child of PasswordsOnTheCommandLineAreMasked";
  InitQVExceptionReport();
  SetExceptionsLogFolder(UTF8Decode(Folder));
  try {
    throw ESeriousError(u"child fault");
  } catch (const std::exception& E) {
    WriteExceptionLogEntry(E, u"Child", nullptr);
    TTextFile F(UTF8Decode(std::string(Folder) + "/report.txt"));
    ASSERT_TRUE(F.Rewrite());
    // The text is also stored apart from the log entry, so the parent can check the masking in
    // both.
    F.Write(ExceptionReportText(E, u"Child"));
    F.CloseFile();
  }
}

TEST_F(ExceptionReportTest, PasswordsOnTheCommandLineAreMasked) {
  // posix_spawn does not search PATH, so this has to be a path that can be started as it stands.
  const std::string Exe = UTF8Encode(ParamStr(0));
  std::string EnvVar = "QV_EXCREP_CHILD_DIR=" + Dir;
  std::vector<std::string> Args = {Exe, "--gtest_filter=ExceptionReportChild.WritesReport",
                                   "/PBHO=PtiYmspuk2", "/ALLFTPPASS=TopSecret2", "/VERBOSE"};
  // The pointers lead into the strings of Args, which must therefore neither grow nor change until
  // the child has been started.
  std::vector<char*> Argv;
  for (auto& A : Args)
    Argv.push_back(A.data());
  Argv.push_back(nullptr);
  std::vector<char*> Env;
  // The child gets exactly the list passed to it, so the parent's variables are copied before the
  // extra one is added.
  for (char** E = environ; *E; ++E)
    Env.push_back(*E);
  Env.push_back(EnvVar.data());
  Env.push_back(nullptr);
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  // Sends the child's standard output away, so its test results do not mix with those of the
  // parent.
  posix_spawn_file_actions_addopen(&Actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t Pid = 0;
  ASSERT_EQ(posix_spawn(&Pid, Exe.c_str(), &Actions, nullptr, Argv.data(), Env.data()), 0);
  posix_spawn_file_actions_destroy(&Actions);
  int Status = 0;
  ASSERT_EQ(waitpid(Pid, &Status, 0), Pid);
  // A child that skipped its test also ends with 0, but then it wrote no report and the checks
  // below fail.
  ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);

  for (const std::string& Text : {Log(), ReadFileText(Dir + "/report.txt")}) {
    EXPECT_TRUE(Contains(Text, "Parameter: /PASS=*****\n")) << Text;
    EXPECT_TRUE(Contains(Text, "Parameter: /ALLFTPPASS=*****\n")) << Text;
    EXPECT_TRUE(Contains(Text, "Parameter: /VERBOSE\n")) << Text;
    // Both passwords begin with this text, so one search covers the two of them.
    EXPECT_FALSE(Contains(Text, "TopSecret")) << Text;
  }
}

} // namespace

// Processes, the main-thread wait, UNC forms of paths on network mounts,
// roots, error texts, names, GUIDs, text readers and the unit's state.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "Basics.h"
#include "QVCheckpoints.h"
#include "QVFileShares.h"
#include "QVGlobal.h"
#include "QVThreads.h"
#include "QVUtils.h"
#include "QVUtilsSystem.h"
#include "TextFiles.h"
#include "Threads.h"
#include "UnitsTestSupport.h"
#include "WinErrors.h"

namespace {

// Two lines in the kernel's mountinfo format, which writes a blank in a mount point as \040, so
// the first share is mounted at "/mnt/nas data". It is a cifs mount whose options carry a domain
// and a user; the second is an nfs4 mount with a host:/path source and no user. Tests that put
// this table in place through MountInfoScope need no real network mount.
const std::string Fixture =
    "100 22 0:50 / /mnt/nas\\040data rw,relatime - cifs //NAS/Data rw,username=CORP\\alice\n"
    "102 22 0:52 / /mnt/nfs rw - nfs4 fileserver:/export/projects rw\n";

// Starts the program with its handle kept, waits up to 60 seconds, closes the handle and returns
// the exit code. The handle must be above 1, because 1 is the bare success answer of a start that
// keeps no handle. The code is preset to 9999, outside the 0 to 255 of exit codes, so a wait that
// sets nothing can't pass for a result.
uint32_t RunAndWait(const UnicodeString& File, const UnicodeString& Params) {
  const TProcessHandle h = ShellExecuteProcess(File, Params, false, false, true);
  EXPECT_GT(h, 1) << UTF8Encode(File);
  uint32_t code = 9999;
  EXPECT_TRUE(WaitForProcessExit(h, 60000, code));
  CloseProcessHandle(h);
  return code;
}

} // namespace

// ---------------------------------------------------------------------------
// Processes

TEST(ShellExecuteProcess, ArgumentsReachTheProgramWithoutAShell) {
  TempDir dir;
  // Blanks inside quotes and shell syntax stay parts of one argument each.
  const UnicodeString params = u"\"" + W(dir.File("a b.txt")) + u"\" " + W(dir.File("$(id);x"));
  // touch makes one file per argument, so the names found afterwards show how the line was split.
  // A break at the blank would leave "a" instead of "a b.txt", and a shell would have replaced
  // $(id) and ended the command at the semicolon.
  EXPECT_EQ(0u, RunAndWait(u"/usr/bin/touch", params));
  EXPECT_TRUE(std::filesystem::exists(dir.File("a b.txt")));
  EXPECT_TRUE(std::filesystem::exists(dir.File("$(id);x")));
  EXPECT_EQ(0u, RunAndWait(u"/bin/echo", u"hello \"two words\""));
}

TEST(ShellExecuteProcess, ExitCodesAndPathSearch) {
  // A bare name is searched along PATH, while the other programs here are given by full path. The
  // expected values are the programs' own exit codes: a program that ran and failed is still a
  // successful start.
  EXPECT_EQ(1u, RunAndWait(u"false", u""));
  EXPECT_EQ(0u, RunAndWait(u"true", u"ignored args"));
  EXPECT_EQ(2u, RunAndWait(u"/bin/ls", u"/definitely/not/here"));
}

TEST(ShellExecuteProcess, MissingProgramGivesFileNotFound) {
  // An absolute path, a bare name that PATH doesn't hold and an empty name must all fail alike.
  for (const char16_t* f : {u"/nonexistent/program", u"no-such-program-h17-xyz", u""}) {
    // Cleared in each round, so that the error code of the round before can't satisfy the check.
    SetLastError(0);
    EXPECT_EQ(0, ShellExecuteProcess(f, u"x", false, false, false)) << UTF8Encode(f);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError()) << UTF8Encode(f);
  }
}

TEST(ShellExecuteProcess, NotExecutableGivesAccessDenied) {
  TempDir dir;
  ASSERT_TRUE(WriteFileText(dir.File("plain.txt"), "x"));
  if (geteuid() == 0) GTEST_SKIP() << "root may run anything";
  // The answer is 0 just as for a missing program; only the last error tells the two cases apart.
  EXPECT_EQ(0, ShellExecuteProcess(W(dir.File("plain.txt")), u"", false, false, false));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
}

TEST(ShellExecuteProcess, ClosedHandleOnlyTellsSuccess) {
  TempDir dir;
  EXPECT_EQ(1, ShellExecuteProcess(u"/usr/bin/touch", W(dir.File("done")), true, false, false));
  // No handle is left to wait on, and touch may still be running when the call returns, so the
  // test polls for the file.
  EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(dir.File("done")); }));
}

// Quotes group text and may open in the middle of an argument: a"b c"d gives "ab cd". A backslash
// is special only before a quote. In "\\srv\share\\" the leading pair stays two characters, while
// the last pair becomes one backslash and lets the quote close the argument. A doubled quote
// inside quotes gives one quote, and "" alone is an empty argument, whereas an empty line has
// none.
TEST(SplitCommandLineArgs, WindowsRules) {
  const struct {
    const char16_t* Line;
    std::vector<UnicodeString> Args;
  } cases[] = {
      {u"", {}},
      {u"  a  b ", {u"a", u"b"}},
      {u"\"a b\" c", {u"a b", u"c"}},
      {u"a\"b c\"d", {u"ab cd"}},
      {u"\\\"x\\\"", {u"\"x\""}},
      {u"c:\\dir\\ \"\\\\srv\\share\\\\\"", {u"c:\\dir\\", u"\\\\srv\\share\\"}},
      {u"\"say \"\"hi\"\"\"", {u"say \"hi\""}},
      {u"\"\"", {u""}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.Args, SplitCommandLineArgs(c.Line)) << UTF8Encode(c.Line);
}

// ---------------------------------------------------------------------------
// The main-thread wait

TEST(WaitWithSync, ServesBothQueuesWhileWaiting) {
  // The test has to run in the main thread, since both queues deliver their methods there.
  ASSERT_TRUE(IsMainThread);
  std::atomic<bool> platformDone{false}, ownDone{false};
  std::atomic<bool> ranInMain{true};
  const TThreadID main = GetCurrentThreadId();
  // The worker uses the two queues one after the other. Each method checks the thread it runs in
  // and sets its flag last, so a set flag means that ranInMain is already settled for that method.
  std::thread worker([&] {
    TThread::Synchronize(nullptr, [&] {
      if (GetCurrentThreadId() != main) ranInMain = false;
      platformDone = true;
    });
    TQVThread::StaticSynchronize(nullptr, TQVThreadMethod([&] {
                                   if (GetCurrentThreadId() != main) ranInMain = false;
                                   ownDone = true;
                                 }));
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // One wait may end before both methods have run, so it is repeated until both flags are set or
  // 30 seconds have passed.
  while (!(platformDone && ownDone) && std::chrono::steady_clock::now() < deadline)
    WaitWithSync(200);
  worker.join();
  EXPECT_TRUE(platformDone);
  EXPECT_TRUE(ownDone);
  EXPECT_TRUE(ranInMain);
}

TEST(WaitWithSync, OtherThreadsSleep) {
  std::atomic<bool> raised{false};
  std::thread t([&] {
    WaitWithSync(5);
    // The exception has to be caught inside the thread, as one that leaves a thread function ends
    // the whole process. The flag carries the result out and is read after the join.
    try {
      WaitWithSync(-1);
    } catch (const ERangeError&) {
      raised = true;
    }
  });
  t.join();
  EXPECT_TRUE(raised);
}

// The main thread accepts the negative time for which any other thread gets ERangeError. The test
// passes if both calls simply return.
TEST(WaitWithSync, NegativeTimeInMainThreadServesOnce) {
  ASSERT_TRUE(IsMainThread);
  WaitWithSync(-5);
  WaitWithSync(0);
}

// ---------------------------------------------------------------------------
// Network connections and UNC forms

TEST(NetworkMounts, ConnectionUserAndUNCOfMountedPaths) {
  MountInfoScope scope(Fixture);
  EXPECT_EQ(u"\\\\NAS\\Data", GetNetworkConnection(u"/mnt/nas data"));
  EXPECT_EQ(u"\\\\NAS\\Data", GetNetworkConnection(u"/mnt/nas data/dir/f.txt"));
  // "/mnt/nas" is the start of the text "/mnt/nas data" but another path, so it must not match the
  // mount.
  EXPECT_EQ(u"", GetNetworkConnection(u"/mnt/nas"));
  EXPECT_EQ(u"", GetNetworkConnection(u"Z:"));
  // The option holds CORP\alice; only the part after the domain is returned.
  EXPECT_EQ(u"alice", GetNetworkUserName(u"/mnt/nas data/x"));
  EXPECT_EQ(u"", GetNetworkUserName(u"/mnt/nfs"));

  // The mount point is replaced by the share and the rest is appended with backslashes:
  // "/mnt/nfs/src" becomes \\fileserver\export\projects plus \src. A trailing slash is dropped,
  // only whole folder names match ("/mnt/nasty" is untouched), and paths on no network mount come
  // back unchanged.
  const struct {
    const char16_t *Path, *UNC;
  } cases[] = {
      {u"/mnt/nas data", u"\\\\NAS\\Data"},
      {u"/mnt/nas data/", u"\\\\NAS\\Data"},
      {u"/mnt/nas data/dir/f.txt", u"\\\\NAS\\Data\\dir\\f.txt"},
      {u"/mnt/nfs/src", u"\\\\fileserver\\export\\projects\\src"},
      {u"/mnt/nasty", u"/mnt/nasty"},
      {u"C:", u"C:"},
      {u"relative/x", u"relative/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.UNC, MappedDriveToUNC(c.Path, false)) << UTF8Encode(c.Path);
    // Asked again: the same answer (from the thread's cache).
    EXPECT_EQ(c.UNC, MappedDriveToUNC(c.Path, false)) << UTF8Encode(c.Path);
  }
}

TEST(NetworkMounts, CacheFollowsTheMountTable) {
  {
    MountInfoScope scope(Fixture);
    EXPECT_EQ(u"\\\\NAS\\Data\\a", MappedDriveToUNC(u"/mnt/nas data/a", false));
  }
  // The fixture's table went away with the inner scope. The same thread asks for the same path
  // again, so a cached answer that outlived the table would show up here as the old UNC form.
  EXPECT_EQ(u"/mnt/nas data/a", MappedDriveToUNC(u"/mnt/nas data/a", false));
}

TEST(ReplaceMappedDriveByUNC, Table) {
  MountInfoScope scope(Fixture);
  const struct {
    const char16_t *Path, *Result;
    bool Replaced;
  } cases[] = {
      {u"/mnt/nas data/dir/f.txt", u"\\\\NAS\\Data\\dir\\f.txt", true},
      {u"Z:\\dir\\f.txt", u"Z:\\dir\\f.txt", false},
      {u"relative\\path", u"relative\\path", false},
      {u"/home/nobody", u"/home/nobody", false},
      {u"", u"", false},
  };
  for (const auto& c : cases) {
    // Preset to junk to prove that the result is written even when nothing is replaced; it is then
    // the path as given, and empty for an empty path.
    UnicodeString r = u"junk";
    EXPECT_EQ(c.Replaced, ReplaceMappedDriveByUNC(c.Path, r, false)) << UTF8Encode(c.Path);
    EXPECT_EQ(c.Result, r) << UTF8Encode(c.Path);
  }
}

TEST(IsLocalDriveOrUNCPath, Table) {
  MountInfoScope scope(Fixture);
  // A UNC text counts as true, but a slash path that lies on a mounted share does not, so the
  // answer for slash paths depends on the mount table. A lone "C" without its colon is no drive.
  const struct {
    const char16_t* Path;
    bool Local;
  } cases[] = {
      {u"C:\\x", true},
      {u"\\\\srv\\share", true},
      {u"relative\\path", false},
      {u"C", false},
      {u"", false},
      {u"/home/x", true},
      {u"/mnt/nas data/x", false},
      {u"/mnt/nfs", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.Local, IsLocalDriveOrUNCPath(c.Path)) << UTF8Encode(c.Path);
}

TEST(IsRootPath, Table) {
  // For UNC paths the root reaches down to the share: \\server\share is still a root, one folder
  // below is not. The empty path counts as a root too.
  const struct {
    const char16_t* Path;
    bool Root;
  } cases[] = {
      {u"C:\\", true},
      {u"C:", true},
      {u"\\", true},
      {u"", true},
      {u"\\\\server", true},
      {u"\\\\server\\", true},
      {u"\\\\server\\share", true},
      {u"\\\\server\\share\\", true},
      {u"\\\\server\\share\\folder", false},
      {u"\\\\?\\C:\\", true},
      {u"C:\\data", false},
      {u"/", true},
      {u"//", true},
      {u"/ab", false},
      {u"/home/x", false},
      {u"ftp://host/", false},
      // The shortest schemes: no ":" second and no "/" first.
      {u"S3://", false},
      {u"gl://b/", false},
      {u"az://", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.Root, IsRootPath(c.Path)) << UTF8Encode(c.Path);
}

TEST(IsNetworkOrDeviceError, Table) {
  for (uint64_t c : {20, 21, 53, 54, 55, 59, 64, 65, 66, 67})
    EXPECT_TRUE(IsNetworkOrDeviceError(c)) << c;
  // These are mostly the direct neighbours of the accepted codes, such as 22, 52, 56 and 68, so a
  // range widened by one would fail here.
  for (uint64_t c : {0, 2, 3, 5, 22, 52, 56, 68, 1201})
    EXPECT_FALSE(IsNetworkOrDeviceError(c)) << c;
}

// ---------------------------------------------------------------------------
// Texts, names, memory

TEST(SysErrorText, Forms) {
  // Zero and negative codes give the same text without a line end, whatever the flag says.
  EXPECT_EQ(u"Kein Fehler", SysErrorText(0, false));
  EXPECT_EQ(u"Kein Fehler", SysErrorText(-7, true));
  const UnicodeString t = WinErrorText(2);
  ASSERT_FALSE(t.empty());
  // True strips the line end and false keeps it. A code without a known text gives an empty
  // string, not the number.
  EXPECT_EQ(t, SysErrorText(2, true));
  EXPECT_EQ(t + u"\n", SysErrorText(2, false));
  EXPECT_EQ(u"", SysErrorText(987654, true));
}

TEST(Names, UserAndComputer) {
  struct passwd* pw = getpwuid(geteuid());
  ASSERT_NE(nullptr, pw);
  EXPECT_EQ(ComputerName + u"\\" + W(pw->pw_name), GetUserNameSam());
  EXPECT_EQ(W(pw->pw_name), GetUserNameForDisplay());
  char host[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte still ends the text if the
  // name is cut.
  ASSERT_EQ(0, gethostname(host, sizeof(host) - 1));
  std::string shortHost = host;
  // Without a dot, find returns npos and substr keeps the whole name.
  shortHost = shortHost.substr(0, shortHost.find('.'));
  EXPECT_EQ(W(shortHost), GetComputerNameText());
  const UnicodeString dns = GetComputerDnsName();
  // The host may have no DNS name, so an empty answer is accepted; any other must contain a dot.
  if (!dns.empty()) {
    EXPECT_NE(UnicodeString::npos, dns.find(u'.'));
  }
}

TEST(StartUp, ValuesAreSet) {
  InitQVUtilsSystem();
  InitQVUtilsSystem(); // once only
  EXPECT_EQ(HKEY_CURRENT_USER, ProgramRegistryRoot);
  EXPECT_TRUE(IsNT4OrLater);
  EXPECT_TRUE(IsWin2000OrLater);
  EXPECT_FALSE(ComputerName.empty());
  EXPECT_FALSE(ComputerDnsName.empty());
  EXPECT_FALSE(EnvUserName.empty());
}

TEST(NewGUIDText, FormAndUniqueness) {
  // Braces, upper-case hex digits, version digit 4 and a variant digit of 8, 9, A or B: the form
  // of a random GUID.
  const std::string form =
      "^\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}$";
  const UnicodeString a = NewGUIDText(), b = NewGUIDText();
  EXPECT_TRUE(RegexSearch(UTF8Encode(a), form)) << UTF8Encode(a);
  EXPECT_NE(a, b);
}

TEST(Memory, CounterAndAllocatedBytes) {
  MemoryUsageCounter = 123456789;
  EXPECT_EQ(123456789, MemoryUsageNow());
  MemoryUsageCounter = 0;
  if (kSanitizerAllocator) GTEST_SKIP() << "mallinfo2 counts nothing under a sanitizer";
  const int64_t before = GetAllocatedMemory();
  auto block = std::make_unique<char[]>(32 << 20);
  block[0] = 1;
  // Only 16 of the 32 MiB are demanded, which leaves room for other memory being released between
  // the two readings.
  EXPECT_GE(GetAllocatedMemory(), before + (16 << 20));
}

TEST(ReadTextLineW, SkipsBlankLines) {
  TempDir dir;
  ASSERT_TRUE(WriteFileText(dir.File("t.txt"), "\r\n\r\nfirst\r\n\n\rsecond\nlast"));
  TTextFile f(W(dir.File("t.txt")));
  ASSERT_TRUE(f.Reset());
  UnicodeString line;
  // Blank lines are passed over whether they end in CR LF, LF or a stray CR, and "last" is
  // returned although no line end follows it. The fourth read is at the end of the file and gives
  // empty text.
  for (const char16_t* want : {u"first", u"second", u"last", u""}) {
    ReadTextLineW(f, line);
    EXPECT_EQ(want, line);
  }
}

TEST(ReadFileToAnsiString, WholeFileOrNothing) {
  TempDir dir;
  // The length is given because the text holds a zero byte; without it the string would end after
  // "a".
  const std::string bytes("a\0b\xFF\r\n", 6);
  ASSERT_TRUE(WriteFileText(dir.File("b.bin"), bytes));
  EXPECT_EQ(bytes, ReadFileToAnsiString(W(dir.File("b.bin"))));
  // A missing file and a folder both give an empty string and raise nothing, so the caller can't
  // tell them from an empty file.
  EXPECT_EQ("", ReadFileToAnsiString(W(dir.File("missing"))));
  EXPECT_EQ("", ReadFileToAnsiString(W(dir.path())));
}

TEST(CleanUpUtilsThreadVars, ClearsTheThreadsTexts) {
  MountInfoScope scope(Fixture);
  std::atomic<bool> cleared{false};
  // The texts belong to the thread, so it has to fill, clear and check them itself; the main
  // thread would see only its own. The log name must still be readable after the clean-up, and
  // then be empty.
  std::thread t([&] {
    ThreadProtocolLogName() = u"worker-log";
    MappedDriveToUNC(u"/mnt/nfs", false);
    Checkpoint("h17 worker");
    CleanUpUtilsThreadVars();
    cleared = ThreadProtocolLogName().empty();
  });
  t.join();
  EXPECT_TRUE(cleared);
}

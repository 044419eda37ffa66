// Shared by the application shell's tests: a program INI of the test's own,
// and the program started as a user would start it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QVIniFiles.h"
#include "QVUtilsConfig.h"
#include "QVUtilsSettings.h"
#include "SyncProfileSettingsDefaults.h"
#include "SysUtils.h"
#include "TestSupport.h"

// A fresh INI file as the program's configuration for the life of the test.
class AppIniTest : public ::testing::Test {
protected:
  void SetUp() override {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Tmp.File("cfg.ini")));
    QVUseIniRead = nullptr;
  }
  void TearDown() override { DoneQVUtilsSettings(); }
  std::string IniText() { return ReadFileText(Tmp.File("cfg.ini")); }
  TempDir Tmp{"qvapp"};
};

struct TAppRun {
  int Exit = -1;
  std::string Output;
  // Standard error, when asked for apart (else it is in Output).
  std::string Errors;
};

// What a run may add: variables of the child's environment ("LANG=..."),
// and standard error apart from standard output.
struct TRunExtras {
  std::vector<std::string> Env;
  bool SeparateErrors = false;
};

// Runs the program with Args in Cwd, HOME = Home and no XDG_CONFIG_HOME;
// Input goes to its standard input; stdout and stderr together. Ended
// after TimeoutSec.
// RunProgram does the same for any program (a script, say) given by path.
inline TAppRun RunProgram(const std::string& Prog, const std::vector<std::string>& Args,
                          const std::string& Home, const std::string& Cwd,
                          const std::string& Input = std::string(), int TimeoutSec = 60,
                          const TRunExtras& Extras = TRunExtras()) {
  // A child that drops to uid 65534 gets lock and runtime folders of that
  // user: the program refuses lock folders that are not its user's own.
  std::string NobodyLocks, NobodyRun;
  for (const auto& a : Args)
    if (a == "--reuid=65534") {
      const std::string N = NobodyFolder();
      if (N.empty()) break;
      NobodyLocks = N + "/locks";
      NobodyRun = N + "/run";
      for (const std::string* D : {&NobodyLocks, &NobodyRun})
        if (::mkdir(D->c_str(), 0700) == 0 && ::chown(D->c_str(), 65534, 65534) != 0) return {};
    }
  int out[2], in[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  if (pipe2(in, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return {};
  }
  std::vector<std::string> Set{"HOME=" + Home};
  Set.insert(Set.end(), Extras.Env.begin(), Extras.Env.end());
  const int Err = Extras.SeparateErrors ? memfd_create("stderr", MFD_CLOEXEC) : -1;
  if (!NobodyLocks.empty()) {
    Set.push_back("QUORVANTA_LOCK_FOLDER=" + NobodyLocks);
    Set.push_back("XDG_RUNTIME_DIR=" + NobodyRun);
  }
  TChildSpec C;
  C.Argv.push_back(Prog);
  C.Argv.insert(C.Argv.end(), Args.begin(), Args.end());
  // No XDG_CONFIG_HOME; the trash, too, is the test's own, and so are the
  // logs of a configuration that names no log folder.
  std::vector<std::string> Drop{"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                                "QUORVANTA_HOME"};
  // The database engine's lock folder this process named once it started
  // the engine is this user's: the other user's engine makes its own.
  if (!NobodyLocks.empty()) Drop.push_back("FIREBIRD_LOCK");
  C.Env = ChildEnvironment(Set, Drop);
  C.Cwd = Cwd;
  C.Dups = {{in[0], 0}, {out[1], 1}, {Err >= 0 ? Err : out[1], 2}};
  const pid_t kid = SpawnChild(C);
  close(out[1]);
  close(in[0]);
  TAppRun r;
  if (kid < 0) {
    close(out[0]);
    close(in[1]);
    if (Err >= 0) close(Err);
    r.Exit = SpawnFailureExit(Cwd);
    return r;
  }
  // The input as the program takes it, the output as it comes. After
  // TimeoutSec the program gets SIGALRM, as from an alarm of its own, and
  // SIGKILL 10 seconds later; its output is read until its end, which
  // processes it started may hold, for at most TimeoutSec more.
  size_t Sent = 0;
  if (Input.empty()) {
    close(in[1]);
    in[1] = -1;
  } else {
    fcntl(in[1], F_SETFL, O_NONBLOCK);
  }
  using Clock = std::chrono::steady_clock;
  auto Next = Clock::now() + std::chrono::seconds(TimeoutSec);
  int Signalled = 0;
  char buf[65536];
  for (;;) {
    pollfd P[2] = {{out[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Next - Clock::now());
    const int Got = poll(P, in[1] >= 0 ? 2 : 1, int(std::max<long long>(0, Left.count())));
    if (Got < 0 && errno != EINTR) break;
    if (Got == 0) {
      if (Signalled == 2) break;
      if (Signalled == 0 && ChildEnded(kid)) {
        Signalled = 2;
      } else {
        kill(kid, Signalled == 0 ? SIGALRM : SIGKILL);
        ++Signalled;
      }
      Next = Clock::now() + std::chrono::seconds(Signalled == 1 ? 10 : TimeoutSec);
      continue;
    }
    if (Got > 0 && in[1] >= 0 && P[1].revents) {
      // No POLLOUT: the program closed its input.
      const ssize_t w =
          (P[1].revents & POLLOUT) ? write(in[1], Input.data() + Sent, Input.size() - Sent) : 0;
      if (w > 0) Sent += size_t(w);
      if (!(P[1].revents & POLLOUT) || (w < 0 && errno != EAGAIN) || Sent == Input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
    if (Got > 0 && P[0].revents) {
      const ssize_t got = read(out[0], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      r.Output.append(buf, size_t(got));
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  // Its output closed while it runs on: the same limits.
  while (!ChildEnded(kid)) {
    if (Clock::now() >= Next) {
      if (Signalled > 0) {
        kill(kid, SIGKILL);
        break;
      }
      kill(kid, SIGALRM);
      Signalled = 1;
      Next = Clock::now() + std::chrono::seconds(10);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int status = 0;
  waitpid(kid, &status, 0);
  r.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (Err >= 0) {
    lseek(Err, 0, SEEK_SET);
    for (ssize_t got; (got = read(Err, buf, sizeof buf)) > 0;)
      r.Errors.append(buf, size_t(got));
    close(Err);
  }
  return r;
}

// How often What occurs in S (occurrences do not overlap).
// A file system of the test's own (tmpfs) mounted over Path, again at each
// Mount (hiding the one before from a watch that stood); every one is
// unmounted at the end. Flags: more mount flags (MS_RDONLY).
struct TTmpfsOver {
  std::string Path, Options;
  unsigned long Flags;
  explicit TTmpfsOver(std::string P, std::string Size = "1m", unsigned long MoreFlags = 0)
      : Path(std::move(P)), Options("size=" + Size), Flags(MS_NOSUID | MS_NODEV | MoreFlags) {}
  bool Mount() const { return mount("qvtest", Path.c_str(), "tmpfs", Flags, Options.c_str()) == 0; }
  ~TTmpfsOver() {
    while (umount2(Path.c_str(), MNT_DETACH) == 0) {
    }
  }
  TTmpfsOver(const TTmpfsOver&) = delete;
  TTmpfsOver& operator=(const TTmpfsOver&) = delete;
};

inline int CountOf(const std::string& S, const std::string& What) {
  int N = 0;
  for (size_t P = S.find(What); P != std::string::npos; P = S.find(What, P + What.size()))
    ++N;
  return N;
}

// The lines of Text that start with Start and hold What.
inline int LinesWith(const std::string& Text, const std::string& Start, const std::string& What) {
  std::istringstream Lines(Text);
  int N = 0;
  for (std::string L; std::getline(Lines, L);)
    if (L.rfind(Start, 0) == 0 && L.find(What) != std::string::npos) ++N;
  return N;
}

// The scheduler's and runners' timer logs, which share the log folder with
// the profiles' logs.
inline bool IsTimerLog(const std::string& FileName) {
  return FileName.find("-runner.log") != std::string::npos ||
         FileName.find("-timer.log") != std::string::npos;
}

inline TAppRun RunApp(const std::vector<std::string>& Args, const std::string& Home,
                      const std::string& Cwd, const std::string& Input = std::string(),
                      int TimeoutSec = 60, const TRunExtras& Extras = TRunExtras()) {
  return RunProgram(ProgramUnderTestPath(), Args, Home, Cwd, Input, TimeoutSec, Extras);
}

// The checkout the running test program was built from.
inline std::string SourceFolder() {
  return TestSourceDir();
}

// The pages a user reads: the README first, then the manual's pages in
// docs/ by name.
inline std::vector<std::string> ManualPages() {
  std::vector<std::string> Pages{"README.md"};
  std::vector<std::string> Docs;
  std::error_code Ec;
  for (const auto& E : std::filesystem::directory_iterator(SourceFolder() + "/docs", Ec))
    if (E.path().extension() == ".md") Docs.push_back("docs/" + E.path().filename().string());
  std::sort(Docs.begin(), Docs.end());
  Pages.insert(Pages.end(), Docs.begin(), Docs.end());
  return Pages;
}

// The text of every page of ManualPages(), one after the other.
inline std::string ManualText() {
  std::string Text;
  for (const std::string& Page : ManualPages())
    Text += ReadFileText(SourceFolder() + "/" + Page) + "\n";
  return Text;
}

// The words of the manual's command that begins with Start, its continued
// lines joined, without the program's name; empty when there is none.
inline std::vector<std::string> ReadmeCommandWords(const std::string& Start) {
  const std::string Readme = ManualText();
  const size_t At = Readme.find(Start);
  if (At == std::string::npos) return {};
  std::string Command;
  for (size_t From = At;;) {
    const size_t End = Readme.find('\n', From);
    std::string Line = Readme.substr(From, End - From);
    const bool More = !Line.empty() && Line.back() == '\\';
    if (More) Line.pop_back();
    Command += Line + " ";
    if (!More || End == std::string::npos) break;
    From = End + 1;
  }
  std::vector<std::string> Words;
  std::istringstream In(Command);
  for (std::string W; In >> W;)
    if (W != "build/QuorvantaCL") Words.push_back(W);
  return Words;
}

// The words of the manual's command that begins with Start as the program
// gets them from the shell, the profile Profile of the manual named Name,
// its configuration Ini and "$HOME/" the test's Home.
inline std::vector<std::string> ReadmeCommandArgs(const std::string& Start,
                                                  const std::string& Profile,
                                                  const std::string& Name, const std::string& Ini,
                                                  const std::string& Home) {
  std::vector<std::string> Args;
  for (std::string W : ReadmeCommandWords(Start)) {
    if (W.size() > 1 && W.front() == '"' && W.back() == '"') W = W.substr(1, W.size() - 2);
    if (W == "/NEWNAME=" + Profile) W = "/NEWNAME=" + Name;
    if (W == "/RUN=" + Profile) W = "/RUN=" + Name;
    if (W == "/INI=q.ini") W = "/INI=" + Ini;
    if (const size_t P = W.find("$HOME/"); P != std::string::npos) W.replace(P, 6, Home + "/");
    Args.push_back(W);
  }
  return Args;
}

// One command of an example block of the manual: the shell's line
// (continued lines joined) and the exit code its comment names
// ("# exit code 7"), else 0.
struct TReadmeCommand {
  std::string Line;
  int Exit = 0;
};

// The commands of the manual's first example block (lines indented by four
// blanks) after the text Intro; comment lines are left out. Empty when there
// is no such text.
inline std::vector<TReadmeCommand> ReadmeBlock(const std::string& Intro) {
  const std::string Readme = ManualText();
  std::vector<TReadmeCommand> Commands;
  const size_t At = Readme.find(Intro);
  if (At == std::string::npos) return Commands;
  const size_t Block = Readme.find("\n\n    ", At);
  if (Block == std::string::npos) return Commands;
  std::string Command;
  for (size_t From = Block + 2;;) {
    const size_t End = Readme.find('\n', From);
    if (End == std::string::npos) break;
    std::string Line = Readme.substr(From, End - From);
    if (Line.compare(0, 4, "    ") != 0) break;
    Line.erase(0, 4);
    const bool More = !Line.empty() && Line.back() == '\\';
    if (More) Line.pop_back();
    Command += Line;
    if (!More) {
      if (Command.compare(0, 1, "#") != 0) {
        TReadmeCommand C;
        C.Line = Command;
        const std::string Mark = "# exit code ";
        if (const size_t M = Command.find(Mark); M != std::string::npos)
          C.Exit = std::atoi(Command.c_str() + M + Mark.size());
        Commands.push_back(C);
      }
      Command.clear();
    }
    From = End + 1;
  }
  return Commands;
}

// The program started on folders of the test's own: a configuration with
// the logs and databases below Dir, profiles stored there by the test.
#include <sys/stat.h>

#include <map>

#include "SyncProfileBaseClass.h"
#include "SyncProfileInfoClass.h"

// Every row's text of the stored profile of that name, by row, from the
// configuration open in this process; an empty map when there is no such
// profile.
inline std::map<std::string, std::string> ProfileRowTexts(const std::string& Name,
                                                          bool WithPasswords) {
  std::map<std::string, std::string> R;
  tSyncProfileInfo P(UTF8Decode(Name));
  if (!P.ReadFromRegistry(false, false)) return R;
  P.RegisterTheFields();
  for (int32_t i = 0; i < P.FieldCount(); ++i) {
    bool IsXML = false;
    R[UTF8Encode(P.FieldInfo(i).FName)] =
        UTF8Encode(P.GetFieldValueText(i, false, WithPasswords, false, IsXML));
  }
  P.FreeTheFields();
  return R;
}

// The program's temporary folder (TEMP) set to Path for the object's life,
// to see that nothing stays there.
class TProgramTempFolder {
public:
  explicit TProgramTempFolder(const std::string& Path) {
    mkdir(Path.c_str(), 0700);
    const char* Old = getenv("TEMP");
    Had = Old != nullptr;
    if (Old) Previous = Old;
    setenv("TEMP", Path.c_str(), 1);
  }
  ~TProgramTempFolder() {
    if (Had)
      setenv("TEMP", Previous.c_str(), 1);
    else
      unsetenv("TEMP");
  }
  TProgramTempFolder(const TProgramTempFolder&) = delete;
  TProgramTempFolder& operator=(const TProgramTempFolder&) = delete;

private:
  std::string Previous;
  bool Had = false;
};

class ProgramOnFoldersTest : public ::testing::Test {
protected:
  void SetUp() override {
    mkdir(Home.c_str(), 0700);
    WriteFileText(Ini, "[Main]\r\nLogFolder=" + Dir + "/logs\r\nDatabasePath=" + Dir + "/db\r\n");
  }
  // A profile name of this process: profile locks are machine-wide.
  static std::string Unique(const std::string& Name) {
    return Name + " " + std::to_string(getpid());
  }
  // Stores a profile from Dir/Left to Dir/Right; Set changes it first.
  template <class F = void (*)(tSyncProfileBase&)>
  void StoreProfile(
      const std::string& Name, const std::string& Left, const std::string& Right,
      F Set = [](tSyncProfileBase&) {}) {
    StoreProfileIn(Ini, Name, Left, Right, Set);
  }
  // The same in the configuration file Config.
  template <class F = void (*)(tSyncProfileBase&)>
  void StoreProfileIn(
      const std::string& Config, const std::string& Name, const std::string& Left,
      const std::string& Right, F Set = [](tSyncProfileBase&) {}) {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Config));
    QVUseIniRead = nullptr;
    tSyncProfileBase P(UTF8Decode(Name));
    P.StoredLeftPath = P.LeftPath = UTF8Decode(Dir + "/" + Left + "/");
    P.StoredRightPath = P.RightPath = UTF8Decode(Dir + "/" + Right + "/");
    P.LeftToRight = true;
    Set(P);
    P.SaveToRegistry(true);
    DoneQVUtilsSettings();
  }
  // Runners started by the scheduler show their progress lines in its
  // console (TimerLogLevel 1 asks for them).
  void ShowRunnerLines() {
    std::string T = ReadFileText(Ini);
    T.insert(T.find("[Main]\r\n") + 8, "TimerLogLevel=1\r\n");
    WriteFileText(Ini, T);
  }
  // The folders left, right, logs and db below Dir, and left/a.txt.
  void MakeSides() {
    for (const char* D : {"left", "right", "logs", "db"})
      mkdir((Dir + "/" + D).c_str(), 0755);
    WriteFileText(Dir + "/left/a.txt", "alpha");
  }
  TAppRun Run(const std::vector<std::string>& Args, const std::string& Input = std::string()) {
    return RunApp(Args, Home, Dir, Input);
  }
  // A shell command in Dir; its exit code, Out its output.
  int Sh(const std::string& Cmd, std::string* Out = nullptr) {
    const TAppRun R = RunProgram("/bin/sh", {"-c", Cmd}, Home, Dir);
    if (Out) *Out = R.Output;
    return R.Exit;
  }
  // The regular files below Dir/Sub, relative, sorted.
  std::vector<std::string> Files(const std::string& Sub) {
    namespace fs = std::filesystem;
    std::vector<std::string> R;
    std::error_code Ec;
    for (const auto& E : fs::recursive_directory_iterator(Dir + "/" + Sub, Ec))
      if (E.is_regular_file()) R.push_back(fs::relative(E.path(), Dir + "/" + Sub).string());
    std::sort(R.begin(), R.end());
    return R;
  }
  // A run-before command that waits until the file Go below Dir exists.
  // A run that stops waiting leaves its command running, so it also ends
  // once Dir has gone: otherwise every test that ends before writing Go,
  // or a machine too busy to look before the folder goes, leaves a shell
  // behind that polls for good.
  UnicodeString WaitForFileCommand(const std::string& Go) const {
    return UTF8Decode("sh -c \"while [ ! -e " + Dir + "/" + Go + " ] && [ -d " + Dir +
                      " ]; do sleep 0.05; done\"");
  }
  // The text of the files in the log folder, one after the other.
  std::string LogsText() const {
    std::string T;
    std::error_code Ec;
    for (const auto& E : std::filesystem::directory_iterator(Dir + "/logs", Ec))
      if (E.is_regular_file()) T += ReadFileText(E.path().string());
    return T;
  }
  // The settings of a stored profile by name as the program writes them as
  // text (no passwords), or an empty map when there is no such profile.
  std::map<std::string, std::string> StoredSettings(const std::string& Name) {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    auto R = ProfileRowTexts(Name, false);
    DoneQVUtilsSettings();
    return R;
  }
  TempDir Tmp{"qvprog"};
  const std::string Dir = Tmp.path();
  const std::string Home = Dir + "/home";
  const std::string Ini = Dir + "/q.ini";
};

// Shared by the application shell's tests: a program INI of the test's own,
// and the program started as a user would start it.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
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
};

// Runs the program with Args in Cwd, HOME = Home and no XDG_CONFIG_HOME;
// Input goes to its standard input; stdout and stderr together. Killed
// after TimeoutSec.
// RunProgram does the same for any program (a script, say) given by path.
inline TAppRun RunProgram(const std::string& Prog, const std::vector<std::string>& Args,
                          const std::string& Home, const std::string& Cwd,
                          const std::string& Input = std::string(), int TimeoutSec = 60) {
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
  if (pipe(out) != 0 || pipe(in) != 0) return {};
  const pid_t kid = fork();
  if (kid == 0) {
    if (!NobodyLocks.empty()) {
      setenv("QUORVANTA_LOCK_FOLDER", NobodyLocks.c_str(), 1);
      setenv("XDG_RUNTIME_DIR", NobodyRun.c_str(), 1);
    }
    dup2(out[1], 1);
    dup2(out[1], 2);
    dup2(in[0], 0);
    close(out[0]);
    close(out[1]);
    close(in[0]);
    close(in[1]);
    if (chdir(Cwd.c_str()) != 0) _exit(126);
    setenv("HOME", Home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    // The trash, too, is the test's own.
    unsetenv("XDG_DATA_HOME");
    // So are the logs of a configuration that names no log folder.
    unsetenv("XDG_STATE_HOME");
    unsetenv("QUORVANTA_HOME");
    alarm(unsigned(TimeoutSec));
    const std::string& prog = Prog;
    std::vector<char*> argv{const_cast<char*>(prog.c_str())};
    for (const auto& a : Args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  close(in[0]);
  if (!Input.empty()) {
    const ssize_t w = write(in[1], Input.data(), Input.size());
    (void)w;
  }
  close(in[1]);
  TAppRun r;
  char buf[4096];
  ssize_t got;
  while ((got = read(out[0], buf, sizeof buf)) > 0)
    r.Output.append(buf, size_t(got));
  close(out[0]);
  int status = 0;
  waitpid(kid, &status, 0);
  r.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// How often What occurs in S (occurrences do not overlap).
inline int CountOf(const std::string& S, const std::string& What) {
  int N = 0;
  for (size_t P = S.find(What); P != std::string::npos; P = S.find(What, P + What.size()))
    ++N;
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
                      int TimeoutSec = 60) {
  return RunProgram(ProgramUnderTestPath(), Args, Home, Cwd, Input, TimeoutSec);
}

// The checkout the running test program was built from.
inline std::string SourceFolder() {
  const std::string Prog = ProgramUnderTestPath();
  const std::string Build = Prog.substr(0, Prog.find_last_of('/'));
  const std::string Cache = ReadFileText(Build + "/CMakeCache.txt");
  const std::string Key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  const size_t At = Cache.find(Key);
  if (At == std::string::npos) return std::string();
  return Cache.substr(At + Key.size(), Cache.find('\n', At) - At - Key.size());
}

// The words of the README's command that begins with Start, its continued
// lines joined, without the program's name; empty when there is none.
inline std::vector<std::string> ReadmeCommandWords(const std::string& Start) {
  const std::string Readme = ReadFileText(SourceFolder() + "/README.md");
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

// The program started on folders of the test's own: a configuration with
// the logs and databases below Dir, profiles stored there by the test.
#include <sys/stat.h>

#include "SyncProfileBaseClass.h"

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
  TempDir Tmp{"qvprog"};
  const std::string Dir = Tmp.path();
  const std::string Home = Dir + "/home";
  const std::string Ini = Dir + "/q.ini";
};

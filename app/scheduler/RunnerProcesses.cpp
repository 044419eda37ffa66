#include "RunnerProcesses.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "Basics.h"
#include "SpawnAttr.h"
#include "WinErrors.h"

extern char** environ;

UnicodeString EncodeRunnerName(const UnicodeString& S) {
  UnicodeString R;
  for (const char16_t C : S) {
    if (C == u'%')
      R += u"%25";
    else if (C == u'"')
      R += u"%22";
    else
      R += C;
  }
  return R;
}

std::vector<UnicodeString> RunnerArguments(const TRunnerCommand& C) {
  std::vector<UnicodeString> A;
  A.push_back(u"/RUNX=" + EncodeRunnerName(C.ProfileName));
  A.push_back(u"/M");
  A.push_back(u"/P");
  if (C.AsService) A.push_back(u"/S");
  A.push_back(u"/ID=" + IntToStr(int64_t(C.RunID)));
  A.push_back(C.ManualStart ? u"/I" : u"/BYSCHED");
  // Paths go as they are: an argument needs no quoting.
  if (!C.IniPath.empty()) A.push_back(u"/INI=" + C.IniPath);
  if (!C.ChangeFile.empty()) A.push_back(u"/RTF=" + C.ChangeFile);
  if (C.AcceptNewServerKeys) A.push_back(u"/ACCEPTSERVER");
  if (C.ThreadRunner) A.push_back(u"/T");
  return A;
}

UnicodeString RunnerArgumentsText(const std::vector<UnicodeString>& Args) {
  UnicodeString R;
  for (const UnicodeString& A : Args) {
    if (!R.empty()) R += u" ";
    R += A;
  }
  return R;
}

TProcessHandle StartRunnerProcess(const UnicodeString& Exe,
                                  const std::vector<UnicodeString>& Args) {
  std::vector<std::string> Native{UTF8Encode(Exe)};
  for (const UnicodeString& A : Args)
    Native.push_back(UTF8Encode(A));
  std::vector<char*> Argv;
  for (std::string& A : Native)
    Argv.push_back(A.data());
  Argv.push_back(nullptr);
  posix_spawn_file_actions_t Fa;
  posix_spawn_file_actions_init(&Fa);
  posix_spawn_file_actions_addopen(&Fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t Pid = 0;
  const int Rc = posix_spawn(&Pid, Argv[0], &Fa, TSpawnAttr().Get(), Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Fa);
  if (Rc != 0) {
    SetLastErrorFromErrno(Rc);
    return 0;
  }
  return TProcessHandle(Pid);
}

bool RunnerProcessRuns(TProcessHandle Process) {
  uint32_t Code = 0;
  if (Process <= 1) return false;
  if (WaitForProcessExit(Process, 0, Code)) return false;
  // Not ended, or not ours to tell: only a process that exists runs.
  return kill(pid_t(Process), 0) == 0;
}

UnicodeString OwnExecutablePath() {
  char Buf[4096] = {};
  const ssize_t N = readlink("/proc/self/exe", Buf, sizeof Buf - 1);
  return N > 0 ? UTF8DecodeLenient(std::string(Buf, size_t(N))) : UnicodeString();
}

int64_t OwnMemoryUse() {
  FILE* F = std::fopen("/proc/self/statm", "r");
  if (!F) return 0;
  long long Size = 0, Resident = 0;
  const int Got = std::fscanf(F, "%lld %lld", &Size, &Resident);
  std::fclose(F);
  return Got == 2 ? int64_t(Resident) * int64_t(sysconf(_SC_PAGESIZE)) : 0;
}

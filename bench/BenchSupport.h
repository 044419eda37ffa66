// Helpers shared by the benchmarks: the peak resident size and find(1) over
// folder trees, started without a shell.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

// The process's peak resident size so far, in KiB.
inline long PeakRSSKB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// find Roots -printf '%s %T@ %p\n' > /dev/null: every entry stat'ed and
// printed, as a listing that reads sizes and times does. False when find
// could not be started.
inline bool RunFindPrintf(const std::vector<std::string>& Roots) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args{"find"};
  args.insert(args.end(), Roots.begin(), Roots.end());
  args.push_back("-printf");
  args.push_back("%s %T@ %p\n");
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const bool started = posix_spawn(&pid, "/usr/bin/find", &fa, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&fa);
  if (!started) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return true;
}

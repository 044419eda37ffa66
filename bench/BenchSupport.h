// Helpers shared by the benchmarks: the peak resident size, and find(1) over
// folder trees and Info-ZIP's zip, started without a shell.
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

// zip -q -r [-6] Out . in Dir; true when zip ran and exited with 0.
inline bool RunInfoZipIn(const std::string& Dir, const std::string& Out, bool Level6) {
  std::vector<std::string> args{"zip", "-q", "-r"};
  if (Level6) args.push_back("-6");
  args.push_back(Out);
  args.push_back(".");
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, Dir.c_str());
  pid_t pid = 0;
  const bool started = posix_spawnp(&pid, "zip", &fa, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&fa);
  if (!started) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Attributes for posix_spawn: the child starts with no signal blocked and
// SIGINT and SIGTERM at their defaults. The program blocks these two in all
// of its threads; a command it starts must still stop when asked to.
#pragma once

#include <signal.h>
#include <spawn.h>

class TSpawnAttr {
public:
  TSpawnAttr() {
    posix_spawnattr_init(&FAttr);
    sigset_t None;
    sigemptyset(&None);
    posix_spawnattr_setsigmask(&FAttr, &None);
    sigset_t Default;
    sigemptyset(&Default);
    sigaddset(&Default, SIGINT);
    sigaddset(&Default, SIGTERM);
    posix_spawnattr_setsigdefault(&FAttr, &Default);
    posix_spawnattr_setflags(&FAttr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~TSpawnAttr() { posix_spawnattr_destroy(&FAttr); }
  TSpawnAttr(const TSpawnAttr&) = delete;
  TSpawnAttr& operator=(const TSpawnAttr&) = delete;
  const posix_spawnattr_t* Get() const { return &FAttr; }

private:
  posix_spawnattr_t FAttr;
};

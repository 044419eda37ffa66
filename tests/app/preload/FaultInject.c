/* Preloaded into the program by the tests of whole runs: reads of one file
   fail, writes into one folder go wrong, as a failing disk or share would.
   QV_FAULT_READ_PATH: the file whose reads fail with EIO;
   QV_FAULT_READ_TIMES: how many reads fail (absent: all);
   QV_FAULT_CORRUPT_DIR: writes to files below this folder flip one bit;
   QV_FAULT_CORRUPT_TIMES: how many writes (absent: all);
   QV_FAULT_WRITE_DIR: writes to files below this folder fail with EIO;
   QV_FAULT_WRITE_TIMES: how many (absent: all);
   QV_FAULT_FULL_DIR: the disk of the files below this folder is full:
   they cannot grow (writes past their end and allocations fail with
   ENOSPC, and statvfs shows no room); with QV_FAULT_FULL_AFTER it fills
   only once that many bytes
   went to files below it, and then every write there fails with ENOSPC;
   QV_FAULT_KILL_DIR: once QV_FAULT_KILL_AFTER bytes went to files below
   this folder, the program is killed in the middle of its write, as a
   power cut would stop it;
   QV_FAULT_HOLD_DIR: after the first rename or link into this folder, every
   rename and link of the program waits until the file QV_FAULT_HOLD_UNTIL
   exists (at most a minute), so that a test changes the folder at that
   very moment;
   QV_FAULT_NAME_MAX: the file system holds names of at most that many
   bytes (as eCryptfs holds 143): opening, making or renaming to a longer
   name fails with ENAMETOOLONG, and statvfs gives the limit. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <fcntl.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

static int PathOf(int Fd, char* Buf, size_t Size) {
  char Link[64];
  snprintf(Link, sizeof Link, "/proc/self/fd/%d", Fd);
  const ssize_t N = readlink(Link, Buf, Size - 1);
  if (N < 0) return 0;
  Buf[N] = 0;
  return 1;
}

/* Spends one fault of the budget named by Env; true while faults are left.
   Threads of the program may write at once: the count is taken atomically,
   so that no fault is spent twice or lost. */
static int Spend(const char* Env, int* Used) {
  const char* Times = getenv(Env);
  if (!Times) return 1;
  const int Limit = atoi(Times);
  int U = __atomic_load_n(Used, __ATOMIC_RELAXED);
  while (U < Limit)
    if (__atomic_compare_exchange_n(Used, &U, U + 1, 0, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
      return 1;
  return 0;
}

static int ReadFails(int Fd) {
  static int Used = 0;
  const char* Path = getenv("QV_FAULT_READ_PATH");
  char Buf[4096];
  if (!Path || !PathOf(Fd, Buf, sizeof Buf) || strcmp(Buf, Path) != 0) return 0;
  return Spend("QV_FAULT_READ_TIMES", &Used);
}

static int Below(int Fd, const char* Env) {
  const char* Dir = getenv(Env);
  char Buf[4096];
  if (!Dir || !PathOf(Fd, Buf, sizeof Buf)) return 0;
  const size_t N = strlen(Dir);
  return strncmp(Buf, Dir, N) == 0 && Buf[N] == '/';
}

static int WriteCorrupts(int Fd) {
  static int Used = 0;
  return Below(Fd, "QV_FAULT_CORRUPT_DIR") && Spend("QV_FAULT_CORRUPT_TIMES", &Used);
}

static int WriteFails(int Fd) {
  static int Used = 0;
  return Below(Fd, "QV_FAULT_WRITE_DIR") && Spend("QV_FAULT_WRITE_TIMES", &Used);
}

/* A write of Count bytes at Offset (-1: the file position) would make a
   file below QV_FAULT_FULL_DIR longer. */
static int Grows(int Fd, off_t Offset, size_t Count) {
  struct stat St;
  if (getenv("QV_FAULT_FULL_AFTER") || !Below(Fd, "QV_FAULT_FULL_DIR") || fstat(Fd, &St) != 0)
    return 0;
  if (Offset < 0) Offset = (fcntl(Fd, F_GETFL) & O_APPEND) ? St.st_size : lseek(Fd, 0, SEEK_CUR);
  return Offset >= 0 && (long long)Offset + (long long)Count > (long long)St.st_size;
}

/* The part of Count that may still be written before the kill; the kill
   itself once nothing may. */
static size_t BeforeKill(int Fd, size_t Count) {
  static long long Written = 0;
  const char* After = getenv("QV_FAULT_KILL_AFTER");
  if (!After || !Below(Fd, "QV_FAULT_KILL_DIR")) return Count;
  const long long Limit = atoll(After);
  const long long Before = __atomic_fetch_add(&Written, (long long)Count, __ATOMIC_RELAXED);
  if (Before >= Limit) kill(getpid(), SIGKILL);
  return Before + (long long)Count > Limit ? (size_t)(Limit - Before) : Count;
}

/* The part of Count that still fits on the disk that fills: -1 (errno
   ENOSPC) once nothing does. */
static ssize_t BeforeFull(int Fd, size_t Count) {
  static long long Written = 0;
  const char* After = getenv("QV_FAULT_FULL_AFTER");
  if (!After || Count == 0 || !Below(Fd, "QV_FAULT_FULL_DIR")) return (ssize_t)Count;
  const long long Limit = atoll(After);
  long long Before = __atomic_load_n(&Written, __ATOMIC_RELAXED);
  for (;;) {
    if (Before >= Limit) {
      errno = ENOSPC;
      return -1;
    }
    const long long Fits = Limit - Before < (long long)Count ? Limit - Before : (long long)Count;
    if (__atomic_compare_exchange_n(&Written, &Before, Before + Fits, 0, __ATOMIC_RELAXED,
                                    __ATOMIC_RELAXED))
      return (ssize_t)Fits;
  }
}

typedef ssize_t (*TRead)(int, void*, size_t);
typedef ssize_t (*TPread)(int, void*, size_t, off_t);
typedef ssize_t (*TWrite)(int, const void*, size_t);
typedef ssize_t (*TPwrite)(int, const void*, size_t, off_t);
typedef ssize_t (*TCopyRange)(int, off_t*, int, off_t*, size_t, unsigned);

/* Real_Name: the next definition of Name (the C library's), looked up once. */
#define REAL(Name, Type)                                                                           \
  static Type Found_##Name;                                                                        \
  Type Real_##Name = __atomic_load_n(&Found_##Name, __ATOMIC_ACQUIRE);                             \
  if (!Real_##Name) {                                                                              \
    Real_##Name = (Type)dlsym(RTLD_NEXT, #Name);                                                   \
    __atomic_store_n(&Found_##Name, Real_##Name, __ATOMIC_RELEASE);                                \
  }

ssize_t read(int Fd, void* Buf, size_t Count) {
  REAL(read, TRead);
  if (ReadFails(Fd)) {
    errno = EIO;
    return -1;
  }
  return Real_read(Fd, Buf, Count);
}

ssize_t pread64(int Fd, void* Buf, size_t Count, off_t Offset) {
  REAL(pread64, TPread);
  if (ReadFails(Fd)) {
    errno = EIO;
    return -1;
  }
  return Real_pread64(Fd, Buf, Count, Offset);
}

ssize_t copy_file_range(int In, off_t* InOff, int Out, off_t* OutOff, size_t Len, unsigned Flags) {
  REAL(copy_file_range, TCopyRange);
  /* The data would pass unseen: the caller falls back to reading. */
  if (getenv("QV_FAULT_READ_PATH") || getenv("QV_FAULT_CORRUPT_DIR") ||
      getenv("QV_FAULT_KILL_DIR") || getenv("QV_FAULT_WRITE_DIR") || getenv("QV_FAULT_FULL_DIR")) {
    errno = EXDEV;
    return -1;
  }
  return Real_copy_file_range(In, InOff, Out, OutOff, Len, Flags);
}

static ssize_t CorruptedWrite(int Fd, const void* Buf, size_t Count, off_t Offset, int Positioned) {
  REAL(write, TWrite);
  REAL(pwrite64, TPwrite);
  char* Bad = malloc(Count);
  if (!Bad) {
    errno = ENOMEM;
    return -1;
  }
  memcpy(Bad, Buf, Count);
  Bad[Count / 2] ^= 0x10;
  const ssize_t N = Positioned ? Real_pwrite64(Fd, Bad, Count, Offset) : Real_write(Fd, Bad, Count);
  free(Bad);
  return N;
}

ssize_t write(int Fd, const void* Buf, size_t Count) {
  REAL(write, TWrite);
  if (Count > 0 && WriteFails(Fd)) {
    errno = EIO;
    return -1;
  }
  if (Count > 0 && Grows(Fd, -1, Count)) {
    errno = ENOSPC;
    return -1;
  }
  Count = BeforeKill(Fd, Count);
  const ssize_t Fits = BeforeFull(Fd, Count);
  if (Fits < 0) return -1;
  Count = (size_t)Fits;
  if (Count > 0 && WriteCorrupts(Fd)) return CorruptedWrite(Fd, Buf, Count, 0, 0);
  return Real_write(Fd, Buf, Count);
}

ssize_t pwrite64(int Fd, const void* Buf, size_t Count, off_t Offset) {
  REAL(pwrite64, TPwrite);
  if (Count > 0 && WriteFails(Fd)) {
    errno = EIO;
    return -1;
  }
  if (Count > 0 && Grows(Fd, Offset, Count)) {
    errno = ENOSPC;
    return -1;
  }
  Count = BeforeKill(Fd, Count);
  const ssize_t Fits = BeforeFull(Fd, Count);
  if (Fits < 0) return -1;
  Count = (size_t)Fits;
  if (Count > 0 && WriteCorrupts(Fd)) return CorruptedWrite(Fd, Buf, Count, Offset, 1);
  return Real_pwrite64(Fd, Buf, Count, Offset);
}

ssize_t pread(int Fd, void* Buf, size_t Count, off_t Offset) {
  return pread64(Fd, Buf, Count, Offset);
}

ssize_t pwrite(int Fd, const void* Buf, size_t Count, off_t Offset) {
  return pwrite64(Fd, Buf, Count, Offset);
}

/* The full disk reports no room left to whoever asks for its space. */
static int FullPath(const char* Path) {
  const char* Dir = getenv("QV_FAULT_FULL_DIR");
  if (!Dir || getenv("QV_FAULT_FULL_AFTER")) return 0;
  const size_t N = strlen(Dir);
  return strncmp(Path, Dir, N) == 0 && (Path[N] == '/' || Path[N] == 0);
}

/* The name limit of QV_FAULT_NAME_MAX, 0 when there is none. */
static unsigned long NameMax(void) {
  const char* Max = getenv("QV_FAULT_NAME_MAX");
  return Max ? strtoul(Max, NULL, 10) : 0;
}

/* Whether the last step of Path is longer than the file system holds. */
static int NameTooLong(const char* Path) {
  const unsigned long Max = NameMax();
  if (Max == 0 || !Path) return 0;
  size_t End = strlen(Path);
  while (End > 0 && Path[End - 1] == '/')
    --End;
  size_t Start = End;
  while (Start > 0 && Path[Start - 1] != '/')
    --Start;
  if (End - Start <= Max) return 0;
  errno = ENAMETOOLONG;
  return 1;
}

typedef int (*TStatvfs)(const char*, struct statvfs*);

int statvfs(const char* Path, struct statvfs* Buf) {
  REAL(statvfs, TStatvfs);
  const int R = Real_statvfs(Path, Buf);
  if (R == 0 && FullPath(Path)) Buf->f_bavail = Buf->f_bfree = 0;
  if (R == 0 && NameMax() > 0) Buf->f_namemax = NameMax();
  return R;
}

int statvfs64(const char* Path, struct statvfs64* Buf) {
  typedef int (*TStatvfs64)(const char*, struct statvfs64*);
  REAL(statvfs64, TStatvfs64);
  const int R = Real_statvfs64(Path, Buf);
  if (R == 0 && FullPath(Path)) Buf->f_bavail = Buf->f_bfree = 0;
  if (R == 0 && NameMax() > 0) Buf->f_namemax = NameMax();
  return R;
}

typedef int (*TOpen)(const char*, int, ...);
typedef int (*TOpenat)(int, const char*, int, ...);
typedef int (*TMkdir)(const char*, mode_t);
typedef int (*TMkdirat)(int, const char*, mode_t);
typedef int (*TLink)(const char*, const char*);

#define OPEN_MODE                                                                                  \
  mode_t Mode = 0;                                                                                 \
  if (Flags & (O_CREAT | __O_TMPFILE)) {                                                           \
    va_list Args;                                                                                  \
    va_start(Args, Flags);                                                                         \
    Mode = va_arg(Args, mode_t);                                                                   \
    va_end(Args);                                                                                  \
  }

int open(const char* Path, int Flags, ...) {
  REAL(open, TOpen);
  OPEN_MODE
  if ((Flags & O_CREAT) && NameTooLong(Path)) return -1;
  return Real_open(Path, Flags, Mode);
}

int open64(const char* Path, int Flags, ...) {
  REAL(open64, TOpen);
  OPEN_MODE
  if ((Flags & O_CREAT) && NameTooLong(Path)) return -1;
  return Real_open64(Path, Flags, Mode);
}

int openat(int Dir, const char* Path, int Flags, ...) {
  REAL(openat, TOpenat);
  OPEN_MODE
  if ((Flags & O_CREAT) && NameTooLong(Path)) return -1;
  return Real_openat(Dir, Path, Flags, Mode);
}

int openat64(int Dir, const char* Path, int Flags, ...) {
  REAL(openat64, TOpenat);
  OPEN_MODE
  if ((Flags & O_CREAT) && NameTooLong(Path)) return -1;
  return Real_openat64(Dir, Path, Flags, Mode);
}

int mkdir(const char* Path, mode_t Mode) {
  REAL(mkdir, TMkdir);
  if (NameTooLong(Path)) return -1;
  return Real_mkdir(Path, Mode);
}

int mkdirat(int Dir, const char* Path, mode_t Mode) {
  REAL(mkdirat, TMkdirat);
  if (NameTooLong(Path)) return -1;
  return Real_mkdirat(Dir, Path, Mode);
}

/* 0: not yet, 1: holding, 2: released. */
static int HoldState = 0;
static void WaitWhileHeld(void);
static void HoldAfterRenameInto(int Dir, const char* Name);

/* A link that gives a file its name (an SFTP server's rename that never
   replaces) holds as a rename does. */
int link(const char* Old, const char* New) {
  REAL(link, TLink);
  if (NameTooLong(New)) return -1;
  WaitWhileHeld();
  const int R = Real_link(Old, New);
  const int E = errno;
  if (R == 0) HoldAfterRenameInto(AT_FDCWD, New);
  errno = E;
  return R;
}

static void WaitWhileHeld(void) {
  const char* Until = getenv("QV_FAULT_HOLD_UNTIL");
  if (!Until || __atomic_load_n(&HoldState, __ATOMIC_ACQUIRE) != 1) return;
  for (int i = 0; i < 6000 && access(Until, F_OK) != 0; ++i)
    usleep(10000);
  __atomic_store_n(&HoldState, 2, __ATOMIC_RELEASE);
}

/* The hold begins with a rename that put a name straight into the folder. */
static void HoldAfterRenameInto(int Dir, const char* Name) {
  const char* Hold = getenv("QV_FAULT_HOLD_DIR");
  char Buf[4096];
  if (!Hold || __atomic_load_n(&HoldState, __ATOMIC_ACQUIRE) != 0) return;
  if (Dir == AT_FDCWD) {
    const char* Slash = strrchr(Name, '/');
    if (!Slash || (size_t)(Slash - Name) >= sizeof Buf) return;
    memcpy(Buf, Name, (size_t)(Slash - Name));
    Buf[Slash - Name] = 0;
  } else if (strchr(Name, '/') || !PathOf(Dir, Buf, sizeof Buf)) {
    return;
  }
  if (strcmp(Buf, Hold) != 0) return;
  int Expected = 0;
  if (__atomic_compare_exchange_n(&HoldState, &Expected, 1, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    WaitWhileHeld();
}

typedef int (*TLinkat)(int, const char*, int, const char*, int);

/* The copier puts a finished file in place by linking its unnamed file into
   the folder: that starts the hold as a rename into it does. */
int linkat(int OldDir, const char* Old, int NewDir, const char* New, int Flags) {
  REAL(linkat, TLinkat);
  if (NameTooLong(New)) return -1;
  WaitWhileHeld();
  const int R = Real_linkat(OldDir, Old, NewDir, New, Flags);
  const int E = errno;
  if (R == 0) HoldAfterRenameInto(NewDir, New);
  errno = E;
  return R;
}

typedef int (*TRenameat)(int, const char*, int, const char*);
typedef int (*TRenameat2)(int, const char*, int, const char*, unsigned);
typedef int (*TRename)(const char*, const char*);

int renameat(int OldDir, const char* Old, int NewDir, const char* New) {
  REAL(renameat, TRenameat);
  if (NameTooLong(New)) return -1;
  WaitWhileHeld();
  const int R = Real_renameat(OldDir, Old, NewDir, New);
  const int E = errno;
  if (R == 0) HoldAfterRenameInto(NewDir, New);
  errno = E;
  return R;
}

int renameat2(int OldDir, const char* Old, int NewDir, const char* New, unsigned Flags) {
  REAL(renameat2, TRenameat2);
  if (NameTooLong(New)) return -1;
  WaitWhileHeld();
  const int R = Real_renameat2(OldDir, Old, NewDir, New, Flags);
  const int E = errno;
  if (R == 0) HoldAfterRenameInto(NewDir, New);
  errno = E;
  return R;
}

int rename(const char* Old, const char* New) {
  REAL(rename, TRename);
  if (NameTooLong(New)) return -1;
  WaitWhileHeld();
  const int R = Real_rename(Old, New);
  const int E = errno;
  if (R == 0) HoldAfterRenameInto(AT_FDCWD, New);
  errno = E;
  return R;
}

typedef int (*TFallocate)(int, int, off_t, off_t);
typedef int (*TPosixFallocate)(int, off_t, off_t);
typedef int (*TFtruncate)(int, off_t);

int fallocate64(int Fd, int Mode, off_t Offset, off_t Len) {
  REAL(fallocate64, TFallocate);
  if (Len > 0 && Grows(Fd, Offset, (size_t)Len)) {
    errno = ENOSPC;
    return -1;
  }
  return Real_fallocate64(Fd, Mode, Offset, Len);
}

int fallocate(int Fd, int Mode, off_t Offset, off_t Len) {
  return fallocate64(Fd, Mode, Offset, Len);
}

/* posix_fallocate gives its error as its value. */
int posix_fallocate64(int Fd, off_t Offset, off_t Len) {
  REAL(posix_fallocate64, TPosixFallocate);
  if (Len > 0 && Grows(Fd, Offset, (size_t)Len)) return ENOSPC;
  return Real_posix_fallocate64(Fd, Offset, Len);
}

int posix_fallocate(int Fd, off_t Offset, off_t Len) {
  return posix_fallocate64(Fd, Offset, Len);
}

int ftruncate64(int Fd, off_t Length) {
  REAL(ftruncate64, TFtruncate);
  if (Length > 0 && Grows(Fd, 0, (size_t)Length)) {
    errno = ENOSPC;
    return -1;
  }
  return Real_ftruncate64(Fd, Length);
}

int ftruncate(int Fd, off_t Length) {
  return ftruncate64(Fd, Length);
}

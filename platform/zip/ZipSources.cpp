#include "ZipSources.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "WorkFileMark.h"
#include "ZipFolder.h"

const char* const ZipWorkFileSuffix = ".qvziptmp";

namespace {

ssize_t ReadFull(int Fd, char* P, size_t N, uint64_t Offset) {
  size_t Done = 0;
  while (Done < N) {
    const ssize_t R = pread(Fd, P + Done, N - Done, off_t(Offset + Done));
    if (R < 0 && errno == EINTR) continue;
    if (R < 0) return -1;
    if (R == 0) break;
    Done += size_t(R);
  }
  return ssize_t(Done);
}

bool WriteFull(int Fd, const char* P, size_t N, uint64_t Offset) {
  size_t Done = 0;
  while (Done < N) {
    const ssize_t R = pwrite(Fd, P + Done, N - Done, off_t(Offset + Done));
    if (R < 0 && errno == EINTR) continue;
    if (R <= 0) return false;
    Done += size_t(R);
  }
  return true;
}

std::atomic<unsigned> WorkFileCounter{0};

std::string NewWorkFileName(const std::string& Name) {
  return Name + "." + std::to_string(getpid()) + "-" + std::to_string(++WorkFileCounter) +
         ZipWorkFileSuffix;
}

int RemoveStaleWorkFiles(const TZipFolder& Folder, const std::string& Archive);

// ---------------------------------------------------------------------------
// The archive file

// Every step on the archive goes through its folder, opened once from the
// side's base: the archive, its work file and its unnamed file are names in
// that folder, never whole paths that a swapped folder could lead elsewhere.
struct TArchiveFile {
  std::string Path;
  TZipFolder Folder;
  std::string Name; // of the archive in Folder
  int FolderErrno = 0;
  zip_error_t Error;
  int ReadFd = -1;
  uint64_t ReadPos = 0, ReadBufStart = 0;
  std::vector<char> ReadBuf;
  static constexpr size_t ReadWindow = 64 << 10;
  int WriteFd = -1;
  std::string WorkName; // the named work file, empty for an unnamed one
  bool Replacing = false;
  // Writes are gathered: a member's local header, rewritten after its
  // data, is then mended in memory.
  std::vector<char> Buf;
  uint64_t BufStart = 0, Pos = 0, End = 0;
  static constexpr size_t BufMax = 1 << 20;

  TArchiveFile() { zip_error_init(&Error); }
  ~TArchiveFile() {
    Rollback();
    if (ReadFd >= 0) close(ReadFd);
    zip_error_fini(&Error);
  }
  zip_int64_t Fail(int Code, int Sys) {
    zip_error_set(&Error, Code, Sys);
    return -1;
  }
  // The folder, opened at the first step that needs it and kept; a folder
  // that is missing is looked for again at the next step (it may be made
  // before the first write).
  bool HaveFolder() {
    if (Folder.IsOpen()) return true;
    if (Folder.OpenFor(Path)) return true;
    FolderErrno = errno ? errno : ENOENT;
    errno = FolderErrno;
    return false;
  }
  bool Flush() {
    if (Buf.empty()) return true;
    if (!WriteFull(WriteFd, Buf.data(), Buf.size(), BufStart)) return false;
    End = std::max(End, BufStart + Buf.size());
    Buf.clear();
    return true;
  }
  zip_int64_t Write(const char* P, uint64_t N) {
    const uint64_t BufEnd = BufStart + Buf.size();
    if (Pos < BufStart || Pos > BufEnd || Pos - BufStart + N > BufMax) {
      if (!Flush()) return Fail(ZIP_ER_WRITE, errno);
      BufStart = Pos;
    }
    if (N > BufMax) {
      if (!WriteFull(WriteFd, P, N, Pos)) return Fail(ZIP_ER_WRITE, errno);
      Pos += N;
      End = std::max(End, Pos);
      BufStart = Pos;
      return zip_int64_t(N);
    }
    const size_t At = size_t(Pos - BufStart);
    if (Buf.size() < At + N) Buf.resize(At + N);
    memcpy(Buf.data() + At, P, N);
    Pos += N;
    return zip_int64_t(N);
  }
  // Reading goes through a window of the file: libzip asks for each
  // header on its own, a few dozen bytes at a time.
  zip_int64_t Read(char* P, uint64_t N) {
    const uint64_t Have = ReadBuf.size();
    if (ReadPos >= ReadBufStart && ReadPos < ReadBufStart + Have) {
      const uint64_t K = std::min<uint64_t>(N, ReadBufStart + Have - ReadPos);
      memcpy(P, ReadBuf.data() + (ReadPos - ReadBufStart), K);
      ReadPos += K;
      return zip_int64_t(K);
    }
    if (N >= ReadWindow) {
      const ssize_t R = ReadFull(ReadFd, P, N, ReadPos);
      if (R < 0) return Fail(ZIP_ER_READ, errno);
      ReadPos += uint64_t(R);
      return R;
    }
    ReadBuf.resize(ReadWindow);
    const ssize_t R = ReadFull(ReadFd, ReadBuf.data(), ReadWindow, ReadPos);
    if (R < 0) {
      ReadBuf.clear();
      return Fail(ZIP_ER_READ, errno);
    }
    ReadBuf.resize(size_t(R));
    ReadBufStart = ReadPos;
    if (R == 0) return 0;
    return Read(P, N);
  }
  zip_int64_t BeginWrite() {
    if (!HaveFolder()) return Fail(ZIP_ER_TMPOPEN, errno);
    struct stat St {};
    Replacing = Folder.Stat(Name, St) == 0;
    // A link in the archive's place is replaced, never followed: its mode
    // is no archive's.
    const mode_t Mode = Replacing && S_ISREG(St.st_mode) ? (St.st_mode & 07777) : 0;
    Buf.clear();
    BufStart = Pos = End = 0;
    WorkName.clear();
    // An unnamed file leaves nothing behind when the process is killed. A
    // new archive is its owner's alone: it may hold files closed to others.
    WriteFd = Folder.OpenUnnamed(0600);
    // Work files are named where the file system has no unnamed ones, and
    // for the moment of replacing an archive: a killed writer's may be left.
    if (WriteFd < 0 || Replacing) RemoveStaleWorkFiles(Folder, Name);
    // A name that is taken (a file of someone's) is never used.
    for (int Try = 0; WriteFd < 0; ++Try) {
      const std::string Work = NewWorkFileName(Name);
      WriteFd = Folder.Open(Work, O_RDWR | O_CREAT | O_EXCL, 0600);
      if (WriteFd >= 0) {
        // Only a marked one is ever taken for a killed writer's.
        (void)MarkWorkFile(WriteFd);
        WorkName = Work;
      } else if (errno != EEXIST || Try == 100)
        return Fail(ZIP_ER_TMPOPEN, errno);
    }
    if (Mode) (void)fchmod(WriteFd, Mode);
    return 0;
  }
  zip_int64_t CommitWrite() {
    if (!Flush()) return Fail(ZIP_ER_WRITE, errno);
    // An archive that is replaced is on disk before its old version goes.
    if (Replacing && fsync(WriteFd) != 0) return Fail(ZIP_ER_WRITE, errno);
    // A folder on the archive's path that was swapped meanwhile: the
    // archive is not placed where the path no longer leads.
    if (Folder.Below() && !Folder.StillAt(Path)) return Fail(ZIP_ER_RENAME, errno);
    if (WorkName.empty()) {
      // A new archive takes its name at once; an existing one is replaced
      // through a work name.
      if (!Replacing && Folder.LinkUnnamed(WriteFd, Name) == 0) {
        close(WriteFd);
        WriteFd = -1;
        return 0;
      }
      (void)MarkWorkFile(WriteFd);
      for (int Try = 0; WorkName.empty(); ++Try) {
        const std::string Work = NewWorkFileName(Name);
        if (Folder.LinkUnnamed(WriteFd, Work) == 0)
          WorkName = Work;
        else if (errno != EEXIST || Try == 100)
          return Fail(ZIP_ER_RENAME, errno);
      }
    }
    // The archive under its name carries no mark.
    UnmarkWorkFile(WriteFd);
    if (Folder.Rename(WorkName, Name) != 0) return Fail(ZIP_ER_RENAME, errno);
    WorkName.clear();
    close(WriteFd);
    WriteFd = -1;
    return 0;
  }
  void Rollback() {
    if (WriteFd >= 0) close(WriteFd);
    WriteFd = -1;
    if (!WorkName.empty()) Folder.Unlink(WorkName);
    WorkName.clear();
    Buf.clear();
  }
  zip_int64_t Call(void* Data, zip_uint64_t Len, zip_source_cmd_t Cmd) {
    switch (Cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
          ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE,
          ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE,
          ZIP_SOURCE_ACCEPT_EMPTY, -1);
    case ZIP_SOURCE_ACCEPT_EMPTY:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* Z = ZIP_SOURCE_GET_ARGS(zip_stat_t, Data, Len, &Error);
      if (!Z) return -1;
      struct stat St {};
      // A missing archive is told apart from one that cannot be read (or
      // whose folder cannot be reached).
      if (!HaveFolder() || Folder.Stat(Name, St) != 0) return Fail(ZIP_ER_READ, errno);
      if (S_ISLNK(St.st_mode)) return Fail(ZIP_ER_OPEN, ELOOP);
      if (!S_ISREG(St.st_mode)) return Fail(ZIP_ER_OPEN, S_ISDIR(St.st_mode) ? EISDIR : EINVAL);
      zip_stat_init(Z);
      Z->size = uint64_t(St.st_size);
      Z->mtime = St.st_mtime;
      Z->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_OPEN:
      if (ReadFd >= 0) close(ReadFd);
      ReadFd = HaveFolder() ? Folder.OpenRegular(Name) : -1;
      ReadPos = 0;
      ReadBuf.clear();
      return ReadFd < 0 ? Fail(ZIP_ER_OPEN, errno) : 0;
    case ZIP_SOURCE_READ:
      return Read(static_cast<char*>(Data), Len);
    case ZIP_SOURCE_CLOSE:
      if (ReadFd >= 0) close(ReadFd);
      ReadFd = -1;
      ReadBuf.clear();
      return 0;
    case ZIP_SOURCE_SEEK: {
      auto* A = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, Data, Len, &Error);
      if (!A) return -1;
      int64_t From = 0;
      struct stat St {};
      if (A->whence == SEEK_CUR) {
        From = int64_t(ReadPos);
      } else if (A->whence == SEEK_END) {
        if (fstat(ReadFd, &St) != 0) return Fail(ZIP_ER_SEEK, errno);
        From = int64_t(St.st_size);
      } else if (A->whence != SEEK_SET) {
        return Fail(ZIP_ER_INVAL, 0);
      }
      if (From + A->offset < 0) return Fail(ZIP_ER_INVAL, 0);
      ReadPos = uint64_t(From + A->offset);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return zip_int64_t(ReadPos);
    case ZIP_SOURCE_BEGIN_WRITE:
      return BeginWrite();
    case ZIP_SOURCE_WRITE:
      return Write(static_cast<const char*>(Data), Len);
    case ZIP_SOURCE_SEEK_WRITE: {
      auto* A = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, Data, Len, &Error);
      if (!A) return -1;
      const int64_t Base = A->whence == SEEK_SET   ? 0
                           : A->whence == SEEK_CUR ? int64_t(Pos)
                                                   : int64_t(std::max(End, BufStart + Buf.size()));
      if (A->whence != SEEK_SET && A->whence != SEEK_CUR && A->whence != SEEK_END)
        return Fail(ZIP_ER_INVAL, 0);
      if (Base + A->offset < 0) return Fail(ZIP_ER_INVAL, 0);
      Pos = uint64_t(Base + A->offset);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE:
      return zip_int64_t(Pos);
    case ZIP_SOURCE_COMMIT_WRITE:
      return CommitWrite();
    case ZIP_SOURCE_ROLLBACK_WRITE:
      Rollback();
      return 0;
    case ZIP_SOURCE_REMOVE:
      if (!HaveFolder()) return errno == ENOENT ? 0 : Fail(ZIP_ER_REMOVE, errno);
      if (Folder.Unlink(Name) != 0 && errno != ENOENT) return Fail(ZIP_ER_REMOVE, errno);
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&Error, Data, Len);
    case ZIP_SOURCE_FREE:
      delete this;
      return 0;
    default:
      return Fail(ZIP_ER_OPNOTSUPP, 0);
    }
  }
};

zip_int64_t ArchiveCallback(void* User, void* Data, zip_uint64_t Len, zip_source_cmd_t Cmd) {
  return static_cast<TArchiveFile*>(User)->Call(Data, Len, Cmd);
}

int RemoveStaleWorkFiles(const TZipFolder& Folder, const std::string& Archive) {
  const std::string Prefix = Archive + ".";
  const std::string Suffix = ZipWorkFileSuffix;
  const int Fd = Folder.Open(".", O_RDONLY | O_DIRECTORY);
  DIR* D = Fd >= 0 ? fdopendir(Fd) : nullptr;
  if (!D) {
    if (Fd >= 0) close(Fd);
    return 0;
  }
  int N = 0;
  while (const dirent* E = readdir(D)) {
    const std::string Name = E->d_name;
    if (Name.size() <= Prefix.size() + Suffix.size() ||
        Name.compare(0, Prefix.size(), Prefix) != 0 ||
        Name.compare(Name.size() - Suffix.size(), Suffix.size(), Suffix) != 0)
      continue;
    // "<pid>-<n>" between the two, digits only.
    const std::string Mid = Name.substr(Prefix.size(), Name.size() - Prefix.size() - Suffix.size());
    const size_t Dash = Mid.find('-');
    if (Dash == 0 || Dash == std::string::npos || Dash + 1 == Mid.size() ||
        Mid.find_first_not_of("0123456789-") != std::string::npos ||
        Mid.find('-', Dash + 1) != std::string::npos || Dash > 9)
      continue;
    const pid_t Pid = pid_t(std::stol(Mid.substr(0, Dash)));
    // The writer still runs (or this is our own): not a leftover.
    if (Pid == getpid() || kill(Pid, 0) == 0 || errno != ESRCH) continue;
    struct stat St {};
    // A user's file of such a name carries no mark.
    if (fstatat(dirfd(D), Name.c_str(), &St, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(St.st_mode) ||
        St.st_uid != geteuid() || !IsMarkedWorkFile(dirfd(D), Name.c_str()))
      continue;
    if (unlinkat(dirfd(D), Name.c_str(), 0) == 0) ++N;
  }
  closedir(D);
  return N;
}

} // namespace

zip_source_t* ZipArchiveFileSource(const std::string& Path, zip_error_t* Error) {
  auto* F = new TArchiveFile;
  F->Path = Path;
  F->Name = ZipNameOf(Path);
  zip_source_t* S = zip_source_function_create(ArchiveCallback, F, Error);
  if (!S) delete F;
  return S;
}

int RemoveStaleZipWorkFiles(const std::string& Path) {
  TZipFolder Folder;
  return Folder.OpenFor(Path) ? RemoveStaleWorkFiles(Folder, ZipNameOf(Path)) : 0;
}

// ---------------------------------------------------------------------------
// The members

namespace {

// Deflated ahead only up to this size; larger members stream through libzip.
constexpr uint64_t AheadMax = 1 << 20;
// How many members ahead of the one libzip writes may be deflated.
constexpr size_t AheadWindow = 64;

} // namespace

struct TZipJobShared {
  std::mutex M;
  // Threads ahead wait on Ahead for the window to open, a reader of a
  // member on Done for a thread to finish it; each is woken only when one
  // waits.
  std::condition_variable AheadCv, DoneCv;
  int AheadWaiting = 0, DoneWaiting = 0;
  TZipSourceOpener Opener;
  std::vector<std::shared_ptr<TZipMemberJob>> Jobs; // in the order added
  bool InCommit = false, Stop = false;
  size_t Next = 0, Wanted = 0;
  std::vector<std::thread> Threads;
};

struct TZipMemberJob {
  enum TState { Pending, Running, Done };
  std::shared_ptr<TZipJobShared> Shared;
  std::string Path;
  uint64_t Start = 0;
  int64_t Len = -1;
  int Level = 6;
  bool Ahead = false;
  size_t Index = 0;
  bool Freed = false;
  // Guarded by Shared->M.
  TState State = Pending;
  // Results, read once State is Done.
  int Errno = 0;
  bool Deflated = false;
  std::string Data;      // the deflated bytes
  bool DataGone = false; // written and let go
  uint32_t Crc = 0;
  uint64_t Size = 0;
  // Reading.
  int Fd = -1;
  uint64_t ReadPos = 0;
  zip_error_t Error;

  TZipMemberJob() { zip_error_init(&Error); }
  ~TZipMemberJob() {
    if (Fd >= 0) close(Fd);
    zip_error_fini(&Error);
  }

  // Works out the member: its size, and the deflated bytes when it is
  // deflated ahead. Unlocked.
  void Work() {
    Errno = 0;
    Deflated = false;
    Data.clear();
    const int F = Shared->Opener(Path);
    if (F < 0) {
      Errno = errno ? errno : EIO;
      return;
    }
    struct stat St {};
    if (fstat(F, &St) != 0) {
      Errno = errno;
      close(F);
      return;
    }
    const uint64_t Avail = uint64_t(St.st_size) > Start ? uint64_t(St.st_size) - Start : 0;
    Size = Len >= 0 ? uint64_t(Len) : Avail;
    if (!Ahead || Size > AheadMax) {
      close(F);
      return;
    }
    std::string In(Size, '\0');
    const ssize_t R = ReadFull(F, In.data(), In.size(), Start);
    const int E = errno;
    close(F);
    if (R < 0) {
      Errno = E;
      return;
    }
    In.resize(size_t(R));
    Size = In.size();
    z_stream Z{};
    if (deflateInit2(&Z, Level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      Errno = ENOMEM;
      return;
    }
    Data.resize(deflateBound(&Z, uLong(In.size())));
    Z.next_in = reinterpret_cast<Bytef*>(In.data());
    Z.avail_in = uInt(In.size());
    Z.next_out = reinterpret_cast<Bytef*>(Data.data());
    Z.avail_out = uInt(Data.size());
    const int Rc = deflate(&Z, Z_FINISH);
    Data.resize(Z.total_out);
    deflateEnd(&Z);
    if (Rc != Z_STREAM_END) {
      Errno = ENOMEM;
      Data.clear();
      return;
    }
    Crc = uint32_t(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(In.data()), uInt(In.size())));
    Deflated = true;
  }

  // The member worked out, by a thread ahead or here.
  void Ensure() {
    std::unique_lock<std::mutex> L(Shared->M);
    if (Ahead && Shared->InCommit && Index + 1 > Shared->Wanted) {
      Shared->Wanted = Index + 1;
      if (Shared->AheadWaiting) Shared->AheadCv.notify_all();
    }
    if (State == Pending) {
      State = Running;
      L.unlock();
      Work();
      L.lock();
      State = Done;
      return;
    }
    ++Shared->DoneWaiting;
    Shared->DoneCv.wait(L, [&] { return State == Done; });
    --Shared->DoneWaiting;
  }

  zip_int64_t Fail(int Code, int Sys) {
    zip_error_set(&Error, Code, Sys);
    return -1;
  }

  zip_int64_t Call(void* D, zip_uint64_t N, zip_source_cmd_t Cmd) {
    switch (Cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
    case ZIP_SOURCE_STAT: {
      auto* Z = ZIP_SOURCE_GET_ARGS(zip_stat_t, D, N, &Error);
      if (!Z) return -1;
      zip_stat_init(Z);
      bool Known;
      {
        std::lock_guard<std::mutex> L(Shared->M);
        Known = State == Done || Shared->InCommit;
      }
      // Outside a write (a listing of queued members) nothing is read yet.
      if (!Known) return sizeof(zip_stat_t);
      Ensure();
      if (Errno) return Fail(ZIP_ER_OPEN, Errno);
      Z->size = Size;
      Z->valid |= ZIP_STAT_SIZE;
      if (Deflated) {
        Z->comp_size = Data.size();
        Z->crc = Crc;
        Z->comp_method = ZIP_CM_DEFLATE;
        Z->encryption_method = ZIP_EM_NONE;
        Z->valid |=
            ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
      }
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
      auto* A = ZIP_SOURCE_GET_ARGS(zip_file_attributes_t, D, N, &Error);
      if (!A) return -1;
      Ensure();
      if (Deflated) {
        // What libzip's own deflating tells: version 2.0, the level's flags.
        A->version_needed = 20;
        A->general_purpose_bit_flags = Level < 3 ? (2 << 1) : Level > 7 ? (1 << 1) : 0;
        A->general_purpose_bit_mask = 0x0006;
        A->valid |=
            ZIP_FILE_ATTRIBUTES_VERSION_NEEDED | ZIP_FILE_ATTRIBUTES_GENERAL_PURPOSE_BIT_FLAGS;
      }
      return sizeof(zip_file_attributes_t);
    }
    case ZIP_SOURCE_OPEN:
      Ensure();
      if (DataGone) {
        Work();
        DataGone = false;
      }
      if (Errno) return Fail(ZIP_ER_OPEN, Errno);
      ReadPos = 0;
      if (!Deflated) {
        if (Fd >= 0) close(Fd);
        Fd = Shared->Opener(Path);
        if (Fd < 0) return Fail(ZIP_ER_OPEN, errno);
      }
      return 0;
    case ZIP_SOURCE_READ: {
      if (Deflated) {
        const uint64_t K = std::min<uint64_t>(N, Data.size() - ReadPos);
        memcpy(D, Data.data() + ReadPos, K);
        ReadPos += K;
        return zip_int64_t(K);
      }
      const uint64_t K = std::min<uint64_t>(N, Size - ReadPos);
      if (K == 0) return 0;
      const ssize_t R = ReadFull(Fd, static_cast<char*>(D), K, Start + ReadPos);
      if (R < 0) return Fail(ZIP_ER_READ, errno);
      ReadPos += uint64_t(R);
      return R;
    }
    case ZIP_SOURCE_CLOSE:
      if (Fd >= 0) close(Fd);
      Fd = -1;
      // The bytes are written; what STAT tells stays. Another opening works
      // them out again.
      if (Deflated) {
        std::string().swap(Data);
        DataGone = true;
      }
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&Error, D, N);
    case ZIP_SOURCE_FREE: {
      if (Fd >= 0) close(Fd);
      Fd = -1;
      std::lock_guard<std::mutex> L(Shared->M);
      Freed = true;
      if (State == Done) std::string().swap(Data);
      return 0;
    }
    default:
      return Fail(ZIP_ER_OPNOTSUPP, 0);
    }
  }
};

namespace {

struct TJobHolder {
  std::shared_ptr<TZipMemberJob> Job;
};

zip_int64_t MemberCallback(void* User, void* Data, zip_uint64_t Len, zip_source_cmd_t Cmd) {
  auto* H = static_cast<TJobHolder*>(User);
  const zip_int64_t R = H->Job->Call(Data, Len, Cmd);
  if (Cmd == ZIP_SOURCE_FREE) delete H;
  return R;
}

void AheadThread(TZipJobShared* S) {
  std::unique_lock<std::mutex> L(S->M);
  for (;;) {
    ++S->AheadWaiting;
    S->AheadCv.wait(L, [&] {
      return S->Stop || (S->Next < S->Jobs.size() && S->Next < S->Wanted + AheadWindow);
    });
    --S->AheadWaiting;
    if (S->Stop) return;
    const std::shared_ptr<TZipMemberJob> J = S->Jobs[S->Next++];
    if (!J->Ahead || J->Freed || J->State != TZipMemberJob::Pending) continue;
    J->State = TZipMemberJob::Running;
    L.unlock();
    J->Work();
    L.lock();
    J->State = TZipMemberJob::Done;
    if (S->DoneWaiting) S->DoneCv.notify_all();
  }
}

} // namespace

TZipMemberQueue::TZipMemberQueue(TZipSourceOpener Opener)
    : FShared(std::make_shared<TZipJobShared>()) {
  FShared->Opener = std::move(Opener);
}

TZipMemberQueue::~TZipMemberQueue() {
  Clear();
}

zip_source_t* TZipMemberQueue::Add(const std::string& Path, uint64_t Start, int64_t Len, int Level,
                                   bool Encrypted, zip_error_t* Error) {
  auto J = std::make_shared<TZipMemberJob>();
  J->Shared = FShared;
  J->Path = Path;
  J->Start = Start;
  J->Len = Len;
  J->Level = std::clamp(Level, 1, 9);
  J->Ahead = Level > 0 && !Encrypted;
  auto* H = new TJobHolder{J};
  zip_source_t* S = zip_source_function_create(MemberCallback, H, Error);
  if (!S) {
    delete H;
    return nullptr;
  }
  std::lock_guard<std::mutex> L(FShared->M);
  J->Index = FShared->Jobs.size();
  FShared->Jobs.push_back(J);
  return S;
}

void TZipMemberQueue::BeginCommit() {
  EndCommit();
  size_t Ahead = 0;
  {
    std::lock_guard<std::mutex> L(FShared->M);
    FShared->InCommit = true;
    FShared->Stop = false;
    FShared->Next = FShared->Wanted = 0;
    for (const auto& J : FShared->Jobs)
      if (J->Ahead && !J->Freed) ++Ahead;
  }
  if (Ahead < 8) return;
  const unsigned Cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned N = std::min(4u, std::max(1u, Cores - 1));
  for (unsigned I = 0; I < N; ++I)
    FShared->Threads.emplace_back(AheadThread, FShared.get());
}

void TZipMemberQueue::EndCommit() {
  {
    std::lock_guard<std::mutex> L(FShared->M);
    FShared->Stop = true;
    FShared->InCommit = false;
    FShared->AheadCv.notify_all();
  }
  for (std::thread& T : FShared->Threads)
    T.join();
  FShared->Threads.clear();
}

void TZipMemberQueue::Clear() {
  EndCommit();
  std::lock_guard<std::mutex> L(FShared->M);
  FShared->Jobs.clear();
}

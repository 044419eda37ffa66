// A protocol plug-in for the tests: its protocol "LocalDir" keeps the
// files of a side in a folder of this computer, the side's base path. It
// shows the faults a foreign plug-in may have when asked to:
// - a file named "throw-here" makes its transfer throw inside the plug-in;
// - a file named "crash-here" makes its transfer crash the process;
// - a folder holding ".odd-names" lists names that lead out of it;
// - a folder holding ".twin-folders" lists each of its folders twice, as
//   a service holding two folders of one name does;
// - the user "leaky" puts the password into status lines and failures;
// - the user "refused" is never logged in.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "ExtPluginInterface.h"

namespace {

// Each thread's own: protocol objects of several threads fail at once.
thread_local std::u16string LastError;
// One set for the whole library, shared by all protocol objects and null until SetCallbacks runs;
// each use checks for null first.
QVExtNotifyStatus Status = nullptr;
QVExtNotifyWork Work = nullptr;
QVExtEnquireAbort Abort = nullptr;

std::u16string Wide(const std::string& S) {
  // Names of the tests are ASCII; other bytes pass as they are.
  return std::u16string(S.begin(), S.end());
}
// Keeps the low byte of each unit, which is right for ASCII only. A null pointer gives an empty
// string.
std::string Narrow(const char16_t* S) {
  std::string R;
  for (; S && *S; ++S)
    R += char(*S);
  return R;
}

// One connection. The host receives bare pointers into these members (listing, names, current
// folder), so the text behind them has to live here and not in locals of the entry points.
struct TFolderProtocol {
  void* Tag = nullptr;
  // Current is always absolute and never empty, which Full relies on when it looks at the last
  // character.
  std::string User, Password, Base, Current = "/";
  bool Connected = false;
  // Owns the characters that the Name pointers in Items refer to, so it must not change while a
  // listing is in use.
  std::vector<std::string> Names;
  std::vector<QVExtListItem> Items;
  QVExtListing Listing{};
  std::string CurrentText;
  std::u16string Folder;
  uint8_t Sum[16] = {};
  QVExtBytes SumBytes{};

  // With Current "/srv", "a.txt" becomes "/srv/a.txt"; with "/", it becomes "/a.txt". A path
  // starting with "/" is taken as it is, and null or "" means the current folder. Base plays no
  // part.
  std::string Full(const char* P) const {
    std::string S = P ? P : "";
    if (S.empty()) return Current;
    if (S[0] == '/') return S;
    return Current + (Current.back() == '/' ? "" : "/") + S;
  }
  void Say(const std::string& Text) {
    if (Status) Status(Tag, Wide(Text).c_str(), 0, 0);
  }
  [[noreturn]] void Errno(const std::string& What, const std::string& Path) {
    // Read first, because building the message may itself change errno. Callers that clean up
    // before calling have to put the value back.
    const int E = errno;
    std::string Msg;
    if (E == ENOENT)
      Msg = "No such file or directory: " + Path;
    else if (E == EACCES || E == EPERM)
      Msg = "Access denied: " + Path;
    else if (E == ENOSPC || E == EDQUOT)
      Msg = "Disk full: " + Path;
    else
      Msg = What + " failed for " + Path + ": " + std::strerror(E);
    if (User == "leaky") Msg += " (logged in with " + Password + ")";
    throw std::runtime_error(Msg);
  }
  static void Trip(const std::string& Path) {
    // Only the last part of the path counts, so a folder called "throw-here" does not stop the
    // files in it. Without a slash, rfind gives npos, and adding 1 wraps to 0, the whole name.
    const std::string Name = Path.substr(Path.rfind('/') + 1);
    // The engine may move the content through a work name: the name
    // counts wherever it stands in one.
    if (Name.find("throw-here") != std::string::npos)
      throw std::runtime_error("the plug-in refuses " + Path);
    if (Name.find("crash-here") != std::string::npos) {
      // volatile keeps the compiler from dropping the write. The crash is a signal and not an
      // exception, so Safely cannot turn it into a failure result.
      volatile int* Nowhere = nullptr;
      *Nowhere = 1;
    }
  }
  static double DateTimeOf(const timespec& T) {
    // Unix seconds become days, and 25569 days lie between the zero of TDateTime and 1970: 43200
    // seconds give 25569.5.
    return (double(T.tv_sec) + double(T.tv_nsec) / 1e9) / 86400.0 + 25569.0;
  }
  static timespec TimeOf(QVFileTime F) {
    // The constant is the distance from 1601 to 1970 in 100 ns ticks.
    const int64_t Since = F - 116444736000000000LL;
    timespec T;
    T.tv_sec = Since / 10000000;
    T.tv_nsec = long(Since % 10000000) * 100;
    // Division rounds toward zero, so times before 1970 leave a negative rest, which utimensat
    // rejects. 5000000 ticks before 1970 give 0 s and -500000000 ns, corrected to -1 s and
    // 500000000 ns.
    if (T.tv_nsec < 0) {
      T.tv_nsec += 1000000000;
      --T.tv_sec;
    }
    return T;
  }
  void SetTime(const std::string& P, const QVFileTime* T) {
    // Null and zero both mean that no time was given, and the file keeps the one it has.
    if (!T || !*T) return;
    // The same time is set for last access and last change; for a link, the link itself is
    // stamped.
    const timespec Ts[2] = {TimeOf(*T), TimeOf(*T)};
    if (utimensat(AT_FDCWD, P.c_str(), Ts, AT_SYMLINK_NOFOLLOW) != 0) Errno("utimensat", P);
  }
  // Reports progress first, then asks whether to stop. On true the caller must release its files
  // and throw, since nothing is cleaned up here.
  bool Stopping(int64_t Done, int64_t From) {
    if (Work) Work(Tag, Done, From, 0);
    return Abort && Abort(Tag);
  }

  void List(const char* Pattern) {
    const std::string Dir = Current;
    DIR* D = opendir(Dir.c_str());
    if (!D) Errno("opendir", Dir);
    // From here the previous listing's name pointers are dead. A folder that cannot be opened
    // fails before this point and leaves the old listing intact.
    Names.clear();
    // Runs parallel to Names: whatever is added to one must be added to the other, as the items
    // are built by common index.
    std::vector<std::pair<struct stat, int>> Stats;
    bool Odd = false, Twins = false;
    const std::string Mask = Pattern && *Pattern ? Pattern : "*";
    while (const dirent* E = readdir(D)) {
      const std::string N = E->d_name;
      if (N == "." || N == "..") continue;
      // The marker files are looked for before the mask is applied, so they work even when the
      // mask leaves them out.
      if (N == ".odd-names") Odd = true;
      if (N == ".twin-folders") Twins = true;
      // FNM_PERIOD & 0 is 0, so no flag is set and "*" also matches names starting with a dot.
      if (fnmatch(Mask.c_str(), N.c_str(), FNM_PERIOD & 0) != 0) continue;
      struct stat S {};
      // Links are not followed, and an entry that vanished since readdir is skipped without
      // failing the listing.
      if (fstatat(dirfd(D), N.c_str(), &S, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(S.st_mode) && !S_ISDIR(S.st_mode)) continue;
      Names.push_back(N);
      Stats.push_back({S, 0});
    }
    closedir(D);
    // Count is fixed before the loop: the copies are folders too, and with a live size each would
    // be copied again without end.
    for (size_t I = 0, Count = Names.size(); Twins && I < Count; ++I)
      if (S_ISDIR(Stats[I].first.st_mode)) {
        Names.push_back(Names[I]);
        Stats.push_back(Stats[I]);
      }
    if (Odd)
      for (const char* N : {"../escaped", "a\\b", "/etc/passwd", "in/../../x", "..", "."}) {
        Names.push_back(N);
        struct stat S {};
        // The invented names pass as empty regular files; their zero time comes out as 25569.0.
        S.st_mode = S_IFREG;
        Stats.push_back({S, 0});
      }
    Items.clear();
    // Items are built only once Names is complete, because a growing vector may move its strings
    // and leave the c_str pointers dangling.
    for (size_t I = 0; I < Names.size(); ++I) {
      const struct stat& S = Stats[I].first;
      QVExtListItem It{};
      It.Name = Names[I].c_str();
      It.Kind = S_ISDIR(S.st_mode) ? 1 : 0;
      It.Size = It.Kind ? 0 : int64_t(S.st_size);
      It.Modified = DateTimeOf(S.st_mtim);
      It.Flags = 1 | 2 | 4;
      Items.push_back(It);
    }
    Folder = Wide(Dir);
    Listing.Count = int32_t(Items.size());
    Listing.Items = Items.data();
    Listing.DirectoryName = Folder.c_str();
  }

  // Copies block by block, with the position kept in At and not in the descriptor. Each way out
  // closes Fd by hand, so a new throw in the loop needs its own close.
  void Get(const char* Src, QVExtStream* Dest, bool Resume) {
    const std::string P = Full(Src);
    Trip(P);
    // O_NOFOLLOW makes the open fail if the last part of the path is a link.
    const int Fd = open(P.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (Fd < 0) Errno("open", P);
    // A resumed transfer starts at the size the target already has: with 1000 bytes there, reading
    // and writing go on at offset 1000. A negative size counts as 0.
    int64_t From = Resume ? Dest->Size(Dest->Handle) : 0;
    if (From < 0) From = 0;
    Dest->Seek(Dest->Handle, From, 0);
    char Buf[65536];
    for (off_t At = off_t(From);;) {
      const ssize_t N = pread(Fd, Buf, sizeof Buf, At);
      if (N < 0) {
        close(Fd);
        Errno("read", P);
      }
      if (N == 0) break;
      // A short write counts as a failure, since At moves on by the full block and would leave a
      // gap.
      if (Dest->Write(Dest->Handle, Buf, N) != N) {
        close(Fd);
        throw std::runtime_error("the host's stream took no more: " + P);
      }
      At += N;
      // Asked after each written block, so an empty file finishes without a progress report or a
      // chance to abort.
      if (Stopping(At, From)) {
        close(Fd);
        throw std::runtime_error("Aborted");
      }
    }
    close(Fd);
  }

  // A new content is written under a work name and renamed into place:
  // the name shows the old content or the whole new one.
  void Put(QVExtStream* Src, const QVFileTime* T, const char* DestName, int64_t Append) {
    const std::string P = Full(DestName);
    Trip(P);
    const size_t Slash = P.rfind('/');
    // The work file sits in the target's folder because rename cannot cross file systems. For
    // process 42, "/d/a.txt" is written as "/d/.qvpart-42-a.txt". An append works on the file
    // itself. The local Work hides the callback of that name in this method.
    const std::string Work = Append > 0 ? P
                                        : P.substr(0, Slash + 1) + ".qvpart-" +
                                              std::to_string(getpid()) + "-" + P.substr(Slash + 1);
    // O_EXCL refuses a work file that already exists, so two uploads of one name cannot write into
    // each other's file.
    const int Fd = open(
        Work.c_str(),
        O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (Append > 0 ? 0 : O_TRUNC | O_EXCL), 0644);
    if (Fd < 0) Errno("open", P);
    // Removes the work file but never the target: an append that fails leaves what it has written
    // so far.
    auto Drop = [&] {
      close(Fd);
      if (Work != P) unlink(Work.c_str());
    };
    // Drops what lies behind the resume point. For a file of 100 bytes and an Append of 60, bytes
    // 60 to 99 go and writing starts at 60.
    if (Append > 0 && ftruncate(Fd, Append) != 0) {
      Drop();
      Errno("truncate", P);
    }
    const int64_t From = Append > 0 ? Append : 0;
    // The stream holds the whole content, not just the rest, so it is moved to the same offset as
    // the file.
    Src->Seek(Src->Handle, From, 0);
    char Buf[65536];
    for (off_t At = off_t(From);;) {
      const int64_t N = Src->Read(Src->Handle, Buf, sizeof Buf);
      if (N < 0) {
        Drop();
        throw std::runtime_error("the host's stream cannot be read: " + P);
      }
      if (N == 0) break;
      if (pwrite(Fd, Buf, size_t(N), At) != N) {
        // Drop closes and unlinks, which may overwrite errno, so it is kept and restored for the
        // message.
        const int E = errno;
        Drop();
        errno = E;
        Errno("write", P);
      }
      At += N;
      if (Stopping(At, From)) {
        Drop();
        throw std::runtime_error("Aborted");
      }
    }
    // Some file systems report a failed write only on close, so a new content is not renamed into
    // place before this has succeeded. The descriptor must not be closed again, so Drop is not
    // used here.
    if (close(Fd) != 0) {
      const int E = errno;
      if (Work != P) unlink(Work.c_str());
      errno = E;
      Errno("close", P);
    }
    // Comes after the last write, which would change the time again, and before the rename, so the
    // file appears under its name with the right time.
    SetTime(Work, T);
    if (Work != P) {
      struct stat S {};
      // rename would refuse to replace a folder with a file anyway; the check gives that case a
      // clear message.
      if (lstat(P.c_str(), &S) == 0 && S_ISDIR(S.st_mode)) {
        unlink(Work.c_str());
        throw std::runtime_error("A folder has this name: " + P);
      }
      // Replaces an existing file in one step, so there is no moment without a file of this name.
      if (rename(Work.c_str(), P.c_str()) != 0) {
        const int E = errno;
        unlink(Work.c_str());
        errno = E;
        Errno("rename", P);
      }
    }
  }
};

// Unchecked cast: pc must be a pointer that CreateProtocolClass returned and FreeProtocolClass has
// not yet deleted.
TFolderProtocol* Of(void* pc) {
  return static_cast<TFolderProtocol*>(pc);
}

// Every entry point: nothing thrown leaves the library.
template <class T, class F> T Safely(T Failed, F&& Body) {
  try {
    return Body();
  } catch (const std::exception& E) {
    LastError = Wide(E.what());
  } catch (...) {
    LastError = u"unknown failure";
  }
  return Failed;
}

} // namespace

// extern "C" keeps the names unmangled so that they can be looked up by name, and the attribute
// exports them even in a build that hides symbols by default.
#define QV_EXPORT extern "C" __attribute__((visibility("default")))

QV_EXPORT const char* GetProtocolNameV7() {
  return "LocalDir";
}
// Must be called on the thread whose call failed, as each thread has its own text. The pointer
// holds until the next failure on that thread.
QV_EXPORT const char16_t* GetExceptionText() {
  return LastError.c_str();
}
QV_EXPORT const char* GetProtocolPrefix() {
  return "ext://";
}
QV_EXPORT int32_t GetFeaturesForGUI() {
  return 0;
}
// The caller owns the object and gives it back through FreeProtocolClass; null means that creation
// failed.
QV_EXPORT void* CreateProtocolClass(void* ATag, QVBool) {
  return Safely<void*>(nullptr, [&] {
    auto* P = new TFolderProtocol;
    P->Tag = ATag;
    return static_cast<void*>(P);
  });
}
// Also ends the life of every listing and folder text handed out by this object; null is accepted.
QV_EXPORT QVBool FreeProtocolClass(void* pc) {
  delete Of(pc);
  return 1;
}
// Keeps the status, progress and abort callbacks and ignores the others. They apply to all
// objects, including those already created.
QV_EXPORT void SetCallbacks(QVExtNotifyStatus one, QVExtNotifyWork two, QVExtNotifyWorkBegin,
                            QVExtEnquireAbort EnquireAbort, QVExtGetDecision, QVExtChoose,
                            QVExtSetErrorMsg, QVExtProcessMessages, const QVExtGlobalSettings*,
                            QVExtGetJobData, QVExtSetJobData, QVExtFolderSelected, QVExtWithPath,
                            QVExtWithPath) {
  Status = one;
  Work = two;
  Abort = EnquireAbort;
}
// Gives the same address each time, with the content of the last FTPListDirectory; before the
// first one, the count is 0.
QV_EXPORT const QVExtListing* FTPDirectoryListing(void* pc) {
  return &Of(pc)->Listing;
}
QV_EXPORT QVBool FTPChangeDir(void* pc, const char* AFolder) {
  return Safely<QVBool>(0, [&] {
    TFolderProtocol& P = *Of(pc);
    const std::string F = P.Full(AFolder);
    struct stat S {};
    // lstat does not follow links, so a link to a folder is refused. Current changes only after
    // the check, so a failed call leaves it as it was.
    if (lstat(F.c_str(), &S) != 0 || !S_ISDIR(S.st_mode))
      throw std::runtime_error("Folder DoesNotExist: " + F);
    P.Current = F;
    return QVBool(1);
  });
}
// Lists the current folder only, so FTPChangeDir has to come first; the mask picks names within
// it.
QV_EXPORT QVBool FTPListDirectory(void* pc, const char* ASpecifier, uint32_t, QVBool, QVBool,
                                  QVBool) {
  return Safely<QVBool>(0, [&] {
    Of(pc)->List(ASpecifier);
    return QVBool(1);
  });
}
// Only stores copies of the values and must run before FTPConnect, which reads the user. ForceUTC
// is set because the listed times come from the file system's UTC times.
QV_EXPORT QVBool FTPSetParameters(void* pc, const char*, const char*, const char* _user,
                                  const char* _password, const char* _basefolder, int32_t,
                                  QVExtFTPSettings*, QVBool, QVBool, QVBool, QVBool* ForceUTC,
                                  const char16_t*) {
  return Safely<QVBool>(0, [&] {
    TFolderProtocol& P = *Of(pc);
    P.User = _user ? _user : "";
    P.Password = _password ? _password : "";
    P.Base = _basefolder ? _basefolder : "/";
    *ForceUTC = 1;
    return QVBool(1);
  });
}
QV_EXPORT QVBool FTPConnect(void* pc, int32_t, QVBool, QVBool) {
  return Safely<QVBool>(0, [&] {
    TFolderProtocol& P = *Of(pc);
    if (P.User == "leaky") P.Say("logging in as leaky with " + P.Password);
    if (P.User == "refused") throw std::runtime_error("LocalDir refuses the log-in of refused");
    P.Say("LocalDir at " + P.Base);
    // Set only after the refusal above, so a refused log-in leaves the object unconnected.
    P.Connected = true;
    // Starts at the top, not at Base; the caller moves to the base folder itself.
    P.Current = "/";
    return QVBool(1);
  });
}
QV_EXPORT QVBool FTPDisconnect(void* pc) {
  Of(pc)->Connected = false;
  return 1;
}
QV_EXPORT QVBool FTPConnected(void* pc) {
  return Of(pc)->Connected;
}
QV_EXPORT QVBool FTPListingIsRecursive(void*) {
  return 0;
}
QV_EXPORT QVBool FTPFoldersExplicitlyListed(void*) {
  return 1;
}
QV_EXPORT const char* FTPRetrieveCurrentDir(void* pc) {
  TFolderProtocol& P = *Of(pc);
  // The copy keeps the returned pointer valid when Current changes later; the next call of this
  // function replaces it.
  P.CurrentText = P.Current;
  return P.CurrentText.c_str();
}
QV_EXPORT QVBool FTPDelete(void* pc, const char* Name) {
  return Safely<QVBool>(0, [&] {
    const std::string F = Of(pc)->Full(Name);
    if (unlink(F.c_str()) != 0) Of(pc)->Errno("unlink", F);
    return QVBool(1);
  });
}
QV_EXPORT QVBool FTPMakeDir(void* pc, const char* Name) {
  return Safely<QVBool>(0, [&] {
    const std::string F = Of(pc)->Full(Name);
    if (mkdir(F.c_str(), 0755) != 0) Of(pc)->Errno("mkdir", F);
    return QVBool(1);
  });
}
// rmdir takes empty folders only, so the caller has to delete the content first.
QV_EXPORT QVBool FTPRemoveDir(void* pc, const char* Name) {
  return Safely<QVBool>(0, [&] {
    const std::string F = Of(pc)->Full(Name);
    if (rmdir(F.c_str()) != 0) Of(pc)->Errno("rmdir", F);
    return QVBool(1);
  });
}
#ifndef QV_PLUGIN_WITHOUT_RENAME
QV_EXPORT QVBool FTPRename(void* pc, const char* From, const char* To, const QVFileTime* T,
                           const QVFileTime*) {
  return Safely<QVBool>(0, [&] {
    TFolderProtocol& P = *Of(pc);
    const std::string F = P.Full(From), D = P.Full(To);
    // Only the new name is tested, so an upload through a harmless work name still trips when it
    // is renamed to "throw-here".
    TFolderProtocol::Trip(D);
    // An existing file under the new name is replaced without a question. The time is set
    // afterwards, on the new name.
    if (rename(F.c_str(), D.c_str()) != 0) P.Errno("rename", F);
    P.SetTime(D, T);
    return QVBool(1);
  });
}
#endif
QV_EXPORT QVBool FTPCanResume(void*) {
  return 0;
}
QV_EXPORT int32_t FTPCanRename(void*) {
  return 15;
}
QV_EXPORT QVBool FTPCanHaveLeadingSpaces(void*) {
  return 1;
}
QV_EXPORT QVBool FTPReportsSeconds(void*) {
  return 1;
}
QV_EXPORT QVBool FTPGet1(void* pc, const char* Src, QVExtStream* Dest, QVBool Resume) {
  return Safely<QVBool>(0, [&] {
    Of(pc)->Get(Src, Dest, Resume != 0);
    return QVBool(1);
  });
}
// Wraps the local file in a stream and leaves the copying to Get. The target is emptied on
// opening, so a missing source still leaves an empty file behind.
QV_EXPORT QVBool FTPGet2(void* pc, const char* Src, const char16_t* DestFile, QVBool, QVBool) {
  return Safely<QVBool>(0, [&] {
    const std::string D = Narrow(DestFile);
    const int Fd = open(D.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (Fd < 0) Of(pc)->Errno("open", D);
    struct Sink {
      static int64_t W(void* H, const void* B, int64_t N) {
        return write(*static_cast<int*>(H), B, size_t(N));
      }
      static int64_t S(void* H, int64_t O, int32_t W) { return lseek(*static_cast<int*>(H), O, W); }
      static int64_t Z(void* H) {
        struct stat St {};
        return fstat(*static_cast<int*>(H), &St) == 0 ? St.st_size : -1;
      }
    };
    // The stream's handle is the address of this local, so the stream must not be used after the
    // call returns.
    int H = Fd;
    // The read slot stays null because Get only writes, seeks and asks for the size.
    QVExtStream St{&H, nullptr, Sink::W, Sink::S, Sink::Z};
    try {
      Of(pc)->Get(Src, &St, false);
    } catch (...) {
      // Closes the descriptor and passes the exception on to Safely, which records its text.
      close(Fd);
      throw;
    }
    close(Fd);
    return QVBool(1);
  });
}
QV_EXPORT QVBool FTPPut1(void* pc, QVExtStream* Src, const QVFileTime* T, const QVFileTime*,
                         const char* Dest, int64_t, int64_t Append, QVDateTime*) {
  return Safely<QVBool>(0, [&] {
    Of(pc)->Put(Src, T, Dest, Append);
    return QVBool(1);
  });
}
// The mirror of FTPGet2: a local file as the source stream for Put. The write slot is null, as Put
// only reads and seeks.
QV_EXPORT QVBool FTPPut2(void* pc, const char16_t* SrcFile, const QVFileTime* T, const QVFileTime*,
                         const char* Dest, int64_t, int64_t Append, QVDateTime*) {
  return Safely<QVBool>(0, [&] {
    const std::string S = Narrow(SrcFile);
    const int Fd = open(S.c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0) Of(pc)->Errno("open", S);
    struct Source {
      static int64_t R(void* H, void* B, int64_t N) {
        return read(*static_cast<int*>(H), B, size_t(N));
      }
      static int64_t S(void* H, int64_t O, int32_t W) { return lseek(*static_cast<int*>(H), O, W); }
      static int64_t Z(void* H) {
        struct stat St {};
        return fstat(*static_cast<int*>(H), &St) == 0 ? St.st_size : -1;
      }
    };
    int H = Fd;
    QVExtStream St{&H, Source::R, nullptr, Source::S, Source::Z};
    try {
      Of(pc)->Put(&St, T, Dest, Append);
    } catch (...) {
      close(Fd);
      throw;
    }
    close(Fd);
    return QVBool(1);
  });
}
QV_EXPORT QVBool FTPAbort(void*) {
  return 1;
}
QV_EXPORT int32_t FTPRecvBufferSize(void*) {
  return 65536;
}
QV_EXPORT uint8_t FTPCanSetTimestamp(void*) {
  return 5;
}
QV_EXPORT QVBool FTPSetTimestamp(void* pc, const char* Name, QVFileTime T, QVFileTime) {
  return Safely<QVBool>(0, [&] {
    // T is passed by value, so its address is never null; a time of zero changes nothing and still
    // reports success.
    Of(pc)->SetTime(Of(pc)->Full(Name), &T);
    return QVBool(1);
  });
}
QV_EXPORT QVBool FTPHandlesEncoding(void*) {
  return 1;
}
QV_EXPORT QVBool DoVerifyUploadedFileSizes(void*) {
  return 1;
}
QV_EXPORT QVBool SetFTPTimeout(void*, int32_t) {
  return 1;
}
QV_EXPORT QVBool ChDirVerifiesFolderExistence(void*) {
  return 1;
}
QV_EXPORT QVBool CanGetMD5(void*) {
  return 0;
}
QV_EXPORT const QVExtBytes* GetMD5(void*, const char*) {
  LastError = u"no checksums here";
  return nullptr;
}
// A file gives its size, a folder 0, a missing or special entry -1, and any other failure -1000.
// An empty file gives 0 too, so only IsDir tells it from a folder.
QV_EXPORT int64_t FTPGetSizeAndTimestampAndDirAttr(void* pc, const char* Src, QVDateTime* T,
                                                   QVBool* IsDir) {
  return Safely<int64_t>(-1000, [&]() -> int64_t {
    const std::string F = Of(pc)->Full(Src);
    struct stat S {};
    *T = 0;
    *IsDir = 0;
    if (lstat(F.c_str(), &S) != 0) {
      // ENOTDIR means that a part of the path is a file, as in "/a.txt/b", so the entry cannot
      // exist either.
      if (errno == ENOENT || errno == ENOTDIR) return -1;
      Of(pc)->Errno("stat", F);
    }
    if (!S_ISREG(S.st_mode) && !S_ISDIR(S.st_mode)) return -1;
    *IsDir = S_ISDIR(S.st_mode) ? 1 : 0;
    *T = TFolderProtocol::DateTimeOf(S.st_mtim);
    return *IsDir ? 0 : int64_t(S.st_size);
  });
}
QV_EXPORT QVBool FTPCanGetSizeAndTimestampAndDirAttr(void*) {
  return 1;
}

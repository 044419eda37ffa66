// The JSON cache files of a change feed and their archive, and the
// change-feed pass. Cache files are shared by every job of one account, in
// this process or another: a page is downloaded by one job under a private
// name while it holds the page's lock file, and renamed into place whole, so
// that a reader never sees half a page.
#include "CloudChanges.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <memory>
#include <thread>

#include "BasicsPaths.h"
#include "CloudCacheDB.h"
#include "CloudHttp.h"
#include "CloudItems.h"
#include "CloudLogBound.h"
#include "CloudListing.h"
#include "DateUtils.h"
#include "QVExceptionReport.h"
#include "QVGlobal.h"
#include "QVJSON.h"
#include "QVUtilsConfig.h"
#include "TnTClasses.h"
#include "ZipArchive.h"

namespace {

// The drive's own cache database and folder list.
bool HookAddItem(TCustomCloudStorage* D, TJSONValue* jv, const AnsiString& status,
                 const UnicodeString& parent) {
  return D->AddItemFromChanges(jv, status, parent);
}
void HookClear(TCustomCloudStorage* D) {
  D->ClearStorageDB();
}
// The commit comes last so that it covers the record just saved. GetChanges calls this with the
// feed's position at the end of a pass, and with an empty string to forget the position.
void HookSaveCheckpoint(TCustomCloudStorage* D, const AnsiString& Checkpoint) {
  D->DBConfigRec.CloudCheckpoint = Checkpoint;
  D->SaveDBConfigRec();
  D->CommitStorageDB();
}
void HookSaveTree(TCustomCloudStorage* D) {
  D->SaveEntireTreeToDB();
}
void HookCommit(TCustomCloudStorage* D) {
  D->CommitStorageDB();
}
void HookSaveFolderIDs(TCustomCloudStorage* D) {
  D->SaveFolderIDsSeenInJSONToDB();
}
void HookAddFolder(TCustomCloudStorage* D, TCustomCloudItem* Item, const UnicodeString& Path) {
  UnicodeString P = Path;
  D->AddItemToDB(Item, P, true, false);
}
void HookRescan(TCustomCloudStorage* D) {
  D->RescanSomeFolders();
}

} // namespace

// The pass reaches the item tree and the database through these pointers, so each can be replaced
// on its own. GetChanges tests them before use: a null AddItemFromChanges fails the pass at the
// first item to apply, and a null RescanSomeFolders fails it when folders are queued, while the
// null saving and clearing hooks are skipped.
bool (*TCloudChangeHooks::AddItemFromChanges)(TCustomCloudStorage*, TJSONValue*, const AnsiString&,
                                              const UnicodeString&) = HookAddItem;
void (*TCloudChangeHooks::ClearStorageDB)(TCustomCloudStorage*) = HookClear;
void (*TCloudChangeHooks::SaveCheckpoint)(TCustomCloudStorage*,
                                          const AnsiString&) = HookSaveCheckpoint;
void (*TCloudChangeHooks::SaveEntireTreeToDB)(TCustomCloudStorage*) = HookSaveTree;
void (*TCloudChangeHooks::CommitStorageDB)(TCustomCloudStorage*) = HookCommit;
void (*TCloudChangeHooks::SaveFolderIDsSeenInJSONToDB)(TCustomCloudStorage*) = HookSaveFolderIDs;
void (*TCloudChangeHooks::AddFolderToDB)(TCustomCloudStorage*, TCustomCloudItem*,
                                         const UnicodeString&) = HookAddFolder;
// Null selects cloud_changes::CleanFolderListDefault in GetChanges.
void (*TCloudChangeHooks::CleanFolderList)(TCustomCloudStorage*) = nullptr;
void (*TCloudChangeHooks::RescanSomeFolders)(TCustomCloudStorage*) = HookRescan;
// Null makes GetChanges take the folder part of StorageDBFilename for its free-space check.
UnicodeString (*TCloudChangeHooks::DatabaseFolder)(TCustomCloudStorage*) = nullptr;

namespace cloud_changes_files {

UnicodeString W(const std::string& S) {
  return UTF8DecodeLenient(S);
}

// False for a folder as well as for a missing or unreadable path. A symbolic link counts as the
// file it points to.
bool FileExists8(const std::string& F) {
  struct stat st {};
  return ::stat(F.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The file-name part made safe, joined to its folder. Names carry the
// service's checkpoints: one that climbs out of its folder is refused.
std::string SafeFileName(const UnicodeString& Name) {
  const std::string N = U8(Name);
  // Only ".." as a whole path part is refused: "a/../b" and "a/.." throw, while "a..b" passes. A
  // zero byte is refused too, because the system calls would see a name cut short there.
  if (N.find('\0') != std::string::npos || N == ".." || N.rfind("../", 0) == 0 ||
      N.find("/../") != std::string::npos ||
      (N.size() >= 3 && N.compare(N.size() - 3, 3, "/..") == 0))
    throw EQVFTPError(u"Invalid JSON cache file name: " + Name);
  const size_t P = N.rfind('/');
  const std::string Folder = P == std::string::npos ? std::string() : N.substr(0, P);
  const std::string Base = P == std::string::npos ? N : N.substr(P + 1);
  // Only the last part goes through MakeValidFileName. The folder part keeps its slashes and is
  // joined back unchanged.
  const std::string Safe = U8(MakeValidFileName(W(Base), true));
  return Folder.empty() ? Safe : Folder + "/" + Safe;
}

std::string BaseName(const std::string& F) {
  const size_t P = F.rfind('/');
  return P == std::string::npos ? F : F.substr(P + 1);
}

UnicodeString Stamp() {
  return FormatDateTime(u"yyyy-mm-dd hh:nn:ss", Now());
}

// An exclusive lock on a lock file shared by the jobs of an account. The
// holder removes the file when it lets go; a waiter that locked a file
// removed meanwhile tries again, so two holders never overlap.
class TLockFile {
public:
  // The constructor only stores the path; nothing is locked until TryLock. Copying is forbidden
  // because two objects would then unlink and close the same descriptor.
  explicit TLockFile(std::string APath) : FPath(std::move(APath)) {}
  ~TLockFile() { Release(); }
  TLockFile(const TLockFile&) = delete;
  TLockFile& operator=(const TLockFile&) = delete;

  // True when locked; Err is set when the lock file cannot be made.
  bool TryLock(std::string& Err) {
    // Another round is needed only when the file was locked but is no longer the one at FPath.
    // After ten such rounds the result is false with Err untouched, which callers read as "busy,
    // try later".
    for (int Attempt = 0; Attempt < 10; ++Attempt) {
      const int fd = ::open(FPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) {
        Err = "Cannot create lock file " + FPath + ": " + std::strerror(errno);
        return false;
      }
      // LOCK_NB makes this return at once, so that the callers do the waiting and can check for a
      // stop between tries.
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        ::close(fd);
        // False without Err means that another holder has the lock or a signal came in between.
        // Callers wait on that, but give up when Err is set.
        if (e == EWOULDBLOCK || e == EINTR) return false;
        Err = "Cannot lock " + FPath + ": " + std::strerror(e);
        return false;
      }
      struct stat a {
      }, b{};
      // The lock belongs to the open file, not to its name. If the last holder unlinked the file
      // between open and flock, the path is now missing or leads to another inode, and a lock on
      // the old one would keep nobody out.
      if (::fstat(fd, &a) == 0 && ::stat(FPath.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
          a.st_dev == b.st_dev) {
        FFd = fd;
        return true;
      }
      ::close(fd);
    }
    return false;
  }
  void Release() {
    // Safe to call when nothing is held. The file is unlinked while the lock is still held;
    // closing first would let another job lock the file and then lose its name, so that a third
    // job could create and lock a new one.
    if (FFd < 0) return;
    ::unlink(FPath.c_str());
    ::close(FFd);
    FFd = -1;
  }
  bool Locked() const { return FFd >= 0; }

private:
  std::string FPath;
  int FFd = -1;
};

// Atomic because threads of one process share it. The process id in the name keeps processes
// apart.
std::atomic<uint32_t> TempCounter{0};

std::string PrivateTempName(const std::string& File) {
  // For "p.json" in process 412 the first name is "p.json.412-1.part". ObtainPage clears leftovers
  // with the mask "p.json.*.part", so the two forms must stay in step.
  return File + "." + std::to_string(::getpid()) + "-" + std::to_string(++TempCounter) + ".part";
}

// Shell-mask match with "*" and "?" only; every other byte is itself.
bool MaskMatches(const char* M, const char* N) {
  // StarM is the mask just after the last "*", StarN the place in the name where the text after
  // that star is being tried.
  const char *StarM = nullptr, *StarN = nullptr;
  while (*N) {
    if (*M == '*') {
      StarM = ++M;
      StarN = N;
    } else if (*M == '?' || *M == *N) {
      ++M;
      ++N;
    } else if (StarM) {
      // On a mismatch the last star takes one more byte and the rest of the mask is tried again.
      // With "a*c" and "abcc", "c" fails at "b", then matches the first "c" with a byte left over,
      // so the star grows again and the second "c" completes the match.
      M = StarM;
      N = ++StarN;
    } else {
      return false;
    }
  }
  // The name is used up, so only stars, which also match nothing, may remain in the mask.
  while (*M == '*')
    ++M;
  return *M == 0;
}

// The archive's masks are fnmatch patterns: a name stands for itself.
std::string LiteralMask(const std::string& Name) {
  std::string R;
  for (const char c : Name) {
    // For example "a[1].json" becomes "a\[1\].json". Without the backslashes the brackets would be
    // read as a character set and the member would not be found.
    if (c == '[' || c == ']' || c == '*' || c == '?' || c == '\\') R += '\\';
    R += c;
  }
  return R;
}

// Every regular file of the mask's folder whose name matches the mask's
// name part ("*" and "?" only: account keys hold brackets).
std::vector<std::string> MatchingFiles(const std::string& Mask) {
  std::vector<std::string> R;
  const size_t P = Mask.rfind('/');
  // A mask without a slash searches the current folder, and its results then carry no folder part
  // either.
  const std::string Folder = P == std::string::npos ? std::string(".") : Mask.substr(0, P);
  const std::string Pattern = P == std::string::npos ? Mask : Mask.substr(P + 1);
  DIR* d = ::opendir(Folder.c_str());
  // A folder that cannot be opened counts as one without matches.
  if (!d) return R;
  while (dirent* e = ::readdir(d)) {
    const std::string Name = e->d_name;
    if (Name == "." || Name == ".." || !MaskMatches(Pattern.c_str(), Name.c_str())) continue;
    const std::string F = P == std::string::npos ? Name : Folder + "/" + Name;
    if (FileExists8(F)) R.push_back(F);
  }
  ::closedir(d);
  return R;
}

time_t MTimeOf(const std::string& F) {
  struct stat st {};
  // The 0 for a file that has vanished makes it look older than any limit. The callers can bear
  // that, as their later stat or unlink of it simply fails.
  return ::stat(F.c_str(), &st) == 0 ? st.st_mtime : 0;
}

} // namespace cloud_changes_files

using namespace cloud_changes_files;

// ---------------------------------------------------------------------------
// The archive of one account: the zip file and the lock that makes its
// users take turns.

struct TCloudChangeFeed::TArchive {
  // Path tells which archive this is: OpenJSONZipFile compares it to see whether another one is
  // wanted. Lock guards Path + ".lock" and is held for as long as Zip is open, so no two jobs
  // write the archive at once.
  std::string Path;
  TZipArchive Zip;
  std::unique_ptr<TLockFile> Lock;
};

TCloudChangeFeed::~TCloudChangeFeed() {
  // Closing writes what is pending and releases the lock, so it has to come before the delete.
  CloseJSONZipFile();
  delete FArchive;
}

UnicodeString ChangeCacheFolderOf(TCustomCloudStorage* Drive, const UnicodeString& Configured) {
  // The first non-empty choice wins: the configured folder, the cache database's folder hook, the
  // folder of the drive's database file, then the temp folder.
  UnicodeString F = Configured;
  if (F.empty() && TCloudCacheDBHooks::Folder) F = TCloudCacheDBHooks::Folder();
  const UnicodeString& DB = Drive->StorageDBFilename;
  if (F.empty() && !DB.empty()) {
    const size_t P = DB.rfind(u'/');
    if (P != UnicodeString::npos) F = DB.substr(0, P);
  }
  if (F.empty()) F = GetTempFolder(false);
  // Trailing slashes go, so that names can be joined with a single one: "/var/c//" becomes
  // "/var/c". A lone "/" is kept.
  while (F.size() > 1 && F.back() == u'/')
    F.pop_back();
  return F;
}

void ForEachCacheFileLine(const UnicodeString& FileName, const char* Ends,
                          const std::function<void(const AnsiString& Line)>& Each) {
  TFileStream F(FileName, fmOpenRead | fmShareDenyNone);
  AnsiString Text(size_t(F.Size()), '\0');
  if (!Text.empty()) F.ReadBuffer(&Text[0], int32_t(Text.size()));
  size_t From = 0;
  while (From < Text.size()) {
    // Ends is a set of single characters, not one separator string. With "\r\n" the text "a\r\nb"
    // gives "a", an empty line and "b", so Each must expect empty lines. A last line without an
    // end is delivered, and an end at the very end of the file adds no extra line.
    size_t End = Text.find_first_of(Ends, From);
    if (End == AnsiString::npos) End = Text.size();
    const AnsiString Line = Text.substr(From, End - From);
    From = End + 1;
    Each(Line);
  }
}

void AddCacheCheckpoint(const AnsiString& Next, AnsiString& Last, AnsiString& Contains) {
  // Last holds the newest checkpoint and Contains the quoted list of those before it. Calls with
  // A, B and C leave Last as C and Contains as "A","B".
  if (!Last.empty()) Contains += (Contains.empty() ? "" : ",") + ("\"" + Last + "\"");
  Last = Next;
}

std::unique_ptr<TFileStream> CreateChangeCacheFile(TCustomCloudStorage* Drive,
                                                   const UnicodeString& FileName) {
  // Failure to create the file is logged and answered with null, since another job may own the
  // name. The caller has to test for it.
  try {
    return std::make_unique<TFileStream>(FileName, fmCreate | fmShareExclusive);
  } catch (const Exception& E) {
    Drive->NotifyLog(u"Exception creating JSON cache \"" + FileName +
                     u"\" (maybe another job just created it?): " + E.Message());
    return nullptr;
  }
}

void CloseChangeCacheFile(std::unique_ptr<TFileStream>& F, const UnicodeString& FileName,
                          bool Written) {
  // The stream is closed before the file is removed. A file is kept only if Written says that it
  // has content worth keeping.
  F.reset();
  if (!FileName.empty() && !Written) std::remove(UTF8Encode(FileName).c_str());
}

// Written and N are references because Pages changes them while it runs: they are read after it
// returns or throws. Passed by value they would still hold what they were before the first page.
bool WriteChangePages(TCustomCloudStorage* Drive, std::unique_ptr<TFileStream>& F,
                      const UnicodeString& FileName, const bool& Written, const int32_t& N,
                      const std::function<void()>& Pages) {
  try {
    Pages();
  } catch (...) {
    // A failure midway still closes the file, and removes it if nothing usable was written, before
    // the exception goes on to the caller.
    CloseChangeCacheFile(F, FileName, Written);
    throw;
  }
  CloseChangeCacheFile(F, FileName, Written);
  // A count that is a multiple of 20, zero included, is not logged here.
  if (N % 20 != 0) Drive->NotifyLog(u": Received " + IntToStr(N) + u" pages of changes.");
  return Written;
}

TCloudChangeFeed* ChangeFeedOf(TCustomCloudStorage* Drive) {
  // The feed is made on first use and kept in the drive's JSONZipFile. The cast below relies on
  // nothing but a TCloudChangeFeed being stored in that field.
  if (!Drive->JSONZipFile) Drive->JSONZipFile = new TCloudChangeFeed(Drive);
  return static_cast<TCloudChangeFeed*>(Drive->JSONZipFile);
}

void TCloudChangeFeed::Log(const UnicodeString& Line) {
  if (CloudTreeThreadLog) CloudTreeThreadLog(Line);
}

void TCloudChangeFeed::Status(const UnicodeString& Line) {
  if (Drive->FOrbProtocol) Drive->FOrbProtocol->NotifyFTPStatus(Line, true);
}

bool TCloudChangeFeed::ArchiveIsOpen() const {
  return FArchive && FArchive->Zip.IsOpen();
}

void TCloudChangeFeed::CloseJSONZipFile() {
  if (!FArchive) return;
  if (FArchive->Zip.IsOpen()) {
    std::string Err;
    // Close writes the archive. If that fails the changes are discarded, so that the object is not
    // left half open and the lock can still be given up below.
    if (!FArchive->Zip.Close(Err)) {
      Log(u"Could not write JSON Zip Archive: " + W(FArchive->Path) + u" (" + W(Err) + u")");
      FArchive->Zip.Discard();
    }
    // The archive holds the account's change data: the owner's only.
    ::chmod(FArchive->Path.c_str(), 0600);
  }
  // Released only after the archive is closed, so that the next holder opens a finished file. This
  // also runs when the zip was not open, which frees a lock left from an incomplete opening.
  if (FArchive->Lock) FArchive->Lock->Release();
}

void TCloudChangeFeed::OpenJSONZipFile(const UnicodeString& AFileName,
                                       const UnicodeString& CleanUpMaskPath) {
  const std::string Path = SafeFileName(AFileName);
  // One feed holds one archive at a time. Asking for another path closes the current one first,
  // which writes it and frees its lock.
  if (!FArchive || FArchive->Path != Path) {
    CloseJSONZipFile();
    delete FArchive;
    FArchive = nullptr;
    // Without an archive, cache files left from before it are dropped; ones
    // of the last hour may be in use by another job of the account.
    if (!FileExists8(Path) && !CleanUpMaskPath.empty()) {
      const time_t Before = ::time(nullptr) - 3600;
      for (const std::string& F : MatchingFiles(U8(CleanUpMaskPath)))
        if (MTimeOf(F) < Before) ::unlink(F.c_str());
    }
    FArchive = new TArchive;
    FArchive->Path = Path;
    FArchive->Lock = std::make_unique<TLockFile>(Path + ".lock");
  }
  if (FArchive->Zip.IsOpen()) return;
  int Damaged = 0;
  // Nothing is returned, so callers have to ask ArchiveIsOpen() afterwards. An archive that stays
  // busy for 30 rounds is given up without an error, and the callers then work without it.
  for (int n = 0;; ++n) {
    std::string Err;
    // Locked() is already true when the loop comes back after deleting a damaged archive: the lock
    // is kept across that round, so no other job can step in between the deletion and the new
    // file.
    if (FArchive->Lock->Locked() || FArchive->Lock->TryLock(Err)) {
      // Looked up under the lock, because another job may have created or deleted the archive
      // while this one waited.
      const bool Create = !FileExists8(Path);
      if (FArchive->Zip.Open(Path, true, Err)) {
        Log((Create ? u"Created New JSON Zip Archive: " : u"Opened JSON Zip Archive: ") + W(Path));
        return;
      }
      // A damaged archive holds nothing to trust: it is made anew.
      if (!Create && !TZipArchive::IsValidArchiveFile(Path) && Damaged < 5) {
        ++Damaged;
        if (::unlink(Path.c_str()) == 0) {
          Log(u"Deleted corrupt Zip Archive: " + W(Path) + u" (" + W(Err) + u")");
          continue;
        }
        Log(u"Could not delete corrupt Zip Archive: " + W(Path) + u" (" + W(Err) + u")");
      }
      // The lock must not outlive a failed opening, or the account's other jobs would wait for an
      // archive that nobody is using.
      FArchive->Lock->Release();
      Log(u"Could not open JSON Zip Archive: " + W(Path) + u" (" + W(Err) + u")");
      return;
    }
    // An error text means that the lock file itself cannot be made or locked, and waiting would
    // not help.
    if (!Err.empty()) {
      Log(W(Err));
      return;
    }
    // Another job works on the archive.
    if (n >= 30) return;
    // Checked in each round, so that a stop request ends the wait by an exception.
    TCloudHost::RaiseIfAbortingHook(u"Waiting For Zip File Access");
    Status(u"Waiting For Zip File Access");
    TCloudHost::Wait(WaitStepMs, u"Waiting For Zip File Access");
  }
}

bool TCloudChangeFeed::ExtractJSONFromZipFile(const UnicodeString& JSONPath) {
  try {
    const std::string F = U8(JSONPath);
    // A file already in place is left alone. Without an open archive the answer is false, and
    // ObtainPage goes on to download.
    if (FileExists8(F) || !ArchiveIsOpen()) return false;
    // Members are stored under the bare file name, as AddJSONToZip writes them.
    const std::string Name = BaseName(F);
    for (const TZipMember& M : FArchive->Zip.Members()) {
      if (M.Name != Name) continue;
      Status(u"Extracting JSON from Cache");
      // Unpacked under a private name and renamed when complete, so that another job cannot open a
      // partly written page.
      const std::string Tmp = PrivateTempName(F);
      const int fd = ::open(Tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return false;
      std::string Err;
      int ZipError = 0;
      bool Ok = FArchive->Zip.ReadMember(
          M.Index,
          [&](const char* D, size_t N) {
            // write may take fewer bytes than asked, so the loop goes on with the rest. Returning
            // false tells ReadMember that the output failed.
            while (N > 0) {
              const ssize_t w = ::write(fd, D, N);
              if (w <= 0) return false;
              D += w;
              N -= static_cast<size_t>(w);
            }
            return true;
          },
          Err, ZipError);
      // The calls stand to the left of "&& Ok" so that they run even after a failure; with the
      // operands swapped, a failed read would skip the close and leak the descriptor.
      Ok = ::fsync(fd) == 0 && Ok;
      Ok = ::close(fd) == 0 && Ok;
      if (!Ok || ::rename(Tmp.c_str(), F.c_str()) != 0) {
        ::unlink(Tmp.c_str());
        return false;
      }
      // New times, so that the file is not archived again at once.
      ::utimensat(AT_FDCWD, F.c_str(), nullptr, 0);
      struct stat st {};
      // A page of 10 bytes or fewer does not count as a successful extraction.
      const bool Result = ::stat(F.c_str(), &st) == 0 && st.st_size > 10;
      if (Result) Log(u"Extracted JSON File From Zip Archive: " + W(Name));
      return Result;
    }
  } catch (std::exception&) {
  }
  // Reached when the archive has no member of that name or when something threw. Either way the
  // page has to come from elsewhere.
  return false;
}

void TCloudChangeFeed::AddJSONToZip(const UnicodeString& JSONPath) {
  if (!ArchiveIsOpen()) return;
  const std::string F = U8(JSONPath);
  const std::string Name = BaseName(F);
  struct stat st {};
  if (::stat(F.c_str(), &st) != 0) return;
  // A stored copy of the same name that is at least as large makes adding needless. A smaller one
  // does not count, so a file that has grown since is added again.
  for (const TZipMember& M : FArchive->Zip.Members())
    if (M.Name == Name && M.Size >= static_cast<uint64_t>(st.st_size)) {
      Log(u"JSON file already in Zip Archive: " + W(Name));
      return;
    }
  Status(u"Zipping " + W(Name));
  AnsiString Checkpoint, Contains;
  try {
    // The drive reads the checkpoint from the page. If that throws, the page is still archived,
    // only without a checkpoint in its comment.
    Checkpoint = Drive->GetNextCheckpointFromJSONFile(JSONPath, Contains);
  } catch (std::exception&) {
    Checkpoint.clear();
    Contains.clear();
  }
  Drive->FZipFileComment.clear();
  if (!Checkpoint.empty()) {
    // GetNewestCheckpointFromJSON takes this text apart again by the literal "next:" and ",
    // contains:", so both places must change together. A comment looks like next:C,
    // contains:"A","B".
    Drive->FZipFileComment = "next:" + Checkpoint;
    if (!Contains.empty()) Drive->FZipFileComment += ", contains:" + Contains;
  }
  TZipAddOptions O;
  O.Level = 9;
  // The file's own time is kept, because GetNewestCheckpointFromJSON compares member times to find
  // the newest page.
  O.MTime = st.st_mtime;
  O.Comment = Drive->FZipFileComment;
  std::string Err;
  if (FArchive->Zip.AddFileRange(F, Name, 0, -1, O, Err))
    Log(u"Added JSON file to Zip Archive: " + W(Name));
  else
    throw EQVFTPError(u"Cannot add " + W(Name) + u" to " + W(FArchive->Path) + u": " + W(Err));
}

void TCloudChangeFeed::AddExistingJSONsToZipByTimestamp(const UnicodeString& MaskPath,
                                                        TDateTime olderthan) {
  const int64_t Limit = DateTimeToUnix(olderthan, true);
  std::vector<std::string> Added;
  for (const std::string& F : MatchingFiles(U8(MaskPath))) {
    // Files changed at or after the limit stay outside the archive, as a running job may still be
    // reading them.
    if (MTimeOf(F) >= Limit) continue;
    // A file that cannot be added throws before push_back, so it is neither listed in Added nor
    // deleted, and the loop goes on with the next one. A file found to be archived already returns
    // normally and is therefore deleted too.
    try {
      AddJSONToZip(W(F));
      Added.push_back(F);
    } catch (std::exception&) {
    }
  }
  if (Added.empty() || !ArchiveIsOpen()) return;
  // The files go only once the archive holding them is written.
  std::string Err;
  // If the write fails, the additions are discarded and every JSON file stays on disk for a later
  // try.
  if (!FArchive->Zip.Commit(Err)) {
    Log(u"Could not write JSON Zip Archive: " + W(FArchive->Path) + u" (" + W(Err) + u")");
    FArchive->Zip.Discard();
    return;
  }
  ::chmod(FArchive->Path.c_str(), 0600);
  for (const std::string& F : Added)
    if (::unlink(F.c_str()) == 0) Log(u"Deleted archived JSON file: " + W(BaseName(F)));
}

void TCloudChangeFeed::AddExistingJSONsToZip(int32_t HoursOld) {
  try {
    // Does nothing until OpenJSONZipFile has named an archive for this feed.
    if (!FArchive || FArchive->Path.empty()) return;
    if (!ArchiveIsOpen()) OpenJSONZipFile(W(FArchive->Path), UnicodeString());
    if (!ArchiveIsOpen()) return;
    // The mask for the pages comes from the archive's name: "/c/acct.json.zip" gives
    // "/c/acct*.json". An archive with another ending is left alone, as its pages cannot be told.
    std::string Mask = FArchive->Path;
    const std::string Ext = ".json.zip";
    if (Mask.size() >= Ext.size() && Mask.compare(Mask.size() - Ext.size(), Ext.size(), Ext) == 0)
      Mask = Mask.substr(0, Mask.size() - Ext.size()) + "*.json";
    else
      return;
    // Times are counted in days, so one hour is 1 / 24.0, about 0.042. The 24.0 matters: in whole
    // numbers 1 / 24 would be 0. HoursOld 0 takes every file changed before the current second.
    AddExistingJSONsToZipByTimestamp(W(Mask), NowUniversal() - HoursOld / 24.0);
    Status(u"Zipping JSON Cache Files");
    CloseJSONZipFile();
  } catch (EQVFTPCanceled&) {
    // A stop is passed on, while other failures end here, since archiving is only housekeeping for
    // the caller. Each path closes the archive, or its lock would keep other jobs waiting.
    CloseJSONZipFile();
    throw;
  } catch (std::exception&) {
    CloseJSONZipFile();
  }
}

AnsiString TCloudChangeFeed::GetNewestCheckpointFromJSON(const UnicodeString& zipfilename,
                                                         bool /*AssumeAscendingSortOrder*/) {
  AnsiString Result;
  // Both rounds always run, and the second replaces the first one's result if it finds a
  // checkpoint. It also gives a second chance when another job kept the archive busy the first
  // time.
  for (int Round = 0; Round < 2; ++Round) {
    OpenJSONZipFile(zipfilename, UnicodeString());
    AddExistingJSONsToZip(0);
    // AddExistingJSONsToZip closes the archive when it is done, so it is opened again for reading
    // the members.
    OpenJSONZipFile(zipfilename, UnicodeString());
    if (!ArchiveIsOpen()) continue;
    time_t Newest = 0;
    bool Found = false;
    for (const TZipMember& M : FArchive->Zip.Members()) {
      const std::string& N = M.Name;
      if (N.size() < 5 || strcasecmp(N.c_str() + N.size() - 5, ".json") != 0) continue;
      // Until a checkpoint is found, times are not compared. After that only a strictly newer
      // member is looked at, so of two with the same time the earlier one in the list wins.
      if (Found && M.MTime <= Newest) continue;
      // An entry without a checkpoint still raises the bar.
      Newest = M.MTime;
      if (M.Comment.rfind("next:", 0) != 0) continue;
      // The 5 is the length of "next:". From next:B7, contains:"A" this leaves B7, contains:"A",
      // and the cut below makes it B7.
      std::string C = M.Comment.substr(5);
      const size_t P = C.find(", contains:");
      if (P != std::string::npos) C.resize(P);
      Result = C;
      Found = true;
    }
  }
  // Other jobs of the account wait while the archive is open.
  CloseJSONZipFile();
  return Result;
}

// ---------------------------------------------------------------------------
// One page as a cache file.

bool TCloudChangeFeed::ObtainPage(const AnsiString& fromCP, const UnicodeString& sFileName,
                                  bool& GotFromCache, bool& CanRepeat,
                                  const UnicodeString& ZipFileName,
                                  const UnicodeString& CleanUpMaskPath, std::string& File) {
  // True means that File names a page on disk, with GotFromCache telling whether this call
  // downloaded it; false means that there is no page to go on with. The page is sought on disk,
  // then in the archive, and is downloaded last.
  File = SafeFileName(sFileName);
  bool Exists = FileExists8(File);
  bool Dropped = false;
  if (Exists && W(File) == Drive->Prev_sFileName) {
    // The previous call read this file and got no new checkpoint from it.
    Log(u"Deleting cached JSON file which does not contain a new checkpoint: " + W(File));
    if (::unlink(File.c_str()) != 0 && errno != ENOENT)
      throw Exception(u"Cannot delete " + W(File) + u", please retry later");
    OpenJSONZipFile(ZipFileName, CleanUpMaskPath);
    if (ArchiveIsOpen()) {
      // The archived copy has to go as well, or a later call would unpack the same page again. For
      // this call Dropped already rules out the archive.
      FArchive->Zip.DeleteMatching(LiteralMask(BaseName(File)));
      std::string Err;
      FArchive->Zip.Commit(Err);
    }
    CloseJSONZipFile();
    Exists = false;
    Dropped = true;
  }
  if (Exists) {
    GotFromCache = true;
    // Remembered so that a second request for the same name is recognised: it means that reading
    // this page did not move the checkpoint on, and the page is then dropped and fetched anew.
    Drive->Prev_sFileName = W(File);
    return true;
  }
  Drive->Prev_sFileName.clear();
  OpenJSONZipFile(ZipFileName, CleanUpMaskPath);
  TCloudHost::RaiseIfAbortingHook(u"After JSON Zip Opening");
  if (!Dropped && ExtractJSONFromZipFile(W(File))) {
    CloseJSONZipFile();
    GotFromCache = true;
    return true;
  }
  // Closed before the wait and the download below, which can take long. Other jobs may need the
  // archive meanwhile.
  CloseJSONZipFile();

  // One job downloads the page; the others wait for its lock to go.
  TLockFile Lock(File + ".lock");
  bool Waited = false;
  // The limit covers the whole wait for the page, not one round of it.
  const int64_t Deadline = ::time(nullptr) + WaitLimitSeconds;
  for (;;) {
    std::string Err;
    // Lock is a local object, so its destructor gives the page free on each return and each
    // exception below.
    if (Lock.TryLock(Err)) break;
    if (!Err.empty()) throw EQVFTPError(W(Err));
    TCloudHost::RaiseIfAbortingHook(u"Waiting For " + W(File));
    Status(u"Waiting For Changes From Server");
    if (!Waited) {
      Log(Stamp() +
          u" Waiting for changes from Server being downloaded by another job, JSON Cache file is " +
          W(File));
      Waited = true;
    }
    // The counter goes up when a page turns out to have been written by another job. After three
    // of them the pass goes on with what it has; otherwise busy jobs could keep each other waiting
    // for ever newer pages.
    if (Drive->JSONCounterJustDownloadedByOtherJob >= 3) {
      Log(Stamp() +
          u" Now continuing, rather than waiting for the latest changes downloaded by other jobs.");
      return false;
    }
    // A job that never finishes makes the page unreadable, never empty.
    if (::time(nullptr) > Deadline)
      throw EQVFTPError(u"Timed out waiting for another job's download of " + W(File));
    TCloudHost::Wait(WaitStepMs, u"Waiting For " + W(File));
  }
  // Work files of a download whose job was killed: only the holder of
  // the page's lock writes one.
  for (const std::string& Left : MatchingFiles(File + ".*.part"))
    ::unlink(Left.c_str());
  // Looked up again under the lock: between the first check and now, the previous holder may have
  // renamed the finished page into place.
  if (FileExists8(File)) {
    // Written by another job meanwhile.
    Drive->JSONCounterJustDownloadedByOtherJob++;
    GotFromCache = true;
    return true;
  }
  const std::string Tmp = PrivateTempName(File);
  {
    // Created here, before the drive writes to it, so that the data is readable by the owner only
    // from the first byte. O_EXCL refuses a name that already exists.
    const int fd = ::open(Tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw EQVFTPError(u"Cannot create " + W(Tmp) + u": " + W(std::strerror(errno)));
    ::close(fd);
  }
  bool Got = false;
  try {
    // The drive writes the page to the private name and may clear CanRepeat. On false or an
    // exception the work file is removed, so that File appears only after a successful download.
    Got = Drive->GetChangesFromServer(fromCP, W(Tmp), CanRepeat);
  } catch (...) {
    ::unlink(Tmp.c_str());
    throw;
  }
  if (!Got) {
    ::unlink(Tmp.c_str());
    return false;
  }
  // The page becomes visible whole, and to the owner only.
  const int fd = ::open(Tmp.c_str(), O_RDONLY | O_CLOEXEC);
  // The data is forced to disk before the rename, so that a crash cannot leave the final name on
  // an incomplete page. The mode is set again in case the drive replaced the file while writing.
  const bool Synced = fd >= 0 && ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!Synced || ::rename(Tmp.c_str(), File.c_str()) != 0) {
    // Saved at once, because the unlink that follows can change errno.
    const int e = errno;
    ::unlink(Tmp.c_str());
    throw EQVFTPError(u"Cannot store the JSON cache file " + W(File) + u": " + W(std::strerror(e)));
  }
  GotFromCache = false;
  Drive->JSONCounterDownloadedByUs++;
  return true;
}

bool TCloudChangeFeed::CallGetChangesFromServerWithCacheFileHandling(
    const AnsiString& fromCP, const UnicodeString& sFileName, TStream*& sFile,
    int64_t& totchangelen, bool& GotFromCache, bool& CanRepeat, const UnicodeString& ZipFileName,
    const UnicodeString& CleanUpMaskPath) {
  sFile = nullptr;
  GotFromCache = false;
  // Only pages downloaded by this job count; cached ones do not. GetChanges sets the counter back
  // to zero when a pass begins.
  if (Drive->JSONCounterDownloadedByUs >= 3) {
    Log(u"Downloaded changes three times, now continuing rather than getting more changes.");
    return false;
  }
  for (int Attempt = 0;; ++Attempt) {
    // A file that keeps vanishing under us is unreadable, never empty.
    if (Attempt >= 5)
      throw EQVFTPError(u"The JSON cache file " + sFileName + u" keeps disappearing");
    std::string File;
    // Cleared for each attempt, since ObtainPage leaves it untouched on the paths that yield no
    // page.
    GotFromCache = false;
    if (!ObtainPage(fromCP, sFileName, GotFromCache, CanRepeat, ZipFileName, CleanUpMaskPath, File))
      return false;
    Drive->RawCacheFilename = W(File);
    Log(Stamp() + u" Using JSON Cache File: " + W(File));
    std::unique_ptr<TTnTFileStream> S;
    try {
      S = std::make_unique<TTnTFileStream>(W(File), fmOpenRead | fmShareDenyWrite);
    } catch (EFOpenError&) {
      // Another job may delete or archive the file between ObtainPage and this opening. Only then
      // is it worth another attempt; a file that is there but cannot be opened is a real error.
      if (!FileExists8(File)) continue;
      throw;
    }
    totchangelen = S->Size();
    Log(Stamp() + u" Opened JSON Cache File: " + W(File) + u" size is: " + IntToStr(totchangelen));
    // An empty file is removed and the page obtained again, within the same limit of five
    // attempts.
    if (totchangelen == 0) {
      S.reset();
      ::unlink(File.c_str());
      continue;
    }
    // Too short to hold any change. The file is deleted so that it is not served from the cache
    // later, and the caller is told that there is no page.
    if (totchangelen <= Drive->cMinChangeLenThatIndicatesContent) {
      S.reset();
      ::unlink(File.c_str());
      return false;
    }
    // The caller now owns the stream; GetChanges deletes it after the part or in its exception
    // handlers.
    sFile = S.release();
    return true;
  }
}

// ---------------------------------------------------------------------------
// The part reader.

void ReadNextJSONBlock(AnsiString& Buffer, int64_t& Pos, TStream* Stream, bool& EndReached,
                       bool Force, bool Compact) {
  // Appends the next block of Stream to Buffer, whose unread text begins at Pos. Force reads even
  // if plenty is unread. Compact first drops the text before Pos and sets Pos to 0, so any other
  // offset the caller holds into Buffer is then stale.
  if (EndReached) return;
  if (!Stream) {
    EndReached = true;
    return;
  }
  constexpr int64_t cKeepUnread = 10485760, cBlock = 20971520;
  if (!Force && static_cast<int64_t>(Buffer.size()) - Pos >= cKeepUnread) return;
  // The end is noticed by the call that finds nothing left, not by the one that reads the last
  // bytes. A stream of 26214400 bytes gives 20971520, then 5242880, and the third reading call
  // sets EndReached.
  const int64_t Rest = Stream->Size() - Stream->Position();
  if (Rest <= 0) {
    EndReached = true;
    return;
  }
  const int32_t N = static_cast<int32_t>(Rest < cBlock ? Rest : cBlock);
  if (Compact && Pos > 0) {
    Buffer.erase(0, static_cast<size_t>(Pos));
    Pos = 0;
  }
  const size_t Old = Buffer.size();
  Buffer.resize(Old + static_cast<size_t>(N));
  // After a short read the buffer goes back to its old length, so that no filler bytes can be
  // parsed as JSON.
  if (Stream->Read(&Buffer[Old], N) != N) {
    Buffer.resize(Old);
    throw EQVFTPError(u"Error reading from JSON temp or cache file");
  }
}

// ---------------------------------------------------------------------------
// The change-feed pass.

namespace cloud_changes_pass {

bool MessageHas(const Exception& E, const char16_t* Upper) {
  // Upper has to be given in capitals, because the message is converted before the search.
  return UpperCase(E.Message()).find(Upper) != UnicodeString::npos;
}

// A failure that is not a failed request or a stop: its full report goes
// to the run log.
void ReportToRunLog(const std::exception& E) {
  if (!ThreadRunLogOpen() || dynamic_cast<const EInternetError*>(&E) ||
      dynamic_cast<const EHTTPSendException*>(&E) || dynamic_cast<const EQVFTPCanceled*>(&E))
    return;
  ThreadLogLine(MaskCloudLogText(ExceptionReportText(E, u"TCustomCloudStorage.GetChanges")));
}

void ClearCheckpointEverywhere(TCustomCloudStorage* D) {
  // The position is kept in memory and in the database, and both must be emptied. A checkpoint
  // surviving in either would let a later pass continue from a point that the cleared tree no
  // longer reflects.
  D->FCurrentCheckpoint.clear();
  if (D->FolderIDsSeenInJSON) D->FolderIDsSeenInJSON->Clear();
  if (TCloudChangeHooks::SaveCheckpoint) TCloudChangeHooks::SaveCheckpoint(D, AnsiString());
}

// After a failed pass the drive is listed instead: what the feed applied so
// far is not trusted, and no checkpoint is kept.
void FallBackToListing(TCustomCloudStorage* D, const UnicodeString& Msg,
                       const UnicodeString& Class) {
  const UnicodeString Line =
      u"Exception in TCustomCloudStorage.GetChanges: " + Msg + u" (" + Class + u")";
  if (CloudTreeThreadLog) CloudTreeThreadLog(Line);
  D->NotifyLog(Line);
  D->NotifyLog(u"Falling back to full folder listing because of an exception getting the changes.");
  // Folders read during the pass may still be listed by workers: they end
  // before the tree they fill goes.
  TCustomCloudStorage* M = D->GetMainDrive();
  if (M->WorkerThreadsUsedForListing && !M->WorkerThreads.empty()) {
    try {
      // A worker's failure is ignored here, as the tree it was filling is thrown away next.
      FinishWorkerThreads(M);
    } catch (std::exception&) {
    }
  }
  D->ClearDrive(true);
  if (TCloudChangeHooks::ClearStorageDB) TCloudChangeHooks::ClearStorageDB(D);
  // GetChanges returns normally after this, so the flag is how its caller learns that the drive
  // still has to be listed.
  D->FallbackToFolderListing = true;
  ClearCheckpointEverywhere(D);
  delete D->FolderIDsSeenInJSON;
  D->FolderIDsSeenInJSON = nullptr;
}

} // namespace cloud_changes_pass

using namespace cloud_changes_pass;

void TCustomCloudStorage::EnsureFolderIDsSeenInJSON() {
  if (!FolderIDsSeenInJSON) {
    FolderIDsSeenInJSON = new TStringList();
    FolderIDsSeenInJSON->SetSorted(true);
    // Adding an ID twice is silently ignored, which a string list does only while it is sorted.
    // Case counts, so IDs that differ only in case stay separate.
    FolderIDsSeenInJSON->SetDuplicates(dupIgnore);
    FolderIDsSeenInJSON->SetCaseSensitive(true);
  }
}

// Fetch may run twice, so it must be able to start over after a partial first try. The first
// failure is logged and the connection checked before the retry; the second goes to the caller. A
// stop is never retried.
void TCustomCloudStorage::FetchChangesPageTwice(const std::function<void()>& Fetch) {
  for (int32_t Attempt = 0;; ++Attempt) {
    try {
      Fetch();
      return;
    } catch (const EQVFTPCanceled&) {
      throw;
    } catch (const Exception& E) {
      if (Attempt > 0) {
        NotifyLog(u" Final Exception Getting Changes: " + MaskCloudLogText(E.Message()));
        throw;
      }
      NotifyLog(u" Exception Getting Changes: " + MaskCloudLogText(E.Message()));
      CheckDriveConnected(true);
    }
  }
}

void TCustomCloudStorage::GetChanges() {
  // The flag is not cleared in this method, so a drive object gets one pass, even after a failed
  // one.
  if (GetChangesAlreadyCalled) throw ECloudException(u"GetChanges has already been called");
  GetChangesAlreadyCalled = true;
  InGetChanges = true;
  Prev_sFileName.clear();
  // The destructor resets both flags on every way out: the early return, the normal end and the
  // exceptions.
  struct TEndOfPass {
    TCustomCloudStorage* D;
    ~TEndOfPass() {
      D->InGetChanges = false;
      D->FForceReadAllSubfolders = false;
    }
  } EndOfPass{this};

  UnicodeString DBFolder;
  if (TCloudChangeHooks::DatabaseFolder) DBFolder = TCloudChangeHooks::DatabaseFolder(this);
  if (DBFolder.empty() && !StorageDBFilename.empty()) {
    const size_t P = StorageDBFilename.rfind(u'/');
    if (P != UnicodeString::npos) DBFolder = StorageDBFilename.substr(0, P);
  }
  if (!DBFolder.empty()) {
    // The limit is 100 MiB. The cast makes the product 64-bit: 20000 free blocks of 4096 bytes are
    // 81920000, so the pass is not started. If the volume cannot be queried, the check is passed
    // over.
    struct statvfs v {};
    if (::statvfs(U8(DBFolder).c_str(), &v) == 0 &&
        static_cast<uint64_t>(v.f_bavail) * v.f_frsize < 104857600ull) {
      NotifyLog(u"Not using changes based syncing (recursive listing) because the volume with "
                u"the database folder is nearly full.");
      FallbackToFolderListing = true;
      return;
    }
  }

  FUsingExistingFolderList = false;
  FItemsAdded = FItemsInTrash = FMetadataItemCount = FItemsWithoutParent = 0;
  JSONCounterJustDownloadedByOtherJob = JSONCounterDownloadedByUs = 0;
  CreateNewDatabaseAfterProcessing = false;
  StartedGetChangesUTC = NowUniversal();
  FForceReadAllSubfolders = true;
  EnsureFolderIDsSeenInJSON();

  TStream* sFile = nullptr;
  // Both pointers are declared outside the try, so that the handlers can free a page or stream
  // left over when something throws.
  TJSONValue* Page = nullptr;
  // Tells a first pass over the whole feed from an update. An empty first answer is an error for
  // the former and simply "nothing new" for the latter.
  const AnsiString StartCheckpoint = FCurrentCheckpoint;
  try {
    int64_t PartCounter = 0;
    bool isEnd = false, isLastPart = false;
    for (;;) {
      ++PartCounter;
      NoShrink = Shrunk = false;
      int64_t totchangelen = 0;
      AnsiString s;
      bool GotFromCache = false, CanRepeat = true;
      UnicodeString sFileName;
      const AnsiString CheckpointBefore = FCurrentCheckpoint;
      if (!GetChangesPart(PartCounter, totchangelen, sFile, s, GotFromCache, CanRepeat,
                          sFileName)) {
        // A feed that gives nothing from its very start tells nothing about
        // the drive: it is listed instead.
        if (PartCounter == 1 && StartCheckpoint.empty() && FCurrentCheckpoint.empty())
          throw ECloudException(u"The change feed gave no data from its start");
        break;
      }
      (void)CheckpointBefore;
      if (GetChangesNeedsFolderList) MakeFolderList(s, sFile);

      AnsiString Buffer;
      int64_t Pos = 0;
      bool EndReached = false;
      // A part arrives either as a stream, read in blocks, or as text in s, which is complete at
      // once and so has nothing left to load.
      if (sFile) {
        sFile->SetPosition(0);
        ReadNextJSONBlock(Buffer, Pos, sFile, EndReached, true, false);
      } else {
        Buffer = s;
        EndReached = true;
      }
      if (Buffer.empty()) throw EQVFTPError(u"Empty Buffer in ACD->GetChanges");

      // Held back until the whole part has been applied. FCurrentCheckpoint therefore does not
      // move past changes that are not yet in the tree.
      AnsiString PartCheckpoint;
      int32_t LineCounter = 0;
      int64_t BytesDone = 0;
      bool FoldersPlaced = false;
      TDateTime LastPassLog = 0;
      while (Pos < static_cast<int64_t>(Buffer.size())) {
        ++LineCounter;
        TCustomCloudStorage* Main = GetMainDrive();
        if ((Main->FLocalNameIndexCount > 100 || Main->FLocalIDIndexCount > 100) && RootItems())
          RootItems()->FreeLocalIndicesOlderThan(TickCount64Offset() - 2000);
        if (FOrbProtocol) {
          // A total of 0 shows 0% instead of dividing by zero. BytesDone counts lines as they were
          // before ShrinkJSON, so it stays comparable with the total.
          const int64_t Pct = totchangelen > 0 ? BytesDone * 100 / totchangelen : 0;
          FOrbProtocol->NotifyFTPStatus(u"Processing Files (Part " + IntToStr(PartCounter) +
                                            u", line " + IntToStr(LineCounter) + u") " +
                                            IntToStr(Pct) + u"%",
                                        true);
        }
        // A long pass keeps its protocol log on disk and bounded.
        KeepThreadProtocolLogBounded(LineCounter);
        size_t Sep = JSONPartSepChar ? Buffer.find(JSONPartSepChar, static_cast<size_t>(Pos))
                                     : AnsiString::npos;
        // Loads blocks until the line is complete or the stream ends. Each load moves the text to
        // the front and sets Pos to 0, so Sep has to be searched for again. Without a separator
        // character this gathers all the rest as one line.
        while (Sep == AnsiString::npos && !EndReached) {
          ReadNextJSONBlock(Buffer, Pos, sFile, EndReached, true, true);
          if (JSONPartSepChar) Sep = Buffer.find(JSONPartSepChar, static_cast<size_t>(Pos));
        }
        AnsiString Line;
        if (Sep == AnsiString::npos) {
          Line = Buffer.substr(static_cast<size_t>(Pos));
          Pos = static_cast<int64_t>(Buffer.size());
        } else {
          Line = Buffer.substr(static_cast<size_t>(Pos), Sep - static_cast<size_t>(Pos));
          // Steps over the separator and any line ends after it. In "{A}\n\n{B}" with "\n" as
          // separator, Sep is 3, Pos becomes 4 and then 5, where "{B}" begins.
          Pos = static_cast<int64_t>(Sep) + 1;
          while (Pos < static_cast<int64_t>(Buffer.size()) &&
                 (Buffer[static_cast<size_t>(Pos)] == '\r' ||
                  Buffer[static_cast<size_t>(Pos)] == '\n'))
            ++Pos;
        }
        // Refilled before the loop tests Pos again. If a block ended exactly at a separator, the
        // buffer would otherwise look used up while the stream still has pages. Line is already a
        // copy, so dropping the read text does not harm it.
        ReadNextJSONBlock(Buffer, Pos, sFile, EndReached, false, true);
        BytesDone += static_cast<int64_t>(Line.size());
        if (!NoShrink && !Shrunk) ShrinkJSON(Line);
        // Blank remainders between pages are no pages.
        if (Line.find_first_not_of(" \t\r\n") == AnsiString::npos) {
          // Taken back, so that line numbers in messages count only real pages.
          --LineCounter;
          continue;
        }

        Page = TJSONObject::ParseJSONValue(Line);
        TJSONObject* jo = dynamic_cast<TJSONObject*>(Page);
        if (!jo) {
          // A page that does not parse is a damaged feed, never "no changes";
          // its cache file goes so that the next run fetches it afresh.
          if (!RawCacheFilename.empty()) ::unlink(U8(RawCacheFilename).c_str());
          throw EQVFTPError(u"INVALID JSON in change part " + IntToStr(PartCounter) + u", line " +
                            IntToStr(LineCounter));
        }
        bool Reset = false, SkipThisLine = false;
        isEnd = false;
        isLastPart = false;
        AnsiString NewCP;
        DetermineChangesStatus(jo, Reset, isEnd, isLastPart, SkipThisLine, GotFromCache, NewCP,
                               static_cast<int32_t>(PartCounter), LineCounter);
        // The rest of the part is not read. This comes before PartCheckpoint is set, so the
        // position stays at the last page that was applied.
        if (isEnd) {
          delete Page;
          Page = nullptr;
          break;
        }
        if (SkipThisLine) {
          delete Page;
          Page = nullptr;
          continue;
        }
        // A page without a new checkpoint leaves this empty, and FCurrentCheckpoint then keeps its
        // value after the part.
        PartCheckpoint = NewCP;
        // The feed starts over, so everything applied earlier goes. The stored checkpoint is
        // emptied now and not at the end: a run stopped after this point then begins from the
        // start instead of continuing from an old position with an emptied database.
        if (Reset) {
          ClearDrive(true);
          if (TCloudChangeHooks::ClearStorageDB) TCloudChangeHooks::ClearStorageDB(this);
          CreateNewDatabaseAfterProcessing = true;
          FCurrentCheckpoint.clear();
          FolderIDsSeenInJSON->Clear();
          if (TCloudChangeHooks::SaveCheckpoint) TCloudChangeHooks::SaveCheckpoint(this, {});
          FolderListConfirmedComplete = true;
        }
        // Done once per part, after a possible reset, which would wipe folders placed earlier, and
        // before the items, which may need their parent folders in the tree. Paths are filled in
        // first, then the list is cleaned, then put into the tree.
        if (!FoldersPlaced && GetChangesNeedsFolderList) {
          FoldersPlaced = true;
          if (FolderList) {
            cloud_changes::FillPathsInFolderList(this);
            if (TCloudChangeHooks::CleanFolderList)
              TCloudChangeHooks::CleanFolderList(this);
            else
              cloud_changes::CleanFolderListDefault(this);
            cloud_changes::PutPathsInTreeAndDB(this);
          }
        }
        // A page without an item array changes nothing in the tree, but its checkpoint still
        // counts.
        TJSONArray* Items = JSONItemsName.empty()
                                ? nullptr
                                : dynamic_cast<TJSONArray*>(jo->GetValue(JSONItemsName));
        if (Items) {
          NewestModifiedDate = 0;
          // Where a feed needs two passes, the whole array is walked twice and
          // ShouldWeProcessItemInThisPass picks the items for each walk.
          const int32_t Passes = GetChangesNeedsTwoPasses ? 2 : 1;
          AnsiString status;
          TJSONArray* parents = nullptr;
          for (int32_t PassNum = 1; PassNum <= Passes; ++PassNum) {
            // Times are in days, so 10.0 / 86400.0 is ten seconds. LastPassLog starts at 0, which
            // makes the first walk of each part log at once.
            if (NowUniversal() - LastPassLog > 10.0 / 86400.0) {
              LastPassLog = NowUniversal();
              const int64_t Pct = totchangelen > 0 ? BytesDone * 100 / totchangelen : 0;
              NotifyLog(u"Processing Files (Part " + IntToStr(PartCounter) + u") " + IntToStr(Pct) +
                        u"%, pass " + IntToStr(PassNum));
            }
            for (int32_t i = 0; i < Items->Count(); ++i) {
              TJSONValue* El = Items->Get(i);
              ++FMetadataItemCount;
              if (i % 10 == 0) TCloudHost::RaiseIfAbortingHook(u"GetChanges");
              TJSONObject* jvo = dynamic_cast<TJSONObject*>(El);
              if (!jvo) continue;
              UnicodeString directparentpath;
              if (!ShouldWeProcessItemInThisPass(jvo, status, PassNum, parents, directparentpath))
                continue;
              if (!TCloudChangeHooks::AddItemFromChanges)
                throw ECloudException(u"Changes cannot be applied to the item tree");
              bool Any = false;
              // Without a parent list the item goes under directparentpath. Otherwise it is added
              // once under each parent, and one success is enough to count it as taken.
              if (!parents || parents->Count() == 0) {
                Any = TCloudChangeHooks::AddItemFromChanges(this, jvo, status, directparentpath);
              } else {
                for (int32_t p = 0; p < parents->Count(); ++p) {
                  TJSONValue* PV = parents->Get(p);
                  UnicodeString Parent;
                  // Parents come in two forms: objects with the ID in a named field, or plain
                  // values. With the field name "id", {"id":"p1"} gives p1; with no field name the
                  // value itself is the ID. An ID that is missing leaves Parent empty.
                  if (!ParentJSONIDName.empty()) {
                    TJSONObject* po = dynamic_cast<TJSONObject*>(PV);
                    TJSONValue* idv = po ? po->GetValue(ParentJSONIDName) : nullptr;
                    if (idv) Parent = idv->Value();
                  } else if (PV) {
                    Parent = PV->Value();
                  }
                  if (TCloudChangeHooks::AddItemFromChanges(this, jvo, status, Parent)) Any = true;
                }
              }
              // An item that was added nowhere is remembered by its ID, and the list is saved to
              // the database at the end of the pass.
              if (!Any) AddItemToFolderIDsSeenInJSON(jvo);
            }
          }
        }
        delete Page;
        Page = nullptr;
      }
      delete sFile;
      sFile = nullptr;
      if (!PartCheckpoint.empty()) FCurrentCheckpoint = PartCheckpoint;
      FUsingExistingFolderList = true;
      // A last part that came from the cache is followed by another request, because newer changes
      // may exist since it was stored. A last part fresh from the server ends the loop, and so
      // does CanRepeat being false.
      if (!(((!isEnd && !isLastPart) || GotFromCache) && CanRepeat)) break;
    }

    // The whole feed is applied. The checkpoint is stored last: a database
    // holding it holds everything before it.
    if (TCustomCloudItems* Base = GetBaseFolderItems(this)) Base->SetFolderRead(true);
    if (FOrbProtocol)
      FOrbProtocol->NotifyFTPStatus(u"Processing Changes From Cloud Storage Complete", true);
    cloud_changes::FreeFolderList(this);
    // Rescanned before anything is saved, so that the fresh listings are part of the tree written
    // below.
    if (FFoldersToRescan && FFoldersToRescan->Count() > 0) {
      if (!TCloudChangeHooks::RescanSomeFolders)
        throw ECloudException(u"Folders queued for a fresh listing cannot be listed");
      TCloudChangeHooks::RescanSomeFolders(this);
    }
    // After a reset the database was emptied, so the whole tree is written again.
    if (CreateNewDatabaseAfterProcessing && TCloudChangeHooks::SaveEntireTreeToDB)
      TCloudChangeHooks::SaveEntireTreeToDB(this);
    if (TCloudChangeHooks::CommitStorageDB) TCloudChangeHooks::CommitStorageDB(this);
    if (TCloudChangeHooks::SaveFolderIDsSeenInJSONToDB)
      TCloudChangeHooks::SaveFolderIDsSeenInJSONToDB(this);
    if (TCloudChangeHooks::SaveCheckpoint)
      TCloudChangeHooks::SaveCheckpoint(this, FCurrentCheckpoint);
    // Pages of the last hour stay as plain files, because other jobs of the account may still be
    // using them.
    ChangeFeedOf(this)->AddExistingJSONsToZip(1);
    delete FolderIDsSeenInJSON;
    FolderIDsSeenInJSON = nullptr;
  } catch (Exception& E) {
    delete Page;
    Page = nullptr;
    delete sFile;
    sFile = nullptr;
    cloud_changes::FreeFolderList(this);
    // The message is searched as well, because a stop may arrive wrapped in an exception of
    // another class that carries only the name in its text.
    const bool Cancel = dynamic_cast<EQVFTPCanceled*>(&E) != nullptr ||
                        E.Message().find(u"EQVFTPCanceled") != UnicodeString::npos;
    if (Cancel) {
      // A stopped pass is not a complete one: the run stops here.
      delete FolderIDsSeenInJSON;
      FolderIDsSeenInJSON = nullptr;
      throw;
    }
    // An outage does not lead to a full listing, which would meet the same dead service. This
    // branch leaves the tree and the stored checkpoint as they are, and the new exception tells
    // the caller to try later.
    if (MessageHas(E, u"ERROR 504") || MessageHas(E, u"SOCKET ERROR")) {
      delete FolderIDsSeenInJSON;
      FolderIDsSeenInJSON = nullptr;
      throw EInternetError(
          u"The Cloud Drive is temporarily unavailable. Please try again later (HTTP ERROR 504)");
    }
    ReportToRunLog(E);
    FallBackToListing(this, E.Message(), E.ClassName());
  } catch (std::exception& E) {
    delete Page;
    delete sFile;
    cloud_changes::FreeFolderList(this);
    ReportToRunLog(E);
    FallBackToListing(this, UTF8DecodeLenient(E.what()), u"std::exception");
  }
}

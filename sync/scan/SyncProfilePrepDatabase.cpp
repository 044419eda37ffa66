// Finding, copying and opening a profile's database of file states, and the
// verdict whether it may be outdated.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "BasicsPaths.h"
#include "Beneath.h"
#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVFileCopy.h"
#include "QVGlobal.h"
#include "QVMD5Utils.h"
#include "QVUtils.h"
#include "QVUtilsConfig.h"
#include "QVUtilsFiles.h"
#include "QVUtilsMask.h"
#include "QVUtilsSettings.h"
#include "SyncDatabaseFast.h"
#include "SyncProfileEvents.h"
#include "SyncProfilePrepClass.h"
#include "SyncResults.h"
#include "SyncSQLDatabase.h"
#include "SysUtils.h"
#include "UserIO.h"
#include "WinErrors.h"

namespace {

namespace fs = std::filesystem;

// Makes the database folder (and those above it) from a trusted start: a
// link on the way is followed only when root or this process's user owns it.
void MakeOwnFolder(const UnicodeString& Folder) {
  const std::string F = Native(CleanPathDelimsEx(Folder, u'/'));
  std::unique_ptr<TBeneathBase> Own;
  if (!BeneathCovered(F)) Own = std::make_unique<TBeneathBase>(F, TBeneathBase::OwnFolder);
  (void)MakeSurePathExistsBool(Folder);
}

constexpr const char16_t* CannotOpenText = u"Datenbank kann nicht geöffnet werden";
constexpr const char16_t* TooBigText = u"Datenbank zu groß";
constexpr const char16_t* NewEmptyText =
    u"Möchten Sie mit einer neuen, leeren Datenbank fortfahren";
constexpr const char16_t* ConfirmCaption = u"Bitte bestätigen";
// Nested repeats after a new name or folder: each one is a full search,
// so the depth stays small.
constexpr int32_t MaxRepeats = 100;
// Companion "part" files looked for at most.
constexpr int32_t MaxParts = 1000;

// The database folder of the open under way when the configured one could
// not hold a new database: for that open only, never the program setting.
thread_local UnicodeString FolderForThisOpen;

UnicodeString MessageOf(const std::exception& E) {
  if (auto* X = dynamic_cast<const Exception*>(&E)) return X->Message();
  return U(E.what());
}

// Whether Path names an existing entry; errors other than "not there" are
// raised, never read as absence.
bool EntryExists(const UnicodeString& Path, struct stat* St = nullptr) {
  struct stat Tmp;
  if (stat(Native(Path).c_str(), St ? St : &Tmp) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw ESyncDatabaseException(u"Cannot examine the database file " + Path + u": " +
                               SysErrorMessage(errno));
}

// Two paths name the same file or folder: identity where both exist, the
// bytes of the names otherwise.
bool SamePlace(const UnicodeString& A, const UnicodeString& B) {
  if (A == B) return true;
  struct stat Sa, Sb;
  if (stat(Native(A).c_str(), &Sa) != 0 || stat(Native(B).c_str(), &Sb) != 0) return false;
  return Sa.st_dev == Sb.st_dev && Sa.st_ino == Sb.st_ino;
}

UnicodeString FolderOf(const UnicodeString& Path) {
  UnicodeString F = ExtractFilePathAny(Path);
  while (F.size() > 1 && (F.back() == u'/' || F.back() == u'\\'))
    F.pop_back();
  return F;
}

// Puts the file or folder Path on disk.
bool SyncToDisk(const UnicodeString& Path, int Flags) {
  const int Fd = open(Native(Path).c_str(), Flags | O_CLOEXEC);
  if (Fd < 0) return false;
  const bool Done = fsync(Fd) == 0;
  close(Fd);
  return Done;
}

// Holds the cross-process lock of one database while its files are copied.
class TCopyLock {
public:
  explicit TCopyLock(const UnicodeString& DBPath) {
    const UnicodeString Norm = tSQLSyncDatabase::NormalisedDatabasePath(DBPath);
    if (tSQLSyncDatabase::IsOpenInProcess(Norm)) {
      Error = u"it is open in this process";
      return;
    }
    const std::string F = tSQLSyncDatabase::MutexLockFile(Norm);
    Fd = open(F.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (Fd < 0) {
      Error = SysErrorMessage(errno);
      return;
    }
    if (flock(Fd, LOCK_EX | LOCK_NB) != 0) {
      Error = u"another process has it open";
      close(Fd);
      Fd = -1;
    }
  }
  ~TCopyLock() {
    if (Fd >= 0) close(Fd);
  }
  TCopyLock(const TCopyLock&) = delete;
  TCopyLock& operator=(const TCopyLock&) = delete;
  bool Held() const { return Fd >= 0; }
  UnicodeString Error;

private:
  int Fd = -1;
};

// Whether Name is the ".copying" file of a copy into Base or one of its
// companions.
bool IsCopyingNameOf(const std::string& Name, const std::string& Base) {
  static const std::string Tail = ".copying";
  if (Name.size() < Base.size() + Tail.size() || Name.compare(0, Base.size(), Base) != 0 ||
      Name.compare(Name.size() - Tail.size(), Tail.size(), Tail) != 0)
    return false;
  const std::string Mid = Name.substr(Base.size(), Name.size() - Base.size() - Tail.size());
  if (Mid.empty() || Mid == "idx") return true;
  return Mid.size() > 4 && Mid.compare(0, 4, "part") == 0 &&
         Mid.find_first_not_of("0123456789", 4) == std::string::npos;
}

// A copy that a kill cut short leaves its ".copying" file, and the interim
// file of the copy into it, beside the database: each as big as the
// database, on a disk that may be nearly full. They go while no copy into
// Dst runs.
void RemoveCopyLeftovers(const UnicodeString& Dst) {
  TCopyLock Lock(Dst);
  if (!Lock.Held()) return;
  const std::string Path = Native(Dst);
  const std::string Folder = Native(FolderOf(Dst)), Base = Path.substr(Path.rfind('/') + 1);
  const int Dir = open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Dir < 0) return;
  std::error_code Ec;
  for (const auto& E : fs::directory_iterator(Folder, Ec)) {
    const std::string N = E.path().filename().string();
    if (IsCopyingNameOf(N, Base)) {
      struct stat St;
      if (fstatat(Dir, N.c_str(), &St, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(St.st_mode))
        unlinkat(Dir, N.c_str(), 0);
    } else if (N.size() > Base.size() + 1 && N[0] == '.' && N.compare(1, Base.size(), Base) == 0) {
      const size_t Tag = N.rfind(".qvcopy");
      if (Tag != std::string::npos && IsCopyingNameOf(N.substr(1, Tag - 1), Base) &&
          IsInterimCopyNameOf(N, N.substr(1, Tag - 1)))
        RemoveStaleInterimFile(Dir, N.c_str());
    }
  }
  close(Dir);
}

// The bytes a database's file name may take: the names made from it (its
// companions, a copy's, one kept aside) still fit the file system's.
constexpr size_t DatabaseNameBytes = 200;

// A stem that would make the file name longer keeps its start and a hash
// of the whole, so long names that differ only at the end stay apart.
UnicodeString BoundedStem(const UnicodeString& Stem, size_t Bytes) {
  const AnsiString Whole = UTF8Encode(Stem);
  if (Whole.size() <= Bytes) return Stem;
  const UnicodeString Hash = u"~" + UTF8Decode(MD5HexOfAnsi(Whole).substr(0, 16));
  UnicodeString Cut;
  size_t Used = Hash.size();
  for (size_t I = 0; I < Stem.size();) {
    const bool Pair = Stem[I] >= 0xD800 && Stem[I] <= 0xDBFF && I + 1 < Stem.size();
    const UnicodeString C = Stem.substr(I, Pair ? 2 : 1);
    const size_t N = UTF8Encode(C).size();
    if (Used + N > Bytes) break;
    Cut += C;
    Used += N;
    I += C.size();
  }
  return Cut + Hash;
}

// Moves the files of a profile's database from its former name, the
// profile's alone, to Keyed, the name of this configuration's profile: each
// file only while none of the new name is there, the main file last, so a
// move cut short goes on at the next run and a second configuration finds
// nothing left to take. Gives the log line; raises when a file that should
// move cannot.
UnicodeString TakeFormerDatabase(const UnicodeString& Former, const UnicodeString& Keyed) {
  // A name the file system cannot hold names no file.
  auto Exists = [](const UnicodeString& F) {
    try {
      return EntryExists(F);
    } catch (const ESyncDatabaseException&) {
      if (errno == ENAMETOOLONG) return false;
      throw;
    }
  };
  std::vector<UnicodeString> Suffixes{u"idx"};
  for (int32_t N = 1; N < MaxParts && Exists(Former + u"part" + IntToStr(N)); ++N)
    Suffixes.push_back(u"part" + IntToStr(N));
  Suffixes.push_back(u"part0");
  Suffixes.push_back(UnicodeString());
  auto ToMove = [&](const UnicodeString& S) { return Exists(Former + S) && !Exists(Keyed + S); };
  bool Any = false;
  for (const UnicodeString& S : Suffixes)
    Any = Any || ToMove(S);
  if (!Any) return UnicodeString();
  TCopyLock FromLock(Former), ToLock(Keyed);
  if (!FromLock.Held() || !ToLock.Held())
    return u"The database file " + Former + u" of an earlier version stays where it is: " +
           (FromLock.Held() ? Keyed + u": " + ToLock.Error : FromLock.Error) +
           u"; this configuration's profile starts a database of its own.";
  for (const UnicodeString& S : Suffixes) {
    if (!ToMove(S)) continue;
    // Earlier versions left some open to others.
    (void)chmod(Native(Former + S).c_str(), 0600);
    if (rename(Native(Former + S).c_str(), Native(Keyed + S).c_str()) != 0)
      throw ESyncDatabaseException(u"Cannot move the database file " + Former + S + u" to " +
                                   Keyed + S + u": " + SysErrorMessage(errno));
  }
  SyncToDisk(FolderOf(Keyed), O_RDONLY | O_DIRECTORY);
  return u"The database file " + Former + u" is now " + Keyed +
         u", the database of this configuration's profile.";
}

} // namespace

void tSyncProfilePrep::SetAside(const UnicodeString& File, const UnicodeString& Why) {
  // One open elsewhere is being made or written: it is left alone.
  TCopyLock Lock(File);
  const UnicodeString Kept =
      Lock.Held() ? tSQLSyncDatabase::KeepFileAside(File, "damaged") : UnicodeString();
  const UnicodeString Text =
      u"The database file " + File + u" cannot be used (" + Why + u"). " +
      (Kept.empty() ? UnicodeString(u"It was left where it is") : u"It has been kept as " + Kept) +
      u"; the database of file states serves as it is.";
  LogLine(Text);
  std::fprintf(stderr, "%s\n", UTF8Encode(Text).c_str());
}

UnicodeString tSyncProfilePrep::DatabaseFolderPath(bool UserFolder, bool ProductName) {
  // Both program-wide folder names are the same here.
  (void)ProductName;
  if (!UserFolder) return MachineDatabaseFolder;
  UnicodeString Base = GetEnvVar(u"XDG_DATA_HOME");
  if (Base.empty() || Base[0] != u'/') {
    const UnicodeString Home = GetEnvVar(u"HOME");
    if (Home.empty()) return MachineDatabaseFolder;
    Base = Home + u"/.local/share";
  }
  return CleanPathDelims(Base + u"/" + QVConfigFolderName + u"/Database");
}

UnicodeString tSyncProfilePrep::PathDifference(const UnicodeString& Stored,
                                               const UnicodeString& Real) {
  UnicodeString S = Stored, R = Real;
  size_t Lead = 0;
  while (Lead < S.size() && Lead < R.size() && S[Lead] == R[Lead])
    ++Lead;
  S.erase(0, Lead);
  R.erase(0, Lead);
  while (!S.empty() && !R.empty() && S.back() == R.back()) {
    S.pop_back();
    R.pop_back();
  }
  return R;
}

void tSyncProfilePrep::dbopenfunc() {
  dbopenexception = false;
  DBOpenError = nullptr;
  // The run's own stop too, not only the whole program's.
  Database->StopAsked = [this] { return FullAbort.load() || ProgramAbortFlag.load(); };
  try {
    Database->OpenDatabase(dfntoopen, dbtoopenreadonly, true, true, CaseSensitiveMode);
  } catch (const std::exception& E) {
    dbopenexception = true;
    dbopenexceptionclasstype = U(typeid(E).name());
    dbopenexceptionmessage = MessageOf(E);
    DBOpenError = std::current_exception();
  }
  Database->StopAsked = nullptr;
}

bool tSyncProfilePrep::CopyDatabaseFiles(const UnicodeString& From, const UnicodeString& To) {
  // A file copied while an engine writes it is no database; one copied over
  // an open one destroys it.
  TCopyLock FromLock(From), ToLock(To);
  if (!FromLock.Held() || !ToLock.Held()) {
    LogLine(u"Failed copying the database file. " +
            (FromLock.Held() ? To + u": " + ToLock.Error : From + u": " + FromLock.Error));
    return false;
  }
  // Each file takes its name only once its copy is on disk, and the main
  // file only as a database: a copy cut short (a full disk, a kill) or of a
  // file that is none leaves the old one as it was.
  auto CopyOne = [&](const UnicodeString& Suffix) {
    const UnicodeString Src = From + Suffix, Dst = To + Suffix, Tmp = Dst + u".copying";
    UnicodeString Why;
    bool Done = CopyFileData(Src, Tmp) == 0 && chmod(Native(Tmp).c_str(), 0600) == 0 &&
                SyncToDisk(Tmp, O_RDONLY);
    if (Done && Suffix.empty() && !tSQLSyncDatabase::LooksLikeDatabase(Tmp, Why)) {
      LogLine(u"The copy of the database file " + Src + u" is no database (" + Why + u").");
      Done = false;
    }
    if (!Done || rename(Native(Tmp).c_str(), Native(Dst).c_str()) != 0) {
      DeleteFileLong(Tmp);
      return false;
    }
    SyncToDisk(FolderOf(Dst), O_RDONLY | O_DIRECTORY);
    return true;
  };
  bool OK = true;
  if (FileExistsLong(From) && !CopyOne(u"")) OK = false;
  if (OK && FileExistsLong(From + u"idx") && !CopyOne(u"idx")) OK = false;
  for (int32_t N = 0; OK && N < MaxParts; ++N) {
    const UnicodeString Part = u"part" + IntToStr(N);
    if (!FileExistsLong(From + Part)) break;
    if (!CopyOne(Part)) OK = false;
  }
  if (!OK) LogLine(u"Failed copying the database file.");
  return OK;
}

bool tSyncProfilePrep::FindLatestDatabase(bool CanCreate, bool CanDisposeOfDatabase,
                                          bool CanAskQuestions, bool CanCopy, bool CanRaise,
                                          bool ThisDBReadOnly) {
  Checkpoint("FLDB");
  if (!Database) return false;
  const bool WasLoggedOn = LogOnToken != 0;
  if (WasLoggedOn) LogOff();
  struct TRestore {
    tSyncProfilePrep* P;
    bool On;
    ~TRestore() {
      if (On && P->LogOnToken == 0) try {
          P->LogOn();
        } catch (const std::exception&) {
          // LogOn reports its own failure in the log.
        }
    }
  } Restore{this, WasLoggedOn};
  return FindLatestDatabaseLoggedOff(CanCreate, CanDisposeOfDatabase, CanAskQuestions, CanCopy,
                                     CanRaise, ThisDBReadOnly);
}

bool tSyncProfilePrep::FindLatestDatabaseLoggedOff(bool CanCreate, bool CanDisposeOfDatabase,
                                                   bool CanAskQuestions, bool CanCopy,
                                                   bool CanRaise, bool ThisDBReadOnly) {
  Checkpoint("FLDB0");
  if (!Database) return false;
  AvoidSavingSeparateNameForDatabase = AvoidDBPathLeft = AvoidDBPathRight = false;
  UnicodeString DBFolder =
      FolderForThisOpen.empty() ? ProgramSettings.DatabasePath.str() : FolderForThisOpen;
  if (DBFolder.empty()) DBFolder = DatabaseFolderPath(false, false);

  Checkpoint("FLDB1");
  if (ProgramSettings.SyncNeverShareDatabase && !EscapedDBName) NameForDatabase.clear();
  if (NameForDatabase.empty()) NameForDatabase = Name;
  const bool SplitJob = SplitJobWithFolderMask && !FolderMasks.empty();
  const bool LeftMoved = !RealLeftPath.empty() && RealLeftPath != StoredLeftPath;
  const bool RightMoved = !RealRightPath.empty() && RealRightPath != StoredRightPath;
  const bool Moved = LeftMoved || RightMoved;
  if (SplitJob || Moved) {
    NameForDatabase = Name;
    if (SplitJob || LeftMoved) {
      DBLeftBasePath.clear();
      AvoidDBPathLeft = true;
    }
    if (SplitJob || RightMoved) {
      DBRightBasePath.clear();
      AvoidDBPathRight = true;
    }
    AvoidSavingSeparateNameForDatabase = true;
  }
  if (Moved)
    NameForDatabase += u"(" + PathDifference(StoredLeftPath, RealLeftPath) + u"-" +
                       PathDifference(StoredRightPath, RealRightPath) + u")";
  if (SplitJob) NameForDatabase += u"[" + FolderMasks + u"]";

  Checkpoint("FLDB2");
  // Two configurations may each hold a profile of one name: the file is
  // the configuration's profile's. The former name is still taken once.
  const UnicodeString Stem = MakeValidFileName(NameForDatabase);
  const UnicodeString Extension = Database->SyncDBExtension(CaseSensitiveMode);
  const UnicodeString Tag = OpenConfigurationTag();
  const UnicodeString Key = Tag.empty() ? Tag : u"$cfg" + Tag;
  const size_t KeyBytes = UTF8Encode(Key + Extension).size();
  const UnicodeString FileName =
      Tag.empty() ? Stem + Extension
                  : BoundedStem(Stem, DatabaseNameBytes - std::min(KeyBytes, DatabaseNameBytes)) +
                        Key + Extension;
  UnicodeString MainPath = CleanPathDelims(DBFolder + u"/" + FileName);
  // Whatever chose the folder for this profile (the setting, or the user's
  // own folder for this open), root keeps no database where another user
  // could swap it; a folder that cannot be there is the engine's to report.
  if (const UnicodeString Why =
          RootFolderRefusal(FolderOf(MainPath), u"database", u"databases", false);
      !Why.empty()) {
    LogLine(Why);
    Database->Open = false;
    NotStartedMsg = UnicodeString(CannotOpenText) + u": " + Why;
    if (!CanRaise) return false;
    throw EPrepException(NotStartedMsg);
  }
  MakeOwnFolder(FolderOf(MainPath));

  Checkpoint("FLDB3");
  TFileTime BestTime = 0;
  UnicodeString Chosen;
  std::vector<UnicodeString> Candidates{MainPath};
  auto Examine = [&](const UnicodeString& Candidate) {
    for (const UnicodeString& F : {Candidate + u"part0", Candidate}) {
      struct stat St;
      if (!EntryExists(F, &St) || !S_ISREG(St.st_mode)) continue;
      TFileTime T = 0;
      if (GetFileSizeTimeName(F, &T) >= 0 && CompareFileTimes(T, BestTime, true) > 0) {
        Chosen = Candidate;
        BestTime = T;
      }
    }
    if (Chosen.empty()) Chosen = Candidate;
  };
  try {
    RemoveCopyLeftovers(MainPath);
    if (!Tag.empty())
      if (const UnicodeString Moved = TakeFormerDatabase(
              CleanPathDelims(FolderOf(MainPath) + u"/" + Stem + Extension), MainPath);
          !Moved.empty())
        LogLine(Moved);

    Checkpoint("FLDB4");
    if (ProgramSettings.DatabasePath.str().empty()) {
      UnicodeString Setting;
      for (const UnicodeString& F :
           {DatabaseFolderPath(false, false), DatabaseFolderPath(true, true),
            DatabaseFolderPath(false, true), ProgramFolder() + u"Database"})
        if (DirectoryExistsLong(F)) {
          Setting = F;
          break;
        }
      if (Setting.empty()) Setting = DatabaseFolderPath(false, false);
      ProgramSettings.DatabasePath = Setting;
      std::error_code Ec;
      fs::create_directories(Native(Setting), Ec);
    }

    Checkpoint("FLDB5");
    const UnicodeString DefaultFolder = DatabaseFolderPath(false, false);
    // The machine's folder is only looked into for a newer copy; one this
    // user may not search (root's, for a user's run) holds nothing the run
    // could open or copy, so the configured database serves, as the log says.
    // Nor does root take a database from a machine folder others may change.
    const UnicodeString Refused =
        RootFolderRefusal(DefaultFolder, u"database", u"databases", false);
    const bool MachineFolderClosed =
        ::access(Native(DefaultFolder).c_str(), X_OK) != 0 && errno == EACCES;
    const bool OtherFolder = !SamePlace(CleanPathDelims(DefaultFolder), CleanPathDelims(DBFolder));
    if (!Refused.empty() && OtherFolder)
      LogLine(Refused + u"; it is not looked into for a newer database.");
    else if (MachineFolderClosed && OtherFolder)
      LogLine(u"The database folder " + DefaultFolder +
              u" cannot be searched by this user and is not looked into for a newer database.");
    if (Refused.empty() && !MachineFolderClosed && !SamePlace(DefaultFolder, FolderOf(MainPath)) &&
        !SamePlace(CleanPathDelims(DefaultFolder), CleanPathDelims(DBFolder))) {
      Candidates.push_back(CleanPathDelims(DefaultFolder + u"/" + FileName));
    }
    // A file that holds no database (an emptied one, say) is never chosen
    // over one that does, however new: copied over it, it would throw the
    // history away. It is set aside instead, as the open would set it aside.
    std::vector<std::pair<UnicodeString, UnicodeString>> Bad; // the file, what is wrong
    for (const UnicodeString& C : Candidates) {
      struct stat St;
      UnicodeString Why;
      if (EntryExists(C, &St) && S_ISREG(St.st_mode) &&
          !tSQLSyncDatabase::LooksLikeDatabase(C, Why))
        Bad.emplace_back(C, Why);
      else
        Examine(C);
    }
    if (BestTime == 0) {
      // None holds a database: the open reports the newest as damaged.
      for (const auto& B : Bad)
        Examine(B.first);
      Bad.clear();
    }
    for (const auto& [File, Why] : Bad)
      SetAside(File, Why);
    if (Chosen != MainPath && !SamePlace(FolderOf(Chosen), FolderOf(MainPath)))
      LogLine(u"Using database path " + Chosen + u" instead of " + MainPath +
              u" because an existing database was found there.");
  } catch (const ESyncDatabaseException& E) {
    LogLine(UnicodeString(CannotOpenText) + sLineBreak + E.Message());
    Database->Open = false;
    if (!CanRaise) return false;
    NotStartedMsg = UnicodeString(CannotOpenText) + u": " + E.Message();
    throw EPrepException(NotStartedMsg);
  }

  Checkpoint("FLDB6");
  if (!SamePlace(Chosen, MainPath)) {
    if (!CanCopy || !CopyDatabaseFiles(Chosen, MainPath)) MainPath = Chosen;
  }

  Checkpoint("FLDB7");
  if (!CanCreate && !FileExistsLong(MainPath) && !FileExistsLong(MainPath + u"part0")) {
    Database->Open = false;
    if (CanDisposeOfDatabase) Database.reset();
    return false;
  }

  if (TimerLogLevel >= 10)
    TimerLogLine(DateTimeToStr(Now()) + u" opening database: " + MainPath + u", RO:" +
                 (ThisDBReadOnly ? u"Y" : u"N") + u" for profile " + Name);

  Checkpoint("FLDB8");
  dfntoopen = MainPath;
  dbtoopenreadonly = ThisDBReadOnly;
  try {
    // The embedded engine has no thread affinity: the open runs in the
    // calling thread, so no worker waits on a main thread that may be busy.
    dbopenfunc();
    if (dbopenexception) std::rethrow_exception(DBOpenError);
    Checkpoint("FLDB9");
    if (FilenameEncryption) {
      tDBConfigRec Config;
      if (Database->ReadConfig(Config) && Config.Version < 1) Database->DeleteAllEntries();
    }
  } catch (const std::exception& E) {
    DBOpenError = nullptr;
    return HandleDatabaseOpenFailure(E, CanCreate, CanDisposeOfDatabase, CanAskQuestions, CanCopy,
                                     CanRaise, ThisDBReadOnly);
  }

  Checkpoint("FLDBA");
  DatabaseTimestamp = BestTime > 0 ? FileTimeToLocalDateTime(BestTime) : TDateTime(0);
  JudgeDatabaseAge(CanAskQuestions);
  Database->TakeFromPathIsRight = false;
  Database->TakeFromPath = RealLeftPath;
  Checkpoint("FLDBX");
  return true;
}

void tSyncProfilePrep::JudgeDatabaseAge(bool CanAskQuestions) {
  Checkpoint("FLDBB");
  const double AgeLimit =
      (MonitorChanges || CheckNetwork || (ScheduledNormally && Days < 7 && !Monthly)) ? 7 : 31;
  bool Outdated = DatabaseMustBeOutdated;
  if (!Outdated && DatabaseTimestamp > 0 && !Database->IsEmpty())
    Outdated = OriginalLastRun - 0.0007638888888888888 > DatabaseTimestamp ||
               Now() - DatabaseTimestamp > AgeLimit;
  DatabaseProbablyOutdated = Outdated;
  if (Outdated && DatabaseTimestamp > 0)
    LogLine(u"Die Datenbank scheint veraltet zu sein: " + DateTimeToStr(DatabaseTimestamp) +
            u", Letzter Start: " + DateTimeToStr(OriginalLastRun));
  // A database found damaged gives no earlier state to decide from.
  if (DatabaseWasDamaged) DatabaseProbablyOutdated = true;
  DatabaseOriginallyThoughtToBeOutdated = DatabaseProbablyOutdated;
  if (!Outdated || RunningUnattended || !CanAskQuestions || DatabaseMustBeOutdated) return;
  Checkpoint("FLDBC");
  UnicodeString Question;
  if (CacheDestination)
    Question = u"Die Cache-Datenbank für die Ziel-Dateiliste scheint nicht aktuell zu "
               u"sein.\n\nSoll die Dateiliste direkt vom Server eingelesen werden, was "
               u"einige Zeit\ndauern kann?";
  else if (UseReferenceList && (SCAction == scaDelete || SCAction == scaDeletePermanently))
    Question = u"Die Ravelmark-Datenbank für die Ziel-Dateiliste scheint nicht aktuell zu "
               u"sein.\n\nEs ist eventuell riskant, aufgrund dieser Datenbank zu löschende "
               u"Dateien zu bestimmen.\nSoll das Profil ohne Dateilöschungen ausgeführt "
               u"werden?";
  if (Question.empty()) return;
  DatabaseProbablyOutdated = GlobalGetDecision(Question, ConfirmCaption, true, false, 30);
}

UnicodeString tSyncProfilePrep::OneLineReason(const UnicodeString& Msg) {
  // The engine's status is one line per part, each after the first led by "-".
  UnicodeString R;
  for (size_t From = 0; From <= Msg.size();) {
    size_t End = Msg.find(u'\n', From);
    if (End == UnicodeString::npos) End = Msg.size();
    UnicodeString Part = Trim(Msg.substr(From, End - From));
    if (!Part.empty() && Part[0] == u'-') Part = Trim(Part.substr(1));
    if (!Part.empty()) R += (R.empty() ? UnicodeString() : UnicodeString(u"; ")) + Part;
    From = End + 1;
  }
  return R;
}

bool tSyncProfilePrep::HandleDatabaseOpenFailure(const std::exception& E, bool CanCreate,
                                                 bool CanDisposeOfDatabase, bool CanAskQuestions,
                                                 bool CanCopy, bool CanRaise, bool ThisDBReadOnly) {
  Checkpoint("FLDBE");
  const UnicodeString Message = MessageOf(E);
  auto Repeat = [&]() {
    if (++DBFolderRepeats > MaxRepeats) {
      NotStartedMsg = UnicodeString(CannotOpenText) + u": " + Message;
      throw EPrepException(NotStartedMsg);
    }
    struct TCount {
      int32_t& N;
      ~TCount() { --N; }
    } Count{DBFolderRepeats};
    // The free-name search leaves no database object behind.
    if (!Database) Database = std::make_unique<tFastSyncDatabase>(this);
    return FindLatestDatabaseLoggedOff(CanCreate, CanDisposeOfDatabase, CanAskQuestions, CanCopy,
                                       CanRaise, ThisDBReadOnly);
  };
  if (dynamic_cast<const ESyncDatabaseFolderException*>(&E)) {
    LogLine(u"Database Creation Error with  " + Database->dbfilename);
    // A database of file states made in another folder for this open is
    // never found by the next run: the history of this run, and with it the
    // user's deletions since, would be lost. Such a run fails before it
    // changes a side.
    if (UseReferenceList) {
      Database->Open = false;
      NotStartedMsg = u"The database of file states cannot be made in " +
                      FolderOf(Database->dbfilename) + u": " + OneLineReason(Message) +
                      u"; nothing was copied.";
      LogLine(NotStartedMsg);
      if (!CanRaise) return false;
      throw EPrepException(NotStartedMsg);
    }
    const UnicodeString Own = DatabaseFolderPath(true, false);
    const UnicodeString Tried =
        FolderForThisOpen.empty() ? ProgramSettings.DatabasePath.str() : FolderForThisOpen;
    if (Own != Tried) {
      // The user's own folder serves this profile now; the setting, which
      // every profile of the configuration shares, stays as it is.
      LogLine(u"Die Datenbank wird für dieses Profil im Ordner " + Own + u" angelegt.");
      struct TRestoreFolder {
        UnicodeString Was = FolderForThisOpen;
        ~TRestoreFolder() { FolderForThisOpen = Was; }
      } Restore;
      FolderForThisOpen = Own;
      return Repeat();
    }
    LogLine(Message);
    if (!RunningUnattended) GlobalWarning(Message);
    return false;
  }
  if (dynamic_cast<const std::bad_alloc*>(&E)) {
    LogLine(UnicodeString(TooBigText) + sLineBreak + u" " + Database->dbfilename);
    if (!RunningUnattended && CanCreate &&
        GlobalGetDecision(UnicodeString(TooBigText) + u"\n\n" + NewEmptyText, ConfirmCaption, false,
                          false, 0)) {
      FindNewDatabaseName();
      return Repeat();
    }
    NotStartedMsg = UnicodeString(CannotOpenText) + u": " + Message;
    throw EPrepException(TooBigText);
  }
  LogLine(UnicodeString(CannotOpenText) + sLineBreak + Message + sLineBreak + u" " +
          Database->dbfilename);
  if (TimerLogLevel > 0)
    TimerLogLine(DateTimeToStr(Now()) + u" " + CannotOpenText + u": " + Message + u" DB:" +
                 Database->dbfilename + u", Profile:" + Name);
  // The layer has kept the damaged file aside: a new database under the
  // same name holds no earlier state, so nothing is deleted from it.
  if (dynamic_cast<const ESyncDatabaseDamagedException*>(&E) && CanCreate && !DatabaseWasDamaged) {
    DatabaseWasDamaged = true;
    // The summary and the exit code tell of the lost history.
    if (SR) SR->DatabaseRebuilt = true;
    return Repeat();
  }
  bool TakeNew = false;
  // A stopped run takes no new database, nor asks whether to.
  if (CanCreate && !dynamic_cast<const ESyncDatabaseStoppedException*>(&E)) {
    if (dynamic_cast<const ESyncDatabaseNotConvertedException*>(&E))
      TakeNew = true;
    else if (!RunningUnattended)
      TakeNew = GlobalGetDecision(UnicodeString(CannotOpenText) + u"\n" + Message + u"\n\n" +
                                      NewEmptyText,
                                  ConfirmCaption, false, false, 0);
  }
  if (TakeNew) {
    FindNewDatabaseName();
    return Repeat();
  }
  Database->Open = false;
  if (!CanRaise) return false;
  NotStartedMsg = UnicodeString(CannotOpenText) + u": " + Message;
  throw EPrepException(NotStartedMsg);
}

namespace {

const char16_t* const AlternateDBsSection = u"AlternateDBs";

AnsiString AlternateStorageDBKey(const UnicodeString& Profile, const UnicodeString& DBName) {
  return EscapeIniValue(Profile) + "_AlternateFor" + UTF8Encode(DBName);
}

} // namespace

void tSyncProfilePrep::TakeAlternateStorageDBName(UnicodeString& DBName) {
  static thread_local std::mt19937 Random{std::random_device{}()};
  const UnicodeString New =
      DBName + static_cast<char16_t>(u'A' + std::uniform_int_distribution<int>(0, 25)(Random));
  WriteSettingAnsi(AlternateStorageDBKey(Name, DBName), UTF8Encode(New), AlternateDBsSection);
  DBName = New;
}

UnicodeString tSyncProfilePrep::StorageDBFolder() {
  UnicodeString Folder = ProgramSettings.DatabasePath.str();
  return Folder.empty() ? DatabaseFolderPath(false, false) : Folder;
}

bool tSyncProfilePrep::StorageDBExists(const UnicodeString& DBName) {
  const UnicodeString Plain = CleanPathDelims(StorageDBFolder() + u"/" + DBName + u".syncfdb");
  return FileExistsLong(Plain) || FileExistsLong(Plain + u"cs") ||
         !ReadSettingAnsi2(AlternateStorageDBKey(Name, DBName), AlternateDBsSection).empty();
}

tSyncDatabase* tSyncProfilePrep::OpenStorageDB(UnicodeString& DBName,
                                               const UnicodeString& CopyFromDBName,
                                               bool AvoidRecreatingDueToCaseSensitiveMode,
                                               bool NamesAsBytes) {
  const UnicodeString Folder = StorageDBFolder();
  auto PlainFileOf = [&Folder](const UnicodeString& N) {
    return CleanPathDelims(Folder + u"/" + N + u".syncfdb");
  };
  const bool Cs = CaseSensitiveMode || NamesAsBytes;
  auto FileOf = [&](const UnicodeString& N) {
    UnicodeString F = PlainFileOf(N);
    if (Cs && !(AvoidRecreatingDueToCaseSensitiveMode && FileExistsLong(F))) F += u"cs";
    return F;
  };
  // The names of a database compare as its form was made: a stored one
  // without "cs" keeps folding case.
  auto CompareAsBytes = [&](const UnicodeString& F) {
    return NamesAsBytes ? F.size() > 2 && F.compare(F.size() - 2, 2, u"cs") == 0
                        : CaseSensitiveMode;
  };
  auto Held = [this](const UnicodeString& F) -> tSyncDatabase* {
    for (std::unique_ptr<tSyncDatabase>* Slot : {&StorageDB1, &StorageDB2})
      if (*Slot && (*Slot)->dbfilename == F) return Slot->get();
    return nullptr;
  };
  UnicodeString File = FileOf(DBName);
  if (tSyncDatabase* Db = Held(File)) return Db;
  // Only the first level is followed: a later move of the alternate is
  // recorded under the alternate's own name.
  const UnicodeString Alternate =
      UTF8DecodeLenient(ReadSettingAnsi2(AlternateStorageDBKey(Name, DBName), AlternateDBsSection));
  if (!Alternate.empty()) {
    DBName = Alternate;
    File = FileOf(DBName);
    if (tSyncDatabase* Db = Held(File)) return Db;
  }
  if (!CopyFromDBName.empty() && !FileExistsLong(File)) {
    const UnicodeString Seed = PlainFileOf(CopyFromDBName);
    // A half-copied seed must not pass for the cache: no file is better.
    // One that is open is not copied at all (a copy of it may be torn).
    if (Seed != File && FileExistsLong(Seed)) {
      const int64_t Copied = tSQLSyncDatabase::CopyClosedDatabase(Seed, File);
      if (Copied == ERROR_SHARING_VIOLATION)
        ThreadLogLine(TimeToStr(Now()) + u" The database " + Seed +
                      u" is open elsewhere: the new cache database starts empty");
      else if (Copied != 0)
        DeleteFileLong(File);
    }
  }
  std::unique_ptr<tSyncDatabase>* Slot = !StorageDB1   ? &StorageDB1
                                         : !StorageDB2 ? &StorageDB2
                                                       : nullptr;
  if (!Slot) throw Exception("Too many storage DBs needed.");
  const TDateTime T0 = Now();
  for (int32_t Attempt = 0;; ++Attempt) {
    try {
      *Slot = std::make_unique<tFastSyncDatabase>(this);
      if (!(*Slot)->OpenDatabase(File, false, true, true, CompareAsBytes(File)))
        throw Exception(u"Cannot open storage DB \"" + File + u"\".");
      return Slot->get();
    } catch (const std::exception& E) {
      Slot->reset();
      const UnicodeString Msg = UTF8Decode(E.what());
      ThreadLogLine(TimeToStr(Now()) + u" Cloud Cache Database open exception: " + Msg);
      const bool InUse = dynamic_cast<const ESyncDatabaseInUseException*>(&E) != nullptr;
      if (!InUse || DBName.size() > 200) {
        SyncStatus(UnicodeString());
        throw;
      }
      if (Attempt < 20 && Now() - T0 <= 1.0 / 1440) {
        ThreadLogLine(TimeToStr(Now()) +
                      u" Cloud Cache Database seems to be in use, waiting for it to become "
                      u"available.");
      } else {
        TakeAlternateStorageDBName(DBName);
        File = FileOf(DBName);
      }
      SyncStatus(u"Waiting for Shared Cloud DB (" + IntToStr(int64_t(5 * (Attempt + 1))) + u"s)");
      for (int32_t i = 0; i < 50; ++i) {
        Sleep(100);
        if (DoEnquireAborting(true, true)) {
          SyncStatus(UnicodeString());
          throw EQVFTPCanceled(u"Operation abgebrochen");
        }
      }
      SyncStatus(UnicodeString());
    }
  }
}

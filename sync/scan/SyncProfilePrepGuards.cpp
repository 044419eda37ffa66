// Checks of the base folders before a scan, and the guards the scan and the
// run call while they work: paths climbing above a base, the memory limit,
// the real-time monitor, unreliable lists, redundant zip-volume markers.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "BasicsPaths.h"
#include "MountInfo.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "QVUtils.h"
#include "QVUtilsConfig.h"
#include "QVUtilsSettings.h"
#include "QVUtilsSystem.h"
#include "SyncFileStuffUrls.h"
#include "SyncMangling.h"
#include "SyncProfileEvents.h"
#include "SyncProfilePrepClass.h"
#include "SyncSelection.h"
#include "SysUtils.h"
#include "SysUtilsW.h"
#include "UniqueFd.h"
#include "UserIO.h"

namespace {

// The memory manager's own figures: bytes handed out (mapped blocks
// included) and bytes it holds without handing them out.
tSyncProfilePrep::TMemoryFigures MallocFigures() {
  // One caller at a time: where another allocator serves the program (the
  // address checker's), the C library's first call sets its arenas up
  // without a lock, and two runs' scans asking at once crashed there.
  static std::mutex Serial;
  std::unique_lock<std::mutex> L(Serial);
  const struct mallinfo2 mi = mallinfo2();
  L.unlock();
  tSyncProfilePrep::TMemoryFigures F;
  F.Allocated = int64_t(mi.uordblks) + int64_t(mi.hblkhd);
  F.Overhead = int64_t(mi.fordblks);
  return F;
}

// Program-wide state of the "Allocated Memory Now" lines; a lost update
// between threads only repeats or delays a line.
std::atomic<int64_t> LastMemoryLineTick{0};
std::atomic<int64_t> LastMemoryLineFigure{0};

bool IsPathDelim(char16_t C) {
  return C == u'/' || C == u'\\';
}

UnicodeString WithoutTrailingDelim(const UnicodeString& P) {
  UnicodeString r = P;
  while (r.size() > 1 && IsPathDelim(r.back()))
    r.pop_back();
  return r;
}

bool SameText(const UnicodeString& A, const UnicodeString& B) {
  return UpperCaseUnlessCaseSensitive(A) == UpperCaseUnlessCaseSensitive(B);
}

// The root that must be there before a missing base folder may be made: the
// drive or share of a Windows form; for a POSIX path (a Linux fact: there are
// no drive letters) the mount point the path lies on.
UnicodeString RootOf(const UnicodeString& Path) {
  UnicodeString root = ExtractDriveOrUNCRoot(Path);
  if (!root.empty() || Path.empty() || Path[0] != u'/') return root;
  const AnsiString p = Native(WithoutTrailingDelim(Path));
  AnsiString best = "/";
  for (const TMountInfoEntry& m : ReadMountInfo()) {
    const AnsiString& mp = m.MountPoint;
    if (mp.size() <= best.size() || p.compare(0, mp.size(), mp) != 0) continue;
    if (p.size() == mp.size() || p[mp.size()] == '/') best = mp;
  }
  return FromNative(best);
}

// Segments of a relative path, split at both delimiters: a name that some
// later step reads with the other delimiter cannot hide a "..".
std::vector<UnicodeString> Segments(const UnicodeString& Rel) {
  std::vector<UnicodeString> r;
  UnicodeString cur;
  for (char16_t c : Rel) {
    if (IsPathDelim(c)) {
      r.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  r.push_back(cur);
  return r;
}

// False when a ".." of Rel climbs above its start ("." and empty segments
// stay where they are).
bool StaysBelow(const UnicodeString& Rel) {
  int32_t depth = 0;
  for (const UnicodeString& s : Segments(Rel)) {
    if (s.empty() || s == u".") continue;
    if (s == u"..") {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

// The path as the file system resolves it: the longest existing start of
// Path through realpath (symbolic links and ".." as the kernel follows
// them), the rest resolved by text. Empty when nothing of it resolves.
AnsiString PhysicalPath(const AnsiString& Path) {
  std::vector<AnsiString> parts;
  AnsiString cur;
  for (char c : Path) {
    if (c == '/') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  // The longest existing prefix.
  size_t k = parts.size();
  AnsiString resolved;
  for (;; --k) {
    AnsiString prefix = "/";
    for (size_t i = 0; i < k; ++i)
      prefix += (i ? "/" : "") + parts[i];
    if (char* rp = realpath(prefix.c_str(), nullptr)) {
      resolved = rp;
      std::free(rp);
      break;
    }
    if (k == 0) return AnsiString();
  }
  for (size_t i = k; i < parts.size(); ++i) {
    if (parts[i] == ".") continue;
    if (parts[i] == "..") {
      const size_t slash = resolved.find_last_of('/');
      resolved.resize(slash == 0 || slash == AnsiString::npos ? 1 : slash);
      continue;
    }
    if (resolved.back() != '/') resolved += '/';
    resolved += parts[i];
  }
  return resolved;
}

bool IsSameOrBelowNative(const AnsiString& P, const AnsiString& Base) {
  if (Base == "/") return !P.empty() && P[0] == '/';
  return P == Base ||
         (P.size() > Base.size() && P.compare(0, Base.size(), Base) == 0 && P[Base.size()] == '/');
}

// Whether Path (already joined) leaves Base: by text after resolving "."
// and "..", and for a local POSIX base also as the file system resolves it
// (a symbolic link inside the base may lead anywhere).
bool LeavesBase(const UnicodeString& Base, const UnicodeString& Path) {
  const UnicodeString b = WithoutTrailingDelim(CleanPathDelims(Base));
  // Without a base nothing can be shown to stay inside it.
  if (b.empty()) return true;
  const bool rootBase = b.size() == 1 && IsPathDelim(b[0]);
  const UnicodeString rawBase = WithoutTrailingDelim(Base);
  if (Path.size() >= rawBase.size() && SameText(Path.substr(0, rawBase.size()), rawBase) &&
      (Path.size() == rawBase.size() || IsPathDelim(Path[rawBase.size()]) || rootBase)) {
    // The cleaning stops ".." at a root, so the rest is walked as written.
    if (!StaysBelow(Path.substr(rawBase.size()))) return true;
  }
  const UnicodeString p = WithoutTrailingDelim(CleanPathDelims(Path));
  if (p.size() < b.size() || !SameText(p.substr(0, b.size()), b)) return true;
  if (p.size() > b.size() && !rootBase && !IsPathDelim(p[b.size()])) return true;
  // A base that starts with "/" is a local folder, never a URL.
  if (b[0] == u'/') {
    const AnsiString pb = PhysicalPath(Native(b));
    const AnsiString pp = PhysicalPath(Native(Path));
    if (pb.empty() || pp.empty() || !IsSameOrBelowNative(pp, pb)) return true;
  }
  return false;
}

// How many levels below Outer the folder Inner lies (0: the same folder),
// -1 when Outer is not Inner nor one of the folders above it. Folders are
// told apart by device and inode, so another spelling of the path, a link
// or a bind mount is the same folder; the walk goes up through "..".
int32_t LevelsBelow(const AnsiString& Inner, const AnsiString& Outer) {
  struct stat O {};
  if (stat(Outer.c_str(), &O) != 0 || !S_ISDIR(O.st_mode)) return -1;
  TUniqueFd Fd(open(Inner.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!Fd.Valid()) return -1;
  // Deeper than any real tree: only guards the walk.
  for (int32_t Level = 0; Level < 4096; ++Level) {
    struct stat S {};
    if (fstat(Fd.Get(), &S) != 0) return -1;
    if (S.st_dev == O.st_dev && S.st_ino == O.st_ino) return Level;
    TUniqueFd Up(openat(Fd.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat U {};
    if (!Up.Valid() || fstat(Up.Get(), &U) != 0) return -1;
    if (U.st_dev == S.st_dev && U.st_ino == S.st_ino) return -1; // the root
    Fd = std::move(Up);
  }
  return -1;
}

// The last Count names of the resolved path of Inner, outermost first.
std::vector<UnicodeString> LastNames(const AnsiString& Inner, int32_t Count) {
  std::vector<UnicodeString> R;
  char* Real = realpath(Inner.c_str(), nullptr);
  if (!Real) return R;
  AnsiString P(Real);
  free(Real);
  while (int32_t(R.size()) < Count && P.size() > 1) {
    const size_t Cut = P.find_last_of('/');
    R.insert(R.begin(), FromNative(P.substr(Cut + 1)));
    P.erase(Cut == 0 ? 1 : Cut);
  }
  return R;
}

// The common body of the two base-folder checks.
class TBaseFolderCheck {
public:
  TBaseFolderCheck(tSyncProfilePrep& AP, bool AIsRight) : P(AP), IsRight(AIsRight) {}

  bool Run(UnicodeString& LeftPath, UnicodeString& RightPath, bool CanRetry) {
    UnicodeString& Path = IsRight ? RightPath : LeftPath;
    tQVFolderTraverse* Trav = IsRight ? P.RightTraverser : P.LeftTraverser;
    const bool IsURLSide = IsRight ? P.RightIsFTP : P.LeftisFTP;
    Checkpoint(IsRight ? "CheckRightFolder" : "CheckLeftFolder");
    if (Path.find(u'\0') != UnicodeString::npos) {
      // No file name holds a NUL: the file layer would cut the path there.
      UnicodeString Shown = LogPath(Path);
      for (size_t i = Shown.find(u'\0'); i != UnicodeString::npos; i = Shown.find(u'\0', i))
        Shown.replace(i, 1, u"\\0");
      const UnicodeString Text = Side() + u" base folder path holds a NUL character: " + Shown;
      tSyncProfilePrep::LogLine(Text);
      Report(true, CanRetry, Path);
      P.LastRunReport = Text;
      return false;
    }
    if (!Trav) {
      tSyncProfilePrep::LogLine(Side() + u" base folder has no traverser: " + LogPath(Path));
      Report(true, CanRetry, Path);
      return false;
    }
    bool Exists = Trav->DirectoryExists(Path, false);
    if (!Exists) {
      UnicodeString UNC;
      if (ReplaceMappedDriveByUNC(Path, UNC, false) && Trav->DirectoryExists(UNC, false)) {
        Path = UNC;
        Exists = true;
      }
    }
    if (!Exists && IsRight) P.RightUnauthorized = Contains(Trav->ErrorMsg(), u" 401 ");
    if (Exists) {
      // A folder that is there but cannot be listed would scan as empty.
      if (!IsURLSide && !CanBeListed(Trav, Path)) {
        tSyncProfilePrep::LogLine(Side() + u" base folder cannot be read: " + LogPath(Path) +
                                  u": " + Trav->ErrorMsg());
        Report(true, CanRetry, Path);
        return false;
      }
      return SidesApart(LeftPath, RightPath);
    }

    // Both sides of a two-way profile gone is a disk not mounted or a
    // mistyped profile, never two new folders to fill from each other.
    if (!IsRight && P.LeftToRight && P.RightToLeft && RightMissingToo(RightPath)) {
      const UnicodeString Text = u"Both base folders of this two-way profile are missing: " +
                                 LogPath(LeftPath) + u" and " + LogPath(RightPath) +
                                 u"; neither is made.";
      tSyncProfilePrep::LogLine(Text);
      P.UnrecoverableError = true;
      Report(false, CanRetry, Path);
      ConsoleError(u"[" + P.Name + u"]: " + Text);
      P.LastRunReport = Text;
      return false;
    }
    bool ShowMessage = true;
    if (CreationOffered(Trav, Path, IsURLSide)) {
      ShowMessage = false;
      if (!P.RunningUnattended && !(IsRight && P.CreateNewFolderEachDay)) P.NotifyErrorSound();
      if (DecideToCreate(Path)) {
        tSyncProfilePrep::LogLine(u"Trying to create " + LogPath(Path));
        MakeSurePathError = 0;
        int32_t Counter = 0;
        P.SyncMakeSurePathExists(Path, Counter, IsRight, true);
        if (MakeSurePathError == 5 && !Trav->DirectoryExists(Path, false))
          P.ShouldRetryAsAdmin = true;
        (IsRight ? P.RightIsTotallyNew : P.LeftIsTotallyNew) = true;
        Exists = Trav->DirectoryExists(Path, false);
        ShowMessage = !P.ShouldRetryAsAdmin;
      } else {
        P.EnoughErrorsShown = true;
      }
    }
    if (Exists) return SidesApart(LeftPath, RightPath);

    if (Trav->InOutRes() != 0)
      tSyncProfilePrep::LogLine(Side() + u" path access error code: " +
                                IntToStr(int64_t(Trav->InOutRes())));
    // A refused log-in is final: the next attempt would be refused alike.
    if (Trav->InOutRes() == 1326) P.UnrecoverableError = true;
    if (!IsURLSide) {
      const UnicodeString Root = RootOf(StripLoginFromPath(Path, false));
      tSyncProfilePrep::LogLine(Root + u" exists: " + BoolText(DirectoryExistsLong(Root)));
      tSyncProfilePrep::LogLine(LogPath(Path) + u" exists: " +
                                BoolText(Trav->DirectoryExists(Path, false)));
    }
    Report(ShowMessage, CanRetry, Path);
    return false;
  }

private:
  tSyncProfilePrep& P;
  const bool IsRight;

  // Once both base folders are there (the right one is checked second):
  // false, with the report, when they are one folder or one lies inside
  // the other, unless the outer side's exclusion masks keep the scan out
  // of the inner one. A run over such sides would copy its own copies.
  bool SidesApart(const UnicodeString& LeftPath, const UnicodeString& RightPath) {
    if (!IsRight || P.LeftisFTP || P.RightIsFTP) return true;
    const UnicodeString L = StripLoginFromPath(LeftPath, false);
    const UnicodeString R = StripLoginFromPath(RightPath, false);
    if (L.empty() || R.empty() || L[0] != u'/' || R[0] != u'/') return true;
    const AnsiString NL = Native(L), NR = Native(R);
    UnicodeString Text;
    int32_t Levels = LevelsBelow(NR, NL);
    if (Levels == 0) {
      Text = u"Linker und rechter Basisordner sind derselbe Ordner: " + L + u" und " + R;
    } else if (Levels > 0) {
      if (ExcludedFromScan(NR, Levels)) return true;
      Text = u"Der rechte Basisordner " + R + u" liegt im linken Basisordner " + L;
    } else if ((Levels = LevelsBelow(NL, NR)) > 0) {
      if (ExcludedFromScan(NL, Levels)) return true;
      Text = u"Der linke Basisordner " + L + u" liegt im rechten Basisordner " + R;
    } else {
      return true;
    }
    tSyncProfilePrep::LogLine(Text);
    if (!P.RunningUnattended && IsMainThread) GlobalWarning(Text);
    P.EnoughErrorsShown = true;
    P.Failed = true;
    P.LastRunReport = Text;
    P.LastRunReportSet = true;
    return false;
  }

  // Whether an exclusion mask matches one of the folders from the outer
  // base down to Inner, Levels below it: the scan never enters it then.
  bool ExcludedFromScan(const AnsiString& Inner, int32_t Levels) const {
    if (!P.Selection) return false;
    const std::vector<UnicodeString> Names = LastNames(Inner, Levels);
    if (int32_t(Names.size()) != Levels) return false;
    UnicodeString Where;
    for (const UnicodeString& N : Names) {
      Where += u"\\" + N;
      bool Exclusion = false;
      if (!P.Selection->NameMatchesSelection(N, Where, true, false, &Exclusion) && Exclusion)
        return true;
    }
    return false;
  }

  UnicodeString Side() const { return IsRight ? u"Right" : u"Left"; }
  static UnicodeString BoolText(bool B) { return B ? u"TRUE" : u"FALSE"; }
  static UnicodeString LogPath(const UnicodeString& Path) {
    return StripLoginFromPath(Path, false);
  }
  static bool Contains(const UnicodeString& S, const UnicodeString& Part) {
    return S.find(Part) != UnicodeString::npos;
  }

  void Report(bool ShowMessage, bool CanRetry, const UnicodeString& Path) {
    if (IsRight)
      P.ReportRightPathInaccessible(ShowMessage, CanRetry, Path);
    else
      P.ReportLeftPathInaccessible(ShowMessage, CanRetry, Path);
  }

  // One listing attempt of the folder itself: an empty folder answers 18.
  static bool CanBeListed(tQVFolderTraverse* Trav, const UnicodeString& Path) {
    PDirType F = nullptr;
    UnicodeString Mask = Path;
    if (Mask.empty() || !IsPathDelim(Mask.back())) Mask.push_back(Trav->GetDelim());
    Mask += u"*";
    const int64_t r = Trav->FindFirst(Mask, faAnyFile, F, {.ForceFreshRead = true});
    if (r == 0) Trav->FindClose(F);
    if (r == 0 || r == 18) return true;
    Trav->SetInOutRes(r);
    if (Trav->ErrorMsg().empty()) Trav->SetErrorMsg(ErrorMessageText(uint64_t(r)));
    return false;
  }

  // The right base folder is not there either (a side that refused or
  // could not be reached is no missing one).
  bool RightMissingToo(const UnicodeString& RightPath) {
    tQVFolderTraverse* R = P.RightTraverser;
    if (!R || R->DirectoryExists(RightPath, false)) return false;
    const int64_t Res = R->InOutRes();
    return Res == 0 || Res == 2 || Res == 3;
  }

  bool CreationOffered(tQVFolderTraverse* Trav, const UnicodeString& Path, bool IsURLSide) {
    const int64_t Res = Trav->InOutRes();
    // Refused (a log-in among them) or unreachable: no sign of a missing folder.
    if (Res == 5 || Res == 1326 || Res == 53 || Res == 54 || Res == 55) return false;
    if (!(IsRight ? P.LeftToRight : P.RightToLeft)) return false;
    if (IsURLSide) return true;
    const UnicodeString Plain = WithoutTrailingDelim(StripLoginFromPath(Path, false));
    const UnicodeString Root = RootOf(Plain);
    if (Root.empty() || WithoutTrailingDelim(Root) == Plain) return false;
    return DirectoryExistsLong(Root);
  }

  bool DecideToCreate(const UnicodeString& Path) {
    if (IsRight && P.CreateNewFolderEachDay) return true;
    if (P.DoEnquireAborting(true, true)) return false;
    if (P.RunningUnattended && !P.RunOnlyIfNeitherSideEmpty)
      return ReadSettingString(u"NeverCreateBaseFoldersUnattended", u"Main").empty();
    if (P.RunningUnattended) return false;
    return GetDecision(UnicodeString(IsRight ? u"Kann nicht auf rechten Dateipfad zugreifen"
                                             : u"Kann nicht auf linken Dateipfad zugreifen") +
                           u":\n" + PathForDisplay(Path) + u". " +
                           u"Soll der Ordner erstellt werden?",
                       u"Bitte bestätigen", true, false, 0);
  }
};

// The part of T from 1-based position Pos on.
UnicodeString From(const UnicodeString& T, size_t Pos) {
  return Pos - 1 < T.size() ? T.substr(Pos - 1) : UnicodeString();
}

// Decimal digits only, else -1.
int64_t DigitsOrMinusOne(const UnicodeString& S) {
  if (S.empty() || S.size() > 18) return -1;
  int64_t v = 0;
  for (char16_t c : S) {
    if (c < u'0' || c > u'9') return -1;
    v = v * 10 + (c - u'0');
  }
  return v;
}

} // namespace

std::atomic<tSyncProfilePrep::TMemoryFigures (*)()> tSyncProfilePrep::ReadMemoryFigures{
    &MallocFigures};
std::atomic<tSyncProfilePrep::TMonitorValidFunc> tSyncProfilePrep::MonitorValidHook{nullptr};

// ---------------------------------------------------------------------------
// Base folders

bool tSyncProfilePrep::CheckLeftFolderExistence(UnicodeString& LeftPath, UnicodeString& RightPath,
                                                bool CanRetry) {
  return TBaseFolderCheck(*this, false).Run(LeftPath, RightPath, CanRetry);
}

bool tSyncProfilePrep::CheckRightFolderExistence(UnicodeString& LeftPath, UnicodeString& RightPath,
                                                 bool CanRetry) {
  return TBaseFolderCheck(*this, true).Run(LeftPath, RightPath, CanRetry);
}

// ---------------------------------------------------------------------------
// Paths above a base

bool tSyncProfilePrep::CheckIfTooFarUp(bool isRight, const UnicodeString& FileName,
                                       const UnicodeString& SubPath) {
  const UnicodeString& Base = isRight ? RealLeftPath : RealRightPath;
  UnicodeString Rel = SubPath;
  if (!Rel.empty() && !IsPathDelim(Rel.back())) Rel.push_back(u'/');
  Rel += FileName;
  if (!StaysBelow(Rel)) return true;
  UnicodeString Joined = Base;
  if (!Joined.empty() && !IsPathDelim(Joined.back())) Joined.push_back(u'/');
  while (!Rel.empty() && IsPathDelim(Rel[0]))
    Rel.erase(0, 1);
  return LeavesBase(Base, Joined + Rel);
}

bool tSyncProfilePrep::CheckIfTooFarUp(bool isRight, const UnicodeString& CompletePath) {
  return LeavesBase(isRight ? RealLeftPath : RealRightPath, CompletePath);
}

// ---------------------------------------------------------------------------
// Memory limit

namespace {
// The memory manager's state for the report file: its own summary and the
// process's figures from /proc/self/status.
AnsiString MemoryReportText() {
  AnsiString r;
  char* Buf = nullptr;
  size_t Len = 0;
  if (FILE* M = open_memstream(&Buf, &Len)) {
    const struct mallinfo2 mi = mallinfo2();
    std::fprintf(M,
                 "Memory manager summary\n"
                 "arena (non-mapped bytes taken from the system): %zu\n"
                 "in use: %zu\nfree in arenas: %zu\nmapped blocks: %zu (%zu bytes)\n"
                 "releasable at top: %zu\n\n",
                 mi.arena, mi.uordblks, mi.fordblks, mi.hblks, mi.hblkhd, mi.keepcost);
    malloc_info(0, M);
    std::fclose(M);
    r.assign(Buf, Len);
    std::free(Buf);
  }
  const AnsiString Status = ReadFileToAnsiString(u"/proc/self/status");
  r += "\nProcess (/proc/self/status)\n";
  size_t pos = 0;
  while (pos < Status.size()) {
    size_t nl = Status.find('\n', pos);
    if (nl == AnsiString::npos) nl = Status.size();
    const AnsiString Line = Status.substr(pos, nl - pos);
    if (Line.rfind("Vm", 0) == 0 || Line.rfind("Rss", 0) == 0) r += Line + "\n";
    pos = nl + 1;
  }
  return r;
}

// Whole file under a temporary name, then renamed over the report.
void WriteReportFile(const UnicodeString& FileName, const AnsiString& Text) {
  const AnsiString Final = Native(FileName);
  const AnsiString Temp = Final + ".tmp";
  const int fd = open(Temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw Exception(u"Cannot write " + FileName + u": " + LastErrorText());
  size_t done = 0;
  while (done < Text.size()) {
    const ssize_t n = write(fd, Text.data() + done, Text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const UnicodeString Why = LastErrorText();
      close(fd);
      unlink(Temp.c_str());
      throw Exception(u"Cannot write " + FileName + u": " + Why);
    }
    done += size_t(n);
  }
  if (close(fd) != 0 || rename(Temp.c_str(), Final.c_str()) != 0) {
    const UnicodeString Why = LastErrorText();
    unlink(Temp.c_str());
    throw Exception(u"Cannot write " + FileName + u": " + Why);
  }
}
} // namespace

void tSyncProfilePrep::CheckMemoryUsage() {
  // Linux: no memory manager of ours counts large blocks, so the figure is
  // taken from the allocator at every check.
  const auto Read = ReadMemoryFigures.load();
  MemoryUsageCounter = Read().Allocated;
  const int64_t Figure = MemoryUsageNow();
  if (LogMemoryEveryMs > 0 && ThreadRunLogOpen()) {
    const int64_t Now = TickCount64Offset();
    const int64_t Last = LastMemoryLineTick.load();
    if (Last == 0 || Now - Last > LogMemoryEveryMs) {
      if (Figure / 1024 != LastMemoryLineFigure.load() / 1024) {
        LastMemoryLineFigure = Figure;
        LogLine(u"Allocated Memory Now: " + SizeText(Figure, false));
        LastMemoryLineTick = Now;
      }
    }
  }
  if (MemoryUsageNow() <= AbsMaxMemory) return;
  const TMemoryFigures F = Read();
  MemoryUsageCounter = F.Allocated + F.Overhead;
  const int64_t Usage = MemoryUsageNow();
  if (Usage <= AbsMaxMemory) return;
  Checkpoint("CheckMemoryUsage over limit");
  StoppedOverMemoryLimit = true;
  FullAbort = true;
  // This run's stop only: every other run checks the limit itself and stops
  // only if the memory is still over it after this run let go of its lists.
  RunStopFlag = true;
  Aborted = true;
  if (!ThreadRunLogOpen()) return;
  const UnicodeString ReportFile = LogFileName + u"mem.txt";
  LogLine(u"");
  LogLine(u"");
  LogLine(u"Stopping because memory usage is over " + SizeText(AbsMaxMemory, false));
  LogLine(u"");
  LogLine(u"Usage now: " + IntToStr(Usage));
  LogLine(u"");
  LogLine(u"See memory report in " + ReportFile);
  LogLine(u"");
  // Each step on its own: a failing one does not stop the next.
  FlushThreadLog();
  try {
    LogLine(ThreadReportText(true));
  } catch (const std::exception&) {
  }
  try {
    WriteReportFile(ReportFile, MemoryReportText());
  } catch (const std::exception& E) {
    LogLine(u"");
    LogLine(u"Exception generating memory report: " + UTF8Decode(AnsiString(E.what())));
    LogLine(u"");
  }
  FlushThreadLog();
}

// ---------------------------------------------------------------------------
// Real-time monitor

void tSyncProfilePrep::CheckMonitorValid() {
  const TMonitorValidFunc Hook = MonitorValidHook.load();
  const bool Valid = Hook ? Hook(TheMonitorThread, u"C:" + Name) : TheMonitorThread != nullptr;
  if (Valid) return;
  UnrecoverableError = true;
  throw EPrepException(u"real-time data gone");
}

// ---------------------------------------------------------------------------
// Unreliable lists

void tSyncProfilePrep::CheckReliabilityError() {
  // Any folder the scan could not list leaves a gap in the lists, whatever
  // the error was: what lies in it would otherwise look deleted.
  const bool ListsIncomplete = GotReliabilityError || (FailedPaths && FailedPaths->Count() > 0) ||
                               (FailedWheres && FailedWheres->Count() > 0);
  if (!ListsIncomplete) return;
  GotReliabilityError = true;
  if (!ProfileMightDeleteOnDestination()) return;
  DontDeleteFiles = true;
  ExactMirrorDeletes = false;
  SCAction = scaNothing;
  // Reported once per run; later calls only keep deletions off.
  if (RunningWithoutDeletions) return;
  RunningWithoutDeletions = true;
  if (!NoReporting)
    LogEventWarning(10, 11,
                    u"Das Profile wurde ohne Löschen von Dateien und Ordnern ausgeführt (siehe "
                    u"Logdatei).",
                    Name, this, true);
  const UnicodeString Text = u"Das Profil wird ohne Löschungen von Dateien und Ordnern "
                             u"ausgeführt, da es beim \nEinlesen der Ordner Fehlermeldungen gab.";
  LogLine(Text);
  if (IsMainThread && !RunningUnattended) GlobalWarning(Text);
}

// ---------------------------------------------------------------------------
// Redundant zip-volume markers

void tSyncProfilePrep::CheckRedundantEncoding(const UnicodeString& WidePath, DirType* Rec) {
  if (!Rec) return;
  const bool UsesListedName = !Rec->ListedName.empty();
  const UnicodeString Name = UsesListedName ? Rec->ListedName : Rec->Name;
  if (Name.size() <= 28) return;
  for (size_t i = 1; i + 28 <= Name.size(); ++i) {
    if (Name[i - 1] != u'.' || Name[i + 18 - 1] != u'.') continue;
    UnicodeString T = LowerCase(From(Name, i));
    if (T[1] != u'd' || T[10] != u'-' || (T[11] != u't' && T[11] != u'u')) continue;
    const int64_t D = DigitsOrMinusOne(T.substr(2, 8));
    if (D < 18000000) continue;
    const int64_t H = DigitsOrMinusOne(T.substr(12, 6));
    if (H < 0) continue;
    const int64_t Month = D / 100 % 100, Day = D % 100;
    if (Month < 1 || Month > 12 || Day < 1 || Day > 31 || H / 10000 > 23 || H / 100 % 100 > 59 ||
        H % 100 > 59)
      continue;
    T.erase(0, 19);
    const size_t Dot = T.find(u'.');
    if (Dot == UnicodeString::npos) continue;
    const UnicodeString X = T.substr(0, Dot);
    T = T.substr(Dot + 1);
    if (T.size() < 10 || T[0] != u's') continue;
    const size_t P0 = T.find(u'.'); // 0-based position of the first "."
    if (P0 == UnicodeString::npos) continue;
    const int64_t S = DigitsOrMinusOne(T.substr(1, P0 - 1));
    if (S < 0) continue;
    UnicodeString E = ExtractFileExtAny(T);
    // From here on a failed test ends the whole check.
    if (E == IncompleteExt) return;
    const UnicodeString Tail = T.substr(P0);
    if (E != Tail && E.size() == 7 && E[1] >= u'0' && E[1] <= u'9' && E.substr(2, 5) == u"crypt")
      E = ExtractFileExtAny(T.substr(0, T.size() - E.size())) + E;
    if (E.find(u".zip") == UnicodeString::npos || E == Tail) return;
    for (const char16_t* Tag : {u".n", u".k", u".o", u".i"})
      if (T.find(Tag) != UnicodeString::npos) return;
    const UnicodeString New = Name.substr(0, i + 18) + X + u".s" + IntToStr(S) + E;
    if (!FixRedundantEncodingsAsked) {
      FixRedundantEncodings =
          GetDecision(u"Redundant encodings were found on the right-hand side. Would you like "
                      u"to rename files such as \n\n" +
                          Name + u"\n\n" + u"to\n\n" + New + u" ?",
                      u"Bitte bestätigen", false, false, 0);
      FixRedundantEncodingsAsked = true;
    }
    if (FixRedundantEncodings && RightTraverser) {
      const UnicodeString Dir = WidePath + UnicodeString(1, RightTraverser->GetDelim());
      if (RightTraverser->RenameFile(Dir + Name, New) == rrOK) {
        if (UsesListedName)
          Rec->ListedName = New;
        else
          Rec->Name = New;
      }
    }
    return;
  }
}

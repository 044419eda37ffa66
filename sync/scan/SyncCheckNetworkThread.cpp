#include "SyncCheckNetworkThread.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "DirectoryWatch.h"
#include "MountInfo.h"
#include "QVFileCopy.h"
#include "QVUtilsConfig.h"
#include "QVUtilsSettings.h"
#include "QVWideStrings.h"
#include "BasicsPaths.h"
#include "SyncFileStuffCompare.h"
#include "SyncNetworkConnection.h"
#include "SyncProfileEvents.h"
#include "SyncProfilePrepClass.h"
#include "SyncRealTimeStatus.h"

std::atomic<TCheckNetworkThread::TNotifyFunc> TCheckNetworkThread::NotifyNetworkAvailabilityHook{
    nullptr};
std::atomic<TCheckNetworkThread::TErrorFunc> TCheckNetworkThread::MonitorErrorHook{nullptr};

struct TCheckNetworkThread::TSide {
  bool isRight = false;
  UnicodeString Base;
  std::unique_ptr<TDirectoryWatch> Watch;
  std::chrono::steady_clock::time_point RetryAt{};
  // The mount point the base lay on when it was last there; why it cannot
  // be watched now.
  bool Seen = false;
  std::string MountPoint;
  // The base's folder when first seen (links resolved): a base replaced by
  // a link that leads elsewhere is not the side.
  std::string RealBase;
  std::string Why;
  // The base is there but cannot be watched (the limit of watches): a
  // complete run every IntervalSeconds stands for the notices.
  bool Unwatchable = false;
  // The self-test: when a notice last arrived, where the test stands, the
  // last test file's name (its notices are no change).
  enum TTest { tsNone, tsFirstMade, tsStartedOver, tsSecondMade, tsError };
  TTest Test = tsNone;
  std::chrono::steady_clock::time_point LastNotice = std::chrono::steady_clock::now(), TestAt{},
                                        FallbackAt{};
  std::string TestName;
  bool TestFailed = false; // the test file could not be made (said once)
  // For the status dump: reads with notices, notices, notices that made
  // no change, the last notice's time.
  // (written by the monitor's thread, read by the scheduler's).
  std::atomic<int64_t> NotifyCount{0}, EventCount{0}, FilteredCount{0};
  std::atomic<TDateTime> LastNotify{0};
  // The base below the folder its watch stands on ("" when the same): the
  // watch of a folder above it that profiles share, or the parent's.
  std::string Offset;
  // A daughter side takes its changes from another monitor's watch: the
  // monitor (under MonitorsLock), its name and side for the status dump.
  std::atomic<bool> IsDaughter{false};
  TCheckNetworkThread* Parent = nullptr;
  UnicodeString ParentName;
  bool ParentRight = false;
  // The parent's watch broke or ended, or the base was replaced: the side
  // watches anew with a complete run.
  std::atomic<bool> Rewatch{false};
};

namespace {

constexpr double SecondsPerDay = 86400.0;

// Two monitors on one folder in the same second make one test file.
std::mutex SelfTestFileLock;
std::string LastSelfTestFile;
// The names of the last test files of the process: a daughter on the same
// folder sees them too, and they are no change there either.
std::deque<std::string> RecentTestNames;

bool IsRecentTestName(const std::string& RelPath) {
  const size_t Cut = RelPath.rfind('/');
  const std::string Last = Cut == std::string::npos ? RelPath : RelPath.substr(Cut + 1);
  if (Last.compare(0, 18, "zirb_realtimetest_") != 0) return false;
  std::lock_guard<std::mutex> G(SelfTestFileLock);
  for (const std::string& N : RecentTestNames)
    if (N == Last) return true;
  return false;
}

// The monitors that watch, in the order they started (the side set-up
// lock: a side becomes a daughter, and monitors end, under it).
std::mutex MonitorsLock;
std::vector<TCheckNetworkThread*> LiveMonitors;

std::string WithoutTrailingSlash(std::string P) {
  while (P.size() > 1 && P.back() == '/')
    P.pop_back();
  return P;
}

// Path is Folder or lies below it, names compared as bytes; Rest is what
// lies below ("" for Folder itself).
bool BelowFolder(const std::string& Path, const std::string& Folder, std::string& Rest) {
  if (Path == Folder) {
    Rest.clear();
    return true;
  }
  const size_t N = Folder == "/" ? 0 : Folder.size();
  if (Path.size() <= N + 1 || Path.compare(0, N, Folder, 0, N) != 0 || Path[N] != '/') return false;
  Rest = Path.substr(N + 1);
  return true;
}

// The log names of the change actions.
UnicodeString ActionName(uint32_t A) {
  static const char16_t* const Names[] = {u"ADD", u"DEL", u"MOD", u"REN", u"TO "};
  return A >= 1 && A <= 5 ? UnicodeString(Names[A - 1]) : IntToStr(int64_t(A));
}

// A path below the base in the queue's form: "\" between levels.
UnicodeString QueueName(const std::string& Rel) {
  UnicodeString N = FromNative(Rel);
  for (char16_t& c : N)
    if (c == u'/') c = u'\\';
  return N;
}

// Name is an interim file through which the copier writes Final: the run
// announces only the final name of a copy.
bool IsInterimNameOf(const UnicodeString& Name, const UnicodeString& Final) {
  const size_t N = Name.find_last_of(u'\\'), F = Final.find_last_of(u'\\');
  if (N != F || (N != UnicodeString::npos && Name.compare(0, N, Final, 0, F) != 0)) return false;
  const size_t From = N == UnicodeString::npos ? 0 : N + 1;
  return IsInterimCopyNameOf(Native(Name.substr(From)), Native(Final.substr(From)));
}

// The queue calls the prep layer reaches through its hooks.
std::vector<tSyncProfilePrep::TRealTimeChange> ReadChanges(TCheckNetworkThread* M, int32_t MaxIdx) {
  std::vector<tSyncProfilePrep::TRealTimeChange> R;
  M->EnterCrit();
  const int32_t N = std::min(MaxIdx, M->GetNumberOfChanges());
  for (int32_t i = 0; i < N; ++i) {
    const TNotifyRec* C = M->GetChangedItem(i);
    R.push_back({C->Action, C->when, C->isRight, C->FileName});
  }
  M->LeaveCrit();
  return R;
}
int32_t AddIgnore(TCheckNetworkThread* M, uint32_t Action, const UnicodeString& Path,
                  bool isRight) {
  return M->AddIgnoreAction(Action, Path, isRight);
}
void SetIgnoreValid(TCheckNetworkThread* M, int32_t Entry, TDateTime Until) {
  M->SetValidThruForIgnoreAction(Entry, Until);
}

} // namespace

TCheckNetworkThread::TCheckNetworkThread() {
  tSyncProfilePrep::RealTimeChangesHook = ReadChanges;
  tSyncProfilePrep::AddIgnoreActionHook = AddIgnore;
  tSyncProfilePrep::SetIgnoreValidThruHook = SetIgnoreValid;
}

TCheckNetworkThread::~TCheckNetworkThread() {
  Terminate();
  std::lock_guard<std::recursive_mutex> G(FLock);
  Destroyed = true;
}

bool TCheckNetworkThread::Start(const TParameters& P) {
  FParams = P;
  ProfileName = P.ProfileName;
  FolderMode = P.FolderMode;
  MonitorChanges = P.MonitorChanges;
  MonitorChangesLeft = P.MonitorChangesLeft;
  MonitorChangesRight = P.MonitorChangesRight;
  DelayAfterNetworkDetected = P.DelayAfterNetworkDetected;
  FWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FWakeFd < 0) throw Exception(u"Cannot start the monitor of " + P.ProfileName);
  NW1OK = !P.Connection1.MakeConnection;
  NW2OK = !P.Connection2.MakeConnection;
  bool AllWatched = true;
  for (int i = 0; i < 2 && P.MonitorChanges; ++i) {
    if (!(i ? P.MonitorChangesRight : P.MonitorChangesLeft)) continue;
    auto S = std::make_unique<TSide>();
    S->isRight = i == 1;
    S->Base = i ? P.Path2 : P.Path1;
    // A side on a share is connected in the monitor's thread (which may
    // take a while), and watched from there once it is.
    if (!SideConnected(S->isRight))
      AllWatched = false;
    else if (!StartSide(*S))
      AllWatched = false;
    FSides.push_back(std::move(S));
  }
  // What the sides hold already was never compared: the first run is
  // complete. The watch runs before that run scans, so that a change made
  // meanwhile is queued for the run after it. A side not watched yet asks
  // once it is.
  if (P.MonitorChanges && P.CanNeedCompleteRun) {
    NeedCompleteRun = true;
    NeedCompleteRunFlagForProfile = true;
    if (AllWatched && InTimeWindow()) {
      TriggerWhen = Now() + DelayAfterNetworkDetected / SecondsPerDay;
      Notify(3);
    }
  }
  {
    std::lock_guard<std::mutex> L(MonitorsLock);
    LiveMonitors.push_back(this);
  }
  FThread = std::thread([this] { Execute(); });
  return AllWatched;
}

void TCheckNetworkThread::Terminate() {
  FTerminated = true;
  Wake();
  if (FThread.joinable()) FThread.join();
  // Its daughters watch anew; as a daughter it takes no more changes.
  Unregister();
  if (FWakeFd >= 0) close(FWakeFd);
  FWakeFd = -1;
}

UnicodeString TCheckNetworkThread::FailureText() const {
  std::lock_guard<std::recursive_mutex> G(FLock);
  return FFailure;
}

int32_t TCheckNetworkThread::DaughterSides() const {
  std::lock_guard<std::recursive_mutex> G(FLock);
  int32_t N = 0;
  for (const auto& S : FSides)
    N += S->IsDaughter ? 1 : 0;
  return N;
}

int32_t TCheckNetworkThread::DaughterCount() const {
  std::lock_guard<std::recursive_mutex> G(FLock);
  return int32_t(FDaughters.size());
}

size_t TCheckNetworkThread::WatchCount() const {
  std::lock_guard<std::recursive_mutex> G(FLock);
  size_t N = 0;
  for (const auto& S : FSides)
    if (S->Watch) N += S->Watch->WatchCount();
  return N;
}

namespace {
// The mount point a path lies on: the longest one that holds it (the path
// resolved where it can be).
std::string MountPointOfBase(const std::string& Path) {
  std::string P = Path;
  if (char* Real = realpath(Path.c_str(), nullptr)) {
    P = Real;
    free(Real);
  }
  while (P.size() > 1 && P.back() == '/')
    P.pop_back();
  std::string Best = "/";
  for (const TMountInfoEntry& M : ReadMountInfo()) {
    const std::string& Mp = M.MountPoint;
    if (Mp.size() <= Best.size() || P.compare(0, Mp.size(), Mp) != 0) continue;
    if (P.size() == Mp.size() || P[Mp.size()] == '/') Best = Mp;
  }
  return Best;
}
} // namespace

// A side whose file system is no longer mounted where it was is missing,
// whatever folder stands in its place: that folder is not the side, and a
// run over it would take every file for deleted. A base that is not found
// is made again only where a run may make it; the run then compares that
// side as new.
bool TCheckNetworkThread::CheckDir(TSide& S) {
  const std::string B = Native(S.Base);
  const std::string Mount = MountPointOfBase(B);
  S.Why.clear();
  if (S.Seen && Mount != S.MountPoint) {
    S.Why = "the file system mounted at " + S.MountPoint + " is not there (" + B + ")";
    return false;
  }
  struct stat St {};
  if (stat(B.c_str(), &St) == 0) {
    if (!S_ISDIR(St.st_mode)) {
      S.Why = "not a folder: " + B;
      return false;
    }
  } else {
    const int Err = errno;
    S.Why = "cannot be reached: " + B + ": " + strerror(Err);
    if (Err != ENOENT || !(S.isRight ? FParams.MayMakeRightBase : FParams.MayMakeLeftBase) ||
        !ReadSettingString(u"NeverCreateBaseFoldersUnattended", u"Main").empty() ||
        !MakeSurePathExistsBool(S.Base))
      return false;
    (S.isRight ? RightBaseMadeAnew : LeftBaseMadeAnew) = true;
    NeedCompleteRunFlagForProfile = true;
  }
  std::string Real = B;
  if (char* R = realpath(B.c_str(), nullptr)) {
    Real = R;
    free(R);
  }
  if (S.Seen && !S.RealBase.empty() && Real != S.RealBase) {
    S.Why =
        "the folder " + B + " leads to " + Real + " now, not to the side's folder " + S.RealBase;
    return false;
  }
  if (!S.Seen) {
    S.MountPoint = Mount;
    S.RealBase = Real;
  }
  S.Seen = true;
  return true;
}

bool TCheckNetworkThread::SideConnected(bool isRight) const {
  return isRight ? NW2OK.load() : NW1OK.load();
}

void TCheckNetworkThread::ConnectionLost(bool isRight) {
  TNetworkConnection& C = isRight ? FParams.Connection2 : FParams.Connection1;
  if (!C.MakeConnection) return;
  (isRight ? NW2OK : NW1OK) = false;
  C.DisconnectName.clear();
}

void TCheckNetworkThread::CheckNetworkConnections() {
  if (RealTime::AtLevel(3)) LogRealTimeStatus(u"Checking Network Connections", false);
  for (int i = 0; i < 2 && !FTerminated; ++i) {
    TNetworkConnection& C = i ? FParams.Connection2 : FParams.Connection1;
    if (!C.MakeConnection || SideConnected(i == 1)) continue;
    C.DisconnectName.clear();
    UnicodeString Error;
    bool Failed = false;
    (i ? NW2OK : NW1OK) = ConnectNetworkDrive(C, i ? FParams.Path2 : FParams.Path1, true, Error,
                                              Failed, [this] { return FTerminated.load(); });
  }
}

bool TCheckNetworkThread::StartSide(TSide& S) {
  if (!SideConnected(S.isRight)) {
    CheckNetworkConnections();
    if (!SideConnected(S.isRight)) {
      S.Why = "the network connection of " + Native(S.Base) + " could not be made";
      S.RetryAt = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(1000 * std::max(FParams.IntervalSeconds, 1));
      return false;
    }
  }
  std::unique_ptr<TDirectoryWatch> W;
  const bool Ok = CheckDir(S) && WatchSide(S, W);
  {
    std::lock_guard<std::recursive_mutex> G(FLock);
    S.Watch = std::move(W);
  }
  if (!Ok) Broke(S);
  return Ok;
}

bool TCheckNetworkThread::WatchSide(TSide& S, std::unique_ptr<TDirectoryWatch>& W) {
  W.reset();
  if (BecomeDaughter(S)) return true;
  const std::string Base = WithoutTrailingSlash(Native(S.Base));
  const std::string Top =
      WithoutTrailingSlash(Native(S.isRight ? FParams.MonitorPath2 : FParams.MonitorPath1));
  std::string Offset;
  if (!Top.empty() && FParams.MonitorSubfolders && BelowFolder(Base, Top, Offset) &&
      !Offset.empty()) {
    W = std::make_unique<TDirectoryWatch>(Top, true);
    if (W->Start()) {
      std::lock_guard<std::recursive_mutex> G(FLock);
      S.Offset = Offset;
      return true;
    }
    // The folder above cannot be watched: the base alone can be.
    Message(u"Real-time monitor of profile \"" + ProfileName + u"\": " + FromNative(W->Reason()) +
            u"; watching " + S.Base + u" alone");
  }
  {
    std::lock_guard<std::recursive_mutex> G(FLock);
    S.Offset.clear();
  }
  W = std::make_unique<TDirectoryWatch>(Base, FParams.MonitorSubfolders);
  return W->Start();
}

bool TCheckNetworkThread::BecomeDaughter(TSide& S) {
  if (FParams.SeparateMonitors) return false;
  const std::string Base = WithoutTrailingSlash(Native(S.Base));
  const bool Log = RealTime::AtLevel(3);
  if (Log)
    LogRealTimeStatus(u"SetupDaughterMonitor(OurRightSide=" +
                      UnicodeString(S.isRight ? u"Y" : u"N") + u", thePath=" + S.Base + u")");
  std::lock_guard<std::mutex> L(MonitorsLock);
  {
    // A monitor that serves daughters takes no parent: no chain loops.
    std::lock_guard<std::recursive_mutex> G(FLock);
    if (!FDaughters.empty()) return false;
  }
  for (TCheckNetworkThread* M : LiveMonitors) {
    if (M == this || M->FolderMode != FolderMode || M->FTerminated) continue;
    std::lock_guard<std::recursive_mutex> G(M->FLock);
    for (const auto& P : M->FSides) {
      if (P->IsDaughter || !P->Watch || P->Watch->Broken()) continue;
      std::string Offset;
      // A parent that does not watch subfolders serves only a daughter on
      // its very folder that does not either.
      if (!BelowFolder(Base, P->Watch->Base(), Offset)) continue;
      if (!M->FParams.MonitorSubfolders && !(Offset.empty() && !FParams.MonitorSubfolders))
        continue;
      M->FDaughters.push_back({this, P->isRight, S.isRight, FParams.MonitorSubfolders, Offset});
      {
        std::lock_guard<std::recursive_mutex> Own(FLock);
        S.Parent = M;
        S.ParentName = M->ProfileName;
        S.ParentRight = P->isRight;
        S.Offset = Offset;
        S.IsDaughter = true;
      }
      if (Log) {
        LogRealTimeStatus(u"Parent found: " + M->ProfileName +
                          (P->isRight ? u" (right side:" : u" (left side:") +
                          FromNative(P->Watch->Base()) + u")");
        LogRealTimeStatus(u"Daughter " + IntToStr(int64_t(M->FDaughters.size())) + u" of " +
                          M->ProfileName + u" is now " + ProfileName);
        LogRealTimeStatus(ProfileName + u", " + S.Base + u" now set up a daughter");
      }
      return true;
    }
  }
  return false;
}

void TCheckNetworkThread::LeaveParent(TSide& S) {
  std::lock_guard<std::mutex> L(MonitorsLock);
  TCheckNetworkThread* P = nullptr;
  {
    std::lock_guard<std::recursive_mutex> G(FLock);
    P = std::exchange(S.Parent, nullptr);
    S.IsDaughter = false;
    S.Offset.clear();
  }
  if (!P) return;
  std::lock_guard<std::recursive_mutex> G(P->FLock);
  std::erase_if(P->FDaughters,
                [&](const TDaughter& D) { return D.T == this && D.ToRight == S.isRight; });
}

void TCheckNetworkThread::ReleaseDaughters(bool isRight) {
  std::lock_guard<std::mutex> L(MonitorsLock);
  std::lock_guard<std::recursive_mutex> G(FLock);
  std::erase_if(FDaughters, [&](const TDaughter& D) {
    if (D.FromRight != isRight) return false;
    std::lock_guard<std::recursive_mutex> DG(D.T->FLock);
    for (auto& S : D.T->FSides)
      if (S->isRight == D.ToRight && S->Parent == this) {
        S->Parent = nullptr;
        S->Rewatch = true;
      }
    D.T->Wake();
    return true;
  });
}

void TCheckNetworkThread::Unregister() {
  for (auto& S : FSides)
    if (S->IsDaughter) LeaveParent(*S);
  ReleaseDaughters(false);
  ReleaseDaughters(true);
  std::lock_guard<std::mutex> L(MonitorsLock);
  std::erase(LiveMonitors, this);
}

void TCheckNetworkThread::ForwardToDaughters(const TSide& S, const std::vector<TWatchEvent>& Events,
                                             TDateTime At) {
  std::lock_guard<std::recursive_mutex> G(FLock);
  if (FDaughters.empty() || Events.empty()) return;
  std::vector<TWatchEvent> Part;
  for (const TDaughter& D : FDaughters) {
    if (D.FromRight != S.isRight) continue;
    Part.clear();
    bool Touched = false;
    EventsBelow(Events, D.Offset, D.Recursive, Part, Touched);
    const bool Got = Touched || !Part.empty();
    if (RealTime::AtLevel(3))
      LogRealTimeStatus((Got ? u"GotActionForDaughter " : u"Got NO ActionForDaughter ") +
                        D.T->ProfileName);
    if (Got) D.T->AcceptFromParent(D.ToRight, Part, Touched, At);
  }
}

void TCheckNetworkThread::AcceptFromParent(bool ToRight, const std::vector<TWatchEvent>& Events,
                                           bool BaseTouched, TDateTime At) {
  std::lock_guard<std::recursive_mutex> G(FLock);
  if (Destroyed || FTerminated) return;
  for (auto& S : FSides) {
    if (S->isRight != ToRight || !S->IsDaughter) continue;
    S->LastNotice = std::chrono::steady_clock::now();
    ++S->NotifyCount;
    S->LastNotify = At;
    if (BaseTouched) {
      S->Rewatch = true;
    } else {
      // The daughter's masks compare names as its profile does.
      const bool Mode = GetCaseSensitiveMode();
      SetCaseSensitiveMode(FParams.CaseSensitive);
      if (TakeEvents(*S, Events, At)) FFromParent = true;
      SetCaseSensitiveMode(Mode);
    }
    if (RealTime::AtLevel(3)) LogRealTimeStatus(u"NotifyFromParent: " + ProfileName);
    Wake();
  }
}

void TCheckNetworkThread::Wake() {
  if (FWakeFd < 0) return;
  const uint64_t One = 1;
  if (write(FWakeFd, &One, sizeof One) < 0) {
    // A wake-up already pending serves as well.
  }
}

void TCheckNetworkThread::EventsBelow(const std::vector<TWatchEvent>& Events,
                                      const std::string& Offset, bool Recursive,
                                      std::vector<TWatchEvent>& Out, bool& BaseTouched) {
  BaseTouched = false;
  if (Offset.empty() && Recursive) {
    Out.insert(Out.end(), Events.begin(), Events.end());
    return;
  }
  // Where P lies: 1 at or below Offset (Rest: below it), -1 a folder that
  // holds Offset, 0 elsewhere (or too deep without Recursive).
  const auto Where = [&](const std::string& P, std::string& Rest) {
    if (Offset.empty())
      Rest = P;
    else if (!BelowFolder(P, Offset, Rest)) {
      std::string Tail;
      return !P.empty() && BelowFolder(Offset, P, Tail) ? -1 : 0;
    }
    return Recursive || Rest.find('/') == std::string::npos ? 1 : 0;
  };
  for (size_t i = 0; i < Events.size(); ++i) {
    const TWatchEvent& E = Events[i];
    std::string R;
    if (E.Action == TWatchEvent::OldName && i + 1 < Events.size() &&
        Events[i + 1].Action == TWatchEvent::NewName) {
      const TWatchEvent& T = Events[++i];
      std::string RT;
      const int From = Where(E.RelPath, R), To = Where(T.RelPath, RT);
      if (From < 0 || To < 0 || (From > 0 && R.empty()) || (To > 0 && RT.empty())) {
        BaseTouched = true;
        continue;
      }
      if (From > 0 && To > 0) {
        Out.push_back({TWatchEvent::OldName, R, E.IsFolder});
        Out.push_back({TWatchEvent::NewName, RT, T.IsFolder});
      } else if (From > 0) {
        Out.push_back({TWatchEvent::Removed, R, E.IsFolder});
      } else if (To > 0) {
        Out.push_back({TWatchEvent::Added, RT, T.IsFolder});
      }
      continue;
    }
    const int In = Where(E.RelPath, R);
    const bool Replaces = E.Action != TWatchEvent::Modified;
    if (In < 0 || (In > 0 && R.empty())) {
      BaseTouched = BaseTouched || Replaces;
      continue;
    }
    if (In > 0) Out.push_back({E.Action, R, E.IsFolder});
  }
}

// Notices were or may be lost: what is queued no longer tells the whole
// story, so it goes, and the next run compares everything. The watch starts
// over at once where it can, so that the complete run that follows misses
// nothing after it.
void TCheckNetworkThread::Broke(TSide& S) {
  if (S.IsDaughter) LeaveParent(S);
  {
    std::lock_guard<std::recursive_mutex> G(FLock);
    FFailure = FromNative(S.Watch && S.Watch->Broken() ? S.Watch->Reason()
                          : S.Why.empty()              ? std::string("not watched")
                                                       : S.Why);
    S.Watch.reset();
    // A run that is reading the queue keeps its records; the next run is
    // complete all the same.
    if (FUsedBy == 0) {
      FChanges.clear();
      FFolderIndex.clear();
      FNameIndex.clear();
    }
  }
  // The daughters of this watch lost what it lost: they watch anew, with a
  // complete run each.
  ReleaseDaughters(S.isRight);
  std::unique_ptr<TDirectoryWatch> W;
  const bool BaseThere = !FTerminated && CheckDir(S);
  if (!BaseThere) ConnectionLost(S.isRight);
  const bool Again = BaseThere && WatchSide(S, W);
  UnicodeString Failure;
  {
    std::lock_guard<std::recursive_mutex> G(FLock);
    if (Again) S.Watch = std::move(W);
    // A tree the watches cannot cover is counted again only at the
    // profile's interval.
    S.Unwatchable = BaseThere && !Again;
    if (S.Unwatchable && W) FFailure = FromNative(W->Reason());
    S.RetryAt =
        std::chrono::steady_clock::now() +
        (S.Unwatchable ? std::chrono::milliseconds(1000 * std::max(FParams.IntervalSeconds, 1))
                       : std::chrono::milliseconds(RestartMs));
    NeedCompleteRun = true;
    NeedCompleteRunFlagForProfile = true;
    Failure = FFailure;
  }
  if (Failure != FLoggedFailure) {
    FLoggedFailure = Failure;
    Message(u"Real-time monitor of profile \"" + ProfileName + u"\": " + Failure);
  }
  // The side is there but cannot be watched: complete runs stand for the
  // notices, at the profile's interval.
  if (S.Unwatchable) {
    AskCompleteRun();
    return;
  }
  // A side that cannot be reached yet waits (the thread's loop says so);
  // the complete run follows once it is watched again, or once the time
  // window opens.
  if (!Again) return;
  AskCompleteRun();
}

void TCheckNetworkThread::AskCompleteRun() {
  NeedCompleteRun = true;
  NeedCompleteRunFlagForProfile = true;
  if (FWindowClosed) return;
  TriggerWhen = Now() + DelayAfterNetworkDetected / SecondsPerDay;
  Notify(3);
}

void TCheckNetworkThread::Message(const UnicodeString& Text) {
  LogRealTimeStatus(Text, true);
}

void TCheckNetworkThread::LogStartStop(bool Stop) {
  if (!RealTime::Active()) return;
  const UnicodeString When = DateTimeToStr(Now());
  std::vector<UnicodeString> L{u"", RealTime::Separator(), When};
  int32_t UsedBy = 0;
  UnicodeString Error;
  {
    std::lock_guard<std::recursive_mutex> G(FLock);
    UsedBy = FUsedBy;
    Error = FFailure;
  }
  L.push_back(Stop ? u"STOP: Realtime Monitor for Profile \"" + ProfileName + u"\" ended at " +
                         When + u", UsedBy:" + IntToStr(int64_t(UsedBy))
                   : u"START: Realtime Monitor for Profile \"" + ProfileName + u"\" at " + When);
  if (Stop && !Error.empty()) L.push_back(Error);
  L.push_back(u"Terminated: " + RealTime::BoolText(FTerminated) + u", Finished: " +
              RealTime::BoolText(Finished));
  L.push_back(RealTime::Separator());
  L.push_back(u"");
  RealTime::WriteLines(L);
}

std::vector<UnicodeString> TCheckNetworkThread::StatusLines(int32_t Number) {
  using RealTime::BoolText;
  std::vector<UnicodeString> L;
  std::lock_guard<std::recursive_mutex> G(FLock);
  L.push_back(
      u"Monitor #" + IntToStr(int64_t(Number)) + u": " + ProfileName + u", FolderMode: " +
      BoolText(FolderMode) + u", MonitorSubfolders: " + BoolText(FParams.MonitorSubfolders) +
      u", Daughters: " + IntToStr(int64_t(FDaughters.size())) + u", Terminated: " +
      BoolText(FTerminated) + u", Finished: " + BoolText(Finished) + u", UsedByCounter: " +
      IntToStr(int64_t(FUsedBy)) + u", NumberOfChanges:" + IntToStr(int64_t(FChanges.size())));
  if (FParams.IncludeMasks) L.push_back(u"Inclusions: " + FParams.IncludeMasks->CommaText());
  if (FParams.ExcludeMasks) L.push_back(u"Exclusions: " + FParams.ExcludeMasks->CommaText());
  for (int i = 0; i < 2; ++i) {
    const bool Right = i == 1;
    const TSide* S = nullptr;
    for (const auto& X : FSides)
      if (X->isRight == Right) S = X.get();
    const bool Needed = Right ? MonitorChangesRight : MonitorChangesLeft;
    const UnicodeString Side = Right ? u"Right" : u"Left", N = Right ? u"2" : u"1";
    if (S && S->IsDaughter)
      L.push_back(Side + u": is daughter of \"" + S->ParentName + u"\", ParentRightSide=" +
                  BoolText(S->ParentRight) + u", Monitoring" + N + u"=TRUE, Path=" + S->Base +
                  u", ParentOffset" + N + u":" + FromNative(S->Offset));
    else
      L.push_back(Side + u": needed=" + BoolText(Needed && MonitorChanges) + u", ReadDirCh" + N +
                  u"Active=" + BoolText(S && S->Watch) + u", Monitoring" + N + u"=" +
                  BoolText(S && S->Watch) + u" Actualmonitoredpath" + N + u"=" +
                  (S && S->Watch ? FromNative(S->Watch->Base())
                   : Right       ? FParams.Path2
                                 : FParams.Path1));
    if (!S) continue;
    L.push_back(Side + u" Notification Count: " + IntToStr(S->NotifyCount.load()) +
                u", Event Count: " + IntToStr(S->EventCount.load()) + u", Filtered Count: " +
                IntToStr(S->FilteredCount.load()) + u", Last Event: " +
                DateTimeToStr(S->LastNotify.load()));
  }
  L.push_back(u"");
  return L;
}

void TCheckNetworkThread::SelfTest(TSide& S) {
  using namespace std::chrono;
  const int32_t Keep = FParams.KeepAliveSeconds;
  if (Keep <= 0 || !S.Watch || FTerminated) return;
  const auto Clock = steady_clock::now();
  if (Clock - S.LastNotice <= seconds(Keep)) {
    S.Test = TSide::tsNone;
    return;
  }
  const std::string Folder = Native(S.Base);
  // False when the file cannot be made here (a folder the program may only
  // read): that proves nothing of the watch, which is not tested then.
  const auto MakeTestFile = [&] {
    S.TestAt = Clock;
    std::lock_guard<std::mutex> G(SelfTestFileLock);
    S.TestName = Native(u"zirb_realtimetest_" + MakeValidFileName(DateTimeToStr(Now())) + u".$$$");
    // In the folder the side was found in: never where a link put in its
    // place leads.
    const std::string Path = (S.RealBase.empty() ? Folder : S.RealBase) + "/" + S.TestName;
    struct stat St {};
    // Made by another monitor this second: its notice serves as well.
    if (Path == LastSelfTestFile || lstat(Path.c_str(), &St) == 0) return true;
    const int Fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (Fd < 0) {
      const int Err = errno;
      if (Err == EEXIST) return true;
      if (!S.TestFailed)
        Message(u"Cannot create the test file " + FromNative(Path) + u" for profile \"" +
                ProfileName + u"\": " + FromNative(strerror(Err)) +
                u"; its change notices are not tested");
      S.TestFailed = true;
      return false;
    }
    LastSelfTestFile = Path;
    RecentTestNames.push_back(S.TestName);
    if (RecentTestNames.size() > 32) RecentTestNames.pop_front();
    S.TestFailed = false;
    close(Fd);
    Message(u"Creating and Deleting Test File " + FromNative(Path) + u" for profile \"" +
            ProfileName + u"\"");
    unlink(Path.c_str());
    return true;
  };
  const bool Waited = Clock - S.TestAt >= milliseconds(SelfTestWaitMs);
  switch (S.Test) {
  case TSide::tsNone:
    if (MakeTestFile())
      S.Test = TSide::tsFirstMade;
    else
      S.LastNotice = Clock; // tried again after the keep-alive time
    break;
  case TSide::tsStartedOver:
    if (Clock - S.TestAt < seconds(1)) break;
    if (MakeTestFile())
      S.Test = TSide::tsSecondMade;
    else
      S.LastNotice = Clock;
    break;
  case TSide::tsFirstMade:
    if (!Waited) break;
    S.Why = "No Change Notifications Received, Starting Over for " + Folder + ", Profile \"" +
            Native(ProfileName) + "\"";
    Message(FromNative(S.Why));
    S.Test = TSide::tsStartedOver;
    S.TestAt = Clock;
    // What the silent watch missed is found by the complete run after it.
    Broke(S);
    break;
  case TSide::tsSecondMade:
    if (!Waited) break;
    {
      const UnicodeString Text = u"ERROR - Change Notifications Do Not Arrive for " +
                                 FromNative(Folder) + u", Profile \"" + ProfileName + u"\"";
      Message(Text);
      {
        std::lock_guard<std::recursive_mutex> G(FLock);
        FFailure = FLoggedFailure = Text;
      }
      if (const TErrorFunc F = MonitorErrorHook.load()) F(Text);
    }
    S.Test = TSide::tsError;
    S.FallbackAt = Clock;
    [[fallthrough]];
  case TSide::tsError:
    // Notices cannot be trusted on this side until one arrives again.
    if (Clock < S.FallbackAt) break;
    S.FallbackAt = Clock + seconds(std::max(FParams.IntervalSeconds, 1));
    AskCompleteRun();
    break;
  }
}

void TCheckNetworkThread::StartMonitoring() {
  FMonitoringNotified = false;
  Wake();
}

bool TCheckNetworkThread::WaitForWake(int Ms) {
  pollfd P{FWakeFd, POLLIN, 0};
  if (poll(&P, 1, Ms) <= 0) return false;
  uint64_t V = 0;
  if (read(FWakeFd, &V, sizeof V) < 0) {
    // Read by another wait already.
  }
  return true;
}

namespace {
bool FolderThere(const UnicodeString& Path) {
  struct stat St {};
  return !Path.empty() && stat(Native(Path).c_str(), &St) == 0 && S_ISDIR(St.st_mode);
}
} // namespace

// Availability only: a run is due whenever both sides can be reached (once
// per period of availability with RunOnlyOnce); a missing side is looked
// for again every IntervalSeconds. A missing side is never made here: an
// empty folder where a mount is missing would read as everything deleted.
void TCheckNetworkThread::WatchAvailability() {
  bool WaitingForDisconnection = false, MissingNotified = false;
  const int Interval = std::max(FParams.IntervalSeconds, 1);
  while (!FTerminated) {
    CurrentAction = 1;
    CheckNetworkConnections();
    const bool There1 = NW1OK && FolderThere(FParams.Path1);
    const bool There2 = NW2OK && FolderThere(FParams.Path2);
    if (!There1) ConnectionLost(false);
    if (!There2) ConnectionLost(true);
    const bool Ok = There1 && There2;
    if (Ok && !WaitingForDisconnection) {
      MissingNotified = false;
      ResourceIsAvailable = true;
      Notify(3);
      if (FParams.RunOnlyOnce) {
        WaitingForDisconnection = true;
        Notify(5);
      }
      // Until the scheduler took the notice (or the end).
      CurrentAction = 3;
      while (!FTerminated && !WaitForWake(1000)) {
      }
      if (MinimumNextRun.load() > Now()) {
        Notify(6);
        while (!FTerminated && MinimumNextRun.load() > Now())
          WaitForWake(1000);
      }
      continue;
    }
    if (!Ok) {
      WaitingForDisconnection = false;
      if (!MissingNotified) Notify(1);
      MissingNotified = true;
    }
    CurrentAction = 3;
    for (int i = 0; i < (WaitingForDisconnection ? 1 : Interval) && !FTerminated; ++i)
      WaitForWake(1000);
  }
}

bool TCheckNetworkThread::InTimeWindow() {
  if (!FParams.WindowAllows) return true;
  TDateTime Next = 0;
  if (FParams.WindowAllows(Now(), Next)) {
    if (!FWindowClosed) return true;
    FWindowClosed = false;
    if (GetNumberOfChanges() > 0 || NeedCompleteRunFlagForProfile) Notify(3);
    return true;
  }
  if (!FWindowClosed) {
    FWindowClosed = true;
    // The changes keep being queued meanwhile: nothing is missed, and the
    // run they make waits for the window.
    nextgoodtime = Next;
    if (GetNumberOfChanges() > 0 && TriggerWhen.load() == NoTrigger) TriggerWhen = Next;
    SchedulerHasBeenNotified = false;
    // In folder mode the folders that changed are compared once the window
    // opens: no run is planned for its start unless a complete one may be
    // needed.
    if (!FParams.FolderMode || FParams.CanNeedCompleteRun) Notify(4);
  }
  return false;
}

void TCheckNetworkThread::Notify(int32_t State) {
  if (State == 3) SchedulerHasBeenNotified = true;
  if (const TNotifyFunc F = NotifyNetworkAvailabilityHook.load()) F(this, State);
}

bool TCheckNetworkThread::Ignored(const UnicodeString& Name, bool isRight, TDateTime At) {
  std::lock_guard<std::recursive_mutex> G(FLock);
  for (const TIgnore& I : FIgnores) {
    if (I.isRight != isRight || At > I.ValidThru) continue;
    if (Name == I.FileName ||
        (Name.size() > I.FileName.size() && Name.compare(0, I.FileName.size(), I.FileName) == 0 &&
         Name[I.FileName.size()] == u'\\') ||
        IsInterimNameOf(Name, I.FileName))
      return true;
  }
  return false;
}

bool TCheckNetworkThread::PassesMasks(const UnicodeString& Name) const {
  const size_t Cut = Name.find_last_of(u'\\');
  const UnicodeString Last = Cut == UnicodeString::npos ? Name : Name.substr(Cut + 1);
  const UnicodeString Path = u"\\" + Name;
  bool Global = false;
  if (!MatchesMaskList(Last, Path, FParams.IncludeMasks.get(), true, Global)) return false;
  return !MatchesMaskList(Last, Path, FParams.ExcludeMasks.get(), false, Global);
}

bool TCheckNetworkThread::TakeEvents(TSide& S, const std::vector<TWatchEvent>& Events,
                                     TDateTime At) {
  // Outside the masks: no change (renames pass, but in folder mode).
  const auto Dropped = [&](const TWatchEvent& E, const UnicodeString& Name) {
    const bool Rename = E.Action == TWatchEvent::OldName || E.Action == TWatchEvent::NewName;
    return !Name.empty() && !E.IsFolder && (!Rename || FolderMode) && !PassesMasks(Name);
  };
  bool Queued = false;
  for (size_t k = 0; k < Events.size(); ++k) {
    const TWatchEvent& E = Events[k];
    ++S.EventCount;
    // The self-test's own file proves the watch and is no change (nor is
    // another monitor's on the same folder).
    const bool TestFile =
        (!S.TestName.empty() && E.RelPath == S.TestName) || IsRecentTestName(E.RelPath);
    const UnicodeString Name = QueueName(E.RelPath);
    const bool Own = !TestFile && !Name.empty() && Ignored(Name, S.isRight, At);
    if (TestFile || Own || Name.empty() || Dropped(E, Name)) {
      ++S.FilteredCount;
      if (RealTime::AtLevel(3))
        LogRealTimeStatus((Own ? u"Ignoring Real Time Info: " : u"Skipping Real Time Info: ") +
                              ActionName(E.Action) + u" " + FromNative(E.RelPath),
                          false);
      continue;
    }
    if (RealTime::AtLevel(3))
      LogRealTimeStatus(
          u"Got Real Time Info: " + ActionName(E.Action) + u" " + FromNative(E.RelPath), false);
    uint32_t Action = E.Action;
    // Renamed to a name outside the masks: the old name was changed.
    if (Action == TWatchEvent::OldName && k + 1 < Events.size() &&
        Events[k + 1].Action == TWatchEvent::NewName &&
        Dropped(Events[k + 1], QueueName(Events[k + 1].RelPath)))
      Action = TWatchEvent::Modified;
    const TDateTime Trigger = At + DelayAfterNetworkDetected / SecondsPerDay;
    Queued = true;
    if (FolderMode && Action < TWatchEvent::OldName) {
      // The folder to compare: one that arrived (with everything below
      // it) or changed itself, else the folder that holds the item.
      const bool Arrived = E.IsFolder && Action == TWatchEvent::Added;
      const size_t Cut = Name.find_last_of(u'\\');
      const UnicodeString Target = E.IsFolder && (Arrived || Action == TWatchEvent::Modified) ? Name
                                   : Cut == UnicodeString::npos ? UnicodeString()
                                                                : Name.substr(0, Cut);
      if (MergeFolderChange(Target, Arrived)) continue;
      // One hold of the lock: a run sees the entry only whole.
      std::lock_guard<std::recursive_mutex> G(FLock);
      AddToQueue(Target, TWatchEvent::Modified, S.isRight, At, Trigger);
      TNotifyRec& Rec = *FChanges.back();
      Rec.OrigPath = Target;
      Rec.isFolder = Rec.MustScanThisFolder = true;
      Rec.needRecursive = Arrived;
      FFolderIndex[Target] = &Rec;
      continue;
    }
    std::lock_guard<std::recursive_mutex> G(FLock);
    if (QueuedAlready(Name, Action, S.isRight)) {
      ++S.FilteredCount;
      continue;
    }
    AddToQueue(Name, Action, S.isRight, At, Trigger);
    TNotifyRec& Rec = *FChanges.back();
    Rec.isFolder = E.IsFolder;
    // A folder that arrives is compared with everything below it.
    Rec.needRecursive =
        E.IsFolder && (E.Action == TWatchEvent::Added || E.Action == TWatchEvent::NewName);
  }
  return Queued;
}

void TCheckNetworkThread::Execute() {
  SetCaseSensitiveMode(FParams.CaseSensitive);
  LogStartStop(false);
  struct TEnd {
    TCheckNetworkThread* T;
    ~TEnd() {
      T->Finished = true;
      T->LogStartStop(true);
    }
  } End{this};
  if (!FParams.MonitorChanges) {
    WatchAvailability();
    return;
  }
  std::vector<TWatchEvent> Events, Mine;
  auto ConnectAt = std::chrono::steady_clock::now();
  while (!FTerminated) {
    // A side the run needs but the monitor does not watch is connected
    // here too (a run the monitor starts leaves that to the monitor).
    if ((!NW1OK || !NW2OK) && std::chrono::steady_clock::now() >= ConnectAt) {
      CheckNetworkConnections();
      ConnectAt = std::chrono::steady_clock::now() +
                  std::chrono::seconds(std::max(FParams.IntervalSeconds, 1));
    }
    // A daughter whose parent's watch broke or ended, or whose base was
    // replaced, watches anew.
    for (auto& S : FSides)
      if (S->Rewatch.exchange(false)) {
        S->Why = "the watch it shared with another profile broke or ended";
        Broke(*S);
      }
    std::vector<pollfd> Fds{{FWakeFd, POLLIN, 0}};
    std::vector<TSide*> Polled;
    bool Pending = false, AnyBroken = false;
    {
      std::lock_guard<std::recursive_mutex> G(FLock);
      for (auto& S : FSides) {
        if (S->IsDaughter) continue;
        if (!S->Watch) {
          AnyBroken = true;
          continue;
        }
        Fds.push_back({S->Watch->Fd(), POLLIN, 0});
        Polled.push_back(S.get());
        Pending = Pending || S->Watch->HasPendingMove();
      }
    }
    // The scheduler's row shows what the monitor does: watching, or waiting
    // for a side that cannot be watched.
    CurrentAction = AnyBroken ? 1 : 2;
    if (!AnyBroken && !FMonitoringNotified.exchange(true)) Notify(2);
    if (AnyBroken && FMonitoringNotified.exchange(false)) Notify(1);
    const int Timeout = Pending ? PollMs : AnyBroken ? RestartMs : 1000;
    const int R = poll(Fds.data(), Fds.size(), Timeout);
    if (FTerminated) break;
    if (R > 0 && (Fds[0].revents & POLLIN)) {
      uint64_t V = 0;
      if (read(FWakeFd, &V, sizeof V) < 0) {
        // Nothing to take: the wake-up only ends the wait.
      }
    }
    // What parents queued for the daughter sides.
    bool Queued = FFromParent.exchange(false);
    for (size_t i = 0; i < Polled.size(); ++i) {
      TSide& S = *Polled[i];
      Events.clear();
      bool Ok = true;
      {
        std::lock_guard<std::recursive_mutex> G(FLock);
        if (R > 0 && (Fds[i + 1].revents & POLLIN))
          Ok = S.Watch->Read(Events);
        else if (R == 0)
          S.Watch->FlushPendingMove(Events);
      }
      const TDateTime At = Now();
      // The daughters take theirs first: what breaks this watch reaches
      // them as the release that follows.
      ForwardToDaughters(S, Events, At);
      if (!Ok) {
        Broke(S);
        continue;
      }
      if (!Events.empty()) {
        S.LastNotice = std::chrono::steady_clock::now();
        ++S.NotifyCount;
        S.LastNotify = At;
      }
      Mine.clear();
      bool BaseTouched = false;
      EventsBelow(Events, S.Offset, FParams.MonitorSubfolders, Mine, BaseTouched);
      if (BaseTouched) {
        // The base below the folder watched was moved, deleted or replaced.
        S.Why = "the folder " + Native(S.Base) + " was moved away, deleted or replaced";
        Broke(S);
        continue;
      }
      Queued = TakeEvents(S, Mine, At) || Queued;
    }
    const bool InWindow = InTimeWindow();
    if (Queued && InWindow) Notify(3);
    for (TSide* S : Polled)
      SelfTest(*S);
    // A complete run that failed, or never got as far as taking the
    // request, is asked for again after the retry time; so are changes that
    // no run took (one took only those queued before them) and no notice
    // told since.
    const auto Clock = std::chrono::steady_clock::now();
    const bool Wanted = NeedCompleteRunFlagForProfile || ChangesLeftUntaken();
    if (!InWindow || AnyBroken || !Wanted || SchedulerHasBeenNotified) {
      FUnaskedSince = {};
    } else if (FUnaskedSince == std::chrono::steady_clock::time_point{}) {
      FUnaskedSince = Clock;
    } else if (Clock - FUnaskedSince >= std::chrono::seconds(std::max(FParams.RetrySeconds, 1))) {
      FUnaskedSince = {};
      Notify(3);
    }
    // Broken sides start over once their base can be watched again.
    for (auto& S : FSides) {
      if (S->Watch || S->IsDaughter || std::chrono::steady_clock::now() < S->RetryAt || FTerminated)
        continue;
      if (StartSide(*S)) {
        // The scheduler holds a row whose monitor has nothing queued and
        // asks for no complete run: both say what the run is for.
        NeedCompleteRun = true;
        NeedCompleteRunFlagForProfile = true;
        if (!InWindow) continue;
        TriggerWhen = Now() + DelayAfterNetworkDetected / SecondsPerDay;
        Notify(3);
      }
    }
  }
}

bool TCheckNetworkThread::ChangesLeftUntaken() {
  std::lock_guard<std::recursive_mutex> G(FLock);
  return FUsedBy == 0 && !FChanges.empty();
}

bool TCheckNetworkThread::MergeFolderChange(const UnicodeString& Target, bool Recursive) {
  std::lock_guard<std::recursive_mutex> G(FLock);
  const auto It = FFolderIndex.find(Target);
  if (It == FFolderIndex.end()) return false;
  TNotifyRec& R = *It->second;
  // A folder compared alone does not stand for one that arrived with its
  // subfolders.
  if (Recursive && !R.needRecursive) return false;
  // Taken up by a run already, perhaps compared already: once more.
  R.CanBeDeleted = false;
  return true;
}

namespace {

UnicodeString NameKey(bool isRight, const UnicodeString& Name) {
  return (isRight ? u"R" : u"L") + Name;
}

} // namespace

void TCheckNetworkThread::UnindexFirst(size_t N) {
  for (size_t i = 0; i < N && i < FChanges.size(); ++i) {
    const TNotifyRec* R = FChanges[i].get();
    if (!R) continue;
    if (!FFolderIndex.empty()) {
      const auto It = FFolderIndex.find(R->OrigPath);
      if (It != FFolderIndex.end() && It->second == R) FFolderIndex.erase(It);
    }
    if (!FNameIndex.empty() && !R->IndexedAs.empty()) {
      const auto It = FNameIndex.find(R->IndexedAs);
      if (It != FNameIndex.end() && It->second == R) FNameIndex.erase(It);
    }
  }
}

bool TCheckNetworkThread::QueuedAlready(const UnicodeString& Name, uint32_t Action, bool isRight) {
  // A run in folder mode reads the whole queue.
  if (FolderMode && FUsedBy > 0) return false;
  // An entry a run took, or one a run renamed, stands for nothing new.
  auto Open = [&](const UnicodeString& N) -> const TNotifyRec* {
    const auto It = FNameIndex.find(NameKey(isRight, N));
    if (It == FNameIndex.end()) return nullptr;
    const TNotifyRec* R = It->second;
    return R && !R->Taken && R->FileName == N && R->isRight == isRight ? R : nullptr;
  };
  if (const TNotifyRec* R = Open(Name);
      R &&
      (R->Action == Action || (R->Action == TWatchEvent::Added && Action == TWatchEvent::Modified)))
    return true;
  // A file or folder made or written in a folder that arrived: the
  // folder's entry compares everything below it.
  if (Action != TWatchEvent::Added && Action != TWatchEvent::Modified) return false;
  for (size_t Cut = Name.find(u'\\'); Cut != UnicodeString::npos; Cut = Name.find(u'\\', Cut + 1)) {
    const TNotifyRec* R = Open(Name.substr(0, Cut));
    if (R && R->isFolder && R->needRecursive &&
        (R->Action == TWatchEvent::Added || R->Action == TWatchEvent::NewName))
      return true;
  }
  return false;
}

void TCheckNetworkThread::EnterUsedBy() {
  std::lock_guard<std::recursive_mutex> G(FLock);
  if (FTerminated || Finished) throw Exception(u"Monitor terminated");
  ++FUsedBy;
}

void TCheckNetworkThread::TakeFirst(int32_t N) {
  std::lock_guard<std::recursive_mutex> G(FLock);
  const size_t Count = std::min<size_t>(size_t(std::max(N, 0)), FChanges.size());
  for (size_t i = 0; i < Count; ++i)
    FChanges[i]->Taken = true;
  // The new name of a rename whose old name ends the batch goes with it.
  if (Count > 0 && Count < FChanges.size() && FChanges[Count]->Action == TWatchEvent::NewName)
    FChanges[Count]->Taken = true;
}

void TCheckNetworkThread::LeaveUsedBy() {
  std::lock_guard<std::recursive_mutex> G(FLock);
  // What the run left in the queue is read afresh by the next one.
  if (--FUsedBy == 0)
    for (const auto& C : FChanges)
      C->Taken = false;
}

int32_t TCheckNetworkThread::GetNumberOfChanges() {
  std::lock_guard<std::recursive_mutex> G(FLock);
  return Destroyed ? 0 : int32_t(FChanges.size());
}

TNotifyRec* TCheckNetworkThread::GetChangedItem(int32_t Index) {
  std::lock_guard<std::recursive_mutex> G(FLock);
  if (Destroyed) return nullptr;
  if (Index < 0 || size_t(Index) >= FChanges.size())
    throw Exception(u"Incorrect changed item index");
  return FChanges[size_t(Index)].get();
}

void TCheckNetworkThread::AddToQueue(const UnicodeString& AName, uint32_t AnAction, bool AnIsRight,
                                     TDateTime AWhen, TDateTime ATriggerWhen) {
  {
    std::lock_guard<std::recursive_mutex> G(FLock);
    if (Destroyed) return;
    auto R = std::make_unique<TNotifyRec>();
    R->Action = AnAction;
    R->FileName = AName;
    R->isRight = AnIsRight;
    R->when = AWhen;
    R->IndexedAs = NameKey(AnIsRight, AName);
    FNameIndex[R->IndexedAs] = R.get();
    FChanges.push_back(std::move(R));
  }
  if (ATriggerWhen < TriggerWhen.load()) TriggerWhen = ATriggerWhen;
}

void TCheckNetworkThread::DeleteChangesUpTo(int32_t ToIdx, bool RespectCanBeDeletedFlags) {
  std::lock_guard<std::recursive_mutex> G(FLock);
  if (Destroyed) return;
  const size_t N = std::min<size_t>(size_t(std::max(ToIdx, 0)), FChanges.size());
  std::deque<std::unique_ptr<TNotifyRec>> Kept;
  for (size_t i = 0; i < N; ++i)
    if (RespectCanBeDeletedFlags && !FChanges[i]->CanBeDeleted)
      Kept.push_back(std::move(FChanges[i]));
  UnindexFirst(N);
  FChanges.erase(FChanges.begin(), FChanges.begin() + long(N));
  for (auto It = Kept.rbegin(); It != Kept.rend(); ++It)
    FChanges.push_front(std::move(*It));
}

bool TCheckNetworkThread::DetailedChangesAvailable() {
  std::lock_guard<std::recursive_mutex> G(FLock);
  if (Destroyed) return true;
  for (const auto& C : FChanges)
    if (C->MustScanThisFolder) return false;
  return true;
}

int32_t TCheckNetworkThread::AddIgnoreAction(uint32_t Code, const UnicodeString& Path,
                                             bool AnIsRight) {
  if (Destroyed || FTerminated || FolderMode) return 0;
  if (!(AnIsRight ? MonitorChangesRight : MonitorChangesLeft)) return 0;
  UnicodeString Base = AnIsRight ? FParams.Path2 : FParams.Path1;
  while (Base.size() > 1 && Base.back() == u'/')
    Base.pop_back();
  if (Path.size() <= Base.size() + 1 || Path.compare(0, Base.size(), Base) != 0 ||
      Path[Base.size()] != u'/')
    return 0;
  TIgnore I;
  I.Action = Code;
  I.FileName = Path.substr(Base.size() + 1);
  for (char16_t& c : I.FileName)
    if (c == u'/') c = u'\\';
  I.isRight = AnIsRight;
  std::lock_guard<std::recursive_mutex> G(FLock);
  FIgnores.push_back(std::move(I));
  return int32_t(FIgnores.size());
}

void TCheckNetworkThread::SetValidThruForIgnoreAction(int32_t RecNum, TDateTime ValidThru) {
  if (RecNum < 1 || Destroyed || FTerminated) return;
  std::lock_guard<std::recursive_mutex> G(FLock);
  if (size_t(RecNum) <= FIgnores.size()) FIgnores[size_t(RecNum) - 1].ValidThru = ValidThru;
}

void TCheckNetworkThread::ClearIgnores() {
  std::lock_guard<std::recursive_mutex> G(FLock);
  FIgnores.clear();
}

// ---- the change list ----

bool TCheckNetworkThread::WriteRealTimeFile(const UnicodeString& Path, bool& NothingToDo,
                                            bool& NeedFullRun) {
  NothingToDo = NeedFullRun = false;
  if (NeedCompleteRunFlagForProfile.exchange(false)) {
    NeedFullRun = true;
    return true;
  }
  std::lock_guard<std::recursive_mutex> G(FLock);
  size_t N = FChanges.size();
  if (N == 0) {
    NothingToDo = true;
    return true;
  }
  // The old name of a rename whose new name has not arrived stays queued.
  if (FChanges[N - 1]->Action == 4) --N;
  std::string Out;
  for (size_t i = 0; i < N; ++i) {
    const TNotifyRec& C = *FChanges[i];
    const std::string Name = Native(C.FileName);
    char When[64];
    snprintf(When, sizeof When, "%.5f", C.when);
    Out += "A:" + std::to_string(C.Action) + "\r\n";
    Out += "B:" + std::to_string(Name.size()) + ":" + Name + "\r\n";
    Out += std::string("C:") + When + "\r\n";
    Out += std::string("D:") + (C.isRight ? 'Y' : 'N') + (C.GotFileDetails ? 'Y' : 'N') +
           (C.MustScanThisFolder ? 'Y' : 'N') + (C.isFolder ? 'Y' : 'N') +
           (C.needRecursive ? 'Y' : 'N') + "\r\n";
  }
  const std::string P = Native(Path);
  const int Fd = open(P.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (Fd < 0) return false;
  bool Ok = write(Fd, Out.data(), Out.size()) == ssize_t(Out.size());
  Ok = close(Fd) == 0 && Ok;
  if (!Ok) {
    unlink(P.c_str());
    return false;
  }
  UnindexFirst(N);
  FChanges.erase(FChanges.begin(), FChanges.begin() + long(N));
  return true;
}

bool TCheckNetworkThread::CreateDataFromRealTimeFile(const UnicodeString& Path) {
  std::ifstream In(Native(Path), std::ios::binary);
  if (!In) return false;
  const std::string T((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  std::vector<TNotifyRec> Read;
  size_t Pos = 0;
  // The length of the line end at At: CR LF as written, or LF; 0 for none.
  auto LineEnd = [&T](size_t At) -> size_t {
    if (T.compare(At, 2, "\r\n") == 0) return 2;
    return At < T.size() && T[At] == '\n' ? 1 : 0;
  };
  // One "X:" line up to its line end.
  auto Line = [&](char Tag, std::string& V) {
    if (T.compare(Pos, 2, std::string(1, Tag) + ":") != 0) return false;
    size_t End = T.find('\n', Pos);
    if (End == std::string::npos) return false;
    if (End > Pos && T[End - 1] == '\r') --End;
    V = T.substr(Pos + 2, End - Pos - 2);
    Pos = End + LineEnd(End);
    return true;
  };
  auto Number = [](const std::string& S, auto& V) {
    std::istringstream I(S);
    I.imbue(std::locale::classic());
    return (I >> V) && I.peek() == EOF;
  };
  while (Pos < T.size()) {
    TNotifyRec R;
    std::string A, C, D;
    if (!Line('A', A) || !Number(A, R.Action)) return false;
    // The name: its length in bytes, ":", the bytes, the line end.
    if (T.compare(Pos, 2, "B:") != 0) return false;
    const size_t Colon = T.find(':', Pos + 2);
    size_t Len = 0;
    if (Colon == std::string::npos || !Number(T.substr(Pos + 2, Colon - Pos - 2), Len) ||
        Colon + 1 + Len >= T.size() || LineEnd(Colon + 1 + Len) == 0)
      return false;
    R.FileName = FromNative(T.substr(Colon + 1, Len));
    Pos = Colon + 1 + Len + LineEnd(Colon + 1 + Len);
    if (!Line('C', C) || !Number(C, R.when)) return false;
    if (!Line('D', D) || D.size() != 5) return false;
    bool* Flags[] = {&R.isRight, &R.GotFileDetails, &R.MustScanThisFolder, &R.isFolder,
                     &R.needRecursive};
    for (size_t i = 0; i < 5; ++i) {
      if (D[i] != 'Y' && D[i] != 'N') return false;
      *Flags[i] = D[i] == 'Y';
    }
    Read.push_back(std::move(R));
  }
  // Renames and retries first, as they came (both names of a rename stay
  // together); then the other changes by name, those of one name in the
  // order they came.
  std::stable_partition(Read.begin(), Read.end(), [](const TNotifyRec& R) { return R.Action > 3; });
  const auto Rest =
      std::find_if(Read.begin(), Read.end(), [](const TNotifyRec& R) { return R.Action <= 3; });
  if (Read.end() - Rest >= 2) {
    std::vector<std::pair<UnicodeString, TNotifyRec*>> Keyed;
    for (auto It = Rest; It != Read.end(); ++It)
      Keyed.emplace_back(NormalizeUnicodeNFC(It->FileName), &*It);
    std::stable_sort(Keyed.begin(), Keyed.end(), [](const auto& A, const auto& B) {
      return CompareNamesSortOrderSimple(A.first, B.first) < 0;
    });
    std::vector<TNotifyRec> Sorted;
    for (auto& [Name, R] : Keyed)
      Sorted.push_back(std::move(*R));
    std::move(Sorted.begin(), Sorted.end(), Rest);
  }
  std::lock_guard<std::recursive_mutex> G(FLock);
  for (TNotifyRec& R : Read)
    FChanges.push_back(std::make_unique<TNotifyRec>(std::move(R)));
  return true;
}

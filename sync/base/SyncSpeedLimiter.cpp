/*
 * Works out how fast a copying job may go, from the profile's limit, a weekly schedule, a group
 * limit and a global limit, the last two shared among the jobs of several processes. EnterCopying
 * and LeaveCopying keep the local job counts; the server collects its clients' counts and tells
 * each client about everybody else's jobs. Changes mark entries in GroupChanged and arm a timer,
 * whose tick builds the messages under LimiterLock and sends them after releasing it. LinkLock and
 * TimerLock may be taken while LimiterLock is held, but LimiterLock must not be requested while
 * holding either. The per-group tables run parallel to GroupList, the per-client ones to
 * ClientPipes.
 */
#include "SyncSpeedLimiter.h"

#include <algorithm>

#include <cmath>
#include <cstring>

#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVAnsiStrings.h"
#include "QVGlobal.h"
#include "QVIniFiles.h"
#include "QVUtils.h"
#include "QVUtilsSettings.h"

namespace {

const AnsiString GroupSection = "GroupSpeedLimits";

UnicodeString Fig(double X) {
  return FloatToStrFixed(X, 0, 3);
}

// Line makes the text only when it is logged: the limiter is asked for
// every copied file.
template <class TLine> void LimitLog(const TSpeedLimitJob& Job, TLine&& Line) {
  if (Job.LogSpeedLimit && ThreadRunLogOpen()) ThreadLogLine(Line());
}

// Names of groups compare without regard to case (ASCII letters).
bool SameName(const UnicodeString& A, const UnicodeString& B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i) {
    char16_t X = A[i], Y = B[i];
    if (X >= u'a' && X <= u'z') X = char16_t(X - 32);
    if (Y >= u'a' && Y <= u'z') Y = char16_t(Y - 32);
    if (X != Y) return false;
  }
  return true;
}

// The profile's first word: leading blanks off, up to the first blank,
// ";", ",", "(", "[" or "{" after the first character.
UnicodeString FirstWord(const UnicodeString& Name) {
  size_t From = 0;
  while (From < Name.size() && Name[From] == u' ')
    ++From;
  const UnicodeString S = Name.substr(From);
  // The search starts at the second character, so a leading bracket belongs to the word: "  (A)
  // daily" gives "(A)". A name without a separator is returned whole.
  for (size_t i = 1; i < S.size(); ++i)
    if (UnicodeString(u" ;,([{").find(S[i]) != UnicodeString::npos) return S.substr(0, i);
  return S;
}

// Reading falls back to the write store when no read store is open; the result is null when
// neither is.
TQVCustomINIFile* SettingsStore() {
  return QVUseIniRead ? QVUseIniRead : QVUseIniWrite;
}

// Limits travel between processes as the bit pattern of a single. Comparing these bits avoids
// false differences: 0.1 as a double is not equal to 0.1 that has been through a single.
uint32_t SingleToBits(double X) {
  const float F = float(X);
  uint32_t B;
  std::memcpy(&B, &F, sizeof B);
  return B;
}

double BitsToSingle(uint32_t B) {
  float F;
  std::memcpy(&F, &B, sizeof F);
  return double(F);
}

std::string LimitFig(double X) {
  char T[32];
  snprintf(T, sizeof T, "%.2f", X);
  return T;
}

const char* LimitYN(bool B) {
  return B ? "Y" : "N";
}

} // namespace

// Inside the day's window the scheduled figure replaces Limit, even if it is higher; outside it
// Limit stands. In both cases 0 means unlimited and becomes NoSpeedLimit.
double AdvancedCurrentLimit(const TAdvancedSpeedLimit& A, double Limit, TDateTime When) {
  // DayOfWeek counts from Sunday = 1, so Monday gives (2 + 5) % 7 = 0 and Sunday (1 + 5) % 7 = 6.
  const int Day = (DayOfWeek(When) + 5) % 7; // Monday first
  // The fraction of the day, 0.75 for 18:00. Both ends of the window are included, and a window
  // that starts later than it ends matches no time.
  const float T = float(When - std::floor(When));
  if (T >= A.FromTimes[Day] && T <= A.ToTimes[Day]) {
    const float L = A.MBPerSec[Day];
    return L == 0 ? NoSpeedLimit : double(L);
  }
  return Limit == 0 ? NoSpeedLimit : double(float(Limit));
}

void TSpeedLimitJob::Accumulate(bool L2R, int64_t Delta) {
  std::lock_guard<std::mutex> L(AccumLock);
  (L2R ? L2RBytesNotSpeedLimitedAccum : R2LBytesNotSpeedLimitedAccum) += Delta;
}

// Reading and clearing happen under one lock, so bytes another thread adds meanwhile are either in
// this result or left for the next call.
int64_t TSpeedLimitJob::TakeAccumulated(bool L2R) {
  std::lock_guard<std::mutex> L(AccumLock);
  int64_t& A = L2R ? L2RBytesNotSpeedLimitedAccum : R2LBytesNotSpeedLimitedAccum;
  const int64_t R = A;
  A = 0;
  return R;
}

// Built on first use, which the language makes thread-safe, and destroyed at program exit, where
// the destructor stops the timer thread.
TSpeedLimiter& SpeedLimiter() {
  static TSpeedLimiter L;
  return L;
}

// Narrows the limit step by step: profile, schedule, group share, global share, then division
// among the job's threads. With a profile limit of 10, a global limit of 12 and 3 jobs, the share
// is 4; two copying threads get 2 each, unless the minimum is higher.
double TSpeedLimiter::GetMySpeedLimit(TSpeedLimitJob& Job, bool ProfileSpecificEnabled) {
  // Clamped here, not stored: every copier of the run reads the job at once.
  double Limit = ProfileSpecificEnabled ? std::clamp(Job.SpeedLimit, MinSpeedLimit, NoSpeedLimit)
                                        : NoSpeedLimit;
  LimitLog(Job, [&] {
    return UnicodeString(u": GetMySpeedLimit, ProfileSpecificEnabled=" +
                         UnicodeString(ProfileSpecificEnabled ? u"TRUE" : u"FALSE") +
                         u", SpeedLimit=" + Fig(Job.SpeedLimit));
  });
  // The schedule applies even when ProfileSpecificEnabled is false.
  if (Job.AdvSpeedLimit.Active) {
    Limit = AdvancedCurrentLimit(Job.AdvSpeedLimit, Limit, Now());
    LimitLog(Job, [&] { return UnicodeString(u": Using Advanced Speed Limit " + Fig(Limit)); });
  }
  // After Done the job tables are emptied, so only the profile and schedule limits count, without
  // division among threads.
  if (FFinalized) {
    if (ThreadRunLogOpen()) ThreadLogLine(u"GetMySpeedLimit Warning: Speed Limiter not active.");
    return Limit;
  }
  std::lock_guard<std::recursive_mutex> L(LimiterLock);
  if (ProgramSettings.UseGlobalSpeedLimiter) {
    bool Ignore = Job.IgnoreGlobalLimits;
    const int32_t G = Job.SpeedLimiterGroupID;
    // The ID is -1 for a profile without a group, and it may lie beyond the list once the tables
    // have been cleared.
    if (!Ignore && G >= 0 && G < int32_t(GroupList.size())) {
      double GL = GroupList[size_t(G)].Limit;
      // A group limit of -1 exempts its jobs from the global limit as well. A limit of 0 sets no
      // group limit but leaves the global one in force.
      if (GL == -1) {
        Ignore = true;
      } else if (GL > 0) {
        const int32_t N = GroupJobCountLocked(G);
        // N covers the jobs of all known processes: a group limit of 9 with 3 jobs leaves 3 for
        // each.
        if (N > 1) GL /= N;
        Limit = std::min(Limit, GL);
      }
    }
    if (ProgramSettings.UseGlobalSpeedLimit && !Ignore && ProgramSettings.GlobalSpeedLimit > 0) {
      LimitLog(Job, [&] { return UnicodeString(u": Calculating Global Limit"); });
      const int32_t T = TotalJobCountLocked();
      const double Share =
          T > 1 ? ProgramSettings.GlobalSpeedLimit / T : ProgramSettings.GlobalSpeedLimit;
      Limit = std::min(Limit, Share);
    }
  }
  const int32_t Threads = Job.ActiveCopyingThreadCount;
  // NoSpeedLimit stands for "unlimited"; dividing it would turn it into an ordinary limit.
  if (Threads > 0 && Limit < NoSpeedLimit) {
    Limit /= Threads;
    LimitLog(Job, [&] {
      return UnicodeString(u": Divided by " + IntToStr(Threads) + u" Threads = " + Fig(Limit));
    });
  }
  // Sharing and dividing can fall below the floor, so it is applied last and takes precedence over
  // an even share.
  if (Limit > 0 && Limit < MinSpeedLimit) {
    Limit = MinSpeedLimit;
    LimitLog(Job, [&] { return UnicodeString(u": Using Minimum = " + Fig(Limit)); });
  }
  // Called for every copied file, so the result is logged only when it differs from the last one
  // logged.
  if (Limit != Job.LastLoggedLimit) {
    LimitLog(Job, [&] {
      return UnicodeString(u"GetMySpeedLimit =" + Fig(Limit) + u" Active Threads: " +
                           IntToStr(Threads));
    });
    Job.LastLoggedLimit = Limit;
  }
  return Limit;
}

// Has to be paired with LeaveCopying, which TCopyingJobGuard takes care of.
void TSpeedLimiter::EnterCopying(TSpeedLimitJob& Job, const UnicodeString& Name) {
  if (FFinalized) return;
  LimitLog(Job, [&] { return UnicodeString(u": EnterCopying " + Name); });
  std::lock_guard<std::recursive_mutex> L(LimiterLock);
  // The thread count goes up before anything else is tested, because GetMySpeedLimit divides by it
  // even without the global limiter. Only a job's first thread adds the job to the shared counts.
  if (++Job.ActiveCopyingThreadCount != 1 || !ProgramSettings.UseGlobalSpeedLimiter) return;
  ++LocalJobCount;
  // Groups may have been added since the last count; the range test below relies on the table
  // having its full length.
  EnsureArraySizes();
  const int32_t G = Job.SpeedLimiterGroupID;
  if (G >= 0 && G < int32_t(LocalGroupJobCount.size())) {
    ++LocalGroupJobCount[size_t(G)];
    GroupChanged[size_t(G)] = 1;
  }
  // Armed for a job without a group too, since the total job count has changed for the other
  // processes.
  ArmTimer();
}

void TSpeedLimiter::LeaveCopying(TSpeedLimitJob& Job, const UnicodeString& Name) {
  if (FFinalized) return;
  LimitLog(Job, [&] { return UnicodeString(u": LeaveCopying " + Name); });
  std::lock_guard<std::recursive_mutex> L(LimiterLock);
  // Only the job's last thread takes it off the shared counts.
  if (--Job.ActiveCopyingThreadCount != 0 || !ProgramSettings.UseGlobalSpeedLimiter) return;
  --LocalJobCount;
  // The group is read afresh from the job, so it must not change between EnterCopying and
  // LeaveCopying, or the wrong group is decremented.
  const int32_t G = Job.SpeedLimiterGroupID;
  if (G >= 0 && G < int32_t(LocalGroupJobCount.size())) {
    --LocalGroupJobCount[size_t(G)];
    GroupChanged[size_t(G)] = 1;
  }
  ArmTimer();
}

// Returns the index in GroupList or -1. The caller holds LimiterLock.
int32_t TSpeedLimiter::FindGroup(const UnicodeString& Name) const {
  for (size_t i = 0; i < GroupList.size(); ++i)
    if (SameName(GroupList[i].Name, Name)) return int32_t(i);
  return -1;
}

// Brings the tables to the length of GroupList and ClientPipes after either has grown. Existing
// counts keep their places, because groups are only appended, and new entries start at 0. The
// caller holds LimiterLock.
void TSpeedLimiter::EnsureArraySizes() {
  const size_t N = GroupList.size();
  LocalGroupJobCount.resize(N, 0);
  GroupChanged.resize(N, 0);
  OtherGroupJobCount.resize(N, 0);
  ClientJobCount.resize(ClientPipes.size(), 0);
  ClientGroupJobCount.resize(ClientPipes.size());
  for (std::vector<int32_t>& C : ClientGroupJobCount)
    C.resize(N, 0);
}

// The ID is an index into GroupList and stays valid until the tables are cleared. A profile whose
// first word names no known group gets -1.
int32_t TSpeedLimiter::GetGroupID(const UnicodeString& ProfileName) {
  if (FFinalized || !ProgramSettings.UseGlobalSpeedLimiter) return -1;
  std::lock_guard<std::recursive_mutex> L(LimiterLock);
  return FindGroup(FirstWord(ProfileName));
}

void TSpeedLimiter::SetGroupLimit(const UnicodeString& Name, double Limit, bool Announce) {
  if (FFinalized || !ProgramSettings.UseGlobalSpeedLimiter) return;
  std::lock_guard<std::recursive_mutex> L(LimiterLock);
  int32_t G = FindGroup(Name);
  if (G < 0) {
    GroupList.push_back({Name, Limit});
    // Equal bits alone would hide a change smaller than a single can express, so the doubles are
    // compared too. An unchanged limit is not announced.
    G = int32_t(GroupList.size() - 1);
  } else if (SingleToBits(GroupList[size_t(G)].Limit) == SingleToBits(Limit) &&
             GroupList[size_t(G)].Limit == Limit) {
    return;
  } else {
    GroupList[size_t(G)].Limit = Limit;
  }
  EnsureArraySizes();
  if (Announce) {
    MarkGroupChanged(G);
    ArmTimer();
  }
}

void TSpeedLimiter::LoadGroupSpeedLimits() {
  if (FFinalized || !ProgramSettings.UseGlobalSpeedLimiter) return;
  TQVCustomINIFile* Store = SettingsStore();
  if (!Store) return;
  std::lock_guard<std::recursive_mutex> L(LimiterLock);
  // Limits are zeroed but the groups stay, because jobs hold indices into the list. A group
  // missing from the settings thus ends up without a limit.
  for (TGroup& G : GroupList)
    G.Limit = 0;
  TAnsiStringList Lines;
  Store->ReadSectionValues(GroupSection, &Lines);
  for (int i = 0; i < Lines.Count(); ++i) {
    const UnicodeString Line = UTF8Decode(Lines[i]);
    const size_t Eq = Line.find(u'=');
    if (Eq == UnicodeString::npos) continue;
    const double Limit = StrToFloatAnySepDef(Line.substr(Eq + 1), 0);
    // Only positive limits and the exemption -1 are taken over; lines with 0 or another negative
    // value are skipped.
    if (Limit > 0 || Limit == -1) SetGroupLimit(Line.substr(0, Eq), Limit);
  }
  EnsureArraySizes();
  // The clients hear of the limits at the next tick.
  if (IsBandwidthServer) {
    // Every group is marked, including those whose limit has just dropped to 0, so that clients
    // forget the old figure.
    for (char& C : GroupChanged)
      C = 1;
    ArmTimer();
  }
}

void TSpeedLimiter::SaveGroupSpeedLimits() {
  if (!ProgramSettings.UseGlobalSpeedLimiter) return;
  TQVCustomINIFile* Store = QVUseIniWrite;
  if (!Store) return;
  try {
    std::lock_guard<std::recursive_mutex> L(LimiterLock);
    // Erased first, or groups no longer in the list would survive in the settings.
    Store->EraseSection(GroupSection);
    for (const TGroup& G : GroupList) {
      char Text[64];
      // Drops trailing zeros, so 2.5 is stored as 2.5 and the exemption as -1.
      snprintf(Text, sizeof Text, "%.15g", G.Limit);
      Store->WriteString(GroupSection, UTF8Encode(G.Name), Text);
    }
  } catch (const std::exception&) {
    // Saving the settings goes on without the group limits.
  }
}

// The same sum serves both roles: a server keeps OtherGroupJobCount at 0 and has client tables, a
// client has no client tables and gets the other processes' jobs in OtherGroupJobCount. The caller
// holds LimiterLock.
int32_t TSpeedLimiter::GroupJobCountLocked(int32_t Group) const {
  if (Group < 0) return 0;
  const size_t G = size_t(Group);
  // A table shorter than the group list counts as 0 for the groups it lacks.
  auto At = [G](const std::vector<int32_t>& V) { return G < V.size() ? V[G] : 0; };
  int32_t N = At(LocalGroupJobCount) + At(OtherGroupJobCount);
  for (const std::vector<int32_t>& C : ClientGroupJobCount)
    N += At(C);
  return N;
}

int32_t TSpeedLimiter::TotalJobCountLocked() const {
  int32_t N = LocalJobCount + OtherJobCount;
  for (const int32_t C : ClientJobCount)
    N += C;
  return N;
}

int32_t TSpeedLimiter::TotalJobCount() {
  std::lock_guard<std::recursive_mutex> L(LimiterLock);
  return TotalJobCountLocked();
}

int32_t TSpeedLimiter::GroupJobCount(int32_t Group) {
  std::lock_guard<std::recursive_mutex> L(LimiterLock);
  return GroupJobCountLocked(Group);
}

int32_t TSpeedLimiter::GroupCount() {
  std::lock_guard<std::recursive_mutex> L(LimiterLock);
  return int32_t(GroupList.size());
}

void TSpeedLimiter::Init() {
  {
    std::lock_guard<std::recursive_mutex> L(LimiterLock);
    // Has to be cleared before loading, because LoadGroupSpeedLimits returns at once while the
    // flag is set.
    FFinalized = false;
  }
  LoadGroupSpeedLimits();
}

void TSpeedLimiter::Done() {
  std::lock_guard<std::recursive_mutex> L(LimiterLock);
  // From now on nothing arms the timer; a tick under way finds the flag.
  FFinalized = true;
  // The communicator keeps its role and its clients when the scheduler
  // ends; a scheduler started again in this process goes on with them.
  const bool Server = IsBandwidthServer;
  const int32_t Role = LimiterRole;
  std::vector<uint64_t> Pipes = std::move(ClientPipes);
  ClearTables();
  IsBandwidthServer = Server;
  LimiterRole = Role;
  ClientPipes = std::move(Pipes);
  // The kept clients need count entries again; these start at 0 until the clients report.
  EnsureArraySizes();
}

void TSpeedLimiter::Reset() {
  // Must come before LimiterLock is taken: StopTimer joins the thread, and a tick under way may be
  // waiting for that lock.
  StopTimer();
  std::lock_guard<std::recursive_mutex> L(LimiterLock);
  FFinalized = false;
  ClearTables();
}

void TSpeedLimiter::ClearTables() {
  GroupList.clear();
  LocalGroupJobCount.clear();
  GroupChanged.clear();
  LocalJobCount = 0;
  IsBandwidthServer = false;
  LimiterRole = 0;
  OtherJobCount = 0;
  OtherGroupJobCount.clear();
  ClientPipes.clear();
  ClientJobCount.clear();
  ClientGroupJobCount.clear();
}

TSpeedLimiter::~TSpeedLimiter() {
  // Destroying a std::thread that is still joinable would terminate the program.
  StopTimer();
}

// ---- between processes ----

void TSpeedLimiter::SetTransport(TSpeedLimitTransport* T) {
  std::lock_guard<std::mutex> L(LinkLock);
  Transport = T;
}

// Deliver sends under LinkLock, so when this returns no send through T is still under way and T
// can be destroyed.
void TSpeedLimiter::ClearTransport(TSpeedLimitTransport* T) {
  std::lock_guard<std::mutex> L(LinkLock);
  // A transport set in the meantime by somebody else stays in place.
  if (Transport == T) Transport = nullptr;
}

void TSpeedLimiter::LinkLog(const std::string& Line) {
  std::lock_guard<std::mutex> L(LinkLock);
  if (Transport) Transport->Log(Line);
}

// Called without LimiterLock, so a slow Send does not hold up copiers asking for their limit.
// Messages are dropped while no transport is set.
void TSpeedLimiter::Deliver(const std::vector<TOutgoing>& Out) {
  if (Out.empty()) return;
  std::lock_guard<std::mutex> L(LinkLock);
  if (!Transport) return;
  for (const TOutgoing& O : Out)
    Transport->Send(O.S, O.Pipe);
}

int32_t TSpeedLimiter::Role() {
  std::lock_guard<std::recursive_mutex> L(LimiterLock);
  return LimiterRole;
}

int32_t TSpeedLimiter::ClientCount() {
  std::lock_guard<std::recursive_mutex> L(LimiterLock);
  return int32_t(ClientPipes.size());
}

void TSpeedLimiter::MakeServer() {
  LinkLog(" MakeServer");
  std::lock_guard<std::recursive_mutex> L(LimiterLock);
  IsBandwidthServer = true;
  // A server learns foreign jobs from its clients one by one; counts left over from its time as a
  // client would be added twice.
  OtherJobCount = 0;
  std::fill(OtherGroupJobCount.begin(), OtherGroupJobCount.end(), 0);
  // LimiterRole is 2 for a server, 1 for a client and 0 before either is chosen; it also goes out
  // as the Flags of each message.
  LimiterRole = 2;
}

void TSpeedLimiter::MakeClient() {
  LinkLog(" MakeClient");
  std::lock_guard<std::recursive_mutex> L(LimiterLock);
  IsBandwidthServer = false;
  // The three client tables share their indices and are emptied together.
  ClientPipes.clear();
  ClientJobCount.clear();
  ClientGroupJobCount.clear();
  LimiterRole = 1;
}

// Returns the pipe's index in the client tables, or -1 if it is unknown and Add is false.
// RemoveClient shifts later slots down, so an index is good only while LimiterLock is held.
int32_t TSpeedLimiter::ClientSlot(uint64_t Pipe, bool Add) {
  const auto It = std::find(ClientPipes.begin(), ClientPipes.end(), Pipe);
  if (It != ClientPipes.end()) return int32_t(It - ClientPipes.begin());
  if (!Add) return -1;
  ClientPipes.push_back(Pipe);
  EnsureArraySizes();
  return int32_t(ClientPipes.size() - 1);
}

// With Group = -1 the message carries only totals and the global limit; the receiver sees the
// empty group name and skips the group part.
TSpeedLimitStatus TSpeedLimiter::StatusOf(int32_t Group, int32_t GroupJobs, int32_t Jobs) const {
  TSpeedLimitStatus S;
  if (Group >= 0) {
    S.GroupUTF8 = UTF8Encode(GroupList[size_t(Group)].Name);
    S.GroupLimitBits = SingleToBits(GroupList[size_t(Group)].Limit);
    S.GroupJobCount = GroupJobs;
  }
  S.FromServer = IsBandwidthServer;
  S.JobCount = Jobs;
  S.GlobalLimitEnabled = ProgramSettings.UseGlobalSpeedLimit;
  S.GlobalLimit = ProgramSettings.GlobalSpeedLimit;
  S.Flags = LimiterRole;
  return S;
}

void TSpeedLimiter::MarkGroupChanged(int32_t Group) {
  if (Group >= 0 && size_t(Group) < GroupChanged.size()) GroupChanged[size_t(Group)] = 1;
}

void TSpeedLimiter::SendGroupInfoToClient(size_t Slot, bool ChangedOnly,
                                          std::vector<TOutgoing>& Out) {
  const int64_t Pipe = int64_t(ClientPipes[Slot]);
  // The client adds its own jobs itself, so they are taken out here: with 5 jobs in total, 2 of
  // them the client's, it is told 3.
  const int32_t Others = TotalJobCountLocked() - ClientJobCount[Slot];
  bool Sent = false;
  for (size_t G = 0; G < GroupList.size(); ++G) {
    if (ChangedOnly && !GroupChanged[G]) continue;
    const std::vector<int32_t>& Own = ClientGroupJobCount[Slot];
    const int32_t OthersInGroup = GroupJobCountLocked(int32_t(G)) - (G < Own.size() ? Own[G] : 0);
    LinkLog(" sending info on group " + UTF8Encode(GroupList[G].Name) + " to client #" +
            std::to_string(Slot) + ", Other Group Job Count=" + std::to_string(OthersInGroup) +
            ", other total job count=" + std::to_string(Others) +
            ", group limit=" + LimitFig(GroupList[G].Limit));
    Out.push_back({StatusOf(int32_t(G), OthersInGroup, Others), Pipe});
    Sent = true;
  }
  // One message goes out even without group news, since the total job count may have changed.
  if (!Sent) Out.push_back({StatusOf(-1, 0, Others), Pipe});
}

void TSpeedLimiter::NewClient(uint64_t Pipe) {
  if (FFinalized || !ProgramSettings.UseGlobalSpeedLimiter) return;
  std::vector<TOutgoing> Out;
  {
    std::lock_guard<std::recursive_mutex> L(LimiterLock);
    const int32_t Slot = ClientSlot(Pipe, true);
    LinkLog(" New Client with pipe " + std::to_string(Pipe) + " -> #" + std::to_string(Slot));
    // A new client knows nothing yet, so it gets all groups, not just the marked ones.
    SendGroupInfoToClient(size_t(Slot), false, Out);
  }
  Deliver(Out);
}

void TSpeedLimiter::RemoveClient(uint64_t Pipe) {
  if (FFinalized || !ProgramSettings.UseGlobalSpeedLimiter) return;
  std::lock_guard<std::recursive_mutex> L(LimiterLock);
  const int32_t Slot = ClientSlot(Pipe, false);
  if (Slot < 0) return;
  // All three tables lose the same index, or the remaining clients would be paired with foreign
  // counts.
  ClientPipes.erase(ClientPipes.begin() + Slot);
  ClientJobCount.erase(ClientJobCount.begin() + Slot);
  ClientGroupJobCount.erase(ClientGroupJobCount.begin() + Slot);
  LinkLog(" Remove Client with pipe " + std::to_string(Pipe) + " -> #" + std::to_string(Slot));
  // The other clients would keep counting the jobs of a process that is
  // gone until something else changed: tell them now.
  std::fill(GroupChanged.begin(), GroupChanged.end(), 1);
  ArmTimer();
}

void TSpeedLimiter::ServerLost() {
  if (FFinalized) return;
  std::lock_guard<std::recursive_mutex> L(LimiterLock);
  if (IsBandwidthServer) return;
  // Nobody vouches for those counts any more; a new server sends fresh
  // ones when this process connects again.
  OtherJobCount = 0;
  std::fill(OtherGroupJobCount.begin(), OtherGroupJobCount.end(), 0);
}

void TSpeedLimiter::StatusMessageReceived(uint64_t Pipe, const TSpeedLimitStatus& S) {
  if (FFinalized || !ProgramSettings.UseGlobalSpeedLimiter) return;
  std::lock_guard<std::recursive_mutex> L(LimiterLock);
  const bool FromServer = S.FromServer;
  LinkLog(" got status message about group " + S.GroupUTF8 + " from pipe " + std::to_string(Pipe) +
          ", isServer=" + LimitYN(IsBandwidthServer) + ", fromServer=" + LimitYN(FromServer) +
          ", global speed lim=" + LimitFig(S.GlobalLimit));
  // Only the other role's word counts: clients ignore each other, and the
  // server takes no limits from clients.
  if (IsBandwidthServer == FromServer) return;
  bool Changed = false;
  // A server's role value 2 passes this test (2 & 6 = 2), a client's 1 does not (1 & 6 = 0), so
  // the global limit travels from server to client.
  if (S.Flags & 6) {
    const bool Enabled = S.GlobalLimitEnabled;
    if (bool(ProgramSettings.UseGlobalSpeedLimit) != Enabled) {
      ProgramSettings.UseGlobalSpeedLimit = Enabled;
      Changed = true;
    }
    const double Current = ProgramSettings.GlobalSpeedLimit;
    // A limit of 0 or less is not taken over, and the current one stays.
    if (S.GlobalLimit > 0 && S.GlobalLimit != Current) {
      ProgramSettings.GlobalSpeedLimit = S.GlobalLimit;
      Changed = true;
    }
  }
  int32_t Slot = -1;
  if (IsBandwidthServer) {
    // A message from an unknown pipe registers it as a client.
    Slot = ClientSlot(Pipe, true);
    LinkLog(" message is from client #" + std::to_string(Slot));
    if (ClientJobCount[size_t(Slot)] != S.JobCount) {
      ClientJobCount[size_t(Slot)] = S.JobCount;
      Changed = true;
    }
  } else if (OtherJobCount != S.JobCount) {
    OtherJobCount = S.JobCount;
    Changed = true;
  }
  if (!S.GroupUTF8.empty()) {
    const UnicodeString Name = UTF8DecodeLenient(S.GroupUTF8);
    int32_t G = FindGroup(Name);
    if (G < 0) {
      // Starts without a limit; on a client the message's own limit is filled in below.
      GroupList.push_back({Name, 0});
      G = int32_t(GroupList.size() - 1);
    }
    EnsureArraySizes();
    bool GroupNews = false;
    // The references here and below are taken after the list and tables have grown, because
    // growing can move their elements.
    TGroup& Group = GroupList[size_t(G)];
    if (!IsBandwidthServer) {
      const double Limit = BitsToSingle(S.GroupLimitBits);
      if (SingleToBits(Group.Limit) != S.GroupLimitBits) {
        Group.Limit = Limit;
        GroupNews = true;
      }
    }
    const int32_t N = int32_t(std::trunc(S.GroupJobCount));
    int32_t& Count = IsBandwidthServer ? ClientGroupJobCount[size_t(Slot)][size_t(G)]
                                       : OtherGroupJobCount[size_t(G)];
    if (Count != N) {
      Count = N;
      GroupNews = true;
    }
    LinkLog(" Group Job Count=" + std::to_string(N) + ", total job count=" +
            std::to_string(S.JobCount) + ", group limit=" + LimitFig(Group.Limit) +
            ", name=" + S.GroupUTF8 + ", changed=" + LimitYN(GroupNews));
    // Only a server passes the news on; a client that marked the group would echo the server's
    // figures back to it.
    if (GroupNews && IsBandwidthServer) MarkGroupChanged(G);
    Changed = Changed || GroupNews;
  }
  // The other clients hear of it at the next tick.
  if (Changed && IsBandwidthServer) ArmTimer();
}

void TSpeedLimiter::ResendAllToServer() {
  if (FFinalized || !ProgramSettings.UseGlobalSpeedLimiter) return;
  std::lock_guard<std::recursive_mutex> L(LimiterLock);
  if (IsBandwidthServer) return;
  // Marks all groups so that the next tick reports every local count, whether or not it has
  // changed.
  std::fill(GroupChanged.begin(), GroupChanged.end(), 1);
  ArmTimer();
}

void TSpeedLimiter::TimerTick() {
  if (FFinalized || !ProgramSettings.UseGlobalSpeedLimiter) return;
  bool CommServer;
  {
    // LinkLock is released before LimiterLock is taken below. Other methods log through LinkLock
    // while holding LimiterLock, so nesting them the other way round here could deadlock.
    std::lock_guard<std::mutex> L(LinkLock);
    if (!Transport) return;
    CommServer = Transport->IsServer();
  }
  std::vector<TOutgoing> Out;
  {
    std::lock_guard<std::recursive_mutex> L(LimiterLock);
    // Returns before the marks are cleared, so the pending changes go out with a later tick once
    // both sides agree on the role.
    if (IsBandwidthServer != CommServer) {
      if (ThreadRunLogOpen())
        ThreadLogLine(u"Could not communicate with bandwidth server or client: isServer=" +
                      UnicodeString(IsBandwidthServer ? u"TRUE" : u"FALSE") +
                      u", dmMultiCom.IsServer=" + UnicodeString(CommServer ? u"TRUE" : u"FALSE"));
      return;
    }
    if (IsBandwidthServer) {
      for (size_t Slot = 0; Slot < ClientPipes.size(); ++Slot)
        SendGroupInfoToClient(Slot, true, Out);
    } else {
      for (size_t G = 0; G < GroupList.size(); ++G) {
        if (!GroupChanged[G]) continue;
        LinkLog(" sending info on group " + UTF8Encode(GroupList[G].Name) +
                " to server, Our Group Job Count=" + std::to_string(LocalGroupJobCount[G]) +
                ", our total job count=" + std::to_string(LocalJobCount) +
                ", group limit=" + LimitFig(GroupList[G].Limit));
        // Unlike a server, a client reports its own jobs, not everybody else's.
        Out.push_back({StatusOf(int32_t(G), LocalGroupJobCount[G], LocalJobCount), -1});
      }
      // Without group news the server still gets the total job count.
      if (Out.empty()) Out.push_back({StatusOf(-1, 0, LocalJobCount), -1});
    }
    // Cleared only after all clients have been served, since they share one set of marks.
    std::fill(GroupChanged.begin(), GroupChanged.end(), 0);
  }
  Deliver(Out);
}

void TSpeedLimiter::ArmTimer() {
  if (FFinalized) return;
  std::lock_guard<std::mutex> L(TimerLock);
  // An armed timer is not pushed back, so changes are bundled: one at 0 ms and another at 300 ms
  // both go out at 500 ms.
  if (TimerQuit || TimerArmed) return;
  TimerArmed = true;
  TimerDue = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  // The thread starts with the first change and then stays. TimerArmed and TimerDue are set
  // beforehand, so its first wait finds them.
  if (!TimerThread.joinable())
    TimerThread = std::thread([this] { TimerLoop(); });
  else
    TimerWake.notify_all();
}

// Waits for a tick under way to end. The caller must not hold LimiterLock, which that tick may
// need, nor run on the timer thread itself.
void TSpeedLimiter::StopTimer() {
  std::thread T;
  {
    std::lock_guard<std::mutex> L(TimerLock);
    TimerQuit = true;
    TimerArmed = false;
    T = std::move(TimerThread);
  }
  TimerWake.notify_all();
  // Joined outside TimerLock, because the loop needs that lock to see TimerQuit.
  if (T.joinable()) T.join();
  std::lock_guard<std::mutex> L(TimerLock);
  // Lets ArmTimer start a new thread later, as after Reset.
  TimerQuit = false;
}

void TSpeedLimiter::TimerLoop() {
  std::unique_lock<std::mutex> L(TimerLock);
  for (;;) {
    TimerWake.wait(L, [this] { return TimerQuit || TimerArmed; });
    if (TimerQuit) return;
    // False means that the due time came without a request to quit.
    if (!TimerWake.wait_until(L, TimerDue, [this] { return TimerQuit; })) {
      // Cleared before the tick, so a change made while it runs arms the timer again instead of
      // being lost.
      TimerArmed = false;
      // ArmTimer takes TimerLock with LimiterLock held, and the tick takes LimiterLock; keeping
      // TimerLock here could deadlock.
      L.unlock();
      try {
        TimerTick();
      } catch (const std::exception&) {
        // The tick keeps the limiter's state; the next change sends again.
      }
      L.lock();
    }
  }
}

// Counts the current thread as copying for the guard's lifetime. A null job is not counted; any
// other has to outlive the guard, which keeps only the pointer.
TCopyingJobGuard::TCopyingJobGuard(TSpeedLimitJob* AJob, const UnicodeString& AName)
    : Job(AJob), Name(AName) {
  if (Job) SpeedLimiter().EnterCopying(*Job, Name);
}

TCopyingJobGuard::~TCopyingJobGuard() {
  // Runs on an exception as well, so a failed copy does not leave the job counted and the others'
  // shares too small.
  if (Job) SpeedLimiter().LeaveCopying(*Job, Name);
}

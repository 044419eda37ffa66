#include "SyncSpeedLimiter.h"

#include <algorithm>

#include <cmath>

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

void LimitLog(const TSpeedLimitJob& Job, const UnicodeString& Line) {
  if (Job.LogSpeedLimit && ThreadRunLogOpen()) ThreadLogLine(Line);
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
  for (size_t i = 1; i < S.size(); ++i)
    if (UnicodeString(u" ;,([{").find(S[i]) != UnicodeString::npos) return S.substr(0, i);
  return S;
}

TQVCustomINIFile* SettingsStore() {
  return QVUseIniRead ? QVUseIniRead : QVUseIniWrite;
}

} // namespace

double AdvancedCurrentLimit(const TAdvancedSpeedLimit& A, double Limit, TDateTime When) {
  const int Day = (DayOfWeek(When) + 5) % 7; // Monday first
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

int64_t TSpeedLimitJob::TakeAccumulated(bool L2R) {
  std::lock_guard<std::mutex> L(AccumLock);
  int64_t& A = L2R ? L2RBytesNotSpeedLimitedAccum : R2LBytesNotSpeedLimitedAccum;
  const int64_t R = A;
  A = 0;
  return R;
}

TSpeedLimiter& SpeedLimiter() {
  static TSpeedLimiter L;
  return L;
}

double TSpeedLimiter::GetMySpeedLimit(TSpeedLimitJob& Job, bool ProfileSpecificEnabled) {
  // Clamped here, not stored: every copier of the run reads the job at once.
  double Limit = ProfileSpecificEnabled ? std::clamp(Job.SpeedLimit, MinSpeedLimit, NoSpeedLimit)
                                        : NoSpeedLimit;
  LimitLog(Job, u": GetMySpeedLimit, ProfileSpecificEnabled=" +
                    UnicodeString(ProfileSpecificEnabled ? u"TRUE" : u"FALSE") + u", SpeedLimit=" +
                    Fig(Job.SpeedLimit));
  if (Job.AdvSpeedLimit.Active) {
    Limit = AdvancedCurrentLimit(Job.AdvSpeedLimit, Limit, Now());
    LimitLog(Job, u": Using Advanced Speed Limit " + Fig(Limit));
  }
  if (FFinalized) {
    if (ThreadRunLogOpen()) ThreadLogLine(u"GetMySpeedLimit Warning: Speed Limiter not active.");
    return Limit;
  }
  std::lock_guard<std::recursive_mutex> L(LimiterLock);
  if (ProgramSettings.UseGlobalSpeedLimiter) {
    bool Ignore = Job.IgnoreGlobalLimits;
    const int32_t G = Job.SpeedLimiterGroupID;
    if (!Ignore && G >= 0 && G < int32_t(GroupList.size())) {
      double GL = GroupList[size_t(G)].Limit;
      if (GL == -1) {
        Ignore = true;
      } else if (GL > 0) {
        const int32_t N = GroupJobCountLocked(G);
        if (N > 1) GL /= N;
        Limit = std::min(Limit, GL);
      }
    }
    if (ProgramSettings.UseGlobalSpeedLimit && !Ignore && ProgramSettings.GlobalSpeedLimit > 0) {
      LimitLog(Job, u": Calculating Global Limit");
      const int32_t T = LocalJobCount;
      const double Share =
          T > 1 ? ProgramSettings.GlobalSpeedLimit / T : ProgramSettings.GlobalSpeedLimit;
      Limit = std::min(Limit, Share);
    }
  }
  const int32_t Threads = Job.ActiveCopyingThreadCount;
  if (Threads > 0 && Limit < NoSpeedLimit) {
    Limit /= Threads;
    LimitLog(Job, u": Divided by " + IntToStr(Threads) + u" Threads = " + Fig(Limit));
  }
  if (Limit > 0 && Limit < MinSpeedLimit) {
    Limit = MinSpeedLimit;
    LimitLog(Job, u": Using Minimum = " + Fig(Limit));
  }
  if (Limit != Job.LastLoggedLimit) {
    LimitLog(Job, u"GetMySpeedLimit =" + Fig(Limit) + u" Active Threads: " + IntToStr(Threads));
    Job.LastLoggedLimit = Limit;
  }
  return Limit;
}

void TSpeedLimiter::EnterCopying(TSpeedLimitJob& Job, const UnicodeString& Name) {
  if (FFinalized) return;
  LimitLog(Job, u": EnterCopying " + Name);
  std::lock_guard<std::recursive_mutex> L(LimiterLock);
  if (++Job.ActiveCopyingThreadCount != 1 || !ProgramSettings.UseGlobalSpeedLimiter) return;
  ++LocalJobCount;
  EnsureArraySizes();
  const int32_t G = Job.SpeedLimiterGroupID;
  if (G >= 0 && G < int32_t(LocalGroupJobCount.size())) ++LocalGroupJobCount[size_t(G)];
}

void TSpeedLimiter::LeaveCopying(TSpeedLimitJob& Job, const UnicodeString& Name) {
  if (FFinalized) return;
  LimitLog(Job, u": LeaveCopying " + Name);
  std::lock_guard<std::recursive_mutex> L(LimiterLock);
  if (--Job.ActiveCopyingThreadCount != 0 || !ProgramSettings.UseGlobalSpeedLimiter) return;
  --LocalJobCount;
  const int32_t G = Job.SpeedLimiterGroupID;
  if (G >= 0 && G < int32_t(LocalGroupJobCount.size())) --LocalGroupJobCount[size_t(G)];
}

int32_t TSpeedLimiter::FindGroup(const UnicodeString& Name) const {
  for (size_t i = 0; i < GroupList.size(); ++i)
    if (SameName(GroupList[i].Name, Name)) return int32_t(i);
  return -1;
}

void TSpeedLimiter::EnsureArraySizes() {
  LocalGroupJobCount.resize(GroupList.size(), 0);
}

int32_t TSpeedLimiter::GetGroupID(const UnicodeString& ProfileName) {
  if (FFinalized || !ProgramSettings.UseGlobalSpeedLimiter) return -1;
  std::lock_guard<std::recursive_mutex> L(LimiterLock);
  return FindGroup(FirstWord(ProfileName));
}

void TSpeedLimiter::SetGroupLimit(const UnicodeString& Name, double Limit) {
  if (FFinalized || !ProgramSettings.UseGlobalSpeedLimiter) return;
  std::lock_guard<std::recursive_mutex> L(LimiterLock);
  const int32_t G = FindGroup(Name);
  if (G < 0)
    GroupList.push_back({Name, Limit});
  else
    GroupList[size_t(G)].Limit = Limit;
  EnsureArraySizes();
}

void TSpeedLimiter::LoadGroupSpeedLimits() {
  if (FFinalized || !ProgramSettings.UseGlobalSpeedLimiter) return;
  TQVCustomINIFile* Store = SettingsStore();
  if (!Store) return;
  std::lock_guard<std::recursive_mutex> L(LimiterLock);
  for (TGroup& G : GroupList)
    G.Limit = 0;
  TAnsiStringList Lines;
  Store->ReadSectionValues(GroupSection, &Lines);
  for (int i = 0; i < Lines.Count(); ++i) {
    const UnicodeString Line = UTF8Decode(Lines[i]);
    const size_t Eq = Line.find(u'=');
    if (Eq == UnicodeString::npos) continue;
    const double Limit = StrToFloatAnySepDef(Line.substr(Eq + 1), 0);
    if (Limit > 0 || Limit == -1) SetGroupLimit(Line.substr(0, Eq), Limit);
  }
  EnsureArraySizes();
}

void TSpeedLimiter::SaveGroupSpeedLimits() {
  if (!ProgramSettings.UseGlobalSpeedLimiter) return;
  TQVCustomINIFile* Store = QVUseIniWrite;
  if (!Store) return;
  try {
    std::lock_guard<std::recursive_mutex> L(LimiterLock);
    Store->EraseSection(GroupSection);
    for (const TGroup& G : GroupList) {
      char Text[64];
      snprintf(Text, sizeof Text, "%.15g", G.Limit);
      Store->WriteString(GroupSection, UTF8Encode(G.Name), Text);
    }
  } catch (const std::exception&) {
    // Saving the settings goes on without the group limits.
  }
}

int32_t TSpeedLimiter::GroupJobCountLocked(int32_t Group) const {
  return Group >= 0 && Group < int32_t(LocalGroupJobCount.size())
             ? LocalGroupJobCount[size_t(Group)]
             : 0;
}

int32_t TSpeedLimiter::TotalJobCount() {
  std::lock_guard<std::recursive_mutex> L(LimiterLock);
  return LocalJobCount;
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
    FFinalized = false;
  }
  LoadGroupSpeedLimits();
}

void TSpeedLimiter::Done() {
  std::lock_guard<std::recursive_mutex> L(LimiterLock);
  Reset();
  FFinalized = true;
}

void TSpeedLimiter::Reset() {
  std::lock_guard<std::recursive_mutex> L(LimiterLock);
  FFinalized = false;
  GroupList.clear();
  LocalGroupJobCount.clear();
  LocalJobCount = 0;
}

TCopyingJobGuard::TCopyingJobGuard(TSpeedLimitJob* AJob, const UnicodeString& AName)
    : Job(AJob), Name(AName) {
  if (Job) SpeedLimiter().EnterCopying(*Job, Name);
}

TCopyingJobGuard::~TCopyingJobGuard() {
  if (Job) SpeedLimiter().LeaveCopying(*Job, Name);
}

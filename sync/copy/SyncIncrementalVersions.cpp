#include "SyncIncrementalVersions.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include "DateUtils.h"

UnicodeString IncrementalTag(uint32_t SeqID, uint32_t SeqNum, int32_t Dep, int32_t Kind) {
  UnicodeString R = u".i" + UIntToStr(SeqID) + u".n" + UIntToStr(SeqNum);
  if (Dep != -1) R += u".o" + IntToStr(Dep);
  return R + u".k" + IntToStr(Kind);
}

namespace {

TDateTime DayOf(TDateTime D) {
  return std::floor(D);
}

UnicodeString DateText(TDateTime D) {
  return FormatDateTime(u"yyyy-mm-dd hh:nn:ss", D);
}

} // namespace

TDateTime WeekStart(TDateTime D) {
  // Day 1 of the date numbers is a Sunday.
  const int64_t Day = int64_t(DayOf(D));
  return TDateTime(((Day + 6) / 7) * 7 - 6);
}

TDateTime MonthStart(TDateTime D) {
  int Y, M, Dd;
  DecodeDate(D, Y, M, Dd);
  return EncodeDate(Y, M, 1);
}

TDateTime QuarterStart(TDateTime D) {
  int Y, M, Dd;
  DecodeDate(D, Y, M, Dd);
  return EncodeDate(Y, ((M - 1) / 3) * 3 + 1, 1);
}

TDateTime YearStart(TDateTime D) {
  int Y, M, Dd;
  DecodeDate(D, Y, M, Dd);
  return EncodeDate(Y, 1, 1);
}

TCheckpointChoice DetermineCheckpointKind(TDateTime Now, TDateTime LastDate, int32_t LastKind,
                                          uint8_t Strategy, int32_t Interval,
                                          bool BuildAllAgainstCheckpoints) {
  TCheckpointChoice C;
  const TDateTime Day = DayOf(Now), Week = WeekStart(Now), Month = MonthStart(Now),
                  Quarter = QuarterStart(Now), Year = YearStart(Now);
  const TDateTime I = Interval == ckDay       ? Day
                      : Interval == ckWeek    ? Week
                      : Interval == ckMonth   ? Month
                      : Interval == ckQuarter ? Quarter
                                              : Year;
  if (LastDate != 0 && LastDate >= I) {
    C.Kind = ckNone;
    C.MaxDistanceDays = 36500;
    C.DesiredKind = BuildAllAgainstCheckpoints ? LastKind : 0;
    return C;
  }
  if (LastDate == 0)
    C.Kind = ckAllTime;
  else if (LastDate >= Week)
    C.Kind = ckDay;
  else if (LastDate >= Month)
    C.Kind = ckWeek;
  else if (LastDate >= Quarter)
    C.Kind = ckMonth;
  else if (LastDate >= Year)
    C.Kind = ckQuarter;
  else
    C.Kind = ckYear;
  if (C.Kind == ckAllTime) {
    C.DesiredKind = 0;
    C.MaxDistanceDays = 36500;
    return C;
  }
  switch (Strategy) {
  case cpsRelativeToInitial:
    C.DesiredKind = ckAllTime;
    C.MaxDistanceDays = 36500;
    break;
  case cpsPrevHigherMaxQuarter:
    C.DesiredKind = C.Kind + 1;
    C.MaxDistanceDays = 92;
    break;
  case cpsPrevHigherMaxWeek:
    C.DesiredKind = C.Kind + 1;
    C.MaxDistanceDays = 7;
    break;
  case cpsRelativeToPreceding:
    C.DesiredKind = 1;
    C.MaxDistanceDays = 36500;
    break;
  default:
    C.DesiredKind = C.Kind + 1;
    C.MaxDistanceDays = 31;
    break;
  }
  return C;
}

TCleanUpPlan PlanIncrementalCleanUp(const std::vector<TStoredVersion>& Given,
                                    const TWrittenVersion& W, const TCleanUpRules& Rules) {
  TCleanUpPlan Plan;
  // Oldest first: the chains by their first version's time, each chain by
  // its sequence numbers; a version of no chain by its own time.
  std::map<int64_t, TDateTime> ChainStart;
  for (const TStoredVersion& V : Given) {
    if (V.SeqID == 0) continue;
    auto It = ChainStart.find(V.SeqID);
    if (It == ChainStart.end() || V.Time < It->second) ChainStart[V.SeqID] = V.Time;
  }
  std::vector<size_t> Order(Given.size());
  std::iota(Order.begin(), Order.end(), size_t(0));
  std::stable_sort(Order.begin(), Order.end(), [&](size_t a, size_t b) {
    const TStoredVersion &A = Given[a], &B = Given[b];
    const TDateTime SA = A.SeqID ? ChainStart[A.SeqID] : A.Time;
    const TDateTime SB = B.SeqID ? ChainStart[B.SeqID] : B.Time;
    if (SA != SB) return SA < SB;
    if (A.SeqID != B.SeqID) return A.SeqID < B.SeqID;
    return A.SeqNum < B.SeqNum;
  });
  std::vector<TStoredVersion> V;
  for (size_t i : Order)
    V.push_back(Given[i]);
  const int64_t Count = int64_t(V.size());
  if (Count == 0) return Plan;

  const TDateTime R = std::min(Rules.Now, Rules.RowTime > 0 ? Rules.RowTime : Rules.Now);
  const TDateTime Cutoff = R - Rules.KeepAllYoungerThanDays;
  std::vector<bool> K(size_t(Count), false);
  auto Complete = [&](int64_t i) { return V[size_t(i)].Kind >= ckAllTime && V[size_t(i)].Dep < 0; };

  bool Closure = true;
  if (W.Dep == -1 && W.Kind == ckAllTime && Rules.MultipleVersions &&
      Rules.KeepOnlyXIfAllBlocksChange) {
    const int64_t Low = std::max<int64_t>(0, Count - Rules.MaxVersions);
    bool All = true;
    for (int64_t i = Count - 1; i >= Low; --i)
      All = All && Complete(i);
    if (All) {
      Plan.Log.push_back(u"The current file and the previous " + IntToStr(Rules.MaxVersions) +
                         u" versions are all complete uploads, so we can remove all older "
                         u"versions.");
      for (int64_t i = Count - 1; i >= Low; --i)
        K[size_t(i)] = true;
      Closure = false;
    }
  }

  if (Closure) {
    Plan.Log.push_back(u"Cutoff date & time for keeping all versions: " + DateText(Cutoff));
    int64_t P = -1;
    for (int64_t i = 0; i < Count; ++i)
      if (V[size_t(i)].SeqID == W.SeqID && V[size_t(i)].SeqNum == W.Dep) {
        P = i;
        break;
      }
    if (P >= 0) {
      const TStoredVersion& D = V[size_t(P)];
      if (D.NameKnown && (D.NameKind != D.Kind || D.NameSeqNum != D.SeqNum ||
                          D.NameSeqID != D.SeqID || D.NameDep != D.Dep)) {
        Plan.Log.push_back(u"Alternates data needs to be updated.");
        P = -1;
      } else {
        K[size_t(P)] = true;
        Plan.Log.push_back(D.Name + u": direct dependency, needed (kind " + IntToStr(D.Kind) +
                           u", seq#" + IntToStr(D.SeqNum) + u")");
      }
    }
    if (P < 0) {
      Plan.Log.push_back(u"List of alternates is incomplete, not cleaning up");
      return Plan;
    }

    if (Rules.Keeping == ckkDWMQ) {
      TDateTime D = DayOf(R);
      int64_t j = Count - 1;
      for (int Period = 1; Period <= 15; ++Period) {
        const TDateTime Before = D - 1;
        D = Period <= 7    ? Before
            : Period <= 10 ? WeekStart(Before)
            : Period <= 12 ? MonthStart(Before)
                           : QuarterStart(Before);
        if (j < 1) {
          Plan.Log.push_back(u"No item found for period beginning on " + DateText(D));
          continue;
        }
        while (j > 0 && V[size_t(j - 1)].Time >= D)
          --j;
        int64_t k = j;
        while (V[size_t(k)].Kind == 0 && k < Count - 1)
          ++k;
        if (!K[size_t(k)])
          Plan.Log.push_back(V[size_t(k)].Name + u" needed as kind " + IntToStr(V[size_t(k)].Kind) +
                             u" for period beginning on " + DateText(D));
        K[size_t(k)] = true;
      }
    }

    // Everything a needed version builds on is needed too, through its chain.
    std::vector<int64_t> Dep(static_cast<size_t>(Count));
    for (int64_t i = 0; i < Count; ++i)
      Dep[size_t(i)] = V[size_t(i)].Dep;
    for (bool Changed = true; Changed;) {
      Changed = false;
      for (int64_t i = Count - 1; i >= 0; --i) {
        const TStoredVersion& X = V[size_t(i)];
        const bool Needed =
            X.Time >= Cutoff || K[size_t(i)] || (X.Kind > 0 && Rules.Keeping == ckkAll);
        if (!Needed) continue;
        if (!K[size_t(i)]) Changed = true;
        K[size_t(i)] = true;
        // A version recorded as its own base still needs the one before it.
        if (Dep[size_t(i)] == X.SeqNum && (X.SeqNum >= 1 || X.SeqID >= 1)) Dep[size_t(i)] -= 1;
        if (Dep[size_t(i)] >= 0 && X.SeqID >= 1)
          for (int64_t q = 0; q < Count; ++q)
            if (V[size_t(q)].SeqID == X.SeqID && V[size_t(q)].SeqNum == Dep[size_t(i)] &&
                !K[size_t(q)]) {
              K[size_t(q)] = true;
              Changed = true;
            }
      }
    }
  }

  const int64_t L = Rules.MultipleVersions ? Rules.MaxVersions : 0;
  int64_t N = Count;
  for (int64_t i = 0; i < Count && N > L; ++i) {
    if (K[size_t(i)]) continue;
    Plan.Log.push_back(IntToStr(i) + u" >> " + V[size_t(i)].Name + u": not needed (kind " +
                       IntToStr(V[size_t(i)].Kind) + u", seq#" + IntToStr(V[size_t(i)].SeqNum) +
                       u")");
    Plan.Delete.push_back(Order[size_t(i)]);
    --N;
  }
  return Plan;
}

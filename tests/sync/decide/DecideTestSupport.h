// Entries and a run stand-in for the tests of the decisions: the decisions
// need neither a profile nor a run, only an entry, a settings value and a
// sink.
#pragma once

#include <string>
#include <vector>

#include "SyncDecideEntry.h"
#include "SyncFileStuff.h"

namespace decidetest {

constexpr TFileTime Sec = 10000000;
constexpr TFileTime T0 = 132000000000000000LL;

struct TEntryHolder {
  PFileListEntry E = NewFileListEntry();
  ~TEntryHolder() { delete DisposeFileListEntry(E); }
};

inline void BothFiles(TFileListEntry* E, TFileTime LT, TFileTime RT, int64_t LS, int64_t RS) {
  E->SetExistsLeft(true);
  E->SetExistsRight(true);
  E->SetHasLeftData(true);
  E->SetHasRightData(true);
  E->LeftTime = LT;
  E->RightTime = RT;
  E->LeftSize = LS;
  E->RightSize = RS;
  E->LeftAttributes = E->RightAttributes = 0x20;
  E->CopyMode = cmUndetermined;
}

enum TDir { L2R, R2L, Both };
template <class T> void SetDir(T& P, TDir D) {
  P.LeftToRight = D != R2L;
  P.RightToLeft = D != L2R;
}

// A run that keeps the log lines; its sides are the answers set here.
class TRecordingSink : public TDecisionSink {
public:
  std::vector<UnicodeString> Lines;
  int32_t Failures = 0, Comparisons = 0, LinkReads = 0;
  bool CanAdjustFolderTimes = false, CanSetFileTimes = false, CanDeleteFolders = false;
  // What the sides answer, and the entries they were asked about.
  int32_t ContentsResult = 0;
  TLinkTargets Links;
  std::vector<UnicodeString> EntriesAsked;
  void Log(const UnicodeString& Line) override { Lines.push_back(Line); }
  int32_t CompareContents(const TFileListEntry& E) override {
    ++Comparisons;
    EntriesAsked.push_back(E.GetName(false));
    return ContentsResult;
  }
  TLinkTargets ReadLinkTargets(const TFileListEntry& E) override {
    ++LinkReads;
    EntriesAsked.push_back(E.GetName(false));
    return Links;
  }
  bool Logged(const UnicodeString& Part) const {
    for (const UnicodeString& L : Lines)
      if (L.find(Part) != UnicodeString::npos) return true;
    return false;
  }
  void CountContentsFailure(const TFileListEntry&, int32_t) override { ++Failures; }
  bool DestinationCanAdjustFolderTimes() override { return CanAdjustFolderTimes; }
  bool DestinationCanSetFileTimes() override { return CanSetFileTimes; }
  bool SideCanDeleteFolders(bool) override { return CanDeleteFolders; }
  // The shares comparison's answers, and the share numbers it was asked about.
  bool Selected = true, Base = false, SamePath = true, SamePermissions = true;
  bool LeftComplete = true, RightComplete = true;
  std::vector<int64_t> ShareNumbersAsked;
  bool ShareSelected(int64_t L, int64_t R) override { return Asked(L, R), Selected; }
  bool IsBaseShare(int64_t L, int64_t R) override { return Asked(L, R), Base; }
  bool SharePathsIdentical(int64_t L, int64_t R) override { return Asked(L, R), SamePath; }
  bool SharePermissionsIdentical(int64_t L, int64_t R, const UnicodeString&) override {
    return Asked(L, R), SamePermissions;
  }
  bool ShareInfoComplete(bool Right, int64_t) override {
    return Right ? RightComplete : LeftComplete;
  }
  // The right side's exact time, where it tells one, and how often asked.
  bool TellsExactTime = false;
  TFileTime ExactTimeAnswer = 0;
  int32_t ExactTimesAsked = 0;
  bool ExactTime(const TFileListEntry&, bool Right, TFileTime& Time) override {
    ++ExactTimesAsked;
    if (!Right || !TellsExactTime) return false;
    Time = ExactTimeAnswer;
    return true;
  }

private:
  void Asked(int64_t L, int64_t R) {
    ShareNumbersAsked.push_back(L);
    ShareNumbersAsked.push_back(R);
  }
};

} // namespace decidetest

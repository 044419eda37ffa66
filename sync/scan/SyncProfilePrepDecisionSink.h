// The profile's own run behind the decisions its members make: the run's
// log, its byte comparison (with the status it shows meanwhile and the
// failures it counts) and its traversers.
#pragma once

#include "SyncDecideSettings.h"

class tQVFolderTraverse;
class tSyncProfilePrep;

class TPrepDecisionSink final : public TDecisionSink {
public:
  explicit TPrepDecisionSink(tSyncProfilePrep& AProfile) : P(AProfile) {}
  void Log(const UnicodeString& Line) override;
  int32_t CompareContents(const UnicodeString& LeftPath, const UnicodeString& RightPath,
                          const UnicodeString& Name, int64_t LSize, int64_t RSize) override;
  void CountContentsFailure() override;
  bool DestinationCanAdjustFolderTimes() override;
  bool DestinationCanSetFileTimes() override;
  bool SideCanDeleteFolders(bool Right) override;
  bool ShareSelected(int64_t LeftNum, int64_t RightNum) override;
  bool IsBaseShare(int64_t LeftNum, int64_t RightNum) override;
  bool SharePathsIdentical(int64_t LeftNum, int64_t RightNum) override;
  bool SharePermissionsIdentical(int64_t LeftNum, int64_t RightNum,
                                 const UnicodeString& Name) override;
  bool ShareInfoComplete(bool Right, int64_t Num) override;

private:
  tQVFolderTraverse* Destination() const;
  tSyncProfilePrep& P;
};

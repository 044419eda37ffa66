// Small helpers the file-action units share.
#pragma once

#include <atomic>
#include <cstdint>

#include <vector>

#include "SysUtils.h"

class tSyncProfileRun;

// " (error text)" after a failed action line; nothing for 0.
UnicodeString FileActionEnding(int64_t Code);
// "code (text)" for a Windows error number.
UnicodeString ErrorCodeWithText(uint32_t Code);
// The last level and the folder part of a relative path with "\" or "/".
UnicodeString LastLevelOf(const UnicodeString& Rel);
UnicodeString FolderPartOf(const UnicodeString& Rel);
// The time of day and ": " before an action line with detailed logging.
UnicodeString FileActionTimePrefix();
// A diagnostic line, only with detailed logging.
void FileActionDetailLine(const UnicodeString& Line);
// Raises a counter that copier threads raise too.
inline void CountAtomically(int32_t& Counter) {
  std::atomic_ref<int32_t>(Counter).fetch_add(1);
}
inline void CountAtomically(int64_t& Counter, int64_t By) {
  std::atomic_ref<int64_t>(Counter).fetch_add(By);
}
inline void CountAtomically(std::atomic<int32_t>& Counter) { Counter.fetch_add(1); }
inline void CountAtomically(std::atomic<int64_t>& Counter, int64_t By) { Counter.fetch_add(By); }
// A move target or listed name that may be joined to a base folder: not
// empty, not absolute, no drive, no "." or ".." level.
bool IsSafeRelativeTarget(const UnicodeString& Rel);
// A single name: safe, and without any path delimiter.
bool IsSafeSingleName(const UnicodeString& Name);

// The real-time monitor's ignore entries of one change the run makes, so
// that the monitor does not start the profile again because of it; they
// expire Seconds after the change (also when it raised).
class TMonitorIgnore {
public:
  TMonitorIgnore(tSyncProfileRun& Run, const char16_t* AddTag, const char16_t* ExpireTag,
                 double Seconds)
      : FRun(Run), FAddTag(AddTag), FExpireTag(ExpireTag), FSeconds(Seconds) {}
  ~TMonitorIgnore();
  TMonitorIgnore(const TMonitorIgnore&) = delete;
  TMonitorIgnore& operator=(const TMonitorIgnore&) = delete;
  // Action 1 creation, 2 deletion, 3 attributes, 4 rename.
  void Add(uint32_t Action, const UnicodeString& Path, bool isRight);

private:
  bool Valid(const char16_t* Tag) const;
  tSyncProfileRun& FRun;
  const char16_t* FAddTag;
  const char16_t* FExpireTag;
  double FSeconds;
  std::vector<int32_t> FEntries;
};

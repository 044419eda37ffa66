// The change list a real-time run takes to its runner process.
#include "ChangeLists.h"
#include "DateUtils.h"
#include "SchedulerMonitors.h"
#include "SyncProfileEvents.h"
#include "SyncScheduler.h"

UnicodeString TdmScheduler::CreateRealtimeTempFile(const UnicodeString& ProfileName,
                                                   bool& NothingToDo, bool& NeedFullRun) {
  NothingToDo = true;
  NeedFullRun = false;
  TCheckNetworkThread* M = Monitors().GetMonitorThreadFor(ProfileName);
  if (!M) return UnicodeString();
  NothingToDo = false;
  const UnicodeString File = NewChangeListFileName();
  if (File.empty()) return UnicodeString();
  const int32_t Before = M->GetNumberOfChanges();
  bool Nothing = false, Full = false;
  if (!M->WriteRealTimeFile(File, Nothing, Full)) return UnicodeString();
  NothingToDo = Nothing;
  NeedFullRun = Full;
  if (Nothing || Full) return UnicodeString();
  const int32_t Left = M->GetNumberOfChanges();
  TimerTrace(0, u"\n" + DateTimeToStr(Now()) + u" created realtime file with " +
                    IntToStr(Before - Left) + u" changes for: " + ProfileName +
                    u", remaining NumberOfChanges=" + IntToStr(Left));
  DeleteOldChangeLists();
  return File;
}

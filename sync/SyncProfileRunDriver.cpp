/*
 * Settles whether a run counts as unattended, answers the queries around a run with fixed results
 * and offers a blocking sleep.
 */
#include "SyncProfileRunClass.h"

#include <thread>

bool tSyncProfileRun::Run(tInvokeType _InvokeType, bool _Unattended, bool _FromScheduler,
                          bool WithPreview, bool CanRunDisabled, int32_t TheRunID) {
  (void)_InvokeType, (void)_Unattended, (void)_FromScheduler, (void)WithPreview,
      (void)CanRunDisabled, (void)TheRunID;
  return false;
}

void tSyncProfileRun::DecideUnattendedMode(bool _Unattended, bool _FromScheduler) {
  (void)_FromScheduler;
  // InitProblemHandling reads RunningUnattended, so the mode has to be settled before the problem
  // decisions are fixed.
  RunningUnattended = EnquireRunningUnattended(_Unattended);
}

bool tSyncProfileRun::ShouldRerunProfile() {
  return false;
}

bool tSyncProfileRun::InternetConnectionCheckOK(bool Unattended) {
  (void)Unattended;
  return true;
}

void tSyncProfileRun::RunSleep(uint32_t Milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}

// Runs asked for on behalf of a logged-on user: the user's folders stand
// in for the variables of the profile's paths in the one run asked for.
#include "SyncScheduler.h"

#include "SyncProfileBaseClass.h"

void TUserEnvironment::ApplyTo(tSyncProfileBase& P) const {
  P.UserEnvVars = true;
  P._UserName = UserName;
  P._UserProfile = UserProfile;
  P._LocalAppData = LocalAppData;
  P._AppData = AppData;
}

void TdmScheduler::RunUserProfile(TDateTime WhenUTC, const UnicodeString& Name,
                                  const TUserEnvironment& Env) {
  const int32_t Row = FindSchedProfileW(Name);
  if (Row >= 0) {
    UserEnvironments[Name] = Env;
    std::lock_guard<std::mutex> L(RowCS);
    TScheduledProfile& R = SchedProfiles[size_t(Row)];
    R.schNextRun = WhenUTC;
    R.schUserEnvVars = 1;
  }
  NeedToSendScheduledProfiles();
  NextRunOK = false;
}

TUserEnvironment TdmScheduler::TakeUserEnvironment(const UnicodeString& Name) {
  TUserEnvironment Env;
  if (const auto It = UserEnvironments.find(Name); It != UserEnvironments.end()) {
    Env = It->second;
    UserEnvironments.erase(It);
  }
  return Env;
}

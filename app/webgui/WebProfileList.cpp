// The profile grid's endpoints: the pages of the profile list and the
// actions on one profile, through the host operations only.
#include <memory>

#include "Basics.h"
#include "DateUtils.h"
#include "OrbWebServ.h"
#include "ProfileForSyncApp.h"
#include "QVJSON.h"
#include "QVUtilsSettings.h"
#include "SyncProfileSettingsDefaults.h"
#include "WebEndpoints.h"
#include "WebHost.h"
#include "WebJson.h"
#include "WebLogs.h"
#include "WebRequest.h"
#include "WebSession.h"

namespace {

constexpr char PlainText[] = "text/plain";

void AnswerText(TWebReply& Reply, const UnicodeString& Text) {
  Reply.ContentType = PlainText;
  Reply.ContentText = UTF8Encode(Text);
}

// The posted JSON object, freed with the handler.
struct TPostedForm {
  explicit TPostedForm(const TWebRequest& Request) : Value(ParseFormParamsJson(Request)) {}
  UnicodeString operator[](const UnicodeString& Key) const {
    return GetJsonField(Value.get(), Key);
  }
  std::unique_ptr<TJSONValue> Value;
};

int32_t IndexParam(const TWebRequest& Request, const UnicodeString& Name) {
  const int64_t V = StrToInt64Def(Request.Param(Name), 0);
  return V < INT32_MIN || V > INT32_MAX ? 0 : static_cast<int32_t>(V);
}

const char LogLimitWarning[] =
    "WARNING: your logging is not limited and will keep log files indefinitely. Please see the "
    "Program Settings, tab sheet Logs, to choose the setting \"Number of Log Files To Keep\" in "
    "order to limit the number of logs.";

// At most once a day per session: unlimited logs are pointed out, else the
// logs are counted.
void CheckLogLimits(TSession& S) {
  const TDateTime NowUTC = NowUniversal();
  if (NowUTC - S.FLastLogFolderCheckUTC <= 1.0 || S.FCountLogsThread) return;
  S.FLastLogFolderCheckUTC = NowUTC;
  ProgramSettings.FetchFromProgram();
  if (ProgramSettings.Logging % 16 > 0 && ProgramSettings.KeepMaxLogs < 1) {
    if (WebAlertHook) WebAlertHook(UTF8Decode(LogLimitWarning));
  } else {
    StartLogCount(S);
  }
}

void ProfilesJson(TWebRequest& Request, TWebReply& Reply) {
  Reply.ContentType = "application/json";
  if (!WebCheckSession(Request, UTF8Decode(Request.Header("token")))) {
    Reply.ContentText = "[{\"Rows\":[{\"id\":\"1\",\"Name\":\"Session Expired, Please Reload "
                        "Page\"}]},{\"TotalRows\":\"1\"}]";
    return;
  }
  TSession& S = *Request.Session;
  CheckLogLimits(S);
  const int32_t Start = IndexParam(Request, u"recordstartindex");
  const int32_t End = IndexParam(Request, u"recordendindex");
  int32_t First = 1, Last = 20;
  if (Start < 0 || End < 1) {
    if (S.LastProfileListOffset >= 1) {
      First = S.LastProfileListOffset;
      Last = S.LastProfileListRecordEndIndex;
    }
  } else {
    First = Start + 1;
    Last = End == INT32_MAX ? End : End + 1;
    S.LastProfileListOffset = First;
    S.LastProfileListRecordEndIndex = Last;
  }
  UnicodeString J = u"[{\"Rows\":[";
  int32_t Total = 0;
  if (Last != 0 && WebServ.ProfileListPage && WebServ.ProfileCount) {
    const TProfileListArray* Page = WebServ.ProfileListPage(0, First, Last);
    for (int32_t i = 0; Page && i < Page->Count; ++i) {
      const TProfileListRec& R = Page->Rows[i];
      auto V = [](const char16_t* T) {
        return JsonEscapeW(T ? UnicodeString(T) : UnicodeString());
      };
      if (i) J += u",";
      J += u"{\"id\":\"" + IntToJsonText(i) + u"\",\"Name\":\"" + V(R.ProfileName) +
           u"\",\"RightPath\":\"" + V(R.RightPath) + u"\",\"LeftPath\":\"" + V(R.LeftPath) +
           u"\",\"Progress\":\"" + V(R.LastResultOrProgress) + u"\",\"isDisabled\":\"" +
           BoolToJsonText(R.isDisabled) + u"\",\"LastRun\":\"" + V(R.LastRun) +
           u"\",\"NextRun\":\"" + V(R.NextRun) + u"\"}";
    }
    Total = WebServ.ProfileCount(0);
  }
  J += u"]},{\"TotalRows\":\"" + IntToJsonText(Total) + u"\"}]";
  Reply.ContentText = UTF8Encode(J);
}

UnicodeString SchedulerCommand(const UnicodeString& Command) {
  if (!WebServ.SchedulerCommand) return u"ERROR";
  const char16_t* R = WebServ.SchedulerCommand(Command.c_str());
  return R ? UnicodeString(R) : UnicodeString(u"ERROR");
}

void PauseResumeProfile(TWebRequest& Request, TWebReply& Reply) {
  const TPostedForm P(Request);
  const UnicodeString Name = P[u"ProfileName"], Token = P[u"token"];
  const bool Resume = P[u"ResumeIt"] == u"true";
  if (!WebCheckSession(Request, Token)) return AnswerText(Reply, UTF8Decode(SessionExpiredReply));
  AnswerText(Reply, SchedulerCommand((Resume ? u"RESUME:" : u"PAUSE:") + Name));
}

UnicodeString SaveHook(tSyncProfileBase& P) {
  if (!WebServ.SaveProfile) return u"No profile store";
  const char16_t* R = WebServ.SaveProfile(&P);
  return R ? UnicodeString(R) : UnicodeString();
}

// A profile object of the program's class for the length of one request;
// the free hook hears of it whatever happens.
struct TRequestProfile {
  TRequestProfile() : P(std::make_unique<tProfile>(UnicodeString())) {}
  ~TRequestProfile() {
    if (WebServ.FreeProfile) WebServ.FreeProfile(P.get());
  }
  std::unique_ptr<tProfile> P;
};

void EnableDisableProfile(TWebRequest& Request, TWebReply& Reply) {
  UnicodeString Name, Token;
  bool Enable = false;
  {
    const TPostedForm P(Request);
    Name = P[u"ProfileName"];
    Token = P[u"token"];
    Enable = P[u"EnableIt"] == u"true";
  }
  if (!WebCheckSession(Request, Token)) return AnswerText(Reply, u"Session Expired");
  TRequestProfile Held;
  UnicodeString R = LoadProfileByName(Name, *Held.P);
  if (R == u"OK") {
    Held.P->Name = Name;
    Held.P->Disabled = !Enable;
    R = SaveHook(*Held.P);
  }
  if (R == u"OK") R = Held.P->Disabled ? u"Disabled" : u"Enabled";
  AnswerText(Reply, R);
}

void DeleteProfile(TWebRequest& Request, TWebReply& Reply) {
  DecodeClientParams(Request);
  const TPostedForm P(Request);
  const UnicodeString Name = P[u"ProfileName"], Token = P[u"token"];
  if (!WebCheckSession(Request, Token)) return AnswerText(Reply, u"Session Expired");
  if (Name.empty()) return AnswerText(Reply, u"Profile Name Missing");
  const bool Deleted = WebServ.DeleteProfile && WebServ.DeleteProfile(Name.c_str());
  AnswerText(Reply, Deleted ? u"Deleted" : u"Not Found");
}

// A rename is whole or refused: the profile is stored under its new name
// and then removed under the old one, and a name in use is never taken.
void RenameProfile(TWebRequest& Request, TWebReply& Reply) {
  UnicodeString OldName, NewName, Token;
  {
    const TPostedForm P(Request);
    OldName = P[u"OldProfileName"];
    NewName = P[u"NewProfileName"];
    Token = P[u"token"];
  }
  if (!WebCheckSession(Request, Token)) return AnswerText(Reply, u"Session Expired");
  if (NewName.empty()) return AnswerText(Reply, u"Profile Name is empty");
  TRequestProfile Held;
  UnicodeString R = LoadProfileByName(OldName, *Held.P);
  if (R != u"OK") return AnswerText(Reply, R);
  if (NewName != OldName) {
    TRequestProfile Existing;
    if (LoadProfileByName(NewName, *Existing.P) == u"OK")
      return AnswerText(Reply, u"A profile named \"" + NewName + u"\" exists already: \"" +
                                   OldName + u"\" was not renamed.");
  }
  Held.P->Name = NewName;
  R = SaveHook(*Held.P);
  if (R != u"OK" || NewName == OldName) return AnswerText(Reply, R);
  if (!WebServ.DeleteProfile || !WebServ.DeleteProfile(OldName.c_str())) {
    // Not removed under the old name: the new copy goes again.
    if (WebServ.DeleteProfile) WebServ.DeleteProfile(NewName.c_str());
    return AnswerText(Reply,
                      u"The profile \"" + OldName +
                          u"\" could not be removed under its old name: it was not renamed.");
  }
  AnswerText(Reply, u"OK");
}

void ChangeLogin(TWebRequest& Request, TWebReply& Reply) {
  const TPostedForm P(Request);
  if (!WebCheckSession(Request, P[u"token"])) return AnswerText(Reply, u"INVALID SESSION");
  const UnicodeString Wrong = u"The existing login details were not correct.";
  if (ReadSettingString(u"Username", u"WebServer") != P[u"oldlogin"])
    return AnswerText(Reply, Wrong);
  if (!WebPasswordMatches(ReadSettingString(u"Password", u"WebServer"), P[u"oldpassword"]))
    return AnswerText(Reply, Wrong);
  const UnicodeString NewLogin = P[u"newlogin"], NewPassword = P[u"newpassword"];
  if (NewLogin.empty() || NewPassword.empty()) return AnswerText(Reply, u"A field was empty.");
  WriteSettingValue(u"Username", NewLogin, u"WebServer", true, true);
  WriteSettingValue(u"Password", WebPasswordHash(NewPassword), u"WebServer", true, true);
  AnswerText(Reply, u"OK");
}

} // namespace

void RegisterProfileListEndpoints() {
  SetWebEndpointHandler("profiles.json", ProfilesJson);
  SetWebEndpointHandler("post_pauseresumeprofile.php", PauseResumeProfile);
  SetWebEndpointHandler("post_enabledisableprofile.php", EnableDisableProfile);
  SetWebEndpointHandler("post_deleteprofile.php", DeleteProfile);
  SetWebEndpointHandler("post_rename_profile.php", RenameProfile);
  SetWebEndpointHandler("post_changelogin.php", ChangeLogin);
}

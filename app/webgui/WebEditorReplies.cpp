#include "WebEditorReplies.h"

#include <memory>

#include "ProfileForSyncApp.h"
#include "QVJSON.h"
#include "WebEndpoints.h"
#include "WebInternetJson.h"
#include "WebJson.h"
#include "WebMasksJson.h"
#include "WebProfileJson.h"
#include "WebProfileSave.h"
#include "WebRequest.h"
#include "WebServHooks.h"
#include "WebSession.h"
#include "WebStoragePaths.h"

namespace webeditorreplies {

void JsonReply(TWebReply& Reply, const AnsiString& Body) {
  Reply.ContentType = "application/json";
  Reply.ContentText = Body;
}

// The JSON after "qry=" of the first parameter line (base64 for the mobile
// client); null when it is no JSON.
std::unique_ptr<TJSONValue> Query(const TWebRequest& Request) {
  AnsiString Text = UTF8Encode(Request.FirstParamLine().substr(4));
  if (Request.UserAgent == "quorvantaFMX") Text = DecodeClientBase64(Text);
  return std::unique_ptr<TJSONValue>(TJSONObject::ParseJSONValue(UTF8DecodeLenient(Text)));
}

// The profile object of a reply, handed back to the host when the reply is
// done.
struct TLoadedProfile {
  tProfile P{UnicodeString()};
  ~TLoadedProfile() {
    if (WebServ.FreeProfile) WebServ.FreeProfile(&P);
  }
};

void ReplySingleProfile(TWebRequest& Request, TWebReply& Reply) {
  const std::unique_ptr<TJSONValue> Q = Query(Request);
  const UnicodeString Name = GetJsonField(Q.get(), u"ProfileName");
  if (!WebCheckSession(Request, GetJsonField(Q.get(), u"token")))
    return JsonReply(Reply, SessionTimeoutJson);
  TLoadedProfile L;
  // No name asks for a new profile's form: the defaults an insert starts from.
  if (Name.empty()) SetNewProfileDefaults(L.P);
  const UnicodeString Loaded = Name.empty() ? UnicodeString(u"OK") : LoadProfileByName(Name, L.P);
  if (Loaded != u"OK")
    return JsonReply(Reply, "{\"error\":\"" + UTF8Encode(JsonEscapeW(Loaded)) + "\"}");
  const UnicodeString Keys = ProfileSettingsJson(L.P) + ProfileMasksSafetyJson(L.P);
  // The stamp comes back with the save, which refuses it once the stored
  // profile changed.
  JsonReply(Reply, UTF8Encode(u"[{" + Keys + u",\"" + ProfileStampKey + u"\":\"" +
                              ProfileStampOf(L.P) + u"\"}]"));
}

void ReplyInternetSettings(TWebRequest& Request, TWebReply& Reply) {
  const std::unique_ptr<TJSONValue> Q = Query(Request);
  const UnicodeString Name = GetJsonField(Q.get(), u"ProfileName");
  const UnicodeString Side = UpperCase(GetJsonField(Q.get(), u"LeftOrRight"));
  const UnicodeString Protocol = GetJsonField(Q.get(), u"ProtocolName");
  if (!WebCheckSession(Request, GetJsonField(Q.get(), u"token")))
    return JsonReply(Reply, SessionTimeoutJson);
  Reply.ContentType = "application/json";
  if (Name.empty()) return JsonReply(Reply, "[]");
  if (Side.empty() || Protocol.empty()) return;
  TLoadedProfile L;
  // A profile that cannot be loaded shows the settings of a new one.
  LoadProfileByName(Name, L.P);
  if (Side != u"LEFT" && Side != u"RIGHT") return JsonReply(Reply, "[]");
  JsonReply(Reply, "[" + UTF8Encode(InternetSettingsJson(L.P, Side == u"LEFT", Protocol)) + "]");
}

// The value of the n-th parameter line ("" where missing): a line "name=value"
// gives its value, a line without "=" the line.
UnicodeString ParamLine(const TWebRequest& Request, size_t N) {
  if (N >= Request.Params.size()) return {};
  const UnicodeString& L = Request.Params[N];
  const size_t Eq = L.find(u'=');
  return Eq == UnicodeString::npos ? L : L.substr(Eq + 1);
}

void ReplyParseFtpUrl(TWebRequest& Request, TWebReply& Reply) {
  JsonReply(Reply, ParseFtpUrlJson(ParamLine(Request, 0), ParamLine(Request, 1) == u"true"));
}

void ReplyParseStoragePath(TWebRequest& Request, TWebReply& Reply) {
  JsonReply(Reply, ParseStoragePathJson(ParamLine(Request, 0), ParamLine(Request, 1),
                                        ParamLine(Request, 2), ParamLine(Request, 3)));
}

} // namespace webeditorreplies

void RegisterEditorEndpoints() {
  using namespace webeditorreplies;
  SetWebEndpointHandler("single_profile.php", ReplySingleProfile);
  SetWebEndpointHandler("internet_settings.php", ReplyInternetSettings);
  SetWebEndpointHandler("parseftpurl", ReplyParseFtpUrl);
  SetWebEndpointHandler("parsestoragepath", ReplyParseStoragePath);
  SetWebEndpointHandler("post_profilesettings.php", ReplySaveProfile);
}

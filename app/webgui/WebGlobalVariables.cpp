// The page's global values (client certificates, internet time-out and
// replacements, the product's title, the number and date formats) and the
// save of the client certificate list.
#include <memory>

#include "Certificates.h"
#include "Classes.h"
#include "OrbWebServ.h"
#include "QVJSON.h"
#include "QVUtilsFiles.h"
#include "RemoteCharsets.h"
#include "SyncAppBase.h"
#include "WebEndpoints.h"
#include "WebInternetJson.h"
#include "WebJson.h"
#include "WebRequest.h"
#include "WebSession.h"

#ifndef QV_VERSION
#define QV_VERSION "0"
#endif

namespace {

AnsiString Pair(const char* Key, const UnicodeString& Value) {
  return AnsiString("\"") + Key + "\":\"" + UTF8Encode(JsonEscapeW(Value)) + "\"";
}

} // namespace

AnsiString WebGlobalVariablesJson() {
  int32_t Timeout = 0, Retries = 0;
  bool Rotate = false;
  tSyncAppBase::LoadFTPTimeoutSettings(Timeout, Retries, Rotate);
  UnicodeString Local, Server;
  SplitCustomReplacements(Local, Server);
  ClientCertificates.LoadFromSettings();
  const UnicodeString On = ComputerName.empty() ? UnicodeString() : u" on " + ComputerName;
  const UnicodeString Product = u"Quorvanta";
  const AnsiString Parts[] = {
      Pair("certificate_names", CertificateNameChoices()),
      Pair("private_keyfiles", PrivateKeyFileChoices()),
      Pair("public_keyfiles", PublicKeyFileChoices()),
      Pair("isQuorvantaWindows", u"true"),
      Pair("QuorvantaTitle", Product + u" " + UTF8Decode(QV_VERSION) + On),
      Pair("QuorvantaWindowTitle", Product + On),
      Pair("global_ip_timeout", IntToJsonText(Timeout)),
      Pair("global_ip_retries", IntToJsonText(Retries)),
      Pair("global_custrepl_local", Local),
      Pair("global_custrepl_server", Server),
      Pair("decimalSeparator", u"."),
      Pair("thousandSeparator", u","),
      Pair("timeFormat", ClientLongTimeFormat()),
      Pair("shortTimeFormat", ClientShortTimeFormat()),
      Pair("dateFormat", ClientDateFormat()),
      Pair("defaultDate", DateTimeToJsonText(Now())),
  };
  AnsiString Out = "{";
  for (const AnsiString& P : Parts)
    Out += (Out.size() > 1 ? "," : "") + P;
  return Out + "}";
}

void WebSaveCertificates(TWebRequest& Request, TWebReply& Reply) {
  std::unique_ptr<TJSONValue> J(TJSONObject::ParseJSONValue(
      UTF8DecodeLenient(Request.PostStream.empty() ? Request.FormParams : Request.PostStream)));
  if (!WebCheckSession(Request, GetJsonField(J.get(), u"token"))) {
    Reply.ContentText = SessionExpiredReply;
    Reply.ContentType = "text/plain";
    return;
  }
  const std::vector<UnicodeString> Names =
      SplitWebLines(GetJsonField(J.get(), u"certificate_names"));
  const std::vector<UnicodeString> Keys = SplitWebLines(GetJsonField(J.get(), u"private_keyfiles"));
  const std::vector<UnicodeString> Certs = SplitWebLines(GetJsonField(J.get(), u"public_keyfiles"));
  if (Keys.size() > Names.size() || Certs.size() > Names.size())
    throw ERangeError(u"More key files than certificate names");
  TCertificates& C = ClientCertificates;
  C.LoadFromSettings();
  C.Names = Names;
  C.Keys = Keys;
  C.Certs = Certs;
  C.Keys.resize(Names.size());
  C.Certs.resize(Names.size());
  C.Count = int32_t(Names.size());
  for (size_t I = 0; I < C.Names.size(); ++I)
    if (C.Names[I] == u"none") {
      C.Delete(int32_t(I) + 1);
      break;
    }
  C.SaveToSettings();
  Reply.ContentText = "OK";
  Reply.ContentType = "text/plain";
}

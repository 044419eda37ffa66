// The profile editor's posted forms: the masks, safety and special features
// keys and every protocol's internet settings dialog read from the bytes
// into a profile; a refusal is an exception, never a crash or a hang, and
// the replies built afterwards must stay JSON objects.
#include <memory>

#include "FuzzCommon.h"
#include "FuzzTempDir.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVUtilsSettings.h"
#include "SyncProfileBaseClass.h"
#include "WebInternetJson.h"
#include "WebMasksJson.h"

namespace {

// The program-wide values the dialogs save go to a configuration of the
// harness's own.
const fuzz::TTempDir& Folder() {
  static const fuzz::TTempDir D;
  static const bool Ini = [] {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(D.Path() + "/cfg.ini"));
    QVUseIniRead = nullptr;
    return true;
  }();
  (void)Ini;
  return D;
}

void MustBeObject(const UnicodeString& Text, const char* What) {
  std::unique_ptr<TJSONValue> V(TJSONObject::ParseJSONValue(Text));
  fuzz::Check(dynamic_cast<TJSONObject*>(V.get()) != nullptr, What);
}

const char16_t* const Protocols[] = {u"FTP",       u"SSH",          u"WebDAV", u"HTTP",
                                     u"Amazon S3", u"Azure",        u"B2",     u"Glacier",
                                     u"RSync",     u"Google Drive", u"Box"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > (1u << 16)) return 0;
  (void)Folder();
  std::unique_ptr<TJSONValue> V;
  try {
    V.reset(TJSONObject::ParseJSONValue(Data, 0, static_cast<int32_t>(Size), true, false));
  } catch (const Exception&) {
    return 0;
  }
  const auto* O = dynamic_cast<const TJSONObject*>(V.get());
  if (!O) return 0;
  tSyncProfileBase P(u"fuzz");
  P.StoredLeftPath = u"ftp://u+.}#:${-pw{.:CRED:.}h/x";
  P.StoredRightPath = u"/r";
  try {
    ApplyMasksSafetyKeys(P, O);
  } catch (const Exception&) {
  }
  MustBeObject(u"{" + ProfileMasksSafetyJson(P) + u"}", "the masks reply is no JSON object");
  for (const char16_t* Name : Protocols) {
    try {
      ApplyInternetSettings(P, P.LeftFTPSettings, Name, O);
    } catch (const Exception&) {
    }
    MustBeObject(InternetSettingsJson(P, true, Name), "a dialog's reply is no JSON object");
  }
  return 0;
}

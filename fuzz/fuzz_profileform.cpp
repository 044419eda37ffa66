// The profile editor's posted form: any JSON applied to a new profile either
// applies or is refused with an exception, and the reply written afterwards
// is one JSON object with each of its 241 keys once.
#include <memory>

#include "FuzzCommon.h"
#include "QVJSON.h"
#include "SyncProfileBaseClass.h"
#include "WebProfileJson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > (1u << 16)) return 0;
  std::unique_ptr<TJSONValue> V;
  try {
    V.reset(TJSONObject::ParseJSONValue(Data, 0, static_cast<int32_t>(Size), true, false));
  } catch (const Exception&) {
    return 0;
  }
  const auto* O = dynamic_cast<const TJSONObject*>(V.get());
  if (!O) return 0;
  tSyncProfileBase P(u"fuzz");
  try {
    ApplyProfileGeneralKeys(P, O);
  } catch (const Exception&) {
  }
  const UnicodeString Reply = u"{" + ProfileSettingsJson(P) + u"\"end\":\"\"}";
  std::unique_ptr<TJSONValue> Back;
  try {
    Back.reset(TJSONObject::ParseJSONValue(Reply));
  } catch (const Exception&) {
    fuzz::Fail("the reply does not parse");
  }
  const auto* R = dynamic_cast<const TJSONObject*>(Back.get());
  fuzz::Check(R != nullptr, "the reply is no object");
  fuzz::Check(R->Count() == 242, "the reply does not hold each key once");
  return 0;
}

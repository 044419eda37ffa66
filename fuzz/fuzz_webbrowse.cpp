// The folder picker's storage URLs: whatever the browser sends, the replies
// are JSON objects of valid UTF-8 that parse back, a password in a URL comes
// back only as the marker, and the bracket form of a site path goes back to
// the URL it came from.
#include <memory>

#include "FuzzCommon.h"
#include "QVJSON.h"
#include "WebJson.h"
#include "WebStoragePaths.h"

namespace {

// The reply parses as an object; the value of Key, or "" when absent.
UnicodeString CheckedField(const AnsiString& Reply, const UnicodeString& Key) {
  fuzz::Check(IsValidUTF8(Reply.data(), Reply.size()), "a reply is not UTF-8");
  std::unique_ptr<TJSONValue> V;
  try {
    V.reset(TJSONObject::ParseJSONValue(reinterpret_cast<const uint8_t*>(Reply.data()), 0,
                                        static_cast<int32_t>(Reply.size()), true, true));
  } catch (const Exception&) {
    fuzz::Fail("a reply does not parse");
  }
  fuzz::Check(dynamic_cast<TJSONObject*>(V.get()) != nullptr, "a reply is no JSON object");
  return GetJsonField(V.get(), Key);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > (1u << 16)) return 0;
  fuzz::TInput In(Data, Size);
  const uint8_t Mode = In.Byte();
  const UnicodeString A = fuzz::Wide(In.Part(), Mode & 4);
  const UnicodeString B = fuzz::Wide(In.Part(), Mode & 4);
  const UnicodeString C = fuzz::Wide(In.Part(), Mode & 4);
  const UnicodeString D = fuzz::Wide(In.Rest(), Mode & 4);
  try {
    const UnicodeString Password = CheckedField(ParseFtpUrlJson(A, Mode & 1), u"password");
    fuzz::Check(Password.empty() || Password == WebPasswordMarker,
                "a URL's password came back in clear");
    (void)CheckedField(ParseStoragePathJson(A, B, C, D), u"StoragePath");
    const bool NoBrackets = A.find_first_of(u"[]") == UnicodeString::npos;
    if (NoBrackets && !A.empty() && A.back() != u'/')
      fuzz::Check(StoragePathFromBracketForm(StorageUrlToBracketForm(A)) == A,
                  "the bracket form does not go back to its URL");
    (void)PathInsideListingRoot(A, B);
    (void)JsonEscapeW(A);
  } catch (const Exception&) {
  }
  return 0;
}

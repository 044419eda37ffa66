// The web GUI's request parsing: the query and the form body taken apart
// into parameter lines, the session cookie found among the headers, and the
// posted JSON read by every typed reader.
#include <memory>

#include "FuzzCommon.h"
#include "HttpServer.h"
#include "OrbWebServ.h"
#include "QVJSON.h"
#include "WebJson.h"
#include "WebRequest.h"
#include "WebSession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  // Longer inputs are skipped: 65536 bytes is the most that one run takes.
  if (Size > (1u << 16)) return 0;
  fuzz::TInput In(Data, Size);
  THttpServerRequest H;
  H.Method = (In.Byte() & 1) ? "POST" : "GET";
  // These reads take the input in order, so reordering them changes what a stored input exercises.
  H.Path = "/" + In.Part();
  H.Query = In.Part();
  H.Headers.emplace_back("Content-Type", In.Part());
  H.Headers.emplace_back("Cookie", In.Part());
  H.Headers.emplace_back("User-Agent", In.Part());
  H.Body = In.Rest();

  for (const std::string& Line : HttpFormLines(H.Query))
    fuzz::Check(!Line.empty(), "an empty parameter line");
  // Without a percent sign, plus or ampersand there is nothing to decode or split, so "a=1" must
  // come back as the single line "a=1".
  if (H.Query.find_first_of("%+&") == std::string::npos && !H.Query.empty())
    fuzz::Check(HttpFormLines(H.Query) == std::vector<std::string>{H.Query},
                "a plain query changed on its way");
  fuzz::Check(HttpPercentDecode(H.Body, false).size() <= H.Body.size(), "decoding grew the text");

  TWebRequest R;
  WebRequestFromHttp(H, R);
  (void)WebRequestCookieToken(R);
  (void)R.Param(u"token");
  try {
    DecodeClientParams(R);
  } catch (const Exception&) {
  }
  std::unique_ptr<TJSONValue> V;
  try {
    V.reset(ParseFormParamsJson(R));
  } catch (const Exception&) {
    // Text refused with an Exception is a normal outcome; any other exception type escapes and
    // ends the run as a finding.
    return 0;
  }
  try {
    (void)GetJsonField(V.get(), u"token");
  } catch (const Exception&) {
    // The field lookup may raise on an array, a number or a null pointer, but not on an object.
    fuzz::Check(dynamic_cast<TJSONObject*>(V.get()) == nullptr, "a JSON object's field raised");
  }
  const auto* O = dynamic_cast<const TJSONObject*>(V.get());
  if (!O) return 0;
  // The limit of 64 fields keeps a large object from multiplying the work, as each field goes
  // through nine readers.
  for (int32_t I = 0; I < O->Count() && I < 64; ++I) {
    const UnicodeString Key = O->Get(I)->JsonString()->Value();
    AnsiString A;
    UnicodeString U;
    bool B = false;
    TDateTime D = 0;
    int32_t N = 0;
    uint8_t Byte = 0;
    int64_t L = 0;
    double F = 0;
    // Each reader gets a try block of its own, so that one refusing the value does not keep the
    // later ones from seeing it.
    auto Quietly = [](auto&& Read) {
      try {
        Read();
      } catch (const Exception&) {
      }
    };
    Quietly([&] { JsonReadUtf8(O, Key, A); });
    Quietly([&] { JsonReadString(O, Key, U); });
    Quietly([&] { JsonReadBool(O, Key, B); });
    Quietly([&] { JsonReadDate(O, Key, D); });
    Quietly([&] { JsonReadTimeOfDay(O, Key, D); });
    Quietly([&] { JsonReadInteger(O, Key, N); });
    Quietly([&] { JsonReadByte(O, Key, Byte); });
    Quietly([&] { JsonReadInt64(O, Key, L); });
    Quietly([&] { JsonReadFloat(O, Key, F); });
  }
  return 0;
}

#include "WebJson.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "Base64.h"
#include "QVAnsiStringUtils.h"
#include "QVAnsiStrings.h"
#include "QVJSON.h"
#include "QVUtilsDates.h"
#include "QVUtilsNumbers.h"
#include "SyncProfileBaseClass.h"
#include "WebRequest.h"
#include "WebServHooks.h"

namespace {

thread_local int tlsLastPos = 0;

const TJSONPair* PostedPair(const TJSONObject* O, const UnicodeString& Key, UnicodeString& Text) {
  const TJSONPair* P = O ? O->Get(Key) : nullptr;
  if (!P || !P->JsonValue()) return nullptr;
  Text = P->JsonValue()->Value();
  return Text == u"null" ? nullptr : P;
}

} // namespace

UnicodeString JsonEscapeW(const UnicodeString& S) {
  UnicodeString R = S;
  R = ReplaceEvery(R, u"\\", u"\\\\");
  R = ReplaceEvery(R, u"'", u"\\u0027");
  // A reply a browser might take for a page holds no markup.
  R = ReplaceEvery(R, u"<", u"\\u003c");
  R = ReplaceEvery(R, u">", u"\\u003e");
  R = ReplaceEvery(R, u"&", u"\\u0026");
  R = ReplaceEvery(R, u"\r\n", u"\\n");
  R = ReplaceEvery(R, u"\r", u"\\n");
  R = ReplaceEvery(R, u"\n", u"\\n");
  R = ReplaceEvery(R, u"\"", u"\\\"");
  R = ReplaceEvery(R, u"/", u"\\/");
  R = ReplaceEvery(R, u"\t", u"\\t");
  // Other control characters would make the reply no JSON at all, and a lone
  // surrogate (a name's byte that is no UTF-8) would become U+FFFD and two
  // names one: both go as \u escapes.
  auto Odd = [&R](size_t I) {
    const char16_t C = R[I];
    if (C < 0x20) return true;
    if (C >= 0xD800 && C <= 0xDBFF)
      return I + 1 >= R.size() || R[I + 1] < 0xDC00 || R[I + 1] > 0xDFFF;
    return C >= 0xDC00 && C <= 0xDFFF && (I == 0 || R[I - 1] < 0xD800 || R[I - 1] > 0xDBFF);
  };
  bool Any = false;
  for (size_t I = 0; I < R.size() && !Any; ++I)
    Any = Odd(I);
  if (Any) {
    static const char16_t Hex[] = u"0123456789abcdef";
    UnicodeString Out;
    Out.reserve(R.size() + 16);
    for (size_t I = 0; I < R.size(); ++I) {
      if (!Odd(I)) {
        Out += R[I];
        continue;
      }
      Out += u"\\u";
      for (int Shift = 12; Shift >= 0; Shift -= 4)
        Out += Hex[(R[I] >> Shift) & 15];
    }
    R.swap(Out);
  }
  return R;
}

AnsiString JsonEscape(const AnsiString& S) {
  return UTF8Encode(JsonEscapeW(UTF8DecodeLenient(S)));
}

UnicodeString BoolToJsonText(bool B) {
  return B ? u"true" : u"false";
}

UnicodeString IntToJsonText(int32_t I) {
  return IntToStr(I);
}

UnicodeString Int64ToJsonText(int64_t I) {
  return IntToStr(I);
}

UnicodeString FloatToJsonText(double F, int Decimals) {
  char Buf[512];
  std::snprintf(Buf, sizeof Buf, "%.*f", std::clamp(Decimals, 0, 100), F);
  return UnicodeString(Buf, Buf + std::char_traits<char>::length(Buf));
}

UnicodeString DateTimeToJsonText(TDateTime D) {
  return DateTimeToISOTextUTC(D);
}

UnicodeString TimeToJsonText(TDateTime T) {
  return DateTimeToJsonText(Date() + (T - std::floor(T)));
}

TJSONValue* ParseFormParamsJson(const TWebRequest& Request) {
  return TJSONObject::ParseJSONValue(UTF8DecodeLenient(Request.FormParams));
}

UnicodeString GetJsonField(const TJSONValue* Object, const UnicodeString& Name) {
  const auto* O = dynamic_cast<const TJSONObject*>(Object);
  if (!O) throw Exception(u"JSON could not be parsed, error accessing field " + Name);
  const TJSONPair* P = O->Get(Name);
  return P && P->JsonValue() ? P->JsonValue()->Value() : UnicodeString();
}

AnsiString DecodeClientBase64(const AnsiString& Text) {
  AnsiString Bytes;
  if (!Base64Decode(Text, Bytes, "\t\n\r "))
    throw EConvertError("The mobile client's parameters are no valid base64");
  return Bytes;
}

void DecodeClientParams(TWebRequest& Request) {
  if (Request.UserAgent != "quorvantaFMX") return;
  if (!Request.FormParams.empty())
    Request.FormParams = DecodeClientBase64(Request.FormParams);
  else if (!Request.PostStream.empty())
    Request.FormParams = DecodeClientBase64(Request.PostStream);
}

void CheckOrRaise(bool Condition, const UnicodeString& Message) {
  if (!Condition) throw Exception(Message);
}

UnicodeString StripLeading(const UnicodeString& S, const UnicodeString& Prefix) {
  UnicodeString R = Trim(S);
  if (!Prefix.empty())
    while (R.starts_with(Prefix))
      R.erase(0, Prefix.size());
  return Trim(R);
}

UnicodeString LoadProfileByName(const UnicodeString& Name, tSyncProfileBase& Profile) {
  if (!WebServ.LoadProfile) return u"No profile loader";
  const char16_t* R =
      WebServ.LoadProfile(Name.c_str(), &Profile, static_cast<int32_t>(sizeof(tSyncProfileBase)));
  return R ? UnicodeString(R) : UnicodeString();
}

int PosOrOneWeb(const UnicodeString& Sought, const UnicodeString& S) {
  if (Sought.empty()) return tlsLastPos = 1;
  const size_t At = S.find(Sought);
  return tlsLastPos = At == UnicodeString::npos ? 0 : static_cast<int>(At) + 1;
}

int LastPosOrOneWeb() {
  return tlsLastPos;
}

bool Uses12HourClock(const TFormatSettings& Settings) {
  const UnicodeString& F = Settings.LongTimeFormat;
  return F.find(u"am/pm") != UnicodeString::npos || F.find(u"ampm") != UnicodeString::npos ||
         F.find(u"a/p") != UnicodeString::npos;
}

UnicodeString ToClientTimeFormat(const UnicodeString& Format, const TFormatSettings& Settings) {
  UnicodeString R = Format;
  if (Uses12HourClock(Settings)) {
    R = ReplaceEvery(R, u"am/pm", u"tt");
    R = ReplaceEvery(R, u"ampm", u"tt");
    R = ReplaceEvery(R, u"a/p", u"t");
  } else {
    R = ReplaceEvery(R, u"h", u"H");
  }
  R = ReplaceEvery(R, u"n", u"m");
  return R;
}

UnicodeString ClientLongTimeFormat() {
  return ToClientTimeFormat(FormatSettings.LongTimeFormat, FormatSettings);
}

UnicodeString ClientShortTimeFormat() {
  return ToClientTimeFormat(FormatSettings.ShortTimeFormat, FormatSettings);
}

UnicodeString ClientDateFormat(const TFormatSettings& Settings, UnicodeString* Widened) {
  UnicodeString F = Settings.ShortDateFormat;
  const size_t FirstY = F.find(u'y');
  // Without a year there is nothing to widen.
  if (FirstY != UnicodeString::npos) {
    size_t Ys = 0;
    for (size_t I = FirstY; I < F.size(); ++I)
      Ys += F[I] == u'y';
    for (; Ys < 4; ++Ys)
      F.insert(FirstY, 1, u'y');
  }
  if (Widened) *Widened = F;
  F = ReplaceEvery(F, u"mm", u"MM");
  F = ReplaceEvery(F, u"/", UnicodeString(1, Settings.DateSeparator));
  return F;
}

const TFormatSettings& WebFormatSettings() {
  // Kept apart from the process's settings, which other threads read while a
  // request runs.
  static TFormatSettings Web;
  static std::once_flag Once;
  std::call_once(Once, [] {
    Web = FormatSettings;
    ClientDateFormat(FormatSettings, &Web.ShortDateFormat);
  });
  return Web;
}

UnicodeString ClientDateFormat() {
  return ClientDateFormat(FormatSettings);
}

bool JsonReadUtf8(const TJSONObject* O, const UnicodeString& Key, AnsiString& Field) {
  UnicodeString T;
  if (!PostedPair(O, Key, T)) return false;
  Field = UTF8Encode(T);
  return true;
}

bool JsonReadString(const TJSONObject* O, const UnicodeString& Key, UnicodeString& Field) {
  UnicodeString T;
  if (!PostedPair(O, Key, T)) return false;
  Field = T;
  return true;
}

bool JsonReadBool(const TJSONObject* O, const UnicodeString& Key, bool& Field) {
  UnicodeString T;
  if (!PostedPair(O, Key, T)) return false;
  Field = T == u"true";
  return true;
}

bool JsonReadDate(const TJSONObject* O, const UnicodeString& Key, TDateTime& Field) {
  UnicodeString T;
  if (!PostedPair(O, Key, T)) return false;
  Field = std::trunc(ParseDateTimeWLocal(T));
  return true;
}

bool JsonReadTimeOfDay(const TJSONObject* O, const UnicodeString& Key, TDateTime& Field) {
  UnicodeString T;
  if (!PostedPair(O, Key, T)) return false;
  if (T.empty()) {
    Field = 0;
    return true;
  }
  const TDateTime D = ParseDateTimeWLocal(T);
  Field = std::fabs(D - std::trunc(D));
  return true;
}

bool JsonReadInteger(const TJSONObject* O, const UnicodeString& Key, int32_t& Field) {
  UnicodeString T;
  if (!PostedPair(O, Key, T)) return false;
  Field = AnsiStrToIntDef(UTF8Encode(T), 0);
  return true;
}

bool JsonReadByte(const TJSONObject* O, const UnicodeString& Key, uint8_t& Field) {
  int32_t V = Field;
  if (!JsonReadInteger(O, Key, V)) return false;
  if (V < 0 || V > 255) throw ERangeError(u"Range check error: " + Key + u" = " + IntToStr(V));
  Field = static_cast<uint8_t>(V);
  return true;
}

bool JsonReadInt64(const TJSONObject* O, const UnicodeString& Key, int64_t& Field) {
  UnicodeString T;
  if (!PostedPair(O, Key, T)) return false;
  Field = AnsiStrToInt64Def(UTF8Encode(T), 0);
  return true;
}

bool JsonReadFloat(const TJSONObject* O, const UnicodeString& Key, double& Field) {
  UnicodeString T;
  if (!PostedPair(O, Key, T)) return false;
  Field = StrToFloatAnySepDef(T, 0);
  return true;
}

UnicodeString WebPasswordMarkerFor(const UnicodeString& Stored) {
  return Stored.empty() ? UnicodeString() : UnicodeString(WebPasswordMarker);
}

UnicodeString WebPasswordMarkerFor(const AnsiString& Stored) {
  return Stored.empty() ? UnicodeString() : UnicodeString(WebPasswordMarker);
}

bool JsonReadSecret(const TJSONObject* O, const UnicodeString& Key, UnicodeString& Field) {
  UnicodeString T;
  if (!JsonReadString(O, Key, T) || T == WebPasswordMarker) return false;
  Field = T;
  return true;
}

bool JsonReadSecretUtf8(const TJSONObject* O, const UnicodeString& Key, AnsiString& Field) {
  UnicodeString T;
  if (!JsonReadSecret(O, Key, T)) return false;
  Field = UTF8Encode(T);
  return true;
}

// The JSON texts of the web servers: one escaper for every value of a reply
// (numbers and flags are JSON strings too), value texts, the reading of posted
// JSON, the mobile client's decoding, and the date and time formats handed to
// the browser.
#pragma once

#include <cstdint>

#include "DateUtils.h"
#include "SysUtils.h"

class TJSONObject;
class TJSONValue;
struct TWebRequest;
class tSyncProfileBase;

// Backslash, "'", "<", ">" and "&" (these four as \u escapes), line breaks
// (CR LF, CR, LF each one "\n"), '"', "/" and tab escaped in that order, then
// any other control character and any lone surrogate (a byte of a name that
// is no UTF-8) as a \u escape; every other character stays.
UnicodeString JsonEscapeW(const UnicodeString& S);
AnsiString JsonEscape(const AnsiString& S); // UTF-8 in and out

UnicodeString BoolToJsonText(bool B);
UnicodeString IntToJsonText(int32_t I);
UnicodeString Int64ToJsonText(int64_t I);
UnicodeString FloatToJsonText(double F, int Decimals);
// A local date-time as the UTC "yyyy-mm-ddThh:nn:ssZ".
UnicodeString DateTimeToJsonText(TDateTime D);
// Today's date with the time of day of T, as DateTimeToJsonText.
UnicodeString TimeToJsonText(TDateTime T);

// The form body parsed as JSON; null when it is no JSON. The caller frees it.
TJSONValue* ParseFormParamsJson(const TWebRequest& Request);
// A field of a parsed request as text ("true"/"false" for the literals, "" when
// absent). A missing object (the body was no JSON object) raises.
UnicodeString GetJsonField(const TJSONValue* Object, const UnicodeString& Name);
// For the mobile client's user agent only: its base64 form body (or else its
// raw body) decoded into the form body.
void DecodeClientParams(TWebRequest& Request);
// Base64 as the mobile client sends it (blanks and line breaks passed over);
// raises on malformed text.
AnsiString DecodeClientBase64(const AnsiString& Text);

void CheckOrRaise(bool Condition, const UnicodeString& Message);
// Trimmed, every leading Prefix removed, trimmed again.
UnicodeString StripLeading(const UnicodeString& S, const UnicodeString& Prefix);
// The named profile read through the host's loader; "OK" or the loader's text.
UnicodeString LoadProfileByName(const UnicodeString& Name, tSyncProfileBase& Profile);
// 1-based position of Sought in S (0 when absent, 1 for an empty Sought);
// also kept as the calling thread's last position.
int PosOrOneWeb(const UnicodeString& Sought, const UnicodeString& S);
int LastPosOrOneWeb();

bool Uses12HourClock(const TFormatSettings& Settings);
UnicodeString ToClientTimeFormat(const UnicodeString& Format, const TFormatSettings& Settings);
UnicodeString ClientLongTimeFormat();
UnicodeString ClientShortTimeFormat();
// The short date format widened to a four-digit year, "mm" as "MM" and "/" as
// the date separator. Widen also gives the widened format itself.
UnicodeString ClientDateFormat(const TFormatSettings& Settings, UnicodeString* Widened = nullptr);
UnicodeString ClientDateFormat();
// The process's format settings with the widened short date format: the date
// texts the web GUI writes, to match the browser's format.
const TFormatSettings& WebFormatSettings();

// Posted values read into typed fields. A key that is absent or null leaves
// the field and answers false; otherwise the field takes the converted value.
bool JsonReadUtf8(const TJSONObject* O, const UnicodeString& Key, AnsiString& Field);
bool JsonReadString(const TJSONObject* O, const UnicodeString& Key, UnicodeString& Field);
bool JsonReadBool(const TJSONObject* O, const UnicodeString& Key, bool& Field);
bool JsonReadDate(const TJSONObject* O, const UnicodeString& Key, TDateTime& Field);
bool JsonReadTimeOfDay(const TJSONObject* O, const UnicodeString& Key, TDateTime& Field);
bool JsonReadInteger(const TJSONObject* O, const UnicodeString& Key, int32_t& Field);
bool JsonReadByte(const TJSONObject* O, const UnicodeString& Key, uint8_t& Field); // ERangeError
bool JsonReadInt64(const TJSONObject* O, const UnicodeString& Key, int64_t& Field);
bool JsonReadFloat(const TJSONObject* O, const UnicodeString& Key, double& Field);

// What a reply carries in place of a stored password or secret; a posted
// marker keeps the stored one. Eight bullets: what a password field shows
// anyway, and no password anyone types.
inline constexpr char16_t WebPasswordMarker[] = u"\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
// The marker for a stored secret, "" when none is stored.
UnicodeString WebPasswordMarkerFor(const UnicodeString& Stored);
UnicodeString WebPasswordMarkerFor(const AnsiString& Stored);
// A posted secret: absent, null or the marker leave Field; any other text
// (the empty one too) replaces it. True when Field was replaced.
bool JsonReadSecret(const TJSONObject* O, const UnicodeString& Key, UnicodeString& Field);
bool JsonReadSecretUtf8(const TJSONObject* O, const UnicodeString& Key, AnsiString& Field);

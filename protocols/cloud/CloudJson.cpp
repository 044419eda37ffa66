// The JSON helpers of the cloud base: member access over the program's JSON
// model, the download and parse of a JSON reply, and JSON string escaping.
#include <memory>

#include "Classes.h"
#include "CloudBase.h"
#include "QVCheckpoints.h"
#include "QVJSON.h"
#include "TextFiles.h"

namespace {

// Parses the bytes (UTF-8) as one JSON value; nullptr when they are none.
TJSONValue* ParseBytes(const AnsiString& Bytes) {
  try {
    return TJSONObject::ParseJSONValue(Bytes);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The parsed tree lives just for this call, so the answer is text and no pointer into the tree.
// Bytes that are no JSON, or a root that is an array or a number, become a null object, for which
// GetJSONProp answers empty.
UnicodeString PropOfBytes(const AnsiString& Bytes, const UnicodeString& ID) {
  std::unique_ptr<TJSONValue> V(ParseBytes(Bytes));
  return TCloudBase::GetJSONProp(dynamic_cast<TJSONObject*>(V.get()), ID);
}

const char* const kJsonHex = "0123456789ABCDEF";

} // namespace

// The value stays part of O's tree: the caller must not free it, nor use it once O is gone.
TJSONValue* TCloudBase::GetJSONValue(const TJSONObject* O, const UnicodeString& ID) {
  if (!O) return nullptr;
  TJSONPair* P = O->Get(ID);
  return P ? P->JsonValue() : nullptr;
}

UnicodeString TCloudBase::GetJSONProp(const TJSONObject* O, const UnicodeString& ID) {
  TJSONValue* V = GetJSONValue(O, ID);
  if (!V) return UnicodeString();
  if (dynamic_cast<TJSONObject*>(V) || dynamic_cast<TJSONArray*>(V)) return UnicodeString();
  return V->Value();
}

UnicodeString TCloudBase::GetJSONProp(const UnicodeString& JSON, const UnicodeString& ID) {
  // The system code page is UTF-8 here: the reply's bytes again.
  return PropOfBytes(UTF8Encode(JSON), ID);
}

UnicodeString TCloudBase::GetJSONPropAnsi(const AnsiString& JSON, const UnicodeString& ID) {
  return PropOfBytes(JSON, ID);
}

// Unlike GetJSONProp this raises: EConvertError for a missing member, EInvalidCast for one that is
// no JSON number. A number in quotes, such as "42", is a JSON string and raises too.
int32_t TCloudBase::GetJSONInt(const TJSONObject* O, const UnicodeString& ID) {
  TJSONValue* V = GetJSONValue(O, ID);
  if (!V) throw EConvertError(u"JSON member " + ID + u" missing");
  auto* N = dynamic_cast<TJSONNumber*>(V);
  if (!N) throw EInvalidCast(u"JSON member " + ID + u" is no number");
  return N->AsInt();
}

int64_t TCloudBase::GetJSONInt64(const TJSONObject* O, const UnicodeString& ID) {
  TJSONValue* V = GetJSONValue(O, ID);
  if (!V) throw EConvertError(u"JSON member " + ID + u" missing");
  auto* N = dynamic_cast<TJSONNumber*>(V);
  if (!N) throw EInvalidCast(u"JSON member " + ID + u" is no number");
  return N->AsInt64();
}

int32_t TCloudBase::JSONArrayCount(const TJSONArray* A) {
  return A ? A->Count() : 0;
}

TJSONValue* TCloudBase::JSONArrayItem(const TJSONArray* A, int32_t Index) {
  if (!A || Index < 0 || Index >= A->Count()) return nullptr;
  return A->Get(Index);
}

TJSONObject* TCloudBase::GetJSONObject(const UnicodeString& URL, bool ImmediateRetry,
                                       const TCoreCloudHeaders& Headers, bool RetryOn404) {
  Checkpoint(AnsiToShortString("GetJSONObject"));
  TStringStream S;
  LogCloudLine(u"Getting JSON from URL: " + URL);
  HttpsGet(URL, &S, 0, ImmediateRetry, false, Headers, false, 0, RetryOn404);
  AnsiString Reply = S.DataString();
  // The reply is logged only when it is no object (an error answer).
  if (Reply.empty() || Reply[0] != '{')
    LogCloudLine(u"Getting JSON Result:" + UTF8DecodeLenient(Reply));
  AnsiString Clean;
  Clean.reserve(Reply.size());
  // Raw tabs and line breaks are dropped inside strings too; an escaped \n is a backslash and a
  // letter and so stays.
  for (const char C : Reply)
    if (C != '\t' && C != '\n' && C != '\r') Clean += C;
  CheckJSONReceived(Clean, u"GetJSONObject");
  std::unique_ptr<TJSONValue> V(ParseBytes(Clean));
  auto* O = dynamic_cast<TJSONObject*>(V.get());
  // An object passes to the caller, who then owns it; another kind of value is freed with V and
  // null comes back.
  if (O) V.release();
  Checkpoint(AnsiToShortString("GetJSONObject done"));
  return O;
}

UnicodeString TCloudBase::GetJSONValue(const UnicodeString& URL, const UnicodeString& ID) {
  std::unique_ptr<TJSONObject> O(GetJSONObject(URL, true, TCoreCloudHeaders(), false));
  return GetJSONProp(O.get(), ID);
}

AnsiString TCloudBase::ExtractJSONObjectText(const AnsiString& Text) {
  AnsiString S = Text;
  if (S.empty()) return S;
  const size_t First = S.find('{');
  if (First != AnsiString::npos && First > 0) S.erase(0, First);
  size_t Last = AnsiString::npos;
  // Cuts after the last closing brace: x{"a":1}y has become {"a":1}y, the brace is found at index
  // 6 and 7 characters stay. With no such brace past index 0 a single character remains, which
  // cannot parse as an object.
  for (size_t I = S.size(); I-- > 1;)
    if (S[I] == '}') {
      Last = I;
      break;
    }
  S.resize(Last == AnsiString::npos ? 1 : Last + 1);
  return S;
}

UnicodeString TCloudBase::JSONEscapeString(const UnicodeString& Text) {
  UnicodeString R;
  for (const char16_t C : Text) {
    if (C == u'"' || C == u'\\') {
      R += u'\\';
      R += C;
    } else if (C < 32) {
      R += u"\\u00";
      R += static_cast<char16_t>(kJsonHex[C >> 4]);
      R += static_cast<char16_t>(kJsonHex[C & 15]);
    } else {
      R += C;
    }
  }
  return R;
}

AnsiString TCloudBase::JSONEscapeUTF8(const UnicodeString& Text) {
  AnsiString R;
  for (const char C : UTF8Encode(Text)) {
    // The byte is compared unsigned: where char is signed, bytes from 128 up would count as below
    // 32, and the parts of a multi-byte character would be escaped one by one.
    const uint8_t B = static_cast<uint8_t>(C);
    if (C == '"' || C == '\\') {
      R += '\\';
      R += C;
    } else if (B < 32) {
      R += "\\u00";
      R += kJsonHex[B >> 4];
      R += kJsonHex[B & 15];
    } else {
      R += C;
    }
  }
  return R;
}

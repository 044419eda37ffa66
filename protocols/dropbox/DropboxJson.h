// Reading the service's JSON replies (shared by the driver's units).
#pragma once

#include <memory>

#include "CloudBase.h"
#include "CloudJSONRead.h"
#include "QVJSON.h"

namespace dropbox_json {

// The object of a reply, nullptr when it is none.
inline std::unique_ptr<TJSONObject> ParseObject(const AnsiString& Text) {
  return std::unique_ptr<TJSONObject>(CloudParseJSONObject(Text));
}

inline TJSONValue* Member(TJSONObject* O, const char16_t* Name) {
  return O ? O->GetValue(Name) : nullptr;
}

inline UnicodeString Str(TJSONObject* O, const char16_t* Name) {
  TJSONValue* V = Member(O, Name);
  if (!V || V->Null()) return UnicodeString();
  if (dynamic_cast<TJSONObject*>(V) || dynamic_cast<TJSONArray*>(V)) return V->ToString();
  return V->Value();
}

inline TJSONObject* Obj(TJSONObject* O, const char16_t* Name) {
  return dynamic_cast<TJSONObject*>(Member(O, Name));
}

inline TJSONArray* Arr(TJSONObject* O, const char16_t* Name) {
  return dynamic_cast<TJSONArray*>(Member(O, Name));
}

inline bool IsTrue(TJSONObject* O, const char16_t* Name) {
  return dynamic_cast<TJSONTrue*>(Member(O, Name)) != nullptr;
}

// A size: 0 when missing, -1 when it is no whole number of bytes.
inline int64_t SizeOf(TJSONObject* O) {
  TJSONValue* V = Member(O, u"size");
  if (!V || V->Null()) return 0;
  return CloudDecimal(V->Value());
}

// A JSON string literal of a text (UTF-8, escaped).
inline AnsiString Quoted(const UnicodeString& S) {
  return "\"" + TCloudBase::JSONEscapeUTF8(S) + "\"";
}

} // namespace dropbox_json

// Reading a service's JSON reply: the object, a member as text and a member
// object, each answering empty or null where the reply holds none.
#pragma once

#include <cstdint>
#include <memory>

#include "CloudBase.h"
#include "QVJSON.h"

// The JSON object that Text is, whole (owned by the caller), or null when
// it is no JSON object.
inline TJSONObject* CloudParseWholeJSONObject(const AnsiString& J) {
  try {
    const TBytes B(J.begin(), J.end());
    std::unique_ptr<TJSONValue> V(TJSONObject::ParseJSONValue(B, 0, int32_t(B.size()), true));
    auto* O = dynamic_cast<TJSONObject*>(V.get());
    if (O) V.release();
    return O;
  } catch (const Exception&) {
    return nullptr;
  }
}

// The reply's JSON object (owned by the caller), or null when it holds none
// or is no JSON.
inline TJSONObject* CloudParseJSONObject(const AnsiString& Text) {
  try {
    return CloudParseWholeJSONObject(TCloudBase::ExtractJSONObjectText(Text));
  } catch (const Exception&) {
    return nullptr;
  }
}

// A whole number of at most 19 decimal digits that a signed 64-bit number
// holds; -1 for any other text (a larger one is never wrapped into
// another).
inline int64_t CloudDecimal(const UnicodeString& S) {
  if (S.empty() || S.size() > 19) return -1;
  int64_t N = 0;
  for (char16_t C : S) {
    if (C < u'0' || C > u'9') return -1;
    const int64_t D = C - u'0';
    if (N > (INT64_MAX - D) / 10) return -1;
    N = N * 10 + D;
  }
  return N;
}

// A member's value as text; an object or array as its JSON text.
inline UnicodeString CloudJSONText(TJSONObject* O, const char16_t* Name) {
  TJSONValue* V = O ? O->GetValue(Name) : nullptr;
  if (!V || V->Null()) return UnicodeString();
  if (dynamic_cast<TJSONObject*>(V) || dynamic_cast<TJSONArray*>(V)) return V->ToString();
  return V->Value();
}

inline TJSONObject* CloudJSONObject(TJSONObject* O, const char16_t* Name) {
  return O ? dynamic_cast<TJSONObject*>(O->GetValue(Name)) : nullptr;
}

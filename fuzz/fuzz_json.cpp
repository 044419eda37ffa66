// JSON parser: every entry point over the bytes, then the writer's output
// must parse again and write the same bytes.
#include <memory>

#include "FuzzCommon.h"
#include "QVJSON.h"

namespace {
TBytes Write(const TJSONAncestor& V) {
  TBytes B(static_cast<size_t>(V.EstimatedByteSize()));
  B.resize(static_cast<size_t>(V.ToBytes(B, 0)));
  return B;
}

void CheckWritten(const TJSONValue& V) {
  const TBytes First = Write(V);
  (void)V.ToString();
  std::unique_ptr<TJSONValue> Copy(V.Clone());
  fuzz::Check(Write(*Copy) == First, "a clone writes other bytes");
  std::unique_ptr<TJSONValue> Again;
  try {
    Again.reset(TJSONObject::ParseJSONValue(First.data(), 0, static_cast<int32_t>(First.size()),
                                            true, true));
  } catch (const Exception&) {
    fuzz::Fail("the writer's output does not parse");
  }
  fuzz::Check(Again != nullptr, "the writer's output does not parse");
  fuzz::Check(Write(*Again) == First, "written, read and written again gives other bytes");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > (1u << 20)) return 0;
  const int32_t End = static_cast<int32_t>(Size);
  for (const bool Utf8 : {false, true}) {
    try {
      std::unique_ptr<TJSONValue> V(TJSONObject::ParseJSONValue(Data, 0, End, Utf8, false));
      if (V) CheckWritten(*V);
    } catch (const Exception&) {
    }
    try {
      std::unique_ptr<TJSONValue> V(TJSONObject::ParseJSONValue(Data, 0, End, Utf8, true));
      fuzz::Check(V != nullptr, "the raising parse answered none");
    } catch (const Exception&) {
    }
  }
  try {
    const TBytes Bytes(Data, Data + Size);
    TJSONObject O;
    // After a failure the partial members stay in the object, as documented;
    // only a whole object must write back.
    if (O.Parse(Bytes, 0, End) > 0) CheckWritten(O);
  } catch (const Exception&) {
  }
  return 0;
}

// Transportable security: a 30-byte header and its payload, and the text
// form. What loads is written in both forms, and each must load again to
// the same object.
#include <cstring>

#include "FuzzCommon.h"
#include "QVFileSecurity.h"

namespace {
// Objects are compared through their text form: Text is the reference that both reloaded objects
// must write again, character for character.
void CheckWritten(const QVFileSecurityObject& Obj) {
  const UnicodeString Text = SecurityToText(Obj);
  QVFileSecurityObject FromText;
  fuzz::Check(SecurityFromText(FromText, Text, u"fuzz"), "the text form does not load");
  fuzz::Check(SecurityToText(FromText) == Text, "the text form loads to another object");
  TTransportableSecurityRec Rec;
  TBytes Payload;
  // An object that cannot be made transportable is done once its text form round-trips.
  if (!MakeSecurityRecTransportable(Obj, Rec, Payload)) return;
  fuzz::Check(Rec.DataSize == Payload.size(), "the header's DataSize is not the payload's");
  QVFileSecurityObject Back;
  fuzz::Check(LoadSecurityFromTransportable(Back, Rec, Payload.data(), Payload.size(), u"fuzz"),
              "the transportable form does not load");
  fuzz::Check(SecurityToText(Back) == Text, "the transportable form loads to another object");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  try {
    QVFileSecurityObject Obj;
    // Bit 0 of the first byte picks the loader: odd for text, even for header and payload.
    if (Data[0] & 1) {
      if (SecurityFromText(
              Obj,
              UTF8DecodeLenient(std::string(reinterpret_cast<const char*>(Data + 1), Size - 1)),
              u"fuzz"))
        CheckWritten(Obj);
    } else if (Size >= 1 + sizeof(TTransportableSecurityRec)) {
      TTransportableSecurityRec Rec;
      // Data + 1 need not be aligned for the record, so the header is copied out rather than cast.
      std::memcpy(&Rec, Data + 1, sizeof(Rec));
      // With the 30-byte header the payload starts at offset 31; an input of exactly 31 bytes
      // passes an empty payload.
      const size_t At = 1 + sizeof(Rec);
      if (LoadSecurityFromTransportable(Obj, Rec, Data + At, Size - At, u"fuzz")) CheckWritten(Obj);
    }
  } catch (const Exception&) {
  }
  return 0;
}

#include "AmazonText.h"

#include <cstring>
#include <vector>

#include "CloudBase.h"
#include "QVUtilsDates.h"

namespace {

enum TAcdShrinkEnd : uint8_t { seBrace, seQuote, seValue, seBracket, seSelf };

struct TAcdShrinkKey {
  const char* Key;
  TAcdShrinkEnd End;
};

const TAcdShrinkKey kAcdShrinkKeys[] = {
    {"\"CloudDrive\":", seBrace},      {"\"eTagResponse\":", seQuote}, {"\"version\":", seValue},
    {"\"isShared\":", seValue},        {"\"restricted\":", seValue},   {"\"labels\":", seBracket},
    {"\"contentType\":", seQuote},     {"\"extension\":", seQuote},    {"\"image\":", seBrace},
    {"\"CloudDriveFiles\":", seBrace}, {"\"properties\":{}", seSelf},
};

constexpr char kRemoved = 1;

} // namespace

void AcdShrinkJSON(AnsiString& S) {
  if (S.empty()) return;
  for (const TAcdShrinkKey& K : kAcdShrinkKeys) {
    const size_t KeyLen = std::strlen(K.Key);
    size_t From = 0;
    for (;;) {
      const size_t Found = S.find(K.Key, From);
      if (Found == AnsiString::npos) break;
      size_t Start = Found;
      size_t P = Found + KeyLen;
      if (P >= S.size()) break;
      if (K.End == seQuote && S[P] == '"') ++P;
      if (K.End == seValue) {
        const size_t E = S.find_first_of(",}", P);
        P = E == AnsiString::npos ? S.size() : E;
        if (P >= S.size() || S[P] != ',') {
          --P;
          if (Start > 0 && S[Start - 1] == ',') --Start;
        }
      } else if (K.End == seSelf) {
        P = Found + KeyLen - 1;
      } else {
        const char* EndText = K.End == seBrace ? "}" : K.End == seBracket ? "]" : "\"";
        const size_t E = S.find(EndText, P);
        // A member without its end is left as it is.
        if (E == AnsiString::npos) break;
        P = E;
      }
      if (P + 1 < S.size() && S[P + 1] == ',') {
        ++P;
      } else if (S[Start] != ',' && S[P] != ',') {
        size_t B = Start;
        while (B > 0 && S[B - 1] == kRemoved)
          --B;
        if (B > 0 && S[B - 1] == ',') Start = B - 1;
      }
      for (size_t I = Start; I <= P && I < S.size(); ++I)
        S[I] = kRemoved;
      From = P + 1;
    }
  }
  AnsiString Out;
  Out.reserve(S.size());
  for (char C : S) {
    if (C == '\0') break;
    if (C != kRemoved) Out += C;
  }
  S.swap(Out);
}

AnsiString AcdQuotedAfter(const AnsiString& Text, size_t From, const char* Key, bool& Found,
                          bool& Closed) {
  Found = Closed = false;
  const size_t P = Text.find(Key, From);
  if (P == AnsiString::npos) return AnsiString();
  Found = true;
  const size_t V = P + std::strlen(Key);
  const size_t E = Text.find('"', V);
  if (E == AnsiString::npos) return AnsiString();
  Closed = true;
  return Text.substr(V, E - V);
}

AnsiString AcdLastCheckpoint(const AnsiString& Reply, bool& Closed) {
  Closed = true;
  AnsiString Last;
  size_t From = 0;
  for (;;) {
    bool Found = false, Ok = false;
    const size_t At = Reply.find("\"checkpoint\":\"", From);
    if (At == AnsiString::npos) break;
    const AnsiString V = AcdQuotedAfter(Reply, At, "\"checkpoint\":\"", Found, Ok);
    if (!Ok) {
      Closed = false;
      break;
    }
    Last = V;
    From = At + 1;
  }
  return Last;
}

AnsiString AcdChangesBody(const AnsiString& Checkpoint) {
  if (Checkpoint.empty()) return "{\"maxNodes\": 75000}";
  return "{\"checkpoint\":\"" + Checkpoint + "\"" + ", \"maxNodes\": 75000" +
         ", \"includePurged\": \"true\"}";
}

AnsiString AcdUploadHead(const UnicodeString& Name, const AnsiString& Mime,
                         const UnicodeString& Ext, const AnsiString& ParentID) {
  const AnsiString N = TCloudBase::JSONEscapeUTF8(Name);
  const AnsiString B = kAcdMultipartBoundary;
  // The file name of the part header is a quoted text: a quote or a line
  // break in a name would end it or the header.
  AnsiString F = UTF8Encode(Name);
  for (char& C : F)
    if (C == '"' || C == '\r' || C == '\n') C = '_';
  return "--" + B + "\r\n" + "Content-Type: text/plain; charset=utf-8\r\n" +
         "Content-Disposition: form-data; name=metadata\r\n" + "\r\n" + "{\"name\":\"" + N +
         "\",\"kind\":\"FILE\",\"contentProperties\":{\"name\":\"" + N + "\",\"contentType\":\"" +
         Mime + "\",\"extension\":\"" + TCloudBase::JSONEscapeUTF8(Ext) + "\"},\"parents\":[\"" +
         TCloudBase::JSONEscapeUTF8(UTF8Decode(ParentID)) + "\"]}\r\n" + "--" + B + "\r\n" +
         "Content-Disposition: form-data; name=\"content\";filename=\"" + F + "\"\r\n" +
         "Content-Type: " + Mime + "\r\n" + "\r\n";
}

AnsiString AcdUploadTail() {
  return "\r\n--" + AnsiString(kAcdMultipartBoundary) + "--";
}

AnsiString AcdStampData(const UnicodeString& ID, int64_t Size, TDateTime UploadedUTC,
                        TDateTime ModifiedUTC) {
  return UTF8Encode(u"id=" + ID + u",size=" + IntToStr(Size) + u",uploaded=" +
                    DateTimeToISOText(UploadedUTC) + u",modified=" +
                    DateTimeToISOText(ModifiedUTC));
}

AnsiString AcdPropertiesBody(const UnicodeString& NewName, const AnsiString& Stamp) {
  AnsiString B = "{ ";
  if (!NewName.empty()) B += "\"name\" : \"" + TCloudBase::JSONEscapeUTF8(NewName) + "\" ";
  if (!Stamp.empty()) {
    if (B.size() > 5) B += ", ";
    B += "\"properties\": {\"Quorvanta\": {\"stampdata\":\"" +
         TCloudBase::JSONEscapeUTF8(UTF8Decode(Stamp)) + "\"} }";
  }
  return B + "}";
}

TDateTime AcdStampModified(const UnicodeString& Stamp, const UnicodeString& ID, int64_t Size) {
  const UnicodeString SID = TCloudBase::CommaPairValue(Stamp, u"id");
  const UnicodeString SSize = TCloudBase::CommaPairValue(Stamp, u"size");
  const UnicodeString SMod = TCloudBase::CommaPairValue(Stamp, u"modified");
  // A stamp written for another node or another size says nothing of this one.
  if (SID != ID || SSize != IntToStr(Size) || SMod.size() < 19) return 0;
  return TCloudBase::IsoToDateTimeUTC(SMod);
}

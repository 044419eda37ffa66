/*
 * Builds and reads the texts an upload exchanges with the service, and chooses the upload method
 * and the number of parallel uploads. Nothing here does I/O or keeps state between calls. When an
 * upload resumes, GDriveStatusQueryRange words the question how far the server got,
 * GDriveResumeOffset turns the answer's headers into the next byte to send, and GDriveContentRange
 * describes the bytes sent from there.
 */
#include "GDriveTransferText.h"

#include <cmath>
#include <cstdio>

#include "CloudBase.h"
#include "DateUtils.h"

namespace {

char LowerAscii(char C) {
  return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C;
}

bool IsBlank(char C) {
  return C == ' ' || C == '\t';
}

} // namespace

AnsiString GDriveIsoZ(TDateTime UTC) {
  int Y = 0, Mo = 0, D = 0, H = 0, Mi = 0, S = 0, Ms = 0;
  // No zone conversion takes place, so the caller must pass UTC. Milliseconds are dropped:
  // 12:30:45.678 becomes "12:30:45.00Z".
  DecodeDateTime(UTC, Y, Mo, D, H, Mi, S, Ms);
  char Buf[40];
  std::snprintf(Buf, sizeof Buf, "%04d-%02d-%02dT%02d:%02d:%02d.00Z", Y, Mo, D, H, Mi, S);
  return Buf;
}

AnsiString GDriveUploadMetadata(const UnicodeString& Name, const UnicodeString& Description,
                                const AnsiString& MimeType, const UTF8String& ParentId,
                                const TDateTime* ModifiedUTC) {
  AnsiString M = "{\"name\":\"" + TCloudBase::JSONEscapeUTF8(Name) + "\"";
  if (!Description.empty())
    M += ",\"description\":\"" + TCloudBase::JSONEscapeUTF8(Description) + "\"";
  // Type and parent are decoded first because the escaping function is given wide text, as with
  // the name.
  M += ",\"mimeType\":\"" + TCloudBase::JSONEscapeUTF8(UTF8Decode(MimeType)) + "\"";
  M += ",\"parents\":[\"" + TCloudBase::JSONEscapeUTF8(UTF8Decode(ParentId)) + "\"]";
  if (ModifiedUTC) M += ",\"modifiedTime\":\"" + GDriveIsoZ(*ModifiedUTC) + "\"";
  return M + "}";
}

AnsiString GDriveRemoveParents(const AnsiString& Metadata, const AnsiString& Boundary) {
  // Works on the text instead of parsing it, so all else stays byte for byte as it was. When the
  // key or its brackets are not found within the limit, the input comes back unchanged.
  const size_t Start = Metadata.find("\"parents\":");
  if (Start == AnsiString::npos) return Metadata;
  size_t Limit = AnsiString::npos;
  if (!Boundary.empty()) Limit = Metadata.find(Boundary, Start);
  // Without a boundary in the text, the next closing brace ends the search, so brackets further on
  // are not mistaken for the member's.
  if (Limit == AnsiString::npos) Limit = Metadata.find('}', Start);
  if (Limit == AnsiString::npos) return Metadata;
  const size_t Open = Metadata.find('[', Start);
  if (Open == AnsiString::npos || Open > Limit) return Metadata;
  const size_t Close = Metadata.find(']', Open);
  if (Close == AnsiString::npos || Close > Limit) return Metadata;
  size_t From = Start, To = Close + 1;
  // The separating comma: the one before the member, or (for a first
  // member) the one after it.
  size_t B = From;
  while (B > 0 && IsBlank(Metadata[B - 1]))
    --B;
  // Exactly one comma goes: {"name":"a","parents":["p"]} becomes {"name":"a"}, and
  // {"parents":["p"], "name":"a"} becomes the same.
  if (B > 0 && Metadata[B - 1] == ',') {
    From = B - 1;
  } else {
    size_t A = To;
    while (A < Metadata.size() && IsBlank(Metadata[A]))
      ++A;
    if (A < Metadata.size() && Metadata[A] == ',') {
      To = A + 1;
      while (To < Metadata.size() && IsBlank(Metadata[To]))
        ++To;
    }
  }
  return Metadata.substr(0, From) + Metadata.substr(To);
}

AnsiString GDriveMultipartFirstPart(const AnsiString& Metadata, const AnsiString& LocalMime,
                                    const AnsiString& Boundary) {
  const AnsiString ContentMime = LocalMime == "text/plain" ? "application/octet-stream" : LocalMime;
  // The text starts with the first part's headers, so the opening delimiter has to precede it, and
  // the file's bytes and the closing delimiter have to follow.
  return "Content-Type: application/json; charset=UTF-8\r\n\r\n" + Metadata + "\r\n\r\n--" +
         Boundary + "\r\nContent-Type: " + ContentMime + "\r\n\r\n";
}

AnsiString GDriveHeaderValue(const AnsiString& ResponseHeaders, const AnsiString& Name) {
  AnsiString Want;
  for (char C : Name)
    Want += LowerAscii(C);
  size_t P = 0;
  while (P < ResponseHeaders.size()) {
    size_t E = ResponseHeaders.find_first_of("\r\n", P);
    if (E == AnsiString::npos) E = ResponseHeaders.size();
    const size_t Colon = ResponseHeaders.find(':', P);
    // The name must fill the line up to its colon, so "Range" does not match "Content-Range". A
    // colon beyond E belongs to a later line.
    if (Colon != AnsiString::npos && Colon < E && Colon - P == Want.size()) {
      bool Same = true;
      for (size_t I = 0; I < Want.size() && Same; ++I)
        Same = LowerAscii(ResponseHeaders[P + I]) == Want[I];
      if (Same) {
        size_t V = Colon + 1, VE = E;
        while (V < VE && IsBlank(ResponseHeaders[V]))
          ++V;
        while (VE > V && IsBlank(ResponseHeaders[VE - 1]))
          --VE;
        return ResponseHeaders.substr(V, VE - V);
      }
    }
    // Runs of line ends are skipped as one, so an empty line does not stop the search; the first
    // match wins.
    P = E;
    while (P < ResponseHeaders.size() && (ResponseHeaders[P] == '\r' || ResponseHeaders[P] == '\n'))
      ++P;
  }
  return {};
}

int64_t GDriveResumeOffset(const AnsiString& ResponseHeaders) {
  const AnsiString V = GDriveHeaderValue(ResponseHeaders, "Range");
  const size_t Dash = V.find('-');
  // Without a usable range the upload starts again from byte 0.
  if (Dash == AnsiString::npos) return 0;
  int64_t Last = 0;
  size_t I = Dash + 1, Digits = 0;
  for (; I < V.size() && V[I] >= '0' && V[I] <= '9' && Digits < 18; ++I, ++Digits)
    Last = Last * 10 + (V[I] - '0');
  if (Digits == 0 || I != V.size()) return 0;
  // The header names the last byte held, so "bytes=0-524287" resumes at 524288.
  return Last + 1;
}

AnsiString GDriveContentRange(int64_t Offset, int64_t Size) {
  return GDriveContentRange(Offset, Size, Size);
}

AnsiString GDriveContentRange(int64_t Offset, int64_t End, int64_t Size) {
  // End is exclusive but the header's last byte is inclusive: 0, 1000 and 5000 give "bytes
  // 0-999/5000". End must be greater than Offset, as this form cannot express an empty range.
  return "bytes " + std::to_string(Offset) + "-" + std::to_string(End - 1) + "/" +
         std::to_string(Size);
}

AnsiString GDriveStatusQueryRange(int64_t Size) {
  return "bytes */" + std::to_string(Size);
}

bool GDriveUseResumable(bool Convert, int64_t Size, bool ForceResumable,
                        const UnicodeString& TempFileName) {
  // Comes before the forced case, so ForceResumable cannot override it; an empty file has no byte
  // range to state.
  if (Convert || Size == 0) return false;
  if (!ForceResumable && Size < kGDriveResumableThreshold)
    return !TempFileName.empty() && (TempFileName[0] == u'.' || TempFileName[0] == u'~');
  return true;
}

int32_t GDriveMaxParallelUploads(double& JobSpecific) {
  // The negated test also catches NaN, which a plain "less than 1" would let through. The caller's
  // variable changes too: 0.5 becomes 8, while 3.7 stays and gives 3, and 20 stays and gives 8.
  if (!(JobSpecific >= 1.0)) JobSpecific = 8.0;
  const double W = std::floor(JobSpecific);
  if (W >= 8.0) return 8;
  return W < 1.0 ? 1 : static_cast<int32_t>(W);
}

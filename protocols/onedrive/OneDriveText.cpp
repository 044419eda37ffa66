#include "OneDriveText.h"

#include <cstdio>

#include "CloudBase.h"
#include "SyncProtocolSharedTypes.h"

namespace {

bool EqualNoCase(const UnicodeString& A, const char16_t* B) {
  return LowerCase(A) == UnicodeString(B);
}

// CON, COM1, LPT9.txt: reserved with or without an extension.
bool ReservedDeviceName(const UnicodeString& Name) {
  UnicodeString Stem = Name;
  const size_t Dot = Stem.find(u'.');
  if (Dot != UnicodeString::npos) Stem = Stem.substr(0, Dot);
  Stem = LowerCase(Stem);
  for (const char16_t* R : {u"con", u"prn", u"aux", u"nul"})
    if (Stem == R) return true;
  if (Stem.size() == 4 && (Stem.rfind(u"com", 0) == 0 || Stem.rfind(u"lpt", 0) == 0) &&
      Stem[3] >= u'0' && Stem[3] <= u'9')
    return true;
  return false;
}

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

UnicodeString OneDriveNameProblem(const UnicodeString& Name) {
  if (Name.empty()) return u"the name is empty";
  if (Name.front() == u' ') return u"it starts with a space";
  if (Name.back() == u' ') return u"it ends with a space";
  if (Name.back() == u'.') return u"it ends with .";
  for (char16_t C : Name) {
    if (C < 0x20 || C == 0x7F) return u"it holds a control character";
    if (UnicodeString(u"\\/:*<>|?\"").find(C) != UnicodeString::npos)
      return UnicodeString(u"it holds ") + C;
  }
  if (ReservedDeviceName(Name) || EqualNoCase(Name, u".lock") || EqualNoCase(Name, u"desktop.ini"))
    return u"the name is reserved";
  if (LowerCase(Name).find(u"_vti_") != UnicodeString::npos) return u"it holds _vti_";
  if (Name.rfind(u"~$", 0) == 0) return u"it starts with ~$";
  return UnicodeString();
}

void CheckOneDriveFileNameValid(const UnicodeString& Name) {
  const UnicodeString Why = OneDriveNameProblem(Name);
  if (Why.empty()) return;
  throw EQVFTPErrorDoNotRetry(u"File or folder name not allowed on OneDrive: " + Name + u" (" +
                              Why +
                              u")\r\nA file or folder name must not end with . or a space, "
                              u"start with a space, and must not contain any of the "
                              u"following characters: \\/:*<>|?\"");
}

AnsiString OneDriveIsoOfFileTime(int64_t FileTime) {
  int64_t Secs = FileTime / 10000000 - 11644473600LL;
  int64_t Days = Secs >= 0 ? Secs / 86400 : (Secs - 86399) / 86400;
  int64_t Rem = Secs - Days * 86400;
  // Civil date of a day count since 1970 (proleptic Gregorian).
  int64_t Z = Days + 719468;
  const int64_t Era = (Z >= 0 ? Z : Z - 146096) / 146097;
  const int64_t Doe = Z - Era * 146097;
  const int64_t Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;
  int64_t Y = Yoe + Era * 400;
  const int64_t Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);
  const int64_t Mp = (5 * Doy + 2) / 153;
  const int64_t D = Doy - (153 * Mp + 2) / 5 + 1;
  const int64_t M = Mp < 10 ? Mp + 3 : Mp - 9;
  if (M <= 2) ++Y;
  char B[40];
  std::snprintf(B, sizeof B, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", (long long)Y,
                (long long)M, (long long)D, (long long)(Rem / 3600), (long long)(Rem / 60 % 60),
                (long long)(Rem % 60));
  return B;
}

int64_t OneDriveFileTimeOfDate(TDateTime D) {
  // 1899-12-30 is 109205 days after 1601-01-01.
  // To the millisecond: a day fraction holds no finer time, and a time of
  // whole seconds must not come back a hair below them.
  const double Ms = (double(D) + 109205.0) * 86400000.0;
  return int64_t(Ms + (Ms >= 0 ? 0.5 : -0.5)) * 10000;
}

AnsiString OneDriveItemMetadataJSON(const UnicodeString& Name, const UnicodeString& ParentID,
                                    bool RootPath, const int64_t* Modified, const int64_t* Created,
                                    bool SourceFlag, const char* Conflict) {
  AnsiString M;
  auto Add = [&M](const AnsiString& Part) {
    if (!M.empty()) M += ",";
    M += Part;
  };
  if (!Name.empty()) Add("\"name\":\"" + TCloudBase::JSONEscapeUTF8(Name) + "\"");
  if (RootPath)
    Add("\"parentReference\":{\"path\":\"/drive/root:/\"}");
  else if (!ParentID.empty())
    Add("\"parentReference\":{\"id\":\"" + TCloudBase::JSONEscapeUTF8(ParentID) + "\"}");
  if (Modified)
    Add("\"fileSystemInfo\":{\"createdDateTime\":\"" +
        OneDriveIsoOfFileTime(Created ? *Created : *Modified) + "\",\"lastModifiedDateTime\":\"" +
        OneDriveIsoOfFileTime(*Modified) + "\"}");
  if (SourceFlag) Add("\"@content.sourceUrl\":\"cid:content\"");
  if (Conflict && *Conflict) Add(AnsiString("\"@name.conflictBehavior\":\"") + Conflict + "\"");
  return "{" + M + "}";
}

void TQuickXorHash::Update(const void* Data, size_t Len) {
  const auto* P = static_cast<const uint8_t*>(Data);
  for (size_t I = 0; I < Len; ++I) {
    const uint32_t Bit = FShift;
    const uint32_t Byte = Bit / 8, Off = Bit % 8;
    const uint16_t V = uint16_t(P[I]) << Off;
    FData[Byte] ^= uint8_t(V);
    // Bits past the end of the ring wrap round to its start.
    if (Off) FData[(Byte + 1) % 20] ^= uint8_t(V >> 8);
    FShift = (FShift + 11) % 160;
  }
  FLength += Len;
}

AnsiString TQuickXorHash::FinalBase64() const {
  uint8_t H[20];
  for (int I = 0; I < 20; ++I)
    H[I] = FData[I];
  for (int I = 0; I < 8; ++I)
    H[12 + I] ^= uint8_t(FLength >> (8 * I));
  AnsiString R;
  for (int I = 0; I < 20; I += 3) {
    const uint32_t N = (uint32_t(H[I]) << 16) | (I + 1 < 20 ? uint32_t(H[I + 1]) << 8 : 0) |
                       (I + 2 < 20 ? uint32_t(H[I + 2]) : 0);
    R += kB64[(N >> 18) & 63];
    R += kB64[(N >> 12) & 63];
    R += I + 1 < 20 ? kB64[(N >> 6) & 63] : '=';
    R += I + 2 < 20 ? kB64[N & 63] : '=';
  }
  return R;
}

int32_t OneDriveThrottleSeconds(const UnicodeString& Message) {
  const size_t W = Message.find(u"Wait");
  if (W == UnicodeString::npos) return 0;
  UnicodeString T = Trim(Message.substr(W + 4, 100));
  int64_t N = 0;
  for (char16_t C : T) {
    if (C < u'0' || C > u'9' || N > 100000) break;
    N = N * 10 + (C - u'0');
  }
  return int32_t(N + 1);
}

void RaiseOneDriveNotAsListed(const UnicodeString& Name) {
  throw EQVFTPErrorDoNotRetry(u"OneDrive holds another version of " + Name +
                              u" than the one this run listed (stored by another client since): "
                              u"it is not replaced");
}

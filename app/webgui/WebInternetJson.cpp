#include "WebInternetJson.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "Certificates.h"
#include "Classes.h"
#include "QVGlobal.h"
#include "QVJSON.h"
#include "RemoteCharsets.h"
#include "SyncAppBase.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfileBaseClass.h"
#include "TextFiles.h"
#include "WebInternetJsonParts.h"
#include "WebJson.h"

namespace {

struct TGroupNames {
  const char16_t* Group;
  std::vector<const char16_t*> Names;
};

const std::vector<TGroupNames>& GroupTable() {
  static const std::vector<TGroupNames> T = {
      {u"FTP", {u"FTP"}},
      {u"SSH", {u"SSH"}},
      {u"WebDAV", {u"WebDAV"}},
      {u"HTTP", {u"HTTP"}},
      {u"Amazon S3", {u"Amazon S3"}},
      {u"Azure", {u"Azure", u"SugarSync", u"Rackspace", u"MediaFire", u"B2", u"Mega"}},
      {u"Glacier", {u"Glacier"}},
      {u"RSync", {u"RSync"}},
      {u"Google Drive", {u"Google Drive"}},
      {u"GDriveAlike",
       {u"OneDrvNew", u"OneDriveDE", u"OneDrive for Business", u"Amazon Cloud Drive", u"DropBoxV2",
        u"Box", u"Hubic"}},
  };
  return T;
}

UnicodeString WithoutTabs(UnicodeString S) {
  std::erase(S, u'\t');
  return S;
}

// One item of the list's comma text: quoted, a quote inside doubled (the
// comma text's own rule, which its reader undoes).
UnicodeString QuotedItem(const UnicodeString& S) {
  UnicodeString R = u"\"";
  for (char16_t C : S) {
    R += C;
    if (C == u'"') R += u'"';
  }
  return R + u"\"";
}

UnicodeString Choices(const std::vector<UnicodeString>& Column, bool TrimThem) {
  UnicodeString R = u"none";
  for (int32_t I = 0; I < ClientCertificates.Count && I < static_cast<int32_t>(Column.size()); ++I)
    R += u"\r" + (TrimThem ? Trim(Column[I]) : Column[I]);
  return R;
}

UnicodeString CommonTail(const TFTPSettings& F) {
  int32_t Timeout = 0, Retries = 0;
  bool Rotate = false;
  tSyncAppBase::LoadFTPTimeoutSettings(Timeout, Retries, Rotate);
  UnicodeString Local, Server;
  SplitCustomReplacements(Local, Server);
  using namespace ftpflag;
  TJsonPairsText J;
  J.Int(u"internet_protocol_timeout", Timeout);
  J.Int(u"internet_protocol_retries", Retries);
  J.Flag(u"internet_protocol_adv_replace_characters", FlagBit(F, Replace));
  J.Flag(u"internet_protocol_adv_cbReplaceColons", FlagBit(F, Colons));
  J.Flag(u"internet_protocol_adv_cbUploadUpperCase", FlagBit(F, Upper));
  J.Flag(u"internet_protocol_adv_cbUploadLowerCase", FlagBit(F, Lower));
  J.Flag(u"internet_protocol_adv_cbAutomatic", FlagBit(F, Automatic));
  J.Flag(u"internet_protocol_adv_cbAutomaticWinCompatible", FlagBit(F, AutomaticWin));
  J.Flag(u"internet_protocol_adv_cbCustomReplacements", FlagBit(F, Custom));
  J.Text(u"internet_protocol_adv_CustomReplacementsOtherSide", Local);
  J.Text(u"internet_protocol_adv_CustomReplacementsServerSide", Server);
  return J.Result();
}

} // namespace

bool FlagBit(const TFTPSettings& F, int Bit) {
  return (static_cast<uint32_t>(F.FTPFlags) >> Bit & 1u) != 0;
}

void SetFlagBit(TFTPSettings& F, int Bit, bool On) {
  const uint32_t Mask = 1u << Bit;
  const uint32_t V = static_cast<uint32_t>(F.FTPFlags);
  F.FTPFlags = static_cast<int32_t>(On ? (V | Mask) : (V & ~Mask));
}

bool ReadFlagBit(const TJSONObject* O, const UnicodeString& Key, TFTPSettings& F, int Bit,
                 bool Inverted) {
  bool B = false;
  if (!JsonReadBool(O, Key, B)) return false;
  SetFlagBit(F, Bit, B != Inverted);
  return true;
}

int32_t CharsetIndex(const TFTPSettings& F) {
  if (FlagBit(F, ftpflag::UTF8)) return 1;
  return FlagBit(F, ftpflag::Latin1) ? 2 : 0;
}

void ReadCharsetIndex(const TJSONObject* O, const UnicodeString& Key, TFTPSettings& F) {
  int32_t I = 0;
  if (!JsonReadInteger(O, Key, I) || I < 0 || I > 2) return;
  SetFlagBit(F, ftpflag::UTF8, I == 1);
  SetFlagBit(F, ftpflag::Latin1, I == 2);
}

void WriteProxyKeys(TJsonPairsText& J, const UnicodeString& Prefix, const UnicodeString& LoginKey,
                    const TFTPSettings& F) {
  J.Utf8(Prefix + u"proxy_proxy_host", F.sProxyHost);
  J.Utf8(LoginKey, F.sProxyUser);
  J.Text(Prefix + u"proxy_password", WebPasswordMarkerFor(F.sProxyPassword));
  J.Int(Prefix + u"proxy_proxy_port", F.ProxyPort);
}

void ReadProxyKeys(const TJSONObject* O, const UnicodeString& Prefix, const UnicodeString& LoginKey,
                   TFTPSettings& F) {
  JsonReadInteger(O, Prefix + u"proxy_proxy_port", F.ProxyPort);
  JsonReadUtf8(O, Prefix + u"proxy_proxy_host", F.sProxyHost);
  JsonReadUtf8(O, LoginKey, F.sProxyUser);
  JsonReadSecretUtf8(O, Prefix + u"proxy_password", F.sProxyPassword);
}

UnicodeString ProtocolSettingsGroup(const UnicodeString& ProtocolName) {
  for (const TGroupNames& G : GroupTable())
    for (const char16_t* N : G.Names)
      if (ProtocolName == N) return G.Group;
  return UnicodeString();
}

namespace {
// The protocol numbers of a dialog's library choices.
struct TLibraryChoice {
  const char16_t* Name;
  int32_t Methods[3];
  bool AnyIndex;
};

const TLibraryChoice* LibraryChoiceOf(const UnicodeString& ProtocolName) {
  static const TLibraryChoice Choices[] = {
      {u"FTP", {0, 1, 2}, false},     {u"SSH", {3, 11, 12}, false},
      {u"WebDAV", {4, 5, 10}, false}, {u"Amazon S3", {6, 6, 6}, true},
      {u"Azure", {9, 9, 9}, true},    {u"HTTP", {7, 7, 7}, true},
      {u"RSync", {14, 14, 14}, true}, {u"Glacier", {15, 15, 15}, true},
  };
  for (const TLibraryChoice& C : Choices)
    if (ProtocolName == C.Name) return &C;
  return nullptr;
}

// A side not yet of a protocol with a library choice (a new side, a local
// one) starts from what ADD stores for a URL of it, not from the library
// number it had.
TFTPSettings DialogSettings(const TFTPSettings& Side, const UnicodeString& ProtocolName) {
  const TLibraryChoice* C = LibraryChoiceOf(ProtocolName);
  if (!C || C->AnyIndex ||
      std::find(std::begin(C->Methods), std::end(C->Methods), Side.FTPMethod) !=
          std::end(C->Methods))
    return Side;
  TFTPSettings F = Side;
  SetInternetDefaultsOfProtocol(C->Methods[0], F);
  return F;
}
} // namespace

void SetProtocolMethod(TFTPSettings& F, const UnicodeString& ProtocolName, int32_t Index) {
  if (const TLibraryChoice* C = LibraryChoiceOf(ProtocolName)) {
    if (Index >= 0 && Index <= 2)
      F.FTPMethod = C->Methods[Index];
    else if (C->AnyIndex)
      F.FTPMethod = C->Methods[0];
    return;
  }
  F.FTPMethod = 16;
  F.sExternalProtocolName = UTF8Encode(ProtocolName);
}

UnicodeString InternetSettingsJson(const UnicodeString& StoredPath, const tSyncProfileBase& P,
                                   const TFTPSettings& F, const UnicodeString& ProtocolName) {
  UnicodeString Scheme, Host, Path, User, Password;
  ParseUrlParts(StoredPath, false, false, Scheme, Host, Path, User, Password);
  const TInternetUrlParts Url{Scheme + Host, Path, User, WebPasswordMarkerFor(Password)};
  UnicodeString Group = ProtocolSettingsGroup(ProtocolName);
  if (Group.empty()) Group = u"GDriveAlike";
  TJsonPairsText J;
  WriteGroupKeys(Group, ProtocolName, Url, P, F, J);
  UnicodeString R = u"{\"Name\":\"" + JsonEscapeW(ProtocolName) + u"\", ";
  if (!J.Result().empty()) R += J.Result() + u",";
  R += CommonTail(F) + u"}";
  // The object carries no secret: the protocol log may have it.
  if (Group == u"SSH" && EnsureThreadProtocolLog()) ThreadProtocolLog().Writeln(R);
  return R;
}

UnicodeString InternetSettingsJson(const tSyncProfileBase& P, bool Left,
                                   const UnicodeString& ProtocolName) {
  return Left
             ? InternetSettingsJson(P.StoredLeftPath, P,
                                    DialogSettings(P.LeftFTPSettings, ProtocolName), ProtocolName)
             : InternetSettingsJson(P.StoredRightPath, P,
                                    DialogSettings(P.RightFTPSettings, ProtocolName), ProtocolName);
}

void ApplyInternetSettings(tSyncProfileBase& P, TFTPSettings& F, const UnicodeString& ProtocolName,
                           const TJSONObject* O) {
  int32_t Timeout = 0, Retries = 0, I = 0;
  bool Rotate = false;
  tSyncAppBase::LoadFTPTimeoutSettings(Timeout, Retries, Rotate);
  if (JsonReadInteger(O, u"internet_protocol_timeout", I) && I >= 5) Timeout = I;
  if (JsonReadInteger(O, u"internet_protocol_retries", I) && I >= 0) Retries = I;
  UnicodeString Local, Server;
  if (JsonReadString(O, u"internet_protocol_adv_CustomReplacementsOtherSide", Local) &&
      JsonReadString(O, u"internet_protocol_adv_CustomReplacementsServerSide", Server))
    SetCustomReplacements(Local, Server);
  tSyncAppBase::SaveFTPTimeoutSettings(Timeout, Retries);

  UnicodeString Group = ProtocolSettingsGroup(ProtocolName);
  if (Group.empty()) Group = u"GDriveAlike";
  ReadGroupKeys(Group, ProtocolName, P, F, O);

  using namespace ftpflag;
  bool Replace = false;
  if (JsonReadBool(O, u"internet_protocol_adv_replace_characters", Replace)) {
    SetFlagBit(F, ftpflag::Replace, Replace);
    if (Replace) {
      ReadFlagBit(O, u"internet_protocol_adv_cbReplaceColons", F, Colons);
      ReadFlagBit(O, u"internet_protocol_adv_cbUploadUpperCase", F, Upper);
      ReadFlagBit(O, u"internet_protocol_adv_cbUploadLowerCase", F, Lower);
      ReadFlagBit(O, u"internet_protocol_adv_cbCustomReplacements", F, Custom);
      ReadFlagBit(O, u"internet_protocol_adv_cbAutomatic", F, Automatic);
    }
  }
  RefuseValuesThatDoNotFit(P);
}

void ApplyInternetSettingsForm(tSyncProfileBase& P, const UnicodeString& FormName,
                               const TJSONObject* O) {
  UnicodeString Rest = FormName;
  FetchToken(Rest, u"_");
  FetchToken(Rest, u"_");
  const UnicodeString Side = FetchToken(Rest, u"_");
  const UnicodeString Protocol = FetchToken(Rest, u"_");
  TFTPSettings* F = Side == u"LEFT"    ? &P.LeftFTPSettings
                    : Side == u"RIGHT" ? &P.RightFTPSettings
                                       : nullptr;
  if (!F) throw Exception(u"Not found Left or Right settings");
  ApplyInternetSettings(P, *F, Protocol, O);
}

void SplitCustomReplacements(UnicodeString& Local, UnicodeString& Server) {
  Local.clear();
  Server.clear();
  TStringList L;
  L.SetCommaText(LoadCustomReplacements());
  for (int32_t I = 0; I + 1 < L.Count(); I += 2) {
    if (I > 0) {
      Local += u"\r";
      Server += u"\r";
    }
    Local += L.Strings(I);
    Server += L.Strings(I + 1);
  }
}

void SetCustomReplacements(const UnicodeString& Local, const UnicodeString& Server) {
  const std::vector<UnicodeString> LocalLines = SplitWebLines(Local),
                                   ServerLines = SplitWebLines(Server);
  const size_t N = std::min(LocalLines.size(), ServerLines.size());
  UnicodeString List;
  for (size_t I = 0; I < N; ++I) {
    if (LocalLines[I].empty() && ServerLines[I].empty()) continue;
    const UnicodeString L = WithoutTabs(LocalLines[I]), S = WithoutTabs(ServerLines[I]);
    if (L.empty() && S.empty()) continue;
    for (size_t J = 0; J < N; ++J) {
      const UnicodeString LJ = WithoutTabs(LocalLines[J]), SJ = WithoutTabs(ServerLines[J]);
      // A skipped pair is no replacement to collide with.
      if (J == I || (LJ.empty() && SJ.empty())) continue;
      const char16_t* Side = LJ == L ? u"local side" : SJ == S ? u"server side" : nullptr;
      if (Side)
        throw Exception(u"Duplicate character (" + UnicodeString(Side) + u"): " +
                        (Side[0] == u'l' ? L : S) +
                        u".\r\n\r\nPlease note that all replacements must be unique because they "
                        u"are executed in both directions.");
    }
    if (!List.empty()) List += u",";
    List += QuotedItem(L) + u"," + QuotedItem(S);
  }
  SaveCustomReplacements(List);
}

UnicodeString CertificateNameChoices() {
  return Choices(ClientCertificates.Names, true);
}

UnicodeString PrivateKeyFileChoices() {
  return Choices(ClientCertificates.Keys, false);
}

UnicodeString PublicKeyFileChoices() {
  return Choices(ClientCertificates.Certs, false);
}

int32_t CertificateComboIndex(const UnicodeString& Name) {
  for (int32_t I = 0;
       I < ClientCertificates.Count && I < static_cast<int32_t>(ClientCertificates.Names.size());
       ++I)
    if (ClientCertificates.Names[I] == Name) return I + 1;
  return 0;
}

std::vector<UnicodeString> SplitWebLines(const UnicodeString& Text) {
  std::vector<UnicodeString> Lines;
  if (Text.empty()) return Lines;
  UnicodeString Line;
  for (size_t I = 0; I < Text.size(); ++I) {
    const char16_t C = Text[I];
    if (C == u'\r' || C == u'\n') {
      Lines.push_back(Line);
      Line.clear();
      if (C == u'\r' && I + 1 < Text.size() && Text[I + 1] == u'\n') ++I;
    } else {
      Line += C;
    }
  }
  Lines.push_back(Line);
  return Lines;
}

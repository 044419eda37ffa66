/*
 * Turns the internet settings of one profile side into JSON keys and takes posted keys back, with
 * a writer and a reader for each protocol group. WriteGroupKeys and ReadGroupKeys at the end pick
 * the pair by group name; the rest is private to this file. Writers append to a shared
 * TJsonPairsText, and readers change the side's settings F and some fields of the profile P in
 * place, row by row. A refused value raises in the middle of a reader, so the rows before it have
 * already changed F and P. Key texts and number mappings stand in both halves of a pair and must
 * be changed together.
 */
#include <algorithm>
#include <vector>

#include "Certificates.h"
#include "QVJSON.h"
#include "GDriveDocs.h"
#include "SyncProfileBaseClass.h"
#include "WebInternetJson.h"
#include "WebInternetJsonParts.h"
#include "WebJson.h"

using namespace ftpflag;

namespace {

// The default SSH cipher set, which a low half of 0 asks for.
constexpr int64_t DefaultEncryptionAlgorithms = 8454664191; // 0x1F7EFEFFF

// Radio names of one setting, value 0 first.
struct TRadio {
  // The position of a name is the number stored in the settings, so reordering or inserting names
  // changes the meaning of stored profiles.
  std::vector<const char16_t*> Names;
};

// A stored number outside the list gives an empty text instead of reading past the vector, and the
// reply then names no radio button. With FtpSecurityMode, 2 gives the third name and 3 gives "".
UnicodeString RadioName(const TRadio& R, int32_t V) {
  return V >= 0 && V < static_cast<int32_t>(R.Names.size()) ? UnicodeString(R.Names[V])
                                                            : UnicodeString();
}

// A name the dialog does not offer is refused: stored as a number the
// profile cannot hold, it would come back as the first choice, for the
// security modes a connection without TLS.
[[noreturn]] void RefuseName(const UnicodeString& Key, const std::vector<UnicodeString>& Names,
                             const UnicodeString& Posted) {
  UnicodeString List;
  for (const UnicodeString& N : Names)
    List += (List.empty() ? u"" : u", ") + N;
  // The message lists the accepted names, for example "<key> takes one of a, b, not c". Since this
  // function does not return, the callers need no code for the refused case after it.
  throw ERangeError(Key + u" takes one of " + List + u", not " + Posted);
}

// An absent key leaves Field as it was. A posted name must match exactly, letter case included,
// and its position is stored; an unknown name raises before Field is touched.
void ReadRadio(const TJSONObject* O, const UnicodeString& Key, const TRadio& R, int32_t& Field) {
  UnicodeString S;
  if (!JsonReadString(O, Key, S)) return;
  for (size_t I = 0; I < R.Names.size(); ++I)
    if (S == R.Names[I]) {
      Field = static_cast<int32_t>(I);
      return;
    }
  RefuseName(Key, std::vector<UnicodeString>(R.Names.begin(), R.Names.end()), S);
}

// The SSL and TLS versions: the connections speak TLS 1.2 or later
// whatever is stored, so every stored version shows as the TLS choice and
// any version name posted stores it (3).
constexpr int32_t TlsVersion = 3;

// Stored values 0 to 3 all give the same TLS name behind the group's prefix, and a value outside
// them gives an empty text. A stored 1 and a stored 3 therefore look alike in the dialog.
UnicodeString TlsVersionName(const char16_t* Prefix, int32_t Stored) {
  return Stored >= 0 && Stored <= TlsVersion ? UnicodeString(Prefix) + u"TLSv_1_1_2"
                                             : UnicodeString();
}

// The older version names are still accepted, so a page posting one of them is not refused, but 3
// is stored whichever name came. An absent key changes nothing.
void ReadTlsVersion(const TJSONObject* O, const UnicodeString& Key, const char16_t* Prefix,
                    int32_t& Field) {
  UnicodeString S;
  if (!JsonReadString(O, Key, S)) return;
  std::vector<UnicodeString> Names;
  for (const char16_t* V : {u"SSLv2", u"SSLv2_3", u"SSLv3", u"TLSv_1_1_2"})
    Names.push_back(UnicodeString(Prefix) + V);
  // Only the last name is offered in the message, so the TLS name has to stay at the end of the
  // list above.
  if (std::find(Names.begin(), Names.end(), S) == Names.end()) RefuseName(Key, {Names.back()}, S);
  Field = TlsVersion;
}

// SecurityMode is 0 for none, 1 for implicit and 2 for explicit TLS. The spelling of the names is
// part of the exchange with the page and is compared exactly, so correcting it here alone would
// make posts be refused.
const TRadio FtpSecurityMode{{u"rbIntProtSet_FTP_Security_security_none",
                              u"rbIntProtSet_FTP_Security_security_implisit_tsl",
                              u"rbIntProtSet_FTP_Security_security_explisit_tsl"}};
const TRadio FtpAuthCmd{{u"rbIntProtSet_FTP_Security_auto", u"rbIntProtSet_FTP_Security_TLS",
                         u"rbIntProtSet_FTP_Security_SSL", u"rbIntProtSet_FTP_Security_TLSC",
                         u"rbIntProtSet_FTP_Security_TLSP"}};
// The storage groups have two choices each, 0 for none and 1 for TLS. WriteStorageTail relies on
// these two positions when it works out the shown choice from a flag.
const TRadio S3Security{
    {u"rbIntProtSet_AmazonS3_Security_None", u"rbIntProtSet_AmazonS3_Security_TLS"}};
const TRadio AzureSecurity{
    {u"rbIntProtSet_Azure_Security_None", u"rbIntProtSet_Azure_Security_TLS"}};
const TRadio GlacierSecurity{
    {u"rbIntProtSet_Glacier_Security_None", u"rbIntProtSet_Glacier_Security_TLS"}};

// The stored profile writes "none" for no certificate.
bool HasCertificate(const TFTPSettings& F) {
  // Both an empty name and the exact text "none" count as no certificate. The result only feeds
  // the certificate check boxes of the FTP and SSH replies.
  return !F.sCertificateName.empty() && F.sCertificateName != "none";
}

// FTP and SSH share this mapping from the method number to the position in the library list: 1 and
// 11 give 1, 2 and 12 give 2, and other numbers show the first entry. The way back goes through
// SetProtocolMethod, which also needs the protocol name, as one position stands for different
// methods.
int32_t FtpSshLibraryIndex(int32_t Method) {
  switch (Method) {
  case 1:
  case 11:
    return 1;
  case 2:
  case 12:
    return 2;
  default:
    return 0;
  }
}

// Keeps V inside Low to High, both included, and turns anything else into 0, the first entry of
// the list. OneOf(3, 1, 3) is 3, while OneOf(4, 1, 3) is 0 and not the nearest bound.
int32_t OneOf(int32_t V, int32_t Low, int32_t High) {
  return V >= Low && V <= High ? V : 0;
}

// Without the key the stored method number stays, so a post that leaves out the library choice
// does not switch the library.
void ReadLibraryIndex(const TJSONObject* O, const UnicodeString& Key, const char16_t* Protocol,
                      TFTPSettings& F) {
  int32_t I = 0;
  if (JsonReadInteger(O, Key, I)) SetProtocolMethod(F, Protocol, I);
}

// Only a posted true has an effect: it switches the option on, while false or an absent key leaves
// it as it is. AutoResume belongs to the profile, not to the side in F.
void ReadAutoResume(const TJSONObject* O, const UnicodeString& Key, tSyncProfileBase& P) {
  bool B = false;
  if (JsonReadBool(O, Key, B) && B) P.AutoResume = true;
}

// A posted index 1 .. count names that certificate (its name as stored,
// which the index of the reply compares with); another index clears it.
void ReadCertificateIndex(const TJSONObject* O, const UnicodeString& Key, TFTPSettings& F) {
  // An absent key returns before the name is cleared, so the stored certificate survives a partial
  // post. A posted 0, the "none" entry, clears it.
  int32_t I = 0;
  if (!JsonReadInteger(O, Key, I)) return;
  F.sCertificateName.clear();
  // The smaller of the counter and the real list length is the limit, so the access below stays
  // inside Names even if the two differ. The posted index counts from 1: index 1 takes Names[0].
  const int32_t Count =
      std::min(ClientCertificates.Count, static_cast<int32_t>(ClientCertificates.Names.size()));
  if (I >= 1 && I <= Count) F.sCertificateName = UTF8Encode(ClientCertificates.Names[I - 1]);
}

// Replaces the whole command number with 2 or 0 rather than switching one bit. The storage writers
// test the bit of value 2, so what is stored here shows again as the same choice.
void ReadRecursiveListing(const TJSONObject* O, const UnicodeString& Key, TFTPSettings& F) {
  bool B = false;
  if (JsonReadBool(O, Key, B)) F.FTPCommandNumber = B ? 2 : 0;
}

// The dialog shows these minutes with the opposite sign of the stored value: a posted -120 is
// stored as 120. INT32_MIN has no positive counterpart in 32 bits, so it becomes INT32_MAX instead
// of overflowing.
void ReadNegated(const TJSONObject* O, const UnicodeString& Key, int32_t& Field) {
  int32_t I = 0;
  if (JsonReadInteger(O, Key, I)) Field = I == INT32_MIN ? INT32_MAX : -I;
}

// One half of the cipher set: 0 to 4294967295 (the reply shows it so).
bool ReadCipherHalf(const TJSONObject* O, const UnicodeString& Key, int64_t& Half) {
  // False means the key was absent, which lets the caller tell that from a posted 0. The range
  // check keeps each half within 32 bits, so the halves cannot overlap when they are joined.
  if (!JsonReadInt64(O, Key, Half)) return false;
  if (Half < 0 || Half > 0xFFFFFFFFll)
    throw ERangeError(Key + u" takes 0 to 4294967295, not " + IntToStr(Half));
  return true;
}

// FolderAndLogin set to false limits the output to the address key. The password key carries the
// marker from Url, not the password itself.
void WriteUrlKeys(TJsonPairsText& J, const UnicodeString& Prefix, const TInternetUrlParts& Url,
                  bool FolderAndLogin = true) {
  J.Text(Prefix + u"url", Url.Url);
  if (!FolderAndLogin) return;
  J.Text(Prefix + u"InternetFolder", Url.Folder);
  J.Text(Prefix + u"login", Url.Login);
  J.Text(Prefix + u"Password", Url.PasswordMarker);
}

// ---- FTP

void WriteFtp(const TInternetUrlParts& Url, const tSyncProfileBase& P, const TFTPSettings& F,
              TJsonPairsText& J) {
  const UnicodeString X = u"internet_protocol_FTP_";
  J.Int(X + u"LibraryComboIndex", FtpSshLibraryIndex(F.FTPMethod));
  WriteUrlKeys(J, X, Url);
  J.Int(X + u"port", F.FTPPort);
  // The stored bit says "no IPv6" while the dialog asks "allow", so the value is negated here. The
  // reader passes true as the last argument of ReadFlagBit for the same inversion, and the verify
  // bit is handled likewise.
  J.Flag(X + u"allow_ipv6", !FlagBit(F, NoIPv6));
  J.Flag(X + u"auto_resume_transfer", P.AutoResume);
  J.Flag(X + u"adv_verify_file", !FlagBit(F, NoVerify));
  J.Flag(X + u"autozone", FlagBit(F, AutoZone));
  J.Flag(X + u"UTC", FlagBit(F, ServerUtc));
  J.Int(X + u"adv_CharsetComboIndex", CharsetIndex(F));
  J.Flag(X + u"passive_mode", F.PassiveMode);
  J.Flag(X + u"absolutepath", F.AbsolutePath);
  // The login key is passed as a whole because the groups name it differently: here it ends in
  // proxy_login, in the SSH group in proxy_user_id.
  WriteProxyKeys(J, X, X + u"proxy_login", F);
  J.Flag(X + u"adv_ascii_transfer_mode", F.ASCIIMode);
  J.Flag(X + u"adv_server_supports_moving", F.FTPCanRenameFolders);
  // The settings keep the certificate by name in UTF-8, so the position is looked up anew for each
  // reply and follows changes in the certificate list. A name no longer in the list shows as 0.
  J.Int(X + u"security_CertificateComboIndex",
        CertificateComboIndex(UTF8Decode(F.sCertificateName)));
  J.Text(X + u"security_CertificatePassword", WebPasswordMarkerFor(F.sCertificatePassword));
  J.Flag(X + u"security_nopassword", FlagBit(F, NoPassword));
  J.Text(X + u"Security_Mode_Group", RadioName(FtpSecurityMode, F.SecurityMode));
  J.Text(X + u"Auth_Cmd_Group", RadioName(FtpAuthCmd, F.SSLAuthCmd));
  // SSHAuth is a set of bits here: 4 for user name and password, 16 for keyboard. A value of 20
  // ticks both boxes.
  J.Flag(X + u"Security_SSH_username_password", (F.SSHAuth & 4) != 0);
  J.Flag(X + u"Security_SSH_keyboard", (F.SSHAuth & 16) != 0);
  J.Flag(X + u"Security_SSH_certificate", HasCertificate(F));
  J.Text(X + u"Version_Group", TlsVersionName(u"rbIntProtSet_FTP_Security_", F.NewSSLVersion));
  J.Int(X + u"proxy_proxy_type", F.ProxyType);
  J.Int(X + u"adv_ListingCommandComboIndex", F.FTPCommandNumber);
  J.Int(X + u"adv_TimestampsForUploadsComboIndex", F.FTPSetTimestamp);
  // Widening to 64 bits before the sign change keeps the smallest 32-bit value from overflowing.
  // The upload offset in the next row is shown with its stored sign; only the listing offset is
  // reversed.
  J.Int(X + u"adv_list", -static_cast<int64_t>(F.ListingTimezoneOffsetMinutes));
  J.Int(X + u"adv_upload_min", F.SettingTimezoneOffsetMinutes);
  J.Flag(X + u"proxy_send_host_command", FlagBit(F, HostCommand));
}

// Values go straight into F and P in the order of the rows. If the security mode name is refused,
// for instance, the port, flags, proxy and certificate read before it are already changed, so the
// caller must drop both objects after a raise.
void ReadFtp(tSyncProfileBase& P, TFTPSettings& F, const TJSONObject* O) {
  const UnicodeString X = u"internet_protocol_FTP_";
  ReadLibraryIndex(O, X + u"LibraryComboIndex", u"FTP", F);
  JsonReadInteger(O, X + u"port", F.FTPPort);
  ReadFlagBit(O, X + u"allow_ipv6", F, NoIPv6, true);
  ReadAutoResume(O, X + u"auto_resume_transfer", P);
  ReadFlagBit(O, X + u"adv_verify_file", F, NoVerify, true);
  ReadFlagBit(O, X + u"autozone", F, AutoZone);
  ReadFlagBit(O, X + u"UTC", F, ServerUtc);
  ReadCharsetIndex(O, X + u"adv_CharsetComboIndex", F);
  JsonReadBool(O, X + u"passive_mode", F.PassiveMode);
  JsonReadBool(O, X + u"absolutepath", F.AbsolutePath);
  ReadProxyKeys(O, X, X + u"proxy_login", F);
  JsonReadBool(O, X + u"adv_ascii_transfer_mode", F.ASCIIMode);
  JsonReadBool(O, X + u"adv_server_supports_moving", F.FTPCanRenameFolders);
  ReadCertificateIndex(O, X + u"security_CertificateComboIndex", F);
  JsonReadSecretUtf8(O, X + u"security_CertificatePassword", F.sCertificatePassword);
  ReadFlagBit(O, X + u"security_nopassword", F, NoPassword);
  ReadRadio(O, X + u"Security_Mode_Group", FtpSecurityMode, F.SecurityMode);
  ReadRadio(O, X + u"Auth_Cmd_Group", FtpAuthCmd, F.SSLAuthCmd);
  ReadTlsVersion(O, X + u"Version_Group", u"rbIntProtSet_FTP_Security_", F.NewSSLVersion);
  JsonReadInteger(O, X + u"proxy_proxy_type", F.ProxyType);
  JsonReadInteger(O, X + u"adv_ListingCommandComboIndex", F.FTPCommandNumber);
  JsonReadInteger(O, X + u"adv_TimestampsForUploadsComboIndex", F.FTPSetTimestamp);
  // Must mirror the sign change in WriteFtp. Read as a plain integer, the offset would flip its
  // sign with each opening and saving of the dialog.
  ReadNegated(O, X + u"adv_list", F.ListingTimezoneOffsetMinutes);
  JsonReadInteger(O, X + u"adv_upload_min", F.SettingTimezoneOffsetMinutes);
  ReadFlagBit(O, X + u"proxy_send_host_command", F, HostCommand);
}

// ---- SSH

void WriteSsh(const TInternetUrlParts& Url, const tSyncProfileBase& P, const TFTPSettings& F,
              TJsonPairsText& J) {
  const UnicodeString X = u"internet_protocol_SSH_";
  // The SSH options sit in the profile and not in the side's settings, so the left and the right
  // side of a profile show and change the same set.
  const TSSHOptions& S = P.SSHOpt;
  J.Int(X + u"LibraryComboIndex", FtpSshLibraryIndex(F.FTPMethod));
  WriteUrlKeys(J, X, Url);
  J.Int(X + u"port_number", F.FTPPort);
  J.Flag(X + u"allow_ipv6", !FlagBit(F, NoIPv6));
  J.Flag(X + u"absolutepath", F.AbsolutePath);
  J.Flag(X + u"auto_resume_transfer", P.AutoResume);
  J.Int(X + u"adv_CharsetComboIndex", CharsetIndex(F));
  J.Flag(X + u"adv_verify_destination_file", !FlagBit(F, NoVerify));
  J.Flag(X + u"autozone", FlagBit(F, AutoZone));
  J.Flag(X + u"UTC", FlagBit(F, ServerUtc));
  J.Int(X + u"adv_list", -static_cast<int64_t>(F.ListingTimezoneOffsetMinutes));
  J.Int(X + u"adv_upload_min", F.SettingTimezoneOffsetMinutes);
  J.Int(X + u"proxy_proxy_type", F.ProxyType);
  J.BlankBeforeNext();
  WriteProxyKeys(J, X, X + u"proxy_user_id", F);
  J.Flag(X + u"Security_username_password", (F.SSHAuth & 4) != 0);
  J.Flag(X + u"Security_keyboard", (F.SSHAuth & 16) != 0);
  J.Flag(X + u"Security_certificate", HasCertificate(F));
  J.Int(X + u"security_CertificateComboIndex",
        CertificateComboIndex(UTF8Decode(F.sCertificateName)));
  J.Text(X + u"security_CertificatePassword", WebPasswordMarkerFor(F.sCertificatePassword));
  J.Flag(X + u"security_nopassword", FlagBit(F, NoPassword));
  // The 64-bit set travels as two numbers of 32 bits. The unsigned cast keeps the shift from
  // spreading a sign bit into the upper half. The default set 8454664191 is shown as 4159696895 in
  // the first key and 1 in the second.
  const uint64_t Ciphers = static_cast<uint64_t>(S.EncryptionAlgorithms);
  J.Int(X + u"EncryptionAlgorithms1", static_cast<int64_t>(Ciphers & 0xFFFFFFFFu));
  J.Int(X + u"EncryptionAlgorithms2", static_cast<int64_t>(Ciphers >> 32));
  J.Int(X + u"PublicKeyAlgorithms", S.PublicKeyAlgorithms);
  J.Int(X + u"MACAlgorithms", S.MACAlgorithms);
  J.Int(X + u"KeyExchangeAlgorithms", S.KeyExchangeAlgorithms);
  // Only the lower seven bits are shown, and ReadSsh stores only these, so the top bit of the byte
  // never reaches the dialog.
  J.Int(X + u"SFTPVersionSet", S.SFTPVersionSet & 0x7F);
  J.Int(X + u"CompressionLevel", S.CompressionLevel);
  J.Flag(X + u"AutoAdjustCiphers", S.AutoAdjustCiphers);
  J.Flag(X + u"AutoAdjustTransferBlock", S.AutoAdjustTransferBlock);
  J.Int(X + u"DownloadBlockSize", S.DownloadBlockSize);
  J.Int(X + u"UploadBlockSize", S.UploadBlockSize);
  J.Int(X + u"SFTPBufferSize", S.SFTPBufferSize);
  J.Int(X + u"PipelineLength", S.PipelineLength);
}

// The connection fields go to the side's settings F, but the ciphers, algorithms, block sizes and
// the other options of S go to the profile and so count for both of its sides.
void ReadSsh(tSyncProfileBase& P, TFTPSettings& F, const TJSONObject* O) {
  const UnicodeString X = u"internet_protocol_SSH_";
  TSSHOptions& S = P.SSHOpt;
  ReadLibraryIndex(O, X + u"LibraryComboIndex", u"SSH", F);
  JsonReadInteger(O, X + u"port_number", F.FTPPort);
  JsonReadBool(O, X + u"absolutepath", F.AbsolutePath);
  ReadFlagBit(O, X + u"allow_ipv6", F, NoIPv6, true);
  ReadAutoResume(O, X + u"auto_resume_transfer", P);
  ReadFlagBit(O, X + u"adv_verify_destination_file", F, NoVerify, true);
  ReadCharsetIndex(O, X + u"adv_CharsetComboIndex", F);
  ReadFlagBit(O, X + u"autozone", F, AutoZone);
  ReadFlagBit(O, X + u"UTC", F, ServerUtc);
  ReadNegated(O, X + u"adv_list", F.ListingTimezoneOffsetMinutes);
  JsonReadInteger(O, X + u"adv_upload_min", F.SettingTimezoneOffsetMinutes);
  JsonReadInteger(O, X + u"proxy_proxy_type", F.ProxyType);
  ReadProxyKeys(O, X, X + u"proxy_user_id", F);
  ReadCertificateIndex(O, X + u"security_CertificateComboIndex", F);
  JsonReadSecretUtf8(O, X + u"security_CertificatePassword", F.sCertificatePassword);
  ReadFlagBit(O, X + u"security_nopassword", F, NoPassword);
  // High starts at 0 because its key may be absent: a low half posted alone then clears the upper
  // 32 bits. If the low half is absent, the stored set stays and the high half is not even looked
  // at.
  int64_t Low = 0, High = 0;
  if (ReadCipherHalf(O, X + u"EncryptionAlgorithms1", Low)) {
    // A low half of 0 chooses the default set whatever the high half holds, so a set with bits
    // only in the upper half cannot be posted.
    if (Low == 0) {
      S.EncryptionAlgorithms = DefaultEncryptionAlgorithms;
    } else {
      ReadCipherHalf(O, X + u"EncryptionAlgorithms2", High);
      // The halves are joined as unsigned numbers, since shifting into the sign bit is only well
      // defined there. High 1 and low 4159696895 give 8454664191 again, the reverse of the split
      // in WriteSsh.
      S.EncryptionAlgorithms =
          static_cast<int64_t>(static_cast<uint64_t>(High) << 32 | static_cast<uint64_t>(Low));
    }
  }
  JsonReadInt64(O, X + u"KeyExchangeAlgorithms", S.KeyExchangeAlgorithms);
  JsonReadInt64(O, X + u"PublicKeyAlgorithms", S.PublicKeyAlgorithms);
  JsonReadInt64(O, X + u"MACAlgorithms", S.MACAlgorithms);
  int32_t I = 0;
  // The mask is applied before the value is narrowed to a byte, so a larger number is cut and not
  // refused: 129 is stored as 1.
  if (JsonReadInteger(O, X + u"SFTPVersionSet", I))
    S.SFTPVersionSet = static_cast<uint8_t>(I & 0x7F);
  JsonReadByte(O, X + u"CompressionLevel", S.CompressionLevel);
  JsonReadBool(O, X + u"AutoAdjustCiphers", S.AutoAdjustCiphers);
  JsonReadBool(O, X + u"AutoAdjustTransferBlock", S.AutoAdjustTransferBlock);
  JsonReadInteger(O, X + u"DownloadBlockSize", S.DownloadBlockSize);
  JsonReadInteger(O, X + u"UploadBlockSize", S.UploadBlockSize);
  JsonReadInteger(O, X + u"SFTPBufferSize", S.SFTPBufferSize);
  JsonReadInteger(O, X + u"PipelineLength", S.PipelineLength);
}

// ---- WebDAV

void WriteWebDav(const TInternetUrlParts& Url, const TFTPSettings& F, TJsonPairsText& J) {
  const UnicodeString X = u"internet_protocol_WebDAV_";
  // Method 5 is the second library and 10 the third; other numbers show the first. The mapping
  // differs from the one FTP and SSH share.
  J.Int(X + u"LibraryComboIndex", F.FTPMethod == 5 ? 1 : F.FTPMethod == 10 ? 2 : 0);
  // These are the keys of WriteUrlKeys, written singly because the authentication choice stands
  // between the address and the folder.
  J.Text(X + u"url", Url.Url);
  J.Int(X + u"AuthenticationComboIndex", OneOf(F.SSHAuth, 1, 3));
  J.Text(X + u"InternetFolder", Url.Folder);
  J.Text(X + u"login", Url.Login);
  J.Text(X + u"Password", Url.PasswordMarker);
  J.Flag(X + u"allow_ipv6", !FlagBit(F, NoIPv6));
  J.Int(X + u"adv_CharsetComboIndex", CharsetIndex(F));
  J.Int(X + u"adv_strategyCombo", OneOf(F.FTPCommandNumber, 1, 2));
  J.Flag(X + u"adv_use_displayname", FlagBit(F, DisplayName));
  J.Flag(X + u"adv_use_expect_100_continue", FlagBit(F, Expect100));
  J.Int(X + u"adv_TimestampsForUploads", OneOf(F.FTPSetTimestamp, 1, 3));
  J.Int(X + u"adv_http_retries", F.AuthRetries);
  J.Int(X + u"proxy_proxy_type", OneOf(F.ProxyType, 1, 2));
  WriteProxyKeys(J, X, X + u"proxy_login", F);
  // This key does not start with X, unlike its neighbours, and ReadWebDav has to use the same full
  // text.
  J.Text(u"IntProtSet_WebDAV_Version_Group",
         TlsVersionName(u"rbIntProtSet_WebDAV_Security_", F.NewSSLVersion));
}

void ReadWebDav(TFTPSettings& F, const TJSONObject* O) {
  const UnicodeString X = u"internet_protocol_WebDAV_";
  int32_t I = 0;
  ReadLibraryIndex(O, X + u"LibraryComboIndex", u"WebDAV", F);
  // For this group SSHAuth holds a list position from 0 to 3, not the bits the FTP and SSH groups
  // test. A posted 4 or -1 is stored as 0.
  if (JsonReadInteger(O, X + u"AuthenticationComboIndex", I)) F.SSHAuth = OneOf(I, 1, 3);
  ReadFlagBit(O, X + u"allow_ipv6", F, NoIPv6, true);
  ReadCharsetIndex(O, X + u"adv_CharsetComboIndex", F);
  if (JsonReadInteger(O, X + u"adv_strategyCombo", I)) F.FTPCommandNumber = OneOf(I, 1, 2);
  ReadFlagBit(O, X + u"adv_use_displayname", F, DisplayName);
  ReadFlagBit(O, X + u"adv_use_expect_100_continue", F, Expect100);
  // As its siblings: a choice the list does not offer is stored as none,
  // which the reply shows.
  if (JsonReadInteger(O, X + u"adv_TimestampsForUploads", I)) F.FTPSetTimestamp = OneOf(I, 1, 3);
  JsonReadInteger(O, X + u"adv_http_retries", F.AuthRetries);
  JsonReadInteger(O, X + u"proxy_proxy_type", F.ProxyType);
  ReadProxyKeys(O, X, X + u"proxy_login", F);
  ReadTlsVersion(O, u"IntProtSet_WebDAV_Version_Group", u"rbIntProtSet_WebDAV_Security_",
                 F.NewSSLVersion);
}

// ---- HTTP

int32_t LinkActionIndex(TLinkAction A) {
  // The list positions are fixed here instead of using the enum's own numbers, so the order of
  // TLinkAction may change without altering the dialog. ReadLinkAction is the reverse.
  return A == laDownload ? 1 : A == laAnalyze ? 2 : 0;
}

// Numbers other than 1 and 2 mean ignore, so an unknown choice does not start downloads or page
// analysis. Without the key the stored action stays.
void ReadLinkAction(const TJSONObject* O, const UnicodeString& Key, TLinkAction& A) {
  int32_t I = 0;
  if (JsonReadInteger(O, Key, I)) A = I == 1 ? laDownload : I == 2 ? laAnalyze : laIgnore;
}

// The parsing options come from the profile P, only the connection values from F. This group
// writes no address, folder or login keys.
void WriteHttp(const tSyncProfileBase& P, const TFTPSettings& F, TJsonPairsText& J) {
  const UnicodeString X = u"internet_protocol_HTTP_";
  J.Int(X + u"port", F.FTPPort);
  J.Flag(X + u"allow_ipv6", !FlagBit(F, NoIPv6));
  J.Flag(X + u"HTML_download_and_parse", P.HTMLParseAll);
  J.Int(X + u"HTML_parsing_limit", P.HTMLParseLimit);
  J.Flag(X + u"HTML_enquire_precise_info", P.HTMLPreciseData);
  J.Flag(X + u"HTML_download_default_pages", P.HTMLDownloadIndexPages);
  J.Flag(X + u"HTML_consider_locally_existing_files", P.HTMLPreferLocalCopy);
  J.Flag(X + u"HTML_assume_local_files", P.HTMLAssumeLocalFilesExist);
  J.Flag(X + u"HTML_avoid_re_downloading", P.HTMLAvoidDynamic);
  J.Int(X + u"HTML_LinksAboveComboIndex", LinkActionIndex(P.HTMLAboveBaseFolder));
  J.Int(X + u"HTML_LinksToOtherDomainsComboIndex", LinkActionIndex(P.HTMLOtherDomains));
  J.Flag(X + u"HTML_enquire_timestamp", P.HTMLHEAD);
  J.Int(X + u"adv_CharsetIndex", CharsetIndex(F));
  J.Int(X + u"adv_http_retries", F.AuthRetries);
  J.Int(X + u"HTTP_proxy_proxy_typeComboIndex", F.ProxyType);
  WriteProxyKeys(J, X, X + u"proxy_login", F);
  J.Text(X + u"Version_Group", TlsVersionName(u"rbIntProtSet_HTTP_Security_", F.NewSSLVersion));
}

void ReadHttp(tSyncProfileBase& P, TFTPSettings& F, const TJSONObject* O) {
  const UnicodeString X = u"internet_protocol_HTTP_";
  // There is no library choice in this dialog, so the method is set on each post, even when the
  // object holds no keys.
  SetProtocolMethod(F, u"HTTP", 0);
  JsonReadInteger(O, X + u"port", F.FTPPort);
  ReadFlagBit(O, X + u"allow_ipv6", F, NoIPv6, true);
  JsonReadBool(O, X + u"HTML_download_and_parse", P.HTMLParseAll);
  // The old limit is kept for comparison, so that a stored value posted back unchanged skips the
  // range check and does not block saving the rest of the dialog. The new value is already in P
  // when the check runs, because RefuseOutOfRange gets the profile and the field's name.
  const int32_t Limit = P.HTMLParseLimit;
  if (JsonReadInteger(O, X + u"HTML_parsing_limit", P.HTMLParseLimit) && P.HTMLParseLimit != Limit)
    RefuseOutOfRange(P, u"HTMLParseLimit");
  JsonReadBool(O, X + u"HTML_enquire_precise_info", P.HTMLPreciseData);
  JsonReadBool(O, X + u"HTML_download_default_pages", P.HTMLDownloadIndexPages);
  JsonReadBool(O, X + u"HTML_consider_locally_existing_files", P.HTMLPreferLocalCopy);
  JsonReadBool(O, X + u"HTML_assume_local_files", P.HTMLAssumeLocalFilesExist);
  JsonReadBool(O, X + u"HTML_avoid_re_downloading", P.HTMLAvoidDynamic);
  JsonReadBool(O, X + u"HTML_enquire_timestamp", P.HTMLHEAD);
  ReadLinkAction(O, X + u"HTML_LinksAboveComboIndex", P.HTMLAboveBaseFolder);
  ReadLinkAction(O, X + u"HTML_LinksToOtherDomainsComboIndex", P.HTMLOtherDomains);
  ReadCharsetIndex(O, X + u"adv_CharsetIndex", F);
  JsonReadInteger(O, X + u"adv_http_retries", F.AuthRetries);
  JsonReadInteger(O, X + u"HTTP_proxy_proxy_typeComboIndex", F.ProxyType);
  ReadProxyKeys(O, X, X + u"proxy_login", F);
  ReadTlsVersion(O, X + u"Version_Group", u"rbIntProtSet_HTTP_Security_", F.NewSSLVersion);
}

// The proxy type and keys and the plain-or-TLS choice that end the storage
// groups' dialogs.
// The adapters of S3 and Azure speak TLS unless the side's plain-http flag
// is set (S3 also when SecurityMode is above 0): the choice shows what the
// run does and stores the flag with it, so a post of "None" is a plain run
// and TLS stays the default. Without a flag the choice is SecurityMode.
struct TPlainHttp {
  // The number of the flag that asks for plain http; below 0 the group has no such flag and
  // SecurityMode alone decides.
  int Bit = -1;
  // When true, a SecurityMode above 0 overrides the plain-http flag.
  bool ModeMeansTls = false;
};
constexpr TPlainHttp S3PlainHttp{7, true}, AzurePlainHttp{16, false}, NoPlainHttp{};

// With flag 7 set, S3 shows None at SecurityMode 0 but TLS at 1; Azure with flag 16 set shows None
// at either. With the flag clear, both show TLS, even at SecurityMode 0. ModeKey is used as it is,
// while TypeKey is put behind X.
void WriteStorageTail(TJsonPairsText& J, const UnicodeString& X, const UnicodeString& TypeKey,
                      const char16_t* ModeKey, const TRadio& Mode, const TFTPSettings& F,
                      TPlainHttp Plain) {
  J.Int(X + TypeKey, F.ProxyType);
  WriteProxyKeys(J, X, X + u"proxy_login", F);
  int32_t Shown = F.SecurityMode;
  if (Plain.Bit >= 0)
    Shown = FlagBit(F, Plain.Bit) && !(Plain.ModeMeansTls && F.SecurityMode > 0) ? 0 : 1;
  J.Text(ModeKey, RadioName(Mode, Shown));
}

void ReadStorageTail(const TJSONObject* O, const UnicodeString& X, const UnicodeString& TypeKey,
                     const char16_t* ModeKey, const TRadio& Mode, TFTPSettings& F,
                     TPlainHttp Plain) {
  JsonReadInteger(O, X + TypeKey, F.ProxyType);
  ReadProxyKeys(O, X, X + u"proxy_login", F);
  // The start value -1 tells an absent key apart from a posted None, which is 0. Without the
  // difference, a partial post would switch the side to plain http.
  int32_t Chosen = -1;
  ReadRadio(O, ModeKey, Mode, Chosen);
  if (Chosen < 0) return;
  // The mode and the flag are stored together. For S3 the flag alone would not do: a SecurityMode
  // left at 1 would still mean TLS after None was chosen.
  F.SecurityMode = Chosen;
  if (Plain.Bit >= 0) SetFlagBit(F, Plain.Bit, Chosen == 0);
}

// ---- Amazon S3

void WriteS3(const TInternetUrlParts& Url, const TFTPSettings& F, TJsonPairsText& J) {
  const UnicodeString X = u"internet_protocol_AmazonS3_";
  // The access id is the login part of the stored path under another key name.
  J.Text(X + u"access_id", Url.Login);
  J.Text(X + u"Password", Url.PasswordMarker);
  J.Int(X + u"reduced_redundancy", F.StorageClass);
  J.Flag(X + u"allow_ipv6", !FlagBit(F, NoIPv6));
  J.Int(X + u"adv_CharsetIndex", CharsetIndex(F));
  // The group reuses ASCIIMode for making uploads public; in the FTP group the same field is the
  // text transfer mode. A change to the field's handling touches both meanings.
  J.Flag(X + u"make_uploaded_files_pub_available", F.ASCIIMode);
  J.Flag(X + u"use_server_side_encryption", FlagBit(F, Bit16));
  J.Flag(X + u"recursive_listing", (F.FTPCommandNumber & 2) != 0);
  J.Flag(X + u"use_transfer_acceleration", FlagBit(F, Bit20));
  WriteStorageTail(J, X, u"proxy_proxy_typeIndex", u"IntProtSet_AmazonS3_Version_Group", S3Security,
                   F, S3PlainHttp);
}

void ReadS3(TFTPSettings& F, const TJSONObject* O) {
  const UnicodeString X = u"internet_protocol_AmazonS3_";
  // The dialog offers no library, so the method is set on each post to the one that position 0
  // gives for this name.
  SetProtocolMethod(F, u"Amazon S3", 0);
  ReadRecursiveListing(O, X + u"recursive_listing", F);
  JsonReadByte(O, X + u"reduced_redundancy", F.StorageClass);
  ReadFlagBit(O, X + u"allow_ipv6", F, NoIPv6, true);
  JsonReadBool(O, X + u"make_uploaded_files_pub_available", F.ASCIIMode);
  ReadFlagBit(O, X + u"use_server_side_encryption", F, Bit16);
  ReadFlagBit(O, X + u"use_transfer_acceleration", F, Bit20);
  ReadStorageTail(O, X, u"proxy_proxy_typeIndex", u"IntProtSet_AmazonS3_Version_Group", S3Security,
                  F, S3PlainHttp);
}

// ---- Azure and the stores read like it

void WriteAzure(const TFTPSettings& F, TJsonPairsText& J) {
  const UnicodeString X = u"internet_protocol_Azure_";
  J.Flag(X + u"allow_ipv6", !FlagBit(F, NoIPv6));
  J.Int(X + u"adv_CharsetIndex", CharsetIndex(F));
  // Two keys show the same bit of the command number. ReadAzure takes only recursive_listing.
  J.Flag(X + u"adv_recursive_listing", (F.FTPCommandNumber & 2) != 0);
  J.Int(X + u"adv_cache_control", F.CacheControlSeconds);
  J.Flag(X + u"recursive_listing", (F.FTPCommandNumber & 2) != 0);
  WriteStorageTail(J, X, u"proxy_proxy_typeIndex", u"IntProtSet_Azure_Version_Group", AzureSecurity,
                   F, AzurePlainHttp);
}

void ReadAzure(const UnicodeString& ProtocolName, TFTPSettings& F, const TJSONObject* O) {
  const UnicodeString X = u"internet_protocol_Azure_";
  // Several protocol names can share this group, so the method follows the real name and not the
  // group's. The keys still carry the Azure prefix for all of them.
  SetProtocolMethod(F, ProtocolName, 0);
  ReadFlagBit(O, X + u"allow_ipv6", F, NoIPv6, true);
  JsonReadInteger(O, X + u"adv_cache_control", F.CacheControlSeconds);
  ReadRecursiveListing(O, X + u"recursive_listing", F);
  ReadStorageTail(O, X, u"proxy_proxy_typeIndex", u"IntProtSet_Azure_Version_Group", AzureSecurity,
                  F, AzurePlainHttp);
}

// ---- Glacier

void WriteGlacier(const TFTPSettings& F, TJsonPairsText& J) {
  const UnicodeString X = u"internet_protocol_Glacier_";
  // The region's list position is kept in SSHAuth, which other groups use for the way of logging
  // in. It is shown and stored as a plain number.
  J.Int(X + u"RegionComboIndex", F.SSHAuth);
  J.Flag(X + u"allow_ipv6", !FlagBit(F, NoIPv6));
  J.Int(X + u"adv_CharsetComboIndex", CharsetIndex(F));
  J.Flag(X + u"recursive_listing", (F.FTPCommandNumber & 2) != 0);
  // NoPlainHttp makes SecurityMode the only source of the choice: 0 shows None, 1 shows TLS, and
  // other values give an empty name.
  WriteStorageTail(J, X, u"proxy_proxy_typeComboIndex", u"IntProtSet_Glacier_Security_Mode_Group",
                   GlacierSecurity, F, NoPlainHttp);
}

void ReadGlacier(TFTPSettings& F, const TJSONObject* O) {
  const UnicodeString X = u"internet_protocol_Glacier_";
  SetProtocolMethod(F, u"Glacier", 0);
  JsonReadInteger(O, X + u"RegionComboIndex", F.SSHAuth);
  ReadFlagBit(O, X + u"allow_ipv6", F, NoIPv6, true);
  ReadRecursiveListing(O, X + u"recursive_listing", F);
  ReadStorageTail(O, X, u"proxy_proxy_typeComboIndex", u"IntProtSet_Glacier_Security_Mode_Group",
                  GlacierSecurity, F, NoPlainHttp);
}

// ---- rsync

void WriteRsync(const TFTPSettings& F, TJsonPairsText& J) {
  const UnicodeString X = u"internet_protocol_Rsync_";
  // The library key spells RSync with a capital S while X spells Rsync. JSON keys are compared by
  // exact text, so it must not be built from X.
  J.Int(u"internet_protocol_RSync_LibraryComboIndex", F.FTPMethod == 14 ? 1 : 0);
  J.Int(X + u"port_number", F.FTPPort);
  J.Flag(X + u"allow_ipv6", !FlagBit(F, NoIPv6));
  J.Int(X + u"adv_CharsetComboIndex", CharsetIndex(F));
  J.Int(X + u"adv_TimestampsForUploadsComboIndex", F.FTPSetTimestamp);
  J.Int(X + u"proxy_proxy_typeComboIndex", F.ProxyType);
  WriteProxyKeys(J, X, X + u"proxy_login", F);
  J.Flag(X + u"security_nopassword", FlagBit(F, NoPassword));
}

void ReadRsync(TFTPSettings& F, const TJSONObject* O) {
  const UnicodeString X = u"internet_protocol_Rsync_";
  int32_t I = 0;
  // Position 1 stores method 14 and any other number 13, written directly and not through
  // SetProtocolMethod. An absent key keeps the present method.
  if (JsonReadInteger(O, u"internet_protocol_RSync_LibraryComboIndex", I))
    F.FTPMethod = I == 1 ? 14 : 13;
  JsonReadInteger(O, X + u"port_number", F.FTPPort);
  ReadFlagBit(O, X + u"allow_ipv6", F, NoIPv6, true);
  ReadCharsetIndex(O, X + u"adv_CharsetComboIndex", F);
  JsonReadInteger(O, X + u"adv_TimestampsForUploadsComboIndex", F.FTPSetTimestamp);
  JsonReadInteger(O, X + u"proxy_proxy_typeComboIndex", F.ProxyType);
  ReadProxyKeys(O, X, X + u"proxy_login", F);
  ReadFlagBit(O, X + u"security_nopassword", F, NoPassword);
}

// ---- cloud drives

// The four document formats: the reply's key and the prefix of its names.
struct TDocFormat {
  // A pointer to the member lets one table serve both directions: WriteGDrive reads the field
  // through it and ReadCloud assigns to it.
  UnicodeString TGDriveDocFormats::*Field;
  const char16_t* Key;
  const char16_t* Prefix;
};

// The table's order is also the order of these keys in the reply. A further format needs only a
// row here.
const TDocFormat DocFormats[] = {
    {&TGDriveDocFormats::Spreadsheet, u"GDocs_Spreads_Group", u"rbGDocs_Spread_"},
    {&TGDriveDocFormats::Document, u"GDocs_TextDocs_Group", u"rbGDocs_TextDocs_"},
    {&TGDriveDocFormats::Presentation, u"GDocs_Pres_Group", u"rbGDocs_Pres_"},
    {&TGDriveDocFormats::Drawing, u"GDocs_Draw_Group", u"rbGDocs_Draw_"},
};
constexpr const char16_t* UploadConvertPrefix = u"GDocs_uploadconvert_";

// Splits at commas and drops empty pieces, so the items are never empty: "a,,b" gives "a" and "b",
// and an empty text gives none. The loop also runs with At equal to the size, which is how a
// trailing comma ends without adding an item.
std::vector<UnicodeString> CommaItems(const UnicodeString& S) {
  std::vector<UnicodeString> Items;
  size_t At = 0;
  while (At <= S.size()) {
    const size_t Comma = S.find(u',', At);
    const size_t End = Comma == UnicodeString::npos ? S.size() : Comma;
    if (End > At) Items.push_back(S.substr(At, End - At));
    if (Comma == UnicodeString::npos) break;
    At = Comma + 1;
  }
  return Items;
}

// Google Drive and the drives handled like it share these keys, all with the GDrive prefix, so the
// page reads one set of names for both.
void WriteCloudCommon(const TFTPSettings& F, TJsonPairsText& J) {
  const UnicodeString X = u"internet_protocol_GDrive_";
  J.Flag(X + u"allow_ipv6", !FlagBit(F, NoIPv6));
  J.Int(X + u"proxy_proxy_type", F.ProxyType);
  WriteProxyKeys(J, X, X + u"proxy_login", F);
}

void WriteGDrive(const TFTPSettings& F, TJsonPairsText& J) {
  const UnicodeString X = u"internet_protocol_GDrive_";
  J.Flag(X + u"adv_enable_doc_convercion", FlagBit(F, Bit16));
  J.Flag(X + u"create_links", FlagBit(F, Bit20));
  WriteCloudCommon(F, J);
  J.Flag(X + u"clenup_in_folder", FlagBit(F, Cleanup));
  J.Flag(X + u"recursive_listing", !FlagBit(F, NotRecursive));
  // The formats come from a call that takes neither the profile nor the side, so each Google Drive
  // dialog shows the same ones.
  const TGDriveDocFormats Formats = GDriveDocFormats();
  // The stored format starts with a dot, which substr(1, 10) leaves out: ".xlsx" becomes
  // "rbGDocs_Spread_xlsx". At most ten characters follow the prefix.
  for (const TDocFormat& D : DocFormats)
    J.Text(D.Key, D.Prefix + (Formats.*D.Field).substr(1, 10));
  // Each convertible type becomes a key of its own with the value true, ".doc" giving
  // "GDocs_uploadconvert_doc". Types not in the list get no key instead of a false one.
  for (const UnicodeString& T : CommaItems(Formats.ConvertableTypes))
    J.Flag(UploadConvertPrefix + T.substr(1, 20), true);
}

void WriteGDriveAlike(const TFTPSettings& F, TJsonPairsText& J) {
  const UnicodeString X = u"internet_protocol_GDrive_";
  WriteCloudCommon(F, J);
  J.Flag(X + u"recursive_listing", !FlagBit(F, NotRecursive));
}

// Documents is true only for Google Drive and adds the flags and formats for converting documents.
// Other names of the group get just the method, connection, listing and proxy values.
void ReadCloud(const UnicodeString& ProtocolName, bool Documents, TFTPSettings& F,
               const TJSONObject* O) {
  const UnicodeString X = u"internet_protocol_GDrive_";
  SetProtocolMethod(F, ProtocolName, 0);
  // Recursion is kept in the NotRecursive flag for these protocols, so a number left over from
  // another protocol is reset here.
  F.FTPCommandNumber = 0;
  ReadFlagBit(O, X + u"allow_ipv6", F, NoIPv6, true);
  ReadFlagBit(O, X + u"recursive_listing", F, NotRecursive, true);
  if (Documents) {
    ReadFlagBit(O, X + u"adv_enable_doc_convercion", F, Bit16);
    ReadFlagBit(O, X + u"create_links", F, Bit20);
  }
  JsonReadInteger(O, X + u"proxy_proxy_type", F.ProxyType);
  ReadProxyKeys(O, X, X + u"proxy_login", F);
  // The document formats are not part of F, so a dialog of another cloud drive must end here, or
  // its post would overwrite them.
  if (!Documents) return;
  ReadFlagBit(O, X + u"clenup_in_folder", F, Cleanup);
  // Starting from the present formats keeps those whose key is absent or has an unexpected prefix;
  // such a name is passed over without an error, unlike in ReadRadio. "rbGDocs_Spread_xlsx" is
  // stored as ".xlsx".
  TGDriveDocFormats Formats = GDriveDocFormats();
  for (const TDocFormat& D : DocFormats) {
    UnicodeString Posted;
    const UnicodeString Prefix = D.Prefix;
    if (JsonReadString(O, D.Key, Posted) && Posted.starts_with(Prefix))
      Formats.*D.Field = u"." + Posted.substr(Prefix.size(), 10);
  }
  // Only the JSON literal true adds a type: the browser posts its boxes so.
  UnicodeString Types;
  // The type list is built anew from the posted keys, not merged with the old one. An unticked box
  // is simply missing, so a post without such keys empties the list.
  const UnicodeString ConvertPrefix = UploadConvertPrefix;
  if (O)
    for (const TJSONPair* Pair : O->Pairs()) {
      // A missing value also fails the cast, as dynamic_cast of a null pointer gives null, so
      // incomplete pairs are skipped.
      if (!Pair || !Pair->JsonString() || !dynamic_cast<const TJSONTrue*>(Pair->JsonValue()))
        continue;
      const UnicodeString Key = Pair->JsonString()->Value();
      if (!Key.starts_with(ConvertPrefix)) continue;
      if (!Types.empty()) Types += u",";
      Types += u"." + Key.substr(ConvertPrefix.size());
    }
  Formats.ConvertableTypes = Types;
  // Saved at once and apart from the profile. Being the last step, it is not reached when an
  // earlier row raises, but a caller that later discards F does not undo it.
  SaveGDriveDocFormats(Formats);
}

} // namespace

// Group is the result of ProtocolSettingsGroup and is compared by exact letter case. A text that
// matches none, the empty one included, gets the keys of the general cloud drives.
void WriteGroupKeys(const UnicodeString& Group, const UnicodeString& ProtocolName,
                    const TInternetUrlParts& Url, const tSyncProfileBase& P, const TFTPSettings& F,
                    TJsonPairsText& J) {
  (void)ProtocolName;
  if (Group == u"FTP") return WriteFtp(Url, P, F, J);
  if (Group == u"SSH") return WriteSsh(Url, P, F, J);
  if (Group == u"WebDAV") return WriteWebDav(Url, F, J);
  if (Group == u"HTTP") return WriteHttp(P, F, J);
  if (Group == u"Amazon S3") return WriteS3(Url, F, J);
  if (Group == u"Azure") return WriteAzure(F, J);
  if (Group == u"Glacier") return WriteGlacier(F, J);
  if (Group == u"RSync") return WriteRsync(F, J);
  if (Group == u"Google Drive") return WriteGDrive(F, J);
  WriteGDriveAlike(F, J);
}

// The groups must be the same as in WriteGroupKeys, or a dialog would be shown with one set of
// keys and read with another. Google Drive and the unmatched names end in the same reader, which
// is told apart by its second argument. The real protocol name goes along where a group covers
// several protocols.
void ReadGroupKeys(const UnicodeString& Group, const UnicodeString& ProtocolName,
                   tSyncProfileBase& P, TFTPSettings& F, const TJSONObject* O) {
  if (Group == u"FTP") return ReadFtp(P, F, O);
  if (Group == u"SSH") return ReadSsh(P, F, O);
  if (Group == u"WebDAV") return ReadWebDav(F, O);
  if (Group == u"HTTP") return ReadHttp(P, F, O);
  if (Group == u"Amazon S3") return ReadS3(F, O);
  if (Group == u"Azure") return ReadAzure(ProtocolName, F, O);
  if (Group == u"Glacier") return ReadGlacier(F, O);
  if (Group == u"RSync") return ReadRsync(F, O);
  ReadCloud(ProtocolName, Group == u"Google Drive", F, O);
}

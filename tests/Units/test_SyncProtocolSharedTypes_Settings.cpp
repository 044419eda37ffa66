/*
 * Writes protocol settings, SSH options and network connections as text, reads the text back and
 * compares the fields. Settings have three forms: a key list, an XML fragment and a positional
 * form with slashes, and FTPSettingsFromText reads all of them. FullRecord and DistinctRecord
 * supply the values, while Carried states which fields the text of a protocol holds and how
 * exactly, so that fields not held can be required to stay as they were. Further tests feed fixed
 * texts that are short, unquoted or out of range and check the partial result or the exception.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "SyncProtocolSharedTypes.h"

namespace {

// Every field a text form can carry, with separators in every text.
TFTPSettings FullRecord(int32_t Method) {
  TFTPSettings F;
  F.FTPMethod = Method;
  F.PassiveMode = true;
  F.ASCIIMode = true;
  F.FTPCanRenameFolders = true;
  F.AbsolutePath = true;
  F.FTPSetTimestamp = 1;
  // The key lists of several protocols keep only whether this number is 2, so 2 is a value that
  // survives each form tested with this record.
  F.FTPCommandNumber = 2;
  // These are the three bits that the SSH forms carry, 22 in all; another bit would be lost on the
  // way through them.
  F.SSHAuth = 2 | 4 | 16;
  F.FTPFlags = 0x1 | 0x10 | (1 << 16) | (1 << 20) | (1 << 23);
  F.FTPPort = 2121;
  F.ProxyType = 3;
  F.ProxyPort = 3128;
  F.ServerRotateNumber = 4;
  F.UsingReplacementServer = 5;
  F.sProxyHost = "proxy.example";
  F.sProxyUser = "puser";
  // The password holds an escape sign, the separators and a ready-made entity. The &amp; must come
  // back as these five characters, not as a single &, also from the XML form.
  F.sProxyPassword = "p%w:d/,x\" y&amp;";
  F.SecurityMode = 2;
  F.NewSSLVersion = 1;
  F.SSLAuthCmd = 2;
  F.CacheControlSeconds = 3600;
  // The two offsets differ in sign and size, so a swap or a lost minus shows.
  F.ListingTimezoneOffsetMinutes = -60;
  F.SettingTimezoneOffsetMinutes = 120;
  F.sCertificateName = "/home/u/my cert,1.pem";
  F.sCertificatePassword = "c,p/w:\"x\"% <&>";
  F.StorageClass = 1;
  F.sExternalProtocolName = "Google Drive";
  F.AuthRetries = 7;
  return F;
}

// Both macros expect the names In, Out and Name in the scope where they are used. Name is the
// written text, so a failure shows what was read.
#define EXPECT_FIELD(f) EXPECT_EQ(Out.f, In.f) << #f << " in " << Name
#define EXPECT_STR(f) EXPECT_EQ(Out.f, In.f) << #f << " in " << Name

struct RoundTripCase {
  int32_t Method;
  bool XML;
};

class FTPSettingsRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Out starts from defaults and only the fields that the protocol's form carries are compared. What
// happens to the other fields is checked by EveryFieldOfEveryFormWithDistinctValues.
TEST_P(FTPSettingsRoundTrip, ReadsBackWhatItWrites) {
  const RoundTripCase C = GetParam();
  const TFTPSettings In = FullRecord(C.Method);
  const UnicodeString Text = FTPSettingsToText(In, true, C.XML);
  const std::string Name = UTF8Encode(Text);
  TFTPSettings Out;
  ASSERT_TRUE(FTPSettingsFromText(Out, Text, nullptr, true)) << Name;
  EXPECT_FIELD(FTPMethod);
  // Protocol 13 has no case: only its method and its certificate are compared.
  switch (C.Method) {
  case 0:
    EXPECT_FIELD(FTPPort);
    EXPECT_FIELD(PassiveMode);
    EXPECT_FIELD(ASCIIMode);
    EXPECT_FIELD(FTPCanRenameFolders);
    EXPECT_FIELD(AbsolutePath);
    EXPECT_FIELD(FTPSetTimestamp);
    EXPECT_FIELD(FTPCommandNumber);
    EXPECT_FIELD(FTPFlags);
    EXPECT_FIELD(SecurityMode);
    EXPECT_FIELD(NewSSLVersion);
    EXPECT_FIELD(SSLAuthCmd);
    EXPECT_FIELD(ListingTimezoneOffsetMinutes);
    EXPECT_FIELD(SettingTimezoneOffsetMinutes);
    break;
  case 3:
    EXPECT_FIELD(FTPPort);
    EXPECT_FIELD(AbsolutePath);
    EXPECT_FIELD(FTPFlags);
    EXPECT_FIELD(SSHAuth);
    EXPECT_FIELD(FTPCommandNumber);
    EXPECT_FIELD(ListingTimezoneOffsetMinutes);
    EXPECT_FIELD(SettingTimezoneOffsetMinutes);
    break;
  case 4:
    EXPECT_FIELD(FTPFlags);
    EXPECT_FIELD(FTPCommandNumber);
    EXPECT_FIELD(FTPSetTimestamp);
    EXPECT_FIELD(AuthRetries);
    EXPECT_FIELD(NewSSLVersion);
    break;
  case 6:
    EXPECT_FIELD(FTPFlags);
    EXPECT_FIELD(ASCIIMode);
    EXPECT_FIELD(StorageClass);
    EXPECT_FIELD(FTPCommandNumber);
    // This form keeps the security mode only as on or off. The record has 2, so any value above 0
    // is accepted; the same holds for protocol 9.
    EXPECT_TRUE(Out.SecurityMode > 0);
    break;
  case 9:
    EXPECT_FIELD(FTPFlags);
    EXPECT_FIELD(CacheControlSeconds);
    EXPECT_TRUE(Out.SecurityMode > 0);
    break;
  case 15:
    EXPECT_FIELD(FTPFlags);
    EXPECT_FIELD(SSHAuth);
    break;
  case 16:
    EXPECT_STR(sExternalProtocolName);
    EXPECT_FIELD(FTPFlags);
    EXPECT_FIELD(FTPCommandNumber);
    break;
  }
  if (C.Method <= 3 || C.Method == 13) {
    EXPECT_STR(sCertificateName);
    EXPECT_STR(sCertificatePassword);
  }
  if (C.Method != 13) {
    EXPECT_FIELD(ProxyType);
    EXPECT_FIELD(ProxyPort);
    EXPECT_STR(sProxyHost);
    EXPECT_STR(sProxyUser);
    EXPECT_STR(sProxyPassword);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, FTPSettingsRoundTrip,
                         ::testing::Values(RoundTripCase{0, false}, RoundTripCase{0, true},
                                           RoundTripCase{3, false}, RoundTripCase{3, true},
                                           RoundTripCase{4, false}, RoundTripCase{4, true},
                                           RoundTripCase{6, false}, RoundTripCase{9, false},
                                           RoundTripCase{13, false}, RoundTripCase{15, false},
                                           RoundTripCase{16, false}, RoundTripCase{16, true}));

TEST(FTPSettingsPositional, ReadsBackEveryField) {
  // For these methods FTPSettingsToText gives the positional form by itself, which the check with
  // FTPSettingsOldFormat confirms.
  for (int32_t Method : {7, 8, 42}) {
    const TFTPSettings In = FullRecord(Method);
    const UnicodeString Text = FTPSettingsToText(In, true, false);
    const std::string Name = UTF8Encode(Text);
    ASSERT_TRUE(FTPSettingsOldFormat(Text)) << Name;
    TFTPSettings Out;
    ASSERT_TRUE(SetOldFTPSettings(Out, Text)) << Name;
    EXPECT_FIELD(PassiveMode);
    EXPECT_FIELD(ASCIIMode);
    EXPECT_FIELD(FTPCanRenameFolders);
    EXPECT_FIELD(AbsolutePath);
    EXPECT_FIELD(FTPSetTimestamp);
    EXPECT_FIELD(FTPMethod);
    EXPECT_FIELD(FTPCommandNumber);
    EXPECT_FIELD(SSHAuth);
    EXPECT_FIELD(FTPFlags);
    EXPECT_FIELD(FTPPort);
    EXPECT_FIELD(ProxyType);
    EXPECT_FIELD(ProxyPort);
    EXPECT_FIELD(ServerRotateNumber);
    EXPECT_FIELD(UsingReplacementServer);
    EXPECT_STR(sProxyHost);
    EXPECT_STR(sProxyUser);
    EXPECT_STR(sProxyPassword);
    EXPECT_FIELD(SecurityMode);
    EXPECT_FIELD(NewSSLVersion);
    EXPECT_FIELD(SSLAuthCmd);
    EXPECT_FIELD(CacheControlSeconds);
    EXPECT_FIELD(ListingTimezoneOffsetMinutes);
    EXPECT_FIELD(SettingTimezoneOffsetMinutes);
    EXPECT_STR(sCertificateName);
    EXPECT_STR(sCertificatePassword);
    // The positional form keeps only whether the class is 1. The record uses 1, so an exact
    // comparison works here.
    EXPECT_FIELD(StorageClass);
    EXPECT_FIELD(AuthRetries);
    // Also through the general reader.
    TFTPSettings Out2;
    EXPECT_TRUE(FTPSettingsFromText(Out2, Text, nullptr, true));
    EXPECT_EQ(Out2.AuthRetries, In.AuthRetries);
  }
}

TEST(FTPSettingsPositional, SingleOffsetTextStillReads) {
  // Older texts hold only the setting offset before the certificate.
  const UnicodeString Text = U("YNYN/0/7/0/0/1/80/0/0/0/0/host,user:pw/0/3/0/0/45/cert:cpw/Y/3");
  TFTPSettings F;
  // The 45 is followed directly by cert:cpw instead of by a second offset. It counts as the
  // setting offset and the listing offset stays 0. The closing Y becomes storage class 1 and the 3
  // the number of retries.
  ASSERT_TRUE(SetOldFTPSettings(F, Text));
  EXPECT_EQ(F.SettingTimezoneOffsetMinutes, 45);
  EXPECT_EQ(F.ListingTimezoneOffsetMinutes, 0);
  EXPECT_EQ(F.sCertificateName, "cert");
  EXPECT_EQ(F.sCertificatePassword, "cpw");
  EXPECT_EQ(F.StorageClass, 1);
  EXPECT_EQ(F.AuthRetries, 3);
}

TEST(FTPSettingsPositional, CutShortKeepsFieldsRead) {
  TFTPSettings F;
  // The text ends before the time offsets. The result is false, yet the fields read up to there
  // are already stored, so a caller must not take false to mean an unchanged record.
  EXPECT_FALSE(SetOldFTPSettings(F, U("YYNN/1/7/0/0/0/8080/0/0/0/0/h,u:p/1/3/0/0")));
  EXPECT_TRUE(F.PassiveMode);
  EXPECT_EQ(F.FTPPort, 8080);
  EXPECT_EQ(F.sProxyHost, "h");
  EXPECT_EQ(F.NewSSLVersion, 3);
  // A letter where a number belongs is a different failure from a short text: it throws instead of
  // returning false.
  EXPECT_THROW(SetOldFTPSettings(F, U("YYNN/x/7/0/0/0/8080/0/0/0/0/h,u:p/1/3/0/0/0/0")),
               EConvertError);
}

TEST(FTPFlags, ProtocolWords) {
  // The meaning of a bit depends on the protocol: bit 16 is SSE for 6, DocConv for 16, AddtlOpt
  // for 3 and BasicOverHttp for 4 and 10. The words are joined with + from the lowest bit up, so
  // bits 0, 6, 7 and 16 of protocol 6 give UTF8+AmazonCompatible+PlainHttp+SSE.
  struct Case {
    int32_t Flags, Protocol;
    const char* Ext;
    const char* Text;
  } Cases[] = {
      {(1 << 16) | (1 << 20), 6, "", "SSE+Accel"},
      {1 | (1 << 6) | (1 << 7) | (1 << 16), 6, "", "UTF8+AmazonCompatible+PlainHttp+SSE"},
      {1 << 7, 0, "", "WindowsANSI"},
      {1 << 6, 0, "", "SendHOST"},
      {1 << 20, 0, "", "RespectPsvIP2"},
      {1 << 16, 16, "Google Drive", "DocConv"},
      {1 << 20, 16, "Google", "LinksForDocs"},
      {1 << 20, 16, "OneDrive", "FastMode2"},
      {(1 << 16) | 1, 3, "", "UTF8+AddtlOpt"},
      {1 << 23, 3, "", "ReplaceAutomaticWinCompatible"},
      // WebDAV: the whole token only.
      {(1 << 16) | 1, 4, "", "UTF8+BasicOverHttp"},
      {(1 << 16) | (1 << 20), 10, "", "BasicOverHttp+AddtlOpt2"},
      {1 << 20, 5, "", "AddtlOpt2"},
  };
  for (const Case& C : Cases) {
    EXPECT_EQ(UTF8Encode(FTPFlagsToText(C.Flags, C.Protocol, C.Ext)), C.Text);
    // The reader is not told the external name, so for protocol 16 it must take LinksForDocs and
    // FastMode2 both as bit 20.
    EXPECT_EQ(FTPFlagsFromText(U(C.Text), C.Protocol), C.Flags) << C.Text;
  }
  // Empty parts and unknown words are skipped without an error; only the known word leaves its
  // bit, 1 << 10 = 1024.
  EXPECT_EQ(FTPFlagsFromText(U("+DetectTimezone++Nonsense"), 3), 1 << 10);
}

TEST(FTPSettingsFromText, KeyListChangesOnlyNamedFields) {
  TFTPSettings F = FullRecord(3);
  // Set to a method that the text does not name, so that the 0 below can only come from the prefix
  // FTP1.
  F.FTPMethod = 5;
  ASSERT_TRUE(FTPSettingsFromText(F, U("FTP1:Port=2121"), nullptr, true));
  EXPECT_EQ(F.FTPMethod, 0);
  EXPECT_EQ(F.FTPPort, 2121);
  // The text has no key for the retries, so the 7 from the record stays.
  EXPECT_EQ(F.AuthRetries, 7);
  TFTPSettings G;
  // Without a protocol prefix the text is refused and its port is not stored.
  EXPECT_FALSE(FTPSettingsFromText(G, U("Port=2121"), nullptr, true));
  EXPECT_EQ(G.FTPPort, 0);
}

// A "Proxy" item written without quotes is one item all the same: its
// password is read, masked where the text is shown and named as a problem
// nowhere; the items around it stay themselves. A password holding "=" or
// "," is no item of its own.
TEST(FTPSettingsFromText, AnUnquotedProxyItemIsOneItem) {
  // The item's own commas must not end it. In the first row it runs past
  // type:4,port:1080/px,bob:hun=ter2 and stops before ,Passive=Y, which is a key of its own. In
  // the fourth row Flags=x follows the user's colon, so it is the password and no flags are read.
  const struct {
    const char* Text;
    const char* Host;
    const char* User;
    const char* Password;
    int32_t Port;
    bool Passive;
  } Cases[] = {
      {"FTP1:Proxy=type:4,port:1080/px,bob:hun=ter2,Passive=Y", "px", "bob", "hun=ter2", 1080,
       true},
      {"FTP1:Passive=Y,Proxy=type:1,port:3128/px,bob:a=b=c", "px", "bob", "a=b=c", 3128, true},
      // The form ends its host with ",": without it no host is read.
      {"FTP1:Proxy=type:1,port:3128/px,Passive=Y", "", "", "", 3128, true},
      {"FTP1:Proxy=type:1,port:3128/px,bob:Flags=x", "px", "bob", "Flags=x", 3128, false},
      {"FTP1:\"Proxy=type:4,port:1080/px,bob:hun=ter2\",Passive=Y", "px", "bob", "hun=ter2", 1080,
       true},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    TFTPSettings F;
    ASSERT_TRUE(FTPSettingsFromText(F, U(C.Text), nullptr, true));
    EXPECT_EQ(F.sProxyHost, C.Host);
    EXPECT_EQ(F.sProxyUser, C.User);
    EXPECT_EQ(F.sProxyPassword, C.Password);
    EXPECT_EQ(F.ProxyPort, C.Port);
    EXPECT_EQ(F.PassiveMode, C.Passive);
    const std::string Shown = UTF8Encode(ProtocolSettingsForDisplay(U(C.Text)));
    // An empty password is found at position 0 of any text, so the search makes sense only for the
    // rows that have one.
    if (*C.Password) {
      EXPECT_EQ(Shown.find(C.Password), std::string::npos) << Shown;
    }
    // The host is hidden from the shown text as well, also in the row where the reader finds no
    // host.
    EXPECT_EQ(Shown.find("px"), std::string::npos) << Shown;
    EXPECT_EQ(ProtocolSettingsTextProblem(U(C.Text)), UnicodeString());
  }
}

TEST(FTPSettingsFromText, XMLFragmentAndTLS) {
  TFTPSettings F;
  // The protocol is given by name, and SFTP becomes method 3. RecursLst has no field of its own: Y
  // is stored as command number 2.
  ASSERT_TRUE(FTPSettingsFromText(
      F, U("<Protocol>SFTP</Protocol><Port>22</Port><RecursLst>Y</RecursLst>"), nullptr, true));
  EXPECT_EQ(F.FTPMethod, 3);
  EXPECT_EQ(F.FTPPort, 22);
  EXPECT_EQ(F.FTPCommandNumber, 2);
  // One value fills three fields: expl gives security mode 2, SSLv23 version 1 and TLS-C command
  // 2.
  ApplyProtocolSetting(F, U("TLS"), U("expl-SSLv23/cmd:TLS-C"), true);
  EXPECT_EQ(F.SecurityMode, 2);
  EXPECT_EQ(F.NewSSLVersion, 1);
  EXPECT_EQ(F.SSLAuthCmd, 2);
  // Keys are matched without regard to case, and N sets the security mode back to 0.
  ApplyProtocolSetting(F, U("tls"), U("N"), true);
  EXPECT_EQ(F.SecurityMode, 0);
  EXPECT_THROW(ApplyProtocolSetting(F, U("Bogus"), U("1"), true), Exception);
  // 256 is one more than a byte holds; it is refused rather than cut down to 0.
  EXPECT_THROW(ApplyProtocolSetting(F, U("StorageClass"), U("256"), true), ERangeError);
}

TEST(SSHOptionsText, RoundTrip) {
  TSSHOptions In;
  In.CompressionLevel = 6;
  In.AutoAdjustCiphers = true;
  // The mask has 47 bits set, so any step through a 32-bit number would lose the upper ones. The
  // -1 below checks in the same way that the sign survives.
  In.EncryptionAlgorithms = 0x7FFFFFFFFFFFLL;
  In.KeyExchangeAlgorithms = 12;
  In.PublicKeyAlgorithms = -1;
  In.MACAlgorithms = 5;
  In.DownloadBlockSize = 32768;
  In.UploadBlockSize = 16384;
  In.SFTPBufferSize = 1 << 20;
  In.PipelineLength = 8;
  // 0x7F without 0x2 is 0x7D: a gap in the middle shows that the set is kept bit by bit and not as
  // a highest version.
  In.SFTPVersionSet = 0x7F & ~0x2;
  TSSHOptions Out;
  ASSERT_TRUE(SetSSHOptions(Out, SSHOptionsToText(In)));
  EXPECT_EQ(Out.CompressionLevel, In.CompressionLevel);
  EXPECT_EQ(Out.AutoAdjustCiphers, true);
  EXPECT_EQ(Out.AutoAdjustTransferBlock, false);
  EXPECT_EQ(Out.EncryptionAlgorithms, In.EncryptionAlgorithms);
  EXPECT_EQ(Out.PublicKeyAlgorithms, -1);
  EXPECT_EQ(Out.SFTPBufferSize, In.SFTPBufferSize);
  EXPECT_EQ(Out.PipelineLength, 8);
  EXPECT_EQ(Out.SFTPVersionSet, In.SFTPVersionSet);
  // The 300 stands in the first place, that of the compression level, and is too large for it.
  EXPECT_THROW(SetSSHOptions(Out, U("300/YN/1/2/3/4/5/6/7/8")), ERangeError);
}

TEST(NetworkConnectionText, RoundTripWithLargeVolumeSize) {
  TNetworkConnection In;
  In.NetworkPath = U("//server/share");
  In.Username = U("bob");
  In.Password = U("secret");
  In.Reconnect = true;
  // The LL on the first factor makes the whole product 64 bits wide; in plain int it would
  // overflow. The size itself also exceeds 32 bits.
  In.IdentifyByVolumeSize = 500LL * 1000 * 1000 * 1000;
  In.IdentifyByFilename = U("marker.txt");
  TNetworkConnection Out;
  ASSERT_TRUE(SetNetworkConnection(Out, NetworkConnectionToText(In, true)));
  // This field is never set in the source record: reading a connection text turns it on.
  EXPECT_TRUE(Out.MakeConnection);
  EXPECT_EQ(Out.NetworkPath, In.NetworkPath);
  EXPECT_EQ(Out.Username, In.Username);
  EXPECT_EQ(Out.Password, In.Password);
  EXPECT_TRUE(Out.Reconnect);
  EXPECT_FALSE(Out.Disconnect);
  EXPECT_EQ(Out.IdentifyByVolumeSize, In.IdentifyByVolumeSize);
  EXPECT_EQ(Out.IdentifyByFilename, In.IdentifyByFilename);
  TNetworkConnection Bare;
  // An empty password and missing identification are allowed, but both flag letters must be there.
  // With the single N the text is refused.
  EXPECT_TRUE(SetNetworkConnection(Bare, U("p@u:/NY")));
  EXPECT_FALSE(SetNetworkConnection(Bare, U("p@u:/N")));
}

} // namespace

namespace {

// Two records whose every field differs from the same field of the other and
// from its neighbours; the strings hold the forms' separators.
TFTPSettings DistinctRecord(int Set, int32_t Method, const char* ExtName, int32_t Cmd) {
  TFTPSettings F;
  // Set 0 and set 1 are opposites: the tests write one and read it into the other, so a field that
  // the reader skips keeps a visibly wrong value.
  const bool A = Set == 0;
  F.FTPMethod = Method;
  F.PassiveMode = A;
  F.ASCIIMode = !A;
  F.FTPCanRenameFolders = A;
  F.AbsolutePath = !A;
  F.FTPSetTimestamp = A ? 3 : 0;
  F.FTPCommandNumber = Cmd;
  F.SSHAuth = A ? (2 | 16) : 4;
  // The two masks share no bit, and bit 11 is cleared in both. It was on only in the second, which
  // becomes 0x00AAA2AA.
  F.FTPFlags = (A ? 0x01555555 : 0x00AAAAAA) & ~(1 << 11);
  F.FTPPort = A ? 2121 : 990;
  F.ProxyType = A ? 2 : 3;
  F.ProxyPort = A ? 3128 : 8081;
  F.ServerRotateNumber = A ? 7 : 8;
  F.UsingReplacementServer = A ? 9 : 10;
  F.sProxyHost = A ? "proxy-a.example" : "proxy-b.example";
  F.sProxyUser = A ? "dom:user" : "other:us:er";
  // The second password holds %41, which must come back as written and not be decoded to A. The
  // user names hold colons, the sign that also parts user from password.
  F.sProxyPassword = A ? "p/w:%,x" : "q:/%41";
  F.SecurityMode = A ? 2 : 1;
  F.NewSSLVersion = A ? 3 : 1;
  F.SSLAuthCmd = A ? 2 : 7;
  F.CacheControlSeconds = A ? 600 : 86400;
  F.ListingTimezoneOffsetMinutes = A ? -120 : 45;
  F.SettingTimezoneOffsetMinutes = A ? 60 : -30;
  F.sCertificateName = A ? "/home/u/c:ert.pem" : "C:/keys/b.pem";
  F.sCertificatePassword = A ? "c/p:w%,x" : "d:/q";
  F.StorageClass = A ? 1 : 4;
  F.sExternalProtocolName = ExtName;
  F.AuthRetries = A ? 4 : 6;
  return F;
}

// Each field as the form of protocol P carries it (empty: not carried, so a
// reader must leave it alone).
std::vector<std::pair<const char*, std::string>> Carried(const TFTPSettings& F, bool Positional) {
  const int32_t P = F.FTPMethod;
  const std::string Name = F.sExternalProtocolName;
  auto B = [](bool V) { return std::string(V ? "Y" : "N"); };
  auto N = [](int64_t V) { return std::to_string(V); };
  // Protocols that share a form are grouped here, and the lines below decide by group. A new
  // protocol has to join a group, or its fields count as not carried.
  const bool FTP = P <= 2, SSH = P == 3 || P == 11 || P == 12, DAV = P == 4 || P == 5 || P == 10;
  const bool Cloud = P == 6 || P == 9 || P == 15, Rsync = P == 13 || P == 14;
  // MTP is the exception among the external protocols: its text has neither flags nor a proxy nor
  // a command number.
  const bool Ext = P == 16, MTP = Ext && Name == "MTP";
  const bool All = Positional;
  const bool HasFlags = All || FTP || SSH || DAV || Cloud || (Ext && !MTP);
  const bool HasProxy = HasFlags;
  const bool HasCert = All || FTP || SSH || Rsync;
  const bool HasTZ = All || FTP || SSH;
  std::vector<std::pair<const char*, std::string>> R;
  // A field that is not carried still gets an entry, with the value "-". Each list therefore has
  // the same fields at the same index, which the comparison relies on.
  auto Put = [&](bool Has, const char* K, const std::string& V) {
    R.emplace_back(K, Has ? V : std::string("-"));
  };
  Put(true, "FTPMethod", N(P));
  Put(All || FTP, "PassiveMode", B(F.PassiveMode));
  Put(All || FTP || P == 6, "ASCIIMode", B(F.ASCIIMode));
  Put(All || FTP, "FTPCanRenameFolders", B(F.FTPCanRenameFolders));
  Put(All || FTP || SSH, "AbsolutePath", B(F.AbsolutePath));
  // The FTP form only keeps whether a timestamp is set, so 3 is compared as Y. The WebDAV and
  // positional forms keep the number.
  Put(All || FTP || DAV, "FTPSetTimestamp",
      FTP && !All ? B(F.FTPSetTimestamp > 0) : N(F.FTPSetTimestamp));
  // Some forms keep the command number as it is, others only whether it is 2. A 5 is thus 5 for
  // protocol 0 but N for protocol 3.
  const bool CmdExact = All || FTP || DAV || (Ext && Name == "Rackspace");
  const bool CmdRecurs = SSH || Cloud || (Ext && !MTP && Name != "Rackspace");
  Put(CmdExact || CmdRecurs, "FTPCommandNumber",
      CmdExact ? N(F.FTPCommandNumber) : B(F.FTPCommandNumber == 2));
  // The sign-in value is reduced as the form does it. SSH keeps three bits, so 18 stays 18; WebDAV
  // knows 0, 2 and 3 and turns every other value into 1, so 18 and 4 both become 1.
  std::string Auth = "-";
  if (All || P == 15)
    Auth = N(F.SSHAuth);
  else if (SSH)
    Auth = N(F.SSHAuth & (2 | 4 | 16));
  else if (DAV)
    Auth = N(F.SSHAuth == 0 || F.SSHAuth == 2 || F.SSHAuth == 3 ? F.SSHAuth : 1);
  Put(Auth != "-", "SSHAuth", Auth);
  Put(HasFlags, "FTPFlags", N(F.FTPFlags & ~(1 << 11)));
  Put(All || FTP || SSH || Rsync, "FTPPort", N(F.FTPPort));
  Put(HasProxy, "ProxyType", N(F.ProxyType));
  Put(HasProxy, "ProxyPort", N(F.ProxyPort));
  Put(All, "ServerRotateNumber", N(F.ServerRotateNumber));
  Put(All, "UsingReplacementServer", N(F.UsingReplacementServer));
  Put(HasProxy, "sProxyHost", F.sProxyHost);
  Put(HasProxy, "sProxyUser", F.sProxyUser);
  Put(HasProxy, "sProxyPassword", F.sProxyPassword);
  Put(All || FTP || Cloud, "SecurityMode",
      Cloud && !All ? B(F.SecurityMode > 0) : N(F.SecurityMode));
  Put(All || FTP || DAV, "NewSSLVersion", N(F.NewSSLVersion));
  Put(All || FTP, "SSLAuthCmd", N(F.SSLAuthCmd));
  Put(All || P == 9, "CacheControlSeconds", N(F.CacheControlSeconds));
  Put(HasTZ, "ListingTimezoneOffsetMinutes", N(F.ListingTimezoneOffsetMinutes));
  Put(HasTZ, "SettingTimezoneOffsetMinutes", N(F.SettingTimezoneOffsetMinutes));
  Put(HasCert, "sCertificateName", F.sCertificateName);
  Put(HasCert, "sCertificatePassword", F.sCertificatePassword);
  // The positional form keeps Y or N for class 1, so class 4 is compared as N there but as 4 in
  // the key list of protocol 6.
  Put(All || P == 6, "StorageClass", All ? B(F.StorageClass == 1) : N(F.StorageClass));
  Put(!All && Ext, "sExternalProtocolName", Name);
  Put(All || DAV, "AuthRetries", N(F.AuthRetries));
  return R;
}

TEST(FTPSettingsRoundTrip, EveryFieldOfEveryFormWithDistinctValues) {
  struct Case {
    int32_t Method;
    const char* Ext;
  } Cases[] = {{0, ""},
               {1, ""},
               {2, ""},
               {3, ""},
               {4, ""},
               {5, ""},
               {6, ""},
               {7, ""},
               {8, ""},
               {9, ""},
               {10, ""},
               {11, ""},
               {12, ""},
               {13, ""},
               {14, ""},
               {15, ""},
               {16, "Google Drive"},
               {16, "OneDrive"},
               {16, "Rackspace"},
               {16, "MTP"},
               {16, "Dropbox"},
               {17, ""}};
  // 22 protocol rows with 6 command numbers, 2 records and 3 forms make 792 round trips.
  for (const Case& C : Cases)
    for (int32_t Cmd = 0; Cmd <= 5; ++Cmd)
      for (int Set = 0; Set < 2; ++Set)
        for (int Form = 0; Form < 3; ++Form) { // key list, XML, positional
          const TFTPSettings In = DistinctRecord(Set, C.Method, C.Ext, Cmd);
          // Out starts as the opposite record, with a command number that always differs: 1 meets
          // 4, 5 meets 2. Starting from defaults would hide a reader that resets fields it should
          // leave alone.
          TFTPSettings Out = DistinctRecord(1 - Set, C.Method, C.Ext, (Cmd + 3) % 6);
          // These methods have no key list, so the general writer gives the positional form for
          // them whichever form is asked for.
          const bool OwnPositional = C.Method == 7 || C.Method == 8 || C.Method == 17;
          const bool Positional = Form == 2 || OwnPositional;
          const UnicodeString Text =
              Form == 2 ? FTPSettingsToOldFormat(In, true) : FTPSettingsToText(In, true, Form == 1);
          if (Form == 2) {
            ASSERT_TRUE(SetOldFTPSettings(Out, Text)) << UTF8Encode(Text);
          } else {
            ASSERT_TRUE(FTPSettingsFromText(Out, Text, nullptr, true)) << UTF8Encode(Text);
          }
          // Want and Kept are reduced in the same way, so a form that keeps only yes or no is not
          // blamed for the lost number.
          const auto Want = Carried(In, Positional), Kept = Carried(Out, Positional);
          // Out has been written to by now, so its starting record is built again. The wide field
          // set is used because fields outside the form are looked up in it.
          const auto Before =
              Carried(DistinctRecord(1 - Set, C.Method, C.Ext, (Cmd + 3) % 6), true);
          const auto Got = Carried(Out, true);
          for (size_t i = 0; i < Want.size(); ++i) {
            // For protocol 13 and set 0 the port is carried and must be 2121 from the written
            // record. The proxy port is not carried and must still be 8081 from the record that
            // Out started with.
            const std::string Expect = Want[i].second == "-" ? Before[i].second : Want[i].second;
            const std::string Have = Want[i].second == "-" ? Got[i].second : Kept[i].second;
            EXPECT_EQ(Expect, Have)
                << Want[i].first << " protocol " << C.Method << " " << C.Ext << " form " << Form
                << " cmd " << Cmd << ": " << UTF8Encode(Text);
          }
        }
}

TEST(FTPSettingsText, OutOfRangeTLSVersionIsRefused) {
  // Protocols 0 and 4 stand for the two groups whose key lists name a TLS version. A version
  // without a name must stop the writer in the key list and in XML alike, before a text exists
  // that cannot be read back.
  for (int32_t Method : {0, 4}) {
    TFTPSettings F = DistinctRecord(0, Method, "", 1);
    F.NewSSLVersion = 4;
    EXPECT_THROW(FTPSettingsToText(F, true, false), ERangeError) << Method;
    EXPECT_THROW(FTPSettingsToText(F, true, true), ERangeError) << Method;
  }
  TFTPSettings F;
  F.NewSSLVersion = 2;
  EXPECT_THROW(FTPSettingsFromText(F, U("FTP1:TLS=expl-TLS13/cmd:TLS"), nullptr, true),
               EConvertError);
  EXPECT_THROW(FTPSettingsFromText(F, U("WebDAV1:TLS=TLSv9"), nullptr, true), EConvertError);
  // Both readings failed at an unknown version name, and neither may have changed the version
  // already stored.
  EXPECT_EQ(2, F.NewSSLVersion);
}

TEST(NetworkConnectionText, PasswordWithSlashesReadsBack) {
  // The passwords imitate what follows them in the text: a slash, flag letters, a number. A reader
  // that took the first slash as the end would cut a/b to a, and /NY to nothing.
  for (const char* Pw : {"a/b", "/NY", "x/YN/", "p/Y/1/", "/"})
    for (int64_t Size : {int64_t(0), int64_t(500) << 30}) {
      TNetworkConnection C;
      C.NetworkPath = U("//srv/share");
      C.Username = U("dom\\user");
      C.Password = UTF8Decode(Pw);
      C.Reconnect = true;
      C.IdentifyByVolumeSize = Size;
      // A file name is given only along with a size, and it holds a slash of its own, so the end
      // of the text is ambiguous as well.
      C.IdentifyByFilename = Size ? U("id/file.txt") : UnicodeString();
      TNetworkConnection R;
      const UnicodeString Text = NetworkConnectionToText(C, true);
      ASSERT_TRUE(SetNetworkConnection(R, Text)) << UTF8Encode(Text);
      EXPECT_EQ(UTF8Encode(C.Password), UTF8Encode(R.Password)) << UTF8Encode(Text);
      EXPECT_EQ(C.NetworkPath, R.NetworkPath);
      EXPECT_EQ(C.Username, R.Username);
      EXPECT_TRUE(R.Reconnect);
      EXPECT_FALSE(R.Disconnect);
      EXPECT_EQ(C.IdentifyByVolumeSize, R.IdentifyByVolumeSize);
      EXPECT_EQ(C.IdentifyByFilename, R.IdentifyByFilename);
    }
}

} // namespace

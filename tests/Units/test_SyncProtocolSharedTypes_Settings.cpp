#include <gtest/gtest.h>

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
  F.FTPCommandNumber = 2;
  F.SSHAuth = 2 | 4 | 16;
  F.FTPFlags = 0x1 | 0x10 | (1 << 16) | (1 << 20) | (1 << 23);
  F.FTPPort = 2121;
  F.ProxyType = 3;
  F.ProxyPort = 3128;
  F.ServerRotateNumber = 4;
  F.UsingReplacementServer = 5;
  F.sProxyHost = "proxy.example";
  F.sProxyUser = "puser";
  F.sProxyPassword = "p%w:d/,x\" y&amp;";
  F.SecurityMode = 2;
  F.NewSSLVersion = 1;
  F.SSLAuthCmd = 2;
  F.CacheControlSeconds = 3600;
  F.ListingTimezoneOffsetMinutes = -60;
  F.SettingTimezoneOffsetMinutes = 120;
  F.sCertificateName = "/home/u/my cert,1.pem";
  F.sCertificatePassword = "c,p/w:\"x\"% <&>";
  F.StorageClass = 1;
  F.sExternalProtocolName = "Google Drive";
  F.AuthRetries = 7;
  return F;
}

#define EXPECT_FIELD(f) EXPECT_EQ(Out.f, In.f) << #f << " in " << Name
#define EXPECT_STR(f) EXPECT_EQ(Out.f, In.f) << #f << " in " << Name

struct RoundTripCase {
  int32_t Method;
  bool XML;
};

class FTPSettingsRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(FTPSettingsRoundTrip, ReadsBackWhatItWrites) {
  const RoundTripCase C = GetParam();
  const TFTPSettings In = FullRecord(C.Method);
  const UnicodeString Text = FTPSettingsToText(In, true, C.XML);
  const std::string Name = UTF8Encode(Text);
  TFTPSettings Out;
  ASSERT_TRUE(FTPSettingsFromText(Out, Text, nullptr, true)) << Name;
  EXPECT_FIELD(FTPMethod);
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
  EXPECT_FALSE(SetOldFTPSettings(F, U("YYNN/1/7/0/0/0/8080/0/0/0/0/h,u:p/1/3/0/0")));
  EXPECT_TRUE(F.PassiveMode);
  EXPECT_EQ(F.FTPPort, 8080);
  EXPECT_EQ(F.sProxyHost, "h");
  EXPECT_EQ(F.NewSSLVersion, 3);
  EXPECT_THROW(SetOldFTPSettings(F, U("YYNN/x/7/0/0/0/8080/0/0/0/0/h,u:p/1/3/0/0/0/0")),
               EConvertError);
}

TEST(FTPFlags, ProtocolWords) {
  struct Case {
    int32_t Flags, Protocol;
    const char* Ext;
    const char* Text;
  } Cases[] = {
      {(1 << 16) | (1 << 20), 6, "", "SSE+Accel"},
      {1 << 20, 0, "", "RespectPsvIP2"},
      {1 << 16, 16, "Google Drive", "DocConv"},
      {1 << 20, 16, "Google", "LinksForDocs"},
      {1 << 20, 16, "OneDrive", "FastMode2"},
      {(1 << 16) | 1, 3, "", "UTF8+AddtlOpt"},
      {1 << 23, 3, "", "ReplaceAutomaticWinCompatible"},
  };
  for (const Case& C : Cases) {
    EXPECT_EQ(UTF8Encode(FTPFlagsToText(C.Flags, C.Protocol, C.Ext)), C.Text);
    EXPECT_EQ(FTPFlagsFromText(U(C.Text), C.Protocol), C.Flags) << C.Text;
  }
  EXPECT_EQ(FTPFlagsFromText(U("+DetectTimezone++Nonsense"), 3), 1 << 10);
}

TEST(FTPSettingsFromText, KeyListChangesOnlyNamedFields) {
  TFTPSettings F = FullRecord(3);
  F.FTPMethod = 5;
  ASSERT_TRUE(FTPSettingsFromText(F, U("FTP1:Port=2121"), nullptr, true));
  EXPECT_EQ(F.FTPMethod, 0);
  EXPECT_EQ(F.FTPPort, 2121);
  EXPECT_EQ(F.AuthRetries, 7);
  TFTPSettings G;
  EXPECT_FALSE(FTPSettingsFromText(G, U("Port=2121"), nullptr, true));
  EXPECT_EQ(G.FTPPort, 0);
}

TEST(FTPSettingsFromText, XMLFragmentAndTLS) {
  TFTPSettings F;
  ASSERT_TRUE(FTPSettingsFromText(
      F, U("<Protocol>SFTP</Protocol><Port>22</Port><RecursLst>Y</RecursLst>"), nullptr, true));
  EXPECT_EQ(F.FTPMethod, 3);
  EXPECT_EQ(F.FTPPort, 22);
  EXPECT_EQ(F.FTPCommandNumber, 2);
  ApplyProtocolSetting(F, U("TLS"), U("expl-SSLv23/cmd:TLS-C"), true);
  EXPECT_EQ(F.SecurityMode, 2);
  EXPECT_EQ(F.NewSSLVersion, 1);
  EXPECT_EQ(F.SSLAuthCmd, 2);
  ApplyProtocolSetting(F, U("tls"), U("N"), true);
  EXPECT_EQ(F.SecurityMode, 0);
  EXPECT_THROW(ApplyProtocolSetting(F, U("Bogus"), U("1"), true), Exception);
  EXPECT_THROW(ApplyProtocolSetting(F, U("StorageClass"), U("256"), true), ERangeError);
}

TEST(SSHOptionsText, RoundTrip) {
  TSSHOptions In;
  In.CompressionLevel = 6;
  In.AutoAdjustCiphers = true;
  In.EncryptionAlgorithms = 0x7FFFFFFFFFFFLL;
  In.KeyExchangeAlgorithms = 12;
  In.PublicKeyAlgorithms = -1;
  In.MACAlgorithms = 5;
  In.DownloadBlockSize = 32768;
  In.UploadBlockSize = 16384;
  In.SFTPBufferSize = 1 << 20;
  In.PipelineLength = 8;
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
  EXPECT_THROW(SetSSHOptions(Out, U("300/YN/1/2/3/4/5/6/7/8")), ERangeError);
}

TEST(NetworkConnectionText, RoundTripWithLargeVolumeSize) {
  TNetworkConnection In;
  In.NetworkPath = U("//server/share");
  In.Username = U("bob");
  In.Password = U("secret");
  In.Reconnect = true;
  In.IdentifyByVolumeSize = 500LL * 1000 * 1000 * 1000;
  In.IdentifyByFilename = U("marker.txt");
  TNetworkConnection Out;
  ASSERT_TRUE(SetNetworkConnection(Out, NetworkConnectionToText(In, true)));
  EXPECT_TRUE(Out.MakeConnection);
  EXPECT_EQ(Out.NetworkPath, In.NetworkPath);
  EXPECT_EQ(Out.Username, In.Username);
  EXPECT_EQ(Out.Password, In.Password);
  EXPECT_TRUE(Out.Reconnect);
  EXPECT_FALSE(Out.Disconnect);
  EXPECT_EQ(Out.IdentifyByVolumeSize, In.IdentifyByVolumeSize);
  EXPECT_EQ(Out.IdentifyByFilename, In.IdentifyByFilename);
  TNetworkConnection Bare;
  EXPECT_TRUE(SetNetworkConnection(Bare, U("p@u:/NY")));
  EXPECT_FALSE(SetNetworkConnection(Bare, U("p@u:/N")));
}

} // namespace

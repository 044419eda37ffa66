// The internet settings dialogs: the FTP reply of a known side against a
// text written by hand, the key order of every group, the save's rules, the
// markers of stored passwords, the program-wide replacement list and the
// certificate lists, and every group's keys through the stored profile.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Certificates.h"
#include "GDriveDocs.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVUtilsSettings.h"
#include "RemoteCharsets.h"
#include "SyncAppBase.h"
#include "SyncProfileInfoClass.h"
#include "TestSupport.h"
#include "WebInternetJson.h"
#include "WebJson.h"
#include "WebMasksJson.h"

namespace {

// The mask a reply carries where a password is stored. It is written as UTF-8 bytes because the
// checks compare replies after UTF8Encode, and the same text is posted back to test that a save
// keeps the password.
const std::string MarkerUtf8 = "\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2"
                               "\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2";

// The cast turns a parsed value that is not an object into null, as a failed parse would be.
// EXPECT_NE does not stop the test, so null can reach the caller; KeysOf and ValueOf check for it.
// Where a caller passes Parsed(...).get() straight into a call, the temporary pointer lives until
// that whole statement ends, so the object outlasts the call that reads it.
std::unique_ptr<TJSONObject> Parsed(const std::string& Text) {
  auto* O = dynamic_cast<TJSONObject*>(TJSONObject::ParseJSONValue(UTF8Decode(Text)));
  EXPECT_NE(O, nullptr) << Text;
  return std::unique_ptr<TJSONObject>(O);
}

// Keeps the order in which the pairs stand in the reply, so comparing two results also compares
// the key order. The names are copied out because the parsed object is gone once this returns. A
// reply that does not parse gives an empty list.
std::vector<std::string> KeysOf(const UnicodeString& Reply) {
  std::vector<std::string> Keys;
  auto O = Parsed(UTF8Encode(Reply));
  if (O)
    for (const TJSONPair* P : O->Pairs())
      Keys.push_back(UTF8Encode(P->JsonString()->Value()));
  return Keys;
}

// Gives "<absent>" for a missing key, so a test can tell a key that is not sent from one sent with
// an empty value. The reply is parsed anew on each call.
std::string ValueOf(const UnicodeString& Reply, const char16_t* Key) {
  auto O = Parsed(UTF8Encode(Reply));
  const TJSONPair* P = O ? O->Get(Key) : nullptr;
  return P && P->JsonValue() ? UTF8Encode(P->JsonValue()->Value()) : "<absent>";
}

// The tail that follows the group's own keys in each reply. The order counts: the key test appends
// this list to the group's keys and compares the whole sequence.
const std::vector<std::string> CommonKeys = {
    "internet_protocol_timeout",
    "internet_protocol_retries",
    "internet_protocol_adv_replace_characters",
    "internet_protocol_adv_cbReplaceColons",
    "internet_protocol_adv_cbUploadUpperCase",
    "internet_protocol_adv_cbUploadLowerCase",
    "internet_protocol_adv_cbAutomatic",
    "internet_protocol_adv_cbAutomaticWinCompatible",
    "internet_protocol_adv_cbCustomReplacements",
    "internet_protocol_adv_CustomReplacementsOtherSide",
    "internet_protocol_adv_CustomReplacementsServerSide",
};

// Gives each test its own settings file, a known replacement list and two known certificates. The
// settings, the replacement list, the document formats and the certificates are shared by the
// whole process, so whatever SetUp replaces has to be put back or dropped in TearDown, or one test
// would change the next.
class WebInternetJsonTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The file lies in this fixture's own temporary folder, so nothing a test saves reaches real
    // settings.
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Tmp.File("cfg.ini")));
    QVUseIniRead = nullptr;
    // The list and the formats are held in memory between uses. Forgetting them after the file is
    // swapped makes the next load read this test's file and not what an earlier test left behind.
    ForgetCustomReplacements();
    ForgetGDriveDocFormats();
    // These are the 120 and 5 that the common keys of the FTP reply show, and the 120 that a
    // time-out that is too low must leave in place later on.
    WriteSettingValue(u"FTPTimeout", u"120", u"Main");
    WriteSettingValue(u"FTPRetries", u"5", u"Main");
    // The list holds pairs, local character first: a with b, and c with d. Split into its two
    // sides it reads a, c and b, d.
    WriteSettingValue(u"CustomReplacementsUtf8", u"\"a\",\"b\",\"c\",\"d\"", u"Main");
    SavedCertificates = ClientCertificates;
    ClientCertificates = TCertificates();
    // The blanks around the name are deliberate. The choice list shows the name trimmed, while
    // looking up its index and storing it use the exact text with the blanks.
    ClientCertificates.Add(u" cert1 ", u"/k/c1.pem", u"/k/k1.pem");
    ClientCertificates.Add(u"cert2", u"/k/c2.pem", u"/k/k2.pem");
  }
  // Puts the process back as it was: the certificates from the saved copy, and the two in-memory
  // values dropped so that the next test loads its own.
  void TearDown() override {
    ClientCertificates = SavedCertificates;
    ForgetCustomReplacements();
    ForgetGDriveDocFormats();
    DoneQVUtilsSettings();
  }
  // As a member the folder exists before SetUp asks it for a path, and it is destroyed after
  // TearDown, when the settings have been closed.
  TempDir Tmp{"qvwebinet"};
  TCertificates SavedCertificates;
};

// Fills the right side alone and leaves the left as constructed, so a test can also see that the
// two sides are kept apart. Most values differ from one another, so a value that lands under the
// wrong key shows up in the comparison.
void FillKnownFtpSide(tSyncProfileBase& P) {
  P.StoredRightPath = u"ftp://user+.}#:${-pw9{.:CRED:.}host.example/dir/sub";
  TFTPSettings& F = P.RightFTPSettings;
  F.FTPMethod = 1;
  F.FTPPort = 2121;
  // Bit 15 (32768) is set, so IPv6 shows as false. Bit 7 (128) is set with bit 0 clear, which
  // gives character set index 2. 16 and 32 switch on replacing characters and colons.
  F.FTPFlags = 32768 | 2 | 1024 | 128 | 4 | 64 | 16 | 32 | 256;
  P.AutoResume = true;
  F.PassiveMode = true;
  F.AbsolutePath = false;
  F.sProxyHost = "proxy.local";
  F.sProxyUser = "pu";
  // Together with "pw9" in the address and "cpw8" for the certificate this makes three distinct
  // secrets. A search of the reply for each of them therefore tells which one got out.
  F.sProxyPassword = "ppw7";
  F.ProxyPort = 3128;
  F.ASCIIMode = false;
  F.FTPCanRenameFolders = true;
  // The second certificate of the fixture, so the reply shows index 2; index 0 stands for none.
  F.sCertificateName = "cert2";
  F.sCertificatePassword = "cpw8";
  F.SecurityMode = 2;
  F.SSLAuthCmd = 1;
  F.SSHAuth = 4 | 16;
  F.NewSSLVersion = 1;
  F.ProxyType = 2;
  F.FTPCommandNumber = 3;
  F.FTPSetTimestamp = 2;
  // The two offsets have different sign rules: this one is shown negated, as 60, while the offset
  // for setting times below is shown as it is, as 30.
  F.ListingTimezoneOffsetMinutes = -60;
  F.SettingTimezoneOffsetMinutes = 30;
}

// Compares the whole text and not parsed values, so that the order, the quotes around numbers and
// booleans, the escaped slashes and the blank after the first comma are fixed as well. The
// replacement lists are joined by \n here, although SplitCustomReplacements returns them joined by
// \r.
TEST_F(WebInternetJsonTest, TheFtpReplyOfAKnownSide) {
  tSyncProfileBase P;
  FillKnownFtpSide(P);
  // Written from the FTP group's table and the common keys; "Name" and a
  // comma and blank first. The stored SSLv2/3 choice shows as TLS.
  const std::string Expected =
      "{\"Name\":\"FTP\", "
      "\"internet_protocol_FTP_LibraryComboIndex\":\"1\","
      "\"internet_protocol_FTP_url\":\"ftp:\\/\\/host.example\","
      "\"internet_protocol_FTP_InternetFolder\":\"dir\\/sub\","
      "\"internet_protocol_FTP_login\":\"user\","
      "\"internet_protocol_FTP_Password\":\"" +
      MarkerUtf8 +
      "\","
      "\"internet_protocol_FTP_port\":\"2121\","
      "\"internet_protocol_FTP_allow_ipv6\":\"false\","
      "\"internet_protocol_FTP_auto_resume_transfer\":\"true\","
      "\"internet_protocol_FTP_adv_verify_file\":\"false\","
      "\"internet_protocol_FTP_autozone\":\"true\","
      "\"internet_protocol_FTP_UTC\":\"false\","
      "\"internet_protocol_FTP_adv_CharsetComboIndex\":\"2\","
      "\"internet_protocol_FTP_passive_mode\":\"true\","
      "\"internet_protocol_FTP_absolutepath\":\"false\","
      "\"internet_protocol_FTP_proxy_proxy_host\":\"proxy.local\","
      "\"internet_protocol_FTP_proxy_login\":\"pu\","
      "\"internet_protocol_FTP_proxy_password\":\"" +
      MarkerUtf8 +
      "\","
      "\"internet_protocol_FTP_proxy_proxy_port\":\"3128\","
      "\"internet_protocol_FTP_adv_ascii_transfer_mode\":\"false\","
      "\"internet_protocol_FTP_adv_server_supports_moving\":\"true\","
      "\"internet_protocol_FTP_security_CertificateComboIndex\":\"2\","
      "\"internet_protocol_FTP_security_CertificatePassword\":\"" +
      MarkerUtf8 +
      "\","
      "\"internet_protocol_FTP_security_nopassword\":\"true\","
      "\"internet_protocol_FTP_Security_Mode_Group\":\"rbIntProtSet_FTP_Security_security_explisit_"
      "tsl\","
      "\"internet_protocol_FTP_Auth_Cmd_Group\":\"rbIntProtSet_FTP_Security_TLS\","
      "\"internet_protocol_FTP_Security_SSH_username_password\":\"true\","
      "\"internet_protocol_FTP_Security_SSH_keyboard\":\"true\","
      "\"internet_protocol_FTP_Security_SSH_certificate\":\"true\","
      "\"internet_protocol_FTP_Version_Group\":\"rbIntProtSet_FTP_Security_TLSv_1_1_2\","
      "\"internet_protocol_FTP_proxy_proxy_type\":\"2\","
      "\"internet_protocol_FTP_adv_ListingCommandComboIndex\":\"3\","
      "\"internet_protocol_FTP_adv_TimestampsForUploadsComboIndex\":\"2\","
      "\"internet_protocol_FTP_adv_list\":\"60\","
      "\"internet_protocol_FTP_adv_upload_min\":\"30\","
      "\"internet_protocol_FTP_proxy_send_host_command\":\"true\","
      "\"internet_protocol_timeout\":\"120\","
      "\"internet_protocol_retries\":\"5\","
      "\"internet_protocol_adv_replace_characters\":\"true\","
      "\"internet_protocol_adv_cbReplaceColons\":\"true\","
      "\"internet_protocol_adv_cbUploadUpperCase\":\"false\","
      "\"internet_protocol_adv_cbUploadLowerCase\":\"false\","
      "\"internet_protocol_adv_cbAutomatic\":\"false\","
      "\"internet_protocol_adv_cbAutomaticWinCompatible\":\"false\","
      "\"internet_protocol_adv_cbCustomReplacements\":\"true\","
      "\"internet_protocol_adv_CustomReplacementsOtherSide\":\"a\\nc\","
      "\"internet_protocol_adv_CustomReplacementsServerSide\":\"b\\nd\"}";
  // The second argument chooses the side, false for the right one, which is the side that was
  // filled.
  const UnicodeString Reply = InternetSettingsJson(P, false, u"FTP");
  EXPECT_EQ(UTF8Encode(Reply), Expected);
  // Looks for the plain passwords apart from the full comparison, so the check still holds its
  // ground when somebody updates the expected text.
  for (const char* Secret : {"pw9", "ppw7", "cpw8"})
    EXPECT_EQ(UTF8Encode(Reply).find(Secret), std::string::npos) << Secret;
  // The left side was never filled, so the right side's host must not turn up in its reply.
  EXPECT_EQ(InternetSettingsJson(P, true, u"FTP").find(u"host.example"), UnicodeString::npos);
}

// Several protocol names share one group of keys. The test asks for the reply under each name and
// compares the complete key sequence, so a missing, an added or a moved key fails it.
TEST_F(WebInternetJsonTest, TheKeysOfEveryGroupInTheirOrder) {
  // Names holds the protocol names that must all give the same Keys, which are listed without
  // "Name" and without the common tail.
  struct TGroup {
    std::vector<const char16_t*> Names;
    std::vector<std::string> Keys;
  };
  // Shorthands for the key prefixes. Not every key follows them: the library index of RSync is
  // spelled with "RSync" while its other keys use "Rsync", and some radio groups start with
  // "IntProtSet_" or "GDocs_". The comparison is exact, letter case included.
  const std::string S = "internet_protocol_SSH_", W = "internet_protocol_WebDAV_",
                    H = "internet_protocol_HTTP_", A = "internet_protocol_AmazonS3_",
                    Z = "internet_protocol_Azure_", G = "internet_protocol_Glacier_",
                    R = "internet_protocol_Rsync_", D = "internet_protocol_GDrive_";
  // The last two rows share the GDrive prefix, yet only Google Drive has the document keys, and
  // its recursive listing stands after the cleanup key, whereas the other drives end with it. The
  // empty name in the last row fixes what a protocol without a name gets.
  const std::vector<TGroup> Groups = {
      {{u"SSH"},
       {S + "LibraryComboIndex",
        S + "url",
        S + "InternetFolder",
        S + "login",
        S + "Password",
        S + "port_number",
        S + "allow_ipv6",
        S + "absolutepath",
        S + "auto_resume_transfer",
        S + "adv_CharsetComboIndex",
        S + "adv_verify_destination_file",
        S + "autozone",
        S + "UTC",
        S + "adv_list",
        S + "adv_upload_min",
        S + "proxy_proxy_type",
        S + "proxy_proxy_host",
        S + "proxy_user_id",
        S + "proxy_password",
        S + "proxy_proxy_port",
        S + "Security_username_password",
        S + "Security_keyboard",
        S + "Security_certificate",
        S + "security_CertificateComboIndex",
        S + "security_CertificatePassword",
        S + "security_nopassword",
        S + "EncryptionAlgorithms1",
        S + "EncryptionAlgorithms2",
        S + "PublicKeyAlgorithms",
        S + "MACAlgorithms",
        S + "KeyExchangeAlgorithms",
        S + "SFTPVersionSet",
        S + "CompressionLevel",
        S + "AutoAdjustCiphers",
        S + "AutoAdjustTransferBlock",
        S + "DownloadBlockSize",
        S + "UploadBlockSize",
        S + "SFTPBufferSize",
        S + "PipelineLength"}},
      {{u"WebDAV"},
       {W + "LibraryComboIndex", W + "url", W + "AuthenticationComboIndex", W + "InternetFolder",
        W + "login", W + "Password", W + "allow_ipv6", W + "adv_CharsetComboIndex",
        W + "adv_strategyCombo", W + "adv_use_displayname", W + "adv_use_expect_100_continue",
        W + "adv_TimestampsForUploads", W + "adv_http_retries", W + "proxy_proxy_type",
        W + "proxy_proxy_host", W + "proxy_login", W + "proxy_password", W + "proxy_proxy_port",
        "IntProtSet_WebDAV_Version_Group"}},
      {{u"HTTP"},
       {H + "port",
        H + "allow_ipv6",
        H + "HTML_download_and_parse",
        H + "HTML_parsing_limit",
        H + "HTML_enquire_precise_info",
        H + "HTML_download_default_pages",
        H + "HTML_consider_locally_existing_files",
        H + "HTML_assume_local_files",
        H + "HTML_avoid_re_downloading",
        H + "HTML_LinksAboveComboIndex",
        H + "HTML_LinksToOtherDomainsComboIndex",
        H + "HTML_enquire_timestamp",
        H + "adv_CharsetIndex",
        H + "adv_http_retries",
        H + "HTTP_proxy_proxy_typeComboIndex",
        H + "proxy_proxy_host",
        H + "proxy_login",
        H + "proxy_password",
        H + "proxy_proxy_port",
        H + "Version_Group"}},
      {{u"Amazon S3"},
       {A + "access_id", A + "Password", A + "reduced_redundancy", A + "allow_ipv6",
        A + "adv_CharsetIndex", A + "make_uploaded_files_pub_available",
        A + "use_server_side_encryption", A + "recursive_listing", A + "use_transfer_acceleration",
        A + "proxy_proxy_typeIndex", A + "proxy_proxy_host", A + "proxy_login",
        A + "proxy_password", A + "proxy_proxy_port", "IntProtSet_AmazonS3_Version_Group"}},
      {{u"Azure", u"SugarSync", u"Rackspace", u"MediaFire", u"B2", u"Mega"},
       {Z + "allow_ipv6", Z + "adv_CharsetIndex", Z + "adv_recursive_listing",
        Z + "adv_cache_control", Z + "recursive_listing", Z + "proxy_proxy_typeIndex",
        Z + "proxy_proxy_host", Z + "proxy_login", Z + "proxy_password", Z + "proxy_proxy_port",
        "IntProtSet_Azure_Version_Group"}},
      {{u"Glacier"},
       {G + "RegionComboIndex", G + "allow_ipv6", G + "adv_CharsetComboIndex",
        G + "recursive_listing", G + "proxy_proxy_typeComboIndex", G + "proxy_proxy_host",
        G + "proxy_login", G + "proxy_password", G + "proxy_proxy_port",
        "IntProtSet_Glacier_Security_Mode_Group"}},
      {{u"RSync"},
       {"internet_protocol_RSync_LibraryComboIndex", R + "port_number", R + "allow_ipv6",
        R + "adv_CharsetComboIndex", R + "adv_TimestampsForUploadsComboIndex",
        R + "proxy_proxy_typeComboIndex", R + "proxy_proxy_host", R + "proxy_login",
        R + "proxy_password", R + "proxy_proxy_port", R + "security_nopassword"}},
      {{u"Google Drive"},
       {D + "adv_enable_doc_convercion",
        D + "create_links",
        D + "allow_ipv6",
        D + "proxy_proxy_type",
        D + "proxy_proxy_host",
        D + "proxy_login",
        D + "proxy_password",
        D + "proxy_proxy_port",
        D + "clenup_in_folder",
        D + "recursive_listing",
        "GDocs_Spreads_Group",
        "GDocs_TextDocs_Group",
        "GDocs_Pres_Group",
        "GDocs_Draw_Group",
        "GDocs_uploadconvert_xls",
        "GDocs_uploadconvert_doc",
        "GDocs_uploadconvert_ppt",
        "GDocs_uploadconvert_xlsx",
        "GDocs_uploadconvert_docx",
        "GDocs_uploadconvert_pptx"}},
      {{u"OneDrvNew", u"OneDriveDE", u"OneDrive for Business", u"Amazon Cloud Drive", u"DropBoxV2",
        u"Box", u"Hubic", u"Dropbox", u""},
       {D + "allow_ipv6", D + "proxy_proxy_type", D + "proxy_proxy_host", D + "proxy_login",
        D + "proxy_password", D + "proxy_proxy_port", D + "recursive_listing"}},
  };
  tSyncProfileBase P;
  // One SFTP address serves all the groups, so the keys can depend on the requested name alone and
  // not on the scheme of the stored path.
  P.StoredLeftPath = u"sftp://u+.}#:${-p{.:CRED:.}h/x";
  for (const TGroup& Gr : Groups)
    for (const char16_t* Name : Gr.Names) {
      SCOPED_TRACE(UTF8Encode(Name));
      // "Name" comes first, then the group's own keys, then the common ones, the order in which
      // the reply has to send them.
      std::vector<std::string> Want = {"Name"};
      Want.insert(Want.end(), Gr.Keys.begin(), Gr.Keys.end());
      Want.insert(Want.end(), CommonKeys.begin(), CommonKeys.end());
      const UnicodeString Reply = InternetSettingsJson(P, true, Name);
      // Comparing vectors checks length, content and order in one step, and a failure prints both
      // sequences.
      EXPECT_EQ(KeysOf(Reply), Want);
      // The reply repeats the name asked for and not the group that answers: B2 is sent with
      // Azure's keys but still says "B2".
      EXPECT_EQ(ValueOf(Reply, u"Name"), UTF8Encode(Name));
    }
  // The SSH object puts a blank before the proxy host.
  EXPECT_NE(InternetSettingsJson(P, true, u"SSH")
                .find(u"\"0\", \"internet_protocol_SSH_proxy_proxy_host\""),
            UnicodeString::npos);
  // Names are matched with their letter case. "ssh" belongs to no group and gives an empty name,
  // while "SSH" is one of the groups in the table above.
  EXPECT_EQ(ProtocolSettingsGroup(u"ssh"), u"");
  EXPECT_EQ(ProtocolSettingsGroup(u"B2"), u"Azure");
}

// The stored method number depends on the protocol name and, for some protocols, on the library
// index too. The first half tests that choice by itself, the second half goes through the dialog's
// reply and save.
TEST_F(WebInternetJsonTest, TheLibraryChoiceGivesTheProtocolNumber) {
  // Before is the method held when the choice is made, After the one expected. For SSH, index 1
  // turns 3 into 11 and index 2 turns 11 into 12. FTP with index 3 starts and ends at 1, and SSH
  // with index 5 starts and ends at 11. Amazon S3 gives 6 even for index 9, and Glacier gives 15
  // for -1.
  struct TCase {
    const char16_t* Name;
    int32_t Index, Before, After;
  } Cases[] = {
      {u"FTP", 0, 3, 0},       {u"FTP", 2, 0, 2},   {u"FTP", 3, 1, 1},      {u"SSH", 1, 3, 11},
      {u"SSH", 2, 11, 12},     {u"SSH", 5, 11, 11}, {u"WebDAV", 0, 0, 4},   {u"WebDAV", 2, 4, 10},
      {u"Amazon S3", 9, 0, 6}, {u"Azure", 0, 0, 9}, {u"HTTP", 1, 0, 7},     {u"RSync", 0, 0, 14},
      {u"Glacier", -1, 0, 15}, {u"B2", 0, 9, 16},   {u"Dropbox", 0, 0, 16},
  };
  for (const TCase& C : Cases) {
    // A fresh object for each row, so that nothing but Before can influence the result.
    TFTPSettings F;
    F.FTPMethod = C.Before;
    SetProtocolMethod(F, C.Name, C.Index);
    EXPECT_EQ(F.FTPMethod, C.After) << UTF8Encode(C.Name) << " " << C.Index;
    // Method 16 is shared by several services, so the number alone does not say which one is
    // meant. The protocol name has to be stored with it, here "B2" or "Dropbox".
    if (C.After == 16) EXPECT_EQ(UTF8Decode(F.sExternalProtocolName), C.Name);
  }
  // The dialogs of the groups: the library index shown and what the save
  // stores for it.
  tSyncProfileBase P;
  P.StoredLeftPath = u"/l";
  // The way back from number to index: 11 is shown as SSH's library 1, matching the row above that
  // stores 11 for index 1.
  P.LeftFTPSettings.FTPMethod = 11;
  EXPECT_EQ(
      ValueOf(InternetSettingsJson(P, true, u"SSH"), u"internet_protocol_SSH_LibraryComboIndex"),
      "1");
  P.LeftFTPSettings.FTPMethod = 10;
  EXPECT_EQ(ValueOf(InternetSettingsJson(P, true, u"WebDAV"),
                    u"internet_protocol_WebDAV_LibraryComboIndex"),
            "2");
  // Method 0 is what FTP stores for its index 0, not a WebDAV method. The WebDAV dialog still
  // shows its first entry for it, and the save below then stores 4, the number of that entry.
  P.LeftFTPSettings.FTPMethod = 0;
  EXPECT_EQ(ValueOf(InternetSettingsJson(P, true, u"WebDAV"),
                    u"internet_protocol_WebDAV_LibraryComboIndex"),
            "0");
  ApplyInternetSettings(P, P.LeftFTPSettings, u"WebDAV",
                        Parsed(R"({"internet_protocol_WebDAV_LibraryComboIndex":"0"})").get());
  EXPECT_EQ(P.LeftFTPSettings.FTPMethod, 4);
  // An empty post still changes the method, because the protocol name decides it. B2 uses Azure's
  // keys but is stored as 16 with its name, where Azure itself is stored as 9.
  ApplyInternetSettings(P, P.LeftFTPSettings, u"B2", Parsed("{}").get());
  EXPECT_EQ(P.LeftFTPSettings.FTPMethod, 16);
  EXPECT_EQ(P.LeftFTPSettings.sExternalProtocolName, "B2");
  ApplyInternetSettings(P, P.LeftFTPSettings, u"Azure", Parsed("{}").get());
  EXPECT_EQ(P.LeftFTPSettings.FTPMethod, 9);
  // Starting from 13 makes the change to 14 visible when index 1 is posted.
  P.LeftFTPSettings.FTPMethod = 13;
  ApplyInternetSettings(P, P.LeftFTPSettings, u"RSync",
                        Parsed(R"({"internet_protocol_RSync_LibraryComboIndex":"1"})").get());
  EXPECT_EQ(P.LeftFTPSettings.FTPMethod, 14);
  // The method is 14 at this point, so the expected 13 shows that an index of 7 is not simply
  // ignored for RSync.
  ApplyInternetSettings(P, P.LeftFTPSettings, u"RSync",
                        Parsed(R"({"internet_protocol_RSync_LibraryComboIndex":"7"})").get());
  EXPECT_EQ(P.LeftFTPSettings.FTPMethod, 13);
}

// The rules of single keys, each against the field it writes.
TEST_F(WebInternetJsonTest, TheSaveRulesOfTheGroups) {
  tSyncProfileBase P;
  P.StoredLeftPath = u"/l";
  TFTPSettings& F = P.LeftFTPSettings;
  // The settings are passed next to the profile that contains them because a save writes to both:
  // flags and names go to the side's settings, while resuming, the link choices and the SSH
  // options belong to the profile.
  auto Apply = [&](const char16_t* Name, const std::string& Json) {
    ApplyInternetSettings(P, F, Name, Parsed(Json).get());
  };
  // The character set: bits 0 and 7.
  F.FTPFlags = 1 | 128;
  EXPECT_EQ(ValueOf(InternetSettingsJson(P, true, u"FTP"),
                    u"internet_protocol_FTP_adv_CharsetComboIndex"),
            "1");
  // Index 2 clears bit 0 and keeps bit 7: 129 becomes 128.
  Apply(u"FTP", R"({"internet_protocol_FTP_adv_CharsetComboIndex":"2"})");
  EXPECT_EQ(F.FTPFlags, 128);
  // An index of 5 leaves the flags at 128.
  Apply(u"FTP", R"({"internet_protocol_FTP_adv_CharsetComboIndex":"5"})");
  EXPECT_EQ(F.FTPFlags, 128);
  // IPv6: bit 15 inverted, whatever the others.
  F.FTPFlags = 32768 + 1;
  EXPECT_EQ(ValueOf(InternetSettingsJson(P, true, u"SSH"), u"internet_protocol_SSH_allow_ipv6"),
            "false");
  Apply(u"SSH", R"({"internet_protocol_SSH_allow_ipv6":"true"})");
  EXPECT_EQ(F.FTPFlags, 1);
  // The listing offset goes out and comes back negated.
  F.ListingTimezoneOffsetMinutes = -60;
  EXPECT_EQ(ValueOf(InternetSettingsJson(P, true, u"FTP"), u"internet_protocol_FTP_adv_list"),
            "60");
  // Posted 120 is stored as -120, the mirror of the reply. If one direction lost its minus sign,
  // opening and saving the dialog would flip the offset.
  Apply(u"FTP", R"({"internet_protocol_FTP_adv_list":"120"})");
  EXPECT_EQ(F.ListingTimezoneOffsetMinutes, -120);
  // Resuming is only switched on here.
  P.AutoResume = true;
  Apply(u"FTP", R"({"internet_protocol_FTP_auto_resume_transfer":"false"})");
  EXPECT_TRUE(P.AutoResume);
  // Radio names: one the dialog does not offer is refused, naming the key
  // and the choices (stored as -1 it would come back as "no TLS").
  F.SecurityMode = 2;
  // The posted name is a real radio button of the same dialog, but it belongs to the group of the
  // authentication command. Each key has to check against its own choices.
  try {
    Apply(u"FTP",
          R"({"internet_protocol_FTP_Security_Mode_Group":"rbIntProtSet_FTP_Security_TLS"})");
    // Reached when nothing was thrown. Without it a save that accepts the name would skip the
    // catch block and its message check.
    ADD_FAILURE() << "not refused";
  } catch (const Exception& E) {
    EXPECT_EQ(UTF8Encode(E.Message()),
              "internet_protocol_FTP_Security_Mode_Group takes one of "
              "rbIntProtSet_FTP_Security_security_none, "
              "rbIntProtSet_FTP_Security_security_implisit_tsl, "
              "rbIntProtSet_FTP_Security_security_explisit_tsl, not rbIntProtSet_FTP_Security_TLS");
  }
  // The value set before the refused post is still there, so the refusal comes before the field is
  // written.
  EXPECT_EQ(F.SecurityMode, 2);
  // The same rule in another group: the name carries WebDAV's prefix and Glacier does not offer
  // it. The mode is set to 1 first so that an overwrite would be seen.
  F.SecurityMode = 1;
  EXPECT_THROW(
      Apply(u"Glacier",
            R"({"IntProtSet_Glacier_Security_Mode_Group":"rbIntProtSet_WebDAV_Security_SSLv2"})"),
      ERangeError);
  EXPECT_EQ(F.SecurityMode, 1);
  // A stored number outside the choices is shown as an empty name, so no radio button is claimed
  // for it. The reply does not fail, unlike a save with an unknown name.
  F.SecurityMode = 7;
  EXPECT_EQ(
      ValueOf(InternetSettingsJson(P, true, u"FTP"), u"internet_protocol_FTP_Security_Mode_Group"),
      "");
  Apply(u"Amazon S3",
        R"({"IntProtSet_AmazonS3_Version_Group":"rbIntProtSet_AmazonS3_Security_TLS"})");
  EXPECT_EQ(F.SecurityMode, 1);
  // Recursive listings: bit 1 shown, 2 or 0 stored.
  F.FTPCommandNumber = 3;
  EXPECT_EQ(ValueOf(InternetSettingsJson(P, true, u"Amazon S3"),
                    u"internet_protocol_AmazonS3_recursive_listing"),
            "true");
  Apply(u"Amazon S3", R"({"internet_protocol_AmazonS3_recursive_listing":"true"})");
  EXPECT_EQ(F.FTPCommandNumber, 2);
  // Web folders' link choices.
  P.HTMLAboveBaseFolder = laAnalyze;
  EXPECT_EQ(ValueOf(InternetSettingsJson(P, true, u"HTTP"),
                    u"internet_protocol_HTTP_HTML_LinksAboveComboIndex"),
            "2");
  Apply(u"HTTP", R"({"internet_protocol_HTTP_HTML_LinksAboveComboIndex":"3"})");
  EXPECT_EQ(P.HTMLAboveBaseFolder, laIgnore);
  // SFTP versions: bits 0 to 6.
  Apply(u"SSH", R"({"internet_protocol_SSH_SFTPVersionSet":"255"})");
  EXPECT_EQ(P.SSHOpt.SFTPVersionSet, 127);
  EXPECT_EQ(ValueOf(InternetSettingsJson(P, true, u"SSH"), u"internet_protocol_SSH_SFTPVersionSet"),
            "127");
  // The cipher set: 0 gives the default set, shown in its two halves.
  Apply(u"SSH", R"({"internet_protocol_SSH_EncryptionAlgorithms1":"0",
                    "internet_protocol_SSH_EncryptionAlgorithms2":"77"})");
  // This is 1 * 4294967296 + 4159696895, which gives the two halves 4159696895 and 1 in the reply
  // below.
  EXPECT_EQ(P.SSHOpt.EncryptionAlgorithms, 8454664191);
  const UnicodeString Ssh = InternetSettingsJson(P, true, u"SSH");
  EXPECT_EQ(ValueOf(Ssh, u"internet_protocol_SSH_EncryptionAlgorithms1"), "4159696895");
  EXPECT_EQ(ValueOf(Ssh, u"internet_protocol_SSH_EncryptionAlgorithms2"), "1");
  // A low half above the signed 32-bit range, as the reply shows it, comes
  // back as it went out (not as the default set).
  Apply(u"SSH", R"({"internet_protocol_SSH_EncryptionAlgorithms1":"4159696894",
                    "internet_protocol_SSH_EncryptionAlgorithms2":"1"})");
  EXPECT_EQ(P.SSHOpt.EncryptionAlgorithms, 8454664190);
  // Certificates: a posted index names the certificate, another clears it.
  Apply(u"SSH", R"({"internet_protocol_SSH_security_CertificateComboIndex":"1"})");
  EXPECT_EQ(F.sCertificateName, " cert1 ");
  EXPECT_EQ(ValueOf(InternetSettingsJson(P, true, u"SSH"),
                    u"internet_protocol_SSH_security_CertificateComboIndex"),
            "1");
  // There are two certificates, so index 3 names none of them. The stored name becomes "none",
  // which the reply shows as index 0.
  Apply(u"SSH", R"({"internet_protocol_SSH_security_CertificateComboIndex":"3"})");
  // None, as the stored profile writes it.
  EXPECT_EQ(F.sCertificateName, "none");
  EXPECT_EQ(ValueOf(InternetSettingsJson(P, true, u"SSH"),
                    u"internet_protocol_SSH_security_CertificateComboIndex"),
            "0");
  // With the certificate name cleared, the certificate box of the FTP dialog shows false too,
  // since both dialogs work on the same side's settings.
  EXPECT_EQ(ValueOf(InternetSettingsJson(P, true, u"FTP"),
                    u"internet_protocol_FTP_Security_SSH_certificate"),
            "false");
  // Replacing characters: the flags that depend on it only while it is on.
  F.FTPFlags = 0;
  // Posted twice on purpose: the save sets bit 4 and neither adds 16 again nor toggles it, so the
  // value stays 16.
  Apply(u"FTP", R"({"internet_protocol_adv_replace_characters":"true"})");
  Apply(u"FTP", R"({"internet_protocol_adv_replace_characters":"true"})");
  EXPECT_EQ(F.FTPFlags, 16);
  // The dependent boxes are stored because replacing is switched on in the same post. The flags
  // become 16 + 32 + 262144 + 4194304 = 4456496.
  Apply(u"FTP", R"({"internet_protocol_adv_replace_characters":"true",
                    "internet_protocol_adv_cbReplaceColons":"true",
                    "internet_protocol_adv_cbUploadLowerCase":"true",
                    "internet_protocol_adv_cbAutomatic":"true"})");
  EXPECT_EQ(F.FTPFlags, 16 | 32 | (1 << 18) | (1 << 22));
  // Switching replacing off clears just the 16. The colon flag keeps its 32 although "false" is
  // posted for it, so switching replacing on again brings back the earlier choices.
  Apply(u"FTP", R"({"internet_protocol_adv_replace_characters":"false",
                    "internet_protocol_adv_cbReplaceColons":"false"})");
  EXPECT_EQ(F.FTPFlags, 32 | (1 << 18) | (1 << 22));
}

// Connections speak TLS 1.2 or later: the old SSL and TLS choices are not
// offered; what a profile stored shows and saves as the TLS choice.
TEST_F(WebInternetJsonTest, OldSslVersionsAreShownAndStoredAsTls) {
  tSyncProfileBase P;
  P.StoredLeftPath = u"/l";
  TFTPSettings& F = P.LeftFTPSettings;
  // Numbers 0 to 2 are the cases of interest here; 3 is the number the save writes for the TLS
  // choice.
  for (int32_t Stored : {0, 1, 2, 3}) {
    F.NewSSLVersion = Stored;
    EXPECT_EQ(
        ValueOf(InternetSettingsJson(P, true, u"FTP"), u"internet_protocol_FTP_Version_Group"),
        "rbIntProtSet_FTP_Security_TLSv_1_1_2");
    EXPECT_EQ(ValueOf(InternetSettingsJson(P, true, u"WebDAV"), u"IntProtSet_WebDAV_Version_Group"),
              "rbIntProtSet_WebDAV_Security_TLSv_1_1_2");
    EXPECT_EQ(
        ValueOf(InternetSettingsJson(P, true, u"HTTP"), u"internet_protocol_HTTP_Version_Group"),
        "rbIntProtSet_HTTP_Security_TLSv_1_1_2");
  }
  // The old names are still accepted from a post, unlike an unknown one, but they end up as the
  // same number as the TLS choice.
  for (const char* Old : {"SSLv2", "SSLv2_3", "SSLv3", "TLSv_1_1_2"}) {
    // Reset before each save, and again between the two dialogs, so that the 3 can come only from
    // the save just made.
    F.NewSSLVersion = 0;
    ApplyInternetSettings(P, F, u"FTP",
                          Parsed(std::string(R"({"internet_protocol_FTP_Version_Group":)") +
                                 "\"rbIntProtSet_FTP_Security_" + Old + "\"}")
                              .get());
    EXPECT_EQ(F.NewSSLVersion, 3) << Old;
    F.NewSSLVersion = 0;
    ApplyInternetSettings(P, F, u"WebDAV",
                          Parsed(std::string(R"({"IntProtSet_WebDAV_Version_Group":)") +
                                 "\"rbIntProtSet_WebDAV_Security_" + Old + "\"}")
                              .get());
    EXPECT_EQ(F.NewSSLVersion, 3) << Old;
  }
  // A name that was never a version is refused. The message offers the TLS choice alone, although
  // the old names above are accepted without an error.
  try {
    ApplyInternetSettings(P, F, u"FTP",
                          Parsed(R"({"internet_protocol_FTP_Version_Group":"x"})").get());
    ADD_FAILURE() << "not refused";
  } catch (const Exception& E) {
    EXPECT_EQ(UTF8Encode(E.Message()), "internet_protocol_FTP_Version_Group takes one of "
                                       "rbIntProtSet_FTP_Security_TLSv_1_1_2, not x");
  }
}

// The S3 and Azure connections use TLS unless the side's plain-http flag is
// set (0x80 of S3, whose SecurityMode 1 still means TLS; 0x10000 of Azure):
// the dialog shows what a run does, and "None" posted sets that flag.
TEST_F(WebInternetJsonTest, ThePlainOrTlsChoiceOfTheStoresIsWhatARunDoes) {
  // PlainFlag is the bit that asks for plain http. ModeOneMeansTls says whether a mode of 1
  // overrules that bit, which holds for Amazon S3 and not for Azure.
  struct TCase {
    const char16_t* Protocol;
    const char16_t* Key;
    const char* Prefix;
    int32_t PlainFlag;
    bool ModeOneMeansTls;
  };
  const TCase Cases[] = {
      {u"Amazon S3", u"IntProtSet_AmazonS3_Version_Group", "rbIntProtSet_AmazonS3_Security_", 0x80,
       true},
      {u"Azure", u"IntProtSet_Azure_Version_Group", "rbIntProtSet_Azure_Security_", 0x10000, false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(UTF8Encode(C.Protocol));
    tSyncProfileBase P;
    P.StoredLeftPath = u"/l";
    TFTPSettings& F = P.LeftFTPSettings;
    const int32_t Other = 0x1; // a flag of another meaning, kept
    // Covers each mode with and without the plain flag. The unrelated bit 0 stays set, so it must
    // not influence what is shown.
    for (int32_t Mode : {0, 1})
      for (bool Plain : {false, true}) {
        F.SecurityMode = Mode;
        F.FTPFlags = Other | (Plain ? C.PlainFlag : 0);
        // With the flag set and mode 1, Amazon S3 still shows TLS while Azure shows None. With the
        // flag set and mode 0 both show None, and without the flag both show TLS whatever the
        // mode.
        const bool Tls = !Plain || (C.ModeOneMeansTls && Mode == 1);
        EXPECT_EQ(ValueOf(InternetSettingsJson(P, true, C.Protocol), C.Key),
                  std::string(C.Prefix) + (Tls ? "TLS" : "None"))
            << Mode << " " << Plain;
      }
    // Starts from the TLS state so that "None" has two things to change. The flags become 0x81 for
    // Amazon S3 and 0x10001 for Azure, and the mode has to drop to 0 as well: with mode 1 left in
    // place, S3 would still count as TLS in spite of the flag.
    F.SecurityMode = 1;
    F.FTPFlags = Other;
    ApplyInternetSettings(P, F, C.Protocol,
                          Parsed("{\"" + UTF8Encode(C.Key) + "\":\"" + C.Prefix + "None\"}").get());
    EXPECT_EQ(F.FTPFlags, Other | C.PlainFlag);
    EXPECT_EQ(F.SecurityMode, 0);
    // The way back clears just the plain bit, so the flags return to 1, and sets the mode to 1.
    ApplyInternetSettings(P, F, C.Protocol,
                          Parsed("{\"" + UTF8Encode(C.Key) + "\":\"" + C.Prefix + "TLS\"}").get());
    EXPECT_EQ(F.FTPFlags, Other);
    EXPECT_EQ(F.SecurityMode, 1);
    // Not posted: nothing changes.
    F.FTPFlags = Other | C.PlainFlag;
    // The plain state is set up by hand because it is the one an unwanted default of TLS would
    // change. An empty post must leave both fields alone.
    F.SecurityMode = 0;
    ApplyInternetSettings(P, F, C.Protocol, Parsed("{}").get());
    EXPECT_EQ(F.FTPFlags, Other | C.PlainFlag);
    EXPECT_EQ(F.SecurityMode, 0);
  }
}

// A value that does not fit is refused with a message naming the setting, the value and in some
// cases the range, where silently storing another number would change the profile unnoticed.
TEST_F(WebInternetJsonTest, ValuesOutsideTheirRangeFailTheSave) {
  // The rows stay close to the limits: 4294967296 is one more than a 32-bit half can hold, and
  // 11239424 is one above the parsing limit's maximum. Negative numbers are refused and not
  // wrapped round to large ones. The last message uses the name HTMLParseLimit and not the posted
  // key.
  struct TCase {
    const char16_t* Protocol;
    const char* Json;
    const char* Message;
  } Cases[] = {
      {u"Amazon S3", R"({"internet_protocol_AmazonS3_reduced_redundancy":"256"})",
       "Range check error: internet_protocol_AmazonS3_reduced_redundancy = 256"},
      {u"SSH", R"({"internet_protocol_SSH_CompressionLevel":"-1"})",
       "Range check error: internet_protocol_SSH_CompressionLevel = -1"},
      {u"SSH", R"({"internet_protocol_SSH_EncryptionAlgorithms1":"-3"})",
       "internet_protocol_SSH_EncryptionAlgorithms1 takes 0 to 4294967295, not -3"},
      {u"SSH",
       R"({"internet_protocol_SSH_EncryptionAlgorithms1":"5",
           "internet_protocol_SSH_EncryptionAlgorithms2":"4294967296"})",
       "internet_protocol_SSH_EncryptionAlgorithms2 takes 0 to 4294967295, not 4294967296"},
      {u"HTTP", R"({"internet_protocol_HTTP_HTML_parsing_limit":"11239424"})",
       "HTMLParseLimit takes 0 to 11239423, not 11239424"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Json);
    tSyncProfileBase P;
    // 3 differs from the 0 of a new profile, so both an overwrite and a reset would be seen. For
    // the first row this proves that 256 is neither stored nor reduced to a smaller number.
    P.LeftFTPSettings.StorageClass = 3;
    try {
      ApplyInternetSettings(P, P.LeftFTPSettings, C.Protocol, Parsed(C.Json).get());
      ADD_FAILURE() << "not refused";
    } catch (const Exception& E) {
      EXPECT_EQ(UTF8Encode(E.Message()), C.Message);
    }
    EXPECT_EQ(P.LeftFTPSettings.StorageClass, 3); // never cut short
  }
}

// A posted password has three meanings: the mask keeps the stored one, any other text replaces it,
// and an empty text clears it. Treating the mask as ordinary text would overwrite the real
// password as soon as somebody opened a dialog and saved it unchanged.
TEST_F(WebInternetJsonTest, StoredPasswordsGoOutAsTheMarkerAndComeBackKept) {
  tSyncProfileBase P;
  FillKnownFtpSide(P);
  TFTPSettings& F = P.RightFTPSettings;
  // Asks for the same filled side under ten protocol names, because each group writes its password
  // keys through rows of its own and one of them could let the plain text through.
  for (const char16_t* Group : {u"FTP", u"SSH", u"WebDAV", u"HTTP", u"Amazon S3", u"Azure",
                                u"Glacier", u"RSync", u"Google Drive", u"Box"}) {
    const std::string Reply = UTF8Encode(InternetSettingsJson(P, false, Group));
    for (const char* Secret : {"pw9", "ppw7", "cpw8"})
      EXPECT_EQ(Reply.find(Secret), std::string::npos) << UTF8Encode(Group) << " " << Secret;
  }
  // Posts the mask for both passwords, as a dialog does when nobody touched the fields.
  ApplyInternetSettings(P, F, u"FTP",
                        Parsed("{\"internet_protocol_FTP_proxy_password\":\"" + MarkerUtf8 +
                               "\",\"internet_protocol_FTP_security_CertificatePassword\":\"" +
                               MarkerUtf8 + "\"}")
                            .get());
  EXPECT_EQ(F.sProxyPassword, "ppw7");
  EXPECT_EQ(F.sCertificatePassword, "cpw8");
  // The SSH dialog writes the same two fields as the FTP dialog, so this changes the values kept
  // just above: one replaced by new text, the other cleared.
  ApplyInternetSettings(P, F, u"SSH",
                        Parsed(R"({"internet_protocol_SSH_proxy_password":"neu",
                                   "internet_protocol_SSH_security_CertificatePassword":""})")
                            .get());
  EXPECT_EQ(F.sProxyPassword, "neu");
  EXPECT_EQ(F.sCertificatePassword, "");
  // A cleared password is shown as an empty text and not as the mask. The mask in a reply
  // therefore tells that a password is stored.
  EXPECT_EQ(ValueOf(InternetSettingsJson(P, false, u"SSH"),
                    u"internet_protocol_SSH_security_CertificatePassword"),
            "");
}

// These values belong to the program and not to a profile, yet any internet dialog can change
// them. The steps depend on each other: the refusals are checked against the list saved before
// them.
TEST_F(WebInternetJsonTest, TheProgramWideReplacementsAndTimeOuts) {
  UnicodeString Local, Server;
  // The stored text alternates between the sides, so "a","b","c","d" gives a and c as the local
  // lines and b and d as the server lines.
  SplitCustomReplacements(Local, Server);
  EXPECT_EQ(Local, u"a\rc");
  EXPECT_EQ(Server, u"b\rd");

  // The new list is in force at once for the next load and for the next reply, with no need to
  // read the file again.
  SetCustomReplacements(u"x", u"y");
  EXPECT_EQ(LoadCustomReplacements(), u"\"x\",\"y\"");
  tSyncProfileBase P;
  P.StoredLeftPath = u"/l";
  const UnicodeString Reply = InternetSettingsJson(P, true, u"FTP");
  EXPECT_EQ(ValueOf(Reply, u"internet_protocol_adv_CustomReplacementsOtherSide"), "x");
  EXPECT_EQ(ValueOf(Reply, u"internet_protocol_adv_CustomReplacementsServerSide"), "y");
  // Saved: a process that reads the configuration anew sees the list.
  ForgetCustomReplacements();
  EXPECT_EQ(LoadCustomReplacements(), u"\"x\",\"y\"");

  // The first row repeats a character on the local side, the second on the server side.
  // Replacements run in both directions, so either repeat would leave one direction without a
  // single answer. The rows also separate lines by \r and by \n, and both are understood.
  struct TRefused {
    const char16_t *Local, *Server;
    const char* Message;
  } Refused[] = {
      {u"a\ra", u"1\r2",
       "Duplicate character (local side): a.\r\n\r\nPlease note that all replacements must be "
       "unique because they are executed in both directions."},
      {u"a\nb", u"1\n1",
       "Duplicate character (server side): 1.\r\n\r\nPlease note that all replacements must be "
       "unique because they are executed in both directions."},
  };
  for (const TRefused& R : Refused) {
    try {
      SetCustomReplacements(R.Local, R.Server);
      ADD_FAILURE() << "not refused";
    } catch (const Exception& E) {
      EXPECT_EQ(UTF8Encode(E.Message()), R.Message);
    }
    EXPECT_EQ(LoadCustomReplacements(), u"\"x\",\"y\""); // the old list stays
  }
  // Lines beyond the shorter side dropped; one side empty kept; tabs only
  // skipped; a quote inside doubled as the comma text reads it.
  SetCustomReplacements(u"p\r\nq\r\nr", u"1\r\n2");
  EXPECT_EQ(LoadCustomReplacements(), u"\"p\",\"1\",\"q\",\"2\"");
  // The first pair holds nothing but tabs and is skipped. The colon is paired with an empty line
  // and kept, and the quote in k" is written doubled inside its quoted item.
  SetCustomReplacements(u"\t\n:\nk\"", u"\t\n\n9");
  EXPECT_EQ(LoadCustomReplacements(), u"\":\",\"\",\"k\"\"\",\"9\"");
  SplitCustomReplacements(Local, Server);
  EXPECT_EQ(Local, u":\rk\"");
  // The empty first line has to survive the split. Without the leading \r the 9 would move up and
  // be paired with the colon instead of k".
  EXPECT_EQ(Server, u"\r9");

  // The time-out: below 5 ignored, above 6000 saved as 6000; retries at
  // least 2.
  auto Stored = [] {
    int32_t T = 0, R = 0;
    bool Rotate = false;
    tSyncAppBase::LoadFTPTimeoutSettings(T, R, Rotate);
    return std::make_pair(T, R);
  };
  // 3 is below the lower limit, so the stored 120 stays, whereas 0 retries is raised to 2. One
  // value is ignored and the other corrected.
  ApplyInternetSettings(
      P, P.LeftFTPSettings, u"FTP",
      Parsed(R"({"internet_protocol_timeout":"3","internet_protocol_retries":"0"})").get());
  EXPECT_EQ(Stored(), std::make_pair(120, 2));
  // 7000 is cut to 6000 and not ignored, so the two ends of the time-out's range are handled
  // differently. A negative number of retries also gives 2.
  ApplyInternetSettings(
      P, P.LeftFTPSettings, u"FTP",
      Parsed(R"({"internet_protocol_timeout":"7000","internet_protocol_retries":"-1"})").get());
  EXPECT_EQ(Stored(), std::make_pair(6000, 2));
  // A duplicate fails the save before the group's rows run.
  P.LeftFTPSettings.FTPPort = 21;
  EXPECT_THROW(
      ApplyInternetSettings(P, P.LeftFTPSettings, u"FTP",
                            Parsed(R"({"internet_protocol_adv_CustomReplacementsOtherSide":"a\na",
                                        "internet_protocol_adv_CustomReplacementsServerSide":"1\n2",
                                        "internet_protocol_FTP_port":"990"})")
                                .get()),
      Exception);
  EXPECT_EQ(P.LeftFTPSettings.FTPPort, 21);
}

// Remote sides read the list while a dialog's save replaces it: each read
// is the whole old list or the whole new one.
TEST_F(WebInternetJsonTest, ReadersSeeTheOldOrTheNewReplacementList) {
  const UnicodeString Old = LoadCustomReplacements();
  // Both counters are atomic because the threads and the test touch them at the same time. The
  // readers merely count odd results, and the single check is made after they have ended.
  std::atomic<bool> Done{false};
  std::atomic<int> Odd{0};
  ThreadGroup Readers;
  Readers.Start(3, [&](int) {
    while (!Done) {
      const UnicodeString L = LoadCustomReplacements();
      // Three texts are allowed: the list from SetUp, seen before the first replacement, and the
      // two that the loop alternates between.
      if (L != Old && L != u"\"x\",\"y\"" && L != u"\"p\",\"q\"") ++Odd;
    }
  });
  // Both arguments use the same test of I, so x is paired with y and p with q. Even rounds write p
  // and q, odd ones x and y.
  for (int I = 0; I < 200; ++I)
    SetCustomReplacements(I % 2 ? u"x" : u"p", I % 2 ? u"y" : u"q");
  // Has to come before JoinAll, since the readers loop until they see it. The join in turn has to
  // come before Odd is read and before the variables captured by reference go out of scope.
  Done = true;
  Readers.JoinAll();
  EXPECT_EQ(Odd, 0);
}

// The lists and the index belong together: "none" takes place 0, so the first certificate is 1 and
// the second is 2, the numbers the dialogs send and receive.
TEST_F(WebInternetJsonTest, TheCertificateChoiceLists) {
  // The name is trimmed for display, "cert1", though the certificate is stored with blanks around
  // it.
  EXPECT_EQ(CertificateNameChoices(), u"none\rcert1\rcert2");
  // The private key is the last argument of Add and the public one the middle, so these two lists
  // also guard against mixing them up.
  EXPECT_EQ(PrivateKeyFileChoices(), u"none\r/k/k1.pem\r/k/k2.pem");
  EXPECT_EQ(PublicKeyFileChoices(), u"none\r/k/c1.pem\r/k/c2.pem");
  EXPECT_EQ(CertificateComboIndex(u"cert2"), 2);
  EXPECT_EQ(CertificateComboIndex(u" cert1 "), 1);
  EXPECT_EQ(CertificateComboIndex(u"cert1"), 0); // exact, untrimmed
  // Letter case counts in the lookup. A name that is not found gives 0, the same index as none.
  EXPECT_EQ(CertificateComboIndex(u"CERT2"), 0);
}

// A form name consists of a fixed start, the side in capitals and the protocol name, which may
// contain a blank as in "Amazon S3". The side picks which settings are written, and the rest
// chooses the group of keys.
TEST_F(WebInternetJsonTest, TheFormNameChoosesTheSide) {
  tSyncProfileBase P;
  ApplyInternetSettingsForm(
      P, u"internet_settings_RIGHT_Amazon S3",
      Parsed(R"({"internet_protocol_AmazonS3_reduced_redundancy":"2"})").get());
  // The method becomes 6 although no library index is posted, because the protocol name taken from
  // the form settles it.
  EXPECT_EQ(P.RightFTPSettings.FTPMethod, 6);
  EXPECT_EQ(P.RightFTPSettings.StorageClass, 2);
  // The other side keeps its 0, so the save did not write to both.
  EXPECT_EQ(P.LeftFTPSettings.StorageClass, 0);
  ApplyInternetSettingsForm(P, u"internet_settings_LEFT_SSH",
                            Parsed(R"({"internet_protocol_SSH_port_number":"2222"})").get());
  EXPECT_EQ(P.LeftFTPSettings.FTPPort, 2222);
  // The side is matched with its letter case. "left" is refused with an error and does not fall
  // back to one of the sides.
  try {
    ApplyInternetSettingsForm(P, u"internet_settings_left_SSH", Parsed("{}").get());
    ADD_FAILURE() << "not refused";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), u"Not found Left or Right settings");
  }
}

// The document formats and the types to convert on upload are stored for the whole program, while
// the method and the service name go to the profile's side. One save of this dialog writes both.
TEST_F(WebInternetJsonTest, GoogleDriveDocumentFormatsAndConversions) {
  tSyncProfileBase P;
  P.StoredLeftPath = u"/l";
  // Stored before the first reply so that the convert boxes have a known list of two types to
  // reflect.
  WriteSettingValue(u"GoogleDocsConvertableTypes", u".xls,.doc", u"Main");
  UnicodeString Reply = InternetSettingsJson(P, true, u"Google Drive");
  // No spreadsheet format has been stored in this test's file, so this is the default choice.
  EXPECT_EQ(ValueOf(Reply, u"GDocs_Spreads_Group"), "rbGDocs_Spread_xlsx");
  EXPECT_EQ(ValueOf(Reply, u"GDocs_uploadconvert_xls"), "true");
  EXPECT_EQ(ValueOf(Reply, u"GDocs_uploadconvert_doc"), "true");
  // A type that is not in the stored list has no key at all, as opposed to a key saying "false".
  // The key order test stores no list and sees the keys of all six types.
  EXPECT_EQ(ValueOf(Reply, u"GDocs_uploadconvert_ppt"), "<absent>");
  // Mixes the forms a value can take: doc is posted as a JSON boolean and xls as the text "true".
  // The text document choice is given as a bare "odt" and not as the name of a radio button.
  ApplyInternetSettings(P, P.LeftFTPSettings, u"Google Drive",
                        Parsed(R"({"GDocs_uploadconvert_doc":true,"GDocs_uploadconvert_xls":"true",
                                   "GDocs_Spreads_Group":"rbGDocs_Spread_ods",
                                   "GDocs_TextDocs_Group":"odt"})")
                            .get());
  // Only the boolean counted: .doc is stored and .xls, posted as text, is dropped from the list.
  EXPECT_EQ(ReadSettingString(u"GoogleDocsConvertableTypes", u"Main"), u".doc");
  EXPECT_EQ(ReadSettingString(u"GoogleDocsSpreadsheetFormat", u"Main"), u".ods");
  // The bare "odt" is not taken as a choice. The stored format is .docx, and the save goes on
  // without an error, unlike the radio groups of the other dialogs.
  EXPECT_EQ(ReadSettingString(u"GoogleDocsDocumentFormat", u"Main"), u".docx");
  EXPECT_EQ(P.LeftFTPSettings.FTPMethod, 16);
  EXPECT_EQ(P.LeftFTPSettings.sExternalProtocolName, "Google Drive");
  // The drives of the process take the new formats at once.
  EXPECT_EQ(GDriveDocFormats().Spreadsheet, u".ods");
  EXPECT_EQ(GDriveDocFormats().ConvertableTypes, u".doc");
  EXPECT_EQ(ValueOf(InternetSettingsJson(P, true, u"Google Drive"), u"GDocs_Spreads_Group"),
            "rbGDocs_Spread_ods");
  // The text "true" by itself selects nothing, so the list is saved empty and the earlier .doc is
  // gone. Types that are not posted as selected are removed, not kept.
  ApplyInternetSettings(P, P.LeftFTPSettings, u"Google Drive",
                        Parsed(R"({"GDocs_uploadconvert_doc":"true"})").get());
  EXPECT_EQ(ReadSettingString(u"GoogleDocsConvertableTypes", u"Main"), u"");
}

// Every key a group's save reads, posted with values other than the
// defaults, stored in the configuration and read into a new profile: the
// reply of the stored profile equals the reply after the post.
TEST_F(WebInternetJsonTest, EveryGroupRoundTripsThroughTheStoredProfile) {
  const std::string M = MarkerUtf8;
  // Path is the address given to the right side, with login data where the protocol has them. The
  // parts it supplies, such as the url, login and folder, are not posted.
  struct TCase {
    const char16_t* Protocol;
    const char16_t* Path;
    std::string Json;
  };
  // Some values are chosen for their size: the SSH cipher halves 3000000000 and 5 need more than
  // 31 and 32 bits, as 5 * 4294967296 + 3000000000 = 24474836480. A field stored too narrowly
  // would come back changed. The upload offset of -30 checks that a minus sign survives.
  const std::vector<TCase> Cases = {
      {u"FTP", u"ftp://u+.}#:${-pw{.:CRED:.}h.example/d",
       R"({"internet_protocol_FTP_LibraryComboIndex":"2","internet_protocol_FTP_port":"2121",
           "internet_protocol_FTP_allow_ipv6":"false","internet_protocol_FTP_auto_resume_transfer":"true",
           "internet_protocol_FTP_adv_verify_file":"false","internet_protocol_FTP_autozone":"true",
           "internet_protocol_FTP_UTC":"true","internet_protocol_FTP_adv_CharsetComboIndex":"1",
           "internet_protocol_FTP_passive_mode":"true","internet_protocol_FTP_absolutepath":"true",
           "internet_protocol_FTP_proxy_proxy_host":"px","internet_protocol_FTP_proxy_login":"pl",
           "internet_protocol_FTP_proxy_password":"pp","internet_protocol_FTP_proxy_proxy_port":"8080",
           "internet_protocol_FTP_adv_ascii_transfer_mode":"true",
           "internet_protocol_FTP_adv_server_supports_moving":"true",
           "internet_protocol_FTP_security_CertificateComboIndex":"2",
           "internet_protocol_FTP_security_CertificatePassword":"cp",
           "internet_protocol_FTP_security_nopassword":"true",
           "internet_protocol_FTP_Security_Mode_Group":"rbIntProtSet_FTP_Security_security_implisit_tsl",
           "internet_protocol_FTP_Auth_Cmd_Group":"rbIntProtSet_FTP_Security_TLSP",
           "internet_protocol_FTP_Version_Group":"rbIntProtSet_FTP_Security_TLSv_1_1_2",
           "internet_protocol_FTP_proxy_proxy_type":"1",
           "internet_protocol_FTP_adv_ListingCommandComboIndex":"2",
           "internet_protocol_FTP_adv_TimestampsForUploadsComboIndex":"1",
           "internet_protocol_FTP_adv_list":"90","internet_protocol_FTP_adv_upload_min":"-30",
           "internet_protocol_FTP_proxy_send_host_command":"true",
           "internet_protocol_adv_replace_characters":"true","internet_protocol_adv_cbReplaceColons":"true",
           "internet_protocol_adv_cbUploadUpperCase":"true","internet_protocol_adv_cbCustomReplacements":"true"})"},
      {u"SSH", u"sftp://u+.}#:${-pw{.:CRED:.}h.example/d",
       R"({"internet_protocol_SSH_LibraryComboIndex":"1","internet_protocol_SSH_port_number":"2222",
           "internet_protocol_SSH_allow_ipv6":"false","internet_protocol_SSH_absolutepath":"true",
           "internet_protocol_SSH_auto_resume_transfer":"true","internet_protocol_SSH_adv_CharsetComboIndex":"2",
           "internet_protocol_SSH_adv_verify_destination_file":"false","internet_protocol_SSH_autozone":"true",
           "internet_protocol_SSH_UTC":"true","internet_protocol_SSH_adv_list":"15",
           "internet_protocol_SSH_adv_upload_min":"45","internet_protocol_SSH_proxy_proxy_type":"2",
           "internet_protocol_SSH_proxy_proxy_host":"sx","internet_protocol_SSH_proxy_user_id":"su",
           "internet_protocol_SSH_proxy_password":"sp","internet_protocol_SSH_proxy_proxy_port":"1080",
           "internet_protocol_SSH_security_CertificateComboIndex":"2",
           "internet_protocol_SSH_security_CertificatePassword":"kp",
           "internet_protocol_SSH_security_nopassword":"true",
           "internet_protocol_SSH_EncryptionAlgorithms1":"3000000000",
           "internet_protocol_SSH_EncryptionAlgorithms2":"5",
           "internet_protocol_SSH_PublicKeyAlgorithms":"1234567","internet_protocol_SSH_MACAlgorithms":"77",
           "internet_protocol_SSH_KeyExchangeAlgorithms":"99","internet_protocol_SSH_SFTPVersionSet":"24",
           "internet_protocol_SSH_CompressionLevel":"6","internet_protocol_SSH_AutoAdjustCiphers":"true",
           "internet_protocol_SSH_AutoAdjustTransferBlock":"true","internet_protocol_SSH_DownloadBlockSize":"65536",
           "internet_protocol_SSH_UploadBlockSize":"32768","internet_protocol_SSH_SFTPBufferSize":"262144",
           "internet_protocol_SSH_PipelineLength":"48"})"},
      {u"WebDAV", u"https://u+.}#:${-pw{.:CRED:.}dav.example/d",
       R"({"internet_protocol_WebDAV_LibraryComboIndex":"1","internet_protocol_WebDAV_AuthenticationComboIndex":"2",
           "internet_protocol_WebDAV_allow_ipv6":"false","internet_protocol_WebDAV_adv_CharsetComboIndex":"1",
           "internet_protocol_WebDAV_adv_strategyCombo":"2","internet_protocol_WebDAV_adv_use_displayname":"true",
           "internet_protocol_WebDAV_adv_use_expect_100_continue":"true",
           "internet_protocol_WebDAV_adv_TimestampsForUploads":"3","internet_protocol_WebDAV_adv_http_retries":"4",
           "internet_protocol_WebDAV_proxy_proxy_type":"1","internet_protocol_WebDAV_proxy_proxy_host":"wx",
           "internet_protocol_WebDAV_proxy_login":"wl","internet_protocol_WebDAV_proxy_password":"wp",
           "internet_protocol_WebDAV_proxy_proxy_port":"3129"})"},
      {u"HTTP", u"http://web.example/d",
       R"({"internet_protocol_HTTP_port":"8081","internet_protocol_HTTP_allow_ipv6":"false",
           "internet_protocol_HTTP_HTML_download_and_parse":"true","internet_protocol_HTTP_HTML_parsing_limit":"500",
           "internet_protocol_HTTP_HTML_enquire_precise_info":"false",
           "internet_protocol_HTTP_HTML_download_default_pages":"false",
           "internet_protocol_HTTP_HTML_consider_locally_existing_files":"true",
           "internet_protocol_HTTP_HTML_assume_local_files":"true",
           "internet_protocol_HTTP_HTML_avoid_re_downloading":"true",
           "internet_protocol_HTTP_HTML_LinksAboveComboIndex":"1",
           "internet_protocol_HTTP_HTML_LinksToOtherDomainsComboIndex":"2",
           "internet_protocol_HTTP_HTML_enquire_timestamp":"false","internet_protocol_HTTP_adv_CharsetIndex":"2",
           "internet_protocol_HTTP_adv_http_retries":"6","internet_protocol_HTTP_HTTP_proxy_proxy_typeComboIndex":"2",
           "internet_protocol_HTTP_proxy_proxy_port":"8888"})"},
      {u"Amazon S3", u"s3://KEYID+.}#:${-secret{.:CRED:.}bucket/d",
       R"({"internet_protocol_AmazonS3_reduced_redundancy":"3","internet_protocol_AmazonS3_allow_ipv6":"false",
           "internet_protocol_AmazonS3_make_uploaded_files_pub_available":"true",
           "internet_protocol_AmazonS3_use_server_side_encryption":"true",
           "internet_protocol_AmazonS3_recursive_listing":"true",
           "internet_protocol_AmazonS3_use_transfer_acceleration":"true",
           "internet_protocol_AmazonS3_proxy_proxy_typeIndex":"1",
           "internet_protocol_AmazonS3_proxy_proxy_port":"8889",
           "IntProtSet_AmazonS3_Version_Group":"rbIntProtSet_AmazonS3_Security_TLS"})"},
      {u"Azure", u"azure://acct+.}#:${-key{.:CRED:.}container/d",
       R"({"internet_protocol_Azure_allow_ipv6":"false","internet_protocol_Azure_adv_cache_control":"3600",
           "internet_protocol_Azure_recursive_listing":"true","internet_protocol_Azure_proxy_proxy_port":"8890",
           "IntProtSet_Azure_Version_Group":"rbIntProtSet_Azure_Security_TLS"})"},
      {u"Glacier", u"glacier://id+.}#:${-key{.:CRED:.}vault/d",
       R"({"internet_protocol_Glacier_RegionComboIndex":"4","internet_protocol_Glacier_allow_ipv6":"false",
           "internet_protocol_Glacier_recursive_listing":"true","internet_protocol_Glacier_proxy_proxy_port":"8891",
           "IntProtSet_Glacier_Security_Mode_Group":"rbIntProtSet_Glacier_Security_TLS"})"},
      {u"RSync", u"rsync://u+.}#:${-pw{.:CRED:.}r.example/mod/d",
       R"({"internet_protocol_RSync_LibraryComboIndex":"1","internet_protocol_Rsync_port_number":"8873",
           "internet_protocol_Rsync_allow_ipv6":"false","internet_protocol_Rsync_adv_CharsetComboIndex":"1",
           "internet_protocol_Rsync_adv_TimestampsForUploadsComboIndex":"2",
           "internet_protocol_Rsync_proxy_proxy_typeComboIndex":"1",
           "internet_protocol_Rsync_proxy_proxy_port":"3130",
           "internet_protocol_Rsync_security_nopassword":"true"})"},
      {u"Google Drive", u"ext://u@Google Drive/d",
       R"({"internet_protocol_GDrive_allow_ipv6":"false","internet_protocol_GDrive_recursive_listing":"false",
           "internet_protocol_GDrive_adv_enable_doc_convercion":"true",
           "internet_protocol_GDrive_create_links":"true","internet_protocol_GDrive_proxy_proxy_type":"1",
           "internet_protocol_GDrive_proxy_proxy_port":"3131",
           "internet_protocol_GDrive_clenup_in_folder":"true"})"},
      {u"Box", u"ext://u@Box/d",
       R"({"internet_protocol_GDrive_allow_ipv6":"false","internet_protocol_GDrive_recursive_listing":"false",
           "internet_protocol_GDrive_proxy_proxy_type":"2","internet_protocol_GDrive_proxy_proxy_port":"3132"})"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(UTF8Encode(C.Protocol));
    UnicodeString Shown;
    {
      // The inner block ends the writing profile before the reading one is created, so nothing but
      // the stored configuration connects the two. Both use the name "inet", which is how the
      // second finds what the first saved.
      tSyncProfileInfo P(u"inet");
      P.StoredLeftPath = u"/l";
      P.StoredRightPath = C.Path;
      ApplyInternetSettingsForm(P, u"internet_settings_RIGHT_" + UnicodeString(C.Protocol),
                                Parsed(C.Json).get());
      // Taken before saving, so it shows the fields as the post left them and serves as the
      // reference for both comparisons.
      Shown = InternetSettingsJson(P, false, C.Protocol);
      P.SaveToRegistry(true);
    }
    tSyncProfileInfo Back(u"inet");
    // An assertion that ends the test: after a failed read the comparison below would run against
    // default values and report many misleading differences.
    ASSERT_TRUE(Back.ReadFromRegistry(false, false));
    const UnicodeString Again = InternetSettingsJson(Back, false, C.Protocol);
    // The keys are compared first, since the loop below goes through the keys of the first reply
    // and would not notice an extra one in the second.
    EXPECT_EQ(KeysOf(Again), KeysOf(Shown));
    for (const std::string& Key : KeysOf(Shown)) {
      const UnicodeString K = UTF8Decode(Key);
      EXPECT_EQ(ValueOf(Again, K.c_str()), ValueOf(Shown, K.c_str())) << Key << " stored";
    }
    // Every posted key shows what was posted, but the passwords (the marker).
    auto Post = Parsed(C.Json);
    // Finds keys that the save ignores or changes. Such a key could still agree before and after
    // storing, and so pass the comparison above.
    for (const TJSONPair* Pair : Post->Pairs()) {
      const UnicodeString Key = Pair->JsonString()->Value();
      // The comparison is case-sensitive, so both spellings of the ending are tested. "nopassword"
      // is a check box and shows its real value. The boxes ending in "username_password" would
      // count as secrets here too, but none of the cases posts them.
      const bool Secret = (Key.ends_with(u"password") && !Key.ends_with(u"nopassword")) ||
                          Key.ends_with(u"Password");
      // A password was posted as plain text and is stored, so the reply has to show the mask for
      // it. The other keys must show exactly the posted text.
      const std::string Want = Secret ? M : UTF8Encode(Pair->JsonValue()->Value());
      EXPECT_EQ(ValueOf(Shown, Key.c_str()), Want) << UTF8Encode(Key);
    }
  }
}

} // namespace

// The internet settings dialog of the web GUI used by a real run: a side's
// settings posted as the browser posts them (the port only there, not in
// the side's URL), stored, and the profile run with "/RUN=" against the
// tests' vsftpd and sshd.
#include <filesystem>
#include <memory>
#include <string>

#include "FtpRunSupport.h"
#include "peers/WebServers.h"
#include "QVJSON.h"
#include "SyncProfileBaseClass.h"
#include "WebInternetJson.h"

namespace {

using namespace ftp_runs;

// Runs one scenario for both kinds of side, with Ssh() picking the branch in each helper.
// StoredSide gives a URL that lacks the port and Dialog gives the port as form data, so a run can
// reach the server only if the posted settings were applied and stored.
class WebInternetRuns : public ServedSideParamTest {
protected:
  // The side's URL without the port, the log-in as stored.
  UnicodeString StoredSide() const {
    // Remote follows the host directly, so it has to begin with a slash; the closing slash is
    // added here.
    if (Ssh())
      return UrlWithLogin(UTF8Decode("sftp://127.0.0.1" + Remote + "/"),
                          UTF8Decode(SshServer->PasswordUser()), UTF8Decode(SshServer->Password()));
    // A work folder of "/" becomes empty to avoid a double slash: "/" gives ".../data/", while
    // "/srv" gives ".../srv/data/".
    const std::string Work = Server->WorkFolder() == "/" ? "" : Server->WorkFolder();
    return UrlWithLogin(UTF8Decode("ftp://" + Server->Host() + Work + "/data/"),
                        UTF8Decode(Server->User()), UTF8Decode(Server->Password()));
  }
  // What the dialog posts: the library, the port and a few choices.
  std::string Dialog() const {
    // Numbers and booleans are posted as JSON strings too. The port's key differs between the
    // kinds: "SSH_port_number" here, "FTP_port" below. The line breaks inside the raw strings fall
    // between members, where JSON allows white space.
    if (Ssh())
      return R"({"internet_protocol_SSH_LibraryComboIndex":"0","internet_protocol_SSH_port_number":")" +
             std::to_string(SshServer->Port()) +
             R"(","internet_protocol_SSH_adv_CharsetComboIndex":"1",
                 "internet_protocol_SSH_adv_verify_destination_file":"true",
                 "internet_protocol_timeout":"30","internet_protocol_retries":"2"})";
    return R"({"internet_protocol_FTP_LibraryComboIndex":"0","internet_protocol_FTP_port":")" +
           std::to_string(Server->Port()) +
           R"(","internet_protocol_FTP_passive_mode":"true",
               "internet_protocol_FTP_adv_CharsetComboIndex":"1",
               "internet_protocol_FTP_adv_verify_file":"true",
               "internet_protocol_FTP_Security_Mode_Group":"rbIntProtSet_FTP_Security_security_none",
               "internet_protocol_timeout":"30","internet_protocol_retries":"2"})";
  }
};

TEST_P(WebInternetRuns, SettingsPostedThroughTheDialogAreUsedByARun) {
  const time_t T = time(nullptr) - 3600;
  Put(Dir + "/local/a.txt", "alpha", T);
  Put(Dir + "/local/sub/b.txt", "beta beta", T - 60);
  const std::string Name = Unique("web dialog " + Kind);
  const UnicodeString Side = StoredSide();
  const std::string Posted = Dialog();
  StoreProfile(Name, "local", "unused", [&](tSyncProfileBase& P) {
    P.Subfolders = true;
    P.StoredRightPath = P.RightPath = Side;
    // V owns the parsed tree until the lambda ends; the form function gets a borrowed pointer,
    // which the cast makes null if the text did not parse to an object.
    std::unique_ptr<TJSONValue> V(TJSONObject::ParseJSONValue(UTF8Decode(Posted)));
    ApplyInternetSettingsForm(P, u"internet_settings_RIGHT_" + UTF8Decode(Ssh() ? "SSH" : "FTP"),
                              dynamic_cast<TJSONObject*>(V.get()));
    // Checks that the port came out of the form, since Side carries none. A failed ASSERT here
    // leaves the lambda, not the test.
    ASSERT_EQ(P.RightFTPSettings.FTPPort, Ssh() ? SshServer->Port() : Server->Port());
  });
  const TAppRun R = RunSide(Name);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  // Each value is the size, a space and the content, so "beta beta" reads "9 beta beta". Comparing
  // whole maps also catches a file that should not be there.
  EXPECT_EQ(ContentsBelow(Remote), (std::map<std::string, std::string>{
                                       {"a.txt", "5 alpha"}, {"sub/b.txt", "9 beta beta"}}))
      << R.Output;
  // The dialog of the stored side shows what was posted, never the password.
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
  QVUseIniRead = nullptr;
  {
    // The inner block destroys P before DoneQVUtilsSettings is called below.
    tSyncProfileBase P(UTF8Decode(Name));
    ASSERT_TRUE(P.ReadFromRegistry(false, false));
    const std::string Shown = UTF8Encode(InternetSettingsJson(P, false, Ssh() ? u"SSH" : u"FTP"));
    const std::string Port = std::to_string(Ssh() ? SshServer->Port() : Server->Port());
    // The closing quote is part of the search, so port 21 would not match a shown "2121".
    EXPECT_NE(Shown.find((Ssh() ? "\"internet_protocol_SSH_port_number\":\""
                                : "\"internet_protocol_FTP_port\":\"") +
                         Port + "\""),
              std::string::npos)
        << Shown;
    EXPECT_EQ(Shown.find(Ssh() ? SshServer->Password() : Server->Password()), std::string::npos);
  }
  DoneQVUtilsSettings();
  // Without the port of the dialog the side is not reached: the setting
  // is what the run used.
  StoreProfile(Name + " no port", "local", "unused", [&](tSyncProfileBase& P) {
    // Same side and same posted form as in the first run, so the port is the one setting that
    // differs.
    P.StoredRightPath = P.RightPath = Side;
    std::unique_ptr<TJSONValue> V(TJSONObject::ParseJSONValue(UTF8Decode(Posted)));
    ApplyInternetSettingsForm(P, u"internet_settings_RIGHT_" + UTF8Decode(Ssh() ? "SSH" : "FTP"),
                              dynamic_cast<TJSONObject*>(V.get()));
    // Must come after the form is applied, which would otherwise put the posted port back.
    P.RightFTPSettings.FTPPort = 1; // nothing listens there
  });
  const TAppRun Refused = RunSide(Name + " no port");
  EXPECT_NE(Refused.Exit, ecSuccess) << Refused.Output;
}

// The generator turns the parameter into the test's suffix, giving names that end in "/FTP" and
// "/SFTP".
INSTANTIATE_TEST_SUITE_P(Sides, WebInternetRuns, ::testing::Values("FTP", "SFTP"),
                         [](const auto& I) { return std::string(I.param); });

// A WebDAV side whose library and authentication were chosen in its
// dialog, against lighttpd asking for Digest.
class WebInternetDavRuns : public RemoteRunTest {
protected:
  // The base set-up comes first because the steps here use Dir and Ini. Log-in, password and
  // account are set before Start, and the data folder is created before Own is called on it.
  void SetUp() override {
    RemoteRunTest::SetUp();
    for (const char* D : {"local", "logs", "db", "web"})
      std::filesystem::create_directories(Dir + "/" + D);
    ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
    // Other accounts may enter Dir, which a server running as nobody needs to reach the folders
    // below it; the ini file was limited to its owner just before.
    ASSERT_EQ(chmod(Dir.c_str(), 0755), 0);
    Server = std::make_unique<peers::TWebServer>(peers::TWebServerKind::Lighttpd, Dir + "/web");
    Server->RequireAuth(peers::TWebAuth::Digest);
    Server->SetPassword("davPw72q");
    Server->ServeAsNobody();
    std::string Error;
    ASSERT_TRUE(Server->Start(Error)) << Error;
    Remote = Server->LocalData() + "/data";
    std::filesystem::create_directories(Remote);
    Server->Own(Remote);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, so Server may still be null
    // here.
    if (Server) Server->Stop();
    Server.reset();
  }
  // Stores the profile with the dialog's choices of library and
  // authentication.
  void StoreWith(const std::string& Name, const char* Auth) {
    // Unlike the FTP and SFTP sides, the port stands in the URL, as the form posted below has no
    // field for it.
    const UnicodeString Side =
        UrlWithLogin(UTF8Decode("http://127.0.0.1:" + std::to_string(Server->Port()) + "/data/"),
                     UTF8Decode(Server->User()), u"davPw72q");
    // Auth is inserted as the index of the authentication choice: "3" yields
    // "internet_protocol_WebDAV_AuthenticationComboIndex":"3".
    const std::string Posted =
        std::string(R"({"internet_protocol_WebDAV_LibraryComboIndex":"2",)") +
        R"("internet_protocol_WebDAV_AuthenticationComboIndex":")" + Auth +
        R"(","internet_protocol_WebDAV_adv_CharsetComboIndex":"1"})";
    StoreProfile(Name, "local", "unused", [&](tSyncProfileBase& P) {
      P.Subfolders = true;
      P.StoredRightPath = P.RightPath = Side;
      std::unique_ptr<TJSONValue> V(TJSONObject::ParseJSONValue(UTF8Decode(Posted)));
      ApplyInternetSettingsForm(P, u"internet_settings_RIGHT_WebDAV",
                                dynamic_cast<TJSONObject*>(V.get()));
      // The posted library index is translated, not copied: choice 2 is expected to be stored as
      // method 10.
      ASSERT_EQ(P.RightFTPSettings.FTPMethod, 10);
    });
  }
  std::unique_ptr<peers::TWebServer> Server;
  // The local folder behind the URL's /data/, which lets the test read the uploaded files without
  // going through the server.
  std::string Remote;
};

TEST_F(WebInternetDavRuns, TheLibraryAndAuthenticationOfTheDialogAreUsed) {
  const time_t T = time(nullptr) - 3600;
  Put(Dir + "/local/a.txt", "alpha", T);
  Put(Dir + "/local/sub/b.txt", "beta beta", T - 60);
  const std::string Digest = Unique("web dav digest");
  // The server demands Digest, so a successful upload shows that choice 3 can log in to it.
  StoreWith(Digest, "3");
  const TAppRun R = Run({"/INI=" + Ini, "/RUN=" + Digest});
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_EQ(ContentsBelow(Remote), (std::map<std::string, std::string>{
                                       {"a.txt", "5 alpha"}, {"sub/b.txt", "9 beta beta"}}))
      << R.Output;
  // The password is part of the stored side's URL, so this makes sure the run does not print it.
  EXPECT_EQ(R.Output.find("davPw72q"), std::string::npos);
}

} // namespace

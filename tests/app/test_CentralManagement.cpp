// Central management by files: the status file and its upload to a local
// folder standing for the server, and the command files the server signs.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "AppSettingsTestSupport.h"
#include "CentralManagement.h"
#include "CommandLine.h"
#include "ConfigLocation.h"
#include "QVFilenameTools.h"
#include "QVScrambler.h"
#include "QVUtilsConfig.h"
#include "QVUtilsSettings.h"
#include "QuorvantaAppUnit.h"
#include "SyncAppBase.h"
#include "SyncCommTypes.h"
#include "SyncProfilePrepClass.h"
#include "SyncProfileSettingsDefaults.h"
#include "StartedApp.h"
#include "SyncScheduler.h"

namespace {

namespace fs = std::filesystem;

// Distinct texts that do not occur by chance, so finding one in a record, a raw file or the
// console output means that a secret leaked. CmBase is the one the client password is derived
// from; the tests check that the derived password does not contain it.
const std::string CmBase = "Base-S3cret!", CmFull = "Full-S3cret", CmProfilePass = "Prof-S3cret";

// A configuration with central management pointed at the folder "server"
// and due at once, an application object that read it, and its scheduler.
class CentralManagement : public AppSettingsTest {
protected:
  void SetUp() override {
    AppSettingsTest::SetUp();
    for (const char* D : {"home", "server", "logs", "db"})
      mkdir(Tmp.File(D).c_str(), 0700);
    const UnicodeString Shared = u"CentralManagementSharedSettings";
    WriteSettingValue(u"LogFolder", UTF8Decode(Tmp.File("logs")), u"Main");
    WriteSettingValue(u"DatabasePath", UTF8Decode(Tmp.File("db")), u"Main");
    WriteSettingValue(u"CentralManagementURL", UTF8Decode(Tmp.File("server")), Shared);
    // With no delay and no pause the status is due as soon as it is asked for, and with commands
    // checked every second the transfers fit into the 30 second waits of the tests below.
    WriteSettingValue(u"ClientStatusUploadDelay", u"0", Shared);
    WriteSettingValue(u"ClientMinimumStatusUploadPause", u"0", Shared);
    WriteSettingValue(u"ClientCommandCheckSeconds", u"1", Shared);
    WriteSettingAnsi("CentralManagementBasePasswordUtf8", ScrambleSettingValue(CmBase, false),
                     Shared);
    WriteSettingValue(u"CentralManagementFullAccessData", UTF8Decode(CmFull),
                      u"CentralManagementSecretSettings_DO_NOT_SHARE");
    WriteSettingValue(u"Password", UTF8Decode(CmProfilePass), u"Profile Docs");
    App = std::make_unique<TQuorvantaApp>(std::vector<UnicodeString>{});
    // The settings must all be written before this line: the application object takes them over
    // here. A test that changes one later has to call ReadConfiguration again before the change
    // counts.
    App->ReadConfiguration(true, true);
    S = std::make_unique<TdmScheduler>(App.get());
  }
  void TearDown() override {
    // The scheduler was built on the plain pointer App.get(), so it has to go before the
    // application object. The central management settings are stored outside both objects, which
    // is why they are replaced by default ones here; otherwise the next test would start with this
    // one's.
    S.reset();
    App.reset();
    StoreCentralManagementSettings(TCentralManagementSettings());
    AppSettingsTest::TearDown();
  }
  std::string Password() { return UTF8Encode(S->ClientPassword()); }
  std::string LocalFolder() { return UTF8Encode(S->CentralManagementFolder()); }
  // The records of a status file, in order, as "type:data".
  std::vector<std::pair<char, std::string>> StatusRecords(const std::string& File) {
    std::string Data, Err;
    // The status file name is handed over along with the password, as the name of the entry. The
    // copy on the server carries the same name, so this method reads both the local file and the
    // uploaded one.
    EXPECT_TRUE(ReadCentralArchive(File, UTF8Encode(S->FStatusFileName), Password(), Data, Err))
        << Err;
    std::vector<std::pair<char, std::string>> R;
    size_t Pos = 0;
    char Type;
    std::string Rec;
    while (NextFormattedRecord(Data, Pos, Type, Rec) == TRecordRead::rrRecord)
      R.emplace_back(Type, Rec);
    // The loop ends at a damaged record just as it does at the end of the data, so the position is
    // checked too: bytes left over mean that the stream was not read through.
    EXPECT_EQ(Pos, Data.size());
    return R;
  }
  // The file is searched twice. The raw bytes show a secret written outside the enciphered part,
  // while one inside it would only show in the opened records. The derived client password counts
  // as a secret as well.
  void ExpectNoSecretIn(const std::string& File) {
    const std::string Raw = ReadFileText(File);
    for (const auto& [Type, Data] : StatusRecords(File))
      for (const std::string& Secret : {CmBase, CmFull, CmProfilePass, Password()})
        EXPECT_EQ(Data.find(Secret), std::string::npos) << Type << ": " << Data;
    for (const std::string& Secret : {CmBase, CmFull, CmProfilePass, Password()})
      EXPECT_EQ(Raw.find(Secret), std::string::npos);
  }
  std::unique_ptr<TQuorvantaApp> App;
  std::unique_ptr<TdmScheduler> S;
};

// The same identity has to give the same password each time, because the server derives it on its
// own and no one sends it. One more character in the identity must give another password, so that
// clients do not share one.
TEST_F(CentralManagement, TheClientPasswordIsDerivedFromTheBaseAndTheIdentity) {
  S->DetermineStatusFileName();
  const UnicodeString Id = S->FComputerName + u"." + S->FGUIDFromINI;
  const UnicodeString P = App->GetClientDerivedCentralMonitoringPassword(Id);
  EXPECT_FALSE(P.empty());
  EXPECT_EQ(App->GetClientDerivedCentralMonitoringPassword(Id), P);
  EXPECT_NE(App->GetClientDerivedCentralMonitoringPassword(Id + u"x"), P);
  EXPECT_EQ(UTF8Encode(P).find(CmBase), std::string::npos);
  // The identity stays: the GUID was saved.
  const UnicodeString Guid = S->FGUIDFromINI;
  EXPECT_EQ(ReadSettingString(u"IniGUID", u"Main"), Guid);
  // A second scheduler on the same application object stands for a later start: it must find the
  // saved GUID and arrive at the same file name instead of making a new identity.
  TdmScheduler Other(App.get());
  Other.DetermineStatusFileName();
  EXPECT_EQ(Other.FStatusFileName, S->FStatusFileName);
  // ".quorvantastatus" has 16 characters, so a distance of 16 from its last occurrence to the end
  // means that the name ends with it.
  EXPECT_EQ(UTF8Encode(S->FStatusFileName).size() -
                UTF8Encode(S->FStatusFileName).rfind(".quorvantastatus"),
            16u);
}

TEST_F(CentralManagement, TheStatusFileIsEncipheredCompleteAndNamesNoSecret_Slow) {
  // Remote editing sends the configuration: without its secrets.
  UsingIniFile = true;
  ConfigurationFileName = UTF8Decode(Tmp.File("cfg.ini"));
  S->AllowRemoteEditingViaCentralManagement = true;
  S->FMonitoringFeedback = u"Imported <Docs>";
  S->FMonitoringFeedbackStampUTC = NowUTC();
  // One row in the schedule gives the D record something to carry; its size is compared below with
  // that of exactly one TScheduledProfile.
  TScheduledProfile Row;
  Row.schProfileNameUTF8.Set("Docs");
  S->SchedProfiles.push_back(Row);
  S->UploadStatusToCentralManagement();
  const std::string Local = LocalFolder() + "/" + UTF8Encode(S->FStatusFileName);
  ASSERT_TRUE(fs::exists(Local));
  // The name with ".$quorvanta" added must not remain beside the finished file once the call has
  // returned.
  EXPECT_FALSE(fs::exists(Local + ".$quorvanta"));
  const auto R = StatusRecords(Local);
  std::string Types;
  for (const auto& [T, D] : R)
    Types += T;
  EXPECT_EQ(Types, "ABCDEFIUVZ");
  ASSERT_EQ(R.size(), 10u);
  EXPECT_EQ(R[0].second, UTF8Encode(S->FComputerName) + " ");
  EXPECT_EQ(R[2].second, "Timer ist aus.");
  EXPECT_EQ(R[3].second.size(), sizeof(TScheduledProfile));
  EXPECT_EQ(R[4].second, "Imported <Docs>");
  EXPECT_NE(R[6].second.find("CentralManagementURL="), std::string::npos) << R[6].second;
  EXPECT_EQ(R[6].second.find("CentralManagementSecretSettings"), std::string::npos);
  EXPECT_EQ(R[9].second, "The End.");
  ExpectNoSecretIn(Local);
  // Another password does not open it.
  std::string Data, Err;
  EXPECT_FALSE(ReadCentralArchive(Local, UTF8Encode(S->FStatusFileName), "wrong", Data, Err));
  // The upload thread carries it to the server's folder; that copy is read.
  const std::string Uploaded = Tmp.File("server") + "/" + UTF8Encode(S->FStatusFileName);
  // The local file is there when the call returns, but the copy to the server is made by a thread,
  // so the test polls: 600 rounds of 50 ms, 30 seconds at most. The second loop waits up to 10
  // seconds for the thread to finish, so that the copy is not read while it is still being
  // written.
  for (int i = 0; i < 600 && !fs::exists(Uploaded); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(Uploaded));
  for (int i = 0; i < 200 && S->FStatusUploadThread->Uploading.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(StatusRecords(Uploaded).size(), 10u);
  ExpectNoSecretIn(Uploaded);
  // Command files for this client come the other way and leave the server;
  // those of another client stay there.
  const std::string Id = UTF8Encode(S->FComputerName + u"." + S->FGUIDFromINI);
  WriteFileText(Tmp.File("server") + "/" + Id + ".dl.quorvantacmd", "command");
  // This name contains the client's identity too, only not at its start. It shows that a command
  // file is chosen by how its name begins and not by the identity turning up somewhere in it.
  WriteFileText(Tmp.File("server") + "/other." + Id + ".quorvantacmd", "not ours");
  const std::string Arrived = LocalFolder() + "/" + Id + ".dl.quorvantacmd";
  // Both halves are waited for, the arrival here and the removal there, because the file can
  // already lie in the local folder while the server still holds it.
  for (int i = 0; i < 600 && (!fs::exists(Arrived) ||
                              fs::exists(Tmp.File("server") + "/" + Id + ".dl.quorvantacmd"));
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ReadFileText(Arrived), "command");
  EXPECT_FALSE(fs::exists(Tmp.File("server") + "/" + Id + ".dl.quorvantacmd"));
  EXPECT_TRUE(fs::exists(Tmp.File("server") + "/other." + Id + ".quorvantacmd"));
  EXPECT_FALSE(fs::exists(LocalFolder() + "/other." + Id + ".quorvantacmd"));
  unlink(Arrived.c_str());
  // An old feedback is no longer sent.
  S->FMonitoringFeedbackStampUTC = NowUTC() - 13.0 / 24;
  // The thread of the first round is stopped before the status is made again, so that it does not
  // work on the files at the same time. The second upload is followed by a stop of its own.
  S->StopStatusUploadThread();
  S->UploadStatusToCentralManagement();
  Types.clear();
  for (const auto& [T, D] : StatusRecords(Local))
    Types += T;
  EXPECT_EQ(Types, "ABCDIUVZ");
  S->StopStatusUploadThread();
  UsingIniFile = false;
  ConfigurationFileName.clear();
}

TEST_F(CentralManagement, WithoutALocationNothingIsMadeAndNoCommandIsLookedFor) {
  // SetUp has already loaded a location into the application object, so the emptied setting only
  // takes effect with the ReadConfiguration that follows.
  WriteSettingValue(u"CentralManagementURL", u"", u"CentralManagementSharedSettings");
  App->ReadConfiguration(false, false);
  S->UploadStatusToCentralManagement();
  EXPECT_FALSE(fs::exists(LocalFolder()));
  EXPECT_FALSE(S->FStatusUploadThread);
  // A command file lying there is not touched without a command location.
  MakeSurePrivatePathExists(S->CentralManagementFolder());
  S->DetermineStatusFileName();
  const std::string Cmd =
      LocalFolder() + "/" + UTF8Encode(S->FComputerName + u"." + S->FGUIDFromINI) + ".quorvantacmd";
  WriteFileText(Cmd, "not read");
  S->ProcessCentralManagementCommandFiles();
  EXPECT_EQ(ReadFileText(Cmd), "not read");
  EXPECT_TRUE(S->FMonitoringFeedback.empty());
}

TEST_F(CentralManagement, MissingOrPortZeroAccessDataFallsBackToTheFullOne) {
  const AnsiString Sep = AccessDataSeparator();
  // Writes access data as the program expects to find it, enciphered first and then escaped. Empty
  // text is stored as an empty value and not enciphered, since enciphered emptiness would no
  // longer look like a missing value.
  auto Store = [](const char* Key, const UnicodeString& Section, const AnsiString& Plain) {
    WriteSettingAnsi(
        Key, Plain.empty() ? AnsiString() : EscapeSettingText(EncipherAccessData(Plain)), Section);
  };
  const UnicodeString Shared = u"CentralManagementSharedSettings",
                      Secret = u"CentralManagementSecretSettings_DO_NOT_SHARE";
  const AnsiString Full = "Host=full" + Sep + "admin:" + CmFull;
  Store("CentralManagementFullAccessData", Secret, Full);
  // Port=0 marks the client's access data as not usable although a host and a login are given, so
  // the full access data takes its place. The commands' own data names a host without such a port
  // and is kept as it is.
  Store("CentralManagementClientAccessData", Shared, "Port=0,Host=x" + Sep + "c:1");
  Store("CentralManagementCommandsClientAccessData", Shared, "Host=cmd" + Sep + "cmd:2");
  App->ReadConfiguration(false, false);
  TCentralManagementSettings CM = CentralManagementSettings();
  EXPECT_EQ(CM.ClientAccessData, Full);
  EXPECT_EQ(CM.CommandsClientAccessData, "Host=cmd" + Sep + "cmd:2");
  UnicodeString Settings, Login;
  // The separator parts the connection settings from the login: "Host=full" comes before it,
  // "admin:" and the password after it.
  ASSERT_TRUE(tSyncAppBase::SplitAccessData(CM.ClientAccessData, Settings, Login));
  EXPECT_EQ(Settings, u"Host=full");
  EXPECT_EQ(UTF8Encode(Login), "admin:" + CmFull);
  // Nothing for the commands: the full access data; a value that cannot be
  // deciphered counts as missing and the configuration still reads.
  Store("CentralManagementCommandsClientAccessData", Shared, "");
  // Written directly and not through Store, so the value is plain text where enciphered text is
  // expected.
  WriteSettingAnsi("CentralManagementClientAccessData", "not enciphered", Shared);
  App->ReadConfiguration(false, false);
  CM = CentralManagementSettings();
  EXPECT_EQ(CM.ClientAccessData, Full);
  EXPECT_EQ(CM.CommandsClientAccessData, Full);
}

TEST(CentralManagementRecords, TheStreamRoundTripsAndADamagedLengthIsSeen) {
  std::string S;
  AppendFormattedRecord(S, 'A', "one");
  AppendFormattedRecord(S, 'Z', "");
  // A record is a length of four bytes, a type of one byte and the data, and the length counts all
  // three. "one" gives 4 + 1 + 3 = 8, the empty record gives 5, together 13; the first byte is
  // therefore 8, the low byte of the length.
  ASSERT_EQ(S.size(), 13u);
  EXPECT_EQ(uint8_t(S[0]), 8);
  size_t Pos = 0;
  char T;
  std::string D;
  ASSERT_EQ(NextFormattedRecord(S, Pos, T, D), TRecordRead::rrRecord);
  EXPECT_EQ(T, 'A');
  EXPECT_EQ(D, "one");
  ASSERT_EQ(NextFormattedRecord(S, Pos, T, D), TRecordRead::rrRecord);
  EXPECT_EQ(T, 'Z');
  EXPECT_EQ(NextFormattedRecord(S, Pos, T, D), TRecordRead::rrEnd);
  // Three kinds of damage: a record of length 8 of which only 7 bytes are there, a length of 3
  // that is less than the 5 bytes of length and type, and a length of 255 with 5 bytes present.
  // The size is given with the literals because they contain zero bytes, at which a string would
  // otherwise end.
  for (const std::string& Bad :
       {S.substr(0, 7), std::string("\x03\0\0\0A", 5), std::string("\xff\0\0\0A", 5)}) {
    Pos = 0;
    EXPECT_EQ(NextFormattedRecord(Bad, Pos, T, D), TRecordRead::rrDamaged);
  }
}

// ---- command files ----

// Signing keys of the test's own: "admin" (listed in the key file
// admin.pgp) and "stranger" (not listed); the agent ends with them.
struct TCentralSigningKeys {
  // Each step runs only if the one before it succeeded, and Ok keeps the result, as a constructor
  // cannot end a test; whoever uses the keys checks Ok first. Only the key of admin is exported,
  // which is what makes stranger unlisted.
  TCentralSigningKeys() {
    Ok = Sh("mkdir -m 700 '" + Keys.File("gnupg") + "'") == 0;
    for (const char* Who : {"admin", "stranger"})
      Ok = Ok && Sh(Gpg() + "--quick-gen-key '" + std::string(Who) + " <" + Who +
                    "@example.invalid>' ed25519 sign never") == 0;
    Ok = Ok && Sh(Gpg() + "--export admin@example.invalid > '" + Keys.File("admin.pgp") + "'") == 0;
  }
  ~TCentralSigningKeys() {
    // gpg starts an agent for its home folder that would outlive the test. The folder is still
    // there at this point, because members are destroyed only after the destructor's body has run.
    Sh("gpgconf --homedir '" + Keys.File("gnupg") + "' --kill all >/dev/null 2>&1");
  }
  static int Sh(const std::string& Cmd) {
    const int St = system(Cmd.c_str());
    // system() returns a wait status, not the exit code. A shell ended by a signal has no exit
    // code and gives -1, so it cannot pass for the 0 of success.
    return WIFEXITED(St) ? WEXITSTATUS(St) : -1;
  }
  std::string Gpg() const {
    return "gpg --batch --quiet --no-tty --pinentry-mode loopback --passphrase '' --homedir '" +
           Keys.File("gnupg") + "' ";
  }
  // Content signed with Options ("--store" for none).
  std::string Signed(const std::string& Content, const std::string& Options) const {
    const std::string In = Keys.File("content"), Out = Keys.File("signed");
    WriteFileText(In, Content);
    // In batch mode gpg does not overwrite an existing output file, and each call uses the same
    // two file names, so the previous result has to go first.
    unlink(Out.c_str());
    EXPECT_EQ(Sh(Gpg() + "--output '" + Out + "' " + Options + " '" + In + "'"), 0);
    return ReadFileText(Out);
  }
  TempDir Keys{"qvcmkeys"};
  bool Ok = false;
};

// A command file's content: a greeting, a setting, a command that only
// answers, and (WithEnd) the end.
std::string CentralCommandContent(bool WithEnd = true) {
  std::string C;
  AppendFormattedRecord(C, cmGreeting, "hello");
  // Section, key and value are separated by tabs: this one sets CentralTestKey in the section Main
  // to "carried out". The tests look for that value to tell whether the file was obeyed.
  AppendFormattedRecord(C, cmSettings, "Main\tCentralTestKey\tcarried out");
  // The data is a single byte, the number of the message. The answer to it is the feedback "Update
  // software feature not implemented", which shows that the command was reached without anything
  // being changed by it.
  AppendFormattedRecord(C, cmCommand, std::string(1, char(msgUpgradeSoftware)));
  if (WithEnd) AppendFormattedRecord(C, cmEnd, "");
  return C;
}

// Adds signing keys to the fixture above, made once for the whole suite and shared through a
// static pointer. Deleting them at the end also ends their agent.
class CentralCommands : public CentralManagement {
protected:
  static void SetUpTestSuite() { Keys = new TCentralSigningKeys; }
  static void TearDownTestSuite() {
    delete Keys;
    Keys = nullptr;
  }
  static std::string Signed(const std::string& Content, const std::string& Options) {
    return Keys->Signed(Content, Options);
  }
  // A command file for this client in the local folder; its path.
  std::string Place(const std::string& Tag, const std::string& Message) {
    S->DetermineStatusFileName();
    const std::string Name =
        UTF8Encode(S->FComputerName + u"." + S->FGUIDFromINI) + "." + Tag + ".quorvantacmd";
    MakeSurePrivatePathExists(S->CentralManagementFolder());
    const std::string P = LocalFolder() + "/" + Name;
    std::string Err;
    EXPECT_TRUE(WriteCentralArchive(P, Name, Message, Password(), Err)) << Err;
    return P;
  }
  static std::string Content(bool WithEnd = true) { return CentralCommandContent(WithEnd); }
  static TCentralSigningKeys* Keys;
};
TCentralSigningKeys* CentralCommands::Keys = nullptr;

TEST_F(CentralCommands, OnlyAFileSignedByTheListedKeyIsCarriedOut_Slow) {
  WriteSettingValue(u"CentralManagementCommandURL", UTF8Decode(Tmp.File("server")),
                    u"CentralManagementSharedSettings");
  App->ReadConfiguration(false, false);
  ASSERT_TRUE(Keys->Ok);
  S->FPublicKeyPath = UTF8Decode(Keys->Keys.File("admin.pgp"));
  S->AllowRemoteEditingViaCentralManagement = true;
  UsingIniFile = true;
  const struct {
    const char* What;
    std::string Options;
  } Refused[] = {
      {"unsigned", "--store"},
      {"signed by a key not listed", "-u stranger@example.invalid --sign"},
  };
  for (const auto& C : Refused) {
    // Both files hold the same content as the good one below, so the signature alone makes the
    // difference. A refused file is deleted as well, so it is not tried again at the next check.
    const std::string P = Place("bad", Signed(Content(), C.Options));
    S->ProcessCentralManagementCommandFiles();
    EXPECT_FALSE(fs::exists(P)) << C.What;
    EXPECT_EQ(S->FMonitoringFeedback, u"PGP signature invalid") << C.What;
    EXPECT_TRUE(ReadSettingString(u"CentralTestKey", u"Main").empty()) << C.What;
  }
  // Under another password it cannot be opened: refused too.
  {
    S->DetermineStatusFileName();
    const std::string Name =
        UTF8Encode(S->FComputerName + u"." + S->FGUIDFromINI) + ".pw.quorvantacmd";
    const std::string P = LocalFolder() + "/" + Name;
    std::string Err;
    // Here the signature is the listed key's and only the archive's password is wrong, so a good
    // signature does not help a file that was not enciphered for this client.
    ASSERT_TRUE(WriteCentralArchive(P, Name, Signed(Content(), "-u admin@example.invalid --sign"),
                                    "not the client's", Err))
        << Err;
    S->ProcessCentralManagementCommandFiles();
    EXPECT_FALSE(fs::exists(P));
    EXPECT_FALSE(S->FMonitoringFeedback.empty());
    EXPECT_TRUE(ReadSettingString(u"CentralTestKey", u"Main").empty());
  }
  // Signed but cut short: left for the next check.
  const std::string Short =
      Place("short", Signed(Content(false), "-u admin@example.invalid --sign"));
  S->ProcessCentralManagementCommandFile(UTF8Decode(Short));
  EXPECT_TRUE(fs::exists(Short));
  unlink(Short.c_str());
  // Signed by the listed key: carried out and gone.
  const std::string Good = Place("good", Signed(Content(), "-u admin@example.invalid --sign"));
  S->ProcessCentralManagementCommandFiles();
  EXPECT_FALSE(fs::exists(Good));
  EXPECT_EQ(ReadSettingString(u"CentralTestKey", u"Main"), u"carried out");
  EXPECT_EQ(S->FMonitoringFeedback, u"Update software feature not implemented");
  // Without remote editing a settings record changes nothing.
  WriteSettingValue(u"CentralTestKey", u"", u"Main");
  S->AllowRemoteEditingViaCentralManagement = false;
  const std::string Off = Place("off", Signed(Content(), "-u admin@example.invalid --sign"));
  S->ProcessCentralManagementCommandFiles();
  EXPECT_FALSE(fs::exists(Off));
  EXPECT_TRUE(ReadSettingString(u"CentralTestKey", u"Main").empty());
  UsingIniFile = false;
}

// ---- the program ----

// The program as the scheduler of a client: its status reaches the server's
// folder, and a command file signed by the listed key, put there by the
// server, is fetched, carried out and answered in the next status. The
// program runs from a folder of the test's own, beside its key file.
class CentralProgram : public ProgramOnFoldersTest {
protected:
  std::vector<std::string> ServerFiles(const std::string& Tail) {
    std::vector<std::string> R;
    for (const auto& E : fs::directory_iterator(Dir + "/server")) {
      const std::string N = E.path().filename().string();
      // The name has to be longer than the ending, so a file called just like the ending is not
      // counted, and substr never starts before the name.
      if (N.size() > Tail.size() && N.substr(N.size() - Tail.size()) == Tail) R.push_back(N);
    }
    return R;
  }
  // The records of the uploaded status, read as the server reads them.
  std::string StatusTypesAndFeedback(const std::string& File, const std::string& Password,
                                     const std::string& Entry) {
    std::string Data, Err, R;
    if (!ReadCentralArchive(File, Entry, Password, Data, Err)) return "unreadable: " + Err;
    size_t Pos = 0;
    char T;
    std::string D;
    while (NextFormattedRecord(Data, Pos, T, D) == TRecordRead::rrRecord) {
      R += T;
      if (T == 'E') R += "[" + D + "]";
      for (const std::string& Secret : {CmBase, Password})
        if (D.find(Secret) != std::string::npos) R += "<secret in " + std::string(1, T) + ">";
    }
    return R;
  }
};

TEST_F(CentralProgram, TheSchedulerReportsToTheServerAndCarriesOutItsSignedCommand_Slow) {
  TCentralSigningKeys Keys;
  ASSERT_TRUE(Keys.Ok);
  MakeSides();
  mkdir((Dir + "/server").c_str(), 0700);
  mkdir((Dir + "/bin").c_str(), 0700);
  const std::string Prog = Dir + "/bin/QuorvantaCL";
  // A hard link gives the program a path of its own in the folder where the key file is put,
  // without a copy. It needs the test folder and the program to be on one file system, otherwise
  // link fails and the error text is shown.
  ASSERT_EQ(link(ProgramUnderTestPath().c_str(), Prog.c_str()), 0) << strerror(errno);
  fs::copy_file(Keys.Keys.File("admin.pgp"), Dir + "/bin/CentralManagementPGPPublicKey.pgp");
  EnvVarScope Program("QV_PROGRAM", Prog.c_str());
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
  QVUseIniRead = nullptr;
  const UnicodeString Shared = u"CentralManagementSharedSettings";
  WriteSettingValue(u"CentralManagementURL", UTF8Decode(Dir + "/server"), Shared);
  WriteSettingValue(u"CentralManagementCommandURL", UTF8Decode(Dir + "/server"), Shared);
  WriteSettingValue(u"ClientStatusUploadDelay", u"0", Shared);
  WriteSettingValue(u"ClientMinimumStatusUploadPause", u"0", Shared);
  WriteSettingValue(u"ClientCommandCheckSeconds", u"1", Shared);
  WriteSettingAnsi("CentralManagementBasePasswordUtf8", ScrambleSettingValue(CmBase, false),
                   Shared);
  // The settings are closed before the program starts, so that it finds them complete in the INI
  // file.
  DoneQVUtilsSettings();
  TStartedApp App({"/INI=" + Ini}, Home, Dir);
  std::vector<std::string> Status;
  for (int i = 0; i < 600 && (Status = ServerFiles(".quorvantastatus")).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Exactly one status file is expected, since its name carries the identity; a second would mean
  // that the client had changed it.
  ASSERT_EQ(Status.size(), 1u) << App.Output;
  // The client's password, as the server derives it.
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
  QVUseIniRead = nullptr;
  auto Mine = std::make_unique<TQuorvantaApp>(std::vector<UnicodeString>{});
  Mine->ReadConfiguration(false, false);
  TdmScheduler Ours(Mine.get());
  Ours.DetermineStatusFileName();
  const std::string Password = UTF8Encode(Ours.ClientPassword());
  const std::string Id = UTF8Encode(Ours.FComputerName + u"." + Ours.FGUIDFromINI);
  DoneQVUtilsSettings();
  ASSERT_EQ(Status[0], Id + ".quorvantastatus");
  const std::string StatusFile = Dir + "/server/" + Status[0];
  EXPECT_EQ(StatusTypesAndFeedback(StatusFile, Password, Status[0]), "ABCDIUVZ");
  // The server's command.
  const std::string Cmd = Id + ".1.quorvantacmd";
  std::string Err;
  ASSERT_TRUE(WriteCentralArchive(
      Dir + "/server/" + Cmd, Cmd,
      Keys.Signed(CentralCommandContent(), "-u admin@example.invalid --sign"), Password, Err))
      << Err;
  std::string Seen;
  // Fetching, carrying out and reporting happen in the other process, so the status is read again
  // every 50 ms until the answer is in it. If it never comes, Seen keeps the last state for the
  // message of the comparison that follows.
  for (int i = 0; i < 600; ++i) {
    Seen = StatusTypesAndFeedback(StatusFile, Password, Status[0]);
    if (Seen.find("[Update software feature not implemented]") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Seen, "ABCDE[Update software feature not implemented]FIUVZ") << App.Output;
  EXPECT_FALSE(fs::exists(Dir + "/server/" + Cmd));
  EXPECT_NE(ReadFileText(Ini).find("CentralTestKey=carried out"), std::string::npos);
  // The running program is ended by a second call that names the same INI file. Its own exit code
  // is then awaited, so the test also covers an orderly end.
  const TAppRun Stop = RunApp({"/STOP", "/INI=" + Ini}, Home, Dir);
  EXPECT_EQ(Stop.Exit, 0) << Stop.Output;
  EXPECT_EQ(App.Wait(std::chrono::seconds(60)), 0) << App.Output;
}

} // namespace

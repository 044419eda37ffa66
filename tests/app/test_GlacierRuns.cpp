// Whole runs of profiles whose right side is a vault of the test vault
// server, made with ADD and run with "/RUN=" as a user would.
#include <sys/stat.h>

#include <signal.h>

#include <filesystem>
#include <map>

#include "FtpRunSupport.h"
#include "peers/GlacierServer.h"
#include "TestLabels.h"

namespace {

using namespace ftp_runs;

class GlacierRuns : public RemoteRunTest {
protected:
  void SetUp() override {
    RemoteRunTest::SetUp();
    for (const char* D : {"local", "logs", "db", "vault"})
      std::filesystem::create_directories(Dir + "/" + D);
    ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
    Server = std::make_unique<peers::TGlacierServer>(Dir + "/vault");
    Server->SetRegion("eu-west-2");
    Server->SetCredentials("AKIDRUN0000000000001", "runSecret7f3aKq9wZx");
    std::string Error;
    ASSERT_TRUE(Server->Start(Error)) << Error;
    // The local service, and short waits for its jobs: program settings,
    // given as users give them.
    const TAppRun Set = Run({"SET", "/INI=" + Ini, Endpoint(), "/GlacierFirstJobPollSeconds=1",
                             "/GlacierLaterJobPollSeconds=1"});
    ASSERT_EQ(Set.Exit, ecSuccess) << Set.Output;
  }
  void TearDown() override {
    if (Server) Server->Stop();
    Server.reset();
  }
  std::string Endpoint() const {
    return "/GlacierEndpoint=http://127.0.0.1:" + std::to_string(Server->Port());
  }
  // The vault's cache database: of its region, vault, account and endpoint.
  std::string Cache(const std::string& Suffix = std::string()) const {
    return "AmazonGlacier_Cache_eu-west-2_backup_" + Server->AccessKey() + "@127.0.0.1+" +
           std::to_string(Server->Port()) + Suffix;
  }
  std::string Url() const {
    return "gl://" + Server->AccessKey() + ":" + Server->Secret() + "@backup/";
  }
  TAppRun RunProfile(const std::string& Name) { return Run({"/INI=" + Ini, "/RUN=" + Name}); }
  // A profile that mirrors the folder "local" into the vault.
  void AddBackup(const std::string& Name) {
    const TAppRun Made =
        Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                   "/RightFTPSettings=Glacier:Region=11"});
    ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
  }
  // The archives of the vault: description and bytes.
  std::map<std::string, std::string> Archives() {
    std::map<std::string, std::string> M;
    const std::string S = Server->State();
    for (size_t P = 0; (P = S.find("\"description\":\"", P)) != std::string::npos; ++P) {
      const size_t From = P + 15, To = S.find('"', From);
      const std::string Desc = S.substr(From, To - From);
      // The archive's id is the key of the object holding the description.
      const size_t IdEnd = S.rfind("\":{", P);
      const size_t IdStart = S.rfind('"', IdEnd - 1) + 1;
      const std::string Id = S.substr(IdStart, IdEnd - IdStart);
      const std::string Bytes = ReadFileText(Server->DataDir() + "/archives/" + Id);
      if (!Bytes.empty()) M[Desc] = Bytes;
    }
    return M;
  }
  // How many archives of each description the vault holds.
  std::map<std::string, int> ArchiveCounts() {
    std::map<std::string, int> M;
    const std::string S = Server->State();
    for (size_t P = 0; (P = S.find("\"description\":\"", P)) != std::string::npos; ++P) {
      const size_t From = P + 15, To = S.find('"', From);
      // Multipart uploads carry descriptions too: an archive has a size
      // after its time ({"description", "created", "size", "tree_hash"}).
      if (S.compare(To, 13, "\",\"created\":\"") != 0) continue;
      const size_t CreatedEnd = S.find('"', To + 13);
      if (CreatedEnd != std::string::npos && S.compare(CreatedEnd, 9, "\",\"size\":") == 0)
        ++M[S.substr(From, To - From)];
    }
    return M;
  }
  int OpenUploads() {
    const std::string S = Server->State();
    int N = 0;
    for (size_t P = 0; (P = S.find("\"part_size\":", P)) != std::string::npos; ++P)
      ++N;
    return N;
  }
  std::unique_ptr<peers::TGlacierServer> Server;
};

QV_DATABASE_SUITE(GlacierRuns);

TEST_F(GlacierRuns, BacksATreeUpAndASecondRunHasNothingToDo) {
  const time_t T = time(nullptr) - 86400;
  Put(Dir + "/local/a.txt", "alpha", T);
  Put(Dir + "/local/sub dir/b 100%.txt", "beta", T - 60);
  Put(Dir + "/local/sub dir/Gr\xC3\xBC\xC3\x9F"
            "e.txt",
      "gamma", T - 120);
  PutLarge(Dir + "/local/big.bin", 20 * MiB, 7, T - 3600);
  const std::string Name = Unique("glacier up");
  const TAppRun Made = Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/",
                                  "/RIGHT=" + Side(Url()), "/RightFTPSettings=Glacier:Region=11"});
  ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
  const TAppRun First = RunProfile(Name);
  EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  // A folder not yet in the vault is the routine case of a first backup:
  // no console line.
  EXPECT_EQ(First.Output.find("not found"), std::string::npos) << First.Output;
  const auto A = Archives();
  EXPECT_EQ(A.size(), 4u) << First.Output << LogsText();
  EXPECT_EQ(A.count("a.txt") ? A.at("a.txt") : "-", "alpha");
  EXPECT_EQ(A.count("sub dir/b 100%25.txt") ? A.at("sub dir/b 100%25.txt") : "-", "beta");
  EXPECT_EQ(A.count("sub dir/Gr%C3%BC%C3%9Fe.txt") ? A.at("sub dir/Gr%C3%BC%C3%9Fe.txt") : "-",
            "gamma");
  EXPECT_TRUE(A.count("big.bin") && A.at("big.bin") == ReadFileText(Dir + "/local/big.bin"));
  // The 20 MiB file went in 8 MiB parts.
  EXPECT_NE(Server->Requests().find("\"x-amz-part-size\":\"8388608\""), std::string::npos);
  // The cache database of the region and vault.
  EXPECT_TRUE(std::filesystem::exists(Dir + "/db/" + Cache(".syncfdbcs"))) << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
  // A changed file is uploaded again and its old archive goes.
  Put(Dir + "/local/a.txt", "alpha, changed", T + 60);
  const TAppRun Changed = RunProfile(Name);
  EXPECT_EQ(Changed.Exit, ecSuccess) << Changed.Output << LogsText();
  const auto B = Archives();
  EXPECT_EQ(B.size(), 4u);
  EXPECT_EQ(B.count("a.txt") ? B.at("a.txt") : "-", "alpha, changed");
  for (const std::string& Out :
       {Made.Output, First.Output, Changed.Output, LogsText(), ReadFileText(Ini)})
    EXPECT_EQ(Out.find(Server->Secret()), std::string::npos);
}

// Case twins are two files and two archives, and the next run finds them
// both; a profile that pairs names without case still gets a cache whose
// names are bytes.
TEST_F(GlacierRuns, CaseTwinsAreTwoArchivesWhateverTheProfilesCaseMode) {
  const time_t T = time(nullptr) - 86400;
  for (const bool CaseSensitive : {false, true}) {
    const std::string Sub = CaseSensitive ? "cs" : "ci";
    // Names of their own: the server's archives are listed across vaults.
    const std::string Upper = CaseSensitive ? "Twin.txt" : "Case.txt";
    const std::string Lower = CaseSensitive ? "twin.txt" : "case.txt";
    Put(Dir + "/local/" + Sub + "/" + Upper, "upper", T);
    Put(Dir + "/local/" + Sub + "/" + Lower, "lower!", T);
    // A vault each: a new cache each.
    const std::string Vault = "twins" + Sub;
    const std::string Name = Unique("glacier twins " + Sub);
    const TAppRun Made =
        Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/" + Sub + "/",
                   "/RIGHT=" + Side("gl://" + Server->AccessKey() + ":" + Server->Secret() + "@" +
                                    Vault + "/"),
                   "/RightFTPSettings=Glacier:Region=11",
                   std::string("CaseSensitive=") + (CaseSensitive ? "Yes" : "No")});
    ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
    const TAppRun First = RunProfile(Name);
    EXPECT_EQ(First.Exit, ecSuccess) << Sub << First.Output << LogsText();
    const auto A = Archives();
    EXPECT_EQ(A.count(Upper) ? A.at(Upper) : "-", "upper") << Sub;
    EXPECT_EQ(A.count(Lower) ? A.at(Lower) : "-", "lower!") << Sub;
    EXPECT_NOTHING_TO_DO(RunProfile(Name));
    const std::string Cache = Dir + "/db/AmazonGlacier_Cache_eu-west-2_" + Vault + "_" +
                              Server->AccessKey() + "@127.0.0.1+" + std::to_string(Server->Port());
    EXPECT_TRUE(std::filesystem::exists(Cache + ".syncfdbcs")) << Sub;
    EXPECT_FALSE(std::filesystem::exists(Cache + ".syncfdb")) << Sub;
  }
}

// The cache keeps a file's time to 100 ns and lists it as a date: a time
// whose millisecond was cut short of half was listed as the next one,
// newer than the file, and every run found work.
TEST_F(GlacierRuns, FineTimesListAsTheirOwnMillisecond) {
  const time_t T = time(nullptr) - 86400;
  Put(Dir + "/local/a.txt", "alpha", T, 750600000);
  Put(Dir + "/local/b.txt", "beta", T, 999600000);
  Put(Dir + "/local/c.txt", "gamma", T, 123999600);
  const std::string Name = Unique("glacier fine times");
  ASSERT_NO_FATAL_FAILURE(AddBackup(Name));
  const TAppRun First = RunProfile(Name);
  EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
  EXPECT_EQ(ArchiveCounts(),
            (std::map<std::string, int>{{"a.txt", 1}, {"b.txt", 1}, {"c.txt", 1}}));
}

// Without its cache the program cannot tell which files the vault holds: an
// unattended run uploads nothing beside the archives the vault reports, and
// a restore deletes nothing; both fail and say why.
TEST_F(GlacierRuns, AnEmptyCacheBesideAFullVaultIsRefused) {
  const time_t T = time(nullptr) - 86400;
  Put(Dir + "/local/a.txt", "alpha", T);
  Put(Dir + "/local/sub/b.txt", "beta", T);
  const std::string Up = Unique("glacier lost cache");
  // The refusal is the same after the profile's wait for a retry: none.
  ASSERT_EQ(Add(Up, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                     "/RightFTPSettings=Glacier:Region=11", "RetryFileList=No"})
                .Exit,
            ecSuccess);
  ASSERT_EQ(RunProfile(Up).Exit, ecSuccess) << LogsText();
  ASSERT_TRUE(Server->TakeInventory());
  const std::string Db = Dir + "/db/" + Cache(".syncfdbcs");
  for (const std::string& F : {Db, Db + ".uploads"})
    std::filesystem::remove(F);
  const std::string Words = "holds 2 archives that the local archive cache does not know";
  const TAppRun Again = RunProfile(Up);
  EXPECT_NE(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_NE(Again.Output.find(Words), std::string::npos) << Again.Output;
  EXPECT_NE(LogsText().find(Words), std::string::npos) << LogsText();
  EXPECT_EQ(ArchiveCounts(), (std::map<std::string, int>{{"a.txt", 1}, {"sub/b.txt", 1}}));

  std::filesystem::remove(Db);
  Put(Dir + "/back/kept.txt", "kept", T);
  const std::string Down = Unique("glacier lost cache down");
  ASSERT_EQ(
      Add(Down, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url()), "/LeftFTPSettings=Glacier:Region=11",
                 "/RIGHT=" + Dir + "/back/", "RetryFileList=No"})
          .Exit,
      ecSuccess);
  const TAppRun Back = RunProfile(Down);
  EXPECT_NE(Back.Exit, ecSuccess) << Back.Output << LogsText();
  EXPECT_NE(Back.Output.find(Words), std::string::npos) << Back.Output;
  EXPECT_EQ(ReadFileText(Dir + "/back/kept.txt"), "kept");
}

// A vault cache that moved to another name, remembered in the configuration
// for the profile, is used there by its later runs.
TEST_F(GlacierRuns, TheCacheMovedToAnAlternateNameIsUsedThere) {
  Put(Dir + "/local/a.txt", "alpha", time(nullptr) - 86400);
  const std::string Name = Unique("glacier alt");
  AddBackup(Name);
  WriteFileText(Ini, ReadFileText(Ini) + "[AlternateDBs]\r\n" + Name + "_AlternateFor" + Cache() +
                         "=" + Cache("K") + "\r\n");
  const TAppRun First = RunProfile(Name);
  EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  EXPECT_EQ(Archives().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(Dir + "/db/" + Cache("K.syncfdbcs"))) << LogsText();
  EXPECT_FALSE(std::filesystem::exists(Dir + "/db/" + Cache(".syncfdbcs")));
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

// A restore from the vault goes through retrieval jobs, waited for with
// the job polling, and gives the bytes back; a retrieval that fails makes
// the run fail, and nothing is written under the file's name.
TEST_F(GlacierRuns, RestoresThroughRetrievalJobsAndAFailedOneFailsTheRun) {
  const time_t T = time(nullptr) - 86400;
  Put(Dir + "/local/a.txt", "alpha", T);
  Put(Dir + "/local/sub/b.bin", RandomBytes(300000, 3), T - 60);
  const std::string Up = Unique("glacier backup");
  ASSERT_EQ(Add(Up, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                     "/RightFTPSettings=Glacier:Region=11"})
                .Exit,
            ecSuccess);
  const TAppRun First = RunProfile(Up);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();

  // A profile from the vault into an empty folder Into, run.
  auto Restore = [this](const std::string& Name, const std::string& Into) {
    std::filesystem::create_directories(Dir + "/" + Into);
    const TAppRun Made = Add(Unique(Name), {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url()),
                                            "/LeftFTPSettings=Glacier:Region=11",
                                            "/RIGHT=" + Dir + "/" + Into + "/"});
    EXPECT_EQ(Made.Exit, ecSuccess) << Made.Output;
    return RunProfile(Unique(Name));
  };
  ASSERT_TRUE(Server->Configure(R"({"job_delay": 2})"));
  const TAppRun Back = Restore("glacier restore", "back");
  EXPECT_EQ(Back.Exit, ecSuccess) << Back.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/back/a.txt"), "alpha") << Back.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/back/sub/b.bin"), ReadFileText(Dir + "/local/sub/b.bin"));

  // The jobs that succeeded have expired, new ones fail.
  ASSERT_TRUE(Server->Configure(R"({"job_delay": 0, "job_fail": true, "job_expire_after": 0})"));
  const TAppRun Failed = Restore("glacier failing restore", "again");
  EXPECT_NE(Failed.Exit, ecSuccess) << Failed.Output << LogsText();
  EXPECT_FALSE(std::filesystem::exists(Dir + "/again/a.txt") &&
               ReadFileText(Dir + "/again/a.txt").empty())
      << "an empty file stands for a failed retrieval";
  EXPECT_NE(Failed.Output.find("Glacier retrieval of /a.txt"), std::string::npos) << Failed.Output;
}

// A folder of a vault that holds no archive yet is an empty folder to fill;
// but a vault that cannot be reached is no empty one.
TEST_F(GlacierRuns, AFolderOfAnEmptyVaultIsFilledAndARefusedVaultIsAnError) {
  const time_t T = time(nullptr) - 86400;
  Put(Dir + "/local/a.txt", "alpha", T);
  Put(Dir + "/local/sub/b.txt", "beta", T);
  const std::string Folder = "gl://" + Server->AccessKey() + ":" + Server->Secret() + "@backup/in/";
  const std::string Name = Unique("glacier folder");
  ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Folder),
                       "/RightFTPSettings=Glacier:Region=11", "RetryFileList=No"})
                .Exit,
            ecSuccess);
  const TAppRun First = RunProfile(Name);
  EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  EXPECT_EQ(ArchiveCounts(), (std::map<std::string, int>{{"in/a.txt", 1}, {"in/sub/b.txt", 1}}))
      << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Name));

  // An empty folder is no source to mirror from: nothing here goes.
  Put(Dir + "/back/kept.txt", "kept", T);
  const std::string Down = Unique("glacier folder down");
  const std::string None = "gl://" + Server->AccessKey() + ":" + Server->Secret() + "@backup/none/";
  ASSERT_EQ(
      Add(Down, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(None), "/LeftFTPSettings=Glacier:Region=11",
                 "/RIGHT=" + Dir + "/back/", "RetryFileList=No"})
          .Exit,
      ecSuccess);
  const TAppRun Back = RunProfile(Down);
  EXPECT_NE(Back.Exit, ecSuccess) << Back.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/back/kept.txt"), "kept") << Back.Output << LogsText();

  const std::string Refused = Unique("glacier folder refused");
  ASSERT_EQ(
      Add(Refused, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/",
                    "/RIGHT=" + Side("gl://" + Server->AccessKey() + ":wrongSecret@other/in/"),
                    "/RightFTPSettings=Glacier:Region=11", "RetryFileList=No"})
          .Exit,
      ecSuccess);
  const TAppRun Denied = RunProfile(Refused);
  EXPECT_NE(Denied.Exit, ecSuccess) << Denied.Output << LogsText();
  EXPECT_EQ(ArchiveCounts(), (std::map<std::string, int>{{"in/a.txt", 1}, {"in/sub/b.txt", 1}}));
}

// The service stores no empty archive: a run with an empty file stores the
// others, names the empty one with the reason, and does not end as a
// success; nor does the next, which has it still to do.
TEST_F(GlacierRuns, AnEmptyFileIsAnErrorOfItsOwnThatFailsTheRun) {
  const time_t T = time(nullptr) - 86400;
  Put(Dir + "/local/a.txt", "alpha", T);
  Put(Dir + "/local/sub/empty.txt", "", T);
  const std::string Name = Unique("glacier empty");
  ASSERT_NO_FATAL_FAILURE(AddBackup(Name));
  for (int Round = 0; Round < 2; ++Round) {
    const TAppRun R = RunProfile(Name);
    EXPECT_EQ(R.Exit, ecRunFailed) << R.Output << LogsText();
    const std::string Said = R.Output + LogsText();
    EXPECT_NE(Said.find("empty.txt"), std::string::npos) << Said;
    EXPECT_NE(Said.find("Cannot upload empty files to Amazon Glacier"), std::string::npos) << Said;
    EXPECT_EQ(ArchiveCounts(), (std::map<std::string, int>{{"a.txt", 1}})) << Said;
  }
}

// The program run as an unprivileged user (uid 65534), its configuration,
// folders and logs that user's: the tree is backed up, a second run has
// nothing to do, and the archive cache and its journal are that user's
// alone.
TEST_F(GlacierRuns, AsAnUnprivilegedUserTheTreeIsBackedUp) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const time_t T = time(nullptr) - 86400;
  Put(Dir + "/local/a.txt", "alpha", T);
  Put(Dir + "/local/sub dir/b.bin", RandomBytes(200000, 5), T - 60);
  const std::string Name = Unique("glacier as nobody");
  ASSERT_NO_FATAL_FAILURE(AddBackup(Name));
  // Everything of the program's is the user's; the service's folder stays
  // the server's.
  GiveToNobodyAllBut({"vault"});
  const auto AsNobody = [&] {
    return RunProgram("/usr/bin/setpriv",
                      {"--reuid=65534", "--regid=65534", "--clear-groups", ProgramUnderTestPath(),
                       "/INI=" + Ini, "/RUN=" + Name},
                      Home, Dir);
  };
  const TAppRun Up = AsNobody();
  EXPECT_EQ(Up.Exit, ecSuccess) << Up.Output << LogsText();
  EXPECT_EQ(ArchiveCounts(), (std::map<std::string, int>{{"a.txt", 1}, {"sub dir/b.bin", 1}}))
      << Up.Output << LogsText();
  EXPECT_EQ(Archives()["sub dir/b.bin"], ReadFileText(Dir + "/local/sub dir/b.bin"));
  EXPECT_NOTHING_TO_DO(AsNobody());
  const std::string Db = Dir + "/db/" + Cache(".syncfdbcs");
  for (const std::string& F : {Db, Db + ".uploads"}) {
    struct stat St {};
    ASSERT_EQ(stat(F.c_str(), &St), 0) << F;
    EXPECT_EQ(St.st_uid, 65534u) << F;
    EXPECT_EQ(St.st_mode & 077, 0u) << F;
  }
  for (const std::string& Out : {Up.Output, LogsText(), ReadFileText(Db + ".uploads")})
    EXPECT_EQ(Out.find(Server->Secret()), std::string::npos);
}

// A run killed once some archives are stored, one of them before its
// answer came: the next run neither loses nor silently doubles any of them.
// The archives whose answers came are taken into the cache from the upload
// journal (their records had not reached the database file yet); the one
// whose answer never came is sent again, and the log says so.
TEST_F(GlacierRuns, AKilledRunLeavesNoArchiveUnrecordedOrDoubledSilently) {
  const time_t T = time(nullptr) - 86400;
  const std::vector<std::string> Files = {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt"};
  for (size_t i = 0; i < Files.size(); ++i)
    Put(Dir + "/local/" + Files[i], "content " + std::to_string(i), T - int(i));
  const std::string Name = Unique("glacier killed");
  ASSERT_NO_FATAL_FAILURE(AddBackup(Name));
  // From the third on, archives are stored, their answers held back until
  // after the kill.
  ASSERT_TRUE(Server->Configure(
      R"({"faults": [{"method": "POST", "path_contains": "/archives", "after": 2, "count": 10,)"
      R"( "hold": 120}]})"));
  auto Stored = [this] {
    int N = 0;
    for (const auto& [Desc, Count] : ArchiveCounts())
      N += Count;
    return N;
  };
  KilledWhen(
      Name, [&](pid_t) { return Stored() >= 3; }, Server->DataDir());
  ASSERT_TRUE(Server->Configure(R"({"faults": []})"));
  const auto Left = ArchiveCounts();
  ASSERT_GE(Left.size(), 3u);
  const TAppRun Again = RunProfile(Name);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  const std::string Logs = LogsText();
  const auto After = ArchiveCounts();
  std::vector<std::string> Doubled;
  for (const std::string& F : Files) {
    ASSERT_TRUE(After.count(F)) << F << Logs;
    if (After.at(F) > 1) Doubled.push_back(F);
    EXPECT_LE(After.at(F), 2) << F;
  }
  // Only those whose answers never came, and the log names each.
  EXPECT_EQ(Doubled.size(), Left.size() - 2) << Again.Output << Logs;
  for (const std::string& F : Doubled) {
    EXPECT_TRUE(Left.count(F)) << F;
    EXPECT_NE(Logs.find("An upload of \\" + F + " ("), std::string::npos) << F << Logs;
  }
  EXPECT_NE(Logs.find("may hold an archive of it"), std::string::npos) << Logs;
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

// A run killed while the parts of a multipart upload go leaves that upload
// open on the service: the next run aborts it and says so, then stores the
// file once.
TEST_F(GlacierRuns, AKilledMultipartUploadIsAbortedByTheNextRun) {
  const time_t T = time(nullptr) - 86400;
  PutLarge(Dir + "/local/big.bin", 20 * MiB, 11, T);
  const std::string Name = Unique("glacier killed parts");
  ASSERT_NO_FATAL_FAILURE(AddBackup(Name));
  // One part goes through, the others hang until the kill.
  ASSERT_TRUE(Server->Configure(R"({"faults": [{"method": "PUT", "path_contains":)"
                                R"( "/multipart-uploads/", "after": 1, "count": 10,)"
                                R"( "delay": 120, "drop": true}]})"));
  KilledWhen(
      Name, [&](pid_t) { return Server->State().find("\"end\":") != std::string::npos; },
      Server->DataDir());
  ASSERT_TRUE(Server->Configure(R"({"faults": []})"));
  ASSERT_EQ(OpenUploads(), 1);
  const TAppRun Again = RunProfile(Name);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(OpenUploads(), 0) << Server->State();
  EXPECT_NE(LogsText().find("The multipart upload of \\big.bin that a run left unfinished is "
                            "aborted on the service"),
            std::string::npos)
      << LogsText();
  EXPECT_EQ(ArchiveCounts(), (std::map<std::string, int>{{"big.bin", 1}}));
  EXPECT_TRUE(Archives().count("big.bin") &&
              Archives().at("big.bin") == ReadFileText(Dir + "/local/big.bin"));
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

} // namespace

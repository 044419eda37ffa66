// Every shell block of the README and of the manual's pages, run as a user
// types it: each page's blocks one after the other in the shell, in a home
// and a folder of the page's own where build/ is the program built here,
// and every command ends with the exit code its comment names (0 unless
// "# exit code N" says otherwise). A block that needs what the tests do not
// have here (a server, systemd, the whole build) is marked so in the page
// ("<!-- not run by the tests: why -->") and named in the table below; the
// tests of those servers run such examples against servers of their own.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "AppTestSupport.h"
#include "TestLabels.h"
#include "peers/FtpServers.h"
#include "peers/MailServers.h"
#include "peers/S3Servers.h"
#include "peers/SshServers.h"

namespace {

struct TManualBlock {
  std::string Page;
  int Line = 0; // of the block's first line
  std::vector<TReadmeCommand> Commands;
  std::string NotRun; // the mark's reason; empty for a block that runs
};

// The blocks of Page: lines indented by four blanks after a blank line,
// outside fenced blocks.
std::vector<TManualBlock> PageBlocks(const std::string& Page) {
  std::vector<TManualBlock> Blocks;
  std::istringstream In(ReadFileText(SourceFolder() + "/" + Page));
  std::vector<std::string> Lines;
  for (std::string L; std::getline(In, L);)
    Lines.push_back(L);
  const std::string Mark = "<!-- not run by the tests: ", Exit = "# exit code ";
  bool Fenced = false;
  std::string LastText;
  for (size_t I = 0; I < Lines.size(); ++I) {
    const std::string& L = Lines[I];
    if (L.compare(0, 3, "```") == 0) Fenced = !Fenced;
    if (Fenced || L.compare(0, 4, "    ") != 0 || I == 0 || !Lines[I - 1].empty()) {
      if (!L.empty()) LastText = L;
      continue;
    }
    TManualBlock B;
    B.Page = Page;
    B.Line = int(I) + 1;
    if (LastText.compare(0, Mark.size(), Mark) == 0)
      B.NotRun = LastText.substr(Mark.size(), LastText.rfind(" -->") - Mark.size());
    std::string Command;
    for (; I < Lines.size() && Lines[I].compare(0, 4, "    ") == 0; ++I) {
      std::string Line = Lines[I].substr(4);
      const bool More = !Line.empty() && Line.back() == '\\';
      if (More) Line.pop_back();
      Command += Line;
      if (More) continue;
      if (!Command.empty() && Command[0] != '#') {
        TReadmeCommand C;
        C.Line = Command;
        if (const size_t M = Command.find(Exit); M != std::string::npos)
          C.Exit = std::atoi(Command.c_str() + M + Exit.size());
        B.Commands.push_back(C);
      }
      Command.clear();
    }
    LastText.clear();
    if (!B.Commands.empty()) Blocks.push_back(B);
  }
  return Blocks;
}

// The blocks that do not run here, by page and the start of their first
// command, and why.
struct TNotRun {
  const char* Page;
  const char* Start;
  const char* Why;
};
const TNotRun NotRunHere[] = {
    {"README.md", "scripts/demo.sh", "the demo's own test runs it"},
    {"README.md", "scripts/test.sh", "it is the test command"},
    {"README.md", "sudo cmake --install build", "it installs into the system"},
    {"README.md", "printf '%s\\n' 'sftp://", "its own test runs it against an sshd"},
    {"docs/ftp.md", "printf '%s\\n' 'ftp://", "its own test runs it against vsftpd"},
    {"docs/s3.md", "build/QuorvantaCL ADD /NEWNAME=Cloud ",
     "its own test runs it against an S3 server"},
    {"docs/cloud.md", "printf '%s\\n' 'ext://CLIENT_ID", "needs a Google account"},
    {"docs/mail.md", "build/QuorvantaCL /TESTMAIL", "its own test runs it against Postfix"},
    {"docs/service.md", "sudo systemctl daemon-reload", "needs systemd and root"},
    {"docs/service.md", "sudo loginctl enable-linger", "needs systemd and root"},
};

QV_DATABASE_SUITE(ManualBlocks);

TEST(ManualBlocks, EveryShellBlockRunsAsWritten) {
  const bool Root = geteuid() == 0;
  const std::string Prog = ProgramUnderTestPath();
  const std::string Build = Prog.substr(0, Prog.find_last_of('/'));
  std::set<std::string> Skipped;
  int Ran = 0;
  for (const std::string& Page : ManualPages()) {
    const std::vector<TManualBlock> Blocks = PageBlocks(Page);
    TempDir Tmp{"qvmanualblocks"};
    const std::string Dir = Tmp.path(), Home = Dir + "/home";
    ASSERT_EQ(mkdir(Home.c_str(), 0700), 0);
    ASSERT_EQ(symlink(Build.c_str(), (Dir + "/build").c_str()), 0);
    // As root, the commands run as uid 65534, a user of a fresh machine.
    if (Root) {
      ASSERT_EQ(chown(Dir.c_str(), 65534, 65534), 0);
      ASSERT_EQ(chown(Home.c_str(), 65534, 65534), 0);
    }
    for (const TManualBlock& B : Blocks) {
      const std::string Where = B.Page + ":" + std::to_string(B.Line);
      const TNotRun* Listed = nullptr;
      for (const TNotRun& N : NotRunHere)
        if (B.Page == N.Page && B.Commands[0].Line.rfind(N.Start, 0) == 0) Listed = &N;
      if (!B.NotRun.empty() || Listed) {
        EXPECT_TRUE(Listed && B.NotRun == Listed->Why)
            << Where << ": a block not run must be marked so in the page and named here, "
            << "with one reason: \"" << B.NotRun << "\"";
        if (Listed) Skipped.insert(std::string(Listed->Page) + " " + Listed->Start);
        continue;
      }
      for (const TReadmeCommand& C : B.Commands) {
        SCOPED_TRACE(Where + ": " + C.Line);
        const TAppRun R = Root ? RunProgram("/usr/bin/setpriv",
                                            {"--reuid=65534", "--regid=65534", "--clear-groups",
                                             "/bin/bash", "-c", C.Line},
                                            Home, Dir)
                               : RunProgram("/bin/bash", {"-c", C.Line}, Home, Dir);
        EXPECT_EQ(R.Exit, C.Exit) << R.Output;
        EXPECT_EQ(R.Output.find("Exception"), std::string::npos) << R.Output;
        ++Ran;
      }
    }
  }
  for (const TNotRun& N : NotRunHere)
    EXPECT_EQ(Skipped.count(std::string(N.Page) + " " + N.Start), 1u)
        << N.Page << " has no block marked not run that starts with " << N.Start;
  EXPECT_GE(Ran, 30);
}

// A page's blocks as a user types them, against a server of the test's own:
// each command of the blocks that start with one of Starts (in the page's
// order) with the example's names swapped for the server's, run in Dir
// with HOME = Dir/home, where build/ is the program built here.
struct TServedBlocks {
  TempDir Tmp{"qvmanualserved"};
  std::string Dir = Tmp.path(), Home = Dir + "/home";
  std::vector<std::pair<std::string, std::string>> Swaps;
  TRunExtras Extras;
  TServedBlocks() {
    EXPECT_EQ(mkdir(Home.c_str(), 0700), 0);
    const std::string Prog = ProgramUnderTestPath();
    EXPECT_EQ(symlink(Prog.substr(0, Prog.rfind('/')).c_str(), (Dir + "/build").c_str()), 0);
    std::filesystem::create_directories(Home + "/Documents/notes");
    EXPECT_TRUE(WriteFileText(Home + "/Documents/letter.txt", "dear reader"));
    EXPECT_TRUE(WriteFileText(Home + "/Documents/notes/todo.txt", "back up"));
  }
  TAppRun Typed(const std::string& Line) const {
    return RunProgram("/bin/bash", {"-c", Line}, Home, Dir, std::string(), 120, Extras);
  }
  void Run(const std::string& Page, const std::vector<std::string>& Starts) const {
    size_t Found = 0;
    for (const TManualBlock& B : PageBlocks(Page)) {
      bool Wanted = false;
      for (const std::string& S : Starts)
        Wanted = Wanted || B.Commands[0].Line.rfind(S, 0) == 0;
      if (!Wanted) continue;
      ++Found;
      for (const TReadmeCommand& C : B.Commands) {
        std::string Line = C.Line;
        for (const auto& [From, To] : Swaps)
          for (size_t At; (At = Line.find(From)) != std::string::npos;)
            Line.replace(At, From.size(), To);
        SCOPED_TRACE(Page + ": " + Line);
        const TAppRun R = Typed(Line);
        EXPECT_EQ(R.Exit, C.Exit) << R.Output;
      }
    }
    EXPECT_EQ(Found, Starts.size()) << Page << " lacks a block it should have";
  }
};

// The README's SFTP block: the first backup of ~/Documents arrives whole, and
// the next run finds nothing to do.
TEST(ManualBlocks, TheReadmesSftpBlockBacksUpOntoAServer) {
  TServedBlocks U;
  peers::TSshServer Server(U.Dir + "/server");
  Server.WantPasswordAccount();
  std::string Error;
  ASSERT_TRUE(Server.Start(Error)) << Error;
  // The server's account reaches its folder through the test's own.
  for (const std::string& F : {U.Dir, U.Dir + "/server", Server.Data()})
    ASSERT_EQ(chmod(F.c_str(), 0755), 0) << F;
  const std::string Backup = Server.Data() + "/backup";
  ASSERT_EQ(mkdir(Backup.c_str(), 0777), 0);
  ASSERT_EQ(chmod(Backup.c_str(), 0777), 0);
  U.Swaps = {{"ann:S3cret@sftp.example.org", Server.PasswordUser() + ":" + Server.Password() +
                                                 "@127.0.0.1:" + std::to_string(Server.Port())},
             {"/home/ann/backup/", Backup + "/"}};
  U.Run("README.md", {"printf '%s\\n' 'sftp://"});
  EXPECT_EQ(ReadFileText(Backup + "/letter.txt"), "dear reader");
  EXPECT_EQ(ReadFileText(Backup + "/notes/todo.txt"), "back up");
  const TAppRun Again = U.Typed("build/QuorvantaCL /RUN=Server /INI=q.ini");
  EXPECT_EQ(Again.Exit, 0) << Again.Output;
  EXPECT_NE(Again.Output.find("Es gab nichts zu tun"), std::string::npos) << Again.Output;
}

// The S3 page's side file and first backup, against the S3 test server.
TEST(ManualBlocks, TheS3PagesBlocksBackUpOntoAServer) {
  TServedBlocks U;
  peers::TS3rver Server;
  std::string Error;
  ASSERT_TRUE(Server.Start(U.Dir + "/s3", Error)) << Error;
  U.Swaps = {{"AKIDEXAMPLE+.}#:${-wJalr/K7+EXAMPLE{.:CRED:.}photos@s3.example.org:9000",
              std::string(peers::kS3rverKey) + "+.}#:${-" + peers::kS3rverSecret +
                  "{.:CRED:.}photos@127.0.0.1:" + std::to_string(Server.Port())}};
  U.Run("docs/s3.md", {"printf '%s\\n' 'S3://", "build/QuorvantaCL ADD /NEWNAME=Cloud "});
  std::string Stored;
  for (const auto& E : std::filesystem::recursive_directory_iterator(U.Dir + "/s3"))
    Stored += E.path().string() + "\n";
  EXPECT_NE(Stored.find("photos/backup/letter.txt"), std::string::npos) << Stored;
  EXPECT_NE(Stored.find("photos/backup/notes/todo.txt"), std::string::npos) << Stored;
  const TAppRun Again = U.Typed("build/QuorvantaCL /RUN=Cloud /INI=q.ini");
  EXPECT_EQ(Again.Exit, 0) << Again.Output;
  EXPECT_NE(Again.Output.find("Es gab nichts zu tun"), std::string::npos) << Again.Output;
}

// The FTP page's first backup, against vsftpd over explicit TLS with a
// certificate of a CA the system trusts.
TEST(ManualBlocks, TheFtpPagesBlockBacksUpOntoAServer) {
  TServedBlocks U;
  peers::TFtpServer Server(peers::TFtpServerKind::Vsftpd, peers::TFtpServerTls::Explicit,
                           U.Dir + "/ftp");
  Server.SignWithTestCa();
  std::string Error;
  ASSERT_TRUE(Server.Start(Error)) << Error;
  const std::string Backup = Server.LocalWork() + "/backup/documents";
  std::filesystem::create_directories(Backup);
  Server.Own(Server.LocalWork() + "/backup");
  Server.Own(Backup);
  const std::string Work = Server.WorkFolder() == "/" ? "" : Server.WorkFolder();
  U.Swaps = {{"ann:S3cret@ftp.example.org/backup/documents/",
              Server.User() + ":" + Server.Password() +
                  "@localhost:" + std::to_string(Server.Port()) + Work + "/backup/documents/"}};
  U.Extras.Env = {"SSL_CERT_FILE=" + Server.CaFile()};
  U.Run("docs/ftp.md", {"printf '%s\\n' 'ftp://"});
  EXPECT_EQ(ReadFileText(Backup + "/letter.txt"), "dear reader");
  EXPECT_EQ(ReadFileText(Backup + "/notes/todo.txt"), "back up");
}

// The mail page's account and test mail, against Postfix: the test mail
// arrives.
TEST(ManualBlocks, TheMailPagesTestMailArrives) {
  TServedBlocks U;
  peers::TMailServer Server(U.Dir + "/mail");
  std::string Error;
  ASSERT_TRUE(Server.Start(Error)) << Error;
  U.Swaps = {{"mail.example.org", "localhost"},
             {"/EmailSMTPPort=587", "/EmailSMTPPort=" + std::to_string(Server.Submission())},
             {"/EmailSMTPUser=reports", "/EmailSMTPUser=" + Server.User()},
             {"'the mail password'", "'" + Server.Password() + "'"}};
  U.Extras.Env = {"SSL_CERT_FILE=" + Server.CertFile()};
  U.Run("docs/mail.md", {"printf '%s\\n' 'the mail password'", "build/QuorvantaCL /TESTMAIL"});
  size_t Mails = 0;
  for (int I = 0; I < 100 && Mails == 0; ++I) {
    if (std::filesystem::exists(Server.MaildirNew()))
      for ([[maybe_unused]] const auto& E :
           std::filesystem::directory_iterator(Server.MaildirNew()))
        ++Mails;
    if (Mails == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(Mails, 1u);
}

// The man page's examples ("$ " a command, "> " its continued lines) as a
// user types them after "cmake --install", the program found by its name.
TEST(ManualBlocks, TheManPagesExamplesRunAsWritten) {
  std::istringstream In(ReadFileText(SourceFolder() + "/app/shell/ManSections.txt"));
  std::vector<std::string> Commands;
  for (std::string L; std::getline(In, L);) {
    if (L.compare(0, 2, "$ ") == 0) {
      Commands.push_back(L.substr(2));
    } else if (L.compare(0, 2, "> ") == 0 && !Commands.empty()) {
      Commands.back() += L.substr(2);
    } else {
      continue;
    }
    std::string& C = Commands.back();
    if (!C.empty() && C.back() == '\\') C.pop_back();
  }
  ASSERT_GE(Commands.size(), 8u);
  const bool Root = geteuid() == 0;
  const std::string Prog = ProgramUnderTestPath();
  TempDir Tmp{"qvmanexamples"};
  const std::string Dir = Tmp.path(), Home = Dir + "/home", Bin = Dir + "/bin";
  ASSERT_EQ(mkdir(Home.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(Bin.c_str(), 0755), 0);
  ASSERT_EQ(symlink(Prog.c_str(), (Bin + "/QuorvantaCL").c_str()), 0);
  if (Root) {
    ASSERT_EQ(chown(Dir.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(Home.c_str(), 65534, 65534), 0);
  }
  for (const std::string& C : Commands) {
    SCOPED_TRACE(C);
    const std::string Line = "PATH=" + Bin + ":$PATH; " + C;
    const TAppRun R = Root ? RunProgram("/usr/bin/setpriv",
                                        {"--reuid=65534", "--regid=65534", "--clear-groups",
                                         "/bin/bash", "-c", Line},
                                        Home, Dir)
                           : RunProgram("/bin/bash", {"-c", Line}, Home, Dir);
    EXPECT_EQ(R.Exit, 0) << R.Output;
    EXPECT_EQ(R.Output.find("Exception"), std::string::npos) << R.Output;
  }
}

} // namespace

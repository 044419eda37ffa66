// The one-shot commands as a user types them: the console text, the exit
// code and what the configuration holds afterwards.
#include <sys/socket.h>
#include <sys/un.h>

#include <thread>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "Pipes.h"
#include "SchedulerContact.h"

namespace {

class OneShotActions : public ProgramOnFoldersTest {};

TEST_F(OneShotActions, EachCommandOnAConfiguration) {
  const std::string I = "/INI=" + Ini;
  struct TCase {
    std::vector<std::string> Args;
    int Exit;
    std::vector<std::string> Says;
    // Present in the configuration afterwards, and absent.
    std::vector<std::string> Kept, Gone;
  };
  const std::vector<TCase> Cases = {
      {{"/CLEARTOKEN=Tokens", I},
       ecSuccess,
       {"Erasing Config Section [Tokens]"},
       {"[Main]", "Keep=1"},
       {"[Tokens]", "Drive=secret"}},
      {{"/CLEARTOKEN=Absent", I}, ecSuccess, {"Erasing Config Section [Absent]"}, {"[Tokens]"}, {}},
      {{"/PATHS", "/MTX=m42", I},
       ecSuccess,
       {"\nTMP=/", "\nMUTEX=m42\n", "\nLOGS=" + Dir + "/logs"},
       {"[Tokens]"},
       {}},
      {{"/EXPORTRIGHTPATHS=" + Dir + "/paths", I},
       ecProgramFailed,
       {"Error: /EXPORTRIGHTPATHS has not been implemented in QuorvantaCL."},
       {"[Tokens]"},
       {}},
      // No scheduler runs in this program: the command says so and fails.
      {{"/STOP", I}, ecProgramFailed, {"Could Not Contact Scheduler"}, {"[Tokens]"}, {}},
      {{"/STOPTIMER", I}, ecProgramFailed, {"Could Not Contact Scheduler"}, {"[Tokens]"}, {}},
      // A changed profile is announced to a scheduler; none answers here.
      {{"ADD", "/NEWNAME=" + Unique("Added"), "/LEFT=" + Dir + "/", "/RIGHT=" + Dir + "/r/", I},
       ecSuccess,
       {"Added profile: ", "No scheduler answered"},
       {"opt_Added"},
       {}},
      // A parameter nobody knows: nothing is done.
      {{"/CLEARTOKEN=Tokens", "Bogus", I},
       ecBadSwitch,
       {"Parameter not recognized: Bogus"},
       {"[Tokens]"},
       {}},
      {{"/PATHS", "/STOP", I}, ecBadSwitch, {"/STOP"}, {}, {}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Args[0]);
    WriteFileText(Ini, "[Main]\r\nLogFolder=" + Dir + "/logs\r\nDatabasePath=" + Dir +
                           "/db\r\nKeep=1\r\n[Tokens]\r\nDrive=secret\r\n");
    const TAppRun Got = Run(C.Args);
    EXPECT_EQ(Got.Exit, C.Exit) << Got.Output;
    for (const auto& S : C.Says)
      EXPECT_NE(Got.Output.find(S), std::string::npos) << S << "\n" << Got.Output;
    const std::string Text = ReadFileText(Ini);
    for (const auto& K : C.Kept)
      EXPECT_NE(Text.find(K), std::string::npos) << K << "\n" << Text;
    for (const auto& G : C.Gone)
      EXPECT_EQ(Text.find(G), std::string::npos) << G << "\n" << Text;
  }
  EXPECT_NE(access((Dir + "/paths").c_str(), F_OK), 0);
}

// A scheduler's pipe of this test's own: the stop command arrives as one
// record of 3209 bytes behind its length, with the command in byte 0.
TEST(SchedulerContact, TheStopCommandReachesAServingProcess) {
  const std::string Name = "qvtest.stop." + std::to_string(getpid());
  const int Server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(Server, 0);
  // Where the program looks for the pipe: the test's pipe folder.
  const std::string Where = PipeAddressText(Name);
  ASSERT_FALSE(Where.empty());
  sockaddr_un A{};
  A.sun_family = AF_UNIX;
  socklen_t Len;
  if (Where[0] == '@') {
    std::memcpy(A.sun_path + 1, Name.data(), Name.size());
    Len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + Name.size());
  } else {
    std::memcpy(A.sun_path, Where.c_str(), Where.size() + 1);
    Len = socklen_t(offsetof(sockaddr_un, sun_path) + Where.size() + 1);
  }
  ASSERT_EQ(bind(Server, reinterpret_cast<sockaddr*>(&A), Len), 0);
  ASSERT_EQ(listen(Server, 1), 0);
  std::string Got;
  std::thread Reader([&] {
    const int C = accept(Server, nullptr, nullptr);
    if (C < 0) return;
    char Buf[4096];
    ssize_t n;
    while ((n = read(C, Buf, sizeof Buf)) > 0)
      Got.append(Buf, size_t(n));
    close(C);
  });
  UnicodeString Why;
  const int Fd = ConnectSchedulerPipe(Name, 1000, Why);
  ASSERT_GE(Fd, 0) << UTF8Encode(Why);
  EXPECT_TRUE(SendSchedulerCommand(Fd, msgEndTimerProcess, Why)) << UTF8Encode(Why);
  close(Fd);
  Reader.join();
  close(Server);
  ASSERT_EQ(Got.size(), 4 + SyncCommRecordSize);
  EXPECT_EQ(Got.substr(0, 4), std::string("\x89\x0c\0\0", 4));
  EXPECT_EQ(Got[4], char(msgEndTimerProcess));
  EXPECT_EQ(Got.find_first_not_of('\0', 5), std::string::npos);
  // Nobody serves a name of nobody's: no contact, and quickly.
  EXPECT_LT(ConnectSchedulerPipe(Name + ".none", 1000, Why), 0);
  EXPECT_FALSE(Why.empty());
}

} // namespace

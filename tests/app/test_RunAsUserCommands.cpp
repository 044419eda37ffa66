// A profile that runs as another user runs its commands before and after the
// run as that user too: its ids, its groups, its environment and a working
// folder it may enter; a command that cannot start as that user fails the
// run by name.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "AppTestSupport.h"
#include "ExitCodes.h"

namespace {

class RunAsUserCommands : public ProgramOnFoldersTest {
protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    ProgramOnFoldersTest::SetUp();
    MakeSides();
    ASSERT_EQ(chmod(Dir.c_str(), 0755), 0);
    for (const char* D : {"right", "out"}) {
      mkdir((Dir + "/" + D).c_str(), 0755);
      ASSERT_EQ(chown((Dir + "/" + D).c_str(), 65534, 65534), 0);
    }
    mkdir((Dir + "/rootonly").c_str(), 0700);
    for (const std::string& S : {Dir + "/ids.sh", Dir + "/rootonly/ids.sh"}) {
      ASSERT_TRUE(WriteFileText(S, "#!/bin/sh\n{ id -u; id -g; id -G; echo \"$HOME\"; echo "
                                   "\"$USER\"; echo \"$LOGNAME\"; echo \"$SHELL\"; pwd; } > "
                                   "\"$1\"\n"));
      ASSERT_EQ(chmod(S.c_str(), 0755), 0);
    }
  }
  void StoreAsNobody(const std::string& Name, const std::string& Before, const std::string& After) {
    StoreProfile(Name, "left", "right", [&](tSyncProfileBase& P) {
      P.DoRunAsUser = true;
      P.RunAsUser = u"nobody";
      P.ExecuteBefore = UTF8Decode(Before);
      P.ExecuteAfter = UTF8Decode(After);
    });
  }
  TAppRun RunApart(const std::string& Name) {
    TRunExtras Apart;
    Apart.SeparateErrors = true;
    return RunApp({"/INI=" + Ini, "/RUN=" + Name}, Home, Dir, std::string(), 120, Apart);
  }
  static bool CanEnterAsNobody(const char* Folder) {
    const pid_t Child = fork();
    if (Child == 0)
      _exit(setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0 &&
                    chdir(Folder) == 0
                ? 0
                : 1);
    int St = 0;
    return Child > 0 && waitpid(Child, &St, 0) == Child && WIFEXITED(St) && WEXITSTATUS(St) == 0;
  }
  // What ids.sh writes when run as nobody.
  static std::string NobodysLines() {
    const passwd* Pw = getpwnam("nobody");
    if (!Pw) return "no nobody";
    int N = 64;
    std::vector<gid_t> G(64);
    if (getgrouplist("nobody", Pw->pw_gid, G.data(), &N) < 0) return "too many groups";
    G.resize(size_t(N));
    std::sort(G.begin(), G.end());
    G.erase(std::unique(G.begin(), G.end()), G.end());
    std::string Groups;
    for (gid_t g : G)
      Groups += (Groups.empty() ? "" : " ") + std::to_string(g);
    const bool HomeThere = CanEnterAsNobody(Pw->pw_dir);
    return std::to_string(Pw->pw_uid) + "\n" + std::to_string(Pw->pw_gid) + "\n" + Groups + "\n" +
           Pw->pw_dir + "\nnobody\nnobody\n" + Pw->pw_shell + "\n" +
           (HomeThere ? Pw->pw_dir : "/") + "\n";
  }
  // The file ids.sh wrote, its groups line sorted.
  std::string Written(const std::string& File) {
    std::istringstream In(ReadFileText(Dir + "/out/" + File));
    std::string Line, R;
    for (int i = 0; std::getline(In, Line); ++i) {
      if (i == 2) {
        std::istringstream W(Line);
        std::vector<long> G;
        for (long g; W >> g;)
          G.push_back(g);
        std::sort(G.begin(), G.end());
        G.erase(std::unique(G.begin(), G.end()), G.end());
        Line.clear();
        for (long g : G)
          Line += (Line.empty() ? "" : " ") + std::to_string(g);
      }
      R += Line + "\n";
    }
    return R;
  }
};

TEST_F(RunAsUserCommands, BothCommandsRunAsTheProfilesUser) {
  const std::string Name = Unique("Commands As Nobody");
  StoreAsNobody(Name, Dir + "/ids.sh " + Dir + "/out/before",
                Dir + "/ids.sh " + Dir + "/out/after");
  const TAppRun R = RunApart(Name);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << R.Errors;
  struct stat St {};
  ASSERT_EQ(stat((Dir + "/right/a.txt").c_str(), &St), 0) << R.Output;
  EXPECT_EQ(St.st_uid, 65534u);
  for (const char* F : {"before", "after"})
    EXPECT_EQ(Written(F), NobodysLines()) << F;
}

TEST_F(RunAsUserCommands, ACommandTheUserCannotStartFailsTheRunByName) {
  const std::string Hidden = Dir + "/rootonly/ids.sh";
  const struct {
    const char* What;
    std::string Before, After;
  } Cases[] = {
      {"before", Hidden + " " + Dir + "/out/x", ""},
      {"after", "", Hidden + " " + Dir + "/out/x"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    unlink((Dir + "/out/x").c_str());
    const std::string Name = Unique(std::string("Hidden Command ") + C.What);
    StoreAsNobody(Name, C.Before, C.After);
    const TAppRun R = RunApart(Name);
    EXPECT_NE(R.Exit, ecSuccess) << R.Output << R.Errors;
    EXPECT_NE(R.Errors.find(Hidden), std::string::npos) << R.Errors;
    EXPECT_NE(R.Errors.find("nobody"), std::string::npos) << R.Errors;
    EXPECT_NE(access((Dir + "/out/x").c_str(), F_OK), 0);
  }
}

} // namespace

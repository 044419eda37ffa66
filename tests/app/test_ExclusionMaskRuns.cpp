// Exclusion masks given to a two-way job that has already run: a file it
// synchronised before is never copied again once a mask excludes it. A copy
// gone from one side takes the other with it where the database of file
// states remembers both, unless the exclusions ignore items totally.
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "TestLabels.h"

namespace {

class ExclusionMaskRuns : public ProgramOnFoldersTest {
protected:
  void Put(const std::string& Rel, const std::string& Bytes, time_t T) {
    const std::string P = Dir + "/" + Rel;
    WriteFileText(P, Bytes);
    const timespec Times[2] = {{T, 0}, {T, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, P.c_str(), Times, 0), 0) << P;
  }
  bool Exists(const std::string& Rel) { return std::filesystem::exists(Dir + "/" + Rel); }
};

QV_DATABASE_SUITE(ExclusionMaskRuns);

TEST_F(ExclusionMaskRuns, AMaskAddedLaterStopsCopiesAndIgnoringTotallyAlsoDeletions) {
  const time_t Old = time(nullptr) - 86400;
  struct Case {
    const char* Mode;
    std::vector<std::string> Second; // settings of the second run
    bool GoneStays, EditCopied;
  } Cases[] = {
      // Without a mask both changes reach the other side.
      {"RAVELMARK", {}, false, true},
      {"RAVELMARK", {"/Excl=*.tmp"}, false, false},
      {"RAVELMARK", {"/Excl=*.tmp", "/ExMskIgnTot=Yes"}, true, false},
      {"STANDARD", {"/Excl=*.tmp"}, true, false},
  };
  int N = 0;
  for (const Case& C : Cases) {
    const std::string Name = Unique("Excl " + std::to_string(++N));
    SCOPED_TRACE(Name + " " + C.Mode + (C.Second.empty() ? "" : " " + C.Second.back()));
    const std::string L = "l" + std::to_string(N), R = "r" + std::to_string(N);
    for (const std::string& D : {L, R, std::string("logs"), std::string("db")})
      std::filesystem::create_directories(Dir + "/" + D);
    // The left side never ends empty: that alone would stop the run.
    Put(L + "/a.txt", "a", Old);
    Put(L + "/gone.tmp", "g", Old);
    Put(R + "/gone.tmp", "g", Old);
    Put(L + "/edit.tmp", "e", Old);
    const TAppRun Made = Run({"ADD", "/NEWNAME=" + Name, std::string("/MODE=") + C.Mode,
                              "/LEFT=" + Dir + "/" + L + "/", "/RIGHT=" + Dir + "/" + R + "/",
                              "L2R", "R2L", "UADel", "/UADelPerc=100", "UAReplNwr", "RecycleDel=No",
                              "/DeletedFileAction=scaDeletePermanently", "/INI=" + Ini});
    ASSERT_EQ(Made.Exit, 0) << Made.Output;
    const TAppRun First = Run({"/INI=" + Ini, "/RUN=" + Name});
    ASSERT_EQ(First.Exit, ecSuccess) << First.Output;
    ASSERT_EQ(ReadFileText(Dir + "/" + R + "/edit.tmp"), "e");

    std::filesystem::remove(Dir + "/" + L + "/gone.tmp");
    Put(R + "/edit.tmp", "edited", Old + 3600);
    std::vector<std::string> Args{"/INI=" + Ini, "/RUN=" + Name};
    Args.insert(Args.end(), C.Second.begin(), C.Second.end());
    const TAppRun Second = Run(Args);
    EXPECT_EQ(Second.Exit, ecSuccess) << Second.Output;
    EXPECT_EQ(Exists(R + "/gone.tmp"), C.GoneStays) << Second.Output;
    EXPECT_EQ(ReadFileText(Dir + "/" + L + "/edit.tmp"), C.EditCopied ? "edited" : "e")
        << Second.Output;
    EXPECT_EQ(ReadFileText(Dir + "/" + R + "/edit.tmp"), "edited");
  }
}

} // namespace

// A folder renamed on one side of a two-way profile: the run that carries
// the rename over takes seconds, not the minute of waiting passes that a
// move of each file onto itself used to cost, and logs no failed move.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "TestLabels.h"

namespace {

namespace fs = std::filesystem;

class FolderRenameRuns : public ProgramOnFoldersTest {
protected:
  // Every log the runs wrote, in one text.
  std::string Logs() const {
    std::string All;
    std::error_code Ec;
    for (const auto& F : fs::directory_iterator(Dir + "/logs", Ec))
      All += ReadFileText(F.path().string());
    return All;
  }
};

QV_DATABASE_SUITE(FolderRenameRuns);

TEST_F(FolderRenameRuns, TheRenameTakesSecondsAndNoFileIsMovedOntoItself) {
  struct {
    const char* Side;
    const char* MovedFileAction;
  } Cases[] = {
      {"left", "mvaSmartAdjust"}, {"right", "mvaSmartAdjust"}, {"right", "mvaAdjustOnRight"}};
  for (const auto& K : Cases) {
    SCOPED_TRACE(std::string(K.Side) + " " + K.MovedFileAction);
    fs::remove_all(Dir + "/left");
    fs::remove_all(Dir + "/right");
    fs::remove_all(Dir + "/logs");
    for (const char* D : {"left", "left/docs", "left/docs/sub", "right", "logs"})
      mkdir((Dir + "/" + D).c_str(), 0755);
    for (const char* F : {"a.txt", "b.txt", "c.txt", "sub/e.txt"})
      ASSERT_TRUE(WriteFileText(Dir + "/left/docs/" + F, std::string("bytes of ") + F));
    const std::string Name =
        Unique(std::string("Folder Rename ") + K.Side + " " + K.MovedFileAction);
    const TAppRun Add =
        Run({"ADD", "/NEWNAME=" + Name, "/LEFT=" + Dir + "/left/", "/RIGHT=" + Dir + "/right/",
             "/INI=" + Ini, "/MODE=RAVELMARK", "L2R", "R2L", "/DateConflictAction=dcaTakeNewest",
             std::string("/MovedFileAction=") + K.MovedFileAction});
    ASSERT_EQ(Add.Exit, 0) << Add.Output;
    const TAppRun First = Run({"/INI=" + Ini, "/RUN=" + Name});
    ASSERT_EQ(First.Exit, ecSuccess) << First.Output;
    ASSERT_TRUE(fs::exists(Dir + "/right/docs/sub/e.txt")) << First.Output;

    const std::string Side = Dir + "/" + K.Side;
    fs::rename(Side + "/docs", Side + "/papers");
    const auto Start = std::chrono::steady_clock::now();
    const TAppRun Second = Run({"/INI=" + Ini, "/RUN=" + Name});
    const auto Took = std::chrono::steady_clock::now() - Start;
    EXPECT_EQ(Second.Exit, ecSuccess) << Second.Output;
    // Generous for a busy machine; a retried move waits a minute.
    EXPECT_LT(Took, std::chrono::seconds(20)) << Second.Output;
    EXPECT_EQ(Second.Output.find("Fehler"), std::string::npos) << Second.Output;
    EXPECT_EQ(Logs().find("Fehler 183"), std::string::npos) << Logs();
    // Where the folder now is on both sides: the rename stays, unless the
    // profile carries moves out on the right, where it is undone.
    const bool Undone = std::string(K.MovedFileAction) == "mvaAdjustOnRight";
    const std::string Now = Undone ? "docs" : "papers", Gone = Undone ? "papers" : "docs";
    for (const char* S : {"left", "right"}) {
      for (const char* F : {"a.txt", "b.txt", "c.txt", "sub/e.txt"})
        EXPECT_EQ(ReadFileText(Dir + "/" + S + "/" + Now + "/" + F), std::string("bytes of ") + F)
            << S << " " << F;
      EXPECT_FALSE(fs::exists(Dir + "/" + S + "/" + Gone)) << S;
    }
    const TAppRun Third = Run({"/INI=" + Ini, "/RUN=" + Name});
    EXPECT_EQ(Third.Exit, ecSuccess) << Third.Output;
    EXPECT_NE(Third.Output.find("Es gab nichts zu tun."), std::string::npos) << Third.Output;
  }
}

} // namespace

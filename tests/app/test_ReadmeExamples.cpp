// The README's examples of a two-way sync, a conflict and the restores, each
// line run by the shell as a user types it, with the program built here:
// every command ends as its comment says and the files end as the text
// says.
#include <sys/stat.h>

#include <filesystem>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "TestLabels.h"

namespace {

class ReadmeExamples : public ::testing::Test {
protected:
  void SetUp() override {
    std::filesystem::create_directories(Home);
    // The logs and databases of the examples' configuration stay here.
    ASSERT_TRUE(WriteFileText(Ini, "[Main]\r\nLogFolder=" + Dir + "/logs\r\nDatabasePath=" + Dir +
                                       "/db\r\n"));
    ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
  }
  // Runs the block after Intro, each command in the shell in Dir with the
  // test's home; standard error apart.
  void RunBlock(const std::string& Intro) {
    const std::vector<TReadmeCommand> Block = ReadmeBlock(Intro);
    ASSERT_FALSE(Block.empty()) << "no example after \"" << Intro << "\" in the manual";
    TRunExtras Apart;
    Apart.SeparateErrors = true;
    for (const TReadmeCommand& C : Block) {
      std::string L = C.Line;
      const std::string Prog = ProgramUnderTestPath();
      for (size_t P = 0; (P = L.find("build/QuorvantaCL", P)) != std::string::npos;
           P += Prog.size())
        L.replace(P, 17, Prog);
      const TAppRun R = RunProgram("/bin/sh", {"-c", L}, Home, Dir, std::string(), 60, Apart);
      EXPECT_EQ(R.Exit, C.Exit) << C.Line << "\n" << R.Output << R.Errors;
      EXPECT_EQ((R.Output + R.Errors).find("Exception"), std::string::npos) << R.Output;
      Out += R.Output;
      Errors += R.Errors;
    }
  }
  std::string At(const std::string& Rel) const { return ReadFileText(Home + "/" + Rel); }
  bool Exists(const std::string& Rel) const { return std::filesystem::exists(Home + "/" + Rel); }

  TempDir Tmp{"qvreadme"};
  const std::string Dir = Tmp.path(), Home = Dir + "/home", Ini = Dir + "/q.ini";
  std::string Out, Errors;
};

QV_DATABASE_SUITE(ReadmeExamples);

TEST_F(ReadmeExamples, TwoWaySyncItsConflictAndTheTrash) {
  RunBlock("A two-way profile (\"/MODE=RAVELMARK\"");
  EXPECT_NE(Out.find("2 files copied"), std::string::npos) << Out;
  EXPECT_EQ(At("Work/plan.txt"), "first draft\n");
  EXPECT_EQ(At("Laptop/Work/plan.txt"), "first draft\n");
  EXPECT_FALSE(Exists("Work/notes.txt"));
  EXPECT_FALSE(Exists("Laptop/Work/notes.txt"));

  Out.clear(), Errors.clear();
  RunBlock("The two-way profile of \"A first two-way sync\"");
  // The conflict is a warning, the summary is not.
  EXPECT_NE(Errors.find("Conflict: plan.txt"), std::string::npos) << Errors;
  EXPECT_EQ(Out.find("Conflict: plan.txt"), std::string::npos) << Out;
  EXPECT_EQ(At("Work/plan.txt"), "right edit\n");
  EXPECT_EQ(At("Laptop/Work/plan.txt"), "right edit\n");

  RunBlock("The file the two-way example\ndeleted comes back so:");
  EXPECT_EQ(At("Work/notes.txt"), "shopping list\n");
  EXPECT_FALSE(Exists(".local/share/Trash/info/notes.txt.trashinfo"));
}

TEST_F(ReadmeExamples, AnOlderVersionAndAZipBackupComeBack) {
  RunBlock("Older versions: a profile with \"KeepMultipleVersions\"");
  EXPECT_EQ(At("Documents/letter.txt"), "first text\n");
  EXPECT_EQ(At("Backup/versions/letter.txt"), "first text\n");
  EXPECT_EQ(At("Backup/versions/letter.$1$.txt"), "second, longer text\n");

  RunBlock("A zip backup (\"ZipFilesIndividually\"");
  EXPECT_TRUE(Exists("Backup/zipped/letter.txt.s11.zip")) << Out;
  EXPECT_EQ(At("Restored/letter.txt"), "first text\n") << Out << Errors;
}

} // namespace

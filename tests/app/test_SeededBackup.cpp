// The first run of a backup whose destination was seeded with "cp -r": the
// copies are newer than their sources but hold the same bytes, which is no
// replacement for UAReplNwr to guard; a destination edited since is.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "TestLabels.h"

namespace {

QV_DATABASE_SUITE(SeededBackup);

class SeededBackup : public ProgramOnFoldersTest {};

TEST_F(SeededBackup, CopiesWithTheSourcesBytesAreNoNewerFilesToRefuse) {
  for (const char* D : {"docs", "logs", "db"})
    mkdir((Dir + "/" + D).c_str(), 0755);
  for (int I = 1; I <= 12; ++I)
    WriteFileText(Dir + "/docs/f" + std::to_string(I) + ".txt", "file " + std::to_string(I));
  // Sources of two days ago; "cp -r" gives the copies the time of now.
  ASSERT_EQ(Sh("touch -d '2 days ago' docs/* && cp -r docs backup"), 0);
  const std::string Name = Unique("Seeded");
  const TAppRun Made =
      Run({"ADD", "/NEWNAME=" + Name, "/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/docs/",
           "/RIGHT=" + Dir + "/backup/", "UADel", "/UADelPerc=20", "/INI=" + Ini});
  ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;

  const TAppRun First = Run({"/INI=" + Ini, "/RUN=" + Name});
  EXPECT_EQ(First.Exit, ecSuccess) << First.Output;
  EXPECT_EQ(First.Output.find("Erlaubnis fehlt im Profil"), std::string::npos) << First.Output;
  EXPECT_NE(First.Output.find("]: Summary: 12 files copied, 0 deleted"), std::string::npos)
      << First.Output;
  const TAppRun Second = Run({"/INI=" + Ini, "/RUN=" + Name});
  EXPECT_NE(Second.Output.find("]: Summary: 0 files copied, 0 deleted"), std::string::npos)
      << Second.Output;

  // An edit made in the backup since is newer and differs: refused.
  ASSERT_EQ(Sh("touch -d '1 day ago' docs/f3.txt && echo edited > backup/f3.txt"), 0);
  const TAppRun Edited = Run({"/INI=" + Ini, "/RUN=" + Name});
  EXPECT_EQ(Edited.Exit, ecRunFailed) << Edited.Output;
  EXPECT_NE(Edited.Output.find("setting UAReplNwr allows it"), std::string::npos) << Edited.Output;
  EXPECT_EQ(ReadFileText(Dir + "/backup/f3.txt"), "edited\n");
}

} // namespace

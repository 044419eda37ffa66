// As root the program takes its configuration only from a file and folder
// that root owns and nobody else can change: a user's file found through
// HOME would otherwise decide what root's runs copy and delete.
#include <sys/stat.h>

#include "AppTestSupport.h"
#include "ExitCodes.h"

namespace {

struct TOwnerCase {
  const char* What;
  uid_t FolderUid;
  mode_t FolderMode;
  uid_t FileUid;
  mode_t FileMode;
  const char* Named; // "folder", "file" or nullptr: accepted
};

class ConfigOwnership : public ProgramOnFoldersTest {
protected:
  // HOME's configuration folder and file, with the owners and modes of C.
  void Make(const TOwnerCase& C) {
    mkdir((Home + "/.config").c_str(), 0755);
    mkdir(Folder.c_str(), 0700);
    WriteFileText(File, "[Main]\r\nLogFolder=" + Dir + "/logs\r\n");
    ASSERT_EQ(chown(Folder.c_str(), C.FolderUid, C.FolderUid), 0);
    ASSERT_EQ(chmod(Folder.c_str(), C.FolderMode), 0);
    ASSERT_EQ(chown(File.c_str(), C.FileUid, C.FileUid), 0);
    ASSERT_EQ(chmod(File.c_str(), C.FileMode), 0);
  }
  const std::string Folder = Home + "/.config/quorvanta";
  const std::string File = Folder + "/Quorvanta.ini";
};

TEST_F(ConfigOwnership, RootRefusesAConfigurationOthersCanChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // HOME itself is another user's, open to everybody.
  ASSERT_EQ(chmod(Home.c_str(), 0777), 0);
  ASSERT_EQ(chown(Home.c_str(), 65534, 65534), 0);
  const TOwnerCase cases[] = {
      {"another user's world-writable file and folder", 65534, 0777, 65534, 0666, "folder"},
      {"another user's file in another user's folder", 65534, 0755, 65534, 0644, "folder"},
      {"another user's file in root's folder", 0, 0755, 65534, 0644, "file"},
      {"root's file that others may write", 0, 0755, 0, 0666, "file"},
      {"root's file that the group may write", 0, 0755, 0, 0664, "file"},
      {"root's file in a folder others may write", 0, 0777, 0, 0644, "folder"},
      {"root's file in root's folder", 0, 0755, 0, 0644, nullptr},
  };
  for (const auto& C : cases) {
    Make(C);
    for (const std::vector<std::string>& Args :
         {std::vector<std::string>{}, std::vector<std::string>{"/INI=" + File}}) {
      // Without a profile the program is the scheduler: q + Enter ends it.
      const TAppRun Got = Run(Args, "q\n");
      const std::string Where = std::string(C.What) + (Args.empty() ? "" : ", with /INI=");
      if (!C.Named) {
        EXPECT_EQ(Got.Exit, ecSuccess) << Where << "\n" << Got.Output;
        EXPECT_NE(Got.Output.find("Configuration File: " + File + "\n"), std::string::npos)
            << Where << "\n"
            << Got.Output;
        continue;
      }
      const std::string Named = std::string(C.Named) == "folder"
                                    ? Folder + ": the folder of the configuration"
                                    : File + ": the configuration file";
      EXPECT_EQ(Got.Exit, ecConfigurationUnreadable) << Where << "\n" << Got.Output;
      EXPECT_NE(Got.Output.find(Named + " is not root's or others may change it"),
                std::string::npos)
          << Where << "\n"
          << Got.Output;
      EXPECT_EQ(Got.Output.find("Configuration File:"), std::string::npos) << Where;
    }
  }
}

} // namespace

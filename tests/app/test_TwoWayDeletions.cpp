// Deletions in two-way profiles: the README's example as a user types it
// carries a deletion over to the other side, and the profile verbs refuse
// the deletion settings that every run would refuse.
#include <sys/stat.h>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "TestLabels.h"

namespace {

bool Exists(const std::string& Path) {
  struct stat St;
  return ::lstat(Path.c_str(), &St) == 0;
}

class TwoWayDeletionsTest : public ProgramOnFoldersTest {
protected:
  void SetUp() override {
    ProgramOnFoldersTest::SetUp();
    for (const std::string& D : {Left, Dir + "/mnt", Dir + "/mnt/laptop", Right, Dir + "/deleted"})
      mkdir(D.c_str(), 0700);
    // Enough files that one deletion per side stays within the share an
    // unattended run may delete without "UADel".
    for (int i = 1; i <= 12; ++i)
      WriteFileText(Left + "/" + FileName(i), "file " + std::to_string(i) + "\n");
  }
  static std::string FileName(int i) { return "f" + std::to_string(100 + i) + ".txt"; }
  // The README's two-way ADD command, its lines joined, with the user's
  // home and the laptop's mount below Dir and a profile name of this test.
  std::vector<std::string> ReadmeTwoWayAdd() const {
    std::vector<std::string> Args;
    for (std::string W : ReadmeCommandWords("build/QuorvantaCL ADD /NEWNAME=Laptop ")) {
      if (W == "/NEWNAME=Laptop") W = "/NEWNAME=" + Name;
      for (const auto& [From, To] :
           {std::pair<std::string, std::string>{"$HOME/", Home + "/"}, {"/mnt/", Dir + "/mnt/"}})
        if (const size_t P = W.find(From); P != std::string::npos) W.replace(P, From.size(), To);
      Args.push_back(W);
    }
    return Args;
  }
  TAppRun RunProfile() { return Run({"/RUN=" + Name, "/INI=q.ini"}); }
  const std::string Name = Unique("Laptop");
  const std::string Left = Home + "/Work", Right = Dir + "/mnt/laptop/Work";
};

QV_DATABASE_SUITE(TwoWayDeletionsTest);

TEST_F(TwoWayDeletionsTest, TheReadmeExampleCarriesDeletionsOverIntoTheTrash) {
  const std::vector<std::string> Add = ReadmeTwoWayAdd();
  ASSERT_FALSE(Add.empty()) << "no two-way ADD in the manual of " << SourceFolder();
  ASSERT_EQ(Add.back(), "/INI=q.ini");
  TAppRun R = Run(Add);
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
  R = RunProfile();
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
  for (int i = 1; i <= 12; ++i)
    ASSERT_EQ(ReadFileText(Right + "/" + FileName(i)), "file " + std::to_string(i) + "\n");

  // One file deleted on each side.
  ASSERT_EQ(::unlink((Left + "/" + FileName(3)).c_str()), 0);
  ASSERT_EQ(::unlink((Right + "/" + FileName(7)).c_str()), 0);
  R = RunProfile();
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output;
  EXPECT_EQ(R.Output.find("Es gab nichts zu tun"), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("Summary: 0 files copied, 2 deleted"), std::string::npos) << R.Output;
  for (int i = 1; i <= 12; ++i) {
    SCOPED_TRACE(FileName(i));
    const bool Gone = i == 3 || i == 7;
    EXPECT_EQ(Exists(Left + "/" + FileName(i)), !Gone);
    EXPECT_EQ(Exists(Right + "/" + FileName(i)), !Gone);
  }
  const std::string Trash = Home + "/.local/share/Trash/files/";
  EXPECT_EQ(ReadFileText(Trash + FileName(3)), "file 3\n");
  EXPECT_EQ(ReadFileText(Trash + FileName(7)), "file 7\n");

  // Nothing comes back in the next run.
  R = RunProfile();
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output;
  EXPECT_FALSE(Exists(Left + "/" + FileName(7)));
  EXPECT_FALSE(Exists(Right + "/" + FileName(3)));
}

// A two-way profile made without a direction copies nothing: its run is
// refused and stores no state of the sides, so the run after the user has
// named both directions joins them and deletes nothing.
TEST_F(TwoWayDeletionsTest, ARunWithoutADirectionIsRefusedAndRemembersNothing) {
  WriteFileText(Right + "/only right.txt", "right\n");
  const std::string L = "/LEFT=" + Left + "/", R = "/RIGHT=" + Right + "/", IniArg = "/INI=q.ini";
  ASSERT_EQ(Run({"ADD", "/NEWNAME=" + Name, "/MODE=RAVELMARK", L, R, "UADel",
                 "/DeletedFileAction=scaDeletePermanently", IniArg})
                .Exit,
            ecSuccess);
  const TAppRun None = RunProfile();
  EXPECT_NE(None.Exit, ecSuccess) << None.Output;
  EXPECT_NE(None.Output.find("Das Profil hat keine Kopierrichtung"), std::string::npos)
      << None.Output;
  EXPECT_FALSE(Exists(Right + "/" + FileName(1)));
  EXPECT_FALSE(Exists(Left + "/only right.txt"));

  ASSERT_EQ(Run({"CHANGE", Name, "L2R", "R2L", IniArg}).Exit, ecSuccess);
  const TAppRun Both = RunProfile();
  EXPECT_EQ(Both.Exit, ecSuccess) << Both.Output;
  for (int i = 1; i <= 12; ++i) {
    SCOPED_TRACE(FileName(i));
    EXPECT_TRUE(Exists(Left + "/" + FileName(i)));
    EXPECT_TRUE(Exists(Right + "/" + FileName(i)));
  }
  EXPECT_EQ(ReadFileText(Left + "/only right.txt"), "right\n") << Both.Output;
  EXPECT_TRUE(Exists(Right + "/only right.txt"));
}

// Each refused combination: exit 2, the setting and what it needs on the
// console, the configuration as it was. Those the run accepts are saved,
// and a deletion then goes where the profile says.
TEST_F(TwoWayDeletionsTest, VerbsRefuseDeletionSettingsThatEveryRunRefuses) {
  const std::string L = "/LEFT=" + Left + "/", R = "/RIGHT=" + Right + "/", IniArg = "/INI=q.ini";
  const std::string Other = Unique("Other"), Folder = Dir + "/deleted/";
  ASSERT_EQ(Run({"ADD", "/NEWNAME=" + Name, "/MODE=RAVELMARK", L, R, "L2R", "R2L",
                 "/DeletedFileAction=scaDeletePermanently", "UADel", IniArg})
                .Exit,
            ecSuccess);
  const std::string NeedsFolderSetting =
      "Parameter DeletedFileAction=scaDelete: needs MoveDeletedFilesIntoFolder=Yes and a folder "
      "for deleted files in DeletedFilesFolderL; nothing saved.";
  const std::string NeedsFolder = "Parameter DeletedFileAction=scaDelete: needs a folder for "
                                  "deleted files in DeletedFilesFolderL; nothing saved.";
  const std::string NeedsOneWay = "Parameter FlatRightSide=Yes: needs RightToLeft=No";
  const std::vector<std::string> NewTwoWay = {
      "ADD", "/NEWNAME=" + Other, "/MODE=RAVELMARK", L, R, "L2R", "R2L"};
  auto With = [&](std::vector<std::string> Args, const std::vector<std::string>& More) {
    Args.insert(Args.end(), More.begin(), More.end());
    Args.push_back(IniArg);
    return Args;
  };
  struct Case {
    std::vector<std::string> Args;
    int Exit;
    std::string Says;
  };
  const std::vector<Case> Cases = {
      {With(NewTwoWay, {"/DeletedFileAction=scaDelete"}), ecBadSwitch, NeedsFolderSetting},
      {With(NewTwoWay, {"/DeletedFileAction=scaDelete", "DelToFol"}), ecBadSwitch, NeedsFolder},
      {With(NewTwoWay, {"/DeletedFileAction=scaDelete", "DelToFol", "RightDelToFol=" + Folder}),
       ecBadSwitch, NeedsFolder},
      {With({"ADD", "/NEWNAME=" + Other, "/MODE=STANDARD", L, R, "R2L"}, {"FlatRightSide"}),
       ecBadSwitch, NeedsOneWay},
      {With({"CHANGE", Name}, {"/DeletedFileAction=scaDelete"}), ecBadSwitch, NeedsFolderSetting},
      {With({"CHANGE", Name}, {"FlatRightSide"}), ecBadSwitch, NeedsOneWay},
      // Accepted: a folder for deleted files, and scaDelete outside two-way.
      {With({"CHANGE", Name},
            {"/DeletedFileAction=scaDelete", "DelToFol", "LeftDelToFol=" + Folder}),
       ecSuccess, "Saved profile: " + Name},
      {With({"ADD", "/NEWNAME=" + Other, "/MODE=STANDARD", L, R, "L2R"},
            {"/DeletedFileAction=scaDelete"}),
       ecSuccess, "Added profile: " + Other},
      // Taking the folder away again is refused.
      {With({"CHANGE", Name}, {"DelToFol=No"}), ecBadSwitch, NeedsFolderSetting},
      {With({"CHANGE", Name}, {"LeftDelToFol="}), ecBadSwitch, NeedsFolder},
  };
  for (const Case& C : Cases) {
    std::string Line;
    for (const auto& A : C.Args)
      Line += A + " ";
    SCOPED_TRACE(Line);
    const std::string Before = ReadFileText(Ini);
    const TAppRun Res = Run(C.Args);
    EXPECT_EQ(Res.Exit, C.Exit) << Res.Output;
    EXPECT_NE(Res.Output.find(C.Says), std::string::npos) << C.Says << "\n" << Res.Output;
    if (C.Exit != ecSuccess) {
      EXPECT_EQ(ReadFileText(Ini), Before);
    }
  }

  // The stored profile moves the other side's copy into the folder.
  ASSERT_EQ(RunProfile().Exit, ecSuccess);
  ASSERT_EQ(::unlink((Left + "/" + FileName(5)).c_str()), 0);
  const TAppRun Res = RunProfile();
  EXPECT_EQ(Res.Exit, ecSuccess) << Res.Output;
  EXPECT_FALSE(Exists(Right + "/" + FileName(5))) << Res.Output;
  EXPECT_EQ(ReadFileText(Folder + FileName(5)), "file 5\n");
}

} // namespace

// A profile that verifies its result: the program ends with exit code 5
// when the verification finds the sides apart after a run that went well,
// and with 0 when they agree.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "ExitCodes.h"

namespace {

class VerifiedRuns : public ProgramOnFoldersTest {
protected:
  void SetUp() override {
    ProgramOnFoldersTest::SetUp();
    MakeSides();
    // Changes the copy once it is made, as another program might.
    WriteFileText(Script, "#!/bin/sh\nprintf changed > '" + Dir +
                              "/right/a.txt'\ntouch -t 200001010000 '" + Dir + "/right/a.txt'\n");
    chmod(Script.c_str(), 0755);
  }
  const std::string Script = Dir + "/change.sh";
};

TEST_F(VerifiedRuns, TheExitCodeTellsWhetherTheSidesAgree) {
  const std::string Agree = Unique("Verified Agree"), Apart = Unique("Verified Apart");
  StoreProfile(Agree, "left", "right", [](tSyncProfileBase& P) { P.VerifyResults = true; });
  const std::string S = Script;
  StoreProfile(Apart, "left", "right", [&S](tSyncProfileBase& P) {
    P.VerifyResults = true;
    P.ExecuteAfter = UTF8Decode(S);
  });
  const TAppRun Good = Run({"/INI=" + Ini, "/RUN=" + Agree});
  EXPECT_EQ(Good.Exit, ecSuccess) << Good.Output;
  const TAppRun Bad = Run({"/INI=" + Ini, "/RUN=" + Apart});
  EXPECT_EQ(Bad.Exit, ecRunHadErrors) << Bad.Output;
  EXPECT_NE(Bad.Output.find("Result: FEHLER Unterschiedliche Dateien: 1"), std::string::npos)
      << Bad.Output;
}

// A mirror with masks: what a mask passes over is named with its reason and
// counted as skipped, and only a real difference fails the verification.
TEST_F(VerifiedRuns, WhatAMaskPassesOverIsSkippedNotApart) {
  struct {
    const char* Case;
    void (*Set)(tSyncProfileBase&);
    std::vector<std::string> LeftFiles, RightFiles;
    bool ChangeCopy;
    std::vector<std::string> Listed; // the lines of the one-side lists
    const char* Skipped;             // the skip line of files or folders
    int Exit;
  } const Cases[] = {
      {"exclude",
       [](tSyncProfileBase& P) { P.StoredExcludeFileMasks = u"*.tmp"; },
       {"a.txt", "b.tmp"},
       {},
       false,
       {"Dateien, die nur links existieren (1)\n\\b.tmp (filtered by mask)\n"},
       "-       1 überspr. |  -       0 übersprungen\n=       1 gesynced",
       ecSuccess},
      // A mirror that does not delete keeps the right's own file.
      {"exclude right",
       [](tSyncProfileBase& P) {
         P.StoredExcludeFileMasks = u"*.tmp";
         P.ExactMirrorDeletes = false;
       },
       {"a.txt"},
       {"own.tmp"},
       false,
       {"Dateien, die nur rechts existieren (1)\n\\own.tmp (filtered by mask)\n"},
       "-       0 überspr. |  -       1 übersprungen\n=       1 gesynced",
       ecSuccess},
      {"include",
       [](tSyncProfileBase& P) { P.StoredFileMasks = u"*.txt"; },
       {"a.txt", "b.tmp"},
       {},
       false,
       {"Dateien, die nur links existieren (1)\n\\b.tmp (filtered by mask)\n"},
       "-       1 überspr. |  -       0 übersprungen\n=       1 gesynced",
       ecSuccess},
      {"excluded folder",
       [](tSyncProfileBase& P) { P.StoredExcludeFileMasks = u"cache"; },
       {"a.txt", "cache/x.txt"},
       {},
       false,
       {"Ordner, die nur links existieren (1)\n\\cache (filtered by mask)\n"},
       "        1 Ordner   |          0 Ordner\n-       1 überspr. |  -       0 übersprungen",
       ecSuccess},
      {"folder mask",
       [](tSyncProfileBase& P) {
         P.UseFolderMasks = true;
         P.StoredFolderMasks = u"keep";
       },
       {"keep/k.txt", "cache/x.txt"},
       {},
       false,
       {"Ordner, die nur links existieren (1)\n\\cache (filtered by mask)\n"},
       "        2 Ordner   |          1 Ordner\n-       1 überspr. |  -       0 übersprungen",
       ecSuccess},
      // The whole tree is walked for matching folders: "cache" carries
      // one to the right, "other" has none and is passed over.
      {"folder mask, whole tree",
       [](tSyncProfileBase& P) {
         P.UseFolderMasks = P.ScanWholeTreeForFolderMasks = true;
         P.StoredFolderMasks = u"keep";
       },
       {"keep/k.txt", "cache/keep/y.txt", "other/o.txt"},
       {},
       false,
       {"Ordner, die nur links existieren (1)\n\\other (filtered by mask)\n",
        "Dateien, die nur links existieren (1)\n\\other\\o.txt (filtered by mask)\n"},
       "        4 Ordner   |          3 Ordner\n-       1 überspr. |  -       0 übersprungen",
       ecSuccess},
      // The copy of a.txt changed after the run: that difference still
      // counts beside the excluded file.
      {"exclude and differ",
       [](tSyncProfileBase& P) { P.StoredExcludeFileMasks = u"*.tmp"; },
       {"a.txt", "b.tmp"},
       {},
       true,
       {"Dateien, die nur links existieren (1)\n\\b.tmp (filtered by mask)\n", "DIFFERING FILES\n"},
       "-       1 überspr. |  -       0 übersprungen\n=       1 gesynced",
       ecRunHadErrors},
  };
  int Number = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Case);
    const std::string Folder = "case" + std::to_string(++Number), Root = Dir + "/" + Folder,
                      Name = Unique(std::string("Masked ") + C.Case);
    for (const char* D : {"/left", "/right"})
      std::filesystem::create_directories(Root + D);
    for (const auto& [Side, Files] :
         {std::pair{"/left/", &C.LeftFiles}, {"/right/", &C.RightFiles}})
      for (const std::string& F : *Files) {
        std::filesystem::create_directories(std::filesystem::path(Root + Side + F).parent_path());
        WriteFileText(Root + Side + F, F);
      }
    const std::string Change = Root + "/change.sh";
    WriteFileText(Change, "#!/bin/sh\nprintf changed > '" + Root +
                              "/right/a.txt'\ntouch -t 200001010000 '" + Root + "/right/a.txt'\n");
    chmod(Change.c_str(), 0755);
    StoreProfile(Name, Folder + "/left", Folder + "/right", [&](tSyncProfileBase& P) {
      P.ExactMirrorDeletes = P.ExactMirrorOverwritesNewerFiles = P.Subfolders = true;
      P.VerifyResults = true;
      if (C.ChangeCopy) P.ExecuteAfter = UTF8Decode(Change);
      C.Set(P);
    });
    const TAppRun Got = Run({"/INI=" + Ini, "/RUN=" + Name});
    EXPECT_EQ(Got.Exit, C.Exit) << Got.Output;
    std::string Log;
    for (const auto& E : std::filesystem::directory_iterator(Dir + "/logs"))
      if (E.path().filename().string().find(Name) != std::string::npos)
        Log += ReadFileText(E.path().string());
    const size_t At = Log.find("Verifikations-Ergebnisse");
    ASSERT_NE(At, std::string::npos) << Log;
    const std::string Report = Log.substr(At);
    for (const std::string& L : C.Listed)
      EXPECT_NE(Report.find(L), std::string::npos) << L << "\n" << Report;
    EXPECT_NE(Report.find(C.Skipped), std::string::npos) << C.Skipped << "\n" << Report;
    EXPECT_EQ(Report.find("DIFFERING FILES") != std::string::npos, C.ChangeCopy) << Report;
    // The excluded files stay where they were.
    for (const char* F : {"b.tmp", "cache/x.txt", "other"})
      EXPECT_FALSE(std::filesystem::exists(Root + "/right/" + F)) << F;
  }
}

} // namespace

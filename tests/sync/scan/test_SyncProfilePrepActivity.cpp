// The activity report, the encryption of plain names already on the
// destination, and the snapshot requests of a run on Linux.
#include <gtest/gtest.h>

#include <filesystem>

#include "QVFilenameTools.h"
#include "SyncProfilePrepClass.h"
#include "TestSupport.h"
#include "../../Units/UnitsTestSupport.h"

namespace {

std::string ReportText(tSyncProfilePrep& P) {
  std::unique_ptr<TStringList> R(P.ThreadReport());
  std::string S;
  for (int32_t i = 0; i < R->Count(); ++i)
    S += UTF8Encode(R->Strings(i)) + "\n";
  return S;
}

size_t Count(const std::string& S, const std::string& Sub) {
  size_t N = 0;
  for (size_t p = S.find(Sub); p != std::string::npos; p = S.find(Sub, p + 1))
    ++N;
  return N;
}

class TNoRenameTraverser : public tQVWindowsFolderTraverse {
public:
  uint32_t CanRename() override { return 0; }
};

} // namespace

TEST(PrepActivity, TheReportShowsNamesAsTextOnTheirOwnLines) {
  tSyncProfilePrep P;
  P.Name = u"<script>alert(1)</script>\r\nExit Code   : 0";
  P.StartedAt = Now() - 1.0 / 24;
  P.RunPhase = rpBuildingFileList;
  P.ProfileMainThreadId = uint64_t(GetCurrentThreadId());
  P.LeftFileCountToCopy = 3;
  P.LeftFileBytes = 0;
  P.RightFileCountToCopy = 2;
  P.RightFileBytes = 2048;
  const std::string R = ReportText(P);
  EXPECT_NE(R.find("Activity Report for Profile \"<script>alert(1)</script>  Exit Code   : 0\"\n"),
            std::string::npos)
      << R;
  EXPECT_EQ(R.find("\nExit Code   : 0\"\n"), std::string::npos) << "a name makes no line";
  EXPECT_NE(R.find("Execution Phase: Building File List\n"), std::string::npos);
  EXPECT_NE(R.find("Pausing Extra Threads: N\n"), std::string::npos);
  EXPECT_EQ(R.find("Additional Threads"), std::string::npos) << "no extra threads";
  EXPECT_NE(R.find("Files to Copy to Right    : 3\n"), std::string::npos) << R;
  EXPECT_NE(R.find("Files to Copy to Left     : 2 ("), std::string::npos) << R;
  // Reported from the profile's own thread: that thread in both lines.
  const std::string Me = std::to_string(uint64_t(GetCurrentThreadId()));
  EXPECT_NE(R.find("Main profile running thread ID: " + Me + ", CP: "), std::string::npos);
  EXPECT_NE(R.find("This thread ID: " + Me + ", CP: "), std::string::npos);
  EXPECT_NE(R.find("Thread Statuses and Checkpoints\n-------------------------------\n"),
            std::string::npos);
}

TEST(PrepActivity, PlainNamesOnTheDestinationAreRenamedToTheirEncryptedForm) {
  TempDir T;
  std::filesystem::create_directory(T.File("sub"));
  ASSERT_TRUE(WriteFileText(T.File("a <x>.txt"), "a"));
  ASSERT_TRUE(WriteFileText(T.File("sub/b.txt"), "b"));
  tSyncProfilePrep P;
  P.FilenameEncryption = P.EncryptExistingNames = P.FoldernameEncryption = true;
  P.LeftToRight = true;
  P.RunningUnattended = true;
  P.EncryptionPassword = u"pw";
  auto* Trav = new tQVWindowsFolderTraverse();
  P.RightTraverser = Trav;
  // In place of the new profile's own, empty lists.
  delete P.FileList;
  delete P.FileTree;
  P.FileList = new TFileListEntryList();
  P.FileTree = new TFileListEntryList();
  auto Add = [&](const UnicodeString& Name, PFileListEntry Parent, bool Folder) {
    PFileListEntry E = NewFileListEntry();
    E->SetNameW(Name);
    E->SetRightBasePathW(FromNative(T.path()));
    E->Parent = Parent;
    E->Depth = Parent ? 1 : 0;
    if (Parent) E->SetSubpath(u"\\sub", UnicodeString());
    E->SetExistsRight(true);
    E->SetIsFolderRight(Folder);
    if (Folder) E->SetContainedFiles(new TFileListEntryList());
    (Parent ? *Parent->GetContainedFiles() : *P.FileTree).push_back(E);
    P.FileList->push_back(E);
    return E;
  };
  Add(u"a <x>.txt", nullptr, false);
  PFileListEntry Sub = Add(u"sub", nullptr, true);
  Add(u"b.txt", Sub, false);
  P.NeedToEncryptExistingFileNames = 3;
  ThreadLogCapture Log(T.File("log"));
  EXPECT_EQ(P.DoEncryptExistingFilenames(), 3);
  EXPECT_EQ(P.NeedToEncryptExistingFileNames.load(), 0);
  // Every item now lies under its encrypted name, which decrypts back.
  std::set<std::string> Plain;
  for (const auto& It : std::filesystem::recursive_directory_iterator(T.path())) {
    const std::string Rel = It.path().string().substr(T.path().size() + 1);
    if (Rel == "log") continue;
    Plain.insert(UTF8Encode(P.PossiblyDecryptFilepath(FromNative(Rel), u"/")));
  }
  EXPECT_EQ(Plain, (std::set<std::string>{"a <x>.txt", "sub", "sub/b.txt"}));
  EXPECT_NE(Log.Text().find("3 item names have been encrypted on the right-hand side."),
            std::string::npos)
      << Log.Text();
  // A second call does nothing.
  EXPECT_EQ(P.DoEncryptExistingFilenames(), 0);
  for (PFileListEntry E : *P.FileList) {
    if (TFileListEntryList* C = E->GetContainedFiles()) {
      E->SetContainedFiles(nullptr);
      delete C;
    }
    delete DisposeFileListEntry(E);
  }
  delete P.FileList;
  delete P.FileTree;
  P.FileList = P.FileTree = nullptr;
  delete Trav;
  P.RightTraverser = nullptr;
}

TEST(PrepActivity, ADestinationThatCannotRename) {
  tSyncProfilePrep P;
  P.FilenameEncryption = P.EncryptExistingNames = true;
  P.LeftToRight = true;
  P.RunningUnattended = true;
  TNoRenameTraverser Trav;
  P.RightTraverser = &Trav;
  P.NeedToEncryptExistingFileNames = 1;
  try {
    P.DoEncryptExistingFilenames();
    ADD_FAILURE() << "no exception";
  } catch (const EPrepException& E) {
    EXPECT_EQ(E.Message().rfind(u"Filename Encryption was chosen, but existing items cannot be "
                                u"renamed. Please remove",
                                0),
              0u);
  }
  // A mix of encrypted and plain names: unattended, the run goes on plain.
  P.FoundEncryptedFilenames = true;
  EXPECT_EQ(P.DoEncryptExistingFilenames(), 0);
  EXPECT_EQ(P.NeedToEncryptExistingFileNames.load(), 0);
  P.RightTraverser = nullptr;
}

TEST(PrepShadows, NoSnapshotOnLinuxOneLineARunAndPathsMapUnchanged) {
  TempDir T;
  tSyncProfilePrep P;
  P.MoveFilesMode = mmCopy;
  P.ThisLeftPath = FromNative(T.File("l"));
  P.ThisRightPath = FromNative(T.File("r"));
  P.LeftToRight = true;
  {
    ThreadLogCapture Log(T.File("log"));
    P.CreateVolumeShadows(true, true, &P.FullAbort, 1);
    P.CreateVolumeShadows(true, true, &P.FullAbort, 2);
    const std::string L = Log.Text();
    EXPECT_EQ(Count(L, "Could not use volume shadow copying for "), 1u) << L;
    EXPECT_NE(L.find("volume shadow copies do not exist on Linux"), std::string::npos) << L;
  }
  EXPECT_TRUE(P.SnapshotVol1.empty());
  EXPECT_TRUE(P.SnapshotVol2.empty());
  EXPECT_EQ(P.ShadowObject1, nullptr);
  EXPECT_FALSE(P.ShadowProgressFunc()) << "no snapshot being made";
  bool OK = true, Replaced = true;
  EXPECT_EQ(P.ProcessSourcePath(u"/x/y/f.txt", OK, false, false, &Replaced), u"/x/y/f.txt");
  EXPECT_FALSE(Replaced);
  // The side's replacement rule for files, never for folders.
  P.LeftReplacementCode = u"txt=bak";
  OK = true;
  EXPECT_EQ(P.ProcessSourcePath(u"/x/y/f.txt", OK, false, false, nullptr), u"/x/y/f.bak");
  EXPECT_EQ(P.ProcessSourcePath(u"/x/y.txt", OK, false, true, nullptr), u"/x/y.txt");
  EXPECT_EQ(P.ProcessDestPath(u"/x/g.txt", OK, false, false), u"/x/g.bak");
  // A new run reports it again, once.
  P.ResetVariables();
  {
    ThreadLogCapture Log(T.File("log2"));
    P.CreateVolumeShadows(true, false, &P.FullAbort, 1);
    EXPECT_EQ(Count(Log.Text(), "Could not use volume shadow copying for "), 1u);
  }
  // A profile that moves its files gets no snapshot attempt at all.
  P.ResetVariables();
  P.MoveFilesMode = mmMoveNormal;
  ThreadLogCapture Log(T.File("log3"));
  P.CreateVolumeShadows(true, true, &P.FullAbort, 1);
  EXPECT_EQ(Log.Text().find("volume shadow"), std::string::npos);
}

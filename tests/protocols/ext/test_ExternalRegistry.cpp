// The registry of external protocols and the adapter's side of the plug-in
// boundary: which library files are loaded (and which are refused, by
// name), what a plug-in's failures become, and the abort hooks of the
// protocol base.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "ExternalProtocolBase.h"
#include "QVAnsiStringUtils.h"
#include "QVUtilsConfig.h"
#include "protocols/ext/ExtContractSide.h"

namespace {

namespace fs = std::filesystem;
using namespace ext_side;

// A folder of library files, standing in for the program folder.
class LibraryFolder : public ::testing::Test {
protected:
  void SetUp() override {
    Real = ProgramFolder();
    Folder = Dir.path() + "/lib";
    fs::create_directories(Folder);
    ASSERT_EQ(chmod(Dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(Folder.c_str(), 0755), 0);
    SetProgramFolderForTests(FromNative(Folder + "/"));
  }
  void TearDown() override { SetProgramFolderForTests(UnicodeString()); }
  // The plug-in copied in as libSyncProtocol<Name>.so.
  std::string CopyIn(const std::string& Name, const char* From = "libSyncProtocolLocalDir.so") {
    const std::string To = Folder + "/libSyncProtocol" + Name + ".so";
    fs::copy_file(WideToUTF8(Real) + From, To, fs::copy_options::overwrite_existing);
    chmod(To.c_str(), 0644);
    return To;
  }
  // Loads libSyncProtocol<Name>.so: its refusal, empty when it loaded.
  static std::string Load(const std::string& Name) {
    const UnicodeString File = FromNative("libSyncProtocol" + Name + ".so");
    LoadProtocolDLLs(true, File);
    for (int32_t I = 0; I < ProtocolRegistryCount(); ++I) {
      TFTPDLLInfoClass* E = ProtocolRegistryEntry(I);
      if (E->DLLName == File && E->Handle) return std::string();
    }
    const std::string Why = WideToUTF8(ProtocolLoadRefusal(File));
    return Why.empty() ? "nothing registered, no reason" : Why;
  }
  TempDir Dir{"qvextlib"};
  std::string Folder;
  UnicodeString Real;
};

TEST_F(LibraryFolder, FilesOthersCanChangeAreRefusedByName) {
  struct TCase {
    const char* Name;
    std::function<void(const std::string& File)> Spoil;
    const char* Says;
  };
  const TCase Cases[] = {
      {"Sound", [](const std::string&) {}, ""},
      {"WorldWritable", [](const std::string& F) { chmod(F.c_str(), 0666); },
       "other users may write the file"},
      {"GroupWritable", [](const std::string& F) { chmod(F.c_str(), 0664); },
       "other users may write the file"},
      {"OthersOwn", [](const std::string& F) { ASSERT_EQ(chown(F.c_str(), 65534, 65534), 0); },
       "the file belongs to another user (uid 65534)"},
      {"Linked",
       [](const std::string& F) {
         fs::remove(F);
         fs::create_symlink(F + ".real", F);
       },
       "it is a symbolic link"},
  };
  if (geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string F = CopyIn(C.Name);
    fs::copy_file(F, F + ".real");
    C.Spoil(F);
    const std::string Why = Load(C.Name);
    if (!*C.Says) {
      EXPECT_EQ(Why, "");
      continue;
    }
    EXPECT_NE(Why.find("libSyncProtocol" + std::string(C.Name) + ".so"), std::string::npos) << Why;
    EXPECT_NE(Why.find(C.Says), std::string::npos) << Why;
  }
  // A folder others may write refuses every file in it.
  CopyIn("InOpenFolder");
  ASSERT_EQ(chmod(Folder.c_str(), 0777), 0);
  const std::string Why = Load("InOpenFolder");
  EXPECT_NE(Why.find("other users may write the folder"), std::string::npos) << Why;
  ASSERT_EQ(chmod(Folder.c_str(), 0755), 0);
}

// The same rules for a user who is not root: the user's own files and
// root's are taken, another user's are not.
TEST_F(LibraryFolder, AsAUserOnlyItsOwnAndRootsFilesLoad) {
  if (geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  ASSERT_EQ(chown(Folder.c_str(), 65534, 65534), 0);
  const std::string Mine = CopyIn("UsersOwn"), Roots = CopyIn("RootsOwn"),
                    Others = CopyIn("ThirdUsers");
  ASSERT_EQ(chown(Mine.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown(Others.c_str(), 65533, 65533), 0);
  const std::string Msg = RunAsNobody([&]() -> std::string {
    std::string R;
    if (const std::string W = Load("UsersOwn"); !W.empty()) R += "own refused: " + W + "\n";
    if (const std::string W = Load("RootsOwn"); !W.empty()) R += "root's refused: " + W + "\n";
    const std::string W = Load("ThirdUsers");
    if (W.find("belongs to another user (uid 65533)") == std::string::npos)
      R += "another user's taken: " + W + "\n";
    return R;
  });
  EXPECT_EQ(Msg, "");
}

// A library without an entry point the host calls is refused by its name,
// and the side names the reason.
TEST_F(LibraryFolder, AMissingEntryPointRefusesTheLibrary) {
  CopyIn("Partial", "libSyncProtocolLocalDirNoRename.so");
  const std::string Why = Load("Partial");
  EXPECT_NE(Why.find("libSyncProtocolPartial.so"), std::string::npos) << Why;
  EXPECT_NE(Why.find("lacks the entry point FTPRename"), std::string::npos) << Why;
  RegisterExternalSide();
  TFTPSettings S = PluginSettings("Partial");
  try {
    std::unique_ptr<tQVFolderTraverse> T(FindSide(skExternal)->Make(S, TRemoteRunHooks{}, true));
    ADD_FAILURE() << "a side over a refused library";
  } catch (const std::exception& E) {
    const std::string M = E.what();
    EXPECT_NE(M.find("Protocol Partial not found."), std::string::npos) << M;
    EXPECT_NE(M.find("lacks the entry point FTPRename"), std::string::npos) << M;
  }
}

// Never the current folder: a library there is not found.
TEST_F(LibraryFolder, TheCurrentFolderIsNoPlaceForLibraries) {
  TempDir Cwd{"qvextcwd"};
  fs::copy_file(WideToUTF8(Real) + "libSyncProtocolLocalDir.so",
                Cwd.path() + "/libSyncProtocolHere.so");
  const std::string Was = fs::current_path().string();
  fs::current_path(Cwd.path());
  const std::string Why = Load("Here");
  fs::current_path(Was);
  EXPECT_EQ(Why, "nothing registered, no reason");
  EXPECT_EQ(FindProtocolEntry("LocalDir!"), nullptr);
}

// What a plug-in reports arrives as the host's errors: a failure inside it
// as EQVFTPError with its text, a missing folder or file as not found.
TEST(ExternalAdapter, PluginFailuresBecomeTheHostsErrors) {
  TExtContractSide S;
  S.File("throw-here", "x");
  S.File("ok", "1");
  tQVFTPFolderTraverse& T = dynamic_cast<tQVFTPFolderTraverse&>(*S.Trav);
  T.Connect();
  TdmExternal& A = ExtAdapterOf(T);
  TStringStream Out;
  try {
    A.FTPGet(S.Disk + "/throw-here", &Out, false);
    ADD_FAILURE() << "no failure";
  } catch (const EQVFTPError& E) {
    EXPECT_NE(std::string(E.what()).find("the plug-in refuses"), std::string::npos) << E.what();
  }
  TDateTime Time = 0;
  bool Folder = true;
  EXPECT_EQ(A.FTPGetSizeAndTimestampAndDirAttr(S.Disk + "/none", Time, Folder), -1);
  EXPECT_EQ(A.FTPGetSizeAndTimestampAndDirAttr(S.Disk + "/ok", Time, Folder), 1);
  EXPECT_FALSE(Folder);
  try {
    A.FTPChangeDir(S.Disk + "/no folder");
    ADD_FAILURE() << "changed into a missing folder";
  } catch (const ESideError& E) {
    EXPECT_EQ(E.Kind, TSideErrorKind::NotFound) << E.what();
    EXPECT_EQ(E.Code, 3) << E.what();
  }
  EXPECT_THROW(A.GetMD5(S.Disk + "/ok"), EQVFTPError);
}

// A plug-in that answers for one name tells a file, a folder and nothing
// there apart by that name alone, as a listing of the folder would.
TEST(ExternalAdapter, APluginLooksUpOneName) {
  TExtContractSide S;
  S.File("one file", "12345");
  S.Folder("a folder");
  tQVFTPFolderTraverse& T = dynamic_cast<tQVFTPFolderTraverse&>(*S.Trav);
  T.Connect();
  TdmExternal& A = ExtAdapterOf(T);
  TQVFTPListItem Item;
  ASSERT_EQ(A.FTPStatOneEntry(S.Disk + "/one file", Item), 1);
  EXPECT_EQ(Item.UTF8FileName(), "one file");
  EXPECT_EQ(Item.ItemType(), ditFile);
  EXPECT_EQ(Item.Size(), 5);
  EXPECT_TRUE(Item.ModifiedAvail());
  ASSERT_EQ(A.FTPStatOneEntry(S.Disk + "/a folder", Item), 1);
  EXPECT_EQ(Item.ItemType(), ditDirectory);
  EXPECT_EQ(A.FTPStatOneEntry(S.Disk + "/none", Item), 0);
  EXPECT_EQ(A.FTPStatOneEntry(S.Disk + "/one file/below", Item), 0);
}

QVBool AskedToStop(void*) {
  return 1;
}

TEST(ExternalProtocolBase, AbortsOnlyForAnAdapterTheHostStops) {
  const TExternalCallbacks Before = ExternalProtocolCallbacks();
  SetExternalProtocolCallbacks(TExternalCallbacks{}, ExternalProtocolGlobalSettings());
  int Adapter = 0;
  ThreadCurrentAdapter = &Adapter;
  // No callbacks installed: nobody asks to stop.
  EXPECT_FALSE(HostAbortRequested());
  EXPECT_NO_THROW(RaiseIfAbortingHook(u"no callbacks"));
  TExternalCallbacks C;
  C.EnquireAbort = AskedToStop;
  SetExternalProtocolCallbacks(C, ExternalProtocolGlobalSettings());
  EXPECT_TRUE(HostAbortRequested());
  try {
    RaiseIfAbortingHook(u"upload");
    ADD_FAILURE() << "no stop";
  } catch (const EQVFTPCanceled& E) {
    EXPECT_STREQ(E.what(), "Aborting (upload)");
  }
  // A step that must not be cut, and a thread working for no adapter.
  ThreadNoAbort = true;
  EXPECT_FALSE(HostAbortRequested());
  EXPECT_NO_THROW(RaiseIfAbortingHook(u"uncut"));
  ThreadNoAbort = false;
  ThreadCurrentAdapter = nullptr;
  EXPECT_FALSE(HostAbortRequested());
  EXPECT_NO_THROW(RaiseIfAbortingHook(u"no adapter"));
  SetExternalProtocolCallbacks(Before, ExternalProtocolGlobalSettings());
}

struct TFakeDrive : TGlueCloudStorageClass {
  explicit TFakeDrive(const char* N, int32_t G = 0) : Name(N), Gui(G) {}
  AnsiString txtProtocolName() const override { return Name; }
  int32_t RC_SETTINGS_GUI() const override { return Gui; }
  AnsiString Name;
  int32_t Gui;
};

TEST(ProtocolRegistry, BuiltInNamesAreExactAndTheLastOneCounts) {
  static const TFakeDrive First("FakeDrive", 1), Second("FakeDrive", 0x400);
  RegisterInternalProtocolClass(First);
  RegisterInternalProtocolClass(Second);
  EXPECT_TRUE(IsInternalProtocol("FakeDrive"));
  EXPECT_FALSE(IsInternalProtocol("fakedrive"));
  TFTPDLLInfoClass* E = FindProtocolEntry("FakeDrive");
  ASSERT_NE(E, nullptr);
  EXPECT_EQ(E->InternalClass, &Second);
  EXPECT_EQ(E->FeaturesForGUI, 0x400);
  EXPECT_EQ(E->ProtocolPrefix, "");
  // Without the cloud layer's maker a built-in entry cannot be used.
  EXPECT_THROW(TdmExternal(*E, true), EQVFTPError);
}

} // namespace

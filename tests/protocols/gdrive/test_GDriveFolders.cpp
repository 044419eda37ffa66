// Root and base folder IDs, folders found or made along a path, folders
// made by the engine, and the shared drives a side may work in, against
// the Google Drive test server.
#include "GDriveTestSupport.h"

namespace {

using gdrive_fixture::GDriveFixture;

class GDriveFolders : public GDriveFixture {};

TEST_F(GDriveFolders, TheBaseFolderPathIsFoundOrMadeOnce) {
  Start("/Top/it's/Base/");
  D->GetFolderId();
  EXPECT_EQ(Session.FRootFolderId, RootId);
  const auto Made = gdrive_fixture::ParseReply(Server.Control("GET", "dump").Body);
  std::set<std::string> Paths;
  auto* A = dynamic_cast<TJSONArray*>(Made->GetValue(u"items"));
  for (int32_t I = 0; A && I < A->Count(); ++I)
    Paths.insert(gdrive_fixture::JStr(dynamic_cast<TJSONObject*>(A->Get(I)), u"path"));
  EXPECT_EQ(Paths, (std::set<std::string>{"/Top", "/Top/it's", "/Top/it's/Base"}));
  const int Posts = Server.CountRequests("POST", "/drive/v3/files");
  EXPECT_EQ(Posts, 3);
  // Another job finds them and makes nothing.
  const UTF8String First = Session.FBaseFolderId;
  Session.FBaseFolderId.clear();
  Session.FRootFolderId.clear();
  D->GetFolderId();
  EXPECT_EQ(Session.FBaseFolderId, First);
  EXPECT_EQ(Server.CountRequests("POST", "/drive/v3/files"), Posts);
}

TEST_F(GDriveFolders, OfTwoFoldersOfOneNameTheOneWithEntriesIsUsed) {
  Start("Dup/In");
  const std::string Full = Folder(RootId, "Dup");
  const std::string Empty = Folder(RootId, "Dup");
  const std::string In = Folder(Full, "In");
  D->GetFolderId();
  EXPECT_EQ(UTF8Encode(UTF8Decode(Session.FBaseFolderId)), In) << RequestText();
  (void)Empty;
}

TEST_F(GDriveFolders, AFolderTheEngineMakesIsAnItemAtOnce) {
  Start();
  Folder(RootId, "Base");
  D->NoChangeFeed = true;
  bool Recursive = true;
  D->GetDriveInfo(Recursive);
  // One folder of the whole name, "/" and all; the item is read and empty.
  TCustomCloudItem* S = D->CreateFolder(nullptr, u"a/b");
  ASSERT_NE(S, nullptr);
  EXPECT_EQ(S->FileNameUTF8(), "a\u2215b");
  TCustomCloudItem* F = D->CreateFolder(nullptr, u"New \"one\"");
  ASSERT_NE(F, nullptr);
  EXPECT_EQ(F->FileNameUTF8(), "New \"one\"");
  EXPECT_EQ(F->ItemType(), ciFolder);
  ASSERT_NE(F->Folder(), nullptr);
  EXPECT_TRUE(F->Folder()->FolderRead());
  EXPECT_EQ(Child(Base(), "New \"one\""), F);
  TCustomCloudItem* G = D->CreateFolder(F, u"inner");
  ASSERT_NE(G, nullptr);
  // Listed again, the service holds both where the tree has them.
  D->GetDriveInfo(Recursive);
  EXPECT_EQ(Tree(), (std::set<std::string>{"/a\u2215b folder", "/New \"one\" folder",
                                           "/New \"one\"/inner folder"}));
  // Made again: the existing folder is found, not doubled.
  const int Posts = Server.CountRequests("POST", "/drive/v3/files");
  D->CreateFolder(nullptr, u"New \"one\"");
  EXPECT_EQ(Server.CountRequests("POST", "/drive/v3/files"), Posts);
}

TEST_F(GDriveFolders, SharedDrivesAreOfferedAndChosenByTheirContainerText) {
  Start("Base");
  TStringList* L = D->GetContainerList();
  ASSERT_NE(L, nullptr);
  EXPECT_EQ(L->Count(), 1);
  EXPECT_EQ(UTF8Encode(L->Strings(0)), "Google Drive");
  const std::string Team = Server.AddSharedDrive("Team");
  const std::string Other = Server.AddSharedDrive("Other");
  L = D->GetContainerList();
  ASSERT_EQ(L->Count(), 3);
  EXPECT_EQ(UTF8Encode(L->Strings(1)), "Team (ID:" + Team + ")");
  EXPECT_EQ(UTF8Encode(L->Strings(2)), "Other (ID:" + Other + ")");
  for (const auto& [Text, Id] :
       std::vector<std::pair<std::string, std::string>>{{"Team (ID:" + Team + ")", Team},
                                                        {"Team (ID:" + Team, ""},
                                                        {"Google Drive", ""},
                                                        {"", ""},
                                                        {"A (ID:)", ""}})
    EXPECT_EQ(UTF8Encode(TOrbGDrive::TeamDriveIDOfContainer(UTF8Decode(Text))), Id) << Text;

  // A side in the shared drive: its root is the shared drive, its files
  // are listed there, its cache files are its own.
  Session.StorageContainer = UTF8Decode("Team (ID:" + Team + ")");
  const std::string BaseId = Folder(Team, "Base");
  File(BaseId, "team file", "in the team");
  File(Folder(RootId, "Base"), "own file", "mine");
  Server.ClearRequestLog();
  D->NoChangeFeed = true;
  bool Recursive = true;
  D->GetDriveInfo(Recursive);
  EXPECT_EQ(D->TeamDriveID, UTF8Decode(Team));
  EXPECT_EQ(Session.FRootFolderId, Team);
  EXPECT_EQ(Session.FBaseFolderId, BaseId);
  EXPECT_EQ(Server.CountRequests("GET", "/drive/v3/files/root"), 0);
  EXPECT_EQ(Tree(), (std::set<std::string>{"/team file file 11"}));
  EXPECT_NE(UTF8Encode(D->CacheFileStem()).find(Team), std::string::npos);
  // A connection made later works in the shared drive too, and one that
  // derives it first gives it to the job's main drive.
  Second = MakeDrive(D.get());
  EXPECT_EQ(Second->TeamDriveID, UTF8Decode(Team));
  D->TeamDriveID.clear();
  auto Third = MakeDrive(D.get());
  Third->EnsureTeamDriveID();
  EXPECT_EQ(D->TeamDriveID, UTF8Decode(Team));
}

} // namespace

// The cloud protocol object's paths and file operations over a drive of the
// tests: the path mapping, changing into and making folders, deleting,
// renaming, moving and copying on the service, time stamps, downloads
// checked byte for byte with their retries, and the error classes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Classes.h"
#include "CloudItems.h"
#include "OrbTestDrive.h"
#include "QVGlobal.h"
#include "QVWideStrings.h"
#include "TestSupport.h"

namespace {

using namespace orb_test;

class OrbOpsTest : public ::testing::Test {
protected:
  void SetUp() override {
    CurrentService() = &Svc;
    InstallTestHost();
    Base = Svc.Put("root", "Backup", true);
  }
  void TearDown() override {
    TCloudHost::PartialDownloadLimit = nullptr;
    Conns.clear();
    CurrentService() = nullptr;
  }
  TOrbProtocol* Open(const std::string& BaseFolder = "/Backup") {
    Conns.push_back(Connect(Slot, BaseFolder, Conns.empty(), &Settings));
    return Conns.back().get();
  }
  static std::vector<std::string> List(TOrbProtocol* P, const std::string& Folder) {
    P->FTPChangeDir(Folder);
    P->FTPListDirectory("", 0, true, false, false);
    std::vector<std::string> R;
    TQVFTPListItems* L = P->FTPDirectoryListing();
    for (int32_t I = 0; I < L->Count(); ++I)
      R.push_back(L->GetItems(I)->UTF8FileName());
    return R;
  }
  static std::string Download(TOrbProtocol* P, const std::string& Path) {
    TMemoryStream M;
    P->FTPGet(Path, &M, false);
    std::string S(size_t(M.Size()), '\0');
    M.SetPosition(0);
    if (!S.empty()) M.ReadBuffer(S.data(), int32_t(S.size()));
    return S;
  }

  TMemService Svc;
  TJobSlot Slot;
  TFTPSettings Settings;
  std::string Base;
  std::vector<std::unique_ptr<TOrbProtocol>> Conns;
};

// ---- paths ----

TEST_F(OrbOpsTest, PathsMapIntoTheBaseFolderAndNeverLeaveIt) {
  TOrbProtocol* P = Open();
  struct TCase {
    const char16_t* In;
    const char* Out;
  } Cases[] = {
      {u"/Backup", ""},
      {u"/Backup/a/b", "a/b"},
      {u"Backup/a", "a"},
      {u"/Backup/a b/ü", "a b/ü"},
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(UTF8Encode(P->ShiftPath(C.In)), C.Out) << UTF8Encode(C.In);
  // Outside the base folder: refused, never a "../" path into the tree.
  for (const char16_t* Out : {u"/Other/x", u"/Backupx/y", u"/"})
    EXPECT_THROW(P->ShiftPath(Out), EQVFTPErrorDoNotRetry) << UTF8Encode(Out);
  // A backslash is a byte of a name, never a separator: "Backup\\a" is a
  // name beside the base folder, and "a\\b" one name.
  EXPECT_THROW(P->ShiftPath(u"/Backup\\a"), EQVFTPErrorDoNotRetry);
  EXPECT_EQ(TOrbProtocol::NormalizePath(AnsiString("a\\b")), "a\\b");
  EXPECT_EQ(UTF8Encode(P->ShiftPath(u"/Backup/a\\b")), "a\\b");
  EXPECT_EQ(TOrbProtocol::NormalizePath(AnsiString("/a/b")), "a/b");
  // Relative names join the current folder.
  P->FTPCurrentDirUTF8 = "x/y";
  EXPECT_EQ(P->MakeFullPath(AnsiString("f")), "x/y/f");
  // From the top of the side: the base folder comes off.
  EXPECT_EQ(P->MakeFullPath(AnsiString("/Backup/top/f")), "top/f");
  EXPECT_EQ(UTF8Encode(P->MakeFullPath(UnicodeString(u"/Backup/top/f"))), "top/f");
  EXPECT_THROW(P->MakeFullPath(AnsiString("/top/f")), EQVFTPErrorDoNotRetry);
  EXPECT_EQ(P->MakeFullPath(AnsiString("")), "x/y/");
  EXPECT_EQ(UTF8Encode(P->MakeFullPath(UnicodeString(u"g//h"))), "x/y/g/h");
  EXPECT_EQ(P->FTPRetrieveCurrentDir(), "/x/y");
  // Sub-paths.
  EXPECT_TRUE(TOrbProtocol::IsCloudSubPath(u"a/b", u"a"));
  EXPECT_TRUE(TOrbProtocol::IsCloudSubPath(u"a", u"a"));
  EXPECT_TRUE(TOrbProtocol::IsCloudSubPath(u"x", u""));
  EXPECT_FALSE(TOrbProtocol::IsCloudSubPath(u"ab", u"a"));
  EXPECT_FALSE(TOrbProtocol::IsCloudSubPath(u"a", u"a/b"));
}

TEST_F(OrbOpsTest, IncompleteUploadNamesAndTheirFinalNames) {
  struct TCase {
    const char16_t* Name;
    bool Incomplete;
    const char* Final;
  } Cases[] = {
      {u"report.pdf.d20190102-u030405.s1234.$quorvanta", true, "report.pdf"},
      {u"dir/report.pdf.d20190102-u030405.s1234.$quorvanta", true, "dir/report.pdf"},
      {u"report.pdf.s1234.$quorvanta", true, "report.pdf"},
      {u"report.pdf.sx.$quorvanta", true, "report.pdf.sx"},
      {u"report.pdf.dxx.s1.$quorvanta", true, "report.pdf.dxx"},
      {u"report.pdf", false, "report.pdf"},
      {u"$quorvanta", false, "$quorvanta"},
  };
  for (const TCase& C : Cases) {
    EXPECT_EQ(TOrbProtocol::IsIncompleteFileName(C.Name), C.Incomplete) << UTF8Encode(C.Name);
    EXPECT_EQ(UTF8Encode(TOrbProtocol::StripIncompleteSuffix(C.Name)), C.Final)
        << UTF8Encode(C.Name);
  }
}

// ---- changing into and making folders ----

TEST_F(OrbOpsTest, ChangeDirRereadsTheParentOnceForAFolderMadeMeanwhile) {
  const std::string A = Svc.Put(Base, "a", true);
  TOrbProtocol* P = Open();
  EXPECT_TRUE(List(P, "/Backup/a").empty());
  List(P, "/Backup");
  // Someone else makes a/new after the listing.
  Svc.Put(A, "new", true);
  P->FTPChangeDir("/Backup/a/new");
  EXPECT_EQ(P->FTPCurrentDirUTF8, "a/new");
  ASSERT_NE(P->CurrentFolder, nullptr);
  EXPECT_EQ(UTF8Encode(P->CurrentFolder->GetFileName()), "new");
  // A folder missing on the service: the cloud path is named, and the
  // current folder is the parent that the search reached.
  try {
    P->FTPChangeDir("/Backup/a/none");
    FAIL();
  } catch (const EFolderDoesNotExist& E) {
    EXPECT_EQ(UTF8Encode(E.Message()), "Folder does not exist: a/none");
  }
  EXPECT_EQ(P->FTPCurrentDirUTF8, "a");
  // A missing child of the base folder: no reread of the base folder.
  const int Before = Svc.Listings;
  EXPECT_THROW(P->FTPChangeDir("/Backup/none"), EFolderDoesNotExist);
  EXPECT_EQ(Svc.Listings, Before);
}

TEST_F(OrbOpsTest, ASecondConnectionIsAnsweredFromTheSharedLastFolder) {
  const std::string A = Svc.Put(Base, "a", true);
  Svc.Put(A, "b", true);
  TOrbProtocol* P = Open();
  TOrbProtocol* Q = Open();
  P->FTPChangeDir("/Backup/a/b");
  TCustomCloudItem* B = P->CurrentFolder;
  const int Before = Svc.Listings;
  Q->FTPChangeDir("/Backup/a/b");
  EXPECT_EQ(Q->CurrentFolder, B);
  EXPECT_EQ(Svc.Listings, Before);
  EXPECT_EQ(P->MainDrive()->FLastChDirOrMkDirFolderItem, B);
}

TEST_F(OrbOpsTest, MakeDirCreatesTheMissingFoldersOfAPath) {
  Svc.Put(Base, "a", true);
  TOrbProtocol* P = Open();
  List(P, "/Backup");
  P->FTPMakeDir("a/b/c");
  const std::string C = Svc.Find("Backup/a/b/c");
  ASSERT_FALSE(C.empty());
  EXPECT_TRUE(Svc.Get(C).Folder);
  TCustomCloudItem* Cached = P->MainDrive()->FLastChDirOrMkDirFolderItem;
  ASSERT_NE(Cached, nullptr);
  EXPECT_EQ(UTF8Encode(Cached->GetFileName()), "c");
  EXPECT_EQ(UTF8Encode(P->MainDrive()->FLastChDirOrMkDirFolderPath), "a/b/c");
  P->FTPMakeDir(".");
  EXPECT_EQ(Svc.ChildrenOf(Base).size(), 1u);
  // Made again: the same folder, no second one.
  P->FTPMakeDir("a/b/c");
  EXPECT_EQ(Svc.ChildrenOf(Svc.Find("Backup/a/b")).size(), 1u);
  EXPECT_EQ(List(P, "/Backup/a/b"), std::vector<std::string>{"c"});
}

TEST_F(OrbOpsTest, MakeDirRetriesAfterTheJobsDelayAndStopsOnWhatCannotSucceed) {
  TOrbProtocol* P = Open();
  List(P, "/Backup");
  // Two dropped connections: two more attempts, each after 250 ms.
  Svc.CreateFailures = {"Socket error 104", "Socket error 104"};
  const auto Start = std::chrono::steady_clock::now();
  P->FTPMakeDir("n1");
  EXPECT_GE(cloud_test::SecondsSince(Start), 0.5);
  EXPECT_EQ(Svc.Creates, 3);
  EXPECT_FALSE(Svc.Find("Backup/n1").empty());
  EXPECT_TRUE(HostLines().Contains("Exception creating folder: Socket error 104 (EQVFTPError)"));
  EXPECT_TRUE(HostLines().Contains("Enforcing delay for 0 seconds"));
  // What cannot succeed by repeating fails at once.
  Svc.CreateFailures = {"do not retry"};
  EXPECT_THROW(P->FTPMakeDir("n2"), EQVFTPErrorDoNotRetry);
  EXPECT_EQ(Svc.Creates, 4);
  // Five failures: the fifth is the caller's.
  Svc.CreateFailures = std::vector<std::string>(5, "Socket error 110");
  try {
    P->FTPMakeDir("n3");
    FAIL();
  } catch (const EQVFTPError& E) {
    EXPECT_EQ(UTF8Encode(E.Message()), "Socket error 110");
  }
  EXPECT_EQ(Svc.Creates, 9);
  EXPECT_TRUE(Svc.Find("Backup/n3").empty());
  // A stop ends the retries.
  Svc.CreateFailures = {"Socket error 104", "Socket error 104"};
  P->Aborting = true;
  EXPECT_THROW(P->FTPMakeDir("n4"), EQVFTPError);
  EXPECT_EQ(Svc.Creates, 10);
  P->Aborting = false;
  Svc.CreateFailures.clear();
}

// ---- deleting ----

TEST_F(OrbOpsTest, DeleteRemovesFilesAndOnlyEmptyFolders) {
  const std::string A = Svc.Put(Base, "a", true);
  const std::string F = Svc.Put(A, "f.txt", false, "1");
  const std::string Unread = Svc.Put(Base, "unread", true);
  const std::string Inside = Svc.Put(Unread, "kept.txt", false, "2");
  TOrbProtocol* P = Open();
  List(P, "/Backup/a");
  try {
    P->FTPChangeDir("/Backup");
    P->FTPRemoveDir("a");
    FAIL() << "a folder with a file was removed";
  } catch (const EQVFTPFolderNotEmpty& E) {
    EXPECT_EQ(UTF8Encode(E.Message()), "Folder not empty: a, first file name: f.txt");
  }
  EXPECT_TRUE(Svc.Has(A));
  // A folder never listed is read before it is judged empty.
  EXPECT_THROW(P->FTPRemoveDir("unread"), EQVFTPFolderNotEmpty);
  EXPECT_TRUE(Svc.Has(Inside));
  P->FTPDelete("a/f.txt");
  EXPECT_FALSE(Svc.Has(F));
  EXPECT_TRUE(List(P, "/Backup/a").empty());
  P->FTPChangeDir("/Backup");
  P->FTPRemoveDir("a");
  EXPECT_FALSE(Svc.Has(A));
  EXPECT_EQ(List(P, "/Backup"), std::vector<std::string>{"unread"});
  // Missing names: an incomplete upload that never arrived is no error,
  // anything else is.
  EXPECT_NO_THROW(P->FTPDelete("x.d20190102-u030405.s1.$quorvanta"));
  try {
    P->FTPDelete("missing.txt");
    FAIL();
  } catch (const EOrbDriveCheckErrorException& E) {
    EXPECT_EQ(UTF8Encode(E.Message()), "CloudDelete: item \"missing.txt\" not found.");
  }
}

// ---- renaming, moving, copying ----

TEST_F(OrbOpsTest, RenameAndMoveChangeTheServiceAndTheTree) {
  const std::string A = Svc.Put(Base, "a", true);
  const std::string F = Svc.Put(A, "f.txt", false, "content", 45000.25);
  TOrbProtocol* P = Open();
  List(P, "/Backup/a");
  P->FTPRename("f.txt", "g.txt", nullptr, nullptr);
  EXPECT_EQ(Svc.Get(F).Name, "g.txt");
  EXPECT_EQ(List(P, "/Backup/a"), std::vector<std::string>{"g.txt"});
  // A move into a folder that does not exist yet.
  P->FTPRename("/Backup/a/g.txt", "/Backup/b/c/h.txt", nullptr, nullptr);
  EXPECT_EQ(Svc.Get(F).Name, "h.txt");
  EXPECT_EQ(Svc.Get(F).Parent, Svc.Find("Backup/b/c"));
  EXPECT_DOUBLE_EQ(Svc.Get(F).Modified, 45000.25);
  EXPECT_TRUE(List(P, "/Backup/a").empty());
  EXPECT_EQ(List(P, "/Backup/b/c"), std::vector<std::string>{"h.txt"});
  EXPECT_EQ(Download(P, "h.txt"), "content");
  // An incomplete name is renamed by its upload already.
  EXPECT_NO_THROW(P->FTPRename("x.d20190102-u030405.s1.$quorvanta", "x", nullptr, nullptr));
}

TEST_F(OrbOpsTest, RenamingAnItemDeletedMeanwhileFailsAndDropsIt) {
  const std::string F = Svc.Put(Base, "f.txt", false, "1");
  TOrbProtocol* P = Open();
  List(P, "/Backup");
  Svc.Remove(F);
  try {
    P->FTPRename("f.txt", "g.txt", nullptr, nullptr);
    FAIL();
  } catch (const EFinalCloudException& E) {
    EXPECT_EQ(UTF8Encode(E.Message()), "Renaming or moving failed");
  }
  EXPECT_TRUE(List(P, "/Backup").empty());
}

TEST_F(OrbOpsTest, ACopyOnTheServiceLeavesTheSourceInPlace) {
  const std::string F = Svc.Put(Base, "f.txt", false, "copied");
  TOrbProtocol* P = Open();
  TOrbProtocol* Q = Open();
  List(P, "/Backup");
  ASSERT_TRUE(P->CanCopyDirectlyTo(Q, false) || !(P->FDrive->GetAdditionalFeatures() & 3));
  EXPECT_TRUE(P->CanCopyDirectlyTo(Q, true));
  P->CopyDirectlyTo(u"/Backup/f.txt", Q, u"/Backup/sub/f2.txt", false);
  const std::string Copy = Svc.Find("Backup/sub/f2.txt");
  ASSERT_FALSE(Copy.empty());
  EXPECT_NE(Copy, F);
  EXPECT_EQ(Svc.Get(F).Name, "f.txt");
  EXPECT_EQ(List(P, "/Backup"), (std::vector<std::string>{"f.txt", "sub"}));
  EXPECT_EQ(List(P, "/Backup/sub"), std::vector<std::string>{"f2.txt"});
  EXPECT_EQ(Download(P, "/Backup/f.txt"), "copied");
  EXPECT_EQ(Download(P, "/Backup/sub/f2.txt"), "copied");
}

// ---- time stamps and sizes ----

TEST_F(OrbOpsTest, TimeStampsAndSizesOfOneItem) {
  const std::string A = Svc.Put(Base, "a", true, "", 44000.5);
  const std::string F = Svc.Put(A, "f.txt", false, "12345", 44001.5);
  TOrbProtocol* P = Open();
  P->FTPChangeDir("/Backup");
  TDateTime T = 1;
  bool Dir = false;
  EXPECT_EQ(P->FTPGetSizeAndTimestampAndDirAttr("a/f.txt", T, Dir), 5);
  EXPECT_DOUBLE_EQ(T, 44001.5);
  EXPECT_FALSE(Dir);
  EXPECT_EQ(P->FTPGetSizeAndTimestampAndDirAttr("a", T, Dir), -2);
  EXPECT_TRUE(Dir);
  EXPECT_DOUBLE_EQ(T, 44000.5);
  EXPECT_EQ(P->FTPGetSizeAndTimestampAndDirAttr("none", T, Dir), -1);
  EXPECT_EQ(T, 0);
  // 2021-01-01 00:00 UTC as a file time.
  const TFileTime Stamp = (44197 + 109205) * int64_t(864000000000);
  EXPECT_TRUE(P->FTPSetTimestamp("a/f.txt", Stamp, Stamp));
  EXPECT_DOUBLE_EQ(Svc.Get(F).Modified, 44197);
  EXPECT_EQ(P->FTPGetSizeAndTimestampAndDirAttr("a/f.txt", T, Dir), 5);
  EXPECT_DOUBLE_EQ(T, 44197);
  EXPECT_THROW(P->FTPSetTimestamp("none.txt", Stamp, Stamp), EOrbDriveCheckErrorException);
  EXPECT_TRUE(P->FTPSetTimestamp("none.d20190102-u030405.s1.$quorvanta", Stamp, Stamp));
  // A drive that sets times while uploading skips the file just uploaded.
  P->FDrive->cSetsTimestampDuringUpload = true;
  P->justUploadedFilename = "a/f.txt";
  EXPECT_TRUE(P->FTPSetTimestamp("a/f.txt", Stamp + 864000000000, Stamp));
  EXPECT_DOUBLE_EQ(Svc.Get(F).Modified, 44197);
}

TEST_F(OrbOpsTest, CapabilityAnswersFollowTheDrive) {
  TOrbProtocol* P = Open();
  EXPECT_EQ(P->FTPCanRename(), 3);
  EXPECT_EQ(P->FTPCanSetTimestamp(), cstDefinitelySo);
  EXPECT_TRUE(P->CanGetMD5());
  EXPECT_TRUE(P->FTPHandlesEncoding());
  EXPECT_TRUE(P->FTPReportsSeconds());
  EXPECT_FALSE(P->DoVerifyUploadedFileSizes());
  EXPECT_FALSE(P->ChDirVerifiesFolderExistence());
  EXPECT_EQ(P->FTPRecvBufferSize(), 32768);
  EXPECT_TRUE(P->FTPCanGetSizeAndTimestampAndDirAttr());
  EXPECT_TRUE(P->CachingAllowed());
  P->MainDrive()->cDisallowedChars.Include(uint8_t(':'));
  EXPECT_EQ(P->GetDisallowedChars(), std::set<char>{':'});
  P->FDrive->cCanRename = 0;
  Svc.Put(Base, "f", false, "1");
  List(P, "/Backup");
  EXPECT_THROW(P->FTPRename("f", "g", nullptr, nullptr), EFinalCloudException);
}

// ---- downloads ----

TEST_F(OrbOpsTest, DownloadsAreByteForByteAlsoAfterAFailedAttempt) {
  std::string Content(300000, '\0');
  for (size_t I = 0; I < Content.size(); ++I)
    Content[I] = char((I * 7919 + I / 13) & 0xFF);
  Svc.Put(Base, "big.bin", false, Content);
  TOrbProtocol* P = Open();
  P->FTPChangeDir("/Backup");
  EXPECT_EQ(Download(P, "big.bin"), Content);
  // The first attempt writes half and fails: the second starts over, the
  // caller gets the file once, not a half and a whole.
  Svc.DownloadFailures = {"Error 404 not found"};
  EXPECT_EQ(Download(P, "big.bin"), Content);
  EXPECT_EQ(Svc.Downloads, 3);
  // Into a local file.
  TempDir D("qvorbget");
  const std::string Local = D.path() + "/big.bin";
  {
    std::ofstream Old(Local);
    Old << "older and longer content that must go";
  }
  P->FTPGet("big.bin", UTF8Decode(Local), false, false);
  std::ifstream In(Local, std::ios::binary);
  std::stringstream Got;
  Got << In.rdbuf();
  EXPECT_EQ(Got.str(), Content);
}

TEST_F(OrbOpsTest, DownloadRetriesFollowTheErrorClasses) {
  Svc.Put(Base, "f", false, "data");
  Svc.Put(Base, "dir", true);
  TOrbProtocol* P = Open();
  P->FTPChangeDir("/Backup");
  // Missing and folders: at once, no retry.
  try {
    Download(P, "none");
    FAIL();
  } catch (const EQVFTPErrorDoNotRetry& E) {
    EXPECT_EQ(UTF8Encode(E.Message()), "Cannot find none");
  }
  EXPECT_THROW(Download(P, "dir"), EQVFTPErrorDoNotRetry);
  // The base folder itself.
  try {
    Download(P, "");
    FAIL();
  } catch (const EOrbDriveCheckErrorException& E) {
    EXPECT_EQ(UTF8Encode(E.Message()), "can not download ");
  }
  EXPECT_EQ(Svc.Downloads, 0);
  // A file gone from the service: five attempts, each after 250 ms of job
  // delay, and the caller gets the service's own error.
  Svc.DownloadFailures = std::vector<std::string>(5, "Error 404 NOT FOUND");
  const auto Start = std::chrono::steady_clock::now();
  try {
    Download(P, "f");
    FAIL();
  } catch (const EQVFTPError& E) {
    EXPECT_EQ(UTF8Encode(E.Message()), "Error 404 NOT FOUND");
  }
  EXPECT_EQ(Svc.Downloads, 5);
  EXPECT_GE(cloud_test::SecondsSince(Start), 4 * 0.25);
  EXPECT_TRUE(HostLines().Contains("Error downloading: Error 404 NOT FOUND (EQVFTPError)"));
  // A stop ends the retries.
  Svc.DownloadFailures = {"Error 404 NOT FOUND", "Error 404 NOT FOUND"};
  P->Aborting = true;
  EXPECT_THROW(Download(P, "f"), EQVFTPError);
  EXPECT_EQ(Svc.Downloads, 6);
  P->Aborting = false;
  Svc.DownloadFailures.clear();
}

TEST_F(OrbOpsTest, AnAuthorisationFailureForcesATokenCheckBeforeTheRetry) {
  Svc.Put(Base, "f", false, "data");
  TOrbProtocol* P = Open();
  P->FTPChangeDir("/Backup");
  auto* D = dynamic_cast<TMemDrive*>(P->FDrive.get());
  auto* M = dynamic_cast<TMemDrive*>(P->MainDrive());
  ASSERT_TRUE(D && M);
  // Tokens that a check not forced takes as they are.
  D->RefreshTo = M->RefreshTo = u"token";
  P->FDrive->CheckDriveConnected(false);
  D->LastRefreshForced = M->LastRefreshForced = false;
  Svc.DownloadFailures = {"Error 401 Unauthorized"};
  EXPECT_EQ(Download(P, "f"), "data");
  EXPECT_EQ(Svc.Downloads, 2);
  EXPECT_TRUE(D->LastRefreshForced || M->LastRefreshForced);
}

TEST_F(OrbOpsTest, APartialDownloadEndsEarlyAndCountsAsComplete) {
  Svc.Put(Base, "big.bin", false, std::string(300000, 'z'));
  TOrbProtocol* P = Open();
  P->FTPChangeDir("/Backup");
  TCloudHost::PartialDownloadLimit = [] { return int64_t(10000); };
  const std::string Got = Download(P, "big.bin");
  EXPECT_GT(Got.size(), 0u);
  EXPECT_LT(Got.size(), 300000u);
  EXPECT_EQ(Svc.Downloads, 1);
}

// ---- error classes ----

TEST_F(OrbOpsTest, ErrorsAreClassifiedForTheJobsDelay) {
  struct TCase {
    std::function<void()> Throw;
    bool NoDelay;
  } Cases[] = {
      {[] { throw EQVFTPErrorDoNotRetry(u"x"); }, true},
      {[] { throw EQVFTPCanceled(u"x"); }, true},
      {[] { throw EFolderDoesNotExist(u"x"); }, true},
      {[] { throw EQVFTPError(u"Error 404 gone"); }, true},
      {[] { throw EQVFTPError(u"file not found"); }, true},
      {[] { throw EQVFTPError(u"Socket error 104"); }, true},
      {[] { throw EQVFTPError(u"the item is in trash"); }, true},
      {[] { throw EQVFTPError(u"purged"); }, true},
      {[] { throw EQVFTPError(u"Error 500 Internal Server Error"); }, false},
      {[] { throw EQVFTPError(u"Error 429 Too Many Requests"); }, false},
      {[] { throw EQVFTPPartialDownloadComplete(u"Partial Download Complete."); }, false},
  };
  int I = 0;
  for (const TCase& C : Cases) {
    try {
      C.Throw();
    } catch (const std::exception& E) {
      EXPECT_EQ(TOrbProtocol::IsNoDelayError(E), C.NoDelay) << I;
    }
    ++I;
  }
  for (const char16_t* M :
       {u"Invalid Credentials", u"401 Unauthorized", u"token expired", u"Error 401"})
    EXPECT_TRUE(TCloudBase::IsAuthFailureMessage(M)) << UTF8Encode(M);
  EXPECT_FALSE(TCloudBase::IsAuthFailureMessage(u"Error 403 Forbidden"));
  // The abort check of the drivers' loops.
  TOrbProtocol* P = Open();
  ThreadCurrentAdapter = &Slot;
  EXPECT_NO_THROW(RaiseIfProtocolAborting(P, u"list"));
  P->Aborting = true;
  try {
    RaiseIfProtocolAborting(P, u"list");
    FAIL();
  } catch (const EQVFTPCanceled& E) {
    EXPECT_EQ(UTF8Encode(E.Message()), "Aborting (list)");
  }
  ThreadNoAbort = true;
  EXPECT_NO_THROW(RaiseIfProtocolAborting(P, u"list"));
  ThreadNoAbort = false;
  P->Aborting = false;
  Slot.Abort = true;
  EXPECT_THROW(RaiseIfProtocolAborting(nullptr, u"feed"), EQVFTPCanceled);
  Slot.Abort = false;
  EXPECT_THROW(RaiseDoNotRetryError(u"no"), EQVFTPErrorDoNotRetry);
}

TEST_F(OrbOpsTest, AFailureSetsTheJobsDelayThatEveryConnectionWaitsFor) {
  TOrbProtocol* P = Open();
  TOrbProtocol* Q = Open();
  P->FDrive->cRetryDelay = 200;
  try {
    throw EQVFTPError(u"Error 500 Internal Server Error");
  } catch (const std::exception& E) {
    P->SetCloudDelayAfterFailure(E, 2, false);
  }
  const int64_t Set = P->FSessionData->LockStamp - TickCount64Offset();
  EXPECT_GT(Set, 600);
  EXPECT_LE(Set, 800);
  // The delay counts towards the run's bound of retry waits.
  EXPECT_EQ(P->FSessionData->RetryWaitedMs.load(), 800);
  // The second connection waits for the delay plus its 200 ms.
  const auto Start = std::chrono::steady_clock::now();
  Q->WaitIfCollapse();
  EXPECT_GE(cloud_test::SecondsSince(Start), 0.7);
  try {
    throw EQVFTPError(u"socket closed");
  } catch (const std::exception& E) {
    P->SetCloudDelayAfterFailure(E, 3, false);
  }
  EXPECT_LE(P->FSessionData->LockStamp - TickCount64Offset(), 250);
}

} // namespace

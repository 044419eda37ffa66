// Single-entry queries, deleting, renaming and times of the remote side
// against real servers: a query that fails is never an answer, an existing
// name is never replaced, and times come back to the second.
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "protocols/FtpContractSide.h"

namespace {

using namespace ftp_side;
using namespace TraverserContractCases;

struct TServerParam {
  const char* Name;
  std::unique_ptr<TContractSide> (*Make)();
};

class RemoteOps : public ::testing::TestWithParam<TServerParam> {
protected:
  void SetUp() override { S = GetParam().Make(); }
  tQVFTPFolderTraverse& T() { return dynamic_cast<tQVFTPFolderTraverse&>(*S->Trav); }
  TSideErrorKind KindOfLast() { return SideErrorKindOfCode(T().InOutRes()); }
  // Body runs while the folder Rel has the mode given; the mode goes back.
  void WithMode(const std::string& Rel, mode_t Mode, const std::function<void()>& Body) {
    const std::string P = S->Disk + "/" + Rel;
    ASSERT_EQ(chmod(P.c_str(), Mode), 0);
    Body();
    ASSERT_EQ(chmod(P.c_str(), 0755), 0);
  }
  std::unique_ptr<TContractSide> S;
};

// The answer of Op, false when it raised.
bool FailsQuietly(const std::function<bool()>& Op) {
  try {
    return Op();
  } catch (const std::exception&) {
    return false;
  }
}

TFileTime DiskTime(const std::string& Path) {
  struct stat St {};
  if (stat(Path.c_str(), &St) != 0) return 0;
  return FileTimeUnixEpoch + int64_t(St.st_mtim.tv_sec) * OneSecond + St.st_mtim.tv_nsec / 100;
}

// A name in a folder the server will not show is neither there nor missing:
// every query says it failed, and a pattern search raises instead of
// finding nothing.
TEST_P(RemoteOps, QueryThatFailsIsNoAnswer) {
  S->File("closed/f", "12345");
  S->File("docs/report-2020.pdf", "1234567");
  S->File("docs/other.txt", "1");
  WithMode("closed", 0, [&] {
    EXPECT_FALSE(T().FileExists(PathOf(*S, "closed/f"), false, 1));
    EXPECT_EQ(KindOfLast(), TSideErrorKind::Refused) << T().InOutRes();
    EXPECT_FALSE(T().FileExists(PathOf(*S, "closed/f"), true, 1));
    EXPECT_EQ(KindOfLast(), TSideErrorKind::Refused) << T().InOutRes();
    EXPECT_EQ(T().FileSize(PathOf(*S, "closed/f"), true, 1), -1);
    EXPECT_EQ(KindOfLast(), TSideErrorKind::Refused) << T().InOutRes();
    int64_t Size = -1;
    EXPECT_ANY_THROW(T().FindFileByMask(PathOf(*S, "closed/*"), Size, false, nullptr));
  });
  // Missing is missing.
  EXPECT_FALSE(T().FileExists(PathOf(*S, "nope/f"), false, 1));
  EXPECT_EQ(KindOfLast(), TSideErrorKind::NotFound) << T().InOutRes();
  EXPECT_FALSE(T().FileExists(PathOf(*S, "docs/nope"), false, 1));
  EXPECT_EQ(KindOfLast(), TSideErrorKind::NotFound) << T().InOutRes();
  int64_t Size = -1;
  EXPECT_EQ(T().FindFileByMask(PathOf(*S, "nope/*"), Size, false, nullptr), u"");
  EXPECT_EQ(T().FindFileByMask(PathOf(*S, "docs/*.zip"), Size, false, nullptr), u"");
  // And a pattern finds the remote name and its size.
  EXPECT_EQ(T().FindFileByMask(PathOf(*S, "docs/report*.pdf"), Size, false, nullptr),
            PathOf(*S, "docs/report-2020.pdf"));
  EXPECT_EQ(Size, 7);
  // Encrypted names are matched decrypted, split parts by their decrypted
  // base; the result is the name as listed.
  S->File("docs/ENC.s10.part0001", "0123456789");
  const auto Decrypt = [](const UnicodeString& N) {
    return N == u"other.txt" ? UnicodeString(u"plain.md") : N == u"ENC" ? u"secret" : N;
  };
  EXPECT_EQ(T().FindFileByMask(PathOf(*S, "docs/*.md"), Size, true, Decrypt),
            PathOf(*S, "docs/other.txt"));
  EXPECT_EQ(Size, 1);
  EXPECT_EQ(T().FindFileByMask(PathOf(*S, "docs/secret.s10.part*"), Size, true, Decrypt),
            PathOf(*S, "docs/ENC.s10.part0001"));
  EXPECT_EQ(Size, 10);
}

// A delete the server refuses is no success, even when the check after it
// cannot see the file either.
TEST_P(RemoteOps, RefusedDeleteIsNoSuccess) {
  S->File("closed/f", "1");
  WithMode("closed", 0555, [&] {
    bool Existed = true;
    EXPECT_FALSE(T().DeleteFile(PathOf(*S, "closed/f"), Existed));
    EXPECT_FALSE(Existed);
  });
  EXPECT_EQ(S->Read("closed/f").value_or("-"), "1");
  WithMode("closed", 0, [&] {
    bool Existed = true;
    EXPECT_FALSE(T().DeleteFile(PathOf(*S, "closed/f"), Existed));
    EXPECT_FALSE(Existed);
    EXPECT_NE(KindOfLast(), TSideErrorKind::NotFound) << T().InOutRes();
  });
  EXPECT_EQ(S->Read("closed/f").value_or("-"), "1");
  // A folder that holds only a hidden file is not empty.
  S->File("hidden/.h", "h");
  EXPECT_NE(T().DeleteFolder(PathOf(*S, "hidden")), 0);
  EXPECT_EQ(S->Read("hidden/.h").value_or("-"), "h");
}

// Renaming onto a name that is there fails and keeps both; so does a
// rename into a folder whose names cannot be read.
TEST_P(RemoteOps, RenameNeverReplaces) {
  S->File("one", "1");
  S->File("two", "22");
  S->File("wo/two", "333");
  EXPECT_FALSE(T().RenameFileEx(PathOf(*S, "one"), u"two", nullptr, nullptr));
  EXPECT_NE(Native(T().ErrorMsg()).find("two"), std::string::npos) << Native(T().ErrorMsg());
  try {
    T().QVRename(PathOf(*S, "one"), PathOf(*S, "two"), nullptr, nullptr);
    ADD_FAILURE() << "QVRename replaced an existing name";
  } catch (const EQVFTPError& E) {
    EXPECT_EQ(E.Message(), u"Dateiumbenennung fehlgeschlagen");
    EXPECT_EQ(SideErrorKindOf(E), TSideErrorKind::GiveUp);
  }
  EXPECT_EQ(S->Read("one").value_or("-"), "1");
  EXPECT_EQ(S->Read("two").value_or("-"), "22");
  // A log-in in the path is never shown.
  const UnicodeString WithLogin = u"ftp://user:Pw-4711@" + PathOf(*S, "one").substr(6);
  EXPECT_FALSE(T().RenameFileEx(WithLogin, u"two", nullptr, nullptr));
  EXPECT_EQ(Native(T().ErrorMsg()).find("Pw-4711"), std::string::npos) << Native(T().ErrorMsg());
  EXPECT_FALSE(T().RenameFileEx(WithLogin, u"", nullptr, nullptr));
  EXPECT_EQ(Native(T().ErrorMsg()).find("Pw-4711"), std::string::npos) << Native(T().ErrorMsg());
  WithMode("wo", 0333,
           [&] { EXPECT_NE(T().RenameFile(PathOf(*S, "one"), PathOf(*S, "wo/two")), rrOK); });
  EXPECT_EQ(S->Read("wo/two").value_or("-"), "333");
  EXPECT_EQ(S->Read("one").value_or("-"), "1");
  // What is asked wrongly reaches no server.
  EXPECT_FALSE(T().RenameFileEx(PathOf(*S, "one"), u"", nullptr, nullptr));
  EXPECT_EQ(Native(T().ErrorMsg()).rfind("Invalid rename arguments: ", 0), 0u)
      << Native(T().ErrorMsg());
  // A rename that works, with a time for the new name.
  const TFileTime When = Stamp - 3 * 86400 * OneSecond;
  T().QVRename(PathOf(*S, "one"), u"uno", &When, nullptr);
  EXPECT_EQ(S->Read("uno").value_or("-"), "1");
  EXPECT_EQ((DiskTime(S->Disk + "/uno") - When) / OneSecond, 0);
}

// A path that climbs out of the side with ".." reaches nothing outside it.
TEST_P(RemoteOps, PathThatClimbsReachesNothingOutside) {
  S->File("sub/x", "1");
  const std::string Outside = S->Disk + "-victim";
  ASSERT_TRUE(WriteFileText(Outside, "keep"));
  auto* F = dynamic_cast<TFtpContractSide*>(S.get());
  ASSERT_NE(F, nullptr);
  F->Server->Own(Outside);
  const std::string Case = std::filesystem::path(S->Disk).filename().string();
  const UnicodeString Climb = PathOf(*S, "sub/../../" + Case + "-victim");
  bool Existed = false;
  int32_t Made = 0;
  EXPECT_FALSE(FailsQuietly([&] { return T().DeleteFile(Climb, Existed); }));
  EXPECT_NE(T().RenameFile(Climb, u"taken"), rrOK);
  EXPECT_NE(T().RenameFile(PathOf(*S, "sub/x"), Climb + u"2"), rrOK);
  EXPECT_FALSE(FailsQuietly([&] { return T().FileExists(Climb, false, 1); }));
  EXPECT_NE(KindOfLast(), TSideErrorKind::NotFound);
  EXPECT_FALSE(FailsQuietly([&] { return T().SetTimestampFromUTC(Climb, Stamp, Stamp); }));
  EXPECT_FALSE(
      FailsQuietly([&] { return T().MakeSurePathExists(Climb + u"-dir/x", Made, true, false); }));
  EXPECT_EQ(ReadFileText(Outside), "keep");
  EXPECT_FALSE(std::filesystem::exists(Outside + "2"));
  EXPECT_FALSE(std::filesystem::exists(Outside + "-dir"));
  EXPECT_EQ(S->Read("sub/x").value_or("-"), "1");
  std::filesystem::remove(Outside);
}

// Copiers making the same folders at once each succeed, and every folder
// is counted once.
TEST_P(RemoteOps, FoldersMadeAtOnce) {
  auto Other = GetParam().Make();
  Other->Base = S->Base;
  Other->Trav->BasePath = S->Base;
  const int Paths = 12;
  std::atomic<int32_t> Failed{0};
  int32_t Made = 0;
  auto Make = [&](tQVFolderTraverse& T) {
    for (int I = 0; I < Paths; ++I)
      if (!T.MakeSurePathExists(PathOf(*S, "p" + std::to_string(I) + "/a/b/c"), Made, false, false))
        ++Failed;
  };
  std::thread First([&] { Make(*S->Trav); });
  Make(*Other->Trav);
  First.join();
  EXPECT_EQ(Failed.load(), 0);
  EXPECT_EQ(Made, Paths * 4);
  for (int I = 0; I < Paths; ++I)
    EXPECT_TRUE(S->IsFolder("p" + std::to_string(I) + "/a/b/c")) << I;
}

// Without the right to rename folders nothing is asked of the server.
TEST(RemoteOpsRights, FolderRenameNeedsTheRight) {
  auto S = MakeVsftpdSide();
  auto& T = dynamic_cast<tQVFTPFolderTraverse&>(*S->Trav);
  S->File("dir/in", "1");
  T.FTPSettings.FTPCanRenameFolders = false;
  T.dmDozeRAR->FTPSettings.FTPCanRenameFolders = false;
  EXPECT_EQ(T.CanRename(), 3u);
  EXPECT_EQ(T.RenameFolder(PathOf(*S, "dir"), u"folder"), rrOtherError);
  EXPECT_EQ(S->Read("dir/in").value_or("-"), "1");
  EXPECT_FALSE(S->Exists("folder"));
}

// While scanning threads share the side, what would need the server is
// refused, never answered "not there".
TEST(RemoteOpsRights, SharedSideRefusesRatherThanAnswers) {
  auto S = MakeVsftpdSide();
  tQVFolderTraverse& T = *S->Trav;
  S->File("dir/f", "1");
  T.SetMultiThreadedMode(true);
  int32_t Made = 0;
  bool Existed = false;
  EXPECT_ANY_THROW(T.DirectoryExists(PathOf(*S, "dir"), true));
  EXPECT_ANY_THROW(T.FileExists(PathOf(*S, "dir/f"), false, 1));
  EXPECT_ANY_THROW(T.FileSize(PathOf(*S, "dir/f"), false, 1));
  EXPECT_ANY_THROW(T.MakeSurePathExists(PathOf(*S, "dir/new"), Made, false, false));
  EXPECT_ANY_THROW(T.DeleteFile(PathOf(*S, "dir/f"), Existed));
  EXPECT_ANY_THROW(T.RenameFile(PathOf(*S, "dir/f"), u"g"));
  T.SetMultiThreadedMode(false);
  EXPECT_EQ(S->Read("dir/f").value_or("-"), "1");
  EXPECT_FALSE(S->Exists("dir/new"));
  EXPECT_TRUE(T.DirectoryExists(PathOf(*S, "dir"), true));
}

// A ".." that climbs out of the side's folder never reaches the server: a
// name from a listing or a database cannot steer the run to files beside
// the side. One that stays inside is taken as written.
TEST_P(RemoteOps, PathsThatClimbOutOfTheSideAreRefused) {
  S->File("sub/f", "inner");
  const std::string Beside = S->Disk + "-beside";
  std::filesystem::create_directories(Beside);
  TFtpServer& Server = *dynamic_cast<TFtpContractSide&>(*S).Server;
  Server.Own(Beside);
  const std::string Secret = Beside + "/secret";
  WriteFileText(Secret, "secret");
  Server.Own(Secret);
  const std::string Up = "../" + std::filesystem::path(Beside).filename().string();
  for (const std::string& Rel :
       std::vector<std::string>{Up + "/secret", "sub/../" + Up + "/secret", "sub/../../x"}) {
    SCOPED_TRACE(Rel);
    EXPECT_FALSE(T().FileExists(PathOf(*S, Rel), false, 1));
    EXPECT_EQ(KindOfLast(), TSideErrorKind::Refused) << T().InOutRes();
    TStringStream Got;
    EXPECT_ANY_THROW(T().QVGet(PathOf(*S, Rel), Got, {}));
    EXPECT_EQ(Got.DataString(), "");
    TStringStream Src("over");
    EXPECT_ANY_THROW(T().QVPut(Src, PathOf(*S, Rel), {}));
    bool Existed = false;
    EXPECT_FALSE(FailsQuietly([&] { return T().DeleteFile(PathOf(*S, Rel), Existed); }));
  }
  EXPECT_NE(T().ChDir(PathOf(*S, "sub/../" + Up)), 0);
  EXPECT_EQ(ReadFileText(Secret), "secret");
  EXPECT_FALSE(std::filesystem::exists(S->Disk + "/../x"));
  // Inside the side: the folder above the name, as written.
  EXPECT_TRUE(T().FileExists(PathOf(*S, "sub/../sub/f"), false, 1));
  TStringStream Got;
  T().QVGet(PathOf(*S, "sub/./../sub/f"), Got, {});
  EXPECT_EQ(Got.DataString(), "inner");
}

// Switching the data connection mode is kept for later connections, and
// both modes list.
TEST_P(RemoteOps, SwitchingPassiveMode) {
  S->File("f", "1");
  const bool Was = T().FTPSettings.PassiveMode;
  for (int I = 0; I < 2; ++I) {
    EXPECT_TRUE(T().SwitchPassiveMode());
    EXPECT_EQ(T().FTPSettings.PassiveMode, I == 0 ? !Was : Was);
    int64_t End = -1;
    EXPECT_EQ(List(*S, "", End).count("f"), 1u) << I;
    EXPECT_EQ(End, 18);
  }
}

// A time set is read back to the second; a failed set on a missing name
// leaves the server able to set times; the side's clock offset applies.
TEST_P(RemoteOps, TimesSetAndReadBackToTheSecond) {
  S->File("f", "1");
  S->File("g", "22");
  const TFileTime Odd = Stamp + 37 * OneSecond;
  const TFileTime Whole = Odd - (Odd - FileTimeUnixEpoch) % OneSecond;
  EXPECT_TRUE(T().CanSetTimeStampForFiles(true, false));
  EXPECT_FALSE(T().SetTimestampFromUTC(PathOf(*S, "nope"), Odd, Odd));
  EXPECT_FALSE(S->Exists("nope"));
  EXPECT_TRUE(T().SetTimestampFromUTC(PathOf(*S, "f"), Odd, Odd));
  EXPECT_EQ(DiskTime(S->Disk + "/f"), Whole);
  EXPECT_EQ(T().FileSize(PathOf(*S, "f"), true, 1), 1);
  EXPECT_EQ(T().LastFileTime(), Whole);
  EXPECT_TRUE(T().FileExists(PathOf(*S, "f"), true, 1));
  EXPECT_EQ(T().LastFileTime(), Whole);
  EXPECT_EQ(T().LastFileAttributes(), 0u);
  // Read back exactly, not a few ticks off.
  for (const int64_t Seconds : {1'797'745'500LL, 1'700'000'001LL, 946'684'799LL}) {
    const TFileTime At = FileTimeUnixEpoch + Seconds * OneSecond;
    ASSERT_TRUE(T().SetTimestampFromUTC(PathOf(*S, "f"), At, At));
    EXPECT_EQ(T().FileSize(PathOf(*S, "f"), true, 1), 1);
    EXPECT_EQ(T().LastFileTime(), At) << Seconds;
  }
  T().FTPSettings.SettingTimezoneOffsetMinutes = 60;
  EXPECT_TRUE(T().SetTimestampFromUTC(PathOf(*S, "g"), Odd, Odd));
  EXPECT_EQ(DiskTime(S->Disk + "/g"), Whole + 3600 * OneSecond);
  // Read through the clock the detection found: the time that was set.
  T().FTPSettings.ListingTimezoneOffsetMinutes = -60;
  EXPECT_EQ(T().FileSize(PathOf(*S, "g"), true, 1), 2);
  EXPECT_EQ(T().LastFileTime(), Whole);
}

INSTANTIATE_TEST_SUITE_P(Ftp, RemoteOps,
                         ::testing::Values(TServerParam{"Vsftpd", MakeVsftpdSide},
                                           TServerParam{"PureFtpd", MakePureFtpdSide}),
                         [](const auto& I) { return std::string(I.param.Name); });

// How sure each server is about setting times: vsftpd offers only MDTM,
// which may or may not set; pure-ftpd offers MFMT.
TEST(RemoteOpsTimes, HowSureTheServersAre) {
  struct TCase {
    std::unique_ptr<TContractSide> (*Make)();
    bool Probable;
  };
  for (const TCase& C : {TCase{MakeVsftpdSide, false}, TCase{MakePureFtpdSide, true}}) {
    auto S = C.Make();
    auto& T = dynamic_cast<tQVFTPFolderTraverse&>(*S->Trav);
    EXPECT_TRUE(T.CanSetTimeStampForFiles(true, false));
    EXPECT_EQ(T.CanSetTimeStampForFiles(true, true), C.Probable);
    EXPECT_EQ(T.CanAdjustFolderTimes(), C.Probable);
    EXPECT_NE(T.Capabilities().SetFileTimes, cstNotAtAll);
    // A side told to set times tries even where the server may not.
    T.FTPSettings.FTPSetTimestamp = 1;
    EXPECT_TRUE(T.CanSetTimeStampForFiles(true, true));
  }
}

} // namespace

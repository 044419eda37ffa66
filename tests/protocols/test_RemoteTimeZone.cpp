// The server's time zone measured with probe files, against vsftpd set to
// list local times of a zone and pure-ftpd (whose LIST shows local times,
// its MLSD, MLST and MDTM UTC).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "DozeRARTraverser.h"
#include "DozeRAR_CIS.h"
#include "TestSupport.h"
#include "peers/FtpServers.h"

using namespace peers;

namespace {

constexpr TFileTime ZoneTicksPerSecond = 10000000;

struct TZoneRun {
  TempDir Dir{"qvftptz"};
  TFtpServer Server;
  std::string Error;
  bool Up = false;
  std::unique_ptr<tQVFTPFolderTraverse> Trav;
  // The side's record as a profile keeps it, detection wanted.
  TFTPSettings Record;
  TZoneRun(TFtpServerKind Kind, const std::string& Zone)
      : Server(Kind, TFtpServerTls::None, Dir.path() + "/server") {
    std::filesystem::create_directories(Dir.path() + "/server");
    if (!Zone.empty()) Server.UseLocalTime(Zone);
    Up = Server.Start(Error);
    if (!Up) return;
    RegisterFtpSide();
    TFTPSettings S;
    S.FTPFlags = 1024; // detection wanted
    Trav = std::make_unique<tQVFTPFolderTraverse>(S, TRemoteRunHooks{}, true);
    Trav->BasePath = FromNative("ftp://" + Server.Host() + ":" + std::to_string(Server.Port()) +
                                (Server.WorkFolder() == "/" ? "" : Server.WorkFolder()));
    Trav->SetLogin(Server.User(), Server.Password());
    Record.FTPFlags = 1024;
    Record.PassiveMode = true;
  }
  // Connects the side as a run does, measuring the zone when the record
  // has not measured it today.
  bool Connect() {
    return Trav->Connect(Trav->BasePath, true, Record, nullptr, nullptr, false, false, true, false,
                         false, false, true, true, UnicodeString());
  }
  // The side's folder on the server, where the probes go.
  UnicodeString Folder() const { return FromNative(Server.WorkFolder()); }
  // Nothing of the probes is left on the server.
  std::vector<std::string> Left() const {
    std::vector<std::string> R;
    for (const auto& E : std::filesystem::directory_iterator(Server.LocalWork()))
      R.push_back(E.path().filename().string());
    return R;
  }
};

} // namespace

TEST(RemoteTimeZone, OffsetsAreQuarterHoursRoundedAwayFromZero) {
  struct {
    double Minutes;
    int32_t Rounded;
  } const Table[] = {{-60, -60},  {-44, -45},     {-14, -15},     {-7.4, 0}, {7.5, 15},
                     {-7.5, -15}, {-330.2, -330}, {-344.6, -345}, {0, 0},    {22.4, 15}};
  for (const auto& R : Table)
    EXPECT_EQ(RoundToQuarterHour(R.Minutes), R.Rounded) << R.Minutes;
  EXPECT_FALSE(HasTimeOfDay(45000.0));
  EXPECT_TRUE(HasTimeOfDay(45000.5));
}

// A server that lists the local time of its zone gives the zone's offset,
// the quarter hours of Kathmandu included.
TEST(RemoteTimeZone, ListingOffsetOfAServerInLocalTime) {
  for (const auto& [Zone, Offset] : std::vector<std::pair<std::string, int32_t>>{
           {"Asia/Kolkata", -330}, {"Asia/Kathmandu", -345}}) {
    TZoneRun R(TFtpServerKind::Vsftpd, Zone);
    ASSERT_TRUE(R.Up) << R.Error;
    EXPECT_TRUE(R.Trav->DetectTimezone(R.Folder())) << Zone;
    EXPECT_EQ(R.Trav->FTPSettings.ListingTimezoneOffsetMinutes, Offset) << Zone;
    EXPECT_TRUE(R.Trav->FTPSettings.FTPFlags & 512);
    // Listing in local time is no reason to prepare the server at each run.
    EXPECT_FALSE(R.Trav->FTPSettings.FTPFlags & 2048) << Zone;
    // vsftpd takes a time it is given in the zone it lists in: a time to
    // set must be moved by the zone's offset the other way.
    EXPECT_EQ(R.Trav->FTPSettings.SettingTimezoneOffsetMinutes, -Offset) << Zone;
    EXPECT_TRUE(R.Trav->FTPSettings.FTPFlags & 1024) << "the probes could not be deleted";
    EXPECT_EQ(R.Left(), std::vector<std::string>{}) << Zone;
    EXPECT_FALSE(R.Trav->InTimezoneCheck);
    EXPECT_FALSE(NoRetryFlag);
  }
}

// A probe listed in the first minute of the server's day shows "00:00": a
// time of day, not a bare date, so the zone is measured as at any other
// minute. The server's zone is the one whose clock is at 00:00 now.
TEST(RemoteTimeZone, AProbeListedInTheFirstMinuteOfTheServersDayIsMeasured) {
  for (const TFtpServerKind Kind : {TFtpServerKind::Vsftpd, TFtpServerKind::PureFtpd}) {
    // The probe is listed within the minute the zone is chosen for.
    for (int I = 0; I < 25 && time(nullptr) % 60 > 35; ++I)
      sleep(1);
    const int64_t Minute = int64_t(time(nullptr)) / 60;
    const int MinuteOfDay = int(Minute % 1440);
    int East = (1440 - MinuteOfDay) % 1440;
    if (East > 720) East -= 1440;
    // POSIX zones count west of UTC.
    char Zone[32];
    snprintf(Zone, sizeof Zone, "QVT%c%02d:%02d", East > 0 ? '-' : '+', std::abs(East) / 60,
             std::abs(East) % 60);
    TZoneRun R(Kind, Zone);
    ASSERT_TRUE(R.Up) << R.Error;
    EXPECT_TRUE(R.Trav->DetectTimezone(R.Folder())) << FtpServerName(Kind) << " " << Zone;
    // The zone's offset to the quarter hour; the listing shows no seconds.
    const int32_t Listing = R.Trav->FTPSettings.ListingTimezoneOffsetMinutes;
    EXPECT_LE(std::abs(Listing + East), 9) << FtpServerName(Kind) << " " << Zone;
    if (std::abs(East) > 9) {
      EXPECT_NE(Listing, 0) << FtpServerName(Kind) << " " << Zone;
    }
    EXPECT_EQ(R.Left(), std::vector<std::string>{}) << Zone;
    if (Kind != TFtpServerKind::Vsftpd) continue;
    // vsftpd's MDTM gives its clock as well: a time at its midnight three
    // days ago is moved by the zone as any other.
    ASSERT_TRUE(R.Connect()) << Native(R.Trav->GetLastFTPError());
    tQVFTPFolderTraverse& T = *R.Trav;
    T.FTPSettings.ListingTimezoneOffsetMinutes = -East;
    T.FTPSettings.SettingTimezoneOffsetMinutes = East;
    const TFileTime At = FileTimeUnixEpoch + (Minute * 60 - 86400 * 3) * ZoneTicksPerSecond;
    const UnicodeString Url = T.BasePath;
    TStringStream Data("zone");
    TQVTransferOptions Put;
    Put.TargetTime = At;
    T.QVPut(Data, Url + u"/midnight.txt", Put);
    EXPECT_EQ(T.TravGetFileSize(Url + u"/midnight.txt", true, false, false, 1, 0), 4);
    EXPECT_EQ(T.LastFileTime(), At) << Zone;
    TStringStream Got;
    TFileTime Source = 0;
    TQVTransferOptions Get;
    Get.SourceTime = &Source;
    T.QVGet(Url + u"/midnight.txt", Got, Get);
    EXPECT_EQ(Source, At) << Zone;
  }
}

TEST(RemoteTimeZone, AServerInUTCHasNoOffsets) {
  for (const TFtpServerKind Kind : {TFtpServerKind::Vsftpd, TFtpServerKind::PureFtpd}) {
    TZoneRun R(Kind, "");
    ASSERT_TRUE(R.Up) << R.Error;
    EXPECT_TRUE(R.Trav->DetectTimezone(R.Folder())) << FtpServerName(Kind);
    EXPECT_EQ(R.Trav->FTPSettings.ListingTimezoneOffsetMinutes, 0) << FtpServerName(Kind);
    EXPECT_EQ(R.Trav->FTPSettings.SettingTimezoneOffsetMinutes, 0) << FtpServerName(Kind);
    EXPECT_FALSE(R.Trav->FTPSettings.FTPFlags & 2048);
    EXPECT_EQ(R.Left(), std::vector<std::string>{});
  }
}

// The probes go into the side alone: a folder not there yet is made for
// them, and one that cannot be made is not measured; the log-in folder
// above gets nothing either way.
TEST(RemoteTimeZone, AMissingFolderIsMadeAndNothingGoesAboveIt) {
  TZoneRun R(TFtpServerKind::PureFtpd, "Asia/Kolkata");
  ASSERT_TRUE(R.Up) << R.Error;
  const std::string Work = R.Server.LocalWork();
  EXPECT_TRUE(R.Trav->DetectTimezone(u"/no/such/folder"));
  EXPECT_EQ(R.Trav->FTPSettings.ListingTimezoneOffsetMinutes, -330);
  EXPECT_TRUE(std::filesystem::is_directory(Work + "/no/such/folder"));
  EXPECT_TRUE(std::filesystem::is_empty(Work + "/no/such/folder"));
  EXPECT_EQ(R.Left(), std::vector<std::string>{"no"});
  peers::WriteWhole(Work + "/a file", "x");
  R.Server.Own(Work + "/a file");
  EXPECT_FALSE(R.Trav->DetectTimezone(u"/a file/below"));
  EXPECT_EQ(R.Trav->FTPSettings.ListingTimezoneOffsetMinutes, 0);
  auto Left = R.Left();
  std::sort(Left.begin(), Left.end());
  EXPECT_EQ(Left, (std::vector<std::string>{"a file", "no"}));
  EXPECT_TRUE(R.Trav->FTPSettings.FTPFlags & 1024) << "detection was given up for good";
  EXPECT_FALSE(R.Trav->InTimezoneCheck);
  EXPECT_FALSE(NoRetryFlag);
}

TEST(RemoteTimeZone, ASideInUTCByItsOwnDeclarationIsNotProbed) {
  TZoneRun R(TFtpServerKind::PureFtpd, "");
  ASSERT_TRUE(R.Up) << R.Error;
  R.Trav->ForceUTCAlways = true;
  R.Trav->FTPSettings.ListingTimezoneOffsetMinutes = 99;
  EXPECT_TRUE(R.Trav->DetectTimezone(u""));
  EXPECT_EQ(R.Trav->FTPSettings.ListingTimezoneOffsetMinutes, 0);
  EXPECT_FALSE(R.Trav->FTPSettings.FTPFlags & 512);
}

// Connecting measures the zone once a day and keeps it in the side's
// record; listed times then come out in UTC.
TEST(RemoteTimeZone, ConnectingMeasuresOnceADayAndListingsComeOutInUTC) {
  TZoneRun R(TFtpServerKind::Vsftpd, "Asia/Kolkata");
  ASSERT_TRUE(R.Up) << R.Error;
  const std::string File = R.Server.LocalWork() + "/listed.txt";
  peers::WriteWhole(File, "x");
  R.Server.Own(File);
  const time_t Now = time(nullptr);
  TFTPSettings& Record = R.Record;
  const UnicodeString Url = R.Trav->BasePath;
  ASSERT_TRUE(R.Connect()) << Native(R.Trav->GetLastFTPError());
  EXPECT_EQ(Record.ListingTimezoneOffsetMinutes, -330);
  EXPECT_TRUE(Record.FTPFlags & 512);
  EXPECT_GT(Record.LastTimezoneDetectedAt, 0);
  PDirType F = nullptr;
  ASSERT_EQ(R.Trav->FindFirst(Url + u"/listed.txt", faAnyFile, F, {.ForceFreshRead = true}), 0);
  // vsftpd lists minutes: the UTC time is within one of the file's.
  const int64_t Listed = (F->Time - FileTimeUnixEpoch) / 10'000'000;
  EXPECT_LE(std::llabs(Listed - int64_t(Now)), 90) << Listed << " vs " << Now;
  R.Trav->FindClose(F);
  // The same day again: no probes, the record's offsets stay in force.
  R.Trav->Disconnect();
  const TDateTime When = Record.LastTimezoneDetectedAt;
  ASSERT_TRUE(R.Connect());
  EXPECT_EQ(Record.LastTimezoneDetectedAt, When);
  EXPECT_EQ(R.Trav->FTPSettings.ListingTimezoneOffsetMinutes, -330);
  EXPECT_EQ(R.Left(), std::vector<std::string>{"listed.txt"});
}

// With the zone measured, every time that passes between the side and the
// server is moved by it, whichever way the time goes: set with an upload or
// a rename, read back after an upload, from a download, from a search by
// mask and from listings. vsftpd lists, reports and takes its local time;
// pure-ftpd only lists it by LIST, and gives UTC in MLSD, MLST and MDTM.
TEST(RemoteTimeZone, EveryTimeToAndFromTheServerIsMovedByTheZone) {
  struct {
    TFtpServerKind Kind;
    int32_t Setting;
    bool ListOnly;
  } const Servers[] = {{TFtpServerKind::Vsftpd, 330, false}, {TFtpServerKind::PureFtpd, 0, true}};
  for (const auto& C : Servers) {
    const std::string Name = FtpServerName(C.Kind);
    TZoneRun R(C.Kind, "Asia/Kolkata");
    ASSERT_TRUE(R.Up) << R.Error;
    TFTPSettings& Record = R.Record;
    const UnicodeString Url = R.Trav->BasePath;
    ASSERT_TRUE(R.Connect()) << Native(R.Trav->GetLastFTPError());
    ASSERT_EQ(Record.ListingTimezoneOffsetMinutes, -330) << Name;
    EXPECT_EQ(Record.SettingTimezoneOffsetMinutes, C.Setting) << Name;
    EXPECT_EQ((Record.FTPFlags & 0x2000000) != 0, C.ListOnly) << Name;
    tQVFTPFolderTraverse& T = *R.Trav;
    // Whole minutes: LIST shows no seconds.
    const int64_t Unix = (int64_t(time(nullptr)) - 86400 * 3) / 60 * 60;
    const TFileTime At = FileTimeUnixEpoch + Unix * ZoneTicksPerSecond;
    const TFileTime Later = At + 3600 * ZoneTicksPerSecond;
    auto DiskTime = [&](const std::string& File) {
      struct stat St {};
      EXPECT_EQ(::stat((R.Server.LocalWork() + "/" + File).c_str(), &St), 0) << File;
      return int64_t(St.st_mtime);
    };
    {
      TStringStream Data("zone");
      TQVTransferOptions O;
      O.TargetTime = At;
      O.NeedEffectiveDestStamp = true;
      T.QVPut(Data, Url + u"/up.txt", O);
    }
    EXPECT_EQ(DiskTime("up.txt"), Unix) << Name;
    TFileTime Kept = 0;
    int64_t KeptSize = 0;
    ASSERT_TRUE(T.GetLastUploadedEffectiveFileTimeAndSize(Kept, KeptSize));
    EXPECT_EQ(Kept, At) << Name;
    EXPECT_EQ(KeptSize, 4);
    {
      TStringStream Got;
      TFileTime Source = 0;
      TQVTransferOptions O;
      O.SourceTime = &Source;
      T.QVGet(Url + u"/up.txt", Got, O);
      EXPECT_EQ(Source, At) << Name;
    }
    int64_t Size = 0;
    EXPECT_NE(T.FindFileByMask(Url + u"/up.*", Size, false, nullptr), u"");
    EXPECT_EQ(T.LastFileTime(), At) << Name;
    EXPECT_EQ(T.TravGetFileSize(Url + u"/up.txt", true, false, false, 1, 0), 4);
    EXPECT_EQ(T.LastFileTime(), At) << Name;
    // The side's own listing: "LIST -alR" where the server lists
    // recursively, LIST folder by folder where it does not.
    PDirType F = nullptr;
    ASSERT_EQ(T.FindFirst(Url + u"/up.txt", faAnyFile, F,
                          {.ForceFreshRead = true, .PrepareRecursive = true}),
              0)
        << Name;
    EXPECT_EQ(F->Time, At) << Name;
    T.FindClose(F);
    // A failed direct query: from then on sizes and times come from listings.
    T.DirectSIZEFailCount = T.ListSizeFailCount + 1;
    EXPECT_EQ(T.TravGetFileSize(Url + u"/up.txt", true, false, false, 1, 0), 4);
    EXPECT_EQ(T.LastFileTime(), At) << Name;
    ASSERT_TRUE(T.RenameFileEx(Url + u"/up.txt", u"moved.txt", &Later, &Later));
    EXPECT_EQ(DiskTime("moved.txt"), Unix + 3600) << Name;
  }
}

// A time exactly at the server's midnight: the exact times of the server
// (the one it kept after an upload, the one it answers when asked alone)
// and the time of day LIST shows of a recent file are moved by its zone like
// any other; only a listed bare date stays as it is.
TEST(RemoteTimeZone, AnExactTimeAtTheServersMidnightIsMovedToo) {
  TZoneRun R(TFtpServerKind::Vsftpd, "Asia/Kolkata");
  ASSERT_TRUE(R.Up) << R.Error;
  const UnicodeString Url = R.Trav->BasePath;
  ASSERT_TRUE(R.Connect()) << Native(R.Trav->GetLastFTPError());
  ASSERT_EQ(R.Record.ListingTimezoneOffsetMinutes, -330);
  tQVFTPFolderTraverse& T = *R.Trav;
  // Midnight in Kolkata (UTC+5:30) three days ago: 18:30 UTC the day before.
  const int64_t Day = (int64_t(time(nullptr)) - 86400 * 3) / 86400 * 86400;
  const int64_t Unix = Day - 19800;
  const TFileTime At = FileTimeUnixEpoch + Unix * ZoneTicksPerSecond;
  TStringStream Data("midnight");
  TQVTransferOptions O;
  O.TargetTime = At;
  O.NeedEffectiveDestStamp = true;
  T.QVPut(Data, Url + u"/night.txt", O);
  struct stat St {};
  ASSERT_EQ(::stat((R.Server.LocalWork() + "/night.txt").c_str(), &St), 0);
  EXPECT_EQ(int64_t(St.st_mtime), Unix);
  TFileTime Kept = 0;
  int64_t KeptSize = 0;
  ASSERT_TRUE(T.GetLastUploadedEffectiveFileTimeAndSize(Kept, KeptSize));
  EXPECT_EQ(Kept, At);
  EXPECT_TRUE(T.LastUploadedEffectiveTimeIsExact());
  TFileTime Exact = 0;
  ASSERT_TRUE(T.ExactFileTime(Url + u"/night.txt", Exact));
  EXPECT_EQ(Exact, At);
  // LIST gives this recent file its time of day, 00:00: no bare date.
  PDirType F = nullptr;
  ASSERT_EQ(T.FindFirst(Url + u"/night.txt", faAnyFile, F,
                        {.ForceFreshRead = true, .PrepareRecursive = true}),
            0);
  EXPECT_EQ(F->Time, At);
  EXPECT_EQ(F->Flags & efNoTimeOfDay, 0u);
  T.FindClose(F);
}

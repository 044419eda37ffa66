/*
 * Exercises the fixed-width string in which a sync profile's settings are stored: writing it with
 * OptionsString, reading it back with LoadOptions, and picking single facts out of it with the
 * OptionsString... readers. Positions are 1-based, as in the cell table, so every direct index or
 * substr subtracts one. Most tests fill a profile, write it, load the string into a second profile
 * of the same name and compare settings, cells or both. Others edit or cut the string first, to
 * pin down what a damaged, short or older one loads as. The cell table itself is also walked, so
 * that gaps and settings that do not survive show up without a hand-written list.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Basics.h"
#include "DateUtils.h"
#include "SyncProfileBaseClass.h"
#include "SyncProfileOptions.h"
#include "SyncProfileOptionsTable.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfileSchedule.h"
#include "../SyncProfileTestSupport.h"
#include "TestSupport.h"
#include "TestWords.h"

namespace {

// The codes of Width characters from 1-based position Pos.
std::vector<int> Codes(const AnsiString& Opt, int Pos, int Width) {
  std::vector<int> R;
  // The cast to uint8_t matters: codes run up to 255, and a plain char may be signed, which would
  // turn 224 into -32 in the comparison.
  for (int i = 0; i < Width; ++i)
    R.push_back(static_cast<uint8_t>(Opt.at(static_cast<size_t>(Pos - 1 + i))));
  return R;
}
std::string Cell(const AnsiString& Opt, int Pos, int Width) {
  // substr cuts silently at the end of the string but throws if the start lies beyond it, so a
  // caller should have checked the length first.
  return Opt.substr(static_cast<size_t>(Pos - 1), static_cast<size_t>(Width));
}

// Expected cells, computed by hand from the cell table, not by the writer.
TEST(OptionsString, KnownAnswerCells) {
  // The values are picked to hit special rules of the writer as well as plain ones: negatives,
  // zeros, out-of-range numbers and a NUL character.
  tSyncProfileBase P(U("kat"));
  P.StoredLeftPath = U("/data/left");
  P.StoredRightPath = U("/backup/right");
  P.LeftToRight = true;
  P.RightToLeft = false;
  P.HTMLParseLimit = 1000;
  P.RightFTPSettings.SettingTimezoneOffsetMinutes = -300;
  P.TimeWindow.MinTime = 0.5;
  P.TimeWindow.MaxTime = 0;
  P.NextDateTime = EncodeDate(2020, 1, 1) + 0.5;
  P.WarnDeleting = -10;
  P.TimeWindow.Weekdays = 0x60; // Saturday and Sunday
  P.HoursOld = 0.5;
  P.MaxVersions = 0;
  P.Secs = 75;
  P.SecurityFlag2 = 0;
  P.SharesFlag = 2;
  P.ScanningThreads = 500;
  P.RightFTPSettings.FTPMethod = 3;
  P.MaxSecondsDiff = 7;
  P.LeftDriveCheckedForUSB = '\0';
  const AnsiString O = P.OptionsString(false);

  // ASSERT rather than EXPECT, because the lines below index fixed positions and would read past
  // the end of a shorter string.
  ASSERT_EQ(O.size(), 2895u);
  EXPECT_EQ(O[1168 - 1], 'k');
  EXPECT_EQ(O[2895 - 1], 'Z');
  EXPECT_EQ(Cell(O, 1004, 2), "  ");
  // LeftDriveCheckedForUSB was set to NUL above; the writer stores a blank for it, so no NUL gets
  // into the string.
  EXPECT_EQ(O.find('\0'), AnsiString::npos);
  // Text is padded on the right with blanks: 10 characters of path and 245 blanks fill the 255 of
  // the cell.
  EXPECT_EQ(Cell(O, 1, 255), "/data/left" + std::string(245, ' '));
  EXPECT_EQ(Cell(O, 256, 13), "/backup/right");
  EXPECT_EQ(Cell(O, 1068, 2), "NY");
  // Numbers are stored in base 224, lowest digit first, each digit shifted by 32 to stay clear of
  // control characters: (136-32) + (36-32)*224 = 104 + 896 = 1000.
  EXPECT_EQ(Codes(O, 1180, 3), (std::vector<int>{136, 36, 32}));
  // The time zone offset is shifted to be positive before it is written: 132 + 7*224 = 1700, which
  // is -300 + 2000.
  EXPECT_EQ(Codes(O, 616, 3), (std::vector<int>{164, 39, 32}));
  // MinTime and MaxTime use the same digits. 0.5 gives 96*224 + 96*224*224 = 4838400, and the next
  // cell holds exactly twice that, a full day: a MaxTime of 0 is written as the end of the day.
  EXPECT_EQ(Codes(O, 1169, 3), (std::vector<int>{32, 128, 128}));
  EXPECT_EQ(Codes(O, 1172, 3), (std::vector<int>{32, 224, 224}));
  // NextDateTime counts tenths of a second: the digits 32, 133, 95, 9 and 15 make 37870416000,
  // which is 43831.5 days * 864000.
  EXPECT_EQ(Codes(O, 1026, 5), (std::vector<int>{64, 165, 127, 41, 47}));
  EXPECT_EQ(Codes(O, 985, 1), (std::vector<int>{122}));
  // Bit 0x20 is set in every stored weekday cell, and Saturday and Sunday move up one bit to make
  // room: 0x20 + 0x40 + 0x80 = 0xE0.
  EXPECT_EQ(Codes(O, 1663, 1), (std::vector<int>{0xE0}));
  // HoursOld is stored in whole seconds: 0.5 * 3600 = 1800, right-aligned in six columns.
  EXPECT_EQ(Cell(O, 1015, 6), "  1800");
  // MaxVersions was 0 and is stored as 1.
  EXPECT_EQ(Cell(O, 1113, 4), "   1");
  // Secs of 75 is no valid second and is stored as code 32, the digit zero.
  EXPECT_EQ(Cell(O, 1023, 1), " ");
  // The dollar sign is 0x24: a SecurityFlag2 of 0 is written with the bits 0x20 and 0x04 set.
  EXPECT_EQ(Cell(O, 1178, 1), "$");
  EXPECT_EQ(Cell(O, 1268, 1), " ");
  EXPECT_EQ(Codes(O, 1361, 1), (std::vector<int>{255}));
  // The writer also corrects the profile itself: 500 threads become 223, the largest digit that
  // fits one character (223 + 32 = 255).
  EXPECT_EQ(P.ScanningThreads, 223);
  // FTPMethod 3 is stored with 128 added, giving 131.
  EXPECT_EQ(Codes(O, 1009, 1), (std::vector<int>{131}));
  EXPECT_EQ(Cell(O, 988, 5), "    7");
  EXPECT_EQ(Cell(O, 1083, 1), " ");
}

TEST(OptionsString, EmptyPathIsStoredAsNotGiven) {
  tSyncProfileBase P(U("e"));
  const AnsiString O = P.OptionsString(false);
  // The placeholder is a fixed German text in the stored format, not a display string; changing or
  // translating it would change what an empty path is stored as.
  EXPECT_EQ(Cell(O, 1, 15), "Nicht angegeben");
}

// A provider's stored name reads as it always did: a replaced interface
// as its successor, with the side's path; every other name as written.
TEST(OptionsString, StoredProviderNamesReadAsBefore) {
  const struct {
    const char* Stored;
    const char16_t* Path;
    const char* Read;
    const char16_t* ReadPath;
  } Cases[] = {
      {"DropBox", u"ext://cloud/DropBox/x", "DropBoxV2", u"ext://cloud/DropBoxV2/x"},
      {"dropbox", u"ext://cloud/dropbox/x", "dropbox", u"ext://cloud/dropbox/x"},
      {"DropBoxV2", u"ext://cloud/DropBoxV2/x", "DropBoxV2", u"ext://cloud/DropBoxV2/x"},
      {"Mega", u"ext://cloud/Mega/x", "Mega", u"ext://cloud/Mega/x"},
      {"MTP", u"ext://cloud/MTP/x", "MTP", u"ext://cloud/MTP/x"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Stored);
    tSyncProfileBase A(U("names"));
    A.StoredRightPath = C.Path;
    A.RightFTPSettings.FTPMethod = 16;
    A.RightFTPSettings.sExternalProtocolName = C.Stored;
    tSyncProfileBase B(U("names"));
    ASSERT_TRUE(B.LoadOptions(A.OptionsString(true), false));
    EXPECT_EQ(B.RightFTPSettings.sExternalProtocolName, C.Read);
    EXPECT_EQ(S(B.StoredRightPath), S(C.ReadPath));
  }
}

// Writing, reading and writing again gives the same string and the same
// settings.
TEST(OptionsString, RoundTripOfEverySetting) {
  tSyncProfileBase A(U("rt"));
  SetEverySetting(A);
  const AnsiString O1 = A.OptionsString(true);
  tSyncProfileBase B(U("rt"));
  ASSERT_TRUE(B.LoadOptions(O1, false));
  // The domain is read from its side key, not from its cell.
  B.RunAsDomain = A.RunAsDomain;
  const AnsiString O2 = B.OptionsString(true);
  EXPECT_EQ(O1, O2);
  // The string comparison above only says that something differs; this names each 1-based
  // position, which can be looked up in the cell table. The smaller size keeps the loop in range
  // if the lengths differ too.
  for (size_t i = 0; i < std::min(O1.size(), O2.size()); ++i)
    if (O1[i] != O2[i]) ADD_FAILURE() << "position " << i + 1 << " differs";
  // Equal strings alone would not show a setting that is lost in both writes, so the settings
  // themselves are compared, many of them against the literal values that SetEverySetting gives.
  EXPECT_EQ(S(B.StoredLeftPath), S(A.StoredLeftPath));
  EXPECT_EQ(S(B.StoredVersionsFolder), S(A.StoredVersionsFolder));
  EXPECT_EQ(S(B.EncryptionPassword), "geheim-ß");
  EXPECT_EQ(S(B.Connection1.Username), "conn-user");
  EXPECT_EQ(S(B.Connection1.Password), "conn-pass");
  EXPECT_EQ(B.RightFTPSettings.sProxyUser, "proxyuser");
  EXPECT_EQ(B.RightFTPSettings.sProxyPassword, "proxypass");
  EXPECT_EQ(B.LeftFTPSettings.sCertificatePassword, "lcpw");
  EXPECT_EQ(B.RightFTPSettings.sCertificatePassword, "rcpw");
  EXPECT_EQ(B.LeftFTPSettings.NewSSLVersion, 0);
  EXPECT_EQ(B.RightFTPSettings.NewSSLVersion, 2);
  EXPECT_EQ(B.LeftFTPSettings.sExternalProtocolName, "Google Drive");
  EXPECT_EQ(B.SSHOpt.SFTPVersionSet, 0x38);
  EXPECT_EQ(B.SSHOpt.MACAlgorithms, 0x7F0F);
  EXPECT_EQ(B.TimeWindow.Weekdays, 0x55);
  EXPECT_EQ(B.FolderMappingMode, sfmDirect);
  EXPECT_EQ(B.SCAction, scaDeletePermanently);
  EXPECT_EQ(B.MoveFilesMode, mmRenameSource);
  EXPECT_EQ(B.LinuxPermissionMode, 5);
  EXPECT_EQ(S(B.SetLinuxPermissions), "0640");
  EXPECT_FLOAT_EQ(B.AdvSpeedLimit.MBPerSec[6], 7.5f);
  // An additional time of 0 is midnight and a real entry: whether it counts is told by the flag in
  // UseAdditionalTimes, not by the value.
  EXPECT_TRUE(B.UseAdditionalTimes[3]);
  EXPECT_DOUBLE_EQ(B.AdditionalTimes[3], 0);
  EXPECT_FALSE(B.UseAdditionalTimes[2]);
  // This ID is above the largest signed 32-bit number, so it would come back negative if it passed
  // through an int.
  EXPECT_EQ(B.OriginalDriveCVolID, 3735928559u);
  EXPECT_EQ(B.Connection1.IdentifyByVolumeSize, 123456789012LL);
  // Compared with a tolerance of 1e-9 days, roughly a tenth of a millisecond, because the date
  // goes through a stored form and back.
  EXPECT_NEAR(B.LastRun, 45000.123456789, 1e-9);
  EXPECT_EQ(B.OverrideRecipients, "admin@example.org");
}

// The cell table covers the string from 1 to 2895 without a gap or an overlap.
TEST(OptionsString, CellTableCoversTheStringInOrder) {
  // Next is the position where the coming cell has to start. A larger Pos means a gap, a smaller
  // one an overlap or a wrong order; after the last cell it must be 2895 + 1.
  int32_t Next = 1;
  for (const TOptionsCell& C : OptionsCellTable()) {
    EXPECT_EQ(C.Pos, Next) << C.Setting;
    Next = C.Pos + C.Width;
  }
  EXPECT_EQ(Next, 2896);
}

// Every setting that the table reads and writes by its kind alone survives a
// write and a read with a value other than the fresh one, and that value
// stands in its own cell.
TEST(OptionsString, RoundTripOfEveryCellOfTheTable) {
  // Each check starts from new profiles, so that a value set for one cell cannot hide or cause a
  // difference in another.
  auto Fresh = [] {
    auto P = std::make_unique<tSyncProfileBase>(U("cells"));
    P->StoredLeftPath = U("/l");
    // A stored empty algorithm set gives every SSH option its default.
    P->DefaultSSHOptions();
    return P;
  };
  // The untouched string that each changed cell is compared with.
  const AnsiString Ref = Fresh()->OptionsString(false);
  // A value other than the fresh one that the cell holds.
  auto Other = [](const TOptionsCell& C, int64_t Now) -> int64_t {
    switch (C.Kind) {
    case TCellKind::Flag:
      return !Now;
    case TCellKind::Char:
      return Now == 'x' ? 'y' : 'x';
    case TCellKind::Offset:
      // With a range, the value tried is one of its ends, so the limits are tested as well.
      if (C.HasRange) return Now == C.Max ? C.Min : C.Max;
      return Now == 5 ? 6 : 5;
    case TCellKind::Base224:
      // The value is taken relative to Min, since the digits may count from there: Min + 7, or Min
      // + 8 if the setting already has the first.
      return C.Min + (Now == C.Min + 7 ? 8 : 7);
    default:
      return Now == 7 ? 8 : 7;
    }
  };
  // Checks one setting: Set changes it in a fresh profile, Same compares it
  // after a write and a read.
  auto Check = [&](const TOptionsCell& C, const std::string& What, auto Set, auto Same) {
    SCOPED_TRACE(std::to_string(C.Pos) + " " + What);
    auto A = Fresh();
    Set(*A);
    const AnsiString O = A->OptionsString(false);
    // A wrong length would shift the later cells and make the comparison at C.Pos meaningless.
    ASSERT_EQ(O.size(), Ref.size());
    // Shows that the setting is written to the cell the table names. Without it a value stored in
    // some other place would still pass the comparison after the load.
    EXPECT_NE(Cell(O, C.Pos, C.Width), Cell(Ref, C.Pos, C.Width));
    auto B = Fresh();
    ASSERT_TRUE(B->LoadOptions(O, false));
    EXPECT_TRUE(Same(*A, *B));
  };
  int Checked = 0;
  for (const TOptionsCell& C : OptionsCellTable()) {
    // Left out are cells that are not read back, cells with their own reading function and special
    // ones: a generic value need not come back unchanged from those.
    if (C.NotRead || C.Read || C.Kind == TCellKind::Special) continue;
    const TCellField& F = C.Field;
    ++Checked;
    if (C.Kind == TCellKind::Bits) {
      for (const TCellBit& Bt : C.Bits) {
        // Negating the value only makes sense for one-bit fields; wider fields within a cell are
        // skipped here.
        if (Bt.Width != 1) continue;
        Check(
            C, std::string(C.Setting) + " bit " + std::to_string(Bt.Bit),
            [&](tSyncProfileBase& P) { Bt.Field.Set(P, !Bt.Field.Get(P)); },
            [&](const tSyncProfileBase& X, const tSyncProfileBase& Y) {
              return Bt.Field.Get(X) == Bt.Field.Get(Y);
            });
      }
    } else if (F.Get) {
      // The accessors tell the type of the setting: Get and Set for whole numbers, Real for
      // floating-point ones, Wide and Narrow for the two kinds of text. The first one present
      // decides which value is tried.
      Check(
          C, C.Setting, [&](tSyncProfileBase& P) { F.Set(P, Other(C, F.Get(P))); },
          [&](const tSyncProfileBase& X, const tSyncProfileBase& Y) {
            return F.Get(X) == F.Get(Y);
          });
    } else if (F.Real) {
      // Both numbers end in .5 and are exact in binary, so the result can be compared with ==
      // instead of a tolerance. 45000.5 is a plausible date and time for the kinds that are not
      // plain reals.
      Check(
          C, C.Setting,
          [&](tSyncProfileBase& P) { F.Real(P) = C.Kind == TCellKind::Real ? 1234.5 : 45000.5; },
          [&](tSyncProfileBase& X, tSyncProfileBase& Y) { return F.Real(X) == F.Real(Y); });
    } else if (F.Wide) {
      // The umlaut checks that wide text survives its conversion, which plain ASCII would not
      // show.
      Check(
          C, C.Setting, [&](tSyncProfileBase& P) { F.Wide(P) = U("äbc"); },
          [&](tSyncProfileBase& X, tSyncProfileBase& Y) { return F.Wide(X) == F.Wide(Y); });
    } else if (F.Narrow) {
      Check(
          C, C.Setting, [&](tSyncProfileBase& P) { F.Narrow(P) = "abc"; },
          [&](tSyncProfileBase& X, tSyncProfileBase& Y) { return F.Narrow(X) == F.Narrow(Y); });
    }
  }
  // Guards against a filter that skips nearly everything and lets the test pass without testing. A
  // cell of bits counts once, however many bits it has.
  EXPECT_GT(Checked, 100);
}

// The comparison cell holds the copying of extra streams in its top bit,
// which is on by default: the cell's other settings are read back with it.
TEST(OptionsString, ComparisonCellSettingsSurviveBesideTheTopBit) {
  struct TCase {
    const char* Name;
    void (*Set)(tSyncProfileBase&);
    bool (*Get)(const tSyncProfileBase&);
  };
  // The lambdas capture nothing, which is what lets them convert to the plain function pointers of
  // TCase.
  const TCase Cases[] = {
      {"LeftRemoteListing", [](tSyncProfileBase& P) { P.LeftRemoteListing = true; },
       [](const tSyncProfileBase& P) { return P.LeftRemoteListing; }},
      {"RightRemoteListing", [](tSyncProfileBase& P) { P.RightRemoteListing = true; },
       [](const tSyncProfileBase& P) { return P.RightRemoteListing; }},
      {"BinaryCompMode", [](tSyncProfileBase& P) { P.BinaryCompMode = bcmStandard; },
       [](const tSyncProfileBase& P) { return P.BinaryCompMode == bcmStandard; }},
      {"PreserveLastAccess", [](tSyncProfileBase& P) { P.PreserveLastAccess = true; },
       [](const tSyncProfileBase& P) { return P.PreserveLastAccess; }}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    tSyncProfileBase A(U("cmp"));
    A.StoredLeftPath = U("/l");
    // With CopyADS on, the top bit is set next to the bit under test; the load must separate the
    // two and bring both back.
    A.CopyADS = true; // the setting's default
    C.Set(A);
    tSyncProfileBase B(U("cmp"));
    ASSERT_TRUE(B.LoadOptions(A.OptionsString(false), false));
    EXPECT_TRUE(C.Get(B));
    EXPECT_TRUE(B.CopyADS);
  }
}

// A value too wide for its cell is clamped, logged by name, and never moves
// the cells after it.
TEST(OptionsString, TooWideValuesAreClampedInTheirCells) {
  // A file-age filter in both, so that the date range cells agree.
  auto Fresh = [] {
    auto P = std::make_unique<tSyncProfileBase>(U("wide"));
    P->ToDaysOld = 1;
    return P;
  };
  const AnsiString Ref = Fresh()->OptionsString(false);
  struct Case {
    const char* Setting;
    int Pos, Width;
    void (*Set)(tSyncProfileBase&);
    std::string Stored;
  } Cases[] = {
      {"HoursOld", 1015, 6, [](tSyncProfileBase& P) { P.HoursOld = 300; }, "999999"},
      {"MaxSecondsDiff", 988, 5, [](tSyncProfileBase& P) { P.MaxSecondsDiff = 1234567; }, "99999"},
      {"Days", 1046, 4, [](tSyncProfileBase& P) { P.Days = 123456; }, "9999"},
      {"RetryAfterSeconds", 1272, 5, [](tSyncProfileBase& P) { P.RetryAfterSeconds = -123456; },
       "-9999"},
      {"MaximumReruns", 1210, 3, [](tSyncProfileBase& P) { P.MaximumReruns = 2000000000; },
       std::string{char(255), char(255), char(255)}},
      {"RealTimeDeletionsSafetyDelay", 1209, 1,
       [](tSyncProfileBase& P) { P.RealTimeDeletionsSafetyDelay = 900; },
       std::string(1, char(255))},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Setting);
    auto P = Fresh();
    C.Set(*P);
    // Started after the value is set and before the write, so that it collects what the write
    // logs.
    ConsoleCapture Con;
    const AnsiString O = P->OptionsString(false);
    ASSERT_EQ(O.size(), Ref.size());
    EXPECT_EQ(Cell(O, C.Pos, C.Width), C.Stored);
    // Everything before and after the cell must equal the reference, which proves that the clamped
    // value did not spill over or push its neighbours.
    EXPECT_EQ(O.substr(0, C.Pos - 1), Ref.substr(0, C.Pos - 1));
    EXPECT_EQ(O.substr(C.Pos - 1 + C.Width), Ref.substr(C.Pos - 1 + C.Width));
    const std::string Log = Con.Text();
    EXPECT_NE(Log.find("\"wide\""), std::string::npos) << Log;
    // The blank after the name keeps a short name such as Days from matching a longer one that
    // starts the same way.
    EXPECT_NE(Log.find(std::string("setting ") + C.Setting + " "), std::string::npos) << Log;
  }
}

// Every weekday set survives a write and a read; the empty set is every day.
TEST(OptionsString, EveryWeekdaySetSurvives) {
  for (int d = 0; d < 128; ++d) {
    tSyncProfileBase P(U("w"));
    P.TimeWindow.Weekdays = uint8_t(d);
    const AnsiString O = P.OptionsString(false);
    tSyncProfileBase Q(U("w"));
    ASSERT_TRUE(Q.LoadOptions(O, false));
    // The load turns the empty set into all seven days, 0x7F, so a profile without any weekday
    // marked can still run.
    EXPECT_EQ(Q.TimeWindow.Weekdays, d == 0 ? 0x7F : d) << d;
    TTimeWindow W;
    W.Weekdays = uint8_t(d);
    TTimeWindow R;
    // The bare cell conversion keeps an empty set empty; turning it into every day is the job of
    // the load, not of these two functions.
    CellToTimeWindowDays(TimeWindowDaysToCell(W), R);
    EXPECT_EQ(R.Weekdays, d);
  }
  // Stored cells of the existing format: Monday to Friday, Saturday, Sunday.
  const struct {
    uint8_t Code, Days;
  } Old[] = {{0x3F, 0x1F}, {0x60, 0x20}, {0xA0, 0x40}, {0xE1, 0x61}, {0x20, 0x7F}};
  // Decoding drops the fixed bit 0x20 and moves the weekend back down: 0xE1 has Monday (0x01),
  // 0x40 for Saturday and 0x80 for Sunday, which gives 0x01 + 0x20 + 0x40 = 0x61. The bare 0x20 is
  // the empty set and loads as 0x7F.
  for (const auto& C : Old) {
    tSyncProfileBase P(U("w"));
    AnsiString O = P.OptionsString(false);
    O[1663 - 1] = char(C.Code);
    tSyncProfileBase Q(U("w"));
    ASSERT_TRUE(Q.LoadOptions(O, false));
    EXPECT_EQ(Q.TimeWindow.Weekdays, C.Days) << int(C.Code);
  }
}

// What "/LIST" says starts a profile: each way by its name, a real-time
// profile as one, not as "Scheduled: Yes".
TEST(OptionsString, TheScheduleTextNamesEachWayTheProfileStarts) {
  const struct {
    const char* What;
    void (*Set)(tSyncProfileBase&);
    std::string Text;
  } Cases[] = {
      {"none", [](tSyncProfileBase&) {}, "Not Scheduled"},
      {"real-time", [](tSyncProfileBase& P) { P.MonitorChanges = true; },
       "Real-time: runs when its folders change"},
      {"continuous", [](tSyncProfileBase& P) { P.ContinuousSync = true; },
       "Continuous: runs again after each run"},
      {"when available", [](tSyncProfileBase& P) { P.CheckNetwork = true; },
       "When available: runs when its folders become available"},
      {"start-up", [](tSyncProfileBase& P) { P.RunUponStartUp = true; },
       "At the scheduler's start"},
      {"daily and real-time",
       [](tSyncProfileBase& P) {
         P.ScheduledNormally = P.RepeatAfter = P.MonitorChanges = true;
         P.Days = 1;
         P.NextDateTime = EncodeDateTime(2027, 1, 2, 2, 0, 0, 0);
       },
       "Schedule: Profil täglich um 02:00 (als nächstes am "},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    tSyncProfileBase P(U("when"));
    C.Set(P);
    const std::string T = OptionsStringScheduleText(P.OptionsString(false)).c_str();
    // Only the beginning is compared, because a scheduled profile's text goes on with its next
    // date and further start reasons.
    EXPECT_EQ(T.substr(0, C.Text.size()), C.Text) << T;
    EXPECT_EQ(T.find("Scheduled: Yes"), std::string::npos) << T;
    if (std::string(C.What) == "daily and real-time")
      EXPECT_NE(T.find("; Real-time: runs when its folders change"), std::string::npos) << T;
  }
}

// Short and damaged stored strings: refused with a line naming the profile,
// or loaded with defaults for the damaged cells; nothing raises.
TEST(OptionsString, ShortStringsAreRefusedOrLoadWithoutRaising) {
  tSyncProfileBase Src(U("len"));
  Src.StoredLeftPath = U("/l");
  const AnsiString Full = Src.OptionsString(false);
  // 1066 is the longest length that is refused and 1067 the shortest that loads; the two loops
  // meet at this limit.
  for (size_t n : {size_t(1), size_t(500), size_t(1066)}) {
    tSyncProfileBase P(U("short one"));
    ConsoleCapture Con;
    EXPECT_FALSE(P.LoadOptions(Full.substr(0, n), false));
    EXPECT_NE(Con.Text().find("\"short one\""), std::string::npos);
    // A refused string leaves the profile as it was: the path that is present in the 500 and 1066
    // characters has not been taken over.
    EXPECT_EQ(S(P.StoredLeftPath), "");
  }
  // The lengths sit around places where reading changes: 1167 ends just before the version letter
  // at 1168, and 2894 lacks only the closing character.
  for (size_t n : {size_t(1067), size_t(1100), size_t(1167), size_t(1168), size_t(2047),
                   size_t(2600), size_t(2738), size_t(2894)}) {
    SCOPED_TRACE(n);
    const AnsiString Part = Full.substr(0, n);
    tSyncProfileBase P(U("len"));
    EXPECT_NO_THROW(EXPECT_TRUE(P.LoadOptions(Part, false)));
    EXPECT_EQ(S(P.StoredLeftPath), "/l");
    // The results do not matter here. These readers get the raw string without a LoadOptions
    // before them, so each has to cope with a missing cell by itself.
    EXPECT_NO_THROW({
      OptionsStringIsUTF8(Part);
      OptionsStringLeftPath(Part);
      OptionsStringRightPath(Part);
      OptionsStringNextDateTime(Part);
      OptionsStringDisabled(Part);
      OptionsStringRunsAutomatically(Part);
      OptionsStringScheduleText(Part);
      OptionsStringWarnIfNotRunForDays(Part);
    });
  }
  // An empty string counts as UTF-8, whereas one that ends before the version letter does not.
  EXPECT_TRUE(OptionsStringIsUTF8(""));
  EXPECT_FALSE(OptionsStringIsUTF8(Full.substr(0, 1100)));
  EXPECT_TRUE(OptionsStringIsUTF8(Full));
}

TEST(OptionsString, DamagedCellsLoadDefaultsAndNameTheCell) {
  tSyncProfileBase Src(U("dmg"));
  Src.MaxSecondsDiff = 9;
  Src.RetryAfterSeconds = 77;
  AnsiString O = Src.OptionsString(false);
  // The replacement is exactly five characters, as wide as the cell, so only this cell is damaged
  // and the others keep their places.
  O.replace(988 - 1, 5, "  abc");
  ConsoleCapture Con;
  tSyncProfileBase P(U("dmg"));
  ASSERT_TRUE(P.LoadOptions(O, false));
  // The damaged cell gives the default 2, not the stored 9, while the intact cell checked next
  // keeps its 77.
  EXPECT_EQ(P.MaxSecondsDiff, 2);
  EXPECT_EQ(P.RetryAfterSeconds, 77);
  const std::string Log = Con.Text();
  EXPECT_NE(Log.find("\"dmg\""), std::string::npos) << Log;
  EXPECT_NE(Log.find("988 (MaxSecondsDiff)"), std::string::npos) << Log;
  EXPECT_NE(Log.find("abc"), std::string::npos) << Log;
}

// A speed-limit cell whose digits are no single's 32 bits loads the
// defaults with a line naming the cell, and the load does not raise.
TEST(OptionsString, DamagedSpeedLimitCellLoadsTheDefaults) {
  tSyncProfileBase Src(U("dmg"));
  Src.AdvSpeedLimit.MBPerSec[0] = 3;
  AnsiString O = Src.OptionsString(false);
  // Damages only the second group of five characters in the cell. Five digits of 223 make 224^5 -
  // 1 = 563949338623, far more than 32 bits can hold.
  O.replace(2632 - 1 + 5, 5, std::string(5, char(255)));
  ConsoleCapture Con;
  tSyncProfileBase P(U("dmg"));
  EXPECT_NO_THROW(EXPECT_TRUE(P.LoadOptions(O, false)));
  // One bad group discards the whole cell: the first limit is the default 10 again, although 3 was
  // stored.
  EXPECT_FLOAT_EQ(P.AdvSpeedLimit.MBPerSec[0], 10);
  EXPECT_FLOAT_EQ(P.AdvSpeedLimit.ToTimes[0], 0.75f);
  // The last moment of the day, one second before midnight: 1 - 1/86400 is about 0.9999884.
  EXPECT_FLOAT_EQ(P.AdvSpeedLimit.ToTimes[6], 0.99998844f);
  const std::string Log = Con.Text();
  EXPECT_NE(Log.find("\"dmg\""), std::string::npos) << Log;
  EXPECT_NE(Log.find("2632 (AdvSpeedLimit)"), std::string::npos) << Log;
}

// Checks the readers that take one fact from a stored string without loading a profile, including
// their answers when the cell is missing or invalid.
TEST(OptionsString, QuickReaders) {
  tSyncProfileBase P(U("q"));
  P.StoredLeftPath = U("/a");
  P.StoredRightPath = U("/b");
  P.LeftToRight = true;
  P.RightToLeft = true;
  P.Days = 0;
  P.Hours = 2;
  P.Mins = 30;
  P.Secs = 0;
  P.ScheduledNormally = true;
  P.MoveFilesMode = mmOverwriteDest;
  P.WarnIfNotRunForDays = 12;
  AnsiString O = P.OptionsString(false);
  EXPECT_EQ(S(OptionsStringLeftPath(O)), "/a");
  EXPECT_EQ(S(OptionsStringRightPath(O)), "/b");
  EXPECT_EQ(OptionsStringDirectionArrows(O), "<->");
  EXPECT_TRUE(OptionsStringScheduledNormally(O));
  EXPECT_EQ(OptionsStringMoveFilesMode(O), 2);
  EXPECT_EQ(OptionsStringWarnIfNotRunForDays(O), 12);
  // The cell lies beyond position 2600, so the cut string has none and the reader answers 0.
  EXPECT_EQ(OptionsStringWarnIfNotRunForDays(O.substr(0, 2600)), 0);
  EXPECT_EQ(S(UTF8Decode(OptionsStringScheduleDescription(O))),
            "Profil ausführen alle 2 Stunden 30 Minuten");
  // 7 is not a known mode; the reader falls back to 0 instead of passing the number on.
  O[1358 - 1] = '7';
  EXPECT_EQ(OptionsStringMoveFilesMode(O), 0);
}

} // namespace

namespace {

// A stored string of a fresh profile with some cells replaced.
AnsiString StoredWith(std::initializer_list<std::pair<int, std::string>> Cells,
                      size_t Length = 2895) {
  tSyncProfileBase P(U("edge"));
  P.StoredLeftPath = U("/l");
  AnsiString O = P.OptionsString(false);
  // Each text overwrites as many characters as it has, so the length stays the same; a text longer
  // than its cell would run into the next one.
  for (const auto& [Pos, Text] : Cells)
    O.replace(static_cast<size_t>(Pos - 1), Text.size(), Text);
  return O.substr(0, Length);
}

std::unique_ptr<tSyncProfileBase> Loaded(const AnsiString& O) {
  auto P = std::make_unique<tSyncProfileBase>(U("edge"));
  // Reports a refused load but still returns the profile, so the caller's own comparison runs too.
  EXPECT_TRUE(P->LoadOptions(O, false));
  return P;
}

TEST(OptionsString, ReadingRulesOfSingleCells) {
  // 401 days together with 3 hours: with a Y at 1025 the days are dropped, without it the hours
  // are.
  EXPECT_EQ(Loaded(StoredWith({{1046, " 401"}, {1050, "   3"}, {1025, "Y"}}))->Days, 0);
  EXPECT_EQ(Loaded(StoredWith({{1046, " 401"}, {1050, "   3"}}))->Hours, 0);
  // Code 120 is 120 - 32 = 88 seconds, which is cut to 59.
  EXPECT_EQ(Loaded(StoredWith({{1023, std::string(1, char(120))}}))->Secs, 59);
  EXPECT_EQ(
      Loaded(StoredWith({{1259, std::string(1, char(97 + 150))}}))->UnattendedDeleteMaxPercent, 90);
  EXPECT_EQ(Loaded(StoredWith({{1793, "2"}}))->EncryptionLevel, 6);
  EXPECT_EQ(Loaded(StoredWith({{1268, " "}}))->SharesFlag, 1);
  // A bare drive letter gets its backslash on loading. The blanks fill the cell to 255 characters.
  EXPECT_EQ(Loaded(StoredWith({{1, "C:" + std::string(253, ' ')}}))->StoredLeftPath, U("C:\\"));
  // Before "k" the second security set always carries bit 0x04.
  EXPECT_EQ(Loaded(StoredWith({{1168, "j"}, {1178, "$"}}))->SecurityFlag2, 0x24);
  EXPECT_EQ(Loaded(StoredWith({{1178, "!"}}))->SecurityFlag2, 0x21);
  // The exclamation mark is 0x21. With version letter "j" the load adds 0x04 and gives 0x25, while
  // the current "k" leaves it at 0x21.
  EXPECT_EQ(Loaded(StoredWith({{1168, "j"}, {1178, "!"}}))->SecurityFlag2, 0x25);
  // Old version: the same plain paths.
  EXPECT_EQ(Loaded(StoredWith({{1168, " "}}))->StoredLeftPath, U("/l"));
}

TEST(OptionsString, ReadingRulesThatDependOnLength) {
  tSyncProfileBase Src(U("edge"));
  Src.StoredLeftPath = U("ftp://h/x");
  Src.LeftFTPSettings.FTPPort = 2121;
  Src.UnattendedReplaceMaxPercent = 40;
  Src.SplitLargeFiles = 5 * 1048576;
  const AnsiString O = Src.OptionsString(false);
  // A string of exactly 2047 characters gets the default port 21; one character less or more and
  // the stored 2121 is read. A length test with < or >= would break this.
  EXPECT_EQ(Loaded(O.substr(0, 2047))->LeftFTPSettings.FTPPort, 21);
  EXPECT_EQ(Loaded(O.substr(0, 2046))->LeftFTPSettings.FTPPort, 2121);
  EXPECT_EQ(Loaded(O.substr(0, 2048))->LeftFTPSettings.FTPPort, 2121);
  tSyncProfileBase Fresh(U("edge"));
  // The percentage stands at position 2739: cut just before it, the load keeps the default.
  EXPECT_EQ(Loaded(O.substr(0, 2738))->UnattendedReplaceMaxPercent,
            Fresh.UnattendedReplaceMaxPercent);
  EXPECT_EQ(Loaded(O.substr(0, 2739))->UnattendedReplaceMaxPercent, 40);
  // A split size of 5 MiB is read as 0, whereas 20 MiB comes back unchanged.
  EXPECT_EQ(Loaded(O)->SplitLargeFiles, 0);
  Src.SplitLargeFiles = 20 * 1048576;
  EXPECT_EQ(Loaded(Src.OptionsString(false))->SplitLargeFiles, 20 * 1048576);
}

TEST(OptionsString, VersionsFolderAcrossTwoCells) {
  tSyncProfileBase Src(U("edge"));
  // 47 ASCII bytes, then a two-byte character split between the cells.
  Src.StoredVersionsFolder = UnicodeString(48, u'a') + U("é") + UnicodeString(100, u'b');
  auto P = Loaded(Src.OptionsString(false));
  // The text has 48 + 2 + 100 = 150 bytes and 48 + 2 + 79 = 129 come back, so the limit counts
  // bytes, not characters, and the two-byte character comes through whole.
  EXPECT_EQ(S(P->StoredVersionsFolder), std::string(48, 'a') + "é" + std::string(79, 'b'));
}

// The old scheme is rewritten on loading: the account stays in front of the login marker, the
// protocol name is put before the folder, and the method and protocol name are set to match.
TEST(OptionsString, OldGoogleDocsPathBecomesAProtocolPath) {
  tSyncProfileBase Src(U("edge"));
  Src.StoredRightPath = U("GDOCS://me") + LoginMarker + U("folder");
  auto P = Loaded(Src.OptionsString(false));
  EXPECT_EQ(S(P->StoredRightPath), S(U("ext://me") + LoginMarker + U("Google Drive/folder")));
  EXPECT_EQ(P->RightFTPSettings.FTPMethod, 16);
  EXPECT_EQ(P->RightFTPSettings.sExternalProtocolName, "Google Drive");
}

} // namespace

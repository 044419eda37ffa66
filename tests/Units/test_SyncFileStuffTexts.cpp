#include "SyncFileStuffTexts.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "DateUtils.h"
#include "QVUtils.h"
#include "UnitsTestSupport.h"

namespace fs = std::filesystem;

namespace {

// Restores the process-wide values a test changes.
struct TSettingsScope {
  TFormatSettings OldFormat = FormatSettings;
  uint8_t OldUnit = FileSizeUnit;
  TStatusTextClock OldClock = StatusTextClock.load();
  UnicodeString OldLabels = VolumeLabelFolder;
  UnicodeString OldMounts = MountInfoFile;
  bool OldUserMutexes = UserSpecificMutexes.load();
  ~TSettingsScope() {
    FormatSettings = OldFormat;
    FileSizeUnit = OldUnit;
    StatusTextClock = OldClock;
    VolumeLabelFolder = OldLabels;
    MountInfoFile = OldMounts;
    UserSpecificMutexes = OldUserMutexes;
  }
};

// 2024-05-15 12:00:00.
TDateTime FixedNow() {
  return EncodeDate(2024, 5, 15) + 0.5;
}

TDateTime At(int Y, int M, int D, int H, int Mi, int S) {
  return EncodeDate(Y, M, D) + (H * 3600.0 + Mi * 60.0 + S) / 86400.0;
}

} // namespace

TEST(ReservedMarkers, ExactlyTheSixStates) {
  for (int V = 499999; V <= 500006; ++V) {
    EXPECT_EQ(IsReservedTimestampMarker(V), V >= 500000 && V <= 500005) << V;
    EXPECT_EQ(IsWaitingMarker(V), V == 500000 || V == 500001 || V == 500004 || V == 500005) << V;
  }
  EXPECT_FALSE(IsReservedTimestampMarker(500000.5));
}

TEST(FormatByteSize, UnitsAndSettings) {
  TSettingsScope Keep;
  const struct {
    uint8_t Unit;
    int64_t Size;
    const char* Separator;
    const char* Text;
  } Cases[] = {
      {0, 1536, " ", "1.5 kB"},
      {0, 0, " ", "0.0 kB"},
      {0, 1048576, " ", "1.0 MB"},
      {0, 1073741824, "", "1.0GB"},
      {0, 1099511627776LL * 2, " ", "2.0 TB"},
      {1, 1099511627776LL * 2, " ", "2048.0 GB"}, // no terabytes
      {5, 1099511627776LL, " ", "1.0 TB"},
      {4, 1536, " ", "0.0 GB"},
      {3, 1536, " ", "0.0 MB"},
      {0, -1536, " ", "-1.5kB"},
      {0, INT64_MIN, " ", "-8388608.0TB"},
  };
  for (const auto& C : Cases) {
    FileSizeUnit = C.Unit;
    EXPECT_EQ(FormatByteSize(C.Size, UTF8Decode(C.Separator)), UTF8Decode(C.Text))
        << int(C.Unit) << " " << C.Size;
  }
  FileSizeUnit = 0;
  FormatSettings.DecimalSeparator = u',';
  EXPECT_EQ(FormatByteSize(1536), u"1,5 kB");
}

TEST(FormatByteSize, ShortAndWithBytesFollowSizeText) {
  TSettingsScope Keep;
  FileSizeUnit = 0;
  const int64_t Sizes[] = {0, 500, 1536, 5000000, 3000000000LL};
  for (int64_t S : Sizes) {
    const UnicodeString Full = Trim(SizeText(S, false, 0));
    const UnicodeString Short = FormatByteSizeShort(S, 0);
    EXPECT_EQ(Short.find(u'B'), UnicodeString::npos) << S;
    const UnicodeString With = FormatByteSizeWithBytes(S);
    if (Full.find(u'B') == UnicodeString::npos)
      EXPECT_EQ(With, Full + u" Bytes") << S;
    else
      EXPECT_EQ(With, Full) << S;
  }
  EXPECT_NE(FormatByteSizeShort(5000000, 0).find(u'k'), UnicodeString::npos);
}

TEST(ParseByteSizeText, Table) {
  TSettingsScope Keep;
  FormatSettings.DecimalSeparator = u',';
  FormatSettings.ThousandSeparator = u'.';
  const struct {
    const char* Text;
    int64_t Result;
  } Cases[] = {
      {"1,5 MB", 1572864},
      {"1,5MB", 1572864},
      {"2 kb", 2048},
      {"1 GB", 1073741824},
      {"1 TB", 1099511627776LL},
      {"1.024", 1024},
      {"1.024 K", 1048576},
      {" 17 ", 17},
      {"0,5 k", 512},
      {"", -1},
      {"MB", -1},
      {"abc", -1},
      {"0x10", -1},
      {"1e400 T", -1},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(ParseByteSizeText(UTF8Decode(C.Text), -1), C.Result) << C.Text;
}

TEST(SnapTimeToFullMinute, Table) {
  const struct {
    int H, M, S;
    int EH, EM, ES;
    bool Changed;
  } Cases[] = {
      {10, 0, 59, 10, 1, 0, true},  {10, 0, 1, 10, 0, 0, true},  {10, 0, 30, 10, 0, 30, false},
      {10, 59, 59, 11, 0, 0, true}, {10, 0, 0, 10, 0, 0, false},
  };
  for (const auto& C : Cases) {
    TDateTime T = At(2024, 5, 15, C.H, C.M, C.S);
    EXPECT_EQ(SnapTimeToFullMinute(T), C.Changed) << C.H << ":" << C.M << ":" << C.S;
    EXPECT_NEAR(T, At(2024, 5, 15, C.EH, C.EM, C.ES), 1e-9);
  }
  TDateTime Late = At(2024, 5, 15, 23, 59, 59);
  EXPECT_TRUE(SnapTimeToFullMinute(Late));
  EXPECT_NEAR(Late, At(2024, 5, 16, 0, 0, 0), 1e-9);
  TDateTime Frac = At(2024, 5, 15, 8, 0, 30) + 0.4 / 86400.0;
  EXPECT_TRUE(SnapTimeToFullMinute(Frac));
  EXPECT_NEAR(Frac, At(2024, 5, 15, 8, 0, 30), 1e-9);
}

TEST(ProfileStateText, Table) {
  TSettingsScope Keep;
  StatusTextClock = &FixedNow;
  const UnicodeString Yesterday = DateToStr(EncodeDate(2024, 5, 14));
  const UnicodeString Later = DateToStr(EncodeDate(2024, 5, 20));
  const UnicodeString Earlier = DateToStr(EncodeDate(2024, 5, 1));
  const struct {
    bool TimerOff;
    TDateTime Next;
    bool Html, WithSeconds;
    UnicodeString Text;
  } Cases[] = {
      {false, 500000, false, false, U("Warten auf Verfügbarkeit")},
      {false, 500001, false, false, U("Überwachung der Ordner")},
      {false, 500002, false, false, u"Warten auf Log-On"},
      {true, 500002, false, false, u"Warten auf Log-On"},
      {true, 500003, false, false, u"Warten auf Log-Off"},
      {false, 500004, false, false, u"Warten auf Trennung"},
      {false, 500005, false, false, u"Pause"},
      {true, 500000, false, false, u"Timer AUS"},
      {true, 500005, true, false, u"Timer AUS"},
      {false, -1, false, false, u"Invalid timestamp: -1"},
      {false, 1000001.5, false, false, u"Invalid timestamp: 1000001.5"},
      {false, 34999, false, false, u""},
      {false, At(2024, 5, 15, 10, 0, 59), false, false, u"Heute, 10:01"},
      {false, At(2024, 5, 15, 10, 0, 1), false, false, u"Heute, 10:00"},
      {false, At(2024, 5, 16, 7, 30, 0), false, false, u"Morgen, 07:30"},
      {false, At(2024, 5, 14, 7, 30, 0), false, false, u"Gestern, 07:30"},
      {false, At(2024, 5, 20, 7, 30, 0), false, false, Later + u", 07:30"},
      {false, At(2024, 5, 1, 7, 30, 0), false, false, Earlier + u", 07:30"},
      {false, At(2024, 5, 15, 14, 5, 30), false, true, u"Heute, 14:05:30"},
      {false, At(2024, 5, 15, 14, 5, 30), true, false,
       u"<html>Heute, <font color=\"#AA5500\">14:05</font>"},
      {true, At(2024, 5, 15, 9, 0, 0), false, false, u"Timer AUS"}, // already due
      {true, At(2024, 5, 15, 14, 5, 30), false, true, u"Timer AUS (14:05)"},
      {true, At(2024, 5, 20, 14, 5, 0), false, false, u"Timer AUS (" + Later + u" 14:05)"},
      {true, At(2024, 5, 20, 14, 5, 0), true, false,
       u"<html>Timer AUS (" + Later + u" <font color=\"#AA5500\">14:05</font>)"},
  };
  int i = 0;
  for (const auto& C : Cases) {
    EXPECT_EQ(ProfileStateText(C.TimerOff, C.Next, C.Html, C.WithSeconds), C.Text)
        << "case " << i << ": " << UTF8Encode(C.Text);
    ++i;
  }
}

TEST(ColorToHtmlHex, ReversesTheBytePairs) {
  EXPECT_EQ(ColorToHtmlHex(0x0055AA), u"AA5500");
  EXPECT_EQ(ColorToHtmlHex(0x123456), u"563412");
  EXPECT_EQ(ColorToHtmlHex(0), u"000000");
}

TEST(ProfileRunningMutexName, PlainAndUserSpecific) {
  TSettingsScope Keep;
  UserSpecificMutexes = false;
  EXPECT_EQ(ProfileRunningMutexName(u"Backup"),
            u"Global\\quorvanta$zirb$profilerunningmutex$Backup");
  // Characters a mutex name cannot hold are shifted.
  const UnicodeString Odd = ProfileRunningMutexName(u"a:b");
  EXPECT_EQ(Odd.find(u':'), UnicodeString::npos);
  UserSpecificMutexes = true;
  const UnicodeString User = ProfileRunningMutexName(u"Backup");
  const UnicodeString Prefix = u"Global\\quorvanta$zirb$profilerunningmutex$Backup$";
  ASSERT_EQ(User.compare(0, Prefix.size(), Prefix), 0) << UTF8Encode(User);
  EXPECT_EQ(User.find(u'\\', 7), UnicodeString::npos); // domain "\" became "___"
  EXPECT_NE(User.find(u"___"), UnicodeString::npos);
}

TEST(ZipVolumeFileName, Table) {
  const struct {
    const char* Name;
    int N;
    const char* Result;
  } Cases[] = {
      {"x.zip", 1, "x.z01"},
      {"x.zip", 0, "x.zip"},
      {"x.Z05", 2, "x.Z02"},
      {"x.ZIP", 12, "x.Z12"},
      {"x.z07", 0, "x.zip"},
      {"/d/x.zip", 100, "/d/x.z100"},
      {"x.zip.s500.part0002", 3, "x.z03"},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(ZipVolumeFileName(UTF8Decode(C.Name), C.N), UTF8Decode(C.Result)) << C.Name;
  const char* Bad[] = {"x.rar", "x.Z", "x.z0a", "x"};
  for (const char* B : Bad)
    EXPECT_THROW(ZipVolumeFileName(UTF8Decode(B), 1), Exception) << B;
  try {
    ZipVolumeFileName(u"x.rar", 1);
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), u"Not a zip filename: x.rar");
  }
}

TEST(ContainsUrlUnsafeChars, Table) {
  EXPECT_FALSE(ContainsUrlUnsafeChars("a/b%20c"));
  EXPECT_TRUE(ContainsUrlUnsafeChars("a b"));
  EXPECT_TRUE(ContainsUrlUnsafeChars("a#b"));
  EXPECT_TRUE(ContainsUrlUnsafeChars("<x"));
  EXPECT_TRUE(ContainsUrlUnsafeChars("x>"));
  EXPECT_FALSE(ContainsUrlUnsafeChars(""));
}

TEST(FindVolumeForPath, LabelsResolveToMountPoints) {
  TSettingsScope Keep;
  TempDir D("qvvol");
  fs::create_directory(D.File("by-label"));
  WriteFileText(D.File("dev-backup"), "");
  WriteFileText(D.File("dev-spaced"), "");
  fs::create_symlink(D.File("dev-backup"), D.File("by-label/BACKUP"));
  fs::create_symlink(D.File("dev-spaced"), D.File("by-label/My\\x20Disk"));
  fs::create_symlink(D.File("dev-nowhere"), D.File("by-label/GONE"));
  const std::string Mounts = "22 1 0:21 / /proc rw - proc proc rw\n"
                             "40 1 8:1 / /media/backup rw,relatime - ext4 " +
                             D.File("dev-backup") +
                             " rw\n"
                             "41 1 8:2 / /media/my\\040disk rw shared:5 - ext4 " +
                             D.File("dev-spaced") + " rw\n";
  WriteFileText(D.File("mountinfo"), Mounts);
  VolumeLabelFolder = UTF8Decode(D.File("by-label"));
  MountInfoFile = UTF8Decode(D.File("mountinfo"));

  const struct {
    const char* In;
    const char* Out;
  } Cases[] = {
      {"BACKUP:/photos/2024", "/media/backup/photos/2024"},
      {"backup:\\photos", "/media/backup/photos"}, // label case ignored
      {"BACKUP:", "/media/backup"},
      {"My Disk:docs", "/media/my disk/docs"},
      {"C:\\data", "C:\\data"}, // a drive letter
      {"\\\\server\\share\\x", "\\\\server\\share\\x"},
      {"/abs/path:x", "/abs/path:x"},
      {"ftp://host:21/x", "ftp://host:21/x"},
      {"relative/no-colon", "relative/no-colon"},
      {"x", "x"},
  };
  for (const auto& C : Cases) {
    UnicodeString P = UTF8Decode(C.In);
    FindVolumeForPath(P);
    EXPECT_EQ(P, UTF8Decode(C.Out)) << C.In;
  }

  const char* Missing[] = {"NOPE:/x", "GONE:/x", "../x:/y"};
  for (const char* M : Missing) {
    UnicodeString P = UTF8Decode(M);
    ConsoleCapture Quiet;
    try {
      FindVolumeForPath(P);
      ADD_FAILURE() << M << " did not raise";
    } catch (const EVolumeNotFound& E) {
      const std::string Label = std::string(M).substr(0, std::string(M).find(':'));
      EXPECT_EQ(E.Message(), U("Datenträger konnte nicht gefunden werden:  ") + UTF8Decode(Label));
      EXPECT_NE(dynamic_cast<const SoftException*>(&E), nullptr);
    }
    EXPECT_EQ(P, UTF8Decode(M));
  }
}

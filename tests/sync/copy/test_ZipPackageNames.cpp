// The names of zip packages, against fixtures/zip_package_answers.py.
#include <gtest/gtest.h>

#include "DateUtils.h"
#include "SyncFileCopy.h"

namespace {

std::string S(const UnicodeString& U) {
  return UTF8Encode(U);
}

TEST(ZipPackageNames, EachKindOfPackageHasItsOwnBaseName) {
  TZipPackageNaming N;
  N.MainThreadId = 4660;
  N.RunID = 7;
  N.ThreadId = 18446744073709551615ull;
  N.ProfileName = u"Mein: Profil/'x'";
  N.LeftSubPath = u"\\Fotos\\2026";
  // The first that applies: remote unzip, profile name, top-level folder.
  EXPECT_EQ(S(ZipPackageBaseName(N)), "Backup 4660.7.18446744073709551615");
  N.TopLevelSeparately = true;
  EXPECT_EQ(S(ZipPackageBaseName(N)), "Fotos");
  N.LeftSubPath = u"";
  EXPECT_EQ(S(ZipPackageBaseName(N)), "Top Level");
  N.UseProfileName = true;
  EXPECT_EQ(S(ZipPackageBaseName(N)), S(MakeValidFileName(N.ProfileName, true)));
  EXPECT_EQ(S(ZipPackageBaseName(N)).find_first_of("/:"), std::string::npos);
  N.RemoteUnzip = true;
  EXPECT_EQ(S(ZipPackageBaseName(N)), "Quorvanta ZIP Package 4660.7");
}

TEST(ZipPackageNames, TheTimeStampUsesDotsBetweenHoursMinutesAndSeconds) {
  EXPECT_EQ(S(ZipPackageStampedName(u"Quorvanta ZIP Package 4660.7",
                                    EncodeDateTime(2026, 12, 18, 1, 2, 3, 0))),
            "Quorvanta ZIP Package 4660.7-2026-12-18 01.02.03.zip");
  EXPECT_EQ(S(ZipPackageStampedName(u"Top Level", EncodeDateTime(1999, 12, 31, 23, 59, 59, 999))),
            "Top Level-1999-12-31 23.59.59.zip");
}

} // namespace

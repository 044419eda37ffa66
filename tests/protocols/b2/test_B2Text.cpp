// The B2 driver's rules that need no service: part sizes of large files,
// names it refuses, bucket names, and its times.
#include <gtest/gtest.h>

#include "OrbB2Drive.h"
#include "SyncProtocolSharedTypes.h"

namespace {

TEST(B2Text, PartSizesKeepWithinTheServicesLimits) {
  struct TCase {
    int64_t Size, Preferred, Part;
    int32_t Parts;
  };
  // Computed by hand from the rules: at least 3 parts, parts of 5 MiB to
  // 5,000,000,000 bytes, at most 10,000 parts.
  const TCase Cases[] = {
      {20971520, 10485760, 5242880, 4},
      {104857600, 536870912, 33554432, 4},
      {6291456, 5242880, 5242880, 2},
      {26214401, 536870912, 8388608, 4},
      {50000000000000LL, 536870912, 5000000000LL, 10000},
      {12582912, 1, 5242880, 3},
  };
  for (const TCase& C : Cases) {
    int32_t Parts = 0;
    EXPECT_EQ(TOrbB2Drive::PartSizeFor(C.Size, C.Preferred, Parts), C.Part) << C.Size;
    EXPECT_EQ(Parts, C.Parts) << C.Size;
  }
  int32_t Parts = 0;
  EXPECT_THROW(TOrbB2Drive::PartSizeFor(50000000000001LL, 536870912, Parts), Exception);
}

TEST(B2Text, NamesAndBucketsItRefuses) {
  EXPECT_THROW(TOrbB2Drive::CheckFileNameValid(u"a\\b"), EQVFTPErrorDoNotRetry);
  EXPECT_THROW(TOrbB2Drive::CheckFileNameValid(u"a\tb"), EQVFTPErrorDoNotRetry);
  EXPECT_NO_THROW(TOrbB2Drive::CheckFileNameValid(u"Gr\u00fc\u00dfe #1.txt"));
  EXPECT_EQ(TOrbB2Drive::SanitizeBucketName(u"my-Bucket1"), u"my-Bucket1");
  EXPECT_EQ(TOrbB2Drive::SanitizeBucketName(u"my_bucket x"), u"my-bucket-x");
}

TEST(B2Text, UnixTimesAreSecondsOrMilliseconds) {
  // 1897343999 is the last value read as seconds: 2030-02-14T23:59:59Z.
  EXPECT_DOUBLE_EQ(TOrbB2Drive::UnixTimeToDateTime(1897343999), 25569.0 + 1897343999.0 / 86400.0);
  EXPECT_DOUBLE_EQ(TOrbB2Drive::UnixTimeToDateTime(1897344000),
                   25569.0 + 1897344000.0 / 86400000.0);
  EXPECT_DOUBLE_EQ(TOrbB2Drive::UnixTimeToDateTime(-1000), 25569.0 - 1000.0 / 86400000.0);
  EXPECT_EQ(TOrbB2Drive::DateTimeToUnixMillis(25569.0 + 1.5), 129600000);
}

} // namespace

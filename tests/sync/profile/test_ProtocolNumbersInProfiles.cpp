#include <gtest/gtest.h>

#include <string>

#include "ProtocolRecords.h"
#include "SyncProfileBaseClass.h"
#include "TestSupport.h"

// What a stored profile keeps of its sides' protocol numbers, computed once
// from the reader and pinned.
namespace {

const int32_t Numbers[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 99};

// Every number survives writing and reading, with the text unchanged, in
// a process with every protocol's record and in one without any.
void EveryNumberRoundTrips() {
  for (const int32_t M : Numbers)
    for (const bool Right : {false, true}) {
      SCOPED_TRACE(std::to_string(M) + (Right ? " right" : " left"));
      tSyncProfileBase A(U("nums"));
      A.StoredLeftPath = Right ? U("/l") : U("ftp://h/x");
      A.StoredRightPath = Right ? U("ftp://h/x") : U("/l");
      TFTPSettings& F = Right ? A.RightFTPSettings : A.LeftFTPSettings;
      F.FTPMethod = M;
      F.FTPFlags = 0x10001;
      F.sExternalProtocolName = M == 16 ? "OneDrive" : "";
      const AnsiString O = A.OptionsString(true);
      // The right side's number is one character, 128 above it.
      if (Right) {
        EXPECT_EQ(static_cast<uint8_t>(O.at(1009 - 1)), 128 + M);
      }
      tSyncProfileBase B(U("nums"));
      ASSERT_TRUE(B.LoadOptions(O, false));
      const TFTPSettings& G = Right ? B.RightFTPSettings : B.LeftFTPSettings;
      // A number no protocol gives is kept too, as the one of a protocol
      // a newer program or another build registers.
      EXPECT_EQ(G.FTPMethod, M);
      EXPECT_EQ(G.FTPFlags, 0x10001);
      EXPECT_EQ(G.sExternalProtocolName, F.sExternalProtocolName);
      // Read and written again (the first writing fills derived cells).
      const AnsiString Again = B.OptionsString(true);
      tSyncProfileBase C(U("nums"));
      ASSERT_TRUE(C.LoadOptions(Again, false));
      EXPECT_EQ(C.OptionsString(true), Again);
    }
}

TEST(ProtocolNumbersInProfiles, EveryNumberRoundTripsByteIdentically) {
  EveryNumberRoundTrips();
  std::vector<TProtocolRecord> Saved = ReplaceProtocols({});
  EveryNumberRoundTrips();
  ReplaceProtocols(std::move(Saved));
}

// Profiles stored before version "V" did not resume on the web, cloud and
// shell sides: their setting is cleared when they are read.
TEST(ProtocolNumbersInProfiles, OldProfilesResumeOnlyWhereTheyDid) {
  for (const int32_t M : Numbers) {
    const bool Cleared = (M >= 4 && M <= 12) || M == 15 || M == 16;
    for (const bool Right : {false, true}) {
      SCOPED_TRACE(std::to_string(M) + (Right ? " right" : " left"));
      tSyncProfileBase P(U("resume"));
      P.StoredLeftPath = Right ? U("/l") : U("ftp://h/x");
      P.StoredRightPath = Right ? U("ftp://h/x") : U("/l");
      P.LeftToRight = Right;
      P.RightToLeft = !Right;
      P.AutoResume = true;
      (Right ? P.RightFTPSettings : P.LeftFTPSettings).FTPMethod = M;
      AnsiString O = P.OptionsString(false);
      O[1168 - 1] = 'U';
      tSyncProfileBase B(U("resume"));
      ASSERT_TRUE(B.LoadOptions(O, false));
      EXPECT_EQ(B.AutoResume, !Cleared);
      // Written as now, the setting stays.
      tSyncProfileBase C(U("resume"));
      ASSERT_TRUE(C.LoadOptions(P.OptionsString(false), false));
      EXPECT_TRUE(C.AutoResume);
    }
  }
}

} // namespace

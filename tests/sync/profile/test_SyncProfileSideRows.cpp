// The rows a kind of side brings into the profile's setting table.
#include <gtest/gtest.h>

#include "SideSettingRows.h"
#include "SyncProfileInfoClass.h"
#include "TestProtocolRecords.h"

namespace {

TEST(SyncProfileSideRows, AKindsRowsStandAfterEachSidesProtocolSettingsAndReachItsField) {
  const std::vector<tSettingRow>& Rows = ProfileSettingRows();
  size_t At = 0;
  while (At < Rows.size() && UnicodeString(Rows[At].Name) != u"LeftFTPSettings")
    ++At;
  ASSERT_LT(At + 4, Rows.size());
  const char16_t* Expected[] = {u"LeftFTPSettings", u"LeftExtendedProtocolName",
                                u"RightFTPSettings", u"RightExtendedProtocolName",
                                u"AdvancedSSHSettings"};
  for (size_t i = 0; i < 5; ++i)
    EXPECT_EQ(UnicodeString(Rows[At + i].Name), Expected[i]);
  EXPECT_EQ(UnicodeString(Rows[At + 1].ShortName), u"LProt");
  EXPECT_EQ(UnicodeString(Rows[At + 3].ShortName), u"RProt");

  tSyncProfileInfo P(u"Rows");
  EXPECT_EQ(Rows[At + 1].Field(P), &P.LeftFTPSettings.sExternalProtocolName);
  EXPECT_EQ(Rows[At + 3].Field(P), &P.RightFTPSettings.sExternalProtocolName);
  EXPECT_EQ(Rows[At + 1].Type, qvtypeansistring);
  ASSERT_EQ(SideSettingRows(skExternal).size(), 1u);
  EXPECT_TRUE(SideSettingRows(skFTP).empty());
}

} // namespace

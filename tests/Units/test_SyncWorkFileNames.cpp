#include "SyncWorkFileNames.h"

#include <gtest/gtest.h>

#include "QVAnsiStringUtils.h"

namespace {

// Where a "$N$" marker stands and what comes before it: the listing takes a
// name as a stored version when a dot comes before it, the pairing as a
// numbered copy only with digits and both "$"s.
TEST(FindDollarMarker, Table) {
  const struct {
    const char16_t* Name;
    bool Found;
    const char16_t* Before;
    size_t Digits;
    bool Opened;
  } Cases[] = {
      {u"report.$12$.doc", true, u"report.", 2, true},
      {u"report.doc.$3$", true, u"report.doc.", 1, true},
      {u"Daten.$17$", true, u"Daten.", 2, true},
      {u"Bericht.KOPIE $2$.docx", true, u"Bericht.KOPIE ", 1, true},
      {u"report$.doc", true, u"report", 0, false},
      {u"report.$.doc", true, u"report.", 0, false},
      {u"a.$$.doc", true, u"a.$", 0, false},
      {u"x.12$.doc", true, u"x.", 2, false},
      {u"Daten$17$", true, u"Daten", 2, true},
      {u"Daten.$$", false, u"", 0, false}, // an extension of three is too short
      {u"Daten.$$$", true, u"Daten.$$", 0, false},
      {u"$9$", true, u"", 1, true},
      {u"plain.txt", false, u"", 0, false},
      {u"", false, u"", 0, false},
  };
  for (const auto& C : Cases) {
    const TDollarMarker M = FindDollarMarker(C.Name);
    EXPECT_EQ(M.Found, C.Found) << UTF8Encode(C.Name);
    EXPECT_EQ(M.Before, UnicodeString(C.Before)) << UTF8Encode(C.Name);
    EXPECT_EQ(M.Digits, C.Digits) << UTF8Encode(C.Name);
    EXPECT_EQ(M.Opened, C.Opened) << UTF8Encode(C.Name);
  }
}

} // namespace

// Times an earlier version kept in an item's description: taken only for
// the item's own ID, an upload time close to the item's time and a size
// that fits; a text that does not fit changes nothing and fails nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CloudItemDescription.h"
#include "CloudItems.h"
#include "DateUtils.h"
#include "QVUtilsDates.h"

namespace {

// 2021-06-01 10:20:30 UTC, and that time S seconds later, as ISO text.
TDateTime Base() {
  return EncodeDateTime(2021, 6, 1, 10, 20, 30, 0);
}
std::string Iso(double S) {
  return UTF8Encode(DateTimeToISOText(Base() + S / 86400.0));
}

TEST(CloudItemDescription, StoredTimesAreTakenOnlyWhenTheDescriptionFitsTheItem) {
  struct TCase {
    const char* What;
    std::string Text;
    int64_t Size;        // the item's listed size
    bool Media;          // NeverStrictSize and ExtraLongTimeDiff (pictures, documents)
    bool Taken;          // the stored times came in
    int64_t SizeAfter;   // the item's size afterwards
    double MinutesEarly; // the modification time set this much before "modified"
    bool Untrusted;      // the time marked untrustworthy
  };
  const std::string Mod = "2020-01-02T03:04:05Z";
  const std::string Up = "uploaded=" + Iso(10) + ",modified=" + Mod;
  const std::vector<TCase> Cases = {
      {"exact", "id=F1,size=100," + Up + ",scale=no", 100, false, true, 100, 0, false},
      {"ID within", "id=x-F1-y,size=100," + Up + ",scale=no", 100, false, true, 100, 0, false},
      {"other ID", "id=F2,size=100," + Up + ",scale=no", 100, false, false, 100, 0, false},
      {"other size, strict", "id=F1,size=101," + Up + ",scale=no", 100, false, false, 100, 0,
       false},
      {"upload long before",
       "id=F1,size=100,uploaded=" + Iso(-200) + ",modified=" + Mod + ",scale=no", 100, false, false,
       100, 0, false},
      {"scaled picture", "id=F1,size=150," + Up + ",scale=no", 100, true, true, 150, 0, false},
      {"picture far off", "id=F1,size=5000," + Up + ",scale=no", 100, true, false, 100, 0, true},
      {"not strict, shrunk", "id=F1,size=150," + Up, 100, false, true, 100, 1, false},
      {"size no number", "id=F1,size=1x," + Up, 100, false, false, 100, 0, false},
      {"no upload time", "id=F1,size=100,modified=" + Mod, 100, false, false, 100, 0, false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    TCustomCloudItem It(nullptr);
    It.SetFileID(u"F1");
    It.SetSize(C.Size);
    It.SetModifiedDate(Base());
    const bool Got = TryGetModifiedDateFromDescription(&It, UTF8Decode(C.Text), false, C.Media,
                                                       C.Media, u"a.jpg", 180, true);
    EXPECT_EQ(Got, C.Taken);
    EXPECT_EQ(It.Size(), C.SizeAfter);
    if (C.Taken)
      EXPECT_EQ(UTF8Encode(DateTimeToISOText(It.ModifiedDate() + C.MinutesEarly / 1440.0)), Mod);
    else
      EXPECT_EQ(UTF8Encode(DateTimeToISOText(It.ModifiedDate())), Iso(0));
    EXPECT_EQ((It.Flags() & cifTimeNotTrustworthy) != 0, C.Untrusted);
  }
}

} // namespace

#include <map>

#include "CloudBase.h"
#include "CloudStorage.h"
#include "SyncProtocolSharedTypes.h"

void TCustomCloudStorage::RaiseIfLocalNamesMeet(const std::vector<UnicodeString>& CloudNames,
                                                const UnicodeString& FolderPath) const {
  // Names are bytes: only one spelling may stand for a local name. Items
  // that share one cloud name are the drive's own matter (kept as one).
  std::map<UnicodeString, const UnicodeString*> Seen;
  for (const UnicodeString& Name : CloudNames) {
    const UnicodeString Local = ReplaceCharsFromCloudToLocal(Name);
    const auto [It, New] = Seen.emplace(Local, &Name);
    if (New || *It->second == Name) continue;
    throw EQVFTPError(u"Listing " + FolderPath + u": \"" + *It->second + u"\" and \"" + Name +
                      u"\" would both show here as \"" + Local +
                      u"\"; neither can be synchronised while both are there");
  }
}

// Stand-ins for the folder list's operations that the cache database and
// the applying of items call; the folder list replaces this file.
#include "CloudStorage.h"

void TCustomCloudStorage::RenameInFolderList(const UnicodeString&, const UnicodeString&,
                                             const UnicodeString&) {}

bool TCustomCloudStorage::MakeSurePathCanBeUsedForID(UnicodeString&, UnicodeString&,
                                                     TCustomCloudItem*, int64_t&,
                                                     bool& NeedToRecheck, bool*, bool*, bool,
                                                     TStringList*) {
  NeedToRecheck = false;
  return true;
}

void TCustomCloudStorage::RepairFolderTimes(TCustomCloudItem*) {}

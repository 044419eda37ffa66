// Listing one folder level, names and duplicates, scan filters.
#include "SyncProfilePrepClass.h"

// Holds the class's entry points for listing one folder level and for the attribute, size, date
// and monitor filters; each ends in an EBugException, so a caller gets no return value from them.
int32_t tSyncProfilePrep::FindThemFiles(TList*& files, const UnicodeString&, bool,
                                        const UnicodeString&, const UnicodeString&, bool, bool&,
                                        tQVFolderTraverse*&, bool, bool, std::atomic<int32_t>&,
                                        std::atomic<int32_t>&, bool, bool& SkipThisLevel, bool,
                                        bool, int32_t, bool, bool&, bool&, const UnicodeString&,
                                        bool, bool) {
  // Both output parameters are set before the throw, so a caller that catches it finds a null list
  // and a level marked to be skipped.
  files = nullptr;
  SkipThisLevel = true;
  throw EBugException(u"FindThemFiles: not built yet");
}

bool tSyncProfilePrep::PassesAttributeFilter(uint32_t) const {
  throw EBugException(u"PassesAttributeFilter: not built yet");
}

bool tSyncProfilePrep::ItemPassesAttributeFilter(const DirType&) const {
  throw EBugException(u"ItemPassesAttributeFilter: not built yet");
}

bool tSyncProfilePrep::ItemPassesSizeAndDateFilters(const DirType&) const {
  throw EBugException(u"ItemPassesSizeAndDateFilters: not built yet");
}

bool tSyncProfilePrep::MonitorItemPassesFilters(const TNotifyRec&, TDateTime*) const {
  throw EBugException(u"MonitorItemPassesFilters: not built yet");
}

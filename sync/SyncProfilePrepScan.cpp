// Tree walk, pairing, descent, flat list.
#include "SyncProfilePrepClass.h"

void tSyncProfilePrep::TraverseTree(const UnicodeString&, const UnicodeString&,
                                    TFileListEntryList*&, TTraverseThread*, tQVFolderTraverse*&,
                                    tQVFolderTraverse*&, const AnsiString&, const AnsiString&, bool,
                                    bool, bool, bool, const UnicodeString&, const UnicodeString&,
                                    const UnicodeString&, int32_t, bool, bool, bool, bool,
                                    TFileListEntry*, bool, bool, bool, bool) {
  throw EBugException(u"TraverseTree: not built yet");
}

void tSyncProfilePrep::CopyFileTreeToFlatList(TFileListEntryList*, bool, bool) {
  throw EBugException(u"CopyFileTreeToFlatList: not built yet");
}

// Until the tree walk is built a kept tree holds nothing that needs preparing.
void tSyncProfilePrep::PrepareTreeForNextPart(TFileListEntryList*) {}

bool tSyncProfilePrep::MergeTrees(const UnicodeString&, const UnicodeString&, tQVFolderTraverse*) {
  return false;
}

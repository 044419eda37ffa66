// Work on a built file list: the items added late while an HTTP side was
// scanned, the diagnostic dump of the list, and the actions of a run that
// tests the destination's integrity.
#include "SyncProfilePrepClass.h"

#include <cmath>

#include "DateUtils.h"
#include "QVCheckpoints.h"
#include "QVFolderTraverse.h"
#include "QVGlobal.h"
#include "QVUtils.h"
#include "QVUtilsMask.h"
#include "SyncShellHooks.h"
#include "SysUtilsW.h"

namespace {

UnicodeString Hex(uint64_t V, int Digits) {
  static const char16_t D[] = u"0123456789ABCDEF";
  UnicodeString R(size_t(Digits), u'0');
  for (int i = Digits - 1; i >= 0; --i, V >>= 4)
    R[size_t(i)] = D[V & 15];
  return R;
}

UnicodeString SlashDelims(UnicodeString S) {
  for (char16_t& c : S)
    if (c == u'\\') c = u'/';
  return S;
}

// The actions an integrity test may keep: it reads the destination back, or
// writes a packed file anew; every other action would delete, move or
// rename on the storage.
bool IntegrityTestMayKeep(TCopyMode M) {
  return M == cmNot || M == cmRightToLeft || M == cmLeftToRight;
}

} // namespace

void tSyncProfilePrep::ProcessLateFilesAndFolders() {
  ThreadLogLine(u"\n\n---- PROCESSING OF FILES ADDED LATE ----\n");
  // Every round clears at least one mark, and the list is finite.
  while (LateEntriesToProcess.load() > 0) {
    bool found = false;
    for (size_t i = 0; FileList && i < FileList->size(); ++i) {
      TFileListEntry* E = (*FileList)[i];
      if (!E || !(E->ItemFlags & ifLateEntry)) continue;
      LateEntriesToProcess.fetch_sub(1);
      found = true;
      E->ItemFlags &= ~ifLateEntry;
      if (DoEnquireAborting(true, true)) return;
      if (LeftIsHTTP) DownloadLateItem(LeftTraverser, E);
      if (RightIsHTTP) DownloadLateItem(RightTraverser, E);
    }
    if (!found) break;
  }
}

void tSyncProfilePrep::LateAddEntry(const UnicodeString& URL, TDateTime Timestamp, int64_t Size,
                                    bool isHTML, bool isFolder, tQVFolderTraverse* theTraverser,
                                    bool DifferentDomain) {
  const bool isRight =
      theTraverser && (theTraverser == RightTraverser ||
                       theTraverser == GetUnderlyingInternetTraverser(RightTraverser));
  UnicodeString FileName, SubPath;
  // Only what lies below the side's base: a link above it or on another
  // server is never added, whatever the profile allows. The URL's names are
  // bytes joined by "/": a backslash in one would split it into folders.
  ExtractPathAndNameFromURL(FileName, SubPath, URL, isRight, false);
  bool Above = DifferentDomain || URL.find(u'\\') != UnicodeString::npos || FileName.empty() ||
               FileName == u".." || FileName == u"." || SubPath.find(u':') != UnicodeString::npos ||
               CheckIfTooFarUp(isRight, FileName, SubPath);
  for (size_t At = 0; !Above && At <= SubPath.size();) {
    const size_t End = std::min(SubPath.find(u'\\', At), SubPath.size());
    const UnicodeString Seg = SubPath.substr(At, End - At);
    if (Seg == u".." || Seg == u".") Above = true;
    At = End + 1;
  }
  if (Above) {
    ThreadLogLine(u"Ignoring link: " + URL);
    return;
  }
  if (!SubPath.empty() && SubPath[0] != u'\\') SubPath.insert(0, 1, u'\\');
  // The profile's masks and selection hold for a late link as for what the
  // scan lists: one they leave out is neither added nor read.
  if (Selection && !(isRight && FlatRightSide) &&
      (!Selection->NameMatchesSelection(FileName, SubPath + u"\\" + FileName, isFolder, true) ||
       Selection->SelectedLevel(SubPath, FileName, ThisLeftPath, ThisRightPath, isFolder,
                                isRight && !EnquireStoreSelectionsForRightSide(), isRight,
                                false) <= 0))
    return;
  bool Created = false;
  TFileListEntry* E =
      FindAFile(SubPath, FileName, false, false, ffCanCreateAsFile, &Created, nullptr, nullptr,
                UnicodeString(), UnicodeString(), LeftAW, RightAW, cmUndetermined);
  if (!E) return;
  ThreadLogLine(TimeToStr(Now()) + u" Late adding  : " + URL + u" (new=" +
                (Created ? u"TRUE" : u"FALSE") + u",isHTML/isFolder=" +
                (isHTML ? u"TRUE" : u"FALSE") + u"/" + (isFolder ? u"TRUE" : u"FALSE") + u")");
  if (Created) {
    E->SetNameW(FileName);
    E->CopyMode = E->PlannedCopyMode = isRight ? cmRightToLeft : cmLeftToRight;
    EntryCount.fetch_add(1);
    TotalEntriesSeen.fetch_add(1);
    // After the scan the run works from the flat list: the entry joins it.
    if (FlatListCreated && FileList && FindAFilePtr(E) < 0) FileList->push_back(E);
  }
  if (isRight ? E->GetExistsRight() : E->GetExistsLeft()) return;
  const TFileTime T =
      Timestamp > 100 ? FileTimeFromUnix(llround((Timestamp - 25569.0) * 86400.0), 0) : 0;
  const UnicodeString OtherBase = isRight ? RealLeftPath : RealRightPath;
  if (isRight) {
    E->SetExistsRight(true);
    E->SetHasRightData(true);
    E->RightTime = T;
    E->RightSize = isFolder ? 0 : Size;
    E->SetIsFolderRight(isFolder);
    if (!E->GetExistsLeft()) E->SetIsFolderLeft(isFolder);
    (isFolder ? RightFolderCount : RightTotalFileCount).fetch_add(1);
    RightEntryCount.fetch_add(1);
  } else {
    E->SetExistsLeft(true);
    E->SetHasLeftData(true);
    E->LeftTime = T;
    E->LeftSize = isFolder ? 0 : Size;
    E->SetIsFolderLeft(isFolder);
    if (!E->GetExistsRight()) E->SetIsFolderRight(isFolder);
    (isFolder ? LeftFolderCount : LeftTotalFileCount).fetch_add(1);
    LeftEntryCount.fetch_add(1);
  }
  bool OtherExists = isRight ? E->GetExistsLeft() : E->GetExistsRight();
  if (!OtherExists && !isFolder) {
    TFileTime OtherTime = 0;
    const int64_t OtherSize = GetFileSizeTimeName(
        CleanPathDelims(OtherBase + u"\\" + SubPath + u"\\" + FileName), &OtherTime);
    if (OtherSize >= 0) {
      OtherExists = true;
      if (isRight) {
        E->SetExistsLeft(true);
        E->SetHasLeftData(true);
        E->LeftSize = OtherSize;
        E->LeftTime = OtherTime;
      } else {
        E->SetExistsRight(true);
        E->SetHasRightData(true);
        E->RightSize = OtherSize;
        E->RightTime = OtherTime;
      }
    }
  }
  // The pair is decided anew: what the scan decided knew nothing of this
  // side's file.
  if (OtherExists) {
    E->CopyMode = E->PlannedCopyMode = cmUndetermined;
    TagFile(E, false);
  } else if (!Created) {
    E->CopyMode = E->PlannedCopyMode = isRight ? cmRightToLeft : cmLeftToRight;
  }
  if (isFolder || isHTML) {
    E->ItemFlags |= ifLateEntry;
    LateEntriesToProcess.fetch_add(1);
  }
}

void tSyncProfilePrep::DownloadLateItem(tQVFolderTraverse* Traverser, TFileListEntry* PItem) {
  tQVFolderTraverse* T = GetUnderlyingInternetTraverser(Traverser);
  if (!T || !PItem) return;
  const bool folder = PItem->GetIsFolderLeft() || PItem->GetIsFolderRight();
  const UnicodeString sub = PItem->GetLeftSubPath();
  const UnicodeString name = PItem->GetName(false);
  try {
    UnicodeString path = T->BasePath + u"/" + sub;
    if (folder) path += u"/" + name;
    path = SlashDelims(path);
    T->ChDir(path);
    T->ReadSomeSpecificFiles(folder ? AnsiString() : UTF8Encode(name), false, true);
  } catch (const std::exception& X) {
    ThreadLogLine(u"FEHLER " + UTF8Decode(AnsiString(X.what())) + u" for " +
                  CleanPathDelims(sub + u"\\" + name));
  }
}

void tSyncProfilePrep::DumpFileList(const UnicodeString& Msg, bool LogIfRavelmarkDetails) {
  if (!ThreadRunLogOpen()) return;
  const bool listLogging = ShellParameters().LogList || ProgramSettings.FLogFileList;
  if (!listLogging && !(LogIfRavelmarkDetails && ProgramSettings.FLogRavelmark)) return;
  CheckpointW(Msg);
  ThreadLogLine(u"\nFILE LIST " + Msg + u"\n" + u"---------");
  for (size_t i = 0; FileList && i < FileList->size(); ++i) {
    const TFileListEntry* E = (*FileList)[i];
    if (!E) continue;
    UnicodeString n = IntToStr(int64_t(i));
    if (n.size() < 4) n = UnicodeString(4 - n.size(), u' ') + n;
    UnicodeString s = n + u". ";
    s += E->GetIsFolderLeft() ? u'D' : u' ';
    s += E->GetIsFolderRight() ? u'D' : u' ';
    s += E->GetExistsLeft() ? u'L' : u'l';
    s += E->StateBit(stExistenceChangedLeft) ? u'c' : u' ';
    s += E->GetExistsRight() ? u'R' : u'r';
    s += E->StateBit(stExistenceChangedRight) ? u'c' : u' ';
    s += u" " + IntToStr(int64_t(E->Depth)) + u" " + Hex(E->Flags, 8) + u"/" +
         Hex(E->ItemFlags, 16) + u"/" + Hex(E->ActionFlags, 2) + u" ";
    const size_t m = size_t(E->CopyMode);
    s += (m < CopyModeCount ? UnicodeString(CopyModeNames[m]) : IntToStr(int64_t(m))) + u": " +
         E->GetName(false) + u" (" + E->GetLeftSubPath() + u") [" + E->GetRightOriginalName(false) +
         u"]";
    if (E->CopyMode == cmMove || E->CopyMode == cmRename) {
      const uint8_t r = E->GetMoveRole();
      s += u" to " + GetEntryExtraText(E) + u" [" +
           (r < 3 ? UnicodeString(MoveRoleNames[r]) : IntToStr(int64_t(r))) + u"]";
    }
    ThreadLogLine(s);
  }
  ThreadLogLine(u"---------\n");
  FlushThreadLog();
}

void tSyncProfilePrep::PrepareTestIntegrityMode() {
  for (size_t i = 0; FileList && i < FileList->size(); ++i) {
    TFileListEntry* E = (*FileList)[i];
    if (!E) continue;
    if (!E->GetExistsRight()) {
      E->CopyMode = cmNot;
    } else if (TestIntegrityMode == 1) {
      E->CopyMode = cmRightToLeft;
    } else if (TestIntegrityMode == 2) {
      if (IsMangledRightName(E)) {
        if (E->CopyMode != cmLeftToRight) AddInvalidFile(E->GetLeftRelativeName(false));
      } else {
        E->CopyMode = E->GetNameTagN() > 0 && E->GetNameTagO() >= 0 ? cmRightToLeft : cmNot;
      }
    }
    // A test reads: what it kept of the comparison must not change the
    // storage before anyone saw the preview.
    if (!IntegrityTestMayKeep(E->CopyMode)) E->CopyMode = cmNot;
    E->PlannedCopyMode = E->CopyMode;
  }
}

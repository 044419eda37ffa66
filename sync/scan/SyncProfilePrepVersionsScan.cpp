// The scan of a level's versions folder: the stored older versions of the
// level's files become alternate names of their entries.
#include "LogWords.h"
#include "SyncProfilePrepClass.h"

#include "BasicsPaths.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVFilenameTools.h"
#include "QVUtils.h"
#include "QVUtilsFiles.h"
#include "SyncFileStuffCompare.h"
#include "SyncFileStuffUrls.h"
#include "SyncShellHooks.h"
#include "SysUtilsW.h"

namespace {

bool IsAbsoluteVersionsFolder(const UnicodeString& F) {
  return !F.empty() && (F[0] == u'/' || F[0] == u'\\');
}

UnicodeString WithDelim(UnicodeString S, char16_t Delim) {
  for (char16_t& c : S)
    if (c == u'\\' || c == u'/') c = Delim;
  return S;
}

// A sub-path of the entries (UTF-8) extended by one name, without a limit.
AnsiString ExtendedUTF8(const AnsiString& SubPath, const UnicodeString& Name) {
  return UTF8Encode(DecodeUTF8OrAnsi(SubPath, true) + u"\\" + Name);
}

// The replacement rule of a target date: version time V, current time C and
// target D, all local.
bool VersionReplacesCurrent(TDateTime V, TDateTime C, TDateTime D) {
  return (V <= D && (C > D || V > C)) || (C > D && C > V);
}

} // namespace

void tSyncProfilePrep::ScanLevelVersionsFolder(TScanLevel& L) {
  Checkpoint("ScanLevelV");
  const UnicodeString& VF = RealVersionsFolder;
  if (ScanDetailLog())
    ThreadLogLine(u"ProcessVersionFolders, LeftWhere: " + L.LeftWhere +
                  u", FoundRightVersionsFolder: " + TF(L.RightFoundVersionsFolder) + u" (" +
                  IntToStr(int32_t(L.RightFoundVersionsFolder)) + u"), RealVersionsFolder: " + VF);
  if (VF.empty() || !*L.LevelFileList) return;
  const bool absolute = IsAbsoluteVersionsFolder(VF);
  if (!L.RightFoundVersionsFolder &&
      !(L.LeftWhere.empty() && (VF.substr(0, 2) == u".." || absolute)))
    return;
  const char16_t rdelim = (*L.RightTraverser)->GetDelim();
  UnicodeString lw, rw, nw, complete;
  if (absolute) {
    complete = CleanPathDelimsEx(WithDelim(VF, rdelim), rdelim);
    lw = rw = nw = complete;
  } else {
    lw = L.LeftWhere + u"\\" + VF;
    rw = L.RightWhere + u"\\" + VF;
    nw = L.NormalWhere + u"\\" + VF;
    complete =
        JoinPathParts(L.ThisRightCompleteSubpath, WithDelim(VF, rdelim), UnicodeString(1, rdelim));
  }
  ScanVersionsFolder(L.ParentFileRec, *L.LevelFileList, lw, rw, nw, complete,
                     L.ThisRightCompleteSubpath, L.LeftWhereUTF8, L.RightWhereUTF8, true,
                     *L.RightTraverser, false);
}

void tSyncProfilePrep::ScanVersionsFolder(
    TFileListEntry* AParentFolder, TFileListEntryList* LevelFileList,
    const UnicodeString& LeftWhere, const UnicodeString& RightWhere,
    const UnicodeString& NormalWhere, const UnicodeString& CompleteSubpath,
    const UnicodeString& CompleteForPath, const AnsiString& ForLeftSubpathAW,
    const AnsiString& ForRightSubpathAW, bool isRight, tQVFolderTraverse*& Trav,
    bool ExtraThreadsChecked) {
  Checkpoint("ScanV1");
  if (!Trav || !LevelFileList) return;
  const bool logList = ShellParameters().LogList;
  if (logList) ThreadLogLine(u"Scanning versions folder " + LeftWhere);
  // The versions folder is listed unselected, with dollar versions kept
  // apart and every name decoded; the settings go to this listing only, so
  // that other scanning threads keep listing with the profile's own.
  TListingSettings S = ListingSettingsOfProfile();
  S.OnlySelected = false;
  S.CopyBackupFiles = true;
  S.DoNotDemangleLeft = S.DoNotDemangleRight = false;
  const bool useCache = isRight ? CacheDestination && !RightToLeft && LeftToRight
                                : CacheDestination && !LeftToRight && RightToLeft;
  TList* files = nullptr;
  struct TFree {
    TList*& F;
    ~TFree() { CleanFiles(F); }
  } freeFiles{files};
  bool skipped = false, skip = false, foundVersions = false, dotDirs = false;
  std::atomic<int32_t>& fileCount = isRight ? RightTotalFileCount : LeftTotalFileCount;
  std::atomic<int32_t>& folderCount = isRight ? RightFolderCount : LeftFolderCount;
  Checkpoint("ScanV2");
  const int32_t N = FindThemFiles(files, CompleteSubpath, isRight, isRight ? RightWhere : LeftWhere,
                                  NormalWhere, false, skipped, Trav, useCache, true, fileCount,
                                  folderCount, isRight ? RightIsFTP : LeftisFTP, skip, false, false,
                                  1, false, foundVersions, dotDirs, u"*", true, true, &S);
  if (dotDirs) {
    TCriticalSectionLock G(*PrepStatusCritSec);
    (isRight ? RightHasDotDirs : LeftHasDotDirs) = true;
  }
  const char16_t tdelim = Trav->GetDelim();
  const UnicodeString td(1, tdelim);
  UnicodeString prefix = RealVersionsFolder;
  if (OlderTree) prefix = MakeRelativePath(CompleteSubpath, CompleteForPath, tdelim);
  prefix = WithDelim(prefix, u'\\');
  if (logList) ThreadLogLine(u"Found " + IntToStr(N) + u" entries in versions folder " + LeftWhere);
  const UnicodeString leftSub = DecodeUTF8OrAnsi(ForLeftSubpathAW, true);
  const UnicodeString rightSub = DecodeUTF8OrAnsi(ForRightSubpathAW, true);
  const bool caseInsensitive = !CaseSensitiveMode;
  for (int32_t i = 0; i < N && files; ++i) {
    Checkpoint("ScanV3");
    PDirType item = static_cast<PDirType>(files->Items(i));
    if (!item) continue;
    if (item->Attr & faDirectoryBit) {
      Checkpoint("ScanV4");
      if (FilenameEncryption && FoldernameEncryption && !(item->Flags & efRightPathEncrypted) &&
          RightTraverser) {
        // The rename waits for the listing's end, as every change the scan
        // finds due: a preview leaves the storage as it is. This run lists
        // the folder under its present name.
        UnicodeString forbidden;
        for (char c : RightTraverser->GetDisallowedChars())
          forbidden += char16_t(uint8_t(c));
        const UnicodeString enc = EncryptFileName(item->GetListedName(), Native(EncryptionPassword),
                                                  false, NameCipher(), forbidden, 0);
        tQVFolderTraverse* rt = RightTraverser;
        const UnicodeString rd(1, rt->GetDelim());
        const UnicodeString from = JoinPathParts(CompleteSubpath, item->GetListedName(), rd);
        const UnicodeString to = JoinPathParts(CompleteSubpath, enc, rd);
        AddDeferredStorageChange(u"Encrypt the name of versions folder " + PathForDisplay(from),
                                 [rt, from, to]() { return rt->RenameFolder(from, to) == rrOK; });
      }
      if (!ExtraThreadsChecked) {
        if (!WaitForExtraThreads(u"ScanV(" + LeftWhere + u")")) break;
        ExtraThreadsChecked = true;
      }
      TFileListEntry* e = FindAFile(UnicodeString(), item->Name, false, caseInsensitive,
                                    ffDoNotCreate, nullptr, AParentFolder, LevelFileList, leftSub,
                                    rightSub, LeftAW, RightAW, cmUndetermined);
      if (!e) continue;
      if (!e->GetContainedFiles()) e->SetContainedFiles(new TFileListEntryList());
      const UnicodeString disk = item->GetListedName();
      ScanVersionsFolder(e, e->GetContainedFiles(), LeftWhere + u"\\" + item->Name,
                         RightWhere + u"\\" + disk, NormalWhere + u"\\" + item->Name,
                         JoinPathParts(CompleteSubpath, disk, td),
                         JoinPathParts(CompleteForPath, item->Name, td),
                         ExtendedUTF8(ForLeftSubpathAW, item->Name),
                         ExtendedUTF8(ForRightSubpathAW, disk), isRight, Trav, ExtraThreadsChecked);
      continue;
    }
    Checkpoint("ScanV5");
    TFileListEntry* e =
        FindAFile(UnicodeString(), StripVersionTag(item->Name), false, caseInsensitive,
                  ffDoNotCreate, nullptr, AParentFolder, LevelFileList, UnicodeString(),
                  UnicodeString(), AnsiString(), AnsiString(), cmUndetermined);
    if (!e) {
      if (QuorvantaDebugMode)
        ThreadLogLine(u"Original file not found for older version file: " + item->Name);
      continue;
    }
    const bool folderOnSide = isRight ? e->GetIsFolderRight() : e->GetIsFolderLeft();
    const UnicodeString entryName = e->GetName(false);
    if (folderOnSide || e->LeftSubPath() != std::string_view(ForLeftSubpathAW) ||
        !(entryName == item->Name || IsVersionOfName(item->Name, entryName)))
      continue;
    Checkpoint("ScanV6");
    bool replaces = false;
    if (UseTargetDate) {
      const TDateTime v = FileTimeToLocalDateTime(item->Time);
      const TDateTime c = FileTimeToLocalDateTime(isRight ? e->RightTime : e->LeftTime);
      replaces = VersionReplacesCurrent(v, c, TargetDate);
    }
    if (!e->GetAlternateFileNames()) {
      e->EnsureAlternateFileNames();
      AddWithFileListEntry(e->GetAlternateFileNames(), e->GetRightOriginalName(false), e, true);
    }
    // What a replacement takes over, read before the record may change hands.
    const TFileTime vTime = item->Time;
    const int64_t vSize = item->Size;
    const uint32_t vFlags = item->Flags;
    const UnicodeString vDisk = item->GetListedName();
    if (item->Alternates) {
      TAlternateFileNames* own = item->Alternates.release();
      e->GetAlternateFileNames()->AddAlternatesList(own, prefix, true);
    } else {
      PDirType taken = item;
      e->GetAlternateFileNames()->Add(prefix + u"\\" + vDisk, taken, true);
      files->SetItems(i, nullptr);
    }
    // A version stored alone replaces the current file as one of several
    // does: the day restored must not depend on how many versions exist.
    if (!replaces) continue;
    Checkpoint("ScanV7");
    constexpr uint32_t KeptFlags = 0x30E5A000;
    if (isRight) {
      e->RightTime = vTime;
      e->RightSize = vSize;
      e->SetRightOriginalName(WithDelim(prefix, tdelim) + td + vDisk, nullptr, true);
      e->Flags = (e->Flags & KeptFlags) | vFlags;
    } else {
      e->LeftTime = vTime;
      e->LeftSize = vSize;
      if (vFlags & KeptFlags) e->Flags |= vFlags & KeptFlags;
    }
    if (e->GetExistsLeft() && e->GetExistsRight()) {
      e->CopyMode = cmUndetermined;
      TagFile(e, false);
    }
  }
}

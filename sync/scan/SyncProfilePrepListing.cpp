// Listing one folder level of one side: the traverser's items, retried while
// the side is busy, checked and decoded by name, filtered by masks and the
// selection, collapsed where several stored versions stand for one file, and
// sorted in the entry name order.
//
// Nothing on the storage is changed while a folder is listed: clean-ups the
// listing finds necessary (leftovers of partial updates, "/DEMANGLE", umlaut
// duplicates, merging a plain folder into its encrypted twin) are queued as
// deferred storage changes, which only a real run carries out, once the list
// is complete.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "BasicsPaths.h"
#include "DateUtils.h"
#include "LogWords.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "QVFilenameTools.h"
#include "QVNTFSUtils.h"
#include "QVUtils.h"
#include "QVUtilsFiles.h"
#include "QVUtilsSystem.h"
#include "QVWideStrings.h"
#include "SyncFileStuffCompare.h"
#include "SyncFileStuffUrls.h"
#include "SyncMangling.h"
#include "SyncProfileEvents.h"
#include "SyncProfilePrepClass.h"
#include "SyncShellHooks.h"
#include "SyncWorkFileNames.h"
#include "SysUtilsW.h"
#include "WideMasks.h"
#include "WinErrors.h"

namespace {

// Marks of listed items read by the walk and the comparison.
constexpr uint32_t efDuplicateFolder = 0x20810000;
constexpr uint32_t efFolderMaskScan = 0x10000000;
constexpr uint64_t ifStatsInternal = 0x10000001;
constexpr uint64_t ifStatsFiltered = 0x10000002;
constexpr uint64_t ifStatsDeselected = 0x10000004;
constexpr uint64_t ifRemovableText = 0x80000000ULL;

// Codes of a busy or lost network or a lack of resources.
bool IsRetryableListingCode(int64_t R) {
  switch (R) {
  case 1:
  case 4:
  case 53:
  case 54:
  case 64:
  case 121:
  case 1450:
    return true;
  default:
    return false;
  }
}

bool ListingLogOn() {
  return ShellParameters().LogList;
}

void ListLog(const UnicodeString& Line, bool Timed) {
  if (!ListingLogOn()) return;
  tSyncProfilePrep::LogLine(Timed ? FormatDateTime(u"hh:nn:ss", Now()) + u" " + Line : Line);
}

UnicodeString Hex8(uint32_t V) {
  static const char16_t Digits[] = u"0123456789ABCDEF";
  UnicodeString R(8, u'0');
  for (int i = 7; i >= 0; --i, V >>= 4)
    R[size_t(i)] = Digits[V & 15];
  return R;
}

bool IsFolder(const DirType& D) {
  return (D.Attr & faDirectoryBit) != 0;
}

// The on-disk name (OriginalName).
UnicodeString DisplayName(const DirType& D) {
  return D.GetListedName();
}

uint16_t VersionNumberOf(const DirType& D) {
  return uint16_t((D.ItemFlags & ifVersionMask) >> 16);
}

// Four decimal digits as a number; -1 otherwise.
int32_t PartNumberText(const UnicodeString& S) {
  int32_t n = 0;
  for (char16_t c : S) {
    if (c < u'0' || c > u'9') return -1;
    n = n * 10 + (c - u'0');
  }
  return S.empty() ? -1 : n;
}

int Sign(int64_t V) {
  return V < 0 ? -1 : (V > 0 ? 1 : 0);
}

// Two files of one split zip archive: "x.s9.z01" and "x.s9.zip" differ only
// in the volume's extension.
bool VolumesOfOneArchive(const DirType& A, const DirType& B) {
  if (A.ZipVolume == B.ZipVolume || !(A.Flags & B.Flags & (dfZipRight | dfZipLeft))) return false;
  const UnicodeString a = A.GetListedName(), b = B.GetListedName();
  const size_t da = a.rfind(u'.'), db = b.rfind(u'.');
  return da != UnicodeString::npos && da == db && a.compare(0, da, b, 0, db) == 0;
}

// "report.$12$.doc" and "report.doc.$3$" are stored versions ("report$.doc" is not).
bool IsDollarVersionName(const UnicodeString& Name) {
  const size_t Slash = Name.find_last_of(u"/\\");
  const TDollarMarker M =
      FindDollarMarker(Slash == UnicodeString::npos ? Name : Name.substr(Slash + 1));
  return M.Found && !M.Before.empty() && M.Before.back() == u'.';
}

// Names like the 8.3 short names of Windows get the marker character, so
// that they are never taken for such a short name.
void MarkShortNameLookalike(DirType& D) {
  if (IsFolder(D)) return;
  const UnicodeString& n = D.Name;
  if (n.size() < 2 || n.size() > 12 || n[0] == u'\x01' || (D.Flags & efNameMarker)) return;
  const size_t p = n.find(u'~'), d = n.find(u'.');
  if (p == UnicodeString::npos || d == UnicodeString::npos) return;
  // 1-based positions: d at most 9, d at least p + 2.
  if (d + 1 > 9 || d < p + 2) return;
  if (p + 1 >= n.size() || n[p + 1] < u'0' || n[p + 1] > u'9') return;
  D.Name = u"\x01" + n;
  D.Flags |= efNameMarker;
}

bool BelowCombiningMarks(std::u16string_view S) {
  for (char16_t c : S)
    if (c >= 0x300) return false;
  return true;
}

// The entry name order: form C, then the case-insensitive name order (unless
// case-sensitive), then the case-sensitive one. Names the locale calls equal
// though they differ (lone surrogates standing for bytes that are no UTF-8)
// still get a fixed order by their code units, so that two names never sort
// as one.
int CompareListingKeys(std::u16string_view A, std::u16string_view B, bool CaseSensitive) {
  int r = 0;
  if (!CaseSensitive) r = CompareNameViewsSortOrder(A, B);
  if (r == 0) r = CompareNameViewsSortOrderSimple(A, B);
  if (r == 0) r = A.compare(B) < 0 ? -1 : (A == B ? 0 : 1);
  return r;
}

} // namespace

void SortItemsInEntryOrder(TList* Files, bool CaseSensitive) {
  const bool cs = CaseSensitive;
  const size_t count = size_t(Files->Count());
  // Packed names are compared where they lie, a byte per unit or UTF-16:
  // none is widened per comparison.
  const auto unitsOf = PackedItems::NameUnitsOf;
  auto compare = [cs](const TNameUnits& A, const TNameUnits& B) {
    int r = 0;
    if (!cs) r = CompareNameUnitsSortOrder(A, B);
    if (r == 0) r = CompareNameUnitsSortOrderSimple(A, B);
    if (r == 0) r = CompareNameUnitsByCode(A, B);
    return r;
  };
  // Names without combining marks are their own form C: the list is sorted
  // in place, without keys beside it.
  bool ownForm = true;
  for (size_t i = 0; i < count && ownForm; ++i) {
    const TNameUnits u = unitsOf(Files->Items(int32_t(i)));
    ownForm = u.Ascii || BelowCombiningMarks({static_cast<const char16_t*>(u.Data), u.Size});
  }
  if (ownForm) {
    Files->Sort([&](void* A, void* B) { return compare(unitsOf(A), unitsOf(B)); });
    return;
  }
  // Else each name is put into form C once, not once per comparison; a
  // name that is its own form C is used as it is.
  std::vector<UnicodeString> formC;
  struct TKeyed {
    TNameUnits Key, Name;
    void* Slot;
  };
  std::vector<TKeyed> keyed;
  keyed.reserve(count);
  std::vector<size_t> formOf;
  for (size_t i = 0; i < count; ++i) {
    void* d = Files->Items(int32_t(i));
    const TNameUnits name = unitsOf(d);
    keyed.push_back({name, name, d});
    if (!name.Ascii && !BelowCombiningMarks({static_cast<const char16_t*>(name.Data), name.Size})) {
      formC.push_back(
          NormalizeUnicodeNFC(UnicodeString(static_cast<const char16_t*>(name.Data), name.Size)));
      formOf.push_back(i);
    }
  }
  // Keys point into formC only once it no longer grows.
  for (size_t k = 0; k < formOf.size(); ++k)
    keyed[formOf[k]].Key = TNameUnits(std::u16string_view(formC[k]));
  // Names of one form C keep a fixed order, the one the pairing expects
  // (CompareTwinNames).
  std::stable_sort(keyed.begin(), keyed.end(), [&](const TKeyed& A, const TKeyed& B) {
    const int r = compare(A.Key, B.Key);
    return r != 0 ? r < 0 : CompareNameUnitsByCode(A.Name, B.Name) < 0;
  });
  for (size_t i = 0; i < keyed.size(); ++i)
    Files->SetItems(int32_t(i), keyed[i].Slot);
}

int CompareTwinNames(const UnicodeString& A, const UnicodeString& B, bool CaseSensitive) {
  const int r = CompareListingKeys(NormalizeUnicodeNFC(A), NormalizeUnicodeNFC(B), CaseSensitive);
  if (r != 0) return r;
  return A.compare(B) < 0 ? -1 : (A == B ? 0 : 1);
}

// The state of one FindThemFiles call; its steps are the member functions.
struct TListingCall {
  tSyncProfilePrep& P;
  TList*& files;
  const UnicodeString& Path;
  const bool Right;
  const UnicodeString& Where;
  const UnicodeString& NormalWhere;
  const bool OnlyMatchingFolders;
  bool& HasSkippedEntries;
  tQVFolderTraverse*& Trav;
  const bool UseDatabaseCache, MayUseCloudCache;
  std::atomic<int32_t>& FileCount;
  std::atomic<int32_t>& FolderCount;
  bool& SkipThisLevel;
  const bool CanForceFreshRead, PrepareRecursive;
  const int32_t MaxAttempts;
  const bool FolderShouldExist;
  bool& FoundVersionsFolder;
  bool& hasDotDirs;
  UnicodeString FileMaskToUse;
  const bool IgnoreMasksAndSelection, AutoMergeToEncryptedFolderName;
  tSyncProfilePrep::TListingSettings S{};
  // Items the passes after the listing need whole no longer are packed as
  // the listing goes on (SyncPackedDirList.h).
  bool PackPlain = false;

  // State of the call.
  UnicodeString FolderPath{}, SearchPath{};
  bool FileMaskIsFolderMask = false;
  bool IsLogFileFolder = false;
  uint32_t AttrMask = 0xFFFFFFF7;
  PDirType Cur = nullptr;
  PDirType Prev = nullptr;
  int32_t Added = 0;
  int32_t RestartCount = 0;
  bool Demangle = true;
  bool FoundSplitParts = false, FoundVersionNumbers = false, FoundMangledNames = false;
  bool FoundZipVolumes = false;
  char16_t Delim = u'/';
  // Items that met another item with a version number (HasVersions).
  std::unordered_set<PDirType> HasVersions{};

  // Per item; the item's path for full-path masks keeps its buffer.
  UnicodeString FullPath{};
  bool ItMatches = false, ItIsDir = false, DontCopy = false, IsAlternate = false;
  bool Filtered = false, Deselected = false, DelimInDecrypted = false;
  bool InternalMarker = false, NeedsEncrypting = false, KeptAsLink = false;
  TReparseKind ReparseKind = rkNone;

  bool Statistics() const { return P.Verifying; }
  bool Aborting() { return P.DoEnquireAborting(true, true); }
  bool NoDemangleSwitch() const { return ShellParameters().NoDemangle; }
  bool DecodingAllowed() const { return !NoDemangleSwitch() && Demangle; }
  UnicodeString Joined(const UnicodeString& Name) const {
    return JoinPathParts(FolderPath, Name, UnicodeString(1, Delim));
  }
  static void WaitRetry() { Sleep(IsDebuggerPresent() ? 100 : 1000); }

  int32_t Run();
  bool Pass(int32_t& Result);
  int64_t CallFindFirst();
  bool FindFirstFailure(int64_t R);
  // Every name of the folder was read from the side now: what it lacks,
  // the side did not hold at the scan.
  void NoteWholeListing();
  void FindNextFailure(int64_t R);
  void TopLevelFailure(int64_t R);
  void ReportFailedFolder(int64_t R, const UnicodeString& Reason);
  bool NameCheck(DirType& D, bool& IsDot);
  void CheckReparsePoint(DirType& D);
  bool DecodeName(DirType& D);
  void DemangleCleanUp(DirType& D);
  void FilterDecision(DirType& D);
  void Duplicates(DirType& D);
  void AddItem(DirType& D);
  void SortFiles();
  void DuplicatePass();
  void FinishingPass();
  void PickSignificantVersionOfFile(DirType& PrevP, DirType& N);
  void AddAlternate(DirType& T, DirType& A);
  void ReplaceWithNewFileName(DirType& PrevP, DirType& N);
  bool SameNameAfterSort(const void* A, const void* B) const;
  // The item at Index made whole, in place.
  PDirType Whole(int32_t Index);
  void UnpackAll();
};

int32_t TListingCall::Run() {
  Delim = Trav->GetDelim();
  for (;;) {
    int32_t result = 0;
    if (!Pass(result)) return result;
  }
}

// One listing pass; false when the call ends with Result, true for a restart.
bool TListingCall::Pass(int32_t& Result) {
  Result = 0;
  // 1. Set-up.
  Demangle = !(Right ? S.DoNotDemangleRight : S.DoNotDemangleLeft);
  FoundSplitParts = FoundVersionNumbers = FoundMangledNames = FoundZipVolumes = false;
  FoundVersionsFolder = false;
  SkipThisLevel = false;
  Trav->CacheReadAllowed = UseDatabaseCache;
  Trav->CloudCacheReadAllowed = MayUseCloudCache;
  CleanFiles(files);
  files = new TList();
  Added = 0;
  HasVersions.clear();
  AttrMask = 0xFFFFFFF7;
  if ((!P.Subfolders || (Right && P.FlatRightSide)) && !P.NeedToExcludeVersionsFolder)
    AttrMask -= faDirectoryBit;
  // 2. Specific files a remote side can read on their own.
  if (Where.empty() && P.Selection && P.Selection->UseFileMaskList) {
    Trav->ChDir(Path);
    Trav->ReadSomeSpecificFiles(P.Selection->UseFileMaskList, true, false);
  }
  // 3. Paths. No volume shadow copies here: the folder is read directly.
  FolderPath = Path.size() > 1 && (Path.back() == Delim || Path.back() == u'\\')
                   ? Path.substr(0, Path.size() - 1)
                   : Path;
  IsLogFileFolder =
      !P.LogFileFolder.empty() &&
      P.NameEqualsCaseSensitiveOrNot(FolderPath, StripTrailingBackslash(P.LogFileFolder));
  if (P.UseFolderMasks && P.SpeedUpFolderMask && NormalWhere.empty() && !P.FolderMasks.empty() &&
      P.FolderMasks.find(u';') == UnicodeString::npos) {
    FileMaskToUse = P.FolderMasks;
    FileMaskIsFolderMask = true;
  }
  const UnicodeString delim(1, Delim);
  SearchPath = CleanPathDelimsEx(JoinPathParts(FolderPath, FileMaskToUse, delim), Delim);
  // Log lines are built only when logged: the walk lists every folder.
  if (ListingLogOn())
    ListLog(u" Calling FindFirst(" + CleanPathDelims(PathForDisplay(Path) + u"\\*") + u")", true);
  Checkpoint("FindThemFiles FindFirst");

  // 4./5. FindFirst with retries and the fall-backs.
  int64_t r = CallFindFirst();
  P.NoteNamesPassedOver(Trav, Right);
  if (r != 0 && r != 2 && r != 3 && r != 18 && Where.empty() &&
      (Right ? P.RightIsFTP : P.LeftisFTP) && Trav->SwitchPassiveMode()) {
    r = CallFindFirst();
    if (r > 3) {
      Trav->SwitchPassiveMode();
    } else {
      TFTPSettings& s = Right ? P.RightFTPSettings : P.LeftFTPSettings;
      s.PassiveMode = !s.PassiveMode;
    }
  }
  if (ListingLogOn()) ListLog(u" FindFirst(" + PathForDisplay(Path) + u"\\*)=" + IntToStr(r), true);

  // 6. A folder that could not be opened.
  if (r != 0) {
    if (Cur) {
      delete Cur;
      Cur = nullptr;
    }
    if (Aborting()) {
      SkipThisLevel = true;
      return false;
    }
    if (!FindFirstFailure(r) || SkipThisLevel) return false;
    // An empty folder was listed all the same: the uploads into it need
    // not ask about each name again.
    if (r == 18) NoteWholeListing();
  } else {
    // 7. Items.
    Prev = nullptr;
    if (Trav->UsingBlockSize > P.UsingBlockSize) P.UsingBlockSize = Trav->UsingBlockSize;
    int32_t itemCount = 0;
    int64_t nr = 0;
    do {
      if (ThreadProcessesMessages && itemCount % 250 == 0) ProcessMessagesKeepLastError();
      ++itemCount;
      bool isDot = false;
      if (Cur && NameCheck(*Cur, isDot) && !isDot && !Cur->Name.empty() &&
          Cur->Name.find(u'/') == UnicodeString::npos) {
        DirType& D = *Cur;
        // A. Counting.
        (IsFolder(D) ? FolderCount : FileCount).fetch_add(1);
        Filtered = Deselected = DelimInDecrypted = false;
        InternalMarker = NeedsEncrypting = false;
        // B. Name decoding; an encrypted name on the left side ends here.
        if (DecodeName(D)) {
          FilterDecision(D);
          if (!Filtered && !Deselected) Duplicates(D);
          if ((!Filtered && !Deselected && !IsAlternate) || (Statistics() && !IsAlternate)) {
            AddItem(D);
          } else {
            if (ListingLogOn())
              ListLog(D.Name + u": skipped (ThisIsAnAlternateFile:" + TF(IsAlternate) + u").",
                      true);
          }
          // F. Skip accounting.
          if (Filtered || Deselected) HasSkippedEntries = true;
          if (Filtered && !Statistics()) {
            if (Right)
              (IsFolder(D) ? P.RightFilteredFolderCount : P.RightFilteredFileCount).fetch_add(1);
            else
              (IsFolder(D) ? P.LeftFilteredFolderCount : P.LeftFilteredFileCount).fetch_add(1);
          }
        }
      }
      if (Cur) ClearDirItem(*Cur);
      try {
        nr = Trav->FindNext(Cur);
      } catch (const std::exception& E) {
        P.LogLine(u"Exception " + ExceptionMessage(E) + u" with TCP=" + CurrentCheckpointText());
        throw;
      }
    } while (nr == 0);

    // 8. End of the items.
    if (IsRetryableListingCode(nr) && (RestartCount < 5 || IsDebuggerPresent())) {
      Trav->FindClose(Cur);
      P.SyncStatus(u"Retrying after network problem");
      P.LogLine(u"Retrying to read folder " + PathForDisplay(SearchPath) +
                u" after FindNext error \"" + SysErrorText(nr, true) + u"\"");
      CleanFiles(files);
      ++RestartCount;
      WaitRetry();
      if (ThreadProcessesMessages) ProcessMessagesKeepLastError();
      if (!Aborting()) return true;
    }
    if (nr != ERROR_NO_MORE_FILES) {
      FindNextFailure(nr);
      Trav->FindClose(Cur);
      if (!files) files = new TList();
      return false;
    }
    Checkpoint("FindThemFiles FindClose");
    Trav->FindClose(Cur);
    NoteWholeListing();
  }

  // 9. Finish.
  SortFiles();
  if (P.Failed || Aborting()) {
    Result = 0;
    return false;
  }
  if (FoundMangledNames) P.FoundAnyMangledFilenames = true;
  DuplicatePass();
  FinishingPass();
  Result = Added;
  if (!ListingLogOn()) return false;
  ListLog(u" Result: " + IntToStr(Result) + u" RightFilteredFolderCount: " +
              IntToStr(P.RightFilteredFolderCount.load()) + u" RightFilteredFileCount: " +
              IntToStr(P.RightFilteredFileCount.load()) + u" LeftFilteredFolderCount: " +
              IntToStr(P.LeftFilteredFolderCount.load()) + u" LeftFilteredFileCount: " +
              IntToStr(P.LeftFilteredFileCount.load()),
          true);
  ListLog(u"", false);
  ListLog(u"-------", false);
  ListLog(u"", false);
  return false;
}

int64_t TListingCall::CallFindFirst() {
  const bool forceFresh =
      CanForceFreshRead && (Where.empty() || (!Trav->CachingAllowed() && !MayUseCloudCache));
  int32_t attempts = 0;
  bool retried = false;
  int64_t r = 0;
  for (;;) {
    if (Cur) {
      delete Cur;
      Cur = nullptr;
    }
    try {
      r = Trav->FindFirst(SearchPath, AttrMask, Cur,
                          {.ForceFreshRead = forceFresh,
                           .PrepareRecursive = PrepareRecursive,
                           .WantMD5IfEasy = P.BinaryCompMode > bcmNone,
                           .MaxAttempts = MaxAttempts});
    } catch (const std::exception& E) {
      P.LogLine(u"Exception " + ExceptionMessage(E) + u" with TCP=" + CurrentCheckpointText());
      throw;
    }
    if (Where.empty()) P.UsedFTPStatus = 0;
    ++attempts;
    // At most 61 calls: the first and 60 retries.
    if (!IsRetryableListingCode(r) || attempts > 60) break;
    WaitRetry();
    if (ThreadProcessesMessages) ProcessMessagesKeepLastError();
    if (Aborting()) break;
    retried = true;
    P.SyncStatus(u"Retrying after listing problem");
    P.LogLine(u"Retrying to read folder " + PathForDisplay(SearchPath) +
              u" after FindFirst error \"" + SysErrorText(r, true) + u"\"");
  }
  if (retried) P.SyncStatus(u"");
  return r;
}

// False when the call is to end at once (the level was skipped); true when
// the (empty) list goes on to the finish.
void TListingCall::NoteWholeListing() {
  const bool NoMask = FileMaskToUse.empty() || FileMaskToUse == u"*" || FileMaskToUse == u"*.*";
  if (NoMask && !FileMaskIsFolderMask && !UseDatabaseCache && !Trav->Capabilities().Local)
    P.NoteWholeListing(Right, Right ? P.RemoveRightBasePath(FolderPath, false)
                                    : P.RemoveLeftBasePath(FolderPath, false));
}

bool TListingCall::FindFirstFailure(int64_t R) {
  bool legit = R == 18 || (R == 2 && (Where.empty() || !hasDotDirs || FileMaskToUse != u"*"));
  if (legit && R == 2 && !Trav->ShouldAssumeAllFoldersExistWhileScanning() &&
      !Trav->DirectoryExists(FolderPath, true))
    legit = false;
  if (!legit && !Trav->CanDeleteFolders() && (R == 2 || R == 3)) legit = true;
  ListLog(u"LegitNotFound:" + UnicodeString(TF(legit)) + u", hasDotDirs:" + TF(hasDotDirs) +
              u", FileMaskToUse:" + FileMaskToUse,
          false);
  if ((!FolderShouldExist || legit) && (!Where.empty() || legit) &&
      (R != 3 || !Trav->CanDeleteFolders() || !Trav->DirectoryExists(FolderPath, true)) &&
      (R == 2 || R == 3 || R == 18))
    return true;
  if (!Where.empty() && R != 55) {
    ReportFailedFolder(R, SysErrorText(R, true) + u" " + Trav->ErrorMsg());
    SkipThisLevel = true;
    return false;
  }
  TopLevelFailure(R);
  return true;
}

void TListingCall::ReportFailedFolder(int64_t R, const UnicodeString& Reason) {
  if (Where == u"\\System Volume Information" || Where == u"/System Volume Information") return;
  if (P.IgnoreAccessDeniedFolders) {
    P.LogLine(u"Ignoring inaccessible folder: " + PathForDisplay(Path) + u": " + Reason);
    return;
  }
  ListLog(u"*** ADDING TO FAILED PATHS LIST: " + Where, false);
  if (P.FailedPaths) P.FailedPaths->Add(PathForDisplay(Path) + u": " + Reason);
  if (P.FailedWheres) P.FailedWheres->Add(Where);
  if (IsDeviceOrNetworkErrorCode(uint32_t(R))) P.GotReliabilityError = true;
}

void TListingCall::TopLevelFailure(int64_t R) {
  const UnicodeString shown = PathForDisplay(Path);
  const UnicodeString msg = Trav->ErrorMsg();
  UnicodeString text;
  if (!msg.empty()) {
    text = u"Fehler bei Zugriff auf " + shown + u": " + msg;
    if (R != 59) text += u", " + SysErrorText(R, true);
  } else {
    text = u"Fehler bei Zugriff auf " + shown + u": " + SysErrorText(R, true);
  }
  P.LastRunReport = text;
  P.LogLine(u"");
  P.LogLine(text);
  P.LogLine(msg);
  P.LogLine(u"");
  P.LastRunReportSet = true;
  if (!P.RunningUnattended) P.EnoughErrorsShown = true;
  P.Failed = true;
  P.HadAccessProblems = true;
  // The side's own folder cannot be read: the side is unavailable, as one
  // that is missing, unless the run is stopping.
  if (!P.DoEnquireAborting(false, false)) P.SideUnavailable = true;
}

void TListingCall::FindNextFailure(int64_t R) {
  SkipThisLevel = true;
  if (Aborting()) return;
  const UnicodeString err = SysErrorText(R, true);
  P.LogLine(u"Directory reading error (FindNext) for " + PathForDisplay(Path) + u": " + err);
  // The top level read only in part is a failed listing of the side: its
  // missing items must not read as deleted.
  if (Where.empty()) {
    TopLevelFailure(R);
    return;
  }
  ReportFailedFolder(R, err);
}

// May the item be processed at all?
bool TListingCall::NameCheck(DirType& D, bool& IsDot) {
  const UnicodeString& n = D.Name;
  if (n == u"." || n == u"..") {
    IsDot = true;
    if (Trav->CanHasDotDirs()) hasDotDirs = true;
    return false;
  }
  if (IsLogFileFolder && n == P.LogFileFilename) return false;
  if (n.find_first_of(u"/\\") != UnicodeString::npos) {
    // A Linux name may hold "\", which the entries' sub-paths use as their
    // delimiter: such a file is left out visibly, never taken for a path.
    P.LogLine(u"Ignoring filename that contains a path delimiter: " + n);
    P.AddInvalidFile(JoinPathParts(Where, n, u"\\"));
    P.NoteNameRefused(Path + u'\0' + n);
    // The file is not synchronised: the run must not read as complete.
    if (P.FailedPaths)
      P.FailedPaths->Add(PathForDisplay(Path) + u": " + n +
                         u": a name with a backslash cannot be synchronised");
    return false;
  }
  // An entry left out by name: an error of the run, which is incomplete
  // and deletes nothing, as for a folder that could not be listed.
  auto refuse = [&](const UnicodeString& Shown, const UnicodeString& Why) {
    P.AddInvalidFile(JoinPathParts(Where, n, u"\\"));
    P.NoteNameRefused(Path + u'\0' + n);
    if (P.FailedPaths) P.FailedPaths->Add(PathForDisplay(Path) + u": " + Shown + u": " + Why);
    HasSkippedEntries = true;
  };
  if (D.ItemFlags & ifNameOverLines) {
    // Neither the listing nor the side's commands carry the name whole: the
    // entry is left out by name, the rest of the folder is taken.
    const UnicodeString Shown = ReplaceAll(n, u"\n", u"\\n");
    P.LogLine(u"Ignoring filename that contains a line break (shown as \\n): " + Shown + u" in " +
              PathForDisplay(Path));
    refuse(Shown, u"a name with a line break cannot be read from this side's listing");
    return false;
  }
  if (D.ItemFlags & ifNameHeldTwice) {
    // Whichever file came down or went up under the name, another of the
    // side's would be lost: the entry stays listed for the pairing to leave
    // the name alone on both sides.
    P.LogLine(u"Not synchronised, the side holds more than one file named " + n + u" in " +
              PathForDisplay(Path));
    refuse(n, u"more than one file of this name on this side");
  }
  if (D.ItemFlags & ifNameUnvouched) {
    // Anyone could have put the file there: it is never a source. A run
    // towards the side writes it anew; any other leaves the name alone.
    if (P.LeftToRight != P.RightToLeft && Right == P.LeftToRight) {
      P.LogLine(u"Not taken, the side cannot vouch for its file " + n + u" in " +
                PathForDisplay(Path) + u": it is written anew");
      return false;
    }
    P.LogLine(u"Not synchronised, the side cannot vouch for its file " + n + u" in " +
              PathForDisplay(Path));
    refuse(n, u"the side cannot vouch for this file");
  }
  if (IsFolder(D) && !(AttrMask & faDirectoryBit)) return false;
  if (P.NeedToExcludeVersionsFolder && (!P.OlderTree || Where.empty()) &&
      !P.RealVersionsFolder.empty() && CompareNames(n, P.RealVersionsFolder) == 0) {
    FoundVersionsFolder = true;
    return false;
  }
  if (Where.empty() && !ServerSideConfigFileName.empty() &&
      CompareNames(n, ServerSideConfigFileName) == 0)
    return false;
  auto ignored = [&](TIgnoreTypes T, const UnicodeString& Folder, const UnicodeString& W) {
    if (Folder.empty()) return false;
    const bool applies = T == itAnyFolder || (T == itTopLevelOnly && Where.empty()) ||
                         (T == itSpecificFolder && CompareNames(Where, W) == 0);
    return applies && CompareNames(n, Folder) == 0;
  };
  if (ignored(P.IgnoreType1, P.IgnoreFolder1, P.IgnoreWhere1) ||
      ignored(P.IgnoreType2, P.IgnoreFolder2, P.IgnoreWhere2))
    return false;
  KeptAsLink = false;
  ReparseKind = rkNone;
  if (D.Attr & faReparsePointBit) CheckReparsePoint(D);
  return true;
}

// Symbolic links (the reparse points of Linux): followed, or kept as links.
void TListingCall::CheckReparsePoint(DirType& D) {
  const bool folderLink = IsFolder(D);
  const bool follow = folderLink ? P.FollowDirectoryJunctionPoints : P.FollowFileJunctionPoints;
  const UnicodeString full = Joined(D.Name);
  // A followed link stands for what it points to: its size and times.
  auto takeTarget = [&]() {
    struct stat st {};
    if (stat(Native(full).c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode)) D.Size = st.st_size;
    D.Time = FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  };
  // The listed folder at or below the link's target: entering the link
  // would walk the same folders again, without end.
  auto pointsAtAncestor = [&]() {
    std::error_code ec;
    const auto target = std::filesystem::canonical(Native(full), ec);
    if (ec) return false;
    const auto here = std::filesystem::canonical(Native(FolderPath), ec);
    if (ec) return false;
    auto t = target.native(), h = here.native();
    return h == t || (h.size() > t.size() && h.compare(0, t.size(), t) == 0 &&
                      (t == "/" || h[t.size()] == '/'));
  };
  if (!P.ProcessReparsePoints) {
    ReparseKind = rkNone;
    if (follow) {
      D.Attr &= ~faReparsePointBit;
      takeTarget();
      if (folderLink && pointsAtAncestor()) D.Flags |= efReparseNoDescend;
    }
    return;
  }
  UnicodeString target;
  ReparseKind = ReadReparsePoint(FolderPath, D.Name, D.ReparseTag, &target);
  ListLog(CleanPathDelims(PathForDisplay(Path)) + u"\\" + D.Name + u", attr: " + Hex8(D.Attr) +
              u", reparseTag: " + Hex8(D.ReparseTag) + u", reparse kind: " +
              ReparseKindName(ReparseKind),
          true);
  if (ReparseKind == rkSymLink || ReparseKind == rkDirJunction || ReparseKind == rkMountPoint) {
    const bool followIt = (!folderLink && ReparseKind == rkSymLink && P.FollowFileJunctionPoints) ||
                          (folderLink && P.FollowDirectoryJunctionPoints);
    KeptAsLink = !followIt;
    if (followIt) takeTarget();
    if (folderLink && pointsAtAncestor()) D.Flags |= efReparseNoDescend;
    D.IsSymLink = KeptAsLink ? 1 : 0;
    if (KeptAsLink && (ReparseKind == rkDirJunction || ReparseKind == rkMountPoint) &&
        !(P.LeftHasReparsePoints && P.RightHasReparsePoints)) {
      ReparseKind = rkAccessDenied;
      ListLog(u"Ignoring reparse points because the other side does not support them: " +
                  CleanPathDelims(full),
              false);
    }
  }
  if (ReparseKind == rkAccessDenied) D.Flags |= efDoNotCopy;
}

// Decodes the listed name. False when the item ends here (an encrypted left name).
bool TListingCall::DecodeName(DirType& D) {
  if (P.FilenameEncryption) {
    const AnsiString password = Native(P.EncryptionPassword);
    auto decrypt = [&](bool& Ok) { return DecryptFileName(D.Name, password, Ok, nullptr); };
    if (!Right) {
      bool ok = false;
      const UnicodeString plain = decrypt(ok);
      if (ok) {
        P.LogLine(u"Encrypted file name on the left-hand side ignored: " + D.Name + u" = " + plain);
        P.LogLine(u"Encrypted file names must only exist on the right-hand side.");
        return false;
      }
    } else {
      if (D.ListedName.empty()) D.ListedName = D.Name;
      auto splitPart = [&]() {
        if (DecodingAllowed() && DirTypeParsePartSuffix(D) && (D.Flags & dfSplitPart))
          FoundSplitParts = true;
      };
      splitPart();
      bool ok = false;
      const UnicodeString plain = decrypt(ok);
      if (ok) {
        D.Name = plain;
        (IsFolder(D) ? P.FoundEncryptedFoldernames : P.FoundEncryptedFilenames) = true;
        if (plain.find(u'\\') != UnicodeString::npos) DelimInDecrypted = true;
        D.Flags |= efRightPathEncrypted;
        ListLog(u"Decrypted " + D.ListedName + u" to " + D.Name, false);
        // A split part's suffix stands outside the inner encryption.
        const UnicodeString up = UpperCaseW(D.Name);
        if (DecodingAllowed() && up.size() >= 9 && up.compare(up.size() - 9, 5, u".PART") == 0 &&
            PartNumberText(up.substr(up.size() - 4)) > 0) {
          splitPart();
          bool ok2 = false;
          const UnicodeString plain2 = decrypt(ok2);
          if (ok2) {
            D.Name = plain2;
            if (plain2.find(u'\\') != UnicodeString::npos) DelimInDecrypted = true;
            ListLog(u"Decrypted(2) " + D.ListedName + u" to " + D.Name, false);
          }
        }
      } else {
        NeedsEncrypting = IsFolder(D) ? P.FoldernameEncryption : P.EncryptExistingNames;
      }
    }
  }
  if (DecodingAllowed() && ((D.Flags & dfSplitPart) || !(D.Flags & efAnyManglingMask))) {
    const bool readFromSide = true;
    bool marker = false;
    if (DirTypeDecodeName(D, marker, Trav->VaxMode, Right, Right && P.RemoveParenthesizedVersions,
                          readFromSide)) {
      FoundMangledNames = true;
      if (D.Flags & dfSplitPart) FoundSplitParts = true;
      if (D.ZipVolume != 0) FoundZipVolumes = true;
      if (P.AutoUnzip && !P.CompressIndividuallyR && (D.Flags & dfZipRight))
        P.CompressIndividuallyR = true;
      if (P.AutoDecrypt && !P.DecryptR2L && (D.Flags & dfCryptMethodMask)) P.DecryptR2L = true;
      if (Right && P.CompressIndividuallyR && P.PartialFileUpdating &&
          (D.ItemFlags & ifIncompleteRight)) {
        // A leftover of a partial update: deleted after the listing.
        const UnicodeString leftover = Joined(DisplayName(D));
        tQVFolderTraverse* trav = Trav;
        const bool remote = P.RightIsFTP;
        P.AddDeferredStorageChange(u"Delete leftover of a partial update: " +
                                       PathForDisplay(leftover),
                                   [trav, leftover, remote]() {
                                     if (remote) {
                                       bool existed = false;
                                       return trav->DeleteFile(leftover, existed);
                                     }
                                     return DeleteFileLong(leftover);
                                   });
        marker = true;
      }
      InternalMarker = marker;
      if (ShellParameters().Demangle && DisplayName(D) != D.Name) DemangleCleanUp(D);
    } else {
      InternalMarker = marker;
    }
  }
  if (Right && !P.RightReplacementCode.empty())
    DirTypeApplyNameSubstitution(D, P.RightReplacementCode, true);
  else if (!Right && !P.LeftReplacementCode.empty())
    DirTypeApplyNameSubstitution(D, P.LeftReplacementCode, false);
  return true;
}

// "/DEMANGLE": the mangled file and its plain twin become the plain file -
// after the listing, in a real run. The item already stands for the plain
// name the clean-up will leave.
void TListingCall::DemangleCleanUp(DirType& D) {
  const UnicodeString mangled = Joined(DisplayName(D));
  const UnicodeString plain = Joined(D.Name);
  const UnicodeString names = DisplayName(D) + u" (" + D.Name + u") in " + PathForDisplay(Path);
  tQVFolderTraverse* trav = Trav;
  P.AddDeferredStorageChange(
      u"Remove filename encoding for " + names, [trav, mangled, plain, names]() {
        if (FileExistsLong(plain)) {
          bool existed = false;
          if (FileDateTimeLong(plain) >= FileDateTimeLong(mangled)) {
            const bool ok = trav->DeleteFile(mangled, existed);
            tSyncProfilePrep::LogLine(
                ok ? u"Deleted duplicate file with filename encoding:" + names
                   : u"DELETION of duplicate file with filename encoding FAILED for " + names);
            return ok;
          }
          if (!trav->DeleteFile(plain, existed)) {
            tSyncProfilePrep::LogLine(u"DELETION of duplicate file FAILED for " + names);
            return false;
          }
          tSyncProfilePrep::LogLine(u"Deleted duplicate file:" + names);
        }
        const bool ok = trav->RenameFile(mangled, plain) == rrOK;
        tSyncProfilePrep::LogLine(ok ? u"Removed filename encoding for " + names
                                     : u"Removal of filename encoding FAILED for " + names);
        return ok;
      });
}

// Whether the item is filtered, masked or kept as do-not-copy.
void TListingCall::FilterDecision(DirType& D) {
  ItMatches = false;
  DontCopy = false;
  IsAlternate = false;
  if (InternalMarker) {
    Filtered = true;
    if (Statistics()) D.ItemFlags |= ifStatsInternal;
    return;
  }
  ItIsDir = IsFolder(D);
  bool matchesExclusion = false, isGlobalExclusion = false;
  if (FileMaskIsFolderMask && !WideMaskMatches(D.Name, FileMaskToUse, true)) {
    ItMatches = false;
    P.DeleteNonMatchingMasks = false;
  } else if (IgnoreMasksAndSelection) {
    ItMatches = true;
    DontCopy = false;
  } else {
    if (P.FullpathMasksPresent)
      LeadingBackslashPathInto(FullPath, Where, D.Name);
    else
      FullPath.clear();
    const UnicodeString& full = FullPath;
    ItMatches = P.Selection
                    ? P.Selection->NameMatchesSelection(D.Name, full, ItIsDir, false,
                                                        &matchesExclusion, &isGlobalExclusion)
                    : true;
    // The selection reports no exclusion hit as global, so the profile's own
    // switch decides for the global exclusions too. Without it an excluded
    // file stays listed as do-not-copy: never copied, yet an exact mirror
    // deletes it where the source lacks it.
    (void)isGlobalExclusion;
    const bool totally = P.ExcludeMasksIgnoreTotally;
    if (!ItMatches && !ItIsDir && matchesExclusion && !totally) {
      DontCopy = true;
      // Listed as do-not-copy, yet what the verification lists is the mask.
      if (Statistics()) D.ItemFlags |= ifStatsFiltered;
    } else if (ItMatches && !Right && KeptAsLink && (P.CompressIndividuallyR || P.UseZIPPackages))
      DontCopy = true;
    else if (ItMatches && (ReparseKind == rkError || ReparseKind == rkAccessDenied))
      DontCopy = true;
    if (DontCopy)
      ListLog(u"DontCopy because? ord(ReparseKind)=" + IntToStr(int(ReparseKind)), false);
    if (!P.ProcessReparsePoints && (D.Attr & faReparsePointBit)) {
      DontCopy = true;
      D.Flags |= efReparseNoDescend;
    }
    if (DontCopy) {
      ItMatches = true;
      D.Flags |= efDoNotCopy;
      P.GotADontCopyFlag = true;
    }
    if (P.UseFolderMasks && !P.SpeedUpFolderMask && !P.FolderMasks.empty()) {
      if (ItIsDir) {
        if (OnlyMatchingFolders && !ItMatches) {
          D.Flags |= efDoNotCopy;
          if (P.ScanWholeTreeForFolderMasks) D.Flags |= efFolderMaskScan;
        }
        ItMatches = ItMatches ||
                    (!matchesExclusion && (P.ScanWholeTreeForFolderMasks || !OnlyMatchingFolders));
      } else if (!(Where.empty() && Right && P.FlatRightSide)) {
        ItMatches = ItMatches && !OnlyMatchingFolders;
      }
    }
  }
  if (ListingLogOn())
    ListLog(D.Name + u": itMatches=" + TF(ItMatches) + u", isDir=" + TF(ItIsDir) + u", DontCopy=" +
                TF(DontCopy) + u", orig: " + D.GetListedName(),
            true);
  const bool destination = Right == P.LeftToRight;
  if ((DontCopy || !ItMatches) && P.DeleteNonMatchingMasks && destination) {
    ItMatches = true;
    D.ItemFlags |= ifDeleteFiltered;
  }
  if (!ItMatches || DelimInDecrypted) {
    Filtered = true;
    if (ListingLogOn()) ListLog(D.Name + u": filtered.", true);
    if (Statistics()) D.ItemFlags |= ifStatsFiltered;
    return;
  }
  if (ListingLogOn())
    ListLog(u"IgnoreMasksAndSelection=" + UnicodeString(TF(IgnoreMasksAndSelection)) +
                u", OnlySelected=" + TF(S.OnlySelected) + u", Right=" + TF(Right) +
                u", FlatRightSide=" + TF(P.FlatRightSide),
            false);
  bool selected = IgnoreMasksAndSelection || !S.OnlySelected || (Right && P.FlatRightSide);
  if (!selected && P.Selection)
    selected = P.Selection->SelectedLevel(NormalWhere, D.Name, P.ThisLeftPath, P.ThisRightPath,
                                          ItIsDir, Right && !P.EnquireStoreSelectionsForRightSide(),
                                          Right, false) > 0;
  ItMatches = selected;
  if (!selected && P.DeleteDeselected && destination) {
    ItMatches = true;
    D.ItemFlags |= ifDeleteFiltered;
  }
  if (!ItMatches) {
    Deselected = true;
    if (ListingLogOn()) ListLog(D.Name + u": deselected.", true);
    if (Statistics()) D.ItemFlags |= ifStatsDeselected;
  }
}

// An item right after its twin in the traverser's order.
void TListingCall::Duplicates(DirType& D) {
  IsAlternate = false;
  if (!Prev || IsFolder(*Prev) || IsFolder(D)) {
    if (VersionNumberOf(D) != 0) FoundVersionNumbers = true;
    return;
  }
  // Names that differ in case or normal form are two files on this side:
  // only one name listed twice, or a version of a name, is a twin.
  const bool same = D.Name == Prev->Name ||
                    (Demangle && !S.CopyBackupFiles && IsVersionOfName(D.Name, Prev->Name));
  if (!same) {
    if (VersionNumberOf(D) != 0) FoundVersionNumbers = true;
    return;
  }
  MarkShortNameLookalike(D);
  PickSignificantVersionOfFile(*Prev, D);
  // D's record is reused for the next item.
  HasVersions.erase(&D);
  if (P.CleanUpUmlautDuplicates) P.DeleteAlternateDuplicates(Path, Prev, Right);
  IsAlternate = true;
}

// Adds the item to the level list and counts it.
void TListingCall::AddItem(DirType& D) {
  if (ListingLogOn()) ListLog(D.Name + u": added.", true);
  MarkShortNameLookalike(D);
  if (NeedsEncrypting) P.NeedToEncryptExistingFileNames.fetch_add(1);
  ++Added;
  // The item before is packed now: the listing only looks back at the last
  // item (Prev), and items with versions keep their DirType.
  PDirType reuse = nullptr;
  if (PackPlain && files->Count() > 0) {
    void* last = files->Items(files->Count() - 1);
    if (last && !PackedItems::IsPacked(last) && !HasVersions.count(static_cast<PDirType>(last)) &&
        PackedItems::Packable(*static_cast<PDirType>(last))) {
      files->SetItems(files->Count() - 1, PackedItems::Pack(*static_cast<PDirType>(last)));
      reuse = static_cast<PDirType>(last);
    }
  }
  files->Add(&D);
  Prev = &D;
  // The traverser fills the packed item's record with the next item, or
  // allocates a new one.
  Cur = reuse;
}

void TListingCall::SortFiles() {
  Checkpoint("FindThemFiles Sort");
  if (P.Remove12Versioning && P.RunningUnattended)
    P.LogLine(u"Not removing the versioning tags -1 and -2 due to unattended mode.");
  if (ListingLogOn())
    ListLog(u" Sorting " + IntToStr(files->Count()) + u" files, Right=" + TF(Right) +
                u" CaseSensitiveFileNamesMode=" + TF(GetCaseSensitiveMode()),
            true);
  SetCaseSensitiveMode(P.CaseSensitiveMode);
  SortItemsInEntryOrder(files, P.CaseSensitiveMode);
  if (ListingLogOn()) ListLog(u" Sorting " + IntToStr(files->Count()) + u" files complete.", true);
  Checkpoint("AbortableSort Done.");
}

bool TListingCall::SameNameAfterSort(const void* A, const void* B) const {
  PackedItems::TNameBuffer ba, bb;
  const std::u16string_view a = PackedItems::NameOf(A, ba), b = PackedItems::NameOf(B, bb);
  if (a == b) return true;
  if (PackedItems::IsFolder(A) || PackedItems::IsFolder(B) || !Demangle) return false;
  // A version's name holds "$" (IsVersionOfName).
  if (a.find(u'$') == std::u16string_view::npos && b.find(u'$') == std::u16string_view::npos)
    return false;
  const UnicodeString na(a), nb(b);
  return IsVersionOfName(na, nb) || IsVersionOfName(nb, na);
}

PDirType TListingCall::Whole(int32_t Index) {
  void* s = files->Items(Index);
  if (!PackedItems::IsPacked(s)) return static_cast<PDirType>(s);
  PDirType d = PackedItems::Unpack(s);
  files->SetItems(Index, d);
  return d;
}

void TListingCall::UnpackAll() {
  for (int32_t i = 0; i < files->Count(); ++i)
    Whole(i);
}

// Twins the sort brought together.
void TListingCall::DuplicatePass() {
  if (files->Count() <= 1) return;
  int32_t i = 1;
  while (i < files->Count()) {
    if (!SameNameAfterSort(files->Items(i - 1), files->Items(i))) {
      ++i;
      continue;
    }
    PDirType prev = Whole(i - 1);
    PDirType cur = Whole(i);
    if (!IsFolder(*prev) && !IsFolder(*cur)) {
      PickSignificantVersionOfFile(*prev, *cur);
      if (P.CleanUpUmlautDuplicates) P.DeleteAlternateDuplicates(Path, prev, Right);
    } else {
      const UnicodeString where = JoinPathParts(NormalWhere, cur->Name, u"\\");
      bool merged = false;
      const bool encPrev = (prev->Flags & efRightPathEncrypted) != 0;
      const bool encCur = (cur->Flags & efRightPathEncrypted) != 0;
      if (IsFolder(*prev) && IsFolder(*cur) && AutoMergeToEncryptedFolderName &&
          encPrev != encCur && DisplayName(*prev) != DisplayName(*cur) &&
          ((Trav && !Trav->Capabilities().Local) ||
           CompareNamesSortOrder(DisplayName(*prev), DisplayName(*cur)) != 0)) {
        const UnicodeString delim(1, Delim);
        const UnicodeString from = JoinPathParts(Path, DisplayName(encCur ? *prev : *cur), delim);
        const UnicodeString to = JoinPathParts(Path, DisplayName(encCur ? *cur : *prev), delim);
        if (encCur) {
          prev->ListedName = DisplayName(*cur);
          prev->Flags |= efRightPathEncrypted;
        }
        // The merge moves files: it waits for the end of the listing.
        tSyncProfilePrep* prep = &P;
        tQVFolderTraverse* trav = Trav;
        const UnicodeString shown = PathForDisplay(from) + u" into " + PathForDisplay(to);
        P.AddDeferredStorageChange(u"Merge " + shown, [prep, from, to, trav, shown]() {
          bool ok = false;
          try {
            ok = prep->MergeTrees(from, to, trav);
          } catch (const std::exception& E) {
            tSyncProfilePrep::LogLine(u"Exception merging trees: " + ExceptionMessage(E));
          }
          tSyncProfilePrep::LogLine((ok ? u"Successfully merged " : u"Could not merge ") + shown);
          return ok;
        });
        merged = true;
      }
      if (!merged) {
        if (P.FailedPaths)
          P.FailedPaths->Add(where + u": Duplicate Folder Name, please resolve manually ");
        if (P.FailedWheres) P.FailedWheres->Add(where);
        prev->Flags |= efDuplicateFolder;
        P.LogLine(u"A duplicate folder was detected: " + DisplayName(*cur) + u" and " +
                  DisplayName(*prev));
        P.LogLine(u"These duplicates were found in: " + PathForDisplay(Path));
      }
    }
    HasVersions.erase(cur);
    files->Delete(i);
    delete cur;
    --Added;
    if (i >= 2) --i;
  }
}

// The last pass over the sorted level list.
void TListingCall::FinishingPass() {
  const bool forks = P.SplitResourceForks && Right;
  TStringList& texts = RemoveFromFileNamesList();
  // What this pass changes or looks at needs whole items.
  if (FoundSplitParts || FoundVersionNumbers || forks || (Right && texts.Count() > 0)) UnpackAll();
  if (FoundSplitParts || FoundVersionNumbers || forks) {
    std::unordered_set<UnicodeString> names;
    const UnicodeString& prefix = P.AppleDoublePrefix;
    if (forks && !prefix.empty())
      for (int32_t i = 0; i < files->Count(); ++i)
        names.insert(P.CaseSensitiveMode
                         ? static_cast<PDirType>(files->Items(i))->Name
                         : UpperCaseW(static_cast<PDirType>(files->Items(i))->Name));
    for (int32_t i = 0; i < files->Count();) {
      auto* d = static_cast<PDirType>(files->Items(i));
      bool remove = false;
      if (forks && !prefix.empty() && d->Name.size() > prefix.size() &&
          P.NameEqualsCaseSensitiveOrNot(d->Name.substr(0, prefix.size()), prefix)) {
        const UnicodeString main = d->Name.substr(prefix.size());
        remove = names.count(P.CaseSensitiveMode ? main : UpperCaseW(main)) > 0;
      }
      if (!remove && (d->Flags & dfSplitPart)) d->ResolveSplitPartChain();
      if (!remove && HasVersions.count(d)) d->MergeNumberedAlternates();
      if (remove) {
        files->Delete(i);
        HasVersions.erase(d);
        delete d;
        --Added;
      } else {
        ++i;
      }
    }
  }
  if (Right && texts.Count() > 0) {
    // A name cut down to one that the folder already lists keeps its name:
    // two items must never stand for one name.
    std::unordered_set<UnicodeString> taken;
    for (int32_t i = 0; i < files->Count(); ++i)
      taken.insert(UpperCaseUnlessCaseSensitive(
          NormalizeUnicodeNFC(static_cast<PDirType>(files->Items(i))->Name)));
    for (int32_t i = 0; i < files->Count(); ++i) {
      auto* d = static_cast<PDirType>(files->Items(i));
      if (IsFolder(*d) || (d->ItemFlags & 0x7FF0200) || (d->Flags & 0x718)) continue;
      UnicodeString cut = d->Name;
      bool found = false;
      for (int32_t t = 0; t < texts.Count(); ++t) {
        const UnicodeString& text = texts.Strings(t);
        if (text.empty()) continue;
        const size_t at = cut.find(text);
        if (at == UnicodeString::npos) continue;
        if (!found && d->ListedName.empty()) d->ListedName = d->Name;
        found = true;
        cut.erase(at, text.size());
      }
      if (!found) continue;
      d->ItemFlags |= ifRemovableText;
      const UnicodeString key = UpperCaseUnlessCaseSensitive(NormalizeUnicodeNFC(cut));
      if (cut.empty() || taken.count(key)) continue;
      taken.insert(key);
      d->Name = cut;
    }
    SortFiles();
  }
  if (FoundZipVolumes) {
    // A split archive stands for its file through its ".zip" file, which
    // is written last: volumes without it are an archive that is not
    // whole (a broken-off copy), never the file.
    for (int32_t i = 0; i < files->Count(); ++i) {
      void* It = files->Items(i);
      if (PackedItems::IsPacked(It)) continue;
      auto* d = static_cast<PDirType>(It);
      if (d->ZipVolume == 0 || !(d->Flags & (dfZipRight | dfZipLeft))) continue;
      d->Size = 0;
      if (ListingLogOn())
        ListLog(DisplayName(*d) + u": ZIP volumes without their .zip file.", true);
    }
  }
  SetCaseSensitiveMode(P.CaseSensitiveMode);
}

// Which of two items with one logical name stays the item.
void TListingCall::PickSignificantVersionOfFile(DirType& PrevP, DirType& N) {
  if (PrevP.ListedName.empty()) PrevP.ListedName = PrevP.Name;
  if (N.ListedName.empty()) N.ListedName = N.Name;
  const bool parts = PrevP.PartNumber != 0 || N.PartNumber != 0;
  if (parts)
    ListLog(u"\nPickSignificantVersionOfFile " + PrevP.Name + u", origsize=" +
                IntToStr(PrevP.ListedSize()) + u", newP origsize=" + IntToStr(N.ListedSize()),
            false);
  int c = 0;
  // The interim of an unfinished copy beside the file it replaces is never
  // the file itself: the file is paired, the interim is its alternate.
  const uint64_t Unfinished = ifIncompleteLeft | ifIncompleteRight;
  if ((PrevP.ItemFlags & Unfinished) && !(N.ItemFlags & Unfinished)) c = -1;
  if (!(PrevP.ItemFlags & Unfinished) && (N.ItemFlags & Unfinished)) c = 1;
  if (c == 0 && !S.CopyBackupFiles && !Statistics()) {
    const bool dp = PrevP.Name.find(u'$') != UnicodeString::npos && IsDollarVersionName(PrevP.Name);
    const bool dn = N.Name.find(u'$') != UnicodeString::npos && IsDollarVersionName(N.Name);
    if (dp != dn) c = dp ? -1 : 1;
  }
  if (c == 0) c = CompareFileTimes(PrevP.Time, N.Time, true);
  if (c == 0) {
    if (PrevP.SeqID == N.SeqID) {
      c = Sign(int64_t(PrevP.SeqNum) - int64_t(N.SeqNum));
    } else {
      c = Sign(int64_t(PrevP.CPKind) - int64_t(N.CPKind));
      if (c == 0) c = Sign(int64_t(N.DependsOn) - int64_t(PrevP.DependsOn));
    }
  }
  if (c == 0 && FileTimeHasTime(PrevP.ListedTime()) && FileTimeHasTime(N.ListedTime()))
    c = CompareFileTimes(PrevP.ListedTime(), N.ListedTime(), true);
  if (c == 0) {
    const uint16_t vp = VersionNumberOf(PrevP), vn = VersionNumberOf(N);
    if (vp > vn) c = -1;
    if (vp < vn) c = 1;
    if (vp != 0) HasVersions.insert(&N);
    if (vn != 0) HasVersions.insert(&PrevP);
  }
  if (c == 0) {
    if (PrevP.PartNumber > N.PartNumber) c = -1;
    if (PrevP.PartNumber < N.PartNumber) c = 1;
  }
  if (c == 0 && PrevP.Size != N.Size) {
    if (P.LeftTraverser) {
      const UnicodeString ld(1, P.LeftTraverser->GetDelim());
      const int64_t leftSize = P.LeftTraverser->FileSize(
          JoinPathParts(JoinPathParts(CleanPathDelims(P.ThisLeftPath), Where, ld), N.Name, ld),
          false, 1);
      if (leftSize >= 0) {
        if (leftSize == PrevP.Size)
          c = 1;
        else if (leftSize == N.Size)
          c = -1;
      }
    }
    if (c == 0) c = PrevP.Size > N.Size ? 1 : -1;
  }
  if (P.UseTargetDate) {
    const bool oldP = P.TargetDate >= FileTimeToLocalDateTime(PrevP.Time);
    const bool oldN = P.TargetDate >= FileTimeToLocalDateTime(N.Time);
    bool considered = false;
    if (oldP != oldN) {
      c = oldN ? -1 : 1;
      considered = true;
    } else if (!oldP && CompareFileTimes(N.Time, PrevP.Time, true) > 0) {
      c = 1;
      considered = true;
    }
    if (considered)
      ListLog(u"Considering target date: prev=" + DisplayName(PrevP) + u"=" + TF(oldP) + u", new=" +
                  DisplayName(N) + u"=" + TF(oldN) + u", comp=" + IntToStr(c),
              false);
  }
  if (c == 0 && (PrevP.Flags & dfSizeBeforeCrypt)) c = 1;
  if (c == 0 && (N.Flags & dfSizeBeforeCrypt)) c = -1;
  if (c == 0) c = Sign(int64_t(PrevP.CPKind) - int64_t(N.CPKind));
  // A split archive is its ".zip" file, whatever order the folder lists its
  // volumes in and whatever their times: that one names the others.
  if (VolumesOfOneArchive(PrevP, N) && (PrevP.ZipVolume == 0 || N.ZipVolume == 0))
    c = PrevP.ZipVolume == 0 ? 1 : -1;
  if (c < 0)
    ReplaceWithNewFileName(PrevP, N);
  else
    AddAlternate(PrevP, N);
  if (parts)
    ListLog(u"PickSignificantVersionOfFile done for " + PrevP.Name + u", origsize=" +
                IntToStr(PrevP.Size) + u"\n",
            false);
}

void TListingCall::AddAlternate(DirType& T, DirType& A) {
  if (T.ListedName.empty()) T.ListedName = T.Name;
  if (A.ListedName.empty()) A.ListedName = A.Name;
  if (&T != &A && T.ListedName == A.ListedName) {
    P.LogLine(u"Duplicate file name detected: " + A.ListedName + u" in " + NormalWhere +
              u", side: " + (Right ? u"R" : u"L"));
    return;
  }
  if (!T.Alternates) {
    T.Alternates = std::make_unique<TAlternateFileNames>();
    if (&T != &A) T.Alternates->AddWithCopyOfDirItem(DisplayName(T), T);
  }
  if (T.Alternates->IndexOf(DisplayName(A)) < 0)
    T.Alternates->AddWithCopyOfDirItem(DisplayName(A), A);
  if (&T != &A && A.Alternates) {
    TAlternateFileNames* other = A.Alternates.release();
    T.Alternates->AddAlternatesList(other, u"", true);
  }
}

void TListingCall::ReplaceWithNewFileName(DirType& PrevP, DirType& N) {
  if (PrevP.PartNumber != 0 || N.PartNumber != 0)
    ListLog(u"ReplaceWithNewFileName: previousP.wSplitPartNum=" + IntToStr(PrevP.PartNumber) +
                u" FindData.wSplitPartNum=" + IntToStr(N.PartNumber),
            false);
  if (N.Alternates) {
    if (PrevP.Alternates) {
      TAlternateFileNames* other = N.Alternates.release();
      PrevP.Alternates->AddAlternatesList(other, u"", true);
    } else {
      PrevP.Alternates = std::move(N.Alternates);
    }
  }
  AddAlternate(PrevP, PrevP);
  AddAlternate(PrevP, N);
  // CopyDirItem keeps Dest's alternates: P now carries N's data and both
  // versions are among its alternates.
  std::unique_ptr<TAlternateFileNames> keep = std::move(PrevP.Alternates);
  CopyDirItem(PrevP, N);
  PrevP.Alternates = std::move(keep);
  if (HasVersions.count(&N)) HasVersions.insert(&PrevP);
}

tSyncProfilePrep::TListingSettings tSyncProfilePrep::ListingSettingsOfProfile() const {
  TListingSettings R;
  R.OnlySelected = OnlySelected;
  R.CopyBackupFiles = CopyBackupFiles;
  R.DoNotDemangleLeft = DoNotDemangleLeft;
  R.DoNotDemangleRight = DoNotDemangleRight;
  return R;
}

int32_t tSyncProfilePrep::FindThemFiles(
    TList*& files, const UnicodeString& Path, bool Right, const UnicodeString& Where,
    const UnicodeString& NormalWhere, bool OnlyMatchingFolders, bool& HasSkippedEntries,
    tQVFolderTraverse*& Traverser, bool UseDatabaseCache, bool MayUseCloudCache,
    std::atomic<int32_t>& ThisSidesFileCount, std::atomic<int32_t>& ThisSidesFolderCount,
    bool ThisSideIsFTP, bool& SkipThisLevel, bool CanForceFreshRead, bool PrepareRecursive,
    int32_t MaxAttempts, bool FolderShouldExist, bool& FoundVersionsFolder, bool& hasDotDirs,
    const UnicodeString& FileMaskToUse, bool IgnoreMasksAndSelection,
    bool AutoMergeToEncryptedFolderName, const TListingSettings* Settings, bool PackPlainItems) {
  (void)ThisSideIsFTP;
  if (!Traverser) throw EBugException(u"FindThemFiles: no traverser for " + PathForDisplay(Path));
  TListingCall C{*this,
                 files,
                 Path,
                 Right,
                 Where,
                 NormalWhere,
                 OnlyMatchingFolders,
                 HasSkippedEntries,
                 Traverser,
                 UseDatabaseCache,
                 MayUseCloudCache,
                 ThisSidesFileCount,
                 ThisSidesFolderCount,
                 SkipThisLevel,
                 CanForceFreshRead,
                 PrepareRecursive,
                 MaxAttempts,
                 FolderShouldExist,
                 FoundVersionsFolder,
                 hasDotDirs,
                 FileMaskToUse,
                 IgnoreMasksAndSelection,
                 AutoMergeToEncryptedFolderName};
  C.S = Settings ? *Settings : ListingSettingsOfProfile();
  // The folder's file list reads the items whole.
  C.PackPlain = PackPlainItems && !FileListOutputWanted();
  try {
    const int32_t Count = C.Run();
    if (!SkipThisLevel && !Failed && FileListOutputWanted())
      OutputFileListFolder(Right, NormalWhere, Where, !MayUseCloudCache, files);
    return Count;
  } catch (...) {
    // The record the traverser filled last belongs to no list.
    if (C.Cur) {
      try {
        Traverser->FindClose(C.Cur);
      } catch (...) {
      }
      delete C.Cur;
    }
    throw;
  }
}

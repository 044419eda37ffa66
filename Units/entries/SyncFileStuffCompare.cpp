/*
 * Answers the questions that comparing two folder trees raises about names, times and security
 * data. Mask lists, whether text or prepared objects, send masks holding a path delimiter to
 * PathMaskMatches and match others by name; the version functions share one splitter and one tag
 * test. Position searches leave their result in a per-thread variable as well as returning it. The
 * security comparison does nothing until SecurityCopyingOn is set; it then loads both sides, may
 * write one onto the other, and reports through the entry's CopyMode and ActionFlags instead of a
 * return value.
 */
#include "SyncFileStuffCompare.h"

#include <cmath>

#include "BasicsPaths.h"
#include "Classes.h"
#include "QVAnsiStringUtils.h"
#include "QVFileSecurity.h"
#include "QVGlobal.h"
#include "QVUtils.h"
#include "QVUtilsSystem.h"
#include "QVUtilsFiles.h"
#include "QVWideStrings.h"
#include "SyncFileStuff.h"
#include "SysUtilsW.h"
#include "WideMasks.h"
#include "WinFile64.h"

// One-based result of the latest position search on this thread, 0 when nothing was found; the
// next search overwrites it.
thread_local int32_t LastFoundPos = 0;

namespace {

// Shifts a zero-based index to one-based, so index 2 becomes 3 and npos becomes 0. Passing 0
// therefore means "found at the first character", not "not found".
int32_t Store(size_t ZeroBasedOrNpos) {
  LastFoundPos = ZeroBasedOrNpos == UnicodeString::npos ? 0 : int32_t(ZeroBasedOrNpos + 1);
  return LastFoundPos;
}

bool IsDigits(const UnicodeString& S) {
  if (S.empty()) return false;
  for (char16_t c : S)
    if (c < u'0' || c > u'9') return false;
  return true;
}

// Both turned to "\" delimiters; the common beginning removed (without case
// unless the thread compares names case-sensitively, as Linux names are);
// then the rests decide.
bool PathMaskMatches(const UnicodeString& Mask, const UnicodeString& Path) {
  // Called per listed item and mask: the common beginning is found in place,
  // and only the rests are copied.
  auto delim = [](char16_t C) { return C == u'/' ? u'\\' : C; };
  const bool caseSensitive = GetCaseSensitiveMode();
  size_t i = 0;
  while (i < Mask.size() && i < Path.size()) {
    const char16_t m = delim(Mask[i]), p = delim(Path[i]);
    if (caseSensitive ? m != p : UpCaseW(m) != UpCaseW(p)) break;
    ++i;
  }
  // A mask used up at the path's end or at a delimiter names the item itself or a folder above it:
  // "a/b" accepts "a\b" and "a\b\c.txt". For "a\bc" the next character is no delimiter, so the
  // rests must decide.
  if (i == Mask.size() && (i == Path.size() || delim(Path[i]) == u'\\')) return true;
  // Every listed item of a profile with a path mask comes here: the rests
  // are made in buffers of the thread's own.
  static thread_local UnicodeString mr, pr;
  mr.assign(Mask, i);
  pr.assign(Path, i);
  for (auto& c : mr)
    c = delim(c);
  for (auto& c : pr)
    c = delim(c);
  return WideMaskMatches(pr, mr, false);
}

bool IsVersionTag(const UnicodeString& Tag) {
  // Four characters is the shortest form, such as ".$1$"; the check also keeps size - 3 below from
  // wrapping round. For ".$12$" the middle is substr(2, 2), "12".
  if (Tag.size() < 4 || Tag.compare(0, 2, u".$") != 0 || Tag.back() != u'$') return false;
  const UnicodeString n = Tag.substr(2, Tag.size() - 3);
  if (!IsDigits(n)) return false;
  // One non-zero digit is enough, so ".$0$" and ".$000$" are refused. The digits are not converted
  // to a number, so a long run cannot overflow.
  for (char16_t c : n)
    if (c != u'0') return true;
  return false;
}

// Stem, extension and version tag of a name (the tag is the stem's own last
// "."-part, or the extension when the stem has no dot).
void SplitVersionName(const UnicodeString& Name, UnicodeString& Stem, UnicodeString& Ext,
                      UnicodeString& Tag) {
  UnicodeString folder;
  SplitPathAny(Name, folder, Stem, Ext, true);
  const size_t dot = Stem.rfind(u'.');
  // "report.$3$.txt" ends as "report", ".txt" and ".$3$", while "report.$3$" ends as "report", an
  // empty extension and ".$3$". The tag is only a candidate here; callers must still put it to
  // IsVersionTag.
  if (dot != UnicodeString::npos) {
    Tag = Stem.substr(dot);
    Stem.erase(dot);
  } else {
    Tag = Ext;
    Ext.clear();
  }
}

} // namespace

// ---------------------------------------------------------------------------
// Positions

int32_t PosOrOne(const UnicodeString& Sub, const UnicodeString& S) {
  if (Sub.empty()) return Store(0);
  return Store(S.find(Sub));
}

int32_t LastPosOrOne(const UnicodeString& Sub, const UnicodeString& S) {
  // Without this test, rfind of an empty string would give the length of S and so a position past
  // its end; an empty Sub is to give 1, as in PosOrOne.
  if (Sub.empty()) return Store(0);
  return Store(S.rfind(Sub));
}

int32_t PosOfChar(char16_t C, const UnicodeString& S) {
  return Store(S.find(C));
}

// Counts bytes, not characters, and leaves its result in LastFoundPos like the wide searches.
int32_t PosOfAnsiChar(char C, const AnsiString& S) {
  const size_t p = S.find(C);
  LastFoundPos = p == AnsiString::npos ? 0 : int32_t(p + 1);
  return LastFoundPos;
}

// ---------------------------------------------------------------------------
// Masks

bool MatchesMaskText(const UnicodeString& Name, const UnicodeString& RelPath,
                     const UnicodeString& Masks, const UnicodeString& Fallback) {
  UnicodeString rest = Masks;
  {
    size_t i = 0;
    while (i < rest.size() && rest[i] <= u' ')
      ++i;
    // A mask text of nothing but blanks and control characters counts as empty and gives way to
    // Fallback.
    if (i == rest.size()) rest = Fallback;
  }
  size_t pos = 0;
  while (pos < rest.size()) {
    // A line feed needs no place among the separators: in "*.a\r\n*.b" the cut falls at the
    // carriage return, and the line feed is skipped as a leading blank of the next item.
    size_t end = rest.find_first_of(u";\r", pos);
    if (end == UnicodeString::npos) end = rest.size();
    size_t b = pos;
    while (b < end && rest[b] <= u' ')
      ++b;
    UnicodeString item = rest.substr(b, end - b);
    pos = end + 1;
    if (item.empty()) continue;
    // Items are judged from left to right and the first decision stands, so "(none)" ends the
    // search for the masks after it but cannot undo a hit before it.
    if (item == u"(all)" || item == u"(alle)") return true;
    if (item == u"(none)" || item == u"(keine)") return false;
    // A mask with a delimiter is tried on the relative path alone; when that is empty the mask is
    // passed over, not tried on the name.
    if (item.find_first_of(u"\\/") != UnicodeString::npos) {
      if (!RelPath.empty() && PathMaskMatches(item, RelPath)) return true;
      continue;
    }
    // A bare extension becomes a wildcard mask: ".txt" turns into "*.txt", while ".t?t" already
    // has a wildcard and stays as it is.
    if (item[0] == u'.' && item.find_first_of(u"?*") == UnicodeString::npos) item = u"*" + item;
    if (WideMaskMatches(Name, item, false)) return true;
  }
  return false;
}

// EmptyResult answers only for a null or empty list; a filled list without a hit gives false.
// GlobalMark comes from the first matching entry, so the order of the list can change it even
// where the result stays true.
bool MatchesMaskList(const UnicodeString& Name, const UnicodeString& RelPath,
                     const TStringList* List, bool EmptyResult, bool& GlobalMark) {
  GlobalMark = false;
  if (List == nullptr || List->GetCount() == 0) return EmptyResult;
  for (int32_t i = 0; i < List->GetCount(); ++i) {
    const auto* mask = dynamic_cast<const TMaskObject*>(List->GetObject(i));
    // The text is copied out of the list only where it is matched itself.
    bool hit;
    // The cast gives null both for an entry without an object and for an object of another type;
    // such entries are matched as plain text against the name.
    if (mask == nullptr) {
      hit = WideMaskMatches(Name, List->Get(i), false);
    } else if (mask->HasPathDelim) {
      if (RelPath.empty()) continue;
      hit = PathMaskMatches(List->Get(i), RelPath);
    } else {
      hit = mask->Matches(Name);
    }
    if (hit) {
      GlobalMark = mask != nullptr && mask->UserBool;
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Times

bool FileTimesEqual(TCompareFileTime A, TCompareFileTime B, bool WithSeconds) {
  return CompareFileTimes(A, B, WithSeconds) == 0;
}

// Accepts times that lie within TolSeconds, or that differ by whole hours up to MaxHours, each
// only if its switch is on. With both switches off even equal times give false.
bool TimestampsMatch(TCompareFileTime T1, TCompareFileTime T2, bool UseTolerance,
                     bool AllowHourShift, uint32_t Flags, int32_t MaxHours, int32_t TolSeconds) {
  // The full seconds are tried first, because cutting to minutes can widen a gap: 10:00:59 and
  // 10:01:01 are 2 seconds apart, but 60 once cut. The flag is cleared for the inner call, so it
  // recurses only once.
  if (Flags & efNoSeconds) {
    if (TimestampsMatch(T1, T2, UseTolerance, AllowHourShift, Flags & ~efNoSeconds, MaxHours,
                        TolSeconds))
      return true;
  }
  const bool minutesOnly = (Flags & efNoSeconds) != 0;
  const TDateTime d1 = FileTimeToDateTimeUTC(T1), d2 = FileTimeToDateTimeUTC(T2);
  // Infinite or NaN values match nothing, not even each other, and must not reach the integer
  // conversions below.
  if (!std::isfinite(d1) || !std::isfinite(d2)) return false;
  auto split = [minutesOnly](TDateTime D, int64_t& Day, int64_t& Secs) {
    Day = int64_t(std::floor(D));
    // A day fraction held as a double can land just under a whole second, which floor would turn
    // into the second before; the small addition prevents that. The clamp on the next line keeps
    // the result within the day.
    Secs = int64_t(std::floor((D - double(Day)) * 86400.0 + 1e-6));
    if (Secs >= 86400) Secs = 86399;
    if (minutesOnly) Secs -= Secs % 60;
  };
  int64_t day1, s1, day2, s2;
  split(d1, day1, s1);
  split(d2, day2, s2);
  // Times on neighbouring days are put on one scale: 23:59:59 against 00:00:01 the next day gives
  // 86399 and 86401, so d is 2. Days further apart are refused whatever MaxHours allows.
  const int64_t dayDiff = day1 - day2;
  if (dayDiff == 1)
    s1 += 86400;
  else if (dayDiff == -1)
    s2 += 86400;
  else if (dayDiff != 0)
    return false;
  const int64_t d = s1 > s2 ? s1 - s2 : s2 - s1;
  const bool withinTolerance = d <= TolSeconds;
  // Without tolerance only exact multiples of 3600 pass, 0 included. With a tolerance of 2, d =
  // 3599 passes for MaxHours 1, since 3599 >= 3598 and 3601 / 3600 is 1; d = 7198 counts as 2
  // hours and fails.
  const int64_t v = UseTolerance ? TolSeconds : 0;
  const bool wholeHours =
      (d % 3600 <= v || d % 3600 >= 3600 - v) && (d + TolSeconds) / 3600 <= MaxHours;
  return (UseTolerance && withinTolerance) || (AllowHourShift && wholeHours);
}

uint8_t ChooseByte(bool Condition, uint8_t A, uint8_t B) {
  return Condition ? A : B;
}

// ---------------------------------------------------------------------------
// Version names

UnicodeString StripVersionTag(const UnicodeString& Name) {
  if (Name.find(u'$') == UnicodeString::npos) return Name;
  UnicodeString stem, ext, tag;
  SplitVersionName(Name, stem, ext, tag);
  // "report.$3$.txt" becomes "report.txt"; a name whose tag fails the test, such as
  // "report.$0$.txt", comes back whole.
  return IsVersionTag(tag) ? stem + ext : Name;
}

bool IsVersionOfName(const UnicodeString& Name, const UnicodeString& BaseName) {
  // A version tag holds "$": most names have none and need no splitting.
  if (Name.find(u'$') == UnicodeString::npos) return false;
  UnicodeString stem, ext, tag;
  SplitVersionName(Name, stem, ext, tag);
  // The base name is compared exactly, case included, whatever the thread's case mode.
  return stem + ext == BaseName && IsVersionTag(tag);
}

void AddWithFileListEntry(TAlternateFileNames* Alternates, const UnicodeString& Name,
                          const TFileListEntry* Entry, bool IsRightSide) {
  if (!IsRightSide) throw Exception(u"AddWithFileListEntry: must be right");
  const int32_t index = Alternates->AddWithEmptyDirItem(Name, false);
  if (DirType* item = Alternates->GetDirRecByIndex(index)) {
    // Times and size are filled in only where the record has none, whereas the attributes are
    // always replaced by the entry's.
    if (!FileTimeHasTime(item->Time)) item->Time = Entry->RightTime;
    if (!FileTimeHasTime(item->CreationTime)) item->CreationTime = Entry->RightTime;
    if (!FileTimeHasTime(item->ListedTime())) item->SetListedTime(Entry->RightTime);
    if (item->Size <= 0) item->Size = Entry->RightSize;
    item->Attr = Entry->RightAttributes;
  }
  // Sorting comes last because it may move the record, after which the index obtained above need
  // not lead to it.
  Alternates->Sort();
}

bool CommonPathTail(const UnicodeString& A, const UnicodeString& B, UnicodeString& HeadA,
                    UnicodeString& HeadB) {
  if (A == B) {
    HeadA.clear();
    HeadB.clear();
    return false;
  }
  HeadA = A;
  HeadB = B;
  // Works by characters, not by path parts, and leaves at least one character in each head.
  // "C:\a\docs" and "D:\b\docs" shrink to "C:\a" and "D:\b". A true result says that A is not
  // empty and differs from B, not that a common tail was found.
  while (HeadA.size() >= 2 && HeadB.size() >= 2 && HeadA.back() == HeadB.back()) {
    HeadA.pop_back();
    HeadB.pop_back();
  }
  return !HeadA.empty();
}

// ---------------------------------------------------------------------------
// Local files

bool CopyTimesAndAttributes(const UnicodeString& Source, const UnicodeString& Dest,
                            bool SkipAttributes) {
  try {
    auto src = NewWinFile64();
    src->Name = Source;
    // A source that cannot be read must not stamp the destination.
    if (!src->OpenForAttributes(true)) return false;
    std::unique_ptr<tQVFileStat> stat = src->GetStat(false);
    src->Close();
    if (!stat) return false;
    auto dst = NewWinFile64();
    dst->Name = Dest;
    if (!dst->OpenForAttributes(false)) return false;
    // The times are set after the attributes, so that a time disturbed by the attribute change is
    // put right again. The function's result reports on the times alone.
    if (!SkipAttributes) dst->SetAttr(*stat, AttrSet({attrOSAttr, attrXAttr, attrCatInfo}));
    const bool ok = dst->SetTimes(*stat);
    dst->Close();
    return ok;
  } catch (const Exception&) {
    return false;
  }
}

void ClearArchiveAttribute(const UnicodeString& Path) {
  const uint64_t attr = GetFileAttributesLong(Path);
  // 0xFFFFFFFF is the failure value of the attribute query, and anything larger would lose bits in
  // the 32-bit cast below; in both cases the file is left alone.
  if (attr == 0xFFFFFFFFu || attr > 0xFFFFFFFFu) return;
  if (attr & 0x20) SetFileAttributesLong(Path, uint32_t(attr & ~uint64_t(0x20)));
}

bool FolderExistsLocal(const UnicodeString& Path) {
  return DirectoryExistsLong(Path);
}
bool FolderExistsLocal2(const UnicodeString& Path) {
  return DirectoryExistsLong(Path);
}

// ---------------------------------------------------------------------------
// Order and errors

int CompareDirItemNames(const DirType& A, const DirType& B) {
  // Composed and decomposed spellings of the same accented letter become equal before they are
  // compared.
  const UnicodeString a = NormalizeUnicodeNFC(A.Name), b = NormalizeUnicodeNFC(B.Name);
  if (GetCaseSensitiveMode()) return CompareNamesSortOrderSimple(a, b);
  const int r = CompareNamesSortOrder(a, b);
  // Names the first comparison ranks as equal still get a fixed order from the simple one.
  return r != 0 ? r : CompareNamesSortOrderSimple(a, b);
}

bool IsDeviceOrNetworkErrorCode(uint32_t Code) {
  // Only the listed codes count; any other value, 0 included, gives false.
  switch (Code) {
  case 13:
  case 15:
  case 20:
  case 21:
  case 22:
  case 23:
  case 25:
  case 27:
  case 29:
  case 30:
  case 31:
  case 36:
  case 52:
  case 53:
  case 54:
  case 55:
  case 56:
  case 58:
  case 59:
  case 64:
  case 67:
  case 88:
    return true;
  default:
    return false;
  }
}

// ---------------------------------------------------------------------------
// Owner, group and permissions

std::atomic<bool> SecurityCopyingOn{false};

namespace {

// Opens Path for attribute access as the comparison needs it; logs why not.
bool CanOpenForAttributes(const UnicodeString& Path) {
  auto f = NewWinFile64();
  f->Name = Path;
  if (f->OpenForAttributes(true)) {
    f->Close();
    return true;
  }
  if (ThreadRunLogOpen()) {
    ThreadRunLog().Writeln(u"Unable to read attributes for " + Path);
    ThreadRunLog().Writeln(u"Error Code = " + IntToStr(f->ErrorCode) + u", Msg=" +
                           SysErrorText(f->ErrorCode, true));
  }
  return false;
}

void LoadSideSecurity(QVFileSecurityObject& Sec, const UnicodeString& Path, const DirType* Item) {
  // Security data already carried by the listed item saves a read from disk. If no stat can be
  // made from it, the path is read after all.
  if (Item != nullptr && Item->SecurityData) {
    std::unique_ptr<tWinFile64Stat> st(Item->MakeFileStat(Path));
    if (st) {
      Sec = st->FileSecurity;
      return;
    }
  }
  Sec.ReadFromPath(
      Path, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
      false);
}

} // namespace

void CompareOwnerGroupPermissions(const UnicodeString& LeftBase, const UnicodeString& RightBase,
                                  TFileListEntry* Entry, bool CompareOwner, bool CompareGroup,
                                  bool ComparePermissions, bool WriteFirst, bool Direction,
                                  const QVFileSecurityObject* ParentSecurity, bool Translate,
                                  bool Strict, uint32_t DaclOptions, const DirType* LeftItem,
                                  const DirType* RightItem) {
  (void)ParentSecurity; // nothing is inherited on Linux
  // Leaves the entry untouched, as does the return below when either side cannot be opened.
  if (!SecurityCopyingOn.load() || Entry == nullptr) return;

  UnicodeString leftName = LeftBase, rightName = RightBase;
  // An entry without a name stands for the two base folders themselves.
  if (!Entry->GetName(false).empty()) {
    leftName = CleanPathDelims(JoinPathParts(LeftBase, Entry->GetLeftOriginalName(), PathDelim));
    rightName =
        CleanPathDelims(JoinPathParts(RightBase, Entry->GetRightOriginalName(false), PathDelim));
  }
  // Both sides are tried before either result is tested, so that a failure on each side is logged.
  const bool leftOK = CanOpenForAttributes(leftName);
  const bool rightOK = CanOpenForAttributes(rightName);
  if (!leftOK || !rightOK) return;

  QVFileSecurityObject left, right;
  LoadSideSecurity(left, leftName, LeftItem);
  LoadSideSecurity(right, rightName, RightItem);

  // Direction true: left onto right; false: right onto left.
  QVFileSecurityObject& source = Direction ? left : right;
  const UnicodeString& targetName = Direction ? rightName : leftName;
  // Changes the loaded source in memory, before the write and the comparison, so both use the
  // translated form.
  if (Translate) TranslateSecurityForTarget(source, targetName, UnicodeString());
  if (WriteFirst) {
    uint32_t parts = 0;
    if (CompareOwner) parts |= OWNER_SECURITY_INFORMATION;
    if (CompareGroup) parts |= GROUP_SECURITY_INFORMATION;
    if (ComparePermissions) parts |= DACL_SECURITY_INFORMATION;
    if (parts != 0) {
      source.WriteToPath(targetName, parts, false, false);
      // Compare with what the target now really holds.
      QVFileSecurityObject& target = Direction ? right : left;
      // All three parts are read back even if fewer were written, since the old content is
      // cleared. A write that did not take effect thus shows as a difference below.
      target.Clear();
      target.ReadFromPath(targetName,
                          OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                              DACL_SECURITY_INFORMATION,
                          false);
    }
  }

  // A part that was not asked for counts as equal and cannot affect CopyMode.
  const bool ownerEqual = !CompareOwner || left.CompareOwner(right, Strict);
  const bool groupEqual = !CompareGroup || left.CompareGroup(right, Strict);
  const bool permEqual =
      !ComparePermissions || left.CompareDACL(right, IsFolderEitherSide(Entry), Strict,
                                              (DaclOptions & dcoTextCompare) != 0,
                                              (DaclOptions & dcoStripUnknownLeft) != 0,
                                              (DaclOptions & dcoStripUnknownRight) != 0,
                                              (DaclOptions & dcoIgnoreExtraInheritedLeft) != 0,
                                              (DaclOptions & dcoIgnoreExtraInheritedRight) != 0);

  // CopyMode holds a single value, so an owner difference takes precedence over a group
  // difference, and either is combined with permissions if those differ too. When all parts are
  // equal the former value stays.
  if (!ownerEqual)
    Entry->CopyMode = permEqual ? cmOwner : cmOwnPerm;
  else if (!groupEqual)
    Entry->CopyMode = permEqual ? cmGroup : cmGrpPerm;
  else if (!permEqual)
    Entry->CopyMode = cmPermissions;
  // Bit 0x10 records the direction, clear for left onto right and set for right onto left; it is
  // updated even when nothing differs.
  if (Direction)
    Entry->ActionFlags &= static_cast<uint8_t>(~0x10u);
  else
    Entry->ActionFlags |= 0x10;
}

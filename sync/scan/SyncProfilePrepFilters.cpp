// Scan filters: attributes, archive bit, size and date of listed items and of
// items the real-time monitor reports. They decide and change nothing else.
//
// Linux attributes come from the local traverser: read-only = no write bits,
// hidden = a leading dot; system and archive are only there when a listing
// (or a remote side) supplies them.
#include "QVUtilsFiles.h"
#include "SyncProfilePrepClass.h"

namespace {

constexpr uint32_t faReadOnlyBit = 0x1;
constexpr uint32_t faHiddenBit = 0x2;
constexpr uint32_t faSystemBit = 0x4;
constexpr uint32_t faArchiveBit = 0x20;

} // namespace

bool tSyncProfilePrep::PassesAttributeFilter(uint32_t Attributes) const {
  const bool hidden = (Attributes & faHiddenBit) != 0;
  const bool folder = (Attributes & faDirectoryBit) != 0;
  if (!MindAttributes && !hidden) return true;
  if (hidden &&
      ((folder && HiddenFolders) || (!folder && HiddenFiles) || (MindAttributes && maHidden)))
    return true;
  if (!MindAttributes) return false;
  if (folder) return true;
  const uint32_t four = faReadOnlyBit | faHiddenBit | faSystemBit | faArchiveBit;
  return (maNone && (Attributes & four) == 0) || (maArchive && (Attributes & faArchiveBit)) ||
         (maReadOnly && (Attributes & faReadOnlyBit)) || (maSystem && (Attributes & faSystemBit));
}

bool tSyncProfilePrep::ItemPassesAttributeFilter(const DirType& Item) const {
  return PassesAttributeFilter(Item.Attr);
}

bool tSyncProfilePrep::SizeAndDateFiltersPass(uint32_t Attributes, int64_t Size,
                                              TFileTime LastWrite, TFileTime Creation,
                                              TFileTime LastAccess, TDateTime* TestedTime) const {
  const bool folder = (Attributes & faDirectoryBit) != 0;
  if (!folder) {
    if (NeedArchiveFlags && !(Attributes & faArchiveBit)) return false;
    if (FilterSizes && (Size < MinSize || Size > MaxSize)) return false;
  }
  if (!FilterTimestamps) return true;
  if (!folder && !TimeFilterFiles) return true;
  if (folder && !TimeFilterFolders) return true;
  TFileTime t = LastWrite;
  if (FilterByCreation && FileTimeHasTime(Creation))
    t = Creation;
  else if (FilterByLastAccess && FileTimeHasTime(LastAccess))
    t = LastAccess;
  const TDateTime local = FileTimeToLocalDateTime(t);
  if (TestedTime) *TestedTime = local;
  return !(local < MinDate || local > MaxDate);
}

bool tSyncProfilePrep::ItemPassesSizeAndDateFilters(const DirType& Item) const {
  if (Item.Flags & DirItemShareFlag) return true;
  return SizeAndDateFiltersPass(Item.Attr, Item.Size, Item.Time, Item.CreationTime,
                                Item.LastAccessTime, nullptr);
}

bool tSyncProfilePrep::MonitorItemPassesFilters(uint32_t Attributes, int64_t Size,
                                                TFileTime LastWrite, TFileTime Creation,
                                                TFileTime LastAccess, TDateTime* PassesAt) const {
  if (PassesAt) *PassesAt = 0;
  TDateTime tested = 0;
  if (SizeAndDateFiltersPass(Attributes, Size, LastWrite, Creation, LastAccess, &tested))
    return true;
  // A file that is merely too new under a short "at least this old" filter
  // passes later: the caller can come back for it then.
  if (PassesAt && FilterTimestamps && tested > MaxDate && FromDaysOld == 365000 && ToDaysOld == 0 &&
      HoursOld > 0 && HoursOld <= 1)
    *PassesAt = tested + HoursOld / 24.0;
  return false;
}

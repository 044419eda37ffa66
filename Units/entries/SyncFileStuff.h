// File entries: the directory item every traverser fills (DirType), the list
// of other on-disk names of one item (TAlternateFileNames), split-part names,
// and the row of the comparison list (TFileListEntry) with its action code
// (TCopyMode).
//
// A comparison list can hold millions of rows, so TFileListEntry is kept
// small: its seven texts are UTF-8, the two base paths are interned (every
// row of a run shares the same few), the other five live in one packed block
// per row, and rarely needed fields sit in TAdditionalFileListFields, which
// only some rows get.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "QVMD5Utils.h"
#include "SysUtils.h"
#include "SysUtilsW.h"

class TAlternateFileNames;
class TThreadsafeStringList;
class tWinFile64Stat;
struct TTransportableSecurityRecWithData;

// ===========================================================================
// Directory item
// ===========================================================================

// Flags bit of an item that stands for a network share (its Size carries the
// share handle, not a byte count).
constexpr uint32_t DirItemShareFlag = 0x2000;

// DirType.Flags: name-mangling bits ("right"/"left" = side the name was on).
constexpr uint32_t dfTimestampRight = 0x8;
constexpr uint32_t dfZipRight = 0x10;
constexpr uint32_t dfTimestampLeft = 0x20;
constexpr uint32_t dfUTCLeft = 0x40;
constexpr uint32_t dfSizeBeforeCrypt = 0x80;
constexpr uint32_t dfCryptMethodMask = 0x700; // method 1..7 in bits 8-10
constexpr uint32_t dfNoSeconds = 0x8000;      // cleared when a time stamp is decoded
constexpr uint32_t dfUTCRight = 0x20000;
constexpr uint32_t dfZipLeft = 0x1000000;
constexpr uint32_t dfSplitPart = 0x8000000;

// DirType.ItemFlags bits used by the naming code.
constexpr uint64_t ifIncompleteLeft = 0x100;
constexpr uint64_t ifIncompleteRight = 0x200;
constexpr uint64_t ifSubstitutedLeft = 0x1000;
constexpr uint64_t ifSubstitutedRight = 0x2000;
constexpr uint64_t ifTimestampAfterZip = 0x8000;
constexpr uint64_t ifVersionMask = 0x7FF0000; // version 1..2047 in bits 16-26
constexpr uint64_t ifVersionBlank = 0x8000000;
constexpr uint64_t ifVersionParenthesised = 0x40000000;
// A work file of the program: its name has a work-file form and the file
// the program's mark (the local listing reads it for such names only).
constexpr uint64_t ifOwnWorkFile = 0x2000000000ULL; // bit 37
// A name a remote side's text listing gave over more than one line: a line
// break in the name, which the side's commands cannot carry either.
constexpr uint64_t ifNameOverLines = 0x4000000000ULL; // bit 38
// A name a remote side holds for more than one file of the folder: no copy
// of it may stand for the others.
constexpr uint64_t ifNameHeldTwice = 0x8000000000ULL; // bit 39
// A file a remote side lists but cannot vouch for (a mail anyone could have
// sent a mailbox): never a source; towards the side it counts as absent.
constexpr uint64_t ifNameUnvouched = 0x40000000000ULL; // bit 42

// Attr bits.
constexpr uint32_t faDirectoryBit = 0x10;
constexpr uint32_t faReparsePointBit = 0x400;

// A text (or digest) most items leave empty: one pointer in the item, the
// value only when one is set. Reads as the string type (empty when unset); an empty
// value frees it. A folder's listing holds one item per entry, so every
// byte of the item counts once per entry and side.
template <class S> class TRareText {
public:
  using CharT = typename S::value_type;
  TRareText() = default;
  TRareText(const TRareText& O) : P(O.P ? std::make_unique<S>(*O.P) : nullptr) {}
  TRareText(TRareText&&) noexcept = default;
  TRareText& operator=(const TRareText& O) {
    if (this != &O) *this = O.str();
    return *this;
  }
  TRareText& operator=(TRareText&&) noexcept = default;
  TRareText& operator=(const S& V) {
    if (V.empty())
      P.reset();
    else if (P)
      *P = V;
    else
      P = std::make_unique<S>(V);
    return *this;
  }
  TRareText& operator=(S&& V) {
    if (V.empty())
      P.reset();
    else if (P)
      *P = std::move(V);
    else
      P = std::make_unique<S>(std::move(V));
    return *this;
  }
  TRareText& operator=(const CharT* V) { return *this = S(V); }

  const S& str() const { return P ? *P : Empty(); }
  operator const S&() const { return str(); }
  bool empty() const { return !P || P->empty(); }
  size_t size() const { return P ? P->size() : 0; }
  void clear() { P.reset(); }

  friend bool operator==(const TRareText& A, const TRareText& B) { return A.str() == B.str(); }
  friend bool operator==(const TRareText& A, const S& B) { return A.str() == B; }
  friend bool operator==(const TRareText& A, const CharT* B) { return A.str() == B; }
  friend S operator+(const CharT* A, const TRareText& B) { return A + B.str(); }
  friend S operator+(const S& A, const TRareText& B) { return A + B.str(); }
  friend S operator+(const TRareText& A, const CharT* B) { return A.str() + B; }
  friend S operator+(const TRareText& A, const S& B) { return A.str() + B; }

private:
  static const S& Empty() {
    static const S E;
    return E;
  }
  std::unique_ptr<S> P;
};

// The directory item. A new item (constructor = NewDirItem) has every field
// zero or empty except Size = 1000 and ListedSize = -1. Items are copied only
// with CopyDirItem; a list that receives an item (new DirType) owns it and
// frees it with delete, which releases everything the item owns. Fields are
// ordered by size; what only decoded names and counted hard links carry sits
// in a block of its own.
struct DirType {
  DirType();
  ~DirType();
  DirType(const DirType&) = delete;
  DirType& operator=(const DirType&) = delete;

  TFileTime Time = 0; // last write, UTC; upper 32 bits 0 = no time
  TFileTime CreationTime = 0;
  TFileTime LastAccessTime = 0;
  int64_t Size = 1000;                    // logical size
  UnicodeString Name;                     // decoding rewrites it to the plain name
  TRareText<AnsiString> NameUTF8;         // raw UTF-8 name bytes of a remote listing, else empty
  TRareText<UnicodeString> ListedName;    // the name before decoding
  TRareText<UnicodeString> SplitBaseName; // split part: the name without its part tail
  std::unique_ptr<TAlternateFileNames> Alternates; // owned, or none
  TRareText<TMD5> MD5;                             // checksum a listing supplied, else empty
  std::unique_ptr<TTransportableSecurityRecWithData> SecurityData; // owned, or none
  uint64_t ItemFlags = 0;                                          // item flags (if*)
  uint32_t Attr = 0;          // Windows attributes (0x10 folder, 0x400 reparse point)
  uint32_t Flags = 0;         // name-mangling flags (df*)
  uint32_t SeqNum = 0;        // zip tag ".n"
  uint32_t SeqID = 0;         // zip tag ".i" (0 = no tags)
  int32_t DependsOn = 0;      // zip tag ".o"; -1 = none
  uint32_t ReparseTag = 0;    // reparse tag of a local reparse point
  uint32_t LinkCount = 0;     // hard links; the local traverser stores 1 when not counted
  uint16_t ZipVolume = 0;     // ".z" + number volume, 0 for ".zip" and others
  uint16_t LastZipVolume = 0; // highest volume merged by MergeNumberedAlternates
  uint16_t PartNumber = 0;    // split-part number 1..9999; 0 = not a part
  int8_t CPKind = 0;          // zip tag ".k"
  uint8_t IsSymLink = 0;      // 1 for a symbolic link of a remote or cached listing

  // Facts only decoded names and counted hard links have: read as their
  // defaults while unset; the block is made by the first setter that
  // stores another value.
  // Time as listed, saved by the time-stamp decoder.
  TFileTime ListedTime() const { return Extra ? Extra->ListedTime : 0; }
  void SetListedTime(TFileTime V) {
    if (Extra || V != 0) Ext().ListedTime = V;
  }
  // Size as listed, saved by a size decoder; -1 = not saved.
  int64_t ListedSize() const { return Extra ? Extra->ListedSize : -1; }
  void SetListedSize(int64_t V) {
    if (Extra || V != -1) Ext().ListedSize = V;
  }
  // ".s" total of a split-part name.
  int64_t SplitTotalSize() const { return Extra ? Extra->SplitTotalSize : 0; }
  void SetSplitTotalSize(int64_t V) {
    if (Extra || V != 0) Ext().SplitTotalSize = V;
  }
  // ".s" size of a zip, incomplete or encrypted name.
  int64_t EncodedSize() const { return Extra ? Extra->EncodedSize : 0; }
  void SetEncodedSize(int64_t V) {
    if (Extra || V != 0) Ext().EncodedSize = V;
  }
  // Volume-unique file index, 0 when not counted, and its device: a file's
  // identity is the pair, as inode numbers repeat across the file systems
  // of one tree.
  uint64_t FileIndex() const { return Extra ? Extra->FileIndex : 0; }
  uint64_t FileDevice() const { return Extra ? Extra->FileDevice : 0; }
  void SetFileIdentity(uint64_t Index, uint64_t Device) {
    if (Extra || Index != 0 || Device != 0) {
      Ext().FileIndex = Index;
      Extra->FileDevice = Device;
    }
  }
  // The decoded sizes and time back to their defaults (the file identity
  // stays).
  void ResetListedFacts() {
    if (!Extra) return;
    Extra->ListedTime = 0;
    Extra->ListedSize = -1;
    Extra->SplitTotalSize = Extra->EncodedSize = 0;
  }
  // Copies the decoded sizes and time of Source (the file identity stays).
  void CopyListedFactsFrom(const DirType& Source) {
    SetListedTime(Source.ListedTime());
    SetListedSize(Source.ListedSize());
    SetSplitTotalSize(Source.SplitTotalSize());
    SetEncodedSize(Source.EncodedSize());
  }

  // ListedName when not empty, else Name: the key under which an item is
  // filed in an alternates list.
  UnicodeString GetListedName() const;
  // The on-disk name built from the decoded facts. A split part raises
  // Exception "File is a split part, cannot MakeMangledNameFromFlags" unless
  // AllowSplitPart.
  UnicodeString MakeMangledNameFromFlags(bool AllowSplitPart) const;
  // Folds the zip-volume alternates (".z01", ".z02" ...) into the item.
  void MergeNumberedAlternates();
  // Decides the logical Size of a split file from its parts in Alternates.
  void ResolveSplitPartChain();
  // A status object with this item's times, attributes and security; the
  // caller owns it.
  tWinFile64Stat* MakeFileStat(const UnicodeString& Path) const;
  // The name decoders are free functions of SyncMangling.h (DirTypeDecodeName ...).

private:
  struct TExtra {
    TFileTime ListedTime = 0;
    int64_t ListedSize = -1;
    int64_t SplitTotalSize = 0;
    int64_t EncodedSize = 0;
    uint64_t FileIndex = 0;
    uint64_t FileDevice = 0;
  };
  TExtra& Ext() {
    if (!Extra) Extra = std::make_unique<TExtra>();
    return *Extra;
  }
  std::unique_ptr<TExtra> Extra;
};
// A folder's listing holds both sides' items at once: 168 bytes, 176 with
// the allocator's header.
static_assert(sizeof(DirType) <= 168, "a listing holds one item per entry and side");
using PDirType = DirType*;

// A fresh item (all fields as after construction).
PDirType NewDirItem();
// Re-initialises an existing item in place, as if newly constructed.
void NewDirItem(DirType& Item);
// Prepares an item for reuse: see the .cpp for what is kept (Name, NameUTF8,
// Time, CreationTime, LastAccessTime, MD5, LinkCount, FileIndex).
void ClearDirItem(DirType& Item);
// Copies every field except Alternates, LastAccessTime, LinkCount and
// FileIndex. SecurityData moves: Dest's own is freed, Source is left without.
void CopyDirItem(DirType& Dest, DirType& Source);
// Releases what the item owns (alternates, texts, digest, security); the
// item stays usable as an empty one. delete does this as well.
void FreeDirItem(DirType& Item);

// No time: a FILETIME whose upper 32 bits are 0.
inline bool FileTimeHasTime(TFileTime T) {
  return (uint64_t(T) >> 32) != 0;
}

// ---- Split-part names: name + ".s" + total size + ".part" + four digits ----

bool IsSplitPartName(const UnicodeString& Name);
bool IsFirstSplitPart(const UnicodeString& Name);
// For split-part names: the total size from the ".s" segment (-1 when it is
// not a number); true when it is greater than 0. Size is left alone for
// other names.
bool GetSplitPartTotalSize(const UnicodeString& Name, int64_t& Size);
// The name before its ".s" + size + ".part" tail (unchanged when none).
UnicodeString StripPartSuffix(const UnicodeString& Name);
// The ".s" + size + ".part" tail (the whole name when none).
UnicodeString GetPartSuffix(const UnicodeString& Name);

// ===========================================================================
// Alternate names
// ===========================================================================

// An ordered list of on-disk names of one logical item, each owning the
// DirType of the file stored under that name. Names are kept with "/" turned
// into "\"; lookups are exact (case-sensitive); duplicates are accepted by
// the container but Add/AddOrUpdate merge on the name.
class TAlternateFileNames : public TObject {
public:
  struct TEntry {
    UnicodeString Name;
    std::unique_ptr<DirType> Item; // may be none
  };

  TAlternateFileNames() = default;
  ~TAlternateFileNames() override = default;
  TAlternateFileNames(const TAlternateFileNames&) = delete;
  TAlternateFileNames& operator=(const TAlternateFileNames&) = delete;

  int32_t Count() const { return int32_t(Data.size()); }
  int32_t IndexOf(const UnicodeString& Name) const;
  UnicodeString GetNameByIndex(int32_t Index) const;
  PDirType GetDirRecByIndex(int32_t Index) const;
  PDirType DetailObjects(int32_t Index) const { return GetDirRecByIndex(Index); }
  void SetNameByIndex(int32_t Index, const UnicodeString& Name, bool Sort);

  // Takes Item (allocated with new; Item is set to nullptr). An item without
  // time is first filled and decoded from the name as a right-side name.
  // Result: -1 with Sort, else the entry's index.
  int32_t Add(const UnicodeString& Name, PDirType& Item, bool Sort);
  // Appends a new name; for a known name the new item replaces the old one
  // only when it has a time, else it is discarded. Item is set to nullptr.
  int32_t AddOrUpdate(const UnicodeString& Name, PDirType& Item);
  // Files a copy of Item (CopyDirItem: the security buffer moves) and sorts.
  // Raises Exception for an empty name.
  void AddWithCopyOfDirItem(const UnicodeString& Name, DirType& Item);
  // Files a new item decoded from the name. Result: -1 with Sort, else index.
  int32_t AddWithEmptyDirItem(const UnicodeString& Name, bool Sort);
  // Adds every entry of Other under RelativePath. With FreeSource the items
  // move and Other is destroyed (set to nullptr), else they are copied.
  void AddAlternatesList(TAlternateFileNames*& Other, const UnicodeString& RelativePath,
                         bool FreeSource);
  void DeleteByIndex(int32_t Index);
  bool DeleteByName(const UnicodeString& Name, const UnicodeString& BasePath,
                    const UnicodeString& Delimiter);
  void AdjustAfterRename(const UnicodeString& OldName, const UnicodeString& NewName,
                         const UnicodeString& BasePath, const UnicodeString& Delimiter, bool Flag);
  void Sort();
  UnicodeString CommaText() const;
  UnicodeString Text() const;

  std::vector<TEntry> Data;
};

// Sort order of alternates: negative puts A first. Depends on the calling
// thread's case-sensitivity mode.
int CompareAlternateNames(const TAlternateFileNames::TEntry& A,
                          const TAlternateFileNames::TEntry& B);

// ===========================================================================
// Action code
// ===========================================================================

enum TCopyMode : uint8_t {
  cmNot = 0,
  cmLeftToRight = 1,
  cmRightToLeft = 2,
  cmUndetermined = 3,
  cmConflict = 4,
  cmMove = 5,
  cmUnsuccessful = 6,
  cmDelete = 7,
  cmDeleteFromSource = 8,
  cmLeftToRightAfterRename = 9,
  cmRightToLeftAfterRename = 10,
  cmRenameLeftCopyBoth = 11,
  cmRenameRightCopyBoth = 12,
  cmAdjustCase = 13,
  cmAdjustFolderTime = 14,
  cmSkipped = 15,
  cmOwner = 16,
  cmGroup = 17,
  cmPermissions = 18,
  cmOwnPerm = 19,
  cmGrpPerm = 20,
  cmAttributes = 21,
  cmRename = 22,
  cmDefault = 23,
};
static_assert(sizeof(TCopyMode) == 1);
// The modes whose copy goes to the right (their source is the left side),
// and those whose copy goes to the left.
inline bool CopiesToRight(TCopyMode M) {
  return M == cmLeftToRight || M == cmLeftToRightAfterRename || M == cmRenameLeftCopyBoth ||
         M == cmRenameRightCopyBoth;
}
inline bool CopiesToLeft(TCopyMode M) {
  return M == cmRightToLeft || M == cmRightToLeftAfterRename || M == cmRenameLeftCopyBoth ||
         M == cmRenameRightCopyBoth;
}
constexpr int CopyModeCount = 24;

// Value names for log lines and the file-list dump (index = value).
inline constexpr const char16_t* CopyModeNames[CopyModeCount] = {u"cmNot",
                                                                 u"cmLeftToRight",
                                                                 u"cmRightToLeft",
                                                                 u"cmUndetermined",
                                                                 u"cmConflict",
                                                                 u"cmMove",
                                                                 u"cmUnsuccessful",
                                                                 u"cmDelete",
                                                                 u"cmDeleteFromSource",
                                                                 u"cmLeftToRightAfterRename",
                                                                 u"cmRightToLeftAfterRename",
                                                                 u"cmRenameLeftCopyBoth",
                                                                 u"cmRenameRightCopyBoth",
                                                                 u"cmAdjustCase",
                                                                 u"cmAdjustFolderTime",
                                                                 u"cmSkipped",
                                                                 u"cmOwner",
                                                                 u"cmGroup",
                                                                 u"cmPermissions",
                                                                 u"cmOwnPerm",
                                                                 u"cmGrpPerm",
                                                                 u"cmAttributes",
                                                                 u"cmRename",
                                                                 u"cmDefault"};

// Texts of TAdditionalFileListFields.MoveRole 0..2.
inline constexpr const char16_t* MoveRoleNames[3] = {u"Dont Care", u"Force Here", u"Avoid Here"};

// "Kopiere", "Verschiebe", "Löschen", "Umbenennen von" or "Verarbeite ".
UnicodeString ProgressVerbForMode(uint8_t Mode);

// ===========================================================================
// File-list entry
// ===========================================================================

// State bits.
constexpr uint32_t stHasLeftData = 0x1;
constexpr uint32_t stHasRightData = 0x2;
constexpr uint32_t stFolderMovedAsWhole = 0x4;
constexpr uint32_t stExistsLeft = 0x8;
constexpr uint32_t stExistsRight = 0x10;
constexpr uint32_t stHasMovePartner = 0x20;
constexpr uint32_t stIsInternalFile = 0x40;
constexpr uint32_t stIsFolderLeft = 0x80;
constexpr uint32_t stIsFolderRight = 0x100;
constexpr uint32_t stIsSymLinkLeft = 0x200;
constexpr uint32_t stIsSymLinkRight = 0x400;
constexpr uint32_t stFolderModifiedLeft = 0x800;
constexpr uint32_t stFolderModifiedRight = 0x1000;
constexpr uint32_t stExistenceChangedLeft = 0x2000;
constexpr uint32_t stExistenceChangedRight = 0x4000;
constexpr uint32_t stScanAborted = 0x8000;
constexpr uint32_t stListingFlagLeft = 0x10000;
constexpr uint32_t stListingFlagRight = 0x20000;
constexpr uint32_t stIsSpecialLeft = 0x40000;
constexpr uint32_t stIsSpecialRight = 0x80000;
constexpr uint32_t stCopyInProgress = 0x100000;
constexpr uint32_t stUseRemoteChecksums = 0x200000;
constexpr uint32_t stDoubleChecked = 0x400000;
constexpr uint32_t stHasNonFolderChild = 0x800000;
constexpr uint32_t stRecursionStopped = 0x1000000;
constexpr uint32_t stAssumedExistsLeft = 0x4000000;
constexpr uint32_t stAssumedExistsRight = 0x8000000;
// The side's time is known to be exact (a listing to the second, the
// server's own exact time), not only as precise as a coarse listing.
constexpr uint32_t stExactTimeLeft = 0x10000000;
constexpr uint32_t stExactTimeRight = 0x20000000;
// A copy of this run wrote the side's file, and the side, which stamps
// what it receives with its own time, confirmed that time for those bytes.
constexpr uint32_t stTimeConfirmedLeft = 0x40000000;
constexpr uint32_t stTimeConfirmedRight = 0x80000000;

// Flags bits beyond the name-mangling ones (df*).
constexpr uint32_t efChangesLeft = 0x1;
constexpr uint32_t efChangesRight = 0x2;
constexpr uint32_t efSCACounted = 0x4;
constexpr uint32_t efContentsEqual = 0x800;
constexpr uint32_t efContentsDiffer = 0x1000;
constexpr uint32_t efShareItem = 0x2000;
constexpr uint32_t efNameMarker = 0x4000; // Name begins with U+0001
constexpr uint32_t efNoSeconds = 0x8000;
// The listed time carries the day only (an FTP LIST line of an older file).
constexpr uint32_t efNoTimeOfDay = 0x2000000;
constexpr uint32_t efDoNotCopy = 0x10000;
constexpr uint32_t efAttributesDiffer = 0x40000;
constexpr uint32_t efHardLinkLeft = 0x80000;
constexpr uint32_t efHardLinkRight = 0x100000;
constexpr uint32_t efScanned = 0x400000;
constexpr uint32_t efReparseNoDescend = 0x800000;
constexpr uint32_t efRightPathEncrypted = 0x4000000;
constexpr uint32_t efForceDescend = 0x10000000;
constexpr uint32_t efAskConflict = 0x20000000;
constexpr uint32_t efAnyManglingMask = 0x10207F8; // some name-mangling flag set
constexpr uint32_t efRightNameMangledMask = 0x798;

// ItemFlags bits beyond the naming ones (if*).
constexpr uint64_t ifSizeFromLeftEncoded = 0x100;
constexpr uint64_t ifDeleteFiltered = 0x800;
constexpr uint64_t ifLateEntry = 0x4000;
constexpr uint64_t ifChildActionShown = 0x20000000;
constexpr uint64_t ifActionWithdrawn = 0x200000000ULL;
// Set by a listing on an item: no time of its own, the other side's taken
// (bit 32); a size the side only estimated (bit 35).
constexpr uint64_t ifTimeFromOther = 0x100000000ULL;
constexpr uint64_t ifSizeApproximate = 0x800000000ULL;
constexpr uint64_t ifListedBothSides = 0x400000000ULL;
// Set by the scan: the entry's stored record already says what the entry
// is (ifRecordCurrent), or a folder's stored records are all of entries
// still listed (ifNoGoneRecords). Above the bits a listing sets on its items
// (32 no listed time, 35 an approximate size), which entries take over.
constexpr uint64_t ifRecordCurrent = 0x10000000000ULL;
constexpr uint64_t ifNoGoneRecords = 0x20000000000ULL;
// Skip reasons: bit 28 plus a code in the low byte.
constexpr uint64_t ifSkipReasonMask = 0x100000FF;
constexpr uint64_t ifSkipped = 0x10000000;
constexpr uint64_t ifSkippedEmptyZip = 0x10000001;
constexpr uint64_t ifSkippedFilteredByMask = 0x10000002;
constexpr uint64_t ifSkippedDeselected = 0x10000004;
constexpr uint64_t ifSkippedOther = 0x10000008;
constexpr uint64_t ifSkippedOlderVersion = 0x10000010;
constexpr uint64_t ifSkippedEmptyOrphaned = 0x10000020;

// The verification's text for an entry's skip reason ("(filtered by mask)"
// ...), empty when ItemFlags carries none.
UnicodeString SkipReasonText(uint64_t ItemFlags);
// ItemFlags after a failed action with this result code: bits 8-31 survive,
// the code (masked with 0x100000FF) replaces the low byte, bits 32-63 go.
uint64_t ItemFlagsWithResultCode(uint64_t ItemFlags, uint32_t ResultCode);

// ActionFlags bits.
constexpr uint8_t afDeleteOlderVersionsOnly = 0x01;
constexpr uint8_t afCreatedDestination = 0x02;
constexpr uint8_t afShownInPreview = 0x04;
constexpr uint8_t afHasPreviewAction = 0x08;
constexpr uint8_t afSecurityRightToLeft = 0x10;
constexpr uint8_t afTimestampOnly = 0x20;
constexpr uint8_t afFoldedIntoFolder = 0x40;
// The destination keeps times of its own and the contents told the copies
// apart: its time there is no sign of a newer file.
constexpr uint8_t afContentsDecided = 0x80;

// Preview statistics of a folder entry (covers everything below it).
#pragma pack(push, 1)
struct EntryTreeData {
  int32_t ShownItemActions = 0;
  int32_t ShownFolderActions = 0;
  int32_t CopiesLeftToRight = 0;
  int32_t CopiesRightToLeft = 0;
  int32_t Deletions = 0;
  int32_t Moves = 0;
  int32_t OtherActions = 0;
  int64_t ShownLeftBytes = 0;
  int64_t ShownRightBytes = 0;
  int64_t MeanBytes = 0;
  int64_t BytesLeftToRight = 0;
  int64_t BytesRightToLeft = 0;

  // Adds every counter and total of Other.
  void Add(const EntryTreeData& Other);
};
#pragma pack(pop)
static_assert(sizeof(EntryTreeData) == 68);
using PEntryTreeData = EntryTreeData*;
PEntryTreeData NewEntryTreeData();

class TFileListEntry;
using PFileListEntry = TFileListEntry*;
// Children of a folder entry: the list is owned by the entry, the entries by
// the run's flat list.
using TFileListEntryList = std::vector<PFileListEntry>;

// The extra fields of an entry that only some entries need.
struct TAdditionalFileListFields {
  TAdditionalFileListFields() = default;
  ~TAdditionalFileListFields();
  TAdditionalFileListFields(const TAdditionalFileListFields&) = delete;
  TAdditionalFileListFields& operator=(const TAdditionalFileListFields&) = delete;

  AnsiString ExtraText;                 // UTF-8: move partner's sub-path or conflict text
  PFileListEntry LinkedEntry = nullptr; // not owned
  PEntryTreeData TreeData = nullptr;    // owned
  TAlternateFileNames* AlternateFileNames = nullptr; // owned
  TMD5 LeftMD5;
  TMD5 RightMD5;
  TFileListEntryList* ContainedFiles = nullptr; // list owned, entries not
  uint32_t SeqNum = 0;                          // zip tag ".n"
  int32_t DependsOn = 0;                        // zip tag ".o"
  uint32_t SeqID = 0;                           // zip tag ".i"
  int8_t CPKind = 0;           // zip tag ".k"; negative also marks a mangled right name
  uint8_t MoveRole = 0;        // 0 Dont Care, 1 Force Here, 2 Avoid Here
  int64_t RightListedSize = 0; // when not 0 or -1 (see TFileListEntry)
  // Of a folder: files on both sides whose stored record the scan found
  // current, and which it kept no entry for.
  int32_t FilesWithoutEntry = 0;
};
using PAdditionalFileListFields = TAdditionalFileListFields*;

// Live entries and live additional-field records.
extern std::atomic<int32_t> FileListEntryCounter;
extern std::atomic<int32_t> MoreFieldsCounter;

// Which of an entry's seven UTF-8 texts.
enum TEntryText : uint8_t {
  etLeftBasePath,
  etRightBasePath,
  etLeftSubPath,
  etRightSubPath,
  etName,
  etRightOriginalName,
  etLeftOriginalName,
};

// A row's two base paths: one pooled pair per combination (a run has a
// handful), never freed.
struct TBasePathPair {
  const std::string* Left = nullptr;
  const std::string* Right = nullptr;
};

// One row of the comparison list. Create with NewFileListEntry, release with
// delete DisposeFileListEntry(e). Texts are UTF-8; the W getters decode on
// every call.
class TFileListEntry {
public:
  TFileListEntry() = default;
  ~TFileListEntry();
  TFileListEntry(const TFileListEntry&) = delete;
  TFileListEntry& operator=(const TFileListEntry&) = delete;

  PAdditionalFileListFields AdditionalFields = nullptr;
  PFileListEntry Parent = nullptr;
  // Texts: interned base paths and one packed block for the other five
  // (access through Text/SetText or the named operations below).
  const TBasePathPair* BasePaths = nullptr;
  char* NameBlock = nullptr;
  TFileTime LeftTime = 0;
  TFileTime RightTime = 0;
  int64_t LeftSize = 0;
  int64_t RightSize = 0;
  uint64_t ItemFlags = 0;
  uint32_t EntryNumber = 0;
  uint32_t Flags = 0;
  int32_t Depth = 0;
  uint32_t LeftAttributes = 0;
  uint32_t RightAttributes = 0;
  uint32_t State = 0;
  uint16_t SplitCount = 0;
  TCopyMode CopyMode = cmNot;
  TCopyMode PlannedCopyMode = cmNot;
  TCopyMode LastAction = cmNot;
  uint8_t ActionFlags = 0;
  // The right side's listed size: nearly always 0 (not listed) or -1 (the
  // listing gave none), so another value sits in the additional fields.
  uint8_t RightListedSizeKind = 0;

  int64_t GetRightListedSize() const;
  void SetRightListedSize(int64_t Size);

  // ---- raw texts (UTF-8 as stored) ----
  std::string_view Text(TEntryText Which) const;
  void SetText(TEntryText Which, std::string_view UTF8);
  std::string_view LeftBasePath() const { return Text(etLeftBasePath); }
  std::string_view RightBasePath() const { return Text(etRightBasePath); }
  std::string_view LeftSubPath() const { return Text(etLeftSubPath); }
  std::string_view RightSubPath() const { return Text(etRightSubPath); }
  std::string_view Name() const { return Text(etName); }
  std::string_view RightOriginalName() const { return Text(etRightOriginalName); }
  std::string_view LeftOriginalName() const { return Text(etLeftOriginalName); }
  void SetLeftBasePathW(const UnicodeString& Path);
  void SetRightBasePathW(const UnicodeString& Path);
  // Heap bytes this entry holds beyond sizeof (names block, additional
  // fields); interned base paths are shared and not counted.
  size_t HeapBytes() const;

  // ---- names and paths ----
  UnicodeString GetName(bool KeepMarker) const;
  AnsiString GetNameAnsi(bool KeepMarker) const;
  void SetNameW(const UnicodeString& Name);
  UnicodeString GetLeftOriginalName() const;
  UnicodeString GetRightOriginalName(bool IgnoreStored) const;
  // Whether GetRightOriginalName(false) is sure to be the name's own bytes,
  // answered without building it: nothing stored, mangled, marked or
  // versioned, and a name of ASCII alone. False tells nothing.
  bool RightNameIsOwnName() const;
  void SetLeftOriginalName(const UnicodeString& Name, const AnsiString* RawUTF8 = nullptr);
  void SetRightOriginalName(const UnicodeString& Name, const AnsiString* RawUTF8 = nullptr,
                            bool IsNameOnly = false);
  UnicodeString GetLeftBasePath() const;
  UnicodeString GetRightBasePath() const;
  UnicodeString GetLeftSubPath() const;
  UnicodeString GetRightSubPath() const;
  UnicodeString GetSubPathForSide(bool IsRightSide) const;
  void SetSubpath(const UnicodeString& LeftSubPath, const UnicodeString& RightSubPath);
  UnicodeString GetLeftRelativeName(bool Clean) const;
  UnicodeString GetRightRelativeName(bool Clean) const;
  UnicodeString GetRelativeNameForSide(bool IsRightSide, bool Clean) const;
  void NormalizeSubPaths();

  // ---- additional fields ----
  void EnsureAdditionalFields();
  void SetExtraText(const AnsiString& UTF8);
  void SetExtraTextW(const UnicodeString& Text);
  PFileListEntry GetLinkedEntry() const;
  void SetLinkedEntry(PFileListEntry Entry);
  TAlternateFileNames* GetAlternateFileNames() const;
  void SetAlternateFileNames(TAlternateFileNames* List);
  void EnsureAlternateFileNames();
  PEntryTreeData GetTreeData();
  void EnsureTreeData();
  const TMD5& GetLeftMD5s() const;
  const TMD5& GetRightMD5s() const;
  void SetLeftMD5s(const TMD5& Digest);
  void SetRightMD5s(const TMD5& Digest);
  void ClearLeftMD5s();
  void ClearRightMD5s();
  TFileListEntryList* GetContainedFiles() const;
  TFileListEntryList*& ContainedFilesRef();
  void SetContainedFiles(TFileListEntryList* List);
  uint32_t GetNameTagI() const;
  uint32_t GetNameTagN() const;
  int32_t GetNameTagO() const;
  int8_t GetNameTagK() const;
  void SetNameTagI(uint32_t Value);
  void SetNameTagN(uint32_t Value);
  void SetNameTagO(int32_t Value);
  void SetNameTagK(int8_t Value);
  uint8_t GetMoveRole() const;
  void SetMoveRole(uint8_t Role);
  // Of a folder: its files on both sides that have no entry (see
  // TAdditionalFileListFields).
  int32_t GetFilesWithoutEntry() const;
  void AddFilesWithoutEntry(int32_t Count);

  // ---- state bits ----
  bool StateBit(uint32_t Bit) const { return (State & Bit) != 0; }
  void SetStateBit(uint32_t Bit, bool Value) {
    if (StateBit(Bit) != Value) State ^= Bit;
  }
  bool GetHasLeftData() const { return StateBit(stHasLeftData); }
  void SetHasLeftData(bool V) { SetStateBit(stHasLeftData, V); }
  bool GetHasRightData() const { return StateBit(stHasRightData); }
  void SetHasRightData(bool V) { SetStateBit(stHasRightData, V); }
  bool GetStateBit2() const { return StateBit(stFolderMovedAsWhole); }
  bool GetExistsLeft() const { return StateBit(stExistsLeft); }
  void SetExistsLeft(bool V) { SetStateBit(stExistsLeft, V); }
  bool GetExistsRight() const { return StateBit(stExistsRight); }
  void SetExistsRight(bool V) { SetStateBit(stExistsRight, V); }
  bool GetHasMovePartner() const { return StateBit(stHasMovePartner); }
  bool GetIsInternalFile() const { return StateBit(stIsInternalFile); }
  bool GetIsFolderLeft() const { return StateBit(stIsFolderLeft); }
  void SetIsFolderLeft(bool V) { SetStateBit(stIsFolderLeft, V); }
  bool GetIsFolderRight() const { return StateBit(stIsFolderRight); }
  void SetIsFolderRight(bool V) { SetStateBit(stIsFolderRight, V); }
  bool GetIsSymLinkLeft() const { return StateBit(stIsSymLinkLeft); }
  bool GetIsSymLinkRight() const { return StateBit(stIsSymLinkRight); }
  bool GetFolderModifiedLeft() const { return StateBit(stFolderModifiedLeft); }
  bool GetFolderModifiedRight() const { return StateBit(stFolderModifiedRight); }
  bool GetExistenceChangedLeft() const { return StateBit(stExistenceChangedLeft); }
  bool GetExistenceChangedRight() const { return StateBit(stExistenceChangedRight); }
  bool GetScanAborted() const { return StateBit(stScanAborted); }
  bool GetListingFlagLeft() const { return StateBit(stListingFlagLeft); }
  void SetListingFlagLeft(bool V) { SetStateBit(stListingFlagLeft, V); }
  bool GetListingFlagRight() const { return StateBit(stListingFlagRight); }
  void SetListingFlagRight(bool V) { SetStateBit(stListingFlagRight, V); }
  bool GetIsSpecialLeft() const { return StateBit(stIsSpecialLeft); }
  void SetIsSpecialLeft(bool V) { SetStateBit(stIsSpecialLeft, V); }
  bool GetIsSpecialRight() const { return StateBit(stIsSpecialRight); }
  void SetIsSpecialRight(bool V) { SetStateBit(stIsSpecialRight, V); }
  bool GetCopyInProgress() const { return StateBit(stCopyInProgress); }
  void SetCopyInProgress(bool V) { SetStateBit(stCopyInProgress, V); }
  bool GetUseRemoteChecksums() const { return StateBit(stUseRemoteChecksums); }
  void SetUseRemoteChecksums(bool V) { SetStateBit(stUseRemoteChecksums, V); }
  bool GetDoubleChecked() const { return StateBit(stDoubleChecked); }
  void SetDoubleChecked(bool V) { SetStateBit(stDoubleChecked, V); }
  bool GetHasNonFolderChild() const { return StateBit(stHasNonFolderChild); }
  void SetHasNonFolderChild(bool V) { SetStateBit(stHasNonFolderChild, V); }
  bool GetRecursionStopped() const { return StateBit(stRecursionStopped); }
  void SetRecursionStopped(bool V) { SetStateBit(stRecursionStopped, V); }
  bool GetAssumedExistsLeft() const { return StateBit(stAssumedExistsLeft); }
  bool GetAssumedExistsRight() const { return StateBit(stAssumedExistsRight); }

  // ---- flag words ----
  bool GetIsShareItem() const { return (Flags & efShareItem) != 0; }
  bool GetNameHasTimestamp() const { return (Flags & dfTimestampRight) != 0; }
  bool GetAttributesDiffer() const { return (Flags & efAttributesDiffer) != 0; }
  void AddActionFlags(uint8_t Bits) { ActionFlags |= Bits; }
  void RemoveActionFlags(uint8_t Bits) {
    if (ActionFlags & Bits) ActionFlags = uint8_t(ActionFlags & ~Bits);
  }
  bool GetActionFlagBit2(bool WithChildren) const;
  void SyncDataFlags();
  bool IsFolderBothSides() const { return GetIsFolderLeft() && GetIsFolderRight(); }
  bool IsEmptyFolder() const;
  bool IsRealFolderForAction(bool LeftIsSource) const;
  void MirrorExistingSide();
  bool MangledNameOutdated() const;
  bool AnyContainedShown() const;
  bool HasSequencedAlternate() const;

  // ---- whole entry ----
  void CopyDataFrom(const TFileListEntry& Source);
  // Frees the additional fields and counts them off (as DisposeFileListEntry).
  void ReleaseAdditionalFields();
};
// 104 bytes: with the allocator's header the row takes 112, one size below 128.
static_assert(sizeof(TFileListEntry) == 104, "keep the comparison row compact");

// Allocates a zeroed entry and counts it.
PFileListEntry NewFileListEntry();
// Releases what the entry owns and counts it off; returns Entry, whose memory
// the caller then releases (delete).
PFileListEntry DisposeFileListEntry(PFileListEntry Entry);

void SetEntryFlags(TFileListEntry* Entry, uint32_t Flags);
bool GetItemFlagBit8(const TFileListEntry* Entry);
bool IsMangledRightName(const TFileListEntry* Entry);
bool IsFolderEitherSide(const TFileListEntry* Entry);
bool IsFolderExistingSide(const TFileListEntry* Entry);
AnsiString GetEntryExtraTextAnsi(const TFileListEntry* Entry);
UnicodeString GetEntryExtraText(const TFileListEntry* Entry);
// Name and on-disk name of a side from a listed item (raw UTF-8 bytes kept
// when they decode to the name). Second may be nullptr.
void SetNameFromDirItem(TFileListEntry* Entry, const DirType& Item, bool IsRightSide,
                        const DirType* Second);
// True when Other is on the Parent chain above Entry (Entry itself not compared).
bool ChainContains(const TFileListEntry* Entry, const TFileListEntry* Other);
bool ChainHasLinkVersusFolder(const TFileListEntry* Entry, bool RightSide);
// The folder's own full path and those of every folder below it on that
// side; the caller owns the list.
TThreadsafeStringList* CollectContainedPaths(const TFileListEntry* Entry, bool RightSide);

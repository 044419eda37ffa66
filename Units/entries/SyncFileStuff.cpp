// The comparison list's row (TFileListEntry), its extra fields and its
// compact text storage.
#include "SyncFileStuff.h"

#include <malloc.h>

#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "Basics.h"
#include "BasicsPaths.h"
#include "QVAnsiStringUtils.h"
#include "QVUtils.h"
#include "SyncMangling.h"

std::atomic<int32_t> FileListEntryCounter{0};
std::atomic<int32_t> MoreFieldsCounter{0};

// ===========================================================================
// Text storage
// ===========================================================================

namespace {

// Base paths: a run has a handful, shared by every row, so rows keep a
// pointer into a process-wide pool. Entries are never removed (the pool
// holds the distinct base folders the process has scanned).
const std::string* InternText(std::string_view S) {
  if (S.empty()) return nullptr;
  // The entries of one level share their base paths: this thread's last two
  // texts are found without hashing or the pool's lock (pooled texts are
  // never freed).
  thread_local const std::string* recent[2] = {nullptr, nullptr};
  for (const std::string* r : recent)
    if (r && *r == S) return r;
  static std::mutex lock;
  static auto* pool = new std::unordered_set<std::string>();
  const std::string* found;
  {
    std::lock_guard<std::mutex> g(lock);
    found = &*pool->emplace(S).first;
  }
  recent[1] = recent[0];
  recent[0] = found;
  return found;
}

// The pair of two interned base paths (either may be null), pooled as the
// texts are.
const TBasePathPair* InternBasePaths(const std::string* Left, const std::string* Right) {
  if (!Left && !Right) return nullptr;
  thread_local const TBasePathPair* recent[2] = {nullptr, nullptr};
  for (const TBasePathPair* r : recent)
    if (r && r->Left == Left && r->Right == Right) return r;
  struct Hash {
    size_t operator()(const TBasePathPair& P) const {
      return std::hash<const void*>()(P.Left) * 31 + std::hash<const void*>()(P.Right);
    }
  };
  struct Equal {
    bool operator()(const TBasePathPair& A, const TBasePathPair& B) const {
      return A.Left == B.Left && A.Right == B.Right;
    }
  };
  static std::mutex lock;
  static auto* pool = new std::unordered_set<TBasePathPair, Hash, Equal>();
  const TBasePathPair* found;
  {
    std::lock_guard<std::mutex> g(lock);
    found = &*pool->insert(TBasePathPair{Left, Right}).first;
  }
  recent[1] = recent[0];
  recent[0] = found;
  return found;
}

// The other five texts share one heap block: their five lengths, each in
// 7-bit groups (a byte for a length below 128, the high bit set on every
// byte but a length's last), then the bytes one after the other (no
// terminators). No block = all empty. A row keeps its block for the whole
// run: a typical name and folder need 24 bytes this way, 39 with fixed
// 32-bit lengths. A right sub-path given equal to the left one (SetSubpath
// with both, a copied row, a moved folder's rows) is not stored twice: its
// length is stored plus one, and 0 means "the left one's bytes".
constexpr int BlockSlots = 5;
constexpr size_t MaxLengthBytes = 5;
constexpr int RightSubPathSlot = int(etRightSubPath) - int(etLeftSubPath);
constexpr int LeftSubPathSlot = 0;

int SlotOf(TEntryText Which) {
  return int(Which) - int(etLeftSubPath);
}

size_t PutLength(char* To, uint32_t N) {
  size_t k = 0;
  while (N >= 0x80) {
    To[k++] = char(uint8_t(N | 0x80));
    N >>= 7;
  }
  To[k++] = char(uint8_t(N));
  return k;
}

std::string_view SlotView(const char* Block, int Slot) {
  if (!Block) return {};
  uint32_t len[BlockSlots];
  const uint8_t* p = reinterpret_cast<const uint8_t*>(Block);
  for (uint32_t& n : len) {
    n = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t b = *p++;
      n |= uint32_t(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
    }
  }
  const bool SameSubPaths = len[RightSubPathSlot] == 0;
  len[RightSubPathSlot] = SameSubPaths ? 0 : len[RightSubPathSlot] - 1;
  if (Slot == RightSubPathSlot && SameSubPaths) Slot = LeftSubPathSlot;
  size_t ofs = size_t(p - reinterpret_cast<const uint8_t*>(Block));
  for (int i = 0; i < Slot; ++i)
    ofs += len[i];
  return std::string_view(Block + ofs, len[Slot]);
}

size_t AllocatedBytes(const void* P) {
  // What the allocator really hands out, plus its per-chunk header.
  return P ? malloc_usable_size(const_cast<void*>(P)) + sizeof(size_t) : 0;
}

// Names and paths are kept as their bytes: see Native.
UnicodeString Decode(std::string_view S) {
  return FromNative(S.data(), S.size());
}

const TMD5 EmptyMD5;

} // namespace

TFileListEntry::~TFileListEntry() {
  ReleaseAdditionalFields();
  std::free(NameBlock);
}

std::string_view TFileListEntry::Text(TEntryText Which) const {
  switch (Which) {
  case etLeftBasePath:
    return BasePaths && BasePaths->Left ? std::string_view(*BasePaths->Left) : std::string_view();
  case etRightBasePath:
    return BasePaths && BasePaths->Right ? std::string_view(*BasePaths->Right) : std::string_view();
  default:
    return SlotView(NameBlock, SlotOf(Which));
  }
}

void TFileListEntry::SetText(TEntryText Which, std::string_view UTF8) {
  if (Which == etLeftBasePath) {
    BasePaths = InternBasePaths(InternText(UTF8), BasePaths ? BasePaths->Right : nullptr);
    return;
  }
  if (Which == etRightBasePath) {
    BasePaths = InternBasePaths(BasePaths ? BasePaths->Left : nullptr, InternText(UTF8));
    return;
  }
  const int slot = SlotOf(Which);
  if (SlotView(NameBlock, slot) == UTF8) return;
  // Build the new block from the old one with this slot replaced; the new
  // text may point into the old block, so the old one goes last.
  std::string_view parts[BlockSlots];
  size_t total = 0;
  for (int i = 0; i < BlockSlots; ++i) {
    parts[i] = i == slot ? UTF8 : SlotView(NameBlock, i);
    if (parts[i].size() >= UINT32_MAX) throw Exception(u"File-list text too long");
    total += parts[i].size();
  }
  const bool SameSubPaths = parts[RightSubPathSlot] == parts[LeftSubPathSlot];
  if (SameSubPaths) total -= parts[RightSubPathSlot].size();
  char* block = nullptr;
  if (total > 0) {
    char header[BlockSlots * MaxLengthBytes];
    size_t head = 0;
    for (int i = 0; i < BlockSlots; ++i) {
      uint32_t n = uint32_t(parts[i].size());
      if (i == RightSubPathSlot) n = SameSubPaths ? 0 : n + 1;
      head += PutLength(header + head, n);
    }
    block = static_cast<char*>(std::malloc(head + total));
    if (!block) throw std::bad_alloc();
    std::memcpy(block, header, head);
    size_t ofs = head;
    for (int i = 0; i < BlockSlots; ++i) {
      const std::string_view& part = parts[i];
      if (part.empty() || (i == RightSubPathSlot && SameSubPaths)) continue;
      std::memcpy(block + ofs, part.data(), part.size());
      ofs += part.size();
    }
  }
  std::free(NameBlock);
  NameBlock = block;
}

void TFileListEntry::SetLeftBasePathW(const UnicodeString& Path) {
  SetText(etLeftBasePath, Native(Path));
}

void TFileListEntry::SetRightBasePathW(const UnicodeString& Path) {
  SetText(etRightBasePath, Native(Path));
}

size_t TFileListEntry::HeapBytes() const {
  size_t n = AllocatedBytes(NameBlock);
  if (const auto* a = AdditionalFields) {
    n += sizeof(TAdditionalFileListFields) + sizeof(size_t);
    if (a->ExtraText.capacity() > 15) n += a->ExtraText.capacity() + 1 + sizeof(size_t);
    if (a->TreeData) n += sizeof(EntryTreeData) + sizeof(size_t);
    n += a->LeftMD5.capacity() + a->RightMD5.capacity();
    if (a->ContainedFiles)
      n += sizeof(TFileListEntryList) + a->ContainedFiles->capacity() * sizeof(PFileListEntry);
  }
  return n;
}

// ===========================================================================
// Names and paths
// ===========================================================================

UnicodeString TFileListEntry::GetName(bool KeepMarker) const {
  UnicodeString s = Decode(Name());
  if (!KeepMarker && (Flags & efNameMarker) && s.size() > 1 && s[0] == u'\x01') s.erase(0, 1);
  return s;
}

AnsiString TFileListEntry::GetNameAnsi(bool KeepMarker) const {
  AnsiString s(Name());
  if (!KeepMarker && (Flags & efNameMarker) && !s.empty()) s.erase(0, 1);
  return s;
}

void TFileListEntry::SetNameW(const UnicodeString& Name) {
  SetText(etName, Native(Name));
}

UnicodeString TFileListEntry::GetLeftOriginalName() const {
  std::string_view s = LeftOriginalName();
  return s.empty() ? GetName(false) : Decode(s);
}

UnicodeString TFileListEntry::GetRightOriginalName(bool IgnoreStored) const {
  std::string_view stored = RightOriginalName();
  if (!stored.empty() && !IgnoreStored) return Decode(stored);
  if (((LeftAttributes | RightAttributes) & faDirectoryBit) && (Flags & efAnyManglingMask)) {
    // A folder never gets a mangled name.
    if (IsDebuggerPresent()) throw Exception(u"Attempt to create a mangled directory filename");
    return GetName(false);
  }
  // A name alone: a backslash is one of its characters, not a delimiter.
  return MakeMangledRightFileName(GetName(false), Flags, ItemFlags, RightSize, RightTime,
                                  PathDelimChar, LeftSize, GetNameTagK(), GetNameTagN(),
                                  GetNameTagI(), GetNameTagO(), 0, false);
}

bool TFileListEntry::RightNameIsOwnName() const {
  if (!RightOriginalName().empty() || (Flags & (efAnyManglingMask | efNameMarker | dfSplitPart)) ||
      (ItemFlags & (ifIncompleteRight | ifVersionMask)))
    return false;
  for (const char C : Name())
    if (static_cast<unsigned char>(C) >= 0x80) return false;
  return true;
}

namespace {

// The text after the last "\" (else after the last "/"); Reduced tells
// which delimiter cut it.
UnicodeString OnlyName(const UnicodeString& Name, char16_t& CutAt) {
  CutAt = 0;
  size_t p = Name.rfind(u'\\');
  if (p != UnicodeString::npos) {
    CutAt = u'\\';
    return Name.substr(p + 1);
  }
  p = Name.rfind(u'/');
  if (p != UnicodeString::npos) {
    CutAt = u'/';
    return Name.substr(p + 1);
  }
  return Name;
}

// The bytes a listing gave are what Native gives back for the name it
// decoded from them, so the raw copy adds nothing.
std::string EncodeKeeping(const UnicodeString& Text, const AnsiString* /*Raw*/) {
  return Native(Text);
}

} // namespace

void TFileListEntry::SetRightOriginalName(const UnicodeString& Name, const AnsiString* RawUTF8,
                                          bool IsNameOnly) {
  if (Name.empty() && (Flags & efRightPathEncrypted)) return;
  UnicodeString n = Name;
  if (!IsNameOnly) {
    char16_t cut;
    n = OnlyName(Name, cut);
    if (cut && IsDebuggerPresent()) throw Exception(u"Inv Orignal: " + Name);
  }
  SetText(etRightOriginalName, EncodeKeeping(n, RawUTF8));
}

void TFileListEntry::SetLeftOriginalName(const UnicodeString& Name, const AnsiString* RawUTF8) {
  char16_t cut;
  UnicodeString n = OnlyName(Name, cut);
  if (cut && IsDebuggerPresent()) throw Exception(u"Inv Orignal: " + Name);
  SetText(etLeftOriginalName, EncodeKeeping(n, cut == u'\\' ? nullptr : RawUTF8));
}

void SetNameFromDirItem(TFileListEntry* Entry, const DirType& Item, bool IsRightSide,
                        const DirType* Second) {
  const AnsiString* raw = &Item.NameUTF8.str();
  if (raw->empty() && Second) raw = &Second->NameUTF8.str();
  Entry->SetText(etName, EncodeKeeping(Item.Name, raw));
  Entry->SetText(IsRightSide ? etRightOriginalName : etLeftOriginalName,
                 EncodeKeeping(Item.ListedName, raw));
}

UnicodeString TFileListEntry::GetLeftBasePath() const {
  return Decode(LeftBasePath());
}
UnicodeString TFileListEntry::GetRightBasePath() const {
  return Decode(RightBasePath());
}

UnicodeString TFileListEntry::GetLeftSubPath() const {
  std::string_view s = LeftSubPath();
  return Decode(s.empty() ? RightSubPath() : s);
}

UnicodeString TFileListEntry::GetRightSubPath() const {
  std::string_view s = RightSubPath();
  return Decode(s.empty() ? LeftSubPath() : s);
}

UnicodeString TFileListEntry::GetSubPathForSide(bool IsRightSide) const {
  return IsRightSide ? GetRightSubPath() : GetLeftSubPath();
}

void TFileListEntry::SetSubpath(const UnicodeString& Left, const UnicodeString& Right) {
  // Sub-paths are relative, in the internal "\" form on every side.
  if (IsDebuggerPresent() &&
      ((!Left.empty() && Left[0] != u'\\') || (!Right.empty() && Right[0] != u'\\')))
    throw Exception(u"SetSubpath problem");
  std::string l = Native(Left);
  SetText(etLeftSubPath, l);
  // Stored as given, also when equal to the left: a right sub-path is its own
  // value. Only an empty stored one (older rows) follows the left.
  SetText(etRightSubPath, Right.empty() ? l : Native(Right));
}

UnicodeString TFileListEntry::GetLeftRelativeName(bool Clean) const {
  if (Clean) return CleanPathDelims(GetLeftSubPath() + u"\\" + GetName(false));
  return JoinPathParts(GetLeftSubPath(), GetName(false), u"\\");
}

UnicodeString TFileListEntry::GetRightRelativeName(bool Clean) const {
  if (Clean) return CleanPathDelims(GetRightSubPath() + u"\\" + GetName(false));
  return JoinPathParts(GetRightSubPath(), GetName(false), u"\\");
}

UnicodeString TFileListEntry::GetRelativeNameForSide(bool IsRightSide, bool Clean) const {
  return IsRightSide ? GetRightRelativeName(Clean) : GetLeftRelativeName(Clean);
}

void TFileListEntry::NormalizeSubPaths() {
  std::string_view l = LeftSubPath();
  if (l == "\\" || l == "/") SetText(etLeftSubPath, {});
  if (LeftSubPath().empty()) {
    Depth = 0;
    return;
  }
  // Only a sub-path that holds a "\" but does not begin with one gets it.
  auto lead = [](const UnicodeString& s) {
    size_t p = s.find(u'\\');
    return p != UnicodeString::npos && p > 0 ? u"\\" + s : s;
  };
  UnicodeString left = GetLeftSubPath();
  UnicodeString newLeft = lead(left);
  if (newLeft != left) SetText(etLeftSubPath, Native(newLeft));
  UnicodeString right = GetRightSubPath();
  UnicodeString newRight = lead(right);
  if (newRight != right) SetText(etRightSubPath, Native(newRight));
  Depth = CountPathDelimiters(GetLeftSubPath());
}

// ===========================================================================
// Additional fields
// ===========================================================================

TAdditionalFileListFields::~TAdditionalFileListFields() {
  delete TreeData;
  delete AlternateFileNames;
  delete ContainedFiles;
}

void TFileListEntry::EnsureAdditionalFields() {
  if (AdditionalFields) return;
  AdditionalFields = new TAdditionalFileListFields();
  ++MoreFieldsCounter;
}

int64_t TFileListEntry::GetRightListedSize() const {
  switch (RightListedSizeKind) {
  case 0:
    return 0;
  case 1:
    return -1;
  default:
    return AdditionalFields ? AdditionalFields->RightListedSize : 0;
  }
}

void TFileListEntry::SetRightListedSize(int64_t Size) {
  if (Size == 0 || Size == -1) {
    RightListedSizeKind = Size == 0 ? 0 : 1;
    if (AdditionalFields) AdditionalFields->RightListedSize = 0;
    return;
  }
  EnsureAdditionalFields();
  AdditionalFields->RightListedSize = Size;
  RightListedSizeKind = 2;
}

void TFileListEntry::ReleaseAdditionalFields() {
  if (!AdditionalFields) return;
  delete AdditionalFields;
  AdditionalFields = nullptr;
  --MoreFieldsCounter;
  if (RightListedSizeKind == 2) RightListedSizeKind = 0;
}

void TFileListEntry::SetExtraText(const AnsiString& UTF8) {
  EnsureAdditionalFields();
  AdditionalFields->ExtraText = UTF8;
}

void TFileListEntry::SetExtraTextW(const UnicodeString& Text) {
  SetExtraText(Native(Text));
}

AnsiString GetEntryExtraTextAnsi(const TFileListEntry* Entry) {
  return Entry->AdditionalFields ? Entry->AdditionalFields->ExtraText : AnsiString();
}

UnicodeString GetEntryExtraText(const TFileListEntry* Entry) {
  return Decode(GetEntryExtraTextAnsi(Entry));
}

PFileListEntry TFileListEntry::GetLinkedEntry() const {
  return AdditionalFields ? AdditionalFields->LinkedEntry : nullptr;
}

void TFileListEntry::SetLinkedEntry(PFileListEntry Entry) {
  EnsureAdditionalFields();
  AdditionalFields->LinkedEntry = Entry;
}

TAlternateFileNames* TFileListEntry::GetAlternateFileNames() const {
  return AdditionalFields ? AdditionalFields->AlternateFileNames : nullptr;
}

void TFileListEntry::SetAlternateFileNames(TAlternateFileNames* List) {
  if (List)
    EnsureAdditionalFields();
  else if (!AdditionalFields)
    return;
  // A list stored before is not freed here: callers detach it with
  // GetAlternateFileNames + SetAlternateFileNames(nullptr) and keep it.
  AdditionalFields->AlternateFileNames = List;
}

void TFileListEntry::EnsureAlternateFileNames() {
  EnsureAdditionalFields();
  if (!AdditionalFields->AlternateFileNames)
    AdditionalFields->AlternateFileNames = new TAlternateFileNames();
}

PEntryTreeData TFileListEntry::GetTreeData() {
  EnsureAdditionalFields();
  return AdditionalFields->TreeData;
}

void TFileListEntry::EnsureTreeData() {
  EnsureAdditionalFields();
  if (!AdditionalFields->TreeData) AdditionalFields->TreeData = NewEntryTreeData();
}

const TMD5& TFileListEntry::GetLeftMD5s() const {
  return AdditionalFields ? AdditionalFields->LeftMD5 : EmptyMD5;
}

const TMD5& TFileListEntry::GetRightMD5s() const {
  return AdditionalFields ? AdditionalFields->RightMD5 : EmptyMD5;
}

void TFileListEntry::SetLeftMD5s(const TMD5& Digest) {
  if (!Digest.empty()) {
    EnsureAdditionalFields();
    AdditionalFields->LeftMD5 = Digest;
  } else if (AdditionalFields) {
    AdditionalFields->LeftMD5.clear();
  }
}

void TFileListEntry::SetRightMD5s(const TMD5& Digest) {
  if (!Digest.empty()) {
    EnsureAdditionalFields();
    AdditionalFields->RightMD5 = Digest;
  } else if (AdditionalFields) {
    AdditionalFields->RightMD5.clear();
  }
}

void TFileListEntry::ClearLeftMD5s() {
  if (AdditionalFields) AdditionalFields->LeftMD5.clear();
}

void TFileListEntry::ClearRightMD5s() {
  if (AdditionalFields) AdditionalFields->RightMD5.clear();
}

TFileListEntryList* TFileListEntry::GetContainedFiles() const {
  return AdditionalFields ? AdditionalFields->ContainedFiles : nullptr;
}

TFileListEntryList*& TFileListEntry::ContainedFilesRef() {
  EnsureAdditionalFields();
  return AdditionalFields->ContainedFiles;
}

void TFileListEntry::SetContainedFiles(TFileListEntryList* List) {
  EnsureAdditionalFields();
  AdditionalFields->ContainedFiles = List;
}

uint32_t TFileListEntry::GetNameTagI() const {
  return AdditionalFields ? AdditionalFields->SeqID : 0;
}
uint32_t TFileListEntry::GetNameTagN() const {
  return AdditionalFields ? AdditionalFields->SeqNum : 0;
}
int32_t TFileListEntry::GetNameTagO() const {
  return AdditionalFields ? AdditionalFields->DependsOn : 0;
}
int8_t TFileListEntry::GetNameTagK() const {
  return AdditionalFields ? AdditionalFields->CPKind : 0;
}

// A zero tag needs no record; it is stored only into one that exists.
#define QV_SET_NAME_TAG(Method, Type, Field)                                                       \
  void TFileListEntry::Method(Type Value) {                                                        \
    if (Value != 0)                                                                                \
      EnsureAdditionalFields();                                                                    \
    else if (!AdditionalFields)                                                                    \
      return;                                                                                      \
    AdditionalFields->Field = Value;                                                               \
  }
QV_SET_NAME_TAG(SetNameTagI, uint32_t, SeqID)
QV_SET_NAME_TAG(SetNameTagN, uint32_t, SeqNum)
QV_SET_NAME_TAG(SetNameTagO, int32_t, DependsOn)
QV_SET_NAME_TAG(SetNameTagK, int8_t, CPKind)
#undef QV_SET_NAME_TAG

uint8_t TFileListEntry::GetMoveRole() const {
  return AdditionalFields ? AdditionalFields->MoveRole : 0;
}

void TFileListEntry::SetMoveRole(uint8_t Role) {
  EnsureAdditionalFields();
  AdditionalFields->MoveRole = Role;
}

int32_t TFileListEntry::GetFilesWithoutEntry() const {
  return AdditionalFields ? AdditionalFields->FilesWithoutEntry : 0;
}

void TFileListEntry::AddFilesWithoutEntry(int32_t Count) {
  EnsureAdditionalFields();
  AdditionalFields->FilesWithoutEntry += Count;
}

void EntryTreeData::Add(const EntryTreeData& Other) {
  ShownItemActions += Other.ShownItemActions;
  ShownFolderActions += Other.ShownFolderActions;
  CopiesLeftToRight += Other.CopiesLeftToRight;
  CopiesRightToLeft += Other.CopiesRightToLeft;
  Deletions += Other.Deletions;
  Moves += Other.Moves;
  OtherActions += Other.OtherActions;
  ShownLeftBytes += Other.ShownLeftBytes;
  ShownRightBytes += Other.ShownRightBytes;
  MeanBytes += Other.MeanBytes;
  BytesLeftToRight += Other.BytesLeftToRight;
  BytesRightToLeft += Other.BytesRightToLeft;
}

PEntryTreeData NewEntryTreeData() {
  return new EntryTreeData();
}

// ===========================================================================
// Flags and structure
// ===========================================================================

void SetEntryFlags(TFileListEntry* Entry, uint32_t Flags) {
  Entry->Flags = Flags;
}

bool GetItemFlagBit8(const TFileListEntry* Entry) {
  return (Entry->ItemFlags & 0x100) != 0;
}

bool IsMangledRightName(const TFileListEntry* Entry) {
  return (Entry->ItemFlags & ifIncompleteRight) || Entry->GetNameTagK() < 0;
}

bool IsFolderEitherSide(const TFileListEntry* Entry) {
  return Entry->GetIsFolderLeft() || Entry->GetIsFolderRight();
}

bool IsFolderExistingSide(const TFileListEntry* Entry) {
  return Entry->GetExistsLeft() ? Entry->GetIsFolderLeft() : Entry->GetIsFolderRight();
}

bool TFileListEntry::GetActionFlagBit2(bool WithChildren) const {
  if (ActionFlags & afShownInPreview) return true;
  if (WithChildren && (ActionFlags & afFoldedIntoFolder)) return AnyContainedShown();
  return false;
}

void TFileListEntry::SyncDataFlags() {
  SetHasLeftData(GetExistsLeft());
  SetHasRightData(GetExistsRight());
}

bool TFileListEntry::IsEmptyFolder() const {
  if (!IsFolderEitherSide(this)) return false;
  const TFileListEntryList* c = GetContainedFiles();
  return !c || c->empty();
}

bool TFileListEntry::IsRealFolderForAction(bool LeftIsSource) const {
  auto leftReal = [&] { return GetIsFolderLeft() && !GetIsSymLinkLeft(); };
  auto rightReal = [&] { return GetIsFolderRight() && !GetIsSymLinkRight(); };
  switch (CopyMode) {
  case cmLeftToRight:
  case cmLeftToRightAfterRename:
    return leftReal();
  case cmRightToLeft:
  case cmRightToLeftAfterRename:
    return rightReal();
  case cmMove:
  case cmDelete:
  case cmRename:
    return GetExistsLeft() ? leftReal() : rightReal();
  case cmDeleteFromSource:
    return LeftIsSource ? leftReal() : rightReal();
  default:
    return leftReal() && rightReal();
  }
}

void TFileListEntry::MirrorExistingSide() {
  if (GetHasLeftData() && !GetHasRightData()) {
    RightTime = LeftTime;
    RightSize = LeftSize;
    SetHasRightData(true);
    SetExistsRight(true);
    SetIsFolderRight(GetIsFolderLeft());
  } else if (GetHasRightData() && !GetHasLeftData()) {
    LeftTime = RightTime;
    LeftSize = RightSize;
    SetHasLeftData(true);
    SetExistsLeft(true);
    SetIsFolderLeft(GetIsFolderRight());
  }
}

bool TFileListEntry::MangledNameOutdated() const {
  if (!(ItemFlags & ifIncompleteRight)) return false;
  UnicodeString expected = MangledSuffixText(GetName(false), LeftSize, LeftTime);
  return UpperCaseUnlessCaseSensitive(expected) !=
         UpperCaseUnlessCaseSensitive(GetRightOriginalName(false));
}

bool ChainContains(const TFileListEntry* Entry, const TFileListEntry* Other) {
  for (const TFileListEntry* p = Entry ? Entry->Parent : nullptr; p; p = p->Parent)
    if (p == Other) return true;
  return false;
}

bool ChainHasLinkVersusFolder(const TFileListEntry* Entry, bool RightSide) {
  for (const TFileListEntry* e = Entry; e; e = e->Parent) {
    bool hit = RightSide ? e->GetIsSymLinkLeft() && e->GetIsFolderRight() && !e->GetIsSymLinkRight()
                         : e->GetIsSymLinkRight() && e->GetIsFolderLeft() && !e->GetIsSymLinkLeft();
    if (hit) return true;
  }
  return false;
}

namespace {

void CollectInto(TThreadsafeStringList& List, const TFileListEntry* Entry, bool RightSide) {
  if (!(RightSide ? Entry->GetIsFolderRight() : Entry->GetIsFolderLeft())) return;
  UnicodeString base = RightSide ? Entry->GetRightBasePath() : Entry->GetLeftBasePath();
  List.Add(CleanPathDelims(base + u"\\" + Entry->GetRelativeNameForSide(RightSide, false)));
  if (const TFileListEntryList* c = Entry->GetContainedFiles())
    for (const TFileListEntry* child : *c)
      if (child) CollectInto(List, child, RightSide);
}

} // namespace

TThreadsafeStringList* CollectContainedPaths(const TFileListEntry* Entry, bool RightSide) {
  auto* list = new TThreadsafeStringList();
  if (Entry) CollectInto(*list, Entry, RightSide);
  return list;
}

bool TFileListEntry::AnyContainedShown() const {
  const TFileListEntryList* c = GetContainedFiles();
  if (!c) return false;
  for (const TFileListEntry* e : *c)
    if (e && (e->ActionFlags & afShownInPreview)) return true;
  for (const TFileListEntry* e : *c)
    if (e && IsFolderEitherSide(e) && e->AnyContainedShown()) return true;
  return false;
}

bool TFileListEntry::HasSequencedAlternate() const {
  if (GetNameTagI() != 0) return true;
  const TAlternateFileNames* alts = GetAlternateFileNames();
  if (GetIsFolderRight() || !alts) return false;
  DirType tmp;
  for (const auto& a : alts->Data) {
    bool emptyZip = false;
    InitDirItemFromName(a.Name, tmp, emptyZip, false, true, false);
    if (tmp.SeqID != 0) return true;
  }
  return false;
}

// ===========================================================================
// Whole entry
// ===========================================================================

void TFileListEntry::CopyDataFrom(const TFileListEntry& Source) {
  if (&Source == this) return;
  LeftTime = Source.LeftTime;
  RightTime = Source.RightTime;
  LeftSize = Source.LeftSize;
  RightSize = Source.RightSize;
  if (const TAdditionalFileListFields* s = Source.AdditionalFields) {
    EnsureAdditionalFields();
    TAdditionalFileListFields* d = AdditionalFields;
    delete d->AlternateFileNames;
    d->AlternateFileNames = nullptr;
    if (s->AlternateFileNames) {
      d->AlternateFileNames = new TAlternateFileNames();
      TAlternateFileNames* src = s->AlternateFileNames;
      d->AlternateFileNames->AddAlternatesList(src, UnicodeString(), false);
    }
    if (s->TreeData) {
      if (!d->TreeData) d->TreeData = NewEntryTreeData();
      d->TreeData->Add(*s->TreeData);
    } else {
      delete d->TreeData;
      d->TreeData = nullptr;
    }
    d->CPKind = s->CPKind;
    d->MoveRole = s->MoveRole;
    d->LeftMD5 = s->LeftMD5;
    d->RightMD5 = s->RightMD5;
    d->ExtraText = s->ExtraText;
    d->SeqNum = s->SeqNum;
    d->SeqID = s->SeqID;
    d->DependsOn = s->DependsOn;
  } else {
    ReleaseAdditionalFields();
  }
  // After the additional fields, which may hold it.
  SetRightListedSize(Source.GetRightListedSize());
  BasePaths = Source.BasePaths;
  for (TEntryText t :
       {etLeftSubPath, etRightSubPath, etName, etRightOriginalName, etLeftOriginalName})
    SetText(t, Source.Text(t));
  EntryNumber = Source.EntryNumber;
  Depth = Source.Depth;
  Parent = Source.Parent;
  Flags = Source.Flags;
  ItemFlags = Source.ItemFlags;
  LeftAttributes = Source.LeftAttributes;
  RightAttributes = Source.RightAttributes;
  State = Source.State;
  SplitCount = Source.SplitCount;
  CopyMode = Source.CopyMode;
  PlannedCopyMode = Source.PlannedCopyMode;
  LastAction = Source.LastAction;
  ActionFlags = Source.ActionFlags;
}

PFileListEntry NewFileListEntry() {
  auto* e = new TFileListEntry();
  ++FileListEntryCounter;
  return e;
}

PFileListEntry DisposeFileListEntry(PFileListEntry Entry) {
  if (!Entry) return Entry;
  --FileListEntryCounter;
  // Children are owned by the run's flat list: only the list object goes.
  Entry->ReleaseAdditionalFields();
  std::free(Entry->NameBlock);
  Entry->NameBlock = nullptr;
  Entry->BasePaths = nullptr;
  return Entry;
}

// ===========================================================================
// Texts
// ===========================================================================

UnicodeString ProgressVerbForMode(uint8_t Mode) {
  switch (Mode) {
  case 1:
  case 2:
  case 9:
  case 10:
  case 11:
  case 12:
    return u"Kopiere";
  case 5:
    return u"Verschiebe";
  case 7:
  case 8:
    return U("Löschen");
  case 22:
    return u"Umbenennen von";
  default:
    return u"Verarbeite ";
  }
}

UnicodeString SkipReasonText(uint64_t ItemFlags) {
  switch (ItemFlags & ifSkipReasonMask) {
  case ifSkipped:
    return u"(skipped)";
  case ifSkippedEmptyZip:
    return u"(empty ZIP file)";
  case ifSkippedFilteredByMask:
    return u"(filtered by mask)";
  case ifSkippedDeselected:
    return u"(deselected)";
  case ifSkippedOther:
    return u"(skipped/other)";
  case ifSkippedOlderVersion:
    return u"(older version file)";
  case ifSkippedEmptyOrphaned:
    return u"(empty, orphaned)";
  default:
    return UnicodeString();
  }
}

uint64_t ItemFlagsWithResultCode(uint64_t ItemFlags, uint32_t ResultCode) {
  return (ItemFlags & 0xFFFFFF00ULL) | (uint64_t(ResultCode) & ifSkipReasonMask);
}

#include "CloudItems.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

#include <mutex>
#include <string>
#include <type_traits>

#include "BasicsPaths.h"
#include "CloudItemStream.h"
#include "CloudSession.h"
#include "CloudStorage.h"
#include "QVGlobal.h"
#include "QVCheckpoints.h"
#include "QVUtilsPaths.h"
#include "SyncShellHooks.h"
#include "QVWideStrings.h"
#include "SyncProtocolSharedTypes.h"

void (*CloudTreeThreadLog)(const UnicodeString& Line) = nullptr;

namespace {
// The drive's life creates, clears and frees its tree through these.
const bool kTreeHooksSet = [] {
  TCloudItemTreeHooks::NewItems = [](TCustomCloudStorage* D) {
    return new TCustomCloudItems(D, nullptr);
  };
  TCloudItemTreeHooks::NewItem = [](TCustomCloudStorage*, TCustomCloudItems* C) {
    return C ? C->Add() : new TCustomCloudItem(nullptr);
  };
  TCloudItemTreeHooks::NewRootItem = [](TCustomCloudStorage* D) {
    auto* r = new TCustomCloudItem(nullptr);
    r->SetItemType(ciFolder);
    r->AllocateFolder(D);
    return r;
  };
  TCloudItemTreeHooks::FolderItemsOf = [](TCustomCloudItem* I) { return I->Folder(); };
  TCloudItemTreeHooks::ClearItems = [](TCustomCloudItems* C) { C->Clear(); };
  TCloudItemTreeHooks::FreeItem = [](TCustomCloudItem* I) { delete I; };
  // A base folder (or root) item that exists gets the session's ID.
  TCloudItemTreeHooks::GiveFolderItemID = [](TCustomCloudStorage* Main, bool Root,
                                             const UTF8String& ID) {
    if (Main->cFileIdIsFullPathWithBaseFolderNoSlash) return;
    if (TCustomCloudItem* f = Root ? Main->GetRootItem() : Main->FBaseFolderItem.load())
      f->SetFileIDUTF8(ID);
  };
  return true;
}();
} // namespace

// Keeps this unit (and its hooks) in every program that makes a drive.
bool CloudItemTreeLinked() {
  return kTreeHooksSet;
}

namespace {

void ThreadLog(const UnicodeString& Line) {
  if (CloudTreeThreadLog) CloudTreeThreadLog(Line);
}

void TreeShapeChanged();

// Starts loading the cache lines of [P, P + Bytes).
inline void PrefetchSpan(const void* P, size_t Bytes) {
  for (size_t o = 0; o < Bytes; o += 64)
    __builtin_prefetch(static_cast<const char*>(P) + o);
}

template <class T> void AddAtomic(T& Field, T Delta) {
  std::atomic_ref<T>(Field).fetch_add(Delta, std::memory_order_relaxed);
}

// ---- Packed strings: [md5 kind][len name][len ID]([len md5]) name ID md5 ----
// md5 kind: 0 none, 1 lower-case hex kept as 16 bytes, 2 upper-case hex
// kept as 16 bytes, 3 any other text kept as it is. Lengths are LEB128.

struct TTextParts {
  std::string_view Name, ID, Md5Raw;
  uint8_t Md5Kind = 0;
};

inline size_t PutVar(uint8_t* P, size_t V) {
  size_t n = 0;
  do {
    uint8_t b = uint8_t(V & 0x7F);
    V >>= 7;
    if (V) b |= 0x80;
    P[n++] = b;
  } while (V);
  return n;
}

inline size_t GetVar(const uint8_t*& P) {
  size_t v = 0;
  unsigned shift = 0;
  for (;;) {
    const uint8_t b = *P++;
    v |= size_t(b & 0x7F) << shift;
    if (!(b & 0x80)) return v;
    shift += 7;
  }
}

inline size_t VarLen(size_t V) {
  size_t n = 1;
  while (V >= 0x80) {
    V >>= 7;
    ++n;
  }
  return n;
}

TTextParts ParseText(const uint8_t* T) {
  TTextParts r;
  if (!T) return r;
  const uint8_t* p = T;
  r.Md5Kind = *p++;
  const size_t nl = GetVar(p), il = GetVar(p);
  size_t ml = r.Md5Kind == 0 ? 0 : r.Md5Kind == 3 ? GetVar(p) : 16;
  r.Name = std::string_view(reinterpret_cast<const char*>(p), nl);
  p += nl;
  r.ID = std::string_view(reinterpret_cast<const char*>(p), il);
  p += il;
  r.Md5Raw = std::string_view(reinterpret_cast<const char*>(p), ml);
  return r;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1 or 2 when Md5 is 32 hex digits of one case (digits only count as lower).
uint8_t Md5KindOf(std::string_view Md5) {
  if (Md5.empty()) return 0;
  if (Md5.size() != 32) return 3;
  bool lower = false, upper = false;
  for (char c : Md5) {
    if (HexVal(c) < 0) return 3;
    if (c >= 'a' && c <= 'f') lower = true;
    if (c >= 'A' && c <= 'F') upper = true;
  }
  if (lower && upper) return 3;
  return upper ? 2 : 1;
}

// The packed size of a text block (0: all three empty, no block).
size_t PackedTextSize(std::string_view Name, std::string_view ID, uint8_t Kind, size_t Md5Size) {
  if (Name.empty() && ID.empty() && Kind == 0) return 0;
  const size_t ml = Kind == 0 ? 0 : Kind == 3 ? Md5Size : 16;
  return 1 + VarLen(Name.size()) + VarLen(ID.size()) + (Kind == 3 ? VarLen(ml) : 0) + Name.size() +
         ID.size() + ml;
}

void PackTextInto(uint8_t* T, std::string_view Name, std::string_view ID, uint8_t Kind,
                  std::string_view Md5) {
  const size_t ml = Kind == 0 ? 0 : Kind == 3 ? Md5.size() : 16;
  uint8_t* p = T;
  *p++ = Kind;
  p += PutVar(p, Name.size());
  p += PutVar(p, ID.size());
  if (Kind == 3) p += PutVar(p, ml);
  if (!Name.empty()) std::memcpy(p, Name.data(), Name.size());
  p += Name.size();
  if (!ID.empty()) std::memcpy(p, ID.data(), ID.size());
  p += ID.size();
  if (Kind == 3) {
    std::memcpy(p, Md5.data(), ml);
  } else if (Kind != 0) {
    for (size_t i = 0; i < 16; ++i)
      p[i] = uint8_t(HexVal(Md5[2 * i]) << 4 | HexVal(Md5[2 * i + 1]));
  }
}

// The size of the text block this thread stored last: the next item it
// makes is likely alike (the items of one listing are), so its allocation
// keeps that much room for the text.
thread_local uint32_t tTextHint = 48;
// The block operator new just handed out, for the item's constructor to
// take the room behind the object.
thread_local void* tNewBlock = nullptr;
thread_local size_t tNewObject = 0, tNewRoom = 0;
// Room kept at most: a wrong hint wastes no more than this.
constexpr size_t kMaxTailHint = 160;

AnsiString Md5Text(const TTextParts& P) {
  if (P.Md5Kind == 0) return AnsiString();
  if (P.Md5Kind == 3) return AnsiString(P.Md5Raw);
  const char* digits = P.Md5Kind == 2 ? "0123456789ABCDEF" : "0123456789abcdef";
  AnsiString r(32, '0');
  for (size_t i = 0; i < 16; ++i) {
    const uint8_t b = uint8_t(P.Md5Raw[i]);
    r[2 * i] = digits[b >> 4];
    r[2 * i + 1] = digits[b & 15];
  }
  return r;
}

bool IsAscii(std::string_view S) {
  for (unsigned char c : S)
    if (c >= 0x80) return false;
  return true;
}

bool CaseInsensitiveRule(const TCustomCloudStorage* S) {
  return !GetCaseSensitiveMode() || (S && S->cIncompatibleWithCaseSensitivityMode);
}

} // namespace

// Name equality under the storage's rule, on UTF-8 bytes; ASCII names are
// settled without decoding. A name that is not valid UTF-8 equals only
// itself.
bool CloudNamesEqual(const TCustomCloudStorage* S, std::string_view A, std::string_view B) {
  if (A == B) return true;
  const bool ci = CaseInsensitiveRule(S);
  if (IsAscii(A) && IsAscii(B)) {
    if (!ci || A.size() != B.size()) return false;
    for (size_t i = 0; i < A.size(); ++i) {
      char a = A[i], b = B[i];
      if (a >= 'a' && a <= 'z') a = char(a - 32);
      if (b >= 'a' && b <= 'z') b = char(b - 32);
      if (a != b) return false;
    }
    return true;
  }
  if (!IsValidUTF8(A.data(), A.size()) || !IsValidUTF8(B.data(), B.size())) return false;
  if (!S) return false;
  return S->CompareItemName(FromNative(A.data(), A.size()), FromNative(B.data(), B.size()));
}

void ForgetLastChDirFolder(TCustomCloudStorage* Main, const TCustomCloudItem* Item) {
  TCriticalSectionLock L(Main->FLastChDirOrMkDirFolderCS);
  if (!Item || Main->FLastChDirOrMkDirFolderItem == Item)
    Main->FLastChDirOrMkDirFolderItem = nullptr;
}

bool IsSafeCloudItemName(std::string_view Name, bool EmptyIsOK) {
  if (Name.empty()) return EmptyIsOK;
  if (Name == "." || Name == "..") return false;
  for (char c : Name)
    if (c == '/' || c == '\0') return false;
  return true;
}

// ===========================================================================
// TCustomCloudItem

void* TCustomCloudItem::operator new(size_t Size) {
  const size_t want = Size + std::min<size_t>(tTextHint, kMaxTailHint);
  void* p = std::malloc(want);
  if (!p) throw std::bad_alloc();
  const size_t usable = malloc_usable_size(p);
  tNewBlock = p;
  tNewObject = Size;
  tNewRoom = std::min<size_t>((usable >= want ? usable : want) - Size, 255);
  return p;
}

void TCustomCloudItem::operator delete(void* P) {
  // (A constructor that never ran leaves no claim on the block.)
  if (tNewBlock == P) tNewBlock = nullptr;
  std::free(P);
}

TCustomCloudItem::TCustomCloudItem(TCustomCloudItems* Collection) {
  // Made by this class's operator new (not on the stack, not as a base at
  // an offset): the text may live behind the object in its block.
  if (tNewBlock == static_cast<void*>(this) && tNewObject >= sizeof(TCustomCloudItem) &&
      tNewObject <= 0xFFFF) {
    FTailOff = uint16_t(tNewObject);
    FTailCap = uint8_t(tNewRoom);
  }
  tNewBlock = nullptr;
  if (Collection) {
    TCriticalSectionLock L(Collection->LocalCS());
    Collection->FItems.push_back(this);
    FCollection = Collection;
  }
}

TCustomCloudItem::~TCustomCloudItem() {
  if (FCollection && !(FInternal & ciiDeleting)) {
    // Freed directly: leave the collection with its bookkeeping.
    TCustomCloudItems* c = FCollection;
    TCriticalSectionLock L(c->LocalCS());
    const int32_t i = c->IndexOfItem(this);
    if (i >= 0) c->RemoveAt(i, false);
  }
  if (FAdditionalIDs && FCollection == nullptr) {
    // (Items leaving through a collection had their IDs removed there.)
  }
  delete FFolder;
  FFolder = nullptr;
  delete FAdditionalIDs;
  if (!TextInTail()) std::free(FText);
}

std::string_view TCustomCloudItem::NameView() const {
  return ParseText(FText).Name;
}

std::string_view TCustomCloudItem::IDView() const {
  return ParseText(FText).ID;
}

void TCustomCloudItem::ReplaceText(std::string_view Name, std::string_view ID,
                                   std::string_view Md5) {
  const uint8_t kind = Md5KindOf(Md5);
  const bool renamed = (FFolder || (FInternal & ciiNamesAFolder)) && ParseText(FText).Name != Name;
  // Packed aside first: the parts may be views into the current block.
  const size_t n = PackedTextSize(Name, ID, kind, Md5.size());
  uint8_t onStack[256];
  std::unique_ptr<uint8_t[]> onHeap;
  uint8_t* t = onStack;
  if (n > sizeof onStack) {
    onHeap.reset(new uint8_t[n]);
    t = onHeap.get();
  }
  if (n) PackTextInto(t, Name, ID, kind, Md5);
  StoreText(t, n);
  if (renamed) TreeShapeChanged();
}

bool TCustomCloudItem::TextInTail() const {
  return FText && FTailCap && FText == reinterpret_cast<const uint8_t*>(this) + FTailOff;
}

void TCustomCloudItem::StoreText(const uint8_t* P, size_t N) {
  uint8_t* const old = FText;
  const bool oldInTail = TextInTail();
  uint8_t* const tail = reinterpret_cast<uint8_t*>(this) + FTailOff;
  if (N == 0) {
    FText = nullptr;
  } else if (N <= FTailCap) {
    std::memmove(tail, P, N);
    FText = tail;
  } else {
    auto* t = static_cast<uint8_t*>(std::malloc(N));
    if (!t) throw std::bad_alloc();
    std::memcpy(t, P, N);
    FText = t;
  }
  if (old && !oldInTail) std::free(old);
  if (N) tTextHint = uint32_t(N);
}

bool ReadPackedTextHead(const uint8_t*& P, const uint8_t* End, TPackedTextHead& Head) {
  Head = TPackedTextHead();
  if (P == End) return false;
  auto var = [&](size_t& V) {
    V = 0;
    for (unsigned shift = 0; shift < 35; shift += 7) {
      if (P == End) return false;
      const uint8_t b = *P++;
      V |= size_t(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  };
  Head.Kind = *P++;
  if (Head.Kind > 3 || !var(Head.NameLen) || !var(Head.IDLen)) return false;
  if (Head.Kind == 3 && !var(Head.Md5Len)) return false;
  if (Head.Kind == 1 || Head.Kind == 2) Head.Md5Len = 16;
  return true;
}

std::string_view TCustomCloudItem::PackedText() const {
  if (!FText) return {};
  const TTextParts p = ParseText(FText);
  const auto* end = reinterpret_cast<const uint8_t*>(p.Md5Raw.data()) + p.Md5Raw.size();
  return std::string_view(reinterpret_cast<const char*>(FText), size_t(end - FText));
}

bool TCustomCloudItem::SetPackedText(std::string_view Block) {
  const auto* p = reinterpret_cast<const uint8_t*>(Block.data());
  const uint8_t* const end = p + Block.size();
  if (Block.empty()) {
    StoreText(nullptr, 0);
    if (FFolder || (FInternal & ciiNamesAFolder)) TreeShapeChanged();
    return true;
  }
  // Bounded reads: the block's lengths must add up to exactly its size.
  TPackedTextHead h;
  if (!ReadPackedTextHead(p, end, h)) return false;
  const uint8_t kind = h.Kind;
  const size_t nl = h.NameLen, il = h.IDLen, ml = h.Md5Len;
  if (size_t(end - p) != nl + il + ml || (kind == 3 && ml == 0)) return false;
  if (nl == 0 && il == 0 && kind == 0) {
    StoreText(nullptr, 0);
    if (FFolder || (FInternal & ciiNamesAFolder)) TreeShapeChanged();
    return true;
  }
  StoreText(reinterpret_cast<const uint8_t*>(Block.data()), Block.size());
  if (FFolder || (FInternal & ciiNamesAFolder)) TreeShapeChanged();
  return true;
}

void TCustomCloudItem::Assign(TCustomCloudItem& Source) {
  if (&Source == this) return;
  if (Source.FFolder != FFolder) {
    TCustomCloudItems* f = Source.ExtractFolder();
    SetFolder(f);
  }
  if (Source.FAdditionalIDs) {
    if (!FAdditionalIDs) FAdditionalIDs = new TStringList();
    FAdditionalIDs->SetCommaText(Source.FAdditionalIDs->CommaText());
  } else {
    delete FAdditionalIDs;
    FAdditionalIDs = nullptr;
  }
  const TTextParts src = ParseText(Source.FText);
  SetFileIDUTF8(src.ID);
  FSize = Source.FSize;
  FModifiedDate = Source.FModifiedDate;
  FCreationDate = Source.FCreationDate;
  FFlags = Source.FFlags;
  Setmd5Checksum(Md5Text(src));
  SetFileNameUTF8(ParseText(Source.FText).Name);
}

UnicodeString TCustomCloudItem::GetFileName() const {
  const std::string_view n = NameView();
  return FromNative(n.data(), n.size());
}

UTF8String TCustomCloudItem::FileNameUTF8() const {
  return UTF8String(NameView());
}

void TCustomCloudItem::SetFileName(const UnicodeString& Value) {
  SetFileNameUTF8(Native(Value));
}

void TCustomCloudItem::SetFileNameUTF8(std::string_view Value) {
  TCriticalSectionLock L(FCollection ? FCollection->LocalCS() : nullptr);
  const TTextParts cur = ParseText(FText);
  if (cur.Name == Value) return;
  const UTF8String keep(Value);
  TCloudLocalIndex* idx = FCollection ? FCollection->NameIndexOrNull() : nullptr;
  bool readd = false;
  if (idx && idx->Count() > 0) {
    TCriticalSectionLock IL(idx->CS());
    if (!cur.Name.empty()) {
      if (!idx->Remove(this)) {
        FCollection->ClearLocalNameIndex();
        idx = nullptr;
      } else {
        readd = !keep.empty();
      }
    } else {
      readd = true;
    }
  }
  ReplaceText(keep, cur.ID, Md5Text(cur));
  if (readd && idx && FCollection->FLocalNameIndex) {
    TCriticalSectionLock IL(idx->CS());
    idx->Add(this, true, nullptr);
    FCollection->UpdateNameSlotsHint();
  }
}

UTF8String TCustomCloudItem::GetFileIDUTF8() const {
  TCustomCloudStorage* s = Owner();
  if (s && s->cFileIdIsFullPathWithBaseFolderNoSlash) {
    if (NameView().empty()) return UTF8String();
    return UTF8Encode(FullPathWithBaseFolderNoSlash());
  }
  return UTF8String(IDView());
}

void TCustomCloudItem::SetFileIDUTF8(std::string_view Value) {
  TCustomCloudStorage* s = Owner();
  if (QuorvantaDebugMode.load()) {
    if (s && s->cFileIdIsFullPathWithBaseFolderNoSlash && !Value.empty())
      throw Exception("We do not use FileID");
    if (Value == "null") throw Exception("We do not use null");
  }
  TCriticalSectionLock L(FCollection ? FCollection->LocalCS() : nullptr);
  const TTextParts cur = ParseText(FText);
  if (cur.ID == Value) return;
  const UTF8String keep(Value);
  // The drive's index reads an item's key from the item: an entry under the
  // old ID goes (the caller enters the new one).
  if ((FInternal & ciiInIDIndex) && s)
    if (TCloudIDIndex* g = CloudIDIndex(s)) g->RemoveItemEntry(this);
  TCloudLocalIndex* idx = FCollection ? FCollection->FLocalIDIndex.get() : nullptr;
  bool readd = false;
  if (idx && idx->Count() > 0) {
    TCriticalSectionLock IL(idx->CS());
    if (!cur.ID.empty()) {
      if (!idx->Remove(this)) {
        FCollection->ClearLocalIDIndex();
        idx = nullptr;
      } else {
        readd = !keep.empty();
      }
    } else {
      readd = true;
    }
  }
  ReplaceText(cur.Name, keep, Md5Text(cur));
  if (readd && idx && FCollection->FLocalIDIndex) {
    TCriticalSectionLock IL(idx->CS());
    idx->Add(this, true, nullptr);
  }
}

UnicodeString TCustomCloudItem::GetFileID() const {
  return UTF8Decode(GetFileIDUTF8());
}

void TCustomCloudItem::SetFileID(const UnicodeString& Value) {
  SetFileIDUTF8(UTF8Encode(Value));
}

AnsiString TCustomCloudItem::md5Checksum() const {
  return Md5Text(ParseText(FText));
}

void TCustomCloudItem::Setmd5Checksum(std::string_view Value) {
  const TTextParts cur = ParseText(FText);
  ReplaceText(cur.Name, cur.ID, Value);
}

TCloudItemType TCustomCloudItem::GetItemType() const {
  if (FFlags & cifTypeFile) return ciFile;
  if (FFlags & cifTypeFolder) return ciFolder;
  return ciUnknown;
}

void TCustomCloudItem::SetItemType(TCloudItemType Value) {
  FFlags &= ~(cifTypeFile | cifTypeFolder);
  if (Value == ciFile)
    FFlags |= cifTypeFile;
  else if (Value == ciFolder)
    FFlags |= cifTypeFolder;
}

void TCustomCloudItem::SetIsNativeDocument(bool Value) {
  FFlags = Value ? (FFlags | cifNativeDocument) : (FFlags & ~cifNativeDocument);
}

void TCustomCloudItem::SetFolder(TCustomCloudItems* Value) {
  if (Value == FFolder) return;
  delete FFolder;
  FFolder = Value;
  if (FFolder) FFolder->FCloudFolder = this;
  FInternal |= ciiNamesAFolder;
  TreeShapeChanged();
}

TCustomCloudItems* TCustomCloudItem::ExtractFolder() {
  TCustomCloudItems* f = FFolder;
  FFolder = nullptr;
  if (f && f->FCloudFolder == this) f->FCloudFolder = nullptr;
  if (f) TreeShapeChanged();
  return f;
}

void TCustomCloudItem::MakeAdditionalIDs() {
  if (!FAdditionalIDs) FAdditionalIDs = new TStringList();
}

TCustomCloudStorage* TCustomCloudItem::Owner() const {
  if (FCollection) return FCollection->FCloudStorage;
  if (FFolder) return FFolder->FCloudStorage;
  return nullptr;
}

TCustomCloudItem* TCustomCloudItem::ParentFolder() const {
  return FCollection ? FCollection->FCloudFolder : nullptr;
}

void TCustomCloudItem::EnterParentCS() const {
  if (FCollection) FCollection->LocalCS()->Acquire();
}

void TCustomCloudItem::LeaveParentCS() const {
  if (FCollection) FCollection->LocalCS()->Release();
}

void TCustomCloudItem::AllocateFolder(TCustomCloudStorage* ACloudStorage) {
  TCriticalSectionLock L(FCollection ? FCollection->LocalCS() : nullptr);
  if (FFolder) {
    if (QuorvantaDebugMode.load()) throw Exception("AllocateFolder called but already allocated");
    return;
  }
  TCustomCloudItems* c = ACloudStorage->CreateCloudItems();
  c->FCloudFolder = this;
  FInternal |= ciiNamesAFolder;
  FFolder = c;
}

namespace {

// Raised by every change of a folder's name or of the links between items
// and collections: the cached folder paths of all trees stand while it does.
std::atomic<uint64_t> gTreeShape{1};

void TreeShapeChanged() {
  gTreeShape.fetch_add(1, std::memory_order_acq_rel);
}

// The path of Start's chain up to RelativeTo (or the top) as bytes; Of names
// the item asked for in errors. Start's own name may be empty only where
// StartMayBeEmpty (it is the item itself, not a folder above it).
struct TWalkedPath {
  std::string Bytes;
  bool Relative = false;
  bool Ascii = true;
};

void WalkPath(const TCustomCloudItem* Start, const TCustomCloudItem* RelativeTo,
              const TCustomCloudItem* Of, bool StartMayBeEmpty, TWalkedPath& Out) {
  // Walks up iteratively: a deep tree does not recurse. The usual depth fits
  // on the stack.
  constexpr size_t kOnStack = 32;
  const TCustomCloudItem* near[kOnStack];
  std::vector<const TCustomCloudItem*> far;
  size_t depth = 0;
  const TCustomCloudItem* it = Start;
  bool rel = false;
  for (;;) {
    if (it == RelativeTo) {
      rel = true;
      break;
    }
    const TCustomCloudItem* parent = it->ParentFolder();
    if (!parent) break;
    if (parent == it)
      throw Exception(U("GetPathWithinTree: ParentFolder=self for ") + it->GetFileName());
    if (depth < kOnStack) {
      near[depth] = it;
    } else {
      if (far.empty()) far.assign(near, near + kOnStack);
      far.push_back(it);
    }
    ++depth;
    it = parent;
    if (depth > 100000) {
      const UnicodeString msg = U("Internal Structure Error: ParentFolder for item with ID ") +
                                Of->GetFileID() + U(" (") + Of->GetFileName() + U(") is invalid");
      ThreadLog(msg);
      throw EQVFTPError(msg);
    }
  }
  const TCustomCloudItem* const* chain = far.empty() ? near : far.data();
  // A name a service hands out may be anything; a path built from it must
  // not climb out of or step beside the folders it names.
  size_t bytes = 2;
  bool ascii = true;
  for (size_t i = 0; i < depth; ++i) {
    const std::string_view n = chain[i]->NameView();
    if (!IsSafeCloudItemName(n, i == 0 && StartMayBeEmpty))
      throw EQVFTPError(U("Unsafe name in the cloud tree: \"") + chain[i]->GetFileName() +
                        U("\" (ID ") + UTF8Decode(UTF8String(chain[i]->IDView())) + U(")"));
    bytes += n.size() + 1;
    ascii = ascii && IsAscii(n);
  }
  const std::string_view top = rel ? std::string_view() : it->NameView();
  bytes += top.size();
  ascii = ascii && IsAscii(top);
  std::string& r = Out.Bytes;
  r.clear();
  r.reserve(bytes);
  if (!rel) {
    r.push_back('/');
    r += top;
  }
  for (size_t i = depth; i-- > 0;) {
    const std::string_view part = chain[i]->NameView();
    if (part.empty()) continue;
    if (!r.empty() && r.back() != '/') r.push_back('/');
    r += part;
  }
  Out.Relative = rel;
  Out.Ascii = ascii;
}

// Folder + "/" + Name as the walk joins them (an empty name adds nothing),
// widened in place when all of it is ASCII, else decoded once: names are
// bytes.
UnicodeString JoinPath(std::string_view Folder, std::string_view Name, bool Ascii) {
  const bool slash = !Name.empty() && !Folder.empty() && Folder.back() != '/';
  if (Ascii) {
    UnicodeString r;
    r.reserve(Folder.size() + Name.size() + 1);
    for (unsigned char c : Folder)
      r.push_back(char16_t(c));
    if (slash) r.push_back(u'/');
    for (unsigned char c : Name)
      r.push_back(char16_t(c));
    return r;
  }
  std::string r;
  r.reserve(Folder.size() + Name.size() + 1);
  r += Folder;
  if (slash) r.push_back('/');
  r += Name;
  return FromNative(r.data(), r.size());
}

// Leaf locks of the folder path caches (never held while taking another).
std::mutex& PathCacheLock(const void* C) {
  static std::mutex locks[64];
  return locks[(reinterpret_cast<uintptr_t>(C) >> 6) % 64];
}

} // namespace

// A kept path of the folder with its bytes in the same block (one memory
// access where the tree is large).
struct TCustomCloudItems::TPathEntry {
  uint64_t Shape;
  const TCustomCloudItem* RelativeTo;
  uint32_t Size;
  bool Relative;
  bool Ascii;
  char Bytes[1];

  static TPathEntry* Make(uint64_t Shape, const TCustomCloudItem* RelativeTo,
                          const TWalkedPath& W) {
    auto* e = static_cast<TPathEntry*>(
        std::malloc(std::max(sizeof(TPathEntry), offsetof(TPathEntry, Bytes) + W.Bytes.size())));
    if (!e) throw std::bad_alloc();
    e->Shape = Shape;
    e->RelativeTo = RelativeTo;
    e->Size = uint32_t(W.Bytes.size());
    e->Relative = W.Relative;
    e->Ascii = W.Ascii;
    std::memcpy(e->Bytes, W.Bytes.data(), W.Bytes.size());
    return e;
  }
  std::string_view Path() const { return std::string_view(Bytes, Size); }
};

bool TCustomCloudItems::FolderPath(const TCustomCloudItem* Of, const TCustomCloudItem* RelativeTo,
                                   std::string_view Name, UnicodeString& Path, bool& IsRelative) {
  const TCustomCloudItem* folder = FCloudFolder;
  if (!folder) return false;
  const size_t slot = RelativeTo ? 1 : 0;
  // Read before the walk: a change meanwhile leaves the entry stale.
  const uint64_t shape = gTreeShape.load(std::memory_order_acquire);
  const bool ascii = IsAscii(Name);
  {
    std::lock_guard<std::mutex> l(PathCacheLock(this));
    if (const TPathEntry* e = FPathCache[slot])
      if (e->Shape == shape && e->RelativeTo == RelativeTo) {
        Path = JoinPath(e->Path(), Name, ascii && e->Ascii);
        IsRelative = e->Relative;
        return true;
      }
  }
  TWalkedPath w;
  WalkPath(folder, RelativeTo, Of, false, w);
  Path = JoinPath(w.Bytes, Name, ascii && w.Ascii);
  IsRelative = w.Relative;
  TPathEntry* e = TPathEntry::Make(shape, RelativeTo, w);
  std::lock_guard<std::mutex> l(PathCacheLock(this));
  std::swap(e, FPathCache[slot]);
  std::free(e);
  return true;
}

UnicodeString TCustomCloudItem::PathWithinTree(const TCustomCloudItem* RelativeTo,
                                               bool& IsRelativeToThis) const {
  IsRelativeToThis = false;
  if (this != RelativeTo && FCollection) {
    const TCustomCloudItem* parent = FCollection->FCloudFolder;
    if (parent == this)
      throw Exception(U("GetPathWithinTree: ParentFolder=self for ") + GetFileName());
    // The folder's path, kept in its collection, plus this item's name.
    UnicodeString r;
    if (parent) {
      if (!IsSafeCloudItemName(NameView(), true))
        throw EQVFTPError(U("Unsafe name in the cloud tree: \"") + GetFileName() + U("\" (ID ") +
                          UTF8Decode(UTF8String(IDView())) + U(")"));
      if (FCollection->FolderPath(this, RelativeTo, NameView(), r, IsRelativeToThis)) return r;
    }
  }
  TWalkedPath w;
  WalkPath(this, RelativeTo, this, true, w);
  IsRelativeToThis = w.Relative;
  return JoinPath(w.Bytes, std::string_view(), w.Ascii);
}

UnicodeString TCustomCloudItem::FullPathWithBaseFolder() const {
  bool rel = false;
  return PathWithinTree(nullptr, rel);
}

UnicodeString TCustomCloudItem::FullPathWithBaseFolderNoSlash() const {
  UnicodeString p = FullPathWithBaseFolder();
  if (!p.empty() && p[0] == u'/') p.erase(0, 1);
  return p;
}

UnicodeString TCustomCloudItem::FullPathRelativeToBaseFolder() const {
  TCustomCloudStorage* s = Owner();
  TCustomCloudItem* base = s ? GetBaseFolderItem(s) : nullptr;
  bool rel = false;
  const UnicodeString p = PathWithinTree(base, rel);
  if (rel || !s || !s->SessionData()) return p;
  UnicodeString b = s->SessionData()->BaseFolder;
  if (b.empty() || b[0] != u'/') b = U("/") + b;
  return MakeRelativePath(p, b, u'/');
}

UnicodeString TCustomCloudItem::FullPathRelativeToBaseFolderNoSlash() const {
  UnicodeString p = FullPathRelativeToBaseFolder();
  if (!p.empty() && p[0] == u'/') p.erase(0, 1);
  return p;
}

int64_t TCustomCloudItem::CalcMemUsed(bool WithIndices) const {
  int64_t n = int64_t(sizeof(*this));
  if (FText && !TextInTail()) n += int64_t(malloc_usable_size(FText));
  n += FTailCap;
  if (FAdditionalIDs) n += 64 + int64_t(FAdditionalIDs->Count()) * 40;
  if (FFolder) n += FFolder->CalcMemUsed(WithIndices);
  return n;
}

void FreeCloudItemLocked(TCustomCloudItem*& Item) {
  if (!Item) return;
  TCustomCloudItems* c = Item->Collection();
  TCriticalSectionLock L(c ? c->LocalCS() : nullptr);
  delete Item;
  Item = nullptr;
}

// ===========================================================================
// TCustomCloudItems

TCustomCloudItems::TCustomCloudItems(TCustomCloudStorage* AOwner, TCustomCloudItem* AFolder)
    : FCloudStorage(AOwner), FCloudFolder(AFolder), FLocalCS(AFolder ? "F" : "L") {
  if (AFolder) AFolder->FInternal |= ciiNamesAFolder;
}

TCustomCloudItems::~TCustomCloudItems() {
  // The whole tree goes: its items need not leave the drive's index one by one.
  FGlobalIDIndex.reset();
  for (TPathEntry*& e : FPathCache) {
    std::free(e);
    e = nullptr;
  }
  if (FLocalNameIndex) ClearLocalNameIndex();
  if (FLocalIDIndex) ClearLocalIDIndex();
  FLocalNameIndex.reset();
  FLocalIDIndex.reset();
  if (!IgnoreNotifications && CloudTreeThreadLog) {
    if (FCloudFolder)
      ThreadLog(U("Deleting TCustomCloudItems for folder ") + FCloudFolder->GetFileName() +
                U(" with ID ") + UTF8Decode(UTF8String(FCloudFolder->IDView())));
    else
      ThreadLog(U("Deleting TCustomCloudItems for unknown folder"));
  }
  if (FOfflineDescriptor && !FKeepOfflineDescriptor) {
    TOfflineDescriptor* d = FOfflineDescriptor;
    FOfflineDescriptor = nullptr;
    d->FRootItems = nullptr;
    d->Free();
  } else if (FOfflineDescriptor) {
    FOfflineDescriptor->FRootItems = nullptr;
  }
  for (int32_t i = int32_t(FItems.size()) - 1; i >= 0; --i)
    RemoveAt(i, true);
}

void TCustomCloudItems::SetCloudFolder(TCustomCloudItem* V) {
  FCloudFolder = V;
  if (V) V->FInternal |= ciiNamesAFolder;
  TreeShapeChanged();
}

TCustomCloudItem* TCustomCloudItems::GetItemClass() {
  return new TCustomCloudItem(nullptr);
}

void TCustomCloudItems::EnsureOnline() {
  if (FisOffline.load(std::memory_order_acquire)) PutSubtreeOnline();
}

void TCustomCloudItems::UpdateUsageTick() {
  FLastUsageTick.store(TickCount64Offset(), std::memory_order_relaxed);
}

TCustomCloudItem* TCustomCloudItems::AddAt(int32_t Index, bool Count) {
  EnsureOnline();
  UpdateUsageTick();
  TCustomCloudItem* it = GetItemClass();
  {
    TCriticalSectionLock L(LocalCS());
    if (Index < 0 || size_t(Index) >= FItems.size())
      FItems.push_back(it);
    else
      FItems.insert(FItems.begin() + Index, it);
    it->FCollection = this;
  }
  if (it->FFolder || (it->FInternal & ciiNamesAFolder)) TreeShapeChanged();
  if (Count && FCloudStorage && !Staged)
    AddAtomic(FCloudStorage->GetMainDrive()->FTotalItemCountWithinBaseFolder, int32_t(1));
  return it;
}

TCustomCloudItem* TCustomCloudItems::Add() {
  return AddAt(-1, true);
}

// Insert counts the item as Add does: its removal counts it off again.
TCustomCloudItem* TCustomCloudItems::Insert(int32_t Index) {
  return AddAt(Index, true);
}

void TCustomCloudItems::RemoveAt(int32_t Index, bool FreeIt) {
  TCustomCloudItem* it = FItems[size_t(Index)];
  if (!(it->FInternal & ciiDeleting)) HandleDeleting(it);
  it->FInternal |= ciiDeleting;
  FItems.erase(FItems.begin() + Index);
  it->FCollection = nullptr;
  if (it->FFolder || (it->FInternal & ciiNamesAFolder)) TreeShapeChanged();
  if (FPrevFoundIndex >= Index) FPrevFoundItem = nullptr, FPrevFoundIndex = -1;
  if (FOtherPrevFoundIndex >= Index) FOtherPrevFoundItem = nullptr, FOtherPrevFoundIndex = -1;
  if (FreeIt)
    delete it;
  else
    it->FInternal &= ~ciiDeleting;
}

void TCustomCloudItems::Delete(int32_t Index) {
  EnsureOnline();
  TCriticalSectionLock L(LocalCS());
  if (Index < 0 || size_t(Index) >= FItems.size())
    throw EListError(U("List index out of bounds (") + IntToStr(Index) + U(")"));
  RemoveAt(Index, true);
}

void TCustomCloudItems::Extract(TCustomCloudItem* Item) {
  TCriticalSectionLock L(LocalCS());
  const int32_t i = IndexOfItem(Item);
  if (i >= 0) RemoveAt(i, false);
}

void TCustomCloudItems::AdoptItem(TCustomCloudItem* Item) {
  TCriticalSectionLock L(LocalCS());
  FItems.push_back(Item);
  Item->FCollection = this;
  Item->FInternal &= ~ciiDeleting;
  if (Item->FFolder || (Item->FInternal & ciiNamesAFolder)) TreeShapeChanged();
}

void TCustomCloudItems::Clear() {
  ClearExcept(nullptr);
}

void TCustomCloudItems::SettleStaged(const std::function<void(TCustomCloudItem*)>& Each) {
  std::vector<TCustomCloudItem*> Handed, Kept;
  {
    TCriticalSectionLock L(LocalCS());
    Handed.swap(FItems);
    FPrevFoundItem = FOtherPrevFoundItem = nullptr;
    FPrevFoundIndex = FOtherPrevFoundIndex = -1;
  }
  size_t I = 0;
  // Whatever Each does, an item not taken stays here; a taken one is never
  // read again (Each may have freed it).
  struct TBack {
    TCustomCloudItems* Self;
    std::vector<TCustomCloudItem*>& Handed;
    std::vector<TCustomCloudItem*>& Kept;
    size_t& I;
    ~TBack() {
      TCriticalSectionLock L(Self->LocalCS());
      if (I < Handed.size() && Self->FStagedTaken) ++I;
      Kept.insert(Kept.end(), Handed.begin() + std::ptrdiff_t(I), Handed.end());
      Self->FItems.swap(Kept);
      Self->FStagedTaken = false;
    }
  } Back{this, Handed, Kept, I};
  for (; I < Handed.size(); ++I) {
    FStagedTaken = false;
    Each(Handed[I]);
    if (!FStagedTaken) Kept.push_back(Handed[I]);
  }
}

void TCustomCloudItems::TakeStaged(TCustomCloudItem* Item) {
  if (!Item->FCollection || !Item->FCollection->Staged)
    throw Exception("TakeStaged: the item is not staged");
  Item->FCollection->FStagedTaken = true;
  {
    TCriticalSectionLock L(LocalCS());
    FItems.push_back(Item);
    Item->FCollection = this;
  }
  if (Item->FFolder || (Item->FInternal & ciiNamesAFolder)) TreeShapeChanged();
  if (FCloudStorage) {
    TCustomCloudStorage* Main = FCloudStorage->GetMainDrive();
    AddAtomic(Main->FTotalItemCountWithinBaseFolder, int32_t(1));
    AddToIndex(Main, Item);
  }
}

void TCustomCloudItems::ClearExcept(const std::function<bool(const TCustomCloudItem*)>& Keep) {
  TCriticalSectionLock L(LocalCS());
  if (FCloudStorage && FCloudStorage->GetRootItems() == this) {
    FGlobalIDIndex.reset();
    FCloudStorage->GetMainDrive()->FBaseFolderItem = nullptr;
  }
  // Last to first: the list does not shift under the bookkeeping.
  for (int32_t I = int32_t(FItems.size()) - 1; I >= 0; --I)
    if (!Keep || !Keep(FItems[size_t(I)])) RemoveAt(I, true);
  if (FOfflineDescriptor) {
    TOfflineDescriptor* d = FOfflineDescriptor;
    FOfflineDescriptor = nullptr;
    d->FRootItems = nullptr;
    d->Free();
  }
  FisOffline.store(false, std::memory_order_release);
  FFlags = 0;
  FFolderListingErrorMsg.clear();
  ClearVolatileFields();
}

int32_t TCustomCloudItems::GetCount() {
  TCriticalSectionLock L(LocalCS());
  if (FItems.empty() && FisOffline.load(std::memory_order_acquire)) PutSubtreeOnline();
  return int32_t(FItems.size());
}

TCustomCloudItem* TCustomCloudItems::GetItems(int32_t Index) {
  EnsureOnline();
  UpdateUsageTick();
  TCriticalSectionLock L(LocalCS());
  if (Index < 0 || size_t(Index) >= FItems.size())
    throw EListError(U("List index out of bounds (") + IntToStr(Index) + U(")"));
  return FItems[size_t(Index)];
}

void TCustomCloudItems::SetItems(int32_t Index, TCustomCloudItem* Item) {
  EnsureOnline();
  TCriticalSectionLock L(LocalCS());
  if (Index < 0 || size_t(Index) >= FItems.size())
    throw EListError(U("List index out of bounds (") + IntToStr(Index) + U(")"));
  TCustomCloudItem* old = FItems[size_t(Index)];
  if (old == Item) return;
  HandleDeleting(old);
  old->FInternal |= ciiDeleting;
  old->FCollection = nullptr;
  if (Item->FCollection && Item->FCollection != this) Item->FCollection->Extract(Item);
  FItems[size_t(Index)] = Item;
  Item->FCollection = this;
  if (old->FFolder || Item->FFolder || ((old->FInternal | Item->FInternal) & ciiNamesAFolder))
    TreeShapeChanged();
  delete old;
  ClearLocalNameIndex();
  ClearLocalIDIndex();
}

int32_t TCustomCloudItems::IndexOf(const UnicodeString& AnFN) {
  EnsureOnline();
  const AnsiString key = Native(AnFN);
  TCriticalSectionLock L(LocalCS());
  for (size_t i = 0; i < FItems.size(); ++i)
    if (CloudNamesEqual(FCloudStorage, FItems[i]->NameView(), key)) return int32_t(i);
  return -1;
}

int32_t TCustomCloudItems::IndexOfItem(const TCustomCloudItem* Item) const {
  // The hit hints first: removals of a just-found item are common.
  if (FPrevFoundIndex >= 0 && size_t(FPrevFoundIndex) < FItems.size() &&
      FItems[size_t(FPrevFoundIndex)] == Item)
    return FPrevFoundIndex;
  for (size_t i = FItems.size(); i-- > 0;)
    if (FItems[i] == Item) return int32_t(i);
  return -1;
}

void TCustomCloudItems::ClearVolatileFields() {
  FLastIDFoundUTF8.clear();
  FLastItemFoundByID = nullptr;
  FLastItemParentByID = nullptr;
  FLastIDIndexFound = -1;
  FLastCompletePathFound.clear();
  FPrevFoundItem = FOtherPrevFoundItem = nullptr;
  FPrevFoundIndex = FOtherPrevFoundIndex = -1;
  ClearLocalNameIndex();
  ClearLocalIDIndex();
  FLocalNameIndex.reset();
  UpdateNameSlotsHint();
  FLocalIDIndex.reset();
  FLocalIDIndexUsedTicks = FLocalNameIndexUsedTicks = 0;
}

void TCustomCloudItems::HandleDeleting(TCustomCloudItem* Item) {
  if (IgnoreNotifications || Staged || (Item->FInternal & ciiDeleting)) return;
  TCriticalSectionLock L(LocalCS());
  Item->FInternal |= ciiDeleting;
  TCustomCloudStorage* main = FCloudStorage ? FCloudStorage->GetMainDrive() : nullptr;
  if (main) ForgetLastChDirFolder(main, Item);
  if (FLocalNameIndex && FLocalNameIndex->Count() > 0) {
    TCriticalSectionLock IL(FLocalNameIndex->CS());
    if (Item->NameView().empty() || !FLocalNameIndex->Remove(Item)) ClearLocalNameIndex();
  }
  if (FLocalIDIndex && FLocalIDIndex->Count() > 0) {
    TCriticalSectionLock IL(FLocalIDIndex->CS());
    if (Item->IDView().empty() || !FLocalIDIndex->Remove(Item)) ClearLocalIDIndex();
  }
  if (CloudTreeThreadLog)
    ThreadLog(U("Notified of deletion of item with ID ") + UTF8Decode(UTF8String(Item->IDView())));
  if (TCustomCloudItems* f = Item->FFolder) {
    TCriticalSectionLock FL(f->LocalCS());
    while (!f->FItems.empty())
      f->RemoveAt(int32_t(f->FItems.size()) - 1, true);
  }
  if (main) {
    AddAtomic(main->FTotalItemCountWithinBaseFolder, int32_t(-1));
    if (main->FolderList && !Item->IDView().empty())
      main->RemoveFromFolderList(UTF8Decode(UTF8String(Item->IDView())));
    if (TCloudIDIndex* g = CloudIDIndex(main)) {
      TCriticalSectionLock GL(g->CS());
      if (Item->FInternal & ciiInIDIndex)
        g->RemoveItemEntry(Item);
      else if (!Item->IDView().empty()) {
        uint32_t cand = 0;
        if (g->Find(Item->IDView(), cand) == Item) g->RemoveItemKey(Item->IDView());
      }
      if (Item->FAdditionalIDs)
        for (int32_t i = 0; i < Item->FAdditionalIDs->Count(); ++i) {
          const AnsiString id = UTF8Encode(Item->FAdditionalIDs->Get(i));
          uint32_t cand = 0;
          if (g->Find(id, cand) == Item) g->RemoveItemKey(id);
        }
    }
  }
  if (FLastItemFoundByID == Item) FLastItemFoundByID = nullptr, FLastIDFoundUTF8.clear();
  if (FPrevFoundItem == Item) FPrevFoundItem = nullptr, FPrevFoundIndex = -1;
  if (FOtherPrevFoundItem == Item) FOtherPrevFoundItem = nullptr, FOtherPrevFoundIndex = -1;
}

// ---- Local indexes ----

int32_t TCustomCloudItems::Tolerance() const {
  return (FCloudStorage && FCloudStorage->GetMainDrive()->InGetChanges) ? 0 : 4;
}

void TCustomCloudItems::CreateIDIndex() {
  TCriticalSectionLock L(LocalCS());
  if (!FLocalIDIndex) FLocalIDIndex = std::make_unique<TCloudLocalIndex>(TCloudLocalIndex::ikID);
  TCriticalSectionLock IL(FLocalIDIndex->CS());
  if (FLocalIDIndex->Count() > 0 &&
      std::abs(FLocalIDIndex->Count() - int32_t(FItems.size())) > Tolerance())
    ClearLocalIDIndex();
  if (FLocalIDIndex->Count() > 0) return;
  if (FCloudStorage) AddAtomic(FCloudStorage->GetMainDrive()->FLocalIDIndexCount, int32_t(1));
  FLocalIDIndex->Reserve(int32_t(FItems.size()));
  for (TCustomCloudItem* it : FItems)
    if (!it->IDView().empty())
      FLocalIDIndex->Add(it, false, [](const TCustomCloudItem* a, const TCustomCloudItem* b) {
        return a->IDView() == b->IDView();
      });
}

void TCustomCloudItems::CreateNameIndex() {
  TCriticalSectionLock L(LocalCS());
  const auto kind = CaseInsensitiveRule(FCloudStorage) ? TCloudLocalIndex::ikNameCaseInsensitive
                                                       : TCloudLocalIndex::ikNameCaseSensitive;
  if (FLocalNameIndex && FLocalNameIndex->Kind() != kind) {
    ClearLocalNameIndex();
    FLocalNameIndex.reset();
    UpdateNameSlotsHint();
  }
  if (!FLocalNameIndex) FLocalNameIndex.emplace(kind);
  TCriticalSectionLock IL(FLocalNameIndex->CS());
  if (FLocalNameIndex->Count() > 0 &&
      std::abs(FLocalNameIndex->Count() - int32_t(FItems.size())) > Tolerance())
    ClearLocalNameIndex();
  if (FLocalNameIndex->Count() > 0) return;
  if (FCloudStorage) AddAtomic(FCloudStorage->GetMainDrive()->FLocalNameIndexCount, int32_t(1));
  FLocalNameIndex->Reserve(int32_t(FItems.size()));
  // Every name is entered: a lookup settles among names that match under
  // the storage's rule, so a case or form variant is never hidden.
  for (TCustomCloudItem* it : FItems)
    if (!it->NameView().empty()) FLocalNameIndex->Add(it, true, nullptr);
  UpdateNameSlotsHint();
}

TCustomCloudItem* TCustomCloudItems::FindIDViaIndex(const UTF8String& AnID, bool CanRebuildIndex) {
  EnsureOnline();
  UpdateUsageTick();
  TCriticalSectionLock L(LocalCS());
  if (!FLocalIDIndex || FLocalIDIndex->Count() != int32_t(FItems.size())) CreateIDIndex();
  TCustomCloudItem* r = nullptr;
  {
    TCriticalSectionLock IL(FLocalIDIndex->CS());
    r = FLocalIDIndex->Find(AnID, [&](const TCustomCloudItem* it) { return it->IDView() == AnID; });
  }
  FLocalIDIndexUsedTicks = TickCount64Offset();
  if (!r && CanRebuildIndex && FLocalIDIndex->Count() != int32_t(FItems.size())) {
    // A lagging index may miss a new child: look once more in a fresh one.
    ClearLocalIDIndex();
    return FindIDViaIndex(AnID, false);
  }
  return r;
}

TCustomCloudItem* TCustomCloudItems::FindNameViaIndex(const UnicodeString& AName,
                                                      bool CanRebuildIndex) {
  // In a large tree the collection is far from the cache: all its lines
  // are asked for at once, then its slot while the locks are taken.
  PrefetchForLookup();
  const auto kind = CaseInsensitiveRule(FCloudStorage) ? TCloudLocalIndex::ikNameCaseInsensitive
                                                       : TCloudLocalIndex::ikNameCaseSensitive;
  // A short ASCII name is its own UTF-8 form: no heap copy per component.
  char buf[128];
  std::string heapKey;
  std::string_view key;
  if (AName.size() <= sizeof buf &&
      std::all_of(AName.begin(), AName.end(), [](char16_t c) { return c < 0x80; })) {
    for (size_t i = 0; i < AName.size(); ++i)
      buf[i] = char(AName[i]);
    key = std::string_view(buf, AName.size());
  } else {
    heapKey = Native(AName);
    key = heapKey;
  }
  const uint64_t h = CloudNameHash(key, kind == TCloudLocalIndex::ikNameCaseInsensitive);
  TCloudLocalIndex::PrefetchHome(FNameSlotsHint.load(std::memory_order_relaxed),
                                 FNameCapHint.load(std::memory_order_relaxed), h);
  EnsureOnline();
  // One clock read stamps both the collection and its index.
  const int64_t now = TickCount64Offset();
  FLastUsageTick.store(now, std::memory_order_relaxed);
  TCriticalSectionLock L(LocalCS());
  if (!FLocalNameIndex || FLocalNameIndex->Kind() != kind ||
      FLocalNameIndex->Count() != int32_t(FItems.size()))
    CreateNameIndex();
  TCustomCloudItem* r = nullptr;
  {
    TCriticalSectionLock IL(FLocalNameIndex->CS());
    // The exact spelling first: where the folder holds case or normal-form
    // variants of a name, each is its own item, never one of the others.
    // (The hash taken above, unless the case rule changed meanwhile.)
    const uint64_t hk = FLocalNameIndex->Kind() == kind ? h : FLocalNameIndex->KeyHash(key);
    r = FLocalNameIndex->FindHashed(
        hk, [&](const TCustomCloudItem* it) { return it->NameView() == key; });
    if (!r)
      r = FLocalNameIndex->FindHashed(hk, [&](const TCustomCloudItem* it) {
        return CloudNamesEqual(FCloudStorage, it->NameView(), key);
      });
  }
  // A path's next component is looked up in the found folder.
  if (r && r->FFolder) r->FFolder->PrefetchForLookup();
  FLocalNameIndexUsedTicks = now;
  if (!r && CanRebuildIndex && FLocalNameIndex->Count() != int32_t(FItems.size())) {
    ClearLocalNameIndex();
    return FindNameViaIndex(AName, false);
  }
  return r;
}

void TCustomCloudItems::ClearLocalIDIndex() {
  if (FLocalIDIndex && FLocalIDIndex->Count() > 0) {
    if (FCloudStorage) AddAtomic(FCloudStorage->GetMainDrive()->FLocalIDIndexCount, int32_t(-1));
    FLocalIDIndex->Clear();
  }
}

void TCustomCloudItems::ClearLocalNameIndex() {
  if (FLocalNameIndex && FLocalNameIndex->Count() > 0) {
    if (FCloudStorage) AddAtomic(FCloudStorage->GetMainDrive()->FLocalNameIndexCount, int32_t(-1));
    FLocalNameIndex->Clear();
  }
  UpdateNameSlotsHint();
}

void TCustomCloudItems::UpdateNameSlotsHint() {
  const bool has = FLocalNameIndex.has_value();
  FNameSlotsHint.store(has ? FLocalNameIndex->SlotData() : nullptr, std::memory_order_relaxed);
  FNameCapHint.store(has ? FLocalNameIndex->SlotCount() : 0, std::memory_order_relaxed);
}

void TCustomCloudItems::PrefetchForLookup() const {
  PrefetchSpan(this, size_t(reinterpret_cast<const char*>(&FLocalIDIndexUsedTicks) -
                            reinterpret_cast<const char*>(this)));
}

void TCustomCloudItems::FreeLocalIndicesOlderThan(int64_t RefTick) {
  TCriticalSectionLock L(LocalCS());
  if (FLocalIDIndex && FLocalIDIndexUsedTicks < RefTick) {
    ClearLocalIDIndex();
    FLocalIDIndex.reset();
  }
  if (FLocalNameIndex && FLocalNameIndexUsedTicks < RefTick) {
    ClearLocalNameIndex();
    FLocalNameIndex.reset();
    UpdateNameSlotsHint();
  }
  if (FisOffline.load()) return;
  for (TCustomCloudItem* it : FItems)
    if (it->FFolder) it->FFolder->FreeLocalIndicesOlderThan(RefTick);
}

int64_t TCustomCloudItems::GetNameIndexSizes() {
  TCriticalSectionLock L(LocalCS());
  if (FisOffline.load()) return 0;
  int64_t n = FLocalNameIndex ? FLocalNameIndex->MemSize() : 0;
  for (TCustomCloudItem* it : FItems)
    if (it->FFolder) n += it->FFolder->GetNameIndexSizes();
  return n;
}

int64_t TCustomCloudItems::GetIDIndexSizes() {
  TCriticalSectionLock L(LocalCS());
  if (FisOffline.load()) return 0;
  int64_t n = FLocalIDIndex ? FLocalIDIndex->MemSize() : 0;
  for (TCustomCloudItem* it : FItems)
    if (it->FFolder) n += it->FFolder->GetIDIndexSizes();
  return n;
}

int64_t TCustomCloudItems::CalcMemUsed(bool WithIndices) {
  TCriticalSectionLock L(LocalCS());
  // The lock and the name index are inside sizeof(*this).
  int64_t n = int64_t(sizeof(*this)) + int64_t(FItems.capacity()) * 8 + FLocalCS.MemoryUsed() -
              int64_t(sizeof(FLocalCS));
  if (WithIndices) {
    if (FLocalNameIndex) n += FLocalNameIndex->MemSize() - int64_t(sizeof(TCloudLocalIndex));
    if (FLocalIDIndex) n += FLocalIDIndex->MemSize();
  }
  n += int64_t(FLastIDFoundUTF8.capacity() + FLastCompletePathFound.capacity() * 2 +
               FFolderListingErrorMsg.capacity() * 2);
  for (const TPathEntry* e : FPathCache)
    if (e) n += int64_t(malloc_usable_size(const_cast<TPathEntry*>(e)));
  if (!FisOffline.load())
    for (TCustomCloudItem* it : FItems)
      n += it->CalcMemUsed(WithIndices);
  return n;
}

// ---- Lookup by ID ----

TCustomCloudItem* TCustomCloudItems::FindItemByIDWalk(const UTF8String& ID, UnicodeString& Path,
                                                      TCustomCloudItems*& FoundIn,
                                                      int32_t& FoundIndex) {
  EnsureOnline();
  TCriticalSectionLock L(LocalCS());
  for (size_t i = 0; i < FItems.size(); ++i) {
    TCustomCloudItem* it = FItems[i];
    if (it->IDView() == ID) {
      Path = it->GetFileName();
      FoundIn = this;
      FoundIndex = int32_t(i);
      return it;
    }
    if (it->FFolder) {
      UnicodeString sub;
      if (TCustomCloudItem* r = it->FFolder->FindItemByIDWalk(ID, sub, FoundIn, FoundIndex)) {
        Path = it->GetFileName() + U("/") + sub;
        return r;
      }
    }
  }
  return nullptr;
}

TCustomCloudItem* TCustomCloudItems::FindItemByID(const UTF8String& LFileIDUTF8,
                                                  UnicodeString& CompletePath,
                                                  bool FindBaseOrRootFolderIsOK,
                                                  int32_t* IndexFound) {
  CheckpointAnsi("FindItemByID");
  UpdateUsageTick();
  TCustomCloudStorage* s = FCloudStorage;
  if (!s || !s->GetMainDrive()->UseFileIDs)
    throw EQVFTPError(U("FindItemByID called but not using IDs"));
  TCustomCloudStorage* main = s->GetMainDrive();
  // The drive index's slot is on its way during the checks below.
  uint64_t idHash = 0;
  TCloudIDIndex* const early = CloudIDIndex(main);
  if (early) idHash = early->Prefetch(LFileIDUTF8);
  if (TSessionData* sd = s->SessionData()) {
    if (!sd->FBaseFolderId.empty() && LFileIDUTF8 == sd->FBaseFolderId) {
      if (!FindBaseOrRootFolderIsOK) return nullptr;
      CompletePath = sd->BaseFolder;
      return GetBaseFolderItem(s);
    }
    if (!sd->FRootFolderId.empty() && LFileIDUTF8 == sd->FRootFolderId) {
      if (!FindBaseOrRootFolderIsOK) return nullptr;
      CompletePath = U("/");
      return s->GetRootItem();
    }
  }
  {
    EnsureOnline();
    TCriticalSectionLock L(LocalCS());
    if (FLastItemFoundByID && FLastIDFoundUTF8 == LFileIDUTF8) {
      CompletePath = FLastCompletePathFound;
      if (IndexFound) *IndexFound = FLastIDIndexFound;
      return FLastItemFoundByID;
    }
  }
  if (TCloudIDIndex* g = CloudIDIndex(main)) {
    std::vector<uint32_t> tried;
    for (;;) {
      uint32_t cand = 0;
      TCustomCloudItem* it = g == early ? g->FindHashed(LFileIDUTF8, idHash, cand, &tried)
                                        : g->Find(LFileIDUTF8, cand, &tried);
      if (!it && cand != 0) {
        // The ID may lie in an offline subtree: bring it back and look again.
        try {
          RestoreOfflineDescriptor(main, cand);
        } catch (Exception& e) {
          ThreadLog(U("Exception ") + e.Message() + U(" accessing item with ID ") +
                    UTF8Decode(LFileIDUTF8) + U(" from IDIndex"));
          tried.push_back(cand);
        }
        continue;
      }
      if (it && IndexFound) {
        TCustomCloudItems* c = it->FCollection;
        if (!c)
          throw EQVFTPError(U("Internal Structure Error: Found item with ID ") +
                            UTF8Decode(LFileIDUTF8) + U(" not assigned a collection"));
        TCriticalSectionLock CL(c->LocalCS());
        *IndexFound = c->IndexOfItem(it);
        if (*IndexFound < 0)
          throw EQVFTPError(U("Internal Structure Error: Found item with ID ") +
                            UTF8Decode(LFileIDUTF8) + U(" not in collection"));
      }
      if (it) {
        // Its collection gives the path: ask for it before the checks.
        if (const TCustomCloudItems* c = it->FCollection) c->PrefetchForLookup();
        bool rel = false;
        CompletePath = it->PathWithinTree(GetBaseFolderItem(s), rel);
      }
      return it;
    }
  }
  UnicodeString path;
  TCustomCloudItems* in = nullptr;
  int32_t idx = -1;
  TCustomCloudItem* r = FindItemByIDWalk(LFileIDUTF8, path, in, idx);
  if (r) {
    TCriticalSectionLock L(LocalCS());
    FLastIDFoundUTF8 = LFileIDUTF8;
    FLastItemFoundByID = r;
    FLastItemParentByID = in;
    FLastIDIndexFound = idx;
    FLastCompletePathFound = path;
    CompletePath = path;
    if (IndexFound) *IndexFound = idx;
  }
  return r;
}

void TCustomCloudItems::MergeItems(TCustomCloudItems* From) {
  EnsureOnline();
  TCriticalSectionLock L(LocalCS());
  ClearLocalNameIndex();
  ClearLocalIDIndex();
  const bool ids = FCloudStorage && FCloudStorage->GetMainDrive()->UseFileIDs;
  for (TCustomCloudItem* old : From->FItems) {
    if (!old->FFolder || old->FFolder->FItems.empty()) continue;
    TCustomCloudItem* match = nullptr;
    for (TCustomCloudItem* it : FItems) {
      if (it->GetItemType() != ciFolder && !it->FFolder) continue;
      if (ids && !old->IDView().empty()
              ? it->IDView() == old->IDView()
              : CloudNamesEqual(FCloudStorage, it->NameView(), old->NameView())) {
        match = it;
        break;
      }
    }
    if (match && (!match->FFolder || match->FFolder->FItems.empty()))
      match->SetFolder(old->ExtractFolder());
  }
}

bool TCustomCloudItems::AllItemsHaveAnID() {
  EnsureOnline();
  TCriticalSectionLock L(LocalCS());
  bool result = true;
  int32_t missing = 0;
  for (TCustomCloudItem* it : FItems) {
    if (it->IDView().empty()) {
      ++missing;
      result = false;
      ThreadLog(U("Clearing cache DB because of an item without ID: ") + it->GetFileName());
    }
    if (it->FFolder && !it->FFolder->AllItemsHaveAnID()) result = false;
  }
  if (missing > 0 && FCloudStorage) {
    if (FCloudFolder)
      FCloudStorage->AddFolderToRescan(FCloudFolder->FullPathRelativeToBaseFolder());
    FCloudStorage->GetMainDrive()->CreateNewDatabaseAfterProcessing = true;
    ThreadLog(U("Number of entries without ID in this folder: ") + IntToStr(missing));
  }
  return result;
}

// ===========================================================================
// The drive-wide ID index

TCloudIDIndex* CloudIDIndex(TCustomCloudStorage* Storage, bool Create) {
  if (!Storage) return nullptr;
  TCustomCloudStorage* main = Storage->GetMainDrive();
  TCustomCloudItems* root = main->GetRootItems();
  if (!root) return nullptr;
  if (!root->FGlobalIDIndex && Create && main->UseIDIndexing) {
    // A lock of its own: callers hold a folder's lock here, and the tree's
    // teardown holds the root's while it takes the folders'.
    static std::mutex MakingIndex;
    std::lock_guard<std::mutex> L(MakingIndex);
    if (!root->FGlobalIDIndex) root->FGlobalIDIndex = std::make_unique<TCloudIDIndex>();
  }
  return root->FGlobalIDIndex.get();
}

void AddToIndex(TCustomCloudStorage* Storage, TCustomCloudItem* AnItem) {
  if (!Storage) throw Exception("TCustomCloudStorage.AddToIndex nil");
  if (!Storage->GetMainDrive()->UseIDIndexing || !AnItem) return;
  // A staged item enters the index when it joins the tree.
  if (AnItem->Collection() && AnItem->Collection()->Staged) return;
  const UTF8String id(AnItem->IDView());
  if (id.empty()) return;
  if (TCloudIDIndex* g = CloudIDIndex(Storage, true)) g->PutItem(id, AnItem);
}

void RemoveFromIndex(TCustomCloudStorage* Storage, const UTF8String& ID) {
  TCloudIDIndex* g = CloudIDIndex(Storage);
  if (!g || ID.empty()) return;
  std::vector<uint32_t> tried;
  for (;;) {
    uint32_t cand = 0;
    TCustomCloudItem* it = g->Find(ID, cand, &tried);
    if (it || cand == 0) break;
    // Only the subtree itself knows whether the word is this ID's.
    try {
      RestoreOfflineDescriptor(Storage->GetMainDrive(), cand);
    } catch (Exception&) {
      g->RemoveOfflineKey(ID, cand);
    }
    tried.push_back(cand);
  }
  g->RemoveItemKey(ID);
}

UTF8String ChangeObjectInIndex(TCustomCloudStorage* Storage, const UTF8String& FileIdUTF8,
                               TObject* NewObject, bool isFolder) {
  (void)isFolder; // the folder list keeps its own entries up to date
  TCloudIDIndex* g = CloudIDIndex(Storage);
  if (!g || FileIdUTF8.empty()) return FileIdUTF8;
  if (auto* d = dynamic_cast<TOfflineDescriptor*>(NewObject)) {
    g->PutOffline(FileIdUTF8, d->Number());
  } else if (auto* it = dynamic_cast<TCustomCloudItem*>(NewObject)) {
    g->PutItem(FileIdUTF8, it, CurrentlyRestoringDescriptor());
  }
  return FileIdUTF8;
}

TCustomCloudItem* GetBaseFolderItem(TCustomCloudStorage* Storage) {
  if (!Storage) return nullptr;
  TCustomCloudStorage* main = Storage->GetMainDrive();
  if (TCustomCloudItem* Known = main->FBaseFolderItem) return Known;
  TSessionData* sd = Storage->SessionData();
  if (!sd || sd->BaseFolder.empty()) return main->GetRootItem();
  // Walk the base folder path through the tree without reading anything.
  TCustomCloudItem* cur = main->GetRootItem();
  UnicodeString rest = sd->BaseFolder;
  while (!rest.empty() && rest.front() == u'/')
    rest.erase(0, 1);
  while (!rest.empty() && rest.back() == u'/')
    rest.pop_back();
  while (cur && !rest.empty()) {
    const size_t p = rest.find(u'/');
    const UnicodeString seg = rest.substr(0, p);
    rest = p == UnicodeString::npos ? UnicodeString() : rest.substr(p + 1);
    TCustomCloudItems* c = cur->Folder();
    TCustomCloudItem* next = nullptr;
    if (c) {
      const AnsiString key = Native(seg);
      const int32_t n = c->Count();
      for (int32_t i = 0; i < n && !next; ++i) {
        TCustomCloudItem* it = c->Items(i);
        if (it->GetItemType() != ciFile && CloudNamesEqual(main, it->NameView(), key)) next = it;
      }
    }
    cur = next;
  }
  if (cur) {
    if (main->UseFileIDs && cur->IDView().empty() && !sd->FBaseFolderId.empty())
      cur->SetFileIDUTF8(sd->FBaseFolderId);
    main->FBaseFolderItem = cur;
  }
  return cur;
}

TCustomCloudItems* GetBaseFolderItems(TCustomCloudStorage* Storage) {
  TCustomCloudItem* b = GetBaseFolderItem(Storage);
  return b ? b->Folder() : nullptr;
}

TCustomCloudItem* AddMadeFolderItem(TCustomCloudStorage* Storage, TCustomCloudItem* Parent,
                                    const UnicodeString& Name, const UnicodeString& ID) {
  TCustomCloudItems* Into = nullptr;
  if (Parent) {
    if (!Parent->Folder()) Parent->AllocateFolder(Storage);
    Into = Parent->Folder();
  } else {
    Into = GetBaseFolderItems(Storage->GetMainDrive());
  }
  TCustomCloudStorage::CheckError(Into != nullptr, "CreateFolder: no collection");
  TCustomCloudItem* It = nullptr;
  {
    TCriticalSectionLock L(Into->LocalCS());
    It = Into->Add();
    It->SetFileName(Name);
    It->SetItemType(ciFolder);
    It->SetFileID(ID);
    It->AllocateFolder(Storage);
    It->Folder()->SetFolderRead(true);
  }
  AddToIndex(Storage->GetMainDrive(), It);
  return It;
}

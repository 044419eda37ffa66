/*
 * Writes trees of cloud items to byte streams and reads them back, and uses this to keep idle
 * subtrees in compressed form. TakeSubtreeOffline writes a collection into a TOfflineDescriptor,
 * compresses it, points the ID index at the descriptor and deletes the items; PutSubtreeOnline
 * decompresses, reads the items and puts them back into the index. A descriptor nested in another
 * one's data can only be restored after its parent, which Restore sees to. SaveMemory chooses the
 * subtrees by item count and idle time. Collection locks come before the index lock, and an
 * ancestor's collection lock before a child's.
 */
#include "CloudItemStream.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <numeric>
#include <string>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CloudItems.h"
#include "CloudStorage.h"
#include "QVCheckpoints.h"
#include "QVFileCopy.h"
#include "QVGlobal.h"
#include "QVNiftyClasses.h"

namespace {

// The number of the descriptor this thread is bringing back, 0 when there is none. The readers
// hand it to the index with the items they enter; being per thread, it keeps restores in different
// threads apart.
thread_local uint32_t tRestoring = 0;

// ---- Little-endian fields ----

void WriteBytes(TStream* S, const void* P, size_t N) {
  if (N && S->Write(P, int32_t(N)) != int32_t(N)) throw EWriteError("Stream write error");
}

// The bits of V go into a 64-bit word first, so integers and doubles share one path, lowest byte
// first: the 32-bit value 0x01020304 is written as 04 03 02 01. T may have at most 8 bytes.
template <class T> void WriteLE(TStream* S, T V) {
  uint8_t b[sizeof(T)];
  uint64_t u = 0;
  std::memcpy(&u, &V, sizeof(T));
  for (size_t i = 0; i < sizeof(T); ++i)
    b[i] = uint8_t(u >> (8 * i));
  WriteBytes(S, b, sizeof(T));
}

void WriteStr(TStream* S, std::string_view V) {
  WriteLE<int32_t>(S, int32_t(V.size()));
  WriteBytes(S, V.data(), V.size());
}

// LEB128: 7 bits a byte, lowest first, with the top bit set while more follow. 300 becomes AC 02.
// Ten bytes hold the 64 bits, and the do loop makes 0 take one byte.
void WriteVar(TStream* S, uint64_t V) {
  uint8_t b[10];
  size_t n = 0;
  do {
    b[n] = uint8_t(V & 0x7F);
    V >>= 7;
    if (V) b[n] |= 0x80;
    ++n;
  } while (V);
  WriteBytes(S, b, n);
}

void WriteVarStr(TStream* S, std::string_view V) {
  WriteVar(S, V.size());
  WriteBytes(S, V.data(), V.size());
}

// Moves the sign into the lowest bit so that small negative numbers stay short in LEB128: 0, -1,
// 1, -2 become 0, 1, 2, 3.
uint64_t ZigZag(int64_t V) {
  return (uint64_t(V) << 1) ^ uint64_t(V >> 63);
}
int64_t UnZigZag(uint64_t V) {
  return int64_t(V >> 1) ^ -int64_t(V & 1);
}

// ---- The compact record's text and times ----
// Form bits: the ID in 6 bits a character, the modified and the creation
// time as whole milliseconds (only when that gives back the same double).
constexpr uint8_t kFormPackedID = 1, kFormModifiedMs = 2, kFormCreatedMs = 4;
// The inverse of IDCode: the character at index i must have the code i. A change to one of the two
// alone would garble the packed IDs that are read back.
constexpr char kIDAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_";

int IDCode(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'A' && C <= 'Z') return C - 'A' + 10;
  if (C >= 'a' && C <= 'z') return C - 'a' + 36;
  if (C == '-') return 62;
  if (C == '_') return 63;
  return -1;
}

// True only when the millisecond count gives back the identical double; otherwise the caller
// stores the 8 raw bytes. Below 1e8 days the count stays under 8.64e15 and so under 2^53, where a
// double holds whole numbers exactly. Minus zero is refused since it would come back as plus zero,
// and NaN fails the negated comparison.
bool ToMs(double T, int64_t& Ms) {
  if (!(std::fabs(T) < 1e8) || std::signbit(T)) return false;
  Ms = std::llround(T * 86400000.0);
  return double(Ms) / 86400000.0 == T;
}

// The packed text block's parts (CloudItems.cpp's layout: kind, LEB128
// lengths of name and ID (and of a checksum of kind 3), the bytes).
struct TBlock {
  // The views point into the block that was split and live no longer than it does.
  uint8_t Kind = 0;
  std::string_view Name, ID, Md5;
};

// An empty block is valid and gives empty parts of kind 0. Otherwise the three lengths must fill
// the bytes after the head exactly; too few or too many make it fail.
bool SplitBlock(std::string_view B, TBlock& Out) {
  Out = TBlock();
  if (B.empty()) return true;
  const auto* p = reinterpret_cast<const uint8_t*>(B.data());
  const uint8_t* const end = p + B.size();
  TPackedTextHead h;
  if (!ReadPackedTextHead(p, end, h)) return false;
  Out.Kind = h.Kind;
  const size_t nl = h.NameLen, il = h.IDLen, ml = h.Md5Len;
  if (size_t(end - p) != nl + il + ml) return false;
  const char* c = reinterpret_cast<const char*>(p);
  Out.Name = std::string_view(c, nl);
  Out.ID = std::string_view(c + nl, il);
  Out.Md5 = std::string_view(c + nl + il, ml);
  return true;
}

void PutVarTo(std::string& S, uint64_t V) {
  do {
    uint8_t b = uint8_t(V & 0x7F);
    V >>= 7;
    if (V) b |= 0x80;
    S.push_back(char(b));
  } while (V);
}

// S (characters IDCode knows) in 6 bits each, the last byte filled with
// zero bits.
void Pack6To(std::string& Out, std::string_view S) {
  // The accumulator is never masked: old bits run out at the top, and the cast to a byte keeps the
  // 8 that count. "ABCD" has the codes 10, 11, 12, 13 and becomes the three bytes 28 B3 0D.
  uint32_t acc = 0;
  unsigned bits = 0;
  for (char c : S) {
    acc = (acc << 6) | uint32_t(IDCode(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      Out.push_back(char(uint8_t(acc >> bits)));
    }
  }
  if (bits) Out.push_back(char(uint8_t(acc << (8 - bits))));
}

// The block as the record keeps it: an ID of the 64 usual characters in 6
// bits each, the rest as it is. Sets kFormPackedID in Form when packed.
std::string TextForRecord(std::string_view Block, uint8_t& Form) {
  // An ID under 4 characters gains nothing, as 3 characters still need 3 bytes. A block that
  // cannot be split, or whose ID has other characters, goes out unchanged with the form bit left
  // clear.
  TBlock b;
  if (!SplitBlock(Block, b) || b.ID.size() < 4 ||
      !std::all_of(b.ID.begin(), b.ID.end(), [](char c) { return IDCode(c) >= 0; }))
    return std::string(Block);
  Form |= kFormPackedID;
  std::string r;
  r.reserve(Block.size());
  r.push_back(char(b.Kind));
  PutVarTo(r, b.Name.size());
  // The head keeps the ID's length in characters, not in packed bytes; the reader works out the
  // byte count from it.
  PutVarTo(r, b.ID.size());
  if (b.Kind == 3) PutVarTo(r, b.Md5.size());
  r += b.Name;
  Pack6To(r, b.ID);
  r += b.Md5;
  return r;
}

// The packed text block back from the record's form of it.
bool TextFromRecord(std::string_view Rec, uint8_t Form, std::string& Block) {
  if (!(Form & kFormPackedID)) {
    Block.assign(Rec);
    return true;
  }
  if (Rec.empty()) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(Rec.data());
  const uint8_t* const end = p + Rec.size();
  TPackedTextHead h;
  if (!ReadPackedTextHead(p, end, h)) return false;
  const uint8_t kind = h.Kind;
  const size_t nl = h.NameLen, il = h.IDLen, ml = h.Md5Len;
  // Rounded up to whole bytes: 5 characters are 30 bits and take (30 + 7) / 8 = 4 bytes.
  const size_t packed = (il * 6 + 7) / 8;
  if (size_t(end - p) != nl + packed + ml) return false;
  Block.clear();
  Block.push_back(char(kind));
  PutVarTo(Block, nl);
  PutVarTo(Block, il);
  if (kind == 3) PutVarTo(Block, ml);
  Block.append(reinterpret_cast<const char*>(p), nl);
  p += nl;
  uint32_t acc = 0;
  unsigned bits = 0;
  for (size_t i = 0; i < il; ++i) {
    // The size test above has made sure that these reads end exactly where the checksum begins.
    // The fill bits of the last byte are left in the accumulator and dropped.
    while (bits < 6) {
      acc = (acc << 8) | *p++;
      bits += 8;
    }
    bits -= 6;
    Block.push_back(kIDAlphabet[(acc >> bits) & 63]);
  }
  Block.append(reinterpret_cast<const char*>(p), ml);
  return true;
}

// ---- The column form of a collection ----
// An item's form byte: bits 4-5 hold the checksum's kind.
constexpr uint8_t kColFolder = 1, kColPackedID = 2, kColModifiedMs = 4, kColCreatedMs = 8,
                  kColAdditionalIDs = 64;
// The kind has two bits, so kind 3 stands as 0x30 in the form byte. Bit 7 has no meaning, and the
// reader refuses a form that has it set.
constexpr unsigned kColMd5Shift = 4;
// The numbering both directions share: 0 form bytes, 1 and 2 lengths and bytes of the names, 3 and
// 4 the same for the IDs, 5 checksums, 6 sizes, 7 creation times, 8 modified times, 9 times kept
// as raw doubles, 10 additional IDs, 11 flags. Moving a column in the writer alone makes the
// stored data unreadable.
constexpr int kColumns = 12;

// An empty text counts as not packable, since NextChange refuses a packed change of no characters.
bool Packable6(std::string_view S) {
  return !S.empty() && std::all_of(S.begin(), S.end(), [](char c) { return IDCode(c) >= 0; });
}

// Cur as the change from Prev: LEB128 lengths of the start and the end it
// shares with Prev and of the bytes between into Lens, those bytes into
// Bytes (in 6 bits a character when MayPack and they allow it).
bool PutChange(std::string& Lens, std::string& Bytes, std::string_view Prev, std::string_view Cur,
               bool MayPack) {
  // "IMG_002.jpg" after "IMG_001.jpg" shares 6 characters at the start and 4 at the end, so the
  // lengths are 6, 4, 1 and the only byte stored is "2". The first item is compared with an empty
  // text and is stored whole.
  const size_t lim = std::min(Prev.size(), Cur.size());
  size_t p = 0;
  while (p < lim && Prev[p] == Cur[p])
    ++p;
  size_t e = 0;
  // The bound lim - p keeps the shared start and end from overlapping. For "aaa" after "aa" the
  // start takes 2, the end gets 0 and one "a" is stored; without the bound the length of the
  // middle would wrap below zero.
  while (e < lim - p && Prev[Prev.size() - 1 - e] == Cur[Cur.size() - 1 - e])
    ++e;
  const std::string_view mid = Cur.substr(p, Cur.size() - p - e);
  PutVarTo(Lens, p);
  PutVarTo(Lens, e);
  PutVarTo(Lens, mid.size());
  const bool packed = MayPack && Packable6(mid);
  if (packed)
    Pack6To(Bytes, mid);
  else
    Bytes += mid;
  return packed;
}

// Negates in unsigned arithmetic, so that INT64_MIN gives 2^63 instead of overflowing.
uint64_t Magnitude(int64_t V) {
  return V < 0 ? 0 - uint64_t(V) : uint64_t(V);
}

size_t VarSize(uint64_t V) {
  size_t n = 1;
  while (V >= 0x80) {
    V >>= 7;
    ++n;
  }
  return n;
}

// Numbers as LEB128 of their common divisor, an encoding byte (0: LEB128
// zig-zag values, 1 + W: values of W little-endian bytes) and the values
// divided by the divisor, whichever encoding is shorter.
void PutNumbers(std::string& Out, const std::vector<int64_t>& V) {
  // Sizes of 1000, 2000 and 3000 have the divisor 1000 and are stored as 1, 2, 3, in zig-zag form
  // 2, 4, 6, which is one byte each.
  uint64_t g = 0;
  for (int64_t v : V)
    g = std::gcd(g, Magnitude(v));
  // The divisor is 0 for an empty column or one of zeros, and 2^63 when nothing but INT64_MIN and
  // zeros occur. Neither can be used as an int64_t divisor, and TNumberReader refuses both.
  if (g == 0 || g > uint64_t(INT64_MAX)) g = 1;
  std::vector<uint64_t> u(V.size());
  uint64_t top = 0;
  size_t leb = 0;
  for (size_t i = 0; i < V.size(); ++i) {
    u[i] = ZigZag(g == 1 ? V[i] : V[i] / int64_t(g));
    top = std::max(top, u[i]);
    leb += VarSize(u[i]);
  }
  // The bytes the largest value needs. It is 0 when all values are 0, and the column then holds no
  // value bytes at all. The test w < 8 comes first because a shift by 64 would be undefined.
  unsigned w = 0;
  while (w < 8 && (top >> (8 * w)) != 0)
    ++w;
  // Values from 128 to 255 need two bytes in LEB128 but one at fixed width, so a column full of
  // them goes fixed. On a tie LEB128 is taken.
  const bool fixed = size_t(w) * V.size() < leb;
  PutVarTo(Out, g);
  Out.push_back(char(fixed ? w + 1 : 0));
  for (uint64_t x : u)
    if (fixed)
      for (unsigned k = 0; k < w; ++k)
        Out.push_back(char(uint8_t(x >> (8 * k))));
    else
      PutVarTo(Out, x);
}

// The length in front lets the reader cut the stream into columns before it decodes one of them.
void PutColumn(TStream* S, const std::string& C) {
  WriteVar(S, C.size());
  WriteBytes(S, C.data(), C.size());
}

bool IsItemTag(uint32_t Tag) {
  return Tag == cCloudItemWithFolderTag || Tag == cCloudItemTag ||
         Tag == cCloudItemCompactWithFolderTag || Tag == cCloudItemCompactTag;
}
bool IsCompactTag(uint32_t Tag) {
  return Tag == cCloudItemCompactWithFolderTag || Tag == cCloudItemCompactTag;
}
bool HasFolder(uint32_t Tag) {
  return Tag == cCloudItemWithFolderTag || Tag == cCloudItemCompactWithFolderTag;
}

[[noreturn]] void BadItems() {
  throw Exception("TCustomCloudItems.ReadFromStream: invalid stream data");
}
[[noreturn]] void BadItem() {
  throw Exception("TCustomCloudItem.ReadFromStream: invalid stream data");
}

void ReadBytes(TStream* S, void* P, size_t N) {
  if (N && S->Read(P, int32_t(N)) != int32_t(N)) BadItems();
}

template <class T> T ReadLE(TStream* S) {
  uint8_t b[sizeof(T)];
  ReadBytes(S, b, sizeof(T));
  uint64_t u = 0;
  for (size_t i = 0; i < sizeof(T); ++i)
    u |= uint64_t(b[i]) << (8 * i);
  T v;
  std::memcpy(&v, &u, sizeof(T));
  return v;
}

AnsiString ReadStr(TStream* S) {
  const int32_t n = ReadLE<int32_t>(S);
  if (n <= 0) return AnsiString();
  // The length is held against what is left of the stream before memory is asked for, so damaged
  // data cannot cause a huge allocation.
  const int64_t left = S->GetSize() - S->Position();
  if (n > left) BadItems();
  AnsiString r(size_t(n), '\0');
  ReadBytes(S, r.data(), size_t(n));
  return r;
}

// For counters that are plain integer fields but change from several threads. Relaxed order is
// enough for a sum; it must not be used to publish other data.
template <class T> void AtomicAdd(T& Field, T Delta) {
  std::atomic_ref<T>(Field).fetch_add(Delta, std::memory_order_relaxed);
}

// The counters and timings are kept at the main drive. Null for a collection without storage, so
// callers test the result before counting.
TCustomCloudStorage* MainOf(TCustomCloudItems* C) {
  return C && C->CloudStorage() ? C->CloudStorage()->GetMainDrive() : nullptr;
}

// Reads records straight from a memory block: bringing a subtree back is
// one pass over the decompressed bytes without copies of the strings.
struct TSpanReader {
  // P moves forward over memory the reader does not own. Views returned by Str and VarStr point
  // into that memory and have to be copied before it goes away.
  const uint8_t* P;
  const uint8_t* End;
  // Compares N with the bytes left instead of forming P + N, which a damaged length could carry
  // past the address range.
  void Need(size_t N) const {
    if (size_t(End - P) < N) BadItems();
  }
  template <class T> T LE() {
    Need(sizeof(T));
    uint64_t u = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
      u |= uint64_t(P[i]) << (8 * i);
    P += sizeof(T);
    T v;
    std::memcpy(&v, &u, sizeof(T));
    return v;
  }
  std::string_view Str() {
    const int32_t n = LE<int32_t>();
    if (n <= 0) return std::string_view();
    Need(size_t(n));
    std::string_view r(reinterpret_cast<const char*>(P), size_t(n));
    P += n;
    return r;
  }
  uint64_t Var() {
    uint64_t v = 0;
    // Ten bytes at most, with shifts from 0 to 63. If the tenth still has its top bit set, the
    // loop ends and the number is refused.
    for (unsigned shift = 0; shift < 64; shift += 7) {
      Need(1);
      const uint8_t b = *P++;
      v |= uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
    }
    BadItem();
  }
  std::string_view VarStr() {
    const uint64_t n = Var();
    Need(size_t(n));
    std::string_view r(reinterpret_cast<const char*>(P), size_t(n));
    P += n;
    return r;
  }
};

// The readers of the column form (over one column each).
struct TNumberReader {
  TSpanReader R{nullptr, nullptr};
  uint64_t G = 1;
  unsigned W = 0;
  bool Fixed = false;
  // Takes a copy of the column's reader, so the caller's own does not move while numbers are read.
  // ReadFromSpan copies R back before it checks that the columns are used up.
  void Start(const TSpanReader& Column) {
    R = Column;
    G = R.Var();
    const uint8_t enc = R.LE<uint8_t>();
    // Encodings 1 to 9 stand for widths of 0 to 8 bytes. The divisor must fit a positive int64_t
    // because Next multiplies by it.
    if (G == 0 || G > uint64_t(INT64_MAX) || enc > 9) BadItems();
    Fixed = enc != 0;
    W = Fixed ? enc - 1u : 0u;
  }
  int64_t Next() {
    uint64_t u = 0;
    if (Fixed) {
      R.Need(W);
      for (unsigned k = 0; k < W; ++k)
        u |= uint64_t(R.P[k]) << (8 * k);
      R.P += W;
    } else {
      u = R.Var();
    }
    int64_t v = 0;
    // Undoes the division of PutNumbers. A product outside 64 bits cannot come from the writer and
    // is treated as damage.
    if (__builtin_mul_overflow(UnZigZag(u), int64_t(G), &v)) BadItem();
    return v;
  }
};

// The next of a column of changes (PutChange): Prev becomes the value.
void NextChange(TSpanReader& Lens, TSpanReader& Bytes, bool Packed, std::string& Prev,
                std::string& Scratch) {
  const uint64_t p = Lens.Var(), e = Lens.Var(), m = Lens.Var();
  // The shared end is checked against what the start leaves over. Adding p and e instead could
  // wrap round and let bad lengths through.
  if (p > Prev.size() || e > Prev.size() - p) BadItem();
  Scratch.assign(Prev, 0, size_t(p));
  if (Packed) {
    // Valid data holds at most 4 characters in 3 bytes, so twice the bytes left is a loose limit.
    // It is there to keep m * 6 below from overflowing; the exact test is the Need that follows.
    if (m == 0 || m > uint64_t(Bytes.End - Bytes.P) * 2) BadItem();
    Bytes.Need(size_t((m * 6 + 7) / 8));
    uint32_t acc = 0;
    unsigned bits = 0;
    for (uint64_t i = 0; i < m; ++i) {
      while (bits < 6) {
        // A packed change starts on a byte of its own, so leftover bits end with this change and
        // are not carried into the next one.
        acc = (acc << 8) | *Bytes.P++;
        bits += 8;
      }
      bits -= 6;
      Scratch.push_back(kIDAlphabet[(acc >> bits) & 63]);
    }
  } else {
    Bytes.Need(size_t(m));
    Scratch.append(reinterpret_cast<const char*>(Bytes.P), size_t(m));
    Bytes.P += m;
  }
  // The shared end comes from the old value, which is why Prev is replaced only after this.
  // Swapping lets the two strings hand their buffers back and forth instead of allocating for each
  // item.
  Scratch.append(Prev, Prev.size() - size_t(e), size_t(e));
  Prev.swap(Scratch);
}

uint64_t ReadVar(TStream* S) {
  uint64_t v = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    const uint8_t b = ReadLE<uint8_t>(S);
    v |= uint64_t(b & 0x7F) << shift;
    if (!(b & 0x80)) return v;
  }
  BadItem();
}

AnsiString ReadVarStr(TStream* S) {
  const uint64_t n = ReadVar(S);
  if (n > uint64_t(S->GetSize() - S->Position())) BadItem();
  AnsiString r(size_t(n), '\0');
  ReadBytes(S, r.data(), size_t(n));
  return r;
}

// Puts It into the index G (none: nothing) under its ID and each of its
// additional IDs.
void PutUnderItsIDs(TCloudIDIndex* G, TCustomCloudItem* It, uint32_t Restoring) {
  // The caller holds the index lock across many calls when there is an index. The additional IDs
  // are entered too, or an item brought back could no longer be found by them.
  if (!G) return;
  const std::string_view ID = It->IDView();
  if (!ID.empty()) G->PutItem(ID, It, Restoring);
  if (TStringList* More = It->AdditionalIDs())
    for (int32_t k = 0; k < More->Count(); ++k)
      G->PutItem(UTF8Encode(More->Get(k)), It, Restoring);
}

} // namespace

uint32_t CurrentlyRestoringDescriptor() {
  return tRestoring;
}

// ===========================================================================
// Item and collection records

bool TCustomCloudItem::WriteToStream(TStream* Stream) {
  // Compact record: the packed text as it is held (a checksum in 16 bytes,
  // not 32 hex digits), numbers in LEB128, the times exact.
  WriteLE<uint32_t>(Stream, FFolder ? cCloudItemCompactWithFolderTag : cCloudItemCompactTag);
  // TextForRecord and the two time tests set the bits of form before it is written, because the
  // reader needs the whole byte to know how the fields after it are laid out.
  uint8_t form = 0;
  const std::string text = TextForRecord(PackedText(), form);
  int64_t cms = 0, mms = 0;
  if (ToMs(FCreationDate, cms)) form |= kFormCreatedMs;
  if (ToMs(FModifiedDate, mms)) form |= kFormModifiedMs;
  WriteLE<uint8_t>(Stream, form);
  WriteVarStr(Stream, text);
  // The incompressible fields (ID, checksum, size, modified time) stand
  // together, so that the compressor meets one run of new bytes per item.
  WriteVar(Stream, ZigZag(FSize));
  // The modified time mostly lies near the creation time.
  if (form & kFormModifiedMs)
    WriteVar(Stream, ZigZag(mms - ((form & kFormCreatedMs) ? cms : 0)));
  else
    WriteLE<double>(Stream, FModifiedDate);
  if (form & kFormCreatedMs)
    WriteVar(Stream, ZigZag(cms));
  else
    WriteLE<double>(Stream, FCreationDate);
  // No list is written as an empty string, for which the reader creates no list either.
  WriteVarStr(Stream, FAdditionalIDs ? UTF8Encode(FAdditionalIDs->CommaText()) : AnsiString());
  WriteVar(Stream, FFlags);
  // The child collection follows its item directly. The record's tag has already told the reader
  // whether one is to be expected.
  if (FFolder) FFolder->WriteToStream(Stream, false);
  return true;
}

bool TCustomCloudItem::ReadFromStream(TStream* Stream) {
  const uint32_t tag = ReadLE<uint32_t>(Stream);
  if (!IsItemTag(tag)) BadItem();
  AnsiString addIDs;
  if (IsCompactTag(tag)) {
    const uint8_t form = ReadLE<uint8_t>(Stream);
    std::string block;
    // The values above 7 would use form bits that the writer does not know, so the record is
    // refused before its text is decoded.
    if (form > 7 || !TextFromRecord(ReadVarStr(Stream), form, block) || !SetPackedText(block))
      BadItem();
    FSize = UnZigZag(ReadVar(Stream));
    // The modified time first; a delta in milliseconds is added to the
    // creation time that follows it.
    int64_t mms = 0;
    double mtime = 0;
    if (form & kFormModifiedMs)
      mms = UnZigZag(ReadVar(Stream));
    else
      mtime = ReadLE<double>(Stream);
    const int64_t cms = (form & kFormCreatedMs) ? UnZigZag(ReadVar(Stream)) : 0;
    FCreationDate = (form & kFormCreatedMs) ? double(cms) / 86400000.0 : ReadLE<double>(Stream);
    FModifiedDate = (form & kFormModifiedMs) ? double(mms + cms) / 86400000.0 : mtime;
    addIDs = ReadVarStr(Stream);
    const uint64_t flags = ReadVar(Stream);
    if (flags > 0xFFFFFFFFu) BadItem();
    FFlags = uint32_t(flags);
  } else {
    // The long record begins with checksum, name and ID, while ReplaceText takes them as name, ID
    // and checksum.
    const AnsiString md5 = ReadStr(Stream);
    const AnsiString name = ReadStr(Stream);
    const AnsiString id = ReadStr(Stream);
    ReplaceText(name, id, md5);
    FSize = ReadLE<int64_t>(Stream);
    FModifiedDate = ReadLE<double>(Stream);
    FCreationDate = ReadLE<double>(Stream);
    addIDs = ReadStr(Stream);
    FFlags = ReadLE<uint32_t>(Stream);
  }
  if (!addIDs.empty()) {
    MakeAdditionalIDs();
    FAdditionalIDs->SetCommaText(UTF8Decode(addIDs));
  }
  if (TCustomCloudStorage* s = Owner()) {
    ChangeObjectInIndex(s, UTF8String(IDView()), this, HasFolder(tag));
    // Every ID the item was known by comes back, not only its own.
    if (FAdditionalIDs)
      for (int32_t i = 0; i < FAdditionalIDs->Count(); ++i)
        ChangeObjectInIndex(s, UTF8Encode(FAdditionalIDs->Get(i)), this, false);
  }
  // The folder is read last, when the item itself is complete and already in the index.
  if (HasFolder(tag)) {
    AllocateFolder(Owner());
    FFolder->ReadFromStream(Stream);
  }
  return true;
}

void TCustomCloudItems::WriteHead(TStream* Stream, bool DescriptorRootLevel, uint32_t Tag) {
  // A nested collection may have gone offline earlier and is deleted once this data is written.
  // Its descriptor must not keep pointing at it; the number written below lets
  // TakeOfflineDescriptor join the descriptor to the new collection on reading.
  if (!DescriptorRootLevel && FOfflineDescriptor) FOfflineDescriptor->FRootItems = nullptr;
  WriteLE<uint32_t>(Stream, Tag);
  WriteLE<int32_t>(Stream, int32_t(FItems.size()));
  WriteLE<uint32_t>(Stream, FFlags);
  WriteLE<uint8_t>(Stream, isOffline() ? 1 : 0);
  WriteLE<uint64_t>(Stream, FOfflineDescriptor ? FOfflineDescriptor->Number() : 0);
  WriteStr(Stream, UTF8Encode(FFolderListingErrorMsg));
}

bool TCustomCloudItems::WriteToStream(TStream* Stream, bool DescriptorRootLevel) {
  WriteHead(Stream, DescriptorRootLevel, cCloudItemsTag);
  TCustomCloudStorage* main = MainOf(this);
  for (TCustomCloudItem* it : FItems) {
    it->WriteToStream(Stream);
    if (main) AtomicAdd(main->FTotalOfflineCount, int32_t(1));
  }
  WriteLE<uint32_t>(Stream, cCloudItemsTrailer);
  return true;
}

bool TCustomCloudItems::WriteColumnsToStream(TStream* Stream, bool DescriptorRootLevel) {
  WriteHead(Stream, DescriptorRootLevel, cCloudItemsColumnsTag);
  std::string col[kColumns];
  std::vector<int64_t> sizes, created, modified, flags;
  sizes.reserve(FItems.size());
  flags.reserve(FItems.size());
  // These views point into the texts held by the items, so no item's text may change during the
  // loop.
  std::string_view prevName, prevID;
  int64_t prevCreated = 0;
  for (TCustomCloudItem* it : FItems) {
    TBlock b;
    if (!SplitBlock(it->PackedText(), b)) throw EWriteError("Cloud item text is damaged");
    uint8_t form = uint8_t(b.Kind << kColMd5Shift);
    if (it->Folder()) form |= kColFolder;
    PutChange(col[1], col[2], prevName, b.Name, false);
    if (PutChange(col[3], col[4], prevID, b.ID, true)) form |= kColPackedID;
    prevName = b.Name;
    prevID = b.ID;
    // Only kind 3 carries a length. For the others the reader takes 0 bytes for kind 0 and 16 for
    // kinds 1 and 2.
    if (b.Kind == 3) PutVarTo(col[5], b.Md5.size());
    col[5] += b.Md5;
    sizes.push_back(it->Size());
    int64_t cms = 0, mms = 0;
    // Creation times are kept as the distance from the last one that was in whole milliseconds:
    // 5000, 5200, 5300 are stored as 5000, 200, 100. An item with a raw time leaves prevCreated
    // alone, and the reader does the same.
    if (ToMs(it->CreationDate(), cms)) {
      form |= kColCreatedMs;
      created.push_back(cms - prevCreated);
      prevCreated = cms;
    }
    // The modified time mostly lies near the creation time.
    if (ToMs(it->ModifiedDate(), mms)) {
      form |= kColModifiedMs;
      modified.push_back(mms - ((form & kColCreatedMs) ? cms : 0));
    }
    for (const bool mod : {true, false})
      if (!(form & (mod ? kColModifiedMs : kColCreatedMs))) {
        // When both times are raw, the modified one goes first. The reader takes them from column
        // 9 in this order.
        const double t = mod ? it->ModifiedDate() : it->CreationDate();
        uint64_t u = 0;
        std::memcpy(&u, &t, 8);
        for (unsigned k = 0; k < 8; ++k)
          col[9].push_back(char(uint8_t(u >> (8 * k))));
      }
    if (TStringList* a = it->AdditionalIDs()) {
      form |= kColAdditionalIDs;
      const AnsiString ids = UTF8Encode(a->CommaText());
      PutVarTo(col[10], ids.size());
      col[10] += ids;
    }
    flags.push_back(int64_t(it->Flags()));
    col[0].push_back(char(form));
  }
  // These four columns can only be built after the loop, since the divisor and the width depend on
  // all their values.
  PutNumbers(col[6], sizes);
  PutNumbers(col[7], created);
  PutNumbers(col[8], modified);
  PutNumbers(col[11], flags);
  for (const std::string& c : col)
    PutColumn(Stream, c);
  TCustomCloudStorage* main = MainOf(this);
  for (TCustomCloudItem* it : FItems) {
    // Child collections come after all columns of this one, in item order. They carry no item
    // number; the reader matches them by the folder bits in column 0.
    if (it->Folder()) it->Folder()->WriteColumnsToStream(Stream, false);
    // A nested collection that was offline already has no items left to loop over, so its items,
    // counted when they went offline, are not counted twice.
    if (main) AtomicAdd(main->FTotalOfflineCount, int32_t(1));
  }
  WriteLE<uint32_t>(Stream, cCloudItemsTrailer);
  return true;
}

void TCustomCloudItems::TakeOfflineDescriptor(TCloudIDIndex* G, uint64_t Ref) {
  // The number is checked before it is cut to 32 bits, as a larger one could otherwise turn into
  // that of another descriptor.
  TOfflineDescriptor* d = G && Ref <= 0xFFFF ? G->Descriptor(uint32_t(Ref)) : nullptr;
  if (!d) throw Exception("Internal structure error (AOD)");
  // Two cases are valid. A nested collection just created has no descriptor yet and gets its old
  // one back. The root of the subtree still holds the one being read, whose own number stands in
  // its head, and the two must agree.
  if (!FOfflineDescriptor) {
    FOfflineDescriptor = d;
    d->FRootItems = this;
  } else if (FOfflineDescriptor != d) {
    throw Exception("Internal structure error (AOD)");
  }
}

bool TCustomCloudItems::ReadFromStream(TStream* Stream) {
  if (auto* m = dynamic_cast<TCustomMemoryStream*>(Stream)) {
    const int64_t pos = m->Position();
    TSpanReader r{static_cast<const uint8_t*>(m->Memory()) + pos,
                  static_cast<const uint8_t*>(m->Memory()) + m->GetSize()};
    // The index locks itself per entry: it is taken after collection locks.
    ReadFromSpan(&r, CloudIDIndex(FCloudStorage));
    // ReadFromSpan moves only its own pointer, so the stream is set behind the bytes it used. A
    // caller can go on reading from there.
    m->Seek(pos + (r.P - (static_cast<const uint8_t*>(m->Memory()) + pos)), soBeginning);
    return true;
  }
  const uint32_t tag = ReadLE<uint32_t>(Stream);
  if (tag == cCloudItemsColumnsTag) {
    // The column form is read from memory: the rest of the stream is copied.
    const int64_t start = Stream->Position() - 4;
    const int64_t left = Stream->GetSize() - start;
    std::string rest(size_t(std::max<int64_t>(left, 0)), '\0');
    Stream->Seek(start, soBeginning);
    ReadBytes(Stream, rest.data(), rest.size());
    TSpanReader r{reinterpret_cast<const uint8_t*>(rest.data()),
                  reinterpret_cast<const uint8_t*>(rest.data()) + rest.size()};
    ReadFromSpan(&r, CloudIDIndex(FCloudStorage));
    Stream->Seek(start + (r.P - reinterpret_cast<const uint8_t*>(rest.data())), soBeginning);
    return true;
  }
  if (tag != cCloudItemsTag) BadItems();
  const int32_t n = ReadLE<int32_t>(Stream);
  const uint32_t flags = ReadLE<uint32_t>(Stream);
  if (flags > 255) throw ERangeError("Range check error");
  const uint8_t offline = ReadLE<uint8_t>(Stream);
  // An item takes more than one byte, so a count above the stream's size is damage. It is refused
  // before reserve asks for the memory.
  if (n < 0 || n > Stream->GetSize()) BadItems();
  FFlags = uint8_t(flags);
  const uint64_t ref = ReadLE<uint64_t>(Stream);
  if (ref != 0) TakeOfflineDescriptor(CloudIDIndex(FCloudStorage), ref);
  FFolderListingErrorMsg = UTF8Decode(ReadStr(Stream));
  TCustomCloudStorage* main = MainOf(this);
  FItems.reserve(size_t(n));
  for (int32_t i = 0; i < n; ++i) {
    TCustomCloudItem* it = AddCloudItem();
    it->ReadFromStream(Stream);
    // Takes back the one that was added when the item was written.
    if (main) AtomicAdd(main->FTotalOfflineCount, int32_t(-1));
  }
  if (ReadLE<uint32_t>(Stream) != cCloudItemsTrailer) BadItems();
  // Set last: while the items were read, adding to this collection must not
  // try to bring it back.
  FisOffline.store(offline != 0, std::memory_order_release);
  return true;
}

// Reads one collection in either form from memory, entering its items in the index, and calls
// itself for the child collections with the same reader. Reader is a TSpanReader, passed as void*
// since that type is local to this file.
void TCustomCloudItems::ReadFromSpan(void* Reader, TCloudIDIndex* G) {
  TSpanReader& r = *static_cast<TSpanReader*>(Reader);
  const uint32_t tag = r.LE<uint32_t>();
  const bool columns = tag == cCloudItemsColumnsTag;
  if (!columns && tag != cCloudItemsTag) BadItems();
  const int32_t n = r.LE<int32_t>();
  const uint32_t flags = r.LE<uint32_t>();
  if (flags > 255) throw ERangeError("Range check error");
  const uint8_t offline = r.LE<uint8_t>();
  // Each item record takes at least 24 bytes (a compact one), each item of
  // the column form at least its form byte.
  if (n < 0 || size_t(n) > size_t(r.End - r.P) / (columns ? 1 : 24) + 1) BadItems();
  FFlags = uint8_t(flags);
  const uint64_t ref = r.LE<uint64_t>();
  if (ref != 0) TakeOfflineDescriptor(G, ref);
  FFolderListingErrorMsg = UTF8Decode(UTF8String(r.Str()));
  TCustomCloudStorage* main = MainOf(this);
  const uint32_t restoring = CurrentlyRestoringDescriptor();
  UpdateUsageTick();
  // Held while children are read as well, so the locks nest from parent to child.
  TCriticalSectionLock L(LocalCS());
  FItems.reserve(FItems.size() + size_t(n));
  // The index lock is held over the items of this collection (its entries
  // are many) and let go while a child collection, a lock of its own, is
  // read: the index always comes after collection locks.
  struct TBatch {
    TCloudIDIndex* G;
    TCustomCloudStorage* Main;
    int32_t Read = 0;
    bool Held = false;
    // Does nothing when there is no index or the state is already as wanted, so the lock is never
    // taken or released twice.
    void Hold(bool On) {
      if (!G || On == Held) return;
      On ? G->CS().Acquire() : G->CS().Release();
      Held = On;
    }
    // Runs on an exception too: the index lock is let go, and the items read so far are moved from
    // the offline count to the other one.
    ~TBatch() {
      Hold(false);
      if (Main && Read) {
        AtomicAdd(Main->FTotalItemCountWithinBaseFolder, Read);
        AtomicAdd(Main->FTotalOfflineCount, -Read);
      }
    }
  } batch{G, main};
  batch.Hold(true);
  std::string block; // one buffer for every item's text
  if (columns) {
    TSpanReader col[kColumns];
    for (TSpanReader& c : col) {
      const uint64_t len = r.Var();
      r.Need(size_t(len));
      c = TSpanReader{r.P, r.P + len};
      r.P += len;
    }
    col[0].Need(size_t(n));
    // Points into the span, not into col[0], and so stays valid for the second loop that reads the
    // child collections.
    const uint8_t* const forms = col[0].P;
    TNumberReader sizes, created, modified, itemFlags;
    sizes.Start(col[6]);
    created.Start(col[7]);
    modified.Start(col[8]);
    itemFlags.Start(col[11]);
    std::string name, id, scratch;
    int64_t prevCreated = 0;
    // Items the collection may already hold lie before this index; forms has entries only for
    // those added here.
    const size_t first = FItems.size();
    for (int32_t i = 0; i < n; ++i) {
      TCustomCloudItem* it = GetItemClass();
      // The item belongs to the collection before its fields are read, so that it is not lost when
      // one of them proves damaged.
      FItems.push_back(it);
      it->FCollection = this;
      ++batch.Read;
      const uint8_t form = forms[i];
      const uint8_t kind = uint8_t(form >> kColMd5Shift) & 3;
      if (form & 0x80) BadItem();
      NextChange(col[1], col[2], false, name, scratch);
      NextChange(col[3], col[4], (form & kColPackedID) != 0, id, scratch);
      size_t ml = kind == 0 ? 0 : 16;
      if (kind == 3) ml = size_t(col[5].Var());
      col[5].Need(ml);
      block.clear();
      // Rebuilds the packed text as it was held: kind, lengths, name, ID and checksum.
      // SetPackedText has the last word on whether it is valid.
      block.push_back(char(kind));
      PutVarTo(block, name.size());
      PutVarTo(block, id.size());
      if (kind == 3) PutVarTo(block, ml);
      block += name;
      block += id;
      block.append(reinterpret_cast<const char*>(col[5].P), ml);
      col[5].P += ml;
      if (!it->SetPackedText(block)) BadItem();
      it->FSize = sizes.Next();
      int64_t cms = 0;
      if (form & kColCreatedMs) {
        // The differences come from the data, so their sum is checked; signed overflow would
        // otherwise be undefined.
        if (__builtin_add_overflow(prevCreated, created.Next(), &cms)) BadItem();
        prevCreated = cms;
      }
      int64_t mms = 0;
      if ((form & kColModifiedMs) &&
          __builtin_add_overflow(modified.Next(), (form & kColCreatedMs) ? cms : 0, &mms))
        BadItem();
      // Modified before creation, as the writer filled column 9. Swapping this line with the next
      // would exchange the two times of an item that has both raw.
      it->FModifiedDate = (form & kColModifiedMs) ? double(mms) / 86400000.0 : col[9].LE<double>();
      it->FCreationDate = (form & kColCreatedMs) ? double(cms) / 86400000.0 : col[9].LE<double>();
      const int64_t f = itemFlags.Next();
      if (f < 0 || f > int64_t(0xFFFFFFFFu)) BadItem();
      it->FFlags = uint32_t(f);
      if (form & kColAdditionalIDs) {
        const std::string_view addIDs = col[10].VarStr();
        it->MakeAdditionalIDs();
        it->FAdditionalIDs->SetCommaText(UTF8Decode(UTF8String(addIDs)));
      }
      PutUnderItsIDs(G, it, restoring);
    }
    // Every column is used up exactly.
    col[0].P += n;
    // The number readers worked on copies. Without copying them back, the check below would see
    // these four columns as untouched.
    col[6] = sizes.R, col[7] = created.R, col[8] = modified.R, col[11] = itemFlags.R;
    for (const TSpanReader& c : col)
      if (c.P != c.End) BadItems();
    // The child collections follow in the order of their folders.
    for (size_t i = first; i < FItems.size(); ++i)
      if (forms[i - first] & kColFolder) {
        TCustomCloudItem* it = FItems[i];
        // The child locks its own collection, which must not happen under the index lock. The lock
        // is taken again afterwards for the next round.
        batch.Hold(false);
        it->AllocateFolder(FCloudStorage);
        it->FFolder->ReadFromSpan(&r, G);
        batch.Hold(true);
      }
  }
  for (int32_t i = 0; i < n && !columns; ++i) {
    TCustomCloudItem* it = GetItemClass();
    FItems.push_back(it);
    it->FCollection = this;
    ++batch.Read;
    const uint32_t tag = r.LE<uint32_t>();
    if (!IsItemTag(tag)) BadItem();
    std::string_view addIDs;
    if (IsCompactTag(tag)) {
      const uint8_t form = r.LE<uint8_t>();
      if (form > 7 || !TextFromRecord(r.VarStr(), form, block) || !it->SetPackedText(block))
        BadItem();
      it->FSize = UnZigZag(r.Var());
      int64_t mms = 0;
      double mtime = 0;
      if (form & kFormModifiedMs)
        mms = UnZigZag(r.Var());
      else
        mtime = r.LE<double>();
      const int64_t cms = (form & kFormCreatedMs) ? UnZigZag(r.Var()) : 0;
      it->FCreationDate = (form & kFormCreatedMs) ? double(cms) / 86400000.0 : r.LE<double>();
      it->FModifiedDate = (form & kFormModifiedMs) ? double(mms + cms) / 86400000.0 : mtime;
      addIDs = r.VarStr();
      const uint64_t flags = r.Var();
      if (flags > 0xFFFFFFFFu) BadItem();
      it->FFlags = uint32_t(flags);
    } else {
      // The declarators are evaluated from left to right, which gives the order of the record:
      // checksum, name, ID.
      const std::string_view md5 = r.Str(), name = r.Str(), id = r.Str();
      it->ReplaceText(name, id, md5);
      it->FSize = r.LE<int64_t>();
      it->FModifiedDate = r.LE<double>();
      it->FCreationDate = r.LE<double>();
      addIDs = r.Str();
      it->FFlags = r.LE<uint32_t>();
    }
    if (!addIDs.empty()) {
      it->MakeAdditionalIDs();
      it->FAdditionalIDs->SetCommaText(UTF8Decode(UTF8String(addIDs)));
    }
    PutUnderItsIDs(G, it, restoring);
    if (HasFolder(tag)) {
      batch.Hold(false);
      it->AllocateFolder(FCloudStorage);
      it->FFolder->ReadFromSpan(&r, G);
      batch.Hold(true);
    }
  }
  batch.Hold(false);
  if (r.LE<uint32_t>() != cCloudItemsTrailer) BadItems();
  // Set only for a nested collection that was offline when it was written. The root was written
  // before it was marked offline, so it comes back as online.
  FisOffline.store(offline != 0, std::memory_order_release);
}

// ===========================================================================
// TOfflineDescriptor

TOfflineDescriptor::TOfflineDescriptor(TCustomCloudItems* ARootItems)
    : FStream(std::make_unique<TMemoryStream>()), FRootItems(ARootItems),
      FCloudStorage(ARootItems->CloudStorage()) {
  // The root's ID is copied, as the folder's own text may be gone by the time it is wanted.
  if (TCustomCloudItem* f = ARootItems->CloudFolder()) FRootItemIDUTF8 = UTF8String(f->IDView());
  TCustomCloudStorage* main = FCloudStorage ? FCloudStorage->GetMainDrive() : nullptr;
  TCloudIDIndex* g = CloudIDIndex(FCloudStorage, true);
  if (!main || !g) return;
  // Number 0 means the index gave none. The descriptor then stays out of the drive's list, and
  // TakeSubtreeOffline gives up.
  FNumber = g->RegisterDescriptor(this);
  if (FNumber == 0) return;
  if (!main->FOfflineDescriptors) main->FOfflineDescriptors = new TThreadsafeAnsiStringList();
  const UnicodeString path =
      ARootItems->CloudFolder() ? ARootItems->CloudFolder()->FullPathWithBaseFolder() : U("/");
  main->FOfflineDescriptors->AddObject(UTF8Encode(path), this);
  FRegistered = true;
}

TOfflineDescriptor::~TOfflineDescriptor() {
  if (FRootItems && FRootItems->FOfflineDescriptor == this)
    FRootItems->FOfflineDescriptor = nullptr;
  FRootItems = nullptr;
  Unregister();
  // The compressed block is released with free, not delete.
  std::free(FCompressedMemory);
}

void TOfflineDescriptor::Unregister() {
  TCustomCloudStorage* main = FCloudStorage ? FCloudStorage->GetMainDrive() : nullptr;
  TCloudIDIndex* g = CloudIDIndex(FCloudStorage);
  if (g) {
    TCriticalSectionLock L(g->CS());
    if (FNumber) g->UnregisterDescriptor(FNumber);
  }
  if (main && main->FOfflineDescriptors && FRegistered) {
    TThreadsafeAnsiStringList* list = main->FOfflineDescriptors;
    list->EnterCriticalSection();
    // Runs backwards so that a deletion does not shift entries still to be seen. Descriptors
    // nested in this one lose their parent link, or Restore would later follow it to a deleted
    // object.
    for (int32_t i = list->Count() - 1; i >= 0; --i) {
      auto* o = static_cast<TOfflineDescriptor*>(list->Objects(i));
      if (o == this)
        list->Delete(i);
      else if (o && o->FParentOfflineDescriptor == this)
        o->FParentOfflineDescriptor = nullptr;
    }
    list->LeaveCriticalSection();
  }
  // A thread that pinned the descriptor earlier and reaches Restore only now learns from this that
  // it is gone.
  FRegistered = false;
}

// Cuts the links to the collection, the index and the list at once and gives up one reference. The
// object itself stays until the last Pin is undone.
void TOfflineDescriptor::Free() {
  if (FRootItems && FRootItems->FOfflineDescriptor == this)
    FRootItems->FOfflineDescriptor = nullptr;
  FRootItems = nullptr;
  Unregister();
  FStream.reset();
  Unpin();
}

void TOfflineDescriptor::Unpin() {
  // Whoever drops the last reference deletes the object. Acquire-release order makes the writes of
  // the other holders visible before the destructor runs.
  if (FRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void TOfflineDescriptor::CompressData() {
  const int64_t n = FStream->GetSize();
  FUncompressedSize = uint32_t(n);
  // Data of more than 2147483647 bytes stays in FStream as it is, and DecompressData then only
  // rewinds it.
  if (n > 2147483647) {
    FStoredUncompressed = true;
    return;
  }
  void* out = nullptr;
  uint32_t outLen = 0;
  // Compressed twice: the offline form of a subtree.
  SnappyCompress(FStream->Memory(), uint32_t(n), out, outLen, false);
  FCompressedMemory = out;
  FCompressedSize = outLen;
  FStream.reset();
}

void TOfflineDescriptor::DecompressData() {
  if (FStoredUncompressed && FStream) {
    FStream->Seek(0, soBeginning);
    return;
  }
  if (!FCompressedMemory)
    throw Exception("TOfflineDescriptor.DecompressData: no FCompressedMemory");
  FStream = std::make_unique<TMemoryStream>();
  // The stream gets its full size first, because the decompression writes straight into its
  // memory.
  FStream->SetSize(FUncompressedSize);
  SnappyDecompress(FCompressedMemory, FCompressedSize, FStream->Memory(), FUncompressedSize, true,
                   false);
  FStream->Seek(0, soBeginning);
}

void TOfflineDescriptor::Restore() {
  if (!FRegistered) throw Exception("Attempting to restore a non-existent offline descriptor.");
  // While the parent is offline, this descriptor's root collection does not exist and FRootItems
  // is null. Reading the parent's data creates the collection and joins the two again. The parent
  // is pinned since its own restore frees it.
  if (TOfflineDescriptor* p = FParentOfflineDescriptor) {
    if (!p->FRegistered) throw Exception("Parent offline descriptor does not exist.");
    p->Pin();
    try {
      p->Restore();
    } catch (...) {
      p->Unpin();
      throw;
    }
    p->Unpin();
  }
  if (!FRegistered) return; // brought back with its parent's data meanwhile
  if (!FRootItems) throw Exception("FRootItems nil in TOfflineDescriptor.Restore");
  FRootItems->PutSubtreeOnline();
}

void RestoreOfflineDescriptor(TCustomCloudStorage* Storage, uint32_t No) {
  TCloudIDIndex* g = CloudIDIndex(Storage);
  if (!g) return;
  TOfflineDescriptor* d = nullptr;
  {
    TCriticalSectionLock L(g->CS());
    d = g->Descriptor(No);
    // Pinned under the index lock, so that it cannot be deleted between being found and being
    // used. Both ways out of Restore undo the pin.
    if (d) d->Pin();
  }
  if (!d) throw Exception("Attempting to restore a non-existent offline descriptor.");
  try {
    d->Restore();
  } catch (...) {
    d->Unpin();
    throw;
  }
  d->Unpin();
}

// ===========================================================================
// Taking subtrees offline and back

bool TCustomCloudItems::TakeSubtreeOffline() {
  // Lookup caches of the ancestors may point into the subtree. They are
  // dropped first: an ancestor's lock is never taken under a child's.
  for (TCustomCloudItem* f = FCloudFolder; f; f = f->ParentFolder())
    if (TCustomCloudItems* c = f->Collection()) {
      TCriticalSectionLock CL(c->LocalCS());
      c->FLastItemFoundByID = nullptr;
      c->FLastIDFoundUTF8.clear();
    }
  TCriticalSectionLock L(LocalCS());
  // Already offline, or on its way there in a call that holds this lock further up.
  if (FOfflineDescriptor) return false;
  const int64_t t0 = PerfCounter();
  auto* d = new TOfflineDescriptor(this);
  if (d->Number() == 0) {
    d->Free();
    return false;
  }
  // Set before writing, so that the head carries the descriptor's own number;
  // TakeOfflineDescriptor compares it with this field when the data is read back.
  FOfflineDescriptor = d;
  TCustomCloudStorage* main = MainOf(this);
  const int32_t before = main ? main->FTotalOfflineCount : 0;
  try {
    WriteColumnsToStream(d->FStream.get(), true);
    const int64_t t1 = PerfCounter();
    d->CompressData();
    if (main) main->FCompressionTimeUsed += PerfSecondsSince(t1);
  } catch (...) {
    // Undoes the counting done while writing. The items are all still in place here, because
    // nothing is deleted before the compression has succeeded.
    if (main) AtomicAdd(main->FTotalOfflineCount, int32_t(before - main->FTotalOfflineCount));
    FOfflineDescriptor = nullptr;
    d->Free();
    throw;
  }
  // Writing added one for each item, so the difference is the number of items in this descriptor,
  // nested collections included.
  d->FItemCount = main ? main->FTotalOfflineCount - before : 0;
  const int64_t t2 = PerfCounter();
  if (main) ForgetLastChDirFolder(main, nullptr);
  ClearForTakingOffline(d);
  if (main) {
    main->FClearingForOfflineTimeUsed += PerfSecondsSince(t2);
    main->FTakeOfflineTimeUsed += PerfSecondsSince(t0);
    main->FTakeOfflineInvocations++;
  }
  // Set after the items are gone; the head written above thus still says online.
  FisOffline.store(true, std::memory_order_release);
  return true;
}

void TCustomCloudItems::ClearForTakingOffline(TOfflineDescriptor* AnOfflineDescriptor) {
  TCriticalSectionLock L(LocalCS());
  // Nested collections keep this set until they are deleted. Only the root, which lives on empty,
  // has it cleared at the end.
  IgnoreNotifications = true;
  ClearVolatileFields();
  TCustomCloudStorage* main = MainOf(this);
  if (FOfflineDescriptor && FOfflineDescriptor != AnOfflineDescriptor) {
    TCloudIDIndex* g = CloudIDIndex(main);
    TCriticalSectionLock GL(g ? &g->CS() : nullptr);
    // The nested descriptor's collection now exists only inside the new descriptor's data, so the
    // new one becomes its parent and Restore brings it back first.
    FOfflineDescriptor->FParentOfflineDescriptor = AnOfflineDescriptor;
  }
  for (TCustomCloudItem* it : FItems) {
    if (main) {
      // From here on the ID leads to the descriptor instead of the item, so the entry does not
      // point at an item deleted below.
      ChangeObjectInIndex(main, UTF8String(it->IDView()), AnOfflineDescriptor,
                          it->Folder() != nullptr);
      if (TStringList* a = it->AdditionalIDs())
        for (int32_t i = 0; i < a->Count(); ++i)
          ChangeObjectInIndex(main, UTF8Encode(a->Get(i)), AnOfflineDescriptor, false);
    }
    if (TCustomCloudItems* c = it->Folder()) {
      c->ClearForTakingOffline(AnOfflineDescriptor);
      // The child's own descriptor, if it has one, must outlive the collection deleted next: the
      // written data refers to it by number.
      c->FKeepOfflineDescriptor = true;
      delete it->ExtractFolder();
    }
    if (main) AtomicAdd(main->FTotalItemCountWithinBaseFolder, int32_t(-1));
  }
  for (TCustomCloudItem* it : FItems) {
    it->FInternal |= ciiDeleting;
    // Taken off the collection before the delete, as the loop is still walking FItems.
    it->FCollection = nullptr;
    delete it;
  }
  // Swapping with an empty vector gives the memory back, whereas clear would keep the capacity.
  std::vector<TCustomCloudItem*>().swap(FItems);
  if (AnOfflineDescriptor->FRootItems == this) IgnoreNotifications = false;
}

bool TCustomCloudItems::PutSubtreeOnline() {
  TCriticalSectionLock L(LocalCS());
  if (!isOffline() || !FOfflineDescriptor) return false;
  const int64_t t0 = PerfCounter();
  TOfflineDescriptor* d = FOfflineDescriptor;
  TCustomCloudStorage* main = MainOf(this);
  d->DecompressData();
  if (main) main->FDecompressionTimeUsed += PerfSecondsSince(t0);
  // Cleared before reading, so that adding items to this collection does not start another
  // restore.
  FisOffline.store(false, std::memory_order_release);
  // The earlier value is put back on both ways out, so a restore within another leaves the outer
  // one's number intact.
  const uint32_t was = tRestoring;
  tRestoring = d->Number();
  try {
    ReadFromStream(d->FStream.get());
  } catch (...) {
    tRestoring = was;
    throw;
  }
  tRestoring = was;
  // Dropped only after the reading, during which the head's number is still looked up in the index
  // and compared with this field.
  FOfflineDescriptor = nullptr;
  d->FRootItems = nullptr;
  d->Free();
  if (main) {
    std::atomic_ref<int32_t>(main->FPutOnlineInvocations).fetch_add(1);
    main->FPutOnlineTimeUsed += PerfSecondsSince(t0);
  }
  return true;
}

// ===========================================================================
// Memory-saving policy

int64_t TCustomCloudItems::UpdateCountsAndLastUsageTicksRecursively(bool& InUse) {
  InUse = false;
  TCriticalSectionLock L(LocalCS());
  // Starts with the collection's own items and adds those of the folders below. An offline
  // collection has none in memory and counts as 0.
  FRecursiveItemCount = int32_t(FItems.size());
  if (FLastUsageTick.load() == 0) UpdateUsageTick();
  if (isOffline()) return FLastUsageTick.load();
  for (TCustomCloudItem* it : FItems)
    if (TCustomCloudItems* c = it->Folder()) {
      bool dummy = false;
      const int64_t t = c->UpdateCountsAndLastUsageTicksRecursively(dummy);
      FRecursiveItemCount += c->FRecursiveItemCount;
      // A folder counts as used as recently as the latest used collection below it, so a busy
      // subfolder protects its parents from being taken offline whole.
      if (t > FLastUsageTick.load()) FLastUsageTick.store(t);
    }
  return FLastUsageTick.load();
}

namespace {
// Items is a plain pointer to a collection in the tree, of use only within the run that collected
// it.
struct TCandidate {
  int64_t Score;
  TCustomCloudItems* Items;
};
// One memory-saving run's candidates, lowest score first.
thread_local std::vector<TCandidate>* tCandidates = nullptr;
} // namespace

bool TCustomCloudItems::SaveMemory(bool FromQuorvanta, bool Toplevel, int32_t Level,
                                   int64_t NowTick, int64_t RefTick) {
  TCustomCloudStorage* main = MainOf(this);
  if (!main || main->ActiveWorkers.load() > 0 || isOffline()) return false;
  const int64_t total = int64_t(main->FTotalItemCountWithinBaseFolder) + main->FTotalOfflineCount;
  if (total < 50000) return false;
  // Aims at four fifths of all items offline. With 100000 items in all and 30000 already offline,
  // the goal is 80000 - 30000 = 50000; under 5000 the run is not begun.
  const int64_t goal = total / 5 * 4 - main->FTotalOfflineCount;
  if (goal < 5000) return false;
  std::vector<TCandidate> list;
  int64_t countEnd = 0;
  if (Toplevel) {
    const int64_t t0 = PerfCounter();
    bool inUse = false;
    UpdateCountsAndLastUsageTicksRecursively(inUse);
    main->FUpdateLastUsageTicksUsed += PerfSecondsSince(t0);
    std::atomic_ref<int32_t>(main->FUpdateLastUsageTicksUsedInvocations).fetch_add(1);
    countEnd = PerfCounter();
    tCandidates = &list;
    main->FMinimumScore = 1;
    NowTick = TickCount64Offset();
    if (FromQuorvanta)
      RefTick = NowTick - 5000;
    else if (main->FLoadingDB)
      RefTick = NowTick - 1000;
    else if (main->InGetChanges)
      RefTick = NowTick - 10000;
    else
      RefTick = NowTick - 5000;
  }
  // The recursive calls add to the list of the top-level call. Their own local list stays empty.
  std::vector<TCandidate>* cands = tCandidates;
  if (!cands) return false;
  {
    TCriticalSectionLock L(LocalCS());
    for (TCustomCloudItem* it : FItems) {
      TCustomCloudItems* c = it->Folder();
      if (!c || c->FRecursiveItemCount < 5000 || c->isOffline()) continue;
      bool descend = false;
      // A subtree used since RefTick, or one of more than 100000 items, is not taken whole; its
      // parts are looked at instead.
      if (c->LastUsageTick() >= RefTick || c->FRecursiveItemCount > 100000) {
        descend = true;
      } else {
        // Items times idle seconds before RefTick, plus one: 6000 items idle for 9500 ms give 6000
        // * (9 + 1) = 60000.
        const int64_t score = std::max<int64_t>(0, int64_t(c->FRecursiveItemCount) *
                                                       ((RefTick - c->LastUsageTick()) / 1000 + 1));
        if (score > main->FMinimumScore) {
          auto pos = std::upper_bound(cands->begin(), cands->end(), score,
                                      [](int64_t s, const TCandidate& e) { return s < e.Score; });
          // A collection on the list is not searched further, so no candidate lies inside another
          // and taking one offline cannot delete the next.
          cands->insert(pos, TCandidate{score, c});
          // From ten candidates on, a new one must beat the lowest score on the list. The list is
          // not cut back, and below twenty the search still goes deeper.
          if (cands->size() >= 10) main->FMinimumScore = cands->front().Score;
        } else {
          descend = true;
        }
      }
      if (descend && cands->size() < 20)
        c->SaveMemory(FromQuorvanta, false, Level + 1, NowTick, RefTick);
    }
  }
  if (!Toplevel) return true;
  int64_t taken = 0;
  // Starts with the highest score and stops once the goal is reached. A subtree that could not be
  // taken adds nothing to the sum.
  for (auto p = list.rbegin(); p != list.rend() && taken < goal; ++p) {
    const int32_t n = p->Items->FRecursiveItemCount;
    if (p->Items->TakeSubtreeOffline()) taken += n;
  }
  tCandidates = nullptr;
  main->FSaveMemTimeUsed += PerfSecondsSince(countEnd);
  std::atomic_ref<int32_t>(main->FSaveMemInvocations).fetch_add(1);
  return true;
}

void SaveMemory(TCustomCloudStorage* Storage, bool /*LogMemReport*/) {
  if (!Storage || Storage->GetMainDrive()->ActiveWorkers.load() > 0) return;
  if (TCustomCloudItems* b = GetBaseFolderItems(Storage)) b->SaveMemory(true, true, 0, 0, 0);
}

void FreeOfflineDescriptors(TCustomCloudStorage* Storage) {
  TCustomCloudStorage* main = Storage ? Storage->GetMainDrive() : nullptr;
  if (!main || !main->FOfflineDescriptors) return;
  TThreadsafeAnsiStringList* list = main->FOfflineDescriptors;
  // Free takes the descriptor out of this list through Unregister, so the loop looks at the last
  // entry afresh each time. Empty entries are deleted directly.
  while (list->Count() > 0) {
    auto* d = static_cast<TOfflineDescriptor*>(list->Objects(list->Count() - 1));
    if (d)
      d->Free();
    else
      list->Delete(list->Count() - 1);
  }
}

/*
 * Turns the entries of a sync run into history records with one data slot per volume, and keeps
 * the records of one folder together as a sorted list that is stored as a single compressed
 * stream. Control runs from a listing entry to its database path, on to a position in the folder's
 * list, and from there to the slots of the left and right volume. The slots have to be bound
 * first: while a side's index is 0, the record methods skip that side. Record operations take the
 * database lock, which nests, and a lookup may leave the folder's list in use until
 * UnlockListUsage is called. Positions count from 1, with 0 for not found, and hold only until the
 * list is changed or reordered.
 */
#include "SyncDatabase.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <thread>

#include "BasicsPaths.h"
#include "Classes.h"
#include "DateUtils.h"
#include "QVCheckpoints.h"
#include "QVFileCopy.h"
#include "QVFileShares.h"
#include "QVSystemCopy.h"
#include "QVUtils.h"
#include "QVUtilsFiles.h"
#include "QVUtilsSystem.h"
#include "SyncFileStuffUrls.h"
#include "QVWideStrings.h"

namespace {

// Measured on the steady clock, so setting the system time during a run cannot distort the sums.
double SecondsSince(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

// The folder cache's use stamps: the same counter as the cache's own, so
// that stamps from both compare.
int64_t PerfCounterNow() {
  return PerfCounter();
}

// Adds the elapsed seconds to a counter when the scope ends.
class TTimed {
public:
  // Keeps a reference, so the counter has to outlive the scope. The time is added on an exception
  // too, and nested scopes count twice: a sort inside a look-up is part of both sums.
  explicit TTimed(double& Sum) : FSum(Sum), FStart(std::chrono::steady_clock::now()) {}
  ~TTimed() { FSum += SecondsSince(FStart); }
  TTimed(const TTimed&) = delete;
  TTimed& operator=(const TTimed&) = delete;

private:
  double& FSum;
  std::chrono::steady_clock::time_point FStart;
};

bool DebugMode() {
  return IsDebuggerPresent();
}

// Accepts both delimiters. A path without one comes back whole, and a path that ends in one yields
// an empty name.
UnicodeString LastPathPart(const UnicodeString& Path) {
  const size_t P = Path.find_last_of(u"\\/");
  return P == UnicodeString::npos ? Path : Path.substr(P + 1);
}

// Searching single bytes is enough here: in UTF-8 the bytes of a longer character are all 0x80 or
// above, so neither delimiter can turn up inside one.
UTF8String LastPathPartUTF8(const UTF8String& Path) {
  const size_t P = Path.find_last_of("\\/");
  return P == UTF8String::npos ? Path : Path.substr(P + 1);
}

// The state bits of one side, with the kept bits Keep.
uint32_t SideFlags(uint32_t Keep, bool Exists, bool Folder, bool Link) {
  // dbfHasData is set even for an absent item, which tells a side that was looked at and found
  // empty from a slot that was never filled.
  return Keep | dbfHasData | (Exists ? dbfExists : 0) | (Folder ? dbfFolder : 0) |
         (Link ? dbfSymLink : 0);
}

// The first four bytes of a stored folder choose the reader: a plain body with UTF-16 names, a
// plain body with UTF-8 names, or a compressed body with UTF-8 names. All three are read, while
// WriteToStream produces only the compressed form.
constexpr uint32_t TagUTF16 = 0x01020304;
constexpr uint32_t TagUTF8 = 0x01020344;
constexpr uint32_t TagCompressed = 0x01023344;
// Closes the body. The reader demands it after the last entry, so a body whose entries were cut or
// misread by a few bytes is noticed.
constexpr uint32_t TagEnd = 0x04030201;
// Written ahead of the original names and demanded back on reading. The names themselves are
// looped over DBVolSlots, so the two have to agree for the stored count to be true.
constexpr uint32_t OrigNameCount = 5;
// The slots are stored as the memory image of the array. A changed field or slot count changes
// this size, and folders stored before are then refused with "data error (2)"; a change that keeps
// the size would go unnoticed.
constexpr uint32_t VolDataSize = sizeof(TDBFileRecVolArray);

// Little-endian writer into a byte vector.
class TBodyWriter {
public:
  std::vector<uint8_t> Bytes;
  // Lowest byte first: 0x01020304 is stored as 04 03 02 01 on any machine.
  void U32(uint32_t V) {
    for (int i = 0; i < 4; ++i)
      Bytes.push_back(uint8_t(V >> (8 * i)));
  }
  void I64(int64_t V) {
    for (int i = 0; i < 8; ++i)
      Bytes.push_back(uint8_t(uint64_t(V) >> (8 * i)));
  }
  // Copies memory as it stands, so unlike U32 and I64 the result follows the byte order and layout
  // of the machine.
  void Raw(const void* P, size_t N) {
    const auto* B = static_cast<const uint8_t*>(P);
    Bytes.insert(Bytes.end(), B, B + N);
  }
  void Str(const std::string& S) {
    // The length prefix has 32 bits; a longer string would be stored with a cut length and shift
    // everything behind it.
    if (S.size() > 0xFFFFFFFFull) throw ESyncDatabaseException(u"Folder Contents name too long");
    U32(uint32_t(S.size()));
    Raw(S.data(), S.size());
  }
};

// Bounded reader over the body; every read past the end raises instead of
// yielding zeroes.
class TBodyReader {
public:
  // Only points into the caller's buffer, which has to stay in place and unchanged while the
  // reader is used.
  TBodyReader(const uint8_t* P, size_t N, bool UTF16) : FP(P), FN(N), FUTF16(UTF16) {}
  // Cannot wrap below zero, because FPos moves only after the wanted length was checked against
  // this value.
  size_t Left() const { return FN - FPos; }
  uint32_t U32() {
    Need(4);
    uint32_t V = 0;
    for (int i = 0; i < 4; ++i)
      V |= uint32_t(FP[FPos + i]) << (8 * i);
    FPos += 4;
    return V;
  }
  int32_t I32() { return int32_t(U32()); }
  int64_t I64() {
    Need(8);
    uint64_t V = 0;
    for (int i = 0; i < 8; ++i)
      V |= uint64_t(FP[FPos + i]) << (8 * i);
    FPos += 8;
    return int64_t(V);
  }
  void Raw(void* Dest, size_t N) {
    Need(N);
    std::memcpy(Dest, FP + FPos, N);
    FPos += N;
  }
  // A length-prefixed name, as UTF-8; TooLong is the message for a length
  // beyond the bytes left.
  UTF8String Str(const char* TooLong) {
    UTF8String S;
    StrInto(S, TooLong);
    return S;
  }
  // The same into a string whose storage is kept.
  void StrInto(UTF8String& S, const char* TooLong) {
    const uint32_t Len = U32();
    // Checked before the string gets any storage, so a damaged length raises here instead of
    // asking for gigabytes.
    if (Len > Left()) throw ESyncDatabaseException(TooLong);
    const uint8_t* P = FP + FPos;
    if (!FUTF16) {
      // Assigning reuses the string's storage, which pays off for entries recycled from an earlier
      // folder.
      S.assign(reinterpret_cast<const char*>(P), Len);
      FPos += Len;
      return;
    }
    // The prefix counts bytes, not characters: a UTF-16 name of three units is stored with length
    // 6, so an odd length can only be damage.
    if (Len % 2 != 0) throw ESyncDatabaseException(TooLong);
    FPos += Len;
    // Put together byte by byte, since the names may start at an odd address and are low byte
    // first whatever the machine.
    UnicodeString W(Len / 2, u'\0');
    for (size_t i = 0; i < W.size(); ++i)
      W[i] = char16_t(P[2 * i] | (uint16_t(P[2 * i + 1]) << 8));
    S = UTF8Encode(W);
  }

private:
  void Need(size_t N) {
    // Compares with what is left instead of adding N to the position, because that sum could
    // overflow for a huge N.
    if (N > Left()) throw ESyncDatabaseException(u"Invalid Folder Contents Stream (truncated)");
  }
  const uint8_t* FP;
  size_t FN;
  size_t FPos = 0;
  bool FUTF16;
};

// ReadAlternatesInfo takes the fields back in exactly this order; nothing in the stream names
// them, so both have to change together.
void WriteAlternatesInfo(TBodyWriter& W, const TAlternatesInfo& A) {
  W.U32(uint32_t(A.Kind));
  W.U32(uint32_t(A.SeqID));
  W.U32(uint32_t(A.SeqNum));
  W.U32(uint32_t(A.DependsOnSequenceNumber));
  W.Str(A.DependsOnPathnameUTF8);
}

std::unique_ptr<TAlternatesInfo> ReadAlternatesInfo(TBodyReader& R) {
  auto A = std::make_unique<TAlternatesInfo>();
  A->Kind = R.I32();
  A->SeqID = R.I32();
  A->SeqNum = R.I32();
  A->DependsOnSequenceNumber = R.I32();
  A->DependsOnPathnameUTF8 = R.Str("Invalid AlternatesInfo stream");
  return A;
}

// The order is file ID, alternates, original names, slots. The count and the size written before
// the last two serve as marks by which ReadEntryInfo notices that it has lost its place.
void WriteEntryInfo(TBodyWriter& W, const TEntryInfo& E) {
  W.I64(E.FileID);
  W.U32(uint32_t(E.AlternatesUTF8.size()));
  for (const auto& A : E.AlternatesUTF8) {
    // The stream has no way to say "no info", and the reader expects one behind each name; leaving
    // it out would shift all later fields.
    if (!A.Info) throw ESyncDatabaseException(u"AlternatesInfo missing");
    W.Str(A.NameUTF8);
    WriteAlternatesInfo(W, *A.Info);
  }
  W.U32(OrigNameCount);
  for (int32_t i = 1; i <= DBVolSlots; ++i)
    W.Str(E.OrigNamesUTF8[i]);
  W.U32(VolDataSize);
  W.Raw(&E.VolData, VolDataSize);
}

// Sets every field of E.
void ReadEntryInfo(TBodyReader& R, TEntryInfo& E) {
  E.FileID = R.I64();
  // A negative count reads no alternates. One that is too large ends with an exception at the
  // first read past the body, as each alternate consumes bytes.
  const int32_t A = R.I32();
  // E may be a recycled entry that still holds the alternates of another file; without this they
  // would be kept in front of the new ones.
  E.AlternatesUTF8.clear();
  for (int32_t i = 0; i < A; ++i) {
    TEntryInfo::TAlternate Alt;
    Alt.NameUTF8 = R.Str("Invalid entry stream");
    Alt.Info = ReadAlternatesInfo(R);
    E.AlternatesUTF8.push_back(std::move(Alt));
  }
  // A wrong count here means that the alternates before it were misread, so the names that follow
  // could not be trusted to belong to this entry.
  if (R.U32() != OrigNameCount) throw ESyncDatabaseException(u"TEntryInfo data error (1)");
  for (int32_t i = 1; i <= DBVolSlots; ++i)
    R.StrInto(E.OrigNamesUTF8[i], "Invalid entry stream (2)");
  if (R.U32() != VolDataSize) throw ESyncDatabaseException(u"TEntryInfo data error (2)");
  R.Raw(&E.VolData, VolDataSize);
}

} // namespace

// ===========================================================================
// Records

template <class T> int32_t TVolArray<T>::Check(int32_t VolIdx) {
  // Slots count from 1 and the storage from 0, so slot 1 gives index 0. Slot 0, the value of a
  // side that is not bound, raises instead of reading in front of the array.
  if (VolIdx < 1 || VolIdx > DBVolSlots)
    throw ERangeError(u"Volume slot out of range: " + IntToStr(VolIdx));
  return VolIdx - 1;
}
// Check is defined in this source file only, so each element type used elsewhere has to be
// instantiated here, otherwise the program does not link.
template struct TVolArray<tDBFileRec>;
template struct TVolArray<AnsiString>;
template struct TVolArray<int32_t>;
template struct TVolArray<uint32_t>;
template struct TVolArray<int64_t>;
template struct TVolArray<TDateTime>;
template struct TVolArray<bool>;

UnicodeString tDatabaseRec::GetName() const {
  return UTF8Decode(NameUTF8);
}

void tDatabaseRec::SetName(const UnicodeString& Name) {
  NameUTF8 = UTF8Encode(Name);
}

// Resets the whole record, slots and IDs included; ClearDatabaseRec below empties only the texts
// and leaves slots and IDs as they are.
void NewDatabaseRec(tDatabaseRec& Rec) {
  Rec = tDatabaseRec();
}

void ClearDatabaseRec(tDatabaseRec& Rec) {
  Rec.NameUTF8.clear();
  for (int32_t i = 1; i <= DBVolSlots; ++i)
    Rec.OrigNamesUTF8[i].clear();
}

namespace {
// File times count in steps of 100 nanoseconds: 60 seconds times 10,000,000.
constexpr TFileTime OneMinute = 600000000;
}

// A time on the full minute may have lost its seconds, so 12:34:00 counts as coarse unless
// dbfExactTime vouches for it; 12:34:05 shows its seconds and is not coarse.
bool StoredTimeCoarse(uint32_t Flags, TFileTime Time) {
  return Time % OneMinute == 0 && !(Flags & dbfExactTime);
}

// Only times on a full minute need the mark. For 12:34:00 it is set when the side gave exact
// times, or when the old record already had it for this same time; 12:34:05 gets 0 in any case.
uint32_t ExactTimeFlag(bool SideExact, TFileTime Time, uint32_t OldFlags, TFileTime OldTime) {
  if (Time % OneMinute != 0) return 0;
  // A rewrite that keeps the time keeps what the record knew of it.
  return SideExact || ((OldFlags & dbfExactTime) && OldTime == Time) ? dbfExactTime : 0;
}

// Asks whether the file could have been written again after it was read without its time showing
// it. That is so when the time lies too close to the moment At, or after it. At 0 means that no
// such moment is known, and then no time is doubted.
bool TSideReading::Unproven(TFileTime Time) const {
  if (At == 0) return false;
  // A server gives whole seconds of its own clock, which may stand a little
  // apart from this one; a local time without a fraction may be of a
  // filesystem in seconds; else the filesystem's clock ticks in
  // milliseconds.
  constexpr TFileTime Second = 10000000;
  // With At at 12:00:00.000, a remote time is doubted when later than 11:59:57 and a local whole
  // second when later than 11:59:59. A local time with a fraction is doubted only within the last
  // 20 milliseconds, Second / 50.
  const TFileTime Precision = Remote ? 3 * Second : Time % Second ? Second / 50 : Second;
  return Time > At - Precision;
}

// The reading is asked first, so a fresh doubt stands even for a file that was proven in this run.
// Proven only lifts an older doubt.
uint32_t UnprovenTimeFlag(const TSideReading& R, bool File, TFileTime Time, int64_t Size,
                          bool Proven, const tDBFileRec& Old) {
  if (!File) return 0;
  if (R.Unproven(Time)) return dbfUnprovenTime;
  // An older doubt carries over while the record still describes the same time and size. If either
  // differs, the doubt belonged to another state of the file and is dropped.
  const bool Kept = !Proven && (Old.Flags & dbfUnprovenTime) && (Old.Flags & dbfExists) &&
                    Old.FileTime == Time && Old.FileSize == Size;
  return Kept ? dbfUnprovenTime : 0;
}

// Most of these bits have the same place in both flag sets; the entry's 0x8 alone is moved to
// dbfEntry8. DBFlagsToEntryFlags undoes exactly this, so a bit added here has to be added there.
uint32_t EntryFlagsToDBFlags(uint32_t EntryFlags) {
  uint32_t R = EntryFlags & (dbfZipped | dbfEntry80 | dbfCryptMask | dbfNoSeconds);
  if (EntryFlags & 0x8) R |= dbfEntry8;
  return R;
}

uint32_t DBFlagsToEntryFlags(uint32_t DBFlags) {
  uint32_t R = DBFlags & (dbfZipped | dbfEntry80 | dbfCryptMask | dbfNoSeconds);
  if (DBFlags & dbfEntry8) R |= 0x8;
  return R;
}

namespace {
// The run compared the two copies and found them the same, or copied one
// over the other.
bool EntryProven(const TFileListEntry& E) {
  return (E.Flags & efContentsEqual) || E.LastAction == cmLeftToRight ||
         E.LastAction == cmRightToLeft;
}
bool SideIsFile(const TFileListEntry& E, bool Right) {
  return Right ? E.GetExistsRight() && !E.GetIsFolderRight()
               : E.GetExistsLeft() && !E.GetIsFolderLeft();
}
// A file whose time the reading of its side may leave unproven: not one
// whose time its side confirmed for the bytes this run wrote there.
bool SideTimeToProve(const TFileListEntry& E, bool Right) {
  return SideIsFile(E, Right) && !E.StateBit(Right ? stTimeConfirmedRight : stTimeConfirmedLeft);
}
} // namespace

// Overwrites the slots of the bound sides and leaves the others as they were. An index of 0 skips
// a side. The right side carries more than the left: the entry's own flags, the split count, the
// name tags and the mark for alternates.
void tDatabaseRec::FillFromEntry(const TFileListEntry& Entry, int32_t LeftIdx, int32_t RightIdx,
                                 const UnicodeString& Name, const TSideReading& LeftRead,
                                 const TSideReading& RightRead) {
  SetName(Name);
  const UTF8String Last = UTF8Encode(LastPathPart(Name));
  const TDateTime T = Now();
  if (LeftIdx > 0) {
    tDBFileRec& V = VolData[LeftIdx];
    V.LastAction = Entry.LastAction;
    V.LastActionTime = T;
    // The old flags, time and size are inputs of this expression, so it has to run before they are
    // overwritten below. Of the old bits, dbfBinaryData is the one taken over directly; dbfDeleted
    // goes.
    V.Flags = SideFlags(V.Flags & dbfBinaryData, Entry.GetExistsLeft(), Entry.GetIsFolderLeft(),
                        Entry.GetIsSymLinkLeft()) |
              ExactTimeFlag(Entry.StateBit(stExactTimeLeft), Entry.LeftTime, V.Flags, V.FileTime) |
              UnprovenTimeFlag(LeftRead, SideTimeToProve(Entry, false), Entry.LeftTime,
                               Entry.LeftSize, EntryProven(Entry), V);
    V.FileTime = Entry.LeftTime;
    V.FileSize = Entry.LeftSize;
    V.SplitZipParts = 0;
    const UTF8String Orig(Entry.LeftOriginalName());
    // An empty text stands for "same as the item's name", so most records store no second name.
    OrigNamesUTF8[LeftIdx] = (Orig.empty() || Orig == Last) ? UTF8String() : Orig;
  }
  if (RightIdx > 0) {
    tDBFileRec& V = VolData[RightIdx];
    V.LastAction = Entry.LastAction;
    V.LastActionTime = T;
    V.Flags =
        SideFlags(V.Flags & dbfBinaryData, Entry.GetExistsRight(), Entry.GetIsFolderRight(),
                  Entry.GetIsSymLinkRight()) |
        ExactTimeFlag(Entry.StateBit(stExactTimeRight), Entry.RightTime, V.Flags, V.FileTime) |
        UnprovenTimeFlag(RightRead, SideTimeToProve(Entry, true), Entry.RightTime, Entry.RightSize,
                         EntryProven(Entry), V);
    // Added to the right slot only, after the side bits, since the assignment above replaces all
    // flags.
    V.Flags |= EntryFlagsToDBFlags(Entry.Flags);
    V.FileTime = Entry.RightTime;
    V.FileSize = Entry.RightSize;
    V.SplitZipParts = Entry.SplitCount;
    const UTF8String Orig = UTF8Encode(Entry.GetRightOriginalName(false));
    OrigNamesUTF8[RightIdx] = (Orig.empty() || Orig == Last) ? UTF8String() : Orig;
    V.CPKind = Entry.GetNameTagK();
    // The slot holds this value and the sequence number in 16 bits. RightSlotCurrent casts the
    // entry's values the same way, so a larger number does not look like a change on each run.
    V.DependsOn = int16_t(Entry.GetNameTagO());
    V.SeqID = Entry.GetNameTagI();
    V.SeqNum = int16_t(Entry.GetNameTagN());
    // The flags were rebuilt without this bit, so it has to be set anew whenever the entry brings
    // alternates.
    if (Entry.GetAlternateFileNames() && Entry.GetAlternateFileNames()->Count() > 0)
      V.Flags |= dbfAlternates;
  }
}

// Sets the bit in the record in memory only; it is stored when the caller writes the record.
// Record types without a bit of their own are ignored.
void tDatabaseRec::MarkDataPresent(tDatabaseRec& Rec, tRecordTypes DataType, int32_t VolIdx) {
  uint32_t Bit = 0;
  if (DataType == rtMD5)
    Bit = dbfBinaryData;
  else if (DataType == rtAlternates)
    Bit = dbfAlternates;
  else
    return;
  // Slot 0 stands for all slots at once; any other number is checked by the array.
  if (VolIdx == 0) {
    for (int32_t i = 1; i <= DBVolSlots; ++i)
      Rec.VolData[i].Flags |= Bit;
  } else {
    Rec.VolData[VolIdx].Flags |= Bit;
  }
}

// The size has to agree exactly, since no tolerance applies to it. The times are then compared
// directly, next with the small difference, and last with shifts by whole hours.
bool tDatabaseRec::MatchesSizeAndTime(const tDatabaseRec& Rec, int64_t Size, TFileTime Time,
                                      int32_t Idx, bool IgnoreSeconds,
                                      bool IgnoreSmallTimeDifferences,
                                      bool IgnoreExactHourDifferences, int32_t MaxExactHourDiff,
                                      int32_t MaxSecondsDiff) {
  if (Idx < 1 || Idx > DBVolSlots) return false;
  const tDBFileRec& V = Rec.VolData[Idx];
  if (V.FileSize != Size) return false;
  // A slot known to lack seconds is compared without them even when the caller wants them.
  const bool MindSecs = !(IgnoreSeconds || (V.Flags & dbfNoSeconds));
  if (CompareFileTimes(V.FileTime, Time, MindSecs) == 0) return true;
  // Tolerant comparison: small differences and exact hour shifts.
  const int64_t Diff = std::llabs(int64_t(V.FileTime) - int64_t(Time));
  const int64_t Sec = 10000000;
  if (IgnoreSmallTimeDifferences && Diff <= int64_t(MaxSecondsDiff) * Sec) return true;
  if (IgnoreExactHourDifferences) {
    // With MaxSecondsDiff 2 and one hour allowed, a difference of 3601 seconds is 1 second away
    // from an hour and matches, while 7200 seconds are 3600 away and do not. The seconds count
    // here even if IgnoreSmallTimeDifferences is off.
    for (int32_t h = 1; h <= MaxExactHourDiff; ++h) {
      const int64_t D = std::llabs(Diff - int64_t(h) * 3600 * Sec);
      if (D <=
          int64_t(std::max(MaxSecondsDiff, IgnoreSmallTimeDifferences ? MaxSecondsDiff : 0)) * Sec)
        return true;
    }
  }
  return false;
}

int32_t FindVolumeRecordIndex(const tDatabaseRec& Rec, int32_t Idx, int64_t Size, TFileTime Time,
                              bool IgnoreSeconds) {
  // The wanted slot wins without a look at size and time. Only when it has no binary data is
  // another slot accepted, and that one has to match in size and in time, give or take a second or
  // one exact hour. 0 means none.
  if (Idx >= 1 && Idx <= DBVolSlots && (Rec.VolData[Idx].Flags & dbfBinaryData)) return Idx;
  for (int32_t i = 1; i <= DBVolSlots; ++i)
    if ((Rec.VolData[i].Flags & dbfBinaryData) &&
        tDatabaseRec::MatchesSizeAndTime(Rec, Size, Time, i, IgnoreSeconds, false, true, 1, 1))
      return i;
  return 0;
}

// Spreads the characters over four byte positions and adds them up. "A" gives 65 shifted by 8,
// which is 16640; "AB" adds 66 shifted by 16 and gives 4342016. The result is kept in the volume
// slots, so a changed formula would no longer find the servers bound before.
int32_t FTPHash(const UnicodeString& Text) {
  uint64_t Sum = 0;
  for (size_t i = 0; i < Text.size(); ++i) {
    const uint64_t Pos = i + 1;
    Sum += uint64_t(uint16_t(Text[i])) << (8 * (Pos % 4));
  }
  // Taken modulo 2 to the 31st, so the value fits a signed 32-bit number without becoming
  // negative.
  int32_t H = int32_t(Sum % 0x80000000ull);
  // The numbers below 10 are kept out, above all 0, which marks a free slot; an empty text gives
  // 4096.
  if (H < 10) H += 4096;
  return H;
}

TQVCriticalSection& DBGlobalCritSect() {
  // Created at the first call, so code that runs during program start can use it whatever the
  // order in which the files are initialised.
  static TQVCriticalSection CS("DBGlobalCritSect");
  return CS;
}

namespace {

// No drive, scheme or second delimiter kind, and one text in every normal form.
bool PlainPathByte(char C) {
  // The backslash passes here, since it is legal between folders; the callers treat it themselves.
  return C >= 0x20 && C <= 0x7E && C != ':' && C != '/';
}

} // namespace

// The quick way for plain ASCII paths. False does not mean a bad path, only that the caller has to
// take the long way through NormalizeDBPath. What is accepted here must come out as it would
// there, otherwise one item would get two records.
bool PlainEntryDBPath(const TFileListEntry& E, UnicodeString& Path) {
  std::string_view Sub = E.LeftSubPath();
  // An item without a left folder path is placed by its right one.
  if (Sub.empty()) Sub = E.RightSubPath();
  const std::string_view Name = E.Name();
  if (Name.empty() || Name == "." || Name == "..") return false;
  for (char C : Name)
    if (!PlainPathByte(C) || C == '\\') return false;
  if (!Sub.empty()) {
    // Demands exactly the shape that needs no repair: "\docs\a" is taken, while "docs\a" and
    // "\docs\" are left to the long way.
    if (Sub[0] != '\\' || Sub.back() == '\\') return false;
    size_t Start = 1;
    // Runs one step past the end so that the last part is examined too. In "\docs\\a" the part
    // between the two delimiters is empty, and the path is turned away.
    for (size_t I = 1; I <= Sub.size(); ++I) {
      if (I == Sub.size() || Sub[I] == '\\') {
        const std::string_view Part = Sub.substr(Start, I - Start);
        if (Part.empty() || Part == "..") return false;
        Start = I + 1;
      } else if (!PlainPathByte(Sub[I]))
        return false;
    }
  }
  Path.clear();
  Path.reserve(Sub.size() + 1 + Name.size());
  for (char C : Sub)
    Path.push_back(char16_t(uint8_t(C)));
  Path.push_back(u'\\');
  for (char C : Name)
    Path.push_back(char16_t(uint8_t(C)));
  return true;
}

// Yields one leading delimiter, none doubled and none at the end: "docs//a/" becomes "\docs\a",
// and an empty path becomes "\". Markers of shares are keys of their own and stay untouched.
UnicodeString NormalizeDBPath(const UnicodeString& Path) {
  if (IsShareMarkerPath(Path)) return Path;
  // A letter with an accent can be one character or two; without a common form the same name would
  // be looked up under two keys.
  UnicodeString S = NormalizeUnicodeNFC(Path);
  std::replace(S.begin(), S.end(), u'/', u'\\');
  UnicodeString R;
  R.reserve(S.size() + 1);
  if (S.empty() || S[0] != u'\\') R.push_back(u'\\');
  for (char16_t C : S) {
    if (C == u'\\' && !R.empty() && R.back() == u'\\') continue;
    R.push_back(C);
  }
  if (R.size() > 1 && R.back() == u'\\') R.pop_back();
  return R;
}

// ===========================================================================
// The interface's own operations

tSyncDatabase::tSyncDatabase(TObject* theProfile)
    : CritSect("tSyncDatabase.CritSect"), FProfile(theProfile) {
  NoMoreMemory = false;
}

tSyncDatabase::~tSyncDatabase() = default;

namespace {

// A checkpoint tag made of pieces, cut at 255 bytes, without a heap string:
// every record operation passes here several times.
ShortString CheckpointTag(std::initializer_list<std::string_view> Parts) {
  ShortString T;
  size_t N = 0;
  for (std::string_view P : Parts) {
    // Once the tag is full this becomes 0, so the remaining pieces are dropped rather than written
    // past the end.
    size_t Take = std::min(P.size(), sizeof T.Data - N);
    std::memcpy(T.Data + N, P.data(), Take);
    N += Take;
  }
  T.Len = static_cast<uint8_t>(N);
  return T;
}

} // namespace

// Tells the checkpoint log who waits and who holds the lock before it blocks, so a hang can be
// read from the last tag. The record methods call one another with the lock held, so CritSect has
// to let its owner enter again.
void tSyncDatabase::Enter(const AnsiString& Where) {
  ShortString Waiting;
  {
    // The owner's tag is read before the lock is ours, while its holder
    // may store another one.
    std::lock_guard<std::mutex> G(OwnerTagLock);
    Waiting = CheckpointTag({"DBE(", Where, "/", CritSectOwnedBy, ")"});
  }
  Checkpoint(Waiting);
  CritSect.Acquire();
  Checkpoint(CheckpointTag({"DBEOK(", Where, ")"}));
  // The tag has its own lock because waiting threads read it without holding CritSect.
  std::lock_guard<std::mutex> G(OwnerTagLock);
  if (CritSectOwnedBy != Where) CritSectOwnedBy = Where;
}

void tSyncDatabase::Leave() {
  // Read while the lock is still held; after the release another thread could already have put its
  // own name there. OwnerTagLock is not needed, as only the holder changes the tag.
  Checkpoint(CheckpointTag({"DBLV:", CritSectOwnedBy}));
  CritSect.Release();
}

bool tSyncDatabase::DeleteRecord(const UnicodeString& path) {
  // The look-up may complete the path it is given, so it gets a copy instead of the caller's text.
  UnicodeString P = path;
  return DeleteRecord(P, false);
}

// The look-up leaves the folder's list in use, hence the release on both ways out. Num is passed
// on even when nothing was found.
bool tSyncDatabase::DeleteRecord(UnicodeString& path, bool PathisHandled) {
  TDBLock L(*this, "DelR");
  const int64_t Num = FindRecord(path, true, false, PathisHandled, false);
  bool Deleted = false;
  try {
    if (Num > 0) Deleted = DeleteRecordByID(Num);
  } catch (...) {
    UnlockListUsage(Num, u"DBDeleteRecord");
    throw;
  }
  UnlockListUsage(Num, u"DBDeleteRecord");
  return Deleted;
}

bool tSyncDatabase::IsEmpty() {
  // Only filled because the call asks for it; the answer rests on the number of folders.
  int32_t Entries = 0;
  return CountFastFolders(Entries) == 0;
}

void tSyncDatabase::CheckFileRecord(tDBFileRec& rec) {
  // An upper half below 10 means less than 10 times 2 to the 32nd steps of 100 nanoseconds, about
  // 72 minutes after the zero of file times. An empty file with such a time is taken for one that
  // was never there; folders are exempt.
  if ((rec.Flags & dbfExists) && rec.FileSize == 0 && (uint64_t(rec.FileTime) >> 32) < 10 &&
      !(rec.Flags & dbfFolder))
    rec.Flags &= ~dbfExists;
}

bool tSyncDatabase::LogDatabasePerformance() {
  // Without a debugger nothing is printed, and the result is true in both cases.
  if (!DebugMode()) return true;
  auto Sec = [](double S) {
    char B[32];
    std::snprintf(B, sizeof B, "%.2fs", S);
    return UTF8Decode(B);
  };
  auto Line = [](const UnicodeString& L) { WriteConsoleLine(L); };
  Line(FormatDateTime(u"hh:nn:ss.zzz", Now()) + u" Database performance");
  if (FastFolderSleeps > 0) Line(u"FastFolderSleeps=" + IntToStr(FastFolderSleeps));
  const std::pair<const char16_t*, double> Plain[] = {{u"AddRecord=", AddRecordSeconds},
                                                      {u"FindRecord=", FindRecordSeconds},
                                                      {u"AddAlternates=", AddAlternatesSeconds},
                                                      {u"FindParent=", FindParentSeconds},
                                                      {u"OpenFolder=", OpenFolderSeconds}};
  for (const auto& [Name, S] : Plain)
    if (S > 0) Line(Name + Sec(S));
  auto WithCount = [&](const char16_t* Name, double S, int64_t N) {
    if (S > 0 || N > 0) Line(Name + Sec(S) + u", " + IntToStr(N) + u" invocations");
  };
  WithCount(u"Commit=", CommitSeconds, CommitCount);
  WithCount(u"ReadFastFolder=", ReadFastFolderSeconds, ReadFastFolderCount);
  if (ReadFastFolderSecondsPartOne > 0)
    Line(u"ReadFastFolder (Part One)=" + Sec(ReadFastFolderSecondsPartOne));
  if (ReadFastFolderSecondsPartTwo > 0)
    Line(u"ReadFastFolder (Part Two)=" + Sec(ReadFastFolderSecondsPartTwo));
  if (ReadFastFolderSecondsBlob > 0)
    Line(u"ReadFastFolder (Blob)=" + Sec(ReadFastFolderSecondsBlob));
  if (WriteFastFolderSeconds > 0 || WriteFastFolderCount > 0)
    Line(u"WriteFastFolder=" + Sec(WriteFastFolderSeconds) + u", " + u" Field Processing=" +
         Sec(WriteFFFieldSeconds) + u", " + u" BLOBs=" + Sec(WriteFFBlobSeconds) + u", " +
         IntToStr(WriteFastFolderCount) + u" invocations, of which BLOBs: " +
         IntToStr(WriteFFBlobCount));
  WithCount(u"Compression=", CompressionSeconds, CompressionCount.load());
  WithCount(u"Decompression=", DecompressionSeconds, DecompressionCount.load());
  WithCount(u"FCFindRec=", FCFindRecSeconds, FCFindRecCounts);
  WithCount(u"FCAddRec=", FCAddRecSeconds, FCAddRecCounts);
  WithCount(u"FCLoadRec=", FCLoadRecSeconds, FCLoadRecCounts);
  WithCount(u"FCSortRec=", FCSortRecSeconds, FCSortRecCounts);
  WithCount(u"FCSaveRec=", FCSaveRecSeconds, FCSaveRecCounts);
  return true;
}

// ===========================================================================
// Folder contents

bool TEntryInfo::IsFolder() const {
  // The slots where the item exists decide. The folder bit of the others counts only when it
  // exists nowhere, so a file in slot 1 beside a deleted folder of that name in slot 2 is a file,
  // while a folder deleted everywhere stays a folder.
  bool ExistsSomewhere = false, FolderWhereExists = false, FolderAnywhere = false;
  for (int32_t i = 1; i <= DBVolSlots; ++i) {
    const uint32_t F = VolData[i].Flags;
    if (F & dbfFolder) FolderAnywhere = true;
    if (F & dbfExists) {
      ExistsSomewhere = true;
      if (F & dbfFolder) FolderWhereExists = true;
    }
  }
  return ExistsSomewhere ? FolderWhereExists : FolderAnywhere;
}

TFolderContents::TFolderContents(tSyncDatabase* ADB)
    : DB(ADB), CritSect("TFolderContents.CritSect") {
  MaxFileID = 0;
}

TFolderContents::~TFolderContents() {
  Checkpoint(ShortString("FC.Destroy"));
  // An exception that leaves a destructor ends the program, so the one Clear raises for a folder
  // in use is held back here.
  try {
    Clear(true);
  } catch (...) {
    // A folder still in use is freed anyway; its users are reported by Clear.
  }
}

// True only when the key differs from the name, with the key in Folded: "Readme" gives "README".
// For "README", and for any name when case matters, it returns false and the name is its own key,
// which saves a second string per item.
bool TFolderContents::FoldedKey(const UTF8String& NameUTF8, std::string& Folded) const {
  if (DB && DB->FCaseSensitive) return false;
  bool Ascii = true, Lower = false;
  for (char C : NameUTF8)
    if (uint8_t(C) >= 0x80) {
      Ascii = false;
      break;
    } else if (C >= 'a' && C <= 'z')
      Lower = true;
  if (Ascii) {
    if (!Lower) return false;
    Folded = NameUTF8;
    for (char& C : Folded)
      if (C >= 'a' && C <= 'z') C = char(C - 'a' + 'A');
    return true;
  }
  // Other letters cannot be raised byte by byte, so the name goes through UTF-16 and back.
  Folded = UTF8Encode(UpperCaseW(UTF8Decode(NameUTF8)));
  if (Folded != NameUTF8) return true;
  Folded.clear();
  return false;
}

std::string TFolderContents::KeyOf(const UTF8String& NameUTF8) const {
  std::string Folded;
  return FoldedKey(NameUTF8, Folded) ? Folded : NameUTF8;
}

void TFolderContents::BuildKeys() {
  // The set is built only when a question needs it and is then kept in step by each change. If a
  // duplicate raises halfway, the flag stays false and the next call starts over with an empty
  // set.
  if (FKeysBuilt) return;
  FKeys.clear();
  FKeys.reserve(FList.size());
  for (const TItem& It : FList)
    if (!FKeys.insert(It.Key()).second)
      throw ESyncDatabaseException(u"Duplicate name in folder contents: " + UTF8Decode(It.Name) +
                                   u" in " + FolderPathW);
  FKeysBuilt = true;
}

bool TFolderContents::HasKey(const std::string& Key) {
  // A sorted list answers by itself; the set, with a copy of each key, is spared.
  if (!FKeysBuilt && Sorted())
    return std::binary_search(FList.begin(), FList.end(), Key, [](const auto& A, const auto& B) {
      // The search calls this with item and text in either order, so the order is told apart by
      // the type of the first argument.
      if constexpr (std::is_same_v<std::decay_t<decltype(A)>, TItem>)
        return A.Key() < B;
      else
        return A < B.Key();
    });
  BuildKeys();
  return FKeys.count(Key) != 0;
}

void TFolderContents::CheckNoDuplicates() const {
  // A sorted list grew by strictly larger keys or was checked before it was sorted, so equal keys
  // cannot be in it.
  if (Sorted()) return;
  std::vector<const TItem*> ByKey;
  ByKey.reserve(FList.size());
  for (const TItem& It : FList)
    ByKey.push_back(&It);
  // Any order finds equal keys side by side; by length first is cheapest.
  std::sort(ByKey.begin(), ByKey.end(), [](const TItem* A, const TItem* B) {
    const std::string &KA = A->Key(), &KB = B->Key();
    return KA.size() != KB.size() ? KA.size() < KB.size() : KA < KB;
  });
  // The later one of the pair is named: both point into the same vector, so the larger pointer is
  // the later entry.
  for (size_t I = 1; I < ByKey.size(); ++I)
    if (ByKey[I - 1]->Key() == ByKey[I]->Key())
      throw ESyncDatabaseException(u"Duplicate name in folder contents: " +
                                   UTF8Decode(std::max(ByKey[I - 1], ByKey[I])->Name) + u" in " +
                                   FolderPathW);
}

// A recycled entry still carries the values of its last file, so this suits only callers that set
// each field, as ReadEntryInfo does. AddRecord sets no alternates and therefore makes a fresh one.
std::unique_ptr<TEntryInfo> TFolderContents::NewInfo() {
  if (FSpare.empty()) return std::make_unique<TEntryInfo>();
  std::unique_ptr<TEntryInfo> E = std::move(FSpare.back());
  FSpare.pop_back();
  return E;
}

// The reference points into the list and becomes invalid as soon as an entry is added, removed or
// moved.
const UTF8String& TFolderContents::NameAt(int64_t Idx) const {
  CheckPosition(Idx, "NameAt");
  return FList[size_t(Idx - 1)].Name;
}

TEntryInfo& TFolderContents::InfoAt(int64_t Idx) {
  CheckPosition(Idx, "InfoAt");
  return *FList[size_t(Idx - 1)].Info;
}

void TFolderContents::CheckPosition(int64_t Idx, const char* Where) const {
  if (Idx < 1 || Idx > Count())
    throw Exception(u"TFolderContents." + UTF8Decode(Where) + u": invalid num " + IntToStr(Idx) +
                    u" (Count=" + IntToStr(Count()) + u")");
}

// Returns the new position, counted from 1. After "A" and "C", "D" extends the sorted part without
// any look-up, while "B" goes through the key check and stays in the unsorted tail. Unchecked
// skips that check when no key set exists, and then the caller owes a CheckNoDuplicates at the
// end.
int64_t TFolderContents::Append(UTF8String NameUTF8, std::unique_ptr<TEntryInfo> Info,
                                bool Unchecked) {
  std::string Folded;
  const std::string& Key = FoldedKey(NameUTF8, Folded) ? Folded : NameUTF8;
  // Names added in order keep the list sorted, and a name after every
  // other one is new.
  const bool InOrder = FSortedCount == FList.size() && (FList.empty() || FList.back().Key() < Key);
  // Once the set exists, even names in order have to enter it, or it would later deny that they
  // are there.
  if (FKeysBuilt || (!InOrder && !Unchecked)) {
    BuildKeys();
    if (!FKeys.insert(Key).second)
      throw ESyncDatabaseException(u"Duplicate name in folder contents: " + UTF8Decode(NameUTF8) +
                                   u" in " + FolderPathW);
  }
  // Key refers to one of the two strings that are moved away here, so it must not be used after
  // this line.
  FList.push_back(TItem{std::move(NameUTF8), std::move(Folded), std::move(Info)});
  if (InOrder) FSortedCount = FList.size();
  return Count();
}

void TFolderContents::Clear(bool ClearFolderIDandPath) {
  static const ShortString Tag_("FC.Clear");
  Checkpoint(Tag_);
  // A count above 0 means that someone still works with these entries, and clearing would take
  // them away, so it raises. A negative count is only logged and set back to 0, unless a debugger
  // is attached.
  const int32_t U = UsageCount.load();
  if (U != 0) {
    WriteConsoleLine(u"Clear but usage is " + IntToStr(U) + u": " + FolderPathW);
    if (U > 0 || DebugMode())
      throw Exception(u"TFolderContents.Clear: UsageCount=" + IntToStr(U) + u", Path=" +
                      FolderPathW);
    UsageCount = 0;
  }
  const int32_t L = LockListCount.load();
  if (L != 0) {
    WriteConsoleLine(u"Clear but locklistcount is " + IntToStr(L) + u": " + FolderPathW);
    if (L > 0 || DebugMode())
      throw Exception(u"TFolderContents.Clear: LockListCount=" + IntToStr(L) + u", Path=" +
                      FolderPathW);
    LockListCount = 0;
  }
  // The entries' storage serves the next folder read, up to a bound: a
  // listing's folders are small, and a big folder's spares would only add
  // to the run's peak.
  constexpr size_t KeepAtMost = 256;
  for (TItem& It : FList)
    if (It.Info && FSpare.size() < KeepAtMost) FSpare.push_back(std::move(It.Info));
  FList.clear();
  FKeys.clear();
  FKeysBuilt = false;
  FSortedCount = 0;
  // True leaves a blank object for another folder. False keeps the identity and marks the folder
  // as changed, so that its emptied contents get stored.
  if (ClearFolderIDandPath) {
    FolderID = 0;
    FolderPathW.clear();
    FolderPathUTF8.clear();
    Changed = false;
    ExistsInDB = false;
  } else {
    Changed = true;
  }
  lastusedperfcounter = 0;
  MaxFileID = 0;
  FileCount = 0;
  FolderCount = 0;
  VolCounts = TVolCountArray{};
  MarkedUnreadable = TVolArray<bool>{};
  NeedToMakeSureFolderListedInParent = true;
}

void TFolderContents::Enter() {
  CritSect.Acquire();
}

void TFolderContents::Leave() {
  CritSect.Release();
}

void TFolderContents::EnterUsage() {
  static const ShortString Tag_("FC.EU");
  Checkpoint(Tag_);
  // Keeps the folder from being cleared, but not its entries from moving; positions are held by
  // LockListCount.
  ++UsageCount;
}

void TFolderContents::LeaveUsage(const UnicodeString& where) {
  static const ShortString Tag_("FC.LU");
  Checkpoint(Tag_);
  const int32_t N = --UsageCount;
  // One leave too many shows that the calls do not pair, and from then on the count protects
  // nobody; this raises even without a debugger, unlike UnlockList.
  if (N < 0) throw Exception(u"LeaveUsage(" + where + u")=" + IntToStr(N) + u" for " + FolderPathW);
}

void TFolderContents::LockList() {
  static const ShortString Tag_("FC.LL");
  Checkpoint(Tag_);
  // Raised inside the critical section, so a thread that found the count at 0 while holding it can
  // change the list without a new user slipping in.
  Enter();
  ++LockListCount;
  Leave();
}

void TFolderContents::UnlockList(const UnicodeString& where) {
  static const ShortString Tag_("FC.UL");
  Checkpoint(Tag_);
  // Lowered without the critical section; a thread waiting for the count to reach 0 sees it at its
  // next look.
  const int32_t N = --LockListCount;
  if (N < 0) {
    WriteConsoleLine(u"Unlocked (" + where + u") to " + IntToStr(N) + u": " + FolderPathW);
    LockListCount = 0;
    if (DebugMode())
      throw Exception(u"TFolderContents.UnLock: LockListCount<0 (" + where + u") for " +
                      FolderPathW);
  }
}

// Entered with the critical section held once, and left with it held. It is given up while
// waiting, because a user of the list may need it in order to finish. The list can change in that
// time, so whatever the caller knew about it has to be looked up again.
void TFolderContents::MakeSureListUnlockedInsideCS() {
  Checkpoint(ShortString("FC.ULI"));
  int32_t Rounds = 0;
  while (LockListCount.load() > 0) {
    Leave();
    while (LockListCount.load() > 0) {
      // 600 rounds of 100 milliseconds give the users of the list about a minute.
      if (++Rounds >= 600) {
        // Taken again before raising, since the caller's lock object will release it during
        // unwinding.
        Enter();
        throw EDBException(u"DB Internal Error: Timeout in MakeSureListUnlockedInsideCS");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Enter();
    if (LockListCount.load() > 0 && ++Rounds >= 600)
      throw EDBException(u"DB Internal Error: Too Many Retries in MakeSureListUnlockedInsideCS");
  }
  Checkpoint(ShortString("FC.ULIX"));
}

// The counterpart for callers that do not hold the critical section: it returns with it held, but
// raises without it. A caller therefore places it ahead of the block that releases on errors.
void TFolderContents::MakeSureListUnlockedAndEnterCS() {
  Checkpoint(ShortString("FC.ULE"));
  int32_t Rounds = 0;
  for (;;) {
    while (LockListCount.load() > 0) {
      if (++Rounds >= 600)
        throw EDBException(u"DB Internal Error: Timeout in MakeSureListUnlockedAndEnterCS");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Enter();
    // Asked again inside, because a new user may have come between the last look and the entry.
    if (LockListCount.load() == 0) break;
    Leave();
    if (++Rounds >= 600)
      throw EDBException(u"DB Internal Error: Too Many Retries in MakeSureListUnlockedAndEnterCS");
  }
  Checkpoint(ShortString("FC.ULEX"));
}

// Moves entries, so positions handed out earlier no longer apply afterwards.
void TFolderContents::SortList() {
  TTimed T(DB->FCSortRecSeconds);
  auto ByKey = [](const TItem& A, const TItem& B) { return A.Key() < B.Key(); };
  // A folder stored after a look-up comes back in order.
  if (!std::is_sorted(FList.begin(), FList.end(), ByKey))
    std::sort(FList.begin(), FList.end(), ByKey);
  FSortedCount = FList.size();
  ++DB->FCSortRecCounts;
}

void TFolderContents::CountEntry(const TEntryInfo& rec, int32_t Factor) {
  static const ShortString Tag_("FC.CnEn");
  Checkpoint(Tag_);
  CountEntryQuiet(rec, Factor);
}

// Keeps the totals in step with the slots. A change has to be framed by -1 with the old flags and
// +1 with the new ones, because the flags decide which totals are touched. This variant sets no
// checkpoint and serves the loop over a whole folder.
void TFolderContents::CountEntryQuiet(const TEntryInfo& rec, int32_t Factor) {
  for (int32_t i = 1; i <= DBVolSlots; ++i) {
    if (rec.VolData[i].Flags & dbfExists) {
      VolCounts[i] += Factor;
      // A negative total shows an unpaired call; it is only logged.
      if (VolCounts[i] < 0)
        WriteConsoleLine(u"CountEntry, VolCounts[" + IntToStr(i) + u"]=" + IntToStr(VolCounts[i]));
    }
  }
  if (rec.IsFolder())
    FolderCount += Factor;
  else
    FileCount += Factor;
}

// Searches the sorted front part first and then, if there is one, the tail of names added out of
// order. Although it only looks, it may sort the tail into the front, which shifts positions found
// earlier.
int64_t TFolderContents::FindRecordUTF8(const UTF8String& ItemNameUTF8) {
  if (FList.empty()) return 0;
  TTimed T(DB->FCFindRecSeconds);
  ++DB->FCFindRecCounts;
  const std::string Key = KeyOf(ItemNameUTF8);
  lastusedperfcounter = PerfCounterNow();
  const auto Sorted = FList.begin() + std::ptrdiff_t(FSortedCount);
  auto It = std::lower_bound(FList.begin(), Sorted, Key,
                             [](const TItem& A, const std::string& K) { return A.Key() < K; });
  if (It != Sorted && It->Key() == Key) return int64_t(It - FList.begin()) + 1;
  // Nothing lies behind the sorted part, so the name is not here and no key set is needed.
  if (Sorted == FList.end()) return 0;
  // A name not there needs no order: a folder filled record by record looks
  // up every new name first.
  BuildKeys();
  if (!FKeys.count(Key)) return 0;
  return FindInUnsortedTail(Key);
}

// Called only for a key known to be in the list. With 1000 sorted names and a tail of 64 the tail
// is scanned from its end; with 65 it is merged, and the next 64 names can be scanned again.
int64_t TFolderContents::FindInUnsortedTail(const std::string& Key) {
  constexpr size_t ScanAtMost = 64;
  // The names added last are looked up soonest.
  if (FList.size() - FSortedCount <= ScanAtMost)
    for (size_t I = FList.size(); I > FSortedCount; --I)
      if (FList[I - 1].Key() == Key) return int64_t(I);
  // A longer tail is sorted and merged in: at most once per so many names.
  auto ByKey = [](const TItem& A, const TItem& B) { return A.Key() < B.Key(); };
  {
    TTimed T(DB->FCSortRecSeconds);
    const auto Sorted = FList.begin() + std::ptrdiff_t(FSortedCount);
    std::sort(Sorted, FList.end(), ByKey);
    // Needs both parts sorted by the same comparison, which holds for the front by FSortedCount
    // and for the tail by the line before.
    std::inplace_merge(FList.begin(), Sorted, FList.end(), ByKey);
    FSortedCount = FList.size();
    ++DB->FCSortRecCounts;
  }
  auto It = std::lower_bound(FList.begin(), FList.end(), Key,
                             [](const TItem& A, const std::string& K) { return A.Key() < K; });
  if (It == FList.end() || It->Key() != Key) return 0;
  return int64_t(It - FList.begin()) + 1;
}

int64_t TFolderContents::FindRecord(const UnicodeString& ItemName) {
  Checkpoint(ShortString("FC.FindRec"));
  return FindRecordUTF8(UTF8Encode(ItemName));
}

// Stores rec under the last part of ItemName and returns the position. An entry of that name is
// overwritten, so the name stays unique. With LockList the list stays locked for the caller, who
// has to release it with UnlockList.
int64_t TFolderContents::AddRecord(const UnicodeString& ItemName, tDatabaseRec& rec,
                                   bool DoNotCheckExisting, bool LockList) {
  Checkpoint(ShortString("FC.AddRec"));
  const UTF8String Name = UTF8Encode(LastPathPart(ItemName));
  TCriticalSectionLock Lock(CritSect);
  Changed = true;
  int64_t Pos = 0;
  {
    TTimed T(DB->FCAddRecSeconds);
    auto FindExisting = [&] {
      Pos = FindRecordUTF8(Name);
      if (Pos > 0) {
        if (LockList) ++LockListCount;
        // Taken out of the totals with its old flags, since the values are overwritten further
        // down and the final +1 counts the new ones.
        CountEntry(*FList[size_t(Pos - 1)].Info, -1);
      }
    };
    if (!DoNotCheckExisting) FindExisting();
    if (Pos == 0) {
      // Appending can move the whole list, so it waits until nobody relies on it. The critical
      // section is free meanwhile and another thread may add the same name, hence the new question
      // below, which also catches a caller that wrongly skipped the check.
      MakeSureListUnlockedInsideCS();
      if (HasKey(KeyOf(Name))) {
        // The name is there after all: update it in place.
        FindExisting();
      } else {
        // Raised only after the wait; earlier, the wait would be for this very lock.
        if (LockList) ++LockListCount;
        Pos = Append(Name, std::make_unique<TEntryInfo>());
      }
    }
    ++DB->FCAddRecCounts;
  }
  TEntryInfo& Info = *FList[size_t(Pos - 1)].Info;
  Info.OrigNamesUTF8 = rec.OrigNamesUTF8;
  Info.VolData = rec.VolData;
  Info.FileID = rec.FileID;
  // Only grows, so it stays at the highest ID seen even after that entry is deleted.
  if (Info.FileID > MaxFileID) MaxFileID = Info.FileID;
  rec.ParentID = FolderID;
  CountEntry(Info, +1);
  lastusedperfcounter = PerfCounterNow();
  return Pos;
}

// Overwrites the entry at a position that an earlier look-up gave. A new name replaces only the
// last part and has to be free; an empty one keeps the old name.
bool TFolderContents::UpdateRecord(int64_t num, tDatabaseRec& rec) {
  Checkpoint(ShortString("FC.UpdateRec"));
  Changed = true;
  if (num < 1 || num > Count())
    throw Exception(u"TFolderContents.UpdateRecord: invalid num " + IntToStr(num) + u" (Count=" +
                    IntToStr(Count()) + u")");
  TCriticalSectionLock Lock(CritSect);
  TItem& It = FList[size_t(num - 1)];
  TEntryInfo& Info = *It.Info;
  CountEntry(Info, -1);
  const UTF8String Last = LastPathPartUTF8(rec.NameUTF8);
  if (!Last.empty() && Last != It.Name) {
    std::string Folded;
    const std::string& Key = FoldedKey(Last, Folded) ? Folded : Last;
    // If only the case changed, as from "readme" to "README", the key is the same and the entry
    // keeps its place in the order.
    if (Key != It.Key()) {
      if (HasKey(Key)) {
        // The entry was already taken out of the totals; it stays in the list, so it is counted
        // again before raising.
        CountEntry(Info, +1);
        throw ESyncDatabaseException(u"Duplicate name in folder contents: " + UTF8Decode(Last) +
                                     u" in " + FolderPathW);
      }
      if (FKeysBuilt) {
        FKeys.erase(It.Key());
        FKeys.insert(Key);
      }
      // Renamed in place: the list is in order again only once sorted.
      FSortedCount = 0;
    }
    It.Name = Last;
    It.Folded = std::move(Folded);
  }
  Info.OrigNamesUTF8 = rec.OrigNamesUTF8;
  Info.VolData = rec.VolData;
  // An ID of 0 means that the caller does not know it, and the stored one is kept.
  if (rec.FileID != 0) {
    if (DebugMode() && Info.FileID != 0 && Info.FileID != rec.FileID)
      throw Exception(u"LInfo.FileID<>rec.FileID");
    Info.FileID = rec.FileID;
  }
  if (Info.FileID > MaxFileID) MaxFileID = Info.FileID;
  rec.ParentID = FolderID;
  CountEntry(Info, +1);
  return true;
}

// Fills rec from the entry and returns the same position. The full name is put together from the
// folder and the item, and the other fields of the record are the folder's own.
int64_t TFolderContents::ReadRecord(int64_t Idx, tDatabaseRec& rec) {
  static const ShortString Tag_("FC.ReadRec");
  Checkpoint(Tag_);
  CheckPosition(Idx, "ReadRecord");
  const TItem& It = FList[size_t(Idx - 1)];
  rec.RecordType = rtMain;
  rec.NameUTF8.assign(FolderPathUTF8);
  // The root's path already ends in a delimiter: "\" and "a" give "\a", "\docs" and "a" give
  // "\docs\a".
  if (rec.NameUTF8.empty() || rec.NameUTF8.back() != '\\') rec.NameUTF8 += '\\';
  rec.NameUTF8 += It.Name;
  rec.VolData = It.Info->VolData;
  // Most slots have no original name: nothing to copy.
  for (int32_t i = 0; i < DBVolSlots; ++i)
    if (!rec.OrigNamesUTF8.Slot[i].empty() || !It.Info->OrigNamesUTF8.Slot[i].empty())
      rec.OrigNamesUTF8.Slot[i] = It.Info->OrigNamesUTF8.Slot[i];
  rec.FileID = It.Info->FileID;
  rec.ParentID = FolderID;
  if (rec.FileID > MaxFileID) MaxFileID = rec.FileID;
  return Idx;
}

// Removing an entry shifts all those behind it, so it waits for the users of the list first.
// WasFolder is set only when the name was found.
bool TFolderContents::DeleteRecord(const UnicodeString& ItemName, bool& WasFolder) {
  Checkpoint(ShortString("FC.DelRec"));
  // Stands outside the try block because it raises without holding the critical section, which the
  // handler would otherwise release once too often.
  MakeSureListUnlockedAndEnterCS();
  bool Deleted = false;
  try {
    const int64_t Pos = FindRecord(ItemName);
    if (Pos > 0) {
      TItem& It = FList[size_t(Pos - 1)];
      // The totals, the folder question and the key all need the entry, so they come before the
      // erase.
      CountEntry(*It.Info, -1);
      WasFolder = It.Info->IsFolder();
      if (FKeysBuilt) FKeys.erase(It.Key());
      FList.erase(FList.begin() + (Pos - 1));
      // With 5 sorted entries, deleting position 3 leaves 4 of them, while deleting position 7
      // from the tail leaves the 5 as they are.
      if (size_t(Pos) <= FSortedCount) --FSortedCount;
      Changed = true;
      Deleted = true;
    }
  } catch (...) {
    Leave();
    throw;
  }
  Leave();
  Checkpoint(ShortString("FC.DelRecX"));
  return Deleted;
}

// Takes one volume out of all records, as needed when its slot goes to another volume; the entries
// and their other slots stay.
void TFolderContents::ClearVolInAllRecords(int32_t vol) {
  Checkpoint(ShortString("FC.ClearVol"));
  TCriticalSectionLock Lock(CritSect);
  for (TItem& It : FList)
    It.Info->VolData[vol] = tDBFileRec{};
  VolCounts[vol] = 0;
  Changed = true;
}

// Replaces the alternates of an entry. The mark goes into dbrec only, so the caller still has to
// write that record for the stored flags to show it.
bool TFolderContents::AddAlternates(tDatabaseRec& dbrec, int64_t Idx,
                                    const TAlternateFileNames* Alternates, int32_t VolIdx) {
  Checkpoint(ShortString("FC.AddAlt"));
  TCriticalSectionLock Lock(CritSect);
  tDatabaseRec::MarkDataPresent(dbrec, rtAlternates, VolIdx);
  CheckPosition(Idx, "AddAlternates");
  TEntryInfo& Info = *FList[size_t(Idx - 1)].Info;
  const int32_t N = Alternates ? Alternates->Count() : 0;
  // No names, or just the one the slot already has as its original name, say nothing new, so an
  // empty list is stored. The folder counts as changed only if there was something to remove.
  if (N == 0 || (N == 1 && VolIdx >= 1 && VolIdx <= DBVolSlots &&
                 UTF8Encode(Alternates->GetNameByIndex(0)) == Info.OrigNamesUTF8[VolIdx])) {
    if (!Info.AlternatesUTF8.empty()) Changed = true;
    Info.ClearAlternates();
    return true;
  }
  Info.ClearAlternates();
  Changed = true;
  lastusedperfcounter = PerfCounterNow();
  for (int32_t i = 0; i < N; ++i) {
    TEntryInfo::TAlternate A;
    A.NameUTF8 = UTF8Encode(Alternates->GetNameByIndex(i));
    A.Info = std::make_unique<TAlternatesInfo>();
    // A name without directory data keeps the default values of its info, but it does get an info,
    // which the writer demands.
    if (const DirType* D = Alternates->GetDirRecByIndex(i)) {
      A.Info->Kind = D->CPKind;
      A.Info->SeqID = int32_t(D->SeqID);
      A.Info->SeqNum = int32_t(D->SeqNum);
      A.Info->DependsOnSequenceNumber = D->DependsOn;
    }
    Info.AlternatesUTF8.push_back(std::move(A));
  }
  return true;
}

// Returns a new list that the caller has to free, or null when the entry has no alternates.
TAlternateFileNames* TFolderContents::GetAlternates(const tDatabaseRec& dbrec, int64_t Idx,
                                                    int32_t VolIdx, PInt64Array seqids,
                                                    PInt64Array seqnums, PInt64Array depons,
                                                    PInt64Array kinds) {
  Checkpoint(ShortString("FC.GetAlt"));
  std::unique_ptr<TAlternateFileNames> List;
  {
    TCriticalSectionLock Lock(CritSect);
    CheckPosition(Idx, "GetAlternates");
    const TEntryInfo& Info = *FList[size_t(Idx - 1)].Info;
    if (Info.AlternatesUTF8.empty()) return nullptr;
    List = std::make_unique<TAlternateFileNames>();
    const size_t N = Info.AlternatesUTF8.size();
    // The record's name is compared without its leading delimiter, as alternates are stored
    // without one.
    const UTF8String RecName = !dbrec.NameUTF8.empty() && dbrec.NameUTF8[0] == '\\'
                                   ? dbrec.NameUTF8.substr(1)
                                   : dbrec.NameUTF8;
    for (size_t i = 0; i < N; ++i) {
      const auto& A = Info.AlternatesUTF8[i];
      auto Item = std::make_unique<DirType>();
      Item->Name = UTF8Decode(A.NameUTF8);
      // Time and size are kept for the record's own name only; the other alternates come back
      // without them.
      if (A.NameUTF8 == RecName && VolIdx >= 1 && VolIdx <= DBVolSlots) {
        Item->Time = dbrec.VolData[VolIdx].FileTime;
        Item->Size = dbrec.VolData[VolIdx].FileSize;
      }
      if (A.Info) {
        Item->SeqID = uint32_t(A.Info->SeqID);
        Item->SeqNum = uint32_t(A.Info->SeqNum);
        Item->DependsOn = A.Info->DependsOnSequenceNumber;
        Item->CPKind = int8_t(A.Info->Kind);
      }
      // A braced list is evaluated from left to right, so the name is copied before Item is moved
      // away.
      List->Data.push_back({Item->Name, std::move(Item)});
    }
  }
  // Has to come before the arrays are filled, as their index follows the sorted list.
  List->Sort();
  // The facts of each name in the order of the sorted names.
  if (seqids) {
    const size_t N = size_t(List->Count());
    seqids->assign(N, 0);
    if (seqnums) seqnums->assign(N, 0);
    if (depons) depons->assign(N, 0);
    if (kinds) kinds->assign(N, 0);
    for (size_t i = 0; i < N; ++i) {
      const PDirType D = List->GetDirRecByIndex(int32_t(i));
      (*seqids)[i] = D->SeqID;
      if (seqnums) (*seqnums)[i] = D->SeqNum;
      if (depons) (*depons)[i] = D->DependsOn;
      if (kinds) (*kinds)[i] = D->CPKind;
    }
  }
  return List.release();
}

// Writes the tag, then the compressed body: the number of entries, each name with its data, and
// TagEnd.
void TFolderContents::WriteToStream(TMemoryStream* Stream) {
  Checkpoint(ShortString("FC.WriteStr"));
  TTimed Total(DB->FCSaveRecSeconds);
  ++DB->FCSaveRecCounts;
  const uint32_t Tag = TagCompressed;
  // Stays outside the compression, because the reader needs it to know whether there is any.
  Stream->WriteBuffer(&Tag, 4);
  TBodyWriter W;
  W.U32(uint32_t(FList.size()));
  for (const TItem& It : FList) {
    W.Str(It.Name);
    WriteEntryInfo(W, *It.Info);
  }
  W.U32(TagEnd);
  Checkpoint(ShortString("FC.WriteStrF"));
  const auto Start = std::chrono::steady_clock::now();
  void* Out = nullptr;
  uint32_t OutLen = 0;
  if (W.Bytes.size() > 0xFFFFFFFFull) throw ESyncDatabaseException(u"Folder too large to store");
  SnappyCompress(W.Bytes.data(), uint32_t(W.Bytes.size()), Out, OutLen, false);
  // Frees the compressor's buffer even when writing to the stream raises.
  std::unique_ptr<void, decltype(&std::free)> Hold(Out, &std::free);
  Stream->WriteBuffer(Out, int32_t(OutLen));
  DB->CompressionSeconds += SecondsSince(Start);
  ++DB->CompressionCount;
  Checkpoint(ShortString("FC.WriteStrX"));
}

// Adds the stored entries to those already in the list, so the caller clears the folder first. Any
// damage ends in an exception, which can leave part of the entries in the list.
void TFolderContents::ReadFromStream(TMemoryStream* Stream) {
  static const ShortString Tag_("FC.RdStr");
  Checkpoint(Tag_);
  TTimed Total(DB->FCLoadRecSeconds);
  ++DB->FCLoadRecCounts;
  const auto* Base = static_cast<const uint8_t*>(Stream->Memory());
  const size_t Size = size_t(Stream->Size());
  if (Size < 4) throw ESyncDatabaseException(u"Invalid Folder Contents Data (1)");
  uint32_t Tag = 0;
  std::memcpy(&Tag, Base, 4);
  if (Tag != TagUTF16 && Tag != TagUTF8 && Tag != TagCompressed)
    throw ESyncDatabaseException(u"Invalid Folder Contents Data (1)");
  const uint8_t* Body = Base + 4;
  size_t BodyLen = Size - 4;
  if (Tag == TagCompressed) {
    const auto Start = std::chrono::steady_clock::now();
    // The buffer is kept from one folder to the next, so it need not be allocated for each.
    if (!FPlain) FPlain = std::make_unique<TMemoryStream>();
    TMemoryStream* Plain = FPlain.get();
    Plain->SetSize(0);
    Stream->SetPosition(4);
    try {
      ReadDecompressedFrom(Stream, Plain);
    } catch (const ESyncDatabaseException&) {
      throw;
    } catch (const std::exception& E) {
      throw ESyncDatabaseException(u"Invalid Folder Contents Data (compressed body): " +
                                   UTF8Decode(E.what()));
    }
    Body = static_cast<const uint8_t*>(Plain->Memory());
    BodyLen = size_t(Plain->Size());
    DB->DecompressionSeconds += SecondsSince(Start);
    ++DB->DecompressionCount;
  }
  // Items are appended, and stay counted as sorted only while in order.
  TBodyReader R(Body, BodyLen, Tag == TagUTF16);
  const int32_t N = R.I32();
  if (N < 0) throw ESyncDatabaseException(u"Invalid Folder Contents Data (2)");
  // Each entry takes at least its name's length field: a count the body
  // cannot hold is not reserved for.
  if (size_t(N) <= BodyLen / 4) FList.reserve(FList.size() + size_t(N));
  // Without a name set, names out of order are checked for duplicates once
  // at the end.
  const bool Deferred = !FKeysBuilt;
  for (int32_t i = 0; i < N; ++i) {
    UTF8String Name = R.Str("Invalid Folder Contents Stream");
    std::unique_ptr<TEntryInfo> Info = NewInfo();
    ReadEntryInfo(R, *Info);
    // Refers to the entry itself, not to the pointer, so it stays valid when the pointer is moved
    // into the list below.
    const TEntryInfo& Ref = *Info;
    if (Ref.FileID > MaxFileID) MaxFileID = Ref.FileID;
    Append(std::move(Name), std::move(Info), Deferred);
    CountEntryQuiet(Ref, +1);
  }
  static const ShortString CountTag("FC.CnEn");
  Checkpoint(CountTag);
  // Arriving exactly at this mark shows that the count and the lengths of all entries fit
  // together.
  if (R.U32() != TagEnd) throw ESyncDatabaseException(u"Invalid Folder Contents Data (1)");
  if (Deferred) CheckNoDuplicates();
  // A big folder's room is not kept for the small ones after it.
  constexpr int64_t KeepPlainAtMost = 1 << 20;
  if (FPlain && FPlain->Size() > KeepPlainAtMost) FPlain.reset();
}

void TFolderContents::DetermineFolderID() {
  Changed = true;
  // The root has the fixed ID 1. For another folder 0 and 1 both mean that it has none yet; an ID
  // already given is kept, since records refer to it as their parent.
  if (FolderPathW == u"\\")
    FolderID = 1;
  else if (FolderID == 0 || FolderID == 1)
    FolderID = int32_t(DB->GenerateNextFastFolderID());
}

void TFolderContents::ReadFromDatabase(const UnicodeString& APath) {
  Checkpoint(ShortString("FC.Read:" + UTF8Encode(APath)));
  Clear(true);
  FolderPathW = APath;
  FolderPathUTF8 = UTF8Encode(APath);
  FolderID = 0;
  DB->ReadFolderContents(FolderPathW, this, FolderID);
  // Derived again from FolderPathW after the read, so that both forms of the path agree.
  FolderPathUTF8 = UTF8Encode(FolderPathW);
  NeedToMakeSureFolderListedInParent = false;
  // The ID stays 0 when the folder is not stored yet, and WriteToDatabase then passes on that it
  // is new.
  ExistsInDB = FolderID > 0;
}

void TFolderContents::WriteToDatabase() {
  Checkpoint(ShortString("FC.WriteDB"));
  // A count of -1 tells a volume that could not be read from an empty one, which has 0.
  for (int32_t i = 1; i <= DBVolSlots; ++i)
    if (MarkedUnreadable[i]) VolCounts[i] = -1;
  // A failed write keeps the folder marked as changed: its contents are not stored.
  if (!DB->WriteFolderContents(FolderPathW, this, FolderID, ExistsInDB, FileCount, int32_t(Count()),
                               FolderCount, MaxFileID, VolCounts))
    throw ESyncDatabaseException(u"Could not store the folder contents of " + FolderPathW);
  Changed = false;
  ExistsInDB = true;
  Checkpoint(ShortString("FC.WriteDBX"));
}

// ===========================================================================
// Volume slots

namespace {

// Linux stand-in for the drive type: network file systems by their magic
// number, removable block devices by the kernel's "removable" mark.
enum class TDriveKind { Fixed, Removable, Network };

// Any failed query gives Fixed, so an unknown drive is treated like a built-in one.
TDriveKind DriveKindOf(const UnicodeString& Path) {
  struct statfs Fs {};
  const AnsiString Native = UTF8Encode(Path);
  if (statfs(Native.c_str(), &Fs) != 0) return TDriveKind::Fixed;
  if (NetworkFileSystemType(uint32_t(Fs.f_type))) return TDriveKind::Network;
  struct stat St {};
  if (stat(Native.c_str(), &St) != 0) return TDriveKind::Fixed;
  const std::string Sys =
      "/sys/dev/block/" + std::to_string(major(St.st_dev)) + ":" + std::to_string(minor(St.st_dev));
  // The mark belongs to the whole disk. A partition has none of its own, so the second try looks
  // one level up, in the directory of its disk.
  for (const char* Rel : {"/removable", "/../removable"}) {
    std::ifstream F(Sys + Rel);
    char C = 0;
    if (F.get(C)) return C == '1' ? TDriveKind::Removable : TDriveKind::Fixed;
  }
  return TDriveKind::Fixed;
}

uint32_t VolumeSerialOf(const UnicodeString& Path, UnicodeString* Label) {
  try {
    // The serial comes back through this global; setting it to 0 first keeps the serial of the
    // previous volume from being returned when none is found. 0 then makes DetermineVolIdx use a
    // hash of the path.
    LastVolumeSerial = 0;
    const UnicodeString L = GetVolumeNameSerial(Path, u"C:\\", u"D:\\", u"E:\\", 0);
    if (Label) *Label = L;
    return LastVolumeSerial;
  } catch (const std::exception& E) {
    if (DebugMode()) WriteConsoleLine(u"Vol Exception:" + UTF8Decode(E.what()));
    if (Label) Label->clear();
    return 0;
  }
}

// A URL's host, "/" and path, without the login: the volume a remote side's
// base names. Empty for a local path.
UnicodeString URLIdentity(const UnicodeString& URL) {
  if (!IsURLPath(URL)) return UnicodeString();
  const UnicodeString Stripped = StripLoginFromPath(URL, false);
  const size_t Scheme = Stripped.find(u"://");
  // The scheme is cut off, so the same host and path reached by another protocol name the same
  // volume. A host alone gets "/" behind it, which makes it equal to its root folder.
  const UnicodeString HostPath =
      Scheme == UnicodeString::npos ? Stripped : Stripped.substr(Scheme + 3);
  const size_t Slash = HostPath.find(u'/');
  return Slash == UnicodeString::npos
             ? HostPath + u"/"
             : HostPath.substr(0, Slash) + u"/" + HostPath.substr(Slash + 1);
}

// A slot's use is stored again only when its binding changed or its last
// use is a day old: the time only orders the slots for reuse, and a run
// that changes nothing should write nothing into the database.
bool SlotUnchanged(const tDBConfigRec& Stored, const tDBConfigRec& Now, int32_t Slot) {
  // Times are in days: a use half a day old is left as it is, one 1.2 days old is stored again. A
  // clock that was set back counts as a change.
  return Stored.VolIDs[Slot] == Now.VolIDs[Slot] && Stored.VolLabels[Slot] == Now.VolLabels[Slot] &&
         Stored.Paths[Slot] == Now.Paths[Slot] && Stored.SysIDs[Slot] == Now.SysIDs[Slot] &&
         Stored.VolSizes[Slot] == Now.VolSizes[Slot] &&
         Stored.VolFlags[Slot] == Now.VolFlags[Slot] &&
         Now.LastUsed[Slot] - Stored.LastUsed[Slot] < 1 &&
         Now.LastUsed[Slot] >= Stored.LastUsed[Slot];
}

bool SamePathText(const UnicodeString& A, const UnicodeString& B, bool CaseSensitive) {
  return CaseSensitive ? A == B : UpperCaseW(A) == UpperCaseW(B);
}

// Two paths with the same root text are taken to lie on one volume. "c:\x" gives "C:",
// "\\server\share\x" gives "\\SERVER\SHARE", a path with "/" its volume root, and anything else
// the whole text.
UnicodeString RootOfText(const UnicodeString& P) {
  if (P.size() >= 2 && P[1] == u':') return UpperCaseW(P.substr(0, 2));
  if (P.rfind(u"\\\\", 0) == 0) {
    size_t S = P.find(u'\\', 2);
    if (S != UnicodeString::npos) S = P.find(u'\\', S + 1);
    return UpperCaseW(P.substr(0, S));
  }
  if (!P.empty() && P[0] == u'/') {
    try {
      return VolumeRootOf(P);
    } catch (const std::exception&) {
      return u"/";
    }
  }
  return UpperCaseW(P);
}

} // namespace

// Finds the slot of the volume that holds s, or binds a free or the longest unused one, and
// returns its number from 1. differentfrom names the other side, whose ID must not be shared; "*"
// demands an ID made from the path.
int32_t tSyncDatabase::DetermineVolIdx(const UnicodeString& s, const UnicodeString& differentfrom,
                                       bool SameDrives) {
  AnsiString SysID, Label;
  uint32_t VolID = 0;
  bool Removable = false;
  // A remote side's volume is its server, named by the URL.
  const UnicodeString Ident = URLIdentity(s);
  const bool Remote = !Ident.empty();
  if (Remote) {
    VolID = uint32_t(FTPHash(Ident));
    SysID = UTF8Encode(Ident.substr(0, 100));
    Label = SysID;
  } else {
    const TDriveKind Kind = DriveKindOf(s);
    SysID = Kind == TDriveKind::Removable ? AnsiString("REMOVABLE")
            : Kind == TDriveKind::Network ? AnsiString("NETWORK")
                                          : UTF8Encode(ComputerName);
    if (SysID.size() > 100) SysID.resize(100);
    uint32_t Other = 0;
    const UnicodeString OtherIdent = URLIdentity(differentfrom);
    if (differentfrom.empty() || differentfrom == u"*")
      Other = 0;
    else if (!OtherIdent.empty())
      Other = uint32_t(FTPHash(OtherIdent));
    else
      Other = VolumeSerialOf(differentfrom, nullptr);
    UnicodeString L;
    VolID = VolumeSerialOf(s, &L);
    Label = UTF8Encode(L);
    Removable = Kind == TDriveKind::Removable;
    // Two folders on one disk have the same serial and would land in one slot, so the ID is then
    // derived from the path. The same goes for serials up to 10, which include the 0 of a failed
    // query.
    if (differentfrom == u"*" || VolID == Other || VolID <= 10) {
      int32_t H = VolumeNameHash(UTF8Encode(s));
      if (H < 10) H += 4096;
      VolID = uint32_t(H);
    }
  }
  // An ID of 0 would make the slot look free, so small values are raised out of that range.
  if (VolID < 10) VolID += 4096;

  tDBConfigRec Cfg;
  if (!ReadConfig(Cfg))
    throw ESyncDatabaseException(u"Cannot read the volume slots of " + dbfilename);
  int32_t Found = 0, FreeSlot = 0;
  const UTF8String PathUTF8 = UTF8Encode(s);
  auto PathPass = [&] {
    for (int32_t i = 1; i <= DBVolSlots && !Found; ++i)
      if (!Cfg.Paths[i].empty() && SamePathText(UTF8Decode(Cfg.Paths[i]), s, FCaseSensitive))
        Found = i;
  };
  auto IdPass = [&] {
    for (int32_t i = 1; i <= DBVolSlots && !Found; ++i)
      if (Cfg.VolIDs[i] == VolID) Found = i;
  };
  for (int32_t i = 1; i <= DBVolSlots; ++i)
    if (Cfg.VolIDs[i] == 0) {
      FreeSlot = i;
      break;
    }
  // On a common volume the ID says little about which folder is meant, so the path is asked first;
  // on different drives the ID comes first, as it survives a changed mount point.
  if (SameDrives) {
    PathPass();
    if (!Found) IdPass();
  } else {
    IdPass();
    if (!Found) PathPass();
  }
  const int64_t Size = Remote ? 0 : DiskTotalSize(s);
  // Copied before the slot is changed, for the comparison that decides whether anything is
  // written.
  const tDBConfigRec Stored = Cfg;
  if (!Found) {
    Found = FreeSlot;
    if (!Found) {
      // Starts far in the future, so that any real date is older and the slot unused for longest
      // wins.
      TDateTime Oldest = EncodeDate(2199, 12, 31);
      for (int32_t i = 1; i <= DBVolSlots; ++i)
        if (Cfg.LastUsed[i] < Oldest) {
          Oldest = Cfg.LastUsed[i];
          Found = i;
        }
      if (!Found) Found = 1;
      // The data in this slot describe the volume that is being pushed out; left in place, they
      // would be read as the history of the new one.
      ClearVolInAllRecords(Found);
    }
    // Only a newly bound slot gets the ID; a slot found by its path keeps the one it has.
    Cfg.VolIDs[Found] = VolID;
  }
  Cfg.LastUsed[Found] = Now();
  Cfg.VolLabels[Found] = Label;
  Cfg.Paths[Found] = PathUTF8;
  Cfg.SysIDs[Found] = SysID;
  Cfg.VolSizes[Found] = Size;
  if (Removable) Cfg.VolFlags[Found] = 1;
  if (SlotUnchanged(Stored, Cfg, Found)) return Found;
  if (!WriteConfig(Cfg))
    throw ESyncDatabaseException(u"Cannot store the volume slots of " + dbfilename);
  return Found;
}

bool tSyncDatabase::DetermineLeftVolIdx(const UnicodeString& s, const UnicodeString& differentfrom,
                                        const UnicodeString& profilepath, bool CalcOffsetsOnly,
                                        bool SameDrives) {
  // With CalcOffsetsOnly the slot stays as bound before and only the offset is renewed.
  if (!CalcOffsetsOnly) LeftVolIdx = DetermineVolIdx(s, differentfrom, SameDrives);
  LeftPathOffset = CalculatePathOffset(s, profilepath);
  return true;
}

bool tSyncDatabase::DetermineRightVolIdx(const UnicodeString& s, int32_t differentfrom,
                                         const UnicodeString& profilepath, bool CalcOffsetsOnly,
                                         bool SameDrives) {
  if (!CalcOffsetsOnly) {
    RightVolIdx = DetermineVolIdx(s, u"", SameDrives);
    // Landing in the left side's slot would let both sides overwrite each other, so a second try
    // uses an ID made from the path.
    if (RightVolIdx == differentfrom) RightVolIdx = DetermineVolIdx(s, u"*", SameDrives);
  }
  RightPathOffset = CalculatePathOffset(s, profilepath);
  return true;
}

// Binds both sides to slots and works out how the profile's folders lie relative to those the
// database was made for. The two database paths go in and out: empty ones are filled from the
// profile.
void tSyncDatabase::DetermineDatabaseVolIndices(const UnicodeString& LeftPath,
                                                const UnicodeString& RightPath,
                                                UnicodeString& DBLeftPath,
                                                UnicodeString& DBRightPath, bool CalcOffsetsOnly) {
  if (IsEmpty()) {
    DBLeftPath.clear();
    DBRightPath.clear();
  }
  const UnicodeString L = StripLoginFromPath(LeftPath, false);
  const UnicodeString R = StripLoginFromPath(RightPath, false);
  DBLeftPath = StripLoginFromPath(DBLeftPath, false);
  DBRightPath = StripLoginFromPath(DBRightPath, false);
  // Noted before the defaults are filled in; afterwards a given path could not be told from a
  // default.
  const bool HadLeft = !Trim(DBLeftPath).empty();
  const bool HadRight = !Trim(DBRightPath).empty();
  if (!HadLeft) DBLeftPath = Trim(L);
  if (!HadRight) DBRightPath = Trim(R);
  const bool SameDrives = RootOfText(DBLeftPath) == RootOfText(DBRightPath);
  // The slots as they were before this binding: whose sides they held.
  tDBConfigRec Before;
  // Has to be read before the binding below, which overwrites the paths this is about.
  const bool Judge = !CalcOffsetsOnly && ReadConfig(Before);
  const UnicodeString BoundLeft = DBLeftPath, BoundRight = DBRightPath;
  // The left side comes first, because the right one needs its slot to keep clear of it.
  DetermineLeftVolIdx(DBLeftPath, DBRightPath, L, CalcOffsetsOnly, SameDrives);
  DetermineRightVolIdx(DBRightPath, LeftVolIdx, R, CalcOffsetsOnly, SameDrives);
  // With just one path given, the other side is taken to be shifted by the same amount. If the
  // database belongs to "\a" and the left side is "\a\sub", the offset is "\..", and the right
  // database path becomes the parent of the right side.
  if (HadLeft != HadRight) {
    if (HadLeft) {
      RightPathOffset = LeftPathOffset;
      DBRightPath = CleanPathDelims(R + RightPathOffset);
    } else {
      LeftPathOffset = RightPathOffset;
      DBLeftPath = CleanPathDelims(L + LeftPathOffset);
    }
  }
  // The slots have to differ, whatever the search gave, as each side writes its own; the fixed
  // pair 1 and 2 is the last resort.
  if (LeftVolIdx == RightVolIdx) {
    LeftVolIdx = 1;
    RightVolIdx = 2;
  }
  if (Judge) DropHistoryOfOtherSides(Before, BoundLeft, BoundRight);
}

bool tSyncDatabase::SlotHeldSide(const tDBConfigRec& Before, int32_t Slot,
                                 const UnicodeString& Path) const {
  // A slot without a volume ID was free, so it held no history of this side.
  if (Slot < 1 || Slot > DBVolSlots || Before.VolIDs[Slot] == 0) return false;
  // A slot bound by a version that kept no paths cannot be judged: it is
  // taken as it is.
  if (Before.Paths[Slot].empty()) return true;
  return SamePathText(UTF8Decode(Before.Paths[Slot]), Path, FCaseSensitive);
}

void tSyncDatabase::DropHistoryOfOtherSides(const tDBConfigRec& Before, const UnicodeString& Left,
                                            const UnicodeString& Right) {
  // Both slots have to fit: a record compares the two sides, so one foreign side already makes it
  // meaningless.
  if (SlotHeldSide(Before, LeftVolIdx, Left) && SlotHeldSide(Before, RightVolIdx, Right)) return;
  if (IsEmpty()) return;
  // Records of other folders (a database shared with or copied from another
  // profile) say nothing about what was deleted here: this run starts from
  // no history, as a first run does.
  auto Was = [&](int32_t Slot) {
    return Slot >= 1 && Slot <= DBVolSlots && !Before.Paths[Slot].empty()
               ? UTF8Decode(Before.Paths[Slot])
               : UnicodeString(u"-");
  };
  ThreadLogLine(u"Die Datenbank " + dbfilename + u" gehört zu anderen Ordnern (" + Was(LeftVolIdx) +
                u", " + Was(RightVolIdx) + u") als dieses Profil (" + Left + u", " + Right +
                u"); ihre Einträge werden verworfen, der Lauf gilt als erster Lauf.");
  // The slots stay bound; only the records go. The flag set next lets the rest of the run know
  // that there is no history.
  DeleteAllEntries();
  HistoryOfOtherSidesDropped = true;
}

// Picks the first bound slot that is neither side, not removable, on another system than the left
// side and large enough. Without one, ThirdVolIdx stays 0 and the result is false.
bool tSyncDatabase::DetermineThirdVolIdx() {
  ThirdVolIdx = 0;
  tDBConfigRec Cfg;
  if (!ReadConfig(Cfg)) return false;
  for (int32_t i = 1; i <= DBVolSlots; ++i) {
    if (i == LeftVolIdx || i == RightVolIdx || Cfg.VolIDs[i] == 0) continue;
    // Local fixed drives carry the computer's name as system ID, so this leaves out the other
    // drives of the left side's computer.
    if (LeftVolIdx >= 1 && LeftVolIdx <= DBVolSlots && Cfg.SysIDs[i] == Cfg.SysIDs[LeftVolIdx])
      continue;
    // Bit 1 is what DetermineVolIdx sets for a removable drive.
    if (Cfg.VolFlags[i] & 1) continue;
    // 2,097,152,000 bytes are 2000 MiB; slots of remote sides are stored with size 0 and drop out
    // here as well.
    if (Cfg.VolSizes[i] < 2097152000ll) continue;
    ThirdVolIdx = i;
    const tDBConfigRec Stored = Cfg;
    Cfg.LastUsed[i] = Now();
    if (!SlotUnchanged(Stored, Cfg, i)) WriteConfig(Cfg);
    return true;
  }
  return false;
}

// ===========================================================================
// Record maintenance

namespace {

UnicodeString Slashes(UnicodeString S) {
  std::replace(S.begin(), S.end(), u'/', u'\\');
  return S;
}

UnicodeString CollapseDoubled(const UnicodeString& S) {
  UnicodeString R;
  R.reserve(S.size());
  for (char16_t C : S)
    if (!(C == u'\\' && !R.empty() && R.back() == u'\\')) R.push_back(C);
  return R;
}

// a equals b or lies below it: the whole of b, then a delimiter or the end.
bool IsAtOrBelow(const UnicodeString& a, const UnicodeString& b, bool CaseSensitive) {
  // Everything lies below an empty path, which ends the climb in CalculatePathOffset at the top.
  if (b.empty()) return true;
  if (a.size() < b.size()) return false;
  if (!SamePathText(a.substr(0, b.size()), b, CaseSensitive)) return false;
  // The last test covers a b that ends in a delimiter itself, as the root does; the character
  // behind it is then already the first of a name.
  return a.size() == b.size() || a[b.size()] == u'\\' || b.back() == u'\\';
}

bool ExistsBit(const tDBFileRec& V) {
  return (V.Flags & dbfExists) != 0;
}

// Releases a folder list that a lookup left in use, also when an
// exception passes.
class TListRelease {
public:
  // Num is held by reference, so the guard can be set up before the look-up and releases whatever
  // number stands there at the end. It is declared after Num and after the database lock, so that
  // it runs while both still exist.
  TListRelease(tSyncDatabase& DB, const int64_t& Num, const char16_t* Name, bool Active)
      : FDB(DB), FNum(Num), FName(Name), FActive(Active) {}
  ~TListRelease() {
    if (FActive) {
      // The destructor may run while another exception passes, and a second one would end the
      // program.
      try {
        FDB.UnlockListUsage(FNum, FName);
      } catch (...) {
      }
    }
  }
  TListRelease(const TListRelease&) = delete;
  TListRelease& operator=(const TListRelease&) = delete;

private:
  tSyncDatabase& FDB;
  const int64_t& FNum;
  const char16_t* FName;
  bool FActive;
};

} // namespace

// Both ways give the same text for a plain path; the first only avoids the Unicode work.
UnicodeString tSyncDatabase::EntryDBPath(const TFileListEntry& rec) {
  UnicodeString Plain;
  if (PlainEntryDBPath(rec, Plain)) return Plain;
  return NormalizeDBPath(rec.GetLeftSubPath() + u"\\" + rec.GetName(false));
}

// Tells how to get from b to a. From "\data" to "\data\x" it is "\x", from "\data\x" to "\data" it
// is "\..", and from "\data\y" to "\data\x" it is "\..\x".
UnicodeString tSyncDatabase::CalculatePathOffset(UnicodeString a, UnicodeString b) {
  CheckpointW(u"CalcPathOffset(" + a + u"," + b + u")");
  a = Slashes(a);
  b = Slashes(b);
  UnicodeString Prefix;
  bool First = true;
  UnicodeString PrevB;
  // Each round cuts one level of b, so the loop ends.
  for (;;) {
    CheckpointW(u"    now " + a + u" / " + b + u" / prefix=" + Prefix);
    if ((First && b.empty()) || (!First && b == PrevB)) {
      CheckpointW(u"    no further, prefix=" + Prefix);
      return Prefix;
    }
    First = false;
    PrevB = b;
    if (IsAtOrBelow(a, b, FCaseSensitive)) {
      const UnicodeString R = Prefix + a.substr(b.size());
      CheckpointW(u"    done, prefix=" + Prefix + u", Result=" + R);
      return R;
    }
    Prefix += u"\\..";
    const size_t P = b.find_last_of(u'\\');
    if (P == UnicodeString::npos) {
      CheckpointW(u"    end, prefix=" + Prefix);
      // Nothing in common, as with two drive letters: "C:\a" against "D:\b" gives "\?\C:\a", whose
      // question mark keeps it from looking like a real offset.
      return u"\\?\\" + a;
    }
    b = b.substr(0, P);
  }
}

// Translates a path of the profile into one of the database. With offset "\..", takefrom "\a\sub"
// and path "\f" the cut-off level is put in front, giving "\sub\f". With offset "\x" the path
// "\x\f" becomes "\f".
UnicodeString tSyncDatabase::HandleTheOffset(const UnicodeString& path, UnicodeString offset,
                                             UnicodeString takefrom) {
  UnicodeString Result = path;
  if (offset.empty()) return Result;
  takefrom = Slashes(takefrom);
  while (offset.rfind(u"\\..", 0) == 0 && !takefrom.empty()) {
    offset = offset.substr(3);
    const size_t P = takefrom.find_last_of(u'\\');
    if (P == UnicodeString::npos) {
      Result = u"\\" + takefrom + Result;
      takefrom.clear();
    } else {
      Result = takefrom.substr(P) + Result;
      takefrom = takefrom.substr(0, P);
    }
  }
  if (offset.empty()) return Result;
  // The offset is a whole number of levels: "\sub" does not match "\subway".
  if (IsAtOrBelow(Result, offset, FCaseSensitive)) return Result.substr(offset.size());
  // The path lies outside the folder the database starts at, so it climbs once per level of the
  // offset: offset "\x" and path "\f" give "\..\f".
  int32_t Levels = 0;
  for (char16_t C : offset)
    if (C == u'\\') ++Levels;
  UnicodeString Up;
  for (int32_t i = 0; i < Levels; ++i)
    Up += u"\\..";
  return Up + Result;
}

UnicodeString tSyncDatabase::HandleOffset(const UnicodeString& path) {
  return HandleTheOffset(path, TakeFromPathIsRight ? RightPathOffset : LeftPathOffset,
                         TakeFromPath);
}

bool tSyncDatabase::OffsetsOK() {
  // Only with equal offsets does one relative path lead to the same record from both sides.
  return SamePathText(LeftPathOffset, RightPathOffset, FCaseSensitive);
}

// Checks and splits a path before it is added. Done tells that the path had to be repaired and the
// record was already added under the repaired one; the return value is then the final position.
// Otherwise it is 0 and the handled path and its parent are filled.
int64_t tSyncDatabase::PrepareAddRecord(const UnicodeString& path, tDatabaseRec& rec,
                                        bool PathisHandled, UnicodeString& HandledPath,
                                        UnicodeString& Parent, UTF8String& PathUTF, bool& Done,
                                        bool UnlockImmediately) {
  Done = false;
  if (rec.RecordType != rtMain) throw EDBException(u"Record Type must be rtMain");
  const bool Share = IsShareMarkerPath(path);
  // Paths start with a delimiter or climb with "..". Under a debugger others raise; otherwise
  // "docs\a" is repaired to "\docs\a" and the method runs once more.
  if (!path.empty() && path[0] != u'\\' && path.rfind(u"..", 0) != 0 && !Share) {
    if (DebugMode()) throw EDBException(u"Invalid DB path: " + path);
    const UnicodeString Fixed = path[0] == u'/' ? Slashes(path) : u"\\" + path;
    Done = true;
    return AddRecord(Fixed, rec, PathisHandled, false, UnlockImmediately);
  }
  HandledPath = (PathisHandled || Share) ? path : HandleOffset(path);
  if (!Share) HandledPath = CollapseDoubled(HandledPath);
  // Original names are bare names; one with a delimiter would be a path stored in the wrong place.
  if (DebugMode())
    for (int32_t i = 1; i <= DBVolSlots; ++i)
      if (rec.OrigNamesUTF8[i].find('\\') != AnsiString::npos)
        throw Exception(u"Invalid Original Name: " + UTF8Decode(rec.OrigNamesUTF8[i]));
  PathUTF = UTF8Encode(HandledPath);
  if (PathUTF == "\\" || PathUTF == "\\\\")
    throw EDBException(u"Invalid path to add to database: " + HandledPath + u" (from " + path +
                       u")");
  if (HandledPath.size() > 1 && HandledPath.back() == u'\\') HandledPath.pop_back();
  if (Share) {
    Parent.clear();
  } else {
    const size_t P = HandledPath.find_last_of(u'\\');
    // "\docs\a" has the parent "\docs", and "\a" an empty one, which stands for the top, as it
    // does for a share.
    Parent = P == UnicodeString::npos ? UnicodeString() : HandledPath.substr(0, P);
    while (Parent.size() > 1 && Parent.back() == u'\\')
      Parent.pop_back();
    if (Parent == HandledPath) throw Exception(u"DB Error: invalid parent for " + path);
  }
  return 0;
}

// Repairs the path in the caller's variable, unlike the preparation for adding. -1 means that
// nothing is left after the offset, so there is no record to look for; 0 means that usepath is
// ready.
int64_t tSyncDatabase::PrepareFindRecord(UnicodeString& path, bool PathIsHandled,
                                         UnicodeString& usepath) {
  const bool Share = IsShareMarkerPath(path);
  if (!path.empty() && path[0] != u'\\' && path.rfind(u"..", 0) != 0 && !Share) {
    if (DebugMode()) throw EDBException(u"Invalid DB path: " + path);
    path = u"\\" + path;
  }
  usepath = (PathIsHandled || Share) ? path : HandleOffset(path);
  if (!Share && usepath.find(u"\\\\") != UnicodeString::npos) usepath = CollapseDoubled(usepath);
  return usepath.empty() ? -1 : 0;
}

// Returns the position, or 0 when the record is missing or could not be read. Without
// UnlockImmediately the folder's list stays in use, so that the position remains usable, and the
// caller has to release it.
int64_t tSyncDatabase::ReadRecord(UnicodeString path, tDatabaseRec& rec, bool PathisHandled,
                                  bool UnlockImmediately) {
  path = Slashes(path);
  TDBLock L(*this, "RdRe");
  Checkpoint(ShortString("SyDaRR2"));
  int64_t Num = FindRecord(path, true, false, PathisHandled, false);
  TListRelease Release(*this, Num, u"DBReadRecord", UnlockImmediately);
  Checkpoint(ShortString("SyDaRR3"));
  int64_t Result = 0;
  if (Num > 0) {
    Checkpoint(ShortString("SyDaRR4"));
    Result = ReadRecord(Num, rec) ? Num : 0;
  }
  Checkpoint(ShortString("SyDaRRX"));
  return Result;
}

// Writes an entry of the run into its record, reading an existing one first when asked, so that
// data of other volumes survive. Returns the position, 0 for a share and -1 when no path is left.
int64_t tSyncDatabase::AddRecord(const TFileListEntry& rec, bool MightBeListedAlready,
                                 bool RemoveBinaryRecords, tRecordTypes RemoveTypes,
                                 bool DoNotCheckExisting, bool UnlockImmediately) {
  if (rec.GetIsShareItem()) return 0;
  TDBLock L(*this, "AddR");
  const UnicodeString Path = EntryDBPath(rec);
  UnicodeString Handled = NormalizeDBPath(HandleOffset(Path));
  tDatabaseRec DBRec;
  int64_t Num = 0;
  TListRelease Release(*this, Num, u"DBAddRecord", UnlockImmediately);
  if (MightBeListedAlready) Num = ReadRecord(Handled, DBRec, true, false);
  if (Handled.empty()) {
    if (DebugMode())
      WriteConsoleLine(u"HandledPath=\"\" for \"" + Path +
                       u"\", so this item cannot be added to the DB.");
    Handled = HandleOffset(Path);
    if (Handled.empty()) return -1;
  }
  // Kept before FillFromEntry rewrites the flags, since only the old ones tell which sides have
  // stored digests or alternates to be removed.
  const uint32_t OldLeft = LeftVolIdx > 0 ? DBRec.VolData[LeftVolIdx].Flags : 0;
  const uint32_t OldRight = RightVolIdx > 0 ? DBRec.VolData[RightVolIdx].Flags : 0;
  DBRec.FillFromEntry(rec, LeftVolIdx, RightVolIdx, Handled, LeftReading, RightReading);
  if (Num > 0 && RemoveBinaryRecords) {
    if (RightVolIdx > 0 && (OldRight & (dbfAlternates | dbfBinaryData)))
      DeleteBinaryRecords(DBRec.FileID, RemoveTypes, RightVolIdx, 0, 0);
    if (LeftVolIdx > 0 && (OldLeft & (dbfAlternates | dbfBinaryData)))
      DeleteBinaryRecords(DBRec.FileID, RemoveTypes, LeftVolIdx, 0, 0);
  }
  auto Save = [&] {
    Num = Num == 0 ? AddRecord(Handled, DBRec, true, DoNotCheckExisting, false)
                   : UpdateRecord(Handled, Num, DBRec, true, false);
  };
  // The storage chooses the order. Saved first, the record has its number when the alternates are
  // added; otherwise they are added ahead of the save, and Num is still 0 for a new record.
  const bool First = SaveEntryFirst();
  if (First) Save();
  if (TAlternateFileNames* Alts = rec.GetAlternateFileNames(); Alts && Alts->Count() > 0) {
    const UnicodeString RightOrig = rec.GetRightOriginalName(false);
    // The name the right side really has must be among its alternates. It goes into the entry's
    // own list and stays there after this call.
    if (!RightOrig.empty() && Alts->IndexOf(RightOrig) < 0)
      const_cast<TFileListEntry&>(rec).GetAlternateFileNames()->AddWithEmptyDirItem(RightOrig,
                                                                                    true);
    AddAlternates(DBRec, Num, rec);
  }
  if (!First) Save();
  return Num;
}

bool tSyncDatabase::UpdateRecordAsNeeded(TFileListEntry& rec, int64_t num,
                                         bool PreserveExistingFlags,
                                         bool ForceUpdateLastActionTimeLeft,
                                         bool ForceUpdateLastActionTimeRight,
                                         bool UnlockImmediately) {
  // False covers three cases: nothing to change, record not readable and record not written. A
  // caller that has to tell them apart uses UpdateRecordIfChanged.
  return UpdateRecordIfChanged(rec, num, PreserveExistingFlags, ForceUpdateLastActionTimeLeft,
                               ForceUpdateLastActionTimeRight,
                               UnlockImmediately) == TRecordUpdate::Updated;
}

namespace {

// Has to stay the same formula as in FillFromEntry, otherwise an unchanged file would look changed
// on each run. dbfDeleted is not part of it, so a slot that records a deletion does not pass as
// current.
uint32_t LeftSlotFlags(const tDBFileRec& V, const TFileListEntry& rec, const TSideReading& R) {
  return SideFlags(V.Flags & dbfBinaryData, rec.GetExistsLeft(), rec.GetIsFolderLeft(),
                   rec.GetIsSymLinkLeft()) |
         ExactTimeFlag(rec.StateBit(stExactTimeLeft), rec.LeftTime, V.Flags, V.FileTime) |
         UnprovenTimeFlag(R, SideTimeToProve(rec, false), rec.LeftTime, rec.LeftSize,
                          EntryProven(rec), V);
}

// Like the left formula plus the entry's own flags. dbfAlternates is not included, so the callers
// treat that bit separately.
uint32_t RightSlotFlags(const tDBFileRec& V, const TFileListEntry& rec, const TSideReading& R) {
  return SideFlags(V.Flags & dbfBinaryData, rec.GetExistsRight(), rec.GetIsFolderRight(),
                   rec.GetIsSymLinkRight()) |
         ExactTimeFlag(rec.StateBit(stExactTimeRight), rec.RightTime, V.Flags, V.FileTime) |
         UnprovenTimeFlag(R, SideTimeToProve(rec, true), rec.RightTime, rec.RightSize,
                          EntryProven(rec), V) |
         EntryFlagsToDBFlags(rec.Flags);
}

bool LeftSlotCurrent(const tDBFileRec& V, const TFileListEntry& rec, const TSideReading& R) {
  const uint32_t NewFlags = LeftSlotFlags(V, rec, R);
  return NewFlags == V.Flags && V.FileTime == rec.LeftTime && V.FileSize == rec.LeftSize;
}

// The right slot's flags, time, size, name and name tags as the entry has
// them.
bool RightSlotCurrent(const tDBFileRec& V, const AnsiString& StoredOrig, const TFileListEntry& rec,
                      const TSideReading& R) {
  const uint32_t NewFlags = RightSlotFlags(V, rec, R);
  // The right name is stored only where it differs from the name; most
  // entries' is the name itself, told without building it.
  UTF8String StoreOrig;
  if (!rec.RightNameIsOwnName()) {
    const UTF8String Name(rec.Name());
    const UTF8String RightOrig = UTF8Encode(rec.GetRightOriginalName(false));
    if (!RightOrig.empty() && RightOrig != Name) StoreOrig = RightOrig;
  }
  // The casts repeat those made when storing; without them a number above 16 bits would differ
  // from its stored form each time.
  return NewFlags == V.Flags && V.FileTime == rec.RightTime && StoreOrig == StoredOrig &&
         V.CPKind == rec.GetNameTagK() && V.DependsOn == int16_t(rec.GetNameTagO()) &&
         V.SeqID == rec.GetNameTagI() && V.SeqNum == int16_t(rec.GetNameTagN()) &&
         V.FileSize == rec.RightSize;
}

} // namespace

bool tSyncDatabase::RecordTimeUnproven(const tDatabaseRec& DBRec) const {
  auto Unproven = [&](int32_t Idx) {
    return Idx > 0 && Idx <= DBVolSlots && (DBRec.VolData[Idx].Flags & dbfUnprovenTime);
  };
  return Unproven(LeftVolIdx) || Unproven(RightVolIdx);
}

// Lets the caller skip a record without the cost of an update. A side that is not bound does not
// count, and alternates, stored or in the entry, are reason enough to say no.
bool tSyncDatabase::RecordIsCurrentFor(const tDatabaseRec& DBRec, const TFileListEntry& rec) const {
  if (rec.GetIsShareItem()) return true;
  // A time that proves nothing keeps the record from being current: the
  // decisions compare the file.
  if (RecordTimeUnproven(DBRec)) return false;
  if (LeftVolIdx > 0 && !LeftSlotCurrent(DBRec.VolData[LeftVolIdx], rec, LeftReading)) return false;
  if (RightVolIdx <= 0) return true;
  const tDBFileRec& V = DBRec.VolData[RightVolIdx];
  const TAlternateFileNames* Alts = rec.GetAlternateFileNames();
  return !(V.Flags & dbfAlternates) && !(Alts && Alts->Count() > 0) &&
         V.SplitZipParts == rec.SplitCount &&
         RightSlotCurrent(V, DBRec.OrigNamesUTF8[RightVolIdx], rec, RightReading);
}

// Compares both bound slots with the entry and writes the record only if something differs, so a
// run without changes leaves the database alone. num has to come from a look-up whose list is
// still in use.
tSyncDatabase::TRecordUpdate
tSyncDatabase::UpdateRecordIfChanged(TFileListEntry& rec, int64_t num, bool PreserveExistingFlags,
                                     bool ForceUpdateLastActionTimeLeft,
                                     bool ForceUpdateLastActionTimeRight, bool UnlockImmediately) {
  if (rec.GetIsShareItem()) return TRecordUpdate::Current;
  TDBLock L(*this, "URaN");
  tDatabaseRec DBRec;
  if (num < 1 || !ReadRecord(num, DBRec)) return TRecordUpdate::Unreadable;
  bool Changed = false;
  // Read only for a slot that changes: most records of a run are current,
  // and the local time costs more than comparing them.
  std::optional<TDateTime> T;
  // A slot that records a deleted folder stays so while the item is still gone.
  auto Rewrite = [&](const tDBFileRec& V, bool Exists, bool Force) {
    // Recorded as deleted and not existing, which is what UpdateForFolderDeletion leaves behind.
    const bool DeletedFolder = (V.Flags & (dbfHasData | dbfDeleted)) == (dbfHasData | dbfDeleted) &&
                               !(V.Flags & dbfExists);
    // An item that is there, or a forced side, is rewritten. For one that is gone the slot changes
    // only if the caller does not preserve flags and no deletion is recorded, so the memory of the
    // deletion survives later runs.
    return Exists || Force || (!PreserveExistingFlags && !(DeletedFolder && !Exists));
  };
  auto Apply = [&](tDBFileRec& V, uint32_t NewFlags, bool Exists, TFileTime Time, int64_t Size) {
    V.LastAction = cmNot;
    if (!T) T = Now();
    V.LastActionTime = *T;
    // Existing again ends the deletion; otherwise the mark is carried over, as NewFlags does not
    // contain it.
    V.Flags = NewFlags | (Exists ? 0 : (V.Flags & dbfDeleted));
    V.FileTime = Time;
    V.FileSize = Size;
  };
  if (LeftVolIdx > 0) {
    tDBFileRec& V = DBRec.VolData[LeftVolIdx];
    // Bits above the lower 16 are not expected here; they are logged, and the comparison below
    // goes on.
    if (V.Flags > 0xFFFF)
      WriteConsoleLine(u"Incorrect left vol flags: " + IntToStr(V.Flags) + u" size: " +
                       IntToStr(V.FileSize) + u" name: " + rec.GetLeftRelativeName(false));
    const uint32_t NewFlags = LeftSlotFlags(V, rec, LeftReading);
    const bool Differs = ForceUpdateLastActionTimeLeft || !LeftSlotCurrent(V, rec, LeftReading);
    if (Differs && Rewrite(V, rec.GetExistsLeft(), ForceUpdateLastActionTimeLeft)) {
      Apply(V, NewFlags, rec.GetExistsLeft(), rec.LeftTime, rec.LeftSize);
      Changed = true;
    }
  }
  uint32_t OldRight = 0;
  if (RightVolIdx > 0) {
    tDBFileRec& V = DBRec.VolData[RightVolIdx];
    // Kept because Apply may drop dbfAlternates, which is needed below to decide between keeping
    // and removing the stored alternates.
    OldRight = V.Flags;
    if (V.Flags > 0xFFFF)
      WriteConsoleLine(u"Incorrect right vol flags: " + IntToStr(V.Flags) + u" size: " +
                       IntToStr(V.FileSize) + u" name: " + rec.GetRightRelativeName(false));
    // Compared on its own, since RightSlotCurrent does not look at the split count.
    if (V.SplitZipParts != rec.SplitCount) {
      V.SplitZipParts = rec.SplitCount;
      Changed = true;
    }
    const uint32_t NewFlags = RightSlotFlags(V, rec, RightReading);
    const UTF8String Name(rec.Name());
    const UTF8String RightOrig = UTF8Encode(rec.GetRightOriginalName(false));
    const UTF8String StoreOrig =
        (RightOrig.empty() || RightOrig == Name) ? UTF8String() : RightOrig;
    const bool Differs = ForceUpdateLastActionTimeRight ||
                         !RightSlotCurrent(V, DBRec.OrigNamesUTF8[RightVolIdx], rec, RightReading);
    if (Differs && Rewrite(V, rec.GetExistsRight(), ForceUpdateLastActionTimeRight)) {
      Apply(V, NewFlags, rec.GetExistsRight(), rec.RightTime, rec.RightSize);
      DBRec.OrigNamesUTF8[RightVolIdx] = StoreOrig;
      V.CPKind = rec.GetNameTagK();
      V.DependsOn = int16_t(rec.GetNameTagO());
      V.SeqID = rec.GetNameTagI();
      V.SeqNum = int16_t(rec.GetNameTagN());
      Changed = true;
    }
    TAlternateFileNames* Alts = rec.GetAlternateFileNames();
    const bool HasAlts = Alts && Alts->Count() > 0;
    // The record had alternates and still has binary data, but the entry brings no list. A list
    // with only the right name is made, so that the branch for storing runs below instead of the
    // one that deletes the binary records.
    if ((OldRight & dbfAlternates) && !HasAlts && !rec.GetIsFolderRight() &&
        (V.Flags & dbfBinaryData)) {
      rec.EnsureAlternateFileNames();
      rec.GetAlternateFileNames()->AddWithEmptyDirItem(rec.GetRightOriginalName(false), true);
    }
    Alts = rec.GetAlternateFileNames();
    if (Alts && Alts->Count() > 0) {
      AddAlternates(DBRec, num, rec);
      // An SQL storage keeps the alternates apart, so if the mark was already set the record
      // itself need not be written again.
      if (!(isSQL() && (OldRight & dbfAlternates))) Changed = true;
      DBRec.VolData[RightVolIdx].Flags |= dbfAlternates;
    } else if (OldRight & dbfAlternates) {
      // The entry has no alternates any more, so the stored data and the mark go together; the
      // mark alone would point to nothing.
      DeleteBinaryRecords(DBRec.FileID, rtMD5, RightVolIdx, 0, 0);
      DBRec.VolData[RightVolIdx].Flags &= ~dbfAlternates;
      Changed = true;
    }
  }
  if (!Changed) return TRecordUpdate::Current;
  // The record is found by its number, so the path can stay empty.
  return UpdateRecord(u"", num, DBRec, true, UnlockImmediately) > 0 ? TRecordUpdate::Updated
                                                                    : TRecordUpdate::NotWritten;
}

// Fills in only a side that was never recorded or whose item has come or gone. A change of time or
// size alone is not touched here. An item without a record gets a complete one.
int64_t tSyncDatabase::UpdateRecordOnlyIfVolNotThereYet(const TFileListEntry& rec,
                                                        bool UnlockImmediately) {
  TDBLock L(*this, "URoI");
  const UnicodeString Handled = NormalizeDBPath(HandleOffset(EntryDBPath(rec)));
  tDatabaseRec DBRec;
  int64_t Num = ReadRecord(Handled, DBRec, true, false);
  TListRelease Release(*this, Num, u"UpdateRecordOnlyIfVolNotThereYet", UnlockImmediately);
  if (Num <= 0) {
    Num = AddRecord(rec, false, false, rtAny, true, false);
    return Num;
  }
  const TDateTime T = Now();
  bool Rewritten = false;
  auto Side = [&](int32_t Idx, bool Exists, bool Folder, bool Link, TFileTime Time, int64_t Size,
                  bool Exact, const TSideReading& Read) -> tDBFileRec* {
    if (Idx < 1) return nullptr;
    tDBFileRec& V = DBRec.VolData[Idx];
    // A time of 0 marks a slot that no action ever reached.
    if (V.LastActionTime != 0 && ExistsBit(V) == Exists) return nullptr;
    V.LastAction = rec.LastAction;
    V.LastActionTime = T;
    // Starts from scratch except for the deletion mark. In particular dbfBinaryData goes, since a
    // stored digest belonged to the earlier content.
    V.Flags = (V.Flags & dbfDeleted) | dbfHasData;
    // For an absent item the slot keeps its last known time and size.
    if (Exists) {
      // Zeros are passed as the old state, so nothing is inherited from the former file, and only
      // this run's reading can put the time in doubt.
      V.Flags |= dbfExists | ExactTimeFlag(Exact, Time, 0, 0) |
                 UnprovenTimeFlag(Read, !Folder, Time, Size, true, V);
      V.FileTime = Time;
      V.FileSize = Size;
    }
    if (Folder) V.Flags |= dbfFolder;
    if (Link) V.Flags |= dbfSymLink;
    Rewritten = true;
    return &V;
  };
  Side(LeftVolIdx, rec.GetExistsLeft(), rec.GetIsFolderLeft(), rec.GetIsSymLinkLeft(), rec.LeftTime,
       rec.LeftSize, rec.StateBit(stExactTimeLeft), LeftReading);
  // The pointer is null when the side was left alone, so split count, names and tags change only
  // together with the slot.
  if (tDBFileRec* V =
          Side(RightVolIdx, rec.GetExistsRight(), rec.GetIsFolderRight(), rec.GetIsSymLinkRight(),
               rec.RightTime, rec.RightSize, rec.StateBit(stExactTimeRight), RightReading)) {
    V->SplitZipParts = rec.SplitCount;
    const UTF8String RightOrig = UTF8Encode(rec.GetRightOriginalName(false));
    DBRec.OrigNamesUTF8[RightVolIdx] =
        RightOrig == UTF8String(rec.Name()) ? UTF8String() : RightOrig;
    V->CPKind = rec.GetNameTagK();
    V->DependsOn = int16_t(rec.GetNameTagO());
    V->SeqID = rec.GetNameTagI();
    V->SeqNum = int16_t(rec.GetNameTagN());
  }
  if (Rewritten) {
    if (TAlternateFileNames* A = rec.GetAlternateFileNames(); A && A->Count() > 0)
      AddAlternates(DBRec, Num, rec);
    UpdateRecord(u"", Num, DBRec, true, false);
  }
  return Num;
}

// Sets action, time and flags of both bound slots alike. The flags are replaced as a whole, so
// marks not passed in are lost, and a folder without a record stays without one.
void tSyncDatabase::UpdateFolderRecord(const UnicodeString& path, bool PathisHandled,
                                       TCopyMode Action, uint32_t Flags,
                                       const char16_t* UnlockName) {
  tDatabaseRec DBRec;
  int64_t Num = 0;
  TListRelease Release(*this, Num, UnlockName, true);
  Num = ReadRecord(path, DBRec, PathisHandled, false);
  if (Num <= 0) return;
  const TDateTime T = Now();
  for (int32_t Idx : {LeftVolIdx, RightVolIdx}) {
    if (Idx < 1) continue;
    DBRec.VolData[Idx].LastAction = Action;
    DBRec.VolData[Idx].LastActionTime = T;
    DBRec.VolData[Idx].Flags = Flags;
  }
  UpdateRecord(path, Num, DBRec, PathisHandled, false);
}

// The side does not matter: a deleted folder is marked on both. The flags without dbfExists are
// what UpdateRecordIfChanged recognises and leaves in place while the folder is gone.
void tSyncDatabase::UpdateForFolderDeletion(const UnicodeString& path, bool /*IsLeft*/,
                                            bool PathisHandled) {
  TDBLock L(*this, "UpFD");
  UpdateFolderRecord(path, PathisHandled, cmDelete, dbfHasData | dbfFolder | dbfDeleted,
                     u"UpdateForFolderDeletion");
}

void tSyncDatabase::UpdateForFolderExistence(const UnicodeString& path, bool PathisHandled) {
  TDBLock L(*this, "UpdFE");
  // Replacing the flags also removes an earlier deletion mark.
  UpdateFolderRecord(path, PathisHandled, cmNot, dbfHasData | dbfExists | dbfFolder,
                     u"UpdateForFolderExistence");
}

// Makes sure that a folder has a record that says it exists, in the slot VolIdx or, below 1, in
// all slots. Errors inside the locked part are logged and not passed on; the refusal of encrypted
// paths with an offset does reach the caller.
void tSyncDatabase::MakeSurePathExists(UnicodeString Path, UnicodeString EncryptedPath,
                                       int32_t VolIdx, TFileTime Timestamp, bool PathisHandled,
                                       bool CanRecurse, bool ReallyReallyRecurse) {
  if (Path.empty()) return;
  // "\docs\" and "docs" both become "\docs". The path "\" is emptied and then restored, and the
  // locked part returns at once, since the root has no record.
  if (Path.back() == u'\\') Path.pop_back();
  if (Path.empty() || Path[0] != u'\\') Path = u"\\" + Path;
  if (!EncryptedPath.empty()) {
    if (VolIdx == RightVolIdx && !RightPathOffset.empty())
      throw Exception(u"Cannot add an encrypted path to a database with path offsets. Please "
                      u"delete the database.");
    if (EncryptedPath[0] != u'\\') EncryptedPath = u"\\" + EncryptedPath;
  }
  TDBLock L(*this, "MSPE");
  try {
    MakeSurePathExistsLocked(Path, EncryptedPath, VolIdx, Timestamp, PathisHandled, CanRecurse,
                             ReallyReallyRecurse);
  } catch (const std::exception& E) {
    WriteConsoleLine(u"Database Exception " + UTF8Decode(typeid(E).name()) + u": " +
                     UTF8Decode(E.what()));
  }
}

void tSyncDatabase::MakeSurePathExistsLocked(const UnicodeString& Path,
                                             const UnicodeString& EncryptedPath, int32_t VolIdx,
                                             TFileTime Timestamp, bool PathisHandled,
                                             bool CanRecurse, bool ReallyReallyRecurse) {
  const UnicodeString Handled = PathisHandled ? Path : HandleOffset(Path);
  if (Handled.empty() || Handled == u"\\") return;
  tDatabaseRec DBRec;
  int64_t Num = 0;
  TListRelease Release(*this, Num, u"DBMakeSure", true);
  Num = ReadRecord(Handled, DBRec, true, false);
  // Parents are created only when this folder is missing and both switches are set; an existing
  // record is taken as proof of its parents.
  if (Num <= 0 && CanRecurse && ReallyReallyRecurse) {
    const size_t P = Handled.find_last_of(u'\\');
    if (P != UnicodeString::npos && P > 0) {
      UnicodeString EncParent;
      if (!EncryptedPath.empty()) {
        // Climbs in step with the plain path, so each parent gets the encrypted name of its own
        // level.
        const size_t Q = EncryptedPath.find_last_of(u'\\');
        if (Q != UnicodeString::npos && Q > 0) EncParent = EncryptedPath.substr(0, Q);
      }
      // Each level is one level shorter, so the recursion ends.
      MakeSurePathExistsLocked(Handled.substr(0, P), EncParent, VolIdx, Timestamp, true, CanRecurse,
                               ReallyReallyRecurse);
    }
    // The first look-up may have left a list in use; it is released here because the second one
    // takes its own, and the guard at the end releases only once.
    UnlockListUsage(Num, u"DBMakeSure");
    Num = ReadRecord(Handled, DBRec, true, false);
  }
  DBRec.SetName(Handled);
  bool NeedsWrite = false;
  for (int32_t i = 1; i <= DBVolSlots; ++i) {
    if (VolIdx >= 1 && i != VolIdx) continue;
    tDBFileRec& V = DBRec.VolData[i];
    // Decided against the old values before they are replaced below. The new action time alone is
    // no reason to write.
    if ((V.Flags & 0x7) != 0x7 || V.FileTime != Timestamp) NeedsWrite = true;
    V.LastAction = cmNot;
    V.LastActionTime = Now();
    // The earlier flags are dropped as a whole, a deletion mark among them.
    V.Flags = dbfHasData | dbfExists | dbfFolder;
    V.FileTime = Timestamp;
  }
  if (!EncryptedPath.empty() && VolIdx > 0)
    DBRec.OrigNamesUTF8[VolIdx] = UTF8Encode(LastPathPart(EncryptedPath));
  // A missing record is added whatever NeedsWrite says. Num then takes the new position, so the
  // guard releases the right list.
  if (Num <= 0)
    Num = AddRecord(Handled, DBRec, true, false, false);
  else if (NeedsWrite)
    UpdateRecord(Handled, Num, DBRec, true, false);
}

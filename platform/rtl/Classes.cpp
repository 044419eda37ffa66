/*
 * Implements streams over descriptors and memory, a list of pointers, and string lists with their
 * loading and saving. The base stream builds its whole-buffer operations on the virtual Read,
 * Write and Seek, which may move less than asked. Memory streams work through a pointer and a size
 * that must be set anew whenever the vector behind them changes. Saving to a file by name goes
 * through one routine that replaces the target in a single step, while a file stream writes to its
 * file directly. String lists pass through an encoding step on the way in and out.
 */
#include "Classes.h"
#include "StringListTImpl.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <random>

namespace {

// Large blocks move in pieces that fit the 32-bit counts of Read and Write.
constexpr int64_t kChunk = int64_t(1) << 30;

UnicodeString FileErrorText(const char* What, const UnicodeString& Name, int Err) {
  return U(What) + u" \"" + Name + u"\". " + SysErrorMessage(Err);
}

// WriteBuffer takes a 32-bit count, so a block of 3 GiB goes out as three pieces of 1 GiB. A short
// write surfaces as its exception.
void WriteAll(TStream* Stream, const void* Data, int64_t Len) {
  auto* p = static_cast<const uint8_t*>(Data);
  while (Len > 0) {
    auto n = static_cast<int32_t>(std::min(Len, kChunk));
    Stream->WriteBuffer(p, n);
    p += n;
    Len -= n;
  }
}

std::string TempSuffix() {
  // One generator per thread, so no lock is needed. The twelve digits use 48 of the 64 random
  // bits.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char hex[] = "0123456789abcdef";
  std::string s(12, '0');
  uint64_t v = rng();
  for (char& c : s) {
    c = hex[v & 15];
    v >>= 4;
  }
  return s;
}

// Writes a temporary file beside the target and renames it over the target,
// so readers see the old file or the whole new one, never a part.
void SaveBytesSafely(const UnicodeString& FileName, const void* Data, int64_t Len) {
  std::string target = Native(FileName);
  // Replace the file a symbolic link points to, not the link itself.
  struct stat lst;
  if (lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* real = realpath(target.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  // The temporary file must lie in the target's folder, since rename works only within one file
  // system. "dir/a.txt" gives "dir/.qvtmp." plus the suffix; a bare name gives a file in the
  // current folder.
  size_t slash = target.rfind('/');
  std::string prefix =
      (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + ".qvtmp.";
  std::string tmp;
  TUniqueFd fd;
  for (int tries = 0; !fd.Valid() && tries < 100; ++tries) {
    tmp = prefix + TempSuffix();
    // O_EXCL refuses a name that exists already, even as a link, so no other file is written to.
    // Such a clash leads to a new suffix; errors other than that and EINTR end the search at once.
    fd.Reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd.Valid() && errno != EEXIST && errno != EINTR) break;
  }
  if (!fd.Valid()) throw EFCreateError(FileErrorText("Cannot create file", FileName, errno));
  // The error number comes in by value, because closing and unlinking may change errno before the
  // text is made. It always throws, so code after a call is not reached.
  auto fail = [&](int err) {
    fd.Reset();
    ::unlink(tmp.c_str());
    throw EWriteError(FileErrorText("Cannot write file", FileName, err));
  };
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // Keep the old file's owner and mode; only root may give a file away.
    if (fchown(fd.Get(), st.st_uid, st.st_gid) != 0) {
    }
    // The mode is set after the owner because a change of owner can clear the set-user-ID and
    // set-group-ID bits.
    fchmod(fd.Get(), st.st_mode & 07777);
  }
  auto* p = static_cast<const char*>(Data);
  while (Len > 0) {
    ssize_t n = ::write(fd.Get(), p, static_cast<size_t>(std::min(Len, kChunk)));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    p += n;
    Len -= n;
  }
  // The data must be on disk before the rename; otherwise a crash could leave the target's name on
  // a file whose content never arrived.
  if (fsync(fd.Get()) != 0) fail(errno);
  // A failed close is a failed write.
  if (const int err = fd.Close()) {
    ::unlink(tmp.c_str());
    throw EWriteError(FileErrorText("Cannot write file", FileName, err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw EFCreateError(FileErrorText("Cannot create file", FileName, err));
  }
}

// Folds one UTF-16 unit to one unit. Surrogates come back unchanged, since half a pair has no
// folding of its own, and so does a character whose folded form would need two units.
char16_t Fold(char16_t c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  UChar32 f = u_foldCase(c, U_FOLD_CASE_DEFAULT);
  return f > 0xFFFF ? c : static_cast<char16_t>(f);
}

int CompareOrdinal(const UnicodeString& S1, const UnicodeString& S2) {
  int c = S1.compare(S2);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Tries the UTF-8 mark, then the two UTF-16 marks, then UTF-8 without a mark, and last Latin-1,
// which accepts any bytes. The marks themselves are not part of the result.
UnicodeString DecodeText(const std::string& b) {
  auto u8 = [](unsigned char c) { return c; };
  if (b.size() >= 3 && u8(b[0]) == 0xEF && u8(b[1]) == 0xBB && u8(b[2]) == 0xBF)
    return UTF8DecodeLenient(b.substr(3));
  if (b.size() >= 2 &&
      ((u8(b[0]) == 0xFF && u8(b[1]) == 0xFE) || (u8(b[0]) == 0xFE && u8(b[1]) == 0xFF))) {
    bool le = u8(b[0]) == 0xFF;
    UnicodeString r;
    r.reserve(b.size() / 2);
    size_t i = 2;
    for (; i + 1 < b.size(); i += 2) {
      // The bytes FF FE 41 00 and FE FF 00 41 both give lo = 0x41 and hi = 0, so "A".
      unsigned lo = u8(b[le ? i : i + 1]), hi = u8(b[le ? i + 1 : i]);
      r.push_back(static_cast<char16_t>(lo | hi << 8));
    }
    if (i < b.size()) r.push_back(u'\xFFFD'); // odd trailing byte
    return r;
  }
  UnicodeString r = UTF8Decode(b);
  // An empty result from bytes that are not empty is taken as the sign of invalid UTF-8.
  if (!r.empty() || b.empty()) return r;
  // Not UTF-8: one Latin-1 character per byte.
  r.resize(b.size());
  std::transform(b.begin(), b.end(), r.begin(),
                 [](char c) { return static_cast<unsigned char>(c); });
  return r;
}

std::string EncodeText(const UnicodeString& Text, bool WriteBOM) {
  return (WriteBOM ? std::string("\xEF\xBB\xBF") : std::string()) + UTF8Encode(Text);
}

} // namespace

// Returns -1, 0 or 1 by the first unit that differs after folding. If one text is the start of the
// other, the shorter comes first: "ab" is below "ABC".
int CompareTextFolded(const UnicodeString& S1, const UnicodeString& S2) {
  size_t n = std::min(S1.size(), S2.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t a = S1[i], b = S2[i];
    if (a == b) continue;
    a = Fold(a);
    b = Fold(b);
    if (a != b) return a < b ? -1 : 1;
  }
  return S1.size() < S2.size() ? -1 : (S1.size() > S2.size() ? 1 : 0);
}

// ---------------------------------------------------------------------------
// TStream

int64_t TStream::GetSize() {
  // Finds the size by going to the end and back, so it needs a stream that can seek. The old
  // position is restored.
  int64_t pos = Seek(0, soCurrent);
  int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

void TStream::SetSize(int64_t) {
  throw EStreamError(ClassName() + u" cannot change its size");
}

void TStream::ReadBuffer(void* Buffer, int32_t Count) {
  if (Count < 0) throw EReadError(u"Stream read error");
  auto* p = static_cast<uint8_t*>(Buffer);
  while (Count > 0) {
    // Read may deliver less than asked, so the loop goes on until the count is met. Nothing
    // delivered before that means the data ended early, which is an error here.
    int32_t n = Read(p, Count);
    if (n <= 0) throw EReadError(u"Stream read error");
    p += n;
    Count -= n;
  }
}

void TStream::WriteBuffer(const void* Buffer, int32_t Count) {
  if (Count < 0) throw EWriteError(u"Stream write error");
  auto* p = static_cast<const uint8_t*>(Buffer);
  while (Count > 0) {
    int32_t n = Write(p, Count);
    // A Write that takes nothing would keep the loop running for ever, so it counts as a failure.
    if (n <= 0) throw EWriteError(u"Stream write error");
    p += n;
    Count -= n;
  }
}

int64_t TStream::CopyFrom(TStream* Source, int64_t Count) {
  // A count of zero or less means the whole source from its start, wherever it stands; a positive
  // count copies from the current position.
  if (Count <= 0) {
    Source->SetPosition(0);
    Count = Source->Size();
  }
  const int64_t result = Count;
  std::vector<uint8_t> buf(
      static_cast<size_t>(std::max<int64_t>(0, std::min<int64_t>(Count, 0xF000))));
  while (Count > 0) {
    // 100000 bytes go through a buffer of 61440 as pieces of 61440 and 38560.
    auto n = static_cast<int32_t>(std::min<int64_t>(Count, static_cast<int64_t>(buf.size())));
    Source->ReadBuffer(buf.data(), n);
    WriteBuffer(buf.data(), n);
    Count -= n;
  }
  return result;
}

// ---------------------------------------------------------------------------
// THandleStream, TFileStream

int32_t THandleStream::Read(void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  ssize_t n;
  do
    n = ::read(FHandle, Buffer, static_cast<size_t>(Count));
  while (n < 0 && errno == EINTR);
  // An error reads as 0, the same as the end of the file; ReadBuffer turns both into an exception.
  return n < 0 ? 0 : static_cast<int32_t>(n);
}

int32_t THandleStream::Write(const void* Buffer, int32_t Count) {
  auto* p = static_cast<const char*>(Buffer);
  int32_t done = 0;
  while (done < Count) {
    ssize_t n = ::write(FHandle, p + done, static_cast<size_t>(Count - done));
    if (n < 0 && errno == EINTR) continue;
    // An error after a partial write still returns the bytes already written, so the caller sees a
    // short count.
    if (n <= 0) break;
    done += static_cast<int32_t>(n);
  }
  return done;
}

int64_t THandleStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int whence = Origin == soBeginning ? SEEK_SET : Origin == soCurrent ? SEEK_CUR : SEEK_END;
  if (Origin > soEnd) return -1;
  return ::lseek(FHandle, Offset, whence);
}

int64_t THandleStream::GetSize() {
  struct stat st;
  // For a regular file the size comes from the descriptor without moving the position.
  if (fstat(FHandle, &st) == 0 && S_ISREG(st.st_mode)) return st.st_size;
  return TStream::GetSize();
}

void THandleStream::SetSize(int64_t NewSize) {
  if (ftruncate(FHandle, NewSize) != 0)
    throw EOSError(u"Cannot set the file size. " + SysErrorMessage(errno));
  // Unlike a bare ftruncate, this also leaves the position at the new end, whether the file grew
  // or shrank.
  Seek(NewSize, soBeginning);
}

TFileStream::TFileStream(const UnicodeString& AFileName, uint16_t Mode)
    : THandleStream(-1), FFileName(AFileName) {
  const std::string name = Native(AFileName);
  const bool create = (Mode & fmCreate) == fmCreate;
  int flags = O_CLOEXEC | O_NOCTTY;
  if (create) {
    flags |= O_RDWR | O_CREAT | O_TRUNC;
  } else {
    switch (Mode & 3) {
    case fmOpenRead:
      flags |= O_RDONLY;
      break;
    case fmOpenWrite:
      flags |= O_WRONLY;
      break;
    case fmOpenReadWrite:
      flags |= O_RDWR;
      break;
    default:
      // The two low bits can also hold 3, which names no way of opening.
      throw EFOpenError(FileErrorText("Cannot open file", AFileName, EINVAL));
    }
  }
  // Share bits (Mode & 0xF0) have no Linux counterpart and are ignored.
  TUniqueFd fd;
  do
    fd.Reset(::open(name.c_str(), flags, 0666));
  while (!fd.Valid() && errno == EINTR);
  if (!fd.Valid()) {
    int err = errno;
    if (create) throw EFCreateError(FileErrorText("Cannot create file", AFileName, err));
    throw EFOpenError(FileErrorText("Cannot open file", AFileName, err));
  }
  struct stat st;
  // Linux lets a directory be opened for reading, so the refusal has to be made here.
  if (fstat(fd.Get(), &st) == 0 && S_ISDIR(st.st_mode))
    throw EFOpenError(FileErrorText("Cannot open file", AFileName, EISDIR));
  // Until this point the local holder owns the descriptor. A constructor that throws does not run
  // its own destructor, so the holder is what closes it on the error paths.
  FHandle = fd.Release();
}

TFileStream::~TFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

// ---------------------------------------------------------------------------
// Memory streams

int32_t TCustomMemoryStream::Read(void* Buffer, int32_t Count) {
  // Seek permits a position beyond the end; reading there yields 0 bytes.
  if (Count <= 0 || FPosition < 0 || FPosition >= FSize) return 0;
  auto n = static_cast<int32_t>(std::min<int64_t>(Count, FSize - FPosition));
  std::memcpy(Buffer, FMemory + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TCustomMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? FPosition : FSize;
  // A refused seek leaves the position alone: from position 4, an offset of -6 would give -2, so
  // the result is -1 and the position stays 4.
  if (Origin > soEnd || base + Offset < 0) return -1;
  FPosition = base + Offset;
  return FPosition;
}

void TCustomMemoryStream::SaveToStream(TStream* Stream) {
  WriteAll(Stream, FMemory, FSize);
}

void TCustomMemoryStream::SaveToFile(const UnicodeString& FileName) {
  SaveBytesSafely(FileName, FMemory, FSize);
}

int32_t TMemoryStream::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0 || FPosition < 0) return 0;
  int64_t end = FPosition + Count;
  // Writing past the end fills the gap with zeros: size 4, position 10 and 2 bytes give size 12
  // with bytes 4 to 9 zero. The resize can move the memory, so the pointer is set again before the
  // copy.
  if (end > FSize) {
    FData.resize(static_cast<size_t>(end));
    SetPointer(FData.data(), end);
  }
  std::memcpy(FMemory + FPosition, Buffer, static_cast<size_t>(Count));
  FPosition = end;
  return Count;
}

void TMemoryStream::SetSize(int64_t NewSize) {
  if (NewSize < 0) throw EStreamError(u"Invalid stream size " + IntToStr(NewSize));
  FData.resize(static_cast<size_t>(NewSize));
  SetPointer(FData.data(), NewSize);
  if (FPosition > NewSize) FPosition = NewSize;
}

void TMemoryStream::Clear() {
  // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
  std::vector<uint8_t>().swap(FData);
  SetPointer(nullptr, 0);
  FPosition = 0;
}

void TMemoryStream::SetCapacity(int64_t NewCapacity) {
  // The content is never cut: a request below the current size is raised to it.
  auto want = static_cast<size_t>(std::max(NewCapacity, FSize));
  if (want > FData.capacity()) {
    FData.reserve(want);
  } else if (want < FData.capacity()) {
    std::vector<uint8_t> t;
    t.reserve(want);
    t.assign(FData.begin(), FData.end());
    FData.swap(t);
  }
  SetPointer(FData.data(), FSize);
}

void TMemoryStream::LoadFromStream(TStream* Stream) {
  Stream->SetPosition(0);
  int64_t size = Stream->Size();
  // The data goes into a vector of its own first. If reading throws, the old content and size are
  // still in place.
  std::vector<uint8_t> data(static_cast<size_t>(std::max<int64_t>(size, 0)));
  for (int64_t done = 0; done < size;) {
    auto n = static_cast<int32_t>(std::min(size - done, kChunk));
    Stream->ReadBuffer(data.data() + done, n);
    done += n;
  }
  FData.swap(data);
  SetPointer(FData.data(), static_cast<int64_t>(FData.size()));
  FPosition = 0;
}

void TMemoryStream::LoadFromFile(const UnicodeString& FileName) {
  TFileStream fs(FileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(&fs);
}

TBytesStream::TBytesStream(const TBytes& ABytes) {
  FData = ABytes;
  SetPointer(FData.data(), static_cast<int64_t>(FData.size()));
}

TStringStream::TStringStream(const AnsiString& AString) {
  const auto* Bytes = reinterpret_cast<const uint8_t*>(AString.data());
  FData.assign(Bytes, Bytes + AString.size());
  SetPointer(FData.data(), static_cast<int64_t>(FData.size()));
}

AnsiString TStringStream::ReadString(int32_t Count) {
  // At or beyond the end the result is an empty string, not an error; near the end it is cut to
  // what is left.
  if (Count <= 0 || FPosition < 0 || FPosition >= FSize) return {};
  auto n = static_cast<size_t>(std::min<int64_t>(Count, FSize - FPosition));
  AnsiString r(reinterpret_cast<const char*>(FMemory + FPosition), n);
  FPosition += static_cast<int64_t>(n);
  return r;
}

void TStringStream::WriteString(const AnsiString& S) {
  WriteAll(this, S.data(), static_cast<int64_t>(S.size()));
}

// ---------------------------------------------------------------------------
// TList

void TList::CheckIndex(int32_t Index) const {
  if (Index < 0 || Index >= Count())
    throw EListError(u"List index out of bounds (" + IntToStr(Index) + u")");
}

int32_t TList::Add(void* Item) {
  FList.push_back(Item);
  return Count() - 1;
}

void TList::Insert(int32_t Index, void* Item) {
  // An index equal to the count is allowed and appends.
  if (Index != Count()) CheckIndex(Index);
  FList.insert(FList.begin() + Index, Item);
}

void TList::Delete(int32_t Index) {
  CheckIndex(Index);
  FList.erase(FList.begin() + Index);
}

int32_t TList::Remove(void* Item) {
  // Removes only the first match and returns the index it had, or -1 when the item is not in the
  // list.
  int32_t i = IndexOf(Item);
  if (i >= 0) Delete(i);
  return i;
}

int32_t TList::IndexOf(void* Item) const {
  auto it = std::find(FList.begin(), FList.end(), Item);
  return it == FList.end() ? -1 : static_cast<int32_t>(it - FList.begin());
}

void* TList::Extract(void* Item) {
  int32_t i = IndexOf(Item);
  // Null means the item was not found, but is also the answer when a null item itself was
  // extracted.
  if (i < 0) return nullptr;
  Delete(i);
  return Item;
}

void* TList::Items(int32_t Index) const {
  CheckIndex(Index);
  return FList[static_cast<size_t>(Index)];
}

void TList::SetItems(int32_t Index, void* Item) {
  CheckIndex(Index);
  FList[static_cast<size_t>(Index)] = Item;
}

void TList::Exchange(int32_t Index1, int32_t Index2) {
  CheckIndex(Index1);
  CheckIndex(Index2);
  std::swap(FList[static_cast<size_t>(Index1)], FList[static_cast<size_t>(Index2)]);
}

void TList::Move(int32_t CurIndex, int32_t NewIndex) {
  if (CurIndex == NewIndex) return;
  CheckIndex(CurIndex);
  CheckIndex(NewIndex);
  void* item = FList[static_cast<size_t>(CurIndex)];
  // NewIndex counts in the list without the item: moving 0 to 2 in A B C D first leaves B C D,
  // then gives B C A D. The item thus ends at exactly NewIndex.
  FList.erase(FList.begin() + CurIndex);
  FList.insert(FList.begin() + NewIndex, item);
}

void TList::Sort(const TListSortCompare& Compare) {
  // A stable sort keeps items that compare equal in their former order.
  std::stable_sort(FList.begin(), FList.end(), [&](void* a, void* b) { return Compare(a, b) < 0; });
}

void TList::SetCapacity(int32_t NewCapacity) {
  // This refuses negative values too, since the count is never below 0, so the casts that follow
  // are in range.
  if (NewCapacity < Count())
    throw EListError(u"List capacity out of bounds (" + IntToStr(NewCapacity) + u")");
  if (static_cast<size_t>(NewCapacity) > FList.capacity()) {
    FList.reserve(static_cast<size_t>(NewCapacity));
  } else {
    // A vector does not shrink through reserve, so the items move to a new one of the wanted
    // capacity.
    std::vector<void*> t;
    t.reserve(static_cast<size_t>(NewCapacity));
    t.assign(FList.begin(), FList.end());
    FList.swap(t);
  }
}

// ---------------------------------------------------------------------------
// TStrings

int TUnicodeStringsTraits::CompareText(const UnicodeString& S1, const UnicodeString& S2) {
  return CompareTextFolded(S1, S2);
}

int TUnicodeStringsTraits::CompareStr(const UnicodeString& S1, const UnicodeString& S2) {
  return CompareOrdinal(S1, S2);
}

// These explicit instantiations generate the code of the template members here, where their
// definitions from the Impl header are included.
template class TStringsT<UnicodeString, TUnicodeStringsTraits>;
template class TStringListT<TStrings, TStringList, TUnicodeStringsTraits>;

void TStrings::AddStrings(const TStrings& Strings) {
  AddItemsOf(Strings);
}

void TStrings::Assign(const TStrings& Source) {
  // Assigning a list to itself must stop here, because Clear would empty the source before it is
  // copied.
  if (&Source == this) return;
  InUpdate([&] {
    Clear();
    AssignSettings(Source);
    AddStrings(Source);
  });
}

void TStrings::LoadFromStream(TStream* Stream) {
  // Reads from the current position to the end, whereas TMemoryStream::LoadFromStream rewinds
  // first. All bytes are read before decoding, so a multi-byte character never falls on a border
  // between pieces.
  int64_t size = Stream->Size() - Stream->Position();
  std::string bytes(static_cast<size_t>(std::max<int64_t>(size, 0)), '\0');
  for (int64_t done = 0; done < size;) {
    auto n = static_cast<int32_t>(std::min(size - done, kChunk));
    Stream->ReadBuffer(bytes.data() + done, n);
    done += n;
  }
  SetTextStr(DecodeText(bytes));
}

void TStrings::SaveToStream(TStream* Stream, bool WriteBOM) const {
  std::string bytes = EncodeText(GetTextStr(), WriteBOM);
  WriteAll(Stream, bytes.data(), static_cast<int64_t>(bytes.size()));
}

void TStrings::SaveToFile(const UnicodeString& FileName, bool WriteBOM) const {
  // The text is encoded in full before the save begins, so a failure in encoding leaves the file
  // untouched.
  std::string bytes = EncodeText(GetTextStr(), WriteBOM);
  SaveBytesSafely(FileName, bytes.data(), static_cast<int64_t>(bytes.size()));
}

// ---------------------------------------------------------------------------
// TStringList

void TStringList::Assign(const TStrings& Source) {
  if (&Source == this) return;
  auto* src = dynamic_cast<const TStringList*>(&Source);
  // A source that is not a TStringList has no sorting, case or duplicate settings to copy, so this
  // list keeps its own.
  if (!src) {
    TStrings::Assign(Source);
    return;
  }
  InUpdate([&] {
    Clear();
    AssignSettings(Source);
    // Sorting is off while the items are added and set from the source at the end. The case
    // setting must be copied before that.
    FSorted = false;
    FCaseSensitive = src->FCaseSensitive;
    FDuplicates = src->FDuplicates;
    AddStrings(Source);
    // Re-sorted here, in case the source ordered its items another way.
    SetSorted(src->FSorted);
  });
}

int32_t TStringList::GetCapacity() const {
  return static_cast<int32_t>(FList.capacity());
}

void TStringList::SetCapacity(int32_t NewCapacity) {
  if (NewCapacity < GetCount())
    throw EStringListError(u"List capacity out of bounds (" + IntToStr(NewCapacity) + u")");
  if (static_cast<size_t>(NewCapacity) > FList.capacity()) {
    FList.reserve(static_cast<size_t>(NewCapacity));
  } else if (static_cast<size_t>(NewCapacity) < FList.capacity()) {
    // Shrinking moves the items into a vector with the smaller capacity, so their strings are not
    // copied.
    std::vector<TItem> t;
    t.reserve(static_cast<size_t>(NewCapacity));
    for (auto& item : FList)
      t.push_back(std::move(item));
    FList.swap(t);
  }
}

// Directory items, split-part names and the list of alternate names.
#include <algorithm>

#include "BasicsPaths.h"
#include "QVAnsiStringUtils.h"
#include "QVFileSecurity.h"
#include "QVGlobal.h"
#include "QVNiftyClasses.h"
#include "QVUtils.h"
#include "QVUtilsFiles.h"
#include "QVWideStrings.h"
#include "SyncFileStuff.h"
#include "SyncMangling.h"
#include "SyncProfileSettingsDefaults.h"
#include "TextFiles.h"
#include "WinFile64.h"

// ===========================================================================
// Directory item
// ===========================================================================

DirType::DirType() = default;
DirType::~DirType() = default;

PDirType NewDirItem() {
  return new DirType();
}

void NewDirItem(DirType& Item) {
  FreeDirItem(Item);
  Item.Time = Item.CreationTime = Item.LastAccessTime = 0;
  Item.Size = 1000;
  Item.ResetListedFacts();
  Item.Attr = Item.Flags = 0;
  Item.ItemFlags = 0;
  Item.SeqNum = Item.SeqID = 0;
  Item.DependsOn = 0;
  Item.ZipVolume = Item.LastZipVolume = Item.PartNumber = 0;
  Item.CPKind = 0;
  Item.IsSymLink = 0;
  Item.ReparseTag = 0;
  Item.LinkCount = 0;
  Item.SetFileIdentity(0, 0);
}

void ClearDirItem(DirType& Item) {
  Item.ListedName.clear();
  Item.SplitBaseName.clear();
  Item.ResetListedFacts();
  Item.Alternates.reset();
  Item.SecurityData.reset();
  Item.Attr = 0;
  Item.Flags = 0;
  Item.ReparseTag = 0;
  Item.ItemFlags = 0;
  Item.SeqNum = 0;
  Item.SeqID = 0;
  Item.DependsOn = 0;
  Item.ZipVolume = 0;
  Item.LastZipVolume = 0;
  Item.PartNumber = 0;
  Item.CPKind = 0;
  Item.IsSymLink = 0;
  Item.Size = 1000;
}

void CopyDirItem(DirType& Dest, DirType& Source) {
  if (&Dest == &Source) return;
  Dest.Time = Source.Time;
  Dest.CreationTime = Source.CreationTime;
  Dest.Size = Source.Size;
  Dest.CopyListedFactsFrom(Source);
  Dest.Name = Source.Name;
  Dest.NameUTF8 = Source.NameUTF8;
  Dest.ListedName = Source.ListedName;
  Dest.SplitBaseName = Source.SplitBaseName;
  Dest.Attr = Source.Attr;
  Dest.Flags = Source.Flags;
  Dest.ItemFlags = Source.ItemFlags;
  Dest.SeqNum = Source.SeqNum;
  Dest.SeqID = Source.SeqID;
  Dest.DependsOn = Source.DependsOn;
  Dest.ZipVolume = Source.ZipVolume;
  Dest.LastZipVolume = Source.LastZipVolume;
  Dest.PartNumber = Source.PartNumber;
  Dest.CPKind = Source.CPKind;
  Dest.MD5 = Source.MD5;
  Dest.IsSymLink = Source.IsSymLink;
  Dest.ReparseTag = Source.ReparseTag;
  // The security buffer is large and single-owner: it moves.
  Dest.SecurityData = std::move(Source.SecurityData);
  Source.SecurityData.reset();
}

void FreeDirItem(DirType& Item) {
  Item.Alternates.reset();
  Item.Name.clear();
  Item.NameUTF8.clear();
  Item.ListedName.clear();
  Item.SplitBaseName.clear();
  Item.MD5.clear();
  Item.SecurityData.reset();
}

UnicodeString DirType::GetListedName() const {
  return ListedName.empty() ? Name : ListedName;
}

UnicodeString DirType::MakeMangledNameFromFlags(bool AllowSplitPart) const {
  if ((Flags & dfSplitPart) && !AllowSplitPart)
    throw Exception(u"File is a split part, cannot MakeMangledNameFromFlags");
  // A name alone: a backslash is one of its characters, not a delimiter.
  return MakeMangledRightFileName(Name, Flags, ItemFlags, Size, Time, PathDelimChar, Size, CPKind,
                                  SeqNum, SeqID, DependsOn, ZipVolume, AllowSplitPart);
}

void DirType::MergeNumberedAlternates() {
  if (!Alternates) return;
  uint16_t prev = 0;
  auto& data = Alternates->Data;
  for (size_t i = 0; i < data.size();) {
    const DirType* a = data[i].Item.get();
    uint16_t v = a ? a->ZipVolume : 0;
    if (v == 0) {
      ++i;
      continue;
    }
    if (v > prev + 1) Size = 0; // a missing volume makes the zip incomplete
    if (v > LastZipVolume) LastZipVolume = v;
    prev = v;
    Alternates->DeleteByIndex(int32_t(i));
  }
}

// ---- split-part chains ----

namespace {

struct TPartChainCheck {
  DirType& Self;
  std::vector<bool> Seen;
  int64_t Total = 0;
  int32_t Highest = 0;
  int32_t Found = 0;
  bool OtherChains = false;

  // False when the part cannot belong to the table (its number is too high).
  bool CheckPart(const DirType& Part, const UnicodeString& ChainName) {
    int32_t n = Part.PartNumber;
    if (n < 1) return true;
    if (size_t(n) > Seen.size()) return false;
    if (Seen[n - 1]) return true;
    if (Part.SplitBaseName == ChainName) {
      Seen[n - 1] = true;
      ++Found;
      Highest = std::max(Highest, n);
      // A size that was never saved counts as nothing, not as -1.
      Total += Part.ListedSize() > 0 ? Part.ListedSize() : 0;
    } else if (Part.ZipVolume == 0) {
      OtherChains = true;
    }
    return true;
  }
};

void WritePartLog(DirType& Self, const UnicodeString& Head, const UnicodeString& ChainName,
                  int32_t Found, bool WithList) {
  TTextFile& log = ThreadProtocolLog();
  log.Writeln(Head);
  log.Writeln(u"Filename: " + Self.Name + u" (" + ChainName + u"), Parts found: " +
              IntToStr(Found));
  if (!WithList || !Self.Alternates) return;
  const auto& data = Self.Alternates->Data;
  for (size_t i = 0; i < data.size(); ++i) {
    const DirType* a = data[i].Item.get();
    if (!a) continue;
    UnicodeString idx = IntToStr(int32_t(i));
    while (idx.size() < 2)
      idx.insert(idx.begin(), u' ');
    log.Writeln(idx + u": part " + IntToStr(int32_t(a->PartNumber)) + u", siz: " +
                IntToStr(a->ListedSize()) + u", name: " + a->ListedName);
  }
}

bool VerifyPartChain(DirType& Self, const UnicodeString& ChainName, bool IncludeSelf,
                     int64_t Expected, bool& OtherChains) {
  TPartChainCheck c{Self, std::vector<bool>(size_t(Self.Alternates->Count()) + 1, false)};
  bool ok = true;
  if (IncludeSelf) ok = c.CheckPart(Self, ChainName);
  if (ok)
    for (const auto& e : Self.Alternates->Data)
      if (e.Item && !c.CheckPart(*e.Item, ChainName)) {
        ok = false;
        break;
      }
  OtherChains = c.OtherChains;
  bool zipped = (Self.Flags & dfZipRight) != 0;
  if (ok && c.Total == Expected) {
    for (int32_t n = 1; n <= c.Highest; ++n)
      if (!c.Seen[n - 1]) {
        ok = false;
        break;
      }
    if (ok) {
      Self.Size = zipped ? Self.EncodedSize() : c.Total;
      if (ProgramSettings.FLogSyntheticDetails && EnsureThreadProtocolLog())
        WritePartLog(Self,
                     u"Part chain verified, total size=" + IntToStr(c.Total) +
                         u", logical file size: " + IntToStr(Self.Size),
                     ChainName, c.Found, IsDebuggerPresent());
      return true;
    }
  } else if (ok) {
    if (EnsureThreadProtocolLog())
      WritePartLog(Self,
                   u"Incomplete part chain found, total size=" + IntToStr(c.Total) +
                       u", should be " + IntToStr(Expected),
                   ChainName, c.Found, true);
    Self.Size = zipped ? 0 : c.Total;
    return false;
  }
  if (EnsureThreadProtocolLog())
    WritePartLog(Self,
                 u"Error in part chain found, total size=" + IntToStr(c.Total) + u", should be " +
                     IntToStr(Expected),
                 ChainName, c.Found, true);
  Self.Size = 0;
  return false;
}

} // namespace

void DirType::ResolveSplitPartChain() {
  if (!(Flags & dfSplitPart)) return;
  if (!Alternates) {
    Size = (Flags & dfZipRight) ? 0 : ListedSize();
    return;
  }
  if (PartNumber == 0) {
    Size = 0;
    return;
  }
  bool others = false;
  if (VerifyPartChain(*this, SplitBaseName, true, SplitTotalSize(), others) || !others) return;
  UnicodeString visited;
  for (auto& e : Alternates->Data) {
    DirType* a = e.Item.get();
    if (!a || a->ZipVolume != 0 || a->SplitBaseName == SplitBaseName) continue;
    UnicodeString wrapped = u"<\"" + a->SplitBaseName + u"\">";
    if (visited.find(wrapped) != UnicodeString::npos) continue;
    bool dummy = false;
    if (VerifyPartChain(*this, a->SplitBaseName, false, a->SplitTotalSize(), dummy)) {
      a->Size = Size;
      CopyDirItem(*this, *a); // the item keeps its own alternates list
      return;
    }
    visited += wrapped;
  }
}

tWinFile64Stat* DirType::MakeFileStat(const UnicodeString& Path) const {
  auto* st = new tWinFile64Stat();
  st->CreationTime = CreationTime;
  st->LastAccessTime = Time;
  st->LastWriteTime = Time;
  st->Attr = Attr;
  if (SecurityData) {
    st->FileSecurity.Init();
    LoadSecurityFromTransportable(st->FileSecurity, *SecurityData, Path);
  }
  return st;
}

// ===========================================================================
// Split-part names
// ===========================================================================

namespace {

bool IsSChar(char16_t c) {
  return c == u's' || c == u'S';
}

// 0-based index of the "." of the ".s" segment before the ".part" tail, or
// npos: scans from the character just before the ".part" tail back to the
// second one.
size_t FindPartSizeDot(const UnicodeString& Name) {
  if (Name.size() < 11) return UnicodeString::npos;
  for (size_t i = Name.size() - 10; i >= 1; --i) {
    if (Name[i] == u'.' && IsSChar(Name[i + 1])) return i;
    if (i == 1) break;
  }
  return UnicodeString::npos;
}

} // namespace

bool IsSplitPartName(const UnicodeString& Name) {
  // The tail is ".PART" and any four characters.
  if (Name.size() < 9) return false;
  return UpperCase(Name.substr(Name.size() - 9, 5)) == u".PART";
}

bool IsFirstSplitPart(const UnicodeString& Name) {
  if (Name.size() < 9) return false;
  return UpperCase(Name.substr(Name.size() - 9)) == u".PART0001";
}

bool GetSplitPartTotalSize(const UnicodeString& Name, int64_t& Size) {
  if (!IsSplitPartName(Name) || Name.size() < 10) return false;
  // Scan back from the last character before ".part" for a ".".
  size_t i = Name.size() - 10;
  while (true) {
    if (Name[i] == u'.') break;
    if (i == 0) return false;
    --i;
  }
  if (i + 1 >= Name.size() || !IsSChar(Name[i + 1])) return false;
  size_t from = i + 2, to = Name.size() - 9; // digits between "s" and ".part"
  int64_t v = -1;
  if (to <= from || !TryStrToInt64(Name.substr(from, to - from), v) || v < 0) v = -1;
  Size = v;
  return v > 0;
}

UnicodeString StripPartSuffix(const UnicodeString& Name) {
  size_t dot = FindPartSizeDot(Name);
  return dot == UnicodeString::npos ? Name : Name.substr(0, dot);
}

UnicodeString GetPartSuffix(const UnicodeString& Name) {
  size_t dot = FindPartSizeDot(Name);
  return dot == UnicodeString::npos ? Name : Name.substr(dot);
}

// ===========================================================================
// Alternate names
// ===========================================================================

namespace {

UnicodeString SlashesToBackslashes(UnicodeString S) {
  std::replace(S.begin(), S.end(), u'/', u'\\');
  return S;
}

// Fills an item without time from its name, decoded as a right-side name.
void DecodeFromName(DirType& Item, const UnicodeString& Name) {
  Item.ListedName = Name;
  bool emptyZip = false;
  InitDirItemFromName(Name, Item, emptyZip, false, true, false);
}

} // namespace

int32_t TAlternateFileNames::IndexOf(const UnicodeString& Name) const {
  UnicodeString key = SlashesToBackslashes(Name);
  for (size_t i = 0; i < Data.size(); ++i)
    if (Data[i].Name == key) return int32_t(i);
  return -1;
}

UnicodeString TAlternateFileNames::GetNameByIndex(int32_t Index) const {
  return Data.at(size_t(Index)).Name;
}

PDirType TAlternateFileNames::GetDirRecByIndex(int32_t Index) const {
  return Data.at(size_t(Index)).Item.get();
}

void TAlternateFileNames::SetNameByIndex(int32_t Index, const UnicodeString& Name, bool DoSort) {
  Data.at(size_t(Index)).Name = SlashesToBackslashes(Name);
  if (DoSort) Sort();
}

int32_t TAlternateFileNames::Add(const UnicodeString& Name, PDirType& Item, bool DoSort) {
  UnicodeString key = SlashesToBackslashes(Name);
  if (Item && !FileTimeHasTime(Item->Time)) DecodeFromName(*Item, key);
  int32_t idx = AddOrUpdate(key, Item);
  if (DoSort) {
    Sort();
    return -1;
  }
  return idx;
}

int32_t TAlternateFileNames::AddOrUpdate(const UnicodeString& Name, PDirType& Item) {
  std::unique_ptr<DirType> item(Item);
  Item = nullptr;
  UnicodeString key = SlashesToBackslashes(Name);
  int32_t idx = IndexOf(key);
  if (idx < 0) {
    Data.push_back(TEntry{key, std::move(item)});
    return int32_t(Data.size() - 1);
  }
  // A known name: only an item with a time replaces the one there.
  if (item && FileTimeHasTime(item->Time)) Data[size_t(idx)].Item = std::move(item);
  return idx;
}

void TAlternateFileNames::AddWithCopyOfDirItem(const UnicodeString& Name, DirType& Item) {
  if (Name.empty())
    throw Exception(u"Trying to add empty string as alternate name in AddWithCopyOfDirItem");
  PDirType copy = new DirType();
  CopyDirItem(*copy, Item);
  AddOrUpdate(Name, copy);
  Sort();
}

int32_t TAlternateFileNames::AddWithEmptyDirItem(const UnicodeString& Name, bool DoSort) {
  UnicodeString key = SlashesToBackslashes(Name);
  PDirType item = new DirType();
  DecodeFromName(*item, key);
  int32_t idx = AddOrUpdate(key, item);
  if (DoSort) {
    Sort();
    return -1;
  }
  return idx;
}

void TAlternateFileNames::AddAlternatesList(TAlternateFileNames*& Other,
                                            const UnicodeString& RelativePath, bool FreeSource) {
  if (!Other) return;
  if (Other != this) {
    for (auto& e : Other->Data) {
      UnicodeString name = JoinPathParts(RelativePath, e.Name, u"\\");
      if (FreeSource) {
        PDirType item = e.Item.release();
        Add(name, item, false);
      } else if (e.Item) {
        AddWithCopyOfDirItem(name, *e.Item);
      } else if (!name.empty()) {
        PDirType none = nullptr;
        AddOrUpdate(name, none);
      }
    }
  }
  if (FreeSource && Other != this) {
    delete Other;
    Other = nullptr;
  }
  Sort();
}

void TAlternateFileNames::DeleteByIndex(int32_t Index) {
  if (Index < 0 || size_t(Index) >= Data.size()) return;
  Data.erase(Data.begin() + Index);
}

bool TAlternateFileNames::DeleteByName(const UnicodeString& Name, const UnicodeString& BasePath,
                                       const UnicodeString& Delimiter) {
  UnicodeString name = Name;
  if (!BasePath.empty() && IsAbsolutePath(name))
    name = MakeRelativePath(name, BasePath, Delimiter.empty() ? u'\\' : Delimiter[0]);
  int32_t idx = IndexOf(name);
  if (idx < 0) return false;
  DeleteByIndex(idx);
  return true;
}

void TAlternateFileNames::AdjustAfterRename(const UnicodeString& OldName,
                                            const UnicodeString& NewName,
                                            const UnicodeString& BasePath,
                                            const UnicodeString& Delimiter, bool Flag) {
  if (NewName.empty()) {
    if (IsDebuggerPresent()) throw Exception(u"No AToName in AdjustAfterRename");
    return;
  }
  auto relative = [&](UnicodeString n) {
    if (BasePath.empty()) return n;
    char16_t delim = Delimiter.empty() ? u'\\' : Delimiter[0];
    if (IsAbsolutePath(n) || (!n.empty() && n[0] == delim))
      return MakeRelativePath(n, BasePath, delim);
    if (IsSameOrSubPath(n, BasePath, false)) return n.substr(std::min(n.size(), BasePath.size()));
    return n;
  };
  auto clean = [](UnicodeString n) {
    n = SlashesToBackslashes(n);
    if (!n.empty() && n[0] == u'\\') n.erase(0, 1);
    return n;
  };
  UnicodeString oldName = clean(relative(OldName));
  UnicodeString newName = clean(relative(NewName));
  if (Flag) {
    int32_t existing = IndexOf(newName);
    if (existing >= 0) DeleteByIndex(existing);
  }
  int32_t idx = IndexOf(oldName);
  if (idx >= 0)
    SetNameByIndex(idx, newName, Flag);
  else
    AddWithEmptyDirItem(newName, Flag);
}

int CompareAlternateNames(const TAlternateFileNames::TEntry& A,
                          const TAlternateFileNames::TEntry& B) {
  if (&A == &B) return 0;
  const DirType* d1 = A.Item.get();
  const DirType* d2 = B.Item.get();
  if (!d1) return d2 ? -1 : 0;
  if (!d2) return 1;
  int r = CompareFileTimes(d1->Time, d2->Time, true);
  if (r == 0 || !FileTimeHasTime(d1->Time) || !FileTimeHasTime(d2->Time)) {
    int32_t m1 = ExtractDollarNumber(A.Name), m2 = ExtractDollarNumber(B.Name);
    if (m1 != m2) r = m1 > m2 ? -1 : 1; // higher version numbers first
  }
  if (r == 0) {
    size_t p1 = A.Name.find(u'\\'), p2 = B.Name.find(u'\\');
    // 1-based positions, 0 when absent: a longer first folder part comes first.
    size_t q1 = p1 == UnicodeString::npos ? 0 : p1 + 1;
    size_t q2 = p2 == UnicodeString::npos ? 0 : p2 + 1;
    if (q1 != q2) r = q1 > q2 ? -1 : 1;
  }
  if (r == 0 && d1->ZipVolume != d2->ZipVolume) r = d1->ZipVolume < d2->ZipVolume ? -1 : 1;
  if (r == 0 && d1->PartNumber != d2->PartNumber) r = d1->PartNumber < d2->PartNumber ? -1 : 1;
  if (r == 0 && !GetCaseSensitiveMode()) r = CompareNamesSortOrderP(A.Name.c_str(), B.Name.c_str());
  if (r == 0) r = CompareNamesSortOrderPCase(A.Name.c_str(), B.Name.c_str());
  return r;
}

void TAlternateFileNames::Sort() {
  std::stable_sort(Data.begin(), Data.end(), [](const TEntry& a, const TEntry& b) {
    return CompareAlternateNames(a, b) < 0;
  });
}

UnicodeString TAlternateFileNames::CommaText() const {
  TStringList list;
  for (const auto& e : Data)
    list.Add(e.Name);
  return list.CommaText();
}

UnicodeString TAlternateFileNames::Text() const {
  UnicodeString s;
  for (const auto& e : Data) {
    s += e.Name;
    if (!e.Item)
      s += u" (no details rec)";
    else if (FileTimeHasTime(e.Item->Time))
      s += u" (" + FormatDateTimeText(e.Item->Time, true, false) + u")";
    s += u"\n";
  }
  return s;
}

#include "SyncMangling.h"

#include <cmath>

#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVUtils.h"
#include "QVUtilsFiles.h"
#include "SyncFileStuff.h"

UnicodeString IncompleteExt = DefaultIncompleteExt;
thread_local bool ManglingUsesUTC = false;
thread_local UnicodeString CustomManglingTag;
thread_local bool CustomManglingTagAfterExt = false;

void SetIncompleteExt(const UnicodeString& Value) {
  IncompleteExt = Value.empty() ? UnicodeString(DefaultIncompleteExt) : Value;
}

namespace {

const UnicodeString DefaultMarker = u"$quorvanta";

bool DebugChecks() {
  return IsDebuggerPresent();
}

// Names are Linux names: a backslash is one of their characters.
bool IsDelim(char16_t C) {
  return C == u'/';
}
bool IsDigit(char16_t C) {
  return C >= u'0' && C <= u'9';
}
char16_t Lower(char16_t C) {
  return (C >= u'A' && C <= u'Z') ? char16_t(C + 32) : C;
}

// Decimal digits only, optionally signed; false on anything else or overflow.
bool ParseInt64(const UnicodeString& S, int64_t& Value, bool AllowSign) {
  size_t i = 0;
  bool neg = false;
  if (AllowSign && i < S.size() && (S[i] == u'-' || S[i] == u'+')) {
    neg = S[i] == u'-';
    ++i;
  }
  if (i >= S.size()) return false;
  uint64_t v = 0;
  for (; i < S.size(); ++i) {
    if (!IsDigit(S[i])) return false;
    const uint64_t d = uint64_t(S[i] - u'0');
    if (v > (uint64_t(INT64_MAX) - d) / 10) return false;
    v = v * 10 + d;
  }
  Value = neg ? -int64_t(v) : int64_t(v);
  return true;
}

// Folder (with its trailing delimiter), base and extension (from the last
// dot of the file name; a name that is only an extension has it as its
// extension here).
struct TNameParts {
  UnicodeString Folder, Base, Ext;
};

TNameParts SplitName(const UnicodeString& Name) {
  TNameParts r;
  size_t d = UnicodeString::npos;
  for (size_t i = Name.size(); i-- > 0;)
    if (IsDelim(Name[i])) {
      d = i;
      break;
    }
  const size_t fileStart = d == UnicodeString::npos ? 0 : d + 1;
  r.Folder = Name.substr(0, fileStart);
  const UnicodeString file = Name.substr(fileStart);
  const size_t dot = file.rfind(u'.');
  if (dot == UnicodeString::npos) {
    r.Base = file;
  } else {
    r.Base = file.substr(0, dot);
    r.Ext = file.substr(dot);
  }
  return r;
}

// Where SplitName would cut a name, without copying its parts: the start of
// the file name and its last dot (UnicodeString::npos: no extension).
struct TNameSpan {
  size_t FileStart = 0, Dot = UnicodeString::npos;
  size_t ExtSize(const UnicodeString& Name) const {
    return Dot == UnicodeString::npos ? 0 : Name.size() - Dot;
  }
  size_t BaseEnd(const UnicodeString& Name) const {
    return Dot == UnicodeString::npos ? Name.size() : Dot;
  }
};

TNameSpan SpanOf(const UnicodeString& Name) {
  TNameSpan r;
  for (size_t i = Name.size(); i-- > 0;)
    if (IsDelim(Name[i])) {
      r.FileStart = i + 1;
      break;
    }
  const size_t dot = Name.rfind(u'.');
  if (dot != UnicodeString::npos && dot >= r.FileStart) r.Dot = dot;
  return r;
}

TMangleFileTime UTCPartsToFileTime(int Year, int Month, int Day, int Hour, int Min, int Sec) {
  const int64_t days = int64_t(std::llround(EncodeDate(Year, Month, Day))) + FileTimeDaysTo1899;
  return days * FileTimeUnitsPerDay + int64_t(Hour * 3600 + Min * 60 + Sec) * 10000000LL;
}

UnicodeString Pad(int64_t V, size_t Width) {
  UnicodeString s = IntToStr(V);
  while (s.size() < Width)
    s.insert(0, u"0");
  return s;
}

// ".d" yyyymmdd "-" t|u hhmmss of a date-time, its milliseconds cut off.
UnicodeString TimestampSegment(TDateTime DT, bool UTC) {
  const int64_t ms = std::llround(DT * 86400000.0);
  int64_t days = ms / 86400000;
  int64_t rest = ms % 86400000;
  if (rest < 0) {
    rest += 86400000;
    --days;
  }
  int y, m, d;
  DecodeDate(TDateTime(days), y, m, d);
  const int64_t secs = rest / 1000;
  return u".d" + Pad(y, 4) + Pad(m, 2) + Pad(d, 2) + u"-" + (UTC ? u"u" : u"t") +
         Pad(secs / 3600, 2) + Pad(secs / 60 % 60, 2) + Pad(secs % 60, 2);
}

// Zip tag tails: "." letter value segments read backwards from the end of
// Base; all or nothing.
struct TTagValues {
  uint32_t SeqID = 0, SeqNum = 0;
  int32_t DependsOn = -1;
  int8_t CPKind = 0;
};

bool PopTag(const UnicodeString& Base, size_t& End, char16_t& Letter, int64_t& Value) {
  if (End == 0) return false;
  const size_t dot = Base.rfind(u'.', End - 1);
  if (dot == UnicodeString::npos) return false;
  const UnicodeString seg = Base.substr(dot + 1, End - dot - 1);
  if (seg.size() < 2) return false;
  if (!ParseInt64(seg.substr(1), Value, true)) return false;
  Letter = Lower(seg[0]);
  End = dot;
  return true;
}

bool ReadTagTail(UnicodeString& Base, bool NewOrder, TTagValues& Out) {
  size_t end = Base.size();
  TTagValues v;
  char16_t letter;
  int64_t value;
  auto take = [&](char16_t Want, int64_t Min, int64_t Max) {
    size_t e = end;
    if (!PopTag(Base, e, letter, value) || letter != Want || value < Min || value > Max)
      return false;
    end = e;
    return true;
  };
  auto takeOptionalO = [&]() {
    size_t e = end;
    if (PopTag(Base, e, letter, value) && letter == u'o') {
      if (value < -1 || value > INT32_MAX) return false;
      v.DependsOn = int32_t(value);
      end = e;
    }
    return true;
  };
  const int64_t u32max = UINT32_MAX;
  if (NewOrder) {
    if (!take(u'k', -128, 9)) return false;
    v.CPKind = int8_t(value);
    if (!takeOptionalO()) return false;
    if (!take(u'n', 0, u32max)) return false;
    v.SeqNum = uint32_t(value);
    if (!take(u'i', 0, u32max)) return false;
    v.SeqID = uint32_t(value);
  } else {
    if (!takeOptionalO()) return false;
    if (!take(u'n', 0, u32max)) return false;
    v.SeqNum = uint32_t(value);
    if (!take(u'i', 0, u32max)) return false;
    v.SeqID = uint32_t(value);
    if (!take(u'k', -128, 9)) return false;
    v.CPKind = int8_t(value);
  }
  Out = v;
  Base.erase(end);
  return true;
}

void SaveListedSize(DirType& D) {
  if (D.ListedSize() == -1) D.SetListedSize(D.Size);
}

bool DecodeTimestampPass(DirType& D, bool RightSide, bool Retry) {
  if (!Retry && CustomManglingTag.empty()) {
    // Most names hold no ".d" stamp at the end of their base or as their
    // extension: they are passed over without splitting.
    const UnicodeString& name = D.Name;
    const TNameSpan s = SpanOf(name);
    const size_t baseEnd = s.BaseEnd(name);
    const bool inBase = baseEnd - s.FileStart > 17 && name[baseEnd - 18] == u'.' &&
                        Lower(name[baseEnd - 17]) == u'd';
    const bool asExt = s.ExtSize(name) == 18 && Lower(name[s.Dot + 1]) == u'd';
    if (!inBase && !asExt) return false;
  }
  TNameParts n = SplitName(D.Name);
  if (Retry) {
    n.Base += n.Ext;
    n.Ext.clear();
  }
  const uint32_t stampBit = RightSide ? dfTimestampRight : dfTimestampLeft;
  if (!CustomManglingTag.empty()) {
    const UnicodeString tail = u"." + CustomManglingTag;
    if (D.Name.size() > CustomManglingTag.size() && D.Name.ends_with(tail)) {
      D.Name.erase(D.Name.size() - tail.size());
    } else if (n.Base.size() > CustomManglingTag.size() && n.Base.ends_with(tail)) {
      D.Name = n.Folder + n.Base.substr(0, n.Base.size() - tail.size()) + n.Ext;
    } else {
      return false;
    }
    D.Flags |= stampBit;
    return true;
  }
  bool shapeOK = false;
  int64_t date = 0, time = 0;
  bool utc = false;
  if (n.Base.size() > 17) {
    UnicodeString t = n.Base.substr(n.Base.size() - 18);
    for (auto& c : t)
      c = Lower(c);
    if (t[0] == u'.' && t[1] == u'd' && t[10] == u'-' && (t[11] == u't' || t[11] == u'u') &&
        ParseInt64(t.substr(2, 8), date, false) && date > 17999999 &&
        ParseInt64(t.substr(12, 6), time, false)) {
      shapeOK = true;
      utc = t[11] == u'u';
    }
  }
  if (!shapeOK) {
    if (!Retry && n.Ext.size() == 18) return DecodeTimestampPass(D, RightSide, true);
    return false;
  }
  const int year = int(date / 10000), month = int(date / 100 % 100), day = int(date % 100);
  const int hour = int(time / 10000), minute = int(time / 100 % 100), second = int(time % 100);
  TDateTime probe;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59 ||
      !TryEncodeDate(year, month, day, probe))
    return false;
  if (!FileTimeHasTime(D.ListedTime())) D.SetListedTime(D.Time);
  const TMangleFileTime asUTC = UTCPartsToFileTime(year, month, day, hour, minute, second);
  if (utc || ManglingUsesUTC) {
    D.Time = asUTC;
  } else {
    // The stamp holds local time: the same conversion the writer used.
    D.Time = DateTimeToFileTimeUTC(FileTimeToDateTimeUTC(asUTC));
  }
  D.Name = n.Folder + n.Base.substr(0, n.Base.size() - 18) + n.Ext;
  D.Flags = (D.Flags | stampBit) & ~dfNoSeconds;
  if (utc) D.Flags |= RightSide ? dfUTCRight : dfUTCLeft;
  return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Writers

void InsertTimestampText(UnicodeString& Name, TDateTime DT, char16_t Delim, bool UTC) {
  const size_t d = Name.rfind(Delim);
  const size_t fileStart = d == UnicodeString::npos ? 0 : d + 1;
  const UnicodeString folder = Name.substr(0, fileStart);
  const UnicodeString file = Name.substr(fileStart);
  const size_t dot = file.rfind(u'.');
  UnicodeString base = file, ext;
  if (dot != UnicodeString::npos && dot > 0) {
    base = file.substr(0, dot);
    ext = file.substr(dot);
  }
  UnicodeString result;
  if (!CustomManglingTag.empty()) {
    if (CustomManglingTagAfterExt)
      result = folder + base + ext + u"." + CustomManglingTag;
    else
      result = folder + base + u"." + CustomManglingTag + ext;
  } else {
    result = folder + base + TimestampSegment(DT, UTC) + ext;
  }
  // Only a "\" path's delimiters are cleaned: cleaning reads a backslash as
  // a delimiter, which in a "/" path is a character of a name.
  if (!folder.empty() && Delim == u'\\') result = CleanPathDelimsEx(result, Delim);
  Name = result;
}

void EncodeTimestampIntoName(UnicodeString& Name, TMangleFileTime Time, char16_t Delim, bool UTC) {
  if (!FileTimeHasTime(Time)) {
    if (DebugChecks())
      throw ETimestampError(u"Incorrect timestamp: " +
                            DateTimeToStr(FileTimeToLocalDateTime(Time)) + u" to encode into " +
                            Name + u", UTC=" + (UTC ? u"Y" : u"N"));
    return;
  }
  const TDateTime dt = UTC ? FileTimeToDateTimeUTC(Time) : FileTimeToLocalDateTime(Time);
  InsertTimestampText(Name, dt, Delim, UTC);
}

UnicodeString MangledSuffixText(const UnicodeString& Name, int64_t Size, TMangleFileTime Time) {
  UnicodeString r = Name;
  if (FileTimeHasTime(Time)) r += TimestampSegment(FileTimeToDateTimeUTC(Time), true);
  return r + u".s" + IntToStr(Size) + IncompleteExt;
}

UnicodeString MangledLeftFileName(const UnicodeString& Name, uint64_t ItemFlags,
                                  TMangleFileTime Time, int64_t Size) {
  if (ItemFlags & ifIncompleteLeft) return MangledSuffixText(Name, Size, Time);
  return Name;
}

UnicodeString MakeMangledRightFileName(const UnicodeString& Name, uint32_t Flags,
                                       uint64_t ItemFlags, int64_t Size, TMangleFileTime Time,
                                       char16_t Delim, int64_t IncompleteSize, int8_t CPKind,
                                       uint32_t SeqNum, uint32_t SeqID, int32_t DependsOn,
                                       uint16_t ZipVolume, bool AllowSplitPart) {
  if ((Flags & dfSplitPart) && !AllowSplitPart && DebugChecks())
    throw Exception(u"File is a split part, cannot MakeMangledRightFileName");
  UnicodeString r = Name;
  const bool incomplete = (ItemFlags & ifIncompleteRight) != 0;
  if (incomplete) {
    r = MangledSuffixText(r, IncompleteSize, Time);
  } else {
    if ((Flags & dfTimestampRight) && !(ItemFlags & ifTimestampAfterZip))
      EncodeTimestampIntoName(r, Time, Delim, (Flags & dfUTCRight) != 0);
    if (Flags & dfZipRight) {
      if (SeqID != 0) {
        r += u".i" + UIntToStr(SeqID) + u".n" + UIntToStr(SeqNum);
        if (DependsOn >= 0 || SeqNum != 0) r += u".o" + IntToStr(DependsOn);
        r += u".k" + IntToStr(CPKind);
      }
      r += u".s" + IntToStr(Size);
      r += ZipVolume != 0 ? u".z" + Pad(ZipVolume, 2) : UnicodeString(u".zip");
    }
  }
  const uint32_t method = (Flags & dfCryptMethodMask) >> 8;
  if (method >= 1 && method <= 7) {
    if (Flags & dfSizeBeforeCrypt) r += u".s" + IntToStr(Size);
    r += u"." + IntToStr(method) + u"crypt";
  }
  if (!incomplete && (Flags & dfTimestampRight) && (ItemFlags & ifTimestampAfterZip))
    EncodeTimestampIntoName(r, Time, Delim, (Flags & dfUTCRight) != 0);
  const uint64_t version = (ItemFlags & ifVersionMask) >> 16;
  if (version > 0) {
    if (ItemFlags & ifVersionParenthesised) {
      UnicodeString tag = u"(" + UIntToStr(version) + u")";
      if (ItemFlags & ifVersionBlank) tag.insert(0, u" ");
      const size_t dot = r.rfind(u'.');
      r.insert(dot == UnicodeString::npos ? 0 : dot, tag);
    } else {
      r += u";" + UIntToStr(version);
    }
  }
  return r;
}

// ---------------------------------------------------------------------------
// Decoders

bool DirTypeParsePartSuffix(DirType& D) {
  const size_t len = D.Name.size();
  if (len <= 11) return false;
  if (D.Name.compare(len - 9, 5, u".part") != 0) return false;
  int64_t part;
  if (!ParseInt64(D.Name.substr(len - 4), part, false) || part < 1 || part > 9999) return false;
  const size_t dot = D.Name.rfind(u'.', len - 10);
  if (dot == UnicodeString::npos || dot + 1 >= len - 9 || Lower(D.Name[dot + 1]) != u's')
    return false;
  int64_t total;
  if (!ParseInt64(D.Name.substr(dot + 2, len - 9 - dot - 2), total, true) || total < 0)
    return false;
  SaveListedSize(D);
  D.Size = total;
  D.SetSplitTotalSize(total);
  D.Name.erase(dot);
  D.SplitBaseName = D.Name;
  D.PartNumber = uint16_t(part);
  D.Flags |= dfSplitPart | dfSizeBeforeCrypt;
  return true;
}

bool DirTypeDecodeZipSuffix(DirType& D, bool RightSide, bool DetectEmptyZip, bool& EmptyZip) {
  if (IncompleteExt.empty()) throw Exception(u"IncompleteExt empty");
  {
    // Without the incomplete-file extension only ".zip" or ".zNN" can be
    // decoded: other names are passed over without splitting.
    const UnicodeString& name = D.Name;
    const TNameSpan s = SpanOf(name);
    const size_t fileSize = name.size() - s.FileStart, tailSize = IncompleteExt.size();
    bool incomplete = fileSize > tailSize;
    for (size_t i = 0; incomplete && i < tailSize; ++i)
      incomplete = Lower(name[name.size() - tailSize + i]) == Lower(IncompleteExt[i]);
    const size_t ext = s.ExtSize(name);
    if (!incomplete && (ext < 4 || ext > 6 || Lower(name[s.Dot + 1]) != u'z')) return false;
  }
  TNameParts n = SplitName(D.Name);
  // The incomplete-file extension may hold dots of its own (".part.tmp"):
  // match it against the whole tail, whatever its length.
  bool incompleteExt = false;
  {
    const UnicodeString file = D.Name.substr(n.Folder.size());
    if (file.size() > IncompleteExt.size()) {
      // Any case on both sides, so an extension configured in upper case
      // matches the names written with it.
      UnicodeString tail = file.substr(file.size() - IncompleteExt.size());
      UnicodeString ext = IncompleteExt;
      for (auto& c : tail)
        c = Lower(c);
      for (auto& c : ext)
        c = Lower(c);
      if (tail == ext) {
        incompleteExt = true;
        n.Base = file.substr(0, file.size() - IncompleteExt.size());
        n.Ext = IncompleteExt;
      }
    }
  }
  if (n.Base.size() < 4 || (!incompleteExt && n.Ext.size() < 4)) return false;
  uint16_t volume = 0;
  bool zip = false;
  if (!incompleteExt) {
    UnicodeString ext = n.Ext;
    for (auto& c : ext)
      c = Lower(c);
    if (ext == u".zip") {
      zip = true;
    } else if (ext.size() >= 4 && ext.size() <= 6 && ext[1] == u'z') {
      int64_t v;
      if (!ParseInt64(ext.substr(2), v, false) || v < 1) return false;
      volume = uint16_t(v);
      zip = true;
    } else {
      return false;
    }
  }
  const uint32_t zipBit = RightSide ? dfZipRight : dfZipLeft;
  TTagValues oldTags;
  bool haveTags = false;
  if (zip) {
    if (D.Flags & zipBit) return false;
    // A trailing ".$n$" version tag of the base.
    const size_t dot = n.Base.rfind(u'.');
    if (dot != UnicodeString::npos && dot > 0 && n.Base.size() - dot >= 4 &&
        n.Base[dot + 1] == u'$' && n.Base.back() == u'$') {
      bool digits = true;
      for (size_t i = dot + 2; i + 1 < n.Base.size(); ++i)
        if (!IsDigit(n.Base[i])) digits = false;
      if (digits) n.Base.erase(dot);
    }
    haveTags = ReadTagTail(n.Base, false, oldTags);
  }
  const size_t sdot = n.Base.rfind(u'.');
  if (sdot == UnicodeString::npos || n.Base.size() - sdot < 3 || Lower(n.Base[sdot + 1]) != u's')
    return false;
  if (zip && DetectEmptyZip && D.Size <= 22) {
    EmptyZip = true;
    return true;
  }
  int64_t size;
  if (!ParseInt64(n.Base.substr(sdot + 2), size, true) || size < 0) return false;
  n.Base.erase(sdot);
  if (haveTags) {
    D.SeqNum = oldTags.SeqNum;
    D.SeqID = oldTags.SeqID;
    D.DependsOn = oldTags.DependsOn;
    D.CPKind = oldTags.CPKind;
  }
  if (zip && D.SeqID == 0) {
    TTagValues t;
    if (ReadTagTail(n.Base, true, t)) {
      D.SeqNum = t.SeqNum;
      D.SeqID = t.SeqID;
      D.DependsOn = t.DependsOn;
      D.CPKind = t.CPKind;
    }
  }
  D.Name = n.Folder + n.Base;
  D.ZipVolume = volume;
  SaveListedSize(D);
  if (zip && !(D.ItemFlags & (ifIncompleteLeft | ifIncompleteRight))) {
    D.Size = size;
    D.Flags |= zipBit;
  } else {
    D.ItemFlags |= RightSide ? ifIncompleteRight : ifIncompleteLeft;
  }
  D.SetEncodedSize(size);
  return true;
}

bool DirTypeDecodeTimestamp(DirType& D, bool RightSide) {
  return DecodeTimestampPass(D, RightSide, false);
}

bool DirTypeDecodeSizeSuffix(DirType& D, bool RightSide) {
  if (D.Name.size() <= 3) return false;
  const size_t dot = D.Name.rfind(u'.');
  if (dot == UnicodeString::npos || D.Name.size() - dot < 3 || Lower(D.Name[dot + 1]) != u's')
    return false;
  int64_t v;
  if (!ParseInt64(D.Name.substr(dot + 2), v, true) || v < 0) return false;
  SaveListedSize(D);
  D.Size = v;
  D.SetEncodedSize(v);
  D.Name.erase(dot);
  if (RightSide) D.Flags |= dfSizeBeforeCrypt;
  return true;
}

bool DirTypeDecodeCryptSuffix(DirType& D, bool RightSide) {
  // Only a seven-character extension "." digit "crypt" is decoded.
  const TNameSpan s = SpanOf(D.Name);
  if (s.ExtSize(D.Name) != 7 || !IsDigit(D.Name[s.Dot + 1])) return false;
  const TNameParts n = SplitName(D.Name);
  if (n.Ext.size() != 7 || !IsDigit(n.Ext[1])) return false;
  UnicodeString word = n.Ext.substr(2);
  for (auto& c : word)
    c = Lower(c);
  if (word != u"crypt") return false;
  const uint32_t method = uint32_t(n.Ext[1] - u'0');
  // Only methods 1..7 fit the method bits; other digits would set
  // unrelated flags of the item.
  if (method < 1 || method > 7) return false;
  D.Name = n.Folder + n.Base;
  D.Flags |= method << 8;
  DirTypeDecodeSizeSuffix(D, RightSide);
  return true;
}

bool DirTypeDecodeVersion(DirType& D, bool VMSVersions, bool ParenthesisVersions) {
  int64_t n = 0;
  if (VMSVersions) {
    const size_t semi = D.Name.rfind(u';');
    if (semi == UnicodeString::npos || D.Name.size() - semi - 1 > 5) return false;
    if (!ParseInt64(D.Name.substr(semi + 1), n, true) || n < 1 || n > 2047) return false;
    D.Name.erase(semi);
  } else if (ParenthesisVersions) {
    const size_t dot = D.Name.rfind(u'.');
    if (dot == UnicodeString::npos || dot < 1 || D.Name[dot - 1] != u')') return false;
    size_t i = dot - 1;
    while (i > 0 && IsDigit(D.Name[i - 1]))
      --i;
    if (i == dot - 1 || i == 0 || D.Name[i - 1] != u'(') return false;
    if (!ParseInt64(D.Name.substr(i, dot - 1 - i), n, false) || n < 1 || n > 2047) return false;
    size_t start = i - 1;
    D.ItemFlags |= ifVersionParenthesised;
    if (start > 0 && D.Name[start - 1] == u' ') {
      --start;
      D.ItemFlags |= ifVersionBlank;
    }
    D.Name.erase(start, dot - start);
  } else {
    return false;
  }
  D.ItemFlags |= uint64_t(n) << 16;
  return true;
}

namespace {

// The decoders in their order.
bool DecodeNameSteps(DirType& D, bool& EmptyZip, bool VMSVersions, bool RightSide,
                     bool ParenthesisVersions, bool DetectEmptyZip) {
  bool accepted = DirTypeParsePartSuffix(D);
  accepted = DirTypeDecodeZipSuffix(D, RightSide, DetectEmptyZip, EmptyZip) || accepted;
  if (RightSide || accepted) {
    if (DirTypeDecodeTimestamp(D, RightSide)) {
      if (!accepted) D.ItemFlags |= ifTimestampAfterZip;
      accepted = true;
    }
  }
  if (VMSVersions || ParenthesisVersions)
    accepted = DirTypeDecodeVersion(D, VMSVersions, ParenthesisVersions) || accepted;
  if (RightSide || accepted) accepted = DirTypeDecodeCryptSuffix(D, RightSide) || accepted;
  if (RightSide || accepted)
    accepted = DirTypeDecodeZipSuffix(D, RightSide, DetectEmptyZip, EmptyZip) || accepted;
  if ((RightSide || accepted) && !(D.ItemFlags & ifTimestampAfterZip))
    accepted = DirTypeDecodeTimestamp(D, RightSide) || accepted;
  return accepted;
}

} // namespace

bool DirTypeDecodeName(DirType& D, bool& EmptyZip, bool VMSVersions, bool RightSide,
                       bool ParenthesisVersions, bool DetectEmptyZip) {
  // The listed name is kept only when decoding changed the name: an unset
  // one reads as the name, and most names carry nothing to decode (a copy
  // per item would hold a second name per entry and side).
  const bool keepListed = D.ListedName.empty();
  UnicodeString listed;
  if (keepListed) listed = D.Name;
  const bool accepted =
      DecodeNameSteps(D, EmptyZip, VMSVersions, RightSide, ParenthesisVersions, DetectEmptyZip);
  if (keepListed && D.Name != listed) D.ListedName = std::move(listed);
  return accepted;
}

bool DirTypeDecode(DirType& D, bool VMSVersions, bool RightSide, bool ParenthesisVersions) {
  bool emptyZip = false;
  return DirTypeDecodeName(D, emptyZip, VMSVersions, RightSide, ParenthesisVersions, false);
}

bool DirTypeApplyNameSubstitution(DirType& D, const UnicodeString& Rule, bool RightSide) {
  if (D.Attr & faDirectoryBit) return false;
  if (!::ApplyNameSubstitution(D.Name, Rule, false)) return false;
  D.ItemFlags |= RightSide ? ifSubstitutedRight : ifSubstitutedLeft;
  return true;
}

// ---------------------------------------------------------------------------
// Name-level helpers

void InitDirItemFromName(const UnicodeString& Name, DirType& Item, bool& EmptyZip, bool VMSVersions,
                         bool RightSide, bool ParenVersions) {
  Item.Name = Name;
  Item.Size = 1000;
  Item.Time = 0;
  Item.Attr = 0;
  Item.Flags = 0;
  Item.ItemFlags = 0;
  DirTypeDecodeName(Item, EmptyZip, VMSVersions, RightSide, ParenVersions, false);
}

UnicodeString DecodeMangledNameAndTime(const UnicodeString& Name, TMangleFileTime& Time,
                                       bool VMSVersions, bool RightSide, bool ParenVersions) {
  DirType item;
  bool emptyZip = false;
  InitDirItemFromName(Name, item, emptyZip, VMSVersions, RightSide, ParenVersions);
  Time = FileTimeHasTime(item.Time) ? item.Time : 0;
  return item.Name;
}

UnicodeString DecodeMangledNameEx(const UnicodeString& Name, bool VMSVersions, bool RightSide,
                                  bool ParenVersions) {
  TMangleFileTime t;
  return DecodeMangledNameAndTime(Name, t, VMSVersions, RightSide, ParenVersions);
}

bool NameHasEncodedTimestamp(const UnicodeString& Name) {
  TMangleFileTime t = 0;
  DecodeMangledNameAndTime(Name, t, false, true, false);
  return FileTimeHasTime(t);
}

bool MangledNamesMatch(const UnicodeString& Name1, const UnicodeString& Name2, int64_t Size) {
  DirType a, b;
  bool emptyZip = false;
  InitDirItemFromName(Name1, a, emptyZip, false, true, false);
  InitDirItemFromName(Name2, b, emptyZip, false, true, false);
  return Size == a.Size && CompareFileTimes(a.Time, b.Time, true) == 0;
}

bool HasMangledMarker(const UnicodeString& Name) {
  // "." + "$quorvanta" at the very end, or the configured extension (which
  // begins with ".") at the very end after at least one character, whatever
  // the extension's length.
  if (Name.size() > DefaultMarker.size() + 1 && Name.ends_with(DefaultMarker) &&
      Name[Name.size() - DefaultMarker.size() - 1] == u'.')
    return true;
  const UnicodeString& ext = IncompleteExt;
  return !ext.empty() && ext[0] == u'.' && Name.size() > ext.size() && Name.ends_with(ext);
}

UnicodeString RemovePartSuffix(const UnicodeString& Name) {
  DirType item;
  item.Name = Name;
  return DirTypeParsePartSuffix(item) ? item.Name : Name;
}

bool IsVmsVersionedName(const UnicodeString& Name) {
  const size_t semi = Name.rfind(u';');
  if (semi == UnicodeString::npos || Name.size() - semi - 1 > 5) return false;
  int64_t n;
  return ParseInt64(Name.substr(semi + 1), n, true) && n >= 0;
}

UnicodeString StripVmsVersion(const UnicodeString& Name) {
  return IsVmsVersionedName(Name) ? Name.substr(0, Name.rfind(u';')) : Name;
}

int32_t ExtractDollarNumber(const UnicodeString& Name) {
  if (Name.find(u'$') == UnicodeString::npos) return 0;
  auto number = [](const UnicodeString& Seg) -> int32_t {
    // ".$" n "$"
    if (Seg.size() < 4 || Seg[0] != u'.' || Seg[1] != u'$' || Seg.back() != u'$') return 0;
    int64_t v;
    if (!ParseInt64(Seg.substr(2, Seg.size() - 3), v, true) || v > INT32_MAX || v < INT32_MIN)
      return 0;
    return int32_t(v);
  };
  const TNameParts n = SplitName(Name);
  if (int32_t v = number(n.Ext)) return v;
  const size_t dot = n.Base.rfind(u'.');
  if (dot != UnicodeString::npos) return number(n.Base.substr(dot));
  return 0;
}

bool ApplyNameSubstitution(UnicodeString& Path, const UnicodeString& Rule, bool Reverse) {
  const size_t eq = Rule.find(u'=');
  if (eq == UnicodeString::npos || eq < 1) return false;
  UnicodeString from = Rule.substr(0, eq);
  UnicodeString to = Rule.substr(eq + 1, 1000);
  if (Reverse) std::swap(from, to);
  if (from.empty()) return false;
  UnicodeString folder, file;
  if (IsURLPath(Path)) {
    const UnicodeString noQuery = Path.substr(0, Path.find(u'?'));
    const size_t slash = noQuery.rfind(u'/');
    folder = slash == UnicodeString::npos ? UnicodeString() : noQuery.substr(0, slash + 1);
    file = slash == UnicodeString::npos ? noQuery : noQuery.substr(slash + 1);
  } else {
    size_t d = UnicodeString::npos;
    for (size_t i = Path.size(); i-- > 0;)
      if (IsDelim(Path[i])) {
        d = i;
        break;
      }
    folder = d == UnicodeString::npos ? UnicodeString() : Path.substr(0, d + 1);
    file = d == UnicodeString::npos ? Path : Path.substr(d + 1);
  }
  const UnicodeString upFile = UpperCase(file), upFrom = UpperCase(from);
  size_t at;
  if (from[0] == u'.')
    at = upFile.compare(0, upFrom.size(), upFrom) == 0 ? 0 : UnicodeString::npos;
  else
    at = upFile.find(upFrom);
  if (at == UnicodeString::npos) return false;
  file.replace(at, from.size(), to);
  Path = folder + file;
  return true;
}

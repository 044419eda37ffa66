// The remote-listing answer and its traverser (see the header).
#include "SyncRemoteListing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "BasicsPaths.h"
#include "Hex.h"
#include "QVNiftyClasses.h"
#include "QVUtilsSystem.h"
#include "SyncFileStuffUrls.h"
#include "ZipArchive.h"

namespace {

constexpr int32_t RlCacheSize = 1 << 20;
// Far above what any answer holds; a member beyond it is no listing.
constexpr uint64_t RlMaxMemberBytes = uint64_t(16) << 30;
constexpr size_t RlMaxMembers = 64;

const char* const RlVer = "\"VER\":";
const char* const RlSep = "\"SEP\":";
const char* const RlDir = "\"DIR\":";
const char* const RlErr = "\"ERR\":";

bool RlStarts(const AnsiString& S, const char* P) {
  return S.compare(0, std::strlen(P), P) == 0;
}

UnicodeString RlU(const UnicodeString& Path) {
  return Path.substr(Path.rfind(u'/') == UnicodeString::npos ? 0 : Path.rfind(u'/') + 1);
}

[[noreturn]] void RlBroken(const UnicodeString& File, const UnicodeString& What) {
  throw ERemoteListingInvalid(u"Invalid remote listing " + RlU(File) + u": " + What);
}

bool IsIndexName(const UnicodeString& Path) {
  return UpperCase(RlU(Path)).find(u"INDEX") != UnicodeString::npos;
}

// A decimal error code as the service writes it; Default when there is none.
int64_t RlCode(const AnsiString& S, int64_t Default) {
  int64_t V = 0;
  if (S.empty() || S.size() > 18) return Default;
  for (char C : S) {
    if (C < '0' || C > '9') return Default;
    V = V * 10 + (C - '0');
  }
  return V;
}

// Undoes the line format's escaping: Esc Esc gives Esc, Esc c gives c - 32
// (a code below 32 after the escape makes the name invalid), a lone Esc at
// the end stays.
template <class S> bool RlUnescape(const S& In, S& Out, typename S::value_type Esc) {
  Out.clear();
  for (size_t i = 0; i < In.size(); ++i) {
    if (In[i] != Esc || i + 1 == In.size()) {
      Out += In[i];
      continue;
    }
    const auto C = In[++i];
    if (C == Esc) {
      Out += Esc;
    } else {
      const uint32_t Code =
          static_cast<uint32_t>(static_cast<std::make_unsigned_t<decltype(C)>>(C));
      if (Code < 32) return false;
      Out += static_cast<typename S::value_type>(Code - 32);
    }
  }
  return true;
}

bool RlHex(const AnsiString& S, size_t From, size_t Len, uint64_t& V) {
  V = 0;
  if (From + Len > S.size()) return false;
  for (size_t i = From; i < From + Len; ++i) {
    const int D = HexDigitValue(S[i]);
    if (D < 0) return false;
    V = (V << 4) | uint64_t(D);
  }
  return true;
}

// A read cache of this reader's, given back however the reading ends.
struct TRlCache {
  explicit TRlCache(int32_t Size) { InitSimpleReadCache(C, Size); }
  ~TRlCache() { FreeSimpleReadCache(C); }
  TRlCache(const TRlCache&) = delete;
  TRlCache& operator=(const TRlCache&) = delete;
  TQVSimpleCacheRec C;
};

bool IsFieldLine(const AnsiString& L) {
  return L.size() >= 30 && L.compare(0, 2, "A:") == 0 && L.compare(10, 2, "S:") == 0 &&
         L.compare(28, 2, "M:") == 0;
}

} // namespace

bool IsRecordFormatListing(const UnicodeString& Path) {
  TFormattedInputStream S(Path);
  TRlCache Cache(4096);
  TFormattedStreamHeader H;
  return S.ReadRecordHeader(H, Cache.C, false) && H.RecordType == 'B' &&
         S.ReadStringRec(H, Cache.C).find(u"DELIM:") != UnicodeString::npos;
}

// ---- The answer ----

TRemoteListingAnswer::TRemoteListingAnswer(const std::vector<UnicodeString>& Files) {
  AddPart(Files);
}

void TRemoteListingAnswer::AddPart(const std::vector<UnicodeString>& Files) {
  std::vector<UnicodeString> Indexes, Listings;
  for (const UnicodeString& F : Files)
    (IsIndexName(F) ? Indexes : Listings).push_back(F);
  if (Listings.empty()) throw ERemoteListingInvalid(u"Invalid remote listing: no listing file");
  const size_t First = FListingFiles.size();
  if (First == 0) {
    FStreamFormat = IsRecordFormatListing(Listings[0]);
  } else if (!FMorePartsFollow) {
    RlBroken(Listings[0], u"a part after the answer's last one");
  } else if (FStreamFormat != IsRecordFormatListing(Listings[0])) {
    RlBroken(Listings[0], u"a part in another format than the first");
  }
  FMorePartsFollow = false;
  FListingFiles.insert(FListingFiles.end(), Listings.begin(), Listings.end());
  if (!FStreamFormat) {
    if (Listings.size() > 1 || !Indexes.empty())
      RlBroken(Listings[0], u"not in the record format, but in several files");
    ReadLineFile(Listings[0]);
    return;
  }
  for (size_t i = First; i < FListingFiles.size(); ++i) {
    FStreams.push_back(std::make_unique<TFormattedInputStream>(FListingFiles[i]));
    ReadRecordFile(int32_t(i));
  }
  for (const UnicodeString& I : Indexes)
    CheckIndex(I, First, Listings.size());
}

TRemoteListingAnswer::~TRemoteListingAnswer() = default;

AnsiString TRemoteListingAnswer::FolderKey(const AnsiString& ServicePath) const {
  AnsiString K = ServicePath;
  if (FServerIsWindows) std::replace(K.begin(), K.end(), '\\', '/');
  while (!K.empty() && K.back() == '/')
    K.pop_back();
  return K;
}

// Reads the whole file once: every record must be well formed and in its
// place, and the file must end with its end record.
void TRemoteListingAnswer::ReadRecordFile(int32_t FileIdx) {
  const UnicodeString& Name = FListingFiles[size_t(FileIdx)];
  TFormattedInputStream& S = *FStreams[size_t(FileIdx)];
  TRlCache Cache(RlCacheSize);
  TQVSimpleCacheRec& C = Cache.C;
  TFormattedStreamHeader H;
  try {
    if (!S.ReadRecordHeader(H, C, true) || H.RecordType != 'B')
      RlBroken(Name, u"its first record is no version record");
    const UnicodeString Version = S.ReadStringRec(H, C);
    const size_t D = Version.find(u"DELIM:");
    if (D == UnicodeString::npos || D + 6 >= Version.size())
      RlBroken(Name, u"the version record names no delimiter");
    const bool Windows = Version[D + 6] == u'\\';
    if (FileIdx == 0)
      FServerIsWindows = Windows;
    else if (Windows != FServerIsWindows)
      RlBroken(Name, u"its delimiter differs from the first file's");
    AnsiString Current;
    bool InFolder = false, HadItem = false, HadError = false, LastWasItem = false;
    for (;;) {
      const int64_t At = C.Position;
      if (!S.ReadRecordHeader(H, C, true)) RlBroken(Name, u"it ends without its end record");
      const char T = H.RecordType;
      const bool ItemPlace = InFolder && !HadError;
      switch (T) {
      case 'D': {
        // The folder's own bytes: a name that is no UTF-8 keeps them.
        Current = FolderKey(S.ReadRawString(int32_t(H.RecordLength - sizeof(H)), C));
        if (FFolders.count(Current))
          RlBroken(Name, u"the folder \"" + UTF8Decode(Current) + u"\" is listed twice");
        TRemoteListingFolder& F = FFolders[Current];
        F.File = FileIdx;
        F.Offset = At;
        InFolder = true;
        HadItem = HadError = LastWasItem = false;
        continue;
      }
      case 'I': {
        if (!ItemPlace) RlBroken(Name, u"an item outside a folder");
        TSearchRecW R;
        if (!S.ReadSearchRec(H, R, C)) RlBroken(Name, u"Invalid remote listing (SearchRec)");
        HadItem = LastWasItem = true;
        continue;
      }
      case 'S': {
        if (!LastWasItem) RlBroken(Name, u"security data without an item");
        std::unique_ptr<TTransportableSecurityRecWithData> Sec;
        if (!S.ReadSecurityData(H, Sec, C))
          RlBroken(Name, u"Invalid remote listing (SecurityData)");
        LastWasItem = false;
        continue;
      }
      case 'W': {
        if (!ItemPlace || HadItem) RlBroken(Name, u"a folder error among items");
        FFolders[Current].Error = RlCode(UTF8Encode(S.ReadStringRec(H, C)), 59);
        HadError = true;
        LastWasItem = false;
        continue;
      }
      case 'T':
        throw ERemoteListingFailed(u"Remote listing error: " + S.ReadStringRec(H, C));
      case 'E': {
        const UnicodeString Rest = S.ReadStringRec(H, C);
        if (C.Position != S.GetSize()) RlBroken(Name, u"data after its end record");
        // A text in the end record: the service split the answer here.
        FMorePartsFollow = !Rest.empty();
        return;
      }
      default:
        throw Exception(u"Invalid stream record type: " + UnicodeString(1, char16_t(uint8_t(T))));
      }
    }
  } catch (const ERemoteListingInvalid&) {
    throw;
  } catch (const ERemoteListingFailed&) {
    throw;
  } catch (const Exception& E) {
    RlBroken(Name, E.Message());
  }
}

// Each index entry must name a folder of the listing at the very place the
// listing holds it.
void TRemoteListingAnswer::CheckIndex(const UnicodeString& Path, size_t First, size_t Count) {
  TBufferedReadOnlyFileStream S(Path);
  TRlCache Cache(RlCacheSize);
  TQVSimpleCacheRec& C = Cache.C;
  size_t Entries = 0;
  try {
    while (C.Position < S.GetSize()) {
      int32_t Offset = 0;
      uint8_t File = 0;
      const AnsiString Key = FolderKey(S.ReadRawStringWithLengthAndParameters(Offset, File, C));
      if (File == 0 || File > Count)
        RlBroken(Path, u"Invalid Remote Listing Index (file " + IntToStr(int32_t(File)) + u")");
      const auto It = FFolders.find(Key);
      if (It == FFolders.end() || It->second.File != int32_t(First + File) - 1 ||
          It->second.Offset != Offset)
        RlBroken(Path, u"Invalid Remote Listing Index (folder \"" + UTF8Decode(Key) + u"\")");
      ++Entries;
    }
  } catch (const ERemoteListingInvalid&) {
    throw;
  } catch (const Exception& E) {
    RlBroken(Path, E.Message());
  }
  size_t InPart = 0;
  for (const auto& [Key, F] : FFolders)
    if (size_t(F.File) >= First && size_t(F.File) < First + Count) ++InPart;
  if (Entries != InPart) RlBroken(Path, u"Invalid Remote Listing Index (folders missing)");
}

void TRemoteListingAnswer::ReadLineFile(const UnicodeString& Path) {
  std::ifstream In(UTF8Encode(Path), std::ios::binary);
  if (!In) RlBroken(Path, u"cannot be opened");
  std::vector<AnsiString> Lines;
  AnsiString L;
  while (std::getline(In, L)) {
    if (!L.empty() && L.back() == '\r') L.pop_back();
    Lines.push_back(std::move(L));
  }
  if (In.bad()) RlBroken(Path, u"cannot be read");
  if (Lines.empty() ||
      !(RlStarts(Lines[0], RlVer) || RlStarts(Lines[0], RlDir) || RlStarts(Lines[0], RlSep)))
    throw EPrepException(u"Incorrect first line in remote listing");
  double Version = 0;
  size_t i = 0;
  if (RlStarts(Lines[0], RlVer)) {
    UnicodeString V = UTF8Decode(Lines[0].substr(6, 100));
    std::replace(V.begin(), V.end(), u',', u'.');
    try {
      Version = std::stod(UTF8Encode(V));
    } catch (...) {
      Version = 0;
    }
    ++i;
  }
  FServerIsWindows = true;
  if (i < Lines.size() && Lines[i] == AnsiString(RlSep) + "/") {
    FServerIsWindows = false;
    ++i;
  }
  const bool Escaped = Version >= 1.3 - 1e-9;
  auto Line = [&](size_t At) {
    return UTF8Encode(UnicodeString(u"line ") + IntToStr(int64_t(At + 1)));
  };
  TRemoteListingFolder* Current = nullptr;
  bool Ended = false;
  for (; i < Lines.size() && !Ended; ++i) {
    const AnsiString& S = Lines[i];
    if (S == ":::END") {
      Ended = true;
    } else if (S == ":::PARTEND") {
      Ended = true;
      FMorePartsFollow = true;
    } else if (RlStarts(S, RlDir)) {
      AnsiString Raw = S.substr(6), P;
      if (Escaped && !RlUnescape(Raw, P, char(0xFF)))
        RlBroken(Path, UTF8Decode(Line(i)) + u": an escape before a control character");
      if (!Escaped) P = Raw;
      const AnsiString Key = FolderKey(P);
      if (FFolders.count(Key))
        RlBroken(Path, u"the folder \"" + UTF8Decode(Key) + u"\" is listed twice");
      Current = &FFolders[Key];
    } else if (RlStarts(S, RlErr)) {
      if (!Current || !Current->Items.empty())
        RlBroken(Path, UTF8Decode(Line(i)) + u": a folder error among items");
      Current->Error = RlCode(S.substr(6), 5);
    } else if (S.empty()) {
      RlBroken(Path, UTF8Decode(Line(i)) + u": an empty line");
    } else {
      if (!Current || Current->Error)
        RlBroken(Path, UTF8Decode(Line(i)) + u": an item outside a folder");
      TRemoteListingItem It;
      if (!Escaped) {
        It.RawName = S;
      } else if (FServerIsWindows) {
        UnicodeString N;
        if (!RlUnescape(UTF8Decode(S), N, char16_t(0xFF)))
          RlBroken(Path, UTF8Decode(Line(i)) + u": an escape before a control character");
        It.RawName = UTF8Encode(N);
      } else if (!RlUnescape(S, It.RawName, char(0xFF))) {
        RlBroken(Path, UTF8Decode(Line(i)) + u": an escape before a control character");
      }
      It.Name = UTF8DecodeLenient(It.RawName);
      if (i + 1 >= Lines.size()) RlBroken(Path, u"it ends after the name of an item");
      const AnsiString& Fl = Lines[++i];
      if (RlStarts(Fl, RlErr)) {
        // The item could not be examined: the folder is listed directly.
        Current->Error = RlCode(Fl.substr(6), 5);
        Current->Items.clear();
        continue;
      }
      uint64_t A = 0, Sz = 0, M = 0, R = 0;
      const bool WithTag = Fl.size() >= 48 && Fl.compare(46, 2, "R:") == 0;
      if (!IsFieldLine(Fl) || !RlHex(Fl, 2, 8, A) || !RlHex(Fl, 12, 16, Sz) ||
          !RlHex(Fl, 30, 16, M) || (WithTag && !RlHex(Fl, 48, 8, R)))
        RlBroken(Path, UTF8Decode(Line(i)) + u": no field line after the item's name");
      It.Attr = uint32_t(A);
      It.Size = int64_t(Sz);
      It.Time = TFileTime(M);
      It.ReparseTag = uint32_t(R);
      Current->Items.push_back(std::move(It));
    }
  }
  if (!Ended) RlBroken(Path, u"it ends without its end line");
}

bool TRemoteListingAnswer::ReadFolder(const AnsiString& Rel, std::vector<TRemoteListingItem>& Items,
                                      int64_t& Error) {
  Items.clear();
  Error = 0;
  const auto It = FFolders.find(Rel);
  if (It == FFolders.end()) return false;
  Error = It->second.Error;
  if (!FStreamFormat) {
    Items = It->second.Items;
    return true;
  }
  if (Error) return true;
  TFormattedInputStream& S = *FStreams[size_t(It->second.File)];
  TRlCache Cache(65536);
  TQVSimpleCacheRec& C = Cache.C;
  C.Position = It->second.Offset;
  TFormattedStreamHeader H;
  // Checked whole at opening: what follows the folder's record is its items.
  if (!S.ReadRecordHeader(H, C, true) || H.RecordType != 'D')
    throw Exception(u"Invalid remote listing (FindFirst)");
  C.Position += int64_t(H.RecordLength) - 5;
  while (S.ReadRecordHeader(H, C, true)) {
    if (H.RecordType == 'S' && !Items.empty()) {
      std::unique_ptr<TTransportableSecurityRecWithData> Sec;
      if (!S.ReadSecurityData(H, Sec, C)) throw Exception(u"Invalid remote listing (SecurityData)");
      Items.back().Security = std::move(Sec);
      continue;
    }
    if (H.RecordType != 'I') break;
    const int64_t NameAt = C.Position + int64_t(sizeof(TPortableSearchRec));
    TSearchRecW R;
    if (!S.ReadSearchRec(H, R, C)) throw Exception(u"Invalid remote listing (SearchRec)");
    TRemoteListingItem Item;
    Item.Attr = R.FindData.dwFileAttributes;
    Item.Size = R.Size;
    Item.Time = R.FindData.ftLastWriteTime;
    Item.CreationTime = R.FindData.ftCreationTime;
    Item.Name = R.Name;
    // The name's own bytes, read again: a name that is not UTF-8 keeps them.
    const int64_t End = C.Position;
    C.Position = NameAt;
    Item.RawName = S.ReadRawString(int32_t(End - NameAt), C);
    C.Position = End;
    Items.push_back(std::move(Item));
  }
  return true;
}

// ---- The traverser ----

tQVRemoteListingTraverse::tQVRemoteListingTraverse(std::unique_ptr<TRemoteListingAnswer> AAnswer,
                                                   tQVFolderTraverse* Orig,
                                                   const UnicodeString& ABasePath)
    : tQVWrapperTraverse(Orig), FAnswer(std::move(AAnswer)) {
  BasePath = ABasePath;
}

tQVRemoteListingTraverse::~tQVRemoteListingTraverse() = default;

TSideCapabilities tQVRemoteListingTraverse::Capabilities() {
  TSideCapabilities C =
      OriginalTraverser ? OriginalTraverser->Capabilities() : tQVFolderTraverse::Capabilities();
  C.ParallelListing = false;
  return C;
}

bool tQVRemoteListingTraverse::RelativeFolder(const UnicodeString& Path, AnsiString& Rel) const {
  UnicodeString P = Path, Base = BasePath;
  if (OriginalTraverser && !OriginalTraverser->Capabilities().Local) {
    UnicodeString Scheme, Host, User, Password;
    ParseUrlParts(Path, true, true, Scheme, Host, P, User, Password);
    ParseUrlParts(BasePath, true, true, Scheme, Host, Base, User, Password);
  }
  BackslashToSlash(P);
  BackslashToSlash(Base);
  while (!Base.empty() && Base.back() == u'/')
    Base.pop_back();
  if (P.size() < Base.size() + 2 || P.compare(0, Base.size(), Base) != 0) return false;
  UnicodeString R = P.substr(Base.size());
  if (R.size() < 2 || R.compare(R.size() - 2, 2, u"/*") != 0 || R[0] != u'/') return false;
  R.resize(R.size() - 2);
  Rel = Native(R);
  return true;
}

int64_t tQVRemoteListingTraverse::Deliver(PDirType& F) {
  while (FNext < FItems.size()) {
    const TRemoteListingItem& It = FItems[FNext++];
    if (It.Attr & FExcludeAttr) continue;
    if (It.Name == u"." || It.Name == u"..") continue;
    if (!F) F = new DirType();
    if (IsValidUTF8(It.RawName.data(), It.RawName.size())) {
      F->Name = It.Name;
      F->NameUTF8.clear();
    } else {
      // As the side's own listing names it: invalid bytes as their escapes.
      F->Name = FromNative(It.RawName);
      F->NameUTF8 = It.RawName;
    }
    F->ListedName.clear();
    F->Attr = It.Attr;
    F->Size = (It.Attr & faDirectory) ? 0 : It.Size;
    F->Time = It.Time;
    F->CreationTime = It.CreationTime;
    F->LastAccessTime = 0;
    F->ReparseTag = It.ReparseTag;
    F->IsSymLink = (It.Attr & faReparsePointBit) != 0 ? 1 : 0;
    F->LinkCount = 1;
    F->ItemFlags = 0;
    F->Flags = 0;
    F->Alternates.reset();
    F->MD5.clear();
    F->SecurityData.reset();
    if (It.Security)
      F->SecurityData = std::make_unique<TTransportableSecurityRecWithData>(*It.Security);
    ++ItemsFound;
    SetInOutRes(0);
    return 0;
  }
  SetInOutRes(18);
  return 18;
}

int64_t tQVRemoteListingTraverse::FindFirst(const UnicodeString& Path, uint32_t Attr, PDirType& F,
                                            const TFindOptions& Options) {
  F = nullptr;
  FItems.clear();
  FNext = 0;
  FReadingDirectly = false;
  AnsiString Rel;
  int64_t Error = 0;
  bool FromAnswer = RelativeFolder(Path, Rel) && FAnswer->ReadFolder(Rel, FItems, Error);
  if (FromAnswer && Error != 0) {
    ThreadLogLine(FormatDateTime(u"hh:nn:ss", Now()) + u" Error \"" + SysErrorText(Error, true) +
                  u"\" reading " + StripLoginFromPath(Path, false) +
                  u" from remote listing, falling back to direct listing.");
    FromAnswer = false;
  }
  if (!FromAnswer) {
    FItems.clear();
    FReadingDirectly = true;
    ++FoldersListedDirectly;
    if (!OriginalTraverser) return SetInOutRes(3), 3;
    return OriginalTraverser->FindFirst(Path, Attr, F, Options);
  }
  FExcludeAttr = ~Attr & (faHidden | faSysFile | faVolumeID | faDirectory);
  return Deliver(F);
}

int64_t tQVRemoteListingTraverse::FindNext(PDirType& F) {
  if (FReadingDirectly) return OriginalTraverser ? OriginalTraverser->FindNext(F) : 3;
  return Deliver(F);
}

void tQVRemoteListingTraverse::FindClose(PDirType& F) {
  if (FReadingDirectly && OriginalTraverser) {
    OriginalTraverser->FindClose(F);
  } else {
    delete F;
  }
  F = nullptr;
  FItems.clear();
  FNext = 0;
}

// ---- Forwarded to the side's own traverser ----

void tQVRemoteListingTraverse::NotifyAborting() {
  TravAborted = true;
  tQVWrapperTraverse::NotifyAborting();
}
bool tQVRemoteListingTraverse::CanUpdateSlices() {
  return OriginalTraverser && OriginalTraverser->CanUpdateSlices();
}
void tQVRemoteListingTraverse::DownloadFile(const UnicodeString& FromName,
                                            const UnicodeString& ToName) {
  if (!OriginalTraverser) throw Exception(u"No traverser for " + FromName);
  OriginalTraverser->DownloadFile(FromName, ToName);
}
int64_t tQVRemoteListingTraverse::DeleteFolder(const UnicodeString& urlpath) {
  return OriginalTraverser ? OriginalTraverser->DeleteFolder(urlpath) : 3;
}
bool tQVRemoteListingTraverse::SetTimestampFromUTC(const UnicodeString& filename,
                                                   TFileTime timestamp,
                                                   TFileTime creationtimestamp) {
  return OriginalTraverser &&
         OriginalTraverser->SetTimestampFromUTC(filename, timestamp, creationtimestamp);
}
std::set<char> tQVRemoteListingTraverse::GetDisallowedChars() {
  return OriginalTraverser ? OriginalTraverser->GetDisallowedChars() : std::set<char>();
}
uint32_t tQVRemoteListingTraverse::AdditionalFeatures() {
  return OriginalTraverser ? OriginalTraverser->AdditionalFeatures() : 0;
}
void tQVRemoteListingTraverse::QVGet(const UnicodeString& Source, TStream& Dest,
                                     const TQVTransferOptions& O) {
  if (!OriginalTraverser) throw Exception(u"No traverser for " + Source);
  OriginalTraverser->QVGet(Source, Dest, O);
}
void tQVRemoteListingTraverse::QVPut(TStream& Source, const UnicodeString& Dest,
                                     const TQVTransferOptions& O) {
  if (!OriginalTraverser) throw Exception(u"No traverser for " + Dest);
  OriginalTraverser->QVPut(Source, Dest, O);
}

tQVFolderTraverse* UnwrapRemoteListingTraverser(tQVFolderTraverse* Traverser) {
  auto* R = dynamic_cast<tQVRemoteListingTraverse*>(Traverser);
  if (!R || !R->OriginalTraverser) return Traverser;
  tQVFolderTraverse* Orig = R->OriginalTraverser;
  delete R;
  return Orig;
}

// ---- Unpacking ----

bool UnzipListingArchive(const UnicodeString& Archive, const UnicodeString& Folder,
                         std::vector<UnicodeString>& Files, UnicodeString& Err) {
  Files.clear();
  TZipArchive Z;
  std::string E;
  if (!Z.Open(UTF8Encode(Archive), false, E)) {
    Err = u"not a zip archive: " + UTF8Decode(E);
    return false;
  }
  std::vector<UnicodeString> Written;
  auto Fail = [&](const UnicodeString& Why) {
    for (const UnicodeString& W : Written)
      unlink(UTF8Encode(W).c_str());
    Files.clear();
    Err = Why;
    return false;
  };
  const auto& Members = Z.Members();
  if (Members.size() > RlMaxMembers) return Fail(u"too many members");
  std::vector<std::pair<UnicodeString, UnicodeString>> Listings, Indexes;
  for (const TZipMember& M : Members) {
    const std::string& N = M.Name;
    // Base names only: nothing of the archive reaches outside the folder.
    if (M.IsFolder || M.IsLink || N.empty() || N == "." || N == ".." ||
        N.find('/') != std::string::npos || N.find('\\') != std::string::npos ||
        N.find('\0') != std::string::npos || N.size() > 200)
      return Fail(u"member \"" + UTF8Decode(N) + u"\" is no plain file name");
    const UnicodeString Target = Folder + u"/" + UTF8Decode(N);
    const int Fd = open(UTF8Encode(Target).c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (Fd < 0) return Fail(u"cannot create " + Target + u" (member named twice?)");
    Written.push_back(Target);
    uint64_t Total = 0;
    bool WriteOk = true;
    std::string RE;
    int ZE = 0;
    const bool Read = Z.ReadMember(
        M.Index,
        [&](const char* P, size_t L) {
          Total += L;
          if (Total > RlMaxMemberBytes) return WriteOk = false;
          while (L > 0) {
            const ssize_t W = write(Fd, P, L);
            if (W <= 0) return WriteOk = false;
            P += W;
            L -= size_t(W);
          }
          return true;
        },
        RE, ZE);
    const bool Closed = close(Fd) == 0;
    if (!Read || !WriteOk || !Closed)
      return Fail(u"member \"" + UTF8Decode(N) + u"\" cannot be unpacked: " + UTF8Decode(RE));
    (IsIndexName(Target) ? Indexes : Listings).emplace_back(UTF8Decode(N), Target);
  }
  if (Listings.empty()) return Fail(u"no listing in the archive");
  // The listings in the order of their numbers: names of equal length sort
  // as their numbers do, shorter ones first.
  auto ByNumber = [](const auto& A, const auto& B) {
    return A.first.size() != B.first.size() ? A.first.size() < B.first.size() : A.first < B.first;
  };
  std::sort(Listings.begin(), Listings.end(), ByNumber);
  for (const auto& L : Listings)
    Files.push_back(L.second);
  for (const auto& I : Indexes)
    Files.push_back(I.second);
  return true;
}

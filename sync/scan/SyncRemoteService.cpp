// The remote service program's side of the exchange (see the header).
#include "SyncRemoteService.h"

#include <fcntl.h>
#include <grp.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <memory>

#include "Beneath.h"
#include "QVFileSecurity.h"
#include "QVFolderTraverse.h"
#include "QVMD5Utils.h"
#include "QVNiftyClasses.h"
#include "WorkFileMark.h"
#include "ZipArchive.h"

namespace {

const char16_t* const RsRequestStem = u"Quorvanta.listingrequest.$$$.";
const char16_t* const RsAnswerStem = u"Quorvanta.listing.$$$.";
const char* const RsAuthMagic = "QVAUTH1 ";
constexpr int32_t RsMaxDepth = 512;

// A path or name as its bytes: the escapes of bytes that are no UTF-8 go
// back to those bytes.
std::string RsUtf8(const UnicodeString& S) {
  return Native(S);
}

bool RsAllDigits(const UnicodeString& S) {
  return !S.empty() &&
         std::all_of(S.begin(), S.end(), [](char16_t C) { return C >= u'0' && C <= u'9'; });
}

// Lines of a text, CR LF or LF ended; a trailing empty line dropped.
std::vector<AnsiString> RsLines(const AnsiString& Text) {
  std::vector<AnsiString> Out;
  size_t Start = 0;
  while (Start < Text.size()) {
    size_t End = Text.find('\n', Start);
    if (End == AnsiString::npos) End = Text.size();
    AnsiString L = Text.substr(Start, End - Start);
    if (!L.empty() && L.back() == '\r') L.pop_back();
    Out.push_back(std::move(L));
    Start = End + 1;
  }
  return Out;
}

} // namespace

bool ParseRemoteCommaText(const UnicodeString& S, std::vector<UnicodeString>& Out) {
  Out.clear();
  size_t I = 0;
  if (S.empty()) return true;
  for (;;) {
    UnicodeString Item;
    if (I < S.size() && S[I] == u'"') {
      ++I;
      for (;;) {
        if (I >= S.size()) return false;
        if (S[I] == u'"') {
          if (I + 1 < S.size() && S[I + 1] == u'"') {
            Item += u'"';
            I += 2;
            continue;
          }
          ++I;
          break;
        }
        Item += S[I++];
      }
      if (I < S.size() && S[I] != u',') return false;
    } else {
      while (I < S.size() && S[I] != u',')
        Item += S[I++];
    }
    Out.push_back(std::move(Item));
    if (I >= S.size()) return true;
    ++I; // the comma
    if (I >= S.size()) {
      Out.emplace_back();
      return true;
    }
  }
}

namespace {

// Opens a regular file for reading; anything else (a FIFO, whose open would
// wait for a writer that never comes, a device, a link) is refused.
int RsOpenRegular(const std::string& Path) {
  int Fd = BeneathOpen(Path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (Fd < 0) return -1;
  struct stat St {};
  if (fstat(Fd, &St) != 0 || !S_ISREG(St.st_mode) ||
      fcntl(Fd, F_SETFL, fcntl(Fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    close(Fd);
    return -1;
  }
  return Fd;
}

// Far above what a run writes; a larger file would be read on every look.
constexpr size_t RsMaxRequestBytes = size_t(64) << 20;

// TooLarge: the file holds more than RsMaxRequestBytes (Ok stays false).
AnsiString RsReadWhole(const std::string& Path, bool& Ok, bool* TooLarge = nullptr,
                       uid_t* Owner = nullptr) {
  Ok = false;
  int Fd = RsOpenRegular(Path);
  if (Fd < 0) return {};
  if (Owner) {
    struct stat St {};
    if (fstat(Fd, &St) != 0) {
      close(Fd);
      return {};
    }
    *Owner = St.st_uid;
  }
  AnsiString Out;
  std::array<char, 65536> Buf;
  for (;;) {
    ssize_t N = read(Fd, Buf.data(), Buf.size());
    if (N < 0 || (TooLarge && Out.size() + static_cast<size_t>(N) > RsMaxRequestBytes)) {
      if (TooLarge && N > 0) *TooLarge = true;
      close(Fd);
      return {};
    }
    if (N == 0) break;
    Out.append(Buf.data(), static_cast<size_t>(N));
  }
  close(Fd);
  Ok = true;
  return Out;
}

// Who may read an answer: no more than may read what it describes. The
// default is the served folder's usual answer mode.
struct TRsAccess {
  mode_t Mode = 0644;
  // As root, the answer is the described file's owner's and group's.
  bool Give = false;
  uid_t Uid = 0;
  gid_t Gid = 0;
};

// The access of an answer about the item St describes: its read and write
// bits, never execute or set-id bits.
TRsAccess RsAccessOf(const struct stat& St) {
  TRsAccess A;
  A.Mode = St.st_mode & 0666;
  A.Give = geteuid() == 0;
  A.Uid = St.st_uid;
  A.Gid = St.st_gid;
  return A;
}

// Gives an answer file just made (owner-only) the answer's access.
bool RsApplyAccess(int Fd, const TRsAccess& A) {
  if (A.Give && fchown(Fd, A.Uid, A.Gid) != 0) return false;
  return fchmod(Fd, A.Mode) == 0;
}

// Writes Data to Path through a temporary name beside it, so that a reader
// sees the whole file or none.
bool RsWriteWhole(const std::string& Path, const AnsiString& Data, const TRsAccess& A = {}) {
  const std::string Tmp = Path + ".$qvtmp";
  // A killed write's leftover goes; a user's file of that name stays, and
  // the exclusive create below then refuses the write.
  if (IsMarkedWorkFilePath(Tmp)) BeneathUnlink(Tmp);
  int Fd = BeneathOpen(Tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (Fd < 0) return false;
  // Exchange files are the program's work files: a run over the folder
  // passes them over by their names and this mark.
  (void)MarkWorkFile(Fd);
  if (!RsApplyAccess(Fd, A)) {
    close(Fd);
    BeneathUnlink(Tmp);
    return false;
  }
  size_t Done = 0;
  while (Done < Data.size()) {
    ssize_t N = write(Fd, Data.data() + Done, Data.size() - Done);
    if (N <= 0) break;
    Done += static_cast<size_t>(N);
  }
  bool Ok = Done == Data.size() && fsync(Fd) == 0;
  Ok = close(Fd) == 0 && Ok;
  if (Ok) Ok = BeneathRename(Tmp, Path, 0) == 0;
  if (!Ok) BeneathUnlink(Tmp);
  return Ok;
}

// HMAC-SHA256 of Context, a line break and the bytes of Path.
bool RsHmacOfFile(const AnsiString& Key, const AnsiString& Context, const std::string& Path,
                  std::array<unsigned char, 32>& Out) {
  if (Key.empty()) return false;
  int Fd = RsOpenRegular(Path);
  if (Fd < 0) return false;
  EVP_MAC* Mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* Ctx = Mac ? EVP_MAC_CTX_new(Mac) : nullptr;
  char Digest[] = "SHA256";
  OSSL_PARAM Params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, Digest, 0),
                         OSSL_PARAM_construct_end()};
  bool Ok = Ctx && EVP_MAC_init(Ctx, reinterpret_cast<const unsigned char*>(Key.data()), Key.size(),
                                Params) == 1;
  const AnsiString Head = Context + "\n";
  Ok = Ok &&
       EVP_MAC_update(Ctx, reinterpret_cast<const unsigned char*>(Head.data()), Head.size()) == 1;
  std::vector<unsigned char> Buf(1 << 20);
  while (Ok) {
    ssize_t N = read(Fd, Buf.data(), Buf.size());
    if (N < 0) Ok = false;
    if (N <= 0) break;
    Ok = EVP_MAC_update(Ctx, Buf.data(), static_cast<size_t>(N)) == 1;
  }
  size_t Len = 0;
  Ok = Ok && EVP_MAC_final(Ctx, Out.data(), &Len, Out.size()) == 1 && Len == Out.size();
  EVP_MAC_CTX_free(Ctx);
  EVP_MAC_free(Mac);
  close(Fd);
  return Ok;
}

// Writes the authentication file of the answer now at DataPath, which gets
// the name AnswerPath afterwards.
bool RsSignAnswer(const AnsiString& Secret, const AnsiString& Context,
                  const UnicodeString& DataPath, const UnicodeString& AnswerPath,
                  const TRsAccess& A = {}) {
  const AnsiString Auth = RemoteAnswerAuthText(Secret, Context, DataPath);
  return !Auth.empty() && RsWriteWhole(RsUtf8(RemoteAnswerAuthName(AnswerPath)), Auth, A);
}

// Whether user Uid (with its groups) may read the file Rel below Root by
// the permission bits: search on every folder from Root down, read on the
// file. The service may read more than the user who asked.
bool RsUserMayRead(uid_t Uid, const UnicodeString& Root, const UnicodeString& Rel) {
  if (Uid == 0) return true;
  std::vector<gid_t> Groups(64);
  bool HaveGroups = false;
  if (const passwd* Pw = getpwuid(Uid)) {
    int N = int(Groups.size());
    if (getgrouplist(Pw->pw_name, Pw->pw_gid, Groups.data(), &N) < 0) {
      Groups.resize(size_t(N));
      if (getgrouplist(Pw->pw_name, Pw->pw_gid, Groups.data(), &N) < 0) N = 0;
    }
    Groups.resize(size_t(std::max(N, 0)));
    HaveGroups = true;
  }
  if (!HaveGroups) Groups.clear();
  auto Allows = [&](const struct stat& St, mode_t Need) {
    mode_t Bits = St.st_mode & 07;
    if (St.st_uid == Uid)
      Bits = (St.st_mode >> 6) & 07;
    else if (std::find(Groups.begin(), Groups.end(), St.st_gid) != Groups.end())
      Bits = (St.st_mode >> 3) & 07;
    return (Bits & Need) == Need;
  };
  UnicodeString Path = Root;
  struct stat St {};
  if (BeneathStat(RsUtf8(Path), St) != 0 || !Allows(St, 01)) return false;
  for (size_t S = 0; S <= Rel.size();) {
    size_t E = Rel.find(u'/', S);
    if (E == UnicodeString::npos) E = Rel.size();
    Path += u"/" + Rel.substr(S, E - S);
    const bool Last = E == Rel.size();
    if (BeneathStat(RsUtf8(Path), St) != 0 || !Allows(St, Last ? 04 : 01)) return false;
    S = E + 1;
  }
  return true;
}

// Exchange files are never part of a listing: the run ignores them, and
// the service's own files come and go while it lists.
bool RsIsExchangeFile(const UnicodeString& Name) {
  return Name.starts_with(RsRequestStem) ||
         Name.starts_with(UnicodeString(u"$$$") + RsRequestStem) ||
         Name.starts_with(RsAnswerStem) || Name.starts_with(RemoteChecksumRequestPrefix) ||
         Name.find(u".QuorvantaMD5") != UnicodeString::npos;
}

// The service's log beside the answer: each line written through at once,
// as the run follows it while it grows.
class TRsLog {
public:
  TRsLog(const UnicodeString& Path, bool Enabled, std::function<void(const UnicodeString&)> Echo)
      : FEcho(std::move(Echo)) {
    if (Enabled)
      FFd = BeneathOpen(RsUtf8(Path),
                        O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  }
  ~TRsLog() {
    if (FFd >= 0) close(FFd);
  }
  TRsLog(const TRsLog&) = delete;
  TRsLog& operator=(const TRsLog&) = delete;
  // The log tells what the listing tells: the listing's access.
  void Restrict(const TRsAccess& A) {
    if (FFd >= 0 && !RsApplyAccess(FFd, A)) {
      close(FFd);
      FFd = -1;
    }
  }
  void Line(const UnicodeString& S) {
    if (FEcho) FEcho(S);
    if (FFd < 0) return;
    const std::string B = RsUtf8(S) + "\r\n";
    if (write(FFd, B.data(), B.size()) != static_cast<ssize_t>(B.size())) {
      close(FFd);
      FFd = -1;
    }
  }

private:
  int FFd = -1;
  std::function<void(const UnicodeString&)> FEcho;
};

// One answer file being written: its raw listing and its index.
struct TRsPart {
  int32_t Number = 0; // 0: the answer's first file
  UnicodeString RawPath, IndexPath;
  std::unique_ptr<TFormattedOutputStream> Out, Index;
  int64_t Items = 0;
};

// Writes the listing of one request: folder by folder, parts as the split
// asks, each part packed, authenticated and given its final name.
class TRsListingWriter {
public:
  TRsListingWriter(const TRemoteListingRequest& R, const TRemoteServiceSettings& S,
                   tQVFolderTraverse& Trav, TRsLog& Log, std::atomic<bool>& Aborted,
                   const TRsAccess& Access)
      : FReq(R), FSettings(S), FTrav(Trav), FLog(Log), FAborted(Aborted), FAccess(Access) {
    FAnswerName = RemoteListingAnswerName(R.Id);
    FStem = S.CommunicationFolder + u"/" + FAnswerName;
  }
  ~TRsListingWriter() {
    CloseStreams();
    for (const UnicodeString& P : FTemps)
      BeneathUnlink(RsUtf8(P));
    if (!FDone)
      for (const UnicodeString& P : FFinals) {
        BeneathUnlink(RsUtf8(P));
        BeneathUnlink(RsUtf8(RemoteAnswerAuthName(P)));
      }
  }
  TRsListingWriter(const TRsListingWriter&) = delete;
  TRsListingWriter& operator=(const TRsListingWriter&) = delete;

  // Lists Root; raises on any failure that leaves no usable answer.
  void Run(const UnicodeString& Root) {
    StartPart(0);
    std::vector<UnicodeString> Pending{UnicodeString()};
    while (!Pending.empty()) {
      if (FAborted) throw Exception(u"Aborted");
      const UnicodeString Rel = std::move(Pending.back());
      Pending.pop_back();
      if (FPart.Items >= FReq.SplitAfter && FPart.Items > 0) {
        FinishPart(true);
        StartPart(FPart.Number + 1);
      }
      std::vector<UnicodeString> Subs;
      ListFolder(Root, Rel, Subs);
      if (FReq.NoSubfolders()) continue;
      std::sort(Subs.begin(), Subs.end(), [](const UnicodeString& A, const UnicodeString& B) {
        return RsUtf8(A) < RsUtf8(B);
      });
      for (auto It = Subs.rbegin(); It != Subs.rend(); ++It)
        Pending.push_back(Rel + u"/" + *It);
    }
    FinishPart(false);
    FLog.Line(u"Items listed: " + IntToStr(FTotalItems));
    FLog.Line(u"FINALZIPNAME " + FFirstFinalName);
    FDone = true;
  }

private:
  const TRemoteListingRequest& FReq;
  const TRemoteServiceSettings& FSettings;
  tQVFolderTraverse& FTrav;
  TRsLog& FLog;
  std::atomic<bool>& FAborted;
  UnicodeString FAnswerName, FStem, FFirstFinalName;
  TRsPart FPart;
  int64_t FTotalItems = 0;
  std::vector<UnicodeString> FTemps, FFinals;
  const TRsAccess FAccess;
  bool FDone = false;

  void CloseStreams() {
    FPart.Out.reset();
    FPart.Index.reset();
  }

  void StartPart(int32_t Number) {
    FPart = TRsPart();
    FPart.Number = Number;
    FPart.RawPath = FStem + u"-thread!1.bin";
    FPart.IndexPath = FStem + u"-index.bin";
    FTemps.push_back(FPart.RawPath);
    FTemps.push_back(FPart.IndexPath);
    FPart.Out = std::make_unique<TFormattedOutputStream>(FPart.RawPath, 262144);
    FPart.Index = std::make_unique<TFormattedOutputStream>(FPart.IndexPath, 65536);
    FPart.Out->WriteStringRec('B', u"VER2.0 DELIM:/");
  }

  void ListFolder(const UnicodeString& Root, const UnicodeString& Rel,
                  std::vector<UnicodeString>& Subs) {
    const int64_t Offset = FPart.Out->TotalPosition();
    if (Offset > INT32_MAX) throw Exception(u"Listing file too large for its index: " + FStem);
    // Names are written as their bytes: one that is no UTF-8 stays itself.
    FPart.Out->WriteRawStringRec('D', RsUtf8(Rel));
    FPart.Index->WriteRawStringWithLengthAndTwoParameters(RsUtf8(Rel), static_cast<int32_t>(Offset),
                                                          1);
    const int32_t Depth = static_cast<int32_t>(std::count(Rel.begin(), Rel.end(), u'/'));
    // Deeper than any real tree: answered as not listable, so the walk ends.
    if (Depth > RsMaxDepth) {
      FPart.Out->WriteStringRec('W', u"1921"); // ERROR_CANT_RESOLVE_FILENAME
      return;
    }
    PDirType F = nullptr;
    int64_t Res = FTrav.FindFirst(Root + Rel + u"/*", 0xFFFFFFFF, F, {.ForceFreshRead = true});
    for (int64_t Guard = 0; Res == 0 && Guard < INT32_MAX; ++Guard, Res = FTrav.FindNext(F)) {
      if (F->Name == u"." || F->Name == u".." || RsIsExchangeFile(F->Name)) continue;
      const bool Folder = (F->Attr & faDirectoryBit) != 0;
      const bool Link = F->IsSymLink != 0 || (F->Attr & faReparsePointBit) != 0;
      WriteItem(*F);
      if (Folder && !Link) Subs.push_back(F->Name);
      if (FReq.Security == 2 || (FReq.Security == 1 && Folder))
        WriteSecurity(Root + Rel + u"/" + F->Name);
    }
    if (F) FTrav.FindClose(F);
    if (Res != 0 && Res != 18) {
      // The folder cannot be listed: its code in place of its items, which
      // are dropped (a half listing would read as deletions).
      Subs.clear();
      FPart.Out->WriteStringRec('W', IntToStr(Res));
    }
  }

  void WriteItem(const DirType& F) {
    TPortableSearchRec P;
    P.Attributes = F.Attr;
    P.FileSize = (F.Attr & faDirectoryBit) ? 0 : F.Size;
    P.CreationTime = static_cast<int64_t>(F.CreationTime);
    P.LastWriteTime = static_cast<int64_t>(F.Time);
    P.LastAccessTime = static_cast<int64_t>(F.LastAccessTime);
    P.Reserved0 = F.ReparseTag;
    const std::string Name = RsUtf8(F.Name);
    FPart.Out->WriteRecordHeader('I', static_cast<int64_t>(sizeof(P) + Name.size()));
    FPart.Out->Write(&P, sizeof(P));
    FPart.Out->WriteRawString(Name);
    ++FPart.Items;
    ++FTotalItems;
  }

  void WriteSecurity(const UnicodeString& Path) {
    QVFileSecurityObject Sec;
    // An item whose security cannot be read goes without it; the run then
    // reads it itself where it needs it.
    if (Sec.ReadFromPath(Path, 7, false)) FPart.Out->WriteSecurityData('S', Sec);
  }

  void FinishPart(bool MoreFollow) {
    // A split part ends with a text in its end record; the last one empty.
    FPart.Out->WriteStringRec('E', MoreFollow ? u"SPLIT" : u"");
    FPart.Out->Flush();
    FPart.Index->Flush();
    CloseStreams();
    const UnicodeString Name =
        FPart.Number == 0 ? FAnswerName : RemoteListingPartName(FAnswerName, FPart.Number);
    const AnsiString Context = RemoteListingAuthContext(Name);
    UnicodeString Final, Data;
    if (FReq.ZipOK) {
      Final = FSettings.CommunicationFolder + u"/" + Name + u".v2";
      Data = FStem + u".v2tmp";
      FTemps.push_back(Data);
      BeneathUnlink(RsUtf8(Data));
      TZipArchive Z;
      std::string Err;
      const UnicodeString Member = u"Quorvanta.listing." + FReq.Id + u"." + IntToStr(FPart.Number);
      // The fastest level packs a listing as small as the usual one (its
      // records repeat) in a quarter of the time, which the run waits.
      TZipAddOptions O;
      O.Level = 1;
      if (!Z.Open(RsUtf8(Data), true, Err) ||
          !Z.AddFileRange(RsUtf8(FPart.RawPath), RsUtf8(Member + u".qvl"), 0, -1, O, Err) ||
          !Z.AddFileRange(RsUtf8(FPart.IndexPath), RsUtf8(Member + u".index"), 0, -1, O, Err) ||
          !Z.Close(Err))
        throw Exception(u"Could not pack the listing: " + UTF8Decode(Err));
    } else {
      // A plain answer is one file: no index beside it.
      Final = FSettings.CommunicationFolder + u"/" + Name;
      Data = FPart.RawPath;
    }
    const int DataFd = BeneathOpen(RsUtf8(Data), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    const bool Restricted = DataFd >= 0 && RsApplyAccess(DataFd, FAccess);
    if (DataFd >= 0) close(DataFd);
    if (!Restricted) throw Exception(u"Could not set the access of " + Data);
    if (!RsSignAnswer(FSettings.Secret, Context, Data, Final, FAccess))
      throw Exception(u"Could not write the authentication of " + Final);
    FFinals.push_back(Final);
    if (BeneathRename(RsUtf8(Data), RsUtf8(Final), 0) != 0)
      throw Exception(u"Could not rename " + Data + u" to " + Final);
    BeneathUnlink(RsUtf8(FPart.RawPath));
    BeneathUnlink(RsUtf8(FPart.IndexPath));
    if (FPart.Number == 0) FFirstFinalName = Final.substr(Final.rfind(u'/') + 1);
    FLog.Line(u"Answer file written: " + Final.substr(Final.rfind(u'/') + 1) + u", items: " +
              IntToStr(FPart.Items));
  }
};

UnicodeString RsRealPath(const UnicodeString& P) {
  char* R = realpath(RsUtf8(P).c_str(), nullptr);
  if (!R) return {};
  UnicodeString Out = UTF8Decode(R);
  free(R);
  return Out;
}

} // namespace

// ---- Names ----

const char16_t* const RemoteChecksumRequestPrefix = u"Quorvanta.checksumrequest";

UnicodeString RemoteListingRequestName(const UnicodeString& Id) {
  return RsRequestStem + Id + u".$$$";
}
UnicodeString RemoteListingAnswerName(const UnicodeString& Id) {
  return RsAnswerStem + Id + u".$$$";
}
UnicodeString RemoteListingPartName(const UnicodeString& AnswerName, int32_t Part) {
  UnicodeString N = IntToStr(Part);
  while (N.size() < 3)
    N.insert(N.begin(), u'0');
  return AnswerName + u"." + N;
}
UnicodeString RemoteListingRequestId(const UnicodeString& FileName) {
  const UnicodeString Stem = RsRequestStem, Tail = u".$$$";
  if (!FileName.starts_with(Stem) || !FileName.ends_with(Tail) ||
      FileName.size() <= Stem.size() + Tail.size())
    return {};
  UnicodeString Id = FileName.substr(Stem.size(), FileName.size() - Stem.size() - Tail.size());
  return RsAllDigits(Id) ? Id : UnicodeString();
}
UnicodeString RemoteAnswerAuthName(const UnicodeString& AnswerPath) {
  return AnswerPath + u".qvauth";
}

// ---- Authentication ----

AnsiString RemoteAnswerAuthText(const AnsiString& Secret, const AnsiString& Context,
                                const UnicodeString& Path) {
  std::array<unsigned char, 32> Mac{};
  if (!RsHmacOfFile(Secret, Context, RsUtf8(Path), Mac)) return {};
  static const char Hex[] = "0123456789abcdef";
  AnsiString Out = RsAuthMagic;
  for (unsigned char C : Mac) {
    Out += Hex[C >> 4];
    Out += Hex[C & 15];
  }
  return Out;
}

bool RemoteAnswerAuthentic(const AnsiString& Secret, const AnsiString& Context,
                           const UnicodeString& Path, const AnsiString& AuthText) {
  AnsiString Given = AuthText;
  while (!Given.empty() && (Given.back() == '\n' || Given.back() == '\r'))
    Given.pop_back();
  const AnsiString Expected = RemoteAnswerAuthText(Secret, Context, Path);
  return !Expected.empty() && Given.size() == Expected.size() &&
         CRYPTO_memcmp(Given.data(), Expected.data(), Expected.size()) == 0;
}

AnsiString RemoteListingAuthContext(const UnicodeString& AnswerName) {
  return "listing\n" + RsUtf8(AnswerName);
}
AnsiString RemoteChecksumAuthContext(const UnicodeString& RequestName, const UnicodeString& Line,
                                     bool WholeFile) {
  return AnsiString(WholeFile ? "md5w\n" : "md5\n") + RsUtf8(RequestName) + "\n" + RsUtf8(Line);
}

// ---- Requests ----

bool ParseRemoteListingRequest(const AnsiString& Text, TRemoteListingRequest& R,
                               UnicodeString& Err) {
  R = TRemoteListingRequest();
  std::vector<AnsiString> Lines = RsLines(Text);
  while (!Lines.empty() && Lines.back().empty())
    Lines.pop_back();
  const AnsiString EndLine = RsUtf8(UnicodeString(RsRequestStem) + u"end");
  if (Lines.empty() || Lines.back() != EndLine) {
    Err = u"Request not complete";
    return false;
  }
  Lines.pop_back();
  auto List = [&](const UnicodeString& V, std::optional<std::vector<UnicodeString>>& Target) {
    std::vector<UnicodeString> Items;
    if (!ParseRemoteCommaText(V, Items)) return false;
    Target = std::move(Items);
    return true;
  };
  for (const AnsiString& Raw : Lines) {
    const UnicodeString L = UTF8Decode(Raw);
    const size_t Colon = L.find(u':');
    const UnicodeString Key = Colon == UnicodeString::npos ? L : L.substr(0, Colon + 1);
    const UnicodeString V = Colon == UnicodeString::npos ? UnicodeString() : L.substr(Colon + 1);
    using TListField = std::optional<std::vector<UnicodeString>> TRemoteListingRequest::*;
    static const std::pair<const char16_t*, TListField> Lists[] = {
        {u"INCLUDE:", &TRemoteListingRequest::Include},
        {u"EXCLUDE:", &TRemoteListingRequest::Exclude},
        {u"ADDITEMS:", &TRemoteListingRequest::AddItems},
        {u"ADDITEMSUC:", &TRemoteListingRequest::AddItemsUC},
        {u"EXCLUDEITEMS:", &TRemoteListingRequest::ExcludeItems}};
    static const std::pair<const char16_t*, UnicodeString TRemoteListingRequest::*> Texts[] = {
        {u"LEFTPATHHERE:", &TRemoteListingRequest::LeftPathHere},
        {u"RIGHTPATHHERE:", &TRemoteListingRequest::RightPathHere},
        {u"FOLDERMASKS:", &TRemoteListingRequest::FolderMasks}};
    static const std::pair<const char16_t*, bool TRemoteListingRequest::*> Flags[] = {
        {u"ZIPOK", &TRemoteListingRequest::ZipOK},
        {u"ONLYSELECTED", &TRemoteListingRequest::OnlySelected},
        {u"SCANWHOLETREEFORFOLDERMASKS", &TRemoteListingRequest::ScanWholeTreeForFolderMasks},
        {u"INCLUDEALLSUBFOLDERSOFMATCHINGFOLDERS",
         &TRemoteListingRequest::IncludeAllSubfoldersOfMatchingFolders},
        {u"NEWINDEXEDFORMAT", &TRemoteListingRequest::NewIndexedFormat},
        {u"WITHLOG", &TRemoteListingRequest::WithLog}};
    bool Ok = false, Known = false;
    for (const auto& [K, Field] : Lists)
      if (Key == K) Known = true, Ok = List(V, R.*Field);
    for (const auto& [K, Field] : Texts)
      if (Key == K) Known = Ok = true, R.*Field = V;
    for (const auto& [K, Field] : Flags)
      if (L == K) Known = Ok = true, R.*Field = true;
    if (Known) {
    } else if (Key == u"SPLITAFTER:")
      Ok = TryStrToInt64(V, R.SplitAfter) && RsAllDigits(V) && R.SplitAfter > 0;
    else if (Key == u"BASEPATH:")
      Ok = true, R.BasePath = V;
    else if (Key == u"SUBFOLDERS:")
      Ok = true, R.Subfolders = V;
    else if (L == u"WITHSECURITY(ONLYFOLDERS)" || L == u"WITHSECURITY(ALLITEMS)")
      Ok = true, R.Security = L == u"WITHSECURITY(ALLITEMS)" ? 2 : 1;
    if (!Ok) {
      Err = u"Unreadable request line: " + L;
      return false;
    }
  }
  return true;
}

bool ParseRemoteChecksumRequest(const AnsiString& Text, TRemoteChecksumRequest& R,
                                UnicodeString& Err) {
  R = TRemoteChecksumRequest();
  AnsiString T = Text;
  if (T.compare(0, 3, "\xEF\xBB\xBF") == 0) T.erase(0, 3);
  std::vector<AnsiString> Lines = RsLines(T);
  while (!Lines.empty() && Lines.back().empty())
    Lines.pop_back();
  if (Lines.empty() || (Lines.back() != "\\\\\\ CHECKSUMREQ V5" &&
                        Lines.back() != "\\\\\\ CHECKSUMREQ V5 WHOLE FILE")) {
    Err = u"Request not complete";
    return false;
  }
  R.WholeFile = Lines.back() != "\\\\\\ CHECKSUMREQ V5";
  Lines.pop_back();
  for (const AnsiString& L : Lines)
    if (!L.empty()) R.Lines.push_back(UTF8Decode(L));
  return true;
}

// ---- The service ----

TQVRemoteService::TQVRemoteService(TRemoteServiceSettings Settings, tQVFolderTraverse& Trav)
    : FSettings(std::move(Settings)), FTrav(Trav) {
  while (FSettings.CommunicationFolder.size() > 1 && FSettings.CommunicationFolder.back() == u'/')
    FSettings.CommunicationFolder.pop_back();
}

bool TQVRemoteService::RootAllowed(const UnicodeString& Path, UnicodeString& Real) const {
  Real = RsRealPath(Path);
  if (Real.empty()) return false;
  std::vector<UnicodeString> Roots = FSettings.AllowedRoots;
  Roots.push_back(FSettings.CommunicationFolder);
  for (const UnicodeString& Root : Roots) {
    const UnicodeString R = RsRealPath(Root);
    if (R.empty()) continue;
    if (Real == R || (Real.starts_with(R) && (R == u"/" || Real[R.size()] == u'/'))) return true;
  }
  return false;
}

std::string TQVRemoteService::RequestKey(const UnicodeString& Path) {
  struct stat St {};
  const std::string P = RsUtf8(Path);
  if (lstat(P.c_str(), &St) != 0) return {};
  return P + '\0' + std::to_string(St.st_dev) + ':' + std::to_string(St.st_ino) + ':' +
         std::to_string(St.st_ctim.tv_sec) + '.' + std::to_string(St.st_ctim.tv_nsec);
}

bool TQVRemoteService::AlreadyTaken(const UnicodeString& Path) {
  if (FUnremoved.empty()) return false;
  const std::string Key = RequestKey(Path);
  return !Key.empty() && FUnremoved.count(Key);
}

void TQVRemoteService::RemoveTaken(const UnicodeString& Path) {
  const std::string Key = RequestKey(Path);
  if (BeneathUnlink(RsUtf8(Path)) == 0 || errno == ENOENT) return;
  // Answered all the same (the run removes it); remembered so that it is
  // answered only once.
  const UnicodeString Why = UTF8Decode(strerror(errno));
  if (!Key.empty()) FUnremoved.insert(Key);
  if (OnLogLine) OnLogLine(u"Could not remove the request " + Path + u": " + Why);
}

int32_t TQVRemoteService::ProcessPendingRequests() {
  int32_t Taken = 0;
  auto Names = [](const UnicodeString& Folder) {
    std::vector<UnicodeString> Out;
    DIR* D = BeneathOpenDir(RsUtf8(Folder));
    if (!D) return Out;
    while (dirent* E = readdir(D))
      Out.push_back(UTF8Decode(E->d_name));
    closedir(D);
    std::sort(Out.begin(), Out.end());
    return Out;
  };
  for (const UnicodeString& N : Names(FSettings.CommunicationFolder))
    if (!RemoteListingRequestId(N).empty() &&
        !AlreadyTaken(FSettings.CommunicationFolder + u"/" + N)) {
      ProcessListingRequest(FSettings.CommunicationFolder + u"/" + N);
      ++Taken;
    }
  std::vector<UnicodeString> Roots = FSettings.AllowedRoots;
  Roots.push_back(FSettings.CommunicationFolder);
  std::sort(Roots.begin(), Roots.end());
  Roots.erase(std::unique(Roots.begin(), Roots.end()), Roots.end());
  for (const UnicodeString& Root : Roots)
    for (const UnicodeString& N : Names(Root))
      if (N.starts_with(RemoteChecksumRequestPrefix) && N.ends_with(u".$$$") &&
          !AlreadyTaken(Root + u"/" + N) && ProcessChecksumRequest(Root, Root + u"/" + N))
        ++Taken;
  // Requests gone (or replaced) since are forgotten.
  for (auto It = FUnremoved.begin(); It != FUnremoved.end();)
    if (RequestKey(UTF8Decode(It->substr(0, It->find('\0')))) != *It)
      It = FUnremoved.erase(It);
    else
      ++It;
  return Taken;
}

bool TQVRemoteService::ProcessListingRequest(const UnicodeString& RequestPath) {
  const UnicodeString Name = RequestPath.substr(RequestPath.rfind(u'/') + 1);
  const UnicodeString Id = RemoteListingRequestId(Name);
  if (Id.empty()) return false;
  bool Read = false, TooLarge = false;
  const AnsiString Text = RsReadWhole(RsUtf8(RequestPath), Read, &TooLarge);
  TRemoteListingRequest R;
  UnicodeString Err;
  // An incomplete request stays for a later look; the run renames it into
  // place whole, so this is rare.
  if (TooLarge)
    Err = u"Request larger than " + IntToStr(int64_t(RsMaxRequestBytes >> 20)) + u" MiB";
  else if (!Read || (!ParseRemoteListingRequest(Text, R, Err) && Err == u"Request not complete"))
    return false;
  RemoveTaken(RequestPath);
  const bool Parsed = Err.empty();
  R.Id = Id;
  const UnicodeString Stem = FSettings.CommunicationFolder + u"/" + RemoteListingAnswerName(Id);
  TRsLog Log(Stem + u".log", !Parsed || R.WithLog, OnLogLine);
  Log.Line(u"Listing request taken: " + Name);
  try {
    if (!Parsed) throw Exception(Err);
    if (FSettings.Secret.empty())
      throw Exception(u"No secret set for this folder: answers refused");
    const UnicodeString Root = R.BasePath ? *R.BasePath : FSettings.CommunicationFolder;
    // Relative to nothing the run knows: this process's current folder.
    if (Root.empty() || Root[0] != u'/') throw Exception(u"Not an absolute path: " + Root);
    UnicodeString Real;
    if (!RootAllowed(Root, Real)) throw Exception(u"Folder not served here: " + Root);
    TBeneathBase Base(RsUtf8(Real));
    // The listing is no more readable than the folder it lists.
    struct stat Listed {};
    if (BeneathStat(RsUtf8(Real), Listed) != 0)
      throw Exception(u"Cannot read " + Real + u": " + UTF8Decode(strerror(errno)));
    const TRsAccess Access = RsAccessOf(Listed);
    Log.Restrict(Access);
    Log.Line(u"Listing " + Real);
    TRsListingWriter W(R, FSettings, FTrav, Log, Aborted, Access);
    W.Run(Real == u"/" ? UnicodeString() : Real);
  } catch (const std::exception& E) {
    const auto* QE = dynamic_cast<const Exception*>(&E);
    Log.Line(u"Error: " + (QE ? QE->Message() : UTF8Decode(E.what())));
    Log.Line(u"FAILED.");
    return false;
  }
  Log.Line(u"LOGEND.");
  return true;
}

bool TQVRemoteService::ProcessChecksumRequest(const UnicodeString& Root,
                                              const UnicodeString& RequestPath) {
  UnicodeString Real;
  if (!RootAllowed(Root, Real)) return false;
  const UnicodeString Name = RequestPath.substr(RequestPath.rfind(u'/') + 1);
  bool Read = false, TooLarge = false;
  // Whoever put the request there asks: nothing they may not read is
  // answered for them.
  uid_t Asker = 0;
  const AnsiString Text = RsReadWhole(RsUtf8(RequestPath), Read, &TooLarge, &Asker);
  TRemoteChecksumRequest R;
  UnicodeString Err;
  if (TooLarge) {
    RemoveTaken(RequestPath);
    if (OnLogLine) OnLogLine(u"Checksum request refused, too large: " + RequestPath);
    return true;
  }
  if (!Read || !ParseRemoteChecksumRequest(Text, R, Err)) return false;
  RemoveTaken(RequestPath);
  if (FSettings.Secret.empty()) {
    if (OnLogLine) OnLogLine(u"No secret set for " + Root + u": checksum request refused");
    return true;
  }
  TBeneathBase Base(RsUtf8(Real));
  for (const UnicodeString& Line : R.Lines) {
    UnicodeString Rel = Line;
    std::replace(Rel.begin(), Rel.end(), u'\\', u'/');
    // Only files below the root: no absolute path, no step up, no empty step,
    // no NUL (the system would take the name before it: the answer would
    // overwrite that file and the marker's removal delete it).
    bool Safe = !Rel.empty() && Rel[0] != u'/' && Rel.find(u'\0') == UnicodeString::npos;
    for (size_t S = 0; Safe && S <= Rel.size();) {
      size_t E = Rel.find(u'/', S);
      if (E == UnicodeString::npos) E = Rel.size();
      const UnicodeString Step = Rel.substr(S, E - S);
      Safe = !Step.empty() && Step != u"." && Step != u"..";
      S = E + 1;
    }
    if (!Safe) {
      if (OnLogLine) OnLogLine(u"Checksum request line refused: " + Line);
      continue;
    }
    const UnicodeString File = Real + u"/" + Rel;
    const UnicodeString Answer = File + (R.WholeFile ? u".QuorvantaMD5w" : u".QuorvantaMD5");
    const std::string Marker = RsUtf8(Answer) + "$";
    // An answer of no bytes tells the run that this file could not be read;
    // so it is for a file the asker may not read.
    AnsiString Digests;
    int Fd = RsUserMayRead(Asker, Real, Rel) ? RsOpenRegular(RsUtf8(File)) : -1;
    if (Fd < 0 && OnLogLine && RsUserMayRead(0, Real, Rel) && !RsUserMayRead(Asker, Real, Rel))
      OnLogLine(u"Checksum refused, the asking user may not read it: " + File);
    struct stat Described {};
    TRsAccess Access;
    Access.Mode = 0600;
    if (Fd >= 0 && fstat(Fd, &Described) == 0) Access = RsAccessOf(Described);
    if (!R.WholeFile) {
      int M = BeneathOpen(Marker, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (M >= 0) {
        (void)MarkWorkFile(M);
        close(M);
      }
    }
    if (Fd >= 0) {
      TMD5Context Whole, Slice;
      MD5Init(Whole);
      MD5Init(Slice);
      std::vector<char> Buf(1 << 20);
      int64_t InSlice = 0;
      bool Ok = true;
      TMD5Digest D{};
      for (;;) {
        if (Aborted) {
          Ok = false;
          break;
        }
        ssize_t N = read(Fd, Buf.data(), Buf.size());
        if (N < 0) Ok = false;
        if (N <= 0) break;
        MD5UpdateBuffered(Whole, Buf.data(), static_cast<uint32_t>(N));
        for (ssize_t Pos = 0; Pos < N;) {
          const int64_t Take = std::min<int64_t>(N - Pos, RemoteChecksumSliceSize - InSlice);
          MD5UpdateBuffered(Slice, Buf.data() + Pos, static_cast<uint32_t>(Take));
          Pos += Take;
          InSlice += Take;
          if (InSlice == RemoteChecksumSliceSize) {
            MD5Final(D, Slice);
            Digests.append(reinterpret_cast<const char*>(D.data()), D.size());
            MD5Init(Slice);
            InSlice = 0;
          }
        }
      }
      if (InSlice > 0) {
        MD5Final(D, Slice);
        Digests.append(reinterpret_cast<const char*>(D.data()), D.size());
      }
      if (R.WholeFile) {
        MD5Final(D, Whole);
        Digests.assign(reinterpret_cast<const char*>(D.data()), D.size());
      }
      if (!Ok) Digests.clear();
    }
    if (Fd >= 0) close(Fd);
    const std::string Tmp = RsUtf8(Answer) + ".$qvdata";
    const bool Written =
        RsWriteWhole(Tmp, Digests, Access) &&
        RsSignAnswer(FSettings.Secret, RemoteChecksumAuthContext(Name, Line, R.WholeFile),
                     UTF8Decode(Tmp), Answer, Access) &&
        BeneathRename(Tmp, RsUtf8(Answer), 0) == 0;
    if (!Written) {
      BeneathUnlink(Tmp);
      if (OnLogLine) OnLogLine(u"Could not write " + Answer);
    }
    if (!R.WholeFile) BeneathUnlink(Marker);
  }
  return true;
}

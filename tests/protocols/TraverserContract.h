// The contract that every side keeps, as one parameterised suite. A side's
// test file gives a factory for a fresh side (an empty tree and a traverser
// that sees it) and expands the suite for it:
//
//   using LocalSide = TraverserContract;
//   QV_TRAVERSER_CONTRACT(LocalSide)
//   INSTANTIATE_TEST_SUITE_P(Local, LocalSide,
//                            ::testing::Values(TContractParam{"Local", MakeLocalSide}),
//                            ContractParamName);
//   QV_TRAVERSER_CONTRACT_SLOW(LocalSide, MakeLocalSide)
//
// Every side runs every case. What the side's test server (or the service)
// cannot do is a named exception of its parameter, with the reason:
//
//   TContractParam{"S3rver", MakeS3rverSide, {{"RefusedListing", "no access rules"}}}
//
// The case is skipped with that reason, and ctest reports it as skipped.
//
// The cases build their trees through the side's back door (TContractSide),
// never through the traverser they test. What a side says it cannot do
// (Capabilities) is checked to be refused cleanly, not skipped; a side that
// is read from only (Writes false) gets its trees through the back door and
// every write it is asked for must fail and change nothing.
//
// The cases are inline functions, so several test files can include this
// header and still link into one program.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Classes.h"
#include "QVFolderTraverse.h"
#include "QVMD5Utils.h"
#include "SideErrors.h"
#include "SideRegistry.h"
#include "TestSupport.h"

// One side under test. The back door works on the folder Disk; a side that
// is no local folder overrides it. Paths there are bytes below the base,
// "/"-separated.
struct TContractSide {
  virtual ~TContractSide() = default;
  // The folder on disk behind a local side.
  std::string Disk;
  // The side's base as the traverser names it.
  UnicodeString Base;
  std::unique_ptr<tQVFolderTraverse> Trav;
  // What the side's Capabilities must say about being local.
  bool Local = true;
  // The size of the contents that must take many steps of the side's
  // transfer. A side that moves a kilobyte a step (base64 through a shell)
  // shows the same faults with less.
  size_t BigSize = 3 << 20;
  // The settings that name the side in the registry, when it is registered
  // there: the registry's answer must then agree with the traverser's.
  std::optional<TFTPSettings> Settings;

  // Rel on disk. A side with no folder there that kept a default of the
  // back door would reach below "/": the case fails instead.
  std::string OnDisk(const std::string& Rel) {
    if (Disk.empty()) {
      ADD_FAILURE() << "the side has no folder on disk for its back door: " << Rel;
      throw std::logic_error("no folder on disk");
    }
    return Disk + "/" + Rel;
  }
  virtual void Folder(const std::string& Rel) { std::filesystem::create_directories(OnDisk(Rel)); }
  virtual void File(const std::string& Rel, const std::string& Content) {
    const std::string P = OnDisk(Rel);
    std::filesystem::create_directories(std::filesystem::path(P).parent_path());
    if (!WriteFileText(P, Content)) ADD_FAILURE() << "cannot write " << P;
  }
  // The content, or none when Rel is no file.
  virtual std::optional<std::string> Read(const std::string& Rel) {
    const std::string P = OnDisk(Rel);
    std::error_code Ec;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(P, Ec))) return {};
    return ReadFileText(P);
  }
  virtual bool IsFolder(const std::string& Rel) {
    std::error_code Ec;
    return std::filesystem::is_directory(std::filesystem::symlink_status(OnDisk(Rel), Ec));
  }
  virtual bool Exists(const std::string& Rel) {
    std::error_code Ec;
    return std::filesystem::exists(std::filesystem::symlink_status(OnDisk(Rel), Ec));
  }
  virtual void Time(const std::string& Rel, TFileTime T);
  // Every name in the folder Rel, work files of the side's own included.
  virtual std::set<std::string> Names(const std::string& Rel) {
    std::set<std::string> R;
    std::error_code Ec;
    for (const auto& E : std::filesystem::directory_iterator(OnDisk(Rel), Ec))
      R.insert(E.path().filename().string());
    return R;
  }
  // Runs Body while the existing folder Rel refuses access; Body's failure
  // text, empty when it passed. Body must not leave through an exception.
  virtual std::string WithRefused(const std::string& Rel, const std::function<std::string()>& Body);
  // Makes writes beyond Bytes in all fail as full; false when this side
  // cannot be limited here.
  virtual bool LimitSize(int64_t) { return false; }
};

struct TContractParam {
  const char* Name;
  std::function<std::unique_ptr<TContractSide>()> Make;
  // The cases this side's test server (or the service itself) cannot do,
  // each with its reason: they are skipped and say why. What the side says
  // it cannot do belongs in its Capabilities, which the cases check.
  std::map<std::string, std::string> Exceptions = {};
};

// Every case of the contract, as X(Suite, Case) each: one list for the
// tests and for the names an exception may give.
#define QV_TRAVERSER_CONTRACT_CASES(X, Suite)                                                      \
  X(Suite, Listing)                                                                                \
  X(Suite, ListingRecursive)                                                                       \
  X(Suite, ExistenceAndSizes)                                                                      \
  X(Suite, Capabilities)                                                                           \
  X(Suite, MakeAndRemoveFolders)                                                                   \
  X(Suite, Rename)                                                                                 \
  X(Suite, Delete)                                                                                 \
  X(Suite, TimeStamps)                                                                             \
  X(Suite, Hashes)                                                                                 \
  X(Suite, Read)                                                                                   \
  X(Suite, WriteCommits)                                                                           \
  X(Suite, AbortedWriteKeepsOldContent)                                                            \
  X(Suite, FullSide)                                                                               \
  X(Suite, EmptyFile)                                                                              \
  X(Suite, MissingPathIsNotFound)                                                                  \
  X(Suite, RefusedListing)                                                                         \
  X(Suite, RefusedTransfer)                                                                        \
  X(Suite, NamesAreBytes)                                                                          \
  X(Suite, TransfersKeepNameBytes)

#define QV_TRAVERSER_CONTRACT_CASE_NAME(Suite, Case) #Case,
inline const std::set<std::string>& ContractCaseNames() {
  static const std::set<std::string> Names = {
      QV_TRAVERSER_CONTRACT_CASES(QV_TRAVERSER_CONTRACT_CASE_NAME, _)};
  return Names;
}

// The listing of the tests shows the skipped cases after "skipping:", so
// that each gets a ctest entry of its own, which ctest reports as skipped
// (cmake/QVListSuites.cmake).
inline void PrintTo(const TContractParam& P, std::ostream* Os) {
  *Os << P.Name;
  if (P.Exceptions.empty()) return;
  *Os << ", skipping:";
  for (const auto& [Case, Why] : P.Exceptions)
    *Os << ' ' << Case;
}

inline std::string ContractParamName(const ::testing::TestParamInfo<TContractParam>& Info) {
  return Info.param.Name;
}

class TraverserContract : public ::testing::TestWithParam<TContractParam> {
protected:
  void SetUp() override {
    const TContractParam& P = GetParam();
    for (const auto& [Case, Why] : P.Exceptions)
      if (!ContractCaseNames().count(Case)) ADD_FAILURE() << P.Name << " names no case: " << Case;
    // "Case/Side": the side's exception is known before its server starts.
    const std::string Test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (const auto It = P.Exceptions.find(Test.substr(0, Test.find('/'))); It != P.Exceptions.end())
      GTEST_SKIP() << P.Name << ": " << It->second;
    S = P.Make();
    ASSERT_TRUE(S && S->Trav);
  }
  TContractSide& Side() { return *S; }
  std::unique_ptr<TContractSide> S;
};

// "2026-12-30T07:29:14.123Z" of a file time.
inline std::string IsoOf(TFileTime T) {
  const int64_t Ms = (int64_t(T) - 116444736000000000LL) / 10000;
  const time_t Secs = time_t(Ms / 1000);
  tm Tm{};
  gmtime_r(&Secs, &Tm);
  char B[64];
  std::snprintf(B, sizeof B, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", Tm.tm_year + 1900,
                Tm.tm_mon + 1, Tm.tm_mday, Tm.tm_hour, Tm.tm_min, Tm.tm_sec, int(Ms % 1000));
  return B;
}

// A path as a test server's back door takes it in a query: "/" kept, every
// other byte but letters, digits and "-_.~" as "%XX".
inline std::string PathQueryEncoded(const std::string& S) {
  static const char* const Hex = "0123456789ABCDEF";
  std::string Out;
  for (unsigned char C : S)
    if (isalnum(C) || C == '-' || C == '_' || C == '.' || C == '~' || C == '/') {
      Out += char(C);
    } else {
      Out += '%';
      Out += Hex[C >> 4];
      Out += Hex[C & 15];
    }
  return Out;
}

namespace TraverserContractCases {

struct TListed {
  uint32_t Attr = 0;
  int64_t Size = 0;
  TFileTime Time = 0;
  int Count = 0;    // how often the name came
  std::string Utf8; // NameUTF8 as listed
};

// Rel's bytes below the side's base.
inline UnicodeString PathOf(TContractSide& S, const std::string& Rel) {
  return S.Base + UnicodeString(1, S.Trav->GetDelim()) + FromNative(Rel);
}

inline const TFileTime OneSecond = 10'000'000;
// 2020-09-13 12:26:40 UTC and a fraction, as a FILETIME.
inline const TFileTime Stamp = FileTimeUnixEpoch + 1'600'000'000LL * OneSecond + 1234500;

inline void SetDiskTime(const std::string& Path, TFileTime T) {
  const int64_t Ticks = T - FileTimeUnixEpoch;
  timespec Ts[2];
  Ts[0].tv_sec = Ts[1].tv_sec = static_cast<time_t>(Ticks / OneSecond);
  Ts[0].tv_nsec = Ts[1].tv_nsec = static_cast<long>(Ticks % OneSecond * 100);
  ASSERT_EQ(utimensat(AT_FDCWD, Path.c_str(), Ts, AT_SYMLINK_NOFOLLOW), 0) << Path;
}

// Whether two times are one to the side's precision.
inline bool SameTime(TContractSide& S, TFileTime A, TFileTime B) {
  const int64_t P = std::max<int64_t>(1, S.Trav->Capabilities().TimePrecision);
  return (A > B ? A - B : B - A) < P;
}

// Every item of the listing Rel + "/" + Mask by its bytes; the result code
// that ended the listing in End.
inline std::map<std::string, TListed> List(TContractSide& S, const std::string& Rel, int64_t& End,
                                           const std::string& Mask = "*") {
  std::map<std::string, TListed> R;
  PDirType F = nullptr;
  End = S.Trav->FindFirst(PathOf(S, Rel.empty() ? Mask : Rel + "/" + Mask), faAnyFile, F,
                          {.ForceFreshRead = true});
  if (End != 0) {
    EXPECT_EQ(F, nullptr) << "no item after a failed FindFirst";
    return R;
  }
  while (End == 0) {
    const std::string N = Native(F->Name);
    if (N != "." && N != "..") {
      TListed& L = R[N];
      L.Attr = F->Attr;
      L.Size = F->Size;
      L.Time = F->Time;
      L.Utf8 = F->NameUTF8.str();
      ++L.Count;
    }
    End = S.Trav->FindNext(F);
  }
  S.Trav->FindClose(F);
  EXPECT_EQ(F, nullptr);
  return R;
}

inline std::map<std::string, TListed> ListOK(TContractSide& S, const std::string& Rel,
                                             const std::string& Mask = "*") {
  int64_t End = -1;
  auto R = List(S, Rel, End, Mask);
  EXPECT_EQ(End, 18) << "listing of '" << Rel << "/" << Mask << "' ended with " << End;
  return R;
}

// Runs Body as an unprivileged user (root reads any folder, whatever its
// mode): in a child process that drops to uid and gid 65534 after the side's
// tree was given to that user. Without root it runs here. The result is
// Body's failure text, empty when it passed.
inline std::string RunUnprivileged(TContractSide& S, const std::function<std::string()>& Body) {
  if (S.Disk.empty()) return "the side has no folder on disk";
  if (geteuid() != 0) return Body();
  const uid_t Nobody = 65534;
  const gid_t NoGroup = 65534;
  std::error_code Ec;
  if (lchown(S.Disk.c_str(), Nobody, NoGroup) != 0) return "cannot give the tree away";
  for (std::filesystem::recursive_directory_iterator It(S.Disk, Ec), End; !Ec && It != End;
       It.increment(Ec))
    if (lchown(It->path().c_str(), Nobody, NoGroup) != 0) return "cannot give the tree away";
  return RunAsNobody(Body);
}

// A stream of Size bytes of a fixed pattern, made as it is read.
class TPatternStream : public TStream {
public:
  explicit TPatternStream(int64_t ASize) : FSize(ASize) {}
  static char ByteAt(int64_t I) { return char((I * 7 + (I >> 12)) & 0xff); }
  int32_t Read(void* Buffer, int32_t Count) override {
    const int64_t N = std::min<int64_t>(Count, FSize - FPos);
    if (N <= 0) return 0;
    // Within a 4 KiB block ByteAt is 7 * (I + 183 * block) mod 256 (183 is
    // 7's inverse), a run of one 256-byte cycle: copied block by block, a
    // call per byte costs seconds under the sanitizers.
    static const std::vector<char> Cycle = [] {
      std::vector<char> C(kBlock + 256);
      for (size_t J = 0; J < C.size(); ++J)
        C[J] = char((J * 7) & 0xff);
      return C;
    }();
    char* P = static_cast<char*>(Buffer);
    for (int64_t Done = 0; Done < N;) {
      const int64_t At = FPos + Done;
      const int64_t Run = std::min<int64_t>(N - Done, kBlock - At % kBlock);
      std::memcpy(P + Done, Cycle.data() + (At + 183 * (At / kBlock)) % 256, size_t(Run));
      Done += Run;
    }
    FPos += N;
    return int32_t(N);
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    const int64_t To = Origin == soBeginning ? Offset
                       : Origin == soCurrent ? FPos + Offset
                                             : FSize + Offset;
    if (To < 0) return -1;
    FPos = To;
    return FPos;
  }

private:
  static constexpr int64_t kBlock = 4096;
  int64_t FSize, FPos = 0;
};

// Takes what is written, keeping its size and MD5 and the first bytes.
class TDigestStream : public TStream {
public:
  TDigestStream() { MD5Init(Ctx); }
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* Buffer, int32_t Count) override {
    if (Count <= 0) return 0;
    MD5UpdateBuffered(Ctx, Buffer, uint32_t(Count));
    FSize += Count;
    return Count;
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    return Offset == 0 && Origin != soBeginning ? FSize : -1;
  }
  int64_t GetSize() override { return FSize; }
  AnsiString Hex() {
    TMD5Digest D;
    MD5Final(D, Ctx);
    return MD5DigestToHex(TMD5(D.begin(), D.end()));
  }
  int64_t Written() const { return FSize; }

private:
  TMD5Context Ctx;
  int64_t FSize = 0;
};

inline AnsiString HexOf(const std::string& Bytes) {
  TDigestStream D;
  if (!Bytes.empty()) D.Write(Bytes.data(), int32_t(Bytes.size()));
  return D.Hex();
}

// The bytes of S, copied whole: DataString builds them from the vector's
// iterators, a call per byte in the unoptimised tests.
inline std::string BytesOf(TStringStream& S) {
  const int64_t N = S.Size();
  return N > 0 ? std::string(static_cast<const char*>(S.Memory()), size_t(N)) : std::string();
}

// Writes Content as Rel through the traverser.
inline void Put(TContractSide& S, const std::string& Rel, const std::string& Content,
                TQVTransferOptions O = {}) {
  TStringStream Src(Content);
  if (O.ExpectedSize == -1) O.ExpectedSize = int64_t(Content.size());
  S.Trav->QVPut(Src, PathOf(S, Rel), O);
}

// Reads Rel through the traverser.
inline std::string Get(TContractSide& S, const std::string& Rel, TQVTransferOptions O = {}) {
  TStringStream Dest;
  S.Trav->QVGet(PathOf(S, Rel), Dest, O);
  return BytesOf(Dest);
}

// The kind of side error F raises, or the text of what else happened.
template <class F> std::string KindOfFailure(F&& Body) {
  try {
    Body();
  } catch (const ESideError& E) {
    return UTF8Encode(SideErrorKindName(E.Kind));
  } catch (const std::exception& E) {
    return std::string("other exception: ") + E.what();
  }
  return "no failure";
}

inline bool Writes(TContractSide& S) {
  return S.Trav->Capabilities().Writes;
}

// Folders are name prefixes there: a folder is made by a file below it.
inline bool PrefixFolders(TContractSide& S) {
  return S.Trav->Capabilities().PrefixFolders;
}

// Rel as a folder: on a side of prefix folders it holds the file Rel/in.
inline void FolderWithin(TContractSide& S, const std::string& Rel) {
  if (PrefixFolders(S))
    S.File(Rel + "/in", "1");
  else
    S.Folder(Rel);
}

// How a listing of a folder with nothing in it may end: as empty, or on a
// side of prefix folders (where such a folder is not kept) as not found.
inline bool EndsAsEmpty(TContractSide& S, int64_t End) {
  return End == 18 || End == 2 ||
         (PrefixFolders(S) && SideErrorKindOfCode(End) == TSideErrorKind::NotFound);
}

// On a side that is read from only: a write of Rel is refused and Rel keeps
// what it had (Old; none when Rel was no file).
inline void WriteRefused(TContractSide& S, const std::string& Rel,
                         const std::optional<std::string>& Old) {
  EXPECT_EQ(KindOfFailure([&] { Put(S, Rel, "new content"); }), "refused") << Rel;
  EXPECT_EQ(S.Read(Rel), Old) << Rel;
  if (!Old) {
    EXPECT_FALSE(S.Exists(Rel)) << Rel;
  }
}

// Files, folders and hidden names list once each with their kind, size and
// time; a listing ends with 18 and leaves no item; a mask filters.
inline void Listing(TContractSide& S) {
  S.File("a.txt", "12345");
  S.File("empty.bin", "");
  S.File(".dot", "xy");
  S.File("sub/inner", "1");
  S.Time("a.txt", Stamp);
  // A prefix folder has no time of its own.
  if (!PrefixFolders(S)) S.Time("sub", Stamp + 7 * OneSecond);

  auto M = ListOK(S, "");
  ASSERT_EQ(M.size(), 4u);
  for (const auto& [Name, L] : M)
    EXPECT_EQ(L.Count, 1) << Name;
  EXPECT_EQ(M["a.txt"].Size, 5);
  EXPECT_EQ(M["a.txt"].Attr & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_TRUE(SameTime(S, M["a.txt"].Time, Stamp));
  EXPECT_EQ(M["empty.bin"].Size, 0);
  EXPECT_EQ(M[".dot"].Size, 2);
  EXPECT_EQ(M[".dot"].Attr & FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(M["sub"].Attr & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
  if (!PrefixFolders(S)) {
    EXPECT_TRUE(SameTime(S, M["sub"].Time, Stamp + 7 * OneSecond));
  }

  auto Inner = ListOK(S, "sub");
  ASSERT_EQ(Inner.size(), 1u);
  EXPECT_EQ(Inner["inner"].Size, 1);

  auto Masked = ListOK(S, "", "*.txt");
  ASSERT_EQ(Masked.size(), 1u);
  EXPECT_EQ(Masked.count("a.txt"), 1u);

  // An empty folder lists nothing and says so with 18, never with an error.
  S.Folder("hollow");
  int64_t End = -1;
  EXPECT_TRUE(List(S, "hollow", End).empty());
  EXPECT_TRUE(EndsAsEmpty(S, End)) << End;
}

// Each folder's path and size below Rel, walked folder by folder.
inline void Walk(TContractSide& S, const std::string& Rel, std::map<std::string, int64_t>& Out) {
  const auto M = ListOK(S, Rel);
  for (const auto& [Name, L] : M) {
    const std::string P = Rel.empty() ? Name : Rel + "/" + Name;
    const bool IsDir = (L.Attr & FILE_ATTRIBUTE_DIRECTORY) != 0;
    Out[P] = IsDir ? -1 : L.Size;
    if (IsDir) Walk(S, P, Out);
  }
}

// A tree walked from the base gives every folder and file once, with its
// size, however deep and wide.
inline void ListingRecursive(TContractSide& S) {
  std::map<std::string, int64_t> Want;
  for (int A = 0; A < 3; ++A) {
    const std::string DA = "d" + std::to_string(A);
    S.Folder(DA);
    Want[DA] = -1;
    for (int B = 0; B < 3; ++B) {
      const std::string DB = DA + "/e" + std::to_string(B);
      S.Folder(DB);
      Want[DB] = -1;
      for (int C = 0; C <= A + B; ++C) {
        const std::string F = DB + "/f" + std::to_string(C);
        S.File(F, std::string(size_t(C + 1), 'c'));
        Want[F] = C + 1;
      }
    }
  }
  S.Folder("d1/e2/deep/deeper/deepest");
  Want["d1/e2/deep"] = Want["d1/e2/deep/deeper"] = Want["d1/e2/deep/deeper/deepest"] = -1;
  if (PrefixFolders(S)) {
    S.File("d1/e2/deep/deeper/deepest/leaf", "l");
    Want["d1/e2/deep/deeper/deepest/leaf"] = 1;
  }
  S.File("top", "t");
  Want["top"] = 1;
  std::map<std::string, int64_t> Got;
  Walk(S, "", Got);
  EXPECT_EQ(Got, Want);
}

// Existence and size tests tell files, folders and missing names apart.
inline void ExistenceAndSizes(TContractSide& S) {
  S.File("f.txt", "12345");
  FolderWithin(S, "dir");
  S.Time("f.txt", Stamp);
  tQVFolderTraverse& T = *S.Trav;
  EXPECT_TRUE(T.FileExists(PathOf(S, "f.txt"), false, 1));
  EXPECT_FALSE(T.FileExists(PathOf(S, "nope"), true, 1));
  EXPECT_EQ(T.LastFileAttributes(), 0u);
  // Whether a folder counts as a file is the side's; the mark is not.
  T.FileExists(PathOf(S, "dir"), true, 1);
  EXPECT_EQ(T.LastFileAttributes(), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_TRUE(T.FileExists(PathOf(S, "f.txt"), true, 1));
  EXPECT_EQ(T.LastFileAttributes(), 0u);
  EXPECT_TRUE(T.DirectoryExists(PathOf(S, "dir"), true));
  EXPECT_FALSE(T.DirectoryExists(PathOf(S, "nope"), true));
  EXPECT_FALSE(T.DirectoryExists(PathOf(S, "f.txt"), true));
  EXPECT_EQ(T.FileSize(PathOf(S, "f.txt"), true, 1), 5);
  EXPECT_TRUE(SameTime(S, T.LastFileTime(), Stamp));
  EXPECT_EQ(T.FileSize(PathOf(S, "nope"), true, 1), -1);
  EXPECT_EQ(T.LastFileTime(), 0);
  // Only a folder can be entered.
  EXPECT_EQ(T.ChDir(PathOf(S, "dir")), 0);
  EXPECT_NE(T.ChDir(PathOf(S, "f.txt")), 0);
}

// The capabilities value says what the questions say, and the registry's
// answer for the side agrees with the connected side's.
inline void Capabilities(TContractSide& S) {
  tQVFolderTraverse& T = *S.Trav;
  const TSideCapabilities C = T.Capabilities();
  EXPECT_EQ(C.Local, S.Local);
  EXPECT_EQ(C.Delimiter, T.GetDelim());
  EXPECT_EQ(C.Rename.Bits(), T.CanRename());
  EXPECT_EQ(C.Hashes, T.CanGetMD5());
  EXPECT_EQ(C.Resume, T.CanResume());
  EXPECT_EQ(C.DotDirs, T.CanHasDotDirs());
  EXPECT_GE(C.TimePrecision, 1);
  if (!S.Settings) return;
  const TSideCapabilities R = CapabilitiesOfSide(S.Base, *S.Settings);
  EXPECT_EQ(R.Local, C.Local);
  EXPECT_EQ(R.Rename, C.Rename);
  EXPECT_EQ(R.Hashes, C.Hashes);
  EXPECT_EQ(R.Writes, C.Writes);
  EXPECT_EQ(R.SetFileTimes, C.SetFileTimes);
  EXPECT_EQ(R.TimePrecision, C.TimePrecision);
  EXPECT_EQ(R.Delimiter, C.Delimiter);
  EXPECT_EQ(R.CaseSensitive, C.CaseSensitive);
  EXPECT_EQ(R.PrefixFolders, C.PrefixFolders);
  EXPECT_EQ(R.DeleteFolders, C.DeleteFolders);
}

// On a side whose folders are name prefixes a folder is made for the
// files to come: it is counted and can be entered and written into, but
// is not kept empty, so the side says it makes no empty folders for a run
// (DeleteFolders). It is there while a file lies below it, and a name that
// is a file is never made a folder nor removed as one.
inline void PrefixFoldersMadeAndRemoved(TContractSide& S) {
  tQVFolderTraverse& T = *S.Trav;
  EXPECT_FALSE(T.Capabilities().DeleteFolders);
  int32_t Made = 0;
  EXPECT_TRUE(T.MakeSurePathExists(PathOf(S, "a/b/c"), Made, false, false));
  EXPECT_EQ(Made, 3);
  EXPECT_EQ(T.ChDir(PathOf(S, "a/b/c")), 0);
  Put(S, "a/b/c/f", "abc");
  EXPECT_TRUE(S.IsFolder("a/b/c"));
  EXPECT_TRUE(T.DirectoryExists(PathOf(S, "a/b/c"), true));
  EXPECT_TRUE(T.MakeSurePathExists(PathOf(S, "a/x/file.txt"), Made, true, false));
  EXPECT_FALSE(S.Exists("a/x/file.txt"));

  S.File("plain", "p");
  EXPECT_THROW(T.MakeSurePathExists(PathOf(S, "plain/z"), Made, false, true), Exception);
  EXPECT_FALSE(T.MakeSurePathExists(PathOf(S, "plain/z"), Made, false, false));
  EXPECT_EQ(KindOfFailure([&] { Put(S, "plain/z", "z"); }), "not found");
  EXPECT_EQ(S.Read("plain").value_or("-"), "p");
  EXPECT_FALSE(S.Exists("plain/z"));

  // A folder with a file below it is not removed; with its last file gone
  // it is gone, from its parent's listing too.
  EXPECT_NE(T.DeleteFolder(PathOf(S, "a/b")), 0);
  EXPECT_NE(T.DeleteFolder(PathOf(S, "a/b/c")), 0);
  EXPECT_EQ(S.Read("a/b/c/f").value_or("-"), "abc");
  bool Existed = false;
  EXPECT_TRUE(T.DeleteFile(PathOf(S, "a/b/c/f"), Existed));
  EXPECT_EQ(T.DeleteFolder(PathOf(S, "a/b/c")), 0);
  EXPECT_FALSE(S.Exists("a"));
  EXPECT_FALSE(T.DirectoryExists(PathOf(S, "a/b"), true));
  EXPECT_EQ(ListOK(S, "").count("a"), 0u);
  // A file is no folder to remove.
  EXPECT_NE(T.DeleteFolder(PathOf(S, "plain")), 0);
  EXPECT_EQ(S.Read("plain").value_or("-"), "p");
}

// Folders are made with their missing parents, each one counted; a trailing
// file name is left out when asked. Removing goes folder by folder, empty
// ones only.
inline void MakeAndRemoveFolders(TContractSide& S) {
  tQVFolderTraverse& T = *S.Trav;
  int32_t Made = 0;
  if (!Writes(S)) {
    EXPECT_FALSE(T.MakeSurePathExists(PathOf(S, "a/b/c"), Made, false, false));
    EXPECT_EQ(Made, 0);
    EXPECT_FALSE(S.Exists("a"));
    S.Folder("x/empty");
    EXPECT_NE(T.DeleteFolder(PathOf(S, "x/empty")), 0);
    EXPECT_TRUE(S.IsFolder("x/empty"));
    return;
  }
  if (PrefixFolders(S)) {
    PrefixFoldersMadeAndRemoved(S);
    return;
  }
  EXPECT_TRUE(T.MakeSurePathExists(PathOf(S, "a/b/c"), Made, false, false));
  EXPECT_EQ(Made, 3);
  EXPECT_TRUE(S.IsFolder("a/b/c"));
  EXPECT_TRUE(T.MakeSurePathExists(PathOf(S, "a/b/c"), Made, false, false));
  EXPECT_EQ(Made, 3);
  EXPECT_TRUE(T.MakeSurePathExists(PathOf(S, "a/x/file.txt"), Made, true, false));
  EXPECT_EQ(Made, 4);
  EXPECT_TRUE(S.IsFolder("a/x"));
  EXPECT_FALSE(S.Exists("a/x/file.txt"));
  S.File("plain", "p");
  EXPECT_THROW(T.MakeSurePathExists(PathOf(S, "plain/z"), Made, false, true), Exception);
  EXPECT_FALSE(T.MakeSurePathExists(PathOf(S, "plain/z"), Made, false, false));
  EXPECT_EQ(S.Read("plain").value_or("-"), "p");

  EXPECT_NE(T.DeleteFolder(PathOf(S, "a/b")), 0);
  EXPECT_TRUE(S.IsFolder("a/b/c"));
  EXPECT_EQ(T.DeleteFolder(PathOf(S, "a/b/c")), 0);
  EXPECT_EQ(T.DeleteFolder(PathOf(S, "a/b")), 0);
  EXPECT_FALSE(S.Exists("a/b"));
  EXPECT_TRUE(S.IsFolder("a/x"));
  // A file is no folder to remove.
  EXPECT_NE(T.DeleteFolder(PathOf(S, "plain")), 0);
  EXPECT_EQ(S.Read("plain").value_or("-"), "p");
  EXPECT_NE(T.DeleteFolder(PathOf(S, "gone")), 0);
}

// Renames within a folder and moves; an existing target is never replaced.
// A side that cannot rename refuses and leaves both names as they were.
inline void Rename(TContractSide& S) {
  tQVFolderTraverse& T = *S.Trav;
  S.File("one", "1");
  S.File("two", "22");
  S.File("dir/in", "333");
  S.File("dir/deeper/x", "4");
  const TSideCapabilities C = T.Capabilities();
  // The side's refusal leaves From with its content and makes no To.
  auto Refuses = [&](bool Folder, const std::string& From, const std::string& To,
                     const std::string& Kept, const std::string& Content) {
    const UnicodeString Old = PathOf(S, From), New = FromNative(To);
    EXPECT_NE(Folder ? T.RenameFolder(Old, New) : T.RenameFile(Old, New), rrOK) << From;
    EXPECT_EQ(S.Read(Kept).value_or("-"), Content) << Kept;
    EXPECT_FALSE(S.Exists(To)) << To;
  };
  if (!C.RenameFiles()) {
    Refuses(false, "one", "uno", "one", "1");
  } else {
    EXPECT_EQ(T.RenameFile(PathOf(S, "one"), u"uno"), rrOK);
    EXPECT_EQ(S.Read("uno").value_or("-"), "1");
    EXPECT_FALSE(S.Exists("one"));
    EXPECT_EQ(T.RenameFile(PathOf(S, "uno"), u"two"), rrDestExists);
    EXPECT_EQ(S.Read("uno").value_or("-"), "1");
    EXPECT_EQ(S.Read("two").value_or("-"), "22");
    EXPECT_EQ(T.RenameFile(PathOf(S, "uno"), PathOf(S, "dir/moved")), rrOK);
    EXPECT_EQ(S.Read("dir/moved").value_or("-"), "1");
    EXPECT_EQ(T.RenameFile(PathOf(S, "nope"), u"z"), rrOtherError);
    EXPECT_FALSE(S.Exists("z"));
  }
  if (!C.RenameFolders()) {
    Refuses(true, "dir", "folder", "dir/in", "333");
  } else {
    EXPECT_EQ(T.RenameFolder(PathOf(S, "dir"), u"folder"), rrOK);
    EXPECT_EQ(S.Read("folder/in").value_or("-"), "333");
    EXPECT_EQ(S.Read("folder/deeper/x").value_or("-"), "4");
    EXPECT_FALSE(S.Exists("dir"));
    // Never into itself.
    EXPECT_NE(T.RenameFolder(PathOf(S, "folder"), PathOf(S, "folder/deeper/self")), rrOK);
    EXPECT_EQ(S.Read("folder/deeper/x").value_or("-"), "4");
  }
}

// Deleting reports whether something was there; a folder goes only empty.
inline void Delete(TContractSide& S) {
  tQVFolderTraverse& T = *S.Trav;
  S.File("f", "1");
  S.File("full/in", "1");
  S.Folder("empty");
  const bool Prefix = PrefixFolders(S);
  bool Existed = false;
  if (!Writes(S)) {
    EXPECT_FALSE(T.DeleteFile(PathOf(S, "f"), Existed));
    EXPECT_EQ(S.Read("f").value_or("-"), "1");
    EXPECT_NE(T.DeleteFolder(PathOf(S, "empty")), 0);
    EXPECT_TRUE(S.IsFolder("empty"));
    return;
  }
  EXPECT_TRUE(T.DeleteFile(PathOf(S, "f"), Existed));
  EXPECT_TRUE(Existed);
  EXPECT_FALSE(S.Exists("f"));
  EXPECT_FALSE(T.DeleteFile(PathOf(S, "f"), Existed));
  EXPECT_FALSE(Existed);
  EXPECT_NE(T.DeleteFolder(PathOf(S, "full")), 0);
  EXPECT_EQ(S.Read("full/in").value_or("-"), "1");
  EXPECT_EQ(T.DeleteFolder(PathOf(S, "empty")), 0);
  EXPECT_FALSE(S.Exists("empty"));
  if (!Prefix) return;
  // A folder of prefixes goes with the last file below it.
  EXPECT_TRUE(T.DeleteFile(PathOf(S, "full/in"), Existed));
  EXPECT_TRUE(Existed);
  EXPECT_EQ(ListOK(S, "").count("full"), 0u);
  EXPECT_NE(T.ChDir(PathOf(S, "full")), 0);
}

// A time set on a file (and on a folder where the side sets folder times)
// is what its next listing and its size query show, to the side's
// precision. A side that cannot set times says no and keeps its own.
inline void TimeStamps(TContractSide& S) {
  tQVFolderTraverse& T = *S.Trav;
  S.File("f", "1");
  S.File("g", "2");
  S.Folder("dir");
  const TFileTime Old = Stamp - 86400 * OneSecond;
  S.Time("f", Old);
  S.Time("dir", Old);
  const TSideCapabilities C = T.Capabilities();
  if (C.SetFileTimes == cstNotAtAll) {
    EXPECT_FALSE(T.SetTimestampFromUTC(PathOf(S, "f"), Stamp, Stamp));
    EXPECT_TRUE(SameTime(S, ListOK(S, "")["f"].Time, Old));
  } else {
    EXPECT_TRUE(T.SetTimestampFromUTC(PathOf(S, "f"), Stamp, Stamp));
    EXPECT_TRUE(T.SetTimestampFromUTC(PathOf(S, "g"), Stamp + 61 * OneSecond, Stamp));
    auto M = ListOK(S, "");
    EXPECT_TRUE(SameTime(S, M["f"].Time, Stamp)) << M["f"].Time - Stamp;
    EXPECT_TRUE(SameTime(S, M["g"].Time, Stamp + 61 * OneSecond));
    EXPECT_EQ(T.FileSize(PathOf(S, "g"), true, 1), 1);
    EXPECT_TRUE(SameTime(S, T.LastFileTime(), Stamp + 61 * OneSecond));
    EXPECT_FALSE(T.SetTimestampFromUTC(PathOf(S, "nope"), Stamp, Stamp));
    EXPECT_FALSE(S.Exists("nope"));
  }
  if (C.SetFolderTimes) {
    EXPECT_TRUE(T.SetTimestampFromUTC(PathOf(S, "dir"), Stamp, Stamp));
    EXPECT_TRUE(SameTime(S, ListOK(S, "")["dir"].Time, Stamp));
  }
}

// Where the side gives checksums they are the MD5 of the content; a side
// that gives none refuses to make one up.
inline void Hashes(TContractSide& S) {
  tQVFolderTraverse& T = *S.Trav;
  const std::string Content = RandomBytes(70000, 5);
  S.File("h.bin", Content);
  S.File("e.bin", "");
  if (!T.Capabilities().Hashes) {
    EXPECT_ANY_THROW(T.GetMD5(PathOf(S, "h.bin")));
    return;
  }
  EXPECT_EQ(MD5DigestToHex(T.GetMD5(PathOf(S, "h.bin"))), HexOf(Content));
  EXPECT_EQ(MD5DigestToHex(T.GetMD5(PathOf(S, "e.bin"))), HexOf(std::string()));
  EXPECT_ANY_THROW(T.GetMD5(PathOf(S, "nope")));
}

// A read gives the whole content, the source's time and progress on the
// way; stopping it raises the cancel. What is not there is "not found".
inline void Read(TContractSide& S) {
  const std::string Content = RandomBytes(S.BigSize, 9);
  S.File("r.bin", Content);
  S.Time("r.bin", Stamp);
  TFileTime SourceTime = 0;
  int64_t Last = 0;
  bool Grew = true;
  TQVTransferOptions O;
  O.SourceTime = &SourceTime;
  O.Progress = [&](int64_t Done) {
    if (Done < Last) Grew = false;
    Last = Done;
    return true;
  };
  EXPECT_EQ(Get(S, "r.bin", O) == Content, true);
  EXPECT_TRUE(SameTime(S, SourceTime, Stamp));
  EXPECT_TRUE(Grew);
  EXPECT_EQ(Last, int64_t(Content.size()));
  // Into a stream that already holds something: from its position on.
  TStringStream Dest("head:");
  Dest.Seek(0, soEnd);
  S.File("small", "body");
  S.Trav->QVGet(PathOf(S, "small"), Dest, {});
  EXPECT_EQ(BytesOf(Dest), "head:body");

  TQVTransferOptions Stop;
  Stop.Progress = [](int64_t) { return false; };
  EXPECT_THROW(Get(S, "r.bin", Stop), EQVFTPCanceled);
  EXPECT_EQ(S.Read("r.bin").value_or("-") == Content, true);

  // A size that is not the file's is never taken as read.
  TQVTransferOptions Wrong;
  Wrong.ExpectedSize = int64_t(Content.size()) + 1;
  EXPECT_ANY_THROW(Get(S, "r.bin", Wrong));

  EXPECT_EQ(KindOfFailure([&] { Get(S, "nope"); }), "not found");
  EXPECT_EQ(KindOfFailure([&] { Get(S, "nofolder/nope"); }), "not found");
  EXPECT_NE(KindOfFailure([&] { Get(S, ""); }), "no failure"); // the base is a folder
}

// A write makes a file or replaces one whole; while it runs the name keeps
// the old content, and no other name appears.
inline void WriteCommits(TContractSide& S) {
  S.Folder("w");
  if (!Writes(S)) {
    WriteRefused(S, "w/new", std::nullopt);
    S.File("w/f", "old content");
    WriteRefused(S, "w/f", "old content");
    EXPECT_EQ(S.Names("w"), std::set<std::string>{"f"});
    EXPECT_NE(KindOfFailure([&] { Put(S, "nofolder/x", "x"); }), "no failure");
    EXPECT_FALSE(S.Exists("nofolder"));
    return;
  }
  const std::string Old = "old content";
  // A folder of prefixes is there by its first file.
  if (PrefixFolders(S)) S.File("w/f", Old);
  Put(S, "w/new", "fresh");
  EXPECT_EQ(S.Read("w/new").value_or("-"), "fresh");
  S.File("w/f", Old);
  // Replaced as the side listed it.
  ASSERT_EQ(ListOK(S, "w").count("f"), 1u);
  const std::string New = RandomBytes(S.BigSize, 3);
  bool SawOld = true;
  int Calls = 0;
  TQVTransferOptions O;
  O.Progress = [&](int64_t Done) {
    ++Calls;
    if (Done < int64_t(New.size()) && S.Read("w/f").value_or("-") != Old) SawOld = false;
    return true;
  };
  Put(S, "w/f", New, O);
  EXPECT_GE(Calls, 1);
  EXPECT_TRUE(SawOld) << "a part of the new content showed under the name";
  EXPECT_EQ(S.Read("w/f").value_or("-") == New, true);
  EXPECT_EQ(S.Names("w"), (std::set<std::string>{"f", "new"}));
  EXPECT_EQ(S.Trav->FileSize(PathOf(S, "w/f"), true, 1), int64_t(New.size()));

  // The time the new file gets, where the side sets times.
  const TSideCapabilities C = S.Trav->Capabilities();
  TQVTransferOptions Timed;
  Timed.TargetTime = Stamp;
  if (C.SetFileTimes != cstNotAtAll) {
    Put(S, "w/timed", "t", Timed);
    EXPECT_TRUE(SameTime(S, ListOK(S, "w")["timed"].Time, Stamp));
  } else {
    EXPECT_ANY_THROW(Put(S, "w/timed", "t", Timed));
    EXPECT_FALSE(S.Exists("w/timed"));
  }
  // The size and time the side really stored, when asked for: given, or the
  // write refused.
  TQVTransferOptions Stamped;
  Stamped.NeedEffectiveDestStamp = true;
  bool Wrote = false;
  try {
    Put(S, "w/stamped", "12345", Stamped);
    Wrote = true;
  } catch (const ESideError&) {
    EXPECT_FALSE(S.Exists("w/stamped"));
  }
  if (Wrote) {
    TFileTime T = 0;
    int64_t Size = -1;
    EXPECT_TRUE(S.Trav->GetLastUploadedEffectiveFileTimeAndSize(T, Size));
    EXPECT_EQ(Size, 5);
    EXPECT_TRUE(SameTime(S, T, ListOK(S, "w")["stamped"].Time));
  }
  // Where the folder is missing nothing is made.
  EXPECT_EQ(KindOfFailure([&] { Put(S, "nofolder/x", "x"); }), "not found");
  EXPECT_FALSE(S.Exists("nofolder"));
}

// A write that stops, runs short or may not overwrite leaves the old content
// under the name and no leftover beside it.
inline void AbortedWriteKeepsOldContent(TContractSide& S) {
  const std::string Old = "old content";
  S.File("w/f", Old);
  const std::string New = RandomBytes(S.BigSize, 4);
  if (!Writes(S)) {
    WriteRefused(S, "w/f", Old);
    EXPECT_EQ(S.Names("w"), std::set<std::string>{"f"});
    return;
  }

  // Stopped at the first report of progress, which may come at any point.
  TQVTransferOptions Stop;
  Stop.Progress = [](int64_t) { return false; };
  EXPECT_THROW(Put(S, "w/f", New, Stop), EQVFTPCanceled);
  EXPECT_EQ(S.Read("w/f").value_or("-"), Old);
  EXPECT_EQ(S.Names("w"), std::set<std::string>{"f"});
  // A new name that was stopped does not appear at all.
  EXPECT_THROW(Put(S, "w/g", New, Stop), EQVFTPCanceled);
  EXPECT_FALSE(S.Exists("w/g"));

  // The source ends before the size it was to have.
  TQVTransferOptions Short;
  Short.ExpectedSize = int64_t(New.size()) + 10;
  EXPECT_ANY_THROW(Put(S, "w/f", New, Short));
  EXPECT_EQ(S.Read("w/f").value_or("-"), Old);

  TQVTransferOptions Keep;
  Keep.CanOverwrite = false;
  EXPECT_ANY_THROW(Put(S, "w/f", New, Keep));
  EXPECT_EQ(S.Read("w/f").value_or("-"), Old);
  EXPECT_EQ(S.Names("w"), std::set<std::string>{"f"});

  // A folder is never replaced by a file.
  FolderWithin(S, "w/sub");
  EXPECT_ANY_THROW(Put(S, "w/sub", "x"));
  EXPECT_TRUE(S.IsFolder("w/sub"));
  EXPECT_FALSE(S.Read("w/sub").has_value());
}

// A write the side has no room for fails as "full" and keeps the old content.
inline void FullSide(TContractSide& S) {
  S.File("f", "old");
  ASSERT_TRUE(S.LimitSize(1000))
      << "the side's space cannot be limited here: name FullSide among its exceptions";
  EXPECT_EQ(KindOfFailure([&] { Put(S, "f", std::string(2000, 'n')); }), "full");
  EXPECT_EQ(S.Read("f").value_or("-"), "old");
  EXPECT_EQ(KindOfFailure([&] { Put(S, "g", std::string(2000, 'n')); }), "full");
  EXPECT_FALSE(S.Exists("g"));
  Put(S, "g", "fits");
  EXPECT_EQ(S.Read("g").value_or("-"), "fits");
}

// An empty file is written, listed, sized, read and hashed as one.
inline void EmptyFile(TContractSide& S) {
  if (Writes(S)) {
    Put(S, "zero", "");
  } else {
    S.File("zero", "");
    S.File("was", "content");
    WriteRefused(S, "was", "content");
  }
  EXPECT_EQ(S.Read("zero").value_or("-"), "");
  auto M = ListOK(S, "");
  ASSERT_EQ(M.count("zero"), 1u);
  EXPECT_EQ(M["zero"].Size, 0);
  EXPECT_EQ(S.Trav->FileSize(PathOf(S, "zero"), true, 1), 0);
  EXPECT_EQ(Get(S, "zero"), "");
  if (!Writes(S)) return;
  // An empty file replaces a full one the side has listed (a file another
  // client stores unseen is not a file to replace).
  S.File("was", "content");
  ASSERT_EQ(ListOK(S, "").count("was"), 1u);
  Put(S, "was", "");
  EXPECT_EQ(S.Read("was").value_or("-"), "");
}

// 100 MiB go through a write and a read whole, byte for byte.
inline void BigFile(TContractSide& S) {
  const int64_t Size = int64_t(100) << 20;
  TPatternStream Src(Size);
  TDigestStream Want;
  {
    TPatternStream Again(Size);
    std::string Whole;
    std::vector<char> Buf(1 << 20);
    for (int32_t N; (N = Again.Read(Buf.data(), int32_t(Buf.size()))) > 0;) {
      Want.Write(Buf.data(), N);
      if (!Writes(S)) Whole.append(Buf.data(), size_t(N));
    }
    // A side that is read from only gets it through the back door.
    if (!Writes(S)) S.File("big.bin", Whole);
  }
  TQVTransferOptions O;
  O.ExpectedSize = Size;
  if (Writes(S)) S.Trav->QVPut(Src, PathOf(S, "big.bin"), O);
  EXPECT_EQ(S.Trav->FileSize(PathOf(S, "big.bin"), true, 1), Size);
  EXPECT_EQ(ListOK(S, "")["big.bin"].Size, Size);
  TDigestStream Got;
  TQVTransferOptions G;
  G.ExpectedSize = Size;
  S.Trav->QVGet(PathOf(S, "big.bin"), Got, G);
  const AnsiString WantHex = Want.Hex();
  EXPECT_EQ(Got.Written(), Size);
  EXPECT_EQ(Got.Hex(), WantHex);
  if (S.Trav->Capabilities().Hashes) {
    EXPECT_EQ(MD5DigestToHex(S.Trav->GetMD5(PathOf(S, "big.bin"))), WantHex);
  }
}

// A missing path is "not found" wherever it is asked about; a listing of it
// never reads as empty, and the next listing starts at once.
inline void MissingPathIsNotFound(TContractSide& S) {
  tQVFolderTraverse& T = *S.Trav;
  for (const char* Rel : {"nope", "nope/deeper"}) {
    int64_t End = -1;
    auto M = List(S, Rel, End);
    EXPECT_TRUE(M.empty());
    EXPECT_NE(End, 0) << Rel;
    EXPECT_NE(End, 18) << Rel;
    EXPECT_EQ(SideErrorKindOfCode(End), TSideErrorKind::NotFound) << Rel << ": " << End;
    EXPECT_EQ(T.InOutRes(), End);
    const int32_t Ch = T.ChDir(PathOf(S, Rel));
    EXPECT_NE(Ch, 0);
    EXPECT_EQ(SideErrorKindOfCode(Ch), TSideErrorKind::NotFound) << Rel << ": " << Ch;
  }
  S.File("f", "1");
  EXPECT_EQ(ListOK(S, "").size(), 1u);
}

// A folder the side refuses to show fails to list as "refused": it never
// reads as empty, nor as missing; the folder is still seen from its parent.
inline void RefusedListing(TContractSide& S) {
  S.File("closed/secret", "1");
  S.File("closed/inner/more", "2");
  std::string Msg = S.WithRefused("closed", [&]() -> std::string {
    std::string R;
    for (const char* Rel : {"closed", "closed/inner"}) {
      int64_t End = -1;
      auto M = List(S, Rel, End);
      const bool Expected = std::string(Rel) == "closed"
                                ? SideErrorKindOfCode(End) == TSideErrorKind::Refused
                                : End != 0 && End != 18;
      if (!Expected)
        R += std::string(Rel) + ": listing ended with " + std::to_string(End) + " after " +
             std::to_string(M.size()) + " items; ";
    }
    if (!S.Trav->DirectoryExists(PathOf(S, "closed"), true)) R += "closed: not seen as a folder; ";
    int64_t End = -1;
    if (List(S, "", End).count("closed") != 1 || End != 18) R += "closed: not in its parent; ";
    return R;
  });
  EXPECT_EQ(Msg, "");
}

// Reading from and writing into a refused folder fail as "refused" and
// change nothing.
inline void RefusedTransfer(TContractSide& S) {
  S.File("closed/secret", "1");
  std::string Msg = S.WithRefused("closed", [&]() -> std::string {
    std::string R;
    const std::string G = KindOfFailure([&] { Get(S, "closed/secret"); });
    if (G != "refused") R += "read: " + G + "; ";
    const std::string P = KindOfFailure([&] { Put(S, "closed/new", "x"); });
    if (P != "refused") R += "write: " + P + "; ";
    const std::string O = KindOfFailure([&] { Put(S, "closed/secret", "x"); });
    if (O != "refused") R += "overwrite: " + O + "; ";
    return R;
  });
  EXPECT_EQ(Msg, "");
  EXPECT_EQ(S.Read("closed/secret").value_or("-"), "1");
  EXPECT_FALSE(S.Exists("closed/new"));
}

// Names whose bytes must survive: blanks, punctuation, case and normal-form
// twins, bytes that are not UTF-8, a backslash.
inline const std::vector<std::string>& AwkwardNameList() {
  // "Photo [2019].jpg" belongs here once masks take brackets literally.
  static const std::vector<std::string> Names = {"with space.txt",
                                                 " leading",
                                                 "trailing ",
                                                 "  ",
                                                 "-dash",
                                                 "#hash%pct&amp",
                                                 "100%",
                                                 "#",
                                                 "a+b+c",
                                                 "semi;colon",
                                                 "quote'\"",
                                                 "Case.txt",
                                                 "case.txt",
                                                 "CASE.TXT",
                                                 "\xc3\xa9t\xc3\xa9",
                                                 "e\xcc\x81te\xcc\x81",
                                                 "\xe6\x97\xa5\xe6\x9c\xac.txt",
                                                 "\xff\xfe",
                                                 "bad\x80utf8",
                                                 "back\\slash",
                                                 "many.dots.in.name",
                                                 "~tilde",
                                                 std::string(250, 'n') + ".long"};
  return Names;
}

// Each awkward name stays one name of its own through listing, stat,
// rename and delete.
inline void NamesAreBytes(TContractSide& S) {
  const auto& Names = AwkwardNameList();
  // A side whose names must be UTF-8 holds no other name, not even through
  // its back door: those are left out here, and a rename to one is refused.
  const bool Utf8Only = S.Trav->Capabilities().Utf8NamesOnly;
  auto Holds = [Utf8Only](const std::string& N) {
    return !Utf8Only || IsValidUTF8(N.data(), N.size());
  };
  size_t Held = 0;
  for (size_t I = 0; I < Names.size(); ++I)
    if (Holds(Names[I])) {
      S.File(Names[I], std::string(I + 1, 'x'));
      ++Held;
    }
  auto M = ListOK(S, "");
  EXPECT_EQ(M.size(), Held);
  for (size_t I = 0; I < Names.size(); ++I) {
    const std::string& N = Names[I];
    if (!Holds(N)) {
      EXPECT_EQ(M.count(N), 0u) << N;
      continue;
    }
    ASSERT_EQ(M.count(N), 1u) << N;
    EXPECT_EQ(M[N].Count, 1) << N;
    EXPECT_EQ(M[N].Size, int64_t(I + 1)) << N;
    // Where a listing gives the name's bytes they are these.
    if (!M[N].Utf8.empty()) {
      EXPECT_EQ(M[N].Utf8, N);
    }
    EXPECT_TRUE(S.Trav->FileExists(PathOf(S, N), false, 1)) << N;
    EXPECT_EQ(S.Trav->FileSize(PathOf(S, N), true, 1), int64_t(I + 1)) << N;
    // A name asked for alone is found alone.
    int64_t End = -1;
    auto One = List(S, "", End, N);
    EXPECT_EQ(End, 18) << N;
    EXPECT_EQ(One.size(), 1u) << N;
  }
  tQVFolderTraverse& T = *S.Trav;
  if (T.Capabilities().RenameFiles()) {
    // A side that cannot hold a backslash refuses the name it was given.
    if (T.Capabilities().DisallowedChars.count('\\')) {
      EXPECT_NE(T.RenameFile(PathOf(S, "back\\slash"), u"new\\name"), rrOK);
      EXPECT_EQ(S.Read("back\\slash").value_or("-"), std::string(20, 'x'));
      EXPECT_FALSE(S.Exists("new\\name"));
    } else {
      EXPECT_EQ(T.RenameFile(PathOf(S, "back\\slash"), u"new\\name"), rrOK);
      EXPECT_EQ(S.Read("new\\name").value_or("-"), std::string(20, 'x'));
    }
    if (Holds("\xff\xfe")) {
      EXPECT_EQ(T.RenameFile(PathOf(S, "\xff\xfe"), FromNative(std::string("\xfe\xff"))), rrOK);
      EXPECT_EQ(S.Read("\xfe\xff").value_or("-"), std::string(18, 'x'));
      EXPECT_FALSE(S.Exists("\xff\xfe"));
    } else {
      EXPECT_NE(T.RenameFile(PathOf(S, "#"), FromNative(std::string("\xfe\xff"))), rrOK);
      EXPECT_EQ(S.Read("#").value_or("-"), std::string(8, 'x'));
      EXPECT_FALSE(S.Exists("\xfe\xff"));
    }
    EXPECT_EQ(T.RenameFile(PathOf(S, "e\xcc\x81te\xcc\x81"), FromNative("\xc3\xa9t\xc3\xa9")),
              rrDestExists);
    EXPECT_EQ(T.RenameFile(PathOf(S, "case.txt"), u"CASE.TXT"), rrDestExists);
  }
  bool Existed = false;
  if (!Writes(S)) {
    EXPECT_FALSE(T.DeleteFile(PathOf(S, "CASE.TXT"), Existed));
    EXPECT_EQ(S.Read("CASE.TXT").value_or("-"), std::string(14, 'x'));
    return;
  }
  EXPECT_TRUE(T.DeleteFile(PathOf(S, "CASE.TXT"), Existed));
  EXPECT_EQ(S.Read("case.txt").value_or("-"), std::string(13, 'x'));
  EXPECT_EQ(S.Read("Case.txt").value_or("-"), std::string(12, 'x'));
  if (Holds("bad\x80utf8")) {
    EXPECT_TRUE(T.DeleteFile(PathOf(S, "bad\x80utf8"), Existed));
    EXPECT_FALSE(S.Exists("bad\x80utf8"));
  }
  EXPECT_EQ(S.Read("\xc3\xa9t\xc3\xa9").value_or("-"), std::string(15, 'x'));
}

// Writes and reads of awkward names reach that name and no twin of it. A
// name with a character the side cannot hold is refused, not changed.
inline void TransfersKeepNameBytes(TContractSide& S) {
  const TSideCapabilities C = S.Trav->Capabilities();
  // What the back door made is held whatever the side could write.
  auto CannotHold = [&C](const std::string& N) {
    return C.Writes && (std::any_of(N.begin(), N.end(),
                                    [&](char Ch) { return C.DisallowedChars.count(Ch) != 0; }) ||
                        (!C.TrailingBlanks && !N.empty() && N.back() == ' ') ||
                        (C.Utf8NamesOnly && !IsValidUTF8(N.data(), N.size())));
  };
  const auto& Names = AwkwardNameList();
  S.Folder("t");
  for (size_t I = 0; I < Names.size(); ++I) {
    const std::string& N = Names[I];
    const std::string Content = "content of " + std::to_string(I);
    // A side that is read from only: every name through the back door,
    // every write refused.
    if (!Writes(S)) {
      S.File("t/" + N, Content);
      WriteRefused(S, "t/" + N, Content);
      continue;
    }
    if (CannotHold(N)) {
      EXPECT_ANY_THROW(Put(S, "t/" + N, Content)) << N;
      continue;
    }
    Put(S, "t/" + N, Content);
  }
  const auto Listed = S.Names("t");
  size_t Held = 0;
  for (size_t I = 0; I < Names.size(); ++I) {
    const std::string& N = Names[I];
    if (CannotHold(N)) {
      EXPECT_EQ(Listed.count(N), 0u) << N;
      continue;
    }
    ++Held;
    if (!Listed.count(N)) {
      ADD_FAILURE() << "no file named " << N;
      continue;
    }
    EXPECT_EQ(S.Read("t/" + N).value_or("-"), "content of " + std::to_string(I)) << N;
    EXPECT_EQ(Get(S, "t/" + N), "content of " + std::to_string(I)) << N;
  }
  EXPECT_EQ(Listed.size(), Held);
}

} // namespace TraverserContractCases

inline void TContractSide::Time(const std::string& Rel, TFileTime T) {
  TraverserContractCases::SetDiskTime(OnDisk(Rel), T);
}

inline std::string TContractSide::WithRefused(const std::string& Rel,
                                              const std::function<std::string()>& Body) {
  const std::string P = OnDisk(Rel);
  // Mode 0 keeps even the owner out; root is kept out by running as 65534.
  return TraverserContractCases::RunUnprivileged(*this, [&]() -> std::string {
    if (chmod(P.c_str(), 0) != 0) return "chmod failed";
    std::string R = Body();
    if (chmod(P.c_str(), 0755) != 0) R += "chmod back failed";
    return R;
  });
}

// The contract's cases for the fixture alias Suite (one per test file).
#define QV_TRAVERSER_CONTRACT_CASE(Suite, Case)                                                    \
  TEST_P(Suite, Case) {                                                                            \
    TraverserContractCases::Case(Side());                                                          \
  }
#define QV_TRAVERSER_CONTRACT(Suite) QV_TRAVERSER_CONTRACT_CASES(QV_TRAVERSER_CONTRACT_CASE, Suite)

// The heavy case, for one side made by Make: a plain test, so that its name
// ends in _Slow and it runs with the slow ones.
#define QV_TRAVERSER_CONTRACT_SLOW(Suite, Make)                                                    \
  TEST(Suite##Big, BigFile_Slow) {                                                                 \
    auto S = Make();                                                                               \
    ASSERT_TRUE(S && S->Trav);                                                                     \
    TraverserContractCases::BigFile(*S);                                                           \
  }

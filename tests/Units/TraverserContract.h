// The contract that every folder traverser keeps, as one parameterised
// suite. A traverser's test file gives a factory for a fresh side (a fresh
// tree on disk and a traverser that sees it) and expands the suite for it:
//
//   using LocalTraverser = TraverserContract;
//   QV_TRAVERSER_CONTRACT(LocalTraverser)
//   INSTANTIATE_TEST_SUITE_P(Local, LocalTraverser,
//                            ::testing::Values(TContractParam{"Local", MakeLocalSide}),
//                            ContractParamName);
//
// The cases are inline functions, so several test files can include this
// header and still link into one program.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QVFolderTraverse.h"
#include "TestSupport.h"

// One side under test.
struct TContractSide {
  virtual ~TContractSide() = default;
  // The folder on disk behind the side: the cases build their tree here.
  std::string Disk;
  // That folder as the traverser names it.
  UnicodeString Base;
  std::unique_ptr<tQVFolderTraverse> Trav;
  // The side shows the folders' permissions (a side answered from a cache
  // would not).
  bool HasPermissions = true;
};

struct TContractParam {
  const char* Name;
  std::function<std::unique_ptr<TContractSide>()> Make;
};

inline std::string ContractParamName(const ::testing::TestParamInfo<TContractParam>& Info) {
  return Info.param.Name;
}

class TraverserContract : public ::testing::TestWithParam<TContractParam> {
protected:
  void SetUp() override {
    S = GetParam().Make();
    ASSERT_TRUE(S && S->Trav);
  }
  TContractSide& Side() { return *S; }
  std::unique_ptr<TContractSide> S;
};

namespace TraverserContractCases {

struct TListed {
  uint32_t Attr = 0;
  int64_t Size = 0;
  TFileTime Time = 0;
  int Count = 0; // how often the name came
};

inline UnicodeString PathOf(TContractSide& S, const std::string& Rel) {
  return S.Base + UnicodeString(1, S.Trav->GetDelim()) + UTF8Decode(Rel);
}

inline std::string DiskOf(TContractSide& S, const std::string& Rel) {
  return S.Disk + "/" + Rel;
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

// Every item of the listing Rel + "/*" but the dot entries, by UTF-8 name;
// the result code that ended the listing in End.
inline std::map<std::string, TListed> List(TContractSide& S, const std::string& Rel, int64_t& End,
                                           const std::string& Mask = "*") {
  std::map<std::string, TListed> R;
  PDirType F = nullptr;
  End = S.Trav->FindFirst(PathOf(S, Rel.empty() ? Mask : Rel + "/" + Mask), faAnyFile, F, true,
                          false, false, false, 1, 1);
  if (End != 0) {
    EXPECT_EQ(F, nullptr) << "no item after a failed FindFirst";
    return R;
  }
  while (End == 0) {
    const std::string N = F->NameUTF8.empty() ? UTF8Encode(F->Name) : F->NameUTF8;
    if (N != "." && N != "..") {
      TListed& L = R[N];
      L.Attr = F->Attr;
      L.Size = F->Size;
      L.Time = F->Time;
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

// Files, folders and hidden names list once each with their kind, size and
// time; a listing ends with 18 and leaves no item; a mask filters.
inline void Listing(TContractSide& S) {
  ASSERT_TRUE(WriteFileText(DiskOf(S, "a.txt"), "12345"));
  ASSERT_TRUE(WriteFileText(DiskOf(S, "empty.bin"), ""));
  ASSERT_TRUE(WriteFileText(DiskOf(S, ".dot"), "xy"));
  ASSERT_EQ(mkdir(DiskOf(S, "sub").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileText(DiskOf(S, "sub/inner"), "1"));
  SetDiskTime(DiskOf(S, "a.txt"), Stamp);
  SetDiskTime(DiskOf(S, "sub"), Stamp + 7 * OneSecond);

  auto M = ListOK(S, "");
  ASSERT_EQ(M.size(), 4u);
  for (const auto& [Name, L] : M)
    EXPECT_EQ(L.Count, 1) << Name;
  EXPECT_EQ(M["a.txt"].Size, 5);
  EXPECT_EQ(M["a.txt"].Attr & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_EQ(M["a.txt"].Time / OneSecond, Stamp / OneSecond);
  EXPECT_EQ(M["empty.bin"].Size, 0);
  EXPECT_EQ(M[".dot"].Size, 2);
  EXPECT_EQ(M[".dot"].Attr & FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(M["sub"].Attr & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(M["sub"].Time / OneSecond, Stamp / OneSecond + 7);

  auto Inner = ListOK(S, "sub");
  ASSERT_EQ(Inner.size(), 1u);
  EXPECT_EQ(Inner["inner"].Size, 1);

  auto Masked = ListOK(S, "", "*.txt");
  ASSERT_EQ(Masked.size(), 1u);
  EXPECT_EQ(Masked.count("a.txt"), 1u);
}

// Existence and size tests tell files, folders and missing names apart.
inline void ExistenceAndSizes(TContractSide& S) {
  ASSERT_TRUE(WriteFileText(DiskOf(S, "f.txt"), "12345"));
  ASSERT_EQ(mkdir(DiskOf(S, "dir").c_str(), 0755), 0);
  SetDiskTime(DiskOf(S, "f.txt"), Stamp);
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
  EXPECT_EQ(T.LastFileTime() / OneSecond, Stamp / OneSecond);
  EXPECT_EQ(T.FileSize(PathOf(S, "nope"), true, 1), -1);
  EXPECT_EQ(T.LastFileTime(), 0);
}

// Folders are made with their missing parents, each one counted; a trailing
// file name is left out when asked.
inline void MakePath(TContractSide& S) {
  tQVFolderTraverse& T = *S.Trav;
  int32_t Made = 0;
  EXPECT_TRUE(T.MakeSurePathExists(PathOf(S, "a/b/c"), Made, false, false));
  EXPECT_EQ(Made, 3);
  EXPECT_TRUE(std::filesystem::is_directory(DiskOf(S, "a/b/c")));
  EXPECT_TRUE(T.MakeSurePathExists(PathOf(S, "a/b/c"), Made, false, false));
  EXPECT_EQ(Made, 3);
  EXPECT_TRUE(T.MakeSurePathExists(PathOf(S, "a/x/file.txt"), Made, true, false));
  EXPECT_EQ(Made, 4);
  EXPECT_TRUE(std::filesystem::is_directory(DiskOf(S, "a/x")));
  EXPECT_FALSE(std::filesystem::exists(DiskOf(S, "a/x/file.txt")));
  ASSERT_TRUE(WriteFileText(DiskOf(S, "plain"), "p"));
  EXPECT_THROW(T.MakeSurePathExists(PathOf(S, "plain/z"), Made, false, true), Exception);
  EXPECT_FALSE(T.MakeSurePathExists(PathOf(S, "plain/z"), Made, false, false));
}

// Renames within a folder and moves; an existing target is never replaced.
inline void Rename(TContractSide& S) {
  tQVFolderTraverse& T = *S.Trav;
  ASSERT_TRUE(WriteFileText(DiskOf(S, "one"), "1"));
  ASSERT_TRUE(WriteFileText(DiskOf(S, "two"), "22"));
  ASSERT_EQ(mkdir(DiskOf(S, "dir").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileText(DiskOf(S, "dir/in"), "333"));
  EXPECT_EQ(T.RenameFile(PathOf(S, "one"), u"uno"), rrOK);
  EXPECT_EQ(ReadFileText(DiskOf(S, "uno")), "1");
  EXPECT_FALSE(std::filesystem::exists(DiskOf(S, "one")));
  EXPECT_EQ(T.RenameFile(PathOf(S, "uno"), u"two"), rrDestExists);
  EXPECT_EQ(ReadFileText(DiskOf(S, "uno")), "1");
  EXPECT_EQ(ReadFileText(DiskOf(S, "two")), "22");
  EXPECT_EQ(T.RenameFile(PathOf(S, "uno"), PathOf(S, "dir/moved")), rrOK);
  EXPECT_EQ(ReadFileText(DiskOf(S, "dir/moved")), "1");
  EXPECT_EQ(T.RenameFolder(PathOf(S, "dir"), u"folder"), rrOK);
  EXPECT_EQ(ReadFileText(DiskOf(S, "folder/in")), "333");
  EXPECT_EQ(T.RenameFile(PathOf(S, "nope"), u"z"), rrOtherError);
  EXPECT_FALSE(std::filesystem::exists(DiskOf(S, "z")));
}

// Deleting reports whether something was there; a folder goes only empty.
inline void Delete(TContractSide& S) {
  tQVFolderTraverse& T = *S.Trav;
  ASSERT_TRUE(WriteFileText(DiskOf(S, "f"), "1"));
  ASSERT_EQ(mkdir(DiskOf(S, "full").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileText(DiskOf(S, "full/in"), "1"));
  ASSERT_EQ(mkdir(DiskOf(S, "empty").c_str(), 0755), 0);
  bool Existed = false;
  EXPECT_TRUE(T.DeleteFile(PathOf(S, "f"), Existed));
  EXPECT_TRUE(Existed);
  EXPECT_FALSE(std::filesystem::exists(DiskOf(S, "f")));
  EXPECT_FALSE(T.DeleteFile(PathOf(S, "f"), Existed));
  EXPECT_FALSE(Existed);
  EXPECT_NE(T.DeleteFolder(PathOf(S, "full")), 0);
  EXPECT_EQ(ReadFileText(DiskOf(S, "full/in")), "1");
  EXPECT_EQ(T.DeleteFolder(PathOf(S, "empty")), 0);
  EXPECT_FALSE(std::filesystem::exists(DiskOf(S, "empty")));
}

// A time stamp set on a file is what its next listing shows.
inline void TimeStamps(TContractSide& S) {
  tQVFolderTraverse& T = *S.Trav;
  ASSERT_TRUE(WriteFileText(DiskOf(S, "f"), "1"));
  ASSERT_TRUE(WriteFileText(DiskOf(S, "g"), "2"));
  if (!T.CanSetTimeStampForFiles(true, false)) GTEST_SKIP() << "the side keeps its own times";
  EXPECT_TRUE(T.SetTimestampFromUTC(PathOf(S, "f"), Stamp, Stamp));
  EXPECT_TRUE(T.SetTimestampFromUTC(PathOf(S, "g"), Stamp + 61 * OneSecond, Stamp));
  auto M = ListOK(S, "");
  EXPECT_EQ(M["f"].Time / OneSecond, Stamp / OneSecond);
  EXPECT_EQ(M["g"].Time / OneSecond, Stamp / OneSecond + 61);
  EXPECT_FALSE(T.SetTimestampFromUTC(PathOf(S, "nope"), Stamp, Stamp));
}

// A missing folder is "not found" and leaves no listing open; the next
// listing starts at once.
inline void MissingBaseFolder(TContractSide& S) {
  int64_t End = -1;
  auto M = List(S, "nope", End);
  EXPECT_TRUE(End == 2 || End == 3) << End;
  EXPECT_TRUE(M.empty());
  EXPECT_EQ(S.Trav->InOutRes(), End);
  ASSERT_TRUE(WriteFileText(DiskOf(S, "f"), "1"));
  EXPECT_EQ(ListOK(S, "").size(), 1u);
}

// A folder that cannot be read, or read but not searched (its entries
// cannot be examined), fails to list: it never reads as empty.
inline void UnreadableFolder(TContractSide& S) {
  if (!S.HasPermissions) GTEST_SKIP() << "the side shows no permissions";
  ASSERT_EQ(mkdir(DiskOf(S, "closed").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileText(DiskOf(S, "closed/secret"), "1"));
  ASSERT_EQ(mkdir(DiskOf(S, "readonly").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileText(DiskOf(S, "readonly/a"), "1"));
  ASSERT_TRUE(WriteFileText(DiskOf(S, "readonly/b"), "2"));
  std::string Msg = RunUnprivileged(S, [&]() -> std::string {
    if (chmod(DiskOf(S, "closed").c_str(), 0) != 0 || chmod(DiskOf(S, "readonly").c_str(), 0400))
      return "chmod failed";
    std::string R;
    for (const char* Rel : {"closed", "readonly"}) {
      int64_t End = -1;
      auto M = List(S, Rel, End);
      if (End == 0 || End == 18 || End == 2 || End == 3)
        R += std::string(Rel) + ": listing ended with " + std::to_string(End) + " after " +
             std::to_string(M.size()) + " items; ";
      if (!S.Trav->DirectoryExists(PathOf(S, Rel), true))
        R += std::string(Rel) + ": not seen as a folder; ";
    }
    return R;
  });
  EXPECT_EQ(Msg, "");
}

// Names are bytes: spaces, punctuation, case variants, both Unicode forms of
// one letter and a backslash each stay one name of their own.
inline void AwkwardNames(TContractSide& S) {
  // "Photo [2019].jpg" belongs here once masks take brackets literally.
  const std::vector<std::string> Names = {"with space.txt",
                                          " leading",
                                          "trailing ",
                                          "-dash",
                                          "#hash%pct&amp",
                                          "semi;colon",
                                          "quote'\"",
                                          "Case.txt",
                                          "case.txt",
                                          "CASE.TXT",
                                          "\xc3\xa9t\xc3\xa9",
                                          "e\xcc\x81te\xcc\x81",
                                          "\xe6\x97\xa5\xe6\x9c\xac.txt",
                                          "back\\slash",
                                          "many.dots.in.name",
                                          "~tilde",
                                          std::string(250, 'n') + ".long"};
  for (size_t I = 0; I < Names.size(); ++I)
    ASSERT_TRUE(WriteFileText(DiskOf(S, Names[I]), std::string(I + 1, 'x'))) << Names[I];
  auto M = ListOK(S, "");
  EXPECT_EQ(M.size(), Names.size());
  for (size_t I = 0; I < Names.size(); ++I) {
    const std::string& N = Names[I];
    ASSERT_EQ(M.count(N), 1u) << N;
    EXPECT_EQ(M[N].Count, 1) << N;
    EXPECT_EQ(M[N].Size, int64_t(I + 1)) << N;
    EXPECT_TRUE(S.Trav->FileExists(PathOf(S, N), false, 1)) << N;
    EXPECT_EQ(S.Trav->FileSize(PathOf(S, N), true, 1), int64_t(I + 1)) << N;
  }
  // A rename keeps both names' bytes.
  EXPECT_EQ(S.Trav->RenameFile(PathOf(S, "back\\slash"), u"new\\name"), rrOK);
  EXPECT_EQ(ReadFileText(DiskOf(S, "new\\name")), std::string(14, 'x'));
  EXPECT_EQ(S.Trav->RenameFile(PathOf(S, "e\xcc\x81te\xcc\x81"), UTF8Decode("\xc3\xa9t\xc3\xa9")),
            rrDestExists);
  bool Existed = false;
  EXPECT_TRUE(S.Trav->DeleteFile(PathOf(S, "CASE.TXT"), Existed));
  EXPECT_EQ(ReadFileText(DiskOf(S, "case.txt")), std::string(9, 'x'));
  EXPECT_EQ(ReadFileText(DiskOf(S, "Case.txt")), std::string(8, 'x'));
}

} // namespace TraverserContractCases

// The contract's cases for the fixture alias Suite (one per test file).
#define QV_TRAVERSER_CONTRACT(Suite)                                                               \
  TEST_P(Suite, Listing) {                                                                         \
    TraverserContractCases::Listing(Side());                                                       \
  }                                                                                                \
  TEST_P(Suite, ExistenceAndSizes) {                                                               \
    TraverserContractCases::ExistenceAndSizes(Side());                                             \
  }                                                                                                \
  TEST_P(Suite, MakePath) {                                                                        \
    TraverserContractCases::MakePath(Side());                                                      \
  }                                                                                                \
  TEST_P(Suite, Rename) {                                                                          \
    TraverserContractCases::Rename(Side());                                                        \
  }                                                                                                \
  TEST_P(Suite, Delete) {                                                                          \
    TraverserContractCases::Delete(Side());                                                        \
  }                                                                                                \
  TEST_P(Suite, TimeStamps) {                                                                      \
    TraverserContractCases::TimeStamps(Side());                                                    \
  }                                                                                                \
  TEST_P(Suite, MissingBaseFolder) {                                                               \
    TraverserContractCases::MissingBaseFolder(Side());                                             \
  }                                                                                                \
  TEST_P(Suite, UnreadableFolder) {                                                                \
    TraverserContractCases::UnreadableFolder(Side());                                              \
  }                                                                                                \
  TEST_P(Suite, AwkwardNames) {                                                                    \
    TraverserContractCases::AwkwardNames(Side());                                                  \
  }

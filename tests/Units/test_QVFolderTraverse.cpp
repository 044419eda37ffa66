#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "QVFileCopy.h"
#include "QVFolderTraverse.h"
#include "UnitsTestSupport.h"
#include "WinErrors.h"
#include "WinFile64.h"

namespace {

struct Seen {
  uint32_t Attr;
  int64_t Size;
  uint32_t Links;
  uint64_t Index;
  uint64_t Device;
  uint32_t Reparse;
  std::string Raw; // NameUTF8 when the name is not UTF-8
};

// Every entry of Folder (no dot entries) keyed by its UTF-8 name.
std::map<std::string, Seen> ListAll(tQVWindowsFolderTraverse& T, const std::string& Folder) {
  std::map<std::string, Seen> r;
  PDirType F = nullptr;
  int64_t res = T.FindFirst(W(Folder + "/*"), faAnyFile, F, {});
  EXPECT_EQ(res, 0);
  while (res == 0) {
    std::string n = F->NameUTF8.empty() ? UTF8Encode(F->Name) : F->NameUTF8;
    if (n != "." && n != "..")
      r[n] = Seen{F->Attr,         F->Size,       F->LinkCount, F->FileIndex(),
                  F->FileDevice(), F->ReparseTag, F->NameUTF8};
    res = T.FindNext(F);
  }
  EXPECT_EQ(res, 18);
  T.FindClose(F);
  EXPECT_EQ(F, nullptr);
  return r;
}

class Fixture : public ::testing::Test {
protected:
  TempDir Dir{"qvtrav"};
  std::string Long255 = std::string(251, 'L') + ".txt";
  std::string NonUTF8 = std::string("bad\xff\xfe") + "name";
  void SetUp() override {
    std::string d = Dir.path();
    WriteFileText(d + "/plain.txt", "12345");
    WriteFileText(d + "/with space.dat", "ab");
    WriteFileText(d + "/" + Long255, "x");
    WriteFileText(d + "/" + NonUTF8, "xyz");
    WriteFileText(d + "/.hidden", "");
    mkdir((d + "/sub").c_str(), 0755);
    WriteFileText(d + "/sub/inner", "1");
    ASSERT_EQ(symlink("plain.txt", (d + "/lnkfile").c_str()), 0);
    ASSERT_EQ(symlink("sub", (d + "/lnkdir").c_str()), 0);
    ASSERT_EQ(symlink("missing", (d + "/dangling").c_str()), 0);
    ASSERT_EQ(link((d + "/plain.txt").c_str(), (d + "/hard2").c_str()), 0);
  }
};

TEST_F(Fixture, ListsEveryKindOfEntry) {
  ASSERT_EQ(Long255.size(), 255u);
  tQVWindowsFolderTraverse T;
  T.DetectHardLinks = true;
  auto m = ListAll(T, Dir.path());
  EXPECT_EQ(m.size(), 10u);
  EXPECT_EQ(m["plain.txt"].Size, 5);
  EXPECT_EQ(m["with space.dat"].Size, 2);
  EXPECT_EQ(m[Long255].Size, 1);
  ASSERT_TRUE(m.count(NonUTF8));
  EXPECT_EQ(m[NonUTF8].Raw, NonUTF8); // bytes kept for a name that is not UTF-8
  EXPECT_EQ(m[NonUTF8].Size, 3);
  EXPECT_EQ(m["sub"].Attr & 0x10, 0x10u);
  EXPECT_EQ(m[".hidden"].Attr & FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN);
  // Links: reparse points; one to a folder also counts as a folder.
  EXPECT_EQ(m["lnkfile"].Attr & 0x410, 0x400u);
  EXPECT_EQ(m["lnkdir"].Attr & 0x410, 0x410u);
  EXPECT_EQ(m["dangling"].Attr & 0x410, 0x400u);
  EXPECT_NE(m["dangling"].Reparse, 0u);
  EXPECT_EQ(m["lnkfile"].Links, 1u);
  // Hard links: two names, count 2, one index.
  EXPECT_EQ(m["plain.txt"].Links, 2u);
  EXPECT_EQ(m["hard2"].Links, 2u);
  EXPECT_EQ(m["plain.txt"].Index, m["hard2"].Index);
  EXPECT_NE(m["plain.txt"].Index, 0u);
  EXPECT_EQ(m["with space.dat"].Links, 1u);
  // Identity is device and inode: inode numbers repeat across file systems.
  struct stat st {};
  ASSERT_EQ(stat((Dir.path() + "/plain.txt").c_str(), &st), 0);
  EXPECT_EQ(m["plain.txt"].Index, st.st_ino);
  EXPECT_EQ(m["plain.txt"].Device, uint64_t(st.st_dev));
  EXPECT_EQ(m["hard2"].Device, uint64_t(st.st_dev));
  // A folder's link count counts its subfolders: never a hard link.
  mkdir((Dir.path() + "/sub/deeper").c_str(), 0755);
  auto m3 = ListAll(T, Dir.path());
  EXPECT_EQ(m3["sub"].Links, 1u);
  EXPECT_EQ(m3["sub"].Index, 0u);
  EXPECT_EQ(m3["sub"].Device, 0u);

  tQVWindowsFolderTraverse NoLinks;
  auto m2 = ListAll(NoLinks, Dir.path());
  EXPECT_EQ(m2["plain.txt"].Links, 1u);
  EXPECT_EQ(m2["plain.txt"].Index, 0u);
}

TEST_F(Fixture, FindFirstNextSemantics) {
  tQVWindowsFolderTraverse T;
  PDirType F = nullptr;
  // The dot entries come like any other.
  int dots = 0;
  int64_t r = T.FindFirst(W(Dir.path() + "/*"), faAnyFile, F, {});
  for (; r == 0; r = T.FindNext(F))
    if (F->Name == u"." || F->Name == u"..") ++dots;
  EXPECT_EQ(dots, 2);
  T.FindClose(F);
  // A mask filters; a missing folder gives 3 and leaves nothing open.
  r = T.FindFirst(W(Dir.path() + "/*.dat"), faAnyFile, F, {});
  ASSERT_EQ(r, 0);
  EXPECT_EQ(F->Name, u"with space.dat");
  EXPECT_EQ(T.FindNext(F), 18);
  T.FindClose(F);
  r = T.FindFirst(W(Dir.path() + "/nope/*"), faAnyFile, F, {});
  EXPECT_EQ(r, 3);
  EXPECT_EQ(F, nullptr);
  EXPECT_EQ(T.OwnedByThreadID, 0u);
  EXPECT_EQ(T.InOutRes(), 3);
  // A name without wildcards is looked up by its exact bytes.
  WriteFileText(Dir.path() + "/Case.txt", "1");
  WriteFileText(Dir.path() + "/case.txt", "22");
  r = T.FindFirst(W(Dir.path() + "/case.txt"), faAnyFile, F, {});
  ASSERT_EQ(r, 0);
  EXPECT_EQ(F->Name, u"case.txt");
  EXPECT_EQ(F->Size, 2);
  EXPECT_EQ(T.FindNext(F), 18);
  T.FindClose(F);
  EXPECT_EQ(T.FindFirst(W(Dir.path() + "/CASE.txt"), faAnyFile, F, {}), 2);
  // Without faDirectory and faHidden, folders and hidden names are skipped.
  r = T.FindFirst(W(Dir.path() + "/*"), faArchive | faReadOnly, F, {});
  for (; r == 0; r = T.FindNext(F)) {
    EXPECT_EQ(F->Attr & 0x12, 0u) << UTF8Encode(F->Name);
  }
  T.FindClose(F);
}

TEST_F(Fixture, ListingOwnedByOneThread) {
  tQVWindowsFolderTraverse T;
  PDirType F = nullptr;
  ASSERT_EQ(T.FindFirst(W(Dir.path() + "/*"), faAnyFile, F, {}), 0);
  std::string err;
  RunThreads(1, [&] {
    PDirType G = F;
    try {
      T.FindNext(G);
    } catch (const Exception& e) {
      err = UTF8Encode(e.Message());
    }
  });
  EXPECT_EQ(err, "tQVWindowsFolderTraverse.FindNext threading error");
  T.FindClose(F);
  // After the close any thread may start.
  int64_t other = -1;
  RunThreads(1, [&] {
    PDirType G = nullptr;
    other = T.FindFirst(W(Dir.path() + "/*"), faAnyFile, G, {});
    if (other == 0) T.FindClose(G);
  });
  EXPECT_EQ(other, 0);
}

// Four threads share one traverser: each waits for the others' listings to
// end, so every listing is complete and none sees another's entries.
TEST_F(Fixture, SharedTraverserFromFourThreads) {
  tQVWindowsFolderTraverse T;
  std::atomic<int> bad{0}, inside{0};
  RunThreads(4, [&] {
    for (int round = 0; round < 20; ++round) {
      PDirType F = nullptr;
      int n = 0;
      int64_t r = T.FindFirst(W(Dir.path() + "/*"), faAnyFile, F, {});
      if (r != 0) {
        ++bad;
        continue;
      }
      if (inside.fetch_add(1) != 0) ++bad;
      for (; r == 0; r = T.FindNext(F))
        ++n;
      inside.fetch_sub(1);
      T.FindClose(F);
      if (n != 12) ++bad; // ten entries and the two dot entries
    }
  });
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(Fixture, OneTraverserPerThreadFourThreads) {
  std::atomic<int> ok{0};
  RunThreads(4, [&] {
    tQVWindowsFolderTraverse T;
    T.DetectHardLinks = true;
    auto m = ListAll(T, Dir.path());
    if (m.size() == 10 && m["hard2"].Links == 2) ++ok;
  });
  EXPECT_EQ(ok.load(), 4);
}

// ChDir sets this side's folder for relative paths; the process's current
// folder, which all threads share, stays as it was.
TEST_F(Fixture, ChDirSetsTheSidesFolderOnly) {
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  tQVWindowsFolderTraverse T;
  EXPECT_EQ(T.ChDir(W(Dir.path() + "/sub")), 0);
  EXPECT_NE(T.ChDir(W(Dir.path() + "/nope")), 0);
  EXPECT_NE(T.ChDir(W(Dir.path() + "/plain.txt")), 0);
  char after[4096];
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(before, after);
  // Relative paths now resolve in sub, for this traverser only.
  PDirType F = nullptr;
  std::vector<UnicodeString> names;
  int64_t r = T.FindFirst(u"*", faAnyFile, F, {});
  for (; r == 0; r = T.FindNext(F))
    if (F->Name != u"." && F->Name != u"..") names.push_back(F->Name);
  EXPECT_EQ(r, 18);
  T.FindClose(F);
  EXPECT_EQ(names, std::vector<UnicodeString>{u"inner"});
  EXPECT_TRUE(T.FileExists(u"inner", false, 1));
  EXPECT_EQ(T.FileSize(u"inner", true, 1), 1);
  EXPECT_TRUE(T.SetTimestampFromUTC(u"inner", FileTimeUnixEpoch, 0));
  EXPECT_EQ(T.RenameFile(u"inner", u"renamed"), rrOK);
  EXPECT_TRUE(std::filesystem::exists(Dir.path() + "/sub/renamed"));
  EXPECT_EQ(T.ChDir(u".."), 0);
  EXPECT_TRUE(T.DirectoryExists(u"sub", false));
  EXPECT_FALSE(T.FileExists(u"renamed", false, 1));
  tQVWindowsFolderTraverse Other;
  EXPECT_FALSE(Other.FileExists(u"plain.txt", false, 1));
  // Every level can be entered: the walk ends at the first level of the path.
  std::string first = Dir.path().substr(0, Dir.path().find('/', 1));
  EXPECT_EQ(T.FindTopmostValidPath(W(Dir.path() + "/sub/inner"), nullptr), W(first));
}

// What the contract leaves to each side: a folder's size, the read-only
// attribute, 100 ns times and downloads.
TEST_F(Fixture, LocalSizesTimesAndDownloads) {
  tQVWindowsFolderTraverse T;
  std::string d = Dir.path();
  EXPECT_FALSE(T.FileExists(W(d + "/nope"), true, 1));
  EXPECT_EQ(T.InOutRes(), 2);
  EXPECT_FALSE(T.DirectoryExists(W(d + "/nope"), false));
  EXPECT_FALSE(T.ErrorMsg().empty());
  EXPECT_EQ(T.FileSize(W(d + "/sub"), true, 1), -2);

  const TFileTime stamp = FileTimeUnixEpoch + 1'600'000'000LL * 10'000'000 + 1234500;
  chmod((d + "/plain.txt").c_str(), 0444);
  EXPECT_TRUE(T.SetTimestampFromUTC(W(d + "/plain.txt"), stamp, stamp));
  PDirType F = nullptr;
  ASSERT_EQ(T.FindFirst(W(d + "/plain.txt"), faAnyFile, F, {}), 0);
  EXPECT_EQ(F->Time, stamp);
  EXPECT_EQ(F->Attr & FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY);
  T.FindClose(F);

  T.DownloadFile(W(d + "/hard2"), W(d + "/copy"));
  EXPECT_EQ(ReadFileText(d + "/copy"), "12345");
  EXPECT_THROW(T.DownloadFile(W(d + "/nope"), W(d + "/copy2")), Exception);
}

// FIFOs, sockets and devices are no entries of a listing (never opened, so a
// listing cannot block on them, and never copied as empty files): each is
// named with its kind in the run log and counted. A copy refuses them
// without waiting.
TEST(QVFolderTraverseLocal, SpecialFilesAreReportedAndNeverOpened) {
  TempDir D("qvspecial");
  const std::string fifo = D.path() + "/fifo", sock = D.path() + "/sock";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const bool device = mknod((D.path() + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  WriteFileText(D.path() + "/plain", "abc");
  ASSERT_EQ(symlink("fifo", (D.path() + "/tofifo").c_str()), 0);

  const int64_t Before = SpecialFilesNotCopied.load();
  std::map<std::string, Seen> m;
  std::string Log;
  {
    ThreadLogCapture log(D.path() + "/run.log");
    tQVWindowsFolderTraverse T;
    m = ListAll(T, D.path());
    Log = log.Text();
  }
  std::set<std::string> names;
  for (auto& [n, _] : m)
    names.insert(n);
  EXPECT_EQ(names, (std::set<std::string>{"plain", "tofifo", "run.log"}));
  for (const char* l : {"fifo (FIFO)", "sock (socket)"})
    EXPECT_NE(Log.find("Special file not copied: " + D.path() + "/" + l), std::string::npos)
        << l << "\n"
        << Log;
  if (device) {
    EXPECT_NE(Log.find("null (character device)"), std::string::npos) << Log;
  }
  EXPECT_EQ(SpecialFilesNotCopied.load() - Before, device ? 3 : 2);
  EXPECT_EQ(m["plain"].Attr & FILE_ATTRIBUTE_DEVICE, 0u);
  // Looked up by name, a FIFO is no file either.
  tQVWindowsFolderTraverse One;
  PDirType F = nullptr;
  EXPECT_EQ(One.FindFirst(W(fifo), faAnyFile, F, {}), int64_t(ERROR_FILE_NOT_FOUND));

  // Copies from and to a FIFO (also through a link) in a child process, so
  // that a blocking open fails the test instead of hanging it.
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int bad = 0;
    if (CopyFileData(W(fifo), W(D.path() + "/out"), false, false, true) != ERROR_INVALID_FUNCTION)
      bad |= 1;
    if (CopyFileData(W(D.path() + "/tofifo"), W(D.path() + "/out")) != ERROR_INVALID_FUNCTION)
      bad |= 2;
    if (CopyFileData(W(D.path() + "/plain"), W(fifo)) != ERROR_INVALID_FUNCTION) bad |= 4;
    if (CompareFileData(W(D.path() + "/plain"), W(fifo), true, false, false) !=
        ERROR_INVALID_FUNCTION)
      bad |= 8;
    if (CopyFileData(W(D.path() + "/plain"), W(fifo), true) != ERROR_INVALID_FUNCTION) bad |= 16;
    // The file layer's own opens do not wait for the FIFO's other end.
    auto f = NewWinFile64();
    f->Name = W(fifo);
    if (f->OpenForReading(false)) f->Close();
    if (f->OpenForWriting()) f->Close();
    _exit(bad);
  }
  int status = 0;
  const bool ended =
      WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(20));
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "a copy waited on the FIFO";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(D.path() + "/out"));
  struct stat st {};
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
  close(s);
}

// A copy's interim files are skipped by listings; a killed copy's leftover
// goes, a running copy's (locked) stays; look-alike user names stay listed.
// A file as a copy of this program leaves it: an interim name and the marker.
void WriteMarkedInterim(const std::string& Path, const std::string& Bytes) {
  ASSERT_TRUE(WriteFileText(Path, Bytes));
  const int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(Fd, 0);
  ASSERT_TRUE(MarkInterimFile(Fd, std::filesystem::path(Path).filename().string()));
  close(Fd);
}

// Only this program's own interim files are skipped (a killed copy's
// leftover removed, a running copy's left alone); a user's files whose names
// merely look like interim ones are listed and kept.
TEST(QVFolderTraverseLocal, InterimCopyFilesAreSkipped) {
  TempDir D("qvinterim");
  const std::string d = D.path();
  WriteFileText(d + "/data.txt", "d");
  WriteMarkedInterim(d + "/.data.txt.qvcopy", "stale");
  WriteMarkedInterim(d + "/.data.txt.qvcopy-ab12cd34", "stale too");
  WriteMarkedInterim(d + "/.busy.qvcopy", "running");
  WriteFileText(d + "/data.qvcopy", "user file");
  WriteFileText(d + "/.x.qvcopy-ABCDEFGH", "user file");
  WriteFileText(d + "/.report.txt.qvcopy", "user file named like an interim one");
  WriteFileText(d + "/.report.txt.qvcopy-abcd1234", "another");
  int held = open((d + "/.busy.qvcopy").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  tQVWindowsFolderTraverse T;
  auto m = ListAll(T, d);
  std::set<std::string> names;
  for (auto& [n, _] : m)
    names.insert(n);
  EXPECT_EQ(names, (std::set<std::string>{"data.txt", "data.qvcopy", ".x.qvcopy-ABCDEFGH",
                                          ".report.txt.qvcopy", ".report.txt.qvcopy-abcd1234"}));
  EXPECT_FALSE(std::filesystem::exists(d + "/.data.txt.qvcopy"));
  EXPECT_FALSE(std::filesystem::exists(d + "/.data.txt.qvcopy-ab12cd34"));
  EXPECT_TRUE(std::filesystem::exists(d + "/.busy.qvcopy"));
  EXPECT_EQ(ReadFileText(d + "/.report.txt.qvcopy"), "user file named like an interim one");
  EXPECT_EQ(ReadFileText(d + "/.report.txt.qvcopy-abcd1234"), "another");
  // Nor does a copy that wants the plain interim name take a user's file.
  const int Dir = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(Dir, 0);
  EXPECT_FALSE(RemoveStaleInterimFile(Dir, ".report.txt.qvcopy"));
  EXPECT_TRUE(std::filesystem::exists(d + "/.report.txt.qvcopy"));
  close(Dir);
  close(held);
}

TEST_F(Fixture, FindFileByMask) {
  tQVWindowsFolderTraverse T;
  int64_t size = -7;
  UnicodeString p = T.FindFileByMask(W(Dir.path() + "/*.dat"), size, false, nullptr);
  EXPECT_EQ(p, W(Dir.path() + "/with space.dat"));
  EXPECT_EQ(size, 2);
  size = -7;
  EXPECT_EQ(T.FindFileByMask(W(Dir.path() + "/*.none"), size, false, nullptr), u"");
  EXPECT_EQ(size, -7);
  // Names listed but none matches after decryption.
  auto never = [](const UnicodeString& S) { return S + u"~"; };
  EXPECT_THROW(T.FindFileByMask(W(Dir.path() + "/zzz"), size, true, never), Exception);
  EXPECT_EQ(T.OwnedByThreadID, 0u);
}

// Encrypted names: only the stem of a split part is decrypted; its tail takes
// part in the match unchanged.
TEST(QVFolderTraverseBase, FindFileByMaskDecryptsSplitPartStem) {
  TempDir D("qvmask");
  WriteFileText(D.path() + "/ENC.s10.part0001", "0123456789");
  WriteFileText(D.path() + "/ENC2", "x");
  tQVWindowsFolderTraverse T;
  auto decrypt = [](const UnicodeString& S) {
    if (S == u"ENC") return UnicodeString(u"plain");
    if (S == u"ENC2") return UnicodeString(u"other");
    return S;
  };
  int64_t size = 0;
  UnicodeString p = T.FindFileByMask(W(D.path() + "/plain.s10.part*"), size, true, decrypt);
  EXPECT_EQ(p, W(D.path() + "/ENC.s10.part0001"));
  EXPECT_EQ(size, 10);
  p = T.FindFileByMask(W(D.path() + "/other"), size, true, decrypt);
  EXPECT_EQ(p, W(D.path() + "/ENC2"));
  EXPECT_EQ(size, 1);
}

TEST(QVFolderTraverseBase, FreshStateAndThreadData) {
  tQVFolderTraverse B;
  EXPECT_EQ(B.InOutRes(), 0);
  EXPECT_EQ(B.ErrorMsg(), u"");
  EXPECT_FALSE(B.CacheUsed());
  EXPECT_TRUE(B.CacheReadAllowed);
  EXPECT_TRUE(B.CloudCacheReadAllowed);
  EXPECT_EQ(B.GetDelim(), u'\\');
  EXPECT_EQ(tQVFolderTraverse::ErrorMsgOf(nullptr), u"Unknown Error (Traverser nil)");
  EXPECT_THROW(B.ChDir(u"/"), Exception);
  tQVWindowsFolderTraverse L;
  EXPECT_EQ(L.GetDelim(), u'/');
  EXPECT_FALSE(L.IncompatibleWithCaseSensitivityMode(u"/"));
  EXPECT_EQ(L.CanRename(), 15u);
}

// The named rename abilities are the traversers' bit set, bit by bit: 1 and
// 2 files within a folder and into another, 4 and 8 the same for folders.
TEST(RenameAbilities, AreTheBitsOfCanRename) {
  EXPECT_EQ(TRenameAbilities::All().Bits(), 15u);
  EXPECT_EQ(TRenameAbilities::FilesOnly().Bits(), 3u);
  EXPECT_EQ(TRenameAbilities().Bits(), 0u);
  const TRenameAbilities One[] = {{true, false, false, false},
                                  {false, true, false, false},
                                  {false, false, true, false},
                                  {false, false, false, true}};
  for (uint32_t i = 0; i < 4; ++i)
    EXPECT_EQ(TRenameAbilities::FromBits(1u << i), One[i]) << i;
  for (uint32_t Bits = 0; Bits < 16; ++Bits) {
    const TRenameAbilities R = TRenameAbilities::FromBits(Bits);
    EXPECT_EQ(R.Bits(), Bits);
    EXPECT_EQ(R.Files(), (Bits & 3) != 0) << Bits;
    EXPECT_EQ(R.Folders(), (Bits & 12) != 0) << Bits;
  }
  tQVWindowsFolderTraverse L;
  EXPECT_EQ(L.Capabilities().Rename, TRenameAbilities::All());
}

// A subclass that shares one object between threads keeps results per thread.
class SharedTrav : public tQVWindowsFolderTraverse {
public:
  SharedTrav() { FNeedThreadData = true; }
};

TEST(QVFolderTraverseBase, PerThreadResults) {
  SharedTrav T;
  T.SetInOutRes(5);
  int64_t seen = -1;
  RunThreads(1, [&] {
    seen = T.InOutRes();
    T.SetInOutRes(9);
  });
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(T.InOutRes(), 5);
}

TEST(QVFolderTraverseLocal, DriveListNamesMountPoints) {
  tQVWindowsFolderTraverse T;
  PDirType F = nullptr;
  int64_t r = T.FindFirst(u"Computer/*", faAnyFile, F, {});
  int n = 0;
  bool root = false;
  for (; r == 0; r = T.FindNext(F)) {
    ++n;
    EXPECT_EQ(F->Attr, 16u);
    if (F->Name.rfind(u"/ [", 0) == 0) root = true;
  }
  if (n > 0) T.FindClose(F);
  EXPECT_EQ(r, n > 0 ? 18 : 3);
  if (n > 0) {
    EXPECT_TRUE(root);
  }
}

// The walk ends at the path's first level, and the offset then holds every
// level it removed, in "\\" form, in front of what it held.
TEST(QVFolderTraverseBase, TopmostValidPathAdjustsOffset) {
  TempDir D("qvtop");
  mkdir((D.path() + "/a").c_str(), 0755);
  mkdir((D.path() + "/a/b").c_str(), 0755);
  tQVWindowsFolderTraverse T;
  const std::string full = D.path() + "/a/b";
  const size_t cut = full.find('/', 1);
  std::string removed = full.substr(cut) + "\\x";
  for (char& c : removed)
    if (c == '/') c = '\\';
  UnicodeString off = u"\\x";
  EXPECT_EQ(T.FindTopmostValidPath(W(full), &off), W(full.substr(0, cut)));
  EXPECT_EQ(off, W(removed));
  // "..\\" offsets lose one step per level instead.
  const std::string up = D.path() + "/a";
  const size_t levels = std::count(up.begin() + long(up.find('/', 1)), up.end(), '/');
  std::u16string steps;
  for (int i = 0; i < 8; ++i)
    steps += u"..\\";
  off = steps + u"y";
  T.FindTopmostValidPath(W(up), &off);
  EXPECT_EQ(off, steps.substr(3 * levels) + u"y");
  // A parent that cannot be entered stops the walk at once.
  UnicodeString keep = u"\\k";
  EXPECT_EQ(T.FindTopmostValidPath(W(D.path() + "/nope/deeper"), &keep),
            W(D.path() + "/nope/deeper"));
  EXPECT_EQ(keep, u"\\k");
}

} // namespace

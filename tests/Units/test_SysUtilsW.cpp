/*
 * Runs file functions with Windows semantics against real entries on Linux and checks their
 * results as well as the Windows error numbers they leave. The path and error text tests use fixed
 * strings and absent paths, while the others build their entries below a temporary folder. There P
 * gives the native path for system calls and W the same path for the functions under test. The
 * last error is kept per thread and is read right after the call that sets it, because a later
 * call can replace it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "QVGlobal.h"
#include "SysUtilsW.h"
#include "UnitsTestSupport.h"
#include "TextFiles.h"
#include "WinErrors.h"

namespace fs = std::filesystem;

namespace {

// Adds short helpers to TempDirTest that take names relative to the test's folder.
class SysUtilsW : public TempDirTest {
protected:
  SysUtilsW() : TempDirTest("qv_sysutilsw") {}
  void MakeFile(const std::string& Rel, const std::string& Content = "x") const {
    WriteFileText(P(Rel), Content);
  }
  std::string Read(const std::string& Rel) const { return ReadFileText(P(Rel)); }
  // Creates missing parents as well and accepts a folder that exists.
  void MakeDir(const std::string& Rel) const { fs::create_directories(P(Rel)); }
};

TEST(SysUtilsWPaths, LongPathNameIsTheIdentity) {
  // Drive, share and mixed forms come back as they are; no prefix for long paths is added.
  for (const char16_t* p : {u"/home/x", u"dir/sub", u"C:", u"C:\\x", u"\\\\srv\\sh\\a/b"})
    EXPECT_EQ(LongPathName(p), p);
}

TEST(SysUtilsWPaths, UNCShareName) {
  // The part after the server is the share: "\\srv\share\dir" gives "share". With no second part
  // the server name is returned, and a path that does not begin with "\\" gives an empty text.
  struct Case {
    const char16_t* In;
    const char16_t* Out;
  } cases[] = {
      {u"\\\\srv\\share\\dir", u"share"},
      {u"\\\\srv", u"srv"},
      {u"\\\\srv\\share", u"share"},
      {u"C:\\dir", u""},
      {u"\\\\", u""},
      {u"/home/x", u""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UNCShareName(c.In), c.Out) << U8(c.In);
}

TEST(SysUtilsWPaths, FileNameParts) {
  UnicodeString folder, name, ext;
  // The last argument decides whether the folder keeps its closing separator: "/a/b/" with true,
  // "/a/b" with false. The last dot splits the name, so "file.tar.gz" becomes "file.tar" and
  // ".gz".
  SplitFileNameParts(u"/a/b/file.tar.gz", folder, name, ext, true);
  EXPECT_EQ(folder, u"/a/b/");
  EXPECT_EQ(name, u"file.tar");
  EXPECT_EQ(ext, u".gz");
  SplitFileNameParts(u"/a/b/file", folder, name, ext, false);
  EXPECT_EQ(folder, u"/a/b");
  EXPECT_EQ(name, u"file");
  EXPECT_EQ(ext, u"");
  SplitFileNameParts(u"C:\\d\\x.txt", folder, name, ext, false);
  EXPECT_EQ(folder, u"C:\\d");
  // The root keeps its "/" even with false; without it the folder would be empty and read as
  // relative.
  SplitFileNameParts(u"/x.txt", folder, name, ext, false);
  EXPECT_EQ(folder, u"/");
  EXPECT_EQ(ReplaceFileExt(u"/a.b/c.txt", u".bak"), u"/a.b/c.bak");
  // The dot belongs to the folder "a.b", not to the name, so the extension is appended and nothing
  // is replaced.
  EXPECT_EQ(ReplaceFileExt(u"/a.b/c", u".bak"), u"/a.b/c.bak");
  EXPECT_EQ(ReplaceFileExt(u"C:\\a.b\\c", u".bak"), u"C:\\a.b\\c.bak");
}

TEST(SysUtilsWPaths, BackslashIsPartOfAPosixName) {
  UnicodeString folder, name, ext;
  // In a path that begins with "/", a "\" does not separate. The name is "a.b\c" and everything
  // from its dot on is the extension, which is why the replacement below gives "/d/a.bak". In
  // "C:\a.b\c" above, "\" does separate.
  SplitFileNameParts(u"/d/a.b\\c", folder, name, ext, true);
  EXPECT_EQ(folder, u"/d/");
  EXPECT_EQ(name, u"a");
  EXPECT_EQ(ext, u".b\\c");
  EXPECT_EQ(ReplaceFileExt(u"/d/a.b\\c", u".bak"), u"/d/a.bak");
  EXPECT_EQ(ReplaceFileExt(u"/d/a\\b", u".bak"), u"/d/a\\b.bak");
}

TEST(SysUtilsWPaths, ErrorNumbersFromErrno) {
  // Several errno values can share one number: EACCES and EPERM both give 5. The number alone
  // therefore cannot name the cause, which the next test deals with.
  struct Case {
    int Errno;
    uint32_t Code;
  } cases[] = {
      {0, 0},        {ENOENT, 2},     {ENOTDIR, 3},        {EACCES, 5},
      {EPERM, 5},    {EBUSY, 32},     {EEXIST, 183},       {ENOTEMPTY, 145},
      {ENOSPC, 112}, {EILSEQ, 123},   {ENAMETOOLONG, 206}, {EXDEV, 17},
      {EROFS, 19},   {ENOMEDIUM, 21}, {EINVAL, 87},        {ENOTSUP, 50},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WinErrorFromErrno(c.Errno), c.Code) << c.Errno;
    EXPECT_FALSE(WinErrorText(c.Code).empty()) << c.Code;
  }
  // A number without a text gives an empty string and no substitute.
  EXPECT_TRUE(WinErrorText(999999).empty());
}

TEST(SysUtilsWPaths, ErrorTextsAreTheSystemsOwn) {
  // The thread's own errno names the text; the number stays the same.
  EXPECT_EQ(SetLastErrorFromErrno(EPERM), 5u);
  EXPECT_EQ(WinErrorText(5), u"Operation not permitted (EPERM)");
  // The remembered EPERM belongs to number 5, so it does not colour the text of another number.
  EXPECT_EQ(WinErrorText(2), u"No such file or directory (ENOENT)");
  // Setting the number directly forgets the EPERM stored above, and 5 falls back to the text of
  // EACCES.
  SetLastError(5);
  EXPECT_EQ(WinErrorText(5), u"Permission denied (EACCES)");
  // A missing folder on the way: number 3, Linux's own text.
  EXPECT_FALSE(DirectoryExistsLong(u"/nonexistent-qv/a/b"));
  // Linux reports ENOENT both for a missing file and for a missing folder on the way; the number
  // tells them apart, 2 against 3, while the text stays the same.
  EXPECT_FALSE(MoveFileLong(u"/nonexistent-qv/a/b", u"/nonexistent-qv/c"));
  EXPECT_EQ(GetLastError(), 3u);
  EXPECT_EQ(WinErrorText(GetLastError()), u"No such file or directory (ENOENT)");
  // Numbers of the program's own keep their texts.
  EXPECT_EQ(WinErrorText(ERROR_CANCELLED), u"The operation was cancelled.");
  EXPECT_EQ(ErrnoText(4095), u"Unknown error 4095 (errno 4095)");
}

TEST_F(SysUtilsW, ExistenceAndKinds) {
  MakeFile("f.txt");
  MakeDir("d");
  // Starts as true, so the query for f.txt has to write it to pass.
  bool folder = true;
  EXPECT_TRUE(FileExistsLong(W("f.txt")));
  EXPECT_TRUE(FileExistsLong(W("d"))) << "folders count";
  EXPECT_FALSE(FileExistsLong(W("missing")));
  EXPECT_TRUE(DirectoryExistsLong(W("d")));
  EXPECT_FALSE(DirectoryExistsLong(W("f.txt")));
  EXPECT_FALSE(DirectoryExistsLong(W("missing")));
  // Left by the check of "missing" just before; another call in between could change it.
  EXPECT_EQ(SysUtilsWLastError, ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(EntryExistsLong(W("d"), folder));
  EXPECT_TRUE(folder);
  EXPECT_TRUE(EntryExistsLong(W("f.txt"), folder));
  EXPECT_FALSE(folder);
  EXPECT_FALSE(EntryExistsLong(W("missing"), folder));
  EXPECT_TRUE(IsPlainFileLong(W("f.txt")));
  EXPECT_FALSE(IsPlainFileLong(W("d")));
  // For a missing entry the passed default is the answer.
  EXPECT_TRUE(IsPlainFileLongDefault(W("missing"), true));
  EXPECT_EQ(NameOnDiskLong(W("f.txt")), u"f.txt");
  // Climbs from z over y and x, none of which exist, up to d; the closing "/" does no harm.
  EXPECT_TRUE(FolderOrAncestorExists(W("d/x/y/z/")));
  EXPECT_FALSE(FolderOrAncestorExists(u""));
  // No part of this relative path exists, and the current folder is not counted as its ancestor.
  EXPECT_FALSE(FolderOrAncestorExists(u"relative-missing/x"));
}

TEST_F(SysUtilsW, OldTimeStamps) {
  MakeFile("old");
  // Access time first, then modification time; both are set to 100 seconds after the Unix epoch.
  struct timespec t[2] = {{100, 0}, {100, 0}}; // 1970
  ASSERT_EQ(utimensat(AT_FDCWD, P("old").c_str(), t, 0), 0);
  EXPECT_TRUE(FileExistsLong(W("old")));
  EXPECT_EQ(FileAgeLong(W("old")), -1) << "no DOS date-time before 1980";
  // File times count in units of 100 ns, so one second is 10000000 units and 100 seconds add
  // 1000000000 to the epoch value.
  EXPECT_EQ(LastWriteFileTimeLong(W("old")), FileTimeUnixEpoch + 100 * 10000000LL);
  // 2020-01-01 00:00:00 UTC with 0.5 s.
  struct timespec t2[2] = {{1577836800, 500000000}, {1577836800, 500000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, P("old").c_str(), t2, 0), 0);
  // Day 43831 counts from 1899-12-30, and half a second is 0.5 / 86400 of a day. The tolerance of
  // 1e-9 days is about 0.09 ms, so a lost fraction of a second would be noticed.
  EXPECT_NEAR(FileDateTimeLong(W("old")), 43831.0 + 0.5 / 86400, 1e-9);
  EXPECT_GT(FileAgeLong(W("old")), 0);
  // A missing entry gives 0 here, unlike the -1 that FileAgeLong returns for a time it cannot
  // express.
  EXPECT_EQ(LastWriteFileTimeLong(W("missing")), 0);
  EXPECT_EQ(FileDateTimeLong(W("missing")), 0.0);
}

// The Windows numbers the operations keep, case by case.
TEST_F(SysUtilsW, ErrorNumbersOfFailingOperations) {
  // Different contents, so that a refused move can be shown to have left both files alone.
  MakeFile("a", "A");
  MakeFile("b", "B");
  MakeDir("full");
  MakeFile("full/x");
  MakeDir("empty");

  EXPECT_FALSE(DeleteFileLong(W("missing")));
  EXPECT_EQ(SysUtilsWLastError, ERROR_FILE_NOT_FOUND);
  // The folder on the way is missing, not just the file, hence 3 instead of 2.
  EXPECT_FALSE(DeleteFileLong(W("nofolder/missing")));
  EXPECT_EQ(SysUtilsWLastError, ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(DeleteFileLong(W("empty")));
  EXPECT_EQ(SysUtilsWLastError, ERROR_ACCESS_DENIED) << "a folder is no file";

  // A plain rename on Linux would replace b without a word; the function has to refuse as Windows
  // does.
  EXPECT_FALSE(MoveFileLong(W("a"), W("b")));
  EXPECT_EQ(SysUtilsWLastError, ERROR_ALREADY_EXISTS);
  EXPECT_EQ(Read("a"), "A");
  EXPECT_EQ(Read("b"), "B");
  EXPECT_FALSE(MoveFileLong(W("a"), W("full")));
  EXPECT_EQ(SysUtilsWLastError, ERROR_ALREADY_EXISTS) << "onto a folder";
  EXPECT_FALSE(MoveFileLong(W("missing"), W("c")));
  EXPECT_EQ(SysUtilsWLastError, ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(MoveFileLong(W("a"), W("nofolder/c")));
  EXPECT_EQ(SysUtilsWLastError, ERROR_PATH_NOT_FOUND);

  // The second argument limits the tries, and RemoveDirTries tells how many the last call used.
  EXPECT_FALSE(RemoveDirLong(W("full"), 2));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  EXPECT_EQ(SysUtilsWLastError, ERROR_DIR_NOT_EMPTY);
  EXPECT_EQ(RemoveDirTries, 2) << "gives up after the second try";
  // a is a file, so the number says "not a folder" and not "missing".
  EXPECT_FALSE(RemoveDirLong(W("a"), 1));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  EXPECT_FALSE(RemoveDirLong(W("missing"), 1));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // With no tries allowed nothing is attempted, so "empty" is still there for the
  // CreateDirectoryNoRedir check below.
  EXPECT_FALSE(RemoveDirLong(W("empty"), 0));
  EXPECT_EQ(RemoveDirTries, 0);

  // Returns the error number itself, with 0 for success, so here false-like means good.
  EXPECT_EQ(SetFileAttributesLong(W("missing"), FILE_ATTRIBUTE_READONLY), ERROR_FILE_NOT_FOUND);
  // All 32 bits set is the failure value; it must be ruled out before single attribute bits are
  // tested, as each of them would seem to be set.
  EXPECT_EQ(GetFileAttributesLong(W("missing")), 4294967295ull);
  EXPECT_FALSE(CreateDirectoryNoRedir(W("empty")));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // An existing file gives ERROR_FILE_EXISTS here, whereas an existing folder above gave
  // ERROR_ALREADY_EXISTS. -1 is the invalid handle.
  EXPECT_EQ(CreateFileNoRedir(W("a"), GENERIC_WRITE, 0, CREATE_NEW, 0), -1);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(CreateFileNoRedir(W("missing"), GENERIC_READ, 0, OPEN_EXISTING, 0), -1);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(SysUtilsW, SuccessfulOperations) {
  MakeFile("a", "A");
  MakeDir("empty");
  // The steps build on each other: a becomes c and is deleted as c, "empty" becomes e2 and is
  // removed as e2.
  EXPECT_TRUE(MoveFileLong(W("a"), W("c")));
  EXPECT_EQ(Read("c"), "A");
  EXPECT_TRUE(MoveFileLong(W("empty"), W("e2"))) << "folders move too";
  EXPECT_TRUE(RemoveDirLong(W("e2"), 1));
  EXPECT_EQ(RemoveDirTries, 1);
  EXPECT_TRUE(DeleteFileLong(W("c")));
  EXPECT_FALSE(FileExistsLong(W("c")));
  EXPECT_TRUE(CreateDirectoryNoRedir(W("new")));
  EXPECT_TRUE(DirectoryExistsLong(W("new")));
  MakeFile("src", "data");
  // With true the copy fails if the target exists, which the second call shows; with false it
  // replaces the target.
  EXPECT_TRUE(CopyFileNoRedir(W("src"), W("dst"), true));
  EXPECT_EQ(Read("dst"), "data");
  EXPECT_FALSE(CopyFileNoRedir(W("src"), W("dst"), true));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  MakeFile("src", "more data");
  EXPECT_TRUE(CopyFileNoRedir(W("src"), W("dst"), false));
  EXPECT_EQ(Read("dst"), "more data");
  // The flag allows replacing dst, which MoveFileLong would refuse.
  EXPECT_TRUE(MoveFileExNoRedir(W("src"), W("dst"), MOVEFILE_REPLACE_EXISTING));
  EXPECT_FALSE(FileExistsLong(W("src")));
  // No temporary copies are left behind.
  EXPECT_TRUE(FolderIsEmpty(W("new")));
  int entries = 0;
  // Counts names that begin with a dot; the test creates none itself, so each one would be a
  // leftover.
  for (auto& e : fs::directory_iterator(Root))
    entries += e.path().filename().string()[0] == '.';
  EXPECT_EQ(entries, 0);
}

TEST_F(SysUtilsW, ReadOnlyEntries) {
  MakeFile("ro");
  MakeDir("rodir");
  EXPECT_EQ(SetFileAttributesLong(W("ro"), FILE_ATTRIBUTE_READONLY), 0u);
  EXPECT_TRUE(GetFileAttributesLong(W("ro")) & FILE_ATTRIBUTE_READONLY);
  // Deleting does not clear read-only; the caller does.
  EXPECT_FALSE(DeleteFileLong(W("ro")));
  EXPECT_EQ(SysUtilsWLastError, ERROR_ACCESS_DENIED);
  EXPECT_TRUE(FileExistsLong(W("ro")));
  // This call, in contrast, removes the read-only file without help from the caller.
  EXPECT_TRUE(DeleteFileOrFolderLong(W("ro")));
  EXPECT_FALSE(FileExistsLong(W("ro")));
  // A read-only empty folder: cleared and removed on the second try.
  ASSERT_EQ(chmod(P("rodir").c_str(), 0555), 0);
  EXPECT_TRUE(GetFileAttributesLong(W("rodir")) & FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(RemoveDirLong(W("rodir"), 5));
  // The first try fails and clears read-only, the second removes the folder; with a limit of 1 it
  // would not get that far.
  EXPECT_EQ(RemoveDirTries, 2);
  EXPECT_FALSE(DirectoryExistsLong(W("rodir")));
}

TEST_F(SysUtilsW, FileInReadOnlyFolder) {
  // The test depends on the kernel refusing access, which it does not do for root.
  if (geteuid() == 0) GTEST_SKIP() << "running as root: folder permissions do not stop root";
  MakeDir("locked");
  MakeFile("locked/f");
  // Done after the file is made, since nothing can be created in the folder afterwards. Deleting
  // or moving an entry needs write permission on its folder, not on the file.
  ASSERT_EQ(chmod(P("locked").c_str(), 0555), 0);
  EXPECT_FALSE(DeleteFileLong(W("locked/f")));
  EXPECT_EQ(SysUtilsWLastError, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(MoveFileLong(W("locked/f"), W("g")));
  EXPECT_EQ(SysUtilsWLastError, ERROR_ACCESS_DENIED);
  EXPECT_TRUE(FileExistsLong(W("locked/f")));
}

TEST_F(SysUtilsW, AttributesOnLinux) {
  MakeFile(".hidden");
  MakeFile("plain");
  MakeDir("d");
  EXPECT_TRUE(GetFileAttributesLong(W(".hidden")) & FILE_ATTRIBUTE_HIDDEN);
  // NORMAL stands for "no other attribute" and is not combined with others, so whole values are
  // compared here.
  EXPECT_EQ(GetFileAttributesLong(W("plain")), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(GetFileAttributesLong(W("d")), FILE_ATTRIBUTE_DIRECTORY);
  ASSERT_EQ(symlink(P("d").c_str(), P("link").c_str()), 0);
  // The link counts as a folder because its target is one, with the reparse bit marking it as a
  // link.
  EXPECT_EQ(GetFileAttributesLong(W("link")),
            FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_TRUE(DirectoryExistsLong(W("link")));
  // Bits outside the mask are dropped; kept bits live in the extended attribute.
  EXPECT_EQ(SetFileAttributesLong(W("plain"), FILE_ATTRIBUTE_ARCHIVE | 0x40000), 0u);
  char buf[32];
  // Asks the file system directly: without extended attributes the kept bit cannot be read back,
  // although the call above reported success.
  if (getxattr(P("plain").c_str(), QVAttributesXattrName, buf, sizeof(buf)) < 0) {
    GTEST_SKIP() << "no user extended attributes on this file system";
  }
  EXPECT_EQ(GetFileAttributesLong(W("plain")), FILE_ATTRIBUTE_ARCHIVE);
  // Setting NORMAL takes the stored ARCHIVE bit away again.
  EXPECT_EQ(SetFileAttributesLong(W("plain"), FILE_ATTRIBUTE_NORMAL), 0u);
  EXPECT_EQ(GetFileAttributesLong(W("plain")), FILE_ATTRIBUTE_NORMAL);
}

// Asked through an open descriptor (of data, or O_PATH), an entry has the
// attributes its path has.
TEST_F(SysUtilsW, AttributesThroughADescriptorAreThoseOfThePath) {
  MakeFile("plain");
  MakeFile(".hidden");
  MakeFile("ro");
  ASSERT_EQ(chmod(P("ro").c_str(), 0444), 0);
  MakeFile("archived");
  MakeDir("d");
  ASSERT_EQ(symlink(P("d").c_str(), P("link").c_str()), 0);
  // True only if ARCHIVE was both accepted and read back, so the last check runs just where the
  // file system can keep it.
  const bool Xattrs = SetFileAttributesLong(W("archived"), FILE_ATTRIBUTE_ARCHIVE) == 0 &&
                      GetFileAttributesLong(W("archived")) == FILE_ATTRIBUTE_ARCHIVE;
  for (const char* Name : {"plain", ".hidden", "ro", "archived", "d", "link"}) {
    for (const int Flags : {O_RDONLY, O_PATH | O_NOFOLLOW}) {
      // Opening the link for data would follow it to d, and the descriptor would then describe the
      // target while the path describes the link.
      if (std::string(Name) == "link" && Flags == O_RDONLY) continue;
      SCOPED_TRACE(std::string(Name) + (Flags == O_RDONLY ? " data" : " path"));
      const int Fd = open(P(Name).c_str(), Flags | O_CLOEXEC);
      ASSERT_GE(Fd, 0);
      struct statx Sx {};
      // The empty name with AT_EMPTY_PATH makes statx describe the descriptor itself instead of
      // looking up a path.
      ASSERT_EQ(statx(Fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &Sx), 0);
      // The path goes in as well: a leading dot makes an entry hidden, and the descriptor does not
      // carry the name.
      EXPECT_EQ(OpenFileAttributesOf(Fd, Sx, W(Name)), GetFileAttributesLong(W(Name)));
      close(Fd);
    }
  }
  // The loop shows that both ways agree; this checks the value itself.
  if (Xattrs) {
    const int Fd = open(P("archived").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(Fd, 0);
    struct statx Sx {};
    ASSERT_EQ(statx(Fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &Sx), 0);
    EXPECT_EQ(OpenFileAttributesOf(Fd, Sx, W("archived")), FILE_ATTRIBUTE_ARCHIVE);
    close(Fd);
  }
}

TEST_F(SysUtilsW, FindFirstLongAttributeMask) {
  MakeFile("a.txt");
  MakeFile(".h");
  MakeDir("sub");
  // Collects names until FindNextLong returns something other than 0. The handle is closed after a
  // failed search too.
  auto list = [&](uint32_t Mask, const UnicodeString& Pattern) {
    std::set<std::string> names;
    TSearchRecW r;
    if (FindFirstLong(Pattern, Mask, r) == 0) {
      do
        names.insert(U8(r.Name));
      while (FindNextLong(r) == 0);
    }
    FindCloseLong(r);
    FindCloseLong(r); // safe twice
    EXPECT_EQ(r.FindHandle, INVALID_HANDLE_VALUE);
    return names;
  };
  // Mask 0 lets through entries without special attributes: the hidden file, the folder and the
  // two dot entries need their bits in the mask.
  EXPECT_EQ(list(0, W("*")), (std::set<std::string>{"a.txt"}));
  EXPECT_EQ(list(faAnyFile, W("*")), (std::set<std::string>{".", "..", ".h", "a.txt", "sub"}));
  // The pattern ignores case, although the file system does not.
  EXPECT_EQ(list(faAnyFile, W("*.TXT")), (std::set<std::string>{"a.txt"}));
  TSearchRecW r;
  EXPECT_EQ(FindFirstLong(W("*.none"), faAnyFile, r), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(r.FindHandle, INVALID_HANDLE_VALUE);
  // The name exists but the mask bars it, so the number differs from the one for a pattern that
  // fits nothing. In both cases no handle stays open.
  EXPECT_EQ(FindFirstLong(W("sub"), 0, r), ERROR_NO_MORE_FILES) << "only a folder, excluded";
  EXPECT_EQ(r.FindHandle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(FindFirstLong(W("nofolder/*"), faAnyFile, r), ERROR_PATH_NOT_FOUND);
  // 70000 is more than 16 bits can hold (65535), so a size cut to that width would be noticed.
  MakeFile("sized", std::string(70000, 'z'));
  ASSERT_EQ(FindFirstLong(W("sized"), faAnyFile, r), 0u);
  EXPECT_EQ(r.Size, 70000);
  EXPECT_EQ(r.Attr, FILE_ATTRIBUTE_NORMAL);
  EXPECT_GT(r.Time, 0);
  FindCloseLong(r);
}

// Windows find masks: "*" and "?" only; "[", "]" and "\" are characters of
// the name, and names that are not UTF-8 come back as their bytes.
TEST_F(SysUtilsW, FindFirstLongMatchesAwkwardNames) {
  for (const char* n : {"a[1].txt", "ab.txt", "a\\b", "x\x80", "x\xFF"})
    MakeFile(n);
  // Mask and names pass through FromNative and Native, which bring bytes that are not UTF-8
  // through unchanged so that they can be compared.
  auto list = [&](const std::string& Mask) {
    std::set<std::string> names;
    TSearchRecW r;
    if (FindFirstLong(FromNative(P(Mask)), faAnyFile, r) == 0) {
      do
        names.insert(Native(r.Name));
      while (FindNextLong(r) == 0);
    }
    FindCloseLong(r);
    return names;
  };
  EXPECT_EQ(list("a[1]*"), (std::set<std::string>{"a[1].txt"}));
  // As a shell pattern this would find ab.txt; here "[" is a plain character, and no name begins
  // with it.
  EXPECT_EQ(list("[a]*"), (std::set<std::string>{}));
  EXPECT_EQ(list("a\\*"), (std::set<std::string>{"a\\b"}));
  // "?" stands for one such odd byte as well.
  EXPECT_EQ(list("x?"), (std::set<std::string>{"x\x80", "x\xFF"}));
  TSearchRecW r;
  ASSERT_EQ(FindFirstLong(FromNative(P("x\xFF")), faAnyFile, r), 0u);
  EXPECT_EQ(Native(r.Name), "x\xFF");
  FindCloseLong(r);
}

TEST_F(SysUtilsW, FolderIsEmpty) {
  MakeDir("e");
  MakeDir("f");
  MakeFile("f/x");
  EXPECT_TRUE(FolderIsEmpty(W("e")));
  EXPECT_FALSE(FolderIsEmpty(W("f")));
  // A caller must therefore not take true as proof that the folder exists.
  EXPECT_TRUE(FolderIsEmpty(W("missing"))) << "a listing that fails counts as empty";
}

TEST_F(SysUtilsW, SameFileOnDisk) {
  MakeFile("one");
  MakeFile("two");
  // A hard link is a second name for the same file. one and two have equal contents, so the checks
  // below show that identity counts and not content.
  ASSERT_EQ(link(P("one").c_str(), P("hard").c_str()), 0);
  EXPECT_TRUE(IsSameFileOnDisk(W("one"), W("hard")));
  EXPECT_FALSE(IsSameFileOnDisk(W("one"), W("two")));
  EXPECT_FALSE(IsSameFileOnDisk(W("one"), W("missing")));
  TFileIdentityInfo info;
  uint64_t index = 0;
  ASSERT_TRUE(GetFileIdentity(UTF8Decode(Root), info, index)) << "folders open too";
  EXPECT_NE(index, 0u);
  ASSERT_TRUE(GetFileIdentity(W("hard"), info, index));
  // Both names, one and hard, are counted.
  EXPECT_EQ(info.nNumberOfLinks, 2u);
}

TEST_F(SysUtilsW, FolderListingDump) {
  MakeDir("d");
  MakeFile("d/file", "12345");
  MakeDir("d/sub");
  {
    // Written next to d and not inside it, so the dump does not list itself; it is closed before
    // it is read back.
    TTextFile f(W("dump.txt"));
    ASSERT_TRUE(f.Rewrite());
    LogFolderListing(f, W("d"));
    LogFolderListing(f, W("missing"));
    f.CloseFile();
  }
  std::string dump = Read("dump.txt");
  // 16 is the folder attribute, printed as a decimal number.
  EXPECT_NE(dump.find("Attributes for " + P("d") + ": 16"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Contents of " + P("d") + ":"), std::string::npos);
  EXPECT_NE(dump.find("           5   file"), std::string::npos) << dump;
  EXPECT_NE(dump.find("   <DIR>           sub"), std::string::npos) << dump;
  // A folder that cannot be listed leaves a line in the dump, and what was written before stays.
  EXPECT_NE(dump.find("Error listing " + P("missing") + ": "), std::string::npos) << dump;
}

TEST_F(SysUtilsW, FailuresGoToTheThreadLog) {
  TTextFile& log = ThreadRunLog();
  log.AssignFile(W("run.log"));
  ASSERT_TRUE(log.Rewrite());
  // Tells the functions that the log can be written, so it is set after Rewrite and cleared before
  // CloseFile; a failure in between would otherwise go to a closed file.
  ThreadRunLogOpen() = true;
  EXPECT_FALSE(DeleteFileLong(W("missing")));
  ThreadRunLogOpen() = false;
  log.CloseFile();
  std::string text = Read("run.log");
  EXPECT_NE(text.find("DeleteFileLong failed for " + P("missing") + ": error 2"), std::string::npos)
      << text;
}

TEST_F(SysUtilsW, LastErrorBelongsToThread) {
  EXPECT_FALSE(DeleteFileLong(W("missing")));
  // 99 is a value the new thread cannot bring along, so the 0 shows that it read its own untouched
  // error. The join comes first, as both threads use this variable.
  uint64_t other = 99;
  std::thread t([&] { other = SysUtilsWLastError; });
  t.join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(SysUtilsWLastError, ERROR_FILE_NOT_FOUND);
}

TEST_F(SysUtilsW, CurrentFolder) {
  // The current folder belongs to the whole process, so it is put back before the test ends.
  UnicodeString saved = GetCurrentFolder();
  ASSERT_FALSE(saved.empty());
  EXPECT_TRUE(SetCurrentFolder(UTF8Decode(Root)));
  // The system reports the folder with links resolved, hence the canonical form of Root.
  EXPECT_EQ(GetCurrentFolder(), UTF8Decode(fs::canonical(Root).string()));
  EXPECT_FALSE(SetCurrentFolder(W("missing")));
  EXPECT_TRUE(SetCurrentFolder(saved));
  // A path that does not exist comes back unchanged instead of empty.
  EXPECT_EQ(GetLongPathNameStr(u"/no/such/x"), u"/no/such/x");
}

} // namespace

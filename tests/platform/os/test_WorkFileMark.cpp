// The mark that tells the program's own work files from a user's files of
// the same name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include "TestSupport.h"
#include "UniqueFd.h"
#include "WorkFileMark.h"

namespace {

// Only a regular file that carries the mark is a work file: neither a
// user's file of the name, nor a link to a marked file, nor a folder.
TEST(WorkFileMark, OnlyAMarkedRegularFileIsAWorkFile) {
  TempDir T;
  WriteFileText(T.File("mine.12.$$$"), "work");
  WriteFileText(T.File("users.12.$$$"), "user");
  {
    const TUniqueFd Fd(::open(T.File("mine.12.$$$").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(Fd.Valid());
    ASSERT_TRUE(MarkWorkFile(Fd.Get()));
    EXPECT_TRUE(HasWorkFileMark(Fd.Get()));
  }
  ASSERT_EQ(symlink("mine.12.$$$", T.File("link.12.$$$").c_str()), 0);
  ASSERT_EQ(mkdir(T.File("dir.12.$$$").c_str(), 0700), 0);
  ASSERT_EQ(setxattr(T.File("dir.12.$$$").c_str(), WorkFileMarkName, "1", 1, 0), 0);
  const TUniqueFd Dir(::open(T.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(Dir.Valid());
  EXPECT_TRUE(IsMarkedWorkFile(Dir.Get(), "mine.12.$$$"));
  EXPECT_TRUE(IsMarkedWorkFilePath(T.File("mine.12.$$$")));
  for (const char* N : {"users.12.$$$", "link.12.$$$", "dir.12.$$$", "gone.12.$$$"}) {
    EXPECT_FALSE(IsMarkedWorkFile(Dir.Get(), N)) << N;
    EXPECT_FALSE(IsMarkedWorkFilePath(T.File(N))) << N;
  }
  // Under its final name the file carries no mark.
  const TUniqueFd Fd(::open(T.File("mine.12.$$$").c_str(), O_RDWR | O_CLOEXEC));
  UnmarkWorkFile(Fd.Get());
  EXPECT_FALSE(IsMarkedWorkFile(Dir.Get(), "mine.12.$$$"));
}

} // namespace

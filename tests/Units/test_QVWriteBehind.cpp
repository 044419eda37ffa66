#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "QVWriteBehind.h"
#include "TestSupport.h"

namespace {

constexpr int32_t Piece = 256 << 10;

void WriteInPieces(TStream& S, const std::string& Bytes) {
  for (size_t At = 0; At < Bytes.size(); At += Piece) {
    const int32_t N = int32_t(std::min<size_t>(Piece, Bytes.size() - At));
    ASSERT_EQ(S.Write(Bytes.data() + At, N), N);
  }
}

} // namespace

TEST(WriteBehindStream, ALargeFileGoesToTheDiskAsItIsWrittenAndLeavesTheCache) {
  const TempDir Tmp{"qvwritebehind"};
  const std::string Path = Tmp.File("large.bin");
  const std::string Bytes = RandomBytes(6 * WriteBehindWindow + 12345, 1);
  const int Fd = open(Path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(Fd, 0);
  {
    TWriteBehindStream S(Fd);
    WriteInPieces(S, Bytes);
    EXPECT_TRUE(S.WroteBehind());
    EXPECT_EQ(S.Position(), int64_t(Bytes.size()));
  }
  close(Fd);
  // All but the last windows were written out and dropped from the cache.
  const double Share = CachedShare(Path, size_t(3 * WriteBehindWindow));
  if (Share >= 0) {
    EXPECT_LT(Share, 0.25);
  }
  EXPECT_TRUE(ReadFileText(Path) == Bytes);
}

TEST(WriteBehindStream, ASmallFileStaysToTheFlushAtTheEnd) {
  const TempDir Tmp{"qvwritebehind"};
  const std::string Path = Tmp.File("small.bin");
  const std::string Bytes = RandomBytes(WriteBehindWindow - 1, 2);
  const int Fd = open(Path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(Fd, 0);
  {
    TWriteBehindStream S(Fd);
    WriteInPieces(S, Bytes);
    EXPECT_FALSE(S.WroteBehind());
  }
  close(Fd);
  EXPECT_TRUE(ReadFileText(Path) == Bytes);
}

// A transfer that starts again (from the beginning, or where it got to)
// leaves exactly its last bytes.
TEST(WriteBehindStream, StartingAgainLeavesTheBytesOfTheLastAttempt) {
  const TempDir Tmp{"qvwritebehind"};
  const std::string Path = Tmp.File("again.bin");
  const std::string First = RandomBytes(3 * WriteBehindWindow, 3);
  const std::string Second = RandomBytes(2 * WriteBehindWindow + 99, 4);
  const int Fd = open(Path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(Fd, 0);
  {
    TWriteBehindStream S(Fd);
    WriteInPieces(S, First);
    S.SetSize(0);
    EXPECT_EQ(S.Position(), 0);
    WriteInPieces(S, Second.substr(0, WriteBehindWindow + 5));
    // Continued where a broken attempt's bytes end.
    S.SetSize(WriteBehindWindow);
    S.Seek(WriteBehindWindow, soBeginning);
    WriteInPieces(S, Second.substr(WriteBehindWindow));
    EXPECT_EQ(S.Size(), int64_t(Second.size()));
  }
  close(Fd);
  EXPECT_TRUE(ReadFileText(Path) == Second);
}

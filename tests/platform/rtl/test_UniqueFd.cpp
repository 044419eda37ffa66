/*
 * Checks on real descriptors that TUniqueFd keeps a single owner through move, Reset, Release and
 * Close.
 */
#include "UniqueFd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

// Reading the descriptor flags changes nothing and fails for a number that is not open.
bool IsOpen(int Fd) {
  return ::fcntl(Fd, F_GETFD) != -1;
}

} // namespace

TEST(TUniqueFd, OneOwnerClosesOnceAndKeepsErrno) {
  int Raw = -1;
  {
    TUniqueFd A(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(A.Valid());
    Raw = A.Get();
    TUniqueFd B(std::move(A));
    EXPECT_FALSE(A.Valid());
    EXPECT_EQ(B.Get(), Raw);
    errno = ENOSPC;
    B.Reset();
    EXPECT_EQ(errno, ENOSPC); // clean-up leaves the caller's error alone
    // Has to be asked before the next open, which may be given the same number.
    EXPECT_FALSE(IsOpen(Raw));
    B.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    Raw = B.Get();
    const int Handed = B.Release();
    EXPECT_EQ(Handed, Raw);
  }
  EXPECT_TRUE(IsOpen(Raw)); // released: the new owner closes it
  ::close(Raw);
}

TEST(TUniqueFd, CloseReportsAFailedClose) {
  TUniqueFd Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(Fd.Valid());
  EXPECT_EQ(Fd.Close(), 0);
  EXPECT_FALSE(Fd.Valid());
  EXPECT_EQ(Fd.Close(), 0); // nothing held
  int Pipe[2];
  ASSERT_EQ(::pipe2(Pipe, O_CLOEXEC), 0);
  ::close(Pipe[1]);
  // No descriptor is opened after the close above, so the number is still unused when Close tries
  // it.
  TUniqueFd Stale(Pipe[1]); // already closed underneath: the close fails
  EXPECT_EQ(Stale.Close(), EBADF);
  EXPECT_FALSE(Stale.Valid());
  ::close(Pipe[0]);
}

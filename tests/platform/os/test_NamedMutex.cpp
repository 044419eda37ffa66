/*
 * Checks that a named mutex has one holder at a time, in one process and across two, and that
 * different names give different, short lock file names. TryCreate returns an owning pointer, or
 * null with an error code. The lock therefore lasts as long as the object or its process.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TestSupport.h"

#include "NamedMutex.h"

namespace {

UnicodeString UniqueName(const char* What) {
  return UTF8Decode(std::string("qvtest-") + What + "-" + std::to_string(getpid()) + "-" +
                    std::to_string(reinterpret_cast<uintptr_t>(&What)));
}

TEST(NamedMutex, SecondHolderInTheSameProcessIsRefusedUntilTheFirstGoes) {
  const UnicodeString N = UniqueName("same");
  int32_t E = 0;
  auto A = TNamedMutex::TryCreate(N, E);
  ASSERT_TRUE(A) << E;
  EXPECT_NE(A->Handle(), 0);
  auto B = TNamedMutex::TryCreate(N, E);
  EXPECT_FALSE(B);
  EXPECT_EQ(E, NamedMutexAlreadyHeld);
  A.reset();
  auto C = TNamedMutex::TryCreate(N, E);
  EXPECT_TRUE(C);
}

// A child process holds the mutex while the parent tries, then dies without
// releasing it: the kernel frees the lock with the process.
TEST(NamedMutex, OtherProcessIsRefusedAndACrashedHolderFreesIt) {
  // Built before the child starts: the name holds the pid, and both processes must ask for the
  // same one.
  const UnicodeString N = UniqueName("proc");
  THoldingChild Child([&] {
    int32_t E = 0;
    // release() gives up the pointer without destroying the object, so the lock stays held.
    return TNamedMutex::TryCreate(N, E).release() != nullptr;
  });
  ASSERT_TRUE(Child.Held());
  int32_t E = 0;
  EXPECT_FALSE(TNamedMutex::TryCreate(N, E));
  EXPECT_EQ(E, NamedMutexAlreadyHeld);
  Child.Release();
  EXPECT_TRUE(TNamedMutex::TryCreate(N, E)) << E;
}

TEST(NamedMutex, FileNamesKeepNamesApartAndStayShort) {
  struct {
    const char16_t* A;
    const char16_t* B;
  } Pairs[] = {{u"a/b", u"a%2Fb"}, {u"x:y", u"x\u063Ay"}, {u"Name", u"name"}, {u"a b", u"a_b"}};
  for (const auto& P : Pairs)
    EXPECT_NE(NamedMutexFileName(P.A), NamedMutexFileName(P.B)) << UTF8Encode(P.A);
  // 800 bytes in UTF-8, differing only at the end: plain cutting would make both names equal.
  const UnicodeString Long1(400, u'\u00E9'), Long2 = Long1 + u"x";
  EXPECT_LE(NamedMutexFileName(Long1).size(), 255u);
  EXPECT_NE(NamedMutexFileName(Long1), NamedMutexFileName(Long2));
  EXPECT_EQ(NamedMutexFileName(u"Global\\q$p$N"), "mutex-Global%5Cq%24p%24N.lock");
}

} // namespace

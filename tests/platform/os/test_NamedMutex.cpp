#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
  const UnicodeString N = UniqueName("proc");
  int Up[2], Go[2];
  ASSERT_EQ(pipe(Up), 0);
  ASSERT_EQ(pipe(Go), 0);
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    int32_t E = 0;
    auto M = TNamedMutex::TryCreate(N, E);
    const char Ok = M ? '1' : '0';
    (void)!write(Up[1], &Ok, 1);
    char X;
    (void)!read(Go[0], &X, 1);
    _exit(3); // no destructor runs: as a crash
  }
  char Ok = 0;
  ASSERT_EQ(read(Up[0], &Ok, 1), 1);
  ASSERT_EQ(Ok, '1');
  int32_t E = 0;
  EXPECT_FALSE(TNamedMutex::TryCreate(N, E));
  EXPECT_EQ(E, NamedMutexAlreadyHeld);
  (void)!write(Go[1], "x", 1);
  int St = 0;
  ASSERT_EQ(waitpid(Child, &St, 0), Child);
  EXPECT_TRUE(TNamedMutex::TryCreate(N, E)) << E;
  for (int F : {Up[0], Up[1], Go[0], Go[1]})
    close(F);
}

TEST(NamedMutex, FileNamesKeepNamesApartAndStayShort) {
  struct {
    const char16_t* A;
    const char16_t* B;
  } Pairs[] = {{u"a/b", u"a%2Fb"}, {u"x:y", u"x\u063Ay"}, {u"Name", u"name"}, {u"a b", u"a_b"}};
  for (const auto& P : Pairs)
    EXPECT_NE(NamedMutexFileName(P.A), NamedMutexFileName(P.B)) << UTF8Encode(P.A);
  const UnicodeString Long1(400, u'\u00E9'), Long2 = Long1 + u"x";
  EXPECT_LE(NamedMutexFileName(Long1).size(), 255u);
  EXPECT_NE(NamedMutexFileName(Long1), NamedMutexFileName(Long2));
  EXPECT_EQ(NamedMutexFileName(u"Global\\q$p$N"), "mutex-Global%5Cq%24p%24N.lock");
}

} // namespace

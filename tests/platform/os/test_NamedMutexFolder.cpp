// Where the lock files of the named mutexes live and who may put files
// there: only the owner of the locks.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TestSupport.h"

#include "NamedMutex.h"

namespace {

UnicodeString FolderMutexName(const char* What) {
  return UTF8Decode(std::string("qvtest-folder-") + What + "-" + std::to_string(getpid()));
}

bool Takes(const UnicodeString& Name, int32_t* Error = nullptr) {
  int32_t E = 0;
  const bool Got = TNamedMutex::TryCreate(Name, E) != nullptr;
  if (Error) *Error = E;
  return Got;
}

class NamedMutexFolderTest : public ::testing::Test {
protected:
  TempDir Tmp{"qvlocks"};
  const std::string Locks = Tmp.File("locks");
  EnvVarScope Override{NamedMutexFolderVariable, Locks.c_str()};
};

// Root's profile and database locks cannot be held by another user: a lock
// of uid 65534 under the same name is that user's own.
TEST_F(NamedMutexFolderTest, AnotherUsersHolderDoesNotBlockRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const UnicodeString N = FolderMutexName("other-user");
  const std::string NobodyDir = NobodyFolder();
  THoldingChild Child([&] {
    int32_t E = 0;
    return BecomeNobody(NobodyDir).empty() && TNamedMutex::TryCreate(N, E).release() != nullptr;
  });
  ASSERT_TRUE(Child.Held());
  int32_t E = 0;
  EXPECT_TRUE(Takes(N, &E)) << E;
}

// The lock folder is this user's alone whatever the umask: one others can
// write to is narrowed, one of another user or a link is refused.
TEST_F(NamedMutexFolderTest, TheFolderIsTheOwnersAloneOrRefused) {
  const mode_t Old = umask(0);
  const std::string Own = geteuid() == 0 ? "0755" : "0700";
  const std::string Me = std::to_string(geteuid()) + ":" + std::to_string(getegid()) + " ";
  struct TCase {
    const char* What;
    std::function<void()> Prepare;
    bool Taken;
    std::string After; // OwnerAndMode of the folder afterwards
    bool NeedsRoot = false;
  };
  const TCase Cases[] = {
      {"missing: made", [] {}, true, Me + Own},
      {"open to all: narrowed", [&] { ASSERT_EQ(mkdir(Locks.c_str(), 01777), 0); }, true, Me + Own},
      {"of another user: refused",
       [&] {
         ASSERT_EQ(mkdir(Locks.c_str(), 0700), 0);
         ASSERT_EQ(chown(Locks.c_str(), 65534, 65534), 0);
       },
       false, "65534:65534 0700", true},
      {"a link to an own folder: refused",
       [&] {
         ASSERT_EQ(mkdir(Tmp.File("elsewhere").c_str(), 0700), 0);
         ASSERT_EQ(symlink(Tmp.File("elsewhere").c_str(), Locks.c_str()), 0);
       },
       false, Me + "0700"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    if (C.NeedsRoot && geteuid() != 0) continue; // only root gives folders away
    std::filesystem::remove_all(Locks);
    C.Prepare();
    EXPECT_EQ(Takes(FolderMutexName("mode")), C.Taken);
    EXPECT_EQ(OwnerAndMode(Locks), C.After);
    if (!C.Taken) {
      EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::canonical(Locks)));
    }
  }
  umask(Old);
}

// In its own folder a lock file is still not taken through a link or from
// another owner; a new one is the owner's alone.
TEST_F(NamedMutexFolderTest, LockFilesAreOwnAndNoLinks) {
  const mode_t Old = umask(0);
  const UnicodeString N = FolderMutexName("file");
  const std::string File = NamedMutexFolder() + "/" + NamedMutexFileName(N);
  ASSERT_TRUE(Takes(N));
  EXPECT_EQ(OwnerAndMode(File).substr(OwnerAndMode(File).size() - 4), "0600");
  unlink(File.c_str());
  const std::string Target = Tmp.File("target");
  ASSERT_TRUE(WriteFileText(Target, ""));
  ASSERT_EQ(symlink(Target.c_str(), File.c_str()), 0);
  EXPECT_FALSE(Takes(N));
  if (geteuid() == 0) {
    unlink(File.c_str());
    ASSERT_TRUE(WriteFileText(File, ""));
    ASSERT_EQ(chown(File.c_str(), 65534, 65534), 0);
    int32_t E = 0;
    EXPECT_FALSE(Takes(N, &E));
    EXPECT_EQ(E, EACCES);
  }
  umask(Old);
}

// A user's locks live in the user's runtime folder when it is theirs and
// private.
TEST_F(NamedMutexFolderTest, AUsersLocksLiveInTheirRuntimeFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string Run = Tmp.File("run");
  ASSERT_EQ(mkdir(Run.c_str(), 0700), 0);
  ASSERT_EQ(chown(Run.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(Tmp.path().c_str(), 0711), 0);
  const std::string Failure = RunAsNobody([&]() -> std::string {
    unsetenv(NamedMutexFolderVariable);
    setenv("XDG_RUNTIME_DIR", Run.c_str(), 1);
    const UnicodeString N = FolderMutexName("runtime");
    if (!Takes(N)) return "not taken";
    const std::string Want = Run + "/quorvanta/" + NamedMutexFileName(N);
    if (OwnerAndMode(Want) != "65534:65534 0600") return Want + ": " + OwnerAndMode(Want);
    if (OwnerAndMode(Run + "/quorvanta") != "65534:65534 0700")
      return "folder " + OwnerAndMode(Run + "/quorvanta");
    return std::string();
  });
  EXPECT_EQ(Failure, "");
}

// Without a runtime folder a user's locks live in the user's own home; a
// user with neither gets no lock, told why, instead of a name in /tmp that
// another user could make first.
TEST_F(NamedMutexFolderTest, WithoutARuntimeFolderTheLocksLiveInTheHomeOrNowhere) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string Home = Tmp.File("home");
  ASSERT_EQ(mkdir(Home.c_str(), 0700), 0);
  ASSERT_EQ(chown(Home.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(Tmp.path().c_str(), 0711), 0);
  const std::string Failure = RunAsNobody([&]() -> std::string {
    for (const char* V : {NamedMutexFolderVariable, "XDG_RUNTIME_DIR", "XDG_CACHE_HOME"})
      unsetenv(V);
    setenv("HOME", Home.c_str(), 1);
    const UnicodeString N = FolderMutexName("home");
    if (!Takes(N)) return "not taken in the home";
    const std::string Want = Home + "/.cache/quorvanta/locks/" + NamedMutexFileName(N);
    if (OwnerAndMode(Want) != "65534:65534 0600") return Want + ": " + OwnerAndMode(Want);
    // The password database gives uid 65534 no home of its own either.
    setenv("HOME", "/nonexistent", 1);
    std::string Refusal;
    try {
      NamedMutexFolder();
    } catch (const Exception& E) {
      Refusal = UTF8Encode(E.Message());
    }
    if (Refusal.find(NamedMutexFolderVariable) == std::string::npos)
      return "no home: \"" + Refusal + "\"";
    if (Takes(FolderMutexName("nowhere"))) return "taken without a home";
    return std::string();
  });
  EXPECT_EQ(Failure, "");
}

} // namespace

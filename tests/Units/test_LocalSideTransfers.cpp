// The local side's QVGet and QVPut: whole files only under the name, every
// path reached from the base without following a link, failures by kind.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "QVFolderTraverse.h"
#include "SideErrors.h"
#include "UnitsTestSupport.h"

namespace {

// A folder that cannot be opened gives an empty set, the same as an empty folder. Reading the disk
// directly also shows names that the side's own listing leaves out.
std::set<std::string> NamesIn(const std::string& Folder) {
  std::set<std::string> R;
  if (DIR* D = opendir(Folder.c_str())) {
    while (dirent* E = readdir(D))
      if (std::string(E->d_name) != "." && std::string(E->d_name) != "..") R.insert(E->d_name);
    closedir(D);
  }
  return R;
}

// A source that fails after some bytes, as a broken connection would.
class TFailingStream : public TStringStream {
public:
  TFailingStream(const std::string& Data, int64_t FailAt) : TStringStream(Data), FFailAt(FailAt) {}
  // The read is cut so that it ends at FFailAt, and the next one throws. With 3 MiB of data and
  // FFailAt 1048576 a reader gets 1048576 bytes before the failure, however large its requests
  // are.
  int32_t Read(void* Buffer, int32_t Count) override {
    if (Position() >= FFailAt) throw Exception(u"connection lost");
    return TStringStream::Read(Buffer, int32_t(std::min<int64_t>(Count, FFailAt - Position())));
  }

private:
  int64_t FFailAt;
};

// Base lies one level below the temporary folder, so a test can put files beside it that are
// outside the side. Dir must be declared before Base, whose initializer calls Dir.path().
struct Side {
  TempDir Dir{"qvlocalxfer"};
  std::string Base = Dir.path() + "/side";
  tQVWindowsFolderTraverse T;
  Side() {
    mkdir(Base.c_str(), 0755);
    T.BasePath = W(Base);
  }
};

// The kind of the side's failure in Op, which must fail.
template <class F> TSideErrorKind KindOfFailure(const F& Op, UnicodeString* Msg) {
  // Success and a failure of another type both give GiveUp, so a test that expects Refused or
  // NotFound fails on either; Msg then tells which it was.
  try {
    Op();
  } catch (const ESideError& E) {
    if (Msg) *Msg = E.Message();
    return E.Kind;
  } catch (const std::exception& E) {
    if (Msg) *Msg = UTF8Decode(AnsiString(E.what()));
    return TSideErrorKind::GiveUp;
  }
  if (Msg) *Msg = u"succeeded";
  return TSideErrorKind::GiveUp;
}

TSideErrorKind KindOfGet(tQVWindowsFolderTraverse& T, const std::string& Path,
                         UnicodeString* Msg = nullptr) {
  TStringStream Out;
  return KindOfFailure([&] { T.QVGet(W(Path), Out, TQVTransferOptions()); }, Msg);
}

TSideErrorKind KindOfPut(tQVWindowsFolderTraverse& T, const std::string& Path,
                         UnicodeString* Msg = nullptr) {
  // The content differs from what the tests put in their files, so a put that got through would
  // show when the file is read back.
  TStringStream In("new");
  return KindOfFailure([&] { T.QVPut(In, W(Path), TQVTransferOptions()); }, Msg);
}

TEST(LocalSideTransfers, PutWritesTheRestOfTheSourceWithItsTimesAndGetReadsItBack) {
  Side S;
  const std::string F = S.Base + "/f.txt";
  ASSERT_TRUE(WriteFileText(F, "old content"));
  TStringStream In("skip:new content");
  // The put must start at the stream's position, not at 0: of 16 bytes the 5 of "skip:" are passed
  // over, which leaves the 11 that Reported and Size are checked against.
  In.SetPosition(5);
  TQVTransferOptions O;
  O.TargetTime = FileTimeFromUnix(1600000000, 500);
  int64_t Reported = 0;
  O.Progress = [&](int64_t Done) {
    Reported = Done;
    return true;
  };
  S.T.QVPut(In, W(F), O);
  EXPECT_EQ(ReadFileText(F), "new content");
  EXPECT_EQ(MtimeOf(F), O.TargetTime);
  EXPECT_EQ(Reported, 11);
  EXPECT_EQ(NamesIn(S.Base), std::set<std::string>{"f.txt"});
  TFileTime Stamp = 0;
  int64_t Size = 0;
  ASSERT_TRUE(S.T.GetLastUploadedEffectiveFileTimeAndSize(Stamp, Size));
  EXPECT_EQ(Stamp, O.TargetTime);
  EXPECT_EQ(Size, 11);

  TStringStream Out;
  TFileTime SourceTime = 0;
  TQVTransferOptions G;
  G.SourceTime = &SourceTime;
  S.T.QVGet(W(F), Out, G);
  EXPECT_EQ(Out.DataString(), "new content");
  EXPECT_EQ(SourceTime, O.TargetTime);
  // A size that is not the file's is refused, not read short.
  G.ExpectedSize = 3;
  TStringStream Out2;
  EXPECT_THROW(S.T.QVGet(W(F), Out2, G), ESideError);
}

// Whatever stops a write, the name holds the old content and no file of the
// program's is left under a name of its own.
TEST(LocalSideTransfers, AStoppedPutLeavesTheOldContent) {
  Side S;
  const std::string F = S.Base + "/f.bin";
  ASSERT_TRUE(WriteFileText(F, "old"));
  const std::string Big = RandomBytes(3 << 20, 7);
  {
    TFailingStream In(Big, 1 << 20);
    EXPECT_ANY_THROW(S.T.QVPut(In, W(F), TQVTransferOptions()));
  }
  {
    TStringStream In(Big);
    TQVTransferOptions O;
    // Returns false as soon as 1048576 bytes are done, a third of the 3 MiB, and the put must turn
    // that into EQVFTPCanceled.
    O.Progress = [](int64_t Done) { return Done < (1 << 20); };
    EXPECT_THROW(S.T.QVPut(In, W(F), O), EQVFTPCanceled);
  }
  EXPECT_EQ(ReadFileText(F), "old");
  EXPECT_EQ(NamesIn(S.Base), std::set<std::string>{"f.bin"});

  // Killed in the middle: the leftover carries the mark, no listing shows
  // it, and the next listing takes it away.
  fflush(nullptr);
  // The put runs in a child because SIGKILL ends the whole process at once, with no destructor or
  // handler left to clean up.
  const pid_t Pid = fork();
  ASSERT_GE(Pid, 0);
  if (Pid == 0) {
    TStringStream In(Big);
    TQVTransferOptions O;
    O.Progress = [](int64_t Done) {
      if (Done >= (1 << 20)) raise(SIGKILL);
      return true;
    };
    try {
      S.T.QVPut(In, W(F), O);
    } catch (...) {
    }
    // Reached only if the kill did not come. _exit runs no destructors, so the child does not
    // touch the folder the parent still uses, and the normal exit makes the WIFSIGNALED check
    // fail.
    _exit(3);
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Pid, &Status, 0), Pid);
  ASSERT_TRUE(WIFSIGNALED(Status));
  EXPECT_EQ(ReadFileText(F), "old");
  // The two names are f.bin and the leftover of the killed put.
  EXPECT_EQ(NamesIn(S.Base).size(), 2u);
  PDirType E = nullptr;
  std::set<UnicodeString> Listed;
  for (int64_t R = S.T.FindFirst(W(S.Base + "/*"), faAnyFile, E, {.ForceFreshRead = true}); R == 0;
       R = S.T.FindNext(E))
    Listed.insert(E->Name);
  S.T.FindClose(E);
  EXPECT_EQ(Listed, (std::set<UnicodeString>{u".", u"..", u"f.bin"}));
  EXPECT_EQ(NamesIn(S.Base), std::set<std::string>{"f.bin"});
}

TEST(LocalSideTransfers, ALinkOnTheWayIsRefusedAndAMissingPathIsNotFound) {
  Side S;
  const std::string Outside = S.Dir.path() + "/outside";
  mkdir(Outside.c_str(), 0755);
  ASSERT_TRUE(WriteFileText(Outside + "/secret", "outside"));
  ASSERT_EQ(symlink(Outside.c_str(), (S.Base + "/lnk").c_str()), 0);
  ASSERT_EQ(symlink((Outside + "/secret").c_str(), (S.Base + "/lnkfile").c_str()), 0);
  UnicodeString Msg;
  EXPECT_EQ(KindOfGet(S.T, S.Base + "/lnk/secret", &Msg), TSideErrorKind::Refused);
  EXPECT_NE(Msg.find(u"lnk"), UnicodeString::npos) << UTF8Encode(Msg);
  EXPECT_EQ(KindOfGet(S.T, S.Base + "/lnkfile"), TSideErrorKind::Refused);
  EXPECT_EQ(KindOfPut(S.T, S.Base + "/lnk/secret"), TSideErrorKind::Refused);
  // Outside has no file named new, so a put that followed the link would add a second name there.
  EXPECT_EQ(KindOfPut(S.T, S.Base + "/lnk/new"), TSideErrorKind::Refused);
  EXPECT_EQ(ReadFileText(Outside + "/secret"), "outside");
  EXPECT_EQ(NamesIn(Outside), std::set<std::string>{"secret"});

  EXPECT_EQ(KindOfGet(S.T, S.Base + "/missing", &Msg), TSideErrorKind::NotFound);
  EXPECT_NE(Msg.find(W(S.Base + "/missing")), UnicodeString::npos) << UTF8Encode(Msg);
  EXPECT_EQ(KindOfPut(S.T, S.Base + "/nofolder/f", &Msg), TSideErrorKind::NotFound);
  EXPECT_NE(Msg.find(W(S.Base + "/nofolder/f")), UnicodeString::npos) << UTF8Encode(Msg);
}

TEST(LocalSideTransfers, AFolderTheUserMayNotEnterIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Side S;
  ASSERT_TRUE(WriteFileText(S.Base + "/f", "data"));
  // Only the owner may enter Base, while the folder above it is opened to others, so the refusal
  // comes from Base itself and not from the way to it.
  ASSERT_EQ(chmod(S.Base.c_str(), 0700), 0);
  ASSERT_EQ(chmod(S.Dir.path().c_str(), 0755), 0);
  const std::string Base = S.Base;
  // The result comes back as text: a get or put that is not refused adds its kind and message, so
  // an empty string means that both were refused.
  const std::string Failure = RunAsNobody([&Base]() -> std::string {
    tQVWindowsFolderTraverse T;
    T.BasePath = W(Base);
    std::string R;
    for (const bool Put : {false, true}) {
      UnicodeString Msg;
      const TSideErrorKind K =
          Put ? KindOfPut(T, Base + "/f", &Msg) : KindOfGet(T, Base + "/f", &Msg);
      if (K != TSideErrorKind::Refused)
        R += std::string(Put ? "put" : "get") + ": " + UTF8Encode(SideErrorKindName(K)) + " (" +
             UTF8Encode(Msg) + ") ";
    }
    return R;
  });
  EXPECT_EQ(Failure, "");
  EXPECT_EQ(ReadFileText(S.Base + "/f"), "data");
}

} // namespace

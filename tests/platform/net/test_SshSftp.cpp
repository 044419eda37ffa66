#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "SftpClient.h"
#include "SshSession.h"
#include "TestSupport.h"
#include "app/FaultInjection.h"
#include "peers/SshServers.h"

namespace {

using peers::TSshServer;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

class SshSftpTest : public testing::Test {
protected:
  void StartServer() {
    std::string Error;
    ASSERT_TRUE(Server.Start(Error)) << Error;
  }
  // Logs in with the key as the user that runs the tests, or with the
  // password as the fixture's account (which the server's rights bind).
  void LogIn(TSshSession& S, bool AsAccount = false, const std::atomic<bool>* Abort = nullptr) {
    TSshOptions O;
    O.Host = "127.0.0.1";
    O.Port = Server.Port();
    O.User = AsAccount ? Server.PasswordUser() : Server.KeyUser();
    O.TimeoutMs = 20000;
    O.Abort = Abort;
    S.Connect(O, [](const TSshHostKey&) { return true; });
    TSshCredentials C;
    if (AsAccount) {
      C.UsePassword = true;
      C.Password = Server.Password();
    } else {
      C.KeyFile = Server.ClientKey();
    }
    S.Authenticate(C);
  }
  std::string Local(const std::string& Name) const { return Server.Data() + "/" + Name; }

  // N files of the bytes New, each replacing a file "old" under its name.
  std::vector<TSftpWindowFile> ReplacingOld(size_t N, const std::string& New) const {
    std::vector<TSftpWindowFile> Files(N);
    for (size_t I = 0; I < N; ++I) {
      Files[I].Work = Local(".w" + std::to_string(I));
      Files[I].Final = Local("f" + std::to_string(I));
      Files[I].Data = New.data();
      Files[I].Size = New.size();
      if (!WriteFileText(Files[I].Final, "old")) ADD_FAILURE() << Files[I].Final;
    }
    return Files;
  }

  TempDir Dir{"qvsftp"};
  TSshServer Server{Dir.path()};
};

TEST_F(SshSftpTest, BytesRoundTripAtOffsets) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  TSshSession S;
  LogIn(S);
  TSftpClient C(S);
  EXPECT_EQ(C.Version(), 3u);
  const std::string Bytes = RandomBytes(5 * 1024 * 1024 + 12345, 11);
  const std::string Path = Local("big.bin");
  {
    auto H = C.Open(Path, SftpWrite | SftpCreate | SftpTruncate);
    // Pieces of odd sizes, the last half first: each lands at its offset.
    const size_t Half = Bytes.size() / 2 + 777;
    for (size_t At = Half; At < Bytes.size(); At += 99999)
      C.WriteAt(H, At, Bytes.data() + At, std::min<size_t>(99999, Bytes.size() - At));
    for (size_t At = 0; At < Half; At += 300001)
      C.WriteAt(H, At, Bytes.data() + At, std::min<size_t>(300001, Half - At));
    C.Close(H);
  }
  // Compared whole, not printed: the bytes are random.
  EXPECT_TRUE(ReadFileText(Path) == Bytes);
  auto H = C.Open(Path, SftpRead | SftpWrite);
  EXPECT_EQ(C.FStat(H).Size, Bytes.size());
  for (uint64_t At :
       {uint64_t(0), uint64_t(1), uint64_t(32767), uint64_t(1000003), uint64_t(Bytes.size() - 5)}) {
    SCOPED_TRACE(At);
    std::string Got(200000, '\0');
    const size_t N = C.ReadAt(H, At, Got.data(), Got.size());
    EXPECT_EQ(N, std::min<size_t>(200000, Bytes.size() - At));
    Got.resize(N);
    EXPECT_TRUE(Got == Bytes.substr(At, N));
  }
  std::string Tail;
  EXPECT_EQ(C.ReadToEnd(H, 4000000, [&](const char* P, size_t N) { Tail.append(P, N); }),
            Bytes.size() - 4000000);
  EXPECT_TRUE(Tail == Bytes.substr(4000000));
  // One slice changed in place, then the file cut short.
  const std::string Slice = RandomBytes(1 << 20, 12);
  C.WriteAt(H, 2 << 20, Slice.data(), Slice.size());
  TSftpAttributes Cut;
  Cut.HasSize = true;
  Cut.Size = 3 << 20;
  C.FSetStat(H, Cut);
  C.Close(H);
  std::string Want = Bytes.substr(0, 3 << 20);
  Want.replace(2 << 20, Slice.size(), Slice);
  EXPECT_TRUE(ReadFileText(Path) == Want);
  // Empty files and reads past the end.
  auto E = C.Open(Local("empty"), SftpWrite | SftpCreate | SftpTruncate);
  C.Close(E);
  E = C.Open(Local("empty"), SftpRead);
  char B[10];
  EXPECT_EQ(C.ReadAt(E, 0, B, sizeof B), 0u);
  EXPECT_EQ(C.ReadAt(E, 1000, B, sizeof B), 0u);
  C.Close(E);
  EXPECT_EQ(fs::file_size(Local("empty")), 0u);
}

// The options reach the requests: the writes in flight at once are the
// pipeline's length, and the request sizes are those asked (within the
// server's limits), the bytes landing as sent with each.
TEST_F(SshSftpTest, ThePipelineAndTheRequestSizesAreTheOptions) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const struct {
    TSftpOptions O;
    uint32_t Read, Write, Pipeline;
  } Cases[] = {
      {{}, 65536, 65536, 64},
      {{16384, 8192, 3, 4096}, 16384, 8192, 3},
      {{0, 0, 200, 0}, 65536, 65536, 200},
      {{4 << 20, 100, 1, 0}, 261120, 512, 1},
  };
  const std::string Bytes = RandomBytes(20 << 20, 14);
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Pipeline);
    TSshSession S;
    LogIn(S);
    TSftpClient F(S, C.O);
    EXPECT_EQ(F.ReadBlock(), C.Read);
    EXPECT_EQ(F.WriteBlock(), C.Write);
    EXPECT_EQ(F.Pipeline(), C.Pipeline);
    const size_t Size = std::min<size_t>(Bytes.size(), size_t(C.Write) * C.Pipeline * 2);
    auto H = F.Open(Local("piped.bin"), SftpWrite | SftpCreate | SftpTruncate);
    F.WriteAt(H, 0, Bytes.data(), Size);
    F.Close(H);
    EXPECT_EQ(F.MostWritesInFlight(), size_t(C.Pipeline));
    H = F.Open(Local("piped.bin"), SftpRead);
    std::string Back;
    F.ReadToEnd(H, 0, [&](const char* P, size_t N) { Back.append(P, N); });
    F.Close(H);
    EXPECT_TRUE(Back == Bytes.substr(0, Size));
  }
}

// The time and the stat sent behind the writes with the close answer for
// the file after its last write; a write the server refused is thrown by
// the close, and no answer is left behind for the next request.
TEST_F(SshSftpTest, CloseWithStatAnswersAfterTheLastWrite) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  TSshSession S;
  LogIn(S);
  TSftpClient C(S);
  const std::string Bytes = RandomBytes(3 * 1024 * 1024 + 5, 21);
  const std::string Path = Local("closed.bin");
  auto H = C.Open(Path, SftpWrite | SftpCreate | SftpTruncate);
  C.WriteAt(H, 0, Bytes.data(), Bytes.size());
  TSftpAttributes Time;
  Time.HasTimes = true;
  Time.ATime = Time.MTime = 1'600'000'000;
  bool SetDone = false;
  const TSftpAttributes A = C.CloseWithStat(H, &Time, SetDone);
  EXPECT_FALSE(H.Open());
  EXPECT_TRUE(SetDone);
  EXPECT_TRUE(A.HasSize);
  EXPECT_EQ(A.Size, Bytes.size());
  EXPECT_EQ(A.MTime, 1'600'000'000u);
  EXPECT_TRUE(ReadFileText(Path) == Bytes);
  struct stat St {};
  ASSERT_EQ(stat(Path.c_str(), &St), 0);
  EXPECT_EQ(St.st_mtime, 1'600'000'000);

  // Written through a handle opened for reading: the server refuses.
  auto R = C.Open(Path, SftpRead);
  C.WriteAt(R, 0, "xyz", 3);
  EXPECT_THROW(C.CloseWithStat(R, &Time, SetDone), ESftpError);
  EXPECT_FALSE(R.Open());
  EXPECT_EQ(C.LStat(Path).Size, Bytes.size());
  EXPECT_TRUE(ReadFileText(Path) == Bytes);
}

TEST_F(SshSftpTest, FolderAndFileOperationsKeepNamesAsBytes) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  TSshSession S;
  LogIn(S);
  TSftpClient C(S);
  const std::string Sub = Local("sub dir");
  C.MkDir(Sub, 0750);
  EXPECT_EQ(fs::status(Sub).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const std::vector<std::string> Names = {
      "a b", "q'\"$*?[~\\", "-dash", "caf\xc3\xa9", "caf\x65\xcc\x81", "\xff\xfe raw", "new\nline"};
  for (const std::string& N : Names) {
    auto H = C.Open(Sub + "/" + N, SftpWrite | SftpCreate | SftpExclusive, 0640);
    C.WriteAt(H, 0, N.data(), N.size());
    C.Close(H);
  }
  ASSERT_EQ(::symlink("a b", (Sub + "/link").c_str()), 0);
  const auto Listed = C.ReadDir(Sub);
  std::set<std::string> Got;
  for (const TSftpEntry& E : Listed) {
    Got.insert(E.Name);
    if (E.Name == "a b") {
      EXPECT_TRUE(E.Attributes.IsFile());
      EXPECT_EQ(E.Attributes.Size, 3u);
      EXPECT_EQ(E.Attributes.Permissions & 07777, 0640u);
      EXPECT_NE(E.LongName.find("-rw-r-----"), std::string::npos) << E.LongName;
      EXPECT_NE(E.LongName.find("a b"), std::string::npos) << E.LongName;
    }
    if (E.Name == "link") {
      EXPECT_TRUE(E.Attributes.IsLink());
    }
  }
  std::set<std::string> Want(Names.begin(), Names.end());
  Want.insert({".", "..", "link"});
  EXPECT_EQ(Got, Want);
  EXPECT_EQ(C.ReadLink(Sub + "/link"), "a b");
  EXPECT_TRUE(C.LStat(Sub + "/link").IsLink());
  EXPECT_TRUE(C.Stat(Sub + "/link").IsFile());
  EXPECT_EQ(C.RealPath(Sub + "/../sub dir/./a b"), Sub + "/a b");

  // Times and modes are set as asked.
  C.SetTimes(Sub + "/a b", 1000000000, 1234567890);
  C.SetPermissions(Sub + "/a b", 0604);
  struct stat St {};
  ASSERT_EQ(::stat((Sub + "/a b").c_str(), &St), 0);
  EXPECT_EQ(St.st_mtime, 1234567890);
  EXPECT_EQ(St.st_atime, 1000000000);
  EXPECT_EQ(St.st_mode & 07777, 0604u);
  EXPECT_EQ(C.Stat(Sub + "/a b").MTime, 1234567890u);

  // A rename onto an existing name is refused unless overwriting is asked.
  EXPECT_THROW(C.Rename(Sub + "/a b", Sub + "/-dash"), ESftpError);
  EXPECT_EQ(ReadFileText(Sub + "/-dash"), "-dash");
  ASSERT_TRUE(C.HasExtension("posix-rename@openssh.com"));
  C.Rename(Sub + "/a b", Sub + "/-dash", true);
  EXPECT_EQ(ReadFileText(Sub + "/-dash"), "a b");
  EXPECT_FALSE(fs::exists(Sub + "/a b"));
  C.Rename(Sub + "/-dash", Local("moved"));
  EXPECT_EQ(ReadFileText(Local("moved")), "a b");

  // A folder that is not empty stays; emptied, it goes.
  EXPECT_THROW(C.RmDir(Sub), ESftpError);
  for (const std::string& N : Names)
    if (N != "a b" && N != "-dash") C.Remove(Sub + "/" + N);
  C.Remove(Sub + "/link");
  C.RmDir(Sub);
  EXPECT_FALSE(fs::exists(Sub));
  EXPECT_TRUE(fs::exists(Local("moved")));
}

TEST_F(SshSftpTest, NotFoundIsToldApartFromPermissionDenied) {
  // Root passes every permission check: the refusals need a plain account.
  const bool Root = ::geteuid() == 0;
  if (Root) Server.WantPasswordAccount();
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string Closed = Local("closed");
  fs::create_directories(Closed);
  WriteFileText(Closed + "/inside", "x");
  WriteFileText(Local("readonly"), "keep");
  ::chmod(Local("readonly").c_str(), 0444);
  ::chmod(Closed.c_str(), 0);
  TSshSession S;
  LogIn(S, Root);
  TSftpClient C(S);
  auto Status = [](const auto& Op) {
    try {
      Op();
    } catch (const ESftpError& E) {
      return E.Status;
    }
    return TSftpStatus::Ok;
  };
  const std::string Missing = Local("no such");
  EXPECT_EQ(Status([&] { C.Stat(Missing); }), TSftpStatus::NoSuchFile);
  EXPECT_EQ(Status([&] { C.Open(Missing, SftpRead); }), TSftpStatus::NoSuchFile);
  EXPECT_EQ(Status([&] { C.ReadDir(Missing); }), TSftpStatus::NoSuchFile);
  EXPECT_EQ(Status([&] { C.Remove(Missing); }), TSftpStatus::NoSuchFile);
  EXPECT_EQ(Status([&] { C.ReadDir(Closed); }), TSftpStatus::PermissionDenied);
  EXPECT_EQ(Status([&] { C.Stat(Closed + "/inside"); }), TSftpStatus::PermissionDenied);
  EXPECT_EQ(Status([&] { C.Open(Local("readonly"), SftpWrite); }), TSftpStatus::PermissionDenied);
  try {
    C.ReadDir(Closed);
  } catch (const ESftpError& E) {
    EXPECT_TRUE(E.PermissionDenied());
    EXPECT_FALSE(E.NotFound());
    EXPECT_EQ(E.Path, Closed);
    EXPECT_NE(std::string(E.what()).find("permission denied"), std::string::npos) << E.what();
    EXPECT_NE(std::string(E.what()).find(Closed), std::string::npos) << E.what();
  }
  // The session goes on after the refusals.
  EXPECT_TRUE(C.Stat(Server.Data()).IsFolder());
  ::chmod(Closed.c_str(), 0755);
}

TEST_F(SshSftpTest, ServerWithoutSftpIsAClearError) {
  Server.DisableSftp();
  ASSERT_NO_FATAL_FAILURE(StartServer());
  TSshSession S;
  LogIn(S);
  try {
    TSftpClient C(S);
    FAIL() << "an SFTP client on a server without SFTP";
  } catch (const ENetError& E) {
    EXPECT_NE(std::string(E.what()).find("sftp"), std::string::npos) << E.what();
  }
}

// Writes (or reads) until the transfer fails; answers the failure and when
// it came.
struct TTransferEnd {
  std::string Kind;
  Clock::time_point At;
};

TTransferEnd TransferUntilItFails(TSftpClient& C, const std::string& Path, bool Upload) {
  const std::string Block = RandomBytes(1 << 20, 3);
  auto H = C.Open(Path, Upload ? SftpWrite | SftpCreate | SftpTruncate : SftpRead);
  try {
    // Bounded: 8 GiB is far more than the test lets it run.
    for (uint64_t At = 0; At < (uint64_t(8) << 30); At += Block.size()) {
      if (Upload) {
        C.WriteAt(H, At, Block.data(), Block.size());
      } else {
        std::string Buf(Block.size(), '\0');
        C.ReadAt(H, At % (64 << 20), Buf.data(), Buf.size());
      }
    }
  } catch (const ENetAborted&) {
    return {"aborted", Clock::now()};
  } catch (const ENetError& E) {
    return {std::string("error: ") + E.what(), Clock::now()};
  }
  return {"no failure", Clock::now()};
}

// A source of 64 MiB whose content nothing checks (the transfers only must
// outlast the test's stop): one random MiB again and again.
void WriteLargeSource(const std::string& Path) {
  const std::string Block = RandomBytes(1 << 20, 4);
  std::string All;
  All.reserve(64 * Block.size());
  for (int I = 0; I < 64; ++I)
    All += Block;
  ASSERT_TRUE(WriteFileText(Path, All)) << Path;
}

TEST_F(SshSftpTest, AbortDuringATransferEndsItAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(WriteLargeSource(Local("source")));
  for (bool Upload : {true, false}) {
    SCOPED_TRACE(Upload ? "upload" : "download");
    std::atomic<bool> Abort{false};
    TSshSession S;
    LogIn(S, false, &Abort);
    TSftpClient C(S);
    Clock::time_point SetAt;
    std::thread Setter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      SetAt = Clock::now();
      Abort = true;
    });
    const TTransferEnd End = TransferUntilItFails(C, Local(Upload ? "target" : "source"), Upload);
    Setter.join();
    EXPECT_EQ(End.Kind, "aborted");
    EXPECT_LT(End.At - SetAt, std::chrono::seconds(2));
    EXPECT_FALSE(S.Connected());
  }
}

TEST_F(SshSftpTest, ServerKilledDuringATransferIsAnErrorNotAHang) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(WriteLargeSource(Local("source")));
  for (bool Upload : {true, false}) {
    SCOPED_TRACE(Upload ? "upload" : "download");
    if (!Server.Running()) {
      ASSERT_NO_FATAL_FAILURE(StartServer());
    }
    TSshSession S;
    LogIn(S);
    TSftpClient C(S);
    Clock::time_point KilledAt;
    std::thread Killer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      KilledAt = Clock::now();
      Server.Kill();
    });
    const TTransferEnd End = TransferUntilItFails(C, Local(Upload ? "target" : "source"), Upload);
    Killer.join();
    EXPECT_EQ(End.Kind.rfind("error: ", 0), 0u) << End.Kind;
    EXPECT_LT(End.At - KilledAt, std::chrono::seconds(5));
    // What follows on the lost connection fails at once as well.
    EXPECT_THROW(C.Stat(Server.Data()), ENetError);
  }
}

// A window of small files, several in flight at once: every file that can
// be stored stands under its name with its bytes and its time, and each
// one the server refuses fails alone, by its name, leaving its final name
// as it was and no work file behind.
TEST_F(SshSftpTest, AWindowOfFilesFailsEachRefusedFileAlone) {
  // Writes into the folder "full" fail as on a full disk (where the fault
  // library can be preloaded into the SFTP server: not beside a sanitizer).
  if (!Sanitized)
    Server.SftpEnvironment("LD_PRELOAD='" + FaultLibrary() + "' QV_FAULT_FULL_DIR='" +
                           Local("full") + "'");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  TSshSession S;
  LogIn(S);
  TSftpClient C(S);
  const size_t N = 40;
  std::vector<std::string> Bytes(N);
  std::vector<TSftpWindowFile> Files(N);
  for (size_t I = 0; I < N; ++I) {
    const std::string Name = "f" + std::to_string(I);
    // Some files larger than one write request.
    Bytes[I] = RandomBytes(I % 5 == 0 ? 150000 : 4096 + I, int(I));
    Files[I].Work = Local(".w" + std::to_string(I));
    Files[I].Final = Local(Name);
    Files[I].Data = Bytes[I].data();
    Files[I].Size = Bytes[I].size();
    Files[I].HasSet = true;
    Files[I].Set.HasTimes = true;
    Files[I].Set.ATime = Files[I].Set.MTime = 1'600'000'000 + uint32_t(I);
    if (I % 3 == 0) ASSERT_TRUE(WriteFileText(Local(Name), "old " + Name));
  }
  // The final name is a folder that holds a file: the rename is refused.
  fs::create_directories(Local("f7/inside"));
  // The work file's folder is not there: the open is refused.
  Files[13].Work = Local("missing/.w13");
  // A file of someone else's has the work name: never written over.
  ASSERT_TRUE(WriteFileText(Local(".w21"), "not ours"));
  std::set<size_t> Refused = {7, 13, 21};
  // The server refuses the writes (the open and the close pass).
  fs::create_directories(Local("full"));
  for (size_t I : {size_t(30), size_t(31)})
    if (!Sanitized) {
      Files[I].Work = Local("full/.w" + std::to_string(I));
      Refused.insert(I);
    }
  C.UploadWindow(Files, 8);
  for (size_t I = 0; I < N; ++I) {
    SCOPED_TRACE(I);
    const std::string Name = "f" + std::to_string(I);
    if (Refused.count(I)) {
      EXPECT_EQ(Files[I].State, TSftpWindowFile::Failed);
      EXPECT_NE(Files[I].Error.find(Local(Name)), std::string::npos) << Files[I].Error;
      if (I % 3 == 0) EXPECT_EQ(ReadFileText(Local(Name)), "old " + Name);
      continue;
    }
    EXPECT_EQ(Files[I].State, TSftpWindowFile::Done) << Files[I].Error;
    EXPECT_TRUE(ReadFileText(Local(Name)) == Bytes[I]);
    struct stat St {};
    ASSERT_EQ(stat(Local(Name).c_str(), &St), 0);
    EXPECT_EQ(St.st_mtime, 1'600'000'000 + time_t(I));
    EXPECT_TRUE(Files[I].SetDone);
    EXPECT_EQ(Files[I].Held.Size, Bytes[I].size());
  }
  EXPECT_EQ(Files[13].Status, TSftpStatus::NoSuchFile);
  if (!Sanitized) {
    EXPECT_NE(Files[30].Error.find("write"), std::string::npos) << Files[30].Error;
    EXPECT_TRUE(fs::is_empty(Local("full")));
  }
  EXPECT_TRUE(fs::is_directory(Local("f7/inside")));
  EXPECT_EQ(ReadFileText(Local(".w21")), "not ours");
  EXPECT_FALSE(fs::exists(Local("f13")));
  // No work file of the window is left.
  for (const auto& E : fs::directory_iterator(Server.Data())) {
    const std::string Name = E.path().filename().string();
    EXPECT_TRUE(Name.rfind(".w", 0) != 0 || Name == ".w21") << Name;
  }
  // The connection serves on as before.
  EXPECT_EQ(C.Stat(Local("f1")).Size, Bytes[1].size());
}

// A window of new files on a server that refuses attributes on the open
// file (fsetstat) but takes them by name: each file asks again by its work
// name and arrives with its time. A final name taken meanwhile is never
// replaced by a file that must not overwrite: that file alone fails, its
// work file removed, the other file kept.
TEST_F(SshSftpTest, AWindowSetsTimesByNameAndNeverTakesAFileThatMayNotOverwrite) {
  Server.DenySftpRequests("fsetstat");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  TSshSession S;
  LogIn(S);
  TSftpClient C(S);
  const std::string Bytes = RandomBytes(3000, 11);
  std::vector<TSftpWindowFile> Files(6);
  for (size_t I = 0; I < Files.size(); ++I) {
    Files[I].Work = Local(".w" + std::to_string(I));
    Files[I].Final = Local("n" + std::to_string(I));
    Files[I].Data = Bytes.data();
    Files[I].Size = Bytes.size();
    Files[I].Overwrite = false;
    Files[I].HasSet = Files[I].SetRequired = true;
    Files[I].Set.HasTimes = true;
    Files[I].Set.ATime = Files[I].Set.MTime = 1'500'000'000 + uint32_t(I);
  }
  ASSERT_TRUE(WriteFileText(Local("n2"), "someone else's"));
  EXPECT_TRUE(C.UploadWindow(Files, 16));
  for (size_t I = 0; I < Files.size(); ++I) {
    SCOPED_TRACE(I);
    const TSftpWindowFile& F = Files[I];
    if (I == 2) {
      EXPECT_EQ(F.State, TSftpWindowFile::Failed);
      EXPECT_TRUE(F.WorkGone);
      EXPECT_TRUE(F.RenameRefused);
      EXPECT_FALSE(fs::exists(F.Work));
      continue;
    }
    EXPECT_EQ(F.State, TSftpWindowFile::Done) << F.Error;
    EXPECT_TRUE(F.SetDone);
    EXPECT_TRUE(ReadFileText(F.Final) == Bytes);
    struct stat St {};
    ASSERT_EQ(stat(F.Final.c_str(), &St), 0);
    EXPECT_EQ(St.st_mtime, 1'500'000'000 + time_t(I));
  }
  EXPECT_EQ(ReadFileText(Local("n2")), "someone else's");
}

// The server killed while a window is in flight: the upload fails as a lost
// connection, and each final name holds its old file or the whole new one,
// never a part.
TEST_F(SshSftpTest, AWindowCutOffLeavesEachNameOldOrNew) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  TSshSession S;
  LogIn(S);
  TSftpClient C(S);
  const size_t N = 1000;
  const std::string New = RandomBytes(40000, 3);
  std::vector<TSftpWindowFile> Files = ReplacingOld(N, New);
  std::atomic<bool> Stop{false};
  std::thread Killer([&] {
    // Killed once some files are in place, well before the last.
    for (auto End = Clock::now() + std::chrono::seconds(20); !Stop && Clock::now() < End;
         std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
      size_t Placed = 0;
      for (size_t I = 0; I < 200 && Placed < 30; I += 5)
        Placed += fs::file_size(Files[I].Final) == New.size() ? 1 : 0;
      if (Placed >= 30) break;
    }
    Server.Kill();
  });
  EXPECT_THROW(C.UploadWindow(Files, 16), ENetError);
  Stop = true;
  Killer.join();
  size_t Done = 0, Old = 0;
  for (size_t I = 0; I < N; ++I) {
    const std::string Got = ReadFileText(Files[I].Final);
    if (Got == "old") {
      ++Old;
      EXPECT_NE(Files[I].State, TSftpWindowFile::Done) << I;
    } else {
      ASSERT_TRUE(Got == New) << I << ": " << Got.size() << " bytes";
      ++Done;
    }
  }
  EXPECT_GE(Done, 30u);
  EXPECT_GT(Old, 0u);
}

// A stop asked for while a window is in flight: no further file starts,
// each file not yet renamed into place is left out with its work file
// removed, and every final name holds its old file or the whole new one.
TEST_F(SshSftpTest, AWindowStoppedLeavesEachNameOldOrNewAndNoWorkFile) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  TSshSession S;
  LogIn(S);
  TSftpClient C(S);
  const std::string New = RandomBytes(40000, 4);
  std::vector<TSftpWindowFile> Files = ReplacingOld(1000, New);
  const size_t N = Files.size();
  // Asked after every answer: the stop comes once 30 files are in place.
  size_t Asked = 0;
  const auto Stop = [&] {
    ++Asked;
    size_t Placed = 0;
    for (const auto& F : Files)
      Placed += F.State == TSftpWindowFile::Done ? 1 : 0;
    return Placed >= 30;
  };
  EXPECT_FALSE(C.UploadWindow(Files, 16, Stop));
  EXPECT_GT(Asked, 0u);
  size_t Done = 0, Old = 0, Waiting = 0;
  for (size_t I = 0; I < N; ++I) {
    SCOPED_TRACE(I);
    const std::string Got = ReadFileText(Files[I].Final);
    if (Files[I].State == TSftpWindowFile::Done) {
      ++Done;
      EXPECT_TRUE(Got == New) << Got.size() << " bytes";
      continue;
    }
    ++Old;
    EXPECT_EQ(Got, "old");
    if (Files[I].State == TSftpWindowFile::Waiting) {
      ++Waiting;
    } else {
      EXPECT_EQ(Files[I].State, TSftpWindowFile::Failed);
      EXPECT_NE(Files[I].Error.find(Files[I].Final), std::string::npos) << Files[I].Error;
    }
  }
  EXPECT_GE(Done, 30u);
  // At most one window more than the stop's moment reached the server.
  EXPECT_LE(Done, 30u + 16u);
  EXPECT_GE(Waiting, N - 30u - 2 * 16u);
  EXPECT_EQ(Done + Old, N);
  for (const auto& E : fs::directory_iterator(Server.Data()))
    EXPECT_NE(E.path().filename().string().rfind(".w", 0), 0u) << E.path();
  // The connection serves on, and the files left out go up later.
  for (auto& F : Files)
    if (F.State == TSftpWindowFile::Failed) F.State = TSftpWindowFile::Waiting;
  EXPECT_TRUE(C.UploadWindow(Files, 16, [] { return false; }));
  for (size_t I = 0; I < N; ++I)
    EXPECT_EQ(fs::file_size(Files[I].Final), New.size()) << I;
}

} // namespace

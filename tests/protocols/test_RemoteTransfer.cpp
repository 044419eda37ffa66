// Transfers of the remote side against vsftpd and pure-ftpd: continuing the
// work file of an earlier run, split parts, verification and renaming into
// place. The servers' files are looked at on disk, never through the side.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "DozeRARTraverser.h"
#include "DozeRAR_CIS.h"
#include "SyncMangling.h"
#include "peers/FtpServers.h"
#include "protocols/TraverserContract.h"
#include "FtpProtocol.h"

namespace {

using peers::TFtpServer;
using peers::TFtpServerKind;
using peers::TFtpServerTls;
using TraverserContractCases::BytesOf;
using TraverserContractCases::TDigestStream;
using TraverserContractCases::TPatternStream;

constexpr TFileTime When = 133500000000000000; // 2024-01-21, whole seconds
constexpr int32_t Verify = 2, RetryVerify = 4, DestExists = 1, DetectParts = 16, FindParts = 32;

struct TRunning {
  TempDir Dir{"qvrxfer"};
  TFtpServer Server;
  std::string Error;
  bool Up = false;
  explicit TRunning(TFtpServerKind Kind) : Server(Kind, TFtpServerTls::None, Dir.path() + "/s") {
    std::filesystem::create_directories(Dir.path() + "/s");
    Up = Server.Start(Error);
  }
  ~TRunning() { Server.Stop(); }
};

TRunning& ServerOf(TFtpServerKind Kind) {
  static std::map<TFtpServerKind, std::unique_ptr<TRunning>> All;
  auto& S = All[Kind];
  if (!S) S = std::make_unique<TRunning>(Kind);
  return *S;
}

// A side on a fresh folder of the server's; Disk is that folder here.
struct TRemote {
  TFtpServer* Server = nullptr;
  std::string Disk;
  UnicodeString Base;
  std::unique_ptr<tQVFolderTraverse> T;
  tQVFTPFolderTraverse* F = nullptr;

  explicit TRemote(TFtpServerKind Kind, const std::string& Case = std::string()) {
    TRunning& R = ServerOf(Kind);
    if (!R.Up) throw std::runtime_error(R.Error);
    Server = &R.Server;
    static std::atomic<int> Count{0};
    const std::string Name = Case.empty() ? "x" + std::to_string(++Count) : Case;
    Disk = Server->LocalWork() + "/" + Name;
    std::filesystem::create_directories(Disk);
    Server->Own(Disk);
    const std::string Work = Server->WorkFolder() == "/" ? "" : Server->WorkFolder();
    Base = FromNative("ftp://" + Server->Host() + ":" + std::to_string(Server->Port()) + Work +
                      "/" + Name);
    Open();
  }
  // A new traverser with a connection of its own.
  void Open() {
    RegisterFtpSide();
    TFTPSettings S;
    T.reset(FindSide(skFTP)->Make(S, TRemoteRunHooks{}, true));
    T->BasePath = Base;
    F = dynamic_cast<tQVFTPFolderTraverse*>(T.get());
    dynamic_cast<TdmDozeRAR_CIS&>(*F->dmDozeRAR).EngineSettings().TimeoutMs = 20000;
    F->SetLogin(Server->User(), Server->Password());
  }
  UnicodeString PathOf(const std::string& Rel) const { return Base + u"/" + FromNative(Rel); }
  std::string At(const std::string& Rel) const { return Disk + "/" + Rel; }
  void File(const std::string& Rel, const std::string& Content) const {
    ASSERT_TRUE(WriteFileText(At(Rel), Content));
    Server->Own(At(Rel));
  }
  std::string Read(const std::string& Rel) const {
    return std::filesystem::exists(At(Rel)) ? ReadFileText(At(Rel)) : std::string("<none>");
  }
  std::set<std::string> Names() const {
    std::set<std::string> N;
    for (const auto& E : std::filesystem::directory_iterator(Disk))
      N.insert(E.path().filename().string());
    return N;
  }
  // The work file an upload writes now: the one name of the program's own.
  std::string WorkFile() const {
    for (const std::string& N : Names())
      if (N.rfind(".~qv", 0) == 0) return At(N);
    return {};
  }
  void Put(const std::string& Rel, const std::string& Content, const TQVTransferOptions& O) {
    TStringStream Src(Content);
    T->QVPut(Src, PathOf(Rel), O);
  }
};

// The name an upload with automatic resume writes before the final one.
std::string ResumableName(const std::string& Name, int64_t Size) {
  return Native(MangledSuffixText(FromNative(Name), Size, When));
}

ino_t InodeOf(const std::string& P) {
  struct stat St {};
  return ::stat(P.c_str(), &St) == 0 ? St.st_ino : 0;
}

int64_t MTimeOf(const std::string& P) {
  struct stat St {};
  return ::stat(P.c_str(), &St) == 0 ? int64_t(St.st_mtime) : -1;
}

AnsiString DigestOfFile(const std::string& P) {
  TDigestStream D;
  const std::string B = ReadFileText(P);
  if (!B.empty()) D.Write(B.data(), int32_t(B.size()));
  return D.Hex();
}

AnsiString DigestOfPattern(int64_t Size) {
  TPatternStream P(Size);
  TDigestStream D;
  std::vector<char> Buf(1 << 20);
  for (int32_t N; (N = P.Read(Buf.data(), int32_t(Buf.size()))) > 0;)
    D.Write(Buf.data(), N);
  return D.Hex();
}

// Ends the sessions of the servers this test started (the children of its
// children): a connection lost midway, the servers still listening.
int KillServerSessions() {
  std::map<pid_t, pid_t> Parent;
  for (const auto& E : std::filesystem::directory_iterator("/proc")) {
    const std::string N = E.path().filename().string();
    if (N.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string Stat = ReadFileText(E.path() / "stat");
    const size_t Close = Stat.rfind(')');
    if (Close == std::string::npos) continue;
    std::istringstream Rest(Stat.substr(Close + 2));
    std::string State;
    pid_t PPid = 0;
    Rest >> State >> PPid;
    Parent[pid_t(std::stoi(N))] = PPid;
  }
  // Below a listener (a child of ours) at any depth.
  auto Session = [&](pid_t Pid) {
    const auto Own = Parent.find(Pid);
    pid_t At = Own == Parent.end() ? 0 : Own->second;
    for (int Depth = 0; Depth < 16 && At > 1; ++Depth) {
      const auto Up = Parent.find(At);
      if (Up == Parent.end()) return false;
      if (Up->second == getpid()) return true;
      At = Up->second;
    }
    return false;
  };
  int Killed = 0;
  for (const auto& Entry : Parent)
    if (Session(Entry.first) && ::kill(Entry.first, SIGKILL) == 0) ++Killed;
  return Killed;
}

class RemoteTransfer : public ::testing::TestWithParam<TFtpServerKind> {};

std::string TransferServerName(const ::testing::TestParamInfo<TFtpServerKind>& I) {
  return I.param == TFtpServerKind::Vsftpd ? "Vsftpd" : "PureFtpd";
}

// A work file that an earlier run left under the resumable name is
// continued when it holds more than 100 KiB of the file, sent again when it
// holds less, and only renamed when it is whole; the final name gets the
// whole file and the work file goes.
TEST_P(RemoteTransfer, AutoResumeContinuesTheWorkFileOfAnEarlierRun) {
  const std::string Content = RandomBytes(600000, 5);
  const int64_t Size = int64_t(Content.size());
  struct TCase {
    int64_t Left; // bytes the earlier run left; -1 none
    bool Resumes;
    bool Moves; // bytes go to the server at all
  };
  for (const TCase& C :
       {TCase{-1, false, true}, TCase{102400, false, true}, TCase{102401, true, true},
        TCase{400000, true, true}, TCase{Size, false, false}}) {
    SCOPED_TRACE(C.Left);
    TRemote R(GetParam());
    R.File("f", "old content");
    if (C.Left >= 0) R.File(ResumableName("f", Size), Content.substr(0, size_t(C.Left)));
    TQVTransferOptions O;
    O.AutoResume = true;
    O.TargetTime = When;
    O.ExpectedSize = Size;
    int64_t First = -1;
    O.Progress = [&](int64_t Done) {
      if (First < 0) First = Done;
      return true;
    };
    R.Put("f", Content, O);
    EXPECT_EQ(R.Read("f") == Content, true);
    EXPECT_EQ(R.Names(), std::set<std::string>{"f"});
    EXPECT_EQ(R.F->ActuallyResumed, C.Resumes);
    if (C.Resumes) {
      EXPECT_EQ(R.F->ResumedFrom, C.Left);
      EXPECT_GT(First, C.Left);
    }
    EXPECT_EQ(First >= 0, C.Moves);
  }
}

// A run killed during a large upload with automatic resume leaves nothing
// under the final name; the next run continues the work file and ends
// with the whole file under its name.
TEST_P(RemoteTransfer, KilledUploadResumesInTheNextRun_Slow) {
  const int64_t Size = int64_t(200) << 20;
  TRemote R(GetParam());
  R.File("big.bin", "the old version");
  const std::string Work = R.At(ResumableName("big.bin", Size));
  TQVTransferOptions O;
  O.AutoResume = true;
  O.TargetTime = When;
  O.ExpectedSize = Size;
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    // A run of its own that goes slowly enough to be killed midway.
    try {
      R.Open();
      TQVTransferOptions Slow = O;
      Slow.Progress = [](int64_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return true;
      };
      TPatternStream Src(Size);
      R.T->QVPut(Src, R.PathOf("big.bin"), Slow);
    } catch (...) {
    }
    _exit(0);
  }
  const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::error_code Ec;
  while (std::chrono::steady_clock::now() < Until &&
         int64_t(std::filesystem::file_size(Work, Ec)) < (int64_t(20) << 20))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  kill(Child, SIGKILL);
  int Status = 0;
  waitpid(Child, &Status, 0);
  const int64_t Left = int64_t(std::filesystem::file_size(Work, Ec));
  ASSERT_FALSE(Ec) << "the work file did not appear";
  ASSERT_GE(Left, int64_t(20) << 20);
  ASSERT_LT(Left, Size) << "the upload ended before it was killed";
  EXPECT_EQ(R.Read("big.bin"), "the old version");

  TPatternStream Src(Size);
  R.T->QVPut(Src, R.PathOf("big.bin"), O);
  EXPECT_TRUE(R.F->ActuallyResumed);
  EXPECT_GE(R.F->ResumedFrom, Left - (int64_t(1) << 20));
  EXPECT_EQ(std::filesystem::file_size(R.At("big.bin")), uint64_t(Size));
  EXPECT_EQ(DigestOfFile(R.At("big.bin")), DigestOfPattern(Size));
  EXPECT_EQ(R.Names(), std::set<std::string>{"big.bin"});
}

// 25 MiB in parts of 10 MiB: three parts named by the whole size, joined
// again on the way back from the name or from any of its parts. A second
// upload skips only the parts that hold the same bytes, not those of the
// same size.
TEST_P(RemoteTransfer, SplitPartsUpAndBackAgain_Slow) {
  const int64_t Size = int64_t(25) << 20, Part = int64_t(10) << 20;
  TRemote R(GetParam());
  const std::string Content = RandomBytes(size_t(Size), 11);
  TQVTransferOptions O;
  O.SplitSize = Part;
  O.ExpectedSize = Size;
  O.TargetTime = When;
  O.NeedEffectiveDestStamp = true;
  R.Put("video.mkv", Content, O);
  const std::string P1 = "video.mkv.s26214400.part0001", P2 = "video.mkv.s26214400.part0002",
                    P3 = "video.mkv.s26214400.part0003";
  EXPECT_EQ(R.Names(), (std::set<std::string>{P1, P2, P3}));
  EXPECT_EQ(std::filesystem::file_size(R.At(P1)), uint64_t(Part));
  EXPECT_EQ(std::filesystem::file_size(R.At(P3)), uint64_t(5) << 20);
  EXPECT_EQ(R.Read(P1) + R.Read(P2) + R.Read(P3) == Content, true);
  for (const std::string& P : {P1, P2, P3})
    EXPECT_EQ(MTimeOf(R.At(P)), (When - FileTimeUnixEpoch) / 10000000) << P;

  for (const std::string& Ask : {std::string("video.mkv"), P2}) {
    SCOPED_TRACE(Ask);
    TQVTransferOptions G;
    G.OpFlags = DetectParts | FindParts;
    TStringStream Got;
    R.T->QVGet(R.PathOf(Ask), Got, G);
    EXPECT_EQ(BytesOf(Got).size(), Content.size());
    EXPECT_EQ(BytesOf(Got) == Content, true);
  }

  // Part 2 changed on the server, its size kept: it is sent again, the
  // others stay as they are.
  std::string Spoiled = R.Read(P2);
  Spoiled[1000] = char(Spoiled[1000] ^ 0x55);
  R.File(P2, Spoiled);
  const ino_t I1 = InodeOf(R.At(P1)), I3 = InodeOf(R.At(P3));
  TQVTransferOptions Again = O;
  Again.OpFlags = DestExists;
  R.Put("video.mkv", Content, Again);
  EXPECT_EQ(R.Read(P1) + R.Read(P2) + R.Read(P3) == Content, true);
  EXPECT_EQ(InodeOf(R.At(P1)), I1);
  EXPECT_EQ(InodeOf(R.At(P3)), I3);
  EXPECT_EQ(R.Names(), (std::set<std::string>{P1, P2, P3}));

  // A part missing while the name promises more: no whole file is made up.
  std::filesystem::remove(R.At(P3));
  TQVTransferOptions G;
  G.OpFlags = DetectParts | FindParts;
  TStringStream Got;
  try {
    R.T->QVGet(R.PathOf("video.mkv"), Got, G);
    ADD_FAILURE() << "a file of two parts out of three was taken as whole";
  } catch (const std::exception& E) {
    EXPECT_NE(std::string(E.what()).find("Not all parts found. Part 3 not found for video.mkv"),
              std::string::npos)
        << E.what();
  }
}

// A verified upload whose copy reads back wrong is no success and never
// takes the name; with a retry asked for, one more copy is made. A
// verification stopped midway is no success either.
TEST_P(RemoteTransfer, VerifiedUploadTakesTheNameOnlyWhenItReadsBackRight) {
  const std::string Content = RandomBytes(24 << 20, 7);
  const int64_t Size = int64_t(Content.size());
  struct TCase {
    const char* Name;
    int32_t Flags;
    int Spoil;       // copies spoiled on the server while they are read back
    bool StopVerify; // the run stops during the verification
    const char* Fails;
  };
  for (const TCase& C :
       {TCase{"clean", Verify, 0, false, nullptr},
        TCase{"spoiled", Verify, 1, false, "Binary verification failed."},
        TCase{"spoiled, retried", Verify + RetryVerify, 1, false, nullptr},
        TCase{"spoiled twice", Verify + RetryVerify, 2, false, "Binary verification failed."},
        TCase{"stopped", Verify, 0, true, "Operation abgebrochen"}}) {
    SCOPED_TRACE(C.Name);
    TRemote R(GetParam());
    R.File("f", "old content");
    TQVTransferOptions O;
    O.OpFlags = C.Flags;
    O.ExpectedSize = Size;
    int Spoiled = 0;
    bool SpoiledThisCheck = false, Verifying = false;
    int64_t Last = 0;
    // A copy's progress climbs to Size; its verification's then runs in the
    // last twentieth. While the copy is read back, its last byte changes on
    // the server (the file is far larger than what the sockets hold).
    O.Progress = [&](int64_t Done) {
      Verifying = (Verifying || Last == Size) && Done >= Size * 19 / 20;
      Last = Done;
      if (!Verifying) {
        SpoiledThisCheck = false;
        return true;
      }
      if (C.StopVerify) return false;
      if (Spoiled < C.Spoil && !SpoiledThisCheck) {
        const std::string W = R.WorkFile();
        const int Fd = ::open(W.c_str(), O_WRONLY);
        const char X = char(Content.back() ^ 0x5a);
        if (Fd >= 0 && ::pwrite(Fd, &X, 1, Size - 1) == 1) ++Spoiled, SpoiledThisCheck = true;
        if (Fd >= 0) ::close(Fd);
      }
      return true;
    };
    std::string Failure;
    try {
      R.Put("f", Content, O);
    } catch (const std::exception& E) {
      Failure = E.what();
    }
    EXPECT_EQ(Spoiled, C.Spoil);
    if (C.Fails) {
      EXPECT_NE(Failure.find(C.Fails), std::string::npos) << Failure;
      EXPECT_EQ(R.Read("f") == "old content", true);
    } else {
      EXPECT_EQ(Failure, "");
      EXPECT_EQ(R.Read("f") == Content, true);
    }
    EXPECT_EQ(R.Names(), std::set<std::string>{"f"});
  }
}

// A verified download is compared with the server's file once more: a
// copy that differs, or one that cannot be read back, is no success.
TEST_P(RemoteTransfer, VerifiedDownloadFailsWhenTheCopyDiffers) {
  const std::string Content = RandomBytes(1 << 20, 8);
  const int64_t Size = int64_t(Content.size());
  for (const char* Case : {"clean", "changed", "changed, retried", "unreadable"}) {
    SCOPED_TRACE(Case);
    TRemote R(GetParam());
    R.File("d", Content);
    const std::string C = Case;
    const bool Retry = C == "changed, retried";
    TQVTransferOptions O;
    O.OpFlags = Retry ? Verify + RetryVerify : Verify;
    O.ExpectedSize = Size;
    bool Changed = false;
    O.Progress = [&](int64_t Done) {
      // Read whole: the server's file changes before the comparison.
      if (C.rfind("changed", 0) == 0 && Done == Size && !Changed) {
        const int Fd = ::open(R.At("d").c_str(), O_WRONLY);
        const char X = char(Content[5] ^ 0x33);
        Changed = Fd >= 0 && ::pwrite(Fd, &X, 1, 5) == 1;
        if (Fd >= 0) ::close(Fd);
      }
      return true;
    };
    TStringStream Dest;
    TDigestStream WriteOnly;
    std::string Failure;
    try {
      if (C == "unreadable")
        R.T->QVGet(R.PathOf("d"), WriteOnly, O);
      else
        R.T->QVGet(R.PathOf("d"), Dest, O);
    } catch (const std::exception& E) {
      Failure = E.what();
    }
    if (C == "clean") {
      EXPECT_EQ(Failure, "");
      EXPECT_EQ(BytesOf(Dest) == Content, true);
    } else if (Retry) {
      // One more copy: the server's file as it now stands.
      EXPECT_EQ(Failure, "");
      EXPECT_EQ(BytesOf(Dest) == R.Read("d"), true);
      EXPECT_EQ(BytesOf(Dest) != Content, true);
    } else {
      EXPECT_NE(Failure.find("Binary verification failed"), std::string::npos) << Failure;
    }
    if (C != "clean" && C != "unreadable") {
      EXPECT_TRUE(Changed);
    }
  }
}

// When the new file cannot take its name, the old one keeps it, also where
// the name ends in ".bak", and no other name is left behind.
TEST_P(RemoteTransfer, FailedRenameKeepsTheOldFile) {
  const std::string Content = RandomBytes(1 << 20, 3);
  for (const std::string Name : {"report", "report.bak"}) {
    SCOPED_TRACE(Name);
    TRemote R(GetParam());
    R.File(Name, "old content");
    TQVTransferOptions O;
    O.OpFlags = Verify;
    O.ExpectedSize = int64_t(Content.size());
    bool Gone = false;
    int64_t Last = 0;
    // The new file vanishes while it is compared: its rename must fail.
    O.Progress = [&](int64_t Done) {
      if (!Gone && Last == int64_t(Content.size())) {
        const std::string W = R.WorkFile();
        Gone = !W.empty() && std::filesystem::remove(W);
      }
      Last = Done;
      return true;
    };
    EXPECT_ANY_THROW(R.Put(Name, Content, O));
    EXPECT_TRUE(Gone);
    EXPECT_EQ(R.Read(Name) == "old content", true);
    EXPECT_EQ(R.Names(), std::set<std::string>{Name});
    // Where nothing stands in the way, the name is replaced whole.
    O.Progress = nullptr;
    R.Put(Name, Content, O);
    EXPECT_EQ(R.Read(Name) == Content, true);
    EXPECT_EQ(R.Names(), std::set<std::string>{Name});
  }
}

// A connection lost midway after some progress: the transfer goes on at
// once from what the other end already holds, and ends whole. (The file is
// far larger than what the sockets hold, so that it is really midway.)
TEST_P(RemoteTransfer, LostConnectionMidwayContinuesFromWhatArrived) {
  const std::string Content = RandomBytes(32 << 20, 12);
  const int64_t Size = int64_t(Content.size());
  for (const bool Up : {true, false}) {
    SCOPED_TRACE(Up ? "upload" : "download");
    TRemote R(GetParam());
    if (!Up) R.File("d", Content);
    TQVTransferOptions O;
    O.ExpectedSize = Size;
    int Killed = 0;
    // Sent is not stored: the sockets may still hold all of it.
    auto ServerHoldsSome = [&] {
      if (!Up) return true;
      std::error_code E;
      for (const std::string& N : R.Names())
        if (std::filesystem::file_size(R.At(N), E) >= (1u << 20) && !E) return true;
      return false;
    };
    O.Progress = [&](int64_t Done) {
      if (Done >= (3 << 20) && Killed == 0 && ServerHoldsSome()) Killed = KillServerSessions();
      return true;
    };
    if (Up) {
      R.Put("d", Content, O);
      EXPECT_EQ(R.Read("d") == Content, true);
    } else {
      TStringStream Got;
      R.T->QVGet(R.PathOf("d"), Got, O);
      EXPECT_EQ(BytesOf(Got) == Content, true);
    }
    EXPECT_GT(Killed, 0);
    EXPECT_TRUE(R.F->ActuallyResumed);
    EXPECT_GT(R.F->ResumedFrom, 0);
    EXPECT_EQ(R.Names(), std::set<std::string>{"d"});
  }
}

// A download that appends continues after what the destination holds.
TEST_P(RemoteTransfer, AppendingDownloadContinues) {
  TRemote R(GetParam());
  const std::string Content = RandomBytes(700000, 2);
  R.File("d", Content);
  TStringStream Dest(Content.substr(0, 300000));
  TQVTransferOptions O;
  O.Append = true;
  O.ExpectedSize = int64_t(Content.size());
  R.T->QVGet(R.PathOf("d"), Dest, O);
  EXPECT_EQ(BytesOf(Dest) == Content, true);
  EXPECT_TRUE(R.F->ActuallyResumed);
  EXPECT_EQ(R.F->ResumedFrom, 300000);
}

// The adapter's download to a local file that may not overwrite leaves an
// existing file alone.
TEST_P(RemoteTransfer, DownloadToAFileThatMayNotBeOverwritten) {
  TRemote R(GetParam());
  R.File("d", "server");
  TempDir Local{"qvrxferlocal"};
  const std::string P = Local.path() + "/d";
  ASSERT_TRUE(WriteFileText(P, "local"));
  TdmDozeRAR_Base& A = R.F->Adapter();
  const std::string Remote = R.F->ServerPath(R.PathOf("d"));
  EXPECT_ANY_THROW(A.FTPGet(Remote, FromNative(P), false, false));
  EXPECT_EQ(ReadFileText(P), "local");
  A.FTPGet(Remote, FromNative(P), true, false);
  EXPECT_EQ(ReadFileText(P), "server");
}

// A plain download into a local file: the whole file, or none at all.
TEST_P(RemoteTransfer, DownloadFileGivesTheWholeFileOrNone) {
  TRemote R(GetParam());
  const std::string Content = RandomBytes(300000, 4);
  R.File("d", Content);
  TempDir Local{"qvrxferdl"};
  const std::string P = Local.path() + "/got.$$$";
  R.T->DownloadFile(R.PathOf("d"), FromNative(P));
  EXPECT_EQ(ReadFileText(P) == Content, true);
  EXPECT_ANY_THROW(R.T->DownloadFile(R.PathOf("missing"), FromNative(P)));
  EXPECT_FALSE(std::filesystem::exists(P));
}

// A path that carries a log-in never shows it in what a transfer reports.
TEST_P(RemoteTransfer, MessagesNeverShowTheLogin) {
  TRemote R(GetParam());
  const UnicodeString Marker = u"://";
  UnicodeString WithLogin = R.Base;
  WithLogin.insert(WithLogin.find(Marker) + Marker.size(),
                   FromNative(R.Server->User() + ":Pw-8d1e@"));
  for (const UnicodeString& Path : {WithLogin + u"/", WithLogin + u"/missing"}) {
    std::string Failure = "no failure";
    try {
      TStringStream Got;
      R.T->QVGet(Path, Got, {});
    } catch (const std::exception& E) {
      Failure = E.what();
    }
    EXPECT_NE(Failure, "no failure");
    EXPECT_EQ(Failure.find("Pw-8d1e"), std::string::npos) << Failure;
    try {
      TStringStream Src("x");
      R.T->QVPut(Src, Path, {});
    } catch (const std::exception& E) {
      EXPECT_EQ(std::string(E.what()).find("Pw-8d1e"), std::string::npos) << E.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ftp, RemoteTransfer,
                         ::testing::Values(TFtpServerKind::Vsftpd, TFtpServerKind::PureFtpd),
                         TransferServerName);

} // namespace

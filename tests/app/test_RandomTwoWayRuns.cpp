// Seeded random two-way runs, checked against a model: between runs the
// test edits, deletes, renames and adds files on both sides (also edits of
// one size within the listed minute or second, and edits of one file on
// both sides), runs the profile as a user does, and after every run
// compares what each side holds with what the model says it must: nothing
// lost, every change carried over, and the runs settle. The right side is a
// local folder, vsftpd (LIST) or sshd.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "FtpRunSupport.h"
#include "peers/SshServers.h"
#include "TestLabels.h"

namespace {

using namespace ftp_runs;
using peers::TSshServer;
namespace fs = std::filesystem;

enum class TRight { Local, Ftp, Sftp };

struct TRandomCase {
  TRight Right;
  uint32_t Seed;
  // The first times ten minutes before a midnight: times on the minute of
  // midnight are a whole day's to a comparison that takes them for dates.
  bool BeforeMidnight = false;
};
void PrintTo(const TRandomCase& C, std::ostream* O) {
  *O << int(C.Right) << "/" << C.Seed;
}

class RandomTwoWay : public FtpRunTest, public ::testing::WithParamInterface<TRandomCase> {
protected:
  void SetUp() override {
    FtpRunTest::SetUp();
    Kind = GetParam().Right;
    Rng.seed(GetParam().Seed);
    Left = Dir + "/left";
    fs::create_directories(Left);
    if (Kind == TRight::Ftp) {
      StartServer(TFtpServerKind::Vsftpd, TFtpServerTls::None);
      Right = Remote;
      RightSide = {"/RIGHT=" + Side(Url()), FtpSettings("Right")};
    } else if (Kind == TRight::Sftp) {
      for (const char* D : {"logs", "db", "server"})
        fs::create_directories(Dir + "/" + D);
      ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
      ASSERT_EQ(chmod(Dir.c_str(), 0755), 0);
      Ssh = std::make_unique<TSshServer>(Dir + "/server");
      Ssh->WantPasswordAccount();
      std::string Error;
      ASSERT_TRUE(Ssh->Start(Error)) << Error;
      Right = Ssh->Data() + "/data";
      fs::create_directories(Right);
      Ssh->Own(Right);
      RightSide = {"/RIGHT=" + Side("sftp://" + Ssh->PasswordUser() + ":" + Ssh->Password() +
                                    "@127.0.0.1:" + std::to_string(Ssh->Port()) + Right + "/"),
                   "/RightFTPSettings=SFTP:Flags=UTF8"};
    } else {
      for (const char* D : {"logs", "db"})
        fs::create_directories(Dir + "/" + D);
      Right = Dir + "/right";
      fs::create_directories(Right);
    }
    // A whole minute and 10 s: 20 s later is the same listed minute.
    const time_t Now = time(nullptr) - 86400;
    Clock = (GetParam().BeforeMidnight ? Now - Now % 86400 - 600 : Now - Now % 60) + 10;
  }
  void TearDown() override {
    if (Ssh) Ssh->Stop();
    Ssh.reset();
    FtpRunTest::TearDown();
  }

  // What a side must hold of a file.
  struct TFile {
    std::string Bytes;
    time_t Time = 0;
  };

  std::string Text(size_t N) {
    std::string S(N, 'a');
    for (char& C : S)
      C = char('a' + Rng() % 26);
    return S;
  }
  std::string RandomText() { return Text(1 + Rng() % 30); }
  // The next time of an edit: later than every record, in another minute.
  time_t Later() { return Clock += 120; }
  std::string Root(bool R) const { return R ? Right : Left; }
  // Writes a side's file, with a fraction of a second on a local side.
  void Write(bool R, const std::string& Rel, const std::string& Bytes, time_t T, long Nanos = 0) {
    const std::string P = Root(R) + "/" + Rel;
    fs::create_directories(fs::path(P).parent_path());
    ASSERT_TRUE(WriteFileText(P, Bytes)) << P;
    const long N = R && Kind != TRight::Local ? 0 : Nanos;
    const timespec Times[2] = {{T, N}, {T, N}};
    ASSERT_EQ(utimensat(AT_FDCWD, P.c_str(), Times, 0), 0) << P;
  }
  void OwnRight() {
    if (Kind == TRight::Ftp) OwnAll(Right);
    if (Kind != TRight::Sftp) return;
    Ssh->Own(Right);
    std::error_code Ec;
    for (const auto& E : fs::recursive_directory_iterator(Right, Ec))
      Ssh->Own(E.path().string());
  }
  // A third of the names in a sub-folder: "sub", or with QV_RANDOM_FOLDERS=N
  // (N > 1) one of "sub0" to "sub<N-1>", whose listings run in parallel.
  std::string FreshName() {
    static const long Folders = [] {
      const char* N = getenv("QV_RANDOM_FOLDERS");
      return N ? std::max(1L, strtol(N, nullptr, 10)) : 1L;
    }();
    std::string Sub;
    if (Rng() % 3 == 0) Sub = Folders > 1 ? "sub" + std::to_string(Rng() % Folders) + "/" : "sub/";
    return Sub + "f" + std::to_string(++Names) + ".txt";
  }
  TAppRun RunIt() {
    std::vector<std::string> Args{"/INI=" + Ini, "/RUN=" + Name};
    if (Kind == TRight::Sftp) Args.push_back("/ACCEPTSERVER");
    const TAppRun R = Run(Args);
    // Neither a crash nor a run ended by its time limit (128 + a signal).
    EXPECT_LT(R.Exit, 128) << "run crashed or hung\n" << R.Output << LogsText();
    return R;
  }
  // Each side against the model, after a run.
  void Check(const std::string& What, const TAppRun& R) {
    std::map<std::string, std::string> WantL, WantR;
    const auto Listed = [](const std::string& Bytes) {
      return std::to_string(Bytes.size()) + " " + Bytes;
    };
    for (const auto& [N, F] : Agreed)
      WantL[N] = WantR[N] = Listed(F.Bytes);
    for (const auto& [N, Both] : Conflicts) {
      WantL[N] = Listed(Both.first);
      WantR[N] = Listed(Both.second);
    }
    EXPECT_EQ(Differences(WantL, ContentsBelow(Left)), "") << What << ": left\n"
                                                           << R.Output << LogsText();
    EXPECT_EQ(Differences(WantR, ContentsBelow(Right)), "") << What << ": right\n"
                                                            << R.Output << LogsText();
    if (Conflicts.empty()) {
      EXPECT_EQ(R.Exit, ecSuccess) << What << "\n" << R.Output;
    }
  }

  // One round of changes on both sides, each on a name no other change of
  // the round touches.
  void Round(int N) {
    std::vector<std::string> Untouched;
    for (const auto& [Name_, F] : Agreed)
      Untouched.push_back(Name_);
    std::shuffle(Untouched.begin(), Untouched.end(), Rng);
    const int Ops = 2 + int(Rng() % 4);
    std::string Log;
    for (int I = 0; I < Ops; ++I) {
      const bool R = Rng() % 2;
      const int Op = int(Rng() % 6);
      if (Op == 0 || Untouched.empty()) {
        const std::string F = FreshName();
        const TFile New{RandomText(), Later()};
        Write(R, F, New.Bytes, New.Time, 200000000);
        Agreed[F] = New;
        Log += " new " + F;
        continue;
      }
      const std::string F = Untouched.back();
      Untouched.pop_back();
      TFile& A = Agreed[F];
      if (Op == 1) {
        // An edit, as often as not of the same size.
        const TFile New{Rng() % 2 ? Text(A.Bytes.size()) : RandomText(), Later()};
        Write(R, F, New.Bytes, New.Time, 300000000);
        A = New;
        Log += " edit " + F;
      } else if (Op == 2) {
        fs::remove(Root(R) + "/" + F);
        Agreed.erase(F);
        Log += " delete " + F;
      } else if (Op == 3) {
        const std::string To = FreshName();
        fs::create_directories(fs::path(Root(R) + "/" + To).parent_path());
        fs::rename(Root(R) + "/" + F, Root(R) + "/" + To);
        Agreed[To] = A;
        Agreed.erase(F);
        Log += " rename " + F + " " + To;
      } else if (Op == 4) {
        // Deleted on one side, edited to the same size on the other within
        // the recorded minute (the listed one on FTP): the edit comes back.
        const time_t T = Kind == TRight::Ftp ? A.Time + 20 : Later();
        const TFile New{Text(A.Bytes.size()), T};
        fs::remove(Root(R) + "/" + F);
        Write(!R, F, New.Bytes, New.Time, 400000000);
        A = New;
        Log += " delete+edit " + F;
      } else {
        // Edited on both sides, the right one to the same size within the
        // recorded minute on FTP, else both within one second: a conflict
        // the rule leaves to the user, both edits kept.
        const time_t T = Later();
        const std::string L = Rng() % 2 ? Text(A.Bytes.size()) : RandomText();
        const std::string Rb = Text(A.Bytes.size());
        Write(false, F, L, T, 600000000);
        Write(true, F, Rb, Kind == TRight::Ftp ? A.Time + 20 : T, 300000000);
        Conflicts[F] = {L, Rb};
        Agreed.erase(F);
        Log += " both " + F;
      }
    }
    OwnRight();
    const TAppRun R = RunIt();
    Check("round " + std::to_string(N) + ":" + Log, R);
    if (Conflicts.empty()) return;
    // The user settles each conflict: the left copy on both sides, which the
    // next run finds in sync.
    for (const auto& [F, Both] : Conflicts) {
      const time_t T = Later();
      Write(false, F, Both.first, T);
      Write(true, F, Both.first, T);
      Agreed[F] = {Both.first, T};
    }
    Conflicts.clear();
    OwnRight();
    Check("round " + std::to_string(N) + ", conflicts settled", RunIt());
  }

  void RunSeed(int Rounds) {
    for (int I = 0; I < 6; ++I) {
      const std::string F = FreshName();
      Agreed[F] = {RandomText(), Later()};
      Write(false, F, Agreed[F].Bytes, Agreed[F].Time, 100000000);
    }
    for (int I = 0; I < 2; ++I) {
      const std::string F = FreshName();
      Agreed[F] = {RandomText(), Later()};
      Write(true, F, Agreed[F].Bytes, Agreed[F].Time);
    }
    OwnRight();
    Name = Unique("random " + std::to_string(int(Kind)) + " " + std::to_string(GetParam().Seed));
    std::vector<std::string> Settings{"/MODE=RAVELMARK", "/LEFT=" + Left + "/", "L2R", "R2L",
                                      "/DateConflictAction=dcaNothing"};
    if (Kind == TRight::Local) Settings.push_back("/RIGHT=" + Right + "/");
    Settings.insert(Settings.end(), RightSide.begin(), RightSide.end());
    const TAppRun Made = Add(Name, Settings);
    ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
    Check("first run", RunIt());
    for (int N = 1; N <= Rounds && !HasFailure(); ++N)
      Round(N);
    // The runs settle: with nothing changed, at most two more runs.
    bool Settled = false;
    for (int I = 0; I < 3 && !Settled && !HasFailure(); ++I) {
      const TAppRun R = RunIt();
      Check("settling", R);
      Settled = R.Output.find("Summary: 0 files copied, 0 deleted") != std::string::npos;
    }
    EXPECT_TRUE(Settled || HasFailure()) << LogsText();
  }

  TRight Kind = TRight::Local;
  std::mt19937 Rng;
  std::unique_ptr<TSshServer> Ssh;
  std::string Left, Right, Name;
  std::vector<std::string> RightSide;
  std::map<std::string, TFile> Agreed;
  std::map<std::string, std::pair<std::string, std::string>> Conflicts;
  time_t Clock = 0;
  int Names = 0;
};

QV_DATABASE_SUITE(RandomTwoWay);

TEST_P(RandomTwoWay, NothingIsLostAndTheRunsSettle) {
  RunSeed(4);
}

using RandomTwoWayMore = RandomTwoWay;
QV_DATABASE_SUITE(RandomTwoWayMore);

TEST_P(RandomTwoWayMore, NothingIsLostAndTheRunsSettle_Slow) {
  RunSeed(8);
}

std::string CaseName(const ::testing::TestParamInfo<TRandomCase>& I) {
  const char* K[] = {"Local", "Ftp", "Sftp"};
  return std::string(K[int(I.param.Right)]) + "_" + std::to_string(I.param.Seed) +
         (I.param.BeforeMidnight ? "_Midnight" : "");
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomTwoWay,
                         ::testing::Values(TRandomCase{TRight::Local, 1},
                                           TRandomCase{TRight::Local, 2},
                                           TRandomCase{TRight::Ftp, 1}, TRandomCase{TRight::Ftp, 2},
                                           TRandomCase{TRight::Sftp, 1},
                                           TRandomCase{TRight::Sftp, 2}),
                         CaseName);

// Seeds 10 on, six of each kind of right side and two runs before a
// midnight; QV_RANDOM_SEEDS=N takes N seeds instead (without the midnight
// ones), and QV_RANDOM_SIDES (say "Ftp,Sftp") only the kinds it names, for
// a longer search by hand (bench/random_twoway.sh).
std::vector<TRandomCase> MoreSeeds() {
  const char* Count = getenv("QV_RANDOM_SEEDS");
  const char* Sides = getenv("QV_RANDOM_SIDES");
  const uint32_t N = Count && *Count ? uint32_t(std::max(1L, strtol(Count, nullptr, 10))) : 6;
  const auto Wanted = [&](const char* K) {
    return !Sides || !*Sides || std::string(Sides).find(K) != std::string::npos;
  };
  std::vector<TRandomCase> V;
  const std::pair<TRight, const char*> Kinds[] = {
      {TRight::Local, "Local"}, {TRight::Ftp, "Ftp"}, {TRight::Sftp, "Sftp"}};
  for (const auto& [K, Name] : Kinds)
    if (Wanted(Name))
      for (uint32_t S = 10; S < 10 + N; ++S)
        V.push_back({K, S});
  if (Count && *Count) return V;
  if (Wanted("Ftp")) V.push_back({TRight::Ftp, 13, true});
  if (Wanted("Sftp")) V.push_back({TRight::Sftp, 13, true});
  return V;
}
INSTANTIATE_TEST_SUITE_P(Seeds, RandomTwoWayMore, ::testing::ValuesIn(MoreSeeds()), CaseName);

} // namespace

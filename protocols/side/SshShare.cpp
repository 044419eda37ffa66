// The SSH master connection a run's calls share (see SshShare.h).
#include "SshShare.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "RunCommand.h"

namespace {

using TClock = std::chrono::steady_clock;

// A master is started at most this often a run: one that keeps dying
// leaves the calls to log in on their own.
constexpr int MostStarts = 5;

// The folder the run's private folder goes in: the user's runtime folder
// when it is the user's own and closed to others, else the temporary one.
std::string PlaceOfFolder() {
  if (const char* X = getenv("XDG_RUNTIME_DIR"); X && *X == '/') {
    struct stat St {};
    if (lstat(X, &St) == 0 && S_ISDIR(St.st_mode) && St.st_uid == geteuid() &&
        (St.st_mode & 077) == 0)
      return X;
  }
  if (const char* T = getenv("TMPDIR"); T && *T == '/') return T;
  return "/tmp";
}

// A path ssh takes in "ControlPath" as it is: no "%" token, no "~", no
// blank or quote its option parser would read.
bool PlainPath(const std::string& P) {
  return std::all_of(P.begin(), P.end(), [](char C) {
    return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '/' ||
           C == '.' || C == '_' || C == '-';
  });
}

// The master binds a name of the socket's own with 17 characters more
// before it takes the socket's name.
bool FitsASocket(const std::string& P) {
  return P.size() + 17 < sizeof(sockaddr_un{}.sun_path);
}

bool IsSocket(const std::string& P) {
  struct stat St {};
  return lstat(P.c_str(), &St) == 0 && S_ISSOCK(St.st_mode);
}

std::string ProcText(pid_t Pid) {
  std::string Text;
  FILE* F = fopen(("/proc/" + std::to_string(Pid) + "/cmdline").c_str(), "re");
  if (!F) return Text;
  char Buf[4096];
  for (size_t N; (N = fread(Buf, 1, sizeof Buf, F)) > 0;)
    Text.append(Buf, N);
  fclose(F);
  return Text;
}

// The process Pid is still the master of Socket (not a later one of the
// same number).
bool MasterAlive(pid_t Pid, const std::string& Socket) {
  return Pid > 0 && kill(Pid, 0) == 0 && ProcText(Pid).find(Socket) != std::string::npos;
}

// Runs ssh with Args (bounded by Seconds and Aborting); its exit code, -1
// when it did not end. Lines receives its output.
int RunSsh(const std::vector<std::string>& Args, int Seconds, const std::function<bool()>& Aborting,
           std::vector<std::string>& Lines) {
  TPreparedCommand C;
  C.Argv = {"ssh"};
  C.Argv.insert(C.Argv.end(), Args.begin(), Args.end());
  TExecOptions X;
  X.OwnProcessGroup = true;
  X.FastPolling = true;
  X.StopIfStillRunning = true;
  const auto Deadline = TClock::now() + std::chrono::seconds(Seconds);
  const TCommandResult R = ExecAndWait(
      C, [&](int32_t) { return !(Aborting && Aborting()) && TClock::now() < Deadline; }, &Lines, X,
      size_t(1) << 16);
  return R.Started && R.Finished ? R.ExitCode : -1;
}

// The process number "ssh -O check" reports for the master, 0 for none.
pid_t MasterPid(const std::string& Socket, const std::string& Destination) {
  std::vector<std::string> Lines;
  if (RunSsh({"-o", "ControlPath=" + Socket, "-O", "check", "--", Destination}, 10, nullptr,
             Lines) != 0)
    return 0;
  for (const std::string& L : Lines) {
    const size_t At = L.find("(pid=");
    if (At != std::string::npos) return pid_t(atoi(L.c_str() + At + 5));
  }
  return 0;
}

} // namespace

TSshShare::~TSshShare() {
  Close();
}

std::string TSshShare::SocketFor(const std::vector<std::string>& Options,
                                 const std::string& Destination) {
  const std::lock_guard<std::mutex> Lock(FLock);
  if (FClosed || FNoFolder) return std::string();
  for (const auto& [Socket, M] : FMasters)
    if (M.Options == Options && M.Destination == Destination) return Socket;
  if (FFolder.empty()) {
    std::string T = PlaceOfFolder();
    if (T.back() != '/') T += '/';
    T += "quorvanta-ssh-XXXXXX";
    if (!mkdtemp(T.data())) {
      FNoFolder = true;
      return std::string();
    }
    FFolder = T;
  }
  const std::string Socket = FFolder + "/m" + std::to_string(FMasters.size());
  if (!PlainPath(Socket) || !FitsASocket(Socket)) return std::string();
  TMaster& M = FMasters[Socket];
  M.Options = Options;
  M.Destination = Destination;
  return Socket;
}

bool TSshShare::Running(const std::string& Socket, const TMaster& M) {
  return IsSocket(Socket) && MasterAlive(M.Pid, Socket);
}

void TSshShare::Ready(const std::string& Socket, const std::function<bool()>& Aborting,
                      const std::function<void(const UnicodeString&)>& Log) {
  const std::lock_guard<std::mutex> Lock(FLock);
  const auto It = FMasters.find(Socket);
  if (FClosed || It == FMasters.end()) return;
  TMaster& M = It->second;
  if (M.GivenUp || Running(Socket, M)) return;
  // A socket its master left (killed) would be connected to in vain, and
  // a new master could not take its name.
  (void)unlink(Socket.c_str());
  if (M.Starts >= MostStarts) {
    M.GivenUp = true;
    return;
  }
  ++M.Starts;
  std::vector<std::string> Args = M.Options;
  for (const std::string& W :
       {std::string("-o"), std::string("ControlMaster=yes"), std::string("-o"),
        "ControlPath=" + Socket, std::string("-o"), "ControlPersist=" + std::to_string(IdleSeconds),
        std::string("-o"), std::string("ConnectTimeout=30"), std::string("-N"), std::string("-f"),
        std::string("--"), M.Destination})
    Args.push_back(W);
  std::vector<std::string> Lines;
  const int Exit = RunSsh(Args, 60, Aborting, Lines);
  if (Exit == 0 && IsSocket(Socket)) M.Pid = MasterPid(Socket, M.Destination);
  if (M.Pid > 0 && Running(Socket, M)) return;
  // Without a master each call logs in on its own and tells what failed.
  if (Log) {
    for (const std::string& L : Lines)
      Log(UTF8DecodeLenient(L));
    Log(u"The SSH connection for the run's calls could not be opened (" + IntToStr(int64_t(Exit)) +
        u"): each call connects on its own");
  }
  if (M.Pid > 0 || IsSocket(Socket)) Stop(Socket, M);
  M.GivenUp = true;
}

void TSshShare::Stop(const std::string& Socket, TMaster& M) {
  if (IsSocket(Socket)) {
    std::vector<std::string> Lines;
    (void)RunSsh({"-o", "ControlPath=" + Socket, "-O", "exit", "--", M.Destination}, 10, nullptr,
                 Lines);
  }
  // Asked to end, the master ends at once; one that does not is ended.
  const auto End = TClock::now() + std::chrono::seconds(3);
  while (MasterAlive(M.Pid, Socket) && TClock::now() < End)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int Sig : {SIGTERM, SIGKILL}) {
    if (!MasterAlive(M.Pid, Socket)) break;
    (void)kill(M.Pid, Sig);
    const auto Wait = TClock::now() + std::chrono::seconds(2);
    while (MasterAlive(M.Pid, Socket) && TClock::now() < Wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  M.Pid = 0;
  (void)unlink(Socket.c_str());
}

void TSshShare::Close() {
  const std::lock_guard<std::mutex> Lock(FLock);
  FClosed = true;
  for (auto& [Socket, M] : FMasters)
    Stop(Socket, M);
  FMasters.clear();
  if (FFolder.empty()) return;
  // What a master left (its name before it took the socket's) goes too.
  if (DIR* D = opendir(FFolder.c_str())) {
    while (dirent* E = readdir(D)) {
      const std::string N = E->d_name;
      if (N != "." && N != "..") (void)unlink((FFolder + "/" + N).c_str());
    }
    closedir(D);
  }
  (void)rmdir(FFolder.c_str());
  FFolder.clear();
}

std::string TSshShare::Folder() const {
  const std::lock_guard<std::mutex> Lock(FLock);
  return FFolder;
}

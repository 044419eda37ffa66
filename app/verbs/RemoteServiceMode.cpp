// The remote service's settings, its watch of the served folders and the
// loop that answers their requests (see the header).
#include "RemoteServiceMode.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <cstdio>
#include <memory>
#include <thread>

#include "Basics.h"
#include "ConfigLocation.h"
#include "ConsoleApplication.h"
#include "DirectoryWatch.h"
#include "ExitCodes.h"
#include "QVCheckpoints.h"
#include "QVFolderTraverse.h"
#include "QVGlobal.h"
#include "QVScrambler.h"
#include "QVUtilsSettings.h"
#include "CommandLine.h"
#include "SyncAppBase.h"
#include "StopSignals.h"
#include "UniqueFd.h"

namespace {

// A worker still busy this long after the stop is given up on.
constexpr int32_t StopWaitMs = 30000;
// Between two tries to watch a folder that could not be watched.
constexpr int32_t RewatchMs = 10000;

bool IsFolder(const UnicodeString& Path) {
  struct stat St {};
  return stat(UTF8Encode(Path).c_str(), &St) == 0 && S_ISDIR(St.st_mode);
}

std::string RealPathOf(const UnicodeString& Path) {
  char* R = realpath(UTF8Encode(Path).c_str(), nullptr);
  if (!R) return UTF8Encode(Path);
  std::string Out = R;
  free(R);
  return Out;
}

UnicodeString WithoutTrailingSlash(UnicodeString P) {
  while (P.size() > 1 && P.back() == u'/')
    P.pop_back();
  return P;
}

// One served folder: its own traverser and service, answered on its own
// thread, so that a long listing in one folder keeps no other waiting.
class TServedFolder {
public:
  explicit TServedFolder(TRemoteServiceSettings S)
      : FFolder(S.CommunicationFolder), FService(std::move(S), FTrav),
        FWake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    FService.OnLogLine = [this](const UnicodeString& L) {
      ConsoleMessage(u"Remote service " + FFolder + u": " + L);
    };
    FWatched.push_back(FFolder);
  }
  TServedFolder(const TServedFolder&) = delete;
  TServedFolder& operator=(const TServedFolder&) = delete;

  void AddWatched(const UnicodeString& Root) {
    if (std::find(FWatched.begin(), FWatched.end(), Root) == FWatched.end())
      FWatched.push_back(Root);
  }
  void Start() {
    FThread = std::thread([this] { Loop(); });
  }
  // Stops the work under way at its next check and wakes the wait.
  void Stop() {
    FStop = true;
    FService.Aborted = true;
    const uint64_t One = 1;
    if (write(FWake.Get(), &One, sizeof One) < 0) {
      // A wake-up already pending serves as well.
    }
  }
  bool Ended() const { return FEnded; }
  void Join() { FThread.join(); }
  const UnicodeString& Folder() const { return FFolder; }

private:
  UnicodeString FFolder;
  tQVWindowsFolderTraverse FTrav;
  TQVRemoteService FService;
  TUniqueFd FWake;
  std::vector<UnicodeString> FWatched;
  std::vector<std::unique_ptr<TDirectoryWatch>> FWatches;
  std::chrono::steady_clock::time_point FRewatchAt{};
  std::atomic<bool> FStop{false}, FEnded{false};
  std::thread FThread;

  // Watches what is not watched yet; a folder that cannot be watched is
  // looked at all the same, on every look.
  void Rewatch() {
    const auto Now = std::chrono::steady_clock::now();
    if (FWatches.size() == FWatched.size() || Now < FRewatchAt) return;
    FWatches.clear();
    for (const UnicodeString& F : FWatched) {
      auto W = std::make_unique<TDirectoryWatch>(UTF8Encode(F), false);
      if (W->Start())
        FWatches.push_back(std::move(W));
      else
        ConsoleMessage(u"Remote service " + FFolder + u": not watched, looked at every " +
                       IntToStr(int64_t(RemoteServiceLookMs / 1000)) + u" s: " +
                       UTF8Decode(W->Reason()));
    }
    FRewatchAt = Now + std::chrono::milliseconds(RewatchMs);
  }

  // Until a notice, the stop or the next look is due.
  void Wait() {
    std::vector<pollfd> P{{FWake.Get(), POLLIN, 0}};
    for (const auto& W : FWatches)
      P.push_back({W->Fd(), POLLIN, 0});
    if (poll(P.data(), P.size(), RemoteServiceLookMs) <= 0) return;
    std::vector<TWatchEvent> Events;
    for (auto It = FWatches.begin(); It != FWatches.end();) {
      Events.clear();
      // The notices say only that something changed: every look reads the
      // folder whole. A broken watch is made again.
      if (!(*It)->Read(Events) || (*It)->Broken())
        It = FWatches.erase(It);
      else
        ++It;
    }
  }

  void Loop() {
    CheckpointAnsi("RemoteService.Loop");
    bool Reachable = true;
    while (!FStop) {
      // A folder that went (an unmounted share) is told of once, and again
      // when it is back.
      if (IsFolder(FFolder) != Reachable) {
        Reachable = !Reachable;
        ConsoleMessage(u"Remote service " + FFolder +
                       (Reachable ? UnicodeString(u": the folder is back")
                                  : UnicodeString(u": the folder cannot be reached")));
      }
      Rewatch();
      try {
        FService.ProcessPendingRequests();
      } catch (const std::exception& E) {
        const auto* QE = dynamic_cast<const Exception*>(&E);
        ConsoleMessage(u"Remote service " + FFolder + u": " +
                       (QE ? QE->Message() : UTF8Decode(E.what())));
      }
      if (!FStop) Wait();
    }
    FEnded = true;
  }
};

// Holds the folders this process serves against another process serving
// them (of any user): two would race for each request and write the same
// answer files at once. The lock is on the folder itself, so that nothing
// appears in it that a run would take for a file of the side.
class TFolderLocks {
public:
  // False with Err when another process serves one of Folders; a folder
  // that cannot be locked (a file system without locks) is served all the
  // same.
  bool Take(const std::vector<UnicodeString>& Folders, UnicodeString& Err) {
    for (const UnicodeString& F : Folders) {
      TUniqueFd Fd(open(UTF8Encode(F).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!Fd.Valid()) continue;
      if (flock(Fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) continue;
        Err = u"Remote service: " + F + u" is served by another process already.";
        return false;
      }
      FHeld.push_back(std::move(Fd));
    }
    return true;
  }

private:
  std::vector<TUniqueFd> FHeld;
};

// The configuration holds the secrets: nobody else may read or change it.
bool ConfigurationPrivate(UnicodeString& Err) {
  const UnicodeString Mode = ConfigurationOpenToOthers();
  if (Mode.empty()) return true;
  Err = u"The configuration " + ConfigurationFileName +
        u" holds the remote service's secrets, and others may read or change it (mode " + Mode +
        u"): chmod 600 " + ConfigurationFileName;
  return false;
}

} // namespace

UnicodeString RemoteServiceKey(const char16_t* What, int32_t N) {
  return u"RemoteService" + UnicodeString(What) + IntToStr(int64_t(N));
}

int32_t RemoteServiceSecretNumber(const UnicodeString& Key) {
  const UnicodeString Stem = u"REMOTESERVICESECRET";
  const UnicodeString U = UpperCase(Key);
  if (U.size() <= Stem.size() || U.size() > Stem.size() + 2 || U.compare(0, Stem.size(), Stem))
    return 0;
  int32_t N = 0;
  for (size_t i = Stem.size(); i < U.size(); ++i) {
    if (U[i] < u'0' || U[i] > u'9') return 0;
    N = N * 10 + (U[i] - u'0');
  }
  return N >= 1 && N <= RemoteServiceMaxFolders ? N : 0;
}

bool ReadRemoteServiceSettings(std::vector<TRemoteServiceSettings>& Out, UnicodeString& Err) {
  Out.clear();
  // Real path -> the key that serves it. Requests found in a folder are
  // answered by one served folder only: two would race for each request and
  // authenticate the answers with two secrets.
  std::map<std::string, UnicodeString> Owners;
  for (int32_t N = 1; N <= RemoteServiceMaxFolders; ++N) {
    const UnicodeString FolderKey = RemoteServiceKey(u"Folder", N);
    const UnicodeString RootsKey = RemoteServiceKey(u"Roots", N);
    const UnicodeString SecretKey = RemoteServiceKey(u"Secret", N);
    const UnicodeString Folder = WithoutTrailingSlash(ReadSettingString(FolderKey, u"Main"));
    if (Folder.empty()) continue;
    auto Refuse = [&](const UnicodeString& Why) {
      Err = u"Setting " + FolderKey + u" of section Main: " + Why;
      return false;
    };
    if (Folder[0] != u'/') return Refuse(u"not an absolute path: " + Folder);
    if (!IsFolder(Folder)) return Refuse(u"no such folder: " + Folder);
    TRemoteServiceSettings S;
    S.CommunicationFolder = Folder;
    std::vector<UnicodeString> Roots;
    const UnicodeString RootsText = ReadSettingString(RootsKey, u"Main");
    if (!ParseRemoteCommaText(RootsText, Roots))
      return Refuse(RootsKey + u" is no list (a double quote is not closed): " + RootsText);
    for (UnicodeString R : Roots) {
      R = WithoutTrailingSlash(R);
      if (R.empty()) continue;
      if (R[0] != u'/') return Refuse(RootsKey + u" names a relative path: " + R);
      if (!IsFolder(R)) return Refuse(RootsKey + u" names no folder: " + R);
      S.AllowedRoots.push_back(R);
    }
    std::map<std::string, UnicodeString> Own;
    Own[RealPathOf(Folder)] = FolderKey;
    for (const UnicodeString& R : S.AllowedRoots)
      Own.emplace(RealPathOf(R), RootsKey);
    for (const auto& [Real, Key] : Own)
      if (const auto It = Owners.find(Real); It != Owners.end())
        return Refuse(Key + u" names " + UTF8Decode(Real) + u", which " + It->second +
                      u" serves already: a folder is served once, under one secret");
    Owners.insert(Own.begin(), Own.end());
    // The secret is in no message; only its key is named.
    // Stored as the scrambler's bytes widened one by one.
    const UnicodeString Stored = ReadSettingString(SecretKey, u"Main");
    const AnsiString Raw = WideToAnsiBytes(Stored);
    if (Raw.empty())
      return Refuse(u"no secret " + SecretKey + u" (set it with QuorvantaCL SET /" + SecretKey +
                    u"=@<file of mode 0600> or =- for standard input)");
    if (!IsScrambledSettingValue(Raw))
      return Refuse(SecretKey +
                    u" is not stored as the program stores secrets (set it with "
                    u"QuorvantaCL SET /" +
                    SecretKey + u"=@<file> or =-)");
    S.Secret = UTF8Encode(UnscrambleSettingValueW(Stored));
    if (S.Secret.size() < RemoteServiceMinSecretLength)
      return Refuse(SecretKey + u" is shorter than " +
                    IntToStr(int64_t(RemoteServiceMinSecretLength)) + u" characters");
    Out.push_back(std::move(S));
  }
  if (!Out.empty()) return true;
  Err = u"No folder to serve: set " + RemoteServiceKey(u"Folder", 1) + u", " +
        RemoteServiceKey(u"Roots", 1) + u" and " + RemoteServiceKey(u"Secret", 1) +
        u" in section Main";
  return false;
}

void RunRemoteServiceMode(tSyncAppBase& App) {
  Checkpoint("RemoteService.Start");
  std::vector<TRemoteServiceSettings> Settings;
  UnicodeString Err;
  if (!ReadRemoteServiceSettings(Settings, Err) || !ConfigurationPrivate(Err)) {
    ConsoleMessage(Err);
    App.NoteExit(ecConfigurationUnreadable);
    return;
  }
  TFolderLocks Locks;
  for (const TRemoteServiceSettings& S : Settings) {
    std::vector<UnicodeString> Own{S.CommunicationFolder};
    Own.insert(Own.end(), S.AllowedRoots.begin(), S.AllowedRoots.end());
    if (!Locks.Take(Own, Err)) {
      ConsoleMessage(Err);
      App.NoteExit(ecProgramFailed);
      return;
    }
  }
  std::vector<std::unique_ptr<TServedFolder>> Folders;
  for (TRemoteServiceSettings& S : Settings) {
    const std::vector<UnicodeString> Roots = S.AllowedRoots;
    const UnicodeString Comm = S.CommunicationFolder;
    Folders.push_back(std::make_unique<TServedFolder>(std::move(S)));
    // Checksum requests arrive in the served roots.
    for (const UnicodeString& R : Roots)
      Folders.back()->AddWatched(R);
    ConsoleMessage(u"Remote service: serving " + Comm + (Roots.empty() ? u"" : u" and ") + [&] {
      UnicodeString T;
      for (const UnicodeString& R : Roots)
        T += (T.empty() ? u"" : u", ") + R;
      return T;
    }());
  }
  for (auto& F : Folders)
    F->Start();
  ConsoleMessage(u"Remote service started for " + IntToStr(int64_t(Folders.size())) +
                 u" folder(s). To stop it, press Q, enter q + Enter, or send SIGTERM or SIGINT.");
  const bool AsService = CommandLineState.RunningAsService;
  WatchConsoleForStop(!AsService);
  ConsoleApplication().Run();
  WatchConsoleForStop(false);

  for (auto& F : Folders)
    F->Stop();
  const auto Until = std::chrono::steady_clock::now() + std::chrono::milliseconds(StopWaitMs);
  bool AllEnded = false;
  while (!AllEnded && std::chrono::steady_clock::now() < Until) {
    AllEnded =
        std::all_of(Folders.begin(), Folders.end(), [](const auto& F) { return F->Ended(); });
    if (!AllEnded) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto& F : Folders)
    if (!F->Ended())
      ConsoleMessage(u"Remote service " + F->Folder() +
                     u": the work under way did not end within " +
                     IntToStr(int64_t(StopWaitMs / 1000)) + u" seconds of the stop.");
  if (!AllEnded) {
    // A worker held in a call no stop reaches (a network folder that hangs)
    // still uses what the program's end would destroy: the process ends
    // here, its lines written.
    ConsoleApplication().ProcessMessages();
    std::fflush(nullptr);
    _exit(ecProgramFailed);
  }
  for (auto& F : Folders)
    F->Join();
  ConsoleMessage(u"Remote service stopped.");
}

// What the cloud side benchmarks share: their knobs, a job's slot, the
// program's folders and the engine's callbacks set up for one process, the
// walk of a side as the engine walks it, and the upload rounds against
// another client.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../tests/TestPaths.h"
#include "../tests/peers/FakeCloudServers.h"
#include "BenchCloudUploads.h"
#include "CloudCacheStore.h"
#include "Classes.h"
#include "CloudItems.h"
#include "CloudSession.h"
#include "CloudStorage.h"
#include "ExternalProtocolBase.h"
#include "OrbProtocol.h"
#include "QVExceptionReport.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVNiftyClasses.h"
#include "QVUtilsSettings.h"
#include "QVWideStrings.h"
#include "SyncProfileSettingsDefaults.h"

namespace bench_cloud {

inline bool Small() {
  return std::getenv("QV_BENCH_SMALL") != nullptr;
}

// QV_BENCH_CLOUD_ROUNDS (3; 1 with QV_BENCH_SMALL).
inline int Rounds() {
  const char* R = std::getenv("QV_BENCH_CLOUD_ROUNDS");
  return R && std::atoi(R) > 0 ? std::atoi(R) : Small() ? 1 : 3;
}

inline double Median(std::vector<double> V) {
  return bench_uploads::MedianOf(std::move(V));
}

inline double SecondsSince(std::chrono::steady_clock::time_point T0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
}

// One job of the engine: its slot for the job data and the abort switch.
struct TJobSlot {
  void* Data = nullptr;
  std::atomic<bool> Abort{false};
};

inline std::unique_ptr<TJSONObject> Parse(const std::string& Text) {
  const TBytes B(Text.begin(), Text.end());
  return std::unique_ptr<TJSONObject>(dynamic_cast<TJSONObject*>(
      TJSONObject::ParseJSONValue(B, 0, static_cast<int32_t>(B.size()), true)));
}

inline std::string JStr(TJSONObject* O, const char16_t* N) {
  return bench_uploads::Text(O, N);
}

inline std::string KindsText(const std::map<std::string, int>& K) {
  std::string S;
  for (const auto& [What, N] : K)
    S += (S.empty() ? "" : ", ") + What + " x" + std::to_string(N);
  return S;
}

// A folder of the process's own below TMPDIR (Name ends in XXXXXX) with
// the settings file, and the item tree linked: what a driver alone needs.
inline std::string SetUpScratch(const char* Name) {
  const char* Base = std::getenv("TMPDIR");
  std::string Root = std::string(Base && *Base ? Base : "/tmp") + "/" + Name;
  if (!mkdtemp(Root.data())) std::abort();
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Root + "/config.ini"));
  QVUseIniRead = nullptr;
  CloudItemTreeLinked();
  return Root;
}

// The scratch folder and its settings file go.
inline void RemoveScratch(const std::string& Root) {
  DoneQVUtilsSettings();
  std::error_code Ec;
  std::filesystem::remove_all(Root, Ec);
}

// The session of a driver's job with its token lock.
struct TBenchSession {
  TSessionData Session;
  std::unique_ptr<TResourceProtector> Protector =
      std::make_unique<TResourceProtector>(u"Cloud Token for the bench");
  TBenchSession() { Session.TokenProtector = Protector.get(); }
};

// The protocol object's part a driver talks to: a job without a user.
class TQuietLink : public TCloudProtocolLink {
public:
  void NotifyLog(const UnicodeString&) override {}
  void NotifyFTPStatus(const UnicodeString&, bool) override {}
  void NotifyFTPWork(int64_t, int64_t, bool) override {}
  void NotifyFTPWorkBegin(int64_t) override {}
  bool RunningUnattended() const override { return true; }
  const TFTPSettings* ProtocolFTPSettings() const override { return &Settings; }
  TFTPSettings Settings{};
};

// A test server's tree below Path: Folders folders of Files files of Size
// bytes each; false when the server refused.
template <class TServer>
bool SeedTree(const TServer& Server, const std::string& Path, int Folders, int Files, int Size) {
  return Server
             .Control("POST", "seed",
                      "{\"path\":\"" + Path + "\",\"folders\":" + std::to_string(Folders) +
                          ",\"filesPerFolder\":" + std::to_string(Files) +
                          ",\"size\":" + std::to_string(Size) + "}")
             .Status == 200;
}

// Data uploaded through Via as Name, a new item of Main's base folder; the
// time stamp Ft when given.
inline TCustomCloudItem* UploadToBase(TCustomCloudStorage* Main, TCustomCloudStorage* Via,
                                      const UnicodeString& Name, const std::string& Data,
                                      const int64_t* Ft, bool NeedUpdate) {
  TCustomCloudItems* Into = GetBaseFolderItems(Main);
  TCustomCloudItem* It = nullptr;
  {
    TCriticalSectionLock L(Into->LocalCS());
    It = Into->Add();
  }
  It->SetFileName(Name);
  TStringStream Src(Data);
  TDateTime Serv = 0, Up = 0;
  Via->UploadFromStream(nullptr, It, Name, Name, &Src, Serv, u"", Ft, nullptr, &Up, NeedUpdate);
  return It;
}

// The process's own folder below TMPDIR (Name ends in XXXXXX) with the
// lock and database folders, the settings file, the cache database and the
// engine's job callbacks over TJobSlot: what a job of the program has.
inline std::string SetUpProgram(const char* Name, bool CaseSensitive) {
  std::string Root = SetUpScratch(Name);
  ::mkdir((Root + "/locks").c_str(), 0700);
  ::mkdir((Root + "/db").c_str(), 0700);
  ::setenv("QUORVANTA_LOCK_FOLDER", (Root + "/locks").c_str(), 1);
  SetCaseSensitiveMode(CaseSensitive);
  ProgramSettings.DatabasePath = UTF8Decode(Root + "/db");
  RegisterCloudCacheDatabase();
  TExternalCallbacks C;
  C.EnquireAbort = [](void* Tag) -> QVBool {
    return Tag && static_cast<TJobSlot*>(Tag)->Abort ? 1 : 0;
  };
  C.GetOurJobData = [](void* Tag) -> void* { return static_cast<TJobSlot*>(Tag)->Data; };
  C.SetOurJobData = [](void* Tag, void* D) { static_cast<TJobSlot*>(Tag)->Data = D; };
  QVExtGlobalSettings G{};
  SetExternalProtocolCallbacks(C, G);
  InstallOrbProtocolMaker();
  return Root;
}

// One connection of a job over the drive class Class, set up as the
// engine does it: the side's Server, the account's User and Password, the
// tokens an earlier authorisation left (Token, "refresh-" Token); Before
// runs just before the connection is made.
inline std::unique_ptr<TOrbProtocol>
ConnectAsEngine(TJobSlot& Slot, const TOrbDriveClass& Class, const AnsiString& Server,
                const AnsiString& User, const AnsiString& Password, const std::string& BaseFolder,
                TFTPSettings* Settings, const std::string& Token, bool First,
                const std::function<void(TOrbProtocol&)>& Before = nullptr) {
  auto P = std::make_unique<TOrbProtocol>(&Slot, Class, true);
  bool UTC = false;
  P->FTPSetParameters("ext://", Server, User, Password, BaseFolder, 30, Settings, false, false,
                      false, UTC, u"");
  P->FDrive->SetTokens_Access_Refresh(UTF8Decode(Token), UTF8Decode("refresh-" + Token));
  if (Before) Before(*P);
  P->FTPConnect(30000, true, First);
  return P;
}

// The process's folder goes unless QV_BENCH_CLOUD_KEEP is set.
inline void RemoveProgramFolder(const std::string& Root) {
  if (std::getenv("QV_BENCH_CLOUD_KEEP")) return;
  std::error_code Ec;
  std::filesystem::remove_all(Root, Ec);
}

// A job of its own knows nothing of the jobs before: no cache database,
// no change-feed files.
inline void ForgetEarlierJobs(const std::string& DbDir) {
  std::error_code Ec;
  for (const auto& F : std::filesystem::directory_iterator(DbDir, Ec))
    std::filesystem::remove_all(F.path(), Ec);
}

struct TTreeSize {
  int64_t Folders = 0, Files = 0;
};

// The side walked as the engine walks it: the base folder with a recursive
// first listing, then every folder below, each through its own listing.
inline void Walk(TOrbProtocol* P, const std::string& Path, bool First, TTreeSize& Out,
                 const std::function<void()>& Listed = nullptr) {
  P->FTPChangeDir(Path);
  P->FTPListDirectory("", 0, true, false, First);
  if (Listed) Listed();
  std::vector<std::string> Sub;
  TQVFTPListItems* L = P->FTPDirectoryListing();
  for (int32_t I = 0; L && I < L->Count(); ++I) {
    TQVFTPListItem* It = L->GetItems(I);
    if (It->ItemType() == ditDirectory) {
      ++Out.Folders;
      Sub.push_back(Path + "/" + std::string(It->UTF8FileName()));
    } else {
      ++Out.Files;
    }
  }
  for (const std::string& S : Sub)
    Walk(P, S, false, Out);
}

// The listing benchmarks' tree: 10,000 files in 100 folders (200 in 10
// with QV_BENCH_SMALL).
inline int ListFolders() {
  return Small() ? 10 : 100;
}
inline int ListFilesPerFolder() {
  return Small() ? 20 : 100;
}

// The side's change feed off (FTPFlags bit 19) while it lives: every
// round lists in full, none reads the tree from the cache database.
struct TFeedOff {
  TFTPSettings& S;
  explicit TFeedOff(TFTPSettings& Settings) : S(Settings) { S.FTPFlags |= 1 << 19; }
  ~TFeedOff() { S.FTPFlags &= ~(1 << 19); }
};

// The listing rounds: a job of its own walks Base (E.Connect(Slot, Base,
// First)) and must see the tree of ListFolders(); the requests of the
// server's log whose kind (of Kinds()) holds Listing count as listings.
template <class TEnv>
void RunWalkRounds(benchmark::State& State, TEnv& E, const std::string& Base,
                   const std::function<std::map<std::string, int>()>& Kinds,
                   const std::function<bool(const std::string& Kind)>& Listing,
                   const std::function<void()>& BeforeRound = nullptr) {
  std::vector<double> Secs, PerFolder;
  for (auto _ : State) {
    for (int R = 0; R < Rounds(); ++R) {
      if (BeforeRound) BeforeRound();
      E.Server.ClearRequestLog();
      TJobSlot Slot;
      TTreeSize Size;
      const auto T0 = std::chrono::steady_clock::now();
      try {
        std::unique_ptr<TOrbProtocol> P = E.Connect(Slot, Base, true);
        Walk(P.get(), Base, true, Size);
        P->FTPDisconnect();
      } catch (const std::exception& X) {
        return State.SkipWithError(("listing failed: " + UTF8Encode(ExceptionMessage(X))).c_str());
      }
      Secs.push_back(SecondsSince(T0));
      if (Size.Folders != ListFolders() ||
          Size.Files != int64_t(ListFolders()) * ListFilesPerFolder())
        return State.SkipWithError(("listed " + std::to_string(Size.Folders) + " folders, " +
                                    std::to_string(Size.Files) + " files")
                                       .c_str());
      int Listed = 0;
      for (const auto& [What, N] : Kinds())
        if (Listing(What)) Listed += N;
      PerFolder.push_back(double(Listed) / double(ListFolders() + 1));
      std::printf("listing round %d: %s\n", R, KindsText(Kinds()).c_str());
    }
  }
  State.counters["folders"] = ListFolders() + 1;
  State.counters["listing_s"] = Median(Secs);
  State.counters["requests_per_folder"] = Median(PerFolder);
}

// The parallel uploads of a drive, as a job has them (Env.Connect(Slot,
// Base, First) as the benchmark makes connections).
template <class TEnv> int DefaultParallelUploads(TEnv& Env) {
  TJobSlot Slot;
  std::unique_ptr<TOrbProtocol> P = Env.Connect(Slot, "", true);
  const int N = std::max(1, P->FDrive->GetMaxParallelUploads());
  P->FTPDisconnect();
  return N;
}

// The upload rounds: the program and another client take turns, each into
// a folder of its own, each checked against the service afterwards.
struct TUploadRounds {
  const bench_uploads::TUploadSet* Set = nullptr;
  int Parallel = 1;
  // The other client's name in the counters ("library", "curl").
  const char* Other = "library";
  // Makes folder Name; its ID in Id; false when it could not.
  std::function<bool(const std::string& Name, std::string& Id)> MakeFolder;
  std::function<double(const std::string& Folder, std::string& Error)> Program;
  // The other client's time into the folder (name, ID); -1 when it failed.
  std::function<double(const std::string& Folder, const std::string& Id)> OtherClient;
  // What differs between the service's folder and the set; empty if none.
  std::function<std::string(const std::string& Folder)> Check;
  std::function<void()> ClearRequestLog;
  // The requests the program's round made per file, and all of them as text.
  std::function<double()> RequestsPerFile;
  std::function<std::string()> RequestsText;
};

// The rounds over a benchmark's environment (E.Connect(Slot, Base, First),
// E.Server): the set, the drive's parallelism, the program's uploads over
// that many connections of one job, and the clearing of the server's log.
template <class TEnv> TUploadRounds UploadRoundsOf(TEnv& E, const bench_uploads::TUploadSet& Set) {
  TUploadRounds U;
  U.Set = &Set;
  U.Parallel = DefaultParallelUploads(E);
  U.Program = [&E, &Set, N = U.Parallel](const std::string& Folder, std::string& Error) {
    return bench_uploads::ProgramUpload<TJobSlot>(
        [&E](TJobSlot& Slot, const std::string& Base, bool First) {
          return E.Connect(Slot, Base, First);
        },
        Folder, N, Set, Error);
  };
  U.ClearRequestLog = [&E] { E.Server.ClearRequestLog(); };
  return U;
}

// An official Node client's upload script (bench/Script: origin, token,
// folder, file list, parallelism, the npm modules folder): its time, -1
// when an upload failed.
inline double NodeClientUpload(const char* Script, const std::string& Origin,
                               const std::string& Token, const std::string& Folder,
                               const std::string& List, int Parallel) {
  const std::string Src = TestSourceDir();
  return bench_uploads::OfficialClientSeconds(peers::FindNode() + " " + Src + "/bench/" + Script +
                                              " " + Origin + " " + Token + " " + Folder + " " +
                                              List + " " + std::to_string(Parallel) + " " + Src +
                                              "/build/npm/node_modules 2>&1");
}

inline void RunUploadRounds(benchmark::State& State, const TUploadRounds& U) {
  std::vector<double> Prog, Oth, PerFile;
  static int Round = 0;
  const std::string O = U.Other;
  for (auto _ : State) {
    for (int R = 0; R < Rounds(); ++R, ++Round) {
      const std::string PF = "up-prog-" + std::to_string(Round);
      const std::string OF =
          "up-" + std::string(O == "library" ? "lib" : O) + "-" + std::to_string(Round);
      std::string PId, OId;
      if (!U.MakeFolder(PF, PId) || !U.MakeFolder(OF, OId))
        return State.SkipWithError("cannot make the folders");
      U.ClearRequestLog();
      std::string Error;
      Prog.push_back(U.Program(PF, Error));
      if (!Error.empty()) return State.SkipWithError(("upload failed: " + Error).c_str());
      PerFile.push_back(U.RequestsPerFile());
      std::printf("program round %d: %s\n", R, U.RequestsText().c_str());
      std::string Bad = U.Check(PF);
      if (!Bad.empty()) return State.SkipWithError(Bad.c_str());
      const double T = U.OtherClient(OF, OId);
      if (T < 0) return State.SkipWithError(("an upload of the " + O + " failed").c_str());
      Oth.push_back(T);
      Bad = U.Check(OF);
      if (!Bad.empty()) return State.SkipWithError((O + ": " + Bad).c_str());
    }
  }
  State.counters["parallel"] = U.Parallel;
  State.counters["program_s"] = Median(Prog);
  State.counters[O + "_s"] = Median(Oth);
  State.counters["program_vs_" + O] = Median(Prog) / std::max(Median(Oth), 1e-9);
  State.counters["requests_per_file"] = Median(PerFile);
  bench_uploads::PrintTable(*U.Set, U.Parallel, Prog, Oth, (O + "_s").c_str());
}

} // namespace bench_cloud

// A Dropbox side against the Dropbox test server (tests/fakes/services/
// dropbox.js, Node.js on 127.0.0.1), with the program's cache database
// (QV_DATABASE_BENCH: the real database engine).
//   BM_DropboxListing  20,000 files in 100 folders (400 in 10 with
//                      QV_BENCH_SMALL): the side listed folder by folder
//                      (requests per folder), the first job's change feed
//                      (requests per 1,000 files), and a job with nothing
//                      changed (requests in all: at most 5).
//   BM_DropboxUploads  2,000 files of 4 KiB (40 with QV_BENCH_SMALL) over
//                      as many connections as the drive's parallel
//                      uploads, as the engine uploads them, next to the
//                      official Node client (dropbox from build/npm,
//                      bench/dropbox_uploads.js) with that parallelism,
//                      taking turns; requests per file; the server's
//                      files checked by their content hash after each.
// QV_BENCH_CLOUD_ROUNDS (3; 1 with QV_BENCH_SMALL) sets the rounds; the
// counters are medians.
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/TestPaths.h"
#include "../tests/peers/FakeCloudServers.h"
#include "CloudCacheStore.h"
#include "CloudItems.h"
#include "CloudSession.h"
#include "DropboxContentHash.h"
#include "ExternalProtocolBase.h"
#include "OrbDropboxGlue.h"
#include "OrbProtocol.h"
#include "QVExceptionReport.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVNiftyClasses.h"
#include "QVUtilsSettings.h"
#include "QVWideStrings.h"
#include "SyncProfileSettingsDefaults.h"

// QV_DATABASE_BENCH

namespace {

bool Small() {
  return std::getenv("QV_BENCH_SMALL") != nullptr;
}

int Rounds() {
  const char* R = std::getenv("QV_BENCH_CLOUD_ROUNDS");
  return R && std::atoi(R) > 0 ? std::atoi(R) : Small() ? 1 : 3;
}

double Median(std::vector<double> V) {
  if (V.empty()) return 0;
  std::sort(V.begin(), V.end());
  return V[V.size() / 2];
}

double SecondsSince(std::chrono::steady_clock::time_point T0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
}

const char* const kToken = "benchtoken";
const char* const kKey = "qv-dropbox";
const char* const kSecret = "qv-dropbox-secret";

struct TJobSlot {
  void* Data = nullptr;
  std::atomic<bool> Abort{false};
};

std::unique_ptr<TJSONObject> Parse(const std::string& Text) {
  const TBytes B(Text.begin(), Text.end());
  return std::unique_ptr<TJSONObject>(dynamic_cast<TJSONObject*>(
      TJSONObject::ParseJSONValue(B, 0, static_cast<int32_t>(B.size()), true)));
}

std::string JStr(TJSONObject* O, const char16_t* N) {
  TJSONValue* V = O ? O->GetValue(N) : nullptr;
  return V && !V->Null() ? UTF8Encode(V->Value()) : std::string();
}

// The server, the program's folders and the drive class, once a process.
struct TEnv {
  std::string Root;
  peers::TFakeDropboxServer Server;
  std::string Error;
  const TOrbDriveClass* DriveClass = nullptr;
  TFTPSettings Settings;

  TEnv() {
    const char* Base = std::getenv("TMPDIR");
    std::string T = std::string(Base && *Base ? Base : "/tmp") + "/qvdropboxsideXXXXXX";
    if (!mkdtemp(T.data())) std::abort();
    Root = T;
    ::mkdir((Root + "/locks").c_str(), 0700);
    ::mkdir((Root + "/db").c_str(), 0700);
    ::setenv("QUORVANTA_LOCK_FOLDER", (Root + "/locks").c_str(), 1);
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Root + "/config.ini"));
    QVUseIniRead = nullptr;
    SetCaseSensitiveMode(true);
    ProgramSettings.DatabasePath = UTF8Decode(Root + "/db");
    RegisterCloudCacheDatabase();
    CloudItemTreeLinked();
    TExternalCallbacks C;
    C.EnquireAbort = [](void* Tag) -> QVBool {
      return Tag && static_cast<TJobSlot*>(Tag)->Abort ? 1 : 0;
    };
    C.GetOurJobData = [](void* Tag) -> void* { return static_cast<TJobSlot*>(Tag)->Data; };
    C.SetOurJobData = [](void* Tag, void* D) { static_cast<TJobSlot*>(Tag)->Data = D; };
    QVExtGlobalSettings G{};
    SetExternalProtocolCallbacks(C, G);
    InstallOrbProtocolMaker();
    if (!Server.Start(Root, Error, {"--token", kToken})) return;
    for (const char16_t* K : {u"DropboxAPIURL", u"DropboxContentURL", u"DropboxAuthURL"})
      WriteSettingValue(K, UTF8Decode(Server.Origin()), u"Main");
    DriveClass = &RegisterDropboxClass();
  }
  ~TEnv() {
    Server.Stop();
    if (!std::getenv("QV_BENCH_CLOUD_KEEP")) {
      std::error_code Ec;
      std::filesystem::remove_all(Root, Ec);
    }
  }
  bool Ok() const { return DriveClass != nullptr; }
  std::string Bearer() const { return std::string("Authorization: Bearer ") + kToken + "\r\n"; }

  // One connection of a job, set up as the engine does it.
  std::unique_ptr<TOrbProtocol> Connect(TJobSlot& Slot, const std::string& BaseFolder, bool First) {
    auto P = std::make_unique<TOrbProtocol>(&Slot, *DriveClass, true);
    bool UTC = false;
    P->FTPSetParameters("ext://", "Dropbox", kKey, kSecret, BaseFolder, 30, &Settings, false, false,
                        false, UTC, u"");
    P->FDrive->SetTokens_Access_Refresh(UTF8Decode(kToken),
                                        UTF8Decode(std::string("refresh-") + kToken));
    P->FTPConnect(30000, true, First);
    return P;
  }
};

TEnv& Env() {
  static TEnv E;
  return E;
}

std::map<std::string, int> RequestKinds() {
  std::map<std::string, int> K;
  for (const std::string& L : Env().Server.RequestLines())
    ++K[L];
  return K;
}

std::string KindsText(const std::map<std::string, int>& K) {
  std::string S;
  for (const auto& [What, N] : K)
    S += (S.empty() ? "" : ", ") + What + " x" + std::to_string(N);
  return S;
}

int RequestCount() {
  return int(Env().Server.RequestLines().size());
}

// ---- Listing and the change feed ----

int ListFolders() {
  return Small() ? 10 : 100;
}
int ListFilesPerFolder() {
  return Small() ? 40 : 200;
}

int64_t CountItems(TCustomCloudItems* Items) {
  int64_t N = 0;
  if (!Items) return 0;
  for (TCustomCloudItem* It : Items->List()) {
    ++N;
    if (It->ItemType() == ciFolder) N += CountItems(It->Folder());
  }
  return N;
}

// One job's drive on /List: listed folder by folder, or through the feed.
int64_t ListJob(bool Feed, const std::string& User, std::string& Error) {
  TEnv& E = Env();
  TResourceProtector Protector(u"Cloud Token for the bench");
  TSessionData Session;
  Session.TokenProtector = &Protector;
  Session.Username = UTF8Decode(User);
  Session.BaseFolder = u"List";
  TCloudProtocolLink* NoLink = nullptr;
  auto D = std::make_unique<TOrbDropBoxDriveGlueClass>(NoLink, nullptr);
  D->SetSessionData(&Session);
  Session.GDrive = D.get();
  D->SetTokens_Access_Refresh(UTF8Decode(kToken), UTF8Decode(std::string("refresh-") + kToken));
  D->SetAppKey(UTF8Decode(kKey));
  D->SetAppSecret(UTF8Decode(kSecret));
  D->NoChangeFeed = !Feed;
  D->ChangeCacheFolder = UTF8Decode(E.Root + "/db");
  int64_t N = 0;
  try {
    bool Recursive = true;
    D->GetDriveInfo(Recursive);
    N = CountItems(GetBaseFolderItems(D.get()));
    if (Feed && !D->GetChangesUsed) Error = "the change feed was not used";
  } catch (const std::exception& X) {
    Error = UTF8Encode(ExceptionMessage(X));
  }
  return N;
}

void BM_DropboxListing(benchmark::State& State) {
  TEnv& E = Env();
  if (!E.Ok()) return State.SkipWithError(E.Error.c_str());
  static bool Seeded = false;
  if (!Seeded) {
    const auto R = E.Server.Control(
        "POST", "seed",
        "{\"path\":\"/List\",\"folders\":" + std::to_string(ListFolders()) +
            ",\"filesPerFolder\":" + std::to_string(ListFilesPerFolder()) + ",\"size\":100}");
    if (R.Status != 200) return State.SkipWithError(("cannot seed the server: " + R.Body).c_str());
    Seeded = true;
  }
  const int64_t Want = int64_t(ListFolders()) * (ListFilesPerFolder() + 1);
  std::vector<double> ListS, PerFolder, FeedS, PerThousand, SameS, SameReq;
  static int Round = 0;
  for (auto _ : State) {
    for (int R = 0; R < Rounds(); ++R, ++Round) {
      std::string Error;
      E.Server.ClearRequestLog();
      auto T0 = std::chrono::steady_clock::now();
      int64_t N = ListJob(false, "list" + std::to_string(Round), Error);
      ListS.push_back(SecondsSince(T0));
      if (!Error.empty() || N != Want)
        return State.SkipWithError(("listing: " + Error + " " + std::to_string(N)).c_str());
      PerFolder.push_back(double(RequestCount()) / double(ListFolders() + 1));
      std::printf("listing round %d: %s\n", R, KindsText(RequestKinds()).c_str());
      // The first job of an account through the feed, then one with
      // nothing changed.
      const std::string User = "feed" + std::to_string(Round);
      E.Server.ClearRequestLog();
      T0 = std::chrono::steady_clock::now();
      N = ListJob(true, User, Error);
      FeedS.push_back(SecondsSince(T0));
      if (!Error.empty() || N != Want)
        return State.SkipWithError(("first feed: " + Error + " " + std::to_string(N)).c_str());
      PerThousand.push_back(double(RequestCount()) * 1000.0 / double(Want));
      std::printf("first feed round %d: %s\n", R, KindsText(RequestKinds()).c_str());
      E.Server.ClearRequestLog();
      T0 = std::chrono::steady_clock::now();
      N = ListJob(true, User, Error);
      SameS.push_back(SecondsSince(T0));
      if (!Error.empty() || N != Want)
        return State.SkipWithError(("unchanged feed: " + Error + " " + std::to_string(N)).c_str());
      SameReq.push_back(RequestCount());
      std::printf("nothing changed round %d: %s\n", R, KindsText(RequestKinds()).c_str());
    }
  }
  State.counters["items"] = double(Want);
  State.counters["listing_s"] = Median(ListS);
  State.counters["requests_per_folder"] = Median(PerFolder);
  State.counters["first_feed_s"] = Median(FeedS);
  State.counters["feed_requests_per_1000_items"] = Median(PerThousand);
  State.counters["unchanged_s"] = Median(SameS);
  State.counters["unchanged_requests"] = Median(SameReq);
}
BENCHMARK(BM_DropboxListing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Uploads ----

int UploadFiles() {
  return Small() ? 40 : 2000;
}
const int kUploadSize = 4096;

std::string FileName(int K) {
  char B[32];
  std::snprintf(B, sizeof B, "f%05d.bin", K);
  return B;
}

struct TUploadSet {
  std::string Dir, List;
  std::vector<std::string> Hash;
};

const TUploadSet& Uploads() {
  static TUploadSet U = [] {
    TUploadSet S;
    S.Dir = Env().Root + "/up";
    ::mkdir(S.Dir.c_str(), 0700);
    S.List = Env().Root + "/up.list";
    std::ofstream L(S.List);
    for (int K = 0; K < UploadFiles(); ++K) {
      std::string C(kUploadSize, '\0');
      uint32_t X = uint32_t(K) * 2654435761u + 7;
      for (char& Ch : C) {
        X = X * 1103515245u + 12345u;
        Ch = char(X >> 24);
      }
      std::ofstream(S.Dir + "/" + FileName(K), std::ios::binary) << C;
      L << S.Dir << "/" << FileName(K) << "\n";
      S.Hash.push_back(std::string(DropboxContentHashOfText(C)));
    }
    return S;
  }();
  return U;
}

// The server's folder /Folder holds exactly the upload set.
std::string CheckUploaded(const std::string& Folder) {
  auto O = Parse(Env().Server.Control("GET", "dump").Body);
  auto* A = O ? dynamic_cast<TJSONArray*>(O->GetValue(u"items")) : nullptr;
  std::map<std::string, std::pair<std::string, std::string>> Got;
  const std::string Prefix = "/" + Folder + "/";
  for (int32_t I = 0; A && I < A->Count(); ++I) {
    auto* E = dynamic_cast<TJSONObject*>(A->Get(I));
    const std::string P = JStr(E, u"path_display");
    if (P.rfind(Prefix, 0) == 0)
      Got[P.substr(Prefix.size())] = {JStr(E, u"size"), JStr(E, u"content_hash")};
  }
  if (int(Got.size()) != UploadFiles())
    return Prefix + " holds " + std::to_string(Got.size()) + " items, not " +
           std::to_string(UploadFiles());
  for (int K = 0; K < UploadFiles(); ++K) {
    auto It = Got.find(FileName(K));
    if (It == Got.end()) return Prefix + FileName(K) + " is missing";
    if (It->second.first != std::to_string(kUploadSize) ||
        It->second.second != Uploads().Hash[size_t(K)])
      return Prefix + FileName(K) + " has other bytes";
  }
  return {};
}

double ProgramUpload(const std::string& Folder, int Parallel, std::string& Error) {
  TEnv& E = Env();
  TJobSlot Slot;
  std::vector<std::unique_ptr<TOrbProtocol>> Conns;
  Conns.push_back(E.Connect(Slot, "/" + Folder, true));
  Conns[0]->FTPChangeDir("/" + Folder);
  Conns[0]->FTPListDirectory("", 0, true, false, true);
  for (int I = 1; I < Parallel; ++I)
    Conns.push_back(E.Connect(Slot, "/" + Folder, false));
  const TUploadSet& U = Uploads();
  std::atomic<int> Next{0};
  std::mutex ErrLock;
  const auto T0 = std::chrono::steady_clock::now();
  std::vector<std::thread> Threads;
  for (int I = 0; I < Parallel; ++I)
    Threads.emplace_back([&, I] {
      TOrbProtocol* P = Conns[size_t(I)].get();
      for (int K = Next++; K < UploadFiles(); K = Next++) {
        try {
          const TFileTime Ts = TFileTime(int64_t(133500000000000000LL) + int64_t(K) * 10000000);
          P->FTPPut(UTF8Decode(U.Dir + "/" + FileName(K)), &Ts, nullptr,
                    "/" + Folder + "/" + FileName(K), kUploadSize, 0, nullptr);
        } catch (const std::exception& X) {
          std::lock_guard<std::mutex> G(ErrLock);
          if (Error.empty()) Error = FileName(K) + ": " + UTF8Encode(ExceptionMessage(X));
        }
      }
    });
  for (std::thread& T : Threads)
    T.join();
  const double S = SecondsSince(T0);
  for (auto& C : Conns)
    C->FTPDisconnect();
  return S;
}

// The official client: its time, -1 when an upload failed.
double LibraryUpload(const std::string& Folder, int Parallel) {
  TEnv& E = Env();
  const std::string Modules = std::string(TestSourceDir()) + "/build/npm/node_modules";
  const std::string Cmd = peers::FindNode() + " " + std::string(TestSourceDir()) +
                          "/bench/dropbox_uploads.js " + E.Server.Origin() + " " + kToken + " /" +
                          Folder + " " + Uploads().List + " " + std::to_string(Parallel) + " " +
                          Modules + " 2>&1";
  FILE* P = ::popen(Cmd.c_str(), "r");
  if (!P) return -1;
  std::string Out;
  char Buf[256];
  while (std::fgets(Buf, sizeof Buf, P))
    Out += Buf;
  const int Rc = ::pclose(P);
  if (Rc != 0) {
    std::printf("official client: %s\n", Out.c_str());
    return -1;
  }
  return std::atof(Out.c_str());
}

int DefaultParallelUploads() {
  TJobSlot Slot;
  std::unique_ptr<TOrbProtocol> P = Env().Connect(Slot, "", true);
  const int N = std::max(1, P->FDrive->GetMaxParallelUploads());
  P->FTPDisconnect();
  return N;
}

void BM_DropboxUploads(benchmark::State& State) {
  TEnv& E = Env();
  if (!E.Ok()) return State.SkipWithError(E.Error.c_str());
  if (peers::FindNode().empty()) return State.SkipWithError("node is not installed");
  Uploads();
  const int Parallel = DefaultParallelUploads();
  std::vector<double> Prog, Lib, PerFile;
  static int Round = 0;
  for (auto _ : State) {
    for (int R = 0; R < Rounds(); ++R, ++Round) {
      const std::string PF = "up-prog-" + std::to_string(Round);
      const std::string LF = "up-lib-" + std::to_string(Round);
      for (const std::string& F : {PF, LF})
        if (E.Server
                .Request("POST", "/2/files/create_folder_v2", "{\"path\": \"/" + F + "\"}",
                         E.Bearer())
                .Status != 200)
          return State.SkipWithError("cannot make the folders");
      E.Server.ClearRequestLog();
      std::string Error;
      Prog.push_back(ProgramUpload(PF, Parallel, Error));
      if (!Error.empty()) return State.SkipWithError(("upload failed: " + Error).c_str());
      int Uploading = 0;
      for (const auto& [What, N] : RequestKinds())
        if (What.find("/2/files/upload") != std::string::npos) Uploading += N;
      PerFile.push_back(double(RequestCount()) / UploadFiles());
      std::printf("program round %d: %s (uploads %d)\n", R, KindsText(RequestKinds()).c_str(),
                  Uploading);
      std::string Bad = CheckUploaded(PF);
      if (!Bad.empty()) return State.SkipWithError(Bad.c_str());
      const double L = LibraryUpload(LF, Parallel);
      if (L < 0) return State.SkipWithError("an upload of the official client failed");
      Lib.push_back(L);
      Bad = CheckUploaded(LF);
      if (!Bad.empty()) return State.SkipWithError(("official client: " + Bad).c_str());
    }
  }
  State.counters["parallel"] = Parallel;
  State.counters["program_s"] = Median(Prog);
  State.counters["library_s"] = Median(Lib);
  State.counters["program_vs_library"] = Median(Prog) / std::max(Median(Lib), 1e-9);
  State.counters["requests_per_file"] = Median(PerFile);
  std::printf("%d files of %d bytes, %d at once:\n", UploadFiles(), kUploadSize, Parallel);
  std::printf("  round   program_s   library_s\n");
  for (size_t I = 0; I < Prog.size(); ++I)
    std::printf("  %5zu   %9.3f   %9.3f\n", I + 1, Prog[I], Lib[I]);
  std::printf("  median  %9.3f   %9.3f   (%.2fx)\n", Median(Prog), Median(Lib),
              Median(Prog) / std::max(Median(Lib), 1e-9));
}
BENCHMARK(BM_DropboxUploads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();

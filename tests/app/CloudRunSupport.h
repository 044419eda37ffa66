// What the whole runs over cloud test services share: their fixture (the
// run's folders, the service, mirror profiles up and down), the service's
// items below the base and their comparison with a local folder, and what
// files are compared by (MD5 as lower-case hex, RFC 3339 times).
#pragma once

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CloudTokens.h"
#include "FtpRunSupport.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVMD5Utils.h"
#include "QVUtilsSettings.h"
#include "RunCommand.h"
#include "StartedApp.h"
#include "SysUtils.h"
#include "peers/FakeCloudServers.h"

namespace cloud_runs {

inline std::string Md5Hex(const std::string& Bytes) {
  std::string H = MD5HexOfBuffer(Bytes.data(), uint32_t(Bytes.size()));
  for (char& Ch : H)
    Ch = char(tolower(static_cast<unsigned char>(Ch)));
  return H;
}

// The digest Md of Bytes as lower-case hex (SHA-1, SHA-256 ... as the
// services give them).
inline std::string DigestHex(const std::string& Bytes, const EVP_MD* Md) {
  unsigned char D[EVP_MAX_MD_SIZE];
  unsigned int N = 0;
  EVP_Digest(Bytes.data(), Bytes.size(), D, &N, Md, nullptr);
  static const char* const Hex = "0123456789abcdef";
  std::string H;
  for (unsigned int I = 0; I < N; ++I) {
    H += Hex[D[I] >> 4];
    H += Hex[D[I] & 15];
  }
  return H;
}

// Milliseconds since 1970 of "2026-12-30T07:29:14.123Z"; -1 when it is not one.
inline int64_t MsOfRfc3339(const std::string& T) {
  tm Tm{};
  int Ms = 0;
  if (std::sscanf(T.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &Tm.tm_year, &Tm.tm_mon, &Tm.tm_mday,
                  &Tm.tm_hour, &Tm.tm_min, &Tm.tm_sec, &Ms) < 6)
    return -1;
  Tm.tm_year -= 1900;
  Tm.tm_mon -= 1;
  return int64_t(timegm(&Tm)) * 1000 + Ms;
}

// A text member of a JSON object, empty when missing or null.
inline std::string JsonStr(TJSONObject* O, const char16_t* N) {
  TJSONValue* V = O ? O->GetValue(N) : nullptr;
  return V && !V->Null() ? UTF8Encode(V->Value()) : std::string();
}

// A whole number member of a JSON object (as text or number), 0 when missing.
inline int64_t JsonInt(TJSONObject* O, const char16_t* N) {
  const std::string S = JsonStr(O, N);
  return S.empty() ? 0 : std::stoll(S);
}

// Fault rules: every token reply at Path hands out Valid followed by a
// header line of its own, as a service that lets a line break through
// would; Valid alone is a good token, so a request carrying the split
// line would be answered.
inline std::string InjectingTokenReplyRules(const std::string& Path, const std::string& Valid) {
  return "[{\"method\":\"POST\",\"path\":\"" + Path +
         "\",\"count\":-1,\"fault\":\"reply\",\"body\":\"{\\\"access_token\\\":\\\"" + Valid +
         "\\\\r\\\\nX-Injected: yes\\\",\\\"refresh_token\\\":\\\"rt-next\\\",\\\"token_type\\\":"
         "\\\"bearer\\\",\\\"expires_in\\\":3600}\"}]";
}
// Text as a JSON string, quotes included.
inline std::string JsonQuoted(const std::string& Text) {
  std::string Q = "\"";
  for (const char C : Text) {
    if (C == '\n') {
      Q += "\\n";
      continue;
    }
    if (C == '"' || C == '\\') Q += '\\';
    Q += C;
  }
  return Q + "\"";
}
// What the program says when it refuses such a token.
constexpr const char* kRefusedTokenText = "control character or blank in an access token";
// A run R (with its logs Logs) that met a token holding a line break: it
// failed saying so, whether the token was refused or the header line.
inline void ExpectRefusedForALineBreak(const TAppRun& R, const std::string& Logs) {
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  const std::string All = R.Output + Logs;
  EXPECT_TRUE(All.find("Refusing to send a header line holding a line break") !=
                  std::string::npos ||
              All.find(kRefusedTokenText) != std::string::npos)
      << All;
}

// The vault's key of the account ID on the server at Origin, as the
// program makes it from an endpoint setting naming that server.
inline std::string VaultID(const std::string& ID, const std::string& Origin) {
  return UTF8Encode(CloudServerKey(UTF8Decode(ID), CloudServerOrigin(UTF8Decode(Origin))));
}

// The account's tokens under ID as an earlier authorisation left them.
inline void KeepTokens(const std::string& ID, const std::string& Access,
                       const std::string& Refresh) {
  const UnicodeString Id = UTF8Decode(ID);
  CloudTokenVault()->SetTokens_Access_Refresh(Id, UTF8Decode(Access), UTF8Decode(Refresh));
  CloudTokenVault()->GetCloudTokens(Id)->SaveTokens(true, false, false, false, true, true);
}

// Calls Each with every item of a test service's "dump" reply whose path
// (member PathKey) is below /Base/, and that path below it.
template <class TEach>
void ForEachBelowBase(const std::string& Dump, const char16_t* PathKey, TEach Each) {
  const TBytes B(Dump.begin(), Dump.end());
  std::unique_ptr<TJSONObject> O(dynamic_cast<TJSONObject*>(
      TJSONObject::ParseJSONValueOrRaise(B, 0, int32_t(B.size()), true)));
  auto* A = O ? dynamic_cast<TJSONArray*>(O->GetValue(u"items")) : nullptr;
  for (int32_t I = 0; A && I < A->Count(); ++I) {
    auto* E = dynamic_cast<TJSONObject*>(A->Get(I));
    const std::string P = JsonStr(E, PathKey);
    if (P.rfind("/Base/", 0) == 0) Each(E, P.substr(6));
  }
}

// The line a file whose times differ gives in a comparison.
inline std::string TimeDiffers(const std::string& Rel, int64_t Served, int64_t Local) {
  return "time differs: " + Rel + " " + std::to_string(Served) + " " + std::to_string(Local) + "\n";
}

// What differs between the folder At and Served (the service's items by
// path below the base), one line each: a name on one side only, a folder
// on one side and a file on the other. IsFolder tells a served folder;
// CheckFile(Rel, Served, Bytes, Stat) gives the lines of a file whose
// size, bytes or time differ. Skip: a path below At not compared.
template <class TItem, class TIsFolder, class TCheckFile>
std::string SideDifferences(const std::string& At, std::map<std::string, TItem> Served,
                            TIsFolder IsFolder, TCheckFile CheckFile,
                            const std::string& Skip = "") {
  std::string D;
  std::error_code Ec;
  for (const auto& E : std::filesystem::recursive_directory_iterator(At, Ec)) {
    const std::string Rel = std::filesystem::relative(E.path(), At).string();
    if (!Skip.empty() && Rel == Skip) continue;
    auto It = Served.find(Rel);
    if (It == Served.end()) {
      D += "missing on the service: " + Rel + "\n";
      continue;
    }
    const bool Folder = IsFolder(It->second);
    if (E.is_directory()) {
      if (!Folder) D += "no folder on the service: " + Rel + "\n";
    } else {
      const std::string Bytes = ReadFileText(E.path());
      struct stat St {};
      stat(E.path().c_str(), &St);
      if (Folder) D += "no file on the service: " + Rel + "\n";
      D += CheckFile(Rel, It->second, Bytes, St);
    }
    Served.erase(It);
  }
  for (const auto& Item : Served)
    D += "only on the service: " + Item.first + "\n";
  return D;
}

// The sign-in URL a run in the foreground prints (in pieces of at most 255
// characters a line), from Start on to End (the URL's last parameter),
// once it is whole; empty when none came in time.
inline std::string PrintedSignInURL(TStartedApp& App, const std::string& Start,
                                    const std::string& End = "code_challenge_method=S256") {
  if (!App.ReadUntil(
          [&] {
            const size_t P = App.Output.find(End);
            return P != std::string::npos && App.Output.find('\n', P) != std::string::npos;
          },
          std::chrono::seconds(60)))
    return std::string();
  const size_t From = App.Output.find(Start);
  if (From == std::string::npos) return std::string();
  std::string URL;
  std::istringstream Lines(App.Output.substr(From));
  for (std::string L; std::getline(Lines, L);) {
    while (!L.empty() && (L.back() == '\r' || L.back() == ' '))
      L.pop_back();
    URL += L;
    if (URL.find(End) != std::string::npos) break;
  }
  return URL;
}

// curl in the browser's place: the page the sign-in ends on.
inline std::string BrowseTo(const std::string& URL, const std::string& Page) {
  TPreparedCommand C;
  C.Argv = {"curl", "-s", "-L", "--max-time", "20", "-o", Page, URL};
  const TCommandResult B = RunCommandAndWait(C, nullptr, nullptr);
  EXPECT_TRUE(B.Started && B.Finished);
  return ReadFileText(Page);
}

// A whole-run fixture over the cloud test service TServer: the run's
// folders below Dir, a lock folder of its own, the service started by
// StartService and stopped at the end.
template <class TServer> class CloudRunTest : public ftp_runs::RemoteRunTest {
protected:
  void StartService(std::initializer_list<const char*> Folders = {"local", "logs", "db", "back",
                                                                  "locks"}) {
    for (const char* D : Folders)
      std::filesystem::create_directories(Dir + "/" + D);
    ASSERT_EQ(chmod((Dir + "/locks").c_str(), 0700), 0);
    Locks = std::make_unique<EnvVarScope>("QUORVANTA_LOCK_FOLDER", (Dir + "/locks").c_str());
    ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
    std::string Error;
    if constexpr (requires { Server.Start(Dir, Error, std::vector<std::string>{}); })
      ASSERT_TRUE(Server.Start(Dir, Error, ServiceSwitches())) << Error;
    else
      ASSERT_TRUE(Server.Start(Dir, Error)) << Error;
  }
  void TearDown() override { Server.Stop(); }
  // The test server's start switches, for a fixture that holds the program
  // to a behaviour of the service that is off by default.
  virtual std::vector<std::string> ServiceSwitches() const { return {}; }
  // With "--download-redirect": every download was sent on to the content
  // host and none of them carried the account's credentials there.
  void ExpectDownloadsRedirectedWithoutCredentials(int AtLeast) {
    const std::string H = Server.Control("GET", "content-host").Body;
    EXPECT_NE(H.find("\"refused\":[]"), std::string::npos) << H;
    const size_t At = H.find("\"served\":");
    ASSERT_NE(At, std::string::npos) << H;
    EXPECT_GE(std::atoi(H.c_str() + At + 9), AtLeast) << H;
  }

  TAppRun RunProfile(const std::string& Name) { return Run({"/INI=" + Ini, "/RUN=" + Name}); }
  // The service's request log, a line each.
  std::string Requests() const {
    std::string T;
    for (const std::string& L : Server.RequestLines())
      T += L + "\n";
    return T;
  }
  // Calls Each with every item of the service's dump below /Base/.
  template <class TEach> void ForEachServed(const char16_t* PathKey, TEach Each) {
    ForEachBelowBase(Server.Control("GET", "dump").Body, PathKey, Each);
  }

  // The side as a user writes it, and its settings switch for Side
  // ("Left" or "Right").
  virtual std::string Url() const = 0;
  virtual std::string Settings(const char* Side) const = 0;
  // Mirror profiles from "local" up to the side, and from the side down
  // to "back"; More: further settings.
  void AddUp(const std::string& Name, const std::vector<std::string>& More = {}) {
    std::vector<std::string> S{"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/",
                               "/RIGHT=" + Side(Url()), Settings("Right")};
    S.insert(S.end(), More.begin(), More.end());
    const TAppRun M = Add(Name, S);
    ASSERT_EQ(M.Exit, ecSuccess) << M.Output;
  }
  void AddDown(const std::string& Name, const std::vector<std::string>& More = {}) {
    std::vector<std::string> S{"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url()), Settings("Left"),
                               "/RIGHT=" + Dir + "/back/"};
    S.insert(S.end(), More.begin(), More.end());
    const TAppRun M = Add(Name, S);
    ASSERT_EQ(M.Exit, ecSuccess) << M.Output;
  }

  // A two-way profile between "local" and the side, each side's new files
  // going to the other.
  void AddBoth(const std::string& Name, const std::vector<std::string>& More = {}) {
    std::vector<std::string> S{"/MODE=RAVELMARK",
                               "/LEFT=" + Dir + "/local/",
                               "/RIGHT=" + Side(Url()),
                               Settings("Right"),
                               "L2R",
                               "R2L"};
    S.insert(S.end(), More.begin(), More.end());
    const TAppRun M = Add(Name, S);
    ASSERT_EQ(M.Exit, ecSuccess) << M.Output;
  }
  // Files with a sub-second time, no bytes, a mark in the name, a size
  // beyond one request's buffer and a name beyond ASCII.
  void MakeBasicTree(const std::string& At, time_t T) {
    Put(At + "/a.txt", "alpha", T - 60, 250000000);
    Put(At + "/empty", "", T - 120);
    Put(At + "/sub dir/#hash", "hash in a sub folder", T - 180);
    Put(At + "/sub dir/deeper/big.bin", RandomBytes(300000, 5), T - 86400);
    Put(At + "/sub dir/deeper/Grüße 日本.txt", "utf-8", T - 240);
  }
  // Runs the profile Name: it succeeds, and At is as the service holds it
  // (Differences(At): what differs, empty when nothing). The run.
  template <class TDifferences>
  TAppRun ExpectRunMatches(const std::string& Name, const std::string& At,
                           TDifferences Differences) {
    const TAppRun R = RunProfile(Name);
    EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
    EXPECT_EQ(Differences(At), "") << R.Output << LogsText();
    return R;
  }
  // The mirror down Down, run when every token reply at TokenPath hands
  // out a good token followed by a header line of its own: the run fails
  // naming the refused token, and no request below ApiPrefix is answered,
  // so none went out with it, split or not.
  void ExpectALineBreakTokenRefused(const std::string& Down, const std::string& TokenPath,
                                    const std::string& ApiPrefix,
                                    const std::string& ApiMethod = "GET") {
    ASSERT_EQ(Server.Control("POST", "expire-tokens").Status / 100, 2);
    const std::string Valid = peers::FakeJsonString(Server.IssueTokens(), "access_token");
    ASSERT_TRUE(Server.AddFaults(InjectingTokenReplyRules(TokenPath, Valid)));
    Server.ClearRequestLog();
    const TAppRun R = RunProfile(Down);
    EXPECT_NE(R.Exit, ecSuccess) << R.Output;
    EXPECT_NE((R.Output + LogsText()).find(kRefusedTokenText), std::string::npos)
        << R.Output << LogsText();
    EXPECT_GT(Server.CountRequests("POST", TokenPath), 0) << Requests();
    EXPECT_EQ(Server.CountRequests(ApiMethod, ApiPrefix, "200"), 0) << Requests();
    EXPECT_FALSE(std::filesystem::exists(Dir + "/back/a.txt"));
  }
  // Two runs of a mirror up while the service rotates its refresh tokens
  // (TokenPath: its token endpoint) and every access token has run out
  // before each run: each run signs in with the refresh token the one
  // before was given (the one it replaced is refused by then), and each
  // run stores its file (Differences(At): what differs, empty when nothing).
  template <class TDifferences>
  void ExpectRotatedRefreshTokensCarryOver(const std::string& TokenPath, TDifferences Differences) {
    const std::string Up = Unique("rotated refresh");
    AddUp(Up);
    ASSERT_EQ(Server.Control("POST", "refresh-rotation", "{\"on\":true}").Status / 100, 2);
    for (const char* Name : {"first.txt", "second.txt"}) {
      SCOPED_TRACE(Name);
      Put(Dir + "/local/" + Name, Name, time(nullptr) - 60);
      ASSERT_EQ(Server.Control("POST", "expire-tokens").Status / 100, 2);
      Server.ClearRequestLog();
      const TAppRun R = RunProfile(Up);
      EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText() << Requests();
      EXPECT_GE(Server.CountRequests("POST", TokenPath, "200"), 1) << Requests();
      EXPECT_EQ(Server.CountRequests("POST", TokenPath, "400"), 0) << Requests();
      EXPECT_EQ(Differences(Dir + "/local"), "") << R.Output << LogsText();
    }
  }
  // The retries of a run may wait Seconds in all, as a user sets it
  // ("CloudRetryWaitLimit"): a run against a service that keeps failing
  // ends by itself instead of at the alarm of the test's run.
  void LimitRetryWaits(const std::string& Seconds) {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    WriteSettingAnsi("CloudRetryWaitLimit", Seconds, u"Main");
    DoneQVUtilsSettings();
  }
  // R failed, and ended by itself: a run stopped by the alarm fails too.
  static void ExpectFailedByItself(const TAppRun& R, const std::string& Context = "") {
    EXPECT_NE(R.Exit, ecSuccess) << R.Output << Context;
    EXPECT_NE(R.Exit, 128 + SIGALRM) << R.Output << Context;
  }
  // The profile Name, run while every request below ApiPrefix is
  // answered Status ("429" or "503") with a Retry-After of a second, and
  // the retries of a run may wait 3 s in all: the run ends soon, failing
  // with the service's answer and the setting's name, and nothing goes.
  // All: when given, gets the run's console output and logs.
  void ExpectEndlessBusyAnswersEndTheRun(const std::string& Name, const std::string& ApiPrefix,
                                         const std::string& Status, std::string* All = nullptr) {
    LimitRetryWaits("3");
    ASSERT_TRUE(Server.AddFaults("[{\"path\":" + JsonQuoted(ApiPrefix) +
                                 ",\"count\":-1,\"fault\":\"" + Status + "\",\"retryAfter\":1}]"));
    Server.ClearRequestLog();
    const auto Start = std::chrono::steady_clock::now();
    const TAppRun R = RunProfile(Name);
    const auto Took = std::chrono::steady_clock::now() - Start;
    EXPECT_NE(R.Exit, ecSuccess) << R.Output;
    const std::string Text = R.Output + LogsText();
    if (All) *All = Text;
    EXPECT_NE(Text.find("HTTP ERROR " + Status), std::string::npos) << Text;
    EXPECT_NE(Text.find("the program setting \"CloudRetryWaitLimit\" allows 3 s"),
              std::string::npos)
        << Text;
    // Well before the run's alarm: the bound ended it, not the test.
    EXPECT_LT(Took, std::chrono::seconds(30)) << Text;
    EXPECT_EQ(Server.CountRequests("DELETE", "", "200"), 0) << Requests();
    ASSERT_TRUE(Server.ClearFaults());
  }
  // Starts the profile Name (into App) with the first request of Method at
  // Path answered 429 (Retry-After: RetryAfter s), once that answer went.
  void StartPastA429(std::unique_ptr<TStartedApp>& App, const std::string& Name,
                     const std::string& Method, const std::string& Path, int RetryAfter) {
    ASSERT_TRUE(Server.AddFaults(
        "[{\"method\":" + JsonQuoted(Method) + ",\"path\":" + JsonQuoted(Path) +
        ",\"count\":1,\"fault\":\"429\",\"retryAfter\":" + std::to_string(RetryAfter) + "}]"));
    Server.ClearRequestLog();
    App = std::make_unique<TStartedApp>(std::vector<std::string>{"/INI=" + Ini, "/RUN=" + Name},
                                        Home, Dir);
    bool Limited = false;
    for (int I = 0; I < 600 && !Limited; ++I) {
      Limited = Server.CountRequests(Method, Path, "429") >= 1;
      if (!Limited) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(Limited) << Requests() << App->Output;
  }
  // A file of a two-way run over a side that stamps what it receives with
  // its own time: its bytes as the first run uploads them, then an edit
  // here and another client's bytes there (either may be none).
  struct TStampedRow {
    const char* Rel;
    const char* Uploaded;
    const char* Here;
    const char* There;
  };
  // Rel with its blanks as a test server's control query takes them.
  static std::string BlanksEscaped(const std::string& Rel) {
    std::string Out;
    for (const char C : Rel)
      Out += C == ' ' ? std::string("%20") : std::string(1, C);
    return Out;
  }
  // Another client's Bytes stored at Rel below the base, and the bytes the
  // side holds there, for the fixtures of sides that stamp their own time.
  virtual void ReplaceThere(const std::string& Rel, const std::string& Bytes) {
    ADD_FAILURE() << "no other client for " << Rel << Bytes;
  }
  virtual std::string HeldThere(const std::string& Rel) {
    ADD_FAILURE() << "no look at " << Rel;
    return std::string();
  }
  // A new two-way profile whose first run uploads Rows, which then change
  // as they say: an edit here after the side's stamp, another client's
  // bytes there. The profile's name.
  std::string UploadThenChange(const std::vector<TStampedRow>& Rows) {
    // No whole hours before the edits, which a shift of the clock explains.
    const time_t T = time(nullptr) - 5000;
    for (const auto& Row : Rows)
      Put(Dir + "/local/" + Row.Rel, Row.Uploaded, T);
    const std::string Both = Unique("stamped two-way");
    AddBoth(Both);
    const TAppRun First = RunProfile(Both);
    EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
    // An edit comes after the upload the side stamped, in its second or
    // later.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    for (const auto& Row : Rows) {
      if (Row.Here) Put(Dir + "/local/" + Row.Rel, Row.Here, time(nullptr));
      if (Row.There) ReplaceThere(Row.Rel, Row.There);
    }
    return Both;
  }
  // After an upload, a file edited here goes up in the next run, no
  // conflict; one another client replaced there since (the same size,
  // other bytes) comes down, never taken for the uploaded copy. The run
  // after has nothing to do.
  void ExpectChangesAfterAnUploadSettle() {
    const std::vector<TStampedRow> Rows = {
        {"edited here.txt", "first", "edited and longer", nullptr},
        {"replaced there.txt", "original", nullptr, "REPLACED"},
        {"kept.txt", "as it was", nullptr, nullptr}};
    const std::string Both = UploadThenChange(Rows);
    const TAppRun Second = RunProfile(Both);
    EXPECT_EQ(Second.Exit, ecSuccess) << Second.Output << LogsText();
    for (const auto& Row : Rows) {
      SCOPED_TRACE(Row.Rel);
      const char* Now = Row.Here ? Row.Here : Row.There ? Row.There : Row.Uploaded;
      EXPECT_EQ(ReadFileText(Dir + "/local/" + Row.Rel), Now) << Second.Output << LogsText();
      EXPECT_EQ(HeldThere(Row.Rel), Now) << Second.Output << LogsText();
    }
    EXPECT_NOTHING_TO_DO(RunProfile(Both));
  }
  // After an upload, an edit here and another client's bytes there (the
  // same size as the upload's): a conflict in every run, and each side
  // keeps its own bytes.
  void ExpectChangesOnBothSidesAfterAnUploadConflict() {
    const std::string Both =
        UploadThenChange({{"both.txt", "original", "edited here", "REPLACED"}});
    ExpectAConflictInEveryRun(Both, "both.txt", "edited here", "REPLACED");
  }
  // Two runs of the profile Both: each a conflict over Rel, which holds Here
  // here and There there.
  void ExpectAConflictInEveryRun(const std::string& Both, const std::string& Rel,
                                 const std::string& Here, const std::string& There) {
    for (int Pass = 0; Pass < 2; ++Pass) {
      SCOPED_TRACE(Pass);
      const TAppRun R = RunProfile(Both);
      EXPECT_EQ(R.Exit, ecConflictsLeft) << R.Output << LogsText();
      EXPECT_NE(R.Output.find("Conflict: " + Rel), std::string::npos) << R.Output;
      EXPECT_EQ(ReadFileText(Dir + "/local/" + Rel), Here) << R.Output << LogsText();
      EXPECT_EQ(HeldThere(Rel), There) << R.Output << LogsText();
    }
  }
  // Runs the profile Name until the first request of Method at Path is
  // answered 429 with a Retry-After of five minutes, then stops it: the run
  // ends within seconds, not as a success. Gives the next run, made once
  // the service answers again.
  TAppRun StopDuringALongRetryAfter(const std::string& Name, const std::string& Method,
                                    const std::string& Path) {
    std::unique_ptr<TStartedApp> App;
    StartPastA429(App, Name, Method, Path, 300);
    if (!App) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto Stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(kill(App->Pid, SIGTERM), 0);
    const int Exit = App->Wait(std::chrono::seconds(60));
    EXPECT_LT(std::chrono::steady_clock::now() - Stopped, std::chrono::seconds(10))
        << App->Output << LogsText();
    EXPECT_NE(Exit, -1) << App->Output;
    EXPECT_NE(Exit, ecSuccess) << App->Output << LogsText();
    EXPECT_TRUE(Server.ClearFaults());
    return RunProfile(Name);
  }
  // A two-way run whose new local file x.txt (Listed: a changed one an
  // earlier run stored) meets a 429 at UploadPath (its Method's first
  // request there) while another client stores its own x.txt
  // (StoreTheirs(Bytes)): the
  // run puts nothing over the other's file: the file fails saying Said,
  // the service still holds Theirs (Held(): its bytes at x.txt), and the
  // local file stays as it was.
  template <class TStore, class THeld>
  void ExpectAnotherClientsNewFileIsNotReplaced(const std::string& Method,
                                                const std::string& UploadPath, TStore StoreTheirs,
                                                THeld Held, const std::string& Said,
                                                bool Listed = false,
                                                const std::string& Theirs = "theirs") {
    const std::string Both = Unique("their new file");
    ASSERT_NO_FATAL_FAILURE(AddBoth(Both));
    if (Listed) {
      Put(Dir + "/local/x.txt", "listed", time(nullptr) - 120);
      const TAppRun First = RunProfile(Both);
      ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
    }
    Put(Dir + "/local/x.txt", "ours", time(nullptr) - 60);
    std::unique_ptr<TStartedApp> App;
    ASSERT_NO_FATAL_FAILURE(StartPastA429(App, Both, Method, UploadPath, 3));
    StoreTheirs(Theirs);
    const int Exit = App->Wait(std::chrono::seconds(120));
    EXPECT_NE(Exit, ecSuccess) << App->Output << LogsText();
    EXPECT_NE((App->Output + LogsText()).find(Said), std::string::npos)
        << App->Output << LogsText();
    EXPECT_EQ(Held(), Theirs) << Requests() << App->Output;
    EXPECT_EQ(ReadFileText(Dir + "/local/x.txt"), "ours");
  }
  // The first mirror up of x.txt, run while the service answers each of
  // its uploads at UploadPath (Method) with Status, Reason and Message: a
  // name it keeps refusing. A repeat cannot cure that: the file ends after
  // one more try, within seconds, the run fails naming the file and the
  // service's answer (Said), and nothing else goes.
  void ExpectAKeptRefusalEndsTheFileSoon(const std::string& Method, const std::string& UploadPath,
                                         const std::string& Status, const std::string& Reason,
                                         const std::string& Message, const std::string& Said) {
    Put(Dir + "/local/x.txt", "ours", time(nullptr) - 60);
    const std::string Up = Unique("kept refusal");
    AddUp(Up);
    ASSERT_TRUE(Server.AddFaults(
        "[{\"method\":" + JsonQuoted(Method) + ",\"path\":" + JsonQuoted(UploadPath) +
        ",\"count\":-1,\"fault\":" + JsonQuoted(Status) + ",\"reason\":" + JsonQuoted(Reason) +
        ",\"message\":" + JsonQuoted(Message) + "}]"));
    Server.ClearRequestLog();
    const auto Start = std::chrono::steady_clock::now();
    const TAppRun R = RunProfile(Up);
    const auto Took = std::chrono::steady_clock::now() - Start;
    const std::string All = R.Output + LogsText();
    EXPECT_NE(R.Exit, ecSuccess) << All;
    EXPECT_NE(All.find(Said), std::string::npos) << All;
    EXPECT_NE(All.find("x.txt"), std::string::npos) << All;
    EXPECT_LE(Server.CountRequests(Method, UploadPath, Status), 2) << Requests();
    // Well before the run's alarm: the refusal ended it, not the test.
    EXPECT_LT(Took, std::chrono::seconds(30)) << Requests() << All;
    EXPECT_EQ(Server.CountRequests("DELETE", "", "200"), 0) << Requests();
    ASSERT_TRUE(Server.ClearFaults());
  }
  // The first mirror up of plain/x.txt, whose folder's creation (Method at
  // FolderPath) meets a 429 while another client stores a file named
  // plain there (StoreTheirs(Bytes)): a folder cannot go over it, and a
  // repeat cannot cure that. The run ends within seconds, failing and
  // naming the folder (Said); the other's file stays (Held(): its bytes).
  template <class TStore, class THeld>
  void ExpectAFolderOverAnotherClientsFileEndsSoon(const std::string& Method,
                                                   const std::string& FolderPath,
                                                   TStore StoreTheirs, THeld Held,
                                                   const std::string& Said) {
    Put(Dir + "/local/plain/x.txt", "ours", time(nullptr) - 60);
    const std::string Up = Unique("folder over a file");
    AddUp(Up);
    const auto Start = std::chrono::steady_clock::now();
    std::unique_ptr<TStartedApp> App;
    ASSERT_NO_FATAL_FAILURE(StartPastA429(App, Up, Method, FolderPath, 2));
    StoreTheirs("theirs");
    const int Exit = App->Wait(std::chrono::seconds(300));
    const auto Took = std::chrono::steady_clock::now() - Start;
    const std::string All = App->Output + LogsText();
    EXPECT_NE(Exit, ecSuccess) << All;
    EXPECT_NE(All.find(Said), std::string::npos) << All;
    EXPECT_LT(Took, std::chrono::seconds(30)) << Requests() << All;
    EXPECT_EQ(Held(), "theirs") << Requests();
    ASSERT_TRUE(Server.ClearFaults());
  }
  // A mirror up whose new file x.txt is stored but whose reply at
  // UploadPath (its Method's first request there) is lost: the retry takes
  // the file the service holds for this upload, and the run succeeds with
  // the service holding x.txt's bytes once (Held(): its bytes there).
  template <class THeld>
  void ExpectALostUploadReplyIsNoConflict(const std::string& Method, const std::string& UploadPath,
                                          THeld Held) {
    Put(Dir + "/local/x.txt", "ours", time(nullptr) - 60);
    const std::string Up = Unique("lost upload reply");
    AddUp(Up);
    ASSERT_TRUE(Server.AddFaults("[{\"method\":" + JsonQuoted(Method) + ",\"path\":" +
                                 JsonQuoted(UploadPath) + ",\"count\":1,\"fault\":\"lost\"}]"));
    const TAppRun R = RunProfile(Up);
    EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
    EXPECT_EQ(Held(), "ours") << Requests() << R.Output;
    EXPECT_GE(Server.CountRequests(Method, UploadPath, "lost"), 1) << Requests();
    ASSERT_TRUE(Server.ClearFaults());
  }
  // The first mirror up Up, run while every listing page at Path (its
  // query holding Query) leads back: once naming the same next page again,
  // once fresh next pages over the same item. Page(Next) is a page in the
  // service's layout. The run fails naming the folder after a few pages,
  // and nothing on the service goes.
  template <class TPage>
  void ExpectAListingLeadingBackFails(const std::string& Up, const std::string& Path,
                                      const std::string& Query, TPage Page) {
    auto Rule = [&](const std::string& Next, int Count) {
      return "{\"path\":" + JsonQuoted(Path) + ",\"query\":" + JsonQuoted(Query) +
             ",\"count\":" + std::to_string(Count) +
             ",\"fault\":\"reply\",\"body\":" + JsonQuoted(Page(Next)) + "}";
    };
    std::string Fresh;
    for (int I = 1; I <= 40; ++I)
      Fresh += (I > 1 ? "," : "") + Rule("page" + std::to_string(I), 1);
    const struct {
      const char* Case;
      std::string Rules;
      const char* Said;
    } Cases[] = {{"the same next page", "[" + Rule("again", -1) + "]", "had given before"},
                 {"fresh next pages", "[" + Fresh + "]", "had listed already"}};
    for (const auto& C : Cases) {
      SCOPED_TRACE(C.Case);
      const size_t Before = Server.Control("GET", "dump").Body.size();
      ASSERT_TRUE(Server.ClearFaults());
      ASSERT_TRUE(Server.AddFaults(C.Rules));
      Server.ClearRequestLog();
      const TAppRun R = RunProfile(Up);
      EXPECT_NE(R.Exit, ecSuccess) << R.Output;
      EXPECT_NE((R.Output + LogsText()).find(C.Said), std::string::npos) << R.Output << LogsText();
      EXPECT_LE(Server.CountRequests("", Path), 15) << Requests();
      EXPECT_EQ(Server.CountRequests("DELETE", ""), 0) << Requests();
      EXPECT_EQ(Server.Control("GET", "dump").Body.size(), Before) << Requests();
    }
    ASSERT_TRUE(Server.ClearFaults());
  }
  // The mirror down Down, run while the fault rules Rules give listing
  // pages the service marks as a part of the listing: the run fails saying
  // Said, and every file of Kept (below "back", holding "bytes of " and its
  // name) stays.
  void ExpectAPartialListingDeletesNothing(const std::string& Down, const std::string& Rules,
                                           const std::vector<std::string>& Kept,
                                           const std::string& Said) {
    ASSERT_TRUE(Server.ClearFaults());
    ASSERT_TRUE(Server.AddFaults(Rules));
    const TAppRun R = RunProfile(Down);
    EXPECT_NE(R.Exit, ecSuccess) << R.Output;
    EXPECT_NE((R.Output + LogsText()).find(Said), std::string::npos) << R.Output << LogsText();
    for (const std::string& N : Kept)
      EXPECT_EQ(ReadFileText(Dir + "/back/" + N), "bytes of " + N) << N << R.Output;
    ASSERT_TRUE(Server.ClearFaults());
  }
  // A mirror down (profile Name) into the empty folder "back" gives the
  // service's files, bytes and times; a second run has nothing to do.
  // The first run.
  template <class TDifferences>
  TAppRun ExpectMirrorDownMatches(const std::string& Name, TDifferences Differences) {
    AddDown(Name);
    const TAppRun R = ExpectRunMatches(Name, Dir + "/back", Differences);
    EXPECT_NOTHING_TO_DO(RunProfile(Name));
    return R;
  }

  // Up with the basic tree, then down into an empty folder while the
  // service answers every download with a redirect to its content host:
  // the files come down whole, and no credential reached that host.
  template <class TDifferences>
  void ExpectDownloadsFollowRedirects(const std::string& Prefix, TDifferences Differences) {
    BasicTreeUpAndDown(Prefix, Differences);
    // The four files that are not empty, at least.
    ExpectDownloadsRedirectedWithoutCredentials(4);
  }
  // The basic tree mirrored up, then down into an empty folder; the mirror
  // down's name.
  template <class TDifferences>
  std::string BasicTreeUpAndDown(const std::string& Prefix, TDifferences Differences) {
    MakeBasicTree(Dir + "/local", time(nullptr) - 86400);
    const std::string Up = Unique(Prefix + " up");
    AddUp(Up);
    ExpectRunMatches(Up, Dir + "/local", Differences);
    const std::string Down = Unique(Prefix + " down");
    ExpectMirrorDownMatches(Down, Differences);
    return Down;
  }

  // A mirror down that reads the service's change feed while the service
  // names an item more than once and out of order ("--feed-disorder"):
  // between two runs a file is deleted and made again under its name, one
  // is changed twice and one is new. The folder ends up as the service
  // holds it, and the run after has nothing to do.
  template <class TDifferences>
  void ExpectDisorderedFeedApplied(const std::string& Prefix, TDifferences Differences) {
    const std::string Down = BasicTreeUpAndDown(Prefix, Differences);
    const auto Ok = [](const peers::TFakeReply& R) { return R.Status >= 200 && R.Status < 300; };
    EXPECT_TRUE(Ok(Server.Control("DELETE", "file?path=/Base/a.txt")));
    EXPECT_TRUE(Ok(Server.Control("PUT", "file?path=/Base/a.txt", "alpha made again")));
    EXPECT_TRUE(Ok(Server.Control("PUT", "file?path=/Base/sub%20dir/%23hash", "first change")));
    EXPECT_TRUE(Ok(Server.Control("PUT", "file?path=/Base/sub%20dir/%23hash", "second change")));
    EXPECT_TRUE(Ok(Server.Control("PUT", "file?path=/Base/new.txt", "new on the service")));
    const TAppRun R = ExpectRunMatches(Down, Dir + "/back", Differences);
    EXPECT_EQ(ReadFileText(Dir + "/back/a.txt"), "alpha made again") << R.Output << LogsText();
    EXPECT_EQ(ReadFileText(Dir + "/back/sub dir/#hash"), "second change") << R.Output;
    EXPECT_NOTHING_TO_DO(RunProfile(Down));
  }

  // Two names that are no UTF-8 and would read alike once their bytes are
  // replaced: each fails by its name in every run, neither goes up, and the
  // other file does. Differences(At) as for ExpectRunMatches.
  template <class TDifferences> void ExpectNamesNotUtf8FailByName(TDifferences Differences) {
    const time_t T = time(nullptr) - 3600;
    Put(Dir + "/local/lat\xe9.txt", "e acute", T - 60);
    Put(Dir + "/local/lat\xe8.txt", "e grave", T - 120);
    Put(Dir + "/local/fine.txt", "fine", T - 180);
    const std::string Up = Unique("not utf-8");
    AddUp(Up);
    for (int Pass = 0; Pass < 2; ++Pass) {
      const TAppRun R = RunProfile(Up);
      EXPECT_NE(R.Exit, ecSuccess) << R.Output;
      // Both fail, though shown alike.
      int Named = 0;
      std::istringstream Lines(R.Output);
      for (std::string L; std::getline(Lines, L);)
        Named += L.find("lat\xef\xbf\xbd.txt: ") != std::string::npos &&
                 L.find("the service holds only UTF-8 names") != std::string::npos;
      EXPECT_GE(Named, 2) << R.Output;
      const std::string D = Differences(Dir + "/local");
      EXPECT_NE(D.find("missing on the service: lat\xe9.txt\n"), std::string::npos) << D;
      EXPECT_NE(D.find("missing on the service: lat\xe8.txt\n"), std::string::npos) << D;
      EXPECT_EQ(D.size(), 2 * std::string("missing on the service: lat\xe9.txt\n").size())
          << D << R.Output;
    }
  }

  // Names with marks that Windows refuses but Linux and the service hold,
  // with the side's flags asking for replacements where needed: they go up
  // as they are, the next run has nothing to do, and a mirror down brings
  // the same names. A name in Refused (one the service refuses) fails by
  // its name in every run and changes nothing.
  template <class TDifferences>
  void ExpectMarksInNamesStayAsTheyAre(TDifferences Differences,
                                       const std::vector<std::string>& Refused = {}) {
    const time_t T = time(nullptr) - 3600;
    const std::vector<std::string> Names = {"a:b.txt", "what?.txt", "star*|bar.txt", "\"<q>\".txt",
                                            "trail "};
    for (size_t I = 0; I < Names.size(); ++I)
      Put(Dir + "/local/" + Names[I], "bytes of " + Names[I], T - 60 * time_t(I + 1));
    const std::string Replacing = ",Flags=ReplaceChars+ReplaceAutomatic";
    const std::string Up = Unique("marks up"), Down = Unique("marks down");
    TAppRun M = Add(Up, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                         Settings("Right") + Replacing});
    ASSERT_EQ(M.Exit, ecSuccess) << M.Output;
    M = Add(Down, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url()), Settings("Left") + Replacing,
                   "/RIGHT=" + Dir + "/back/"});
    ASSERT_EQ(M.Exit, ecSuccess) << M.Output;
    std::string Missing;
    for (const std::string& N : Refused)
      Missing += "missing on the service: " + N + "\n";
    for (int Pass = 0; Pass < 2; ++Pass) {
      const TAppRun R = RunProfile(Up);
      EXPECT_EQ(Differences(Dir + "/local"), Missing) << R.Output << LogsText();
      if (!Refused.empty()) {
        EXPECT_NE(R.Exit, ecSuccess) << R.Output;
        for (const std::string& N : Refused)
          EXPECT_NE(R.Output.find(N + ": "), std::string::npos) << N << R.Output;
      } else if (Pass == 0) {
        EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
      } else {
        EXPECT_NOTHING_TO_DO(R);
      }
    }
    for (const std::string& N : Refused)
      std::filesystem::remove(Dir + "/local/" + N);
    const TAppRun R = RunProfile(Down);
    EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
    EXPECT_EQ(Differences(Dir + "/back"), "") << R.Output << LogsText();
    for (const std::string& N : Names)
      if (std::find(Refused.begin(), Refused.end(), N) == Refused.end())
        EXPECT_EQ(ReadFileText(Dir + "/back/" + N), "bytes of " + N) << N << R.Output;
    EXPECT_NOTHING_TO_DO(RunProfile(Down));
  }

  // Items the service lists under names no folder can hold: an empty one,
  // "." and ".." (a file, a file in a sub folder, a folder with a file in
  // it), given through the service's back door. A mirror down names each
  // by its ID and folder, counts it, and fails, in every run; the other
  // files come down, and nothing is deleted, neither here (the folders'
  // listings were not whole) nor on the service.
  void ExpectUnusableNamesFailByName() {
    const time_t T = time(nullptr) - 3600;
    for (const char* F : {"ok.txt", "sub/keep.txt", "blank.txt", "sub/dot.txt", "up/inside.txt"})
      ASSERT_LT(Server.Control("PUT", std::string("file?path=/Base/") + F, F).Status, 300) << F;
    const struct {
      const char* Path;
      const char* Name;
      const char* In;
    } Odd[] = {{"blank.txt", "", "the base folder"},
               {"sub/dot.txt", ".", "\"sub/\""},
               {"up", "..", "the base folder"}};
    std::vector<std::string> Ids;
    for (const auto& O : Odd) {
      const auto R = Server.Control(
          "POST", std::string("rename?path=/Base/") + O.Path + "&name=" + O.Name, "");
      ASSERT_EQ(R.Status, 200) << O.Path << R.Body;
      Ids.push_back(peers::FakeJsonString(R.Body, "id"));
    }
    Put(Dir + "/back/extra.txt", "only here", T);
    Put(Dir + "/back/sub/local-only.txt", "only here too", T);
    const std::string Held = Server.Control("GET", "dump").Body;
    const std::string Down = Unique("odd names down");
    AddDown(Down);
    for (int Pass = 0; Pass < 2; ++Pass) {
      SCOPED_TRACE(Pass);
      const TAppRun R = RunProfile(Down);
      const std::string Log = LogsText();
      EXPECT_EQ(R.Exit, ecRunFailed) << R.Output << Log;
      for (size_t I = 0; I < std::size(Odd); ++I) {
        SCOPED_TRACE(Odd[I].Path);
        const std::string Said = "(ID " + Ids[I] + " in " + Odd[I].In + ")";
        int Named = 0;
        std::istringstream Lines(R.Output);
        for (std::string L; std::getline(Lines, L);)
          Named += L.find("passed over") != std::string::npos && L.find(Said) != std::string::npos;
        EXPECT_EQ(Named, 1) << R.Output;
        EXPECT_NE(Log.find(Said), std::string::npos) << Log;
      }
      EXPECT_NE(R.Output.find("0 deleted"), std::string::npos) << R.Output;
      EXPECT_NE(R.Output.find("3 errors"), std::string::npos) << R.Output;
      EXPECT_EQ(ReadFileText(Dir + "/back/ok.txt"), "ok.txt") << R.Output;
      EXPECT_EQ(ReadFileText(Dir + "/back/sub/keep.txt"), "sub/keep.txt") << R.Output;
      EXPECT_EQ(ReadFileText(Dir + "/back/extra.txt"), "only here") << R.Output;
      EXPECT_EQ(ReadFileText(Dir + "/back/sub/local-only.txt"), "only here too") << R.Output;
      // Nothing took a name the service did not list.
      std::string Names;
      for (const auto& [File, What] : ftp_runs::FilesBelow(Dir + "/back"))
        Names += File + "\n";
      EXPECT_EQ(Names, "extra.txt\nok.txt\nsub\nsub/keep.txt\nsub/local-only.txt\n") << R.Output;
      EXPECT_EQ(Server.Control("GET", "dump").Body, Held) << Requests();
    }
    // A file the runs brought down that the service then lists without a
    // name (its change, where the service has a feed): named, and its copy
    // here stays.
    const auto R = Server.Control("POST", "rename?path=/Base/sub/keep.txt&name=", "");
    ASSERT_EQ(R.Status, 200) << R.Body;
    const std::string Said = "(ID " + peers::FakeJsonString(R.Body, "id") + " in \"sub/\")";
    const TAppRun After = RunProfile(Down);
    EXPECT_EQ(After.Exit, ecRunFailed) << After.Output << LogsText();
    EXPECT_NE(After.Output.find(Said), std::string::npos) << After.Output;
    EXPECT_EQ(ReadFileText(Dir + "/back/sub/keep.txt"), "sub/keep.txt") << After.Output;
    EXPECT_EQ(ReadFileText(Dir + "/back/extra.txt"), "only here") << After.Output;
  }

  // A file each of whose downloads comes whole but with other bytes than
  // the listing's size: fewer ("short"), then more ("long"). Rules(Fault):
  // fault rules giving that fault to the downloads of /Base/bad.bin and of
  // no other file; Path: the path they are logged under. A mirror down
  // fails it by name with the reason after one more download, brings the
  // other file, and leaves nothing of it under its name: no file where
  // there was none, the copy that was there where there was one.
  template <class TRules>
  void ExpectADownloadOfAnotherSizeFailsAfterOneMoreTry(TRules Rules, const std::string& Path) {
    const time_t T = time(nullptr) - 3600;
    const std::string Old = RandomBytes(20000, 7), New = RandomBytes(20000, 8);
    Put(Dir + "/local/ok.txt", "ok", T);
    Put(Dir + "/local/bad.bin", Old, T);
    const std::string Up = Unique("other size up"), Down = Unique("other size down");
    AddUp(Up);
    AddDown(Down);
    ASSERT_EQ(RunProfile(Up).Exit, ecSuccess) << LogsText();
    // What the service holds, and what "back" holds (nothing at first).
    std::string Served = Old, Here;
    for (const char* Fault : {"short", "long"}) {
      SCOPED_TRACE(Fault);
      ASSERT_TRUE(Server.ClearFaults());
      ASSERT_TRUE(Server.AddFaults(Rules(std::string(Fault))));
      Server.ClearRequestLog();
      const TAppRun R = RunProfile(Down);
      EXPECT_EQ(R.Exit, ecRunFailed) << R.Output << LogsText();
      EXPECT_NE(R.Output.find("1 error"), std::string::npos) << R.Output;
      std::string Named;
      std::istringstream Lines(R.Output + LogsText());
      for (std::string L; std::getline(Lines, L);)
        if (L.find("bad.bin") != std::string::npos &&
            L.find(" of 20000 bytes") != std::string::npos)
          Named = L;
      EXPECT_NE(Named, "") << R.Output << LogsText();
      const int Downloads = Server.CountRequests("", Path, Fault);
      EXPECT_GE(Downloads, 1) << Requests();
      EXPECT_LE(Downloads, 2) << Requests();
      EXPECT_EQ(ReadFileText(Dir + "/back/ok.txt"), "ok") << R.Output;
      if (Here.empty())
        EXPECT_FALSE(std::filesystem::exists(Dir + "/back/bad.bin")) << R.Output;
      else
        EXPECT_EQ(ReadFileText(Dir + "/back/bad.bin"), Here) << R.Output;
      // Whole again, it comes down; then the service holds other bytes.
      ASSERT_TRUE(Server.ClearFaults());
      const TAppRun Whole = RunProfile(Down);
      EXPECT_EQ(Whole.Exit, ecSuccess) << Whole.Output << LogsText();
      EXPECT_EQ(ReadFileText(Dir + "/back/bad.bin"), Served) << Whole.Output;
      Here = Served;
      Served = New;
      Put(Dir + "/local/bad.bin", New, T + 60);
      ASSERT_EQ(RunProfile(Up).Exit, ecSuccess) << LogsText();
    }
  }

  TServer Server;
  std::unique_ptr<EnvVarScope> Locks;
};

// A fixture whose test server sends every download on to its content host
// of another origin.
template <class TBase> class WithDownloadRedirect : public TBase {
protected:
  std::vector<std::string> ServiceSwitches() const override { return {"--download-redirect", "1"}; }
};

// A fixture whose test server's change feed names items more than once and
// out of order.
template <class TBase> class WithFeedDisorder : public TBase {
protected:
  std::vector<std::string> ServiceSwitches() const override { return {"--feed-disorder", "1"}; }
};

} // namespace cloud_runs

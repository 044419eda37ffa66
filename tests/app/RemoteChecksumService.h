// The program started as the remote service ("/REMOTESERVICE") of one
// folder, with its settings and secret in files of its own below Base, for
// whole runs that ask it for checksums.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "QVMD5Utils.h"
#include "StartedApp.h"
#include "SyncRemoteService.h"

// The block answer a forger leaves for File: the digests of the file Of in
// slices of Slice bytes, signed with Key (none: no authentication) for the
// request Request saw for the line Line.
inline void ForgeBlockAnswer(const std::string& File, const std::string& Of, const std::string& Key,
                             const std::string& Request, const char16_t* Line, int64_t Slice) {
  const std::string Data = ReadFileText(Of);
  std::string Digests;
  for (size_t At = 0; At < Data.size(); At += size_t(Slice)) {
    TMD5Digest D{};
    CalcMD5(Data.data() + At, uint32_t(std::min(Data.size() - At, size_t(Slice))), D.data());
    Digests.append(reinterpret_cast<const char*>(D.data()), D.size());
  }
  const std::string Answer = File + ".QuorvantaMD5";
  ASSERT_TRUE(WriteFileText(Answer + ".part", Digests));
  if (!Key.empty()) {
    const AnsiString Auth =
        RemoteAnswerAuthText(Key, RemoteChecksumAuthContext(UTF8Decode(Request), Line, false),
                             UTF8Decode(Answer + ".part"));
    ASSERT_TRUE(WriteFileText(Answer + ".qvauth", Auth));
  }
  ASSERT_EQ(rename((Answer + ".part").c_str(), Answer.c_str()), 0);
}

class TRemoteChecksumService {
public:
  // Serves Root with Secret; the test fails when it does not start.
  void Start(const std::string& Base, const std::string& Root, const std::string& Secret) {
    using namespace std::chrono_literals;
    std::filesystem::create_directories(Base + "/comm");
    std::filesystem::create_directories(Base + "/home");
    const std::string Cfg = Base + "/q.ini";
    ASSERT_TRUE(WriteFileText(Cfg, "[Main]\r\nLogFolder=" + Base + "/logs\r\nDatabasePath=" + Base +
                                       "/db\r\nRemoteServiceFolder1=" + Base +
                                       "/comm\r\nRemoteServiceRoots1=" + Root + "\r\n"));
    ASSERT_EQ(chmod(Cfg.c_str(), 0600), 0);
    const TAppRun Set = RunApp({"SET", "/RemoteServiceSecret1=-", "/INI=" + Cfg}, Base + "/home",
                               Base, Secret + "\n");
    ASSERT_EQ(Set.Exit, ecSuccess) << Set.Output;
    App = std::make_unique<TStartedApp>(std::vector<std::string>{"/REMOTESERVICE", "/INI=" + Cfg},
                                        Base + "/home", Base);
    ASSERT_TRUE(App->ReadUntilText("Remote service started for 1 folder(s)", 60s)) << App->Output;
  }
  // Ends it with SIGTERM, as a user does; it must end cleanly.
  void Stop() {
    if (!App) return;
    kill(App->Pid, SIGTERM);
    EXPECT_EQ(App->Wait(std::chrono::seconds(20)), ecSuccess) << App->Output;
    App.reset();
  }
  ~TRemoteChecksumService() { Stop(); }

private:
  std::unique_ptr<TStartedApp> App;
};

// Whole runs whose comparison of contents takes the right side's checksums
// from the remote service beside it (here in a thread of the test, over the
// right folder): the request as the service reads it, a differing file
// found without reading it here, and answers that do not authenticate with
// the profile's secret left unused.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "../SyncProfileRunTestSupport.h"
#include "QVFolderTraverse.h"
#include "QVMD5Utils.h"
#include "QVUtilsFiles.h"
#include "SyncRemoteService.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const AnsiString Secret = "the right side's secret 51d0";

class WholeRunRemoteChecksums : public TWholeRunTest {
protected:
  void SetUp() override {
    TWholeRunTest::SetUp();
    WriteFileAt(F.Left + "/same.txt", "the same on both sides", T);
    WriteFileAt(F.Right + "/same.txt", "the same on both sides", T);
    WriteFileAt(F.Left + "/other.txt", "these are the left bytes", T);
    WriteFileAt(F.Right + "/other.txt", "these are the rightbytes", T);
  }
  void TearDown() override {
    Stop = true;
    if (Helper.joinable()) Helper.join();
    TWholeRunTest::TearDown();
  }
  std::unique_ptr<TWholeRun> Make(const char* What) {
    auto P = MakeRun("Remote checksums ", What);
    P->BinaryCompMode = bcmStandard;
    P->RemoteMD5VerificationRight = true;
    P->RemoteServiceSecret = UTF8Decode(Secret);
    return P;
  }
  // Calls Look with each checksum request in the right folder until stopped.
  void Watch(const std::function<void(const fs::path&)>& Look) {
    Helper = std::thread([this, Look] {
      while (!Stop) {
        for (const auto& E : fs::directory_iterator(F.Right)) {
          const std::string N = E.path().filename().string();
          if (N.rfind("Quorvanta.checksumrequest", 0) == 0 && N.size() > 4 &&
              N.compare(N.size() - 4, 4, ".$$$") == 0)
            Look(E.path());
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  // The digest of Bytes as a whole-file answer of the request Request,
  // signed with Key (empty: no authentication).
  void Answer(const std::string& File, const std::string& Bytes, const AnsiString& Key,
              const std::string& Request) {
    TMD5Digest D{};
    CalcMD5(Bytes.data(), uint32_t(Bytes.size()), D.data());
    const std::string A = F.Right + "/" + File + ".QuorvantaMD5w";
    ASSERT_TRUE(WriteFileText(A + ".part", std::string(reinterpret_cast<char*>(D.data()), 16)));
    if (!Key.empty()) {
      const AnsiString Auth = RemoteAnswerAuthText(
          Key, RemoteChecksumAuthContext(UTF8Decode(Request), UTF8Decode(File), true),
          UTF8Decode(A + ".part"));
      ASSERT_TRUE(WriteFileText(A + ".qvauth", Auth));
    }
    ASSERT_EQ(rename((A + ".part").c_str(), A.c_str()), 0);
  }
  bool RunIt(TWholeRun& P) { return P.Run(itNormal, true, false, false, false, 1); }
  static bool Has(const std::string& Text, const std::string& Part) {
    return Text.find(Part) != std::string::npos;
  }
  static int Count(const std::string& Text, const std::string& Part) {
    int N = 0;
    for (size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + 1))
      ++N;
    return N;
  }

  const time_t T = time(nullptr) - 7200;
  std::atomic<bool> Stop{false};
  std::thread Helper;
};

// The service answers: the request is the file's line and the marker line,
// UTF-8 with a byte-order mark and CR LF; the file that differs is copied,
// the other is not, and the right side's files are not read by the run.
TEST_F(WholeRunRemoteChecksums, TheServicesChecksumsDecideTheComparison) {
  std::string Seen, SeenName;
  std::mutex SeenLock;
  Watch([&](const fs::path& Request) {
    {
      std::lock_guard<std::mutex> L(SeenLock);
      Seen += ReadFileText(Request.string());
      SeenName += Request.filename().string() + "\n";
    }
    tQVWindowsFolderTraverse Trav;
    TRemoteServiceSettings S;
    S.CommunicationFolder = UTF8Decode(F.Tmp.File("comm"));
    fs::create_directories(F.Tmp.File("comm"));
    S.AllowedRoots = {UTF8Decode(F.Right)};
    S.Secret = Secret;
    TQVRemoteService Service(S, Trav);
    Service.ProcessChecksumRequest(UTF8Decode(F.Right), UTF8Decode(Request.string()));
  });
  auto P = Make("served");
  EXPECT_TRUE(RunIt(*P)) << UTF8Encode(P->LastRunReport) << F.AllLogs();
  Stop = true;
  Helper.join();
  EXPECT_EQ(ReadFileText(F.Right + "/other.txt"), "these are the left bytes");
  const std::string L = F.AllLogs();
  EXPECT_TRUE(Has(L, "MD5 difference for other.txt")) << L;
  EXPECT_TRUE(Has(L, "correct for same.txt")) << L;
  EXPECT_FALSE(Has(L, "Calculating checksum for " + F.Right)) << L;
  std::lock_guard<std::mutex> Lk(SeenLock);
  const std::string Marker = "\\\\\\ CHECKSUMREQ V5 WHOLE FILE\r\n";
  EXPECT_TRUE(Has(Seen, "\xEF\xBB\xBF"
                        "other.txt\r\n" +
                            Marker))
      << Seen;
  EXPECT_TRUE(Has(Seen, "\xEF\xBB\xBF"
                        "same.txt\r\n" +
                            Marker))
      << Seen;
  const std::regex Name("(Quorvanta\\.checksumrequest" + UTF8Encode(ComputerName) +
                        "[0-9]+\\.[0-9]+\\.\\$\\$\\$\n)+");
  EXPECT_TRUE(std::regex_match(SeenName, Name)) << SeenName;
  // Nothing of the exchange is left in the folder.
  for (const auto& E : fs::directory_iterator(F.Right))
    EXPECT_EQ(E.path().filename().string().find("Quorvanta"), std::string::npos) << E.path();
}

// Answers that claim the right copy holds the left bytes, without an
// authentication or signed with another key: not used; the run reads the
// file itself and copies it.
TEST_F(WholeRunRemoteChecksums, AnAnswerThatDoesNotAuthenticateIsNotUsed) {
  int Round = 0;
  for (const AnsiString& Key : {AnsiString(), AnsiString("another key of sixteen+ bytes")}) {
    SCOPED_TRACE(Key.empty() ? "no authentication" : "another key");
    // The same time as the left copy: only the contents tell them apart.
    WriteFileAt(F.Right + "/other.txt", "these are the rightbytes", T);
    Stop = false;
    Watch([&](const fs::path& Request) {
      const std::string Text = ReadFileText(Request.string());
      fs::remove(Request);
      for (const char* File : {"same.txt", "other.txt"})
        if (Has(Text, std::string("\xEF\xBB\xBF") + File + "\r\n"))
          Answer(File, ReadFileText(F.Left + "/" + File), Key, Request.filename().string());
    });
    auto P = Make(Key.empty() ? "unsigned" : "other key");
    EXPECT_TRUE(RunIt(*P)) << UTF8Encode(P->LastRunReport) << F.AllLogs();
    Stop = true;
    Helper.join();
    EXPECT_EQ(ReadFileText(F.Right + "/other.txt"), "these are the left bytes");
    // Each run's own lines.
    ++Round;
    const std::string L = F.AllLogs();
    EXPECT_EQ(Count(L, "Checksum answer of the remote service not used for"), 2 * Round) << L;
    EXPECT_EQ(Count(L, "MD5 difference for other.txt"), Round) << L;
  }
}

} // namespace

// Content comparison: byte by byte and by checksums, with the result codes
// the entry decision reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "QVFileCopy.h"
#include "QVMD5Utils.h"
#include "SyncProfilePrepClass.h"
#include "TestSupport.h"
#include "../RemoteSideTestSupport.h"

namespace {

std::string Pattern(size_t N) {
  std::string S(N, '\0');
  for (size_t i = 0; i < N; ++i)
    S[i] = char((i * 131 + i / 7) & 0xFF);
  return S;
}

TMD5 MD5Of(const std::string& Bytes) {
  TMD5 D(16);
  CalcMD5(Bytes.data(), uint32_t(Bytes.size()), D.data());
  return D;
}

// A remote side served from a local folder: "ftp://h/" + name is the file
// Root + "/" + name; the checksum exchange is answered or refused as set.
class TFolderAsRemote : public TRemoteSideFake {
public:
  explicit TFolderAsRemote(std::string R) : Root(std::move(R)) {}
  void DownloadFile(const UnicodeString& From, const UnicodeString& To) override {
    ++Downloads;
    std::filesystem::copy_file(Local(From), Native(To),
                               std::filesystem::copy_options::overwrite_existing);
  }
  bool DeleteFile(const UnicodeString& Path, bool& Gone) override {
    Deleted.push_back(Native(Path));
    Gone = true;
    return true;
  }
  std::string Local(const UnicodeString& Url) const {
    const std::string U = Native(Url);
    return Root + "/" + U.substr(U.rfind('/') + 1);
  }
  std::string Root;
  int Downloads = 0;
  std::vector<std::string> Deleted;
};

class TComparingPrep : public tSyncProfilePrep {
public:
  bool SendRemoteMD5Request(const UnicodeString&, const UnicodeString&, bool, tQVFolderTraverse*,
                            bool) override {
    ++Requests;
    return RequestWritten;
  }
  bool LoadRemoteMD5DataFor(const UnicodeString&, bool, bool, TMD5& MD5, TObject*,
                            tQVFolderTraverse*, int64_t) override {
    if (RemoteAnswer.empty()) return false;
    MD5 = RemoteAnswer;
    return true;
  }
  int64_t Compare(const std::string& L, const std::string& R, int64_t LS, int64_t RS,
                  TMD5 LM = TMD5(), TMD5 RM = TMD5(), tQVFolderTraverse* RT = nullptr,
                  bool RightReallyFTP = false, const TCopyProgressFunc& Progress = nullptr) {
    return DoBinaryFileCompare(FromNative(L), FromNative(R), true, false, nullptr, Progress, this,
                               nullptr, nullptr, RT, LM, RM, LS, RS, false, RightReallyFTP);
  }
  int Requests = 0;
  bool RequestWritten = false;
  TMD5 RemoteAnswer;
};

} // namespace

TEST(PrepContents, EveryByteDifferenceOfEqualSizedFilesIsFound) {
  TempDir T;
  const size_t Size = 3 * 1048576 + 17;
  const std::string Bytes = Pattern(Size);
  ASSERT_TRUE(WriteFileText(T.File("l"), Bytes));
  TComparingPrep P;
  const size_t At[] = {0, 1, 1048575, 1048576, 1048577, 2 * 1048576 + 3, Size - 1};
  for (size_t Pos : At) {
    std::string Other = Bytes;
    Other[Pos] = char(Other[Pos] ^ 0x01);
    ASSERT_TRUE(WriteFileText(T.File("r"), Other));
    EXPECT_EQ(P.Compare(T.File("l"), T.File("r"), Size, Size), CopyContentsDiffer) << Pos;
  }
  ASSERT_TRUE(WriteFileText(T.File("r"), Bytes));
  EXPECT_EQ(P.Compare(T.File("l"), T.File("r"), Size, Size), 0);
  // One more byte at the end.
  ASSERT_TRUE(WriteFileText(T.File("r"), Bytes + "x"));
  EXPECT_EQ(P.Compare(T.File("l"), T.File("r"), Size, Size), CopyContentsDiffer);
  // Listed sizes that differ: different, also when the right file is the
  // shorter one.
  ASSERT_TRUE(WriteFileText(T.File("r"), Bytes.substr(0, Size - 1)));
  EXPECT_EQ(P.Compare(T.File("l"), T.File("r"), Size, Size - 1), CopyContentsDiffer);
  // Two empty files are identical without being opened.
  EXPECT_EQ(P.Compare(T.File("none1"), T.File("none2"), 0, 0), 0);
}

TEST(PrepContents, AccessDeniedStaysApartFromAnException) {
  TempDir T;
  ASSERT_TRUE(WriteFileText(T.File("l"), "abc"));
  std::filesystem::create_directory(T.File("dir"));
  TComparingPrep P;
  // A folder cannot be read as a file: access denied, the system's code.
  EXPECT_EQ(P.Compare(T.File("l"), T.File("dir"), 3, 3), 5);
  EXPECT_EQ(P.Compare(T.File("l"), T.File("missing"), 3, 3), 2);
  // An exception on the way (here: the remote service of a plain side
  // answering with an error) has a code of its own.
  tSyncProfilePrep Plain;
  Plain.RemoteMD5VerificationRight = true;
  EXPECT_EQ(Plain.DoBinaryFileCompare(FromNative(T.File("l")), FromNative(T.File("l")), true, false,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, TMD5(),
                                      TMD5(), 3, 3, false, false),
            tSyncProfilePrep::BinaryCompareException);
  EXPECT_NE(tSyncProfilePrep::BinaryCompareException, 5);
}

TEST(PrepContents, GivenAndComputedChecksums) {
  TempDir T;
  const std::string A = Pattern(300000), B = Pattern(300001).substr(1);
  ASSERT_TRUE(WriteFileText(T.File("a"), A));
  ASSERT_TRUE(WriteFileText(T.File("b"), B));
  TComparingPrep P;
  // The right checksum is computed from the right file.
  EXPECT_EQ(P.Compare(T.File("a"), T.File("a"), 1, 1, MD5Of(A)), 0);
  EXPECT_EQ(P.Compare(T.File("a"), T.File("b"), 1, 1, MD5Of(A)), CopyContentsDiffer);
  // A checksum that is not one of the whole file never matches.
  TMD5 Blocks = MD5Of(A);
  Blocks.resize(32);
  EXPECT_EQ(P.Compare(T.File("a"), T.File("a"), 1, 1, Blocks, Blocks), CopyContentsDiffer);
}

TEST(PrepContents, CancelledByTheProgressFunction) {
  TempDir T;
  const std::string A = Pattern(3 * 1048576);
  ASSERT_TRUE(WriteFileText(T.File("a"), A));
  ASSERT_TRUE(WriteFileText(T.File("b"), A));
  TComparingPrep P;
  int Calls = 0;
  auto Stop = [&](const UnicodeString&, int64_t, int64_t, void*) { return ++Calls < 2; };
  EXPECT_EQ(P.Compare(T.File("a"), T.File("b"), 1, 1, TMD5(), TMD5(), nullptr, false, Stop),
            CopyCanceled);
  // The run's own progress function keeps the percentage and polls the abort.
  P.BinaryComparePerc = 0;
  EXPECT_TRUE(tSyncProfilePrep::BinaryCompareProgress(u"a", 50, 200, &P));
  EXPECT_EQ(P.BinaryComparePerc.load(), 25);
  P.FullAbort = true;
  EXPECT_FALSE(tSyncProfilePrep::BinaryCompareProgress(u"a", 50, 200, &P));
}

TEST(PrepContents, RemoteSideThroughItsTraverser) {
  TempDir Local, Remote;
  const std::string A = Pattern(200000);
  ASSERT_TRUE(WriteFileText(Local.File("f"), A));
  ASSERT_TRUE(WriteFileText(Remote.File("f"), A));
  const std::string Url = "ftp://h/base/f";
  struct Case {
    int Method;
    bool Written;
    bool Answer;
    int WantRequests, WantDownloads;
    bool VerifyAfter;
  } Cases[] = {
      {1, false, false, 1, 1, false}, // request not written: off, download
      {1, true, true, 1, 0, true},    // the service answers
      {1, true, false, 1, 1, true},   // no answer: download after all
      {6, true, true, 0, 1, false},   // S3: no service there, off unasked
  };
  for (const Case& C : Cases) {
    TComparingPrep P;
    P.RightIsFTP = true;
    P.RightFTPSettings.FTPMethod = C.Method;
    P.RemoteMD5VerificationRight = true;
    P.RequestWritten = C.Written;
    if (C.Answer) P.RemoteAnswer = MD5Of(A);
    TFolderAsRemote R(Remote.path());
    EXPECT_EQ(P.Compare(Local.File("f"), Url, 1, 1, TMD5(), TMD5(), &R, true), 0) << C.Method;
    EXPECT_EQ(P.Requests, C.WantRequests);
    EXPECT_EQ(R.Downloads, C.WantDownloads);
    EXPECT_EQ(P.RemoteMD5VerificationRight, C.VerifyAfter);
    // A request that was sent has its answer file removed.
    EXPECT_EQ(R.Deleted.size(), C.Written && C.WantRequests ? 1u : 0u);
    // A changed remote file is found by its checksum.
    WriteFileText(Remote.File("g"), A.substr(1) + "z");
    TComparingPrep Q;
    Q.RightIsFTP = true;
    Q.RightFTPSettings.FTPMethod = C.Method;
    EXPECT_EQ(Q.Compare(Local.File("f"), "ftp://h/base/g", 1, 1, TMD5(), TMD5(), &R, true),
              CopyContentsDiffer);
  }
}

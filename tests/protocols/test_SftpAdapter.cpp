// The SFTP side's log-ins, host keys, refusals, names and resumed uploads
// against sshd.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "protocols/SshContractSide.h"
#include "SshProtocol.h"

namespace {

using namespace ssh_side;
using TraverserContractCases::Get;
using TraverserContractCases::KindOfFailure;
using TraverserContractCases::List;
using TraverserContractCases::PathOf;
using TraverserContractCases::Put;
namespace fs = std::filesystem;

// The traverser's first contact: the listing of its base.
int64_t FirstListing(tQVFolderTraverse& T) {
  PDirType D = nullptr;
  const int64_t R = T.FindFirst(T.BasePath + u"/*", faAnyFile, D, {.ForceFreshRead = true});
  if (D) T.FindClose(D);
  return R;
}

std::unique_ptr<tQVFolderTraverse> SftpTraverser(const UnicodeString& Base, TFTPSettings S,
                                                 const std::string& User,
                                                 const std::string& Password) {
  S.FTPMethod = 3;
  S.FTPFlags |= 1;
  RegisterSftpSide();
  std::unique_ptr<tQVFolderTraverse> T(FindSide(skSFTP)->Make(S, TRemoteRunHooks{}, true));
  T->BasePath = Base;
  dynamic_cast<tQVFTPFolderTraverse&>(*T).SetLogin(User, Password);
  return T;
}

struct TPromptProbe : TdmDozeRAR_SecureBlackBox {
  using TdmDozeRAR_SecureBlackBox::AnswerPrompt;
};

// The password answers a hidden prompt that asks for a password, and no
// other: a code, a question shown in the clear, a user name.
TEST(SftpAdapter, PasswordAnswersOnlyAPasswordPrompt) {
  TPromptProbe A;
  A.Password = "Secret-1";
  const struct {
    const char* Text;
    bool Echo;
    bool Answered;
  } Cases[] = {
      {"Password: ", false, true},
      {"user@host's password: ", false, true},
      {"Passwort: ", false, true},
      {"Verification code: ", false, false},
      {"Password: ", true, false},
      {"Username: ", true, false},
      {"Enter PIN for token: ", false, false},
      {"", false, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    TSshPrompt P;
    P.Text = C.Text;
    P.Echo = C.Echo;
    std::string Answer;
    EXPECT_EQ(A.AnswerPrompt(P, Answer), C.Answered);
    EXPECT_EQ(Answer, C.Answered ? "Secret-1" : "");
  }
}

// Only a key the certificate list holds spares the password: "none", its
// German form and a name the list lacks log in with the password, which an
// attended run must then ask for.
TEST(SftpAdapter, OnlyAFoundClientKeyMakesTheSideLogInWithoutAPassword) {
  TempDir Dir{"qvsftpusespw"};
  const std::string Key = Dir.path() + "/id_key";
  ASSERT_TRUE(WriteFileText(Key, "key"));
  UseClientKey("usespw-found", Key);
  const struct {
    const char* Name;
    bool UsesPassword;
  } Cases[] = {{"", true},
               {"none", true},
               {"keine", true},
               {"usespw-absent", true},
               {"usespw-found", false}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TFTPSettings S;
    S.sCertificateName = C.Name;
    bool ForceUTC = false;
    TdmDozeRAR_SecureBlackBox Sftp;
    Sftp.FTPSetParameters({.Server = "127.0.0.1", .User = "u", .BaseFolder = "/", .TimeoutMs = 10},
                          S, ForceUTC);
    EXPECT_EQ(Sftp.FTPUsesPassword(), C.UsesPassword);
    TdmDozeRAR_SSH Shell(true);
    Shell.FTPSetParameters({.Server = "127.0.0.1", .User = "u", .BaseFolder = "/", .TimeoutMs = 10},
                           S, ForceUTC);
    EXPECT_EQ(Shell.FTPUsesPassword(), C.UsesPassword);
  }
}

// A client key that others may read is refused with a message naming it,
// before anything is sent; once only its owner may read it, it logs in.
TEST(SftpAdapter, KeyFileOthersMayReadIsRefused) {
  TSshTestServer& R = SshServer();
  ASSERT_TRUE(R.Up) << R.Error;
  TempDir Dir{"qvsftpkey"};
  const std::string Key = Dir.path() + "/id_key";
  fs::copy_file(R.Server.ClientKey(), Key);
  ASSERT_EQ(chmod(Key.c_str(), 0644), 0);
  UseClientKey("mykey", Key);
  const std::string Disk = R.Server.Data() + "/keycase";
  fs::create_directories(Disk);
  ASSERT_TRUE(WriteFileText(Disk + "/f", "x"));
  TFTPSettings S;
  S.sCertificateName = "mykey";
  S.SSHAuth = SshAuthPublicKey;
  const UnicodeString Base =
      FromNative("sftp://127.0.0.1:" + std::to_string(R.Server.Port()) + Disk);
  auto T = SftpTraverser(Base, S, R.Server.KeyUser(), "");
  const int64_t Code = FirstListing(*T);
  EXPECT_EQ(SideErrorKindOfCode(Code), TSideErrorKind::Refused) << Code;
  EXPECT_NE(Native(T->ErrorMsg()).find(Key), std::string::npos) << Native(T->ErrorMsg());
  EXPECT_NE(Native(T->ErrorMsg()).find("others"), std::string::npos) << Native(T->ErrorMsg());

  ASSERT_EQ(chmod(Key.c_str(), 0600), 0);
  auto Again = SftpTraverser(Base, S, R.Server.KeyUser(), "");
  EXPECT_EQ(FirstListing(*Again), 0) << Native(Again->ErrorMsg());
}

// A wrong password is refused after the other password way was tried too,
// and no message holds it.
TEST(SftpAdapter, WrongPasswordIsRefusedWithoutThePassword) {
  TSshTestServer& R = SshServer();
  ASSERT_TRUE(R.Up) << R.Error;
  if (R.Server.PasswordUser().empty()) GTEST_SKIP() << "needs the password account (root)";
  const std::string Wrong = "Wrong-Pw-5c1d";
  for (int32_t Auth : {0, SshAuthPassword | SshAuthKeyboard}) {
    SCOPED_TRACE(Auth);
    TFTPSettings S;
    S.SSHAuth = Auth;
    auto T = SftpTraverser(
        FromNative("sftp://127.0.0.1:" + std::to_string(R.Server.Port()) + R.Server.Data()), S,
        R.Server.PasswordUser(), Wrong);
    const int64_t Code = FirstListing(*T);
    EXPECT_EQ(SideErrorKindOfCode(Code), TSideErrorKind::Refused) << Code;
    EXPECT_NE(Native(T->ErrorMsg()).find("Authentifizierung/Anmeldung fehlgeschlagen"),
              std::string::npos)
        << Native(T->ErrorMsg());
    EXPECT_EQ(Native(T->ErrorMsg()).find(Wrong), std::string::npos) << Native(T->ErrorMsg());
  }
  // The right one logs in, through either way.
  for (int32_t Auth : {SshAuthPassword, SshAuthKeyboard}) {
    SCOPED_TRACE(Auth);
    TFTPSettings S;
    S.SSHAuth = Auth;
    auto T = SftpTraverser(
        FromNative("sftp://127.0.0.1:" + std::to_string(R.Server.Port()) + R.Server.Data()), S,
        R.Server.PasswordUser(), R.Server.Password());
    // Listed: an item, or none in a folder other tests may have left empty.
    const int64_t Code = FirstListing(*T);
    EXPECT_TRUE(Code == 0 || Code == 18) << Code << " " << Native(T->ErrorMsg());
  }
}

// Unattended and without "/ACCEPTSERVER", the key of a server never seen is
// refused with the message that says how to accept it.
TEST(SftpAdapter, UnknownHostKeyIsRefused) {
  SshServer();
  TempDir Dir{"qvsftphost"};
  TSshServer Other(Dir.path());
  std::string Error;
  ASSERT_TRUE(Other.Start(Error)) << Error;
  UseClientKey("other", Other.ClientKey());
  TFTPSettings S;
  S.sCertificateName = "other";
  S.SSHAuth = SshAuthPublicKey;
  AcceptKeys = false;
  auto T =
      SftpTraverser(FromNative("sftp://127.0.0.1:" + std::to_string(Other.Port()) + Other.Data()),
                    S, Other.KeyUser(), "");
  const int64_t Code = FirstListing(*T);
  AcceptKeys = true;
  EXPECT_EQ(SideErrorKindOfCode(Code), TSideErrorKind::Refused) << Code;
  EXPECT_NE(Native(T->ErrorMsg()).find(SSHServerUnknownMessage), std::string::npos)
      << Native(T->ErrorMsg());
}

// OpenSSH's own SFTP server program, which logs every request it serves.
std::string SftpServerProgram() {
  for (const std::string& P : {peers::UnpackedPeersDir() + "/openssh/usr/lib/openssh/sftp-server",
                               std::string("/usr/lib/openssh/sftp-server")})
    if (::access(P.c_str(), X_OK) == 0) return fs::absolute(P).string();
  return {};
}

size_t Occurrences(const std::string& Text, const std::string& Word) {
  size_t N = 0;
  for (size_t At = Text.find(Word); At != std::string::npos; At = Text.find(Word, At + 1))
    ++N;
  return N;
}

// An sshd whose SFTP server program logs every request it serves, and a
// traverser on Folder below its data, logged in by key.
struct TLoggedSftp {
  explicit TLoggedSftp(const char* Folder) : Dir{"qvsftpops"} {
    SshServer();
    EXPECT_EQ(chmod(Dir.path().c_str(), 0755), 0);
    fs::create_directories(Dir.path() + "/sshd");
    Server = std::make_unique<TSshServer>(Dir.path() + "/sshd");
    const std::string Program = SftpServerProgram();
    if (Program.empty()) {
      Error = peers::MissingBinaryMessage("sftp-server");
      return;
    }
    Log = Dir.path() + "/sftp.log";
    Server->DisableSftp();
    // DEBUG3 names every request as it is served.
    Server->AddConfig("Subsystem sftp " + Program + " -e -l DEBUG3 2>>" + Log);
    if (!Server->Start(Error)) return;
    Disk = Server->Data() + "/" + Folder;
    fs::create_directories(Disk);
    UseClientKey("logged", Server->ClientKey());
    TFTPSettings S;
    S.sCertificateName = "logged";
    S.SSHAuth = SshAuthPublicKey;
    Base = FromNative("sftp://127.0.0.1:" + std::to_string(Server->Port()) + Disk);
    Trav = SftpTraverser(Base, S, Server->KeyUser(), "");
    // Listed: an item, or none in the folder just made.
    const int64_t Code = FirstListing(*Trav);
    Up = Code == 0 || Code == 18;
    if (!Up) Error = std::to_string(Code) + " " + Native(Trav->ErrorMsg());
  }
  // Uploads "uploaded" as Rel, with a time to set and the time kept asked.
  void Upload(const std::string& Rel) {
    TStringStream Src("uploaded");
    TQVTransferOptions O;
    O.ExpectedSize = 8;
    O.TargetTime = TraverserContractCases::Stamp;
    O.NeedEffectiveDestStamp = true;
    Trav->QVPut(Src, Base + u"/" + FromNative(Rel), O);
  }
  std::string Served() const { return ReadFileText(Log); }

  TempDir Dir;
  std::unique_ptr<TSshServer> Server;
  std::string Log, Disk, Error;
  UnicodeString Base;
  std::unique_ptr<tQVFolderTraverse> Trav;
  bool Up = false;
};

// An upload asks the server about its own names only: the folder it goes
// into is never listed, so a file costs as much in a folder of thousands as
// in an empty one. A folder that is not there still fails it as missing
// before anything is written.
TEST(SftpAdapter, AnUploadListsNotItsFolder) {
  TLoggedSftp L("many");
  ASSERT_TRUE(L.Up) << L.Error;
  for (int I = 0; I < 300; ++I)
    ASSERT_TRUE(WriteFileText(L.Disk + "/f" + std::to_string(I), "old"));
  const size_t Listed = Occurrences(L.Served(), "opendir");
  for (const char* Name : {"new one", "f7"}) {
    SCOPED_TRACE(Name);
    L.Upload(Name);
    EXPECT_EQ(ReadFileText(L.Disk + "/" + Name), "uploaded");
    struct stat St {};
    ASSERT_EQ(stat((L.Disk + "/" + Name).c_str(), &St), 0);
    EXPECT_EQ(St.st_mtime, 1'600'000'000);
  }
  const std::string Served = L.Served();
  EXPECT_EQ(Occurrences(Served, "opendir"), Listed) << Served;
  EXPECT_EQ(KindOfFailure([&] { L.Upload("not there/f"); }), "not found");
  EXPECT_FALSE(fs::exists(L.Disk + "/not there"));
  EXPECT_EQ(fs::file_size(L.Disk + "/f8"), 3u);
}

// The requests the server served, in order, as its log names them.
std::vector<std::string> RequestsIn(const std::string& Log) {
  std::vector<std::string> Out;
  const std::string Mark = "request ";
  for (size_t At = Log.find(Mark); At != std::string::npos; At = Log.find(Mark, At + 1)) {
    // "request 12: lstat": the name after the number.
    const size_t Colon = Log.find(": ", At);
    const size_t End = Log.find_first_of(" \r\n", Colon + 2);
    if (Colon == std::string::npos || End == std::string::npos) break;
    // "request 12: sent status 0" is the answer.
    const std::string Word = Log.substr(Colon + 2, End - Colon - 2);
    if (Word != "sent") Out.push_back(Word);
  }
  return Out;
}

// One file up costs the requests that carry meaning and no more: the look
// at its name, the work file opened, written, given its time and asked for
// its size while still open, closed, and renamed into place; under a name
// that was free by the rename that never replaces, as another user may have
// stored a file there meanwhile, with no look of its own before it. The
// size check and the time kept come
// from the open file's answer, not from looks of their own; the file
// stands under its name with its bytes and its time.
TEST(SftpAdapter, AnUploadSendsOnlyTheRequestsItNeeds) {
  TLoggedSftp L("few");
  ASSERT_TRUE(L.Up) << L.Error;
  ASSERT_TRUE(WriteFileText(L.Disk + "/old", "old"));
  for (const char* Name : {"new", "old"}) {
    SCOPED_TRACE(Name);
    std::vector<std::string> Want = {"lstat", "open", "write", "fsetstat", "fstat", "close"};
    Want.push_back(std::string(Name) == "new" ? "rename" : "posix-rename");
    const size_t Before = RequestsIn(L.Served()).size();
    L.Upload(Name);
    const std::vector<std::string> All = RequestsIn(L.Served());
    ASSERT_GE(All.size(), Before);
    const std::vector<std::string> Sent(All.begin() + long(Before), All.end());
    EXPECT_EQ(testing::PrintToString(Sent), testing::PrintToString(Want));
    EXPECT_EQ(ReadFileText(L.Disk + "/" + Name), "uploaded");
    struct stat St {};
    ASSERT_EQ(stat((L.Disk + "/" + Name).c_str(), &St), 0);
    EXPECT_EQ(St.st_mtime, 1'600'000'000);
    // The time the run reads back is the one the server kept: whole seconds.
    TFileTime Time = 0;
    int64_t Size = -1;
    ASSERT_TRUE(L.Trav->GetLastUploadedEffectiveFileTimeAndSize(Time, Size));
    EXPECT_EQ(Size, 8);
    EXPECT_EQ(Time, FileTimeUnixEpoch + 1'600'000'000LL * TraverserContractCases::OneSecond);
  }
  // Only the file itself is left: no work file beside it.
  size_t Files = 0;
  for (const auto& E : fs::directory_iterator(L.Disk))
    Files += E.is_regular_file() ? 1 : 0;
  EXPECT_EQ(Files, 2u);
}

// A folder the server refuses to enter is refused, never missing: a mirror
// that took it for missing would delete its counterpart.
TEST(SftpSide, RefusedFolderIsNeverMissing) {
  TSshContractSide S;
  if (::geteuid() == 0 && !S.AsAccount) GTEST_SKIP() << "root reads every folder";
  S.File("locked/inner/f", "x");
  S.File("open/g", "y");
  const std::string Locked = S.Disk + "/locked";
  ASSERT_EQ(chmod(Locked.c_str(), 0), 0);
  int64_t End = 0;
  List(S, "locked/inner", End);
  const TSideErrorKind Listed = SideErrorKindOfCode(End);
  const std::string Read = KindOfFailure([&] { Get(S, "locked/inner/f"); });
  const int64_t Size = S.Trav->FileSize(PathOf(S, "locked/inner/f"), false, 1);
  const TSideErrorKind Sized = SideErrorKindOfCode(S.Trav->InOutRes());
  ASSERT_EQ(chmod(Locked.c_str(), 0755), 0);
  EXPECT_EQ(Listed, TSideErrorKind::Refused) << End;
  EXPECT_EQ(Read, "refused");
  EXPECT_EQ(Size, -1);
  EXPECT_EQ(Sized, TSideErrorKind::Refused);
  // A folder that is not there is missing.
  List(S, "nothere", End);
  EXPECT_EQ(SideErrorKindOfCode(End), TSideErrorKind::NotFound) << End;
}

// Names with the characters a shell or a pattern would read arrive as they
// are, both ways.
TEST(SftpSide, NamesArriveUnchanged) {
  TSshContractSide S;
  const std::vector<std::string> Names = {
      "a blank",  "quote'single", "quote\"double", "dollar$HOME", "star*",    "question?",
      "[bracket", "~tilde",       "back\\slash",   "-leading",    "Grüße 名", "semi;colon",
  };
  S.Folder("up");
  for (const std::string& N : Names) {
    SCOPED_TRACE(N);
    Put(S, "up/" + N, "up:" + N);
    EXPECT_EQ(S.Read("up/" + N).value_or("-"), "up:" + N);
    S.File("down/" + N, "down:" + N);
    EXPECT_EQ(Get(S, "down/" + N), "down:" + N);
  }
  int64_t End = 0;
  const auto Up = List(S, "up", End);
  std::set<std::string> Listed;
  for (const auto& [Name, L] : Up)
    Listed.insert(Name);
  EXPECT_EQ(Listed, std::set<std::string>(Names.begin(), Names.end()));
  EXPECT_EQ(S.Names("up"), std::set<std::string>(Names.begin(), Names.end()));
}

// An upload to continue at an offset whose target is not there sends the
// whole file: never a file that lacks its first bytes and counts as done.
TEST(SftpAdapter, ResumeWithoutItsTargetSendsEverything) {
  TSshContractSide S;
  S.File("r/keep", "k");
  ASSERT_EQ(FirstListing(*S.Trav), 0) << Native(S.Trav->ErrorMsg());
  auto& A = *dynamic_cast<tQVFTPFolderTraverse&>(*S.Trav).dmDozeRAR;
  const std::string Content = RandomBytes(700000, 9);
  for (int64_t Append : {int64_t(5), int64_t(300000)}) {
    SCOPED_TRACE(Append);
    TStringStream Source(Content);
    const std::string Target = S.Disk + "/r/gone" + std::to_string(Append);
    A.FTPPut(&Source, nullptr, nullptr, Target, "", int64_t(Content.size()), Append, nullptr);
    EXPECT_TRUE(S.Read("r/gone" + std::to_string(Append)).value_or("-") == Content);
  }
  // Where the target is there, the upload continues at the offset.
  S.File("r/part", Content.substr(0, 1000));
  TStringStream Source(Content);
  A.FTPPut(&Source, nullptr, nullptr, S.Disk + "/r/part", "", int64_t(Content.size()), 1000,
           nullptr);
  EXPECT_TRUE(S.Read("r/part").value_or("-") == Content);
  EXPECT_EQ(S.Names("r"), (std::set<std::string>{"keep", "part", "gone5", "gone300000"}));
}

// An offer of a block-level update is taken only for the file it was made
// for: with that size and time on the server, the changed slices alone are
// written into it under an interim name that takes the final one; any other
// file there, or none, gets the whole new file.
TEST(SftpSide, ABlockUpdateTakesOnlyTheFileItWasOfferedFor) {
  TSshContractSide S;
  constexpr int64_t Slice = 2048;
  const std::string Base = RandomBytes(300000, 12);
  std::string New = Base;
  New.replace(size_t(5 * Slice + 10), 100, RandomBytes(100, 13));
  New.resize(Base.size() - 5000);
  const time_t T = time(nullptr) - 3600;
  const struct {
    const char* Name;
    int64_t Size;  // of the base the offer names
    time_t Time;   // of the base the offer names
    bool OnServer; // the base is there
    bool Used;
  } Cases[] = {
      {"known", int64_t(Base.size()), T, true, true},
      {"other time", int64_t(Base.size()), T - 1, true, false},
      {"other size", int64_t(Base.size()) + 1, T, true, false},
      {"gone", int64_t(Base.size()), T, false, false},
  };
  int N = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string Rel = "b/f" + std::to_string(++N);
    if (C.OnServer) {
      // A file other than the one the offer was made for holds other bytes:
      // kept slices of it would make a wrong file.
      S.File(Rel, C.Used ? Base : RandomBytes(Base.size(), 14));
      const timespec Times[2] = {{T, 0}, {T, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, (S.Disk + "/" + Rel).c_str(), Times, 0), 0);
    } else {
      S.Folder("b");
    }
    TQVSliceUpdate U;
    U.SliceSize = Slice;
    U.BaseSize = C.Size;
    U.BaseTime = FileTimeFromUnix(C.Time, 0);
    U.Changed.assign(size_t((New.size() + Slice - 1) / Slice), false);
    U.Changed[5] = true;
    // The last slice is shorter than the base's: it differs.
    U.Changed.back() = true;
    TQVTransferOptions O;
    O.Slices = &U;
    Put(S, Rel, New, O);
    EXPECT_EQ(U.Used, C.Used) << Native(U.NotUsed);
    EXPECT_EQ(U.NotUsed.empty(), C.Used) << Native(U.NotUsed);
    EXPECT_TRUE(S.Read(Rel).value_or("-") == New);
    if (C.Used) {
      EXPECT_EQ(U.SlicesWritten, 2);
      EXPECT_EQ(U.SlicesSkipped, int64_t(U.Changed.size()) - 2);
    }
  }
  EXPECT_EQ(S.Names("b"), (std::set<std::string>{"f1", "f2", "f3", "f4"}));
}

} // namespace

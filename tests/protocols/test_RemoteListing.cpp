// Listings of the remote traverser: refused listings, recursive listings
// shared by scanning threads, and long runs of skipped items.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "DozeRARTraverser.h"
#include "DozeRAR_CIS.h"
#include "SideRegistry.h"
#include "TestSupport.h"
#include "peers/FtpServers.h"
#include "FtpProtocol.h"

namespace {

using peers::TFtpServer;
using peers::TFtpServerKind;
using peers::TFtpServerTls;

// ---- a server of the test's own ----

struct TServedTree {
  TempDir Dir{"qvrlist"};
  TFtpServer Server;
  std::string Error;
  bool Up = false;
  std::string Disk; // the served folder on disk
  TServedTree(TFtpServerKind Kind, bool Recursive) : Server(Kind, TFtpServerTls::None, Dir.path()) {
    if (Recursive) Server.AllowRecursiveListing();
    Up = Server.Start(Error);
    Disk = Server.LocalWork() + "/data";
    std::filesystem::create_directories(Disk);
    Server.Own(Disk);
  }
  ~TServedTree() { Server.Stop(); }
  UnicodeString Base() const {
    const std::string Work = Server.WorkFolder() == "/" ? "" : Server.WorkFolder();
    return FromNative("ftp://" + Server.Host() + ":" + std::to_string(Server.Port()) + Work +
                      "/data");
  }
  void Folder(const std::string& Rel) {
    std::filesystem::create_directories(Disk + "/" + Rel);
    OwnAll();
  }
  void File(const std::string& Rel, const std::string& Content) {
    std::filesystem::create_directories(std::filesystem::path(Disk + "/" + Rel).parent_path());
    ASSERT_TRUE(WriteFileText(Disk + "/" + Rel, Content)) << Rel;
  }
  void OwnAll() {
    Server.Own(Disk);
    for (const auto& E : std::filesystem::recursive_directory_iterator(Disk))
      Server.Own(E.path().string());
  }
  std::unique_ptr<tQVFTPFolderTraverse> Side() {
    RegisterFtpSide();
    TFTPSettings S;
    std::unique_ptr<tQVFolderTraverse> T(FindSide(skFTP)->Make(S, TRemoteRunHooks{}, true));
    auto* F = dynamic_cast<tQVFTPFolderTraverse*>(T.get());
    if (!F) return nullptr;
    T.release();
    F->BasePath = Base();
    dynamic_cast<TdmDozeRAR_CIS&>(*F->dmDozeRAR).EngineSettings().TimeoutMs = 20000;
    F->SetLogin(Server.User(), Server.Password());
    return std::unique_ptr<tQVFTPFolderTraverse>(F);
  }
};

// Every entry of one folder by its bytes, folders with a "/"; the code that
// ended the listing in End.
std::set<std::string> ListOne(tQVFolderTraverse& T, const UnicodeString& Folder, int64_t& End,
                              bool ForceFreshRead, bool PrepareRecursive) {
  std::set<std::string> R;
  PDirType F = nullptr;
  End = T.FindFirst(Folder + u"/*", faAnyFile, F,
                    {.ForceFreshRead = ForceFreshRead, .PrepareRecursive = PrepareRecursive});
  while (End == 0) {
    const std::string N = Native(F->Name);
    if (N != "." && N != "..") R.insert(N + ((F->Attr & faDirectory) ? "/" : ""));
    End = T.FindNext(F);
  }
  T.FindClose(F);
  return R;
}

const char* KindName(TFtpServerKind K) {
  return K == TFtpServerKind::Vsftpd ? "vsftpd" : "pure-ftpd";
}

// A folder the server enters but cannot read: its listing fails, both when
// it is read by itself and when a recursive listing of its parent reaches
// it. It is never an empty folder (a mirror would delete the other side's
// copy) nor a missing one.
TEST(RemoteListing, RefusedListingFailsNeverEmpty) {
  for (const TFtpServerKind Kind : {TFtpServerKind::Vsftpd, TFtpServerKind::PureFtpd}) {
    SCOPED_TRACE(KindName(Kind));
    TServedTree Tree(Kind, true);
    ASSERT_TRUE(Tree.Up) << Tree.Error;
    Tree.File("open/a.txt", "a");
    Tree.File("closed/secret.txt", "s");
    Tree.File("closed/inner/more.txt", "m");
    Tree.OwnAll();
    // Enter and write, but not read.
    ASSERT_EQ(chmod((Tree.Disk + "/closed").c_str(), 0311), 0);
    for (const bool Recursive : {false, true}) {
      SCOPED_TRACE(Recursive ? "recursive" : "folder by folder");
      auto T = Tree.Side();
      ASSERT_TRUE(T);
      int64_t End = -1;
      const auto Top = ListOne(*T, Tree.Base(), End, true, Recursive);
      EXPECT_EQ(End, 18);
      EXPECT_EQ(Top, (std::set<std::string>{"open/", "closed/"}));
      const auto Closed = ListOne(*T, Tree.Base() + u"/closed", End, !Recursive, Recursive);
      EXPECT_TRUE(Closed.empty());
      EXPECT_NE(End, 0);
      EXPECT_NE(End, 18);
      EXPECT_NE(End, 2);
      EXPECT_NE(SideErrorKindOfCode(End), TSideErrorKind::NotFound) << End;
      EXPECT_FALSE(T->ErrorMsg().empty());
      // The readable neighbour still lists.
      EXPECT_EQ(ListOne(*T, Tree.Base() + u"/open", End, !Recursive, Recursive),
                (std::set<std::string>{"a.txt"}));
      EXPECT_EQ(End, 18);
    }
    chmod((Tree.Disk + "/closed").c_str(), 0755);
  }
}

// Names that servers, shells and listing parsers like to bend come through
// a recursive listing byte for byte, in the folders below the top too.
TEST(RemoteListing, AwkwardNamesSurviveRecursiveListings) {
  const std::vector<std::string> Names = {"with space.txt", "-dash",         "'single'",
                                          "\"double\"",     "dollar$x",      "star*",
                                          "hash#1",         "per%20cent",    "Grüße ü.txt",
                                          "trailing ",      "  two leading", std::string(255, 'n')};
  for (const TFtpServerKind Kind : {TFtpServerKind::Vsftpd, TFtpServerKind::PureFtpd}) {
    SCOPED_TRACE(KindName(Kind));
    TServedTree Tree(Kind, true);
    ASSERT_TRUE(Tree.Up) << Tree.Error;
    std::set<std::string> Want;
    for (const std::string& N : Names) {
      Tree.File("sub/" + N, N);
      Tree.File("sub/" + std::string("-dir ") + "/" + N, N);
      Want.insert(N);
    }
    Tree.OwnAll();
    auto T = Tree.Side();
    ASSERT_TRUE(T);
    int64_t End = -1;
    EXPECT_EQ(ListOne(*T, Tree.Base(), End, true, true), (std::set<std::string>{"sub/"}));
    EXPECT_EQ(End, 18);
    EXPECT_TRUE(T->dmDozeRAR->FTPListingIsRecursive()) << "the server listed one folder only";
    std::set<std::string> WantSub = Want;
    WantSub.insert("-dir /");
    EXPECT_EQ(ListOne(*T, Tree.Base() + u"/sub", End, false, true), WantSub);
    EXPECT_EQ(End, 18);
    EXPECT_EQ(ListOne(*T, Tree.Base() + u"/sub/-dir ", End, false, true), Want);
    EXPECT_EQ(End, 18);
  }
}

// Once a side has switched to plain listings (a server that cannot list
// recursively), its listings still show the names beginning with ".".
TEST(RemoteListing, PlainListingsKeepDotNames) {
  TServedTree Tree(TFtpServerKind::Vsftpd, false);
  ASSERT_TRUE(Tree.Up) << Tree.Error;
  Tree.File(".hidden", "h");
  Tree.File("sub/.profile", "p");
  Tree.File("sub/seen", "s");
  Tree.OwnAll();
  auto T = Tree.Side();
  ASSERT_TRUE(T);
  T->AutoSwitchedToNonRecursive = true;
  int64_t End = -1;
  EXPECT_EQ(ListOne(*T, Tree.Base(), End, true, true), (std::set<std::string>{".hidden", "sub/"}));
  EXPECT_EQ(End, 18);
  EXPECT_EQ(ListOne(*T, Tree.Base() + u"/sub", End, true, true),
            (std::set<std::string>{".profile", "seen"}));
  EXPECT_EQ(End, 18);
}

// ---- an adapter that lists what the test gives it ----

class TListedAdapter : public TdmDozeRAR_Base {
public:
  std::function<void(TdmDozeRAR_Base&)> Fill;
  std::function<void(const AnsiString&)> OnChangeDir;
  int Listings = 0;
  void FTPSetParameters(const TFTPConnectParameters&, TFTPSettings&, bool&) override {}
  void FTPConnect(int32_t, bool, bool) override { MightBeConnected = true; }
  void FTPDisconnect() override { MightBeConnected = false; }
  bool FTPConnected() override { return MightBeConnected; }
  void FTPChangeDir(const AnsiString& F) override {
    if (OnChangeDir) OnChangeDir(F);
    FTPCurrentDir = F;
  }
  AnsiString FTPRetrieveCurrentDir() override { return FTPCurrentDir; }
  void SetFTPTimeout(int32_t) override {}
  bool FTPReportsSeconds() override { return true; }
  void FTPListDirectory(const AnsiString&, uint32_t, bool, bool, bool, bool) override {
    ++Listings;
    DirListingBase = FTPCurrentDir;
    DirectoryListing = std::make_unique<TQVFTPListItems>();
    ++ListingGeneration;
    RecursiveListingDetected = false;
    Fill(*this);
  }
};

constexpr int32_t ListedMethod = 97;

std::unique_ptr<tQVFTPFolderTraverse> ListedSide(std::function<void(TdmDozeRAR_Base&)> Fill) {
  RegisterAdapter(ListedMethod, [Fill](tQVFTPFolderTraverse&) -> TdmDozeRAR_Base* {
    auto* A = new TListedAdapter;
    A->Fill = Fill;
    return A;
  });
  TFTPSettings S;
  S.FTPMethod = ListedMethod;
  auto T = std::make_unique<tQVFTPFolderTraverse>(S, TRemoteRunHooks{}, true);
  T->BasePath = u"ftp://listed.invalid/base";
  // A log-in, so that connecting asks for nothing.
  T->SetLogin("tester", "not-a-secret");
  return T;
}

void AddItem(TdmDozeRAR_Base& A, const std::string& Name, bool Folder) {
  TQVFTPListItem* I = A.DirectoryListing->Add();
  I->SetUTF8FileName(Name);
  I->SetItemType(Folder ? ditDirectory : ditFile);
  I->SetSize(Folder ? 0 : 1);
}

// A long run of items the caller does not want (folders, when it asks for
// files only) is stepped over without growing the stack.
TEST(RemoteListing, SkippedItemsCostNoDepth) {
  auto T = ListedSide([](TdmDozeRAR_Base& A) {
    for (int I = 0; I < 400000; ++I)
      AddItem(A, "d" + std::to_string(I), true);
    AddItem(A, "last.txt", false);
  });
  PDirType F = nullptr;
  ASSERT_EQ(T->FindFirst(u"ftp://listed.invalid/base/*", faAnyFile & ~faDirectory, F,
                         {.ForceFreshRead = true}),
            0);
  EXPECT_EQ(Native(F->Name), "last.txt");
  EXPECT_EQ(T->FindNext(F), 18);
  T->FindClose(F);
}

// Threads share one recursive listing. A folder the listing holds only in
// another spelling (the same letters, doubly encoded) is another folder:
// asking for it neither finds that one nor rewrites the listing under a
// thread that is reading it.
TEST(RemoteListing, SharedListingIsNeverRewrittenUnderItsReaders) {
  // "ä" as UTF-8 read as Latin-1 and encoded again.
  const std::string Twice = "\xC3\x83\xC2\xA4", Once = "\xC3\xA4";
  auto T = ListedSide([&](TdmDozeRAR_Base& A) {
    A.RecursiveListingDetected = true;
    AddItem(A, Twice, true);
    AddItem(A, "x", true);
    for (const char* N : {"1.txt", "2.txt", "3.txt"})
      AddItem(A, Twice + "/" + N, false);
    AddItem(A, "x/y.txt", false);
  });
  int64_t End = -1;
  EXPECT_EQ(ListOne(*T, u"ftp://listed.invalid/base", End, true, true),
            (std::set<std::string>{Twice + "/", "x/"}));
  EXPECT_EQ(End, 18);
  T->SetMultiThreadedMode(true);
  const UnicodeString Base = u"ftp://listed.invalid/base/";

  std::promise<void> FirstRead, OtherDone;
  std::shared_future<void> Other = OtherDone.get_future().share();
  std::set<std::string> Got;
  int64_t ReaderEnd = -1;
  std::thread Reader([&] {
    PDirType F = nullptr;
    ReaderEnd =
        T->FindFirst(Base + FromNative(Twice) + u"/*", faAnyFile, F, {.PrepareRecursive = true});
    if (ReaderEnd == 0) Got.insert(Native(F->Name));
    FirstRead.set_value();
    if (Other.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return;
    while (ReaderEnd == 0 && (ReaderEnd = T->FindNext(F)) == 0)
      Got.insert(Native(F->Name));
    T->FindClose(F);
  });
  ASSERT_EQ(FirstRead.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  int64_t OtherEnd = -1;
  std::thread Asker([&] {
    std::set<std::string> None = ListOne(*T, Base + FromNative(Once), OtherEnd, false, true);
    EXPECT_TRUE(None.empty());
  });
  Asker.join();
  OtherDone.set_value();
  Reader.join();
  EXPECT_NE(OtherEnd, 0);
  EXPECT_NE(OtherEnd, 18);
  EXPECT_EQ(Got, (std::set<std::string>{"1.txt", "2.txt", "3.txt"}));
  EXPECT_EQ(ReaderEnd, 18);
  const TQVFTPListItems& L = *T->dmDozeRAR->DirectoryListing;
  EXPECT_EQ(L.GetItems(2)->UTF8FileName(), Twice + "/1.txt");
  EXPECT_EQ(dynamic_cast<TListedAdapter&>(*T->dmDozeRAR).Listings, 1);
}

// A recursive listing whose folders come in any order (here the reverse
// of sorted, as a server's or an explicit descent's order may be): every
// folder lists exactly its own entries, and reading one costs its own
// items, not a walk through the rest of the listing.
TEST(RemoteListing, FoldersOfAnUnsortedRecursiveListingCostTheirOwnItems) {
  constexpr int Folders = 2000, Files = 5;
  auto Name = [](int I) {
    char B[16];
    snprintf(B, sizeof B, "d%04d", I);
    return std::string(B);
  };
  auto T = ListedSide([&](TdmDozeRAR_Base& A) {
    A.RecursiveListingDetected = true;
    for (int I = Folders - 1; I >= 0; --I)
      AddItem(A, Name(I), true);
    for (int I = Folders - 1; I >= 0; --I) {
      for (int F = 0; F < Files; ++F)
        AddItem(A, Name(I) + "/f" + std::to_string(F), false);
      AddItem(A, Name(I) + "/in", true);
      AddItem(A, Name(I) + "/in/deep", false);
    }
  });
  int64_t End = -1;
  const UnicodeString Base = u"ftp://listed.invalid/base";
  EXPECT_EQ(ListOne(*T, Base, End, true, true).size(), size_t(Folders));
  EXPECT_EQ(End, 18);
  ASSERT_TRUE(T->dmDozeRAR->FTPListingIsRecursive());
  const std::set<std::string> Want = {"f0", "f1", "f2", "f3", "f4", "in/"};
  const auto Start = std::chrono::steady_clock::now();
  for (int I = 0; I < Folders; ++I) {
    const UnicodeString Folder = Base + u"/" + FromNative(Name(I));
    ASSERT_EQ(ListOne(*T, Folder, End, false, true), Want) << Name(I);
    ASSERT_EQ(End, 18);
    ASSERT_EQ(ListOne(*T, Folder + u"/in", End, false, true), std::set<std::string>{"deep"});
  }
  const double Seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  // Walking the listing from each folder's start takes half a minute here.
  EXPECT_LT(Seconds, 10.0);
  EXPECT_EQ(dynamic_cast<TListedAdapter&>(*T->dmDozeRAR).Listings, 1);
}

// Received listings become items named below the listing's start: block
// headers of recursive listings (relative or absolute), a subfolder the
// text lists, folders announced without entries.
TEST(RemoteListing, ReceivedListingsNameItemsBelowTheStart) {
  struct TCase {
    const char* Text;
    const char* Subfolder;
    std::vector<std::string> Names;
    std::vector<std::string> Missed;
  };
  const std::string F = "-rw-r--r--    1 ftp      ftp             3 Jan 01  2020 ";
  const std::string D = "drwxr-xr-x    2 ftp      ftp          4096 Jan 01  2020 ";
  const std::vector<std::pair<std::string, TCase>> Cases = {
      {"flat", {"", "", {"a b", "-x"}, {}}},
      {"relative blocks", {"", "", {"s", "top", "s/in", "s/t/deep"}, {}}},
      {"absolute blocks", {"", "", {"s", "s/in"}, {}}},
      {"subfolder", {"", "sub", {"sub/s", "sub/s/in"}, {"sub/s/gone"}}},
  };
  const std::map<std::string, std::string> Texts = {
      {"flat", F + "a b\r\n" + F + "-x\r\n"},
      {"relative blocks", D + "s\n" + F + "top\n\n./s:\n" + F + "in\n\n./s/t:\n" + F + "deep\n"},
      {"absolute blocks", D + "s\n\n/base/s:\n" + F + "in\n"},
      {"subfolder", D + "s\n\ns:\n" + F + "in\n\ns/gone:\n"},
  };
  for (const auto& [Name, C] : Cases) {
    SCOPED_TRACE(Name);
    TListedAdapter A;
    A.DirListingBase = "/base";
    A.ProbablyRecursive = true;
    A.ProcessDirList(Texts.at(Name), A.DirectoryListing, false, false, C.Subfolder, AnsiString());
    std::vector<std::string> Got;
    for (int32_t I = 0; I < A.DirectoryListing->Count(); ++I)
      Got.push_back(A.DirectoryListing->GetItems(I)->UTF8FileName());
    EXPECT_EQ(Got, C.Names);
    std::vector<std::string> Missed;
    if (A.DirectoryListing->MissedFolders)
      for (int32_t I = 0; I < A.DirectoryListing->MissedFolders->GetCount(); ++I)
        Missed.push_back(Native(A.DirectoryListing->MissedFolders->Get(I)));
    EXPECT_EQ(Missed, C.Missed);
    EXPECT_EQ(A.FTPListingIsRecursive(), Name != "flat");
  }
  // A line nobody can read fails the listing: it may have been a name.
  TListedAdapter A;
  EXPECT_THROW(A.ProcessDirList(F + "ok\nthis is no listing line\n", A.DirectoryListing, false,
                                false, AnsiString(), AnsiString()),
               ESideError);
}

// Changing folders retries passing failures within both budgets and
// gives up at once on the others; a missing folder is 3.
TEST(RemoteListing, ChangingFoldersRetriesOnlyPassingFailures) {
  struct TCase {
    TSideErrorKind Kind;
    int Attempts;
    int64_t Code;
  };
  for (const TCase C :
       {TCase{TSideErrorKind::Retry, 3, 55}, TCase{TSideErrorKind::GiveUp, 1, 59},
        TCase{TSideErrorKind::Refused, 1, 5}, TCase{TSideErrorKind::NotFound, 1, 3}}) {
    SCOPED_TRACE(Native(SideErrorKindName(C.Kind)));
    auto T = ListedSide([](TdmDozeRAR_Base&) {});
    int Calls = 0;
    T->Connect();
    dynamic_cast<TListedAdapter&>(*T->dmDozeRAR).OnChangeDir = [&](const AnsiString& F) {
      if (F != "/base/x") return;
      ++Calls;
      throw ESideError(C.Kind, u"cannot enter " + FromNative(F),
                       C.Kind == TSideErrorKind::Retry     ? 55
                       : C.Kind == TSideErrorKind::Refused ? 5
                                                           : 0);
    };
    EXPECT_EQ(T->ChDir(u"ftp://listed.invalid/base/x"), C.Code);
    EXPECT_EQ(Calls, C.Attempts);
    EXPECT_FALSE(T->ErrorMsg().empty());
  }
}

// A side that may not change folders sends no change; forced permissions
// nest, and only the last leave returns to where the first began.
TEST(RemoteListing, ForcedFolderChangesNestAndReturnOnce) {
  auto T = ListedSide([](TdmDozeRAR_Base&) {});
  T->Connect();
  std::vector<std::string> Sent;
  dynamic_cast<TListedAdapter&>(*T->dmDozeRAR).OnChangeDir = [&](const AnsiString& F) {
    Sent.push_back(F);
  };
  T->dmDozeRAR->FTPCurrentDir = "/base";
  T->ChDirAllowed = T->OrigChDirAllowed = false;
  EXPECT_EQ(T->ChDir(u"ftp://listed.invalid/base/a"), 0);
  EXPECT_TRUE(Sent.empty());
  T->EnterForceChDirAllowed();
  T->EnterForceChDirAllowed();
  EXPECT_EQ(T->ChDir(u"ftp://listed.invalid/base/b"), 0);
  T->LeaveForceChDirAllowed();
  EXPECT_TRUE(T->ChDirAllowed);
  EXPECT_EQ(Sent, (std::vector<std::string>{"/base/b"}));
  T->LeaveForceChDirAllowed();
  EXPECT_FALSE(T->ChDirAllowed);
  EXPECT_EQ(Sent, (std::vector<std::string>{"/base/b", "/base"}));
}

// Slash paths below a VMS directory take the bracket form, only on a VMS
// server and only where there is a bracket.
TEST(RemoteListing, VmsPathsInBracketForm) {
  auto T = ListedSide([](TdmDozeRAR_Base&) {});
  struct TCase {
    const char* Path;
    bool IsFile;
    const char* Vms;
  };
  for (const TCase C : {TCase{"DISK1:[USERS.ME]/docs/2019", false, "DISK1:[USERS.ME.docs.2019]"},
                        TCase{"DISK1:[USERS.ME]/docs/a.txt", true, "DISK1:[USERS.ME.docs]a.txt"},
                        TCase{"/DISK1:[USERS]/x/", false, "DISK1:[USERS.x]"},
                        TCase{"/plain/path", false, "/plain/path"}}) {
    T->VaxMode = false;
    EXPECT_EQ(T->MakeVAXPath(C.Path, C.IsFile), C.Path);
    T->VaxMode = true;
    EXPECT_EQ(T->MakeVAXPath(C.Path, C.IsFile), C.Vms) << C.Path;
  }
}

// Listed times at midnight carry no time of day; offsets round to half
// hours.
TEST(RemoteListing, TimesOfDayAndHalfHours) {
  const double Ms = 1.0 / 86400000.0;
  for (const auto& [T, Has] : std::vector<std::pair<double, bool>>{{45000.0 + 999 * Ms, false},
                                                                   {45000.0 + 400 * Ms, false},
                                                                   {45000.0 + 1000 * Ms, true},
                                                                   {45000.5 + 999 * Ms, true}})
    EXPECT_EQ(HasTimeOfDay(T), Has) << T;
  for (const auto& [M, R] : std::vector<std::pair<double, int32_t>>{
           {44.9, 30}, {45, 60}, {-15, -30}, {-14, 0}, {-330, -330}})
    EXPECT_EQ(RoundToHalfHour(M), R) << M;
}

// ---- many files, several scanning threads ----

// What find prints for the served folder: relative path, kind and, for
// files, size.
std::set<std::string> FindPrintf(const std::string& Disk) {
  std::set<std::string> R;
  const std::string Cmd = "find '" + Disk + "' -mindepth 1 -printf '%P\\t%y\\t%s\\n'";
  FILE* P = popen(Cmd.c_str(), "r");
  if (!P) return R;
  char Line[4096];
  while (fgets(Line, sizeof Line, P)) {
    std::string L(Line);
    if (!L.empty() && L.back() == '\n') L.pop_back();
    if (L.find("\td\t") != std::string::npos) L = L.substr(0, L.find("\td\t")) + "\td";
    R.insert(L);
  }
  pclose(P);
  return R;
}

// Walks the side from its base with Threads threads, each taking folders
// from a shared queue; every entry as find prints it.
std::set<std::string> Walk(const std::function<tQVFolderTraverse&(int)>& SideOf,
                           const UnicodeString& Base, int Threads, std::string& Failures) {
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<std::string> Queue{""};
  int Busy = 0;
  std::set<std::string> R;
  auto Work = [&](int Me) {
    tQVFolderTraverse& T = SideOf(Me);
    for (;;) {
      std::string Rel;
      {
        std::unique_lock<std::mutex> L(Lock);
        if (!Changed.wait_for(L, std::chrono::seconds(120),
                              [&] { return !Queue.empty() || Busy == 0; }))
          return;
        if (Queue.empty()) return;
        Rel = Queue.back();
        Queue.pop_back();
        ++Busy;
      }
      std::vector<std::string> Found, Folders;
      PDirType F = nullptr;
      const UnicodeString Folder = Rel.empty() ? Base : Base + u"/" + FromNative(Rel);
      int64_t End =
          T.FindFirst(Folder + u"/*", faAnyFile, F, {.PrepareRecursive = true, .MaxAttempts = 2});
      while (End == 0) {
        const std::string N = Native(F->Name);
        const std::string Path = Rel.empty() ? N : Rel + "/" + N;
        if (F->Attr & faDirectory) {
          Found.push_back(Path + "\td");
          Folders.push_back(Path);
        } else {
          Found.push_back(Path + "\tf\t" + std::to_string(F->Size));
        }
        End = T.FindNext(F);
      }
      T.FindClose(F);
      std::lock_guard<std::mutex> L(Lock);
      if (End != 18)
        Failures += Rel + ": " + std::to_string(End) + " " + Native(T.ErrorMsg()) + "\n";
      R.insert(Found.begin(), Found.end());
      Queue.insert(Queue.end(), Folders.begin(), Folders.end());
      --Busy;
      Changed.notify_all();
    }
  };
  std::vector<std::thread> All;
  for (int I = 0; I < Threads; ++I)
    All.emplace_back(Work, I);
  for (std::thread& Th : All)
    Th.join();
  return R;
}

// 3,000 files in 100 folders (a recursive listing of about 200 KB) list as
// find prints them: with four threads sharing one recursive listing where
// the server lists recursively, and with a traverser per thread, folder by
// folder, where it does not.
TEST(RemoteListingBig, ManyFilesWithFourThreads_Slow) {
  struct TCase {
    TFtpServerKind Kind;
    bool Recursive;
  };
  for (const TCase C : {TCase{TFtpServerKind::Vsftpd, true}, TCase{TFtpServerKind::Vsftpd, false},
                        TCase{TFtpServerKind::PureFtpd, true}}) {
    SCOPED_TRACE(std::string(KindName(C.Kind)) + (C.Recursive ? " recursive" : " flat"));
    TServedTree Tree(C.Kind, C.Recursive);
    ASSERT_TRUE(Tree.Up) << Tree.Error;
    for (int A = 0; A < 10; ++A)
      for (int B = 0; B < 10; ++B) {
        const std::string Dir = "a" + std::to_string(A) + "/b " + std::to_string(B);
        std::filesystem::create_directories(Tree.Disk + "/" + Dir);
        for (int F = 0; F < 30; ++F)
          ASSERT_TRUE(WriteFileText(Tree.Disk + "/" + Dir + "/f" + std::to_string(F) + ".txt",
                                    std::string(size_t(F), 'x')));
      }
    std::filesystem::create_directories(Tree.Disk + "/empty");
    Tree.OwnAll();
    const std::set<std::string> Want = FindPrintf(Tree.Disk);
    ASSERT_EQ(Want.size(), 10u * 10u * 30u + 10u * 10u + 10u + 1u);
    std::string Failures;
    std::set<std::string> Got;
    if (C.Recursive) {
      auto T = Tree.Side();
      ASSERT_TRUE(T);
      // The first listing reads the tree; the threads then share it.
      PDirType F = nullptr;
      ASSERT_EQ(T->FindFirst(Tree.Base() + u"/*", faAnyFile, F,
                             {.ForceFreshRead = true, .PrepareRecursive = true, .MaxAttempts = 2}),
                0)
          << Native(T->ErrorMsg());
      T->FindClose(F);
      ASSERT_TRUE(T->dmDozeRAR->FTPListingIsRecursive());
      T->SetMultiThreadedMode(true);
      Got = Walk([&](int) -> tQVFolderTraverse& { return *T; }, Tree.Base(), 4, Failures);
    } else {
      std::vector<std::unique_ptr<tQVFTPFolderTraverse>> Sides;
      for (int I = 0; I < 4; ++I)
        Sides.push_back(Tree.Side());
      Got = Walk([&](int I) -> tQVFolderTraverse& { return *Sides[size_t(I)]; }, Tree.Base(), 4,
                 Failures);
    }
    EXPECT_EQ(Failures, "");
    EXPECT_EQ(Got.size(), Want.size());
    EXPECT_TRUE(Got == Want);
    for (const std::string& W : Want)
      if (!Got.count(W)) {
        ADD_FAILURE() << "missing: " << W;
        break;
      }
  }
}

// The top levels listed folder by folder (MinRecursionLevel), the levels
// below with one recursive listing each: the tree lists as find prints it,
// a folder that cannot be entered fails alone, and the listing ends in the
// folder where it began.
TEST(RemoteListing, LevelsListedOneByOneThenRecursively) {
  for (const TFtpServerKind Kind : {TFtpServerKind::Vsftpd, TFtpServerKind::PureFtpd}) {
    TServedTree Tree(Kind, true);
    ASSERT_TRUE(Tree.Up) << Tree.Error;
    for (const char* F : {"top.txt", "a/a.txt", "a/b/b.txt", "a/b/c/c.txt", "a/b/c/d/d.txt",
                          "e/e.txt", "e/shut/x.txt"})
      Tree.File(F, F);
    Tree.Folder("a/b/empty");
    ASSERT_EQ(chmod((Tree.Disk + "/e/shut").c_str(), 0), 0);
    std::set<std::string> Want = FindPrintf(Tree.Disk);
    Want.erase("e/shut/x.txt\tf\t12");
    for (const int32_t Level : {0, 1, 2, 3}) {
      SCOPED_TRACE(std::string(KindName(Kind)) + " level " + std::to_string(Level));
      auto T = Tree.Side();
      ASSERT_TRUE(T);
      PDirType F = nullptr;
      ASSERT_EQ(T->FindFirst(Tree.Base() + u"/*", faAnyFile, F,
                             {.ForceFreshRead = true, .PrepareRecursive = true, .MaxAttempts = 2}),
                0);
      T->FindClose(F);
      T->dmDozeRAR->MinRecursionLevel = Level;
      ASSERT_EQ(T->FindFirst(Tree.Base() + u"/*", faAnyFile, F,
                             {.ForceFreshRead = true, .PrepareRecursive = true, .MaxAttempts = 2}),
                0);
      T->FindClose(F);
      EXPECT_EQ(T->dmDozeRAR->FTPCurrentDir,
                Native(Tree.Base()).substr(Native(Tree.Base()).find('/', 6)));
      T->SetMultiThreadedMode(true);
      std::string Failures;
      const std::set<std::string> Got =
          Walk([&](int) -> tQVFolderTraverse& { return *T; }, Tree.Base(), 1, Failures);
      EXPECT_EQ(Got, Want);
      EXPECT_EQ(Failures.substr(0, Failures.find(':')), "e/shut");
      EXPECT_EQ(std::count(Failures.begin(), Failures.end(), '\n'), 1) << Failures;
    }
    chmod((Tree.Disk + "/e/shut").c_str(), 0755);
  }
}

} // namespace

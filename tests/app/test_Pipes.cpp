// Message pipes between real processes: the test is one end, qv_pipe_peer
// the other; the sockets are in the test program's own pipe folder.
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "PipeTestSupport.h"
#include "TestSupport.h"

#include "Pipes.h"

namespace {

std::string UniquePipeName(const char* What) {
  static int N = 0;
  return std::string("qvpipe.") + What + "." + std::to_string(getpid()) + "." + std::to_string(++N);
}

// What an end saw, in order.
struct TSeen {
  std::vector<std::string> Events;
  std::vector<std::vector<uint8_t>> Messages;
  TPipeHandle LastPipe = 0;
  void Wire(TPipeServer& S) {
    S.OnPipeConnect = [this](TObject*, TPipeHandle P) {
      LastPipe = P;
      Events.push_back("connect");
    };
    S.OnPipeDisconnect = [this](TObject*, TPipeHandle) { Events.push_back("disconnect"); };
    S.OnPipeMessage = [this](TObject*, TPipeHandle, TStream& M) { Take(M); };
    S.OnPipeError = [this](TObject*, TPipeHandle, TPipeContext, uint32_t E) {
      Events.push_back("error " + std::to_string(E));
    };
  }
  void Wire(TPipeClient& C) {
    C.OnPipeDisconnect = [this](TObject*, TPipeHandle) { Events.push_back("disconnect"); };
    C.OnPipeMessage = [this](TObject*, TPipeHandle, TStream& M) { Take(M); };
    C.OnPipeError = [this](TObject*, TPipeHandle, TPipeContext, uint32_t E) {
      Events.push_back("error " + std::to_string(E));
    };
  }
  void Take(TStream& M) {
    EXPECT_EQ(M.Position(), 0);
    std::vector<uint8_t> B(size_t(M.Size()));
    M.Read(B.data(), int32_t(B.size()));
    Messages.push_back(std::move(B));
    Events.push_back("message");
  }
  bool Has(const std::string& E) const {
    return std::find(Events.begin(), Events.end(), E) != Events.end();
  }
};

// S serves Name with its events recorded in Seen.
bool Serve(TPipeServer& S, TSeen& Seen, const std::string& Name) {
  Seen.Wire(S);
  S.SetPipeName(UTF8Decode(Name));
  S.SetActive(true);
  S.WaitUntilActive(3000);
  return S.PipeCreatedOK();
}

TEST(Pipes, NamesAreCheckedAndFixedWhileInUse) {
  TPipeServer S;
  for (const UnicodeString& Bad :
       {UnicodeString(), UnicodeString(u"a\\b"), UnicodeString(64, u'n')})
    EXPECT_THROW(S.SetPipeName(Bad), EPipeException) << UTF8Encode(Bad);
  EXPECT_NO_THROW(S.SetPipeName(UnicodeString(63, u'n')));
  const std::string Name = UniquePipeName("names");
  S.SetPipeName(UTF8Decode(Name));
  S.SetActive(true);
  S.WaitUntilActive(3000);
  ASSERT_TRUE(S.PipeCreatedOK());
  EXPECT_THROW(S.SetPipeName(u"other"), EPipeException);
  TPipeClient C;
  C.SetPipeName(UTF8Decode(Name));
  ASSERT_TRUE(C.Connect(1000));
  EXPECT_THROW(C.SetPipeName(u"other"), EPipeException);
  C.Disconnect(true);
  EXPECT_NO_THROW(C.SetPipeName(u"other"));
}

// The first instance serves; a second server on the same name, in another
// process, ends its listener and falls back inactive. When the first one
// is killed (its socket file left behind), the name can be served again.
TEST(Pipes, FirstInstanceServesAndASecondBindFails) {
  const std::string Name = UniquePipeName("first");
  TPipePeer Peer("server", Name);
  ASSERT_EQ(Peer.WaitLine("ready"), "ready 1");
  TPipeServer S;
  S.SetPipeName(UTF8Decode(Name));
  S.SetMustBeFirstInstance(true);
  S.SetActive(true);
  S.WaitUntilActive(500);
  EXPECT_FALSE(S.PipeCreatedOK());
  EXPECT_TRUE(PumpUntil([&] { return !S.Active(); }));
  EXPECT_FALSE(S.Listener());

  Peer.Kill9();
  S.SetActive(true);
  S.WaitUntilActive(3000);
  EXPECT_TRUE(S.PipeCreatedOK());
  EXPECT_FALSE(S.GetFullPipeName().empty());
}

// A 10,000-byte message arrives as one whole message, and messages written
// back to back arrive as separate messages in order, both ways. When the
// server stops, the client sees the broken pipe and then the disconnect.
TEST(Pipes, WholeMessagesInOrderBetweenProcesses) {
  const std::string Name = UniquePipeName("whole");
  TPipeServer S;
  TSeen Seen;
  ASSERT_TRUE(Serve(S, Seen, Name));

  TPipePeer Peer("client", Name);
  ASSERT_EQ(Peer.WaitLine("ready"), "ready 1");
  ASSERT_TRUE(PumpUntil([&] { return Seen.Has("connect"); }));
  EXPECT_EQ(S.ClientCount(), 1);
  EXPECT_EQ(S.FindClientNumForPipe(Seen.LastPipe), 0);
  EXPECT_EQ(S.GetClient(0), Seen.LastPipe);
  EXPECT_EQ(S.GetClient(1), 0u);

  const size_t Sizes[] = {10000, 1, 3000, 70000};
  for (size_t i = 0; i < std::size(Sizes); ++i)
    Peer.Send("send " + std::to_string(Sizes[i]) + " " + std::to_string(i));
  ASSERT_TRUE(PumpUntil([&] { return Seen.Messages.size() >= std::size(Sizes); }));
  PumpUntil([] { return false; }, 200);
  ASSERT_EQ(Seen.Messages.size(), std::size(Sizes));
  for (size_t i = 0; i < std::size(Sizes); ++i)
    EXPECT_EQ(Seen.Messages[i], PatternBytes(Sizes[i], unsigned(i))) << i;

  for (size_t i = 0; i < std::size(Sizes); ++i) {
    const auto B = PatternBytes(Sizes[i], unsigned(10 + i));
    ASSERT_TRUE(S.Write(Seen.LastPipe, B.data(), int64_t(B.size())));
  }
  for (size_t i = 0; i < std::size(Sizes); ++i)
    EXPECT_EQ(Peer.WaitLine("message"), "message 1 " + std::to_string(Sizes[i]) + " " +
                                            std::to_string(PatternSum(Sizes[i], unsigned(10 + i))));

  S.SetActive(false);
  EXPECT_EQ(Peer.WaitLine("error"), "error 1 109");
  EXPECT_EQ(Peer.WaitLine("disconnect"), "disconnect 1");
  // Shutting down raised neither an error nor a disconnect here.
  PumpUntil([] { return false; }, 200);
  EXPECT_FALSE(Seen.Has("disconnect"));
  EXPECT_EQ(std::count_if(Seen.Events.begin(), Seen.Events.end(),
                          [](const std::string& E) { return E.rfind("error", 0) == 0; }),
            0);
}

// A client process that goes away is a disconnect, not an error; the
// server's list forgets it first.
TEST(Pipes, ClientProcessThatEndsIsADisconnect) {
  const std::string Name = UniquePipeName("gone");
  TPipeServer S;
  TSeen Seen;
  ASSERT_TRUE(Serve(S, Seen, Name));
  {
    TPipePeer Peer("client", Name);
    ASSERT_EQ(Peer.WaitLine("ready"), "ready 1");
    ASSERT_TRUE(PumpUntil([&] { return Seen.Has("connect"); }));
    Peer.Kill9();
  }
  ASSERT_TRUE(PumpUntil([&] { return Seen.Has("disconnect"); }));
  EXPECT_EQ(S.ClientCount(), 0);
  EXPECT_FALSE(S.Write(Seen.LastPipe, "x", 1));
  EXPECT_EQ(Seen.Events, (std::vector<std::string>{"connect", "disconnect"}));
}

TEST(Pipes, WriteLimitsAndClientStates) {
  const std::string Name = UniquePipeName("limits");
  TPipeClient C;
  C.SetPipeName(UTF8Decode(Name));
  // No server: false at once.
  const auto T0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(C.Connect(2000));
  EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::milliseconds(1000));
  EXPECT_FALSE(C.Connected());
  EXPECT_FALSE(C.Write("x", 1));
  EXPECT_THROW(C.Connect(-1), ERangeError);

  TPipeServer S;
  TSeen Seen;
  Seen.Wire(S);
  S.SetPipeName(UTF8Decode(Name));
  EXPECT_TRUE(S.Broadcast("x", 1)); // no clients
  S.SetActive(true);
  S.WaitUntilActive(3000);
  ASSERT_TRUE(S.PipeCreatedOK());
  char Host[256] = {};
  gethostname(Host, sizeof Host - 1);
  std::string Upper = Host;
  for (char& Ch : Upper)
    Ch = char(toupper(static_cast<unsigned char>(Ch)));
  C.SetServerName(UTF8Decode(Upper));
  ASSERT_TRUE(C.Connect(1000));
  const TPipeHandle First = C.Pipe();
  EXPECT_TRUE(C.Connect(1000));
  EXPECT_EQ(C.Pipe(), First);
  EXPECT_TRUE(C.Busy());
  ASSERT_TRUE(PumpUntil([&] { return Seen.Has("connect"); }));

  EXPECT_FALSE(S.Write(Seen.LastPipe + 1000, "x", 1));
  std::vector<uint8_t> Big(size_t(MaxPipeMessageSize) + 1);
  EXPECT_FALSE(S.Write(Seen.LastPipe, Big.data(), int64_t(Big.size())));
  EXPECT_FALSE(S.Broadcast(Big.data(), int64_t(Big.size())));
  const auto M = PatternBytes(1 << 20, 3);
  EXPECT_TRUE(S.Broadcast(M.data(), int64_t(M.size())));
  TSeen AtClient;
  AtClient.Wire(C);
  ASSERT_TRUE(PumpUntil([&] { return AtClient.Messages.size() == 1; }));
  EXPECT_EQ(AtClient.Messages[0], M);

  // Disconnect(true) returns with the connection closed; connecting again
  // works, and the server saw one disconnect.
  C.Disconnect(true);
  EXPECT_FALSE(C.Connected());
  EXPECT_EQ(C.Pipe(), INVALID_PIPE_HANDLE);
  EXPECT_FALSE(C.Busy());
  ASSERT_TRUE(PumpUntil([&] { return Seen.Has("disconnect"); }));
  ASSERT_TRUE(C.Connect(1000));
  EXPECT_NE(C.Pipe(), First);
  ASSERT_TRUE(C.Write("abc", 3));
  ASSERT_TRUE(PumpUntil([&] { return Seen.Messages.size() == 1; }));
  EXPECT_EQ(Seen.Messages[0], (std::vector<uint8_t>{'a', 'b', 'c'}));

  // Another computer's pipes are not reached.
  TPipeClient Remote;
  Remote.SetPipeName(UTF8Decode(Name));
  Remote.SetServerName(u"some-other-computer");
  EXPECT_FALSE(Remote.Connect(100));
}

// A client that connects and closes at once causes no error; a client whose
// server never reads makes WaitUntilWriteQueuesEmpty give up in time.
TEST(Pipes, ConnectAndCloseAtOnceIsNoError) {
  const std::string Name = UniquePipeName("once");
  TPipeServer S;
  TSeen Seen;
  ASSERT_TRUE(Serve(S, Seen, Name));
  for (int i = 0; i < 5; ++i) {
    UnicodeString Why;
    const int Fd = ConnectPipeSocket(Name, 1000, Why);
    ASSERT_GE(Fd, 0) << UTF8Encode(Why);
    close(Fd);
  }
  ASSERT_TRUE(PumpUntil(
      [&] { return std::count(Seen.Events.begin(), Seen.Events.end(), "disconnect") == 5; }));
  EXPECT_EQ(std::count(Seen.Events.begin(), Seen.Events.end(), "connect"), 5);
  EXPECT_EQ(Seen.Events.size(), 10u);
}

// A client that sends one message and goes at once is heard, also when
// the server writes to it on connecting and finds it gone.
TEST(Pipes, AMessageSentJustBeforeTheCloseArrivesWhileTheServerWrites) {
  const std::string Name = UniquePipeName("sendgo");
  TPipeServer S;
  TSeen Seen;
  ASSERT_TRUE(Serve(S, Seen, Name));
  S.OnPipeConnect = [&](TObject*, TPipeHandle P) {
    const std::vector<uint8_t> Greeting(3209, 7);
    S.Write(P, Greeting.data(), int64_t(Greeting.size()));
  };
  constexpr int Rounds = 40;
  for (int i = 0; i < Rounds; ++i) {
    UnicodeString Why;
    const int Fd = ConnectPipeSocket(Name, 1000, Why);
    ASSERT_GE(Fd, 0) << UTF8Encode(Why);
    // The connect event (and with it the greeting) waits for the pump.
    uint8_t Frame[4 + 16] = {16, 0, 0, 0};
    std::memset(Frame + 4, i + 1, 16);
    ASSERT_EQ(send(Fd, Frame, sizeof Frame, MSG_NOSIGNAL), ssize_t(sizeof Frame));
    PumpUntil([] { return false; }, 5);
    close(Fd);
  }
  ASSERT_TRUE(PumpUntil([&] { return Seen.Messages.size() == size_t(Rounds); }, 10000))
      << Seen.Messages.size();
}

// A raw client that declares a message beyond the limit loses its
// connection; nothing is allocated for it and the server goes on.
TEST(Pipes, OversizedLengthEndsTheConnection) {
  const std::string Name = UniquePipeName("huge");
  TPipeServer S;
  TSeen Seen;
  ASSERT_TRUE(Serve(S, Seen, Name));
  UnicodeString Why;
  const int Fd = ConnectPipeSocket(Name, 1000, Why);
  ASSERT_GE(Fd, 0) << UTF8Encode(Why);
  const uint8_t Header[4] = {0xff, 0xff, 0xff, 0x7f};
  ASSERT_EQ(write(Fd, Header, 4), 4);
  ASSERT_TRUE(PumpUntil([&] { return Seen.Has("disconnect"); }));
  EXPECT_TRUE(Seen.Has("error " + std::to_string(EMSGSIZE)));
  EXPECT_TRUE(Seen.Messages.empty());
  close(Fd);
  TPipeClient C;
  C.SetPipeName(UTF8Decode(Name));
  EXPECT_TRUE(C.Connect(1000));
}

// A client announcing a message far beyond any record is cut off at its
// length word, before the server holds any of it.
TEST(Pipes, AServerTakesNoMessageBeyondARequestsSize) {
  const std::string Name = UniquePipeName("request");
  TPipeServer S;
  TSeen Seen;
  ASSERT_TRUE(Serve(S, Seen, Name));
  UnicodeString Why;
  const int Fd = ConnectPipeSocket(Name, 1000, Why);
  ASSERT_GE(Fd, 0) << UTF8Encode(Why);
  const uint32_t Len = 50u << 20;
  const uint8_t Header[4] = {uint8_t(Len), uint8_t(Len >> 8), uint8_t(Len >> 16),
                             uint8_t(Len >> 24)};
  ASSERT_EQ(write(Fd, Header, 4), 4);
  // Some of the body follows, as much as the socket takes at once; a server
  // that has already cut the client off at its length word takes none.
  const std::vector<uint8_t> Part(1 << 18, 'x');
  const ssize_t Sent = send(Fd, Part.data(), Part.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ASSERT_TRUE(Sent > 0 || errno == EPIPE || errno == ECONNRESET) << strerror(errno);
  ASSERT_TRUE(PumpUntil([&] { return Seen.Has("disconnect"); }, 10000));
  EXPECT_TRUE(Seen.Has("error " + std::to_string(EMSGSIZE)));
  EXPECT_TRUE(Seen.Messages.empty());
  close(Fd);
  // A request of the largest size still arrives whole.
  TPipeClient C;
  C.SetPipeName(UTF8Decode(Name));
  ASSERT_TRUE(C.Connect(1000));
  const std::vector<uint8_t> Largest(size_t(MaxPipeRequestSize), 'y');
  ASSERT_TRUE(C.Write(Largest.data(), int64_t(Largest.size())));
  ASSERT_TRUE(PumpUntil([&] { return !Seen.Messages.empty(); }));
  EXPECT_EQ(Seen.Messages.back(), Largest);
}

// A pipe is in a folder of its user's own. A process of uid 65534 pointed
// at root's folder reaches nothing there; a server of that uid in its own
// folder is out of this (root) client's reach, which names the folder; a
// folder that others can write to serves and reaches nobody.
TEST(Pipes, AnotherUsersPipesAreOutOfReachBothWays) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process of uid 65534";
  const std::string Name = UniquePipeName("uid");
  TPipeServer S;
  TSeen Seen;
  ASSERT_TRUE(Serve(S, Seen, Name));
  {
    // The peer inherits this process's pipe folder.
    TPipePeer Peer("client", Name, AsNobody);
    EXPECT_EQ(Peer.WaitLine("ready"), "ready 0");
  }
  PumpUntil([] { return false; }, 300);
  EXPECT_TRUE(Seen.Events.empty());
  S.SetActive(false);

  const std::string Theirs = UniquePipeName("theirs");
  const std::string Nobody = NobodyFolder() + "/ownpipes";
  ASSERT_TRUE(mkdir(Nobody.c_str(), 0700) == 0 || errno == EEXIST);
  ASSERT_EQ(chown(Nobody.c_str(), 65534, 65534), 0);
  std::vector<std::string> InTheirFolder = AsNobody;
  InTheirFolder.insert(InTheirFolder.end(),
                       {"env", std::string(PipeFolderVariable) + "=" + Nobody});
  TPipePeer Server("server", Theirs, InTheirFolder);
  ASSERT_EQ(Server.WaitLine("ready"), "ready 1");
  {
    EnvVarScope Pipes(PipeFolderVariable, Nobody.c_str());
    TPipeClient C;
    C.SetPipeName(UTF8Decode(Theirs));
    EXPECT_FALSE(C.Connect(1000));
    UnicodeString Why;
    EXPECT_LT(ConnectPipeSocket(Theirs, 1000, Why), 0);
    EXPECT_NE(UTF8Encode(Why).find(Nobody + " is not a folder of this user"), std::string::npos)
        << UTF8Encode(Why);
  }

  const std::string Shared = PipeFolderForNobody("sharedpipes");
  ASSERT_FALSE(Shared.empty());
  EnvVarScope Pipes(PipeFolderVariable, Shared.c_str());
  TPipeServer InShared;
  TSeen SharedSeen;
  EXPECT_FALSE(Serve(InShared, SharedSeen, UniquePipeName("shared")));
  EXPECT_NE(UTF8Encode(InShared.ListenFailure()).find(Shared + " is writable by other users"),
            std::string::npos)
      << UTF8Encode(InShared.ListenFailure());
  TPipePeer TheirShared("server", UniquePipeName("theirshared"), AsNobody);
  EXPECT_EQ(TheirShared.WaitLine("ready"), "ready 0");
  struct stat St;
  ASSERT_EQ(stat(Shared.c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0777u) << "a named folder is refused, never changed";
}

// The socket file exists only with its final mode (owner only), whatever
// the umask: its mode is never changed once the name is there, as
// another user could connect in between.
TEST(Pipes, TheSocketFileIsTheOwnersFromItsBind) {
  const std::string Folder = PipeFolder();
  const int Watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(Watch, 0);
  ASSERT_GE(inotify_add_watch(Watch, Folder.c_str(), IN_CREATE | IN_ATTRIB), 0);
  const mode_t Old = umask(0);
  const std::string Name = UniquePipeName("mode");
  TPipeServer S;
  TSeen Seen;
  const bool Served = Serve(S, Seen, Name);
  umask(Old);
  ASSERT_TRUE(Served);
  struct stat St;
  ASSERT_EQ(lstat((Folder + "/" + Name).c_str(), &St), 0);
  EXPECT_TRUE(S_ISSOCK(St.st_mode));
  EXPECT_EQ(St.st_mode & 0777, 0600u);
  EXPECT_EQ(St.st_uid, geteuid());
  alignas(inotify_event) char Buf[8192];
  std::vector<uint32_t> Events;
  for (ssize_t N; (N = read(Watch, Buf, sizeof Buf)) > 0;)
    for (char* P = Buf; P < Buf + N;) {
      const auto* E = reinterpret_cast<const inotify_event*>(P);
      if (E->len && std::string(E->name) == Name) Events.push_back(E->mask);
      P += sizeof(inotify_event) + E->len;
    }
  close(Watch);
  EXPECT_EQ(Events, std::vector<uint32_t>{IN_CREATE}) << "the name changed mode after its bind";
}

// Without a named folder a user's pipes are in the user's runtime folder,
// else in a private folder of the user's home; root's are where only root
// makes names.
TEST(Pipes, EachUsersFolderIsItsOwn) {
  const std::string Fail = RunAsNobody([]() -> std::string {
    EnvVarScope Named(PipeFolderVariable, nullptr);
    const std::string Runtime = std::string(getenv("XDG_RUNTIME_DIR"));
    std::string Folder;
    try {
      Folder = PipeFolder();
    } catch (const Exception& E) {
      return UTF8Encode(E.Message());
    }
    struct stat St;
    if (Folder != Runtime + "/quorvanta") return "folder " + Folder;
    if (lstat(Folder.c_str(), &St) != 0 || (St.st_mode & 0777) != 0700 || St.st_uid != geteuid())
      return "the runtime pipe folder is not private";
    EnvVarScope NoRuntime("XDG_RUNTIME_DIR", nullptr);
    try {
      Folder = PipeFolder();
    } catch (const Exception& E) {
      return UTF8Encode(E.Message());
    }
    if (Folder != std::string(getenv("XDG_CACHE_HOME")) + "/quorvanta/pipes")
      return "folder " + Folder;
    if (lstat(Folder.c_str(), &St) != 0 || (St.st_mode & 0777) != 0700 || St.st_uid != geteuid())
      return "the home pipe folder is not private";
    return std::string();
  });
  EXPECT_EQ(Fail, "");
  if (geteuid() != 0) return;
  EnvVarScope Pipes(PipeFolderVariable, nullptr);
  EXPECT_EQ(PipeFolder(), "/run/quorvanta");
  struct stat St;
  ASSERT_EQ(lstat("/run/quorvanta", &St), 0);
  EXPECT_TRUE(S_ISDIR(St.st_mode));
  EXPECT_EQ(St.st_uid, 0u);
  EXPECT_EQ(St.st_mode & 022, 0u);
}

} // namespace

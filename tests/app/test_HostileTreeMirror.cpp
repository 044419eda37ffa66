// A mirror of a hostile tree through the program as a user starts it, as
// root and as an unprivileged user: every entry of the destination is
// compared with its source by name bytes, type, mode, owner, size, content,
// time and link target; a FIFO and a socket are reported, never copied.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <set>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "SyncProfileBaseClass.h"

namespace {

// Builds a source tree, runs the program on it as a child process and checks the destination and
// the logs. For the two full mirrors each side is turned into a map from relative path to one text
// line, so a string comparison covers metadata and content together. The order is tree, stored
// profile, source state, run, then logs and destination. The source state has to be taken before
// the run, since it serves both as the expected result and as the check that the source stayed
// unchanged. The link test builds its own small folder and looks at single paths instead.
enum class TKind { File, Dir, Fifo, Socket, Sparse, Link };

// Mode is not applied to links and sockets; links carry 0, which also keeps them out of the set-id
// handling in Expected. For a sparse file Data is just one of its four spans.
struct TEntry {
  const char* Name; // bytes, below the base
  TKind Kind;
  unsigned Mode;
  std::string Data; // content, or a link's target ("@" stands for the outside folder)
};

// One line per entry: type, mode, size, time, owner (when asked) and
// content or target. Special files show as such.
std::map<std::string, std::string> TreeState(const std::string& Root, bool Owners) {
  // Keys are paths below Root without a leading slash, the same form as TEntry::Name, so Expected
  // can erase and look up entries by that name.
  std::map<std::string, std::string> M;
  // Folders wait on a stack instead of recursing. The empty string is Root itself. Folders are
  // recognised by lstat, so a link to a folder is recorded as a link and never entered.
  std::vector<std::string> Todo{""};
  while (!Todo.empty()) {
    const std::string Rel = Todo.back();
    Todo.pop_back();
    DIR* D = opendir((Root + "/" + Rel).c_str());
    if (!D) {
      // The trailing slash keeps this mark apart from the folder's own line, which its parent has
      // already stored under the plain name.
      M[Rel + "/"] = "unlistable";
      continue;
    }
    while (const dirent* E = readdir(D)) {
      const std::string N = E->d_name;
      if (N == "." || N == "..") continue;
      const std::string R = Rel.empty() ? N : Rel + "/" + N;
      const std::string Full = Root + "/" + R;
      struct stat St {};
      if (lstat(Full.c_str(), &St) != 0) {
        M[R] = "gone";
        continue;
      }
      char Head[160];
      const char* Type = S_ISDIR(St.st_mode)    ? "dir"
                         : S_ISLNK(St.st_mode)  ? "link"
                         : S_ISFIFO(St.st_mode) ? "fifo"
                         : S_ISSOCK(St.st_mode) ? "socket"
                         : S_ISREG(St.st_mode)  ? "file"
                                                : "other";
      // Whole nanoseconds since 1970: today's values are near 1.8e18 and fit in 64 bits, so a copy
      // that rounds the time shows up as a difference.
      const long long T = (long long)St.st_mtim.tv_sec * 1000000000 + St.st_mtim.tv_nsec;
      std::string Owner =
          Owners ? " " + std::to_string(St.st_uid) + ":" + std::to_string(St.st_gid) : "";
      if (S_ISDIR(St.st_mode)) {
        // Folder times change with the copies inside.
        snprintf(Head, sizeof Head, "dir %04o", unsigned(St.st_mode & 07777));
        M[R] = Head + Owner;
        Todo.push_back(R);
        continue;
      }
      // A link's own permission bits mean nothing on Linux, so they are written as 0000. Size and
      // time still count for links.
      snprintf(Head, sizeof Head, "%s %04o %lld %lld", Type,
               S_ISLNK(St.st_mode) ? 0u : unsigned(St.st_mode & 07777), (long long)St.st_size, T);
      std::string Body;
      if (S_ISLNK(St.st_mode)) {
        char B[4096];
        const ssize_t L = readlink(Full.c_str(), B, sizeof B);
        // readlink adds no terminating zero, so the length it returns sets the end of the string;
        // a failure gives an empty target.
        Body = " -> " + std::string(B, L > 0 ? size_t(L) : 0);
      } else if (S_ISREG(St.st_mode)) {
        // Content is read from regular files alone, because opening a FIFO for reading would wait
        // for a writer. This trial open tells a file that cannot be read from an empty one.
        const int Fd = open(Full.c_str(), O_RDONLY | O_NOFOLLOW);
        if (Fd < 0) {
          Body = " unreadable";
        } else {
          close(Fd);
          Body = " " + ReadFileText(Full);
        }
      }
      M[R] = Head + Owner + Body;
    }
    closedir(D);
  }
  return M;
}

// Every difference of the two states, one per line.
std::string Differences(const std::map<std::string, std::string>& Want,
                        const std::map<std::string, std::string>& Got) {
  // An empty result means the states are equal, which is what the tests compare with. Values are
  // cut for the message but compared in full, so contents that differ late can print the same want
  // and got text.
  std::string R;
  for (const auto& [K, V] : Want) {
    auto It = Got.find(K);
    if (It == Got.end())
      R += "missing: " + K + "\n";
    else if (It->second != V)
      R += "differs: " + K + "\n  want [" + V.substr(0, 120) + "]\n  got  [" +
           It->second.substr(0, 120) + "]\n";
  }
  // The first loop cannot see names that exist in Got alone, such as an interim file left in the
  // destination.
  for (const auto& [K, V] : Got)
    if (!Want.count(K)) R += "extra: " + K + " [" + V.substr(0, 80) + "]\n";
  return R;
}

// At is the byte offset from the start of the file.
struct TWriteSpan {
  off_t At;
  std::string Bytes;
};

// A file of Size bytes holding only Spans; the rest are holes.
void MakeSparse(const std::string& Path, off_t Size, const std::vector<TWriteSpan>& Spans) {
  const int Fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(Fd, 0) << Path;
  for (const auto& S : Spans)
    ASSERT_EQ(pwrite(Fd, S.Bytes.data(), S.Bytes.size(), S.At), ssize_t(S.Bytes.size()));
  // Sets the final length after the writes, so whatever lies behind the last span becomes a hole.
  // A Size below the end of a span would cut that span off.
  ASSERT_EQ(ftruncate(Fd, Size), 0);
  close(Fd);
}

// ASSERT macros return from the function they stand in, so helpers using them must return void,
// and a failure here does not by itself stop the caller.
void MakeSocket(const std::string& Path) {
  const int S = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(S, 0);
  sockaddr_un A{};
  A.sun_family = AF_UNIX;
  // Strictly less, because the copy below takes the terminating zero along as well.
  ASSERT_LT(Path.size(), sizeof A.sun_path) << Path;
  memcpy(A.sun_path, Path.c_str(), Path.size() + 1);
  ASSERT_EQ(bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A), 0) << Path;
  // bind has created the socket's entry in the folder, and closing the descriptor leaves it there.
  close(S);
}

// Counts units of 512 bytes. Holes read back as zeros, so comparing content cannot show whether
// they were filled; the allocated blocks can. Written out in full, sparse.img would take over
// 131,000 blocks, while the tests allow 64 more than the source, or 32 KiB. A missing file gives
// -1, which passes that limit, so its absence has to show in the tree comparison.
blkcnt_t Blocks(const std::string& Path) {
  struct stat St {};
  return lstat(Path.c_str(), &St) == 0 ? St.st_blocks : -1;
}

// GoogleTest makes a new fixture for each test, so every test starts with its own temporary
// folder. Source, destination and outside folder are siblings, which is what makes a target like
// ../outside/secret.txt leave the base.
class HostileTreeMirror : public ::testing::Test {
protected:
  void SetUp() override {
    // User 65534 must be able to pass through this folder to reach the source, destination and
    // settings below it.
    ASSERT_EQ(chmod(Dir.c_str(), 0755), 0);
    // The source folder is missing here on purpose: MakeTree and the link test create it
    // themselves and would fail if it existed.
    for (const char* D : {"/home", "/right", "/outside", "/logs", "/db"})
      ASSERT_EQ(mkdir((Dir + D).c_str(), 0700), 0);
    ASSERT_TRUE(WriteFileText(Dir + "/outside/secret.txt", "not below the base"));
    // The log and database folders stay the test's own.
    ASSERT_TRUE(WriteFileText(Ini, "[Main]\r\nLogFolder=" + Dir + "/logs\r\nDatabasePath=" + Dir +
                                       "/db\r\n"));
  }

  // The tree below Left. Owner: the owner of the files and folders made.
  void MakeTree(uid_t Owner) {
    // Giving files to another owner needs root, so tests that call this skip themselves otherwise.
    ASSERT_EQ(mkdir(Left.c_str(), 0755), 0);
    // Forty days back, so a copy that got the current time instead of the source's cannot match by
    // chance.
    const time_t T0 = time(nullptr) - 40 * 86400;
    int Index = 0;
    for (const TEntry& E : Entries) {
      const std::string P = Left + "/" + E.Name;
      // Access time first, then modification time, different for each entry. Entry 1 is modified
      // at T0 + 3 s and 10,472,900 ns. The remainder keeps the fraction at 999,999,800 ns or less,
      // below the full second that utimensat refuses.
      const timespec Times[2] = {{T0 + Index, 100L * (Index * 7919 % 9999999)},
                                 {T0 + Index * 3, 100L * (Index * 104729 % 9999999)}};
      ++Index;
      switch (E.Kind) {
      case TKind::Dir:
        ASSERT_EQ(mkdir(P.c_str(), E.Mode), 0) << P;
        break;
      case TKind::File:
        ASSERT_TRUE(WriteFileText(P, E.Data)) << P;
        break;
      case TKind::Fifo:
        ASSERT_EQ(mkfifo(P.c_str(), E.Mode), 0) << P;
        break;
      case TKind::Socket:
        MakeSocket(P);
        break;
      case TKind::Sparse:
        // The spans start off the 4 KiB boundaries: 4097 is one byte past one, and the 70,001-byte
        // run begins on the last byte of a block. The last span ends two bytes before the end of
        // the file, so the length cannot be derived from the data alone.
        MakeSparse(P, 64 * 1048576 + 12345,
                   {{4097, "start"},
                    {3 * 1048576 + 4095, std::string(70001, 'x')},
                    {40 * 1048576 + 1, E.Data},
                    {64 * 1048576 + 12340, "end"}});
        break;
      case TKind::Link: {
        std::string Target = E.Data;
        // "@/secret.txt" becomes Dir + "/outside/secret.txt", an absolute target known only once
        // the temporary folder exists.
        if (Target.rfind("@", 0) == 0) Target = Dir + "/outside" + Target.substr(1);
        ASSERT_EQ(symlink(Target.c_str(), P.c_str()), 0) << P;
        break;
      }
      }
      // Acts on the link itself; plain chown would change the target, or fail on the dangling one.
      ASSERT_EQ(lchown(P.c_str(), Owner, Owner), 0) << P;
      if (E.Kind == TKind::File || E.Kind == TKind::Sparse) {
        ASSERT_EQ(chmod(P.c_str(), E.Mode), 0) << P; // after the owner: chown drops set-id bits
      }
      // Times come last, since writing content would reset them. Folders are left out: creating
      // entries inside changes their time again, and TreeState ignores it.
      if (E.Kind != TKind::Dir) {
        ASSERT_EQ(utimensat(AT_FDCWD, P.c_str(), Times, AT_SYMLINK_NOFOLLOW), 0) << P;
      }
    }
    ASSERT_EQ(lchown(Left.c_str(), Owner, Owner), 0);
  }

  // A mirror from left to right, links kept as links (or followed); with Security the
  // owner, group and permissions are copied too.
  void StoreProfile(bool Security, bool FollowLinks = false) {
    // Points the settings code's globals at the test's own file, so the profile lands where /INI=
    // sends the program. They are process-wide, hence the DoneQVUtilsSettings call once the
    // profile is saved.
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    tSyncProfileBase P(UTF8Decode(Profile));
    P.StoredLeftPath = P.LeftPath = UTF8Decode(Left + "/");
    P.StoredRightPath = P.RightPath = UTF8Decode(Dir + "/right/");
    P.LeftToRight = true;
    P.RightToLeft = false;
    P.Subfolders = true;
    P.ExactMirrorDeletes = true;
    P.UA_DeleteFiles = P.UA_OverwriteNewer = P.UA_OverwriteReadOnly = P.UA_OverwriteLarger = true;
    P.CaseSensitiveMode = true;
    P.HiddenFiles = P.HiddenFolders = true;
    P.ProcessReparsePoints = true;
    P.FollowFileJunctionPoints = FollowLinks;
    P.FollowDirectoryJunctionPoints = false;
    // All three bits together give 0x15; with 0 the owner is not copied, so that test compares
    // states without owners.
    P.SecurityFlag = Security ? 0x1 | 0x4 | 0x10 : 0;
    P.SaveToRegistry(true);
    DoneQVUtilsSettings();
  }

  // The program run as root, or as uid and gid 65534.
  TAppRun RunMirror(bool AsNobody) {
    const std::vector<std::string> Args{"/INI=" + Ini, "/RUN=" + Profile};
    // Without AsNobody the program keeps the user of the test process, which is root only if the
    // tests run as root.
    if (!AsNobody) return RunApp(Args, Dir + "/home", Dir);
    // Root's supplementary groups are dropped too; otherwise they could still open files that uid
    // 65534 should not reach.
    std::vector<std::string> A{"--reuid=65534", "--regid=65534", "--clear-groups",
                               ProgramUnderTestPath()};
    A.insert(A.end(), Args.begin(), Args.end());
    return RunProgram("/usr/bin/setpriv", A, Dir + "/home", Dir);
  }

  // Joins the log files in whatever order the folder lists them, so tests should search for single
  // messages and not rely on their sequence.
  std::string LogText() {
    std::string T;
    DIR* D = opendir((Dir + "/logs").c_str());
    if (!D) return T;
    while (const dirent* E = readdir(D))
      if (E->d_name[0] != '.') T += ReadFileText(Dir + "/logs/" + E->d_name);
    closedir(D);
    return T;
  }

  // What the destination must hold: the source without the special files
  // (and without Unreadable), set-id bits as the run may keep them.
  std::map<std::string, std::string> Expected(std::map<std::string, std::string> W, bool KeepSetId,
                                              const std::set<std::string>& Unreadable) {
    // W is a copy, so the caller's map stays whole for the later check of the source.
    for (const TEntry& E : Entries)
      if (E.Kind == TKind::Fifo || E.Kind == TKind::Socket || Unreadable.count(E.Name))
        W.erase(E.Name);
    // Without set-id bits 04755 is expected as 0755 and 02750 as 0750; the remaining permission
    // bits must still match.
    if (!KeepSetId) {
      struct stat St {};
      for (const TEntry& E : Entries)
        if ((E.Mode & 06000) && lstat((Left + "/" + E.Name).c_str(), &St) == 0) {
          char Old[8], New[8];
          snprintf(Old, sizeof Old, " %04o ", unsigned(St.st_mode & 07777));
          snprintf(New, sizeof New, " %04o ", unsigned(St.st_mode & 01777));
          std::string& V = W[E.Name];
          // Old is always six characters, two spaces around four octal digits, and its first match
          // is the mode right after the type. It is built from the source's present mode, so it is
          // found only while that mode equals the one recorded in W.
          V.replace(V.find(Old), 6, New);
        }
    }
    return W;
  }

  // Members are initialised in the order they are declared: Tmp has to stay before Dir, and Dir
  // before the paths built from it.
  TempDir Tmp{"qvhostile"};
  const std::string Dir = Tmp.path();
  const std::string Left = Dir + "/left";
  const std::string Right = Dir + "/right";
  const std::string Ini = Dir + "/q.ini";
  // The process id keeps profile names apart when several test processes run at once.
  const std::string Profile = "Hostile " + std::to_string(getpid());

  // A folder must stand before its contents, as MakeTree works from top to bottom. "Case" and
  // "case" need a file system that tells them apart. In "bad\xff\xfe byte" the space ends the hex
  // escape; a b directly after it would be read as another digit.
  const std::vector<TEntry> Entries{
      {"private.txt", TKind::File, 0600, "only mine"},
      {"group.txt", TKind::File, 0640, "the group may read"},
      {"tool", TKind::File, 0700, "#!/bin/sh\necho tool\n"},
      {"run.sh", TKind::File, 0755, "#!/bin/sh\necho run\n"},
      {"setuid-tool", TKind::File, 04755, "#!/bin/sh\necho setuid\n"},
      {"setgid-tool", TKind::File, 02750, "#!/bin/sh\necho setgid\n"},
      {"readonly.txt", TKind::File, 0400, "read, never write"},
      {"locked.bin", TKind::File, 0000, "nobody's business"},
      {"empty", TKind::File, 0644, ""},
      {"pipe", TKind::Fifo, 0644, ""},
      {"sock", TKind::Socket, 0755, ""},
      {"sparse.img", TKind::Sparse, 0640, "middle run"},
      {"sub", TKind::Dir, 0755, ""},
      {"sub/deeper.txt", TKind::File, 0644, "below"},
      {"sub/link-up", TKind::Link, 0, "../run.sh"},
      {"link-in", TKind::Link, 0, "private.txt"},
      {"link-out", TKind::Link, 0, "@/secret.txt"},
      {"link-out-rel", TKind::Link, 0, "../outside/secret.txt"},
      {"dangling", TKind::Link, 0, "no such file"},
      {"link-dir", TKind::Link, 0, "sub"},
      {"cafe\xcc\x81", TKind::File, 0644, "decomposed"},
      {"Case", TKind::File, 0644, "upper"},
      {"case", TKind::File, 0644, "lower"},
      {"bad\xff\xfe byte", TKind::File, 0644, "not UTF-8"},
      {"new\nline", TKind::File, 0644, "a line break in the name"},
      {" lead space", TKind::File, 0644, "space first"},
      {"trail.", TKind::File, 0644, "dot last"},
      {".report.txt.qvcopy", TKind::File, 0644, "a user's file, not an interim one"},
      {".report.txt.qvcopy-abcd1234", TKind::File, 0644, "another user's file"},
  };
};

TEST_F(HostileTreeMirror, AsRootEveryEntryArrivesAsItIs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  MakeTree(65534);
  // A root-owned set-id file keeps its bits only when its owner is copied.
  ASSERT_EQ(lchown((Left + "/setuid-tool").c_str(), 0, 0), 0);
  // The change of owner has just cleared the set-id bit that MakeTree set, so the mode is given
  // again before the state is recorded.
  ASSERT_EQ(chmod((Left + "/setuid-tool").c_str(), 04755), 0);
  StoreProfile(true);
  const auto Before = TreeState(Left, true);
  const TAppRun R = RunMirror(false);
  const std::string Log = LogText();
  // Skipped special files are warnings: reported and counted, not errors.
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << Log;
  EXPECT_EQ(Differences(Expected(Before, true, {}), TreeState(Right, true)), "") << Log;
  // Access times are not part of the state, so merely reading the source does not count as a
  // change.
  EXPECT_EQ(Differences(Before, TreeState(Left, true)), "") << "the source changed";
  for (const char* Special : {"pipe (FIFO)", "sock (socket)"})
    EXPECT_NE(Log.find(std::string("Special file not copied: ") + Left + "/" + Special),
              std::string::npos)
        << Special << "\n"
        << Log;
  EXPECT_NE(Log.find("2 special files not copied"), std::string::npos) << Log;
  // The holes stay holes.
  EXPECT_LE(Blocks(Right + "/sparse.img"), Blocks(Left + "/sparse.img") + 64);
  // A second run finds nothing to do.
  const TAppRun Again = RunMirror(false);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output;
  EXPECT_NE(Again.Output.find("Summary: 0 files copied, 0 deleted"), std::string::npos)
      << Again.Output;
  EXPECT_EQ(Differences(Expected(Before, true, {}), TreeState(Right, true)), "");
}

TEST_F(HostileTreeMirror, AsAnUnprivilegedUserEveryReadableEntryArrivesAsItIs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  MakeTree(65534);
  // The empty name is the temporary folder itself. The source already belongs to 65534 through
  // MakeTree, and the outside folder stays root's.
  for (const char* D : {"", "/home", "/right", "/logs", "/db"})
    ASSERT_EQ(chown((Dir + D).c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown(Ini.c_str(), 65534, 65534), 0);
  StoreProfile(false);
  // StoreProfile wrote the file as root, so it is handed over once more; the run then owns it
  // whatever saving did to it.
  ASSERT_EQ(chown(Ini.c_str(), 65534, 65534), 0);
  const auto Before = TreeState(Left, false);
  const TAppRun R = RunMirror(true);
  const std::string Log = LogText();
  // The one file the user cannot read is an error naming it.
  EXPECT_TRUE(R.Exit == ecRunFailed || R.Exit == ecRunHadErrors) << R.Exit << R.Output << Log;
  EXPECT_NE(Log.find(Left + "/locked.bin"), std::string::npos) << Log;
  // The test process is still root and has recorded the content of locked.bin, so Expected must
  // remove that entry by name.
  EXPECT_EQ(Differences(Expected(Before, false, {"locked.bin"}), TreeState(Right, false)), "")
      << Log;
  EXPECT_EQ(Differences(Before, TreeState(Left, false)), "") << "the source changed";
  EXPECT_NE(Log.find("2 special files not copied"), std::string::npos) << Log;
  EXPECT_LE(Blocks(Right + "/sparse.img"), Blocks(Left + "/sparse.img") + 64);
}

// Where the profile follows links to files, a link is copied as the file it
// names, but never one that leads outside the base: that one is reported.
TEST_F(HostileTreeMirror, FollowedLinksNeverLeaveTheBase) {
  ASSERT_EQ(mkdir(Left.c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileText(Left + "/a.txt", "inside"));
  for (const auto& [Name, Target] :
       std::vector<std::pair<std::string, std::string>>{{"link-in", "a.txt"},
                                                        {"link-out", Dir + "/outside/secret.txt"},
                                                        {"link-out-rel", "../outside/secret.txt"}})
    ASSERT_EQ(symlink(Target.c_str(), (Left + "/" + Name).c_str()), 0) << Name;
  StoreProfile(false, true);
  const TAppRun R = RunMirror(false);
  const std::string Log = LogText();
  // A refused link makes the run unsuccessful, unlike skipped FIFOs and sockets, which leave the
  // exit code at success.
  EXPECT_NE(R.Exit, ecSuccess) << R.Output << Log;
  EXPECT_EQ(ReadFileText(Right + "/link-in"), "inside");
  struct stat St {};
  // Reading the content would also succeed through a link, so lstat has to show that a real file
  // was made.
  EXPECT_EQ(lstat((Right + "/link-in").c_str(), &St), 0);
  EXPECT_TRUE(S_ISREG(St.st_mode));
  for (const char* Out : {"link-out", "link-out-rel"}) {
    // lstat also finds a link whose target is missing, so this rules out a copied link as well as
    // a copied file.
    EXPECT_NE(lstat((Right + "/" + Out).c_str(), &St), 0) << Out << " was followed";
    EXPECT_NE(Log.find("Link not followed: " + Left + "/" + Out + " leads outside"),
              std::string::npos)
        << Out << "\n"
        << Log;
  }
}

} // namespace

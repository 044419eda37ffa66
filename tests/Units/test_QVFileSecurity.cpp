/*
 * Runs QVFileSecurityObject and its helper functions against real files and folders in a temporary
 * directory. The usual path is to set a mode or POSIX ACL on a source, load it with LoadFromPath,
 * put it on a target with WriteToPath, load the target again and compare the two objects. The
 * packed binary record and the text form take the same round trip in memory, and damaged input
 * must leave an empty object with an error code. Much of the behaviour shows only in the run log,
 * so the fixture captures the log and tests search it for exact wording. Tests that change owners
 * or switch users skip themselves without root.
 */
#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "QVFileSecurity.h"
#include "QVGlobal.h"
#include "UnitsTestSupport.h"
#include "TextFiles.h"
#include "WinErrors.h"
#include "WinFile64.h"

namespace {

// Asks the account database for the id, since the numbers differ between systems; Fallback serves
// where the name has no entry. Only the number is copied out, because getpwnam returns a pointer
// to storage that a later lookup may overwrite.
uid_t UidOf(const char* Name, uid_t Fallback) {
  passwd* p = getpwnam(Name);
  return p ? p->pw_uid : Fallback;
}
// Group counterpart of UidOf. A group called nogroup does not exist on every distribution, so the
// caller's number has to do there.
gid_t GidOf(const char* Name, gid_t Fallback) {
  group* g = getgrnam(Name);
  return g ? g->gr_gid : Fallback;
}

// gtest builds a new fixture object for each test, so names such as src and dst can repeat from
// test to test without meeting in one directory.
class FileSecurity : public ::testing::Test {
protected:
  // LogSecurity lives outside the fixture and would outlast a test that turns it on. It is reset
  // both before and after, so the detailed listing of one test cannot change what the next one
  // finds in its log.
  void SetUp() override { LogSecurity = false; }
  void TearDown() override {
    Log.Close();
    LogSecurity = false;
  }
  std::string LogText() { return Log.Text(); }
  // The explicit chmod is needed because the umask trims the mode of a newly created file. The
  // checks are EXPECT and not ASSERT because a fatal gtest assertion can only stand in a function
  // that returns void.
  std::string MakeFile(const std::string& Name, mode_t Mode = 0644) {
    std::string p = Tmp.File(Name);
    EXPECT_TRUE(WriteFileText(p, "x"));
    EXPECT_EQ(chmod(p.c_str(), Mode), 0);
    return p;
  }
  // mkdir also applies the umask and is no dependable way to set special bits such as
  // set-group-id, so the chmod puts the exact mode in place. With a umask of 022, mkdir alone
  // would turn 0777 into 0755.
  std::string MakeDir(const std::string& Name, mode_t Mode = 0755) {
    std::string p = Tmp.File(Name);
    EXPECT_EQ(mkdir(p.c_str(), Mode), 0);
    EXPECT_EQ(chmod(p.c_str(), Mode), 0);
    return p;
  }

  // Reads Src, writes it to Dst, and reads Dst back.
  void CopySecurity(const std::string& Src, const std::string& Dst, QVFileSecurityObject& A,
                    QVFileSecurityObject& B) {
    // A fatal assertion returns from this helper only and the calling test runs on, so look at the
    // first failure in the output. The parts written are exactly those that were read, which keeps
    // the copy from asking for a part A does not hold.
    ASSERT_TRUE(A.LoadFromPath(W(Src)));
    ASSERT_TRUE(A.WriteToPath(W(Dst), A.partsRead, false, false)) << LogText();
    ASSERT_TRUE(B.LoadFromPath(W(Dst)));
  }

  // The order of these two members matters: Log's initializer calls Tmp.File, so Tmp must be
  // constructed first. Destruction runs the other way round, so the capture goes before the
  // directory that holds its file.
  TempDir Tmp{"qv_filesec"};
  ThreadLogCapture Log{Tmp.File("run.log")};
};

// ---------------------------------------------------------------------------
// Reading and writing

TEST_F(FileSecurity, OwnerModeAndAclTravelToACopy) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: owner transfer to another uid needs chown";
  const uid_t nobody = UidOf("nobody", 65534);
  const gid_t nogroup = GidOf("nogroup", 65534);
  const uid_t daemonU = UidOf("daemon", 1);
  const gid_t daemonG = GidOf("daemon", 1);
  std::string src = MakeFile("src", 0640);
  std::string dst = MakeFile("dst", 0600);
  ASSERT_EQ(chown(src.c_str(), nobody, nogroup), 0);
  ASSERT_TRUE(SetAcl(src, ACL_TYPE_ACCESS,
                     "u::rw-,u:" + std::to_string(daemonU) +
                         ":r--,g::r--,g:" + std::to_string(daemonG) + ":rw-,m::rw-,o::---"));

  QVFileSecurityObject a, b;
  CopySecurity(src, dst, a, b);
  // The parts are bits as in the Windows security information flags: owner 1, group 2 and DACL 4,
  // so 7 means that all three were read.
  EXPECT_EQ(a.partsRead, 7u);
  struct stat st {};
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody);
  EXPECT_EQ(st.st_gid, nogroup);
  // The source began as 0640, but its ACL now has owner rw-, mask rw- and other ---, which stat
  // shows as 6, 6 and 0. The owning group's own entry is still r--, so only the ACL comparison
  // below can prove that it was copied.
  EXPECT_EQ(st.st_mode & 07777, 0660u) << "group bits show the mask";
  EXPECT_EQ(AclText(dst, ACL_TYPE_ACCESS), AclText(src, ACL_TYPE_ACCESS));

  EXPECT_TRUE(a.CompareOwner(b, true));
  EXPECT_TRUE(a.CompareGroup(b, true));
  // Starts at a value no comparison here is expected to give, so the 1 below shows that
  // CompareDACL really stored a result. Equal lists give 1, and a differing entry gives 2 in a
  // later test.
  uint8_t detail = 9;
  // In these tests the first flag after the object is true for folders and false for files. The
  // third one switches from comparing the entries themselves to comparing their key texts, which
  // is why the same pair is checked twice.
  EXPECT_TRUE(a.CompareDACL(b, false, true, false, false, false, false, false, &detail));
  EXPECT_EQ(detail, 1);
  EXPECT_TRUE(a.CompareDACL(b, false, true, true, false, false, false, false, &detail));
  EXPECT_EQ(detail, 1);

  // The copy's owner differs from a root-owned file.
  QVFileSecurityObject other;
  ASSERT_TRUE(other.LoadFromPath(W(MakeFile("rootfile"))));
  EXPECT_FALSE(other.CompareOwner(b, true));
  EXPECT_FALSE(other.CompareGroup(b, true));
}

TEST_F(FileSecurity, SpecialModeBitsTravelWithThePermissions) {
  std::string src = MakeDir("src", 01777);
  std::string dst = MakeDir("dst", 0755);
  QVFileSecurityObject a, b;
  CopySecurity(src, dst, a, b);
  struct stat st {};
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  EXPECT_TRUE(a.CompareDACL(b, true, true, false, false, false, false, false));

  // Going from 01777 to 0777 drops the sticky bit alone. The nine permission bits, and so the ACL
  // entries, stay the same, which means the inequality can only come from the separate check of
  // the special bits that the log line names.
  ASSERT_EQ(chmod(dst.c_str(), 0777), 0);
  QVFileSecurityObject c;
  ASSERT_TRUE(c.LoadFromPath(W(dst)));
  EXPECT_FALSE(a.CompareDACL(c, true, true, false, false, false, false, false));
  EXPECT_NE(LogText().find("Special mode bits different for " + src), std::string::npos);
}

TEST_F(FileSecurity, FolderDefaultAclTravels) {
  const std::string daemonU = std::to_string(UidOf("daemon", 1));
  std::string src = MakeDir("src");
  std::string dst = MakeDir("dst");
  ASSERT_TRUE(SetAcl(src, ACL_TYPE_ACCESS, "u::rwx,u:" + daemonU + ":r-x,g::r-x,m::r-x,o::r-x"));
  ASSERT_TRUE(SetAcl(src, ACL_TYPE_DEFAULT, "u::rwx,u:" + daemonU + ":rwx,g::r-x,m::rwx,o::---"));
  QVFileSecurityObject a, b;
  CopySecurity(src, dst, a, b);
  EXPECT_EQ(AclText(dst, ACL_TYPE_DEFAULT), AclText(src, ACL_TYPE_DEFAULT));
  EXPECT_EQ(AclText(dst, ACL_TYPE_ACCESS), AclText(src, ACL_TYPE_ACCESS));
  int defaults = 0;
  // Access and default entries share one list and are told apart by their flags. The default ACL
  // set on src has five entries: owner, the daemon user, owning group, mask and other.
  for (const TQVAce& e : a.dacl->Entries)
    if (e.IsDefault()) {
      ++defaults;
      EXPECT_EQ(e.AceFlags, DEFAULT_ACL_ENTRY_FLAGS);
    }
  EXPECT_EQ(defaults, 5);
  EXPECT_TRUE(a.CompareDACL(b, true, true, false, false, false, false, false));
  EXPECT_TRUE(a.CompareDACL(b, true, true, true, false, false, false, false));

  // A folder with a default ACL, written from one without: the default goes.
  std::string plain = MakeDir("plain");
  QVFileSecurityObject p, q;
  CopySecurity(plain, dst, p, q);
  EXPECT_EQ(AclText(dst, ACL_TYPE_DEFAULT), "");
  EXPECT_TRUE(p.CompareDACL(q, true, true, false, false, false, false, false));
  // Object a still holds the five default entries it loaded at the start, while q was read after
  // they were removed from dst, so the folder comparison has to notice entries that exist on one
  // side only.
  EXPECT_FALSE(a.CompareDACL(q, true, true, false, false, false, false, false));
}

TEST_F(FileSecurity, FileWithoutExtendedAclComparesEqualToItsCopy) {
  std::string src = MakeFile("src", 0640);
  std::string dst = MakeFile("dst", 0604);
  QVFileSecurityObject before;
  ASSERT_TRUE(before.LoadFromPath(W(dst)));
  // The temporary object lives until the end of the full expression, so the reference passed to
  // CompareDACL stays valid throughout the call.
  EXPECT_FALSE(before.CompareDACL(*std::make_unique<QVFileSecurityObject>(), false, true, false,
                                  false, false, false, false))
      << "strict: one side holds nothing";
  QVFileSecurityObject a, b;
  ASSERT_TRUE(a.LoadFromPath(W(src)));
  // A file without an extended ACL still yields the three basic entries that mirror its mode. Here
  // 0640 gives owner 6, group 4 and other 0, while dst with 0604 gives 6, 0 and 4, so the
  // comparison before the write must fail.
  EXPECT_EQ(a.dacl->Entries.size(), 3u);
  EXPECT_FALSE(a.CompareDACL(before, false, true, false, false, false, false, false));
  // Only the DACL part is written. Owner and group stay as they are, so no chown is involved and
  // the test also runs without root.
  ASSERT_TRUE(a.WriteToPath(W(dst), DACL_SECURITY_INFORMATION, false, false));
  ASSERT_TRUE(b.LoadFromPath(W(dst)));
  struct stat st {};
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(a.CompareDACL(b, false, true, false, false, false, false, false));
  EXPECT_TRUE(a.CompareDACL(b, false, true, true, false, false, false, false));
}

TEST_F(FileSecurity, DifferentAclsCompareUnequalNamingTheDifference) {
  const uid_t daemonU = UidOf("daemon", 1);
  std::string src = MakeFile("src");
  std::string dst = MakeFile("dst");
  ASSERT_TRUE(SetAcl(src, ACL_TYPE_ACCESS,
                     "u::rw-,u:" + std::to_string(daemonU) + ":rw-,g::r--,m::rw-,o::r--"));
  ASSERT_TRUE(SetAcl(dst, ACL_TYPE_ACCESS,
                     "u::rw-,u:" + std::to_string(daemonU) + ":r--,g::r--,m::rw-,o::r--"));
  QVFileSecurityObject a, b;
  ASSERT_TRUE(a.LoadFromPath(W(src)));
  ASSERT_TRUE(b.LoadFromPath(W(dst)));
  uint8_t detail = 0;
  EXPECT_FALSE(a.CompareDACL(b, false, true, false, false, false, false, false, &detail));
  EXPECT_EQ(detail, 2);
  const std::string log = LogText();
  UnicodeString dummy;
  // The name is looked up the way the log does it, not spelled out, because the id may be a
  // fallback. Entries[1] is the named user; the comparison log counts from 1 and calls it entry 2.
  // The first number of each log line is the mask, 6 for rw- in A against 4 for r-- in B.
  const std::string name = UTF8Encode(AccountNameOfSID(&a.dacl->Entries[1].Sid, u"", dummy));
  ASSERT_FALSE(name.empty());
  EXPECT_NE(log.find("Access Control List Different for " + src + ":"), std::string::npos) << log;
  EXPECT_NE(log.find("Entry 2 A: 6/1/0 for \\" + name), std::string::npos) << log;
  EXPECT_NE(log.find("        B: 4/1/0 for \\" + name), std::string::npos) << log;

  // By text: the key texts differ at the named entry.
  EXPECT_FALSE(a.CompareDACL(b, false, true, true, false, false, false, false, &detail));
  EXPECT_NE(ACEKeyText(a.dacl->Entries[1], u"", true), ACEKeyText(b.dacl->Entries[1], u"", true));
  // A key text is built from the entry type, the account, the mask as eight hex digits after M and
  // the flags as two after F. Mask 6 without flags therefore ends in M00000006,F00.
  EXPECT_EQ(UTF8Encode(ACEKeyText(a.dacl->Entries[1], u"", true)),
            "ALL:\\" + name + ",M00000006,F00");
}

TEST_F(FileSecurity, MissingFileAndEmptyObject) {
  QVFileSecurityObject o;
  EXPECT_FALSE(o.LoadFromPath(W(Tmp.File("missing"))));
  EXPECT_EQ(o.partsRead, 0u);
  EXPECT_EQ(o.lastError, ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(o.dacl.has_value());
  std::string log = LogText();
  // This entry keeps CR LF between its two lines; the log's line end is LF.
  const size_t At = log.find("Unable to read security information for item " + Tmp.File("missing") +
                             "\r\nError Code = 2 Message = ");
  ASSERT_NE(At, std::string::npos) << log;
  // The search for another CR starts one position after the CR LF found from At on, so this holds
  // only if the log has no further CR behind it.
  EXPECT_EQ(log.find('\r', log.find("\r\n", At) + 1), std::string::npos) << log;

  QVFileSecurityObject empty;
  // MakeFile in the argument also creates the file f, which the third block of this test loads.
  // The object has never been loaded, so the write must fail before it has anything to apply, even
  // though the target exists.
  EXPECT_FALSE(empty.WriteToPath(W(MakeFile("f")), 7, false, false));
  EXPECT_NE(empty.lastError, 0u);
  EXPECT_NE(LogText().find("No security descriptor loaded."), std::string::npos);

  QVFileSecurityObject read;
  ASSERT_TRUE(read.LoadFromPath(W(Tmp.File("f"))));
  EXPECT_TRUE(read.WriteToPath(W(Tmp.File("missing")), 0, false, false))
      << "parts 0 writes nothing";
  EXPECT_FALSE(read.WriteToPath(W(Tmp.File("missing")), 7, false, false));
  EXPECT_EQ(read.lastError, ERROR_FILE_NOT_FOUND);
  EXPECT_NE(LogText().find("FEHLER beim Schreiben der Sicherheitseinstellungen auf " +
                           Tmp.File("missing")),
            std::string::npos);
}

TEST_F(FileSecurity, DetailedWriteLogAndInheritedEntries) {
  LogSecurity = true;
  std::string src = MakeFile("src", 0640);
  std::string dst = MakeFile("dst", 0600);
  QVFileSecurityObject a;
  ASSERT_TRUE(a.LoadFromPath(W(src)));
  a.dacl->Entries[2].AceFlags = INHERITED_ACE; // as a source that inherited "other"
  a.removeDuplicatesAfterWrite = true;
  // The last flag asks for a check after the write that entries marked as inherited really exist
  // on the target. Entry 2 is the basic entry for others, which a file has in any case, so the
  // check runs and is logged but has nothing to make explicit.
  ASSERT_TRUE(a.WriteToPath(W(dst), DACL_SECURITY_INFORMATION, false, true));
  const std::string log = LogText();
  EXPECT_NE(log.find("ACL Listing: Trying to write security to " + dst), std::string::npos) << log;
  EXPECT_NE(log.find("Wrote security to " + dst + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ACL Listing: Checking to make missing inherited ACLs explicit"),
            std::string::npos);
  EXPECT_NE(log.find("ACL Listing: Wrote security settings to " + dst), std::string::npos);
  EXPECT_EQ(log.find("Made explicit: "), std::string::npos) << "the target holds the entry";

  // Turning the entries explicit removes INHERITED_ACE from the entry marked above, and the list
  // ends up flagged as protected in control.
  a.MakeEntriesExplicit(true);
  EXPECT_EQ(a.dacl->Entries[2].AceFlags, 0);
  EXPECT_TRUE(a.control & SE_DACL_PROTECTED);
}

// Without root the owner and group of others cannot be set: the per-part
// writes set the permissions and report the owner's failure.
TEST_F(FileSecurity, WithoutRootWhatCanBeCopiedIsCopied) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user for the test";
  const uid_t nobody = UidOf("nobody", 65534);
  const gid_t nogroup = GidOf("nogroup", 65534);
  // The child runs as nobody and must pass through this directory to reach the shared folder. Mode
  // 0711 gives others the search right without letting them list it; shared itself is 0777 so that
  // the child can create its files there.
  ASSERT_EQ(chmod(Tmp.path().c_str(), 0711), 0);
  std::string dir = MakeDir("shared", 0777);
  std::string src = MakeFile("src", 0640); // root-owned: the owner nobody cannot take
  QVFileSecurityObject a;
  ASSERT_TRUE(a.LoadFromPath(W(src)));
  const std::string dst = dir + "/dst";
  const std::string childLog = dir + "/child.log";
  // The parent gives up its run log before the fork so that the child does not go on writing
  // through an inherited handle. The child opens a log of its own after changing user, and the
  // parent reads that file once the child has ended.
  ThreadRunLogOpen() = false;
  ThreadRunLog().CloseFile();
  // Output still buffered at the fork would exist in both processes and could be printed twice, so
  // all streams are flushed first.
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group has to change first, because after setuid the process no longer has the right to
    // change it. The child leaves through _exit on all paths, so it never runs the fixture's
    // teardown or removes the parent's directory.
    if (setgid(nogroup) != 0 || setuid(nobody) != 0) _exit(10);
    // Creating dst after the switch makes nobody its owner. An owner may change the permissions
    // but may not give the file to root, and this split is what the test is about.
    if (!WriteFileText(dst, "y") || chmod(dst.c_str(), 0666) != 0) _exit(11);
    ThreadRunLog().AssignFile(UTF8Decode(childLog));
    if (!ThreadRunLog().Rewrite()) _exit(12);
    ThreadRunLogOpen() = true;
    bool ok = a.WriteToPath(UTF8Decode(dst), 7, false, false);
    ThreadRunLog().CloseFile();
    // Exit code 0 stands for the expected partial failure with ERROR_ACCESS_DENIED. 20 means the
    // write claimed full success, 21 that it failed with another error, and 10 to 12 that the
    // child's setup failed.
    _exit(ok ? 20 : (a.lastError == ERROR_ACCESS_DENIED ? 0 : 21));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat st {};
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  // The child gave dst mode 0666, so 0640 can only have come from the source. The owner is
  // unchanged, and the log must show both the part that worked and the parts that did not.
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "the permissions were copied";
  EXPECT_EQ(st.st_uid, nobody);
  const std::string log = ReadFileText(childLog);
  EXPECT_NE(log.find("Could not take ownership of " + dst), std::string::npos) << log;
  EXPECT_NE(log.find("Wrote DACL to " + dst), std::string::npos) << log;
  EXPECT_NE(log.find("Could not write group setting to " + dst), std::string::npos) << log;
  EXPECT_NE(log.find("Could not write owner setting to " + dst), std::string::npos) << log;
  EXPECT_NE(log.find("FEHLER beim Schreiben der Sicherheitseinstellungen auf " + dst),
            std::string::npos);
}

TEST_F(FileSecurity, FileObjectReadsAndWritesSecurity) {
  std::string src = MakeFile("src", 0604);
  std::string dst = MakeFile("dst", 0600);
  auto f = NewWinFile64();
  f->Name = W(src);
  std::unique_ptr<tWinFile64Stat> st = f->GetStat64(true);
  EXPECT_EQ(st->FileSecurity.partsRead, 7u);
  EXPECT_EQ(st->FileSecurity.lastError, 0u);
  auto g = NewWinFile64();
  g->Name = W(dst);
  // Only the third flag is set, and it is enough to bring the mode over: dst goes from 0600 to
  // 0604 with no change of owner or group requested.
  EXPECT_TRUE(g->SetSecurity(*st, false, false, true, false, false));
  struct stat s {};
  ASSERT_EQ(stat(dst.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0604u);
  auto h = NewWinFile64();
  h->Name = W(Tmp.File("missing"));
  EXPECT_FALSE(h->SetSecurity(*st, true, true, true, false, false));
  // ErrorCode is compared as a signed 64-bit value; the cast gives both sides the same type and
  // avoids a comparison of signed with unsigned.
  EXPECT_EQ(h->ErrorCode, static_cast<int64_t>(ERROR_FILE_NOT_FOUND));
}

// ---------------------------------------------------------------------------
// Binary and text forms

TEST_F(FileSecurity, BinaryAndTextFormsRoundTrip) {
  const std::string daemonU = std::to_string(UidOf("daemon", 1));
  const std::string daemonG = std::to_string(GidOf("daemon", 1));
  std::string src = MakeDir("src", 02775);
  ASSERT_TRUE(SetAcl(src, ACL_TYPE_ACCESS,
                     "u::rwx,u:" + daemonU + ":r-x,g::r-x,g:" + daemonG + ":rwx,m::rwx,o::r-x"));
  ASSERT_TRUE(SetAcl(src, ACL_TYPE_DEFAULT, "u::rwx,g::r-x,g:" + daemonG + ":r-x,m::r-x,o::---"));
  QVFileSecurityObject a;
  ASSERT_TRUE(a.LoadFromPath(W(src)));

  TTransportableSecurityRecWithData rec;
  ASSERT_TRUE(MakeSecurityRecTransportable(a, rec.Meta, rec.Data));
  // Fields of the packed record are copied out: EXPECT_EQ binds references,
  // and a packed field may sit at a misaligned address.
  EXPECT_EQ(uint32_t{rec.Meta.DataSize}, rec.Data.size());
  // Offsets count from the start of the data. The payload header takes 8 bytes and begins with the
  // magic QVL1, so the owner follows at 8. An offset of -1 marks a part that is absent, here the
  // SACL.
  EXPECT_EQ(int32_t{rec.Meta.ofs_sidOwner}, 8);
  EXPECT_EQ(int32_t{rec.Meta.ofs_Sacl}, -1);
  EXPECT_EQ(memcmp(rec.Data.data(), "QVL1", 4), 0);
  QVFileSecurityObject b;
  // The last argument serves as a label for messages, as the test of corrupted records shows; it
  // does not become the computer name of the loaded object.
  ASSERT_TRUE(LoadSecurityFromTransportable(b, rec, u"remote"));
  EXPECT_EQ(b.partsRead, 7u);
  EXPECT_TRUE(b.computer.empty());
  EXPECT_EQ(UTF8Encode(SecurityToText(b)), UTF8Encode(SecurityToText(a)));
  EXPECT_TRUE(a.CompareOwner(b, true));
  EXPECT_TRUE(a.CompareGroup(b, true));
  EXPECT_TRUE(a.CompareDACL(b, true, true, false, false, false, false, false));
  TTransportableSecurityRecWithData again;
  ASSERT_TRUE(MakeSecurityRecTransportable(b, again.Meta, again.Data));
  // Packing the loaded object again must give the same bytes, which catches a field that is lost
  // or reordered even where the comparisons above would overlook it.
  EXPECT_EQ(again.Data, rec.Data);

  // Text form.
  const UnicodeString text = SecurityToText(a);
  // The mode is printed in octal with the file type included: 0040000 for a folder, 02000 for
  // set-group-id and 0775 for the permissions add up to 0042775.
  EXPECT_NE(UTF8Encode(text).find("# mode: 0042775\n"), std::string::npos) << UTF8Encode(text);
  EXPECT_NE(UTF8Encode(text).find("default:group:"), std::string::npos);
  QVFileSecurityObject c;
  ASSERT_TRUE(SecurityFromText(c, text, u"t"));
  EXPECT_EQ(UTF8Encode(SecurityToText(c)), UTF8Encode(text));
  EXPECT_TRUE(a.CompareDACL(c, true, true, true, false, false, false, false));

  // The loaded form writes like the read one.
  std::string dst = MakeDir("dst");
  ASSERT_TRUE(b.WriteToPath(W(dst), 7, false, false)) << LogText();
  EXPECT_EQ(AclText(dst, ACL_TYPE_ACCESS), AclText(src, ACL_TYPE_ACCESS));
  EXPECT_EQ(AclText(dst, ACL_TYPE_DEFAULT), AclText(src, ACL_TYPE_DEFAULT));
  struct stat st {};
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02775u);
}

TEST_F(FileSecurity, TextFormKeepsOddNamesFlagsAndPartialObjects) {
  QVFileSecurityObject o;
  o.descriptor = true;
  // 5 is owner 1 plus DACL 4, so the group is missing on purpose. The text must then have no group
  // line, and reading it back must leave group unset instead of filling in id 0.
  o.partsRead = 5;
  // The name contains the characters the text form uses as separators and its escape character.
  // They are written as a percent sign and two hex digits: the colon becomes %3A, the equals sign
  // %3D and the percent sign %25.
  o.owner = TAccountSID{false, 4242, u"we:ird=na%me"};
  o.mode = 0100600;
  o.control = SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_DACL_PROTECTED;
  o.dacl.emplace();
  TQVAce e;
  e.Tag = ACE_TAG_USER_OBJ;
  e.Mask = 6;
  o.dacl->Entries.push_back(e);
  e.Tag = ACE_TAG_USER;
  // An account without a name keeps its id, so the line reads user:=7: with nothing before the
  // equals sign. The F10 at its end is INHERITED_ACE; the owner entry was pushed before the flag
  // was set and has none.
  e.Sid = TAccountSID{false, 7, u""};
  e.AceFlags = INHERITED_ACE;
  e.Mask = 4;
  o.dacl->Entries.push_back(e);
  const UnicodeString text = SecurityToText(o);
  EXPECT_NE(UTF8Encode(text).find("# owner: we%3Aird%3Dna%25me=4242\n"), std::string::npos)
      << UTF8Encode(text);
  EXPECT_NE(UTF8Encode(text).find("user:=7:r--:F10\n"), std::string::npos) << UTF8Encode(text);
  EXPECT_EQ(UTF8Encode(text).find("# group"), std::string::npos);
  QVFileSecurityObject back;
  ASSERT_TRUE(SecurityFromText(back, text, u"x"));
  EXPECT_EQ(back.owner->Name, o.owner->Name);
  EXPECT_FALSE(back.group.has_value());
  EXPECT_EQ(back.control, o.control);
  EXPECT_EQ(UTF8Encode(SecurityToText(back)), UTF8Encode(text));

  // Among the faults are parts announced but not present, an owner without an id, the unknown
  // permission letter z, an account on the mask entry, an entry with no dacl line before it, an
  // unknown header and a broken escape. A refused text must leave the object without a descriptor.
  for (const char* bad : {"", "# parts: 7\n", "# parts: 1\n# owner: x\n",
                          "# parts: 4\n# dacl\nuser::rwz\n", "# parts: 4\n# dacl\nmask:x=1:rwx\n",
                          "# parts: 4\n# dacl\nuser::rw-:F1\n", "# parts: 4\nuser::rw-\n",
                          "# parts: 0\n# what: 1\n", "# parts: 4\n# dacl\nuser:%4=1:rwx\n"}) {
    QVFileSecurityObject x;
    EXPECT_FALSE(SecurityFromText(x, UTF8Decode(bad), u"x")) << bad;
    EXPECT_EQ(x.lastError, ERROR_INVALID_SECURITY_DESCR);
    EXPECT_FALSE(x.descriptor);
  }
}

// Every corruption of a stored or received record is rejected without a
// read outside its data.
TEST_F(FileSecurity, CorruptedTransportableRecordsAreRejected) {
  QVFileSecurityObject a;
  std::string src = MakeFile("src");
  ASSERT_TRUE(
      SetAcl(src, ACL_TYPE_ACCESS,
             "u::rw-,u:" + std::to_string(UidOf("daemon", 1)) + ":r--,g::r--,m::r--,o::---"));
  ASSERT_TRUE(a.LoadFromPath(W(src)));
  TTransportableSecurityRec good{};
  TBytes data;
  ASSERT_TRUE(MakeSecurityRecTransportable(a, good, data));
  const int32_t dacl = good.ofs_Dacl, owner = good.ofs_sidOwner;
  // Entry 2 (the named user) starts after the ACL header and entry 1.
  const size_t entry1 = static_cast<size_t>(dacl) + 8;
  // Sizes are stored low byte first. The second entry is found through the size field of the
  // first, at offset 2 of the entry, and not through a fixed length, since entries carry names of
  // varying length.
  const size_t entry2 = entry1 + (data[entry1 + 2] | (data[entry1 + 3] << 8));

  // Spoil gets the record, the bytes and the available length separately, so a case can damage one
  // of them and leave the others consistent.
  struct TCase {
    const char* Name;
    std::function<void(TTransportableSecurityRec&, TBytes&, size_t&)> Spoil;
  };
  // Writes a 16-bit value low byte first, as the record stores it: 60000, or 0xEA60, becomes 0x60
  // and then 0xEA. Cases that add or subtract 1 read the low byte alone, which is enough for small
  // values such as the entry count of 5.
  auto put16 = [](TBytes& D, size_t At, uint16_t V) {
    D[At] = static_cast<uint8_t>(V);
    D[At + 1] = static_cast<uint8_t>(V >> 8);
  };
  const TCase cases[] = {
      {"data shorter than DataSize", [](auto&, auto& D, size_t& Av) { Av = D.size() - 1; }},
      {"DataSize beyond the data", [](auto& R, auto&, size_t&) { R.DataSize += 100; }},
      {"DataSize below the payload header", [](auto& R, auto&, size_t&) { R.DataSize = 7; }},
      {"DataSize 0", [](auto& R, auto&, size_t&) { R.DataSize = 0; }},
      {"bad magic", [](auto&, auto& D, size_t&) { D[0] = 'X'; }},
      {"owner offset beyond the data", [](auto& R, auto&, size_t&) { R.ofs_sidOwner = 100000; }},
      {"owner offset negative", [](auto& R, auto&, size_t&) { R.ofs_sidOwner = -2; }},
      {"owner offset in the payload header", [](auto& R, auto&, size_t&) { R.ofs_sidOwner = 2; }},
      {"owner offset at the last bytes", [](auto& R, auto& D, size_t&) { R.ofs_sidOwner = static_cast<int32_t>(D.size() - 3); }},
      {"group offset huge", [](auto& R, auto&, size_t&) { R.ofs_sidGroup = INT32_MAX; }},
      {"DACL offset beyond the data", [](auto& R, auto& D, size_t&) { R.ofs_Dacl = static_cast<int32_t>(D.size()); }},
      {"SACL offset given", [](auto& R, auto&, size_t&) { R.ofs_Sacl = 8; }},
      {"owner is a group", [owner](auto&, auto& D, size_t&) { D[owner] = 2; }},
      {"group is a user", [](auto& R, auto& D, size_t&) { D[R.ofs_sidGroup] = 1; }},
      {"unknown SID kind", [owner](auto&, auto& D, size_t&) { D[owner] = 7; }},
      {"name length beyond the data", [owner, put16](auto&, auto& D, size_t&) { put16(D, owner + 2, 1000); }},
      {"name length too long", [owner, put16](auto&, auto& D, size_t&) { put16(D, owner + 2, 60000); }},
      {"ACL revision", [dacl](auto&, auto& D, size_t&) { D[dacl] = 2; }},
      {"ACL size beyond the data", [dacl, put16](auto&, auto& D, size_t&) { put16(D, dacl + 2, 0xFFFF); }},
      {"ACL size below its header", [dacl, put16](auto&, auto& D, size_t&) { put16(D, dacl + 2, 4); }},
      {"entry count too large", [dacl, put16](auto&, auto& D, size_t&) { put16(D, dacl + 4, 60000); }},
      {"entry count above the entries", [dacl, put16](auto&, auto& D, size_t&) { put16(D, dacl + 4, D[dacl + 4] + 1); }},
      {"entry count below the entries", [dacl, put16](auto&, auto& D, size_t&) { put16(D, dacl + 4, D[dacl + 4] - 1); }},
      {"entry size too small", [entry1, put16](auto&, auto& D, size_t&) { put16(D, entry1 + 2, 3); }},
      {"entry size beyond the ACL", [entry1, put16](auto&, auto& D, size_t&) { put16(D, entry1 + 2, 0x7FFF); }},
      {"entry size one short", [entry2, put16](auto&, auto& D, size_t&) { put16(D, entry2 + 2, D[entry2 + 2] - 1); }},
      {"deny entry", [entry1](auto&, auto& D, size_t&) { D[entry1] = 1; }},
      {"unknown flags", [entry1](auto&, auto& D, size_t&) { D[entry1 + 1] = 0x40; }},
      {"unknown permission bits", [entry1](auto&, auto& D, size_t&) { D[entry1 + 4] = 8; }},
      {"unknown tag", [entry1](auto&, auto& D, size_t&) { D[entry1 + 8] = 3; }},
      {"named entry without its kind", [entry2](auto&, auto& D, size_t&) { D[entry2 + 12] = 0; }},
      {"owner entry with a SID", [entry1](auto&, auto& D, size_t&) { D[entry1 + 12] = 1; }},
      {"entry name length beyond the entry", [entry2, put16](auto&, auto& D, size_t&) { put16(D, entry2 + 14, D[entry2 + 14] + 1); }},
      {"name not UTF-8", [owner](auto&, auto& D, size_t&) {
         // 0xFF can never occur in UTF-8, so one such byte spoils the name that starts 8 bytes
         // into the owner. With an empty name there is no byte to spoil, and an unknown kind is
         // set instead so that the case still has to be refused.
         if (D[owner + 2] > 0) D[owner + 8] = 0xFF;
         else D[owner] = 9;
       }},
  };
  for (const TCase& c : cases) {
    // Fresh copies for each case keep the damage from adding up, so a refusal can be put down to
    // the one change that was made.
    TTransportableSecurityRec r = good;
    TBytes d = data;
    size_t available = d.size();
    c.Spoil(r, d, available);
    QVFileSecurityObject o;
    // A value the loader would not produce: finding 0 afterwards proves that a refusal clears the
    // object and does not merely leave it untouched.
    o.partsRead = 99;
    EXPECT_FALSE(LoadSecurityFromTransportable(o, r, d.data(), available, u"remote")) << c.Name;
    EXPECT_EQ(o.lastError, ERROR_INVALID_SECURITY_DESCR) << c.Name;
    EXPECT_EQ(o.partsRead, 0u) << c.Name;
    EXPECT_FALSE(o.descriptor) << c.Name;
    EXPECT_FALSE(o.dacl.has_value()) << c.Name;
  }
  EXPECT_NE(LogText().find("Invalid security data for remote: "), std::string::npos);

  // Every truncation: the data held in a buffer of exactly that size.
  for (size_t n = 0; n < data.size(); ++n) {
    TTransportableSecurityRec r = good;
    // DataSize shrinks together with the buffer, so the two agree and a plain length check cannot
    // refuse the record. The offsets still point to their old places, and the checks on the inner
    // structure have to catch that.
    r.DataSize = static_cast<uint32_t>(n);
    TBytes cut(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    QVFileSecurityObject o;
    EXPECT_FALSE(LoadSecurityFromTransportable(o, r, cut.data(), cut.size(), u"cut")) << n;
  }
  // Single-byte damage anywhere: accepted or rejected, never a crash, and a
  // rejection leaves an empty object.
  for (size_t i = 0; i < data.size(); ++i) {
    TBytes d = data;
    // XOR with 0xFF inverts all eight bits, so the byte is certain to change, for example from
    // 0x05 to 0xFA. Some results, such as a different account id, can still be well formed, which
    // is why acceptance is not counted as a failure.
    d[i] ^= 0xFF;
    QVFileSecurityObject o;
    if (!LoadSecurityFromTransportable(o, good, d.data(), d.size(), u"flip")) {
      EXPECT_EQ(o.partsRead, 0u);
      EXPECT_EQ(o.lastError, ERROR_INVALID_SECURITY_DESCR);
    }
  }
  // The good one still loads.
  QVFileSecurityObject ok;
  EXPECT_TRUE(LoadSecurityFromTransportable(ok, good, data.data(), data.size(), u"remote"));
  EXPECT_EQ(ok.dacl->Entries.size(), 5u);
}

// ---------------------------------------------------------------------------
// Lists

TEST_F(FileSecurity, InvalidAndDuplicateEntries) {
  TQVAcl acl;
  TQVAce e;
  e.Tag = ACE_TAG_USER_OBJ;
  e.Mask = 0; // no rights is a real POSIX entry and stays
  acl.Entries.push_back(e);
  e.Tag = ACE_TAG_USER;
  e.Sid = TAccountSID{false, 3999999901u, u""}; // no such account
  acl.Entries.push_back(e);
  e.Sid = TAccountSID{false, 0, u""};
  acl.Entries.push_back(e);
  // With the flag off, the entry of the unknown account stays and all three remain. The call with
  // the flag on removes that one alone, so the entry for id 0 moves up to index 1.
  RemoveInvalidACEs(&acl, u"", false);
  EXPECT_EQ(acl.Entries.size(), 3u);
  RemoveInvalidACEs(&acl, u"", true);
  ASSERT_EQ(acl.Entries.size(), 2u);
  EXPECT_EQ(acl.Entries[1].Sid.Id, 0u);
  EXPECT_NE(LogText().find("Number of invalid entries removed from ACL: 1"), std::string::npos);

  EXPECT_EQ(ACLEntryCount(nullptr), 0u);
  // The count of 0 for a null list looks like that of an empty one; only the last error tells them
  // apart. The successful call below must set it back to 0.
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ACLEntryCount(&acl), 2u);
  EXPECT_EQ(GetLastError(), 0u);

  TQVAcl target;
  TQVAce allow;
  allow.Tag = ACE_TAG_USER;
  allow.Sid = TAccountSID{false, 1, u""};
  allow.Mask = 5;
  for (int i = 0; i < 3; ++i) {
    allow.AceFlags = i == 1 ? INHERITED_ACE : 0;
    target.Entries.push_back(allow);
  }
  TQVAce def = allow;
  def.AceFlags = DEFAULT_ACL_ENTRY_FLAGS;
  target.Entries.push_back(def);
  TQVAcl reference;
  reference.Entries.push_back(allow);
  // The target holds the same entry three times, with flags 0, INHERITED_ACE and 0, plus a default
  // entry. Two are removed, so being inherited does not make an entry distinct, while the default
  // flags do.
  EXPECT_EQ(RemoveDuplicateACEs(&target, &reference), 2);
  ASSERT_EQ(target.Entries.size(), 2u);
  EXPECT_EQ(target.Entries[0].AceFlags, 0) << "the one nearest the end survives";
  EXPECT_TRUE(target.Entries[1].IsDefault())
      << "a default entry is no duplicate of an access entry";
  EXPECT_EQ(RemoveDuplicateACEs(&target, nullptr), 0);
}

TEST_F(FileSecurity, EntryTexts) {
  TQVAce e;
  e.Tag = ACE_TAG_OTHER;
  e.Mask = 5;
  // The inherited bit is 0x10 and the default flags are 0x0B, together 0x1B. The full text shows
  // 1B, but the key text leaves out the inherited bit and shows F0B, so inherited and explicit
  // entries get the same key.
  e.AceFlags = INHERITED_ACE | DEFAULT_ACL_ENTRY_FLAGS;
  EXPECT_EQ(UTF8Encode(ACEKeyText(e, u"", true)), "ALL:\\EVERYONE@,M00000005,F0B");
  EXPECT_EQ(UTF8Encode(ACEKeyText(e, u"", false)), "ALL:\\EVERYONE@,M00000005");
  EXPECT_EQ(UTF8Encode(ACEText(e, u"")),
            "INHERITED ALLOW \\EVERYONE@  (valid=1, length=8) Access Mask: 00000005 ACE Flags: 1B");
  e.AceType = ACCESS_DENIED_ACE_TYPE;
  e.AceFlags = 0;
  e.Tag = ACE_TAG_USER;
  e.Sid = TAccountSID{false, 0, u""};
  EXPECT_EQ(UTF8Encode(ACEKeyText(e, u"", false)), "DEN:\\root,M00000005");
  EXPECT_EQ(UTF8Encode(ACEText(e, u"")),
            "          DENY \\root  (valid=1, length=8) Access Mask: 00000005 ACE Flags: 00");
  e.AceType = 7;
  // The mask is still 5 from above, yet the text shows zeros: for a type it does not know, the key
  // gives the type number and no mask or flags of the entry.
  EXPECT_EQ(UTF8Encode(ACEKeyText(e, u"", true)), "UNKNOWN ACE TYPE 7,M00000000,F00");
  EXPECT_EQ(UTF8Encode(SIDText(nullptr, u"", false)), "\\(nil)");
  EXPECT_EQ(UTF8Encode(SIDText(nullptr, u"", true)), "\\(nil) (nil)");
  TAccountSID unknown{false, 3999999901u, u""};
  EXPECT_EQ(UTF8Encode(SIDText(&unknown, u"", false)), "\\");
  // The id is unknown here, so the name carried in the SID is shown. The length counts 8 bytes
  // plus that name, which makes 13 for the five letters of staff, against 8 for the SIDs above
  // that carry no name.
  TAccountSID carried{true, 3999999901u, u"staff"};
  EXPECT_EQ(UTF8Encode(SIDText(&carried, u"otherpc", true)), "\\staff  (valid=1, length=13)");
}

TEST_F(FileSecurity, DetailedAclListing) {
  LogSecurity = true;
  std::string f = MakeFile("f", 0640);
  LogSecurityOfPath(W(f), u"Listing");
  LogACL(nullptr, u"pc", u"Nothing");
  const std::string log = LogText();
  EXPECT_NE(log.find(std::string(65, '-') + "\nACL Listing: Listing computer name: "),
            std::string::npos)
      << log;
  EXPECT_NE(
      log.find(
          "0:           ALLOW \\OWNER@  (valid=1, length=8) Access Mask: 00000006 ACE Flags: 00"),
      std::string::npos)
      << log;
  // This listing numbers entries from 0, unlike the comparison log, which starts at 1. Mode 0640
  // gives three entries, so the one for others has index 2.
  EXPECT_NE(log.find("2:           ALLOW \\EVERYONE@"), std::string::npos) << log;
  EXPECT_NE(
      log.find("ACL Listing: Nothing computer name: pc\nACL is nil.\n" + std::string(65, '-')),
      std::string::npos);
}

TEST_F(FileSecurity, TakeOwnershipAndWriteableFolders) {
  // Roots and remote addresses are refused whatever the rights of the process, and so is a path
  // found in the skip list below.
  EXPECT_FALSE(TakeOwnershipTemporarily(u"/", nullptr, nullptr));
  EXPECT_FALSE(TakeOwnershipTemporarily(u"C:\\", nullptr, nullptr));
  EXPECT_FALSE(TakeOwnershipTemporarily(u"ftp://host/x", nullptr, nullptr));
  std::string f = MakeFile("f", 0600);
  TStringList skip;
  skip.Add(W(f));
  EXPECT_FALSE(TakeOwnershipTemporarily(W(f), &skip, nullptr));

  TThreadsafeStringList* failed = nullptr;
  TStringList changed(true);
  const std::string fresh = Tmp.File("new");
  if (geteuid() == 0) {
    std::string d = MakeDir("d", 0700);
    QVFileSecurityObject base;
    ASSERT_TRUE(base.LoadFromPath(W(d)));
    // Passing the folder's existing DACL makes the new entry for group 0 join the old entries; the
    // owner's entry checked below shows that they were not replaced.
    ASSERT_TRUE(TakeOwnershipTemporarily(W(d), nullptr, base.Dacl()));
    const std::string t = AclText(d, ACL_TYPE_ACCESS);
    EXPECT_NE(t.find("group:0:rwx"), std::string::npos) << t;
    EXPECT_NE(t.find("user::rwx"), std::string::npos) << "the old entries stay: " << t;
    EXPECT_NE(LogText().find("Successfully took ownership of " + d), std::string::npos);

    EXPECT_TRUE(MakeFolderPermissionsWriteable(W(d), &changed, failed, true));
    ASSERT_EQ(changed.Count(), 1);
    // The changed folder is listed along with a holder object that carries its security settings.
    // The value 7 checks that owner, group and DACL are all in it.
    auto* saved = dynamic_cast<TQVFileSecurityHolder*>(changed.Objects(0));
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->Security.partsRead, 7u);
    EXPECT_NE(LogText().find("Successfully MadeFolderPermissionsWriteable of " + d),
              std::string::npos);
  }
  // The call stands first in the condition so that it runs for any user; its result counts only
  // for root. The path was never created by this test, so it also covers a folder that does not
  // exist.
  EXPECT_TRUE(MakeFolderPermissionsWriteable(W(fresh), &changed, failed, true) || geteuid() != 0);
  EXPECT_FALSE(MakeFolderPermissionsWriteable(u"/", &changed, failed, true));
  delete failed;
}

} // namespace

// When invalid SIDs are to be removed, an entry whose account is unknown
// here is dropped, never written by the id it had elsewhere; a known name
// stands for the id it has here.
TEST_F(FileSecurity, UnknownAccountsAreDroppedNotWrittenByRawId) {
  const std::string p = MakeFile("acl.txt", 0640);
  QVFileSecurityObject o;
  ASSERT_TRUE(o.LoadFromPath(UTF8Decode(p)));
  ASSERT_TRUE(o.dacl.has_value());
  // Appends to the loaded list without sorting, so the named entries end up behind the basic ones
  // and the write has to cope with that order.
  auto add = [&](uint16_t Tag, TAccountSID Sid, uint32_t Mask) {
    TQVAce e;
    e.Tag = Tag;
    e.Sid = std::move(Sid);
    e.Mask = Mask;
    o.dacl->Entries.push_back(e);
  };
  add(ACE_TAG_USER, TAccountSID{false, 3999999902u, u"qv-made-up-account"}, 6);
  add(ACE_TAG_USER, TAccountSID{false, 0, u"qv-made-up-account-2"}, 6); // id known, name not
  add(ACE_TAG_GROUP, TAccountSID{true, 3999999903u, u"qv-made-up-group"}, 4);
  add(ACE_TAG_USER, TAccountSID{false, 3999999904u, u"root"}, 4); // known by name
  // POSIX requires a mask entry as soon as an ACL names a user or group. Its value 6 covers the
  // rights of the entries above, so the mask takes nothing away from them.
  add(ACE_TAG_MASK, TAccountSID{}, 6);
  // The test is skipped only if the write failed and no ACL can be read either, which points to a
  // file system without ACLs. A failed write where an ACL is readable goes on to the checks below.
  if (!o.WriteToPath(UTF8Decode(p), DACL_SECURITY_INFORMATION, true, false) &&
      AclText(p, ACL_TYPE_ACCESS).empty())
    GTEST_SKIP() << "no POSIX ACLs in " << Tmp.path();
  const std::string t = AclText(p, ACL_TYPE_ACCESS);
  EXPECT_EQ(t.find("3999999"), std::string::npos) << t;
  // Two entries could end up as user 0, and their masks tell them apart: rw- would be the one
  // whose name is unknown, r-- is the one that carried a foreign id but the known name root. Only
  // the second may be there.
  EXPECT_EQ(t.find("user:0:rw"), std::string::npos) << t;
  EXPECT_NE(t.find("user:0:r--"), std::string::npos) << t;
  EXPECT_NE(LogText().find("Number of invalid entries removed from ACL: 3"), std::string::npos)
      << LogText();
  // Here the account database names an id first; the SID's own name is the
  // fallback for ids it does not know.
  UnicodeString domain;
  const TAccountSID renamed{false, 0, u"qv-old-name"}, gone{false, 3999999905u, u"qv-gone"};
  EXPECT_EQ(U8(AccountNameOfSID(&renamed, u"", domain)), "root");
  EXPECT_EQ(U8(AccountNameOfSID(&gone, u"", domain)), "qv-gone");
}

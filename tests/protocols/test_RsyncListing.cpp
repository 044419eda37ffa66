// rsync's listing lines read back into entries: names with rsync's escapes
// become their bytes again, the fields are taken from the left so a name
// may look like anything, and what is no entry is never one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "DozeRAR_RSync.h"
#include "TestSupport.h"
#include "TestLabels.h"

namespace {

// The listing's times are this machine's local time: read here in UTC.
class UtcZone {
public:
  UtcZone() {
    const char* Old = getenv("TZ");
    Had = Old != nullptr;
    if (Had) Saved = Old;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~UtcZone() {
    if (Had)
      setenv("TZ", Saved.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

private:
  bool Had = false;
  std::string Saved;
};

QV_DATE_SUITE(RsyncListing);

TEST(RsyncListing, LinesBecomeEntriesWithTheirBytes) {
  const UtcZone Utc;
  struct {
    const char* Line;
    bool Folder;
    int64_t Size;
    int64_t Epoch;
    const char* Path;
  } Cases[] = {
      {"-rw-r--r--              1 2026/12/30 00:37:20 a b", false, 1, 1798591040, "a b"},
      {"drwxr-xr-x          4,096 2020/02/29 23:59:59 sub", true, 4096, 1583020799, "sub"},
      {"-rw-r--r--  12345678901 2026/12/30 00:37:20   lead", false, 12345678901, 1798591040,
       "  lead"},
      // Escaped bytes: a control byte, high bytes, a backslash rsync
      // escaped before "#".
      {"-rw-r--r--  1 2026/12/30 00:37:20 n\\#012l", false, 1, 1798591040, "n\nl"},
      {"-rw-r--r--  1 2026/12/30 00:37:20 bad\\#377\\#303", false, 1, 1798591040, "bad\xff\xc3"},
      {"-rw-r--r--  1 2026/12/30 00:37:20 \\#134#101", false, 1, 1798591040, "\\#101"},
      // No escape: the digits 000, too few digits, a non-octal digit.
      {"-rw-r--r--  1 2026/12/30 00:37:20 z\\#000", false, 1, 1798591040, "z\\#000"},
      {"-rw-r--r--  1 2026/12/30 00:37:20 end\\#30", false, 1, 1798591040, "end\\#30"},
      {"-rw-r--r--  1 2026/12/30 00:37:20 x\\#128", false, 1, 1798591040, "x\\#128"},
      // A name that is itself a listing line.
      {"-rw-r--r--  9 2026/12/30 00:37:20 -rw-r--r--  1 2020/01/01 00:00:00 f", false, 9,
       1798591040, "-rw-r--r--  1 2020/01/01 00:00:00 f"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Line);
    TRsyncListEntry E;
    ASSERT_TRUE(ParseRsyncListLine(C.Line, E));
    EXPECT_EQ(E.Folder, C.Folder);
    EXPECT_EQ(E.Size, C.Size);
    EXPECT_EQ(int64_t((E.Time - 25569.0) * 86400.0 + 0.5), C.Epoch);
    EXPECT_EQ(E.Path, C.Path);
  }
  for (const char* Line :
       {"", "receiving file list ... 2 files to consider", "Number of files: 2 (dir: 2)",
        "rsync: [sender] change_dir \"x\" (in mod) failed: No such file or directory (2)",
        "-rw-r--r--  1 2026/12/30 00:37:20 ", "-rw-r--r--  1 2026-12-30 00:37:20 x",
        "-rw-r--r--1 2026/12/30 00:37:20 x", "total size is 0  speedup is 0.00",
        "  arena:         458752   (bytes from sbrk)"}) {
    TRsyncListEntry E;
    EXPECT_FALSE(ParseRsyncListLine(Line, E)) << Line;
  }
}

TEST(RsyncListing, PathsBelowTheCurrentFolder) {
  TdmDozeRAR_RSync A(false);
  EXPECT_EQ(A.MakeFullPath(""), "/");
  EXPECT_EQ(A.MakeFullPath("mod"), "/mod");
  A.FTPChangeDir("/mod/data");
  EXPECT_EQ(A.FTPRetrieveCurrentDir(), "/mod/data");
  EXPECT_EQ(A.MakeFullPath("sub//x"), "/mod/data/sub/x");
  EXPECT_EQ(A.MakeFullPath("/other"), "/other");
  A.FTPChangeDir("sub");
  EXPECT_EQ(A.FTPRetrieveCurrentDir(), "/mod/data/sub");
  // Nothing but listing: every other operation is refused by name.
  for (auto Op : {+[](TdmDozeRAR_RSync& R) { R.FTPDelete("f"); },
                  +[](TdmDozeRAR_RSync& R) { R.FTPMakeDir("f"); },
                  +[](TdmDozeRAR_RSync& R) { R.FTPRemoveDir("f"); },
                  +[](TdmDozeRAR_RSync& R) { R.FTPRename("f", "g", nullptr, nullptr); }})
    EXPECT_THROW(Op(A), EQVFTPError);
}

} // namespace

namespace {

// Connecting starts nothing on the network, but refuses what could not
// work: no rsync, SSH without a key of the side's certificate, a key file
// that is not there.
TEST(RsyncListing, ConnectRefusesWhatCannotWork) {
  TempDir T("qvrsyncconnect");
  WriteFileText(T.File("key"), "a key");
  struct {
    const char* What;
    bool Ssh;
    const char* Rsync;
    const char* Cert;
    std::string Key;
    const char* Message;
  } Cases[] = {
      {"no rsync", false, "/nonexistent/rsync", "", "", "rsync.exe not found (/nonexistent/rsync)"},
      {"ssh, no certificate", true, "/usr/bin/rsync", "", "",
       "A private key is needed to connect with rsync over SSH."},
      {"ssh, unknown certificate", true, "/usr/bin/rsync", "other", "",
       "A private key is needed to connect with rsync over SSH."},
      {"key file gone", true, "/usr/bin/rsync", "mine", T.File("gone"),
       "The private key file does not exist: "},
      {"ssh with its key", true, "/usr/bin/rsync", "mine", T.File("key"), ""},
      {"daemon without a key", false, "/usr/bin/rsync", "", "", ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    TRsyncHooks H;
    H.RsyncPath = [&C] { return UTF8Decode(C.Rsync); };
    H.KeyFor = [&C](const UnicodeString& Name) {
      return Name == u"mine" ? UTF8Decode(C.Key) : UnicodeString();
    };
    H.List = [](const TRsyncListRequest&) { return TRsyncListReply(); };
    UseRsyncHooks(H);
    TdmDozeRAR_RSync A(C.Ssh);
    A.FTPSettings.sCertificateName = C.Cert;
    try {
      A.FTPConnect(0, true, true);
      EXPECT_STREQ(C.Message, "");
      EXPECT_EQ(UTF8Encode(A.PrivateKeyFile), C.Key);
    } catch (const EQVFTPError& E) {
      EXPECT_EQ(UTF8Encode(E.Message()).find(C.Message), 0u) << UTF8Encode(E.Message());
      EXPECT_STRNE(C.Message, "");
    }
  }
  UseRsyncHooks(TRsyncHooks());
}

} // namespace

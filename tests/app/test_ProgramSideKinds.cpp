// Every protocol number the stored settings can hold, as the program's
// registry answers it once all sides are registered: the kind, and what a
// side of it can do before it is connected. The rows were taken from the
// program before these answers moved into the protocols' registrations.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>

#include "DozeRARTraverser.h"
#include "ProgramSides.h"
#include "SideErrors.h"
#include "SideRegistry.h"

namespace {

TEST(ProgramSideKinds, EachProtocolNumberKeepsItsKindAndWhatItCanDo) {
  RegisterProgramSides();
  const struct {
    int32_t Method;
    const char* Kind;
    bool ServiceListing; // the program's remote service can list it
    bool CopierSharesConnection;
    // The remote traverser of the number, as made before it connects.
    bool ParallelListing;
    bool ChecksSingleEntries; // asks for entries its listing may leave out
  } Rows[] = {
      {0, "FTP", true, true, true, false},
      {1, "FTP", true, true, true, false},
      {2, "FTP", true, true, true, false},
      {3, "SFTP", true, true, true, false},
      {4, "WebDAV", true, false, true, false},
      {5, "WebDAV", true, false, true, false},
      {6, "S3", false, false, true, false},
      {7, "HTTP", false, false, false, true},
      {8, "Google Docs", false, false, true, false},
      {9, "Azure", false, false, true, false},
      {10, "WebDAV", true, false, true, false},
      {11, "SCP", true, true, true, false},
      {12, "SSH", true, true, true, false},
      {13, "rsync", true, false, false, false},
      {14, "rsync", true, false, false, false},
      {15, "Glacier", false, false, false, false},
      {16, "external protocol", false, false, true, false},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Method);
    TFTPSettings S;
    S.FTPMethod = R.Method;
    const UnicodeString Path = u"ftp://host/folder/";
    EXPECT_EQ(UTF8Encode(SideKindName(SideKindOf(Path, S))), R.Kind);
    const TSideCapabilities C = CapabilitiesOfSide(Path, S);
    EXPECT_FALSE(C.Local);
    EXPECT_EQ(C.ServiceListing, R.ServiceListing);
    EXPECT_EQ(C.CopierSharesConnection, R.CopierSharesConnection);
    // Numbers without an adapter in this program (8, 13, 14 and 16) list
    // nothing at all.
    if (R.Method == 8 || R.Method == 13 || R.Method == 14 || R.Method == 16) continue;
    tQVFTPFolderTraverse T(S, TRemoteRunHooks{}, false);
    EXPECT_EQ(T.CanDoMultiThreadedFolderScanning(), R.ParallelListing);
    EXPECT_EQ(T.ShouldCheckEvenApparentlyAbsentFolders(), R.ChecksSingleEntries);
    // What the adapter answers for itself, as the numbers said before:
    // names always UTF-8 (6), no log-in asked for (7, 16), a server that
    // stores an upload slowly after its last byte (4, 5, 10).
    ASSERT_NE(T.dmDozeRAR, nullptr);
    const auto In = [&R](std::initializer_list<int32_t> Ms) {
      return std::find(Ms.begin(), Ms.end(), R.Method) != Ms.end();
    };
    EXPECT_EQ(T.dmDozeRAR->FTPNamesAlwaysUTF8(), In({6}));
    EXPECT_EQ(T.dmDozeRAR->FTPLoginOptional(), In({7, 16}));
    EXPECT_EQ(T.dmDozeRAR->FTPStoresUploadsSlowly(), In({4, 5, 10}));
    // What connecting asks of the protocol, as the numbers said before: the
    // adapter a replacement server of a protocol gets (-1: the one in use),
    // a replacement server's folder looked for (4), the log-in hint at the
    // clock (4, 5, 6).
    EXPECT_EQ(T.ReplacementMethod(u"FTP"), In({0, 1, 2}) ? -1 : 0);
    EXPECT_EQ(T.ReplacementMethod(u"WEBDAV"), In({4}) ? -1 : 4);
    EXPECT_EQ(T.ReplacementMethod(u"SSH"), 3);
    EXPECT_EQ(T.ReplacementMethod(u"HTTP"), -1);
    EXPECT_EQ(T.ReplacementNeedsFolderCheck(), In({4}));
    EXPECT_EQ(T.RefusedLoginMayBeClock(), In({4, 5, 6}));
    // A missing path is worth another attempt on SFTP and the shell sides.
    EXPECT_EQ(T.ErrorClass.MayNotRetryError(
                  ESideError(TSideErrorKind::NotFound, u"No such file or directory", 2)),
              !In({3, 11, 12}));
  }
}

// The kinds' values as the program has always numbered them (a side's kind
// is a slot of the registry and a value tests and tools pass along), with
// the names messages give them; the paths that choose a kind whatever the
// number come last.
TEST(ProgramSideKinds, EachKindKeepsItsValueAndName) {
  RegisterProgramSides();
  const struct {
    const char16_t* Path;
    int32_t Method;
    int Value;
    const char* Name;
  } Rows[] = {
      {u"ftp://host/f/", 0, 1, "FTP"},
      {u"ftp://host/f/", 1, 1, "FTP"},
      {u"ftp://host/f/", 2, 1, "FTP"},
      {u"ftp://host/f/", 3, 2, "SFTP"},
      {u"ftp://host/f/", 4, 5, "WebDAV"},
      {u"ftp://host/f/", 5, 5, "WebDAV"},
      {u"ftp://host/f/", 6, 7, "S3"},
      {u"ftp://host/f/", 7, 6, "HTTP"},
      {u"ftp://host/f/", 8, 10, "Google Docs"},
      {u"ftp://host/f/", 9, 9, "Azure"},
      {u"ftp://host/f/", 10, 5, "WebDAV"},
      {u"ftp://host/f/", 11, 3, "SCP"},
      {u"ftp://host/f/", 12, 4, "SSH"},
      {u"ftp://host/f/", 13, 11, "rsync"},
      {u"ftp://host/f/", 14, 11, "rsync"},
      {u"ftp://host/f/", 15, 8, "Glacier"},
      {u"ftp://host/f/", 16, 13, "external protocol"},
      // A number no protocol gives is taken for FTP's.
      {u"ftp://host/f/", 99, 1, "FTP"},
      {u"smb://host/share/", 0, 12, "SMB"},
      {u"SMB://host/share/", 3, 12, "SMB"},
      {u"/home/user/f/", 3, 0, "local"},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Method);
    SCOPED_TRACE(UTF8Encode(R.Path));
    TFTPSettings S;
    S.FTPMethod = R.Method;
    const TSideKind K = SideKindOf(R.Path, S);
    EXPECT_EQ(int(K), R.Value);
    EXPECT_EQ(UTF8Encode(SideKindName(K)), R.Name);
  }
  // A value no kind has.
  EXPECT_EQ(UTF8Encode(SideKindName(TSideKind(200))), "unknown");
}

} // namespace

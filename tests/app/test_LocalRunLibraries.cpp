// A run between local folders maps the libraries such a run needs and no
// others: the database client, libcurl, libssh, the HTTP server's library,
// libsystemd and GPGME, with the two dozen libraries they pull in (TLS,
// Kerberos, LDAP, compression...), load when a feature of theirs is first
// used. Each cost a run its mapping and relocation at every start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "SyncProfileBaseClass.h"
#include "TestSupport.h"

namespace {

class LocalRunLibraries : public ProgramOnFoldersTest {};

TEST_F(LocalRunLibraries, AnExactMirrorLoadsNoLibraryOfOtherFeatures) {
  if (kSanitizerAllocator) GTEST_SKIP() << "the sanitizer builds link these libraries at the start";
  MakeSides();
  const std::string Job = Unique("Mirror");
  StoreProfile(Job, "left", "right", [](tSyncProfileBase& P) {
    P.Subfolders = P.ExactMirrorDeletes = true;
    P.RightToLeft = false;
  });
  TRunExtras Loader;
  Loader.Env = {"LD_DEBUG=files"};
  Loader.SeparateErrors = true;
  // The first copy, then a run with nothing to do.
  for (const char* Result : {"1 files copied", "0 files copied"}) {
    const TAppRun R = RunApp({"/INI=" + Ini, "/RUN=" + Job}, Home, Dir, "", 60, Loader);
    ASSERT_EQ(R.Exit, ecSuccess) << R.Output << R.Errors;
    EXPECT_NE(R.Output.find(Result), std::string::npos) << R.Output;
    ASSERT_NE(R.Errors.find("file=libc.so.6"), std::string::npos)
        << "no loader lines: " << R.Errors;
    for (const char* Library : {"libfbclient.", "libcurl.", "libmicrohttpd.", "libsystemd.",
                                "libgpgme.", "libgnutls.", "libldap", "libssh.", "libkrb5."})
      EXPECT_EQ(R.Errors.find(std::string("file=") + Library), std::string::npos) << Library;
  }
  EXPECT_EQ(ReadFileText(Dir + "/right/a.txt"), "alpha");
}

} // namespace

/*
 * Checks lookup of named values, command-line parameters and path cutting by comparing each result
 * with a fixed expected value. Most tests pass their own parameter list, so the outcome does not
 * depend on how the test program was started; calls that leave it out use the real command line.
 * Scope objects put the environment variables and the temporary folder in place for the tests that
 * need them.
 */
#include "QVAnsiStringUtils.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "UnitsTestSupport.h"

namespace {

TEST(ProgramTempFolder, SetAtStart) {
  // TEMP, else TMPDIR, else /tmp: never empty once the unit has started.
  EXPECT_FALSE(ProgramTempFolder.empty());
}

TEST(GetEnvVar, ProgramTempFolderTakesTempNames) {
  TempFolderScope temp(u"/work/tmpF");
  // The list holds a competing value, so a pass shows that the folder wins over the command line
  // for these four spellings.
  const TUnicodeStringArray params = {u"TEMP=/from/cmd"};
  EXPECT_EQ(GetEnvVar(u"TEMP", params), u"/work/tmpF");
  EXPECT_EQ(GetEnvVar(u"tmp", params), u"/work/tmpF");
  EXPECT_EQ(GetEnvVar(u"TMP", params), u"/work/tmpF");
  EXPECT_EQ(GetEnvVar(u"temp", params), u"/work/tmpF");
  // Any other spelling goes on to the command line (names in any case there).
  EXPECT_EQ(GetEnvVar(u"Temp", params), u"/from/cmd");
}

TEST(GetEnvVar, CommandLineOverridesEnvironment) {
  EnvVarScope v("QVTEST_VAR", "env");
  EXPECT_EQ(GetEnvVar(u"QVTEST_VAR", {}), u"env");
  EXPECT_EQ(GetEnvVar(u"QVTEST_VAR", {u"/X", u"qvtest_var=cmd"}), u"cmd");
  // The first matching parameter wins, and a later one does not replace it.
  EXPECT_EQ(GetEnvVar(u"QVTEST_VAR", {u"QVTEST_VAR=first", u"QVTEST_VAR=second"}), u"first");
  // A parameter counts only if the whole name is followed by "=". QVTEST_VARX is a longer name and
  // the bare QVTEST_VAR has no "=", so the environment answers.
  EXPECT_EQ(GetEnvVar(u"QVTEST_VAR", {u"QVTEST_VARX=no", u"QVTEST_VAR"}), u"env");
  EXPECT_EQ(GetEnvVar(u"QVTEST_VAR", {u"QVTEST_VAR="}), u""); // given empty on purpose
  EXPECT_EQ(GetEnvVar(u"QVTEST_VAR"), u"env");                // the real command line
}

TEST(GetEnvVar, CommandLineValueCutTo255) {
  // 300 characters go in and 255 come out, with no error to tell the caller about the cut.
  const UnicodeString value(300, u'v');
  EXPECT_EQ(GetEnvVar(u"QVTEST_LONG", {u"QVTEST_LONG=" + value}), UnicodeString(255, u'v'));
}

TEST(GetEnvVar, HomeLookupOrder) {
  EnvVarScope home("HOME", "/env/home");
  {
    // The inner block ends this scope before the same variable gets a real value below.
    EnvVarScope qh("QUORVANTA_HOME", nullptr);
    EXPECT_EQ(GetEnvVar(u"HOME", {}), u"/env/home");
  }
  EnvVarScope qh("QUORVANTA_HOME", "/env/qhome");
  EXPECT_EQ(GetEnvVar(u"HOME", {}), u"/env/qhome");
  EXPECT_EQ(GetEnvVar(u"HOME", {u"QUORVANTA_HOME=/cmd/qhome"}), u"/cmd/qhome");
  // Together these checks fix the order for HOME: HOME on the command line, QUORVANTA_HOME there,
  // QUORVANTA_HOME in the environment, then HOME in the environment.
  EXPECT_EQ(GetEnvVar(u"HOME", {u"QUORVANTA_HOME=/cmd/qhome", u"home=/cmd/home"}), u"/cmd/home");
}

TEST(GetEnvVar, MissingAndMalformedNames) {
  EnvVarScope v("QVTEST_A", "x=y");
  EXPECT_EQ(GetEnvVar(u"QVTEST_MISSING_123", {}), u"");
  EXPECT_EQ(GetEnvVar(u"", {}), u"");
  // A name with "=" must not read the tail of another variable's entry.
  EXPECT_EQ(GetEnvVar(u"QVTEST_A=x", {}), u"");
  // The length 9 keeps the zero character after the eight of QVTEST_A. A lookup that stopped at
  // the zero would wrongly find that variable.
  EXPECT_EQ(GetEnvVar(UnicodeString(u"QVTEST_A\0", 9), {}), u"");
}

TEST(GetEnvVarW, ProcessEnvironmentAndExpansion) {
  EnvVarScope a("QVTEST_REF", "%QVTEST_BASE%/x/%QVTEST_NOPE%");
  EnvVarScope b("QVTEST_BASE", "/base");
  EnvVarScope e("QVTEST_EMPTY", "");
  UnicodeString value;
  EXPECT_TRUE(GetEnvVarW(u"QVTEST_REF", value, false));
  EXPECT_EQ(value, u"%QVTEST_BASE%/x/%QVTEST_NOPE%");
  EXPECT_TRUE(GetEnvVarW(u"QVTEST_REF", value, true));
  // A known reference is replaced, while an unknown one stays as written, percent signs included.
  EXPECT_EQ(value, u"/base/x/%QVTEST_NOPE%");
  // A variable that is set but empty is reported like a missing one.
  EXPECT_FALSE(GetEnvVarW(u"QVTEST_EMPTY", value, false));
  EXPECT_FALSE(GetEnvVarW(u"QVTEST_MISSING_123", value, true));
  EXPECT_EQ(value, u"");
  // GetEnvVar never expands.
  EXPECT_EQ(GetEnvVar(u"QVTEST_REF", {}), u"%QVTEST_BASE%/x/%QVTEST_NOPE%");
}

TEST(CommandLine, ParamsAndText) {
  const TUnicodeStringArray params = {u"/stop", u"/LOG=a.txt", u"b c"};
  EXPECT_FALSE(HasCmdLineParam(u"/STOP", false, params)); // case-sensitive
  EXPECT_TRUE(HasCmdLineParam(u"/stop", false, params));
  // The second argument allows a prefix match: "/LOG=" finds "/LOG=a.txt" with true, but with
  // false the whole parameter must match.
  EXPECT_FALSE(HasCmdLineParam(u"/LOG=", false, params));
  EXPECT_TRUE(HasCmdLineParam(u"/LOG=", true, params));
  EXPECT_FALSE(HasCmdLineParam(u"/LOGX", true, params));
  EXPECT_EQ(CommandLineText(params), u"/stop /LOG=a.txt b c");
  EXPECT_EQ(CommandLineText(TUnicodeStringArray{}), u"");
  // The real command line: parameters 1.. without the program path.
  UnicodeString joined;
  for (int i = 1; i <= ParamCount(); ++i)
    joined += (i > 1 ? u" " : u"") + ParamStr(i);
  EXPECT_EQ(CommandLineText(), joined);
  EXPECT_FALSE(HasCmdLineParam(u"--not-given-anywhere", false));
}

TEST(CutLastPathLevel, Table) {
  struct Case {
    const char16_t* path;
    const char16_t* delim;
    const char16_t* after;
    bool result;
  } cases[] = {
      {u"C:\\a\\b", u"\\", u"C:\\a", true},
      {u"C:\\a", u"\\", u"C:", true},
      {u"C:", u"\\", u"", false},
      {u"C:\\a\\b\\", u"\\", u"C:\\a", true},
      {u"FTP://host/dir/sub", u"/", u"FTP://host/dir", true},
      {u"FTP://host/dir", u"/", u"FTP://host", true},
      {u"FTP://host", u"/", u"FTP://host", false},
      {u"\\\\server\\share\\dir", u"\\", u"\\\\server\\share", true},
      {u"\\\\server\\share", u"\\", u"\\\\server", true},
      {u"\\\\server", u"\\", u"\\\\server", false},
      {u"GDOCS://account", u"/", u"GDOCS://", true},
      {u"GDOCS://", u"/", u"GDOCS://", true},
      {u"gdocs://account", u"/", u"gdocs://account", false},
      {u"/home/user/docs", u"/", u"/home/user", true},
      {u"/home", u"/", u"", false},
      {u"", u"/", u"", false},
  };
  for (const auto& c : cases) {
    // The function edits its argument in place, so each case works on a copy.
    UnicodeString p = c.path;
    EXPECT_EQ(CutLastPathLevel(p, c.delim), c.result) << U8(c.path);
    EXPECT_EQ(p, c.after) << U8(c.path);
  }
}

// The extension starts at the last dot and keeps it, so "a.tar.gz" splits into "a.tar" and ".gz".
// The flag only decides whether the folder keeps its closing delimiter.
TEST(SplitPathAny, LocalPathsAndURLs) {
  struct Case {
    const char16_t* path;
    bool withDelim;
    const char16_t *folder, *name, *ext;
  } cases[] = {
      {u"C:\\dir\\file.txt", true, u"C:\\dir\\", u"file", u".txt"},
      {u"C:\\dir\\file.txt", false, u"C:\\dir", u"file", u".txt"},
      {u"/home/u/a.tar.gz", true, u"/home/u/", u"a.tar", u".gz"},
      {u"/home/u/README", false, u"/home/u", u"README", u""},
      {u"FTP://host/dir/f.txt", true, u"FTP://host/dir/", u"f", u".txt"},
  };
  for (const auto& c : cases) {
    UnicodeString folder, name, ext;
    SplitPathAny(c.path, folder, name, ext, c.withDelim);
    EXPECT_EQ(folder, c.folder) << U8(c.path);
    EXPECT_EQ(name, c.name) << U8(c.path);
    EXPECT_EQ(ext, c.ext) << U8(c.path);
  }
}

} // namespace

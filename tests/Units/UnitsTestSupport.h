// Scaffolding shared by the tests of Units/ that needs the units themselves.
#pragma once

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Basics.h"
#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVFileShares.h"
#include "QVGlobal.h"
#include "QVWideStrings.h"
#include "SysUtilsW.h"
#include "TestSupport.h"
#include "TextFiles.h"

// A path of the test's own (UTF-8) as the units take it. Names that are not
// UTF-8 go through FromNative instead.
inline UnicodeString W(const std::string& Path) {
  return UTF8Decode(Path);
}

// A test with a fresh temp folder: P(Rel) is a path inside it, W(Rel) the
// same path as the units take it.
class TempDirTest : public ::testing::Test {
protected:
  explicit TempDirTest(std::string_view Prefix = "qvtest") : Tmp(Prefix) {}
  std::string P(const std::string& Rel) const { return Tmp.File(Rel); }
  UnicodeString W(const std::string& Rel) const { return ::W(P(Rel)); }

  const TempDir Tmp;
  const std::string Root = Tmp.path();
};

// The modification time of Path (of a link itself when Follow is false) and
// its access time, as file times; -1 when there is no such file.
inline TFileTime MtimeOf(const std::string& Path, bool Follow = true) {
  struct stat st {};
  if ((Follow ? stat(Path.c_str(), &st) : lstat(Path.c_str(), &st)) != 0) return -1;
  return FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}
inline TFileTime AtimeOf(const std::string& Path) {
  struct stat st {};
  if (stat(Path.c_str(), &st) != 0) return -1;
  return FileTimeFromUnix(st.st_atim.tv_sec, st.st_atim.tv_nsec);
}

// The ACL of Path in libacl's short text form, with numeric ids or with user
// and group names ("" when it has none).
inline std::string AclText(const std::string& Path, acl_type_t Type = ACL_TYPE_ACCESS,
                           bool NumericIds = true) {
  acl_t A = acl_get_file(Path.c_str(), Type);
  if (!A) return "";
  char* T = acl_to_any_text(A, nullptr, ',', NumericIds ? TEXT_NUMERIC_IDS : 0);
  std::string R = T ? T : "";
  acl_free(T);
  acl_free(A);
  return R;
}

// Sets the ACL of Path from its text; false when the text does not parse or
// the file system takes no ACLs.
inline bool SetAcl(const std::string& Path, acl_type_t Type, const std::string& Text) {
  acl_t A = acl_from_text(Text.c_str());
  if (!A) return false;
  const bool Ok = acl_set_file(Path.c_str(), Type, A) == 0;
  acl_free(A);
  return Ok;
}

// The mount table the units read replaced by Text for one scope.
struct MountInfoScope {
  explicit MountInfoScope(const std::string& Text) { SetMountInfoTextForTests(Text); }
  ~MountInfoScope() { SetMountInfoTextForTests(AnsiString()); }
};

// Sends the console to a file for the life of the object: to console.txt in
// a fresh temp folder, or to the file named.
class ConsoleCapture {
public:
  ConsoleCapture() : FDir(std::in_place, "qvconsole") { Open(FDir->File("console.txt")); }
  explicit ConsoleCapture(const std::string& Path) { Open(Path); }
  ~ConsoleCapture() {
    SetConsoleOutputHandle(FOld);
    SetConsoleErrorHandle(FOldError);
    if (FFd >= 0) ::close(FFd);
  }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // -1 when the file could not be opened.
  int Fd() const { return FFd; }
  const std::string& Path() const { return FPath; }
  std::string Text() const { return ReadFileText(FPath); }
  // How often Needle stands in the text, overlapping ones counted.
  int Count(const std::string& Needle) const {
    const std::string T = Text();
    int N = 0;
    for (size_t P = T.find(Needle); P != std::string::npos; P = T.find(Needle, P + 1))
      ++N;
    return N;
  }

private:
  void Open(const std::string& Path) {
    FPath = Path;
    FFd = ::open(FPath.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    // Error lines as well: the console as a user sees it.
    FOld = SetConsoleOutputHandle(FFd);
    FOldError = SetConsoleErrorHandle(FFd);
  }

  std::optional<TempDir> FDir;
  std::string FPath;
  int FFd = -1, FOld = 1, FOldError = 2;
};

// The calling thread's run log, or its protocol log, written to Path for the
// life of the object.
class ThreadLogCapture {
public:
  enum TKind { RunLog, ProtocolLog };
  explicit ThreadLogCapture(const std::string& Path, TKind Kind = RunLog)
      : FPath(Path), FKind(Kind) {
    Log().AssignFile(UTF8Decode(Path));
    IsOpen() = Log().Rewrite();
    EXPECT_TRUE(IsOpen()) << "cannot write the log " << Path;
  }
  ~ThreadLogCapture() { Close(); }
  ThreadLogCapture(const ThreadLogCapture&) = delete;
  ThreadLogCapture& operator=(const ThreadLogCapture&) = delete;

  // All written so far; the log stays open.
  std::string Text() {
    Log().Flush();
    return ReadFileText(FPath);
  }
  void Close() {
    IsOpen() = false;
    Log().CloseFile();
  }

private:
  TTextFile& Log() const { return FKind == RunLog ? ThreadRunLog() : ThreadProtocolLog(); }
  bool& IsOpen() const { return FKind == RunLog ? ThreadRunLogOpen() : ThreadProtocolLogOpen(); }

  std::string FPath;
  TKind FKind;
};

// The calling thread's case mode for one scope.
struct CaseSensitiveScope {
  explicit CaseSensitiveScope(bool On) : Old(GetCaseSensitiveMode()) { SetCaseSensitiveMode(On); }
  ~CaseSensitiveScope() { SetCaseSensitiveMode(Old); }
  bool Old;
};

// The program-wide normalisation switch set for one scope.
struct NormalizationOff {
  bool saved = AvoidUnicodeNormalization.load();
  NormalizationOff() { AvoidUnicodeNormalization = true; }
  ~NormalizationOff() { AvoidUnicodeNormalization = saved; }
};

// Keeps the program's format settings around a test that changes them.
struct FormatSettingsScope {
  TFormatSettings saved = FormatSettings;
  ~FormatSettingsScope() { FormatSettings = saved; }
};

// ProgramTempFolder set for one scope.
struct TempFolderScope {
  UnicodeString saved = ProgramTempFolder;
  explicit TempFolderScope(const UnicodeString& F) { ProgramTempFolder = F; }
  ~TempFolderScope() { ProgramTempFolder = saved; }
};

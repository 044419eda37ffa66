#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "Classes.h"
#include "QVUtilsSystem.h"
#include "SysUtilsW.h"
#include "TestSupport.h"
#include "TnTClasses.h"

namespace {

size_t OpenFdCount() {
  size_t N = 0;
  for ([[maybe_unused]] const auto& E : std::filesystem::directory_iterator("/proc/self/fd"))
    ++N;
  return N;
}

// A check that Make raises one of ours.
template <class F> std::function<bool()> Raises(F Make) {
  return [Make] {
    try {
      Make();
    } catch (const Exception&) {
      return true;
    }
    return false;
  };
}

} // namespace

// Calls that open a descriptor and then fail leave none behind.
TEST(FdOwnership, FailingCallsCloseWhatTheyOpened) {
  const TempDir Dir("qvfd");
  const std::string Folder = Dir.File("folder");
  const std::string File = Dir.File("file.txt");
  const std::string Other = Dir.File("other.txt");
  const std::string Fifo = Dir.File("fifo");
  ASSERT_EQ(::mkdir(Folder.c_str(), 0700), 0);
  ASSERT_TRUE(WriteFileText(File, "data"));
  ASSERT_TRUE(WriteFileText(Other, "other"));
  ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
  const UnicodeString F = UTF8Decode(Folder), Src = UTF8Decode(File), Dst = UTF8Decode(Other);
  struct TCase {
    const char* Name;
    std::function<bool()> FailedAsExpected;
  } Cases[] = {
      {"stream on a folder", Raises([&] { TTnTFileStream S(F, fmOpenRead); })},
      {"stream creating a folder", Raises([&] { TTnTFileStream S(F, fmCreate); })},
      {"file stream on a folder", Raises([&] { TFileStream S(F, fmOpenRead); })},
      {"copy onto an existing file", [&] { return !CopyFileNoRedir(Src, Dst, true); }},
      {"copy of a FIFO", [&] { return !CopyFileNoRedir(UTF8Decode(Fifo), Dst, false); }},
      {"handle on a folder",
       [&] { return CreateFileNoRedir(F, GENERIC_READ, 0, OPEN_EXISTING, 0) < 0; }},
      {"whole-file read of a folder", [&] { return ReadFileToAnsiString(F).empty(); }},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    const size_t Before = OpenFdCount();
    EXPECT_TRUE(C.FailedAsExpected());
    EXPECT_EQ(OpenFdCount(), Before);
  }
  EXPECT_EQ(ReadFileText(Other), "other");
}

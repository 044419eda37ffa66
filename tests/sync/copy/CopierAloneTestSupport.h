// The copier on its own: a sink of the test's that records what the copier
// reports and answers its questions as told, and a fixture with a left and
// a right folder.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SyncFileCopy.h"
#include "sync/copy/CopierTestSink.h"
#include "SysUtilsW.h"
#include "TestSupport.h"
#include "../../Units/UnitsTestSupport.h"
#include "WinErrors.h"

// Opens for reading; every write fails as on a full disk.
class TFullDiskFile : public tWinFile64 {
public:
  int32_t Write(const void*, int32_t) override {
    ErrorCode = ERROR_DISK_FULL;
    SetLastError(ERROR_DISK_FULL);
    return -1;
  }
};

class CopierAlone : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(L.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(R.c_str(), 0755), 0);
    Settings.RunningUnattended = Settings.TotallySilent = true;
    Settings.LeftToRight = true;
  }

  // Copies Name from left to right, inline or in the copier's own thread
  // (then waits for the row, answering its questions here).
  int64_t Copy(TFileCopyClass& C, const std::string& Name, bool Inline = true) {
    const std::string S = L + "/" + Name, D = R + "/" + Name;
    const bool DestExists = SizeOf(D) >= 0;
    const int64_t Result = C.FileCopy(
        u"L->R", u"->", true, UTF8Decode(Name), u"", u"", FromNative(S), FromNative(D),
        FromNative(R), FromNative(L), FromNative(R), false, &Folders, &Renames, &Deletes, SizeOf(S),
        DestExists ? SizeOf(D) : -1, -1, MtimeOf(S), DestExists ? MtimeOf(D) : 0, 0, 0, false,
        nullptr, nullptr, nullptr, DestExists, false, false, cmLeftToRight, Inline);
    if (Inline) return Result;
    EXPECT_EQ(Result, ResultStillRunning);
    EXPECT_TRUE(C.WaitUntilRowDone(30000));
    const int64_t Done = C.ResultCode.load();
    EXPECT_TRUE(C.StopThread(30000));
    return Done;
  }

  const TempDir Tmp{"qvcopyalone"};
  const std::string L = Tmp.File("left"), R = Tmp.File("right");
  TCopySettings Settings;
  TRecordingSink Sink;
  int32_t Folders = 0, Renames = 0, Deletes = 0;
};

// The status display of a run's copiers: one copier as the status line and
// the file's progress, several as a grid of folder, name, state and
// percentage, and the bytes still in progress for the overall figure. The
// display reads only what each copier published of itself.
#include <algorithm>
#include <chrono>
#include <thread>

#include "CopierAloneTestSupport.h"
#include "SyncFileCopyStatus.h"

namespace {

class CopierStatus : public CopierAlone {
protected:
  // A copier at Stage of NumStages, Pos bytes into a file of Size bytes.
  void Place(TFileCopyClass& C, int32_t Stage, int32_t NumStages, int64_t Pos, int64_t Size,
             tCopyingActivities A = acCopying) {
    C.TheName = u"big.bin";
    C.LeftSubPath = u"\\sub\\";
    C.SrcSize = C.Total = C.TheOriginalCurrentFileSize = Size;
    C.PositionRelatesToTotal = 0;
    C.PositionBase = 0;
    C.Stage = Stage;
    C.NumStages = NumStages;
    C.CurrentActivity = A;
    C.FPosition = Pos;
    C.PublishStatus(true);
  }
  UnicodeString Cell(int32_t Row, int32_t Col) {
    auto It = Sink.Grid.find({Row, Col});
    return It == Sink.Grid.end() ? u"<none>" : It->second;
  }
};

TEST_F(CopierStatus, OneCopierShowsItsLineAndTheFileProgressAtItsLastStage) {
  constexpr int64_t MB = 1048576;
  struct Row {
    const char* Name;
    int32_t Stage, NumStages;
    int64_t Pos, Size;
    bool Verify, Limited;
    const char16_t* Line;
    bool FileProgress;
    int64_t InProgress;
  } Rows[] = {
      {"verified 5 MB at stage 2 of 3 is at its last stage", 2, 3, 5 * MB / 2, 5 * MB, true, false,
       u"Kopiere big.bin (50%)", true, 5 * MB / 2},
      {"the same unverified is not", 2, 3, 5 * MB / 2, 5 * MB, false, false,
       u"Kopiere big.bin (50%) [no file progress]", false, 0},
      {"a small file hides the file progress", 1, 1, 1000, 2000, false, false,
       u"Kopiere big.bin (50%) [no file progress]", false, 1000},
      {"under a speed limit 100 KB is large", 1, 1, 51200, 102400, false, true,
       u"Kopiere big.bin (50%)", true, 51200},
      {"before the first stage only the activity", 0, 1, 0, 5 * MB, false, false,
       u"Kopiere big.bin", false, 0},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    Settings.TxtCopying = u"Kopiere";
    TFileCopyClass C(Settings, &Sink);
    Place(C, R.Stage, R.NumStages, R.Pos, R.Size);
    Sink.Activities.clear();
    Sink.FileProgress.clear();
    TCopierStatusOptions O;
    O.SingleCopier = true;
    O.VerifyAfterCopy = R.Verify;
    O.SpeedLimitActive = R.Limited;
    const int64_t InProgress = ShowCopiersStatus({&C}, O, Sink);
    ASSERT_EQ(Sink.Activities.size(), 1u);
    EXPECT_EQ(UTF8Encode(Sink.Activities[0]), UTF8Encode(R.Line));
    EXPECT_EQ(!Sink.FileProgress.empty(), R.FileProgress);
    EXPECT_EQ(InProgress, R.InProgress);
    EXPECT_TRUE(Sink.Grid.empty());
  }
}

TEST_F(CopierStatus, SeveralCopiersFillTheGridByState) {
  TFileCopyClass Ready(Settings, &Sink), Busy(Settings, &Sink), Done(Settings, &Sink),
      Warning(Settings, &Sink), Early(Settings, &Sink);
  Ready.CopierState = csReady;
  Place(Busy, 1, 1, 256, 1024);
  Busy.CopierState = csBusy;
  Place(Done, 1, 1, 1024, 1024);
  Done.CopierState = csDone;
  Place(Warning, 1, 1, 16, 1024);
  Warning.CopierState = csWarning;
  Place(Early, 1, 1, 4, 1024);
  Early.CopierState = csBusy;
  TCopierStatusOptions O;
  const int64_t InProgress =
      ShowCopiersStatus({&Ready, nullptr, &Busy, &Done, &Warning, &Early}, O, Sink);
  EXPECT_EQ(InProgress, 256 + 1024 + 4);
  EXPECT_EQ(UTF8Encode(Cell(0, 2)), "Bereit");
  EXPECT_EQ(UTF8Encode(Cell(0, 3)), "");
  EXPECT_EQ(UTF8Encode(Cell(1, 2)), "<none>"); // an empty slot
  EXPECT_EQ(UTF8Encode(Cell(2, 0)), "\\sub\\");
  EXPECT_EQ(UTF8Encode(Cell(2, 1)), "big.bin");
  EXPECT_EQ(UTF8Encode(Cell(2, 2)), "Kopieren");
  EXPECT_EQ(UTF8Encode(Cell(2, 3)), "25%");
  EXPECT_EQ(UTF8Encode(Cell(3, 2)), "Fertig");
  EXPECT_EQ(UTF8Encode(Cell(3, 3)), "100%");
  EXPECT_EQ(UTF8Encode(Cell(4, 2)), "Warnung");
  EXPECT_EQ(UTF8Encode(Cell(4, 0)), "<none>");
  EXPECT_EQ(UTF8Encode(Cell(5, 3)), ""); // below one percent
  // An integrity test reads back what it copies.
  O.TestIntegrityMode = 1;
  (void)ShowCopiersStatus({&Busy}, O, Sink);
  EXPECT_EQ(UTF8Encode(Cell(0, 2)), "Teste");
}

// A copier in its own thread publishes as it copies: another thread reads
// names and positions while the copy runs, and at the end the whole file.
TEST_F(CopierStatus, AThreadReadsTheViewWhileTheCopierCopies) {
  const std::string Big(8 * 1048576, 'x');
  ASSERT_TRUE(WriteFileText(L + "/big.bin", Big));
  TFileCopyClass C(Settings, &Sink);
  C.RunSeparateThread = true;
  std::atomic<bool> Stop{false};
  std::atomic<int64_t> MaxSeen{0};
  // The copy is held at its blocks until the reader has seen it move, so a
  // busy machine cannot let the copy end before the reader ran at all. The
  // view is published at a block at most every 100 ms: each block waits a
  // little longer than that, so that the next one publishes a position.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  Sink.OnMeter = [&](int64_t) {
    const auto Until =
        std::min(Deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(150));
    while (MaxSeen.load() == 0 && std::chrono::steady_clock::now() < Until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::thread Reader([&] {
    while (!Stop) {
      const TCopierStatusView V = C.StatusView();
      if (V.Name == u"big.bin" && V.PositionForProgress > MaxSeen) MaxSeen = V.PositionForProgress;
      std::this_thread::yield();
    }
  });
  EXPECT_EQ(Copy(C, "big.bin", false), 0);
  Stop = true;
  Reader.join();
  EXPECT_EQ(ReadFileText(R + "/big.bin"), Big);
  const TCopierStatusView V = C.StatusView();
  EXPECT_EQ(V.Name, u"big.bin");
  EXPECT_EQ(V.TotalForProgress, int64_t(Big.size()));
  EXPECT_GT(MaxSeen.load(), 0);
}

} // namespace

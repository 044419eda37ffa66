// The in-memory collector of a text file and the interruptible sort.
#include <gtest/gtest.h>

#include <thread>

#include "Basics.h"
#include "QVBufferTextFile.h"
#include "QVSort.h"
#include "TestSupport.h"

namespace {

std::vector<std::string> Items(const TQVBufferTextFileClass& B) {
  std::vector<std::string> R;
  for (int32_t i = 0; i < B.StringBuffer.Count(); ++i)
    R.push_back(B.StringBuffer.Strings(i));
  return R;
}

TEST(QVBufferTextFile, CollectsOneItemPerFlushWithCRLF) {
  const std::string Long(3000, 'x');
  struct TCase {
    const char* What;
    std::function<void(TTextFile&)> Write;
    std::vector<std::string> Want;
  } Cases[] = {
      {"a letter, a line feed and a letter, then closed",
       [](TTextFile& T) { T.Write("a\nb"); },
       {"a\r\nb"}},
      {"a CR LF written stays", [](TTextFile& T) { T.Write("a\r\nb"); }, {"a\r\nb"}},
      {"a line feed at the very start", [](TTextFile& T) { T.Write("\nz"); }, {"\r\nz"}},
      {"a line longer than the buffer",
       [&](TTextFile& T) { T.Writeln(AnsiString(Long)); },
       {std::string(1024, 'x'), std::string(1024, 'x'), std::string(952, 'x') + "\r\n"}},
      {"two lines",
       [](TTextFile& T) {
         T.Writeln(u"one");
         T.Writeln(u"zwei \u00fc");
       },
       {"one\r\n", "zwei \xC3\xBC\r\n"}},
      {"nothing written", [](TTextFile&) {}, {}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    TQVBufferTextFileClass B;
    TTextFile T;
    B.Assign(T);
    EXPECT_EQ(B.AssignedTo, &T);
    ASSERT_TRUE(T.Rewrite());
    C.Write(T);
    T.CloseFile();
    EXPECT_EQ(B.AssignedTo, nullptr) << "closing detaches the owner's reference";
    EXPECT_EQ(Items(B), C.Want);
  }
}

TEST(QVBufferTextFile, ReadingFailsWithCodeFive) {
  TQVBufferTextFileClass B;
  TTextFile T;
  B.Assign(T);
  EXPECT_FALSE(T.Reset());
  EXPECT_EQ(T.IOResult(), 5);
}

TEST(QVBufferTextFile, FlushToWritesTheItemsOnceAndEmpties) {
  TempDir Tmp("qvbuf");
  const std::string Log = Tmp.File("log.txt");
  TTextFile Out(UTF8Decode(Log));
  ASSERT_TRUE(Out.Rewrite());
  TQVBufferTextFileClass B;
  TTextFile T;
  B.Assign(T);
  ASSERT_TRUE(T.Rewrite());
  B.FlushTo(Out, true);
  T.Writeln(u"first");
  T.Write(u"pending");
  // Without FlushFirst the unflushed text stays in the attached file.
  B.FlushTo(Out, false);
  B.FlushTo(Out, true);
  EXPECT_EQ(B.StringBuffer.Count(), 0);
  B.FlushTo(Out, true);
  Out.CloseFile();
  EXPECT_EQ(ReadFileText(Log), "first\r\npending");
  // An I/O error stops the writing and the collection is emptied all the same.
  T.Writeln(u"lost");
  TTextFile Closed;
  B.FlushTo(Closed, false);
  EXPECT_EQ(B.StringBuffer.Count(), 0);
}

TEST(QVBufferTextFile, AFileOutlivingItsCollectorWritesNowhere) {
  TTextFile T;
  {
    TQVBufferTextFileClass B;
    B.Assign(T);
    ASSERT_TRUE(T.Rewrite());
    T.Writeln(u"kept");
    EXPECT_EQ(B.StringBuffer.Count(), 1);
  }
  T.Writeln(u"dropped");
  EXPECT_FALSE(T.IsOpen());
}

// ---------------------------------------------------------------------------

struct TSortRun {
  std::vector<int> Values;
  std::unique_ptr<TList> List = std::make_unique<TList>();
  int Compares = 0;
  explicit TSortRun(int N) {
    for (int i = 0; i < N; ++i)
      Values.push_back((i * 7919) % (N + 13));
    for (int& v : Values)
      List->Add(&v);
  }
  TQVSortCompare Compare() {
    return [this](void* A, void* B) {
      ++Compares;
      return *static_cast<int*>(A) - *static_cast<int*>(B);
    };
  }
  bool Sorted() const {
    for (int32_t i = 1; i < List->Count(); ++i)
      if (*static_cast<int*>(List->Items(i - 1)) > *static_cast<int*>(List->Items(i))) return false;
    return true;
  }
};

TEST(QVSort, SortsAndStopsOnlyWhereItMay) {
  const bool WasMain = IsMainThread;
  IsMainThread = true;
  struct TCase {
    const char* What;
    int N;
    bool Flag, NoAbort, InWorker;
    bool WantSorted, WantFlag;
  } Cases[] = {
      {"no flag", 5000, false, false, false, true, false},
      {"main thread, flag set, abort allowed: stops", 50000, true, false, false, false, true},
      {"main thread, flag set, NoAbort: clears it and finishes", 50000, true, true, false, true,
       false},
      {"worker thread, flag set: clears it and finishes", 50000, true, false, true, true, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    TSortRun S(C.N);
    bool Abort = C.Flag;
    auto Go = [&] { SortList(S.List.get(), S.Compare(), false, &Abort, C.NoAbort); };
    if (C.InWorker)
      std::thread([&] { Go(); }).join();
    else
      Go();
    EXPECT_EQ(S.Sorted(), C.WantSorted);
    EXPECT_EQ(Abort, C.WantFlag);
    EXPECT_EQ(S.List->Count(), C.N) << "no item lost";
  }
  for (int N : {0, 1}) {
    TSortRun S(N);
    SortList(S.List.get(), S.Compare(), true, nullptr, true);
    EXPECT_EQ(S.Compares, 0) << N << " items need no comparison";
  }
  SortList(
      nullptr, [](void*, void*) { return 0; }, false, nullptr, true);
  IsMainThread = WasMain;
}

} // namespace

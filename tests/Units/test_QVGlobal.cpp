/*
 * Checks the QVGlobal helpers by their results: which exceptions are echoed and which count as
 * serious, string conversions, RFC dates, token splitting, masked command line secrets, stream
 * loading and the per-thread logs. Many tests run a table of cases through one function and put
 * the failing row in the message. The log tests work in threads of their own because the log, its
 * name and its state belong to the calling thread, while the log base, the on switch and the
 * counter are shared. They therefore join the thread before they switch logging off.
 */
#include "QVGlobal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "Basics.h"
#include "Classes.h"
#include "DateUtils.h"
#include "TextFiles.h"
#include "UnitsTestSupport.h"
#include "TestLabels.h"

// Named, so that it stays apart from the protocol layer's class of the same
// name when both are seen in one unit.
namespace globaltest {
QV_DECLARE_QVEXCEPTION(EFolderDoesNotExist, QVException)
}

namespace {

QV_DECLARE_QVEXCEPTION(ETestTimeStampError, ESeriousError)
QV_DECLARE_QVEXCEPTION(ETestProtocolError, SoftException)

} // namespace

TEST(QVException, EchoShowsTheMessageOnceWithoutItsClass) {
  ConsoleCapture C;
  // A fresh text on every run: a repeat within the hour is not printed again.
  static int Run = 0;
  const std::string N = std::to_string(++Run);
  try {
    throw SoftException(u"disk gone " + UTF8Decode(N));
  } catch (const SoftException&) {
  }
  try {
    throw ETestProtocolError(u"reply 550-" + UTF8Decode(N));
  } catch (const SoftException& E) {
    EXPECT_EQ(E.Message(), u"reply 550-" + UTF8Decode(N));
  }
  globaltest::EFolderDoesNotExist Quiet(u"no such folder");
  const std::string Out = C.Text();
  // The time must stand at the start of the output or right after a line break, and the line must
  // end after the message, so neither a class name nor other text can slip in on either side.
  EXPECT_TRUE(RegexSearch(Out, "(^|\n)[0-9]{2}:[0-9]{2}:[0-9]{2} disk gone " + N + "\n")) << Out;
  // The descendant's line replaces, not adds to, the base class's line.
  EXPECT_EQ(C.Count("reply 550-" + N + "\n"), 1) << Out;
  EXPECT_TRUE(RegexSearch(Out, "[0-9]{2}:[0-9]{2}:[0-9]{2} reply 550-" + N + "\n")) << Out;
  EXPECT_EQ(Out.find("Exception:"), std::string::npos) << Out;
  EXPECT_EQ(Out.find("Error:"), std::string::npos) << Out;
  EXPECT_EQ(Out.find("no such folder"), std::string::npos) << Out;
}

TEST(QVException, IsSeriousExceptionByClass) {
  struct Case {
    // A callable and not a stored exception: an array of a common base type would slice the
    // objects, and the class, which decides the result, would be lost.
    std::function<void()> Raise;
    bool Serious;
  };
  const Case Cases[] = {
      {[] { throw EAccessViolation(u"av"); }, true},
      {[] { throw ERangeError(u"r"); }, true},
      {[] { throw EDivByZero(u"d"); }, true},
      {[] { throw EIntOverflow(u"o"); }, true},
      {[] { throw EZeroDivide(u"z"); }, true},
      {[] { throw EInvalidOp(u"i"); }, true},
      {[] { throw EInvalidPointer(u"p"); }, true},
      {[] { throw EInvalidCast(u"c"); }, true},
      {[] { throw EConvertError(u"cv"); }, true},
      {[] { throw EThread(u"t"); }, true},
      {[] { throw EStackOverflow(u"so"); }, true},
      {[] { throw EVariantError(u"v"); }, true},
      {[] { throw ESeriousError(u"serious"); }, true},
      {[] { throw ETestTimeStampError(u"ts"); }, true},
      {[] { throw SoftException(u"soft"); }, false},
      {[] { throw ETestProtocolError(u"proto"); }, false},
      {[] { throw QVException(u"plain"); }, false},
      {[] { throw EInOutError(u"io"); }, false},
      {[] { throw EListError(u"list"); }, false},
      {[] { throw Exception(u"base"); }, false},
      {[] { throw std::runtime_error("std"); }, false},
  };
  ConsoleCapture C; // keep the echo lines out of the test output
  int i = 0;
  for (const Case& K : Cases) {
    try {
      K.Raise();
      ADD_FAILURE() << "case " << i << " did not raise";
    } catch (const std::exception& E) {
      EXPECT_EQ(IsSeriousException(E), K.Serious) << "case " << i << ": " << E.what();
    }
    ++i;
  }
  EXPECT_FALSE(IsSeriousException(nullptr));
}

TEST(Conversions, Table) {
  const UnicodeString Long(300, u'x');
  ShortString S = WideToShortString(Long);
  EXPECT_EQ(S.Len, 255);
  // Only the low byte of a character is kept here: 0x0141 becomes 0x41.
  S = WideToShortString(u"\u0141");
  ASSERT_EQ(S.Len, 1);
  EXPECT_EQ(static_cast<uint8_t>(S.Data[0]), 0x41);
  EXPECT_EQ(AnsiToShortString(std::string(400, 'a')).Len, 255);
  EXPECT_EQ(WideToAnsiBytes(u"\u00FF"), "\xFF");
  // WideToAnsiBytes does not cut like that: a character above 0xFF turns into a question mark.
  EXPECT_EQ(WideToAnsiBytes(u"a\u0100b\u20AC"), "a?b?");
  // Bytes map to the character of the same number. 0x80 gives U+0080 and not the euro sign, as
  // code page 1252 would.
  EXPECT_EQ(AnsiBytesToWide("\xE4\x80"), u"\u00E4\u0080");
  EXPECT_EQ(AnsiBytesToWide4("ab"), u"ab");
  EXPECT_EQ(ShortStringToWide(ShortString("\xFC")), u"\u00FC");
  EXPECT_EQ(AssignString5(u"q"), u"q");
}

TEST(ByteSet, TextRoundTrips) {
  EXPECT_EQ(ByteSetToText(TByteSet{0, 10, 255}), u"0,10,255");
  EXPECT_EQ(ByteSetToText(TByteSet{}), u"");
  EXPECT_TRUE(TextToByteSet(u"7;12, 200") == (TByteSet{7, 12, 200}));
  // A number takes at most three digits, and the 4 left over does not become a member of its own.
  EXPECT_TRUE(TextToByteSet(u"1234") == (TByteSet{123}));
  EXPECT_TRUE(TextToByteSet(ByteSetToText(TByteSet{1, 2, 64, 128, 254})) ==
              (TByteSet{1, 2, 64, 128, 254}));
  EXPECT_THROW(TextToByteSet(u"256"), ERangeError);
  EXPECT_TRUE(IsByteInSet(64, TByteSet{64}));
  // Cut to a byte, 256 would be 0 and -1 would be 255, and each set holds just that value. The
  // range has to be checked before narrowing.
  EXPECT_FALSE(IsByteInSet(256, TByteSet{0}));
  EXPECT_FALSE(IsByteInSet(-1, TByteSet{255}));
  EXPECT_EQ(CompareIntSign(1, 2), -1);
  EXPECT_EQ(CompareIntSign(2, 2), 0);
  EXPECT_EQ(IfThenInt(false, 1, 2), 2);
}

QV_DATE_SUITE(RFCDate);

TEST(RFCDate, Table) {
  // All rows are compared as UTC. EST is five hours behind, so 08:49:37 EST is 13:49:37 UTC and
  // the offset is added; for +0100 an hour is taken off.
  const TDateTime Ref = EncodeDateTime(1994, 11, 6, 8, 49, 37, 0);
  const double Hour = 1.0 / 24;
  struct Case {
    const char* Text;
    TDateTime Expected;
  };
  // Two-digit years fall in either century: 19 is 2019, 85 is 1985. 12:00 PM stays 12:00 and 12:30
  // AM becomes 0:30. Text that is blank or cannot be parsed gives 0 and no exception.
  const Case Cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", Ref},
      {"Sun,06 Nov 1994 08:49:37 GMT", Ref},
      {"Sunday, 06-Nov-94 08:49:37 GMT", Ref},
      {"Sun Nov  6 08:49:37 1994", Ref},
      {"06 Nov 1994 08:49:37 EST", Ref + 5 * Hour},
      {"06 Nov 1994 08:49:37 est", Ref + 5 * Hour},
      {"06 Nov 1994 08:49:37 +0100", Ref - Hour},
      {"06 Nov 1994 08:49:37 -0230", Ref + 2.5 * Hour},
      {"06 Nov 1994 08:49:37 BST", Ref - Hour},
      {"Mon, 07 Jan 2019 12:00:00 PM GMT", EncodeDateTime(2019, 1, 7, 12, 0, 0, 0)},
      {"Mon, 07 Jan 2019 12:30:00 AM", EncodeDateTime(2019, 1, 7, 0, 30, 0, 0)},
      {"Mon, 07 Jan 2019 01:30:00 PM", EncodeDateTime(2019, 1, 7, 13, 30, 0, 0)},
      {"07 Jan 19 10:00:00 GMT", EncodeDateTime(2019, 1, 7, 10, 0, 0, 0)},
      {"07 Jan 85 10:00:00 GMT", EncodeDateTime(1985, 1, 7, 10, 0, 0, 0)},
      {"Nov 6 1994", EncodeDate(1994, 11, 6)},
      {"06 Nov 1994 08:49:37 UTC", Ref},
      {"", 0},
      {"   ", 0},
      {"06 Foo 1994 08:49:37 GMT", 0},
      {"garbage", 0},
  };
  for (const Case& K : Cases)
    EXPECT_NEAR(ParseRFCDate(K.Text), K.Expected, 1e-8) << K.Text;
}

TEST(RFCDate, ZonesAndNames) {
  // Minutes to add to reach UTC: PDT is seven hours behind, 7 * 60 = 420. An unknown name gives 0
  // as well, so the result does not tell it from GMT.
  EXPECT_EQ(ZoneNameMinutes(u"pdt"), 420);
  EXPECT_EQ(ZoneNameMinutes(u"GMT"), 0);
  EXPECT_EQ(ZoneNameMinutes(u"XYZ"), 0);
  // Here the sign stays as written, the reverse of ZoneNameMinutes: +0130 is plus 1.5 hours, and
  // getting to UTC means subtracting it. Without a sign, or with a stray character among the
  // digits, the result is 0.
  EXPECT_NEAR(ZoneOffsetDays(" +0130"), 1.5 / 24, 1e-12);
  EXPECT_NEAR(ZoneOffsetDays("-0100"), -1.0 / 24, 1e-12);
  EXPECT_EQ(ZoneOffsetDays("+01x0"), 0);
  EXPECT_EQ(ZoneOffsetDays("0100"), 0);
  EXPECT_EQ(WeekdayNumber("sat"), 7);
  EXPECT_EQ(MonthNumber("Dec"), 12);
  EXPECT_EQ(MonthNumber("Dez"), 0);
}

TEST(FetchToken, Table) {
  struct Case {
    UnicodeString S, Delim;
    bool Remove, CaseSensitive;
    UnicodeString Token, Rest;
  };
  // When the delimiter is missing, the whole text is the token, and Remove decides what stays
  // behind: nothing with it, the unchanged text without it.
  const Case Cases[] = {
      {u"a=b=c", u"=", true, true, u"a", u"b=c"},
      {u"abc", u"=", true, true, u"abc", u""},
      {u"abc", u"=", false, true, u"abc", u"abc"},
      {u"keyXYvalue", u"xy", true, true, u"keyXYvalue", u""},
      {u"keyXYvalue", u"xy", true, false, u"key", u"value"},
      {u"\u00E4\u00C4b", u"\u00E4", true, false, u"", u"\u00C4b"},
      {u"a::b", u"::", true, true, u"a", u"b"},
  };
  for (const Case& K : Cases) {
    UnicodeString S = K.S;
    EXPECT_EQ(FetchToken(S, K.Delim, K.Remove, K.CaseSensitive), K.Token) << UTF8Encode(K.S);
    EXPECT_EQ(S, K.Rest) << UTF8Encode(K.S);
  }
  AnsiString A = "User: x";
  EXPECT_EQ(FetchTokenAnsi(A, "USER:", true, false), "");
  EXPECT_EQ(A, " x");
  EXPECT_EQ(FetchTokenOf(u"p;q", u";"), u"p");
  EXPECT_EQ(IndexOfAnsiText("get", {"PUT", "GET"}, false), 1);
  EXPECT_EQ(IndexOfAnsiText("get", {"PUT", "GET"}, true), -1);
  // The literals are split after 9F because a hex escape takes in all hex digits that follow, and
  // e and E are hex digits.
  EXPECT_TRUE(SameTextAnsi("Stra\xC3\x9F"
                           "e",
                           "STRA\xC3\x9F"
                           "E"));
}

TEST(Clock, UTCAndTicks) {
  EXPECT_NEAR(NowUTC(), NowUniversal(), 2.0 / SecsPerDay);
  EXPECT_NEAR(LocalTimeOffset() * MinsPerDay, LocalUTCOffsetMinutes(), 1e-6);
  const int64_t A = TickCount64Offset();
  const int64_t B = TickCount64Offset();
  EXPECT_GE(B, A);
  EXPECT_EQ(LastTickCount64(), B);
  EXPECT_EQ(QVMainThreadID(), GetCurrentThreadId());
  EXPECT_FALSE(QVProgramPath().empty());
}

TEST(CommandLine, SecretsAreMasked) {
  struct Case {
    UnicodeString In, Out;
  };
  // The name needs a leading slash or dash, is matched without case and keeps its spelling. The
  // mask has five stars for one character or six, so it does not show the length, and it starts at
  // the first equals sign: x=y vanishes whole.
  const Case Cases[] = {
      {u"/PASS=geheim", u"/PASS=*****"},
      {u"/pass=geheim", u"/pass=*****"},
      {u"/ALLFTPPASS=x", u"/ALLFTPPASS=*****"},
      {u"/SETFTPPASS=x=y", u"/SETFTPPASS=*****"},
      {u"/SETENCRPASS=abc", u"/SETENCRPASS=*****"},
      {u"/DbPwd=abc", u"/DbPwd=*****"},
      {u"-SmtpPassword=abc", u"-SmtpPassword=*****"},
      {u"/PROFILE=Pass me", u"/PROFILE=Pass me"},
      {u"/PASS", u"/PASS"},
      {u"MyPASS=abc", u"MyPASS=abc"},
      {u"/RUN", u"/RUN"},
  };
  for (const Case& K : Cases)
    EXPECT_EQ(MaskSecretParam(K.In), K.Out) << UTF8Encode(K.In);
  EXPECT_EQ(CommandLineForLog().substr(0, QVProgramPath().size()), QVProgramPath());
}

TEST(Streams, ReadWholeAndRestorePosition) {
  TStringStream S("line1\r\nline2\n\xFF\xFE bad\r\nend");
  // Starting in the middle shows that the stream is read from its beginning and then put back at
  // 5.
  S.SetPosition(5);
  EXPECT_EQ(StreamToAnsiString(&S), "line1\r\nline2\n\xFF\xFE bad\r\nend");
  EXPECT_EQ(S.Position(), 5);
  TStringStream Empty;
  EXPECT_EQ(StreamToAnsiString(&Empty), "");
  TStringList L;
  LoadUTF8LinesFromStream(&S, &L);
  ASSERT_EQ(L.Count(), 4);
  EXPECT_EQ(L.Get(1), u"line2");
  EXPECT_EQ(L.Get(2), u"\u00FF\u00FE bad"); // not UTF-8: taken byte by byte
  TStringStream U("gr\xC3\xBC\xC3\x9F\ncity");
  EXPECT_EQ(StreamUTF8Text(&U), u"gr\u00FC\u00DF\r\ncity\r\n");
}

TEST(Streams, LoadSharedFromFile) {
  const TempDir Dir("qvglobal");
  const std::string Path = Dir.File("in.txt");
  WriteFileText(Path, "a\nb\n");
  TMemoryStream M;
  LoadMemoryStreamFromFile(&M, UTF8Decode(Path));
  EXPECT_EQ(M.Size(), 4);
  TStringList L;
  LoadStringListShared(&L, UTF8Decode(Path));
  EXPECT_EQ(L.Count(), 2);
  EXPECT_THROW(LoadStringListShared(&L, UTF8Decode(Dir.File("missing"))), EFOpenError);
}

TEST(ProtocolLog, OneFilePerWorkerThreadNeverMain) {
  const TempDir Dir("qvglobal");
  SetProtocolLogBase(UTF8Decode(Dir.File("proto")));
  ProtocolLoggingOn.store(true);
  EXPECT_FALSE(EnsureThreadProtocolLog(false, nullptr)); // the main thread logs itself
  struct Result {
    bool Open = false;
    UnicodeString FileName;
    TThreadID Tid = 0;
  };
  Result R[2];
  // Each log takes the next number, so thread i expects Before + 1 + i. That holds only while the
  // threads run one after the other, which the join inside the loop sees to.
  const int32_t Before = ProtocolLogCounter();
  for (int i = 0; i < 2; ++i) {
    std::thread T([&, i] {
      // Has to be set before the log is opened, as it becomes part of the file name and of the
      // heading.
      ThreadProtocolLogName() = u"-LISTING-" + IntToStr(i);
      R[i].Open = EnsureThreadProtocolLog(false, nullptr);
      R[i].FileName = ThreadProtocolLog().FileName();
      R[i].Tid = GetCurrentThreadId();
      ThreadProtocolLog().Writeln(u"RETR x");
      EXPECT_TRUE(EnsureThreadProtocolLog(false, nullptr)); // stays open, no second file
    });
    // The log is not closed by hand, yet its text is read from the file below: it must be complete
    // once the thread has ended.
    T.join();
  }
  ProtocolLoggingOn.store(false);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(R[i].Open);
    const UnicodeString Expected = UTF8Decode(Dir.path()) + u"/proto-LISTING-" + IntToStr(i) +
                                   u".thread" + IntToStr(Before + 1 + i) + u"#" +
                                   IntToStr(R[i].Tid) + u".log";
    EXPECT_EQ(R[i].FileName, Expected);
    const std::string Text = ReadFileText(UTF8Encode(Expected));
    EXPECT_EQ(Text, "\xEF\xBB\xBFInternet Protocol Log for separate thread for -LISTING-" +
                        std::to_string(i) + "\nRETR x\n");
  }
}

TEST(ProtocolLog, FailedOpenIsNotRetriedUnlessForced) {
  SetProtocolLogBase(u"/nonexistent-folder-qv/proto");
  ProtocolLoggingOn.store(true);
  std::thread T([] {
    const TempDir Dir("qvglobal");
    TTextFile Report(UTF8Decode(Dir.File("report.txt")));
    ASSERT_TRUE(Report.Rewrite());
    EXPECT_FALSE(EnsureThreadProtocolLog(false, &Report));
    EXPECT_TRUE(ThreadProtocolLogTried());
    const int32_t N = ProtocolLogCounter();
    EXPECT_FALSE(EnsureThreadProtocolLog(false, nullptr));
    EXPECT_EQ(ProtocolLogCounter(), N); // no second try
    EXPECT_FALSE(EnsureThreadProtocolLog(true, nullptr));
    EXPECT_EQ(ProtocolLogCounter(), N + 1);
    const UnicodeString Name = Report.FileName();
    Report.CloseFile();
    const std::string Text = ReadFileText(UTF8Encode(Name));
    EXPECT_NE(Text.find("IndyLogging to /nonexistent-folder-qv/proto.thread"), std::string::npos)
        << Text;
    // An IOresult of 0 means success, so the report of a failed open must carry another number.
    EXPECT_EQ(Text.find(", IOresult=0"), std::string::npos) << Text;
  });
  T.join();
  ProtocolLoggingOn.store(false);
}

QV_DATE_SUITE(RunLog);

TEST(RunLog, FlushPutsLinesOnDisk) {
  const TempDir Dir("qvglobal");
  const std::string Path = Dir.File("run.log");
  std::thread T([&] {
    ThreadRunLog().AssignFile(UTF8Decode(Path));
    ThreadRunLogOpen() = ThreadRunLog().Rewrite();
    ThreadRunLog().Writeln(u"step 1");
    FlushThreadLog();
    EXPECT_TRUE(ThreadRunLogOpen());
    // The file is still open at this point, so the text got there by the flush and not by closing.
    EXPECT_EQ(ReadFileText(Path), "step 1\n");
    EXPECT_NEAR(static_cast<double>(LastRunLogFlush()), static_cast<double>(TickCount64Offset()),
                5000);
    ThreadRunLog().CloseFile();
  });
  T.join();
}

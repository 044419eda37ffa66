/*
 * Checks how one log entry is turned into bytes and which socket takes it. Two tests compare the
 * journal and syslog datagrams with fixed strings and use no socket. The other two bind datagram
 * sockets in a temporary folder, pass their paths to WriteSystemLog and read back what arrived.
 * The sink it returns tells where the entry went: the journal, syslog when the journal's socket is
 * missing, or none.
 */
#include <unistd.h>

#include <chrono>
#include <ctime>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "peers/SystemLogReceiver.h"

#include "SystemLog.h"

namespace {

TSystemLogEntry Entry(const std::string& Message) {
  TSystemLogEntry E;
  E.Priority = 4;
  E.Identifier = "QuorvantaCL-test";
  E.Message = Message;
  E.Fields = {{"QUORVANTA_EVENT", "11"}};
  return E;
}

// The bytes are the journal's native form, written out by hand.
TEST(SystemLog, TheJournalDatagramIsPinned) {
  EXPECT_EQ(JournalDatagram(Entry("one line")),
            "MESSAGE=one line\nPRIORITY=4\nSYSLOG_IDENTIFIER=QuorvantaCL-test\n"
            "QUORVANTA_EVENT=11\n");
  // A value with a newline cannot be written as NAME=value. The name stands alone on its line,
  // followed by the length as a 64-bit little-endian number (9 for "two\nlines") and the bytes.
  // The count 37 is needed because the literal itself holds zero bytes.
  EXPECT_EQ(JournalDatagram(Entry("two\nlines")),
            std::string("MESSAGE\n\x09\0\0\0\0\0\0\0two\nlines\nPRIORITY=4\n", 37) +
                "SYSLOG_IDENTIFIER=QuorvantaCL-test\nQUORVANTA_EVENT=11\n");
}

TEST(SystemLog, TheSyslogLineIsPinned) {
  TSystemLogEntry E = Entry("two\nlines");
  E.Priority = 3;
  // 2026-03-04 05:06:07 local time.
  tm T{};
  T.tm_year = 126;
  T.tm_mon = 2;
  T.tm_mday = 4;
  T.tm_hour = 5;
  T.tm_min = 6;
  T.tm_sec = 7;
  // With -1 mktime works out summer time itself, so the hour stays 5 in the local zone.
  T.tm_isdst = -1;
  // <11> is facility 1 times 8 plus priority 3. The newline in the message becomes a blank, which
  // keeps the entry on one line.
  EXPECT_EQ(SyslogDatagram(E, ::mktime(&T), 4242),
            "<11>Mar  4 05:06:07 QuorvantaCL-test[4242]: two lines");
  E.SyslogMessage = "the line";
  EXPECT_EQ(SyslogDatagram(E, ::mktime(&T), 1),
            "<11>Mar  4 05:06:07 QuorvantaCL-test[1]: the line");
}

TEST(SystemLog, EntriesReachTheJournalWithTheirFieldsWhateverTheirSize) {
  TempDir Tmp("qvsyslog");
  peers::TDatagramReceiver Journal(Tmp.File("journal.sock"));
  ASSERT_TRUE(Journal.Ok());
  TSystemLogSockets S;
  S.Journal = Journal.Path();
  S.Syslog = Tmp.File("no-syslog.sock");
  // A small entry, one of several lines, and one far beyond what a datagram
  // holds (it goes as a memory file).
  const std::string Big(3 << 20, 'x');
  for (const std::string& M : {std::string("Profile Completed (ok)"), std::string("a\nb\n"), Big}) {
    ASSERT_EQ(WriteSystemLog(S, Entry(M)), TSystemLogSink::Journal) << M.size();
    std::string D;
    ASSERT_TRUE(Journal.Receive(D)) << M.size();
    const auto F = peers::JournalFields(D);
    EXPECT_EQ(peers::Field(F, "!"), "(missing)") << peers::Field(F, "!");
    EXPECT_EQ(peers::Field(F, "MESSAGE"), M);
    EXPECT_EQ(peers::Field(F, "PRIORITY"), "4");
    EXPECT_EQ(peers::Field(F, "SYSLOG_IDENTIFIER"), "QuorvantaCL-test");
    EXPECT_EQ(peers::Field(F, "QUORVANTA_EVENT"), "11");
  }
}

TEST(SystemLog, WithoutAJournalEntriesGoToSyslogAndWithNeitherNowhereAtOnce) {
  TempDir Tmp("qvsyslog");
  peers::TDatagramReceiver Syslog(Tmp.File("syslog.sock"));
  ASSERT_TRUE(Syslog.Ok());
  TSystemLogSockets S;
  S.Journal = Tmp.File("no-journal.sock");
  S.Syslog = Syslog.Path();
  TSystemLogEntry E = Entry("the text");
  E.SyslogMessage = "QuorvantaCL-test: [Warning] category=0 event=11 the text";
  ASSERT_EQ(WriteSystemLog(S, E), TSystemLogSink::Syslog);
  std::string D;
  ASSERT_TRUE(Syslog.Receive(D));
  EXPECT_EQ(D.rfind("<12>", 0), 0u) << D;
  const std::string Tail = " QuorvantaCL-test[" + std::to_string(::getpid()) +
                           "]: QuorvantaCL-test: [Warning] category=0 event=11 the text";
  // The timestamp before the tail varies, so the end alone is compared. The min keeps substr from
  // throwing when D is shorter than Tail.
  EXPECT_EQ(D.substr(D.size() - std::min(D.size(), Tail.size())), Tail) << D;
  // A line too long for the socket is cut, not lost (on a character's bound).
  E.SyslogMessage = std::string(300000, 'y') + "\xc3\xa4";
  ASSERT_EQ(WriteSystemLog(S, E), TSystemLogSink::Syslog);
  ASSERT_TRUE(Syslog.Receive(D));
  EXPECT_LE(D.size(), 8192u);
  EXPECT_GT(D.size(), 1000u);

  S.Syslog = Tmp.File("no-syslog.sock");
  // With neither socket present the call must give up at once instead of waiting for a receiver.
  const auto T0 = std::chrono::steady_clock::now();
  EXPECT_EQ(WriteSystemLog(S, E), TSystemLogSink::None);
  EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::seconds(1));
}

} // namespace

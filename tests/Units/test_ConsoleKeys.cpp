#include "ConsoleKeys.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <stdlib.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

std::string Answers(std::string_view Bytes) {
  return ConsoleKeyAnswersFromBytes(Bytes);
}
std::string Ext(int Code) {
  return std::string(1, '\0') + static_cast<char>(Code);
}

} // namespace

TEST(ConsoleKeys, TableShape) {
  int f1 = ConsoleKeyRowOf(0x70);
  ASSERT_GE(f1, 0);
  EXPECT_EQ(ConsoleKeyTable[f1].Alone, ConsoleKeyExtended + 59);
  EXPECT_EQ(ConsoleKeyTable[f1].Shift, ConsoleKeyExtended + 84);
  EXPECT_EQ(ConsoleKeyTable[f1].Ctrl, ConsoleKeyExtended + 94);
  EXPECT_EQ(ConsoleKeyTable[f1].Alt, ConsoleKeyExtended + 104);
  EXPECT_EQ(ConsoleKeyRowOf(0x10), -1); // Shift alone is no key
  // Every virtual key occurs once.
  for (int i = 0; i < ConsoleKeyTableRows; ++i)
    EXPECT_EQ(ConsoleKeyRowOf(ConsoleKeyTable[i].VirtualKey), i);
}

TEST(ConsoleKeys, KeyCodeForState) {
  const int a = ConsoleKeyRowOf('A');
  EXPECT_EQ(KeyCodeForState(0, a, u'a'), u'a');
  EXPECT_EQ(KeyCodeForState(ConsoleShiftPressed, a, u'A'), u'A');
  EXPECT_EQ(KeyCodeForState(ConsoleRightCtrlPressed, a, 0), 1);
  EXPECT_EQ(KeyCodeForState(ConsoleRightAltPressed | ConsoleLeftCtrlPressed, a, 0),
            ConsoleKeyExtended + 30); // Alt wins over Ctrl
  const int one = ConsoleKeyRowOf('1');
  EXPECT_EQ(KeyCodeForState(ConsoleLeftCtrlPressed, one, 0), ConsoleKeyNoCode);
  const int kp5 = ConsoleKeyRowOf(0x65);
  EXPECT_EQ(KeyCodeForState(ConsoleShiftPressed, kp5, 0), ConsoleKeyExtended + 76);
  EXPECT_EQ(KeyCodeForState(ConsoleLeftCtrlPressed, kp5, 0), ConsoleKeyExtended + 143);
  EXPECT_EQ(KeyCodeForState(0, -1, u'x'), ConsoleKeyNoCode);
}

TEST(ConsoleKeys, DecodingTerminalBytes) {
  struct {
    const char* Name;
    std::string Bytes;
    std::string Expected;
  } cases[] = {
      {"q", "q", "q"},
      {"Q", "Q", "Q"},
      {"Ctrl+A", "\x01", "\x01"},
      {"Ctrl+C", "\x03", "\x03"},
      {"Enter", "\r", "\r"},
      {"Tab", "\t", "\t"},
      {"Backspace (DEL)", "\x7f", "\x08"},
      {"Escape alone", "\x1b", "\x1b"},
      {"Ctrl+Space", std::string(1, '\0'), Ext(3)},
      {"F1 (SS3)", "\x1bOP", Ext(59)},
      {"F1 (VT)", "\x1b[11~", Ext(59)},
      {"F1 (Linux console)", "\x1b[[A", Ext(59)},
      {"F4", "\x1bOS", Ext(62)},
      {"F5", "\x1b[15~", Ext(63)},
      {"F10", "\x1b[21~", Ext(68)},
      {"F11", "\x1b[23~", Ext(133)},
      {"F12", "\x1b[24~", Ext(134)},
      {"Shift+F1", "\x1b[1;2P", Ext(84)},
      {"Ctrl+F5", "\x1b[15;5~", Ext(98)},
      {"Alt+F12", "\x1b[24;3~", Ext(140)},
      {"Shift+Tab", "\x1b[Z", Ext(15)},
      {"Up", "\x1b[A", Ext(72)},
      {"Down (app mode)", "\x1bOB", Ext(80)},
      {"Right", "\x1b[C", Ext(77)},
      {"Left", "\x1b[D", Ext(75)},
      {"Home", "\x1b[H", Ext(71)},
      {"End", "\x1b[F", Ext(79)},
      {"Home (VT)", "\x1b[1~", Ext(71)},
      {"End (VT)", "\x1b[4~", Ext(79)},
      {"Insert", "\x1b[2~", Ext(82)},
      {"Delete", "\x1b[3~", Ext(83)},
      {"Page Up", "\x1b[5~", Ext(73)},
      {"Page Down", "\x1b[6~", Ext(81)},
      {"Ctrl+Left", "\x1b[1;5D", Ext(115)},
      {"Ctrl+Up", "\x1b[1;5A", Ext(141)},
      {"Alt+Down", "\x1b[1;3B", Ext(160)},
      {"Shift+Up is Up", "\x1b[1;2A", Ext(72)},
      {"Ctrl+Delete", "\x1b[3;5~", Ext(147)},
      {"Keypad 5", "\x1b[E", Ext(76)},
      {"Alt+A",
       "\x1b"
       "a",
       Ext(30)},
      {"Alt+Shift+A",
       "\x1b"
       "A",
       Ext(30)},
      {"Alt+Q", "\x1bq", Ext(16)},
      {"Alt+1",
       "\x1b"
       "1",
       Ext(120)},
      {"Alt+0",
       "\x1b"
       "0",
       Ext(129)},
      {"Alt+minus", "\x1b-", Ext(130)},
      {"Alt+Backspace", "\x1b\x7f", Ext(14)},
      {"Alt+Enter", "\x1b\r", Ext(166)},
      {"Alt+Escape", "\x1b\x1b", Ext(1)},
      {"Alt+Up (ESC ESC)", "\x1b\x1b[A", Ext(152)},
      {"Alt+O at the end", "\x1bO", Ext(24)},
      {"a umlaut (UTF-8)", "\xc3\xa4", "\xe4"},
      {"euro cut to its low byte", "\xe2\x82\xac", "\xac"},
      {"Latin-1 byte", "\xe4", "\xe4"},
      {"focus in is skipped", "\x1b[I", ""},
      {"SGR mouse is skipped", "\x1b[<0;10;5M", ""},
      {"X10 mouse is skipped", "\x1b[M !!", ""},
      {"unknown sequence is skipped", "\x1b[99~", ""},
      {"Alt+Space has no extended code", "\x1b ", ""},
      {"keys in a row", "a\x1bOPb\x1b[Zq", "a" + Ext(59) + "b" + Ext(15) + "q"},
      {"skip then key",
       "\x1b[I"
       "t",
       "t"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Answers(c.Bytes), c.Expected) << c.Name;
}

TEST(ConsoleKeys, IncompleteInputWaitsForTheRest) {
  struct {
    std::string Bytes;
    bool Complete;
  } cases[] = {
      {"", true},          {"q", true},         {"\x1b", false},     {"\x1b[", false},
      {"\x1b[1;5", false}, {"\x1b[1;5A", true}, {"\x1bO", false},    {"\x1bOP", true},
      {"\x1b[[", false},   {"\x1b[[A", true},   {"\xc3", false},     {"\xc3\xa4", true},
      {"\xe2\x82", false}, {"a\x1b[", false},   {"\x1b\x1b", false}, {"\x1b\x1b[A", true},
      {"\x1bx", true},     {"\x1b[M !", false}, {"\x1b[M !!", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TerminalInputComplete(c.Bytes.data(), c.Bytes.size()), c.Complete)
        << testing::PrintToString(c.Bytes);
  }
}

TEST(ConsoleKeys, DecodeTellsHowManyBytes) {
  TConsoleKeyEvent ev;
  const std::string s = "\x1b[15;5~x";
  EXPECT_EQ(DecodeTerminalKey(s.data(), s.size(), ev), 7u);
  EXPECT_EQ(ev.VirtualKey, 0x74);
  EXPECT_TRUE(ev.ControlKeyState & ConsoleLeftCtrlPressed);
  EXPECT_EQ(DecodeTerminalKey(s.data(), 0, ev), 0u);
  EXPECT_EQ(ConsoleKeyAnswer(TConsoleKeyEvent{}), -1);
}

TEST(ConsoleKeys, NotATerminal) {
  // Test runs have no terminal on standard input; make sure of it.
  if (isatty(0)) GTEST_SKIP() << "standard input is a terminal";
  EXPECT_FALSE(ConsoleKeyPressed());
}

TEST(ConsoleKeys, ReadFromAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int savedIn = dup(0);
  ASSERT_GE(savedIn, 0);
  ASSERT_EQ(dup2(fds[0], 0), 0);
  close(fds[0]);
  const std::string typed = "\x1bOPq";
  ASSERT_EQ(write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  close(fds[1]);
  EXPECT_FALSE(ConsoleKeyPressed()); // a pipe is no console
  EXPECT_EQ(ReadConsoleKey(), 0);
  EXPECT_EQ(ReadConsoleKey(), 59);
  EXPECT_EQ(ReadConsoleKey(), 'q');
  EXPECT_EQ(ReadConsoleKey(), 0); // end of the input: no block
  dup2(savedIn, 0);
  close(savedIn);
}

namespace {

// A pseudo-terminal on standard input for the length of a test.
class PtyOnStdin {
public:
  PtyOnStdin() {
    Master = posix_openpt(O_RDWR | O_NOCTTY);
    if (Master < 0 || grantpt(Master) != 0 || unlockpt(Master) != 0) return;
    Slave = open(ptsname(Master), O_RDWR | O_NOCTTY);
    if (Slave < 0) return;
    SavedIn = dup(0);
    Ok = SavedIn >= 0 && dup2(Slave, 0) == 0;
  }
  ~PtyOnStdin() {
    if (SavedIn >= 0) {
      dup2(SavedIn, 0);
      close(SavedIn);
    }
    if (Slave >= 0) close(Slave);
    if (Master >= 0) close(Master);
  }
  void Type(const std::string& S) const {
    ASSERT_EQ(write(Master, S.data(), S.size()), static_cast<ssize_t>(S.size()));
  }
  bool Canonical() const {
    termios t{};
    tcgetattr(Slave, &t);
    return (t.c_lflag & ICANON) != 0;
  }
  int Master = -1, Slave = -1, SavedIn = -1;
  bool Ok = false;
};

bool WaitFor(const std::function<bool()>& Cond) {
  for (int i = 0; i < 1000; ++i) {
    if (Cond()) return true;
    usleep(10000);
  }
  return false;
}

} // namespace

TEST(ConsoleKeys, TerminalKeysAreSeenBeforeEnterAndNotRemoved) {
  PtyOnStdin pty;
  ASSERT_TRUE(pty.Ok);
  ASSERT_TRUE(pty.Canonical());
  EXPECT_FALSE(ConsoleKeyPressed());
  // Typed while the terminal edits lines: no Enter follows.
  pty.Type("\x1bOPq");
  ASSERT_TRUE(WaitFor([] { return ConsoleKeyPressed(); }));
  EXPECT_TRUE(ConsoleKeyPressed()); // looking removes nothing
  EXPECT_TRUE(pty.Canonical());     // and the mode is back
  EXPECT_EQ(ReadConsoleKey(), 0);
  EXPECT_EQ(ReadConsoleKey(), 59); // the pending code, no terminal read
  EXPECT_TRUE(ConsoleKeyPressed());
  EXPECT_EQ(ReadConsoleKey(), 'q');
  EXPECT_FALSE(ConsoleKeyPressed());
  EXPECT_TRUE(pty.Canonical());
}

TEST(ConsoleKeys, ReadConsoleKeyBlocksInRawModeAndGetsCtrlC) {
  PtyOnStdin pty;
  ASSERT_TRUE(pty.Ok);
  char got = 'x';
  std::thread reader([&] { got = ReadConsoleKey(); });
  // Ctrl+C reaches the reader as a character once the terminal is raw.
  ASSERT_TRUE(WaitFor([&] { return !pty.Canonical(); }));
  pty.Type("\x03");
  reader.join();
  EXPECT_EQ(got, 3);
  EXPECT_TRUE(pty.Canonical());
  // Escape alone is told from a sequence by the pause after it.
  std::thread reader2([&] { got = ReadConsoleKey(); });
  ASSERT_TRUE(WaitFor([&] { return !pty.Canonical(); }));
  pty.Type("\x1b");
  reader2.join();
  EXPECT_EQ(got, 27);
}

#include "ConsoleKeys.h"

#include <cerrno>
#include <mutex>
#include <optional>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

constexpr uint16_t E(int N) {
  return static_cast<uint16_t>(ConsoleKeyExtended + N);
}
constexpr uint16_t N = ConsoleKeyNoCode;

constexpr uint16_t VK_BACK = 0x08, VK_TAB = 0x09, VK_RETURN = 0x0D, VK_ESCAPE = 0x1B,
                   VK_SPACE = 0x20, VK_PRIOR = 0x21, VK_NEXT = 0x22, VK_END = 0x23, VK_HOME = 0x24,
                   VK_LEFT = 0x25, VK_UP = 0x26, VK_RIGHT = 0x27, VK_DOWN = 0x28, VK_INSERT = 0x2D,
                   VK_DELETE = 0x2E, VK_NUMPAD0 = 0x60, VK_MULTIPLY = 0x6A, VK_ADD = 0x6B,
                   VK_SUBTRACT = 0x6D, VK_DECIMAL = 0x6E, VK_DIVIDE = 0x6F, VK_F1 = 0x70,
                   VK_OEM_1 = 0xBA, VK_OEM_PLUS = 0xBB, VK_OEM_COMMA = 0xBC, VK_OEM_MINUS = 0xBD,
                   VK_OEM_PERIOD = 0xBE, VK_OEM_2 = 0xBF, VK_OEM_3 = 0xC0, VK_OEM_4 = 0xDB,
                   VK_OEM_5 = 0xDC, VK_OEM_6 = 0xDD, VK_OEM_7 = 0xDE;

constexpr uint32_t AltPressed = ConsoleLeftAltPressed | ConsoleRightAltPressed;
constexpr uint32_t CtrlPressed = ConsoleLeftCtrlPressed | ConsoleRightCtrlPressed;

bool IsKeypadRow(const TConsoleKeyRow& R) {
  return R.VirtualKey >= VK_NUMPAD0 && R.VirtualKey <= VK_DIVIDE;
}

// The main-keyboard row that types Ch (US layout), alone or with Shift.
int RowOfChar(char Ch, bool& Shifted) {
  const auto c = static_cast<uint16_t>(static_cast<uint8_t>(Ch));
  for (int i = 0; i < ConsoleKeyTableRows; ++i) {
    const TConsoleKeyRow& r = ConsoleKeyTable[i];
    if (IsKeypadRow(r)) continue;
    if (r.Alone == c || r.Shift == c) {
      Shifted = r.Alone != c;
      return i;
    }
  }
  return -1;
}

void SetKey(TConsoleKeyEvent& Ev, uint16_t VK, uint32_t State, char16_t Ch) {
  Ev.VirtualKey = VK;
  Ev.ControlKeyState = State;
  Ev.UnicodeChar = Ch;
}

// xterm modifier parameter: 1 + (Shift 1, Alt 2, Ctrl 4, Meta 8).
uint32_t ModifierState(int M) {
  if (M < 2) return 0;
  const int bits = M - 1;
  uint32_t s = 0;
  if (bits & 1) s |= ConsoleShiftPressed;
  if (bits & (2 | 8)) s |= ConsoleLeftAltPressed;
  if (bits & 4) s |= ConsoleLeftCtrlPressed;
  return s;
}

size_t Utf8Length(uint8_t Lead) {
  if (Lead >= 0xF0 && Lead <= 0xF4) return 4;
  if (Lead >= 0xE0) return Lead <= 0xEF ? 3 : 0;
  if (Lead >= 0xC2) return 2;
  return 0;
}

// One byte or UTF-8 character that is not an escape sequence.
size_t DecodePlain(const char* P, size_t Len, TConsoleKeyEvent& Ev) {
  const auto b = static_cast<uint8_t>(P[0]);
  if (b == 0) { // Ctrl+Space and Ctrl+2 send NUL
    SetKey(Ev, VK_SPACE, ConsoleLeftCtrlPressed, 0);
  } else if (b == 127 || b == 8) { // the Backspace key sends DEL on most terminals
    SetKey(Ev, VK_BACK, 0, 8);
  } else if (b == 9) {
    SetKey(Ev, VK_TAB, 0, 9);
  } else if (b == 13) {
    SetKey(Ev, VK_RETURN, 0, 13);
  } else if (b == 10) {
    SetKey(Ev, VK_RETURN, ConsoleLeftCtrlPressed, 10);
  } else if (b <= 26) {
    SetKey(Ev, static_cast<uint16_t>('A' + b - 1), ConsoleLeftCtrlPressed, b);
  } else if (b >= 28 && b <= 31) {
    static constexpr uint16_t vk[] = {VK_OEM_5, VK_OEM_6, '6', VK_OEM_MINUS};
    SetKey(Ev, vk[b - 28], ConsoleLeftCtrlPressed, b);
  } else if (b < 127) {
    bool shifted = false;
    int row = RowOfChar(static_cast<char>(b), shifted);
    SetKey(Ev, row < 0 ? 0 : ConsoleKeyTable[row].VirtualKey, shifted ? ConsoleShiftPressed : 0, b);
  } else {
    const size_t n = Utf8Length(b);
    uint32_t cp = 0;
    bool ok = n > 0 && n <= Len;
    if (ok) {
      cp = b & (0xFF >> (n + 1));
      for (size_t i = 1; i < n && ok; ++i) {
        const auto c = static_cast<uint8_t>(P[i]);
        ok = (c & 0xC0) == 0x80;
        cp = (cp << 6) | (c & 0x3F);
      }
    }
    if (!ok) {
      SetKey(Ev, 0, 0, b); // not UTF-8: the byte as a Latin-1 character
      return 1;
    }
    // A character beyond the 16-bit range comes as its trailing surrogate.
    SetKey(Ev, 0, 0, static_cast<char16_t>(cp <= 0xFFFF ? cp : 0xDC00 | (cp & 0x3FF)));
    return n;
  }
  return 1;
}

void SetFunctionKey(TConsoleKeyEvent& Ev, int Index, uint32_t State) {
  SetKey(Ev, static_cast<uint16_t>(VK_F1 + Index), State, 0);
}

// The final letters that CSI and SS3 sequences share: cursor keys, End and
// Home, and F1 to F4.
bool SetCursorOrFunctionKey(TConsoleKeyEvent& Ev, char Final, uint32_t State) {
  static constexpr struct {
    char Final;
    uint16_t VK;
  } Cursor[] = {{'A', VK_UP},   {'B', VK_DOWN}, {'C', VK_RIGHT},
                {'D', VK_LEFT}, {'F', VK_END},  {'H', VK_HOME}};
  for (const auto& k : Cursor)
    if (k.Final == Final) {
      SetKey(Ev, k.VK, State, 0);
      return true;
    }
  if (Final >= 'P' && Final <= 'S') {
    SetFunctionKey(Ev, Final - 'P', State);
    return true;
  }
  return false;
}

// ESC [ ... : cursor, editing and function keys with their modifiers.
size_t DecodeCSI(const char* P, size_t Len, TConsoleKeyEvent& Ev) {
  size_t i = 2;
  if (i < Len && P[i] == '[') { // Linux console: ESC [ [ A..E are F1..F5
    if (i + 1 < Len && P[i + 1] >= 'A' && P[i + 1] <= 'E') {
      SetFunctionKey(Ev, P[i + 1] - 'A', 0);
      return i + 2;
    }
    return std::min(Len, i + 2);
  }
  int params[4] = {0, 0, 0, 0};
  int count = 0;
  bool any = false, privateMarker = false;
  for (; i < Len; ++i) {
    const char c = P[i];
    if (c >= '0' && c <= '9') {
      if (params[count] < 10000) params[count] = params[count] * 10 + (c - '0');
      any = true;
    } else if (c == ';') {
      if (count < 3) ++count;
      any = true;
    } else if (c >= '<' && c <= '?') {
      privateMarker = true;
    } else {
      break;
    }
  }
  if (i >= Len) return Len; // cut off: no key
  const char final = P[i];
  size_t used = i + 1;
  if (final == 'M' && !any && !privateMarker) return std::min(Len, used + 3); // mouse report
  if (privateMarker) return used;                                             // mouse and others
  const int key = params[0];
  uint32_t state = ModifierState(params[1]);
  if (SetCursorOrFunctionKey(Ev, final, state)) return used;
  switch (final) {
  case 'E':
  case 'G': // keypad 5 without NumLock
    SetKey(Ev, VK_NUMPAD0 + 5, state | ConsoleShiftPressed, 0);
    break;
  case 'Z':
    SetKey(Ev, VK_TAB, state | ConsoleShiftPressed, 0);
    break;
  case '~':
  case '$':
  case '^':
  case '@': {
    if (final == '$') state |= ConsoleShiftPressed; // rxvt modifier forms
    if (final == '^') state |= ConsoleLeftCtrlPressed;
    if (final == '@') state |= ConsoleShiftPressed | ConsoleLeftCtrlPressed;
    static constexpr uint16_t nav[] = {0,        VK_HOME, VK_INSERT, VK_DELETE, VK_END,
                                       VK_PRIOR, VK_NEXT, VK_HOME,   VK_END};
    if (key >= 1 && key <= 8) {
      SetKey(Ev, nav[key], state, 0);
    } else if (key >= 11 && key <= 15) {
      SetFunctionKey(Ev, key - 11, state);
    } else if (key >= 17 && key <= 21) {
      SetFunctionKey(Ev, key - 12, state);
    } else if (key == 23 || key == 24) {
      SetFunctionKey(Ev, key - 13, state);
    }
    break;
  }
  default:
    break; // focus reports and the like: no key
  }
  return used;
}

// ESC O ... : cursor and function keys in application mode, keypad keys.
size_t DecodeSS3(const char* P, size_t Len, TConsoleKeyEvent& Ev) {
  size_t i = 2;
  int m = 0;
  while (i < Len && P[i] >= '0' && P[i] <= '9')
    m = std::min(m * 10 + (P[i++] - '0'), 1000);
  if (i >= Len) return Len;
  const uint32_t state = ModifierState(m);
  const char c = P[i];
  if (SetCursorOrFunctionKey(Ev, c, state)) return i + 1;
  switch (c) {
  case 'M':
    SetKey(Ev, VK_RETURN, state, 13);
    break;
  case 'j':
    SetKey(Ev, VK_MULTIPLY, state, '*');
    break;
  case 'k':
    SetKey(Ev, VK_ADD, state, '+');
    break;
  case 'm':
    SetKey(Ev, VK_SUBTRACT, state, '-');
    break;
  case 'n':
    SetKey(Ev, VK_DECIMAL, state, '.');
    break;
  case 'o':
    SetKey(Ev, VK_DIVIDE, state, '/');
    break;
  default:
    if (c >= 'p' && c <= 'y')
      SetKey(Ev, static_cast<uint16_t>(VK_NUMPAD0 + (c - 'p')), state,
             static_cast<char16_t>('0' + (c - 'p')));
    break;
  }
  return i + 1;
}

void AddAlt(TConsoleKeyEvent& Ev) {
  Ev.ControlKeyState |= ConsoleLeftAltPressed;
  Ev.UnicodeChar = 0; // Alt combinations carry no character: the table decides
}

size_t DecodeEscape(const char* P, size_t Len, TConsoleKeyEvent& Ev) {
  if (Len == 1) {
    SetKey(Ev, VK_ESCAPE, 0, 27);
    return 1;
  }
  const char c = P[1];
  if (c == '[') return DecodeCSI(P, Len, Ev);
  if (c == 'O' && Len > 2) return DecodeSS3(P, Len, Ev);
  if (c == 0x1B) {
    // ESC before a whole sequence: the sequence with Alt.
    if (Len > 2 && (P[2] == '[' || P[2] == 'O')) {
      size_t used = DecodeEscape(P + 1, Len - 1, Ev);
      if (Ev.VirtualKey != 0) AddAlt(Ev);
      return used + 1;
    }
    SetKey(Ev, VK_ESCAPE, ConsoleLeftAltPressed, 0);
    return 2;
  }
  if (static_cast<uint8_t>(c) < 0x80) {
    TConsoleKeyEvent k;
    DecodePlain(P + 1, Len - 1, k);
    if (k.VirtualKey != 0) {
      Ev = k;
      AddAlt(Ev);
      return 2;
    }
  }
  SetKey(Ev, VK_ESCAPE, 0, 27); // Escape, then a key of its own
  return 1;
}

// True when P[0..Len) is the start of a key whose bytes are not all there.
bool KeyIncomplete(const char* P, size_t Len) {
  const auto b = static_cast<uint8_t>(P[0]);
  if (b == 0x1B) {
    if (Len == 1) return true;
    if (P[1] == '[') {
      if (Len == 2) return true;
      if (P[2] == '[') return Len == 3;
      for (size_t i = 2; i < Len; ++i) {
        const char c = P[i];
        if ((c >= '0' && c <= '9') || c == ';' || (c >= '<' && c <= '?')) continue;
        if (c == 'M' && i == 2) return Len < 6; // mouse report: three more bytes
        return false;
      }
      return true;
    }
    if (P[1] == 'O') {
      for (size_t i = 2; i < Len; ++i)
        if (P[i] < '0' || P[i] > '9') return false;
      return true;
    }
    if (P[1] == 0x1B)
      return Len == 2 || ((P[2] == '[' || P[2] == 'O') && KeyIncomplete(P + 1, Len - 1));
    return false;
  }
  if (b >= 0xC2) {
    const size_t n = Utf8Length(b);
    if (n == 0 || Len >= n) return false;
    for (size_t i = 1; i < Len; ++i)
      if ((static_cast<uint8_t>(P[i]) & 0xC0) != 0x80) return false;
    return true;
  }
  return false;
}

// Terminal state. Standard input is the console's input; the output needs no
// code-page switch here: it is written as UTF-8 already.
constexpr int InputFd = 0;
std::mutex KeyLock;
std::string InputBytes; // read from the terminal, not yet answered
uint16_t PendingCode = 0;

// Raw input for the lifetime of the object: no line editing, no echo, no
// signals from Ctrl+C, no flow control, CR kept as CR.
class TRawInput {
public:
  explicit TRawInput(int Fd) : FFd(Fd) {
    FActive = tcgetattr(Fd, &FSaved) == 0;
    if (!FActive) return;
    termios t = FSaved;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(Fd, TCSANOW, &t);
  }
  ~TRawInput() {
    if (FActive) tcsetattr(FFd, TCSANOW, &FSaved);
  }
  TRawInput(const TRawInput&) = delete;
  TRawInput& operator=(const TRawInput&) = delete;

private:
  int FFd;
  termios FSaved{};
  bool FActive = false;
};

// Bytes read within TimeoutMs (-1: wait without limit); 0 when none came,
// -1 at the end of the input or on an error.
int ReadAvailable(int TimeoutMs) {
  pollfd pfd{InputFd, POLLIN, 0};
  int r;
  do
    r = poll(&pfd, 1, TimeoutMs);
  while (r < 0 && errno == EINTR);
  if (r == 0) return 0;
  if (r < 0) return -1;
  char buf[256];
  ssize_t n;
  do
    n = read(InputFd, buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return -1;
  InputBytes.append(buf, static_cast<size_t>(n));
  return static_cast<int>(n);
}

// A terminal writes a whole escape sequence at once; allow it a moment.
void CompleteInput() {
  while (!TerminalInputComplete(InputBytes.data(), InputBytes.size()) && ReadAvailable(30) > 0) {
  }
}

bool BufferHoldsKey() {
  size_t i = 0;
  while (i < InputBytes.size()) {
    TConsoleKeyEvent ev;
    i += DecodeTerminalKey(InputBytes.data() + i, InputBytes.size() - i, ev);
    if (ConsoleKeyAnswer(ev) >= 0) return true;
  }
  return false;
}

} // namespace

const TConsoleKeyRow ConsoleKeyTable[ConsoleKeyTableRows] = {
    // key, alone, Shift, Ctrl, Alt
    {VK_BACK, 8, 8, 127, E(14)},
    {VK_TAB, 9, E(15), E(148), E(165)},
    {VK_RETURN, 13, 13, 10, E(166)},
    {VK_ESCAPE, 27, 27, 27, E(1)},
    {VK_SPACE, ' ', ' ', E(3), ' '},
    {'0', '0', ')', N, E(129)},
    {'1', '1', '!', N, E(120)},
    {'2', '2', '@', E(3), E(121)},
    {'3', '3', '#', N, E(122)},
    {'4', '4', '$', N, E(123)},
    {'5', '5', '%', N, E(124)},
    {'6', '6', '^', 30, E(125)},
    {'7', '7', '&', N, E(126)},
    {'8', '8', '*', N, E(127)},
    {'9', '9', '(', N, E(128)},
    {'A', 'a', 'A', 1, E(30)},
    {'B', 'b', 'B', 2, E(48)},
    {'C', 'c', 'C', 3, E(46)},
    {'D', 'd', 'D', 4, E(32)},
    {'E', 'e', 'E', 5, E(18)},
    {'F', 'f', 'F', 6, E(33)},
    {'G', 'g', 'G', 7, E(34)},
    {'H', 'h', 'H', 8, E(35)},
    {'I', 'i', 'I', 9, E(23)},
    {'J', 'j', 'J', 10, E(36)},
    {'K', 'k', 'K', 11, E(37)},
    {'L', 'l', 'L', 12, E(38)},
    {'M', 'm', 'M', 13, E(50)},
    {'N', 'n', 'N', 14, E(49)},
    {'O', 'o', 'O', 15, E(24)},
    {'P', 'p', 'P', 16, E(25)},
    {'Q', 'q', 'Q', 17, E(16)},
    {'R', 'r', 'R', 18, E(19)},
    {'S', 's', 'S', 19, E(31)},
    {'T', 't', 'T', 20, E(20)},
    {'U', 'u', 'U', 21, E(22)},
    {'V', 'v', 'V', 22, E(47)},
    {'W', 'w', 'W', 23, E(17)},
    {'X', 'x', 'X', 24, E(45)},
    {'Y', 'y', 'Y', 25, E(21)},
    {'Z', 'z', 'Z', 26, E(44)},
    {VK_PRIOR, E(73), E(73), E(132), E(153)},
    {VK_NEXT, E(81), E(81), E(118), E(161)},
    {VK_END, E(79), E(79), E(117), E(159)},
    {VK_HOME, E(71), E(71), E(119), E(151)},
    {VK_LEFT, E(75), E(75), E(115), E(155)},
    {VK_UP, E(72), E(72), E(141), E(152)},
    {VK_RIGHT, E(77), E(77), E(116), E(157)},
    {VK_DOWN, E(80), E(80), E(145), E(160)},
    {VK_INSERT, E(82), E(82), E(146), E(162)},
    {VK_DELETE, E(83), E(83), E(147), E(163)},
    {VK_NUMPAD0 + 0, '0', E(82), E(146), N},
    {VK_NUMPAD0 + 1, '1', E(79), E(117), N},
    {VK_NUMPAD0 + 2, '2', E(80), E(145), N},
    {VK_NUMPAD0 + 3, '3', E(81), E(118), N},
    {VK_NUMPAD0 + 4, '4', E(75), E(115), N},
    {VK_NUMPAD0 + 5, '5', E(76), E(143), N},
    {VK_NUMPAD0 + 6, '6', E(77), E(116), N},
    {VK_NUMPAD0 + 7, '7', E(71), E(119), N},
    {VK_NUMPAD0 + 8, '8', E(72), E(141), N},
    {VK_NUMPAD0 + 9, '9', E(73), E(132), N},
    {VK_MULTIPLY, '*', '*', E(150), E(55)},
    {VK_ADD, '+', '+', E(144), E(78)},
    {VK_SUBTRACT, '-', '-', E(142), E(74)},
    {VK_DECIMAL, '.', E(83), E(147), N},
    {VK_DIVIDE, '/', '/', E(149), E(164)},
    {VK_F1 + 0, E(59), E(84), E(94), E(104)},
    {VK_F1 + 1, E(60), E(85), E(95), E(105)},
    {VK_F1 + 2, E(61), E(86), E(96), E(106)},
    {VK_F1 + 3, E(62), E(87), E(97), E(107)},
    {VK_F1 + 4, E(63), E(88), E(98), E(108)},
    {VK_F1 + 5, E(64), E(89), E(99), E(109)},
    {VK_F1 + 6, E(65), E(90), E(100), E(110)},
    {VK_F1 + 7, E(66), E(91), E(101), E(111)},
    {VK_F1 + 8, E(67), E(92), E(102), E(112)},
    {VK_F1 + 9, E(68), E(93), E(103), E(113)},
    {VK_F1 + 10, E(133), E(135), E(137), E(139)},
    {VK_F1 + 11, E(134), E(136), E(138), E(140)},
    {VK_OEM_5, '\\', '|', 28, E(43)},
    {VK_OEM_2, '/', '?', N, E(53)},
    {VK_OEM_MINUS, '-', '_', 31, E(130)},
    {VK_OEM_PLUS, '=', '+', N, E(131)},
    {VK_OEM_4, '[', '{', 27, E(26)},
    {VK_OEM_6, ']', '}', 29, E(27)},
    {VK_OEM_1, ';', ':', N, E(39)},
    {VK_OEM_7, '\'', '"', N, E(40)},
    {VK_OEM_COMMA, ',', '<', N, E(51)},
    {VK_OEM_PERIOD, '.', '>', N, E(52)},
    {VK_OEM_3, '`', '~', N, E(41)},
};

int ConsoleKeyRowOf(uint16_t VirtualKey) {
  if (VirtualKey == 0) return -1;
  for (int i = 0; i < ConsoleKeyTableRows; ++i)
    if (ConsoleKeyTable[i].VirtualKey == VirtualKey) return i;
  return -1;
}

uint16_t KeyCodeForState(uint32_t ControlKeyState, int Row, char16_t KeyChar) {
  if (Row < 0 || Row >= ConsoleKeyTableRows) return ConsoleKeyNoCode;
  const TConsoleKeyRow& r = ConsoleKeyTable[Row];
  if (ControlKeyState & AltPressed) return r.Alt;
  if (ControlKeyState & CtrlPressed) return r.Ctrl;
  if (ControlKeyState & ConsoleShiftPressed) return r.Shift;
  if (r.VirtualKey >= 'A' && r.VirtualKey <= 'Z') return KeyChar;
  return r.Alone;
}

size_t DecodeTerminalKey(const char* P, size_t Len, TConsoleKeyEvent& Ev) {
  Ev = TConsoleKeyEvent();
  if (Len == 0) return 0;
  if (P[0] == 0x1B) return DecodeEscape(P, Len, Ev);
  return DecodePlain(P, Len, Ev);
}

bool TerminalInputComplete(const char* P, size_t Len) {
  size_t i = 0;
  while (i < Len) {
    if (KeyIncomplete(P + i, Len - i)) return false;
    TConsoleKeyEvent ev;
    i += DecodeTerminalKey(P + i, Len - i, ev);
  }
  return true;
}

int ConsoleKeyAnswer(const TConsoleKeyEvent& Ev) {
  // Characters above 255 come back cut to their low byte.
  if ((Ev.UnicodeChar & 0xFF) != 0) return Ev.UnicodeChar & 0xFF;
  const uint16_t code =
      KeyCodeForState(Ev.ControlKeyState, ConsoleKeyRowOf(Ev.VirtualKey), Ev.UnicodeChar);
  if (code != ConsoleKeyNoCode && code >= ConsoleKeyExtended) return code;
  return -1;
}

std::string ConsoleKeyAnswersFromBytes(std::string_view Bytes) {
  std::string out;
  size_t i = 0;
  while (i < Bytes.size()) {
    TConsoleKeyEvent ev;
    i += DecodeTerminalKey(Bytes.data() + i, Bytes.size() - i, ev);
    const int a = ConsoleKeyAnswer(ev);
    if (a < 0) continue;
    if (a >= ConsoleKeyExtended) {
      out.push_back('\0');
      out.push_back(static_cast<char>(a & 0xFF));
    } else {
      out.push_back(static_cast<char>(a));
    }
  }
  return out;
}

bool ConsoleKeyPressed() {
  std::lock_guard<std::mutex> lock(KeyLock);
  if (!isatty(InputFd)) return false;
  if (BufferHoldsKey()) return true;
  // Keys typed before the switch to raw mode become readable with it.
  TRawInput raw(InputFd);
  while (ReadAvailable(0) > 0) {
  }
  CompleteInput();
  return BufferHoldsKey();
}

char ReadConsoleKey() {
  std::lock_guard<std::mutex> lock(KeyLock);
  if (PendingCode != 0) {
    const auto code = static_cast<char>(PendingCode);
    PendingCode = 0;
    return code;
  }
  std::optional<TRawInput> raw;
  if (isatty(InputFd)) raw.emplace(InputFd);
  for (;;) {
    if (InputBytes.empty() && ReadAvailable(-1) < 0) return 0; // end of input
    CompleteInput();
    TConsoleKeyEvent ev;
    size_t used = DecodeTerminalKey(InputBytes.data(), InputBytes.size(), ev);
    InputBytes.erase(0, used);
    const int a = ConsoleKeyAnswer(ev);
    if (a < 0) continue;
    if (a >= ConsoleKeyExtended) {
      PendingCode = static_cast<uint16_t>(a & 0xFF);
      return 0;
    }
    return static_cast<char>(a);
  }
}

int PollConsoleLine(int TimeoutMs, std::string& Line) {
  auto TakeLine = [&Line] {
    const size_t End = InputBytes.find_first_of("\r\n");
    if (End == std::string::npos) return false;
    Line = InputBytes.substr(0, End);
    InputBytes.erase(0, End + 1);
    return true;
  };
  {
    std::lock_guard<std::mutex> lock(KeyLock);
    if (TakeLine()) return 1;
  }
  // A process in the background of its terminal is stopped when it reads
  // from it: it only waits then. A terminal that is not the process's own
  // has no foreground to test.
  const pid_t Foreground = isatty(InputFd) ? tcgetpgrp(InputFd) : -1;
  if (Foreground != -1 && Foreground != getpgrp()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(TimeoutMs));
    return 0;
  }
  pollfd pfd{InputFd, POLLIN, 0};
  int r;
  do
    r = poll(&pfd, 1, TimeoutMs);
  while (r < 0 && errno == EINTR);
  if (r == 0) return 0;
  std::lock_guard<std::mutex> lock(KeyLock);
  if (r < 0 || ReadAvailable(0) < 0) {
    // The last line may come without its end.
    if (InputBytes.empty()) return -1;
    Line.swap(InputBytes);
    InputBytes.clear();
    return 1;
  }
  return TakeLine() ? 1 : 0;
}

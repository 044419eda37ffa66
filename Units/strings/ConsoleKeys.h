// Single key presses from the console without line editing, for the console
// loop ("Press Q to Quit."): a non-blocking test and a blocking read. Ordinary
// keys come as one character; extended keys (function and cursor keys, Alt
// combinations) as 0 followed by their PC keyboard code.
//
// The terminal is read in raw mode (termios) with poll(); its escape sequences
// are decoded into key events of the same shape as console key events
// (virtual key, modifier state, character), so one table serves both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "SysUtils.h"

// Modifier state bits of a key event.
constexpr uint32_t ConsoleRightAltPressed = 0x0001;
constexpr uint32_t ConsoleLeftAltPressed = 0x0002;
constexpr uint32_t ConsoleRightCtrlPressed = 0x0004;
constexpr uint32_t ConsoleLeftCtrlPressed = 0x0008;
constexpr uint32_t ConsoleShiftPressed = 0x0010;

// A table code: below 256 a character, 256 + n the extended key n.
constexpr uint16_t ConsoleKeyNoCode = 0xFFFF;
constexpr uint16_t ConsoleKeyExtended = 256;

struct TConsoleKeyRow {
  uint16_t VirtualKey;
  uint16_t Alone, Shift, Ctrl, Alt;
};
constexpr int ConsoleKeyTableRows = 89;
extern const TConsoleKeyRow ConsoleKeyTable[ConsoleKeyTableRows];

// Row of a virtual-key code, -1 when the key is not in the table.
int ConsoleKeyRowOf(uint16_t VirtualKey);

// Code of table row Row for the modifier state: Alt selects the Alt column,
// else Ctrl the Ctrl column, else Shift the Shift column; else the event's
// character KeyChar for the letters A to Z and the column of the key alone for
// every other key. ConsoleKeyNoCode for Row -1.
uint16_t KeyCodeForState(uint32_t ControlKeyState, int Row, char16_t KeyChar);

// One key-down event.
struct TConsoleKeyEvent {
  uint16_t VirtualKey = 0; // 0: not a key of the table
  uint32_t ControlKeyState = 0;
  char16_t UnicodeChar = 0;
};

// Decodes the first key of terminal input P[0..Len) into Ev and returns the
// number of bytes it took (0 only when Len is 0). Bytes that are no key
// (an unknown escape sequence) give an event with VirtualKey and UnicodeChar 0.
// A sequence cut off at the end of the bytes is taken as far as it goes (a
// lone ESC is the Escape key).
size_t DecodeTerminalKey(const char* P, size_t Len, TConsoleKeyEvent& Ev);
// False when the bytes end inside an escape sequence or a UTF-8 character,
// so that a reader should wait briefly for the rest.
bool TerminalInputComplete(const char* P, size_t Len);
// What ReadConsoleKey makes of an event: a character (1..255), an extended
// code (ConsoleKeyExtended + n), or -1 when the event is skipped.
int ConsoleKeyAnswer(const TConsoleKeyEvent& Ev);
// The answers successive ReadConsoleKey calls give for these bytes (an
// extended key as 0 and then its code); for tests and replays.
std::string ConsoleKeyAnswersFromBytes(std::string_view Bytes);

// True when standard input is a terminal that holds a key ReadConsoleKey will
// answer; looks only, removes nothing. False at once when standard input is
// not a terminal.
bool ConsoleKeyPressed();
// Blocks until a key is pressed. A pending extended code is answered first.
// The terminal is in raw mode meanwhile (no echo, Ctrl+C arrives as 3) and
// restored afterwards. At the end of the input 0 is answered.
char ReadConsoleKey();

// One line from standard input as it is (a terminal in its usual line mode,
// or a pipe), without its end: 1 when a line came within TimeoutMs, 0 when
// none did, -1 at the end of the input. Only complete lines are taken; keys
// typed without Enter stay for ReadConsoleKey.
int PollConsoleLine(int TimeoutMs, std::string& Line);

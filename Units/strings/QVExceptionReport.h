// Exception reports: threads and timers catch every exception at their
// boundary and hand it to HandleException with a short text naming the place.
// A program fault gets a full report (address, class, message, command line,
// stack trace, thread report) on the console, in the exceptions log and, when
// asked, in the thread's own logs; an expected failure gets one line.
//
// Stack traces: every C++ throw in the process passes through our wrapper of
// the ABI's __cxa_throw, which (while tracking is on) records the raw return
// addresses of the throwing thread with backtrace(). The last captured stack
// is kept per thread together with the thrown object's address, so a report
// shows the stack of the exception it reports when it runs in the thread that
// threw it. Symbols come from the executable's debug information (libdw) at
// report time only.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "SysUtils.h"

class TTextFile;

// ---------------------------------------------------------------------------
// Report kinds

// Ordinary: a SoftException (or descendant), the network layer's
// "EIdConnClosedGracefully", or exactly the message "Operation abgebrochen".
// Everything else is a fault and gets the full report.
bool IsOrdinaryException(const std::exception& E);

// Class name and message of any exception: the program's own classes give
// ClassName() and Message(); other std::exception classes their demangled
// type name and what().
UnicodeString ExceptionClassName(const std::exception& E);
UnicodeString ExceptionMessage(const std::exception& E);

// ---------------------------------------------------------------------------
// Reports

// Reports E (see the unit comment). Never raises. While one call runs, every
// other call (a nested one or one from another thread) does nothing.
void HandleException(const std::exception& E, bool ToThreadLogs, const UnicodeString& Where);
// For a caught exception_ptr (any thrown type; non-std types are reported as
// a fault of class "Unknown").
void HandleException(std::exception_ptr E, bool ToThreadLogs, const UnicodeString& Where);

// Writes the log entry for E to Log (an open text file), or to the exceptions
// log file when Log is nullptr. A fault's entry is the full block and is
// followed by the console line "Exception details logged to <file>"; an
// ordinary exception's entry is its message alone. Never raises.
void WriteExceptionLogEntry(const std::exception& E, const UnicodeString& Where, TTextFile* Log);
void WriteExceptionLogEntry(std::exception_ptr E, const UnicodeString& Where, TTextFile* Log);

// The full report text of a fault (lines end LF); for an ordinary
// exception only its message.
UnicodeString ExceptionReportText(const std::exception& E, const UnicodeString& Where);

// The process-wide handling flag: set while HandleException runs.
extern std::atomic<bool> HandlingException;

// Hook through which code that does not include this unit writes exception
// entries; points to WriteExceptionLogEntry from the start.
using TExceptionLogHook = void (*)(const std::exception& E, const UnicodeString& Where,
                                   TTextFile* Log);
extern std::atomic<TExceptionLogHook> ExceptionLogHook;

// ---------------------------------------------------------------------------
// Exceptions log location

// Folder of the exceptions log: "%TEMP%" at start; the program sets the
// user's own log folder, since a name in the shared temporary folder may be
// another user's. Environment references of the form %NAME%
// are expanded when the log is opened (an unset TEMP/TMP falls back to the
// program's temp folder, then to "/tmp").
// MakeWhenNeeded: a missing folder (and the folders above it) is made,
// closed to others, when a report is to be written; otherwise the report
// is not written.
void SetExceptionsLogFolder(const UnicodeString& Folder, bool MakeWhenNeeded = false);
UnicodeString ExceptionsLogFolder();
// Folder (expanded) + "/" + the executable's file name without ".exe" +
// "_Exceptions.log".
UnicodeString ExceptionsLogFileName();
// The program's file name without a ".exe" it may carry.
UnicodeString ExeBaseName();

// ---------------------------------------------------------------------------
// Stack tracking

// One captured stack: raw return addresses, the throw site first.
struct TExceptionStack {
  std::vector<void*> Frames;
  const void* ThrownObject = nullptr; // address of the exception object
};

// Switches the per-thread capture of throw-site stacks on or off.
void StartExceptionTracking();
void StopExceptionTracking();
bool ExceptionTrackingActive();

// The calling thread's last captured stack (empty when none).
TExceptionStack LastExceptionStack();
// The stack recorded for E when E is the calling thread's last thrown object;
// otherwise an empty stack.
TExceptionStack ExceptionStackOf(const std::exception& E);
// The relative address of a code address: its distance from the executable's
// load base, as an unsigned 32-bit number.
uint32_t RelativeCodeAddress(const void* Address);
// The report's address of E: the first frame of its stack inside the
// executable, relative to the load base; 0 when no stack is known.
uint32_t ExceptionRelativeAddress(const std::exception& E);
// The trace lines of a stack, one frame a line: the relative address, the
// function and the offset into it, and the source line with the line offset
// from the function's start where debug information has them.
std::vector<UnicodeString> StackTraceLines(const TExceptionStack& Stack);

// ---------------------------------------------------------------------------
// Unit start and end: "QVExceptionReport ini" checkpoint, stack tracking on,
// the log hook set; the end stops tracking and clears the folder text.
void InitQVExceptionReport();
void FinalizeQVExceptionReport();

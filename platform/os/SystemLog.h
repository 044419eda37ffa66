// The system log: entries go to the journal over its native datagram
// protocol, with fields of their own, and where no journal runs to the
// syslog socket as one line. Both sockets are settings of the writer.
#pragma once

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

struct TSystemLogEntry {
  int Priority = 6; // syslog's levels: 3 error, 4 warning, 5 notice, 6 information
  std::string Identifier;
  std::string Message;
  // The line syslog gets where no journal runs (it has no fields); the
  // message when empty.
  std::string SyslogMessage;
  // Further journal fields: names of capitals, digits and "_", not starting
  // with "_" (the journal's own).
  std::vector<std::pair<std::string, std::string>> Fields;
};

struct TSystemLogSockets {
  std::string Journal = "/run/systemd/journal/socket";
  std::string Syslog = "/dev/log";
  // The standard paths, or those QUORVANTA_JOURNAL_SOCKET and
  // QUORVANTA_SYSLOG_SOCKET name.
  static TSystemLogSockets FromEnvironment();
};

// Where an entry went.
enum class TSystemLogSink { None, Journal, Syslog };

// Writes the entry to the journal, else to syslog.
TSystemLogSink WriteSystemLog(const TSystemLogSockets& Sockets, const TSystemLogEntry& Entry);

// The journal's datagram for the entry: "NAME=value\n" per field, a value
// that holds a line break as "NAME\n", its length as 64-bit little-endian,
// the value and "\n".
std::string JournalDatagram(const TSystemLogEntry& Entry);
// The syslog line for the entry: "<PRI>Mmm dd hh:mm:ss IDENT[PID]: MESSAGE"
// with the user facility; line breaks in the message become blanks.
std::string SyslogDatagram(const TSystemLogEntry& Entry, time_t When, pid_t Pid);

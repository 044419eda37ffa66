// One byte channel of a remote command or shell: what the shell adapter and
// the SCP framing speak over. The SSH layer gives one per session channel;
// anything else that carries a command's standard streams may stand in.
// Every wait is bounded by the caller's time-out and the abort flag.
#pragma once

#include <cstddef>
#include <string>

#include "NetStream.h"

class TSshByteChannel {
public:
  virtual ~TSshByteChannel() = default;

  // Writes all of Data; throws ENetError when the channel is gone,
  // ENetTimeout or ENetAborted.
  virtual void Write(const void* Data, size_t Size) = 0;
  void Write(const std::string& Data) { Write(Data.data(), Data.size()); }

  // Reads up to Size bytes of the standard output, waiting at most
  // TimeoutMs for the first byte. Answers 0 only at the end of the output;
  // throws ENetTimeout when nothing came in time, ENetAborted on the flag.
  virtual size_t Read(void* Data, size_t Size, int TimeoutMs) = 0;

  // The error output that has arrived so far, without waiting.
  virtual std::string TakeStdErr() = 0;

  // Ends the standard input of the remote side.
  virtual void SendEof() = 0;

  // The remote command's exit status once it ended, else -1.
  virtual int ExitStatus() = 0;

  virtual void Close() = 0;
};

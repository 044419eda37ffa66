// The little of the scheduler pipes that one-shot commands need: one command
// record sent to a pipe of the running scheduler. A pipe is a stream socket
// (see Pipes.h); a message is its length (32 bits, little
// endian) and then the 3209-byte record, whose first byte is the command.
#pragma once

#include <cstdint>
#include <string>

#include "SyncCommTypes.h"
#include "SysUtils.h"

// Offsets of the record's strings (a length byte, then at most 255 bytes).
constexpr size_t SyncCommProfileNameOffset = 1896;
constexpr size_t SyncCommINIPathOffset = 2953;

// A connection to the pipe, waiting up to TimeoutMs; -1 (Why set) when no
// process of this user (or root) serves it.
int ConnectSchedulerPipe(const std::string& PipeName, int TimeoutMs, UnicodeString& Why);
// Sends a fresh record with Msg (and the UTF-8 texts of the changed
// profile and of the configuration file, each cut to 255 bytes) on Fd,
// waiting until it is written; false (Why set) when it could not be.
bool SendSchedulerCommand(int Fd, uint8_t Msg, UnicodeString& Why,
                          const std::string& ProfileNameUTF8 = std::string(),
                          const std::string& INIPathUTF8 = std::string());

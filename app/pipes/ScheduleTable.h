// The rows of the table of scheduled profiles, as the scheduler keeps them
// and sends them to the clients of its pipe, and the short UTF-8 texts of
// the pipe records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "SysUtils.h"

#pragma pack(push, 1)
// A length byte and up to Cap bytes of UTF-8; the tail stays zero.
template <size_t Cap> struct TShortUTF8 {
  uint8_t Len = 0;
  char Text[Cap] = {};
  // A length byte from another process may claim more than the room.
  std::string Get() const { return std::string(Text, Len < Cap ? Len : Cap); }
  // Cut to Cap bytes, never inside a UTF-8 sequence.
  void Set(const std::string& S);
};

// One row of the scheduled-profile table; sent unchanged to pipe clients.
struct TScheduledProfile {
  TDateTime schNextRun = 0;
  TDateTime schOrigNextRun = 0;
  TShortUTF8<255> schProfileNameUTF8;
  TShortUTF8<255> schLeftPathUTF8;
  TShortUTF8<255> schRightPathUTF8;
  TDateTime schLastRun = 0;
  TDateTime schMinimumNextRun = 0;
  TDateTime schMinimumInterval = 0;
  TDateTime schLastImportantProgressReceived = 0;
  TDateTime schLastStatusReceived = 0;
  TShortUTF8<251> schLastRunResultUTF8;
  int32_t schLastRunID = 0;
  uint8_t schUserEnvVars = 0;
  uint8_t schFlags = 0;
  uint8_t schHasBeenNotifiedOfChanges = 0;
  uint32_t schPipeNum = 0;
};
#pragma pack(pop)
static_assert(sizeof(TScheduledProfile) == 1087);

// The host operations of the web GUI: the profile store and the scheduler as
// both servers reach them, the internal one through this table and an outside
// web-server module through the same callbacks handed to it. Texts are
// null-terminated UTF-16 owned by the host; a returned pointer stays valid
// until the next call that writes the same reply slot.
#pragma once

#include <cstdint>

#include "SysUtils.h"

struct TProfileListArray; // the host's page of profile rows

struct TWebServHooks {
  const char* (*ExportProfilesXml)(const char16_t* ProfileName, int32_t Unused) = nullptr;
  bool (*DeleteProfile)(const char16_t* ProfileName) = nullptr;
  bool (*RunProfile)(const char16_t* ProfileName) = nullptr;
  // A run that accepts new servers' keys and certificates ("/ACCEPTSERVER").
  bool (*RunProfileAcceptingServers)(const char16_t* ProfileName) = nullptr;
  const char16_t* (*UnimplementedQuery)() = nullptr;
  TProfileListArray* (*WholeProfileList)(int32_t Unused) = nullptr;
  TProfileListArray* (*ProfileListPage)(int32_t Unused, int32_t FirstRow,
                                        int32_t LastRow) = nullptr;
  // The internal server passes a profile object of the host and its class's
  // size as the image.
  const char16_t* (*LoadProfile)(const char16_t* ProfileName, void* Image, int32_t Size) = nullptr;
  int32_t (*ProfileCount)(int32_t Unused) = nullptr;
  const char16_t* (*SaveProfile)(void* Image) = nullptr;
  const char16_t* (*FreeProfile)(void* Image) = nullptr;
  const char16_t* (*ProgressJson)(const char16_t* CommaNames) = nullptr;
  bool (*StopProfile)(const char16_t* ProfileName) = nullptr;
  const char16_t* (*SchedulerStatus)(uint8_t* Running) = nullptr;
  const char16_t* (*SchedulerCommand)(const char16_t* Command) = nullptr;
};

// Filled by the host at program start; empty entries until then.
extern TWebServHooks WebServ;

// The internal server's start (its status text) and stop, which the web GUI's
// start uses when no outside module serves.
UnicodeString StartInternalWebServer();
void StopInternalWebServer();

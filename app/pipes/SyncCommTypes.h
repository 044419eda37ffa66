// The messages of the scheduler pipes: the 3209-byte record that carries
// commands to the scheduler and its notices back, the table of scheduled
// profiles and the packets of remote profile editing.
//
// A message's kind is read from its first bytes: a packet and the table
// begin with a marker text ("Quorvanta." ...) and carry their own size; a
// message without a marker whose size is a multiple of 3209 is records (a
// record's first byte is a command number below 26, never a marker's "Q").
// The size alone never decides: 3209 table rows are as many bytes as 1087
// records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "PipeNames.h"
#include "ScheduleTable.h"
#include "SysUtils.h"

inline const char* const MainSchedulerPipeName = "Quorvanta.MainInterProcessPipe";
inline const char* const SecondarySchedulerPipeName = "Quorvanta.SecondaryInterProcessPipe";
constexpr size_t SyncCommRecordSize = 3209;

enum TSyncCommMessages : uint8_t {
  msgNone = 0,
  msgUpdateProfileListAndStartTimer = 1,
  msgStopTimer = 2,
  msgStartTimer = 3,
  msgEndTimerProcess = 4,
  msgUpdateProfileDetails = 5,
  msgShowMainWindow = 6,
  msgStopAll = 7,
  msgEnquireGrid = 8,
  msgCancel = 9,
  msgUpdateProfileListWithINI = 10,
  msgCancelProfile = 11,
  msgManuallyRunningInfoOBSOLETE = 12,
  msgGoodBye = 13,
  msgTrayStatus = 14,
  msgStopTimerAndClosePipe = 15,
  msgUpdateProgramSettings = 16,
  msgRunUserProfile = 17,
  msgGetProfileINI = 18,
  msgGetProfileList = 19,
  msgUpdateSoftware = 20,
  msgReinstallSoftware = 21,
  msgEnquireStatus = 22,
  msgPauseProfile = 23,
  msgResumeProfile = 24,
  msgUpgradeSoftware = 25,
};
constexpr uint8_t msgHighest = 25;

enum TSchedulerActions : uint8_t {
  tsaNone = 0,
  tsaStopped = 1,
  tsaStopping = 2,
  tsaStarting = 3,
  tsaSchedulerRunning = 4,
  tsaTerminating = 5,
  tsaStatusUpdate = 6,
  tsaUpdateGrid = 7,
  tsaProgress = 8,
  tsaWaitState = 9,
  tsaException = 10,
  tsaProgressText = 11,
  tsaShowMainProgram = 12,
  tsaParallelProgress = 13,
  tsaMinimizeMainProgram = 14,
  tsaCloseMainProgram = 15,
  tsaToggleMainProgram = 16,
  tsaRunningProfile = 17,
  tsaStoppedOrOffline = 18,
  tsaNoScheduledProfiles = 19,
  tsaBufferReceived = 20,
  tsaCannotSendINI = 21,
};
constexpr uint8_t tsaHighest = 21;

// Names for logs ("?" beyond the enumerations).
const char* SchedulerActionLogName(uint8_t Action);
const char* SyncCommMessageLogName(uint8_t Msg);

#pragma pack(push, 1)
struct TSyncCommRecord {
  uint8_t Msg = 0;
  uint8_t RunEndedMark = 0;
  uint8_t Reserved2 = 0;
  uint8_t CancelIsSkip = 0;
  uint8_t SchedulerRunning = 0;
  uint8_t ActivityFlag = 0;
  uint8_t Reserved6[4] = {};
  TDateTime SentAt = 0;
  TDateTime NextRunAt = 0;
  TShortUTF8<255> RunningProfileNameUTF8;
  TShortUTF8<255> NextProfileNameUTF8;
  TShortUTF8<255> RemoteEditPassword;
  TShortUTF8<255> LogFileNameUTF8;
  uint8_t Reserved1050[40] = {};
  uint8_t ServiceMode = 0;
  uint8_t Reserved1091[4] = {};
  uint8_t Action = 0;
  TShortUTF8<255> HintTextUTF8;
  TShortUTF8<255> StatusTextUTF8;
  uint8_t Reserved1608[4] = {};
  int32_t NextRunNo = 0;
  int64_t ProgressPosition = 0;
  int64_t ProgressTotal = 0;
  int32_t StepNumber = 0;
  int32_t StepCount = 0;
  TShortUTF8<255> UserNameUTF8;
  TShortUTF8<255> ProfileNameUTF8;
  TDateTime LastRun = 0;
  TDateTime LastRunNoError = 0;
  TShortUTF8<255> LastRunReportUTF8;
  TShortUTF8<255> RunProfileNameUTF8;
  TShortUTF8<255> TargetProfileNameUTF8;
  uint64_t ClientWnd = 0;
  uint64_t MainClientWnd = 0;
  uint8_t HostKind = 0;
  TShortUTF8<255> INIPathUTF8;
};
#pragma pack(pop)
static_assert(sizeof(TSyncCommRecord) == 3209);
static_assert(offsetof(TSyncCommRecord, Action) == 1095);
static_assert(offsetof(TSyncCommRecord, NextRunNo) == 1612);
static_assert(offsetof(TSyncCommRecord, StepNumber) == 1632);
static_assert(offsetof(TSyncCommRecord, ProfileNameUTF8) == 1896);
static_assert(offsetof(TSyncCommRecord, ClientWnd) == 2936);
static_assert(offsetof(TSyncCommRecord, INIPathUTF8) == 2953);

inline const char* const RemoteListMarker = "Quorvanta.TheList";
inline const char* const RemoteProfileMarker = "Quorvanta.Profile";
inline const char* const ScheduleTableMarker = "Quorvanta.Table";
constexpr size_t PipePacketHeaderSize = 100;
constexpr size_t PipePacketTagOffset = 49, PipePacketTagMax = 50;
constexpr size_t PipePacketSizeOffset = 40;

// A packet: the marker at 0, the total size in three base-224 characters
// at 40, the tag (at most 50 bytes) at 49, the payload at 100, then blanks
// until the size is no multiple of 3209 or 1087. Empty when the packet
// would be larger than three base-224 characters can say.
std::vector<uint8_t> BuildPipePacket(const char* Marker, const std::string& Tag,
                                     const void* Payload, size_t PayloadSize);
// The table of scheduled profiles as one message: a packet of the table
// marker whose payload is the rows.
std::vector<uint8_t> BuildScheduleTableMessage(const std::vector<TScheduledProfile>& Rows);

enum TSchedPipeKind { spkUnknown, spkRecords, spkTable, spkPacket };

struct TPipePacketView {
  std::string Marker, Tag;
  const uint8_t* Payload = nullptr; // padding included
  size_t PayloadSize = 0;
};

// The kind of a received message; a packet or table whose size field does
// not match the message is unknown.
TSchedPipeKind SchedPipeMessageKind(const uint8_t* Data, size_t Size,
                                    TPipePacketView* Packet = nullptr);
// The rows of a table message; false when it is none or its rows do not
// fill the payload (trailing blanks aside).
bool ReadScheduleTableMessage(const uint8_t* Data, size_t Size,
                              std::vector<TScheduledProfile>& Rows);

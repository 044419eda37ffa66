#include "SyncCommTypes.h"

#include <cstring>

#include "QVUtilsNumbers.h"
#include "SyncProfileRunClass.h"

namespace {

const char* const ActionNames[] = {"tsaNone",
                                   "tsaStopped",
                                   "tsaStopping",
                                   "tsaStarting",
                                   "tsaSchedulerRunning",
                                   "tsaTerminating",
                                   "tsaStatusUpdate",
                                   "tsaUpdateGrid",
                                   "tsaProgress",
                                   "tsaWaitState",
                                   "tsaException",
                                   "tsaProgressText",
                                   "tsaShowMainProgram",
                                   "tsaParallelProgress",
                                   "tsaMinimizeMainProgram",
                                   "tsaCloseMainProgram",
                                   "tsaToggleMainProgram",
                                   "tsaRunningProfile",
                                   "tsaStoppedOrOffline",
                                   "tsaNoScheduledProfiles",
                                   "tsaBufferReceived",
                                   "tsaCannotSendINI"};
static_assert(std::size(ActionNames) == tsaHighest + 1);

const char* const MessageNames[] = {"msgNone",
                                    "msgUpdateProfileListAndStartTimer",
                                    "msgStopTimer",
                                    "msgStartTimer",
                                    "msgEndTimerProcess",
                                    "msgUpdateProfileDetails",
                                    "msgShowMainWindow",
                                    "msgStopAll",
                                    "msgEnquireGrid",
                                    "msgCancel",
                                    "msgUpdateProfileList",
                                    "msgCancelProfile",
                                    "msgManuallyRunningInfo",
                                    "msgGoodBye",
                                    "msgTrayStatus",
                                    "msgStopTimerAndClosePipe",
                                    "msgUpdateProgramSettings",
                                    "msgRunUserProfile",
                                    "msgGetProfileINI",
                                    "msgGetProfileList",
                                    "msgUpdateSoftware",
                                    "msgReinstallSoftware",
                                    "msgEnquireStatus",
                                    "msgPauseProfile",
                                    "msgResumeProfile",
                                    "msgUpgradeSoftware"};
static_assert(std::size(MessageNames) == msgHighest + 1);

// Three base-224 characters say at most this.
constexpr size_t MaxPacketSize = 224 * 224 * 224 - 1;

} // namespace

const char* SchedulerActionLogName(uint8_t Action) {
  return Action <= tsaHighest ? ActionNames[Action] : "?";
}

const char* SyncCommMessageLogName(uint8_t Msg) {
  return Msg <= msgHighest ? MessageNames[Msg] : "?";
}

std::vector<uint8_t> BuildPipePacket(const char* Marker, const std::string& Tag,
                                     const void* Payload, size_t PayloadSize) {
  size_t Total = PayloadSize + PipePacketHeaderSize;
  while (Total % SyncCommRecordSize == 0 || Total % sizeof(TScheduledProfile) == 0)
    ++Total;
  if (Total > MaxPacketSize) return {};
  std::vector<uint8_t> B(Total, ' ');
  std::memset(B.data(), 0, PipePacketHeaderSize);
  std::memcpy(B.data(), Marker, std::min<size_t>(std::strlen(Marker), 39));
  const AnsiString Size = IntToBase224Chars(int32_t(Total));
  std::memcpy(B.data() + PipePacketSizeOffset, Size.data(), std::min<size_t>(Size.size(), 3));
  std::memcpy(B.data() + PipePacketTagOffset, Tag.data(), std::min(Tag.size(), PipePacketTagMax));
  if (PayloadSize) std::memcpy(B.data() + PipePacketHeaderSize, Payload, PayloadSize);
  return B;
}

std::vector<uint8_t> BuildScheduleTableMessage(const std::vector<TScheduledProfile>& Rows) {
  return BuildPipePacket(ScheduleTableMarker, std::string(), Rows.data(),
                         Rows.size() * sizeof(TScheduledProfile));
}

TSchedPipeKind SchedPipeMessageKind(const uint8_t* Data, size_t Size, TPipePacketView* Packet) {
  if (Size == 0) return spkUnknown;
  // A marker: "Quorvanta." and a zero within the first 40 bytes.
  static const char Prefix[] = "Quorvanta.";
  if (Size >= PipePacketHeaderSize && std::memcmp(Data, Prefix, sizeof Prefix - 1) == 0) {
    const void* Zero = std::memchr(Data, 0, PipePacketSizeOffset);
    if (!Zero) return spkUnknown;
    const std::string Marker(reinterpret_cast<const char*>(Data),
                             size_t(static_cast<const uint8_t*>(Zero) - Data));
    const AnsiString SizeChars(reinterpret_cast<const char*>(Data) + PipePacketSizeOffset, 3);
    if (size_t(Base224CharsToInt(SizeChars)) != Size) return spkUnknown;
    if (Packet) {
      Packet->Marker = Marker;
      const char* T = reinterpret_cast<const char*>(Data) + PipePacketTagOffset;
      Packet->Tag.assign(T, strnlen(T, PipePacketTagMax));
      Packet->Payload = Data + PipePacketHeaderSize;
      Packet->PayloadSize = Size - PipePacketHeaderSize;
    }
    return Marker == ScheduleTableMarker ? spkTable : spkPacket;
  }
  if (Size % SyncCommRecordSize == 0) return spkRecords;
  return spkUnknown;
}

bool ReadScheduleTableMessage(const uint8_t* Data, size_t Size,
                              std::vector<TScheduledProfile>& Rows) {
  TPipePacketView P;
  if (SchedPipeMessageKind(Data, Size, &P) != spkTable) return false;
  const size_t N = P.PayloadSize / sizeof(TScheduledProfile);
  for (size_t i = N * sizeof(TScheduledProfile); i < P.PayloadSize; ++i)
    if (P.Payload[i] != ' ') return false;
  Rows.resize(N);
  if (N) std::memcpy(static_cast<void*>(Rows.data()), P.Payload, N * sizeof(TScheduledProfile));
  return true;
}

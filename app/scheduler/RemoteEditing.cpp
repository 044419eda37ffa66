// Remote profile editing over the scheduler pipe: the list of profile
// names, one profile as an INI file, and a profile sent back to be taken
// over. Answers go to the asking client only; an exported profile never
// carries its passwords; every file of this lives in a folder of its own
// that only this user can enter.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "BasicsPaths.h"
#include "ConfigLocation.h"
#include "DateUtils.h"
#include "ImportProfiles.h"
#include "QVFilenameTools.h"
#include "QVIniFiles.h"
#include "QVScrambler.h"
#include "QVUtilsSettings.h"
#include "CommandLineState.h"
#include "SyncAppBase.h"
#include "SyncPipeServer.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncScheduler.h"

namespace {

// A folder of this user's own (0700) and the one file made in it; both go
// with the object.
struct TPrivateFile {
  std::string Dir, File;
  bool Make(const std::string& Leaf) {
    const char* Base = std::getenv("TMPDIR");
    Dir = std::string((Base && *Base == '/') ? Base : "/tmp") + "/quorvanta-edit-XXXXXX";
    if (!mkdtemp(Dir.data())) {
      Dir.clear();
      return false;
    }
    File = Dir + "/" + Leaf;
    return true;
  }
  // Creates File exclusively and writes Data whole.
  bool Write(const uint8_t* Data, size_t Size) const {
    const int Fd = ::open(File.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (Fd < 0) return false;
    size_t Done = 0;
    while (Done < Size) {
      const ssize_t N = ::write(Fd, Data + Done, Size - Done);
      if (N < 0 && errno == EINTR) continue;
      if (N <= 0) break;
      Done += size_t(N);
    }
    return ::close(Fd) == 0 && Done == Size;
  }
  ~TPrivateFile() { RemovePrivateFolder(Dir); }
};

// Reads the file whole without following a link; false on any error.
bool ReadWhole(const std::string& File, std::string& Out) {
  const int Fd = ::open(File.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (Fd < 0) return false;
  char Buf[65536];
  Out.clear();
  for (;;) {
    const ssize_t N = ::read(Fd, Buf, sizeof Buf);
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) {
      ::close(Fd);
      return false;
    }
    if (N == 0) break;
    Out.append(Buf, size_t(N));
  }
  return ::close(Fd) == 0;
}

// The time as a part of a file name.
std::string StampForName() {
  return UTF8Encode(MakeValidFileName(DateTimeToStr(Now()), true));
}

bool ConstantTimeEqual(const std::string& A, const std::string& B) {
  unsigned char D = A.size() == B.size() ? 0 : 1;
  const size_t N = std::max(A.size(), B.size());
  for (size_t i = 0; i < N; ++i)
    D |= static_cast<unsigned char>((i < A.size() ? A[i] : 0) ^ (i < B.size() ? B[i] : 0));
  return D == 0;
}

bool SendPacketTo(TPipeHandle To, const char* Marker, const std::string& Payload) {
  if (!dmSyncPipeServer || !dmSyncPipeServer->Pipe->Active()) return false;
  const auto P = BuildPipePacket(Marker, std::string(), Payload.data(), Payload.size());
  return !P.empty() && dmSyncPipeServer->Pipe->Write(To, P.data(), int64_t(P.size()));
}

} // namespace

bool RemoteEditingPasswordMatches(const std::string& Scrambled) {
  const std::string Configured = UTF8Encode(UnicodeString(ProgramSettings.RemoteEditingPassword));
  if (Configured.empty()) return true;
  const std::string Given = UTF8Encode(DecodeSettingText(UnscrambleSettingValue(Scrambled), true));
  return ConstantTimeEqual(Given, Configured);
}

bool SendErrorToRemoteEditor(const std::string& Msg, TPipeHandle To) {
  return SendPacketTo(To, RemoteListMarker, "ERROR: " + Msg);
}

bool SendProfilesToRemoteEditor(TPipeHandle To) {
  if (!UsingIniFile || !QVUseIniWrite) {
    SendErrorToRemoteEditor("Cannot send profiles - not stored in config file. Please change "
                            "storage location on Program Settings dialog.",
                            To);
    return false;
  }
  TAnsiStringList Keys;
  QVUseIniWrite->ReadSection("Profiles", &Keys);
  std::vector<std::string> Sorted;
  for (int i = 0; i < Keys.Count(); ++i)
    Sorted.push_back(Keys[i]);
  std::sort(Sorted.begin(), Sorted.end());
  std::string List;
  for (const std::string& K : Sorted)
    if (K.rfind("opt_", 0) == 0) List += (List.empty() ? "\"" : ",\"") + K.substr(4) + "\"";
  if (List.empty()) return SendErrorToRemoteEditor("There are no profiles on this machine.", To);
  if (SendPacketTo(To, RemoteListMarker, List)) return true;
  ZIRBNotify(tsaCannotSendINI, std::string(), std::string(),
             dmSyncPipeServer ? dmSyncPipeServer->Pipe->FindClientNumForPipe(To) : -1);
  SendErrorToRemoteEditor("Error sending profiles.", To);
  return false;
}

bool SendProfileIniToRemoteEditor(const std::string& ProfileNameUTF8, TPipeHandle To,
                                  std::string& ErrorText) {
  if (!UsingIniFile || !QuorvantaApp) return false;
  const UnicodeString Name = UTF8DecodeLenient(ProfileNameUTF8);
  const std::string Quoted = "\"" + ProfileNameUTF8 + "\"";
  TPrivateFile F;
  std::string Data;
  if (!F.Make("zirbexport" + UTF8Encode(MakeValidFileName(Name, true)) + "." + StampForName() +
              ".ini")) {
    ErrorText = "Failed to export " + Quoted + ": no private folder for it.";
  } else if (QuorvantaApp->DoExportProfiles(false, false, false, Name, UTF8Decode(F.File), false) ==
             0) {
    ErrorText =
        "Failed to export to " + F.File + ". DoExportProfiles failed. Profile Name=" + Quoted;
  } else if (!ReadWhole(F.File, Data)) {
    ErrorText = "Failed to read ini file to memory: " + F.File + ". Profile Name=" + Quoted;
  } else if (Data.size() <= 2700) {
    ErrorText = "Failed to export to " + F.File + ". File size is " + std::to_string(Data.size()) +
                ". Profile Name=" + Quoted;
  } else if (SendPacketTo(To, RemoteProfileMarker, Data)) {
    return true;
  }
  if (dmSyncPipeServer)
    ZIRBNotify(tsaCannotSendINI, ErrorText, std::string(),
               dmSyncPipeServer->Pipe->FindClientNumForPipe(To));
  return false;
}

void BufferReceived(TdmSyncPipeServer& Sender) {
  const std::vector<uint8_t>& B = Sender.Buffer;
  TPipePacketView P;
  if (!ProgramSettings.AllowRemoteEditingViaPipes || !QuorvantaApp) return;
  if (SchedPipeMessageKind(B.data(), B.size(), &P) != spkPacket || P.Marker != RemoteProfileMarker)
    return;
  if (!RemoteEditingPasswordMatches(P.Tag)) return;
  if (!UsingIniFile) return;
  TPrivateFile F;
  if (!F.Make("zirbtemp." + StampForName() + ".ini") || !F.Write(P.Payload, P.PayloadSize)) return;
  TProfileImporter Importer(*QuorvantaApp);
  if (!Importer.Prepare(UTF8Decode(F.File)) || Importer.AvailableProfilesCount != 1) return;
  const std::string Name = UTF8Encode(Importer.AvailableProfileNames.front());
  if (Importer.PerformImport() != 1) return;
  if (SchedulerPipeBuffer) {
    std::lock_guard<std::mutex> L(SchedulerPipeBufferLock());
    SchedulerPipeBuffer->ProfileNameUTF8.Set(Name);
  }
  if (TdmScheduler* S = QuorvantaApp->Scheduler) S->HandleUpdatedProfile();
}

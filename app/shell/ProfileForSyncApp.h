// The host layer of the profile object for a process without windows: the
// run engine's notifications become console lines "[" + name + "]: " + text,
// log header and epilog, and progress; tProfile is the program's final
// profile class.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "SyncObjs.h"
#include "SyncProfileRunClass.h"

class tSyncProfileForSyncApp : public tSyncProfileRun {
public:
  tSyncProfileForSyncApp();
  explicit tSyncProfileForSyncApp(const UnicodeString& n);
  ~tSyncProfileForSyncApp() override;

  // Prints console line s unless it equals the previous one.
  virtual void NotifyWriteLn(const UnicodeString& s);
  void NotifyVariousStatus(const UnicodeString& Msg, bool ForceSend) override;
  void NotifyPreparatoryStep(int32_t NumStep, int32_t TotalSteps, int64_t EntriesFound,
                             const UnicodeString& Msg, bool CancelIsSkip, bool EndOfProfile,
                             bool CanSkip) override;
  void NotifyCopyingFile(const UnicodeString& Name, const UnicodeString& FullName) override;
  void NotifyProcessingFile(const UnicodeString& Text, TFileCopyClass* Copier) override;
  bool EnquireCanSaveProfiles() override { return true; }
  bool EnquireLogging() override;
  UnicodeString EnquireLogPath() override;
  int32_t EnquireLogPathNameFormula() override;
  bool EnquireUseProgressWindowForCreatingPreview() override { return false; }
  bool EnquireShowAllHierarchyItems() override { return false; }
  bool EnquireRespectAddFilesOption() override { return false; }
  // "BufSize" (KiB) times 1024, in 64 bits.
  int64_t EnquireBufSize() override;

  // The console line of a text.
  UnicodeString ConsoleLine(const UnicodeString& Text) const;

protected:
  // Guards the de-duplication and the time stamps.
  TCriticalSection FCS;
  UnicodeString FPrevSendMsg, FPrevWriteLnMsg;
  TDateTime LastProgressSentAtUTC = 0, LastProgressWriteLnAtUTC = 0;
  // Per-file lines: at most one per interval.
  TDateTime LastFileLineAtUTC = 0;
};

class tProfile : public tSyncProfileForSyncApp {
public:
  using tSyncProfileForSyncApp::tSyncProfileForSyncApp;
};

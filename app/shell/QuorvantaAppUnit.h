// The application object of the program: the command line, the start-up
// stages, the named mutex of the tray icon and the clean-up stage; the
// verbs and the named runs it inherits.
#pragma once

#include <memory>
#include <vector>

#include "AppVerbs.h"

class TNamedMutex;

class TQuorvantaApp : public TAppVerbs {
public:
  // Parses the command line of the process.
  TQuorvantaApp();
  // Parses Params instead (for tests).
  explicit TQuorvantaApp(const std::vector<UnicodeString>& Params);
  ~TQuorvantaApp() override;

  // ---- command line ----
  void ProcessParameters(const std::vector<UnicodeString>& Params);
  void AddRunProfile(const UnicodeString& Name);

  // ---- mutexes ----
  bool ReserveTrayIconMutex();
  void FreeTrayIconMutex();
  bool TrayIconMutexCanBeReserved();
  static UnicodeString MakeTrayIconMutexName();

  // ---- stages ----
  void InitStageTwo();
  bool InitStageThree();
  void InitStageFour();
  void CleanUpStageOne();
  // No report waits in the mail object's digest store.
  bool DigestStoreEmpty() override;

  // A hook of the scheduler: the base says there is none.
  virtual bool SchedulerMutexCanBeReserved() { return false; }

  TDateTime OpenPipeWarningShownAt = 0;

private:
  std::unique_ptr<TNamedMutex> FTrayIconMutex;
};

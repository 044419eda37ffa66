// The application base's tests: the program settings, the command line and
// the machine folders of the test's own (shell and scan headers: tests/app
// only).
#pragma once

#include "AppTestSupport.h"
#include "CommandLine.h"
#include "SyncProfilePrepClass.h"

// AppIniTest with the program settings, the command line and every folder
// the settings reader derives (home, shared data, machine databases) of the
// test's own.
class AppSettingsTest : public AppIniTest {
protected:
  void SetUp() override {
    AppIniTest::SetUp();
    SetSharedDataFolderForTests(UTF8Decode(Tmp.File("shared")));
    // Nothing of a test reaches the real home or machine folders.
    setenv("HOME", Tmp.File("home").c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_STATE_HOME");
    SavedMachineDb = tSyncProfilePrep::MachineDatabaseFolder;
    tSyncProfilePrep::MachineDatabaseFolder = UTF8Decode(Tmp.File("machine-db"));
    ProgramSettings = tProgramSettings();
    CommandLineState = TCommandLineState();
  }
  void TearDown() override {
    SetSharedDataFolderForTests(UnicodeString());
    tSyncProfilePrep::MachineDatabaseFolder = SavedMachineDb;
    CommandLineState = TCommandLineState();
    ProgramSettings = tProgramSettings();
    AppIniTest::TearDown();
  }
  EnvVarScope Home{"HOME"}, Xdg{"XDG_CONFIG_HOME"}, XdgData{"XDG_DATA_HOME"},
      XdgState{"XDG_STATE_HOME"};
  UnicodeString SavedMachineDb;
};

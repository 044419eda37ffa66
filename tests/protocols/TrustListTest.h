// What the tests of server trust share: a settings file of the test's own
// whose stored list they set and read back, "/ACCEPTSERVER" off, and a
// decision callback that records the questions.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "SSLServerTrust.h"
#include "TestSupport.h"
#include "UserIO.h"

// The questions put to the host's decision callback, answered by Answer.
struct TTrustQuestions {
  bool Answer = false;
  std::vector<std::string> Asked;
  std::vector<TAbortFlagRef> Flags; // the abort flag each question ran with
  static bool Hook(void* Data, const UnicodeString& Text, const UnicodeString&, bool, bool, int32_t,
                   bool& Result, TAbortFlagRef Flag) {
    auto* Q = static_cast<TTrustQuestions*>(Data);
    Q->Asked.push_back(UTF8Encode(Text));
    Q->Flags.push_back(Flag);
    Result = Q->Answer;
    return true;
  }
};

class TrustListTest : public ::testing::Test {
protected:
  TrustListTest(const char16_t* Setting, const char* Prefix) : FSetting(Setting), Dir(Prefix) {}
  void SetUp() override {
    OpenSettings();
    UseAcceptNewServersFlag(&Accept);
  }
  void TearDown() override {
    SetDecisionHook(nullptr, nullptr);
    UseAcceptNewServersFlag(nullptr);
    DoneQVUtilsSettings();
  }
  void OpenSettings() {
    DoneQVUtilsSettings();
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
  }
  void Store(const std::string& Text) { WriteSettingValue(FSetting, UTF8Decode(Text), u"Main"); }
  // The list as a later run of the program finds it.
  std::string Stored() {
    OpenSettings();
    return UTF8Encode(ReadSettingString(FSetting, u"Main"));
  }

private:
  const char16_t* const FSetting;

protected:
  TempDir Dir;
  std::string Ini = Dir.path() + "/settings.ini";
  std::atomic<bool> Accept{false};
};

// Protocol logs of a body run on a thread of its own (the main thread
// writes none of its own), for tests that read what a side logged.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "QVGlobal.h"
#include "TestSupport.h"
#include "TextFiles.h"

namespace protocol_logs {

// Runs Body on a thread of its own with its protocol logs in Dir; the text
// of what it raised, empty when nothing.
inline std::string WithProtocolLog(const std::string& Dir, const std::function<void()>& Body) {
  std::string Failure;
  std::thread Worker([&] {
    ProtocolLoggingOn = true;
    SetProtocolLogBase(FromNative(Dir + "/protocol"));
    try {
      Body();
    } catch (const std::exception& E) {
      Failure = E.what();
    }
    ThreadProtocolLog().CloseFile();
    ThreadProtocolLogOpen() = false;
    ProtocolLoggingOn = false;
  });
  Worker.join();
  return Failure;
}

// Every log file in Dir by its name, with its text.
inline std::map<std::string, std::string> LogFiles(const std::string& Dir) {
  std::map<std::string, std::string> R;
  std::error_code Ec;
  for (const auto& E : std::filesystem::recursive_directory_iterator(Dir, Ec))
    if (E.is_regular_file()) R[E.path().filename().string()] = ReadFileText(E.path());
  return R;
}

inline std::string ReadAll(const std::string& Dir) {
  std::string All;
  for (const auto& [Name, Text] : LogFiles(Dir))
    All += Text;
  return All;
}

} // namespace protocol_logs

// Scaffolding shared by the tests of Units/ that needs the units themselves.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "Basics.h"
#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVWideStrings.h"
#include "TestSupport.h"

// Sends the console to a file for the life of the object: to console.txt in
// a fresh temp folder, or to the file named.
class ConsoleCapture {
public:
  ConsoleCapture() : FDir(std::in_place, "qvconsole") { Open(FDir->File("console.txt")); }
  explicit ConsoleCapture(const std::string& Path) { Open(Path); }
  ~ConsoleCapture() {
    SetConsoleOutputHandle(FOld);
    if (FFd >= 0) ::close(FFd);
  }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // -1 when the file could not be opened.
  int Fd() const { return FFd; }
  const std::string& Path() const { return FPath; }
  std::string Text() const { return ReadFileText(FPath); }
  // How often Needle stands in the text, overlapping ones counted.
  int Count(const std::string& Needle) const {
    const std::string T = Text();
    int N = 0;
    for (size_t P = T.find(Needle); P != std::string::npos; P = T.find(Needle, P + 1))
      ++N;
    return N;
  }

private:
  void Open(const std::string& Path) {
    FPath = Path;
    FFd = ::open(FPath.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    FOld = SetConsoleOutputHandle(FFd);
  }

  std::optional<TempDir> FDir;
  std::string FPath;
  int FFd = -1, FOld = 1;
};

// The calling thread's case mode for one scope.
struct CaseSensitiveScope {
  explicit CaseSensitiveScope(bool On) : Old(GetCaseSensitiveMode()) { SetCaseSensitiveMode(On); }
  ~CaseSensitiveScope() { SetCaseSensitiveMode(Old); }
  bool Old;
};

// The program-wide normalisation switch set for one scope.
struct NormalizationOff {
  bool saved = AvoidUnicodeNormalization.load();
  NormalizationOff() { AvoidUnicodeNormalization = true; }
  ~NormalizationOff() { AvoidUnicodeNormalization = saved; }
};

// Keeps the program's format settings around a test that changes them.
struct FormatSettingsScope {
  TFormatSettings saved = FormatSettings;
  ~FormatSettingsScope() { FormatSettings = saved; }
};

// ProgramTempFolder set for one scope.
struct TempFolderScope {
  UnicodeString saved = ProgramTempFolder;
  explicit TempFolderScope(const UnicodeString& F) { ProgramTempFolder = F; }
  ~TempFolderScope() { ProgramTempFolder = saved; }
};

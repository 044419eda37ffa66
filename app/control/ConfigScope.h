// Points the calling thread's settings object at another INI object for a
// scope (an export target, an import source); the previous one comes back
// at the end of the scope, also on an exception.
#pragma once

#include "QVIniFiles.h"
#include "QVUtilsSettings.h"

struct TConfigScope {
  TQVCustomINIFile* SavedWrite = QVUseIniWrite;
  TQVCustomINIFile* SavedRead = QVUseIniRead;
  void Point(TQVCustomINIFile* F) { QVUseIniWrite = QVUseIniRead = F; }
  void Restore() { QVUseIniWrite = SavedWrite, QVUseIniRead = SavedRead; }
  ~TConfigScope() { Restore(); }
};

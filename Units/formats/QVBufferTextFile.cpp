#include "QVBufferTextFile.h"

TQVBufferTextFileClass::~TQVBufferTextFileClass() {
  // The file must not reach a collector that is gone.
  if (AssignedTo) AssignedTo->AssignDevice(nullptr, 0);
}

void TQVBufferTextFileClass::Assign(TTextFile& T) {
  T.AssignDevice(this, LargeBufferSize);
  AssignedTo = &T;
}

void TQVBufferTextFileClass::DeviceFlush(const char* P, size_t N) {
  AnsiString S;
  S.reserve(N + 8);
  for (size_t i = 0; i < N; ++i) {
    // Every LF gets its CR, also one at the very start of a flush.
    if (P[i] == '\n' && (i == 0 || P[i - 1] != '\r')) S += '\r';
    S += P[i];
  }
  StringBuffer.Add(S);
}

void TQVBufferTextFileClass::FlushTo(TTextFile& F, bool FlushFirst) {
  F.IOResult();
  if (FlushFirst && AssignedTo && AssignedTo->IsOpenForOutput()) AssignedTo->Flush();
  for (int32_t i = 0; i < StringBuffer.Count(); ++i) {
    F.Write(StringBuffer.Strings(i));
    F.Flush();
    if (F.IOResult() != 0) break;
  }
  StringBuffer.Clear();
}

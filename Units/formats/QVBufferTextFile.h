// An in-memory collector for a text file: a worker writes its lines into
// the attached text file, and the owner later hands them to the real log in
// one go, so that one worker's lines stay together.
#pragma once

#include "QVAnsiStrings.h"
#include "TextFiles.h"

class TQVBufferTextFileClass : public TTextFileDevice {
public:
  TQVBufferTextFileClass() = default;
  // Text collected and not flushed is lost; an attached file is detached.
  ~TQVBufferTextFileClass() override;
  TQVBufferTextFileClass(const TQVBufferTextFileClass&) = delete;
  TQVBufferTextFileClass& operator=(const TQVBufferTextFileClass&) = delete;

  // Attaches T (closed first) with a buffer of 1024 bytes; open it with
  // Rewrite or Append and write to it.
  void Assign(TTextFile& T);
  // Writes the collected items to F in order, each flushed, up to the first
  // I/O error; the collection is emptied in any case. FlushFirst: the
  // attached file's buffer is collected first.
  void FlushTo(TTextFile& F, bool FlushFirst);

  // One item per flush of the attached file, with CR LF line ends.
  TAnsiStringList StringBuffer;
  TTextFile* AssignedTo = nullptr;

  static constexpr size_t LargeBufferSize = 1024;

private:
  void DeviceFlush(const char* P, size_t N) override;
  void DeviceClosed() override { AssignedTo = nullptr; }
};

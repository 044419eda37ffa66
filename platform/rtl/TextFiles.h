// Text files for logs and reports, in the classic assign/open/write/close
// shape: UTF-8 out with the platform's line ends (LF; a format that needs
// CR LF writes it itself), and no exceptions: each failing operation keeps
// its errno in the object, and IOResult() reads and clears it.
//
// One object belongs to one thread at a time; it has no lock of its own.
// Unlike the classic files, a pending error does not block later operations.
#pragma once

#include "SysUtils.h"

#include <cstdint>
#include <string>

// Takes the output of a text file in place of a file (an in-memory
// collector, say).
class TTextFileDevice {
public:
  virtual ~TTextFileDevice() = default;
  // The bytes of one flush of the text file's buffer.
  virtual void DeviceFlush(const char* P, size_t N) = 0;
  // The text file was closed, or is gone.
  virtual void DeviceClosed() = 0;
};

class TTextFile {
public:
  TTextFile() = default;
  explicit TTextFile(const UnicodeString& AFileName) : FFileName(AFileName) {}
  ~TTextFile(); // closes (flushing) when open
  TTextFile(const TTextFile&) = delete;
  TTextFile& operator=(const TTextFile&) = delete;

  // Names the file; an open file is closed first.
  void AssignFile(const UnicodeString& AFileName);
  // Attaches a device with an output buffer of BufferSize bytes (an open
  // file is closed first): Rewrite and Append then open for output into
  // the device, Reset fails with I/O code 5, and every line end written
  // flushes. nullptr detaches.
  void AssignDevice(TTextFileDevice* Device, size_t BufferSize);
  // Each open closes an open file first and answers whether it worked.
  // Rewrite: create or truncate, for output (0666 less the umask).
  bool Rewrite();
  // Append: open for output at the end; created when absent.
  bool Append();
  // AppendOwn: as Append, for a file of the program's own in a folder that
  // others may write to: a link in its place is not followed, and a file of
  // another owner or with more than one name is not written to (ELOOP,
  // EPERM, EMLINK in IOResult).
  bool AppendOwn();
  // CreateNew: a new file for output, never one that exists or a link
  // (EEXIST in IOResult when the name is taken).
  bool CreateNew();
  // Reset: open for input.
  bool Reset();

  // Output; errors (also "not open for output": EBADF) go to IOResult.
  void Write(const UnicodeString& S);
  void Writeln(const UnicodeString& S = UnicodeString());
  // 8-bit texts are written as they are (the system code page is UTF-8).
  void Write(const AnsiString& S);
  void Writeln(const AnsiString& S);
  void Write(const char16_t* S) { Write(UnicodeString(S)); }
  void Writeln(const char16_t* S) { Writeln(UnicodeString(S)); }
  void Write(const char* S) { Write(AnsiString(S)); }
  void Writeln(const char* S) { Writeln(AnsiString(S)); }
  // The UTF-8 byte-order mark.
  void WriteBOM();
  // Hands buffered output to the system.
  bool Flush();

  // Input: the next line without its end (CR LF, LF or CR), decoded from
  // UTF-8 (invalid bytes as U+FFFD; a leading BOM is skipped). False at the
  // end of the file or on an error.
  bool Readln(UnicodeString& Line);
  // True at the end of the input (and when not open for input).
  bool Eof();

  // Flushes and closes; nothing when closed.
  void CloseFile();

  bool IsOpen() const { return FFd >= 0 || FDeviceOpen; }
  bool IsOpenForOutput() const { return IsOpen() && FOutput; }
  const UnicodeString& FileName() const { return FFileName; }
  // The errno of the last failed operation (0 = none); reading clears it.
  int IOResult();

private:
  bool Open(int Flags, bool Output);
  void PutBytes(const char* P, size_t N);
  bool WriteOut();
  bool FillBuffer();
  void SetError(int E) { FError = E; }

  UnicodeString FFileName;
  int FFd = -1;
  bool FOutput = false;
  int FError = 0;
  std::string FBuf;   // output: bytes not yet written; input: bytes read ahead
  size_t FBufPos = 0; // input: next unread byte in FBuf
  TTextFileDevice* FDevice = nullptr;
  size_t FDeviceBufferSize = 0;
  bool FDeviceOpen = false;
};

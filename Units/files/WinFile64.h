// The 64-bit file object: times, attributes and security of a file through
// its status object tWinFile64Stat.
//
// Times on Linux: last write = st_mtim, last access = st_atim (both to
// 100 ns), creation = the statx birth time where the file system keeps one
// (0 otherwise). A birth time cannot be set on Linux.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <typeinfo>

#include "QVFile.h"
#include "QVFileSecurity.h"
#include "SysUtilsW.h"
#include "WinHandleFile.h"

// Time-stamp logging switch (bit 1024 of the program's logging options):
// SetTimes writes what it set into the thread's log.
extern std::atomic<bool> LogTimeStampChanges;

class tWinFile64Stat : public tQVFileStat {
public:
  tWinFile64Stat();
  ~tWinFile64Stat() override;

  TFileTime CreationTime = 0; // UTC
  TFileTime LastAccessTime = 0;
  TFileTime LastWriteTime = 0;
  uint32_t Attr = 0; // Windows file attributes
  QVFileSecurityObject FileSecurity;
  // Read through the open file (else unknown): its status then, in the
  // fields of stat that a copy needs (type and mode, size, blocks, links,
  // modification time), so that the copy asks no second time.
  bool OpenStatusKnown = false;
  struct stat OpenStatus {};

  // Removes FILE_ATTRIBUTE_READONLY.
  void ClearReadOnlyAttr() override;
};

class tWinFile64 : public tWinHandleFile {
public:
  tWinFile64() = default;
  ~tWinFile64() override;

  // The results are tWinFile64Stat objects.
  std::unique_ptr<tQVFileStat> CreateNewReadOnlyFileStatFrom(const tQVFileStat& Stat) override;
  std::unique_ptr<tQVFileStat> CreateNewReadWriteFileStatFrom(const tQVFileStat& Stat) override;
  // Read-only, hidden or system (or Attr 0xFFFF).
  bool isReadOnlyForMe(const tQVFileStat& Stat) override;
  // Read-only (or Attr 0xFFFF).
  bool isReadOnlyForAll(const tQVFileStat& Stat) override;
  // Opens for attributes meanwhile when closed; a file that cannot be opened
  // but can be found still gives its times and attributes.
  std::unique_ptr<tQVFileStat> GetStat(bool WithPermissions) override;
  bool GetTimes(tQVFileStat& Stat) override;
  // Last write and last access (a zero time leaves that one). A creation time
  // other than the file's is not set (Linux cannot); with LogTimeStampChanges
  // the log line says so.
  bool SetTimes(const tQVFileStat& Stat) override;
  bool SetAttr(const tQVFileStat& Stat, TAttrTypes Parts) override;

  bool SetReadWriteAttr(const tQVFileStat& Stat);
  bool SetSecurity(const tQVFileStat& Stat, bool Owner, bool Group, bool Permissions,
                   bool RemoveInvalidSIDs, bool CopyInheritedAsExplicitIfNecessary);

  // GetStat typed.
  std::unique_ptr<tWinFile64Stat> GetStat64(bool WithPermissions);
};

// A file of this class itself, not of a subclass that wraps or redirects
// its data: only such a file may be copied by the kernel or by its handle.
inline bool IsPlainLocalFile(const tWinFile64* F) {
  return F && typeid(*F) == typeid(tWinFile64);
}

// A new closed file object; the caller sets Name and opens it.
std::unique_ptr<tWinFile64> NewWinFile64();

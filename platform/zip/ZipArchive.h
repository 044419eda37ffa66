// A small layer over libzip: one archive file, members added from file
// ranges or buffers (queued until the next commit, as libzip reads sources
// only when it writes), members read back with their CRC checked, and
// passwords as UTF-8 bytes. Names are the stored bytes (UTF-8 flagged).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct zip;
class TZipMemberQueue;

enum class TZipCrypto { None, PkzipClassic, AES128, AES192, AES256 };

// How one member is stored.
struct TZipAddOptions {
  int Level = 6; // 0 stores, 1..9 deflate levels
  TZipCrypto Crypto = TZipCrypto::None;
  std::string Password; // UTF-8
  time_t MTime = 0;     // 0: the time of adding
  std::string Comment;
  uint32_t DosAttributes = 0x20;
  uint32_t UnixMode = 0100644;
};

struct TZipMember {
  uint64_t Index = 0;
  std::string Name;
  uint64_t Size = 0, CompressedSize = 0;
  uint32_t Crc = 0;
  time_t MTime = 0;
  uint16_t EncryptionMethod = 0; // 0 none, 1 PKZIP classic, 0x0101.. AES
  bool IsFolder = false;
  bool IsLink = false;
  uint32_t UnixMode = 0; // 0 when the member carries no Unix mode
  uint32_t DosAttributes = 0;
  std::string Comment;
};

class TZipArchive {
public:
  TZipArchive();
  ~TZipArchive(); // uncommitted changes are discarded
  TZipArchive(const TZipArchive&) = delete;
  TZipArchive& operator=(const TZipArchive&) = delete;

  // Opens Path, creating it (at the first commit) when Create and missing.
  // Its folder is reached from the side's base through descriptors and
  // every later step works on names in that folder.
  // A commit writes an unnamed file beside Path (or a work file
  // "<Path>.<pid>-<n>.qvziptmp") that replaces Path when it is whole; one
  // that replaces Path or names its work file first removes the work files
  // of writers that were killed.
  bool Open(const std::string& Path, bool Create, std::string& Err);
  // How member sources are opened for reading (-1 and errno on failure);
  // by default through the side's base (BeneathOpen). Set before Open.
  void SetSourceOpener(std::function<int(const std::string&)> Opener);
  bool IsOpen() const { return FZip != nullptr; }
  const std::string& Path() const { return FPath; }
  // The password tried for encrypted members when reading (UTF-8).
  void SetReadPassword(const std::string& Password);

  // Queues Len bytes of SrcPath from Start (Len < 0: to its end) as member
  // Name, replacing a member of that name. The source is read at the
  // commit; small unencrypted members are deflated by a few threads then.
  bool AddFileRange(const std::string& SrcPath, const std::string& Name, uint64_t Start,
                    int64_t Len, const TZipAddOptions& O, std::string& Err);
  bool AddBuffer(const std::string& Name, const std::string& Data, const TZipAddOptions& O,
                 std::string& Err);
  // Deletes every member whose name matches the shell mask; the count.
  int DeleteMatching(const std::string& Mask);
  int64_t Count() const;
  // The time of the member of that name (looked up through libzip's index
  // of names, as adding does); false when there is none.
  bool MemberTime(const std::string& Name, time_t& MTime) const;
  std::vector<TZipMember> Members() const;
  bool PendingChanges() const { return FPending; }

  // Writes the queued changes and keeps the archive open. Progress reports
  // 0..1 while writing; answering true cancels (nothing is written then).
  bool Commit(std::string& Err, bool* Cancelled = nullptr);
  // Commits and closes. On failure the archive stays open with its changes
  // (a source that went away may be dropped and the commit tried again).
  bool Close(std::string& Err, bool* Cancelled = nullptr);
  // libzip's code (ZIP_ER_*) and errno of the last failed open or commit.
  int LastZipError() const { return FLastZipError; }
  int LastSystemError() const { return FLastSystemError; }
  void Discard();
  std::function<bool(double)> Progress;

  // Reads member Index in steps into Sink (false from Sink stops with an
  // error); a CRC or password failure is an error. ZipError gets libzip's
  // code (ZIP_ER_*), 0 when the sink stopped.
  bool ReadMember(uint64_t Index, const std::function<bool(const char*, size_t)>& Sink,
                  std::string& Err, int& ZipError);
  // The target of a link member (its stored data).
  bool ReadAll(uint64_t Index, std::string& Data, std::string& Err, int& ZipError);

  // True when Path opens as a consistent zip archive.
  static bool IsValidArchiveFile(const std::string& Path);

private:
  friend struct TZipArchiveAccess;
  bool Reopen(std::string& Err);
  void Register();
  void NoteError(struct zip_error* E);
  zip* FZip = nullptr;
  std::function<int(const std::string&)> FOpener;
  std::unique_ptr<TZipMemberQueue> FQueue;
  std::string FPath, FReadPassword;
  bool FPending = false, FCancelled = false;
  int FLastZipError = 0, FLastSystemError = 0;
};

// Shell-mask match of a member name ("*" and "?", "/" not special).
bool ZipMaskMatches(const std::string& Mask, const std::string& Name);

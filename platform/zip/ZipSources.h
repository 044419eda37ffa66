// The libzip sources of TZipArchive: the archive file itself, written under
// a work name of our own, and the members, read through the archive's
// opener and deflated ahead by a few threads while libzip writes.
#pragma once

#include <zip.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Opens a member's source file for reading; -1 and errno on failure.
using TZipSourceOpener = std::function<int(const std::string& Path)>;

// The suffix of the archive's work file while a named one is needed:
// "<archive>.<pid>-<n>.qvziptmp" beside the archive.
extern const char* const ZipWorkFileSuffix;

// A source for the archive file at Path: read in place, written to an
// unnamed file in its folder (or a work file of ours where the file system
// has none) that takes the archive's name at the commit.
zip_source_t* ZipArchiveFileSource(const std::string& Path, zip_error_t* Error);

// Removes the work files that writers of Path left when they were killed
// (a work file whose writing process is gone); the count.
int RemoveStaleZipWorkFiles(const std::string& Path);

struct TZipMemberJob;
struct TZipJobShared;

// The members queued for one commit, with the threads that deflate them.
class TZipMemberQueue {
public:
  explicit TZipMemberQueue(TZipSourceOpener Opener);
  ~TZipMemberQueue();
  // A source for Len bytes of Path from Start (Len < 0: to its end); Level
  // 1..9 deflates ahead, 0 or Encrypted leaves the data to libzip.
  zip_source_t* Add(const std::string& Path, uint64_t Start, int64_t Len, int Level, bool Encrypted,
                    zip_error_t* Error);
  // Around zip_close: the threads start and stop.
  void BeginCommit();
  void EndCommit();
  void Clear();

private:
  std::shared_ptr<TZipJobShared> FShared;
};

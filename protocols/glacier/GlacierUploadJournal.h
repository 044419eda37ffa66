// What a vault side has begun but the cache database may not hold yet.
// The cache commits its records only now and then, and an archive exists
// on the service before its record is written: a process killed in
// between would lose what the service holds. So every upload notes its
// steps in a file beside the cache database (each line written through at
// once, which survives the process) and the next connect settles what a
// run left: stored archives are taken into the cache, open multipart
// uploads aborted, and uploads whose answer never came are reported.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "SysUtils.h"
#include "SysUtilsW.h"

struct TGlacierJournalEntry {
  std::string Id;
  // An upload: the cache key (UTF-8), size, the file's time, the archive
  // it replaces; what the service has given so far.
  AnsiString Key, OldArchiveID, UploadID, ArchiveID, TreeHash;
  int64_t Size = 0;
  TFileTime Time = 0;
  bool OldGone = false, Failed = false;
  // A deletion the service confirmed: GoneID's record is to go.
  AnsiString GoneID;
};

class TGlacierUploadJournal {
public:
  explicit TGlacierUploadJournal(std::string Path) : FPath(std::move(Path)) {}
  const std::string& Path() const { return FPath; }

  // A new upload, in flight until Finish; its entry id.
  std::string Begin(const AnsiString& Key, int64_t Size, TFileTime Time,
                    const AnsiString& OldArchiveID);
  void NoteMultipart(const std::string& Entry, const AnsiString& UploadID);
  void NoteStored(const std::string& Entry, const AnsiString& ArchiveID,
                  const AnsiString& TreeHash);
  void NoteOldGone(const std::string& Entry);
  // Nothing of the upload is left on the service.
  void NoteFailed(const std::string& Entry);
  // Its record is written (it is settled with the others from now on).
  void Finish(const std::string& Entry);
  void NoteDeleted(const AnsiString& Key, const AnsiString& ArchiveID);

  // The entries of ended uploads (none of this process still in flight)
  // to Settle, which answers those it could not settle; these stay in the
  // file, the others leave it. Runs under the lock of the file.
  void
  Settle(const std::function<std::vector<std::string>(const std::vector<TGlacierJournalEntry>&)>&
             Settle);

private:
  void Append(const std::string& Entry, const std::string& Line);
  std::string FPath;
};

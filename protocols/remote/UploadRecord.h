// The uploads this computer began on one storage (multipart uploads in a
// bucket, work files on a server) and has not seen end. A process killed
// mid-upload cannot clean up, and a server need not list its pending
// uploads: so each upload is noted in a file when it begins and when it
// ends (each line written through at once), and the next run settles those
// of processes no longer running, and only those: what other tools or the
// user keep there is never touched.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "SysUtils.h"

class TUploadRecord {
public:
  explicit TUploadRecord(std::string Path) : FPath(std::move(Path)) {}
  ~TUploadRecord();
  TUploadRecord(const TUploadRecord&) = delete;
  TUploadRecord& operator=(const TUploadRecord&) = delete;
  const std::string& Path() const { return FPath; }

  void Begin(const AnsiString& Key, const AnsiString& UploadID);
  // Nothing of the upload is pending any more (completed or aborted).
  void End(const AnsiString& UploadID);
  // The same for several uploads, in one write.
  void BeginMany(const std::vector<std::pair<AnsiString, AnsiString>>& KeysAndIDs);
  void EndMany(const std::vector<AnsiString>& UploadIDs);
  // Abort for each upload a process that is gone left open, with its key
  // (the bytes, not encoded); true when the upload is no longer pending.
  // Those answered false stay noted for the next time. Returns how many
  // were settled.
  int Settle(const std::function<bool(const AnsiString& Key, const AnsiString& UploadID)>& Abort);
  // The keys of every upload begun and not ended, of running processes and
  // of gone ones alike; none without a record.
  std::set<AnsiString> PendingKeys() const;
  // The uploads of processes no longer running, as pairs of id and key.
  std::vector<std::pair<AnsiString, AnsiString>> Abandoned() const;

  // An upload begun and not ended.
  struct TOpen {
    long Pid = 0;
    AnsiString Key;
    size_t Order = 0;
  };

private:
  // The uploads the record's text leaves open, by their ids.
  static std::map<AnsiString, TOpen> OpenIn(const std::string& Text);
  // Whole lines, each with its line end.
  void Append(const std::string& Whole);
  std::string FPath;
  // The record open for appending, from the first line on.
  int FFd = -1;
  std::mutex FAppendLock;
};

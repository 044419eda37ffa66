// The multipart uploads this computer began in one bucket and has not seen
// end. A process killed mid-upload cannot abort it, and a server need not
// list its pending uploads: so each upload is noted in a file when it
// begins and when it ends (each line written through at once), and the
// next connect aborts those of processes no longer running, and only those:
// uploads of other tools in the bucket are never touched.
#pragma once

#include <functional>
#include <string>

#include "SysUtils.h"

class TS3UploadRecord {
public:
  explicit TS3UploadRecord(std::string Path) : FPath(std::move(Path)) {}
  const std::string& Path() const { return FPath; }

  void Begin(const AnsiString& Key, const AnsiString& UploadID);
  // Nothing of the upload is pending any more (completed or aborted).
  void End(const AnsiString& UploadID);
  // Abort for each upload a process that is gone left open, with its key
  // (the bytes, not encoded); true when the upload is no longer pending.
  // Those answered false stay noted for the next time. Returns how many
  // were settled.
  int Settle(const std::function<bool(const AnsiString& Key, const AnsiString& UploadID)>& Abort);

private:
  void Append(const std::string& Line);
  std::string FPath;
};

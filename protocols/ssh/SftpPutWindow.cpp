// The SFTP adapter's upload window: small new files in flight together on
// the one connection, each renamed into place by a rename that refuses a
// name another file took since.
#include <vector>

#include "DozeRAR_SecureBlackBox.h"
#include "QVGlobal.h"

int64_t TdmDozeRAR_SecureBlackBox::FTPPutWindowLargest() {
  // One write request per file.
  return SFTPClient ? int64_t(SFTPClient->WriteBlock()) : 32768;
}

void TdmDozeRAR_SecureBlackBox::FTPPutWindow(std::vector<TPutWindowFile>& Files) {
  if (EnquireAbort() || Aborting) {
    // Stopped before the first request: no work file was made.
    for (TPutWindowFile& F : Files)
      F.WorkGone = true;
    throw EQVFTPCanceled(u"Operation abgebrochen");
  }
  // Where the plain rename may replace, new files too are only written here
  // and put in place as an upload's own are, after a look at the name.
  const bool NeverReplaces =
      Session && SftpPlainRenameNeverReplaces(Session->Info().ServerBanner,
                                              Client().HasExtension("posix-rename@openssh.com"));
  std::vector<TSftpWindowFile> W(Files.size());
  for (size_t I = 0; I < Files.size(); ++I) {
    const TPutWindowFile& F = Files[I];
    TSftpWindowFile& S = W[I];
    S.Work = RemotePath(F.Work);
    S.Final = RemotePath(F.Final);
    S.Data = F.Data;
    S.Size = F.Size;
    // Owner-only while it is written, the source's bits once whole.
    S.Mode = F.Mode >= 0 ? 0600 : 0644;
    S.Overwrite = false;
    S.KeepWork = F.KeepWork || !NeverReplaces;
    if (F.Time) {
      S.Set.HasTimes = true;
      S.Set.ATime = S.Set.MTime = WireTime(F.Time);
    }
    if (F.Mode >= 0) {
      S.Set.HasPermissions = true;
      S.Set.Permissions = uint32_t(F.Mode) & 0777;
    }
    S.HasSet = S.SetRequired = S.Set.HasTimes || S.Set.HasPermissions;
  }
  // The window was broken off: files not placed keep no reason of their own.
  bool Ended = false;
  const auto Collect = [&] {
    for (size_t I = 0; I < Files.size(); ++I) {
      TPutWindowFile& F = Files[I];
      const TSftpWindowFile& S = W[I];
      F.Placed = S.State == TSftpWindowFile::Done && !S.KeepWork;
      F.Written = S.State == TSftpWindowFile::Done && S.KeepWork;
      F.WorkGone =
          S.State == TSftpWindowFile::Waiting || (S.State == TSftpWindowFile::Failed && S.WorkGone);
      F.RenameUnknown = S.State == TSftpWindowFile::Renaming;
      if (S.State != TSftpWindowFile::Failed || S.Error.empty() || Ended) continue;
      F.TimeRefused = S.SetRefused;
      F.RenameRefused = S.RenameRefused;
      try {
        Fail(S.RenameRefused ? S.Final : S.Work, ESftpError(S.Error, S.Status, S.Work), false);
      } catch (...) {
        F.Error = std::current_exception();
      }
    }
  };
  bool Whole = false;
  try {
    Whole = Client().UploadWindow(W, W.size(), [this] { return EnquireAbort() || Aborting; });
  } catch (const std::exception& E) {
    Ended = true;
    Collect();
    Fail(Files.empty() ? std::string() : W.front().Work, E, false);
  }
  // Stopped: no file is told a reason of its own, each was stopped.
  Ended = !Whole;
  Collect();
  if (!Whole) throw EQVFTPCanceled(u"Operation abgebrochen");
}

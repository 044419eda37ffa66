// Existence, size and time queries.
#include "DozeRARTraverser.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "QVAnsiStringUtils.h"
#include "QVExceptionReport.h"
#include "RemotePaths.h"
#include "RemoteOpsParts.h"
#include "RemoteTraverserParts.h"
#include "SyncFileStuff.h"
#include "SyncFileStuffUrls.h"
#include "WideMasks.h"

using namespace remote_parts;
using namespace remote_ops;

// ---- queries ----

bool tQVFTPFolderTraverse::DirectoryExists(const UnicodeString& Path, bool NoCache) {
  const std::string P = CompleteFTPPath(Path);
  // Scanning threads share the adapter: no answer rather than a wrong one.
  RaiseIfMultiThreaded(u"DirectoryExists(" + Shown(P) + u")");
  const int32_t Retries = RetriesSetting();
  for (int32_t Attempt = 0;; ++Attempt) {
    try {
      if (P == "/") return SetInOutRes(0), true;
      TdmDozeRAR_Base& A = Adapter();
      if (NoCache) A.ClearKnownFoldersCache();
      A.SetFTPTimeout(TimeoutMs());
      // From the parent's listing: a folder the server refuses to enter is
      // still there.
      TQVFTPListItems Keep;
      const TQVFTPListItem* S = Stat(P, Keep);
      SetInOutRes(S ? 0 : 3);
      return S && IsFolder(*S);
    } catch (const std::exception& E) {
      // A passing trouble (a connection reset once) is asked again within
      // the retries, as a listing is, where the adapter does not retry it
      // itself; each wait is bounded and a stop ends it.
      const bool Again = !MustPass(E) && Attempt < Retries && !EnquireAborting() && dmDozeRAR &&
                         dmDozeRAR->FTPLeavesRetriesToTraverser() &&
                         !dynamic_cast<const EQVFTPCanceled*>(&E) &&
                         !ErrorClass.MayNotRetryError(E);
      if (Again) {
        RemoteLogLine(u" DirectoryExists(" + Shown(P) + u") again after: " + ExceptionMessage(E));
        bool Stopped = false;
        for (int64_t Done = 0; Done < int64_t(std::min(Attempt + 1, 10)) * 1000 && !Stopped;
             Done += 250) {
          std::this_thread::sleep_for(std::chrono::milliseconds(250));
          Stopped = EnquireAborting();
        }
        if (!Stopped) {
          try {
            CheckConnection();
          } catch (const std::exception&) {
            // The next attempt shows whether the server is back.
          }
          continue;
        }
      }
      NoteFailure(E);
      return false;
    }
  }
}

bool tQVFTPFolderTraverse::FileExists(const UnicodeString& Path,
                                      bool NeedToKnowIfIsDirectoryViaLastFileAttributes,
                                      int32_t Retries) {
  // False is "not there" only with InOutRes 2 or 3; any other code is a
  // failure to find out.
  RaiseIfMultiThreaded(u"FileExists(" + StripLoginFromPath(Path, false) + u")");
  try {
    ServerPath(Path);
    if (dmDozeRAR) dmDozeRAR->SetFTPTimeout(TimeoutMs());
    return TravGetFileSize(Path, false, NeedToKnowIfIsDirectoryViaLastFileAttributes, false,
                           Retries, 0) >= 0;
  } catch (const std::exception& E) {
    NoteFailure(E);
    return false;
  }
}

int64_t tQVFTPFolderTraverse::FileSize(const UnicodeString& Path, bool NeedFileTime,
                                       int32_t Retries) {
  RaiseIfMultiThreaded(u"FileSize(" + StripLoginFromPath(Path, false) + u")");
  try {
    ServerPath(Path);
    if (dmDozeRAR) dmDozeRAR->SetFTPTimeout(TimeoutMs());
    const int64_t R = TravGetFileSize(Path, NeedFileTime, false, false, Retries, 0);
    // A folder has no size.
    if (R >= 0 && (LastFileAttributes() & FILE_ATTRIBUTE_DIRECTORY)) {
      SetLastFileTime(0);
      SetInOutRes(2);
      return -1;
    }
    return R;
  } catch (const std::exception& E) {
    if (MustPass(E)) throw;
    SetLastFileTime(0);
    SetInOutRes(FailureCode(E));
    SetErrorMsg(ExceptionMessage(E));
    return -1;
  }
}

int32_t tQVFTPFolderTraverse::CheckOneFileDirectly(const UnicodeString& Path, bool IsFolder,
                                                   int64_t& Size, TFileTime& Time) {
  Size = -1;
  Time = 0;
  // Only an adapter whose listings may leave entries out is asked; the
  // others would say "no".
  if (!dmDozeRAR || !dmDozeRAR->FTPListingMayOmitEntries()) return -1;
  RaiseIfMultiThreaded(u"CheckOneFileDirectly(" + StripLoginFromPath(Path, false) + u")");
  const std::string P = ServerPath(Path);
  TdmDozeRAR_Base& A = Adapter();
  A.SetFTPTimeout(TimeoutMs());
  TDateTime When = 0;
  if (!A.FTPCheckOneFileDirectly(AnsiString(P), Size, When, IsFolder)) return 0;
  if (When > 0) Time = RemoteDateTimeToFileTime(When);
  return 1;
}

bool tQVFTPFolderTraverse::ExactFileTime(const UnicodeString& Path, TFileTime& Time) {
  Time = 0;
  // Scanning threads share the adapter: no answer rather than a wrong one.
  if (FMultiThreadedMode || !dmDozeRAR) return false;
  try {
    TdmDozeRAR_Base& A = Adapter();
    A.SetFTPTimeout(TimeoutMs());
    TDateTime When = 0;
    if (!A.FTPExactTimeOfFile(AnsiString(CompleteFTPPath(Path)), When) || When <= 0) return false;
    Time = ServerTimeToUTC(RemoteDateTimeToFileTime(When), true, true);
    return true;
  } catch (const std::exception& E) {
    if (MustPass(E)) throw;
    return false;
  }
}

UnicodeString tQVFTPFolderTraverse::FindFileByMask(const UnicodeString& Path, int64_t& ASize,
                                                   bool FilenameEncryption,
                                                   const DecryptionFunc& PossiblyDecryptFilename) {
  auto Decrypt = [&](const UnicodeString& N) {
    return PossiblyDecryptFilename ? PossiblyDecryptFilename(N) : N;
  };
  (void)FilenameEncryption; // the folder is listed whole either way
  const std::string Full = CompleteFTPPath(Path);
  const std::string Folder = RemoteParentOf(Full);
  const UnicodeString Mask = Decrypt(FromNative(RemoteNameOf(Full)));
  const size_t Slash = Path.rfind(u'/');
  const UnicodeString Prefix =
      Slash == UnicodeString::npos ? UnicodeString() : Path.substr(0, Slash + 1);
  for (int32_t Attempt = 1;; ++Attempt) {
    TQVFTPListItems Items;
    try {
      FindFirstFromInside = true;
      try {
        ListFolder(Folder, Items);
      } catch (...) {
        FindFirstFromInside = false;
        throw;
      }
      FindFirstFromInside = false;
    } catch (const std::exception& E) {
      if (MustPass(E)) throw;
      const TSideErrorKind K = SideErrorKindOf(E);
      // A folder that is not there holds no such file.
      if (K == TSideErrorKind::NotFound) {
        SetInOutRes(FailureCode(E));
        return UnicodeString();
      }
      RunLogLine(u"Listing Exception: " + ExceptionMessage(E));
      // Never "nothing there" for a folder that could not be listed.
      if (K != TSideErrorKind::Retry || Attempt >= 2 || EnquireAborting()) {
        SetInOutRes(FailureCode(E));
        throw;
      }
      try {
        CheckConnection();
      } catch (const std::exception& C) {
        if (MustPass(C)) throw;
        RunLogLine(u"Exception checking the connection (1): " + ExceptionMessage(C));
      }
      continue;
    }
    for (int32_t I = 0; I < Items.Count(); ++I) {
      const TQVFTPListItem& E = *Items.GetItems(I);
      const UnicodeString N = FromServerBytes(E.UTF8FileName());
      UnicodeString Plain;
      if (IsSplitPartName(N)) {
        const UnicodeString Stem = StripPartSuffix(N);
        if (WideMaskMatches(N, Mask, false))
          Plain = N;
        else
          Plain = Decrypt(Stem) + N.substr(Stem.size());
      } else {
        Plain = Decrypt(N);
      }
      if (!WideMaskMatches(Plain, Mask, false)) continue;
      const bool IsDir = IsFolder(E);
      ASize = IsDir ? 0 : E.Size();
      LastFileSize = ASize;
      SetLastFileTime(ServerTimeToUTC(TimeOf(E), E.TimeIsUtc(), E.ListedTimeOfDay()));
      SetLastFileAttributes(IsDir ? FILE_ATTRIBUTE_DIRECTORY : 0);
      SetLastFileFlags(0);
      SetInOutRes(0);
      return Prefix + N;
    }
    SetInOutRes(2);
    return UnicodeString();
  }
}

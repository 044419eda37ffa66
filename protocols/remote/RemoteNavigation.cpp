// Changing the remote folder.
#include "DozeRARTraverser.h"

#include <chrono>
#include <thread>

#include "RemotePaths.h"
#include "RemoteTraverserParts.h"

using namespace remote_parts;

namespace remote_navigation {

// Waits Ms in steps of 250 ms; false as soon as the run aborts.
bool PatientWait(tQVFTPFolderTraverse& T, int64_t Ms) {
  for (int64_t Done = 0; Done < Ms; Done += 250) {
    if (T.EnquireAborting()) return false;
    // The last step is shortened: 600 ms are slept as 250, 250 and 100.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(250, Ms - Done)));
  }
  // Catches an abort that came during the last sleep, and is the only check when Ms is 0.
  return !T.EnquireAborting();
}

} // namespace remote_navigation

// ---- navigation ----

int32_t tQVFTPFolderTraverse::ChDir(const UnicodeString& Path) {
  if (TopFindFirstFolder.empty()) TopFindFirstFolder = Path;
  int32_t R = 0;
  std::string P;
  try {
    P = ServerPath(Path);
    DoFTPChangeDir(P, 2);
    // Its parent's listing says whether the name is a folder.
    if (ChDirAllowed && Adapter().ChDirEntersAnyName() &&
        P.find_first_not_of('/') != std::string::npos) {
      // Declared outside the try, next to S, because S is still read after that block.
      TQVFTPListItems Keep;
      const TQVFTPListItem* S = nullptr;
      bool Unknown = false;
      try {
        S = Stat(P, Keep);
      } catch (const ESideError& E) {
        // A missing name is a definite answer and goes to the outer handler, which returns 3.
        // Other errors leave the question open, and the folder counts as entered.
        if (E.Kind == TSideErrorKind::NotFound) throw;
        // The folder's own listing reports what is wrong.
        Unknown = true;
      }
      if (!Unknown && !S) throw ESideError::FolderNotFound(u"Folder not found: " + Shown(P));
      if (!Unknown && !IsFolder(*S)) {
        SetErrorMsg(u"Not a folder: " + Shown(P));
        SetInOutRes(267);
        return 267;
      }
    }
    // Reached only when the change and the check went through; on failure FCurrent keeps the
    // previous folder.
    FCurrent = P;
  } catch (const ESideError& E) {
    // 59 stands in when the error carries no code of its own; a missing folder is 3 whatever the
    // code says.
    R = int32_t(E.Code ? E.Code : 59);
    if (E.Kind == TSideErrorKind::NotFound) R = 3;
    // A file is no folder to enter.
    if (E.Kind == TSideErrorKind::Refused) {
      // The refusal may only mean that the name is a file, so it is looked up. If that lookup
      // fails too, the code and message of the refusal stand.
      try {
        TQVFTPListItems Keep;
        if (const TQVFTPListItem* S = Stat(P, Keep); S && !IsFolder(*S)) R = 267;
      } catch (const std::exception&) {
      }
    }
    SetErrorMsg(E.Message());
  } catch (const EFolderDoesNotExist& E) {
    R = 3;
    SetErrorMsg(E.Message());
  }
  SetInOutRes(R);
  return R;
}

// Enters the folder, trying again after failures that may pass. MaxRetries counts the repeats: 2
// allows three attempts, fewer if RetriesSetting is lower.
void tQVFTPFolderTraverse::DoFTPChangeDir(const AnsiString& AFolder, int32_t MaxRetries) {
  if (!ChDirAllowed) return;
  if (!IncludeSubfolders && AFolder == "/.") {
    CheckConnection();
    return;
  }
  RaiseIfMultiThreaded(u"DoFTPChangeDir(" + Shown(AFolder) + u")");
  const int32_t Retries = RetriesSetting();
  for (int32_t I = 0;; ++I) {
    try {
      Adapter().FTPChangeDir(VaxMode ? MakeVAXPath(AFolder, false) : AFolder);
      return;
    } catch (const EQVFTPCanceled&) {
      // A cancel leaves at once, without a wait or another attempt.
      throw;
    } catch (const ESideError& E) {
      if (E.Kind == TSideErrorKind::NotFound) throw;
      SetErrorMsg(E.Message());
      if (EnquireAborting()) throw EQVFTPCanceled(u"Operation abgebrochen");
      const bool MayNotRetry = ErrorClass.MayNotRetryError(E);
      if (I >= MaxRetries || I >= Retries || MayNotRetry) throw;
      // The wait grows with the attempt: none before the first repeat, then 250 ms, 500 ms and so
      // on up to 5 seconds.
      if (!remote_navigation::PatientWait(*this, int64_t(std::min(I, 20)) * 250))
        throw EQVFTPCanceled(u"Operation abgebrochen");
      try {
        CheckConnection();
      } catch (const ESideError&) {
        // The next attempt shows whether the connection is back.
      }
      if (EnquireAborting()) throw EQVFTPCanceled(u"Operation abgebrochen");
    }
  }
}

// "/pub/a/x.txt" enters "/pub/a" and, with RemovePath, leaves "x.txt"; "/x.txt" enters "/". If the
// change throws, Path is still whole.
void tQVFTPFolderTraverse::ChangeDirIfPathContainsOne(AnsiString& Path, bool RemovePath) {
  const size_t P = Path.rfind('/');
  if (P == AnsiString::npos) return;
  const AnsiString Folder = P == 0 ? AnsiString("/") : Path.substr(0, P);
  DoFTPChangeDir(Folder, 5);
  if (RemovePath) Path.erase(0, P + 1);
}

// Moves the parts after "]" into the brackets: "DISK:[PUB]/A/B" becomes "DISK:[PUB.A.B]" for a
// folder and "DISK:[PUB.A]B" for a file. A path without "]" comes back unchanged.
AnsiString tQVFTPFolderTraverse::MakeVAXPath(const AnsiString& p, bool IsFile) const {
  if (!VaxMode) return p;
  const size_t A = p.find(']');
  if (A == AnsiString::npos) return p;
  AnsiString R = p.substr(0, A + 1), Rest = p.substr(A + 1);
  for (;;) {
    if (!Rest.empty() && Rest[0] == '/') Rest.erase(0, 1);
    if (Rest.empty()) break;
    const size_t B = Rest.find('/');
    if (B == AnsiString::npos) {
      if (IsFile)
        R += Rest;
      else
        R.insert(R.size() - 1, "." + Rest);
      break;
    }
    // R still ends in "]" here, so the part goes just before it. Only a file name is put behind
    // the bracket, and that ends the loop.
    R.insert(R.size() - 1, "." + Rest.substr(0, B));
    Rest.erase(0, B);
  }
  if (R.find(":[") != AnsiString::npos && !R.empty() && R[0] == '/') R.erase(0, 1);
  return R;
}

void tQVFTPFolderTraverse::EnterForceChDirAllowed() {
  // Where changing is allowed anyway, neither Enter nor Leave counts, which keeps the level
  // balanced.
  if (OrigChDirAllowed) return;
  // Only the outermost call notes the current folder; a nested one would overwrite the place to
  // return to.
  if (std::atomic_ref<int32_t>(ForceChDirAllowedLevel).fetch_add(1) + 1 == 1 && dmDozeRAR)
    OrigPathBeforeForceChDirAllowed = FromNative(dmDozeRAR->FTPCurrentDir);
  ChDirAllowed = true;
}

void tQVFTPFolderTraverse::LeaveForceChDirAllowed() {
  if (OrigChDirAllowed) return;
  if (std::atomic_ref<int32_t>(ForceChDirAllowedLevel).fetch_sub(1) - 1 != 0) return;
  const AnsiString Back = Native(OrigPathBeforeForceChDirAllowed);
  try {
    // Must come before ChDirAllowed is reset below, because DoFTPChangeDir does nothing while it
    // is false.
    DoFTPChangeDir(Back.empty() ? AnsiString("/") : Back, 2);
    FCurrent = Back.empty() ? std::string("/") : Back;
  } catch (const std::exception&) {
    // The next operation enters its own folder.
  }
  // Runs even if the way back failed, so the permission ends with the outermost call.
  ChDirAllowed = OrigChDirAllowed;
}

// Making, deleting and renaming remote files and folders, and their times.
#include "DozeRARTraverser.h"

#include <algorithm>
#include <atomic>

#include "QVAnsiStringUtils.h"
#include "QVExceptionReport.h"
#include "RemotePaths.h"
#include "SyncFileStuffUrls.h"
#include "RemoteOpsParts.h"
#include "RemoteTraverserParts.h"

using namespace remote_parts;
using namespace remote_ops;

// ---- paths ----

std::string tQVFTPFolderTraverse::CompleteFTPPath(const UnicodeString& Path) const {
  return ServerPath(Path);
}

std::string tQVFTPFolderTraverse::ProcessPathForFTP(const UnicodeString& APath, bool CanProcess,
                                                    bool* CanProcessOutP) const {
  const bool Web = UpperCase(APath.substr(0, 7)) == u"HTTP://";
  const bool Processed = CanProcess && !Web;
  if (CanProcessOutP) *CanProcessOutP = Processed;
  return Processed ? CompleteFTPPath(APath) : ToServerBytes(StripLoginFromPath(APath, false));
}

void tQVFTPFolderTraverse::DeleteTZCheckFile(const UnicodeString& fpath) {
  if (FMultiThreadedMode) return;
  try {
    bool Existed = false;
    if (!DeleteFile(fpath, Existed))
      ThreadLogLine(u"Could not delete timezone check file " + PathForDisplay(fpath) + u": " +
                    ErrorMsg());
  } catch (const std::exception& E) {
    // No further probe files.
    FTPSettings.FTPFlags &= ~1024;
    if (dmDozeRAR) dmDozeRAR->FTPSettings.FTPFlags &= ~1024;
    ThreadLogLine(u"Error deleting timezone check file " + PathForDisplay(fpath) + u": " +
                  ExceptionMessage(E));
  }
}

void tQVFTPFolderTraverse::CopyDirectlyTo(const UnicodeString& ASource, tQVFolderTraverse& To,
                                          const UnicodeString& ADest, bool MoveOnly) {
  auto* AT = dynamic_cast<tQVFTPFolderTraverse*>(&To);
  // Nothing done is never reported as done.
  if (!AT || !dmDozeRAR || !AT->dmDozeRAR)
    return tQVFolderTraverse::CopyDirectlyTo(ASource, To, ADest, MoveOnly);
  // Each path is the one of its own side (its own base and container).
  Adapter().CopyDirectlyTo(FromNative(CompleteFTPPath(ASource)), AT->dmDozeRAR.get(),
                           FromNative(AT->CompleteFTPPath(ADest)), MoveOnly);
}

// ---- operations ----

bool tQVFTPFolderTraverse::MakeSurePathExists(const UnicodeString& Path, int32_t& Counter,
                                              bool IncludesFileName, bool RaiseException) {
  std::string P;
  try {
    P = CompleteFTPPath(Path);
  } catch (const std::exception& E) {
    NoteFailure(E);
    if (RaiseException) throw;
    return false;
  }
  if (IncludesFileName) P = RemoteParentOf(P);
  if (P == "/") return SetInOutRes(0), true;
  RaiseIfMultiThreaded(u"MakeSurePathExists(" + Shown(P) + u")");
  auto Failed = [&] {
    if (RaiseException)
      throw Exception(u"Could not create folder " + Shown(P) + u": " + ErrorMsg());
    return false;
  };
  // A folder the side refused for good earlier in the run is not asked for
  // again, neither for another of its files nor for a folder below it.
  TRefusedFolders* const Refusals =
      RunHooks.RefusedFolders ? RunHooks.RefusedFolders(isRightSideInJob) : nullptr;
  if (const auto R = Refusals ? Refusals->Covering(P) : std::nullopt) {
    SetInOutRes(R->Code);
    SetErrorMsg(R->Reason);
    RunLogLine(u"Error creating folder " + Shown(P) + u": " + R->Reason);
    return Failed();
  }
  bool Final = false;
  int32_t Attempt = 1;
  // A folder that is still missing after the last walk (FTP's 550 tells no
  // missing parent from a denied one) is as final for the run.
  const auto NoteIfFinal = [&](const std::string& Folder, const std::exception& E) {
    Final = IsFinalRefusal(E);
    if (Refusals && (Final || (Attempt >= 3 && SideErrorKindOf(E) == TSideErrorKind::NotFound)))
      Refusals->Note(Folder, ExceptionMessage(E), FailureCode(E));
  };
  for (;; ++Attempt) {
    try {
      TdmDozeRAR_Base& A = Adapter();
      A.SetFTPTimeout(TimeoutMs());
      // Down from the side's base (or the top) to the first level that is
      // not there: a change of folder each, and a listing only for the
      // first miss, where the adapter tells a missing name from a refusal.
      std::string Start = ToServerBytes(OurBaseFolder);
      while (Start.size() > 1 && Start.back() == '/')
        Start.pop_back();
      if (Start.empty() || P.compare(0, Start.size() + 1, Start + "/") != 0) Start = "/";
      std::vector<std::string> Missing;
      for (std::string At = P; At != Start && At != "/"; At = RemoteParentOf(At))
        Missing.push_back(At);
      bool ChangedAgain = false;
      while (!Missing.empty()) {
        try {
          A.FTPChangeDir(Missing.back());
        } catch (const ESideError& E) {
          if (E.Kind == TSideErrorKind::NotFound) break;
          TQVFTPListItems Keep;
          if (E.Kind == TSideErrorKind::Refused) {
            const TQVFTPListItem* S = Stat(Missing.back(), Keep);
            if (S && !IsFolder(*S))
              throw ESideError(TSideErrorKind::GiveUp,
                               u"A file has this name: " + Shown(Missing.back()), 267);
            // A folder another copier made between the refused change and
            // the listing that told it from a missing one reads as refused:
            // one more change tells.
            if (S && !ChangedAgain) {
              ChangedAgain = true;
              continue;
            }
          }
          throw;
        }
        ChangedAgain = false;
        Missing.pop_back();
      }
      for (auto It = Missing.rbegin(); It != Missing.rend(); ++It) {
        try {
          A.FTPMakeDir(*It);
        } catch (const ESideError& E) {
          // Another copier of the run may have made it meanwhile.
          if (E.Kind == TSideErrorKind::Retry) throw;
          TQVFTPListItems Keep;
          const TQVFTPListItem* S = Stat(*It, Keep);
          if (S && IsFolder(*S)) continue;
          NoteIfFinal(*It, E);
          throw;
        } catch (const std::exception& E) {
          NoteIfFinal(*It, E);
          throw;
        }
        // Made by another copier meanwhile: counted there.
        if (A.FTPMakeDirFoundFolder()) continue;
        // Copiers share the count.
        std::atomic_ref<int32_t>(Counter).fetch_add(1);
      }
      SetInOutRes(0);
      return true;
    } catch (const std::exception& E) {
      NoteFailure(E);
      RunLogLine(u"Error creating folder " + Shown(P) + u": " + ExceptionMessage(E));
      // Another walk: after a connection that dropped, and after answers
      // that folders made by other copiers meanwhile may have changed.
      // A final refusal meets the same answer on another walk.
      const TSideErrorKind K = SideErrorKindOf(E);
      if (Attempt < 3 && !Final && InOutRes() != 267 && K != TSideErrorKind::Full) {
        if (EnquireAborting()) throw EQVFTPCanceled(u"Operation abgebrochen");
        try {
          if (K == TSideErrorKind::Retry) CheckConnection();
          continue;
        } catch (const std::exception& C) {
          if (MustPass(C)) throw;
        }
      }
      return Failed();
    }
  }
}

// ---- renaming ----

tRenameResult tQVFTPFolderTraverse::RenameCore(const UnicodeString& fromName,
                                               const UnicodeString& toName,
                                               const TFileTime* settimestamp,
                                               const TFileTime* creationtimestamp) {
  RaiseIfMultiThreaded(u"RenameFileEx(" + PathForDisplay(fromName) + u")");
  // A bare new name stays in the old folder; names are bytes, a backslash
  // is part of one.
  const bool Bare = toName.find(u'/') == UnicodeString::npos;
  std::string From, To;
  auto Failed = [&](const UnicodeString& Msg, tRenameResult R) {
    RunLogLine(u"Error renaming " + PathForDisplay(fromName) + u" to " + PathForDisplay(toName) +
               u": " + Msg);
    SetErrorMsg(Msg);
    return R;
  };
  try {
    From = CompleteFTPPath(fromName);
    To = Bare ? RemoteJoin(RemoteParentOf(From), ToServerBytes(toName)) : CompleteFTPPath(toName);
  } catch (const std::exception& E) {
    SetInOutRes(FailureCode(E));
    return Failed(ExceptionMessage(E), rrOtherError);
  }
  const std::string NewName = RemoteNameOf(To);
  if (From == "/" || toName.empty() || NewName.empty() || NewName == "." || NewName == "..")
    return Failed(u"Invalid rename arguments: \"" + Shown(From) + u"\"->\"" + Shown(To) + u"\"",
                  rrOtherError);
  if (To.compare(0, From.size() + 1, From + "/") == 0)
    return Failed(u"Cannot move a folder into itself: " + Shown(To), rrOtherError);
  try {
    TdmDozeRAR_Base& A = Adapter();
    A.SetFTPTimeout(TimeoutMs());
    TQVFTPListItems Keep;
    if (!Stat(From, Keep)) {
      SetInOutRes(2);
      return Failed(u"Not found: " + Shown(From), rrOtherError);
    }
    if (From == To) return SetInOutRes(0), rrOK;
    // The server's rename replaces an existing target: never do that. A
    // target folder that cannot be listed may hold the name too.
    if (Stat(To, Keep)) {
      SetInOutRes(80);
      return Failed(u"Target exists: " + Shown(To), rrDestExists);
    }
    // The times as the server takes them.
    const TFileTime Set = settimestamp ? UTCToServerSetTime(*settimestamp) : 0;
    const TFileTime Created = creationtimestamp ? UTCToServerSetTime(*creationtimestamp) : 0;
    A.FTPRename(From, To, settimestamp ? &Set : nullptr, creationtimestamp ? &Created : nullptr);
    SetInOutRes(0);
    return rrOK;
  } catch (const std::exception& E) {
    if (MustPass(E)) throw;
    SetInOutRes(FailureCode(E));
    return Failed(ExceptionMessage(E), rrOtherError);
  }
}

bool tQVFTPFolderTraverse::RenameFileEx(const UnicodeString& fromName, const UnicodeString& toName,
                                        const TFileTime* settimestamp,
                                        const TFileTime* creationtimestamp) {
  return RenameCore(fromName, toName, settimestamp, creationtimestamp) == rrOK;
}

void tQVFTPFolderTraverse::QVRename(const UnicodeString& FromF, const UnicodeString& ToF,
                                    const TFileTime* settimestamp,
                                    const TFileTime* creationtimestamp) {
  const tRenameResult R = RenameCore(FromF, ToF, settimestamp, creationtimestamp);
  if (R == rrOK) return;
  if (R != rrDestExists && SideErrorKindOfCode(InOutRes()) == TSideErrorKind::Retry) {
    if (EnquireAborting()) throw EQVFTPCanceled(u"Operation abgebrochen");
    try {
      CheckConnection();
    } catch (const std::exception& E) {
      if (MustPass(E)) throw;
      OpsProtocolLine(DateTimeToStr(Now()) + u" Exception checking the connection (6): " +
                      ExceptionMessage(E));
      RunLogLine(u"Exception checking the connection (6): " + ExceptionMessage(E));
    }
    if (RenameCore(FromF, ToF, settimestamp, creationtimestamp) == rrOK) return;
  }
  // Repeating cannot make an existing target go away.
  if (R == rrDestExists) throw EQVFTPErrorDoNotRetry(u"Dateiumbenennung fehlgeschlagen");
  throw EQVFTPError(u"Dateiumbenennung fehlgeschlagen");
}

tRenameResult tQVFTPFolderTraverse::RenameFolder(const UnicodeString& OldName,
                                                 const UnicodeString& NewName) {
  if (!dmDozeRAR || !(dmDozeRAR->FTPCanRename() & 12)) return rrOtherError;
  return RenameCore(OldName, NewName, nullptr, nullptr);
}

tRenameResult tQVFTPFolderTraverse::RenameFile(const UnicodeString& OldName,
                                               const UnicodeString& NewName) {
  if (!dmDozeRAR || !(dmDozeRAR->FTPCanRename() & 3)) return rrOtherError;
  return RenameCore(OldName, NewName, nullptr, nullptr);
}

// ---- deleting ----

bool tQVFTPFolderTraverse::DeleteOnce(const std::string& P, bool& ReallyExistedAndHasBeenDeleted) {
  ReallyExistedAndHasBeenDeleted = false;
  try {
    Adapter().FTPDelete(P);
    ReallyExistedAndHasBeenDeleted = true;
    SetInOutRes(0);
    return true;
  } catch (const std::exception& E) {
    NoteFailure(E);
    return false;
  }
}

bool tQVFTPFolderTraverse::DeleteFile(const UnicodeString& urlpath,
                                      bool& ReallyExistedAndHasBeenDeleted) {
  const std::string P = CompleteFTPPath(urlpath);
  RaiseIfMultiThreaded(u"DeleteFile(" + Shown(P) + u")");
  ReallyExistedAndHasBeenDeleted = false;
  if (dmDozeRAR) dmDozeRAR->SetFTPTimeout(TimeoutMs());
  if (DeleteOnce(P, ReallyExistedAndHasBeenDeleted)) return true;
  // Nothing there to delete: false, and InOutRes says so.
  if (SideErrorKindOfCode(InOutRes()) == TSideErrorKind::NotFound) return false;
  if (SkipSizeCheck || (FTPSettings.FTPFlags & 2)) return false;
  const int64_t Code = InOutRes();
  const UnicodeString Msg = ErrorMsg();
  try {
    CheckConnection();
  } catch (const std::exception& E) {
    if (MustPass(E)) throw;
    SetInOutRes(Code);
    SetErrorMsg(Msg);
    return false;
  }
  // Gone meanwhile counts as done only when the listing says so; a query
  // that fails is no answer.
  if (!FileExists(urlpath, false, 0)) {
    if (SideErrorKindOfCode(InOutRes()) == TSideErrorKind::NotFound) return SetInOutRes(0), true;
    SetInOutRes(Code);
    SetErrorMsg(Msg);
    return false;
  }
  return DeleteOnce(P, ReallyExistedAndHasBeenDeleted);
}

int64_t tQVFTPFolderTraverse::DeleteFolder(const UnicodeString& urlpath) {
  int64_t R = 0;
  try {
    const std::string P = CompleteFTPPath(urlpath);
    if (P == "/") throw ESideError(TSideErrorKind::Refused, u"The top folder stays", 5);
    Adapter().FTPRemoveDir(P);
  } catch (const std::exception& E) {
    if (MustPass(E)) throw;
    R = FailureCode(E);
    // A folder that is not empty is refused by the server, not missing.
    if (R == 5) R = 145;
    SetErrorMsg(ExceptionMessage(E));
  }
  SetInOutRes(R);
  return R;
}

TMD5 tQVFTPFolderTraverse::GetMD5(const UnicodeString& Path) {
  TdmDozeRAR_Base& A = Adapter();
  if (!A.CanGetMD5())
    throw ESideError(TSideErrorKind::GiveUp,
                     u"This side gives no checksums: " + PathForDisplay(Path), 50);
  return A.GetMD5(CompleteFTPPath(Path));
}

int32_t tQVFTPFolderTraverse::ListedHashMatches(const UnicodeString& Path, TStream& Local) {
  if (!dmDozeRAR) return -1;
  try {
    return Adapter().ListedHashMatches(CompleteFTPPath(Path), Local);
  } catch (const std::exception& E) {
    if (MustPass(E)) throw;
    return -1;
  }
}

int32_t tQVFTPFolderTraverse::ListedHashSinceKept(const UnicodeString& Path) {
  if (!dmDozeRAR) return -1;
  try {
    return Adapter().ListedHashSinceKept(CompleteFTPPath(Path));
  } catch (const std::exception& E) {
    if (MustPass(E)) throw;
    return -1;
  }
}

bool tQVFTPFolderTraverse::GetLastUploadedEffectiveFileTimeAndSize(TFileTime& theStamp,
                                                                   int64_t& theSize) {
  if (!FLastPutKnown) return false;
  theStamp = FLastPutTime;
  theSize = FLastPutSize;
  return true;
}

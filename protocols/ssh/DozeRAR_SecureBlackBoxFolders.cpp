// The SFTP adapter's folders, listings and file operations.
#include <algorithm>
#include <cctype>

#include "DozeRARTraverser.h"
#include "DozeRAR_SecureBlackBox.h"
#include "QVGlobal.h"
#include "RemotePaths.h"
#include "LogWords.h"
#include "SysUtilsW.h"

namespace {

constexpr int64_t SftpOneSecond = 10'000'000;

TDateTime DateTimeOf(uint32_t Seconds) {
  return RemoteFileTimeToDateTime(FileTimeUnixEpoch + int64_t(Seconds) * SftpOneSecond);
}

// "*" and "?" over the name's bytes, ASCII letters without regard to case.
bool MaskMatches(const char* Mask, const char* Name) {
  for (; *Mask; ++Mask, ++Name) {
    if (*Mask == '*') {
      for (const char* N = Name;; ++N) {
        if (MaskMatches(Mask + 1, N)) return true;
        if (!*N) return false;
      }
    }
    if (!*Name) return false;
    if (*Mask != '?' &&
        tolower(static_cast<unsigned char>(*Mask)) != tolower(static_cast<unsigned char>(*Name)))
      return false;
  }
  return !*Name;
}

// Links and special files are no files of the side: a link is never followed.
bool Listed(const TSftpAttributes& A) {
  return !A.HasPermissions || A.IsFile() || A.IsFolder();
}

void ListItemOf(TQVFTPListItem& I, const std::string& Name, const TSftpAttributes& A) {
  I.SetUTF8FileName(Name);
  I.SetItemType(A.IsFolder() ? ditDirectory : ditFile);
  I.SetSize(A.IsFolder() ? 0 : int64_t(A.Size));
  I.SetSizeAvail(A.HasSize);
  if (A.HasTimes) {
    I.SetModifiedDate(DateTimeOf(A.MTime));
    I.SetModifiedAvail(true);
  }
}

} // namespace

std::string TdmDozeRAR_SecureBlackBox::RemotePath(const std::string& Name) const {
  const std::string Current = FTPCurrentDir.empty() ? std::string("/") : std::string(FTPCurrentDir);
  if (Name.empty()) return Current;
  if (Name[0] == '/') return Name;
  return RemoteJoin(Current, Name);
}

TSftpClient& TdmDozeRAR_SecureBlackBox::Client() {
  if (!FTPConnected()) {
    // A run that stops makes no connection anew.
    if (EnquireAbort() || Aborting) throw EQVFTPCanceled(u"Operation abgebrochen");
    FTPConnect(SocketTimeoutMs, true, false);
  }
  return *SFTPClient;
}

bool TdmDozeRAR_SecureBlackBox::ServerDiskFull(const std::string& Path) {
  if (!SFTPClient || !FTPConnected()) return false;
  const size_t Slash = Path.rfind('/');
  const std::string Folder = Slash == std::string::npos ? "." : Slash ? Path.substr(0, Slash) : "/";
  try {
    // Less than one write request's data left: the write that failed cannot have fit.
    const int64_t Free = SFTPClient->FreeBytes(Folder);
    return Free >= 0 && Free < int64_t(SFTPClient->WriteBlock());
  } catch (const std::exception&) {
    // Unanswered, it says nothing: the failure stays as the server worded it.
    return false;
  }
}

void TdmDozeRAR_SecureBlackBox::FailIfNameTooLong(const std::string& Path) {
  if (!SFTPClient || !FTPConnected()) return;
  const size_t Slash = Path.rfind('/');
  const std::string Folder = Slash == std::string::npos ? "." : Slash ? Path.substr(0, Slash) : "/";
  const size_t Length = Path.size() - (Slash == std::string::npos ? 0 : Slash + 1);
  int64_t Max = -1;
  try {
    Max = SFTPClient->NameLimit(Folder);
  } catch (const std::exception&) {
    // Unanswered, it says nothing: the failure stays as the server worded it.
    return;
  }
  if (Max < 0 || int64_t(Length) <= Max) return;
  // The protocol has no word for it (a server answers "failure" or "bad
  // message"): the server's file system tells.
  throw ESideError(TSideErrorKind::GiveUp,
                   u"Name too long for the server (" + IntToStr(int64_t(Length)) +
                       u" bytes, it holds at most " + IntToStr(Max) + u"): " + SftpShown(Path),
                   206);
}

void TdmDozeRAR_SecureBlackBox::Fail(const std::string& Path, const std::exception& E,
                                     bool Folder) {
  if (const auto* S = dynamic_cast<const ESideError*>(&E)) throw *S;
  if (const auto* C = dynamic_cast<const EQVFTPCanceled*>(&E)) throw *C;
  if (dynamic_cast<const ENetAborted*>(&E)) throw EQVFTPCanceled(u"Operation abgebrochen");
  const UnicodeString Words = SftpShown(E.what());
  auto Raise = [&](TSideErrorKind K, const UnicodeString& Msg, int64_t Code) {
    ESideError X(K, Msg, Code);
    X.Reply = Words;
    throw X;
  };
  if (const auto* F = dynamic_cast<const ESftpError*>(&E)) {
    switch (F->Status) {
    case TSftpStatus::NoSuchFile:
      Raise(TSideErrorKind::NotFound, u"Not found: " + SftpShown(Path), Folder ? 3 : 2);
      break;
    // A refusal says nothing about whether the path is there: read as
    // missing, a mirror would delete its counterpart.
    case TSftpStatus::PermissionDenied:
      Raise(TSideErrorKind::Refused, u"Access denied: " + SftpShown(Path) + u": " + Words, 5);
      break;
    case TSftpStatus::NoConnection:
    case TSftpStatus::ConnectionLost:
      FTPDisconnect();
      Raise(TSideErrorKind::Retry, SftpShown(Path) + u": " + Words, 55);
      break;
    case TSftpStatus::Failure:
      // The protocol has no word for a full disk: the server's file system
      // says whether it is one.
      if (!Folder && ServerDiskFull(Path))
        Raise(TSideErrorKind::Full,
              u"The server's disk is full: " + SftpShown(Path) + u": " + Words, 112);
      FailIfNameTooLong(Path);
      Raise(TSideErrorKind::GiveUp, SftpShown(Path) + u": " + Words, 0);
      break;
    default:
      FailIfNameTooLong(Path);
      Raise(TSideErrorKind::GiveUp, SftpShown(Path) + u": " + Words, 0);
    }
  }
  if (dynamic_cast<const ENetError*>(&E)) {
    // The connection is gone: the next operation connects again.
    FTPDisconnect();
    Raise(TSideErrorKind::Retry, SftpShown(Path) + u": " + Words, 55);
  }
  Raise(TSideErrorKind::GiveUp, SftpShown(Path) + u": " + Words, 0);
  throw; // not reached
}

void TdmDozeRAR_SecureBlackBox::Run(const std::string& Path, bool Folder,
                                    const std::function<void(TSftpClient&)>& Step) {
  try {
    Step(Client());
  } catch (const std::exception& E) {
    Fail(Path, E, Folder);
  }
}

void TdmDozeRAR_SecureBlackBox::FTPChangeDir(const AnsiString& AFolder) {
  Aborting = false;
  const std::string To = RemotePath(AFolder);
  if (FTPCurrentDirSetOnServer && To == FTPCurrentDir) return;
  Run(To, true, [&](TSftpClient& C) {
    const TSftpAttributes A = C.Stat(To);
    if (!A.IsFolder())
      throw ESideError(TSideErrorKind::GiveUp, u"Not a folder: " + SftpShown(To), 267);
  });
  FTPCurrentDir = To;
  FTPCurrentDirSetOnServer = true;
}

void TdmDozeRAR_SecureBlackBox::FTPListDirectory(const AnsiString& ASpecifier, uint32_t, bool, bool,
                                                 bool, bool) {
  if (FTPCurrentDir.empty()) FTPCurrentDir = "/";
  const std::string Folder = FTPCurrentDir;
  std::vector<TSftpEntry> Entries;
  Run(Folder, true, [&](TSftpClient& C) { Entries = C.ReadDir(Folder); });
  const bool All = ASpecifier.empty() || ASpecifier == "*";
  DirectoryListing = std::make_unique<TQVFTPListItems>();
  ++ListingGeneration;
  DirListingBase = Folder;
  for (const TSftpEntry& E : Entries) {
    if (E.Name == "." || E.Name == "..") continue;
    if (!All && !MaskMatches(ASpecifier.c_str(), E.Name.c_str())) continue;
    if (Listed(E.Attributes)) ListItemOf(*DirectoryListing->Add(), E.Name, E.Attributes);
  }
}

int32_t TdmDozeRAR_SecureBlackBox::FTPStatOneEntry(const AnsiString& Path, TQVFTPListItem& Into) {
  const std::string P = RemotePath(Path);
  TSftpAttributes A;
  try {
    Run(P, false, [&](TSftpClient& C) { A = C.LStat(P); });
  } catch (const ESideError& E) {
    if (E.Kind == TSideErrorKind::NotFound) return 0;
    throw;
  }
  if (!Listed(A)) return 0;
  ListItemOf(Into, RemoteNameOf(P), A);
  return 1;
}

AnsiString TdmDozeRAR_SecureBlackBox::FTPRetrieveCurrentDir() {
  std::string Dir;
  Run(".", true, [&](TSftpClient& C) { Dir = C.RealPath("."); });
  FTPCurrentDir = Dir;
  FTPCurrentDirSetOnServer = true;
  return Dir;
}

void TdmDozeRAR_SecureBlackBox::FTPDelete(const AnsiString& AFileName) {
  const std::string P = RemotePath(AFileName);
  Run(P, false, [&](TSftpClient& C) { C.Remove(P); });
}

void TdmDozeRAR_SecureBlackBox::FTPMakeDir(const AnsiString& AFolderName) {
  const std::string P = RemotePath(AFolderName);
  try {
    Run(P, true, [&](TSftpClient& C) { C.MkDir(P, 0777); });
  } catch (const std::exception& E) {
    if (ThreadProtocolLogOpen())
      ThreadProtocolLog().Writeln(TimeStamp() + u" Exception " + SftpShown(E.what()) +
                                  u"  creating SSH folder " + SftpShown(P) + u", SBBDMNumber=" +
                                  IntToStr(int64_t(SBBDMNumber)));
    throw;
  }
}

void TdmDozeRAR_SecureBlackBox::FTPRemoveDir(const AnsiString& AFolderName) {
  const std::string P = RemotePath(AFolderName);
  Run(P, true, [&](TSftpClient& C) { C.RmDir(P); });
}

void TdmDozeRAR_SecureBlackBox::FTPRename(const AnsiString& AFromFileName,
                                          const AnsiString& AToFileName, const TFileTime*,
                                          const TFileTime*) {
  const std::string From = RemotePath(AFromFileName), To = RemotePath(AToFileName);
  // A work file renamed into place replaces the old file in one step.
  try {
    Run(From, false, [&](TSftpClient& C) { C.Rename(From, To, true); });
  } catch (const ESideError& E) {
    // The work file is there; the name it was to take may be what failed.
    if (E.Kind == TSideErrorKind::GiveUp || E.Kind == TSideErrorKind::Refused)
      FailIfNameTooLong(To);
    throw;
  }
}

bool SftpPlainRenameNeverReplaces(const std::string& Banner, bool OffersPosixRename) {
  // Servers of other makes (libraries among them) may replace with the
  // plain rename against the protocol, and offer posix-rename all the same.
  return OffersPosixRename && Banner.rfind("SSH-2.0-OpenSSH_", 0) == 0;
}

int32_t TdmDozeRAR_SecureBlackBox::FTPRenameUnlessTaken(const AnsiString& AFrom,
                                                        const AnsiString& ATo) {
  const std::string From = RemotePath(AFrom), To = RemotePath(ATo);
  bool Refuses = false;
  Run(From, false, [&](TSftpClient& C) {
    Refuses = Session && SftpPlainRenameNeverReplaces(Session->Info().ServerBanner,
                                                      C.HasExtension("posix-rename@openssh.com"));
  });
  if (!Refuses) return -1;
  const auto Refused = [&](const std::exception& E) {
    try {
      Fail(From, E, false);
    } catch (const ESideError& S) {
      if (S.Kind == TSideErrorKind::GiveUp || S.Kind == TSideErrorKind::Refused)
        FailIfNameTooLong(To);
      throw;
    }
  };
  // A name taken when refused and free at the look was freed in between:
  // the rename is tried once more, never read as done.
  for (int32_t Try = 0;; ++Try) {
    try {
      Client().Rename(From, To, false);
      return 1;
    } catch (const ESftpError& E) {
      // The protocol has one word for this refusal and most others.
      if (E.Status != TSftpStatus::Failure) Refused(E);
      try {
        Client().LStat(To);
        return 0;
      } catch (const ESftpError& L) {
        if (L.Status == TSftpStatus::NoConnection || L.Status == TSftpStatus::ConnectionLost)
          Fail(To, L, false);
        if (!L.NotFound() || Try > 0) Refused(E);
      } catch (const std::exception& L) {
        Fail(To, L, false);
      }
    } catch (const std::exception& E) {
      Refused(E);
    }
  }
}

int64_t TdmDozeRAR_SecureBlackBox::FTPGetFileSize(const AnsiString& ASourceFile) {
  const std::string P = RemotePath(ASourceFile);
  int64_t Size = -1;
  Run(P, false, [&](TSftpClient& C) { Size = int64_t(C.LStat(P).Size); });
  return Size;
}

int64_t TdmDozeRAR_SecureBlackBox::FTPGetSizeAndTimestamp(const AnsiString& ASourceFile,
                                                          TDateTime& Timestamp) {
  bool IsDirectory = false;
  return FTPGetSizeAndTimestampAndDirAttr(ASourceFile, Timestamp, IsDirectory);
}

int64_t TdmDozeRAR_SecureBlackBox::FTPGetSizeAndTimestampAndDirAttr(const AnsiString& ASourceFile,
                                                                    TDateTime& Timestamp,
                                                                    bool& IsDirectory) {
  const std::string P = RemotePath(ASourceFile);
  TSftpAttributes A;
  Timestamp = 0;
  IsDirectory = false;
  try {
    Run(P, false, [&](TSftpClient& C) { A = C.LStat(P); });
  } catch (const ESideError& E) {
    // Nothing there is an answer here, as a listing without the name gives.
    if (E.Kind == TSideErrorKind::NotFound) return -1;
    throw;
  }
  IsDirectory = A.IsFolder();
  QueriedMode = A.IsFile() ? int32_t(A.Permissions & 07777) : -1;
  // A time at or before 1970 is no time the server kept.
  Timestamp = A.HasTimes && A.MTime > 0 ? DateTimeOf(A.MTime) : TDateTime(0);
  return IsDirectory ? 0 : int64_t(A.Size);
}

uint32_t TdmDozeRAR_SecureBlackBox::WireTime(TFileTime Time) {
  // The wire holds no time before 1970.
  const int64_t Since = Time - FileTimeUnixEpoch;
  const int64_t Seconds = Since / SftpOneSecond - (Since % SftpOneSecond < 0 ? 1 : 0);
  return uint32_t(std::clamp<int64_t>(Seconds, 0, int64_t(UINT32_MAX)));
}

void TdmDozeRAR_SecureBlackBox::KeepPutAnswer(const TSftpAttributes& A, bool TimeSet) {
  PutAnswer = TPutAnswer();
  if (!A.HasSize) return;
  PutAnswer.Known = true;
  PutAnswer.Size = int64_t(A.Size);
  PutAnswer.TimeSet = TimeSet && A.HasTimes;
  if (PutAnswer.TimeSet) PutAnswer.Time = DateTimeOf(A.MTime);
}

bool TdmDozeRAR_SecureBlackBox::FTPSetTimestamp(const AnsiString& aFileName, TFileTime timestamp,
                                                TFileTime) {
  if (CannotSetAttributes) return false;
  const std::string P = RemotePath(aFileName);
  const uint32_t Seconds = WireTime(timestamp);
  try {
    Run(P, false, [&](TSftpClient& C) { C.SetTimes(P, Seconds, Seconds); });
    return true;
  } catch (const std::exception& E) {
    TimestampRefusal = SftpShown(E.what());
    if (EnsureThreadProtocolLog())
      ThreadProtocolLog().Writeln(TimeStamp() + u" Exception setting the timestamp: " +
                                  TimestampRefusal);
  }
  return false;
}

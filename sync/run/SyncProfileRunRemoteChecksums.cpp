// The run's side of the checksum exchange with the remote service: request
// files in a side's base folder, and the answers the service leaves beside
// the files. Anyone who can write that folder could leave an answer, and a
// forged block answer makes changed slices look unchanged: an answer counts
// only when its authentication checks with the profile's secret for the
// request this run sent, and it is read from a private copy, so the bytes
// checked are the bytes used.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "BasicsPaths.h"
#include "Beneath.h"
#include "Classes.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "QVGlobal.h"
#include "QVUtilsConfig.h"
#include "QVUtilsFiles.h"
#include "SyncFileCopy.h"
#include "SyncFileStuffCompare.h"
#include "SyncFileStuffUrls.h"
#include "SyncMangling.h"
#include "SyncSliceChecksums.h"
#include "SyncProfileRunClass.h"
#include "SyncRemoteService.h"
#include "SysUtilsW.h"

namespace {

// This extension is the beginning of the whole-file one, so the one search for it in
// LoadRemoteMD5DataFor catches answer files of both kinds.
const char16_t* const BlockAnswerExt = u".QuorvantaMD5";
const char16_t* const WholeAnswerExt = u".QuorvantaMD5w";
const char16_t* const RequestFailedText =
    u"Fehler beim Erstellen der Prüfsummenanforderungsdatei.\nEs wird Schreibzugriff auf den "
    u"rechten Basisordner benötigt!";
// Digests of 200000-byte slices of a 1.5 TiB file: no answer is larger.
constexpr int64_t MaxAnswerBytes = 0x8000000;

// Each thread counts its own requests. The thread id that stands before the number in the name
// keeps two running threads with the same count apart.
thread_local int32_t RequestCounter = 0;

UnicodeString ClockText() {
  return FormatDateTime(u"hh:nn:ss", Now());
}

// The bytes of Name below a local side, through descriptors from its base;
// false when it cannot be read whole.
bool ReadLocalAnswer(const UnicodeString& Name, AnsiString& Out) {
  // A symbolic link as the last part of the name is refused by O_NOFOLLOW. A missing
  // authentication file also ends here, as false and not as an exception.
  const int Fd = BeneathOpen(UTF8Encode(Name), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (Fd < 0) return false;
  struct stat St {};
  // Type and size are asked of the open descriptor, so they describe the file being read even if
  // the name is given to another one meanwhile.
  bool Ok = fstat(Fd, &St) == 0 && S_ISREG(St.st_mode) && St.st_size <= MaxAnswerBytes;
  Out.clear();
  char Buf[65536];
  while (Ok) {
    const ssize_t N = read(Fd, Buf, sizeof Buf);
    if (N < 0) Ok = false;
    if (N <= 0) break;
    Out.append(Buf, size_t(N));
    // The file may grow after fstat, so the limit holds for the bytes read too; Out can pass it by
    // one buffer at most. On false Out may hold part of the file, so the result must be looked at
    // first.
    Ok = int64_t(Out.size()) <= MaxAnswerBytes;
  }
  close(Fd);
  return Ok;
}

} // namespace

// The leading letter keeps a whole-file and a block request for the same file apart.
// SendRemoteMD5Request stores lines that went through RemoteChecksumLine already, while a lookup
// may bring a raw one, so a second pass must leave the first one's result unchanged.
UnicodeString tSyncProfileRun::ChecksumRequestKey(const UnicodeString& Line, bool WholeFile) {
  return UnicodeString(WholeFile ? u"w\n" : u"b\n") + RemoteChecksumLine(Line);
}

// Builds the request text once and sends it by upload or through a local file. RequestName is set
// before anything is written, so it means something only when the result is true. A failure on
// either way is logged and becomes false.
bool tSyncProfileRun::WriteChecksumRequest(const std::vector<UnicodeString>& Lines,
                                           const UnicodeString& RealPath, bool WholeFile,
                                           tQVFolderTraverse* Traverser, bool IsFTP,
                                           UnicodeString& RequestName) {
  AnsiString Text = "\xEF\xBB\xBF";
  for (const UnicodeString& L : Lines)
    Text += UTF8Encode(L) + "\r\n";
  // The closing line also tells the service which kind of digest is wanted, so it has to agree
  // with the WholeFile used for the key and the answer's extension.
  Text += WholeFile ? "\\\\\\ CHECKSUMREQ V5 WHOLE FILE\r\n" : "\\\\\\ CHECKSUMREQ V5\r\n";
  ++RequestCounter;
  // The bare name without a folder. TakeRemoteChecksumAnswer puts this same text into the
  // authentication context, so the caller must keep it exactly as it was sent.
  RequestName = UnicodeString(RemoteChecksumRequestPrefix) + ComputerName +
                IntToStr(int64_t(gettid())) + u"." + IntToStr(RequestCounter) + u".$$$";
  const UnicodeString Delim(1, Traverser ? Traverser->GetDelim() : u'/');
  const UnicodeString Full = JoinPathParts(RealPath, RequestName, Delim);
  try {
    // Rounds 0, 1 and 2 each wait a second and the fourth failed look throws, which makes about
    // three seconds plus the time of the looks. An abort throws at once. Without a traverser the
    // folder is not checked.
    for (int32_t Round = 0; Traverser && !Traverser->DirectoryExists(RealPath, true); ++Round) {
      // The base folder may come back (a reconnection); never for long.
      if (Round >= 3 || DoEnquireAborting(false, false))
        throw Exception(Traverser->ErrorMsg().empty() ? u"Folder not found: " + RealPath
                                                      : Traverser->ErrorMsg());
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (IsFTP) {
      tQVFolderTraverse* Ftp = GetUnderlyingFTPTraverser(Traverser);
      if (!Ftp) Ftp = Traverser;
      if (!Ftp) throw Exception(u"No connection to " + StripLoginFromPath(RealPath, false));
      TMemoryStream Data;
      Data.Write(Text.data(), int32_t(Text.size()));
      // Writing left the position at the end; the upload has to begin at the first byte.
      Data.SetPosition(0);
      TQVTransferOptions O;
      O.ExpectedSize = int64_t(Text.size());
      O.OpFlags = 8;
      O.AutoResume = false;
      Ftp->QVPut(Data, Full, O);
    } else {
      // Written whole under another name first: the service never takes up
      // half a request.
      const std::string Final = UTF8Encode(Full), Part = UTF8Encode(Full + IncompleteExt);
      const int Fd = BeneathOpen(Part, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
      bool Ok = Fd >= 0;
      // write may take fewer bytes than offered, so the loop goes on from Done until all are out.
      // Zero or an error ends it as a failure.
      for (size_t Done = 0; Ok && Done < Text.size();) {
        const ssize_t N = write(Fd, Text.data() + Done, Text.size() - Done);
        Ok = N > 0;
        if (Ok) Done += size_t(N);
      }
      // An error of an earlier write may show up only at close, so a failed close counts as a
      // failed write and the file is not renamed.
      if (Fd >= 0 && close(Fd) != 0) Ok = false;
      if (!Ok || BeneathRename(Part, Final, 0) != 0) {
        // Runs after a failed write as well as after a failed rename, so no partial file is left
        // in the base folder. The message is the same for both cases.
        BeneathUnlink(Part);
        throw Exception(u"Cannot rename to " + Full);
      }
    }
  } catch (const std::exception& E) {
    LogLine(u"\n" + ClockText() + u": " + RequestFailedText + u"\n" + ExceptionMessage(E));
    return false;
  }
  return true;
}

// Removes the answer and its authentication file for one line. It is done as far as possible: a
// file that cannot be deleted is passed over and the request still goes out.
void tSyncProfileRun::DropOldChecksumAnswer(const UnicodeString& RealPath,
                                            const UnicodeString& Line, bool WholeFile,
                                            tQVFolderTraverse* Traverser, bool IsFTP) {
  const UnicodeString Delim(1, Traverser ? Traverser->GetDelim() : u'/');
  UnicodeString Rel = Line;
  // Lines carry backslashes, the path on the side needs that side's delimiter: with a slash,
  // docs\a.txt becomes docs/a.txt before the extension is added.
  if (Delim != u"\\") std::replace(Rel.begin(), Rel.end(), u'\\', Delim[0]);
  const UnicodeString Answer =
      JoinPathParts(RealPath, Rel, Delim) + (WholeFile ? WholeAnswerExt : BlockAnswerExt);
  for (const UnicodeString& F : {Answer, RemoteAnswerAuthName(Answer)}) {
    // The try stands inside the loop, so a failure on the answer does not keep its authentication
    // file from being deleted.
    try {
      bool Gone = false;
      if (IsFTP && Traverser)
        Traverser->DeleteFile(F, Gone);
      else
        BeneathUnlink(UTF8Encode(F));
    } catch (const std::exception&) {
      // Not there: nothing to drop.
    }
  }
}

// With ForFile set it asks for that one file. With ForFile empty it goes through the file list and
// puts all files that qualify into one request. True also comes back when no file qualifies, so it
// does not prove that a request was sent.
bool tSyncProfileRun::SendRemoteMD5Request(const UnicodeString& ForFile,
                                           const UnicodeString& RealPath, bool WholeFile,
                                           tQVFolderTraverse* Traverser, bool IsFTP) {
  Checkpoint("SRRQ");
  std::vector<UnicodeString> Lines;
  std::vector<TFileListEntry*> Marked;
  const bool Detailed = (ProgramLogging & 32) != 0;
  if (!ForFile.empty()) {
    Lines.push_back(RemoteChecksumLine(ForFile));
  } else {
    const TCopySettings& Cfg = BuildCopySettings();
    const int64_t MinPartial = Cfg.MinPartialSize;
    const UnicodeString& Masks = Cfg.NotForPartialMasks;
    for (TFileListEntry* E : FileList ? *FileList : TFileListEntryList()) {
      // Both copy directions count, but the line is made from the right side's name and sub path
      // in either case.
      const bool Copy = E->CopyMode == cmLeftToRight || E->CopyMode == cmRightToLeft;
      const bool Selected = (E->ActionFlags & afShownInPreview) != 0 && !E->GetIsShareItem();
      const bool Files = !E->GetIsFolderLeft() && !E->GetIsFolderRight() && E->GetHasLeftData() &&
                         E->GetHasRightData();
      // The larger of the two limits applies and both sides must reach it. With limits of 500 and
      // 2000 bytes, a file of 3000 bytes on the left and 1500 on the right is left out.
      const int64_t Min = std::max(MinFileSizeForPartialUpdating, MinPartial);
      const bool Large = E->LeftSize >= Min && E->RightSize >= Min;
      const UnicodeString Name = E->GetRightOriginalName(false);
      const bool NameOk = E->GetName(false) == Name || E->MangledNameOutdated();
      const bool Masked =
          !Masks.empty() && MatchesMaskText(Name, E->GetRightSubPath(), Masks, UnicodeString());
      if (!(Copy && Selected && Files && Large && NameOk && !Masked)) continue;
      const UnicodeString Line =
          RemoteChecksumLine(FlatRightSide ? Name : E->GetRightSubPath() + u"\\" + Name);
      if (Detailed) LogLine(u"Checksum needed for: " + Line);
      Marked.push_back(E);
      Lines.push_back(Line);
    }
  }
  // Nothing was marked and no old answer was touched, so leaving here changes no state.
  if (Lines.empty()) {
    if (Detailed) LogLine(ClockText() + u": Not Prüfsummen werden angefordert");
    Checkpoint("SRRQX");
    return true;
  }
  if (Detailed)
    LogLine(ClockText() + u": Prüfsummen werden angefordert" +
            (ForFile.empty() ? u" for " + IntToStr(int64_t(Lines.size())) + u" file(s)"
                             : u" für " + PathForDisplay(ForFile)) +
            u"\n");
  // An answer left from an earlier request checks with that request only:
  // it goes before the new one is sent.
  for (const UnicodeString& L : Lines)
    DropOldChecksumAnswer(RealPath, L, WholeFile, Traverser, IsFTP);
  UnicodeString Name;
  const bool Ok = WriteChecksumRequest(Lines, RealPath, WholeFile, Traverser, IsFTP, Name);
  // Names are recorded only for a request that was written, which is what RemoteChecksumsRequested
  // relies on. A further request for the same file adds its name to the earlier ones, so an answer
  // to either can still be matched.
  if (Ok) {
    std::lock_guard<std::mutex> Lock(ChecksumRequestsLock);
    for (const UnicodeString& L : Lines)
      ChecksumRequestNames[ChecksumRequestKey(L, WholeFile)].push_back(Name);
    // Only the request made from the file list is remembered here; AllFilesChecksumRequestPending
    // looks for this path.
    if (ForFile.empty()) {
      const UnicodeString Delim(1, Traverser ? Traverser->GetDelim() : u'/');
      mainremoterequestfilename = JoinPathParts(RealPath, Name, Delim);
    }
  }
  // Only files of a request sent wait for its answers; the others ask for
  // their own.
  for (TFileListEntry* E : Marked)
    E->SetUseRemoteChecksums(Ok);
  Checkpoint("SRRQX");
  return Ok;
}

// Looks once and does not wait; ReadWholeChecksumAnswer does the repeating. Once an answer file is
// seen, each way out deletes it with its authentication, so an answer can be taken only once and
// the caller must use the bytes returned.
TRemoteChecksumAnswer tSyncProfileRun::TakeRemoteChecksumAnswer(const UnicodeString& Path,
                                                                const UnicodeString& Line,
                                                                bool WholeFile,
                                                                tQVFolderTraverse* Trav) {
  TRemoteChecksumAnswer A;
  const UnicodeString Answer = Path + (WholeFile ? WholeAnswerExt : BlockAnswerExt);
  const UnicodeString Auth = RemoteAnswerAuthName(Answer);
  const bool Remote = Trav && !Trav->Capabilities().Local;
  // Without a traverser the size stays -1 and the result is the same as for no answer, so Trav can
  // be used without a test further down.
  const int64_t Size = Trav ? Trav->FileSize(Answer, true, 1) : -1;
  if (Size < 0) return A;
  // The time belongs to the file just asked for, so it is fetched before the traverser is used for
  // anything else.
  A.Time = Trav->LastFileTime();
  auto Drop = [&] {
    for (const UnicodeString& F : {Answer, Auth}) {
      try {
        bool Gone = false;
        if (Remote)
          Trav->DeleteFile(F, Gone);
        else
          BeneathUnlink(UTF8Encode(F));
      } catch (const std::exception&) {
      }
    }
  };
  // Deletes the files before it reports, so a refused answer is not met again by the next look.
  // Why ends up in the log through ReadWholeChecksumAnswer.
  auto Refuse = [&](const UnicodeString& Why) {
    Drop();
    A.State = TRemoteChecksumAnswer::Refused;
    A.Why = Why;
    return A;
  };
  if (Size == 0) {
    Drop();
    A.State = TRemoteChecksumAnswer::Empty;
    return A;
  }
  // Tested before any transfer, so an oversized file is not fetched. The size is tested again on
  // the bytes received, because the file may have changed since.
  if (Size > MaxAnswerBytes) return Refuse(u"larger than any answer of the service");
  // An answer may come for any request of this run for the file.
  std::vector<UnicodeString> Requests;
  {
    // The names are copied so that the lock is free again before the transfers and the check,
    // which may take long.
    std::lock_guard<std::mutex> Lock(ChecksumRequestsLock);
    const auto It = ChecksumRequestNames.find(ChecksumRequestKey(Line, WholeFile));
    if (It != ChecksumRequestNames.end()) Requests = It->second;
  }
  if (Requests.empty()) return Refuse(u"this run asked for none");
  // Without a secret no answer can be checked, so it is refused before it is read.
  if (RemoteServiceSecret.empty()) return Refuse(u"the profile sets no secret for the service");
  // Checked and read from a copy of our own: the answer itself may change
  // between two reads.
  AnsiString Data, AuthText;
  const UnicodeString Temp = MakeTempFileName(true, u".$$$");
  bool Have = false;
  try {
    if (Remote) {
      tQVFolderTraverse* Ftp = GetUnderlyingFTPTraverser(Trav);
      if (!Ftp) Ftp = Trav;
      TMemoryStream M, N;
      TQVTransferOptions O;
      Ftp->QVGet(Answer, M, O);
      Ftp->QVGet(Auth, N, TQVTransferOptions());
      // An authentication text over 4096 bytes leaves Have false and is refused like a missing
      // one.
      if (M.Size() <= MaxAnswerBytes && N.Size() <= 4096) {
        Data.assign(static_cast<const char*>(M.Memory()), size_t(M.Size()));
        AuthText.assign(static_cast<const char*>(N.Memory()), size_t(N.Size()));
        Have = true;
      }
    } else {
      Have = ReadLocalAnswer(Answer, Data) && ReadLocalAnswer(Auth, AuthText) &&
             AuthText.size() <= 4096;
    }
  } catch (const std::exception& E) {
    // No authentication beside it, or the answer went meanwhile.
    DeleteFileLong(Temp);
    return Refuse(u"it cannot be read with its authentication: " + ExceptionMessage(E));
  }
  if (!Have) {
    DeleteFileLong(Temp);
    return Refuse(u"it has no authentication");
  }
  // The check takes a file name, so the bytes in Data go to a private file first. The caller gets
  // Data itself, the very bytes that file was made from.
  const int Fd = open(UTF8Encode(Temp).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // A short write counts as not saved. Authentic then stays false, so the answer is refused with
  // the same text as one whose authentication does not match.
  bool Saved = Fd >= 0 && write(Fd, Data.data(), Data.size()) == ssize_t(Data.size());
  if (Fd >= 0 && close(Fd) != 0) Saved = false;
  bool Authentic = false;
  // One matching request is enough: after requests R1 and R2 for a file, an answer made for R1 is
  // still accepted. The context also takes the line and the kind, so it is tied to this file and
  // this sort of digest.
  for (const UnicodeString& Request : Requests)
    Authentic = Authentic ||
                (Saved && RemoteAnswerAuthentic(AnsiString(UTF8Encode(RemoteServiceSecret)),
                                                RemoteChecksumAuthContext(
                                                    Request, RemoteChecksumLine(Line), WholeFile),
                                                Temp, AuthText));
  DeleteFileLong(Temp);
  if (!Authentic) return Refuse(u"its authentication does not check with the profile's secret");
  Drop();
  A.State = TRemoteChecksumAnswer::Found;
  A.Bytes = std::move(Data);
  return A;
}

// Asks for a single file on the right side. Line must not be empty, because SendRemoteMD5Request
// would then collect the whole file list instead.
bool tSyncProfileRun::RequestRemoteChecksums(const UnicodeString& Line, bool WholeFile,
                                             tQVFolderTraverse* Trav) {
  return SendRemoteMD5Request(Line, RealRightPath, WholeFile, Trav ? Trav : RightTraverser,
                              RightIsFTP);
}

// Tells that a request was sent, not that its answer is still due: taking an answer leaves the
// entry in place.
bool tSyncProfileRun::RemoteChecksumsRequested(const UnicodeString& Line, bool WholeFile) {
  std::lock_guard<std::mutex> Lock(ChecksumRequestsLock);
  return ChecksumRequestNames.count(ChecksumRequestKey(Line, WholeFile)) != 0;
}

void tSyncProfileRun::WaitingForRemoteChecksums(const UnicodeString& Name, int32_t Seconds,
                                                bool InRun) {
  // A negative number of seconds means the wait is over: the status text is cleared and no step is
  // announced.
  if (Seconds < 0) {
    SyncStatus(UnicodeString());
    return;
  }
  SyncStatus(u"Warten auf die vom Remote Service erstellten Prüfsummen (" + Name + u" - " +
             IntToStr(Seconds) + u"s)");
  // A copy thread never talks to the host itself.
  if (InRun)
    NotifyPreparatoryStep(TotalSteps + 1, TotalSteps, 0,
                          u"Warten auf Prüfsummen (" + IntToStr(Seconds) + u"s)", false, false,
                          true);
}

// The request file still lying there is taken as the sign that the request is pending. An error
// while looking counts as not pending.
bool tSyncProfileRun::AllFilesChecksumRequestPending() {
  if (mainremoterequestfilename.empty() || !RightTraverser) return false;
  try {
    return RightTraverser->FileExists(mainremoterequestfilename, false, 1);
  } catch (const std::exception&) {
    return false;
  }
}

// For callers that log through ThreadLogLine. The status text is cleared on success and on failure
// alike.
bool tSyncProfileRun::WaitForRemoteWholeChecksum(const UnicodeString& Path,
                                                 const UnicodeString& Line, int64_t Size,
                                                 tQVFolderTraverse* Trav, TFileCopyClass* Copier,
                                                 TMD5& Digest) {
  UnicodeString Why;
  const bool Ok = ReadWholeChecksumAnswer(Path, Line, true, Size, Trav, Copier, Digest, Why);
  WaitingForRemoteChecksums(UnicodeString(), -1, false);
  if (!Why.empty()) ThreadLogLine(Why);
  return Ok;
}

// Looks, pauses and looks again until an answer, the limit or an abort ends it. On each false
// result Digest is empty and Why holds the reason; on success Why is filled only after a wait or
// with detailed logging.
bool tSyncProfileRun::ReadWholeChecksumAnswer(const UnicodeString& Path, const UnicodeString& Line,
                                              bool IsRight, int64_t Size, tQVFolderTraverse* Trav,
                                              TFileCopyClass* Copier, TMD5& Digest,
                                              UnicodeString& Why) {
  (void)IsRight;
  Digest.clear();
  const UnicodeString Shown = PathForDisplay(Path);
  const int32_t Limit = RemoteMD5WaitLimit(Size);
  if (Copier) Copier->CurrentActivity = acWaitingForMD5;
  bool WaitLogged = false;
  for (int32_t Waited = 0;;) {
    // Taken before the looks, so slow transfers count towards the limit as well as the pauses.
    const auto Start = std::chrono::steady_clock::now();
    TRemoteChecksumAnswer A;
    // A service that is still writing leaves no bytes for a moment.
    for (int32_t Look = 0; Look < 5; ++Look) {
      A = TakeRemoteChecksumAnswer(Path, Line, true, Trav);
      // Only the fifth empty look in a row is passed on as Empty; another state ends the looks at
      // once. The four pauses add up to one second.
      if (A.State != TRemoteChecksumAnswer::Empty || Look == 4) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    switch (A.State) {
    case TRemoteChecksumAnswer::Empty:
      Why = u"Remote service unable to generate checksums for " + Shown +
            u" (file locked or access problem?)";
      return false;
    case TRemoteChecksumAnswer::Refused:
      Why = u"Checksum answer of the remote service not used for " + Shown + u": " + A.Why;
      return false;
    case TRemoteChecksumAnswer::Found:
      // An MD5 digest has 16 bytes. Fewer make the answer invalid, and bytes after the sixteenth
      // are ignored.
      if (A.Bytes.size() < 16) {
        Why = ClockText() + u" Prüfsummendatei ist ungültig für " + Shown;
        return false;
      }
      Digest.assign(A.Bytes.begin(), A.Bytes.begin() + 16);
      if (WaitLogged || (ProgramLogging & 32))
        Why = ClockText() + u" Prüfsummendatei erfolgreich eingelesen für " + Shown;
      return true;
    case TRemoteChecksumAnswer::Missing:
      break;
    }
    // Tested after the look, so an answer that came during the last pause is still used, and even
    // a limit of zero gives one look.
    if (Waited >= Limit) {
      Why = ClockText() + u" Warten auf die Prüfsummendatei wird abgebrochen für " + Shown;
      return false;
    }
    if (!WaitLogged && (ProgramLogging & 32))
      ThreadLogLine(ClockText() + u" Warten auf die vom Remote Service erstellten Prüfsummen");
    WaitLogged = true;
    // Steps of 100 ms: pauses of one second until six seconds have passed, then of five. With
    // quick looks they fall at about 0, 1, 2, 3, 4, 5, 6, 11 and 16 seconds.
    const int32_t Steps = Waited < 6 ? 10 : 50;
    WaitingForRemoteChecksums(ExtractFileNameAny(Path), Waited,
                              !Copier || !Copier->RunsInCopyThread());
    for (int32_t i = 0; i < Steps; ++i) {
      if (Copier) Copier->CurrentActivity = acWaitingForMD5;
      // Asked in each step, so an abort does not have to wait for the end of a five-second pause.
      if (DoEnquireAborting(false, false)) {
        Why = ClockText() + u" Operation abgebrochen Warten auf Prüfsummen für " + Shown;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Whole seconds, rounded down: a pass of 1.9 s adds 1. A pass sleeps for at least one second,
    // so Waited grows each time and the limit is reached.
    Waited += int32_t(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - Start)
            .count());
  }
}

bool tSyncProfileRun::LoadRemoteMD5DataFor(const UnicodeString& Path, bool isRight, bool WholeFile,
                                           TMD5& theMD5, TObject* FileCopier,
                                           tQVFolderTraverse* TheTraverser, int64_t theFileSize) {
  if (!WholeFile)
    throw Exception(u"This is currently implemented and used only for whole-file checksums - it "
                    u"reads only 16 bytes of MD5!");
  // An empty file needs no digest, and an answer file must not wait for an answer of its own.
  // theMD5 is left as it was on this way out.
  if (theFileSize <= 0 || Path.find(u".QuorvantaMD5") != UnicodeString::npos) return false;
  Checkpoint("LRM5");
  UnicodeString Why;
  bool Ok = false;
  try {
    const UnicodeString Line =
        isRight ? RemoveRightBasePath(Path, true) : RemoveLeftBasePath(Path, true);
    auto* Copier = dynamic_cast<TFileCopyClass*>(FileCopier);
    // Another kind of object, or none, falls back to the run's own copier. That may be null too,
    // which ReadWholeChecksumAnswer accepts.
    if (!Copier) Copier = GlobalFileCopier.get();
    Ok = ReadWholeChecksumAnswer(Path, Line, isRight, theFileSize, TheTraverser, Copier, theMD5,
                                 Why);
  } catch (const std::exception& E) {
    // An exception becomes a log text and false, so the caller sees it as a digest that could not
    // be had.
    Why = u"Exception getting MD5 for " + PathForDisplay(Path) + u": " + ExceptionMessage(E);
    Ok = false;
  }
  if (!Ok) theMD5.clear();
  if (!Why.empty()) LogLine(Why);
  SyncStatus(UnicodeString());
  Checkpoint("LRM5X");
  return Ok;
}

// The shell adapter's operations: folders, the ls listing, the simple file
// commands and the transfers by SCP or base64.
#include <algorithm>
#include <cctype>

#include "DozeRARTraverser.h"
#include "DozeRAR_SSHDM.h"
#include "FtpListing.h"
#include "QVAnsiStrings.h"
#include "SshScp.h"
#include "SshShellTransfer.h"

namespace {

// Only Text is lowered, so Words must be given in lower case or it cannot match.
bool Says(const AnsiString& Text, const char* Words) {
  AnsiString Lower = Text;
  for (char& C : Lower)
    C = char(std::tolower(static_cast<unsigned char>(C)));
  return Lower.find(Words) != AnsiString::npos;
}

} // namespace

// Most callers send commands that print nothing on success, and take whatever text comes back as
// the reason of a failure.
AnsiString TdmDozeRAR_SSH::Run(const AnsiString& Command) {
  TSshShell& S = TheShell();
  AnsiString Out;
  S.RunShellCommand(Out, Command, SocketTimeoutMs, false, "", "", nullptr, nullptr, false, true);
  // Without its prompt the command may still run: its silence is no success.
  if (!S.LastEndedAtPrompt) throw EQVFTPReadTimeout(ShellTimeoutMessage(SocketTimeoutMs));
  return TrimAnsi(Out);
}

// Starts from GiveUp and lets the words of the complaint choose a more exact kind: "rm: cannot
// remove 'a': Permission denied" becomes Refused with code 5. A missing path gives code 3 for a
// folder and 2 for a file. Words that match nothing leave GiveUp.
void TdmDozeRAR_SSH::Refuse(const AnsiString& Path, const AnsiString& Said, bool Folder) {
  const UnicodeString Msg = FromNative(Path) + u": " + FromNative(Said);
  ESideError E(TSideErrorKind::GiveUp, Msg);
  if (Says(Said, "no such file"))
    E = ESideError(TSideErrorKind::NotFound, u"Not found: " + Msg, Folder ? 3 : 2);
  else if (Says(Said, "permission denied") || Says(Said, "operation not permitted"))
    E = ESideError(TSideErrorKind::Refused, u"Access denied: " + Msg, 5);
  else if (Says(Said, "no space left") || Says(Said, "quota exceeded"))
    E = ESideError(TSideErrorKind::Full, Msg, 112);
  // Set after the choice, because the assignments above replace the whole error, its Reply
  // included.
  E.Reply = FromNative(Said);
  throw E;
}

// Called from the handler in Guarded. Errors that already carry their kind, such as one Refuse
// raised inside the step, and cancellations pass through as they are; the text of other exceptions
// is sorted by Refuse like a complaint of the shell.
void TdmDozeRAR_SSH::Fail(const AnsiString& Path, const std::exception& E, bool Folder) {
  if (const auto* S = dynamic_cast<const ESideError*>(&E)) throw *S;
  if (const auto* C = dynamic_cast<const EQVFTPCanceled*>(&E)) throw *C;
  const AnsiString Words = E.what();
  if (dynamic_cast<const EQVFTPReadTimeout*>(&E) || dynamic_cast<const ENetError*>(&E)) {
    // The shell's state is unknown now: the next operation starts anew.
    FTPDisconnect();
    throw ESideError(TSideErrorKind::Retry, FromNative(Path) + u": " + FromNative(Words), 55);
  }
  Refuse(Path, Words, Folder);
}

// The name is checked outside the try block, so its refusal reaches the caller unchanged and
// before the step sends anything. Step runs before Guarded returns, which lets the callers'
// lambdas capture their locals by reference.
void TdmDozeRAR_SSH::Guarded(const AnsiString& Path, bool Folder,
                             const std::function<void()>& Step) {
  CheckName(Path);
  try {
    Step();
  } catch (const std::exception& E) {
    Fail(Path, E, Folder);
  }
}

void TdmDozeRAR_SSH::FTPChangeDir(const AnsiString& AFolder) {
  Aborting = false;
  const AnsiString P = Full(AFolder);
  if (FTPCurrentDirSetOnServer && P == FTPCurrentDir && FTPConnected()) return;
  Guarded(P, true, [&] {
    const AnsiString Said = Run("cd " + QuoteForShell(P));
    if (!Said.empty()) {
      // Cleared before a Refuse can leave the function: the next listing then changes the folder
      // again instead of trusting the old state.
      FTPCurrentDirSetOnServer = false;
      if (Says(Said, "no such file") || Says(Said, "permission denied")) Refuse(P, Said, true);
      // Some shells only say they cannot: what is there tells why.
      const AnsiString There = Run("ls -ld " + QuoteForShell(P) + " | cat");
      if (Says(There, "no such file")) Refuse(P, There, true);
      // A line such as "drwx------ ..." shows that the folder exists, so the failed cd is reported
      // as a matter of rights.
      if (!There.empty() && There[0] == 'd') Refuse(P, "Permission denied", true);
      Refuse(P, Said, true);
    }
    // The answer is not used, but Run raises if the shell does not come back to its prompt, and
    // then the new folder is not recorded.
    Run("pwd");
    FTPCurrentDir = P;
    FTPCurrentDirSetOnServer = true;
  });
}

AnsiString TdmDozeRAR_SSH::FTPRetrieveCurrentDir() {
  AnsiString Dir;
  Guarded(FTPCurrentDir, true, [&] { Dir = Run("pwd"); });
  return Dir;
}

void TdmDozeRAR_SSH::FTPListDirectory(const AnsiString& ASpecifier, uint32_t, bool, bool, bool,
                                      bool) {
  // A new shell stands in its home: the listing of the folder needs it there.
  if (!FTPCurrentDirSetOnServer || !FTPConnected()) {
    // With the flag down FTPChangeDir cannot take its early return and sends the cd even for an
    // unchanged name.
    FTPCurrentDirSetOnServer = false;
    FTPChangeDir(FTPCurrentDir.empty() ? AnsiString("/") : FTPCurrentDir);
  }
  const AnsiString Folder = FTPCurrentDir.empty() ? AnsiString("/") : FTPCurrentDir;
  Guarded(Folder, true, [&] {
    const TShellListing L = ShellListing(TheShell(), LsState, ASpecifier, false, SocketTimeoutMs);
    // A pattern such as "*.txt" that matches nothing is an empty listing, not an error. For an
    // empty specifier or "*" the same answer means that the folder itself is missing.
    const bool Specified = !ASpecifier.empty() && ASpecifier != "*";
    AnsiString Text = L.Text;
    if (L.Status == TShellListingStatus::NotFound) {
      if (!Specified) Refuse(Folder, Text, true);
      Text.clear();
    } else if (L.Status == TShellListingStatus::Failed) {
      // Tested before the words: output cut off by a time-out proves nothing about the folder.
      // Guarded turns this exception into a Retry on a new connection.
      if (!Shell || !Shell->LastEndedAtPrompt)
        throw EQVFTPReadTimeout(ShellTimeoutMessage(SocketTimeoutMs));
      if (Says(Text, "permission denied") || Says(Text, "no such file")) Refuse(Folder, Text, true);
      throw ESideError(TSideErrorKind::GiveUp,
                       u"Cannot list directory " + FromNative(Folder) + u": " + FromNative(Text));
    }
    DirListingBase = Folder;
    ProcessDirList(Text, DirectoryListing, false, false, AnsiString(), AnsiString(), true);
  });
}

void TdmDozeRAR_SSH::FTPDelete(const AnsiString& AFileName) {
  const AnsiString P = Full(AFileName);
  Guarded(P, false, [&] {
    // Without -f, rm complains about a missing file, which Refuse then reports as NotFound.
    const AnsiString Said = Run("rm " + QuoteForShell(P));
    if (!Said.empty()) Refuse(P, Said, false);
  });
}

void TdmDozeRAR_SSH::FTPMakeDir(const AnsiString& AFolderName) {
  const AnsiString P = Full(AFolderName);
  Guarded(P, true, [&] {
    // Without -p an existing folder is an error: "File exists" fits none of the kinds in Refuse
    // and ends as GiveUp.
    const AnsiString Said = Run("mkdir " + QuoteForShell(P));
    if (!Said.empty()) Refuse(P, Said, true);
  });
}

void TdmDozeRAR_SSH::FTPRemoveDir(const AnsiString& AFolderName) {
  const AnsiString P = Full(AFolderName);
  Guarded(P, true, [&] {
    // rmdir takes only an empty folder; the complaint about one with content ends as GiveUp.
    const AnsiString Said = Run("rmdir " + QuoteForShell(P));
    if (!Said.empty()) Refuse(P, Said, true);
  });
}

void TdmDozeRAR_SSH::FTPRename(const AnsiString& AFromFileName, const AnsiString& AToFileName,
                               const TFileTime*, const TFileTime*) {
  const AnsiString From = Full(AFromFileName), To = Full(AToFileName);
  // Guarded checks only From, yet both names go into the command.
  CheckName(To);
  Guarded(From, false, [&] {
    // mv onto a folder would move into it: another name, never the one asked.
    const AnsiString Said = Run("if [ -d " + QuoteForShell(To) +
                                " ]; then echo 'mv: target is an existing folder'; else mv " +
                                QuoteForShell(From) + " " + QuoteForShell(To) + "; fi");
    if (!Said.empty()) Refuse(From, Said, false);
  });
}

// Gives 0 when To is taken and nothing was moved, 1 when the file has its new name and the old one
// is gone, and 2 when it has its new name but removing the old one failed. Other failures raise.
int32_t TdmDozeRAR_SSH::FTPRenameUnlessTaken(const AnsiString& AFrom, const AnsiString& ATo) {
  const AnsiString From = Full(AFrom), To = Full(ATo);
  CheckName(To);
  // Printed by the command alone: no tool's message reads so.
  static const AnsiString Taken = "qv: the name is taken";
  bool Free = true;
  Guarded(From, false, [&] {
    const AnsiString F = QuoteForShell(From), T = QuoteForShell(To);
    // A dangling link takes the name too; ln onto a folder would link into it.
    const AnsiString There = "[ -e " + T + " ] || [ -h " + T + " ]";
    // Where ln takes the name it is the line's last step: the answer comes
    // once the name is the file's.
    const AnsiString Said = Run("if " + There + "; then echo '" + Taken + "'; elif ! ln -- " + F +
                                " " + T + " 2>/dev/null; then if " + There + "; then echo '" +
                                Taken + "'; else mv -- " + F + " " + T + "; fi; fi");
    // The whole output has to equal the marker; other text is a complaint of ln's replacement, mv,
    // and is raised.
    if (Said == Taken)
      Free = false;
    else if (!Said.empty())
      Refuse(From, Said, false);
  });
  if (!Free) return 0;
  // The file has its name whatever befalls the work name's second link.
  try {
    Guarded(From, false, [&] {
      // After the mv branch From no longer exists; -f keeps rm silent about that, so this way also
      // ends in 1.
      const AnsiString Said = Run("rm -f -- " + QuoteForShell(From));
      if (!Said.empty()) Refuse(From, Said, false);
    });
  } catch (const std::exception&) {
    // Not raised, since a caller that took this for a failed rename could repeat it and find To
    // taken by its own file.
    return 2;
  }
  return 1;
}

bool TdmDozeRAR_SSH::FTPSetTimestamp(const AnsiString& aFileName, TFileTime timestamp, TFileTime) {
  const AnsiString P = Full(aFileName);
  // File times count units of 100 ns, 10000000 to the second. The division drops the fraction:
  // 15000000 units after the epoch give 1.
  const int64_t Seconds = (timestamp - FileTimeUnixEpoch) / 10000000;
  // touch would make a missing file.
  Guarded(P, false, [&] {
    // The echoed line is worded so that Refuse reads it as a missing file and raises NotFound.
    const AnsiString Said =
        Run("if [ -e " + QuoteForShell(P) + " ]; then " + ShellTouchCommand(P, Seconds) +
            "; else echo 'touch: No such file or directory'; fi");
    if (!Said.empty()) Refuse(P, Said, false);
  });
  return true;
}

int64_t TdmDozeRAR_SSH::FTPGetSizeAndTimestampAndDirAttr(const AnsiString& ASourceFile,
                                                         TDateTime& Timestamp, bool& IsDirectory) {
  const AnsiString P = Full(ASourceFile);
  int64_t Size = -1;
  Guarded(P, false, [&] {
    // -d shows a folder itself instead of its content, and -N leaves the name unquoted. Behind the
    // pipe ls does not write to a terminal, so automatic colours stay off.
    const AnsiString Said = Run("ls -ldN --time-style=full-iso " + QuoteForShell(P) + " | cat");
    TFtpListEntry E;
    // A line that does not parse is taken for ls's complaint and sorted by its words.
    if (!ParseUnixListLine(std::string_view(Said), time(nullptr), E)) Refuse(P, Said, false);
    IsDirectory = E.Type == TFtpEntryType::Folder;
    // Seconds become units of 100 ns and the fraction is added: 2 seconds with a Time100ns of
    // 5000000 lie 25000000 units after the epoch.
    Timestamp = RemoteFileTimeToDateTime(FileTimeUnixEpoch + E.Time * 10000000 + E.Time100ns);
    // -1 tells the caller that the listing gave no size.
    Size = E.HasSize ? int64_t(E.Size) : -1;
  });
  return Size;
}

// ---- transfers ----

void TdmDozeRAR_SSH::FTPGet(const AnsiString& ASourceFile, TStream* ADest, bool) {
  const AnsiString P = Full(ASourceFile);
  if (EnquireAbort()) throw EQVFTPCanceled(u"Transfer canceled: " + FromNative(P));
  Aborting = false;
  // The bytes go on from the stream's position.
  NotifyFTPWorkBegin(0, false);
  Guarded(P, false, [&] {
    TSshShell& S = TheShell();
    if (UseSCP) {
      AnsiString Out;
      S.RunShellCommand(Out, ScpDownloadCommand(QuoteForShell(P)), SocketTimeoutMs, false, "", "",
                        nullptr, ADest, true, true);
      if (!S.LastEndedAtPrompt) throw EQVFTPReadTimeout(ShellTimeoutMessage(SocketTimeoutMs));
    } else {
      // The shell counts three quarters of the characters, line ends and
      // the prompt included (up to 78 for 57 bytes): never more than
      // arrived, the exact count at the end.
      const auto Kept = S.OnProgress;
      int64_t Shown = 0;
      // 57 bytes arrive as 76 characters and a two-character line end; three quarters of 78 are
      // 58.5, and 38/39 of that is 57 again. The 64 taken off make room for the prompt. A Done of
      // 3900 shows 3736; a small one goes below zero and max keeps the old value.
      S.OnProgress = [this, &Shown](int64_t Done) {
        // Each read of the output counts from 0 again.
        Shown = std::max(Shown, Done * 38 / 39 - 64);
        NotifyFTPWork(Shown, 0, false);
      };
      int64_t Got = 0;
      try {
        Got = ShellBase64Download(S, P, *ADest, SocketTimeoutMs);
      } catch (...) {
        // The handler refers to the local Shown, so it must be taken off on failure too, and
        // before Guarded's handling can disconnect the shell.
        S.OnProgress = Kept;
        throw;
      }
      S.OnProgress = Kept;
      // Replaces the estimate, which stays behind, with the true number of bytes.
      NotifyFTPWork(Got, 0, false);
    }
  });
}

void TdmDozeRAR_SSH::FTPGet(const AnsiString& ASourceFile, const UnicodeString& ADestFile,
                            bool ACanOverwrite, bool) {
  if (!ACanOverwrite && FileExistsLong(ADestFile))
    throw EQVFTPErrorDoNotRetry(u"File exists: " + ADestFile);
  TFileStream Dest(ADestFile, fmCreate);
  FTPGet(ASourceFile, &Dest, false);
}

void TdmDozeRAR_SSH::SCPPut(TStream& Source, const TFileTime* timestamp, const AnsiString& Dest,
                            int64_t Size) {
  // "/a/b.txt" splits into "/a/" and "b.txt". The slash stays with the folder, so a file in the
  // root gets "/" and not an empty name.
  const size_t Slash = Dest.rfind('/');
  const AnsiString Folder = Dest.substr(0, Slash + 1), Name = Dest.substr(Slash + 1);
  AnsiString Times;
  // A time before 1970 is left out, and the upload then goes without a time record.
  if (timestamp && *timestamp >= FileTimeUnixEpoch)
    Times = ScpTimeRecord((*timestamp - FileTimeUnixEpoch) / 10000000);
  TSshShell& S = TheShell();
  AnsiString Out;
  // SCP wants the time record ahead of the file record. With a time the two go in that order;
  // without one the file record moves to the first place and the second stays empty.
  S.RunShellCommand(Out, ScpUploadCommand(QuoteForShell(Folder)), SocketTimeoutMs, false,
                    Times.empty() ? ScpFileRecord(Size, Name) : Times,
                    Times.empty() ? AnsiString() : ScpFileRecord(Size, Name), &Source, nullptr,
                    true, true);
  Out = TrimAnsi(Out);
  if (!Out.empty()) {
    // After a complaint the shell may still be inside the SCP exchange, so it is replaced before
    // the error goes to Guarded, which sorts it by its words.
    FTPReconnect();
    throw EQVFTPError("Put error: " + Out);
  }
}

void TdmDozeRAR_SSH::FTPPut(TStream* ASource, const TFileTime* timestamp, const TFileTime*,
                            const AnsiString& ADestFile, const AnsiString&, int64_t, int64_t,
                            TDateTime*) {
  const AnsiString P = Full(ADestFile);
  CheckName(P);
  VerifySourceStreamReadable(*ASource);
  if (EnquireAbort()) throw EQVFTPCanceled(u"Transfer canceled: " + FromNative(P));
  Aborting = false;
  const int64_t Size = ASource->Size();
  NotifyFTPWorkBegin(0, false);
  Guarded(P, false, [&] {
    if (Size == 0) {
      // An existing file must end up empty too, not keep its old bytes.
      const AnsiString Said = Run(": >" + QuoteForShell(P));
      if (!Said.empty()) Refuse(P, Said, false);
    } else if (UseSCP) {
      SCPPut(*ASource, timestamp, P, Size);
      // Leaves only the lambda: the time stamp step after Guarded still runs.
      return;
    } else {
      // No reconnect inside: the upload holds the shell it started on.
      ShellBase64Upload(TheShell(), P, *ASource, SocketTimeoutMs, {});
    }
  });
  // SCP sent the time along with the content, so touch is needed only for base64 uploads and for
  // empty files, which were made by a plain redirection. A time of 0 means none is set. A failure
  // here raises although the content has already been sent.
  if (timestamp && *timestamp && (!UseSCP || Size == 0)) FTPSetTimestamp(ADestFile, *timestamp, 0);
}

// The run log: the result words that end action lines, the error lines for
// the host, fatal errors, and the end of the log with its summary, renaming
// by the result and pruning of old logs.
#include <algorithm>
#include <cmath>
#include <vector>

#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVGlobal.h"
#include "QVUtils.h"
#include "QVUtilsDates.h"
#include "QVUtilsMask.h"
#include "SyncProfileEvents.h"
#include "SyncProfileRunClass.h"
#include "SyncFileStuffUrls.h"
#include "SyncResults.h"
#include "SysUtilsW.h"
#include "TextFiles.h"

namespace {

const UnicodeString LogExt = u".log";
const UnicodeString Dashes66(66, u'-');

bool ThreadLogWritable() {
  return ThreadRunLogOpen() && ThreadRunLog().IsOpenForOutput();
}

// Line breaks out of a text that goes on one line: CR LF and LF.
void RemoveCRLF(UnicodeString& S) {
  // Breaks are removed, not replaced by a blank: "a\r\nb" becomes "ab". A CR without an LF after
  // it stays. Each pass erases one LF, so the loop ends.
  for (size_t p; (p = S.find(u'\n')) != UnicodeString::npos;)
    S.erase(p > 0 && S[p - 1] == u'\r' ? p - 1 : p, p > 0 && S[p - 1] == u'\r' ? 2 : 1);
}

// False past the end of the text, so callers need no length check of their own.
bool IsDigitAt(const UnicodeString& S, size_t i) {
  return i < S.size() && S[i] >= u'0' && S[i] <= u'9';
}

// "yyyy-mm-dd" at position i: how every log name of the per-run and the
// per-day formula goes on after the profile's prefix.
bool DateAt(const UnicodeString& S, size_t i) {
  // Tests the shape only: digits with dashes at offsets 4 and 7. "2024-99-99" passes, and whatever
  // follows the ten characters is not looked at.
  for (size_t k = 0; k < 10; ++k) {
    const bool Dash = k == 4 || k == 7;
    if (Dash ? (i + k >= S.size() || S[i + k] != u'-') : !IsDigitAt(S, i + k)) return false;
  }
  return true;
}

// Renames the closed log From to Stem + Ext, or, while that name is taken
// (two runs in one second that ended alike), Stem + " (2)" + Ext and so on:
// never over another log. The name it took, or empty.
UnicodeString RenameLogToFreeName(const UnicodeString& From, const UnicodeString& Stem,
                                  const UnicodeString& Ext, bool NoSpaces) {
  // The first try has no number, the following ones run from " (2)" to " (99)". After that the log
  // keeps its old name.
  for (int32_t N = 1; N <= 99; ++N) {
    UnicodeString Suffix = N == 1 ? UnicodeString() : u" (" + IntToStr(int64_t(N)) + u")";
    // Only the leading blank of the suffix needs replacing: " (2)" becomes "_(2)".
    if (NoSpaces && !Suffix.empty()) Suffix[0] = u'_';
    const UnicodeString To = Stem + Suffix + Ext;
    // The log already has this name. This test must come before the one for an existing file,
    // which would find the log itself and move it on to a number.
    if (To == From) return UnicodeString();
    if (FileExistsLong(To)) continue;
    if (MoveFileLong(From, To)) return To;
    // Taken meanwhile: the next number; any other failure keeps the log.
    if (!FileExistsLong(To)) return UnicodeString();
  }
  return UnicodeString();
}

} // namespace

// Shortens a result to at most MaxLength characters. With 17, "Nicht gestartet: kein Ziel" is cut
// at the blank at index 16, and the colon left at the end is dropped, giving "Nicht gestartet".
UnicodeString ResultForLogName(const UnicodeString& Report, size_t MaxLength) {
  if (Report.size() <= MaxLength) return Report;
  // At the last blank that keeps whole words, without a dangling mark.
  size_t Cut = Report.rfind(u' ', MaxLength);
  // No blank to cut at, or only one at the very start, which would leave nothing: the text is cut
  // hard at the limit.
  if (Cut == UnicodeString::npos || Cut == 0) {
    Cut = MaxLength;
    // The last unit kept would be the first half of a surrogate pair. It is dropped too, so that
    // no half character gets into a file name.
    if (Report[Cut - 1] >= 0xD800 && Report[Cut - 1] <= 0xDBFF) --Cut;
  }
  UnicodeString R = Report.substr(0, Cut);
  while (!R.empty() && (R.back() == u' ' || R.back() == u',' || R.back() == u';' ||
                        R.back() == u':' || R.back() == u'-' || R.back() == u'('))
    R.pop_back();
  return R;
}

void tSyncProfileRun::LogAction(const UnicodeString& s) {
  if (SendActionsLog && ActionsLog) ActionsLog->Add(s);
}

// Text for the end of an action line, empty for success. Negative codes are treated as 32767 and
// so get the general wording with the system's error text.
UnicodeString tSyncProfileRun::ResultCodeLogText(int64_t Code) {
  if (Code < 0) Code = 32767;
  switch (Code) {
  case 0:
    return UnicodeString();
  case 98:
    // This changes the member itself, not a copy: LastErrorMsg has lost its line breaks for later
    // readers as well.
    RemoveCRLF(LastErrorMsg);
    return u"** ZIP FEHLER: " + LastErrorMsg + u" **";
  case 99:
    RemoveCRLF(LastErrorMsg);
    return u"** FTP FEHLER: " + LastErrorMsg + u" **";
  case 100:
    return u"** FEHLER: Lesefehler **";
  case 101:
    return u"** FEHLER: Ziel voll, geschützt, oder Zieldatei ist geöffnet **";
  case 217:
    // Code 217 counts as a cancelled operation only while the run is really aborting; otherwise it
    // is shown as an ordinary error number.
    if (DoEnquireAborting(false, true)) return u"* Operation abgebrochen *";
    return u"* FEHLER " + IntToStr(Code) + u" *";
  default:
    return u"* FEHLER " + IntToStr(Code) + LastErrorTextWithPrefix(u", ", uint64_t(Code));
  }
}

void tSyncProfileRun::LogWriteLnOrErrorCode(int64_t Code) {
  // ResultCodeLogText maps negative codes for itself only; the tests and the event below need the
  // mapped value too.
  if (Code < 0) Code = 32767;
  const UnicodeString Text = ResultCodeLogText(Code);
  if (ThreadLogWritable()) {
    TTextFile& Log = ThreadRunLog();
    // A result other than success goes on a line of its own, indented by 20 blanks. Success only
    // ends the line begun by the action.
    if (Code != 0) Log.Write(u"\n" + UnicodeString(20, u' ') + Text);
    Log.Writeln();
  }
  // These are the codes with a wording of their own in ResultCodeLogText. Any other code is
  // unexpected and is also reported as an event, even if no log is writable. Keep the two lists in
  // step.
  const bool Listed =
      Code == 0 || Code == 98 || Code == 99 || Code == 100 || Code == 101 || Code == 217;
  if (!Listed && !NoReporting)
    LogEventError(9, 3,
                  u"Error " + IntToStr(Code) + LastErrorTextWithPrefix(u", ", uint64_t(Code)) +
                      u" While Running",
                  Name, this, false);
}

// Takes 200 entries, then one closing line as number 201, and ignores the rest. An exception here
// is swallowed, so that collecting messages cannot disturb the work being reported.
void tSyncProfileRun::MemoLinesAdd(const UnicodeString& s) {
  try {
    if (!MemoLines) MemoLines = std::make_unique<TStringList>();
    const int32_t N = MemoLines->Count();
    if (N > 200) return;
    // A single empty line is a placeholder and is overwritten by the first real message.
    if (N == 200)
      MemoLines->Add(u"... und weitere Fehler ...");
    else if (N == 1 && MemoLines->Get(0).empty())
      MemoLines->Put(0, s);
    else
      MemoLines->Add(s);
  } catch (...) {
  }
}

// Names the first ten different paths, announces once that there are more, and then stays silent.
void tSyncProfileRun::ConsoleFileError(const UnicodeString& Path, const UnicodeString& Reason) {
  // Enough to show the cause; the log lists every file.
  constexpr size_t Shown = 10;
  bool Cut = false;
  {
    // The lock covers the list and the flag, which several threads may touch. It is released
    // before the warning is sent, so the host is not called while it is held.
    std::lock_guard<std::mutex> L(ConsoleFileErrorsLock);
    // A file that fails again in a later pass is named once.
    if (std::find(ConsoleFileErrorsShown.begin(), ConsoleFileErrorsShown.end(), Path) !=
        ConsoleFileErrorsShown.end())
      return;
    if (ConsoleFileErrorsShown.size() < Shown) {
      ConsoleFileErrorsShown.push_back(Path);
    } else {
      if (ConsoleFileErrorsCut) return;
      // The member silences later calls; the local Cut makes this one call send the closing notice
      // instead of its own path.
      ConsoleFileErrorsCut = Cut = true;
    }
  }
  NotifyWarningLn(Cut ? UnicodeString(u"Error: more files failed; the log names each of them.")
                      : u"Error: " + Path + u": " + Reason);
}

bool tSyncProfileRun::NotifyShowFailedPaths() {
  // A missing list ends the loop before the first pass, and the result is true in every case.
  for (int32_t i = 0; FailedPaths && i < FailedPaths->Count(); ++i) {
    const UnicodeString Line = FailedPaths->Strings(i);
    // "where: what" (a name may hold ": ", the reason never does).
    const size_t Cut = Line.rfind(u": ");
    // The last separator counts: "a: b: denied" gives the path "a: b" and the reason "denied". A
    // line without one is taken as a path with a general reason.
    if (Cut == UnicodeString::npos)
      ConsoleFileError(Line, u"could not be read");
    else
      ConsoleFileError(Line.substr(0, Cut), Line.substr(Cut + 2));
  }
  return true;
}

// Number is the caller's running count from 1: up to 10 the conflict is shown, 11 gives the
// closing notice, higher numbers nothing.
void tSyncProfileRun::ConsoleConflict(const TFileListEntry& Row, int32_t Number) {
  constexpr int32_t Shown = 10;
  if (Number > Shown + 1) return;
  if (Number == Shown + 1) {
    NotifyWarningLn(u"Conflict: more files changed on both sides; the log names each of them.");
    return;
  }
  // The decision's own words, without the hint for a window this program
  // does not have.
  UnicodeString Why;
  const UnicodeString Text = GetEntryExtraText(&Row);
  // Goes through the text line by line and joins what is left with blanks, so "A\n\nB" becomes "A
  // B". From ends one past the size, which stops the loop after the last line.
  for (size_t From = 0; From <= Text.size();) {
    size_t To = Text.find(u'\n', From);
    if (To == UnicodeString::npos) To = Text.size();
    const UnicodeString T = Trim(Text.substr(From, To - From));
    From = To + 1;
    // rfind with position 0 tests only the start of the line.
    if (T.empty() || T.rfind(u"Bitte bestimmen", 0) == 0) continue;
    Why += (Why.empty() ? u"" : u" ") + T;
  }
  NotifyWarningLn(u"Conflict: " + SubPathForDisplay(PathForDisplay(Row.GetLeftRelativeName(true))) +
                  (Why.empty() ? UnicodeString() : u": " + Why));
}

UnicodeString tSyncProfileRun::AllowingCommand(const UnicodeString& Setting) const {
  // Quoted for the shell where the name needs it.
  const bool Plain = !Name.empty() && std::all_of(Name.begin(), Name.end(), [](char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
           c == u'.' || c == u'_' || c == u'-';
  });
  UnicodeString Shown = Name;
  if (!Plain) {
    Shown = u"'";
    // Inside single quotes a shell knows no escape, so each quote closes the string, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    for (const char16_t c : Name)
      Shown += c == u'\'' ? UnicodeString(u"'\\''") : UnicodeString(1, c);
    Shown += u"'";
  }
  return u"QuorvantaCL CHANGE " + Shown + u" /" + Setting;
}

void tSyncProfileRun::DoLogFatalError(const UnicodeString& Msg, bool CanUseLastError,
                                      int64_t AlternateErrorCode, bool PutInPermErrorsList) {
  // The host is told first and in every case. NoReporting holds back only the event further down,
  // not this call or the entry in the permanent list.
  NotifyLogFatalError(Msg, CanUseLastError, AlternateErrorCode);
  if (PutInPermErrorsList) {
    if (!permerrorlist) permerrorlist = std::make_unique<TThreadsafeStringList>(u"permerrorlist");
    permerrorlist->Add(Msg);
  }
  if (NoReporting) return;
  if (CanUseLastError)
    LogEventError(9, 4,
                  u"Error " + Msg +
                      LastErrorTextWithPrefix(u"  Letzte Meldung: ", uint64_t(AlternateErrorCode)) +
                      u" While Running",
                  Name, this, false);
  else
    LogEventError(9, 5, u"Error " + Msg + u" While Running", Name, this, false);
}

void tSyncProfileRun::CheckLogFileClosed() {
  TTextFile& Log = ThreadRunLog();
  // Closes the log only if this run owns it and it is open for writing. CloseLogFile, by contrast,
  // closes whatever is open and swallows exceptions.
  if (OurLogFile && ThreadRunLogOpen() && !Trim(Log.FileName()).empty() && Log.IsOpenForOutput())
    Log.CloseFile();
  (void)Log.IOResult();
}

void tSyncProfileRun::CloseLogFile() {
  try {
    TTextFile& Log = ThreadRunLog();
    if (Log.IsOpen()) Log.CloseFile();
    (void)Log.IOResult();
  } catch (...) {
  }
}

// True means the log can be written to now. LogWasClosed is true only if this call opened it,
// which tells the caller to close it again afterwards.
bool tSyncProfileRun::ReopenLog(bool& LogWasClosed) {
  LogWasClosed = false;
  TTextFile& Log = ThreadRunLog();
  if (!ThreadRunLogOpen() || Trim(Log.FileName()).empty()) return false;
  // A log open for something other than output is left alone, not reopened under its current user.
  if (Log.IsOpen() && !Log.IsOpenForOutput()) return false;
  if (Log.IsOpenForOutput()) return true;
  LogWasClosed = true;
  if (!Log.Append() || !Log.IsOpenForOutput()) {
    (void)Log.IOResult();
    LogWasClosed = false;
    return false;
  }
  return true;
}

// Writes the summary unless JustEpilog is set, then the settings, closes the file and only then
// deletes, renames or prunes. Without a writable log nothing happens at all, not even the pruning.
void tSyncProfileRun::EndLogging(bool ActionStarted, bool JustEpilog) {
  if (!ThreadLogWritable()) return;
  TTextFile& Log = ThreadRunLog();
  Log.Writeln();
  if (!JustEpilog) {
    if ((ProgramSettings.Logging & 32) && DBUpdateTicks > 0) {
      Log.Writeln(u"UpdateDatabase=" + FloatToStrFixed(double(DBUpdateTicks) / 1000, 0, 1) + u"s");
      Log.Writeln();
    }
    if (!ActionStarted) {
      // The default is stored in the member because both the log text and LastRunReport below use
      // it.
      if (TrimLeft(NotStartedMsg).empty()) NotStartedMsg = u"No further information is available";
      Log.Write(u"Die Vorschau wurde erstellt, aber die Synchronisation wurde nicht gestartet.\n" +
                NotStartedMsg + u".\n\n");
      Log.Writeln();
      // A report set earlier is kept, as it says more than that the run did not start.
      if (!LastRunReportSet) LastRunReport = ProgressPrefix + u"Nicht gestartet: " + NotStartedMsg;
    }
    if (DoEnquireAborting(false, true)) {
      Log.Write(IncompleteDiskFull ? u"Operation unvollständig wegen Speicherplatzmangels\n"
                                   : u"Operation abgebrochen\n");
      Log.Writeln();
    }
    // Taken once, so that the finishing time and all durations below agree.
    EndedAt = Now();
    Log.Write(u"ZUSAMMENFASSUNG\n" + Dashes66);
    Log.Writeln();
    if (UseZIPPackages && SR) {
      const bool Copying = SR->ErrorsCopyingPackage, Creating = SR->ErrorsCreatingPackage;
      const char16_t* T = nullptr;
      if (Copying && Creating)
        T = u"Fehler beim Erstellen der ZIP-Archive im Ordner TEMP und beim Kopieren zum "
            u"Zielrechner. Vorgang vermutlich unvollständig!";
      else if (Copying)
        T = u"Fehler beim Kopieren der ZIP-Archive zum Zielrechner. Vorgang unvollständig!";
      else if (Creating)
        T = u"Fehler beim Erstellen der ZIP-Archive im Ordner TEMP. Vorgang vermutlich "
            u"unvollständig!";
      if (T) {
        Log.Write(UnicodeString(T) + u"\n");
        Log.Writeln();
      }
      if (PackagesCopied > 0)
        Log.Writeln(u"Number of ZIP packages copied to destination: " + IntToStr(PackagesCopied) +
                    (PackageBytesCopied > 0 ? u" (" + IntToStr(PackageBytesCopied) + u" Bytes)"
                                            : UnicodeString()));
    }
    Log.Writeln(u"Zusammenfassung: " + LastRunReport);
    Log.Writeln(u"Vorgang abgeschlossen um " + TimeToStr(EndedAt) + u" am " + DateToStr(EndedAt));
    // From the second pass on there are two durations: this pass from ThisRunStartedAt, and all
    // passes together from StartedAt.
    if (ProfileRetryCounter <= 1) {
      Log.Writeln(u"Gesamtdauer: " + DurationText(EndedAt - StartedAt));
    } else {
      Log.Writeln(u"Gesamtdauer: " + DurationText(EndedAt - ThisRunStartedAt) +
                  u" (Durchlauf Nr. " + IntToStr(ProfileRetryCounter) + u")");
      Log.Writeln(u"Gesamtdauer: " + DurationText(EndedAt - StartedAt) + u" (Alle Durchläufe)");
    }
    // A run without results gets the same text as one with nothing to do, so the block below is
    // left out for both.
    const UnicodeString Results = SR ? SR->AsText() : UnicodeString(NothingToDoText);
    if (Results != NothingToDoText) {
      Log.Write(u"\n" + Results + u"\n");
      Log.Writeln();
    }
    if (FailedPaths && FailedPaths->Count() > 0) LogFailedPaths();
    Log.Writeln(u"Local time zone offset: " + FloatToStrFixed(LocalTimeOffset() * 24, 0, 1) +
                u" hours.");
    Log.Writeln();
    Log.Write(Dashes66 + u"\n");
    Log.Writeln();
  }

  // A continuous sync goes on using one log until 99 repeats are reached or only the epilogue is
  // asked for. Until then the settings, the renaming and the pruning wait.
  FinishUsingThisLogFileForContinuous = ContinuousRepeats >= 99 || JustEpilog;
  if (!ContinuousSync || FinishUsingThisLogFileForContinuous) {
    const TQVCustomINIFile* Ini = QVUseIniRead ? QVUseIniRead : QVUseIniWrite;
    const UnicodeString IniName = Ini ? Ini->FileName() : UnicodeString();
    Log.Writeln(IniName.empty() ? UnicodeString(u"Profileinstellungen aus der Registry")
                                : u"Profileinstellungen aus der Datei " + IniName);
    Log.Writeln();
    WriteSettingsEpilogue(Log);
    Log.Write(u"\n" + Dashes66 + u"\n\n");
    Log.Writeln();
  }
  NotifyLogFileAboutToClose(!ContinuousSync || FinishUsingThisLogFileForContinuous);

  (void)Log.IOResult();
  // The name is kept because the steps after closing work on the file by its path.
  const UnicodeString Closed = Log.FileName();
  Log.CloseFile();
  (void)Log.IOResult();

  // Only the low four bits select the formula, so 19 counts as 3. The unsigned step keeps the
  // remainder from being negative: -1 gives 15.
  const int32_t Formula = int32_t(uint32_t(EnquireLogPathNameFormula()) % 16);
  // With this logging bit set, the log of a run that had nothing to do is deleted. The return also
  // skips the pruning, as no log was added.
  if (Formula == 3 && !ContinuousSync && (ProgramSettings.Logging & 16384) &&
      LastRunReport == NothingToDoText) {
    DeleteFileLong(Closed);
    return;
  }
  if ((Formula != 3 && Formula != 4) || (ContinuousSync && !FinishUsingThisLogFileForContinuous))
    return;
  // Formula 3 alone puts the result into the name; formula 4 goes straight on to the pruning. The
  // size test keeps the subtraction below from wrapping around.
  if (Formula == 3 && Closed.size() > LogExt.size()) {
    const size_t At = Closed.size() - LogExt.size();
    UnicodeString Insert;
    if (!ProgressPrefix.empty()) {
      UnicodeString Masks = FolderMasks;
      // Wildcards become blanks before the masks go into a file name, and Trim removes those left
      // at the ends.
      std::replace(Masks.begin(), Masks.end(), u'?', u' ');
      std::replace(Masks.begin(), Masks.end(), u'*', u' ');
      Insert = u" [" + Trim(MakeValidFileName(Masks)) + u"]";
    }
    // A single run is named by its result, cut to 64 characters. A continuous one gets its count,
    // so 4 repeats give "5 fortlaufende Syncs", unless the name already carries such a note.
    if (ContinuousRepeats <= 0)
      Insert += u" - " + MakeValidFileName(ResultForLogName(LastRunReport, 64));
    else if (Closed.find(u"fortlaufende Syncs") == UnicodeString::npos)
      Insert +=
          u" - " + MakeValidFileName(IntToStr(ContinuousRepeats + 1) + u" fortlaufende Syncs");
    UnicodeString Stem = Closed.substr(0, At) + Insert;
    if (NoSpacesInLogFilenames) std::replace(Stem.begin(), Stem.end(), u' ', u'_');
    const UnicodeString NewPath =
        RenameLogToFreeName(Closed, Stem, Closed.substr(At), NoSpacesInLogFilenames);
    // On success both the member and the log object must follow the file, or ReopenLog would
    // append under the old name. An empty path means the log was not renamed.
    if (!NewPath.empty()) {
      LogFileName = NewPath;
      Log.AssignFile(NewPath);
    }
  }
  // A negative setting turns pruning off, while 0 keeps no log. This comes after the renaming, so
  // the search finds the new log under its final name.
  if (ProgramSettings.KeepMaxLogs >= 0)
    PruneOldLogs(ReplaceEnvironmentVariables(EnquireLogPath(), StartedAt, false),
                 ProgramSettings.KeepMaxLogs);
}

void tSyncProfileRun::PruneOldLogs(const UnicodeString& Folder, int32_t Keep) {
  // The prefix has to be built like the start of the log names, or nothing matches: profile Docs
  // gives "Docs - ", or "Docs_" without blanks.
  UnicodeString Prefix = MakeValidFileName(Name);
  if (NoSpacesInLogFilenames) {
    std::replace(Prefix.begin(), Prefix.end(), u' ', u'_');
    Prefix += u"_";
  } else {
    Prefix += u" - ";
  }
  const UnicodeString Mask = CleanPathDelims(Folder + PathDelim + Prefix + u"*" + LogExt);
  struct TLog {
    TFileTime Time;
    UnicodeString Name;
  };
  std::vector<TLog> Logs;
  TSearchRecW Rec;
  for (uint64_t e = FindFirstLong(Mask, ListPlainFilesAttr, Rec); e == 0; e = FindNextLong(Rec)) {
    // The mask alone also matches the logs of a profile whose name starts
    // with this one's and " - ": only this profile's own names count.
    size_t At = Prefix.size();
    // Without blanks, "Docs - " turns into "Docs_-_". The prefix covers "Docs_", so the remaining
    // "-_" is skipped to reach the date.
    if (NoSpacesInLogFilenames && Rec.Name.compare(At, 2, u"-_") == 0) At += 2;
    if (Rec.Name.size() > At && DateAt(Rec.Name, At))
      Logs.push_back({Rec.FindData.ftLastWriteTime, Rec.Name});
  }
  FindCloseLong(Rec);
  if (int32_t(Logs.size()) <= Keep) return;
  // Oldest first by last write time; equal times are ordered by name, so that the choice does not
  // depend on the order of the listing.
  std::sort(Logs.begin(), Logs.end(), [](const TLog& A, const TLog& B) {
    return A.Time != B.Time ? A.Time < B.Time : A.Name < B.Name;
  });
  // With 12 logs and Keep at 10 the first 2 go. A negative Keep counts as 0, since the cast would
  // otherwise turn it into a huge number.
  const size_t Drop = Logs.size() - size_t(std::max(Keep, 0));
  // Taken from the mask, so that files are deleted in the very folder that was searched.
  const UnicodeString Dir = StripTrailingBackslash(ExtractFilePathAny(Mask));
  for (size_t i = 0; i < Drop; ++i)
    DeleteFileLong(CleanPathDelims(Dir + PathDelim + Logs[i].Name));
}

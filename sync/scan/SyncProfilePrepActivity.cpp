// The activity report of a running profile, the renaming of plain names on
// the destination to their encrypted form, and the plain folder path of an
// entry.
#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVFilenameTools.h"
#include "QVGlobal.h"
#include "QVUtils.h"
#include "QVUtilsDates.h"
#include "SyncFileStuffTexts.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfilePrepClass.h"
#include "SyncProfileSharedClass.h"
#include "SyncShellHooks.h"
#include "SyncTraverseThread.h"
#include "Threads.h"
#include "UserIO.h"

namespace {

// Indexed by the numeric value of TRunPhases, so the texts must stand in the order of that enum;
// RunPhaseText does the lookup.
const char16_t* const PhaseTexts[] = {u"Not Started",
                                      u"Preparing",
                                      u"Building File List",
                                      u"Processing File List",
                                      u"Looking For Moved Files",
                                      u"Looking For Moved Folders",
                                      u"Verifying Deletions",
                                      u"Finding Renamed Files",
                                      u"Additional Processing",
                                      u"Preparing Sync Preview",
                                      u"Showing Sync Preview",
                                      u"Main Action (Copying etc.)",
                                      u"Removing Empty Folders",
                                      u"Adjusting Folder Times",
                                      u"Cleaning Up",
                                      u"Showing Results",
                                      u"Freeing Memory After Job Completion"};
// Ties the 17 texts to rpFreeing being 16. A phase added without its text stops the build here,
// but two texts in swapped order would not be noticed.
static_assert(sizeof(PhaseTexts) / sizeof(PhaseTexts[0]) == rpFreeing + 1);

// Indexed by TravThreadStatus in the same way, with tsTerminated as the last value; the assert
// below checks the number of texts, not their order.
const char16_t* const ThreadStateTexts[] = {u"tsReady",     u"tsBusy",
                                            u"tsDone",      u"tsNeedLogFlush",
                                            u"tsFailed",    u"tsFailedNeedHelpFromOtherThread",
                                            u"tsTerminated"};
static_assert(sizeof(ThreadStateTexts) / sizeof(ThreadStateTexts[0]) == tsTerminated + 1);

// A text of the report on one line: a name holding a line break cannot
// make up report lines of its own.
UnicodeString OneLine(const UnicodeString& S) {
  // Works on a copy and replaces character by character, so the length stays: "a\r\nb" becomes
  // "a", two spaces, "b".
  UnicodeString R = S;
  for (char16_t& c : R)
    if (c == u'\r' || c == u'\n') c = u' ';
  return R;
}

// The result is exactly N characters long, which keeps the thread rows in columns. With N = 5,
// "abc" gains two spaces and "abcdefg" becomes "abcde".
UnicodeString PadOrCut(const UnicodeString& S, size_t N) {
  return S.size() >= N ? S.substr(0, N) : S + UnicodeString(N - S.size(), u' ');
}

// A status above tsTerminated gives an empty text instead of a read past the end of the table.
UnicodeString ThreadStatusText(TravThreadStatus S) {
  return S <= tsTerminated ? ThreadStateTexts[S] : u"";
}

} // namespace

// A phase above rpFreeing gives an empty text, so the report line simply ends after its title.
UnicodeString RunPhaseText(TRunPhases Phase) {
  return Phase <= rpFreeing ? PhaseTexts[Phase] : u"";
}

// One object for the whole process, built at the first call. What is set through the returned
// reference therefore shows in the reports of every profile.
tSyncProfilePrep::TReportIdentity& tSyncProfilePrep::ReportIdentity() {
  static TReportIdentity I;
  return I;
}

// Builds the report line by line and hands the list to the caller, who must free it. Until the
// return a unique_ptr holds it, so an exception on the way leaks nothing. It may run on the run's
// own thread or on another one, which decides where some of the values come from.
TStringList* tSyncProfilePrep::ThreadReport() {
  auto R = std::make_unique<TStringList>();
  auto Add = [&R](const UnicodeString& L) { R->Add(L); };
  const TReportIdentity& Id = ReportIdentity();
  Add(ProgramProductName + u" v" + Id.Version + u", build " + Id.Build + u" (" + ParamStr(0) +
      u")");
  Add(UnicodeString());
  Add(u"Activity Report for Profile \"" + OneLine(Name) + u"\"");
  Add(UnicodeString());
  const TDateTime Now_ = Now();
  // The run's thread may set StartedAt and its thread id anew; others read
  // what it published.
  const bool Own = !RunRequests.Opened() || RunRequests.ServedByThisThread();
  // Own also holds while RunRequests is not opened. Otherwise a foreign thread gets the published
  // copies, which may lag a little behind the run.
  const TDateTime Started = Own ? StartedAt : PublishedStartedAt.load();
  const TThreadID RunThread =
      TThreadID(Own ? ProfileMainThreadId : PublishedProfileMainThreadId.load());
  Add(u"Started At  : " + DateTimeToStr(Started));
  Add(u"Report Time : " + DateTimeToStr(Now_));
  Add(u"Elapsed Time: " + DurationText(Now_ - Started));
  Add(UnicodeString());
  Add(u"Execution Phase: " + RunPhaseText(RunPhase.load()));
  Add(u"Pausing Extra Threads: " + UnicodeString(PauseExtraThreads ? u"Y" : u"N"));
  Add(UnicodeString());
  // ExitCode is a callable that may be unset, so a 0 here can also mean that none was given.
  Add(u"Exit Code   : " + IntToStr(int64_t(Id.ExitCode ? Id.ExitCode() : 0)));
  Add(UnicodeString());
  Add(u"Thread Statuses and Checkpoints");
  Add(u"-------------------------------");
  const TThreadID MainId = MainThreadID.load();
  // When both are the same thread, its checkpoint is left to the next line, which is written in
  // either case.
  if (MainId == RunThread)
    Add(u"Profile is running in main process thread.");
  else
    Add(u"Main process thread ID: " + IntToStr(int64_t(MainId)) + u", CP: " +
        CheckpointTextOfThread(MainId));
  Add(u"Main profile running thread ID: " + IntToStr(int64_t(RunThread)) + u", CP: " +
      CheckpointTextOfThread(RunThread));
  const TThreadID Me = GetCurrentThreadId();
  Add(u"This thread ID: " + IntToStr(int64_t(Me)) + u", CP: " + CheckpointTextOfThread(Me));
  // Loaded once, so the test and the printed line speak of the same thread. An id of 0, or that of
  // the run's thread, adds nothing and is left out.
  const TThreadID Listing = MainListingThreadId.load();
  if (Listing != 0 && Listing != RunThread) {
    Add(UnicodeString());
    Add(u"Main Listing Thread ID: " + IntToStr(int64_t(Listing)) + u", CP: " +
        CheckpointTextOfThread(Listing));
  }
  if (const ShortString* CP = TheMainTraverseThreadsCP)
    Add(u"Direct Main Listing Thread CP: " + ShortStringToWide(*CP));
  {
    // Held while the threads are read: none of them is freed meanwhile.
    TCriticalSectionLock L(*TravThreadingCritSec);
    if (!ExtraThreads.empty()) {
      Add(u"Additional Threads for Multi-Threaded Folder Scanning");
      Add(u"-----------------------------------------------------");
    }
    for (TTraverseThread* T : ExtraThreads) {
      // The list may hold null entries; they get no row.
      if (!T) continue;
      const TThreadID Tid = T->ThreadID();
      // The checkpoint text is cut or filled to 32 characters so that the status column lines up.
      // Folder and origin go through OneLine because a folder name may hold line breaks.
      Add(u"Thread #" + PadLeft(IntToStr(int64_t(Tid)), 6) + u", CP: " +
          PadOrCut(CheckpointTextOfThread(Tid) + u",", 32) + u" Status: " +
          ThreadStatusText(T->Status()) + u", Path: " + OneLine(T->CurrentThreadFolder()) +
          u", Origin: " + OneLine(T->JobOrigin()));
    }
  }
  Add(UnicodeString());
  Add(u"Complete Thread Report Across All Threads");
  Add(u"-----------------------------------------");
  // The lock on the traverse threads was released at the end of the block above, so it is not held
  // while this text is collected.
  Add(ThreadReportText(false));
  Add(UnicodeString());
  Add(u"Current Statistics");
  Add(u"------------------");
  // Each counter is loaded by itself. While the run goes on, the figures can stem from slightly
  // different moments and need not add up.
  Add(u"Total Entries Seen        : " + IntToStr(int64_t(TotalEntriesSeen.load())));
  Add(u"Entries Added To FileList : " + IntToStr(int64_t(EntryCount.load())));
  Add(u"Left Total File Count     : " + IntToStr(int64_t(LeftTotalFileCount.load())));
  Add(u"Right Total File Count    : " + IntToStr(int64_t(RightTotalFileCount.load())));
  // The size is added only from one byte on: three files with 0 bytes give just "3", without
  // brackets.
  auto Copy = [](const char16_t* Title, int32_t Count, int64_t Bytes) {
    UnicodeString L = UnicodeString(Title) + IntToStr(int64_t(Count));
    if (Bytes >= 1) L += u" (" + FormatByteSize(Bytes) + u")";
    return L;
  };
  // The Left counters stand for files that lie on the left and go to the right, hence the crossed
  // names in these two lines.
  Add(Copy(u"Files to Copy to Right    : ", LeftFileCountToCopy, LeftFileBytes));
  Add(Copy(u"Files to Copy to Left     : ", RightFileCountToCopy, RightFileBytes));
  Add(UnicodeString());
  return R.release();
}

// The left side's path is taken as it is; only an entry missing on the left needs its right path,
// which may be encrypted and is decrypted for the result. AnEntry must not be null.
UnicodeString tSyncProfilePrep::WideExistingNonEncryptedSubPath(TFileListEntry* AnEntry) {
  if (AnEntry->GetExistsLeft()) return AnEntry->GetLeftSubPath();
  return PossiblyDecryptFilepath(AnEntry->GetRightSubPath(), u"\\");
}

// Gives the folder that holds the entry on the right, without the entry's own name. A flat right
// side has just the base folder; otherwise the subfolders come from the entry's right path or,
// failing that, from its left path in encrypted form.
UnicodeString tSyncProfilePrep::GetRightPathAndSubpathForEntry(TFileListEntry* AnEntry,
                                                               bool AFlatRightSide,
                                                               const UnicodeString& Delim) {
  const UnicodeString Base = AnEntry->GetRightBasePath();
  // A relative base would be resolved against the current folder, so the caller's renames could
  // hit the wrong place; it is refused before any path is built.
  if (Base.empty() || !IsAbsolutePath(Base)) throw Exception(u"Internal Error: RightPath=" + Base);
  if (AFlatRightSide) return Base;
  const char16_t D = Delim.empty() ? u'/' : Delim[0];
  // The left path has to be encrypted only when the entry has no right path of its own and both
  // file and folder names are encrypted; in the other cases the entry's right path serves.
  if (!AnEntry->RightSubPath().empty() || !FilenameEncryption || !FoldernameEncryption)
    return CleanPathDelimsEx(JoinPathPartsSafe(Base, AnEntry->GetRightSubPath(), Delim), D);
  UnicodeString Sub = AnEntry->GetLeftSubPath();
  // Done before the encryption, which is told to split at Delim: with "/", "\Docs\2024" becomes
  // "/Docs/2024". Left with backslashes, it would not be split into its levels.
  if (Delim != u"\\")
    for (auto& C : Sub)
      if (C == u'\\') C = D;
  Sub = PossiblyEncryptPath(UnicodeString(), Sub, true, true, Delim, AnEntry->Parent, true);
  return CleanPathDelimsEx(JoinPathPartsSafe(Base, Sub, Delim), D);
}

// Renames plain names on the right to their encrypted form and returns how many renames succeeded.
// Each return past the first check, and an exception out of the rename loop, sets the pending
// counter to 0, so a later call ends at once unless new names were counted.
int32_t tSyncProfilePrep::DoEncryptExistingFilenames() {
  if (!FilenameEncryption || !LeftToRight || !(EncryptExistingNames || FoldernameEncryption) ||
      SkipEncrypting || NeedToEncryptExistingFileNames.load() == 0 || !RightTraverser || !FileList)
    return 0;
  // Renaming files is always required, renaming folders only when folder names are encrypted too.
  const TRenameAbilities CanRen = TRenameAbilities::FromBits(RightTraverser->CanRename());
  if (!CanRen.FileInFolder || (FoldernameEncryption && !CanRen.FolderInFolder)) {
    const UnicodeString Mix =
        u"Filename Encryption was chosen, but existing items cannot be renamed.\n"
        u"You seem to have a mix of encrypted and plain text names on this backup.\n"
        u"You should back up to a new destination.";
    // With no encrypted name found on the destination this is an error, attended or not. With a
    // mix, an attended run asks and a "no" ends it, while an unattended run logs the text and goes
    // on with the plain names left as they are.
    if (!FoundEncryptedFilenames.load())
      throw EPrepException(u"Filename Encryption was chosen, but existing items cannot be "
                           u"renamed. Please remove the filename encryption feature, or back up "
                           u"to a new destination");
    if (!RunningUnattended && !GlobalGetDecision(Mix + u"\n\nWould you like to proceed anyway?",
                                                 u"Confirm Encryption", false, false, 0))
      throw EPrepException(u"Operation abgebrochen");
    LogLine(Mix);
    NeedToEncryptExistingFileNames = 0;
    return 0;
  }
  // Declining here is no error, unlike above: nothing is renamed and the run continues.
  if (!RunningUnattended &&
      !GlobalGetDecision(u"Quorvanta needs to encrypt " +
                             IntToStr(int64_t(NeedToEncryptExistingFileNames.load())) +
                             u" existing file names on the right-hand side.\n\nOK to proceed?",
                         u"Confirm Encryption", false, false, 0)) {
    NeedToEncryptExistingFileNames = 0;
    return 0;
  }
  Checkpoint("DoEncr10");
  TAESCryptoTransform* Cipher = NameCipher();
  const AnsiString Password = Native(EncryptionPassword);
  UnicodeString Forbidden;
  // The step through uint8_t keeps a byte above 127 from being sign-extended: 0xE9 becomes U+00E9,
  // not U+FFE9.
  for (char c : RightTraverser->GetDisallowedChars())
    Forbidden += char16_t(uint8_t(c));
  const UnicodeString TravDelim(1, RightTraverser->GetDelim());
  int32_t Count = 0;
  bool Stop = false;

  // Renames N of entry E; AltIndex < 0: the main name.
  auto Rename = [&](TFileListEntry* E, const UnicodeString& N, int32_t AltIndex) {
    const bool IsFolder = E->GetIsFolderRight();
    const UnicodeString Enc = EncryptFileName(N, Password, false, Cipher, Forbidden, 0);
    // Count grows with successful renames only, so this shows at 0, 10, 20 and so on, and repeats
    // for each name while renames fail at such a number.
    if (ThreadProcessesMessages && Count % 10 == 0)
      WriteConsoleLine(u"Encrypting Name: " + E->GetName(false));
    // Must come before the folder is asked for below, which uses the entry's right path. That path
    // then names the parents in encrypted form, so a parent folder has to be renamed before the
    // items in it.
    if (FoldernameEncryption && !E->RightSubPath().empty())
      E->SetSubpath(E->GetLeftSubPath(), EnsureLeadingBackslash(PossiblyEncryptPath(
                                             UnicodeString(), E->GetRightSubPath(), true, true,
                                             u"\\", E->Parent, true)));
    const UnicodeString Folder = GetRightPathAndSubpathForEntry(E, FlatRightSide, TravDelim);
    const UnicodeString OldPath = JoinPathParts(Folder, N, TravDelim);
    const UnicodeString NewPath = JoinPathParts(Folder, Enc, TravDelim);
    const tRenameResult Res = IsFolder ? RightTraverser->RenameFolder(OldPath, NewPath)
                                       : RightTraverser->RenameFile(OldPath, NewPath);
    // The entry is changed only after the rename succeeded, so that its names keep matching what
    // is on the destination. The flag keeps the main name from being tried again.
    if (Res == rrOK) {
      ++Count;
      E->Flags |= efRightPathEncrypted;
      if (AltIndex < 0)
        E->SetRightOriginalName(Enc, nullptr, true);
      else
        E->GetAlternateFileNames()->SetNameByIndex(AltIndex, Enc, false);
      LogLine(u"Encrypted existing item on right-hand side: " + StripLoginFromPath(OldPath, false));
      return;
    }
    // A folder that keeps its plain name counts as a reliability error and is listed in
    // FailedPaths, if there is such a list. A file that fails is only logged; neither ends the
    // loop.
    if (IsFolder) {
      const UnicodeString Msg = StripLoginFromPath(OldPath, false) +
                                u": renaming to encrypted name \"" + Enc + u"\" failed [" +
                                RenameResultText(Res) + u"]";
      LogLine(Msg);
      if (FailedPaths) FailedPaths->Add(Msg);
      GotReliabilityError = true;
    }
    LogLine(u"Failed to encrypt existing item on right-hand side: " + N + u" / " + Enc + u" [" +
            RenameResultText(Res) + u"]");
  };

  try {
    for (size_t i = 0; i < FileList->size() && !Stop; ++i) {
      TFileListEntry* E = (*FileList)[i];
      if (!E || !E->GetExistsRight()) continue;
      const bool IsFolder = E->GetIsFolderRight();
      const UnicodeString Main = E->GetRightOriginalName(false);
      bool MainDone = false;
      if (!(E->Flags & efRightPathEncrypted) &&
          ((IsFolder && FoldernameEncryption) || (!IsFolder && EncryptExistingNames))) {
        bool Already = false;
        // Called only for Already; the decrypted name is dropped. Without this test, a name
        // encrypted by an earlier run would be encrypted a second time.
        DecryptFileName(Main, Password, Already, Cipher);
        if (!Already) {
          Rename(E, Main, -1);
          // Set even when the rename failed, so the loop over the alternate names does not try the
          // same name again.
          MainDone = true;
          Stop = DoEnquireAborting(true, true);
        }
      }
      TAlternateFileNames* Alts = E->GetAlternateFileNames();
      if (Stop || IsFolder || !EncryptExistingNames || !Alts) continue;
      const UnicodeString EntryName = E->GetName(false);
      const size_t Dot = EntryName.find(u'.');
      // The stem keeps its first dot: "report.tar.gz" gives "report.", which matches "report.doc"
      // but not "report2.doc".
      const UnicodeString Stem =
          Dot == UnicodeString::npos ? EntryName : EntryName.substr(0, Dot + 1);
      for (int32_t a = 0; a < Alts->Count() && !Stop; ++a) {
        const UnicodeString Alt = Alts->GetNameByIndex(a);
        if (Alt.compare(0, Stem.size(), Stem) != 0 || (MainDone && Alt == Main)) continue;
        bool Already = false;
        DecryptFileName(Alt, Password, Already, Cipher);
        if (Already) continue;
        Rename(E, Alt, a);
        Stop = DoEnquireAborting(true, true);
      }
    }
  } catch (...) {
    // Renames already made are not undone, so their number is logged before the exception goes on
    // to the caller.
    if (Count > 0)
      LogLine(IntToStr(int64_t(Count)) +
              u" item names have been encrypted on the right-hand side.");
    NeedToEncryptExistingFileNames = 0;
    throw;
  }
  if (Count > 0)
    LogLine(IntToStr(int64_t(Count)) + u" item names have been encrypted on the right-hand side.");
  NeedToEncryptExistingFileNames = 0;
  // Counts main and alternate names alike, so it can exceed the number of entries.
  return Count;
}

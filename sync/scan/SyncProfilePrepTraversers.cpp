// Choice and creation of the traversers of both sides, each made by the
// registry's member for the side's kind: a local folder as it is, any other
// side connected, and what a destination's server cannot do switched off for
// the run (never in what the user stored).
#include <array>
#include <mutex>

#include "Basics.h"
#include "BasicsPaths.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "SyncFileStuffUrls.h"
#include "SyncProtocolSharedTypes.h"
#include "SyncProfilePrepClass.h"
#include "SideQuirks.h"
#include "SyncSelection.h"

// ---------------------------------------------------------------------------
// Kinds of side and the makers of their Internet traversers

void RegisterInternetTraverserMaker(TSideKind Kind, TInternetTraverserMaker Maker) {
  if (Kind == skLocal) return;
  TSideRegistration R;
  R.Kind = Kind;
  R.Make = std::move(Maker);
  R.Capabilities = KindCapabilities(Kind);
  RegisterSide(std::move(R));
}

// ---------------------------------------------------------------------------
// Internet traverser behind the wrappers

tQVFolderTraverse* GetUnderlyingInternetTraverser(tQVFolderTraverse* Traverser) {
  // Wrappers nest a few levels at most; the bound only guards a cycle.
  for (int Depth = 0; Traverser && Depth < 32; ++Depth) {
    if (dynamic_cast<TInternetTraverserMark*>(Traverser)) return Traverser;
    auto* W = dynamic_cast<TTraverserWrapper*>(Traverser);
    if (!W) return nullptr;
    Traverser = W->GetOriginalTraverser();
  }
  return nullptr;
}

TInternetTraverserMark* AsInternetTraverser(tQVFolderTraverse* Traverser) {
  return dynamic_cast<TInternetTraverserMark*>(GetUnderlyingInternetTraverser(Traverser));
}

namespace {

// A protocol error as the user reads it: without the code address the
// log keeps (" at 0x...").
UnicodeString WithoutCodeAddress(const UnicodeString& Text) {
  const size_t At = Text.rfind(u" at 0x");
  if (At == UnicodeString::npos) return Text;
  size_t End = At + 6;
  auto Hex = [](char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
  };
  while (End < Text.size() && Hex(Text[End]))
    ++End;
  return Text.substr(0, At) + Text.substr(End);
}

} // namespace

// ---------------------------------------------------------------------------
// CreateTraverser

TRemoteRunHooks tSyncProfilePrep::SideRunHooks() {
  TRemoteRunHooks H;
  // The record of the work files put on servers lives beside the cache
  // databases.
  H.WorkRecordFolder = UTF8Encode(StorageDBFolder());
  // The vault and inventory questions of attended runs.
  H.AskYesNo = [](const UnicodeString& Question, bool Default, int32_t TimeOut) {
    return GlobalGetDecision(Question, u"Bitte bestätigen", Default, false, TimeOut);
  };
  // A vault's archive cache is a database of the run; a new one keeps its
  // names as bytes, whatever the profile's case mode.
  H.OpenStorageDB = [this](const UnicodeString& Name) {
    UnicodeString N = Name;
    return OpenStorageDB(N, UnicodeString(), true, true);
  };
  H.StorageDBExists = [this](const UnicodeString& Name) { return StorageDBExists(Name); };
  H.EnquireAborting = [this] { return DoEnquireAborting(true, true); };
  H.SideJobData = [this](bool RightSide) { return RightSide ? &RightJobData : &LeftJobData; };
  H.RefusedFolders = [this](bool RightSide) {
    return RightSide ? &RightRefusedFolders : &LeftRefusedFolders;
  };
  H.RunningUnattended = RunningUnattended;
  // Servers that keep a trash take deleted and overwritten files there
  // as the profile says, as local sides take them to the recycle bin.
  H.RecycleDeletedFiles = RecycleDeletedFiles;
  H.RecycleOverwrittenFiles = RecycleOverwrittenFiles;
  H.SetNotStartedMsg = [this](const UnicodeString& M) { NotStartedMsg = M; };
  H.ServerNotKnown = [this] { ServerNotKnown = true; };
  H.ClearKnownFolders = [this] {
    if (KnownFolders) KnownFolders->Clear();
  };
  H.SSHOptions = SSHOpt;
  H.SshShare = SshShare;
  H.PreparatoryStep = [this](const UnicodeString& Text) {
    NotifyPreparatoryStep(1, TotalSteps, 0, Text, false, false, true);
  };
  H.RunAbortFlag = GetAbortFlagPointer();
  H.HtmlPages = TRemoteRunHooks::THtmlPages{HTMLHEAD, HTMLDownloadIndexPages, HTMLParseLimit,
                                            HTMLPreciseData, HTMLPreferLocalCopy};
  H.LocalCopyProperties = [this](tQVFolderTraverse& Side, const UnicodeString& URL, TDateTime& Time,
                                 int64_t& Size, UnicodeString& ContentType) {
    return RetrieveOtherSidesFileProperties(URL, Time, Size, ContentType, &Side);
  };
  H.ReadLocalCopy = [this](tQVFolderTraverse& Side, const UnicodeString& URL, TStream& Into) {
    return LoadOtherSidesFile(URL, &Into, &Side);
  };
  H.KeepLocalCopy = [this](tQVFolderTraverse& Side, const UnicodeString& URL, TStream& From,
                           TDateTime Time) { return SaveFileToOtherSide(URL, &From, &Side, Time); };
  H.LateAddEntry = [this](tQVFolderTraverse& Side, const UnicodeString& URL, TDateTime Time,
                          int64_t Size, bool IsPage, bool IsFolder) {
    LateAddEntry(URL, Time, Size, IsPage, IsFolder, &Side, false);
  };
  return H;
}

tQVFolderTraverse* tSyncProfilePrep::CreateTraverser(UnicodeString& Path, TFTPSettings& FTPSettings,
                                                     const TCreateTraverserOptions& Options) {
  Checkpoint("CreateTrav");
  UnicodeString* const NewUserName = Options.NewUserName;
  UnicodeString* const NewPassword = Options.NewPassword;
  const bool isSrc = Options.isSrc, isDst = Options.isDst, isLeft = Options.isLeft;
  const bool ReturnPasswordAlways = Options.ReturnPasswordAlways;
  const bool NoSubsMeansNoChDirAllowed = Options.NoSubsMeansNoChDirAllowed;
  const bool CanAskForPassword = Options.CanAskForPassword;
  const bool CanShowError = Options.CanShowError;
  const bool isMainJobThread = Options.isMainJobThread;
  const bool CanDetectTimezone = Options.CanDetectTimezone;
  ApplyProviderCorrections(Path, FTPSettings);
  const TSideKind Kind = SideKindOf(Path, FTPSettings);
  const TSideRegistration* Side = FindSide(Kind);
  UnicodeString Shown = DisplayPath(Path);
  if (!Side) {
    UnicodeString KindText = SideKindName(Kind);
    if (Kind == skExternal && !FTPSettings.sExternalProtocolName.empty())
      KindText += u" " + UTF8Decode(FTPSettings.sExternalProtocolName);
    // Never an empty listing in place of a side that cannot be reached.
    throw EPrepException(
        UnicodeString(isLeft ? u"The left-hand side (" : u"The right-hand side (") + KindText +
        u") cannot be used yet: no adapter for " + KindText +
        u" sides is built into this program (" + Shown + u")");
  }
  std::unique_ptr<tQVFolderTraverse> Result;
  if (Kind == skLocal) {
    Result.reset(Side->Make(FTPSettings, TRemoteRunHooks{}, !isLeft));
    if (!Result) throw EBugException(u"No traverser was made for " + Shown);
  } else {
    // Attributes of remote items are not compared.
    LimitForRun(AttributeComparison, false);
    const TProviderQuirk* Quirk = FindProviderQuirk(Kind, FTPSettings);
    if (Quirk && Quirk->Successor && IsMainThread && !RunningUnattended &&
        GlobalGetDecision(Quirk->Question, u"Bitte bestätigen", false, false, 60)) {
      // The user chose the successor: the stored side names it from now on.
      const UnicodeString Old = UTF8Decode(Quirk->Provider) + u"/";
      const UnicodeString New = UTF8Decode(Quirk->Successor) + u"/";
      FTPSettings.sExternalProtocolName = Quirk->Successor;
      UnicodeString& Stored = isLeft ? StoredLeftPath : StoredRightPath;
      UnicodeString& Real = isLeft ? RealLeftPath : RealRightPath;
      UnicodeString& This = isLeft ? ThisLeftPath : ThisRightPath;
      for (UnicodeString* P : {&Stored, &Real, &This})
        ReplaceTextKeepCase(*P, Old, New, true, false);
      ReplaceTextKeepCase(Path, Old, New, true, false);
      Shown = DisplayPath(Path);
      WithStoredSettings([this] { SaveToRegistry(true); });
    }
    const TSideCapabilities Caps = WithProviderQuirks(Side->Capabilities, Kind, FTPSettings);

    const bool ThisSideIsDest = isLeft ? RightToLeft : LeftToRight;
    if (!Caps.VerifyCopies && VerifyAfterCopy && ThisSideIsDest) {
      LimitForRun(VerifyAfterCopy, false);
      LogLine(u"The option \"Verify copied files\" is currently not implemented for " +
              UTF8Decode(FTPSettings.sExternalProtocolName) + u".");
    }

    TSideTraverser& BeingCreated = isLeft ? LeftTraverserBeingCreated : RightTraverserBeingCreated;
    // The kind of a failed connection, for the hint the user is given.
    TSideErrorKind ConnectFailure = TSideErrorKind::Retry;
    // What the server said to a refused connection, for the console line.
    UnicodeString ConnectRefusal;
    try {
      Result.reset(Side->Make(FTPSettings, SideRunHooks(), !isLeft));
      auto* Net = dynamic_cast<TInternetTraverserMark*>(Result.get());
      if (!Net)
        throw EBugException(u"The traverser made for " + Shown + u" is no Internet traverser");
      BeingCreated = Result.get();
      Net->IncludeSubfolders = Subfolders;

      TInternetTraverserRequest R;
      R.URL = Path;
      R.Unattended = RunningUnattended;
      R.FTPSettings = &FTPSettings;
      R.NewUserName = NewUserName;
      R.NewPassword = NewPassword;
      R.LocalFileExclusiveAccess = DatabaseSafe;
      R.CanTryAgain = true;
      R.Subfolders = Subfolders;
      R.ReturnPasswordAlways = ReturnPasswordAlways;
      R.NoSubsMeansNoChDirAllowed =
          NoSubsMeansNoChDirAllowed && !(!isLeft && CreateNewFolderEachDay);
      R.CanAskForPassword = CanAskForPassword;
      R.isMainJobThread = isMainJobThread;
      // The zone is measured with probe files: never on a side the run
      // only reads from, which must stay as it is.
      R.CanDetectTimezone = CanDetectTimezone && ThisSideIsDest;
      if (CanDetectTimezone && !ThisSideIsDest && (FTPSettings.FTPFlags & 1024))
        LogLine(u"The server's time zone is not measured: this run does not write to " + Shown +
                u".");
      if (Selection) R.CommonSelectionSubpath = Selection->GetCommonSelectionSubpath();
      if (!Net->Connect(R)) {
        // A server that cannot be reached (or refuses the log-in) is a side
        // the run could not reach, as a disk not mounted is: the exit code
        // says so. A connection given up because the run stops is not.
        if (!DoEnquireAborting(false, false)) SideUnavailable = true;
        // A refused log-in or a host that does not exist: no wait for a
        // retry that would meet the same answer.
        if (Net->LastConnectFailureIsFinal()) UnrecoverableError = true;
        ConnectFailure = Net->LastConnectFailureKind();
        UnicodeString Msg = u"Fehler beim Zugreifen auf " + Shown;
        const UnicodeString Last = WithoutCodeAddress(Net->GetLastFTPError());
        if (!Last.empty()) Msg += u"\n(" + Last + u")";
        ConnectRefusal = Last.empty() ? Msg : Last;
        // Said once below, with the side and the profile it belongs to.
        throw EPrepException(Msg, QVNoEcho{});
      }
      Net->AssumeArchiveAttr = isSrc;

      if (isDst) {
        // What the server says it can do, with what its kind tells.
        TSideCapabilities Server = Result->Capabilities();
        Server.ServiceListing = Caps.ServiceListing;
        bool& RemoteListing = isLeft ? LeftRemoteListing : RightRemoteListing;
        if (!Server.ServiceListing) LimitForRun(RemoteListing, false);
        if (!Server.DeleteFolders && CreateEmptyFolders) {
          LogLine(u"Leere Ordner können bei diesem Server nicht erstellt werden.");
          LimitForRun(CreateEmptyFolders, false);
        }
        const TRenameAbilities Rename = Server.Rename;
        if (!Rename.FileInFolder) {
          LimitForRun(AutoResume, false);
          LimitForRun(RemoteListing, false);
          if (AdjustCase) {
            LogLine(u"Die Schreibweise gr./kl. kann bei diesem Server nicht angepasst werden.");
            LimitForRun(AdjustCase, false);
          }
        }
        if (!Rename.Files() && MultipleVersions && !StoreTimestampInFileNameR)
          throw EPrepException(u"Versionierung wird bei diesem Server nur in Kombination mit "
                               u"Dateinamenkodierung unterstützt.");
        if (!Rename.FileToFolder) {
          if (DetectMovedFiles && MVAction != mvaSyncInPlacesUnused && !FlatRightSide) {
            const UnicodeString T =
                u"Verschobene Dateien können bei diesem Server nicht erkannt werden.";
            LogLine(T);
            if (UseReferenceList && !RunningUnattended) GlobalWarning(T);
            LimitForRun(DetectMovedFiles, false);
          }
          bool& DeletedOK = isLeft ? LeftFolderForDeletedFilesOK : RightFolderForDeletedFilesOK;
          if (DoMoveDeletedFilesIntoFolder && DeletedOK) {
            DeletedOK = false;
            const UnicodeString T = u"Ordner für gelöschte Dateien werden auf diesem Server nicht "
                                    u"unterstützt.\n\nDateien werden ggf. direkt gelöscht!";
            LogLine(T);
            if (!RunningUnattended) GlobalWarning(T);
          }
        }
      }
      BeingCreated = nullptr;
    } catch (const QVFTPPasswordMissingException&) {
      BeingCreated = nullptr;
      if (CanShowError)
        GlobalWarning(u"Bitte geben Sie Ihr Passwort im Dialogfenster "
                      u"\"Internet-Protokolleinstellungen\" an.");
      throw;
    } catch (const EMTPRevertToDriveLetter& E) {
      BeingCreated = nullptr;
      Result.reset();
      const size_t At = Path.find(u"/Storage/");
      if (At == UnicodeString::npos)
        Path = E.Message();
      else
        Path = E.Message() + Path.substr(At + 9);
      Result.reset(FindSide(skLocal)->Make(FTPSettings, TRemoteRunHooks{}, !isLeft));
    } catch (const Exception& E) {
      BeingCreated = nullptr;
      Result.reset();
      // A refusal no retry mends (a setting the side cannot carry out)
      // ends the run instead of waiting to be refused again.
      if (dynamic_cast<const EQVFTPErrorDoNotRetry*>(&E)) UnrecoverableError = true;
      if (CanShowError) {
        UnicodeString Msg = E.Message();
        const TSideErrorKind Kind =
            dynamic_cast<const ESideError*>(&E) ? SideErrorKindOf(E) : ConnectFailure;
        if (Kind == TSideErrorKind::UnknownHost)
          Msg += u"\nDomainname konnte nicht aufgelöst werden. Bitte geben Sie stattdessen die "
                 u"IP-Adresse an.";
        if (Msg.empty()) Msg = u"Fehler beim Zugreifen auf " + Shown;
        const UnicodeString Auth = u"Es gab ein Problem mit der Authentifizierung beim "
                                   u"Cloud-Dienst. Bitte löschen Sie Ihre Browser-Cookies und "
                                   u"temporären Internetdateien.";
        if (Kind == TSideErrorKind::TokenRefused) {
          GlobalWarningNoLog(Auth + u"\n\n" + Msg);
          LogLine(Auth);
        } else if (!RunningUnattended) {
          GlobalWarningNoLog(Shown + u": " + Msg);
        }
        if (LastErrorMsg.empty()) LastErrorMsg = Shown + u": " + Msg;
        // Started by hand, a connection refused names the side, as a local
        // side does, and the server's answer.
        if (!ReallyRunningScheduled && !LastRunReportSet && !ConnectRefusal.empty()) {
          LastRunReport = (isLeft ? u"kann nicht auf linken Dateipfad zugreifen"
                                  : u"kann nicht auf rechten Dateipfad zugreifen") +
                          UnicodeString(u" (") + ConnectRefusal + u")";
          LastRunReportSet = true;
        }
        if (RunningUnattended)
          ConsoleError(u"[" + Name + u"]: The " + (isLeft ? u"left" : u"right") + u" side " +
                       Shown + u" cannot be reached: " +
                       (ConnectRefusal.empty() ? E.Message() : ConnectRefusal));
        LogLine(UnicodeString());
        LogLine(u"FEHLER");
        LogLine(Shown + u": " + Msg);
        LogLine(UnicodeString());
      }
      throw;
    } catch (...) {
      BeingCreated = nullptr;
      throw;
    }
  }
  Result->DetectHardLinks = DetectHardLinks;
  if (Result->AdditionalFeatures() & 2) CanHaveApproximateSizes = true;
  return Result.release();
}

// ---------------------------------------------------------------------------
// Options limited for the run

void tSyncProfilePrep::LimitForRun(bool& Option, bool Value) {
  if (Option == Value) return;
  TRunLimit* Known = nullptr;
  for (TRunLimit& L : RunLimits)
    if (L.Option == &Option) Known = &L;
  if (Known)
    Known->ForRun = Value;
  else
    RunLimits.push_back({&Option, Option, Value});
  Option = Value;
}

void tSyncProfilePrep::WithStoredSettings(const std::function<void()>& Save) {
  // An option changed since the limit (by the user) is saved as it is.
  std::vector<bool> Now;
  for (TRunLimit& L : RunLimits) {
    Now.push_back(*L.Option);
    if (*L.Option == L.ForRun) *L.Option = L.Stored;
  }
  struct TReapply {
    tSyncProfilePrep& P;
    const std::vector<bool>& Now;
    ~TReapply() {
      for (size_t i = 0; i < P.RunLimits.size() && i < Now.size(); ++i)
        *P.RunLimits[i].Option = Now[i];
    }
  } Reapply{*this, Now};
  Save();
}

void tSyncProfilePrep::EndRunLimits() {
  for (const TRunLimit& L : RunLimits)
    if (*L.Option == L.ForRun) *L.Option = L.Stored;
  RunLimits.clear();
}

// ---------------------------------------------------------------------------
// MakeTraversers

namespace {

// A login typed while connecting is used for this run only: it is never
// written into the stored or the run's path, where it would end in the
// configuration, logs and reports.
void KeepEnteredLogin(tSyncProfilePrep& P, const UnicodeString& User, const UnicodeString& Pass,
                      bool isLeft) {
  if (User.empty() && Pass.empty()) return;
  if (!User.empty()) P.mainthread_user = User;
  if (!Pass.empty()) P.mainthread_pass = Pass;
  tSyncProfilePrep::LogLine(UnicodeString(u"The login entered for the ") +
                            (isLeft ? u"left" : u"right") +
                            u"-hand side is used for this run only and is not stored.");
}

void LogExceptionBlock(const UnicodeString& Heading, const std::exception& E) {
  const auto* QE = dynamic_cast<const Exception*>(&E);
  tSyncProfilePrep::LogLine(UnicodeString());
  tSyncProfilePrep::LogLine(Heading);
  tSyncProfilePrep::LogLine(QE ? QE->Message() : UTF8Decode(AnsiString(E.what())));
  tSyncProfilePrep::LogLine(UnicodeString());
}

} // namespace

bool tSyncProfilePrep::MakeTraversers(bool ReturnPasswordAlways, bool NoSubsMeansNoChDirAllowed,
                                      bool CanAskForPassword, bool CanDetectTimezone,
                                      bool /*CanMTPRevertToLocalPath*/, bool ALeftOne,
                                      bool ARightOne) {
  Checkpoint("MakeTrav1");
  bool MadeLeft = false;
  if (ALeftOne && !LeftTraverser) {
    UnicodeString User, Pass;
    try {
      LeftTraverser = CreateTraverser(RealLeftPath, LeftFTPSettings,
                                      {.NewUserName = &User,
                                       .NewPassword = &Pass,
                                       .isSrc = LeftToRight,
                                       .isDst = RightToLeft,
                                       .isLeft = true,
                                       .ReturnPasswordAlways = ReturnPasswordAlways,
                                       .NoSubsMeansNoChDirAllowed = NoSubsMeansNoChDirAllowed,
                                       .CanAskForPassword = CanAskForPassword,
                                       .CanShowError = true,
                                       .isMainJobThread = true,
                                       .CanDetectTimezone = CanDetectTimezone});
      TrueLeftTraverser = LeftTraverser;
      SetSideCapabilities(false, LeftTraverser->Capabilities());
      MadeLeft = true;
    } catch (const std::exception& E) {
      if (NotStartedMsg.empty()) NotStartedMsg = u"No access to " + DisplayPath(RealLeftPath);
      LogExceptionBlock(u"Exception creating the left-hand traverser", E);
      return false;
    }
    if (!LeftPathOverridden) KeepEnteredLogin(*this, User, Pass, true);
  }
  Checkpoint("MakeTrav2");
  if (ARightOne && !RightTraverser) {
    UnicodeString User, Pass;
    try {
      RightTraverser = CreateTraverser(
          RealRightPath, RightFTPSettings,
          {.NewUserName = &User,
           .NewPassword = &Pass,
           .isSrc = RightToLeft,
           .isDst = LeftToRight,
           .ReturnPasswordAlways = ReturnPasswordAlways,
           .NoSubsMeansNoChDirAllowed = NoSubsMeansNoChDirAllowed && !CreateNewFolderEachDay,
           .CanAskForPassword = CanAskForPassword,
           .CanShowError = true,
           .isMainJobThread = true,
           .CanDetectTimezone = CanDetectTimezone});
      TrueRightTraverser = RightTraverser;
      SetSideCapabilities(true, RightTraverser->Capabilities());
    } catch (const std::exception& E) {
      if (MadeLeft) {
        TrueLeftTraverser = nullptr;
        tQVFolderTraverse* L = LeftTraverser;
        LeftTraverser = nullptr;
        delete L;
      }
      if (NotStartedMsg.empty()) NotStartedMsg = u"No access to " + DisplayPath(RealRightPath);
      LogExceptionBlock(u"Exception creating the right-hand traverser", E);
      return false;
    }
    if (!RightPathOverridden) KeepEnteredLogin(*this, User, Pass, false);
  }
  Checkpoint("MakeTrav3");
  // A side without a traverser keeps its kind's answer.
  if (!LeftTraverser) SetSideCapabilities(false, CapabilitiesOfSide(RealLeftPath, LeftFTPSettings));
  if (!RightTraverser)
    SetSideCapabilities(true, CapabilitiesOfSide(RealRightPath, RightFTPSettings));
  bool Saving = false;
  if (LeftisFTP)
    if (TInternetTraverserMark* N = AsInternetTraverser(LeftTraverser))
      Saving = Saving || N->CanSaveMemory();
  if (RightIsFTP)
    if (TInternetTraverserMark* N = AsInternetTraverser(RightTraverser))
      Saving = Saving || N->CanSaveMemory();
  TraverserSupportsMemorySaving = Saving;
  return true;
}

tQVFolderTraverse* tSyncProfilePrep::CreateSideTraverser(bool Right) {
  UnicodeString Path = Right ? RealRightPath : RealLeftPath;
  return CreateTraverser(Path, Right ? RightFTPSettings : LeftFTPSettings,
                         {.isSrc = Right ? RightToLeft : LeftToRight,
                          .isDst = Right ? LeftToRight : RightToLeft,
                          .isLeft = !Right,
                          .NoSubsMeansNoChDirAllowed = true,
                          .CanDetectTimezone = true});
}

bool tSyncProfilePrep::DecisionsAskOwnConnection(bool Right) const {
  return GetUnderlyingInternetTraverser(Right ? RightTraverser.get() : LeftTraverser.get()) !=
         nullptr;
}

tQVFolderTraverse* tSyncProfilePrep::DecisionTraverser(bool Right,
                                                       std::unique_lock<std::mutex>& Held) {
  if (!DecisionsAskOwnConnection(Right)) return nullptr;
  TDecisionSide& D = DecisionSides[Right ? 1 : 0];
  Held = std::unique_lock<std::mutex>(D.Use);
  if (D.Trav.get() || D.Failed || DoEnquireAborting(false, false)) return D.Trav.get();
  // Made as a scanning thread makes its own: one at a time.
  TCriticalSectionLock G(*TravConnectCritSec);
  // The side was reached: a further connection refused leaves the entries
  // that needed it conflicts, and the run's outcome is not "unavailable".
  const bool WasUnavailable = SideUnavailable, WasUnrecoverable = UnrecoverableError;
  try {
    D.Trav = CreateSideTraverser(Right);
  } catch (const std::exception& E) {
    SideUnavailable = WasUnavailable;
    UnrecoverableError = WasUnrecoverable;
    D.Failed = true;
    LogLine(UnicodeString(u"The decisions' own connection to the ") + (Right ? u"right" : u"left") +
            u" side cannot be made: " + UTF8Decode(E.what()));
  }
  return D.Trav.get();
}

void tSyncProfilePrep::FreeDecisionTraversers() {
  for (TDecisionSide& D : DecisionSides) {
    std::lock_guard<std::mutex> L(D.Use);
    try {
      D.Trav.Free();
    } catch (const std::exception& E) {
      LogLine(u"Exception freeing the decisions' traverser: " + UTF8Decode(E.what()));
    }
    D.Failed = false;
  }
}

void tSyncProfilePrep::NotifyDecisionTraversersAborting() {
  for (TDecisionSide& D : DecisionSides)
    D.Trav.NotifyAborting();
}

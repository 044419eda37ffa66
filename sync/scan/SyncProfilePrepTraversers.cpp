// Choice and creation of the traversers of both sides: a local path gets the
// local traverser; a URL gets the Internet traverser of its kind, connected,
// and a destination's settings are checked against what the server can do.
#include <array>
#include <mutex>

#include "Basics.h"
#include "BasicsPaths.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfilePrepClass.h"
#include "SyncSelection.h"

// ---------------------------------------------------------------------------
// Kinds of side and the makers of their Internet traversers

namespace {

TInternetTraverserMaker MakerFor(TSideKind Kind) {
  const TSideRegistration* R = FindSide(Kind);
  return R ? R->Make : TInternetTraverserMaker();
}

} // namespace

void RegisterInternetTraverserMaker(TSideKind Kind, TInternetTraverserMaker Maker) {
  if (Kind == skLocal || int(Kind) >= SideKindCount) return;
  TSideRegistration R;
  R.Kind = Kind;
  R.Make = std::move(Maker);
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

bool IsInternetTraverser(tQVFolderTraverse* Traverser) {
  if (!Traverser) return false;
  try {
    return GetUnderlyingInternetTraverser(Traverser) != nullptr;
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------------------
// CreateTraverser

namespace {

// Provider host names whose WebDAV or online storage needs another protocol
// number than the one chosen: (protocol it applies to, -1 = any but the
// target; upper-case host part; protocol to switch to). No provider of this
// program's users needs one at present.
struct TProviderCorrection {
  int32_t FromMethod;
  const char16_t* Host;
  int32_t ToMethod;
};
constexpr TProviderCorrection ProviderCorrections[] = {{0, nullptr, 0}};

void ApplyProviderCorrections(const UnicodeString& Path, TFTPSettings& S) {
  const UnicodeString Up = UpperCase(Path);
  for (const TProviderCorrection& C : ProviderCorrections) {
    if (!C.Host) continue;
    const bool Applies = C.FromMethod < 0 ? S.FTPMethod != C.ToMethod : S.FTPMethod == C.FromMethod;
    if (Applies && Up.find(C.Host) != UnicodeString::npos) S.FTPMethod = C.ToMethod;
  }
}

} // namespace

tQVFolderTraverse*
tSyncProfilePrep::CreateTraverser(UnicodeString& Path, TFTPSettings& FTPSettings,
                                  UnicodeString* NewUserName, UnicodeString* NewPassword,
                                  bool isSrc, bool isDst, bool isLeft, bool ReturnPasswordAlways,
                                  bool NoSubsMeansNoChDirAllowed, bool CanAskForPassword,
                                  bool CanShowError, bool isMainJobThread, bool CanDetectTimezone) {
  Checkpoint("CreateTrav");
  std::unique_ptr<tQVFolderTraverse> Result;
  if (!IsURLPath(Path)) {
    Result = std::make_unique<tQVWindowsFolderTraverse>();
  } else {
    // Attributes of remote items are not compared.
    AttributeComparison = false;
    ApplyProviderCorrections(Path, FTPSettings);

    if (IsMainThread && !RunningUnattended && FTPSettings.FTPMethod == 16 &&
        FTPSettings.sExternalProtocolName == "DropBox") {
      if (GlobalGetDecision(u"Die DropBox-V1-API wird im Juni 2017 abgeschaltet. Möchten Sie "
                            u"jetzt zur DropBox-V2-API wechseln? Quorvanta muss dann über den "
                            u"Browser neu autorisiert werden.",
                            u"Bitte bestätigen", false, false, 60)) {
        FTPSettings.sExternalProtocolName = "DropBoxV2";
        UnicodeString& Stored = isLeft ? StoredLeftPath : StoredRightPath;
        UnicodeString& Real = isLeft ? RealLeftPath : RealRightPath;
        UnicodeString& This = isLeft ? ThisLeftPath : ThisRightPath;
        for (UnicodeString* P : {&Stored, &Real, &This})
          ReplaceTextKeepCase(*P, u"DropBox/", u"DropBoxV2/", true, false);
        ReplaceTextKeepCase(Path, u"DropBox/", u"DropBoxV2/", true, false);
        SaveToRegistry(true);
      }
    }

    const bool ThisSideIsDest = isLeft ? RightToLeft : LeftToRight;
    if (FTPSettings.FTPMethod == 16 && VerifyAfterCopy && ThisSideIsDest &&
        FTPSettings.sExternalProtocolName == "Mega") {
      VerifyAfterCopy = false;
      LogLine(u"The option \"Verify copied files\" is currently not implemented for Mega.");
    }

    const TSideKind Kind = SideKindOf(Path, FTPSettings);
    const UnicodeString Shown = DisplayPath(Path);
    TInternetTraverserMaker Maker = MakerFor(Kind);
    if (!Maker) {
      UnicodeString KindText = SideKindName(Kind);
      if (Kind == skExternal && !FTPSettings.sExternalProtocolName.empty())
        KindText += u" " + UTF8Decode(FTPSettings.sExternalProtocolName);
      // Never an empty listing in place of a side that cannot be reached.
      throw EPrepException(
          UnicodeString(isLeft ? u"The left-hand side (" : u"The right-hand side (") + KindText +
          u") cannot be used yet: no adapter for " + KindText +
          u" sides is built into this program (" + Shown + u")");
    }

    std::atomic<tQVFolderTraverse*>& BeingCreated =
        isLeft ? LeftTraverserBeingCreated : RightTraverserBeingCreated;
    try {
      Result.reset(Maker(FTPSettings, this, !isLeft));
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
      R.CanDetectTimezone = CanDetectTimezone;
      if (Selection) R.CommonSelectionSubpath = Selection->GetCommonSelectionSubpath();
      if (!Net->Connect(R)) {
        UnicodeString Msg = u"Fehler beim Zugreifen auf " + Shown;
        const UnicodeString Last = Net->GetLastFTPError();
        if (!Last.empty()) Msg += u"\n(" + Last + u")";
        throw EPrepException(Msg);
      }
      Net->AssumeArchiveAttr = isSrc;

      if (isDst) {
        const int32_t M = FTPSettings.FTPMethod;
        bool& RemoteListing = isLeft ? LeftRemoteListing : RightRemoteListing;
        if (M == 6 || M == 7 || M == 8 || M == 9 || M == 15 || M == 16) RemoteListing = false;
        if (!Result->CanDeleteFolders() && CreateEmptyFolders) {
          LogLine(u"Leere Ordner können bei diesem Server nicht erstellt werden.");
          CreateEmptyFolders = false;
        }
        const uint32_t Caps = Result->CanRename();
        if (!(Caps & 1)) {
          AutoResume = false;
          RemoteListing = false;
          if (AdjustCase) {
            LogLine(u"Die Schreibweise gr./kl. kann bei diesem Server nicht angepasst werden.");
            AdjustCase = false;
          }
        }
        if (!(Caps & 3) && MultipleVersions && !StoreTimestampInFileNameR)
          throw EPrepException(u"Versionierung wird bei diesem Server nur in Kombination mit "
                               u"Dateinamenkodierung unterstützt.");
        if (!(Caps & 2)) {
          if (DetectMovedFiles && MVAction != mvaSyncInPlacesUnused && !FlatRightSide) {
            const UnicodeString T =
                u"Verschobene Dateien können bei diesem Server nicht erkannt werden.";
            LogLine(T);
            if (UseReferenceList && !RunningUnattended) GlobalWarning(T);
            DetectMovedFiles = false;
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
      Result = std::make_unique<tQVWindowsFolderTraverse>();
    } catch (const Exception& E) {
      BeingCreated = nullptr;
      Result.reset();
      if (CanShowError) {
        UnicodeString Msg = E.Message();
        if (Msg.find(u"11004") != UnicodeString::npos)
          Msg += u"\nDomainname konnte nicht aufgelöst werden. Bitte geben Sie stattdessen die "
                 u"IP-Adresse an.";
        if (Msg.empty()) Msg = u"Fehler beim Zugreifen auf " + Shown;
        const UnicodeString Auth = u"Es gab ein Problem mit der Authentifizierung beim "
                                   u"Cloud-Dienst. Bitte löschen Sie Ihre Browser-Cookies und "
                                   u"temporären Internetdateien.";
        if (Msg.find(u"request_token_invalid") != UnicodeString::npos) {
          GlobalWarningNoLog(Auth + u"\n\n" + Msg);
          LogLine(Auth);
        } else if (!RunningUnattended) {
          GlobalWarningNoLog(Shown + u": " + Msg);
        }
        if (LastErrorMsg.empty()) LastErrorMsg = Shown + u": " + Msg;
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
      LeftTraverser =
          CreateTraverser(RealLeftPath, LeftFTPSettings, &User, &Pass, LeftToRight, RightToLeft,
                          true, ReturnPasswordAlways, NoSubsMeansNoChDirAllowed, CanAskForPassword,
                          true, true, CanDetectTimezone);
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
      RightTraverser = CreateTraverser(RealRightPath, RightFTPSettings, &User, &Pass, RightToLeft,
                                       LeftToRight, false, ReturnPasswordAlways,
                                       NoSubsMeansNoChDirAllowed && !CreateNewFolderEachDay,
                                       CanAskForPassword, true, true, CanDetectTimezone);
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

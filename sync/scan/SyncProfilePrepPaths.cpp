// Real paths of a run and the mapping of paths between the two sides' base
// folders and from a full path to a side-relative one.
#include <cstdio>

#include "BasicsPaths.h"
#include "DriveKind.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVFileShares.h"
#include "QVGlobal.h"
#include "QVUtils.h"
#include "QVUtilsSystem.h"
#include "QVWideStrings.h"
#include "SyncFileStuffTexts.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfilePrepClass.h"
#include "SyncProfileSettingsDefaults.h"
#include "SysUtils.h"
#include "UserIO.h"

UnicodeString tSyncProfilePrep::LeftPathOverride;
UnicodeString tSyncProfilePrep::RightPathOverride;
thread_local bool tSyncProfilePrep::ListingContainersForBrowser = false;

namespace {

const char16_t* const LabelComment = u" (identifiziert über Datenträgerbezeichnung)";

bool PrepPathsIsDelim(char16_t C) {
  return C == u'/' || C == u'\\';
}

void CutTrailingDelims(UnicodeString& P) {
  while (P.size() > 3 && PrepPathsIsDelim(P.back()) && P.substr(P.size() - 3) != u"://")
    P.pop_back();
}

// 1-based position of the first ":", 0 when none.
size_t FirstColonPos(const UnicodeString& P) {
  const size_t i = P.find(u':');
  return i == UnicodeString::npos ? 0 : i + 1;
}

UnicodeString UpperAscii(UnicodeString S) {
  for (char16_t& c : S)
    if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
  return S;
}

// A real path made from a stored one by substitution must not lose its
// meaning: when the stored text names something and the result is empty
// or a bare root, a variable did not resolve.
void CheckSubstitution(const UnicodeString& Stored, const UnicodeString& Real, bool isRight) {
  if (Stored.empty() || Stored == Real) return;
  UnicodeString r = Real;
  while (r.size() > 1 && PrepPathsIsDelim(r.back()))
    r.pop_back();
  const bool StoredIsRoot = Stored.size() == 1 && PrepPathsIsDelim(Stored[0]);
  if (r.empty() || (r.size() == 1 && PrepPathsIsDelim(r[0]) && !StoredIsRoot))
    throw EPrepException(UnicodeString(isRight ? u"Right" : u"Left") +
                         u" path does not resolve: \"" + StripLoginFromPath(Stored, false) +
                         u"\" gives \"" + Real + u"\"");
}

// "/$user" (without regard to case) becomes "/" + the URL's user.
void ReplaceUserPlaceholder(UnicodeString& Path, bool isRight) {
  const UnicodeString U = UpperAscii(Path);
  const size_t i = U.find(u"/$USER");
  if (i == UnicodeString::npos) return;
  const UnicodeString User = UrlUserName(Path);
  if (User.empty())
    throw EPrepException(UnicodeString(isRight ? u"Right" : u"Left") +
                         u" path has the placeholder /$user but no user name: " +
                         StripLoginFromPath(Path, false));
  Path = Path.substr(0, i) + u"/" + User + Path.substr(i + 6);
}

// A local real path this system can use: an absolute POSIX path, or one of
// a Windows form (drive, UNC).
bool ValidLocalRealPath(const UnicodeString& P) {
  if (!P.empty() && P[0] == u'/') return true;
  if (P.size() < 3) return false;
  return P[1] == u':' || (P[0] == u'\\' && P[1] == u'\\');
}

// UNC text, or a path on a mounted network file system.
bool IsNetworkPath(const UnicodeString& P) {
  if (P.size() >= 2 && P[0] == u'\\' && P[1] == u'\\') return true;
  return !P.empty() && P[0] == u'/' && !GetNetworkConnection(P).empty();
}

// The drive part of a stored right path (drive letter and colon, the
// server and share of a UNC path, the mount point of a POSIX path).
UnicodeString DrivePart(const UnicodeString& P) {
  if (P.size() >= 2 && P[1] == u':') return P.substr(0, 2);
  if (P.size() >= 2 && P[0] == u'\\' && P[1] == u'\\') {
    size_t s = P.find(u'\\', 2);
    if (s != UnicodeString::npos) s = P.find(u'\\', s + 1);
    return s == UnicodeString::npos ? P : P.substr(0, s);
  }
  if (!P.empty() && P[0] == u'/') {
    UnicodeString Root = VolumeRootOf(P);
    if (Root.size() > 1 && PrepPathsIsDelim(Root.back())) Root.pop_back();
    return Root;
  }
  return UnicodeString();
}

// The label path of MustBeVol for a real right path: the drive letter (or,
// for a POSIX path, its mount point; Linux has no letters) replaced by the
// label. Empty when the path has no replaceable drive part.
UnicodeString WithLabel(const UnicodeString& Path, const UnicodeString& Label) {
  if (FirstColonPos(Path) == 2) return Label + Path.substr(1);
  if (Path.empty() || Path[0] != u'/') return UnicodeString();
  const UnicodeString Drive = DrivePart(Path);
  UnicodeString Rest = Drive == u"/" ? Path.substr(1) : Path.substr(Drive.size());
  while (!Rest.empty() && PrepPathsIsDelim(Rest[0]))
    Rest.erase(0, 1);
  return Label + u":/" + Rest;
}

UnicodeString JoinRest(const UnicodeString& Base, const UnicodeString& Path, size_t BaseLen,
                       char16_t FromDelim, char16_t ToDelim) {
  UnicodeString Rest = Path.substr(std::min(BaseLen, Path.size()));
  while (!Rest.empty() && PrepPathsIsDelim(Rest[0]))
    Rest.erase(0, 1);
  // Only the delimiter of the other side changes; a "\" in a POSIX name
  // stays part of the name.
  if (FromDelim != ToDelim)
    for (char16_t& c : Rest)
      if (c == FromDelim) c = ToDelim;
  UnicodeString B = Base;
  while (B.size() > 1 && PrepPathsIsDelim(B.back()) &&
         !(B.size() >= 3 && B.substr(B.size() - 3) == u"://"))
    B.pop_back();
  if (Rest.empty()) return B;
  if (!B.empty() && B.back() != ToDelim) B.push_back(ToDelim);
  return B + Rest;
}

// Path at or below Base; URLs and Windows forms through IsSameOrSubPath,
// POSIX paths by their bytes level by level (case follows the thread).
bool AtOrBelow(const UnicodeString& Path, const UnicodeString& Base) {
  if (Base.empty()) return false;
  return IsSameOrSubPath(Path, Base, false);
}

char16_t DelimOf(tQVFolderTraverse* T, bool Remote, const UnicodeString& Path) {
  if (T) return T->GetDelim();
  if (Remote) return u'/';
  return Path.size() >= 2 && (Path[1] == u':' || Path[0] == u'\\') ? u'\\' : u'/';
}

} // namespace

// ---------------------------------------------------------------------------
// Real paths

void tSyncProfilePrep::SetSideCapabilities(bool Right, const TSideCapabilities& Caps) {
  (Right ? RightSideCaps : LeftSideCaps) = Caps;
  (Right ? RightIsFTP : LeftisFTP) = !Caps.Local;
}

void tSyncProfilePrep::FindVolumeForPathOfSide(UnicodeString& Path) {
  try {
    FindVolumeForPath(Path);
  } catch (const EVolumeNotFound&) {
    SideUnavailable = true;
    throw;
  }
}

void tSyncProfilePrep::DetermineRealPaths(bool ReplaceVolLabels) {
  Checkpoint("DRP");
  CutTrailingDelims(StoredLeftPath);
  CutTrailingDelims(StoredRightPath);

  Checkpoint("DRP1");
  auto Real = [&](const UnicodeString& Override, const UnicodeString& Stored, bool isRight) {
    UnicodeString r;
    if (!Override.empty()) {
      r = ReplaceEnvironmentVariables(Override, StartedAt, false);
      if (!CapabilitiesOfSide(r, isRight ? RightFTPSettings : LeftFTPSettings).Local)
        r = InsertLoginFromOtherPath(r, Stored);
      CheckSubstitution(Override, r, isRight);
    } else {
      r = ReplaceEnvironmentVariables(Stored, StartedAt, false);
      CheckSubstitution(Stored, r, isRight);
    }
    return r;
  };
  RealLeftPath = Real(LeftPathOverride, StoredLeftPath, false);
  RealRightPath = Real(RightPathOverride, StoredRightPath, true);

  Checkpoint("DRP2");
  SetSideCapabilities(false, CapabilitiesOfSide(RealLeftPath, LeftFTPSettings));
  SetSideCapabilities(true, CapabilitiesOfSide(RealRightPath, RightFTPSettings));

  Checkpoint("DRP3");
  if (RightIsFTP) ReplaceUserPlaceholder(RealRightPath, true);
  if (LeftisFTP) ReplaceUserPlaceholder(RealLeftPath, false);

  Checkpoint("DRP4");
  if (ReplaceVolLabels) {
    if (!MakeNetworkconnections())
      throw EPrepException(LastRunReport.empty() ? UnicodeString(u"Konnte Netzwerkverbindung "
                                                                 u"nicht herstellen")
                                                 : LastRunReport);
    // A POSIX path may hold a ":" anywhere in a name: only a text that does
    // not start with a delimiter can begin with a label.
    auto Resolve = [&](UnicodeString& P, bool Remote, AnsiString& Comment) {
      if (Remote || P.empty() || PrepPathsIsDelim(P[0]) || FirstColonPos(P) <= 2) return;
      FindVolumeForPathOfSide(P);
      Comment = UTF8Encode(LabelComment);
    };
    Resolve(RealLeftPath, LeftisFTP, LeftComment);
    Resolve(RealRightPath, RightIsFTP, RightComment);
  }

  Checkpoint("DRP5");
  // A volume named by its mount point is checked as it stands (it is no
  // label a path could be written with).
  if (!RightIsFTP && !MustBeVol.empty() && MustBeVol[0] != u'/') {
    UnicodeString Label;
    const auto ReadLabel = [&] {
      return GetVolumeNameSerial(RealRightPath, OneLeftDrive, u"D:\\", u"E:\\", 0);
    };
    if (ReplaceVolLabels) Label = ReadLabel();
    if (!ReplaceVolLabels || Label != MustBeVol) {
      const UnicodeString Labelled = WithLabel(RealRightPath, MustBeVol);
      // Without resolution only the drive-letter form is rewritten.
      if (!Labelled.empty() && (ReplaceVolLabels || FirstColonPos(RealRightPath) == 2)) {
        RealRightPath = Labelled;
        if (ReplaceVolLabels) {
          FindVolumeForPathOfSide(RealRightPath);
          Label = ReadLabel();
          RightComment = UTF8Encode(LabelComment);
          if (!RunningUnattended) {
            const UnicodeString CRLF = u"\n";
            const UnicodeString Drive = DrivePart(StoredRightPath);
            const UnicodeString Suggested =
                Drive.empty() ? StoredRightPath
                              : MustBeVol + u":" + StoredRightPath.substr(Drive.size());
            GlobalWarningNoLog(
                u"Wegen der Option \"Datenträger rechts:\" auf dem Registerblatt Allgemein" + CRLF +
                u"wurde die Angabe des rechten Pfades angepasst von" + CRLF + CRLF +
                StoredRightPath + CRLF + u"nach" + CRLF + RealRightPath + CRLF + CRLF +
                u"Die Datenträgerbezeichnung ist" + u" " + Label + u"." + CRLF + CRLF +
                u"Hinweis: falls dies beabsichtigt ist, können Sie diese Meldung umgehen," + CRLF +
                u"indem Sie die Datenträgerbezeichnung im rechten Pfad angeben wie folgt:" + CRLF +
                CRLF + Suggested);
          }
        }
      }
    }
  }

  Checkpoint("DRP6");
  for (const bool Right : {false, true}) {
    UnicodeString& P = Right ? RealRightPath : RealLeftPath;
    if (!P.empty() && FirstColonPos(P) == P.size() && !(Right ? RightIsFTP : LeftisFTP))
      P.push_back(u'\\');
  }

  Checkpoint("DRP7");
  if (ReplaceVolLabels && !ListingContainersForBrowser) {
    if (!RealLeftPath.empty() && !LeftisFTP && !ValidLocalRealPath(RealLeftPath))
      throw EPrepException(u"Der Ausgangspfad im Profil ist nicht gültig: " + RealLeftPath);
    if (!RealRightPath.empty() && !RightIsFTP && !ValidLocalRealPath(RealRightPath))
      throw EPrepException(u"Der Ausgangspfad im Profil ist nicht gültig: " + RealRightPath);
  }
  LeftIsRemote = LeftisFTP || IsNetworkPath(RealLeftPath);
  RightIsRemote = RightIsFTP || IsNetworkPath(RealRightPath);
  Checkpoint("DRPX");
}

void tSyncProfilePrep::DetermineFreeSpaceAndDriveCharacteristics() {
  Checkpoint("DetF1");
  UseWindowsAPIForProfile = ProgramSettings.UseWindowsAPI || StoredUseWindowsAPIForProfile;
  constexpr int64_t SmallVolume = 2097152000;
  auto Side = [&](bool Skip, const UnicodeString& SpacePath, const UnicodeString& DrivePath,
                  bool& SpaceOK, int64_t& Free, int64_t& Total, uint32_t& Type, bool& Removable,
                  bool& Small) {
    if (Skip) {
      SpaceOK = Removable = Small = false;
      Type = DriveTypeRemote;
      return;
    }
    // Read for the run log whatever the setting (one statvfs); only a
    // profile that asks for the test acts on the figures.
    const UnicodeString P = RootPathPChar(SpacePath);
    Total = DiskTotalSize(P);
    Free = DiskFreeSpace(P);
    SpaceOK = Total > 0;
    Type = DriveTypeOfPath(Native(DrivePath));
    Removable = Type == DriveTypeRemovable;
    Small = CheckFreeSpace && SpaceOK && Total < SmallVolume;
    if ((Small || (Type != DriveTypeFixed && Type != DriveTypeRemote)) && !DatabaseSafe)
      StoredUseWindowsAPIForProfile = true;
  };
  Checkpoint("DetF2");
  Side(OneLeftDrive.empty() || LeftisFTP, RealLeftPath, OneLeftDrive, LeftSpaceDetectedOK, LeftFree,
       LeftTotal, LeftDriveType, LeftIsRemoveable, LeftIsSmall);
  Checkpoint("DetF3");
  Side(RightIsFTP, RealRightPath, RealRightPath, RightSpaceDetectedOK, RightFree, RightTotal,
       RightDriveType, RightIsRemoveable, RightIsSmall);
  Checkpoint("DetF4");
  LeftInterface.clear();
  RightInterface.clear();
  if (StoredUseWindowsAPIForProfile) UseWindowsAPIForProfile = true;
  // The drive-letter test looks for USB drives by their letters; Linux
  // paths have none, and the removable test above already tells them.
  Checkpoint("DetFX");
}

// ---------------------------------------------------------------------------
// Mapping between the sides

UnicodeString tSyncProfilePrep::ReplaceBasePath(const UnicodeString& Path,
                                                const UnicodeString& FromBase,
                                                const UnicodeString& ToBase, char16_t FromDelim,
                                                char16_t ToDelim, int32_t AboveTopLevel) {
  UnicodeString From = FromBase, To = ToBase;
  // Bounded: each round removes one level of both bases.
  for (int32_t Level = AboveTopLevel; Level < 4096; ++Level) {
    if (AtOrBelow(Path, From)) {
      UnicodeString F = From;
      while (F.size() > 1 && PrepPathsIsDelim(F.back()) &&
             !(F.size() >= 3 && F.substr(F.size() - 3) == u"://"))
        F.pop_back();
      return JoinRest(To, Path, F.size(), FromDelim, ToDelim);
    }
    const bool FromHasParent = CutLastPathLevel(From, UnicodeString(1, FromDelim));
    const bool ToHasParent = CutLastPathLevel(To, UnicodeString(1, ToDelim));
    if (!FromHasParent || !ToHasParent) break;
  }
  return UnicodeString();
}

UnicodeString tSyncProfilePrep::ReplaceLeftBasePathWithRight(const UnicodeString& Path) {
  const UnicodeString L = StripLoginFromPath(ThisLeftPath, false);
  const UnicodeString R = StripLoginFromPath(ThisRightPath, false);
  const UnicodeString r = ReplaceBasePath(Path, L, R, DelimOf(LeftTraverser, LeftisFTP, L),
                                          DelimOf(RightTraverser, RightIsFTP, R), 0);
  if (!r.empty()) return r;
  if (ShareTranslatePaths() && AtOrBelow(Path, LeftShareLocalFolder))
    return JoinRest(R, Path, LeftShareLocalFolder.size(), DelimOf(LeftTraverser, LeftisFTP, L),
                    DelimOf(RightTraverser, RightIsFTP, R));
  return Path;
}

UnicodeString tSyncProfilePrep::ReplaceRightBasePathWithLeft(const UnicodeString& Path) {
  const UnicodeString L = StripLoginFromPath(ThisLeftPath, false);
  const UnicodeString R = StripLoginFromPath(ThisRightPath, false);
  UnicodeString Rb = R;
  while (Rb.size() > 1 && PrepPathsIsDelim(Rb.back()))
    Rb.pop_back();
  if (AtOrBelow(Path, Rb))
    return JoinRest(L, Path, Rb.size(), DelimOf(RightTraverser, RightIsFTP, R),
                    DelimOf(LeftTraverser, LeftisFTP, L));
  if (ShareTranslatePaths() && AtOrBelow(Path, RightShareLocalFolder))
    return JoinRest(L, Path, RightShareLocalFolder.size(), DelimOf(RightTraverser, RightIsFTP, R),
                    DelimOf(LeftTraverser, LeftisFTP, L));
  return Path;
}

namespace {
bool AdjustSharePath(bool Translate, bool UseOther, const UnicodeString& FromMin,
                     const UnicodeString& ToMin, const UnicodeString& Path,
                     UnicodeString& Adjusted) {
  const bool Log = ThreadRunLogOpen() && LogShares;
  bool Result;
  if (Translate && !UseOther && !FromMin.empty() && !ToMin.empty() && AtOrBelow(Path, FromMin)) {
    Adjusted = JoinRest(ToMin, Path, FromMin.size(), u'/', u'/');
    Result = true;
    if (Log)
      tSyncProfilePrep::LogLine(u"Translated share path: \"" + Path + u"\" -> \"" + Adjusted +
                                u"\"\nLeftShareMinimumLocalFolder=\"" + FromMin +
                                u"\",\nRightShareMinimumLocalFolder=\"" + ToMin + u"\"");
  } else {
    Adjusted = Path;
    Result = !(Translate && !UseOther);
    if (!Result && Log)
      tSyncProfilePrep::LogLine(u"Path \"" + Path +
                                u"\" not translated due to missing infos or does not match:\n\"" +
                                FromMin + u"\".");
  }
  while (Adjusted.size() > 3 && (Adjusted.back() == u'\\' || Adjusted.back() == u'/'))
    Adjusted.pop_back();
  return Result;
}
} // namespace

bool tSyncProfilePrep::AdjustLeftPathForRight(const UnicodeString& Path, UnicodeString& Adjusted) {
  return AdjustSharePath(ShareTranslatePaths(), LeftSharesUseRightPath || RightSharesUseLeftPath,
                         LeftShareMinimumLocalFolder, RightShareMinimumLocalFolder, Path, Adjusted);
}

bool tSyncProfilePrep::AdjustRightPathForLeft(const UnicodeString& Path, UnicodeString& Adjusted) {
  return AdjustSharePath(ShareTranslatePaths(), LeftSharesUseRightPath || RightSharesUseLeftPath,
                         RightShareMinimumLocalFolder, LeftShareMinimumLocalFolder, Path, Adjusted);
}

UnicodeString tSyncProfilePrep::RemoveABasePath(const UnicodeString& Path,
                                                const UnicodeString& BasePath, char16_t TheDelim,
                                                bool GoAboveTop, int32_t AboveLevel, bool isRight) {
  (void)GoAboveTop;
  const bool Remote = isRight ? RightIsFTP : LeftisFTP;
  UnicodeString Base = BasePath;
  // Bounded: each round climbs one level of the base.
  for (int32_t Level = AboveLevel; Level < 4096; ++Level) {
    if (Base.empty() || IsSameOrSubPath(Path, Base, false)) {
      UnicodeString Rest = Path.substr(std::min(Base.size(), Path.size()));
      if (Remote) Rest = CleanPathDelimsEx(Rest, TheDelim);
      if (Level == AboveLevel) return Rest;
      UnicodeString Ups;
      for (int32_t i = AboveLevel; i < Level; ++i)
        Ups += (Ups.empty() ? u".." : UnicodeString(1, TheDelim) + u"..");
      if (Rest == Path) return Rest;
      return !Rest.empty() && Rest[0] == TheDelim ? Ups + Rest : Ups + TheDelim + Rest;
    }
    // A local path outside its base comes back as it is: its own
    // delimiter is a name character on the other kind of system.
    if (!Remote) return Path;
    UnicodeString Parent = ExtractURLFolder(Base);
    if (Parent == Base) return Path;
    const size_t Scheme = Parent.find(u"://");
    if (!Parent.empty() && Parent.back() == TheDelim &&
        (Scheme == UnicodeString::npos || Parent.size() > Scheme + 1 + 2))
      Parent.pop_back();
    if (Parent.size() >= Base.size()) return Path;
    Base = Parent;
  }
  return Path;
}

// ---------------------------------------------------------------------------
// Side-relative paths

namespace {

// A local base is removed by its bytes at a folder boundary (case as the
// profile compares names): a local path outside it comes back unchanged.
UnicodeString RemoveLocalBasePath(const UnicodeString& Path, const UnicodeString& Base,
                                  bool CaseSensitive) {
  if (Base.empty()) return Path;
  UnicodeString B = Base;
  while (B.size() > 1 && (B.back() == u'/' || B.back() == u'\\'))
    B.pop_back();
  if (Path.size() < B.size()) return Path;
  const UnicodeString Head = Path.substr(0, B.size());
  const bool Same = CaseSensitive ? Head == B : UpperCaseW(Head) == UpperCaseW(B);
  if (!Same) return Path;
  if (Path.size() == B.size()) return UnicodeString();
  const char16_t Next = Path[B.size()];
  if (Next != u'/' && Next != u'\\' && B.back() != u'/' && B.back() != u'\\') return Path;
  return Path.substr(B.size());
}

} // namespace

UnicodeString tSyncProfilePrep::RemoveLeftBasePath(const UnicodeString& Path, bool GoAboveTop) {
  if (ThisLeftPath.empty())
    ThisLeftPath = ReplaceEnvironmentVariables(RealLeftPath, StartedAt, false);
  if (!LeftisFTP)
    return RemoveLocalBasePath(
        Path, ThisLeftPathNoCreds.empty() ? ThisLeftPath : ThisLeftPathNoCreds, CaseSensitiveMode);
  if (Path.find(LoginMarker) != UnicodeString::npos)
    return RemoveABasePath(Path, ThisLeftPath, u'/', GoAboveTop, 0, false);
  EnsureThisLeftRightPathsAndNoCredsPathsToo();
  return RemoveABasePath(Path, ThisLeftPathNoCreds, u'/', GoAboveTop, 0, false);
}

UnicodeString tSyncProfilePrep::RemoveRightBasePath(const UnicodeString& Path, bool GoAboveTop) {
  if (ThisRightPath.empty())
    ThisRightPath = ReplaceEnvironmentVariables(RealRightPath, StartedAt, false);
  if (!RightIsFTP)
    return RemoveLocalBasePath(Path,
                               ThisRightPathNoCreds.empty() ? ThisRightPath : ThisRightPathNoCreds,
                               CaseSensitiveMode);
  if (Path.find(LoginMarker) != UnicodeString::npos)
    return RemoveABasePath(Path, ThisRightPath, u'/', GoAboveTop, 0, true);
  EnsureThisLeftRightPathsAndNoCredsPathsToo();
  return RemoveABasePath(Path, ThisRightPathNoCreds, u'/', GoAboveTop, 0, true);
}

bool tSyncProfilePrep::DetermineIfL2RfromCopyMode(TCopyMode CopyMode) const {
  switch (CopyMode) {
  case cmLeftToRight:
  case cmLeftToRightAfterRename:
  case cmRenameLeftCopyBoth:
  case cmRenameRightCopyBoth:
    return true;
  case cmRightToLeft:
  case cmRightToLeftAfterRename:
    return false;
  default:
    return LeftToRight;
  }
}

#include "DozeRARTraverser.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "Basics.h"
#include "QVAnsiStringUtils.h"
#include "QVAnsiStrings.h"
#include "QVExceptionReport.h"
#include "QVUtilsSettings.h"
#include "QVWideStrings.h"
#include "RemotePaths.h"
#include "WideMasks.h"

namespace {

constexpr int64_t OneSecond = 10'000'000;
constexpr int64_t OneDay = 86400 * OneSecond;
// Days from 1601-01-01 to 1899-12-30.
constexpr double DateTimeEpochDays = 109205.0;

std::mutex AdaptersLock;
std::map<int32_t, TAdapterMaker>& Adapters() {
  static std::map<int32_t, TAdapterMaker> M;
  return M;
}

UnicodeString Shown(const std::string& Path) {
  return FromNative(Path);
}

// Where the host part of "scheme://host[:port]" ends; npos for no URL.
size_t PathStart(const UnicodeString& Path) {
  const size_t Scheme = Path.find(u"://");
  if (Scheme == UnicodeString::npos) return UnicodeString::npos;
  const size_t Slash = Path.find(u'/', Scheme + 3);
  return Slash == UnicodeString::npos ? Path.size() : Slash;
}

bool IsFolder(const TQVFTPListItem& I) {
  return I.ItemType() == ditDirectory || I.ItemType() == ditSymbolicLinkDir;
}

TFileTime TimeOf(const TQVFTPListItem& I) {
  return I.ModifiedAvail() ? RemoteDateTimeToFileTime(I.ModifiedDate()) : 0;
}

// The configured time-out in milliseconds (setting in seconds, 5 to 6000).
int32_t TimeoutMs() {
  const int32_t S =
      AnsiStrToIntDef(WideToUTF8(Trim(ReadSettingString(u"FTPTimeout", u"Main"))), 60);
  return std::clamp(S, 5, 6000) * 1000;
}

} // namespace

TDateTime RemoteFileTimeToDateTime(TFileTime T) {
  return double(T) / double(OneDay) - DateTimeEpochDays;
}

TFileTime RemoteDateTimeToFileTime(TDateTime D) {
  return TFileTime(std::llround((D + DateTimeEpochDays) * double(OneDay)));
}

void RegisterAdapter(int32_t Method, TAdapterMaker Maker) {
  std::lock_guard<std::mutex> L(AdaptersLock);
  if (Maker)
    Adapters()[Method] = std::move(Maker);
  else
    Adapters().erase(Method);
}

// ---- construction ----

tQVFTPFolderTraverse::tQVFTPFolderTraverse(const TFTPSettings& _FTPSettings,
                                           tSyncProfilePrep* _Profile, bool _isRightSide)
    : FTPSettings(_FTPSettings) {
  isRightSideInJob = _isRightSide;
  Profile = _Profile;
  CreateDMDozeRAR(FTPSettings.FTPMethod);
}

tQVFTPFolderTraverse::~tQVFTPFolderTraverse() {
  if (dmDozeRAR && FConnected) {
    try {
      dmDozeRAR->FTPDisconnect();
    } catch (const std::exception&) {
      // Leaving: a connection that cannot say goodbye is dropped.
    }
  }
  dmDozeRAR.reset();
  FolderIndex.reset();
  ReplacementList.reset();
}

void tQVFTPFolderTraverse::CreateDMDozeRAR(int32_t Method) {
  if (Method == 8) {
    FTPSettings.sExternalProtocolName = "Google";
    FTPSettings.FTPFlags |= 65536;
    Method = 16;
  }
  UseFTPLibrary = Method;
  TAdapterMaker Maker;
  {
    std::lock_guard<std::mutex> L(AdaptersLock);
    auto It = Adapters().find(Method);
    // Numbers nobody claims go to the default FTP adapter.
    if (It == Adapters().end() && Method != 16) It = Adapters().find(0);
    if (It != Adapters().end()) Maker = It->second;
  }
  if (!Maker) {
    if (Method == 16)
      throw Exception(u"Protocol " + UTF8ToWide(FTPSettings.sExternalProtocolName) +
                      u" not found.");
    throw ESideError(TSideErrorKind::GiveUp,
                     u"No adapter for protocol number " + IntToStr(int64_t(Method)), 50);
  }
  dmDozeRAR.reset(Maker(*this));
  dmDozeRAR->TheFTPTraverser = this;
  // What the settings alone answer holds before the first connection.
  dmDozeRAR->FTPSettings = FTPSettings;
  FConnected = false;
}

void tQVFTPFolderTraverse::RaiseIfMultiThreaded(const UnicodeString& what) {
  if (FMultiThreadedMode)
    throw Exception(u"Action not possible while processing a multithreaded listing: " + what);
}

bool tQVFTPFolderTraverse::ReadSomeSpecificFiles(const AnsiString& theItems, bool ClearBuffers,
                                                 bool AllFilesAreLate) {
  RaiseIfMultiThreaded(u"ReadSomeSpecificFiles");
  AnsiString Items = theItems;
  std::replace(Items.begin(), Items.end(), '\\', '/');
  dmDozeRAR->FTPReadSpecificFiles(Items, ClearBuffers, AllFilesAreLate);
  return true;
}

bool tQVFTPFolderTraverse::ReadSomeSpecificFiles(TStringList* theItems, bool ClearBuffers,
                                                 bool AllFilesAreLate) {
  RaiseIfMultiThreaded(u"ReadSomeSpecificFiles");
  dmDozeRAR->FTPReadSpecificFiles(theItems, ClearBuffers, AllFilesAreLate);
  return true;
}

AnsiString tQVFTPFolderTraverse::FTPStatusTextUTF8() const {
  std::lock_guard<std::mutex> L(FStatusLock);
  return FStatusText;
}

void tQVFTPFolderTraverse::SetFTPStatusTextUTF8(const AnsiString& V) {
  std::lock_guard<std::mutex> L(FStatusLock);
  FStatusText = V;
}

// ---- notifications ----

void tQVFTPFolderTraverse::NotifyFTPStatus(const UnicodeString& AStatusText, bool) {
  SetFTPStatusTextUTF8(WideToUTF8(AStatusText));
  FTPStatusChanged = true;
}

void tQVFTPFolderTraverse::NotifyFTPWork(int64_t AWorkCount, int64_t AResumedFrom, bool) {
  ProgressWorkCount = AWorkCount;
  ResumedFrom = AResumedFrom;
  if (FProgress && !FProgress(ProgressAddtoWorkCount + AWorkCount)) FStopTransfer = true;
}

void tQVFTPFolderTraverse::NotifyFTPWorkBegin(int64_t ResumedAt, bool) {
  ResumedFrom = ResumedAt;
  ProgressWorkCount = 0;
}

bool tQVFTPFolderTraverse::EnquireAborting() {
  if (TravAborted || FStopTransfer) return true;
  return RunHooks.EnquireAborting && RunHooks.EnquireAborting();
}

// ---- connecting ----

void tQVFTPFolderTraverse::SetLogin(const std::string& User, const std::string& Password) {
  FUser = User;
  FPassword = Password;
  Disconnect();
}

void tQVFTPFolderTraverse::TakeHostFromBasePath() {
  const size_t Scheme = BasePath.find(u"://");
  if (Scheme == UnicodeString::npos)
    throw ESideError(TSideErrorKind::GiveUp, u"No server address: " + BasePath, 161);
  const size_t End = PathStart(BasePath);
  UnicodeString Host = BasePath.substr(Scheme + 3, End - Scheme - 3);
  // A log-in in the URL is never shown; the one given by SetLogin wins.
  if (const size_t At = Host.rfind(u'@'); At != UnicodeString::npos) {
    if (FUser.empty()) {
      const UnicodeString Login = Host.substr(0, At);
      const size_t Colon = Login.find(u':');
      FUser = Native(Login.substr(0, Colon));
      if (Colon != UnicodeString::npos) FPassword = Native(Login.substr(Colon + 1));
    }
    Host = Host.substr(At + 1);
  }
  FHost = Host;
  OurBaseFolder = End < BasePath.size() ? BasePath.substr(End) : UnicodeString(u"/");
}

void tQVFTPFolderTraverse::Connect() {
  if (!dmDozeRAR) CreateDMDozeRAR(FTPSettings.FTPMethod);
  TakeHostFromBasePath();
  dmDozeRAR->FTPSettings = FTPSettings;
  const int32_t Timeout = TimeoutMs();
  const size_t Scheme = BasePath.find(u"://");
  dmDozeRAR->FTPSetParameters(Native(BasePath.substr(0, Scheme + 3)), Native(FHost), FUser,
                              FPassword, Native(OurBaseFolder), Timeout, FTPSettings,
                              RequireExclusiveAccess, false, false, ForceUTCAlways,
                              UnicodeString());
  dmDozeRAR->FTPConnect(Timeout, RunHooks.RunningUnattended, TopFindFirstFolder.empty());
  if (TopFindFirstFolder.empty()) TopFindFirstFolder = BasePath;
  FConnected = true;
  AtLeastOneRecursiveListingReturnedItems = false;
  DirectSIZEFailCount = ListSizeFailCount = 0;
  UploadTimeDeviation = 0;
  AutoCalcUploadTime = false;
}

void tQVFTPFolderTraverse::Disconnect() {
  if (dmDozeRAR && FConnected) {
    FConnected = false;
    dmDozeRAR->FTPDisconnect();
  }
}

void tQVFTPFolderTraverse::CheckConnection() {
  if (!FConnected || !dmDozeRAR->FTPConnected()) {
    FConnected = false;
    Connect();
  }
}

TdmDozeRAR_Base& tQVFTPFolderTraverse::Adapter() {
  if (!dmDozeRAR) CreateDMDozeRAR(FTPSettings.FTPMethod);
  if (!FConnected) Connect();
  return *dmDozeRAR;
}

int64_t tQVFTPFolderTraverse::TravGetFileSize(const UnicodeString& Name, bool NeedTimestamp, bool,
                                              bool, int32_t, int32_t) {
  return FileSize(Name, NeedTimestamp, 0);
}

// ---- paths ----

std::string tQVFTPFolderTraverse::ServerPath(const UnicodeString& Path) const {
  std::string P;
  const size_t Start = PathStart(Path);
  if (Start != UnicodeString::npos)
    P = Native(Path.substr(Start));
  else
    P = RemoteJoin(FCurrent, Native(Path));
  if (P.empty()) P = "/";
  while (P.size() > 1 && P.back() == '/')
    P.pop_back();
  return P;
}

int64_t tQVFTPFolderTraverse::CodeOf(const std::exception& E) const {
  if (const auto* S = dynamic_cast<const ESideError*>(&E)) return S->Code ? S->Code : 59;
  return 59; // unexpected failure
}

void tQVFTPFolderTraverse::ListFolder(const std::string& Folder, TQVFTPListItems& Into) {
  TdmDozeRAR_Base& A = Adapter();
  // Entering first: a listing of a folder the server cannot open may
  // answer as an empty one.
  A.FTPChangeDir(Folder);
  A.FTPListDirectory(AnsiString(), faAnyFile, true, false, false, false);
  Into.Clear();
  TQVFTPListItems* L = A.FTPDirectoryListing();
  for (int32_t I = 0; L && I < L->Count(); ++I) {
    const TQVFTPListItem* Item = L->GetItems(I);
    const AnsiString N = Item->UTF8FileName();
    if (N.empty() || N == "." || N == "..") continue;
    Into.Add()->Assign(Item);
  }
}

const TQVFTPListItem* tQVFTPFolderTraverse::Stat(const std::string& Path, TQVFTPListItems& Keep) {
  const std::string Name = RemoteNameOf(Path);
  ListFolder(RemoteParentOf(Path), Keep);
  for (int32_t I = 0; I < Keep.Count(); ++I)
    if (Keep.GetItems(I)->UTF8FileName() == Name) return Keep.GetItems(I);
  return nullptr;
}

// ---- capabilities ----

bool tQVFTPFolderTraverse::CanResume() {
  return false;
}

uint32_t tQVFTPFolderTraverse::CanRename() {
  return uint32_t(dmDozeRAR->FTPCanRename());
}

bool tQVFTPFolderTraverse::CanGetMD5() {
  return false;
}

bool tQVFTPFolderTraverse::CanHasDotDirs() {
  return false;
}

bool tQVFTPFolderTraverse::IncompatibleWithCaseSensitivityMode(const UnicodeString&) {
  return dmDozeRAR->IncompatibleWithCaseSensitivityMode();
}

bool tQVFTPFolderTraverse::CanSetTimeStampForFiles(bool, bool) {
  return Adapter().FTPCanSetTimestamp() >= cstProbably;
}

bool tQVFTPFolderTraverse::CanAdjustFolderTimes() {
  return false;
}

std::set<char> tQVFTPFolderTraverse::GetDisallowedChars() {
  return Adapter().GetDisallowedChars();
}

TSideCapabilities tQVFTPFolderTraverse::Capabilities() {
  TSideCapabilities C = tQVFolderTraverse::Capabilities();
  TdmDozeRAR_Base& A = Adapter();
  C.Local = false;
  C.SetFileTimes = A.FTPCanSetTimestamp() >= cstProbably ? cstDefinitelySo : cstNotAtAll;
  // Listings without seconds show only the day for older files.
  C.TimePrecision = A.FTPReportsSeconds() ? OneSecond : OneDay;
  A.AdjustCapabilities(C);
  return C;
}

// ---- navigation and queries ----

int32_t tQVFTPFolderTraverse::ChDir(const UnicodeString& Path) {
  const std::string P = ServerPath(Path);
  int32_t R = 0;
  try {
    Adapter().FTPChangeDir(P);
    FCurrent = P;
  } catch (const ESideError& E) {
    R = int32_t(E.Code ? E.Code : 59);
    // A file is no folder to enter.
    if (E.Kind == TSideErrorKind::Refused) {
      try {
        TQVFTPListItems Keep;
        if (const TQVFTPListItem* S = Stat(P, Keep); S && !IsFolder(*S)) R = 267;
      } catch (const std::exception&) {
      }
    }
    SetErrorMsg(E.Message());
  }
  SetInOutRes(R);
  return R;
}

bool tQVFTPFolderTraverse::DirectoryExists(const UnicodeString& Path, bool) {
  const std::string P = ServerPath(Path);
  try {
    if (P == "/") return SetInOutRes(0), true;
    TQVFTPListItems Keep;
    const TQVFTPListItem* S = Stat(P, Keep);
    SetInOutRes(S ? 0 : 3);
    return S && IsFolder(*S);
  } catch (const std::exception& E) {
    SetInOutRes(CodeOf(E));
    return false;
  }
}

bool tQVFTPFolderTraverse::FileExists(const UnicodeString& Path,
                                      bool NeedToKnowIfIsDirectoryViaLastFileAttributes, int32_t) {
  SetLastFileAttributes(0);
  try {
    TQVFTPListItems Keep;
    const TQVFTPListItem* S = Stat(ServerPath(Path), Keep);
    SetInOutRes(S ? 0 : 2);
    if (S && IsFolder(*S) && NeedToKnowIfIsDirectoryViaLastFileAttributes)
      SetLastFileAttributes(FILE_ATTRIBUTE_DIRECTORY);
    return S != nullptr;
  } catch (const std::exception& E) {
    SetInOutRes(CodeOf(E));
    return false;
  }
}

int64_t tQVFTPFolderTraverse::FileSize(const UnicodeString& Path, bool NeedFileTime, int32_t) {
  SetLastFileTime(0);
  try {
    const std::string P = ServerPath(Path);
    TQVFTPListItems Keep;
    const TQVFTPListItem* S = Stat(P, Keep);
    if (!S || IsFolder(*S)) {
      SetInOutRes(2);
      return -1;
    }
    TFileTime T = TimeOf(*S);
    // The listing's time may lack the seconds; the single-entry query has them.
    if (NeedFileTime && !Adapter().FTPReportsSeconds() &&
        Adapter().FTPCanGetSizeAndTimestampAndDirAttr()) {
      TDateTime D = 0;
      bool Dir = false;
      try {
        Adapter().FTPGetSizeAndTimestampAndDirAttr(P, D, Dir);
        if (D != 0) T = RemoteDateTimeToFileTime(D);
      } catch (const ESideError&) {
      }
    }
    SetLastFileTime(T);
    LastFileSize = S->Size();
    SetInOutRes(0);
    return S->Size();
  } catch (const std::exception& E) {
    SetInOutRes(CodeOf(E));
    return -1;
  }
}

// ---- listing ----

int64_t tQVFTPFolderTraverse::FindFirst(const UnicodeString& Path, uint32_t Attr, PDirType& F, bool,
                                        bool, bool, bool, int32_t, int32_t) {
  F = nullptr;
  FListing.Clear();
  FNext = 0;
  const std::string Full = ServerPath(Path);
  std::string Folder = RemoteParentOf(Full), Mask = RemoteNameOf(Full);
  if (Mask.empty() || Mask == "*.*") Mask = "*";
  int64_t R = 0;
  TQVFTPListItems Items;
  try {
    ListFolder(Folder, Items);
  } catch (const std::exception& E) {
    R = CodeOf(E);
    SetErrorMsg(dynamic_cast<const ESideError*>(&E) ? static_cast<const ESideError&>(E).Message()
                                                    : ExceptionMessage(E));
  }
  if (R == 0) {
    const bool Single = Mask.find_first_of("*?") == std::string::npos;
    std::unique_ptr<TWideMask> Matcher;
    if (!Single && Mask != "*") {
      try {
        Matcher = std::make_unique<TWideMask>(FromNative(Mask), false, true);
      } catch (const EWideMaskException&) {
        R = 123; // invalid name
      }
    }
    const uint32_t Exclude = ~Attr & (faHidden | faDirectory);
    for (int32_t I = 0; I < Items.Count(); ++I) {
      const TQVFTPListItem& E = *Items.GetItems(I);
      const AnsiString N = E.UTF8FileName();
      if (Single ? N != Mask : (Matcher && !Matcher->Matches(FromNative(N)))) continue;
      const uint32_t A = (IsFolder(E) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE) |
                         (N[0] == '.' ? FILE_ATTRIBUTE_HIDDEN : 0);
      if (A & Exclude) continue;
      FListing.Add()->Assign(&E);
    }
    if (R == 0 && FListing.Count() == 0) R = 18;
  }
  if (R == 0) R = FindNext(F);
  if (R != 0) {
    delete F;
    F = nullptr;
  }
  SetInOutRes(R);
  return R;
}

int64_t tQVFTPFolderTraverse::FindNext(PDirType& F) {
  if (FNext >= FListing.Count()) {
    SetInOutRes(18);
    return 18;
  }
  const TQVFTPListItem& E = *FListing.GetItems(FNext++);
  const AnsiString N = E.UTF8FileName();
  const bool Folder = IsFolder(E);
  if (!F) F = new DirType();
  F->Attr = (Folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE) |
            (N[0] == '.' ? FILE_ATTRIBUTE_HIDDEN : 0);
  F->Time = F->CreationTime = F->LastAccessTime = TimeOf(E);
  F->Size = Folder ? 0 : E.Size();
  F->Name = FromNative(N);
  if (IsValidUTF8(N.data(), N.size()))
    F->NameUTF8.clear();
  else
    F->NameUTF8 = N;
  F->ReparseTag = 0;
  F->LinkCount = 1;
  F->SetFileIdentity(0, 0);
  F->ListedName.clear();
  F->Flags = 0;
  F->ItemFlags = 0;
  F->Alternates.reset();
  SetInOutRes(0);
  return 0;
}

void tQVFTPFolderTraverse::FindClose(PDirType& F) {
  FListing.Clear();
  FNext = 0;
  delete F;
  F = nullptr;
}

// ---- operations ----

bool tQVFTPFolderTraverse::MakeSurePathExists(const UnicodeString& Path, int32_t& Counter,
                                              bool IncludesFileName, bool RaiseException) {
  std::string P = ServerPath(Path);
  if (IncludesFileName) P = RemoteParentOf(P);
  try {
    // From the deepest existing folder down.
    std::vector<std::string> Missing;
    for (std::string At = P; At != "/"; At = RemoteParentOf(At)) {
      TQVFTPListItems Keep;
      const TQVFTPListItem* S = nullptr;
      try {
        S = Stat(At, Keep);
      } catch (const ESideError& E) {
        // Its parent is missing too: made on the way back down.
        if (E.Kind != TSideErrorKind::NotFound) throw;
      }
      if (S && IsFolder(*S)) break;
      if (S) throw ESideError(TSideErrorKind::GiveUp, u"A file has this name: " + Shown(At), 267);
      Missing.push_back(At);
    }
    for (auto It = Missing.rbegin(); It != Missing.rend(); ++It) {
      Adapter().FTPMakeDir(*It);
      ++Counter;
    }
    return true;
  } catch (const std::exception& E) {
    SetInOutRes(CodeOf(E));
    if (RaiseException) throw Exception(u"Could not create folder " + Path);
    return false;
  }
}

tRenameResult tQVFTPFolderTraverse::RenameFolder(const UnicodeString& OldName,
                                                 const UnicodeString& NewName) {
  const std::string From = ServerPath(OldName);
  // A bare new name stays in the old folder.
  const std::string To = NewName.find(u'/') == UnicodeString::npos
                             ? RemoteJoin(RemoteParentOf(From), Native(NewName))
                             : ServerPath(NewName);
  try {
    TQVFTPListItems Keep;
    if (!Stat(From, Keep)) return rrOtherError;
    if (From == To) return rrOK;
    if (Stat(To, Keep)) return rrDestExists;
    Adapter().FTPRename(From, To, nullptr, nullptr);
    return rrOK;
  } catch (const std::exception& E) {
    SetInOutRes(CodeOf(E));
    SetErrorMsg(ExceptionMessage(E));
    return rrOtherError;
  }
}

tRenameResult tQVFTPFolderTraverse::RenameFile(const UnicodeString& OldName,
                                               const UnicodeString& NewName) {
  return RenameFolder(OldName, NewName);
}

bool tQVFTPFolderTraverse::DeleteFile(const UnicodeString& urlpath,
                                      bool& ReallyExistedAndHasBeenDeleted) {
  ReallyExistedAndHasBeenDeleted = false;
  try {
    Adapter().FTPDelete(ServerPath(urlpath));
    ReallyExistedAndHasBeenDeleted = true;
    SetInOutRes(0);
    return true;
  } catch (const std::exception& E) {
    SetInOutRes(CodeOf(E));
    return false;
  }
}

int64_t tQVFTPFolderTraverse::DeleteFolder(const UnicodeString& urlpath) {
  int64_t R = 0;
  try {
    Adapter().FTPRemoveDir(ServerPath(urlpath));
  } catch (const std::exception& E) {
    R = CodeOf(E);
    // A folder that is not empty is refused by the server, not missing.
    if (R == 5) R = 145;
  }
  SetInOutRes(R);
  return R;
}

bool tQVFTPFolderTraverse::SetTimestampFromUTC(const UnicodeString& filename, TFileTime timestamp,
                                               TFileTime creationtimestamp) {
  try {
    const std::string P = ServerPath(filename);
    TQVFTPListItems Keep;
    if (Adapter().FTPCanSetTimestamp() < cstProbably || !Stat(P, Keep)) return false;
    return Adapter().FTPSetTimestamp(P, timestamp, creationtimestamp);
  } catch (const std::exception& E) {
    SetInOutRes(CodeOf(E));
    return false;
  }
}

TMD5 tQVFTPFolderTraverse::GetMD5(const UnicodeString& Path) {
  throw ESideError(TSideErrorKind::GiveUp, u"This side gives no checksums: " + Path, 50);
}

bool tQVFTPFolderTraverse::GetLastUploadedEffectiveFileTimeAndSize(TFileTime& theStamp,
                                                                   int64_t& theSize) {
  if (!FLastPutKnown) return false;
  theStamp = FLastPutTime;
  theSize = FLastPutSize;
  return true;
}

// ---- transfers ----

void tQVFTPFolderTraverse::QVGet(const UnicodeString& Source, TStream& Dest,
                                 const TQVTransferOptions& O) {
  RaiseIfMultiThreaded(u"QVGet");
  if (O.SplitSize != 0 || O.Append || O.AutoResume)
    throw ESideError(TSideErrorKind::GiveUp, u"This side cannot resume yet: " + Source, 50);
  const std::string P = ServerPath(Source);
  if (P == "/" || Source.empty() || Source.back() == u'/')
    throw ESideError(TSideErrorKind::GiveUp, u"Not a file: " + Source, 267);
  TdmDozeRAR_Base& A = Adapter();
  if (EnquireAborting()) throw EQVFTPCanceled(u"Transfer canceled: " + Source);
  const int64_t Start = Dest.Position();
  TransferScope Scope(*this, O.Progress);
  A.FTPGet(P, &Dest, false);
  const int64_t Got = Dest.Position() - Start;
  if (O.ExpectedSize >= 0 && Got != O.ExpectedSize)
    throw ESideError(
        TSideErrorKind::GiveUp,
        u"Size of " + Source + u" is " + IntToStr(Got) + u", not " + IntToStr(O.ExpectedSize), 0);
  if (O.SourceTime) {
    *O.SourceTime = 0;
    if (A.FTPCanGetSizeAndTimestampAndDirAttr()) {
      TDateTime D = 0;
      bool Dir = false;
      try {
        A.FTPGetSizeAndTimestampAndDirAttr(P, D, Dir);
        if (D != 0) *O.SourceTime = RemoteDateTimeToFileTime(D);
      } catch (const ESideError&) {
      }
    }
  }
}

void tQVFTPFolderTraverse::QVPut(TStream& Source, const UnicodeString& Dest,
                                 const TQVTransferOptions& O) {
  RaiseIfMultiThreaded(u"QVPut");
  if (O.SplitSize != 0 || O.Append || O.AutoResume)
    throw ESideError(TSideErrorKind::GiveUp, u"This side cannot split or resume yet: " + Dest, 50);
  const std::string P = ServerPath(Dest);
  if (P == "/") throw ESideError(TSideErrorKind::GiveUp, u"Not a file: " + Dest, 267);
  TdmDozeRAR_Base& A = Adapter();
  if (O.TargetTime && A.FTPCanSetTimestamp() < cstProbably)
    throw ESideError(TSideErrorKind::GiveUp, u"This side keeps its own times: " + Dest, 50);
  FLastPutKnown = false;
  // Lists the folder: a missing or refused one fails here, before any write.
  TQVFTPListItems Keep;
  const TQVFTPListItem* Old = Stat(P, Keep);
  if (Old && IsFolder(*Old))
    throw ESideError(TSideErrorKind::GiveUp, u"A folder has this name: " + Dest, 267);
  if (Old && !O.CanOverwrite) throw ESideError(TSideErrorKind::GiveUp, u"File exists: " + Dest, 80);
  // The bytes go to a work file of the program's own, short enough beside
  // a name of 255 bytes; the name gets them only when they are whole.
  static std::atomic<uint64_t> Serial{0};
  std::mt19937_64 Rnd(std::random_device{}() ^ (++Serial << 20));
  char Tag[32];
  snprintf(Tag, sizeof Tag, ".~qv%016llx.tmp", static_cast<unsigned long long>(Rnd()));
  const std::string Work = RemoteJoin(RemoteParentOf(P), Tag);
  auto Drop = [&] {
    try {
      A.FTPDelete(Work);
    } catch (const std::exception&) {
    }
  };
  try {
    // The name must be one the server can hold before any byte moves.
    A.CheckName(P);
    const int64_t Start = Source.Position();
    {
      TransferScope Scope(*this, O.Progress);
      A.FTPPut(&Source, nullptr, nullptr, Work, AnsiString(), O.ExpectedSize, 0, nullptr);
    }
    const int64_t Sent = Source.Position() - Start;
    if (O.ExpectedSize >= 0 && Sent != O.ExpectedSize)
      throw ESideError(TSideErrorKind::Retry,
                       u"Source of " + Dest + u" ended after " + IntToStr(Sent) + u" of " +
                           IntToStr(O.ExpectedSize) + u" bytes",
                       0);
    if (O.TargetTime && !A.FTPSetTimestamp(Work, O.TargetTime, O.TargetCreationTime))
      throw ESideError(TSideErrorKind::GiveUp, u"The time of " + Dest + u" could not be set", 0);
    A.FTPRename(Work, P, nullptr, nullptr);
    FLastPutSize = Sent;
  } catch (...) {
    Drop();
    throw;
  }
  SetLastUploadedFile(Dest);
  if (O.NeedEffectiveDestStamp) {
    const TQVFTPListItem* New = Stat(P, Keep);
    if (!New) throw ESideError(TSideErrorKind::Retry, u"Not found after the upload: " + Dest, 2);
    FLastPutTime = TimeOf(*New);
    FLastPutSize = New->Size();
    FLastPutKnown = true;
  }
}

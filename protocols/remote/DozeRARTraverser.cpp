#include "DozeRARTraverser.h"

#include <cmath>
#include <map>

#include "QVAnsiStringUtils.h"
#include "QVExceptionReport.h"
#include "RemotePaths.h"
#include "SyncFileStuffUrls.h"
#include "RemoteTraverserParts.h"

using namespace remote_parts;

namespace {

// Days from 1601-01-01 to 1899-12-30.
constexpr double DateTimeEpochDays = 109205.0;

std::mutex AdaptersLock;
std::map<int32_t, TAdapterMaker>& Adapters() {
  static std::map<int32_t, TAdapterMaker> M;
  return M;
}

} // namespace

TDateTime RemoteFileTimeToDateTime(TFileTime T) {
  return double(T) / double(OneDay) - DateTimeEpochDays;
}

TFileTime RemoteDateTimeToFileTime(TDateTime D) {
  // A date-time holds about a microsecond: to the millisecond, so that a
  // whole second comes back whole.
  constexpr int64_t OneMs = OneSecond / 1000;
  return TFileTime(std::llround((D + DateTimeEpochDays) * double(OneDay / OneMs))) * OneMs;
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
                                           const TRemoteRunHooks& Hooks, bool _isRightSide)
    : RunHooks(Hooks), FTPSettings(_FTPSettings) {
  isRightSideInJob = _isRightSide;
  WorkRecordFolder = RunHooks.WorkRecordFolder;
  // Scanning threads may share one traverser (its recursive listing): each
  // keeps its own results of the last operation.
  FNeedThreadData = true;
  Charsets = std::make_unique<TRemoteCharsets>(FTPSettings, "UTF-8");
  CreateDMDozeRAR(FTPSettings.FTPMethod);
}

AnsiString tQVFTPFolderTraverse::ToServerBytes(const UnicodeString& Name) const {
  return Charsets->WideToFTPCharSet(Name);
}

UnicodeString tQVFTPFolderTraverse::FromServerBytes(const AnsiString& Bytes) const {
  return Charsets->FTPToWideCharSet(Bytes);
}

tQVFTPFolderTraverse::~tQVFTPFolderTraverse() {
  if (dmDozeRAR && FConnected) {
    try {
      // A stopped traverser's connection may be half-way through a step.
      if (TravAborted || FStopTransfer || !dmDozeRAR->FTPHandOverConnection())
        dmDozeRAR->FTPDisconnect();
    } catch (const std::exception&) {
      // Leaving: a connection that cannot say goodbye is dropped.
    }
  }
  {
    std::lock_guard<std::mutex> L(AdapterSwapLock);
    dmDozeRAR.reset();
  }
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
  if (Method == 16 && FTPSettings.sExternalProtocolName == "Google")
    FTPSettings.sExternalProtocolName = "Google Drive";
  if (!Maker) {
    if (Method == 16)
      throw Exception(u"Protocol " + UTF8ToWide(FTPSettings.sExternalProtocolName) +
                      u" not found.");
    throw ESideError(TSideErrorKind::GiveUp,
                     u"No adapter for protocol number " + IntToStr(int64_t(Method)), 50);
  }
  std::unique_ptr<TdmDozeRAR_Base> New(Maker(*this));
  New->TheFTPTraverser = this;
  // The hooks are filled after construction: asked when needed.
  New->SSLTrust.SetNotStartedMsg = [this](const std::string& M) {
    if (RunHooks.SetNotStartedMsg) RunHooks.SetNotStartedMsg(UTF8ToWide(M));
  };
  New->SSLTrust.ServerNotKnown = [this] {
    if (RunHooks.ServerNotKnown) RunHooks.ServerNotKnown();
  };
  // What the settings alone answer holds before the first connection.
  New->FTPSettings = FTPSettings;
  ErrorClass.MissingPathMayAppear = New->FTPMissingPathMayAppear();
  {
    std::lock_guard<std::mutex> L(AdapterSwapLock);
    dmDozeRAR.swap(New);
  }
  // The adapter replaced goes once no stop can reach it.
  New.reset();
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

// ---- paths ----

std::string tQVFTPFolderTraverse::ServerPath(const UnicodeString& Path) const {
  std::string P = WrittenServerPath(Path);
  if (!RemoteHasDotSteps(P)) return P;
  // The server would resolve the steps itself: a name from a listing or a
  // database could then reach files beside the side.
  bool Above = false;
  std::string Clean = RemoteCleanPath(P, Above);
  if (!Above) {
    const std::string Base = RemoteCleanPath(WrittenServerPath(BasePath), Above);
    const auto Below = [&](const std::string& X) {
      return Base == "/" || X == Base || X.rfind(Base + "/", 0) == 0;
    };
    Above = Above || (Below(P) && !Below(Clean));
  }
  if (Above)
    throw ESideError(TSideErrorKind::Refused,
                     u"Path leaves the side: " + StripLoginFromPath(Path, false), 5);
  return Clean;
}

std::string tQVFTPFolderTraverse::WrittenServerPath(const UnicodeString& Path) const {
  std::string P;
  const size_t Start = PathStart(Path);
  if (Start != UnicodeString::npos)
    P = ToServerBytes(Path.substr(Start));
  else if (!Path.empty() && Path[0] == u'/')
    P = ToServerBytes(Path);
  else
    P = RemoteJoin(FCurrent, ToServerBytes(Path));
  if (P.empty()) P = "/";
  while (P.size() > 1 && P.back() == '/')
    P.pop_back();
  return P;
}

void tQVFTPFolderTraverse::ListFolder(const std::string& Folder, TQVFTPListItems& Into) {
  TdmDozeRAR_Base& A = Adapter();
  // Entering first: a listing of a folder the server cannot open may
  // answer as an empty one.
  A.FTPChangeDir(Folder);
  // The folder's listing must not replace the one a scan reads from.
  struct TKeepListing {
    TdmDozeRAR_Base& A;
    std::unique_ptr<TQVFTPListItems> Listing;
    AnsiString Base;
    bool Recursive, Probably;
    explicit TKeepListing(TdmDozeRAR_Base& Ad)
        : A(Ad), Listing(std::move(Ad.DirectoryListing)), Base(Ad.DirListingBase),
          Recursive(Ad.RecursiveListingDetected), Probably(Ad.ProbablyRecursive) {}
    ~TKeepListing() {
      A.DirectoryListing = std::move(Listing);
      A.DirListingBase = Base;
      A.RecursiveListingDetected = Recursive;
      A.ProbablyRecursive = Probably;
    }
  } Keep(A);
  const uint64_t Generation = A.ListingGeneration;
  A.FTPListDirectory(AnsiString(), faAnyFile, true, false, false, false);
  A.ListingGeneration = Generation;
  Into.Clear();
  TQVFTPListItems* L = A.FTPDirectoryListing();
  for (int32_t I = 0; L && I < L->Count(); ++I) {
    const TQVFTPListItem* Item = L->GetItems(I);
    const AnsiString N = Item->UTF8FileName();
    if (N.empty() || N == "." || N == "..") continue;
    TQVFTPListItem* Copy = Into.Add();
    Copy->Assign(Item);
    // What the listing told of its size and time, as a scan reads it.
    Copy->SetSizeAvail(Item->SizeAvail());
    Copy->SetModifiedAvail(Item->ModifiedAvail());
    Copy->SetListedTimeOfDay(Item->ListedTimeOfDay());
  }
}

const TQVFTPListItem* tQVFTPFolderTraverse::Stat(const std::string& Path, TQVFTPListItems& Keep) {
  // An adapter that answers for one name spares the listing of a folder
  // that may hold thousands: each upload asks about its name more than once.
  TdmDozeRAR_Base& A = Adapter();
  Keep.Clear();
  TQVFTPListItem* One = Keep.Add();
  const int32_t Found = A.FTPStatOneEntry(Path, *One);
  if (Found == 1) return One;
  Keep.Clear();
  if (Found == 0) {
    // Not there: its folder must be, as the listing would have found out.
    A.FTPChangeDir(RemoteParentOf(Path));
    return nullptr;
  }
  const std::string Name = RemoteNameOf(Path);
  ListFolder(RemoteParentOf(Path), Keep);
  for (int32_t I = 0; I < Keep.Count(); ++I)
    if (Keep.GetItems(I)->UTF8FileName() == Name) return Keep.GetItems(I);
  return nullptr;
}

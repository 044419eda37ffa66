#include "DozeRAR_RSync.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string_view>

#include "DozeRARTraverser.h"
#include "RsyncListLine.h"
#include "InternetSide.h"
#include "RemotePaths.h"
#include "RsyncProtocol.h"
#include "SideErrors.h"
#include "SideRegistry.h"
#include "SysUtilsW.h"

namespace {

std::mutex HooksLock;
TRsyncHooks Hooks;

TRsyncHooks CurrentHooks() {
  const std::lock_guard<std::mutex> L(HooksLock);
  return Hooks;
}

// Folders a one-entry listing found, by side and path, for a few seconds:
// a run asks about its base more than once before it lists it (each ask a
// connection), and a folder that went meanwhile fails that listing.
struct TFolderSeen {
  std::chrono::steady_clock::time_point At;
  TDateTime Time = 0;
};
std::mutex FoldersSeenLock;
std::map<std::string, TFolderSeen> FoldersSeen;
constexpr std::chrono::seconds FolderSeenFor{5};

} // namespace

void UseRsyncHooks(TRsyncHooks H) {
  const std::lock_guard<std::mutex> L(HooksLock);
  Hooks = std::move(H);
}

namespace {

// Every component of a relative path is a name: none empty, "." or "..".
bool StaysBelow(const std::string& Path) {
  size_t From = 0;
  for (;;) {
    const size_t Cut = Path.find('/', From);
    const std::string_view Part =
        std::string_view(Path).substr(From, Cut == std::string::npos ? Cut : Cut - From);
    if (Part.empty() || Part == "." || Part == "..") return false;
    if (Cut == std::string::npos) return true;
    From = Cut + 1;
  }
}

// The path of a folder rsync could not open, below the listed folder
// (ending in "/"): rsync names it from the module's root for a daemon (the
// server path's first component is the module), from the file system's
// root over SSH. Empty when it is not below the listed folder.
std::string MissedBelow(const std::string& Named, const std::string& Listed, bool Daemon) {
  std::string Base = Listed;
  if (Daemon) {
    const size_t Module = Base.find('/', 1);
    Base = Module == std::string::npos ? std::string("/") : Base.substr(Module);
  }
  if (Named.size() <= Base.size() || Named.compare(0, Base.size(), Base) != 0) return {};
  const std::string Rel = Named.substr(Base.size());
  return StaysBelow(Rel) ? Rel : std::string();
}

} // namespace

AnsiString TdmDozeRAR_RSync::MakeFullPath(const AnsiString& Path) const {
  const AnsiString Current = FTPCurrentDir.empty() ? AnsiString("/") : FTPCurrentDir;
  if (Path.empty()) return Current;
  if (Path[0] == '/') return Path;
  bool Above = false;
  return RemoteCleanPath(RemoteJoin(Current, Path), Above);
}

void TdmDozeRAR_RSync::FTPSetParameters(const TFTPConnectParameters& Params, TFTPSettings& Settings,
                                        bool& ForceUTCAlways) {
  FTPSettings = Settings;
  User = Params.User == "-" ? UnicodeString() : FromNative(Params.User);
  UnicodeString Server = FromNative(Params.Server);
  Port.clear();
  const size_t Colon = Server.rfind(u':');
  if (Colon != UnicodeString::npos && Server.find(u']', Colon) == UnicodeString::npos) {
    Port = Server.substr(Colon + 1);
    Server.erase(Colon);
  }
  Host = Server;
  if (Settings.FTPPort > 0) Port = IntToStr(int64_t(Settings.FTPPort));
  if (Port.empty() && UseSSH) Port = u"22";
  Password = FromNative(Params.Password);
  // The listing's times are made UTC here.
  ForceUTCAlways = true;
}

void TdmDozeRAR_RSync::FTPConnect(int32_t, bool, bool) {
  MightBeConnected = false;
  const TRsyncHooks H = CurrentHooks();
  const UnicodeString Rsync = H.RsyncPath ? H.RsyncPath() : UnicodeString();
  if (Rsync.empty() || !FileExistsLong(Rsync))
    throw EQVFTPError(u"rsync.exe not found (" + Rsync + u")");
  PrivateKeyFile.clear();
  const UnicodeString Cert = UTF8DecodeLenient(FTPSettings.sCertificateName);
  const UnicodeString Key = H.KeyFor && !Cert.empty() ? H.KeyFor(Cert) : UnicodeString();
  if (UseSSH && Key.empty())
    throw EQVFTPError(u"A private key is needed to connect with rsync over SSH.");
  if (!Key.empty()) {
    if (!FileExistsLong(Key)) throw EQVFTPError(u"The private key file does not exist: " + Key);
    PrivateKeyFile = Key;
  }
  if (!H.List) throw EQVFTPError(u"rsync is not available in this program");
}

TRsyncListRequest TdmDozeRAR_RSync::Request(const AnsiString& Path) {
  TRsyncListRequest R;
  R.UseSSH = UseSSH;
  R.User = User;
  R.Host = Host;
  R.Port = Port;
  R.Password = Password;
  R.PrivateKeyFile = PrivateKeyFile;
  R.Folder = FromNative(Path);
  tQVFTPFolderTraverse* T = Traverser();
  R.Aborting = [T] { return T && T->EnquireAborting(); };
  R.Log = [](const UnicodeString& L) { ThreadLogLine(L); };
  if (T) R.Share = T->RunHooks.SshShare;
  return R;
}

int32_t TdmDozeRAR_RSync::FTPStatOneEntry(const AnsiString& Path, TQVFTPListItem& Into) {
  const TRsyncHooks H = CurrentHooks();
  if (!H.List) return -1;
  AnsiString P = MakeFullPath(Path);
  while (P.size() > 1 && P.back() == '/')
    P.pop_back();
  const size_t Cut = P.rfind('/');
  // A daemon's module is listed with its names whatever its form: the
  // module's root is found in its own listing.
  if (Cut == AnsiString::npos || P == "/" || (!UseSSH && Cut == 0)) return -1;
  const std::string Name = P.substr(Cut + 1);
  if (Name == "." || Name == "..") return -1;
  const std::string Key =
      std::string(UseSSH ? "s" : "d") + Native(User) + "@" + Native(Host) + ":" + Native(Port) + P;
  {
    const std::lock_guard<std::mutex> L(FoldersSeenLock);
    const auto It = FoldersSeen.find(Key);
    if (It != FoldersSeen.end() &&
        std::chrono::steady_clock::now() - It->second.At < FolderSeenFor) {
      Into.SetUTF8FileName(Name);
      Into.SetItemType(ditDirectory);
      Into.SetSize(0);
      Into.SetModifiedDate(It->second.Time);
      return 1;
    }
  }
  TRsyncListRequest R = Request(P);
  R.OneEntry = true;
  const TRsyncListReply Reply = H.List(R);
  if (Reply.FolderDoesNotExist && Reply.Result == 0) return 0;
  // Whatever else went wrong, the folder's listing tells.
  if (Reply.Result != 0 || Reply.FolderRefused) return -1;
  for (const std::string& Line : Reply.Lines) {
    TRsyncListEntry E;
    if (!ParseRsyncListLine(Line, E) || E.Path != Name) continue;
    Into.SetUTF8FileName(E.Path);
    Into.SetItemType(E.Folder ? ditDirectory : ditFile);
    Into.SetSize(E.Folder ? 0 : E.Size);
    Into.SetModifiedDate(E.Time);
    if (E.Folder) {
      const std::lock_guard<std::mutex> L(FoldersSeenLock);
      if (FoldersSeen.size() > 1000) FoldersSeen.clear();
      FoldersSeen[Key] = {std::chrono::steady_clock::now(), E.Time};
    }
    return 1;
  }
  return -1;
}

void TdmDozeRAR_RSync::FTPListDirectory(const AnsiString&, uint32_t, bool, bool, bool, bool) {
  const TRsyncHooks H = CurrentHooks();
  if (!H.List) throw EQVFTPError(u"rsync is not available in this program");
  AnsiString Folder = MakeFullPath(AnsiString());
  if (Folder.empty() || Folder.back() != '/') Folder += '/';
  const TRsyncListRequest R = Request(Folder);
  const TRsyncListReply Reply = H.List(R);
  if (Reply.FolderRefused && !Reply.FolderDoesNotExist)
    throw ESideError(TSideErrorKind::Refused, u"Access denied: " + FromNative(Folder), 5);
  if (Reply.Result != 0 && !Reply.FolderDoesNotExist)
    throw ESideError(TSideErrorKind::GiveUp,
                     u"Cannot get rsync listing, error " + IntToStr(Reply.Result), Reply.Result);
  DirectoryListing = std::make_unique<TQVFTPListItems>();
  ++ListingGeneration;
  // rsync lists the whole tree below the folder in one call.
  ProbablyRecursive = true;
  RecursiveListingDetected = true;
  RecursivelyDefinitelyEmpty = false;
  DirListingBase = FTPCurrentDir;
  if (Reply.FolderDoesNotExist)
    throw ESideError::FolderNotFound(u"Folder not found: " + FromNative(Folder));
  bool Any = false;
  for (const std::string& Line : Reply.Lines) {
    TRsyncListEntry E;
    if (!ParseRsyncListLine(Line, E)) continue;
    Any = true;
    // The listed folder itself; names below it come as their paths, and a
    // path that would lead out of the folder is nobody's.
    if (E.Path == "." || !StaysBelow(E.Path)) continue;
    TQVFTPListItem* I = DirectoryListing->Add();
    I->SetUTF8FileName(E.Path);
    I->SetItemType(E.Folder ? ditDirectory : ditFile);
    I->SetSize(E.Folder ? 0 : E.Size);
    I->SetModifiedDate(E.Time);
  }
  // An existing folder lists at least itself: no entry at all is a failed
  // listing, never an empty folder.
  if (!Any) throw ESideError(TSideErrorKind::GiveUp, u"Cannot get rsync listing", 0);
  // Folders rsync could not open keep their error: a listing of one of
  // them fails, never reads as an empty folder. One that cannot be placed
  // fails the whole listing.
  for (const std::string& Named : Reply.MissedFolders) {
    const std::string Rel = MissedBelow(UnescapedRsyncName(Named), Folder, !UseSSH);
    if (Rel.empty())
      throw ESideError(
          TSideErrorKind::GiveUp,
          u"Cannot get rsync listing: cannot open " + FromNative(UnescapedRsyncName(Named)), 0);
    if (!DirectoryListing->MissedFolders)
      DirectoryListing->MissedFolders = std::make_unique<TStringList>();
    AnsiString Full = Folder + Rel;
    DirectoryListing->MissedFolders->AddObject(
        FromNative(Full), new TUnicodeStringObject(u"Access denied: " + FromNative(Full)));
  }
  RecursivelyDefinitelyEmpty = DirectoryListing->Count() == 0;
}

void TdmDozeRAR_RSync::FTPDelete(const AnsiString&) {
  throw ESideError(TSideErrorKind::Refused, u"Delete not implemented for rsync", 5);
}

void TdmDozeRAR_RSync::FTPMakeDir(const AnsiString&) {
  throw ESideError(TSideErrorKind::Refused, u"MakeDir not implemented for rsync", 5);
}

void TdmDozeRAR_RSync::FTPRemoveDir(const AnsiString&) {
  throw ESideError(TSideErrorKind::Refused, u"RemoveDir not implemented for rsync", 5);
}

void TdmDozeRAR_RSync::FTPRename(const AnsiString&, const AnsiString&, const TFileTime*,
                                 const TFileTime*) {
  throw ESideError(TSideErrorKind::Refused, u"Rename not implemented for rsync", 5);
}

void TdmDozeRAR_RSync::FTPGet(const AnsiString&, TStream*, bool) {
  throw EQVFTPError(u"FTPGet not implemented for RSync");
}

void TdmDozeRAR_RSync::FTPPut(TStream*, const TFileTime*, const TFileTime*, const AnsiString&,
                              const AnsiString&, int64_t, int64_t, TDateTime*) {
  throw EQVFTPError(u"FTPPut not implemented for RSync");
}

void TdmDozeRAR_RSync::AdjustCapabilities(TSideCapabilities& C) {
  C.TimePrecision = 10'000'000;
  C.Rename = TRenameAbilities();
  C.SetFileTimes = cstDuringUploadOnly;
  C.SetFolderTimes = false;
  C.Resume = false;
  C.Hashes = false;
  C.DeleteFolders = false;
  C.VerifyCopies = false;
  C.ParallelListing = false;
}

void RegisterRsyncSides() {
  for (const bool Ssh : {true, false})
    RegisterAdapter(Ssh ? 13 : 14, [Ssh](tQVFTPFolderTraverse&) -> TdmDozeRAR_Base* {
      return new TdmDozeRAR_RSync(Ssh);
    });
  // One kind for both: what the side can do does not depend on the way
  // rsync reaches it.
  TSideRegistration R;
  R.Kind = skRSync;
  R.Make = [](TFTPSettings& Settings, const TRemoteRunHooks& RunHooks,
              bool isRightSide) -> tQVFolderTraverse* {
    return new tQVFTPFolderTraverse(Settings, RunHooks, isRightSide);
  };
  R.Capabilities = KindCapabilities(R.Kind);
  TdmDozeRAR_RSync(true).AdjustCapabilities(R.Capabilities);
  RegisterSide(std::move(R));
}

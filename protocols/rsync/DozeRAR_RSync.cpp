#include "DozeRAR_RSync.h"

#include <ctime>
#include <mutex>
#include <string_view>

#include "DozeRARTraverser.h"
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

bool Digit(char C) {
  return C >= '0' && C <= '9';
}

bool Octal(char C) {
  return C >= '0' && C <= '7';
}

// "\#" and three octal digits above 0 are the byte; anything else stays.
std::string Unescaped(const std::string& S) {
  std::string R;
  for (size_t I = 0; I < S.size(); ++I) {
    if (S[I] == '\\' && I + 4 < S.size() && S[I + 1] == '#' && Octal(S[I + 2]) && Octal(S[I + 3]) &&
        Octal(S[I + 4])) {
      const int V = (S[I + 2] - '0') * 64 + (S[I + 3] - '0') * 8 + (S[I + 4] - '0');
      if (V > 0 && V < 256) {
        R += char(V);
        I += 4;
        continue;
      }
    }
    R += S[I];
  }
  return R;
}

int Number(const std::string& S, size_t At, size_t N) {
  int V = 0;
  for (size_t K = 0; K < N; ++K)
    V = V * 10 + (S[At + K] - '0');
  return V;
}

} // namespace

void UseRsyncHooks(TRsyncHooks H) {
  const std::lock_guard<std::mutex> L(HooksLock);
  Hooks = std::move(H);
}

bool ParseRsyncListLine(const std::string& Line, TRsyncListEntry& E) {
  // "drwxr-xr-x          4096 2026/12/30 00:37:20 name"
  if (Line.size() < 10 || Line.find_first_not_of("-dlpcbsrwxStTs", 0) < 10) return false;
  size_t I = 10;
  while (I < Line.size() && Line[I] == ' ')
    ++I;
  if (I == 10) return false;
  const size_t SizeStart = I;
  int64_t Size = 0;
  for (; I < Line.size() && (Digit(Line[I]) || Line[I] == ','); ++I)
    if (Line[I] != ',') {
      if (Size > (INT64_MAX - 9) / 10) return false;
      Size = Size * 10 + (Line[I] - '0');
    }
  if (I == SizeStart || I + 21 > Line.size() || Line[I] != ' ') return false;
  const size_t D = I + 1;
  // yyyy/mm/dd hh:mm:ss
  static const char Shape[] = "dddd/dd/dd dd:dd:dd ";
  for (size_t K = 0; K < 20; ++K) {
    const char C = Line[D + K];
    if (Shape[K] == 'd' ? !Digit(C) : C != Shape[K]) return false;
  }
  std::tm T{};
  T.tm_year = Number(Line, D, 4) - 1900;
  T.tm_mon = Number(Line, D + 5, 2) - 1;
  T.tm_mday = Number(Line, D + 8, 2);
  T.tm_hour = Number(Line, D + 11, 2);
  T.tm_min = Number(Line, D + 14, 2);
  T.tm_sec = Number(Line, D + 17, 2);
  T.tm_isdst = -1;
  // rsync shows this machine's local time.
  const time_t Utc = mktime(&T);
  E.Folder = Line[0] == 'd';
  E.Size = Size;
  E.Time = double(Utc) / 86400.0 + 25569.0;
  E.Path = Unescaped(Line.substr(D + 20));
  return !E.Path.empty();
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
    const std::string Rel = MissedBelow(Unescaped(Named), Folder, !UseSSH);
    if (Rel.empty())
      throw ESideError(TSideErrorKind::GiveUp,
                       u"Cannot get rsync listing: cannot open " + FromNative(Unescaped(Named)), 0);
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

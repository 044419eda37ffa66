#include "QVFTPFolderTraverse.h"

#include <ctime>
#include <random>

#include "SideRegistry.h"
#include "SyncFileStuffUrls.h"
#include "WideMasks.h"

namespace {

constexpr int64_t OneSecond = 10'000'000;
constexpr int64_t OneDay = 86400 * OneSecond;
constexpr size_t Chunk = 256 * 1024;

std::string ParentOf(const std::string& Path) {
  const size_t Slash = Path.rfind('/');
  if (Slash == std::string::npos || Slash == 0) return "/";
  return Path.substr(0, Slash);
}

std::string NameOf(const std::string& Path) {
  const size_t Slash = Path.rfind('/');
  return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

std::string Join(const std::string& Folder, const std::string& Name) {
  return Folder == "/" ? "/" + Name : Folder + "/" + Name;
}

UnicodeString Shown(const std::string& Path) {
  return FromNative(Path);
}

TFileTime FileTimeOf(int64_t Seconds, uint32_t Hundreds) {
  return FileTimeUnixEpoch + Seconds * OneSecond + Hundreds;
}

// Where the host part of "ftp://[login]host[:port]" begins; npos for no
// URL. A log-in written with the login marker may hold "/".
size_t HostStart(const UnicodeString& Path) {
  const size_t Scheme = Path.find(u"://");
  if (Scheme == UnicodeString::npos) return UnicodeString::npos;
  const size_t Marker = Path.find(LoginMarker, Scheme + 3);
  return Marker == UnicodeString::npos ? Scheme + 3 : Marker + LoginMarker.size();
}

// Where the host part ends; npos for no URL.
size_t PathStart(const UnicodeString& Path) {
  const size_t Host = HostStart(Path);
  if (Host == UnicodeString::npos) return UnicodeString::npos;
  const size_t Slash = Path.find(u'/', Host);
  return Slash == UnicodeString::npos ? Path.size() : Slash;
}

} // namespace

// ---- the adapter ----

TdmDozeRAR_CIS::TdmDozeRAR_CIS(TFtpSettings Settings) : FSettings(std::move(Settings)) {}

TdmDozeRAR_CIS::~TdmDozeRAR_CIS() {
  if (FClient) FClient->Quit();
}

TFtpClient& TdmDozeRAR_CIS::Client() {
  if (!FClient || !FClient->Connected()) Connect();
  return *FClient;
}

void TdmDozeRAR_CIS::Connect() {
  try {
    FClient = std::make_unique<TFtpClient>(FSettings);
    FClient->SetAbort(&FStop);
    FClient->Connect();
    FClient->SetBinary(true);
    ServerGreeting = FClient->Greeting();
    Features.clear();
    for (const auto& [Key, Line] : FClient->Features())
      Features += Line + "\n";
  } catch (const EFtpError& E) {
    FClient.reset();
    // 530: the log-in was refused; repeating cannot cure it.
    throw ESideError(E.Code == 530 ? TSideErrorKind::Refused : TSideErrorKind::Retry,
                     u"Cannot log in to " + Shown(FSettings.Host) + u": " + Shown(E.what()),
                     E.Code == 530 ? 1326 : 55);
  } catch (const ENetCertificateRefused& E) {
    FClient.reset();
    throw ESideError(TSideErrorKind::Refused,
                     u"Certificate refused: " + Shown(FSettings.Host) + u": " + Shown(E.what()), 5);
  } catch (const ENetError& E) {
    FClient.reset();
    throw ESideError(TSideErrorKind::Retry,
                     u"Cannot connect to " + Shown(FSettings.Host) + u": " + Shown(E.what()), 55);
  }
}

bool TdmDozeRAR_CIS::RunAborted() const {
  return TheFTPTraverser && TheFTPTraverser->TravAborted;
}

bool TdmDozeRAR_CIS::Mlsd() {
  return Client().HasFeature("MLST") || Client().HasFeature("MLSD");
}

bool TdmDozeRAR_CIS::CanSetTimes() {
  return Client().HasFeature("MFMT") || Client().HasFeature("MDTM");
}

std::set<char> TdmDozeRAR_CIS::DisallowedChars() {
  Client();
  // pure-ftpd answers a backslash in a name with "553 Prohibited file name".
  if (ServerGreeting.find("Pure-FTPd") != std::string::npos) return {'\\'};
  return {};
}

bool TdmDozeRAR_CIS::TrailingBlanks() {
  Client();
  // pure-ftpd trims the end of a command line: "RETR a " reads "a".
  return ServerGreeting.find("Pure-FTPd") == std::string::npos;
}

void TdmDozeRAR_CIS::CheckHeld(const std::string& Path) {
  const std::set<char> Bad = DisallowedChars();
  const bool Trims = !TrailingBlanks();
  for (size_t I = 0; I < Path.size(); ++I)
    if (Bad.count(Path[I]) ||
        (Trims && Path[I] == ' ' && (I + 1 == Path.size() || Path[I + 1] == '/')))
      throw ESideError(TSideErrorKind::GiveUp, u"The server cannot hold this name: " + Shown(Path),
                       123);
}

int64_t TdmDozeRAR_CIS::ListedTimePrecision() {
  // LIST shows no seconds, and only the day for older files.
  return Mlsd() ? OneSecond : OneDay;
}

TSideErrorKind TdmDozeRAR_CIS::KindOfMissing(const std::string& Path, int Depth) {
  if (Path == "/" || Depth > 64) return TSideErrorKind::Refused;
  const std::string Parent = ParentOf(Path), Name = NameOf(Path);
  try {
    Client().Cwd(Parent);
  } catch (const EFtpError& E) {
    if (E.Permanent()) return KindOfMissing(Parent, Depth + 1);
    return TSideErrorKind::Retry;
  }
  const std::string Text = Client().List(Mlsd() ? "MLSD" : "LIST -a");
  const TFtpListing L = ParseFtpListing(Text, Mlsd(), time(nullptr));
  for (const TFtpListEntry& E : L.Entries)
    if (E.Name == Name) return TSideErrorKind::Refused;
  return TSideErrorKind::NotFound;
}

void TdmDozeRAR_CIS::Fail(const std::string& Path, const std::exception& E, bool Folder) {
  if (const auto* S = dynamic_cast<const ESideError*>(&E)) throw *S;
  if (dynamic_cast<const EFtpAborted*>(&E) || dynamic_cast<const ENetAborted*>(&E))
    throw EQVFTPCanceled(u"Transfer canceled: " + Shown(Path));
  if (const auto* F = dynamic_cast<const EFtpError*>(&E)) {
    const UnicodeString Msg = Shown(Path) + u": " + Shown(F->what());
    if (F->Code == 552 || F->Code == 452) throw ESideError(TSideErrorKind::Full, Msg, 112);
    if (F->Transient()) throw ESideError(TSideErrorKind::Retry, Msg, 0);
    if (F->Code == 550 || F->Code == 553 || F->Code == 450) {
      TSideErrorKind K = TSideErrorKind::GiveUp;
      try {
        K = KindOfMissing(Path, 0);
      } catch (const std::exception&) {
        K = TSideErrorKind::Retry;
      }
      if (K == TSideErrorKind::NotFound) throw ESideError(K, u"Not found: " + Msg, Folder ? 3 : 2);
      if (K == TSideErrorKind::Refused) throw ESideError(K, u"Access denied: " + Msg, 5);
      throw ESideError(K, Msg, 0);
    }
    throw ESideError(TSideErrorKind::GiveUp, Msg, 0);
  }
  if (dynamic_cast<const ENetError*>(&E)) {
    // The connection is gone: the next operation connects again.
    FClient.reset();
    throw ESideError(TSideErrorKind::Retry, Shown(Path) + u": " + Shown(E.what()), 55);
  }
  throw ESideError(TSideErrorKind::GiveUp, Shown(Path) + u": " + Shown(E.what()), 0);
}

std::vector<TFtpSideEntry> TdmDozeRAR_CIS::ListFolder(const std::string& Folder) {
  std::vector<TFtpSideEntry> R;
  CheckHeld(Folder);
  try {
    // Entering first: a LIST of a folder the server cannot open may
    // answer as an empty one.
    Client().Cwd(Folder);
    const bool M = Mlsd();
    const std::string Text = Client().List(M ? "MLSD" : "LIST -a");
    const TFtpListing L = ParseFtpListing(Text, M, time(nullptr));
    if (!L.Unparsed.empty())
      throw ESideError(TSideErrorKind::GiveUp,
                       u"Unreadable listing of " + Shown(Folder) + u": " + Shown(L.Unparsed[0]), 0);
    for (const TFtpListEntry& E : L.Entries) {
      if (E.Name == "." || E.Name == ".." || E.Name.empty()) continue;
      TFtpSideEntry S;
      S.Name = E.Name;
      S.Folder = E.Type == TFtpEntryType::Folder;
      S.Size = int64_t(E.Size);
      if (E.Precision != TFtpTimePrecision::None) S.Time = FileTimeOf(E.Time, E.Time100ns);
      // Compared to the minute or the day: a time a listing cuts short is no change.
      if (E.Precision == TFtpTimePrecision::Minute) S.TimeFlags = 0x8000;
      if (E.Precision == TFtpTimePrecision::Day) S.TimeFlags = 0x2008000;
      R.push_back(std::move(S));
    }
  } catch (const std::exception& E) {
    Fail(Folder, E, true);
  }
  return R;
}

std::optional<TFtpSideEntry> TdmDozeRAR_CIS::Stat(const std::string& Path) {
  const std::string Name = NameOf(Path);
  for (TFtpSideEntry& E : ListFolder(ParentOf(Path)))
    if (E.Name == Name) return std::move(E);
  return std::nullopt;
}

void TdmDozeRAR_CIS::Run(const std::string& Path, bool Folder,
                         const std::function<void(TFtpClient&)>& Step) {
  CheckHeld(Path);
  try {
    Step(Client());
  } catch (const std::exception& E) {
    Fail(Path, E, Folder);
  }
}

void TdmDozeRAR_CIS::EnterFolder(const std::string& Path) {
  Run(Path, true, [&](TFtpClient& C) { C.Cwd(Path); });
}

void TdmDozeRAR_CIS::MakeFolder(const std::string& Path) {
  Run(Path, true, [&](TFtpClient& C) { C.MakeFolder(Path); });
}

void TdmDozeRAR_CIS::RemoveFolder(const std::string& Path) {
  Run(Path, true, [&](TFtpClient& C) { C.RemoveFolder(Path); });
}

void TdmDozeRAR_CIS::Delete(const std::string& Path) {
  Run(Path, false, [&](TFtpClient& C) { C.Delete(Path); });
}

void TdmDozeRAR_CIS::Rename(const std::string& From, const std::string& To) {
  CheckHeld(To);
  Run(From, false, [&](TFtpClient& C) { C.Rename(From, To); });
}

void TdmDozeRAR_CIS::SetTime(const std::string& Path, TFileTime Time) {
  Run(Path, false,
      [&](TFtpClient& C) { C.SetModificationTime(Path, (Time - FileTimeUnixEpoch) / OneSecond); });
}

TFileTime TdmDozeRAR_CIS::ModificationTime(const std::string& Path) {
  if (!Client().HasFeature("MDTM")) return 0;
  CheckHeld(Path);
  try {
    return FileTimeOf(Client().Mdtm(Path), 0);
  } catch (const EFtpError&) {
    return 0;
  }
}

int64_t TdmDozeRAR_CIS::Retrieve(const std::string& Path, TStream& Dest,
                                 const std::function<bool(int64_t)>& Progress) {
  CheckHeld(Path);
  if (RunAborted()) throw EQVFTPCanceled(u"Transfer canceled: " + Shown(Path));
  int64_t Done = 0;
  FStop = false;
  try {
    Client().Retrieve(Path, 0, [&](const char* Data, size_t Len) {
      Dest.WriteBuffer(Data, int32_t(Len));
      Done += int64_t(Len);
      if ((Progress && !Progress(Done)) || RunAborted()) FStop = true;
    });
  } catch (const std::exception& E) {
    FStop = false;
    Fail(Path, E, false);
  }
  FStop = false;
  return Done;
}

int64_t TdmDozeRAR_CIS::Store(const std::string& Path, TStream& Source,
                              const std::function<bool(int64_t)>& Progress) {
  CheckHeld(Path);
  if (RunAborted()) throw EQVFTPCanceled(u"Transfer canceled: " + Shown(Path));
  int64_t Done = 0;
  FStop = false;
  try {
    Client().Store(Path, [&](char* Buf, size_t Len) -> size_t {
      const int32_t N = Source.Read(Buf, int32_t(std::min(Len, Chunk)));
      if (N <= 0) return 0;
      Done += N;
      if ((Progress && !Progress(Done)) || RunAborted()) FStop = true;
      return size_t(N);
    });
  } catch (const std::exception& E) {
    FStop = false;
    Fail(ParentOf(Path), E, true);
  }
  FStop = false;
  return Done;
}

// ---- the traverser ----

tQVFTPFolderTraverse::tQVFTPFolderTraverse(TFTPSettings& Settings, bool) {
  FEngine.Passive = true;
  FEngine.Tls = Settings.SecurityMode == 1   ? TFtpTlsMode::Implicit
                : Settings.SecurityMode == 2 ? TFtpTlsMode::Explicit
                                             : TFtpTlsMode::None;
  if (Settings.FTPPort > 0) FEngine.Port = uint16_t(Settings.FTPPort);
}

tQVFTPFolderTraverse::~tQVFTPFolderTraverse() = default;

void tQVFTPFolderTraverse::SetLogin(const std::string& User, const std::string& Password) {
  FEngine.User = User;
  FEngine.Password = Password;
  FAdapter.reset();
}

TdmDozeRAR_CIS& tQVFTPFolderTraverse::Adapter() {
  if (!FAdapter) {
    // Host and port from the base path.
    const size_t Start = HostStart(BasePath);
    if (Start == UnicodeString::npos)
      throw ESideError(TSideErrorKind::GiveUp, u"No FTP address: " + BasePath, 161);
    const size_t End = PathStart(BasePath);
    std::string Host = Native(BasePath.substr(Start, End - Start));
    const size_t At = Host.rfind('@');
    if (At != std::string::npos) Host = Host.substr(At + 1);
    if (!Host.empty() && Host[0] == '[') {
      const size_t Close = Host.find(']');
      if (Close != std::string::npos && Close + 1 < Host.size() && Host[Close + 1] == ':')
        FEngine.Port = uint16_t(std::stoi(Host.substr(Close + 2)));
      Host = Host.substr(1, Close == std::string::npos ? std::string::npos : Close - 1);
    } else if (const size_t Colon = Host.rfind(':'); Colon != std::string::npos) {
      FEngine.Port = uint16_t(std::stoi(Host.substr(Colon + 1)));
      Host = Host.substr(0, Colon);
    }
    FEngine.Host = Host;
    FAdapter = std::make_unique<TdmDozeRAR_CIS>(FEngine);
    FAdapter->TheFTPTraverser = this;
  }
  return *FAdapter;
}

std::string tQVFTPFolderTraverse::ServerPath(const UnicodeString& Path) const {
  std::string P;
  const size_t Start = PathStart(Path);
  if (Start != UnicodeString::npos)
    P = Native(Path.substr(Start));
  else
    P = Join(FCurrent, Native(Path));
  if (P.empty()) P = "/";
  while (P.size() > 1 && P.back() == '/')
    P.pop_back();
  return P;
}

int64_t tQVFTPFolderTraverse::CodeOf(const std::exception& E) const {
  if (const auto* S = dynamic_cast<const ESideError*>(&E)) return S->Code ? S->Code : 59;
  return 59; // unexpected network error
}

bool tQVFTPFolderTraverse::CanSetTimeStampForFiles(bool, bool) {
  return Adapter().CanSetTimes();
}

TSideCapabilities tQVFTPFolderTraverse::Capabilities() {
  TSideCapabilities C = tQVFolderTraverse::Capabilities();
  C.Local = false;
  C.SetFileTimes = Adapter().CanSetTimes() ? cstDefinitelySo : cstNotAtAll;
  C.TimePrecision = Adapter().ListedTimePrecision();
  C.TrailingBlanks = Adapter().TrailingBlanks();
  return C;
}

int32_t tQVFTPFolderTraverse::ChDir(const UnicodeString& Path) {
  const std::string P = ServerPath(Path);
  int32_t R = 0;
  try {
    Adapter().EnterFolder(P);
    FCurrent = P;
  } catch (const ESideError& E) {
    R = int32_t(E.Code ? E.Code : 59);
    // A file is no folder to enter.
    if (E.Kind == TSideErrorKind::Refused) {
      try {
        if (auto S = Adapter().Stat(P); S && !S->Folder) R = 267;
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
    auto S = Adapter().Stat(P);
    SetInOutRes(S ? 0 : 3);
    return S && S->Folder;
  } catch (const std::exception& E) {
    SetInOutRes(CodeOf(E));
    return false;
  }
}

bool tQVFTPFolderTraverse::FileExists(const UnicodeString& Path,
                                      bool NeedToKnowIfIsDirectoryViaLastFileAttributes, int32_t) {
  SetLastFileAttributes(0);
  try {
    auto S = Adapter().Stat(ServerPath(Path));
    SetInOutRes(S ? 0 : 2);
    if (S && S->Folder && NeedToKnowIfIsDirectoryViaLastFileAttributes)
      SetLastFileAttributes(FILE_ATTRIBUTE_DIRECTORY);
    return S.has_value();
  } catch (const std::exception& E) {
    SetInOutRes(CodeOf(E));
    return false;
  }
}

int64_t tQVFTPFolderTraverse::FileSize(const UnicodeString& Path, bool NeedFileTime, int32_t) {
  SetLastFileTime(0);
  try {
    const std::string P = ServerPath(Path);
    auto S = Adapter().Stat(P);
    if (!S || S->Folder) {
      SetInOutRes(2);
      return -1;
    }
    TFileTime T = S->Time;
    // The listing's time may lack the seconds; MDTM has them.
    if (NeedFileTime && Adapter().ListedTimePrecision() > OneSecond)
      if (const TFileTime Exact = Adapter().ModificationTime(P)) T = Exact;
    SetLastFileTime(T);
    SetInOutRes(0);
    return S->Size;
  } catch (const std::exception& E) {
    SetInOutRes(CodeOf(E));
    return -1;
  }
}

int64_t tQVFTPFolderTraverse::FindFirst(const UnicodeString& Path, uint32_t Attr, PDirType& F, bool,
                                        bool, bool, bool, int32_t, int32_t) {
  F = nullptr;
  FListing.clear();
  FNext = 0;
  const std::string Full = ServerPath(Path);
  std::string Folder = ParentOf(Full), Mask = NameOf(Full);
  if (Mask.empty() || Mask == "*.*") Mask = "*";
  int64_t R = 0;
  std::vector<TFtpSideEntry> Items;
  try {
    Items = Adapter().ListFolder(Folder);
  } catch (const std::exception& E) {
    R = CodeOf(E);
    SetErrorMsg(dynamic_cast<const ESideError*>(&E) ? static_cast<const ESideError&>(E).Message()
                                                    : UnicodeString(FromNative(E.what())));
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
    for (TFtpSideEntry& E : Items) {
      if (Single ? E.Name != Mask : (Matcher && !Matcher->Matches(FromNative(E.Name)))) continue;
      const uint32_t A = (E.Folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE) |
                         (E.Name[0] == '.' ? FILE_ATTRIBUTE_HIDDEN : 0);
      if (A & Exclude) continue;
      FListing.push_back(std::move(E));
    }
    if (R == 0 && FListing.empty()) R = 18;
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
  if (FNext >= FListing.size()) {
    SetInOutRes(18);
    return 18;
  }
  const TFtpSideEntry& E = FListing[FNext++];
  if (!F) F = new DirType();
  F->Attr = (E.Folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE) |
            (E.Name[0] == '.' ? FILE_ATTRIBUTE_HIDDEN : 0);
  F->Time = F->CreationTime = F->LastAccessTime = E.Time;
  F->Size = E.Folder ? 0 : E.Size;
  F->Name = FromNative(E.Name);
  if (IsValidUTF8(E.Name.data(), E.Name.size()))
    F->NameUTF8.clear();
  else
    F->NameUTF8 = E.Name;
  F->ReparseTag = 0;
  F->LinkCount = 1;
  F->SetFileIdentity(0, 0);
  F->ListedName.clear();
  F->Flags = E.TimeFlags;
  F->ItemFlags = 0;
  F->Alternates.reset();
  SetInOutRes(0);
  return 0;
}

void tQVFTPFolderTraverse::FindClose(PDirType& F) {
  FListing.clear();
  FNext = 0;
  delete F;
  F = nullptr;
}

bool tQVFTPFolderTraverse::MakeSurePathExists(const UnicodeString& Path, int32_t& Counter,
                                              bool IncludesFileName, bool RaiseException) {
  std::string P = ServerPath(Path);
  if (IncludesFileName) P = ParentOf(P);
  try {
    // From the deepest existing folder down.
    std::vector<std::string> Missing;
    for (std::string At = P; At != "/"; At = ParentOf(At)) {
      std::optional<TFtpSideEntry> S;
      try {
        S = Adapter().Stat(At);
      } catch (const ESideError& E) {
        // Its parent is missing too: made on the way back down.
        if (E.Kind != TSideErrorKind::NotFound) throw;
      }
      if (S && S->Folder) break;
      if (S) throw ESideError(TSideErrorKind::GiveUp, u"A file has this name: " + Shown(At), 267);
      Missing.push_back(At);
    }
    for (auto It = Missing.rbegin(); It != Missing.rend(); ++It) {
      Adapter().MakeFolder(*It);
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
                             ? Join(ParentOf(From), Native(NewName))
                             : ServerPath(NewName);
  try {
    if (!Adapter().Stat(From)) return rrOtherError;
    if (From == To) return rrOK;
    if (Adapter().Stat(To)) return rrDestExists;
    Adapter().Rename(From, To);
    return rrOK;
  } catch (const std::exception& E) {
    SetInOutRes(CodeOf(E));
    SetErrorMsg(FromNative(E.what()));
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
    Adapter().Delete(ServerPath(urlpath));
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
    Adapter().RemoveFolder(ServerPath(urlpath));
  } catch (const std::exception& E) {
    R = CodeOf(E);
    // A folder that is not empty is refused by the server, not missing.
    if (R == 5) R = 145;
  }
  SetInOutRes(R);
  return R;
}

bool tQVFTPFolderTraverse::SetTimestampFromUTC(const UnicodeString& filename, TFileTime timestamp,
                                               TFileTime) {
  try {
    const std::string P = ServerPath(filename);
    if (!Adapter().CanSetTimes() || !Adapter().Stat(P)) return false;
    Adapter().SetTime(P, timestamp);
    return true;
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

void tQVFTPFolderTraverse::QVGet(const UnicodeString& Source, TStream& Dest,
                                 const TQVTransferOptions& O) {
  if (O.SplitSize != 0 || O.Append || O.AutoResume)
    throw ESideError(TSideErrorKind::GiveUp, u"This side cannot resume yet: " + Source, 50);
  const std::string P = ServerPath(Source);
  if (P == "/" || Source.empty() || Source.back() == u'/')
    throw ESideError(TSideErrorKind::GiveUp, u"Not a file: " + Source, 267);
  const int64_t Got = Adapter().Retrieve(P, Dest, O.Progress);
  if (O.ExpectedSize >= 0 && Got != O.ExpectedSize)
    throw ESideError(
        TSideErrorKind::GiveUp,
        u"Size of " + Source + u" is " + IntToStr(Got) + u", not " + IntToStr(O.ExpectedSize), 0);
  if (O.SourceTime) *O.SourceTime = Adapter().ModificationTime(P);
}

void tQVFTPFolderTraverse::QVPut(TStream& Source, const UnicodeString& Dest,
                                 const TQVTransferOptions& O) {
  if (O.SplitSize != 0 || O.Append || O.AutoResume)
    throw ESideError(TSideErrorKind::GiveUp, u"This side cannot split or resume yet: " + Dest, 50);
  const std::string P = ServerPath(Dest);
  if (P == "/") throw ESideError(TSideErrorKind::GiveUp, u"Not a file: " + Dest, 267);
  if (O.TargetTime && !Adapter().CanSetTimes())
    throw ESideError(TSideErrorKind::GiveUp, u"This side keeps its own times: " + Dest, 50);
  FLastPutKnown = false;
  // Before any byte moves.
  Adapter().CheckHeld(P);
  // Lists the folder: a missing or refused one fails here, before any write.
  const auto Old = Adapter().Stat(P);
  if (Old && Old->Folder)
    throw ESideError(TSideErrorKind::GiveUp, u"A folder has this name: " + Dest, 267);
  if (Old && !O.CanOverwrite) throw ESideError(TSideErrorKind::GiveUp, u"File exists: " + Dest, 80);
  // The bytes go to a work file of the program's own, short enough beside
  // a name of 255 bytes; the name gets them only when they are whole.
  static std::atomic<uint64_t> Serial{0};
  std::mt19937_64 Rnd(std::random_device{}() ^ (++Serial << 20));
  char Tag[32];
  snprintf(Tag, sizeof Tag, ".~qv%016llx.tmp", static_cast<unsigned long long>(Rnd()));
  const std::string Work = Join(ParentOf(P), Tag);
  auto Drop = [&] {
    try {
      Adapter().Delete(Work);
    } catch (const std::exception&) {
    }
  };
  try {
    const int64_t Sent = Adapter().Store(Work, Source, O.Progress);
    if (O.ExpectedSize >= 0 && Sent != O.ExpectedSize)
      throw ESideError(TSideErrorKind::Retry,
                       u"Source of " + Dest + u" ended after " + IntToStr(Sent) + u" of " +
                           IntToStr(O.ExpectedSize) + u" bytes",
                       0);
    if (O.TargetTime) Adapter().SetTime(Work, O.TargetTime);
    Adapter().Rename(Work, P);
    FLastPutSize = Sent;
  } catch (...) {
    Drop();
    throw;
  }
  SetLastUploadedFile(Dest);
  if (O.NeedEffectiveDestStamp) {
    const auto New = Adapter().Stat(P);
    if (!New) throw ESideError(TSideErrorKind::Retry, u"Not found after the upload: " + Dest, 2);
    FLastPutTime = New->Time;
    FLastPutSize = New->Size;
    FLastPutKnown = true;
  }
}

void RegisterFtpSide() {
  TSideRegistration R;
  R.Kind = skFTP;
  R.Make = [](TFTPSettings& Settings, tSyncProfilePrep*, bool isRightSide) -> tQVFolderTraverse* {
    return new tQVFTPFolderTraverse(Settings, isRightSide);
  };
  R.Capabilities = KindCapabilities(skFTP);
  R.Capabilities.RenameBits = 15;
  R.Capabilities.Hashes = false;
  R.Capabilities.Resume = false;
  RegisterSide(std::move(R));
}

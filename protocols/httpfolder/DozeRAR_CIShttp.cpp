#include "DozeRAR_CIShttp.h"
#include "HttpFolderProtocol.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "Classes.h"
#include "DozeRARTraverser.h"
#include "IEDproc.h"
#include "QVAnsiStrings.h"
#include "QVGlobal.h"
#include "QVUtilsPaths.h"
#include "QVWideStrings.h"
#include "RemotePaths.h"
#include "SSLServerTrust.h"
#include "SideErrors.h"
#include "RemoteSideRegistration.h"
#include "SideRegistry.h"

namespace {

UnicodeString Shown(const std::string& S) {
  return FromNative(S);
}

uint16_t PortOf(const std::string& Origin) {
  const size_t Colon = Origin.rfind(':');
  return Colon == std::string::npos ? 0 : uint16_t(atoi(Origin.c_str() + Colon + 1));
}

// A folder's page without Last-Modified is made now: its Date is no time
// of the folder's.
TDateTime TimeOfHeaders(const THttpResponse& R, bool Folder, bool* OfReply = nullptr) {
  std::string T = R.Header("Last-Modified");
  if (OfReply) *OfReply = T.empty() && !Folder;
  if (T.empty() && !Folder) T = R.Header("Date");
  return T.empty() ? 0 : ParseRFCDate(T);
}

int64_t SizeOfHeaders(const THttpResponse& R) {
  const std::string L = R.Header("Content-Length");
  if (L.empty() || L.find_first_not_of("0123456789") != std::string::npos || L.size() > 18)
    return -1;
  return std::stoll(L);
}

bool IsRedirect(long Status) {
  return Status >= 300 && Status < 400 && Status != 304;
}

} // namespace

TdmCIShttp::TdmCIShttp() {
  FEngine.Settings().UserAgent = "Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.0)";
}

TdmCIShttp::~TdmCIShttp() = default;

void TdmCIShttp::FTPSetParameters(const TFTPConnectParameters& Params, TFTPSettings& Settings,
                                  bool& ForceUTCAlways) {
  FTPSettings = Settings;
  Aborting = false;
  AvoidHead = false;
  ParseCounter = 0;
  Blacklist.clear();
  KnownFolders.clear();
  TheBaseFolder = Params.BaseFolder;
  TheServer = Params.Prefix + Params.Server;
  while (!TheServer.empty() && TheServer.back() == '/')
    TheServer.pop_back();
  // The side's port setting (the web GUI's dialog gives it) where the URL
  // names none; 21, 22, 80 and 443 are the defaults stored profiles carry.
  const int32_t OwnPort = Settings.FTPPort;
  const size_t HostAt = Params.Prefix.size();
  const size_t Bracket = TheServer.rfind(']');
  const bool UrlPort =
      TheServer.find(':', Bracket == std::string::npos ? HostAt : Bracket) != std::string::npos;
  if (!UrlPort && OwnPort > 0 && OwnPort < 65536 && OwnPort != 21 && OwnPort != 22 &&
      OwnPort != 80 && OwnPort != 443)
    TheServer += ":" + std::to_string(OwnPort);
  THttpSettings& S = FEngine.Settings();
  S.User = Params.User;
  S.Password = Params.Password;
  S.Auth = THttpAuth::Any;
  S.TimeoutMs = Params.TimeoutMs;
  S.Proxy = TNetProxy();
  if (Settings.ProxyType > 0 && !Settings.sProxyHost.empty()) {
    S.Proxy.Kind = TNetProxy::Http;
    S.Proxy.Host = Settings.sProxyHost;
    S.Proxy.Port = uint16_t(Settings.ProxyPort);
    S.Proxy.User = Settings.sProxyUser;
    S.Proxy.Password = Settings.sProxyPassword;
    S.ProxyAuth = Settings.ProxyType == 1 ? THttpAuth::Any : THttpAuth::Basic;
  }
  // A certificate the default check refused goes to the side's trust.
  const uint16_t Port = PortOf(THttpEngine::UrlOrigin(TheServer));
  S.VerifyHook = [this, Port](const TTlsCertInfo& I) {
    return SSLServerTrustHook(SSLTrust, Port)(I);
  };
  FTPCurrentDir = Params.BaseFolder.empty() ? AnsiString("/") : Params.BaseFolder;
  ForceUTCAlways = true;
  ListedFolders.clear();
  InferredFolders.clear();
  LinkedFolders.clear();
  ListedItems.clear();
  Pending.clear();
  // The profile's settings of web folders, where a run gave them.
  if (tQVFTPFolderTraverse* T = Traverser(); T && T->RunHooks.HtmlPages) {
    const TRemoteRunHooks::THtmlPages& H = *T->RunHooks.HtmlPages;
    HeadEveryItem = H.HeadEveryItem;
    IndexPagesOfLinkedFolders = H.IndexPagesOfLinkedFolders;
    ParseLimit = H.ParseLimit > 0 ? H.ParseLimit : 0;
    ExactSizes = H.ExactSizes;
    LocalCopyOfPages = H.LocalCopyOfPages;
  }
}

void TdmCIShttp::FTPConnect(int32_t, bool, bool) {
  Aborting = false;
  FEngine.ResetAbort();
  if (THttpEngine::UrlOrigin(TheServer).empty())
    throw EQVFTPErrorDoNotRetry(u"http: no server specified in the URL.");
}

void TdmCIShttp::FTPDisconnect() {
  FEngine.Close();
}

void TdmCIShttp::FTPAbort() {
  Aborting = true;
  FEngine.Abort();
}

void TdmCIShttp::FTPChangeDir(const AnsiString& AFolder) {
  Aborting = false;
  FEngine.ResetAbort();
  std::string To;
  if (!AFolder.empty() && AFolder != "/" && AFolder[0] != '/')
    To = RemoteJoin(FTPCurrentDir.empty() ? std::string("/") : FTPCurrentDir, AFolder);
  else
    To = AFolder.empty() ? std::string("/") : std::string(AFolder);
  // Only a folder the server has can be entered: a missing one or a file
  // fails here, not as an empty listing later.
  if (!KnownFolders.count(To)) {
    const THeadResult H = Head(MakeURL(To, true), To);
    if (H.ContentType.find("text/html") == std::string::npos)
      throw ESideError(TSideErrorKind::NotFound, u"Not a folder: " + Shown(To), 3);
    KnownFolders.insert(To);
  }
  FTPCurrentDir = To;
}

void TdmCIShttp::FTPMakeDir(const AnsiString&) {
  throw ESideError(TSideErrorKind::Refused, u"Forbidden: HTTP MkDir not supported.", 5);
}

std::string TdmCIShttp::PathOf(const std::string& Name) const {
  const std::string Current = FTPCurrentDir.empty() ? std::string("/") : std::string(FTPCurrentDir);
  if (Name.empty()) return Current;
  if (Name[0] == '/') return Name;
  return RemoteJoin(Current, Name);
}

std::string TdmCIShttp::MakeURL(const std::string& Path, bool Folder) const {
  if (TheServer.empty()) throw EQVFTPErrorDoNotRetry(u"http: no server specified in the URL.");
  bool Above = false;
  const std::string Clean = RemoteCleanPath(Path, Above);
  // Names are bytes: a ".." of a name never climbs above the side.
  if (Above) throw ESideError(TSideErrorKind::GiveUp, u"A path above the side: " + Shown(Path), 87);
  std::string U = TheServer + URLEncodeAnsi(Clean, 0, true);
  if (Folder && U.back() != '/') U += '/';
  return U;
}

bool TdmCIShttp::RetryAfter(const std::exception& E, long Status, int Attempt) {
  if (Attempt >= 5 || Aborting || EnquireAbort()) return false;
  bool Candidate = Status == 500;
  if (const auto* T = dynamic_cast<const EHttpTransportError*>(&E)) {
    const int C = T->SocketCode;
    Candidate = C == 10049 || C == 10053 || C == 10054 || C == 10038;
  }
  if (!Candidate) return false;
  for (int Waited = 0; Waited < RetryWaitMs && !Aborting; Waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !Aborting;
}

[[noreturn]] void TdmCIShttp::FailStatus(const THttpResponse& R, const std::string& Shown) {
  const UnicodeString What =
      u"HTTP " + IntToStr(int64_t(R.Status)) + u" " + FromNative(R.Reason) + u": " + ::Shown(Shown);
  if (R.Status == 413 || R.Status == 507)
    throw EQVFTPAllocationExceeded(u"Der Online-Speicherplatz ist voll.");
  if (IsRedirect(R.Status))
    throw EQVFTPNoRedirection(u"Redirection not supported (redirect URL was " +
                              FromNative(R.Header("Location")) + u".");
  if (R.Status == 404 || R.Status == 410) throw ESideError(TSideErrorKind::NotFound, What, 3);
  if (R.Status == 401 || R.Status == 403) throw ESideError(TSideErrorKind::Refused, What, 5);
  throw ESideError(R.Status >= 500 ? TSideErrorKind::Retry : TSideErrorKind::GiveUp, What, 59);
}

THttpResponse TdmCIShttp::Send(THttpRequest& R, const std::string& Shown,
                               const std::function<void()>& Reset) {
  for (int Attempt = 0;; ++Attempt) {
    if (Aborting || EnquireAbort()) throw EQVFTPCanceled(u"Operation abgebrochen");
    try {
      THttpResponse A = FEngine.Perform(R);
      if (A.Status == 500 && RetryAfter(std::runtime_error("500"), 500, Attempt)) {
        if (Reset) Reset();
        continue;
      }
      return A;
    } catch (const ENetAborted&) {
      throw EQVFTPCanceled(u"Operation abgebrochen");
    } catch (const EHttpTransportError& E) {
      if (RetryAfter(E, 0, Attempt)) {
        if (Reset) Reset();
        continue;
      }
      throw ESideError(TSideErrorKind::Retry, FromNative(E.what()) + u": " + ::Shown(Shown), 59);
    } catch (const ENetCertificateRefused& E) {
      throw ESideError(TSideErrorKind::Refused, FromNative(E.what()) + u": " + ::Shown(Shown), 5);
    }
  }
}

UnicodeString TdmCIShttp::LocalCopyName(const std::string& Url, const std::string& Path) {
  tQVFTPFolderTraverse* T = Traverser();
  if (!LocalCopyOfPages || !T || Url.empty()) return UnicodeString();
  const bool Folder = Url.back() == '/';
  if (!Folder && !IsHtmlOrScriptUrlAnsi(Path)) return UnicodeString();
  return FromNative(TheServer + Path + (Folder && Path.back() != '/' ? "/" : ""));
}

TdmCIShttp::THeadResult TdmCIShttp::Head(const std::string& Url, const std::string& Shown) {
  // A URL that failed fails again as it did, without a request.
  if (const auto B = Blacklist.find(Url); B != Blacklist.end()) throw B->second;
  // A page the other side keeps answers from there.
  if (const UnicodeString Copy = LocalCopyName(Url, Shown);
      !Copy.empty() && Traverser()->RunHooks.LocalCopyProperties) {
    THeadResult H;
    UnicodeString Type;
    if (Traverser()->RunHooks.LocalCopyProperties(*Traverser(), Copy, H.Time, H.Size, Type) &&
        H.Size >= 0) {
      H.Status = 200;
      H.ContentType = UTF8Encode(Type);
      return H;
    }
  }
  for (;;) {
    THttpRequest R;
    R.Method = AvoidHead ? "GET" : "HEAD";
    R.Url = Url;
    // The body of a GET in HEAD's place is not wanted.
    R.Sink = [](const char*, size_t) { return true; };
    R.WantBody = [](long) { return false; };
    try {
      const THttpResponse A = Send(R, Shown, nullptr);
      if ((A.Status == 400 || A.Status == 405 || A.Status == 501) && !AvoidHead) {
        AvoidHead = true;
        continue;
      }
      if (A.Status < 200 || A.Status >= 300) FailStatus(A, Shown);
      THeadResult H;
      H.Status = A.Status;
      H.Size = SizeOfHeaders(A);
      // Some servers give no length for an empty file's HEAD: its GET tells.
      if (H.Size < 0 && Url.back() != '/') H.Size = SizeByGet(Url, Shown);
      H.Time = TimeOfHeaders(A, Url.back() == '/', &H.TimeOfReply);
      H.ContentType = A.Header("Content-Type");
      return H;
    } catch (const EQVFTPCanceled&) {
      throw;
    } catch (const ESideError& E) {
      Blacklist.emplace(Url, E);
      throw;
    } catch (const std::exception& E) {
      Blacklist.emplace(Url, ESideError(SideErrorKindOf(E), FromNative(E.what()), 59));
      throw;
    }
  }
}

int64_t TdmCIShttp::SizeByGet(const std::string& Url, const std::string& Shown) {
  int64_t Count = 0;
  THttpRequest R;
  R.Url = Url;
  R.Sink = [&](const char*, size_t N) {
    Count += int64_t(N);
    return true;
  };
  R.WantBody = [](long S) { return S >= 200 && S < 300; };
  const THttpResponse A = Send(R, Shown, [&] { Count = 0; });
  if (A.Status < 200 || A.Status >= 300) FailStatus(A, Shown);
  return Count;
}

void TdmCIShttp::FTPListDirectory(const AnsiString& ASpecifier, uint32_t, bool, bool, bool, bool) {
  ListFolder(PathOf(ASpecifier), false);
}

std::string TdmCIShttp::BasePathOf() const {
  std::string B = TheBaseFolder.empty() ? std::string("/") : std::string(TheBaseFolder);
  if (B[0] != '/') B.insert(0, 1, '/');
  while (B.size() > 1 && B.back() == '/')
    B.pop_back();
  return B;
}

std::string TdmCIShttp::ReadPage(const std::string& Url, const std::string& Shown) {
  PageTooLarge = false;
  if (ParseLimit > 0 && ParseCounter >= ParseLimit)
    throw ESideError(TSideErrorKind::GiveUp,
                     u"More pages than the profile lets parse: " + ::Shown(Shown), 59);
  // The other side's copy of a page stands for it, but for the base
  // folder's own page: what the site holds is read from that one on.
  const UnicodeString Copy = LocalCopyName(Url, Shown);
  const bool BasePage = Url.back() == '/' && Shown == BasePathOf();
  if (!Copy.empty() && !BasePage && Traverser()->RunHooks.ReadLocalCopy) {
    TMemoryStream M;
    if (Traverser()->RunHooks.ReadLocalCopy(*Traverser(), Copy, M) && M.Size() <= MaxPageBytes) {
      ++ParseCounter;
      return std::string(static_cast<const char*>(M.Memory()), size_t(M.Size()));
    }
  }
  std::string Page;
  bool& TooLarge = PageTooLarge;
  THttpRequest R;
  R.Url = Url;
  R.Sink = [&](const char* D, size_t N) {
    if (int64_t(Page.size() + N) > MaxPageBytes) {
      TooLarge = true;
      return false;
    }
    Page.append(D, N);
    return true;
  };
  R.WantBody = [](long S) { return S >= 200 && S < 300; };
  THttpResponse A;
  try {
    A = Send(R, Shown, [&] { Page.clear(); });
  } catch (const ESideError&) {
    if (TooLarge)
      throw ESideError(TSideErrorKind::GiveUp, u"The folder's page is too large: " + ::Shown(Shown),
                       59);
    throw;
  }
  if (A.Status < 200 || A.Status >= 300) FailStatus(A, Shown);
  ++ParseCounter;
  if (!Copy.empty() && Traverser()->RunHooks.KeepLocalCopy) {
    TMemoryStream M;
    if (!Page.empty()) M.WriteBuffer(Page.data(), int32_t(Page.size()));
    const TDateTime Time = TimeOfHeaders(A, true);
    if (!Traverser()->RunHooks.KeepLocalCopy(*Traverser(), Copy, M, Time > 100 ? Time : NowUTC()))
      ThreadLogLine(u"The page is not kept on the other side: " + ::Shown(Shown));
  }
  return Page;
}

void TdmCIShttp::TakeLinks(const THtmlPage& P, const std::string& Folder, bool AllLate,
                           TFolderItems& Items) {
  // Links reach below the side's base only; a folder above it (the base's
  // parent, asked about the base) below itself.
  std::string Base = BasePathOf();
  if (Base != "/" && Folder != Base && Folder.compare(0, Base.size() + 1, Base + "/") != 0)
    Base = Folder;
  for (const THtmlLink& L : P.Links) {
    // Sort links of an index page ask the same page again.
    if (P.Index && L.Value.size() >= 3 && L.Value[0] == '?' && L.Value[2] == '=') continue;
    std::vector<std::string> Path;
    bool Slash = false;
    // An escaped ".." is still no name: no side may hold it.
    if (!ResolveSiteLink(L.Value, TheServer, Folder, Base, Path, Slash) ||
        std::any_of(Path.begin(), Path.end(),
                    [](const std::string& N) { return N == "." || N == ".."; })) {
      ThreadLogLine(u"Ignoring link: " + Shown(L.Value));
      continue;
    }
    TLinked I;
    I.Folder = Slash;
    I.FromPage = true;
    I.Time = L.Time;
    if (!Slash) {
      I.Size = L.Size;
      I.Approx = L.SizeApproximate;
    }
    AddLinked(Path, I, Folder, AllLate, Items);
  }
}

namespace {
std::string JoinSegments(const std::vector<std::string>& Path, size_t Count) {
  std::string R;
  for (size_t i = 0; i < Count; ++i)
    R += "/" + Path[i];
  return R.empty() ? std::string("/") : R;
}

// A name a page links as a file and as a folder is the folder.
void Keep(std::map<std::string, TdmCIShttp::TLinked>& Into, const std::string& Name,
          const TdmCIShttp::TLinked& I) {
  auto [It, New] = Into.emplace(Name, I);
  if (!New && I.Folder && !It->second.Folder) It->second = I;
  if (!New && I.FromPage) It->second.FromPage = true;
}
} // namespace

void TdmCIShttp::AddLinked(const std::vector<std::string>& Path, const TLinked& I,
                           const std::string& Folder, bool AllLate, TFolderItems& Items) {
  const std::string Parent = JoinSegments(Path, Path.size() - 1);
  const std::string Full = JoinSegments(Path, Path.size());
  const std::string& Name = Path.back();
  if (I.Folder && I.FromPage) LinkedFolders.insert(Full);
  if (Parent == Folder && !AllLate) {
    Keep(Items.Direct, Name, I);
    return;
  }
  // A folder the scan has passed gets the item late; any other keeps it
  // until it is listed itself.
  if (AllLate || ListedFolders.count(Parent)) {
    Keep(Items.Late[Parent], Name, I);
    return;
  }
  Keep(Pending[Parent], Name, I);
  // Its folder is known from the link: the folders on the way to it are
  // named in theirs.
  KnownFolders.insert(Parent);
  InferredFolders.insert(Parent);
  const std::string Base = BasePathOf();
  const size_t BaseDepth = Base == "/" ? 0 : size_t(std::count(Base.begin(), Base.end(), '/'));
  if (Path.size() - 1 > BaseDepth) {
    TLinked Up;
    Up.Folder = true;
    AddLinked(std::vector<std::string>(Path.begin(), Path.end() - 1), Up, Folder, AllLate, Items);
  }
}

bool TdmCIShttp::Complete(const std::string& Path, TLinked& I) {
  // A folder is asked too: a page may link one the server does not have,
  // whose listing would fail the run.
  // A rounded size ("1.2K") is no file's size: asked for unless the profile
  // lets it stand.
  const bool Ask =
      I.Folder || HeadEveryItem || I.Size < 0 || I.Time <= 100 || (I.Approx && ExactSizes);
  if (!Ask) return true;
  THeadResult H;
  try {
    H = Head(MakeURL(Path, I.Folder), Path);
  } catch (const ESideError& E) {
    // A link to a file the server does not have is no file of it; one it
    // refuses is there all the same (its own listing or read fails), never
    // gone.
    // A folder known only from links below it is there without a page of
    // its own when one of those links leads to something.
    if (E.Kind == TSideErrorKind::NotFound)
      return I.Folder && InferredFolders.count(Path) && !LinkedFolders.count(Path) &&
             AnyLinkedBelow(Path);
    if (E.Kind == TSideErrorKind::Refused) return true;
    throw;
  } catch (const EQVFTPNoRedirection&) {
    return false;
  }
  if (!I.Folder && H.Size >= 0) {
    I.Size = H.Size;
    I.Approx = false;
  }
  // The page's time beats the moment of the reply.
  if (H.Time > 100 && !(H.TimeOfReply && I.Time > 100)) I.Time = H.Time;
  return true;
}

bool TdmCIShttp::AnyLinkedBelow(const std::string& Folder) {
  const auto It = Pending.find(Folder);
  if (It == Pending.end()) return false;
  // A copy: asking may add to what is pending.
  for (const auto& [Name, I] : std::map<std::string, TLinked>(It->second)) {
    TLinked Got = I;
    if (Complete(RemoteJoin(Folder, Name), Got)) return true;
  }
  return false;
}

void TdmCIShttp::RefuseChain(const std::string& Folder, const TFolderItems& Items) {
  std::string Listed;
  for (const auto& [Name, I] : Items.Direct)
    Listed += Name + (I.Folder ? "/ " : " ") + std::to_string(I.Size) + " " +
              std::to_string(I.Time) + "\n";
  // A link on the server back to a folder above makes the same page below
  // it again and again, until the path is too long for the server.
  const std::string Base = BasePathOf();
  for (std::string Up = Folder; Up.size() > Base.size() && Up.rfind('/') != std::string::npos;) {
    Up = Up.substr(0, std::max<size_t>(Up.rfind('/'), 1));
    if (const auto It = ListedItems.find(Up); It != ListedItems.end() && It->second == Listed)
      throw ESideError(TSideErrorKind::GiveUp,
                       u"An endless chain of folders: " + Shown(Folder) + u" lists what " +
                           Shown(Up) + u" does",
                       59);
  }
  ListedItems[Folder] = std::move(Listed);
}

void TdmCIShttp::ListFolder(const std::string& Folder, bool AllLate) {
  DirectoryListing = std::make_unique<TQVFTPListItems>();
  ++ListingGeneration;
  DirListingBase = Folder;
  TFolderItems Items;
  // A folder known only from deeper links may have no page of its own: its
  // items are those links.
  const bool OnlyLinked = InferredFolders.count(Folder) && !LinkedFolders.count(Folder);
  bool ReadOwnPage = !OnlyLinked || IndexPagesOfLinkedFolders || AllLate;
  const std::string Url = MakeURL(Folder, true);
  THeadResult H;
  if (ReadOwnPage) {
    try {
      // A folder that cannot be read fails its listing: it is never empty.
      H = Head(Url, Folder);
      if (H.ContentType.find("text/html") == std::string::npos)
        throw ESideError(TSideErrorKind::GiveUp, u"Not a folder's page: " + Shown(Folder), 267);
    } catch (const ESideError& E) {
      if (!OnlyLinked || (E.Kind != TSideErrorKind::NotFound && E.Kind != TSideErrorKind::Refused &&
                          E.Code != 267))
        throw;
      ReadOwnPage = false;
    }
  }
  std::set<std::string> Parsed;
  if (ReadOwnPage) {
    const THtmlPage P = ScanHtmlPage(ReadPage(Url, Folder));
    if (!P.Html)
      throw ESideError(TSideErrorKind::GiveUp, u"not an HTML file: " + Shown(Folder), 59);
    TakeLinks(P, Folder, AllLate, Items);
  }
  ListedFolders.insert(Folder);
  KnownFolders.insert(Folder);
  if (auto It = Pending.find(Folder); It != Pending.end()) {
    for (const auto& [Name, I] : It->second)
      Keep(Items.Direct, Name, I);
    Pending.erase(It);
  }
  // The folder's other pages are read too: what they link belongs to it.
  for (bool More = true; More;) {
    More = false;
    for (const auto& [Name, I] : std::map<std::string, TLinked>(Items.Direct)) {
      if (I.Folder || !IsHtmlOrScriptUrlAnsi(Name) || !Parsed.insert(Name).second) continue;
      const std::string Path = RemoteJoin(Folder, Name);
      std::string Page;
      try {
        Page = ReadPage(MakeURL(Path, false), Path);
      } catch (const ESideError& E) {
        // A page the server does not have links nothing. One it refuses or
        // fails to send would leave its links out: the folder would read
        // as missing them, and a mirror would delete them.
        // A page over the size limit is a document more than an index: it
        // is listed and copied as a file all the same.
        if (E.Kind == TSideErrorKind::NotFound) continue;
        if (PageTooLarge) {
          ThreadLogLine(u"Not read for links, too large: " + Shown(Path));
          continue;
        }
        throw;
      }
      const THtmlPage P = ScanHtmlPage(Page);
      if (!P.Html) continue;
      TakeLinks(P, Folder, AllLate, Items);
      More = true;
    }
  }
  if (ReadOwnPage && !Items.Direct.empty()) RefuseChain(Folder, Items);
  if (AllLate) {
    for (auto& [Name, I] : Items.Direct)
      Keep(Items.Late[Folder], Name, I);
    Items.Direct.clear();
  }
  for (auto& [Name, I] : Items.Direct) {
    const std::string Path = RemoteJoin(Folder, Name);
    TLinked Got = I;
    if (!Complete(Path, Got)) continue;
    if (Got.Folder) KnownFolders.insert(Path);
    TQVFTPListItem* L = DirectoryListing->Add();
    L->SetUTF8FileName(Name);
    L->SetItemType(Got.Folder ? ditDirectory : ditFile);
    L->SetSize(Got.Folder ? 0 : Got.Size);
    L->SetSizeAvail(Got.Folder || Got.Size >= 0);
    L->SetSizeApproximate(Got.Approx);
    L->SetModifiedDate(Got.Time > 100 ? Got.Time : 0);
    L->SetModifiedAvail(Got.Time > 100);
    L->SetTimeIsUtc(true);
  }
  HandOverLate(Items);
}

void TdmCIShttp::HandOverLate(TFolderItems& Items) {
  tQVFTPFolderTraverse* T = Traverser();
  if (!T || !T->RunHooks.LateAddEntry) return;
  std::exception_ptr Failed;
  // Folders first: the items in them follow.
  for (const bool Folders : {true, false})
    for (auto& [Parent, Names] : Items.Late)
      for (auto& [Name, I] : Names) {
        if (I.Folder != Folders) continue;
        const std::string Path = RemoteJoin(Parent, Name);
        // The run's paths take a backslash for a delimiter: such a name
        // reaches it only as a folder's own listing, which refuses it.
        if (Path.find('\\') != std::string::npos) {
          ThreadLogLine(u"Ignoring link: " + Shown(Path));
          continue;
        }
        try {
          TLinked Got = I;
          if (!Complete(Path, Got)) continue;
          if (Got.Folder) KnownFolders.insert(Path);
          T->RunHooks.LateAddEntry(*T, Raw2Wide(AnsiString(TheServer + Path)),
                                   Got.Time > 100 ? Got.Time : 0, Got.Folder ? 0 : Got.Size,
                                   !Got.Folder && IsHtmlOrScriptUrlAnsi(Name), Got.Folder);
        } catch (const EQVFTPCanceled&) {
          throw;
        } catch (const std::exception& E) {
          // One link that fails takes nothing else with it, but the listing
          // fails in the end: the item is not missing from the side.
          ThreadLogLine(u"Exception " + FromNative(E.what()) + u": " + Shown(Path));
          if (!Failed) Failed = std::current_exception();
        }
      }
  if (Failed) std::rethrow_exception(Failed);
}

void TdmCIShttp::FTPReadSpecificFiles(const AnsiString& theItems, bool _ClearBuffers,
                                      bool _AllFilesAreLate) {
  if (_ClearBuffers) Pending.clear();
  const std::string Folder = PathOf("");
  if (theItems.empty()) {
    ListFolder(Folder, _AllFilesAreLate);
    if (_AllFilesAreLate) DirectoryListing = std::make_unique<TQVFTPListItems>();
    return;
  }
  // Named items are read for the late pass only: a profile's selection
  // names what the scan lists anyway.
  if (!_AllFilesAreLate) return;
  std::vector<std::string> Names;
  std::string Cur;
  for (const char C : std::string(theItems) + "\n") {
    if (C == '\r' || C == '\n' || C == '\t' || C == '\f' || C == ';' || C == 16) {
      Cur = TrimAnsi(Cur);
      if (!Cur.empty()) Names.push_back(Cur);
      Cur.clear();
    } else {
      Cur += C;
    }
  }
  std::exception_ptr Failed;
  for (const std::string& N : Names) {
    if (N.find('*') != std::string::npos || N == "(all)" || N == "(alle)") continue;
    // A page found late: what it links is late too.
    if (!IsHtmlOrScriptUrlAnsi(N)) continue;
    const std::string Path = PathOf(N);
    try {
      TFolderItems Items;
      const THtmlPage P = ScanHtmlPage(ReadPage(MakeURL(Path, false), Path));
      if (P.Html) TakeLinks(P, Folder, true, Items);
      HandOverLate(Items);
    } catch (const EQVFTPCanceled&) {
      throw;
    } catch (const std::exception& E) {
      ThreadLogLine(u"Missing or inaccessible URL: " + Shown(Path) + u" (" + FromNative(E.what()) +
                    u")");
      // Only a page the server does not have links nothing.
      const auto* S = dynamic_cast<const ESideError*>(&E);
      if (!(S && S->Kind == TSideErrorKind::NotFound) && !PageTooLarge && !Failed)
        Failed = std::current_exception();
    }
  }
  if (Failed) std::rethrow_exception(Failed);
}

void TdmCIShttp::FTPReadSpecificFiles(TStringList* theItems, bool _ClearBuffers,
                                      bool _AllFilesAreLate) {
  AnsiString All;
  for (int32_t i = 0; theItems && i < theItems->GetCount(); ++i)
    All += UTF8Encode(theItems->Get(i)) + "\n";
  FTPReadSpecificFiles(All, _ClearBuffers, _AllFilesAreLate);
}

int64_t TdmCIShttp::FTPGetSizeAndTimestampAndDirAttr(const AnsiString& ASourceFile,
                                                     TDateTime& Timestamp, bool& IsDirectory) {
  const std::string Path = PathOf(ASourceFile);
  const THeadResult H = Head(MakeURL(Path, false), Path);
  // The moment of the reply is no time of the file's: the listing's stands.
  Timestamp = H.TimeOfReply ? 0 : H.Time;
  IsDirectory = false;
  return H.Size;
}

int32_t TdmCIShttp::FTPStatOneEntry(const AnsiString& APath, TQVFTPListItem& Into) {
  const std::string Path = PathOf(APath);
  const std::string Base = BasePathOf();
  if (Base != "/" && Path.compare(0, Base.size() + 1, Base + "/") == 0) return -1;
  if (Path == "/") return -1;
  try {
    const THeadResult H = Head(MakeURL(Path, true), Path);
    if (H.ContentType.find("text/html") == std::string::npos) return -1;
    if (H.Time > 100) Into.SetModifiedDate(H.Time);
    Into.SetModifiedAvail(H.Time > 100);
  } catch (const ESideError& E) {
    if (E.Kind == TSideErrorKind::NotFound) return 0;
    if (E.Kind != TSideErrorKind::Refused) throw;
  }
  Into.SetUTF8FileName(Path.substr(Path.rfind('/') + 1));
  Into.SetItemType(ditDirectory);
  Into.SetSize(0);
  Into.SetSizeAvail(true);
  Into.SetTimeIsUtc(true);
  return 1;
}

bool TdmCIShttp::FTPCheckOneFileDirectly(const AnsiString& Path, int64_t& Size,
                                         TDateTime& ModifiedDate, bool isFolder) {
  try {
    const std::string P = PathOf(Path);
    const THeadResult H = Head(MakeURL(P, isFolder), P);
    Size = H.Size;
    ModifiedDate = H.Time;
    return true;
  } catch (const ESideError& E) {
    // Only the server's "not there" is an answer; what it refuses to show
    // is there (a folder whose listing is refused, above all). A failed
    // request would let a mirror delete the other side's copy.
    if (E.Kind == TSideErrorKind::NotFound) return false;
    if (E.Kind != TSideErrorKind::Refused) throw;
    Size = -1;
    ModifiedDate = 0;
    return true;
  }
}

void TdmCIShttp::FTPGet(const AnsiString& ASourceFile, TStream* ADest, bool) {
  const std::string Path = PathOf(ASourceFile);
  const std::string Url = MakeURL(Path, false);
  NotifyFTPWorkBegin(0, false);
  const int64_t Start = ADest->Position();
  int64_t Done = 0;
  bool Stopped = false;
  THttpRequest R;
  R.Url = Url;
  R.Sink = [&](const char* D, size_t N) {
    ADest->WriteBuffer(D, int32_t(N));
    Done += int64_t(N);
    if (Done > 10000) NotifyFTPWork(Done, 0, false);
    if (EnquireAbort()) Stopped = true;
    return !Stopped;
  };
  R.WantBody = [](long S) { return S >= 200 && S < 300; };
  THttpResponse A;
  try {
    A = Send(R, Path, [&] {
      ADest->Seek(Start, soBeginning);
      ADest->SetSize(Start);
      Done = 0;
    });
  } catch (const ESideError&) {
    if (Stopped) throw EQVFTPCanceled(u"Operation abgebrochen");
    throw;
  }
  if (A.Status < 200 || A.Status >= 300) FailStatus(A, Path);
  const int64_t Expected = SizeOfHeaders(A);
  if (Expected >= 0 && Expected != Done)
    throw ESideError(TSideErrorKind::Retry,
                     u"The server sent " + IntToStr(Done) + u" of " + IntToStr(Expected) +
                         u" bytes: " + Shown(Path),
                     59);
}

void TdmCIShttp::FTPPut(TStream*, const TFileTime*, const TFileTime*, const AnsiString&,
                        const AnsiString&, int64_t, int64_t, TDateTime*) {
  throw ESideError(TSideErrorKind::Refused, u"Forbidden: HTTP Put not supported.", 5);
}

void TdmCIShttp::FTPPut(const UnicodeString&, const TFileTime*, const TFileTime*, const AnsiString&,
                        const AnsiString&, int64_t, int64_t, TDateTime*) {
  throw ESideError(TSideErrorKind::Refused, u"Forbidden: HTTP Put not supported.", 5);
}

void TdmCIShttp::FTPDelete(const AnsiString&) {
  // A web folder's side is read from only.
  throw ESideError(TSideErrorKind::Refused, u"Forbidden: HTTP Delete not supported.", 5);
}

void TdmCIShttp::FTPRemoveDir(const AnsiString&) {
  throw ESideError(TSideErrorKind::Refused, u"Forbidden: HTTP Delete not supported.", 5);
}

void TdmCIShttp::AdjustCapabilities(TSideCapabilities& C) {
  C.Writes = false;
  C.TimePrecision = 10'000'000;
  C.Rename = TRenameAbilities();
  C.SetFileTimes = cstNotAtAll;
  C.SetFolderTimes = false;
  C.Resume = false;
  C.Hashes = false;
  C.DeleteFolders = false;
  C.VerifyCopies = false;
}

void RegisterHttpFolderSide() {
  // What its profiles and settings texts hold of it.
  RegisterHttpFolderProtocol();
  RegisterAdapter(7, [](tQVFTPFolderTraverse&) -> TdmDozeRAR_Base* { return new TdmCIShttp; });
  TSideRegistration R = RemoteSideRegistration(skHTTP);
  TdmCIShttp().AdjustCapabilities(R.Capabilities);
  RegisterSide(std::move(R));
}

#include "WebListing.h"

#include <pthread.h>

#include <algorithm>
#include <map>
#include <optional>

#include "Beneath.h"
#include "BasicsPaths.h"
#include "Classes.h"
#include "DozeRAR_BaseDM.h"
#include "DozeRARTraverser.h"
#include "Hex.h"
#include "IEDproc.h"
#include "QVFolderTraverse.h"
#include "QVGlobal.h"
#include "QVUtilsPaths.h"
#include "SyncAppBase.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfileRunClass.h"
#include "WebEndpoints.h"
#include "WebJson.h"
#include "WebRequest.h"
#include "WebSession.h"
#include "WebStoragePaths.h"
#include "WinErrors.h"

namespace {

std::atomic<int32_t> LiveListingThreads{0};

// Guards every session's listing thread and browse profile: the requests of
// one session run on several connection threads.
std::mutex BrowseLock;

constexpr int32_t MaxExpandDepth = 256;

UnicodeString SideStoredPath(const tSyncProfileRun& P, bool Right) {
  return Right ? P.StoredRightPath : P.StoredLeftPath;
}

bool SameServer(const UnicodeString& A, const UnicodeString& B) {
  return LowerCase(UrlServerPart(A)) == LowerCase(UrlServerPart(B));
}

// The selection form of a path: without its root, "\" between its levels.
UnicodeString SelectionValue(const UnicodeString& Path) {
  UnicodeString V = StripPathRoot(Path);
  std::replace(V.begin(), V.end(), u'/', u'\\');
  return V;
}

UnicodeString Quoted(const UnicodeString& S) {
  return u"\"" + JsonEscapeW(S) + u"\"";
}

UnicodeString JsonBool(bool B) {
  return B ? u"true" : u"false";
}

std::shared_ptr<TListingThread> MakeListingThread(std::shared_ptr<tSyncProfileRun> Profile,
                                                  const UnicodeString& Token) {
  TListingThread* T = TQVThread::Create<TListingThread>(std::move(Profile), Token);
  // The session's end lets it go; it frees itself once its job is over.
  return std::shared_ptr<TListingThread>(T, [](TListingThread* Gone) { Gone->LetGo(); });
}

// The last value of a query item by name, decoded to the bytes sent: a
// name that is not UTF-8 comes back byte for byte.
std::optional<UnicodeString> RawQueryItem(const AnsiString& Query, const AnsiString& Name) {
  std::optional<UnicodeString> Found;
  size_t At = 0;
  while (At <= Query.size()) {
    size_t End = Query.find('&', At);
    if (End == AnsiString::npos) End = Query.size();
    const AnsiString Item = Query.substr(At, End - At);
    const size_t Eq = Item.find('=');
    if (Item.substr(0, Eq) == Name) {
      AnsiString Bytes;
      const AnsiString V = Eq == AnsiString::npos ? AnsiString() : Item.substr(Eq + 1);
      for (size_t I = 0; I < V.size(); ++I) {
        const int High = I + 2 < V.size() ? HexDigitValue(char32_t(uint8_t(V[I + 1]))) : -1;
        const int Low = I + 2 < V.size() ? HexDigitValue(char32_t(uint8_t(V[I + 2]))) : -1;
        if (V[I] == '%' && High >= 0 && Low >= 0) {
          Bytes += char(High * 16 + Low);
          I += 2;
        } else {
          Bytes += V[I] == '+' ? ' ' : V[I];
        }
      }
      Found = FromNative(Bytes);
    }
    At = End + 1;
  }
  return Found;
}

UnicodeString RequestItem(const TWebRequest& R, const char* Name) {
  if (auto V = RawQueryItem(R.QueryParams, Name)) return *V;
  return R.Param(UTF8Decode(Name));
}

void TextReply(TWebReply& Reply, const AnsiString& Text, const char* Type) {
  Reply.ContentType = Type;
  Reply.ContentText = Text;
}

void ReplyDirectoryListing(TWebRequest& Request, TWebReply& Reply) {
  if (!WebCheckSession(Request, RequestItem(Request, "token")) || !Request.Session) {
    TextReply(Reply, "SESSION REQUIRED", "text/plain");
    return;
  }
  // JSON, never HTML: a folder's name is no markup of the page.
  TextReply(Reply,
            GetJsonDirListing(RequestItem(Request, "path"),
                              RequestItem(Request, "isroot") == u"true",
                              RequestItem(Request, "side") == u"right",
                              RequestItem(Request, "what") == u"container",
                              RequestItem(Request, "withsel") == u"true",
                              RequestItem(Request, "checked") == u"true", *Request.Session),
            "application/json");
}

void ReplyFreeBrowseDummy(TWebRequest& Request, TWebReply& Reply) {
  if (!WebCheckSession(Request, RequestItem(Request, "token")) || !Request.Session) {
    TextReply(Reply, "Invalid Session", "text/plain");
    return;
  }
  DisposeListingThread(*Request.Session);
  TextReply(Reply, "OK", "text/plain");
}

} // namespace

// ---------------------------------------------------------------------------
// The thread

TListingThread::TListingThread(std::shared_ptr<tSyncProfileRun> Profile,
                               const UnicodeString& ClientToken)
    : TQVThread(false, u"WebSrvListingThread"), FProfile(std::move(Profile)),
      FClientToken(ClientToken) {
  LiveListingThreads.fetch_add(1);
}

TListingThread::~TListingThread() {
  FCanTerminate = true;
  FJobArrived.notify_all();
  TerminateAndWaitFor();
  FProfile.reset();
  LiveListingThreads.fetch_sub(1);
}

void TListingThread::LetGo() {
  SetFreeOnTerminate(true);
  FCanTerminate = true;
  CancelJob();
  Terminate();
  std::lock_guard L(FJobCS);
  FJobArrived.notify_all();
}

void TListingThread::CancelJob() {
  if (!FProfile) return;
  FProfile->Aborted = true;
  FProfile->NotifyTraversersAborting();
  FProfile->OverrideAndFixNotAborting = false;
}

bool TListingThread::StartJob(const UnicodeString& Path, bool IsRoot, bool ListContainers,
                              bool IsRightSide) {
  for (int Step = 0; Step < 600; ++Step) {
    if (Terminated()) return false;
    {
      std::lock_guard L(FJobCS);
      if (FReadyForNewJob && !FGotJob) {
        FReadyForNewJob = false;
        TSideDetails& D = FDetails[IsRightSide ? 1 : 0];
        D.Path = Path;
        D.IsRoot = IsRoot;
        D.ListContainers = ListContainers;
        if (IsRoot && D.Root.empty()) D.Root = Path;
        FJobWithSel = FWithSel;
        FJobChecked = FNeedChecked;
        FJobisRightSide = IsRightSide;
        FOutputReady = false;
        FOutputTaken = false;
        FGotJob = true;
        FJobsStarted.fetch_add(1);
        FJobArrived.notify_all();
        return true;
      }
    }
    Sleep(100);
  }
  return false;
}

UnicodeString TListingThread::SideRoot(bool IsRightSide) {
  std::lock_guard L(FJobCS);
  return FDetails[IsRightSide ? 1 : 0].Root;
}

bool TListingThread::HasJobFor(const UnicodeString& Path, bool IsRoot, bool IsRightSide,
                               bool WithSel, bool Checked) {
  std::lock_guard L(FJobCS);
  const TSideDetails& D = FDetails[IsRightSide ? 1 : 0];
  return (FGotJob || (FOutputReady && !FOutputTaken)) && FJobisRightSide == IsRightSide &&
         D.Path == Path && D.IsRoot == IsRoot && FJobWithSel == WithSel && FJobChecked == Checked;
}

AnsiString TListingThread::TakeOutput() {
  std::lock_guard L(FJobCS);
  // A later request for the same folder lists it anew.
  FOutputTaken = true;
  return FOutStream;
}

void TListingThread::Execute() {
  // Named for the system's thread list: whether a session's listing ended
  // can be seen from outside the process.
  pthread_setname_np(pthread_self(), "WebSrvListing");
  while (!Terminated()) {
    if (FGotJob) {
      GetJsonDirListingInternal();
      FGotJob = false;
      continue;
    }
    std::unique_lock L(FJobCS);
    FJobArrived.wait_for(L, std::chrono::milliseconds(100),
                         [this] { return FGotJob.load() || Terminated(); });
  }
  while (!FCanTerminate)
    Sleep(10);
  tSyncAppBase::CleanUpThreadVars();
}

UnicodeString TListingThread::GetStatusText() {
  UnicodeString S;
  if (FProfile) {
    tSyncProfileRun& P = *FProfile;
    const bool Right = FJobisRightSide;
    bool Remote = false;
    {
      std::lock_guard L(FJobCS);
      Remote = IsURLPath(FDetails[Right ? 1 : 0].Path);
    }
    if (Remote) {
      // The listing thread makes and frees these meanwhile.
      const auto StatusOf = [&S](tQVFolderTraverse* T) {
        if (auto* I = dynamic_cast<tQVFTPFolderTraverse*>(T))
          S = UTF8DecodeLenient(I->FTPStatusTextUTF8());
        return T != nullptr;
      };
      bool Found = false;
      (Right ? P.RightTraverser : P.LeftTraverser).WithCurrent([&](tQVFolderTraverse* T) {
        Found = StatusOf(T);
      });
      if (!Found)
        (Right ? P.RightTraverserBeingCreated : P.LeftTraverserBeingCreated)
            .WithCurrent([&](tQVFolderTraverse* T) { StatusOf(T); });
    } else {
      S = P.GetSyncStatus();
    }
  }
  return S.empty() ? UnicodeString(u"Listing is being prepared") : S;
}

bool TListingThread::PrepareFTPBrowsing(UnicodeString& Error, bool /*IsRoot*/, bool ListContainers,
                                        bool IsRightSide) {
  const int Side = IsRightSide ? 1 : 0;
  if (!FProfile) {
    std::lock_guard L(FJobCS);
    Error = u"ERROR: No profile for browsing " + PathForDisplay(FDetails[Side].Path);
    return false;
  }
  tSyncProfileRun& P = *FProfile;
  if (IsRightSide ? P.RightTraverser.get() : P.LeftTraverser.get()) return true;
  bool Made = false;
  try {
    P.RunningUnattended = true;
    UnicodeString& Stored = IsRightSide ? P.StoredRightPath : P.StoredLeftPath;
    // A URL without a login keeps none: an empty one would stand in for
    // the user of the side's settings.
    UnicodeString Login;
    SplitLoginFromUrl(Stored, Login);
    Stored = Login.empty() ? UrlServerPart(Stored) : UrlRootWithLogin(Stored);
    {
      std::lock_guard L(FJobCS);
      FDetails[Side].Root = StripLoginFromPath(Stored, false);
    }
    P.DetermineRealPaths(false);
    P.Aborted = false;
    struct TContainersFlag {
      explicit TContainersFlag(bool On) { tSyncProfilePrep::ListingContainersForBrowser = On; }
      ~TContainersFlag() { tSyncProfilePrep::ListingContainersForBrowser = false; }
    } Flag(ListContainers);
    Made = P.MakeTraversers(false, false, false, false, false, !IsRightSide, IsRightSide);
    if (!Made) {
      const UnicodeString Why = !P.LastErrorMsg.empty() ? P.LastErrorMsg : P.NotStartedMsg;
      throw Exception(u"Connection problem: " + Why);
    }
  } catch (const std::exception& E) {
    const auto* QE = dynamic_cast<const Exception*>(&E);
    Error = u"ERROR: " + PathForDisplay(QE ? QE->Message() : UTF8DecodeLenient(E.what()));
    return false;
  }
  if (!Made && Error.empty()) Error = u"ERROR: Connection problem.";
  return Made;
}

void TListingThread::ProcessSubFolderSelection(const UnicodeString& Value, bool& Checked,
                                               bool& Expand, bool& AllSubs) const {
  Checked = Expand = AllSubs = false;
  if (!FHasSelList) return;
  for (const UnicodeString& Entry : FSelList) {
    if (Entry == Value) {
      Checked = true;
      continue;
    }
    const size_t Star = Entry.find(u'*'), Angle = Entry.find(u'<');
    const size_t Cut = std::min(Star, Angle);
    const UnicodeString Cutted =
        Cut == UnicodeString::npos ? UnicodeString() : Entry.substr(0, Cut);
    if (Cutted == Value) {
      Checked = true;
      if (Cut == Star) AllSubs = true;
      return;
    }
    if (Entry.starts_with(Value + u"\\")) {
      Expand = true;
      return;
    }
  }
}

namespace weblistingurl {

// The token as a query value: the login's tokens are base64, whose "+"
// would come back as a blank.
UnicodeString TokenAsQueryValue(const UnicodeString& Token) {
  return UTF8Decode(URLEncodeAnsi(UTF8Encode(Token), 0, true));
}

} // namespace weblistingurl

UnicodeString TListingThread::LoadingUrl(const UnicodeString& Path, bool Right) const {
  return u"directorylisting.htm?path=" + UTF8Decode(URLEncodeAnsi(Native(Path), 0, true)) +
         u"&token=" + weblistingurl::TokenAsQueryValue(FClientToken) +
         (FJobWithSel ? u"&isroot=false&withsel=true&side=" : u"&isroot=false&side=") +
         (Right ? u"right" : u"left");
}

tQVFolderTraverse* TListingThread::ProfileTraverserFor(const UnicodeString& Path, bool& Right) {
  tSyncProfileRun& P = *FProfile;
  const auto Matches = [&](const UnicodeString& Real) {
    return SameServer(Path, StoragePathFromBracketForm(StripLoginFromPath(Real, false)));
  };
  if (P.LeftTraverser.get() && Matches(P.RealLeftPath)) {
    Right = false;
    return P.LeftTraverser.get();
  }
  if (P.RightTraverser.get() && Matches(P.RealRightPath)) {
    Right = true;
    return P.RightTraverser.get();
  }
  return nullptr;
}

UnicodeString TListingThread::ListContainersOf(tQVFolderTraverse& T) {
  std::vector<UnicodeString> Names;
  if (auto* I = dynamic_cast<tQVFTPFolderTraverse*>(&T))
    if (I->dmDozeRAR)
      if (TStringList* L = I->dmDozeRAR->FTPGetContainerList())
        for (int32_t N = 0; N < L->Count(); ++N)
          Names.push_back(L->Strings(N));
  std::sort(Names.begin(), Names.end());
  UnicodeString Items;
  for (const UnicodeString& N : Names) {
    if (!Items.empty()) Items += u", ";
    Items += u"{\"id\":" + Quoted(N) + u",\"label\":" + Quoted(N) + u",\"items\":[]}";
  }
  return u"[{\"label\":\"Containers\",\"expanded\":\"true\",\"items\":[" + Items + u"]}]";
}

UnicodeString TListingThread::Children(tQVFolderTraverse& T, const UnicodeString& Folder,
                                       bool ParentAllSubs, bool IsRoot, bool Right, bool Remote,
                                       int Depth) {
  const char16_t Delim = T.GetDelim();
  // Name to "is a link": a link is shown, never entered.
  std::map<UnicodeString, bool> Names;
  const auto List = [&]() {
    PDirType F = nullptr;
    const UnicodeString Mask = JoinPathParts(Folder, u"*", UnicodeString(1, Delim));
    int64_t R = T.FindFirst(Mask, faDirectory, F, TFindOptions{.ForceFreshRead = true});
    int64_t Count = 0;
    while (R == 0 && F) {
      if (++Count % 256 == 0 && (Terminated() || (FProfile && FProfile->Aborted)))
        throw Exception(u"Listing stopped");
      const UnicodeString& N = F->Name;
      if ((F->Attr & faDirectory) && N != u"." && N != u"..")
        Names.emplace(N, (F->Attr & FILE_ATTRIBUTE_REPARSE_POINT) != 0);
      R = T.FindNext(F);
    }
    T.FindClose(F);
    // An unreadable folder is an error, never an empty one.
    if (R != 0 && R != ERROR_NO_MORE_FILES && R != ERROR_FILE_NOT_FOUND) {
      UnicodeString Msg = T.ErrorMsg();
      if (Msg.empty()) Msg = ErrorMessageText(static_cast<uint64_t>(R));
      throw Exception(Msg + u" (" + PathForDisplay(Folder) + u")");
    }
  };
  List();
  if (Names.empty() && IsRoot && Remote)
    if (auto* I = dynamic_cast<tQVFTPFolderTraverse*>(&T)) {
      I->ServerBaseFolder.clear();
      I->ChDir(u"/");
      List();
    }
  UnicodeString Out;
  for (const auto& [Name, IsLink] : Names) {
    if (!Out.empty()) Out += u", ";
    const UnicodeString Child = JoinPathParts(Folder, Name, UnicodeString(1, Delim));
    if (FJobWithSel) {
      const UnicodeString Value = SelectionValue(Child);
      bool Checked = false, Expand = false, AllSubs = false;
      if (IsRoot) {
        ProcessSubFolderSelection(Value, Checked, Expand, AllSubs);
        Checked = Checked || ParentAllSubs;
      } else {
        Checked = FJobChecked || ParentAllSubs;
      }
      AllSubs = AllSubs || ParentAllSubs;
      Expand = Expand && !IsLink && Depth < MaxExpandDepth;
      UnicodeString Items;
      if (IsLink)
        Items = u"[]";
      else if (Expand)
        Items = u"[" + Children(T, Child, AllSubs, IsRoot, Right, Remote, Depth + 1) + u"]";
      else
        Items = u"[{\"label\":\"Loading...\",\"value\":" + Quoted(LoadingUrl(Child, Right)) + u"}]";
      Out += u"{\"label\":" + Quoted(Name) + u",\"value\":" + Quoted(Value) + u",\"checked\":" +
             JsonBool(Checked) + u",\"expanded\":" + JsonBool(Expand) + u",\"items\":" + Items +
             u"}";
    } else if (IsLink) {
      Out += u"{\"label\":" + Quoted(Name) + u",\"items\":[]}";
    } else {
      Out += u"{\"label\":" + Quoted(Name) + u",\"items\":[{\"value\":" +
             Quoted(LoadingUrl(Child, Right)) + u",\"label\":\"Loading...\"}]}";
    }
  }
  return Out;
}

UnicodeString TListingThread::ListJob(const TSideDetails& D, bool Right) {
  const bool Remote = IsURLPath(D.Path);
  std::unique_ptr<tQVFolderTraverse> Local;
  std::unique_ptr<TBeneathBase> Base;
  tQVFolderTraverse* T = nullptr;
  UnicodeString Path = D.Path;
  if (Remote) {
    UnicodeString Error;
    if (!PrepareFTPBrowsing(Error, D.IsRoot, D.ListContainers, Right)) return Error;
    T = ProfileTraverserFor(Path, Right);
    if (!T) return u"No suitable listing traverser found for " + PathForDisplay(Path);
    if (D.ListContainers) return ListContainersOf(*T);
    if (D.IsRoot && !FJobWithSel) Path = UrlServerPart(Path);
  } else {
    // Local drive roots are "/" here.
    if (Path.empty()) Path = u"/";
    if (D.IsRoot && !FJobWithSel) Path = u"/";
    Local = std::make_unique<tQVWindowsFolderTraverse>();
    T = Local.get();
    // Below the side's root every folder is opened from the root down, a
    // link on the way refused.
    UnicodeString Root = D.Root;
    while (Root.size() > 1 && Root.back() == u'/')
      Root.pop_back();
    if (Root.size() > 1 && Root.starts_with(u"/") &&
        (Path == Root || Path.starts_with(Root + u"/")))
      Base = std::make_unique<TBeneathBase>(Native(Root));
  }
  bool TopChecked = false, TopAllSubs = false;
  if (D.IsRoot && FJobWithSel) {
    FHasSelList = false;
    FSelList.clear();
    if (FProfile) {
      const UnicodeString& Sel = FProfile->SubfolderSelections;
      const size_t Slash = Sel.find(u'/');
      if (Slash != UnicodeString::npos) {
        TStringList L;
        L.SetCommaText(Right ? Sel.substr(Slash + 1) : Sel.substr(0, Slash));
        for (int32_t N = 0; N < L.Count(); ++N)
          FSelList.push_back(L.Strings(N));
      }
    }
    FHasSelList = true;
  }
  const UnicodeString TopValue = SelectionValue(Path);
  if (D.IsRoot && FJobWithSel) {
    bool Expand = false;
    ProcessSubFolderSelection(TopValue, TopChecked, Expand, TopAllSubs);
  }
  const UnicodeString Kids = Children(*T, Path, TopAllSubs, D.IsRoot, Right, Remote, 0);
  if (!D.IsRoot) return u"[" + Kids + u"]";
  const UnicodeString Checked = u"\"checked\":\"" + JsonBool(FJobWithSel && TopChecked) + u"\",";
  UnicodeString Top = u"[{\"label\":" + Quoted(Path) + u",";
  if (Remote) Top += Checked;
  Top += u"\"value\":" + Quoted(TopValue) + u",";
  if (!Remote) Top += Checked;
  Top += u"\"expanded\":\"" + JsonBool(!FJobWithSel) + u"\",\"items\":[" + Kids + u"]}]";
  return Top;
}

void TListingThread::GetJsonDirListingInternal() {
  TSideDetails D;
  const bool Right = FJobisRightSide;
  {
    std::lock_guard L(FJobCS);
    D = FDetails[Right ? 1 : 0];
  }
  UnicodeString Reply;
  try {
    Reply = ListJob(D, Right);
  } catch (const std::exception& E) {
    const auto* QE = dynamic_cast<const Exception*>(&E);
    Reply = u"ERROR: " + PathForDisplay(QE ? QE->Message() : UTF8DecodeLenient(E.what()));
  }
  std::lock_guard L(FJobCS);
  FOutStream = UTF8Encode(Reply);
  FOutputReady = true;
}

// ---------------------------------------------------------------------------
// Requests

AnsiString GetJsonDirListing(const UnicodeString& Path, bool IsRoot, bool IsRightSide,
                             bool ListContainers, bool WithSel, bool Checked, TSession& Session) {
  std::shared_ptr<TListingThread> T;
  std::shared_ptr<TListingThread> Gone; // let go outside the lock
  {
    std::lock_guard L(BrowseLock);
    T = Session.FListingThread;
    const std::shared_ptr<tSyncProfileRun> NewProfile = Session.FBrowseDummyProfile;
    if (T) {
      const UnicodeString Root = T->SideRoot(IsRightSide);
      bool Go = !Root.empty() && !PathInsideListingRoot(Path, Root);
      if (NewProfile && T->Profile() &&
          UrlRootWithLogin(SideStoredPath(*NewProfile, IsRightSide)) !=
              UrlRootWithLogin(SideStoredPath(*T->Profile(), IsRightSide)))
        Go = true;
      if (Go) {
        Gone = std::move(Session.FListingThread);
        T.reset();
      }
    }
    if (!T || NewProfile) {
      if (Session.FListingThread) Gone = std::move(Session.FListingThread);
      T = MakeListingThread(NewProfile, Session.FClientToken);
      Session.FListingThread = T;
      Session.FBrowseDummyProfile.reset();
    }
  }
  Gone.reset();
  const auto StillOwned = [&] {
    std::lock_guard L(BrowseLock);
    return Session.FListingThread == T;
  };
  AnsiString Reply;
  bool Answered = false;
  if (!T->HasJobFor(Path, IsRoot, IsRightSide, WithSel, Checked)) {
    T->SetJobOptions(WithSel, Checked);
    if (!T->StartJob(Path, IsRoot, ListContainers, IsRightSide)) {
      Reply = IsRoot ? "FAILED" : "[]";
      Answered = true;
    }
  }
  if (!Answered) {
    const int Steps = IsRoot ? 5 : 600;
    for (int Step = 0; Step < Steps; ++Step) {
      if (T->OutputReady() || T->Terminated() || !StillOwned()) break;
      Sleep(100);
    }
    if (T->OutputReady()) {
      Reply = T->TakeOutput();
      if (EnsureThreadProtocolLog()) {
        // The loading URLs carry the session's token: never into a log.
        AnsiString Logged = Reply;
        for (const AnsiString& Token :
             {UTF8Encode(weblistingurl::TokenAsQueryValue(Session.FClientToken)),
              UTF8Encode(Session.FClientToken)})
          if (!Token.empty())
            for (size_t At; (At = Logged.find(Token)) != AnsiString::npos;)
              Logged.replace(At, Token.size(), "***");
        ThreadProtocolLog().Writeln(u"Listing reply for " + PathForDisplay(Path) + u":");
        ThreadProtocolLog().Writeln(UTF8DecodeLenient(Logged));
      }
    } else if (T->Terminated() || !StillOwned()) {
      Reply = "CANCELED";
    } else {
      Reply = IsRoot ? UTF8Encode(u"RETRY: " + T->GetStatusText()) : AnsiString("[]");
    }
  }
  if (!T->Terminated()) T->SetReadyForNewJob();
  return Reply;
}

void DisposeListingThread(TSession& Session) {
  std::shared_ptr<TListingThread> Gone;
  std::lock_guard L(BrowseLock);
  Gone = std::move(Session.FListingThread);
}

int32_t ListingThreadsAlive() {
  return LiveListingThreads.load();
}

void RegisterBrowsingEndpoints() {
  SetWebEndpointHandler("directorylisting.htm", ReplyDirectoryListing);
  SetWebEndpointHandler("post_freebrowsedummy.php", ReplyFreeBrowseDummy);
}

#include "SwiftDrive.h"

#include <chrono>
#include <cstdio>

#include "CloudHost.h"
#include "CloudPaths.h"
#include "CloudSession.h"
#include "DateUtils.h"
#include "NetStream.h"
#include "QVGlobal.h"
#include "SyncObjs.h"
#include "SyncProtocolSharedTypes.h"

TSwiftDriveBase::TSwiftDriveBase(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive)
    : TCloudWithoutChanges<TCustomCloudStorage>(AOwner, AMainDrive) {}

TSwiftDriveBase::~TSwiftDriveBase() = default;

TCustomCloudItems* TSwiftDriveBase::CreateCloudItems() {
  return new TCustomCloudItems(this, nullptr);
}

TCustomCloudItem* TSwiftDriveBase::CreateCloudItem(TCustomCloudItems* ACollection) {
  return new TCustomCloudItem(ACollection);
}

swift::TSwiftStore& TSwiftDriveBase::Store() {
  if (FStore) return *FStore;
  FStore = std::make_unique<swift::TSwiftStore>();
  FStore->Token = [this] { return StorageToken(); };
  FStore->StorageUrl = [this] { return StorageEndpoint(); };
  FStore->Renew = [this] { return RenewStorageToken(); };
  FStore->Stopping = [] { return TCloudHost::HostAbortRequested(); };
  TCloudProtocolLink* Link = FOrbProtocol;
  struct TPace {
    std::chrono::steady_clock::time_point Last;
    bool Fresh = true;
    int64_t Prev = 0;
  };
  auto Pace = std::make_shared<TPace>();
  // At most every 200 ms, but always a transfer's first and last report:
  // a stop asked there is seen, and the count ends at the size.
  FStore->Progress = [Link, Pace](int64_t N, int64_t Total) {
    if (!Link) return;
    const auto Now = std::chrono::steady_clock::now();
    const bool End = Total >= 0 && N >= Total;
    // A count that did not grow is another transfer's (or an attempt's).
    const bool First = Pace->Fresh || N <= Pace->Prev;
    Pace->Prev = N;
    if (!First && !End && Now - Pace->Last < std::chrono::milliseconds(200)) return;
    Pace->Last = Now;
    Pace->Fresh = End;
    Link->NotifyFTPWork(N, 0, true);
  };
  // The session's time-out bounds every wait for a byte.
  if (FSessionData && FSessionData->Timeout > 0)
    FStore->Settings().TimeoutMs = FSessionData->Timeout * 1000;
  else
    FStore->Settings().TimeoutMs = 80000;
  return *FStore;
}

bool TSwiftDriveBase::RenewStorageToken() {
  bool Reauth = false;
  try {
    return RefreshAccess(true, Reauth);
  } catch (const EQVFTPCanceled&) {
    throw;
  } catch (const std::exception& E) {
    NotifyLog(u"Renewing the storage token failed: " +
              MaskCloudLogText(UTF8DecodeLenient(E.what())));
    return false;
  }
}

void TSwiftDriveBase::TakeStoredTime(TCustomCloudItem* Item, const std::string& Container,
                                     const std::string& Object, const std::string& Sent) {
  if (!Item) return;
  std::string ETag;
  const TDateTime T = SwiftTimestampTime(Store().StoredTimestamp(Container, Object, &ETag));
  if (T <= 0) return;
  Item->SetModifiedDate(T);
  if (!Sent.empty() && ETag == Sent) ConfirmUploadedVersion();
}

std::string TSwiftDriveBase::BaseFolderKey() {
  std::string B = FSessionData ? UTF8Encode(FSessionData->BaseFolder) : std::string();
  while (!B.empty() && B.front() == '/')
    B.erase(0, 1);
  while (!B.empty() && B.back() == '/')
    B.pop_back();
  return B;
}

TCustomCloudItems* TSwiftDriveBase::ClearForWholeListing(std::string& Prefix) {
  ClearDrive(true);
  TCustomCloudItems* BaseItems = GetBaseFolderItems(this);
  CheckError(BaseItems != nullptr, "the base folder has no collection");
  const std::string Base = BaseFolderKey();
  // The base folder's own objects only: "Base/", never "Base2/".
  Prefix = Base.empty() ? std::string() : Base + "/";
  return BaseItems;
}

void TSwiftDriveBase::RefuseFileAtFolderKey(const std::string& Container, const std::string& Object,
                                            const UnicodeString& Name) {
  const swift::TSwiftReply Was =
      Store().Send("HEAD", "/" + swift::EncodeQuery(Container) + "/" + swift::EncodePath(Object));
  if (Was.Status == 404) return;
  if (Was.Status / 100 != 2)
    throw swift::ESwiftStatus("HEAD of " + Object + ": HTTP " + std::to_string(Was.Status),
                              Was.Status, Was.Body);
  if (Was.Response.Header("Content-Type") != kSwiftFolderType)
    RefuseFolderOverFile(UTF8DecodeLenient(Object), Name);
}

TCustomCloudItems* TSwiftDriveBase::FindOrCreateFolderPath(const std::string& Path,
                                                           TCustomCloudItems* Collection) {
  TCustomCloudItems* In = Collection;
  size_t From = 0;
  while (From < Path.size()) {
    size_t End = Path.find('/', From);
    if (End == std::string::npos) End = Path.size();
    const std::string Segment = Path.substr(From, End - From);
    From = End + 1;
    if (Segment.empty()) continue;
    TCustomCloudItem* Found = nullptr;
    for (TCustomCloudItem* It : In->List())
      if (It->ItemType() == ciFolder && It->NameView() == Segment) {
        Found = It;
        break;
      }
    if (!Found) {
      Found = CreateCloudItem(In);
      Found->SetItemType(ciFolder);
      Found->SetFileNameUTF8(Segment);
      if (!cFileIdIsFullPathWithBaseFolderNoSlash) Found->SetFileIDUTF8("-1");
    }
    if (!Found->Folder()) Found->AllocateFolder(GetMainDrive() ? GetMainDrive() : this);
    Found->Folder()->SetFolderRead(true);
    In = Found->Folder();
  }
  return In;
}

TCustomCloudItem* TSwiftDriveBase::NewFolderItem(TCustomCloudItem* Parent,
                                                 const UnicodeString& Name, const std::string& ID) {
  TCustomCloudStorage* Main = GetMainDrive() ? GetMainDrive() : this;
  if (!Parent->Folder()) Parent->AllocateFolder(Main);
  TCustomCloudItems* In = Parent->Folder();
  TCriticalSectionLock L(In->LocalCS());
  TCustomCloudItem* It = CreateCloudItem(In);
  It->AllocateFolder(Main);
  It->SetItemType(ciFolder);
  It->SetFileName(Name);
  if (!ID.empty()) It->SetFileIDUTF8(ID);
  It->Folder()->SetFolderRead(true);
  return It;
}

long TSwiftDriveBase::ProbeStatus(const std::string& Path) {
  swift::TSwiftStore& S = Store();
  std::function<bool()> Renew = std::move(S.Renew);
  S.Renew = nullptr;
  struct TBack {
    swift::TSwiftStore& S;
    std::function<bool()>& R;
    ~TBack() { S.Renew = std::move(R); }
  } Back{S, Renew};
  return S.Send("GET", Path).Status;
}

void TSwiftDriveBase::RaiseTranslated(const char16_t* Label) {
  try {
    throw;
  } catch (const EQVFTPCanceled&) {
    throw;
  } catch (const ENetAborted&) {
    TCloudHost::RaiseIfAbortingHook(Label);
    throw EQVFTPCanceled(UnicodeString(Label) + u" stopped");
  } catch (const swift::ESwiftStatus& E) {
    const UnicodeString M =
        UnicodeString(Label) + u" " + MaskCloudLogText(UTF8DecodeLenient(E.what()));
    if (EnsureThreadProtocolLog()) ThreadLogLine(M);
    // A refusal the same request would meet again: a missing object, a
    // name or size the store does not take, a token it does not take.
    if (E.Status == 401 || E.Status == 403 || E.Status == 404 || E.Status == 411 ||
        E.Status == 412 || E.Status == 413 || E.Status == 400)
      throw EQVFTPErrorDoNotRetry(M);
    throw EQVFTPError(M);
  } catch (const ENetError& E) {
    TCloudHost::RaiseIfAbortingHook(Label);
    const UnicodeString M =
        UnicodeString(Label) + u" " + MaskCloudLogText(UTF8DecodeLenient(E.what()));
    if (EnsureThreadProtocolLog()) ThreadLogLine(M);
    throw EQVFTPError(M);
  } catch (const Exception& E) {
    if (EnsureThreadProtocolLog()) ThreadLogLine(UnicodeString(Label) + u" " + E.Message());
    throw;
  }
}

void TSwiftDriveBase::UploadChunk(int32_t, TCloudWorkerThread*) {
  CheckError(false, "UploadChunk is not used by object stores");
}

void TSwiftDriveBase::ProcessOAuthGetCommand(void*, void*, void*) {}

TMD5 TSwiftDriveBase::GetMD5(const AnsiString&) {
  return TMD5();
}

TDateTime SwiftTimestampTime(const std::string& Text) {
  const size_t Dot = Text.find('.');
  const std::string Whole = Text.substr(0, Dot);
  if (Whole.empty() || Whole.size() > 12 ||
      Whole.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  std::string Frac = Dot == std::string::npos ? std::string() : Text.substr(Dot + 1);
  if (Frac.find_first_not_of("0123456789") != std::string::npos) return 0;
  Frac = (Frac + "000").substr(0, 3);
  const int64_t Secs = std::stoll(Whole);
  const int64_t Ms = std::stoll(Frac);
  // Days since 1899-12-30, the date-time's epoch: 25569 to 1970-01-01.
  return 25569.0 + (double(Secs) + double(Ms) / 1000.0) / 86400.0;
}

TDateTime SwiftListingTime(const std::string& Text) {
  int Y = 0, Mo = 0, D = 0, H = 0, Mi = 0, S = 0;
  char Frac[16] = {0};
  const int N =
      std::sscanf(Text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%15[0-9]", &Y, &Mo, &D, &H, &Mi, &S, Frac);
  if (N < 3) return 0;
  int Ms = 0;
  for (int I = 0; I < 3; ++I)
    Ms = Ms * 10 + (Frac[I] >= '0' && Frac[I] <= '9' ? Frac[I] - '0' : 0);
  if (N < 7) Ms = 0;
  TDateTime T = 0;
  if (!TryEncodeDateTime(Y, Mo, D, N >= 6 ? H : 0, N >= 6 ? Mi : 0, N >= 6 ? S : 0, Ms, T))
    return 0;
  return T;
}

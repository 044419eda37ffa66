// Archives in one request, and multipart uploads with their part threads.
#include <algorithm>
#include <ctime>

#include "Glacier.h"
#include "QVGlobal.h"
#include "QVJSON.h"
#include "QVNiftyClasses.h"
#include "QVSHA256Utils.h"
#include "SyncProtocolSharedTypes.h"
#include "TextFiles.h"

namespace {

AnsiString HttpDateNow() {
  const std::time_t T = std::time(nullptr);
  std::tm Tm{};
  gmtime_r(&T, &Tm);
  static const char* Days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char Buf[64];
  std::snprintf(Buf, sizeof Buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", Days[Tm.tm_wday],
                Tm.tm_mday, Months[Tm.tm_mon], Tm.tm_year + 1900, Tm.tm_hour, Tm.tm_min, Tm.tm_sec);
  return Buf;
}

// The service answers the tree hash it computed: a different one means the
// bytes it holds are not the ones sent.
void CheckEcho(const THttpResponse& R, const AnsiString& Sent) {
  const AnsiString Echo = R.Header("x-amz-sha256-tree-hash");
  if (Echo != Sent)
    throw EGlacierError("The service's tree hash \"" + Echo + "\" is not the archive's " + Sent, 0);
}

struct TParsedPart {
  int64_t RangeStart = 0;
  AnsiString TreeHash;
};

// One element of a part listing: "RangeInBytes" ("0-1048575") and
// "SHA256TreeHash".
TParsedPart ParsePart(const AnsiString& Json) {
  TParsedPart P;
  std::unique_ptr<TJSONValue> V;
  try {
    V.reset(TJSONObject::ParseJSONValue(Json));
  } catch (const std::exception&) {
    return P;
  }
  const auto* O = dynamic_cast<const TJSONObject*>(V.get());
  if (!O) return P;
  if (const TJSONValue* R = O->GetValue(u"RangeInBytes")) {
    const AnsiString T = U8(R->Value());
    try {
      P.RangeStart = std::stoll(T.substr(0, T.find('-')));
    } catch (const std::exception&) {
      P.RangeStart = 0;
    }
  }
  if (const TJSONValue* H = O->GetValue(u"SHA256TreeHash")) P.TreeHash = U8(H->Value());
  return P;
}

} // namespace

AnsiString TGlacier::UploadArchive(TVault* Vault, TStream* Stream, const AnsiString& Description,
                                   AnsiString& Checksum, AnsiString& DateReturned) {
  CheckConnected();
  CheckVault(Vault);
  if (Stream->Size() == 0)
    throw EQVFTPErrorDoNotRetry(U("Cannot upload empty files to Amazon Glacier"));
  Stream->SetPosition(0);
  const AnsiString Content = SHA256HexOfStream(Stream);
  Stream->SetPosition(0);
  Checksum = TreeHashHexOfStream(Stream);
  Stream->SetPosition(0);
  TRequest R;
  R.Method = "POST";
  R.Path = "/-/vaults/" + Vault->VaultName + "/archives";
  R.Headers = {"x-amz-archive-description: " + Description, "x-amz-content-sha256: " + Content,
               "x-amz-sha256-tree-hash: " + Checksum, "Date: " + HttpDateNow()};
  R.Body = Stream;
  R.IncludeContentHash = true;
  R.ContentType = "application/x-www-form-urlencoded; charset=utf-8";
  const TReply Reply = Send(FHttp, R, OnUploadProgress, this);
  CheckEcho(Reply.Response, Checksum);
  DateReturned = Reply.Response.Header("Date");
  return Reply.Response.Header("x-amz-archive-id");
}

TMultiPartUpload* TGlacier::InitiateMultipartUpload(TVault* Vault, int64_t PartSize,
                                                    const AnsiString& Description) {
  CheckConnected();
  CheckVault(Vault);
  const TReply R = Simple("POST", "/-/vaults/" + Vault->VaultName + "/multipart-uploads",
                          {"x-amz-archive-description: " + Description,
                           "x-amz-part-size: " + std::to_string(PartSize)});
  auto U = std::make_unique<TMultiPartUpload>(Vault, AnsiString());
  U->MultiPartUploadId = R.Response.Header("x-amz-multipart-upload-id");
  U->ArchiveDescription = Description;
  U->CreationDate = NowUTC();
  U->VaultARN = Vault->VaultARN;
  U->PartSizeInBytes = PartSize;
  Vault->FUploads.push_back(std::move(U));
  return Vault->FUploads.back().get();
}

void TGlacier::ListParts(TMultiPartUpload* Upload) {
  CheckConnected();
  CheckVault(Upload->FVault);
  while (!Upload->FParts.empty())
    Upload->FreePart(Upload->FParts.back().get());
  for (const std::string& J : PagedList(Upload->FVault,
                                        "/-/vaults/" + Upload->FVault->VaultName +
                                            "/multipart-uploads/" + Upload->MultiPartUploadId,
                                        "Parts")) {
    TParsedPart P = ParsePart(J);
    auto Part = std::make_unique<TArchivePart>(Upload, P.RangeStart, true);
    Part->FSHA256TreeHash = P.TreeHash;
    Upload->FParts.push_back(std::move(Part));
  }
}

AnsiString TGlacier::CompleteMultipartUpload(TMultiPartUpload* Upload, AnsiString& Checksum,
                                             AnsiString& DateReturned) {
  CheckConnected();
  CheckVault(Upload->FVault);
  Upload->Stream->SetPosition(0);
  Checksum = TreeHashHexOfStream(Upload->Stream);
  TRequest R;
  R.Method = "POST";
  R.Path =
      "/-/vaults/" + Upload->FVault->VaultName + "/multipart-uploads/" + Upload->MultiPartUploadId;
  R.Headers = {"x-amz-archive-size: " + std::to_string(Upload->Stream->Size()),
               "x-amz-sha256-tree-hash: " + Checksum, "Date: " + HttpDateNow()};
  R.Attempts = 30;
  const TReply Reply = Send(FHttp, R, nullptr, this);
  CheckEcho(Reply.Response, Checksum);
  DateReturned = Reply.Response.Header("Date");
  Upload->FCompleted = true;
  return Reply.Response.Header("x-amz-archive-id");
}

void TGlacier::AbortMultipartUpload(TMultiPartUpload* Upload) {
  CheckConnected();
  TVault* V = Upload->FVault;
  CheckVault(V);
  Simple("DELETE", "/-/vaults/" + V->VaultName + "/multipart-uploads/" + Upload->MultiPartUploadId);
  V->FUploads.erase(std::remove_if(V->FUploads.begin(), V->FUploads.end(),
                                   [Upload](const auto& U) { return U.get() == Upload; }),
                    V->FUploads.end());
}

// ---------------------------------------------------------------------------
// The upload

TMultiPartUpload::TMultiPartUpload(TVault* AVault, const AnsiString& Json) : FVault(AVault) {
  if (!Json.empty()) LoadFromJSON(Json);
}

TMultiPartUpload::~TMultiPartUpload() {
  CancelAll();
  FParts.clear();
}

void TMultiPartUpload::LoadFromJSON(const AnsiString& Json) {
  MultiPartUploadId = VaultARN = ArchiveDescription = {};
  PartSizeInBytes = 0;
  CreationDate = 0;
  std::unique_ptr<TJSONValue> V;
  try {
    V.reset(TJSONObject::ParseJSONValue(Json));
  } catch (const std::exception&) {
    return;
  }
  const auto* O = dynamic_cast<const TJSONObject*>(V.get());
  if (!O) return;
  auto Text = [O](const char16_t* Name) {
    const TJSONValue* M = O->GetValue(Name);
    return !M || dynamic_cast<const TJSONNull*>(M) ? AnsiString() : U8(M->Value());
  };
  MultiPartUploadId = Text(u"MultipartUploadId");
  VaultARN = Text(u"VaultARN");
  try {
    PartSizeInBytes = std::stoll(Text(u"PartSizeInBytes"));
  } catch (const std::exception&) {
    PartSizeInBytes = 0;
  }
  ArchiveDescription = Text(u"ArchiveDescription");
  CreationDate = ISO8601ToDateTime(Text(u"CreationDate"));
}

TArchivePart* TMultiPartUpload::UploadPart(int64_t RangeStart) {
  if (!Stream) return nullptr;
  for (size_t i = 0; i < FParts.size(); ++i)
    if (FParts[i]->RangeStart() == RangeStart) {
      FParts[i]->Cancel();
      FreePart(FParts[i].get());
      break;
    }
  FParts.push_back(std::make_unique<TArchivePart>(this, RangeStart));
  return FParts.back().get();
}

TArchivePart* TMultiPartUpload::PartWithRangeStart(int64_t RangeStart) const {
  for (auto It = FParts.rbegin(); It != FParts.rend(); ++It)
    if ((*It)->RangeStart() == RangeStart && (*It)->PartUploadStatus() != pusFailed)
      return It->get();
  return nullptr;
}

bool TMultiPartUpload::InProcess() const {
  return std::any_of(FParts.begin(), FParts.end(),
                     [](const auto& P) { return P->PartUploadStatus() == pusInProgress; });
}

void TMultiPartUpload::CancelAll() {
  for (const auto& P : FParts)
    P->Cancel();
}

int32_t TMultiPartUpload::CompletedParts() const {
  return static_cast<int32_t>(std::count_if(FParts.begin(), FParts.end(), [](const auto& P) {
    return P->PartUploadStatus() == pusCompleted;
  }));
}

int32_t TMultiPartUpload::TotalParts() {
  if (!Stream || PartSizeInBytes <= 0) return 0;
  return static_cast<int32_t>((Stream->Size() + PartSizeInBytes - 1) / PartSizeInBytes);
}

void TMultiPartUpload::FreePart(TArchivePart* Part) {
  Part->WaitFor();
  FParts.erase(std::remove_if(FParts.begin(), FParts.end(),
                              [Part](const auto& P) { return P.get() == Part; }),
               FParts.end());
}

void TMultiPartUpload::LoadCompletedParts() {
  FVault->Glacier()->ListParts(this);
}

AnsiString TMultiPartUpload::Complete(AnsiString& Checksum, AnsiString& DateReturned) {
  return FVault->Glacier()->CompleteMultipartUpload(this, Checksum, DateReturned);
}

void TMultiPartUpload::Delete() {
  CancelAll();
  TVault* V = FVault;
  if (FCompleted) {
    V->FUploads.erase(std::remove_if(V->FUploads.begin(), V->FUploads.end(),
                                     [this](const auto& U) { return U.get() == this; }),
                      V->FUploads.end());
    return;
  }
  V->Glacier()->AbortMultipartUpload(this);
}

// ---------------------------------------------------------------------------
// A part

TArchivePart::TArchivePart(TMultiPartUpload* AUpload, int64_t ARangeStart, bool AlreadyCompleted)
    : FUpload(AUpload), FRangeStart(ARangeStart) {
  if (AlreadyCompleted) FStatus = pusCompleted;
}

TArchivePart::~TArchivePart() {
  Cancel();
  WaitFor();
}

void TArchivePart::Start() {
  if (FThread.joinable()) return;
  FStatus = pusInProgress;
  FThread = std::thread([this] { Execute(); });
}

void TArchivePart::ExecuteInThisThread() {
  Execute();
}

void TArchivePart::Cancel() {
  const TPartUploadStatus S = FStatus.load();
  if (S == pusIdle || S == pusCompleted) return;
  FCancel = true;
  std::lock_guard<std::mutex> L(FEngineLock);
  if (FEngine) FEngine->Abort();
}

void TArchivePart::WaitFor() {
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

void TArchivePart::Execute() {
  FStatus = pusInProgress;
  TGlacier* G = FUpload->FVault->Glacier();
  try {
    if (!G->Connected()) throw Exception("Not connected");
    THttpEngine Engine;
    Engine.Settings() = G->HttpSettings();
    {
      std::lock_guard<std::mutex> L(FEngineLock);
      FEngine = &Engine;
    }
    struct TDetach {
      TArchivePart* P;
      ~TDetach() {
        std::lock_guard<std::mutex> L(P->FEngineLock);
        P->FEngine = nullptr;
      }
    } Detach{this};
    if (FCancel) throw Exception("Cancelled");
    if (FUpload->FVault->VaultName.empty()) throw Exception("Vault name missing");
    // A view of a thread-safe source, or a copy of another one, made under
    // the upload's lock.
    std::unique_ptr<TStream> Part;
    {
      std::lock_guard<std::recursive_mutex> L(FUpload->FCritSec);
      TStream* Source = FUpload->Stream;
      FPartSize = std::min(FUpload->PartSizeInBytes, Source->Size() - FRangeStart);
      if (FPartSize <= 0) throw Exception("No data at offset " + std::to_string(FRangeStart));
      if (dynamic_cast<TThreadsafeStream*>(Source)) {
        Part = std::make_unique<TSubStream>(Source, FRangeStart, FPartSize);
      } else {
        auto Copy = std::make_unique<TMemoryStream>();
        Source->SetPosition(FRangeStart);
        Copy->CopyFrom(Source, FPartSize);
        Part = std::move(Copy);
      }
    }
    Part->SetPosition(0);
    const AnsiString Content = SHA256HexOfStream(Part.get());
    Part->SetPosition(0);
    FSHA256TreeHash = TreeHashHexOfStream(Part.get());
    Part->SetPosition(0);
    TGlacier::TRequest R;
    R.Method = "PUT";
    R.Path = "/-/vaults/" + FUpload->FVault->VaultName + "/multipart-uploads/" +
             FUpload->MultiPartUploadId;
    char Range[80];
    std::snprintf(Range, sizeof Range, "bytes %lld-%lld/*", static_cast<long long>(FRangeStart),
                  static_cast<long long>(FRangeStart + FPartSize - 1));
    R.Headers = {"x-amz-content-sha256: " + Content, "x-amz-sha256-tree-hash: " + FSHA256TreeHash,
                 "Date: " + HttpDateNow(), std::string("Content-Range: ") + Range};
    R.Body = Part.get();
    R.IncludeContentHash = true;
    R.ContentType = "application/octet-stream";
    const TTransferProgressEvent Progress = [this](TObject*, int64_t Pos, int64_t Total,
                                                   bool& Cancel) {
      FUploadCount = Pos;
      if (OnUploadProgress) OnUploadProgress(this, Pos, Total, Cancel);
      if (Cancel) FCancel = true;
    };
    const TGlacier::TReply Reply = G->Send(Engine, R, Progress, this, &FCancel);
    if (Reply.Response.Header("x-amz-sha256-tree-hash") == FSHA256TreeHash) {
      FUploadCount = FPartSize;
      FStatus = pusCompleted;
    } else {
      GlacierProtocolLog("ERROR the service's tree hash of the part from offset " +
                         std::to_string(FRangeStart) + " differs");
      FStatus = FCancel ? pusCancelled : pusFailed;
    }
  } catch (const std::exception& E) {
    GlacierProtocolLog(std::string("EXCEPTION ") + E.what() + " uploading from offset " +
                       std::to_string(FRangeStart));
    FStatus = FCancel ? pusCancelled : pusFailed;
  }
}

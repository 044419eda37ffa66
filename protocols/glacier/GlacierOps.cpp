// Vaults, jobs, archives and multipart uploads of the vault client.
#include <algorithm>

#include "Glacier.h"
#include "QVGlobal.h"
#include "QVJSON.h"
#include "QVNiftyClasses.h"
#include "QVSHA256Utils.h"
#include "TextFiles.h"

namespace {

// A reply's JSON object, or nullptr when it is none.
struct TParsed {
  std::unique_ptr<TJSONValue> Value;
  TJSONObject* Object = nullptr;
  explicit TParsed(const AnsiString& Text) {
    try {
      Value.reset(TJSONObject::ParseJSONValue(Text));
    } catch (const std::exception&) {
      Value.reset();
    }
    Object = dynamic_cast<TJSONObject*>(Value.get());
  }
};

TJSONValue* Member(const TJSONObject* O, const char16_t* Name) {
  return O ? O->GetValue(Name) : nullptr;
}

bool IsNull(const TJSONValue* V) {
  return !V || dynamic_cast<const TJSONNull*>(V);
}

AnsiString Text(const TJSONValue* V) {
  return IsNull(V) ? AnsiString() : U8(V->Value());
}

int64_t Int64Of(const TJSONValue* V) {
  try {
    const AnsiString T = Text(V);
    size_t Used = 0;
    const long long N = std::stoll(T, &Used);
    return Used == T.size() ? N : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

AnsiString JsonText(const TJSONValue* V) {
  TBytes B;
  const int64_t End = V->ToBytes(B, 0);
  return AnsiString(B.begin(), B.begin() + End);
}

} // namespace

// ---------------------------------------------------------------------------
// Descriptions

TJob::TJob(TVault* AVault, const AnsiString& Json) : Vault(AVault) {
  LoadFromJSON(Json);
}

void TJob::LoadFromJSON(const AnsiString& Json) {
  ArchiveId = SHA256TreeHash = VaultARN = SNSTopic = JobId = StatusMessage = JobDescription = {};
  CompletionDate = CreationDate = 0;
  ArchiveSizeInBytes = InventorySizeInBytes = 0;
  Completed = false;
  Action = jaInventoryRetrieval;
  Status = jsInProgress;
  TParsed P(Json);
  const TJSONObject* O = P.Object;
  if (!O) return;
  ArchiveId = Text(Member(O, u"ArchiveId"));
  if (const TJSONValue* V = Member(O, u"CompletionDate"); !IsNull(V))
    CompletionDate = ISO8601ToDateTime(Text(V));
  SHA256TreeHash = Text(Member(O, u"SHA256TreeHash"));
  VaultARN = Text(Member(O, u"VaultARN"));
  ArchiveSizeInBytes = Int64Of(Member(O, u"ArchiveSizeInBytes"));
  InventorySizeInBytes = Int64Of(Member(O, u"InventorySizeInBytes"));
  Completed = dynamic_cast<const TJSONTrue*>(Member(O, u"Completed")) != nullptr;
  SNSTopic = Text(Member(O, u"SNSTopic"));
  StatusMessage = Text(Member(O, u"StatusMessage"));
  JobDescription = Text(Member(O, u"JobDescription"));
  const AnsiString A = Text(Member(O, u"Action"));
  if (A == "ArchiveRetrieval") Action = jaArchiveRetrieval;
  if (A == "InventoryRetrieval") Action = jaInventoryRetrieval;
  const AnsiString S = Text(Member(O, u"StatusCode"));
  if (S == "Succeeded") Status = jsSucceeded;
  if (S == "Failed") Status = jsFailed;
  if (S == "InProgress") Status = jsInProgress;
  JobId = Text(Member(O, u"JobId"));
  CreationDate = ISO8601ToDateTime(Text(Member(O, u"CreationDate")));
}

AnsiString TJob::GetOutput(TStream* Stream, int64_t RangeStart, int64_t RangeEnd) {
  return Vault->Glacier()->GetJobOutput(this, Stream, RangeStart, RangeEnd);
}

TVault::TVault(TGlacier* AGlacier, const AnsiString& Json) : FGlacier(AGlacier) {
  LoadFromJSON(Json);
}

TVault::~TVault() = default;

void TVault::LoadFromJSON(const AnsiString& Json) {
  LastInventoryDate = CreationDate = 0;
  VaultName = VaultARN = {};
  NumberOfArchives = 0;
  SizeInBytes = 0;
  TParsed P(Json);
  const TJSONObject* O = P.Object;
  if (!O) return;
  VaultName = Text(Member(O, u"VaultName"));
  VaultARN = Text(Member(O, u"VaultARN"));
  NumberOfArchives = static_cast<int32_t>(Int64Of(Member(O, u"NumberOfArchives")));
  SizeInBytes = Int64Of(Member(O, u"SizeInBytes"));
  CreationDate = ISO8601ToDateTime(Text(Member(O, u"CreationDate")));
  if (const TJSONValue* V = Member(O, u"LastInventoryDate"); !IsNull(V))
    LastInventoryDate = ISO8601ToDateTime(Text(V));
}

void TVault::DeleteArchive(const AnsiString& ArchiveID) {
  FGlacier->DeleteArchive(this, ArchiveID);
}
void TVault::LoadJobs() {
  FGlacier->ListJobs(this);
}
void TVault::LoadMultipartUploads() {
  FGlacier->ListMultipartUploads(this);
}
AnsiString TVault::InitiateInventoryJob(TInventoryResultFormat Format,
                                        const AnsiString& Description, const AnsiString& SNSTopic) {
  return FGlacier->InitiateInventoryJob(this, Format, Description, SNSTopic);
}
AnsiString TVault::InitiateArchiveRetrieveJob(const AnsiString& ArchiveId,
                                              const AnsiString& Description,
                                              const AnsiString& SNSTopic) {
  return FGlacier->InitiateArchiveRetrieveJob(this, ArchiveId, Description, SNSTopic);
}
AnsiString TVault::UploadArchive(TStream* Stream, const AnsiString& Description,
                                 AnsiString& Checksum, AnsiString& DateReturned) {
  return FGlacier->UploadArchive(this, Stream, Description, Checksum, DateReturned);
}
TMultiPartUpload* TVault::InitiateMultipartUpload(int64_t PartSize, const AnsiString& Description) {
  return FGlacier->InitiateMultipartUpload(this, PartSize, Description);
}

// ---------------------------------------------------------------------------
// Connection and vaults

void TGlacier::Disconnect() {
  FConnected = false;
  FVaults.clear();
}

std::vector<std::string> TGlacier::PagedList(TVault* /*Vault*/, const std::string& Path,
                                             const char* ArrayName) {
  std::vector<std::string> Items;
  const UnicodeString Name = UTF8Decode(ArrayName);
  std::string Marker;
  // Bounded: a server that repeats a marker would page forever.
  for (int Page = 0; Page < 100000; ++Page) {
    const TReply R = Simple("GET", Marker.empty() ? Path : Path + "?marker=" + Marker);
    TParsed P(R.Body);
    if (!P.Object) break;
    if (const auto* A = dynamic_cast<const TJSONArray*>(Member(P.Object, Name.c_str())))
      for (int32_t i = 0; i < A->Count(); ++i)
        Items.push_back(JsonText(A->Get(i)));
    const TJSONValue* M = Member(P.Object, u"Marker");
    const std::string Next = IsNull(M) ? std::string() : Text(M);
    if (Next.empty() || Next == Marker) break;
    Marker = Next;
  }
  return Items;
}

void TGlacier::Connect(const AnsiString& NeedVaultName) {
  auto Empty = [](const AnsiString& S) { return S.find_first_not_of(" \t") == AnsiString::npos; };
  if (Empty(FAccessKeyID) || Empty(FSecretAccessKey))
    throw Exception("Both Access Keys must be set");
  FConnected = false;
  FVaults.clear();
  // The requests below need the connection's checks to pass.
  FConnected = true;
  try {
    for (const std::string& V : PagedList(nullptr, "/-/vaults", "VaultList"))
      FVaults.push_back(std::make_unique<TVault>(this, V));
  } catch (const std::exception& E) {
    GlacierProtocolLog(std::string("Listing the vaults failed, describing ") + NeedVaultName +
                       ": " + E.what());
    FVaults.clear();
    try {
      const TReply R = Simple("GET", "/-/vaults/" + NeedVaultName);
      FVaults.push_back(std::make_unique<TVault>(this, R.Body));
    } catch (...) {
      FConnected = false;
      throw;
    }
  }
}

TVault* TGlacier::CreateVault(const AnsiString& Name) {
  CheckConnected();
  Simple("PUT", "/-/vaults/" + Name);
  FHttp.Close();
  const TReply R = Simple("GET", "/-/vaults/" + Name);
  TParsed P(R.Body);
  if (!P.Object) return nullptr;
  FVaults.push_back(std::make_unique<TVault>(this, JsonText(P.Object)));
  return FVaults.back().get();
}

void TGlacier::DeleteVault(TVault* Vault) {
  CheckConnected();
  CheckVault(Vault);
  Simple("DELETE", "/-/vaults/" + Vault->VaultName);
  FVaults.erase(std::remove_if(FVaults.begin(), FVaults.end(),
                               [Vault](const auto& V) { return V.get() == Vault; }),
                FVaults.end());
}

void TGlacier::DeleteArchive(TVault* Vault, const AnsiString& ArchiveID) {
  CheckConnected();
  CheckVault(Vault);
  Simple("DELETE", "/-/vaults/" + Vault->VaultName + "/archives/" + ArchiveID);
}

// ---------------------------------------------------------------------------
// Jobs

void TGlacier::ListJobs(TVault* Vault) {
  CheckConnected();
  CheckVault(Vault);
  Vault->FJobs.clear();
  for (const std::string& J :
       PagedList(Vault, "/-/vaults/" + Vault->VaultName + "/jobs", "JobList"))
    Vault->FJobs.push_back(std::make_unique<TJob>(Vault, J));
}

void TGlacier::ListMultipartUploads(TVault* Vault) {
  CheckConnected();
  CheckVault(Vault);
  Vault->FUploads.clear();
  for (const std::string& U :
       PagedList(Vault, "/-/vaults/" + Vault->VaultName + "/multipart-uploads", "UploadsList"))
    Vault->FUploads.push_back(std::make_unique<TMultiPartUpload>(Vault, U));
}

std::unique_ptr<TJob> TGlacier::GetVaultJob(TVault* Vault, const AnsiString& JobID) {
  CheckConnected();
  CheckVault(Vault);
  const TReply R = Simple("GET", "/-/vaults/" + Vault->VaultName + "/jobs/" + JobID);
  return std::make_unique<TJob>(Vault, R.Body);
}

namespace {

bool Blank(const AnsiString& S) {
  return S.find_first_not_of(' ') == AnsiString::npos;
}

} // namespace

AnsiString TGlacier::PostJob(TVault* Vault, const TJSONObject& Body) {
  const AnsiString Json = JsonText(&Body);
  TStringStream Data(Json);
  TRequest R;
  R.Method = "POST";
  R.Path = "/-/vaults/" + Vault->VaultName + "/jobs";
  R.Body = &Data;
  return Send(FHttp, R, nullptr, this).Response.Header("x-amz-job-id");
}

AnsiString TGlacier::InitiateInventoryJob(TVault* Vault, TInventoryResultFormat Format,
                                          const AnsiString& Description,
                                          const AnsiString& SNSTopic) {
  CheckConnected();
  CheckVault(Vault);
  TJSONObject Body;
  Body.AddPair(u"Type", u"inventory-retrieval");
  if (!Blank(Description)) Body.AddPair(u"Description", UTF8Decode(Description));
  Body.AddPair(u"Format", Format == irfCSV ? u"CSV" : u"JSON");
  if (!Blank(SNSTopic)) Body.AddPair(u"SNSTopic", UTF8Decode(SNSTopic));
  return PostJob(Vault, Body);
}

AnsiString TGlacier::InitiateArchiveRetrieveJob(TVault* Vault, const AnsiString& ArchiveId,
                                                const AnsiString& Description,
                                                const AnsiString& SNSTopic) {
  CheckConnected();
  CheckVault(Vault);
  TJSONObject Body;
  Body.AddPair(u"Type", u"archive-retrieval");
  Body.AddPair(u"ArchiveId", UTF8Decode(ArchiveId));
  if (!Blank(Description)) Body.AddPair(u"Description", UTF8Decode(Description));
  if (!Blank(SNSTopic)) Body.AddPair(u"SNSTopic", UTF8Decode(SNSTopic));
  return PostJob(Vault, Body);
}

AnsiString TGlacier::GetJobOutput(TJob* Job, TStream* Stream, int64_t RangeStart,
                                  int64_t RangeEnd) {
  CheckConnected();
  if (!Job->Completed) throw Exception("Job is not completed");
  if (Job->Status != jsSucceeded) throw Exception("Job is not succeeded");
  CheckVault(Job->Vault);
  TRequest R;
  R.Path = "/-/vaults/" + Job->Vault->VaultName + "/jobs/" + Job->JobId + "/output";
  R.Sink = Stream;
  if (RangeStart >= 0)
    R.Range = "bytes=" + std::to_string(RangeStart) + "-" +
              (RangeEnd >= RangeStart ? std::to_string(RangeEnd) : std::string());
  return Send(FHttp, R, OnDownloadProgress, this).Response.Header("Content-Type");
}

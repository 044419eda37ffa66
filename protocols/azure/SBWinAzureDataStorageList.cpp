// The Azure blob client's listings: blobs of a container and containers of
// the account, every page or one page at a time, and their reply parsers.
#include "IEDIXML.h"
#include "SBWinAzureDataStorage.h"
#include "SBWinAzureDataStorageParts.h"

using namespace azure_parts;

TElWinAzureDataStorageListState::TElWinAzureDataStorageListState(
    const std::string& AContainerName, const std::string& ASharedAccessSignature,
    const std::string& APrefix, const std::string& ADelimiter, const TAzureLines* APrefixes,
    bool AIncludeSnapshots, bool AIncludeMetadata, bool AIncludeUncommittedBlobs,
    const TAzureLines* AHeaders)
    : FContainerName(AContainerName), FSharedAccessSignature(ASharedAccessSignature),
      FPrefix(APrefix), FDelimiter(ADelimiter), FPrefixes(APrefixes ? *APrefixes : TAzureLines()),
      FIncludeSnapshots(AIncludeSnapshots), FIncludeMetadata(AIncludeMetadata),
      FIncludeUncommittedBlobs(AIncludeUncommittedBlobs),
      FHeaders(AHeaders ? *AHeaders : TAzureLines()) {}

int32_t TElWinAzureDataStorageContainerList::AddContainer(const std::string& Name,
                                                          const std::string& Address,
                                                          TDateTime LastModified,
                                                          const std::string& ETag,
                                                          const TAzureLines& Metadata) {
  auto C = std::make_unique<TElWinAzureDataStorageContainer>(FStorage);
  C->Name = Name;
  C->Address = Address;
  C->LastModified = LastModified;
  C->ETag = ETag;
  C->Metadata = Metadata;
  FContainers.push_back(std::move(C));
  return Count() - 1;
}

// ---- blobs ----

namespace {

// Pages one after another from Marker (from the start when listing all):
// Page(Marker, Remaining, Next) fetches one and answers its entry count.
// One page alone hands its next marker back in Marker.
template <class F> void FetchPages(bool ListAll, int32_t Max, std::string& Marker, F&& Page) {
  std::string M = ListAll ? std::string() : Marker;
  int32_t Remaining = Max;
  for (;;) {
    std::string Next;
    const int32_t Count = Page(M, Remaining, Next);
    if (!ListAll) {
      Marker = Next;
      return;
    }
    if (Next.empty()) return;
    // A marker that does not move would list the same page for ever.
    if (Next == M) Raise("Unexpected message", SB_AZURE_ERROR_UNEXPECTED_MESSAGE);
    if (Max > 0) {
      Remaining -= Count;
      if (Remaining <= 0) return;
    }
    M = Next;
  }
}

} // namespace

void TElWinAzureDataStorage::ParseBlobList(const std::string& Container, const std::string& Body,
                                           TElDataStorageObjectList& Objects, TAzureLines* Prefixes,
                                           std::string& NextMarker, int32_t& Count) {
  Count = 0;
  IXMLDomDocument Doc;
  IXMLDomNode* Root = LoadRoot(Body, "EnumerationResults", Doc);
  // A reply cut off or of another kind is no listing: never taken for an
  // empty or a last page.
  if (!Root) Raise("Unexpected message", 0);
  IXMLDomNode* Blobs = Find(Root, "Blobs");
  for (int32_t i = 0; i < ChildCount(Blobs); ++i) {
    IXMLDomNode* E = ChildAt(Blobs, i);
    if (E->Name() == "Blob") {
      ++Count;
      const std::string Name = Text(Find(E, "Name"));
      Log("Blob " + Name + " at " + Text(Find(E, "Url")));
      std::string LastModified, ETag, CT, CE, CL, MD5;
      int64_t Length = -1, Seq = 0;
      bool Locked = false;
      if (IXMLDomNode* Pr = Find(E, "Properties")) {
        LastModified = Text(Find(Pr, "Last-Modified"));
        ETag = Text(Find(Pr, "Etag"));
        Length = ToInt64(Text(Find(Pr, "Content-Length")));
        CT = Text(Find(Pr, "Content-Type"));
        CE = Text(Find(Pr, "Content-Encoding"));
        CL = Text(Find(Pr, "Content-Language"));
        MD5 = Text(Find(Pr, "Content-MD5"));
        Seq = ToInt64(Text(Find(Pr, "x-ms-blob-sequence-number")));
        Locked = Text(Find(Pr, "LeaseStatus")) == "locked";
      }
      int64_t Size = Length;
      TAzureLines Meta;
      if (IXMLDomNode* M = Find(E, "Metadata")) {
        for (int32_t j = 0; j < ChildCount(M); ++j) {
          IXMLDomNode* K = ChildAt(M, j);
          if (K->Name().empty() || K->Name()[0] == '#') continue;
          Meta.push_back(K->Name() + "=" + K->Value());
          if (K->Name() == ContentLengthMetadataID) Size = ToInt64(K->Value(), Length);
          if (K->Name() == LastModifiedMetadataID) LastModified = K->Value();
        }
      }
      auto O = std::make_unique<TElWinAzureDataStorageObject>(this, Container, Name);
      if (!AzureTryParseHttpDate(LastModified, O->LastModified)) {
        Log("Error processing the LastModified date \"" + LastModified + "\" for BLOB \"" + Name +
            "\": not an HTTP date");
        O->LastModified = 0;
      }
      O->ETag = ETag;
      O->Size = Size;
      O->AllocatedSize = Length;
      O->Locked = Locked;
      O->ContentType = CT;
      O->ContentEncoding = CE;
      O->ContentLanguage = CL;
      O->ContentMD5 = MD5;
      O->SequenceNumber = Seq;
      O->Metadata = std::move(Meta);
      Objects.push_back(std::move(O));
    } else if (E->Name() == "BlobPrefix") {
      ++Count;
      const std::string Name = Text(Find(E, "Name"));
      if (Prefixes) {
        if (!Name.empty()) Prefixes->push_back(Name);
      } else {
        auto O = std::make_unique<TElWinAzureDataStorageObject>(this, Container, Name);
        O->ContentType = "BlobPrefix";
        O->Size = 0;
        O->AllocatedSize = 0;
        Objects.push_back(std::move(O));
      }
    }
  }
  NextMarker = Text(Child(Root, "NextMarker"));
}

void TElWinAzureDataStorage::RequestBlobList(TElWinAzureObjectListParams& P, int32_t Max,
                                             TElDataStorageObjectList& Objects) {
  FetchPages(P.ListAll, Max, P.LastMarker,
             [&](const std::string& Marker, int32_t Remaining, std::string& Next) {
               TAzureLines Q{"restype=container", "comp=list"};
               if (!P.Prefix.empty()) Q.push_back("prefix=" + P.Prefix);
               if (!P.Delimiter.empty()) Q.push_back("delimiter=" + P.Delimiter);
               if (!Marker.empty()) Q.push_back("marker=" + AzurePercentEncode(Marker));
               if (Remaining > 0) Q.push_back("maxresults=" + std::to_string(Remaining));
               if (P.IncludeSnapshots || P.IncludeMetadata || P.IncludeUncommittedBlobs) {
                 std::string I = "include=";
                 if (P.IncludeSnapshots) I += "snapshots%2C";
                 if (P.IncludeMetadata) I += "metadata%2C";
                 if (P.IncludeUncommittedBlobs) I += "uncommittedblobs%2C";
                 Q.push_back(I.substr(0, I.size() - 3));
               }
               const long S = Send("GET", P.ContainerName, {}, Q, {}, nullptr,
                                   P.Headers ? *P.Headers : TAzureLines(), P.SharedAccessSignature);
               Log("HTTP Result Code: " + std::to_string(S));
               if (S != 200) RaiseHttp();
               int32_t Count = 0;
               ParseBlobList(P.ContainerName, FReply.Body, Objects, P.Prefixes, Next, Count);
               return Count;
             });
}

void TElWinAzureDataStorage::ListObjects(TElWinAzureObjectListParams& P,
                                         TElDataStorageObjectList& Objects) {
  StartOperation(dsoList);
  RequestBlobList(P, P.MaxKeys, Objects);
  FinishOperation(dsoList);
}

void TElWinAzureDataStorage::List(const std::string& ContainerName,
                                  TElDataStorageObjectList& Objects, const TAzureLines* Headers) {
  List(ContainerName, {}, Objects, {}, {}, -1, nullptr, false, false, false, Headers);
}

namespace {

TElWinAzureObjectListParams ListParams(const std::string& ContainerName,
                                       const std::string& Signature, const std::string& Prefix,
                                       const std::string& Delimiter, int32_t MaxCount,
                                       TAzureLines* Prefixes, bool IncludeSnapshots,
                                       bool IncludeMetadata, bool IncludeUncommittedBlobs,
                                       const TAzureLines* Headers) {
  TElWinAzureObjectListParams P;
  P.ContainerName = ContainerName;
  P.SharedAccessSignature = Signature;
  P.Prefix = Prefix;
  P.Delimiter = Delimiter;
  P.MaxKeys = MaxCount;
  P.Prefixes = Prefixes;
  P.IncludeSnapshots = IncludeSnapshots;
  P.IncludeMetadata = IncludeMetadata;
  P.IncludeUncommittedBlobs = IncludeUncommittedBlobs;
  P.Headers = Headers;
  return P;
}

} // namespace

void TElWinAzureDataStorage::List(const std::string& ContainerName, const std::string& Signature,
                                  TElDataStorageObjectList& Objects, const std::string& Prefix,
                                  const std::string& Delimiter, int32_t MaxCount,
                                  TAzureLines* Prefixes, bool IncludeSnapshots,
                                  bool IncludeMetadata, bool IncludeUncommittedBlobs,
                                  const TAzureLines* Headers) {
  TElWinAzureObjectListParams P =
      ListParams(ContainerName, Signature, Prefix, Delimiter, MaxCount, Prefixes, IncludeSnapshots,
                 IncludeMetadata, IncludeUncommittedBlobs, Headers);
  ListObjects(P, Objects);
}

void TElWinAzureDataStorage::List(const std::string& ContainerName,
                                  TElDataStorageObjectList& Objects, const std::string& Prefix,
                                  const std::string& Delimiter, int32_t MaxCount,
                                  TAzureLines* Prefixes, bool IncludeSnapshots,
                                  bool IncludeMetadata, bool IncludeUncommittedBlobs,
                                  const TAzureLines* Headers) {
  TElWinAzureObjectListParams P =
      ListParams(ContainerName, {}, Prefix, Delimiter, MaxCount, Prefixes, IncludeSnapshots,
                 IncludeMetadata, IncludeUncommittedBlobs, Headers);
  P.ListAll = false;
  P.LastMarker = QVNextMarker;
  ListObjects(P, Objects);
  QVNextMarker = P.LastMarker;
}

void TElWinAzureDataStorage::ListNext(TElWinAzureDataStorageListState& State,
                                      TElDataStorageObjectList& Objects, int32_t MaxCount) {
  if (State.Completed())
    Raise("Listing has been completed by previous calls", SB_AZURE_ERROR_LISTING_COMPLETED);
  TElWinAzureObjectListParams P =
      ListParams(State.FContainerName, State.FSharedAccessSignature, State.FPrefix,
                 State.FDelimiter, MaxCount, &State.FPrefixes, State.FIncludeSnapshots,
                 State.FIncludeMetadata, State.FIncludeUncommittedBlobs, &State.FHeaders);
  P.LastMarker = State.FLastMarker;
  P.ListAll = false;
  ListObjects(P, Objects);
  State.FLastMarker = P.LastMarker;
  State.FExecuted = true;
}

std::unique_ptr<TElWinAzureDataStorageListState> TElWinAzureDataStorage::ListInit(
    const std::string& ContainerName, const std::string& Signature, const std::string& Prefix,
    const std::string& Delimiter, const TAzureLines* Prefixes, bool IncludeSnapshots,
    bool IncludeMetadata, bool IncludeUncommittedBlobs, const TAzureLines* Headers) {
  return std::make_unique<TElWinAzureDataStorageListState>(
      ContainerName, Signature, Prefix, Delimiter, Prefixes, IncludeSnapshots, IncludeMetadata,
      IncludeUncommittedBlobs, Headers);
}

// ---- containers ----

void TElWinAzureDataStorage::ParseContainerList(const std::string& Body,
                                                TElWinAzureDataStorageContainerList& Containers,
                                                std::string& NextMarker, int32_t& Count) {
  Count = 0;
  NextMarker.clear();
  IXMLDomDocument Doc;
  IXMLDomNode* Root = LoadRoot(Body, "EnumerationResults", Doc);
  if (!Root) Raise("Unexpected message", SB_AZURE_ERROR_UNEXPECTED_MESSAGE);
  IXMLDomNode* List = Child(Root, "Containers");
  for (int32_t i = 0; i < ChildCount(List); ++i) {
    IXMLDomNode* C = ChildAt(List, i);
    if (C->Name() != "Container") continue;
    IXMLDomNode* Pr = Child(C, "Properties");
    const std::string LM = Text(Child(Pr, "Last-Modified"));
    TDateTime T = 0;
    if (!AzureTryParseHttpDate(LM, T)) Raise("Invalid HTTP date: \"" + LM + "\"", 0);
    Containers.AddContainer(Text(Child(C, "Name")), Text(Child(C, "Url")), T,
                            Text(Child(Pr, "Etag")), {});
    ++Count;
  }
  NextMarker = Text(Child(Root, "NextMarker"));
}

void TElWinAzureDataStorage::RequestContainerList(const std::string& Prefix,
                                                  const std::string& Signature,
                                                  TElWinAzureDataStorageContainerList& Containers,
                                                  const TAzureLines* Headers, int32_t Max,
                                                  bool ListAll, std::string& Marker) {
  FetchPages(ListAll, Max, Marker, [&](const std::string& M, int32_t Remaining, std::string& Next) {
    TAzureLines Q{"comp=list"};
    if (!Prefix.empty()) Q.push_back("prefix=" + Prefix);
    if (!M.empty()) Q.push_back("marker=" + AzurePercentEncode(M));
    if (Remaining > 0) Q.push_back("maxresults=" + std::to_string(Remaining));
    if (Send("GET", {}, {}, Q, {}, nullptr, Headers ? *Headers : TAzureLines(), Signature) != 200)
      RaiseHttp();
    int32_t Count = 0;
    ParseContainerList(FReply.Body, Containers, Next, Count);
    return Count;
  });
}

void TElWinAzureDataStorage::ListContainers(const std::string& Prefix, const std::string& Signature,
                                            TElWinAzureDataStorageContainerList& Containers,
                                            const TAzureLines* Headers) {
  std::string Marker;
  RequestContainerList(Prefix, Signature, Containers, Headers, -1, true, Marker);
}

void TElWinAzureDataStorage::ListContainers(TAzureLines& Containers) {
  Containers.clear();
  TElWinAzureDataStorageContainerList L(this);
  ListContainers({}, {}, L);
  for (int32_t i = 0; i < L.Count(); ++i)
    Containers.push_back(L.GetContainer(i).Name);
}

std::unique_ptr<TElWinAzureDataStorageListState>
TElWinAzureDataStorage::ListContainersInit(const std::string& Prefix, const std::string& Signature,
                                           const TAzureLines* Headers) {
  return std::make_unique<TElWinAzureDataStorageListState>("", Signature, Prefix, "", nullptr,
                                                           false, false, false, Headers);
}

void TElWinAzureDataStorage::ListContainersNext(TElWinAzureDataStorageListState& State,
                                                TElWinAzureDataStorageContainerList& Containers,
                                                int32_t MaxCount) {
  // After the last page the listing is done: another call would start at
  // the first page again and hand out every container twice.
  if (State.Completed())
    Raise("Listing has been completed by previous calls", SB_AZURE_ERROR_LISTING_COMPLETED);
  RequestContainerList(State.FPrefix, State.FSharedAccessSignature, Containers, &State.FHeaders,
                       MaxCount, false, State.FLastMarker);
  State.FExecuted = true;
}

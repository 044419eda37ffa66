// The Azure blob client's containers, their stored access policies and the
// shared access signatures made from a policy.
#include <openssl/rand.h>

#include "DateUtils.h"
#include "IEDIXML.h"
#include "QVAnsiStringUtils.h"
#include "SBWinAzureDataStorage.h"
#include "SBWinAzureDataStorageParts.h"

using namespace azure_parts;

namespace {
// This value is both signed in SharedAccessStringToSign and sent as sv, so the two cannot drift
// apart. The number and order of the signed fields depend on the version, so a new value here also
// means checking the layout of that string.
const char* const kSasVersion = "2016-05-31";
}

// ---- policies ----

void TElWinAzureSingleAccessPolicy::Reset() {
  // A zero time and an empty string mean "not set" throughout: SaveToXml and the signature code
  // leave such fields out.
  ID.clear();
  Permissions.clear();
  StartTime = 0;
  ExpiryTime = 0;
}

// Gives the policy a random identifier of 32 hex digits, but only if it has none. An existing ID
// is kept because signatures already issued may refer to it through si.
void TElWinAzureSingleAccessPolicy::PrepareID() {
  if (!ID.empty()) return;
  unsigned char B[16];
  // Throwing here, before ID is touched, means a failed generator never leaves a partial or
  // predictable identifier behind.
  if (RAND_bytes(B, sizeof B) != 1) throw EElWinAzureDataStorageError("No random bytes", 0);
  static const char Hex[] = "0123456789ABCDEF";
  for (const unsigned char C : B) {
    // The high half of the byte goes first: 0xAF gives 10 and 15, hence "AF".
    ID += Hex[C >> 4];
    ID += Hex[C & 15];
  }
}

// Returns the index of the new, empty entry, which is the last one. Indexes of later entries shift
// down when RemovePolicy erases one.
int32_t TElWinAzureAccessPolicy::AddPolicy() {
  FPolicies.push_back(std::make_unique<TElWinAzureSingleAccessPolicy>());
  return Count() - 1;
}

void TElWinAzureAccessPolicy::RemovePolicy(int32_t Index) {
  // Called only for its exception: at() throws std::out_of_range, also for a negative index, which
  // becomes a huge unsigned value. Without it, erase with a bad iterator would be undefined
  // behaviour.
  FPolicies.at(Index); // the index is checked
  FPolicies.erase(FPolicies.begin() + Index);
}

// Builds the body for SetContainerACL. Saving is not read-only: policies without an ID receive
// one, which stays in the object, so the caller can use it in a signature afterwards.
std::string TElWinAzureAccessPolicy::SaveToXml() {
  const auto Time = [this](TDateTime T) {
    const std::string S = IsoTime(T);
    // Encoding turns the colons of a time into %3A. LoadFromXml decodes in either case, so both
    // forms can be read back.
    return UseURLEncoding ? AzurePercentEncode(S) : S;
  };
  std::string R = "<?xml version=\"1.0\" encoding=\"utf-8\"?><SignedIdentifiers>";
  for (const auto& P : FPolicies) {
    P->PrepareID();
    R += "<SignedIdentifier><Id>" + XMLEscapeMarkupAnsi(P->ID, false) + "</Id><AccessPolicy>";
    if (P->StartTime != 0) R += "<Start>" + Time(P->StartTime) + "</Start>";
    if (P->ExpiryTime != 0) R += "<Expiry>" + Time(P->ExpiryTime) + "</Expiry>";
    if (!P->Permissions.empty())
      R += "<Permission>" + XMLEscapeMarkupAnsi(P->Permissions, false) + "</Permission>";
    R += "</AccessPolicy></SignedIdentifier>";
  }
  return R + "</SignedIdentifiers>";
}

namespace {

// Undoes percent encoding but leaves '+' alone, since in a time it can be the sign of a zone
// offset and must not become a space. For example "10%3A30+01:00" gives "10:30+01:00".
std::string PercentDecodeKeepPlus(const std::string& S) {
  std::string R;
  for (size_t i = 0; i < S.size(); ++i) {
    // The bounds test needs two characters after the '%'. A truncated or non-hex sequence such as
    // "%3" or "%zz" is copied unchanged, so stoi only ever sees two hex digits.
    if (S[i] == '%' && i + 2 < S.size() && isxdigit(static_cast<unsigned char>(S[i + 1])) &&
        isxdigit(static_cast<unsigned char>(S[i + 2]))) {
      R += static_cast<char>(std::stoi(S.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      R += S[i];
    }
  }
  return R;
}

} // namespace

// Replaces the whole list with the entries of the reply. The old list is cleared only once the
// root element is recognised, so an unexpected message leaves it as it was.
void TElWinAzureAccessPolicy::LoadFromXml(const std::string& Xml) {
  IXMLDomDocument Doc;
  IXMLDomNode* Root = LoadRoot(Xml, "SignedIdentifiers", Doc);
  if (!Root) {
    // An empty element may be written as <SignedIdentifiers />.
    Doc.loadXML(Xml);
    for (int32_t i = 0; i < ChildCount(Doc.Root()); ++i) {
      IXMLDomNode* N = ChildAt(Doc.Root(), i);
      // Skips the XML declaration and unnamed nodes; the first node after them decides the
      // outcome.
      if (N->Name().empty() || N->Name()[0] == '?') continue;
      if (N->Name() == "SignedIdentifiers" && ChildCount(N) == 0) {
        Clear();
        return;
      }
      break;
    }
    Raise("Unexpected message", SB_AZURE_ERROR_UNEXPECTED_MESSAGE);
  }
  Clear();
  for (int32_t i = 0; i < ChildCount(Root); ++i) {
    IXMLDomNode* E = ChildAt(Root, i);
    if (E->Name() != "SignedIdentifier") continue;
    // The entry is filled in a local object and added only at the end, so the continue below
    // leaves no half-read policy in the list.
    TElWinAzureSingleAccessPolicy P;
    P.ID = Text(Child(E, "Id"));
    if (IXMLDomNode* A = Child(E, "AccessPolicy")) {
      // An entry whose times cannot be read is dropped.
      if (!TryParseIsoTime(PercentDecodeKeepPlus(Text(Child(A, "Start"))), P.StartTime) ||
          !TryParseIsoTime(PercentDecodeKeepPlus(Text(Child(A, "Expiry"))), P.ExpiryTime))
        continue;
      P.Permissions = Text(Child(A, "Permission"));
    }
    GetAccessPolicy(AddPolicy()) = P;
  }
}

// ---- containers ----

std::unique_ptr<TElWinAzureDataStorageContainer>
TElWinAzureDataStorage::CreateContainer(const std::string& ContainerName,
                                        const std::string& Signature, const TAzureLines* Headers) {
  ValidateContainerName(ContainerName);
  if (Send("PUT", ContainerName, {}, {"restype=container"}, {}, nullptr,
           Headers ? *Headers : TAzureLines(), Signature) != 201)
    RaiseHttp();
  auto C = std::make_unique<TElWinAzureDataStorageContainer>(this);
  C->Name = ContainerName;
  // This is the local clock at the time of the call, not a time reported by the service.
  C->LastModified = Now();
  return C;
}

void TElWinAzureDataStorage::DeleteContainer(const std::string& ContainerName,
                                             const std::string& Signature,
                                             const TAzureLines* Headers) {
  if (Send("DELETE", ContainerName, {}, {"restype=container"}, {}, nullptr,
           Headers ? *Headers : TAzureLines(), Signature) != 202)
    RaiseHttp();
}

// Uses one of two probes, depending on whether a signature applies. Only a 404 counts as absence;
// other failures, such as a refused request, are raised so that they are not mistaken for a
// missing container.
bool TElWinAzureDataStorage::ContainerExists(const std::string& ContainerName,
                                             const std::string& Signature,
                                             const TAzureLines* Headers) {
  // SignatureFor decides, not the raw argument. With no signature in effect, a HEAD request
  // answers directly; otherwise the check is a listing whose result is discarded.
  if (SignatureFor(Signature).empty()) {
    const long S = Send("HEAD", ContainerName, {}, {"restype=container"}, {}, nullptr,
                        Headers ? *Headers : TAzureLines(), {});
    if (S == 200) return true;
    if (S == 404) return false;
    RaiseHttp();
  }
  TElDataStorageObjectList Objects;
  try {
    List(ContainerName, Signature, Objects, {}, {}, 1, nullptr, false, false, false);
  } catch (const EElWinAzureDataStorageError& E) {
    if (E.SupplErrorCode == 404) return false;
    throw;
  }
  return true;
}

TSBWinAzureContainerAccessLevel TElWinAzureDataStorage::GetContainerACL(
    const std::string& ContainerName, const std::string& Signature, TElWinAzureAccessPolicy& Policy,
    const TAzureLines* Headers) {
  if (Send("GET", ContainerName, {}, {"restype=container", "comp=acl"}, {}, nullptr,
           Headers ? *Headers : TAzureLines(), Signature) != 200)
    RaiseHttp();
  // A reply without the access header means private, so this default stands unless the loop finds
  // one. An unfamiliar value gives calUnknown instead.
  TSBWinAzureContainerAccessLevel R = calPrivate;
  static const std::string Key = "x-ms-blob-public-access: ";
  for (const std::string& L : FAzHeaders)
    if (L.compare(0, Key.size(), Key) == 0) {
      const std::string V = L.substr(Key.size());
      R = V == "container" ? calContainer
          : V == "blob"    ? calBlob
          : V == "true"    ? calTrue
                           : calUnknown;
      break;
    }
  // With an empty body, Policy keeps whatever entries the caller passed in.
  if (!FReply.Body.empty()) Policy.LoadFromXml(FReply.Body);
  return R;
}

void TElWinAzureDataStorage::SetContainerACL(const std::string& ContainerName,
                                             const std::string& Signature,
                                             TSBWinAzureContainerAccessLevel AccessLevel,
                                             TElWinAzureAccessPolicy* Policy,
                                             const TAzureLines* Headers) {
  // These two levels can come out of GetContainerACL but have no header value to send, so a level
  // read from there cannot always be written back.
  if (AccessLevel == calUnknown || AccessLevel == calTrue)
    Raise("Invalid container access level", SB_AZURE_ERROR_ACCESS_LEVEL);
  TAzureLines H;
  if (Headers) H = *Headers;
  // calPrivate adds no header, which mirrors how GetContainerACL reads a missing one.
  if (AccessLevel == calContainer) H.push_back("x-ms-blob-public-access: container");
  if (AccessLevel == calBlob) H.push_back("x-ms-blob-public-access: blob");
  // Without a policy object the request still carries a body, an empty one.
  TStringStream Body(Policy ? Policy->SaveToXml() : std::string());
  if (Send("PUT", ContainerName, {}, {"restype=container", "comp=acl"}, {}, &Body, H, Signature) !=
      200)
    RaiseHttp();
}

// Checks on the service first, then builds the object locally. Unlike CreateContainer it does not
// set LastModified.
std::unique_ptr<TElWinAzureDataStorageContainer>
TElWinAzureDataStorage::AcquireContainer(const std::string& ContainerName,
                                         const std::string& Signature) {
  if (!ContainerExists(ContainerName, Signature))
    Raise("Container does not exist", SB_AZURE_ERROR_NO_CONTAINER);
  auto C = std::make_unique<TElWinAzureDataStorageContainer>(this);
  C->Name = ContainerName;
  return C;
}

void TElWinAzureDataStorageContainer::Delete() {
  if (!FStorage) Raise("Windows Azure storage component not found", SB_AZURE_ERROR_NO_STORAGE);
  FStorage->DeleteContainer(Name);
}

bool TElWinAzureDataStorageContainer::Exists() {
  if (!FStorage) Raise("Windows Azure storage component not found", SB_AZURE_ERROR_NO_STORAGE);
  return FStorage->ContainerExists(Name);
}

std::string TElWinAzureDataStorageContainer::CreateSharedAccessSignature(
    const TElWinAzureSingleAccessPolicy& Policy) {
  if (!FStorage) Raise("Windows Azure storage component not found", SB_AZURE_ERROR_NO_STORAGE);
  // The empty object name makes the signature cover the container (sr=c) and not a single blob.
  return FStorage->CreateSharedAccessSignature(Name, {}, Policy);
}

// ---- shared access signatures ----

// The service signature of version 2016-05-31: without a version the
// service takes none at all.
std::string TElWinAzureDataStorage::SharedAccessStringToSign(
    const std::string& ContainerName, const std::string& ObjName,
    const TElWinAzureSingleAccessPolicy& Policy) const {
  // An unset field is left empty but its line break stays, because the service finds fields by
  // position. With permissions "r", no times and no ID, container "c" of account "acct" gives "r",
  // two empty lines, "/blob/acct/c", three empty lines, then the version.
  const std::string Start = Policy.StartTime != 0 ? IsoTime(Policy.StartTime) : std::string();
  const std::string Expiry = Policy.ExpiryTime != 0 ? IsoTime(Policy.ExpiryTime) : std::string();
  // The storage emulator has a fixed account name, which must be signed in place of AccountName.
  std::string Resource =
      "/blob/" + (DevMode ? std::string("devstoreaccount1") : AccountName) + "/" + ContainerName;
  if (!ObjName.empty()) Resource += "/" + ObjName;
  // Identifier, address range, protocol, version, then the five reply
  // header overrides (none).
  return Policy.Permissions + "\n" + Start + "\n" + Expiry + "\n" + Resource + "\n" + Policy.ID +
         "\n\n\n" + kSasVersion + "\n\n\n\n\n";
}

// Signs the plain values and then writes the same values as query parameters. The service rebuilds
// the signed string from those parameters, so a field must be present, and formatted alike, in
// both places.
std::string
TElWinAzureDataStorage::CreateSharedAccessSignature(const std::string& ContainerName,
                                                    const std::string& ObjName,
                                                    const TElWinAzureSingleAccessPolicy& Policy) {
  // The account key is held as Base64 text; the HMAC needs its raw bytes.
  const std::string Sig = Base64(HmacSha256(
      Base64Decode(AccountKey), SharedAccessStringToSign(ContainerName, ObjName, Policy)));
  std::string R;
  if (Policy.StartTime != 0) R += "st=" + AzurePercentEncode(IsoTime(Policy.StartTime)) + "&";
  if (Policy.ExpiryTime != 0) R += "se=" + AzurePercentEncode(IsoTime(Policy.ExpiryTime)) + "&";
  if (!Policy.Permissions.empty()) R += "sp=" + AzurePercentEncode(Policy.Permissions) + "&";
  R += std::string("sv=") + kSasVersion + "&";
  R += ObjName.empty() ? "sr=c&" : "sr=b&";
  if (!Policy.ID.empty()) R += "si=" + AzurePercentEncode(Policy.ID) + "&";
  // Base64 can contain '+', '/' and '=', which would be altered or misread in a query string
  // without encoding.
  return R + "sig=" + AzurePercentEncode(Sig);
}

/*
 * Turns a path and its settings into a kind, and the kind into a slot of a fixed table guarded by
 * one lock. CapabilitiesOfSide runs the whole way: SideKindOf picks the kind, FindSide its slot,
 * and without a registration KindCapabilities answers instead. RegisterSide overwrites a slot in
 * place while FindSide hands out a pointer into the table, used after the lock is released, so
 * registrations must be finished before such pointers are in use.
 */
#include "SideRegistry.h"

#include <array>
#include <mutex>

#include "BasicsPaths.h"
#include "ProtocolRecords.h"
#include "QVFolderTraverse.h"

namespace {

std::mutex RegistryLock;

// The registry's built-in member: named here, so no linker can leave the
// local side out, and there from the first question on.
TSideRegistration LocalRegistration() {
  TSideRegistration R;
  R.Kind = skLocal;
  R.Make = [](TFTPSettings&, const TRemoteRunHooks&, bool) -> tQVFolderTraverse* {
    return new tQVWindowsFolderTraverse();
  };
  R.Capabilities = tQVWindowsFolderTraverse::LocalCapabilities();
  return R;
}

// One slot for every value a kind can take.
constexpr size_t KindSlots = 256;

std::array<TSideRegistration, KindSlots>& Registrations() {
  // Built on first use, so a registration made during static initialisation finds the table ready,
  // whatever order the files are initialised in.
  static std::array<TSideRegistration, KindSlots> R = [] {
    std::array<TSideRegistration, KindSlots> A;
    A[skLocal] = LocalRegistration();
    return A;
  }();
  return R;
}

// Prefix must be given in upper case, since only S is raised before the comparison.
bool StartsWithNoCase(const UnicodeString& S, const char16_t* Prefix) {
  const UnicodeString P(Prefix);
  return S.size() >= P.size() && UpperCase(S.substr(0, P.size())) == P;
}

} // namespace

TSideKind SideKindOf(const UnicodeString& Path, const TFTPSettings& Settings) {
  if (!IsURLPath(Path)) return skLocal;
  // Tested before the records, so such a path is skSMB whatever FTPMethod says.
  if (StartsWithNoCase(Path, u"SMB://")) return skSMB;
  const TProtocolRecord* R = ProtocolOfSideScheme(Path);
  // The path's scheme wins over FTPMethod; the number decides only when no record matches the
  // scheme or the record gives no kind (a negative SideKind).
  if (!R || R->SideKind < 0) R = FindProtocol(Settings.FTPMethod);
  return R && R->SideKind >= 0 ? TSideKind(R->SideKind) : skDefaultRemote;
}

UnicodeString SideKindName(TSideKind Kind) {
  if (Kind == skLocal) return u"local";
  if (Kind == skSMB) return u"SMB";
  for (const TProtocolRecord* R : RegisteredProtocols())
    if (R->SideKind == int32_t(Kind) && *R->SideKindName) return U(R->SideKindName);
  return u"unknown";
}

const TProtocolRecord* KindRecord(TSideKind Kind) {
  for (const TProtocolRecord* R : RegisteredProtocols())
    if (R->SideKind == int32_t(Kind)) return R;
  return nullptr;
}

TSideCapabilities KindCapabilities(TSideKind Kind) {
  if (Kind == skLocal) return tQVWindowsFolderTraverse::LocalCapabilities();
  TSideCapabilities C;
  for (const TProtocolRecord* R : RegisteredProtocols())
    if (R->SideKind == int32_t(Kind)) C.ServiceListing = R->ServiceListing;
  return C;
}

void RegisterSide(TSideRegistration Registration) {
  std::lock_guard<std::mutex> L(RegistryLock);
  TSideRegistration& Slot = Registrations()[Registration.Kind];
  // Removing the local side brings back the built-in one.
  if (!Registration.Make)
    Slot = Registration.Kind == skLocal ? LocalRegistration() : TSideRegistration{};
  else
    Slot = std::move(Registration);
}

const TSideRegistration* FindSide(TSideKind Kind) {
  std::lock_guard<std::mutex> L(RegistryLock);
  // Registrations happen at start and in tests' set-up, before a run asks.
  const TSideRegistration& Slot = Registrations()[Kind];
  // An empty Make marks a free slot, which callers see as nil.
  return Slot.Make ? &Slot : nullptr;
}

TSideCapabilities CapabilitiesOfSide(const UnicodeString& BasePath, const TFTPSettings& Settings) {
  const TSideKind Kind = SideKindOf(BasePath, Settings);
  if (const TSideRegistration* R = FindSide(Kind))
    return R->MemberCapabilities ? R->MemberCapabilities(R->Capabilities, Settings)
                                 : R->Capabilities;
  return KindCapabilities(Kind);
}

#include "SideRegistry.h"

#include <array>
#include <mutex>

#include "BasicsPaths.h"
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

std::array<TSideRegistration, SideKindCount>& Registrations() {
  static std::array<TSideRegistration, SideKindCount> R = [] {
    std::array<TSideRegistration, SideKindCount> A;
    A[skLocal] = LocalRegistration();
    return A;
  }();
  return R;
}

bool StartsWithNoCase(const UnicodeString& S, const char16_t* Prefix) {
  const UnicodeString P(Prefix);
  return S.size() >= P.size() && UpperCase(S.substr(0, P.size())) == P;
}

} // namespace

TSideKind SideKindOf(const UnicodeString& Path, const TFTPSettings& Settings) {
  if (!IsURLPath(Path)) return skLocal;
  if (StartsWithNoCase(Path, u"SMB://")) return skSMB;
  if (StartsWithNoCase(Path, u"RSYNC://")) return skRSync;
  switch (Settings.FTPMethod) {
  case 3:
    return skSFTP;
  case 4:
  case 5:
  case 10:
    return skWebDAV;
  case 6:
    return skS3;
  case 7:
    return skHTTP;
  case 8:
    return skGoogleDocs;
  case 9:
    return skAzure;
  case 11:
    return skSCP;
  case 12:
    return skSSH;
  case 13:
  case 14:
    return skRSync;
  case 15:
    return skGlacier;
  case 16:
    return skExternal;
  default:
    return skFTP;
  }
}

UnicodeString SideKindName(TSideKind Kind) {
  static const char16_t* const Names[SideKindCount] = {
      u"local", u"FTP",     u"SFTP",  u"SCP",         u"SSH",   u"WebDAV", u"HTTP",
      u"S3",    u"Glacier", u"Azure", u"Google Docs", u"rsync", u"SMB",    u"external protocol"};
  return int(Kind) < SideKindCount ? UnicodeString(Names[Kind]) : UnicodeString(u"unknown");
}

TSideCapabilities KindCapabilities(TSideKind Kind) {
  if (Kind == skLocal) return tQVWindowsFolderTraverse::LocalCapabilities();
  TSideCapabilities C;
  switch (Kind) {
  case skS3:
  case skHTTP:
  case skGoogleDocs:
  case skAzure:
  case skGlacier:
  case skExternal:
    C.ServiceListing = false;
    break;
  default:
    break;
  }
  return C;
}

void RegisterSide(TSideRegistration Registration) {
  if (int(Registration.Kind) >= SideKindCount) return;
  std::lock_guard<std::mutex> L(RegistryLock);
  TSideRegistration& Slot = Registrations()[Registration.Kind];
  // Removing the local side brings back the built-in one.
  if (!Registration.Make)
    Slot = Registration.Kind == skLocal ? LocalRegistration() : TSideRegistration{};
  else
    Slot = std::move(Registration);
}

const TSideRegistration* FindSide(TSideKind Kind) {
  if (int(Kind) >= SideKindCount) return nullptr;
  std::lock_guard<std::mutex> L(RegistryLock);
  // Registrations happen at start and in tests' set-up, before a run asks.
  const TSideRegistration& Slot = Registrations()[Kind];
  return Slot.Make ? &Slot : nullptr;
}

TSideCapabilities CapabilitiesOfSide(const UnicodeString& BasePath, const TFTPSettings& Settings) {
  const TSideKind Kind = SideKindOf(BasePath, Settings);
  if (const TSideRegistration* R = FindSide(Kind)) return R->Capabilities;
  return KindCapabilities(Kind);
}

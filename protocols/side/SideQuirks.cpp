#include "SideQuirks.h"

#include <cctype>
#include <string_view>

namespace {

const TProviderQuirk ProviderQuirks[] = {
    {skExternal, "DropBox", false, "DropBoxV2",
     u"Die DropBox-V1-API wird im Juni 2017 abgeschaltet. Möchten Sie jetzt zur DropBox-V2-API "
     u"wechseln? Quorvanta muss dann über den Browser neu autorisiert werden."},
    {skExternal, "Mega", true, nullptr, nullptr},
    // A mailbox and a device on the cable take one transfer at a time; the
    // mail client only on the run's own thread.
    {skExternal, "EMAIL", false, nullptr, nullptr, true, true, true},
    {skExternal, "MTP", false, nullptr, nullptr, true, false, true},
};

bool SameProvider(const TProviderQuirk& Q, const AnsiString& Name) {
  if (!Q.AnyCase) return Name == Q.Provider;
  const std::string_view P(Q.Provider);
  if (Name.size() != P.size()) return false;
  for (size_t i = 0; i < P.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(Name[i])) !=
        std::toupper(static_cast<unsigned char>(P[i])))
      return false;
  return true;
}

// Provider host names whose WebDAV or online storage needs another protocol
// number than the one chosen: (protocol it applies to, -1 = any but the
// target; upper-case host part; protocol to switch to). No provider of this
// program's users needs one at present.
struct TProviderCorrection {
  int32_t FromMethod;
  const char16_t* Host;
  int32_t ToMethod;
};
constexpr TProviderCorrection ProviderCorrections[] = {{0, nullptr, 0}};

} // namespace

const TProviderQuirk* FindProviderQuirk(TSideKind Kind, const AnsiString& Provider) {
  for (const TProviderQuirk& Q : ProviderQuirks)
    if (Q.Kind == Kind && SameProvider(Q, Provider)) return &Q;
  return nullptr;
}

const TProviderQuirk* FindProviderQuirk(TSideKind Kind, const TFTPSettings& Settings) {
  return FindProviderQuirk(Kind, Settings.sExternalProtocolName);
}

TSideCapabilities WithProviderQuirks(TSideCapabilities C, TSideKind Kind,
                                     const TFTPSettings& Settings) {
  if (const TProviderQuirk* Q = FindProviderQuirk(Kind, Settings))
    if (Q->NoVerify) C.VerifyCopies = false;
  return C;
}

void ApplyProviderCorrections(const UnicodeString& Path, TFTPSettings& S) {
  if (SideKindOf(Path, S) == skLocal) return;
  const UnicodeString Up = UpperCase(Path);
  for (const TProviderCorrection& C : ProviderCorrections) {
    if (!C.Host) continue;
    const bool Applies = C.FromMethod < 0 ? S.FTPMethod != C.ToMethod : S.FTPMethod == C.FromMethod;
    if (Applies && Up.find(C.Host) != UnicodeString::npos) S.FTPMethod = C.ToMethod;
  }
}

// What one provider reached through a kind of side needs beyond what its
// kind says, keyed by the kind and the provider's name: the scan applies
// these entries without knowing any provider.
#pragma once

#include "SideCapabilities.h"
#include "SideRegistry.h"
#include "SysUtils.h"

struct TProviderQuirk {
  TSideKind Kind;
  // The external protocol's name (TFTPSettings::sExternalProtocolName).
  const char* Provider;
  // Copies to the provider cannot be read back to verify them.
  bool NoVerify = false;
  // The provider's interface was replaced by the one named Successor; the
  // user is asked (Question) whether the side moves over to it.
  const char* Successor = nullptr;
  const char16_t* Question = nullptr;
  // The provider serves one transfer at a time: a run uses one copier.
  bool OneCopier = false;
  // Its transfers run on the run's own thread, never on a copier thread.
  bool NoCopierThread = false;
  // The provider's name matches in any case.
  bool AnyCase = false;
};

// The quirks of the provider a side's settings name, or nil.
const TProviderQuirk* FindProviderQuirk(TSideKind Kind, const TFTPSettings& Settings);
// The quirks of a provider of a kind by its name alone, or nil.
const TProviderQuirk* FindProviderQuirk(TSideKind Kind, const AnsiString& Provider);

// A side's capabilities as its provider's quirks leave them.
TSideCapabilities WithProviderQuirks(TSideCapabilities C, TSideKind Kind,
                                     const TFTPSettings& Settings);

// Providers whose host needs another protocol number than the one chosen
// get it (before the side's kind is decided).
void ApplyProviderCorrections(const UnicodeString& Path, TFTPSettings& Settings);

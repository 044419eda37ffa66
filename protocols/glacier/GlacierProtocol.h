// Cold-storage vaults (protocol 15) in stored profiles and settings texts.
#pragma once

#include "ProtocolRecords.h"
#include "SideRegistry.h"

inline constexpr TSideKind skGlacier = TSideKind(8);

inline void RegisterGlacierProtocol() {
  using I = TSettingItem;
  TProtocolRecord R;
  R.Number = 15;
  R.Name = "Glacier";
  R.Items = {I::Flags, I::Proxy, I::Region, I::TLSOn, I::RecursiveListing};
  TPathPrefix P;
  P.Prefix = "GL:";
  P.Chosen = true;
  P.Command = 2;
  P.Security = 2;
  R.PathPrefixes = {P};
  R.NoResumeInOldProfiles = true;
  R.SideKind = skGlacier;
  R.SideKindName = "Glacier";
  R.WebName = "Glacier";
  R.ServiceListing = false;
  RegisterProtocol(std::move(R));
}

// Azure blob containers (protocol 9) in stored profiles and settings texts.
#pragma once

#include "ProtocolRecords.h"
#include "SideRegistry.h"

inline constexpr TSideKind skAzure = TSideKind(9);

inline void RegisterAzureProtocol() {
  using I = TSettingItem;
  TProtocolRecord R;
  R.Number = 9;
  R.Name = "Azure";
  R.Items = {I::Flags, I::Proxy, I::CacheControl, I::TLSOn, I::RecursiveListing};
  // Requests over plain http (an emulator on this computer).
  R.Flags = {{"AddtlOpt", "PlainHttp", true}};
  TPathPrefix P;
  P.Prefix = "AZ:";
  P.Chosen = true;
  P.Command = 2;
  P.Security = 2;
  R.PathPrefixes = {P};
  R.NoResumeInOldProfiles = true;
  R.SideKind = skAzure;
  R.SideKindName = "Azure";
  R.WebName = "Azure";
  R.ServiceListing = false;
  RegisterProtocol(std::move(R));
}

// The WebDAV protocols (numbers 4, 5 and 10) in stored profiles and
// settings texts.
#pragma once

#include "ProtocolRecords.h"
#include "SideRegistry.h"

inline constexpr TSideKind skWebDAV = TSideKind(5);

inline void RegisterWebDavProtocols() {
  using I = TSettingItem;
  const struct {
    int32_t Number;
    const char* Name;
  } Kinds[] = {{4, "WebDAV1"}, {5, "WebDAV2"}, {10, "WebDAV3"}};
  for (const auto& K : Kinds) {
    TProtocolRecord R;
    R.Number = K.Number;
    R.Name = K.Name;
    R.Items = {I::AuthScheme,    I::Flags,       I::Proxy,      I::Cmd,
               I::TimestampMode, I::AuthRetries, I::TLSVersion, I::RecursiveListing};
    // Basic authentication over plain http; "AddtlOpt2" keeps its name.
    R.Flags = {{"AddtlOpt", "BasicOverHttp", true}};
    TPathPrefix P;
    P.Prefix = "http";
    P.Chosen = K.Number == 4;
    P.SSLVersion = 3;
    R.PathPrefixes = {P};
    R.NoResumeInOldProfiles = true;
    R.SideKind = skWebDAV;
    R.SideKindName = "WebDAV";
    R.WebName = "WebDAV";
    RegisterProtocol(std::move(R));
  }
}

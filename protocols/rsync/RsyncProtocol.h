// rsync over SSH (13) and to an rsync daemon (14) in stored profiles and
// settings texts. No side of them is built; their profiles load and save
// unchanged.
#pragma once

#include "ProtocolRecords.h"
#include "SideRegistry.h"

inline constexpr TSideKind skRSync = TSideKind(11);

inline void RegisterRsyncProtocols() {
  using I = TSettingItem;
  const struct {
    int32_t Number;
    const char* Name;
  } Kinds[] = {{13, "RsyncSSH"}, {14, "RSyncDirect"}};
  for (const auto& K : Kinds) {
    TProtocolRecord R;
    R.Number = K.Number;
    R.Name = K.Name;
    R.Items = {I::Port, I::Cert};
    R.SideKind = skRSync;
    R.SideKindName = "rsync";
    R.SideScheme = "RSYNC://";
    RegisterProtocol(std::move(R));
  }
}

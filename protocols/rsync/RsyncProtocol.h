// rsync over SSH (13) and to an rsync daemon (14) in stored profiles and
// settings texts.
#pragma once

#include "ProtocolRecords.h"
#include "SideRegistry.h"

inline constexpr TSideKind skRSync = TSideKind(11);

inline void RegisterRsyncProtocols() {
  using I = TSettingItem;
  const struct {
    int32_t Number;
    const char* Name;
    const char* Tool;
  } Kinds[] = {{13, "RsyncSSH", "rsync_ssh_internal"},
               {14, "RSyncDirect", "rsync_direct_internal"}};
  for (const auto& K : Kinds) {
    TProtocolRecord R;
    R.Number = K.Number;
    R.Name = K.Name;
    R.Items = {I::Port, I::Cert};
    R.SideKind = skRSync;
    R.CopyingTool = K.Tool;
    R.SideKindName = "rsync";
    R.WebName = "RSync";
    R.SideScheme = "RSYNC://";
    RegisterProtocol(std::move(R));
  }
}

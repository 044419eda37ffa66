// The FTP protocols (numbers 0, 1 and 2) in stored profiles and settings
// texts.
#pragma once

#include "ProtocolRecords.h"
#include "SideRegistry.h"

// A side whose number no record gives is taken for FTP's.
inline constexpr TSideKind skFTP = skDefaultRemote;

inline void RegisterFtpProtocols() {
  using I = TSettingItem;
  const char* const Names[] = {"FTP1", "FTP2", "FTP3"};
  for (int32_t N = 0; N < 3; ++N) {
    TProtocolRecord R;
    R.Number = N;
    R.Name = Names[N];
    R.Items = {I::Port,
               I::Passive,
               I::ASCII,
               I::CanRenameFolders,
               I::AbsolutePath,
               I::ForceTimestamps,
               I::FTPCommand,
               I::Flags,
               I::Proxy,
               I::TLS,
               I::TimeZoneOffsets,
               I::Cert};
    // The passive reply's address is used as the server gives it.
    R.Flags = {{"AddtlOpt", "RespectPsvIP"}};
    R.SideKind = skFTP;
    R.SideKindName = "FTP";
    R.WebName = "FTP";
    R.WebScheme = "ftp://";
    R.WebNameByNumber = false;
    RegisterProtocol(std::move(R));
  }
}

// The SSH protocols in stored profiles and settings texts: SFTP (3), SCP
// (11) and files through the shell (12).
#pragma once

#include "ProtocolRecords.h"
#include "SideRegistry.h"

inline constexpr TSideKind skSFTP = TSideKind(2);
inline constexpr TSideKind skSCP = TSideKind(3);
inline constexpr TSideKind skSSH = TSideKind(4);

inline void RegisterSshProtocols() {
  using I = TSettingItem;
  const struct {
    int32_t Number;
    const char* Name;
    TSideKind Kind;
    const char* KindName;
  } Kinds[] = {
      {3, "SFTP", skSFTP, "SFTP"}, {11, "SCP", skSCP, "SCP"}, {12, "PureSSH", skSSH, "SSH"}};
  for (const auto& K : Kinds) {
    TProtocolRecord R;
    R.Number = K.Number;
    R.Name = K.Name;
    R.Items = {I::Port, I::AbsolutePath, I::Flags,           I::Proxy, I::TimeZoneOffsets,
               I::Cert, I::SSHAuth,      I::RecursiveListing};
    // "sftp:" names SFTP, unless the side names a shell kind: they share
    // the scheme.
    TPathPrefix P;
    P.Prefix = "sftp:";
    P.Chosen = K.Number == 3;
    P.Port = 22;
    R.PathPrefixes = {P};
    R.NoResumeInOldProfiles = K.Number != 3;
    R.SideKind = K.Kind;
    R.SideKindName = K.KindName;
    R.UsesSSHOptions = true;
    R.WebName = "SSH";
    R.WebScheme = "sftp://";
    R.WebNameByNumber = false;
    RegisterProtocol(std::move(R));
  }
}

// The older document service side (protocol 8) in stored profiles and
// settings texts: the positional form. No side of it is built; its
// profiles load and save unchanged.
#pragma once

#include "ProtocolRecords.h"
#include "SideRegistry.h"

inline constexpr TSideKind skGoogleDocs = TSideKind(10);

inline void RegisterGoogleDocsProtocol() {
  TProtocolRecord R;
  R.Number = 8;
  R.Name = "GoogleDocs";
  R.NoResumeInOldProfiles = true;
  R.SideKind = skGoogleDocs;
  R.SideKindName = "Google Docs";
  R.WebName = "Google Drive";
  R.ServiceListing = false;
  RegisterProtocol(std::move(R));
}

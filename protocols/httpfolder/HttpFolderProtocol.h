// A web server's folder read from its index pages (protocol 7) in stored
// profiles and settings texts: the positional form.
#pragma once

#include "ProtocolRecords.h"
#include "SideRegistry.h"

inline constexpr TSideKind skHTTP = TSideKind(6);

inline void RegisterHttpFolderProtocol() {
  TProtocolRecord R;
  R.Number = 7;
  R.Name = "HTTP";
  // An http path whose side names a web folder stays one.
  TPathPrefix P;
  P.Prefix = "http";
  P.SSLVersion = 3;
  R.PathPrefixes = {P};
  R.NoResumeInOldProfiles = true;
  R.SideKind = skHTTP;
  R.SideKindName = "HTTP";
  R.ServiceListing = false;
  R.ListsWebPages = true;
  R.WebName = "HTTP";
  RegisterProtocol(std::move(R));
}

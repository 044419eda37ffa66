// External protocols and cloud services (protocol 16) in stored profiles
// and settings texts: "ExtProt" names the provider, and some providers
// write other items or flag names.
#pragma once

#include "ProtocolRecords.h"
#include "SideRegistry.h"

inline void RegisterExternalProtocol() {
  using I = TSettingItem;
  TProtocolRecord R;
  R.Number = 16;
  R.Name = "Ext";
  R.Items = {I::ExtProt, I::Flags, I::Proxy, I::RecursiveListing};
  TProtocolProvider Docs;
  Docs.Names = {"Google", "Google Drive"};
  // Documents converted, and links written for them. "AddtlOpt2" first.
  Docs.Flags = {{"AddtlOpt2", "LinksForDocs"}, {"AddtlOpt", "DocConv"}};
  TProtocolProvider OneDrive;
  OneDrive.Names = {"OneDrive"};
  OneDrive.Flags = {{"AddtlOpt", "FastMode"}};
  // A device side has no flags, proxy or listing choice.
  TProtocolProvider Device;
  Device.Names = {"MTP"};
  Device.Items = {I::ExtProt};
  Device.OwnItems = true;
  // Its library number instead of the listing choice.
  TProtocolProvider Rackspace;
  Rackspace.Names = {"Rackspace"};
  Rackspace.Items = {I::ExtProt, I::Flags, I::Proxy, I::Lib};
  Rackspace.OwnItems = true;
  R.Providers = {Docs, OneDrive, Device, Rackspace};
  TPathPrefix P;
  P.Prefix = "ext:";
  P.Chosen = true;
  P.Command = 2;
  P.Security = 2;
  R.PathPrefixes = {P};
  R.NoResumeInOldProfiles = true;
  R.SideKind = skExternal;
  R.SideKindName = "external protocol";
  R.ServiceListing = false;
  RegisterProtocol(std::move(R));
}

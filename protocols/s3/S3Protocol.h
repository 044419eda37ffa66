// S3 buckets (protocol 6) in stored profiles, settings texts and URLs.
#pragma once

#include "ProtocolRecords.h"
#include "SideRegistry.h"

inline constexpr TSideKind skS3 = TSideKind(7);

inline void RegisterS3Protocol() {
  using I = TSettingItem;
  TProtocolRecord R;
  R.Number = 6;
  R.Name = "S3";
  R.Items = {I::Flags, I::Proxy, I::Public, I::TLSOn, I::StorageClass, I::RecursiveListing};
  // A side sends no FTP command and its keys are UTF-8: these bits say its
  // host speaks Amazon's protocol in full, and that it may be reached over
  // plain http. "AddtlOpt2" first, or it would be written "SSE2".
  R.Flags = {{"AddtlOpt2", "Accel"},
             {"AddtlOpt", "SSE"},
             {"SendHOST", "AmazonCompatible"},
             {"WindowsANSI", "PlainHttp"}};
  TPathPrefix P;
  P.Prefix = "S3:";
  P.Chosen = true;
  P.Command = 2;
  P.Security = 2;
  R.PathPrefixes = {P};
  R.NoResumeInOldProfiles = true;
  R.BucketAtHostScheme = "S3://";
  R.SideKind = skS3;
  R.SideKindName = "S3";
  R.WebName = "Amazon S3";
  R.WebScheme = "S3://";
  R.ServiceListing = false;
  RegisterProtocol(std::move(R));
}

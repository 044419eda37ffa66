// Content comparison of two files: byte by byte when both can be read here
// and no checksum is known or asked for, else by MD5 checksums (given,
// delivered by a traverser, computed by the remote side's service, or
// computed here, after a download for a remote file).
#include <memory>

#include "BasicsPaths.h"
#include "QVFileCopy.h"
#include "QVExceptionReport.h"
#include "QVGlobal.h"
#include "SysUtilsW.h"
#include "QVAnsiStringUtils.h"
#include "QVMD5Utils.h"
#include "QVUtils.h"
#include "QVUtilsConfig.h"
#include "ScopeGuard.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfilePrepClass.h"
#include "SyncProfileSharedClass.h"

namespace {

// Whether the remote service can run beside a remote side's files, by the
// side's base URL (or the item's, where the base is not known).
bool ServiceListingOf(const UnicodeString& Base, const UnicodeString& Item,
                      const TFTPSettings& Settings) {
  return CapabilitiesOfSide(IsURLPath(Base) ? Base : Item, Settings).ServiceListing;
}

UnicodeString HexOrNA(const TMD5& D) {
  return D.size() == 16 ? Latin1ToWide(MD5DigestToHex(D)) : UnicodeString(u"(n/a)");
}

} // namespace

int64_t tSyncProfilePrep::DoBinaryFileCompare(
    UnicodeString LeftPath, UnicodeString RightPath, bool SilentErrors, bool CanProcessMessages,
    const std::atomic<bool>* Cancel, const TCopyProgressFunc& Callback, void* UserData,
    TObject* FileCopier, tQVFolderTraverse* LeftTrav, tQVFolderTraverse* RightTrav, TMD5 LeftMD5,
    TMD5 RightMD5, int64_t LSize, int64_t RSize, bool ALeftIsReallyFTP, bool ARightIsReallyFTP) {
  (void)Cancel; // aborts reach the comparison through the progress function
  if (LSize == 0 && RSize == 0) return 0;

  // Sides handed over the other way round.
  auto Has = [](const UnicodeString& S, const UnicodeString& Part) {
    return !Part.empty() && S.find(Part) != UnicodeString::npos;
  };
  if (!Has(LeftPath, ThisLeftPath) && Has(RightPath, ThisLeftPath) &&
      !Has(RightPath, ThisRightPath) && Has(LeftPath, ThisRightPath)) {
    std::swap(LeftPath, RightPath);
    std::swap(LeftTrav, RightTrav);
    std::swap(ALeftIsReallyFTP, ARightIsReallyFTP);
    std::swap(LSize, RSize);
    std::swap(LeftMD5, RightMD5);
  }

  struct TSide {
    UnicodeString Path;
    tQVFolderTraverse* Trav;
    TMD5* MD5;
    int64_t Size;
    bool Remote;         // LeftisFTP / RightIsFTP
    bool* Verify;        // RemoteMD5VerificationLeft / Right
    bool ServiceListing; // the remote service can run beside its files
    bool Local = false;
    bool PathIsURL = false;
    bool Requested = false;
    std::unique_ptr<tQVFolderTraverse> OwnTrav;
  };
  TSide Sides[2] = {
      {LeftPath, LeftTrav, &LeftMD5, LSize, LeftisFTP, &RemoteMD5VerificationLeft,
       ServiceListingOf(RealLeftPath, LeftPath, LeftFTPSettings), false, false, false, nullptr},
      {RightPath, RightTrav, &RightMD5, RSize, RightIsFTP, &RemoteMD5VerificationRight,
       ServiceListingOf(RealRightPath, RightPath, RightFTPSettings), false, false, false, nullptr},
  };
  const bool ReallyFTP[2] = {ALeftIsReallyFTP, ARightIsReallyFTP};
  const UnicodeString RealBase[2] = {RealLeftPath, RealRightPath};
  for (int i = 0; i < 2; ++i) {
    TSide& S = Sides[i];
    // The item's path as given: a URL or a path below the server.
    const bool URLForm = IsURLPath(S.Path);
    if (ReallyFTP[i] && !URLForm) S.Path = JoinPathParts(UrlServerPart(RealBase[i]), S.Path, u"/");
    S.PathIsURL = URLForm || ReallyFTP[i];
    if (!ReallyFTP[i] && !URLForm && S.Trav && !S.Trav->Capabilities().Local) {
      S.OwnTrav = std::make_unique<tQVWindowsFolderTraverse>();
      S.Trav = S.OwnTrav.get();
      S.Local = true;
    }
  }
  const UnicodeString LeftName = ExtractFileNameAny(Sides[0].Path);

  auto CleanUp = [&] {
    for (TSide& S : Sides) {
      if (!S.Requested) continue;
      S.Requested = false;
      try {
        bool Gone = false;
        if (S.Trav) S.Trav->DeleteFile(S.Path + u".QuorvantaMD5w", Gone);
      } catch (const std::exception& E) {
        ThreadLogLine(u"Error deleting remote checksum file: " + ExceptionMessage(E));
      }
    }
    for (TSide& S : Sides)
      S.OwnTrav.reset();
  };

  // A checksum computed here, after a download for a remote side.
  auto Compute = [&](TSide& S) -> int64_t {
    ThreadLogLine(u"Calculating checksum for " + StripLoginFromPath(S.Path, false));
    UnicodeString Source = S.Path, Temp;
    if (S.Remote && !S.Local) {
      if (!S.Trav || S.Trav->Capabilities().Local)
        throw Exception(u"No remote traverser to download " + ExtractFileNameAny(S.Path));
      Temp = MakeTempFileName(true, u".$$$");
      ThreadDownloadForComparison = true;
      {
        TScopeGuard Done([] { ThreadDownloadForComparison = false; });
        S.Trav->DownloadFile(S.Path, Temp);
      }
      Source = Temp;
    }
    TMD5 Digest;
    int64_t Code;
    try {
      Code = CopyFileData(Source, UnicodeString(), false, false, SilentErrors, CanProcessMessages,
                          false, false, nullptr, false, nullptr, 0, nullptr, nullptr, Callback,
                          UserData, true, &Digest, 8);
    } catch (...) {
      if (!Temp.empty()) DeleteFileLong(Temp);
      throw;
    }
    if (!Temp.empty()) DeleteFileLong(Temp);
    if (Code == 0) *S.MD5 = Digest;
    return Code;
  };

  int64_t Result = 0;
  try {
    for (TSide& S : Sides) {
      if (!S.MD5->empty() || !S.Trav || !S.Trav->CanGetMD5()) continue;
      try {
        *S.MD5 = S.Trav->GetMD5(S.Path);
      } catch (const std::exception& E) {
        ThreadLogLine(u"Exception getting MD5 from server for " + ExtractFileNameAny(S.Path) +
                      u": " + ExceptionMessage(E));
        S.MD5->clear();
      }
    }
    for (int i = 0; i < 2; ++i) {
      TSide& S = Sides[i];
      if (!S.MD5->empty() || !*S.Verify || S.Local) continue;
      if (S.Remote && !S.ServiceListing) {
        *S.Verify = false;
        continue;
      }
      const UnicodeString Rel =
          i == 0 ? RemoveLeftBasePath(S.Path, true) : RemoveRightBasePath(S.Path, true);
      *S.Verify = SendRemoteMD5Request(Rel, RealBase[i], true, S.Trav, S.Remote);
      if (*S.Verify) S.Requested = true;
    }

    if (LeftMD5.empty() && RightMD5.empty() && !Sides[0].PathIsURL && !Sides[1].PathIsURL &&
        !RemoteMD5VerificationLeft && !RemoteMD5VerificationRight) {
      // Listed sizes that differ are different contents, and no read fault
      // of the shorter file.
      if (LSize >= 0 && RSize >= 0 && LSize != RSize) {
        CleanUp();
        return CopyContentsDiffer;
      }
      Result = CopyFileData(Sides[0].Path, Sides[1].Path, false, false, SilentErrors,
                            CanProcessMessages, false, false, nullptr, true, nullptr, 0, nullptr,
                            nullptr, Callback, UserData, false, nullptr, 8);
      CleanUp();
      return Result;
    }

    for (TSide& S : Sides)
      if (Result == 0 && S.MD5->empty() && (!*S.Verify || S.Local)) Result = Compute(S);
    for (int i = 0; i < 2 && Result == 0; ++i) {
      TSide& S = Sides[i];
      if (!S.MD5->empty() || !*S.Verify || S.Local) continue;
      if (!LoadRemoteMD5DataFor(S.Path, i == 1, true, *S.MD5, FileCopier, S.Trav, S.Size))
        Result = Compute(S);
    }
    if (Result == 0) {
      if (LeftMD5.size() == 16 && LeftMD5 == RightMD5) {
        ThreadLogLine(u"MD5 " + Latin1ToWide(MD5DigestToHex(LeftMD5)) + u" correct for " +
                      LeftName);
      } else {
        ThreadLogLine(u"MD5 difference for " + LeftName + u": L:" + HexOrNA(LeftMD5) + u", R:" +
                      HexOrNA(RightMD5));
        Result = CopyContentsDiffer;
      }
    }
  } catch (const std::exception& E) {
    ThreadLogLine(u"Exception comparing " + LeftName + u": " + ExceptionMessage(E));
    Result = BinaryCompareException;
  }
  CleanUp();
  return Result;
}

bool tSyncProfilePrep::BinaryCompareProgress(const UnicodeString&, int64_t Done, int64_t Total,
                                             void* UserData) {
  auto* P = static_cast<tSyncProfilePrep*>(UserData);
  if (!P || Total <= 0) return true;
  P->BinaryComparePerc = int32_t(Done * 100 / Total);
  return !P->DoEnquireAborting(true, true);
}

int32_t tSyncProfilePrep::DoBinaryFileCompare(const UnicodeString& LeftPath,
                                              const UnicodeString& RightPath,
                                              const std::atomic<bool>* Cancel, int64_t LSize,
                                              int64_t RSize) {
  const int64_t R = DoBinaryFileCompare(
      LeftPath, RightPath, true, false, Cancel, &tSyncProfilePrep::BinaryCompareProgress, this,
      nullptr, LeftTraverser, RightTraverser, TMD5(), TMD5(), LSize, RSize, LeftisFTP, RightIsFTP);
  return int32_t(R);
}

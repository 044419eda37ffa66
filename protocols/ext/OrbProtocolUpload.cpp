// The upload side of the cloud protocol object: the job's cloud delay and
// upload slots, the names of incomplete and temporary uploads. The
// transfer itself is built in the uploads' own change; until then an upload
// fails at once and names why, never half-writes a file.
#include <chrono>
#include <random>
#include <thread>

#include "CloudStorage.h"
#include "LogWords.h"
#include "OrbProtocol.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "QVGlobal.h"
#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVWideStrings.h"

namespace {

const UnicodeString IncompleteMarker = u".$quorvanta";

bool AllDigits(const UnicodeString& S) {
  if (S.empty()) return false;
  for (char16_t C : S)
    if (C < u'0' || C > u'9') return false;
  return true;
}

} // namespace

bool TOrbProtocol::IsIncompleteFileName(const UnicodeString& Name) {
  const size_t S = Name.rfind(u'/');
  const UnicodeString N = S == UnicodeString::npos ? Name : Name.substr(S + 1);
  return N.size() > IncompleteMarker.size() &&
         N.compare(N.size() - IncompleteMarker.size(), IncompleteMarker.size(), IncompleteMarker) ==
             0;
}

UnicodeString TOrbProtocol::StripIncompleteSuffix(const UnicodeString& Name) {
  size_t Dot = Name.rfind(u'.');
  if (Dot == UnicodeString::npos || Name.substr(Dot) != IncompleteMarker) return Name;
  UnicodeString R = Name.substr(0, Dot);
  Dot = R.rfind(u'.');
  if (Dot == UnicodeString::npos) return R;
  UnicodeString Part = R.substr(Dot + 1);
  if (Part.size() < 2 || Part[0] != u's' || !AllDigits(Part.substr(1))) return R;
  R.erase(Dot);
  Dot = R.rfind(u'.');
  if (Dot == UnicodeString::npos) return R;
  Part = R.substr(Dot + 1);
  if (Part.size() != 17 || Part[0] != u'd' || Part.substr(9, 2) != u"-u" ||
      !AllDigits(Part.substr(1, 8)) || !AllDigits(Part.substr(11, 6)))
    return R;
  R.erase(Dot);
  return R;
}

bool TOrbProtocol::IsNoDelayError(const std::exception& E) {
  const UnicodeString Cls = ExceptionClassName(E);
  if (Cls == u"EQVFTPErrorDoNotRetry" || Cls == u"EQVFTPCanceled" || Cls == u"EFolderDoesNotExist")
    return true;
  const UnicodeString Msg = ExceptionMessage(E);
  if (TCloudBase::IsNotFoundMessage(Msg)) return true;
  const UnicodeString U = UpperCase(Msg);
  for (const char16_t* W : {u"NOT FOUND", u"SOCKET", u"IN TRASH", u"PURGED"})
    if (U.find(W) != UnicodeString::npos) return true;
  return false;
}

void TOrbProtocol::WaitIfCollapse() {
  if (!FSessionData) return;
  const int64_t Began = TickCount64Offset();
  bool Shown = false, Logged = false;
  for (int32_t I = 0;; ++I) {
    const int64_t Target = FSessionData->LockStamp + 100 * int64_t(ProtocolClassNumberWithinJob);
    const int64_t Now = TickCount64Offset();
    if (Now >= Target || Aborting) break;
    const int64_t Remaining = Target - Now;
    const UnicodeString Text =
        u"Waiting for " + FloatToStrFixed(double(Remaining) / 1000, 0, 1) + u" seconds";
    if (I % 50 == 25 && Remaining > 2000) {
      NotifyFTPStatus(Text, false);
      Shown = true;
    }
    if (IsMainThread) TCloudHost::HostProcessMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (I + 1 == 10 && !Logged && Remaining > 2000) {
      NotifyLog(Text);
      NotifyFTPStatus(Text, false);
      if (ThreadProtocolLogOpen()) ThreadProtocolLog().Writeln(TimeStamp() + u" " + Text);
      Logged = Shown = true;
    }
    // A stop of the run ends the wait.
    if (HostAbortRequested()) break;
  }
  if (Shown)
    NotifyFTPStatus(u"Cloud related delay (" + IntToStr((TickCount64Offset() - Began) / 1000) +
                        u" sec) processed until " + TimeToStr(Now()),
                    false);
}

void TOrbProtocol::WaitUntilUploadSlotFree() {
  AttachSessionToDrive();
  static thread_local std::minstd_rand R{std::random_device{}()};
  while (FSessionData->CurrentActiveUploads >= FDrive->GetMaxParallelUploads()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + R() % 100));
    RaiseIfAbortingHook(u"WaitUntilUploadSlotFree");
  }
}

void TOrbProtocol::WaitAgainUntilUploadSlotFree() {
  --FSessionData->CurrentActiveUploads;
  try {
    WaitUntilUploadSlotFree();
  } catch (...) {
    ++FSessionData->CurrentActiveUploads;
    throw;
  }
  ++FSessionData->CurrentActiveUploads;
}

void TOrbProtocol::FTPPut(const UnicodeString&, const TFileTime*, const TFileTime*,
                          const AnsiString& ADestFile, int64_t, int64_t, TDateTime*) {
  ThreadCurrentAdapter = Tag;
  throw EFinalCloudException(u"Uploading " + UTF8ToWide(ADestFile) +
                             u" to a cloud side is not available in this build");
}

void TOrbProtocol::FTPPut(TStream*, const TFileTime*, const TFileTime*, const AnsiString& ADestFile,
                          int64_t, int64_t, TDateTime*) {
  ThreadCurrentAdapter = Tag;
  throw EFinalCloudException(u"Uploading " + UTF8ToWide(ADestFile) +
                             u" to a cloud side is not available in this build");
}

void TOrbProtocol::FTPPutToTempOrDirectly(TStream*, const TFileTime*, const TFileTime*,
                                          const AnsiString& ADestFile, int64_t, int64_t, TDateTime*,
                                          bool) {
  throw EFinalCloudException(u"Uploading " + UTF8ToWide(ADestFile) +
                             u" to a cloud side is not available in this build");
}

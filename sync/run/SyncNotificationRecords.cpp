#include "SyncNotificationRecords.h"

#include <mutex>

#include "SyncProfileRunClass.h"

tProfileRunInfo::tProfileRunInfo(const bool& IgnoreDeletionErrors)
    : SR(std::make_unique<tSyncResults>(IgnoreDeletionErrors)) {}

tProfileSummaryInfo::tProfileSummaryInfo(const bool& IgnoreDeletionErrors)
    : SR(std::make_unique<tSyncResults>(IgnoreDeletionErrors)),
      VerificationResults(std::make_unique<TStringList>()),
      FIgnoreDeletionErrors(IgnoreDeletionErrors) {}

tProfileRunInfo* tProfileSummaryInfo::AddRunInfo() {
  Runs.push_back(std::make_unique<tProfileRunInfo>(FIgnoreDeletionErrors));
  Runs.back()->SummaryInfo = this;
  return Runs.back().get();
}

void tProfileSummaryInfo::CompileInformation() {
  SR->Clear(0, 0, 0, 0, 0);
  ErrorsCopyingPackage = ErrorsCreatingPackage = IncompleteDiskFull = false;
  ErrorHasOccurred = RunningWithoutDeletions = GotFailedPaths = false;
  PackagesCopied = 0;
  PackageBytesCopied = 0;
  for (const auto& R : Runs) {
    PackagesCopied += R->PackagesCopied;
    PackageBytesCopied += R->PackageBytesCopied;
    if (R->CompletedPreviousPackageTransfer) ErrorsCopyingPackage = false;
    IncompleteDiskFull = IncompleteDiskFull || R->IncompleteDiskFull;
    if (R->ErrorHasOccurred && !R->WillBeReRun) ErrorHasOccurred = true;
    RunningWithoutDeletions = RunningWithoutDeletions || R->RunningWithoutDeletions;
    if (R->FailedPaths && R->FailedPaths->Count() > 0) GotFailedPaths = true;
  }
  AddRunResults(*SR, 0);
}

void tProfileSummaryInfo::AddRunResults(tSyncResults& Into, size_t From) const {
  int32_t LastTry = 0;
  for (size_t i = From; i < Runs.size(); ++i) {
    const tProfileRunInfo& R = *Runs[i];
    // This run finished the package transfer an earlier one could not.
    if (R.CompletedPreviousPackageTransfer) Into.ErrorsCopyingPackage = false;
    if (i > From && R.RunNumber > LastTry) {
      Into.FilesWithErrors = 0;
      Into.FilesWithAccessProblems = 0;
      Into.FilesThatNoLongerExist = 0;
    }
    LastTry = R.RunNumber;
    if (R.SR) Into.Add(*R.SR, R.RunNumber > 1, false);
  }
}

UnicodeString tProfileRunInfo::GetResults(tSyncProfileRun* AProfile) const {
  const tSyncResults* R = SR.get();
  UnicodeString T = ResultsAsText(R);
  if (!R || T == u"Es gab nichts zu tun.") T = LastRunReport;
  if (!SummaryInfo || !SummaryInfo->UseZIPPackages) return T;
  // The package lines start on a line of their own, also after a result line.
  if (!T.empty() && T.back() != u'\n') T += u"\n";
  const bool Copying = R && R->ErrorsCopyingPackage, Creating = R && R->ErrorsCreatingPackage;
  if (Copying && Creating)
    T += u"Fehler beim Erstellen der ZIP-Archive im Ordner TEMP und beim Kopieren zum "
         u"Zielrechner. Vorgang vermutlich unvollständig!\n";
  else if (Copying)
    T += u"Fehler beim Kopieren der ZIP-Archive zum Zielrechner. Vorgang unvollständig!\n";
  else if (Creating)
    T += u"Fehler beim Erstellen der ZIP-Archive im Ordner TEMP. Vorgang vermutlich "
         u"unvollständig!\n";
  if (PackagesCopied > 0)
    T += u"Number of ZIP packages copied to destination: " + IntToStr(int64_t(PackagesCopied)) +
         (PackageBytesCopied > 0 ? u" (" + IntToStr(PackageBytesCopied) + u" Bytes)"
                                 : UnicodeString()) +
         u"\n";
  if (AProfile && SummaryInfo->UseRemoteUnzipService && PackagesCopied > 0) {
    const int32_t Left = AProfile->ZipPackagesStillOnDestination();
    if (Left == 0)
      T += u"Unzipping on destination machine has completed.";
    else if (Left == 1)
      T += u"At this time, one package hasn't been unzipped yet on the destination machine.";
    else
      T += u"At this time, " + IntToStr(int64_t(Left)) +
           u" packages haven't been unzipped yet on the destination machine.";
  }
  return T;
}

namespace {
std::mutex SenderLock;
TNotificationMailSender& SenderSlot() {
  static TNotificationMailSender S;
  return S;
}
} // namespace

void SetNotificationMailSender(TNotificationMailSender Sender) {
  const std::lock_guard<std::mutex> G(SenderLock);
  SenderSlot() = std::move(Sender);
}

TNotificationMailSender NotificationMailSender() {
  const std::lock_guard<std::mutex> G(SenderLock);
  return SenderSlot();
}

int32_t NotificationFrequencySelector(int64_t EmailOptions) {
  const int32_t S = int32_t((EmailOptions / 2048) % 32);
  return S == 0 ? 8 : S;
}

bool NotificationFrequencyAllows(int32_t Selector, int32_t n) {
  auto PowerOf2 = [](int64_t v) { return v > 0 && (v & (v - 1)) == 0; };
  auto TimesPowerOf2 = [&](int32_t k) { return n % k == 0 && PowerOf2(n / k); };
  switch (Selector) {
  case 2:
    return false;
  case 3:
    return n % 2 == 1;
  case 4:
    return n % 2 == 0;
  case 5:
    return n == 1;
  case 6:
    return n == 2;
  case 7:
    return n == 3;
  case 8:
    return n == 5;
  case 9:
    return n == 10;
  case 10:
    return n == 1 || (n >= 4 && PowerOf2(n));
  case 11:
    return n == 2 || (n >= 5 && TimesPowerOf2(5));
  case 12:
    return n == 3 || (n >= 8 && PowerOf2(n));
  case 13:
    return n >= 5 && TimesPowerOf2(5);
  case 14:
    return n == 10 || (n >= 25 && TimesPowerOf2(25));
  default:
    return true;
  }
}

#include "SyncNotificationRecords.h"

#include <mutex>

tProfileRunInfo::tProfileRunInfo(const bool& IgnoreDeletionErrors)
    : SR(std::make_unique<tSyncResults>(IgnoreDeletionErrors)) {}

tProfileSummaryInfo::tProfileSummaryInfo(const bool& IgnoreDeletionErrors)
    : SR(std::make_unique<tSyncResults>(IgnoreDeletionErrors)),
      VerificationResults(std::make_unique<TStringList>()),
      FIgnoreDeletionErrors(IgnoreDeletionErrors) {}

tProfileRunInfo* tProfileSummaryInfo::AddRunInfo() {
  Runs.push_back(std::make_unique<tProfileRunInfo>(FIgnoreDeletionErrors));
  return Runs.back().get();
}

void tProfileSummaryInfo::CompileInformation() {
  SR = std::make_unique<tSyncResults>(FIgnoreDeletionErrors);
  ErrorHasOccurred = false;
  for (const auto& R : Runs)
    if (R->ErrorHasOccurred && !R->WillBeReRun) ErrorHasOccurred = true;
  if (!Runs.empty() && Runs.back()->SR) SR->Add(*Runs.back()->SR, false, true);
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

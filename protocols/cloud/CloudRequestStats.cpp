#include "CloudRequestStats.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "CloudHost.h"
#include "CloudStorage.h"
#include "QVGlobal.h"

namespace {
constexpr double cMsPerDay = 86400000.0;
// Bounds the period-limit wait even when the clock jumps back.
constexpr int32_t cMaxPeriodWaitSteps = 20 * 60 * 60;
} // namespace

void THTTPRequestStatistics::SetRateLimits(int32_t AMinRequestDistance,
                                           int32_t AReqLimitPeriodSeconds,
                                           int32_t AMaxRequestsPerPeriod) {
  TCriticalSectionLock L(FTimesCS);
  FMinRequestDistance = AMinRequestDistance / cMsPerDay;
  FReqLimitPeriodSeconds = AReqLimitPeriodSeconds;
  FMaxRequestsPerPeriod = AMaxRequestsPerPeriod;
}

void THTTPRequestStatistics::CountHTTPRequest() {
  TCriticalSectionLock L(FTimesCS);
  TDateTime now = NowUTC();
  ++FTotalRequests;
  if (FTotalRequests == 1) FStartTimeUTC = now;
  if (FMinRequestDistance > 0 && FLastRequestTimeUTC > 0) {
    const TDateTime left = FMinRequestDistance - (now - FLastRequestTimeUTC);
    if (left > 0) {
      // Rounded up: the distance is a least distance.
      const int64_t ms = static_cast<int64_t>(std::ceil(left * cMsPerDay));
      if (ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        FTotalSleepMS += ms;
      }
      now = NowUTC();
    }
  }
  if (FMaxRequestsPerPeriod > 0)
    for (int32_t step = 0; step < cMaxPeriodWaitSteps &&
                           CountLocked(FReqLimitPeriodSeconds, now) >= FMaxRequestsPerPeriod;
         ++step) {
      // A stop ends the wait; the request itself then fails on its own check.
      if (TCloudHost::HostAbortRequested()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      FTotalSleepMS += 50;
      now = NowUTC();
    }
  FTimesUTC[FTimesPtr] = now;
  FLastRequestTimeUTC = now;
  if (++FTimesPtr >= cRingSize) FTimesPtr = 0;
}

int32_t THTTPRequestStatistics::CountLocked(int32_t secs, TDateTime RefTimeUTC) const {
  if (RefTimeUTC == 0) RefTimeUTC = FLastRequestTimeUTC;
  if (FTotalRequests == 0 || FLastRequestTimeUTC == 0) return 0;
  const TDateTime from = RefTimeUTC - secs / 86400.0;
  int32_t n = 0;
  for (int32_t i = FTimesPtr == 0 ? cRingSize - 1 : FTimesPtr - 1; i != FTimesPtr;
       i = i == 0 ? cRingSize - 1 : i - 1) {
    const TDateTime t = FTimesUTC[i];
    if (t == 0 || t < from) break;
    ++n;
  }
  return n;
}

int32_t THTTPRequestStatistics::CalcRequestCountDuringLastSeconds(int32_t secs,
                                                                  TDateTime RefTimeUTC) {
  TCriticalSectionLock L(FTimesCS);
  return CountLocked(secs, RefTimeUTC);
}

void THTTPRequestStatistics::LogStatistics(bool OnlyIfSignificant) {
  TCriticalSectionLock L(FTimesCS);
  if (!ThreadRunLogOpen()) return;
  const TDateTime now = NowUTC();
  if ((now - FLastLogUTC) * 86400.0 <= 2.0) return;
  if (OnlyIfSignificant && FTotalSleepMS < 1000) return;
  struct {
    const char16_t* Label;
    int32_t Secs;
  } static const Rows[] = {
      {u"Number of HTTP Requests during last second:     ", 1},
      {u"Number of HTTP Requests during last 5 seconds:  ", 5},
      {u"Number of HTTP Requests during last 10 seconds: ", 10},
      {u"Number of HTTP Requests during last 20 seconds: ", 20},
      {u"Number of HTTP Requests during last 30 seconds: ", 30},
      {u"Number of HTTP Requests during last 60 seconds: ", 60},
      {u"Number of HTTP Requests during last  2 minutes: ", 120},
      {u"Number of HTTP Requests during last  3 minutes: ", 180},
      {u"Number of HTTP Requests during last  4 minutes: ", 240},
      {u"Number of HTTP Requests during last  5 minutes: ", 300},
  };
  ThreadLogLine(UnicodeString());
  ThreadLogLine(u"Total microdelays to avoid HTTP request flooding: " + IntToStr(FTotalSleepMS) +
                u" milliseconds");
  for (const auto& R : Rows)
    ThreadLogLine(R.Label + IntToStr(CountLocked(R.Secs, 0)));
  ThreadLogLine(u"Total Number of HTTP Requests:" + IntToStr(FTotalRequests));
  FLastLogUTC = now;
}

int32_t THTTPRequestStatistics::TotalRequests() {
  TCriticalSectionLock L(FTimesCS);
  return FTotalRequests;
}

int64_t THTTPRequestStatistics::TotalSleepMS() {
  TCriticalSectionLock L(FTimesCS);
  return FTotalSleepMS;
}

// ---------------------------------------------------------------------------
// The drive's attach points

void TCustomCloudStorage::InitRequestStatisticsFor(const UnicodeString&, int32_t, int32_t,
                                                   int32_t) {}

void TCustomCloudStorage::AttachRequestStatistics(int32_t MinimumRequestDistanceMS,
                                                  int32_t ReqLimitPeriodSeconds,
                                                  int32_t MaxRequestsPerPeriod) {
  TCustomCloudStorage* M = GetMainDrive();
  if (!M->FOwnedReqStat) M->FOwnedReqStat = std::make_shared<THTTPRequestStatistics>();
  M->FOwnedReqStat->SetRateLimits(MinimumRequestDistanceMS, ReqLimitPeriodSeconds,
                                  MaxRequestsPerPeriod);
  M->FReqStat = M->FOwnedReqStat.get();
  FReqStat = M->FReqStat;
}

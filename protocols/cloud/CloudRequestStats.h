// The request log of one cloud account: the times of its recent HTTP
// requests, and a throttle that holds the next request back to keep a
// minimum distance and a maximum count per period. All drives of a job share
// the main drive's object.
#pragma once

#include <cstdint>

#include "SyncObjs.h"
#include "SysUtils.h"

class THTTPRequestStatistics {
public:
  static constexpr int32_t cRingSize = 1001;

  THTTPRequestStatistics() = default;
  THTTPRequestStatistics(const THTTPRequestStatistics&) = delete;
  THTTPRequestStatistics& operator=(const THTTPRequestStatistics&) = delete;

  // AMinRequestDistance in milliseconds; AMaxRequestsPerPeriod 0 or less:
  // no period limit.
  void SetRateLimits(int32_t AMinRequestDistance, int32_t AReqLimitPeriodSeconds,
                     int32_t AMaxRequestsPerPeriod);
  // Records one request, sleeping first as far as the limits need. Callers
  // of one account are serialised here, sleeps included, so the limits
  // hold across threads.
  void CountHTTPRequest();
  // Requests not earlier than RefTimeUTC - secs (RefTimeUTC 0: the last
  // request's time); at most cRingSize - 1.
  int32_t CalcRequestCountDuringLastSeconds(int32_t secs, TDateTime RefTimeUTC);
  // The rate figures into the calling thread's run log, at most every two
  // seconds; with OnlyIfSignificant only once a second has been slept.
  void LogStatistics(bool OnlyIfSignificant);

  int32_t TotalRequests();
  int64_t TotalSleepMS();

private:
  int32_t CountLocked(int32_t secs, TDateTime RefTimeUTC) const;

  TDateTime FTimesUTC[cRingSize] = {};
  int32_t FTimesPtr = 0;
  TCriticalSection FTimesCS;
  int32_t FTotalRequests = 0;
  TDateTime FMinRequestDistance = 0;
  TDateTime FLastRequestTimeUTC = 0;
  TDateTime FStartTimeUTC = 0;
  TDateTime FLastLogUTC = 0;
  int32_t FReqLimitPeriodSeconds = 0;
  int32_t FMaxRequestsPerPeriod = 0;
  int64_t FTotalSleepMS = 0;
};

// The bound on guessing the web GUI's password. Failed logins count per
// client (every loopback address is one: any local user can pick any of
// them) and per user name; each attempt is reserved before its password is
// hashed, so that parallel attempts cannot slip past the count. Beyond the
// free failures of either count an attempt waits a delay that doubles with
// each further failure. A browser that logged in before shows its device
// mark and counts on its own, so that a flood of strangers delays strangers
// only and never locks the owner's browser out.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "DateUtils.h"
#include "SysUtils.h"

// The cookie of a browser's device mark.
inline constexpr char WebDeviceCookieName[] = "QVDevice";

class TWebLoginGuard {
public:
  static constexpr int FreeFailures = 5;
  static constexpr int FirstDelaySeconds = 60;
  static constexpr int MaxDelaySeconds = 900;
  // A device mark is good this long after its login.
  static constexpr int DeviceMarkSeconds = 30 * 86400;

  // One reserved attempt; released uncounted unless its outcome is told.
  class TAttempt {
  public:
    TAttempt() = default;
    TAttempt(TAttempt&& O) noexcept;
    TAttempt& operator=(TAttempt&&) = delete;
    ~TAttempt();
    bool Granted() const { return FGuard != nullptr; }
    // The most failures any of its counts has, this one included.
    int Failures = 0;

  private:
    friend class TWebLoginGuard;
    TWebLoginGuard* FGuard = nullptr;
    std::vector<std::string> FKeys;
  };

  // An attempt of User (empty: the auth code's step) from Address with the
  // device mark the browser sent ("" for none); not granted while a delay
  // holds or other attempts of the same counts are still being checked.
  TAttempt Reserve(const std::string& Address, const UnicodeString& User,
                   const std::string& DeviceMark);
  // True when the failure starts a delay.
  bool Failed(TAttempt& A);
  void Succeeded(TAttempt& A);
  // A new mark for the browser that logged in as User.
  std::string NewDeviceMark(const UnicodeString& User);

private:
  struct TCount {
    int Failures = 0;
    int Checking = 0;
    TDateTime LastUTC = 0;
    TDateTime FreeAtUTC = 0;
  };
  struct TMark {
    UnicodeString User;
    TDateTime IssuedUTC = 0;
  };
  void Release(TAttempt& A);
  // Under FLock: an attempt's end and its outcome are counted in one hold,
  // or a parallel attempt is let in between them.
  void ReleaseLocked(TAttempt& A);
  void SweepLocked(TDateTime Now);

  std::mutex FLock;
  std::map<std::string, TCount> FCounts;
  std::map<std::string, TMark> FMarks;
};

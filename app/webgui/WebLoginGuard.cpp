/*
 * Reserves login attempts against keyed counts and turns repeated failures into growing delays.
 * Reserve picks the keys, refuses the attempt if one of them is blocked, and otherwise raises
 * Checking on each; Failed, Succeeded or the attempt's destructor lowers it again. FCounts and
 * FMarks are shared between requests and touched only under FLock. NewDeviceMark stores the marks
 * by which Reserve gives a known browser a key of its own.
 */
#include "WebLoginGuard.h"

#include <openssl/rand.h>

#include <algorithm>

#include "Base64.h"
#include "HttpServer.h"
#include "WebSession.h"

namespace {

// Bounds on what strangers can make the guard keep.
constexpr size_t MaxCounts = 10000;
constexpr size_t MaxMarks = 1000;
// A count without failures for a day is forgotten.
constexpr double ForgetDays = 1.0;

} // namespace

TWebLoginGuard::TAttempt::TAttempt(TAttempt&& O) noexcept
    : Failures(O.Failures), FGuard(O.FGuard), FKeys(std::move(O.FKeys)) {
  // Only one object may hold the guard, or both destructors would lower Checking for the same
  // reservation.
  O.FGuard = nullptr;
}

TWebLoginGuard::TAttempt::~TAttempt() {
  if (FGuard) FGuard->Release(*this);
}

void TWebLoginGuard::SweepLocked(TDateTime Now) {
  // The scan starts at 1000 counts; an entry with an attempt still being checked stays, whatever
  // its age.
  if (FCounts.size() < MaxCounts / 10) return;
  std::erase_if(FCounts, [&](const auto& P) {
    return P.second.Checking == 0 && Now - P.second.LastUTC > ForgetDays;
  });
}

TWebLoginGuard::TAttempt TWebLoginGuard::Reserve(const std::string& Address,
                                                 const UnicodeString& User,
                                                 const std::string& DeviceMark) {
  TAttempt A;
  std::lock_guard Lock(FLock);
  const TDateTime Now = WebNowUTC();
  SweepLocked(Now);
  const auto Mark = FMarks.find(DeviceMark);
  if (!DeviceMark.empty() && Mark != FMarks.end() && (User.empty() || Mark->second.User == User) &&
      Now - Mark->second.IssuedUTC <= double(DeviceMarkSeconds) / SecsPerDay)
    A.FKeys = {"device " + DeviceMark};
  else {
    A.FKeys = {"client " + HttpClientOf(Address)};
    if (!User.empty()) A.FKeys.push_back("user " + UTF8Encode(User));
  }
  // Every key is tested before the first is raised, so a refusal on the second key leaves nothing
  // to undo on the first.
  for (const std::string& K : A.FKeys) {
    auto It = FCounts.find(K);
    if (It != FCounts.end() && It->second.Checking == 0 && Now - It->second.LastUTC > ForgetDays) {
      FCounts.erase(It);
      It = FCounts.end();
    }
    if (It == FCounts.end()) {
      if (FCounts.size() >= MaxCounts) return A;
      continue;
    }
    const TCount& C = It->second;
    // With 3 failures two attempts may be checked at once, with 4 or more only one.
    if (Now < C.FreeAtUTC || C.Checking >= std::max(1, FreeFailures - C.Failures)) return A;
  }
  for (const std::string& K : A.FKeys) {
    TCount& C = FCounts[K];
    ++C.Checking;
    A.Failures = std::max(A.Failures, C.Failures + 1);
  }
  A.FGuard = this;
  return A;
}

void TWebLoginGuard::Release(TAttempt& A) {
  std::lock_guard Lock(FLock);
  ReleaseLocked(A);
}

void TWebLoginGuard::ReleaseLocked(TAttempt& A) {
  for (const std::string& K : A.FKeys)
    if (const auto It = FCounts.find(K); It != FCounts.end() && It->second.Checking > 0)
      --It->second.Checking;
  A.FGuard = nullptr;
}

bool TWebLoginGuard::Failed(TAttempt& A) {
  if (!A.FGuard) return false;
  bool Delayed = false;
  std::lock_guard Lock(FLock);
  // FLock is not recursive, so Release would deadlock here. This also clears FGuard, which keeps
  // the destructor from releasing a second time.
  ReleaseLocked(A);
  const TDateTime Now = WebNowUTC();
  for (const std::string& K : A.FKeys) {
    TCount& C = FCounts[K];
    if (Now - C.LastUTC > ForgetDays) C.Failures = 0;
    C.LastUTC = Now;
    if (++C.Failures < FreeFailures) continue;
    Delayed = true;
    // The fifth failure waits 60 s, the next ones 120, 240 and 480, and from the ninth on 900. The
    // cap of 20 keeps the shift within int.
    const int Doublings = std::min(C.Failures - FreeFailures, 20);
    C.FreeAtUTC =
        Now + double(std::min(MaxDelaySeconds, FirstDelaySeconds << Doublings)) / SecsPerDay;
    // A device mark that guesses is no owner's browser any more.
    if (K.rfind("device ", 0) == 0) FMarks.erase(K.substr(7));
  }
  return Delayed;
}

void TWebLoginGuard::Succeeded(TAttempt& A) {
  if (!A.FGuard) return;
  std::lock_guard Lock(FLock);
  ReleaseLocked(A);
  for (const std::string& K : A.FKeys)
    FCounts.erase(K);
}

std::string TWebLoginGuard::NewDeviceMark(const UnicodeString& User) {
  std::string Raw(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(Raw.data()), int(Raw.size())) != 1)
    throw Exception(u"No random numbers for a device mark");
  // Letters and digits only: a cookie value without quoting.
  std::string Mark = Base64Encode(Raw);
  // The 24 Base64 characters of 16 bytes lose their two '=' and any '+' or '/', so at most 22
  // remain.
  std::erase_if(Mark, [](char C) { return !isalnum(static_cast<unsigned char>(C)); });
  std::lock_guard Lock(FLock);
  if (FMarks.size() >= MaxMarks) {
    auto Oldest = FMarks.begin();
    for (auto It = FMarks.begin(); It != FMarks.end(); ++It)
      if (It->second.IssuedUTC < Oldest->second.IssuedUTC) Oldest = It;
    FMarks.erase(Oldest);
  }
  FMarks[Mark] = {User, WebNowUTC()};
  return Mark;
}

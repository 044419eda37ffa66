/*
 * Answers shadow copy requests without touching a volume: a request fails with a fixed message and
 * an empty shadow name, a release succeeds. Both clear TimeoutError and stamp ShadowStartedAt with
 * the current time, while a release leaves ErrorMessage as the last request set it.
 */
#include "QVVolumeShadowService.h"

#include "DateUtils.h"

const char16_t* const VolumeShadowUnavailableText =
    u"volume shadow copies do not exist on Linux (no way of taking one is available); the live "
    u"files are read";

tQVVolumeShadowService::tQVVolumeShadowService(bool AnisQuorvanta) : IsQuorvanta(AnisQuorvanta) {}

tQVVolumeShadowService::~tQVVolumeShadowService() {
  CloseShadow(nullptr);
}

bool tQVVolumeShadowService::CreateShadowForVolume(const UnicodeString&, UnicodeString& TheShadow,
                                                   const std::atomic<bool>*, bool,
                                                   const UnicodeString&) {
  TimeoutError = false;
  ShadowStartedAt = Now();
  TheShadow.clear();
  ErrorMessage = VolumeShadowUnavailableText;
  return false;
}

bool tQVVolumeShadowService::CloseShadow(const std::atomic<bool>*) {
  TimeoutError = false;
  ShadowStartedAt = Now();
  return true;
}

// The shadow service of one volume: a frozen copy of a volume that a run
// reads its source files from. Linux has no volume shadow copy service:
// every way of taking a snapshot is unavailable here, so every request
// fails with a message that says so and the run reads the live files.
#pragma once

#include <atomic>

#include "Classes.h"
#include "SysUtils.h"

class tQVVolumeShadowService : public TObject {
public:
  // AnisQuorvanta chose the helper service's pipe of the product; it has
  // no use where no helper exists.
  explicit tQVVolumeShadowService(bool AnisQuorvanta);
  ~tQVVolumeShadowService() override;
  tQVVolumeShadowService(const tQVVolumeShadowService&) = delete;
  tQVVolumeShadowService& operator=(const tQVVolumeShadowService&) = delete;

  // False with ErrorMessage set: no snapshot can be taken on this system
  // (also for "LISTWRITERS", the writer listing). TheShadow is left empty.
  bool CreateShadowForVolume(const UnicodeString& TheVolume, UnicodeString& TheShadow,
                             const std::atomic<bool>* pbCancel, bool NeedToElevate,
                             const UnicodeString& WritersList);
  // Releases the snapshot of the last successful attempt (there is none);
  // always true.
  bool CloseShadow(const std::atomic<bool>* pbCancel);

  const bool IsQuorvanta;
  UnicodeString ErrorMessage;
  // The last attempt ran out of time; the caller's progress hook may set it.
  bool TimeoutError = false;
  TDateTime ShadowStartedAt = 0;
};

// The message of every failed request.
extern const char16_t* const VolumeShadowUnavailableText;

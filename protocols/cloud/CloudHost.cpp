/*
 * Defines the hooks that the host fills in and the waits built on them. Wait alternates the
 * message step and the abort check with short sleeps. With no hooks set nothing raises and Wait
 * just sleeps its full time.
 */
#include "CloudHost.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "QVCheckpoints.h"

bool (*TCloudHost::AbortRequested)() = nullptr;
bool (*TCloudHost::StopRequested)() = nullptr;
void (*TCloudHost::ProcessMessages)() = nullptr;
bool (*TCloudHost::IsGUIThread)() = nullptr;
int64_t (*TCloudHost::PartialDownloadLimit)() = nullptr;
void* (*TCloudHost::ThreadAdapter)() = nullptr;
void (*TCloudHost::SetThreadAdapter)(void*) = nullptr;

void TCloudHost::RaiseIfAbortingHook(const UnicodeString& Place) {
  if (HostAbortRequested()) throw EQVFTPCanceled(u"Aborting (" + Place + u")");
  CheckpointW(Place);
}

void TCloudHost::HostProcessMessages() {
  if (ProcessMessages && IsGUIThread && IsGUIThread()) ProcessMessages();
}

void TCloudHost::Wait(int32_t Ms, const UnicodeString& Place) {
  while (Ms > 0) {
    HostProcessMessages();
    RaiseIfAbortingHook(Place);
    // Sleeps in slices: 250 ms becomes 100, 100 and 50.
    const int32_t Step = std::min(Ms, 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(Step));
    Ms -= Step;
  }
}

void TCloudHost::Sleep(int32_t Ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
}

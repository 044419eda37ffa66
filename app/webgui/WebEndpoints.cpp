#include "WebEndpoints.h"

#include <map>
#include <mutex>
#include <string>

namespace {

std::mutex EndpointsLock;

std::map<std::string, TWebHandler, std::less<>>& Endpoints() {
  static std::map<std::string, TWebHandler, std::less<>> Map;
  return Map;
}

} // namespace

void (*WebAlertHook)(const UnicodeString& Text) = nullptr;
void (*TakeLogCountResultHook)(bool WithAlerts, TSession& Session) = nullptr;

void SetWebEndpointHandler(std::string_view Document, TWebHandler Handler) {
  std::lock_guard Lock(EndpointsLock);
  Endpoints()[std::string(Document)] = Handler;
}

TWebHandler WebEndpointHandler(std::string_view Document) {
  std::lock_guard Lock(EndpointsLock);
  const auto It = Endpoints().find(Document);
  return It == Endpoints().end() ? nullptr : It->second;
}

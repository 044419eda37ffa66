#include "WebPageGuard.h"

void AddWebPageHeaders(std::vector<std::pair<std::string, std::string>>& Headers,
                       const char* Policy) {
  Headers.emplace_back("X-Content-Type-Options", "nosniff");
  Headers.emplace_back("Content-Security-Policy", Policy);
}

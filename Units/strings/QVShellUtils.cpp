#include "QVShellUtils.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

namespace {

std::string HomeFolder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return std::string();
}

// The XDG_DOCUMENTS_DIR line of user-dirs.dirs: "$HOME/..." or an absolute path.
std::string FromUserDirsFile(const std::string& Home) {
  std::string config;
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/')
    config = c;
  else if (!Home.empty())
    config = Home + "/.config";
  else
    return std::string();
  std::ifstream f(config + "/user-dirs.dirs");
  std::string line;
  while (std::getline(f, line)) {
    size_t p = line.find_first_not_of(" \t");
    if (p == std::string::npos || line.compare(p, 18, "XDG_DOCUMENTS_DIR=") != 0) continue;
    std::string v = line.substr(p + 18);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r'))
      v.pop_back();
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.compare(0, 5, "$HOME") == 0 && (v.size() == 5 || v[5] == '/')) {
      if (Home.empty()) continue;
      v = Home + v.substr(5);
    }
    if (!v.empty() && v[0] == '/') return v;
  }
  return std::string();
}

std::string ResolveDocumentsFolder() {
  const std::string home = HomeFolder();
  std::string r;
  if (const char* e = std::getenv("XDG_DOCUMENTS_DIR"); e && *e == '/') r = e;
  if (r.empty()) r = FromUserDirsFile(home);
  if (r.empty() && !home.empty()) r = home + "/Documents";
  if (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

} // namespace

namespace {
std::mutex DocumentsLock;
std::optional<UnicodeString> DocumentsCache; // under DocumentsLock
} // namespace

UnicodeString GetMyDocumentsFolder() {
  std::lock_guard<std::mutex> L(DocumentsLock);
  if (!DocumentsCache) DocumentsCache = UTF8DecodeLenient(ResolveDocumentsFolder());
  return *DocumentsCache;
}

void ForgetMyDocumentsFolder() {
  std::lock_guard<std::mutex> L(DocumentsLock);
  DocumentsCache.reset();
}

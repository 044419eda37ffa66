#include "RemoteServerName.h"

#include <algorithm>
#include <cstdlib>

#include "SideErrors.h"
#include "SysUtils.h"

void SplitServerAndPort(const std::string& Server, std::string& Host, uint16_t& Port) {
  std::string H = Server, PortText;
  bool HasPort = false;
  if (!H.empty() && H[0] == '[') {
    const size_t Close = H.find(']');
    if (Close != std::string::npos) {
      HasPort = Close + 1 < H.size() && H[Close + 1] == ':';
      if (HasPort) PortText = H.substr(Close + 2);
      H = H.substr(1, Close - 1);
    }
  } else if (std::count(H.begin(), H.end(), ':') == 1) {
    const size_t Colon = H.find(':');
    HasPort = true;
    PortText = H.substr(Colon + 1);
    H = H.substr(0, Colon);
  }
  if (HasPort) {
    char* End = nullptr;
    const long P = std::strtol(PortText.c_str(), &End, 10);
    if (PortText.empty() || *End != '\0' || P <= 0 || P > 65535)
      throw ESideError(TSideErrorKind::GiveUp, u"Bad port in " + FromNative(Server));
    Port = uint16_t(P);
  }
  Host = H;
}

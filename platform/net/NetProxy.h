// TCP connections through a proxy: an HTTP CONNECT tunnel, SOCKS 4 (the
// client resolves the name), 4a (the proxy does) or 5. The proxy's
// password never goes into an error text.
#pragma once

#include <cstdint>
#include <string>

#include "NetStream.h"

struct TNetProxy {
  enum TKind { None, Http, Socks4, Socks5, Socks4Local } Kind = None;
  std::string Host;
  uint16_t Port = 0;
  // Empty: no proxy authentication (SOCKS 4 sends User as its user id).
  std::string User, Password;
  bool operator==(const TNetProxy&) const = default;
};

// A connection to Host:Port, through Proxy unless its kind is None.
TNetStream ConnectThrough(const TNetProxy& Proxy, const std::string& Host, uint16_t Port,
                          const TNetOptions& Options);

// The server text of a side: "host", "host:port", "[v6 address]" or
// "[v6 address]:port"; an address with more than one colon and no brackets
// is a bare IPv6 address without a port.
#pragma once

#include <cstdint>
#include <string>

// Host gets the server without its port and brackets; Port the port the
// text names, or stays as it came when it names none. A port that is no
// number from 1 to 65535 raises a side error that names the text.
void SplitServerAndPort(const std::string& Server, std::string& Host, uint16_t& Port);

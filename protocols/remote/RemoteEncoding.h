// How an adapter treats the encoding of names.
#pragma once

#include <cstdint>

enum TEncodingBehavior : uint8_t {
  ebDumbRaw,         // sends and receives the bytes as they are
  ebHandlesEncoding, // converts itself and can tell whether a name fits
  ebUnicodeAlways,   // the protocol is Unicode throughout
};

// A name's code units where they lie, for the name orders
// (QVAnsiStringUtils.h) over names kept in more than one form.
#pragma once

#include <cstddef>
#include <string_view>

// A name's units read in place: UTF-16, or a byte per unit when every unit
// is ASCII.
struct TNameUnits {
  const void* Data = nullptr;
  size_t Size = 0;
  bool Ascii = false;
  TNameUnits() = default;
  TNameUnits(std::u16string_view S) : Data(S.data()), Size(S.size()) {}
  static TNameUnits OfAscii(std::string_view S) {
    TNameUnits u;
    u.Data = S.data();
    u.Size = S.size();
    u.Ascii = true;
    return u;
  }
};

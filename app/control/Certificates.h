// The client certificate list: short names that profiles use, each mapped to
// a certificate file and a key file; kept in section "Certificates".
#pragma once

#include <cstdint>
#include <vector>

#include "SysUtils.h"

struct TCertificates {
  std::vector<UnicodeString> Names;
  std::vector<UnicodeString> Certs;
  std::vector<UnicodeString> Keys;
  int32_t SavedCount = 0;
  int32_t Count = 0;

  // Replaces the list by the stored one (up to the first empty name).
  void LoadFromSettings();
  // Writes the list and deletes the keys of the entry after it and of every
  // entry that was stored before beyond it.
  void SaveToSettings();
  void Add(const UnicodeString& Name, const UnicodeString& Cert, const UnicodeString& Key);
  // Removes entry I (1-based); an index outside the list changes nothing.
  void Delete(int32_t I);
  // 1-based index of the first entry whose name equals Name without regard
  // to case; 0 when none.
  int32_t IndexOfName(const UnicodeString& Name) const;
};

extern TCertificates ClientCertificates;

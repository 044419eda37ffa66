/*
 * Holds the client certificates in three parallel lists and mirrors them in numbered settings.
 * Callers count from 1, the lists from 0, so entry 1 is Names[0] and setting "name1". Add and
 * Delete save at once.
 */
#include "Certificates.h"

#include "QVUtilsSettings.h"

TCertificates ClientCertificates;

namespace {
const UnicodeString Section = u"Certificates";
UnicodeString K(const char16_t* Prefix, int32_t I) {
  return Prefix + IntToStr(I);
}
} // namespace

void TCertificates::LoadFromSettings() {
  Names.clear();
  Certs.clear();
  Keys.clear();
  Count = 0;
  // Bounded by the stored entries: the list ends at the first empty name.
  for (;;) {
    const int32_t i = Count + 1;
    // Names are kept whole: a name cut short would never match the name a
    // profile looks up.
    const UnicodeString Name = ReadSettingString(K(u"name", i), Section);
    if (Name.empty()) break;
    Names.push_back(Name);
    Certs.push_back(ReadSettingString(K(u"cert", i), Section));
    Keys.push_back(ReadSettingString(K(u"key", i), Section));
    Count = i;
  }
  SavedCount = Count;
}

void TCertificates::SaveToSettings() {
  for (int32_t i = 1; i <= Count; ++i) {
    WriteSettingValue(K(u"name", i), Names[size_t(i - 1)], Section);
    WriteSettingValue(K(u"cert", i), Certs[size_t(i - 1)], Section);
    WriteSettingValue(K(u"key", i), Keys[size_t(i - 1)], Section);
  }
  // Clears the slots behind the list, at least one, because loading runs on to the first empty
  // name. After deleting one of 3 entries, slot 3 goes; after growing from 2 to 3, slot 4 is
  // cleared.
  for (int32_t i = Count + 1; i <= std::max(SavedCount, Count + 1); ++i) {
    DeleteSetting(K(u"name", i), Section);
    DeleteSetting(K(u"cert", i), Section);
    DeleteSetting(K(u"key", i), Section);
  }
  SavedCount = Count;
}

void TCertificates::Add(const UnicodeString& Name, const UnicodeString& Cert,
                        const UnicodeString& Key) {
  Names.push_back(Name);
  Certs.push_back(Cert);
  Keys.push_back(Key);
  ++Count;
  SaveToSettings();
}

void TCertificates::Delete(int32_t I) {
  // Ignores numbers out of range, including the 0 that IndexOfName returns for an unknown name.
  if (I < 1 || I > Count) return;
  Names.erase(Names.begin() + (I - 1));
  Certs.erase(Certs.begin() + (I - 1));
  Keys.erase(Keys.begin() + (I - 1));
  --Count;
  SaveToSettings();
}

int32_t TCertificates::IndexOfName(const UnicodeString& Name) const {
  // Case is ignored, and of equal names the first wins.
  const UnicodeString U = UpperCase(Name);
  for (int32_t i = 0; i < Count; ++i)
    if (UpperCase(Names[size_t(i)]) == U) return i + 1;
  return 0;
}

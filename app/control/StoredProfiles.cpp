#include "StoredProfiles.h"

#include <algorithm>
#include <map>

#include "Basics.h"
#include "ConfigLocation.h"
#include "NearNames.h"
#include "QVAnsiStrings.h"
#include "QVCheckpoints.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "Registry.h"

// The stored profile names (decoded, "opt_" dropped, at most 200
// characters) with their options strings.
std::vector<std::pair<UnicodeString, AnsiString>> StoredProfileOptions() {
  std::vector<std::pair<UnicodeString, AnsiString>> R;
  TAnsiStringList Keys;
  if (QVUseIniWrite) {
    // The section in one read: a read per profile looks through the whole
    // file each time. Values long enough to go on in continuation keys are
    // read by key, which joins them.
    TAnsiStringList Lines;
    QVUseIniWrite->ReadSectionValues("Profiles", &Lines);
    std::map<AnsiString, AnsiString> Values;
    for (int32_t i = 0; i < Lines.Count(); ++i) {
      const AnsiString L = Lines.Strings(i);
      const size_t Eq = L.find('=');
      if (Eq != AnsiString::npos) Values.emplace(L.substr(0, Eq), L.substr(Eq + 1));
    }
    // In the configuration's order.
    for (int32_t i = 0; i < Lines.Count(); ++i) {
      const AnsiString L = Lines.Strings(i);
      const size_t Eq = L.find('=');
      if (Eq == AnsiString::npos || L.compare(0, 4, "opt_") != 0) continue;
      const AnsiString K = L.substr(0, Eq), V = L.substr(Eq + 1);
      // A value that goes on under continuation keys is read by key, which
      // joins them.
      const AnsiString Whole = Values.count(K + "_") ? ReadSettingAnsi2(K, u"Profiles") : V;
      R.emplace_back(UnescapeIniValue(K).substr(4, 200), Whole);
    }
    return R;
  } else {
    TRegistry Reg;
    const UnicodeString Key = SettingsRegistryKey;
    if (!Reg.OpenKey(Key, true)) {
      ConsoleError(u"Could not open registry key " + Key);
      return R;
    }
    TStringList Names;
    Reg.GetValueNames(Names);
    for (int32_t i = 0; i < Names.Count(); ++i)
      Keys.Add(UTF8Encode(Names.Strings(i)));
  }
  for (int32_t i = 0; i < Keys.Count(); ++i) {
    const AnsiString K = Keys.Strings(i);
    if (K.compare(0, 4, "opt_") != 0) continue;
    UnicodeString Name = UnescapeIniValue(K).substr(4, 200);
    R.emplace_back(Name, ReadSettingAnsi2(K, u"Profiles"));
  }
  return R;
}

void EnumerateProfiles(
    const std::function<void(const UnicodeString& Name, const AnsiString& Opt)>& Callback) {
  std::vector<std::pair<UnicodeString, AnsiString>> Stored = StoredProfileOptions();
  std::stable_sort(Stored.begin(), Stored.end(), [](const auto& A, const auto& B) {
    return CompareTextFolded(A.first, B.first) < 0;
  });
  CheckpointAnsi("Profiles found: " + std::to_string(Stored.size()));
  for (const auto& [Name, Opt] : Stored)
    Callback(Name, Opt);
}

UnicodeString NoSuchProfileText(const UnicodeString& Name) {
  UnicodeString T = u"No profile named " + Name;
  T += ConfigurationFileName.empty() ? UnicodeString(u" in the configuration")
                                     : u" in configuration file " + ConfigurationFileName;
  std::vector<UnicodeString> Names;
  for (const auto& [Stored, Opt] : StoredProfileOptions())
    Names.push_back(Stored);
  const std::vector<UnicodeString> Near = NearNames(Name, Names);
  for (size_t i = 0; i < Near.size(); ++i)
    T += (i == 0 ? u"; close names: " : u", ") + Near[i];
  return T;
}

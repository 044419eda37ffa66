#include "ServerTrustList.h"

#include <cctype>

#include "QVGlobal.h"
#include "QVUtilsSettings.h"
#include "TextFiles.h"

std::string TrustTrimmed(const std::string& S) {
  const size_t B = S.find_first_not_of(" \t\r\n");
  if (B == std::string::npos) return {};
  return S.substr(B, S.find_last_not_of(" \t\r\n") - B + 1);
}

TTrustServer TrustServerOf(const std::string& ServerURL, uint16_t Port) {
  std::string S = TrustTrimmed(ServerURL);
  if (const size_t Scheme = S.find("://"); Scheme != std::string::npos) S.erase(0, Scheme + 3);
  if (const size_t Slash = S.find('/'); Slash != std::string::npos) S.erase(Slash);
  if (const size_t At = S.rfind('@'); At != std::string::npos) S.erase(0, At + 1);
  std::string Host = S, PortText;
  if (!S.empty() && S.front() == '[') {
    const size_t Close = S.find(']');
    Host = S.substr(1, Close == std::string::npos ? std::string::npos : Close - 1);
    if (Close != std::string::npos && Close + 1 < S.size() && S[Close + 1] == ':')
      PortText = S.substr(Close + 2);
  } else if (const size_t Colon = S.find(':');
             Colon != std::string::npos && S.find(':', Colon + 1) == std::string::npos) {
    Host = S.substr(0, Colon);
    PortText = S.substr(Colon + 1);
  }
  if (Port == 0 && !PortText.empty() && PortText.size() <= 5 &&
      PortText.find_first_not_of("0123456789") == std::string::npos &&
      std::stoul(PortText) <= 65535)
    Port = uint16_t(std::stoul(PortText));
  for (char& C : Host)
    C = char(std::tolower(static_cast<unsigned char>(C)));
  return {Host, Port};
}

std::vector<std::string> TrustListEntries(const std::string& Text) {
  std::vector<std::string> R;
  size_t From = 0;
  for (;;) {
    const size_t Comma = Text.find(',', From);
    std::string E =
        TrustTrimmed(Text.substr(From, Comma == std::string::npos ? Comma : Comma - From));
    if (!E.empty()) R.push_back(std::move(E));
    if (Comma == std::string::npos) return R;
    From = Comma + 1;
  }
}

bool TrustListHas(const std::string& Text, const std::string& Entry) {
  for (const std::string& E : TrustListEntries(Text))
    if (E == Entry) return true;
  return false;
}

std::string TStoredTrustList::Known(bool& Loaded) {
  std::lock_guard<std::mutex> G(FLock);
  if (!Loaded) {
    FKnown = UTF8Encode(ReadSettingString(FName, u"Main"));
    Loaded = true;
  }
  return FKnown;
}

void TStoredTrustList::Remember(const std::string& Entry) {
  std::lock_guard<std::mutex> G(FLock);
  std::string Known = UTF8Encode(ReadSettingString(FName, u"Main"));
  if (!TrustListHas(Known, Entry)) {
    Known += "," + Entry;
    WriteSettingValue(FName, UTF8Decode(Known), u"Main");
  }
  FKnown = Known;
}

void TrustLogLine(const std::string& Line) {
  const UnicodeString L = UTF8DecodeLenient(Line);
  ThreadLogLine(L);
  if (ThreadProtocolLogOpen()) ThreadProtocolLog().Writeln(L);
}

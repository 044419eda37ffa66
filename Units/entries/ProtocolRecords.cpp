#include "ProtocolRecords.h"

#include <memory>
#include <mutex>
#include <string_view>

namespace {

std::mutex RecordsLock;

struct TRecords {
  // The records in force, in the order registered.
  std::vector<const TProtocolRecord*> Current;
  // Every record ever registered: a record is never changed or freed, so
  // one a reader holds stays good when its number is registered again.
  std::vector<std::unique_ptr<const TProtocolRecord>> Kept;
};

TRecords& Records() {
  static TRecords R;
  return R;
}

const TProtocolRecord* Keep(TProtocolRecord Record) {
  Records().Kept.push_back(std::make_unique<const TProtocolRecord>(std::move(Record)));
  return Records().Kept.back().get();
}

} // namespace

void RegisterProtocol(TProtocolRecord Record) {
  std::lock_guard<std::mutex> L(RecordsLock);
  const TProtocolRecord* New = Keep(std::move(Record));
  for (const TProtocolRecord*& R : Records().Current)
    if (R->Number == New->Number) {
      R = New;
      return;
    }
  Records().Current.push_back(New);
}

std::vector<TProtocolRecord> ReplaceProtocols(std::vector<TProtocolRecord> Replacement) {
  std::lock_guard<std::mutex> L(RecordsLock);
  std::vector<TProtocolRecord> Old;
  for (const TProtocolRecord* R : Records().Current)
    Old.push_back(*R);
  Records().Current.clear();
  for (TProtocolRecord& R : Replacement)
    Records().Current.push_back(Keep(std::move(R)));
  return Old;
}

const TProtocolRecord* FindProtocol(int32_t Number) {
  std::lock_guard<std::mutex> L(RecordsLock);
  for (const TProtocolRecord* R : Records().Current)
    if (R->Number == Number) return R;
  return nullptr;
}

const TProtocolRecord* FindProtocolNamed(const UnicodeString& Name) {
  if (Name.empty()) return nullptr;
  const AnsiString N = UTF8Encode(Name);
  std::lock_guard<std::mutex> L(RecordsLock);
  for (const TProtocolRecord* R : Records().Current)
    if (N == R->Name) return R;
  return nullptr;
}

std::vector<const TProtocolRecord*> RegisteredProtocols() {
  std::lock_guard<std::mutex> L(RecordsLock);
  return Records().Current;
}

namespace {
bool StartsWithNoCase(const UnicodeString& S, std::string_view Prefix) {
  if (Prefix.empty() || S.size() < Prefix.size()) return false;
  for (size_t i = 0; i < Prefix.size(); ++i) {
    char16_t c = S[i];
    if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
    char16_t d = char16_t(static_cast<unsigned char>(Prefix[i]));
    if (d >= u'a' && d <= u'z') d = char16_t(d - 32);
    if (c != d) return false;
  }
  return true;
}
} // namespace

bool IsBucketAtHostUrl(const UnicodeString& URL) {
  std::lock_guard<std::mutex> L(RecordsLock);
  for (const TProtocolRecord* R : Records().Current)
    if (StartsWithNoCase(URL, R->BucketAtHostScheme)) return true;
  return false;
}

const TProtocolRecord* ProtocolOfSideScheme(const UnicodeString& Path) {
  std::lock_guard<std::mutex> L(RecordsLock);
  for (const TProtocolRecord* R : Records().Current)
    if (StartsWithNoCase(Path, R->SideScheme)) return R;
  return nullptr;
}

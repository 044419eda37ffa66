/*
 * Reads the key=value text kept in a cloud item's description and, when it belongs to the item,
 * puts the stored times in place of the item's own. The text is split into a map, then ID, times,
 * size and upload time are tested in turn, and a later test can only turn the verdict to false.
 * The item gets its times and size only after the last test, so a rejected text leaves them alone
 * and is logged.
 */
#include "CloudItemDescription.h"

#include <cmath>
#include <map>

#include "CloudBase.h"
#include "CloudItems.h"
#include "CloudStorage.h"
#include "DateUtils.h"
#include "QVUtilsDates.h"

namespace {

UnicodeString UpperExt(const UnicodeString& Name) {
  const size_t Dot = Name.rfind(u'.');
  return Dot == UnicodeString::npos ? UnicodeString() : UpperCase(Name.substr(Dot));
}

} // namespace

int64_t CloudDescriptionSize(const UnicodeString& T) {
  // Eighteen digits stay below 10^18 and so below 2^63, which is why the sum needs no overflow
  // test. Leading zeros count towards the limit.
  if (T.empty() || T.size() > 18) return -1;
  int64_t N = 0;
  for (char16_t C : T) {
    if (C < u'0' || C > u'9') return -1;
    N = N * 10 + (C - u'0');
  }
  return N;
}

bool TryGetModifiedDateFromDescription(TCustomCloudItem* Item, const UnicodeString& Description,
                                       bool AlwaysStrictSize, bool NeverStrictSize,
                                       bool ExtraLongTimeDiff, const UnicodeString& FileName,
                                       int32_t DefaultAllowedTimeDiff, bool UsePosForID) {
  if (!Item) return false;
  std::map<UnicodeString, UnicodeString> V;
  UnicodeString Pair;
  for (size_t I = 0; I <= Description.size(); ++I) {
    // A comma is made up one place past the end, so that the last pair is stored like the others.
    const char16_t C = I < Description.size() ? Description[I] : u',';
    if (C == u',' || C == u' ' || C == u'\t') {
      const size_t Eq = Pair.find(u'=');
      // Words without "=" or with nothing before it are dropped. A repeated key keeps its last
      // value.
      if (Eq != UnicodeString::npos && Eq > 0)
        V[LowerCase(Pair.substr(0, Eq))] = Pair.substr(Eq + 1);
      Pair.clear();
    } else {
      Pair += C;
    }
  }
  const UnicodeString ID = Item->GetFileID();
  const UnicodeString Stored = V[u"id"];
  bool Ok = !ID.empty() && (UsePosForID ? Stored.find(ID) != UnicodeString::npos : Stored == ID);
  const TDateTime Uploaded = ParseDateTimeW(V[u"uploaded"]);
  const TDateTime Modified = ParseDateTimeW(V[u"modified"]);
  const int64_t StoredSize = CloudDescriptionSize(V[u"size"]);
  // Without an upload time, a modification time or a size the text is no
  // description of this kind (never a reason to fail the listing).
  Ok = Ok && Uploaded > 0 && Modified > 0 && StoredSize >= 0;
  const int64_t Size = Item->Size();
  const bool Strict = AlwaysStrictSize || V[u"scale"] == u"no";
  // Exact asks for equal sizes. With neither Exact nor Strict a differing size passes, and the
  // time test decides.
  const bool Exact =
      AlwaysStrictSize || (Strict && !NeverStrictSize) || Size == 0 || StoredSize == 0;
  if (Ok && Exact && Size != StoredSize) Ok = false;
  if (Ok && !Exact && Strict && NeverStrictSize) {
    // StoredSize is not 0 here, as 0 makes Exact true. 700000 bytes against 1000000 stored give
    // 0.7 and pass.
    const double Ratio = double(Size) / double(StoredSize);
    const UnicodeString Ext = UpperExt(FileName);
    if (!((Ratio >= 0.6 && Ratio <= 1.9) || std::llabs(Size - StoredSize) <= 1024 ||
          Ext == u".GIF" || Ext == u".PNG"))
      Ok = false;
  }
  if (Ok) {
    const double Allowed = Size != StoredSize ? (ExtraLongTimeDiff ? 1800 : 30)
                                              : (ExtraLongTimeDiff ? 3600 : DefaultAllowedTimeDiff);
    // Times count in days, so 86400 turns the distance into seconds. The negated comparison also
    // refuses a NaN.
    if (!(std::fabs(Uploaded - Item->ModifiedDate()) * 86400.0 < Allowed)) Ok = false;
  }
  if (Ok) {
    Item->SetModifiedDate(Modified);
    const TDateTime Created = ParseDateTimeW(V[u"created"]);
    if (Created > 0) Item->SetCreationDate(Created);
    if (Strict) Item->SetSize(StoredSize);
    // The service may have shrunk the file (a scaled picture): the stored
    // time a minute earlier lets the larger original count as newer.
    if (!Exact && Item->Size() < StoredSize) Item->SetModifiedDate(Modified - 1.0 / 1440.0);
    return true;
  }
  if (NeverStrictSize) Item->SetFlags(Item->Flags() | cifTimeNotTrustworthy);
  if (!Description.empty()) {
    const UnicodeString Line = u"Timestamp description ignored for " + FileName + u" (" +
                               IntToStr(Size) + u" Bytes): " + Description + u", upload=" +
                               DateTimeToStr(Uploaded) + u", mod=" +
                               DateTimeToStr(Item->ModifiedDate());
    LogCloudLine(Line);
    if (TCustomCloudStorage* D = Item->Owner()) D->NotifyLog(Line);
  }
  return false;
}

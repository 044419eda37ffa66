/*
 * Holds the items of a directory listing and converts protocol, SSH and network connection
 * settings to text and back. An item attaches itself to its collection when constructed and
 * detaches when destroyed, and the collection deletes what it still holds. Protocol settings have
 * three text forms: positional, key list and XML. FTPSettingsToText picks the form from the
 * protocol's record, and FTPSettingsFromText recognises it by its shape and passes named items to
 * ApplyProtocolSetting one by one. The protocol has to be read before flags and TLS, whose meaning
 * depends on it. A text naming an unregistered protocol is kept beside the parsed fields, so that
 * it can be written again.
 */
#include "SyncProtocolSharedTypes.h"
#include "IEDIXML.h"
#include "ProtocolRecords.h"
#include "IEDproc.h"
#include "QVAnsiStringUtils.h"
#include "UserIO.h"

#include <algorithm>

#include "Hex.h"
#include "TextFiles.h"

// While set, UTF8FileName and DirectoryName prefer the characters behind the raw pointers to the
// item's own strings. Being per thread, it does not change what other threads read.
thread_local bool ReadNamesThroughPointers = false;
// Decides, at the moment a name is set, whether a raw pointer to its characters is recorded.
// Switching it on later gives no pointer to names that are already stored.
thread_local bool KeepNamePointers = false;

// Reduces the graded answers to three: cstNot, cstProbably and cstDefinitelySo. A value outside
// the listed constants becomes 7.
void NormalizeCanSetTimestamp(int32_t& Value) {
  switch (Value) {
  case cstNotAtAll:
  case cstNot:
  case cstMight:
    Value = cstNot;
    break;
  case cstProbably:
  case cstDuringUploadOnly:
    Value = cstProbably;
    break;
  case cstDefinitelySo:
    break;
  default:
    Value = 7;
    break;
  }
}

// ---------------------------------------------------------------------------
// TQVFTPListItem

TQVFTPListItem::TQVFTPListItem(TQVFTPListItems* ACollection) {
  FFlags = qvliSizeAvail | qvliModifiedAvail;
  // The item registers itself here, so a factory that passes its collection to the constructor has
  // nothing more to do. With a null collection the item stands alone and its creator owns it.
  if (ACollection) ACollection->Attach(this);
}

TQVFTPListItem::~TQVFTPListItem() {
  FFileNameUTF8.clear();
  SetSizeAvail(false);
  // Takes the item out of its collection, so deleting an item directly leaves no dangling slot.
  // Clear sets FCollection to null beforehand and thereby skips this search.
  if (FCollection) FCollection->Detach(this);
}

// Copies the values but not the membership: the target stays in its own collection at its own
// index. A null Source fails the cast as well and raises EConvertError with "nil" as the class
// name.
void TQVFTPListItem::Assign(const TObject* Source) {
  const auto* Other = dynamic_cast<const TQVFTPListItem*>(Source);
  if (!Other) {
    const UnicodeString From = Source ? Source->ClassName() : UnicodeString(u"nil");
    throw EConvertError(u"Cannot assign a " + From + u" to a " + ClassName());
  }
  if (Other == this) return;
  FItemType = Other->FItemType;
  FSize = Other->FSize;
  FModifiedDate = Other->FModifiedDate;
  SetTimeIsUtc(Other->TimeIsUtc());
  // Takes the other item's own string, not its pointer, and goes through the setter so that
  // NameChanged renews the pointer belonging to this item.
  SetUTF8FileName(Other->FFileNameUTF8);
}

// Found by a linear search at each call, so it follows deletions; -1 for an item outside a
// collection.
int32_t TQVFTPListItem::Index() const {
  return FCollection ? FCollection->IndexOf(this) : -1;
}

UnicodeString TQVFTPListItem::UnicodeFileName() const {
  return UTF8Decode(UTF8FileName());
}

void TQVFTPListItem::SetUnicodeFileName(const UnicodeString& Value) {
  FFileNameUTF8 = UTF8Encode(Value);
  // Has to follow every change of FFileNameUTF8: the assignment may move the characters a recorded
  // pointer refers to.
  NameChanged();
}

// A null pointer falls back to the stored string, so items whose name was set without
// KeepNamePointers can still be read in pointer mode.
AnsiString TQVFTPListItem::UTF8FileName() const {
  if (ReadNamesThroughPointers) {
    if (const char* P = NamePointer()) return AnsiString(P);
  }
  return FFileNameUTF8;
}

void TQVFTPListItem::SetUTF8FileName(const AnsiString& Value) {
  FFileNameUTF8 = Value;
  NameChanged();
}

const char* TQVDLLCompatibleFTPListItem::NamePointer() const {
  return FPFileNameUTF8;
}

void TQVDLLCompatibleFTPListItem::NameChanged() {
  // The old characters are gone after a change; a pointer left to them
  // would be read by the next reader through pointers.
  FPFileNameUTF8 = KeepNamePointers ? FFileNameUTF8.c_str() : nullptr;
}

// ---------------------------------------------------------------------------
// TQVFTPListItems

TQVFTPListItems::TQVFTPListItems(TQVFTPListItemClass ItemClass) : FItemClass(std::move(ItemClass)) {
  // Without a factory the collection makes plain TQVFTPListItem objects, which attach themselves
  // in their constructor.
  if (!FItemClass)
    FItemClass = [](TQVFTPListItems* C) -> TQVFTPListItem* { return new TQVFTPListItem(C); };
}

TQVFTPListItems::~TQVFTPListItems() {
  // The objects hung on the MissedFolders entries are freed here when the list does not own them;
  // the strings go with the list itself.
  if (MissedFolders) {
    // A list that owns its objects frees them itself.
    if (!MissedFolders->OwnsObjects()) {
      for (int32_t i = 0; i < MissedFolders->GetCount(); ++i) {
        TObject* Obj = MissedFolders->GetObject(i);
        // The slot is emptied before the object is deleted, so the list never refers to a freed
        // object.
        MissedFolders->PutObject(i, nullptr);
        delete Obj;
      }
    }
    MissedFolders.reset();
  }
  Clear();
}

// Appends without looking for a duplicate or an earlier owner. The caller makes sure the item is
// in no collection, as Add does by detaching it first; an item attached twice would be deleted
// twice by Clear.
void TQVFTPListItems::Attach(TQVFTPListItem* Item) {
  Item->FCollection = this;
  FItems.push_back(Item);
}

// Keeps the order of the remaining items, whose indexes move down by one. The back pointer is
// cleared even when the item was not found.
void TQVFTPListItems::Detach(TQVFTPListItem* Item) {
  auto It = std::find(FItems.begin(), FItems.end(), Item);
  if (It != FItems.end()) FItems.erase(It);
  Item->FCollection = nullptr;
}

// The new item is owned by the collection; the returned pointer is for filling it in. A factory
// that returns null adds nothing, and null is passed on.
TQVFTPListItem* TQVFTPListItems::Add() {
  TQVFTPListItem* Item = FItemClass(this);
  // A factory that made its item outside the collection still hands it here.
  if (Item && Item->FCollection != this) {
    // Leaves the other collection first, so that two collections never both delete the item.
    if (Item->FCollection) Item->FCollection->Detach(Item);
    Attach(Item);
  }
  return Item;
}

TQVFTPListItem* TQVFTPListItems::GetItems(int32_t Index) const {
  if (Index < 0 || Index >= Count())
    throw EListError(u"List index out of bounds (" + IntToStr(Index) + u")");
  return FItems[static_cast<size_t>(Index)];
}

// Copies Value into the item already at Index. The pointer itself is not stored, so the caller
// keeps ownership of Value.
void TQVFTPListItems::SetItems(int32_t Index, const TQVFTPListItem* Value) {
  GetItems(Index)->Assign(Value);
}

int32_t TQVFTPListItems::IndexOf(const TQVFTPListItem* Item) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i] == Item) return static_cast<int32_t>(i);
  return -1;
}

void TQVFTPListItems::Clear() {
  std::vector<TQVFTPListItem*> Old;
  // The items are moved to a local vector and their back pointers cleared before deletion.
  // Otherwise each destructor would call Detach and erase from the vector being walked.
  Old.swap(FItems);
  for (TQVFTPListItem* Item : Old) {
    Item->FCollection = nullptr;
    delete Item;
  }
}

void TQVFTPListItems::Delete(int32_t Index) {
  // The destructor detaches the item, which removes its slot; erasing it here as well would take
  // out a neighbour.
  delete GetItems(Index);
}

UnicodeString TQVFTPListItems::DirectoryName() const {
  if (ReadNamesThroughPointers && FPDirectoryName) return UnicodeString(FPDirectoryName);
  return FDirectoryName;
}

void TQVFTPListItems::SetDirectoryName(const UnicodeString& Value) {
  // A name that compares equal after folding keeps the listing and the stored spelling. Any other
  // name means another directory, so the items are dropped below.
  if (CompareTextFolded(Value, FDirectoryName) == 0) return;
  FDirectoryName = Value;
  // Taken after the assignment, because assigning may move the string's buffer.
  FPDirectoryName = KeepNamePointers ? FDirectoryName.c_str() : nullptr;
  Clear();
}

void TQVFTPListItems::DumpToIndyLog() {
  // Does nothing when this thread has no protocol log and none can be opened.
  if (!EnsureThreadProtocolLog()) return;
  TTextFile& Log = ThreadProtocolLog();
  Log.Writeln(u"FTPListItems DUMP");
  Log.Writeln(u"-----------------");
  Log.Writeln(u"Number of Items: " + IntToStr(Count()));
  for (int32_t i = 0; i < Count(); ++i) {
    UnicodeString Num = IntToStr(i);
    // Pads the index to five places so the columns line up: 42 becomes three blanks and "42".
    // Longer numbers are left as they are.
    if (Num.size() < 5) Num.insert(0, 5 - Num.size(), u' ');
    Log.Writeln(Num + u". " +
                IntToHexText(static_cast<int64_t>(reinterpret_cast<uintptr_t>(FItems[size_t(i)]))) +
                u": " + FItems[size_t(i)]->UnicodeFileName());
  }
  Log.Writeln(u"-----------------");
  // Close and reopen for appending so the lines are on disk at once.
  Log.CloseFile();
  // When the log cannot be reopened it is marked as closed, so later writers do not use a file
  // that is not open.
  if (!Log.Append()) ThreadProtocolLogOpen() = false;
}

// ---------------------------------------------------------------------------
// Protocol settings text forms

namespace {

// The position in this table is the bit number in FTPFlags, so entries must not be moved: "UTC" at
// index 9 stands for 0x200. Bit 11 has no name; the writer leaves an empty part for it, which the
// reader skips.
const char* const FlagNames[25] = {"UTF8",
                                   "SkipSizeCheck",
                                   "NoCertPass",
                                   "WebDAVAliasHandling",
                                   "ReplaceChars",
                                   "ReplaceColons",
                                   "SendHOST",
                                   "WindowsANSI",
                                   "ReplaceCustom",
                                   "UTC",
                                   "DetectTimezone",
                                   "",
                                   "UseExpect100",
                                   "MacRoman",
                                   "CleanDuplicates",
                                   "AvoidIPV6",
                                   "AddtlOpt",
                                   "UploadUppercase",
                                   "UploadLowercase",
                                   "AvoidRecursiveOrChangesAPI",
                                   "AddtlOpt2",
                                   "ListingNotAllowed",
                                   "ReplaceAutomatic",
                                   "ReplaceAutomaticWinCompatible",
                                   "RenameDuplicateFolders"};

// Indexed by NewSSLVersion. The texts are written to and compared with stored settings, so both
// their spelling and their order are fixed.
const char* const SSLVersionNames[4] = {"SSLv2", "SSLv23", "SSLv3", "TLS"};
// Indexed by SSLAuthCmd; a command outside 0 to 3 is written as a number instead.
const char* const SSLAuthCmdNames[4] = {"TLS", "SSL", "TLS-C", "TLS-P"};

UnicodeString YN(bool B) {
  return B ? U("Y") : U("N");
}
UnicodeString A2W(const AnsiString& S) {
  return UTF8DecodeLenient(S);
}
AnsiString W2A(const UnicodeString& S) {
  return UTF8Encode(S);
}
UnicodeString I2S(int64_t V) {
  return IntToStr(V);
}

// The lenient conversion of the key-list and XML forms: text that is no number, or a number beyond
// 32 bits such as 99999999999, gives Def instead of being cut down.
int32_t NumDef(const UnicodeString& S, int32_t Def) {
  int64_t V = 0;
  if (!TryStrToInt64(Trim(S), V) || V < INT32_MIN || V > INT32_MAX) return Def;
  return static_cast<int32_t>(V);
}

// A number that must convert; anything else is a conversion error naming it.
int64_t NumStrict(const UnicodeString& S, int64_t Lo, int64_t Hi) {
  int64_t V = 0;
  if (!TryStrToInt64(Trim(S), V))
    throw EConvertError(U("'") + S + U("' is not a valid integer value"));
  // The bounds are inclusive. The positional forms use this strict conversion, since one misplaced
  // field there would shift the meaning of all that follow.
  if (V < Lo || V > Hi) throw ERangeError(U("Value out of range: ") + S);
  return V;
}

void ReplaceEvery(UnicodeString& S, const UnicodeString& Find, const UnicodeString& Repl) {
  S = ReplaceAll(S, Find, Repl);
}

// The next token up to Delim (the whole rest when there is none); the token
// and its delimiter are removed from S.
UnicodeString TakeToken(UnicodeString& S, char16_t Delim, bool TrimIt) {
  size_t p = S.find(Delim);
  UnicodeString T;
  // The last token leaves S empty, which callers test as the end of the text. "a/b" gives "a" and
  // leaves "b"; the next call gives "b" and leaves nothing.
  if (p == UnicodeString::npos) {
    T = S;
    S.clear();
  } else {
    T = S.substr(0, p);
    S.erase(0, p + 1);
  }
  return TrimIt ? Trim(T) : T;
}

// Percent-encoding for password values inside the "/"- and ":"-separated
// forms: "%", "/" and ":" must not appear raw.
UnicodeString EncodePassword(const AnsiString& S) {
  AnsiString R = URLEncodeAnsi(S);
  AnsiString Out;
  // Slash, colon and comma are encoded here, so the result does not depend on whether
  // URLEncodeAnsi leaves them alone. The comma matters because it separates both the proxy's parts
  // and the items of the key list.
  for (char c : R) {
    if (c == '/')
      Out += "%2F";
    else if (c == ':')
      Out += "%3A";
    else if (c == ',')
      Out += "%2C";
    else
      Out += c;
  }
  return A2W(Out);
}

// Reverses EncodePassword. A percent sign without two hex digits after it is kept as an ordinary
// character, and "+" is not turned into a blank.
AnsiString PercentDecode(const AnsiString& S) {
  auto Hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  AnsiString R;
  for (size_t i = 0; i < S.size(); ++i) {
    if (S[i] == '%' && i + 2 < S.size() && Hex(S[i + 1]) >= 0 && Hex(S[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, the slash.
      R += static_cast<char>(Hex(S[i + 1]) * 16 + Hex(S[i + 2]));
      i += 2;
    } else {
      R += S[i];
    }
  }
  return R;
}

// Builds, for example, "type:1,port:8080/host,joe:secret". Type 0 is written as just "no", so the
// host, port and user of a switched-off proxy are not written.
UnicodeString ProxyText(const TFTPSettings& F, bool WithPasswords) {
  if (F.ProxyType == 0) return U("no");
  UnicodeString R = U("type:") + I2S(F.ProxyType) + U(",port:") + I2S(F.ProxyPort) + U("/") +
                    A2W(F.sProxyHost) + U(",") + A2W(F.sProxyUser);
  // The password never holds a raw ":", so the reader splits at the last one;
  // a user with a ":" therefore needs the separator even without password.
  if (WithPasswords)
    R += U(":") + EncodePassword(F.sProxyPassword);
  else if (F.sProxyUser.find(':') != AnsiString::npos)
    R += U(":");
  return R;
}

// A version the forms cannot name would read back as another one.
UnicodeString SSLVersionName(int32_t V) {
  if (V < 0 || V > 3) throw ERangeError(U("NewSSLVersion out of range: ") + I2S(V));
  return U(SSLVersionNames[V]);
}

// The ":" that ends a user or certificate name: the last one, because the
// password after it is percent-encoded.
size_t NameEnd(const UnicodeString& S) {
  return S.rfind(u':');
}

// Implicit mode with version 3 and command 0 gives "impl-TLS/cmd:TLS"; mode 2 gives "expl-".
// ParseTLS takes the text apart again.
UnicodeString TLSText(const TFTPSettings& F) {
  if (F.SecurityMode == 0) return U("no");
  UnicodeString R = F.SecurityMode == 1 ? U("impl-") : F.SecurityMode == 2 ? U("expl-") : U("");
  R += SSLVersionName(F.NewSSLVersion) + U("/cmd:");
  R +=
      F.SSLAuthCmd >= 0 && F.SSLAuthCmd <= 3 ? U(SSLAuthCmdNames[F.SSLAuthCmd]) : I2S(F.SSLAuthCmd);
  return R;
}

// With a password the name is quoted so the reader can tell where it ends.
UnicodeString CertText(const TFTPSettings& F, bool WithPasswords) {
  // Unlike the proxy password, this one is written without percent-encoding, and the "cert" branch
  // of ApplyProtocolSetting takes it back the same way. The two have to change together.
  if (WithPasswords && !F.sCertificatePassword.empty())
    return U("\"") + A2W(F.sCertificateName) + U("\"/") + A2W(F.sCertificatePassword);
  return A2W(F.sCertificateName);
}

// SSHAuth is a bit set here: 6 gives "[pubkey,pass]", 18 gives "[pubkey,kbd]" and 0 gives "[]".
// The comma left behind when "pass" is absent is removed before the brackets go on.
UnicodeString SSHAuthText(int32_t A) {
  UnicodeString R;
  if (A & 2) R += U("pubkey,");
  if (A & 16) R += U("kbd,");
  if (A & 4) R += U("pass");
  if (!R.empty() && R.back() == u',') R.pop_back();
  return U("[") + R + U("]");
}

UnicodeString AuthSchemeText(int32_t A) {
  switch (A) {
  case 0:
    return U("Auto");
  case 2:
    return U("NTLM");
  case 3:
    return U("Digest");
  // 1 is the value the reader stores for "Basic"; any number without a name of its own is written
  // as "Basic" too.
  default:
    return U("Basic");
  }
}

// A comma-text item needs quotes when it holds a separator, a quote or a
// control character.
bool NeedsQuotes(const UnicodeString& S) {
  for (char16_t c : S)
    if (c <= u' ' || c == u',' || c == u'"') return true;
  return false;
}

UnicodeString QuoteItem(const UnicodeString& S) {
  UnicodeString R = U("\"");
  for (char16_t c : S) {
    if (c == u'"') R += u'"';
    R += c;
  }
  return R + U("\"");
}

// Quotes are left alone, because the values are only written as element content and never inside
// an attribute.
UnicodeString XMLEscape(const UnicodeString& S) {
  UnicodeString R;
  for (char16_t c : S) {
    switch (c) {
    case u'&':
      R += U("&amp;");
      break;
    case u'<':
      R += U("&lt;");
      break;
    case u'>':
      R += U("&gt;");
      break;
    default:
      R += c;
    }
  }
  return R;
}

UnicodeString XMLUnescape(const UnicodeString& S) {
  UnicodeString R = ReplaceAll(S, U("&lt;"), U("<"));
  R = ReplaceAll(R, U("&gt;"), U(">"));
  // The ampersand has to come last. "&amp;lt;" stands for the text "&lt;"; resolving "&amp;" first
  // would turn it into "<".
  return ReplaceAll(R, U("&amp;"), U("&"));
}

// Comma-text split: items end at a comma or at a blank/control character
// outside double quotes; quotes are removed, a doubled quote inside is one.
std::vector<UnicodeString> SplitCommaText(const UnicodeString& S) {
  // The text a,"b ""c""",d gives three items: a, then b "c", then d. A comma with nothing before
  // it gives an empty item, while a comma at the very end adds none.
  std::vector<UnicodeString> Items;
  size_t i = 0;
  const size_t n = S.size();
  while (i < n) {
    while (i < n && S[i] <= u' ')
      ++i;
    if (i >= n) break;
    UnicodeString Item;
    if (S[i] == u'"') {
      ++i;
      // A quote that is never closed takes the rest of the text into the item.
      while (i < n) {
        if (S[i] == u'"') {
          if (i + 1 < n && S[i + 1] == u'"') {
            Item += u'"';
            i += 2;
          } else {
            ++i;
            break;
          }
        } else {
          Item += S[i++];
        }
      }
    } else {
      while (i < n && S[i] > u' ' && S[i] != u',')
        Item += S[i++];
    }
    Items.push_back(Item);
    while (i < n && S[i] <= u' ')
      ++i;
    if (i < n && S[i] == u',') ++i;
  }
  return Items;
}

} // namespace

// A method without a registered record gives an empty name, not an error.
UnicodeString FTPMethodName(int32_t Method) {
  const TProtocolRecord* R = FindProtocol(Method);
  return R ? U(R->Name) : UnicodeString();
}

namespace {

// The provider of an external protocol that ExternalProtocolName names, or nil.
const TProtocolProvider* ProviderOf(const TProtocolRecord& R, const AnsiString& Name) {
  // The comparison is exact, including case, and the first provider that lists the name wins.
  for (const TProtocolProvider& P : R.Providers)
    for (const char* N : P.Names)
      if (Name == N) return &P;
  return nullptr;
}

void WriteFlagNames(UnicodeString& R, const std::vector<TFlagName>& Names) {
  for (const TFlagName& N : Names) {
    if (!N.WholeName) {
      ReplaceEvery(R, U(N.Bit), U(N.Own));
      continue;
    }
    // The text is framed with "+" so that only a complete name matches. Without the frame,
    // "AddtlOpt" would also be replaced inside "AddtlOpt2", and "ReplaceAutomatic" inside
    // "ReplaceAutomaticWinCompatible". The frame is cut off again afterwards.
    R = U("+") + R + U("+");
    ReplaceEvery(R, U("+") + U(N.Bit) + U("+"), U("+") + U(N.Own) + U("+"));
    R = R.substr(1, R.size() - 2);
  }
}

// Turns the protocol's own names back into those of FlagNames, which FTPFlagsFromText compares
// with.
void ReadFlagNames(UnicodeString& T, const std::vector<TFlagName>& Names) {
  for (const TFlagName& N : Names)
    ReplaceEvery(T, U(N.Own), U(N.Bit));
}

// The record whose texts name a TLS version only.
bool TLSVersionOnly(int32_t Method) {
  const TProtocolRecord* R = FindProtocol(Method);
  if (!R) return false;
  for (TSettingItem I : R->Items)
    if (I == TSettingItem::TLSVersion) return true;
  return false;
}

} // namespace

UnicodeString FTPFlagsToText(int32_t Flags, int32_t Protocol,
                             const AnsiString& ExternalProtocolName) {
  UnicodeString R;
  bool Any = false;
  // Bits above 24 have no name and are not written. 0x201 has bits 0 and 9 set and gives
  // "UTF8+UTC".
  for (int b = 0; b <= 24; ++b) {
    if (Flags & (1 << b)) {
      R += U(FlagNames[b]) + U("+");
      Any = true;
    }
  }
  // Removes the trailing "+". The check matters because pop_back on an empty string is undefined.
  if (Any) R.pop_back();
  if (const TProtocolRecord* P = FindProtocol(Protocol)) {
    // The protocol's names are put in first and the provider's after them, so a provider's entries
    // are matched against text the protocol may already have renamed.
    WriteFlagNames(R, P->Flags);
    if (const TProtocolProvider* V = ProviderOf(*P, ExternalProtocolName))
      WriteFlagNames(R, V->Flags);
  }
  return R;
}

int32_t FTPFlagsFromText(const UnicodeString& Text, int32_t Protocol) {
  UnicodeString T = Text;
  // The text does not say its provider: every provider's names are read.
  if (const TProtocolRecord* P = FindProtocol(Protocol)) {
    ReadFlagNames(T, P->Flags);
    for (const TProtocolProvider& V : P->Providers)
      ReadFlagNames(T, V.Flags);
  }
  int32_t Flags = 0;
  while (!T.empty()) {
    UnicodeString Part = TakeToken(T, u'+', false);
    // Unknown names are passed over without an error. ProtocolSettingsTextProblem relies on this:
    // a single name that gives 0 is one nobody knows.
    if (!Part.empty())
      for (int b = 0; b <= 24; ++b)
        if (b != 11 && Part == U(FlagNames[b])) Flags |= 1 << b;
  }
  return Flags;
}

// The fields have no names here; their order is the format. SetOldFTPSettings reads them in
// exactly this order, so a field inserted or moved in one of the two must be changed in the other.
UnicodeString FTPSettingsToOldFormat(const TFTPSettings& F, bool WithPasswords) {
  UnicodeString R =
      YN(F.PassiveMode) + YN(F.ASCIIMode) + YN(F.FTPCanRenameFolders) + YN(F.AbsolutePath) + U("/");
  for (int32_t V :
       {F.FTPSetTimestamp, F.FTPMethod, F.FTPCommandNumber, F.SSHAuth, F.FTPFlags, F.FTPPort,
        F.ProxyType, F.ProxyPort, F.ServerRotateNumber, F.UsingReplacementServer})
    R += I2S(V) + U("/");
  // The colon is written even without a password, so that the reader finds the end of the user
  // name.
  R += A2W(F.sProxyHost) + U(",") + A2W(F.sProxyUser) + U(":") +
       (WithPasswords ? EncodePassword(F.sProxyPassword) : UnicodeString()) + U("/");
  R += I2S(F.SecurityMode) + U("/") + I2S(F.NewSSLVersion) + U("/") + I2S(F.SSLAuthCmd) + U("/") +
       I2S(F.CacheControlSeconds) + U("/") + I2S(F.ListingTimezoneOffsetMinutes) + U("/") +
       I2S(F.SettingTimezoneOffsetMinutes);
  R += U("/") + A2W(F.sCertificateName) + U(":") +
       (WithPasswords ? EncodePassword(F.sCertificatePassword) : UnicodeString()) + U("/") +
       YN(F.StorageClass == 1) + U("/") + I2S(F.AuthRetries);
  return R;
}

bool FTPSettingsOldFormat(const UnicodeString& Val) {
  // The form is recognised by shape alone: at least 43 characters, four letters Y or N and a slash
  // at index 4. Readers test it before looking for a protocol name, because its text contains a
  // colon too.
  if (Val.size() < 43) return false;
  for (int i = 0; i < 4; ++i)
    if (Val[i] != u'Y' && Val[i] != u'N') return false;
  return Val[4] == u'/';
}

// Returns false when the text ends early and raises when a number does not convert. In both cases
// the fields read up to that point have already been changed in F.
bool SetOldFTPSettings(TFTPSettings& F, const UnicodeString& Val) {
  auto Yes = [&](size_t i) { return i < Val.size() && IsYesText(Val.substr(i, 1)); };
  F.PassiveMode = Yes(0);
  F.ASCIIMode = Yes(1);
  F.FTPCanRenameFolders = Yes(2);
  F.AbsolutePath = Yes(3);
  if (Val.size() < 5 || Val[4] != u'/') return false;
  UnicodeString S = Val.substr(5);
  auto Int = [&]() {
    return static_cast<int32_t>(NumStrict(TakeToken(S, u'/', true), INT32_MIN, INT32_MAX));
  };
  for (int32_t* P :
       {&F.FTPSetTimestamp, &F.FTPMethod, &F.FTPCommandNumber, &F.SSHAuth, &F.FTPFlags, &F.FTPPort,
        &F.ProxyType, &F.ProxyPort, &F.ServerRotateNumber, &F.UsingReplacementServer})
    *P = Int();
  F.sProxyHost = W2A(TakeToken(S, u',', true));
  {
    // The slash ends user and password together, which works because a slash in the password was
    // written as "%2F". The last colon then divides the two; without one the whole text is the
    // user.
    UnicodeString UserPw = TakeToken(S, u'/', false);
    const size_t c = NameEnd(UserPw);
    F.sProxyUser = W2A(Trim(UserPw.substr(0, c)));
    F.sProxyPassword =
        c == UnicodeString::npos ? AnsiString() : PercentDecode(W2A(Trim(UserPw.substr(c + 1))));
  }
  for (int32_t* P : {&F.SecurityMode, &F.NewSSLVersion, &F.SSLAuthCmd, &F.CacheControlSeconds})
    *P = Int();
  if (S.empty()) return false;
  // The writer puts both offsets here (listing, then setting); texts with a
  // single offset (the setting one) exist too. Two offsets are present when
  // the text before the certificate's ":" holds a "/" after a number.
  {
    const int32_t First = Int();
    const size_t Colon = S.find(u':');
    const UnicodeString Head = S.substr(0, Colon == UnicodeString::npos ? S.size() : Colon);
    const size_t Slash = Head.find(u'/');
    int64_t Dummy = 0;
    // With "60/120/cert:pw/N/3", 60 is taken and "120/cert" stands before the colon, so 120 is a
    // second offset: listing 60, setting 120. With "120/cert:pw/N/3" only "cert" stands there, and
    // 120 is the setting offset.
    if (Slash != UnicodeString::npos && TryStrToInt64(Trim(Head.substr(0, Slash)), Dummy)) {
      F.ListingTimezoneOffsetMinutes = First;
      F.SettingTimezoneOffsetMinutes = Int();
    } else {
      F.SettingTimezoneOffsetMinutes = First;
    }
  }
  // A whole tail ("/" + letter + "/" + number) tells where the certificate
  // ends, so its name may hold ":" and "/".
  {
    const size_t s2 = S.rfind(u'/');
    // Looks for a slash two places before the last one, with the storage letter between them.
    // Positions below 2 are excluded because the unsigned subtraction would wrap.
    const size_t s1 = s2 == UnicodeString::npos || s2 < 2 ? UnicodeString::npos : s2 - 2;
    int64_t Dummy = 0;
    if (s1 != UnicodeString::npos && S[s1] == u'/' &&
        TryStrToInt64(Trim(S.substr(s2 + 1)), Dummy)) {
      // In "cert:pw/N/3" the last slash is at 9 and the other at 7, so "cert:pw" is name and
      // password, and "N/3" is left for the fields below.
      const UnicodeString NamePw = S.substr(0, s1);
      const size_t c = NameEnd(NamePw);
      F.sCertificateName = W2A(NamePw.substr(0, c));
      F.sCertificatePassword =
          c == UnicodeString::npos ? AnsiString() : PercentDecode(W2A(NamePw.substr(c + 1)));
      S.erase(0, s1 + 1);
    } else {
      // Without the complete tail the end of the name is not certain; the first colon and then the
      // first slash are taken as the limits.
      F.sCertificateName = W2A(TakeToken(S, u':', false));
      F.sCertificatePassword = PercentDecode(W2A(TakeToken(S, u'/', false)));
    }
  }
  if (S.empty()) return false;
  F.StorageClass = IsYesText(S.substr(0, 1)) ? 1 : 0;
  // Drops the letter and the slash after it; min covers a text that ends with the letter.
  S.erase(0, std::min<size_t>(2, S.size()));
  if (S.empty()) return false;
  F.AuthRetries = Int();
  return true;
}

namespace {

// Declared here because SplitSettingsText needs it before its definition further down.
std::vector<UnicodeString> SplitProtocolItems(const UnicodeString& Rest);

// One item of the key-list and XML forms: its key and its value.
std::pair<const char*, UnicodeString> SettingItem(TSettingItem I, const TFTPSettings& F,
                                                  bool WithPasswords) {
  using S = TSettingItem;
  // Several keys share one field, depending on the protocol: SSHAuth is written as "SSHAuth",
  // "Auth" or "Region", ASCIIMode as "ASCII" or "Public", and FTPCommandNumber as "FTPCommand",
  // "Cmd", "Lib" or "RecursLst". The key spellings, "TimZoneOfs" included, must match those
  // ApplyProtocolSetting compares.
  switch (I) {
  case S::Port:
    return {"Port", I2S(F.FTPPort)};
  case S::Passive:
    return {"Passive", YN(F.PassiveMode)};
  case S::ASCII:
    return {"ASCII", YN(F.ASCIIMode)};
  case S::CanRenameFolders:
    return {"CanRenameFolders", YN(F.FTPCanRenameFolders)};
  case S::AbsolutePath:
    return {"AbsolutePath", YN(F.AbsolutePath)};
  case S::ForceTimestamps:
    return {"ForceTimestamps", YN(F.FTPSetTimestamp > 0)};
  case S::FTPCommand:
    return {"FTPCommand", I2S(F.FTPCommandNumber)};
  case S::Flags:
    return {"Flags", FTPFlagsToText(F.FTPFlags, F.FTPMethod, F.sExternalProtocolName)};
  case S::Proxy:
    return {"Proxy", ProxyText(F, WithPasswords)};
  case S::TLS:
    return {"TLS", TLSText(F)};
  case S::TLSVersion:
    // Three items use the key "TLS". For a protocol with this one the reader, guided by
    // TLSVersionOnly, sets the version and leaves SecurityMode alone.
    return {"TLS", SSLVersionName(F.NewSSLVersion)};
  case S::TLSOn:
    // ParseTLS reads "N" as off and "Y" as mode 1; the version keeps its value, since the letter
    // names none.
    return {"TLS", YN(F.SecurityMode > 0)};
  case S::TimeZoneOffsets:
    return {"TimZoneOfs",
            I2S(F.ListingTimezoneOffsetMinutes) + U("/") + I2S(F.SettingTimezoneOffsetMinutes)};
  case S::Cert:
    return {"Cert", CertText(F, WithPasswords)};
  case S::SSHAuth:
    return {"SSHAuth", SSHAuthText(F.SSHAuth)};
  case S::RecursiveListing:
    return {"RecursLst", YN(F.FTPCommandNumber == 2)};
  case S::AuthScheme:
    return {"Auth", AuthSchemeText(F.SSHAuth)};
  case S::Cmd:
    return {"Cmd", I2S(F.FTPCommandNumber)};
  case S::TimestampMode:
    return {"TimStmpMode", I2S(F.FTPSetTimestamp)};
  case S::AuthRetries:
    return {"AuthRetries", I2S(F.AuthRetries)};
  case S::Public:
    return {"Public", YN(F.ASCIIMode)};
  case S::StorageClass:
    return {"StorageClass", I2S(F.StorageClass)};
  case S::CacheControl:
    return {"CacheControl", I2S(F.CacheControlSeconds)};
  case S::Region:
    return {"Region", I2S(F.SSHAuth)};
  case S::ExtProt:
    return {"ExtProt", A2W(F.sExternalProtocolName)};
  case S::Lib:
    return {"Lib", I2S(F.FTPCommandNumber)};
  }
  return {"", UnicodeString()};
}

using TSettingItems = std::vector<std::pair<UnicodeString, UnicodeString>>;

UnicodeString JoinSettingItems(const UnicodeString& Name, const TSettingItems& Items, bool XML) {
  // In XML the name becomes the first element, "Protocol", which is also the mark by which the
  // readers recognise the form.
  if (XML) {
    UnicodeString R = U("<Protocol>") + XMLEscape(Name) + U("</Protocol>");
    for (const auto& [K, V] : Items)
      R += U("<") + K + U(">") + XMLEscape(V) + U("</") + K + U(">");
    return R;
  }
  UnicodeString R = Name + U(":");
  bool First = true;
  for (const auto& [K, V] : Items) {
    if (!First) R += U(",");
    First = false;
    const UnicodeString Item = K + U("=") + V;
    // These two are quoted even when nothing in them calls for it, so a result may read
    // FTP1:Port=21,"Proxy=no". The quotes enclose key and value together, as SplitCommaText
    // expects them at the start of an item.
    const bool Always = K == U("Proxy") || K == U("Cert");
    R += Always || NeedsQuotes(Item) ? QuoteItem(Item) : Item;
  }
  return R;
}

// The protocol name and the items of a key-list or XML settings text, as
// written; false for any other text.
bool SplitSettingsText(const UnicodeString& Text, UnicodeString& Name, TSettingItems& Items) {
  // Emptied first, so the caller sees only this text's items. The values come back unescaped and
  // uninterpreted, with the keys in their written case.
  Items.clear();
  if (Text.rfind(U("<Protocol>"), 0) == 0) {
    UnicodeString T = Text;
    bool First = true;
    while (!T.empty() && T[0] == u'<') {
      const size_t gt = T.find(u'>');
      if (gt == UnicodeString::npos) break;
      const UnicodeString Tag = T.substr(1, gt - 1);
      const UnicodeString EndTag = U("</") + Tag + U(">");
      // The end tag is found regardless of case. The position comes from the lowered copy and is
      // used in T, so lowering has to keep the length of the text.
      const size_t e = LowerCase(T).find(LowerCase(EndTag), gt + 1);
      if (e == UnicodeString::npos) break;
      const UnicodeString Value = XMLUnescape(T.substr(gt + 1, e - gt - 1));
      if (First)
        Name = Value;
      else
        Items.emplace_back(Tag, Value);
      First = false;
      T.erase(0, e + EndTag.size());
    }
    return true;
  }
  if (Text.empty() || Text[0] == u'<' || FTPSettingsOldFormat(Text)) return false;
  const size_t p = Text.find(u':');
  if (p == UnicodeString::npos) return false;
  Name = Text.substr(0, p);
  for (const UnicodeString& Item : SplitProtocolItems(Text.substr(p + 1))) {
    const size_t eq = Item.find(u'=');
    // An item without "=" has no key and is left out.
    if (eq != UnicodeString::npos) Items.emplace_back(Item.substr(0, eq), Item.substr(eq + 1));
  }
  return true;
}

// A settings text of a protocol nobody registered, written as it was read;
// without passwords, those of its proxy and certificate are left out as
// the writer leaves them out.
UnicodeString KeptSettingsText(const UnicodeString& Kept, bool WithPasswords, bool XML) {
  UnicodeString Name;
  TSettingItems Items;
  if (!SplitSettingsText(Kept, Name, Items)) return Kept;
  if (!WithPasswords)
    for (auto& [K, V] : Items) {
      const UnicodeString L = LowerCase(K);
      if (L != U("proxy") && L != U("cert")) continue;
      // The value is parsed into a scratch record and written again without its password, so the
      // caller's settings are not touched. V refers into Items, so the assignment below changes
      // the list that is joined at the end.
      TFTPSettings T;
      ApplyProtocolSetting(T, K, V, false);
      V = L == U("proxy") ? ProxyText(T, false) : CertText(T, false);
    }
  return JoinSettingItems(Name, Items, XML);
}

} // namespace

UnicodeString FTPSettingsToText(const TFTPSettings& F, bool WithPasswords, bool XML) {
  // The kept text counts only while FTPMethod is still the one noted when it was read. Once
  // another protocol is chosen, the text is built from the fields again.
  if (!F.sUnregisteredSettingsText.empty() && F.UnregisteredSettingsMethod == F.FTPMethod)
    return KeptSettingsText(F.sUnregisteredSettingsText, WithPasswords, XML);
  const TProtocolRecord* P = FindProtocol(F.FTPMethod);
  // A protocol without a record or an item list is written in the positional form, even when XML
  // was asked for.
  if (!P || P->Items.empty()) return FTPSettingsToOldFormat(F, WithPasswords);
  const std::vector<TSettingItem>* Which = &P->Items;
  // A provider with its own item list replaces the protocol's list altogether; the two are not
  // merged.
  if (const TProtocolProvider* V = ProviderOf(*P, F.sExternalProtocolName); V && V->OwnItems)
    Which = &V->Items;
  TSettingItems Items;
  for (const TSettingItem I : *Which) {
    auto [K, V] = SettingItem(I, F, WithPasswords);
    Items.emplace_back(U(K), V);
  }
  return JoinSettingItems(U(P->Name), Items, XML);
}

// "type:1,port:8080/host,joe:pw" is consumed from the left: type 1, port 8080, host "host", then
// user and password divided at the last colon. If a separator is missing, reading stops there and
// the later fields keep their values.
void ParseProxySetting(TFTPSettings& F, const UnicodeString& Value) {
  if (Value.rfind(U("type:"), 0) != 0) {
    // Any value that does not start with "type:", such as "no", switches the proxy off; host, port
    // and user stay as they were.
    F.ProxyType = 0;
    return;
  }
  UnicodeString S = Value.substr(5);
  size_t p = S.find(U(",port:"));
  if (p == UnicodeString::npos) return;
  F.ProxyType = NumDef(S.substr(0, p), 0);
  S.erase(0, p + 6);
  p = S.find(u'/');
  if (p == UnicodeString::npos) return;
  F.ProxyPort = NumDef(S.substr(0, p), 8080);
  S.erase(0, p + 1);
  p = S.find(u',');
  if (p == UnicodeString::npos) return;
  F.sProxyHost = W2A(S.substr(0, p));
  S.erase(0, p + 1);
  p = NameEnd(S);
  if (p == UnicodeString::npos) {
    F.sProxyUser = W2A(S);
    return;
  }
  F.sProxyUser = W2A(S.substr(0, p));
  // Entities are resolved before percent codes. The other way round, an "&amp;" that belongs to
  // the password itself and was percent-encoded would be taken for an entity.
  F.sProxyPassword = PercentDecode(DecodeHTML(W2A(S.substr(p + 1)), false));
}

namespace {
// An unknown version name is refused rather than left as whatever the record
// held; empty and a yes or no letter (the forms with TLS on or off) name
// no version.
void ApplySSLVersionName(TFTPSettings& F, const UnicodeString& V) {
  for (int i = 0; i < 4; ++i)
    if (V == U(SSLVersionNames[i])) {
      F.NewSSLVersion = i;
      return;
    }
  if (V.empty() || (V.size() == 1 && (IsYesText(V) || V == U("N") || V == U("n")))) return;
  throw EConvertError(U("Unknown TLS version: ") + V);
}

// "expl-TLS/cmd:TLS-C" gives mode 2, then command 2 from the text after "/cmd:", and the remaining
// "TLS" is version 3. A text without a known prefix means mode 1.
void ParseTLS(TFTPSettings& F, const UnicodeString& Value) {
  F.SecurityMode = 1;
  UnicodeString V = Value;
  const UnicodeString L = LowerCase(V);
  if (L == U("no") || L == U("n")) {
    F.SecurityMode = 0;
    return;
  }
  if (V.size() >= 5 && V[4] == u'-') {
    F.SecurityMode = V.rfind(U("impl-"), 0) == 0 ? 1 : V.rfind(U("expl-"), 0) == 0 ? 2 : 1;
    V.erase(0, 5);
  }
  // A mode written without prefix still carries its command.
  const size_t c = V.find(U("/cmd:"));
  if (c != UnicodeString::npos) {
    const UnicodeString Cmd = V.substr(c + 5);
    // The number form is tried first, with 0 as the default; a matching command name then
    // overrides it.
    int32_t N = NumDef(Cmd, 0);
    for (int i = 0; i < 4; ++i)
      if (Cmd == U(SSLAuthCmdNames[i])) N = i;
    F.SSLAuthCmd = N;
    V.erase(c);
  }
  ApplySSLVersionName(F, V);
}
} // namespace

namespace {
// The keys ApplyProtocolSetting knows.
bool IsProtocolSettingKey(const UnicodeString& Key) {
  // Must list, in lower case, each key ApplyProtocolSetting handles. A key missing here would be
  // swallowed as the log-in when it follows an unquoted proxy that has none.
  static const char* const Keys[] = {"protocol",
                                     "port",
                                     "passive",
                                     "ascii",
                                     "canrenamefolders",
                                     "absolutepath",
                                     "forcetimestamps",
                                     "ftpcommand",
                                     "lib",
                                     "cmd",
                                     "flags",
                                     "proxy",
                                     "tls",
                                     "timzoneofs",
                                     "cert",
                                     "sshauth",
                                     "auth",
                                     "region",
                                     "extprot",
                                     "recurslst",
                                     "timstmpmode",
                                     "authretries",
                                     "reducedred",
                                     "storageclass",
                                     "public",
                                     "cachecontrol"};
  const UnicodeString K = LowerCase(Key);
  for (const char* N : Keys)
    if (K == U(N)) return true;
  return false;
}

// The items of a settings text after "Protocol:". A "Proxy" item written
// without quotes is cut at the commas of its own value ("type:1",
// "port:8080/host", "user:password"): its parts are joined again, so that
// its password is read, refused and masked as one, never taken for an item
// of its own (a password holding "=" would be shown and stored as one).
std::vector<UnicodeString> SplitProtocolItems(const UnicodeString& Rest) {
  const std::vector<UnicodeString> Items = SplitCommaText(Rest);
  std::vector<UnicodeString> R;
  for (size_t i = 0; i < Items.size(); ++i) {
    UnicodeString Item = Items[i];
    const size_t Eq = Item.find(u'=');
    if (Eq != UnicodeString::npos && LowerCase(Item.substr(0, Eq)) == U("proxy") &&
        Item.compare(Eq + 1, 5, U("type:")) == 0) {
      const UnicodeString Value = Item.substr(Eq + 1);
      // The commas inside the item tell how much of the value is present. A quoted proxy already
      // has both and nothing is joined; a bare "type:1" has none and may take up to two following
      // items.
      int Parts = int(std::count(Value.begin(), Value.end(), u','));
      while (i + 1 < Items.size() && Parts < 2) {
        const UnicodeString& Next = Items[i + 1];
        if (Parts == 0 && Next.compare(0, 5, U("port:")) != 0) break;
        // What follows the host is the log-in, unless it is an item.
        const size_t NextEq = Next.find(u'=');
        if (Parts == 1 && NextEq != UnicodeString::npos &&
            IsProtocolSettingKey(Next.substr(0, NextEq)))
          break;
        // From Proxy=type:1,port:8080/host,joe:a=b,Passive=Y the parts "port:8080/host" and
        // "joe:a=b" are joined, as "joe:a" is no known key. "Passive=Y" remains an item because
        // two commas have been reached.
        Item += U(",") + Next;
        ++Parts;
        ++i;
      }
    }
    R.push_back(Item);
  }
  return R;
}
} // namespace

// Changes only the fields its key stands for, so an item that is absent leaves the previous value
// in F. Keys are compared without regard to case.
void ApplyProtocolSetting(TFTPSettings& F, const UnicodeString& Key, const UnicodeString& Value,
                          bool RaiseAllExceptions) {
  const UnicodeString K = LowerCase(Key);
  const bool Yes = IsYesText(Value);
  if (K == U("protocol")) {
    // An unknown protocol name leaves FTPMethod as it was and is not reported here;
    // KeepIfUnregistered deals with such texts.
    if (const TProtocolRecord* P = FindProtocolNamed(Value)) F.FTPMethod = P->Number;
  } else if (K == U("port")) {
    F.FTPPort = NumDef(Value, 21);
  } else if (K == U("passive")) {
    F.PassiveMode = Yes;
  } else if (K == U("ascii")) {
    F.ASCIIMode = Yes;
  } else if (K == U("canrenamefolders")) {
    F.FTPCanRenameFolders = Yes;
  } else if (K == U("absolutepath")) {
    F.AbsolutePath = Yes;
  } else if (K == U("forcetimestamps")) {
    F.FTPSetTimestamp = Yes ? 1 : 0;
  } else if (K == U("ftpcommand") || K == U("lib") || K == U("cmd")) {
    F.FTPCommandNumber = NumDef(Value, 0);
  } else if (K == U("flags")) {
    // Uses the method set so far, which is why the protocol item has to precede the flags.
    F.FTPFlags = FTPFlagsFromText(Value, F.FTPMethod);
  } else if (K == U("proxy")) {
    ParseProxySetting(F, Value);
  } else if (K == U("tls")) {
    // The forms with the version only do not say whether TLS is on.
    if (TLSVersionOnly(F.FTPMethod))
      ApplySSLVersionName(F, Value);
    else
      ParseTLS(F, Value);
  } else if (K == U("timzoneofs")) {
    // The search starts at index 1, so the first offset has at least one character. "-60/120"
    // gives listing -60 and setting 120.
    const size_t p = Value.find(u'/', 1);
    if (!Value.empty() && p != UnicodeString::npos) {
      F.ListingTimezoneOffsetMinutes = NumDef(Value.substr(0, p), 0);
      F.SettingTimezoneOffsetMinutes = NumDef(Value.substr(p + 1), 0);
    }
  } else if (K == U("cert")) {
    if (!Value.empty() && Value[0] == u'"') {
      const UnicodeString V = Value.substr(1);
      const size_t p = V.find(U("\"/"));
      if (p != UnicodeString::npos) {
        F.sCertificateName = W2A(V.substr(0, p));
        F.sCertificatePassword = W2A(V.substr(p + 2));
      } else {
        // Quoted but without a password: the opening quote is already gone and the last character,
        // the closing quote, is dropped here. The stored password is not changed.
        F.sCertificateName = W2A(V.substr(0, V.empty() ? 0 : V.size() - 1));
      }
    } else {
      F.sCertificateName = W2A(Value);
    }
  } else if (K == U("sshauth")) {
    int32_t A = 0;
    // Recognised by substring, so brackets and commas do not matter: "[pubkey,pass]" gives 2 + 4 =
    // 6.
    if (Value.find(U("pubkey")) != UnicodeString::npos) A += 2;
    if (Value.find(U("kbd")) != UnicodeString::npos) A += 16;
    if (Value.find(U("pass")) != UnicodeString::npos) A += 4;
    F.SSHAuth = A;
  } else if (K == U("auth")) {
    // The authentication scheme as written by the key-list form.
    if (Value == U("Auto"))
      F.SSHAuth = 0;
    else if (Value == U("NTLM"))
      F.SSHAuth = 2;
    else if (Value == U("Digest"))
      F.SSHAuth = 3;
    else
      F.SSHAuth = 1;
  } else if (K == U("region")) {
    F.SSHAuth = NumDef(Value, 0);
  } else if (K == U("extprot")) {
    F.sExternalProtocolName = W2A(Value);
  } else if (K == U("recurslst")) {
    // "No" keeps a command variant other than the recursive one (a form
    // with "Cmd" writes its variant before this item).
    if (Yes)
      F.FTPCommandNumber = 2;
    else if (F.FTPCommandNumber == 2)
      F.FTPCommandNumber = 0;
  } else if (K == U("timstmpmode")) {
    F.FTPSetTimestamp = NumDef(Value, 0);
  } else if (K == U("authretries")) {
    F.AuthRetries = NumDef(Value, 0);
  } else if (K == U("reducedred")) {
    F.StorageClass = Yes ? 1 : 0;
  } else if (K == U("storageclass")) {
    const int32_t N = NumDef(Value, 0);
    // Checked before the cast to uint8_t, which would turn 256 into 0 without notice.
    if (N < 0 || N > 255) throw ERangeError(U("StorageClass out of range: ") + Value);
    F.StorageClass = static_cast<uint8_t>(N);
  } else if (K == U("public")) {
    F.ASCIIMode = Yes;
  } else if (K == U("cachecontrol")) {
    F.CacheControlSeconds = NumDef(Value, 0);
  } else {
    const UnicodeString Msg = U("Unknown Internet Protocol Setting: ") + Key + U("=") + Value;
    // With RaiseAllExceptions an unknown key ends the reading, and the items before it stay
    // applied. Otherwise it is reported as a warning and the next item follows.
    if (RaiseAllExceptions) throw Exception(Msg);
    GlobalWarning(Msg);
  }
}

namespace {
bool ReadSettingsText(TFTPSettings& F, const UnicodeString& Text, bool RaiseAllExceptions);

// A text that names a protocol nobody registered is kept, to be written
// back as it was: which of its items are its own is not known here.
void KeepIfUnregistered(TFTPSettings& F, const UnicodeString& Text) {
  // Cleared first, so that a text kept from an earlier read is not written for settings that have
  // since been replaced.
  F.sUnregisteredSettingsText.clear();
  F.UnregisteredSettingsMethod = -1;
  UnicodeString Name;
  TSettingItems Items;
  if (!SplitSettingsText(Text, Name, Items) || FindProtocolNamed(Name)) return;
  F.sUnregisteredSettingsText = Text;
  // Ties the text to the method in force after reading, which is why this function runs after the
  // items were applied.
  F.UnregisteredSettingsMethod = F.FTPMethod;
}
} // namespace

bool FTPSettingsFromText(TFTPSettings& F, const UnicodeString& Text, IXMLDomNodeList* SubNodes,
                         bool RaiseAllExceptions) {
  // The child nodes count only when there is no text; a text that is present takes precedence.
  if (SubNodes && SubNodes->Length() > 0 && Text.empty()) {
    UnicodeString AsText;
    for (int32_t i = 0; i < SubNodes->Length(); ++i) {
      IXMLDomNode* N = SubNodes->GetNode(i);
      if (!N) continue;
      const UnicodeString Tag = A2W(N->Name());
      // The nodes are also assembled into the XML form, so that KeepIfUnregistered can treat them
      // like a text read as a whole. The values are escaped because SplitSettingsText unescapes
      // them.
      AsText += U("<") + Tag + U(">") + XMLEscape(A2W(N->Text())) + U("</") + Tag + U(">");
      ApplyProtocolSetting(F, Tag, A2W(N->Text()), RaiseAllExceptions);
    }
    KeepIfUnregistered(F, AsText);
    return true;
  }
  const bool Read = ReadSettingsText(F, Text, RaiseAllExceptions);
  KeepIfUnregistered(F, Text);
  return Read;
}

namespace {
bool ReadSettingsText(TFTPSettings& F, const UnicodeString& Text, bool RaiseAllExceptions) {
  if (Text.rfind(U("<Protocol>"), 0) == 0) {
    UnicodeString T = Text;
    // The elements are applied in their written order, and "Protocol" comes first because the text
    // starts with it. Reading stops at the first element without an end tag; what was applied
    // before it stays.
    while (!T.empty() && T[0] == u'<') {
      const size_t gt = T.find(u'>');
      if (gt == UnicodeString::npos) break;
      const UnicodeString Tag = T.substr(1, gt - 1);
      const UnicodeString EndTag = U("</") + Tag + U(">");
      const size_t e = LowerCase(T).find(LowerCase(EndTag), gt + 1);
      if (e == UnicodeString::npos) break;
      ApplyProtocolSetting(F, Tag, XMLUnescape(T.substr(gt + 1, e - gt - 1)), RaiseAllExceptions);
      T.erase(0, e + EndTag.size());
    }
    return true;
  }
  // The writer produces the positional form for some protocols.
  if (FTPSettingsOldFormat(Text)) return SetOldFTPSettings(F, Text);
  const size_t p = Text.find(u':');
  if (p == UnicodeString::npos) return false;
  // The name goes in before the items, as flags and TLS are interpreted by the protocol it
  // selects.
  ApplyProtocolSetting(F, U("Protocol"), Text.substr(0, p), RaiseAllExceptions);
  for (const UnicodeString& Item : SplitProtocolItems(Text.substr(p + 1))) {
    const size_t eq = Item.find(u'=');
    if (eq == UnicodeString::npos) continue;
    ApplyProtocolSetting(F, Item.substr(0, eq), Item.substr(eq + 1), RaiseAllExceptions);
  }
  return true;
}
} // namespace

namespace {
// The items of the settings text that may hold a password.
bool SecretProtocolItem(const UnicodeString& Key) {
  const UnicodeString K = LowerCase(Key);
  return K == U("proxy") || K == U("cert");
}
} // namespace

// The result is meant for reading by people: FTP1:Port=21,"Proxy=type:1,port:8080/host,joe:pw"
// becomes FTP1:Port=21,Proxy=*****, without the quotes that the items were written with.
UnicodeString ProtocolSettingsForDisplay(const UnicodeString& Text) {
  // Forms whose parts are not named (or no form at all): all of it may be a
  // secret.
  if (Text.empty()) return Text;
  if (Text[0] == u'<' || FTPSettingsOldFormat(Text)) return U("*****");
  const size_t p = Text.find(u':');
  if (p == UnicodeString::npos) return U("*****");
  UnicodeString R = Text.substr(0, p + 1);
  bool AfterSecret = false, First = true;
  for (const UnicodeString& Item : SplitProtocolItems(Text.substr(p + 1))) {
    if (!First) R += U(",");
    First = false;
    const size_t eq = Item.find(u'=');
    // An item without "=" after a secret one may be the rest of its value.
    if (eq == UnicodeString::npos) {
      R += AfterSecret ? U("*****") : Item;
      continue;
    }
    AfterSecret = SecretProtocolItem(Item.substr(0, eq));
    // The key of a secret item stays visible, while its whole value, host and user included, is
    // replaced.
    R += AfterSecret ? Item.substr(0, eq + 1) + U("*****") : Item;
  }
  return R;
}

// Returns a message for the first problem found, or an empty text when there is none. It checks
// the protocol name, the "=" of each item and the flag names; unknown keys and other values are
// not examined here.
UnicodeString ProtocolSettingsTextProblem(const UnicodeString& Text) {
  // Empty, XML and the positional form are read as they always were.
  if (Text.empty() || Text[0] == u'<' || FTPSettingsOldFormat(Text)) return UnicodeString();
  const size_t p = Text.find(u':');
  if (p == UnicodeString::npos)
    return U("a protocol name, \":\" and the items it changes (as \"FTP1:Passive=Y\")");
  const UnicodeString Name = Text.substr(0, p);
  const TProtocolRecord* Named = FindProtocolNamed(Name);
  if (!Named) return U("no protocol is named ") + Name;
  const int32_t Method = Named->Number;
  bool AfterSecret = false;
  UnicodeString Flags;
  for (const UnicodeString& Item : SplitProtocolItems(Text.substr(p + 1))) {
    // The values of the secret items are not shown, nor what may be their
    // rest.
    const size_t eq = Item.find(u'=');
    if (eq == UnicodeString::npos) {
      if (AfterSecret) return U("an item without \"=\"");
      UnicodeString Why = U("an item without \"=\": ") + Item;
      // A bare item that is itself a flag name suggests that flags were joined with commas. For
      // "FTP1:Flags=UTF8,UTC" the message proposes "Flags=UTF8+UTC", built from the last flags
      // item seen.
      if (FTPFlagsFromText(Item, Method) != 0)
        Why += U(" (flags are joined with \"+\": Flags=") +
               (Flags.empty() ? Flags : Flags + U("+")) + Item + U(")");
      return Why;
    }
    AfterSecret = SecretProtocolItem(Item.substr(0, eq));
    if (LowerCase(Item.substr(0, eq)) != U("flags")) continue;
    Flags = Item.substr(eq + 1);
    UnicodeString T = Flags;
    while (!T.empty()) {
      const UnicodeString Part = TakeToken(T, u'+', false);
      // Each name is converted alone, as a combined result would not be 0 when just one of several
      // names is unknown.
      if (!Part.empty() && FTPFlagsFromText(Part, Method) == 0)
        return U("no flag is named ") + Part;
    }
  }
  return UnicodeString();
}

// ---------------------------------------------------------------------------
// SSH options and network connections

UnicodeString SSHOptionsToText(const TSSHOptions& O) {
  UnicodeString R = I2S(O.CompressionLevel) + U("/") + YN(O.AutoAdjustCiphers) +
                    YN(O.AutoAdjustTransferBlock) + U("/") + I2S(O.EncryptionAlgorithms) + U("/") +
                    I2S(O.KeyExchangeAlgorithms) + U("/") + I2S(O.PublicKeyAlgorithms) + U("/") +
                    I2S(O.MACAlgorithms) + U("/") + I2S(O.DownloadBlockSize) + U("/") +
                    I2S(O.UploadBlockSize) + U("/") + I2S(O.SFTPBufferSize) + U("/") +
                    I2S(O.PipelineLength) + U("/SFTP");
  // Each bit of the set is a version number and gives one digit: 24 has bits 3 and 4 and is
  // written as "SFTP34".
  for (int v = 0; v <= 6; ++v)
    if (O.SFTPVersionSet & (1 << v)) R += static_cast<char16_t>(u'0' + v);
  return R;
}

// Reads what SSHOptionsToText writes, in the same order. False means the switches are incomplete
// or not followed by a slash; numbers that do not convert or fit raise. Options read before that
// are already changed.
bool SetSSHOptions(TSSHOptions& O, const UnicodeString& Val) {
  UnicodeString S = Val;
  O.CompressionLevel = static_cast<uint8_t>(NumStrict(TakeToken(S, u'/', true), 0, 255));
  if (S.size() < 3) return false;
  O.AutoAdjustCiphers = IsYesText(S.substr(0, 1));
  O.AutoAdjustTransferBlock = IsYesText(S.substr(1, 1));
  if (S[2] != u'/') return false;
  S.erase(0, 3);
  for (int64_t* P : {&O.EncryptionAlgorithms, &O.KeyExchangeAlgorithms, &O.PublicKeyAlgorithms,
                     &O.MACAlgorithms})
    *P = NumStrict(TakeToken(S, u'/', true), INT64_MIN, INT64_MAX);
  for (int32_t* P : {&O.DownloadBlockSize, &O.UploadBlockSize, &O.SFTPBufferSize})
    *P = static_cast<int32_t>(NumStrict(TakeToken(S, u'/', true), INT32_MIN, INT32_MAX));
  // A slash still present means the SFTP part follows the pipeline length. Otherwise the rest is
  // the length alone, and SFTPVersionSet keeps its value.
  if (S.find(u'/') != UnicodeString::npos) {
    O.PipelineLength =
        static_cast<int32_t>(NumStrict(TakeToken(S, u'/', true), INT32_MIN, INT32_MAX));
    if (S.rfind(U("SFTP"), 0) == 0) {
      O.SFTPVersionSet = 0;
      for (size_t i = 4; i < S.size(); ++i) {
        const char16_t c = S[i];
        if (c < u'0' || c > u'9') break;
        // Versions above 6 are refused, since the writer covers only bits 0 to 6 and would drop
        // them.
        if (c > u'6') throw ERangeError(U("SFTP version out of range: ") + S);
        O.SFTPVersionSet = static_cast<uint8_t>(O.SFTPVersionSet | (1 << (c - u'0')));
      }
    }
  } else {
    O.PipelineLength = static_cast<int32_t>(NumStrict(S, INT32_MIN, INT32_MAX));
  }
  return true;
}

UnicodeString NetworkConnectionToText(const TNetworkConnection& C, bool WithPasswords) {
  UnicodeString R = C.NetworkPath + U("@") + C.Username + U(":") +
                    (WithPasswords ? C.Password : UnicodeString()) + U("/") + YN(C.Reconnect) +
                    YN(C.Disconnect);
  // The identification part is written only when there is something to identify by; the reader
  // accepts the text ending right after the two switches.
  if (C.IdentifyByVolumeSize != 0 || !C.IdentifyByFilename.empty())
    R += U("/") + I2S(C.IdentifyByVolumeSize) + U("/") + C.IdentifyByFilename;
  return R;
}

bool SetNetworkConnection(TNetworkConnection& C, const UnicodeString& Val) {
  UnicodeString S = Val;
  C.NetworkPath = TakeToken(S, u'@', true);
  C.Username = TakeToken(S, u':', true);
  // The password may hold "/": it ends at the first "/" that the switches
  // follow (two letters, then the end or "/" and the volume size and "/").
  {
    size_t p = UnicodeString::npos;
    // For "a/YN/b/YY" the slash at 1 is followed by switches, but "b" is no volume size. The one
    // at 4 has no switches after it; the one at 6 has them at the end of the text. The password is
    // therefore "a/YN/b".
    for (size_t i = S.find(u'/'); i != UnicodeString::npos; i = S.find(u'/', i + 1)) {
      // Fewer than two characters follow this slash, and later ones have fewer still, so the
      // search can end.
      if (i + 3 > S.size()) break;
      auto Switch = [&](size_t k) {
        return IsYesText(S.substr(k, 1)) || S[k] == u'N' || S[k] == u'n';
      };
      if (!Switch(i + 1) || !Switch(i + 2)) continue;
      if (i + 3 == S.size()) {
        p = i;
        break;
      }
      if (S[i + 3] != u'/') continue;
      const size_t e = S.find(u'/', i + 4);
      int64_t Dummy = 0;
      if (e != UnicodeString::npos && TryStrToInt64(Trim(S.substr(i + 4, e - i - 4)), Dummy)) {
        p = i;
        break;
      }
    }
    if (p == UnicodeString::npos) {
      // No slash fits the pattern, so the password ends at the first one, and the checks below
      // decide whether the rest is usable.
      C.Password = TakeToken(S, u'/', false);
    } else {
      C.Password = S.substr(0, p);
      S.erase(0, p + 1);
    }
  }
  if (S.size() < 2) return false;
  C.Reconnect = IsYesText(S.substr(0, 1));
  C.Disconnect = IsYesText(S.substr(1, 1));
  if (S.size() == 2) {
    // Set only once the text has been read to its end; a false result leaves MakeConnection as it
    // was, although path, user and password have already changed.
    C.MakeConnection = true;
    return true;
  }
  if (S[2] != u'/') return false;
  S.erase(0, 3);
  C.IdentifyByVolumeSize = NumStrict(TakeToken(S, u'/', true), INT64_MIN, INT64_MAX);
  // Takes everything that is left, so the file name may contain slashes.
  C.IdentifyByFilename = S;
  C.MakeConnection = true;
  return true;
}

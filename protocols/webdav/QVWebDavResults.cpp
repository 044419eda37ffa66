#include "QVWebDavResults.h"

#include "Classes.h"
#include "QVAnsiStrings.h"

const char* const WebDAVDepthText[4] = {"", "0", "1", "infinity"};
const char* const WebDAVLockScopeText[2] = {"exclusive", "shared"};

namespace {

bool SameTextASCII(const AnsiString& A, const AnsiString& B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i) {
    char X = A[i], Y = B[i];
    if (X >= 'a' && X <= 'z') X = static_cast<char>(X - 'a' + 'A');
    if (Y >= 'a' && Y <= 'z') Y = static_cast<char>(Y - 'a' + 'A');
    if (X != Y) return false;
  }
  return true;
}

bool IsBlankOrTab(char C) {
  return C == ' ' || C == '\t';
}

AnsiString TrimHeaderSpace(const AnsiString& S) {
  size_t B = 0, E = S.size();
  while (B < E && (IsBlankOrTab(S[B]) || S[B] == '\r' || S[B] == '\n'))
    ++B;
  while (E > B && (IsBlankOrTab(S[E - 1]) || S[E - 1] == '\r' || S[E - 1] == '\n'))
    --E;
  return S.substr(B, E - B);
}

[[noreturn]] void RaiseMissingNameSpace(const AnsiString& ANameSpace) {
  throw EQVWebDAVError("Can not find " + ANameSpace + " namespace", -200, AnsiString());
}

} // namespace

template <class T> T* TQVWebDAVItems<T>::Items(int32_t Index) const {
  if (Index < 0 || Index >= Count())
    throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
  return FItems[static_cast<size_t>(Index)].get();
}

template <class T> void TQVWebDAVItems<T>::Delete(int32_t Index) {
  Items(Index);
  FItems.erase(FItems.begin() + Index);
}

template class TQVWebDAVItems<TQVWebDAVNameSpace>;
template class TQVWebDAVItems<TQVWebDAVProperty>;
template class TQVWebDAVItems<TQVWebDAVLock>;

// ---------------------------------------------------------------------------

TQVWebDAVNameSpace* TQVWebDAVNameSpaceList::Add(const AnsiString& APrefix,
                                                const AnsiString& ANameSpace) {
  TQVWebDAVNameSpace* N = Add();
  N->Prefix = APrefix;
  N->NameSpace = ANameSpace;
  return N;
}

TQVWebDAVNameSpace* TQVWebDAVNameSpaceList::ItemByNameSpace(const AnsiString& ANameSpace) const {
  for (int32_t i = 0; i < Count(); ++i)
    if (Items(i)->NameSpace == ANameSpace) return Items(i);
  return nullptr;
}

AnsiString TQVWebDAVNameSpaceList::GetDavPrefix() const {
  const TQVWebDAVNameSpace* N = ItemByNameSpace("DAV:");
  if (N == nullptr) RaiseMissingNameSpace("DAV:");
  return N->Prefix;
}

void TQVWebDAVNameSpaceList::Assign(const TQVWebDAVNameSpaceList& Source) {
  if (&Source == this) return;
  Clear();
  for (int32_t i = 0; i < Source.Count(); ++i)
    Add()->Assign(*Source.Items(i));
}

// ---------------------------------------------------------------------------

void TQVWebDAVProperty::Fill(const AnsiString& AUri, int32_t AStatusCode,
                             const AnsiString& ADescription, const AnsiString& AName,
                             const AnsiString& AValue) {
  FUri = AUri;
  FStatusCode = AStatusCode;
  FDescription = ADescription;
  FName = AName;
  FValue = AValue;
}

AnsiString TQVWebDAVPropertyList::QualifyPropertyName(const AnsiString& AName,
                                                      const AnsiString& ANameSpace) const {
  if (AName.find(':') != AnsiString::npos) return AName;
  if (ANameSpace.empty()) return FNameSpaces.GetDavPrefix() + ":" + AName;
  const TQVWebDAVNameSpace* N = FNameSpaces.ItemByNameSpace(ANameSpace);
  if (N == nullptr) RaiseMissingNameSpace(ANameSpace);
  return N->Prefix + ":" + AName;
}

TQVWebDAVProperty* TQVWebDAVPropertyList::FindItem(const AnsiString& AUri, const AnsiString& AName,
                                                   const AnsiString& ANameSpace) const {
  // Entries hold local names: the qualified name is compared by its local part.
  const AnsiString Qualified = QualifyPropertyName(AName, ANameSpace);
  const AnsiString Local = Qualified.substr(Qualified.find(':') + 1);
  for (int32_t i = 0; i < Count(); ++i) {
    TQVWebDAVProperty* P = Items(i);
    if (P->Name() == Local && SameTextASCII(P->Uri(), AUri)) return P;
  }
  return nullptr;
}

TQVWebDAVLock* TQVWebDAVLockList::ItemByUri(const AnsiString& AUri) const {
  for (int32_t i = 0; i < Count(); ++i)
    if (SameTextASCII(Items(i)->Uri, AUri)) return Items(i);
  return nullptr;
}

// ---------------------------------------------------------------------------

void ParseMethodList(std::vector<AnsiString>& List, const AnsiString& Value) {
  size_t From = 0;
  for (;;) {
    const size_t Comma = Value.find(',', From);
    const AnsiString Part = TrimHeaderSpace(
        Value.substr(From, Comma == AnsiString::npos ? AnsiString::npos : Comma - From));
    if (!Part.empty()) List.push_back(Part);
    if (Comma == AnsiString::npos) return;
    From = Comma + 1;
  }
}

AnsiString WebDAVHeaderValue(const std::vector<AnsiString>& AHeader, const AnsiString& AName) {
  AnsiString Result;
  bool Found = false, InField = false;
  for (const AnsiString& Raw : AHeader) {
    const AnsiString Line = Raw.size() && Raw.back() == '\r' ? Raw.substr(0, Raw.size() - 1) : Raw;
    if (TrimHeaderSpace(Line).empty()) break;
    if (IsBlankOrTab(Line[0])) {
      if (InField) Result += " " + TrimHeaderSpace(Line);
      continue;
    }
    InField = false;
    const size_t Colon = Line.find(':');
    if (Colon == AnsiString::npos) continue;
    if (!SameTextASCII(TrimHeaderSpace(Line.substr(0, Colon)), AName)) continue;
    // A field on several lines is one list, joined as HTTP joins it.
    if (Found) Result += ", ";
    Result += TrimHeaderSpace(Line.substr(Colon + 1));
    Found = InField = true;
  }
  return Result;
}

void TQVWebDAVCapabilities::Clear() {
  FWebDavClass.clear();
  FPublicMethods.clear();
  FAllowedMethods.clear();
}

void TQVWebDAVCapabilities::ParseHeader(const std::vector<AnsiString>& AHeader) {
  Clear();
  FWebDavClass = WebDAVHeaderValue(AHeader, "DAV");
  ParseMethodList(FPublicMethods, WebDAVHeaderValue(AHeader, "Public"));
  ParseMethodList(FAllowedMethods, WebDAVHeaderValue(AHeader, "Allow"));
}

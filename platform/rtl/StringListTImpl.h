// Member bodies of the string-list templates; included by the unit that
// instantiates a generation (after the declarations of its Traits).
#pragma once

#include "Classes.h"

#include <algorithm>
#include <numeric>
#include <type_traits>

namespace StringListDetail {

// Blanks and control characters: code units up to the space.
template <class C> bool IsBlank(C c) {
  // Compared as unsigned because a plain signed char of 0x80 or more is negative and would pass as
  // a blank: 0xE9 is -23 when signed, which is below the space (32), but 233 when unsigned.
  return static_cast<std::make_unsigned_t<C>>(c) <= static_cast<std::make_unsigned_t<C>>(' ');
}

// The part of S a NUL-terminated generation sees.
template <class Traits, class StringT> StringT Visible(const StringT& S) {
  if constexpr (Traits::kNulTerminated) {
    const size_t P = S.find(typename StringT::value_type(0));
    // Text after the first NUL is dropped: the five units a, b, NUL, c, d come back as "ab". Other
    // generations get the full string.
    if (P != StringT::npos) return S.substr(0, P);
  }
  return S;
}

} // namespace StringListDetail

// ===========================================================================
// TStringsT

template <class S, class T> void TStringsT<S, T>::ListIndexError(int32_t Index) {
  // Always throws, which the callers rely on: CheckIndex and InsertItem go straight on to use the
  // index, with no return after the call.
  throw EStringListError(u"List index out of bounds (" + IntToStr(Index) + u")");
}

// Replaces by taking the item out and inserting it again at the same place. This also works for
// the last item: after Delete the index equals the count, which is still a valid insert position.
// The object is read first because Delete removes it along with the string.
template <class S, class T> void TStringsT<S, T>::Put(int32_t Index, const S& Str) {
  TObject* Obj = GetObject(Index);
  if constexpr (T::kDetachObjects) PutObject(Index, nullptr); // so an owning list keeps it
  Delete(Index);
  InsertObject(Index, Str, Obj);
}

// The line break follows every item, the last one included. An empty list therefore gives an empty
// string, while a list holding one empty item gives a single line break, so SetTextStr can tell
// the two apart.
template <class S, class T> S TStringsT<S, T>::GetTextStr() const {
  const S& LB = LineBreak();
  S R;
  const int32_t N = GetCount();
  for (int32_t i = 0; i < N; ++i) {
    R += Get(i);
    R += LB;
  }
  return R;
}

template <class S, class T> void TStringsT<S, T>::SetTextStr(const S& AValue) {
  InUpdate([&] {
    Clear();
    const S Value = StringListDetail::Visible<T>(AValue);
    const S LB = LineBreak();
    const size_t N = Value.size();
    // With the default line break, CR, LF and CR LF each end a line, also mixed in one text.
    // "a\r\n\nb\n" gives "a", "" and "b"; the break at the very end adds no empty item.
    if (LB == DefaultOf(kLineBreakBit, LB)) {
      for (size_t i = 0; i < N;) {
        const size_t Start = i;
        while (i < N && Value[i] != '\r' && Value[i] != '\n')
          ++i;
        Add(Value.substr(Start, i - Start));
        if (i < N && Value[i] == '\r') ++i;
        if (i < N && Value[i] == '\n') ++i;
      }
    } else if (LB.empty()) {
      // With an empty line break there is nothing to split at, so the whole text becomes one item.
      // This case must be handled before the search below, which would find an empty string at
      // Start each time and never advance.
      if (N) Add(Value);
    } else {
      for (size_t Start = 0; Start < N;) {
        const size_t P = Value.find(LB, Start);
        if (P == S::npos) {
          Add(Value.substr(Start));
          break;
        }
        Add(Value.substr(Start, P - Start));
        // Continues after the whole break, which may be longer than one character. With "||", the
        // text "a||b||" gives "a" and "b": Start reaches N after the last break and the loop ends
        // without an empty item.
        Start = P + LB.size();
      }
    }
  });
}

template <class S, class T> int TStringsT<S, T>::CompareStrings(const S& S1, const S& S2) const {
  return T::CompareText(S1, S2);
}

template <class S, class T> int32_t TStringsT<S, T>::Add(const S& Str) {
  const int32_t R = GetCount();
  Insert(R, Str);
  return R;
}

template <class S, class T> int32_t TStringsT<S, T>::AddObject(const S& Str, TObject* AObject) {
  const int32_t R = Add(Str);
  // Uses the index Add returned instead of assuming the end, since a list that keeps an order may
  // have placed the string elsewhere.
  PutObject(R, AObject);
  return R;
}

template <class S, class T> void TStringsT<S, T>::AddItemsOf(const TStringsT& Source) {
  InUpdate([&] {
    const int32_t N = Source.GetCount(); // fixed first: the source may be this list
    for (int32_t i = 0; i < N; ++i)
      AddObject(Source.Get(i), Source.GetObject(i));
  });
}

template <class S, class T> void TStringsT<S, T>::AssignSettings(const TStringsT& Source) {
  FDefined = Source.FDefined;
  FDelimiter = Source.FDelimiter;
  FQuoteChar = Source.FQuoteChar;
  FNameValueSeparator = Source.FNameValueSeparator;
  FStrictDelimiter = Source.FStrictDelimiter;
  FLineBreak = Source.FLineBreak;
}

template <class S, class T> void TStringsT<S, T>::Exchange(int32_t Index1, int32_t Index2) {
  InUpdate([&] {
    TObject* O1 = GetObject(Index1);
    const S S1 = Get(Index1);
    PutObject(Index1, GetObject(Index2));
    Put(Index1, Get(Index2));
    PutObject(Index2, O1);
    Put(Index2, S1);
  });
}

template <class S, class T> int32_t TStringsT<S, T>::IndexOf(const S& Str) const {
  const int32_t N = GetCount();
  for (int32_t i = 0; i < N; ++i)
    if (CompareStrings(Get(i), Str) == 0) return i;
  return -1;
}

// Returns an empty name both for an item without a separator and for one that starts with it.
// Callers that must tell these apart search for the separator themselves, as IndexOfName does.
template <class S, class T> S TStringsT<S, T>::ExtractName(const S& Str) const {
  const size_t P = Str.find(NameValueSeparator());
  return P == S::npos ? S() : Str.substr(0, P);
}

template <class S, class T> int32_t TStringsT<S, T>::IndexOfName(const S& Name) const {
  const CharType Sep = NameValueSeparator();
  const int32_t N = GetCount();
  for (int32_t i = 0; i < N; ++i) {
    const S Str = Get(i);
    const size_t P = Str.find(Sep);
    if (P != S::npos && CompareStrings(Str.substr(0, P), Name) == 0) return i;
  }
  return -1;
}

template <class S, class T> int32_t TStringsT<S, T>::IndexOfObject(const TObject* AObject) const {
  const int32_t N = GetCount();
  for (int32_t i = 0; i < N; ++i)
    if (GetObject(i) == AObject) return i;
  return -1;
}

template <class S, class T>
void TStringsT<S, T>::InsertObject(int32_t Index, const S& Str, TObject* AObject) {
  Insert(Index, Str);
  PutObject(Index, AObject);
}

template <class S, class T> void TStringsT<S, T>::LoadFromFile(const UnicodeString& FileName) {
  TFileStream Stream(FileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(&Stream);
}

template <class S, class T> void TStringsT<S, T>::Move(int32_t CurIndex, int32_t NewIndex) {
  if (CurIndex == NewIndex) return;
  InUpdate([&] {
    const S Str = Get(CurIndex);
    TObject* Obj = GetObject(CurIndex);
    if constexpr (T::kDetachObjects) PutObject(CurIndex, nullptr);
    Delete(CurIndex);
    // NewIndex is a position in the list after the removal: moving 0 to 2 in a, b, c first leaves
    // b, c and then gives b, c, a.
    InsertObject(NewIndex, Str, Obj);
  });
}

// An item is quoted if its visible part holds the quote, the delimiter or, unless strict, a blank;
// quotes inside are doubled, so a"b becomes "a""b". Only the decision looks at the visible part:
// the full string is written either way. Empty items between others stay bare, as in a,,b.
template <class S, class T>
S TStringsT<S, T>::JoinDelimited(CharType Delim, CharType Quote, bool Strict) const {
  const int32_t N = GetCount();
  // A lone empty item is written as a pair of quotes. Joined plainly it would give an empty
  // string, which SplitDelimited reads back as no items at all.
  if (N == 1 && Get(0).empty()) return S(2, Quote);
  S R;
  for (int32_t i = 0; i < N; ++i) {
    const S Str = Get(i);
    const S Seen = StringListDetail::Visible<T>(Str);
    // A NUL-terminated generation quotes even with a NUL quote character.
    const bool Quoted =
        (T::kNulTerminated || Quote != 0) && std::any_of(Seen.begin(), Seen.end(), [&](CharType C) {
          return C == Quote || C == Delim || (!Strict && StringListDetail::IsBlank(C));
        });
    if (Quoted) {
      R.push_back(Quote);
      for (CharType C : Str) {
        R.push_back(C);
        if (C == Quote) R.push_back(C);
      }
      R.push_back(Quote);
    } else {
      R += Str;
    }
    if (i < N - 1) R.push_back(Delim);
  }
  return R;
}

// Every pass reads one item, then at most one delimiter. When not strict, blanks also separate
// items: a b,"c,d", gives a, b, then c,d as one item and an empty last one. When strict, a b stays
// together as a single item.
template <class S, class T>
void TStringsT<S, T>::SplitDelimited(const S& AValue, CharType Delim, CharType Quote, bool Strict) {
  InUpdate([&] {
    Clear();
    const S V = StringListDetail::Visible<T>(AValue);
    const size_t N = V.size();
    size_t i = 0;
    // Blanks and control characters around items are dropped unless strict.
    auto SkipBlanks = [&] {
      if (!Strict)
        while (i < N && StringListDetail::IsBlank(V[i]))
          ++i;
    };
    SkipBlanks();
    while (i < N) {
      S Item;
      if (Quote != 0 && V[i] == Quote) {
        ++i;
        while (i < N) {
          if (V[i] != Quote) {
            // Inside quotes, blanks and delimiters are ordinary text. A doubled quote stands for
            // one quote, a single one closes the item, and a quote that is never closed takes the
            // rest of the text.
            Item.push_back(V[i++]);
          } else if (i + 1 < N && V[i + 1] == Quote) {
            Item.push_back(Quote);
            i += 2;
          } else {
            ++i;
            break;
          }
        }
      } else {
        const size_t Start = i;
        while (i < N && (Strict || !StringListDetail::IsBlank(V[i])) && V[i] != Delim)
          ++i;
        Item = V.substr(Start, i - Start);
      }
      Add(Item);
      SkipBlanks();
      if (i < N && V[i] == Delim) {
        // A delimiter as the last character announces one more item, which the outer loop would
        // miss because i reaches N: "a," gives "a" and an empty item.
        if (i + 1 == N) Add(S());
        ++i;
        SkipBlanks();
      }
    }
  });
}

template <class S, class T> S TStringsT<S, T>::DelimitedText() const {
  return JoinDelimited(Delimiter(), QuoteChar(), StrictDelimiter());
}

template <class S, class T> void TStringsT<S, T>::SetDelimitedText(const S& Value) {
  SplitDelimited(Value, Delimiter(), QuoteChar(), StrictDelimiter());
}

// CommaText leaves the settings as they were, also which of them were set.
template <class S, class T> S TStringsT<S, T>::CommaText() const {
  // The comma and quote are passed as arguments, so the list's own delimiter settings play no
  // part. Without kCommaKeepsStrict the join is never strict, and an item with a blank in it gets
  // quoted.
  return JoinDelimited(CharType(','), CharType('"'), T::kCommaKeepsStrict && FStrictDelimiter);
}

template <class S, class T> void TStringsT<S, T>::SetCommaText(const S& Value) {
  SplitDelimited(Value, CharType(','), CharType('"'), T::kCommaKeepsStrict && FStrictDelimiter);
}

template <class S, class T> S TStringsT<S, T>::Names(int32_t Index) const {
  return ExtractName(Get(Index));
}

template <class S, class T> S TStringsT<S, T>::ValueFromIndex(int32_t Index) const {
  if constexpr (T::kValueSkipsFirstChar) {
    if (Index < 0) return S();
    const S Str = Get(Index);
    // For an item without a separator the extracted name is empty, so Skip is 1 and "abc" yields
    // "bc". With '=' as separator, "ab=c" has Skip 3 and yields "c".
    const size_t Skip = ExtractName(Str).size() + 1;
    return Skip < Str.size() ? Str.substr(Skip) : S();
  } else {
    const S Str = Get(Index);
    const size_t P = Str.find(NameValueSeparator());
    return P == S::npos ? S() : Str.substr(P + 1);
  }
}

template <class S, class T> S TStringsT<S, T>::Values(const S& Name) const {
  const int32_t I = IndexOfName(Name);
  if (I < 0) return S();
  // After the stored name's separator: the order may find a name whose
  // length differs from the one asked for.
  const S Str = Get(I);
  // The search cannot fail here, as IndexOfName returns only items that contain the separator. An
  // empty result means either a missing name or an empty value.
  return Str.substr(Str.find(NameValueSeparator()) + 1);
}

template <class S, class T> void TStringsT<S, T>::ReplaceItemText(int32_t Index, const S& Str) {
  Put(Index, Str);
}

// An empty value removes the item instead of storing a name without a value. Otherwise the first
// item with that name is rewritten, or a new one is added if there is none.
template <class S, class T> void TStringsT<S, T>::SetValues(const S& Name, const S& Value) {
  const int32_t I = IndexOfName(Name);
  if (Value.empty()) {
    if (I >= 0) Delete(I);
  } else if (I < 0) {
    Add(Name + NameValueSeparator() + Value);
  } else {
    ReplaceItemText(I, Name + NameValueSeparator() + Value);
  }
}

template <class S, class T> void TStringsT<S, T>::SetValueFromIndex(int32_t Index, const S& Value) {
  if (Value.empty()) {
    if (Index >= 0) Delete(Index);
  } else if (Index < 0) {
    // A negative index appends an item with an empty name, so the text starts with the separator.
    Add(S(1, NameValueSeparator()) + Value);
  } else {
    ReplaceItemText(Index, Names(Index) + NameValueSeparator() + Value);
  }
}

template <class S, class T> void TStringsT<S, T>::BeginUpdate() {
  // Called before the count goes up: TStringListT answers with Changing, which fires OnChanging
  // only while the count is 0. Nested calls just raise the count.
  if (FUpdateCount == 0) SetUpdateState(true);
  ++FUpdateCount;
}

template <class S, class T> void TStringsT<S, T>::EndUpdate() {
  // A surplus EndUpdate is ignored, so the count cannot become negative and block later events.
  if (FUpdateCount <= 0) return;
  // The count drops first, so that Changed sees 0 and fires OnChange once for the whole batch.
  if (--FUpdateCount == 0) SetUpdateState(false);
}

// ===========================================================================
// TStringListT

#define QV_STRINGLIST_T template <class B, class D, class T>
#define QV_STRINGLIST TStringListT<B, D, T>

QV_STRINGLIST_T QV_STRINGLIST::~TStringListT() {
  OnChange = nullptr;
  OnChanging = nullptr;
  if (FOwnsObjects)
    for (auto& Item : FList)
      delete Item.FObject;
}

// For a bad index this either throws or, in a generation with forgiving reads and no debugger
// attached, returns false. Callers must then back out: Get gives an empty string, GetObject null,
// and Delete does nothing.
QV_STRINGLIST_T bool QV_STRINGLIST::ReadableIndex(int32_t Index) const {
  if (Index >= 0 && Index < static_cast<int32_t>(FList.size())) return true;
  if (!T::kForgivingReads || IsDebuggerPresent()) B::ListIndexError(Index);
  return false;
}

QV_STRINGLIST_T void QV_STRINGLIST::CheckIndex(int32_t Index) const {
  if (Index < 0 || Index >= static_cast<int32_t>(FList.size())) B::ListIndexError(Index);
}

// Trailing return type: clang takes B::StringType and the class's own alias
// for different types in an out-of-line definition.
QV_STRINGLIST_T auto QV_STRINGLIST::Get(int32_t Index) const -> StringType {
  if (!ReadableIndex(Index)) return StringType();
  return FList[static_cast<size_t>(Index)].FString;
}

QV_STRINGLIST_T TObject* QV_STRINGLIST::GetObject(int32_t Index) const {
  if (!ReadableIndex(Index)) return nullptr;
  return FList[static_cast<size_t>(Index)].FObject;
}

QV_STRINGLIST_T void QV_STRINGLIST::Put(int32_t Index, const StringType& S) {
  // Refused because new text could break the order that Find's binary search depends on.
  // ReplaceItemText is the way to change text in a sorted list.
  if (FSorted) throw EStringListError(u"Operation not allowed on sorted list");
  CheckIndex(Index);
  Changing();
  FList[static_cast<size_t>(Index)].FString = S;
  Changed();
}

QV_STRINGLIST_T void QV_STRINGLIST::PutObject(int32_t Index, TObject* AObject) {
  CheckIndex(Index);
  Changing();
  FList[static_cast<size_t>(Index)].FObject = AObject;
  Changed();
}

QV_STRINGLIST_T void QV_STRINGLIST::SetUpdateState(bool Updating) {
  if (Updating)
    Changing();
  else
    Changed();
}

QV_STRINGLIST_T int QV_STRINGLIST::CompareStrings(const StringType& S1,
                                                  const StringType& S2) const {
  return FCaseSensitive ? T::CompareStr(S1, S2) : T::CompareText(S1, S2);
}

QV_STRINGLIST_T int32_t QV_STRINGLIST::Add(const StringType& S) {
  return AddObject(S, nullptr);
}

QV_STRINGLIST_T int32_t QV_STRINGLIST::AddObject(const StringType& S, TObject* AObject) {
  int32_t R = GetCount();
  // Find sets R even when it fails: to the place where the string belongs. FDuplicates is
  // consulted only here, so it has no effect on unsorted lists. Accepted duplicates go in before
  // the first equal item.
  if (FSorted && Find(S, R)) {
    if (FDuplicates == dupIgnore) {
      if (TakesObjectOfDuplicate() && FList[static_cast<size_t>(R)].FObject != AObject)
        PutObject(R, AObject);
      return R;
    }
    if (FDuplicates == dupError) throw EStringListError(u"String list does not allow duplicates");
  }
  InsertItem(R, S, AObject);
  return R;
}

QV_STRINGLIST_T void QV_STRINGLIST::Clear() {
  if (FList.empty()) return;
  Changing();
  std::vector<TItem> Old;
  // The swap also hands over the storage, so the list restarts without capacity while the items
  // live on in Old until the end of the method.
  Old.swap(FList);
  AfterClear();
  // Freed after the list is empty, so a destructor that looks at it sees it so.
  if (FOwnsObjects)
    for (auto& Item : Old)
      delete Item.FObject;
  Changed();
}

QV_STRINGLIST_T void QV_STRINGLIST::Delete(int32_t Index) {
  if (!ReadableIndex(Index)) return;
  Changing();
  TObject* Obj = FList[static_cast<size_t>(Index)].FObject;
  FList.erase(FList.begin() + Index);
  // Freed only after the item is out of the list, so the object's destructor no longer finds
  // itself there.
  if (FOwnsObjects) delete Obj;
  Changed();
}

QV_STRINGLIST_T void QV_STRINGLIST::Exchange(int32_t Index1, int32_t Index2) {
  CheckIndex(Index1);
  CheckIndex(Index2);
  Changing();
  ExchangeItems(Index1, Index2);
  Changed();
}

QV_STRINGLIST_T void QV_STRINGLIST::ExchangeItems(int32_t Index1, int32_t Index2) {
  std::swap(FList[static_cast<size_t>(Index1)], FList[static_cast<size_t>(Index2)]);
}

QV_STRINGLIST_T int32_t QV_STRINGLIST::IndexOf(const StringType& S) const {
  if (FSorted) {
    int32_t R;
    return Find(S, R) ? R : -1;
  }
  for (size_t i = 0; i < FList.size(); ++i)
    if (CompareStrings(FList[i].FString, S) == 0) return static_cast<int32_t>(i);
  return -1;
}

QV_STRINGLIST_T void QV_STRINGLIST::Insert(int32_t Index, const StringType& S) {
  InsertObject(Index, S, nullptr);
}

QV_STRINGLIST_T void QV_STRINGLIST::InsertObject(int32_t Index, const StringType& S,
                                                 TObject* AObject) {
  // The sorted check sits here and not in InsertItem, because AddObject and ReplaceItemText use
  // InsertItem to place items in a sorted list at an index they have worked out.
  if (FSorted) throw EStringListError(u"Operation not allowed on sorted list");
  if (Index < 0 || Index > GetCount()) B::ListIndexError(Index);
  InsertItem(Index, S, AObject);
}

QV_STRINGLIST_T void QV_STRINGLIST::InsertItem(int32_t Index, const StringType& S,
                                               TObject* AObject) {
  if (Index < 0 || Index > GetCount()) B::ListIndexError(Index);
  Changing();
  BeforeInsertItem();
  FList.insert(FList.begin() + Index, TItem{S, AObject});
  Changed();
}

QV_STRINGLIST_T void QV_STRINGLIST::Changed() {
  if (this->UpdateCount() == 0 && OnChange) OnChange(this);
}

QV_STRINGLIST_T void QV_STRINGLIST::Changing() {
  if (this->UpdateCount() == 0 && OnChanging) OnChanging(this);
}

// Binary search that requires the list to be in FindCompare's order. Looking for b in a, b, b, c:
// Mid 1 is equal, so Hi becomes 0; Mid 0 is smaller, so Lo becomes 1 and the loop ends with Index
// 1, the first b. For a missing string Index is the insert position, up to the count itself; an
// empty list gives 0.
QV_STRINGLIST_T bool QV_STRINGLIST::Find(const StringType& S, int32_t& Index) const {
  bool Found = false;
  int32_t Lo = 0, Hi = GetCount() - 1;
  while (Lo <= Hi) {
    const int32_t Mid = Lo + (Hi - Lo) / 2;
    const int C = FindCompare(FList[static_cast<size_t>(Mid)].FString, S);
    if (C < 0) {
      Lo = Mid + 1;
    } else {
      // Lower bound: ends on the first equal item, also when a list that
      // accepted duplicates no longer does.
      Hi = Mid - 1;
      if (C == 0) Found = true;
    }
  }
  Index = Lo;
  return Found;
}

QV_STRINGLIST_T void QV_STRINGLIST::QuickSort(int32_t L, int32_t R, const TSortCompare& Compare) {
  D* Self = static_cast<D*>(this);
  int32_t I;
  do {
    I = L;
    int32_t J = R;
    int32_t P = (L + R) >> 1;
    do {
      // The bounds only matter for an inconsistent custom order, which must
      // not walk off the list.
      while (I < R && Compare(Self, I, P) < 0)
        ++I;
      while (J > L && Compare(Self, J, P) > 0)
        --J;
      if (I <= J) {
        ExchangeItems(I, J);
        // Compare takes indexes, not values, so the pivot is tracked by position and must follow
        // its item when swapped. With I = 0 and J = P = 2, the pivot moves to 0 and P becomes 0.
        if (P == I)
          P = J;
        else if (P == J)
          P = I;
        ++I;
        --J;
      }
    } while (I <= J);
    // Recurses into the left part only; the outer loop carries on with the right part from I.
    if (L < J) QuickSort(L, J, Compare);
    L = I;
  } while (I < R);
}

QV_STRINGLIST_T void QV_STRINGLIST::SortItems(const TSortCompare& Compare) {
  if (FList.size() < 2) return;
  Changing();
  if constexpr (T::kStableSort) {
    // Sort an index permutation: Compare sees the list unchanged while it runs.
    std::vector<int32_t> Perm(FList.size());
    std::iota(Perm.begin(), Perm.end(), 0);
    D* Self = static_cast<D*>(this);
    // Perm lists old indexes in their new order: c, a, b gives 1, 2, 0. Equal items keep their
    // relative order, which the QuickSort branch does not promise.
    std::stable_sort(Perm.begin(), Perm.end(),
                     [&](int32_t A, int32_t Z) { return Compare(Self, A, Z) < 0; });
    std::vector<TItem> Sorted;
    // Reserves the old capacity, not just the size, since the swap below makes this vector the
    // list's storage.
    Sorted.reserve(FList.capacity());
    // Items may be moved only once sorting is over, as Compare reads them from FList. If Compare
    // throws, none has been moved yet.
    for (int32_t i : Perm)
      Sorted.push_back(std::move(FList[static_cast<size_t>(i)]));
    FList.swap(Sorted);
  } else {
    QuickSort(0, GetCount() - 1, Compare);
  }
  Changed();
}

QV_STRINGLIST_T void QV_STRINGLIST::Sort() {
  CustomSort([](D* L, int32_t A, int32_t Z) {
    return L->CompareStrings(L->FList[static_cast<size_t>(A)].FString,
                             L->FList[static_cast<size_t>(Z)].FString);
  });
}

QV_STRINGLIST_T void QV_STRINGLIST::CustomSort(const TSortCompare& Compare) {
  if (!FSorted) SortItems(Compare);
}

QV_STRINGLIST_T void QV_STRINGLIST::SetSorted(bool Value) {
  if (FSorted == Value) return;
  // Must run before FSorted is set, because CustomSort does nothing on a list already marked
  // sorted. Switching sorting off leaves the items where they are.
  if (Value) Sort();
  FSorted = Value;
}

QV_STRINGLIST_T void QV_STRINGLIST::SetCaseSensitive(bool Value) {
  if (FCaseSensitive == Value) return;
  // Set before sorting, since CompareStrings reads this field to choose the order.
  FCaseSensitive = Value;
  // A sorted list must follow the new order (Sort itself leaves sorted
  // lists alone).
  if (FSorted)
    SortItems([](D* L, int32_t A, int32_t Z) {
      return L->CompareStrings(L->FList[static_cast<size_t>(A)].FString,
                               L->FList[static_cast<size_t>(Z)].FString);
    });
}

QV_STRINGLIST_T void QV_STRINGLIST::ReplaceItemText(int32_t Index, const StringType& S) {
  if (!FSorted) {
    Put(Index, S);
    return;
  }
  // A sorted list cannot take Put: take the item out and add it in order.
  const StringType Old = Get(Index);
  TObject* Obj = GetObject(Index);
  // Detached first, so that Delete on an owning list does not free the object that is about to be
  // added again.
  PutObject(Index, nullptr);
  Delete(Index);
  int32_t R;
  try {
    // The new index may differ from the old one: changing a to d in a, b, c moves the item from 0
    // to 2. With dupError this call throws if the new text is already in the list.
    R = AddObject(S, Obj);
  } catch (...) {
    // Puts the old text and object back at the old index, where they still fit the order, before
    // the exception goes on to the caller.
    InsertItem(Index, Old, Obj);
    throw;
  }
  // dupIgnore merged it into an equal item: the object left the list.
  if (Obj && GetObject(R) != Obj && FOwnsObjects) delete Obj;
}

#undef QV_STRINGLIST
#undef QV_STRINGLIST_T

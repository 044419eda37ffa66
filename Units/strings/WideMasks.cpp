/*
 * Compiles wildcard masks into arrays of match states and runs file names against them. "*" gets
 * no state of its own: it sets SkipTo on the state that follows, and a closing end state stands
 * for the end of the name, so "*.txt" becomes five states, the first with SkipTo. TMaskObject
 * keeps compiled masks for repeated use, while WideMaskMatches takes them from a small cache per
 * thread. Both first try the mask with "[" as a plain character and then, where sets apply, the
 * form with character sets.
 */
#include "WideMasks.h"

#include <cstring>

#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVWideStrings.h"

namespace {

constexpr size_t SetWords = 65536 / 64;

[[noreturn]] void RaiseInvalidMask(const UnicodeString& Mask, size_t Pos1) {
  throw EWideMaskException(u"'" + Mask + u"' is an invalid mask at (" +
                           IntToStr(static_cast<int64_t>(Pos1)) + u")");
}

void SetBit(uint64_t* Set, char16_t C) {
  // The upper bits of the code pick the word, the low six the bit: "a" is 97, so word 1, bit 33.
  Set[C >> 6] |= uint64_t(1) << (C & 63);
}

void SetRange(uint64_t* Set, char16_t From, char16_t To) {
  // The counter is wider than char16_t on purpose: with To at 0xFFFF a 16-bit counter would wrap
  // to 0 and never end the loop.
  for (uint32_t C = From; C <= To; ++C)
    SetBit(Set, static_cast<char16_t>(C));
}

// Walks the mask once. Count pass (States == nullptr): validates and counts;
// fill pass: writes exactly that many states.
int32_t CompileStates(const UnicodeString& Mask, bool ProcessBrackets, bool CaseSensitive,
                      TMaskState* States) {
  const size_t len = Mask.size();
  int32_t n = 0, wildcards = 0;
  bool skip = false;

  auto addState = [&](size_t Pos1) -> TMaskState* {
    // Only states directly behind a "*" are counted, the end state included, and a run such as
    // "**" counts once. The thirty-first raises.
    if (skip && ++wildcards > MaxWideMaskWildcards) RaiseInvalidMask(Mask, Pos1);
    TMaskState* s = States ? &States[n] : nullptr;
    if (s) s->SkipTo = skip;
    ++n;
    skip = false;
    return s;
  };

  size_t i = 0;
  while (i < len) {
    const char16_t c = Mask[i];
    if (c == u'*') {
      skip = true;
      ++i;
      continue;
    }
    if (c == u'?') {
      // "*?" compiles like "*": the skip already covers one more character.
      if (!skip) {
        if (TMaskState* s = addState(i + 1)) s->Kind = TMaskStateKind::AnyChar;
      }
      ++i;
      continue;
    }
    if (c == u'[' && ProcessBrackets) {
      const size_t start = i;
      size_t j = i + 1;
      std::unique_ptr<uint64_t[]> bits;
      // Allocated, zeroed, in the fill pass only; the count pass walks the same brackets just to
      // validate them.
      if (States) bits.reset(new uint64_t[SetWords]());
      bool negate = false;
      if (j < len && Mask[j] == u'!') {
        negate = true;
        ++j;
      }
      bool haveStart = false, empty = true;
      char16_t rangeStart = 0;
      for (;;) {
        if (j >= len) RaiseInvalidMask(Mask, j + 1);
        const char16_t m = Mask[j];
        if (m == u']') {
          if (empty) RaiseInvalidMask(Mask, j + 1);
          ++j;
          break;
        }
        if (m == u'-') {
          if (!haveStart) RaiseInvalidMask(Mask, j + 1);
          ++j;
          if (j >= len) RaiseInvalidMask(Mask, j + 1);
          // The character after "-" is taken as the range's end whatever it is, even "]", so
          // "[a-]" still lacks its closing bracket and raises. The range start is kept afterwards:
          // "[a-c-e]" covers a to e.
          const char16_t y = Mask[j];
          // A reversed range adds nothing: "[c-a]" holds just "c", set when it was read as a
          // single character.
          if (bits && y >= rangeStart) {
            SetRange(bits.get(), rangeStart, y);
            if (!CaseSensitive) {
              // Case is folded on the two ends, not on each character: "[a-c]" also sets A to C. A
              // pair that comes out reversed is left out.
              const char16_t lo1 = LoCaseW(rangeStart), lo2 = LoCaseW(y);
              const char16_t up1 = UpCaseW(rangeStart), up2 = UpCaseW(y);
              if (lo2 >= lo1) SetRange(bits.get(), lo1, lo2);
              if (up2 >= up1) SetRange(bits.get(), up1, up2);
            }
          }
          ++j;
          continue;
        }
        if (bits) {
          SetBit(bits.get(), m);
          if (!CaseSensitive) {
            SetBit(bits.get(), UpCaseW(m));
            SetBit(bits.get(), LoCaseW(m));
          }
        }
        rangeStart = m;
        haveStart = true;
        empty = false;
        ++j;
      }
      if (TMaskState* s = addState(start + 1)) {
        s->Kind = TMaskStateKind::CharSet;
        s->Negate = negate;
        s->CharSet = std::move(bits);
      }
      i = j;
      continue;
    }
    if (TMaskState* s = addState(i + 1)) {
      s->Kind = TMaskStateKind::Literal;
      s->LoChar = CaseSensitive ? c : LoCaseW(c);
      s->UpChar = CaseSensitive ? c : UpCaseW(c);
    }
    ++i;
  }
  // The end of the name.
  if (TMaskState* s = addState(len ? len : 1)) {
    s->Kind = TMaskStateKind::Literal;
    s->LoChar = s->UpChar = 0;
  }
  return n;
}

inline bool Accepts(const TMaskState& S, char16_t C) {
  switch (S.Kind) {
  case TMaskStateKind::Literal:
    return C == S.LoChar || C == S.UpChar;
  case TMaskStateKind::AnyChar:
    return true;
  case TMaskStateKind::CharSet:
    // The inequality works as an exclusive or: a negated set accepts exactly the characters whose
    // bit is clear.
    return S.SetHas(C) != S.Negate;
  }
  return false;
}

bool ContainsChar(const UnicodeString& S, char16_t C) {
  return S.find(C) != UnicodeString::npos;
}

bool NamesEqual(const UnicodeString& A, const UnicodeString& B, bool CaseSensitive) {
  return CaseSensitive ? CompareNamesSortOrderSimple(A, B) == 0 : CompareNamesSortOrder(A, B) == 0;
}

} // namespace

// ---------------------------------------------------------------------------
// TWideMask

TWideMask::TWideMask(const UnicodeString& WideMaskValue, bool ProcessBrackets,
                     bool ACaseSensitiveMode) {
  // The first pass sizes the array and raises for a bad mask; the second must get the same
  // arguments, or it would write a different number of states. FSize is at least 1 because even an
  // empty mask has its end state.
  FSize = CompileStates(WideMaskValue, ProcessBrackets, ACaseSensitiveMode, nullptr);
  FWideMask.reset(new TMaskState[static_cast<size_t>(FSize)]);
  CompileStates(WideMaskValue, ProcessBrackets, ACaseSensitiveMode, FWideMask.get());
  if (!FWideMask[FSize - 1].SkipTo) {
    // Searches backwards for the last "*". For "*.txt" FSize is 5, so FTailStart is 0 and FTailLen
    // is 4. A mask ending in "*" has no fixed tail and skips this.
    for (int32_t i = FSize - 2; i >= 0; --i)
      if (FWideMask[i].SkipTo) {
        FTailStart = i;
        FTailLen = FSize - 1 - i;
        break;
      }
  }
}

TWideMask::~TWideMask() = default;

bool TWideMask::Matches(const UnicodeString& Filename) const {
  return Matches(Filename.data(), Filename.size());
}

// Every state but "*" takes exactly one character, so on a failure only the
// latest "*" needs to take one more: when it cannot, no earlier "*" taking
// more could help either. This gives the full backtracking's answers without
// its exponential worst case.
bool TWideMask::Matches(const char16_t* Name, size_t Len) const {
  const TMaskState* states = FWideMask.get();
  const int32_t last = FSize - 1;
  int32_t si = 0;
  size_t p = 0;
  int32_t backState = -1;
  size_t backPos = 0;
  for (;;) {
    const TMaskState& s = states[si];
    if (s.SkipTo) {
      if (si == last) return true; // a final "*" takes the rest
      if (si == FTailStart) {
        // The tail has one possible position, counted from the end, so a mismatch there is final.
        // For "*.txt" and "a.txt" p jumps from 0 to 5 - 4 = 1. The length check comes first so
        // that the tail cannot overlap characters already matched.
        if (Len - p < static_cast<size_t>(FTailLen)) return false;
        p = Len - static_cast<size_t>(FTailLen);
        for (; si < last; ++si, ++p)
          if (!Accepts(states[si], Name[p])) return false;
        return true;
      }
      if (s.Kind == TMaskStateKind::Literal) {
        const char16_t lo = s.LoChar, up = s.UpChar;
        while (p < Len && Name[p] != lo && Name[p] != up)
          ++p;
      } else {
        while (p < Len && !Accepts(s, Name[p]))
          ++p;
      }
      if (p < Len) {
        // Remembers where to resume. With "*aab*" and "aaab" the first try fails at index 2, the
        // retry starts from index 1 and succeeds.
        backState = si;
        backPos = p + 1;
      }
    }
    bool ok;
    if (si == last) {
      // The end is tested by position and not by a 0 character, so Name needs no terminator.
      if (p == Len) return true;
      ok = false;
    } else {
      ok = p < Len && Accepts(s, Name[p]);
    }
    if (ok) {
      ++p;
      ++si;
      continue;
    }
    if (backState < 0) return false;
    si = backState;
    p = backPos;
    // Cleared so that the retry must find a new place for this state; if it finds none, the match
    // fails instead of looping.
    backState = -1;
  }
}

// ---------------------------------------------------------------------------
// TMaskObject

TMaskObject::TMaskObject(const UnicodeString& Mask)
    : WideMask(Mask), FCaseSensitiveMode(GetCaseSensitiveMode()) {
  // Linux paths use "/"; "\" still counts, masks come from Windows profiles too.
  HasPathDelim = ContainsChar(Mask, u'\\') || ContainsChar(Mask, u'/');
  HasWildCards = ContainsChar(Mask, u'*') || ContainsChar(Mask, u'?');
  HasBrackets = ContainsChar(Mask, u'[') && ContainsChar(Mask, u']');
  CMask1 = std::make_unique<TWideMask>(Mask, false, FCaseSensitiveMode);
  // The set form is compiled even if no name is ever tested, so a malformed set such as "[]"
  // raises here although the literal form is valid.
  if (HasBrackets) CMask2 = std::make_unique<TWideMask>(Mask, true, FCaseSensitiveMode);
}

TMaskObject::~TMaskObject() = default;

bool TMaskObject::Matches(const UnicodeString& Filename) const {
  // Brackets act as sets only beside a "*" or "?": "[ab].txt" matches just the name spelled that
  // way.
  if (!HasWildCards) return NamesEqual(Filename, WideMask, FCaseSensitiveMode);
  if (CMask1->Matches(Filename)) return true;
  return HasBrackets && CMask2 && CMask2->Matches(Filename);
}

// ---------------------------------------------------------------------------
// One-off matching

namespace {

// The last few masks this thread compiled; a null mask marks an invalid text.
struct TCachedMask {
  UnicodeString Text;
  bool Brackets = false;
  bool CaseSensitive = false;
  std::unique_ptr<TWideMask> Mask;
  uint64_t LastUse = 0;
};

constexpr size_t MaskCacheSize = 8;

struct TMaskCache {
  TCachedMask Entries[MaskCacheSize];
  size_t Used = 0;
  uint64_t Clock = 0;

  // The result belongs to the cache and may be destroyed by this thread's next Get, so use it
  // before calling again. Null means the text is invalid.
  const TWideMask* Get(const UnicodeString& Text, bool Brackets, bool CaseSensitive) {
    ++Clock;
    for (size_t i = 0; i < Used; ++i) {
      TCachedMask& e = Entries[i];
      if (e.Brackets == Brackets && e.CaseSensitive == CaseSensitive && e.Text == Text) {
        e.LastUse = Clock;
        return e.Mask.get();
      }
    }
    size_t slot = Used;
    if (Used < MaskCacheSize) {
      ++Used;
    } else {
      slot = 0;
      // The cache is full: reuse the entry with the oldest LastUse.
      for (size_t i = 1; i < MaskCacheSize; ++i)
        if (Entries[i].LastUse < Entries[slot].LastUse) slot = i;
    }
    TCachedMask& e = Entries[slot];
    e.Text = Text;
    e.Brackets = Brackets;
    e.CaseSensitive = CaseSensitive;
    e.LastUse = Clock;
    try {
      e.Mask = std::make_unique<TWideMask>(Text, Brackets, CaseSensitive);
    } catch (const EWideMaskException&) {
      // Drops the evicted entry's mask, which would otherwise answer for the new text. The null
      // stays cached, so the invalid text is not compiled again while the entry lasts.
      e.Mask.reset();
    }
    return e.Mask.get();
  }
};

thread_local TMaskCache ThreadMaskCache;

} // namespace

bool WideMaskMatches(const UnicodeString& Filename, const UnicodeString& Mask, bool AllowSets) {
  static const ShortString tagMWM("MWM"), tagX1("MWMX1"), tagX2("MWMX2");
  Checkpoint(tagMWM);
  const bool cs = GetCaseSensitiveMode();
  if (!ContainsChar(Mask, u'*') && !ContainsChar(Mask, u'?')) {
    Checkpoint(tagX1);
    return NamesEqual(Filename, Mask, cs);
  }
  Checkpoint(tagX2);
  if (const TWideMask* m = ThreadMaskCache.Get(Mask, false, cs); m && m->Matches(Filename))
    return true;
  if (AllowSets && ContainsChar(Mask, u'[') && ContainsChar(Mask, u']')) {
    const TWideMask* m = ThreadMaskCache.Get(Mask, true, cs);
    return m && m->Matches(Filename);
  }
  return false;
}

// Each object may stand in the list only once, as every non-null slot is deleted. A null List is
// accepted, so a second call does nothing.
void FreeStringListWithObjects(TStringList*& List) {
  if (!List) return;
  for (int32_t i = 0; i < List->Count(); ++i) {
    TObject* o = List->Objects(i);
    if (!o) continue;
    // Emptied before the delete, so the list never holds a pointer to a destroyed object.
    List->SetObjects(i, nullptr);
    delete o;
  }
  delete List;
  List = nullptr;
}

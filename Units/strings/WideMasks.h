// Wildcard masks on UTF-16 file names: "*" (any run), "?" (one character)
// and, where asked for, character sets in square brackets ("[a-c]",
// "[!0-9]"). A mask is compiled once into match states; callers that test
// many names keep a TMaskObject. Letter case is ignored unless the thread is
// in case-sensitive mode (GetCaseSensitiveMode) when the mask is compiled.
#pragma once

#include <cstdint>
#include <memory>

#include "Classes.h"
#include "SysUtils.h"

// "'%s' is an invalid mask at (%d)": the mask and the 1-based position.
QV_DECLARE_EXCEPTION(EWideMaskException, Exception)

// Most states that may follow a "*"; one more makes the mask invalid.
constexpr int32_t MaxWideMaskWildcards = 30;

enum class TMaskStateKind : uint8_t { Literal, AnyChar, CharSet };

// One compiled state. A literal 0 ends the mask (the end of the name).
struct TMaskState {
  bool SkipTo = false; // preceded by "*"
  TMaskStateKind Kind = TMaskStateKind::Literal;
  char16_t LoChar = 0; // literal, lower-case form
  char16_t UpChar = 0; // literal, upper-case form
  bool Negate = false; // set: "[!...]"
  // Set: one bit per UTF-16 code (65536 bits), owned by the state.
  std::unique_ptr<uint64_t[]> CharSet;

  bool SetHas(char16_t C) const { return (CharSet[C >> 6] >> (C & 63)) & 1u; }
};

class TWideMask : public TObject {
public:
  // ProcessBrackets off takes "[" literally. Raises EWideMaskException.
  TWideMask(const UnicodeString& WideMaskValue, bool ProcessBrackets, bool ACaseSensitiveMode);
  ~TWideMask() override;
  TWideMask(const TWideMask&) = delete;
  TWideMask& operator=(const TWideMask&) = delete;

  bool Matches(const UnicodeString& Filename) const;
  bool Matches(const char16_t* Name, size_t Len) const;

  // The state array and its length (the end state included).
  std::unique_ptr<TMaskState[]> FWideMask;
  int32_t FSize = 0;

private:
  // The last "*" state when no "*" follows it (-1 otherwise): what comes
  // after it must stand at the very end of the name, FTailLen characters.
  int32_t FTailStart = -1;
  int32_t FTailLen = 0;
};

// A mask kept for many names: the text compiled with "[" literal and, when
// it holds "[" and "]", once more with character sets; a name matches when
// either matches.
class TMaskObject : public TObject {
public:
  // Takes the thread's case mode now; raises EWideMaskException.
  explicit TMaskObject(const UnicodeString& Mask);
  ~TMaskObject() override;
  TMaskObject(const TMaskObject&) = delete;
  TMaskObject& operator=(const TMaskObject&) = delete;

  // Without "*" and "?" the name must equal the mask in the name order.
  bool Matches(const UnicodeString& Filename) const;

  std::unique_ptr<TWideMask> CMask1; // "[" taken literally
  std::unique_ptr<TWideMask> CMask2; // with sets; only when HasBrackets
  bool HasPathDelim = false;         // "\" or "/" in the mask
  bool HasWildCards = false;         // "*" or "?"
  bool HasBrackets = false;          // "[" and "]"
  UnicodeString WideMask;
  bool UserBool = false; // for the owner's use
  bool FCaseSensitiveMode = false;
};

// The same decision as a TMaskObject in the thread's current case mode; an
// invalid mask counts as no match and never raises. Compiled forms of the
// last few masks are kept per thread, so repeated masks are not parsed again.
bool WideMaskMatches(const UnicodeString& Filename, const UnicodeString& Mask, bool AllowSets);

// Frees every object the list holds, then the list; List becomes nullptr.
void FreeStringListWithObjects(TStringList*& List);

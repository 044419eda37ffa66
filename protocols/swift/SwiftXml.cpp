/*
 * Turns XML text into a tree of TElement in one forward pass, and escapes text for the other
 * direction. Parse makes a TParser for the one call; its cursor At is shared by the reading steps,
 * and Element calls itself for each child, so the tree follows the nesting of the markup. Fail
 * throws with At as the offset, which ends the parse without handing out a partial tree. The
 * finders walk the finished tree and return pointers into it, good only while that tree lives
 * unchanged.
 */
#include "SwiftXml.h"

#include <cstdint>
#include <cstring>

namespace swiftxml {

// The parser keeps repeated attributes, so of two with one name the earlier wins here.
const std::string* TElement::Attribute(const std::string& N) const {
  for (const auto& A : Attributes)
    if (A.first == N) return &A.second;
  return nullptr;
}

const TElement* TElement::Child(const std::string& N) const {
  for (const auto& C : Children)
    if (C->Name == N) return C.get();
  return nullptr;
}

// Searches depth first, in document order, and does not test the element itself: in
// <a><b><x/></b><x/></a> the x inside b is found before the direct child.
const TElement* TElement::Find(const std::string& N) const {
  for (const auto& C : Children) {
    if (C->Name == N) return C.get();
    if (const TElement* F = C->Find(N)) return F;
  }
  return nullptr;
}

namespace {

// Holds a reference to the text, not a copy, so the text must outlive the parser. At only moves
// forward, so one parser reads one document.
class TParser {
public:
  explicit TParser(const std::string& T) : S(T) {}

  std::unique_ptr<TElement> Document() {
    SkipProlog();
    if (At >= S.size() || S[At] != '<') Fail("no root element");
    auto Root = Element(0);
    SkipMisc();
    if (At != S.size()) Fail("text after the root element");
    return Root;
  }

private:
  [[noreturn]] void Fail(const char* What) {
    throw EXmlError(std::string("XML reply not readable at byte ") + std::to_string(At) + ": " +
                    What);
  }
  // At may equal S.size(), which compares as unequal; beyond it compare would throw
  // std::out_of_range, so no step may move At past the end.
  bool Starts(const char* P) const { return S.compare(At, std::strlen(P), P) == 0; }
  void SkipBlanks() {
    while (At < S.size() && (S[At] == ' ' || S[At] == '\t' || S[At] == '\r' || S[At] == '\n'))
      ++At;
  }
  void SkipPast(const char* End) {
    const size_t P = S.find(End, At);
    if (P == std::string::npos) Fail("unterminated markup");
    At = P + std::strlen(End);
  }
  // Comments, processing instructions and blanks.
  void SkipMisc() {
    for (;;) {
      SkipBlanks();
      if (Starts("<?"))
        SkipPast("?>");
      else if (Starts("<!--"))
        SkipPast("-->");
      else
        return;
    }
  }
  void SkipProlog() {
    if (Starts("\xEF\xBB\xBF")) At += 3;
    SkipMisc();
    if (Starts("<!DOCTYPE")) {
      SkipPast(">");
      SkipMisc();
    }
  }
  // The colon belongs to the name, so prefixes stay in it and a search must include them. Bytes
  // from 0x80 on are taken so that UTF-8 names pass whole; the cast is needed where char is
  // signed.
  static bool NameChar(char C) {
    return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '_' ||
           C == '-' || C == '.' || C == ':' || static_cast<unsigned char>(C) >= 0x80;
  }
  std::string Name() {
    const size_t From = At;
    while (At < S.size() && NameChar(S[At]))
      ++At;
    if (At == From) Fail("a name was expected");
    return S.substr(From, At - From);
  }
  // Example: 0x20AC takes the three-byte branch and gives E2 82 AC.
  static void PutUtf8(std::string& Out, uint32_t C) {
    if (C < 0x80) {
      Out += char(C);
    } else if (C < 0x800) {
      Out += char(0xC0 | (C >> 6));
      Out += char(0x80 | (C & 0x3F));
    } else if (C < 0x10000) {
      Out += char(0xE0 | (C >> 12));
      Out += char(0x80 | ((C >> 6) & 0x3F));
      Out += char(0x80 | (C & 0x3F));
    } else {
      Out += char(0xF0 | (C >> 18));
      Out += char(0x80 | ((C >> 12) & 0x3F));
      Out += char(0x80 | ((C >> 6) & 0x3F));
      Out += char(0x80 | (C & 0x3F));
    }
  }
  // At points at "&".
  void Reference(std::string& Out) {
    // The limit of 12 bytes keeps a stray "&" from swallowing text up to some distant ";".
    const size_t Semi = S.find(';', At);
    if (Semi == std::string::npos || Semi - At > 12) Fail("unterminated reference");
    const std::string R = S.substr(At + 1, Semi - At - 1);
    At = Semi + 1;
    if (R == "amp")
      Out += '&';
    else if (R == "lt")
      Out += '<';
    else if (R == "gt")
      Out += '>';
    else if (R == "quot")
      Out += '"';
    else if (R == "apos")
      Out += '\'';
    else if (R.size() > 1 && R[0] == '#') {
      const bool Hex = R[1] == 'x';
      const std::string Digits = R.substr(Hex ? 2 : 1);
      if (Digits.empty()) Fail("empty character reference");
      uint32_t C = 0;
      for (char D : Digits) {
        int V = -1;
        if (D >= '0' && D <= '9')
          V = D - '0';
        else if (Hex && D >= 'a' && D <= 'f')
          V = D - 'a' + 10;
        else if (Hex && D >= 'A' && D <= 'F')
          V = D - 'A' + 10;
        if (V < 0) Fail("bad character reference");
        C = C * (Hex ? 16 : 10) + uint32_t(V);
        // Checked after every digit, not at the end: C never exceeds 0x10FFFF before the next
        // multiplication, so a long row of digits cannot wrap around 32 bits.
        if (C > 0x10FFFF) Fail("character reference out of range");
      }
      PutUtf8(Out, C);
    } else {
      Fail("unknown entity");
    }
  }
  // Entered with At on "<", left with At just past the element. The depth limit bounds the
  // recursion, so deeply nested input ends in an EXmlError and not in an exhausted stack.
  std::unique_ptr<TElement> Element(int Depth) {
    if (Depth > 64) Fail("elements nested too deep");
    ++At; // '<'
    auto E = std::make_unique<TElement>();
    E->Name = Name();
    for (;;) {
      SkipBlanks();
      if (At >= S.size()) Fail("unterminated tag");
      if (Starts("/>")) {
        At += 2;
        return E;
      }
      if (S[At] == '>') {
        ++At;
        break;
      }
      std::string N = Name();
      SkipBlanks();
      if (At >= S.size() || S[At] != '=') Fail("'=' expected");
      ++At;
      SkipBlanks();
      if (At >= S.size() || (S[At] != '"' && S[At] != '\'')) Fail("quoted value expected");
      const char Q = S[At++];
      std::string V;
      while (At < S.size() && S[At] != Q) {
        if (S[At] == '<') Fail("'<' in an attribute value");
        if (S[At] == '&')
          Reference(V);
        else
          V += S[At++];
      }
      if (At >= S.size()) Fail("unterminated attribute value");
      ++At;
      E->Attributes.emplace_back(std::move(N), std::move(V));
    }
    for (;;) {
      if (At >= S.size()) Fail("unterminated element");
      // The special forms are tested before the plain "<": Element would fail on "/", "!" or "?",
      // where it expects a name.
      if (Starts("</")) {
        At += 2;
        if (Name() != E->Name) Fail("closing tag of another element");
        SkipBlanks();
        if (At >= S.size() || S[At] != '>') Fail("'>' expected");
        ++At;
        return E;
      }
      if (Starts("<!--")) {
        SkipPast("-->");
      } else if (Starts("<![CDATA[")) {
        const size_t End = S.find("]]>", At + 9);
        if (End == std::string::npos) Fail("unterminated CDATA");
        // CDATA is copied as it stands; references inside it are not decoded.
        E->Text += S.substr(At + 9, End - At - 9);
        At = End + 3;
      } else if (Starts("<?")) {
        SkipPast("?>");
      } else if (S[At] == '<') {
        E->Children.push_back(Element(Depth + 1));
      } else if (S[At] == '&') {
        Reference(E->Text);
      } else {
        // Text around children is joined: <a>x<b/>y</a> gives "xy" for a. Blanks and line breaks
        // between children are kept too.
        E->Text += S[At++];
      }
    }
  }

  const std::string& S;
  size_t At = 0;
};

} // namespace

std::unique_ptr<TElement> Parse(const std::string& Text) {
  return TParser(Text).Document();
}

// Works byte by byte in one pass, so its own "&" is not escaped again; text already escaped is,
// "&lt;" becoming "&amp;lt;".
std::string Escape(const std::string& Text) {
  std::string O;
  for (char C : Text) {
    switch (C) {
    case '&':
      O += "&amp;";
      break;
    case '<':
      O += "&lt;";
      break;
    case '>':
      O += "&gt;";
      break;
    case '"':
      O += "&quot;";
      break;
    case '\'':
      O += "&apos;";
      break;
    default:
      O += C;
    }
  }
  return O;
}

} // namespace swiftxml

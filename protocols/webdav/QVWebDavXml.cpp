#include "QVWebDavXml.h"

#include <cstring>

#include "Hex.h"
#include "QVAnsiStringUtils.h"

namespace {

const AnsiString BadServerResponse = "Bad server response";

char UpperASCII(char C) {
  return C >= 'a' && C <= 'z' ? static_cast<char>(C - 'a' + 'A') : C;
}

bool StartsWithText(const AnsiString& S, size_t At, const char* Prefix) {
  const size_t N = std::strlen(Prefix);
  if (At > S.size() || S.size() - At < N) return false;
  for (size_t i = 0; i < N; ++i)
    if (UpperASCII(S[At + i]) != UpperASCII(Prefix[i])) return false;
  return true;
}

bool IsControl(unsigned char B) {
  return B < 0x20 || B == 0x7F;
}

// Blanks and control characters at both ends.
AnsiString TrimControl(const AnsiString& S) {
  size_t B = 0, E = S.size();
  while (B < E && static_cast<unsigned char>(S[B]) <= 0x20)
    ++B;
  while (E > B && static_cast<unsigned char>(S[E - 1]) <= 0x20)
    --E;
  return S.substr(B, E - B);
}

bool IsXMLSpace(char C) {
  return C == ' ' || C == '\t' || C == '\r' || C == '\n';
}

[[noreturn]] void RaiseInvalid(const AnsiString& What, const AnsiString& Text) {
  throw EQVWebDAVError("Invalid " + What + ": " + Text, -202, AnsiString());
}

void AppendUTF8(AnsiString& R, uint32_t CP) {
  UnicodeString W;
  if (CP >= 0x10000)
    W = {static_cast<char16_t>(0xD800 + ((CP - 0x10000) >> 10)),
         static_cast<char16_t>(0xDC00 + ((CP - 0x10000) & 0x3FF))};
  else
    W = {static_cast<char16_t>(CP)};
  R += UTF8Encode(W);
}

// The XML layer reads "&#233;" as the single byte 233 (its own files are
// 8-bit); in a UTF-8 reply it is the character, so such references become
// UTF-8 first. Only characters from U+0080 on: none of them is markup.
AnsiString UTF8CharacterReferences(const AnsiString& S) {
  AnsiString R;
  size_t From = 0;
  for (;;) {
    const size_t Amp = S.find("&#", From);
    if (Amp == AnsiString::npos) break;
    size_t P = Amp + 2;
    const bool Hex = P < S.size() && (S[P] == 'x' || S[P] == 'X');
    if (Hex) ++P;
    uint32_t V = 0;
    size_t Digits = 0;
    for (; P < S.size() && Digits < 8; ++P, ++Digits) {
      const int D = HexDigitValue(S[P]);
      if (D < 0 || (!Hex && D > 9)) break;
      V = V * (Hex ? 16 : 10) + static_cast<uint32_t>(D);
    }
    const bool Valid = Digits > 0 && P < S.size() && S[P] == ';' && V >= 0x80 && V <= 0x10FFFF &&
                       !(V >= 0xD800 && V <= 0xDFFF);
    if (!Valid) {
      R.append(S, From, Amp + 2 - From);
      From = Amp + 2;
      continue;
    }
    R.append(S, From, Amp - From);
    AppendUTF8(R, V);
    From = P + 1;
  }
  if (From == 0) return S;
  R.append(S, From, AnsiString::npos);
  return R;
}

// The XML layer reads comments, CDATA sections and document type
// declarations by the first ">" they hold, so that markup inside them would
// become elements. Comments and the declaration go, a CDATA section becomes
// the escaped text it stands for.
AnsiString WithoutMarkupDeclarations(const AnsiString& S) {
  if (S.find("<!") == AnsiString::npos) return S;
  AnsiString R;
  R.reserve(S.size());
  size_t From = 0;
  for (;;) {
    const size_t Lt = S.find("<!", From);
    if (Lt == AnsiString::npos) break;
    R.append(S, From, Lt - From);
    if (S.compare(Lt, 4, "<!--") == 0) {
      const size_t End = S.find("-->", Lt + 4);
      if (End == AnsiString::npos) return R; // cut off: the root stays open
      From = End + 3;
    } else if (S.compare(Lt, 9, "<![CDATA[") == 0) {
      const size_t End = S.find("]]>", Lt + 9);
      if (End == AnsiString::npos) return R;
      for (size_t i = Lt + 9; i < End; ++i) {
        const char C = S[i];
        R += C == '&' ? "&amp;" : C == '<' ? "&lt;" : C == '>' ? "&gt;" : AnsiString(1, C);
      }
      From = End + 3;
    } else {
      // A declaration: to its ">", over quoted texts and an internal subset.
      size_t i = Lt + 2;
      int Depth = 0;
      char Quote = 0;
      for (; i < S.size(); ++i) {
        const char C = S[i];
        if (Quote != 0) {
          if (C == Quote) Quote = 0;
        } else if (C == '"' || C == '\'') {
          Quote = C;
        } else if (C == '[') {
          ++Depth;
        } else if (C == ']') {
          if (Depth > 0) --Depth;
        } else if (C == '>' && Depth == 0) {
          break;
        }
      }
      if (i >= S.size()) return R;
      From = i + 1;
    }
  }
  R.append(S, From, AnsiString::npos);
  return R;
}

// The encoding the declaration at the start of Text names; empty when none.
AnsiString DeclaredEncoding(const AnsiString& Text) {
  const size_t End = Text.find("?>");
  const AnsiString Decl = Text.substr(0, End);
  const size_t E = Decl.find("encoding");
  if (E == AnsiString::npos) return AnsiString();
  size_t P = Decl.find_first_of("\"'", E);
  if (P == AnsiString::npos) return AnsiString();
  const size_t Q = Decl.find(Decl[P], P + 1);
  if (Q == AnsiString::npos) return AnsiString();
  return Decl.substr(P + 1, Q - P - 1);
}

// Whether Text (without comments) ends, but for blanks, with the end of
// Root: its end tag, or its own start tag closed by "/>" when it holds nothing.
bool EndsWithRootElement(const AnsiString& Text, IXMLDomNode* Root) {
  size_t End = Text.size();
  while (End > 0 && IsXMLSpace(Text[End - 1]))
    --End;
  const size_t Lt = End == 0 ? AnsiString::npos : Text.rfind('<', End - 1);
  if (Lt == AnsiString::npos || Text[End - 1] != '>') return false;
  const AnsiString Last = Text.substr(Lt, End - Lt);
  const AnsiString QName = Root->NameSpace() + Root->Name();
  if (Last.compare(0, QName.size() + 2, "</" + QName) == 0) {
    for (size_t i = QName.size() + 2; i + 1 < Last.size(); ++i)
      if (!IsXMLSpace(Last[i])) return false;
    return true;
  }
  return !Root->HasChild() && Last.compare(0, QName.size() + 1, "<" + QName) == 0 &&
         Last.size() > QName.size() + 2 && Last[Last.size() - 2] == '/' &&
         (IsXMLSpace(Last[QName.size() + 1]) || Last[QName.size() + 1] == '/');
}

bool SameTextASCII(const AnsiString& A, const char* B) {
  return A.size() == std::strlen(B) && StartsWithText(A, 0, B);
}

int32_t ChildCount(IXMLDomNode* Node) {
  const IXMLDomNodeList* L = Node->childNodes();
  return L == nullptr ? 0 : L->Count();
}

IXMLDomNode* ChildAt(IXMLDomNode* Node, int32_t Index) {
  return Node->childNodes()->GetNode(Index);
}

// A multi-status reply's root: its name spaces start the list anew.
void BeginMultiStatus(TQVWebDAVNameSpaceList& NameSpaces, IXMLDomNode* Root,
                      const AnsiString& ResponseText) {
  NameSpaces.Clear();
  if (Root == nullptr || Root->Name() != "multistatus")
    throw EQVWebDAVError(BadServerResponse, -201, ResponseText);
  ReadWebDAVNameSpaces(NameSpaces, Root);
}

// Visits the elements below Root in document order; Visit answers whether
// to go on below the element. Without recursion: a reply that nests without
// end must not exhaust the stack.
template <class F> void WalkBelow(IXMLDomNode* Root, F Visit) {
  struct TFrame {
    IXMLDomNode* Node;
    int32_t Next;
  };
  std::vector<TFrame> Stack{{Root, 0}};
  while (!Stack.empty()) {
    TFrame& Top = Stack.back();
    if (Top.Next >= ChildCount(Top.Node)) {
      Stack.pop_back();
      continue;
    }
    IXMLDomNode* C = ChildAt(Top.Node, Top.Next++);
    if (Visit(C)) Stack.push_back({C, 0});
  }
}

// Reads the name-space declarations of every element below Root; a prop
// element is handed to OnProp with its parent and grandparent and not
// walked further.
template <class F>
void WalkProps(TQVWebDAVNameSpaceList& NameSpaces, IXMLDomNode* Root, int64_t MissingCode,
               const AnsiString& ResponseText, F OnProp) {
  WalkBelow(Root, [&](IXMLDomNode* C) {
    ReadWebDAVNameSpaces(NameSpaces, C);
    if (C->Name() != "prop") return true;
    IXMLDomNode* Parent = C->Parent();
    IXMLDomNode* Grand = Parent == nullptr ? nullptr : Parent->Parent();
    // A resource without href cannot be told from another: better no
    // listing than one with a nameless entry.
    if (Grand == nullptr || WebDAVChild(Grand, "href") == nullptr)
      throw EQVWebDAVError(BadServerResponse, MissingCode, ResponseText);
    OnProp(C, Parent, Grand);
    return false;
  });
}

void DropFailedEntries(TQVWebDAVPropertyList& Properties) {
  for (int32_t i = Properties.Count(); i-- > 0;)
    if (Properties.Items(i)->StatusCode() >= 400) Properties.Delete(i);
}

// Status line and description of a propstat or response element.
struct TStatus {
  int32_t Code;
  AnsiString Description;
};

TStatus StatusOf(IXMLDomNode* Element) {
  const AnsiString Line = WebDAVChildText(Element, "status");
  return {WebDAVStatusCode(Line),
          WebDAVStatusText(WebDAVChildText(Element, "responsedescription"), Line)};
}

// The text after the first blank of the trimmed line, trimmed; empty when
// the line has no blank.
AnsiString AfterFirstBlank(const AnsiString& StatusLine) {
  const AnsiString L = TrimControl(StatusLine);
  const size_t B = L.find(' ');
  return B == AnsiString::npos ? AnsiString() : TrimControl(L.substr(B + 1));
}

} // namespace

// ===========================================================================
// Request texts

AnsiString WebDAVXmlText(const AnsiString& S, const char* What) {
  // Controls other than tab and line breaks cannot stand in XML 1.0 at all.
  for (const char C : S)
    if (static_cast<unsigned char>(C) < 0x20 && C != '\t' && C != '\n' && C != '\r')
      RaiseInvalid(What, S);
  return XMLEscapeMarkupAnsi(S, true);
}

bool IsWebDAVXmlName(const AnsiString& S) {
  // Prefix and local name are each a name of their own.
  bool AtStart = true;
  int Colons = 0;
  for (const char C : S) {
    const unsigned char B = static_cast<unsigned char>(C);
    const bool Start = (B >= 'A' && B <= 'Z') || (B >= 'a' && B <= 'z') || B == '_' || B >= 0x80;
    if (B == ':') {
      if (AtStart || ++Colons > 1) return false;
      AtStart = true;
      continue;
    }
    if (!(Start || (!AtStart && ((B >= '0' && B <= '9') || B == '.' || B == '-')))) return false;
    AtStart = false;
  }
  return !AtStart;
}

AnsiString WebDAVXMLHeader(const AnsiString& CharSet) {
  AnsiString R = "<?xml version=\"1.0\"";
  if (!CharSet.empty()) {
    if (!IsWebDAVXmlName(CharSet)) RaiseInvalid("character set", CharSet);
    R += " encoding=\"" + CharSet + "\"";
  }
  return R + "?>";
}

AnsiString WebDAVQualifyName(const AnsiString& Name, const AnsiString& Prefix) {
  const AnsiString Q =
      Name.find(':') != AnsiString::npos || Prefix.empty() ? Name : Prefix + ":" + Name;
  if (!IsWebDAVXmlName(Q)) RaiseInvalid("property name", Name);
  return Q;
}

AnsiString WebDAVPropNames(const std::vector<AnsiString>& Names, const AnsiString& Prefix) {
  AnsiString R;
  for (const AnsiString& N : Names)
    R += "<" + WebDAVQualifyName(N, Prefix) + "/>";
  return R;
}

namespace {

// name="value" pairs after an element name, each value escaped.
AnsiString EscapedAttributes(const AnsiString& Text, const AnsiString& WholeName) {
  AnsiString R;
  size_t P = 0;
  for (;;) {
    while (P < Text.size() && IsXMLSpace(Text[P]))
      ++P;
    if (P >= Text.size()) return R;
    const size_t Eq = Text.find('=', P);
    if (Eq == AnsiString::npos) RaiseInvalid("property name", WholeName);
    const AnsiString AttrName = Text.substr(P, Eq - P);
    if (!IsWebDAVXmlName(AttrName) || Eq + 1 >= Text.size())
      RaiseInvalid("property name", WholeName);
    const char Quote = Text[Eq + 1];
    const size_t Close =
        Quote == '"' || Quote == '\'' ? Text.find(Quote, Eq + 2) : AnsiString::npos;
    if (Close == AnsiString::npos) RaiseInvalid("property name", WholeName);
    R += " " + AttrName + "=\"" +
         WebDAVXmlText(Text.substr(Eq + 2, Close - Eq - 2), "property name") + "\"";
    P = Close + 1;
    if (P < Text.size() && !IsXMLSpace(Text[P])) RaiseInvalid("property name", WholeName);
  }
}

} // namespace

AnsiString WebDAVPropValues(const std::vector<AnsiString>& Names,
                            const std::vector<AnsiString>& Values, bool SpecialSyntax,
                            const AnsiString& NameSpace, const AnsiString& DavPrefix) {
  if (Names.size() != Values.size())
    throw EQVWebDAVError("The property set is invalid", -202, AnsiString());
  const AnsiString Q = NameSpace.empty() ? DavPrefix : NameSpace;
  AnsiString R;
  for (size_t i = 0; i < Names.size(); ++i) {
    AnsiString Element = Names[i], Attributes;
    if (SpecialSyntax) {
      size_t Sp = 0;
      while (Sp < Element.size() && !IsXMLSpace(Element[Sp]))
        ++Sp;
      Attributes = EscapedAttributes(Element.substr(Sp), Names[i]);
      Element.erase(Sp);
    }
    const AnsiString QName = WebDAVQualifyName(Element, Q);
    R += "<" + QName + Attributes + ">" + WebDAVXmlText(Values[i], "property value") + "</" +
         QName + ">";
  }
  return R;
}

AnsiString WebDAVHeaderLine(const AnsiString& Name, const AnsiString& Value) {
  for (const char C : Value)
    if (IsControl(static_cast<unsigned char>(C)) && C != '\t')
      RaiseInvalid("text in the request header " + Name, Value);
  return Name + ": " + Value + "\r\n";
}

AnsiString WebDAVIfHeader(const std::vector<AnsiString>& LockTokens, const AnsiString& Tag) {
  // A token or tag holding "<" or ">" would end its production early.
  auto Check = [](const AnsiString& S) {
    if (S.find_first_of("<>") != AnsiString::npos) RaiseInvalid("text in the request header If", S);
  };
  AnsiString R;
  Check(Tag);
  for (const AnsiString& T : LockTokens) {
    Check(T);
    R += WebDAVHeaderLine("If", (Tag.empty() ? AnsiString() : "<" + Tag + ">") + "(<" + T + ">)");
  }
  return R;
}

AnsiString WebDAVDepthHeader(TQVWebDAVDepth Depth) {
  if (Depth == wdDefault || Depth > wdInfinity) return AnsiString();
  return AnsiString("Depth: ") + WebDAVDepthText[Depth] + "\r\n";
}

// ===========================================================================
// Replies

void NormaliseWebDAVReplyBody(AnsiString& Body) {
  if (Body.size() >= 3 && Body.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    Body.erase(0, 3);
    return;
  }
  if (Body.size() < 2) return;
  const bool LE = Body[0] == '\xFF' && Body[1] == '\xFE';
  const bool BE = Body[0] == '\xFE' && Body[1] == '\xFF';
  if (!LE && !BE) return;
  UnicodeString W;
  W.reserve(Body.size() / 2);
  for (size_t i = 2; i + 1 < Body.size(); i += 2) {
    const uint8_t A = static_cast<uint8_t>(Body[i]), B = static_cast<uint8_t>(Body[i + 1]);
    W += static_cast<char16_t>(LE ? (B << 8) | A : (A << 8) | B);
  }
  AnsiString U = UTF8Encode(W);
  // The declaration must not name the encoding the text no longer has.
  for (size_t P = 0; (P = U.find_first_of("\"'", P)) != AnsiString::npos;) {
    if (P + 7 < U.size() && StartsWithText(U, P + 1, "utf-16") && U[P + 7] == U[P]) {
      U.replace(P + 1, 6, "utf-8");
      P += 7;
    } else {
      ++P;
    }
  }
  Body = std::move(U);
}

bool WebDAVReplyIsUTF8(const AnsiString& Body) {
  const AnsiString First = Body.substr(0, Body.find('\n'));
  for (size_t i = 0; i + 5 <= First.size(); ++i)
    if (StartsWithText(First, i, "UTF-8")) return true;
  return false;
}

IXMLDomNode* LoadWebDAVReply(const AnsiString& Body, IXMLDomDocument& Doc) {
  size_t Lead = 0;
  while (Lead < Body.size() && IsXMLSpace(Body[Lead]))
    ++Lead;
  AnsiString Text = StartsWithText(Body, Lead, "<?XML")
                        ? Body.substr(Lead)
                        : "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + Body;
  const AnsiString Encoding = DeclaredEncoding(Text);
  Text = WithoutMarkupDeclarations(Text);
  if (Encoding.empty() || SameTextASCII(Encoding, "utf-8")) Text = UTF8CharacterReferences(Text);
  Doc.validateOnParse = false;
  Doc.loadXML(Text);
  IXMLDomNode* Top = Doc.Root();
  for (int32_t i = 0; i < ChildCount(Top); ++i) {
    IXMLDomNode* N = ChildAt(Top, i);
    if (N->Name().empty() || N->Name()[0] == '?') continue;
    // The layer reads a cut-off text without complaint; a listing cut off
    // must not pass for a whole one.
    if (!EndsWithRootElement(Text, N))
      throw EQVWebDAVError(BadServerResponse, -201,
                           "The reply ends before its element " + N->NameSpace() + N->Name() +
                               " is closed (length of response:" + std::to_string(Body.size()) +
                               ")");
    return N;
  }
  throw EQVWebDAVError(
      BadServerResponse, -201,
      "No XML element in the reply (length of response:" + std::to_string(Body.size()) + ")");
}

int32_t WebDAVStatusCode(const AnsiString& StatusLine) {
  // The reason phrase may be empty: "HTTP/1.1 404" is still a 404.
  const AnsiString Rest = AfterFirstBlank(StatusLine);
  const AnsiString Digits = Rest.substr(0, Rest.find(' '));
  if (Digits.empty() || Digits.size() > 3) return 0;
  int32_t V = 0;
  for (const char C : Digits) {
    if (C < '0' || C > '9') return 0;
    V = V * 10 + (C - '0');
  }
  return V;
}

AnsiString WebDAVStatusText(const AnsiString& Description, const AnsiString& StatusLine) {
  const AnsiString D = TrimControl(Description);
  if (!D.empty()) return D;
  const AnsiString Rest = AfterFirstBlank(StatusLine);
  const size_t B = Rest.find(' ');
  return B == AnsiString::npos ? AnsiString() : TrimControl(Rest.substr(B + 1));
}

IXMLDomNode* WebDAVChild(IXMLDomNode* Node, const char* AName) {
  if (Node == nullptr) return nullptr;
  for (int32_t i = 0; i < ChildCount(Node); ++i)
    if (ChildAt(Node, i)->Name() == AName) return ChildAt(Node, i);
  return nullptr;
}

AnsiString WebDAVChildText(IXMLDomNode* Node, const char* AName) {
  const IXMLDomNode* C = WebDAVChild(Node, AName);
  return C == nullptr ? AnsiString() : TrimControl(C->Value());
}

void ReadWebDAVNameSpaces(TQVWebDAVNameSpaceList& List, IXMLDomNode* Node) {
  if (Node->AttrStr().empty()) return; // parsed without attributes
  TIEDXMLAttributes* A = Node->Attr();
  for (int32_t i = 0; i < A->Count(); ++i) {
    AnsiString Name, Value;
    A->GetAttrData(i, Name, Value);
    if (Name.size() > 6 && StartsWithText(Name, 0, "xmlns:")) List.Add(Name.substr(6), Value);
  }
}

void ParseWebDAVPropertyReply(TQVWebDAVNameSpaceList& NameSpaces, TQVWebDAVPropertyList& Properties,
                              IXMLDomNode* Root, const AnsiString& ResponseText,
                              const TQVWebDAVPropertyEvent& OnProperty, TObject* Sender,
                              bool DropFailed) {
  Properties.Clear();
  BeginMultiStatus(NameSpaces, Root, ResponseText);
  WalkProps(NameSpaces, Root, -1, ResponseText,
            [&](IXMLDomNode* Prop, IXMLDomNode* PropStat, IXMLDomNode* Response) {
              const AnsiString Uri = WebDAVChildText(Response, "href");
              const TStatus S = StatusOf(PropStat);
              for (int32_t i = 0; i < ChildCount(Prop); ++i) {
                IXMLDomNode* E = ChildAt(Prop, i);
                AnsiString Value = E->Value();
                if (Value.empty() && ChildCount(E) > 0) Value = ChildAt(E, 0)->Name();
                TQVWebDAVProperty* P = Properties.Add();
                P->Fill(Uri, S.Code, S.Description, E->Name(), Value);
                if (OnProperty) OnProperty(Sender, *P, E->Xml());
              }
            });
  if (DropFailed) DropFailedEntries(Properties);
}

void ParseWebDAVMultiStatus(TQVWebDAVNameSpaceList& NameSpaces, TQVWebDAVPropertyList& Properties,
                            IXMLDomNode* Root, const AnsiString& ResponseText) {
  Properties.Clear();
  BeginMultiStatus(NameSpaces, Root, ResponseText);
  for (int32_t i = 0; i < ChildCount(Root); ++i) {
    IXMLDomNode* R = ChildAt(Root, i);
    ReadWebDAVNameSpaces(NameSpaces, R);
    if (R->Name() != "response") continue;
    if (WebDAVChild(R, "href") == nullptr)
      throw EQVWebDAVError(BadServerResponse, -1, ResponseText);
    const TStatus S = StatusOf(R);
    Properties.Add()->Fill(WebDAVChildText(R, "href"), S.Code, S.Description, AnsiString(),
                           AnsiString());
  }
}

void CheckWebDAVMultiStatusErrors(const TQVWebDAVPropertyList& Properties,
                                  const AnsiString& ResponseText) {
  // A failed dependency (424) follows from another entry's failure: that
  // one is the cause the caller acts on (a lock is worth a retry).
  for (const bool Dependent : {false, true})
    for (int32_t i = 0; i < Properties.Count(); ++i) {
      const TQVWebDAVProperty* P = Properties.Items(i);
      if (P->StatusCode() >= 400 && (Dependent || P->StatusCode() != 424))
        throw EQVWebDAVError(P->Description() + " - error occured while processing " + P->Uri() +
                                 (P->Name().empty() ? AnsiString() : " " + P->Name()),
                             P->StatusCode(), ResponseText);
    }
}

namespace {

void FillActiveLock(TQVWebDAVLock& Lock, IXMLDomNode* A, const AnsiString& ResponseText) {
  Lock.TimeOut = WebDAVChildText(A, "timeout");
  IXMLDomNode* Token = WebDAVChild(A, "locktoken");
  if (Token == nullptr) throw EQVWebDAVError(BadServerResponse, -201, ResponseText);
  Lock.LockToken = WebDAVChildText(Token, "href");
  if (IXMLDomNode* T = WebDAVChild(A, "locktype"); T != nullptr && ChildCount(T) > 0)
    Lock.LockType = ChildAt(T, 0)->Name();
  if (IXMLDomNode* O = WebDAVChild(A, "owner")) Lock.Owner = WebDAVChildText(O, "href");
  if (IXMLDomNode* S = WebDAVChild(A, "lockscope"); S != nullptr && ChildCount(S) > 0) {
    const AnsiString& Scope = ChildAt(S, 0)->Name();
    if (Scope == "exclusive")
      Lock.LockScope = wsExclusive;
    else if (Scope == "shared")
      Lock.LockScope = wsShared;
  }
}

} // namespace

bool ParseWebDAVActiveLock(TQVWebDAVLock& Lock, IXMLDomNode* Element,
                           const AnsiString& ResponseText) {
  // Every activelock in document order fills the lock (no descent into it).
  WalkBelow(Element, [&](IXMLDomNode* C) {
    if (C->Name() != "activelock") return true;
    FillActiveLock(Lock, C, ResponseText);
    return false;
  });
  // The answer is that of the last child, all the way down.
  for (IXMLDomNode* N = Element; ChildCount(N) > 0;) {
    N = ChildAt(N, ChildCount(N) - 1);
    if (N->Name() == "activelock") return true;
  }
  return false;
}

void ParseWebDAVLockReply(TQVWebDAVNameSpaceList& NameSpaces, TQVWebDAVLockList& Locks,
                          IXMLDomNode* Root, const AnsiString& ResponseText) {
  Locks.Clear();
  BeginMultiStatus(NameSpaces, Root, ResponseText);
  WalkProps(NameSpaces, Root, -201, ResponseText,
            [&](IXMLDomNode* Prop, IXMLDomNode* PropStat, IXMLDomNode* Response) {
              TQVWebDAVLock* L = Locks.Add();
              L->Uri = WebDAVChildText(Response, "href");
              const TStatus S = StatusOf(PropStat);
              L->StatusCode = S.Code;
              L->Description = S.Description;
              if (!ParseWebDAVActiveLock(*L, Prop, ResponseText)) Locks.Delete(Locks.Count() - 1);
            });
  for (int32_t i = 0; i < Locks.Count(); ++i) {
    const TQVWebDAVLock* L = Locks.Items(i);
    if (L->StatusCode >= 400)
      throw EQVWebDAVError(L->Description + " - error occured while processing " + L->Uri + " " +
                               L->LockToken,
                           L->StatusCode, ResponseText);
  }
}

AnsiString WebDAVDecodeHref(const AnsiString& Href) {
  AnsiString R;
  R.reserve(Href.size());
  for (size_t i = 0; i < Href.size(); ++i) {
    if (Href[i] == '%' && i + 2 < Href.size() && HexDigitValue(Href[i + 1]) >= 0 &&
        HexDigitValue(Href[i + 2]) >= 0) {
      R += static_cast<char>(HexDigitValue(Href[i + 1]) * 16 + HexDigitValue(Href[i + 2]));
      i += 2;
    } else {
      R += Href[i];
    }
  }
  return R;
}

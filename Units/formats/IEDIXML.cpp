#include "IEDIXML.h"

#include <atomic>
#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "IEDproc.h"
#include "QVAnsiStrings.h"
#include "QVAnsiStringUtils.h"

namespace {

// Program-wide node numbers; informational only.
std::atomic<int32_t> NodeCounter{0};

char UpperASCII(char C) {
  return C >= 'a' && C <= 'z' ? static_cast<char>(C - 'a' + 'A') : C;
}

bool SameTextASCII(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (UpperASCII(A[i]) != UpperASCII(B[i])) return false;
  return true;
}

// Equal apart from letter case: by characters for UTF-8 texts, else by bytes
// with ASCII case (so two different non-UTF-8 texts never compare equal).
bool SameTextUserLocale(const AnsiString& A, const AnsiString& B) {
  if (A == B) return true;
  if (IsValidUTF8(A.data(), A.size()) && IsValidUTF8(B.data(), B.size())) {
    const UnicodeString WA = UTF8Decode(A), WB = UTF8Decode(B);
    if (WA.size() != WB.size()) return false;
    for (size_t i = 0; i < WA.size(); ++i)
      if (UpCaseW(WA[i]) != UpCaseW(WB[i])) return false;
    return true;
  }
  return SameTextASCII(A, B);
}

// XML separates names and attributes by any white space, not only blanks.
bool IsXMLSpace(char C) {
  return C == ' ' || C == '\t' || C == '\r' || C == '\n';
}

AnsiString TrimXMLSpace(std::string_view S) {
  size_t B = 0, E = S.size();
  while (B < E && IsXMLSpace(S[B]))
    ++B;
  while (E > B && IsXMLSpace(S[E - 1]))
    --E;
  return AnsiString(S.substr(B, E - B));
}

// Bytes [Pos, Pos + Len) of S, clipped to S: recorded lengths never read
// outside the buffer.
AnsiString SafeSub(const AnsiString& S, int64_t Pos, int64_t Len) {
  if (Pos < 0 || Len <= 0 || Pos >= static_cast<int64_t>(S.size())) return AnsiString();
  return S.substr(static_cast<size_t>(Pos), static_cast<size_t>(Len));
}

[[noreturn]] void RaiseIndex(int32_t Index) {
  throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
}

// Frees nodes and all their descendants without recursion, so that very deep
// trees (hostile or broken input nests without end) cannot exhaust the stack.
void FreeNodeTrees(std::vector<IXMLDomNode*>& Work);

void WriteChunked(TStream* Stream, const AnsiString& S) {
  if (Stream == nullptr) return;
  size_t Done = 0;
  while (Done < S.size()) {
    const size_t N = std::min<size_t>(S.size() - Done, 1u << 30);
    Stream->WriteBuffer(S.data() + Done, static_cast<int32_t>(N));
    Done += N;
  }
}

} // namespace

// ===========================================================================
// IXMLDomNodeList

IXMLDomNodeList::~IXMLDomNodeList() {
  Clear();
}

IXMLDomNode* IXMLDomNodeList::GetNode(int32_t Index) const {
  return static_cast<IXMLDomNode*>(Items(Index));
}

IXMLDomNode* IXMLDomNodeList::Search(const AnsiString& Text, int32_t Depth,
                                     TSearchFlags Flags) const {
  for (int32_t i = 0; i < Count(); ++i)
    if (IXMLDomNode* R = GetNode(i)->Search(Text, Depth, Flags)) return R;
  return nullptr;
}

void IXMLDomNodeList::SaveToStream(TStream* Stream) const {
  for (int32_t i = 0; i < Count(); ++i)
    GetNode(i)->SaveToStream(Stream);
}

void IXMLDomNodeList::Clear() {
  if (NotOurNodes || Count() == 0) {
    TList::Clear();
    return;
  }
  std::vector<IXMLDomNode*> Work;
  Work.reserve(Count());
  // Popped from the back: the last node is freed first.
  for (int32_t i = 0; i < Count(); ++i)
    Work.push_back(GetNode(i));
  TList::Clear();
  FreeNodeTrees(Work);
}

namespace {

void FreeNodeTrees(std::vector<IXMLDomNode*>& Work) {
  while (!Work.empty()) {
    IXMLDomNode* N = Work.back();
    Work.pop_back();
    if (N == nullptr) continue;
    if (IXMLDomNodeList* L = N->childNodes()) {
      if (!L->NotOurNodes)
        for (int32_t i = 0; i < L->Count(); ++i)
          Work.push_back(L->GetNode(i));
      L->TList::Clear();
    }
    delete N; // its list is empty now: no recursion
  }
}

} // namespace

// ===========================================================================
// TIEDXMLAttributes

void TIEDXMLAttributes::CheckIndex(int32_t Index) const {
  if (Index < 0 || Index >= Length()) RaiseIndex(Index);
}

int32_t TIEDXMLAttributes::PosByIdx(int32_t Index) const {
  if (Index < 0 || Index > Length()) RaiseIndex(Index);
  int64_t P = 0;
  for (int32_t i = 0; i < Index; ++i)
    P += int64_t(FItems[i].NameLen) + FItems[i].ValueLen + 4;
  return static_cast<int32_t>(P);
}

void TIEDXMLAttributes::GetAttrData(int32_t Index, AnsiString& Name, AnsiString& Value) const {
  CheckIndex(Index);
  const int64_t P = PosByIdx(Index);
  const TAttrRec& R = FItems[Index];
  Name = SafeSub(FBuffer, P + 1, R.NameLen);
  Value = SafeSub(FBuffer, P + 1 + R.NameLen + 2, R.ValueLen);
}

TXMLAttributeItem TIEDXMLAttributes::Get_Item(int32_t Index) const {
  TXMLAttributeItem I;
  GetAttrData(Index, I.nodeName, I.nodeValue);
  return I;
}

AnsiString TIEDXMLAttributes::GetAttrStr(int32_t Index) const {
  AnsiString N, V;
  GetAttrData(Index, N, V);
  return N + "=" + IEDXMLAttrQuote + V + IEDXMLAttrQuote;
}

int32_t TIEDXMLAttributes::AttrByName(const AnsiString& Name, int32_t& Pos) const {
  const AnsiString Key = Name + "=";
  int64_t P = 0;
  for (int32_t i = 0; i < Length(); ++i) {
    if (SameTextASCII(SafeSub(FBuffer, P + 1, static_cast<int64_t>(Key.size())), Key)) {
      Pos = static_cast<int32_t>(P);
      return i;
    }
    P += int64_t(FItems[i].NameLen) + FItems[i].ValueLen + 4;
  }
  Pos = -1;
  return -1;
}

int32_t TIEDXMLAttributes::AttrByName(const AnsiString& Name) const {
  int32_t Pos;
  return AttrByName(Name, Pos);
}

AnsiString TIEDXMLAttributes::GetAttr(const AnsiString& Name) const {
  const int32_t I = AttrByName(Name);
  if (I < 0) return AnsiString();
  AnsiString N, V;
  GetAttrData(I, N, V);
  return V;
}

void TIEDXMLAttributes::SetAttr(const AnsiString& Name, const AnsiString& Value) {
  if (Name.empty()) return;
  const AnsiString Entry = " " + Name + "=" + IEDXMLAttrQuote + Value + IEDXMLAttrQuote;
  const TAttrRec Rec{static_cast<int32_t>(Name.size()), static_cast<int32_t>(Value.size())};
  int32_t Pos;
  const int32_t I = AttrByName(Name, Pos);
  if (I < 0) {
    FItems.push_back(Rec);
    FBuffer += Entry;
    return;
  }
  const size_t OldLen = size_t(FItems[I].NameLen) + FItems[I].ValueLen + 4;
  FBuffer.replace(static_cast<size_t>(Pos), OldLen, Entry);
  FItems[I] = Rec;
}

void TIEDXMLAttributes::AddAttribute(const AnsiString& Name, const AnsiString& Value) {
  const AnsiString N = TrimAnsi(Name);
  if (N.empty()) return;
  AnsiString V = Value;
  if (V.size() >= 2 && V.front() == '\'' && V.back() == '\'')
    V = DequotedStrAnsi(V, '\'');
  else
    V = DequotedStrAnsi(V, '"');
  FItems.push_back({static_cast<int32_t>(N.size()), static_cast<int32_t>(V.size())});
  FBuffer += " " + N + "=" + IEDXMLAttrQuote + V + IEDXMLAttrQuote;
}

void TIEDXMLAttributes::Clear() {
  FItems.clear();
  FBuffer.clear();
}

void TIEDXMLAttributes::Assign(const TIEDXMLAttributes* Source) {
  if (Source == this) return;
  if (Source == nullptr) {
    Clear();
    return;
  }
  FItems = Source->FItems;
  FBuffer = Source->FBuffer;
}

void TIEDXMLAttributes::SetContent(const AnsiString& Text) {
  Clear();
  const AnsiString S = Text + " ";
  size_t Start = 0;
  char Quote = 0;
  auto AddPiece = [this, &S](size_t From, size_t To) {
    const std::string_view Piece(S.data() + From, To - From);
    const size_t Eq = Piece.find('=');
    if (Eq == std::string_view::npos)
      AddAttribute(AnsiString(Piece), AnsiString());
    else
      AddAttribute(AnsiString(Piece.substr(0, Eq)), AnsiString(Piece.substr(Eq + 1)));
  };
  for (size_t i = 0; i < S.size(); ++i) {
    const char C = S[i];
    if (Quote != 0) {
      if (C == Quote) Quote = 0;
      continue;
    }
    // Double quotes switch anywhere; an apostrophe only opens a value that
    // starts with it (name='value'), so an apostrophe inside an unquoted
    // value does not swallow the attributes after it.
    if (C == '"' || (C == '\'' && i > Start && S[i - 1] == '=')) {
      Quote = C;
      continue;
    }
    if (IsXMLSpace(C) && i != Start) {
      AddPiece(Start, i);
      Start = i + 1;
    }
  }
  // A piece left open by a missing closing quote is dropped.
}

// ===========================================================================
// IXMLDomNode

IXMLDomNode::IXMLDomNode(const AnsiString& AName)
    : FName(AName), FID(NodeCounter.fetch_add(1, std::memory_order_relaxed) + 1) {}

IXMLDomNode::~IXMLDomNode() {
  if (FNodes != nullptr) {
    IXMLDomNodeList* L = FNodes;
    FNodes = nullptr;
    std::vector<IXMLDomNode*> Work;
    if (!L->NotOurNodes)
      for (int32_t i = 0; i < L->Count(); ++i)
        Work.push_back(L->GetNode(i));
    L->TList::Clear();
    delete L;
    FreeNodeTrees(Work);
  }
  delete FAttr;
}

IXMLDomNode* IXMLDomNode::Add(IXMLDomNode* ANode) {
  if (ANode == nullptr) return nullptr;
  ANode->FParent = this;
  ANode->FIndent = FIndent + 1;
  Nodes()->Add(ANode);
  return ANode;
}

IXMLDomNode* IXMLDomNode::Add(const AnsiString& TagText) {
  IXMLDomNode* N = Add(new IXMLDomNode());
  N->SetTagText(TagText);
  return N;
}

void IXMLDomNode::SetName(const AnsiString& Value) {
  if (!SameTextUserLocale(Value, FName)) SetQualifiedName(Value);
}

void IXMLDomNode::SetValue(const AnsiString& Value) {
  if (!SameTextUserLocale(Value, FValue)) SetValueText(Value);
}

void IXMLDomNode::SetValue(int64_t Value) {
  SetValue(AnsiString(std::to_string(Value)));
}

TIEDXMLAttributes* IXMLDomNode::Attr() {
  if (FAttr == nullptr) {
    FAttr = new TIEDXMLAttributes();
    FAttr->SetContent(FAttrStr);
  }
  return FAttr;
}

void IXMLDomNode::SetAttr(const TIEDXMLAttributes* Source) {
  Attr()->Assign(Source);
  FAttrStr.clear();
}

IXMLDomNodeList* IXMLDomNode::Nodes() {
  if (FNodes == nullptr) FNodes = new IXMLDomNodeList();
  return FNodes;
}

IXMLDomNode* IXMLDomNode::firstChild() const {
  return FNodes != nullptr && FNodes->Count() > 0 ? FNodes->GetNode(0) : nullptr;
}

IXMLDomNode* IXMLDomNode::nextSibling() const {
  if (FParent == nullptr || FParent->FNodes == nullptr) return nullptr;
  const IXMLDomNodeList* L = FParent->FNodes;
  const int32_t I = L->IndexOf(const_cast<IXMLDomNode*>(this));
  if (I < 0 || I + 1 >= L->Count()) return nullptr;
  return L->GetNode(I + 1);
}

AnsiString IXMLDomNode::getAttribute(const AnsiString& AName) {
  return Attr()->GetAttr(AName);
}

IXMLDomNode* IXMLDomNode::GetNode(const AnsiString& AName) {
  if (FNodes != nullptr)
    if (IXMLDomNode* R = FNodes->Search(AName, 1, TSearchFlags())) return R;
  if (!FAutoCreate) return nullptr;
  // Named exactly as asked, so that the next lookup finds it again.
  return Add(new IXMLDomNode(AName));
}

IXMLDomNode* IXMLDomNode::Search(const AnsiString& AText, int32_t Depth, TSearchFlags Flags) {
  struct TItem {
    IXMLDomNode* Node;
    int32_t Depth;
    TSearchFlags Flags;
  };
  // Depth-first, children in order; an explicit stack keeps deep trees safe.
  std::vector<TItem> Stack{{this, Depth, Flags}};
  while (!Stack.empty()) {
    const TItem It = Stack.back();
    Stack.pop_back();
    if (It.Depth <= 0) continue;
    TSearchFlags F = It.Flags;
    if (F.Contains(schExcludeSelf))
      F = F.Without(schExcludeSelf);
    else if (It.Node->IsSame(AText, F))
      return It.Node;
    if (It.Depth > 1 && It.Node->FNodes != nullptr)
      for (int32_t i = It.Node->FNodes->Count() - 1; i >= 0; --i)
        Stack.push_back({It.Node->FNodes->GetNode(i), It.Depth - 1, F});
  }
  return nullptr;
}

bool IXMLDomNode::IsSame(const AnsiString& AText, TSearchFlags Flags) const {
  if (!Flags.Contains(schPartial)) return SameTextASCII(FName, AText);
  AnsiString N = FName, T = AText;
  for (char& C : N)
    C = UpperASCII(C);
  for (char& C : T)
    C = UpperASCII(C);
  return N.find(T) != AnsiString::npos;
}

bool IXMLDomNode::HasChild() const {
  return FNodes != nullptr && FNodes->Count() > 0;
}

bool IXMLDomNode::IsSingle() const {
  return !HasChild() && FValue.empty();
}

void IXMLDomNode::MoveTo(IXMLDomNode* ANode) {
  if (ANode == nullptr || ANode == this) return;
  Detach();
  ANode->Add(this);
}

void IXMLDomNode::Detach() {
  if (FParent != nullptr && FParent->FNodes != nullptr) FParent->FNodes->Remove(this);
}

void IXMLDomNode::DetachChild(IXMLDomNode* ANode) {
  if (FNodes != nullptr) FNodes->Remove(ANode);
}

void IXMLDomNode::Delete() {
  Clear();
  Detach();
  delete this;
}

void IXMLDomNode::Clear() {
  if (FNodes != nullptr) {
    IXMLDomNodeList* L = FNodes;
    FNodes = nullptr;
    delete L; // frees the children (iteratively)
  }
  delete FAttr;
  FAttr = nullptr;
  FValue.clear();
  FAttrStr.clear();
}

const AnsiString& IXMLDomNode::AttrTextForOutput() const {
  return FAttr != nullptr ? FAttr->Content() : FAttrStr;
}

AnsiString IXMLDomNode::Xml() {
  AnsiString R = "<" + FName + ">";
  const AnsiString A = TrimXMLSpace(AttrTextForOutput());
  if (!A.empty()) R += " " + A;
  if (!FValue.empty()) R += " = " + FValue;
  return R;
}

void IXMLDomNode::SaveToStream(TStream* Stream) {
  AnsiString Out;
  auto Prefix = [&Out](const IXMLDomNode* N) {
    if (!IEDXMLIndentOn) return;
    Out += IEDXMLLineBreak;
    if (N->FIndent > 1)
      Out.append(size_t(std::min(N->FIndent - 1, IEDXMLMaxIndentLevels)) * IEDXMLIndentBlanks, ' ');
  };
  // Writes the start tag; true when the element has content to close.
  auto Open = [&](const IXMLDomNode* N) {
    Prefix(N);
    Out += '<';
    Out += N->FNameSpace;
    Out += N->FName;
    Out += N->AttrTextForOutput();
    if (!N->HasChild() && N->FValue.empty()) {
      if (!N->FName.empty() && N->FName[0] == '!')
        Out += "-->";
      else if (!N->FName.empty() && N->FName[0] == '?')
        Out += "?>";
      else
        Out += "/>";
      return false;
    }
    Out += '>';
    Out += EncodeXMLTextAnsi(N->FValue);
    return true;
  };
  auto Close = [&](const IXMLDomNode* N) {
    if (N->HasChild()) Prefix(N);
    Out += "</";
    Out += N->FNameSpace;
    Out += N->FName;
    Out += '>';
  };
  struct TFrame {
    const IXMLDomNode* Node;
    int32_t Next;
  };
  std::vector<TFrame> Stack;
  if (Open(this)) Stack.push_back({this, 0});
  while (!Stack.empty()) {
    const IXMLDomNode* N = Stack.back().Node;
    const int32_t I = Stack.back().Next;
    if (N->FNodes != nullptr && I < N->FNodes->Count()) {
      ++Stack.back().Next;
      const IXMLDomNode* C = N->FNodes->GetNode(I);
      if (Open(C)) Stack.push_back({C, 0});
    } else {
      Close(N);
      Stack.pop_back();
    }
    if (Out.size() >= (1u << 16)) {
      WriteChunked(Stream, Out);
      Out.clear();
    }
  }
  WriteChunked(Stream, Out);
}

void IXMLDomNode::SetTagText(const AnsiString& TagText) {
  std::string_view T(TagText);
  if (!T.empty() && T.front() == '<') T.remove_prefix(1);
  if (!T.empty() && T.back() == '>') T.remove_suffix(1);
  if (!T.empty() && (T.back() == '/' || T.back() == '?')) T.remove_suffix(1);
  size_t Sp = 0;
  while (Sp < T.size() && !IsXMLSpace(T[Sp]))
    ++Sp;
  SetQualifiedName(AnsiString(T.substr(0, Sp)));
  SetAttributeText(Sp < T.size() ? AnsiString(T.substr(Sp + 1)) : AnsiString());
}

void IXMLDomNode::SetQualifiedName(const AnsiString& QName) {
  const size_t C = QName.find(':');
  if (C == AnsiString::npos) {
    FName = QName;
    return;
  }
  FNameSpace = QName.substr(0, C + 1);
  FName = QName.substr(C + 1);
}

void IXMLDomNode::SetAttributeText(const AnsiString& AText) {
  const AnsiString T = TrimXMLSpace(AText);
  FAttrStr = T.empty() ? AnsiString() : " " + T;
  if (FAttr != nullptr) {
    FAttr->SetContent(FAttrStr);
    FAttrStr.clear();
  }
}

void IXMLDomNode::SetValueText(const AnsiString& AText) {
  FValue = AText.empty() ? AText : DecodeHTML(AText, false);
}

IXMLDomNode* IXMLDomNode::nextNode() {
  throw Exception("IXMLDomNode.nextNode");
}

IXMLDomDocument* IXMLDomNode::ownerDocument() {
  throw Exception("IXMLDomNode.ownerDocument");
}

IXMLDomNode* IXMLDomNode::AppendChild(IXMLDomNode*) {
  throw Exception("IXMLDomNode.AppendChild");
}

void IXMLDomNode::setAttribute(const AnsiString&, const AnsiString&) {
  throw Exception("IXMLDOMElement.setAttribute");
}

void IXMLDomNode::removeAttribute(const AnsiString&) {
  throw Exception("removeAttribute");
}

// ===========================================================================
// IXMLDomDocument

IXMLDomDocument::IXMLDomDocument()
    : parseError(new IXMLDOMParseError()), FRootNode(new IXMLDomNode("root")) {}

IXMLDomDocument::~IXMLDomDocument() {
  delete FRootNode;
  delete parseError;
}

void IXMLDomDocument::ClearRoot() {
  FRootNode->Clear();
  // A text with more closing than opening tags renames the root; the next
  // load starts from a clean one.
  FRootNode->FName = "root";
  FRootNode->FNameSpace.clear();
}

void IXMLDomDocument::ParseInto(IXMLDomNode* Root) {
  const char* B = FXMLBuffer;
  if (B == nullptr || Root == nullptr) return;
  const size_t N = std::strlen(B);
  constexpr size_t None = static_cast<size_t>(-1);
  IXMLDomNode* Parent = Root;
  IXMLDomNode* Last = Root;
  size_t TextStart = None;
  bool Skip = false;

  auto Make = [&](size_t Lt, size_t Gt, bool BecomesParent) {
    const AnsiString Tag(B + Lt, Gt - Lt + 1);
    IXMLDomNode* Node;
    if (Parent != nullptr) {
      Node = Parent->Add(Tag);
    } else {
      // More closing than opening tags came before: the last node is reused.
      Node = Last;
      Node->SetTagText(Tag);
    }
    Last = Node;
    TextStart = Gt + 1;
    if (BecomesParent) Parent = Node;
  };

  size_t Pos = 0;
  while (Pos < N) {
    const void* L = std::memchr(B + Pos, '<', N - Pos);
    if (L == nullptr) break;
    const size_t Lt = static_cast<const char*>(L) - B;
    if (Lt + 1 >= N) break; // "<" at the very end
    const void* G = std::memchr(B + Lt + 1, '>', N - Lt - 1);
    if (G == nullptr) break; // unterminated tag
    const size_t Gt = static_cast<const char*>(G) - B;
    Pos = Gt + 1;
    const char C = B[Lt + 1]; // Lt + 1 <= Gt
    if (C == '!') {
      Skip = true;
      continue;
    }
    if (C == '/') {
      if (Parent == nullptr) continue;
      if (Parent->FNodes == nullptr)
        Parent->SetValueText(TextStart == None ? AnsiString()
                                               : AnsiString(B + TextStart, Lt - TextStart));
      Last = Parent;
      Parent = Parent->FParent;
      TextStart = Gt + 1;
      continue;
    }
    if (C == '?') {
      Make(Lt, Gt, false);
      continue;
    }
    const char E = B[Gt - 1]; // Gt - 1 >= Lt
    if (E == '-' || E == ']') {
      if (Skip)
        Skip = false;
      else
        Make(Lt, Gt, false);
      continue;
    }
    Make(Lt, Gt, !(E == '/' || E == '?'));
  }
}

void IXMLDomDocument::SetBuffer(const char* P) {
  ClearRoot();
  FXMLBuffer = P;
}

void IXMLDomDocument::Parse() {
  ClearRoot();
  if (FXMLBuffer != nullptr && *FXMLBuffer != 0) ParseInto(FRootNode);
}

void IXMLDomDocument::SetContent(const AnsiString& Text) {
  SetBuffer(Text.c_str());
  Parse();
  FXMLBuffer = nullptr; // the caller's text is not kept
}

void IXMLDomDocument::loadXML(const AnsiString& Text) {
  parsed = false;
  SetContent(Text);
  parsed = true;
}

void IXMLDomDocument::LoadFromStream(TStream* Stream) {
  FStream = Stream;
  if (Stream == nullptr) return;
  const int64_t Pos = Stream->Position();
  const int64_t Size = Stream->Size();
  if (Pos >= 0 && Size >= 0 && Size - Pos <= 0) return;
  AnsiString Data;
  if (Pos >= 0 && Size >= 0) Data.reserve(static_cast<size_t>(Size - Pos));
  char Buf[65536];
  for (;;) {
    const int32_t Got = Stream->Read(Buf, sizeof Buf);
    if (Got <= 0) break;
    Data.append(Buf, static_cast<size_t>(Got));
  }
  if (Data.empty()) return;
  FOwnBuffer = std::move(Data);
  SetBuffer(FOwnBuffer.c_str());
  Parse();
}

void IXMLDomDocument::LoadFromFile(const UnicodeString& FileName) {
  TFileStream F(FileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(&F);
  FStream = nullptr; // the file stream ends here
}

void IXMLDomDocument::SaveToStream(TStream* Stream) {
  if (IXMLDomNodeList* L = FRootNode->childNodes()) L->SaveToStream(Stream);
}

AnsiString IXMLDomDocument::Content() {
  TStringStream S;
  SaveToStream(&S);
  // In one copy: DataString makes the text from the vector byte by byte.
  return AnsiString(static_cast<const char*>(S.Memory()), size_t(S.Size()));
}

void IXMLDomDocument::SaveToFile(const UnicodeString& FileName) {
  TStringStream S;
  SaveToStream(&S);
  S.SaveToFile(FileName);
}

IXMLDomNode* IXMLDomDocument::firstChild() const {
  return FRootNode->firstChild();
}

IXMLDomNodeList* IXMLDomDocument::selectNodes(const AnsiString& Mask) const {
  AnsiString M = Mask;
  const size_t Colon = M.find(':');
  if (Colon != AnsiString::npos) M.erase(0, Colon + 1);
  // "//" (any depth) in front of a name without prefix: names never start
  // with "/", so the mask means the name.
  const size_t First = M.find_first_not_of('/');
  M.erase(0, First == AnsiString::npos ? M.size() : First);
  bool Children = false;
  const size_t Star = M.find("/*");
  if (Star != AnsiString::npos) {
    M.erase(Star);
    Children = true;
  }
  IXMLDomNodeList* R = new IXMLDomNodeList();
  R->NotOurNodes = true;
  std::unordered_set<const IXMLDomNode*> Seen;
  const IXMLDomNodeList* Top = FRootNode->childNodes();
  for (int32_t t = 0; Top != nullptr && t < Top->Count(); ++t) {
    const IXMLDomNodeList* Cands = Top->GetNode(t)->childNodes();
    for (int32_t c = 0; Cands != nullptr && c < Cands->Count(); ++c) {
      IXMLDomNode* Cand = Cands->GetNode(c);
      if (Cand->Name() != M) continue;
      if (!Children) {
        R->Add(Cand);
        continue;
      }
      const IXMLDomNodeList* Kids = Cand->childNodes();
      for (int32_t k = 0; Kids != nullptr && k < Kids->Count(); ++k)
        if (Seen.insert(Kids->GetNode(k)).second) R->Add(Kids->GetNode(k));
    }
  }
  return R;
}

void IXMLDomDocument::transformNodeToObject(TObject*, TObject*) {
  throw Exception("transformNodeToObject");
}

void IXMLDomDocument::CreateCDATASection(const AnsiString&) {
  throw Exception("CreateCDATASection");
}

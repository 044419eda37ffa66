// A small, forgiving XML reader with a DOM-shaped tree (IXMLDomDocument,
// IXMLDomNode, IXMLDomNodeList, loadXML, selectNodes, getAttribute ...). It
// does not validate: tags are found by scanning for "<" and ">", elements nest
// by their order, and a closing tag closes the current element whatever its
// name. Malformed text never raises; it just ends the scan. All texts are
// 8-bit, byte for byte from the input; text content is entity-decoded with
// DecodeHTML. The tree can be written back as indented XML.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "Classes.h"
#include "SysUtils.h"

class IXMLDomNode;
class IXMLDomDocument;

// Output settings of the writer.
constexpr bool IEDXMLIndentOn = true;
constexpr int IEDXMLIndentBlanks = 4;
// Levels below this depth share its indentation: the written text stays
// linear in the size of the tree however deep it nests.
constexpr int32_t IEDXMLMaxIndentLevels = 64;
inline const AnsiString IEDXMLLineBreak = "\r\n";
constexpr char IEDXMLAttrQuote = '"';

// ---------------------------------------------------------------------------
// Search flags

enum TSearchFlag : uint8_t {
  schPartial = 0,     // the name matches when it contains the searched text
  schExcludeSelf = 1, // the starting node is not tested
};

struct TSearchFlags {
  uint8_t Bits = 0;
  constexpr TSearchFlags() = default;
  constexpr TSearchFlags(std::initializer_list<TSearchFlag> Flags) {
    for (TSearchFlag F : Flags)
      Bits |= uint8_t(1u << F);
  }
  constexpr bool Contains(TSearchFlag F) const { return (Bits >> F) & 1; }
  constexpr TSearchFlags Without(TSearchFlag F) const {
    TSearchFlags R = *this;
    R.Bits &= uint8_t(~(1u << F));
    return R;
  }
};

// ---------------------------------------------------------------------------
// Node lists

// A list of nodes. When NotOurNodes is false (the default) clearing or freeing
// the list frees its nodes, last to first; result lists of selectNodes set it,
// so only the list is freed. Index errors raise EListError.
class IXMLDomNodeList : public TList {
public:
  IXMLDomNodeList() = default;
  ~IXMLDomNodeList() override;
  IXMLDomNodeList(const IXMLDomNodeList&) = delete;
  IXMLDomNodeList& operator=(const IXMLDomNodeList&) = delete;

  bool NotOurNodes = false;

  IXMLDomNode* GetNode(int32_t Index) const;
  int32_t Length() const { return Count(); }
  // Each node's Search in turn; the first hit, or nullptr.
  IXMLDomNode* Search(const AnsiString& Text, int32_t Depth, TSearchFlags Flags) const;
  void SaveToStream(TStream* Stream) const;
  void Clear();
};

// ---------------------------------------------------------------------------
// Attributes

struct TXMLAttributeItem {
  AnsiString nodeName;
  AnsiString nodeValue;
};

// The attributes of one node, kept in one buffer: each as a blank, the name,
// "=", a double quote, the value, a double quote. Index errors raise
// EListError. Buffer positions are 0-based offsets of an entry's blank.
class TIEDXMLAttributes : public TObject {
public:
  TIEDXMLAttributes() = default;
  TIEDXMLAttributes(const TIEDXMLAttributes&) = delete;
  TIEDXMLAttributes& operator=(const TIEDXMLAttributes&) = delete;

  int32_t Length() const { return static_cast<int32_t>(FItems.size()); }
  int32_t Count() const { return Length(); }
  TXMLAttributeItem Get_Item(int32_t Index) const;
  void GetAttrData(int32_t Index, AnsiString& Name, AnsiString& Value) const;
  // name="value"
  AnsiString GetAttrStr(int32_t Index) const;
  // The value of the first attribute named Name (letter case ignored); "" when absent.
  AnsiString GetAttr(const AnsiString& Name) const;
  // Replaces the value of an existing attribute in place, or appends one.
  // The value is stored as given.
  void SetAttr(const AnsiString& Name, const AnsiString& Value);
  // Index of the first attribute named Name (letter case ignored) and its
  // buffer position; -1 (and Pos -1) when absent.
  int32_t AttrByName(const AnsiString& Name, int32_t& Pos) const;
  int32_t AttrByName(const AnsiString& Name) const;
  int32_t PosByIdx(int32_t Index) const;
  // Appends one attribute: the name trimmed of bytes up to 32 (an empty name
  // adds nothing), the value without its enclosing quotes.
  void AddAttribute(const AnsiString& Name, const AnsiString& Value);
  virtual void Clear();
  // An exact copy of Source's list (nullptr empties it).
  void Assign(const TIEDXMLAttributes* Source);

  const AnsiString& Content() const { return FBuffer; }
  // Re-parses the list from an attribute text such as  a="1" b=2 .
  void SetContent(const AnsiString& Text);

private:
  struct TAttrRec {
    int32_t NameLen;
    int32_t ValueLen;
  };
  void CheckIndex(int32_t Index) const;
  std::vector<TAttrRec> FItems;
  AnsiString FBuffer;
};

// ---------------------------------------------------------------------------
// Nodes

class IXMLDomNode : public TObject {
public:
  // Every node gets the next number of a program-wide counter starting at 1.
  explicit IXMLDomNode(const AnsiString& AName = AnsiString());
  // Frees the children and the attribute list (not the parent's reference:
  // use Delete for a node that sits in a tree).
  ~IXMLDomNode() override;
  IXMLDomNode(const IXMLDomNode&) = delete;
  IXMLDomNode& operator=(const IXMLDomNode&) = delete;

  // Makes this node ANode's parent (depth + 1), appends it and answers it.
  virtual IXMLDomNode* Add(IXMLDomNode* ANode);
  // Creates a child from a tag text ("<" to ">") as the parser does.
  virtual IXMLDomNode* Add(const AnsiString& TagText);

  // Properties.
  const AnsiString& Name() const { return FName; }
  // Split at the first ":" unless only the letter case changes.
  void SetName(const AnsiString& Value);
  const AnsiString& NameSpace() const { return FNameSpace; }
  void SetNameSpace(const AnsiString& Value) { FNameSpace = Value; }
  const AnsiString& Value() const { return FValue; }
  // Stored and entity-decoded unless only the letter case changes.
  void SetValue(const AnsiString& Value);
  void SetValue(const char* Value) { SetValue(AnsiString(Value ? Value : "")); }
  void SetValue(int64_t Value);
  const AnsiString& Text() const { return FValue; }
  void SetText(const AnsiString& Value) { FValue = Value; }
  // The attribute list, created from the tag's attribute text on first use.
  TIEDXMLAttributes* Attr();
  // Copies Source's attributes (nullptr empties the list).
  void SetAttr(const TIEDXMLAttributes* Source);
  IXMLDomNode* Parent() const { return FParent; }
  // The child list, created when missing.
  IXMLDomNodeList* Nodes();
  bool AutoCreate() const { return FAutoCreate; }
  void SetAutoCreate(bool Value) { FAutoCreate = Value; }
  void* Data() const { return FData; }
  void SetData(void* Value) { FData = Value; }
  int32_t Indent() const { return FIndent; }
  int32_t ID() const { return FID; }
  // The raw attribute text: " " + the trimmed text of the tag, or "".
  const AnsiString& AttrStr() const { return FAttrStr; }

  // DOM names.
  const AnsiString& nodeName() const { return FName; }
  const AnsiString& baseName() const { return FName; }
  // The name's prefix with its colon ("D:"), not a namespace URI.
  const AnsiString& namespaceURI() const { return FNameSpace; }
  const AnsiString& nodeValue() const { return FValue; }
  IXMLDomNode* parentNode() const { return FParent; }
  IXMLDomNode* firstChild() const;
  IXMLDomNode* nextSibling() const;
  // nullptr for a node that never had children.
  IXMLDomNodeList* childNodes() const { return FNodes; }
  TIEDXMLAttributes* Attributes() { return Attr(); }
  AnsiString getAttribute(const AnsiString& AName);

  // The first direct child named AName (letter case ignored); when missing
  // and AutoCreate is on, a new empty child of that name; else nullptr.
  IXMLDomNode* GetNode(const AnsiString& AName);
  // Depth-first search, Depth levels deep (this node is level 1).
  IXMLDomNode* Search(const AnsiString& AText, int32_t Depth, TSearchFlags Flags);
  // schPartial: the name contains the text; else equal. ASCII letter case ignored.
  bool IsSame(const AnsiString& AText, TSearchFlags Flags) const;
  bool HasChild() const;
  bool IsSingle() const;

  // Detaches this node and adds it to ANode.
  void MoveTo(IXMLDomNode* ANode);
  // Removes this node from its parent's list; it keeps its parent reference.
  void Detach();
  void DetachChild(IXMLDomNode* ANode);
  // Clears, detaches and frees this node.
  void Delete();
  // Frees the children and the attributes, empties value and attribute text;
  // the name stays.
  void Clear();

  // One-line summary, not XML: "<name>", " " + attributes, " = " + value.
  AnsiString Xml();
  // The node and its children as indented XML.
  void SaveToStream(TStream* Stream);

  // Taking a tag apart, as the parser does.
  void SetTagText(const AnsiString& TagText);
  void SetQualifiedName(const AnsiString& QName);
  void SetAttributeText(const AnsiString& AText);
  // Stores the raw text, entity-decoded (blanks around it stay).
  void SetValueText(const AnsiString& AText);

  // Not supported; each raises Exception with its own name.
  [[noreturn]] IXMLDomNode* nextNode();
  [[noreturn]] IXMLDomDocument* ownerDocument();
  [[noreturn]] IXMLDomNode* AppendChild(IXMLDomNode* ANode);
  [[noreturn]] void setAttribute(const AnsiString& AName, const AnsiString& AValue);
  [[noreturn]] void removeAttribute(const AnsiString& AName);

private:
  friend class IXMLDomNodeList;
  friend class IXMLDomDocument;
  const AnsiString& AttrTextForOutput() const;

  AnsiString FName;
  AnsiString FNameSpace;
  IXMLDomNode* FParent = nullptr;
  IXMLDomNodeList* FNodes = nullptr;
  void* FData = nullptr;
  TIEDXMLAttributes* FAttr = nullptr;
  AnsiString FAttrStr;
  AnsiString FValue;
  bool FAutoCreate = true;
  int32_t FIndent = 0;
  int32_t FID = 0;
};

// ---------------------------------------------------------------------------
// Document

class IXMLDOMParseError : public TObject {
public:
  AnsiString Reason; // never filled: the reader does not validate
};

class IXMLDomDocument : public TObject {
public:
  IXMLDomDocument();
  ~IXMLDomDocument() override;
  IXMLDomDocument(const IXMLDomDocument&) = delete;
  IXMLDomDocument& operator=(const IXMLDomDocument&) = delete;

  // The scanner: fills Root from the text at XML().
  virtual void ParseInto(IXMLDomNode* Root);

  // Parses the text; it is not kept after the call.
  void loadXML(const AnsiString& Text);
  // Remembers the stream; reads and parses every byte after its position.
  // A missing or exhausted stream changes nothing.
  void LoadFromStream(TStream* Stream);
  // Raises the stream's EFOpenError when the file cannot be opened.
  void LoadFromFile(const UnicodeString& FileName);
  // Clears the root and takes P (zero-terminated) as the text to parse.
  void SetBuffer(const char* P);
  void Parse();
  // The root's children as indented XML.
  void SaveToStream(TStream* Stream);
  // Writes a temporary file next to FileName and renames it over the file.
  void SaveToFile(const UnicodeString& FileName);
  void Save(const UnicodeString& FileName) { SaveToFile(FileName); }

  // The root's first child (the XML declaration when the text has one).
  IXMLDomNode* firstChild() const;
  // Nodes matching a mask such as "Profile", "//aws:Contents/*": a new list
  // that does not own its nodes; the caller frees it.
  IXMLDomNodeList* selectNodes(const AnsiString& Mask) const;

  [[noreturn]] void transformNodeToObject(TObject* Stylesheet, TObject* Output);
  [[noreturn]] void CreateCDATASection(const AnsiString& Data);

  const char* XML() const { return FXMLBuffer; }
  IXMLDomNode* Root() const { return FRootNode; }
  AnsiString Content();
  void SetContent(const AnsiString& Text);

  bool validateOnParse = false;
  bool parsed = true;
  IXMLDOMParseError* parseError = nullptr;

private:
  void ClearRoot();

  IXMLDomNode* FRootNode = nullptr;
  TStream* FStream = nullptr;
  const char* FXMLBuffer = nullptr;
  AnsiString FOwnBuffer;
};

// XML reader: the text, then the tree walked, searched and written back.
// A mask for selectNodes and a search text may follow the document after a
// NUL byte.
#include <memory>

#include "FuzzCommon.h"
#include "IEDIXML.h"

namespace {
// Depth is bounded by the tree the input built; the walk touches every node.
void Walk(IXMLDomNode* N, int Depth) {
  if (!N || Depth > 10000) return;
  (void)N->Xml();
  TIEDXMLAttributes* A = N->Attr();
  for (int32_t i = 0; i < A->Length(); ++i) {
    AnsiString Name, Value;
    A->GetAttrData(i, Name, Value);
    (void)A->GetAttr(Name);
    (void)N->getAttribute(Name);
  }
  if (IXMLDomNodeList* L = N->childNodes())
    for (int32_t i = 0; i < L->Length(); ++i)
      Walk(L->GetNode(i), Depth + 1);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::TInput In(Data, Size);
  const std::string Text = In.Part();
  const std::string Mask = In.Part();
  const std::string Search = In.Rest();
  try {
    IXMLDomDocument Doc;
    Doc.loadXML(Text);
    Walk(Doc.Root(), 0);
    const AnsiString Written = Doc.Content();
    IXMLDomDocument Again;
    Again.loadXML(Written);
    Walk(Again.Root(), 0);
    if (!Mask.empty()) std::unique_ptr<IXMLDomNodeList>(Doc.selectNodes(Mask));
    if (!Search.empty() && Doc.Root()) {
      (void)Doc.Root()->Search(Search, 50, TSearchFlags{});
      (void)Doc.Root()->Search(Search, 50, TSearchFlags{schPartial});
    }
  } catch (const Exception&) {
  }
  return 0;
}

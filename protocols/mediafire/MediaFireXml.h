// The driver's look at the service's XML replies: the document's element
// and its children found by exact name (the reader's own lookups ignore
// letter case, the service's names do not).
#pragma once

#include <vector>

#include "IEDIXML.h"

namespace mediafire_xml {

// The element that holds the document: the first child of the reader's
// root that is not a declaration or a comment.
inline IXMLDomNode* DocElement(IXMLDomDocument& Doc) {
  IXMLDomNode* R = Doc.Root();
  if (!R || !R->childNodes()) return nullptr;
  for (int32_t I = 0; I < R->childNodes()->Length(); ++I) {
    IXMLDomNode* N = R->childNodes()->GetNode(I);
    if (N && !N->Name().empty() && N->Name()[0] != '?' && N->Name()[0] != '!') return N;
  }
  return nullptr;
}

inline std::vector<IXMLDomNode*> Children(IXMLDomNode* N) {
  std::vector<IXMLDomNode*> R;
  if (!N || !N->childNodes()) return R;
  for (int32_t I = 0; I < N->childNodes()->Length(); ++I)
    if (IXMLDomNode* C = N->childNodes()->GetNode(I)) R.push_back(C);
  return R;
}

// The direct child named Name, or nullptr.
inline IXMLDomNode* Child(IXMLDomNode* N, const AnsiString& Name) {
  for (IXMLDomNode* C : Children(N))
    if (C->Name() == Name) return C;
  return nullptr;
}

// The first element named Name below N, depth first, or nullptr.
inline IXMLDomNode* Find(IXMLDomNode* N, const AnsiString& Name) {
  for (IXMLDomNode* C : Children(N)) {
    if (C->Name() == Name) return C;
    if (IXMLDomNode* D = Find(C, Name)) return D;
  }
  return nullptr;
}

} // namespace mediafire_xml

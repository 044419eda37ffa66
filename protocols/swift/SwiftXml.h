// A small, strict reader of the XML an object store and its identity
// service answer with: elements, attributes, text and the five named and
// the numeric character references. Anything it cannot read is an error:
// a listing read only in part must never look whole.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace swiftxml {

class EXmlError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct TElement {
  std::string Name;
  std::vector<std::pair<std::string, std::string>> Attributes;
  // The element's own text (its children's not included), decoded.
  std::string Text;
  std::vector<std::unique_ptr<TElement>> Children;

  // The value of attribute N, or nullptr.
  const std::string* Attribute(const std::string& N) const;
  // The first child named N, or nullptr.
  const TElement* Child(const std::string& N) const;
  // The first element named N at any depth below, or nullptr.
  const TElement* Find(const std::string& N) const;
};

// The document's root element; throws EXmlError naming the byte offset of
// what is wrong.
std::unique_ptr<TElement> Parse(const std::string& Text);

// Text with &, <, >, " and ' as references (for attribute values).
std::string Escape(const std::string& Text);

} // namespace swiftxml

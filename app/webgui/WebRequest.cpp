#include "WebRequest.h"

#include <strings.h>

UnicodeString TWebRequest::Param(const UnicodeString& Name) const {
  for (const UnicodeString& Line : Params)
    if (Line.size() > Name.size() && Line[Name.size()] == u'=' && Line.starts_with(Name))
      return Line.substr(Name.size() + 1);
  return {};
}

AnsiString TWebRequest::Header(const AnsiString& Name) const {
  for (const auto& [N, V] : Headers)
    if (strcasecmp(N.c_str(), Name.c_str()) == 0) return V;
  return {};
}

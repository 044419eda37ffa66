// Reading WebDAV replies in tests: captured server replies from the
// fixtures, parsed the way the client parses them.
#pragma once

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "QVWebDavXml.h"
#include "TestSupport.h"

namespace webdavtest {

inline std::string ReadFixture(const std::string& Name) {
  std::ifstream In(FixturePath(Name), std::ios::binary);
  EXPECT_TRUE(In.good()) << Name;
  std::ostringstream S;
  S << In.rdbuf();
  return S.str();
}

// The property list of one reply, as the client fills it.
struct TParsedReply {
  TQVWebDAVNameSpaceList NameSpaces;
  TQVWebDAVPropertyList Properties{NameSpaces};
  IXMLDomDocument Doc;

  void Parse(const std::string& Body) {
    ParseWebDAVPropertyReply(NameSpaces, Properties, LoadWebDAVReply(Body, Doc), Body, nullptr,
                             nullptr);
  }
  // The values of one property, by decoded href, in reply order.
  std::vector<std::pair<std::string, std::string>> Values(const std::string& Name) const {
    std::vector<std::pair<std::string, std::string>> R;
    for (int32_t i = 0; i < Properties.Count(); ++i)
      if (Properties[i]->Name() == Name)
        R.emplace_back(WebDAVDecodeHref(Properties[i]->Uri()), Properties[i]->Value());
    return R;
  }
};

// Runs F and answers the EQVWebDAVError it raised; fails when it raised none.
template <class F> EQVWebDAVError CaughtWebDAVError(F&& Call) {
  try {
    Call();
  } catch (const EQVWebDAVError& E) {
    return E;
  }
  ADD_FAILURE() << "no EQVWebDAVError";
  return EQVWebDAVError("none", 0, "");
}

} // namespace webdavtest

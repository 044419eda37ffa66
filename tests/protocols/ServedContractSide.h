// A side whose server reads and writes the test's folder as another user
// (a test account or nobody): what the suite makes there is handed to that
// user, and a refused entry is one of mode 0.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "protocols/TraverserContract.h"

template <class TServer> struct TServedContractSide : TContractSide {
  TServer* Server = nullptr;
  // Every folder on the way and the entry belong to the server's user.
  void OwnPath(const std::string& Rel) {
    for (size_t I = 0; I <= Rel.size(); ++I)
      if (I == Rel.size() || Rel[I] == '/') Server->Own(Disk + "/" + Rel.substr(0, I));
  }
  void Folder(const std::string& Rel) override {
    TContractSide::Folder(Rel);
    OwnPath(Rel);
  }
  void File(const std::string& Rel, const std::string& Content) override {
    TContractSide::File(Rel, Content);
    OwnPath(Rel);
  }
  std::string WithRefused(const std::string& Rel,
                          const std::function<std::string()>& Body) override {
    const std::string P = Disk + "/" + Rel;
    if (::chmod(P.c_str(), 0) != 0) return "chmod failed";
    std::string R = Body();
    if (::chmod(P.c_str(), 0755) != 0) R += "chmod back failed";
    return R;
  }
};

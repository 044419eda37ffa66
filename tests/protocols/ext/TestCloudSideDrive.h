// The test cloud driver (tests/fakes/driver) as a side of protocol 16
// names it: the service's host and port are the side's server
// ("ext://account@127.0.0.1:port/base"), the account the side's user.
#pragma once

#include <memory>

#include "CloudSession.h"
#include "OrbProtocol.h"
#include "TestCloudDrive.h"

namespace orb_side {

class TSideTestCloudDrive : public TTestCloudDrive {
public:
  using TTestCloudDrive::TTestCloudDrive;
  void SetSessionData(TSessionData* S) override {
    TTestCloudDrive::SetSessionData(S);
    if (S && !S->StorageContainer.empty()) SetAPIBase(u"http://" + S->StorageContainer);
  }
};

inline const TOrbDriveClass& TestCloudDriveClass() {
  static const TOrbDriveClass& C = RegisterCloudDriveClass(std::make_unique<TOrbDriveClass>(
      "TestCloud", 0, false, [](TCloudProtocolLink* Owner, TCustomCloudStorage* Main) {
        return static_cast<TCustomCloudStorage*>(new TSideTestCloudDrive(Owner, Main));
      }));
  return C;
}

} // namespace orb_side

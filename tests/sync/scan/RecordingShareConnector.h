// A share connector that answers as told and writes down what it was asked:
// the outcomes a test needs that the machine cannot give (a kernel without
// SMB mounts here), for the connecting routine's rules. Installed for the
// life of the object.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "SyncNetworkConnection.h"

class TRecordingShareConnector : public TShareConnector {
public:
  TRecordingShareConnector() { SetShareConnector(this); }
  ~TRecordingShareConnector() override { SetShareConnector(nullptr); }
  TRecordingShareConnector(const TRecordingShareConnector&) = delete;
  TRecordingShareConnector& operator=(const TRecordingShareConnector&) = delete;

  int32_t Add(const UnicodeString& Remote, const UnicodeString& User, const UnicodeString& Password,
              UnicodeString& Why) override {
    Calls.push_back("add " + UTF8Encode(Remote) + " " + UTF8Encode(User) + " " +
                    UTF8Encode(Password));
    Why = u"told so";
    if (AddResults.empty()) return 0;
    const int32_t R = AddResults.front();
    AddResults.pop_front();
    return R;
  }
  int32_t Cancel(const UnicodeString& Name, UnicodeString& Why) override {
    Calls.push_back("cancel " + UTF8Encode(Name));
    Why.clear();
    for (const UnicodeString& C : Held)
      if (C == Name) return 0;
    return CancelResult;
  }
  std::vector<UnicodeString> Connected() override { return Held; }

  std::deque<int32_t> AddResults;
  int32_t CancelResult = ERROR_NOT_CONNECTED;
  // Connections listed, which cancel with 0.
  std::vector<UnicodeString> Held;
  std::vector<std::string> Calls;
};

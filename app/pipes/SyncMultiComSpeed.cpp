// The speed limiter's records between processes: its status travels as
// mcSpeedLimitStatus records of the communicator, the limiter's fields in
// the record's fields.
#include "SyncMultiCom.h"

#include <cstring>
#include <functional>

#include "SyncSpeedLimiter.h"

namespace {

class TMultiComSpeedLink : public TSpeedLimitTransport {
public:
  explicit TMultiComSpeedLink(TdmMultiCom& AOwner, std::function<void(const std::string&)> ALog)
      : Owner(AOwner), LogLine(std::move(ALog)) {}
  bool IsServer() override { return Owner.IsServer; }
  void Send(const TSpeedLimitStatus& S, int64_t Pipe) override {
    // A client that is not connected has nobody to tell: the server's
    // enquiry after the next connection asks for everything again, and
    // a sender here must not wait for a connection.
    if (Pipe < 0 && !(Owner.IsClient && Owner.MultiPipeClient->Connected())) return;
    if (Pipe >= 0 && !Owner.IsServer) return;
    int32_t LimitBits;
    static_assert(sizeof LimitBits == sizeof S.GroupLimitBits);
    std::memcpy(&LimitBits, &S.GroupLimitBits, sizeof LimitBits);
    Owner.SendCommandUTF8(mcSpeedLimitStatus, S.GroupUTF8, "", S.FromServer, LimitBits, false,
                          S.GroupJobCount, false, Pipe < 0 ? mcAllClients : Pipe, S.JobCount,
                          S.GlobalLimitEnabled, S.GlobalLimit, S.Flags);
  }
  void Log(const std::string& Line) override { LogLine(Line); }

private:
  TdmMultiCom& Owner;
  std::function<void(const std::string&)> LogLine;
};

} // namespace

TSpeedLimitStatus SpeedLimitStatusOf(const TMultiComRecord& Rec) {
  TSpeedLimitStatus S;
  S.GroupUTF8 = Rec.GetProfileNameUTF8();
  const int32_t Bits = Rec.ProfileRunID;
  std::memcpy(&S.GroupLimitBits, &Bits, sizeof Bits);
  S.GroupJobCount = Rec.ProfileRunningSince;
  S.FromServer = Rec.ShowCancel != 0;
  S.JobCount = Rec.IntValue;
  S.GlobalLimitEnabled = Rec.ManualStart != 0;
  S.GlobalLimit = Rec.NextRun;
  S.Flags = Rec.Flags;
  return S;
}

void TdmMultiCom::LinkSpeedLimiter() {
  SpeedLink = std::make_unique<TMultiComSpeedLink>(
      *this, [this](const std::string& Line) { Log(7, Line); });
  SpeedLimiter().SetTransport(SpeedLink.get());
}

void TdmMultiCom::UnlinkSpeedLimiter() {
  if (SpeedLink) SpeedLimiter().ClearTransport(SpeedLink.get());
}

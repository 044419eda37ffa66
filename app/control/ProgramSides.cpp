#include "ProgramSides.h"

#include <mutex>

#include "QVFTPFolderTraverse.h"
#include "SideRegistry.h"
#include "SyncAppBase.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfilePrepClass.h"

namespace {

// The FTP side as a profile's run connects it: the log-in from the side's
// URL, the rest from the side's FTP settings and the program's time-out.
// The traverser keeps the URL without its log-in, so no path it shows or
// logs can carry the password.
class TFtpProfileSide final : public tQVFTPFolderTraverse, public TInternetTraverserMark {
public:
  TFtpProfileSide(TFTPSettings& Settings, bool isRightSide)
      : tQVFTPFolderTraverse(Settings, isRightSide) {}

  bool Connect(const TInternetTraverserRequest& R) override {
    FLastError.clear();
    UnicodeString Scheme, Host, Path, User, Password;
    ParseUrlParts(R.URL, true, true, Scheme, Host, Path, User, Password);
    while (Path.size() > 1 && Path.back() == u'/')
      Path.pop_back();
    BasePath = Scheme + Host + (Path == u"/" ? UnicodeString() : Path);
    if (User.empty()) User = u"anonymous";
    SetLogin(UTF8Encode(User), UTF8Encode(Password));
    int32_t Timeout = 60, Retries = 2;
    bool Rotate = false;
    tSyncAppBase::LoadFTPTimeoutSettings(Timeout, Retries, Rotate);
    EngineSettings().TimeoutMs = Timeout * 1000;
    try {
      Adapter().Connect();
    } catch (const Exception& E) {
      FLastError = E.Message();
      return false;
    }
    return true;
  }
  UnicodeString GetLastFTPError() override { return FLastError.empty() ? ErrorMsg() : FLastError; }

private:
  UnicodeString FLastError;
};

} // namespace

void RegisterProgramSides() {
  static std::once_flag Once;
  std::call_once(Once, [] {
    RegisterFtpSide();
    TSideRegistration R = *FindSide(skFTP);
    R.Make = [](TFTPSettings& Settings, tSyncProfilePrep*, bool isRightSide) -> tQVFolderTraverse* {
      return new TFtpProfileSide(Settings, isRightSide);
    };
    RegisterSide(std::move(R));
  });
}

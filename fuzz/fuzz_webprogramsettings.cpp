// The program settings a browser posts: the first byte says whether the
// connection is TLS, the rest is the body. A refused body changes nothing;
// an accepted one gives a reply that, posted back, is accepted and gives the
// same reply again (the page sends back what it got).
#include <string>

#include "FuzzCommon.h"
#include "SyncProfileSettingsDefaults.h"
#include "WebProgramSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::TInput In(Data, Size);
  const bool OverTls = (In.Byte() & 1) != 0;
  const std::string Body = In.Rest();
  const tProgramSettings Default;
  const AnsiString Untouched = ProgramSettingsJsonOf(Default, false, UnicodeString());
  tProgramSettings R;
  try {
    ReadPostedProgramSettings(Body, OverTls, R);
  } catch (const Exception&) {
    fuzz::Check(ProgramSettingsJsonOf(R, false, UnicodeString()) == Untouched,
                "a refused post changed the settings");
    return 0;
  }
  const AnsiString Reply = ProgramSettingsJsonOf(R, false, UnicodeString());
  tProgramSettings Again = R;
  try {
    ReadPostedProgramSettings(Reply, OverTls, Again);
  } catch (const Exception&) {
    fuzz::Fail("the reply posted back is refused");
  }
  fuzz::Check(ProgramSettingsJsonOf(Again, false, UnicodeString()) == Reply,
              "the reply posted back changes the settings");
  return 0;
}

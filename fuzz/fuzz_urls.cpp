// URL logins: a URL or path taken apart, shown and its login moved; the
// login split off must go back in and split off again the same way.
#include "FuzzCommon.h"
#include "SyncFileStuffUrls.h"

namespace {
TDateTime FixedClock() {
  return 46000.5;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::TInput In(Data, Size);
  const uint8_t Mode = In.Byte();
  const std::string Bytes = In.Part();
  const UnicodeString URL = fuzz::Wide(Bytes, Mode & 4);
  const UnicodeString Other = fuzz::Wide(In.Rest(), Mode & 4);
  SetPathVariablesClock(FixedClock);
  try {
    UnicodeString Scheme, Host, Path, User, Password;
    ParseUrlParts(URL, Mode & 1, Mode & 2, Scheme, Host, Path, User, Password);
    UnicodeString Login;
    const UnicodeString Bare = SplitLoginFromUrl(URL, Login);
    if (!Login.empty()) {
      // Splitting the login off keeps the rest of the URL as it is.
      const size_t Start = Bare.find(u"://");
      fuzz::Check(Start != UnicodeString::npos, "the scheme was lost with the login");
      const UnicodeString Rest = Bare.substr(Start + 3);
      fuzz::Check(URL.size() >= Rest.size() &&
                      URL.compare(URL.size() - Rest.size(), Rest.size(), Rest) == 0,
                  "splitting the login off changed the path");
      // Without a host ("ftp://login@//x") the slash the split shortens is
      // shortened again by every split: only URLs with a host round-trip.
      if (Rest.empty() || Rest[0] != u'/') {
        const UnicodeString Joined = InsertLoginIntoUrl(Bare, Login);
        UnicodeString Login2;
        fuzz::Check(SplitLoginFromUrl(Joined, Login2) == Bare, "the URL changed with its login");
        fuzz::Check(Login2 == Login, "a login put back splits off as another");
      }
    }
    (void)InsertLoginFromOtherPath(URL, Other);
    (void)StripLoginFromPath(URL, Mode & 8);
    (void)PathForDisplay(URL);
    (void)PathForDisplay2(Bytes);
    (void)LoginForDisplay(Login);
    (void)UrlServerPart(URL);
    (void)UrlRootWithLogin(URL);
    (void)UrlUserName(URL);
    (void)UrlPathPart(URL);
    SplitUrlScheme(URL, Scheme, Path);
    (void)ExtractFolderForDelim(URL, DelimCharFor(Mode & 16));
    (void)ExtractNameForDelim(URL, DelimCharFor(Mode & 16));
    (void)ExpandPathVariablesAt(URL, 0);
  } catch (const Exception&) {
  }
  return 0;
}

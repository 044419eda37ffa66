// Protocol settings text forms: the first byte picks the form (protocol
// settings as text or as XML elements, SSH options, network connection) and
// the switches; the rest is the text. What is read is written, read again
// and written again: both writes must be the same settings.
#include <memory>

#include "FuzzCommon.h"
#include "IEDIXML.h"
#include "SyncProtocolSharedTypes.h"
#include "../tests/TestProtocolRecords.h"

namespace {
// The forms of every protocol, as the program reads them.
const bool ProtocolRecordsRegistered = (RegisterEveryProtocolForTests(), true);

// Reading back what the writer wrote must not raise.
template <class TRead> bool MustRead(TRead Read, const char* What) {
  try {
    return Read();
  } catch (const Exception&) {
    fuzz::Fail(What);
  }
}

UnicodeString Settings(const TFTPSettings& F, bool XML) {
  return FTPSettingsToText(F, true, XML);
}

// Texts the stored form has no escape for: a proxy host with ",", a proxy
// user with ":", a certificate name that begins with a double quote or,
// with a password, holds "\"/". Such settings are not checked.
bool Representable(const TFTPSettings& F) {
  if (F.sProxyHost.find(',') != AnsiString::npos || F.sProxyUser.find(':') != AnsiString::npos)
    return false;
  if (!F.sCertificateName.empty() && F.sCertificateName[0] == '"') return false;
  return F.sCertificatePassword.empty() || F.sCertificateName.find("\"/") == AnsiString::npos;
}

void CheckFTP(const TFTPSettings& F, bool XML) {
  if (!Representable(F)) return;
  const UnicodeString Text = Settings(F, XML);
  TFTPSettings Again;
  fuzz::Check(MustRead([&] { return FTPSettingsFromText(Again, Text, nullptr, true); },
                       "written settings raise when read"),
              "written settings do not read");
  fuzz::Check(Settings(Again, XML) == Text, "settings written and read again differ");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::TInput In(Data, Size);
  const uint8_t Mode = In.Byte();
  const bool Raise = Mode & 0x10;
  const bool XML = Mode & 0x20;
  const std::string Bytes = In.Rest();
  const UnicodeString Text = fuzz::Wide(Bytes, Mode & 0x40);
  try {
    switch (Mode & 3) {
    case 0: {
      TFTPSettings F;
      if (FTPSettingsFromText(F, Text, nullptr, Raise)) CheckFTP(F, XML);
      break;
    }
    case 1: {
      IXMLDomDocument Doc;
      Doc.loadXML(Bytes);
      std::unique_ptr<IXMLDomNodeList> Nodes(Doc.selectNodes("Settings/*"));
      TFTPSettings F;
      if (Nodes && FTPSettingsFromText(F, UnicodeString(), Nodes.get(), Raise)) CheckFTP(F, XML);
      break;
    }
    case 2: {
      TSSHOptions O;
      if (!SetSSHOptions(O, Text)) break;
      const UnicodeString Written = SSHOptionsToText(O);
      TSSHOptions Again;
      fuzz::Check(
          MustRead([&] { return SetSSHOptions(Again, Written); }, "written SSH options raise"),
          "written SSH options do not read");
      fuzz::Check(SSHOptionsToText(Again) == Written, "SSH options written and read again differ");
      break;
    }
    case 3: {
      TNetworkConnection C;
      if (!SetNetworkConnection(C, Text)) break;
      const UnicodeString Written = NetworkConnectionToText(C, true);
      TNetworkConnection Again;
      fuzz::Check(MustRead([&] { return SetNetworkConnection(Again, Written); },
                           "a written connection raises"),
                  "a written connection does not read");
      fuzz::Check(NetworkConnectionToText(Again, true) == Written,
                  "a connection written and read again differs");
      break;
    }
    }
  } catch (const Exception&) {
  }
  return 0;
}

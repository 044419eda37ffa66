// Shared by the setting-table tests: a profile with its table open, the
// warnings of the conversions, and a non-default value text for every row.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DateUtils.h"
#include "QVUtilsDates.h"
#include "SyncProfileInfoClass.h"
#include "SyncProfileStorage.h"
#include "SyncProtocolSharedTypes.h"
#include "SysUtils.h"
#include "TestWords.h"
#include "UserIO.h"

// A profile with its table open for the test's lifetime.
struct TableProfile : tSyncProfileInfo {
  TableProfile() { RegisterTheFields(); }
  ~TableProfile() override {
    while (FieldsRegistered())
      FreeTheFields();
  }
  UnicodeString Text(int32_t i, bool WithPasswords = true) {
    bool IsXML = false;
    return GetFieldValueText(i, false, WithPasswords, false, IsXML);
  }
  UnicodeString Text(const char16_t* Name) { return Text(IndexOfFieldName(Name)); }
};

// Warnings of the conversions, caught instead of printed.
struct WarningCatcher {
  std::vector<UnicodeString> Seen;
  WarningCatcher() {
    SetWarningHook(this, [](void* D, const UnicodeString& W, TAbortFlagRef) {
      static_cast<WarningCatcher*>(D)->Seen.push_back(W);
    });
  }
  ~WarningCatcher() { UnregisterUserIOHooks(this); }
};

// A value text for row i that differs from the row's default; every row of
// one type gets a value of its own, so a row wired to a neighbour's field is
// caught.
inline UnicodeString NonDefaultText(const tFieldInfoObject& F, int32_t i) {
  const UnicodeString N = IntToStr(i);
  switch (F.FType) {
  case qvtypeBoolean:
    return F.FDefault == u"Yes" ? u"No" : u"Yes";
  case qvtypeInteger:
    return IntToStr(1000 + i);
  case qvtypeInt64:
    return IntToStr(5000000000LL + i);
  case qvtypeFloat:
    return N + FormatSettings.DecimalSeparator + u"25";
  case qvtypeByte:
    return IntToStr(100 + i % 150);
  case qvtypeTDateTime:
    return DateTimeToTextNumericMonth(EncodeDateTime(2024, 3, 1 + i % 28, 10, 20, 30, 0));
  case qvtypeTime:
    return FormatDateTime(FormatSettings.LongTimeFormat, EncodeTime(1 + i % 20, 17, 43, 0));
  case qvTypeDate:
    return DateToTextNumericMonth(EncodeDate(2020, 1 + i % 12, 9));
  case qvtypeString:
    return u"text " + N + u" äß \"q\"";
  case qvtypeansistring:
    return u"ansi " + N + u" \u00e9";
  case qvtypePasswordString:
    return u"pw-" + N;
  case qvtypePathString:
    return u"sftp://user" + N + u":secret@127.0.0.1/side" + N;
  case qvtypeTristate:
    return u"Yes";
  case qvtypeTFTPSettings: {
    TFTPSettings T;
    T.FTPMethod = 3; // SFTP, which also makes the SSH options count
    T.FTPPort = 2200 + i;
    T.PassiveMode = true;
    return FTPSettingsToText(T, true, false);
  }
  case qvtypeTSSHOptions: {
    TSSHOptions O;
    InitSSHOptions(O);
    O.CompressionLevel = 6;
    O.DownloadBlockSize = 65536;
    O.SFTPVersionSet = 0x58;
    return SSHOptionsToText(O);
  }
  case qvtypeTNetworkConnections: {
    TNetworkConnection C;
    C.MakeConnection = true;
    C.NetworkPath = u"//server/share" + N;
    C.Username = u"u" + N;
    C.Password = u"p" + N;
    C.Reconnect = true;
    return NetworkConnectionToText(C, true);
  }
  case qvtypeAdditionalTimesArray:
    return TimeToTextSeconds(EncodeTime(8, 15, 0, 0), false) + u"//" +
           TimeToTextSeconds(EncodeTime(17, 45, 0, 0), false) + u"/";
  case qvtypeAdditionalTimesBooleanArray:
    return u"YNYN";
  case qvtypeWeekdays:
    return u"MtWtFsS";
  default: {
    const auto& Names = QVEnumNames(F.FType);
    return Names.back() == F.FDefault ? Names.front() : Names.back();
  }
  }
}

#include "SideSettingRows.h"

const std::vector<TSideSettingRow>& SideSettingRows(TSideKind Kind) {
  static const std::vector<TSideSettingRow> None;
  // The external protocol or cloud service a side of the external kind uses.
  static const std::vector<TSideSettingRow> External = {
      {{u"LeftExtendedProtocolName", u"RightExtendedProtocolName"},
       {u"LProt", u"RProt"},
       &TFTPSettings::sExternalProtocolName,
       u"",
       u"",
       u"Internet"},
  };
  return Kind == skExternal ? External : None;
}

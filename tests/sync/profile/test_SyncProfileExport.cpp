#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "IEDIXML.h"
#include "SyncProfileInfoClass.h"
#include "SyncProtocolSharedTypes.h"
#include "TestSupport.h"

#include "../SyncProfileInfoTestSupport.h"

namespace {

// Splits a CSV line (or, with Sep ' ', a command line): a field in double
// quotes may hold the separator, a doubled quote is one quote.
std::vector<UnicodeString> SplitQuoted(const UnicodeString& Line, char16_t Sep) {
  std::vector<UnicodeString> R;
  UnicodeString F;
  bool Quoted = false, Any = false;
  for (size_t i = 0; i < Line.size(); ++i) {
    const char16_t c = Line[i];
    Any = true;
    if (Quoted) {
      if (c == u'"' && i + 1 < Line.size() && Line[i + 1] == u'"') {
        F += u'"';
        ++i;
      } else if (c == u'"') {
        Quoted = false;
      } else {
        F += c;
      }
    } else if (c == u'"' && (F.empty() || F.back() == u'=')) {
      Quoted = true;
    } else if (c == Sep) {
      R.push_back(F);
      F.clear();
    } else {
      F += c;
    }
  }
  if (Any && !(Sep == u' ' && F.empty())) R.push_back(F);
  return R;
}

std::unique_ptr<TStringList> List(const std::vector<UnicodeString>& V) {
  auto L = std::make_unique<TStringList>();
  for (const auto& s : V)
    L->Add(s);
  return L;
}

UnicodeString Joined(const TStringList& L) {
  UnicodeString R;
  for (int32_t i = 0; i < L.Count(); ++i)
    R += L.Strings(i) + u"\n";
  return R;
}

// Every setting away from its default (sides are SFTP URLs with logins).
void SetAllAway(TableProfile& P) {
  for (int32_t i = 0; i < P.FieldCount(); ++i)
    ASSERT_TRUE(P.ChangeField(P.FieldInfo(i).FName, NonDefaultText(P.FieldInfo(i), i)))
        << S(P.FieldInfo(i).FName);
}

// Every place a password can hide, holding "Sesame42".
void SetSecrets(TableProfile& P) {
  const UnicodeString Secret = u"Sesame42";
  P.StoredLeftPath = u"sftp://ann:" + Secret + u"@127.0.0.1/left";
  P.StoredRightPath = u"ftp://bob:" + Secret + u"@127.0.0.1/right";
  P.RunAsPassword = Secret;
  P.EncryptionPassword = Secret;
  P.ChangeField(u"VersioningFolder", u"sftp://v:" + Secret + u"@127.0.0.1/versions");
  P.ChangeField(u"IntermediateRightPath", u"ftp://i:" + Secret + u"@127.0.0.1/mid");
  for (TFTPSettings* F : {&P.LeftFTPSettings, &P.RightFTPSettings}) {
    F->ProxyType = 1;
    F->ProxyPort = 3128;
    F->sProxyHost = "proxy.local";
    F->sProxyUser = "pu";
    F->sProxyPassword = "Sesame42";
    F->sCertificateName = "client.pem";
    F->sCertificatePassword = "Sesame42";
  }
  for (TNetworkConnection* C : {&P.Connection1, &P.Connection2}) {
    C->MakeConnection = true;
    C->NetworkPath = u"//srv/share";
    C->Username = u"cu";
    C->Password = Secret;
  }
}

// The export of P in a format, as one text.
std::string Exported(TableProfile& P, TExportFormats Fmt, bool WithPasswords,
                     bool SkipDefaults = false) {
  tSyncProfileInfo::ClearGlobalExportFieldsNeeded();
  TExportText T;
  P.ExportProfile(Fmt, true, true, true, true, true, SkipDefaults, T, WithPasswords);
  T.Flush();
  std::string R;
  for (const auto& L : T.Lines)
    R += L + "\n";
  tSyncProfileInfo::ClearGlobalExportFieldsNeeded();
  return R;
}

// Reads an INI-style export ("name=value" under "[category]") back through
// the table.
void ReadINIStyle(TableProfile& P, const std::string& Text) {
  const UnicodeString U = UTF8Decode(Text);
  size_t Start = 0;
  while (Start < U.size()) {
    size_t End = U.find(u'\n', Start);
    if (End == UnicodeString::npos) End = U.size();
    const UnicodeString L = U.substr(Start, End - Start);
    Start = End + 1;
    const size_t Eq = L.find(u'=');
    if (L.empty() || L[0] == u'[' || Eq == UnicodeString::npos) continue;
    ASSERT_TRUE(P.ChangeField(L.substr(0, Eq), L.substr(Eq + 1))) << S(L);
  }
}

// Reads a command-line export ("/Short=value " and bare "/Short ") back.
void ReadCommandLine(TableProfile& P, const std::string& Text) {
  UnicodeString U = UTF8Decode(Text);
  while (!U.empty() && U.back() < 32)
    U.pop_back();
  for (const UnicodeString& Sw : SplitQuoted(U, u' ')) {
    ASSERT_FALSE(Sw.empty());
    ASSERT_EQ(Sw[0], u'/') << S(Sw);
    const size_t Eq = Sw.find(u'=');
    if (Eq == UnicodeString::npos)
      ASSERT_TRUE(P.ChangeField(Sw.substr(1), u"Yes")) << S(Sw);
    else
      ASSERT_TRUE(P.ChangeField(Sw.substr(1, Eq - 1), Sw.substr(Eq + 1))) << S(Sw);
  }
}

void ReadCSV(TableProfile& P, const std::string& Text) {
  const UnicodeString U = UTF8Decode(Text);
  const size_t NL = U.find(u'\n');
  const auto Headers = List(SplitQuoted(U.substr(0, NL), u','));
  // The header lines of the other kinds come between names and values.
  size_t Last = U.rfind(u'\n', U.size() - 2);
  const auto Values = List(SplitQuoted(U.substr(Last + 1, U.size() - Last - 2), u','));
  P.ImportCommandSettings = true;
  ASSERT_TRUE(P.ImportFromCSVStringList(*Values, *Headers));
}

void ReadXML(TableProfile& P, const std::string& Text) {
  IXMLDomDocument Doc;
  Doc.loadXML("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<Profiles>\n" + Text + "</Profiles>\n");
  P.ImportCommandSettings = true;
  ASSERT_TRUE(P.ImportFromXML(Doc, imAllSettings));
}

} // namespace

// A profile written in each format and read back gives every setting again;
// the first read of CSV and XML goes through the importers, INI style and
// the command line through the table by name and short name.
TEST(ProfileExport, EveryFormatGivesTheSameSettingsBack) {
  WarningCatcher W;
  TableProfile A;
  SetAllAway(A);
  struct Case {
    const char* Name;
    TExportFormats Fmt;
    std::function<void(TableProfile&, const std::string&)> Read;
  };
  const Case Cases[] = {{"XML", qvefXML, ReadXML},
                        {"CSV", qvefCSV, ReadCSV},
                        {"INI style", qvefINIStyle, ReadINIStyle},
                        {"command line", qvefCmdLine, ReadCommandLine}};
  for (const Case& C : Cases) {
    const std::string Text = Exported(A, C.Fmt, true);
    TableProfile B;
    B.Name = A.Name;
    C.Read(B, Text);
    for (int32_t i = 0; i < A.FieldCount(); ++i) {
      const UnicodeString Name = A.FieldInfo(i).FName;
      // The INI style leaves out the next run and the command line the
      // modification time; neither names the other.
      if ((C.Fmt == qvefINIStyle && Name == u"NextDateTime") ||
          (C.Fmt == qvefCmdLine && Name == u"LastModified"))
        continue;
      EXPECT_EQ(S(B.Text(i)), S(A.Text(i))) << C.Name << ": " << S(Name);
    }
  }
  EXPECT_TRUE(W.Seen.empty()) << S(W.Seen.front());
}

// Without passwords no export holds one, in clear, percent-encoded or in a
// login; the stored form loses them all through DropPasswords.
TEST(ProfileExport, WithoutPasswordsNoPasswordInAnyForm) {
  TableProfile P;
  SetAllAway(P);
  SetSecrets(P);
  for (TExportFormats F : {qvefXML, qvefCSV, qvefINIStyle, qvefCmdLine}) {
    const std::string T = Exported(P, F, false);
    EXPECT_EQ(T.find("Sesame42"), std::string::npos) << int(F) << "\n" << T;
    EXPECT_EQ(T.find("U2VzYW1lNDI"), std::string::npos) << int(F); // Base64
    // The settings themselves are still there.
    EXPECT_NE(T.find("proxy.local"), std::string::npos) << int(F);
    // With passwords they are.
    EXPECT_NE(Exported(P, F, true).find("Sesame42"), std::string::npos) << int(F);
  }
  for (TExportFormats F : {qvefXML, qvefCSV})
    EXPECT_EQ(S(Joined(*P.ExportProfile(F))).find("Sesame42"), std::string::npos);

  P.DropPasswords();
  for (int32_t i = 0; i < P.FieldCount(); ++i)
    EXPECT_EQ(S(P.Text(i, true)).find("Sesame42"), std::string::npos) << S(P.FieldInfo(i).FName);
  EXPECT_EQ(P.LeftFTPSettings.sProxyPassword, "");
  EXPECT_EQ(P.RightFTPSettings.sCertificatePassword, "");
  EXPECT_EQ(S(P.Connection2.Password), "");
  EXPECT_EQ(S(P.StoredLeftPath), "sftp://127.0.0.1/left");
}

// An import brings the commands before and after runs and the external tool
// only when the user asked for it and the file is the user's own.
TEST(ProfileExport, CommandSettingsOnlyFromTheUsersOwnImport) {
  TempDir D;
  TableProfile A;
  A.Name = u"Job";
  A.ExecuteBefore = u"touch /tmp/owned";
  A.ExecuteAfter = u"rm -rf ~";
  A.ExternalCopyingTool = "evil-copy";
  A.ExternalToolVar3 = u"--all";
  A.MaxVersions = 9;
  const std::string XML = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<Profiles>\n" +
                          Exported(A, qvefXML, false) + "</Profiles>\n";
  const std::string CSV = Exported(A, qvefCSV, false);
  struct Case {
    const char* What;
    bool Asked;
    mode_t Mode; // 0: the CSV line, no file
    bool Brought;
  } Cases[] = {{"XML, not asked", false, 0600, false},
               {"XML, asked, own file", true, 0600, true},
               {"XML, asked, others may write", true, 0666, false},
               {"XML, asked, group may write", true, 0620, false},
               {"CSV, not asked", false, 0, false},
               {"CSV, asked", true, 0, true}};
  for (const Case& C : Cases) {
    TableProfile B;
    B.Name = u"Job";
    B.ImportCommandSettings = C.Asked;
    if (C.Mode) {
      const std::string F = D.path() + "/in.xml";
      ASSERT_TRUE(WriteFileText(F, XML));
      ASSERT_EQ(chmod(F.c_str(), C.Mode), 0);
      B.ImportFromXMLFile(UTF8Decode(F), imAllSettings);
    } else {
      const UnicodeString U = UTF8Decode(CSV);
      const size_t Last = U.rfind(u'\n', U.size() - 2);
      const auto Values = List(SplitQuoted(U.substr(Last + 1, U.size() - Last - 2), u','));
      const auto Headers = List(SplitQuoted(U.substr(0, U.find(u'\n')), u','));
      ASSERT_TRUE(B.ImportFromCSVStringList(*Values, *Headers));
    }
    EXPECT_EQ(B.MaxVersions, 9) << C.What;
    EXPECT_EQ(S(B.ExecuteBefore), C.Brought ? "touch /tmp/owned" : "") << C.What;
    EXPECT_EQ(S(B.ExecuteAfter), C.Brought ? "rm -rf ~" : "") << C.What;
    EXPECT_EQ(B.ExternalCopyingTool, C.Brought ? "evil-copy" : "") << C.What;
    EXPECT_EQ(S(B.ExternalToolVar3), C.Brought ? "--all" : "") << C.What;
    EXPECT_EQ(B.ImportCommandSettings, C.Asked) << C.What;
  }
  // A link to the user's own file is not the user's own file.
  const std::string Real = D.path() + "/real.xml", Link = D.path() + "/link.xml";
  ASSERT_TRUE(WriteFileText(Real, XML));
  ASSERT_EQ(chmod(Real.c_str(), 0600), 0);
  ASSERT_EQ(symlink(Real.c_str(), Link.c_str()), 0);
  TableProfile B;
  B.Name = u"Job";
  B.ImportCommandSettings = true;
  B.ImportFromXMLFile(UTF8Decode(Link), imAllSettings);
  EXPECT_EQ(B.MaxVersions, 9);
  EXPECT_EQ(S(B.ExecuteBefore), "");
}

// A line longer than the collector's buffer stays one line of the list.
TEST(ProfileExport, ListFormKeepsLongLinesWhole) {
  TableProfile P;
  P.SetDefaultsFromFieldInfoTable();
  P.Name = u"Job";
  const std::string Long(3000, 'x');
  P.ExecuteBefore = UTF8Decode(Long);
  auto CSV = P.ExportProfile(qvefCSV);
  ASSERT_EQ(CSV->Count(), 2);
  EXPECT_NE(S(CSV->Strings(1)).find("," + Long), std::string::npos);
  auto Cmd = P.ExportProfile(qvefCmdLine);
  ASSERT_EQ(Cmd->Count(), 1);
  EXPECT_NE(S(Cmd->Strings(0)).find("/ExecuteBefore=" + Long + " "), std::string::npos);
  auto Ini = P.ExportProfile(qvefINIStyle);
  int Found = 0;
  for (int32_t i = 0; i < Ini->Count(); ++i)
    Found += S(Ini->Strings(i)) == "ExecuteBefore=" + Long;
  EXPECT_EQ(Found, 1);
  // The thread's marks of needed settings add up over exports.
  tSyncProfileInfo::ClearGlobalExportFieldsNeeded();
}

TEST(ProfileExport, LayoutOfEachFormat) {
  TableProfile P;
  P.SetDefaultsFromFieldInfoTable();
  P.Name = u"My Job, \"A\"";
  P.LastModified = 45000.5;
  // Defaults everywhere else: two columns, and the XML opens General for
  // the name alone.
  auto CSV = P.ExportProfile(qvefCSV);
  ASSERT_EQ(CSV->Count(), 2);
  EXPECT_EQ(S(CSV->Strings(0)), "Name,LastModified");
  EXPECT_EQ(S(CSV->Strings(1)).rfind("\"My Job, \"\"A\"\"\",", 0), 0u) << S(CSV->Strings(1));
  auto XML = P.ExportProfile(qvefXML);
  ASSERT_EQ(XML->Count(), 8);
  EXPECT_EQ(S(XML->Strings(0)), "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>");
  EXPECT_EQ(S(XML->Strings(2)), "   <Profile Name=\"My Job, &quot;A&quot;\">");
  EXPECT_EQ(S(XML->Strings(3)), "      <General>");
  EXPECT_EQ(S(XML->Strings(4)).rfind("         <LastModified>", 0), 0u);
  EXPECT_EQ(S(XML->Strings(5)), "      </General>");
  EXPECT_EQ(S(XML->Strings(7)), "</Profiles>");

  P.Subfolders = false;
  P.MaxVersions = 3;
  P.ExecuteBefore = u"a\r\nb, c";
  const auto Cmd = P.ExportProfile(qvefCmdLine);
  ASSERT_EQ(Cmd->Count(), 1);
  EXPECT_NE(S(Cmd->Strings(0)).find("/Sub=No "), std::string::npos) << S(Cmd->Strings(0));
  EXPECT_NE(S(Cmd->Strings(0)).find("/ExecuteBefore=\"a;b, c\" "), std::string::npos);
  EXPECT_EQ(S(Cmd->Strings(0)).find("LastModified"), std::string::npos);
  P.Subfolders = true;
  P.ChangeField(u"Disabled", u"Yes");
  EXPECT_NE(S(P.ExportProfile(qvefCmdLine)->Strings(0)).find("/Disabled /"), std::string::npos);

  // XML keeps a value's line breaks and markup.
  {
    P.ExecuteBefore = u"a\r\nb\nc <&> \"d\"";
    TableProfile Q;
    Q.Name = P.Name;
    ReadXML(Q, Exported(P, qvefXML, false));
    EXPECT_EQ(S(Q.ExecuteBefore), "a\r\nb\nc <&> \"d\"");
    EXPECT_EQ(Q.MaxVersions, P.MaxVersions);
  }
  const std::string INI = Exported(P, qvefINIStyle, false);
  EXPECT_EQ(INI.rfind("[General]\nName=My Job, \"A\"\n", 0), 0u) << INI;
  EXPECT_NE(INI.find("\n\n[Comparison]\n"), std::string::npos);
  EXPECT_EQ(INI.find("\nNextDateTime="), std::string::npos);

  EXPECT_EQ(CategoryElementName(u"Safety->Attended"), "Safety_Attended");
  EXPECT_EQ(CategoryElementName(u"Waiting & Retrying"), "Waiting_Retrying");
  EXPECT_EQ(CategoryElementName(u"File Age and Size"), "File_Age_and_Size");
  EXPECT_EQ(S(CSVFieldText(u"C:\\My Files")), "\"C:\\My Files\"");
  EXPECT_EQ(S(CSVFieldText(u"a\"b")), "a\"b");
  EXPECT_EQ(ExportFormatExtension(qvefCmdLine), u".bat");

  // Header lines in their order, the title in the first column.
  TExportText T;
  P.ExportProfile(qvefCSV, true, true, true, true, true, false, T, false);
  ASSERT_EQ(T.Lines.size(), 6u);
  EXPECT_EQ(T.Lines[0].rfind("Name,LastModified,Disabled,", 0), 0u);
  EXPECT_EQ(T.Lines[1].rfind("Categories,General,", 0), 0u);
  EXPECT_EQ(T.Lines[2].rfind("Descriptions,\"Last Modified\",\"Profile disabled\",", 0), 0u);
  EXPECT_EQ(T.Lines[3].rfind("Types,TDateTime,Boolean,", 0), 0u);
  EXPECT_EQ(T.Lines[4].rfind("Defaults,,No,", 0), 0u);
}

// The marks of the settings to export are the calling thread's, and they
// add up over the profiles of the thread until cleared.
TEST(ProfileExport, MarksArePerThreadAndAddUp) {
  TableProfile A, B;
  A.SetDefaultsFromFieldInfoTable();
  B.SetDefaultsFromFieldInfoTable();
  A.Name = u"A";
  B.Name = u"B";
  A.CheckFreeSpace = false;
  tSyncProfileInfo::ClearGlobalExportFieldsNeeded();
  A.FillGlobalExportFieldsNeeded(false);
  TExportText T;
  B.ExportProfile(qvefCSV, false, false, true, false, false, true, T, false);
  EXPECT_EQ(T.Lines[0], "Name,LastModified,CheckFreeSpace");
  std::string Other;
  std::thread([&] {
    TExportText T2;
    B.ExportProfile(qvefCSV, false, false, true, false, false, true, T2, false);
    Other = T2.Lines[0];
    tSyncProfileInfo::ClearGlobalExportFieldsNeeded();
  }).join();
  EXPECT_EQ(Other, "Name,LastModified");
  tSyncProfileInfo::ClearGlobalExportFieldsNeeded();
}

TEST(ProfileExport, ImportFailures) {
  TableProfile P;
  P.Name = u"Job";
  const auto H = List({u"Name", u"MaxVersions"});
  EXPECT_THROW(P.ImportFromCSVStringList(*List({u"Other", u"3"}), *H), EImport);
  EXPECT_THROW(P.ImportFromCSVStringList(*List({u"Job", u"3", u"x"}), *H), EImport);
  try {
    P.ImportFromCSVStringList(*List({u"Job", u"3"}), *List({u"Name", u"NoSuchSetting"}));
    FAIL();
  } catch (const EImport& E) {
    EXPECT_EQ(S(E.Message()), "Incorrect column header: NoSuchSetting");
  }
  // Fewer values than names: the rest stays at the defaults.
  P.MaxVersions = 77;
  EXPECT_TRUE(P.ImportFromCSVStringList(*List({u"Job"}), *H));
  EXPECT_EQ(S(P.Text(u"MaxVersions")), S(P.FieldInfo(P.IndexOfFieldName(u"MaxVersions")).FDefault));

  // No element of the profile's name: defaults, name kept, false; the file
  // form raises.
  const std::string Doc = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<Profiles>\n"
                          "   <Profile Name=\"A\">\n      <General>\n"
                          "         <LeftPath>/a</LeftPath>\n         <Bogus>1</Bogus>\n"
                          "      </General>\n      <Versioning>\n"
                          "         <MaxVersions>5</MaxVersions>\n      </Versioning>\n"
                          "   </Profile>\n   <Profile Name=\"B\">\n      <Versioning>\n"
                          "         <MaxVersions>6</MaxVersions>\n      </Versioning>\n"
                          "   </Profile>\n</Profiles>\n";
  IXMLDomDocument X;
  X.loadXML(Doc);
  P.MaxVersions = 77;
  EXPECT_FALSE(P.ImportFromXML(X, imAllSettings));
  EXPECT_EQ(S(P.Name), "Job");
  EXPECT_NE(P.MaxVersions, 77);
  TempDir D;
  ASSERT_TRUE(WriteFileText(D.path() + "/x.xml", Doc));
  EXPECT_THROW(P.ImportFromXMLFile(UTF8Decode(D.path() + "/x.xml"), imAllSettings), Exception);
  EXPECT_THROW(P.ImportFromXMLFile(UTF8Decode(D.path() + "/missing.xml"), imAllSettings), EImport);
  // Some settings: both elements in order, the side left alone.
  P.StoredLeftPath = u"/mine";
  EXPECT_TRUE(P.ImportFromXML(X, imSomeSettings));
  EXPECT_EQ(P.MaxVersions, 6);
  EXPECT_EQ(S(P.StoredLeftPath), "/mine");
}

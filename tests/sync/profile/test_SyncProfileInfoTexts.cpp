#include <gtest/gtest.h>

#include <string>

#include "DateUtils.h"
#include "QVUtilsFiles.h"
#include "SyncProfileInfoClass.h"
#include "SysUtils.h"
#include "../../Units/UnitsTestSupport.h"

namespace {

std::string T8(const UnicodeString& X) {
  return UTF8Encode(X);
}

// Known formats for the test's lifetime.
struct FormatsScope {
  TFormatSettings Saved = FormatSettings;
  FormatsScope() {
    FormatSettings.ShortDateFormat = u"dd.mm.yyyy";
    FormatSettings.DateSeparator = u'.';
    FormatSettings.LongTimeFormat = u"hh:nn:ss";
    FormatSettings.ShortTimeFormat = u"hh:nn";
    FormatSettings.TimeSeparator = u':';
  }
  ~FormatsScope() { FormatSettings = Saved; }
};

// The fixture: a copying profile every 1 h 30 min, with markup in its name,
// report and right side, and a login in its left side.
void Fixture(tSyncProfileInfo& P) {
  P.Name = u"Büro <Daten> & \"Co\"";
  P.LeftToRight = true;
  P.RightToLeft = false;
  P.ScheduledNormally = true;
  P.Hours = 1;
  P.Mins = 30;
  P.LastRun = EncodeDateTime(2024, 3, 5, 14, 7, 9, 0);
  P.LastRunReport = u"OK <b>";
  P.StoredLeftPath = u"sftp://ann:Sesame42@127.0.0.1/a";
  P.RealLeftPath = P.StoredLeftPath;
  P.StoredRightPath = u"/srv/b <&> c";
  P.RealRightPath = P.StoredRightPath;
}

} // namespace

TEST(ProfileInfoTexts, SummariesOfTheFixture) {
  FormatsScope F;
  tSyncProfileInfo P;
  Fixture(P);
  EXPECT_EQ(T8(P.ProfileInfos(true)),
            "Profilname: Büro &lt;Daten&gt; &amp; &quot;Co&quot;<br>Kopieren<br><br>"
            "Profil ausführen alle 1 Stunden 30 Minuten <br><br>"
            "Zuletzt ausgeführt am 05.03.2024 um 14:07:09<br>Ergebnis: OK &lt;b&gt;<br><br>"
            "LINKS : sftp://127.0.0.1/a<br>"
            "<br>RECHTE SEITE: /srv/b &lt;&amp;&gt; c<br>");
  EXPECT_EQ(T8(P.ProfileInfos(false)), "Profilname: Büro &lt;Daten&gt; &amp; &quot;Co&quot;<br>"
                                       "Kopieren<br><br>LINKS : sftp://127.0.0.1/a<br>"
                                       "<br>RECHTE SEITE: /srv/b &lt;&amp;&gt; c<br>");
  EXPECT_EQ(T8(P.ProfileInfosPlainText(true, true)),
            "Name: Büro <Daten> & \"Co\"\nL -> R\n"
            "Profil ausführen alle 1 Stunden 30 Minuten \n\n"
            "Letzter Start: 05.03.2024, 14:07:09\nErgebnis: OK <b>\n\n"
            "LINKE SEITE: sftp://127.0.0.1/a\n"
            "RECHTE SEITE: /srv/b <&> c\n");
  P.RightToLeft = true;
  EXPECT_EQ(T8(P.ProfileInfosPlainText(false, false)),
            "Name: Büro <Daten> & \"Co\"\nL <> R\n"
            "LINKE SEITE: sftp://127.0.0.1/a\nRECHTE SEITE: /srv/b <&> c\n");
}

TEST(ProfileInfoTexts, ScheduleSentences) {
  FormatsScope F;
  struct Case {
    const char* What;
    bool ShutDown, Monthly;
    int Days, Hours, Mins, Secs;
    double NextFromNow;
    const char* Html;
    const char* Plain;
  } Cases[] = {
      {"at shut-down", true, false, 1, 0, 0, 0, 1, "Profil beim Abmelden ausführen<br><br>",
       "Profil beim Abmelden ausführen\n\n"},
      {"monthly", false, true, 0, 0, 0, 0, 1, "Monatlich ausführen<br><br>",
       "Monatlich ausführen\n\n"},
      {"daily, next ahead", false, false, 1, 0, 0, 0, 1,
       "Profil täglich um 06:45 ausführen (als nächstes am NEXT)<br><br>",
       "Profil täglich um 06:45 ausführen (als nächstes am NEXT)\n\n"},
      {"daily, next passed", false, false, 1, 0, 0, 0, -1, "Profil täglich um 06:45<br><br>",
       "Profil täglich um 06:45\n\n"},
      {"daily with hours: plain only", false, false, 1, 2, 0, 0, -1, "",
       "Profil täglich um 06:45\n\n"},
      {"every two days", false, false, 2, 0, 0, 0, 1, "", ""},
      {"each minute", false, false, 0, 0, 1, 0, 1, "Profil minütlich ausführen<br><br>",
       "Profil minütlich ausführen\n\n"},
      {"seconds", false, false, 0, 0, 0, 20, 1, "Profil ausführen alle   20 Sekunden<br><br>",
       "Profil ausführen alle   20 Sekunden\n\n"},
  };
  for (const Case& C : Cases) {
    tSyncProfileInfo P;
    P.Name = u"J";
    P.LeftToRight = true;
    P.StoredLeftPath = P.RealLeftPath = u"/l";
    P.StoredRightPath = P.RealRightPath = u"/r";
    P.ScheduledNormally = true;
    P.RunUponShutDown = C.ShutDown;
    P.Monthly = C.Monthly;
    P.Days = C.Days;
    P.Hours = C.Hours;
    P.Mins = C.Mins;
    P.Secs = C.Secs;
    P.OrigTimeOfDay = EncodeTime(6, 45, 0, 0);
    P.NextDateTime = Now() + C.NextFromNow;
    auto Want = [&](std::string W) {
      const size_t At = W.find("NEXT");
      if (At != std::string::npos)
        W.replace(At, 4, T8(FormatDateTime(FormatSettings.ShortDateFormat, P.NextDateTime)));
      return W;
    };
    const std::string Html = T8(P.ProfileInfos(true)),
                      Plain = T8(P.ProfileInfosPlainText(true, false));
    const std::string HtmlHead = "Profilname: J<br>Kopieren<br><br>";
    const std::string PlainHead = "Name: J\nL -> R\n";
    EXPECT_EQ(Html.substr(HtmlHead.size(), Html.find("LINKS") - HtmlHead.size()), Want(C.Html))
        << C.What;
    EXPECT_EQ(Plain.substr(PlainHead.size(), Plain.find("LINKE") - PlainHead.size()), Want(C.Plain))
        << C.What;
  }
}

TEST(ProfileInfoTexts, LastRunLinesAndArrows) {
  FormatsScope F;
  tSyncProfileInfo P;
  EXPECT_EQ(T8(P.LastRunInfo()), "Letzter Start: nie");
  EXPECT_EQ(T8(P.LastSuccessInfo()), "");
  P.LastRun = EncodeDateTime(2024, 3, 5, 14, 7, 9, 0);
  P.LastRunReport = u"läuft";
  EXPECT_EQ(T8(P.LastRunInfo()), "Letzter Start: 05.03.2024 14:07:09");
  P.LastRunReport = u"Fehler";
  EXPECT_EQ(T8(P.LastRunInfo()), "Letzter Start: 05.03.2024 14:07:09 (Fehler)");
  P.LastRunNoError = EncodeDateTime(2024, 3, 5, 9, 0, 0, 0);
  EXPECT_EQ(T8(P.LastSuccessInfo()), "");
  P.LastRunNoError = EncodeDateTime(2024, 3, 1, 9, 0, 0, 0);
  EXPECT_EQ(T8(P.LastSuccessInfo()), "Letzter Erfolg: 01.03.2024");

  struct {
    bool L2R, R2L;
    const char* Arrows;
  } Dirs[] = {
      {true, true, "<->"}, {true, false, "-->"}, {false, true, "<--"}, {false, false, " & "}};
  for (const auto& D : Dirs) {
    P.LeftToRight = D.L2R;
    P.RightToLeft = D.R2L;
    EXPECT_EQ(T8(P.GetDirectionArrows()), D.Arrows);
  }
  EXPECT_EQ(P.GetLastCheckPoints().rfind("Checkpoints: ", 0), 0u);
  EXPECT_NE(P.GetLastCheckPoints().find('/'), std::string::npos);
}

TEST(ProfileInfoTexts, FTPListCommands) {
  tSyncProfileInfo WithSub, NoSub;
  WithSub.Subfolders = true;
  NoSub.Subfolders = false;
  WithSub.INIFTPCommand = "nlst -aR";
  WithSub.SimpleFTPCommand = "STAT";
  struct {
    int Mode;
    tSyncProfileInfo* P;
    const char* Cmd;
    bool Recursive;
  } Cases[] = {{1, nullptr, "LIST -al", false}, {3, nullptr, "LS -al", false},
               {4, nullptr, "LS -alR", true},   {4, &NoSub, "LS -al", false},
               {2, &NoSub, "LIST -al", false},  {0, nullptr, "LIST -alR", true},
               {5, nullptr, "LIST -alR", true}, {5, &WithSub, "nlst -aR", true},
               {7, &WithSub, "STAT", false},    {7, nullptr, "LIST", false},
               {7, &NoSub, "LIST", false},      {9, &WithSub, "LIST -alR", true}};
  for (const auto& C : Cases) {
    bool R = !C.Recursive;
    EXPECT_EQ(GetFTPListCommand(C.Mode, R, C.P), C.Cmd) << C.Mode;
    EXPECT_EQ(R, C.Recursive) << C.Mode;
  }
}

TEST(ProfileInfoTexts, ComputerAndVolumeFields) {
  tSyncProfileInfo P;
  P.OriginalComputerName = "  ";
  P.OriginalDriveCVolID = 77;
  P.FillComputerAndVolumeFields(false);
  EXPECT_EQ(P.OriginalComputerName, WideToAnsiBytes(ComputerName));
  EXPECT_EQ(P.OriginalDriveCVolID, 77u);
  P.OriginalComputerName = "elsewhere";
  P.FillComputerAndVolumeFields(false);
  EXPECT_EQ(P.OriginalComputerName, "elsewhere");
  P.FillComputerAndVolumeFields(true);
  EXPECT_EQ(P.OriginalComputerName, WideToAnsiBytes(ComputerName));
}

// A left side stored as "*" is the folders of the selection, each listed.
TEST(ProfileInfoTexts, SelectedFoldersAsTheLeftSide) {
  // As in a thread that works on a case-sensitive profile.
  CaseSensitiveScope Case(true);
  tSyncProfileInfo P;
  P.Name = u"Sel";
  P.LeftToRight = true;
  P.StoredLeftPath = P.RealLeftPath = u"*";
  P.OrigStoredLeft = u"*";
  P.StoredRightPath = P.RealRightPath = u"/r";
  P.UseSubfolderSelection = true;
  P.SubfolderSelections = u"\\one,\"\\two & co\"";
  EXPECT_EQ(T8(P.ProfileInfos(false)), "Profilname: Sel<br>Kopieren<br><br>LINKS :<br>"
                                       "\\one<br>\\two &amp; co<br>"
                                       "<br>RECHTE SEITE: /r<br>");
  EXPECT_EQ(T8(P.ProfileInfosPlainText(false, false)),
            "Name: Sel\nL -> R\nLINKS :\n\\one\n\\two & co\n\n"
            "RECHTE SEITE: /r\n");
  P.SubfolderSelections = u"\"\\one x\"";
  EXPECT_EQ(T8(P.ProfileInfosPlainText(false, false)),
            "Name: Sel\nL -> R\nLINKE SEITE: \\one x\nRECHTE SEITE: /r\n");
}

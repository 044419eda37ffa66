// The text and the file name of a running job's details, as the online
// configuration account's server gets them.
#include <gtest/gtest.h>

#include "DateUtils.h"
#include "RunningJobDetails.h"

namespace {

TEST(RunningJobDetails, TextIsTheHeaderAndOneLineOfValues) {
  TRunningJobDetails D;
  D.ProfileName = u"Fotos, \"neu\" 2024";
  D.ComputerName = u"büro-pc";
  D.UserName = u"Jürgen";
  D.IsAdmin = true;
  D.LeftPath = u"/home/jürgen/Bilder, alt/";
  D.RightPath = u"sftp://backup.example.org/daten/";
  D.StartedAt = EncodeDate(2024, 3, 5) + EncodeTime(9, 7, 1, 0);
  D.CopyingStartedAt = EncodeDate(2024, 3, 5) + EncodeTime(9, 8, 30, 0);
  D.FilesToCopyL2R = 12;
  D.FilesToCopyR2L = 3;
  D.BytesToCopyL2R = 5000000000;
  D.BytesToCopyR2L = 17;
  D.FilesToDeleteL = 1;
  D.FilesToDeleteR = 2;
  D.BytesToDeleteL = 100;
  D.BytesToDeleteR = 0;
  EXPECT_EQ(RunningJobDetailsText(D),
            "ProfileName,ComputerName,UserName,IsAdmin,LeftPath,RightPath,StartedAt,"
            "CopyingStartedAt,FilesToCopyL2R,FilesToCopyR2L,BytesToCopyL2R,BytesToCopyR2L,"
            "FilesToDeleteL,FilesToDeleteR,BytesToDeleteL,BytesToDeleteR\r\n"
            "\"Fotos, \"\"neu\"\" 2024\",\"b\xC3\xBCro-pc\",\"J\xC3\xBCrgen\",TRUE,"
            "\"/home/j\xC3\xBCrgen/Bilder, alt/\",\"sftp://backup.example.org/daten/\","
            "\"2024-03-05 09:07:01\",\"2024-03-05 09:08:30\",12,3,5000000000,17,1,2,100,0\r\n");
  // At midnight the time is still there, and a plain user is no admin.
  D.IsAdmin = false;
  D.StartedAt = D.CopyingStartedAt = EncodeDate(2024, 12, 31);
  const AnsiString T = RunningJobDetailsText(D);
  EXPECT_NE(T.find(",FALSE,"), AnsiString::npos) << T;
  EXPECT_NE(T.find("\"2024-12-31 00:00:00\",\"2024-12-31 00:00:00\""), AnsiString::npos) << T;
}

TEST(RunningJobDetails, FileLiesInTasksBesideTheOnlineConfiguration) {
  struct TCase {
    const char16_t *Url, *Computer, *Profile, *Want;
  };
  const TCase Cases[] = {
      {u"sftp://cfg.example.org/accounts/a1/config.xml", u"PC1", u"Daily",
       u"sftp://cfg.example.org/accounts/a1/.tasks/PC1_____Daily.txt"},
      {u"sftp://cfg.example.org/accounts/a1/", u"PC1", u"Daily",
       u"sftp://cfg.example.org/accounts/a1/.tasks/PC1_____Daily.txt"},
      // Directly below the server's root.
      {u"sftp://cfg.example.org/config.xml", u"PC1", u"Daily",
       u"sftp://cfg.example.org/.tasks/PC1_____Daily.txt"},
      // What a file name cannot hold is made safe; the rest stays.
      {u"sftp://h/c/x", u"PC1", u"a/b: \"c\" *?", u"sftp://h/c/.tasks/PC1_____a-b. !c! .txt"},
      {u"sftp://h/c/x", u"Büro", u"Grüße 日本", u"sftp://h/c/.tasks/Büro_____Grüße 日本.txt"},
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(RunningJobDetailsURL(C.Url, C.Computer, C.Profile), UnicodeString(C.Want))
        << UTF8Encode(C.Url) << " " << UTF8Encode(C.Profile);
}

} // namespace

// Whole two-way runs with the database of file states where a file was
// changed on both sides: every conflict rule that keeps both copies must
// keep both edits, whatever conflict-name tags the profile has.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "../SyncProfileRunTestSupport.h"
#include "TestLabels.h"

namespace {

namespace fs = std::filesystem;

void WriteConflictAt(const std::string& Path, const std::string& Bytes, time_t Sec) {
  WriteFileAt(Path, Bytes, Sec);
}

// File name -> content of the files of one folder.
std::map<std::string, std::string> Contents(const std::string& Dir) {
  std::map<std::string, std::string> M;
  for (const auto& E : fs::directory_iterator(Dir))
    if (E.is_regular_file()) M[E.path().filename().string()] = ReadFileText(E.path());
  return M;
}

bool Holds(const std::map<std::string, std::string>& M, const std::string& Content) {
  for (const auto& [K, V] : M)
    if (V == Content) return true;
  return false;
}

std::string Describe(const std::map<std::string, std::string>& M) {
  std::string S;
  for (const auto& [K, V] : M)
    S += "[" + K + "=" + V + "] ";
  return S;
}

class SyncProfileRunConflicts : public TWholeRunDatabaseTest {
protected:
  const time_t T0 = time(nullptr) - 30 * 86400;
};

struct TConflictRule {
  const char* What;
  TDCActions Action;
  bool Number, IfExistsNumber, User, Time, Dollar;
  // The rule copies the loser across: both sides end up with both edits.
  bool BothSidesHoldBoth;
};

QV_DATABASE_SUITE(SyncProfileRunConflicts);

TEST_F(SyncProfileRunConflicts, BothEditsAreKeptUnderEveryRuleThatKeepsBoth) {
  const TConflictRule Rules[] = {
      {"rename, no tags", dcaRenameOneSource, false, false, false, false, false, true},
      {"rename, number", dcaRenameOneSource, true, false, false, false, false, true},
      {"rename, number if taken", dcaRenameOneSource, false, true, false, false, false, true},
      {"rename, user", dcaRenameOneSource, false, false, true, false, false, true},
      {"rename, time", dcaRenameOneSource, false, false, false, true, false, true},
      {"rename, dollar", dcaRenameOneSource, false, false, false, false, true, true},
      {"rename, user and number", dcaRenameOneSource, true, false, true, false, false, true},
      {"nothing", dcaNothing, false, false, false, false, false, false},
      {"prompt", dcaPrompt, false, false, false, false, false, false},
  };
  int Row = 0;
  for (const TConflictRule& R : Rules) {
    SCOPED_TRACE(R.What);
    const std::string L = F.Tmp.File("l" + std::to_string(Row));
    const std::string Rt = F.Tmp.File("r" + std::to_string(Row));
    auto Make = [&]() {
      auto P = MakeRun("Conflicts ", (std::to_string(Row) + " " + R.What).c_str());
      P->StoredLeftPath = P->RealLeftPath = UTF8Decode(L);
      P->StoredRightPath = P->RealRightPath = UTF8Decode(Rt);
      P->LeftToRight = P->RightToLeft = true;
      P->UseReferenceList = P->DetectDateConflicts = true;
      P->UA_OverwriteNewer = P->UA_OverwriteLarger = true;
      P->DCAction = R.Action;
      P->ConflictsAddNumber = R.Number;
      P->ConflictsIfExistsAddNumber = R.IfExistsNumber;
      P->ConflictsAddUser = R.User;
      P->ConflictsAddTime = R.Time;
      P->ConflictsAddDollar = R.Dollar;
      return P;
    };
    ++Row;
    WriteConflictAt(L + "/report.txt", "first", T0);
    WriteConflictAt(Rt + "/report.txt", "first", T0);
    WriteConflictAt(L + "/other.txt", "other", T0);
    {
      auto P = Make();
      EXPECT_TRUE(P->Run(itNormal, true, false, false, false, 1)) << UTF8Encode(P->LastRunReport);
    }
    WriteConflictAt(L + "/report.txt", "left edit", T0 + 600);
    WriteConflictAt(Rt + "/report.txt", "right edit, longer", T0 + 900);
    auto P = Make();
    const bool Ran = P->Run(itNormal, true, false, false, false, 1);
    const auto CL = Contents(L), CR = Contents(Rt);
    for (const auto& [Side, C] : {std::pair{"left", &CL}, std::pair{"right", &CR}}) {
      const bool Own =
          std::string(Side) == "left" ? Holds(*C, "left edit") : Holds(*C, "right edit, longer");
      EXPECT_TRUE(Own) << Side << " lost its own edit: " << Describe(*C);
    }
    const bool Both = (Holds(CL, "left edit") || Holds(CR, "left edit")) &&
                      (Holds(CL, "right edit, longer") || Holds(CR, "right edit, longer"));
    EXPECT_TRUE(Both) << "left " << Describe(CL) << "right " << Describe(CR);
    if (R.BothSidesHoldBoth) {
      EXPECT_TRUE(Ran) << UTF8Encode(P->LastRunReport);
      EXPECT_EQ(CL, CR) << "left " << Describe(CL) << "right " << Describe(CR);
      EXPECT_TRUE(Holds(CL, "left edit") && Holds(CL, "right edit, longer")) << Describe(CL);
      EXPECT_EQ(CL.size(), 3u) << Describe(CL);
      // The next run finds the database in step with both sides.
      auto Next = Make();
      EXPECT_TRUE(Next->Run(itNormal, true, false, false, false, 1))
          << UTF8Encode(Next->LastRunReport);
      EXPECT_EQ(Next->LastRunReport, u"Es gab nichts zu tun.");
      EXPECT_EQ(Contents(L), CL);
      EXPECT_EQ(Contents(Rt), CR);
      // A second conflict of the same file, whose entry now knows the
      // earlier conflict name: again both edits stay, under a third name.
      WriteConflictAt(L + "/report.txt", "second left edit", T0 + 1200);
      WriteConflictAt(Rt + "/report.txt", "second right edit, longer", T0 + 1500);
      auto Again = Make();
      EXPECT_TRUE(Again->Run(itNormal, true, false, false, false, 1))
          << UTF8Encode(Again->LastRunReport);
      const auto AL = Contents(L);
      EXPECT_EQ(AL, Contents(Rt));
      EXPECT_EQ(AL.size(), 4u) << Describe(AL);
      std::string FirstCopy;
      for (const auto& [K, V] : CL)
        if (K != "report.txt" && K != "other.txt") FirstCopy = V;
      for (const std::string& Edit :
           {FirstCopy, std::string("second left edit"), std::string("second right edit, longer")})
        EXPECT_TRUE(Holds(AL, Edit)) << Edit << ": " << Describe(AL);
    }
  }
}

} // namespace

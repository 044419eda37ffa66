// Folder contents and their stored stream, records with five volume slots,
// and the record maintenance shared by all databases of file states.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "Classes.h"
#include "DateUtils.h"
#include "QVFileCopy.h"
#include "QVUtilsPaths.h"
#include "QVWideStrings.h"
#include "SyncDatabaseFast.h"
#include "TestSupport.h"
#include "../SyncDatabaseTestSupport.h"
#include "TestLabels.h"

namespace {

// Packed record fields are copied out: gtest binds its arguments to references.
template <class T> T Val(T V) {
  return V;
}

std::string FixturePath(const char* Name) {
  const char* Env = std::getenv("QV_FIXTURES");
  std::string Dir =
      Env ? Env : std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/')) + "/fixtures";
  return Dir + "/" + Name;
}

std::vector<uint8_t> ReadFixture(const char* Name) {
  std::ifstream F(FixturePath(Name), std::ios::binary);
  EXPECT_TRUE(F.good()) << Name;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(F), {});
}

std::unique_ptr<TMemoryStream> StreamOf(const std::vector<uint8_t>& Bytes) {
  auto S = std::make_unique<TMemoryStream>();
  if (!Bytes.empty()) S->WriteBuffer(Bytes.data(), int32_t(Bytes.size()));
  S->SetPosition(0);
  return S;
}

std::vector<uint8_t> BytesOf(TMemoryStream& S) {
  const auto* P = static_cast<const uint8_t*>(S.Memory());
  return std::vector<uint8_t>(P, P + S.Size());
}

// The per-volume values the fixture script writes (entry e, slot s).
tDBFileRec FixtureVol(int e, int s) {
  tDBFileRec R{};
  R.FileSize = 1000 * e + 7 * s + 1;
  R.FileTime = TFileTime(0x01D9000000000000ll + e * 0x10000 + s * 0x111);
  R.LastActionTime = 45000.5 + e + s / 8.0;
  R.Flags = 0x3 | (e == 2 ? 0x4 : 0) | ((uint32_t(s) << 12) & 0x3000);
  R.SplitZipParts = uint32_t(s + e);
  R.SeqID = uint32_t(100 * e + s);
  R.SeqNum = int16_t(-s);
  R.DependsOn = int16_t(3 * s + e);
  R.LastAction = uint8_t(s);
  R.CPKind = int8_t(-e - s);
  return R;
}

struct TFixtureEntry {
  const char* Name;
  int64_t FileID;
  std::vector<const char*> Origs;
};
const TFixtureEntry FixtureEntries[] = {
    {"Alpha.txt", 11, {"", "alpha.TXT", "", "", "A5"}},
    {"beta", 0x123456789All, {"b1", "", "b3", "", ""}},
    {"Z\xC3\xBCrich.doc", 40, {"", "", "", "z\xC3\xBCrich.DOC", ""}},
};

// Builds the fixture's folder through the record operations only.
void FillLikeFixture(TFolderContents& FC) {
  for (int e = 0; e < 3; ++e) {
    tDatabaseRec Rec;
    Rec.FileID = FixtureEntries[e].FileID;
    for (int s = 1; s <= 5; ++s) {
      Rec.VolData[s] = FixtureVol(e, s);
      Rec.OrigNamesUTF8[s] = FixtureEntries[e].Origs[size_t(s - 1)];
    }
    ASSERT_EQ(FC.AddRecord(UTF8Decode(FixtureEntries[e].Name), Rec, false, false), e + 1);
  }
  TEntryInfo& Beta = FC.InfoAt(2);
  auto Alt = [](const char* Name, int K, int I, int N, int O, const char* Dep) {
    TEntryInfo::TAlternate A;
    A.NameUTF8 = Name;
    A.Info = std::make_unique<TAlternatesInfo>();
    A.Info->Kind = K;
    A.Info->SeqID = I;
    A.Info->SeqNum = N;
    A.Info->DependsOnSequenceNumber = O;
    A.Info->DependsOnPathnameUTF8 = Dep;
    return A;
  };
  Beta.AlternatesUTF8.push_back(Alt("beta.i7.n1.zip", -3, 7, 1, -1, ""));
  Beta.AlternatesUTF8.push_back(Alt("beta.i7.n2.zip", 2, 7, 2, 1, "\\beta.i7.n1.zip"));
}

void ExpectLikeFixture(TFolderContents& FC) {
  ASSERT_EQ(FC.Count(), 3);
  for (int e = 0; e < 3; ++e) {
    const int64_t Pos = FC.FindRecordUTF8(FixtureEntries[e].Name);
    ASSERT_GT(Pos, 0) << FixtureEntries[e].Name;
    tDatabaseRec Rec;
    FC.ReadRecord(Pos, Rec);
    EXPECT_EQ(Rec.NameUTF8, std::string("\\sub\\") + FixtureEntries[e].Name);
    EXPECT_EQ(Rec.FileID, FixtureEntries[e].FileID);
    EXPECT_EQ(Rec.ParentID, FC.FolderID);
    for (int s = 1; s <= 5; ++s) {
      const tDBFileRec Want = FixtureVol(e, s);
      EXPECT_EQ(std::memcmp(&Rec.VolData[s], &Want, sizeof Want), 0) << e << "/" << s;
      EXPECT_EQ(Rec.OrigNamesUTF8[s], FixtureEntries[e].Origs[size_t(s - 1)]);
    }
  }
  const TEntryInfo& Beta = FC.InfoAt(FC.FindRecordUTF8("beta"));
  ASSERT_EQ(Beta.AlternatesUTF8.size(), 2u);
  EXPECT_EQ(Beta.AlternatesUTF8[1].NameUTF8, "beta.i7.n2.zip");
  EXPECT_EQ(Beta.AlternatesUTF8[1].Info->Kind, 2);
  EXPECT_EQ(Beta.AlternatesUTF8[0].Info->DependsOnSequenceNumber, -1);
  EXPECT_EQ(Beta.AlternatesUTF8[1].Info->DependsOnPathnameUTF8, "\\beta.i7.n1.zip");
  EXPECT_EQ(FC.FileCount, 2);
  EXPECT_EQ(FC.FolderCount, 1);
  for (int s = 1; s <= 5; ++s)
    EXPECT_EQ(FC.VolCounts[s], 3);
  EXPECT_EQ(FC.MaxFileID, 0x123456789All);
}

// The uncompressed body of a written stream, through the library codec.
std::vector<uint8_t> WrittenBody(TFolderContents& FC) {
  TMemoryStream Out;
  FC.WriteToStream(&Out);
  std::vector<uint8_t> All = BytesOf(Out);
  EXPECT_GE(All.size(), 4u);
  uint32_t Tag = 0;
  std::memcpy(&Tag, All.data(), 4);
  EXPECT_EQ(Tag, 0x01023344u);
  Out.SetPosition(4);
  TMemoryStream Plain;
  ReadDecompressedFrom(&Out, &Plain);
  return BytesOf(Plain);
}

class FolderContentsTest : public ::testing::Test {
protected:
  TStubSyncDatabase DB;
  TFolderContents FC{&DB};
  void SetUp() override {
    FC.FolderPathW = u"\\sub";
    FC.FolderPathUTF8 = "\\sub";
    FC.FolderID = 17;
  }
  void Read(const std::vector<uint8_t>& Bytes) {
    auto S = StreamOf(Bytes);
    FC.ReadFromStream(S.get());
  }
};

TEST_F(FolderContentsTest, ReadsEveryStoredFormOfTheFixture) {
  for (const char* Name : {"folder_compressed.bin", "folder_utf8_plain.bin", "folder_utf16.bin"}) {
    SCOPED_TRACE(Name);
    FC.Clear(false);
    Read(ReadFixture(Name));
    ExpectLikeFixture(FC);
  }
}

TEST_F(FolderContentsTest, WritesTheFixtureBodyByteForByte) {
  const std::vector<uint8_t> Body = ReadFixture("folder_body.bin");
  FillLikeFixture(FC);
  EXPECT_EQ(WrittenBody(FC), Body);
  // And what was read from the script's stream writes the same body again.
  TFolderContents Again(&DB);
  auto S = StreamOf(ReadFixture("folder_compressed.bin"));
  Again.ReadFromStream(S.get());
  EXPECT_EQ(WrittenBody(Again), Body);
}

TEST_F(FolderContentsTest, WrittenStreamReadsBackUnchanged) {
  FillLikeFixture(FC);
  TMemoryStream Out;
  FC.WriteToStream(&Out);
  TFolderContents Back(&DB);
  Back.FolderPathW = u"\\sub";
  Back.FolderPathUTF8 = "\\sub";
  Back.FolderID = 17;
  Out.SetPosition(0);
  Back.ReadFromStream(&Out);
  ExpectLikeFixture(Back);
  EXPECT_EQ(DB.CompressionCount.load(), 1);
  EXPECT_EQ(DB.DecompressionCount.load(), 1);
}

TEST_F(FolderContentsTest, EmptyFolderWritesCountAndEndTag) {
  EXPECT_EQ(WrittenBody(FC), ReadFixture("folder_empty_body.bin"));
}

// A damaged stream never reads as an empty folder.
TEST_F(FolderContentsTest, DamagedStreamsRaiseClearErrors) {
  const std::vector<uint8_t> Plain = ReadFixture("folder_utf8_plain.bin");
  auto With = [&](size_t Pos, std::vector<uint8_t> Bytes) {
    std::vector<uint8_t> P = Plain;
    std::memcpy(P.data() + Pos, Bytes.data(), Bytes.size());
    return P;
  };
  // Offsets in the plain form: tag 0..3, count 4..7, first name length 8..11,
  // "Alpha.txt" 12..20, FileID 21..28, alternates 29..32, 5 at 33..36, the
  // five original names ("", 9 bytes, "", "", 2 bytes), then 210.
  const size_t OrigCountAt = 33;
  const size_t FirstRecSizeAt = 37 + 5 * 4 + 9 + 2;
  struct TCase {
    const char* What;
    std::vector<uint8_t> Bytes;
    const char16_t* Message;
  } Cases[] = {
      {"empty", {}, u"Invalid Folder Contents Data (1)"},
      {"tag only", {0x44, 0x33, 0x02, 0x01}, u"SnappyDecompress"},
      {"unknown tag", With(0, {0x05, 0x03, 0x02, 0x01}), u"Invalid Folder Contents Data (1)"},
      {"negative count", With(4, {0xFF, 0xFF, 0xFF, 0xFF}), u"Invalid Folder Contents Data (2)"},
      {"name beyond end", With(8, {0xFF, 0xFF, 0, 0}), u"Invalid Folder Contents Stream"},
      {"original-name count", With(OrigCountAt, {6}), u"TEntryInfo data error (1)"},
      {"record size", With(FirstRecSizeAt, {211}), u"TEntryInfo data error (2)"},
      {"end tag", With(Plain.size() - 4, {1, 2, 3, 5}), u"Invalid Folder Contents Data (1)"},
      {"count too high", With(4, {4}), u"Invalid Folder Contents Stream"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    FC.Clear(false);
    try {
      Read(C.Bytes);
      ADD_FAILURE() << "no error";
    } catch (const ESyncDatabaseException& E) {
      EXPECT_NE(E.Message().find(C.Message), UnicodeString::npos) << UTF8Encode(E.Message());
    }
  }
}

TEST_F(FolderContentsTest, EveryTruncationRaises) {
  for (const char* Name : {"folder_utf8_plain.bin", "folder_compressed.bin", "folder_utf16.bin"}) {
    const std::vector<uint8_t> Full = ReadFixture(Name);
    for (size_t Len = 0; Len < Full.size(); ++Len) {
      FC.Clear(false);
      EXPECT_THROW(Read(std::vector<uint8_t>(Full.begin(), Full.begin() + Len)),
                   ESyncDatabaseException)
          << Name << " cut at " << Len;
    }
  }
}

// Overwritten bytes either still decode to three entries or raise the
// database's own error; nothing else escapes.
TEST_F(FolderContentsTest, OverwrittenCompressedBytesNeverPassSilently) {
  const std::vector<uint8_t> Full = ReadFixture("folder_compressed.bin");
  for (size_t Pos = 0; Pos < Full.size(); ++Pos) {
    std::vector<uint8_t> B = Full;
    B[Pos] ^= 0xA5;
    FC.Clear(false);
    try {
      Read(B);
      EXPECT_EQ(FC.Count(), 3) << "byte " << Pos;
    } catch (const ESyncDatabaseException&) {
    }
  }
}

TEST_F(FolderContentsTest, AlternateWithoutInfoIsRefused) {
  FillLikeFixture(FC);
  FC.InfoAt(2).AlternatesUTF8[0].Info.reset();
  TMemoryStream Out;
  try {
    FC.WriteToStream(&Out);
    ADD_FAILURE();
  } catch (const ESyncDatabaseException& E) {
    EXPECT_EQ(E.Message(), u"AlternatesInfo missing");
  }
}

TEST_F(FolderContentsTest, DuplicateNameInStreamIsDamage) {
  TFolderContents Two(&DB);
  tDatabaseRec R;
  Two.AddRecord(u"same", R, false, false);
  Two.AddRecord(u"othr", R, false, false);
  std::vector<uint8_t> Body = WrittenBody(Two);
  const std::string Othr = "othr", Same = "SAME"; // equal to "same" without case
  auto O = std::search(Body.begin(), Body.end(), Othr.begin(), Othr.end());
  ASSERT_NE(O, Body.end());
  std::copy(Same.begin(), Same.end(), O);
  std::vector<uint8_t> Stream = {0x44, 0x03, 0x02, 0x01};
  Stream.insert(Stream.end(), Body.begin(), Body.end());
  EXPECT_THROW(Read(Stream), ESyncDatabaseException);
}

TEST_F(FolderContentsTest, SearchAndChange) {
  FillLikeFixture(FC);
  // Case-insensitive database: any case finds the item.
  EXPECT_EQ(FC.FindRecord(u"ALPHA.TXT"), FC.FindRecord(u"alpha.txt"));
  EXPECT_GT(FC.FindRecord(u"Z\u00fcRICH.doc"), 0);
  EXPECT_EQ(FC.FindRecord(u"gamma"), 0);

  // Renaming through UpdateRecord: the new name is found, the old is not.
  const int64_t Pos = FC.FindRecord(u"beta");
  tDatabaseRec Rec;
  FC.ReadRecord(Pos, Rec);
  Rec.NameUTF8 = "\\sub\\gamma";
  EXPECT_TRUE(FC.UpdateRecord(Pos, Rec));
  EXPECT_FALSE(FC.Sorted());
  EXPECT_EQ(FC.FindRecord(u"beta"), 0);
  const int64_t G = FC.FindRecord(u"gamma");
  ASSERT_GT(G, 0);
  EXPECT_EQ(FC.InfoAt(G).FileID, 0x123456789All);

  // Adding an existing name without the existence check updates it.
  tDatabaseRec New;
  New.VolData[3].Flags = dbfHasData | dbfExists;
  New.FileID = 99;
  FC.AddRecord(u"\\sub\\GAMMA", New, true, false);
  EXPECT_EQ(FC.Count(), 3);
  EXPECT_EQ(FC.InfoAt(FC.FindRecord(u"gamma")).FileID, 99);
  EXPECT_EQ(FC.VolCounts[3], 3);
  EXPECT_EQ(FC.VolCounts[1], 2);

  // A rename onto an existing name is refused and changes nothing.
  tDatabaseRec Clash;
  FC.ReadRecord(FC.FindRecord(u"gamma"), Clash);
  Clash.NameUTF8 = "\\sub\\alpha.TXT";
  EXPECT_THROW(FC.UpdateRecord(FC.FindRecord(u"gamma"), Clash), ESyncDatabaseException);
  EXPECT_EQ(FC.Count(), 3);
  EXPECT_GT(FC.FindRecord(u"gamma"), 0);

  bool WasFolder = false;
  EXPECT_TRUE(FC.DeleteRecord(u"Z\u00fcrich.doc", WasFolder));
  EXPECT_TRUE(WasFolder);
  EXPECT_EQ(FC.FolderCount, 0);
  EXPECT_FALSE(FC.DeleteRecord(u"Z\u00fcrich.doc", WasFolder));
  EXPECT_EQ(FC.Count(), 2);

  try {
    FC.UpdateRecord(5, Rec);
    ADD_FAILURE();
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), u"TFolderContents.UpdateRecord: invalid num 5 (Count=2)");
  }

  FC.ClearVolInAllRecords(3);
  EXPECT_EQ(FC.VolCounts[3], 0);
  EXPECT_EQ(Val(FC.InfoAt(1).VolData[3].Flags), 0u);
}

// A folder filled one record at a time, as a first copy fills it: every new
// name is looked up before it is added, added names are looked up again in
// and out of order, and some are deleted or renamed. Every look-up finds the
// right record, a missing name is found absent, and the list is not sorted
// again for every record (that made a first copy of one big folder take
// time growing with the square of its files).
TEST_F(FolderContentsTest, AFolderFilledRecordByRecordIsNotSortedForEveryRecord) {
  constexpr int N = 3000;
  std::map<std::string, int64_t> Model; // name -> FileID
  auto Name = [](int I) { return "f" + std::to_string((I * 7919) % N) + ".txt"; };
  auto Check = [&](const std::string& Want) {
    const int64_t Pos = FC.FindRecordUTF8(Want);
    const auto It = Model.find(Want);
    if (It == Model.end()) return Pos == 0;
    tDatabaseRec Rec;
    return Pos > 0 && FC.ReadRecord(Pos, Rec) == Pos && Rec.NameUTF8 == "\\sub\\" + Want &&
           Rec.FileID == It->second;
  };
  for (int I = 0; I < N; ++I) {
    const std::string Nm = Name(I);
    ASSERT_EQ(FC.FindRecordUTF8(Nm), 0) << Nm;
    tDatabaseRec R;
    R.FileID = 1000 + I;
    const int64_t Pos = FC.AddRecord(UTF8Decode(Nm), R, false, false);
    ASSERT_EQ(FC.NameAt(Pos), Nm);
    Model[Nm] = R.FileID;
    ASSERT_TRUE(Check(Nm)) << Nm;
    // Earlier names, recent and old.
    if (I >= 3) {
      ASSERT_TRUE(Check(Name(I - 3)));
    }
    if (I % 97 == 0) {
      ASSERT_TRUE(Check(Name(I / 2)));
    }
    if (I % 211 == 0 && I > 0) {
      bool WasFolder = false;
      ASSERT_TRUE(FC.DeleteRecord(UTF8Decode(Name(I - 1)), WasFolder));
      Model.erase(Name(I - 1));
      ASSERT_TRUE(Check(Name(I - 1)));
    }
    if (I % 503 == 0 && I > 10) {
      // A rename in place: the old name goes, the new one is found.
      const std::string Old = Name(I - 10), New = "renamed" + std::to_string(I);
      tDatabaseRec Rec;
      ASSERT_GT(FC.ReadRecord(FC.FindRecordUTF8(Old), Rec), 0);
      Rec.NameUTF8 = "\\sub\\" + New;
      ASSERT_TRUE(FC.UpdateRecord(FC.FindRecordUTF8(Old), Rec));
      Model[New] = Model[Old];
      Model.erase(Old);
      ASSERT_TRUE(Check(Old));
      ASSERT_TRUE(Check(New));
    }
  }
  EXPECT_EQ(FC.Count(), int64_t(Model.size()));
  for (const auto& [Nm, ID] : Model)
    ASSERT_TRUE(Check(Nm)) << Nm;
  // Sorted at most once per 64 names added, and once after each rename.
  EXPECT_LE(DB.FCSortRecCounts, N / 64 + 16);
  // Written and read back, it holds the same records.
  TMemoryStream Out;
  FC.WriteToStream(&Out);
  FC.Clear(true);
  FC.FolderPathUTF8 = "\\sub";
  Out.SetPosition(0);
  FC.ReadFromStream(&Out);
  EXPECT_EQ(FC.Count(), int64_t(Model.size()));
  for (const auto& [Nm, ID] : Model)
    ASSERT_TRUE(Check(Nm)) << Nm;
}

TEST_F(FolderContentsTest, CaseSensitiveDatabaseKeepsCaseVariantsApart) {
  DB.FCaseSensitive = true;
  tDatabaseRec R;
  EXPECT_EQ(FC.AddRecord(u"a", R, false, false), 1);
  EXPECT_EQ(FC.AddRecord(u"A", R, false, false), 2);
  EXPECT_EQ(FC.Count(), 2);
  EXPECT_EQ(FC.NameAt(FC.FindRecord(u"A")), "A");
  EXPECT_EQ(FC.NameAt(FC.FindRecord(u"a")), "a");
}

// A plain stream of entries with these names in this order, written here
// from the stored layout: FileID i+1, no alternates, no original names,
// zero per-volume values.
std::vector<uint8_t> PlainStreamOf(const std::vector<std::string>& Names) {
  std::vector<uint8_t> B;
  auto U32 = [&](uint32_t V) {
    for (int i = 0; i < 4; ++i)
      B.push_back(uint8_t(V >> (8 * i)));
  };
  U32(0x01020344);
  U32(uint32_t(Names.size()));
  for (size_t i = 0; i < Names.size(); ++i) {
    U32(uint32_t(Names[i].size()));
    B.insert(B.end(), Names[i].begin(), Names[i].end());
    U32(uint32_t(i + 1));
    U32(0);
    U32(0); // alternates
    U32(5);
    for (int o = 0; o < 5; ++o)
      U32(0);
    U32(210);
    B.insert(B.end(), 210, 0);
  }
  U32(0x04030201);
  return B;
}

const std::string NFC = "\xC3\xA9", NFD = "e\xCC\x81"; // é composed and decomposed

// Names read from a stream, in key order or not, are found by the case rule
// and as bytes otherwise, also after names are added, renamed and deleted;
// a stream holding one name twice is damage wherever the second stands.
TEST_F(FolderContentsTest, NamesReadFromAStreamAreFoundInAnyStoredOrder) {
  struct TCase {
    std::vector<std::string> Stored;
    bool CaseSensitive;
    std::vector<std::pair<std::string, int64_t>> Finds; // name, position (0: absent)
  } Cases[] = {
      {{"a", "b", "c"}, false, {{"B", 2}, {"c", 3}, {"d", 0}, {"0", 0}, {"", 0}}},
      {{"c", "a", "b"}, false, {{"A", 2}, {"C", 1}, {"b", 3}, {"bb", 0}}},
      {{"B", "a", "b"}, true, {{"b", 3}, {"B", 1}, {"A", 0}, {"a", 2}}},
      {{"a", "b"}, true, {{"A", 0}, {"B", 0}, {"b", 2}}},
      {{NFC, NFD}, false, {{NFC, 1}, {NFD, 2}, {"\xC3\x89", 1}, {"E\xCC\x81", 2}, {"e", 0}}},
      {{NFD, NFC, "x"}, true, {{NFC, 2}, {NFD, 1}, {"\xC3\x89", 0}, {"X", 0}}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Stored[0] + "... case sensitive " + std::to_string(C.CaseSensitive));
    DB.FCaseSensitive = C.CaseSensitive;
    FC.Clear(false);
    Read(PlainStreamOf(C.Stored));
    ASSERT_EQ(FC.Count(), int64_t(C.Stored.size()));
    for (const auto& [Name, Pos] : C.Finds)
      EXPECT_EQ(FC.FindRecordUTF8(Name), Pos) << Name;
    // A name before all others, then the first name in another case: the
    // first is new, the second updates the stored item unless case counts.
    tDatabaseRec R;
    R.FileID = 50;
    const int64_t Added = FC.AddRecord(u"0", R, false, false);
    EXPECT_EQ(Added, int64_t(C.Stored.size()) + 1);
    R.FileID = 60;
    const std::string Upper = UTF8Encode(UpperCaseW(UTF8Decode(C.Stored[0])));
    const int64_t Again = FC.AddRecord(UTF8Decode(Upper), R, false, false);
    if (!C.CaseSensitive || Upper == C.Stored[0])
      EXPECT_EQ(Again, FC.FindRecordUTF8(C.Stored[0]));
    else
      EXPECT_EQ(Again, Added + 1);
    EXPECT_EQ(FC.InfoAt(Again).FileID, 60);
    // Renamed in place and deleted: every other name is still found.
    tDatabaseRec Rec;
    FC.ReadRecord(FC.FindRecordUTF8(C.Stored[1]), Rec);
    const int64_t OldID = Rec.FileID;
    Rec.NameUTF8 = "\\sub\\renamed";
    ASSERT_TRUE(FC.UpdateRecord(FC.FindRecordUTF8(C.Stored[1]), Rec));
    const int64_t Renamed = FC.FindRecordUTF8("renamed");
    ASSERT_GT(Renamed, 0);
    EXPECT_EQ(FC.InfoAt(Renamed).FileID, OldID);
    EXPECT_EQ(FC.FindRecordUTF8(C.Stored[1]), 0);
    bool WasFolder = false;
    ASSERT_TRUE(FC.DeleteRecord(u"0", WasFolder));
    EXPECT_EQ(FC.FindRecordUTF8("0"), 0);
    for (size_t i = 0; i < C.Stored.size(); ++i)
      if (i != 1) {
        EXPECT_EQ(FC.NameAt(FC.FindRecordUTF8(C.Stored[i])), C.Stored[i]);
      }
  }
  struct TDup {
    std::vector<std::string> Stored;
    bool CaseSensitive, Damaged;
  } Dups[] = {
      {{"b", "a", "B"}, false, true},  {{"a", "b", "A"}, false, true},
      {{"a", "A"}, false, true},       {{"a", "a"}, true, true},
      {{"b", "a", "b"}, true, true},   {{"a", "A"}, true, false},
      {{"a", "c", "b"}, false, false}, {{NFC, NFD, "\xC3\x89"}, false, true},
      {{NFC, NFD}, false, false},
  };
  for (const TDup& D : Dups) {
    SCOPED_TRACE(D.Stored[0] + "," + D.Stored[1] + "... case sensitive " +
                 std::to_string(D.CaseSensitive));
    DB.FCaseSensitive = D.CaseSensitive;
    FC.Clear(false);
    if (D.Damaged)
      EXPECT_THROW(Read(PlainStreamOf(D.Stored)), ESyncDatabaseException);
    else
      EXPECT_NO_THROW(Read(PlainStreamOf(D.Stored)));
  }
}

// The fixture read, looked up and changed by name writes what the layout
// script gives for the changed folder.
TEST_F(FolderContentsTest, AFolderReadAndChangedWritesTheKnownBody) {
  Read(ReadFixture("folder_compressed.bin"));
  EXPECT_EQ(FC.FindRecordUTF8("ALPHA.TXT"), 1);
  EXPECT_EQ(FC.FindRecordUTF8("BETA"), 2);
  EXPECT_EQ(FC.FindRecordUTF8("Z\xC3\x9CRICH.DOC"), 3);
  const std::string Decomposed = "Zu\xCC\x88rich.doc";
  EXPECT_EQ(FC.FindRecordUTF8(Decomposed), 0);
  tDatabaseRec R;
  R.FileID = 11;
  for (int s = 1; s <= 5; ++s) {
    R.VolData[s] = FixtureVol(4, s);
    R.OrigNamesUTF8[s] = FixtureEntries[0].Origs[size_t(s - 1)];
  }
  EXPECT_EQ(FC.AddRecord(u"ALPHA.TXT", R, false, false), 1);
  tDatabaseRec Beta;
  FC.ReadRecord(FC.FindRecord(u"beta"), Beta);
  Beta.NameUTF8 = "\\sub\\Gamma";
  ASSERT_TRUE(FC.UpdateRecord(FC.FindRecord(u"beta"), Beta));
  tDatabaseRec N;
  N.FileID = 77;
  for (int s = 1; s <= 5; ++s)
    N.VolData[s] = FixtureVol(3, s);
  N.OrigNamesUTF8[3] = "nfd";
  EXPECT_EQ(FC.AddRecord(UTF8Decode(Decomposed), N, false, false), 4);
  EXPECT_EQ(FC.FindRecordUTF8("ZU\xCC\x88RICH.DOC"), 4);
  bool WasFolder = false;
  ASSERT_TRUE(FC.DeleteRecord(u"Z\u00fcrich.doc", WasFolder));
  EXPECT_TRUE(WasFolder);
  EXPECT_EQ(FC.FindRecordUTF8(Decomposed), 3);
  EXPECT_EQ(FC.FindRecord(u"gamma"), 2);
  EXPECT_EQ(FC.FindRecord(u"beta"), 0);
  EXPECT_EQ(FC.FileCount, 3);
  EXPECT_EQ(FC.FolderCount, 0);
  EXPECT_EQ(WrittenBody(FC), ReadFixture("folder_changed_body.bin"));
}

// What a folder read before held never shows in the next one read into the
// same contents.
TEST_F(FolderContentsTest, TheNextFolderReadKeepsNothingOfThePrevious) {
  Read(ReadFixture("folder_compressed.bin"));
  // Nor does a record read into again and again.
  tDatabaseRec Reused;
  for (int64_t Pos : {2, 1, 3, 2, 1}) {
    tDatabaseRec Fresh;
    FC.ReadRecord(Pos, Fresh);
    FC.ReadRecord(Pos, Reused);
    EXPECT_EQ(Reused.NameUTF8, Fresh.NameUTF8);
    EXPECT_EQ(Reused.FileID, Fresh.FileID);
    EXPECT_EQ(std::memcmp(&Reused.VolData, &Fresh.VolData, sizeof Fresh.VolData), 0) << Pos;
    for (int s = 1; s <= 5; ++s)
      EXPECT_EQ(Reused.OrigNamesUTF8[s], Fresh.OrigNamesUTF8[s]) << Pos << "/" << s;
  }
  FC.Clear(true);
  FC.FolderPathUTF8 = "\\sub";
  Read(PlainStreamOf({"Alpha.txt", "beta", "Z\xC3\xBCrich.doc", "more"}));
  ASSERT_EQ(FC.Count(), 4);
  for (int64_t Pos = 1; Pos <= 4; ++Pos) {
    tDatabaseRec Rec;
    FC.ReadRecord(Pos, Rec);
    EXPECT_EQ(Rec.FileID, Pos);
    for (int s = 1; s <= 5; ++s) {
      EXPECT_EQ(Rec.OrigNamesUTF8[s], "") << Pos << "/" << s;
      const tDBFileRec Zero{};
      EXPECT_EQ(std::memcmp(&Rec.VolData[s], &Zero, sizeof Zero), 0) << Pos << "/" << s;
    }
    EXPECT_EQ(FC.GetAlternates(Rec, Pos, 2, nullptr, nullptr, nullptr, nullptr), nullptr) << Pos;
  }
  EXPECT_EQ(FC.MaxFileID, 4);
  EXPECT_EQ(FC.FileCount, 4);
}

// A folder row that cannot be read raises at every look-up, and nothing of
// it is taken for the folder or written back over the row.
QV_DATABASE_SUITE(SyncDatabaseFast);

TEST(SyncDatabaseFast, AnUnreadableFolderRowStaysUnreadAndUnchanged) {
  std::vector<uint8_t> Cut = PlainStreamOf({"a", "b", "c"});
  Cut.resize(Cut.size() - 100);
  const std::vector<uint8_t> Cases[] = {Cut, PlainStreamOf({"b", "a", "B"})};
  for (const std::vector<uint8_t>& Bytes : Cases) {
    TempDir D;
    const UnicodeString File = FromNative(D.File("bad.syncfdb"));
    const std::string Stored(Bytes.begin(), Bytes.end());
    {
      tFastSyncDatabase Db;
      ASSERT_TRUE(Db.OpenDatabase(File, false, true, true, false));
      tDatabaseRec R;
      ASSERT_GT(Db.AddRecord(u"\\d\\a", R, true, false, true), 0);
      Db.Commit();
      int64_t ID = Db.GetFolderID(u"\\d");
      ASSERT_GT(ID, 0);
      ASSERT_TRUE(Db.WriteFolderStream(u"\\d", Stored, ID, true, 3, 3, 0, 3, TVolCountArray{}));
      ASSERT_TRUE(Db.CloseDatabase(false, false, Now()));
    }
    tFastSyncDatabase Db;
    ASSERT_TRUE(Db.OpenDatabase(File, false, true, true, false));
    for (int Round = 0; Round < 2; ++Round) {
      SCOPED_TRACE(Round);
      UnicodeString A = u"\\d\\a";
      EXPECT_THROW(Db.FindRecord(A, true, false, true, true), ESyncDatabaseException);
      tDatabaseRec R;
      EXPECT_THROW(Db.AddRecord(u"\\d\\new", R, true, false, true), ESyncDatabaseException);
      bool Marked = false;
      EXPECT_THROW(Db.GotoFolder(u"\\d", true, 0, 1, Marked), ESyncDatabaseException);
    }
    ASSERT_TRUE(Db.CloseDatabase(false, false, Now()));
    ASSERT_TRUE(Db.OpenDatabase(File, false, true, true, false));
    UnicodeString Folder = u"\\d";
    std::string Row;
    int64_t ID = 0;
    ASSERT_TRUE(Db.ReadFolderStream(Folder, &Row, ID));
    EXPECT_EQ(Row, Stored);
    ASSERT_TRUE(Db.CloseDatabase(false, false, Now()));
  }
}

TEST_F(FolderContentsTest, AlternatesAreStoredAndDroppedWhenOnlyTheOriginalName) {
  tDatabaseRec R;
  R.OrigNamesUTF8[2] = "f.i3.n1.zip";
  const int64_t Pos = FC.AddRecord(u"f", R, false, false);
  TAlternateFileNames Alts;
  Alts.AddWithEmptyDirItem(u"f.i3.n1.zip", false);
  Alts.AddWithEmptyDirItem(u"f.i3.n2.zip", false);
  Alts.GetDirRecByIndex(1)->SeqID = 3;
  Alts.GetDirRecByIndex(1)->SeqNum = 2;
  EXPECT_TRUE(FC.AddAlternates(R, Pos, &Alts, 2));
  EXPECT_TRUE(R.VolData[2].Flags & dbfAlternates);
  std::vector<int64_t> Ids, Nums, Deps, Kinds;
  std::unique_ptr<TAlternateFileNames> Got(FC.GetAlternates(R, Pos, 2, &Ids, &Nums, &Deps, &Kinds));
  ASSERT_TRUE(Got);
  EXPECT_EQ(Got->Count(), 2);
  EXPECT_EQ(Ids.size(), 2u);
  EXPECT_EQ(Nums[1], 2);

  // Stored in another order than the sorted one: the facts stay with their
  // names.
  TAlternateFileNames Reversed;
  Reversed.AddWithEmptyDirItem(u"f.i3.n2.zip", false);
  Reversed.AddWithEmptyDirItem(u"f.i3.n1.zip", false);
  Reversed.GetDirRecByIndex(0)->SeqID = 3;
  Reversed.GetDirRecByIndex(0)->SeqNum = 2;
  Reversed.GetDirRecByIndex(0)->DependsOn = 1;
  Reversed.GetDirRecByIndex(0)->CPKind = 4;
  EXPECT_TRUE(FC.AddAlternates(R, Pos, &Reversed, 2));
  Got.reset(FC.GetAlternates(R, Pos, 2, &Ids, &Nums, &Deps, &Kinds));
  ASSERT_TRUE(Got);
  ASSERT_EQ(Got->Count(), 2);
  const int32_t Second = Got->IndexOf(u"f.i3.n2.zip");
  ASSERT_GE(Second, 0);
  EXPECT_EQ(Ids[size_t(Second)], 3);
  EXPECT_EQ(Nums[size_t(Second)], 2);
  EXPECT_EQ(Deps[size_t(Second)], 1);
  EXPECT_EQ(Kinds[size_t(Second)], 4);
  EXPECT_EQ(Nums[size_t(1 - Second)], Got->GetDirRecByIndex(1 - Second)->SeqNum);

  TAlternateFileNames One;
  One.AddWithEmptyDirItem(u"f.i3.n1.zip", false);
  FC.AddAlternates(R, Pos, &One, 2);
  EXPECT_EQ(FC.GetAlternates(R, Pos, 2, nullptr, nullptr, nullptr, nullptr), nullptr);
}

// A store that refuses the folder leaves it marked as changed, and says so.
TEST_F(FolderContentsTest, FailedWriteKeepsTheFolderChanged) {
  FillLikeFixture(FC);
  ASSERT_TRUE(FC.Changed);
  EXPECT_THROW(FC.WriteToDatabase(), ESyncDatabaseException); // the stub stores nothing
  EXPECT_TRUE(FC.Changed);
  EXPECT_FALSE(FC.ExistsInDB);
}

TEST_F(FolderContentsTest, ClearChecksUsers) {
  FC.EnterUsage();
  EXPECT_THROW(FC.Clear(true), Exception);
  FC.LeaveUsage(u"t");
  FC.UsageCount = -1;
  EXPECT_NO_THROW(FC.Clear(true));
  EXPECT_EQ(FC.UsageCount.load(), 0);
  EXPECT_THROW(FC.LeaveUsage(u"t"), Exception);
  FC.UsageCount = 0;
}

TEST(DatabaseRecords, LayoutAndFlags) {
  EXPECT_EQ(sizeof(tDBFileRec), 42u);
  EXPECT_EQ(sizeof(TDBFileRecVolArray), 210u);
  EXPECT_EQ(EntryFlagsToDBFlags(0x8 | 0x10 | 0x700 | 0x80 | 0x8000 | 0x1 | 0x40000),
            0x20u | 0x10 | 0x700 | 0x80 | 0x8000);
  EXPECT_EQ(DBFlagsToEntryFlags(0x20 | 0x10 | 0x2 | 0x1000), 0x8u | 0x10);
  tDatabaseRec R;
  EXPECT_THROW(R.VolData[0], ERangeError);
  EXPECT_THROW(R.VolData[6], ERangeError);
  tDatabaseRec::MarkDataPresent(R, rtMD5, 0);
  for (int s = 1; s <= 5; ++s)
    EXPECT_EQ(Val(R.VolData[s].Flags), dbfBinaryData);
  tDatabaseRec::MarkDataPresent(R, rtAlternates, 4);
  EXPECT_EQ(Val(R.VolData[4].Flags), dbfBinaryData | dbfAlternates);
}

TEST(DatabaseRecords, CheckFileRecordDropsOnlyTimelessEmptyFiles) {
  struct {
    uint32_t Flags;
    int64_t Size;
    TFileTime Time;
    uint32_t Want;
  } Cases[] = {
      {0x3, 0, 0x0000000500000000ll, 0x1},
      {0x7, 0, 0, 0x7},
      {0x3, 1, 0, 0x3},
      {0x3, 0, 0x01D9000000000000ll, 0x3},
  };
  for (const auto& C : Cases) {
    tDBFileRec R{};
    R.Flags = C.Flags;
    R.FileSize = C.Size;
    R.FileTime = C.Time;
    tSyncDatabase::CheckFileRecord(R);
    EXPECT_EQ(R.Flags, C.Want);
  }
}

TEST(DatabaseRecords, FTPHashKnownAnswers) {
  // Computed by hand: sum of code << 8*(pos mod 4), pos from 1.
  EXPECT_EQ(FTPHash(u"ab"), 0x61 * 0x100 + 0x62 * 0x10000);
  EXPECT_EQ(FTPHash(u""), 4096);
  EXPECT_EQ(FTPHash(u"\x01"), 0x100);
  EXPECT_EQ(FTPHash(u"abcd"), 0x61 * 0x100 + 0x62 * 0x10000 + 0x63 * 0x1000000 + 0x64);
}

// ---------------------------------------------------------------------------
// Record maintenance over a database that keeps its folders in memory.

class TMemDB : public TStubSyncDatabase {
public:
  using tSyncDatabase::AddRecord;
  using tSyncDatabase::ReadRecord;
  std::map<std::string, std::unique_ptr<TFolderContents>> Folders;
  std::map<int64_t, std::string> FolderOf; // record number (FileID) -> folder key
  tDBConfigRec Config;
  int Holds = 0, BinaryDeletes = 0, VolClears = 0, Reads = 0, ConfigWrites = 0;
  bool FailWrites = false;

  std::string KeyOf(const UnicodeString& P) const {
    return UTF8Encode(FCaseSensitive ? P : UpperCaseW(P));
  }
  static void Split(const UnicodeString& Path, UnicodeString& Folder, UnicodeString& Name) {
    const size_t P = Path.find_last_of(u'\\');
    Folder = P == 0 ? UnicodeString(u"\\") : Path.substr(0, P);
    Name = Path.substr(P + 1);
  }
  TFolderContents* Folder(const UnicodeString& F, bool Create) {
    auto It = Folders.find(KeyOf(F));
    if (It != Folders.end()) return It->second.get();
    if (!Create) return nullptr;
    auto FC = std::make_unique<TFolderContents>(this);
    FC->FolderPathW = F;
    FC->FolderPathUTF8 = UTF8Encode(F);
    FC->FolderID = int32_t(Folders.size() + 1);
    return (Folders[KeyOf(F)] = std::move(FC)).get();
  }
  int64_t PosOf(TFolderContents& FC, int64_t Num) {
    for (int64_t i = 1; i <= FC.Count(); ++i)
      if (FC.InfoAt(i).FileID == Num) return i;
    return 0;
  }
  int32_t CountFastFolders(int32_t& EntryCount) override {
    EntryCount = int32_t(FolderOf.size());
    return int32_t(Folders.size());
  }
  void ClearVolInAllRecords(int32_t vol) override {
    ++VolClears;
    for (auto& [K, FC] : Folders)
      FC->ClearVolInAllRecords(vol);
  }
  // Like a lookup, adding leaves the folder list in use unless told otherwise.
  int64_t AddRecord(const UnicodeString& path, tDatabaseRec& rec, bool, bool DoNotCheckExisting,
                    bool UnlockImmediately) override {
    if (!UnlockImmediately) ++Holds;
    UnicodeString F, N;
    Split(path, F, N);
    TFolderContents* FC = Folder(F, true);
    if (rec.FileID == 0) rec.FileID = GenerateNextFileID();
    FC->AddRecord(N, rec, DoNotCheckExisting, false);
    FolderOf[rec.FileID] = KeyOf(F);
    return rec.FileID;
  }
  int64_t UpdateRecord(const UnicodeString&, int64_t num, tDatabaseRec& rec, bool, bool) override {
    auto It = FolderOf.find(num);
    if (It == FolderOf.end() || FailWrites) return 0;
    TFolderContents& FC = *Folders[It->second];
    rec.FileID = num;
    return FC.UpdateRecord(PosOf(FC, num), rec) ? num : 0;
  }
  int64_t FindRecord(UnicodeString& path, bool, bool, bool PathisHandled, bool) override {
    UnicodeString Use;
    if (PrepareFindRecord(path, PathisHandled, Use) < 0) return 0;
    UnicodeString F, N;
    Split(Use, F, N);
    TFolderContents* FC = Folder(F, false);
    if (!FC) return 0;
    const int64_t Pos = FC->FindRecord(N);
    if (Pos == 0) return 0;
    ++Holds;
    return FC->InfoAt(Pos).FileID;
  }
  void UnlockListUsage(int64_t idx, const UnicodeString&) override {
    if (idx > 0) --Holds;
  }
  bool ReadRecord(int64_t num, tDatabaseRec& rec) override {
    ++Reads;
    auto It = FolderOf.find(num);
    if (It == FolderOf.end()) return false;
    TFolderContents& FC = *Folders[It->second];
    return FC.ReadRecord(PosOf(FC, num), rec) > 0;
  }
  bool ReadConfig(tDBConfigRec& rec) override {
    rec = Config;
    return true;
  }
  bool WriteConfig(const tDBConfigRec& rec) override {
    Config = rec;
    ++ConfigWrites;
    return true;
  }
  bool DeleteBinaryRecords(int64_t, tRecordTypes, int32_t, int64_t, int64_t) override {
    ++BinaryDeletes;
    return true;
  }
  bool AddAlternates(tDatabaseRec& dbrec, int64_t Idx, const TFileListEntry& rec) override {
    TFolderContents& FC = *Folders[FolderOf[Idx]];
    return FC.AddAlternates(dbrec, PosOf(FC, Idx), rec.GetAlternateFileNames(), RightVolIdx);
  }
  // The record stored under a database path, or none.
  bool Get(const UnicodeString& Path, tDatabaseRec& Rec) {
    UnicodeString P = Path;
    const int64_t N = FindRecord(P, true, false, true, false);
    UnlockListUsage(N, u"t");
    return N > 0 && ReadRecord(N, Rec);
  }
};

struct TEntryHolder {
  PFileListEntry E = NewFileListEntry();
  ~TEntryHolder() { delete DisposeFileListEntry(E); }
};

TEST(PathOffsets, DatabaseRootAgainstProfileBase) {
  TMemDB DB;
  struct {
    const char16_t *DB, *Profile, *Want;
  } Cases[] = {
      {u"D:\\data", u"D:\\data\\sub", u"\\.."},
      {u"D:\\data\\sub", u"D:\\data", u"\\sub"},
      {u"D:\\data", u"D:\\data", u""},
      {u"/srv/a", u"/srv/b", u"\\..\\a"},
      {u"/srv/data/sub", u"/srv/data", u"\\sub"},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(DB.CalculatePathOffset(C.DB, C.Profile), C.Want) << UTF8Encode(C.DB);
  EXPECT_EQ(DB.CalculatePathOffset(u"E:\\x", u"D:\\data").substr(0, 3), u"\\?\\");
}

TEST(PathOffsets, ProfilePathsBecomeDatabasePaths) {
  TMemDB DB;
  EXPECT_EQ(DB.HandleTheOffset(u"\\a.txt", u"\\..", u"D:\\data\\sub"), u"\\sub\\a.txt");
  EXPECT_EQ(DB.HandleTheOffset(u"\\a.txt", u"\\..", u"/srv/data/sub"), u"\\sub\\a.txt");
  EXPECT_EQ(DB.HandleTheOffset(u"\\sub\\x", u"\\sub", u"D:\\data"), u"\\x");
  EXPECT_EQ(DB.HandleTheOffset(u"\\SUB\\x", u"\\sub", u"D:\\data"), u"\\x");
  EXPECT_EQ(DB.HandleTheOffset(u"\\other\\y", u"\\sub", u"D:\\data"), u"\\..\\other\\y");
  // A name that only starts like the offset lies beside it, not in it.
  EXPECT_EQ(DB.HandleTheOffset(u"\\subway\\z", u"\\sub", u"D:\\data"), u"\\..\\subway\\z");
  EXPECT_EQ(DB.HandleTheOffset(u"\\q", u"", u"D:\\data"), u"\\q");
  DB.FCaseSensitive = true;
  EXPECT_EQ(DB.HandleTheOffset(u"\\SUB\\x", u"\\sub", u"D:\\data"), u"\\..\\SUB\\x");
  DB.LeftPathOffset = u"\\a";
  DB.RightPathOffset = u"\\A";
  EXPECT_FALSE(DB.OffsetsOK());
  DB.FCaseSensitive = false;
  EXPECT_TRUE(DB.OffsetsOK());
}

// The quick path of an entry is taken only where both cleanings of a
// database path would give the same text; any other entry is declined and
// cleaned as before.
TEST(PlainEntryDBPath, TakenOnlyWhereTheCleanedPathIsTheSame) {
  struct {
    const char* Sub;
    const char* Name;
    bool Plain;
  } Cases[] = {
      {"", "a.txt", true},
      {"\\d", "Datei 1.txt", true},
      {"\\d\\e f\\.g", "x", true},
      {"\\d\\.", "x", true},
      {"\\d", "a ", true}, // names are bytes: trailing blanks and dots stay
      {"\\d ", "x", true},
      {"\\d", "a.", true},
      {"\\d", " a", true},
      {"\\d\\\\e", "x", false},   // doubled delimiter
      {"\\d\\", "x", false},      // trailing delimiter
      {"\\d\\..\\e", "x", false}, // a level up
      {"\\d", "..", false},
      {"\\d", ".", false},
      {"", "", false},
      {"\\d", "a/b", false}, // the other delimiter
      {"\\d", "c:x", false}, // drive or scheme
      {"\\ftp:", "x", false},
      {"d", "x", false}, // no leading delimiter
      {"\\d", "a\\b", false},
      {"\\d", "e\xcc\x81", false}, // decomposed: form C differs
      {"\\caf\xc3\xa9", "x", false},
      {"\\d", "\x01x", false}, // the name marker
      {"\\d", "tab\tx", false},
  };
  for (const auto& C : Cases) {
    TEntryHolder H;
    H.E->SetText(etLeftSubPath, C.Sub);
    H.E->SetText(etName, C.Name);
    UnicodeString Quick = u"unchanged";
    const bool Plain = PlainEntryDBPath(*H.E, Quick);
    EXPECT_EQ(Plain, C.Plain) << C.Sub << " | " << C.Name;
    const UnicodeString Joined = H.E->GetLeftSubPath() + u"\\" + H.E->GetName(false);
    if (Plain) {
      EXPECT_EQ(Quick, NormalizeDBPath(Joined)) << C.Sub << " | " << C.Name;
      EXPECT_EQ(Quick, NormalizeUnicodeNFC(CleanPathDelimsEx(Joined, u'\\')))
          << C.Sub << " | " << C.Name;
    } else
      EXPECT_EQ(Quick, u"unchanged");
  }
  // The right sub path stands in for an empty left one, as everywhere.
  TEntryHolder H;
  H.E->SetText(etRightSubPath, "\\r");
  H.E->SetText(etName, "n");
  UnicodeString P;
  ASSERT_TRUE(PlainEntryDBPath(*H.E, P));
  EXPECT_EQ(P, u"\\r\\n");
}

class RecordMaintenance : public ::testing::Test {
protected:
  TMemDB DB;
  void SetUp() override {
    DB.LeftVolIdx = 1;
    DB.RightVolIdx = 3;
  }
  static void Fill(PFileListEntry E, const char16_t* Sub, const char16_t* Name) {
    E->SetSubpath(Sub, Sub);
    E->SetNameW(Name);
    E->SetExistsLeft(true);
    E->SetExistsRight(true);
    E->LeftTime = 0x01D9000000001000ll;
    E->RightTime = 0x01D9000000002000ll;
    E->LeftSize = 10;
    E->RightSize = 20;
    E->LastAction = cmLeftToRight;
  }
};

TEST_F(RecordMaintenance, EntryIsStoredAndUpdatedOnlyWhenChanged) {
  TEntryHolder H;
  Fill(H.E, u"\\d\\\\e", u"f.txt");
  const int64_t Num = DB.AddRecord(*H.E, false, false, rtAny, false, true);
  ASSERT_GT(Num, 0);
  EXPECT_EQ(DB.Holds, 0);
  tDatabaseRec R;
  ASSERT_TRUE(DB.Get(u"\\d\\e\\f.txt", R)); // the doubled "\" is stored once
  EXPECT_EQ(R.NameUTF8, "\\d\\e\\f.txt");
  EXPECT_EQ(Val(R.VolData[1].Flags), dbfHasData | dbfExists);
  EXPECT_EQ(Val(R.VolData[1].FileSize), 10);
  EXPECT_EQ(Val(R.VolData[3].FileTime), 0x01D9000000002000ll);
  EXPECT_EQ(Val(R.VolData[3].LastAction), cmLeftToRight);
  EXPECT_EQ(Val(R.VolData[2].Flags), 0u);

  EXPECT_FALSE(DB.UpdateRecordAsNeeded(*H.E, Num, false, false, false, true));
  H.E->RightSize = 21;
  EXPECT_TRUE(DB.UpdateRecordAsNeeded(*H.E, Num, false, false, false, true));
  ASSERT_TRUE(DB.Get(u"\\d\\e\\f.txt", R));
  EXPECT_EQ(Val(R.VolData[3].FileSize), 21);
  EXPECT_EQ(Val(R.VolData[3].LastAction), cmNot);
  EXPECT_EQ(Val(R.VolData[1].LastAction), cmLeftToRight);
  EXPECT_EQ(DB.Holds, 0);
}

// Each outcome of one update, and each from a single read of the record.
TEST_F(RecordMaintenance, UpdateTellsCurrentRewrittenUnreadableAndFailedWrites) {
  using U = tSyncDatabase::TRecordUpdate;
  TEntryHolder H;
  Fill(H.E, u"\\d", u"g.txt");
  const int64_t Num = DB.AddRecord(*H.E, false, false, rtAny, false, true);
  ASSERT_GT(Num, 0);
  struct {
    const char* What;
    int64_t Size;
    int64_t Record;
    bool FailWrites;
    U Want;
  } Cases[] = {
      {"current", 20, Num, false, U::Current},
      {"changed", 22, Num, false, U::Updated},
      {"current after the change", 22, Num, false, U::Current},
      {"no such record", 23, Num + 1000, false, U::Unreadable},
      {"write refused", 24, Num, true, U::NotWritten},
  };
  for (const auto& C : Cases) {
    H.E->RightSize = C.Size;
    DB.FailWrites = C.FailWrites;
    DB.Reads = 0;
    EXPECT_EQ(DB.UpdateRecordIfChanged(*H.E, C.Record, false, false, false, true), C.Want)
        << C.What;
    EXPECT_EQ(DB.Reads, 1) << C.What;
  }
  DB.FailWrites = false;
  tDatabaseRec R;
  ASSERT_TRUE(DB.Get(u"\\d\\g.txt", R));
  EXPECT_EQ(Val(R.VolData[3].FileSize), 22); // the refused write left the record as it was
}

// The exact-time bit follows the time it was written with: a rewrite that
// keeps the time keeps it (a coarse listing of the same minute tells nothing
// against it), a new time takes the entry's word, and a record without it
// gains it once the entry knows its time is exact.
TEST_F(RecordMaintenance, TheExactTimeBitFollowsItsTime) {
  using U = tSyncDatabase::TRecordUpdate;
  const TFileTime Minute = 133000000200000000LL, Later = Minute + 600000000;
  TEntryHolder H;
  Fill(H.E, u"\\d", u"m.txt");
  H.E->Flags |= efNoSeconds;
  H.E->LeftTime = H.E->RightTime = Minute;
  H.E->SetStateBit(stExactTimeLeft, true);
  H.E->SetStateBit(stExactTimeRight, false);
  const int64_t Num = DB.AddRecord(*H.E, false, false, rtAny, false, true);
  ASSERT_GT(Num, 0);
  struct {
    const char* What;
    TFileTime Time;
    bool Exact;
    U Want;
    uint32_t Flags; // of the right slot afterwards
  } Cases[] = {
      {"listed, not known exact", Minute, false, U::Current, 0x8003},
      {"the same time known exact", Minute, true, U::Updated, 0xC003},
      {"listed again: the record keeps what it knew", Minute, false, U::Current, 0xC003},
      {"a new time as listed", Later, false, U::Updated, 0x8003},
      {"a new time known exact", Later + 600000000, true, U::Updated, 0xC003},
      {"off the minute", Later + 10000000, true, U::Updated, 0x8003},
  };
  for (const auto& C : Cases) {
    H.E->RightTime = C.Time;
    H.E->SetStateBit(stExactTimeRight, C.Exact);
    EXPECT_EQ(DB.UpdateRecordIfChanged(*H.E, Num, false, false, false, true), C.Want) << C.What;
    tDatabaseRec R;
    ASSERT_TRUE(DB.Get(u"\\d\\m.txt", R));
    EXPECT_EQ(Val(R.VolData[3].Flags), C.Flags) << C.What;
    EXPECT_EQ(Val(R.VolData[1].Flags), 0x4003u) << C.What;
  }
}

// The unproven-time bit: set where a file's time reaches the instant the
// run read its side within the side's precision (a local time with a
// fraction: 20 ms; a server's: 3 s), kept by later runs while the time and
// size stay and nothing proved them, dropped once a comparison found the
// copies the same or a copy was made; a copy's time that a side stamped
// after the reading carries it unless the side confirmed that time for the
// bytes sent. Such a record is never current to the scan. A folder never
// carries it, nor a record of a run that did not say when it read the
// sides.
TEST_F(RecordMaintenance, TheUnprovenTimeBitFollowsTheReading) {
  using U = tSyncDatabase::TRecordUpdate;
  const TFileTime Sec = 10000000, At = 0x01D9000000000000ll + 1234567;
  DB.LeftReading = {At, false};
  DB.RightReading = {At, true};
  TEntryHolder H;
  Fill(H.E, u"\\d", u"u.txt");
  H.E->LastAction = cmNot;
  H.E->LeftTime = At - Sec / 100; // 10 ms before the reading
  H.E->RightTime = At - 10 * Sec; // a server's time well before it
  const int64_t Num = DB.AddRecord(*H.E, false, false, rtAny, false, true);
  ASSERT_GT(Num, 0);
  auto Flags = [&](int Slot) {
    tDatabaseRec R;
    EXPECT_TRUE(DB.Get(u"\\d\\u.txt", R));
    return Val(R.VolData[Slot].Flags) & dbfUnprovenTime;
  };
  EXPECT_EQ(Flags(1), dbfUnprovenTime);
  EXPECT_EQ(Flags(3), 0u);
  {
    tDatabaseRec R;
    ASSERT_TRUE(DB.Get(u"\\d\\u.txt", R));
    EXPECT_FALSE(DB.RecordIsCurrentFor(R, *H.E));
  }
  // A later run, long after both times.
  DB.LeftReading.At = DB.RightReading.At = At + 3600 * Sec;
  struct {
    const char* What;
    TFileTime RightTime;
    uint32_t EntryFlags;
    TCopyMode Last;
    U Want;
    uint32_t Left, Right; // the bit on either slot afterwards
    bool Confirmed = false;
  } Cases[] = {
      {"nothing proved", At - 10 * Sec, 0, cmNot, U::Current, dbfUnprovenTime, 0},
      {"a server's time 2 s before the reading", At + 3600 * Sec - 2 * Sec, 0, cmNot, U::Updated,
       dbfUnprovenTime, dbfUnprovenTime},
      {"the copies compared the same", At + 3600 * Sec - 2 * Sec, efContentsEqual, cmNot,
       U::Updated, 0, dbfUnprovenTime},
      {"a server's time 4 s before the reading", At + 3600 * Sec - 4 * Sec, 0, cmNot, U::Updated, 0,
       0},
      {"an upload the server stamped after the reading", At + 3600 * Sec + 2 * Sec, 0,
       cmLeftToRight, U::Updated, 0, dbfUnprovenTime},
      {"that stamp confirmed for the bytes sent", At + 3600 * Sec + 2 * Sec, 0, cmLeftToRight,
       U::Updated, 0, 0, true},
  };
  for (const auto& C : Cases) {
    H.E->RightTime = C.RightTime;
    H.E->Flags = C.EntryFlags;
    H.E->LastAction = C.Last;
    H.E->SetStateBit(stTimeConfirmedRight, C.Confirmed);
    EXPECT_EQ(DB.UpdateRecordIfChanged(*H.E, Num, false, false, false, true), C.Want) << C.What;
    EXPECT_EQ(Flags(1), C.Left) << C.What;
    EXPECT_EQ(Flags(3), C.Right) << C.What;
  }
  // A folder, and a run that did not say when it read the sides.
  TEntryHolder F;
  Fill(F.E, u"\\d", u"folder");
  F.E->SetIsFolderLeft(true);
  F.E->SetIsFolderRight(true);
  F.E->LeftTime = F.E->RightTime = DB.LeftReading.At;
  ASSERT_GT(DB.AddRecord(*F.E, false, false, rtAny, false, true), 0);
  DB.LeftReading = DB.RightReading = {};
  TEntryHolder N;
  Fill(N.E, u"\\d", u"n.txt");
  N.E->LeftTime = N.E->RightTime = At + 3600 * Sec;
  ASSERT_GT(DB.AddRecord(*N.E, false, false, rtAny, false, true), 0);
  for (const char16_t* P : {u"\\d\\folder", u"\\d\\n.txt"}) {
    tDatabaseRec R;
    ASSERT_TRUE(DB.Get(P, R));
    EXPECT_EQ(Val(R.VolData[1].Flags) & dbfUnprovenTime, 0u);
    EXPECT_EQ(Val(R.VolData[3].Flags) & dbfUnprovenTime, 0u);
  }
}

TEST_F(RecordMaintenance, ShareItemsAreNotStored) {
  TEntryHolder H;
  Fill(H.E, u"", u"share");
  H.E->Flags |= efShareItem;
  EXPECT_EQ(DB.AddRecord(*H.E, false, false, rtAny, false, true), 0);
  EXPECT_TRUE(DB.Folders.empty());
}

TEST_F(RecordMaintenance, DeletedFolderStaysDeletedUntilForced) {
  TEntryHolder H;
  Fill(H.E, u"", u"dir");
  H.E->SetIsFolderLeft(true);
  H.E->SetIsFolderRight(true);
  const int64_t Num = DB.AddRecord(*H.E, false, false, rtAny, false, true);
  DB.UpdateForFolderDeletion(u"\\dir", true, true);
  tDatabaseRec R;
  ASSERT_TRUE(DB.Get(u"\\dir", R));
  EXPECT_EQ(Val(R.VolData[1].Flags), 13u);
  EXPECT_EQ(Val(R.VolData[3].Flags), 13u);
  EXPECT_EQ(Val(R.VolData[3].LastAction), cmDelete);
  H.E->SetExistsLeft(false);
  H.E->SetExistsRight(false);
  EXPECT_FALSE(DB.UpdateRecordAsNeeded(*H.E, Num, false, false, false, true));
  EXPECT_TRUE(DB.UpdateRecordAsNeeded(*H.E, Num, false, false, true, true));
  ASSERT_TRUE(DB.Get(u"\\dir", R));
  EXPECT_EQ(Val(R.VolData[1].Flags), 13u);
  EXPECT_EQ(Val(R.VolData[3].Flags), dbfHasData | dbfFolder | dbfDeleted);
  DB.UpdateForFolderExistence(u"\\dir", true);
  ASSERT_TRUE(DB.Get(u"\\dir", R));
  EXPECT_EQ(Val(R.VolData[1].Flags), 7u);
  EXPECT_EQ(DB.Holds, 0);
}

TEST_F(RecordMaintenance, MakeSurePathExistsAddsParentsFirst) {
  DB.MakeSurePathExists(u"\\a\\b\\c\\", u"", 3, 0x01D9000000000777ll, true, true, true);
  tDatabaseRec R;
  int64_t Prev = 0;
  for (const char16_t* P : {u"\\a", u"\\a\\b", u"\\a\\b\\c"}) {
    ASSERT_TRUE(DB.Get(P, R)) << UTF8Encode(P);
    EXPECT_GT(R.FileID, Prev);
    Prev = R.FileID;
    EXPECT_EQ(Val(R.VolData[3].Flags), 7u);
    EXPECT_EQ(Val(R.VolData[3].FileTime), 0x01D9000000000777ll);
    EXPECT_EQ(Val(R.VolData[1].Flags), 0u);
  }
  const size_t Before = DB.FolderOf.size();
  DB.MakeSurePathExists(u"\\", u"", 3, 0, true, true, true);
  EXPECT_EQ(DB.FolderOf.size(), Before);
  EXPECT_EQ(DB.Holds, 0);
}

TEST_F(RecordMaintenance, PrepareAddRecordChecks) {
  tDatabaseRec R;
  UnicodeString Handled, Parent;
  UTF8String U;
  bool Done = false;
  R.RecordType = rtMD5;
  EXPECT_THROW(DB.PrepareAddRecord(u"\\x", R, true, Handled, Parent, U, Done, true), EDBException);
  R.RecordType = rtMain;
  EXPECT_THROW(DB.PrepareAddRecord(u"\\\\", R, true, Handled, Parent, U, Done, true), EDBException);
  EXPECT_EQ(DB.PrepareAddRecord(u"\\p\\\\q\\", R, true, Handled, Parent, U, Done, true), 0);
  EXPECT_FALSE(Done);
  EXPECT_EQ(Handled, u"\\p\\q");
  EXPECT_EQ(Parent, u"\\p");
}

// Volume slots of URL sides: identity is the hash of host and path.
TEST_F(RecordMaintenance, SixthVolumeTakesTheLeastRecentlyUsedSlot) {
  TEntryHolder H;
  Fill(H.E, u"", u"f");
  DB.AddRecord(*H.E, false, false, rtAny, false, true);
  int32_t Slots[6];
  for (int i = 0; i < 5; ++i) {
    Slots[i] = DB.DetermineVolIdx(u"ftp://host" + IntToStr(i) + u"/p", u"", false);
    EXPECT_EQ(Slots[i], i + 1);
  }
  EXPECT_EQ(DB.VolClears, 0);
  EXPECT_EQ(DB.DetermineVolIdx(u"ftp://host2/p", u"", false), 3); // seen again
  DB.Config.LastUsed[4] = 1.0;                                    // the oldest
  Slots[5] = DB.DetermineVolIdx(u"ftp://host9/p", u"", false);
  EXPECT_EQ(Slots[5], 4);
  EXPECT_EQ(DB.VolClears, 1);
  EXPECT_EQ(DB.Config.VolIDs[4], uint32_t(FTPHash(u"host9/p")));
  EXPECT_EQ(DB.Config.Paths[4], "ftp://host9/p");
  tDatabaseRec R;
  ASSERT_TRUE(DB.Get(u"\\f", R));
  EXPECT_EQ(Val(R.VolData[4].Flags), 0u);
}

// A slot bound again as it was stores nothing until its last use is a day
// old; a change of its binding is stored at once.
TEST_F(RecordMaintenance, ASlotBoundAgainIsStoredOnlyWhenItChangedOrADayPassed) {
  ASSERT_EQ(DB.DetermineVolIdx(u"ftp://host1/p", u"", false), 1);
  const int32_t Writes = DB.ConfigWrites;
  EXPECT_GT(Writes, 0);
  const TDateTime Used = DB.Config.LastUsed[1];
  EXPECT_EQ(DB.DetermineVolIdx(u"ftp://host1/p", u"", false), 1);
  EXPECT_EQ(DB.ConfigWrites, Writes);
  EXPECT_EQ(DB.Config.LastUsed[1], Used);
  DB.Config.LastUsed[1] = Used - 1.01;
  EXPECT_EQ(DB.DetermineVolIdx(u"ftp://host1/p", u"", false), 1);
  EXPECT_EQ(DB.ConfigWrites, Writes + 1);
  EXPECT_GE(DB.Config.LastUsed[1], Used);
  DB.Config.VolLabels[1] = "anders";
  EXPECT_EQ(DB.DetermineVolIdx(u"ftp://host1/p", u"", false), 1);
  EXPECT_EQ(DB.ConfigWrites, Writes + 2);
  EXPECT_EQ(DB.Config.VolLabels[1], "host1/p");
}

// Scanning threads take the lock side by side: the tag of the operation that
// held it last is read for the waiting line while another thread stores its
// own (a tag longer than a short string's inline room makes that a new block).
TEST(DatabaseLock, ThreadsTakingItInTurnReadTheLastOwnersTagSafely) {
  TStubSyncDatabase DB;
  auto Take = [&DB](const AnsiString& Where) {
    for (int32_t I = 0; I < 20000; ++I) {
      TDBLock L(DB, Where);
    }
  };
  std::thread A(Take, AnsiString("ReadTheFolderRecordsAheadOfTheScan"));
  std::thread B(Take, AnsiString("UpFD"));
  A.join();
  B.join();
  EXPECT_TRUE(DB.CritSectOwnedBy == "UpFD" ||
              DB.CritSectOwnedBy == "ReadTheFolderRecordsAheadOfTheScan");
}

} // namespace

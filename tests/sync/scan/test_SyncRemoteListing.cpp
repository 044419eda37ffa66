// The run's reader of the remote service's answers: answers the built
// service writes for a tree of odd names read back item for item as the
// side's own traverser lists it (zipped and plain, whole and split), and
// damaged answers refused as a whole, never read as a shorter folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "QVFolderTraverse.h"
#include "QVNiftyClasses.h"
#include "SyncRemoteListing.h"
#include "SyncRemoteService.h"
#include "TestSupport.h"
#include "ZipArchive.h"

namespace {

namespace fs = std::filesystem;

// Serve hands this to the service and Take checks the answer with the same value, so an answer
// made with another one fails the check.
const char* const RlSecret = "the profile's secret 91c2e7";

// Blanks, quotes, "%", "$", non-ASCII, a deep chain and empty folders.
void MakeOddTree(const std::string& B) {
  const char* const Names[] = {"plain.txt", " lead blank", "trail blank ", "quo\"te'd",
                               "100%.txt",  "$HOME",       "Grüße 日本",   "a,b;c"};
  fs::create_directories(B + "/sub dir");
  // N gives each file of the top folder its own size, 7, 14, up to 56 bytes, so two names mixed up
  // in a listing show as a wrong size and not only as a wrong name.
  int N = 0;
  for (const char* Name : Names) {
    ASSERT_TRUE(WriteFileText(B + "/" + Name, std::string(size_t(++N * 7), 'x')));
    ASSERT_TRUE(WriteFileText(B + "/sub dir/" + Name, "in sub " + std::string(Name)));
  }
  std::string Deep = B;
  // Deep grows with each round, so every level lies inside the one before it: twelve folders, each
  // holding one file.
  for (int L = 0; L < 12; ++L) {
    Deep += "/lvl " + std::to_string(L);
    fs::create_directories(Deep);
    ASSERT_TRUE(WriteFileText(Deep + "/f" + std::to_string(L), std::to_string(L)));
  }
  fs::create_directories(B + "/empty one");
  fs::create_directories(B + "/sub dir/empty 100%");
  fs::create_directories(B + "/Grüße 日本 dir/\"q\"");
  // Names are bytes: a file and a folder whose names are no UTF-8.
  fs::create_directories(B + "/caf\xe9 dir");
  ASSERT_TRUE(WriteFileText(B + "/caf\xe9 dir/n\xff\xfe.txt", "latin1"));
  ASSERT_TRUE(WriteFileText(B + "/caf\xe9", "x"));
}

// Each item below Base as Trav lists it: its kind, size and time.
void Walk(tQVFolderTraverse& Trav, const std::string& Base, const std::string& Rel,
          std::map<std::string, std::string>& Out, int Depth = 0) {
  // Ends a descent that never stops, as when a listing shows a folder inside itself. The deepest
  // folder of the odd tree is reached at depth 12.
  ASSERT_LT(Depth, 40);
  PDirType F = nullptr;
  // Subfolders are only collected here and entered after FindClose, so a single search is open at
  // a time on the traverser, however deep the tree is.
  std::vector<std::string> Subs;
  int64_t R =
      Trav.FindFirst(FromNative(Base + Rel + "/*"), 0xFFFFFFFF, F, {.ForceFreshRead = true});
  for (; R == 0; R = Trav.FindNext(F)) {
    const std::string Name = Native(F->Name);
    if (Name == "." || Name == "..") continue;
    const bool Folder = (F->Attr & faDirectory) != 0;
    // Keys start with a slash and are relative to Base, so walks by different traversers can be
    // compared as maps. A folder is stored as "dir" alone: its time is not compared.
    Out[Rel + "/" + Name] =
        Folder ? std::string("dir") : std::to_string(F->Size) + " " + std::to_string(F->Time);
    if (Folder) Subs.push_back(Name);
  }
  if (F) Trav.FindClose(F);
  // The loop stops at any non-zero result, but only 18 counts as the regular end. A search that
  // breaks off with another code fails here instead of passing as a shorter folder.
  ASSERT_EQ(R, 18) << Base + Rel;
  for (const std::string& S : Subs)
    Walk(Trav, Base, Rel + "/" + S, Out, Depth + 1);
}

// Each test gets its own temp folder: Side holds the odd tree, Comm carries the requests and
// answers, and Unpacked takes the contents of zipped answers. The usual path is Serve, then Take,
// then FromAnswer, whose map is compared with that of Direct.
class RemoteListing : public ::testing::Test {
protected:
  void SetUp() override {
    Comm = Dir.File("comm");
    Side = Dir.File("side");
    Unpacked = Dir.File("unpacked");
    fs::create_directories(Comm);
    fs::create_directories(Side);
    fs::create_directories(Unpacked);
    MakeOddTree(Side);
  }
  // The built service answers request Id; the answer's first file.
  std::string Serve(const std::string& Id, const std::vector<std::string>& Lines) {
    // The request is text with CRLF line ends: the caller's lines first, then the base path, and
    // the end marker as its last line.
    std::string T;
    for (const std::string& L : Lines)
      T += L + "\r\n";
    T += "BASEPATH:" + Side + "\r\nWITHLOG\r\nQuorvanta.listingrequest.$$$.end\r\n";
    const std::string Req = Comm + "/" + UTF8Encode(RemoteListingRequestName(UTF8Decode(Id)));
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so cannot be
    // used in a function that returns a string.
    EXPECT_TRUE(WriteFileText(Req, T));
    tQVWindowsFolderTraverse Lister;
    TQVRemoteService S({UTF8Decode(Comm), {UTF8Decode(Side)}, RlSecret}, Lister);
    EXPECT_TRUE(S.ProcessListingRequest(UTF8Decode(Req)));
    // This is the name without ".v2". A caller that asked for ZIPOK has to append that suffix to
    // get the file, but passes the bare name to Take as AuthName.
    return Comm + "/" + UTF8Encode(RemoteListingAnswerName(UTF8Decode(Id)));
  }
  // The files of one answer file (a part), checked and unpacked as the run
  // does.
  std::vector<UnicodeString> Take(const std::string& File, const std::string& AuthName) {
    // The authentication text lies beside the file under its full name, ".v2" included, while the
    // context it is checked against is built from AuthName, which has no such suffix. The check
    // comes before the archive is opened.
    const AnsiString Auth = ReadFileText(File + ".qvauth");
    EXPECT_TRUE(RemoteAnswerAuthentic(RlSecret, RemoteListingAuthContext(UTF8Decode(AuthName)),
                                      UTF8Decode(File), Auth))
        << File;
    std::vector<UnicodeString> Files;
    UnicodeString Err;
    // The length test comes first because size() - 3 is unsigned: for a shorter name it would wrap
    // round and compare would throw.
    if (File.size() > 3 && File.compare(File.size() - 3, 3, ".v2") == 0) {
      // Every archive gets a new numbered folder, so members of the same name in two parts cannot
      // overwrite each other while the answer still needs both.
      const std::string Sub = Unpacked + "/" + std::to_string(++Parts);
      fs::create_directories(Sub);
      EXPECT_TRUE(UnzipListingArchive(UTF8Decode(File), UTF8Decode(Sub), Files, Err))
          << UTF8Encode(Err);
    } else {
      Files.push_back(UTF8Decode(File));
    }
    return Files;
  }
  std::map<std::string, std::string> Direct() {
    tQVWindowsFolderTraverse T;
    std::map<std::string, std::string> M;
    Walk(T, Side, "", M);
    return M;
  }
  // Consumes the answer. In this method Direct is the optional output pointer and hides the method
  // of that name; it receives the number of folders the side had to list itself.
  std::map<std::string, std::string> FromAnswer(std::unique_ptr<TRemoteListingAnswer> A,
                                                int64_t* Direct = nullptr) {
    tQVWindowsFolderTraverse Own;
    tQVRemoteListingTraverse T(std::move(A), &Own, UTF8Decode(Side));
    std::map<std::string, std::string> M;
    Walk(T, Side, "", M);
    if (Direct) *Direct = T.FoldersListedDirectly;
    // The walk leaves out "." and "..", so the traverser's own count must do so too, and must
    // count each item once.
    EXPECT_EQ(T.ItemsFound, int64_t(M.size()));
    return M;
  }

  TempDir Dir{"qvrlisting"};
  std::string Comm, Side, Unpacked;
  int Parts = 0;
};

TEST_F(RemoteListing, AnswersOfTheServiceListTheTreeAsItsOwnTraverser) {
  const auto Want = Direct();
  // Two empty maps would also be equal. The tree has 48 items, so this makes sure that the
  // comparison below has something to compare.
  ASSERT_GT(Want.size(), 40u);
  struct TCase {
    const char* Name;
    std::vector<std::string> Lines;
    bool Zipped;
  };
  // The split limit is the largest signed 32-bit number, so the whole tree fits in one file and no
  // further parts may be announced.
  const TCase Cases[] = {{"zipped", {"SPLITAFTER:2147483647", "ZIPOK"}, true},
                         {"plain", {"SPLITAFTER:2147483647"}, false}};
  int Id = 700;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    // The Id is raised for each case (701, then 702), so the second request does not meet the
    // files of the first in the shared Comm folder.
    const std::string A = Serve(std::to_string(++Id), C.Lines);
    const std::string First = A + (C.Zipped ? ".v2" : "");
    const std::string Name = fs::path(A).filename().string();
    auto Answer = std::make_unique<TRemoteListingAnswer>(Take(First, Name));
    EXPECT_TRUE(Answer->StreamFormat());
    EXPECT_FALSE(Answer->MorePartsFollow());
    // Starts at -1 so that a count that was never written cannot pass for the expected 0.
    int64_t ListedDirectly = -1;
    const auto Got = FromAnswer(std::move(Answer), &ListedDirectly);
    EXPECT_EQ(Got, Want);
    // Every folder came from the answer, none from the side.
    EXPECT_EQ(ListedDirectly, 0);
  }
}

TEST_F(RemoteListing, AnswerSplitIntoPartsIsReadWhole) {
  const std::string A = Serve("801", {"SPLITAFTER:5", "ZIPOK"});
  const std::string Name = fs::path(A).filename().string();
  auto Answer = std::make_unique<TRemoteListingAnswer>(Take(A + ".v2", Name));
  int Part = 0;
  // Each added part decides whether another one follows, so the parts have to be taken in order.
  // The first file has no part number; the numbered ones start at 1.
  while (Answer->MorePartsFollow()) {
    // An answer that announces parts without end stops here instead of looping.
    ASSERT_LT(++Part, 100);
    const std::string P = UTF8Encode(RemoteListingPartName(UTF8Decode(Name), Part));
    Answer->AddPart(Take(Comm + "/" + P + ".v2", P));
  }
  // At least four parts after the first file, which shows that the small limit really split the
  // answer.
  EXPECT_GT(Part, 3);
  EXPECT_EQ(FromAnswer(std::move(Answer)), Direct());
}

TEST_F(RemoteListing, ListingIsOnlyForTheScanTheSideAnswersForItsFiles) {
  const std::string A = Serve("811", {"SPLITAFTER:2147483647", "ZIPOK"});
  auto Answer =
      std::make_unique<TRemoteListingAnswer>(Take(A + ".v2", fs::path(A).filename().string()));
  // The side is changed only after the answer was taken, so the answer still holds plain.txt and
  // knows nothing of the new folder.
  ASSERT_EQ(unlink((Side + "/plain.txt").c_str()), 0);
  fs::create_directories(Side + "/new folder");
  tQVWindowsFolderTraverse Own;
  tQVRemoteListingTraverse T(std::move(Answer), &Own, UTF8Decode(Side));
  // Gone since the service listed: the side says so, not the answer.
  EXPECT_FALSE(T.FileExists(UTF8Decode(Side + "/plain.txt"), false, 0));
  EXPECT_FALSE(T.FileExists(UTF8Decode(Side + "/never there"), false, 0));
  EXPECT_TRUE(T.FileExists(UTF8Decode(Side + "/$HOME"), false, 0));
  // A folder the answer does not hold is listed by the side itself.
  std::map<std::string, std::string> M;
  Walk(T, Side, "/new folder", M);
  EXPECT_TRUE(M.empty());
  // Exactly one: the new folder has no subfolders, and the three FileExists calls above must not
  // count as listings.
  EXPECT_EQ(T.FoldersListedDirectly, 1);
}

// ---- Damaged answers ----

std::string Rec(char Type, const std::string& Data) {
  // A record is a 4-byte length, a type byte and the data. The length counts its own five header
  // bytes: a "D" record for "/sub" has 4 + 5 = 9.
  std::string R(5, '\0');
  const uint32_t Len = uint32_t(Data.size() + 5);
  std::memcpy(R.data(), &Len, 4);
  R[4] = Type;
  return R + Data;
}

std::string Item(const std::string& Name, int64_t Size, uint32_t Attr = 0x20) {
  TPortableSearchRec P;
  P.Attributes = Attr;
  P.FileSize = Size;
  P.LastWriteTime = 133000000000000000;
  // The name follows the fixed-size part without a terminator; its length comes only from the
  // length of the record.
  return Rec('I', std::string(reinterpret_cast<const char*>(&P), sizeof P) + Name);
}

std::string GoodRecords() {
  // The first record takes 5 + 14 = 19 bytes, so the "D" record of the base folder starts at
  // offset 19, the number the index entries below use.
  return Rec('B', "VER2.0 DELIM:/") + Rec('D', "") + Item("a", 3) + Item("sub", 0, 0x10) +
         Rec('D', "/sub") + Item("b", 4) + Rec('E', "");
}

std::string IndexEntry(const std::string& Key, int32_t Offset, uint8_t File) {
  // An index entry is the key's length in two bytes, the folder record's offset in four, the
  // file's number in one, and then the key. Files are counted from 1.
  std::string E(7, '\0');
  const uint16_t N = uint16_t(Key.size());
  std::memcpy(E.data(), &N, 2);
  std::memcpy(E.data() + 2, &Offset, 4);
  E[6] = char(File);
  return E + Key;
}

TEST_F(RemoteListing, DamagedAnswersAreRefusedWhole) {
  const std::string Good = GoodRecords();
  // The "D" record of "/sub" in Good.
  const int32_t SubAt = int32_t(Good.find(std::string("\x09\0\0\0D/sub", 9)));
  ASSERT_GT(SubAt, 0);
  std::string WrongLength = Good;
  WrongLength[SubAt] = char(0x40); // the folder record runs past the end
  std::string ShortItem =
      Rec('B', "VER2.0 DELIM:/") + Rec('D', "") + Rec('I', "short") + Rec('E', "");
  const std::string Line = "\"VER\":1.3\r\n\"SEP\":/\r\n\"DIR\":\r\na\r\n";
  // The field line has 10 + 18 + 18 = 46 characters. The short case below keeps 40 of them and so
  // loses the last six digits of the M field.
  const std::string Field = "A:00000020S:0000000000000003M:01D0000000000000";
  struct TCase {
    const char* Name;
    std::string Listing, Index;
  };
  // The cuts in Good differ by what is left: 9 bytes less takes the five-byte "E" record and the
  // end of item "b", 2 less leaves a piece of the "E" header, and 5 less removes just that record,
  // so all others are whole.
  const TCase Cases[] = {
      {"truncated record", Good.substr(0, Good.size() - 9), ""},
      {"truncated header", Good.substr(0, Good.size() - 2), ""},
      {"wrong length", WrongLength, ""},
      {"missing end", Good.substr(0, Good.size() - 5), ""},
      {"data after the end", Good + Item("late", 1), ""},
      {"item too short", ShortItem, ""},
      {"item outside a folder", Rec('B', "VER2.0 DELIM:/") + Item("a", 1) + Rec('E', ""), ""},
      {"folder twice", Rec('B', "VER2.0 DELIM:/") + Rec('D', "") + Rec('D', "") + Rec('E', ""), ""},
      {"service error",
       Rec('B', "VER2.0 DELIM:/") + Rec('D', "") + Rec('T', "disk gone") + Rec('E', ""), ""},
      {"index elsewhere", Good, IndexEntry("", 19, 1) + IndexEntry("/sub", SubAt + 1, 1)},
      {"index of another file", Good, IndexEntry("", 19, 2) + IndexEntry("/sub", SubAt, 1)},
      {"index short of folders", Good, IndexEntry("", 19, 1)},
      {"line format without its end", Line + Field + "\r\n", ""},
      {"line format name without fields", Line + ":::END\r\n", ""},
      {"line format short field line", Line + Field.substr(0, 40) + "\r\n:::END\r\n", ""},
      {"line format first line", "garbage\r\n:::END\r\n", ""},
  };
  // The good ones read, so that each case fails for its own damage.
  {
    ASSERT_TRUE(WriteFileText(Dir.File("good.qvl"), Good));
    ASSERT_TRUE(WriteFileText(Dir.File("good.index"),
                              IndexEntry("", 19, 1) + IndexEntry("/sub", SubAt, 1)));
    TRemoteListingAnswer A({UTF8Decode(Dir.File("good.qvl")), UTF8Decode(Dir.File("good.index"))});
    std::vector<TRemoteListingItem> Items;
    int64_t Err = -1;
    ASSERT_TRUE(A.ReadFolder("/sub", Items, Err));
    ASSERT_EQ(Items.size(), 1u);
    EXPECT_EQ(UTF8Encode(Items[0].Name), "b");
    EXPECT_EQ(Items[0].Size, 4);
    ASSERT_TRUE(WriteFileText(Dir.File("good.txt"), Line + Field + "\r\n:::END\r\n"));
    TRemoteListingAnswer L({UTF8Decode(Dir.File("good.txt"))});
    // Items still holds "b" from the read above, so the size of 1 below also shows that ReadFolder
    // replaces the list and does not add to it.
    ASSERT_TRUE(L.ReadFolder("", Items, Err));
    ASSERT_EQ(Items.size(), 1u);
    EXPECT_EQ(Items[0].Size, 3);
  }
  int N = 0;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string L = Dir.File("bad" + std::to_string(++N) + ".qvl");
    ASSERT_TRUE(WriteFileText(L, C.Listing));
    std::vector<UnicodeString> Files{UTF8Decode(L)};
    if (!C.Index.empty()) {
      ASSERT_TRUE(WriteFileText(L + ".index", C.Index));
      Files.push_back(UTF8Decode(L + ".index"));
    }
    // The constructor itself has to throw, so no caller ever holds an answer from which part of a
    // damaged listing could be read.
    EXPECT_ANY_THROW(TRemoteListingAnswer A(Files));
  }
}

// The forms other services write: a Windows service's delimiter, and the
// line format with and without its escapes.
TEST_F(RemoteListing, OtherFormsReadAsTheirServiceMeantThem) {
  const std::string Field = "A:00000020S:000000000000000aM:01d0000000000000";
  const std::string Esc = "\xff";
  struct TCase {
    const char* Name;
    std::string Bytes;
    std::string Folder;             // as the run asks for it
    std::vector<std::string> Names; // what it holds
  };
  // In format 1.3 a doubled FF byte stands for one, FF and "!" give the byte 01, and an FF at the
  // end of a name stays. In 1.2 nothing is changed. The expected "a\x01" is joined to "b" at run
  // time because "\x01b" would be read as a single hex escape.
  const TCase Cases[] = {
      {"record format, Windows delimiter",
       Rec('B', "VER2.0 DELIM:\\") + Rec('D', "") + Item("sub", 0, 0x10) + Rec('D', "\\sub") +
           Item("in sub", 5) + Rec('E', ""),
       "/sub",
       {"in sub"}},
      {"line format 1.3, escapes undone",
       "\"VER\":1.3\r\n\"SEP\":/\r\n\"DIR\":\r\n\"DIR\":/d" + Esc + Esc + "x\r\na" + Esc +
           "!b\r\n" + Field + "\r\nend" + Esc + "\r\n" + Field + "\r\n:::END\r\n",
       "/d\xffx",
       {std::string("a\x01") + "b", "end\xff"}},
      {"line format 1.2, names as they stand",
       "\"VER\":1.2\r\n\"SEP\":/\r\n\"DIR\":/d\r\na" + Esc + "!b\r\n" + Field + "\r\n:::END\r\n",
       "/d",
       {"a\xff!b"}},
      {"line format, Windows delimiter",
       "\"VER\":1.3\r\n\"DIR\":\\x\\y\r\nname\r\n" + Field + "R:a000000c\r\n:::END\r\n",
       "/x/y",
       {"name"}},
  };
  int N = 0;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string L = Dir.File("form" + std::to_string(++N));
    ASSERT_TRUE(WriteFileText(L, C.Bytes));
    TRemoteListingAnswer A({UTF8Decode(L)});
    std::vector<TRemoteListingItem> Items;
    int64_t Err = -1;
    ASSERT_TRUE(A.ReadFolder(C.Folder, Items, Err));
    EXPECT_EQ(Err, 0);
    std::vector<std::string> Got;
    for (const TRemoteListingItem& I : Items)
      Got.push_back(I.RawName);
    // Raw names are compared because some of these bytes are not valid UTF-8.
    EXPECT_EQ(Got, C.Names);
    // The record case is left out as its item has size 5. The line cases share Field, whose
    // hexadecimal "a" is 10.
    if (!A.StreamFormat() && !Items.empty()) {
      EXPECT_EQ(Items[0].Size, 10);
      EXPECT_EQ(Items[0].Attr, 0x20u);
    }
  }
}

TEST_F(RemoteListing, ArchiveMembersStayInTheirFolder) {
  struct TCase {
    const char* Member;
    bool Taken;
  };
  // Every archive holds the same good listing, so only the member's name decides whether it is
  // taken.
  const TCase Cases[] = {{"Quorvanta.listing.1.0.qvl", true},
                         {"../escaped.qvl", false},
                         {"/abs.qvl", false},
                         {"sub/inner.qvl", false},
                         {"..", false}};
  int N = 0;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Member);
    const std::string Zip = Dir.File("a" + std::to_string(++N) + ".zip");
    {
      // The inner block ends the archive object's life after Close, before the file is opened
      // again for unpacking.
      TZipArchive Z;
      std::string Err;
      ASSERT_TRUE(Z.Open(Zip, true, Err)) << Err;
      ASSERT_TRUE(Z.AddBuffer(C.Member, GoodRecords(), TZipAddOptions(), Err)) << Err;
      ASSERT_TRUE(Z.Close(Err)) << Err;
    }
    const std::string Into = Dir.File("into" + std::to_string(N));
    fs::create_directories(Into);
    std::vector<UnicodeString> Files;
    UnicodeString Err;
    EXPECT_EQ(UnzipListingArchive(UTF8Decode(Zip), UTF8Decode(Into), Files, Err), C.Taken)
        << UTF8Encode(Err);
    // From the "into" folder, "../escaped.qvl" would land directly in the temp folder, so that is
    // where it is looked for.
    EXPECT_FALSE(fs::exists(Dir.File("escaped.qvl")));
    EXPECT_FALSE(fs::exists("/abs.qvl"));
    // Nothing is left in the folder of a refused archive.
    if (!C.Taken) {
      EXPECT_TRUE(fs::is_empty(Into));
    }
  }
}

} // namespace

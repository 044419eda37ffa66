// Change feeds: the pass over a driver's parts with checkpoints, resets and
// the fallback to a listing; the cache files shared by jobs of one account
// (also across processes) and their archive; the folder list of a part.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CloudChanges.h"
#include "CloudLogBound.h"
#include "CloudItemsTestDrive.h"
#include "QVJSON.h"
#include "QVGlobal.h"
#include "QVNiftyClasses.h"
#include "TestSupport.h"
#include "ZipArchive.h"

namespace {

using cloud_tree_test::TTreeDrive;

// Binary mode keeps CR LF as it is on disk. A file that cannot be opened reads as an empty string,
// so a test that must tell missing from empty calls Exists first.
std::string ChangesFileText(const std::string& F) {
  std::ifstream in(F, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Replaces what the file held. The stream is closed on return, so the next line of a test already
// finds the data on disk.
void WriteAll(const std::string& F, const std::string& Data) {
  std::ofstream out(F, std::ios::binary | std::ios::trunc);
  out << Data;
}
bool Exists(const std::string& F) {
  struct stat st {};
  return ::stat(F.c_str(), &st) == 0;
}
// Sets access and modification time back to whole seconds, which lets a test pass an age limit of
// the archive without waiting for it.
void SetAge(const std::string& F, int Seconds) {
  struct timespec t[2];
  t[0].tv_sec = t[1].tv_sec = ::time(nullptr) - Seconds;
  t[0].tv_nsec = t[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, F.c_str(), t, 0);
}
// A missing name and an empty value both come back as an empty string.
std::string JsonStr(const TJSONObject* jo, const char16_t* Name) {
  TJSONValue* v = jo->GetValue(Name);
  return v ? UTF8Encode(v->Value()) : std::string();
}
// Compares text, so a missing flag is false. A page therefore has to carry just the flags it wants
// set.
bool Flag(const TJSONObject* jo, const char16_t* Name) {
  return JsonStr(jo, Name) == "true";
}

// A page of the scripted feed: entries are "id:name:parent[,parent]:kind"
// with kind d (folder), f (file) or x (removed).
std::string Page(const std::string& Cp, const std::vector<std::string>& Entries,
                 const std::string& Extra = "") {
  // Padded past the size below which a page counts as holding nothing.
  std::string s =
      "{\"cp\":\"" + Cp + "\"" + Extra + ",\"pad\":\"" + std::string(120, '.') + "\",\"items\":[";
  // Each entry needs all four fields, since f[0] to f[3] are used unchecked, and nothing is
  // escaped. "f1:multi:d1,d2:f" becomes
  // {"id":"f1","name":"multi","parents":["d1","d2"],"kind":"f"}; a name can hold neither a colon
  // nor a quote.
  for (size_t i = 0; i < Entries.size(); ++i) {
    std::vector<std::string> f;
    std::stringstream ss(Entries[i]);
    for (std::string p; std::getline(ss, p, ':');)
      f.push_back(p);
    // Builds the quoted list with commas between the names. An empty parent field yields no round
    // of the loop and so an empty array.
    std::string parents;
    std::stringstream ps(f[2]);
    for (std::string p; std::getline(ps, p, ',');)
      parents += (parents.empty() ? "\"" : ",\"") + p + "\"";
    s += (i ? "," : "") + std::string("{\"id\":\"") + f[0] + "\",\"name\":\"" + f[1] +
         "\",\"parents\":[" + parents + "],\"kind\":\"" + f[3] + "\"}";
  }
  return s + "]}";
}

// A drive over a scripted change feed: Feed maps a checkpoint to the text
// the service sends for it (pages separated by line feeds).
class TFeedDrive : public TTreeDrive {
public:
  // An entry whose parent is "base" lands directly in the tree that Tree() lists, as a child of
  // /Sync; a parent "root" lies above it and outside.
  explicit TFeedDrive(const std::string& ADir) : Dir(ADir) {
    Session.FRootFolderId = "root";
    Session.SetBaseFolderId("base");
    Session.BaseFolder = u"/Sync";
    CreateBaseFolderPathInRootItems();
    // Matches the line feed which the tests put between the pages of a part.
    JSONPartSepChar = '\n';
    JSONItemsName = u"items";
    // One pass is the default here, so each entry is applied once per parent; the test of two
    // passes switches this on for itself.
    GetChangesNeedsTwoPasses = false;
    // Jobs that wait for another job's download look again after 20 ms, which keeps the tests
    // short.
    ChangeFeedOf(this)->WaitStepMs = 20;
  }

  // The checkpoint goes into the name unaltered, with "start" in place of an empty one. A
  // checkpoint that holds "/../" thus reaches the path, which one case of the unreadable feeds
  // relies on.
  std::string CacheName(const AnsiString& Cp) const {
    return Dir + "/TestCloud_Cache_acct[cid]_" + (Cp.empty() ? std::string("start") : Cp) + ".json";
  }
  std::string ZipName() const { return Dir + "/TestCloud_Cache_acct[cid].json.zip"; }
  // Takes in the page files of all checkpoints but not the archive, whose name ends in .zip. The
  // names contain "[cid]" literally, and the archive test expects them to be found through this
  // mask, so the brackets have to count as plain characters.
  std::string Mask() const { return Dir + "/TestCloud_Cache_acct[cid]*.json"; }

  bool GetChangesFromServer(const AnsiString& From, const UnicodeString& CacheFn,
                            bool& CanRepeat) override {
    // Counted before the hook runs, so a download that the hook makes fail by throwing is counted
    // too, and it fails before this method opens its file.
    ++Downloads;
    if (OnDownload) OnDownload(From);
    // For checkpoint "3" the default answer is {"cp":"3","items":[]}, 21 bytes and so far below
    // the 120 up to which a file counts as holding no changes.
    auto it = Feed.find(From);
    // The service's answer when nothing changed: a short page.
    const std::string Body =
        it == Feed.end() ? "{\"cp\":\"" + From + "\",\"items\":[]}" : it->second;
    // While the page is being written, CacheFn is a work name: the test with two processes expects
    // the final cache name to be missing when half of the page is on disk.
    std::ofstream Out(UTF8Encode(CacheFn), std::ios::binary | std::ios::trunc);
    // The flush puts the first half on disk before the hook runs. A test can hold the writer there
    // and look at what another job sees of an unfinished page.
    Out << Body.substr(0, Body.size() / 2) << std::flush;
    if (OnHalfWritten) OnHalfWritten();
    Out << Body.substr(Body.size() / 2);
    (void)CanRepeat;
    return true;
  }
  bool GetChangesPart(int64_t& Counter, int64_t& Total, TStream*& S, AnsiString& Text,
                      bool& GotFromCache, bool& CanRepeat, UnicodeString& FileName) override {
    (void)Counter;
    // This route returns before the cache code, so it makes no file and leaves Downloads at 0.
    // Text and Total are taken before the entry is erased; a second request for the same
    // checkpoint then finds nothing and returns false.
    if (InMemory) {
      // A part handed over as text: one per checkpoint, never a file.
      auto it = Feed.find(FCurrentCheckpoint);
      if (it == Feed.end() || it->second.empty()) return false;
      Text = it->second;
      Total = static_cast<int64_t>(Text.size());
      Feed.erase(it);
      return true;
    }
    // FileName is handed back to the caller as well as used here. The cache code decides whether
    // the part comes from the file, the archive or GetChangesFromServer.
    FileName = UTF8Decode(CacheName(FCurrentCheckpoint));
    return ChangeFeedOf(this)->CallGetChangesFromServerWithCacheFileHandling(
        FCurrentCheckpoint, FileName, S, Total, GotFromCache, CanRepeat, UTF8Decode(ZipName()),
        UTF8Decode(Mask()));
  }
  // The state of a page is read from its own fields, which tests add through the Extra argument of
  // Page. The checkpoint is reported for skipped and end pages too; it is up to the pass whether
  // to adopt it.
  void DetermineChangesStatus(TJSONObject* jo, bool& Reset, bool& isEnd, bool& isLastPart,
                              bool& SkipThisLine, bool, AnsiString& NewCP, int32_t,
                              int32_t) override {
    Reset = Flag(jo, u"reset");
    isEnd = Flag(jo, u"end");
    isLastPart = Flag(jo, u"last");
    SkipThisLine = Flag(jo, u"skip");
    NewCP = JsonStr(jo, u"cp");
  }
  // Gives the same answer in each pass, so with two passes every entry is applied twice. The
  // parents array still belongs to jo and must not be freed by the caller; it is null when the
  // entry has none.
  bool ShouldWeProcessItemInThisPass(TJSONObject* jo, AnsiString& status, int32_t,
                                     TJSONArray*& parents, UnicodeString&) override {
    status = JsonStr(jo, u"kind") == "x" ? "deleted" : "available";
    parents = dynamic_cast<TJSONArray*>(jo->GetValue(u"parents"));
    return true;
  }
  // Returns the checkpoint of the last page, which is where the next file starts. The feed stores
  // both results in the comment of the archive entry: a page with "next1" gives "next:next1,
  // contains:pages". A last line that is no JSON object gives an empty checkpoint.
  AnsiString GetNextCheckpointFromJSONFile(const UnicodeString& F, AnsiString& Contains) override {
    std::string Text = ChangesFileText(UTF8Encode(F));
    // Pages end in a line feed, so without this the text after the last separator would be empty
    // and no page would be found.
    while (!Text.empty() && Text.back() == '\n')
      Text.pop_back();
    const std::string Last =
        Text.substr(Text.rfind('\n') == std::string::npos ? 0 : Text.rfind('\n') + 1);
    std::unique_ptr<TJSONValue> v(TJSONObject::ParseJSONValue(AnsiString(Last)));
    auto* jo = dynamic_cast<TJSONObject*>(v.get());
    Contains = "pages";
    return jo ? JsonStr(jo, u"cp") : AnsiString();
  }
  // The driver's folder list: every folder entry of the part.
  void MakeFolderList(const AnsiString& s, TStream* sFile) override {
    // A list from an earlier part is dropped unless the caller asked to go on with it; otherwise
    // folders of both parts would mix.
    if (!FUsingExistingFolderList) cloud_changes::FreeFolderList(this);
    std::string Text = s;
    // A given stream replaces the text entirely. It is rewound first because its position is
    // whatever the last reader left, and the size is cast to 32 bits, so a part has to stay below
    // 2 GiB.
    if (sFile) {
      Text.resize(static_cast<size_t>(sFile->Size()));
      sFile->SetPosition(0);
      sFile->ReadBuffer(Text.data(), static_cast<int32_t>(Text.size()));
    }
    std::stringstream ss(Text);
    for (std::string Line; std::getline(ss, Line);) {
      // The parsed line owns jo, items and each entry and goes at the end of the round, so the
      // list is given strings made from them, not the objects.
      std::unique_ptr<TJSONValue> v(TJSONObject::ParseJSONValue(AnsiString(Line)));
      auto* jo = dynamic_cast<TJSONObject*>(v.get());
      auto* items = jo ? dynamic_cast<TJSONArray*>(jo->GetValue(u"items")) : nullptr;
      // A line that does not parse, or has no items array, leaves items null and adds no folder.
      for (int32_t i = 0; items && i < items->Count(); ++i) {
        auto* e = dynamic_cast<TJSONObject*>(items->Get(i));
        if (!e || JsonStr(e, u"kind") != "d") continue;
        auto* ps = dynamic_cast<TJSONArray*>(e->GetValue(u"parents"));
        // Just the first parent decides the place of a folder in the list; one without parents is
        // added with an empty parent ID.
        cloud_changes::AddToFolderList(this, JsonStr(e, u"id"),
                                       ps && ps->Count() ? UTF8Encode(ps->Get(0)->Value()) : "",
                                       UTF8Decode(JsonStr(e, u"name")));
      }
    }
  }
  // Records each call instead of keeping a set, so a test can see that an entry without a known
  // parent is reported once per pass and not once per parent.
  void AddItemToFolderIDsSeenInJSON(TJSONObject* jo) override {
    Unplaced.push_back(JsonStr(jo, u"id"));
  }

  // The base folder's subtree as sorted "path#id" lines.
  std::vector<std::string> Tree() {
    std::vector<std::string> R;
    // A std::function, because the lambda calls itself. The test of c ends the descent at items
    // that have no folder below them.
    std::function<void(TCustomCloudItems*, const std::string&)> Walk = [&](TCustomCloudItems* c,
                                                                           const std::string& p) {
      for (int32_t i = 0; c && i < c->Count(); ++i) {
        TCustomCloudItem* it = c->Items(i);
        const std::string path = p + "/" + it->FileNameUTF8();
        R.push_back(path + "#" + it->FileIDUTF8());
        Walk(it->Folder(), path);
      }
    };
    // Starting with an empty path leaves /Sync out: a folder directly in the base folder reads
    // "/Docs#d1". Sorting makes the result independent of the order in which items were added.
    Walk(GetBaseFolderItems(this), "");
    std::sort(R.begin(), R.end());
    return R;
  }

  std::string Dir;
  // The key "" is the start of the feed. An entry with empty text is still an answer, an empty
  // body, unlike a missing key, which gets the short default page.
  std::map<std::string, std::string> Feed;
  int Downloads = 0;
  // Gets the checkpoint asked for and runs before any byte is written; throwing from it plays a
  // failed request.
  std::function<void(const AnsiString&)> OnDownload;
  // Runs between the two halves of a page, on the thread that downloads.
  std::function<void()> OnHalfWritten;
  bool InMemory = false;
  std::vector<std::string> Unplaced;
};

// What reached the cache database's side of the pass.
struct TDBRecord {
  // Keeps the order of the calls, which matters where a checkpoint must follow the items it
  // covers. Applied holds "id@parent" for every call of the applier, successful or not.
  std::vector<std::string> Calls;
  std::vector<std::string> Applied;
  void Clear() { *this = TDBRecord(); }
};
// One record for all drives, as the hooks that fill it are static members. It has no lock, so a
// test joins its worker threads before reading it, and loops over several cases clear it
// themselves.
TDBRecord DB;

// A plain applier of one entry to the tree: the pass is under test here.
bool ApplyEntry(TCustomCloudStorage* D, TJSONValue* jv, const AnsiString& status,
                const UnicodeString& parent) {
  // The cast is unchecked: this applier may be installed only while the drives in use are
  // TFeedDrive objects.
  auto* T = static_cast<TFeedDrive*>(D);
  auto* jo = dynamic_cast<TJSONObject*>(jv);
  const std::string id = JsonStr(jo, u"id"), name = JsonStr(jo, u"name");
  DB.Applied.push_back(id + "@" + UTF8Encode(parent));
  TCustomCloudItem* existing = T->ByID(id);
  // Removal goes by ID and ignores the parent. For an entry with several parents the first call
  // removes the item and the later ones return false.
  if (status == "deleted") {
    if (existing) FreeCloudItemLocked(existing);
    return existing != nullptr;
  }
  TCustomCloudItems* into = nullptr;
  if (UTF8Encode(parent) == "base") {
    into = GetBaseFolderItems(T);
  } else if (TCustomCloudItem* p = T->ByID(UTF8Encode(parent))) {
    into = p->Folder();
  }
  // An unknown parent fails even when the item itself is in the tree, because this test comes
  // before the one for a known ID.
  if (!into) return false;
  // A known item is renamed where it is and not moved. An entry "f1" with parents d1, d2 and zz is
  // added under d1, found again for d2, and refused for zz.
  if (existing) {
    existing->SetFileNameUTF8(name);
    return true;
  }
  T->AddItem(into, name, id, JsonStr(jo, u"kind") == "d" ? ciFolder : ciFile);
  return true;
}

// The hooks are static and outlive a test. GoogleTest makes a new fixture object for each test, so
// the member initialisers save the current hooks before SetUp replaces them, and TearDown restores
// them even after a failed ASSERT.
class CloudChanges : public ::testing::Test {
protected:
  // The drive's own hooks come back when the test ends.
  decltype(TCloudChangeHooks::AddItemFromChanges) OldAdd = TCloudChangeHooks::AddItemFromChanges;
  decltype(TCloudChangeHooks::ClearStorageDB) OldClear = TCloudChangeHooks::ClearStorageDB;
  decltype(TCloudChangeHooks::SaveCheckpoint) OldCheckpoint = TCloudChangeHooks::SaveCheckpoint;
  decltype(TCloudChangeHooks::SaveEntireTreeToDB) OldTree = TCloudChangeHooks::SaveEntireTreeToDB;
  decltype(TCloudChangeHooks::AddFolderToDB) OldFolder = TCloudChangeHooks::AddFolderToDB;
  decltype(TCloudChangeHooks::CommitStorageDB) OldCommit = TCloudChangeHooks::CommitStorageDB;
  decltype(TCloudChangeHooks::SaveFolderIDsSeenInJSONToDB) OldIDs =
      TCloudChangeHooks::SaveFolderIDsSeenInJSONToDB;
  decltype(TCloudChangeHooks::RescanSomeFolders) OldRescan = TCloudChangeHooks::RescanSomeFolders;
  void SetUp() override {
    DB.Clear();
    // The scripted feed has no database: commits and folder IDs go nowhere.
    TCloudChangeHooks::CommitStorageDB = nullptr;
    TCloudChangeHooks::SaveFolderIDsSeenInJSONToDB = nullptr;
    TCloudChangeHooks::RescanSomeFolders = nullptr;
    TCloudChangeHooks::AddItemFromChanges = ApplyEntry;
    TCloudChangeHooks::ClearStorageDB = [](TCustomCloudStorage*) { DB.Calls.push_back("clear"); };
    TCloudChangeHooks::SaveCheckpoint = [](TCustomCloudStorage*, const AnsiString& cp) {
      DB.Calls.push_back("cp=" + cp);
    };
    TCloudChangeHooks::SaveEntireTreeToDB = [](TCustomCloudStorage*) {
      DB.Calls.push_back("whole");
    };
    // Records path and ID together, so that two folders of the same name can be told apart.
    TCloudChangeHooks::AddFolderToDB = [](TCustomCloudStorage*, TCustomCloudItem* it,
                                          const UnicodeString& path) {
      DB.Calls.push_back("folder " + UTF8Encode(path) + "#" + it->FileIDUTF8());
    };
  }
  void TearDown() override {
    TCloudChangeHooks::AddItemFromChanges = OldAdd;
    TCloudChangeHooks::ClearStorageDB = OldClear;
    TCloudChangeHooks::SaveCheckpoint = OldCheckpoint;
    TCloudChangeHooks::SaveEntireTreeToDB = OldTree;
    TCloudChangeHooks::AddFolderToDB = OldFolder;
    TCloudChangeHooks::CommitStorageDB = OldCommit;
    TCloudChangeHooks::SaveFolderIDsSeenInJSONToDB = OldIDs;
    TCloudChangeHooks::RescanSomeFolders = OldRescan;
  }
  // Compares the whole text: Called("cp=") asks for a stored empty checkpoint and is not satisfied
  // by "cp=4".
  bool Called(const std::string& c) {
    return std::find(DB.Calls.begin(), DB.Calls.end(), c) != DB.Calls.end();
  }
  TempDir Tmp{"qvchanges"};
};

// ---- The pass ----

TEST_F(CloudChanges, PartsAreAppliedInOrderAndTheCheckpointKeptOnlyAtTheEnd) {
  // The first part holds two pages, so the next request is for "3", the checkpoint of its last
  // page, and none is made for "2". The second part says it is the last, which leaves two
  // downloads. It renames f1 and removes f2.
  TFeedDrive D(Tmp.path());
  // The work file of a job killed while it downloaded goes.
  WriteAll(D.CacheName("") + ".4242-1.part", "{\"cp\":");
  D.Feed[""] =
      Page("2", {"d1:Docs:base:d", "f1:a.txt:d1:f"}) + "\n" + Page("3", {"f2:b.txt:d1:f"}) + "\n";
  D.Feed["3"] = Page("4", {"f1:renamed.txt:d1:f", "f2:b.txt:d1:x"}, ",\"last\":true") + "\n";
  D.GetChanges();
  EXPECT_FALSE(D.FallbackToFolderListing);
  EXPECT_EQ(D.FCurrentCheckpoint, "4");
  EXPECT_EQ(D.Tree(), (std::vector<std::string>{"/Docs#d1", "/Docs/renamed.txt#f1"}));
  EXPECT_EQ(D.Downloads, 2);
  // The checkpoint reaches the database only once the whole feed is in.
  for (const std::string& c : DB.Calls)
    EXPECT_TRUE(c.rfind("cp=", 0) != 0 || c == "cp=4") << c;
  // The loop alone would also pass if no checkpoint had been stored.
  EXPECT_TRUE(Called("cp=4"));
  // Each page is a cache file of the account, for the owner only.
  struct stat st {};
  ASSERT_EQ(::stat(D.CacheName("").c_str(), &st), 0);
  // The mask 0777 strips the file type bits from the mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(Exists(D.CacheName("3")));
  // No work or lock files are left behind.
  for (const auto& e : std::filesystem::directory_iterator(Tmp.path()))
    EXPECT_EQ(e.path().extension(), ".json") << e.path();
  // A drive object that has been through its pass does not start another; a new job needs a new
  // drive.
  EXPECT_THROW(D.GetChanges(), ECloudException);
}

TEST_F(CloudChanges, ASecondJobReadsTheCacheFilesAndAsksOnlyForWhatIsNew) {
  std::vector<std::string> First;
  {
    // The inner block ends this drive before the second is made, so the second knows the feed only
    // through the files on disk.
    TFeedDrive D(Tmp.path());
    D.Feed[""] = Page("2", {"d1:Docs:base:d", "f1:a.txt:d1:f"}, ",\"last\":true") + "\n";
    D.GetChanges();
    First = D.Tree();
    ASSERT_EQ(D.Downloads, 1);
  }
  TFeedDrive D(Tmp.path());
  // This text is no JSON, so fetching it would spoil the tree as well as raise the download count.
  D.Feed[""] = "must not be fetched again";
  D.Feed["2"] = Page("3", {"f3:c.txt:d1:f"}, ",\"last\":true") + "\n";
  D.GetChanges();
  // A part from the cache is followed by another even though it said last.
  EXPECT_EQ(D.Downloads, 1);
  EXPECT_EQ(D.FCurrentCheckpoint, "3");
  First.push_back("/Docs/c.txt#f3");
  std::sort(First.begin(), First.end());
  EXPECT_EQ(D.Tree(), First);
}

TEST_F(CloudChanges, AResetInAPartRebuildsTreeAndDatabase) {
  TFeedDrive D(Tmp.path());
  // Both this item, in the tree before the pass, and the folder Old from the first page have to be
  // gone after the reset.
  D.AddFolder(GetBaseFolderItems(&D), "Stale", "s1");
  D.Feed[""] = Page("2", {"d1:Old:base:d"}) + "\n" + Page("", {}, ",\"reset\":true") + "\n" +
               Page("5", {"d2:New:base:d", "f9:n.txt:d2:f"}, ",\"last\":true") + "\n";
  D.GetChanges();
  EXPECT_FALSE(D.FallbackToFolderListing);
  EXPECT_EQ(D.Tree(), (std::vector<std::string>{"/New#d2", "/New/n.txt#f9"}));
  // A reset makes the tree complete from the feed alone, so the database is cleared and then
  // written as a whole, not entry by entry.
  EXPECT_TRUE(D.CreateNewDatabaseAfterProcessing);
  EXPECT_TRUE(D.FolderListConfirmedComplete);
  EXPECT_TRUE(Called("clear"));
  EXPECT_TRUE(Called("whole"));
  EXPECT_EQ(D.FCurrentCheckpoint, "5");
  // The new checkpoint is stored only after the whole tree: a database with
  // it never lacks the items before it.
  ASSERT_FALSE(DB.Calls.empty());
  EXPECT_EQ(DB.Calls.back(), "cp=5");
  // Together with the line above: stored once, and at the very end.
  EXPECT_EQ(std::count(DB.Calls.begin(), DB.Calls.end(), "cp=5"), 1);
}

TEST_F(CloudChanges, EndSkipParentsAndPassesShapeWhatIsApplied) {
  TFeedDrive D(Tmp.path());
  D.GetChangesNeedsTwoPasses = true;
  // With the passes set to two: f1 is tried under three parents, which makes 6 calls. It is not
  // reported as unplaced although zz is unknown, since d1 and d2 are in the tree.
  D.Feed[""] = Page("2", {"d1:A:base:d", "d2:B:base:d"}) + "\n" +
               Page("2", {"f7:skipped:d1:f"}, ",\"skip\":true") + "\n" +
               Page("3", {"f1:multi:d1,d2,zz:f", "f2:orphan:q1,q2,q3:f"}) + "\n" +
               Page("4", {}, ",\"end\":true") + "\n" + Page("9", {"f8:after-end:d1:f"}) + "\n";
  D.Feed["3"] = "";
  D.GetChanges();
  // The end page carries checkpoint 4, but it is not adopted; 3 is that of the last page applied.
  EXPECT_EQ(D.FCurrentCheckpoint, "3");
  auto Count = [&](const std::string& prefix) {
    return std::count_if(DB.Applied.begin(), DB.Applied.end(),
                         [&](const std::string& a) { return a.rfind(prefix, 0) == 0; });
  };
  // Once per parent and per pass; nothing of skipped pages or after the end.
  EXPECT_EQ(Count("f1@"), 6);
  EXPECT_EQ(Count("f7@"), 0);
  EXPECT_EQ(Count("f8@"), 0);
  // An entry none of whose parents is in the tree: once per pass.
  EXPECT_EQ(D.Unplaced, (std::vector<std::string>{"f2", "f2"}));
  // Counts entries and not parents: d1, d2, f1 and f2 make four, seen in two passes. The skipped
  // f7 and the f8 behind the end page are not among them.
  EXPECT_EQ(D.FMetadataItemCount, 8);
}

// Every way the feed can be unreadable ends in a full listing, never in
// "nothing changed", and no checkpoint past what was applied is kept.
TEST_F(CloudChanges, AnUnreadableFeedFallsBackToTheListing) {
  // Arrange prepares the feed, the files or the hooks of one case on a new drive before the pass
  // starts.
  struct TCase {
    const char* Name;
    std::function<void(TFeedDrive&)> Arrange;
  };
  const std::string Part1 = Page("2", {"d1:Docs:base:d"}) + "\n";
  const TCase Cases[] = {
      {"failed request",
       [&](TFeedDrive& D) {
         D.Feed[""] = Part1;
         D.OnDownload = [](const AnsiString& from) {
           // The failure comes with the second part, after the folder of the first has been
           // applied; this shows that the half-built tree and its checkpoint are dropped.
           if (from == "2") throw EInternetError(u"HTTP Error 500 (Internal Server Error)");
         };
       }},
      {"checkpoint rejected",
       [&](TFeedDrive& D) {
         D.Feed[""] = Part1;
         D.OnDownload = [](const AnsiString& from) {
           // The same exception class with the text "SOCKET ERROR" makes the pass leave with an
           // exception in a later test, so what the message says decides between a listing and
           // giving up.
           if (from == "2") throw EQVFTPError(u"HTTP Error 400: invalid cursor");
         };
       }},
      {"cut cache file",
       [&](TFeedDrive& D) {
         D.Feed[""] = Part1;
         // The 140 bytes are above the 120 at which a file counts as empty, so the file is opened
         // as a real page, but it breaks off before its items.
         WriteAll(D.CacheName("2"),
                  Page("3", {"f1:a:d1:f", "f2:b:d1:f", "f3:c:d1:f"}).substr(0, 140));
       }},
      {"damaged page in the middle",
       [&](TFeedDrive& D) {
         // The page after the damaged one is intact. Going on with it would lose the changes in
         // between without notice, so the pass has to stop here.
         D.Feed[""] = Part1 + "{\"cp\":\"3\",\"items\":[{\"id\"\n" + Page("4", {}) + "\n";
       }},
      {"nothing from the start", [&](TFeedDrive& D) { D.Feed[""] = "{}"; }},
      {"checkpoint naming a file outside its folder",
       [&](TFeedDrive& D) {
         // The name's prefix is a folder here, so that "/.." would climb.
         std::filesystem::create_directory(D.CacheName("").substr(0, D.CacheName("").size() - 10));
         // The next name is "TestCloud_Cache_acct[cid]_/../escaped.json". With the folder made
         // above, which is the start name less the ten characters of "start.json", the path would
         // resolve to escaped.json beside it.
         D.Feed[""] = Page("/../escaped", {"d1:Docs:base:d"}) + "\n";
       }},
      {"no applier",
       [&](TFeedDrive& D) {
         D.Feed[""] = Part1;
         TCloudChangeHooks::AddItemFromChanges = nullptr;
       }},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Each case needs a folder of its own, as a later case would otherwise read the pages that an
    // earlier one left in the cache.
    TempDir Own("qvchanges");
    DB.Clear();
    // Set again in every round because one of the cases removes the applier.
    TCloudChangeHooks::AddItemFromChanges = ApplyEntry;
    TFeedDrive D(Own.path());
    C.Arrange(D);
    D.GetChanges();
    EXPECT_TRUE(D.FallbackToFolderListing);
    // With no checkpoint kept, a later job starts from the beginning and not behind changes that
    // were never applied.
    EXPECT_TRUE(D.FCurrentCheckpoint.empty());
    EXPECT_TRUE(Called("clear"));
    EXPECT_TRUE(Called("cp="));
    for (const std::string& c : DB.Calls)
      EXPECT_TRUE(c.rfind("cp=", 0) != 0 || c == "cp=") << c;
    EXPECT_TRUE(D.Tree().empty()) << "the listing rebuilds the tree";
    // This is where the climbing checkpoint name above would have put its file.
    EXPECT_FALSE(Exists(Own.path() + "/escaped.json"));
    if (std::string(C.Name) == "cut cache file") {
      EXPECT_FALSE(Exists(D.CacheName("2"))) << "a damaged page is fetched afresh next time";
    }
  }
}

// A fault in the pass leaves its full exception report in the run log
// (secrets masked); a failed request only its line.
TEST_F(CloudChanges, AFaultInThePassLeavesAnExceptionReportInTheRunLog) {
  const std::string Part1 = Page("2", {"d1:Docs:base:d"}) + "\n";
  for (const bool Fault : {true, false}) {
    SCOPED_TRACE(Fault ? "fault" : "failed request");
    TempDir Own("qvchanges");
    DB.Clear();
    const std::string Log = Own.path() + "/run.log";
    // Run log and open flag belong to the thread, so the pass runs on a new one and leaves the
    // test thread's log alone. The join below ensures the file is complete before it is read.
    std::thread T([&] {
      ThreadRunLog().AssignFile(UTF8Decode(Log));
      ASSERT_TRUE(ThreadRunLog().Rewrite());
      ThreadRunLogOpen() = true;
      TFeedDrive D(Own.path());
      D.Feed[""] = Part1;
      D.OnDownload = [Fault](const AnsiString& from) {
        if (from != "2") return;
        // An exception of the standard library stands for a fault in the program, the one below
        // for a request that failed. Both texts carry a token, so masking is tested in the full
        // report and in the single line.
        if (Fault) throw std::logic_error("broken at https://h/c?access_token=SECRET9");
        throw EInternetError(u"HTTP Error 500 at https://h/c?access_token=SECRET9");
      };
      D.GetChanges();
      EXPECT_TRUE(D.FallbackToFolderListing);
      ThreadRunLog().CloseFile();
      ThreadRunLogOpen() = false;
    });
    T.join();
    std::ifstream F(Log, std::ios::binary);
    const std::string Text(std::istreambuf_iterator<char>(F), {});
    // Compared with Fault, so the check works both ways: the report must be there after a fault
    // and must be missing after a failed request.
    EXPECT_EQ(Text.find("TCustomCloudStorage.GetChanges\n") != std::string::npos &&
                  Text.find("Stack Trace") != std::string::npos,
              Fault)
        << Text;
    EXPECT_EQ(Text.find("SECRET9"), std::string::npos) << Text;
  }
}

// Neither case says anything about the state of the feed. The stored database stays valid for a
// later job, so the pass must not clear it or start a listing.
TEST_F(CloudChanges, ASocketErrorOrAStopLeavesThePassWithoutClearingTheDatabase) {
  for (const bool Stop : {false, true}) {
    SCOPED_TRACE(Stop ? "stop" : "socket error");
    TempDir Own("qvchanges");
    DB.Clear();
    TFeedDrive D(Own.path());
    D.Feed[""] = Page("2", {"d1:Docs:base:d"}) + "\n";
    D.OnDownload = [Stop](const AnsiString& from) {
      if (from != "2") return;
      if (Stop) throw EQVFTPCanceled(u"Aborting (test)");
      throw EQVFTPError(u"SOCKET ERROR 104");
    };
    // A stop has to keep its own class, by which a caller can tell it from a lost connection.
    if (Stop)
      EXPECT_THROW(D.GetChanges(), EQVFTPCanceled);
    else
      EXPECT_THROW(D.GetChanges(), EInternetError);
    EXPECT_FALSE(D.FallbackToFolderListing);
    EXPECT_FALSE(Called("clear"));
    // The first part was applied in memory, but its checkpoint may not be stored when the pass
    // breaks off.
    EXPECT_FALSE(Called("cp=2"));
    // The flag has to be reset on the way out by exception too.
    EXPECT_FALSE(D.InGetChanges);
  }
}

TEST_F(CloudChanges, PartsHeldAsTextAreAppliedLikeFiles) {
  TFeedDrive D(Tmp.path());
  D.InMemory = true;
  // Mixes what a text part may contain: a file listed before its folder, empty lines with CR LF
  // between the pages, and no separator after the last one.
  D.Feed[""] = Page("2", {"f1:a.txt:k1:f", "k1:Docs:base:d"}) + "\r\n\r\n" + Page("3", {});
  D.Feed["3"] = Page("4", {"f2:b.txt:k1:f"}, ",\"last\":true");
  D.GetChanges();
  EXPECT_FALSE(D.FallbackToFolderListing);
  EXPECT_EQ(D.FCurrentCheckpoint, "4");
  EXPECT_EQ(D.Tree(), (std::vector<std::string>{"/Docs#k1", "/Docs/a.txt#f1", "/Docs/b.txt#f2"}));
  EXPECT_EQ(D.Downloads, 0);
}

// A part larger than one read block: pages that straddle the blocks are
// read whole, and CR LF after a separator starts no page.
TEST_F(CloudChanges, APartLargerThanAReadBlockIsReadPageByPage_Slow) {
  // The padding of 21 << 20 is 22,020,096 bytes against a block of 20,971,520, so the first page
  // ends in the second block.
  TFeedDrive D(Tmp.path());
  // The first page alone is larger than a block; the others follow it.
  std::string Part =
      Page("2", {"f0:n0:base:f"}, ",\"big\":\"" + std::string(21 << 20, 'b') + "\"") + "\r\n";
  // Page i carries checkpoint i + 2, starting with 2 for page 0. The last of four pages has i = 3
  // and so checkpoint 5, which is Pages + 1.
  const int Pages = 4;
  for (int i = 1; i < Pages; ++i)
    Part += Page(std::to_string(i + 2),
                 {"f" + std::to_string(i) + ":n" + std::to_string(i) + ":base:f"},
                 i + 1 == Pages ? ",\"last\":true" : "") +
            "\r\n";
  // Guards the set-up: with a smaller part the test would still pass but no longer cross a block
  // border.
  ASSERT_GT(Part.size(), size_t(20971520) + 1000);
  D.Feed[""] = Part;
  D.GetChanges();
  EXPECT_FALSE(D.FallbackToFolderListing);
  EXPECT_EQ(D.Tree().size(), size_t(Pages));
  EXPECT_EQ(D.FCurrentCheckpoint, std::to_string(Pages + 1));
  EXPECT_EQ(D.FMetadataItemCount, Pages);
}

// ---- The cache files ----

TEST_F(CloudChanges, CacheFilesAtOrBelowTheThresholdHoldNoChanges) {
  for (const size_t Size : {size_t(120), size_t(121)}) {
    TFeedDrive D(Tmp.path());
    std::string Body = "{\"cp\":\"2\",\"items\":[]}";
    // The body is 21 bytes long, so 99 or 100 blanks are added. The JSON means the same at both
    // sizes, which leaves the length as the one thing that decides.
    Body += std::string(Size - Body.size(), ' ');
    D.Feed["x"] = Body;
    TStream* S = nullptr;
    int64_t Len = 0;
    bool FromCache = false, CanRepeat = true;
    const bool Got = ChangeFeedOf(&D)->CallGetChangesFromServerWithCacheFileHandling(
        "x", UTF8Decode(D.CacheName("x")), S, Len, FromCache, CanRepeat, UTF8Decode(D.ZipName()),
        UTF8Decode(D.Mask()));
    // The caller owns the stream it gets back. S is still null when no part was delivered, which
    // unique_ptr accepts.
    std::unique_ptr<TStream> Own(S);
    EXPECT_EQ(Got, Size == 121) << Size;
    // A page without changes is not kept as a file, so the next job asks the service again and
    // does not take an old answer for a new one.
    EXPECT_EQ(Exists(D.CacheName("x")), Size == 121) << Size;
    if (Got) {
      EXPECT_EQ(Len, 121);
    }
  }
}

TEST_F(CloudChanges, RepeatedAndExcessDownloadsAreBounded) {
  TFeedDrive D(Tmp.path());
  // All calls go through the same drive, because the name of the last file read and the number of
  // downloads are carried from one call to the next.
  auto Call = [&](const std::string& Cp, bool& FromCache) {
    TStream* S = nullptr;
    int64_t Len = 0;
    bool CanRepeat = true;
    const bool Got = ChangeFeedOf(&D)->CallGetChangesFromServerWithCacheFileHandling(
        Cp, UTF8Decode(D.CacheName(Cp)), S, Len, FromCache, CanRepeat, UTF8Decode(D.ZipName()),
        UTF8Decode(D.Mask()));
    delete S;
    return Got;
  };
  for (const char* cp : {"a", "b"})
    D.Feed[cp] = Page("n", {"f1:" + std::string(120, 'x') + ":base:f"});
  bool FromCache = false;
  ASSERT_TRUE(Call("a", FromCache));
  EXPECT_FALSE(FromCache);
  // A later job of the same pass finds the file.
  D.Prev_sFileName.clear();
  // With Prev_sFileName empty, the file does not count as the one read just before, so the cache
  // is accepted.
  ASSERT_TRUE(Call("a", FromCache));
  EXPECT_TRUE(FromCache);
  EXPECT_EQ(D.Downloads, 1);
  // Asked again right after it: it led nowhere, so it is fetched anew.
  ASSERT_TRUE(Call("a", FromCache));
  EXPECT_FALSE(FromCache);
  EXPECT_EQ(D.Downloads, 2);
  ASSERT_TRUE(Call("b", FromCache));
  EXPECT_EQ(D.Downloads, 3);
  // Three downloads in one pass: the fourth is not made.
  D.Feed["c"] = D.Feed["a"];
  // The renewed download of "a" counts as well: a, a again and b make three. The refusal is a
  // plain false, not an exception.
  EXPECT_FALSE(Call("c", FromCache));
  EXPECT_EQ(D.Downloads, 3);
}

// Two jobs of one account in two processes: the second waits for the
// first's download and reads the whole page, never half of it.
TEST_F(CloudChanges, TwoProcessesShareOneDownload) {
  const std::string Body = Page("2", {"f1:" + std::string(4000, 'y') + ":base:f"});
  // Ready carries a byte from the child when half of its page is written; Go carries one back that
  // lets it write the rest.
  int Ready[2], Go[2];
  ASSERT_EQ(::pipe(Ready), 0);
  ASSERT_EQ(::pipe(Go), 0);
  const pid_t Child = ::fork();
  ASSERT_GE(Child, 0);
  // The child has to end with _exit. Returning from here would run the remaining tests and the
  // exit handlers of the parent a second time.
  if (Child == 0) {
    // Only the parent's ends stay open elsewhere: its end ends the wait.
    ::close(Ready[0]);
    ::close(Go[1]);
    // Stays 1 unless the download succeeds, so an exception in the child shows up as a failed exit
    // status in the parent.
    int rc = 1;
    try {
      TFeedDrive D(Tmp.path());
      D.Feed["p"] = Body;
      D.OnHalfWritten = [&] {
        (void)!::write(Ready[1], "r", 1);
        char c;
        (void)!::read(Go[0], &c, 1);
      };
      TStream* S = nullptr;
      int64_t Len = 0;
      bool FromCache = false, CanRepeat = true;
      if (ChangeFeedOf(&D)->CallGetChangesFromServerWithCacheFileHandling(
              "p", UTF8Decode(D.CacheName("p")), S, Len, FromCache, CanRepeat,
              UTF8Decode(D.ZipName()), UTF8Decode(D.Mask())))
        rc = 0;
      delete S;
    } catch (...) {
    }
    ::_exit(rc);
  }
  struct pollfd p {
    Ready[0], POLLIN, 0
  };
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the other job never started its download";
  TFeedDrive D(Tmp.path());
  // Far longer than the 200 ms after which the writer is released, so the wait cannot run out on a
  // slow machine that easily.
  ChangeFeedOf(&D)->WaitLimitSeconds = 20;
  D.Feed["p"] = "this job must not download";
  // Half of the page is written: none of it is there for this job.
  EXPECT_FALSE(Exists(D.CacheName("p")));
  // While it writes, a job that has already had three pages from others
  // goes on without waiting.
  {
    // The writer is still held at the pipe here, so a call that did wait would go on until the
    // time limit.
    D.JSONCounterJustDownloadedByOtherJob = 3;
    TStream* S = nullptr;
    int64_t Len = 0;
    bool FromCache = false, CanRepeat = true;
    EXPECT_FALSE(ChangeFeedOf(&D)->CallGetChangesFromServerWithCacheFileHandling(
        "p", UTF8Decode(D.CacheName("p")), S, Len, FromCache, CanRepeat, UTF8Decode(D.ZipName()),
        UTF8Decode(D.Mask())));
    // Back to 0, so that the next call waits and the count of 1 checked below comes from that call
    // alone.
    D.JSONCounterJustDownloadedByOtherJob = 0;
  }
  // A thread of its own, since the call below blocks. The delay is ten wait steps of 20 ms, enough
  // for that call to be waiting when the writer goes on.
  std::thread Release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)!::write(Go[1], "g", 1);
  });
  TStream* S = nullptr;
  int64_t Len = 0;
  bool FromCache = false, CanRepeat = true;
  const bool Got = ChangeFeedOf(&D)->CallGetChangesFromServerWithCacheFileHandling(
      "p", UTF8Decode(D.CacheName("p")), S, Len, FromCache, CanRepeat, UTF8Decode(D.ZipName()),
      UTF8Decode(D.Mask()));
  // Joined before the next ASSERT, which may return from the function: destroying a thread that is
  // still joinable would terminate the program.
  Release.join();
  std::unique_ptr<TStream> Own(S);
  int Status = 0;
  // Also collects the child, which would otherwise stay behind as a zombie process.
  ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  ASSERT_TRUE(Got);
  EXPECT_TRUE(FromCache);
  // No download and a count of one page from another job: the file was taken over from the child.
  EXPECT_EQ(D.Downloads, 0);
  EXPECT_EQ(D.JSONCounterJustDownloadedByOtherJob, 1);
  EXPECT_EQ(Len, static_cast<int64_t>(Body.size()));
  std::string Read(static_cast<size_t>(Len), '\0');
  S->ReadBuffer(Read.data(), static_cast<int32_t>(Len));
  EXPECT_EQ(Read, Body);
  for (int fd : {Ready[0], Ready[1], Go[0], Go[1]})
    ::close(fd);
}

// One flag per thread, as AbortRequested is shared by both drives. Only the waiting thread is
// stopped, while the thread that writes the page reads its own false and carries on.
thread_local bool tStopThisThread = false;

// A host that asks to stop once the drive reports that it waits.
class TStopWhenWaiting : public cloud_test::TRecordingLink {
public:
  void NotifyFTPStatus(const UnicodeString& Text, bool B) override {
    // Raised by the report itself and not after a delay, so the stop cannot arrive before the wait
    // has begun.
    if (Text == u"Waiting For Changes From Server") tStopThisThread = true;
    TRecordingLink::NotifyFTPStatus(Text, B);
  }
};

// A stop ends the wait for another job's download at once.
TEST_F(CloudChanges, AStopEndsTheWaitForAnotherJob) {
  TFeedDrive Writer(Tmp.path());
  Writer.Feed["w"] = Page("2", {"f1:x:base:f"});
  std::mutex M;
  std::condition_variable CV;
  bool Half = false, Go = false;
  // Holds the writer in the middle of its page. The wait releases the mutex, which the test needs
  // to set Go, and ends after 10 s so that a failed test does not hang.
  Writer.OnHalfWritten = [&] {
    std::unique_lock<std::mutex> L(M);
    Half = true;
    CV.notify_all();
    CV.wait_for(L, std::chrono::seconds(10), [&] { return Go; });
  };
  std::thread T([&] {
    TStream* S = nullptr;
    int64_t Len = 0;
    bool FromCache = false, CanRepeat = true;
    ChangeFeedOf(&Writer)->CallGetChangesFromServerWithCacheFileHandling(
        "w", UTF8Decode(Writer.CacheName("w")), S, Len, FromCache, CanRepeat,
        UTF8Decode(Writer.ZipName()), UTF8Decode(Writer.Mask()));
    delete S;
  });
  {
    std::unique_lock<std::mutex> L(M);
    // The condition is checked under the mutex, so it does not matter whether the writer got there
    // before or after this line.
    ASSERT_TRUE(CV.wait_for(L, std::chrono::seconds(10), [&] { return Half; }));
  }
  TFeedDrive D(Tmp.path());
  TStopWhenWaiting Link;
  D.FOrbProtocol = &Link;
  // A step longer than the 900 ms allowed below: a wait that looked for the stop only after a full
  // step would take 1000 ms and fail.
  ChangeFeedOf(&D)->WaitStepMs = 1000;
  TCloudHost::AbortRequested = [] { return tStopThisThread; };
  const auto Start = std::chrono::steady_clock::now();
  TStream* S = nullptr;
  int64_t Len = 0;
  bool FromCache = false, CanRepeat = true;
  EXPECT_THROW(ChangeFeedOf(&D)->CallGetChangesFromServerWithCacheFileHandling(
                   "w", UTF8Decode(D.CacheName("w")), S, Len, FromCache, CanRepeat,
                   UTF8Decode(D.ZipName()), UTF8Decode(D.Mask())),
               EQVFTPCanceled);
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(900));
  EXPECT_TRUE(tStopThisThread) << "the stop came while waiting";
  // Link is destroyed before D, being declared after it, so the drive must not keep the pointer.
  // The hook below is static and would reach into later tests.
  D.FOrbProtocol = nullptr;
  tStopThisThread = false;
  TCloudHost::AbortRequested = nullptr;
  {
    // Go is changed under the mutex, so the writer cannot miss the notification between its check
    // and its wait.
    std::lock_guard<std::mutex> L(M);
    Go = true;
  }
  CV.notify_all();
  T.join();
  EXPECT_EQ(D.Downloads, 0);
}

// ---- The archive ----

TEST_F(CloudChanges, OldCacheFilesGoIntoTheArchiveAndComeBackOnDemand) {
  TFeedDrive D(Tmp.path());
  TCloudChangeFeed* F = ChangeFeedOf(&D);
  // Opening once tells the feed the archive's name and the mask, for which AddExistingJSONsToZip
  // has no parameters.
  F->OpenJSONZipFile(UTF8Decode(D.ZipName()), UTF8Decode(D.Mask()));
  F->CloseJSONZipFile();
  const std::string Old = D.CacheName("old"), New = D.CacheName("new");
  const std::string OldBody = Page("next1", {"f1:" + std::string(200, 'o') + ":base:f"});
  WriteAll(Old, OldBody);
  WriteAll(New, Page("next2", {"f2:" + std::string(200, 'n') + ":base:f"}));
  // Two hours old against a limit of 1, while New has just been written and has to stay.
  SetAge(Old, 2 * 3600);
  F->AddExistingJSONsToZip(1);
  EXPECT_FALSE(Exists(Old));
  EXPECT_TRUE(Exists(New));
  struct stat st {};
  ASSERT_EQ(::stat(D.ZipName().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    TZipArchive Z;
    std::string Err;
    ASSERT_TRUE(Z.Open(D.ZipName(), false, Err)) << Err;
    const auto M = Z.Members();
    ASSERT_EQ(M.size(), 1u);
    EXPECT_EQ(M[0].Name, "TestCloud_Cache_acct[cid]_old.json");
    // Both parts come from GetNextCheckpointFromJSONFile. With the next checkpoint in the comment,
    // the archive can be searched without unpacking its pages.
    EXPECT_EQ(M[0].Comment, "next:next1, contains:pages");
  }
  // The page is taken from the archive, not downloaded.
  TStream* S = nullptr;
  int64_t Len = 0;
  bool FromCache = false, CanRepeat = true;
  // The feed has no text for "old", so a download would bring the short default page and return
  // false.
  ASSERT_TRUE(F->CallGetChangesFromServerWithCacheFileHandling(
      "old", UTF8Decode(Old), S, Len, FromCache, CanRepeat, UTF8Decode(D.ZipName()),
      UTF8Decode(D.Mask())));
  delete S;
  EXPECT_TRUE(FromCache);
  EXPECT_EQ(D.Downloads, 0);
  EXPECT_EQ(ChangesFileText(Old), OldBody);
  ASSERT_EQ(::stat(Old.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Extracted files are new again: not archived at once.
  F->AddExistingJSONsToZip(1);
  // An extracted file that kept its old time would go straight back into the archive while a job
  // still uses it.
  EXPECT_TRUE(Exists(Old));
  // Read twice in a row, the page led nowhere: file and entry go, and the
  // page is asked for anew.
  for (int Round = 0; Round < 2; ++Round) {
    S = nullptr;
    const bool Got = F->CallGetChangesFromServerWithCacheFileHandling(
        "old", UTF8Decode(Old), S, Len, FromCache, CanRepeat, UTF8Decode(D.ZipName()),
        UTF8Decode(D.Mask()));
    delete S;
    // The first round is still served from disk. The second downloads, gets the short default page
    // and therefore returns false, which also explains the single download counted below.
    EXPECT_EQ(Got, Round == 0);
  }
  EXPECT_EQ(D.Downloads, 1);
  {
    TZipArchive Z;
    std::string Err;
    // An archive left without entries is removed: open it as new when so.
    ASSERT_TRUE(Z.Open(D.ZipName(), true, Err)) << Err;
    EXPECT_EQ(Z.Members().size(), 0u);
  }
  // Now every cache file written before now goes in; the newest entry's
  // checkpoint is found.
  SetAge(New, 10);
  EXPECT_EQ(F->GetNewestCheckpointFromJSON(UTF8Decode(D.ZipName()), true), "next2");
  EXPECT_FALSE(Exists(New));
}

TEST_F(CloudChanges, TheNewestCheckpointIsTakenInArchiveOrder) {
  TFeedDrive D(Tmp.path());
  {
    TZipArchive Z;
    std::string Err;
    ASSERT_TRUE(Z.Open(D.ZipName(), true, Err)) << Err;
    const time_t Base = 1700000000;
    // The first number is added to the base time, so a larger one is newer. The times are Base +
    // 10, + 18 and + 14 seconds; they are doubled because the classic ZIP time field counts in
    // steps of two seconds.
    const std::pair<int, const char*> E[] = {{5, "next:A"}, {9, ""}, {7, "next:C, contains:x"}};
    int n = 0;
    for (const auto& [Age, Comment] : E) {
      TZipAddOptions O;
      O.MTime = Base + Age * 2;
      O.Comment = Comment;
      ASSERT_TRUE(Z.AddBuffer("p" + std::to_string(n++) + ".json", "{}", O, Err)) << Err;
    }
    // Closing writes the directory at the end of the ZIP file, without which the feed could not
    // open it.
    ASSERT_TRUE(Z.Close(Err)) << Err;
  }
  // The first entry wins, although both later ones carry newer times and the last has a checkpoint
  // too.
  EXPECT_EQ(ChangeFeedOf(&D)->GetNewestCheckpointFromJSON(UTF8Decode(D.ZipName()), false), "A");
}

TEST_F(CloudChanges, ADamagedArchiveIsMadeAnewAndThePageDownloaded) {
  TFeedDrive D(Tmp.path());
  // Begins with the signature of a ZIP entry but has no directory at its end, so a look at the
  // first bytes would not be enough to find the damage.
  WriteAll(D.ZipName(), "PK\x03\x04 this is no archive at all");
  D.Feed["z"] = Page("2", {"f1:" + std::string(150, 'z') + ":base:f"});
  TStream* S = nullptr;
  int64_t Len = 0;
  bool FromCache = false, CanRepeat = true;
  ASSERT_TRUE(ChangeFeedOf(&D)->CallGetChangesFromServerWithCacheFileHandling(
      "z", UTF8Decode(D.CacheName("z")), S, Len, FromCache, CanRepeat, UTF8Decode(D.ZipName()),
      UTF8Decode(D.Mask())));
  delete S;
  EXPECT_EQ(D.Downloads, 1);
  EXPECT_FALSE(FromCache);
  ChangeFeedOf(&D)->OpenJSONZipFile(UTF8Decode(D.ZipName()), u"");
  // The archive can be opened again, so the damaged file does not stand in the way of later jobs.
  EXPECT_TRUE(ChangeFeedOf(&D)->ArchiveIsOpen());
}

// ---- The folder list ----

TEST_F(CloudChanges, FoldersArePlacedParentsFirstWhateverTheirOrder) {
  TFeedDrive D(Tmp.path());
  // Keys sort the child before its parent.
  cloud_changes::AddToFolderList(&D, "a-child", "z-parent", u"Child");
  cloud_changes::AddToFolderList(&D, "b-grandchild", "a-child", u"Grand");
  cloud_changes::AddToFolderList(&D, "z-parent", "base", u"Parent");
  // Two folders may share a name in one parent. They are told apart by ID and both have to reach
  // the tree.
  cloud_changes::AddToFolderList(&D, "dup1", "base", u"Same");
  cloud_changes::AddToFolderList(&D, "dup2", "base", u"Same");
  cloud_changes::AddToFolderList(&D, "outside", "root", u"Elsewhere");
  cloud_changes::AddToFolderList(&D, "lost", "nowhere", u"Lost");
  // Runs after all folders are added, since a path is built upwards through the parents:
  // b-grandchild, a-child, z-parent, then the base folder. An unknown parent gives "?" in its
  // place.
  cloud_changes::FillPathsInFolderList(&D);
  auto PathOf = [&](const char* id) {
    // For IDs known to be in the list: Find returns null for others, and the result is used
    // unchecked.
    return UTF8Encode(static_cast<TFolderListInfo*>(D.FolderList->Find(id))->PathAndName);
  };
  EXPECT_EQ(PathOf("b-grandchild"), "/Sync/Parent/Child/Grand");
  EXPECT_EQ(PathOf("a-child"), "/Sync/Parent/Child");
  EXPECT_EQ(PathOf("outside"), "/Elsewhere");
  EXPECT_EQ(PathOf("lost"), "?/Lost");
  // Needs the paths filled in above. It removes what does not lie below the base folder, so
  // neither of the two can reach the tree or the database.
  cloud_changes::CleanFolderListDefault(&D);
  EXPECT_EQ(D.FolderList->Find("outside"), nullptr);
  EXPECT_EQ(D.FolderList->Find("lost"), nullptr);
  cloud_changes::PutPathsInTreeAndDB(&D);
  EXPECT_EQ(D.Tree(), (std::vector<std::string>{"/Parent#z-parent", "/Parent/Child#a-child",
                                                "/Parent/Child/Grand#b-grandchild", "/Same#dup1",
                                                "/Same#dup2"}));
  std::vector<std::string> Folders;
  for (const std::string& c : DB.Calls)
    if (c.rfind("folder ", 0) == 0) Folders.push_back(c);
  // A parent is stored before its children although the keys sort the other way round, because a
  // folder can be added only to one that is already in the tree.
  EXPECT_EQ(Folders, (std::vector<std::string>{
                         "folder /Sync/Parent#z-parent", "folder /Sync/Parent/Child#a-child",
                         "folder /Sync/Parent/Child/Grand#b-grandchild", "folder /Sync/Same#dup1",
                         "folder /Sync/Same#dup2"}));
  // Placed folders are found again: a second placement adds nothing.
  DB.Calls.clear();
  cloud_changes::PutPathsInTreeAndDB(&D);
  EXPECT_TRUE(DB.Calls.empty());
  cloud_changes::FreeFolderList(&D);
  EXPECT_EQ(D.FolderList, nullptr);
}

// A folder that cannot be placed is reported in the run log with its
// exception; the others are placed.
TEST_F(CloudChanges, AFolderThatCannotBePlacedIsReportedAndTheOthersArePlaced) {
  const std::string Log = Tmp.path() + "/place.log";
  std::vector<std::string> Tree;
  std::thread T([&] {
    ThreadRunLog().AssignFile(UTF8Decode(Log));
    ASSERT_TRUE(ThreadRunLog().Rewrite());
    ThreadRunLogOpen() = true;
    TFeedDrive D(Tmp.path());
    cloud_changes::AddToFolderList(&D, "kept", "base", u"Kept");
    // The pointer stays valid while the list exists, which lets the test change the entry after
    // the paths have been filled in.
    TFolderListInfo* Orphan = cloud_changes::AddToFolderList(&D, "orphan", "ghost", u"Orphan");
    cloud_changes::FillPathsInFolderList(&D);
    // Its parent below the base folder is in neither the list nor the tree.
    Orphan->PathAndName = u"/Sync/Ghost/Orphan";
    // Set after FillPathsInFolderList, which gives a folder with an unknown parent a path starting
    // with "?". With both fields changed it passes as placeable, and the failure comes in
    // PutPathsInTreeAndDB.
    Orphan->BelowBaseFolder = bbYes;
    cloud_changes::PutPathsInTreeAndDB(&D);
    // Copied out, as the drive ends with the thread.
    Tree = D.Tree();
    cloud_changes::FreeFolderList(&D);
    ThreadRunLog().CloseFile();
    ThreadRunLogOpen() = false;
  });
  T.join();
  EXPECT_EQ(Tree, (std::vector<std::string>{"/Kept#kept"}));
  std::ifstream F(Log, std::ios::binary);
  const std::string Text(std::istreambuf_iterator<char>(F), {});
  EXPECT_NE(Text.find("PutPathsInTreeAndDB problem with /Sync/Ghost/Orphan*"), std::string::npos)
      << Text;
  EXPECT_NE(Text.find("Internal error: pari is null for ParentID=\"ghost\""), std::string::npos)
      << Text;
}

TEST_F(CloudChanges, BrokenParentChainsFailInsteadOfLooping) {
  struct TCase {
    const char* Name;
    // ID, parent ID and name, in the order in which AddToFolderList takes them.
    std::vector<std::array<const char*, 3>> Folders;
  };
  const TCase Cases[] = {
      {"own parent", {{"x", "x", "X"}}},
      {"cycle of two", {{"x", "y", "X"}, {"y", "x", "Y"}}},
      {"cycle of three", {{"x", "y", "X"}, {"y", "w", "Y"}, {"w", "x", "W"}}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TFeedDrive D(Tmp.path());
    for (const auto& F : C.Folders)
      cloud_changes::AddToFolderList(&D, F[0], F[1], UTF8Decode(F[2]));
    // Walking up such a chain never reaches the base folder, so it has to be recognised and
    // refused with an exception.
    EXPECT_THROW(cloud_changes::FillPathsInFolderList(&D), EQVFTPError);
    cloud_changes::FreeFolderList(&D);
  }
}

TEST_F(CloudChanges, FilesOfAPartFindFoldersListedAfterThem) {
  TFeedDrive D(Tmp.path());
  // The entries come in the worst order: the file first, then its folder, then that folder's
  // parent. The folders of the whole part are therefore placed before its files are applied.
  D.Feed[""] =
      Page("2", {"f1:deep.txt:k2:f", "k2:Inner:k1:d", "k1:Outer:base:d"}, ",\"last\":true") + "\n";
  D.GetChanges();
  EXPECT_FALSE(D.FallbackToFolderListing);
  EXPECT_EQ(D.Tree(),
            (std::vector<std::string>{"/Outer#k1", "/Outer/Inner#k2", "/Outer/Inner/deep.txt#f1"}));
  EXPECT_TRUE(D.Unplaced.empty());
  // The list belongs to the pass and is freed when it ends.
  EXPECT_EQ(D.FolderList, nullptr);
}

// ---- The protocol log of a long pass ----

namespace {

// Runs Body on a thread of its own whose protocol log is Log, written on
// with protocol logging on; the log is closed at the end.
void WithThreadLog(const std::string& Log, const std::function<void()>& Body) {
  // The switch holds for the whole process, while the log belongs to the thread. The old value is
  // kept and put back after the join, so later tests find it unchanged.
  const bool WasOn = ProtocolLoggingOn.exchange(true);
  std::thread T([&] {
    ThreadProtocolLog().AssignFile(UTF8Decode(Log));
    ASSERT_TRUE(ThreadProtocolLog().CreateNew()) << Log;
    ThreadProtocolLogOpen() = true;
    ThreadProtocolLog().Writeln(u"first line");
    Body();
    CloseThreadProtocolLog(u"last line");
  });
  T.join();
  ProtocolLoggingOn = WasOn;
}

// The files of Dir by name, with their sizes.
std::map<std::string, int64_t> FilesIn(const std::string& Dir) {
  // These are the lengths the files report, so a sparse file counts with its full size.
  std::map<std::string, int64_t> M;
  for (const auto& E : std::filesystem::directory_iterator(Dir))
    M[E.path().filename().string()] = int64_t(E.file_size());
  return M;
}

} // namespace

// Every 1000th page closes the log and opens it again for appending, so
// its lines are on disk while the pass goes on; one that has reached
// 1 GiB (here sparse: no disk is used) is set aside under its name and the
// time of day, and a new one holds what follows.
TEST_F(CloudChanges, TheProtocolLogIsPutOnDiskEveryThousandPagesAndSetAsideAtOneGiB) {
  const std::string Log = Tmp.path() + "/IPLOG-Feed-t.log";
  WithThreadLog(Log, [&] {
    // None of these is a multiple of 1000, so the calls leave the log as it is.
    for (int64_t Line : {1, 999, 1001}) {
      KeepThreadProtocolLogBounded(Line);
      EXPECT_TRUE(ThreadProtocolLogOpen()) << Line;
    }
    KeepThreadProtocolLogBounded(1000);
    ASSERT_TRUE(ThreadProtocolLogOpen());
    // Read while the log is still open for writing: the line can be found because closing the log
    // has put it on disk.
    EXPECT_NE(ChangesFileText(Log).find("first line"), std::string::npos);
    ThreadProtocolLog().Writeln(u"after the first thousand");
  });
  // A small log is reopened under the same name, with neither a second file nor a "continued"
  // line.
  EXPECT_EQ(FilesIn(Tmp.path()).size(), 1u);
  const std::string Text = ChangesFileText(Log);
  EXPECT_NE(Text.find("first line"), std::string::npos);
  EXPECT_NE(Text.find("after the first thousand"), std::string::npos) << Text;
  EXPECT_EQ(Text.find("continued"), std::string::npos) << Text;
  // WithThreadLog creates a log of the same name again below.
  std::filesystem::remove(Log);

  // Through the pass: 2,000 pages, the log at 1 GiB when it starts.
  TFeedDrive D(Tmp.path());
  // Parts held as text leave no cache files, so the folder holds just the logs and the count at
  // the end is exact.
  D.InMemory = true;
  std::string Part;
  for (int i = 0; i < 2000; ++i)
    Part += Page(std::to_string(i + 2), {}, i == 1999 ? ",\"last\":true" : "") + "\n";
  D.Feed[""] = Part;
  WithThreadLog(Log, [&] {
    // Lengthens the open log to the limit from outside, leaving a hole. The size is looked at
    // again only at the 1000th page.
    ASSERT_EQ(::truncate(Log.c_str(), kProtocolLogSetAsideBytes), 0);
    D.GetChanges();
    ThreadProtocolLog().Writeln(u"after the pass");
  });
  EXPECT_FALSE(D.FallbackToFolderListing);
  EXPECT_EQ(D.FCurrentCheckpoint, "2001");
  const auto Files = FilesIn(Tmp.path());
  std::string Aside;
  for (const auto& [Name, Size] : Files)
    if (Name.rfind("IPLOG-Feed-t.log-", 0) == 0) Aside = Name;
  ASSERT_NE(Aside, "") << "no log was set aside";
  // At least the limit, because the lines of the first thousand pages may have been added to it.
  EXPECT_GE(Files.at(Aside), kProtocolLogSetAsideBytes);
  struct stat St {};
  ASSERT_EQ(::stat(Log.c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0600u);
  EXPECT_LT(St.st_size, 1 << 20);
  const std::string New = ChangesFileText(Log);
  EXPECT_NE(New.find("Internet Protocol Log continued from " + Aside), std::string::npos) << New;
  EXPECT_NE(New.find("after the pass"), std::string::npos) << New;
  // The log is set aside once, at the 1000th page; at the 2000th it is small.
  EXPECT_EQ(Files.size(), 2u);
}

TEST(CloudChangeText, EscapesAndDelimiters) {
  const std::pair<std::string, std::u16string> Unescape[] = {
      {"a\\u00e9\\nb", u"a\u00e9\nb"},
      {"\\\\n", u"\\n"},
      {"\\b\\f\\r\\t\\/\\\"", u"\b\f\r\t/\""},
      {"end\\", u"end\\"},
      {"\\u12", u"\\u12"},
      {"caf\xc3\xa9", u"caf\u00e9"},
  };
  for (const auto& [In, Out] : Unescape) {
    UnicodeString R;
    cloud_changes::UnescapeJSONText(R, In);
    EXPECT_EQ(R, Out) << In;
  }
  const std::string Text = "ab\\\"cd\"rest";
  AnsiString Dest;
  const char* Stop = nullptr;
  cloud_changes::ExtractUntilUnescapedChar(Dest, Text.c_str(), '"', Stop);
  EXPECT_EQ(Dest, "ab\\\"cd");
  // The escaped quote at index 3 is passed over, and Stop points at the closing quote at index 6,
  // not behind it. The copied text keeps its escapes, which UnescapeJSONText resolves.
  EXPECT_EQ(Stop, Text.c_str() + 6);
  // Without a delimiter the whole text is taken and Stop rests on the terminating zero. The
  // backslash just before it must not carry the search past the end.
  cloud_changes::ExtractUntilUnescapedChar(Dest, "no end\\", '"', Stop);
  EXPECT_EQ(Dest, "no end\\");
  EXPECT_EQ(*Stop, '\0');
}

} // namespace

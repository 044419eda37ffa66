// Comparison of security objects and lists, and account translation.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "Basics.h"
#include "QVFileSecurity.h"
#include "QVGlobal.h"
#include "QVUtilsFiles.h"
#include "UnitsTestSupport.h"
#include "TextFiles.h"

namespace {

// Resets the two globals that these tests change, before and after each test. ThreadSIDMappingList
// only borrows a list owned by the test, so it must not keep pointing there once the test is over.
class SecurityCompare : public ::testing::Test {
protected:
  void SetUp() override {
    LogSecurity = false;
    ThreadSIDMappingList = nullptr;
  }
  void TearDown() override {
    Log.Close();
    LogSecurity = false;
    ThreadSIDMappingList = nullptr;
  }
  std::string LogText() { return Log.Text(); }
  TempDir Tmp{"qv_sid"};
  // Declared after Tmp because its file lies in that folder.
  ThreadLogCapture Log{Tmp.File("run.log")};
};

// An id assumed to belong to no account. Tests also use the values 1, 10 and 11 below it, so those
// must be unused as well.
constexpr uint32_t NoSuchId = 3999999901u;

// The defaults give an explicit entry without an account, which suits the owner, group, mask and
// other tags; entries for a named user or group pass an account as well.
TQVAce Entry(uint16_t Tag, uint32_t Mask, uint8_t Flags = 0, TAccountSID Sid = {}) {
  TQVAce e;
  e.Tag = Tag;
  e.Mask = Mask;
  e.AceFlags = Flags;
  e.Sid = Sid;
  return e;
}

TAccountSID User(uint32_t Id, const char16_t* Name) {
  return TAccountSID{false, Id, Name};
}
TAccountSID Group(uint32_t Id, const char16_t* Name) {
  return TAccountSID{true, Id, Name};
}

// Marks only owner and group as read. A test that needs an access list has to set dacl and also
// add DACL_SECURITY_INFORMATION to partsRead. The fixed path is what the expected log lines show.
QVFileSecurityObject Object(std::optional<TAccountSID> Owner, std::optional<TAccountSID> GroupSid,
                            const UnicodeString& Computer) {
  QVFileSecurityObject o;
  o.descriptor = true;
  o.owner = Owner;
  o.group = GroupSid;
  o.partsRead = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION;
  o.computer = Computer;
  o.path = u"/a/item";
  return o;
}

// ---------------------------------------------------------------------------
// Owner and group

TEST_F(SecurityCompare, OwnersCompareByAccountName) {
  // The names decide, not the ids: a and b agree although 1000 and 2000 differ, while a and c
  // differ although both owners have the id 1000.
  auto a = Object(User(1000, u"alice"), Group(50, u"staff"), u"pc1");
  auto b = Object(User(2000, u"alice"), Group(60, u"staff"), u"pc2");
  EXPECT_TRUE(a.CompareOwner(b, true)) << "same account name on another computer";
  EXPECT_TRUE(a.CompareGroup(b, true));
  auto c = Object(User(1000, u"bob"), Group(50, u"wheel"), u"pc2");
  EXPECT_FALSE(a.CompareOwner(c, false));
  EXPECT_FALSE(a.CompareGroup(c, false));

  // Two accounts without names are the same only when their ids are.
  auto u1 = Object(User(NoSuchId, u""), Group(NoSuchId, u""), u"");
  auto u2 = Object(User(NoSuchId - 1, u""), Group(NoSuchId - 1, u""), u"");
  EXPECT_FALSE(u1.CompareOwner(u2, false));
  EXPECT_FALSE(u1.CompareGroup(u2, false));
  EXPECT_TRUE(u1.CompareOwner(u1, false));
}

TEST_F(SecurityCompare, MissingPartsAndGroups) {
  auto a = Object(User(1000, u"alice"), Group(50, u"staff"), u"");
  auto noGroup = Object(User(1000, u"alice"), std::nullopt, u"");
  // The second argument decides how a missing part counts: with false the groups pass as equal,
  // with true they differ and a line is logged.
  EXPECT_TRUE(a.CompareGroup(noGroup, false));
  EXPECT_FALSE(a.CompareGroup(noGroup, true));
  EXPECT_NE(LogText().find("Group comparison for /a/item: at least one item is missing a group."),
            std::string::npos);

  auto ownerOnly = a;
  // Here the group is still present in the object, but partsRead says it was not read, and that
  // alone makes it count as missing.
  ownerOnly.partsRead = OWNER_SECURITY_INFORMATION;
  EXPECT_TRUE(a.CompareGroup(ownerOnly, false)) << "a part only one side holds counts as equal";
  EXPECT_FALSE(a.CompareGroup(ownerOnly, true));
  auto groupOnly = a;
  groupOnly.partsRead = GROUP_SECURITY_INFORMATION;
  EXPECT_TRUE(a.CompareOwner(groupOnly, false));
  EXPECT_FALSE(a.CompareOwner(groupOnly, true));
}

TEST_F(SecurityCompare, DetailedOwnerLog) {
  LogSecurity = true;
  // Ids no account has here: a local id is named by the account database.
  auto a = Object(User(NoSuchId - 10, u"alice"), Group(50, u"staff"), u"");
  auto b = Object(User(NoSuchId - 11, u"carol"), Group(50, u"staff"), u"");
  EXPECT_FALSE(a.CompareOwner(b, true));
  const std::string log = LogText();
  // The logged length is 8 plus the length of the account name: 8 + 5 = 13 for both names here. An
  // empty name gives 8 and daemon gives 14 in the tests below.
  EXPECT_NE(log.find("Owner comparison for /a/item:\n\\alice  (valid=1, length=13) / \\carol  "
                     "(valid=1, length=13) = FALSE\n\n"),
            std::string::npos)
      << log;
}

// ---------------------------------------------------------------------------
// Lists

TEST_F(SecurityCompare, TextComparisonWithDetail) {
  const TQVAce e1 = Entry(ACE_TAG_USER_OBJ, 7);
  const TQVAce i1 = Entry(ACE_TAG_OTHER, 4, INHERITED_ACE);
  const TQVAce j1 = Entry(ACE_TAG_OTHER, 5, INHERITED_ACE);
  const TQVAce j2 = Entry(ACE_TAG_GROUP_OBJ, 1, INHERITED_ACE);
  {
    TQVAcl a{{e1}}, b{{e1, i1}};
    // Starts at 9, a value no case expects, so a call that leaves the detail untouched is noticed.
    // The cases expect 1 when the explicit entries agree and the result is true, 2 when an
    // explicit entry differs, 3 when the inherited parts differ, and 0 when there are no lists.
    uint8_t d = 9;
    EXPECT_TRUE(CompareACLsByText(&a, &b, u"", u"", &d, false, false));
    EXPECT_EQ(d, 1);
    EXPECT_FALSE(CompareACLsByText(&a, &b, u"", u"", nullptr, false, false))
        << "without a detail the lengths decide";
  }
  {
    TQVAcl a{{e1, i1}}, b{{e1, j1, j2}};
    uint8_t d = 9;
    EXPECT_FALSE(CompareACLsByText(&a, &b, u"", u"", &d, false, false));
    EXPECT_EQ(d, 3);
  }
  {
    // Same length, the inherited tails differ in one place.
    TQVAcl a{{e1, i1, j2}}, b{{e1, j1, j2}};
    uint8_t d = 9;
    EXPECT_FALSE(CompareACLsByText(&a, &b, u"", u"", &d, false, false));
    EXPECT_EQ(d, 3);
    TQVAcl x{{Entry(ACE_TAG_USER_OBJ, 6), i1}}, y{{e1, i1}};
    EXPECT_FALSE(CompareACLsByText(&x, &y, u"", u"", &d, false, false));
    EXPECT_EQ(d, 2) << "an explicit entry differs, the inherited parts agree";
  }
  {
    // The extra inherited entry of the destination is ignored.
    TQVAcl a{{e1, i1}}, b{{e1}};
    // With this flag the surplus inherited entry is really removed from the first list, as the
    // size check shows. A caller that still needs the full list must pass a copy.
    EXPECT_TRUE(CompareACLsByText(&a, &b, u"", u"", nullptr, true, false));
    EXPECT_EQ(a.Entries.size(), 1u);
    EXPECT_NE(LogText().find("Ignoring extra inherited ACL from dest: INHERITED ALLOW \\EVERYONE@"),
              std::string::npos);
  }
  uint8_t d = 9;
  EXPECT_TRUE(CompareACLsByText(nullptr, nullptr, u"", u"", &d, false, false));
  EXPECT_EQ(d, 0);
}

TEST_F(SecurityCompare, ExplicitEntriesInAnyOrder) {
  const TQVAce named = Entry(ACE_TAG_USER, 5, 0, User(1, u"daemon"));
  const TQVAce other = Entry(ACE_TAG_OTHER, 4);
  const TQVAce owner = Entry(ACE_TAG_USER_OBJ, 7);
  TQVAcl a{{owner, named, other}}, b{{other, owner, named}};
  // The fourth argument tells whether the path is a folder. It is false here, so only the entries
  // themselves count, in whatever order they come.
  EXPECT_TRUE(CompareExplicitEntries(&a, &b, u"/p", false, u"", u"", false, false));

  // A different inheritance setting matters for folders only.
  TQVAce namedDefault = named;
  namedDefault.AceFlags = DEFAULT_ACL_ENTRY_FLAGS;
  TQVAcl c{{owner, namedDefault, other}};
  EXPECT_TRUE(CompareExplicitEntries(&a, &c, u"/p", false, u"", u"", false, false));
  EXPECT_FALSE(CompareExplicitEntries(&a, &c, u"/p", true, u"", u"", false, false));
  const std::string log = LogText();
  // Only the flags differ between the two entries, so the last number of each triple is the flag
  // value: 0 for the plain entry and 11 for the default one.
  EXPECT_NE(log.find("Access Control List Different for /p:\nEntry 2 A: 5/1/0 for \\daemon  "
                     "(valid=1, length=14)\n        B: 5/1/11 for \\daemon"),
            std::string::npos)
      << log;

  // A folder lists a trustee twice (access and default): matched by kind.
  TQVAcl f1{{owner, named, namedDefault}}, f2{{owner, namedDefault, named}};
  // The two entries for daemon differ only in their flags. Each must be paired with the one of its
  // own kind; pairing by account alone would report a difference.
  EXPECT_TRUE(CompareExplicitEntries(&f1, &f2, u"/p", true, u"", u"", false, false));

  // The same account under different ids (another computer) matches by name.
  TQVAce renamed = named;
  // The id changes from 1 to 4711 while the name stays daemon, and the name is enough for a match.
  renamed.Sid.Id = 4711;
  TQVAcl r{{owner, renamed, other}};
  EXPECT_TRUE(CompareExplicitEntries(&a, &r, u"/p", false, u"pc1", u"pc2", false, false));
}

TEST_F(SecurityCompare, ExplicitEntryCountsAndUnknownTrustees) {
  const TQVAce owner = Entry(ACE_TAG_USER_OBJ, 7);
  const TQVAce ghost = Entry(ACE_TAG_USER, 5, 0, User(NoSuchId, u""));
  TQVAcl a{{owner, ghost}}, b{{owner}};
  EXPECT_FALSE(CompareExplicitEntries(&a, &b, u"/p", false, u"", u"", false, false));
  EXPECT_NE(LogText().find("Access Control List Different for /p: 2<>1 ACL entries."),
            std::string::npos);
  // With the seventh argument set, the nameless account is left out before counting, so 2 against
  // 1 becomes 1 against 1.
  EXPECT_TRUE(CompareExplicitEntries(&a, &b, u"/p", false, u"", u"", true, false))
      << "the unknown account of A is stripped";
  // A missing list on one side counts as equal here, so true does not prove that two lists were
  // compared.
  EXPECT_TRUE(CompareExplicitEntries(&a, nullptr, u"/p", false, u"", u"", false, false));
  // Inherited entries are not explicit.
  TQVAcl inh{{owner, Entry(ACE_TAG_OTHER, 1, INHERITED_ACE)}};
  // The inherited entry is left out of the count, which leaves one explicit entry on each side.
  EXPECT_TRUE(CompareExplicitEntries(&inh, &b, u"/p", false, u"", u"", false, false));
}

TEST_F(SecurityCompare, DaclComparisonOfObjects) {
  auto a = Object(User(0, u"root"), Group(0, u"root"), u"");
  // The list is compared only as a part that was read, so the flag is added together with the list
  // itself.
  a.partsRead |= DACL_SECURITY_INFORMATION;
  a.dacl =
      TQVAcl{{Entry(ACE_TAG_USER_OBJ, 7), Entry(ACE_TAG_GROUP_OBJ, 5), Entry(ACE_TAG_OTHER, 0)}};
  auto b = a;
  uint8_t d = 0;
  EXPECT_TRUE(a.CompareDACL(b, false, true, false, false, false, false, false, &d));
  EXPECT_EQ(d, 1);
  b.control |= SE_DACL_PROTECTED;
  EXPECT_FALSE(a.CompareDACL(b, false, true, false, false, false, false, false, &d));
  EXPECT_NE(LogText().find("Inheritance flag different for /a/item:"), std::string::npos);
  // The fourth argument switches to the text comparison, which looks at the entries alone; the
  // same pair was unequal one call earlier.
  EXPECT_TRUE(a.CompareDACL(b, false, true, true, false, false, false, false, &d))
      << "the text comparison leaves the protection out";
  // Starts again from an exact copy, so the changed mask is the only difference left.
  b = a;
  b.dacl->Entries[2].Mask = 4;
  EXPECT_FALSE(a.CompareDACL(b, false, true, true, false, false, false, false, &d));
  EXPECT_EQ(d, 2);
}

// ---------------------------------------------------------------------------
// Mapping list and translation

TEST_F(SecurityCompare, MappingListFile) {
  const std::string f = Tmp.File("map.txt");
  // Mixes both line endings and bad lines on purpose. Three of the six lines survive; a line
  // without a comma gives no mapping, and of two names that differ only in case the first wins.
  ASSERT_TRUE(WriteFileText(f, ",x\r\nx\r\na,b,c\r\nGhost,root\nghost,other\nbin,bin\n"));
  std::unique_ptr<TStringList> l = LoadSIDMappingList(UTF8Decode(f));
  ASSERT_EQ(l->Count(), 3);
  ThreadSIDMappingList = l.get();
  // The name ends at the first comma, so the target keeps the second one. The carriage return is
  // not part of it either.
  EXPECT_EQ(MappedAccountName(u"a"), u"b,c");
  EXPECT_EQ(MappedAccountName(u"A"), u"b,c") << "the list ignores case";
  EXPECT_EQ(MappedAccountName(u"GHOST"), u"root") << "the first of duplicates stays";
  EXPECT_EQ(MappedAccountName(u"x"), u"x");
  ThreadSIDMappingList = nullptr;
  EXPECT_EQ(MappedAccountName(u"a"), u"a");
  // A file that does not exist gives an empty list, not an error or a null pointer.
  EXPECT_EQ(LoadSIDMappingList(UTF8Decode(Tmp.File("none")))->Count(), 0);
}

TEST_F(SecurityCompare, TranslateSidByNameAndMapping) {
  // An account read on another computer under another id.
  TAccountSID s = User(NoSuchId, u"root");
  // The id is replaced by the one the account name has on the target computer, so the unused
  // number becomes root's 0.
  TranslateSID(s, u"otherpc", ComputerName, u"");
  EXPECT_EQ(s.Id, 0u);
  EXPECT_FALSE(s.IsGroup);

  // A group keeps being a group even when a user has its name.
  TAccountSID g = Group(NoSuchId, u"root");
  TranslateSID(g, u"otherpc", ComputerName, u"");
  EXPECT_TRUE(g.IsGroup);
  EXPECT_EQ(g.Id, 0u);

  // Unknown at the source: stays, with a line.
  TAccountSID u = User(NoSuchId, u"");
  TranslateSID(u, u"otherpc", ComputerName, u"");
  // Without a name there is nothing to look up, so the foreign id is kept and the log tells why.
  EXPECT_EQ(u.Id, NoSuchId);
  EXPECT_NE(
      LogText().find("Not translated SID for unknown account name \\  (valid=1, length=8) for PC " +
                     UTF8Encode(ComputerName)),
      std::string::npos)
      << LogText();

  // Not found at the target: stays.
  TAccountSID n = User(NoSuchId, u"no-such-account-here");
  TranslateSID(n, u"otherpc", ComputerName, u"");
  EXPECT_EQ(n.Id, NoSuchId);
  EXPECT_NE(LogText().find("Not translated SID \\no-such-account-here"), std::string::npos);

  // The mapping list names the account to use.
  const std::string f = Tmp.File("map.txt");
  ASSERT_TRUE(WriteFileText(f, "no-such-account-here,root\n"));
  auto l = LoadSIDMappingList(UTF8Decode(f));
  // The failed attempt left n unchanged, so it can be tried again. With the list in place its name
  // is first turned into root and then found.
  ThreadSIDMappingList = l.get();
  TranslateSID(n, u"otherpc", ComputerName, u"");
  EXPECT_EQ(n.Id, 0u);
  EXPECT_NE(LogText().find("Mapped no-such-account-here to root"), std::string::npos);
  // Taken back before the list it points to is destroyed at the end of this test.
  ThreadSIDMappingList = nullptr;
}

TEST_F(SecurityCompare, TranslateSecurityForTargetWritesNothing) {
  // Owner, group and two entries carry an unused id under the name root, so every translated place
  // must end up as 0. The entries without an account of their own are there to be passed over.
  auto o = Object(User(NoSuchId, u"root"), Group(NoSuchId, u"root"), u"otherpc");
  o.partsRead |= DACL_SECURITY_INFORMATION;
  o.dacl = TQVAcl{{Entry(ACE_TAG_USER_OBJ, 7), Entry(ACE_TAG_USER, 5, 0, User(NoSuchId, u"root")),
                   Entry(ACE_TAG_GROUP, 5, 0, Group(NoSuchId, u"root")), Entry(ACE_TAG_MASK, 5),
                   Entry(ACE_TAG_OTHER, 0)}};
  const std::string target = Tmp.File("t");
  ASSERT_TRUE(WriteFileText(target, "x"));
  struct stat before {};
  ASSERT_EQ(stat(target.c_str(), &before), 0);
  EXPECT_TRUE(TranslateSecurityForTarget(o, UTF8Decode(target), u""));
  EXPECT_EQ(o.owner->Id, 0u);
  EXPECT_EQ(o.group->Id, 0u);
  EXPECT_EQ(o.dacl->Entries[1].Sid.Id, 0u);
  EXPECT_FALSE(o.dacl->Entries[1].Sid.IsGroup);
  EXPECT_EQ(o.dacl->Entries[2].Sid.Id, 0u);
  EXPECT_TRUE(o.dacl->Entries[2].Sid.IsGroup);
  struct stat after {};
  ASSERT_EQ(stat(target.c_str(), &after), 0);
  // Changing the owner, mode or access list of a file updates its change time. An equal time in
  // seconds and nanoseconds therefore shows that only the object in memory was altered.
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);

  // Same computer, no domain, no mapping list: nothing to translate.
  auto same = Object(User(NoSuchId, u"root"), std::nullopt, GetComputerOfPath(UTF8Decode(target)));
  EXPECT_TRUE(TranslateSecurityForTarget(same, UTF8Decode(target), u""));
  // The name root could be resolved to 0, so the unchanged id shows that no translation was tried.
  EXPECT_EQ(same.owner->Id, NoSuchId);
}

TEST_F(SecurityCompare, DescriptorLevelOperations) {
  auto o = Object(User(0, u"root"), Group(0, u"root"), u"otherpc");
  o.partsRead |= DACL_SECURITY_INFORMATION;
  // A regular file with mode 644, which agrees with the list: 6 for the owner, 4 for the mask and
  // 4 for the others.
  o.mode = 0100644;
  o.dacl = TQVAcl{{Entry(ACE_TAG_USER_OBJ, 6), Entry(ACE_TAG_USER, 4, 0, User(NoSuchId, u"root")),
                   Entry(ACE_TAG_USER, 4, 0, User(NoSuchId - 1, u"")), Entry(ACE_TAG_GROUP_OBJ, 4),
                   Entry(ACE_TAG_MASK, 4), Entry(ACE_TAG_OTHER, 4)}};
  TTransportableSecurityRecWithData d;
  ASSERT_TRUE(MakeSecurityRecTransportable(o, d.Meta, d.Data));
  // d stays as it was made and serves as the reference, while e is translated and cleaned step by
  // step.
  TTransportableSecurityRecWithData e = d;
  EXPECT_TRUE(CompareDescriptorDACLs(&d, &e, u"p", u"/a", u"/b", false, false, false, false, false,
                                     false, false));

  ASSERT_TRUE(TranslateDescriptorDACL(&e, u"p", u"otherpc", ComputerName, u""));
  QVFileSecurityObject t;
  ASSERT_TRUE(LoadSecurityFromTransportable(t, e, u"p"));
  EXPECT_EQ(t.dacl->Entries[1].Sid.Id, 0u);
  EXPECT_EQ(t.dacl->Entries[2].Sid.Id, NoSuchId - 1) << "unknown at the source: kept";
  EXPECT_TRUE(CompareDescriptorDACLs(&d, &e, u"p", u"/a", u"/b", false, false, false, false, false,
                                     false, false))
      << "the same account names";

  ASSERT_TRUE(CleanDescriptorDACL(&e));
  ASSERT_TRUE(LoadSecurityFromTransportable(t, e, u"p"));
  // Six entries went in, and only the one whose account has an empty name was dropped. The lists
  // now have different lengths, so the comparison that follows fails.
  EXPECT_EQ(t.dacl->Entries.size(), 5u) << "the entry without an account name is gone";
  EXPECT_FALSE(CompareDescriptorDACLs(&d, &e, u"p", u"/a", u"/b", false, false, false, false, false,
                                      false, false));

  EXPECT_FALSE(CleanDescriptorDACL(nullptr));
  EXPECT_FALSE(TranslateDescriptorDACL(nullptr, u"p", u"", u"", u""));
  TTransportableSecurityRecWithData bad = d;
  // Cutting off a single byte is enough to make the data unreadable. Cleaning reports this with
  // false, but the comparison answers true, so callers cannot take its true as proof of equal
  // lists.
  bad.Data.resize(bad.Data.size() - 1);
  EXPECT_FALSE(CleanDescriptorDACL(&bad));
  EXPECT_TRUE(CompareDescriptorDACLs(&d, &bad, u"p", u"/a", u"/b", false, false, false, false,
                                     false, false, false))
      << "what cannot be compared counts as equal";
}

} // namespace

// Share listing from the mount table and from usershares, share handles,
// marker names, and share changes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "Classes.h"
#include "DirTypes.h"
#include "QVFileShares.h"
#include "QVGlobal.h"
#include "QVUtils.h"
#include "QVUtilsSystem.h"
#include "TextFiles.h"
#include "UnitsTestSupport.h"
#include "WinErrors.h"

namespace {

// Lines follow the kernel's mountinfo layout: the fourth field is the folder inside the mounted
// file system, the fifth the mount point, and after the lone "-" come type, source and options. A
// space in a path is written as octal \040. Six of the eight lines are network mounts; the proc
// and ext4 lines are there to be passed over. Several tests rely on the order of the lines, such
// as projects before home.
const std::string MountsFixture =
    "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
    "100 22 0:50 / /mnt/nas\\040data rw,relatime - cifs //NAS/Data "
    "rw,vers=3.1.1,username=CORP\\alice\n"
    "101 22 0:51 /sub /mnt/nasbackup rw - cifs //nas/Backup rw,username=bob\n"
    "102 22 0:52 / /mnt/nfs rw - nfs4 fileserver:/export/projects rw,vers=4.2\n"
    "103 22 0:53 / /home/u/remote rw,nosuid - fuse.sshfs carol@shell.example:/srv/www "
    "rw,user_id=0\n"
    "104 22 0:54 / /mnt/v6 rw - nfs [fe80::1]:/vol rw\n"
    "105 22 0:55 / /mnt/nfs2 rw - nfs fileserver:/export/home rw\n"
    "106 22 8:1 / /data rw - ext4 /dev/sda1 rw\n";

// The items a listing added, freed with the list.
struct ItemList {
  TList List;
  ~ItemList() {
    // Each pointer is cast back to DirType so that delete runs the right destructor, which means
    // that the list may hold nothing but DirType objects made with new.
    for (int i = 0; i < List.Count(); ++i)
      delete static_cast<DirType*>(List.Items(i));
  }
  // The index goes straight to the list, so a test asserts the number of items or the result
  // before it asks for one.
  DirType& Item(int I) { return *static_cast<DirType*>(List.Items(I)); }
};

// The result and all out values of one call, kept together so that a test can look at just those
// it needs. UsesOther starts as false, so a true value can only have come from the call.
struct Listing {
  int64_t Result = 0;
  int32_t Count = 0;
  P502ArrayArray Infos;
  DWORDArray Counts;
  UnicodeString LocalFolder, BaseNetPath;
  bool UsesOther = false;
};

Listing List(ItemList* Items, const UnicodeString& Path, bool Mark = false,
             const UnicodeString& Other = UnicodeString()) {
  Listing L;
  // A null Items hands a null list on, for tests that want the folders or the log lines but no
  // items.
  L.Result = ListNetworkShares(Items ? &Items->List : nullptr, Path, L.Count, L.Infos, L.Counts,
                               L.LocalFolder, L.BaseNetPath, Mark, Other, L.UsesOther);
  return L;
}

// A stand-in for Samba's net tool: it logs each argument on a line of its
// own and answers "usershare info" with a fixed listing.
void WriteFakeNet(const TempDir& Dir) {
  // The doubled backslashes leave \n for the shell's printf to expand. The log path stands in
  // single quotes, so the temp path must not contain one. A "----" line ends the record of each
  // call, which lets a test tell where one call stops and the next begins. The script names
  // /bin/sh by its full path and otherwise uses shell builtins, so it still runs when PATH holds
  // nothing but the temp folder.
  const std::string script =
      "#!/bin/sh\n"
      "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
      Dir.File("net.log") +
      "'; done\n"
      "echo ---- >> '" +
      Dir.File("net.log") +
      "'\n"
      "if [ \"$2\" = info ]; then\n"
      "  printf '[Data]\\npath=/srv/data\\ncomment=team\\n"
      "usershare_acl=Everyone:R,\\nguest_ok=n\\n"
      "[empty]\\npath=/srv/empty\\ncomment=\\nusershare_acl=\\nguest_ok=n\\n'\n"
      "fi\n";
  // A failing ASSERT leaves only this helper, not the test that called it; the test then goes on
  // without a working tool.
  ASSERT_TRUE(WriteFileText(Dir.File("net"), script));
  // Without the execute bit a search through PATH would not find the script.
  ASSERT_EQ(0, chmod(Dir.File("net").c_str(), 0755));
}

} // namespace

// The UNC is built from the whole export path for NFS and sshfs, while the share name is only its
// last part: /export/projects gives the share projects and \\fileserver\export\projects. A cifs
// source does not tell the server's folder, so SharePath stays empty there, and a mounted
// subfolder is added to the UNC, as in \\nas\Backup\sub.
TEST(ParseNetworkMounts, FixtureMounts) {
  const std::vector<TNetworkMount> m = ParseNetworkMounts(MountsFixture);
  // This has to be an ASSERT, since the loop below uses the size of m to index the fixed table of
  // six.
  ASSERT_EQ(6u, m.size());
  const struct {
    const char16_t *MountPoint, *Server, *Share, *SharePath, *User, *UNC;
  } want[] = {
      {u"/mnt/nas data", u"NAS", u"Data", u"", u"CORP\\alice", u"\\\\NAS\\Data"},
      {u"/mnt/nasbackup", u"nas", u"Backup", u"", u"bob", u"\\\\nas\\Backup\\sub"},
      {u"/mnt/nfs", u"fileserver", u"projects", u"/export/projects", u"",
       u"\\\\fileserver\\export\\projects"},
      {u"/home/u/remote", u"shell.example", u"www", u"/srv/www", u"carol",
       u"\\\\shell.example\\srv\\www"},
      {u"/mnt/v6", u"fe80::1", u"vol", u"/vol", u"", u"\\\\fe80::1\\vol"},
      {u"/mnt/nfs2", u"fileserver", u"home", u"/export/home", u"", u"\\\\fileserver\\export\\home"},
  };
  for (size_t i = 0; i < m.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(want[i].MountPoint, m[i].MountPoint);
    EXPECT_EQ(want[i].Server, m[i].Server);
    EXPECT_EQ(want[i].Share, m[i].ShareName);
    EXPECT_EQ(want[i].SharePath, m[i].SharePath);
    EXPECT_EQ(want[i].User, m[i].User);
    EXPECT_EQ(want[i].UNC, m[i].UNC);
  }
}

TEST(ParseNetworkMounts, BrokenLinesAreSkipped) {
  // The third line ends at the "-" and the last one has a type but no source. Neither stops the
  // parser or yields a half-filled entry.
  EXPECT_TRUE(ParseNetworkMounts("garbage\n\n1 2 3:4 / /x rw -\n1 2 0:1 / /y rw - cifs\n").empty());
}

TEST(ListNetworkShares, ServerGivesOneDiskShareItemPerMountedShare) {
  MountInfoScope scope(MountsFixture);
  ItemList items;
  Listing l = List(&items, u"\\\\fileserver");
  ASSERT_EQ(2, l.Result);
  EXPECT_EQ(2, l.Count);
  ASSERT_EQ(2, items.List.Count());
  EXPECT_EQ(u"projects", items.Item(0).Name);
  // Size carries a share handle here, not a length: 0x100000 for the first info array plus the
  // entry's place counted from 1, so the second share gets 0x100002.
  EXPECT_EQ(0x100001, items.Item(0).Size);
  EXPECT_EQ(0x2000u, items.Item(0).Flags);
  EXPECT_EQ(u"home", items.Item(1).Name);
  EXPECT_EQ(0x100002, items.Item(1).Size);
  EXPECT_EQ(u"", l.LocalFolder);
  EXPECT_FALSE(l.UsesOther);
  ASSERT_EQ(1u, l.Infos.size());
  ASSERT_EQ(1u, l.Counts.size());
  EXPECT_EQ(2u, l.Counts[0]);
  // The handle leads back to the share: 0x100002 means array 0, entry 1, whose path is that of
  // home.
  EXPECT_EQ(u"/export/home", GetShareInfo502(l.Infos, items.Item(1).Size).shi502_path);
}

TEST(ListNetworkShares, SoughtShareGivesLocalFolderAndBaseNetPath) {
  MountInfoScope scope(MountsFixture);
  // The share name is compared upper-cased.
  Listing l = List(nullptr, u"\\\\fileserver\\PROJECTS\\src\\lib");
  // With a null list the result is 0 although the server has two mounted shares, and the folders
  // are found all the same.
  EXPECT_EQ(0, l.Result);
  // PROJECTS matches the share projects, whose folder is /export/projects. The rest, \src\lib, is
  // added with its backslashes turned into slashes. The net path keeps the case in which the
  // caller wrote it.
  EXPECT_EQ(u"/export/projects/src/lib", l.LocalFolder);
  EXPECT_EQ(u"\\\\fileserver\\PROJECTS\\src\\lib", l.BaseNetPath);

  Listing top = List(nullptr, u"\\\\fileserver\\home");
  EXPECT_EQ(u"/export/home", top.LocalFolder);
  EXPECT_EQ(u"\\\\fileserver\\home", top.BaseNetPath);
}

TEST(ListNetworkShares, ShareWithoutKnownServerFolderLeavesLocalFolderEmpty) {
  MountInfoScope scope(MountsFixture);
  // The mount says //NAS/Data and gives no folder on the server. An empty LocalFolder therefore
  // means unknown, and callers still get the net path to work with.
  Listing l = List(nullptr, u"\\\\nas\\Data\\sub");
  EXPECT_EQ(u"", l.LocalFolder);
  EXPECT_EQ(u"\\\\nas\\Data\\sub", l.BaseNetPath);
}

TEST(ListNetworkShares, WholeComputerAgainstLocalOtherSide) {
  MountInfoScope scope(MountsFixture);
  // Both a drive path and a path that starts with a slash count as local. The result is 2 because
  // //NAS/Data and //nas/Backup are taken as one server, whatever the case of its name.
  for (const char16_t* other : {u"E:\\backup", u"/backup/shares"}) {
    ItemList items;
    Listing l = List(&items, u"\\\\nas", false, other);
    EXPECT_TRUE(l.UsesOther) << UTF8Encode(other);
    EXPECT_EQ(other, l.LocalFolder);
    EXPECT_EQ(other, l.BaseNetPath);
    EXPECT_EQ(2, l.Result);
  }
  // A remote other side, or a path below the computer, does not count.
  EXPECT_FALSE(List(nullptr, u"\\\\nas", false, u"\\\\x\\y").UsesOther);
  EXPECT_FALSE(List(nullptr, u"\\\\nas\\Data", false, u"E:\\backup").UsesOther);
}

TEST(ListNetworkShares, MarkedNamesAreShareMarkerPaths) {
  MountInfoScope scope(MountsFixture);
  ItemList items;
  Listing l = List(&items, u"\\\\shell.example", true);
  ASSERT_EQ(1, l.Result);
  EXPECT_EQ(u"\\\\ SHARE: \"www\"", items.Item(0).Name);
  EXPECT_TRUE(IsShareMarkerPath(items.Item(0).Name));
  // One more backslash in front, as when a name is joined to a parent path, must not hide the
  // marker.
  EXPECT_TRUE(IsShareMarkerPath(u"\\" + items.Item(0).Name));
}

TEST(ListNetworkShares, UnreachableServerGivesNegatedError) {
  MountInfoScope scope(MountsFixture);
  ItemList items;
  // The out values start with unusual contents, which the List helper would not allow, so that the
  // check for 5 shows that a failed call leaves the count alone.
  int32_t count = 5;
  P502ArrayArray infos;
  DWORDArray counts;
  UnicodeString lf, bnp;
  bool uses = true;
  // The failure comes back negated, as -53, so it cannot be mistaken for a number of shares;
  // LastShareError holds the same code as a positive number.
  EXPECT_EQ(-53, ListNetworkShares(&items.List, u"\\\\ghost", count, infos, counts, lf, bnp, false,
                                   UnicodeString(), uses));
  EXPECT_EQ(5, count);
  EXPECT_EQ(0, items.List.Count());
  EXPECT_EQ(53u, LastShareError());
}

TEST(ListNetworkShares, LocalComputerWithoutUsersharesHasNone) {
  TempDir empty;
  // With PATH set to an empty folder no net tool can be found. For the local computer this means
  // no shares, not an error.
  EnvVarScope path("PATH", empty.path().c_str());
  ItemList items;
  Listing l = List(&items, u"\\\\" + ComputerName);
  EXPECT_EQ(0, l.Result);
  EXPECT_EQ(0, items.List.Count());
}

TEST(ListNetworkShares, LocalUsershares) {
  TempDir dir;
  WriteFakeNet(dir);
  EnvVarScope path("PATH", dir.path().c_str());
  ItemList items;
  // The path goes below the share, so the one call lists both usershares and also turns \Data\x
  // into /srv/data/x.
  Listing l = List(&items, u"\\\\" + ComputerName + u"\\Data\\x");
  ASSERT_EQ(2, l.Result);
  EXPECT_EQ(u"Data", items.Item(0).Name);
  EXPECT_EQ(u"empty", items.Item(1).Name);
  EXPECT_EQ(u"/srv/data/x", l.LocalFolder);
  const SHARE_INFO_502 s = GetShareInfo502(l.Infos, 0x100001);
  EXPECT_EQ(u"team", s.shi502_remark);
  // The tool prints "Everyone:R," and the comma at the end is dropped.
  EXPECT_EQ("Everyone:R", s.shi502_security_descriptor);
  // Only the shared folder itself is turned into a UNC path; a folder below it comes back
  // unchanged.
  EXPECT_EQ(u"\\\\" + ComputerName + u"\\Data", LocalShareToUNC(u"/srv/data"));
  EXPECT_EQ(u"/srv/data/sub", LocalShareToUNC(u"/srv/data/sub"));
}

TEST(GetShareInfo502, HandlesOutsideTheArraysAreRangeErrors) {
  P502ArrayArray infos(1);
  infos[0].resize(2);
  infos[0][0].shi502_netname = u"first";
  infos[0][1].shi502_netname = u"second";
  EXPECT_EQ(u"first", GetShareInfo502(infos, 0x100000 + 1).shi502_netname);
  EXPECT_EQ(u"second", GetShareInfo502(infos, 0x100000 + 2).shi502_netname);
  // A handle is the array number times 0x100000 plus the entry, both counted from 1. So 0 and 1
  // name no array, 0x100000 names entry 0, 0x100003 the third of two entries, and 0x200001 a
  // second array that is not there.
  for (int64_t h : {int64_t(0), int64_t(1), int64_t(0x100000), int64_t(0x100000 + 3),
                    int64_t(0x100000 + 100001), int64_t(0x200001), int64_t(-0x100001)})
    EXPECT_THROW(GetShareInfo502(infos, h), ERangeError) << h;
}

TEST(FreeShareInfoArrays, EmptiesInfosOnly) {
  P502ArrayArray infos(3);
  DWORDArray counts{1, 2, 3};
  // The counts are a separate array that the call never sees, so a caller who reuses both must
  // clear them itself.
  FreeShareInfoArrays(infos);
  EXPECT_TRUE(infos.empty());
  EXPECT_EQ(3u, counts.size());
}

TEST(IsShareMarkerPath, Table) {
  // The marker is two or three backslashes, a space and "SHARE:" with its colon; a name after it
  // is not required. One backslash is too few.
  const struct {
    const char16_t* Text;
    bool Is;
  } cases[] = {
      {u"\\\\ SHARE: \"Public\"", true},
      {u"\\\\\\ SHARE: \"P\"", true},
      {u"\\\\ SHARE:", true},
      {u"\\\\ SHARE", false},
      {u"\\\\server\\share", false},
      {u"\\ SHARE: x", false},
      {u"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.Is, IsShareMarkerPath(c.Text)) << UTF8Encode(c.Text);
}

TEST(ParseUsershareInfo, Sections) {
  // Covers both kinds of line end, a space in a section name, an unknown key that is ignored, and
  // a value with its own "=": the line is split at the first one, so comment=c=1 gives "c=1".
  const std::vector<SHARE_INFO_502> s =
      ParseUsershareInfo("[a b]\r\npath=/x y\r\ncomment=c=1\r\nusershare_acl=Everyone:F,bob:R,\r\n"
                         "guest_ok=n\r\nstray=1\n[second]\npath=/z\n");
  ASSERT_EQ(2u, s.size());
  EXPECT_EQ(u"a b", s[0].shi502_netname);
  EXPECT_EQ(u"/x y", s[0].shi502_path);
  EXPECT_EQ(u"c=1", s[0].shi502_remark);
  EXPECT_EQ("Everyone:F,bob:R", s[0].shi502_security_descriptor);
  EXPECT_EQ(u"/z", s[1].shi502_path);
  EXPECT_EQ(0u, s[1].shi502_type);
}

TEST(ShareChanges, NotSupportedWithoutUsershares) {
  TempDir empty;
  EnvVarScope path("PATH", empty.path().c_str());
  SHARE_INFO_502 s;
  s.shi502_netname = u"Data";
  s.shi502_path = u"/srv/data";
  EXPECT_FALSE(DeleteShare(u"\\\\" + ComputerName, s));
  EXPECT_EQ(ERROR_NOT_SUPPORTED, LastShareError());
  EXPECT_FALSE(CreateOrUpdateShare(u"\\\\" + ComputerName, u"/srv/data", s, false, false, false));
  EXPECT_EQ(ERROR_NOT_SUPPORTED, LastShareError());
}

TEST(ShareChanges, AnotherComputersSharesCannotBeChanged) {
  TempDir dir;
  WriteFakeNet(dir);
  EnvVarScope path("PATH", dir.path().c_str());
  SHARE_INFO_502 s;
  s.shi502_netname = u"Data";
  // The call is refused before the tool is started. The log file is then never made and reads as
  // empty.
  EXPECT_FALSE(CreateOrUpdateShare(u"\\\\otherhost", u"/srv/data", s, true, false, false));
  EXPECT_EQ(ERROR_NOT_SUPPORTED, LastShareError());
  EXPECT_EQ("", ReadFileText(dir.File("net.log")));
}

TEST(ShareChanges, UsershareCallsTakeEachValueAsOneArgument) {
  TempDir dir;
  WriteFakeNet(dir);
  EnvVarScope path("PATH", dir.path().c_str());
  SHARE_INFO_502 s;
  s.shi502_netname = u"Team Files";
  // The remark holds characters that a shell would act on. It must reach the tool as one argument
  // with nothing expanded.
  s.shi502_remark = u"a; rm -rf / $(id)";
  // The second account does not exist on the machine, so its entry is left out and only Everyone:R
  // is passed on.
  s.shi502_security_descriptor = "Everyone:R,nosuchaccount-xyz:F";
  const UnicodeString me = u"\\\\" + ComputerName;
  EXPECT_TRUE(CreateOrUpdateShare(me, u"/srv/team files//", s, true, true, true));
  EXPECT_TRUE(DeleteShare(me, s));
  // The first two records come from the one update, which deletes the share and then adds it
  // again; the last comes from DeleteShare. The path has lost its slashes at the end. A value
  // split at its spaces would show up as extra lines.
  EXPECT_EQ("usershare\ndelete\nTeam Files\n----\n"
            "usershare\nadd\nTeam Files\n/srv/team files\na; rm -rf / $(id)\nEveryone:R\n"
            "guest_ok=n\n----\n"
            "usershare\ndelete\nTeam Files\n----\n",
            ReadFileText(dir.File("net.log")));
}

TEST(ShareChanges, NamesTheToolWouldMisreadAreRefused) {
  TempDir dir;
  WriteFakeNet(dir);
  EnvVarScope path("PATH", dir.path().c_str());
  // A leading "-" would look like an option, and a slash, a line break or an empty text cannot be
  // a share name. Creating and deleting both refuse these names, and the empty log shows that the
  // tool was not run.
  for (const char16_t* name : {u"-rf", u"a/b", u"x\ny", u""}) {
    SHARE_INFO_502 s;
    s.shi502_netname = name;
    EXPECT_FALSE(CreateOrUpdateShare(u"\\\\" + ComputerName, u"/srv/x", s, false, false, false));
    EXPECT_EQ(ERROR_INVALID_NAME, LastShareError());
    EXPECT_FALSE(DeleteShare(u"\\\\" + ComputerName, s));
  }
  EXPECT_EQ("", ReadFileText(dir.File("net.log")));
}

namespace {

// The calling thread's log in a temp file for one scope.
struct ThreadLogScope {
  // Dir must stay before Log: the log's path is made from it, and members are destroyed in reverse
  // order, so the log goes before its folder does.
  TempDir Dir;
  ThreadLogCapture Log{Dir.File("protocol.log"), ThreadLogCapture::ProtocolLog};
  std::string Text() { return Log.Text(); }
};

} // namespace

TEST(ListNetworkShares, LogLines) {
  MountInfoScope scope(MountsFixture);
  ThreadLogScope log;
  ASSERT_TRUE(ThreadProtocolLogOpen());
  List(nullptr, u"\\\\ghost");
  {
    ItemList items;
    List(&items, u"\\\\shell.example");
  }
  // Taken while LogShares is still off: errors and missing descriptors are logged even then, the
  // details of a listing are not.
  const std::string quiet = log.Text();
  EXPECT_NE(std::string::npos, quiet.find("Error listing file shares for \\\\ghost: 53 "));
  EXPECT_NE(std::string::npos,
            quiet.find("Security descriptor missing for: www on \\\\shell.example"));
  EXPECT_EQ(std::string::npos, quiet.find("Listing Shares."));

  // LogShares is a global, so it is switched off again right after the two calls; otherwise later
  // listings would log details too.
  LogShares = true;
  List(nullptr, u"\\\\fileserver\\Home\\x");
  // Forward slashes are used on purpose: the start of the path then differs from the computer name
  // with backslashes, which gives the "ShareToLookFor Problem" line checked last.
  List(nullptr, u"//fileserver/home");
  LogShares = false;
  const std::string detailed = log.Text();
  EXPECT_NE(
      std::string::npos,
      detailed.find("Listing Shares. Computer Name=\\\\fileserver Path=\\\\fileserver\\Home\\x"));
  EXPECT_NE(std::string::npos,
            detailed.find("On \"\\\\fileserver\" we're looking for share \"Home\"."));
  EXPECT_NE(std::string::npos, detailed.find("ShareBaseNetPath=\\\\fileserver\\Home\\x"));
  EXPECT_NE(std::string::npos,
            detailed.find("Share  2 = home                           FALSE FALSE -> /export/home"));
  EXPECT_NE(
      std::string::npos,
      detailed.find("ShareBaseFolder=/export/home/x,  ShareBaseNetPath=\\\\fileserver\\Home\\x"));
  EXPECT_NE(std::string::npos,
            detailed.find("ShareToLookFor Problem: \"//FILESERVER/\" <> \"\\\\FILESERVER\\\"."));
}

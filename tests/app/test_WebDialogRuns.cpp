// The profile editor's dialogs as a user meets them: the program runs as the
// scheduler with its web GUI, and a user in a real browser picks a side's
// folder from the tree the server lists one folder at a time, and sets a
// side's internet settings. The editor form is the one "single_profile.php"
// gives for a stored profile, held by a small stand-in of the editor page.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "WebGuiRunSupport.h"
#include "StartedApp.h"
#include "SyncProfileBaseClass.h"
#include "peers/Browser.h"
#include "peers/ServerFixture.h"
#include "peers/SshServers.h"
#include "peers/TestProxy.h"

namespace {

namespace fs = std::filesystem;

// The password marker of the web GUI's replies, as the page receives it.
const std::string Marker =
    "\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2"
    "\xe2\x80\xa2\xe2\x80\xa2";

std::string JsQuote(const std::string& S) {
  std::string Q = "\"";
  for (const char C : S) {
    if (C == '"' || C == '\\') Q += '\\';
    Q += C;
  }
  return Q + "\"";
}

class WebDialogRuns : public WebGuiRunTest {
protected:
  void TearDown() override {
    B.reset();
    if (App) {
      kill(App->Pid, SIGTERM);
      App->Wait(std::chrono::seconds(60));
    }
  }
  // The web GUI on 127.0.0.1 and a free port, with a login and a browser
  // logged in; Main holds lines for the section "Main".
  void StartProgram(const std::string& Main = "") {
    if (!Main.empty()) {
      std::string T = ReadFileText(Ini);
      T.replace(T.find("[Main]\r\n") + 8, 0, Main);
      WriteFileText(Ini, T);
    }
    ConfigureWebGui();
    App = std::make_unique<TStartedApp>(std::vector<std::string>{"/INI=" + Ini}, Home, Dir);
    ASSERT_TRUE(App->ReadUntilText("Web server started", std::chrono::seconds(60))) << App->Output;
    B = std::make_unique<peers::TBrowser>();
    ASSERT_NO_FATAL_FAILURE(LogIn(*B, "browser"));
  }
  // The stand-in editor: the stored profile's form, the buttons the editor
  // renders beside each side's path, and QvEditor over the form.
  void OpenEditor(const std::string& Name) {
    const std::string N = B->Script(
        "const name = " + JsQuote(Name) +
        ";"
        "const q = {token: sessionStorage.getItem('qv-token'), ProfileName: name};"
        "const x = new XMLHttpRequest();"
        "x.open('GET', 'single_profile.php?qry=' + encodeURIComponent(JSON.stringify(q)), false);"
        "x.send();"
        "const form = JSON.parse(x.responseText)[0];"
        "form.ProfileName = name; form.OriginalProfileName = name;"
        "window.qvForm = form;"
        "window.QvEditor = {values: () => Object.assign({}, window.qvForm),"
        "  setValue: (k, v) => { window.qvForm[k] = v; },"
        "  token: () => sessionStorage.getItem('qv-token')};"
        "let bar = document.getElementById('qv-test-bar'); if (bar) bar.remove();"
        "bar = document.createElement('div'); bar.id = 'qv-test-bar';"
        "for (const s of ['Left', 'Right']) for (const c of ['qv-browse', 'qv-internet']) {"
        "  const b = document.createElement('button'); b.type = 'button'; b.className = c;"
        "  b.dataset.side = s; b.id = c + '-' + s; b.textContent = c + ' ' + s; bar.append(b); }"
        "document.querySelector('main').prepend(bar);"
        "return String(Object.keys(form).length);");
    ASSERT_GT(std::atoi(N.c_str() + 1), 100) << N;
  }
  // The editor's save as the editor posts it, then the sides' internet
  // settings the dialog kept; "OK" or the refusal.
  std::string SaveEditor() {
    B->Script("window.qvSaved = '';"
              "(async () => {"
              "  const v = Object.assign({}, qvForm, {token: sessionStorage.getItem('qv-token'),"
              "    Action: 'Edit', FormName: 'orbapp_profile_editor_form'});"
              "  const r = await fetch('post_profilesettings.php', {method: 'POST',"
              "    headers: {'Content-Type': 'application/x-www-form-urlencoded'},"
              "    body: JSON.stringify(v)});"
              "  const t = await r.text();"
              "  if (t !== 'Edited') { window.qvSaved = t; return; }"
              "  window.qvSaved = (await QvDialogs.storeSideSettings(v.ProfileName)) || 'OK';"
              "})();");
    std::string R;
    for (int I = 0; I < 600 && (R.empty() || R == "\"\""); ++I) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      R = B->Script("return window.qvSaved;");
    }
    return R;
  }
  std::string Form(const std::string& Key) {
    return B->Script("return String(window.qvForm[" + JsQuote(Key) + "]);");
  }
  // The listing threads of the program: named for the system's thread list.
  int ListingThreads() {
    int N = 0;
    const std::string Tasks = "/proc/" + std::to_string(App->Pid) + "/task";
    if (DIR* D = opendir(Tasks.c_str())) {
      while (dirent* E = readdir(D))
        if (E->d_name[0] != '.' &&
            ReadFileText(Tasks + "/" + E->d_name + "/comm").rfind("WebSrvListing", 0) == 0)
          ++N;
      closedir(D);
    }
    return N;
  }
  template <class F> bool Within(int Seconds, F Done) {
    const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
    while (!Done()) {
      if (std::chrono::steady_clock::now() > End) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }
  bool DialogOpen(const char* Id) {
    return B->Script(std::string("return String(document.getElementById('") + Id + "').open);") ==
           "\"true\"";
  }
  static std::string Node(const std::string& Path) {
    return "#qv-folder-tree li[data-path=" + JsQuote(Path) + "]";
  }
  // The labels of a node's children, as the page shows them.
  std::string ChildLabels(const std::string& Path) {
    return B->Script("const li = document.querySelector(" + JsQuote(Node(Path)) +
                     "); return JSON.stringify([...li.querySelector(':scope > ul').children]"
                     ".map((c) => (c.querySelector('.qv-label') || c).textContent));");
  }
  // Sets a field of the internet-settings dialog by its key.
  bool SetField(const std::string& Key, const std::string& Value) {
    return B->Type("#qv-inet-" + Key, Value);
  }
  std::string FieldValue(const std::string& Key) {
    return B->Script("const e = document.getElementById(" + JsQuote("qv-inet-" + Key) +
                     "); return e.type === 'checkbox' ? String(e.checked) : e.value;");
  }
  void ChooseProtocol(const std::string& Name) {
    ASSERT_TRUE(B->Click("#qv-inet-protocol option[value=" + JsQuote(Name) + "]"));
  }

  std::unique_ptr<TStartedApp> App;
  std::unique_ptr<peers::TBrowser> B;
};

TEST_F(WebDialogRuns, TheFolderTreeOfALocalSideOpensOnDemandAndWritesTheChosenFolder_Slow) {
  MakeSides();
  const std::string L = Dir + "/left";
  fs::create_directories(L + "/a b/inner/deep");
  fs::create_directories(L + "/it's");
  fs::create_directories(L + "/<b>bold");
  fs::create_directories(L + "/\xff\xfe raw");
  fs::create_directories(L + "/gone");
  fs::create_directories(Dir + "/right/behind link");
  ASSERT_EQ(symlink((Dir + "/right").c_str(), (L + "/link").c_str()), 0);
  const std::string Name = Unique("Dialog tree");
  StoreProfile(Name, "left", "right");
  StartProgram();
  OpenEditor(Name);

  ASSERT_TRUE(B->Click("#qv-browse-Left"));
  // The tree opens down to the side's folder, which is chosen.
  ASSERT_FALSE(B->WaitFor(Node(L) + ".qv-chosen", 60000).empty())
      << B->Text("#qv-folder-dialog") << App->Output;
  EXPECT_GE(ListingThreads(), 1);
  // Names are text: the quote, the markup and the bytes that are no UTF-8.
  EXPECT_EQ(ChildLabels(L), "\"[\\\"<b>bold\\\",\\\"a b\\\",\\\"gone\\\",\\\"it's\\\","
                            "\\\"link\\\",\\\"\\udcff\\udcfe raw\\\"]\"")
      << ChildLabels(L);
  EXPECT_EQ(B->Script("return String(document.querySelectorAll('#qv-folder-tree b').length);"),
            "\"0\"");
  // A link is shown, never entered, nor chosen.
  EXPECT_FALSE(B->Find(Node(L + "/link") + ".qv-link").empty());
  EXPECT_EQ(B->Script("return String(document.querySelector(" +
                      JsQuote(Node(L + "/link") + " > .qv-toggle") + ").disabled);"),
            "\"true\"");
  ASSERT_TRUE(B->Click(Node(L + "/link") + " > .qv-label"));
  EXPECT_TRUE(B->Find(Node(L + "/link") + ".qv-chosen").empty());
  // A folder gone since it was listed is an error, never an empty folder.
  fs::remove(L + "/gone");
  ASSERT_TRUE(B->Click(Node(L + "/gone") + " > .qv-toggle"));
  ASSERT_FALSE(B->WaitFor(Node(L + "/gone") + " .qv-node-error", 30000).empty())
      << B->Text("#qv-folder-dialog");
  EXPECT_TRUE(B->Find(Node(L + "/gone") + " .qv-empty").empty());
  EXPECT_FALSE(B->Text("#qv-folder-error").empty());

  // Two levels down, one listing per click.
  ASSERT_TRUE(B->Click(Node(L + "/a b") + " > .qv-toggle"));
  ASSERT_FALSE(B->WaitFor(Node(L + "/a b/inner"), 30000).empty()) << B->Text("#qv-folder-dialog");
  ASSERT_TRUE(B->Click(Node(L + "/a b/inner") + " > .qv-toggle"));
  ASSERT_FALSE(B->WaitFor(Node(L + "/a b/inner/deep"), 30000).empty());
  EXPECT_FALSE(B->WaitFor(Node(L + "/a b/inner/deep") + " .qv-empty, " +
                              Node(L + "/a b/inner/deep") + " > .qv-toggle",
                          1000)
                   .empty());
  ASSERT_TRUE(B->Click(Node(L + "/a b/inner/deep") + " > .qv-label"));
  EXPECT_EQ(B->Text("#qv-folder-chosen"), L + "/a b/inner/deep");
  EXPECT_TRUE(B->Screenshot(Shots() + "/folder-tree.png"));
  ASSERT_TRUE(B->Click("#qv-folder-ok"));
  EXPECT_TRUE(Within(10, [&] { return !DialogOpen("qv-folder-dialog"); }));
  EXPECT_EQ(Form("LeftPathDisplay"), JsQuote(L + "/a b/inner/deep/"));
  EXPECT_EQ(Form("LeftPath"), JsQuote(L + "/a b/inner/deep/"));
  // The dialog's end ends the session's listing thread in the program.
  EXPECT_TRUE(Within(30, [&] { return ListingThreads() == 0; })) << ListingThreads();
  // Cancelled, the form keeps its folder.
  B->Script("window.qvPicked = 'open'; QvDialogs.pickFolder('Right')"
            ".then((p) => { window.qvPicked = String(p); });");
  ASSERT_FALSE(B->WaitFor(Node(Dir + "/right") + ".qv-chosen", 60000).empty());
  ASSERT_TRUE(B->Click("#qv-folder-cancel"));
  EXPECT_TRUE(Within(10, [&] { return B->Script("return window.qvPicked;") == "\"null\""; }));
  EXPECT_EQ(Form("RightPathDisplay"), JsQuote(Dir + "/right/"));
  EXPECT_TRUE(Within(30, [&] { return ListingThreads() == 0; })) << ListingThreads();

  // The folder whose name is no UTF-8 is shown but not taken as the side's
  // path: the profile store would keep another name.
  ASSERT_TRUE(B->Click("#qv-browse-Left"));
  ASSERT_FALSE(B->WaitFor(Node(L + "/a b/inner/deep") + ".qv-chosen", 60000).empty());
  EXPECT_EQ(B->Script("const li = [...document.querySelector(" + JsQuote(Node(L)) +
                      ").querySelectorAll(':scope > ul > li')].find((e) => e.qvNode &&"
                      " e.qvNode.label.endsWith(' raw'));"
                      "li.querySelector('.qv-label').click(); return 'clicked';"),
            "\"clicked\"");
  ASSERT_TRUE(B->Click("#qv-folder-ok"));
  EXPECT_TRUE(B->WaitForText("#qv-folder-error", "not UTF-8", 10000))
      << B->Text("#qv-folder-error");
  EXPECT_TRUE(DialogOpen("qv-folder-dialog"));
  ASSERT_TRUE(B->Click("#qv-folder-cancel"));
  EXPECT_EQ(Form("LeftPathDisplay"), JsQuote(L + "/a b/inner/deep/"));
}

// An SFTP side on the tests' sshd, set in the internet-settings dialog and
// browsed with the trust the program keeps: one relay reaches the server,
// the other a second sshd whose key differs from the one trusted there.
class WebDialogSftpRuns : public WebDialogRuns {
protected:
  void SetUp() override {
    WebDialogRuns::SetUp();
    MakeSides();
    ASSERT_EQ(chmod(Dir.c_str(), 0755), 0);
    for (auto* S : {&Sshd, &Other}) {
      const std::string D = Dir + (S == &Sshd ? "/sshd" : "/other");
      fs::create_directories(D);
      ASSERT_EQ(chmod(D.c_str(), 0755), 0);
      *S = std::make_unique<peers::TSshServer>(D);
      (*S)->WantPasswordAccount();
      std::string Error;
      ASSERT_TRUE((*S)->Start(Error)) << Error;
    }
    fs::create_directories(Sshd->Data() + "/docs/deeper");
    fs::create_directories(Sshd->Data() + "/Music/Albums");
    ASSERT_EQ(chmod(Sshd->Data().c_str(), 0755), 0);
    for (const char* P : {"", "/docs", "/docs/deeper", "/Music", "/Music/Albums"})
      Sshd->Own(Sshd->Data() + P);
    Good = std::make_unique<peers::TCountingRelay>(Sshd->Port());
    Changed = std::make_unique<peers::TCountingRelay>(Other->Port());
  }
  void TearDown() override {
    WebDialogRuns::TearDown();
    Good.reset();
    Changed.reset();
    for (auto* S : {&Sshd, &Other})
      if (*S) (*S)->Stop();
  }
  // Known hosts: the first server's keys under both relays' addresses.
  std::string KnownHosts() {
    std::string Entries;
    for (const uint16_t P : {Good->Port(), Changed->Port()})
      for (const char* Type : {"ed25519", "ecdsa"}) {
        const std::string Out = Dir + "/fp.txt";
        EXPECT_EQ(std::system(
                      ("ssh-keygen -l -E sha256 -f '" + Sshd->HostKeyPub(Type) + "' >'" + Out + "'")
                          .c_str()),
                  0);
        std::ifstream In(Out);
        std::string Bits, Fp;
        In >> Bits >> Fp;
        if (!Entries.empty()) Entries += ",";
        Entries += "[127.0.0.1]:" + std::to_string(P) + " " +
                   (std::string(Type) == "ed25519" ? "ssh-ed25519" : "ecdsa-sha2-nistp256") + " " +
                   Fp;
      }
    return "KnownSSHHosts=" + Entries + "\r\n";
  }
  // The right side set in its dialog: SSH, the host, folder and login, the
  // relay's port.
  void SetRightSide(uint16_t RelayPort, bool First,
                    const std::string& Button = "#qv-internet-Right") {
    ASSERT_TRUE(B->Click(Button));
    if (First) {
      ASSERT_FALSE(B->WaitFor("#qv-inet-protocol").empty());
      ChooseProtocol("SSH");
    }
    ASSERT_FALSE(B->WaitFor("#qv-inet-internet_protocol_SSH_port_number", 30000).empty())
        << B->Text("#qv-inet-dialog");
    if (First) {
      ASSERT_TRUE(B->Click("#qv-inet-internet_protocol_SSH_LibraryComboIndex option[value=\"0\"]"));
      ASSERT_TRUE(SetField("internet_protocol_SSH_url", "sftp://127.0.0.1"));
      ASSERT_TRUE(SetField("internet_protocol_SSH_InternetFolder", Sshd->Data()));
      ASSERT_TRUE(SetField("internet_protocol_SSH_login", Sshd->PasswordUser()));
      ASSERT_TRUE(SetField("internet_protocol_SSH_Password", Sshd->Password()));
    }
    ASSERT_TRUE(SetField("internet_protocol_SSH_port_number", std::to_string(RelayPort)));
    ASSERT_TRUE(B->Click("#qv-inet-ok"));
    ASSERT_TRUE(Within(60, [&] { return !DialogOpen("qv-inet-dialog"); }))
        << B->Text("#qv-inet-error");
  }
  std::unique_ptr<peers::TSshServer> Sshd, Other;
  std::unique_ptr<peers::TCountingRelay> Good, Changed;
};

TEST_F(WebDialogSftpRuns, AnSftpSideSetInItsDialogIsBrowsedWithItsTrustAndStopsWhenClosed_Slow) {
  const std::string Name = Unique("Dialog sftp");
  StoreProfile(Name, "left", "right");
  StartProgram(KnownHosts());
  OpenEditor(Name);
  const std::string Url = "sftp://127.0.0.1" + Sshd->Data();

  // A server whose key is not the one trusted there: refused, shown as an error.
  SetRightSide(Changed->Port(), true);
  EXPECT_EQ(Form("RightPathDisplay"), JsQuote(Url));
  EXPECT_NE(Form("RightPath").find("+.}#:${-" + Sshd->Password() + "{.:CRED:.}"), std::string::npos)
      << Form("RightPath");
  ASSERT_TRUE(B->Click("#qv-browse-Right"));
  EXPECT_TRUE(B->WaitForText("#qv-folder-error", "has changed", 60000))
      << B->Text("#qv-folder-dialog");
  EXPECT_TRUE(B->Find("#qv-folder-tree li").empty());
  EXPECT_EQ(B->Text("#qv-folder-dialog").find(Sshd->Password()), std::string::npos);
  ASSERT_TRUE(B->Click("#qv-folder-cancel"));

  // The dialog again shows what was set; the port of the trusted one now.
  ASSERT_TRUE(B->Click("#qv-internet-Right"));
  ASSERT_FALSE(B->WaitFor("#qv-inet-internet_protocol_SSH_port_number", 30000).empty());
  EXPECT_EQ(FieldValue("internet_protocol_SSH_port_number"),
            JsQuote(std::to_string(Changed->Port())));
  EXPECT_EQ(FieldValue("internet_protocol_SSH_login"), JsQuote(Sshd->PasswordUser()));
  EXPECT_TRUE(B->Screenshot(Shots() + "/internet-settings-sftp.png"));
  ASSERT_TRUE(B->Click("#qv-inet-cancel"));
  SetRightSide(Good->Port(), false);

  // Browsed on demand over the one connection.
  ASSERT_TRUE(B->Click("#qv-browse-Right"));
  ASSERT_FALSE(B->WaitFor(Node(Url) + ".qv-chosen", 90000).empty())
      << B->Text("#qv-folder-dialog") << App->Output;
  EXPECT_EQ(ChildLabels(Url), "\"[\\\"Music\\\",\\\"docs\\\"]\"");
  ASSERT_TRUE(B->Click(Node(Url + "/docs") + " > .qv-toggle"));
  ASSERT_FALSE(B->WaitFor(Node(Url + "/docs/deeper"), 30000).empty())
      << B->Text("#qv-folder-dialog");
  ASSERT_TRUE(B->Click(Node(Url + "/docs/deeper") + " > .qv-label"));
  EXPECT_TRUE(B->Screenshot(Shots() + "/folder-tree-sftp.png"));
  ASSERT_TRUE(B->Click("#qv-folder-ok"));
  EXPECT_TRUE(Within(10, [&] { return !DialogOpen("qv-folder-dialog"); }));
  EXPECT_EQ(Form("RightPathDisplay"), JsQuote(Url + "/docs/deeper/"));
  EXPECT_NE(Form("RightPath")
                .find(Sshd->PasswordUser() + "+.}#:${-" + Sshd->Password() + "{.:CRED:.}127.0.0.1" +
                      Sshd->Data() + "/docs/deeper/"),
            std::string::npos)
      << Form("RightPath");
  EXPECT_TRUE(Within(30, [&] { return ListingThreads() == 0; }));
  // Saved with the profile, the side is what a run uses.
  ASSERT_EQ(SaveEditor(), "\"OK\"");

  // The server stops answering while a folder is listed: closing the
  // dialog, or leaving the page, ends the listing and its thread.
  for (const bool Leave : {false, true}) {
    ASSERT_TRUE(B->Click("#qv-browse-Right"));
    ASSERT_FALSE(B->WaitFor(Node(Url + "/docs/deeper") + ".qv-chosen", 90000).empty())
        << B->Text("#qv-folder-dialog");
    Good->Hold(true);
    ASSERT_TRUE(B->Click(Node(Url + "/Music") + " > .qv-toggle"));
    ASSERT_FALSE(B->WaitFor(Node(Url + "/Music") + " .qv-loading", 5000).empty());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_FALSE(B->Find(Node(Url + "/Music") + " .qv-loading").empty());
    // The listing thread, and the threads it started, carry its name.
    EXPECT_GE(ListingThreads(), 1);
    if (Leave)
      ASSERT_TRUE(B->Go("http://127.0.0.1:" + std::to_string(Port) + "/"));
    else
      ASSERT_TRUE(B->Click("#qv-folder-cancel"));
    EXPECT_TRUE(Within(60, [&] { return ListingThreads() == 0; })) << Leave << ListingThreads();
    Good->Hold(false);
  }

  // Run from the list: the file goes to the folder chosen, over the port
  // and with the login of the dialog.
  const std::string Row = "tr[data-name=\"" + Name + "\"]";
  ASSERT_TRUE(B->Click(Row + " button[data-action=\"run\"]"));
  EXPECT_TRUE(
      App->ReadUntil([&] { return ReadFileText(Sshd->Data() + "/docs/deeper/a.txt") == "alpha"; },
                     std::chrono::seconds(90)))
      << App->Output;
}

// A run from the list meets a server whose key is not trusted yet: the
// page asks with the fingerprint, the server and the key type each on a
// line of its own. Refused there, the key is accepted by the page's own
// button, which runs the profile again as "/ACCEPTSERVER" does.
TEST_F(WebDialogSftpRuns, TheHostKeyQuestionShowsItsLinesAndARefusedKeyIsAcceptedInThePage_Slow) {
  const std::string Name = Unique("Unknown key");
  StoreProfile(Name, "left", "right", [&](tSyncProfileBase& P) {
    P.StoredRightPath = P.RightPath =
        UrlWithLogin(UTF8Decode("sftp://127.0.0.1" + Sshd->Data() + "/"),
                     UTF8Decode(Sshd->PasswordUser()), UTF8Decode(Sshd->Password()));
    P.RightFTPSettings.FTPMethod = 3;
    P.RightFTPSettings.FTPPort = Good->Port();
    P.LeftToRight = true;
    P.RightToLeft = false;
  });
  StartProgram();
  const std::string Row = "tr[data-name=\"" + Name + "\"]";
  ASSERT_TRUE(Within(30, [&] { return B->Click(Row + " button[data-action=\"run\"]"); }))
      << B->Text("#profiles");
  ASSERT_TRUE(B->WaitForText("#question-text", "fingerprint", 90000))
      << B->Text("#question-text") << App->Output;
  const std::string Shown = B->Text("#question-text");
  for (const char* Line : {"\nServer: ", "\nKey type: ", "\nSHA-256 fingerprint: "})
    EXPECT_NE(Shown.find(Line), std::string::npos) << Line << " in " << Shown;
  EXPECT_EQ(B->Script("return document.querySelectorAll('#question-text *:not(br)').length;"), "0");
  EXPECT_TRUE(B->Screenshot(Dir + "/host-key-question.png"));
  ASSERT_TRUE(B->Click("#question-no"));
  const std::string Accept = Row + " .progress button[data-action=\"accept-server\"]";
  ASSERT_FALSE(B->WaitFor(Accept, 90000).empty()) << B->Text(Row) << App->Output;
  EXPECT_FALSE(fs::exists(Sshd->Data() + "/a.txt"));
  EXPECT_EQ(ReadFileText(Ini).find("KnownSSHHosts"), std::string::npos);
  EXPECT_TRUE(B->Screenshot(Dir + "/host-key-refused.png"));
  ASSERT_TRUE(B->Click(Accept));
  // The runner stores the accepted key as its run ends, after the copy.
  EXPECT_TRUE(App->ReadUntil(
      [&] {
        return ReadFileText(Sshd->Data() + "/a.txt") == "alpha" &&
               ReadFileText(Ini).find("KnownSSHHosts=") != std::string::npos;
      },
      std::chrono::seconds(90)))
      << B->Text(Row) << App->Output;
  EXPECT_NE(ReadFileText(Ini).find("KnownSSHHosts="), std::string::npos);
  EXPECT_TRUE(B->WaitFor("#question-text", 500).empty());
}

// A new profile made in the editor page alone: the left folder picked from
// the local tree, the right side set in its dialog and its folder picked
// from the SFTP server's tree, a mode, a mask and versions; saved, shown
// again as saved, and run from the list.
TEST_F(WebDialogSftpRuns, ANewProfileWithAnSftpSideIsMadeInTheEditorShownAgainAndRun_Slow) {
  MakeSides();
  WriteFileText(Dir + "/left/skip.tmp", "scratch");
  const std::string Name = Unique("Editor sftp");
  StartProgram(KnownHosts());
  const auto Field = [](const std::string& Key) { return "#editor-form [name=\"" + Key + "\"]"; };
  const auto Tab = [&](const std::string& Group) {
    return B->Click("#editor-tabs button[data-group=\"" + Group + "\"]");
  };
  const auto Check = [&](const std::string& Css) {
    return B->Property(Css, "checked") == "true" || B->Click(Css);
  };
  const std::string Url = "sftp://127.0.0.1" + Sshd->Data();
  const std::string Row = "tr[data-name=\"" + Name + "\"]";

  ASSERT_TRUE(B->Click("#new-profile"));
  ASSERT_FALSE(B->WaitFor("#editor-form[data-loaded=\"true\"]", 30000).empty())
      << B->Text("#editor-view");
  ASSERT_TRUE(B->Type(Field("Name"), Name));
  // The local tree opens at the folder typed; its "left" is picked.
  ASSERT_TRUE(B->Type(Field("LeftPathDisplay"), Dir + "/"));
  ASSERT_TRUE(B->Click("button.qv-browse[data-side=\"Left\"]"));
  ASSERT_FALSE(B->WaitFor(Node(Dir + "/left"), 60000).empty()) << B->Text("#qv-folder-dialog");
  ASSERT_TRUE(B->Click(Node(Dir + "/left") + " > .qv-label"));
  ASSERT_TRUE(B->Click("#qv-folder-ok"));
  EXPECT_TRUE(Within(10, [&] { return !DialogOpen("qv-folder-dialog"); }));
  EXPECT_EQ(B->Property(Field("LeftPathDisplay"), "value"), Dir + "/left/");
  // The right side: SSH set in its dialog, then a folder of the server's tree.
  ASSERT_NO_FATAL_FAILURE(
      SetRightSide(Good->Port(), true, "button.qv-internet[data-side=\"Right\"]"));
  ASSERT_TRUE(B->Click("button.qv-browse[data-side=\"Right\"]"));
  ASSERT_FALSE(B->WaitFor(Node(Url) + ".qv-chosen", 90000).empty())
      << B->Text("#qv-folder-dialog") << App->Output;
  ASSERT_TRUE(B->Click(Node(Url + "/docs") + " > .qv-toggle"));
  ASSERT_FALSE(B->WaitFor(Node(Url + "/docs/deeper"), 30000).empty())
      << B->Text("#qv-folder-dialog");
  ASSERT_TRUE(B->Click(Node(Url + "/docs/deeper") + " > .qv-label"));
  ASSERT_TRUE(B->Click("#qv-folder-ok"));
  EXPECT_TRUE(Within(10, [&] { return !DialogOpen("qv-folder-dialog"); }));
  EXPECT_EQ(B->Property(Field("RightPathDisplay"), "value"), Url + "/docs/deeper/");
  // Left to right as an exact mirror, "*.tmp" left out, three versions kept.
  ASSERT_TRUE(Check(Field("LTR")));
  ASSERT_TRUE(B->Click(Field("SyncOperationModeWidget") + "[value=\"Exact_Mirror_Mode\"]"));
  ASSERT_TRUE(Check(Field("Mrr_ExactMirrorDeletesCb")));
  ASSERT_TRUE(Tab("Masks"));
  ASSERT_TRUE(B->Type(Field("Masks_ExclusionMasks"), "*.tmp"));
  ASSERT_TRUE(Tab("Versions"));
  ASSERT_TRUE(Check(Field("VersVers_KeepOlderVersionsWhenReplacing")));
  ASSERT_TRUE(B->Type(Field("VersVers_PerFile"), "3"));
  ASSERT_TRUE(B->Click("#editor-save"));
  // The save ends with the sides' own settings: until it has, the list may
  // already show the row while the editor still holds what was typed.
  ASSERT_TRUE(B->WaitForText("#profiles-notice", "saved", 60000)) << B->Text("#editor-result");
  ASSERT_FALSE(B->WaitFor(Row, 60000).empty())
      << B->Text("#editor-result") << B->Text("#profiles") << App->Output;

  // Opened again: every value as saved, the side's dialog as set.
  ASSERT_TRUE(B->Click(Row + " button[data-action=\"edit\"]"));
  ASSERT_FALSE(B->WaitFor("#editor-form[data-loaded=\"true\"]", 30000).empty());
  EXPECT_EQ(B->Property(Field("LeftPathDisplay"), "value"), Dir + "/left/");
  EXPECT_EQ(B->Property(Field("RightPathDisplay"), "value"), Url + "/docs/deeper/");
  EXPECT_EQ(B->Property(Field("LTR"), "checked"), "true");
  EXPECT_EQ(
      B->Property(Field("SyncOperationModeWidget") + "[value=\"Exact_Mirror_Mode\"]", "checked"),
      "true");
  ASSERT_TRUE(Tab("Masks"));
  EXPECT_EQ(B->Property(Field("Masks_ExclusionMasks"), "value"), "*.tmp");
  ASSERT_TRUE(Tab("Versions"));
  EXPECT_EQ(B->Property(Field("VersVers_PerFile"), "value"), "3");
  ASSERT_TRUE(Tab("Paths and modes"));
  ASSERT_TRUE(B->Click("button.qv-internet[data-side=\"Right\"]"));
  ASSERT_FALSE(B->WaitFor("#qv-inet-internet_protocol_SSH_port_number", 30000).empty())
      << B->Text("#qv-inet-dialog");
  EXPECT_EQ(FieldValue("internet_protocol_SSH_port_number"), JsQuote(std::to_string(Good->Port())));
  EXPECT_EQ(FieldValue("internet_protocol_SSH_login"), JsQuote(Sshd->PasswordUser()));
  EXPECT_EQ(FieldValue("internet_protocol_SSH_Password"), JsQuote(Marker));
  ASSERT_TRUE(B->Click("#qv-inet-cancel"));
  ASSERT_TRUE(B->Click("#editor-cancel"));

  // Run from the list: the file goes up, the masked one does not. The list
  // is drawn anew as it shows, so the button is clicked once it stays.
  ASSERT_TRUE(Within(30, [&] { return B->Click(Row + " button[data-action=\"run\"]"); }))
      << B->Text("#profiles");
  EXPECT_TRUE(
      App->ReadUntil([&] { return ReadFileText(Sshd->Data() + "/docs/deeper/a.txt") == "alpha"; },
                     std::chrono::seconds(90)))
      << App->Output;
  EXPECT_FALSE(fs::exists(Sshd->Data() + "/docs/deeper/skip.tmp"));
}

// The dialogs of FTP and SFTP: set, kept in the form, shown again as set;
// saved with the profile, shown from the stored profile with its passwords
// as the marker, and the stored passwords kept.
// Every label of the internet dialog, for each protocol it offers, and of
// the program settings names its setting in words: none is its key or a
// fragment of it.
TEST_F(WebDialogRuns, TheInternetDialogAndTheProgramSettingsLabelEverySettingInWords_Slow) {
  MakeSides();
  const std::string Name = Unique("Labels");
  StoreProfile(Name, "left", "right");
  StartProgram();
  OpenEditor(Name);
  // A label passes when it is not its key and has words, or is one known
  // word; the failures as "key: label", and the labels of a few keys.
  const std::string Check =
      "const known = new Set(['Login', 'Password', 'Port', 'Region', 'Authentication']);"
      "const bad = [], some = {};"
      "for (const [key, label] of fields) {"
      "  some[key] = label;"
      "  if (label === key || label.trim() === '' || (!label.includes(' ') && !known.has(label)) ||"
      "      /[a-z][A-Z]|_/.test(label)) bad.push(key + ': ' + label);"
      "}";
  ASSERT_TRUE(B->Click("#qv-internet-Right"));
  ASSERT_FALSE(B->WaitFor("#qv-inet-protocol option").empty());
  const std::string Protocols =
      B->Script("return JSON.stringify([...document.querySelectorAll('#qv-inet-protocol option')]"
                ".map((o) => o.value));");
  ASSERT_NE(Protocols.find("SSH"), std::string::npos) << Protocols;
  std::map<std::string, std::string> Shown;
  int Dialogs = 0;
  for (size_t At = 0; (At = Protocols.find("\\\"", At)) != std::string::npos;) {
    const size_t End = Protocols.find("\\\"", At + 2);
    const std::string P = Protocols.substr(At + 2, End - At - 2);
    At = End + 2;
    B->Script("const f = document.getElementById('qv-inet-form'); f.replaceChildren();"
              "const s = document.getElementById('qv-inet-protocol'); s.value = " +
              JsQuote(P) + "; s.dispatchEvent(new Event('change'));");
    std::string Result;
    ASSERT_TRUE(Within(60, [&] {
      Result =
          B->Script("const f = document.getElementById('qv-inet-form');"
                    "const err = document.getElementById('qv-inet-error').textContent;"
                    "if (f.querySelector('.qv-loading') || (!f.querySelector('.qv-field') && !err))"
                    "  return '';"
                    "const fields = [...f.querySelectorAll('.qv-field')].map((l) =>"
                    "  [l.querySelector('input, select, textarea').name, "
                    "l.querySelector('span').textContent]);" +
                    Check + "return JSON.stringify({n: fields.length, err, bad, some});");
      return Result != "\"\"";
    })) << P;
    EXPECT_NE(Result.find("\\\"bad\\\":[]"), std::string::npos) << P << ": " << Result;
    Dialogs += Result.find("\\\"n\\\":0") == std::string::npos;
    for (const char* Key : {"internet_protocol_FTP_url", "internet_protocol_FTP_proxy_proxy_type",
                            "internet_protocol_FTP_adv_list", "internet_protocol_SSH_port_number"})
      if (const size_t K = Result.find(std::string("\\\"") + Key + "\\\":\\\"");
          K != std::string::npos) {
        const size_t From = K + std::string(Key).size() + 7; // \"Key\":\"
        Shown[Key] = Result.substr(From, Result.find("\\\"", From) - From);
      }
  }
  EXPECT_GE(Dialogs, 8) << Protocols;
  EXPECT_EQ(Shown["internet_protocol_FTP_url"], "Server address (URL)");
  EXPECT_EQ(Shown["internet_protocol_FTP_proxy_proxy_type"], "Proxy type");
  EXPECT_EQ(Shown["internet_protocol_FTP_adv_list"], "Listing time offset (minutes)");
  EXPECT_EQ(Shown["internet_protocol_SSH_port_number"], "Port");
  ASSERT_TRUE(B->Click("#qv-inet-cancel"));

  ASSERT_TRUE(B->Click("#show-settings"));
  std::string Settings;
  ASSERT_TRUE(Within(60, [&] {
    Settings = B->Script(
        "const fields = [...document.querySelectorAll('#settings-fields label')].map((l) =>"
        "  [l.querySelector('input').name, l.textContent]);"
        "if (fields.length < 50) return '';" +
        Check + "return JSON.stringify({n: fields.length, bad, some});");
    return Settings != "\"\"";
  }));
  EXPECT_NE(Settings.find("\\\"bad\\\":[]"), std::string::npos) << Settings;
  for (const char* Label : {"\\\"FAbbreviatedLogs\\\":\\\"Abbreviated logs\\\"",
                            "\\\"LoggingKind\\\":\\\"Logging level (0 to 15)\\\"",
                            "\\\"SMTPServer\\\":\\\"SMTP server\\\""})
    EXPECT_NE(Settings.find(Label), std::string::npos) << Label << " in " << Settings;
}

TEST_F(WebDialogRuns, FtpAndSftpSettingsAreKeptShownAgainAndStoredWithTheirPasswords_Slow) {
  MakeSides();
  const std::string Name = Unique("Dialog settings");
  StoreProfile(Name, "left", "right", [&](tSyncProfileBase& P) {
    P.StoredRightPath = P.RightPath = u"ftp://anna+.}#:${-Ftp-pw-9x{.:CRED:.}127.0.0.1/data/";
  });
  StartProgram();
  OpenEditor(Name);

  ASSERT_TRUE(B->Click("#qv-internet-Right"));
  ASSERT_FALSE(B->WaitFor("#qv-inet-internet_protocol_FTP_port", 30000).empty())
      << B->Text("#qv-inet-dialog");
  EXPECT_EQ(FieldValue("internet_protocol_FTP_url"), "\"ftp://127.0.0.1\"");
  EXPECT_EQ(FieldValue("internet_protocol_FTP_login"), "\"anna\"");
  EXPECT_EQ(FieldValue("internet_protocol_FTP_Password"), JsQuote(Marker));
  ASSERT_TRUE(SetField("internet_protocol_FTP_port", "2121"));
  ASSERT_TRUE(B->Click("#qv-inet-internet_protocol_FTP_passive_mode"));
  const std::string Passive = FieldValue("internet_protocol_FTP_passive_mode");
  ASSERT_TRUE(B->Click("#qv-inet-internet_protocol_FTP_Security_Mode_Group "
                       "option[value=\"rbIntProtSet_FTP_Security_security_explisit_tsl\"]"));
  ASSERT_TRUE(SetField("internet_protocol_FTP_proxy_proxy_host", "proxy.invalid"));
  ASSERT_TRUE(SetField("internet_protocol_FTP_proxy_password", "Px-1-secret"));
  EXPECT_TRUE(B->Screenshot(Shots() + "/internet-settings-ftp.png"));
  ASSERT_TRUE(B->Click("#qv-inet-ok"));
  ASSERT_TRUE(Within(60, [&] { return !DialogOpen("qv-inet-dialog"); }))
      << B->Text("#qv-inet-error");

  // Opened again before the save: as set.
  const auto OpenRightAsSet = [&] {
    ASSERT_TRUE(B->Click("#qv-internet-Right"));
    ASSERT_FALSE(B->WaitFor("#qv-inet-internet_protocol_FTP_port", 30000).empty());
    EXPECT_EQ(FieldValue("internet_protocol_FTP_port"), "\"2121\"");
    EXPECT_EQ(FieldValue("internet_protocol_FTP_passive_mode"), Passive);
    EXPECT_EQ(FieldValue("internet_protocol_FTP_Security_Mode_Group"),
              "\"rbIntProtSet_FTP_Security_security_explisit_tsl\"");
  };
  OpenRightAsSet();
  // A refusal of the server is shown, and the form keeps what it had.
  const std::string Kept = Form("RightInternetSettings");
  const std::string Path = Form("RightPath");
  ASSERT_TRUE(SetField("internet_protocol_FTP_port", "2199"));
  ASSERT_TRUE(SetField("internet_protocol_adv_CustomReplacementsOtherSide", "a\na"));
  ASSERT_TRUE(SetField("internet_protocol_adv_CustomReplacementsServerSide", "1\n2"));
  ASSERT_TRUE(B->Click("#qv-inet-ok"));
  EXPECT_TRUE(B->WaitForText("#qv-inet-error", "Duplicate character (local side): a.", 30000))
      << B->Text("#qv-inet-error");
  EXPECT_TRUE(DialogOpen("qv-inet-dialog"));
  ASSERT_TRUE(B->Click("#qv-inet-cancel"));
  EXPECT_EQ(Form("RightInternetSettings"), Kept);
  EXPECT_EQ(Form("RightPath"), Path);

  // A protocol chosen without a host leaves the local side as it is.
  ASSERT_TRUE(B->Click("#qv-internet-Left"));
  ASSERT_FALSE(B->WaitFor("#qv-inet-protocol").empty());
  ChooseProtocol("SSH");
  ASSERT_FALSE(B->WaitFor("#qv-inet-internet_protocol_SSH_port_number", 30000).empty());
  EXPECT_EQ(FieldValue("internet_protocol_SSH_url"), "\"sftp://\"");
  ASSERT_TRUE(B->Click("#qv-inet-ok"));
  ASSERT_TRUE(Within(60, [&] { return !DialogOpen("qv-inet-dialog"); }))
      << B->Text("#qv-inet-error");
  EXPECT_EQ(Form("LeftPathDisplay"), JsQuote(Dir + "/left/"));
  EXPECT_EQ(Form("LeftPath"), JsQuote(Dir + "/left/"));

  // The left side becomes an SFTP side through its dialog.
  ASSERT_TRUE(B->Click("#qv-internet-Left"));
  ASSERT_FALSE(B->WaitFor("#qv-inet-protocol").empty());
  ChooseProtocol("SSH");
  ASSERT_FALSE(B->WaitFor("#qv-inet-internet_protocol_SSH_port_number", 30000).empty());
  ASSERT_TRUE(B->Click("#qv-inet-internet_protocol_SSH_LibraryComboIndex option[value=\"0\"]"));
  ASSERT_TRUE(SetField("internet_protocol_SSH_url", "sftp://127.0.0.1"));
  ASSERT_TRUE(SetField("internet_protocol_SSH_InternetFolder", "/srv/files"));
  ASSERT_TRUE(SetField("internet_protocol_SSH_login", "bob"));
  ASSERT_TRUE(SetField("internet_protocol_SSH_Password", "Sf-pw-7x"));
  ASSERT_TRUE(SetField("internet_protocol_SSH_port_number", "2222"));
  ASSERT_TRUE(B->Click("#qv-inet-internet_protocol_SSH_adv_CharsetComboIndex option[value=\"1\"]"));
  ASSERT_TRUE(B->Click("#qv-inet-ok"));
  ASSERT_TRUE(Within(60, [&] { return !DialogOpen("qv-inet-dialog"); }))
      << B->Text("#qv-inet-error");
  EXPECT_EQ(Form("LeftPathDisplay"), "\"sftp://127.0.0.1/srv/files\"");

  ASSERT_EQ(SaveEditor(), "\"OK\"");
  // From the stored profile: as set, the passwords as the marker.
  OpenEditor(Name);
  OpenRightAsSet();
  EXPECT_EQ(FieldValue("internet_protocol_FTP_proxy_proxy_host"), "\"proxy.invalid\"");
  EXPECT_EQ(FieldValue("internet_protocol_FTP_proxy_password"), JsQuote(Marker));
  EXPECT_EQ(FieldValue("internet_protocol_FTP_Password"), JsQuote(Marker));
  ASSERT_TRUE(B->Click("#qv-inet-cancel"));
  ASSERT_TRUE(B->Click("#qv-internet-Left"));
  ASSERT_FALSE(B->WaitFor("#qv-inet-internet_protocol_SSH_port_number", 30000).empty())
      << B->Text("#qv-inet-dialog");
  EXPECT_EQ(FieldValue("internet_protocol_SSH_port_number"), "\"2222\"");
  EXPECT_EQ(FieldValue("internet_protocol_SSH_adv_CharsetComboIndex"), "\"1\"");
  EXPECT_EQ(FieldValue("internet_protocol_SSH_login"), "\"bob\"");
  EXPECT_EQ(FieldValue("internet_protocol_SSH_Password"), JsQuote(Marker));
  const std::string Page = B->Script("return document.documentElement.outerHTML;");
  for (const char* Secret : {"Ftp-pw-9x", "Px-1-secret", "Sf-pw-7x"})
    EXPECT_EQ(Page.find(Secret), std::string::npos) << Secret;
  ASSERT_TRUE(B->Click("#qv-inet-cancel"));

  // Stored: the settings, and the passwords the marker kept.
  kill(App->Pid, SIGTERM);
  ASSERT_EQ(App->Wait(std::chrono::seconds(60)), 0) << App->Output;
  App.reset();
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
  QVUseIniRead = nullptr;
  tSyncProfileBase P(UTF8Decode(Name));
  ASSERT_TRUE(P.ReadFromRegistry(false, false));
  EXPECT_EQ(UTF8Encode(P.StoredRightPath), "ftp://anna+.}#:${-Ftp-pw-9x{.:CRED:.}127.0.0.1/data/");
  EXPECT_EQ(P.RightFTPSettings.FTPPort, 2121);
  EXPECT_EQ(P.RightFTPSettings.SecurityMode, 2);
  EXPECT_EQ(P.RightFTPSettings.sProxyPassword, "Px-1-secret");
  EXPECT_EQ(UTF8Encode(P.StoredLeftPath),
            "sftp://bob+.}#:${-Sf-pw-7x{.:CRED:.}127.0.0.1/srv/files");
  EXPECT_EQ(P.LeftFTPSettings.FTPPort, 2222);
  EXPECT_EQ(P.LeftFTPSettings.FTPMethod, 3);
  DoneQVUtilsSettings();
}

// A new side made an SFTP side in its dialog, the library left as the
// dialog showed it: stored as ADD stores a side of that URL.
TEST_F(WebDialogRuns, ANewSftpSideSetInItsDialogIsStoredAsAddStoresIt_Slow) {
  MakeSides();
  const std::string Name = Unique("New sftp side"), Twin = Unique("Added sftp side");
  const TAppRun Added = Run({"ADD", "/NEWNAME=" + Twin, "/LEFT=" + Dir + "/left/",
                             "/RIGHT=sftp://bob@127.0.0.1/srv/files/", "/INI=" + Ini});
  ASSERT_EQ(Added.Exit, 0) << Added.Output;
  StartProgram();
  const auto Field = [](const std::string& Key) { return "#editor-form [name=\"" + Key + "\"]"; };
  ASSERT_TRUE(B->Click("#new-profile"));
  ASSERT_FALSE(B->WaitFor("#editor-form[data-loaded=\"true\"]", 30000).empty())
      << B->Text("#editor-view");
  ASSERT_TRUE(B->Type(Field("Name"), Name));
  ASSERT_TRUE(B->Type(Field("LeftPathDisplay"), Dir + "/left/"));
  ASSERT_TRUE(B->Click("button.qv-internet[data-side=\"Right\"]"));
  ASSERT_FALSE(B->WaitFor("#qv-inet-protocol").empty());
  ChooseProtocol("SSH");
  ASSERT_FALSE(B->WaitFor("#qv-inet-internet_protocol_SSH_port_number", 30000).empty())
      << B->Text("#qv-inet-dialog");
  EXPECT_EQ(FieldValue("internet_protocol_SSH_LibraryComboIndex"), "\"0\"");
  EXPECT_EQ(FieldValue("internet_protocol_SSH_port_number"), "\"22\"");
  ASSERT_TRUE(SetField("internet_protocol_SSH_url", "sftp://127.0.0.1"));
  ASSERT_TRUE(SetField("internet_protocol_SSH_InternetFolder", "/srv/files"));
  ASSERT_TRUE(SetField("internet_protocol_SSH_login", "bob"));
  ASSERT_TRUE(B->Click("#qv-inet-ok"));
  ASSERT_TRUE(Within(60, [&] { return !DialogOpen("qv-inet-dialog"); }))
      << B->Text("#qv-inet-error");
  ASSERT_TRUE(B->Click("#editor-save"));
  ASSERT_TRUE(B->WaitForText("#profiles-notice", "saved", 60000)) << B->Text("#editor-result");
  const auto Side = [&](const std::string& Profile) {
    const TAppRun Shown = Run({"SHOW", Profile, "/INI=" + Ini});
    EXPECT_EQ(Shown.Exit, 0) << Shown.Output;
    const size_t At = Shown.Output.find("RightFTPSettings=");
    return At == std::string::npos ? Shown.Output
                                   : Shown.Output.substr(At, Shown.Output.find('\n', At) - At);
  };
  const std::string Expected = Side(Twin);
  ASSERT_EQ(Expected.rfind("RightFTPSettings=SFTP:", 0), 0u) << Expected;
  EXPECT_EQ(Side(Name), Expected);
}

} // namespace

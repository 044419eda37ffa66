// The profile editor in a real browser, as a user meets it: the program runs
// as the scheduler with its web GUI, a profile is made, shown again, run and
// changed in the editor, and the program's SHOW reads back what was saved.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "StartedApp.h"
#include "WebGuiRunSupport.h"

namespace {

class WebEditorRuns : public WebGuiRunTest {
protected:
  static std::string Field(const std::string& Key) { return "#editor-form [name=\"" + Key + "\"]"; }
  static std::string Radio(const std::string& Key, const std::string& Name) {
    return Field(Key) + "[value=\"" + Name + "\"]";
  }
  static bool Tab(peers::TBrowser& B, const std::string& Group) {
    return B.Click("#editor-tabs button[data-group=\"" + Group + "\"]");
  }
  // Types Value into the field Key on the tab Group and presses "Save".
  static bool TypeAndSave(peers::TBrowser& B, const std::string& Group, const std::string& Key,
                          const std::string& Value) {
    return Tab(B, Group) && B.Type(Field(Key), Value) && B.Click("#editor-save");
  }
  // Ticks or clears a checkbox as a user does, by clicking it.
  static bool Check(peers::TBrowser& B, const std::string& Css, bool On) {
    if ((B.Property(Css, "checked") == "true") == On) return true;
    return B.Click(Css);
  }
  static std::string Row(const std::string& Name) { return "tr[data-name=\"" + Name + "\"]"; }
  // Opens the stored profile's editor from the list; false when its form
  // did not come.
  // The list is drawn anew as it shows: the click is tried until it holds.
  static bool Edit(peers::TBrowser& B, const std::string& Name) {
    bool Clicked = false;
    for (int I = 0; I < 150 && !Clicked; ++I) {
      Clicked = B.Click(Row(Name) + " button[data-action=\"edit\"]");
      if (!Clicked) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return Clicked && !B.WaitFor("#editor-form[data-loaded=\"true\"]", 30000).empty();
  }
  // The editor of a new profile; false when its form did not come.
  static bool OpenNewProfile(peers::TBrowser& B) {
    return B.Click("#new-profile") &&
           !B.WaitFor("#editor-form[data-loaded=\"true\"]", 30000).empty();
  }
  // What SHOW says of the profile, from its name on (the lines before carry
  // the time).
  std::string Show(const std::string& Name) {
    const TAppRun R = Run({"SHOW", Name, "/INI=" + Ini});
    EXPECT_EQ(R.Exit, 0) << R.Output;
    const size_t At = R.Output.find("Profilname:");
    EXPECT_NE(At, std::string::npos) << R.Output;
    return At == std::string::npos ? R.Output : R.Output.substr(At);
  }
  void StartApp() {
    ConfigureWebGui();
    App = std::make_unique<TStartedApp>(std::vector<std::string>{"/INI=" + Ini}, Home, Dir);
    ASSERT_TRUE(App->ReadUntilText("Web server started", std::chrono::seconds(60))) << App->Output;
  }
  void TearDown() override {
    if (App) {
      kill(App->Pid, SIGTERM);
      EXPECT_EQ(App->Wait(std::chrono::seconds(60)), 0) << App->Output;
    }
    WebGuiRunTest::TearDown();
  }
  std::unique_ptr<TStartedApp> App;
};

} // namespace

TEST_F(WebEditorRuns, AProfileMadeInTheBrowserIsShownAgainRunsAndIsChanged_Slow) {
  MakeSides();
  mkdir((Dir + "/left/sub").c_str(), 0755);
  mkdir((Dir + "/right/sub").c_str(), 0755);
  // Files on both sides already, so that the one deletion stays below the
  // share an unattended run may delete.
  for (const char* Same : {"b.txt", "sub/c.txt", "sub/e.txt"}) {
    WriteFileText(Dir + "/left/" + Same, Same);
    WriteFileText(Dir + "/right/" + Same, Same);
    std::filesystem::last_write_time(Dir + "/right/" + Same,
                                     std::filesystem::last_write_time(Dir + "/left/" + Same));
  }
  WriteFileText(Dir + "/left/skip.tmp", "scratch");
  WriteFileText(Dir + "/right/old.txt", "only on the right");
  const std::string Name = Unique("Made in the browser");
  ASSERT_NO_FATAL_FAILURE(StartApp());
  peers::TBrowser B;
  ASSERT_NO_FATAL_FAILURE(LogIn(B, "browser"));

  ASSERT_TRUE(OpenNewProfile(B)) << B.Text("#editor-view");
  // A new profile shows the defaults: all subfolders, nothing copied yet.
  EXPECT_EQ(B.Property(Radio("IncludeSubfoldersWidget", "AllMode"), "checked"), "true");
  EXPECT_EQ(B.Property(Field("LTR"), "checked"), "false");
  for (const char* Side : {"Left", "Right"})
    for (const char* Button : {"qv-browse", "qv-internet"})
      EXPECT_FALSE(B.Find(std::string("button.") + Button + "[data-side=\"" + Side + "\"]").empty())
          << Button << " " << Side;
  EXPECT_TRUE(B.Screenshot(Shots() + "/editor-new.png"));

  ASSERT_TRUE(B.Type(Field("Name"), Name));
  ASSERT_TRUE(B.Type(Field("LeftPathDisplay"), Dir + "/left/"));
  // The folder picker writes its folder through the editor's object, and
  // reads the form as it would be posted.
  const std::string Right = Dir + "/right/";
  ASSERT_EQ(B.Script("QvEditor.setValue('RightPathDisplay', '" + Right +
                     "'); const v = QvEditor.values(); return v.RightPathDisplay === '" + Right +
                     "' && v.LTR === 'false' && v.ProfileName === '" + Name +
                     "' && 'ProfileStamp' in v && QvEditor.token() !== '';"),
            "true");
  EXPECT_EQ(B.Property(Field("RightPathDisplay"), "value"), Dir + "/right/");
  ASSERT_TRUE(Check(B, Field("LTR"), true));
  ASSERT_TRUE(Check(B, Field("RTL"), false));
  ASSERT_TRUE(B.Click(Radio("SyncOperationModeWidget", "Exact_Mirror_Mode")));
  ASSERT_TRUE(Check(B, Field("Mrr_ExactMirrorDeletesCb"), true));
  ASSERT_TRUE(Tab(B, "Schedule"));
  ASSERT_TRUE(Check(B, Field("ScheduleThisProfile"), true));
  ASSERT_TRUE(B.Click(Radio("RunModeRadiogroupWidget", "Repeat_after_Radio_Mode")));
  ASSERT_TRUE(B.Type(Field("ScheduleDays"), "0"));
  ASSERT_TRUE(B.Type(Field("ScheduleHours"), "5"));
  ASSERT_TRUE(B.Type(Field("ScheduleMinutes"), "30"));
  ASSERT_TRUE(Check(B, Field("ScheduleRunMissedDaylyJob"), false));
  // Only on the day after tomorrow: the schedule does not start it now.
  const char* const Days[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                              "Thursday", "Friday", "Saturday"};
  const time_t Now = time(nullptr);
  tm Local{};
  localtime_r(&Now, &Local);
  const std::string RunDay = Days[(Local.tm_wday + 2) % 7];
  for (const char* Day : Days)
    ASSERT_TRUE(Check(B, Field(Day), Day == RunDay)) << Day;
  ASSERT_TRUE(Tab(B, "Masks"));
  ASSERT_TRUE(B.Type(Field("Masks_ExclusionMasks"), "*.tmp"));
  // A scheduled run is unattended: it deletes only when allowed.
  ASSERT_TRUE(Tab(B, "Safety"));
  ASSERT_TRUE(Check(B, Field("SafetyUnattended_FileDeletionAllowedCb"), true));
  ASSERT_TRUE(Tab(B, "Versions"));
  ASSERT_TRUE(Check(B, Field("VersVers_KeepOlderVersionsWhenReplacing"), true));
  ASSERT_TRUE(B.Type(Field("VersVers_PerFile"), "3"));
  ASSERT_TRUE(Tab(B, "Paths and modes"));
  EXPECT_TRUE(B.Screenshot(Shots() + "/editor-filled.png"));
  ASSERT_TRUE(B.Click("#editor-save"));
  ASSERT_FALSE(B.WaitFor(Row(Name), 30000).empty())
      << B.Text("#editor-result") << B.Text("#profiles") << App->Output;
  EXPECT_NE(B.Text("#profiles-notice").find("saved"), std::string::npos);

  const std::string Saved = Show(Name);
  for (const std::string& Line :
       {"LeftPath=" + Dir + "/left\n", "RightPath=" + Dir + "/right\n",
        std::string("LeftToRight=Yes"), std::string("ExcludeFileMasks=*.tmp"),
        std::string("MaxVersions=3")})
    EXPECT_NE(Saved.find(Line), std::string::npos) << Line << " in " << Saved;

  // Opened again: every value as it was saved.
  ASSERT_TRUE(Edit(B, Name)) << B.Text("#editor-view");
  EXPECT_EQ(B.Property(Field("Name"), "value"), Name);
  EXPECT_EQ(B.Property(Field("LeftPathDisplay"), "value"), Dir + "/left/");
  EXPECT_EQ(B.Property(Field("RightPathDisplay"), "value"), Dir + "/right/");
  for (const auto& [Css, On] : std::vector<std::pair<std::string, const char*>>{
           {Field("LTR"), "true"},
           {Field("RTL"), "false"},
           {Radio("SyncOperationModeWidget", "Exact_Mirror_Mode"), "true"},
           {Field("Mrr_ExactMirrorDeletesCb"), "true"},
           {Field("ScheduleThisProfile"), "true"},
           {Radio("RunModeRadiogroupWidget", "Repeat_after_Radio_Mode"), "true"},
           {Field("VersVers_KeepOlderVersionsWhenReplacing"), "true"}})
    EXPECT_EQ(B.Property(Css, "checked"), On) << Css;
  EXPECT_EQ(B.Property(Field("ScheduleHours"), "value"), "5");
  EXPECT_EQ(B.Property(Field("ScheduleMinutes"), "value"), "30");
  EXPECT_EQ(B.Property(Field("Masks_ExclusionMasks"), "value"), "*.tmp");
  EXPECT_EQ(B.Property(Field("VersVers_PerFile"), "value"), "3");
  ASSERT_TRUE(B.Click("#editor-cancel"));

  // Run from the list with the user at the page: an attended run, whose
  // deletion warnings a run thread cannot ask, so it copies and withholds
  // the deletion, saying so; the excluded file stays where it is.
  EXPECT_TRUE(B.WaitForText(Row(Name) + " .next-run", ":", 30000)) << B.Text(Row(Name));
  ASSERT_TRUE(B.Click(Row(Name) + " button[data-action=\"run\"]"));
  const bool Copied = App->ReadUntil(
      [&] {
        return App->Output.find("]: Result:") != std::string::npos &&
               ReadFileText(Dir + "/right/a.txt") == "alpha";
      },
      std::chrono::seconds(90));
  ASSERT_TRUE(Copied) << B.Text("#alerts") << App->Output;
  EXPECT_NE(App->Output.find("ohne Löschen von Dateien und Ordnern"), std::string::npos)
      << App->Output;
  EXPECT_EQ(Files("right"),
            (std::vector<std::string>{"a.txt", "b.txt", "old.txt", "sub/c.txt", "sub/e.txt"}));
  // Unattended, as its schedule runs it, the exact mirror deletes as allowed.
  const TAppRun Unattended = Run({"/RUN=" + Name, "/INI=" + Ini});
  EXPECT_EQ(Unattended.Exit, 0) << Unattended.Output;
  EXPECT_EQ(Files("right"), (std::vector<std::string>{"a.txt", "b.txt", "sub/c.txt", "sub/e.txt"}));
  EXPECT_EQ(ReadFileText(Dir + "/left/skip.tmp"), "scratch");

  // Changed in the editor: the mask and the mode, read back by SHOW.
  ASSERT_TRUE(Edit(B, Name)) << B.Text("#editor-view");
  ASSERT_TRUE(B.Click(Radio("SyncOperationModeWidget", "Standard_Copying_Mode")));
  ASSERT_TRUE(TypeAndSave(B, "Masks", "Masks_ExclusionMasks", "*.log"));
  ASSERT_TRUE(B.WaitForText("#profiles-notice", "saved", 30000)) << B.Text("#editor-result");
  const std::string Changed = Show(Name);
  EXPECT_NE(Changed.find("ExcludeFileMasks=*.log"), std::string::npos) << Changed;
  EXPECT_EQ(Changed.find("ExcludeFileMasks=*.tmp"), std::string::npos) << Changed;
  EXPECT_NE(Changed.find("MaxVersions=3"), std::string::npos) << Changed;
  EXPECT_NE(Saved.find("ExactMirror"), std::string::npos) << Saved;
  EXPECT_EQ(Changed.find("ExactMirror"), std::string::npos) << Changed;
}

TEST_F(WebEditorRuns, AValueOutOfRangeIsRefusedWithAddsMessageAndNothingStored_Slow) {
  MakeSides();
  const std::string Name = Unique("Range");
  StoreProfile(Name, "left", "right");
  const TAppRun Added = Run({"ADD", "/NEWNAME=" + Unique("Other"), "/LEFT=" + Dir + "/left/",
                             "/RIGHT=" + Dir + "/right/", "MaxParallelCopiers=500", "/INI=" + Ini});
  ASSERT_NE(Added.Exit, 0) << Added.Output;
  const std::string Before = Show(Name);
  ASSERT_NO_FATAL_FAILURE(StartApp());
  peers::TBrowser B;
  ASSERT_NO_FATAL_FAILURE(LogIn(B, "browser"));

  ASSERT_TRUE(Edit(B, Name)) << B.Text("#editor-view");
  // No number at all would be read as 0: the page names the field.
  ASSERT_TRUE(TypeAndSave(B, "Files", "FilesNumberToCopyInparallel", "many"));
  EXPECT_TRUE(B.WaitForText("#editor-result", "\"many\"", 30000)) << B.Text("#editor-result");
  EXPECT_NE(B.Text("#editor-result").find("FilesNumberToCopyInparallel"), std::string::npos);
  EXPECT_EQ(Show(Name), Before);
  ASSERT_TRUE(TypeAndSave(B, "Files", "FilesNumberToCopyInparallel", "500"));
  ASSERT_TRUE(B.WaitForText("#editor-result", "MaxParallelCopiers", 30000))
      << B.Text("#editor-result");
  const std::string Said = B.Text("#editor-result");
  const std::string Prefix = "An Exception occurred:";
  ASSERT_EQ(Said.rfind(Prefix, 0), 0u) << Said;
  EXPECT_NE(Added.Output.find(Said.substr(Prefix.size())), std::string::npos)
      << "the page said: " << Said << "\nADD said: " << Added.Output;
  // The editor stays open with what was typed; nothing is stored.
  EXPECT_EQ(B.Property(Field("FilesNumberToCopyInparallel"), "value"), "500");
  EXPECT_TRUE(B.Screenshot(Shots() + "/editor-refusal.png"));
  EXPECT_EQ(Show(Name), Before);
}

TEST_F(WebEditorRuns, TheSecondOfTwoBrowsersEditingAProfileIsRefusedAndTheFirstChangeStays_Slow) {
  MakeSides();
  const std::string Name = Unique("Shared");
  StoreProfile(Name, "left", "right");
  ASSERT_NO_FATAL_FAILURE(StartApp());
  peers::TBrowser First, Second;
  ASSERT_NO_FATAL_FAILURE(LogIn(First, "first"));
  ASSERT_NO_FATAL_FAILURE(LogIn(Second, "second"));
  ASSERT_TRUE(Edit(First, Name)) << First.Text("#editor-view");
  ASSERT_TRUE(Edit(Second, Name)) << Second.Text("#editor-view");

  ASSERT_TRUE(TypeAndSave(First, "Masks", "Masks_ExclusionMasks", "*.one"));
  ASSERT_TRUE(First.WaitForText("#profiles-notice", "saved", 30000))
      << First.Text("#editor-result");

  ASSERT_TRUE(TypeAndSave(Second, "Masks", "Masks_ExclusionMasks", "*.two"));
  EXPECT_TRUE(Second.WaitForText("#editor-result", "was changed since the editor opened it", 30000))
      << Second.Text("#editor-result");
  EXPECT_NE(Second.Text("#editor-result").find(Name), std::string::npos);
  const std::string Shown = Show(Name);
  EXPECT_NE(Shown.find("ExcludeFileMasks=*.one"), std::string::npos) << Shown;
  EXPECT_EQ(Shown.find("*.two"), std::string::npos) << Shown;

  // Opened again, the second browser sees the first change and may save.
  ASSERT_TRUE(Second.Click("#editor-cancel"));
  ASSERT_TRUE(Edit(Second, Name));
  EXPECT_EQ(Second.Property(Field("Masks_ExclusionMasks"), "value"), "*.one");
}

TEST_F(WebEditorRuns, AFormSavedUnchangedKeepsEveryStoredSetting_Slow) {
  MakeSides();
  const std::string Name = Unique("Unchanged");
  // Values the form shows through its own widgets: times and dates, lists,
  // radio groups, a password.
  StoreProfile(Name, "left", "right", [](tSyncProfileBase& P) {
    P.StoredExcludeFileMasks = u"*.tmp;*.bak";
    // The reply's escaper gives a line break as "\n" alone (a stored CR LF
    // comes back as LF).
    P.StoredFolderMasks = u"docs\\*\nmail\\*";
    P.UseFolderMasks = true;
    P.RepeatAfter = true;
    P.DetectMovedFiles = false;
    P.Days = 0;
    P.Hours = 7;
    P.Mins = 15;
    P.TimeWindow.Weekdays = 1 | 16;
    P.TimeWindow.UseTimeWindow = true;
    P.TimeWindow.MinTime = 8.5 / 24;
    P.TimeWindow.MaxTime = 17.25 / 24;
    P.AdditionalTimes[2] = 13.0 / 24 + 5.0 / 1440;
    P.UseAdditionalTimes[2] = true;
    P.UseTargetDate = true;
    P.TargetDate = 46000 + 0.75;
    P.EncryptionPassword = u"zip secret";
    P.MaxVersions = 7;
  });
  const std::string Before = Show(Name);
  for (const char* Row : {"/Excl=*.tmp;*.bak", "/MinTime=08:30:00", "/TargetDate=", "mail\\*"})
    ASSERT_NE(Before.find(Row), std::string::npos) << Row << " in " << Before;
  ASSERT_NO_FATAL_FAILURE(StartApp());
  peers::TBrowser B;
  ASSERT_NO_FATAL_FAILURE(LogIn(B, "browser"));
  ASSERT_TRUE(Edit(B, Name)) << B.Text("#editor-view");
  EXPECT_EQ(B.Property(Field("Masks_FolderMasks"), "value"), "docs\\*\nmail\\*");
  EXPECT_EQ(B.Property(Field("ZippingEncrypt_Password"), "type"), "password");
  EXPECT_EQ(B.Property(Field("ZippingEncrypt_Password"), "value").find("zip secret"),
            std::string::npos);
  ASSERT_TRUE(B.Click("#editor-save"));
  ASSERT_TRUE(B.WaitForText("#profiles-notice", "saved", 30000)) << B.Text("#editor-result");
  const auto Rows = [](const std::string& T) {
    std::string R;
    std::istringstream In(T);
    for (std::string L; std::getline(In, L);)
      if (L.find("LastModified") == std::string::npos) R += L + "\n";
    return R;
  };
  EXPECT_EQ(Rows(Show(Name)), Rows(Before));

  // Moved-file detection follows its checkbox both ways.
  for (const bool On : {true, false}) {
    ASSERT_TRUE(Edit(B, Name)) << B.Text("#editor-view");
    ASSERT_TRUE(Tab(B, "Files"));
    ASSERT_TRUE(Check(B, Field("FilesDetectMovedFiles"), On));
    ASSERT_TRUE(B.Click("#editor-save"));
    ASSERT_TRUE(B.WaitForText("#profiles-notice", "saved", 30000)) << B.Text("#editor-result");
    EXPECT_EQ(Show(Name).find("DetectMovedFiles=No") == std::string::npos, On) << On;
  }
}

// Counts of copiers and scanning threads chosen in the editor are stored
// and shown again as chosen when the editor reopens.
TEST_F(WebEditorRuns, ChosenCountsOfCopiersAndThreadsAreShownAgainAsChosen_Slow) {
  MakeSides();
  const std::string Name = Unique("Counts");
  StoreProfile(Name, "left", "right");
  ASSERT_NO_FATAL_FAILURE(StartApp());
  peers::TBrowser B;
  ASSERT_NO_FATAL_FAILURE(LogIn(B, "browser"));
  ASSERT_TRUE(Edit(B, Name)) << B.Text("#editor-view");
  ASSERT_TRUE(Tab(B, "Files"));
  ASSERT_TRUE(B.Type(Field("FilesNumberToCopyInparallel"), "5"));
  ASSERT_TRUE(Tab(B, "Job"));
  ASSERT_TRUE(B.Click(Radio("JobFilesThreadsRadiogroupWidget", "Job_Threads_Custom_Radio_Mode")));
  ASSERT_TRUE(B.Type(Field("Job_ScanningThreads"), "6"));
  ASSERT_TRUE(B.Click("#editor-save"));
  ASSERT_TRUE(B.WaitForText("#profiles-notice", "saved", 30000)) << B.Text("#editor-result");
  const std::string Shown = Show(Name);
  EXPECT_NE(Shown.find("MaxParallelCopiers=5"), std::string::npos) << Shown;
  EXPECT_NE(Shown.find("ScanningThreads=6"), std::string::npos) << Shown;

  ASSERT_TRUE(Edit(B, Name)) << B.Text("#editor-view");
  EXPECT_EQ(B.Property(Field("FilesNumberToCopyInparallel"), "value"), "5");
  EXPECT_EQ(B.Property(Radio("JobFilesThreadsRadiogroupWidget", "Job_Threads_Custom_Radio_Mode"),
                       "checked"),
            "true");
  EXPECT_EQ(B.Property(Field("Job_ScanningThreads"), "value"), "6");
}

// A daily schedule set in the editor on a new profile, its start left as
// the form showed it: the first run is the one CHANGE gives the same
// schedule, today or tomorrow at that time, never a day late.
TEST_F(WebEditorRuns, ADailyScheduleSetInTheEditorFirstRunsWhenChangeWouldStartIt_Slow) {
  MakeSides();
  const std::string Name = Unique("Daily"), Twin = Unique("Daily twin");
  StoreProfile(Twin, "left", "right");
  // Two hours from now: neither save nor CHANGE runs into it.
  const time_t At = time(nullptr) + 2 * 3600;
  tm L{};
  localtime_r(&At, &L);
  char Hm[16];
  std::snprintf(Hm, sizeof Hm, "%02d:%02d:00", L.tm_hour, L.tm_min);
  ASSERT_NO_FATAL_FAILURE(StartApp());
  peers::TBrowser B;
  ASSERT_NO_FATAL_FAILURE(LogIn(B, "browser"));
  ASSERT_TRUE(OpenNewProfile(B)) << B.Text("#editor-view");
  ASSERT_TRUE(B.Type(Field("Name"), Name));
  ASSERT_TRUE(B.Type(Field("LeftPathDisplay"), Dir + "/left/"));
  ASSERT_TRUE(B.Type(Field("RightPathDisplay"), Dir + "/right/"));
  ASSERT_TRUE(Tab(B, "Schedule"));
  ASSERT_TRUE(Check(B, Field("ScheduleThisProfile"), true));
  ASSERT_TRUE(B.Click(Radio("RunModeRadiogroupWidget", "Run_Every_Day_Radio_Mode")));
  // The time input's own keys differ by locale: its value is set as the
  // input holds it.
  ASSERT_EQ(B.Script(std::string("const i = document.querySelector('") +
                     Field("Run_Every_Day_Time_Input") + "'); i.value = '" + Hm +
                     "'; return i.value;"),
            "\"" + std::string(Hm) + "\"");
  ASSERT_TRUE(B.Click("#editor-save"));
  ASSERT_TRUE(B.WaitForText("#profiles-notice", "saved", 30000)) << B.Text("#editor-result");
  const TAppRun Changed = Run(
      {"CHANGE", Twin, "Sched=Yes", "Rep=Yes", "Days=1", std::string("Orig=") + Hm, "/INI=" + Ini});
  ASSERT_EQ(Changed.Exit, 0) << Changed.Output;
  const auto Next = [](const std::string& Shown) {
    const size_t From = Shown.find("<NextDateTime>");
    return From == std::string::npos ? "<none>"
                                     : Shown.substr(From, Shown.find('<', From + 1) - From);
  };
  const std::string Expected = Next(Show(Twin));
  ASSERT_NE(Expected.find(std::string(Hm)), std::string::npos) << Expected;
  EXPECT_EQ(Next(Show(Name)), Expected);
}

// What of the page reaches past the window's right edge: the page's own
// width, then shown elements the selector (without quotes) finds; "" when
// nothing does.
std::string Overflowing(peers::TBrowser& B, const std::string& Css) {
  return B.Script(
      "const w = window.innerWidth, out = [];"
      "const page = document.documentElement.scrollWidth;"
      "if (page > w) out.push('page ' + page + ' > ' + w);"
      "for (const e of document.querySelectorAll('" +
      Css +
      "')) {"
      "  const r = e.getBoundingClientRect();"
      "  if (r.width > 0 && (r.left < -0.5 || r.right > w + 0.5))"
      "    out.push((e.id || e.name || e.dataset.key || e.tagName) + ' ' + Math.round(r.left) +"
      "             '..' + Math.round(r.right));"
      "}"
      "return out.slice(0, 8).join('; ');");
}

// At a narrow window and a wide one the profile list and every tab of the
// editor fit the window: nothing reaches past its right edge.
TEST_F(WebEditorRuns, TheListAndTheEditorFitANarrowAndAWideWindow_Slow) {
  MakeSides();
  const std::string Name = Unique("A profile with a rather long name to wrap");
  StoreProfile(Name, "left", "right");
  ASSERT_NO_FATAL_FAILURE(StartApp());
  peers::TBrowser B;
  ASSERT_NO_FATAL_FAILURE(LogIn(B, "browser"));
  ASSERT_FALSE(B.WaitFor(Row(Name), 30000).empty()) << B.Text("#profiles");
  for (const int Width : {500, 1280}) {
    SCOPED_TRACE(Width);
    ASSERT_TRUE(B.SetWindowSize(Width, 900)) << B.LastReply();
    const std::string W = std::to_string(Width);
    ASSERT_TRUE(B.Click("#show-profiles"));
    ASSERT_FALSE(B.WaitFor(Row(Name), 30000).empty());
    EXPECT_EQ(Overflowing(B, "header button, #new-profile, #profiles td, #profiles button, .pager"),
              "\"\"");
    EXPECT_TRUE(B.Screenshot(Dir + "/list-" + W + ".png"));
    ASSERT_TRUE(Edit(B, Name)) << B.Text("#editor-view");
    const std::string Tabs =
        B.Script("return [...document.querySelectorAll('#editor-tabs button')].map((b) => "
                 "b.dataset.group).join('|');");
    std::istringstream In(Tabs.substr(1, Tabs.size() - 2));
    int Shown = 0;
    for (std::string Group; std::getline(In, Group, '|');) {
      ASSERT_TRUE(Tab(B, Group)) << Group;
      EXPECT_EQ(Overflowing(B, "#editor-tabs button, #editor-groups fieldset, #editor-groups "
                               "input, #editor-groups select, #editor-groups textarea, "
                               "#editor-groups button, #editor-save"),
                "\"\"")
          << Group;
      if (Shown++ < 2) EXPECT_TRUE(B.Screenshot(Dir + "/editor-" + W + "-" + Group + ".png"));
    }
    EXPECT_GT(Shown, 5) << Tabs;
    ASSERT_TRUE(B.Click("#editor-cancel"));
  }
}

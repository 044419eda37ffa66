#include "UserIO.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "Basics.h"
#include "UnitsTestSupport.h"

namespace {

// What the host saw of the last question or warning.
struct Host {
  UnicodeString Text, Title, Warning;
  bool Default = false, Cancel = false, PresetResult = false, Answers = true, Answer = false;
  int32_t TimeOut = 0;
  TAbortFlagRef Abort = nullptr;
  bool InMainThread = false;
  int Calls = 0;
};

bool HostDecision(void* Data, const UnicodeString& Text, const UnicodeString& Title, bool Default,
                  bool Cancel, int32_t TimeOut, bool& Result, TAbortFlagRef AbortFlag) {
  auto* H = static_cast<Host*>(Data);
  ++H->Calls;
  H->Text = Text;
  H->Title = Title;
  H->Default = Default;
  H->Cancel = Cancel;
  H->TimeOut = TimeOut;
  H->PresetResult = Result;
  H->Abort = AbortFlag;
  H->InMainThread = IsMainThread;
  if (!H->Answers) return false;
  Result = H->Answer;
  return true;
}

void HostAlert(void* Data, const UnicodeString& Warning, TAbortFlagRef AbortFlag) {
  auto* H = static_cast<Host*>(Data);
  ++H->Calls;
  H->Warning = Warning;
  H->Abort = AbortFlag;
}

} // namespace

TEST(Decision, NoHostTakesTheDefaultAndClearsCancelled) {
  for (bool Default : {true, false}) {
    UserCancelled.store(true);
    EXPECT_EQ(GetDecision(u"Delete 3 files?", u"Confirm", Default, true, 30), Default);
    EXPECT_FALSE(UserCancelled.load());
  }
  std::thread([] {
    UserCancelled.store(true);
    EXPECT_TRUE(GlobalGetDecision(u"q", u"t", true, false, 5, true));
    EXPECT_FALSE(UserCancelled.load());
  }).join();
  EXPECT_EQ(GlobalGetInputText(u"Password:", 20, true), u"");
}

TEST(Decision, RegisteredHookAnswers) {
  Host H;
  H.Answer = false;
  RegisterUserIOHooks(&H, HostDecision, HostAlert);
  std::atomic<bool> Abort{false};
  std::thread([&] {
    CurrentThreadAbortFlag = &Abort;
    EXPECT_FALSE(GetDecision(u"Overwrite?", u"Question", true, true, 60));
  }).join();
  EXPECT_EQ(H.Calls, 1);
  EXPECT_EQ(H.Text, u"Overwrite?");
  EXPECT_EQ(H.Title, u"Question");
  EXPECT_TRUE(H.Default);
  EXPECT_TRUE(H.Cancel);
  EXPECT_TRUE(H.PresetResult); // the answer starts as the default
  EXPECT_EQ(H.TimeOut, 60);
  EXPECT_EQ(H.Abort, &Abort);
  // A host that does not answer leaves the default.
  H.Answers = false;
  EXPECT_TRUE(GetDecision(u"Again?", u"Question", true, false, 1));
  EXPECT_EQ(H.Calls, 2);
  EXPECT_EQ(H.Abort, nullptr); // the main thread has no abort flag
  UnregisterUserIOHooks(&H);
  EXPECT_FALSE(GetDecision(u"No host", u"Q", false, false, 1));
  EXPECT_EQ(H.Calls, 2);
}

TEST(Warning, PrintedAndHandedToTheHost) {
  ConsoleCapture C;
  Host H;
  RegisterUserIOHooks(&H, HostDecision, HostAlert);
  EXPECT_TRUE(GlobalWarning(u"Disk almost full \u00E4"));
  EXPECT_EQ(H.Warning, u"Disk almost full \u00E4");
  EXPECT_TRUE(GlobalWarningNoLog(u"Second warning"));
  EXPECT_EQ(H.Warning, u"Second warning");
  UnregisterUserIOHooks(&H);
  EXPECT_TRUE(GlobalWarning(u"Without host"));
  EXPECT_EQ(H.Calls, 2);
  const std::string Out = C.Text();
  EXPECT_NE(Out.find(" Disk almost full \xC3\xA4\n"), std::string::npos) << Out;
  EXPECT_NE(Out.find(" Second warning\n"), std::string::npos) << Out;
  EXPECT_NE(Out.find(" Without host\n"), std::string::npos) << Out;
}

namespace {
// A small stand-in for the thread unit's hand-over: the calling worker posts
// the call, the test's main thread runs it.
std::mutex GMainLock;
std::condition_variable GMainCond;
std::function<void()> GMainCall;
bool GMainDone = false;

bool PostToMainAndWait(const std::function<void()>& Proc) {
  std::unique_lock<std::mutex> L(GMainLock);
  GMainCall = Proc;
  GMainDone = false;
  GMainCond.notify_all();
  GMainCond.wait(L, [] { return GMainDone; });
  return true;
}
} // namespace

TEST(Decision, OwnThreadsAskThroughTheMainThreadWhenDialogsAreAllowed) {
  Host H;
  H.Answer = true;
  NoDialogs.store(false);
  // The program's own hook is process-wide: later tests rely on it.
  const TRunInMainThreadProc Before = RunInMainThread.exchange(PostToMainAndWait);
  bool Result = false;
  std::thread Worker([&] {
    // The host answers only in the main thread.
    SetDecisionHook(&H, [](void* D, const UnicodeString& Text, const UnicodeString& Title, bool Def,
                           bool Cancel, int32_t TimeOut, bool& R, TAbortFlagRef A) {
      if (!IsMainThread) return false;
      return HostDecision(D, Text, Title, Def, Cancel, TimeOut, R, A);
    });
    Result = GetDecision(u"Continue the run?", u"caller title", false, false, 15);
  });
  {
    std::unique_lock<std::mutex> L(GMainLock);
    GMainCond.wait(L, [] { return static_cast<bool>(GMainCall); });
    GMainCall();
    GMainCall = nullptr;
    GMainDone = true;
    GMainCond.notify_all();
  }
  Worker.join();
  EXPECT_TRUE(Result);
  EXPECT_TRUE(H.InMainThread);
  EXPECT_EQ(H.Text, u"Continue the run?");
  EXPECT_EQ(H.Title, U("Bitte bestätigen"));
  EXPECT_EQ(H.TimeOut, 15);
  // A thread that is not one of the program's own takes the default.
  RunInMainThread.store([](const std::function<void()>&) { return false; });
  std::thread([] { EXPECT_TRUE(GetDecision(u"other", u"t", true, false, 1)); }).join();
  RunInMainThread.store(Before);
  SetDecisionHook(nullptr, nullptr);
  NoDialogs.store(true);
}

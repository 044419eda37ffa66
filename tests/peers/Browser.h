// A real browser for the web GUI's tests: Debian's Chromium, headless, driven
// through chromium-driver's WebDriver protocol on a free port of 127.0.0.1.
// Each browser has its own profile folder; every wait is bounded.
// A browser that stops is kept for the next test of the process, which
// gets it as a new one: one tab, a new one at about:blank, no cookies, no
// data of the sites it saw, its first window size, its console read.
// Starting Chromium took about three seconds of processor time, more than
// most of a browser test's own work; a browser that cannot be brought back
// so is ended.
#pragma once

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Base64.h"
#include "QVJSON.h"
#include "ServerFixture.h"

namespace peers {

class TBrowser {
public:
  TBrowser() = default;
  TBrowser(const TBrowser&) = delete;
  TBrowser& operator=(const TBrowser&) = delete;
  ~TBrowser() { Stop(); }

  // A kept browser, or else starts the driver and a browser session. Dir
  // holds the profile and the driver's log of a browser started here, in
  // the process's own folder instead when there is one: a kept browser
  // outlives its first test's folder.
  bool Start(const std::string& Dir, std::string& Error) {
    if (TakeKept()) return true;
    const std::string Driver = FindServerBinary("chromedriver");
    const std::string Chromium = FindServerBinary("chromium");
    if (Driver.empty() || Chromium.empty()) {
      Error = MissingBinaryMessage("chromium with chromium-driver");
      return false;
    }
    const std::string Folder = OwnFolder(Dir);
    FDriver = std::make_unique<TServerProcess>();
    for (int Try = 0; Try < 5; ++Try) {
      FPort = FreeLocalPort();
      if (FDriver->Start({Driver, "--port=" + std::to_string(FPort), "--allowed-ips=127.0.0.1"}, {},
                         Folder + "/chromedriver.log", FPort, Error))
        break;
    }
    if (!FDriver->Running()) return false;
    const std::string Caps =
        R"({"capabilities":{"alwaysMatch":{"browserName":"chrome","goog:loggingPrefs":{"browser":"ALL"},"goog:chromeOptions":{"binary":")" +
        Chromium +
        R"(","args":["--headless=new","--no-sandbox","--disable-gpu","--disable-dev-shm-usage",)"
        R"("--no-first-run","--window-size=1280,900","--user-data-dir=)" +
        Folder + R"(/profile"]}}}})";
    std::unique_ptr<TJSONObject> R = Call("POST", "/session", Caps);
    auto* V = R ? dynamic_cast<TJSONObject*>(R->GetValue(u"value")) : nullptr;
    TJSONValue* IdValue = V ? V->GetValue(u"sessionId") : nullptr;
    const std::string Id = IdValue ? UTF8Encode(IdValue->Value()) : "";
    if (Id.empty()) {
      Error = "the browser did not start: " + FLastReply + " " + FDriver->Output();
      return false;
    }
    FSession = "/session/" + Id;
    return true;
  }

  // Keeps the browser for the next test when it can be made new again,
  // ends it otherwise.
  void Stop() {
    if (!FSession.empty() && FDriver && FDriver->Running() && MakeNew()) {
      Kept().push_back(std::make_unique<TKept>(std::move(FDriver), FPort, FSession));
      FSession.clear();
      FPort = 0;
      return;
    }
    Quit();
  }

  bool Go(const std::string& Url) {
    if (const size_t Scheme = Url.find("://"); Scheme != std::string::npos)
      FOrigins.insert(Url.substr(0, Url.find('/', Scheme + 3)));
    return Ok(Call("POST", FSession + "/url", R"({"url":)" + Quote(Url) + "}"));
  }

  std::string Url() { return Str(Call("GET", FSession + "/url", "").get()); }

  // The first element the CSS selector finds, or "" when none.
  std::string Find(const std::string& Css) {
    auto R = Call("POST", FSession + "/element",
                  R"({"using":"css selector","value":)" + Quote(Css) + "}");
    return ElementOf(R.get());
  }

  // The element once it is there and shown, or "" after TimeoutMs.
  std::string WaitFor(const std::string& Css, int TimeoutMs = 15000) {
    return Poll(TimeoutMs, [&]() -> std::string {
      const std::string E = Find(Css);
      return !E.empty() && Displayed(E) ? E : "";
    });
  }

  // Whether the element's text comes to contain Part within TimeoutMs.
  bool WaitForText(const std::string& Css, const std::string& Part, int TimeoutMs = 15000) {
    return !Poll(TimeoutMs, [&]() -> std::string {
              return Text(Css).find(Part) != std::string::npos ? "yes" : "";
            }).empty();
  }

  bool Click(const std::string& Css) {
    const std::string E = WaitFor(Css);
    return !E.empty() && Ok(Call("POST", FSession + "/element/" + E + "/click", "{}"));
  }

  bool Type(const std::string& Css, const std::string& Text) {
    // A page that draws its form again replaces the element found a moment
    // before: a user would type into the new one.
    for (int Try = 0; Try < 5; ++Try) {
      const std::string E = WaitFor(Css);
      if (E.empty()) return false;
      if (Ok(Call("POST", FSession + "/element/" + E + "/clear", "{}")) &&
          Ok(Call("POST", FSession + "/element/" + E + "/value",
                  R"({"text":)" + Quote(Text) + "}")))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::string Text(const std::string& Css) {
    const std::string E = Find(Css);
    return E.empty() ? "" : Str(Call("GET", FSession + "/element/" + E + "/text", "").get());
  }

  // A property of the first element the selector finds ("value",
  // "checked"), as text; "" when there is none.
  std::string Property(const std::string& Css, const std::string& Name) {
    const std::string E = Find(Css);
    return E.empty() ? ""
                     : Str(Call("GET", FSession + "/element/" + E + "/property/" + Name, "").get());
  }

  // Runs a script in the page; its result as the driver's JSON text.
  std::string Script(const std::string& Js) {
    auto R =
        Call("POST", FSession + "/execute/sync", R"({"script":)" + Quote(Js) + R"(,"args":[]})");
    TJSONValue* V = R ? R->GetValue(u"value") : nullptr;
    return V ? UTF8Encode(V->ToString()) : "";
  }

  // The console's messages since the last call, as the driver's JSON text
  // (its error reply when it keeps none).
  std::string ConsoleLog() {
    auto R = Call("POST", FSession + "/se/log", R"({"type":"browser"})");
    TJSONValue* V = R ? R->GetValue(u"value") : nullptr;
    return V ? UTF8Encode(V->ToString()) : FLastReply;
  }

  // How many of the console's messages since the last call are refusals
  // of the page's Content-Security-Policy.
  int PolicyRefusals() {
    const std::string Log = ConsoleLog();
    int N = 0;
    for (size_t At = Log.find("Content Security Policy"); At != std::string::npos;
         At = Log.find("Content Security Policy", At + 1))
      ++N;
    return N;
  }

  // The handles of the browser's windows (its tabs), the first opened first.
  std::vector<std::string> Windows() {
    auto R = Call("GET", FSession + "/window/handles", "");
    auto* A = R ? dynamic_cast<TJSONArray*>(R->GetValue(u"value")) : nullptr;
    std::vector<std::string> Handles;
    for (int32_t I = 0; A && I < A->Count(); ++I)
      Handles.push_back(UTF8Encode(A->Get(I)->Value()));
    return Handles;
  }

  bool SwitchTo(const std::string& Window) {
    return Ok(Call("POST", FSession + "/window", R"({"handle":)" + Quote(Window) + "}"));
  }

  // Accepts an alert or confirmation the page shows; its text, or "".
  std::string AcceptDialog() {
    const std::string T = Str(Call("GET", FSession + "/alert/text", "").get());
    Call("POST", FSession + "/alert/accept", "{}");
    return T;
  }

  // The window's outer size in CSS pixels.
  bool SetWindowSize(int Width, int Height) {
    return Ok(Call("POST", FSession + "/window/rect",
                   R"({"width":)" + std::to_string(Width) + R"(,"height":)" +
                       std::to_string(Height) + "}"));
  }

  bool Screenshot(const std::string& PngPath) {
    const std::string B64 = Str(Call("GET", FSession + "/screenshot", "").get());
    std::string Png;
    if (B64.empty() || !Base64Decode(B64, Png)) return false;
    return WriteWhole(PngPath, Png);
  }

  const std::string& LastReply() const { return FLastReply; }

private:
  // A browser kept for the next test; ended when the process ends.
  struct TKept {
    TKept(std::unique_ptr<TServerProcess> D, uint16_t P, std::string S)
        : Driver(std::move(D)), Port(P), Session(std::move(S)) {}
    ~TKept() {
      // A forked child that ends through exit() leaves the browser to the
      // process that keeps it.
      if (getpid() != Owner) {
        (void)Driver.release();
        return;
      }
      TBrowser B;
      B.FDriver = std::move(Driver);
      B.FPort = Port;
      B.FSession = Session;
      B.Quit();
    }
    std::unique_ptr<TServerProcess> Driver;
    uint16_t Port;
    std::string Session;
    pid_t Owner = getpid();
  };
  static std::vector<std::unique_ptr<TKept>>& Kept() {
    static std::vector<std::unique_ptr<TKept>> K;
    return K;
  }

  bool TakeKept() {
    auto& K = Kept();
    if (K.empty()) return false;
    std::unique_ptr<TKept> T = std::move(K.back());
    K.pop_back();
    FDriver = std::move(T->Driver);
    FPort = T->Port;
    FSession = T->Session;
    T->Session.clear();
    return true;
  }

  void Quit() {
    if (!FSession.empty()) Call("DELETE", FSession, "");
    FSession.clear();
    if (FDriver) FDriver->Stop();
    FDriver.reset();
  }

  // Below the process's own folder (TestProcessIsolation.cpp) when there is
  // one, a folder of its own for each browser started; Dir otherwise.
  static std::string OwnFolder(const std::string& Dir) {
    const char* Own = std::getenv(TestProcessFolderVariable);
    if (!Own || !*Own) return Dir;
    static int Started = 0;
    const std::string F = std::string(Own) + "/browser-" + std::to_string(++Started);
    ::mkdir(F.c_str(), 0700);
    return F;
  }

  // What the next test would otherwise find of this one: one new tab at
  // about:blank (the others closed, with their alerts, session storage and
  // history), no cookies (they hold for every port of a host), nothing
  // stored of the sites this test saw, the first window size, the console
  // read. False when any of it fails.
  bool MakeNew() {
    auto Fresh = Call("POST", FSession + "/window/new", R"({"type":"tab"})");
    auto* V = Fresh ? dynamic_cast<TJSONObject*>(Fresh->GetValue(u"value")) : nullptr;
    TJSONValue* H = V ? V->GetValue(u"handle") : nullptr;
    const std::string New = H ? UTF8Encode(H->Value()) : "";
    if (New.empty() || !Ok(Fresh)) return false;
    for (const std::string& W : Windows()) {
      if (W == New) continue;
      if (!SwitchTo(W)) return false;
      Call("POST", FSession + "/alert/dismiss", "{}");
      if (!Ok(Call("DELETE", FSession + "/window", ""))) return false;
    }
    if (!SwitchTo(New) || Windows().size() != 1) return false;
    if (!Ok(Call("POST", FSession + "/url", R"({"url":"about:blank"})"))) return false;
    if (!Cdp("Network.clearBrowserCookies", "{}") || !Cdp("Network.clearBrowserCache", "{}"))
      return false;
    for (const std::string& O : FOrigins)
      if (!Cdp("Storage.clearDataForOrigin",
               R"({"origin":)" + Quote(O) + R"(,"storageTypes":"all"})"))
        return false;
    FOrigins.clear();
    if (!SetWindowSize(1280, 900)) return false;
    ConsoleLog();
    return true;
  }

  // A command of the browser's own protocol, through the driver.
  bool Cdp(const std::string& Command, const std::string& Params) {
    return Ok(Call("POST", FSession + "/goog/cdp/execute",
                   R"({"cmd":)" + Quote(Command) + R"(,"params":)" + Params + "}"));
  }

  template <class F> std::string Poll(int TimeoutMs, F Probe) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
      std::string R = Probe();
      if (!R.empty() || std::chrono::steady_clock::now() > Deadline) return R;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  bool Displayed(const std::string& E) {
    auto R = Call("GET", FSession + "/element/" + E + "/displayed", "");
    TJSONValue* V = R ? R->GetValue(u"value") : nullptr;
    return V && V->Value() == u"true";
  }

  static std::string Quote(const std::string& S) {
    std::string Q = "\"";
    for (const unsigned char C : S) {
      if (C == '"' || C == '\\') {
        Q += '\\';
        Q += static_cast<char>(C);
      } else if (C < 0x20) {
        char Buf[8];
        std::snprintf(Buf, sizeof Buf, "\\u%04x", C);
        Q += Buf;
      } else {
        Q += static_cast<char>(C);
      }
    }
    return Q + "\"";
  }

  // The reply's value as text; "" for none or an object.
  static std::string Str(TJSONObject* R) {
    TJSONValue* V = R ? R->GetValue(u"value") : nullptr;
    return V && !dynamic_cast<TJSONObject*>(V) ? UTF8Encode(V->Value()) : "";
  }

  static std::string ElementOf(TJSONObject* R) {
    auto* O = R ? dynamic_cast<TJSONObject*>(R->GetValue(u"value")) : nullptr;
    TJSONValue* V = O ? O->GetValue(u"element-6066-11e4-a52e-4f735466cecf") : nullptr;
    return V ? UTF8Encode(V->Value()) : "";
  }

  static bool Ok(const std::unique_ptr<TJSONObject>& R) {
    auto* O = R ? dynamic_cast<TJSONObject*>(R->GetValue(u"value")) : nullptr;
    return R && !(O && O->GetValue(u"error"));
  }

  static size_t Collect(char* P, size_t S, size_t N, void* Out) {
    static_cast<std::string*>(Out)->append(P, S * N);
    return S * N;
  }

  // One WebDriver command; the reply parsed (null when none came).
  std::unique_ptr<TJSONObject> Call(const char* Method, const std::string& Path,
                                    const std::string& Body) {
    FLastReply.clear();
    if (FPort == 0) return nullptr;
    CURL* C = curl_easy_init();
    if (!C) return nullptr;
    const std::string Url = "http://127.0.0.1:" + std::to_string(FPort) + Path;
    curl_slist* H = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(C, CURLOPT_URL, Url.c_str());
    curl_easy_setopt(C, CURLOPT_CUSTOMREQUEST, Method);
    curl_easy_setopt(C, CURLOPT_HTTPHEADER, H);
    if (std::string(Method) == "POST") curl_easy_setopt(C, CURLOPT_POSTFIELDS, Body.c_str());
    curl_easy_setopt(C, CURLOPT_WRITEFUNCTION, &TBrowser::Collect);
    curl_easy_setopt(C, CURLOPT_WRITEDATA, &FLastReply);
    curl_easy_setopt(C, CURLOPT_TIMEOUT, 120L); // a cold browser start on a loaded machine
    curl_easy_setopt(C, CURLOPT_NOSIGNAL, 1L);
    const CURLcode Rc = curl_easy_perform(C);
    curl_slist_free_all(H);
    curl_easy_cleanup(C);
    if (Rc != CURLE_OK) return nullptr;
    return std::unique_ptr<TJSONObject>(
        dynamic_cast<TJSONObject*>(TJSONObject::ParseJSONValue(AnsiString(FLastReply))));
  }

  std::unique_ptr<TServerProcess> FDriver;
  uint16_t FPort = 0;
  std::string FSession;
  std::string FLastReply;
  // The origins (scheme, host and port) this test's pages came from.
  std::set<std::string> FOrigins;
};

} // namespace peers

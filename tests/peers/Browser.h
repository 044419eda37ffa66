// A real browser for the web GUI's tests: Debian's Chromium, headless, driven
// through chromium-driver's WebDriver protocol on a free port of 127.0.0.1.
// Each browser has its own profile folder in the test's folder; every wait
// is bounded.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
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

  // Starts the driver and a browser session. Dir holds the browser's
  // profile and the driver's log.
  bool Start(const std::string& Dir, std::string& Error) {
    const std::string Driver = FindServerBinary("chromedriver");
    const std::string Chromium = FindServerBinary("chromium");
    if (Driver.empty() || Chromium.empty()) {
      Error = MissingBinaryMessage("chromium with chromium-driver");
      return false;
    }
    for (int Try = 0; Try < 5; ++Try) {
      FPort = FreeLocalPort();
      if (FDriver.Start({Driver, "--port=" + std::to_string(FPort), "--allowed-ips=127.0.0.1"}, {},
                        Dir + "/chromedriver.log", FPort, Error))
        break;
    }
    if (!FDriver.Running()) return false;
    const std::string Caps =
        R"({"capabilities":{"alwaysMatch":{"browserName":"chrome","goog:loggingPrefs":{"browser":"ALL"},"goog:chromeOptions":{"binary":")" +
        Chromium +
        R"(","args":["--headless=new","--no-sandbox","--disable-gpu","--disable-dev-shm-usage",)"
        R"("--no-first-run","--window-size=1280,900","--user-data-dir=)" +
        Dir + R"(/profile"]}}}})";
    std::unique_ptr<TJSONObject> R = Call("POST", "/session", Caps);
    auto* V = R ? dynamic_cast<TJSONObject*>(R->GetValue(u"value")) : nullptr;
    TJSONValue* IdValue = V ? V->GetValue(u"sessionId") : nullptr;
    const std::string Id = IdValue ? UTF8Encode(IdValue->Value()) : "";
    if (Id.empty()) {
      Error = "the browser did not start: " + FLastReply + " " + FDriver.Output();
      return false;
    }
    FSession = "/session/" + Id;
    return true;
  }

  void Stop() {
    if (!FSession.empty()) Call("DELETE", FSession, "");
    FSession.clear();
    FDriver.Stop();
  }

  bool Go(const std::string& Url) {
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
    const std::string E = WaitFor(Css);
    if (E.empty()) return false;
    Call("POST", FSession + "/element/" + E + "/clear", "{}");
    return Ok(
        Call("POST", FSession + "/element/" + E + "/value", R"({"text":)" + Quote(Text) + "}"));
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

  TServerProcess FDriver;
  uint16_t FPort = 0;
  std::string FSession;
  std::string FLastReply;
};

} // namespace peers

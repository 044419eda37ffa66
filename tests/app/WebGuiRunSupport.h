// The program as the scheduler with its web GUI on 127.0.0.1 and a free
// port, for tests in which a user works in a real browser.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "peers/Browser.h"
#include "peers/ServerFixture.h"

class WebGuiRunTest : public ProgramOnFoldersTest {
protected:
  // The web GUI on 127.0.0.1 and a free port, with a login.
  void ConfigureWebGui() {
    Port = peers::FreeLocalPort();
    std::string T = ReadFileText(Ini);
    T += "[WebServer]\r\nIP1=127.0.0.1\r\nPort1=" + std::to_string(Port) +
         "\r\nUsername=admin\r\nPassword=s3cret pass\r\n";
    WriteFileText(Ini, T);
  }
  std::string Url(const std::string& Doc = "") const {
    return "http://127.0.0.1:" + std::to_string(Port) + "/" + Doc;
  }
  // Screenshots stay in the build folder for a reader (in the test's folder
  // for a user who may not write there).
  std::string Shots() const {
    namespace fs = std::filesystem;
    const std::string D =
        (fs::path(peers::UnpackedPeersDir()).parent_path() / "webgui-screenshots").string();
    std::error_code Ec;
    fs::create_directories(D, Ec);
    return access(D.c_str(), W_OK) == 0 ? D : Dir;
  }
  // A browser of its own folder below the test's, at the web GUI's page.
  void OpenPage(peers::TBrowser& B, const std::string& Folder = "browser") {
    std::string Error;
    ASSERT_TRUE(B.Start(Dir + "/" + Folder, Error)) << Error;
    ASSERT_TRUE(B.Go(Url()));
  }
  // The login typed into the page, until the profile list shows.
  void LogIn(peers::TBrowser& B) {
    ASSERT_TRUE(B.Type("#login-name", "admin")) << B.LastReply();
    ASSERT_TRUE(B.Type("#login-password", "s3cret pass"));
    ASSERT_TRUE(B.Click("#login-submit"));
    ASSERT_FALSE(B.WaitFor("#profiles-view", 30000).empty()) << B.LastReply();
  }
  void LogIn(peers::TBrowser& B, const std::string& Folder) {
    ASSERT_NO_FATAL_FAILURE(OpenPage(B, Folder));
    ASSERT_NO_FATAL_FAILURE(LogIn(B));
  }
  uint16_t Port = 0;
};

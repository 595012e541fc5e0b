// The world of the end-to-end tests that drive velmo-setup.exe against
// velmo-sim (run-with-sim.sh): a reset simulator, the stand-in browser as
// chrome.exe and the default browser, and the wizard started with its
// window found.
#pragma once

#include <windows.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "browser_fixture.h"
#include "driver.h"
#include "sim_control.h"
#include "win/wide.h"

namespace velmo::e2e {

class WizardWorld : public velmo::testing::BrowserWorld {
 protected:
  // Sign-in polls every 2 s; a list answer comes within seconds.
  static constexpr auto kPageWait = std::chrono::seconds(40);

  void SetUp() override {
    ASSERT_FALSE(velmo::testing::SimURL().empty()) << "run through run-with-sim.sh";
    BrowserWorld::SetUp();
    velmo::testing::Control("POST", "/_sim/reset");
    chrome_ = Browser(L"google", L"chrome.exe");
    SetDefault("\"" + win::Narrow(chrome_) + "\" -- \"%1\"");
  }
  void TearDown() override {
    app_.reset();
    BrowserWorld::TearDown();
  }

  // Starts the wizard against the simulator, with `env` on top; the browser
  // loads the sign-in page, which completes the sign-in.
  HWND Start(const std::map<std::wstring, std::wstring>& env = {}) {
    App::Options opts;
    opts.exe = BuildPath(exe_);
    opts.env[L"VELMO_API"] = win::Wide(velmo::testing::SimURL());
    opts.env[L"VELMO_BROWSER_FETCH"] = L"1";
    for (const auto& [name, value] : env) opts.env[name] = value;
    auto app = App::Launch(opts);
    EXPECT_TRUE(app.ok());
    app_ = std::make_unique<App>(std::move(app).value());
    w_ = app_->WaitWindow();
    EXPECT_NE(w_, nullptr);
    return w_;
  }
  bool OnPage(const std::string& heading, std::chrono::milliseconds limit = kPageWait) {
    return WaitFor([&] { return FindChild(w_, "Static", heading) != nullptr; }, limit);
  }

  std::wstring chrome_;
  // The wizard started, under the build folder.
  std::wstring exe_ = L"app\\velmo-setup.exe";
  std::unique_ptr<App> app_;
  HWND w_ = nullptr;
};

}  // namespace velmo::e2e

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
#include <vector>

#include "browser_fixture.h"
#include "config/config.h"
#include "driver.h"
#include "service/service.h"
#include "sim_control.h"
#include "wallpaper/wallpaper.h"
#include "win/files.h"
#include "win/registry.h"
#include "win/wide.h"

namespace velmo::e2e {

// This computer's name, as the wizard registers it.
inline std::string Host() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
  return win::Narrow(std::wstring_view(buf, n));
}

// Where the wizard installs the agent.
inline std::wstring AgentDir() { return win::JoinPath(win::GetEnv(L"ProgramFiles"), L"Velmo"); }
inline std::wstring AgentExe() { return win::JoinPath(AgentDir(), L"velmo-agent.exe"); }

// The log pane's lines (read back with LF) without their "HH:MM:SS  " stamps.
inline std::vector<std::string> Unstamped(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    out.push_back(line.size() > 10 ? line.substr(10) : line);
    pos = nl + 1;
  }
  return out;
}

class WizardWorld : public velmo::testing::BrowserWorld {
 protected:
  // Sign-in polls every 2 s; a list answer comes within seconds.
  static constexpr auto kPageWait = std::chrono::seconds(40);
  // A service being deleted goes once its last handle closes.
  static constexpr auto kServiceGone = std::chrono::seconds(20);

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

  // The machine as before any enrolment: no agent service, record, agent
  // program (nor an update's leftovers), number file or stamped wallpaper.
  static void ForgetEnrolment() {
    (void)service::Stop();
    (void)service::Uninstall();
    WaitFor([] { return !service::Installed(); }, kServiceGone);
    (void)win::RegKey::DeleteTree(HKEY_LOCAL_MACHINE, config::kKeyPath, KEY_WOW64_64KEY);
    const std::wstring agent = AgentExe();
    for (const wchar_t* suffix : {L"", L".new", L".old"}) DeleteFileW((agent + suffix).c_str());
    DeleteFileW(win::JoinPath(config::DataDir(), L"number.txt").c_str());
    (void)wallpaper::Restore();
  }

  std::wstring chrome_;
  // The wizard started, under the build folder.
  std::wstring exe_ = L"app\\velmo-setup.exe";
  std::unique_ptr<App> app_;
  HWND w_ = nullptr;
};

}  // namespace velmo::e2e

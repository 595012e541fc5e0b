// The wizard: one instance for the program's lifetime, holding all of its
// state. Widget fields are non-owning references into the window's element
// tree. Only the window thread reads or changes any of it; background tasks
// get copies of what they need and hand results back through ui::Sync.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "app/enrolment.h"
#include "app/lists.h"
#include "app/logfile.h"
#include "config/config.h"
#include "deploy/deploy.h"
#include "rollout/key_file.h"
#include "core/format.h"
#include "core/log.h"
#include "core/result.h"
#include "ui/controls.h"
#include "ui/layout.h"
#include "ui/window.h"
#include "velmo/version.h"

namespace velmo::app {

inline constexpr int kPageCount = 6;
enum Page { kLoginPage = 0, kClientPage = 1, kDevicePage = 2, kInstallPage = 3, kFixPage = 4, kKeyPage = 5 };

// 680 x 500 at 96 dpi.
inline constexpr ui::Size kMinWindowSize{680, 500};

// The program and its version, as page 0 and the log file name it.
inline constexpr char kVersionText[] = "velmo-setup " VELMO_VERSION;

struct Wizard {
  std::unique_ptr<ui::Window> mw;
  std::string api;
  std::string session;
  std::vector<api::ClientRef> clients;
  // The clients listed: row i is clients[shownCl.Shown()[i]].
  ClientIndex shownCl;
  api::ClientRef client;
  std::vector<api::SetupDevice> devices;
  // Counts device-list loads; an answer to any but the latest is dropped,
  // so a quick second "Далее" for another client cannot be overtaken.
  unsigned devicesAsked = 0;
  std::vector<api::SetupDevice> shownDv;
  // The device list's texts: row 0 the new computer, row i+1 shownDv[i].
  std::vector<std::string> deviceRows;
  std::optional<api::RegisterResponse> reg;

  std::array<ui::Element*, kPageCount> pages{};
  ui::Label* loginStatus = nullptr;
  ui::PushButton* loginBtn = nullptr;
  ui::LineEdit* clientFilter = nullptr;
  ui::RowList* clientList = nullptr;
  ui::PushButton* clientNext = nullptr;
  ui::RowList* deviceList = nullptr;
  ui::Element* newBox = nullptr;
  ui::LineEdit* numberEdit = nullptr;
  ui::LineEdit* titleEdit = nullptr;
  ui::ComboBox* kindCombo = nullptr;
  ui::ComboBox* tariffCombo = nullptr;
  ui::CheckBox* wallCheck = nullptr;
  ui::PushButton* installBtn = nullptr;
  ui::Label* deviceHint = nullptr;
  deploy::Found found;
  ui::Element* foundBox = nullptr;
  ui::Label* foundLabel = nullptr;
  ui::CheckBox* takeRdCheck = nullptr;
  ui::CheckBox* takeVncCheck = nullptr;
  ui::CheckBox* takeZbxCheck = nullptr;
  std::optional<config::Config> enrolled;
  std::optional<api::DeviceState> state;
  // The client picked for a move and not yet saved; points at `client`.
  const api::ClientRef* newClient = nullptr;
  bool moveMode = false;
  ui::Label* fixHint = nullptr;
  ui::Label* fixClientLabel = nullptr;
  ui::LineEdit* fixNumber = nullptr;
  ui::LineEdit* fixTitle = nullptr;
  ui::ComboBox* fixKind = nullptr;
  ui::ComboBox* fixTariff = nullptr;
  ui::Label* fixStatus = nullptr;
  ui::PushButton* fixSaveBtn = nullptr;
  ui::TextView* logBox = nullptr;
  ui::Label* stateLabel = nullptr;
  ui::PushButton* closeBtn = nullptr;
  ui::Label* progressLabel = nullptr;
  ui::ProgressBar* progressBar = nullptr;
  ui::Element* progressBox = nullptr;

  // Page 5: a roll-out key for the client chosen (rollout_page.cpp). In
  // this mode the client page leads here instead of the device page, and
  // this computer's own enrolment plays no part.
  bool issueKey = false;
  ui::Label* keyClient = nullptr;
  ui::LineEdit* keyDays = nullptr;
  ui::LineEdit* keyCount = nullptr;
  ui::ComboBox* keyKind = nullptr;
  ui::ComboBox* keyTariff = nullptr;
  ui::Label* keyNumbersLabel = nullptr;
  ui::CheckBox* keyWallCheck = nullptr;
  ui::CheckBox* keyReplaceCheck = nullptr;
  ui::PushButton* keyCreateBtn = nullptr;
  ui::Label* keyStatus = nullptr;
  ui::TextView* keyResult = nullptr;
  rollout::Numbers keyNumbers;
  std::string keyNumbersPath;

  // Creates the window with its six pages and shows page 0.
  Error build();
  // Start-up checks: elevation, then an existing enrolment record.
  void preflight();
  // Makes page `index` the only visible one (window thread).
  void show(int index);

  // Formats on the calling thread; the window thread stamps and appends the
  // line. Callable from any thread.
  template <class... A>
  void logf(std::string_view format, const A&... args) {
    appendLog(Format(format, args...));
  }
  // The same, as the log callback handed to long steps.
  LogFunc logger();
  // An error box owned by the window (caption "Velmo", error icon), always
  // shown on the window thread. Callable from any thread.
  void fail(const Error& err);

  // Page builders (pages.cpp).
  ui::ElementPtr loginPage();
  ui::ElementPtr clientPage();
  ui::ElementPtr devicePage();
  ui::ElementPtr installPage();
  ui::ElementPtr fixPage();
  ui::ElementPtr keyPage();

  // Sign-in and client pages (login.cpp, clients.cpp).
  void startLogin();
  void afterLogin(const std::string& token);
  void filterClients();
  void chooseClient();

  // Device page (devices.cpp).
  void fillDevices();
  void deviceChanged();
  // Shows what `found` holds; the detection itself runs on the task that
  // fetched the cards.
  void showFound();

  // Correction page (fix.cpp).
  void openFix();
  void saveFix();
  void startMoveClient();
  void startReinstall();

  // Roll-out key page (rollout_page.cpp).
  void openKeyPage();
  void chooseNumbersFile();
  void createKey();

  // Enrolment run and install page (enrol.cpp).
  void install();
  // Window thread: the host-name question for a new card; false to stop.
  bool confirmNew(const std::optional<api::SetupDevice>& card, const std::string& host,
                  api::RegisterRequest& req);
  // Background: the registration with its conflict question, on `client`.
  Result<api::RegisterResponse> registerAsking(const api::Client& client, const api::RegisterRequest& req);
  // Background: the device's state until it is ready or the time is up.
  void watch(const std::string& base, const std::string& token, const std::string& deviceID,
             const WatchLimits& bounds);
  // Shows how far a download is; hidden when `done` (window thread).
  void showProgress(uint64_t written, uint64_t announced, bool done);
  // Bounds of the watch (tests shorten them through VELMO_TEST_WATCH).
  WatchLimits watchBounds = kWatchLimits;

  // The enrolment run's install sequence, from the answer to the
  // registration to its end (window thread). While it works, closing asks first, and a
  // log-off or shutdown is held; a stop is asked of the task through
  // `stopAsked`, which it reads at every step boundary.
  bool running = false;
  bool closeWhenStopped = false;
  std::shared_ptr<std::atomic<bool>> stopAsked = std::make_shared<std::atomic<bool>>(false);
  // The window's close request: true lets it close.
  bool allowClose();
  // The session is ending: true lets it end.
  bool allowEndSession();
  // The run has begun or ended (window thread).
  void runStarted();
  void runEnded();

 private:
  void appendLog(std::string line);
  // Hands the download observer's reports to the window thread, a few a second.
  void watchDownloads();
  friend int Main(bool issueKey);
  // The install log file, opened with the first line (window thread).
  LogFile logFile_;
  bool logStarted_ = false;
  // Lines stamped and not yet in the pane, and whether their flush is queued.
  std::string paneText_;
  bool paneFlushQueued_ = false;
  // Puts the stamped lines into the pane now (window thread); a box opened
  // from a queued closure calls it first, as the queued flush waits behind it.
  void flushPane();
};

// The computer's host name as the system reports it.
Result<std::string> hostname();

// The server base URL: the built-in default, or VELMO_API without trailing
// "/"; an error naming VELMO_API when it is not an https address.
Result<std::string> apiFromEnvironment();

// Program entry: returns when the window has closed. `issueKey` opens the
// wizard that issues a roll-out key.
int Main(bool issueKey = false);

}  // namespace velmo::app

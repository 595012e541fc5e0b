// The wizard's start, driven from outside as an engineer would see it.
#include <gtest/gtest.h>

#include <windows.h>

#include "config/config.h"
#include "driver.h"
#include "win/registry.h"
#include "win/wide.h"
#include "win/elevation.h"

using namespace velmo;
using namespace velmo::e2e;
using win::RegKey;

namespace {

// The wizard built under the build folder; Start always launches this, whatever opts.exe held.
std::wstring WizardExe() { return BuildPath(L"app\\velmo-setup.exe"); }

// On success GetComputerNameExW sets n to the character count without the terminator, so the view
// holds just the name the window title is expected to show.
std::string HostName() {
  wchar_t buf[256];
  DWORD n = 256;
  GetComputerNameExW(ComputerNameDnsHostname, buf, &n);
  return win::Narrow(std::wstring_view(buf, n));
}

// Only the text of each visible child of the given class, in the order VisibleChildren gives them.
std::vector<std::string> VisibleTexts(HWND window, const std::string& cls) {
  std::vector<std::string> out;
  for (auto& c : VisibleChildren(window, cls)) out.push_back(c.text);
  return out;
}

class WizardStart : public ::testing::Test {
 protected:
  // Each test starts with the machine key removed from the 64-bit registry view, so the wizard
  // sees an unenrolled computer; the check expects DeleteTree to report no error.
  void SetUp() override { ASSERT_FALSE(RegKey::DeleteTree(HKEY_LOCAL_MACHINE, config::kKeyPath, KEY_WOW64_64KEY)); }
  // The result is ignored here because a test may have left nothing to delete.
  void TearDown() override { (void)RegKey::DeleteTree(HKEY_LOCAL_MACHINE, config::kKeyPath, KEY_WOW64_64KEY); }

  // Callers pass only env or token; a failed launch is reported with its message before value() is
  // taken.
  static App Start(App::Options opts = {}) {
    opts.exe = WizardExe();
    auto app = App::Launch(opts);
    EXPECT_TRUE(app.ok()) << app.error().Message();
    return std::move(app).value();
  }
  // LogPixels under Control Panel\Desktop is the per-user DPI setting; each case writes it before
  // starting a fresh wizard process.
  static void SetLogPixels(DWORD dpi) {
    auto k = RegKey::Create(HKEY_CURRENT_USER, L"Control Panel\\Desktop", KEY_SET_VALUE);
    ASSERT_TRUE(k.ok());
    ASSERT_FALSE(k->WriteDword(L"LogPixels", dpi));
  }
};

TEST_F(WizardStart, TitleAndTheSignInPageTexts) {
  App app = Start();
  HWND w = app.WaitWindow();
  ASSERT_NE(w, nullptr);
  // The title ends with this computer's DNS host name in parentheses.
  EXPECT_EQ(WindowText(w), "Velmo — установка агента (" + HostName() + ")");
  // The fifth static is the status line, empty until the computer is enrolled; the last one is
  // joined at compile time with the version the build expects.
  EXPECT_EQ(VisibleTexts(w, "Static"), (std::vector<std::string>{
      "Установка Velmo",
      "Мастер заведёт этот компьютер в учёте, поставит агента службой\nи выведет номер на рабочий стол.",
      "Вход происходит в браузере, на портале Битрикс24.\nПароль мастеру не сообщается и нигде не сохраняется.",
      "Окно открывается приватным: ваша сессия не останется\nна компьютере клиента, а чужая — не подхватится.",
      "",
      "velmo-setup " VELMO_EXPECTED_VERSION,
  }));
  auto buttons = VisibleChildren(w, "Button");
  ASSERT_EQ(buttons.size(), 1u);
  EXPECT_EQ(buttons[0].text, "Войти через Битрикс24");
  EXPECT_TRUE(buttons[0].enabled);
  // At 96 dpi the sign-in button is at least 220 by 34 pixels.
  EXPECT_GE(buttons[0].rect.right - buttons[0].rect.left, 220);
  EXPECT_GE(buttons[0].rect.bottom - buttons[0].rect.top, 34);
  SaveScreenshot(w, BuildPath(L"tests\\e2e\\page0-96dpi.bmp"));
}

TEST_F(WizardStart, PlainHttpServerAddressIsRefusedInTheWindow) {
  // The session token would travel in the clear: nothing is sent anywhere.
  App::Options opts;
  opts.env[L"VELMO_API"] = L"http://velmo.example.ru";
  App app = Start(opts);
  HWND w = app.WaitWindow();
  ASSERT_NE(w, nullptr);
  const std::string want = "переменная VELMO_API: адрес сервера должен начинаться с https:// и называть сервер";
  // WaitFor polls until the error text shows; on timeout every child control is dumped to help
  // diagnose.
  EXPECT_TRUE(WaitFor([&] { return FindChild(w, "Static", want) != nullptr; })) << DescribeChildren(w);
  HWND button = FindChild(w, "Button", "Войти через Битрикс24");
  ASSERT_NE(button, nullptr);
  // The button is still shown but disabled, so sign-in cannot begin.
  EXPECT_FALSE(IsWindowEnabled(button));
}

TEST_F(WizardStart, OpeningAndMinimumSizeFollowTheDpi) {
  struct Case {
    DWORD dpi;
    int minW, minH;
  } cases[] = {{96, 680, 500}, {144, 1020, 750}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dpi);
    SetLogPixels(c.dpi);
    App app = Start();
    HWND w = app.WaitWindow();
    ASSERT_NE(w, nullptr);
    // It opens at that size, in the middle of the primary monitor's work area.
    RECT open, work;
    GetWindowRect(w, &open);
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    EXPECT_EQ(open.right - open.left, c.minW);
    EXPECT_EQ(open.bottom - open.top, c.minH);
    // With a 1920 by 1040 work area at the origin and width 680, left is (1920 - 680) / 2 = 620
    // and top is (1040 - 500) / 2 = 270.
    EXPECT_EQ(open.left, work.left + (work.right - work.left - c.minW) / 2);
    EXPECT_EQ(open.top, work.top + (work.bottom - work.top - c.minH) / 2);
    // A resize far below the minimum is held at the minimum.
    SetWindowPos(w, nullptr, 0, 0, 100, 100, SWP_NOMOVE | SWP_NOZORDER);
    RECT r;
    GetWindowRect(w, &r);
    EXPECT_EQ(r.right - r.left, c.minW);
    EXPECT_EQ(r.bottom - r.top, c.minH);
    // Nothing overlaps on page 0: each visible control ends above the next one.
    auto kids = VisibleChildren(w);
    // Consecutive controls are compared in VisibleChildren order; a bottom equal to the next top
    // counts as touching, not overlapping.
    for (size_t i = 1; i < kids.size(); ++i) EXPECT_LE(kids[i - 1].rect.bottom, kids[i].rect.top) << kids[i].text;
    if (c.dpi == 144) SaveScreenshot(w, BuildPath(L"tests\\e2e\\page0-144dpi.bmp"));
  }
  // Puts the user's DPI back to 96 for the tests that follow.
  SetLogPixels(96);
}

TEST_F(WizardStart, EnrolledComputerShowsItsNumberBeforeSignIn) {
  struct Case {
    const char* token;
    std::string status;
  } cases[] = {
      {"agent-token", "Компьютер уже заведён под номером ПК-0014. Войдите — покажу карточку."},
      {"", ""},  // a record without a token is not an enrolment
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    config::Config rec;
    rec.Token = c.token;
    rec.Number = "ПК-0014";
    rec.DeviceID = "dev-1";
    ASSERT_FALSE(rec.Save());
    App app = Start();
    HWND w = app.WaitWindow();
    ASSERT_NE(w, nullptr);
    auto statics = VisibleTexts(w, "Static");
    // Six statics, as on page 0; index 4 is the status line.
    ASSERT_EQ(statics.size(), 6u);
    EXPECT_EQ(statics[4], c.status);
  }
}

TEST_F(WizardStart, ClosingTheWindowDuringABackgroundTaskEndsAtOnce) {
  // The probe is the wizard with one background task that sleeps for minutes.
  App::Options opts;
  opts.exe = BuildPath(L"tests\\e2e\\wizard-busy-probe.exe");
  auto app = App::Launch(opts);
  ASSERT_TRUE(app.ok());
  HWND w = app->WaitWindow();
  ASSERT_NE(w, nullptr);
  auto start = std::chrono::steady_clock::now();
  PostMessageW(w, WM_CLOSE, 0, 0);
  // Preset to a value other than 0, so an exit code that WaitExit leaves unset cannot pass the
  // zero check.
  DWORD code = 99;
  ASSERT_TRUE(app->WaitExit(std::chrono::milliseconds(5000), &code));
  // The background task sleeps for minutes, so exiting within 3 s means closing did not wait for
  // it; the 5 s wait only bounds a hang.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(code, 0u);
}

TEST_F(WizardStart, WithoutElevationTheWizardExplainsAndCloses) {
  win::Handle token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()));
  TOKEN_LINKED_TOKEN linked{};
  DWORD size = 0;
  // Under a split UAC token an elevated process gets its filtered, non-elevated twin here; without
  // one the query fails and the test is skipped.
  if (!GetTokenInformation(token.get(), TokenLinkedToken, &linked, sizeof linked, &size)) {
    GTEST_SKIP() << "no filtered token to start the wizard with";
  }
  // The linked token is a new handle; filtered holds it for the whole test.
  win::Handle filtered(linked.LinkedToken);
  // Confirms the linked token really is the non-elevated one before the wizard is started under
  // it.
  ASSERT_FALSE(win::TokenElevated(filtered.get()));
  App::Options opts;
  opts.token = filtered.get();
  App app = Start(opts);
  HWND box = app.WaitMessageBox();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(WindowText(box), "Velmo");
  EXPECT_EQ(MessageBoxText(box),
            "Мастер должен запускаться от имени администратора: он ставит службу и пишет в реестр компьютера.");
  // The box is owned by the wizard's window, shown over it.
  HWND owner = GetWindow(box, GW_OWNER);
  ASSERT_NE(owner, nullptr);
  // The owner is the wizard's main window class, so the box is modal to it and not free-floating.
  EXPECT_EQ(ClassOf(owner), "VelmoWizardWindow");
  AnswerMessageBox(box, IDOK);
  // Answering OK must end the process, not leave the wizard open.
  EXPECT_TRUE(app.WaitExit(std::chrono::milliseconds(10000)));
}

}  // namespace

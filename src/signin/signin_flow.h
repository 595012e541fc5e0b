// The browser sign-in without Windows: which browsers open a private window
// with which flag, the login address, and the sign-in itself over
// replaceable parts (random source, digest, browser, poll, clock), so the
// whole sequence runs in tests with a fake clock. signin/signin.h fills
// the parts with the real ones.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/records.h"
#include "core/duration.h"
#include "core/result.h"

namespace velmo::signin {

// One poll of the server every this often, the first this long after the
// browser was opened, unless the server asks for another pace.
inline constexpr std::chrono::seconds kPollInterval{2};
// The interval a poll answer may ask for is kept within these.
inline constexpr std::chrono::seconds kPollIntervalMin{2};
inline constexpr std::chrono::seconds kPollIntervalMax{30};
// What each "slow_down" answer or 429 adds for the rest of the sign-in.
inline constexpr std::chrono::seconds kSlowDownStep{5};
// A 429's Retry-After is honoured up to this.
inline constexpr std::chrono::seconds kRetryAfterMax{30};
// Transport failures in a row double the gap, up to this.
inline constexpr std::chrono::seconds kFailureGapMax{30};
// No gap between two polls is longer, however often the server said slow down.
inline constexpr std::chrono::seconds kPollGapMax{60};
// The verifier's random bytes (48 hex characters).
inline constexpr size_t kVerifierBytes = 24;
// The name reported when the shell opened the address in whatever browser.
inline constexpr char kDefaultBrowserName[] = "браузер по умолчанию";

struct PrivateFlag {
  std::string_view base;  // executable name, lower case, without ".exe"
  std::string_view flag;  // the switch that opens a private window
};
inline constexpr std::array<PrivateFlag, 7> privateFlags = {{
    {"chrome", "--incognito"},
    {"msedge", "--inprivate"},
    {"firefox", "-private-window"},
    {"browser", "--incognito"},
    {"vivaldi", "--incognito"},
    {"brave", "--incognito"},
    {"opera", "--private"},
}};
// The order browsers are tried in when the default one cannot be used.
inline constexpr std::array<std::string_view, 7> browserOrder = {
    "chrome", "msedge", "firefox", "browser", "vivaldi", "brave", "opera",
};

// The private-window flag of a browser base name, if it is a known one.
std::optional<std::string_view> privateFlag(std::string_view base);

// The file name of a path (after the last "\" or "/").
std::string fileName(std::string_view path);
// The table key of a program path: its file name without a trailing ".exe"
// (written exactly so; ".EXE" stays), lower-cased.
std::string browserBase(std::string_view path);

// Bytes as lower-case hexadecimal, high nibble first.
std::string HexLower(std::span<const uint8_t> bytes);
// The sign-in page for a challenge.
std::string LoginURL(std::string_view api, std::string_view challenge);

// Which browser took the address: its file name (or kDefaultBrowserName)
// and whether the window is private. `err` is set only when nothing opened.
struct [[nodiscard]] OpenedBrowser {
  std::string name;
  bool is_private = false;
  Error err;
  // Started with the wizard's own administrator token, because no
  // unelevated one (the desktop shell's, or the wizard's filtered twin)
  // could be had.
  bool elevated = false;
};

// How a browser is started from the elevated wizard: as the signed-in user
// through the desktop shell's token; without a shell, with the wizard's own
// filtered (unelevated) token; with the wizard's own token only when
// neither can be had. The portal session must not land in an
// administrator's browser.
enum class StartAs { ShellUser, Filtered, Own };
StartAs ChooseStart(bool haveShellToken, bool haveFilteredToken);

// A registered open command with `url` in place of "%1" (or "%L"), or
// appended in quotes when the command has neither.
std::string FillCommand(std::string_view command, std::string_view url);

// Receives the opened browser's name and whether its window is private.
using BrowserCallback = std::function<void(const std::string& name, bool is_private)>;

using LoginClock = std::chrono::steady_clock;

// The pace of the sign-in's polls, after the server's word (the device
// grant's polling rules as the model): the interval an answer carries, kept
// within kPollIntervalMin..kPollIntervalMax (an answer without one keeps the
// pace); kSlowDownStep more after each "slow_down" answer or 429 for the
// rest of the sign-in, and the next gap at least the 429's Retry-After (up to
// kRetryAfterMax); transport failures in a row double the gap up to
// kFailureGapMax, and the next answer ends that.
class PollPace {
 public:
  // The wait before the next poll.
  Duration Gap() const;
  // What the last poll brought.
  void Answered(const api::PollAnswer& answer);
  void Failed(const Error& err);

 private:
  Duration interval_ = kPollInterval;
  Duration slower_ = Duration::zero();
  Duration hold_ = Duration::zero();  // a Retry-After, for the next gap only
  int failures_ = 0;
};

// Everything a sign-in touches outside itself.
struct LoginParts {
  std::function<Result<std::string>(size_t bytes)> random_hex;
  std::function<Result<std::string>(std::string_view data)> sha256_hex;
  std::function<OpenedBrowser(const std::string& url)> open_private;
  std::function<Error(const std::string& url)> open;
  // One DesktopPoll with the verifier.
  std::function<Result<api::PollAnswer>(const std::string& verifier)> poll;
  std::function<void(Duration)> sleep;
  std::function<LoginClock::time_point()> now;
  // Told when the browser had to be started with the administrator token.
  std::function<void()> started_elevated;
};

// The sign-in: a fresh verifier, its digest in the login address opened in
// the browser (a private window when `is_private`; `on_opened` hears which
// one), then polls at the PollPace until the server hands out the session
// token or `limit` has passed ("вход не завершён за <limit>"). A poll's
// failures only mean "not yet". A gap that would end past the limit is not
// waited out in full: the sign-in ends at the limit. The verifier leaves
// only in polls.
Result<std::string> B24LoginWith(const LoginParts& parts, const std::string& api, Duration limit, bool is_private,
                                 const BrowserCallback& on_opened);

}  // namespace velmo::signin

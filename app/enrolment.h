// The enrolment run's portable rules: the registration request and the
// engineer's answers to the host-name questions, the registration with its
// conflict question, the texts of the watch and the watch loop itself.
// The wizard (enrol.cpp) supplies the message boxes, the client and the
// clock; tests supply fakes.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/records.h"
#include "core/duration.h"
#include "core/result.h"

namespace velmo::app {

// A question's answer: the Yes / No / Cancel boxes; a box closed otherwise
// counts as Cancel.
enum class Reply { Yes, No, Cancel };

// The registration request before the engineer's choices: kind "pc",
// platform "windows", everything else empty or false.
api::RegisterRequest RequestTemplate();

// The question asked when a new card's host name matches a card the client
// has: client title, card title, card number ("без номера" when empty),
// this host name and, for a retired card, the line that binding revives it.
std::string confirmText(const std::string& clientTitle, const api::SetupDevice& card, const std::string& host);
// Applies the answer to that question to the request: Yes binds the card
// (its ID and kind, number, title and tariff cleared), No forces a new
// card. False for Cancel: nothing is to start.
bool applyConfirm(Reply reply, const api::SetupDevice& card, api::RegisterRequest& req);

// The question asked on a host-name conflict of the registration.
std::string conflictText(const std::string& message);

// "отменено инженером — ничего не заведено"
inline constexpr char kCancelledText[] = "отменено инженером — ничего не заведено";

// The registration: one call, and on a "hostname_dupe" conflict the
// engineer's answer (Yes binds the conflicting card, No forces a new one,
// Cancel ends with kCancelledText) and one more call whose result is
// returned as it is. `ask` blocks until the engineer has answered.
using RegisterFunc = std::function<Result<api::RegisterResponse>(const api::RegisterRequest&)>;
using AskFunc = std::function<Reply(const std::string& question)>;
Result<api::RegisterResponse> registerAsking(api::RegisterRequest req, const RegisterFunc& reg, const AskFunc& ask);

// "заведён, ждёт проверки", "молчит", "на связи", "недоступен", or the
// status itself.
std::string statusWord(const std::string& status);
// "Состояние: …" with the inventory, Bitrix24 card and agent parts.
std::string stateText(const api::DeviceState& s);
// Online, with an accepted inventory and a Bitrix24 card.
bool ready(const api::DeviceState& s);

// Bounds of the watch: the first query at once, then one every `interval`;
// the deadline is tested after each query.
struct WatchLimits {
  Duration interval = std::chrono::seconds(5);
  Duration deadline = std::chrono::seconds(300);
};
inline constexpr WatchLimits kWatchLimits{};
// The limits with VELMO_TEST_WATCH ("<interval ms>,<deadline ms>") applied:
// tests shorten the watch with it. Values can only shorten the defaults;
// anything else keeps them.
WatchLimits watchLimits(const std::optional<std::string>& env);
// A test setting in whole milliseconds (at most nine digits), or nothing.
std::optional<Duration> millisSetting(std::string_view text);

struct WatchHooks {
  std::function<Result<api::DeviceState>()> query;
  std::function<void(const std::string& text)> show;  // each state text
  std::function<void(Duration)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
};
// Queries until the device is ready (true) or the deadline has passed
// (false). Failed queries show nothing and are tried again at the next turn.
bool Watch(const WatchHooks& hooks, const WatchLimits& limits);

}  // namespace velmo::app

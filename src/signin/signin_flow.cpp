/*
 * Holds the Windows-free pieces of the browser sign-in: private-window flags by program name, hex
 * and the login address, the choice of start token, filling an open command, and the poll pace.
 * B24LoginWith derives verifier and challenge through LoginParts and opens the browser. It then
 * sleeps PollPace::Gap and polls until a token arrives or the deadline passes, feeding each answer
 * to Answered and each error to Failed.
 */
#include "signin/signin_flow.h"

#include <algorithm>

#include "api/errors.h"
#include "core/format.h"
#include "core/text.h"
#include "net/http.h"

namespace velmo::signin {

std::optional<std::string_view> privateFlag(std::string_view base) {
  for (const PrivateFlag& p : privateFlags) {
    // The comparison is exact, so the base must already be lower case and without .exe, as
    // browserBase makes it.
    if (p.base == base) return p.flag;
  }
  return std::nullopt;
}

std::string fileName(std::string_view path) {
  const size_t cut = path.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string browserBase(std::string_view path) {
  std::string name = fileName(path);
  // Example: "C:\App\Chrome.exe" gives "Chrome", then "chrome"; "OPERA.EXE" keeps its suffix and
  // becomes "opera.exe", which no table entry matches.
  if (name.size() >= 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return text::ToLower(name);
}

std::string HexLower(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

std::string LoginURL(std::string_view api, std::string_view challenge) {
  // Both parts are plain (the configured base and hex digits): no escaping.
  return Format("%s/api/v1/auth/b24/login?desktop=%s", api, challenge);
}

StartAs ChooseStart(bool haveShellToken, bool haveFilteredToken) {
  if (haveShellToken) return StartAs::ShellUser;
  if (haveFilteredToken) return StartAs::Filtered;
  return StartAs::Own;
}

std::string FillCommand(std::string_view command, std::string_view url) {
  std::string out;
  bool filled = false;
  for (size_t i = 0; i < command.size(); ++i) {
    // Every %1, %L or %l is replaced, not just the first; a lone % or one at the very end is
    // copied as it is.
    if (command[i] == '%' && i + 1 < command.size() &&
        (command[i + 1] == '1' || command[i + 1] == 'L' || command[i + 1] == 'l')) {
      out += url;
      filled = true;
      ++i;
    } else {
      out += command[i];
    }
  }
  if (!filled) {
    out += " \"";
    out += url;
    out += '"';
  }
  return out;
}

Duration PollPace::Gap() const {
  // Example: a 2s interval after one slow_down gives 7s; two transport failures double it to 28s,
  // and three would reach 56s and be cut to 30s; a longer Retry-After still wins through hold_.
  Duration gap = std::min<Duration>(interval_ + slower_, kPollGapMax);
  if (failures_ > 0) {
    Duration doubled = gap;
    for (int i = 0; i < failures_ && doubled < kFailureGapMax; ++i) doubled *= 2;
    gap = std::max<Duration>(gap, std::min<Duration>(doubled, kFailureGapMax));
  }
  return std::max(gap, hold_);
}

void PollPace::Answered(const api::PollAnswer& answer) {
  failures_ = 0;
  hold_ = Duration::zero();
  if (answer.Interval != 0) {
    // The raw seconds are clamped first to keep the conversion in range; an answer of 1 then
    // becomes 2s, and 45 becomes 30s.
    interval_ = std::clamp<Duration>(std::chrono::seconds(std::clamp<int64_t>(answer.Interval, 0, 3600)),
                                     kPollIntervalMin, kPollIntervalMax);
  }
  if (!answer.Ready && answer.Error == "slow_down") slower_ += kSlowDownStep;
}

void PollPace::Failed(const Error& err) {
  hold_ = Duration::zero();
  if (const auto* throttled = err.As<api::ThrottledError>()) {
    failures_ = 0;
    slower_ += kSlowDownStep;
    if (throttled->RetryAfter) hold_ = std::min<Duration>(*throttled->RetryAfter, kRetryAfterMax);
  } else if (err.Is<net::TransportError>()) {
    ++failures_;
  } else {
    // The server answered, if not with a poll answer.
    failures_ = 0;
  }
}

Result<std::string> B24LoginWith(const LoginParts& parts, const std::string& api, Duration limit, bool is_private,
                                 const BrowserCallback& on_opened) {
  auto verifier = parts.random_hex(kVerifierBytes);
  if (!verifier) return verifier.error();
  // The challenge is the digest of the verifier's hex text, not of its raw bytes.
  auto challenge = parts.sha256_hex(*verifier);
  if (!challenge) return challenge.error();
  const std::string url = LoginURL(api, *challenge);

  if (is_private) {
    OpenedBrowser opened = parts.open_private(url);
    if (opened.err) return Errorf("не удалось открыть браузер: %w", opened.err);
    if (on_opened) on_opened(opened.name, opened.is_private);
    if (opened.elevated && parts.started_elevated) parts.started_elevated();
  } else if (Error err = parts.open(url)) {
    return Errorf("не удалось открыть браузер: %w", err);
  }

  const LoginClock::time_point start = parts.now();
  // The deadline saturates at the clock's maximum when start plus limit would overflow; a negative
  // limit counts as zero, so the loop never runs and the call fails at once.
  const LoginClock::time_point deadline =
      limit >= LoginClock::time_point::max() - start
          ? LoginClock::time_point::max()
          : start + std::chrono::duration_cast<LoginClock::duration>(std::max(limit, Duration::zero()));
  // A poll that began before the deadline is waited for, so the call may end
  // a poll's length after it.
  PollPace pace;
  for (LoginClock::time_point now = parts.now(); now < deadline; now = parts.now()) {
    const Duration gap = pace.Gap();
    // Example: with 10s left and a 28s gap, it sleeps 10s and ends with the timeout error without
    // polling again.
    if (deadline - now < gap) {
      // No poll fits before the limit at the server's pace.
      parts.sleep(deadline - now);
      break;
    }
    parts.sleep(gap);
    auto answer = parts.poll(*verifier);
    if (!answer) {
      pace.Failed(answer.error());
      continue;
    }
    if (answer->Ready) return answer->Token;
    pace.Answered(*answer);
  }
  return Errorf("вход не завершён за %v", limit);
}

}  // namespace velmo::signin

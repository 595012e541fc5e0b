// The engineer's sign-in through the portal in a browser: B24Login and the
// system pieces it is made of (random source, SHA-256, the browser, the
// server poll).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/duration.h"
#include "core/result.h"
#include "signin/signin_flow.h"

namespace velmo::signin {

// Signs in through the server at `api`: see B24LoginWith. Blocks for up to
// `limit` plus one poll; never call it on the window thread. `on_opened`
// (may be empty) runs on the calling thread, once, after a private-window
// attempt opened a browser.
// `on_elevated` hears when the browser had to run with the administrator token.
Result<std::string> B24Login(const std::string& api, Duration limit, bool is_private, const BrowserCallback& on_opened,
                             const std::function<void()>& on_elevated = {});

// The real parts: the system's random source and SHA-256, the browsers of
// this machine, an API client for `api` without a token, the thread's sleep
// and the steady clock.
LoginParts SystemLoginParts(const std::string& api);

// `n` bytes from the system's preferred random generator, as 2n lower-case
// hex digits.
Result<std::string> RandomHex(size_t n);
// SHA-256 of `data` as 64 lower-case hex digits.
Result<std::string> Sha256Hex(std::string_view data);

}  // namespace velmo::signin

// Opening the sign-in page: in a private window of a known browser when one
// can be found (the default https browser first, then the usual ones in
// browserOrder), otherwise through the shell in whatever browser is set.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "signin/signin_flow.h"

namespace velmo::signin {

// Opens `url` in a private window if any known browser starts; otherwise
// with the program registered for https, named kDefaultBrowserName and not
// private; otherwise through the shell. Every start is made unelevated as
// ChooseStart says; `elevated` tells when it could not be. The error is
// the shell's, set only when nothing opened.
OpenedBrowser OpenBrowserPrivate(const std::string& url);

// The shell's "open" on `url`: the user's browser, ordinary window.
Error OpenBrowser(const std::string& url);

// The user's default https browser when it is a known one whose program
// exists: its path and private-window flag.
struct DefaultBrowser {
  std::string path;
  std::string flag;
};
std::optional<DefaultBrowser> defaultBrowser();

// `exe` (a file name such as "msedge.exe") along PATH, else from the App
// Paths registration (64-bit view, then 32-bit); "<exe> не найден" if neither.
Result<std::string> findBrowser(const std::string& exe);

// Starts `path` with `args`, window hidden, without waiting, unelevated
// where it can (ChooseStart); true when it ran with the administrator token.
Result<bool> start(const std::string& path, const std::vector<std::string>& args);

}  // namespace velmo::signin

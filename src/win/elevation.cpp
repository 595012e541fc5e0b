/*
 * Asks the process token for its TokenElevation record; a failure to open or to query the token
 * counts as not elevated.
 */
#include "win/elevation.h"

#include "win/handle.h"

namespace velmo::win {

bool TokenElevated(HANDLE token) {
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size)) return false;
  return elevation.TokenIsElevated != 0;
}

bool Elevated() {
  win::Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
  return TokenElevated(token.get());
}

}  // namespace velmo::win

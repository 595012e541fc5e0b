// The computer's number on the desktop: drawn into the top right corner of the
// user's wallpaper, redrawn by the agent at every logon, and taken back when
// another tool shows the number instead. Texts are UTF-8.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace velmo::wallpaper {

// Stamps `number` onto the wallpaper of the user the program runs as: the
// picture in place before the first stamping (remembered in
// HKCU\Software\Velmo\OriginalWallpaper), or a dark canvas of the screen's
// size, gets a translucent box with the number in white; the result goes to
// %LOCALAPPDATA%\Velmo\wallpaper.jpg, which becomes the wallpaper.
// An empty number fails at once and changes nothing.
Error Apply(const std::string& number);

// Registers the machine-wide autorun (HKLM Run value "VelmoNumber") that
// starts the installed agent at `agentPath` with the argument "wallpaper" at
// every logon. An existing value is overwritten; the registry's error is
// returned unchanged.
Error Autorun(const std::string& agentPath);

// Removes the autorun and gives every loaded user hive back the wallpaper
// remembered before the first stamping. Never fails: returns the messages of
// what succeeded, in order (possibly none).
std::vector<std::string> Restore();

}  // namespace velmo::wallpaper

// The machine the wizard runs on, as the tool procedures see it: files and
// environment through the W APIs, the deployment's downloads, msiexec and
// service restarts, the removal of foreign VNC servers, the wallpaper
// restore and the machine-wide Run key.
#pragma once

#include <windows.h>

#include "deploy/machine.h"

namespace velmo::deploy {

// One object for the whole program; it holds no state of its own.
Machine& SystemMachine();

}  // namespace velmo::deploy

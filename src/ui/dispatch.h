// The hand-off to the window thread: background tasks queue closures that the
// window thread runs one at a time, in queue order, from its message loop.
#pragma once

#include <functional>

namespace velmo::ui {

// Called once on the window thread before any Sync.
void InstallDispatcher();
// Queues `fn` for the window thread. Callable from any thread. Returns false
// (and drops `fn`) when the window thread is gone.
bool Sync(std::function<void()> fn);
// Runs queued closures now (tests and modal loops); window thread only.
void DrainQueued();
// Marks the window thread as gone: later Sync calls drop their closures.
void ShutdownDispatcher();

}  // namespace velmo::ui

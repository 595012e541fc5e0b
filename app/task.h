// Background tasks of the wizard. A task gets copies of what it needs when it
// starts and hands its results back with ui::Sync; it never touches a widget.
// Tasks are detached: closing the window ends the process without them.
#pragma once

#include <thread>
#include <utility>

namespace velmo::app {

template <class F>
void Go(F&& fn) {
  std::thread(std::forward<F>(fn)).detach();
}

}  // namespace velmo::app

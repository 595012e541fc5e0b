#include "ui/dispatch.h"

#include <windows.h>

#include <chrono>
#include <deque>
#include <mutex>

namespace velmo::ui {
namespace {

constexpr UINT kRunQueued = WM_APP + 1;
// A burst of results is applied in slices of about this long: the rest is
// woken again behind it, and calls from other threads and programs (sent
// messages) are answered in between, so a burst never holds the window.
constexpr auto kDrainSlice = std::chrono::milliseconds(15);

struct Queue {
  std::mutex mu;
  std::deque<std::function<void()>> items;
  HWND sink = nullptr;      // message-only window of the window thread
  bool wakePending = false; // one posted message drains what is queued
  bool closed = false;
};

Queue& TheQueue() {
  // Never destroyed: background threads may still call Sync while the
  // process ends, and must find a valid (closed) queue.
  static Queue* q = new Queue;
  return *q;
}

// Runs queued closures until the queue is empty or `slice` has passed;
// then, with closures left, wakes the window thread again for the rest.
void Drain(std::chrono::steady_clock::duration slice) {
  Queue& q = TheQueue();
  const auto until = std::chrono::steady_clock::now() + slice;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(q.mu);
      if (q.items.empty()) {
        q.wakePending = false;
        return;
      }
      // A failed post keeps draining here: nothing may stay queued unwoken.
      if (std::chrono::steady_clock::now() >= until && q.sink != nullptr &&
          PostMessageW(q.sink, kRunQueued, 0, 0) != FALSE) {
        q.wakePending = true;
        return;
      }
      fn = std::move(q.items.front());
      q.items.pop_front();
    }
    fn();  // outside the lock: it may queue more, or open a modal box
  }
}

LRESULT CALLBACK SinkProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kRunQueued) {
    Drain(kDrainSlice);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

void InstallDispatcher() {
  Queue& q = TheQueue();
  WNDCLASSW wc{};
  wc.lpfnWndProc = SinkProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"VelmoDispatch";
  RegisterClassW(&wc);
  HWND sink = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              wc.hInstance, nullptr);
  std::lock_guard<std::mutex> lock(q.mu);
  q.sink = sink;
  q.closed = false;
}

bool Sync(std::function<void()> fn) {
  Queue& q = TheQueue();
  std::unique_lock<std::mutex> lock(q.mu);
  if (q.closed || q.sink == nullptr) return false;
  q.items.push_back(std::move(fn));
  if (!q.wakePending) {
    // A failed post (the window is gone or its queue is full) leaves the
    // closure queued; the next Sync tries to wake the thread again.
    q.wakePending = PostMessageW(q.sink, kRunQueued, 0, 0) != FALSE;
  }
  return true;
}

// Tests and modal loops want everything queued run now.
void DrainQueued() { Drain(std::chrono::hours(24)); }

void ShutdownDispatcher() {
  Queue& q = TheQueue();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(q.mu);
    q.closed = true;
    dropped.swap(q.items);
    if (q.sink) DestroyWindow(q.sink);
    q.sink = nullptr;
  }
}

}  // namespace velmo::ui

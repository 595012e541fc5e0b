// Background tasks of the wizard. A task gets copies of what it needs when it
// starts and hands its results back with ui::Sync; it never touches a widget.
// Tasks are detached: closing the window ends the process without them.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace velmo::app {

template <class F>
void Go(F&& fn) {
  std::thread(std::forward<F>(fn)).detach();
}

// A queue of one slot: one thread puts a value, another waits for it.
template <class T>
class OneSlot {
 public:
  void Put(T value) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      value_ = std::move(value);
    }
    cv_.notify_one();
  }
  // Blocks until a value was put. Used only where the engineer answers: the
  // wait ends with the answer or with the process.
  T Take() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

}  // namespace velmo::app

// The log callback every long step writes its progress through: a format and
// its arguments, one call per line. The wizard's implementation stamps and
// appends it to the log pane; the deployment wraps it to collect a report.
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <utility>

#include "core/format.h"

namespace velmo {

class LogFunc {
 public:
  using Sink = std::function<void(std::string_view format, std::span<const FmtArg> args)>;

  LogFunc() = default;
  explicit LogFunc(Sink sink) : sink_(std::move(sink)) {}

  template <class... A>
  void operator()(std::string_view format, const A&... args) const {
    const FmtArg list[] = {FmtArg(args)..., FmtArg("")};
    Forward(format, std::span<const FmtArg>(list, sizeof...(A)));
  }
  // Hands an already collected argument list on unchanged.
  void Forward(std::string_view format, std::span<const FmtArg> args) const {
    if (sink_) sink_(format, args);
  }
  explicit operator bool() const { return static_cast<bool>(sink_); }

 private:
  Sink sink_;
};

}  // namespace velmo

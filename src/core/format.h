// printf-style messages without C varargs: %s (text), %d (integer),
// %v (default text form: an error's message, a duration's compact text),
// %w (a wrapped error's message; Errorf keeps the error as the cause), %%.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/duration.h"
#include "core/error.h"

namespace velmo {

// One formatting argument. It owns a copy of what it prints, so argument
// lists can be kept and formatted later.
class FmtArg {
 public:
  enum class Kind { Text, Int, Uint, Bool, Err };

  FmtArg(std::string_view s) : kind_(Kind::Text), text_(s) {}  // NOLINT
  FmtArg(const std::string& s) : kind_(Kind::Text), text_(s) {}  // NOLINT
  FmtArg(const char* s) : kind_(Kind::Text), text_(s ? s : "") {}  // NOLINT
  FmtArg(bool b) : kind_(Kind::Bool), int_(b ? 1 : 0) {}  // NOLINT
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          !std::is_same_v<I, char>, int> = 0>
  FmtArg(I i)  // NOLINT
      : kind_(std::is_signed_v<I> ? Kind::Int : Kind::Uint),
        int_(static_cast<int64_t>(i)),
        uint_(static_cast<uint64_t>(i)) {}
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)  // NOLINT
      : kind_(Kind::Text), text_(DurationText(std::chrono::duration_cast<Duration>(d))) {}
  FmtArg(const Error& e) : kind_(Kind::Err), text_(e.Message()), err_(e) {}  // NOLINT

  Kind kind() const { return kind_; }
  const Error& error() const { return err_; }
  // The default text form (%v and %s).
  std::string Text() const;

 private:
  Kind kind_;
  std::string text_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  Error err_;
};

using FmtArgs = std::vector<FmtArg>;

// Formats `format` with `args`. A verb without an argument prints
// "%!v(MISSING)"; surplus arguments are appended as "%!(EXTRA ...)", so a
// wrong call shows in the text instead of crashing.
std::string FormatArgs(std::string_view format, std::span<const FmtArg> args);

template <class... A>
std::string Format(std::string_view format, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg("")};
  return FormatArgs(format, std::span<const FmtArg>(list, sizeof...(A)));
}

// An error with the formatted message; the argument printed by the first %w
// becomes its cause.
Error ErrorfArgs(std::string_view format, std::span<const FmtArg> args);

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg("")};
  return ErrorfArgs(format, std::span<const FmtArg>(list, sizeof...(A)));
}

}  // namespace velmo

/*
 * Builds printf-style messages from a format string and a list of FmtArg values, with no C
 * varargs. FormatImpl walks the format once and takes arguments in order for each verb. Misuse
 * shows up in the output text instead of failing: a wrong kind, a missing argument or extra
 * arguments. FormatArgs and ErrorfArgs both call it, and ErrorfArgs also collects the first error
 * printed by %w so it can become the new error's cause.
 */
#include "core/format.h"

namespace velmo {

std::string FmtArg::Text() const {
  switch (kind_) {
    case Kind::Int: return std::to_string(int_);
    case Kind::Uint: return std::to_string(uint_);
    // Bool keeps its value in int_ as 0 or 1.
    case Kind::Bool: return int_ ? "true" : "false";
    case Kind::Text:
    case Kind::Err: break;
  }
  // Text and Err print the stored text_, which for an error is its message.
  return text_;
}

namespace {

std::string FormatImpl(std::string_view format, std::span<const FmtArg> args, Error* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A '%' as the last character is copied literally, so "50%" prints "50%".
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Only real verbs take an argument through `next`, and "%%" takes none.
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    switch (verb) {
      case 'd':
        if (a.kind() == FmtArg::Kind::Int || a.kind() == FmtArg::Kind::Uint) {
          out += a.Text();
        } else {
          // For example, Format("%d", "x") gives "%!d(x)".
          out += "%!d(" + a.Text() + ")";
        }
        break;
      case 'w':
        // Once *wrapped is set it stays set, so only the first Err argument under %w becomes the
        // cause; other kinds under %w are printed and nothing more.
        if (wrapped != nullptr && !*wrapped && a.kind() == FmtArg::Kind::Err) *wrapped = a.error();
        out += a.Text();
        break;
      case 's':
      case 'v':
        out += a.Text();
        break;
      default:
        out += "%!";
        out += verb;
        out += "(" + a.Text() + ")";
    }
  }
  // For example, Format("a", 1, 2) gives "a%!(EXTRA 1, 2)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].Text();
    }
    out += ")";
  }
  return out;
}

}  // namespace

std::string FormatArgs(std::string_view format, std::span<const FmtArg> args) {
  return FormatImpl(format, args, nullptr);
}

Error ErrorfArgs(std::string_view format, std::span<const FmtArg> args) {
  Error cause;
  std::string msg = FormatImpl(format, args, &cause);
  if (cause) return Error::Wrap(std::move(msg), std::move(cause));
  return Error::New(std::move(msg));
}

}  // namespace velmo

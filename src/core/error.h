// Errors as values. An Error is either empty (success) or carries a message,
// an optional wrapped cause and an optional typed detail that callers find
// with As<T>() anywhere in the chain, without parsing text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace velmo {

// Base of every typed error detail (RetiredError, ConflictError, ...).
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  // A plain error with a message.
  static Error New(std::string message);
  // An error with a typed detail; the message is what the engineer sees.
  template <class Detail>
  static Error Typed(std::string message, Detail detail) {
    return Error(std::move(message), Error(),
                 std::make_shared<const Detail>(std::move(detail)));
  }
  // A new message around a cause ("step: cause"); the cause stays reachable.
  static Error Wrap(std::string message, Error cause);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text; empty for no error.
  const std::string& Message() const;
  // The wrapped error, or an empty Error.
  Error Cause() const;

  // The first detail of type T in this error or any error it wraps.
  template <class T>
  const T* As() const;
  template <class T>
  bool Is() const { return As<T>() != nullptr; }

  // True when both are the same error value (the same creation), as for
  // package-level sentinel errors such as ErrNotEnrolled.
  bool Same(const Error& other) const { return node_ == other.node_; }
  // True when `target` is this error or anywhere in its chain.
  bool Contains(const Error& target) const;

 private:
  struct Node;
  Error(std::string message, Error cause, std::shared_ptr<const ErrorDetail> detail);
  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  std::string message;
  Error cause;
  std::shared_ptr<const ErrorDetail> detail;
};

template <class T>
const T* Error::As() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (auto* d = dynamic_cast<const T*>(n->detail.get())) return d;
  }
  return nullptr;
}

}  // namespace velmo

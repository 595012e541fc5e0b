/*
 * Builds and walks Error chains. A non-empty Error shares one immutable Node holding its message,
 * cause and detail. Copying an Error copies only the shared pointer, and an error's identity is
 * the address of its Node.
 */
#include "core/error.h"

namespace velmo {

Error::Error(std::string message, Error cause, std::shared_ptr<const ErrorDetail> detail)
    : node_(std::make_shared<const Node>(Node{std::move(message), std::move(cause), std::move(detail)})) {}

Error Error::New(std::string message) { return Error(std::move(message), Error(), nullptr); }

Error Error::Wrap(std::string message, Error cause) {
  return Error(std::move(message), std::move(cause), nullptr);
}

const std::string& Error::Message() const {
  // Success returns a reference to this one static empty string, so callers always get a valid
  // reference.
  static const std::string empty;
  return node_ ? node_->message : empty;
}

Error Error::Cause() const { return node_ ? node_->cause : Error(); }

// Compares Node addresses, not text, so a separate error with the same message does not match. An
// empty target never matches.
bool Error::Contains(const Error& target) const {
  if (!target) return false;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace velmo

/*
 * Only a RetiredError with Named set and a Wipe of exactly agent or all becomes an order; any
 * other error gives none.
 */
#include "lifecycle/retire.h"

#include "api/errors.h"

namespace velmo::lifecycle {

std::optional<Order> OrderOf(const Error& err) {
  const auto* retired = err.As<api::RetiredError>();
  if (retired == nullptr || !retired->Named) return std::nullopt;
  if (retired->Wipe == "agent") return Order{Scope::Agent, retired->Message};
  if (retired->Wipe == "all") return Order{Scope::All, retired->Message};
  return std::nullopt;
}

}  // namespace velmo::lifecycle

#include "api/errors.h"

#include <initializer_list>
#include <utility>

#include <nlohmann/json.hpp>

namespace velmo::api {
namespace {

using Json = nlohmann::json;

Json ParseOrDiscard(std::string_view body) {
  return Json::parse(body, nullptr, /*allow_exceptions=*/false);
}

// The body's "detail" object, when the body has exactly the shape
// {"detail": {<texts>}}: not JSON, another type at any level or a member
// that is not a text discards it. Absent or null parts count as empty.
bool DetailTexts(std::string_view body, std::initializer_list<std::pair<const char*, std::string*>> members) {
  const Json doc = ParseOrDiscard(body);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return false;
  if (doc.is_null()) return true;
  auto d = doc.find("detail");
  if (d == doc.end() || d->is_null()) return true;
  if (!d->is_object()) return false;
  for (const auto& [key, out] : members) {
    auto m = d->find(key);
    if (m != d->end() && !m->is_null() && !m->is_string()) return false;
  }
  for (const auto& [key, out] : members) {
    auto m = d->find(key);
    if (m != d->end() && m->is_string()) *out = m->get<std::string>();
  }
  return true;
}

}  // namespace

std::string trimDetail(std::string_view body) {
  const Json doc = ParseOrDiscard(body);
  if (!doc.is_discarded() && doc.is_object()) {
    auto d = doc.find("detail");
    if (d != doc.end() && !d->is_null()) {
      if (d->is_string()) return d->get<std::string>();
      try {
        return d->dump();
      } catch (const Json::exception&) {
        // Falls back to the raw body below.
      }
    }
  }
  return std::string(body.substr(0, kDetailBytes));
}

Error retiredFrom(std::string_view body) {
  RetiredError e("all", kRetiredMessage);
  std::string uninstall, message;
  if (DetailTexts(body, {{"uninstall", &uninstall}, {"message", &message}})) {
    if (!uninstall.empty()) e.Wipe = uninstall;
    if (!message.empty()) e.Message = message;
  }
  std::string text = e.Message;
  return Error::Typed(std::move(text), std::move(e));
}

Error conflictFrom(std::string_view body) {
  ConflictError e;
  e.Message = trimDetail(body);
  ConflictError got;
  if (DetailTexts(body, {{"code", &got.Code},
                         {"message", &got.Message},
                         {"device_id", &got.DeviceID},
                         {"number", &got.Number},
                         {"title", &got.Title},
                         {"kind", &got.Kind},
                         {"status", &got.Status}}) &&
      !got.Code.empty()) {
    if (got.Message.empty()) got.Message = e.Message;
    e = std::move(got);
  }
  std::string text = e.Message;
  return Error::Typed(std::move(text), std::move(e));
}

}  // namespace velmo::api

#include "api/errors.h"

#include <initializer_list>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.h"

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

// Whether `value` nests more than `limit` levels, found without recursion.
bool DeeperThan(const Json& value, size_t limit) {
  std::vector<std::pair<const Json*, size_t>> todo = {{&value, 1}};
  while (!todo.empty()) {
    const auto [v, depth] = todo.back();
    todo.pop_back();
    if (depth > limit) return true;
    if (v->is_structured()) {
      for (const Json& child : *v) todo.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

// The start of a body as text: valid UTF-8, whole characters only. A few
// bytes more than needed are looked at, so a character the limit falls
// into is seen whole and then left out.
std::string RawDetail(std::string_view body) {
  const std::string valid = text::ToValidUtf8(body.substr(0, kDetailBytes + 4));
  return std::string(text::CutUtf8(valid, kDetailBytes));
}

}  // namespace

std::string trimDetail(std::string_view body) {
  const Json doc = ParseOrDiscard(body);
  if (!doc.is_discarded() && doc.is_object()) {
    auto d = doc.find("detail");
    if (d != doc.end() && !d->is_null()) {
      if (d->is_string()) return d->get<std::string>();
      if (!DeeperThan(*d, kDetailDepth)) {
        try {
          return d->dump();
        } catch (const Json::exception&) {
          // Falls back to the raw body below.
        }
      }
    }
  }
  return RawDetail(body);
}

Error retiredFrom(std::string_view body) {
  RetiredError e("all", kRetiredMessage);
  std::string uninstall, message;
  if (DetailTexts(body, {{"uninstall", &uninstall}, {"message", &message}})) {
    if (!uninstall.empty()) {
      e.Wipe = uninstall;
      e.Named = true;
    }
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

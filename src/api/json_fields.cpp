/*
 * Builds answer errors that name a member and the type found in it, and reads one answer object
 * through Fields, whose reads fill the caller's variable only when the member has the wanted type.
 * Each read goes through Member, which checks err_ first, so after the first failure every later
 * read is skipped and Done returns that first error. Parse and Encode turn nlohmann exceptions
 * into Error values, so none escape to the caller.
 */
#include "api/json_fields.h"

#include <limits>

#include "core/format.h"
#include "core/result.h"

namespace velmo::api::json {
namespace {

std::string_view KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "текст";
    case Json::value_t::boolean: return "логическое значение";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "целое число";
    case Json::value_t::number_float: return "дробное число";
    case Json::value_t::object: return "объект";
    case Json::value_t::array: return "массив";
    case Json::value_t::null: return "null";
    // The default branch covers the remaining types, discarded and binary.
    default: return "неизвестное значение";
  }
}

}  // namespace

Error WrongType(std::string_view where, const Json& found, std::string_view wanted) {
  // An empty where means the answer itself, so the message names no field.
  if (where.empty()) return Errorf("ответ сервера: %s вместо %s", KindName(found), wanted);
  return Errorf("ответ сервера: поле «%s»: %s вместо %s", where, KindName(found), wanted);
}

Error Missing(std::string_view where) { return Errorf("ответ сервера: нет поля «%s»", where); }

Fields::Fields(const Json& object, std::string where) : object_(object), where_(std::move(where)) {
  // A null object counts as empty rather than wrong: Member then finds nothing, and every field
  // keeps its value.
  if (!object_.is_object() && !object_.is_null()) err_ = WrongType(where_, object_, "объекта");
}

std::string Fields::Path(const char* key) const {
  return where_.empty() ? std::string(key) : where_ + "." + key;
}

const Json* Fields::Member(const char* key) {
  if (err_ || !object_.is_object()) return nullptr;
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

Fields& Fields::Text(const char* key, std::string& out) {
  if (const Json* m = Member(key)) {
    if (m->is_string()) {
      out = m->get_ref<const std::string&>();
    } else {
      err_ = WrongType(Path(key), *m, "текста");
    }
  }
  return *this;
}

Fields& Fields::Bool(const char* key, bool& out) {
  if (const Json* m = Member(key)) {
    if (m->is_boolean()) {
      out = m->get<bool>();
    } else {
      err_ = WrongType(Path(key), *m, "логического значения");
    }
  }
  return *this;
}

Fields& Fields::Int(const char* key, int64_t& out) {
  if (const Json* m = Member(key)) {
    // nlohmann stores non-negative integers as unsigned, so both kinds are accepted. An unsigned
    // value above INT64_MAX, such as 9223372036854775808, is reported as out of range rather than
    // as a wrong type.
    if (m->is_number_integer() && !m->is_number_unsigned()) {
      out = m->get<int64_t>();
    } else if (m->is_number_unsigned() &&
               m->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(m->get<uint64_t>());
    } else if (m->is_number_unsigned()) {
      err_ = Errorf("ответ сервера: поле «%s»: число вне допустимого диапазона", Path(key));
    } else {
      err_ = WrongType(Path(key), *m, "целого числа");
    }
  }
  return *this;
}

Fields& Fields::Int(const char* key, int& out) {
  // Starting from out means an absent member leaves it unchanged. A value of 3000000000 passes the
  // 64-bit read and is refused here as out of range.
  int64_t wide = out;
  Int(key, wide);
  if (err_) return *this;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    err_ = Errorf("ответ сервера: поле «%s»: число вне допустимого диапазона", Path(key));
    return *this;
  }
  out = static_cast<int>(wide);
  return *this;
}

Fields& Fields::TextList(const char* key, std::vector<std::string>& out) {
  if (const Json* m = Member(key)) {
    if (!m->is_array()) {
      err_ = WrongType(Path(key), *m, "массива");
      return *this;
    }
    // Elements go into a local list, which is moved into out only when every element is text, so a
    // bad element at [3] leaves out as it was.
    std::vector<std::string> list;
    for (size_t i = 0; i < m->size(); ++i) {
      const Json& e = (*m)[i];
      if (!e.is_string()) {
        err_ = WrongType(Path(key) + "[" + std::to_string(i) + "]", e, "текста");
        return *this;
      }
      list.push_back(e.get<std::string>());
    }
    out = std::move(list);
  }
  return *this;
}

Error Parse(std::string_view body, Json& out) {
  try {
    out = Json::parse(body);
    return {};
  } catch (const Json::parse_error& e) {
    return NotJson(e.byte);
  } catch (const Json::exception&) {
    return Error::New("ответ сервера — не JSON");
  }
}

Error NotJson(uint64_t byte) { return Errorf("ответ сервера — не JSON (ошибка в байте %d)", byte); }

Result<std::string> Encode(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception&) {
    return Error::New("запрос не кодируется в JSON");
  }
}

}  // namespace velmo::api::json

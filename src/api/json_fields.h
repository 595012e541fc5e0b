// Reading the server's JSON answers into records, one rule for all of them:
// unknown members are ignored, missing or null members leave the field as
// it was (empty, false, 0), and a member of the wrong type is an error that
// names it ("ответ сервера: поле «deploy.vnc_port»: текст вместо целого
// числа"). Internal to the client; nlohmann exceptions never leave here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/result.h"

namespace velmo::api::json {

using Json = nlohmann::json;

// "поле «where»: <found> вместо <wanted>" as an answer error.
Error WrongType(std::string_view where, const Json& found, std::string_view wanted);
// "нет поля «where»": a member the caller cannot do without is missing,
// null or empty.
Error Missing(std::string_view where);

// Walks the members of one answer object. The first problem is kept and
// reported by Done(); later reads after a problem do nothing.
class Fields {
 public:
  // `where` is the object's own path in the answer ("" for the answer itself).
  Fields(const Json& object, std::string where);

  Fields& Text(const char* key, std::string& out);
  Fields& Bool(const char* key, bool& out);
  Fields& Int(const char* key, int64_t& out);
  Fields& Int(const char* key, int& out);
  // A nested record, read with its own Decode overload.
  template <class T>
  Fields& Record(const char* key, T& out) {
    if (const Json* m = Member(key)) {
      if (Error e = Decode(*m, Path(key), out)) err_ = std::move(e);
    }
    return *this;
  }
  Fields& TextList(const char* key, std::vector<std::string>& out);

  Error Done() { return std::move(err_); }

 private:
  // The member when present and not null and no problem occurred before.
  const Json* Member(const char* key);
  std::string Path(const char* key) const;

  const Json& object_;
  std::string where_;
  Error err_;
};

template <class T>
Error DecodeList(const Json& value, std::string_view where, std::vector<T>& out);

// A list of records, so that answers that are arrays decode like records.
template <class T>
Error Decode(const Json& value, std::string_view where, std::vector<T>& out) {
  return DecodeList(value, where, out);
}

// A list of records: every element decoded with Decode(element, "[i]", T&).
template <class T>
Error DecodeList(const Json& value, std::string_view where, std::vector<T>& out) {
  if (value.is_null()) return {};
  if (!value.is_array()) return WrongType(where, value, "массива");
  // Grown one decoded element at a time: memory follows what has been
  // checked, not what the answer claims (a megabyte of "0," would otherwise
  // ask for half a million records before the first is looked at).
  std::vector<T> list;
  for (size_t i = 0; i < value.size(); ++i) {
    T element{};
    if (Error e = Decode(value[i], std::string(where) + "[" + std::to_string(i) + "]", element)) {
      return e;
    }
    list.push_back(std::move(element));
  }
  out = std::move(list);
  return {};
}

// Parses `body` and decodes it into `out` only when all of it fits; on any
// problem `out` keeps what it held. A body that is JSON null changes nothing.
template <class T>
Error DecodeAnswer(std::string_view body, T& out);

// The parse step of DecodeAnswer, with the parser's complaint reduced to its
// position (the text around it could be anything the server sent).
Error Parse(std::string_view body, Json& out);

template <class T>
Error DecodeAnswer(std::string_view body, T& out) {
  Json doc;
  if (Error e = Parse(body, doc)) return e;
  if (doc.is_null()) return {};
  T decoded{};
  if (Error e = Decode(doc, "", decoded)) return e;
  out = std::move(decoded);
  return {};
}

// Encodes `value` as compact UTF-8 JSON. Bytes of a text that are not UTF-8
// (a process's output, a cut message) become U+FFFD, so one bad line never
// keeps a whole report from being sent.
Result<std::string> Encode(const Json& value);

}  // namespace velmo::api::json

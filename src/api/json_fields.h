// Reading the server's JSON answers into records, one rule for all of them:
// unknown members are ignored, missing or null members leave the field as
// it was (empty, false, 0), and a member of the wrong type is an error that
// names it ("ответ сервера: поле «deploy.vnc_port»: текст вместо целого
// числа"). Internal to the client; nlohmann exceptions never leave here.
#pragma once

#include <cstddef>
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
// "ответ сервера — не JSON (ошибка в байте <byte>)".
Error NotJson(uint64_t byte);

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

// One member of a flat record: a text or a flag.
template <class T>
struct FlatField {
  const char* key;
  std::string T::*text = nullptr;  // a text member, or
  bool T::*flag = nullptr;         // a flag member
};

// A flat record read from a parsed value with Fields, member by member in
// the table's order.
template <class T, size_t N>
Error DecodeFlat(const Json& value, std::string_view where, const FlatField<T> (&fields)[N], T& out) {
  Fields f(value, std::string(where));
  for (const FlatField<T>& field : fields) {
    if (field.text) f.Text(field.key, out.*field.text);
    else f.Bool(field.key, out.*field.flag);
  }
  return f.Done();
}

namespace internal {

// SAX reader of an answer that is a list of flat records. The same rules and
// messages as DecodeAnswer over DecodeList and DecodeFlat: the last of
// repeated members counts, the first wrong member in table order of the
// first wrong record is the error, and a body that is not JSON is that error
// whatever came before.
template <class T, size_t N>
class FlatListReader {
 public:
  using value_t = Json::value_t;
  explicit FlatListReader(const FlatField<T> (&fields)[N]) : fields_(fields) {}

  bool null() { return scalar(value_t::null, nullptr, false); }
  bool boolean(bool v) { return scalar(value_t::boolean, nullptr, v); }
  bool number_integer(Json::number_integer_t) { return scalar(value_t::number_integer, nullptr, false); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(value_t::number_unsigned, nullptr, false); }
  bool number_float(Json::number_float_t, const std::string&) { return scalar(value_t::number_float, nullptr, false); }
  bool string(std::string& v) { return scalar(value_t::string, &v, false); }
  bool binary(Json::binary_t&) { return scalar(value_t::binary, nullptr, false); }
  bool start_object(std::size_t) { return open(value_t::object); }
  bool start_array(std::size_t) { return open(value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (skip_ == 0 && depth_ == 2) {
      member_ = -1;
      for (size_t i = 0; i < N; ++i) {
        if (k == fields_[i].key) member_ = static_cast<int>(i);
      }
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    parseFailedAt_ = position;
    parseFailed_ = true;
    return false;
  }

  // The outcome once the whole body was read.
  Error Finish(std::vector<T>& out) {
    if (parseFailed_) return NotJson(parseFailedAt_);
    if (top_ == value_t::null) return {};
    if (top_ != value_t::array) return WrongType("", Json(top_), "массива");
    if (err_) return std::move(err_);
    out = std::move(list_);
    return {};
  }

 private:
  struct Slot {
    value_t type = value_t::discarded;  // not seen
    std::string text;
    bool flag = false;
  };

  std::string where() const { return "[" + std::to_string(list_.size()) + "]"; }

  // A value at depth 0 is the answer, at 1 a record, at 2 a member.
  bool scalar(value_t type, std::string* text, bool flag) {
    if (skip_ > 0) return true;
    if (depth_ == 0) {
      top_ = type;
    } else if (depth_ == 1) {
      // A record that is not an object; null is an empty record.
      if (type == value_t::null) {
        if (!err_) list_.emplace_back();
      } else if (!err_) {
        err_ = WrongType(where(), Json(type), "объекта");
      }
    } else if (depth_ == 2 && member_ >= 0) {
      Slot& slot = slots_[static_cast<size_t>(member_)];
      slot.type = type;
      if (text) slot.text = std::move(*text);
      slot.flag = flag;
    }
    return true;
  }

  bool open(value_t type) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (depth_ == 0) {
      top_ = type;
      if (type != value_t::array) skip_ = 1;
      else depth_ = 1;
      return true;
    }
    if (depth_ == 1 && type == value_t::object) {
      depth_ = 2;
      member_ = -1;
      for (Slot& slot : slots_) slot.type = value_t::discarded;
      return true;
    }
    // A record that is an array, or a member that holds a container.
    if (depth_ == 1) {
      if (!err_) err_ = WrongType(where(), Json(type), "объекта");
    } else if (member_ >= 0) {
      slots_[static_cast<size_t>(member_)].type = type;
    }
    skip_ = 1;
    return true;
  }

  bool close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (depth_ == 2) {
      depth_ = 1;
      finishRecord();
    } else {
      depth_ = 0;
    }
    return true;
  }

  void finishRecord() {
    if (err_) return;
    T record{};
    // The member's path is made only for an error: lists run to thousands
    // of records, and two strings per member were a third of the reading.
    auto path = [&](const FlatField<T>& field) { return where() + "." + field.key; };
    for (size_t i = 0; i < N; ++i) {
      Slot& slot = slots_[i];
      if (slot.type == value_t::discarded || slot.type == value_t::null) continue;
      const FlatField<T>& field = fields_[i];
      if (field.text) {
        if (slot.type != value_t::string) {
          err_ = WrongType(path(field), Json(slot.type), "текста");
          return;
        }
        record.*field.text = std::move(slot.text);
      } else {
        if (slot.type != value_t::boolean) {
          err_ = WrongType(path(field), Json(slot.type), "логического значения");
          return;
        }
        record.*field.flag = slot.flag;
      }
    }
    list_.push_back(std::move(record));
  }

  const FlatField<T> (&fields_)[N];
  Slot slots_[N];
  int depth_ = 0;
  int skip_ = 0;       // levels inside a value that is not read
  int member_ = -1;    // the field of the current member, -1 when unknown
  value_t top_ = value_t::discarded;
  std::vector<T> list_;
  Error err_;
  bool parseFailed_ = false;
  std::size_t parseFailedAt_ = 0;
};

}  // namespace internal

// An answer that is a list of flat records, read as it is parsed: the
// outcome of DecodeAnswer over DecodeFlat, without building the document.
// The client and device lists run to thousands of records, and the
// document's allocations and its teardown were most of their cost.
template <class T, size_t N>
Error DecodeFlatListAnswer(std::string_view body, const FlatField<T> (&fields)[N], std::vector<T>& out) {
  internal::FlatListReader<T, N> reader(fields);
  try {
    Json::sax_parse(body, &reader);
  } catch (const Json::exception&) {
    return Error::New("ответ сервера — не JSON");
  }
  return reader.Finish(out);
}

}  // namespace velmo::api::json

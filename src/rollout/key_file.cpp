/*
 * Reads and writes the roll-out key file and reads the engineer's numbers file. ParseKeyFile
 * checks size, byte-order mark, UTF-8 and JSON shape, then reads and validates each member, so
 * every failure is a BadInput error that names a member and never the key. Host names in both
 * files go through HostProblem and checkNumber and are compared in folded form, which also drives
 * NumberFor. ParseNumbers collects one problem per bad line instead of stopping at the first.
 */
#include "rollout/key_file.h"

#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/text.h"
#include "rollout/exit_codes.h"

namespace velmo::rollout {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Keys are printable ASCII without blanks: they travel in an HTTP header.
constexpr size_t kMinKeyBytes = 16;
constexpr size_t kMaxKeyBytes = 512;

Error bad(const std::string& what) { return BadInputError("файл ключа: " + what); }

// Trimmed and lower-cased, so " PC-07" and "pc-07" fold to the same name; this is the key for
// duplicate checks and for NumberFor.
std::string folded(std::string_view host) { return text::ToLower(text::TrimSpace(host)); }

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A member that must be a text: its value, or the error naming it.
Result<std::string> textMember(const Json& doc, const char* name, bool required) {
  // Absent and null are treated alike: an error when required, an empty text otherwise. A required
  // text made only of blanks is refused, but the value returned is untrimmed.
  auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) {
    if (required) return bad(Format("нет поля «%s»", name));
    return std::string();
  }
  if (!it->is_string()) return bad(Format("поле «%s» должно быть текстом", name));
  std::string v = it->get<std::string>();
  if (required && text::TrimSpace(v).empty()) return bad(Format("поле «%s» пустое", name));
  return v;
}

Result<bool> boolMember(const Json& doc, const char* name) {
  auto it = doc.find(name);
  // Unlike textMember there is no optional case: a missing or null member is always an error.
  if (it == doc.end() || it->is_null()) return bad(Format("нет поля «%s»", name));
  if (!it->is_boolean()) return bad(Format("поле «%s» должно быть true или false", name));
  return it->get<bool>();
}

// Returns an empty Error on success. Its messages carry no BadInput, so each caller wraps or
// copies them; the number is expected already trimmed.
Error checkNumber(std::string_view number, std::string_view title) {
  if (number.empty()) return Error::New("нет номера");
  if (number.size() > kMaxNumberBytes) return Errorf("номер длиннее %d байт", kMaxNumberBytes);
  if (title.size() > kMaxTitleBytes) return Errorf("описание длиннее %d байт", kMaxTitleBytes);
  if (hasControl(number) || hasControl(title)) return Error::New("управляющие символы в номере или описании");
  return Error();
}

// Always yields at least one piece and keeps empty ones: "a;;b" gives "a", "", "b", and "a;b;"
// gives "a", "b", "".
std::vector<std::string_view> split(std::string_view line, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = line.find(sep, start);
    out.push_back(line.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace

std::optional<std::string> HostProblem(std::string_view host) {
  if (host.empty()) return "пустое имя компьютера";
  if (host.size() > kMaxHostBytes) return Format("имя компьютера длиннее %d байт", kMaxHostBytes);
  if (!text::IsUtf8(host)) return "имя компьютера не в UTF-8";
  size_t i = 0;
  while (i < host.size()) {
    // Decoded rune by rune so Unicode blanks are refused too; ";" is refused because it separates
    // a numbers file's fields.
    const char32_t c = text::DecodeRune(host, i);
    if (text::IsSpace(c) || c < 0x20 || c == 0x7f || c == ';') {
      return "в имени компьютера пробел, «;» или управляющий символ";
    }
  }
  return std::nullopt;
}

std::optional<HostNumber> NumberFor(const Numbers& numbers, std::string_view host) {
  const std::string want = folded(host);
  // A host blank after trimming matches nothing; otherwise every name is folded during a linear
  // scan in map order.
  if (want.empty()) return std::nullopt;
  for (const auto& [name, entry] : numbers) {
    if (folded(name) == want) return entry;
  }
  return std::nullopt;
}

Result<KeyFile> ParseKeyFile(std::string_view text) {
  if (text.size() > kMaxKeyFileBytes) return bad(Format("больше %d байт — это не файл ключа", kMaxKeyFileBytes));
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!text::IsUtf8(text)) return bad("не в кодировке UTF-8");
  // With allow_exceptions false, a parse failure comes back as a discarded value instead of an
  // exception.
  const Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return bad("не JSON-объект");

  auto version = doc.find("velmo_rollout");
  if (version == doc.end() || !version->is_number_integer()) return bad("нет поля «velmo_rollout» — это не файл ключа");
  if (version->get<int64_t>() != kKeyFileVersion) {
    return bad(Format("версия %d, а эта программа читает версию %d", version->get<int64_t>(), kKeyFileVersion));
  }

  KeyFile k;
  const std::pair<const char*, std::string*> texts[] = {
      {"api", &k.API},        {"key", &k.Key},   {"client_id", &k.ClientID}, {"client_title", &k.ClientTitle},
      {"expires_at", &k.ExpiresAt}, {"kind", &k.Kind}, {"tariff", &k.Tariff}};
  for (const auto& [name, out] : texts) {
    // Only client_title and expires_at may be missing or empty. Because kind and tariff are
    // required, the KeyFile defaults never survive a parse.
    const bool required = std::string_view(name) != "client_title" && std::string_view(name) != "expires_at";
    Result<std::string> v = textMember(doc, name, required);
    if (!v) return v.error();
    *out = std::move(*v);
  }
  for (auto [name, out] : {std::pair{"wallpaper", &k.Wallpaper}, std::pair{"replace_found", &k.ReplaceFound}}) {
    Result<bool> v = boolMember(doc, name);
    if (!v) return v.error();
    *out = *v;
  }

  // The server's address: https only, since the key goes to it as a bearer token.
  while (!k.API.empty() && k.API.back() == '/') k.API.pop_back();
  const std::string scheme = text::ToLower(std::string_view(k.API).substr(0, std::min<size_t>(k.API.size(), 8)));
  if (scheme != "https://" || k.API.size() == scheme.size() || hasControl(k.API) ||
      k.API.find(' ') != std::string::npos) {
    return bad("поле «api» должно быть адресом https://");
  }
  // Printable ASCII without spaces, 16 to 512 bytes; the same message covers length and content
  // and never quotes the key.
  if (k.Key.size() < kMinKeyBytes || k.Key.size() > kMaxKeyBytes) return bad("поле «key» не похоже на ключ");
  for (unsigned char c : k.Key) {
    if (c <= 0x20 || c >= 0x7f) return bad("поле «key» не похоже на ключ");
  }
  if (hasControl(k.ClientID) || hasControl(k.ClientTitle) || hasControl(k.ExpiresAt)) {
    return bad("управляющие символы в полях клиента или срока");
  }
  if (k.Kind != "pc" && k.Kind != "laptop") return bad("поле «kind»: ожидалось «pc» или «laptop»");
  // The tariff is already known to be non-blank; each byte must be a lower-case letter, a digit,
  // "_" or "-".
  for (char c : k.Tariff) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      return bad("поле «tariff»: ожидался код тарифа");
    }
  }

  auto numbers = doc.find("numbers");
  // Optional and may be null. Hosts are trimmed before checks and stored trimmed, duplicates are
  // found by folded name, and titles are kept as written.
  if (numbers != doc.end() && !numbers->is_null()) {
    if (!numbers->is_object()) return bad("поле «numbers» должно быть объектом");
    std::map<std::string, std::string> seen;  // folded name -> as written
    for (const auto& [host, entry] : numbers->items()) {
      if (auto problem = HostProblem(text::TrimSpace(host))) return bad(Format("«numbers»: %s", *problem));
      const std::string where = Format("«numbers» → «%s»", host);
      if (!entry.is_object()) return bad(where + ": ожидался объект с «number»");
      Result<std::string> number = textMember(entry, "number", true);
      if (!number) return bad(where + ": нужен номер");
      Result<std::string> title = textMember(entry, "title", false);
      if (!title) return bad(where + ": описание должно быть текстом");
      if (Error err = checkNumber(text::TrimSpace(*number), *title)) return bad(Format("%s: %v", where, err));
      // seen keeps the first spelling, so both spellings in a clash are named, e.g. "PC-07" and
      // "pc-07".
      auto [at, fresh] = seen.emplace(folded(host), host);
      if (!fresh) return bad(Format("«numbers»: «%s» и «%s» — одно и то же имя", at->second, host));
      k.numbers[std::string(text::TrimSpace(host))] = {std::string(text::TrimSpace(*number)), *title};
    }
  }
  return k;
}

std::string KeyFileText(const KeyFile& k) {
  OrderedJson numbers = OrderedJson::object();
  for (const auto& [host, entry] : k.numbers) numbers[host] = {{"number", entry.Number}, {"title", entry.Title}};
  OrderedJson doc = {{"velmo_rollout", kKeyFileVersion},
                     {"api", k.API},
                     {"key", k.Key},
                     {"client_id", k.ClientID},
                     {"client_title", k.ClientTitle},
                     {"expires_at", k.ExpiresAt},
                     {"kind", k.Kind},
                     {"tariff", k.Tariff},
                     {"wallpaper", k.Wallpaper},
                     {"replace_found", k.ReplaceFound},
                     {"numbers", numbers}};
  // Indent of two, non-ASCII written as UTF-8, invalid UTF-8 replaced rather than thrown on;
  // "numbers" is written even when empty.
  return doc.dump(2, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

NumbersFile ParseNumbers(std::string_view text) {
  NumbersFile out;
  // An oversized file gives a single problem and no numbers at all.
  if (text.size() > kMaxNumbersFileBytes) {
    out.problems.push_back(Format("файл больше %d байт", kMaxNumbersFileBytes));
    return out;
  }
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::map<std::string, size_t> seen;  // folded name -> line
  size_t lineNo = 0;
  // Lines count from one, blank and comment lines included, so problems match an editor's
  // numbering; a CRLF line loses its "\r".
  for (std::string_view line : split(text, '\n')) {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto problem = [&](const std::string& what) { out.problems.push_back(Format("строка %d: %s", lineNo, what)); };
    if (!text::IsUtf8(line)) {
      problem("не UTF-8 (сохраните файл в кодировке UTF-8)");
      continue;
    }
    const std::string trimmed = text::TrimSpace(line);
    if (trimmed.empty() || trimmed.starts_with("#")) continue;
    // The untrimmed line is split and each field is trimmed below. A ";" inside the title makes
    // four fields, which is refused.
    std::vector<std::string_view> fields = split(line, ';');
    if (fields.size() < 2 || fields.size() > 3) {
      problem("нужно «имя;номер» или «имя;номер;описание»");
      continue;
    }
    const std::string host = text::TrimSpace(fields[0]);
    const std::string number = text::TrimSpace(fields[1]);
    const std::string title = fields.size() == 3 ? text::TrimSpace(fields[2]) : std::string();
    if (auto why = HostProblem(host)) {
      problem(*why);
      continue;
    }
    if (Error err = checkNumber(number, title)) {
      problem(err.Message());
      continue;
    }
    auto [at, fresh] = seen.emplace(folded(host), lineNo);
    if (!fresh) {
      problem(Format("%s уже было в строке %d", host, at->second));
      continue;
    }
    out.numbers[host] = {number, title};
  }
  return out;
}

}  // namespace velmo::rollout

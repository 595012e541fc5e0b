/*
 * Turns the VELMO_API value into a checked base URL, formats clock times, and maps combo-box rows
 * to device-kind and tariff codes and back; none of it keeps state.
 */
#include "app/rules.h"

#include <algorithm>

namespace velmo::app {

Result<std::string> ApiBase(const std::optional<std::string>& env, std::string_view fallback) {
  if (!env || env->empty()) return std::string(fallback);
  std::string v = *env;
  while (!v.empty() && v.back() == '/') v.pop_back();
  std::string scheme = v.substr(0, std::min(v.size(), sizeof "https://" - 1));
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  // The value itself is not repeated: it could carry a password.
  if (scheme != "https://" || v.size() == scheme.size()) {
    return Error::New("переменная VELMO_API: адрес сервера должен начинаться с https:// и называть сервер");
  }
  return v;
}

std::string ClockText(int hours, int minutes, int seconds) {
  // Only the last two digits show: 7 gives "07", 125 gives "25".
  auto two = [](int v) { return std::string{static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)}; };
  return two(hours) + ":" + two(minutes) + ":" + two(seconds);
}

std::string kindAt(int row) { return row == 1 ? "laptop" : "pc"; }

int kindIndex(std::string_view code) { return code == "laptop" ? 1 : 0; }

std::string tariffAt(int row) {
  if (row < 0 || row >= static_cast<int>(tariffCodes.size())) return tariffCodes[0];
  return tariffCodes[static_cast<size_t>(row)];
}

int tariffIndex(std::string_view code) {
  for (size_t i = 0; i < tariffCodes.size(); ++i) {
    if (tariffCodes[i] == code) return static_cast<int>(i);
  }
  return 0;
}

}  // namespace velmo::app

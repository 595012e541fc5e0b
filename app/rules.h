// The wizard's small portable rules: the server base URL from the
// environment, and the device-kind and tariff vocabularies shared by the
// device page, the enrolment run and the correction page.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velmo::app {

// VELMO_API's value (nullopt when unset) -> the server base URL: every
// trailing "/" removed; unset or empty keeps `fallback`. Anything but an
// https address is refused with an error naming the variable: the session
// token must never travel in the clear.
Result<std::string> ApiBase(const std::optional<std::string>& env, std::string_view fallback);

// "HH:MM:SS", two digits each, 24-hour clock.
std::string ClockText(int hours, int minutes, int seconds);

// Device kinds: the kind combo's rows and the codes requests carry.
inline const std::array<std::string, 2> kKindLabels = {"Рабочая станция", "Ноутбук"};
// Row 1 reads as "laptop"; any other state (row 0, none) as "pc".
std::string kindAt(int row);
// "laptop" shows row 1; every other code, the empty one included, row 0.
int kindIndex(std::string_view code);

inline const std::array<std::string, 3> tariffLabels = {"Рабочая станция", "РМК", "Разовый"};
inline const std::array<std::string, 3> tariffCodes = {"ws", "rmk", "single"};
// The code of `row`; outside 0..2 (no selection included) the first code.
std::string tariffAt(int row);
// The row whose code equals `code` exactly; no match gives row 0.
int tariffIndex(std::string_view code);

}  // namespace velmo::app

/*
 * Holds the enrolment steps that need no window. It builds the registration request and settles a
 * duplicate card into binding or a forced new one. It registers, asking once about a hostname
 * conflict. It turns device state into a status line, reads watch limits from a setting, and polls
 * until the device is ready or the deadline passes.
 */
#include "app/enrolment.h"

#include "api/errors.h"
#include "core/format.h"

namespace velmo::app {

// The kind starts as "pc"; install replaces it with "laptop" from the combo or with the kind of
// the card being bound.
api::RegisterRequest RequestTemplate() {
  api::RegisterRequest req;
  req.Kind = "pc";
  req.Platform = "windows";
  return req;
}

std::string confirmText(const std::string& clientTitle, const api::SetupDevice& card, const std::string& host) {
  return Format(
      "У клиента %s уже есть карточка «%s» (номер %s) с сетевым именем %s.%s\n\n"
      "Да — привязать этот компьютер к ней (обычно нужно именно это).\n"
      "Нет — всё равно завести вторую карточку.\n"
      "Отмена — вернуться к списку.",
      clientTitle, card.Title, card.Number.empty() ? std::string("без номера") : card.Number, host,
      card.Status == "retired" ? std::string("\nЭта карточка снята с обслуживания — привязка вернёт её в работу.")
                               : std::string());
}

namespace {
// Binding sends only the card's ID: the typed number, title and tariff are cleared, so nothing
// typed for a new card goes with it.
void bind(api::RegisterRequest& req, const std::string& id) {
  req.DeviceID = id;
  req.Number.clear();
  req.Title.clear();
  req.Tariff.clear();
}
}  // namespace

// Yes binds to the card and takes its kind, No keeps the new card with ForceNew set, and Cancel
// returns false so the caller registers nothing.
bool applyConfirm(Reply reply, const api::SetupDevice& card, api::RegisterRequest& req) {
  switch (reply) {
    case Reply::Yes:
      bind(req, card.ID);
      req.Kind = card.Kind;
      return true;
    case Reply::No:
      req.ForceNew = true;
      return true;
    case Reply::Cancel:
      break;
  }
  return false;
}

std::string conflictText(const std::string& message) {
  return message + "\n\nДа — привязать к найденной карточке.\n" + "Нет — всё равно завести новую.\nОтмена — ничего не делать.";
}

// Only a ConflictError coded "hostname_dupe" leads to a question; any other failure is returned
// unchanged. Cancel ends without a second call, and Yes keeps the request's kind when the conflict
// carries none.
Result<api::RegisterResponse> registerAsking(api::RegisterRequest req, const RegisterFunc& reg, const AskFunc& ask) {
  Result<api::RegisterResponse> first = reg(req);
  if (first.ok()) return first;
  const auto* conflict = first.error().As<api::ConflictError>();
  if (conflict == nullptr || conflict->Code != "hostname_dupe") return first;
  switch (ask(conflictText(conflict->Message))) {
    case Reply::Yes:
      bind(req, conflict->DeviceID);
      if (!conflict->Kind.empty()) req.Kind = conflict->Kind;
      break;
    case Reply::No:
      req.ForceNew = true;
      break;
    case Reply::Cancel:
      return Error::New(kCancelledText);
  }
  // A second conflict is not asked about.
  return reg(req);
}

std::string statusWord(const std::string& status) {
  if (status == "new") return "заведён, ждёт проверки";
  if (status == "nodata") return "молчит";
  if (status == "online") return "на связи";
  if (status == "offline") return "недоступен";
  return status;
}

std::string stateText(const api::DeviceState& s) {
  std::string text = "Состояние: " + statusWord(s.Status);
  if (!s.InventoryAt.empty()) text += " · инвентарь принят";
  if (s.B24ItemID != 0) text += Format(" · карточка Битрикс24 №%d", s.B24ItemID);
  if (!s.AgentVersion.empty()) text += " · агент " + s.AgentVersion;
  return text;
}

// The watch is done only when all three hold: online, an inventory accepted and a Bitrix24 item
// number.
bool ready(const api::DeviceState& s) { return s.Status == "online" && !s.InventoryAt.empty() && s.B24ItemID != 0; }

// Accepts only digits, at most nine of them, so the value stays under a billion milliseconds. For
// example, "1500" gives 1500 ms, while "", "-5" or " 5" give nothing.
std::optional<Duration> millisSetting(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return std::chrono::milliseconds(n);
}

// The setting reads "interval,deadline" in milliseconds, such as "2000,60000". If either half is
// bad, or the interval is zero, both limits keep their defaults.
WatchLimits watchLimits(const std::optional<std::string>& env) {
  WatchLimits limits = kWatchLimits;
  if (!env) return limits;
  const size_t comma = env->find(',');
  if (comma == std::string::npos) return limits;
  auto interval = millisSetting(std::string_view(*env).substr(0, comma));
  auto deadline = millisSetting(std::string_view(*env).substr(comma + 1));
  if (!interval || !deadline || *interval <= Duration::zero()) return limits;
  // Only ever shorter: a stray setting cannot stretch the watch.
  limits.interval = std::min(*interval, limits.interval);
  limits.deadline = std::min(*deadline, limits.deadline);
  return limits;
}

// Every pass queries before it checks the clock, so there is at least one query and one last query
// after the deadline. A failed query shows nothing and is tried again after the interval.
bool Watch(const WatchHooks& h, const WatchLimits& limits) {
  const auto deadline = h.now() + limits.deadline;
  for (;;) {
    Result<api::DeviceState> state = h.query();
    if (state.ok()) {
      h.show(stateText(*state));
      if (ready(*state)) return true;
    }
    if (h.now() > deadline) return false;
    h.sleep(limits.interval);
  }
}

}  // namespace velmo::app

// Responsiveness benchmark of the wizard, measured from outside its process
// (scripts/bench-ui.sh runs it under Wine against velmo-sim):
//   ui-bench EXE SIM_LOG CLIENT_SEARCH CLIENT_ID [--rounds N] [--enrol NUMBER]
// starts EXE (VELMO_API and the rest come from the environment), signs in,
// and measures
//   - the client list: from the simulator's answer (its log line, SIM_LOG)
//     to the list shown and painted;
//   - keystrokes in "Поиск:": each key sent to the field until the window has
//     filtered and painted, for words that match nearly all rows, a few and
//     none, typed and erased N times;
//   - the cards of the client CLIENT_SEARCH finds first (CLIENT_ID is its
//     id, which names its request in SIM_LOG): answer to list shown;
//   - with --enrol, a whole enrolment of a new computer with that number;
//   - all along, the window thread's longest wait: a WM_NULL every 20 ms
//     from a second thread, none counted while a message box is open;
//   - the peak working set at each page and at the end of the run.
// Prints one "name value..." line per figure.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver.h"
#include "win/files.h"
#include "win/handle.h"
#include "win/wide.h"

using namespace velmo;
using namespace velmo::e2e;
using namespace std::chrono_literals;

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kPingEvery = 20ms;
constexpr auto kSampleEvery = 500ms;  // the working set's trace
constexpr UINT kPingLimitMs = 10000;    // a window silent this long counts as this long
constexpr UINT kKeyLimitMs = 10000;     // one keystroke's bound
constexpr auto kPageLimit = 60s;        // sign-in polls every 2 s; lists take seconds
constexpr auto kRunLimit = 10min;       // downloads, services, tools, inventory, the watch
constexpr auto kSettle = 3s;            // idle time at the end, for what stays
constexpr auto kPollPause = 1ms;
constexpr double kStallMs = 50;
constexpr double kMiB = 1024.0 * 1024.0;

double Ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Milliseconds since local midnight, as the simulator's log stamps its lines.
double LocalDayMs() {
  FILETIME utc, local;
  GetSystemTimePreciseAsFileTime(&utc);
  FileTimeToLocalFileTime(&utc, &local);
  const uint64_t ticks = (uint64_t{local.dwHighDateTime} << 32) | local.dwLowDateTime;  // 100 ns
  return static_cast<double>(ticks % (uint64_t{864000000000})) / 10000.0;
}

// The time of day of the simulator's last answer to `method path` with 200:
// its line "HH:MM:SS.mmm GET /path 200 Nms".
std::optional<double> AnswerAt(const std::wstring& log, const std::string& method, const std::string& path) {
  auto text = win::ReadFile(log);
  if (!text.ok()) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  std::optional<double> at;
  const std::string want = " " + method + " " + path + " 200 ";
  const std::string wantQuery = " " + method + " " + path + "?";
  while (std::getline(in, line)) {
    if (line.size() < 13) continue;
    const std::string rest = line.substr(12);
    if (!rest.starts_with(want) && !(rest.starts_with(wantQuery) && rest.find(" 200 ") != std::string::npos)) continue;
    int h = 0, m = 0, s = 0, ms = 0;
    if (std::sscanf(line.c_str(), "%d:%d:%d.%d", &h, &m, &s, &ms) == 4) at = ((h * 60.0 + m) * 60.0 + s) * 1000.0 + ms;
  }
  return at;
}

// "HH:MM:SS.mmm" of a time of day in milliseconds, as the wizard's log and
// the simulator stamp their lines.
std::string TimeOfDay(double dayMs) {
  const long ms = static_cast<long>(dayMs);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld.%03ld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
  return buf;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The second thread: pings and memory samples.
class Watcher {
 public:
  Watcher(HWND w, DWORD pid) : w_(w), pid_(pid) {
    process_.reset(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, pid));
    thread_ = std::thread([this] { Run(); });
  }
  ~Watcher() {
    stop_ = true;
    thread_.join();
  }
  void Phase(const std::string& name) {
    std::lock_guard lock(mu_);
    phase_ = name;
  }
  // Peak and current working set now, in bytes.
  std::pair<double, double> Memory() {
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    if (!process_ || !GetProcessMemoryInfo(process_.get(), &pmc, sizeof pmc)) return {0, 0};
    return {static_cast<double>(pmc.PeakWorkingSetSize), static_cast<double>(pmc.WorkingSetSize)};
  }
  void Report() {
    std::lock_guard lock(mu_);
    std::printf("stall max_ms=%.1f phase=%s over_50ms=%d pings=%d\n", max_, maxPhase_.c_str(), over_, pings_);
    for (const auto& e : events_) {
      std::printf("stall_event ms=%.1f phase=%s at=%s\n", e.ms, e.phase.c_str(), TimeOfDay(e.at).c_str());
    }
    // What the working set did over the run, to line up with the wizard's log.
    for (const auto& [at, bytes] : trace_) std::printf("memory_trace at=%s mib=%.1f\n", TimeOfDay(at).c_str(), bytes / kMiB);
  }

 private:
  bool BoxOpen() {
    struct Find {
      DWORD pid;
      bool found;
    } f{pid_, false};
    EnumWindows(
        [](HWND h, LPARAM lp) -> BOOL {
          auto* a = reinterpret_cast<Find*>(lp);
          DWORD pid = 0;
          GetWindowThreadProcessId(h, &pid);
          wchar_t cls[16];
          if (pid == a->pid && IsWindowVisible(h) && GetClassNameW(h, cls, 16) && wcscmp(cls, L"#32770") == 0) {
            a->found = true;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&f));
    return f.found;
  }
  void Run() {
    auto next = SteadyClock::now();
    auto nextSample = next;
    while (!stop_) {
      if (SteadyClock::now() >= nextSample) {
        const double bytes = Memory().second;
        std::lock_guard lock(mu_);
        trace_.emplace_back(LocalDayMs(), bytes);
        nextSample += kSampleEvery;
      }
      const bool boxBefore = BoxOpen();
      const double startedAt = LocalDayMs();
      const auto t0 = SteadyClock::now();
      DWORD_PTR r = 0;
      const bool answered = SendMessageTimeoutW(w_, WM_NULL, 0, 0, SMTO_NORMAL, kPingLimitMs, &r) != 0;
      const double ms = answered ? Ms(SteadyClock::now() - t0) : kPingLimitMs;
      if (!IsWindow(w_)) break;
      if (!boxBefore && !BoxOpen()) {
        std::lock_guard lock(mu_);
        ++pings_;
        if (ms > max_) {
          max_ = ms;
          maxPhase_ = phase_;
        }
        if (ms > kStallMs) {
          ++over_;
          events_.push_back({ms, phase_, startedAt});
        }
      }
      next += kPingEvery;
      const auto now = SteadyClock::now();
      if (next < now) next = now;
      std::this_thread::sleep_until(next);
    }
  }

  struct Event {
    double ms;
    std::string phase;
    double at;  // time of day, ms
  };
  HWND w_;
  DWORD pid_;
  win::Handle process_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string phase_ = "start";
  double max_ = 0;
  std::string maxPhase_;
  int over_ = 0, pings_ = 0;
  std::vector<Event> events_;
  std::vector<std::pair<double, double>> trace_;  // time of day, working set
};

bool Until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = SteadyClock::now() + limit;
  while (SteadyClock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(kPollPause);
  }
  return pred();
}

void Paint(HWND w) { RedrawWindow(w, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN); }

// A visible list of the window other than `other`, found without asking
// the program for any text, so the poll itself costs little.
HWND VisibleList(HWND w, HWND other = nullptr) {
  for (HWND c = GetWindow(w, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
    if (c != other && IsWindowVisible(c) && ClassOf(c) == kListClass) return c;
  }
  return nullptr;
}

// From the simulator's answer on `path` to a list (not `other`) shown with
// rows and painted; then the page's heading must be there.
std::optional<double> ListShown(HWND w, HWND other, const std::string& heading, const std::wstring& log,
                                const std::string& path, HWND* list) {
  if (!Until([&] { return (*list = VisibleList(w, other)) && ListCount(*list) > 0; },
             std::chrono::duration_cast<std::chrono::milliseconds>(kPageLimit))) {
    return std::nullopt;
  }
  Paint(w);
  const double shown = LocalDayMs();
  auto answered = AnswerAt(log, "GET", path);
  if (!answered || !FindChild(w, "Static", heading)) return std::nullopt;
  return shown - *answered;
}

void Memory(Watcher& watch, const char* page) {
  auto [peak, now] = watch.Memory();
  std::printf("memory page=%s peak_mib=%.1f now_mib=%.1f\n", page, peak / kMiB, now / kMiB);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: ui-bench EXE SIM_LOG CLIENT_SEARCH CLIENT_ID [--rounds N] [--enrol NUMBER]\n");
    return 2;
  }
  const std::wstring exe = argv[1], log = argv[2];
  const std::string clientSearch = win::Narrow(argv[3]), clientID = win::Narrow(argv[4]);
  int rounds = 3;
  std::string number;
  for (int i = 5; i + 1 < argc; i += 2) {
    if (std::wstring(argv[i]) == L"--rounds") rounds = std::max(1, _wtoi(argv[i + 1]));
    if (std::wstring(argv[i]) == L"--enrol") number = win::Narrow(argv[i + 1]);
  }

  App::Options opts;
  opts.exe = exe;
  auto launched = App::Launch(opts);
  if (!launched.ok()) {
    std::fprintf(stderr, "ui-bench: cannot start the wizard: %s\n", launched.error().Message().c_str());
    return 1;
  }
  App app = std::move(launched).value();
  HWND w = app.WaitWindow(std::chrono::duration_cast<std::chrono::milliseconds>(kPageLimit));
  if (!w) {
    std::fprintf(stderr, "ui-bench: no window\n");
    return 1;
  }
  Watcher watch(w, app.pid());
  watch.Phase("sign-in page");
  std::this_thread::sleep_for(kSettle);
  Memory(watch, "sign-in");

  // The client list.
  watch.Phase("sign-in");
  Click(FindChild(w, "Button", "Войти через Битрикс24"));
  HWND list = nullptr;
  auto clients = ListShown(w, nullptr, "Чей это компьютер?", log, "/api/v1/setup/clients", &list);
  if (!clients) {
    std::fprintf(stderr, "ui-bench: the client list did not appear\n");
    return 1;
  }
  const int rows = ListCount(list);
  std::printf("clients rows=%d answer_to_shown_ms=%.1f\n", rows, *clients);
  Memory(watch, "clients");

  // Keystrokes.
  watch.Phase("typing");
  HWND edit = VisibleChildren(w, "Edit").at(0).hwnd;
  struct Word {
    const char* kind;
    std::vector<std::wstring> typed;  // each typed, then erased
  } words[] = {
      {"nearly-all", {L"о", L"а", L"и", L"е", L"р"}},
      {"a-few", {L"ромашка"}},
      {"none", {L"zzzz"}},
  };
  std::vector<double> all;
  for (const Word& word : words) {
    std::vector<double> times;
    int fewest = rows, most = 0;
    auto key = [&](wchar_t ch) {
      const auto t0 = SteadyClock::now();
      DWORD_PTR r = 0;
      SendMessageTimeoutW(edit, WM_CHAR, ch, 1, SMTO_NORMAL, kKeyLimitMs, &r);
      Paint(w);
      times.push_back(Ms(SteadyClock::now() - t0));
      const int n = ListCount(list);
      fewest = std::min(fewest, n);
      most = std::max(most, n);
    };
    for (int round = 0; round < rounds; ++round) {
      for (const auto& typed : word.typed) {
        for (wchar_t ch : typed) key(ch);
        for (size_t i = 0; i < typed.size(); ++i) key(L'\b');
      }
    }
    all.insert(all.end(), times.begin(), times.end());
    std::printf("keys word=%s keys=%zu rows=%d..%d median_ms=%.2f p95_ms=%.2f max_ms=%.2f\n", word.kind, times.size(),
                fewest, most, Percentile(times, 0.5), Percentile(times, 0.95), Percentile(times, 1.0));
  }
  std::printf("keys word=all keys=%zu median_ms=%.2f p95_ms=%.2f\n", all.size(), Percentile(all, 0.5),
              Percentile(all, 0.95));

  // The cards of the client the search finds first.
  watch.Phase("choosing");
  TypeText(edit, clientSearch);
  if (!Until([&] { return ListCount(list) > 0 && ListCount(list) < rows; }, 10s)) {
    std::fprintf(stderr, "ui-bench: \"%s\" finds no client\n", clientSearch.c_str());
    return 1;
  }
  const std::string chosen = ListItems(list, 0, 1).at(0);
  watch.Phase("device list");
  ActivateRow(list, 0);
  HWND cardList = nullptr;
  auto devices = ListShown(w, list, "Какая это машина?", log, "/api/v1/setup/clients/" + clientID + "/devices", &cardList);
  if (!devices) {
    std::fprintf(stderr, "ui-bench: the device list of \"%s\" did not appear\n", chosen.c_str());
    return 1;
  }
  std::printf("cards rows=%d answer_to_shown_ms=%.1f\n", ListCount(cardList), *devices);
  watch.Phase("device page");
  std::this_thread::sleep_for(kSettle);
  Memory(watch, "devices");

  if (!number.empty()) {
    watch.Phase("enrolment");
    TypeText(VisibleChildren(w, "Edit").at(0).hwnd, number);
    Click(FindChild(w, "Button", "Установить"));
    std::string end;
    Until(
        [&] {
          // A host-name question is answered "Yes"; the wait for it is not counted.
          if (HWND box = app.WaitMessageBox(0ms)) AnswerMessageBox(box, IDYES);
          for (const char* text : {"Готово", "Закрыть"}) {
            HWND b = FindChild(w, "Button", text);
            if (b && IsWindowEnabled(b)) end = text;
          }
          return !end.empty();
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kRunLimit));
    std::printf("enrolment end=%s\n", end.empty() ? "none" : end.c_str());
    watch.Phase("done");
    std::this_thread::sleep_for(kSettle);
    Memory(watch, "done");
  }
  watch.Report();
  PostMessageW(w, WM_CLOSE, 0, 0);
  app.WaitExit(10s);
  return 0;
}

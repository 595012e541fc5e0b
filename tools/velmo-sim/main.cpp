// velmo-sim: a stand-in Velmo server on https://localhost for the wizard's
// tests and the demo. The first stdout line is "listening on URL", so a
// script that started it with --port 0 can read the port; every further line
// is one request or state change, with secrets redacted.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <string_view>

#include "sim_server.h"
#include "sim_state.h"

namespace {

// Waiting for a signal is split into bounded slices so that a listener that
// died on its own is noticed.
constexpr std::chrono::seconds kSignalPoll{1};
constexpr int kDefaultPort = 8443;

const std::string kSourceDir = VELMO_SOURCE_DIR;

void Usage() {
  std::cerr << "usage: velmo-sim [--port N] [--cert FILE] [--key FILE] [--scenario FILE] [--agent FILE] [--http]\n"
               "  --port N         port on 127.0.0.1; 0 picks a free one (default "
            << kDefaultPort << ")\n"
               "  --cert, --key    PEM server certificate and key (default: build/test-ca/localhost.*)\n"
               "  --scenario FILE  scenario JSON (default: tools/velmo-sim/scenarios/demo.json)\n"
               "  --agent FILE     serve FILE as /dist/velmo-agent.exe instead of the scenario's entry\n"
               "  --http           plain HTTP instead of HTTPS (tests only)\n";
}

// Output lines may carry request paths: control characters are shown as "?"
// so a request cannot drive the terminal.
void PrintLine(const std::string& line) {
  std::string clean = line;
  for (char& c : clean) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
  std::printf("%s.%03d %s\n", stamp, static_cast<int>(ms.count()), clean.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  velmo::sim::ServerOptions opt;
  opt.port = kDefaultPort;
  opt.cert_file = kSourceDir + "/build/test-ca/localhost.crt";
  opt.key_file = kSourceDir + "/build/test-ca/localhost.key";
  std::string scenario_file = kSourceDir + "/tools/velmo-sim/scenarios/demo.json";
  std::string agent_file;

  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--http") {
      opt.tls = false;
    } else if (a == "--help" || a == "-h") {
      Usage();
      return 0;
    } else if (has_value && (a == "--port" || a == "--cert" || a == "--key" || a == "--scenario" ||
                             a == "--agent")) {
      const std::string v = argv[++i];
      if (a == "--port") {
        char* end = nullptr;
        const long port = std::strtol(v.c_str(), &end, 10);
        if (v.empty() || *end != '\0' || port < 0 || port > 65535) {
          std::cerr << "velmo-sim: --port takes 0 to 65535\n";
          return 2;
        }
        opt.port = static_cast<int>(port);
      } else if (a == "--cert") {
        opt.cert_file = v;
      } else if (a == "--key") {
        opt.key_file = v;
      } else if (a == "--agent") {
        agent_file = v;
      } else {
        scenario_file = v;
      }
    } else {
      Usage();
      return 2;
    }
  }

  auto scenario = velmo::sim::LoadScenario(scenario_file);
  if (!scenario) {
    std::cerr << "velmo-sim: " << scenario.error().Message() << "\n";
    return 1;
  }
  if (!agent_file.empty()) {
    if (velmo::Error e = velmo::sim::ServeFile(*scenario, velmo::sim::kAgentPath, agent_file)) {
      std::cerr << "velmo-sim: --agent: " << e.Message() << "\n";
      return 1;
    }
  }
  for (const std::string& w : scenario->warnings) std::cerr << "velmo-sim: warning: " << w << "\n";

  // Signals are taken by sigtimedwait below; every server thread inherits
  // the blocked mask, so none of them is interrupted.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A client that hangs up mid-download must not end the server.
  signal(SIGPIPE, SIG_IGN);

  opt.out = PrintLine;
  auto server = velmo::sim::Server::Start(std::move(*scenario), opt);
  if (!server) {
    std::cerr << "velmo-sim: " << server.error().Message() << "\n";
    if (opt.tls) std::cerr << "velmo-sim: test certificates come from scripts/make-test-ca.sh\n";
    return 1;
  }
  std::printf("listening on %s\n", (*server)->base_url().c_str());
  std::fflush(stdout);

  const timespec slice{static_cast<time_t>(kSignalPoll.count()), 0};
  for (;;) {
    const int sig = sigtimedwait(&stop_signals, nullptr, &slice);
    if (sig > 0) break;
    if (!(*server)->running()) {
      std::cerr << "velmo-sim: the listener stopped\n";
      return 1;
    }
  }
  (*server)->Stop();
  return 0;
}

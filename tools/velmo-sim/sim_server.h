// velmo-sim's HTTPS front: the server API the wizard calls, file downloads,
// and the /_sim/ control interface for tests (canned answers, the request
// log, sign-in and agent stand-ins). Listens on 127.0.0.1 only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "sim_state.h"

namespace velmo::sim {

inline constexpr char kListenHost[] = "127.0.0.1";

// The longest delay a canned answer may ask for: enough to outlast the
// client's request and download limits, short enough that a forgotten rule
// ends. Stopping the server cuts every delay short.
inline constexpr std::chrono::minutes kMaxCannedDelay{30};
inline constexpr int64_t kMaxCannedCount = 1000000;

struct ServerOptions {
  bool tls = true;  // plain HTTP only for tests that do not need TLS
  std::string cert_file, key_file;  // PEM; the certificate may carry its chain
  int port = 0;                     // 0: any free port
  // One call per output line (requests and state changes), secrets redacted.
  std::function<void(const std::string&)> out;
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> Start(Scenario scenario, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  // "https://localhost:PORT" (http:// without TLS): what clients use.
  std::string base_url() const;
  bool running() const;
  // Stops listening and ends delayed answers; idempotent.
  void Stop();
  State& state();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo::sim

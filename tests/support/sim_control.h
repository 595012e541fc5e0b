// The Wine tests' side of velmo-sim: its address (run-with-sim.sh passes it
// in VELMO_SIM_URL) and its control interface under /_sim/.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "net/http.h"
#include "net/url.h"
#include "net/winhttp.h"

namespace velmo::testing {

inline std::string SimURL() {
  const char* v = std::getenv("VELMO_SIM_URL");
  return v ? v : "";
}

inline std::shared_ptr<net::Transport> SimTransport() {
  static std::shared_ptr<net::Transport> t = [] {
    auto made = net::NewWinHTTPTransport();
    EXPECT_TRUE(made.ok()) << made.error().Message();
    return made.ok() ? *made : nullptr;
  }();
  return t;
}

// One control call to the simulator; its JSON answer (null on failure).
inline nlohmann::json Control(const std::string& method, const std::string& path,
                              const nlohmann::json& body = nullptr) {
  net::Request req;
  req.method = method;
  req.url = *net::ParseURL(SimURL() + path);
  req.timeout = std::chrono::seconds(10);
  if (!body.is_null()) {
    req.body = body.dump();
    req.headers.push_back({"Content-Type", "application/json"});
  }
  auto res = SimTransport()->Send(req);
  if (!res) {
    ADD_FAILURE() << method << " " << path << ": " << res.error().Message();
    return nullptr;
  }
  EXPECT_EQ(res->status, 200) << method << " " << path;
  return nlohmann::json::parse(net::ReadAtMost(*res->body, 64 << 20), nullptr, false);
}

// The requests the simulator received on `path`, exactly as sent.
inline nlohmann::json Logged(const std::string& path) {
  return Control("GET", "/_sim/requests?raw=1&path=" + net::EscapeQueryComponent(path));
}

}  // namespace velmo::testing

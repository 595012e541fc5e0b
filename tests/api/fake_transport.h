// A scripted transport for the client's tests: each Send records the request
// and plays the next scripted answer (a status with a body, or a transport
// failure). Bodies count what the client read from them.
#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "net/http.h"

namespace velmo::test {

struct Scripted {
  int status = 200;
  std::string reason;
  std::string body;
  net::Headers headers;
  Error failure;  // set: Send fails with it instead of answering
  // Reading beyond this many bytes fails, as a dropped connection does.
  size_t break_after = std::string::npos;
};

inline Scripted Answer(int status, std::string body, std::string reason = "") {
  Scripted s;
  s.status = status;
  s.body = std::move(body);
  s.reason = std::move(reason);
  return s;
}

inline Scripted Failure(std::string text, int code = 12029) {
  Scripted s;
  s.failure = Error::Typed(std::move(text), net::TransportError(code, false));
  return s;
}

class FakeTransport final : public net::Transport {
 public:
  explicit FakeTransport(std::vector<Scripted> script) : script_(script.begin(), script.end()) {}

  Result<net::Response> Send(const net::Request& request) override {
    requests.push_back(request);
    if (script_.empty()) return Error::New("fake transport: no answer scripted");
    Scripted s = std::move(script_.front());
    script_.pop_front();
    if (s.failure) return s.failure;
    net::Response r;
    r.status = s.status;
    r.reason = s.reason;
    r.headers = s.headers;
    r.body = std::make_unique<CountingBody>(std::move(s.body), s.break_after, &bytes_read);
    return r;
  }

  std::vector<net::Request> requests;
  size_t bytes_read = 0;  // over every body handed out

 private:
  class CountingBody final : public net::Body {
   public:
    CountingBody(std::string data, size_t break_after, size_t* counter)
        : data_(std::move(data)), break_after_(break_after), counter_(counter) {}
    Result<size_t> Read(std::span<char> buf) override {
      if (pos_ >= break_after_) return Error::New("fake transport: connection reset");
      const size_t n = std::min({buf.size(), data_.size() - pos_, break_after_ - pos_});
      std::copy_n(data_.data() + pos_, n, buf.data());
      pos_ += n;
      *counter_ += n;
      return n;
    }

   private:
    std::string data_;
    size_t pos_ = 0;
    size_t break_after_;
    size_t* counter_;
  };

  std::deque<Scripted> script_;
};

}  // namespace velmo::test

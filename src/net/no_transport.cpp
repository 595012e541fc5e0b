// The native build talks to no server: it builds and tests the portable
// modules only, with fake transports. A request that reaches this one says so.
#include "net/http.h"

namespace velmo::net {
namespace {

class NoTransport final : public Transport {
 public:
  Result<Response> Send(const Request& request) override {
    return Error::Typed("соединение с " + request.url.HostPort() +
                            ": в этой сборке нет сетевого транспорта",
                        TransportError(0, false));
  }
};

}  // namespace

std::shared_ptr<Transport> DefaultTransport() { return std::make_shared<NoTransport>(); }

}  // namespace velmo::net

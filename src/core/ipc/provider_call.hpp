#pragma once

// The one way a request reaches a provider and its answer comes back. Every kind of caller (the
// routed call, the handlers' forwards, the atomic client, the executor's node calls, the clients
// of the Neural API) puts its own texts, fallbacks and log lines on top of this.
//
// One call is: a connection (an idle one of the calling loop's pool when a pool is given, else a
// fresh one closed afterwards), the connection signal where asked, one request line out, one
// reply line in, all within one deadline. The reply comes back as the text it was, so that a
// caller that only relays it builds no document from it.

#include "core/ipc/connection.hpp"
#include "core/ipc/connection_pool.hpp"
#include "types/endpoint.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string_view>

namespace halvex::core::ipc {

struct ProviderCall {
  types::TransportEndpoint endpoint;
  // The request's compact JSON text, without its newline; it must outlive the call.
  std::string_view request;
  // Whether the connection opens with the kavrel connection signal.
  bool signal = false;
  // Where idle connections are taken from and put back; none makes a fresh connection.
  std::shared_ptr<ConnectionPool> pool;
  // The whole call, connect included, is bounded by this; when it passes the call is abandoned,
  // which closes its connection, and fails at Step::TimedOut. The largest value means no bound.
  std::chrono::nanoseconds deadline = std::chrono::nanoseconds::max();
};

// The reply line as read (see ExchangeResult). Without a pool a failed connect is the connect's
// own error, at Step::Connect.
boost::asio::awaitable<ExchangeResult> call_provider(ProviderCall call);

}  // namespace halvex::core::ipc

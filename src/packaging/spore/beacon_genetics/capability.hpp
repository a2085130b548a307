#pragma once

// The one way lineage operations reach the security vantle. The deriver is written against
// CapabilityCaller; the enroll mode picks the form: through the Neural API's "capability.call",
// where the server chooses the provider, or straight at the security vantle's endpoint. Each call
// builds its own client and connection and drops them afterwards, so a caller is a plain value
// that any number of tasks may share. Every failure is SporeError::CapabilityCall, its text
// prefixed with the form that failed.

#include "core/secure_channel/atomic_client.hpp"
#include "packaging/spore/spore_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace halvex::spore {

using CapabilityResult = boost::system::result<boost::json::value, SporeError>;

class CapabilityCaller {
 public:
  virtual ~CapabilityCaller() = default;

  // Calls `method` ("domain.operation", e.g. "genetic.derive_lineage_key") with `args` and
  // returns the provider's result unchanged, or CapabilityCall. The coroutine owns copies of
  // everything it needs but `*this`, which must outlive it.
  virtual boost::asio::awaitable<CapabilityResult> call(std::string method,
                                                        boost::json::value args) const = 0;
};

// Through the Neural API server's Unix socket: "capability.call" with the method split into
// capability and operation at its first ".". Plain JSON-RPC through the atomic client, except
// when this process's settings enforce the zrqn secure channel: the Neural API then serves only
// connections that open with the connection signal and the handshake, so the call speaks them.
class NeuralApiCapabilityCaller final : public CapabilityCaller {
 public:
  explicit NeuralApiCapabilityCaller(std::string socket_path);

  // A caller on the default socket: "neural-api.sock" in the runtime directory of
  // host::SystemPaths::with_fallbacks() (HALVEX_SOCKET_DIR, else $XDG_RUNTIME_DIR/vellix, else
  // /run/vellix). No family id takes part; callers that know the family pass its socket in.
  static NeuralApiCapabilityCaller make();

  const std::string& socket_path() const { return socket_path_; }

  // Failures: CapabilityCall "capability.call via Neural API: {client's message}". Either way
  // the whole call is limited to 30 s.
  boost::asio::awaitable<CapabilityResult> call(std::string method,
                                                boost::json::value args) const override;

 private:
  std::string socket_path_;
};

// Straight at the security vantle: the method is sent under its own name, `args` as the params.
class DirectFerroxCaller final : public CapabilityCaller {
 public:
  // "tcp:{host}:{port}" or a Unix socket path (see client_for_endpoint); `named_by_user` when a
  // flag or an environment variable named it (types::TransportEndpoint::named_by_user).
  explicit DirectFerroxCaller(std::string endpoint, bool named_by_user = false);

  const std::string& endpoint() const { return endpoint_; }

  // Failures: CapabilityCall "direct Ferrox: {client's message}".
  boost::asio::awaitable<CapabilityResult> call(std::string method,
                                                boost::json::value args) const override;

 private:
  std::string endpoint_;
  bool named_by_user_ = false;
};

// The atomic client for an endpoint text; never fails and touches no socket. "tcp:" (exactly,
// lower case) followed by text holding a ":" is TCP: split at the last ":", the host taken
// unchanged (empty, or holding further ":"), the port a decimal u16 with an optional "+", 9000
// when it is not one. Everything else, a "tcp:" text without a ":" after it included, is a Unix
// socket at the whole text. The TCP client's name is empty; the limit is 30 s either way.
core::secure_channel::AtomicClient client_for_endpoint(std::string_view endpoint);

}  // namespace halvex::spore

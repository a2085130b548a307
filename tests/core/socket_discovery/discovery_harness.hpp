#pragma once

// What the engine tests share: one io_context on the test's thread that runs both the discovery
// call and the small servers it finds, a private directory layout with the environment pointed
// at it, and listeners on Unix paths, abstract names and TCP ports.

#include "core/socket_discovery/records.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/test_listeners.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvex::core::socket_discovery::testing {

using test_support::make_dead_socket;
using test_support::run;

// The io_context of every discovery call in this test process. It lives until the process ends:
// file reads finish on the blocking pool, whose thread still holds the io_context's executor for
// a moment after the result is back, so an io_context that ended with its test could be touched
// after it is gone.
boost::asio::io_context& shared_io();

// A listener that accepts nothing itself: connections wait in its backlog, which is all a
// connect probe needs.
class UnixListener {
 public:
  // At a path (its directory must exist) or, with a leading "@", at an abstract name.
  UnixListener(boost::asio::io_context& io, const std::string& where);
  test_support::UnixAcceptor& acceptor() { return acceptor_; }

 private:
  test_support::UnixAcceptor acceptor_;
};

// A TCP listener on 127.0.0.1; port 0 lets the system pick. `bound()` is false when the port was
// taken.
class TcpListener {
 public:
  TcpListener(boost::asio::io_context& io, std::uint16_t port);
  bool bound() const { return bound_; }
  std::uint16_t port() const;

 private:
  test_support::TcpAcceptor acceptor_;
  bool bound_ = false;
};

// A port on 127.0.0.1 that nothing listened on a moment ago.
std::uint16_t unused_tcp_port();

// How the registry stand-in treats one connection.
struct RegistryReply {
  enum class Kind { kAnswer, kClose, kSilent };
  Kind kind = Kind::kAnswer;
  std::string line;  // sent with a newline after it (kAnswer)

  static RegistryReply answer(std::string text) { return {Kind::kAnswer, std::move(text)}; }
  static RegistryReply close() { return {Kind::kClose, {}}; }
  static RegistryReply silent() { return {Kind::kSilent, {}}; }
};

// A discovery registry on a Unix socket: reads one request line per connection, keeps it, and
// answers with the same reply every time.
class RegistryServer {
 public:
  RegistryServer(boost::asio::io_context& io, const std::filesystem::path& path,
                 RegistryReply reply);
  // The request lines received so far, without their newlines.
  const std::vector<std::string>& requests() const { return state_->requests; }

  struct State {
    RegistryReply reply;
    std::vector<std::string> requests;
  };

 private:
  std::shared_ptr<State> state_;
  // Stops accepting when the server goes; a connection being served goes on.
  test_support::StreamServer server_;
};

// A private layout for one engine, every place empty at first:
//   root/run            the engine's runtime directory (sockets in root/run/vellix)
//   root/fallback       the engine's fallback directory
//   root/xdg            XDG_RUNTIME_DIR (without a vellix directory)
// HALVEX_SOCKET_DIR, NEURAL_API_SOCKET and HALVEX_STRICT_DISCOVERY are unset, and so are the
// endpoint variables of the vantles the tests name. The family id is unique to the test process,
// so that abstract names never meet those of another test. The engine starts without its
// registry and TCP tiers, which could otherwise find something of the machine's; tests that
// need them switch them on and point them at their own servers.
class DiscoveryLayout {
 public:
  DiscoveryLayout();

  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path run_dir() const { return root() / "run"; }
  std::filesystem::path socket_dir() const { return run_dir() / "vellix"; }
  std::filesystem::path fallback() const { return root() / "fallback"; }
  std::filesystem::path xdg() const { return root() / "xdg"; }
  const std::string& family() const { return family_; }

  SocketDiscovery engine() const;
  test_env::EnvScope& env() { return env_; }

  // Writes a manifest "<vantle>.json" under `base`/norvane/manifests.
  static void write_manifest(const std::filesystem::path& base, std::string_view vantle,
                             std::string_view json_text);

 private:
  test_env::TempDir root_;
  test_env::EnvScope env_;
  std::string family_;
};

// A stored cache entry, straight from the map; none when there is none.
std::optional<CachedDiscovery> cache_entry(const SocketDiscovery& engine, const std::string& key);

}  // namespace halvex::core::socket_discovery::testing

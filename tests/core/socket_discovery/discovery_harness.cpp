/*
 * Implements the servers and the directory layout that the engine tests run against.
 * RegistryServer passes an accepted connection to the serve coroutine, which reads one line,
 * records it in the shared State and then replies, closes or stays silent. The listeners merely
 * hold a socket open. DiscoveryLayout prepares directories and environment in its constructor, so
 * that engine() can build an engine on them.
 */
#include "core/socket_discovery/discovery_harness.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <istream>
#include <shared_mutex>

namespace halvex::core::socket_discovery::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// state comes by value, so the coroutine keeps it alive even after the RegistryServer is gone;
// stream is a reference that the caller must keep until the coroutine ends.
asio::awaitable<void> serve(ipc::IpcStream& stream, std::shared_ptr<RegistryServer::State> state) {
  auto& socket = *stream.unix_socket();
  asio::streambuf buffer;
  auto [error, size] =
      co_await asio::async_read_until(socket, buffer, '\n', asio::as_tuple(asio::use_awaitable));
  // A client that leaves before sending a newline is not recorded as a request.
  if (error) co_return;
  // size counts the newline, hence size - 1; bytes that arrived after it are ignored.
  std::string line(asio::buffers_begin(buffer.data()),
                   asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(size - 1));
  state->requests.push_back(std::move(line));
  switch (state->reply.kind) {
    case RegistryReply::Kind::kAnswer: {
      // Kept in a named local because asio::buffer does not copy: the text has to live until the
      // write is done.
      const std::string out = state->reply.line + "\n";
      co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      break;
    }
    case RegistryReply::Kind::kClose:
      break;
    case RegistryReply::Kind::kSilent: {
      // Holds the connection open without a word; ends only with the test's io_context.
      asio::steady_timer forever(socket.get_executor(), std::chrono::hours(1));
      co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
      break;
    }
  }
}

}  // namespace

asio::io_context& shared_io() {
  static asio::io_context io;
  return io;
}

UnixListener::UnixListener(asio::io_context& io, const std::string& where)
    : acceptor_(test_support::listen_unix(io, where).value()) {}

TcpListener::TcpListener(asio::io_context& io, std::uint16_t port) : acceptor_(io) {
  auto listening = test_support::listen_tcp(io, port);
  bound_ = listening.has_value();
  // On failure acceptor_ stays without an address, so ask port() only when bound() is true.
  if (bound_) acceptor_ = std::move(*listening);
}

std::uint16_t TcpListener::port() const { return acceptor_.local_endpoint().port(); }

std::uint16_t unused_tcp_port() {
  asio::io_context io;
  TcpListener listener(io, 0);
  return listener.port();
}

// state_ is declared before server_, so it is ready when the lambda copies it.
RegistryServer::RegistryServer(asio::io_context& io, const fs::path& path, RegistryReply reply)
    : state_(std::make_shared<State>(State{std::move(reply), {}})),
      server_(
          test_support::listen_unix(io, path.string()).value(),
          [state = state_](ipc::IpcStream& stream, std::size_t) { return serve(stream, state); }) {}

DiscoveryLayout::DiscoveryLayout() : family_(fmt::format("t{}", ::getpid())) {
  for (const auto& dir : {socket_dir(), fallback(), xdg()}) fs::create_directories(dir);
  env_.set("XDG_RUNTIME_DIR", xdg().string());
  for (const char* name : {"HALVEX_SOCKET_DIR", "NEURAL_API_SOCKET", "HALVEX_STRICT_DISCOVERY"}) {
    env_.unset(name);
  }
  // Five stems times five patterns make 25 variables, among them FERROX_TCP and
  // HALVEX_FERROX_SOCKET.
  for (const char* stem : {"FERROX", "LYRION", "GHOST", "NEURAL_API", "NEURAL-API"}) {
    for (const char* pattern :
         {"{}_TCP", "{}_ENDPOINT", "{}_SOCKET", "{}_SOCKET_PATH", "HALVEX_{}_SOCKET"}) {
      env_.unset(fmt::format(fmt::runtime(pattern), stem));
    }
  }
}

SocketDiscovery DiscoveryLayout::engine() const {
  SocketDiscovery engine = SocketDiscovery::make(family_);
  engine.runtime_dir_override = run_dir();
  engine.fallback_dir_override = fallback();
  engine.registry_query = false;
  engine.tcp_fallback = false;
  return engine;
}

void DiscoveryLayout::write_manifest(const fs::path& base, std::string_view vantle,
                                     std::string_view json_text) {
  test_env::write_file(base / "norvane" / "manifests" / fmt::format("{}.json", vantle), json_text);
}

// Hands out a copy, so it stays valid once the lock is released. Age is not checked: an expired
// entry is returned too.
std::optional<CachedDiscovery> cache_entry(const SocketDiscovery& engine, const std::string& key) {
  std::shared_lock lock(engine.cache->mutex);
  const auto found = engine.cache->entries.find(key);
  if (found == engine.cache->entries.end()) return std::nullopt;
  return found->second;
}

}  // namespace halvex::core::socket_discovery::testing

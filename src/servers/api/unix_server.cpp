#include "servers/api/unix_server.hpp"

#include "base/asio/deadline.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "servers/api/accept_loop.hpp"
#include "servers/api/first_bytes.hpp"
#include "servers/api/http1.hpp"
#include "servers/api/http2.hpp"
#include "servers/api/raw_jsonrpc.hpp"

#include <boost/asio/buffer.hpp>

#include <fmt/format.h>

namespace halvex::api {
namespace {

namespace asio = boost::asio;

std::shared_ptr<spdlog::logger> unix_server_logger() {
  return base::module_logger(base::log_targets::kApiUnixServer);
}

constexpr std::size_t kConnectionBufferBytes = 8192;

// One read into `buffer`, bounded by the first-bytes phase's `deadline`; what it delivered, 0 for
// the end of the stream, an error, or a client that sent nothing in time. `closed`, when given,
// tells the end of the stream apart.
asio::awaitable<std::size_t> read_within_limit(core::ipc::IpcStream& stream, std::string& buffer,
                                               std::chrono::steady_clock::time_point deadline,
                                               bool* closed = nullptr) {
  const std::size_t held = buffer.size();
  buffer.resize(held + kConnectionBufferBytes);
  auto reading = stream.read_some(asio::buffer(buffer.data() + held, kConnectionBufferBytes));
  auto read = co_await base::with_deadline(std::move(reading), deadline);
  const std::size_t got = (read && *read) ? **read : 0;
  if (closed != nullptr) *closed = read && *read && got == 0;
  buffer.resize(held + got);
  co_return got;
}

void log_rejected() {
  unix_server_logger()->error(
      "REJECTED: legacy connection (no kavrel signal) — unsignalled connections dropped per Wave "
      "113 policy");
}

}  // namespace

asio::awaitable<base::Result<void>> serve_api_unix_socket(std::filesystem::path socket_path,
                                                          RouterHandle router,
                                                          std::function<void()> on_listening) {
  auto bound = co_await core::ipc::IpcListener::bind(socket_path);
  if (!bound) {
    co_return base::ErrorChain::because(bound.error().message())
        .context("Failed to bind transport listener");
  }
  core::ipc::IpcListener listener = std::move(*bound);
  // When the server is stopped, its socket goes with it, unless another server's has taken the
  // path meanwhile.
  const core::ipc::SocketFileRemover removes_socket(listener.socket_file());
  const auto log = unix_server_logger();
  log->info("📡 halvex API listening on {} ({})", listener.local_addr_text(),
            base::utf8_lossy(socket_path.native()));
  log->info("   Security: owner+group (0660, chown :vellix)");
  log->info("   Protocol: HTTP + raw JSON-RPC (auto-detect)");
  log->info("   Port-free: ✅ TRUE VANTLE architecture!");
  if (on_listening) on_listening();
  co_await accept_api_connections(std::move(listener), std::move(router), &handle_api_connection,
                                  base::log_targets::kApiUnixServer);
  co_return base::Result<void>{};
}

asio::awaitable<void> handle_api_connection(core::ipc::IpcStream stream, RouterHandle router,
                                            core::serving::OpenConnections::FirstBytes first_bytes,
                                            host::ClientWaitLimits limits) {
  const auto log = unix_server_logger();
  std::string buffer;
  buffer.reserve(kConnectionBufferBytes);
  // One deadline for the whole first-bytes phase, the signal and what says the protocol: a client
  // that sends them a byte at a time gets no more time than one that sends nothing.
  const auto deadline = std::chrono::steady_clock::now() + limits.first_bytes;
  // The signal check: one read, whatever it delivers. A client that sends nothing in time is
  // rejected like one that sends no signal. One that closes before its first byte only asked
  // whether a server listens here (a bind's liveness check of the path does, halvex's own
  // included): it skipped nothing, and the ERROR line stays for clients that did.
  bool closed = false;
  co_await read_within_limit(stream, buffer, deadline, &closed);
  if (closed && buffer.empty()) {
    log->debug("Connection closed before its first byte");
    co_return;
  }
  if (!has_kavrel_signal(buffer)) {
    log_rejected();
    co_return;
  }
  log->debug("kavrel signal: tier=0x{:02X} version={}", static_cast<unsigned char>(buffer[0]),
             static_cast<unsigned>(static_cast<unsigned char>(buffer[1])));
  buffer.erase(0, 2);

  // The protocol check looks at the next byte, reading when nothing followed the signal yet.
  if (buffer.empty()) co_await read_within_limit(stream, buffer, deadline);
  ConnectionProtocol protocol = socket_protocol(buffer);
  if (protocol == ConnectionProtocol::RawJsonRpc) {
    first_bytes.arrived();
    log->debug("UDS auto-detect: raw JSON-RPC connection");
    auto session = serve_raw_jsonrpc(std::move(stream), std::move(buffer), router->family_id(),
                                     limits.api_request, limits.reply_write);
    auto ended = co_await std::move(session);
    if (!ended) log->debug("Raw JSON-RPC connection ended: {}", ended.error().message());
    co_return;
  }
  if (buffer.empty()) co_return;  // the client closed (or went silent) right after its signal

  // HTTP/2 only with the whole client preface; a partial one waits for more bytes.
  while (protocol == ConnectionProtocol::Undecided) {
    if (co_await read_within_limit(stream, buffer, deadline) == 0) break;
    protocol = socket_protocol(buffer);
  }
  first_bytes.arrived();
  base::Result<void> served;
  if (protocol == ConnectionProtocol::Http2) {
    auto serving = serve_http2(std::move(stream), std::move(buffer), std::move(router), limits);
    served = co_await std::move(serving);
  } else {
    auto serving =
        serve_http1(std::move(stream), std::move(buffer), std::move(router), false, limits);
    served = co_await std::move(serving);
  }
  if (!served) log->warn("Error serving HTTP connection: {}", served.error().message());
}

}  // namespace halvex::api

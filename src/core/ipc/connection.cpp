#include "core/ipc/connection.hpp"

#include "base/asio/deadline.hpp"
#include "base/asio/event_loops.hpp"
#include "base/json/read.hpp"
#include "base/unicode_text.hpp"
#include "core/ipc/internal/ipc_log.hpp"
#include "core/ipc/internal/next_read.hpp"
#include "core/ipc/internal/peer_refusal.hpp"
#include "core/ipc/internal/served_addresses.hpp"
#include "core/ipc/provider_call.hpp"
#include "core/ipc/redact.hpp"
#include "host/listener_owner.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/errc.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace halvex::core::ipc {
namespace {

namespace asio = boost::asio;
using base::ErrorChain;
using base::Result;
using boost::system::error_code;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// The read buffer of one exchange.
constexpr std::size_t kReadChunkBytes = 8192;

// The longest abstract name: sun_path holds 108 bytes, the first of which is the zero byte that
// marks the abstract namespace.
constexpr std::size_t kMaxAbstractNameBytes = sizeof(sockaddr_un{}.sun_path) - 1;
// The longest path: sun_path must also hold the path's terminating zero byte.
constexpr std::size_t kMaxSocketPathBytes = sizeof(sockaddr_un{}.sun_path) - 1;

// A connect to a Unix socket whose listener's backlog is full is retried after these pauses,
// doubling, as a blocking connect would wait for room.
constexpr auto kFirstBacklogPause = std::chrono::milliseconds(1);
constexpr auto kLongestBacklogPause = std::chrono::milliseconds(64);

error_code errno_code(int error) { return error_code(error, boost::system::system_category()); }

// Reads one line as read_line does; `reply` as read_line_on_loop says (below). `reply_started`,
// when given, is set once a byte has come.
asio::awaitable<Result<std::string>> read_line_from(IpcStream& stream, std::size_t max_bytes,
                                                    bool reply, bool* reply_started = nullptr);

// What a peer that closed its socket with our bytes unread makes us see.
bool is_reset(const error_code& error) {
  return error == asio::error::connection_reset || error == asio::error::broken_pipe;
}

error_code errc_code(boost::system::errc::errc_t value) {
  return boost::system::errc::make_error_code(value);
}

// Connects a fresh non-blocking Unix stream socket to a raw address. The address is built by
// hand because an abstract name may use all 107 bytes after the leading zero, one more than the
// runtime's own endpoint type can hold.
asio::awaitable<Result<IpcStream>> connect_unix_address(sockaddr_un address, socklen_t length) {
  auto executor = co_await asio::this_coro::executor;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) co_return ErrorChain::from_io(errno_code(errno));
  // From here on the socket object owns the descriptor: an abandoned connect closes it.
  IpcStream::UnixSocket socket(executor);
  error_code assign_error;
  socket.assign(asio::local::stream_protocol(), fd, assign_error);
  if (assign_error) {
    ::close(fd);
    co_return ErrorChain::from_io(assign_error);
  }
  asio::steady_timer pause(executor);
  auto pause_length = std::chrono::milliseconds(kFirstBacklogPause);
  for (;;) {
    if (::connect(socket.native_handle(), reinterpret_cast<const sockaddr*>(&address), length) ==
        0) {
      break;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN) {
      // The backlog is full and nothing is pending: try again once there may be room.
      pause.expires_after(pause_length);
      auto [wait_error] = co_await pause.async_wait(kAsTuple);
      if (wait_error) co_return ErrorChain::from_io(wait_error);
      pause_length = std::min(pause_length * 2, std::chrono::milliseconds(kLongestBacklogPause));
      continue;
    }
    if (error == EINPROGRESS) {
      auto [wait_error] = co_await socket.async_wait(asio::socket_base::wait_write, kAsTuple);
      if (wait_error) co_return ErrorChain::from_io(wait_error);
      int connect_error = 0;
      socklen_t size = sizeof connect_error;
      if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &connect_error, &size) != 0) {
        co_return ErrorChain::from_io(errno_code(errno));
      }
      if (connect_error != 0) co_return ErrorChain::from_io(errno_code(connect_error));
      break;
    }
    co_return ErrorChain::from_io(errno_code(error));
  }
  co_return IpcStream(std::move(socket));
}

asio::awaitable<Result<IpcStream>> connect_path(const std::string& path) {
  if (path.size() > kMaxSocketPathBytes) {
    co_return ErrorChain::from_io(errc_code(boost::system::errc::filename_too_long));
  }
  // A zero byte would cut the path short, or turn it into an abstract name.
  if (path.find('\0') != std::string::npos) {
    co_return ErrorChain::from_io(errc_code(boost::system::errc::invalid_argument),
                                  "socket path contains a zero byte");
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  // An empty path gives a bare family, which the kernel refuses as an invalid argument.
  const std::size_t length = offsetof(sockaddr_un, sun_path) + (path.empty() ? 0 : path.size() + 1);
  co_return co_await connect_unix_address(address, static_cast<socklen_t>(length));
}

asio::awaitable<Result<IpcStream>> connect_abstract(std::string_view name) {
  if (name.size() > kMaxAbstractNameBytes) {
    co_return ErrorChain::from_io(errc_code(boost::system::errc::invalid_argument),
                                  fmt::format("Invalid abstract socket name @{}: {}", name,
                                              "abstract socket name must be shorter than SUN_LEN"));
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  address.sun_path[0] = '\0';
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // No terminating zero: every byte of the address length belongs to the name.
  const std::size_t length = offsetof(sockaddr_un, sun_path) + 1 + name.size();
  co_return co_await connect_unix_address(address, static_cast<socklen_t>(length));
}

// The path the peer's listener was bound to, as its server spelt it at the bind, however this
// connection reached it (a link, another spelling of its directory); none for an abstract name.
std::optional<std::string> peer_socket_path(int fd) {
  sockaddr_un address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  if (length <= offsetof(sockaddr_un, sun_path) || address.sun_path[0] == '\0') return std::nullopt;
  const std::size_t room =
      std::min<std::size_t>(length - offsetof(sockaddr_un, sun_path), sizeof address.sun_path);
  return std::string(address.sun_path, ::strnlen(address.sun_path, room));
}

// The kind of a listener refused for who it is. It reads as permission denied to anyone who asks
// what the operating system would have said, and only refused_listener_reason tells it apart from
// a socket file this user may not write to.
class RefusedListenerCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "halvex.refused_listener"; }
  std::string message(int) const override {
    return errc_code(boost::system::errc::permission_denied).message();
  }
  boost::system::error_condition default_error_condition(int) const noexcept override {
    return boost::system::errc::make_error_condition(boost::system::errc::permission_denied);
  }
};

const RefusedListenerCategory kRefusedListener;

// One value for each kind of refusal, so that a caller can tell another user's listener from the
// gate's own.
error_code refused_listener_code(internal::PeerRefusal::Kind kind) {
  return error_code(kind == internal::PeerRefusal::Kind::Stranger ? 1 : 2, kRefusedListener);
}

bool is_refused_listener(const error_code& code) { return code.category() == kRefusedListener; }

// A listener refused before a byte went to it: the warning, and the error of the connect, whose
// one link is the reason.
ErrorChain refused(std::string where, std::string why, internal::PeerRefusal::Kind kind) {
  ipc_logger()->warn("Skipping {}: it {}", where, why);
  return ErrorChain::from_io(refused_listener_code(kind), fmt::format("{} {}", where, why));
}

}  // namespace

std::optional<internal::PeerRefusal> internal::unix_peer_refusal(int fd, bool named_by_user,
                                                                 bool reaches_own_server) {
  const host::ListenerOwner owner = host::unix_peer_owner(fd);
  if (!named_by_user && !owner.trusted()) {
    return PeerRefusal{PeerRefusal::Kind::Stranger,
                       fmt::format("is served by {}, not this user", owner.describe())};
  }
  if (!reaches_own_server && host::is_this_process(owner)) {
    const auto bound = peer_socket_path(fd);
    if (bound && is_served_here(*bound)) {
      return PeerRefusal{
          PeerRefusal::Kind::Own,
          fmt::format("is this gate's own socket {}, not a vantle", base::utf8_lossy(*bound))};
    }
  }
  return std::nullopt;
}

namespace {

// What a fresh Unix connection may carry. A socket file in a directory the socket group shares
// can be made by any member of the group, and an abstract name has no file at all, so no owner
// and no permissions: before a byte is written, the listener must be this user's or root's, as
// its credentials say, unless the user named the endpoint. And the peer must not be this very
// process serving one of its own sockets (reached through a link, say), which is the gate itself
// and never a vantle: what is forwarded to it would come back to it, again and again. Only a
// client of this process's own server may reach it. A refused connection is closed unwritten.
// `kind` and `name` say where the connection went, for the warning and the error.
Result<IpcStream> admitted(Result<IpcStream> connected, const types::TransportEndpoint& endpoint,
                           std::string_view kind, std::string_view name) {
  if (!connected || (endpoint.named_by_user && endpoint.reaches_own_server)) return connected;
  auto refusal = internal::unix_peer_refusal(connected->native_handle(), endpoint.named_by_user,
                                             endpoint.reaches_own_server);
  if (!refusal) return connected;
  connected->close();
  return refused(fmt::format("{}{}", kind, base::utf8_lossy(name)), std::move(refusal->why),
                 refusal->kind);
}

using Resolved = asio::ip::tcp::resolver::results_type;
using ResolveChannel = asio::experimental::concurrent_channel<void(error_code, Resolved)>;

// Resolves `host` in a way that a caller's timer can abandon at once: the name service lookup
// itself cannot be interrupted, so it finishes on its own and its answer is then dropped.
asio::awaitable<Result<Resolved>> resolve(std::string host, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<ResolveChannel>(executor, 1);
  auto resolver = std::make_shared<asio::ip::tcp::resolver>(executor);
  resolver->async_resolve(host, std::to_string(port), asio::ip::tcp::resolver::numeric_service,
                          [channel, resolver](error_code error, Resolved resolved) {
                            channel->try_send(error, std::move(resolved));
                          });
  auto [error, resolved] = co_await channel->async_receive(kAsTuple);
  if (error) co_return ErrorChain::from_io(error);
  co_return std::move(resolved);
}

asio::awaitable<Result<IpcStream>> connect_tcp(std::string_view host, std::uint16_t port) {
  // Endpoint texts write an IPv6 literal in brackets; the resolver wants the bare address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto resolved = co_await resolve(std::string(host), port);
  if (!resolved) co_return resolved.error();
  if (resolved->empty()) {
    co_return ErrorChain::from_io(asio::error::host_not_found, "could not resolve to any address");
  }
  auto executor = co_await asio::this_coro::executor;
  IpcStream::TcpSocket socket(executor);
  // Tries the resolved addresses in turn; the error is the last one's.
  auto [error, connected] = co_await asio::async_connect(socket, *resolved, kAsTuple);
  if (error) co_return ErrorChain::from_io(error);
  co_return IpcStream(std::move(socket));
}

// Whether the listener a TCP connection reached at `remote` runs on this machine: the kernel's
// socket tables show only those. A connection to one of this machine's addresses leaves from that
// same address.
bool on_this_machine(IpcStream::TcpSocket& socket, const asio::ip::tcp::endpoint& remote) {
  error_code error;
  const auto local = socket.local_endpoint(error);
  return remote.address().is_loopback() || (!error && remote.address() == local.address());
}

// What a fresh TCP connection may carry: any local account can listen on a free port first, so a
// listener on this machine counts only when the socket tables show it this user's or root's,
// unless the user named the endpoint. (A listener on another machine is no local account's; what
// speaks for a remote gate is its secure channel.) And, as for a Unix socket, a port this very
// process listens on is the gate itself, never a vantle, whoever named it: only a client of this
// process's own server may reach it. Read once per new connection: a pooled one has been judged
// already.
Result<IpcStream> admitted_tcp(Result<IpcStream> connected,
                               const types::TransportEndpoint& endpoint, std::string_view host) {
  if (!connected || (endpoint.named_by_user && endpoint.reaches_own_server)) return connected;
  IpcStream::TcpSocket& socket = *connected->tcp_socket();
  error_code error;
  const asio::ip::tcp::endpoint remote = socket.remote_endpoint(error);
  if (error || !on_this_machine(socket, remote)) return connected;
  const auto where = [&] {
    return fmt::format("TCP port {} at {}", remote.port(), base::utf8_lossy(host));
  };
  if (!endpoint.reaches_own_server && internal::is_served_here(remote)) {
    connected->close();
    return refused(where(), "is this gate's own port, not a vantle",
                   internal::PeerRefusal::Kind::Own);
  }
  if (endpoint.named_by_user) return connected;
  const host::ListenerOwner owner = host::tcp_port_owner(remote.port());
  if (owner.trusted()) return connected;
  connected->close();
  return refused(where(), fmt::format("is held by {}, not this user", owner.describe()),
                 internal::PeerRefusal::Kind::Stranger);
}

// The exchange up to the reply line, trimmed and traced; the caller reads it.
asio::awaitable<Result<std::string>> exchange_line(IpcStream& stream,
                                                   const types::JsonRpcRequest& request,
                                                   bool signalled, const LineCallLog& log_lines) {
  auto text = line_call_request(request, log_lines);
  if (!text) co_return std::move(text.error());
  co_return line_call_reply(co_await exchange_line_on(stream, *text, signalled), log_lines);
}

asio::awaitable<Result<types::JsonRpcResponse>> line_call(
    IpcStream stream, types::JsonRpcRequest request, bool signalled, LineCallLog log_lines,
    types::NullResult null_result = types::NullResult::kAbsent) {
  auto line = co_await exchange_line(stream, request, signalled, log_lines);
  if (!line) co_return std::move(line.error());
  co_return line_call_response(*line, null_result);
}

ErrorChain unparsed_response(std::string message) {
  return ErrorChain::from_json(std::move(message)).context("Failed to parse JSON-RPC response");
}

// A response whose "error" member the typed form cannot hold (a code without a string message,
// say) is still the peer's refusal: read once more without that member, which then comes back
// as it was sent. Every other fault of the line stays a parse failure.
Result<boost::json::value> read_reply_value(std::string_view line) {
  auto response = types::JsonRpcResponse::deserialize_str(line, types::NullResult::kKept);
  if (response) return response->to_json_value();
  auto document = json::read_document(line, {.duplicates = json::Duplicates::kRecord});
  if (document && document->duplicates.empty() && document->value.is_object()) {
    boost::json::object& members = document->value.get_object();
    if (const auto* error = members.if_contains("error");
        error != nullptr && !types::JsonRpcError::deserialize(*error)) {
      boost::json::value kept = std::move(members["error"]);
      members.erase("error");
      auto rest = types::JsonRpcResponse::deserialize_str(boost::json::serialize(members),
                                                          types::NullResult::kKept);
      if (rest) {
        boost::json::object value;
        value.emplace("error", std::move(kept));
        boost::json::value read = rest->to_json_value();
        for (auto& member : read.get_object()) {
          value.emplace(member.key(), std::move(member.value()));
        }
        return boost::json::value(std::move(value));
      }
    }
  }
  return unparsed_response(std::move(response.error().message));
}

}  // namespace

bool IpcStream::is_open() const {
  return std::visit([](const auto& socket) { return socket.is_open(); }, socket_);
}

int IpcStream::native_handle() {
  return std::visit([](auto& socket) { return socket.native_handle(); }, socket_);
}

namespace {

// A read's outcome as the stream's reads give it: the end of the stream is a read of 0 bytes.
boost::system::result<std::size_t> read_outcome(error_code error, std::size_t count) {
  if (error == asio::error::eof) return std::size_t{0};
  if (error) return error;
  return count;
}

}  // namespace

asio::awaitable<boost::system::result<std::size_t>> IpcStream::read_some(
    asio::mutable_buffer buffer) {
  auto [error, count] = co_await std::visit(
      [&](auto& socket) { return socket.async_read_some(buffer, kAsTuple); }, socket_);
  co_return read_outcome(error, count);
}

asio::awaitable<error_code> IpcStream::read_exactly(asio::mutable_buffer buffer) {
  while (buffer.size() > 0) {
    auto count = co_await read_some(buffer);
    if (!count) co_return count.error();
    if (*count == 0) co_return asio::error::make_error_code(asio::error::misc_errors::eof);
    buffer += *count;
  }
  co_return error_code{};
}

asio::awaitable<std::tuple<error_code, std::size_t>> IpcStream::next_readiness_read(
    asio::mutable_buffer buffer) {
  return std::visit(
      [&](auto& socket) {
        if (reactor_ == nullptr) reactor_ = &internal::reactor_of(socket.get_executor());
        return internal::async_read_next(socket, *reactor_, buffer, kAsTuple);
      },
      socket_);
}

asio::awaitable<boost::system::result<std::size_t>> IpcStream::append_next(std::string& out,
                                                                           std::size_t room) {
  const std::size_t had = out.size();
  out.resize(had + room);
  const auto into = asio::buffer(out.data() + had, room);
  // Awaited here, without a read of its own in between: a connection that sits idle between
  // requests holds one frame less.
  error_code error;
  std::size_t count = 0;
  if (on_this_loop()) {
    std::tie(error, count) = co_await next_readiness_read(into);
  } else {
    std::tie(error, count) = co_await std::visit(
        [&](auto& socket) { return socket.async_read_some(into, kAsTuple); }, socket_);
  }
  auto got = read_outcome(error, count);
  out.resize(had + (got ? *got : 0));
  co_return got;
}

void IpcStream::move_to(asio::io_context& loop) {
  std::visit(
      [&](auto& socket) {
        using Socket = std::decay_t<decltype(socket)>;
        if (&asio::query(socket.get_executor(), asio::execution::context) == &loop) return;
        error_code ignored;
        const auto protocol = socket.local_endpoint(ignored).protocol();
        // The descriptor stays the same: only the reactor watching it changes.
        const auto handle = socket.release(ignored);
        socket_ = Socket(loop, protocol, handle);
        reactor_ = nullptr;
      },
      socket_);
}

bool IpcStream::on_this_loop() {
  return std::visit([](auto& socket) { return base::is_this_loop(socket.get_executor()); },
                    socket_);
}

asio::mutable_buffer arrived_read_chunk() {
  // Left uninitialised: each read tells how many of its bytes are new.
  thread_local const auto chunk = std::make_unique_for_overwrite<char[]>(kReadChunkBytes);
  return asio::buffer(chunk.get(), kReadChunkBytes);
}

boost::system::result<std::size_t> IpcStream::read_now(asio::mutable_buffer buffer) {
  const int handle = native_handle();
  for (;;) {
    const auto got = ::recv(handle, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return error_code(asio::error::would_block);
    return errno_code(errno);
  }
}

asio::awaitable<IpcStream::WriteOutcome> IpcStream::write_all(
    std::span<const asio::const_buffer> buffers) {
  auto [error, written] = co_await std::visit(
      [&](auto& socket) { return asio::async_write(socket, buffers, kAsTuple); }, socket_);
  co_return WriteOutcome{error, written};
}

IpcStream::WriteOutcome IpcStream::write_now(std::string_view bytes) {
  const std::array<asio::const_buffer, 1> buffers{asio::buffer(bytes.data(), bytes.size())};
  return write_now(buffers);
}

IpcStream::WriteOutcome IpcStream::write_now(std::span<const asio::const_buffer> buffers) {
  // One system call takes this many buffers here; the ones after them count as not taken.
  constexpr std::size_t kMostBuffers = 8;
  std::array<iovec, kMostBuffers> pieces{};
  const std::size_t count = std::min(buffers.size(), kMostBuffers);
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    pieces[i] = {const_cast<void*>(buffers[i].data()), buffers[i].size()};
    total += buffers[i].size();
  }
  WriteOutcome outcome;
  const int handle = native_handle();
  std::size_t first = 0;  // the first piece not yet taken whole
  while (outcome.written < total) {
    msghdr message{};
    message.msg_iov = pieces.data() + first;
    message.msg_iovlen = count - first;
    const auto sent = ::sendmsg(handle, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      outcome.written += static_cast<std::size_t>(sent);
      // Drops what went out from the front of the pieces.
      auto left = static_cast<std::size_t>(sent);
      while (left > 0 && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
      if (left > 0) {
        pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
        pieces[first].iov_len -= left;
      }
      while (first < count && pieces[first].iov_len == 0) ++first;
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      outcome.error = error_code(errno, boost::system::system_category());
    }
    break;
  }
  return outcome;
}

void IpcStream::cancel() {
  std::visit(
      [](auto& socket) {
        error_code ignored;
        socket.cancel(ignored);
      },
      socket_);
}

void IpcStream::close() {
  std::visit(
      [](auto& socket) {
        error_code ignored;
        socket.close(ignored);
      },
      socket_);
}

IpcError IpcError::timed_out(std::string vantle, std::chrono::nanoseconds limit) {
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return Timeout{std::move(vantle),
                 static_cast<std::uint64_t>(std::max<std::int64_t>(0, milliseconds))};
}

std::string IpcError::message() const {
  struct Visitor {
    std::string operator()(const ConnectionFailed& e) const {
      return fmt::format("connection failed to {}: {}", e.vantle, e.source.message());
    }
    std::string operator()(const Timeout& e) const {
      return fmt::format("request to {} timed out after {}ms", e.vantle, e.timeout_ms);
    }
    std::string operator()(const JsonRpcError& e) const {
      return fmt::format("JSON-RPC error {} from {}: {}", e.code, e.vantle, e.message);
    }
    std::string operator()(const MissingResult& e) const {
      return fmt::format("missing result in response from {}", e.vantle);
    }
    std::string operator()(const Serialization& e) const {
      return fmt::format("serialization error: {}", e.error.message);
    }
  };
  return std::visit(Visitor{}, detail);
}

base::DebugForm IpcError::debug_form() const {
  using base::DebugForm;
  struct Visitor {
    DebugForm operator()(const ConnectionFailed& e) const {
      return DebugForm::named("ConnectionFailed", {{"vantle", e.vantle}, {"source", e.source}});
    }
    DebugForm operator()(const Timeout& e) const {
      return DebugForm::named("Timeout", {{"vantle", e.vantle}, {"timeout_ms", e.timeout_ms}});
    }
    DebugForm operator()(const JsonRpcError& e) const {
      return DebugForm::named("JsonRpcError",
                              {{"vantle", e.vantle}, {"code", e.code}, {"message", e.message}});
    }
    DebugForm operator()(const MissingResult& e) const {
      return DebugForm::named("MissingResult", {{"vantle", e.vantle}});
    }
    DebugForm operator()(const Serialization& e) const {
      return DebugForm::tuple("Serialization", e.error.message);
    }
  };
  return std::visit(Visitor{}, detail);
}

void throw_exception_from_error(const IpcError& error, const boost::source_location&) {
  throw std::runtime_error(error.message());
}

asio::awaitable<Result<IpcStream>> connect_unix_socket(types::TransportEndpoint endpoint) {
  if (const auto* unix_socket = std::get_if<types::UnixSocket>(&endpoint.address)) {
    co_return admitted(co_await connect_path(unix_socket->path), endpoint, "socket ",
                       unix_socket->path);
  }
  if (const auto* abstract = std::get_if<types::AbstractSocket>(&endpoint.address)) {
    co_return admitted(co_await connect_abstract(abstract->name.view()), endpoint,
                       "abstract socket @", abstract->name.view());
  }
  if (const auto* tcp = std::get_if<types::TcpSocket>(&endpoint.address)) {
    co_return admitted_tcp(co_await connect_tcp(tcp->host.view(), tcp->port), endpoint,
                           tcp->host.view());
  }
  const auto& http = std::get<types::HttpJsonRpc>(endpoint.address);
  co_return admitted_tcp(co_await connect_tcp(http.host.view(), http.port), endpoint,
                         http.host.view());
}

std::optional<std::string> refused_listener_reason(const ErrorChain& error) {
  if (!is_refused_listener(error.io_error()) || error.chain().empty()) return std::nullopt;
  return error.chain().back();
}

bool refused_as_stranger(const ErrorChain& error) {
  return error.io_error() == refused_listener_code(internal::PeerRefusal::Kind::Stranger);
}

asio::awaitable<Result<IpcStream>> connect_with_timeout(std::chrono::nanoseconds limit,
                                                        types::TransportEndpoint endpoint) {
  auto outcome = co_await base::with_deadline(connect_unix_socket(std::move(endpoint)), limit);
  if (outcome) co_return std::move(*outcome);
  co_return ErrorChain::from_io(errc_code(boost::system::errc::timed_out),
                                "transport connect timeout");
}

asio::awaitable<Result<types::JsonRpcResponse>> jsonrpc_line_call(IpcStream stream,
                                                                  types::JsonRpcRequest request) {
  return line_call(std::move(stream), std::move(request), false, ipc_line_log(false));
}

asio::awaitable<Result<types::JsonRpcResponse>> jsonrpc_line_call(IpcStream stream,
                                                                  types::JsonRpcRequest request,
                                                                  LineCallLog log_lines,
                                                                  types::NullResult null_result) {
  return line_call(std::move(stream), std::move(request), false, std::move(log_lines), null_result);
}

asio::awaitable<Result<types::JsonRpcResponse>> jsonrpc_signalled_line_call(
    IpcStream stream, types::JsonRpcRequest request) {
  return line_call(std::move(stream), std::move(request), true, ipc_line_log(true));
}

asio::awaitable<Result<boost::json::value>> jsonrpc_signalled_line_reply(
    IpcStream stream, types::JsonRpcRequest request) {
  auto line = co_await exchange_line(stream, request, true, ipc_line_log(true));
  if (!line) co_return std::move(line.error());
  co_return read_reply_value(*line);
}

Result<boost::json::value> reply_value(std::string_view line) { return read_reply_value(line); }

ErrorChain empty_response_error(const types::TransportEndpoint& endpoint) {
  return ErrorChain::because(fmt::format("Empty JSON-RPC response from {}", endpoint));
}

LineCallLog ipc_line_log(bool signalled) {
  return {ipc_logger(),
          signalled ? "Sending kavrel+JSON-RPC: " : "Sending JSON-RPC: ", "Received JSON-RPC: "};
}

Result<std::string> line_call_request(const types::JsonRpcRequest& request,
                                      const LineCallLog& log_lines) {
  auto text = serialize_request(request);
  if (!text) {
    return std::move(text.error()).context("Failed to serialize JSON-RPC request").undelivered();
  }
  const auto& log = log_lines.logger;
  if (log->should_log(spdlog::level::trace)) {
    log->trace("{}{}", log_lines.sending, redact_json_text(*text));
  }
  return text;
}

Result<std::string> line_call_reply(ExchangeResult outcome, const LineCallLog& log_lines) {
  if (!outcome) {
    ExchangeFailure failure = std::move(outcome).error();
    if (failure.step != ExchangeFailure::Step::Read) return std::move(failure.error);
    return std::move(failure.error).context("Failed to read JSON-RPC response");
  }
  const std::string_view trimmed = base::trim_unicode_white_space(*outcome);
  const auto& log = log_lines.logger;
  if (log->should_log(spdlog::level::trace)) {
    log->trace("{}{}", log_lines.received, redact_json_text(trimmed));
  }
  return std::string(trimmed);
}

Result<types::JsonRpcResponse> line_call_response(std::string_view reply,
                                                  types::NullResult null_result) {
  auto response = types::JsonRpcResponse::deserialize_str(reply, null_result);
  if (!response) return unparsed_response(std::move(response.error().message));
  return std::move(*response);
}

namespace {

// The part of `to_send` that a write of `written` bytes left, written as the socket makes room:
// the whole write's outcome.
asio::awaitable<IpcStream::WriteOutcome> write_rest(IpcStream& stream,
                                                    std::span<const asio::const_buffer> to_send,
                                                    IpcStream::WriteOutcome written) {
  std::array<asio::const_buffer, 3> rest;
  std::size_t pieces = 0;
  std::size_t skip = written.written;
  for (const auto& buffer : to_send) {
    if (skip >= buffer.size()) {
      skip -= buffer.size();
      continue;
    }
    rest[pieces++] = buffer + skip;
    skip = 0;
  }
  const auto waited = co_await stream.write_all(std::span(rest.data(), pieces));
  co_return IpcStream::WriteOutcome{waited.error, written.written + waited.written};
}

// The line never went whole: a reset or a closed pipe means the peer cannot have it all.
ExchangeFailure write_failure(const IpcStream::WriteOutcome& written) {
  ExchangeFailure failure{ExchangeFailure::Step::Write, ErrorChain::from_io(written.error),
                          written.written == 0};
  failure.reset_unread = is_reset(written.error);
  return failure;
}

ExchangeFailure read_failure(ErrorChain error, bool reply_started) {
  ExchangeFailure failure{ExchangeFailure::Step::Read, std::move(error)};
  failure.reset_unread = !reply_started && is_reset(failure.error.io_error());
  return failure;
}

}  // namespace

// The failures and the rest of a write that waits are made in plain functions and a frame of
// their own: this frame, one for every call to a provider, holds only what crosses its waits.
asio::awaitable<ExchangeResult> exchange_line_on(IpcStream& stream, std::string_view request_text,
                                                 bool signal, bool nothing_waiting,
                                                 std::size_t max_bytes) {
  const std::array<asio::const_buffer, 3> buffers = {
      asio::buffer(kConnectionSignal), asio::buffer(request_text), asio::buffer("\n", 1)};
  const auto to_send = signal ? std::span<const asio::const_buffer>(buffers)
                              : std::span<const asio::const_buffer>(buffers).subspan(1);
  // A request line nearly always fits in the socket at once: written here, it costs the loop no
  // round through its queue, and only what the socket did not take waits for room.
  auto written = stream.write_now(to_send);
  const bool at_once = written.written == asio::buffer_size(to_send);
  if (!written.error && !at_once) written = co_await write_rest(stream, to_send, written);
  if (written.error) co_return write_failure(written);
  // Only a request written at once is sure to have met no turn of the loop since nothing was
  // waiting, which could have seen the answer arrive before anyone waited for it.
  bool reply_started = false;
  auto line =
      co_await read_line_from(stream, max_bytes, nothing_waiting && at_once, &reply_started);
  if (!line) co_return read_failure(std::move(line.error()), reply_started);
  co_return std::move(*line);
}

asio::awaitable<Result<types::JsonRpcResponse>> jsonrpc_call_unix(types::TransportEndpoint endpoint,
                                                                  types::JsonRpcRequest request) {
  return jsonrpc_call_at(std::move(endpoint), std::move(request), ipc_line_log(false));
}

asio::awaitable<Result<types::JsonRpcResponse>> jsonrpc_call_at(types::TransportEndpoint endpoint,
                                                                types::JsonRpcRequest request,
                                                                LineCallLog log_lines,
                                                                types::NullResult null_result) {
  const std::string target = endpoint.to_uri();
  auto text = line_call_request(request, log_lines);
  if (!text) co_return std::move(text.error());
  ProviderCall call{
      .endpoint = std::move(endpoint), .request = *text, .signal = false, .pool = nullptr};
  auto outcome = co_await call_provider(std::move(call));  // g++12 temps
  if (!outcome && outcome.error().step == ExchangeFailure::Step::Connect) {
    co_return std::move(outcome)
        .error()
        .error.context(fmt::format("Failed to connect to {}", target))
        .undelivered();
  }
  auto reply = line_call_reply(std::move(outcome), log_lines);
  if (!reply) co_return std::move(reply.error());
  co_return line_call_response(*reply, null_result);
}

namespace {

// The writer copies text members as they are; bytes that are not UTF-8 would make the result
// something other than JSON, which no peer could read.
Result<std::string> checked_request_text(std::string text) {
  if (!base::is_valid_utf8(text)) {
    return ErrorChain::from_json("the request holds text that is not valid UTF-8");
  }
  return text;
}

}  // namespace

Result<std::string> serialize_request(const types::JsonRpcRequest& request) {
  std::string text;
  text.reserve(128);
  request.serialize(text);
  return checked_request_text(std::move(text));
}

Result<std::string> serialize_request(std::string_view method, const boost::json::value& params,
                                      const boost::json::value& id) {
  std::string text;
  text.reserve(128);
  types::JsonRpcRequest::serialize(text, method, &params, &id);
  return checked_request_text(std::move(text));
}

namespace {

// What of the `got` bytes just read belongs to a line that holds `had` bytes so far: up to and
// with the first line feed, which completes it, else all of them.
struct LinePart {
  std::size_t length;
  bool complete;
};

// Fails when the line grows beyond `max_bytes`.
Result<LinePart> line_part(std::string_view got, std::size_t had, std::size_t max_bytes) {
  const auto newline = got.find('\n');
  const bool complete = newline != std::string_view::npos;
  const std::size_t length = complete ? newline + 1 : got.size();
  if (had + length - (complete ? 1 : 0) > max_bytes) {
    return ErrorChain::from_io(errc_code(boost::system::errc::message_size),
                               fmt::format("response line longer than {} bytes", max_bytes));
  }
  return LinePart{length, complete};
}

// The line read so far takes what one read of `count` bytes put in `chunk`: false once the line is
// complete (the end of the stream ends it too). Fails with the read's error, or when the line grows
// beyond `max_bytes`.
Result<bool> take_read(std::string& line, const boost::system::result<std::size_t>& count,
                       const char* chunk, std::size_t max_bytes) {
  if (!count) return ErrorChain::from_io(count.error());
  if (*count == 0) return false;
  const std::string_view got(chunk, *count);
  auto part = line_part(got, line.size(), max_bytes);
  if (!part) return std::move(part.error());
  line.append(got.substr(0, part->length));
  return !part->complete;
}

// As take_read, for a read of `count` bytes made straight into `line` after its first `had`
// bytes; `line` is cut back to the bytes that belong to it.
Result<bool> keep_read(std::string& line, std::size_t had,
                       const boost::system::result<std::size_t>& count, std::size_t max_bytes) {
  if (!count || *count == 0) {
    line.resize(had);
    if (!count) return ErrorChain::from_io(count.error());
    return false;
  }
  auto part = line_part(std::string_view(line.data() + had, *count), had, max_bytes);
  if (!part) return std::move(part.error());
  line.resize(had + part->length);
  return !part->complete;
}

Result<std::string> whole_line(std::string line) {
  if (!base::is_valid_utf8(line)) {
    return ErrorChain::from_io(errc_code(boost::system::errc::illegal_byte_sequence),
                               "stream did not contain valid UTF-8");
  }
  return line;
}

// read_line on a loop of the runtime. A read of what has arrived goes into the loop's own chunk,
// and the line takes its part before anything can suspend, so one chunk serves every read of the
// loop; a read that waits goes into the line itself. `reply` says that the line answers a request
// written just now, when nothing was waiting on the stream, with no turn of the loop since: it
// cannot have come yet, so the read starts by waiting for it.
asio::awaitable<Result<std::string>> read_line_on_loop(IpcStream& stream, std::size_t max_bytes,
                                                       bool reply, bool* reply_started) {
  const auto chunk = arrived_read_chunk();
  std::string line;
  bool waiting = reply;
  for (;;) {
    if (waiting) {
      // Nothing is waiting (see reply, or the read of what had arrived just found nothing), so
      // the read waits for the stream's next readiness and reads in one. The read may complete
      // after other work of the loop has run, so its bytes go into the line itself and never into
      // the loop's shared chunk.
      const std::size_t had = line.size();
      const auto count = co_await stream.append_next(line, kWaitedReadBytes);
      if (count && *count > 0 && reply_started != nullptr) *reply_started = true;
      auto more = keep_read(line, had, count, max_bytes);
      if (!more) co_return std::move(more.error());
      if (!*more) break;
    }
    auto count = stream.read_now(chunk);
    waiting = !count && count.error() == asio::error::would_block;
    if (waiting) continue;
    if (count && *count > 0 && reply_started != nullptr) *reply_started = true;
    auto more = take_read(line, count, static_cast<const char*>(chunk.data()), max_bytes);
    if (!more) co_return std::move(more.error());
    if (!*more) break;
  }
  co_return whole_line(std::move(line));
}

// read_line off the loops of the runtime, where every read waits on the stream's own executor.
asio::awaitable<Result<std::string>> read_line_off_loop(IpcStream& stream, std::size_t max_bytes,
                                                        bool* reply_started) {
  std::string line;
  // Left uninitialised: each read tells how many of its bytes are new.
  const auto chunk = std::make_unique_for_overwrite<char[]>(kReadChunkBytes);
  for (;;) {
    auto count = co_await stream.read_some(asio::buffer(chunk.get(), kReadChunkBytes));
    if (count && *count > 0 && reply_started != nullptr) *reply_started = true;
    auto more = take_read(line, count, chunk.get(), max_bytes);
    if (!more) co_return std::move(more.error());
    if (!*more) break;
  }
  co_return whole_line(std::move(line));
}

// A plain function: the read it chooses is the caller's next frame, with none between.
asio::awaitable<Result<std::string>> read_line_from(IpcStream& stream, std::size_t max_bytes,
                                                    bool reply, bool* reply_started) {
  if (stream.on_this_loop()) return read_line_on_loop(stream, max_bytes, reply, reply_started);
  return read_line_off_loop(stream, max_bytes, reply_started);
}

}  // namespace

asio::awaitable<Result<std::string>> read_line(IpcStream& stream, std::size_t max_bytes) {
  return read_line_from(stream, max_bytes, false);
}

}  // namespace halvex::core::ipc

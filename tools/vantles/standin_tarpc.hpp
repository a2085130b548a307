#pragma once

// The stand-in's binary RPC: one service per socket, served on "<stem>.tarpc.sock" beside the
// JSON-RPC socket. Its encoder and decoder are its own, written from the wire format rather than
// taken from halvex's vantle_sdk, so that a fault in halvex's codec is not mirrored here.

#include "standin_crypto.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <spdlog/logger.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::standin::tarpc {

// Largest message a frame may carry.
inline constexpr std::size_t kMaxFrameBytes = 8 * 1024 * 1024;

enum class Service { Health, Discovery, Security };

// "x.sock" -> "x.tarpc.sock"; anything else gets ".tarpc" appended.
std::string socket_beside(std::string_view jsonrpc_socket);

// Who the stand-in is, as its replies tell it.
struct Identity {
  std::string name;
  std::string version;
  std::vector<std::string> capabilities;
  std::optional<std::string> family_id;
  std::string jsonrpc_socket;
  std::string tarpc_socket;
  std::chrono::steady_clock::time_point started;
  std::int64_t started_epoch_s = 0;
};

// What one client message asks of the connection.
struct Handled {
  bool close = false;                // malformed: end the connection without a reply
  std::optional<std::string> reply;  // the reply message, when one is due
  std::string reason;                // why the connection closes
};

// Reads one message; defined with the codec.
struct Cursor;

class Responder {
 public:
  Responder(Service service, Identity identity, crypto::Ed25519Key key);

  Service service() const { return service_; }
  Handled handle(std::string_view message);

 private:
  std::optional<std::string> health(std::uint32_t call, Cursor& in);
  std::optional<std::string> discovery(std::uint32_t call, Cursor& in);
  std::optional<std::string> security(std::uint32_t call, Cursor& in);

  Service service_;
  Identity identity_;
  crypto::Ed25519Key key_;
  crypto::Bytes jwt_master_;
  std::atomic<std::uint64_t> requests_{0};
  std::mutex mutex_;
  std::set<std::string> registered_;  // at most kMaxRegistrations
};

// Serves one connection: frames in, one reply frame per request, until the peer closes or sends
// something malformed (logged, then the connection closes).
boost::asio::awaitable<void> serve_connection(boost::asio::local::stream_protocol::socket socket,
                                              std::shared_ptr<Responder> responder,
                                              std::shared_ptr<spdlog::logger> log);

}  // namespace halvex::standin::tarpc

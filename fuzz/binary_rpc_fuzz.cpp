// Any byte string as a binary-RPC stream and as one message of each service, in both
// directions: the frame reader and the decoders refuse it or accept it cleanly, and an accepted
// message encodes to bytes that decode and encode again to the very same bytes.
#include "core/ipc/connection.hpp"
#include "vantle_sdk/messages.hpp"
#include "vantle_sdk/wire.hpp"

#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace {

namespace sdk = halvex::vantle_sdk;

template <class Reply>
void write_reply_json(const Reply& reply) {
  std::visit(
      [](const auto& record) {
        using T = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<T, sdk::DiscoverReply> ||
                      std::is_same_v<T, sdk::DiscoverAllReply> ||
                      std::is_same_v<T, sdk::ProtocolsReply>) {
          (void)sdk::to_json_value(record.services);
        } else if constexpr (std::is_same_v<T, sdk::VerifyReply> ||
                             std::is_same_v<T, sdk::UnregisterReply>) {
        } else {
          (void)sdk::to_json_value(record);
        }
      },
      reply);
}

template <class Service>
void check_client_message(std::string_view bytes) {
  auto decoded = sdk::decode_client_message<Service>(bytes);
  if (!decoded) return;
  const std::string encoded = sdk::encode_client_message<Service>(*decoded);
  auto again = sdk::decode_client_message<Service>(encoded);
  if (!again || sdk::encode_client_message<Service>(*again) != encoded) std::abort();
}

template <class Service>
void check_response(std::string_view bytes) {
  auto decoded = sdk::decode_response<Service>(bytes);
  if (!decoded) return;
  if (const auto* reply = std::get_if<0>(&decoded->outcome)) write_reply_json(*reply);
  const std::string encoded = sdk::encode_response<Service>(*decoded);
  auto again = sdk::decode_response<Service>(encoded);
  if (!again || sdk::encode_response<Service>(*again) != encoded) std::abort();
}

void check_all(std::string_view bytes) {
  check_client_message<sdk::HealthRpc>(bytes);
  check_client_message<sdk::DiscoveryRpc>(bytes);
  check_client_message<sdk::SecurityRpc>(bytes);
  check_response<sdk::HealthRpc>(bytes);
  check_response<sdk::DiscoveryRpc>(bytes);
  check_response<sdk::SecurityRpc>(bytes);
}

// The frame reader over bytes already received; the stream behind them is a socket that was
// never opened, so reading past them ends with an error and touches nothing outside.
void read_frames(std::string_view bytes) {
  static boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [received = std::string(bytes)]() -> boost::asio::awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        halvex::core::ipc::IpcStream stream{boost::asio::local::stream_protocol::socket{executor}};
        sdk::FrameReader reader(received);
        for (;;) {
          auto message = co_await reader.next(stream);
          if (!message || !*message) co_return;
          if ((*message)->size() > sdk::kMaxFrameBytes) std::abort();
          check_all(**message);
        }
      },
      boost::asio::detached);
  io.restart();
  io.run();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_all(bytes);
  read_frames(bytes);
  return 0;
}

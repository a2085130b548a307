#include "cli/modes/nucleus/remote.hpp"

#include "base/asio/deadline.hpp"
#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "base/unicode_text.hpp"
#include "core/ipc/connection.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "core/secure_channel/zrqn_config.hpp"
#include "types/endpoint.hpp"
#include "types/jsonrpc.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <vector>

namespace halvex::cli {
namespace {

namespace asio = boost::asio;

// A copy of `value` whose objects, at every depth, hold their members in ascending name order.
boost::json::value sorted_members(const boost::json::value& value) {
  if (const auto* array = value.if_array()) {
    boost::json::array copy;
    copy.reserve(array->size());
    for (const auto& element : *array) copy.push_back(sorted_members(element));
    return copy;
  }
  const auto* object = value.if_object();
  if (object == nullptr) return value;
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(object->size());
  for (const auto& member : *object) members.push_back(&member);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  boost::json::object copy;
  copy.reserve(members.size());
  for (const auto* member : members) copy.emplace(member->key(), sorted_members(member->value()));
  return copy;
}

// The exchange on one connection: connect, the request line, the reply line. The connection's
// writing side is shut down and the connection closed whatever happens.
asio::awaitable<base::Result<std::string>> exchange(std::filesystem::path socket,
                                                    std::string line) {
  types::TransportEndpoint endpoint(types::UnixSocket{socket.native()});
  auto connected = co_await core::ipc::connect_unix_socket(std::move(endpoint));
  if (!connected) {
    co_return std::move(connected.error())
        .context(fmt::format("Neural API socket not found at {}",
                             base::utf8_lossy(socket.native())));
  }
  core::ipc::IpcStream stream = std::move(*connected);
  base::Result<std::string> reply;
  const std::array<asio::const_buffer, 1> buffers{asio::buffer(line)};
  const auto written = co_await stream.write_all(buffers);
  if (written.error) {
    reply = base::ErrorChain::from_io(written.error);
  } else {
    reply = co_await core::ipc::read_line(stream);
  }
  if (auto* unix_socket = stream.unix_socket()) {
    boost::system::error_code ignored;
    unix_socket->shutdown(asio::socket_base::shutdown_send, ignored);
  }
  stream.close();
  co_return reply;
}

base::ErrorChain rpc_error(const boost::json::value& error) {
  return base::ErrorChain::because(fmt::format("JSON-RPC error: {}", json::to_sorted_text(error)));
}

// The exchange when the server demands the secure channel: the atomic client's secure call,
// with its outcome put back into the shape of a plain reply.
asio::awaitable<base::Result<boost::json::value>> secure_exchange(std::filesystem::path socket,
                                                                  std::string method,
                                                                  boost::json::value params) {
  const auto client = core::secure_channel::AtomicClient::unix(socket.native())
                          .with_timeout(kNucleusRemoteTimeout);
  auto call = client.call_secure(std::move(method), std::move(params));
  auto outcome = co_await std::move(call);
  if (!outcome) {
    const auto& failure = outcome.error();
    if (const auto* refused =
            std::get_if<core::ipc::IpcError::JsonRpcError>(&failure.detail)) {
      boost::json::object error;
      error.emplace("code", refused->code);
      error.emplace("message", refused->message);
      co_return rpc_error(error);
    }
    co_return base::ErrorChain::because(failure.message());
  }
  boost::json::object reply;
  reply.emplace("jsonrpc", "2.0");
  reply.emplace("result", std::move(*outcome));
  co_return boost::json::value(std::move(reply));
}

}  // namespace

asio::awaitable<base::Result<boost::json::value>> nucleus_remote_rpc(std::filesystem::path socket,
                                                                     std::string method,
                                                                     boost::json::value params) {
  params = sorted_members(params);
  if (core::secure_channel::zrqn_enforced()) {
    auto secured = secure_exchange(std::move(socket), std::move(method), std::move(params));
    co_return co_await std::move(secured);
  }
  const auto request = types::JsonRpcRequest::make(std::move(method), std::move(params));
  std::string line;
  request.serialize(line);
  line.push_back('\n');

  const std::string shown = base::utf8_lossy(socket.native());
  auto exchanging = exchange(std::move(socket), std::move(line));
  auto bounding = base::with_deadline(std::move(exchanging), kNucleusRemoteTimeout);
  auto bounded = co_await std::move(bounding);
  if (!bounded) {
    co_return base::ErrorChain::because(fmt::format(
        "No reply from the Neural API at {} within {}s", shown, kNucleusRemoteTimeout.count()));
  }
  auto reply = std::move(*bounded);
  if (!reply) co_return std::move(reply.error());

  auto value = json::read(base::trim_unicode_white_space(*reply));
  if (!value) {
    co_return base::ErrorChain::because(value.error().message).context("Invalid JSON-RPC response");
  }
  if (const auto* object = value->if_object()) {
    if (const auto* error = object->if_contains("error")) co_return rpc_error(*error);
  }
  co_return std::move(*value);
}

std::optional<std::string_view> json_name_field(const boost::json::value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* name = object->if_contains("name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  const auto& text = name->get_string();
  return std::string_view(text.data(), text.size());
}

namespace {

// A member that is a non-negative integer within 64 bits (1.0 is not an integer here).
std::optional<std::uint64_t> count_member(const boost::json::object& object,
                                          std::string_view name) {
  const auto* member = object.if_contains(name);
  if (member == nullptr) return std::nullopt;
  if (member->is_uint64()) return member->get_uint64();
  if (member->is_int64() && member->get_int64() >= 0) {
    return static_cast<std::uint64_t>(member->get_int64());
  }
  return std::nullopt;
}

}  // namespace

NucleusStatusSummary parse_nucleus_status_reply(const boost::json::value& result) {
  NucleusStatusSummary summary;
  const auto* object = result.if_object();
  if (object == nullptr || object->empty()) return summary;
  if (const auto* vantles = object->if_contains("vantles"); vantles && vantles->is_array()) {
    for (const auto& element : vantles->get_array()) {
      if (auto name = json_name_field(element)) summary.vantle_names.emplace_back(*name);
    }
  }
  summary.count = count_member(*object, "count").value_or(summary.vantle_names.size());
  summary.healthy = count_member(*object, "healthy").value_or(0);
  return summary;
}

}  // namespace halvex::cli

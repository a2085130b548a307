#include "cli/modes/nucleus/ingest.hpp"

#include "base/asio/blocking.hpp"
#include "base/asio/deadline.hpp"
#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "cli/modes/neural_api_settings.hpp"
#include "core/ipc/connection.hpp"
#include "core/ipc/redact.hpp"
#include "core/secure_channel/secured_exchange.hpp"
#include "core/secure_channel/zrqn_config.hpp"
#include "host/env_settings.hpp"
#include "host/family_id.hpp"
#include "host/neural_api_socket.hpp"
#include "packaging/pseudospore/pseudospore.hpp"
#include "packaging/pseudospore/receipt.hpp"
#include "types/endpoint.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <optional>
#include <string>
#include <utility>

namespace halvex::cli {
namespace {

namespace asio = boost::asio;

void shut_down_sending(core::ipc::IpcStream& stream, boost::system::error_code& error) {
  if (auto* unix_socket = stream.unix_socket()) {
    unix_socket->shutdown(asio::socket_base::shutdown_send, error);
  }
}

// The request line out, the reply line in. `line` is the compact request and its "\n". On a
// plain connection the sending direction is shut down right after the line, so the server sees
// the end of the stream; on a secured one the handshake and the sealed frames decide the bytes.
asio::awaitable<base::Result<std::string>> exchange(core::ipc::IpcStream& stream, std::string line,
                                                    bool secured, std::string shown) {
  if (secured) {
    // g++12 temps
    auto exchanging =
        core::secure_channel::secured_line_exchange(stream, std::move(line), std::move(shown));
    co_return co_await std::move(exchanging);
  }
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(core::ipc::kConnectionSignal),
                                                  asio::buffer(line)};
  const auto written = co_await stream.write_all(buffers);
  if (written.error) co_return base::ErrorChain::from_io(written.error);
  boost::system::error_code shut;
  shut_down_sending(stream, shut);
  if (shut) co_return base::ErrorChain::from_io(shut);
  // g++12 temps
  auto reading = core::ipc::read_line(stream);
  co_return co_await std::move(reading);
}

// The whole call: the connect, then the exchange; the stream's sending side is shut down and the
// stream closed however it ends, an abandoned call's by the stream's own end.
asio::awaitable<base::Result<std::string>> connect_and_exchange(types::TransportEndpoint endpoint,
                                                                std::string line, bool secured,
                                                                std::string shown) {
  auto connecting = core::ipc::connect_unix_socket(std::move(endpoint));  // g++12 temps
  auto connected = co_await std::move(connecting);
  if (!connected) {
    co_return std::move(connected.error())
        .context(fmt::format("Failed to connect to Neural API at {}", shown));
  }
  core::ipc::IpcStream stream = std::move(*connected);
  // g++12 temps
  auto exchanging = exchange(stream, std::move(line), secured, std::move(shown));
  auto reply = co_await std::move(exchanging);
  boost::system::error_code ignored;
  shut_down_sending(stream, ignored);
  stream.close();
  co_return reply;
}

}  // namespace

std::chrono::milliseconds nucleus_reply_limit() {
  return std::min<std::chrono::milliseconds>(kNucleusIngestReplyLimit,
                                             host::peer_wait_limits_from_env().neural_api_command);
}

base::ErrorChain file_system_error(std::error_code error) {
  // Both standard categories carry errno values here; the Boost category of the same kind keeps
  // the code comparable with errc.
  const auto& category = error.category() == std::generic_category()
                             ? boost::system::generic_category()
                             : boost::system::system_category();
  return base::ErrorChain::from_io(boost::system::error_code(error.value(), category));
}

asio::awaitable<base::Result<boost::json::value>> nucleus_ingest_rpc_call(
    std::filesystem::path socket, types::JsonRpcRequest request,
    std::chrono::nanoseconds reply_limit, bool named_by_user) {
  auto text = core::ipc::serialize_request(request);
  if (!text) co_return std::move(text.error());
  std::string line = std::move(*text);
  line.push_back('\n');

  std::string shown = base::utf8_lossy(socket.native());
  // g++12 temps
  types::TransportEndpoint endpoint = host::neural_api_endpoint(socket, named_by_user);
  // One bound from before the connect: a server with no room for the connection holds the call
  // no longer than one that never answers.
  auto exchanging = connect_and_exchange(std::move(endpoint), std::move(line),
                                         core::secure_channel::zrqn_enforced(), std::move(shown));
  auto bounding = base::with_deadline(std::move(exchanging), reply_limit);
  std::optional<base::Result<std::string>> bounded = co_await std::move(bounding);
  if (!bounded) co_return base::ErrorChain::because("Timeout waiting for Neural API response");
  auto reply = std::move(*bounded);
  if (!reply) co_return std::move(reply.error());

  auto value = json::read(base::trim_unicode_white_space(*reply));
  if (!value) {
    co_return base::ErrorChain::from_json(std::move(value.error().message))
        .context("Invalid JSON-RPC response");
  }
  co_return std::move(*value);
}

asio::awaitable<base::Result<void>> run_nucleus_ingest(NucleusIngestArgs args) {
  const auto log = base::module_logger(base::log_targets::kModesNucleusIngest);
  const std::string family =
      args.family_id ? std::move(*args.family_id) : host::discover_family_id();
  const std::filesystem::path socket = family_neural_api_socket_path(args.socket, family);
  log->info("VEZERAR ingest");
  log->info("  source: {}", base::utf8_lossy(args.pseudospore_dir.native()));
  log->info("  family: {}", family);
  log->info("  socket: {}", base::utf8_lossy(socket.native()));

  // Verifying reads and hashes every listed file, however large: blocking work, off the loop.
  auto load = [&dir = args.pseudospore_dir] { return pseudospore::PseudoSpore::load(dir); };
  auto loading = base::on_blocking_pool(std::move(load));  // g++12 temps
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return base::ErrorChain::because(std::move(loaded.error().message));
  log->info("  envelope: {} ({} data files)", loaded->scope_id, loaded->data_file_count);

  // The VEZERAR reads the directory from its own working directory, which is not the user's, so
  // the envelope names it absolutely; the user's messages and the receipt keep the path as typed.
  pseudospore::PseudoSpore spore = std::move(*loaded);
  std::error_code no_cwd;
  if (auto absolute = std::filesystem::absolute(spore.source_dir, no_cwd); !no_cwd) {
    spore.source_dir = std::move(absolute);
  }

  if (args.dry_run) {
    log->info("  [dry run] Would execute nest_ingest_spore signal graph");
    if (log->should_log(spdlog::level::info)) {
      base::log_lines(*log, spdlog::level::info, "    params = {}",
                      json::to_pretty_text(pseudospore::build_ingest_envelope(spore),
                                           /*sorted_keys=*/true));
    }
    co_return base::Result<void>{};
  }

  boost::json::object params;
  params.emplace("params", pseudospore::build_ingest_envelope(spore));
  params.emplace("signal", "nest.ingest_spore");
  auto request = types::JsonRpcRequest::make("signal.dispatch", json::sorted_copy(params));
  // g++12 temps
  auto calling = nucleus_ingest_rpc_call(socket, std::move(request), nucleus_reply_limit(),
                                         args.socket.has_value());
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::move(reply.error());

  const auto* answer = reply->if_object();
  if (const auto* result = answer ? answer->if_contains("result") : nullptr) {
    log->info("VEZERAR ingest succeeded");
    if (const std::error_code written =
            pseudospore::write_ingest_receipt(args.pseudospore_dir, *result, family)) {
      co_return file_system_error(written);
    }
    if (const auto* receipt =
            result->is_object() ? result->get_object().if_contains("receipt") : nullptr) {
      base::log_lines(*log, spdlog::level::info, "  receipt: {}",
                      json::to_pretty_text(*receipt, /*sorted_keys=*/true));
    }
    co_return base::Result<void>{};
  }
  // Neither a result nor an error says nothing about whether the ingest ran: that is no success.
  const auto* error = answer ? answer->if_contains("error") : nullptr;
  const std::string failed =
      fmt::format("VEZERAR ingest failed: {}",
                  error ? core::ipc::redacted_sorted_text(*error) : "unexpected response");
  log->error("{}", failed);
  co_return base::ErrorChain::because(failed);
}

}  // namespace halvex::cli

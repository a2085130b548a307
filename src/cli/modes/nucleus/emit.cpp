#include "cli/modes/nucleus/emit.hpp"

#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/plain_name.hpp"
#include "base/unicode_text.hpp"
#include "cli/modes/neural_api_settings.hpp"
#include "cli/modes/nucleus/ingest.hpp"
#include "host/family_id.hpp"
#include "packaging/pseudospore/materialize.hpp"
#include "packaging/pseudospore/receipt.hpp"
#include "types/jsonrpc.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace halvex::cli {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The string at `pointer` of `value`, when there is one.
std::optional<std::string> string_at(const boost::json::value& value, std::string_view pointer) {
  boost::system::error_code missing;
  const auto* found = value.find_pointer(pointer, missing);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string(found->get_string());
}

// The execution the dispatch started: "/execution/execution_id" when that member exists (a value
// other than a string there gives none), else the member "execution_id". Empty when neither.
std::string execution_id_of(const boost::json::value& result) {
  boost::system::error_code missing;
  if (result.find_pointer("/execution/execution_id", missing) != nullptr) {
    return string_at(result, "/execution/execution_id").value_or("");
  }
  return string_at(result, "/execution_id").value_or("");
}

asio::awaitable<void> pause(Clock::duration interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor, interval);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::int64_t whole_ms(Clock::duration elapsed) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

// Asks "graph.status" about the execution until it reports "completed" (its result is returned)
// or "failed". Any other state, a reply without a result object holding "state", or a failed
// exchange means it is still running. `named_by_user` as nucleus_ingest_rpc_call takes it.
asio::awaitable<base::Result<boost::json::value>> poll_execution_status(
    std::filesystem::path socket, std::string execution_id, EmitPolling polling,
    bool named_by_user) {
  const auto log = base::module_logger(base::log_targets::kModesNucleusIngest);
  const auto start = Clock::now();
  auto interval = polling.first_interval;
  for (;;) {
    if (Clock::now() - start > polling.timeout) {
      co_return base::ErrorChain::because(
          fmt::format("Execution {} timed out after {}s", execution_id,
                      std::chrono::duration_cast<std::chrono::seconds>(polling.timeout).count()));
    }
    co_await pause(interval);

    boost::json::object params;
    params.emplace("execution_id", execution_id);
    // g++12 temps
    auto asking = nucleus_ingest_rpc_call(
        socket, types::JsonRpcRequest::make("graph.status", std::move(params)),
        nucleus_reply_limit(), named_by_user);
    auto reply = co_await std::move(asking);
    if (!reply) {
      log->info("  poll retry ({}): {}", whole_ms(Clock::now() - start), reply.error().message());
    } else if (const auto* answer = reply->if_object()) {
      const auto* result = answer->if_contains("result");
      const auto* status = result && result->is_object() ? &result->get_object() : nullptr;
      if (const auto* state = status ? status->if_contains("state") : nullptr) {
        const std::string_view text = state->is_string() ? std::string_view(state->get_string())
                                                         : std::string_view("unknown");
        if (text == "completed") {
          log->info("  execution completed in {}ms", whole_ms(Clock::now() - start));
          co_return *result;
        }
        if (text == "failed") {
          const auto* error = status->if_contains("error");
          co_return base::ErrorChain::because(
              fmt::format("Execution {} failed: {}", execution_id,
                          error && error->is_string() ? std::string_view(error->get_string())
                                                      : std::string_view("unknown error")));
        }
      }
    }
    interval = std::min(interval * 2, polling.largest_interval);
  }
}

// What the emit receipt is written from: the final result, and when that names no execution of
// its own (a status reply need not repeat the id it was asked about) a copy naming the execution
// this emit dispatched and polled, which is known for certain and would otherwise read "pending".
boost::json::value receipt_source(const boost::json::value& final_result,
                                  const std::string& execution_id) {
  if (execution_id.empty() || !final_result.is_object() ||
      string_at(final_result, "/execution_id") ||
      string_at(final_result, "/execution/execution_id")) {
    return final_result;
  }
  boost::json::value named = final_result;
  named.get_object()["execution_id"] = execution_id;
  return named;
}

// The error naming the place when the output cannot hold the spore directory, so that a spore
// the VEZERAR packs and signs is never lost to an output it cannot be written into. The output
// is the user's, and its links are followed; but the nearest part of it that is there, the
// output itself or a directory above it, must be a directory (or a link to one) and not a link
// that leads nowhere, and a part of it that cannot be looked at is refused as well. Nothing when
// the output can be made there.
std::optional<base::ErrorChain> output_problem(const std::filesystem::path& output) {
  namespace fs = std::filesystem;
  fs::path at = output;
  for (;;) {
    std::error_code ec;
    const auto own = fs::symlink_status(at, ec).type();
    if (own == fs::file_type::not_found) {
      // Nothing there, or a file in the place of a directory above it: the parent tells.
      fs::path parent = at.parent_path();
      if (parent.empty() || parent == at) return std::nullopt;
      at = std::move(parent);
      continue;
    }
    // A path that cannot be looked at (a name too long for a file name, say) cannot hold the
    // spore either: refused now, rather than after the spore was packed and signed for nothing.
    if (ec || own == fs::file_type::none) {
      return base::ErrorChain::because(fmt::format("Output path cannot be looked at: {}: {}",
                                                   base::path_text(at), ec.message()));
    }
    const auto followed = fs::status(at, ec).type();
    if (followed == fs::file_type::directory) return std::nullopt;
    const bool itself = at == output;
    if (own == fs::file_type::symlink && followed == fs::file_type::not_found) {
      return base::ErrorChain::because(fmt::format("Output path {} a symbolic link to nothing: {}",
                                                   itself ? "is" : "lies under",
                                                   base::path_text(at)));
    }
    if (itself) {
      return base::ErrorChain::because(
          fmt::format("Output path is not a directory: {}", base::path_text(at)));
    }
    return base::ErrorChain::because(fmt::format(
        "Output path lies under a file that is not a directory: {}", base::path_text(at)));
  }
}

}  // namespace

asio::awaitable<base::Result<void>> run_nucleus_emit(NucleusEmitArgs args, EmitPolling polling) {
  const auto log = base::module_logger(base::log_targets::kModesNucleusIngest);
  const std::string family =
      args.family_id ? std::move(*args.family_id) : host::discover_family_id();
  const std::filesystem::path socket = family_neural_api_socket_path(args.socket, family);
  const std::filesystem::path output = args.output ? std::move(*args.output) : ".";
  log->info("VEZERAR emit");
  log->info("  spore_id: {}", args.spore_id);
  log->info("  output: {}", base::path_text(output));
  log->info("  family: {}", family);

  // The id names the spore's directory inside the output, so it must not lead out of it. Checked
  // before the dry run too, which tells what the run would do.
  if (auto problem = base::plain_name_problem("spore_id", args.spore_id)) {
    co_return base::ErrorChain::because(std::move(*problem));
  }
  const std::filesystem::path spore_dir = output / ("spore_" + args.spore_id);
  if (auto refused = output_problem(output)) co_return std::move(*refused);
  if (auto refused = pseudospore::emit_place_problem(spore_dir)) {
    co_return base::ErrorChain::because(std::move(*refused));
  }

  if (args.dry_run) {
    log->info("  [dry run] Would execute nest_emit_spore signal graph for {}", args.spore_id);
    co_return base::Result<void>{};
  }

  boost::json::object inner;
  inner.emplace("family_id", family);
  inner.emplace("spore_id", args.spore_id);
  boost::json::object params;
  params.emplace("params", std::move(inner));
  params.emplace("signal", "nest.emit_spore");
  // g++12 temps
  auto dispatching = nucleus_ingest_rpc_call(
      socket, types::JsonRpcRequest::make("signal.dispatch", std::move(params)),
      nucleus_reply_limit(), args.socket.has_value());
  auto reply = co_await std::move(dispatching);
  if (!reply) co_return std::move(reply.error());
  const auto* answer = reply->if_object();
  const auto* found = answer ? answer->if_contains("result") : nullptr;
  if (found == nullptr) {
    co_return base::ErrorChain::because("No result in signal dispatch response");
  }
  const boost::json::value dispatched = *found;
  const std::string execution_id = execution_id_of(dispatched);
  log->info("VEZERAR emit dispatched (execution_id: {})", execution_id);

  std::error_code made;
  std::filesystem::create_directories(spore_dir, made);
  if (made) co_return file_system_error(made);
  const std::filesystem::path manifest = spore_dir / "emit_manifest.json";
  if (const std::error_code written = pseudospore::write_spore_file(
          manifest, json::to_pretty_text(dispatched, /*sorted_keys=*/true))) {
    co_return file_system_error(written);
  }
  log->info("  dispatch manifest: {}", base::path_text(manifest));

  boost::json::value final_result = dispatched;
  if (!execution_id.empty()) {
    // g++12 temps
    auto polling_task =
        poll_execution_status(socket, execution_id, polling, args.socket.has_value());
    auto completed = co_await std::move(polling_task);
    if (!completed) co_return std::move(completed.error());
    final_result = std::move(*completed);
  }

  // g++12 temps
  auto materializing =
      pseudospore::materialize_pseudospore(spore_dir, args.spore_id, family, final_result);
  if (const std::error_code failed = co_await std::move(materializing)) {
    co_return file_system_error(failed);
  }
  if (const std::error_code failed = pseudospore::write_emit_receipt(
          spore_dir, receipt_source(final_result, execution_id), family)) {
    co_return file_system_error(failed);
  }
  log->info("VEZERAR emit complete: {}", base::path_text(spore_dir));
  co_return base::Result<void>{};
}

}  // namespace halvex::cli

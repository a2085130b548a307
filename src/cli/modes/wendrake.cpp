/*
 * Runs the wendrake actions as JSON-RPC calls to the Neural API and logs what comes back.
 * run_wendrake splits the work: a status action probes its targets one by one, while the other
 * actions become a WendrakeGraphRun that run_wendrake_graph sends as one graph.execute request.
 * Both paths settle the family and the socket through resolve_and_show and then use
 * call_neural_api, which opens a fresh connection per call and picks the plain or the secured
 * exchange. Building requests and turning answers into text is left to functions that do no
 * network I/O; the coroutines around them call and log.
 */
#include "cli/modes/wendrake.hpp"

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
#include "host/default_provider.hpp"
#include "host/family_id.hpp"
#include "host/neural_api_socket.hpp"
#include "types/endpoint.hpp"
#include "types/vantles.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/json/object.hpp>

#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include <array>
#include <utility>
#include <variant>

namespace halvex::cli {
namespace {

namespace asio = boost::asio;
namespace sc = core::secure_channel;

constexpr std::array<std::string_view, 3> kProvenanceTrio{"turvex", "zelphin", "quenmar"};

// The provider of a capability, or `fallback` where the table names none (always so while
// HALVEX_STRICT_DISCOVERY is set): the status report lists the same five vantles either way.
std::string provider_or(std::string_view capability, std::string_view fallback) {
  const auto provider = host::default_provider(types::Capability::from_name(capability));
  return std::string(provider.value_or(fallback));
}

std::shared_ptr<spdlog::logger> wendrake_log() {
  return base::module_logger(base::log_targets::kModesWendrake);
}

// Keeps only the message of the parse error and puts the context over it, so the caller sees one
// chain like those of the other call failures.
base::Result<boost::json::value> parse_answer(std::string_view line) {
  auto value = json::read(line);
  if (!value) {
    return base::ErrorChain::from_json(value.error().message)
        .context("Failed to parse Neural API response");
  }
  return std::move(*value);
}

// The plain exchange once connected: the signal and the request line in one write, then one
// answer line, both within `limit`: a server that does not take the request holds the command as
// surely as one that never answers.
asio::awaitable<base::Result<std::string>> plain_exchange(core::ipc::IpcStream& stream,
                                                          std::string line,
                                                          std::chrono::seconds limit) {
  // A fixed point in time rather than a duration, because the write and the read share it: with a
  // limit of 60 seconds, a write that takes 20 leaves 40 for the answer.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The buffers only refer to the bytes of line. The coroutine owns that string as a by-value
  // parameter, so it outlives the suspended write.
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(core::ipc::kConnectionSignal),
                                                  asio::buffer(line)};
  // g++12 temps
  auto writing = stream.write_all(buffers);
  // The awaitable is a named local that is moved into co_await, so the awaiting expression creates
  // no temporary of its own. Keep this two-step form when changing any of the coroutines here.
  auto sending = base::with_deadline(std::move(writing), deadline);
  const auto written = co_await std::move(sending);
  // Two layers to unwrap: an empty optional means the deadline passed, while a present value can
  // still carry the I/O error of the write. The read below is unwrapped the same way.
  if (!written) co_return base::ErrorChain::because("Timeout waiting for Neural API response");
  if (written->error) co_return base::ErrorChain::from_io(written->error);
  auto reading = core::ipc::read_line(stream);
  auto bounding = base::with_deadline(std::move(reading), deadline);
  auto bounded = co_await std::move(bounding);
  if (!bounded) co_return base::ErrorChain::because("Timeout waiting for Neural API response");
  auto read = std::move(*bounded);
  if (!read) co_return std::move(read.error()).context("Failed to read Neural API response");
  co_return std::move(*read);
}

// Under enforcement the handshake, the request and the answer are one exchange; the limit covers
// all of it, since a server that stalls in the handshake holds the command as surely as one that
// never answers.
asio::awaitable<base::Result<std::string>> secured_exchange(core::ipc::IpcStream& stream,
                                                            std::string line, std::string shown,
                                                            std::chrono::seconds limit) {
  // g++12 temps
  auto exchanging = sc::secured_line_exchange(stream, std::move(line), std::move(shown));
  auto bounding = base::with_deadline(std::move(exchanging), limit);
  auto bounded = co_await std::move(bounding);
  if (!bounded) co_return base::ErrorChain::because("Timeout waiting for Neural API response");
  // The inner result passes on unchanged, so a handshake or read error keeps the text it was given
  // there; only the timeout is worded here.
  co_return std::move(*bounded);
}

WendrakeGraphRun graph_run(std::string graph_id, boost::json::object params,
                           const std::optional<std::string>& family_id,
                           const std::optional<std::filesystem::path>& socket, bool dry_run) {
  return WendrakeGraphRun{std::move(graph_id), std::move(params), family_id, socket, dry_run};
}

// One graph_of overload per action alternative, chosen by std::visit in wendrake_graph_run; a new
// alternative without an overload does not compile. The parameter names are part of the request
// and must match what the graph expects. FAMILY_ID is left out here because run_wendrake_graph
// adds it once the family is known.
std::optional<WendrakeGraphRun> graph_of(const WendrakeCommands::Commit& commit) {
  boost::json::object params;
  params["SESSION_ID"] = commit.session_id;
  params["AGENT_DID"] = commit.agent_did;
  return graph_run("wendrake_commit", std::move(params), commit.family_id, commit.socket,
                   commit.dry_run);
}

std::optional<WendrakeGraphRun> graph_of(const WendrakeCommands::Branch& branch) {
  boost::json::object params;
  params["SESSION_ID"] = branch.session_id;
  params["BRANCH_NAME"] = branch.branch_name;
  params["AGENT_DID"] = branch.agent_did;
  return graph_run("wendrake_branch", std::move(params), branch.family_id, branch.socket,
                   branch.dry_run);
}

std::optional<WendrakeGraphRun> graph_of(const WendrakeCommands::Merge& merge) {
  boost::json::object params;
  params["SOURCE_SESSION"] = merge.source_session;
  params["TARGET_SESSION"] = merge.target_session;
  params["AGENT_DID"] = merge.agent_did;
  return graph_run("wendrake_merge", std::move(params), merge.family_id, merge.socket,
                   merge.dry_run);
}

std::optional<WendrakeGraphRun> graph_of(const WendrakeCommands::Diff& diff) {
  boost::json::object params;
  params["FROM_REF"] = diff.from;
  params["TO_REF"] = diff.to;
  // The diff action passes a fixed false, so a diff is sent to the server each time it is run.
  return graph_run("wendrake_diff", std::move(params), diff.family_id, diff.socket,
                   /*dry_run=*/false);
}

std::optional<WendrakeGraphRun> graph_of(const WendrakeCommands::Status&) { return std::nullopt; }

// The family (given, else discovered) and the Neural API socket for it (given, else the family's
// socket in the runtime directory), and the header that shows both.
std::pair<std::string, std::filesystem::path> resolve_and_show(
    std::string_view headline, const std::optional<std::string>& family_id,
    const std::optional<std::filesystem::path>& socket, spdlog::logger& log) {
  // The family comes first because the socket path is derived from it when the user named no
  // socket.
  std::string family = family_id ? *family_id : host::discover_family_id();
  std::filesystem::path path = family_neural_api_socket_path(socket, family);
  log.info("{}", headline);
  log.info("  family: {}", family);
  // A path is raw bytes on Linux and need not be UTF-8, so it is converted for display only; the
  // returned path keeps its original bytes.
  log.info("  socket: {}", base::utf8_lossy(path.native()));
  return {std::move(family), std::move(path)};
}

asio::awaitable<base::Result<void>> run_status(WendrakeCommands::Status status) {
  const auto log = wendrake_log();
  const auto [family, socket] =
      resolve_and_show("Wendrake status", status.family_id, status.socket, *log);
  for (const std::string& target : wendrake_status_targets()) {
    // Strictly one probe after the other: the id is drawn only when its turn comes.
    types::JsonRpcRequest probe = wendrake_status_probe(target);
    // g++12 temps
    auto calling = call_neural_api(socket, std::move(probe), status.socket.has_value());
    // A failed call is kept as a value and becomes an "unavailable" line, so the loop goes on to
    // the next target. As the probes run in turn, five that each use up the 60-second answer limit
    // take 300 seconds.
    const auto answer = co_await std::move(calling);
    log->info("{}", wendrake_status_line(target, answer));
  }
  co_return base::Result<void>();
}

}  // namespace

asio::awaitable<base::Result<boost::json::value>> call_neural_api_within(
    std::filesystem::path socket, types::JsonRpcRequest request, std::chrono::seconds limit,
    bool named_by_user) {
  // Serialized before connecting, so that a request that cannot be written opens no connection.
  auto serialized = core::ipc::serialize_request(request);
  if (!serialized) co_return std::move(serialized.error());
  std::string line = std::move(*serialized);
  line.push_back('\n');

  // Made up front because both the connect error and the secured exchange need the path as text.
  // The limit is handed to the exchange below, so time spent connecting does not count against it.
  std::string shown = base::utf8_lossy(socket.native());
  types::TransportEndpoint endpoint = host::neural_api_endpoint(socket, named_by_user);
  // g++12 temps
  auto connecting = core::ipc::connect_unix_socket(std::move(endpoint));
  auto connected = co_await std::move(connecting);
  if (!connected) {
    co_return std::move(connected.error())
        .context(fmt::format("Failed to connect to Neural API at {}", shown));
  }
  core::ipc::IpcStream stream = std::move(*connected);

  // Exactly one branch fills this and takes over line. The answer is not looked at until the
  // connection has been closed, so that a timeout or an I/O error goes through the same clean-up
  // as a success.
  base::Result<std::string> answer;
  if (sc::zrqn_enforced()) {
    // g++12 temps
    auto exchanging = secured_exchange(stream, std::move(line), std::move(shown), limit);
    answer = co_await std::move(exchanging);
  } else {
    // g++12 temps
    auto exchanging = plain_exchange(stream, std::move(line), limit);
    answer = co_await std::move(exchanging);
  }
  if (auto* unix_socket = stream.unix_socket()) {
    boost::system::error_code ignored;
    // The peer may already have closed its end, so an error here says nothing about the answer and
    // is dropped. The pointer is null when the stream is not a Unix socket, and then only close()
    // runs.
    unix_socket->shutdown(asio::socket_base::shutdown_send, ignored);
  }
  stream.close();
  if (!answer) co_return std::move(answer.error());
  co_return parse_answer(*answer);
}

asio::awaitable<base::Result<boost::json::value>> call_neural_api(std::filesystem::path socket,
                                                                  types::JsonRpcRequest request,
                                                                  bool named_by_user) {
  // g++12 temps
  auto calling = call_neural_api_within(std::move(socket), std::move(request),
                                        kNeuralApiAnswerLimit, named_by_user);
  co_return co_await std::move(calling);
}

std::optional<WendrakeGraphRun> wendrake_graph_run(const WendrakeCommands& action) {
  return std::visit([](const auto& args) { return graph_of(args); }, action.value);
}

// Duplicates are not removed: if the table names a member of the trio as the provider of
// "storage", that vantle is probed and reported twice.
std::vector<std::string> wendrake_status_targets() {
  std::vector<std::string> targets(kProvenanceTrio.begin(), kProvenanceTrio.end());
  targets.push_back(provider_or("crypto", "ferrox"));
  targets.push_back(provider_or("storage", "corlath"));
  return targets;
}

types::JsonRpcRequest wendrake_status_probe(std::string_view target) {
  boost::json::object params;
  params["capability"] = "health";
  params["operation"] = "check";
  params["target"] = target;
  return types::JsonRpcRequest::make("capability.call", std::move(params));
}

std::string wendrake_status_line(std::string_view vantle,
                                 const base::Result<boost::json::value>& answer) {
  // The order of the tests matters. A failed call has no value to inspect, so it is settled first;
  // then "result" wins over "error". An answer that is not an object, such as 42, has neither
  // member and ends as "unhealthy (unknown)".
  if (!answer) return fmt::format("  {}: unavailable", vantle);
  const auto* object = answer->if_object();
  if (object && object->contains("result")) return fmt::format("  {}: healthy", vantle);
  const auto* error = object ? object->if_contains("error") : nullptr;
  return fmt::format("  {}: unhealthy ({})", vantle,
                     error ? core::ipc::redacted_sorted_text(*error) : std::string("unknown"));
}

WendrakeGraphReport wendrake_graph_report(std::string_view graph_id,
                                          const boost::json::value& answer) {
  WendrakeGraphReport report;
  const auto* object = answer.if_object();
  // Tests for the presence of "result", not its value, so {"result":null} counts as success.
  // Secrets are redacted before the text is built, since these lines go to the log.
  if (const auto* result = object ? object->if_contains("result") : nullptr) {
    report.lines.push_back({false, fmt::format("Wendrake {} succeeded", graph_id)});
    report.lines.push_back(
        {false, fmt::format("  result: {}", json::to_pretty_text(core::ipc::redact_secrets(*result),
                                                                 /*sorted_keys=*/true))});
    return report;
  }
  // For {"error":{"code":5}} this gives two error lines and a failure that repeats the compact
  // error. For [] it gives this line alone, and the failure says "unexpected response".
  report.lines.push_back({true, fmt::format("Wendrake {} failed", graph_id)});
  if (const auto* error = object ? object->if_contains("error") : nullptr) {
    const std::string compact = core::ipc::redacted_sorted_text(*error);
    report.lines.push_back({true, fmt::format("  error: {}", compact)});
    report.failure = fmt::format("Wendrake {} failed: {}", graph_id, compact);
  } else {
    report.failure = fmt::format("Wendrake {} failed: unexpected response", graph_id);
  }
  return report;
}

asio::awaitable<base::Result<void>> run_wendrake_graph(WendrakeGraphRun run) {
  const auto log = wendrake_log();
  const auto [family, socket] =
      resolve_and_show(fmt::format("Wendrake {}", run.graph_id), run.family_id, run.socket, *log);
  // Set before the dry-run branch so that the preview shows the same parameters a real run would
  // send. It replaces a FAMILY_ID already present, and params that are not an object are left as
  // they are.
  if (auto* params = run.params.if_object()) (*params)["FAMILY_ID"] = family;

  if (run.dry_run) {
    log->info("  [dry run] Would execute {} graph with:", run.graph_id);
    base::log_lines(*log, spdlog::level::info, "    params = {}",
                    json::to_pretty_text(run.params, /*sorted_keys=*/true));
    co_return base::Result<void>();
  }

  boost::json::object execute;
  execute["graph_id"] = run.graph_id;
  // Moves the parameters out of run, so nothing after this may read run.params; the graph id is
  // copied because the report still needs it.
  execute["params"] = std::move(run.params);
  types::JsonRpcRequest request =
      types::JsonRpcRequest::make("graph.execute", json::sorted_copy(execute));
  // g++12 temps
  auto calling = call_neural_api(socket, std::move(request), run.socket.has_value());
  auto answer = co_await std::move(calling);
  // A call that produced no answer is returned as it is, without a report; only a parsed answer is
  // judged by wendrake_graph_report.
  if (!answer) co_return std::move(answer.error());

  const WendrakeGraphReport report = wendrake_graph_report(run.graph_id, *answer);
  for (const auto& line : report.lines) {
    if (line.error) {
      log->error("{}", line.text);
    } else {
      // The result's pretty rendering spans lines; the rest is our own text and compact JSON.
      base::log_lines(*log, spdlog::level::info, "{}", line.text);
    }
  }
  if (report.failure) co_return base::ErrorChain::because(*report.failure);
  co_return base::Result<void>();
}

asio::awaitable<base::Result<void>> run_wendrake(WendrakeCommands action) {
  if (auto* status = std::get_if<WendrakeCommands::Status>(&action.value)) {
    // g++12 temps
    auto running = run_status(std::move(*status));
    co_return co_await std::move(running);
  }
  // g++12 temps
  auto running = run_wendrake_graph(*wendrake_graph_run(action));
  co_return co_await std::move(running);
}

}  // namespace halvex::cli

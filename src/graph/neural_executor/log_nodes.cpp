/*
 * Handles the log and report nodes of a graph, each of which writes one line to the node handlers'
 * log and returns the same facts as JSON. A log node's message is expanded once, before both uses,
 * so the line and the output cannot differ. A report node reads only the run's statuses and
 * changes none of them.
 */
#include "graph/neural_executor/log_nodes.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "graph/neural_executor/node_params.hpp"
#include "graph/neural_executor/spawner.hpp"

#include <boost/json/object.hpp>

#include <spdlog/spdlog.h>

#include <cstdint>
#include <map>
#include <string>

namespace halvex::neural_executor {
namespace {

namespace bj = boost::json;

std::shared_ptr<spdlog::logger> log_nodes_logger() {
  return base::module_logger(base::log_targets::kExecutorNodeHandlers);
}

// The node's text parameter, or the fallback when it is absent or of another JSON type.
std::string text_param(const neural_graph::GraphNode& node, std::string_view key,
                       std::string_view fallback) {
  // An empty string is still text and is returned as it is; the fallback does not replace it.
  const bj::value* value = node.lookup_param(key);
  if (value != nullptr && value->is_string()) return std::string(value->get_string());
  return std::string(fallback);
}

}  // namespace

// The match is exact, so "log.debug" or "Log.Info" yields no level.
std::optional<LogNodeLevel> log_node_level(std::string_view kind) {
  if (kind == "log.info") return LogNodeLevel::Info;
  if (kind == "log.warn") return LogNodeLevel::Warn;
  if (kind == "log.error") return LogNodeLevel::Error;
  return std::nullopt;
}

base::Result<bj::value> execute_log_node(const neural_graph::GraphNode& node,
                                         const ExecutionContext& context, LogNodeLevel level) {
  // A message that names a secret must not put its value into the log, nor into the output
  // that checkpoints and reports write out.
  const std::string message = expand_template_vars(text_param(node, "message", "(no message)"),
                                                   shown_variables(context.env()));
  const auto log = log_nodes_logger();
  std::string_view level_name;
  // There is no default branch: a level added to the enum needs its own case, or nothing is logged
  // and "level" goes out empty.
  switch (level) {
    case LogNodeLevel::Info:
      // The message is passed as an argument, not as the format string, so braces in it are
      // printed as they stand.
      log->info("📝 {}", message);
      level_name = "info";
      break;
    case LogNodeLevel::Warn:
      log->warn("⚠️  {}", message);
      level_name = "warn";
      break;
    case LogNodeLevel::Error:
      log->error("❌ {}", message);
      level_name = "error";
      break;
  }
  bj::object output;
  output["level"] = level_name;
  output["message"] = message;
  return bj::value(std::move(output));
}

base::Result<bj::value> execute_report_node(const neural_graph::GraphNode& node,
                                            const ExecutionContext& context) {
  // Unlike a log node's message, the title is not expanded; variables in it appear as written.
  const std::string title = text_param(node, "title", "Deployment Report");
  const auto statuses = context.node_statuses();
  std::int64_t completed = 0;
  std::int64_t failed = 0;
  for (const auto& [id, status] : statuses) {
    // Any other kind counts only towards the total. With three nodes completed, one failed and one
    // running, the output has completed 3, failed 1, total 5 and success false.
    if (status.kind == NodeStatus::Kind::Completed) ++completed;
    if (status.kind == NodeStatus::Kind::Failed) ++failed;
  }
  log_nodes_logger()->info("📊 {}: {} completed, {} failed", title, completed, failed);
  bj::object output;
  output["completed"] = completed;
  output["failed"] = failed;
  // Says only that no failure is recorded so far; it also holds when nothing has completed yet.
  output["success"] = failed == 0;
  output["title"] = title;
  output["total"] = static_cast<std::int64_t>(statuses.size());
  return bj::value(std::move(output));
}

}  // namespace halvex::neural_executor

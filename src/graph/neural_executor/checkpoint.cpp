/*
 * Turns the state of a run into one JSON document and puts it on disk. The directory is made
 * first, then the text is built and written inside a single read of the context's two maps, and
 * the log line comes last, so a failure at an earlier step returns without it.
 */
#include "graph/neural_executor/checkpoint.hpp"

#include <filesystem>
#include <system_error>

#include <spdlog/spdlog.h>
#include <boost/json/object.hpp>

#include "base/file_replace.hpp"
#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"

namespace halvex::neural_executor {

namespace fs = std::filesystem;

boost::json::value checkpoint_document(std::string_view family_id,
                                       const std::map<std::string, NodeStatus>& statuses,
                                       const std::map<std::string, boost::json::value>& outputs) {
  boost::json::object outputs_object;
  for (const auto& [id, output] : outputs) outputs_object[id] = output;
  boost::json::object document;
  document["family_id"] = family_id;
  document["outputs"] = std::move(outputs_object);
  document["statuses"] = to_json_value(statuses);
  return document;
}

base::Result<void> save_checkpoint(const ExecutionContext& context, std::size_t phase_index) {
  const auto& dir = context.checkpoint_dir();
  if (!dir) return {};

  std::error_code error;
  // A directory that already exists is no error, so later phases pass through here unharmed.
  fs::create_directories(*dir, error);
  if (error) return base::ErrorChain::because(error.message());

  const fs::path path = *dir / kCheckpointFileName;
  // The write happens under both locks so the file shows the maps as they were at one moment.
  error = context.read_statuses_and_outputs([&](const auto& statuses, const auto& outputs) {
    // Sorted keys make equal states give equal text.
    const auto text = json::to_pretty_text(
        checkpoint_document(context.family_id(), statuses, outputs), /*sorted_keys=*/true);
    return base::replace_file(path, text, fs::perms::owner_read | fs::perms::owner_write);
  });
  if (error) return base::ErrorChain::because(error.message());

  // The index counts from 0 and the message from 1: index 0 logs "phase 1".
  base::module_logger(base::log_targets::kNeuralExecutor)
      ->info("💾 Checkpoint saved before phase {} (execution_state.json)", phase_index + 1);
  return {};
}

}  // namespace halvex::neural_executor

#pragma once

// The `model-cache` subcommand: one operation on this gate's model cache (import the
// HuggingFace hub cache, list, resolve one model, register one directory, status), reported as
// plain text on standard output. The cache is opened once per run; what other gates hold is
// learnt only through the storage vantle the cache talks to.

#include "base/error_chain.hpp"
#include "cli/command_tree.hpp"
#include "core/model_cache/model_cache.hpp"
#include "host/env_settings.hpp"
#include "types/model_cache.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::cli {

// A size in mebibytes with one decimal, "1.5 MB"; in gibibytes, "0.0 GB".
std::string mb_text(std::uint64_t bytes);
std::string gb_text(std::uint64_t bytes);

// The table "list" prints for non-empty `entries`: heading, rule, one row per entry. Lines
// without line ends.
std::vector<std::string> model_table_lines(const std::vector<const types::ModelEntry*>& entries);

// The resolve report for `model_id`, lines without line ends.
std::vector<std::string> model_location_lines(std::string_view model_id,
                                              const model_cache::ModelLocation& location);

// Prints the resolve report to standard output.
void print_model_location(std::string_view model_id, const model_cache::ModelLocation& location);

// Runs the one operation `command` names on the cache `config` describes.
boost::asio::awaitable<base::Result<void>> run_model_cache_mode(host::ModelCacheConfig config,
                                                                ModelCacheCommands command);

}  // namespace halvex::cli

#pragma once

// The records of the nucleus client commands (status summary, what a spore asks to deploy) and the
// list of started processes that the start summary prints.

#include "base/debug_form.hpp"
#include "base/error_chain.hpp"
#include "host/child_process.hpp"

#include <toml++/toml.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvex::cli {

// What a running VEZERAR reports of its vantles ("lifecycle.status").
struct NucleusStatusSummary {
  std::uint64_t count = 0;
  std::uint64_t healthy = 0;
  std::vector<std::string> vantle_names;

  // NucleusStatusSummary { count: 2, healthy: 1, vantle_names: ["a", "b"] }
  base::DebugForm debug_form() const;

  bool operator==(const NucleusStatusSummary&) const = default;
};

// What a spore manifest asks a running VEZERAR to deploy: the graph to execute and the mode and
// node it is for. Any text is a value here; the manifest validator refuses empty ones.
struct SporeDeploySpec {
  std::string mode;
  std::string node_id;
  std::string graph_id;

  // The record from the value under `spore`: a table with the string keys mode, node_id and
  // graph_id (others ignored), or an array whose first three elements are those strings in that
  // order. Errors, in the words the manifest reader reports:
  //   "missing field `{name}`"                  the first field the table lacks
  //   "invalid type: {found}, expected a string"  a field that is no string
  //   "invalid type: {found}, expected struct SporeDeploySpec"   `spore` is a plain value
  //   "invalid length {n}, expected struct SporeDeploySpec with 3 elements"
  static base::Result<SporeDeploySpec> deserialize(const toml::node& spore);

  bool operator==(const SporeDeploySpec&) const = default;
};

// The record under the document's top-level key `spore`; without that key the error is
// "missing field `spore`".
base::Result<SporeDeploySpec> read_spore_deploy_spec(const toml::table& manifest);

// One vantle process started by `nucleus start`, as the summary sees it.
struct StartedChild {
  std::string_view name;
  const host::ChildProcess* process = nullptr;
};

// (name, pid) for each started process, in start order. A process already reaped has no id any
// more and shows 0.
std::vector<std::pair<std::string, std::uint32_t>> nucleus_started_pids(
    std::span<const StartedChild> started);

}  // namespace halvex::cli

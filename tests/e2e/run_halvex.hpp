#pragma once

// The halvex executable of the build tree, run to its end as a user's shell runs it: exit status,
// standard output and standard error.

#include "support/build_paths.hpp"
#include "support/child_process.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvex::test_support {

// Changes to the inherited environment: a value sets (or replaces) the variable, none removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Runs halvex with `args` and waits a bounded time for it to end. Throws, failing the test, when
// it cannot be started or does not end in time.
inline CompletedRun run_halvex(std::vector<std::string> args, const EnvChanges& env = {}) {
  args.insert(args.begin(), built_executable("halvex").value().string());
  SpawnOptions options;
  options.env.assign(env.begin(), env.end());
  return ChildProcess::run_to_completion(std::move(args), std::move(options),
                                         std::chrono::seconds(60))
      .value();
}

}  // namespace halvex::test_support

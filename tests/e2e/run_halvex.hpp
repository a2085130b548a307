#pragma once

// The halvex executable of the build tree, run to its end as a user's shell runs it: exit status,
// standard output and standard error.

#include "support/build_paths.hpp"
#include "support/child_process.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvex::test_support {

// Runs halvex with `args` and waits a bounded time for it to end. Throws, failing the test, when
// it cannot be started or does not end in time.
inline CompletedRun run_halvex(std::vector<std::string> args, const EnvChanges& env = {}) {
  args.insert(args.begin(), built_executable("halvex").value().string());
  SpawnOptions options;
  options.env = env;
  return ChildProcess::run_to_completion(std::move(args), std::move(options),
                                         std::chrono::seconds(60))
      .value();
}

}  // namespace halvex::test_support

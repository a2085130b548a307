#pragma once

// A stand-in vantle of the build tree (verovorIre/<name>) started for one test on a socket of the
// test's own, with an optional script, and waited for until its socket accepts. The environment
// variables through which a vantle could be pointed elsewhere are cleared, so that only what the
// test passes decides.

#include "support/child_process.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvex::test_support {

// Starts verovorIre/<vantle> serving the Unix socket `socket` and waits (bounded) until the socket
// accepts; throws std::runtime_error, failing the test, when it cannot be started or does not
// come up. `script` is written next to the socket and passed with --script; `args` are more
// arguments (e.g. {"--zrqn"}); `env` changes the environment after the hermetic clearing
// (nullopt removes a variable).
ChildProcess start_standin(const std::string& vantle, const std::string& socket,
                           const std::optional<boost::json::value>& script = std::nullopt,
                           const std::vector<std::string>& args = {}, const EnvChanges& env = {});

// The lines of a stand-in's request record (--record) once it holds at least `count` of them,
// or what it holds when a bounded wait gives up: a request is recorded before it is answered,
// but the closing line of a connection (--record-connections) comes after the client has gone.
std::vector<std::string> standin_record(const std::string& path, std::size_t count);

}  // namespace halvex::test_support

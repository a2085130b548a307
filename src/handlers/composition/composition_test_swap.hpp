#pragma once

// "composition.test_swap": tries a candidate executable before an operator replaces the running
// server with it. The candidate is started as `<binary> server --socket <candidate socket>`,
// asked for its own "composition.self_test" once its socket appears, and killed again; the
// running server is not changed. The answer says whether the candidate validated and, if not,
// why. No candidate outlives its test, whichever way the test ends: it is killed, reaped and its
// socket removed. A test ends when its caller leaves, and a candidate that ends by itself is
// reaped at once, so none is left a zombie while its test waits.

#include "base/error_chain.hpp"
#include "core/serving/caller_link.hpp"
#include "handlers/composition/composition_handlers.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::composition_handlers {

// Where a server's candidates put their sockets: "test-swap" beside the server's socket. A
// socket path that names no directory (empty, or the root) leaves the shared /tmp, where the
// directory must be private to this user.
struct TestSwapDir {
  std::filesystem::path path;
  bool under_tmp = false;
};
TestSwapDir test_swap_dir(const std::filesystem::path& server_socket);

// The environment of a candidate from the server's "NAME=VALUE" entries: every secret dropped
// (core::ipc::names_a_secret), then HALVEX_TEST_SWAP=1, NEURAL_API_SOCKET (the server's socket)
// and HALVEX_FAMILY_ID set, replacing entries of those names.
std::vector<std::string> candidate_environment(const std::vector<std::string>& server_env,
                                               const std::filesystem::path& server_socket,
                                               std::string_view family_id);

// Params {"binary_path": string, "timeout_secs": non-negative integer, 15 when absent or not
// one}. Fails only with "Missing parameters for composition.test_swap" (no params) or "Missing
// 'binary_path' parameter"; every other outcome is an answer with "validated" and, when false,
// a "reason". Test swaps of one server run one at a time, in the order they came; a test waits
// for its turn however long that takes, and its time-out counts from the turn, so that the wait
// never costs it its verdict. `caller` ends the test once the client that asked for it has left:
// a running test at once, candidate and all, a waiting one as its turn comes, before it starts
// anything.
boost::asio::awaitable<base::Result<boost::json::value>> handle_composition_test_swap(
    const CompositionHandlers& handlers, boost::json::value params,
    core::serving::CallerLink caller = {});

}  // namespace halvex::composition_handlers

#include "graph/neural_executor/health_sweep_node.hpp"

#include "base/asio/deadline.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "graph/neural_executor/node_rpc.hpp"
#include "host/vantle_socket_dirs.hpp"
#include "types/jsonrpc.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace halvex::neural_executor {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace bj = boost::json;

std::shared_ptr<spdlog::logger> health_sweep_node_logger() {
  return base::module_logger(base::log_targets::kNeuralExecutorNodeImpls);
}

struct SocketEntry {
  std::string name;
  std::string path;
};

base::ErrorChain listing_error(const std::error_code& ec, const std::string& dir) {
  return base::ErrorChain::from_io(ec).context(
      fmt::format("Failed to list socket directory {}", dir));
}

// The directory's "*.sock" entries in the order the directory yields them, each socket once, the
// gate's own sockets and other users' left out.
base::Result<std::vector<SocketEntry>> socket_entries(const std::string& dir) {
  std::vector<SocketEntry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return listing_error(ec, dir);
  host::SocketScan scan;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    // filesystem's extension() is the text from the last dot, and a name whose only dot leads
    // (".sock") has none: exactly the names that count.
    const std::string extension = path.extension().native();
    const std::string stem = path.stem().native();
    if (extension != ".sock" || !base::is_valid_utf8(stem)) continue;
    if (!scan.may_be_vantle(path)) continue;
    entries.push_back({stem, path.native()});
  }
  if (ec) return listing_error(ec, dir);
  return entries;
}

bool has_good_status(const bj::object& reply) {
  const bj::value* result = reply.if_contains("result");
  if (result == nullptr || !result->is_object()) return false;
  const bj::value* status = result->get_object().if_contains("status");
  if (status == nullptr || !status->is_string()) return false;
  const bj::string& text = status->get_string();
  return text == "ok" || text == "healthy" || text == "alive";
}

bool is_healthy_reply(const bj::value& reply) {
  const bj::object* fields = reply.if_object();
  if (fields == nullptr || fields->empty()) return false;
  // A liveness probe answered with a null result says nothing of the vantle's health: the sweep
  // reads it as no result, although call_node_rpc keeps it as one for the call nodes.
  const bj::value* result = fields->if_contains("result");
  if (result != nullptr && !result->is_null() && !fields->contains("error")) return true;
  return has_good_status(*fields);
}

// Whether the vantle behind `socket` answered its liveness probe well; every way it did not is
// logged under its name.
asio::awaitable<bool> probe(const SocketEntry& socket) {
  types::JsonRpcRequest request =
      types::JsonRpcRequest::make(base::SharedText(std::string("health.liveness")), bj::object());
  auto answered = co_await base::with_deadline(
      call_node_rpc(socket.path, std::move(request), NodePeer::kVantle), kLivenessProbeTimeout);
  if (!answered) {
    health_sweep_node_logger()->warn("   ⚠️ {} has socket but probe timed out (3s)",
                                     socket.name);
    co_return false;
  }
  if (!*answered) {
    health_sweep_node_logger()->warn("   ⚠️ {} has socket but probe failed: {}", socket.name,
                                     answered->error().full());
    co_return false;
  }
  if (!is_healthy_reply(**answered)) {
    health_sweep_node_logger()->warn("   ⚠️ {} has socket but liveness probe returned error",
                                     socket.name);
    co_return false;
  }
  co_return true;
}

bj::value sweep_output(bj::array healthy, bj::array unhealthy) {
  bj::object output;
  output["healthy_count"] = static_cast<std::uint64_t>(healthy.size());
  output["unhealthy"] = std::move(unhealthy);
  output["unhealthy_count"] = static_cast<std::uint64_t>(output["unhealthy"].as_array().size());
  output["vantles"] = std::move(healthy);
  return output;
}

}  // namespace

asio::awaitable<base::Result<bj::value>> execute_health_check_all_node(
    const neural_graph::GraphNode& node, const ExecutionContext& context) {
  (void)node;  // the sweep takes no parameters
  const auto found = context.env().find("SOCKET_DIR");
  if (found == context.env().end()) co_return base::ErrorChain::because("SOCKET_DIR not set");
  const std::string& dir = found->second;
  health_sweep_node_logger()->info("   Checking health of all vantles in {}", dir);

  struct stat info {};
  if (dir.find('\0') != std::string::npos || ::stat(dir.c_str(), &info) != 0) {
    health_sweep_node_logger()->warn("   Socket directory does not exist: {}", dir);
    co_return sweep_output({}, {});
  }
  auto sockets = socket_entries(dir);
  if (!sockets) co_return std::move(sockets.error());

  bj::array healthy;
  bj::array unhealthy;
  for (const SocketEntry& socket : *sockets) {
    if (co_await probe(socket)) {
      healthy.emplace_back(socket.name);
    } else {
      unhealthy.emplace_back(socket.name);
    }
  }
  health_sweep_node_logger()->info("   ✅ {} healthy, {} unhealthy out of {} sockets",
                                   healthy.size(), unhealthy.size(), sockets->size());
  co_return sweep_output(std::move(healthy), std::move(unhealthy));
}

}  // namespace halvex::neural_executor

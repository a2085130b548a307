#include "graph/neural_executor/path_check_node.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "graph/neural_executor/spawner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <string>

namespace halvex::neural_executor {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// stat can hang on a dead network mount; it must not hold an event loop while it does.
asio::thread_pool& metadata_pool() {
  static asio::thread_pool pool(1);
  return pool;
}

bool metadata_readable(const std::string& path) {
  // A path with a NUL in it names no file; stat would check the part before the NUL instead.
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

asio::awaitable<bool> metadata_readable_on_pool(std::string path) {
  co_return metadata_readable(path);
}

}  // namespace

asio::awaitable<base::Result<json::value>> execute_path_check_node(
    const neural_graph::GraphNode& node, const ExecutionContext& context) {
  const json::value* configured = node.lookup_param("path");
  if (configured == nullptr || !configured->is_string()) {
    co_return base::ErrorChain::because("filesystem.check_exists requires 'path' config");
  }
  std::string path = expand_template_vars(std::string(configured->get_string()), context.env());
  // The caller's event loop has nothing else to do while the pool looks; without this claim on
  // it, a loop with no other work would return before the answer comes back.
  const auto busy = asio::make_work_guard(co_await asio::this_coro::executor);
  const bool exists = co_await asio::co_spawn(metadata_pool(), metadata_readable_on_pool(path),
                                              asio::use_awaitable);
  base::module_logger(base::log_targets::kExecutorNodeHandlers)
      ->info("📁 Filesystem check: {} exists={}", path, exists);
  json::object output;
  output["exists"] = exists;
  output["path"] = std::move(path);
  co_return json::value(std::move(output));
}

}  // namespace halvex::neural_executor

#include "graph/neural_executor/file_metadata.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>

namespace halvex::neural_executor {
namespace {

namespace asio = boost::asio;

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

asio::awaitable<bool> path_metadata_readable(std::string path) {
  // The caller's event loop has nothing else to do while the pool looks; without this claim on
  // it, a loop with no other work would return before the answer comes back.
  const auto busy = asio::make_work_guard(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(metadata_pool(), metadata_readable_on_pool(std::move(path)),
                                    asio::use_awaitable);
}

}  // namespace halvex::neural_executor

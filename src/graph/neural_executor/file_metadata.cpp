#include "graph/neural_executor/file_metadata.hpp"

#include "base/asio/blocking.hpp"

#include <sys/stat.h>

namespace halvex::neural_executor {
namespace {

namespace asio = boost::asio;

}  // namespace

bool path_metadata_readable_now(const std::string& path) {
  // A path with a NUL in it names no file; stat would check the part before the NUL instead.
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

asio::awaitable<bool> path_metadata_readable(std::string path) {
  // stat can hang on a dead network mount; it must not hold an event loop while it does.
  co_return co_await base::on_blocking_pool([&path] { return path_metadata_readable_now(path); });
}

}  // namespace halvex::neural_executor

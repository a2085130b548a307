#include "host/own_sockets.hpp"

#include "base/guarded.hpp"
#include "host/internal/own_socket_names.hpp"
#include "host/neural_api_socket.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>
#include <utility>

namespace halvex::host {
namespace fs = std::filesystem;
namespace {

// Recorded spellings, one entry per claim and spelling: two claims of one path (a socket bound
// again while its first listener is still going) stay until both have gone.
base::Guarded<std::vector<std::string>>& own_sockets() {
  static base::Guarded<std::vector<std::string>> record;
  return record;
}

// The path as a comparable text: absolute, without "." and ".." steps.
std::string spelling_of(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  return absolute.lexically_normal().native();
}

}  // namespace

bool internal::names_own_socket(std::string_view file_name) {
  if (names_neural_api_socket(file_name)) return true;
  return file_name.starts_with("halvex-api-") && file_name.ends_with(".sock");
}

OwnSocketClaim::OwnSocketClaim(const fs::path& path) {
  keys_.push_back(spelling_of(path));
  // The path with its links resolved as well, read once now: a scan that reaches the directory
  // by another way still knows the socket.
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(path, ec);
  if (!ec && resolved.native() != keys_.front()) keys_.push_back(resolved.native());
  own_sockets().write([&](std::vector<std::string>& record) {
    record.insert(record.end(), keys_.begin(), keys_.end());
  });
}

OwnSocketClaim::OwnSocketClaim(OwnSocketClaim&& other) noexcept
    : keys_(std::exchange(other.keys_, {})) {}

OwnSocketClaim& OwnSocketClaim::operator=(OwnSocketClaim&& other) noexcept {
  if (this != &other) {
    release();
    keys_ = std::exchange(other.keys_, {});
  }
  return *this;
}

OwnSocketClaim::~OwnSocketClaim() { release(); }

void OwnSocketClaim::release() noexcept {
  if (keys_.empty()) return;
  own_sockets().write([&](std::vector<std::string>& record) {
    for (const std::string& key : keys_) {
      const auto found = std::find(record.begin(), record.end(), key);
      if (found != record.end()) record.erase(found);
    }
  });
  keys_.clear();
}

bool is_own_socket(const fs::path& path) {
  if (internal::names_own_socket(path.filename().native())) return true;
  const std::string spelling = spelling_of(path);
  return own_sockets().read([&](const std::vector<std::string>& record) {
    return std::find(record.begin(), record.end(), spelling) != record.end();
  });
}

}  // namespace halvex::host

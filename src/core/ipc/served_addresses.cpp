#include "core/ipc/internal/served_addresses.hpp"

#include "base/guarded.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace halvex::core::ipc::internal {
namespace {

// A handful at most: the Neural API socket, its binary-RPC sidecar, the HTTP API's.
base::Guarded<std::vector<std::string>>& served() {
  static base::Guarded<std::vector<std::string>> addresses;
  return addresses;
}

}  // namespace

ServedAddress::ServedAddress(std::string address) : address_(std::move(address)) {
  if (address_.empty()) return;
  served().write([&](std::vector<std::string>& addresses) { addresses.push_back(address_); });
}

ServedAddress::ServedAddress(ServedAddress&& other) noexcept
    : address_(std::exchange(other.address_, {})) {}

ServedAddress& ServedAddress::operator=(ServedAddress&& other) noexcept {
  if (this != &other) {
    release();
    address_ = std::exchange(other.address_, {});
  }
  return *this;
}

ServedAddress::~ServedAddress() { release(); }

void ServedAddress::release() noexcept {
  if (address_.empty()) return;
  served().write([&](std::vector<std::string>& addresses) {
    const auto found = std::find(addresses.begin(), addresses.end(), address_);
    if (found != addresses.end()) addresses.erase(found);
  });
  address_.clear();
}

bool is_served_here(std::string_view address) {
  return served().read([&](const std::vector<std::string>& addresses) {
    return std::find(addresses.begin(), addresses.end(), address) != addresses.end();
  });
}

}  // namespace halvex::core::ipc::internal

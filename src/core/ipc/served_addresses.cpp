#include "core/ipc/internal/served_addresses.hpp"

#include "base/guarded.hpp"

#include <boost/asio/ip/v6_only.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace halvex::core::ipc::internal {
namespace {

namespace asio = boost::asio;

// A handful at most: the Neural API socket, its binary-RPC sidecar, the HTTP API's, and the TCP
// listeners of the Neural API and the HTTP API.
struct Served {
  std::vector<std::string> paths;
  std::vector<ServedPort> ports;
};

base::Guarded<Served>& served() {
  static base::Guarded<Served> addresses;
  return addresses;
}

template <typename T>
void forget(std::vector<T>& record, const T& address) {
  const auto found = std::find(record.begin(), record.end(), address);
  if (found != record.end()) record.erase(found);
}

// An IPv4 address written as IPv6 (::ffff:127.0.0.1) is that IPv4 address.
asio::ip::address plain(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

}  // namespace

ServedAddress::ServedAddress(std::string address) {
  if (address.empty()) return;
  served().write([&](Served& record) { record.paths.push_back(address); });
  address_ = std::move(address);
}

ServedAddress::ServedAddress(const asio::ip::tcp::acceptor& listener) {
  boost::system::error_code error;
  const asio::ip::tcp::endpoint local = listener.local_endpoint(error);
  if (error) return;
  ServedPort port{plain(local.address()), local.port(), false};
  if (port.address.is_v6()) {
    asio::ip::v6_only v6_only;
    listener.get_option(v6_only, error);
    port.takes_ipv4 = !error && !v6_only.value();
  }
  served().write([&](Served& record) { record.ports.push_back(port); });
  address_ = port;
}

ServedAddress::ServedAddress(ServedAddress&& other) noexcept
    : address_(std::exchange(other.address_, std::monostate{})) {}

ServedAddress& ServedAddress::operator=(ServedAddress&& other) noexcept {
  if (this != &other) {
    release();
    address_ = std::exchange(other.address_, std::monostate{});
  }
  return *this;
}

ServedAddress::~ServedAddress() { release(); }

void ServedAddress::release() noexcept {
  if (const auto* path = std::get_if<std::string>(&address_)) {
    served().write([&](Served& record) { forget(record.paths, *path); });
  } else if (const auto* port = std::get_if<ServedPort>(&address_)) {
    served().write([&](Served& record) { forget(record.ports, *port); });
  }
  address_ = std::monostate{};
}

bool is_served_here(std::string_view address) {
  return served().read([&](const Served& record) {
    return std::find(record.paths.begin(), record.paths.end(), address) != record.paths.end();
  });
}

bool takes_connection(const ServedPort& listener, const asio::ip::tcp::endpoint& remote) {
  if (listener.port != remote.port()) return false;
  const asio::ip::address to = plain(remote.address());
  if (!listener.address.is_unspecified()) return listener.address == to;
  // A wildcard listener takes every address of its family, and an IPv6 one IPv4 as well unless
  // it was set to IPv6 alone.
  if (listener.address.is_v4()) return to.is_v4();
  return to.is_v6() || listener.takes_ipv4;
}

bool is_served_here(const asio::ip::tcp::endpoint& remote) {
  return served().read([&](const Served& record) {
    return std::any_of(record.ports.begin(), record.ports.end(),
                       [&](const ServedPort& port) { return takes_connection(port, remote); });
  });
}

}  // namespace halvex::core::ipc::internal

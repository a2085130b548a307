#include "core/ipc/own_endpoint.hpp"

#include "base/ascii_case.hpp"
#include "core/ipc/internal/served_addresses.hpp"
#include "host/own_sockets.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fmt/format.h>

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace halvex::core::ipc {
namespace {

namespace asio = boost::asio;

// "[::1]" is "::1".
std::string_view unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// "localhost", "LOCALHOST." and any name under ".localhost" always name this machine's loopback.
bool names_loopback(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  constexpr std::string_view kLocalhost = "localhost";
  if (base::equals_ignoring_ascii_case(host, kLocalhost)) return true;
  return host.size() > kLocalhost.size() + 1 && host[host.size() - kLocalhost.size() - 1] == '.' &&
         base::equals_ignoring_ascii_case(host.substr(host.size() - kLocalhost.size()), kLocalhost);
}

// Whether `address` is one of this machine's: a loopback or wildcard address (a connect to
// 0.0.0.0 reaches this machine), or one of its interfaces'.
bool is_address_of_this_machine(const asio::ip::address& address) {
  if (address.is_loopback() || address.is_unspecified()) return true;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return is_address_of_this_machine(
        asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()));
  }
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) return false;
  bool found = false;
  for (const ifaddrs* entry = interfaces; entry != nullptr && !found; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_INET && address.is_v4()) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      asio::ip::address_v4::bytes_type bytes{};
      static_assert(sizeof(bytes) == sizeof(in->sin_addr));
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      found = asio::ip::address_v4(bytes) == address.to_v4();
    } else if (entry->ifa_addr->sa_family == AF_INET6 && address.is_v6()) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      asio::ip::address_v6::bytes_type bytes{};
      static_assert(sizeof(bytes) == sizeof(in6->sin6_addr));
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      found = asio::ip::address_v6(bytes) == address.to_v6();
    }
  }
  ::freeifaddrs(interfaces);
  return found;
}

// Whether a connection to `host` at `port` reaches one of this process's TCP listeners. A name
// other than the loopback's is not looked up: a lookup may wait on the network, and a name the
// gate is known by elsewhere is not this machine's to judge.
bool reaches_own_listener(std::string_view host_text, std::uint16_t port) {
  const std::string_view host = unbracketed(host_text);
  if (names_loopback(host)) {
    return internal::is_served_here(
               asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port)) ||
           internal::is_served_here(
               asio::ip::tcp::endpoint(asio::ip::address_v6::loopback(), port));
  }
  boost::system::error_code error;
  const asio::ip::address address = asio::ip::make_address(host, error);
  if (error) return false;
  // A listener on a wildcard address takes a connection to any address of this machine, and
  // none to another machine's.
  if (!internal::is_served_here(asio::ip::tcp::endpoint(address, port))) return false;
  return is_address_of_this_machine(address);
}

std::string tcp_refusal(const types::TransportEndpoint& endpoint) {
  return fmt::format("Endpoint {} is this gate's own endpoint, not a vantle", endpoint.to_uri());
}

}  // namespace

std::optional<std::string> own_endpoint_refusal(const types::TransportEndpoint& endpoint) {
  if (std::holds_alternative<types::UnixSocket>(endpoint.address)) {
    return host::own_socket_refusal(endpoint);
  }
  if (const auto* tcp = std::get_if<types::TcpSocket>(&endpoint.address)) {
    if (reaches_own_listener(tcp->host.view(), tcp->port)) return tcp_refusal(endpoint);
    return std::nullopt;
  }
  if (const auto* http = std::get_if<types::HttpJsonRpc>(&endpoint.address)) {
    if (reaches_own_listener(http->host.view(), http->port)) return tcp_refusal(endpoint);
  }
  return std::nullopt;
}

std::optional<std::string> own_socket_text_refusal(std::string_view socket) {
  // The text as a path first: a file named like "host:port" is still a file that may lead to
  // the gate's socket.
  if (auto refused = own_endpoint_refusal(types::UnixSocket{std::string(socket)})) return refused;
  const auto parsed = types::TransportEndpoint::parse(socket);
  if (!parsed || (std::holds_alternative<types::UnixSocket>(parsed->address) &&
                  std::get<types::UnixSocket>(parsed->address).path == socket)) {
    return std::nullopt;
  }
  return own_endpoint_refusal(*parsed);
}

}  // namespace halvex::core::ipc

#pragma once

// Who holds the TCP listeners of this machine, as the kernel's socket tables say. A port that
// answers is not yet a vantle of this user: any local account can listen on a free port, and the
// calls routed to it carry bearer tokens. The owner of the listening socket tells them apart.

#include <cstdint>
#include <string_view>
#include <vector>

namespace halvex::host {

// The owning uids of the sockets in LISTEN state on `port`, read from one socket table in the
// text form of /proc/net/tcp or /proc/net/tcp6, in table order. Every local address counts
// (loopback, a wildcard, an interface address). Lines that do not have the table's shape are
// passed over.
std::vector<std::uint32_t> listener_owners_in_table(std::string_view table, std::uint16_t port);

// The same, over /proc/net/tcp and then /proc/net/tcp6 read now. Empty when neither shows a
// listener on `port`, also when the tables cannot be read.
std::vector<std::uint32_t> tcp_listener_owners(std::uint16_t port);

}  // namespace halvex::host

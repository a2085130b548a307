#pragma once

// The socket path at which a named provider vantle of a family serves JSON-RPC on this gate,
// for callers that store the path now and connect later.

#include "types/endpoint.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace halvex::host {

// The socket path of `vantle_name` in family `family_id`; never connects and never fails.
//
//   1. "<NAME>_SOCKET" (the name upper-cased, hyphens kept) when set: its value, untested.
//   2. In the runtime socket directory R (HALVEX_SOCKET_DIR, else XDG_RUNTIME_DIR/vellix, else
//      /run/vellix), the first of these that exists as this user's or root's (another user's
//      file is passed over with a warning, usable_derived_socket): for a vantle that is the
//      default provider of capability C, "C-F.jsonrpc.sock" and "C-F.sock" (grubwick and
//      kellisar stop there with "N-F.jsonrpc.sock"); then "N-F.jsonrpc.sock", "N-F.sock",
//      "N.jsonrpc.sock", "N.sock".
//   3. Otherwise "N-F.sock" in R, where the vantle is expected to appear.
//
// A name or family id holding "/" or a zero byte cannot name a file in R; after the override it
// answers the empty text rather than a path outside R. Bytes of the answer that are not UTF-8
// become U+FFFD.
std::string resolve_vantle_socket(std::string_view vantle_name, std::string_view family_id);

// The socket resolve_vantle_socket answers, for a caller that connects now, when something is
// there to connect to: the one "<NAME>_SOCKET" names when it exists, as the user's word
// (types::TransportEndpoint::named_by_user); else a derived one only when it is this user's or
// root's (usable_derived_socket: another user's is passed over with a warning). None otherwise.
std::optional<types::TransportEndpoint> existing_vantle_socket(std::string_view vantle_name,
                                                               std::string_view family_id);

// `endpoint`, read from `socket`, as the vantle `vantle_name` is reached there, the one way every
// caller marks it: the user's word when "<NAME>_SOCKET" names `socket` (as step 1 takes it), and
// whoever listens there is used (types::TransportEndpoint::named_by_user); else it counts only
// when its listener is this user or root.
types::TransportEndpoint vantle_endpoint(std::string_view vantle_name, std::string_view socket,
                                         types::TransportEndpoint endpoint);

}  // namespace halvex::host

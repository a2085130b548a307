#pragma once

// Where a vantle, a gate or the Neural API is reached, with the text form that messages, results
// and the connection pool show, the lenient reader of endpoint texts that arrive from outside,
// and the tagged JSON form of the persisted capability registry.

#include "base/json/decode.hpp"
#include "base/json/read.hpp"
#include "base/shared_text.hpp"

#include <boost/assert/source_location.hpp>
#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

namespace halvex::types {

// A Unix domain stream socket bound to a path in the file system.
struct UnixSocket {
  std::string path;
  friend bool operator==(const UnixSocket&, const UnixSocket&) = default;
};

// A Unix domain socket in the Linux abstract namespace; the name is held without the "@" of the
// text form and without the kernel address's leading zero byte.
struct AbstractSocket {
  base::SharedText name;
  friend bool operator==(const AbstractSocket&, const AbstractSocket&) = default;
};

struct TcpSocket {
  base::SharedText host;  // as given: an IPv6 address keeps its brackets, or has none
  std::uint16_t port = 0;
  friend bool operator==(const TcpSocket&, const TcpSocket&) = default;
};

// A JSON-RPC service over HTTP at the path "/jsonrpc".
struct HttpJsonRpc {
  base::SharedText host;
  std::uint16_t port = 0;
  friend bool operator==(const HttpJsonRpc&, const HttpJsonRpc&) = default;
};

// Why an endpoint could not be written as JSON: a text member that is not valid UTF-8.
struct EndpointWriteError {
  std::string message;
};

// The port of an endpoint text: an optional single "+", then at least one ASCII digit, at most
// 65535 in value; leading zeros are fine. None for anything else.
std::optional<std::uint16_t> parse_port(std::string_view text);

// Nothing is validated when an endpoint is made: empty texts and port 0 are valid values.
struct TransportEndpoint {
  // The variants in declared order; the order also lists them in the unknown-variant error.
  using Address = std::variant<UnixSocket, AbstractSocket, TcpSocket, HttpJsonRpc>;
  Address address;

  // What stands behind the listener besides the endpoint itself, for core/ipc's connect, which
  // checks the rest after connecting and before a byte goes out. Neither is part of the
  // endpoint's value: equality, the text and JSON forms and the pool's keys leave them out, and
  // an endpoint read from a text or a JSON form has neither.
  //
  // The user named the endpoint (a command-line flag, or an environment variable naming a socket
  // or an endpoint): whoever listens there is the user's choice, so the listener's owner is not
  // asked. An endpoint halvex found or derived (a name in a socket or runtime directory, a scan,
  // a registration) counts only when its listener is this user or root.
  bool named_by_user = false;
  // A client of this process's own server (the HTTP API's Neural API client, say): the listener
  // may be this very process. Everywhere else a peer that is this process serving one of its own
  // sockets is the gate itself, never a vantle, and nothing is sent to it.
  bool reaches_own_server = false;

  TransportEndpoint() = default;
  TransportEndpoint(UnixSocket socket) : address(std::move(socket)) {}
  TransportEndpoint(AbstractSocket socket) : address(std::move(socket)) {}
  TransportEndpoint(TcpSocket socket) : address(std::move(socket)) {}
  TransportEndpoint(HttpJsonRpc service) : address(std::move(service)) {}

  // "UnixSocket", "AbstractSocket", "TcpSocket" or "HttpJsonRpc".
  std::string_view transport_name() const;

  // "unix://<path>" (bytes that are not UTF-8 shown as U+FFFD), "abstract://@<name>",
  // "tcp://<host>:<port>" or "http://<host>:<port>/jsonrpc".
  std::string to_uri() const;

  // Reads an endpoint text from outside: "@name", "unix://path", "http://host:port[/jsonrpc]",
  // "tcp://host:port", "host:port", or a path that begins with "/" or contains ".sock".
  // Nothing when the text is none of these.
  static std::optional<TransportEndpoint> parse(std::string_view text);

  // Appends the JSON form {"transport":"<variant>","address":{...}}. Nothing is appended when a
  // text member is not valid UTF-8.
  boost::system::result<void, EndpointWriteError> write_json(std::string& out) const;

  // Reads the JSON form from JSON text; a repeated member is refused.
  static json::Decoded<TransportEndpoint> read_json(std::string_view text);

  // Reads the JSON form from the value at `pointer` (JSON Pointer) inside `document`, refusing
  // the members that the document's text repeated in the endpoint's objects.
  static json::Decoded<TransportEndpoint> read_json(const boost::json::value& value,
                                                    const json::Document& document,
                                                    std::string_view pointer);

  // The same place, however the endpoint came.
  friend bool operator==(const TransportEndpoint& a, const TransportEndpoint& b) {
    return a.address == b.address;
  }
  friend std::ostream& operator<<(std::ostream& os, const TransportEndpoint& endpoint) {
    return os << endpoint.to_uri();
  }
};

// `endpoint` as named by the user (TransportEndpoint::named_by_user).
TransportEndpoint user_named(TransportEndpoint endpoint);
// `endpoint` as reached by a client of this process's own server
// (TransportEndpoint::reaches_own_server).
TransportEndpoint own_server(TransportEndpoint endpoint);
// The same, named by the user or not: a command's socket of a Neural API server, which may be
// this very process's own, given by a flag or found.
TransportEndpoint own_server(TransportEndpoint endpoint, bool named_by_user);

// "tcp://<host>:<port>": the text of a TCP endpoint, as to_uri writes it, for callers that hold
// only the host and port.
std::string tcp_endpoint_uri(std::string_view host, std::uint16_t port);

// The name under which the living graph knows the vantle behind `endpoint`: for a Unix socket
// the file stem of its path (last component without its last extension: "/run/ferrox-f1.sock"
// gives "ferrox-f1"), none when the path ends in no file name or the stem is not UTF-8; for an
// abstract socket its name; for TCP and HTTP endpoints "host:port".
std::optional<std::string> endpoint_graph_name(const TransportEndpoint& endpoint);

// Lets result<void, EndpointWriteError>::value() report the message.
[[noreturn]] void throw_exception_from_error(const EndpointWriteError& error,
                                             const boost::source_location& location);

}  // namespace halvex::types

// An endpoint in a message shows as its text form.
template <>
struct fmt::formatter<halvex::types::TransportEndpoint> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const halvex::types::TransportEndpoint& endpoint, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(endpoint.to_uri(), ctx);
  }
};

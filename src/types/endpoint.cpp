/*
 * Converts transport endpoints between their outside forms and the variant held in memory: loose
 * texts come in through parse, URIs go out through to_uri, and a tagged JSON object is written and
 * read back. Reading JSON goes from the outer transport/address record down to the struct of the
 * named variant and stops at the first problem, so the order of the checks decides which error a
 * caller sees. Parsing a text is an ordered chain of prefix and shape tests in which earlier tests
 * win. The two flags of an endpoint are set by the small tagging functions and appear in none of
 * these forms.
 */
#include "types/endpoint.hpp"

#include "base/json/write.hpp"
#include "base/unicode_text.hpp"

#include <stdexcept>

namespace halvex::types {
namespace {

using json::Decoded;
using json::ReadError;

// Both the writer (through transport_name) and read_endpoint use these tags, so what is written
// reads back. They are matched exactly, case included.
constexpr std::string_view kUnixName = "UnixSocket";
constexpr std::string_view kAbstractName = "AbstractSocket";
constexpr std::string_view kTcpName = "TcpSocket";
constexpr std::string_view kHttpName = "HttpJsonRpc";

// A member's position in these lists is the index that fields.get takes below: 0 is "path", "name"
// or "host", and 1 is "port". Reordering a list without changing the indexes would swap the
// members.
const json::RecordShape kEndpointShape{"enum TransportEndpoint", {"transport", "address"}, 2};
const json::RecordShape kUnixShape{"struct variant TransportEndpoint::UnixSocket", {"path"}, 1};
const json::RecordShape kAbstractShape{
    "struct variant TransportEndpoint::AbstractSocket", {"name"}, 1};
const json::RecordShape kTcpShape{
    "struct variant TransportEndpoint::TcpSocket", {"host", "port"}, 2};
const json::RecordShape kHttpShape{
    "struct variant TransportEndpoint::HttpJsonRpc", {"host", "port"}, 2};

// host is a view into the text given to parse_host_port and must not outlive it.
struct HostPort {
  std::string_view host;
  std::uint16_t port;
};

// Splits at the last ":" so that IPv6 hosts, bracketed or not, keep their own colons.
std::optional<HostPort> parse_host_port(std::string_view text) {
  // "[::1]:8080" gives host "[::1]" and port 8080. The host is not checked, so ":80" is accepted
  // with an empty one.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  return HostPort{text.substr(0, colon), *port};
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A missing member reads as an empty string here, not as an error; read_address reports it after
// the types of the members present have been checked.
Decoded<std::string> read_text_member(const json::RecordFields& fields, std::size_t index) {
  const auto* member = fields.get(index);
  if (!member) return std::string();
  return json::get_string(*member);
}

// The transport must already be one of the four known names, because anything that is not one of
// the first three is read as HTTP. With a null document, repeated members are not looked for.
Decoded<TransportEndpoint> read_address(std::string_view transport, const boost::json::value& value,
                                        const json::Document* document,
                                        const std::string& pointer) {
  const json::RecordShape& shape = transport == kUnixName       ? kUnixShape
                                   : transport == kAbstractName ? kAbstractShape
                                   : transport == kTcpName      ? kTcpShape
                                                                : kHttpShape;
  // The address is a struct variant: only its object form is accepted.
  if (!value.is_object()) return json::invalid_type(value, shape.name);
  // A boost::json object holds a key once, so a repeat cannot be seen in the value; the document
  // recorded it under the object's pointer.
  if (document) {
    if (const auto* repeated = document->duplicate_at(pointer)) {
      return json::duplicate_field(repeated->key);
    }
  }
  auto fields = json::record_fields(value, shape);
  if (!fields) return fields.error();
  // Types are checked before presence: {"port":"x"} fails on the port's type, not on the missing
  // host.
  auto text = read_text_member(*fields, 0);
  if (!text) return text.error();
  // Shapes are told apart by address, which works because shape is a reference to one of the
  // constants above; a copy would match none of them.
  if (&shape == &kUnixShape || &shape == &kAbstractShape) {
    if (!fields->get(0)) return json::missing_field(shape.members[0]);
    if (&shape == &kUnixShape) return TransportEndpoint(UnixSocket{std::move(*text)});
    return TransportEndpoint(AbstractSocket{base::SharedText(std::move(*text))});
  }
  std::uint16_t port = 0;
  if (const auto* member = fields->get(1)) {
    auto number = json::get_int<std::uint16_t>(*member);
    if (!number) return number.error();
    port = *number;
  }
  if (!fields->get(0)) return json::missing_field("host");
  if (!fields->get(1)) return json::missing_field("port");
  if (&shape == &kTcpShape)
    return TransportEndpoint(TcpSocket{base::SharedText(std::move(*text)), port});
  return TransportEndpoint(HttpJsonRpc{base::SharedText(std::move(*text)), port});
}

Decoded<TransportEndpoint> read_endpoint(const boost::json::value& value,
                                         const json::Document* document, std::string_view pointer) {
  // Only an object can repeat a member; the array form has positions instead of names.
  if (document && value.is_object()) {
    if (const auto* repeated = document->duplicate_at(pointer)) {
      return json::duplicate_field(repeated->key);
    }
  }
  auto fields = json::record_fields(value, kEndpointShape);
  if (!fields) return fields.error();
  const auto* transport = fields->get(0);
  if (!transport) return json::missing_field("transport");
  if (!transport->is_string()) return json::invalid_type(*transport, "variant identifier");
  const std::string_view name = transport->get_string();
  // The tag is settled before the address is looked up, so an unknown transport is reported even
  // when the address is missing too. This check also gives read_address the known name it relies
  // on.
  if (name != kUnixName && name != kAbstractName && name != kTcpName && name != kHttpName) {
    return json::unknown_variant(name, {kUnixName, kAbstractName, kTcpName, kHttpName});
  }
  const auto* address = fields->get(1);
  if (!address) return json::missing_field("address");
  // The pointer follows the form of the record: position 1 in an array, the member name in an
  // object. From "/list/3" an object gives "/list/3/address".
  const std::string address_pointer = std::string(pointer) + (value.is_array() ? "/1" : "/address");
  return read_address(name, *address, document, address_pointer);
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Only one sign is dropped: "+" alone becomes empty and is refused, and "++1" fails on its
  // second plus.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Testing the limit after each digit keeps the value at 655359 or less, so a long run of
    // digits cannot overflow 32 bits. "65536" is refused at its last digit, while "00080" gives
    // 80.
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string_view TransportEndpoint::transport_name() const {
  // The case numbers are the positions of the alternatives in Address; a change to that order must
  // be made here as well.
  switch (address.index()) {
    case 0:
      return kUnixName;
    case 1:
      return kAbstractName;
    case 2:
      return kTcpName;
    default:
      return kHttpName;
  }
}

TransportEndpoint user_named(TransportEndpoint endpoint) {
  endpoint.named_by_user = true;
  return endpoint;
}

// Leaves named_by_user as it was, so own_server(user_named(e)) carries both flags; the overload
// below overwrites it.
TransportEndpoint own_server(TransportEndpoint endpoint) {
  endpoint.reaches_own_server = true;
  return endpoint;
}

TransportEndpoint own_server(TransportEndpoint endpoint, bool named_by_user) {
  endpoint.reaches_own_server = true;
  endpoint.named_by_user = named_by_user;
  return endpoint;
}

std::string tcp_endpoint_uri(std::string_view host, std::uint16_t port) {
  return fmt::format("tcp://{}:{}", host, port);
}

std::string TransportEndpoint::to_uri() const {
  if (const auto* unix_socket = std::get_if<UnixSocket>(&address)) {
    // Made in one piece: the pool keys its connections by it, on every call.
    std::string uri;
    uri.reserve(7 + unix_socket->path.size());
    uri.append("unix://");
    base::append_utf8_lossy(uri, unix_socket->path);
    return uri;
  }
  if (const auto* abstract = std::get_if<AbstractSocket>(&address)) {
    return fmt::format("abstract://@{}", abstract->name.view());
  }
  if (const auto* tcp = std::get_if<TcpSocket>(&address)) {
    return tcp_endpoint_uri(tcp->host.view(), tcp->port);
  }
  const auto& http = std::get<HttpJsonRpc>(address);
  return fmt::format("http://{}:{}/jsonrpc", http.host.view(), http.port);
}

namespace {

// The last component of a path, as a file name: "." components and trailing slashes are passed
// over; none for an empty path, the root, or a path ending in "..".
std::optional<std::string_view> last_file_name(std::string_view path) {
  // Each pass either returns or cuts the path at its last slash, so the loop ends.
  // "/run/a.sock/./" shrinks to "/run/a.sock/.", then to "/run/a.sock", and gives "a.sock".
  while (!path.empty()) {
    const auto slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.empty() || last == ".") {
      if (slash == std::string_view::npos) return std::nullopt;
      path = path.substr(0, slash);
      continue;
    }
    if (last == "..") return std::nullopt;
    return last;
  }
  return std::nullopt;
}

// The file name without its last extension; a name whose only dot leads it (".sock") is all stem.
std::string_view file_stem(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace

std::optional<std::string> endpoint_graph_name(const TransportEndpoint& endpoint) {
  if (const auto* unix_socket = std::get_if<UnixSocket>(&endpoint.address)) {
    const auto name = last_file_name(unix_socket->path);
    if (!name) return std::nullopt;
    const auto stem = file_stem(*name);
    // Only the stem has to be UTF-8; invalid bytes in the extension or in the directories do not
    // matter.
    if (!base::is_valid_utf8(stem)) return std::nullopt;
    return std::string(stem);
  }
  if (const auto* abstract = std::get_if<AbstractSocket>(&endpoint.address)) {
    return abstract->name.str();
  }
  if (const auto* tcp = std::get_if<TcpSocket>(&endpoint.address)) {
    return fmt::format("{}:{}", tcp->host.view(), tcp->port);
  }
  const auto& http = std::get<HttpJsonRpc>(endpoint.address);
  return fmt::format("{}:{}", http.host.view(), http.port);
}

std::optional<TransportEndpoint> TransportEndpoint::parse(std::string_view input) {
  const std::string_view text = base::trim_unicode_white_space(input);
  if (text.empty()) return std::nullopt;
  // Tested before the colon, so "@a:1" is the abstract name "a:1" and not a host with a port.
  if (text.front() == '@') return AbstractSocket{base::SharedText(text.substr(1))};
  if (starts_with(text, "unix://")) return UnixSocket{std::string(text.substr(7))};
  if (starts_with(text, "http://")) {
    std::string_view rest = text.substr(7);
    constexpr std::string_view kPath = "/jsonrpc";
    if (rest.size() >= kPath.size() && rest.substr(rest.size() - kPath.size()) == kPath) {
      rest.remove_suffix(kPath.size());
    }
    const auto host_port = parse_host_port(rest);
    if (!host_port) return std::nullopt;
    return HttpJsonRpc{base::SharedText(host_port->host), host_port->port};
  }
  const bool has_tcp_prefix = starts_with(text, "tcp://");
  // A colon means host and port unless the text begins with "/", so "/run/a:1.sock" stays a path.
  // This comes before the ".sock" test: "a.sock:80" is a TCP endpoint.
  if (has_tcp_prefix || text.find(':') != std::string_view::npos) {
    if (!has_tcp_prefix && text.front() == '/') return UnixSocket{std::string(text)};
    const auto host_port = parse_host_port(has_tcp_prefix ? text.substr(6) : text);
    if (!host_port) return std::nullopt;
    return TcpSocket{base::SharedText(host_port->host), host_port->port};
  }
  // Texts without a colon end here: the relative "run/a.sock" is taken as a path, and "localhost"
  // gives nothing.
  if (text.front() == '/' || text.find(".sock") != std::string_view::npos) {
    return UnixSocket{std::string(text)};
  }
  return std::nullopt;
}

boost::system::result<void, EndpointWriteError> TransportEndpoint::write_json(
    std::string& out) const {
  const auto refuse = [](std::string_view member) {
    return EndpointWriteError{fmt::format("{} contains invalid UTF-8 characters", member)};
  };
  // All validation comes before the first append, which is what leaves out untouched on refusal.
  if (const auto* unix_socket = std::get_if<UnixSocket>(&address)) {
    if (!base::is_valid_utf8(unix_socket->path)) return refuse("path");
  } else if (const auto* abstract = std::get_if<AbstractSocket>(&address)) {
    if (!base::is_valid_utf8(abstract->name)) return refuse("name");
  } else if (const auto* tcp = std::get_if<TcpSocket>(&address)) {
    if (!base::is_valid_utf8(tcp->host)) return refuse("host");
  } else if (!base::is_valid_utf8(std::get<HttpJsonRpc>(address).host)) {
    return refuse("host");
  }

  out.append(R"({"transport":")");
  out.append(transport_name());
  out.append(R"(","address":{)");
  // The last branch serves both TcpSocket and HttpJsonRpc, which have the same members. A new
  // alternative without host and port would not compile until it gets its own branch.
  std::visit(
      [&out](const auto& socket) {
        using T = std::decay_t<decltype(socket)>;
        if constexpr (std::is_same_v<T, UnixSocket>) {
          out.append(R"("path":)");
          json::write_string(out, socket.path);
        } else if constexpr (std::is_same_v<T, AbstractSocket>) {
          out.append(R"("name":)");
          json::write_string(out, socket.name.view());
        } else {
          out.append(R"("host":)");
          json::write_string(out, socket.host.view());
          out.append(R"(,"port":)");
          json::write_uint(out, socket.port);
        }
      },
      address);
  out.append("}}");
  return {};
}

Decoded<TransportEndpoint> TransportEndpoint::read_json(std::string_view text) {
  // Repeats are recorded, not refused while parsing, so that read_endpoint can report them in its
  // own order of checks. The empty pointer names the root of the document.
  auto document = json::read_document(text, {.duplicates = json::Duplicates::kRecord});
  if (!document) return document.error();
  auto endpoint = read_endpoint(document->value, &*document, "");
  // Found once the whole text was read: reading stopped at the end of the JSON text.
  if (!endpoint) return json::at_end_of_json_text(endpoint.error(), text);
  return endpoint;
}

Decoded<TransportEndpoint> TransportEndpoint::read_json(const boost::json::value& value,
                                                        const json::Document& document,
                                                        std::string_view pointer) {
  // The pointer must lead to this very value, since repeats are looked up by pointer and not by
  // value.
  return read_endpoint(value, &document, pointer);
}

// result::value() finds this function by argument-dependent lookup, so it has to stay in the
// namespace of EndpointWriteError.
void throw_exception_from_error(const EndpointWriteError& error, const boost::source_location&) {
  throw std::runtime_error(error.message);
}

}  // namespace halvex::types

/*
 * Asks one Unix socket for its capability names and flattens whatever shape comes back into a
 * plain list. probe_capabilities drives the work: for each listing method it connects, lets
 * exchange send one line and read one line, parses the JSON and hands it to
 * parse_capabilities_response, which tries the known result shapes in turn. A failed connect ends
 * the probe, while a failure after connecting only moves on to the next method. Nothing is kept
 * between calls.
 */
#include "core/socket_discovery/capability_probe.hpp"

#include "base/asio/deadline.hpp"
#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "base/unicode_text.hpp"
#include "core/ipc/redact.hpp"
#include "core/socket_discovery/internal/probe_io.hpp"
#include "core/socket_discovery/internal/probes.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

namespace halvex::core::socket_discovery {
namespace {

namespace asio = boost::asio;

// The listing methods, tried in this order: vantles answer one or the other.
constexpr std::array<std::string_view, 2> kListMethods = {"capabilities.list", "capability.list"};

// How long a peer has for its reply line, and for taking our short request.
constexpr std::chrono::milliseconds kReplyLimit{500};

// {"id":1,"jsonrpc":"2.0","method":"<method>"} and a line feed: members in ascending key order,
// no params.
std::string request_line(std::string_view method) {
  // The literal stops right after the colon because write_string adds the quoted method text
  // itself.
  std::string line = R"({"id":1,"jsonrpc":"2.0","method":)";
  json::write_string(line, method);
  line.append("}\n");
  return line;
}

// Sends the request and reads the reply line, each bounded by kReplyLimit. None when the write
// fails, the read fails or times out, the line is not UTF-8 or longer than a JSON-RPC line may
// be, or the stream ends before any byte.
asio::awaitable<std::optional<std::string>> exchange(ipc::IpcStream& stream, std::string request) {
  // The buffer only points at the bytes of `request`. That works because `request` is a by-value
  // parameter and so lives in the coroutine frame until the write has ended.
  const std::array<asio::const_buffer, 1> buffers = {asio::buffer(request)};
  auto written = co_await base::with_deadline(stream.write_all(buffers), kReplyLimit);
  if (!written) co_return std::nullopt;
  const auto& outcome = *written;
  // A write that reports no error but took no bytes counts as failed too, so no time is spent
  // waiting for a reply to it.
  if (outcome.error || outcome.written == 0) co_return std::nullopt;

  // The read gets a fresh limit, so one exchange can last up to 500 ms for the write plus 500 ms
  // for the reply.
  auto read =
      co_await base::with_deadline(ipc::read_line(stream, ipc::kMaxResponseLineBytes), kReplyLimit);
  // Two layers are unwrapped here: the outer one is empty when the deadline passed, the inner one
  // when the read itself failed.
  if (!read) co_return std::nullopt;
  auto& line = *read;
  if (!line || line->empty()) co_return std::nullopt;
  co_return std::move(*line);
}

// Element rule of the plain listings: a name, a "method" before a "name".
std::vector<std::string> method_or_name_list(const boost::json::array& array) {
  std::vector<std::string> names;
  for (const auto& element : array) {
    // Elements without a usable name are skipped and do not spoil the list; order and duplicates
    // are kept. For example ["a", 5, {"name":"b"}] gives "a" and "b".
    if (auto name = json_get_method_or_name(element)) names.push_back(std::move(*name));
  }
  return names;
}

// Takes a null object so that callers can pass the result of if_object() unchecked. A missing key
// and a member that is not an array both give null.
const boost::json::array* array_member(const boost::json::object* object, std::string_view key) {
  if (object == nullptr) return nullptr;
  const auto* member = object->if_contains(key);
  return member != nullptr ? member->if_array() : nullptr;
}

// "domain": {"operation": ...} gives "domain.operation"; "domain": <anything else> gives "domain".
std::vector<std::string> semantic_mapping_names(const boost::json::object& mappings) {
  std::vector<std::string> names;
  for (const auto* domain : json::members_by_key(mappings)) {
    const std::string_view domain_name = domain->key();
    // An empty operations object adds nothing, not even its domain: {"crypto":{},"storage":true}
    // gives only "storage".
    if (const auto* operations = domain->value().if_object()) {
      for (const auto* operation : json::members_by_key(*operations)) {
        names.push_back(std::string(domain_name) + "." + std::string(operation->key()));
      }
    } else {
      names.emplace_back(domain_name);
    }
  }
  return names;
}

// Each entry gives its "type" T (when not empty) and "T.M" for each of its methods M, where a
// method object's "name" comes before its "method".
std::vector<std::string> provided_capability_names(const boost::json::array& provided) {
  // For example {"type":"crypto","methods":["sign",{"name":"verify"}]} gives "crypto",
  // "crypto.sign" and "crypto.verify". Entries that are not objects are passed over.
  std::vector<std::string> names;
  for (const auto& element : provided) {
    const auto* entry = element.if_object();
    if (entry == nullptr) continue;
    std::string type;
    if (const auto* t = entry->if_contains("type"); t != nullptr && t->is_string()) {
      type = std::string(t->get_string());
    }
    if (!type.empty()) names.push_back(type);
    const auto* methods = array_member(entry, "methods");
    if (methods == nullptr) continue;
    for (const auto& method : *methods) {
      std::optional<std::string> name;
      if (method.is_string()) {
        name = std::string(method.get_string());
      } else if (const auto* object = method.if_object()) {
        // The mere presence of "name" decides: when it is there but not a string, the method is
        // left out and "method" is not consulted.
        if (const auto* n = object->if_contains("name")) {
          if (n->is_string()) name = std::string(n->get_string());
        } else if (const auto* m = object->if_contains("method"); m != nullptr && m->is_string()) {
          name = std::string(m->get_string());
        }
      }
      if (name) names.push_back(type + "." + *name);
    }
  }
  return names;
}

// A shape that is present but yields no name does not end the search, so
// {"capabilities":[],"methods":["a.b"]} gives "a.b". When the result is itself an array, `object`
// is null and the member lookups find nothing.
std::vector<std::string> names_in_result(const boost::json::value& result) {
  const auto* object = result.if_object();
  if (const auto* list = array_member(object, "capabilities")) {
    if (auto names = method_or_name_list(*list); !names.empty()) return names;
  }
  if (const auto* list = result.if_array()) {
    if (auto names = method_or_name_list(*list); !names.empty()) return names;
  }
  if (const auto* list = array_member(object, "methods")) {
    if (auto names = method_or_name_list(*list); !names.empty()) return names;
  }
  // Elements here go through json_get_name, so unlike in the lists above a plain string, or an
  // object with only a "method", gives nothing.
  if (const auto* list = array_member(object, "method_info")) {
    std::vector<std::string> names;
    for (const auto& element : *list) {
      if (auto name = json_get_name(element)) names.push_back(std::move(*name));
    }
    if (!names.empty()) return names;
  }
  if (object != nullptr) {
    if (const auto* mappings = object->if_contains("semantic_mappings");
        mappings != nullptr && mappings->is_object()) {
      if (auto names = semantic_mapping_names(mappings->get_object()); !names.empty()) {
        return names;
      }
    }
  }
  if (const auto* list = array_member(object, "provided_capabilities")) {
    if (auto names = provided_capability_names(*list); !names.empty()) return names;
  }
  return {};
}

}  // namespace

std::optional<std::string> json_get_method_or_name(const boost::json::value& value) {
  if (value.is_string()) return std::string(value.get_string());
  const auto* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  if (const auto* method = object->if_contains("method")) {
    if (method->is_string()) return std::string(method->get_string());
    return std::nullopt;
  }
  return json_get_name(value);
}

std::optional<std::string> json_get_name(const boost::json::value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* name = object->if_contains("name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  return std::string(name->get_string());
}

std::vector<std::string> parse_capabilities_response(const boost::json::value& response) {
  // A default-constructed JSON value is null, which matches no shape. A response without "result"
  // therefore takes the same path to the warning as one with an unusable result.
  static const boost::json::value kNoResult;
  const boost::json::value* result = &kNoResult;
  if (const auto* object = response.if_object()) {
    if (const auto* member = object->if_contains("result")) result = member;
  }
  auto names = names_in_result(*result);
  // A well-formed but empty listing such as {"result":{"capabilities":[]}} also ends up in this
  // warning.
  if (names.empty()) {
    probe_io::cap_probe_logger()->warn("Unrecognized capabilities.list response shape: {}",
                                       json::to_sorted_text(ipc::redact_secrets(response)));
  }
  return names;
}

asio::awaitable<std::vector<std::string>> probe_capabilities(std::string socket_path) {
  // The path may hold bytes that are not UTF-8, so log lines use this converted copy while the
  // connect uses the original bytes.
  const std::string shown = base::utf8_lossy(socket_path);
  const auto log = probe_io::cap_probe_logger();
  // Connect, write and read each have up to 500 ms, so a slow peer can hold the probe for about
  // 1.5 s per method and 3 s in all.
  for (const std::string_view method : kListMethods) {
    // g++12 temps
    types::TransportEndpoint endpoint(types::UnixSocket{socket_path});
    auto connected = co_await probe_io::connect_within(kProbeConnectLimit, std::move(endpoint));
    if (connected.timed_out) {
      log->debug("probe {}: connect timed out", shown);
      co_return std::vector<std::string>();
    }
    if (!connected.stream) {
      log->debug("probe {}: connect failed: {}", shown, connected.error.full());
      co_return std::vector<std::string>();
    }
    auto line = co_await exchange(*connected.stream, request_line(method));
    // Closed whichever way the exchange ended, since the next method opens a connection of its
    // own.
    connected.stream->close();
    if (!line) continue;

    auto reply = json::read(base::trim_unicode_white_space(*line));
    if (!reply) {
      log->debug("probe {}: {} returned invalid JSON ({} bytes): {}", shown, method, line->size(),
                 reply.error().message);
      continue;
    }
    // Only the presence of "error" is checked, whatever its value and even beside a "result".
    if (const auto* object = reply->if_object(); object != nullptr && object->contains("error")) {
      log->debug("probe {}: {} returned error, trying next method", shown, method);
      continue;
    }
    auto names = parse_capabilities_response(*reply);
    // A reply without names is treated like an error and the next method is tried, so one probe
    // can log the shape warning twice.
    if (!names.empty()) co_return names;
  }
  co_return std::vector<std::string>();
}

}  // namespace halvex::core::socket_discovery

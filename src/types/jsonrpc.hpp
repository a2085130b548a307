#pragma once

// The JSON-RPC 2.0 records of every exchange: requests, responses, error objects and the version
// marker, with their compact text form, their JSON-value form, their readers, and the
// process-wide counter that numbers the requests this process sends.

#include "base/json/decode.hpp"
#include "base/json/read.hpp"
#include "base/shared_text.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::types {

// The "jsonrpc" member: always the string "2.0".
struct JsonRpcVersion {
  static constexpr std::string_view kText = "2.0";

  // Accepts exactly the JSON string "2.0".
  static json::Decoded<JsonRpcVersion> deserialize(const boost::json::value& value);

  friend bool operator==(JsonRpcVersion, JsonRpcVersion) = default;
};

// Draws the next request id: 1 for the first draw of the process, then 2, 3, ... from any
// thread. Never reset.
std::uint64_t next_request_id();

struct JsonRpcRequest {
  JsonRpcVersion jsonrpc;
  base::SharedText method;
  std::optional<boost::json::value> params;  // left out of the text form when absent
  std::optional<boost::json::value> id;      // written as null when absent

  // A request carrying `params` whose id is drawn from next_request_id().
  static JsonRpcRequest make(base::SharedText method, boost::json::value params);

  // Appends the compact text form, without a newline:
  // {"jsonrpc":"2.0","method":...[,"params":...],"id":...}
  void serialize(std::string& out) const;
  // The same form for a request that is not held as one: without "params" when `params` is
  // nullptr, and with an id of null when `id` is.
  static void serialize(std::string& out, std::string_view method, const boost::json::value* params,
                        const boost::json::value* id);

  // The request as a JSON object whose members (nested objects included) are in ascending byte
  // order of their names: "id", "jsonrpc", "method"[, "params"].
  boost::json::value to_json_value() const;

  // Reads one request from text. Surrounding Unicode white space is trimmed; a repeated member
  // is refused. Errors carry the line and column where reading stopped.
  static json::Decoded<JsonRpcRequest> deserialize_str(std::string_view text);
  // The same, also giving the id's text as written where writing it again could differ
  // (id_text_to_echo) and the members the text repeated inside the request (a repetition of the
  // request's own members is refused), with their places from the request, taken in the same
  // pass.
  static json::Decoded<JsonRpcRequest> deserialize_str(std::string_view text,
                                                       std::optional<std::string>& id_text,
                                                       std::vector<json::DuplicateMember>& repeats);

  // Reads a request from an already parsed value, which holds each member once.
  static json::Decoded<JsonRpcRequest> deserialize_from_value(boost::json::value value);

  friend bool operator==(const JsonRpcRequest&, const JsonRpcRequest&) = default;
};

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<boost::json::value> data;  // left out when absent

  // The answer of the method gate to a call that lacks a required capability token.
  static JsonRpcError permission_denied(std::string_view method);

  // Reads the value of a response's "error" member (a repeated member keeps its last value).
  static json::Decoded<JsonRpcError> deserialize(const boost::json::value& value);

  friend bool operator==(const JsonRpcError&, const JsonRpcError&) = default;
};

// How a response's "result": null is read: as no result, the record's own rule, or kept as a
// result that is null, for a caller to whom a null result is an answer (a JSON-RPC 2.0 method may
// return null) and only a response with neither member is none.
enum class NullResult { kAbsent, kKept };

struct JsonRpcResponse {
  JsonRpcVersion jsonrpc;
  std::optional<boost::json::value> result;  // left out when absent
  std::optional<JsonRpcError> error;         // left out when absent
  boost::json::value id;                     // null is a valid id

  // The compact text form: {"jsonrpc":"2.0"[,"result":...][,"error":{...}],"id":...}
  std::string serialize() const;
  // The same, with the id written as `id_text` when one is given (the id as its request wrote it).
  std::string serialize(const std::optional<std::string>& id_text) const;

  // The response as a JSON object whose members (nested objects included) are in ascending
  // byte order of their names: "error", "id", "jsonrpc", "result".
  boost::json::value to_json_value() const;

  // Read one received message. JSON white space may surround it (nothing wider); a repeated
  // member is refused. Errors carry the line and column where reading stopped.
  static json::Decoded<JsonRpcResponse> deserialize(std::span<const std::uint8_t> bytes,
                                                    NullResult null_result = NullResult::kAbsent);
  static json::Decoded<JsonRpcResponse> deserialize_str(
      std::string_view text, NullResult null_result = NullResult::kAbsent);

  friend bool operator==(const JsonRpcResponse&, const JsonRpcResponse&) = default;
};

// One request line for a registry query: {"jsonrpc":"2.0","method":...,"params":...,"id":...}
// and a newline, "params" written even when null, the id drawn from next_request_id().
std::string encode_request_line(std::string_view method, const boost::json::value& params);

// The one reader of a JSON-RPC message's text, for every listener: the value, and in the same
// pass, by request (the object, or each element of a batch), the text of a number id as written
// (json::Document::number_texts), from the member the value keeps when the text repeats it, and
// every member the text repeated, with its place (json::Document::duplicates).
boost::system::result<json::Document, json::ReadError> read_jsonrpc_message(
    std::string_view text, std::size_t max_bytes = json::kDefaultMaxBytes);

// The text of the id of the request at `index` of a message read by read_jsonrpc_message, when
// writing the id's value again could give another text (a number read as a double: 1e2 comes
// back as 100.0, -0 as -0.0, an integer past 64 bits as 1.8446744073709552e19); none otherwise,
// for an integer, a string and null are written as they came anyway.
std::optional<std::string> id_text_to_echo(const json::Document& message, std::size_t index,
                                           const boost::json::value* id);

// Appends the reply's compact text, members in ascending name order, with the "id" member of a
// reply object written as `id_text` when one is given (the id as the request wrote it).
void write_reply_with_id_text(std::string& out, const boost::json::value& reply,
                              const std::optional<std::string>& id_text);

}  // namespace halvex::types

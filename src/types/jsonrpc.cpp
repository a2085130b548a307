/*
 * Reads and writes JSON-RPC requests, responses and error objects. Text is parsed by
 * json::read_document, which records repeated members; the record readers then refuse repetitions
 * among the members they own, read what is present, check what is missing, and move values out of
 * the parsed tree. An already parsed request enters the same reader without a document, so both
 * paths share one set of rules. Output is either compact text appended member by member or a
 * boost::json object filled in ascending name order. The state shared between calls is the atomic
 * id counter, drawn from by JsonRpcRequest::make and encode_request_line.
 */
#include "types/jsonrpc.hpp"

#include "base/json/write.hpp"
#include "base/unicode_text.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <vector>

namespace halvex::types {
namespace {

using json::Decoded;
using json::ReadError;

// The order of the names is the positional order of the array form, and version_if_before relies
// on "jsonrpc" being at position 0 there.
const json::RecordShape kRequestShape{
    "struct JsonRpcRequest", {"jsonrpc", "method", "params", "id"}, 3};
// "error" has to stay third: read_response looks for repetitions inside the error object of an
// array-form response under the pointer "/2".
const json::RecordShape kResponseShape{
    "struct JsonRpcResponse", {"jsonrpc", "result", "error", "id"}, 4};
const json::RecordShape kErrorShape{"struct JsonRpcError", {"code", "message", "data"}, 3};

// The enumerators are indexes into the member lists of the shapes above, so kReqId is 3 because
// "id" is the fourth name of kRequestShape. A member added or moved in a shape needs the same
// change here, or the readers fetch the wrong member.
enum RequestField : std::size_t { kReqVersion, kReqMethod, kReqParams, kReqId };
enum ResponseField : std::size_t { kResVersion, kResResult, kResError, kResId };
enum ErrorField : std::size_t { kErrCode, kErrMessage, kErrData };

// Holds the id that the next draw will return.
std::atomic<std::uint64_t> request_counter{1};

using json::sorted_copy;

// Record readers own the value they read, so they may move members out of it.
boost::json::value take(const boost::json::value* member) {
  // The cast is defined behaviour only while the pointer leads into a value that is not itself
  // const, which is why read_error, read_request and read_response take their value by copy or
  // move. The member is null afterwards, so take it once and after its last check.
  return std::move(*const_cast<boost::json::value*>(member));
}

// Gives the position in insertion order, which for a parsed object is the order of first
// appearance, or nullopt when the key is absent.
std::optional<std::size_t> member_index(const boost::json::object& object, std::string_view key) {
  std::size_t index = 0;
  for (const auto& member : object) {
    if (std::string_view(member.key()) == key) return index;
    ++index;
  }
  return std::nullopt;
}

// The first repetition, in text order, among the objects at `pointers`.
const json::DuplicateMember* first_duplicate(const json::Document* document,
                                             std::initializer_list<std::string_view> pointers) {
  if (document == nullptr) return nullptr;
  // The repetitions form the outer loop so that the earliest one wins whichever pointer it
  // matches. With the loops swapped, a later repetition at the first pointer would hide an earlier
  // one at the second.
  for (const auto& duplicate : document->duplicates) {
    for (auto pointer : pointers) {
      if (duplicate.pointer == pointer) return &duplicate;
    }
  }
  return nullptr;
}

// A text reader meets "jsonrpc" before a later repetition, so a bad version there is the first
// problem. The object keeps members in order of first appearance: when "jsonrpc" appears before
// the first appearance of `repeated_key`, it surely preceded the repetition too.
Decoded<void> version_if_before(const boost::json::value& record, std::string_view repeated_key) {
  // In the array form the version is element 0, ahead of the error object at element 2, the one
  // place where a repetition can concern this reader, so no positions need comparing.
  if (record.is_array()) {
    if (!record.get_array().empty()) {
      auto version = JsonRpcVersion::deserialize(record.get_array()[0]);
      if (!version) return version.error();
    }
    return {};
  }
  if (!record.is_object()) return {};
  const auto& object = record.get_object();
  const auto version_at = member_index(object, "jsonrpc");
  const auto repeated_at = member_index(object, repeated_key);
  // For {"jsonrpc":"1.0","id":1,"id":2} the positions are 0 and 1, so the bad version is reported
  // instead of the repeated "id". When "jsonrpc" itself is the repeated key both positions are
  // equal, the strict comparison fails, and the caller reports the repetition.
  if (version_at && repeated_at && *version_at < *repeated_at) {
    auto version = JsonRpcVersion::deserialize(object.at("jsonrpc"));
    if (!version) return version.error();
  }
  return {};
}

// Present members are read before missing ones are looked for, so {"message":5} fails on the type
// of "message" and not on the absent "code". The value is taken by copy or move because "data" is
// moved out of it.
Decoded<JsonRpcError> read_error(boost::json::value value) {
  auto fields = json::record_fields(value, kErrorShape);
  if (!fields) return fields.error();
  JsonRpcError error;
  if (const auto* code = fields->get(kErrCode)) {
    auto number = json::get_int<std::int64_t>(*code);
    if (!number) return number.error();
    error.code = *number;
  }
  if (const auto* message = fields->get(kErrMessage)) {
    auto text = json::get_string(*message);
    if (!text) return text.error();
    error.message = std::move(*text);
  }
  if (!fields->get(kErrCode)) return json::missing_field("code");
  if (!fields->get(kErrMessage)) return json::missing_field("message");
  // optional() treats null like an absent member, so "data":null leaves error.data empty and is
  // not written back.
  if (const auto* data = fields->optional(kErrData)) error.data = take(data);
  return error;
}

// The request rules shared by the text and value readers; `document` lists the repetitions the
// text held (none for a parsed value).
Decoded<JsonRpcRequest> read_request(boost::json::value value, const json::Document* document) {
  // The pointer "" stands for the request object itself, so a repetition deeper down, such as
  // inside "params", passes here. The text reader hands those to its caller through `repeats`.
  if (const auto* repeated = first_duplicate(document, {""})) {
    auto version = version_if_before(value, repeated->key);
    if (!version) return version.error();
    return json::duplicate_field(repeated->key);
  }
  auto fields = json::record_fields(value, kRequestShape);
  if (!fields) return fields.error();
  JsonRpcRequest request;
  // The version is checked and then dropped: JsonRpcVersion has no state, so the default member of
  // the request already stands for the accepted value.
  if (const auto* version = fields->get(kReqVersion)) {
    auto read = JsonRpcVersion::deserialize(*version);
    if (!read) return read.error();
  }
  if (const auto* method = fields->get(kReqMethod)) {
    if (!method->is_string()) return json::invalid_type(*method, "a string");
    request.method = base::SharedText(std::string_view(method->get_string()));
  }
  if (!fields->get(kReqVersion)) return json::missing_field("jsonrpc");
  if (!fields->get(kReqMethod)) return json::missing_field("method");
  // A null "params" or "id" becomes an empty optional. Written again, the request leaves "params"
  // out but still carries "id":null. Both are taken last, once no check can fail any more.
  if (const auto* params = fields->optional(kReqParams)) request.params = take(params);
  if (const auto* id = fields->optional(kReqId)) request.id = take(id);
  return request;
}

Decoded<JsonRpcResponse> read_response(boost::json::value value, const json::Document* document,
                                       NullResult null_result) {
  // The error object's own repetitions count as the response's, in text order with them.
  const std::string_view error_pointer = value.is_array() ? "/2" : "/error";
  // A repetition inside the error object names a key such as "code", which is no member of the
  // response. The version is then compared with the position of "error": in
  // {"jsonrpc":"1.0","error":{"code":1,"code":2},"id":1} position 0 is before 1, so the version is
  // reported.
  if (const auto* repeated = first_duplicate(document, {"", error_pointer})) {
    auto version =
        version_if_before(value, repeated->pointer.empty() ? std::string_view(repeated->key)
                                                           : std::string_view("error"));
    if (!version) return version.error();
    return json::duplicate_field(repeated->key);
  }
  auto fields = json::record_fields(value, kResponseShape);
  if (!fields) return fields.error();
  JsonRpcResponse response;
  if (const auto* version = fields->get(kResVersion)) {
    auto read = JsonRpcVersion::deserialize(*version);
    if (!read) return read.error();
  }
  // The error object is read before the checks for a missing version or id, so a fault inside it
  // is reported ahead of those. "error":null counts as no error.
  if (const auto* error = fields->optional(kResError)) {
    auto read = read_error(take(error));
    if (!read) return read.error();
    response.error = std::move(*read);
  }
  if (!fields->get(kResVersion)) return json::missing_field("jsonrpc");
  // get() is used here, not optional(), because a null id is valid while a response without the
  // member is refused.
  const auto* id = fields->get(kResId);
  if (!id) return json::missing_field("id");
  response.id = take(id);
  // The two lookups differ only for "result":null: get() returns the null member, so
  // response.result holds a null value, while optional() returns nullptr and leaves it empty.
  const auto* result =
      null_result == NullResult::kKept ? fields->get(kResResult) : fields->optional(kResResult);
  if (result != nullptr) response.result = take(result);
  return response;
}

Decoded<JsonRpcResponse> read_response_text(std::string_view text, NullResult null_result) {
  auto document = json::read_document(text, {.duplicates = json::Duplicates::kRecord});
  if (!document) return document.error();
  // Moving the value out leaves the document with its list of repetitions, which read_response
  // still needs through the pointer.
  auto value = std::move(document->value);
  auto response = read_response(std::move(value), &*document, null_result);
  // Faults found by read_response are placed at the end of the JSON text; a fault from the parser
  // above is returned with the place it already has.
  if (!response) return json::at_end_of_json_text(response.error(), text);
  return response;
}

// Writes "code", "message", "data" in that order, unlike error_value below, which sorts them.
void write_error_object(std::string& out, const JsonRpcError& error) {
  out.append(R"({"code":)");
  json::write_int(out, error.code);
  out.append(R"(,"message":)");
  json::write_string(out, error.message);
  if (error.data) {
    out.append(R"(,"data":)");
    json::write(out, *error.data);
  }
  out.push_back('}');
}

// "data" goes in between "code" and "message" because the object keeps insertion order and
// to_json_value promises ascending names.
boost::json::value error_value(const JsonRpcError& error) {
  boost::json::object out;
  out.reserve(3);
  out.emplace("code", error.code);
  if (error.data) out.emplace("data", sorted_copy(*error.data));
  out.emplace("message", error.message);
  return out;
}

}  // namespace

Decoded<JsonRpcVersion> JsonRpcVersion::deserialize(const boost::json::value& value) {
  // The JSON number 2.0 is refused here by its type, before any text is compared.
  if (!value.is_string()) return json::invalid_type(value, R"(the string "2.0")");
  const std::string_view text = value.get_string();
  if (text != kText) {
    return ReadError::because(fmt::format(R"(expected JSON-RPC version "2.0", got "{}")", text));
  }
  return JsonRpcVersion{};
}

// fetch_add returns the value before the addition, so a counter at 1 gives id 1 and holds 2.
// Reading and adding are one atomic step, so two threads drawing at once get different ids.
std::uint64_t next_request_id() { return request_counter.fetch_add(1, std::memory_order_seq_cst); }

JsonRpcRequest JsonRpcRequest::make(base::SharedText method, boost::json::value params) {
  JsonRpcRequest request;
  request.method = std::move(method);
  // The optional is filled even when `params` is a JSON null, so such a request is written with
  // "params":null. Reading that text back gives an empty optional, and the two requests do not
  // compare equal.
  request.params = std::move(params);
  request.id = boost::json::value(next_request_id());
  return request;
}

void JsonRpcRequest::serialize(std::string& out) const {
  // An empty optional becomes nullptr, which is how the static overload tells an absent member
  // from one that holds null.
  serialize(out, method.view(), params ? &*params : nullptr, id ? &*id : nullptr);
}

void JsonRpcRequest::serialize(std::string& out, std::string_view method,
                               const boost::json::value* params, const boost::json::value* id) {
  out.append(R"({"jsonrpc":"2.0","method":)");
  json::write_string(out, method);
  if (params != nullptr) {
    out.append(R"(,"params":)");
    json::write(out, *params);
  }
  out.append(R"(,"id":)");
  if (id != nullptr) {
    json::write(out, *id);
  } else {
    out.append("null");
  }
  out.push_back('}');
}

// The names are inserted in ascending order by hand and sorted_copy orders what is nested, so a
// new member has to be placed by its name.
boost::json::value JsonRpcRequest::to_json_value() const {
  boost::json::object out;
  out.reserve(4);
  out.emplace("id", id ? sorted_copy(*id) : boost::json::value(nullptr));
  out.emplace("jsonrpc", JsonRpcVersion::kText);
  out.emplace("method", method.view());
  if (params) out.emplace("params", sorted_copy(*params));
  return out;
}

// Runs the full reader and discards the id text and the list of repetitions.
Decoded<JsonRpcRequest> JsonRpcRequest::deserialize_str(std::string_view text) {
  std::optional<std::string> id_text;
  std::vector<json::DuplicateMember> repeats;
  return deserialize_str(text, id_text, repeats);
}

// `id_text` and `repeats` are assigned only after the request was read; on an error they keep what
// the caller had in them.
Decoded<JsonRpcRequest> JsonRpcRequest::deserialize_str(
    std::string_view text, std::optional<std::string>& id_text,
    std::vector<json::DuplicateMember>& repeats) {
  const std::string_view trimmed = base::trim_unicode_white_space(text);
  // The trimmed view lies inside `text`, so the pointer difference is the number of leading white
  // space bytes.
  const std::size_t begin = static_cast<std::size_t>(trimmed.data() - text.data());
  const std::size_t end = begin + trimmed.size();
  // Leading white space that JSON does not know would stop the JSON reader. It is blanked out
  // rather than cut off, so that line and column in errors count from the text as received.
  std::string blanked;
  // Trailing white space is cut off here while the leading part stays in, since removing it would
  // shift each position after it.
  std::string_view input = text.substr(0, end);
  const auto json_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  // A copy is made only when the leading part holds something other than the four JSON spaces;
  // otherwise the parser reads the caller's text directly.
  if (!std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(begin), json_space)) {
    blanked.assign(input);
    // Works byte by byte so that offsets hold: a no-break space before "{" is two bytes in UTF-8,
    // becomes two spaces, and the brace stays at offset 2. Newlines are kept so that the line
    // count does not change.
    for (std::size_t i = 0; i < begin; ++i) {
      if (blanked[i] != '\n') blanked[i] = ' ';
    }
    // `input` now views `blanked`, which therefore has to live until the error below has been
    // placed.
    input = blanked;
  }
  auto document = json::read_document(
      input, {.duplicates = json::Duplicates::kRecord, .number_texts_of = "id"});
  if (!document) return document.error();
  auto value = std::move(document->value);
  auto request = read_request(std::move(value), &*document);
  // `input` ends where the trimmed text ends, which is the end of its JSON text.
  if (!request) return json::at_end_of_json_text(request.error(), input);
  // The text holds a single request, hence index 0. The id passed is the one just read, so a null
  // or absent id gives no text.
  id_text = id_text_to_echo(*document, 0, request->id ? &*request->id : nullptr);
  repeats = std::move(document->duplicates);
  return request;
}

// With no document there are no recorded repetitions, and the duplicate check in read_request
// finds nothing.
Decoded<JsonRpcRequest> JsonRpcRequest::deserialize_from_value(boost::json::value value) {
  return read_request(std::move(value), nullptr);
}

JsonRpcError JsonRpcError::permission_denied(std::string_view method) {
  JsonRpcError error;
  // The code lies in the range -32000 to -32099, which JSON-RPC 2.0 leaves to server-defined
  // errors.
  error.code = -32001;
  error.message = fmt::format("Permission denied: method '{}' requires a capability token", method);
  boost::json::object data;
  data.emplace("method", method);
  error.data = boost::json::value(std::move(data));
  return error;
}

Decoded<JsonRpcError> JsonRpcError::deserialize(const boost::json::value& value) {
  // The argument is copied into read_error, which moves "data" out of its own copy and leaves the
  // caller's value whole.
  return read_error(value);
}

std::string JsonRpcResponse::serialize() const { return serialize(std::nullopt); }

std::string JsonRpcResponse::serialize(const std::optional<std::string>& id_text) const {
  std::string out;
  out.reserve(128);
  out.append(R"({"jsonrpc":"2.0")");
  // "result" and "error" are written independently: a response holding both writes both, and one
  // holding neither writes just the version and id.
  if (result) {
    out.append(R"(,"result":)");
    json::write(out, *result);
  }
  if (error) {
    out.append(R"(,"error":)");
    write_error_object(out, *error);
  }
  out.append(R"(,"id":)");
  if (id_text) {
    // The text is appended as it stands, without quoting or escaping, so it has to be a complete
    // JSON value already.
    out.append(*id_text);
  } else {
    json::write(out, id);
  }
  out.push_back('}');
  return out;
}

boost::json::value JsonRpcResponse::to_json_value() const {
  boost::json::object out;
  out.reserve(4);
  if (error) out.emplace("error", error_value(*error));
  out.emplace("id", sorted_copy(id));
  out.emplace("jsonrpc", JsonRpcVersion::kText);
  if (result) out.emplace("result", sorted_copy(*result));
  return out;
}

Decoded<JsonRpcResponse> JsonRpcResponse::deserialize(std::span<const std::uint8_t> bytes,
                                                      NullResult null_result) {
  // The bytes are viewed as characters without a copy, so this form and deserialize_str behave
  // alike.
  return read_response_text(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), null_result);
}

Decoded<JsonRpcResponse> JsonRpcResponse::deserialize_str(std::string_view text,
                                                          NullResult null_result) {
  return read_response_text(text, null_result);
}

// Writes the text directly instead of building a JsonRpcRequest, which saves copying `params`.
// With method "a", null params and id 7 the line is
// {"jsonrpc":"2.0","method":"a","params":null,"id":7} and a newline.
std::string encode_request_line(std::string_view method, const boost::json::value& params) {
  const auto id = next_request_id();
  std::string out;
  out.reserve(128);
  out.append(R"({"jsonrpc":"2.0","method":)");
  json::write_string(out, method);
  out.append(R"(,"params":)");
  json::write(out, params);
  out.append(R"(,"id":)");
  json::write_uint(out, id);
  out.append("}\n");
  return out;
}

boost::system::result<json::Document, json::ReadError> read_jsonrpc_message(std::string_view text,
                                                                            std::size_t max_bytes) {
  // Repetitions are recorded, not refused, so whoever uses the document has to look at its
  // `duplicates` list.
  return json::read_document(
      text,
      {.max_bytes = max_bytes, .duplicates = json::Duplicates::kRecord, .number_texts_of = "id"});
}

std::optional<std::string> id_text_to_echo(const json::Document& message, std::size_t index,
                                           const boost::json::value* id) {
  // An id of 1e2 is held as a double and gets its original text back; an id of 100 is held as an
  // integer and gives none. An index past the recorded texts gives none as well.
  if (id == nullptr || !id->is_double() || index >= message.number_texts.size()) {
    return std::nullopt;
  }
  return message.number_texts[index];
}

void write_reply_with_id_text(std::string& out, const boost::json::value& reply,
                              const std::optional<std::string>& id_text) {
  const boost::json::object* object = reply.if_object();
  // Without an id text, or for a reply that is not an object, such as a batch array, nothing is
  // replaced and the ordinary sorted writer does the work.
  if (!id_text || object == nullptr) {
    json::write(out, reply, json::WriteOptions{.sorted_keys = true});
    return;
  }
  out.push_back('{');
  bool first = true;
  for (const boost::json::key_value_pair* member : json::members_by_key(*object)) {
    if (!first) out.push_back(',');
    first = false;
    json::write_string(out, member->key());
    out.push_back(':');
    // Only the reply's own "id" is replaced; an "id" nested in the result goes through json::write
    // unchanged. With `id_text` "1e2" the member reads "id":1e2 where the value alone would give
    // 100.0. A reply without the member does not gain one.
    if (member->key() == "id") {
      out.append(*id_text);
    } else {
      json::write(out, member->value(), json::WriteOptions{.sorted_keys = true});
    }
  }
  out.push_back('}');
}

}  // namespace halvex::types

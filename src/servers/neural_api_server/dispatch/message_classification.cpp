#include "servers/neural_api_server/dispatch/message_classification.hpp"

#include "base/json/read.hpp"
#include "base/unicode_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace halvex::neural_api_server {

namespace {

MalformedMessage invalid_request() { return MalformedMessage{-32600, "Invalid Request"}; }

// The message read again, with every repetition listed; it was read once already, so it reads.
std::optional<json::Document> reread(std::string_view text) {
  auto document = json::read_document(base::trim_unicode_white_space(text),
                                      {.duplicates = json::Duplicates::kRecord});
  if (!document) return std::nullopt;
  return std::move(*document);
}

// The repetitions inside the params of the request at `request` (a JSON Pointer: "" for a single
// request, "/3" for a batch member), with their pointers made relative to the params.
std::vector<json::DuplicateMember> params_repeats_of(const json::Document& document,
                                                     std::string_view request) {
  const std::string params = std::string(request) + "/params";
  std::vector<json::DuplicateMember> repeats;
  for (const auto& duplicate : document.duplicates) {
    const std::string_view pointer = duplicate.pointer;
    if (!pointer.starts_with(params)) continue;
    const std::string_view rest = pointer.substr(params.size());
    if (!rest.empty() && rest.front() != '/') continue;
    repeats.push_back(json::DuplicateMember{std::string(rest), duplicate.key});
  }
  return repeats;
}

// Whether writing `id` again may give another text than the one it was read from.
bool id_text_may_differ(const types::JsonRpcRequest& request) {
  return request.id && request.id->is_double();
}

// The text of the number `id`, a value of `root`, which was read from `text`: a number is one
// run of these characters, ending where the reader says the value ends.
std::optional<std::string> number_text(std::string_view text, const boost::json::value& root,
                                       const boost::json::value* id) {
  const auto last = json::value_end_in_text(text, root, id);
  if (!last || *last >= text.size()) return std::nullopt;
  constexpr std::string_view kNumberCharacters = "0123456789+-.eE";
  std::size_t first = *last;
  while (first > 0 && kNumberCharacters.find(text[first - 1]) != std::string_view::npos) --first;
  return std::string(text.substr(first, *last + 1 - first));
}

// The member "id" of the request object `request`, or null.
const boost::json::value* id_member(const boost::json::value& request) {
  const boost::json::object* object = request.if_object();
  return object == nullptr ? nullptr : object->if_contains("id");
}

}  // namespace

ClassifiedMessage classify_message(std::string_view text) {
  auto value = halvex::json::read(base::trim_unicode_white_space(text));
  if (!value) return MalformedMessage{-32700, "Parse error"};
  return classify_value(std::move(*value));
}

std::vector<json::DuplicateMember> params_repeats_in(std::string_view text) {
  const auto document = reread(text);
  if (!document) return {};
  return params_repeats_of(*document, "");
}

void note_routes(ClassifiedMessage& classified, std::string_view text,
                 FoundRoute (*find)(std::string_view method)) {
  if (auto* single = std::get_if<SingleRequest>(&classified)) {
    const FoundRoute found = find(single->request.method.view());
    single->route = found.route;
    if (found.reads_params_as_records) single->params_repeats = params_repeats_in(text);
    return;
  }
  auto* batch = std::get_if<BatchRequests>(&classified);
  if (batch == nullptr) return;
  batch->routes.resize(batch->members.size());
  std::optional<json::Document> document;
  bool unreadable = false;
  for (std::size_t i = 0; i < batch->members.size(); ++i) {
    const FoundRoute found = find(batch->members[i].method.view());
    batch->routes[i] = found.route;
    if (!found.reads_params_as_records || unreadable) continue;
    if (!document) {
      document = reread(text);
      if (!document) {
        unreadable = true;
        continue;
      }
      batch->params_repeats.resize(batch->members.size());
    }
    batch->params_repeats[i] = params_repeats_of(*document, fmt::format("/{}", i));
  }
}

void note_id_texts(ClassifiedMessage& classified, std::string_view text) {
  auto* single = std::get_if<SingleRequest>(&classified);
  auto* batch = std::get_if<BatchRequests>(&classified);
  const bool wanted = (single != nullptr && id_text_may_differ(single->request)) ||
                      (batch != nullptr && std::any_of(batch->members.begin(), batch->members.end(),
                                                       [](const types::JsonRpcRequest& member) {
                                                         return id_text_may_differ(member);
                                                       }));
  if (!wanted) return;
  // Read again as the message was: the value its requests came from has been taken apart.
  const std::string_view trimmed = base::trim_unicode_white_space(text);
  const auto root = json::read(trimmed);
  if (!root) return;
  if (single != nullptr) {
    single->id_text = number_text(trimmed, *root, id_member(*root));
    return;
  }
  const boost::json::array* members = root->if_array();
  if (members == nullptr || members->size() != batch->members.size()) return;
  batch->id_texts.resize(batch->members.size());
  for (std::size_t i = 0; i < batch->members.size(); ++i) {
    if (!id_text_may_differ(batch->members[i])) continue;
    batch->id_texts[i] = number_text(trimmed, *root, id_member((*members)[i]));
  }
}

ClassifiedMessage classify_value(boost::json::value value) {
  if (value.is_array()) {
    auto& members = value.as_array();
    if (members.empty()) return invalid_request();
    if (members.size() > kMaxBatchMembers) {
      return MalformedMessage{
          -32600,
          fmt::format("Invalid Request: a batch holds at most {} requests", kMaxBatchMembers)};
    }
    BatchRequests batch;
    batch.members.reserve(members.size());
    for (auto& member : members) {
      // Only an object is a request; the decoder would also take a record written as an array.
      if (!member.is_object()) return invalid_request();
      auto request = types::JsonRpcRequest::deserialize_from_value(std::move(member));
      if (!request) return invalid_request();
      batch.members.push_back(std::move(*request));
    }
    return batch;
  }

  if (!value.is_object()) return invalid_request();
  auto request = types::JsonRpcRequest::deserialize_from_value(std::move(value));
  if (!request) return invalid_request();
  const bool notification = !request->id.has_value();
  return SingleRequest{std::move(*request), notification};
}

}  // namespace halvex::neural_api_server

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

}  // namespace

ClassifiedMessage classify_message(std::string_view text) {
  auto document = types::read_jsonrpc_message(base::trim_unicode_white_space(text));
  if (!document) return MalformedMessage{-32700, "Parse error"};
  return classify_document(std::move(*document));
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

ClassifiedMessage classify_document(json::Document document) {
  boost::json::value& value = document.value;
  // The text the reader took for the request at `index`, where writing its id again may differ.
  const auto id_text = [&](const types::JsonRpcRequest& request, std::size_t index) {
    return types::id_text_to_echo(document, index, request.id ? &*request.id : nullptr);
  };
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
    for (std::size_t i = 0; i < batch.members.size(); ++i) {
      auto text = id_text(batch.members[i], i);
      if (!text) continue;
      batch.id_texts.resize(batch.members.size());
      batch.id_texts[i] = std::move(text);
    }
    return batch;
  }

  if (!value.is_object()) return invalid_request();
  auto request = types::JsonRpcRequest::deserialize_from_value(std::move(value));
  if (!request) return invalid_request();
  const bool notification = !request->id.has_value();
  SingleRequest single{std::move(*request), notification};
  single.id_text = id_text(single.request, 0);
  return single;
}

}  // namespace halvex::neural_api_server

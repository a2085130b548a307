#include "servers/neural_api_server/dispatch/message_classification.hpp"

#include "base/json/read.hpp"
#include "base/unicode_text.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvex::neural_api_server {

namespace {

MalformedMessage invalid_request() { return MalformedMessage{-32600, "Invalid Request"}; }

// A repetition's place inside the params of a request whose own place ends at `at` of `pointer`,
// made relative to the params; none when it is not inside them.
std::optional<std::string_view> inside_params(std::string_view pointer, std::size_t at) {
  constexpr std::string_view kParams = "/params";
  const std::string_view rest = pointer.substr(at);
  if (!rest.starts_with(kParams)) return std::nullopt;
  const std::string_view inside = rest.substr(kParams.size());
  if (!inside.empty() && inside.front() != '/') return std::nullopt;
  return inside;
}

// The batch member a repetition's place is in (the first token of its JSON Pointer), and where
// that token ends.
std::optional<std::pair<std::size_t, std::size_t>> batch_member_of(std::string_view pointer) {
  if (pointer.size() < 2 || pointer.front() != '/') return std::nullopt;
  std::size_t index = 0;
  std::size_t at = 1;
  while (at < pointer.size() && pointer[at] >= '0' && pointer[at] <= '9') {
    index = index * 10 + static_cast<std::size_t>(pointer[at] - '0');
    ++at;
  }
  if (at == 1) return std::nullopt;
  return std::pair{index, at};
}

}  // namespace

ClassifiedMessage classify_message(std::string_view text) {
  auto document = types::read_jsonrpc_message(base::trim_unicode_white_space(text));
  if (!document) return MalformedMessage{-32700, "Parse error"};
  return classify_document(std::move(*document));
}

std::vector<json::DuplicateMember> params_repeats_of(
    const std::vector<json::DuplicateMember>& repeats) {
  std::vector<json::DuplicateMember> inside;
  for (const auto& repeat : repeats) {
    if (const auto pointer = inside_params(repeat.pointer, 0)) {
      inside.push_back(json::DuplicateMember{std::string(*pointer), repeat.key});
    }
  }
  return inside;
}

void note_routes(ClassifiedMessage& classified, FoundRoute (*find)(std::string_view method)) {
  if (auto* single = std::get_if<SingleRequest>(&classified)) {
    const FoundRoute found = find(single->request.method.view());
    single->route = found.route;
    if (found.reads_params_as_records) single->params_repeats = params_repeats_of(single->repeats);
    return;
  }
  auto* batch = std::get_if<BatchRequests>(&classified);
  if (batch == nullptr) return;
  batch->routes.resize(batch->members.size());
  std::vector<bool> reads_records;
  for (std::size_t i = 0; i < batch->members.size(); ++i) {
    const FoundRoute found = find(batch->members[i].method.view());
    batch->routes[i] = found.route;
    if (!found.reads_params_as_records) continue;
    reads_records.resize(batch->members.size());
    reads_records[i] = true;
  }
  if (reads_records.empty()) return;
  batch->params_repeats.resize(batch->members.size());
  // One pass over the repetitions, each handed to the member it is in.
  for (const auto& repeat : batch->repeats) {
    const auto member = batch_member_of(repeat.pointer);
    if (!member || member->first >= reads_records.size() || !reads_records[member->first]) {
      continue;
    }
    if (const auto pointer = inside_params(repeat.pointer, member->second)) {
      batch->params_repeats[member->first].push_back(
          json::DuplicateMember{std::string(*pointer), repeat.key});
    }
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
    batch.repeats = std::move(document.duplicates);
    return batch;
  }

  if (!value.is_object()) return invalid_request();
  auto request = types::JsonRpcRequest::deserialize_from_value(std::move(value));
  if (!request) return invalid_request();
  const bool notification = !request->id.has_value();
  SingleRequest single{std::move(*request), notification};
  single.id_text = id_text(single.request, 0);
  single.repeats = std::move(document.duplicates);
  return single;
}

}  // namespace halvex::neural_api_server

// Any byte string as what a client sends on an HTTP/1.1 connection, requests one after another:
// each request is refused with 400 or 431, or read into the request the router sees, whose
// target splits into path and query, whose query reads as pairs, whose path matches routes with
// parameters that decode or are refused, and whose JSON body reads or is refused with the
// status its extractor promises.
#include "base/json/decode.hpp"
#include "base/unicode_text.hpp"
#include "servers/api/internal/http1_request.hpp"
#include "servers/api/json_body.hpp"
#include "servers/api/query.hpp"
#include "servers/api/route_match.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace api = halvex::api;
namespace http1 = halvex::api::http1;

namespace {

// Patterns of every shape the route table holds.
constexpr std::array<std::string_view, 9> kPatterns{
    "/api/v1/health",
    "/api/v1/health/ready",
    "/api/v1/discovery/capability/{domain}",
    "/api/v1/genome/{id}/verify",
    "/api/v1/genome/list",
    "/api/v1/genome/dist/manifest",
    "/api/v1/genome/dist/{vantle}/latest",
    "/api/v1/genome/dist/checksum/{vantle}/{version}/{arch}",
    "/api/v1/genome/dist/{vantle}/{version}/{arch}",
};

const halvex::json::RecordShape kBodyShape{"struct Probe", {"capability", "params", "id"}, 1};

void check_target(const api::HttpRequest& request) {
  const std::string_view path = request.path();
  const std::optional<std::string_view> query = request.query();
  std::string joined(path);
  if (query) joined.append("?").append(*query);
  if (joined != request.target) std::abort();

  if (query) {
    for (const auto& [key, value] : api::query_pairs(*query)) {
      if (!halvex::base::is_valid_utf8(key) || !halvex::base::is_valid_utf8(value)) std::abort();
    }
  }
  auto single = api::single_query_value(request, "graph_id");
  if (!single && single.error().status != 400) std::abort();

  const std::optional<std::size_t> route = api::best_route(kPatterns, path);
  if (!route) return;
  for (const api::PathParameter& parameter : api::parameter_values(kPatterns[*route], path)) {
    if (parameter.raw.empty() || parameter.name.empty()) std::abort();
    const auto decoded = api::percent_decode(parameter.raw);
    if (decoded && !halvex::base::is_valid_utf8(*decoded)) std::abort();
  }
}

void check_body(const api::HttpRequest& request) {
  auto document = api::read_json_document(request);
  if (!document) {
    const unsigned status = document.error().status;
    if (status != 415 && status != 413 && status != 400) std::abort();
    if (status == 415 && api::has_json_content_type(request)) std::abort();
    return;
  }
  if (!api::has_json_content_type(request)) std::abort();
  std::vector<halvex::json::ReadError> errors;
  if (auto repeated = api::refuse_repeated_members(*document, "", kBodyShape); !repeated) {
    errors.push_back(repeated.error());
  }
  if (auto fields = halvex::json::record_fields(document->value, kBodyShape); !fields) {
    errors.push_back(fields.error());
  }
  for (const halvex::json::ReadError& error : errors) {
    const api::HttpResponse refusal =
        api::body_does_not_fit(halvex::json::at_end_of_json_text(error, request.body));
    if (refusal.status != 422) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string pending(reinterpret_cast<const char*>(data), size);
  while (!pending.empty()) {
    http1::RequestParser parser;
    http1::prepare(parser);
    if (const auto error = http1::feed(parser, pending)) {
      const unsigned status = http1::malformed_status(error);
      if (status != 400 && status != 431) std::abort();
      return 0;
    }
    if (!parser.is_header_done()) return 0;  // the connection would wait for the rest
    http1::Incoming incoming = http1::head_of(parser);
    if (incoming.request.method.empty()) std::abort();
    if (incoming.over_limit) return 0;  // answered 413 and closed, its body unread

    parser.eager(true);
    while (!parser.is_done()) {
      const std::size_t before = pending.size();
      if (!pending.empty()) {
        if (http1::feed(parser, pending)) return 0;
        if (http1::cut_body_at_limit(parser, incoming)) break;
      }
      if (parser.is_done()) break;
      if (pending.size() == before) {
        // Nothing more will come: the client closed.
        boost::system::error_code error;
        parser.put_eof(error);
        if (error) return 0;
        break;
      }
    }
    incoming.request.body = std::move(parser.get().body());
    if (incoming.request.body.size() > api::kApiBodyLimit) std::abort();
    check_target(incoming.request);
    check_body(incoming.request);
    if (!incoming.keep_alive) return 0;
  }
  return 0;
}

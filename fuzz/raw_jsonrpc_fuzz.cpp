// Any byte string as what a client sends on a raw JSON-RPC connection of the API socket, lines
// one after another: every line the session would answer here (the forwarded methods go to the
// Neural API and are left out) gets exactly one reply, a JSON-RPC 2.0 result or error with the
// request's id (null when it has none), which writes as one line of JSON.
#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "base/unicode_text.hpp"
#include "servers/api/raw_jsonrpc.hpp"

#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace api = halvex::api;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto start = text.find_first_not_of(kBlank);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kBlank) - start + 1);
}

bool is_forwarded(const boost::json::value& request) {
  const auto* object = request.if_object();
  if (object == nullptr) return false;
  const auto* method = object->if_contains("method");
  if (method == nullptr || !method->is_string()) return false;
  const std::string_view name = method->get_string();
  return name == "graph.execute" || name == "topology.vantles" || name == "capability.call";
}

void check_line(std::string_view text) {
  auto request = halvex::json::read(text);
  if (request && is_forwarded(*request)) return;
  const boost::json::value reply = api::handle_raw_jsonrpc_line(text);
  const auto& object = reply.as_object();
  if (object.at("jsonrpc") != "2.0") std::abort();
  if (object.contains("result") == object.contains("error")) std::abort();
  const boost::json::value* id = object.if_contains("id");
  if (id == nullptr) std::abort();
  if (!request) {
    if (!id->is_null()) std::abort();
  } else if (const auto* fields = request->if_object(); fields && fields->contains("id")) {
    if (*id != fields->at("id")) std::abort();
  } else if (!id->is_null()) {
    std::abort();
  }
  const std::string written = halvex::json::to_sorted_text(reply);
  if (written.find('\n') != std::string::npos || !halvex::json::read(written)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    // A line that is not UTF-8 ends the session.
    if (!halvex::base::is_valid_utf8(line)) return 0;
    const std::string_view text = trim(line);
    if (!text.empty()) check_line(text);
  }
  return 0;
}

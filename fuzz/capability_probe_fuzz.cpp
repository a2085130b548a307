// Any byte string as a reply to a capability probe: whatever shape the JSON has, the reply
// reader gives a list of names and never crashes, leaks or hangs.
#include "base/json/read.hpp"
#include "core/socket_discovery/capability_probe.hpp"

#include <spdlog/spdlog.h>
#include <boost/json/value.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace discovery = halvex::core::socket_discovery;
  auto reply = halvex::json::read(text);
  if (!reply) return 0;
  (void)discovery::parse_capabilities_response(*reply);
  (void)discovery::json_get_method_or_name(*reply);
  (void)discovery::json_get_name(*reply);
  if (const auto* elements = reply->if_array()) {
    for (const auto& element : *elements) {
      auto name = discovery::json_get_method_or_name(element);
      if (name && element.is_string() && *name != element.get_string()) std::abort();
    }
  }
  return 0;
}
